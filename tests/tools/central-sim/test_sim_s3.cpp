// The S3 front: its POST-policy checker and Signature Version 4 check against AWS's published
// examples (and one-field changes of them), and forwarding to a store unchanged, with the journal,
// faults and every-n-th faults.
#include "tests/tools/central-sim/sim_test_client.h"
#include "tools/central-sim/sim_s3_auth.h"
#include "tests/support/test_support.h"

#include <ctime>
#include <functional>

using namespace cv_sim_test;
using cv_central_sim::FormField;
using cv_central_sim::S3Account;
using cv_central_sim::S3Refusal;

namespace {

json awsData(const std::string& name) {
    const std::string text = cv_test::readFile(std::string(CV_SOURCE_DIR) + "/tests/console/cloud/data/" + name);
    EXPECT_FALSE(text.empty()) << name;
    return json::parse(text, nullptr, false);
}

int64_t isoSecs(const std::string& t) {
    struct tm tmv {};
    strptime(t.c_str(), "%Y-%m-%dT%H:%M:%S", &tmv);
    return static_cast<int64_t>(timegm(&tmv));
}

std::vector<FormField> formOf(const json& v) {
    std::vector<FormField> out;
    for (const json& f : v["form"]) out.push_back({f[0], f[1]});
    return out;
}

void setField(std::vector<FormField>& form, const std::string& name, const std::string& value) {
    for (auto& f : form)
        if (f.name == name) f.value = value;
}

} // namespace

