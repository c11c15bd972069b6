#include "op/wpssdk/plugin_xml_utils.h"

#include "common/cv_file.h"
#include "common/platform/user_dirs.h"
#include "common/sm_crypto.h"
#include "op/wpssdk/json_utils.h"
#include "op/wpssdk/sdk_log.h"
#include "op/wpssdk/sys_utils.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <mutex>
#include <vector>

namespace cv_wpssdk {

namespace {

std::mutex g_writerMu;
PluginXmlUtils::FileWriter g_writer;

bool writeReplacing(const std::string& path, const std::string& bytes, std::string* err) {
    PluginXmlUtils::FileWriter writer;
    {
        std::lock_guard<std::mutex> lock(g_writerMu);
        writer = g_writer;
    }
    if (writer) return writer(path, bytes, err);
    return cv_common::CvFile::writeFileAtomic(path, bytes, err);
}

bool makeDir(const std::string& path, bool existingCounts) {
    if (::mkdir(path.c_str(), 0777) == 0) return true;
    return existingCounts && errno == EEXIST;
}

// The add-in folder, made when missing; `step` names the function in the log.
bool openAddinFolder(const char* step, std::string* folder) {
    if (!PluginXmlUtils::jsaddonsDir(folder)) return false;
    WPSSDK_LOG << std::string("[PluginXmlUtils] ") + step + ": " << *folder;
    if (!PluginXmlUtils::ensureDir(*folder)) {
        WPSSDK_LOG << std::string("[PluginXmlUtils] ") + step + ": failed to create path: " << *folder;
        return false;
    }
    return true;
}

bool writeInFolder(const char* step, const std::string& folder, const std::string& fileName,
                   const std::string& content) {
    const std::string path = PluginXmlUtils::joinPath(folder, fileName);
    std::string err;
    if (!writeReplacing(path, content, &err)) {
        WPSSDK_LOG << std::string("[PluginXmlUtils] ") + step + ": cannot open: " << path << err;
        return false;
    }
    WPSSDK_LOG << std::string("[PluginXmlUtils] ") + step + ": written " << path;
    return true;
}

constexpr const char* kRecordFile = "corvelware-addins.json";
constexpr const char* kRecordLock = "corvelware-addins.lock";
constexpr size_t kUnusedKept = 16;

// Every add-in in use, its three entries in the order wps, et, wpp.
std::string publishXml(const std::vector<AddinRef>& addins) {
    std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<jsplugins>\r\n";
    for (const AddinRef& a : addins) {
        const std::string n = xmlEscape(a.name);
        const std::string u = xmlEscape(a.url);
        for (const char* type : {"wps", "et", "wpp"}) {
            out += "    <jspluginonline url=\"" + u + "\" type=\"" + type + "\" enable=\"enable_dev\" name=\"" + n +
                   "\"/>\r\n";
        }
    }
    out += "</jsplugins>";
    return out;
}

bool sameAddin(const AddinRef& a, const AddinRef& b) { return a.name == b.name && a.url == b.url; }

// The process recorded still runs (the same start time: not a later process with its pid).
bool ownerRuns(const AddinOwner& o) { return o.pid > 0 && o.start != 0 && processStartTime(o.pid) == o.start; }

// Owners whose process has gone leave their add-ins; the unused add-ins beyond the latest
// kUnusedKept are forgotten (the record lists them oldest first).
void dropDeparted(std::vector<AddinRecord>& record) {
    for (AddinRecord& r : record) {
        std::vector<AddinOwner> running;
        for (const AddinOwner& o : r.owners)
            if (ownerRuns(o)) running.push_back(o);
        r.owners.swap(running);
    }
    size_t unused = 0;
    for (const AddinRecord& r : record)
        if (r.owners.empty()) ++unused;
    for (auto it = record.begin(); it != record.end() && unused > kUnusedKept;) {
        if (it->owners.empty()) {
            it = record.erase(it);
            --unused;
        } else {
            ++it;
        }
    }
}

std::vector<AddinRef> inUseOf(const std::vector<AddinRecord>& record) {
    std::vector<AddinRef> out;
    for (const AddinRecord& r : record)
        if (!r.owners.empty()) out.push_back(r.addin);
    return out;
}

// Holds the record's lock file (made when missing) for the object's life; every engine of the
// user's processes (and the threads of this one, each on its own descriptor) takes turns.
class RecordLock {
public:
    explicit RecordLock(const std::string& folder) {
        fd_ = ::open(PluginXmlUtils::joinPath(folder, kRecordLock).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW,
                     0600);
        if (fd_ >= 0 && ::flock(fd_, LOCK_EX) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~RecordLock() {
        if (fd_ >= 0) ::close(fd_);   // closing the descriptor releases the lock
    }
    RecordLock(const RecordLock&) = delete;
    RecordLock& operator=(const RecordLock&) = delete;

private:
    int fd_ = -1;
};

std::vector<AddinRecord> readRecord(const std::string& folder) {
    std::string text;
    if (!cv_common::CvFile::readFile(PluginXmlUtils::joinPath(folder, kRecordFile), text)) return {};
    return PluginXmlUtils::parseAddinRecord(text);
}

// Under the record's lock: applies `change` to the record, drops what has gone and writes
// publish.xml, then the record. `step` names the function in the log.
bool updatePublished(const char* step, const std::function<bool(std::vector<AddinRecord>&)>& change) {
    std::string folder;
    if (!openAddinFolder(step, &folder)) return false;
    RecordLock lock(folder);
    std::vector<AddinRecord> record = readRecord(folder);
    const std::string before = publishXml(inUseOf(record));
    const bool changed = change(record);
    dropDeparted(record);
    const std::string content = publishXml(inUseOf(record));
    if (!changed && content == before) return true;
    if (!writeInFolder(step, folder, "publish.xml", content)) return false;
    const std::string recordPath = PluginXmlUtils::joinPath(folder, kRecordFile);
    std::string err;
    if (!cv_common::CvFile::writeFileAtomic(recordPath, PluginXmlUtils::addinRecordText(record), &err)) {
        // Without the record the next engine's publish.xml would leave this add-in out again.
        WPSSDK_LOG << std::string("[PluginXmlUtils] ") + step + ": cannot write the add-in record: " << recordPath
                   << err;
        return false;
    }
    return true;
}

// The add-ins of the folder's record: those a running engine uses, and the rest.
void recordedAddins(const std::string& folder, std::vector<AddinRef>* inUse, std::vector<AddinRef>* unused) {
    for (const AddinRecord& r : readRecord(folder)) {
        bool running = false;
        for (const AddinOwner& o : r.owners) running = running || ownerRuns(o);
        (running ? inUse : unused)->push_back(r.addin);
    }
}

// The owner leaves every add-in it used; true when it used one.
bool removeOwner(std::vector<AddinRecord>& record, const AddinOwner& owner) {
    bool removed = false;
    for (AddinRecord& r : record) {
        for (auto it = r.owners.begin(); it != r.owners.end();) {
            if (*it == owner) {
                it = r.owners.erase(it);
                removed = true;
            } else {
                ++it;
            }
        }
    }
    return removed;
}

int64_t integerMember(const nlohmann::json& o, const char* key) {
    auto it = o.find(key);
    if (it == o.end()) return -1;
    if (it->is_number_unsigned()) return it->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX) ? -1 : it->get<int64_t>();
    if (it->is_number_integer()) return it->get<int64_t>();
    return -1;
}

std::string authwebsiteXml(const std::string& name) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<websites>\r\n    <website status=\"enable\" name=\"" +
           xmlEscape(name) + "\" origin=\"\"/>\r\n</websites>";
}

// Writes one registration file into the add-in folder; `step` names the function in the log.
bool writeRegistrationFile(const char* step, const std::string& fileName, const std::string& content) {
    std::string folder;
    return openAddinFolder(step, &folder) && writeInFolder(step, folder, fileName, content);
}

} // namespace

bool PluginXmlUtils::jsaddonsDir(std::string* folder) {
    const std::string roaming = cv_common::platform::roamingDataDir();
    if (roaming.empty()) {
        WPSSDK_LOG << "[PluginXmlUtils] APPDATA environment variable not found";
        return false;
    }
    *folder = roaming + "/kingsoft/wps/jsaddons";
    return true;
}

std::string PluginXmlUtils::joinPath(const std::string& folder, const std::string& name) {
    return folder + "/" + name;
}

bool PluginXmlUtils::ensureDir(const std::string& path) {
    if (path.empty()) return false;
    if (makeDir(path, true)) return true;
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return false;
    if (!ensureDir(path.substr(0, slash))) return false;
    return makeDir(path, false);
}

AddinOwner AddinOwner::thisProcess(uint64_t engine) {
    AddinOwner o;
    o.pid = static_cast<int64_t>(::getpid());
    o.start = processStartTime(o.pid);
    o.engine = engine;
    return o;
}

bool PluginXmlUtils::createPublishXml(const std::string& name, const std::string& url, const AddinOwner& owner) {
    return updatePublished("createPublishXml", [&](std::vector<AddinRecord>& record) {
        // The owner leaves the add-in it used before; an add-in already recorded keeps its place,
        // a new one comes last.
        const AddinRef addin{name, url};
        bool placed = false;
        for (AddinRecord& r : record) {
            const bool same = sameAddin(r.addin, addin);
            const auto it = std::find(r.owners.begin(), r.owners.end(), owner);
            if (it != r.owners.end() && !same) r.owners.erase(it);
            if (same) {
                if (it == r.owners.end()) r.owners.push_back(owner);
                placed = true;
            }
        }
        if (!placed) record.push_back({addin, {owner}});
        return true;
    });
}

bool PluginXmlUtils::releasePublishXml(const AddinOwner& owner) {
    return updatePublished("releasePublishXml", [&](std::vector<AddinRecord>& record) {
        if (!removeOwner(record, owner)) return false;
        // An add-in that lost its last engine moves to the end of the unused ones, the latest.
        std::stable_partition(record.begin(), record.end(), [](const AddinRecord& r) { return !r.owners.empty(); });
        return true;
    });
}

std::vector<AddinRecord> PluginXmlUtils::parseAddinRecord(const std::string& text) {
    std::vector<AddinRecord> out;
    nlohmann::json doc;
    if (!json_utils::parseStrict(text, &doc, nullptr) || !doc.is_object()) return out;
    auto list = doc.find("addins");
    if (list == doc.end() || !list->is_array()) return out;
    for (const nlohmann::json& a : *list) {
        if (!a.is_object()) continue;
        auto name = a.find("name");
        auto url = a.find("url");
        if (name == a.end() || !name->is_string() || name->get<std::string>().empty()) continue;
        AddinRecord r;
        r.addin.name = name->get<std::string>();
        if (url != a.end() && url->is_string()) r.addin.url = url->get<std::string>();
        auto owners = a.find("owners");
        if (owners != a.end() && owners->is_array()) {
            for (const nlohmann::json& o : *owners) {
                if (!o.is_object()) continue;
                const int64_t pid = integerMember(o, "pid"), start = integerMember(o, "start"),
                              engine = integerMember(o, "engine");
                if (pid <= 0 || start <= 0 || engine < 0) continue;
                r.owners.push_back({pid, static_cast<uint64_t>(start), static_cast<uint64_t>(engine)});
            }
        }
        out.push_back(std::move(r));
    }
    return out;
}

std::string PluginXmlUtils::addinRecordText(const std::vector<AddinRecord>& record) {
    nlohmann::json list = nlohmann::json::array();
    for (const AddinRecord& r : record) {
        nlohmann::json owners = nlohmann::json::array();
        for (const AddinOwner& o : r.owners)
            owners.push_back({{"engine", o.engine}, {"pid", o.pid}, {"start", o.start}});
        list.push_back({{"name", r.addin.name}, {"owners", owners}, {"url", r.addin.url}});
    }
    return json_utils::dumpCompact(nlohmann::json{{"addins", list}});
}

bool PluginXmlUtils::createAuthwebsiteXml(const std::string& name) {
    return writeRegistrationFile("createAuthwebsiteXml", "authwebsite.xml", authwebsiteXml(name));
}

int PluginXmlUtils::enableEntries(nlohmann::json& doc, const std::string& name, const std::string& url,
                                  const std::vector<AddinRef>& inUse, const std::vector<AddinRef>& unused,
                                  std::string* target, std::string* md5, bool* changed) {
    int count = 0;
    target->clear();
    md5->clear();
    *changed = false;
    if (!doc.is_object()) return 0;
    const auto listed = [](const std::vector<AddinRef>& list, const std::string& n, const std::string& p) {
        for (const AddinRef& a : list)
            if (a.name == n && urlMatch(p, a.url)) return true;
        return false;
    };
    for (const char* app : {"et", "wpp", "wps"}) {
        auto it = doc.find(app);
        if (it == doc.end() || !it->is_object()) continue;
        nlohmann::json& section = *it;
        auto list = section.find("namelist");
        if (list == section.end() || !list->is_string()) continue;
        const std::string names = list->get<std::string>();
        std::vector<std::string> keys;
        size_t start = 0;
        for (;;) {
            const size_t semi = names.find(';', start);
            keys.push_back(names.substr(start, semi == std::string::npos ? std::string::npos : semi - start));
            if (semi == std::string::npos) break;
            start = semi + 1;
        }
        for (const std::string& key : keys) {
            if (key.empty() || !section.contains(key)) continue;
            nlohmann::json& entry = section[key];
            const std::string n = entry.value("name", std::string());
            const std::string p = entry.value("path", std::string());
            const std::string m = entry.value("md5", std::string());
            const bool mine = n == name && urlMatch(p, url);
            bool enable;
            if (mine || listed(inUse, n, p)) enable = true;
            else if (listed(unused, n, p)) enable = false;
            else continue;   // another add-in of the user's: not this system's to switch
            auto old = entry.find("enable");
            if (old == entry.end() || !old->is_boolean() || old->get<bool>() != enable) *changed = true;
            entry["enable"] = enable;
            if (mine) {
                ++count;
                *target = key;
                *md5 = m;
            }
        }
    }
    return count;
}

bool PluginXmlUtils::checkAuthaddinJson(const std::string& name, const std::string& url) {
    std::string folder;
    if (!jsaddonsDir(&folder)) return false;
    if (!ensureDir(folder)) {
        WPSSDK_LOG << "[PluginXmlUtils] checkAuthaddinJson: failed to create path: " << folder;
        return false;
    }
    const std::string path = joinPath(folder, "authaddin.json");
    // Not there yet: the office suite writes it once the user has confirmed its add-in prompt.
    if (FILE* probe = cv_common::CvFile::openFile(path, "rb")) {
        std::fclose(probe);
    } else {
        return true;
    }
    std::string text;
    if (!cv_common::CvFile::readFile(path, text)) {
        WPSSDK_LOG << "[PluginXmlUtils] checkAuthaddinJson: cannot open: " << path;
        return false;
    }
    if (text.empty()) return true;

    nlohmann::json doc;
    std::string error;
    if (!json_utils::parseStrict(text, &doc, &error)) {
        WPSSDK_LOG << "[PluginXmlUtils] checkAuthaddinJson: parse error: " << error;
        return false;
    }
    std::vector<AddinRef> inUse, unused;
    recordedAddins(folder, &inUse, &unused);
    std::string target, md5;
    bool changed = false;
    const int count = enableEntries(doc, name, url, inUse, unused, &target, &md5, &changed);
    WPSSDK_LOG << "[PluginXmlUtils] checkAuthaddinJson: matched " << count << " types, target=" << target
               << " md5=" << md5;
    if (count == 0 && !changed) {
        WPSSDK_LOG << "[PluginXmlUtils] checkAuthaddinJson: no matching entry, file left unchanged";
        return true;
    }
    if (count > 0) WPSSDK_LOG << "[PluginXmlUtils] checkAuthaddinJson: enabling target=" << target << " md5=" << md5;
    std::string err;
    if (!writeReplacing(path, json_utils::dumpCompact(doc), &err)) {
        WPSSDK_LOG << "[PluginXmlUtils] checkAuthaddinJson: cannot write: " << path << err;
        return false;
    }
    WPSSDK_LOG << "[PluginXmlUtils] checkAuthaddinJson: written " << path;
    return true;
}

std::string PluginXmlUtils::trimTrailing(const std::string& text) {
    size_t end = text.size();
    while (end > 0 && (text[end - 1] == '/' || text[end - 1] == ' ')) --end;
    return text.substr(0, end);
}

bool PluginXmlUtils::urlMatch(const std::string& a, const std::string& b) {
    const std::string x = trimTrailing(a);
    const std::string y = trimTrailing(b);
    if (x.empty() || y.empty()) return false;
    return x == y || x.find(y) != std::string::npos || y.find(x) != std::string::npos;
}

void PluginXmlUtils::setFileWriterForTest(FileWriter writer) {
    std::lock_guard<std::mutex> lock(g_writerMu);
    g_writer = std::move(writer);
}

std::string xmlEscape(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&apos;"; break;
        default: out.push_back(c); break;
        }
    }
    return out;
}

std::string base64Encode(const std::string& bytes) {
    return cv_common::sm_crypto::base64Encode(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

} // namespace cv_wpssdk
