// PluginXmlUtils: the system's add-in in the office suite's add-in folder, the "jsaddons" folder
// of the user's roaming data (here <roaming>/kingsoft/wps/jsaddons, see
// common/platform/user_dirs.h). publish.xml registers the add-in for the three applications (wps,
// et, wpp), authwebsite.xml trusts its site, and authaddin.json, which the office suite writes
// itself after the user confirms its add-in prompt, gets the add-in's entries enabled and every
// other add-in's disabled.
//
// Every file is replaced through CvFile::writeFileAtomic: a failed write leaves the previous file
// whole. The functions keep no state; the facade calls them under its lock.
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <string>

namespace cv_wpssdk {

class PluginXmlUtils {
public:
    // The add-in folder; false after "[PluginXmlUtils] APPDATA environment variable not found"
    // when no roaming folder can be found.
    static bool jsaddonsDir(std::string* folder);
    // folder + "/" + name.
    static std::string joinPath(const std::string& folder, const std::string& name);
    // Makes sure the folder exists, creating missing parents (an existing entry counts as there).
    static bool ensureDir(const std::string& path);

    static bool createPublishXml(const std::string& name, const std::string& url);
    static bool createAuthwebsiteXml(const std::string& name);
    // True also when the file is missing, empty or holds no entry of this add-in (then it is left
    // as it is). An entry that is not an object, or whose "name", "path" or "md5" is not text,
    // throws nlohmann::json::type_error for the caller.
    static bool checkAuthaddinJson(const std::string& name, const std::string& url);

    // The step of checkAuthaddinJson on a parsed document: sets "enable" of every listed entry of
    // "et", "wpp" and "wps" to whether it is this add-in's (same name, matching path). Returns the
    // number of matches; target and md5 name the last one. Throws as checkAuthaddinJson does.
    static int enableEntries(nlohmann::json& doc, const std::string& name, const std::string& url,
                             std::string* target, std::string* md5);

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
