// The simulator's release bucket under /corvelware_update/: exact bytes, ranges, refusals, faults
// and the journal.

#include "tests/tools/central-sim/sim_test_client.h"

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

using namespace cv_sim_test;

namespace {

class SimBucket : public SimTest {
protected:
    void SetUp() override {
        const std::string dir = bucket.path() + "/corvelware_update/cv_updaters/cv_mivo/uos-amd64";
        std::filesystem::create_directories(dir);
        payload = std::string("\x00\x01 updater \xff\n", 13);
        ASSERT_TRUE(cv_test::writeFile(dir + "/updater.json", payload));
        ASSERT_TRUE(cv_test::writeFile(outside.path() + "/secret.txt", "outside"));
        std::filesystem::create_symlink(outside.path() + "/secret.txt", dir + "/escape");
        cv_central_sim::SimOptions opt;
        opt.bucketRoot = bucket.path();
        startSim(opt);
    }

    const std::string path = "/corvelware_update/cv_updaters/cv_mivo/uos-amd64/updater.json";
    cv_test::TempDir bucket{"cvbucket"};
    cv_test::TempDir outside{"cvoutside"};
    std::string payload;
};

} // namespace

TEST_F(SimBucket, ServesExactBytesAndRanges) {
    auto full = client->Get(path.c_str());
    ASSERT_TRUE(full);
    EXPECT_EQ(full->status, 200);
    EXPECT_EQ(full->body, payload);
    EXPECT_EQ(full->get_header_value("Content-Type"), "application/octet-stream");

    auto head = client->Head(path.c_str());
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 200);
    EXPECT_EQ(head->get_header_value("Content-Length"), std::to_string(payload.size()));
    EXPECT_TRUE(head->body.empty());

    struct Case {
        std::string range;
        int status;
        std::string body;
        std::string contentRange;
    };
    const Case cases[] = {
        {"bytes=3-", 206, payload.substr(3), "bytes 3-12/13"},
        {"bytes=0-1", 206, payload.substr(0, 2), "bytes 0-1/13"},
        {"bytes=-4", 206, payload.substr(9), "bytes 9-12/13"},
        {"bytes=5-99", 206, payload.substr(5), "bytes 5-12/13"},
        {"bytes=13-", 416, "", "bytes */13"},
        {"bytes=0-1,4-5", 416, "", "bytes */13"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.range);
        auto r = client->Get(path.c_str(), {{"Range", c.range}});
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, c.status);
        EXPECT_EQ(r->body, c.body);
        EXPECT_EQ(r->get_header_value("Content-Range"), c.contentRange);
    }
    // A range the server library cannot read is refused before it reaches the bucket.
    auto unreadable = client->Get(path.c_str(), {{"Range", "bytes=4-2"}});
    ASSERT_TRUE(unreadable);
    EXPECT_EQ(unreadable->status, 416);
}

TEST_F(SimBucket, RefusesWhatIsNotAFileOfTheBucket) {
    struct Case {
        std::string target;
        int status;
    };
    const Case cases[] = {
        {"/corvelware_update/cv_updaters/cv_mivo/uos-amd64/missing.json", 404},
        {"/corvelware_update/cv_updaters/cv_mivo/uos-amd64", 404},   // a folder
        {"/corvelware_update/cv_updaters/../cv_updaters/cv_mivo/uos-amd64/updater.json", 403},
        {"/corvelware_update/cv_updaters/%2e%2e/cv_updaters/cv_mivo/uos-amd64/updater.json", 403},
        {"/corvelware_update/cv_updaters%5ccv_mivo", 403},
        {"/corvelware_update/cv_updaters/a%00b", 403},
        {"/corvelware_update/cv_updaters/cv_mivo/uos-amd64/escape", 403},   // a link leading outside
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        auto r = client->Get(c.target.c_str());
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, c.status);
        EXPECT_NE(r->body, "outside");
    }
    auto post = client->Post(path.c_str(), "x", "text/plain");
    ASSERT_TRUE(post);
    EXPECT_EQ(post->status, 405);
    // The platform's resolver path stays unserved.
    auto manifest = client->Get("/update/manifest");
    ASSERT_TRUE(manifest);
    EXPECT_EQ(manifest->status, 404);
}

TEST_F(SimBucket, FaultsApplyPerPathAndTheJournalKeepsTheRange) {
    control("POST", "/__sim/faults", {{"path", path}, {"status", 503}});
    control("POST", "/__sim/faults", {{"path", path}, {"dropAfterBytes", 4}});
    control("POST", "/__sim/faults", {{"path", path}, {"delayMs", 300}});

    auto failed = client->Get(path.c_str());
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->status, 503);

    // Announced in full, cut after four bytes: the client sees a read failure.
    std::string got;
    auto cut = client->Get(path.c_str(), [&](const char* d, size_t n) {
        got.append(d, n);
        return true;
    });
    EXPECT_FALSE(cut);
    EXPECT_EQ(got, payload.substr(0, 4));

    const auto t0 = std::chrono::steady_clock::now();
    auto slow = client->Get(path.c_str(), {{"Range", "bytes=2-"}});
    ASSERT_TRUE(slow);
    EXPECT_EQ(slow->status, 206);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(250));

    auto other = client->Get("/corvelware_update/cv_updaters/cv_mivo/uos-amd64/missing.json");
    ASSERT_TRUE(other);
    EXPECT_EQ(other->status, 404);

    const json entries = journal(path);
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0]["status"], 503);
    EXPECT_EQ(entries[1]["fault"]["dropAfterBytes"], 4);
    EXPECT_EQ(entries[2]["decoded"]["range"], "bytes=2-");
    EXPECT_EQ(entries[2]["headers"]["Range"], "bytes=2-");
    EXPECT_EQ(entries[2]["status"], 206);
}

TEST(SimBucketOptions, ABucketRootThatIsNoFolderIsRefused) {
    cv_central_sim::SimOptions opt;
    opt.bucketRoot = "/nonexistent/cv-bucket";
    cv_central_sim::CentralSim sim(opt);
    std::string error;
    EXPECT_FALSE(sim.start(&error));
    EXPECT_NE(error.find("bucket root"), std::string::npos) << error;
}
