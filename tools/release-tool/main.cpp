// cv_release_tool: makes release key pairs, signs documents and publishes signed releases into a
// release bucket tree. See README.md ("Signed releases and publishing them").
//
//   cv_release_tool keygen --private-key <file> [--public-key <file>]
//   cv_release_tool sign --private-key <file> --in <file> [--out <file>]
//   cv_release_tool publish-updater --private-key <file> --bucket <dir> --base-url <url>
//                   --os-arch <p> --version <v> --build <b> --file <program> [--app <id>] [--url <url>]
//   cv_release_tool publish-agent | publish-console --private-key <file> --bucket <dir>
//                   --app <id> --channel <c> --os-arch <p> --version <v> --build <b>
//                   --file <src>[=<path>] ... [--mode <path>=<octal>] ... [--entry <path>]
//                   [--kind <kind>] [--package <file>]
//                   [--installer-url <url>] [--installer-version <v>] [--installer-channel <c>]
//                   [--installer-full true|false] [--policy <p>] [--notes <text>]
//                   [--min-agent-version <v>] [--delete <path>] ... [--sig-key-id <id>]
//                   [--release-time <text>]
// Each file's manifest mode is its source's permission bits unless --mode names it.
// Exit codes: 0 done, 1 failed, 2 bad arguments.

#include "tools/release-tool/release_publisher.h"
#include "tools/release-tool/release_signer.h"

#include "common/cv_file.h"

#include <sys/stat.h>

#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

using Args = std::multimap<std::string, std::string>;

void usage(FILE* out) {
    std::fputs(
        "Usage:\n"
        "  cv_release_tool keygen --private-key <file> [--public-key <file>]\n"
        "  cv_release_tool sign --private-key <file> --in <file> [--out <file>]\n"
        "  cv_release_tool publish-updater --private-key <file> --bucket <dir> --base-url <url>\n"
        "                  --os-arch <p> --version <v> --build <b> --file <program> [--app <id>] [--url <url>]\n"
        "  cv_release_tool publish-agent|publish-console --private-key <file> --bucket <dir> --app <id>\n"
        "                  --channel <c> --os-arch <p> --version <v> --build <b> --file <src>[=<path>] ...\n"
        "                  [--mode <path>=<octal>] ... [--entry <path>] [--kind single_file|in_place|reinstall]\n"
        "                  [--package <file>]\n"
        "                  [--installer-url <url>] [--installer-version <v>] [--installer-channel <c>]\n"
        "                  [--installer-full true|false] [--policy prompt|force|silent] [--notes <text>]\n"
        "                  [--min-agent-version <v>] [--delete <path>] ... [--sig-key-id <id>]\n"
        "                  [--release-time <text>]\n",
        out);
}

int bad(const std::string& why) {
    std::fprintf(stderr, "cv_release_tool: %s\n", why.c_str());
    usage(stderr);
    return 2;
}

int failed(const std::string& why) {
    std::fprintf(stderr, "cv_release_tool: %s\n", why.c_str());
    return 1;
}

std::string one(const Args& a, const std::string& key) {
    auto it = a.find(key);
    return it == a.end() ? std::string() : it->second;
}

std::vector<std::string> all(const Args& a, const std::string& key) {
    std::vector<std::string> out;
    for (auto range = a.equal_range(key); range.first != range.second; ++range.first) out.push_back(range.first->second);
    return out;
}

bool loadKey(const Args& a, cv_release::Sm2KeyPair& key, std::string& error) {
    const std::string path = one(a, "--private-key");
    if (path.empty()) {
        error = "--private-key is required";
        return false;
    }
    return cv_release::loadPrivateKey(path, &key, &error);
}

int keygen(const Args& a) {
    const std::string priv = one(a, "--private-key");
    if (priv.empty()) return bad("--private-key is required");
    cv_release::Sm2KeyPair key;
    std::string error;
    if (!cv_release::generateKeyPair(&key, &error) || !cv_release::savePrivateKey(priv, key, &error)) return failed(error);
    const std::string hex = cv_release::publicKeyHex(key);
    const std::string pub = one(a, "--public-key");
    if (!pub.empty() && !cv_common::CvFile::writeFileAtomic(pub, hex + "\n", &error)) return failed(error);
    std::printf("%s\n", hex.c_str());
    return 0;
}

int sign(const Args& a) {
    const std::string in = one(a, "--in");
    if (in.empty()) return bad("--in is required");
    const std::string out = one(a, "--out").empty() ? in + ".sig" : one(a, "--out");
    cv_release::Sm2KeyPair key;
    std::string error;
    if (!loadKey(a, key, error) || !cv_release::signFile(in, out, key, &error)) return failed(error);
    std::printf("%s\n", out.c_str());
    return 0;
}

