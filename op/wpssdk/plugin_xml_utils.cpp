#include "op/wpssdk/plugin_xml_utils.h"

#include "common/cv_file.h"
#include "common/platform/user_dirs.h"
#include "common/sm_crypto.h"
#include "op/wpssdk/json_utils.h"
#include "op/wpssdk/sdk_log.h"

#include <sys/stat.h>

#include <cerrno>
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

std::string publishXml(const std::string& name, const std::string& url) {
    const std::string n = xmlEscape(name);
    const std::string u = xmlEscape(url);
    std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<jsplugins>\r\n";
    for (const char* type : {"wps", "et", "wpp"}) {
        out += "    <jspluginonline url=\"" + u + "\" type=\"" + type + "\" enable=\"enable_dev\" name=\"" + n +
               "\"/>\r\n";
    }
    out += "</jsplugins>";
    return out;
}

std::string authwebsiteXml(const std::string& name) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<websites>\r\n    <website status=\"enable\" name=\"" +
           xmlEscape(name) + "\" origin=\"\"/>\r\n</websites>";
}

// Writes one registration file into the add-in folder; `step` names the function in the log.
bool writeRegistrationFile(const char* step, const std::string& fileName, const std::string& content) {
    std::string folder;
    if (!PluginXmlUtils::jsaddonsDir(&folder)) return false;
    WPSSDK_LOG << std::string("[PluginXmlUtils] ") + step + ": " << folder;
    if (!PluginXmlUtils::ensureDir(folder)) {
        WPSSDK_LOG << std::string("[PluginXmlUtils] ") + step + ": failed to create path: " << folder;
        return false;
    }
    const std::string path = PluginXmlUtils::joinPath(folder, fileName);
    std::string err;
    if (!writeReplacing(path, content, &err)) {
        WPSSDK_LOG << std::string("[PluginXmlUtils] ") + step + ": cannot open: " << path << err;
        return false;
    }
    WPSSDK_LOG << std::string("[PluginXmlUtils] ") + step + ": written " << path;
    return true;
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

bool PluginXmlUtils::createPublishXml(const std::string& name, const std::string& url) {
    return writeRegistrationFile("createPublishXml", "publish.xml", publishXml(name, url));
}

bool PluginXmlUtils::createAuthwebsiteXml(const std::string& name) {
    return writeRegistrationFile("createAuthwebsiteXml", "authwebsite.xml", authwebsiteXml(name));
}

int PluginXmlUtils::enableEntries(nlohmann::json& doc, const std::string& name, const std::string& url,
                                  std::string* target, std::string* md5) {
    int count = 0;
    target->clear();
    md5->clear();
    if (!doc.is_object()) return 0;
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
            const bool match = n == name && urlMatch(p, url);
            entry["enable"] = match;
            if (match) {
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
    std::string target, md5;
    const int count = enableEntries(doc, name, url, &target, &md5);
    WPSSDK_LOG << "[PluginXmlUtils] checkAuthaddinJson: matched " << count << " types, target=" << target
               << " md5=" << md5;
    if (count == 0) {
        WPSSDK_LOG << "[PluginXmlUtils] checkAuthaddinJson: no matching entry, file left unchanged";
        return true;
    }
    WPSSDK_LOG << "[PluginXmlUtils] checkAuthaddinJson: enabling target=" << target << " md5=" << md5;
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
