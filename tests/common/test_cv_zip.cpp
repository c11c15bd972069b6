#include "common/cv_zip.h"

#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <minizip/unzip.h>
#include <minizip/zip.h>
#include <zlib.h>

#include <algorithm>
#include <dirent.h>
#include <sys/stat.h>

using cv_common::CvZip;

namespace {

// One entry of a hand-built archive. `declared` set: written raw with that uncompressed size
// (and `crc`), so the header may lie about what the data holds.
struct Entry {
    std::string name;
    std::string data;
    long long declared = -1;
    uLong crc = 0;
};

std::string deflateRaw(const std::string& in) {
    z_stream zs {};
    deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&zs, in.size()), '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    zs.avail_in = static_cast<uInt>(in.size());
    zs.next_out = reinterpret_cast<Bytef*>(&out[0]);
    zs.avail_out = static_cast<uInt>(out.size());
    deflate(&zs, Z_FINISH);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

bool buildZip(const std::string& path, const std::vector<Entry>& entries) {
    zipFile zf = zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
    if (!zf) return false;
    bool ok = true;
    for (const Entry& e : entries) {
        zip_fileinfo zi {};
        const bool raw = e.declared >= 0;
        ok = ok && zipOpenNewFileInZip2_64(zf, e.name.c_str(), &zi, nullptr, 0, nullptr, 0, nullptr,
                                           Z_DEFLATED, Z_DEFAULT_COMPRESSION, raw ? 1 : 0, 0) == ZIP_OK;
        if (!e.data.empty())
            ok = ok && zipWriteInFileInZip(zf, e.data.data(), static_cast<unsigned>(e.data.size())) == ZIP_OK;
        ok = ok && (raw ? zipCloseFileInZipRaw64(zf, static_cast<ZPOS64_T>(e.declared), e.crc)
                        : zipCloseFileInZip(zf)) == ZIP_OK;
    }
    return zipClose(zf, nullptr) == ZIP_OK && ok;
}

// An entry that declares `declared` bytes and carries `compressedLen` bytes of (unused) data.
Entry declaring(const std::string& name, long long declared, size_t compressedLen) {
    return {name, std::string(compressedLen, 'x'), declared, 0};
}

std::vector<std::string> filesUnder(const std::string& dir, const std::string& rel = "") {
    std::vector<std::string> out;
    DIR* d = opendir((dir + "/" + rel).c_str());
    if (!d) return out;
    while (dirent* e = readdir(d)) {
        std::string n = e->d_name;
        if (n == "." || n == "..") continue;
        std::string r = rel.empty() ? n : rel + "/" + n;
        struct stat st {};
        stat((dir + "/" + r).c_str(), &st);
        if (S_ISDIR(st.st_mode)) {
            out.push_back(r + "/");
            for (auto& s : filesUnder(dir, r)) out.push_back(s);
        } else {
            out.push_back(r);
        }
    }
    closedir(d);
    std::sort(out.begin(), out.end());
    return out;
}

CvZip::ExtractLimits appLimits() {
    CvZip::ExtractLimits lim;
    lim.maxTotalBytes = 209715200;
    lim.maxRatio = 100;
    return lim;
}

bool checkOnly(const std::string& zip, const CvZip::ExtractLimits& lim, std::string* err) {
    unzFile uf = unzOpen64(zip.c_str());
    if (!uf) return false;
    bool ok = CvZip::checkArchive(uf, zip, lim, err);
    unzClose(uf);
    return ok;
}

} // namespace

