// The status reply's file listing kept between polls: every change to the session's folders made
// before a poll shows in that poll, from one thread and from many.
#include "op/session/file_list_cache.h"
#include "op/session/op_fs.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

using nlohmann::json;
namespace fs = cv_op::fs;

namespace {

void setTime(const std::string& path, time_t when) {
    struct utimbuf t{when, when};
    ASSERT_EQ(::utime(path.c_str(), &t), 0);
}

bool append(const std::string& path, const std::string& bytes) {
    FILE* f = std::fopen(path.c_str(), "ab");
    if (!f) return false;
    const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return std::fclose(f) == 0 && ok;
}

int64_t sizeOf(const json& files, const std::string& name) {
    for (const auto& f : files) {
        if (f["name"] == name) return f["size"].get<int64_t>();
    }
    return -1;
}

} // namespace

TEST(FileListCache, EveryChangeShowsInTheNextPoll) {
    cv_test::TempDir dir;
    const std::string w = dir.path();
    const std::string run = fs::join3(w, "s", "r");
    const std::string answer = cv_op::roleDir(w, "s", "r", "answer");
    const std::string upload = cv_op::roleDir(w, "s", "r", "upload");
    cv_op::FileListCache cache;
    auto same = [&] {
        const json fresh = cv_op::listSessionFiles(w, "s", "r");
        const json seen = cache.list(w, "s", "r");
        EXPECT_EQ(seen, fresh);
        EXPECT_EQ(cache.list(w, "s", "r"), fresh);   // and again, from what was kept
        return seen;
    };

    EXPECT_EQ(same(), json::array());                      // no run folder yet
    ASSERT_TRUE(fs::makeDirs(run));
    EXPECT_EQ(same(), json::array());
    ASSERT_TRUE(fs::makeDirs(answer));                     // a role folder made after the first poll
    EXPECT_EQ(same(), json::array());
    ASSERT_TRUE(cv_test::writeFile(answer + "/a.docx", "abc"));
    setTime(answer + "/a.docx", 1700000100);
    EXPECT_EQ(same(), (json{{{"name", "a.docx"}, {"role", "answer"}, {"size", 3}, {"mtime", 1700000100}}}));
    ASSERT_TRUE(append(answer + "/a.docx", "defg"));       // written in place
    setTime(answer + "/a.docx", 1700000100);
    EXPECT_EQ(sizeOf(same(), "a.docx"), 7);
    setTime(answer + "/a.docx", 1700000200);               // touched only
    EXPECT_EQ(same()[0]["mtime"], 1700000200);
    ASSERT_EQ(::truncate((answer + "/a.docx").c_str(), 1), 0);
    EXPECT_EQ(sizeOf(same(), "a.docx"), 1);
    ASSERT_EQ(::rename((answer + "/a.docx").c_str(), (answer + "/b.docx").c_str()), 0);
    EXPECT_EQ(same()[0]["name"], "b.docx");
    ASSERT_TRUE(fs::makeDirs(upload));
    ASSERT_EQ(::rename((answer + "/b.docx").c_str(), (upload + "/b.docx").c_str()), 0);   // moved to another role
    EXPECT_EQ(same()[0]["role"], "upload");
    ASSERT_TRUE(fs::makeDirs(answer + "/sub"));            // a sub-folder is not listed
    ASSERT_TRUE(cv_test::writeFile(answer + "/sub/x.docx", "x"));
    EXPECT_EQ(same().size(), 1u);
    ASSERT_EQ(::unlink((upload + "/b.docx").c_str()), 0);
    EXPECT_EQ(same(), json::array());
    ASSERT_TRUE(cv_test::writeFile(upload + "/c.zip", "cc"));
    EXPECT_EQ(same().size(), 1u);
    ASSERT_TRUE(fs::removeAll(upload));                    // a role folder gone, then made again
    EXPECT_EQ(same(), json::array());
    ASSERT_TRUE(fs::makeDirs(upload));
    ASSERT_TRUE(cv_test::writeFile(upload + "/d.zip", "d"));
    EXPECT_EQ(same()[0]["name"], "d.zip");
    ASSERT_TRUE(cv_test::writeFile(upload + "/e.zip", "ee"));   // into the folder made again
    EXPECT_EQ(same().size(), 2u);
    ASSERT_TRUE(fs::removeAll(fs::join(w, "s")));          // the whole session folder gone
    EXPECT_EQ(same(), json::array());
    ASSERT_TRUE(fs::makeDirs(answer));
    ASSERT_TRUE(cv_test::writeFile(answer + "/f.docx", "f"));
    EXPECT_EQ(same()[0]["name"], "f.docx");

    // Another session's folders: listed as they are, not from the first one's listing.
    ASSERT_TRUE(cv_test::writeFile(cv_op::roleDir(w, "s", "r2", "material") + "/m.docx", "m"));
    EXPECT_EQ(cache.list(w, "s", "r2"), cv_op::listSessionFiles(w, "s", "r2"));
    EXPECT_EQ(cache.list(w, "s", "r2")[0]["name"], "m.docx");
    ASSERT_TRUE(cv_test::writeFile(cv_op::roleDir(w, "s", "r2", "material") + "/n.docx", "n"));
    EXPECT_EQ(cache.list(w, "s", "r2").size(), 2u);
    EXPECT_EQ(cache.list(w, "s", "r"), cv_op::listSessionFiles(w, "s", "r"));
}

