#include "common/cv_file.h"

#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstring>
#include <thread>

using cv_common::CvFile;
using cv_common::atomicReplaceFile;

namespace {

std::string enoent() { return "errno=2 (" + std::string(std::strerror(ENOENT)) + ")"; }
std::string eisdir() { return "errno=21 (" + std::string(std::strerror(EISDIR)) + ")"; }

std::string cwd() {
    char buf[4096];
    return getcwd(buf, sizeof buf) ? buf : "";
}

// Runs `body` with the current folder set to `dir`, then goes back.
template <class F>
void inDir(const std::string& dir, F body) {
    std::string old = cwd();
    ASSERT_EQ(chdir(dir.c_str()), 0);
    body();
    ASSERT_EQ(chdir(old.c_str()), 0);
}

} // namespace

TEST(CvFileErrorDetail, Table) {
    struct Case { int err; std::string want; };
    const Case cases[] = {
        {0, "errno=0 (unknown)"},
        {ENOENT, enoent()},
        {EACCES, "errno=13 (" + std::string(std::strerror(EACCES)) + ")"},
        {ENOSPC, "errno=28 (" + std::string(std::strerror(ENOSPC)) + ")"},
    };
    for (const auto& c : cases) EXPECT_EQ(CvFile::errorDetail(c.err), c.want) << c.err;
}

TEST(CvFileCopy, ErrorTexts) {
    cv_test::TempDir tmp("cvfile");
    const std::string src = tmp.file("src.txt");
    ASSERT_TRUE(cv_test::writeFile(src, "payload"));
    ASSERT_EQ(mkdir(tmp.file("adir").c_str(), 0755), 0);
    ASSERT_EQ(symlink(src.c_str(), tmp.file("link.txt").c_str()), 0);
    ASSERT_EQ(link(src.c_str(), tmp.file("hard.txt").c_str()), 0);

    struct Case { std::string name, from, to, want; };
    const Case cases[] = {
        {"empty source", "", tmp.file("x"), "empty-path"},
        {"empty destination", src, "", "empty-path"},
        {"identical strings", src, src, "same-path: " + src},
        {"dot spelling", src, tmp.path() + "/./src.txt", "same-path: " + src},
        {"doubled slash", src, tmp.path() + "//src.txt", "same-path: " + src},
        {"parent spelling", src, tmp.path() + "/adir/../src.txt", "same-path: " + src},
        {"symbolic link", src, tmp.file("link.txt"), "same-path: " + src},
        {"hard link", tmp.file("hard.txt"), src, "same-path: " + tmp.file("hard.txt")},
        {"missing source", tmp.file("missing"), tmp.file("out1"), "open-src: " + tmp.file("missing") + " " + enoent()},
        {"source is a folder", tmp.file("adir"), tmp.file("out2"), "open-src: " + tmp.file("adir") + " " + eisdir()},
        {"destination folder missing", src, tmp.file("nodir/out"), "open-dst: " + tmp.file("nodir/out") + " " + enoent()},
        {"destination is a folder", src, tmp.file("adir"), "open-dst: " + tmp.file("adir") + " " + eisdir()},
    };
    for (const auto& c : cases) {
        std::string err = "stale";
        EXPECT_FALSE(CvFile::copyFile(c.from, c.to, &err)) << c.name;
        EXPECT_EQ(err, c.want) << c.name;
        EXPECT_FALSE(CvFile::copyFile(c.from, c.to)) << c.name << " (no error output)";
    }
    // The source survived every refused copy onto itself.
    EXPECT_EQ(cv_test::readFile(src), "payload");
    EXPECT_FALSE(cv_test::fileExists(tmp.file("out1")));
    EXPECT_FALSE(cv_test::fileExists(tmp.file("out2")));
}