TEST(CvZipTest, PacksAndUnpacksAFolder) {
    cv_test::TempDir tmp;
    const std::string src = tmp.file("src");
    std::string binary;
    uint32_t seed = 12345;  // incompressible, so the ratio limit stays out of the way
    for (int i = 0; i < 200000; ++i) {
        seed = seed * 1103515245u + 12345u;
        binary.push_back(static_cast<char>(seed >> 24));
    }
    ASSERT_EQ(mkdir(src.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((src + "/sub").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((src + "/empty").c_str(), 0755), 0);
    ASSERT_TRUE(cv_test::writeFile(src + "/a.txt", "alpha"));
    ASSERT_TRUE(cv_test::writeFile(src + "/sub/b.txt", "beta"));
    ASSERT_TRUE(cv_test::writeFile(src + "/sub/数据.bin", binary));
    ASSERT_TRUE(cv_test::writeFile(src + "/zero.txt", ""));

    const std::string zip = tmp.file("out/nested/pack.zip");  // folders of the zip are created
    ASSERT_TRUE(CvZip::compressDir(src, zip));
    std::vector<std::string> names = CvZip::list(zip);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"a.txt", "sub/b.txt", "sub/数据.bin", "zero.txt"}));

    const std::string dest = tmp.file("dest");
    std::string err = "stale";
    ASSERT_TRUE(CvZip::extract(zip, dest, appLimits(), &err));
    EXPECT_EQ(err, "");
    EXPECT_EQ(filesUnder(dest), (std::vector<std::string>{"a.txt", "sub/", "sub/b.txt", "sub/数据.bin", "zero.txt"}));
    EXPECT_EQ(cv_test::readFile(dest + "/a.txt"), "alpha");
    EXPECT_EQ(cv_test::readFile(dest + "/sub/数据.bin"), binary);

    // Extracting again overwrites what is there.
    ASSERT_TRUE(cv_test::writeFile(dest + "/a.txt", "changed"));
    ASSERT_TRUE(CvZip::extract(zip, dest + "/", appLimits(), nullptr));
    EXPECT_EQ(cv_test::readFile(dest + "/a.txt"), "alpha");
}

TEST(CvZipTest, RefusesUnsafeEntryNamesBeforeWritingAnything) {
    struct Case {
        std::string name, reason;
    } cases[] = {
        {"../evil.txt", "empty, '.' or '..' path component"},
        {"docs/../../evil.txt", "empty, '.' or '..' path component"},
        {"docs//x.txt", "empty, '.' or '..' path component"},
        {"./x.txt", "empty, '.' or '..' path component"},
        {"/etc/evil.txt", "absolute path"},
        {"\\evil.txt", "absolute path"},
        {"C:x", "drive-letter path"},
        {"docs\\evil.txt", "backslash in path"},
        {"docs/a:b.txt", "colon in path"},
        {"tab\there.txt", "control character in path"},
        {"del\x7f.txt", "control character in path"},
    };
    for (const Case& c : cases) {
        cv_test::TempDir tmp;
        const std::string zip = tmp.file("bad.zip"), dest = tmp.file("dest");
        // A harmless entry comes first: nothing at all may be written.
        ASSERT_TRUE(buildZip(zip, {{"first.txt", "ok"}, {c.name, "evil"}}));
        std::string err;
        EXPECT_FALSE(CvZip::extract(zip, dest, appLimits(), &err)) << c.name;
        EXPECT_EQ(err, "unsafe zip entry '" + c.name + "': " + c.reason);
        EXPECT_TRUE(filesUnder(dest).empty()) << c.name;
        EXPECT_FALSE(cv_test::fileExists(tmp.file("evil.txt")));
    }
}

TEST(CvZipTest, EntryNameRules) {
    struct Case {
        std::string name;
        bool safe;
        std::string reason;
    } cases[] = {
        {"docs/", true, ""},       {"a/b/c.txt", true, ""},   {"..name", true, ""},
        {"", false, "empty entry name"}, {"/", false, "empty entry name"},
        {"a/b/", true, ""},        {"ab:", false, "colon in path"},
    };
    for (const Case& c : cases) {
        std::string reason;
        EXPECT_EQ(CvZip::checkEntryName(c.name, &reason), c.safe) << c.name;
        if (!c.safe) EXPECT_EQ(reason, c.reason) << c.name;
    }
}

