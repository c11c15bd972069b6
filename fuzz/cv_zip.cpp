// Fuzz target: a zip archive from outside (a downloaded document package) listed and unpacked
// into a fresh folder under the extraction limits: entry names, declared and real sizes, ratios,
// directory entries and links. After each input nothing exists beside the destination folder.
#include "common/cv_zip.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include <unistd.h>

namespace fs = std::filesystem;

namespace {

std::string gZipBase;   // holds archive.zip, out/ and nothing else

void writeArchive(const std::string& path, const uint8_t* data, size_t size) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) std::abort();
    if (size > 0 && std::fwrite(data, 1, size, f) != size) std::abort();
    std::fclose(f);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    std::string tmpl = fs::temp_directory_path().string() + "/cv_fuzz_zip_XXXXXX";
    if (!::mkdtemp(&tmpl[0])) std::abort();
    gZipBase = tmpl;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string archive = gZipBase + "/archive.zip";
    const std::string out = gZipBase + "/out";
    writeArchive(archive, data, size);
    std::error_code ec;
    fs::create_directory(out, ec);
    if (ec) std::abort();

    (void)cv_common::CvZip::list(archive);
    (void)cv_common::CvZip::isEmptyArchive(archive);
    cv_common::CvZip::ExtractLimits limits;
    limits.maxTotalBytes = 8u * 1024 * 1024;
    limits.maxRatio = 200;
    limits.maxEntries = 256;
    std::string error;
    const bool ok = cv_common::CvZip::extract(archive, out + "/", limits, &error);
    if (!ok && error.empty()) std::abort();   // every refusal says why

    for (const fs::directory_entry& e : fs::directory_iterator(gZipBase)) {
        const std::string name = e.path().filename().string();
        if (name != "archive.zip" && name != "out") std::abort();   // written outside the folder
    }
    fs::remove_all(out, ec);
    if (ec) std::abort();
    return 0;
}
