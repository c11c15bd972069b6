// CvZip: packs a folder tree into a zip file, lists a zip file's entries, and unpacks a zip file
// into a folder. Unpacking treats the archive as untrusted: every entry name is checked and the
// declared sizes are held against the limits before anything is written, each entry is cut off
// when it yields more than it declared, and no entry is written through a symbolic link that is
// already in the destination.
//
//   CvZip::ExtractLimits lim;
//   lim.maxTotalBytes = 209715200;  // 200 MiB
//   lim.maxRatio = 100;
//   lim.maxEntries = 2000;
//   std::string err;
//   if (!CvZip::extract(zipPath, destDir, lim, &err)) { ... err ... }
//
// Paths are UTF-8; backslashes are turned into "/". Entries are deflated at the default level;
// names are stored as UTF-8 without the archive's UTF-8 flag. Nothing throws.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace cv_common {

class CvZip {
public:
    // An open minizip reader (unzFile) or writer (zipFile).
    using Archive = void*;

    struct ExtractLimits {
        uint64_t maxTotalBytes = 0;  // sum of declared uncompressed file sizes; 0 = no limit
        uint64_t maxRatio = 0;       // declared uncompressed total / compressed total; 0 = no limit
        uint64_t maxEntries = 0;     // entries of every kind, directories included; 0 = no limit
    };

    static bool compressDir(const std::string& sourceDir, const std::string& zipPath);
    static bool extract(const std::string& zipPath, const std::string& destDir,
                        const ExtractLimits& limits, std::string* error = nullptr);
    // Entry names in archive order, directory entries included; empty on any failure.
    static std::vector<std::string> list(const std::string& zipPath);

    // Adds one file as `entryName` to an archive opened for writing.
    static bool addFile(Archive zip, const std::string& sourcePath, const std::string& entryName);

    // The steps of extraction, usable on their own.
    static bool checkEntryName(const std::string& name, std::string* reason);
    static bool checkArchive(Archive unz, const std::string& zipPath, const ExtractLimits& limits,
                             std::string* error);
    // Writes the entry's file below the folder, walking its path one part at a time and never
    // through a symbolic link already there. `error` (optional) gets "unsafe zip entry '<name>':
    // <reason>" for an unsafe name or a link on the way, and stays empty for other failures.
    static bool extractEntry(Archive unz, const std::string& destDirWithSlash, std::string* error = nullptr);
    // Name and declared sizes of the entry the reader stands on.
    static bool currentEntry(Archive unz, std::string* name, uint64_t* uncompressedSize = nullptr,
                             uint64_t* compressedSize = nullptr);
    // A file that holds nothing but an empty end-of-central-directory record.
    static bool isEmptyArchive(const std::string& path);
};

} // namespace cv_common
