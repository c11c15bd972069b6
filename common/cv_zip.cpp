#include "common/cv_zip.h"

#include "common/cv_file.h"
#include "common/cv_log.h"

#include <minizip/unzip.h>
#include <minizip/zip.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <limits>
#include <memory>

namespace cv_common {

namespace {

constexpr size_t kZipChunk = 65536;

std::string normalise(std::string p) {
    for (char& c : p)
        if (c == '\\') c = '/';
    return p;
}

std::string parentOf(const std::string& path) {
    size_t pos = path.find_last_of('/');
    return pos == std::string::npos ? std::string() : path.substr(0, pos);
}

unzFile openReader(const std::string& path) {
    zlib_filefunc64_def ff;
    fill_fopen64_filefunc(&ff);
    return unzOpen2_64(path.c_str(), &ff);
}

zipFile openWriter(const std::string& path) {
    zlib_filefunc64_def ff;
    fill_fopen64_filefunc(&ff);
    return zipOpen2_64(path.c_str(), APPEND_STATUS_CREATE, nullptr, &ff);
}

void setError(std::string* error, const std::string& text) {
    if (error) *error = text;
}

const char kThroughLink[] = "path goes through a symbolic link";

// Opens the entry's file for writing below `destDir`, one path part at a time and never through
// a symbolic link, creating the folders on the way. The file's folder comes back in `*dirFd`
// (for removing a failed file). -1 with `reason` set (kThroughLink for a link on the way).
int openEntryOutput(const std::string& destDir, const std::string& name, int* dirFd, std::string* reason) {
    *dirFd = -1;
    int dir = ::open(destDir.empty() ? "." : destDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) {
        *reason = "cannot open the destination folder";
        return -1;
    }
    size_t start = 0;
    for (;;) {
        const size_t slash = name.find('/', start);
        const std::string part = name.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (slash == std::string::npos) {
            const int fd = ::openat(dir, part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
            if (fd < 0) {
                *reason = errno == ELOOP ? kThroughLink : "cannot create output file";
                ::close(dir);
                return -1;
            }
            *dirFd = dir;
            return fd;
        }
        if (::mkdirat(dir, part.c_str(), 0777) != 0 && errno != EEXIST) {
            *reason = "cannot create folder";
            ::close(dir);
            return -1;
        }
        const int next = ::openat(dir, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0) {
            struct stat st {};
            const bool link = ::fstatat(dir, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
            *reason = link ? kThroughLink : "cannot open folder";
            ::close(dir);
            return -1;
        }
        ::close(dir);
        dir = next;
        start = slash + 1;
    }
}

} // namespace

bool CvZip::checkEntryName(const std::string& name, std::string* reason) {
    auto fail = [&](const char* why) {
        if (reason) *reason = why;
        return false;
    };
    if (name.empty()) return fail("empty entry name");
    std::string n = name;
    if (n.back() == '/') n.pop_back();
    if (n.empty()) return fail("empty entry name");
    if (n[0] == '/' || n[0] == '\\') return fail("absolute path");
    if (n.size() >= 2 && n[1] == ':' &&
        ((n[0] >= 'a' && n[0] <= 'z') || (n[0] >= 'A' && n[0] <= 'Z')))
        return fail("drive-letter path");
    for (char ch : n) {
        unsigned char c = static_cast<unsigned char>(ch);
        if (c < 32 || c == 127) return fail("control character in path");
        if (c == ':') return fail("colon in path");
        if (c == '\\') return fail("backslash in path");
    }
    size_t start = 0;
    for (;;) {
        size_t slash = n.find('/', start);
        std::string comp = n.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (comp.empty() || comp == "." || comp == "..") return fail("empty, '.' or '..' path component");
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    return true;
}

bool CvZip::currentEntry(Archive unz, std::string* name, uint64_t* uncompressedSize,
                         uint64_t* compressedSize) {
    unz_file_info64 info {};
    if (unzGetCurrentFileInfo64(unz, &info, nullptr, 0, nullptr, 0, nullptr, 0) != UNZ_OK) return false;
    std::string buf(info.size_filename, '\0');
    if (info.size_filename > 0 &&
        unzGetCurrentFileInfo64(unz, &info, &buf[0], static_cast<uLong>(buf.size()), nullptr, 0, nullptr, 0) != UNZ_OK)
        return false;
    if (name) *name = buf;
    if (uncompressedSize) *uncompressedSize = info.uncompressed_size;
    if (compressedSize) *compressedSize = info.compressed_size;
    return true;
}

bool CvZip::checkArchive(Archive unz, const std::string& zipPath, const ExtractLimits& limits,
                         std::string* error) {
    if (unzGoToFirstFile(unz) != UNZ_OK) return true;
    uint64_t total = 0;
    uint64_t compressed = 0;
    uint64_t count = 0;
    int rc = UNZ_OK;
    do {
        ++count;
        if (limits.maxEntries != 0 && count > limits.maxEntries) {
            setError(error, "zip holds more than " + std::to_string(limits.maxEntries) + " entries");
            return false;
        }
        std::string name;
        uint64_t usize = 0, csize = 0;
        if (!currentEntry(unz, &name, &usize, &csize)) {
            setError(error, "cannot read a zip entry header in " + zipPath);
            return false;
        }
        std::string reason;
        if (!checkEntryName(name, &reason)) {
            setError(error, "unsafe zip entry '" + name + "': " + reason);
            return false;
        }
        if (name.back() != '/') {
            if (total > std::numeric_limits<uint64_t>::max() - usize) {
                setError(error, "zip declared size overflow");
                return false;
            }
            total += usize;
            if (compressed > std::numeric_limits<uint64_t>::max() - csize) {
                setError(error, "zip declared compressed size overflow");
                return false;
            }
            compressed += csize;
        }
        rc = unzGoToNextFile(unz);
    } while (rc == UNZ_OK);
    if (rc != UNZ_END_OF_LIST_OF_FILE) {
        setError(error, "cannot read a zip entry header in " + zipPath);
        return false;
    }
    if (limits.maxTotalBytes != 0 && total > limits.maxTotalBytes) {
        setError(error, "zip declares " + std::to_string(total) + " bytes uncompressed, limit is " +
                            std::to_string(limits.maxTotalBytes));
        return false;
    }
    if (limits.maxRatio == 0 || compressed == 0) return true;
    uint64_t allowed = compressed > std::numeric_limits<uint64_t>::max() / limits.maxRatio
                           ? std::numeric_limits<uint64_t>::max()
                           : compressed * limits.maxRatio;
    if (total > allowed) {
        setError(error, "zip compression ratio exceeds " + std::to_string(limits.maxRatio) + ":1");
        return false;
    }
    return true;
}

bool CvZip::isEmptyArchive(const std::string& path) {
    FILE* f = CvFile::openFile(path, "rb");
    if (!f) return false;
    std::unique_ptr<FILE, int (*)(FILE*)> guard(f, &std::fclose);
    if (fseeko(f, 0, SEEK_END) != 0) return false;
    off_t size = ftello(f);
    if (size < 22 || fseeko(f, size - 22, SEEK_SET) != 0) return false;
    unsigned char rec[16];
    if (std::fread(rec, 1, sizeof rec, f) != sizeof rec) return false;
    if (rec[0] != 0x50 || rec[1] != 0x4B || rec[2] != 0x05 || rec[3] != 0x06) return false;
    for (int i = 4; i < 16; ++i)
        if (rec[i] != 0) return false;
    return true;
}

bool CvZip::extractEntry(Archive unz, const std::string& destDirWithSlash, std::string* error) {
    if (error) error->clear();
    std::string name;
    uint64_t declared = 0;
    if (!currentEntry(unz, &name, &declared)) {
        CVLOG_WARN << "[CvZip] unzGetCurrentFileInfo64 failed";
        return false;
    }
    if (!name.empty() && name.back() == '/') return true;
    std::string reason;
    if (!checkEntryName(name, &reason)) {
        CVLOG_WARN << ("[CvZip] refusing unsafe zip entry '" + name + "': " + reason);
        setError(error, "unsafe zip entry '" + name + "': " + reason);
        return false;
    }
    // The destination folder itself is the caller's; below it nothing is followed.
    if (!destDirWithSlash.empty() && !CvFile::mkdirs(destDirWithSlash)) {
        CVLOG_WARN << "[CvZip] mkdirs failed:" << destDirWithSlash;
        return false;
    }
    if (unzOpenCurrentFile(unz) != UNZ_OK) {
        CVLOG_WARN << "[CvZip] unzOpenCurrentFile failed:" << name;
        return false;
    }
    int dirFd = -1;
    const int out = openEntryOutput(destDirWithSlash, name, &dirFd, &reason);
    if (out < 0) {
        unzCloseCurrentFile(unz);
        if (reason == kThroughLink) {
            CVLOG_WARN << ("[CvZip] refusing unsafe zip entry '" + name + "': " + reason);
            setError(error, "unsafe zip entry '" + name + "': " + reason);
        } else {
            CVLOG_WARN << ("[CvZip] " + reason + ":") << destDirWithSlash + name;
        }
        return false;
    }
    const std::string leaf = CvFile::safeFileName(name);
    std::unique_ptr<char[]> buf(new char[kZipChunk]);
    uint64_t written = 0;
    bool failed = false;
    for (;;) {
        int n = unzReadCurrentFile(unz, buf.get(), static_cast<unsigned>(kZipChunk));
        if (n < 0) {
            failed = true;
            break;
        }
        if (n == 0) break;
        written += static_cast<uint64_t>(n);
        if (written > declared) {
            failed = true;
            break;
        }
        if (!CvFile::writeAll(out, buf.get(), static_cast<size_t>(n))) {
            failed = true;
            break;
        }
    }
    const bool closedOk = ::close(out) == 0;
    bool ok = true;
    if (failed || !closedOk) {
        unzCloseCurrentFile(unz);
        CVLOG_WARN << "[CvZip] error reading zip entry:" << name;
        ok = false;
    } else if (unzCloseCurrentFile(unz) != UNZ_OK) {  // CRC mismatch
        ok = false;
    }
    if (!ok) ::unlinkat(dirFd, leaf.c_str(), 0);
    ::close(dirFd);
    return ok;
}

bool CvZip::extract(const std::string& zipPathIn, const std::string& destDirIn,
                    const ExtractLimits& limits, std::string* error) {
    if (!CvFile::exists(zipPathIn)) {
        setError(error, "zip not found: " + zipPathIn);
        CVLOG_WARN << "[CvZip] extract zip not found:" << zipPathIn;
        return false;
    }
    const std::string zipPath = normalise(zipPathIn);
    std::string dest = normalise(destDirIn);
    if (!dest.empty() && dest.back() != '/') dest.push_back('/');

    unzFile uf = openReader(zipPath);
    if (!uf) {
        if (isEmptyArchive(zipPath)) {
            setError(error, std::string());
            CVLOG_INFO << "[CvZip] extract: empty archive:" << zipPath;
            return true;
        }
        setError(error, "failed to open zip: " + zipPath);
        CVLOG_WARN << "[CvZip] extract failed to open zip:" << zipPath;
        return false;
    }

    std::string reason;
    if (!checkArchive(uf, zipPath, limits, &reason)) {
        unzClose(uf);
        if (reason.empty()) reason = "failed to scan zip";
        setError(error, reason);
        CVLOG_WARN << "[CvZip] extract rejected:" << zipPath << ("(" + (error ? reason : std::string("scan failed")) + ")");
        return false;
    }

    if (unzGoToFirstFile(uf) != UNZ_OK) {
        unzClose(uf);
        setError(error, std::string());
        CVLOG_INFO << "[CvZip] extract: empty archive:" << zipPath;
        return true;
    }

    uint64_t index = 0;
    int rc = UNZ_OK;
    do {
        std::string entryError;
        if (!extractEntry(uf, dest, &entryError)) {
            unzClose(uf);
            setError(error, entryError.empty() ? "extraction failed at entry index " + std::to_string(index)
                                               : entryError);
            CVLOG_WARN << "[CvZip] extract failed at entry" << static_cast<unsigned long long>(index);
            return false;
        }
        ++index;
        rc = unzGoToNextFile(uf);
    } while (rc == UNZ_OK);
    unzClose(uf);
    if (rc != UNZ_END_OF_LIST_OF_FILE) {
        // The central directory was scanned whole above, so this is an I/O failure mid-way.
        setError(error, "extraction failed at entry index " + std::to_string(index));
        CVLOG_WARN << "[CvZip] extract failed at entry" << static_cast<unsigned long long>(index);
        return false;
    }
    setError(error, std::string());
    CVLOG_INFO << "[CvZip] extract:" << zipPath << "->" << dest << "count:" << static_cast<unsigned long long>(index);
    return true;
}

bool CvZip::addFile(Archive zip, const std::string& sourcePath, const std::string& entryName) {
    if (!CvFile::exists(sourcePath)) {
        CVLOG_WARN << "[CvZip] stat failed:" << sourcePath;
        return false;
    }
    if (CvFile::isDir(sourcePath)) return true;

    zip_fileinfo zi {};
    std::time_t mt = static_cast<std::time_t>(CvFile::mtime(sourcePath));
    std::tm local {};
    if (localtime_r(&mt, &local)) {
        zi.tmz_date.tm_sec = static_cast<uInt>(local.tm_sec);
        zi.tmz_date.tm_min = static_cast<uInt>(local.tm_min);
        zi.tmz_date.tm_hour = static_cast<uInt>(local.tm_hour);
        zi.tmz_date.tm_mday = static_cast<uInt>(local.tm_mday);
        zi.tmz_date.tm_mon = static_cast<uInt>(local.tm_mon);
        zi.tmz_date.tm_year = static_cast<uInt>(local.tm_year + 1900);
    }
    const int64_t size = CvFile::fileSize(sourcePath);
    const int zip64 = size >= 0xFFFFFFFFLL ? 1 : 0;
    int ret = zipOpenNewFileInZip64(zip, entryName.c_str(), &zi, nullptr, 0, nullptr, 0, nullptr,
                                    Z_DEFLATED, Z_DEFAULT_COMPRESSION, zip64);
    if (ret != ZIP_OK) {
        CVLOG_WARN << "[CvZip] zipOpenNewFileInZip failed:" << entryName << "ret:" << ret;
        return false;
    }
    FILE* in = CvFile::openFile(sourcePath, "rb");
    if (!in) {
        CVLOG_WARN << "[CvZip] cannot open source file:" << sourcePath;
        zipCloseFileInZip(zip);
        return false;
    }
    std::unique_ptr<char[]> buf(new char[kZipChunk]);
    bool ok = true;
    for (;;) {
        size_t n = std::fread(buf.get(), 1, kZipChunk, in);
        if (n > 0 && zipWriteInFileInZip(zip, buf.get(), static_cast<unsigned>(n)) != ZIP_OK) {
            ok = false;
            break;
        }
        if (n < kZipChunk) {
            if (std::ferror(in)) {
                CVLOG_WARN << "[CvZip] read error:" << sourcePath;
                std::fclose(in);
                zipCloseFileInZip(zip);
                return false;
            }
            break;
        }
    }
    std::fclose(in);
    if (zipCloseFileInZip(zip) != ZIP_OK) ok = false;
    return ok;
}

bool CvZip::compressDir(const std::string& sourceDirIn, const std::string& zipPathIn) {
    if (!CvFile::isDir(sourceDirIn)) {
        CVLOG_WARN << "[CvZip] compressDir dir not found:" << sourceDirIn;
        return false;
    }
    std::string src = normalise(sourceDirIn);
    const std::string zipPath = normalise(zipPathIn);
    if (src.empty() || src.back() != '/') src.push_back('/');
    const std::string zipFolder = parentOf(zipPath);
    if (!zipFolder.empty()) CvFile::mkdirs(zipFolder);

    zipFile zf = openWriter(zipPath);
    if (!zf) {
        CVLOG_WARN << "[CvZip] compressDir failed to create zip:" << zipPath;
        return false;
    }
    for (const std::string& rel : CvFile::listFilesRecursive(src, true)) {
        const std::string full = src + rel;
        if (!CvFile::exists(full) || CvFile::isDir(full)) continue;
        std::string entry;
        size_t start = 0;
        for (;;) {
            size_t slash = rel.find('/', start);
            std::string comp = CvFile::safeFileName(
                rel.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
            if (!comp.empty()) {
                if (!entry.empty()) entry.push_back('/');
                entry += comp;
            }
            if (slash == std::string::npos) break;
            start = slash + 1;
        }
        if (entry.empty()) {
            CVLOG_WARN << "[CvZip] compressDir skipping unsafe path:" << rel;
            continue;
        }
        if (!addFile(zf, full, entry)) {
            zipClose(zf, nullptr);
            CvFile::remove(zipPath);
            CVLOG_WARN << "[CvZip] compressDir failed for:" << rel;
            return false;
        }
    }
    if (zipClose(zf, nullptr) != ZIP_OK) {
        // The central directory did not reach the disk: the archive is unusable.
        CvFile::remove(zipPath);
        CVLOG_WARN << "[CvZip] compressDir failed to create zip:" << zipPath;
        return false;
    }
    CVLOG_INFO << "[CvZip] compressDir:" << src << "->" << zipPath;
    return true;
}

std::vector<std::string> CvZip::list(const std::string& zipPathIn) {
    std::vector<std::string> names;
    if (!CvFile::exists(zipPathIn)) {
        CVLOG_WARN << "[CvZip] list zip not found:" << zipPathIn;
        return names;
    }
    const std::string zipPath = normalise(zipPathIn);
    unzFile uf = openReader(zipPath);
    if (!uf) {
        if (!isEmptyArchive(zipPath)) CVLOG_WARN << "[CvZip] list failed to open zip:" << zipPath;
        return names;
    }
    if (unzGoToFirstFile(uf) == UNZ_OK) {
        do {
            std::string name;
            if (currentEntry(uf, &name)) names.push_back(name);
        } while (unzGoToNextFile(uf) == UNZ_OK);
    }
    unzClose(uf);
    return names;
}

} // namespace cv_common