TEST(CvZipTest, EnforcesDeclaredSizeRatioAndEntryLimits) {
    cv_test::TempDir tmp;
    struct Case {
        const char* label;
        std::vector<Entry> entries;
        CvZip::ExtractLimits limits;
        std::string error;  // empty: passes
    } cases[] = {
        {"total one byte over", {declaring("a.bin", 100000000, 10), declaring("b.bin", 109715201, 10)},
         {209715200, 0, 0}, "zip declares 209715201 bytes uncompressed, limit is 209715200"},
        {"total exactly at the limit", {declaring("a.bin", 100000000, 10), declaring("b.bin", 109715200, 10)},
         {209715200, 0, 0}, ""},
        {"directory entries do not count", {declaring("d/", 0, 0), declaring("a.bin", 10, 10)},
         {10, 0, 0}, ""},
        {"ratio over", {declaring("a.bin", 50000, 500), declaring("b.bin", 50001, 500)},
         {0, 100, 0}, "zip compression ratio exceeds 100:1"},
        {"ratio at the limit", {declaring("a.bin", 50000, 500), declaring("b.bin", 50000, 500)},
         {0, 100, 0}, ""},
        {"ratio is judged over the whole archive",
         {declaring("a.bin", 99000, 10), declaring("b.bin", 1000, 990)}, {0, 100, 0}, ""},
        {"no limits", {declaring("a.bin", 1LL << 40, 1)}, {0, 0, 0}, ""},
        {"too many entries", {{"a", "1"}, {"b/", ""}, {"c", "3"}}, {0, 0, 2}, "zip holds more than 2 entries"},
        {"entry count at the limit", {{"a", "1"}, {"b/", ""}, {"c", "3"}}, {0, 0, 3}, ""},
    };
    int n = 0;
    for (const Case& c : cases) {
        const std::string zip = tmp.file("limits" + std::to_string(n++) + ".zip");
        ASSERT_TRUE(buildZip(zip, c.entries)) << c.label;
        std::string err;
        EXPECT_EQ(checkOnly(zip, c.limits, &err), c.error.empty()) << c.label;
        EXPECT_EQ(err, c.error) << c.label;
        if (!c.error.empty()) {
            const std::string dest = tmp.file("dest" + std::to_string(n));
            EXPECT_FALSE(CvZip::extract(zip, dest, c.limits, &err)) << c.label;
            EXPECT_EQ(err, c.error) << c.label;
            EXPECT_TRUE(filesUnder(dest).empty()) << c.label;
        }
    }
}

TEST(CvZipTest, EntryYieldingMoreThanDeclaredFailsAtItsIndex) {
    cv_test::TempDir tmp;
    const std::string payload(1000, 'A');
    const uLong crc = crc32(0L, reinterpret_cast<const Bytef*>(payload.data()), static_cast<uInt>(payload.size()));
    const std::string zip = tmp.file("bomb.zip"), dest = tmp.file("dest");
    ASSERT_TRUE(buildZip(zip, {{"good.txt", "fine"}, {"liar.bin", deflateRaw(payload), 10, crc}}));
    std::string err;
    EXPECT_FALSE(CvZip::extract(zip, dest, appLimits(), &err));
    EXPECT_EQ(err, "extraction failed at entry index 1");
    EXPECT_EQ(cv_test::readFile(dest + "/good.txt"), "fine");  // earlier entries stay
    EXPECT_FALSE(cv_test::fileExists(dest + "/liar.bin"));
}