TEST(CvFileCopy, RelativeSpellingOfSameFileIsRefused) {
    cv_test::TempDir tmp("cvfile");
    ASSERT_TRUE(cv_test::writeFile(tmp.file("f.txt"), "keep me"));
    inDir(tmp.path(), [&] {
        std::string err;
        EXPECT_FALSE(CvFile::copyFile("f.txt", "./f.txt", &err));
        EXPECT_EQ(err, "same-path: f.txt");
        EXPECT_FALSE(CvFile::copyFile(tmp.file("f.txt"), "f.txt", &err));
        EXPECT_EQ(err, "same-path: " + tmp.file("f.txt"));
    });
    EXPECT_EQ(cv_test::readFile(tmp.file("f.txt")), "keep me");
}

TEST(CvFileCopy, CopiesLargeFileAndOverwrites) {
    cv_test::TempDir tmp("cvfile");
    std::string big(3 * 65536 + 123, '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 + 7);
    ASSERT_TRUE(cv_test::writeFile(tmp.file("big.bin"), big));
    ASSERT_TRUE(cv_test::writeFile(tmp.file("dst.bin"), "old content that is longer"));
    std::string err = "stale";
    ASSERT_TRUE(CvFile::copyFile(tmp.file("big.bin"), tmp.file("dst.bin"), &err)) << err;
    EXPECT_EQ(err, "");
    EXPECT_EQ(cv_test::readFile(tmp.file("dst.bin")), big);
    // An empty source copies to an empty file.
    ASSERT_TRUE(cv_test::writeFile(tmp.file("empty"), ""));
    ASSERT_TRUE(CvFile::copyFile(tmp.file("empty"), tmp.file("dst.bin")));
    EXPECT_EQ(CvFile::fileSize(tmp.file("dst.bin")), 0);
}

// A write that the system refuses part-way (here: the file-size limit, as a full disk would)
// reports the chunk and removes the destination.
TEST(CvFileCopy, WriteFailureReportsChunkAndRemovesDestination) {
    cv_test::TempDir tmp("cvfile");
    ASSERT_TRUE(cv_test::writeFile(tmp.file("src.bin"), std::string(200000, 'x')));
    const std::string dst = tmp.file("dst.bin");
    int pipefd[2];
    ASSERT_EQ(pipe(pipefd), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(pipefd[0]);
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit rl{100000, 100000};
        setrlimit(RLIMIT_FSIZE, &rl);
        std::string err;
        bool ok = CvFile::copyFile(tmp.file("src.bin"), dst, &err);
        std::string msg = (ok ? "ok" : "fail") + std::string("|") + err;
        ssize_t w = write(pipefd[1], msg.data(), msg.size());
        (void)w;
        _exit(0);
    }
    close(pipefd[1]);
    std::string got;
    char buf[512];
    ssize_t n;
    while ((n = read(pipefd[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
    close(pipefd[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_EQ(got, "fail|write: " + dst + " written=65536 errno=27 (" + std::strerror(EFBIG) + ")");
    EXPECT_FALSE(cv_test::fileExists(dst));
}

TEST(CvFileRead, ErrorTextsAndUntouchedOutput) {
    cv_test::TempDir tmp("cvfile");
    ASSERT_EQ(mkdir(tmp.file("adir").c_str(), 0755), 0);
    struct Case { std::string path, want; };
    const Case cases[] = {
        {"", "empty-path"},
        {tmp.file("missing"), enoent()},
        {tmp.file("adir"), eisdir()},
    };
    for (const auto& c : cases) {
        std::string out = "untouched", err = "stale";
        EXPECT_FALSE(CvFile::readFileWithError(c.path, out, &err)) << c.path;
        EXPECT_EQ(err, c.want) << c.path;
        EXPECT_EQ(out, "untouched");
        EXPECT_FALSE(CvFile::readFile(c.path, out));
        EXPECT_EQ(out, "untouched");
    }
}

TEST(CvFileRead, ReadsFileThatIsOpenForWriting) {
    cv_test::TempDir tmp("cvfile");
    const std::string p = tmp.file("log.txt");
    FILE* w = CvFile::openFile(p, "ab");
    ASSERT_NE(w, nullptr);
    std::fputs("line 1\n", w);
    std::fflush(w);
    std::string out, err;
    EXPECT_TRUE(CvFile::readFileWithError(p, out, &err)) << err;
    EXPECT_EQ(out, "line 1\n");
    EXPECT_EQ(err, "");
    std::fclose(w);
}

TEST(CvFileWrite, CreatesTruncatesAndFails) {
    cv_test::TempDir tmp("cvfile");
    const std::string p = tmp.file("w.bin");
    EXPECT_TRUE(CvFile::writeFile(p, std::string("abc\0def", 7)));
    EXPECT_EQ(cv_test::readFile(p), std::string("abc\0def", 7));
    EXPECT_TRUE(CvFile::writeFile(p, ""));
    EXPECT_EQ(CvFile::fileSize(p), 0);
    EXPECT_FALSE(CvFile::writeFile("", "x"));
    EXPECT_FALSE(CvFile::writeFile(tmp.file("no/such/dir/f"), "x"));  // parents are not created
    EXPECT_FALSE(cv_test::fileExists(tmp.file("no")));
}

TEST(AtomicReplace, ErrorTexts) {
    cv_test::TempDir tmp("cvfile");
    ASSERT_TRUE(cv_test::writeFile(tmp.file("src"), "new"));
    ASSERT_EQ(mkdir(tmp.file("adir").c_str(), 0755), 0);
    ASSERT_TRUE(cv_test::writeFile(tmp.file("adir/inner"), "x"));
    struct Case { std::string src, dst, want; };
    const Case cases[] = {
        {"", tmp.file("dst"), "atomicReplaceFile: empty src or dst"},
        {tmp.file("src"), "", "atomicReplaceFile: empty src or dst"},
        {tmp.file("missing"), tmp.file("dst"),
         "MoveFileEx failed err=2 src=" + tmp.file("missing") + " dst=" + tmp.file("dst")},
        {tmp.file("src"), tmp.file("nodir/dst"),
         "MoveFileEx failed err=2 src=" + tmp.file("src") + " dst=" + tmp.file("nodir/dst")},
        {tmp.file("src"), tmp.file("adir"),
         "MoveFileEx failed err=21 src=" + tmp.file("src") + " dst=" + tmp.file("adir")},
    };
    for (const auto& c : cases) {
        std::string err = "stale";
        EXPECT_FALSE(atomicReplaceFile(c.src, c.dst, &err));
        EXPECT_EQ(err, c.want);
    }
    EXPECT_EQ(cv_test::readFile(tmp.file("src")), "new");
}

TEST(AtomicReplace, ReplacesExistingAndKeepsOnlySourceContent) {
    cv_test::TempDir tmp("cvfile");
    ASSERT_TRUE(cv_test::writeFile(tmp.file("target"), "old old old old"));
    ASSERT_TRUE(cv_test::writeFile(tmp.file("target.tmp"), "new"));
    std::string err = "stale";
    ASSERT_TRUE(atomicReplaceFile(tmp.file("target.tmp"), tmp.file("target"), &err));
    EXPECT_EQ(err, "");
    EXPECT_EQ(cv_test::readFile(tmp.file("target")), "new");
    EXPECT_FALSE(cv_test::fileExists(tmp.file("target.tmp")));
    // Onto a missing destination too.
    ASSERT_TRUE(cv_test::writeFile(tmp.file("a"), "A"));
    ASSERT_TRUE(atomicReplaceFile(tmp.file("a"), tmp.file("b")));
    EXPECT_EQ(cv_test::readFile(tmp.file("b")), "A");
}

TEST(AtomicReplace, WriteFileAtomicLeavesNoTemporaryFiles) {
    cv_test::TempDir tmp("cvfile");
    const std::string p = tmp.file("cfg.json");
    std::string err;
    ASSERT_TRUE(CvFile::writeFileAtomic(p, "{\"a\":1}", &err)) << err;
    ASSERT_TRUE(CvFile::writeFileAtomic(p, "{\"a\":2}", &err)) << err;
    EXPECT_EQ(cv_test::readFile(p), "{\"a\":2}");
    // An owner-only file stays owner-only.
    ASSERT_EQ(chmod(p.c_str(), 0600), 0);
    ASSERT_TRUE(CvFile::writeFileAtomic(p, "{\"a\":3}", &err)) << err;
    struct stat st{};
    ASSERT_EQ(stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::vector<std::string> names;
    ASSERT_TRUE(CvFile::listDir(tmp.path(), names));
    EXPECT_EQ(names, std::vector<std::string>{"cfg.json"});
    EXPECT_FALSE(CvFile::writeFileAtomic(tmp.file("none/cfg.json"), "x", &err));
    EXPECT_EQ(err.rfind("open-tmp: " + tmp.file("none/cfg.json") + ".tmp.", 0), 0u) << err;
    EXPECT_FALSE(CvFile::writeFileAtomic("", "x", &err));
    EXPECT_EQ(err, "empty-path");
}

TEST(AtomicReplace, AGivenModeIsTheNewFilesWhateverTheOldOneHad) {
    cv_test::TempDir tmp("cvfile");
    const std::string p = tmp.file("user.json");
    auto modeOf = [&] {
        struct stat st{};
        return stat(p.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
    };
    const mode_t oldMask = umask(0);   // the mode must not depend on the umask
    std::string err;
    ASSERT_TRUE(CvFile::writeFileAtomic(p, "a", &err, 0600)) << err;
    EXPECT_EQ(modeOf(), 0600);
    ASSERT_EQ(chmod(p.c_str(), 0644), 0);
    ASSERT_TRUE(CvFile::writeFileAtomic(p, "b", &err, 0600)) << err;
    EXPECT_EQ(modeOf(), 0600);
    EXPECT_EQ(cv_test::readFile(p), "b");
    // Without a mode the replacement keeps the old file's.
    ASSERT_EQ(chmod(p.c_str(), 0640), 0);
    ASSERT_TRUE(CvFile::writeFileAtomic(p, "c", &err)) << err;
    EXPECT_EQ(modeOf(), 0640);
    umask(oldMask);
}

// Readers racing a writer that replaces the file see one whole version or the other, never a
// truncated or mixed file, and the file never goes missing.
TEST(AtomicReplace, ConcurrentReadersNeverSeePartialContent) {
    cv_test::TempDir tmp("cvfile");
    const std::string p = tmp.file("state.bin");
    const std::string a(200000, 'a'), b(150000, 'b');
    ASSERT_TRUE(CvFile::writeFile(p, a));
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0}, reads{0};
    std::thread reader([&] {
        while (!stop.load()) {
            std::string got;
            if (!CvFile::readFile(p, got) || (got != a && got != b)) ++bad;
            ++reads;
        }
    });
    for (int i = 0; i < 60; ++i) ASSERT_TRUE(CvFile::writeFileAtomic(p, i % 2 ? a : b));
    stop = true;
    reader.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_GT(reads.load(), 0);
}

TEST(CvFileAttributes, Table) {
    cv_test::TempDir tmp("cvfile");
    ASSERT_TRUE(cv_test::writeFile(tmp.file("f"), "12345"));
    ASSERT_EQ(mkdir(tmp.file("d").c_str(), 0755), 0);
    ASSERT_EQ(symlink(tmp.file("gone").c_str(), tmp.file("dangling").c_str()), 0);
    ASSERT_EQ(symlink(tmp.file("d").c_str(), tmp.file("dlink").c_str()), 0);
    struct Case { std::string path; bool exists, isDir, isFile; int64_t size; };
    const Case cases[] = {
        {tmp.file("f"), true, false, true, 5},
        {tmp.file("d"), true, true, false, 0},
        {tmp.file("dlink"), true, true, false, 0},
        {tmp.file("dangling"), true, false, true, -1},
        {tmp.file("missing"), false, false, false, -1},
        {"", false, false, false, -1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CvFile::exists(c.path), c.exists) << c.path;
        EXPECT_EQ(CvFile::isDir(c.path), c.isDir) << c.path;
        EXPECT_EQ(CvFile::isFile(c.path), c.isFile) << c.path;
        EXPECT_EQ(CvFile::fileSize(c.path), c.size) << c.path;
    }
    const int64_t now = static_cast<int64_t>(time(nullptr));
    EXPECT_NEAR(static_cast<double>(CvFile::mtime(tmp.file("f"))), static_cast<double>(now), 60.0);
    EXPECT_EQ(CvFile::mtime(tmp.file("missing")), 0);
    EXPECT_EQ(CvFile::openFile("", "rb"), nullptr);
    EXPECT_EQ(CvFile::openFile(tmp.file("f"), nullptr), nullptr);
    EXPECT_EQ(CvFile::toWide(""), "");
    EXPECT_EQ(CvFile::toWide("\xE4\xB8\xAD/x"), "\xE4\xB8\xAD/x");
    EXPECT_EQ(CvFile::toUtf8("\xff\xfe"), "\xff\xfe");
}

TEST(CvFileMkdirs, Table) {
    cv_test::TempDir tmp("cvfile");
    ASSERT_TRUE(cv_test::writeFile(tmp.file("afile"), "x"));
    struct Case { std::string path; bool ok; std::string mustExist; };
    const Case cases[] = {
        {tmp.file("a/b/"), true, tmp.file("a/b")},
        {tmp.file("c\\d\\"), true, tmp.file("c/d")},
        {tmp.path() + "//e///f", true, tmp.file("e/f")},
        {tmp.file("a/b"), true, tmp.file("a/b")},  // already there
        {tmp.file("afile/sub"), false, ""},
        {tmp.file("afile"), false, ""},
        {"", false, ""},
        {"/", true, "/"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CvFile::mkdirs(c.path), c.ok) << c.path;
        if (!c.mustExist.empty()) EXPECT_TRUE(CvFile::isDir(c.mustExist)) << c.mustExist;
    }
    // Relative paths and "." steps.
    inDir(tmp.path(), [] {
        EXPECT_TRUE(CvFile::mkdirs("./rel/one"));
        EXPECT_TRUE(CvFile::isDir("rel/one"));
    });
    // A UNC path never tries the server or the share; only the folder below them.
    EXPECT_FALSE(CvFile::mkdirs("\\\\server\\share\\dir"));
    EXPECT_FALSE(CvFile::exists("/server"));
    EXPECT_FALSE(CvFile::exists("//server"));
}

TEST(CvFileRemoveAll, RefusesRoots) {
    const char* const roots[] = {"/", "//", "C:", "C:\\", "C:/", "\\\\server", "\\\\server\\share\\",
                                 "\\\\?\\C:", "/.", "/tmp/.."};
    for (const char* r : roots) {
        std::string failed = "stale";
        EXPECT_FALSE(CvFile::removeAll(r, &failed)) << r;
        EXPECT_EQ(failed, r);
    }
    EXPECT_TRUE(CvFile::isDir("/tmp"));
    std::string failed = "stale";
    EXPECT_FALSE(CvFile::removeAll("", &failed));
    EXPECT_EQ(failed, "");
}

TEST(CvFileRemoveAll, RemovesTreeWithoutFollowingLinks) {
    cv_test::TempDir tmp("cvfile");
    const std::string outside = tmp.file("outside");
    ASSERT_TRUE(cv_test::writeFile(outside + "/keep.txt", "keep"));
    const std::string tree = tmp.file("tree");
    ASSERT_TRUE(cv_test::writeFile(tree + "/a.txt", "a"));
    ASSERT_TRUE(cv_test::writeFile(tree + "/sub/deeper/b.txt", "b"));
    ASSERT_EQ(chmod((tree + "/a.txt").c_str(), 0444), 0);
    ASSERT_EQ(symlink(outside.c_str(), (tree + "/sub/dirlink").c_str()), 0);
    ASSERT_EQ(symlink((outside + "/keep.txt").c_str(), (tree + "/filelink").c_str()), 0);
    ASSERT_EQ(chmod((tree + "/sub/deeper").c_str(), 0555), 0);

    std::string failed = "stale";
    EXPECT_TRUE(CvFile::removeAll(tree + "/", &failed));
    EXPECT_EQ(failed, "");
    EXPECT_FALSE(CvFile::exists(tree));
    EXPECT_EQ(cv_test::readFile(outside + "/keep.txt"), "keep");
    // Missing: already gone.
    EXPECT_TRUE(CvFile::removeAll(tree, &failed));
    // A link handed over directly is removed, its target kept.
    const std::string link = tmp.file("toplink");
    ASSERT_EQ(symlink(outside.c_str(), link.c_str()), 0);
    EXPECT_TRUE(CvFile::removeAll(link));
    EXPECT_TRUE(CvFile::isFile(outside + "/keep.txt"));
}

TEST(CvFileRemove, FileEmptyFolderAndMissing) {
    cv_test::TempDir tmp("cvfile");
    ASSERT_TRUE(cv_test::writeFile(tmp.file("f"), "x"));
    ASSERT_TRUE(cv_test::writeFile(tmp.file("full/x"), "x"));
    ASSERT_EQ(mkdir(tmp.file("empty").c_str(), 0755), 0);
    EXPECT_TRUE(CvFile::remove(tmp.file("f")));
    EXPECT_TRUE(CvFile::remove(tmp.file("empty")));
    EXPECT_FALSE(CvFile::remove(tmp.file("full")));
    EXPECT_FALSE(CvFile::remove(tmp.file("missing")));
    EXPECT_FALSE(CvFile::remove(""));
}

TEST(CvFileList, DirAndRecursive) {
    cv_test::TempDir tmp("cvfile");
    ASSERT_TRUE(cv_test::writeFile(tmp.file("a.txt"), "a"));
    ASSERT_TRUE(cv_test::writeFile(tmp.file("sub/b.txt"), "b"));
    ASSERT_TRUE(cv_test::writeFile(tmp.file("other/c.txt"), "c"));
    ASSERT_EQ(symlink(tmp.file("other").c_str(), tmp.file("sub/link").c_str()), 0);

    std::vector<std::string> names{"stale"};
    ASSERT_TRUE(CvFile::listDir(tmp.path() + "/", names));
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"a.txt", "other", "sub"}));
    EXPECT_FALSE(CvFile::listDir(tmp.file("missing"), names));
    EXPECT_TRUE(names.empty());
    EXPECT_FALSE(CvFile::listDir(tmp.path(), nullptr));
    ASSERT_EQ(mkdir(tmp.file("empty").c_str(), 0755), 0);
    EXPECT_TRUE(CvFile::listDir(tmp.file("empty"), names));
    EXPECT_TRUE(names.empty());

    auto all = CvFile::listFilesRecursive(tmp.path(), true);
    std::sort(all.begin(), all.end());
    EXPECT_EQ(all, (std::vector<std::string>{"a.txt", "empty", "other", "other/c.txt", "sub", "sub/b.txt", "sub/link"}));
    // A directory comes before its entries.
    auto raw = CvFile::listFilesRecursive(tmp.path(), true);
    auto pos = [&](const std::string& s) { return std::find(raw.begin(), raw.end(), s) - raw.begin(); };
    EXPECT_LT(pos("sub"), pos("sub/b.txt"));
    auto top = CvFile::listFilesRecursive(tmp.path(), false);
    std::sort(top.begin(), top.end());
    EXPECT_EQ(top, (std::vector<std::string>{"a.txt", "empty", "other", "sub"}));
    EXPECT_TRUE(CvFile::listFilesRecursive(tmp.file("missing"), true).empty());
}

TEST(CvFileSafeFileName, Table) {
    struct Case { std::string in, want; };
    const Case cases[] = {
        {"a/b/c.txt", "c.txt"}, {"a\\b\\c.txt", "c.txt"}, {"a/b\\c", "c"}, {"plain", "plain"},
        {"dir/", ""}, {"", ""}, {"..\\..\\evil.exe", "evil.exe"},
    };
    for (const auto& c : cases) EXPECT_EQ(CvFile::safeFileName(c.in), c.want) << c.in;
}
