// PluginXmlUtils: the system's add-ins in the office suite's add-in folder, the "jsaddons" folder
// of the user's roaming data (here <roaming>/kingsoft/wps/jsaddons, see
// common/platform/user_dirs.h). publish.xml registers add-ins for the three applications (wps,
// et, wpp), authwebsite.xml trusts the add-in's site, and authaddin.json, which the office suite
// writes itself after the user confirms its add-in prompt, gets the entries of the add-ins in use
// enabled.
//
// Several engines (the console's, the agent's) may use the one office suite of a user at a time,
// each with its add-in. The folder's "corvelware-addins.json" records which engine uses which
// add-in: an add-in (name and URL) with the engines that use it, each named by its process id,
// that process's start time and the engine's number within it. publish.xml lists the add-ins
// that a running engine uses; an engine's entry goes when it releases it (its SDK ends) or when
// its process is no longer the one recorded. Add-ins no engine uses any more stay in the record
// (the latest 16), so that authaddin.json can tell this system's add-ins from anyone else's. The
// record and publish.xml change together under a lock on "corvelware-addins.lock" beside them.
//
// Every file is replaced through CvFile::writeFileAtomic: a failed write leaves the previous file
// whole. The functions keep no state of their own; the facade calls them under its lock.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace cv_wpssdk {

// The engine that uses an add-in.
struct AddinOwner {
    int64_t pid = 0;
    uint64_t start = 0;    // processStartTime(pid) when it took the add-in
    uint64_t engine = 0;   // which engine of that process
    // Engine `engine` of this process.
    static AddinOwner thisProcess(uint64_t engine = 0);
    bool operator==(const AddinOwner& o) const { return pid == o.pid && start == o.start && engine == o.engine; }
};

// An add-in as publish.xml and authaddin.json name it.
struct AddinRef {
    std::string name;
    std::string url;
};

// One add-in of the record with the engines that use it (none: it was this system's).
struct AddinRecord {
    AddinRef addin;
    std::vector<AddinOwner> owners;
};

class PluginXmlUtils {
public:
    // The add-in folder; false after "[PluginXmlUtils] APPDATA environment variable not found"
    // when no roaming folder can be found.
    static bool jsaddonsDir(std::string* folder);
    // folder + "/" + name.
    static std::string joinPath(const std::string& folder, const std::string& name);
    // Makes sure the folder exists, creating missing parents (an existing entry counts as there).
    static bool ensureDir(const std::string& path);

    // Records that `owner` uses this add-in (in place of the one it used before), drops the
    // entries of engines that no longer run and writes publish.xml with the add-ins in use.
    static bool createPublishXml(const std::string& name, const std::string& url,
                                 const AddinOwner& owner = AddinOwner::thisProcess());
    // The owner no longer uses its add-in: publish.xml is written without it unless another
    // running engine uses it too. True when there was nothing to release.
    static bool releasePublishXml(const AddinOwner& owner);
    // The record's text, read leniently: what is not an add-in with a name, or not an owner with
    // numbers, is left out (a damaged record only forgets).
    static std::vector<AddinRecord> parseAddinRecord(const std::string& text);
    static std::string addinRecordText(const std::vector<AddinRecord>& record);
    static bool createAuthwebsiteXml(const std::string& name);
    // True also when the file is missing, empty or holds no entry to change (then it is left as
    // it is). An entry that is not an object, or whose "name", "path" or "md5" is not text,
    // throws nlohmann::json::type_error for the caller.
    static bool checkAuthaddinJson(const std::string& name, const std::string& url);

    // The step of checkAuthaddinJson on a parsed document, for every listed entry of "et", "wpp"
    // and "wps": an entry of an add-in in use (this one included: same name, matching path) gets
    // "enable" true, an entry of this system's other add-ins (`unused`) false, and any other
    // add-in's entry is left alone. Returns the number of this add-in's entries; target and md5
    // name the last one; *changed tells whether any value changed. Throws as checkAuthaddinJson.
    static int enableEntries(nlohmann::json& doc, const std::string& name, const std::string& url,
                             const std::vector<AddinRef>& inUse, const std::vector<AddinRef>& unused,
                             std::string* target, std::string* md5, bool* changed);

    // Trailing "/" and spaces cut from both; either empty: false; else equal or one contains the
    // other.
    static bool urlMatch(const std::string& a, const std::string& b);
    static std::string trimTrailing(const std::string& text);

    // Replaces how the files are written (tests inject failing writes); an empty function
    // restores CvFile::writeFileAtomic.
    using FileWriter = std::function<bool(const std::string& path, const std::string& bytes, std::string* err)>;
    static void setFileWriterForTest(FileWriter writer);
};

// "&", "<", ">", '"' and "'" as XML entities; every other byte unchanged.
std::string xmlEscape(const std::string& text);
// Standard base64 with "=" padding and no line breaks.
std::string base64Encode(const std::string& bytes);

} // namespace cv_wpssdk