int publishUpdater(const Args& a) {
    cv_release::UpdaterInput in;
    if (!one(a, "--app").empty()) in.app = one(a, "--app");
    in.osArch = one(a, "--os-arch");
    in.version = one(a, "--version");
    in.build = one(a, "--build");
    in.payload = one(a, "--file");
    in.baseUrl = one(a, "--base-url");
    in.url = one(a, "--url");
    const std::string bucket = one(a, "--bucket");
    if (bucket.empty() || in.osArch.empty() || in.payload.empty())
        return bad("--bucket, --os-arch, --version, --build and --file are required");
    cv_release::Sm2KeyPair key;
    cv_release::PublishResult result;
    std::string error;
    if (!loadKey(a, key, error) || !cv_release::publishUpdater(bucket, in, key, &result, &error)) return failed(error);
    for (const std::string& f : result.written) std::printf("%s\n", f.c_str());
    return 0;
}

// Permission bits in octal: 1 to 4 digits, 1 to 0777.
bool parseMode(const std::string& text, int32_t* out) {
    if (text.empty() || text.size() > 4) return false;
    int32_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '7') return false;
        v = v * 8 + (c - '0');
    }
    if (v == 0 || v > 0777) return false;
    *out = v;
    return true;
}

int publishRelease(const Args& a, const std::string& folder) {
    cv_release::ReleaseInput in;
    in.folder = folder;
    in.app = one(a, "--app");
    in.channel = one(a, "--channel");
    in.osArch = one(a, "--os-arch");
    in.version = one(a, "--version");
    in.build = one(a, "--build");
    in.entry = one(a, "--entry");
    if (!one(a, "--kind").empty()) in.kind = one(a, "--kind");
    if (!one(a, "--sig-key-id").empty()) in.sigKeyId = one(a, "--sig-key-id");
    in.releaseTime = one(a, "--release-time");
    in.notes = one(a, "--notes");
    in.policy = one(a, "--policy");
    in.minAgentVersion = one(a, "--min-agent-version");
    in.packageSource = one(a, "--package");
    in.installerUrl = one(a, "--installer-url");
    in.installerVersion = one(a, "--installer-version");
    in.installerChannel = one(a, "--installer-channel");
    in.deletePaths = all(a, "--delete");
    if (a.count("--installer-full")) {
        const std::string v = one(a, "--installer-full");
        if (v != "true" && v != "false") return bad("--installer-full takes true or false");
        in.hasInstallerIsFull = true;
        in.installerIsFull = v == "true";
    }
    std::map<std::string, int32_t> modes;
    for (const std::string& spec : all(a, "--mode")) {
        const size_t eq = spec.rfind('=');
        int32_t mode = 0;
        if (eq == std::string::npos || eq == 0 || !parseMode(spec.substr(eq + 1), &mode))
            return bad("--mode takes <path>=<octal permissions, 1 to 777>: " + spec);
        if (!modes.emplace(spec.substr(0, eq), mode).second) return bad("--mode given twice for " + spec.substr(0, eq));
    }
    for (const std::string& spec : all(a, "--file")) {
        cv_release::ReleaseFileInput f;
        const size_t eq = spec.find('=');
        f.source = spec.substr(0, eq);
        f.path = eq != std::string::npos ? spec.substr(eq + 1) : cv_common::CvFile::safeFileName(f.source);
        const auto given = modes.find(f.path);
        struct stat st {};
        if (given != modes.end()) {
            f.mode = given->second;
            modes.erase(given);
        } else if (::stat(f.source.c_str(), &st) == 0) {
            f.mode = static_cast<int32_t>(st.st_mode & 0777);
        }
        in.files.push_back(f);
    }
    if (!modes.empty()) return bad("--mode names no --file path: " + modes.begin()->first);
    const std::string bucket = one(a, "--bucket");
    if (bucket.empty()) return bad("--bucket is required");
    cv_release::Sm2KeyPair key;
    cv_release::PublishResult result;
    std::string error;
    if (!loadKey(a, key, error) || !cv_release::publishRelease(bucket, in, key, &result, &error)) return failed(error);
    for (const std::string& f : result.written) std::printf("%s\n", f.c_str());
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) return bad("a command is required");
    const std::string command = argv[1];
    if (command == "--help" || command == "-h" || command == "help") {
        usage(stdout);
        return 0;
    }
    static const std::set<std::string> known = {
        "--private-key", "--public-key", "--in", "--out", "--bucket", "--base-url", "--url", "--app",
        "--channel", "--os-arch", "--version", "--build", "--file", "--mode", "--entry", "--kind", "--package",
        "--installer-url", "--installer-version", "--installer-channel", "--installer-full", "--policy",
        "--notes", "--min-agent-version", "--delete", "--sig-key-id", "--release-time"};
    Args args;
    for (int i = 2; i < argc; ++i) {
        const std::string opt = argv[i];
        if (!known.count(opt)) return bad("unknown option: " + opt);
        if (i + 1 >= argc) return bad(opt + " needs a value");
        args.emplace(opt, argv[++i]);
    }
    if (command == "keygen") return keygen(args);
    if (command == "sign") return sign(args);
    if (command == "publish-updater") return publishUpdater(args);
    if (command == "publish-agent") return publishRelease(args, "cv_agents");
    if (command == "publish-console") return publishRelease(args, "cv_apps");
    return bad("unknown command: " + command);
}