TEST(FileListCache, LinkedFilesChangedElsewhereShow) {
    cv_test::TempDir dir;
    const std::string w = dir.path();
    const std::string answer = cv_op::roleDir(w, "s", "r", "answer");
    const std::string outside = w + "/outside";
    ASSERT_TRUE(cv_test::writeFile(outside + "/target.docx", "t"));
    ASSERT_TRUE(cv_test::writeFile(outside + "/other.docx", "o"));
    ASSERT_TRUE(fs::makeDirs(answer));
    ASSERT_EQ(::symlink((outside + "/target.docx").c_str(), (answer + "/link.docx").c_str()), 0);
    ASSERT_EQ(::link((outside + "/other.docx").c_str(), (answer + "/hard.docx").c_str()), 0);
    cv_op::FileListCache cache;
    json files = cache.list(w, "s", "r");
    EXPECT_EQ(sizeOf(files, "link.docx"), 1);
    EXPECT_EQ(sizeOf(files, "hard.docx"), 1);
    // Changed through the other names: the answer folder's watch sees nothing of it.
    ASSERT_TRUE(append(outside + "/target.docx", "tt"));
    ASSERT_TRUE(append(outside + "/other.docx", "ooo"));
    files = cache.list(w, "s", "r");
    EXPECT_EQ(sizeOf(files, "link.docx"), 3);
    EXPECT_EQ(sizeOf(files, "hard.docx"), 4);

    // A role folder that is a link to a folder elsewhere.
    const std::string elsewhere = w + "/elsewhere";
    ASSERT_TRUE(fs::makeDirs(elsewhere));
    ASSERT_EQ(::symlink(elsewhere.c_str(), cv_op::roleDir(w, "t", "r", "upload").c_str()), -1);   // no parent yet
    ASSERT_TRUE(fs::makeDirs(fs::join3(w, "t", "r")));
    ASSERT_EQ(::symlink(elsewhere.c_str(), cv_op::roleDir(w, "t", "r", "upload").c_str()), 0);
    cv_op::FileListCache other;
    EXPECT_EQ(other.list(w, "t", "r"), json::array());
    ASSERT_TRUE(cv_test::writeFile(elsewhere + "/u.zip", "uu"));
    EXPECT_EQ(sizeOf(other.list(w, "t", "r"), "u.zip"), 2);
}

// A file that only grows, polled from several threads while it is written: each thread sees sizes
// that never go back, and a poll after a write sees at least that write.
TEST(FileListCache, PollsFromManyThreadsNeverGoBack) {
    cv_test::TempDir dir;
    const std::string w = dir.path();
    const std::string file = cv_op::roleDir(w, "s", "r", "answer") + "/a.docx";
    ASSERT_TRUE(cv_test::writeFile(file, "x"));
    cv_op::FileListCache cache;
    std::atomic<bool> stop{false};
    std::atomic<int> backwards{0}, polls{0};
    std::vector<std::thread> pollers;
    for (int t = 0; t < 4; ++t) {
        pollers.emplace_back([&] {
            int64_t last = 0;
            while (!stop.load()) {
                const int64_t size = sizeOf(cache.list(w, "s", "r"), "a.docx");
                if (size < last) ++backwards;
                last = size;
                ++polls;
            }
        });
    }
    int stale = 0;
    for (int64_t size = 2; size <= 400; ++size) {
        ASSERT_TRUE(append(file, "x"));
        if (sizeOf(cache.list(w, "s", "r"), "a.docx") != size) ++stale;
    }
    stop = true;
    for (auto& t : pollers) t.join();
    EXPECT_EQ(stale, 0);
    EXPECT_EQ(backwards.load(), 0);
    EXPECT_GT(polls.load(), 0);
}