TEST(SimS3Checker, PublishedBrowserPostIsAcceptedAndEachOneFieldChangeRefused) {
    const json v = awsData("aws-sigv2-browser-post.json");
    ASSERT_TRUE(v.is_object());
    const S3Account account{v["accessKeyId"], v["secretKey"], v["bucket"]};
    const int64_t at = isoSecs(v["requestTime"]);
    const size_t size = v["fileSize"];

    S3Refusal refusal;
    json policy;
    ASSERT_TRUE(cv_central_sim::checkPostPolicy(v["bucket"], formOf(v), size, account, at, &refusal, &policy))
        << refusal.code << ": " << refusal.message;
    EXPECT_EQ(policy["expiration"], v["expiration"]);

    struct Case {
        const char* what;
        std::function<void(std::vector<FormField>&, std::string& bucket, S3Account&, int64_t& now)> change;
        const char* code;
    };
    const std::vector<Case> cases = {
        {"key outside the prefix", [](auto& f, auto&, auto&, auto&) { setField(f, "key", "user/bob/MyPicture.jpg"); }, "AccessDenied"},
        {"acl", [](auto& f, auto&, auto&, auto&) { setField(f, "acl", "private"); }, "AccessDenied"},
        {"redirect", [](auto& f, auto&, auto&, auto&) { setField(f, "success_action_redirect", "http://elsewhere/"); }, "AccessDenied"},
        {"content type", [](auto& f, auto&, auto&, auto&) { setField(f, "Content-Type", "text/html"); }, "AccessDenied"},
        {"uuid", [](auto& f, auto&, auto&, auto&) { setField(f, "x-amz-meta-uuid", "14365123651275"); }, "AccessDenied"},
        {"bucket of the path", [](auto&, auto& b, auto&, auto&) { b = "otherbucket"; }, "AccessDenied"},
        {"signature", [](auto& f, auto&, auto&, auto&) { setField(f, "Signature", "1RavWzkygo6QX9caELEqKi9kDbU="); }, "SignatureDoesNotMatch"},
        {"policy", [&v](auto& f, auto&, auto&, auto&) {
             std::string p = v["policy"];
             p[10] = p[10] == 'A' ? 'B' : 'A';
             setField(f, "Policy", p);
         }, "SignatureDoesNotMatch"},
        {"access key", [](auto& f, auto&, auto&, auto&) { setField(f, "AWSAccessKeyId", "AKIAIOSFODNN7EXAMPLF"); }, "InvalidAccessKeyId"},
        {"secret of the account", [](auto&, auto&, auto& a, auto&) { a.secretKey += "x"; }, "SignatureDoesNotMatch"},
        {"after the expiration", [&v](auto&, auto&, auto&, auto& now) { now = isoSecs(v["expiration"]); }, "AccessDenied"},
        {"a field no condition names", [](auto& f, auto&, auto&, auto&) { f.push_back({"x-amz-meta-extra", "1"}); }, "AccessDenied"},
        {"a named field missing", [](auto& f, auto&, auto&, auto&) {
             f.erase(std::remove_if(f.begin(), f.end(), [](const FormField& x) { return x.name == "x-amz-meta-uuid"; }), f.end());
         }, "AccessDenied"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<FormField> form = formOf(v);
        std::string bucket = v["bucket"];
        S3Account acc = account;
        int64_t now = at;
        c.change(form, bucket, acc, now);
        S3Refusal r;
        EXPECT_FALSE(cv_central_sim::checkPostPolicy(bucket, form, size, acc, now, &r, nullptr));
        EXPECT_EQ(r.code, c.code) << r.message;
        EXPECT_EQ(r.status, 403);
    }
}

TEST(SimS3Checker, PublishedSigV4ExamplesAreAcceptedAndChangesRefused) {
    const json v = awsData("aws-sigv4-s3-examples.json");
    ASSERT_TRUE(v.is_object());
    const S3Account account{v["accessKeyId"], v["secretKey"], "examplebucket"};
    const int64_t at = v["requestSecs"];
    for (const json& c : v["cases"]) {
        SCOPED_TRACE(c["name"].get<std::string>());
        auto request = [&] {
            cv_central_sim::S3SignedRequest r{c["method"], c["path"], c["query"], {}, c["body"]};
            for (const json& h : c["headers"]) r.headers.emplace_back(h[0], h[1]);
            r.headers.emplace_back("Authorization",
                                   "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request,"
                                   "SignedHeaders=" + c["signedHeaders"].get<std::string>() +
                                       ",Signature=" + c["signature"].get<std::string>());
            return r;
        };
        S3Refusal refusal;
        EXPECT_TRUE(cv_central_sim::verifySigV4(request(), account, at, &refusal)) << refusal.message;

        auto refused = [&](cv_central_sim::S3SignedRequest r, const S3Account& a, int64_t now, const char* code) {
            S3Refusal why;
            EXPECT_FALSE(cv_central_sim::verifySigV4(r, a, now, &why));
            EXPECT_EQ(why.code, code) << why.message;
        };
        cv_central_sim::S3SignedRequest r = request();
        r.headers[0].second += "x";   // the Host
        refused(r, account, at, "SignatureDoesNotMatch");
        r = request();
        r.method = r.method == "GET" ? "HEAD" : "GET";
        refused(r, account, at, "SignatureDoesNotMatch");
        r = request();
        r.query += r.query.empty() ? "a=1" : "&a=1";
        refused(r, account, at, "SignatureDoesNotMatch");
        S3Account other = account;
        other.secretKey += "x";
        refused(request(), other, at, "SignatureDoesNotMatch");
        other = account;
        other.accessKey = "AKIDEXAMPLE";
        refused(request(), other, at, "InvalidAccessKeyId");
        refused(request(), account, at + 901, "RequestTimeTooSkewed");
        r = request();
        r.body += "!";
        refused(r, account, at, "XAmzContentSHA256Mismatch");
    }
}

// ---- the front before a fake store -------------------------------------------------------------

class SimS3Front : public SimTest {
protected:
    void SetUp() override {
        store.set_keep_alive_max_count(1);
        auto echo = [this](const httplib::Request& req, httplib::Response& res) {
            ++storeHits;
            lastHost = req.get_header_value("Host");
            lastTarget = req.target;
            // httplib hands a multipart body over as its parts.
            lastBody = req.has_file("file") ? req.get_file_value("file").content : req.body;
            lastContentType = req.get_header_value("Content-Type");
            res.set_header("ETag", "\"abc\"");
            res.set_content("stored", "text/plain");
        };
        store.Get(".*", echo);
        store.Post(".*", echo);
        store.Put(".*", echo);
        storePort = store.bind_to_any_port("127.0.0.1");
        storeThread = std::thread([this] { store.listen_after_bind(); });
        while (!store.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        cv_central_sim::SimOptions opt;
        opt.s3Port = 0;
        opt.s3Upstream = "http://127.0.0.1:" + std::to_string(storePort);
        startSim(opt);
        front = std::make_unique<httplib::Client>("127.0.0.1", sim->s3Port());
        front->set_read_timeout(std::chrono::milliseconds(cv_test::kHangGuardMs));
    }
    void TearDown() override {
        front.reset();
        SimTest::TearDown();
        store.stop();
        storeThread.join();
    }

    // A POST upload signed as the console signs it, with the demo fixture's S3 account.
    httplib::Result postUpload(const std::string& bucket, const std::string& key, const std::string& policyKey,
                               const std::string& secret = "S3RVER") {
        const json policy = {{"conditions", json::array({{{"bucket", bucket}}, {{"key", policyKey}}, {{"acl", "public-read"}}})},
                             {"expiration", "2099-01-01T00:00:00Z"}};
        const std::string p = cv_central_sim::base64Encode(policy.dump());
        const std::string sig = cv_central_sim::base64Encode(cv_central_sim::hmacSha1Raw(secret, p));
        httplib::MultipartFormDataItems items = {{"acl", "public-read", "", ""}, {"key", key, "", ""},
                                                 {"AWSAccessKeyId", "S3RVER", "", ""}, {"policy", p, "", ""},
                                                 {"signature", sig, "", ""},
                                                 {"file", std::string("bytes\x00\x01", 7), "a.bin", "application/octet-stream"}};
        return front->Post(("/" + bucket).c_str(), items);
    }

    httplib::Server store;
    int storePort = 0;
    std::thread storeThread;
    std::atomic<int> storeHits{0};
    std::string lastHost, lastTarget, lastBody, lastContentType;
    std::unique_ptr<httplib::Client> front;
};

TEST_F(SimS3Front, ForwardsUnchangedHostIncluded) {
    httplib::Result r = front->Get("/cv-sim-s3/a%20b/c.txt?x=1");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "stored");
    EXPECT_EQ(r->get_header_value("ETag"), "\"abc\"");
    EXPECT_EQ(lastHost, "127.0.0.1:" + std::to_string(sim->s3Port()));
    EXPECT_EQ(lastTarget, "/cv-sim-s3/a%20b/c.txt?x=1");

    ASSERT_TRUE(postUpload("cv-sim-s3", "dir/a.bin", "dir/a.bin"));
    EXPECT_EQ(storeHits.load(), 2);
    EXPECT_NE(lastContentType.find("multipart/form-data; boundary="), std::string::npos);
    EXPECT_EQ(lastBody, std::string("bytes\x00\x01", 7));

    const json entries = control("GET", "/__sim/journal?front=s3")["entries"];
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0]["front"], "s3");
    EXPECT_EQ(entries[0]["status"], 200);
    const json parts = entries[1]["parts"];
    std::string order;
    for (const json& p : parts) order += p["name"].get<std::string>() + " ";
    EXPECT_EQ(order, "acl key AWSAccessKeyId policy signature file ");
    EXPECT_EQ(entries[1]["decoded"]["policy"]["conditions"][1]["key"], "dir/a.bin");
}

