// The Upyun side: form uploads signed as the console signs them, the bucket check, and stored
// files served back under the resource URL.

#include "tests/tools/central-sim/sim_test_client.h"

#include <ctime>

using namespace cv_sim_test;
using cv_central_sim::base64Encode;
using cv_central_sim::md5Hex;

namespace {

const char kKey[] = "/cv_mivo/paper/2026/12/T2026001/26121501/paper_S2026001_261215_094000.json.enz";

std::string gmtDate(int64_t secs) {
    time_t t = static_cast<time_t>(secs);
    struct tm tmv;
    gmtime_r(&t, &tmv);
    char buf[64];
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tmv);
    return buf;
}

struct Upload {
    std::string bucket = "cv-sim-bucket";
    std::string key = kKey;
    std::string file = std::string("encrypted paper \x00\x01\x02", 19);
    int64_t serverSecs = static_cast<int64_t>(std::time(nullptr));
    std::string serverKey;
    // What the policy claims, when it differs from the request.
    std::string policyBucket, policyKey, policyMd5;
    bool badSignature = false;
    bool withFile = true;
};

} // namespace

class SimCloud : public SimTest {
protected:
    void SetUp() override {
        SimTest::SetUp();
        const json cfg = parse(postForm("/sys/getUpYunConfig", {}, issueSession()))["data"];
        serverKey = cfg["serverKey"];
        resUrl = cfg["resUrl"];
    }

    // The console's form upload: base64 policy, signature md5(policy&key), parts policy,
    // signature, file, to <uploadUrl>/<bucket>/<key>.
    httplib::Result upload(const Upload& u) {
        const json policy = {{"bucket", u.policyBucket.empty() ? u.bucket : u.policyBucket},
                             {"content-md5", u.policyMd5.empty() ? md5Hex(u.file) : u.policyMd5},
                             {"date", gmtDate(u.serverSecs)},
                             {"expiration", std::to_string(u.serverSecs + 1800)},
                             {"save-key", u.policyKey.empty() ? u.key : u.policyKey}};
        const std::string policyText = base64Encode(policy.dump());
        std::string signature = md5Hex(policyText + "&" + serverKey);
        if (u.badSignature) signature = md5Hex(policyText + "&" + "not-the-key");
        httplib::MultipartFormDataItems items = {{"policy", policyText, "", ""}, {"signature", signature, "", ""}};
        if (u.withFile) items.push_back({"file", u.file, "paper.json.enz", "application/octet-stream"});
        return client->Post(("/upyun/" + u.bucket + "/" + u.key).c_str(), items);
    }

    httplib::Result fetchStored(const std::string& key) {
        return client->Get((resUrl.substr(base().size()) + key).c_str());
    }

    std::string serverKey;
    std::string resUrl;
};

TEST_F(SimCloud, SignedUploadIsStoredAndServedBack) {
    Upload u;
    httplib::Result r = upload(u);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    const json reply = parse(r);
    EXPECT_TRUE(reply["code"].is_number());
    EXPECT_EQ(reply["code"], 200);
    EXPECT_EQ(reply["url"], kKey);  // the console prefixes it with resUrl

    httplib::Result got = fetchStored(reply["url"]);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->status, 200);
    EXPECT_EQ(got->body, u.file);
    EXPECT_TRUE(cv_test::fileExists(storage.file(std::string("upyun/cv-sim-bucket") + kKey)));

    const json e = journal("/upyun/cv-sim-bucket/" + std::string(kKey))[0];
    EXPECT_EQ(e["decoded"]["policy"]["save-key"], kKey);
}

TEST_F(SimCloud, UploadsThatDoNotCheckOutAreRefusedAndNotStored) {
    struct Case {
        const char* what;
        std::function<void(Upload&)> change;
        int status;
        const char* messagePart;
    };
    const std::vector<Case> cases = {
        {"wrong signature", [](Upload& u) { u.badSignature = true; }, 401, "signature"},
        {"expired policy", [](Upload& u) { u.serverSecs -= 3600; }, 403, "expired"},
        {"content-md5 of another file", [](Upload& u) { u.policyMd5 = md5Hex("other"); }, 400, "content-md5"},
        {"save-key of another key", [](Upload& u) { u.policyKey = "/cv_mivo/paper/other.enz"; }, 403, "save-key"},
        {"policy for another bucket", [](Upload& u) { u.policyBucket = "other-bucket"; }, 403, "bucket"},
        {"unknown bucket", [](Upload& u) { u.bucket = "other-bucket"; }, 404, "bucket"},
        {"key without leading slash", [](Upload& u) { u.key = "cv_mivo/paper/a.enz"; }, 400, "save key"},
        {"key climbing out", [](Upload& u) { u.key = "/cv_mivo/../../escape.enz"; }, 400, "save key"},
        {"file part missing", [](Upload& u) { u.withFile = false; }, 400, "file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Upload u;
        c.change(u);
        httplib::Result r = upload(u);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, c.status);
        const json reply = parse(r);
        EXPECT_EQ(reply["code"], c.status);
        EXPECT_NE(reply["message"].get<std::string>().find(c.messagePart), std::string::npos) << r->body;
        EXPECT_EQ(fetchStored(u.key)->status, 404);
    }
    EXPECT_FALSE(cv_test::fileExists(storage.file("escape.enz")));
}

TEST_F(SimCloud, PolicyExpiryFollowsThePlatformClock) {
    // A console whose clock was synced to the platform signs with the platform's time.
    control("POST", "/__sim/clock", {{"offsetSecs", 7200}});
    Upload u;
    EXPECT_EQ(upload(u)->status, 403);   // local time: expired by the platform's clock
    u.serverSecs += 7200;
    EXPECT_EQ(upload(u)->status, 200);
}

TEST_F(SimCloud, BucketCheckNeedsTheOperatorAccount) {
    const std::string good = "Basic " + base64Encode("cvsimop:SimOperator0Password0ForDemo0001");
    struct Case {
        const char* path;
        std::string authorization;
        int status;
    };
    const Case cases[] = {
        {"/upyun/cv-sim-bucket", good, 200},
        {"/upyun/cv-sim-bucket/", good, 200},
        {"/upyun/cv-sim-bucket", "Basic " + base64Encode("cvsimop:wrong"), 401},
        {"/upyun/cv-sim-bucket", "", 401},
        {"/upyun/other-bucket", good, 404},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " " + c.authorization);
        httplib::Headers h;
        if (!c.authorization.empty()) h.emplace("Authorization", c.authorization);
        httplib::Result r = client->Get(c.path, h);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, c.status);
    }
}
