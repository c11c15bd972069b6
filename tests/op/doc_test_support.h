// Helpers of the document tests: a transport that records uploads and answers from a script, a
// driver that records the add-in actions it is asked to send, and the author and answer sessions
// these tests open.
#pragma once

#include "common/cv_encrypt.h"
#include "common/cv_file.h"
#include "common/key_store.h"
#include "op/session/op_fs.h"
#include "tests/op/op_test_support.h"

#include <deque>

namespace optest {

class ScriptedTransport : public cv_op::IDocTransport {
public:
    struct Reply {
        bool ok = true;
        std::string body = R"({"code":"0","data":{"url":"http://store/f"}})";
        std::string error;
    };

    bool download(const std::string& url, const std::string& destPath, std::string* error) override {
        std::lock_guard<std::mutex> g(mu);
        downloads.push_back(url);
        if (!downloadOk) {
            if (error) *error = "refused";
            return false;
        }
        return cv_op::fs::writeFile(destPath, downloadBytes);
    }
    bool upload(const cv_op::UploadSpec& request, std::string* responseBody, std::string* error) override {
        std::string bytes;
        cv_op::fs::readFile(request.filePath, &bytes);
        std::lock_guard<std::mutex> g(mu);
        uploads.push_back(request);
        uploadedBytes.push_back(bytes);
        Reply r = replies.empty() ? fallback : replies.front();
        if (!replies.empty()) replies.pop_front();
        if (!r.ok) {
            if (error) *error = r.error;
            return false;
        }
        if (responseBody) *responseBody = r.body;
        return true;
    }
    bool postJson(const std::string&, const json&, const std::map<std::string, std::string>&, std::string* body,
                  std::string*) override {
        if (body) *body = R"({"code":"0","data":{"ruleString":"r"}})";
        return true;
    }

    size_t uploadCount() {
        std::lock_guard<std::mutex> g(mu);
        return uploads.size();
    }
    cv_op::UploadSpec lastUpload() {
        std::lock_guard<std::mutex> g(mu);
        return uploads.empty() ? cv_op::UploadSpec() : uploads.back();
    }
    std::string lastUploadedBytes() {
        std::lock_guard<std::mutex> g(mu);
        return uploadedBytes.empty() ? std::string() : uploadedBytes.back();
    }
    void script(std::initializer_list<Reply> list) {
        std::lock_guard<std::mutex> g(mu);
        replies.assign(list.begin(), list.end());
    }

    std::mutex mu;
    bool downloadOk = true;
    std::string downloadBytes = "material-bytes";
    std::deque<Reply> replies;
    Reply fallback;
    std::vector<std::string> downloads;
    std::vector<cv_op::UploadSpec> uploads;
    std::vector<std::string> uploadedBytes;
};

// Records every action the engine sends to the add-in.
class AddinDriver : public FakeDriver {
public:
    using FakeDriver::FakeDriver;
    bool emitAction(const std::string& sid, const std::string& name, const json& params) override {
        std::lock_guard<std::mutex> g(mu);
        actions.push_back(json{{"sid", sid}, {"name", name}, {"params", params}});
        return true;
    }
    std::vector<std::string> texts() {
        std::lock_guard<std::mutex> g(mu);
        std::vector<std::string> out;
        for (const auto& a : actions) out.push_back(a["params"].value("msg", ""));
        return out;
    }
    std::vector<json> actions;
};

// The plain bytes of an encrypted document under the document key.
inline std::string decryptedBytes(const std::string& encrypted, const cv_test::TempDir& dir) {
    cv_common::KeyStore::instance().init();
    const std::string out = dir.path() + "/plain.out";
    if (!cv_common::CvEncrypt::decryptFile(encrypted, out, cv_common::KeyStore::instance().documentKey())) return "<fail>";
    std::string bytes;
    cv_op::fs::readFile(out, &bytes);
    return bytes;
}

inline std::string roleFolder(const cv_op::CapabilityConfig& cfg, const std::shared_ptr<cv_op::Session>& s,
                              const std::string& role) {
    std::lock_guard<std::mutex> g(s->lock);
    return cv_op::roleDir(cfg.workRoot, s->sid, s->runId, role);
}

inline json assetOf(const std::shared_ptr<cv_op::Session>& s, const std::string& role) {
    std::lock_guard<std::mutex> g(s->lock);
    auto it = s->assets.find(role);
    return it == s->assets.end() ? json() : it->second;
}

template <class T>
T field(const std::shared_ptr<cv_op::Session>& s, T cv_op::Session::*member) {
    std::lock_guard<std::mutex> g(s->lock);
    return (*s).*member;
}

// An engine of the document tests with its transport and office driver.
class DocTest : public EngineTest {
protected:
    std::shared_ptr<cv_op::Capability> engineFor(int32_t role, std::function<void(cv_op::CapabilityConfig&)> edit = {}) {
        cfg = baseConfig(role);
        cfg.transport = transport;
        cfg.authorUploadUrl = "http://127.0.0.1:9/question/uploadMaterial";
        cfg.answerUploadUrl = "/api/mivo/student/op/ques/upload";
        cfg.pluginUrl = "http://127.0.0.1:9/web_wps";
        if (edit) edit(cfg);
        engine = std::make_shared<cv_op::Capability>(cfg);
        engine->setClockForTest(&clock);
        engine->registerDriver(driver);
        return engine;
    }

    // An author session of an office question, ready.
    std::shared_ptr<cv_op::Session> openAuthor(const std::string& sid, const std::string& mode = "edit_material",
                                               json extra = json::object()) {
        json body = authorBody(sid, 21, mode);
        body["auth"] = {{"body", {{"userCode", "T1"}, {"token", "tok"}}}};
        for (auto it = extra.begin(); it != extra.end(); ++it) body[it.key()] = it.value();
        json r = call(*engine, "POST", "session", body);
        EXPECT_EQ(r["code"], "0") << r.dump();
        auto s = engine->findSession(sid);
        if (!s) return s;
        drain(*engine);
        engine->notify(sid, "open-finished", json::object());
        drain(*engine);
        EXPECT_EQ(stateOf(s), cv_op::kStateReady);
        return s;
    }

    std::shared_ptr<cv_op::Session> openAnswer(const std::string& sid) { return openReady(*engine, sid); }

    std::shared_ptr<ScriptedTransport> transport = std::make_shared<ScriptedTransport>();
    std::shared_ptr<AddinDriver> driver = std::make_shared<AddinDriver>(std::vector<int32_t>{21, 22, 23, 55});
    cv_op::CapabilityConfig cfg;
    std::shared_ptr<cv_op::Capability> engine;
    cv_test::TempDir scratch{"opdoc"};
};

} // namespace optest