TEST_F(SimS3Front, RefusalsAreTheStoresXmlAndNothingIsForwarded) {
    const struct {
        const char* what;
        std::string key, policyKey, secret, bucket;
        const char* code;
    } rows[] = {
        {"key not in the policy", "dir/a.bin", "dir/b.bin", "S3RVER", "cv-sim-s3", "AccessDenied"},
        {"wrong secret", "dir/a.bin", "dir/a.bin", "wrong", "cv-sim-s3", "SignatureDoesNotMatch"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        httplib::Result r = postUpload(row.bucket, row.key, row.policyKey, row.secret);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 403);
        EXPECT_NE(r->body.find(std::string("<Code>") + row.code + "</Code>"), std::string::npos) << r->body;
    }
    // A header signature under another secret.
    httplib::Headers h = {{"x-amz-date", "20130524T000000Z"},
                          {"x-amz-content-sha256", cv_central_sim::sha256HexOf("")},
                          {"Authorization", "AWS4-HMAC-SHA256 Credential=S3RVER/20130524/us-east-1/s3/aws4_request, "
                                            "SignedHeaders=host;x-amz-content-sha256;x-amz-date, Signature=00"}};
    httplib::Result r = front->Head("/cv-sim-s3", h);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 403);   // the date is years off: skew first
    EXPECT_EQ(storeHits.load(), 0);
}

TEST_F(SimS3Front, FaultsOfTheFrontAndEveryNthRequest) {
    control("POST", "/__sim/faults", {{"front", "s3"}, {"path", "/cv-sim-s3*"}, {"status", 503}, {"every", 2}, {"times", 2}});
    std::vector<int> statuses;
    for (int i = 0; i < 6; ++i) statuses.push_back(front->Get("/cv-sim-s3/k")->status);
    EXPECT_EQ(statuses, (std::vector<int>{200, 503, 200, 503, 200, 200}));
    EXPECT_EQ(storeHits.load(), 4);
    // A fault of the front does not touch the platform's port, nor the other way round.
    control("POST", "/__sim/faults", {{"path", "/cv-sim-s3*"}, {"status", 500}});
    EXPECT_EQ(front->Get("/cv-sim-s3/k")->status, 200);
    control("POST", "/__sim/faults", {{"front", "s3"}, {"path", "/sys/getSysTime"}, {"status", 500}});
    EXPECT_EQ(postForm("/sys/getSysTime", {}, "")->status, 200);
}
