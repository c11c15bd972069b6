// Replays a fuzz target over stored inputs without libFuzzer: every file named on the command line,
// or found below a folder named there, is handed to LLVMFuzzerTestOneInput once, in name order.
// The normal and sanitizer builds put every target into one program with this driver (the first
// argument names the target), so the seed corpus and the inputs of fixed findings run as ordinary
// tests; the clang fuzz build links each target with libFuzzer instead.
//
// The target runs in a scratch folder of its own (working folder, data, runtime and temporary
// folders), removed at the end, so nothing of a user's data is read or written.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

#include "fuzz/driver/replay_targets.h"

namespace fs = std::filesystem;

namespace {

bool collect(const fs::path& arg, std::vector<fs::path>& files) {
    std::error_code ec;
    if (fs::is_regular_file(arg, ec)) {
        files.push_back(arg);
        return true;
    }
    if (!fs::is_directory(arg, ec)) return false;
    std::vector<fs::path> found;
    for (fs::recursive_directory_iterator it(arg, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->is_regular_file(ec)) found.push_back(it->path());
    }
    if (ec) return false;
    std::sort(found.begin(), found.end());
    files.insert(files.end(), found.begin(), found.end());
    return true;
}

std::string makeScratch() {
    const char* tmp = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/cv-fuzz-replay.XXXXXX";
    if (!::mkdtemp(&tmpl[0])) return {};
    for (const char* sub : {"/data", "/run", "/tmp"}) {
        std::error_code ec;
        fs::create_directories(tmpl + sub, ec);
        if (ec) return {};
    }
    fs::permissions(tmpl + "/run", fs::perms::owner_all, fs::perm_options::replace);
    return tmpl;
}

}  // namespace

int main(int argc, char** argv) {
    const cv_fuzz::ReplayTarget* target = argc > 1 ? cv_fuzz::findReplayTarget(argv[1]) : nullptr;
    if (!target) {
        std::fprintf(stderr, "replay: usage: %s <target> <input file or folder>...; targets:", argv[0]);
        for (const cv_fuzz::ReplayTarget* t = cv_fuzz::replayTargets(); t->name; ++t)
            std::fprintf(stderr, " %s", t->name);
        std::fprintf(stderr, "\n");
        return 2;
    }
    std::vector<fs::path> files;
    for (int i = 2; i < argc; ++i) {
        const fs::path arg = fs::absolute(argv[i]).lexically_normal();
        if (!collect(arg, files)) {
            std::fprintf(stderr, "replay: %s is neither a file nor a readable folder\n", argv[i]);
            return 2;
        }
    }
    if (files.empty()) {
        std::fprintf(stderr, "replay: no inputs\n");
        return 2;
    }

    const std::string scratch = makeScratch();
    if (scratch.empty()) {
        std::perror("replay: scratch folder");
        return 2;
    }
    ::setenv("LOCALAPPDATA", (scratch + "/data").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (scratch + "/data").c_str(), 1);
    ::setenv("HOME", (scratch + "/data").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (scratch + "/run").c_str(), 1);
    ::setenv("TMPDIR", (scratch + "/tmp").c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    if (::chdir(scratch.c_str()) != 0) {
        std::perror("replay: chdir");
        return 2;
    }

    if (target->initialize) target->initialize(&argc, &argv);
    for (const fs::path& file : files) {
        // Printed before the run, so the input of a crash is the last name in the output.
        std::fprintf(stderr, "replay: %s\n", file.c_str());
        std::ifstream in(file, std::ios::binary);
        const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (!in.good() && !in.eof()) {
            std::fprintf(stderr, "replay: cannot read %s\n", file.c_str());
            return 2;
        }
        // A fresh copy of exactly the input's size, so reading one byte past it is caught.
        // An empty input still gets a valid pointer, as libFuzzer gives.
        std::vector<uint8_t> data(bytes.begin(), bytes.end());
        static uint8_t empty = 0;
        target->testOneInput(data.empty() ? &empty : data.data(), data.size());
    }
    std::printf("replay: %zu inputs, no crash\n", files.size());
    std::error_code ec;
    fs::current_path("/", ec);
    fs::remove_all(scratch, ec);
    return 0;
}