TEST(CvZipTest, EmptyArchivesAndDirectoryEntries) {
    cv_test::TempDir tmp;
    // A bare end-of-central-directory record.
    const std::string bare = tmp.file("bare.zip");
    ASSERT_TRUE(cv_test::writeFile(bare, std::string("PK\x05\x06", 4) + std::string(18, '\0')));
    // What zipping an empty folder produces.
    const std::string emptyDir = tmp.file("emptydir"), packed = tmp.file("packed.zip");
    ASSERT_EQ(mkdir(emptyDir.c_str(), 0755), 0);
    ASSERT_TRUE(CvZip::compressDir(emptyDir, packed));
    for (const std::string& zip : {bare, packed}) {
        EXPECT_TRUE(CvZip::isEmptyArchive(zip)) << zip;
        EXPECT_TRUE(CvZip::list(zip).empty()) << zip;
        std::string err = "stale";
        const std::string dest = tmp.file("dest-empty");
        EXPECT_TRUE(CvZip::extract(zip, dest, appLimits(), &err)) << zip;
        EXPECT_EQ(err, "");
        EXPECT_TRUE(filesUnder(dest).empty());
    }
    EXPECT_FALSE(CvZip::isEmptyArchive(tmp.file("missing.zip")));

    const std::string dirOnly = tmp.file("dironly.zip"), withFile = tmp.file("withfile.zip");
    ASSERT_TRUE(buildZip(dirOnly, {{"docs/", ""}}));
    ASSERT_TRUE(buildZip(withFile, {{"docs/", ""}, {"docs/x.txt", "x"}}));
    EXPECT_EQ(CvZip::list(dirOnly), std::vector<std::string>{"docs/"});
    ASSERT_TRUE(CvZip::extract(dirOnly, tmp.file("d1"), appLimits()));
    EXPECT_TRUE(filesUnder(tmp.file("d1")).empty());
    ASSERT_TRUE(CvZip::extract(withFile, tmp.file("d2"), appLimits()));
    EXPECT_EQ(filesUnder(tmp.file("d2")), (std::vector<std::string>{"docs/", "docs/x.txt"}));
}

TEST(CvZipTest, MissingAndBrokenInputs) {
    cv_test::TempDir tmp;
    std::string err;
    const std::string missing = tmp.file("missing.zip");
    EXPECT_FALSE(CvZip::extract(missing, tmp.file("d"), appLimits(), &err));
    EXPECT_EQ(err, "zip not found: " + missing);
    EXPECT_TRUE(CvZip::list(missing).empty());

    const std::string junk = tmp.file("junk.zip");
    ASSERT_TRUE(cv_test::writeFile(junk, "this is not a zip archive at all, not even close"));
    EXPECT_FALSE(CvZip::extract(junk, tmp.file("d"), appLimits(), &err));
    EXPECT_EQ(err, "failed to open zip: " + junk);
    EXPECT_TRUE(CvZip::list(junk).empty());

    EXPECT_FALSE(CvZip::compressDir(tmp.file("no-such-dir"), tmp.file("x.zip")));
    EXPECT_FALSE(cv_test::fileExists(tmp.file("x.zip")));
}

TEST(CvZipTest, NeverWritesThroughALinkAlreadyInTheDestination) {
    struct Case {
        const char* what;
        const char* link;     // made in the destination, pointing outside
        bool toFolder;
        const char* entry;
    } cases[] = {
        {"a linked folder on the way", "docs", true, "docs/evil.txt"},
        {"a linked folder deeper down", "a/b", true, "a/b/c/evil.txt"},
        {"a linked file", "report.txt", false, "report.txt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        cv_test::TempDir tmp;
        const std::string dest = tmp.file("dest"), outside = tmp.file("outside");
        ASSERT_EQ(mkdir(dest.c_str(), 0755), 0);
        ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);
        ASSERT_TRUE(cv_test::writeFile(outside + "/target.txt", "untouched"));
        const std::string linkPath = dest + "/" + c.link;
        if (std::string(c.link).find('/') != std::string::npos) ASSERT_EQ(mkdir((dest + "/a").c_str(), 0755), 0);
        ASSERT_EQ(symlink(c.toFolder ? outside.c_str() : (outside + "/target.txt").c_str(), linkPath.c_str()), 0);

        const std::string zip = tmp.file("x.zip");
        ASSERT_TRUE(buildZip(zip, {{"fine.txt", "ok"}, {c.entry, "evil"}}));
        std::string err;
        EXPECT_FALSE(CvZip::extract(zip, dest, appLimits(), &err));
        EXPECT_EQ(err, std::string("unsafe zip entry '") + c.entry + "': path goes through a symbolic link");
        EXPECT_EQ(filesUnder(outside), std::vector<std::string>{"target.txt"});
        EXPECT_EQ(cv_test::readFile(outside + "/target.txt"), "untouched");
        EXPECT_EQ(cv_test::readFile(dest + "/fine.txt"), "ok");
    }
}
