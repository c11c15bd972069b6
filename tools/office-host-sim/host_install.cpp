#include "tools/office-host-sim/host_install.h"

#include "common/cv_file.h"
#include "common/platform/registry_file.h"

#include <sys/stat.h>

namespace cv_office_host_sim {

namespace pf = cv_common::platform;

namespace {

std::string valueLine(const std::string& name, const std::string& value) {
    return (name.empty() ? std::string("@") : pf::quoteRegistryText(name)) + "=" + pf::quoteRegistryText(value);
}

bool copyProgram(const std::string& from, const std::string& to, std::string* error) {
    std::string err;
    if (!cv_common::CvFile::copyFile(from, to, &err)) {
        if (error) *error = "cannot copy " + from + " to " + to + ": " + err;
        return false;
    }
    ::chmod(to.c_str(), 0755);
    return true;
}

} // namespace

bool setRegistryString(const std::string& hive, const std::string& key, const std::string& name,
                       const std::string& value, std::string* error) {
    const std::string path = pf::registryHiveFilePath(hive);
    const std::string k = pf::normaliseRegistryKey(key);
    std::vector<pf::RegistryLine> lines;
    if (cv_common::CvFile::exists(path) && !pf::loadRegistryFile(path, &lines)) {
        if (error) *error = "cannot read " + path;
        return false;
    }
    const std::string wanted = name == "@" ? std::string() : name;
    bool done = false;
    for (pf::RegistryLine& line : lines) {
        if (line.kind == pf::RegistryLine::Value && pf::registryNamesEqual(line.key, k) &&
            pf::registryNamesEqual(line.name, wanted)) {
            line.raw = valueLine(line.name, value);
            done = true;
            break;
        }
    }
    if (!done) {
        for (size_t i = 0; i < lines.size() && !done; ++i) {
            if (lines[i].kind != pf::RegistryLine::Section || !pf::registryNamesEqual(lines[i].key, k)) continue;
            size_t at = i + 1;
            for (size_t j = i + 1; j < lines.size() && lines[j].kind != pf::RegistryLine::Section; ++j)
                if (lines[j].kind == pf::RegistryLine::Value) at = j + 1;
            pf::RegistryLine added;
            added.raw = valueLine(wanted, value);
            lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at), added);
            done = true;
        }
    }
    if (!done) {
        if (!lines.empty() && !lines.back().raw.empty()) lines.push_back(pf::RegistryLine{});
        pf::RegistryLine header;
        header.raw = "[" + k + "]";
        lines.push_back(header);
        pf::RegistryLine added;
        added.raw = valueLine(wanted, value);
        lines.push_back(added);
    }
    std::string text;
    for (const pf::RegistryLine& line : lines) text += line.raw + "\n";
    const size_t slash = path.rfind('/');
    if (slash != std::string::npos) cv_common::CvFile::mkdirs(path.substr(0, slash));
    std::string err;
    if (!cv_common::CvFile::writeFileAtomic(path, text, &err)) {
        if (error) *error = "cannot write " + path + ": " + err;
        return false;
    }
    return true;
}

bool installOfficeHost(const InstallOptions& o, std::string* error) {
    auto fail = [error](const std::string& why) {
        if (error) *error = why;
        return false;
    };
    if (o.installRoot.empty()) return fail("no install root");
    if (o.hive != "HKEY_CURRENT_USER" && o.hive != "HKEY_LOCAL_MACHINE") return fail("unknown hive: " + o.hive);
    std::string root = o.installRoot;
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    const std::string office = root + "/office6";
    if (!cv_common::CvFile::mkdirs(office)) return fail("cannot create " + office);
    for (const char* app : {"wps.exe", "et.exe", "wpp.exe"})
        if (!copyProgram(o.hostProgram, office + "/" + app, error)) return false;
    if (!copyProgram(o.relayProgram, office + "/wpscloudsvr.exe", error)) return false;
    std::string err;
    if (!cv_common::CvFile::writeFileAtomic(office + "/wps.exe.version", o.version + "\n", &err))
        return fail("cannot write the version record: " + err);

    const std::string record = "SOFTWARE\\Kingsoft\\Office\\6.0\\Common";
    if (!setRegistryString(o.hive, record, "InstallRoot", root, error)) return false;
    if (o.recordVersion && !setRegistryString(o.hive, record, "Version", o.version, error)) return false;
    std::string command = "\"" + office + "/wpscloudsvr.exe\"";
    if (o.relayPort > 0) command += " --port " + std::to_string(o.relayPort);
    command += " \"%1\"";
    return setRegistryString("HKEY_CLASSES_ROOT", "ksoWPSCloudSvr\\shell\\open\\command", "", command, error);
}

} // namespace cv_office_host_sim
