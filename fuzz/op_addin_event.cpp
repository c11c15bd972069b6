// The add-in's reports as the operation engine receives them (an event name and its JSON
// payload) and the upload replies it reads after a save: the first line of the input is the
// event, the rest its payload; the same rest is every upload's reply body. The sessions are
// opened on a driver that accepts everything, so every event reaches its handling.
#include "op/driver/op_driver.h"
#include "op/session/capability.h"
#include "op/session/op_fs.h"

#include <nlohmann/json.hpp>

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace {

using nlohmann::json;

class AcceptingDriver : public cv_op::IOpDriver {
public:
    cv_op::DriverInfo describe() override { return {"fuzz", {21, 55}, {0, 1, 2, 3}, 1}; }
    bool checkEnvironment(std::string*) override { return true; }
    void open(const cv_op::OpenRequest&, cv_op::OpCompletion c) override { ok(c); }
    void save(const cv_op::SaveRequest&, cv_op::OpCompletion c) override { ok(c); }
    void assess(const cv_op::AssessRequest&, cv_op::OpCompletion c) override { ok(c); }
    void close(const cv_op::CloseRequest&, cv_op::OpCompletion c) override { ok(c); }
    void onNotification(const cv_op::AddinMessage&) override {}
    bool emitAction(const std::string&, const std::string&, const json&) override { return true; }

private:
    static void ok(cv_op::OpCompletion& c) { cv_op::invokeCompletion(c, cv_op::OpResult::success(json::object())); }
};

class EchoTransport : public cv_op::IDocTransport {
public:
    bool download(const std::string&, const std::string& dest, std::string*) override {
        return cv_op::fs::writeFile(dest, "document");
    }
    bool upload(const cv_op::UploadSpec&, std::string* body, std::string*) override {
        std::lock_guard<std::mutex> g(mu);
        if (body) *body = reply;
        return true;
    }
    bool postJson(const std::string&, const json&, const std::map<std::string, std::string>&, std::string* body,
                  std::string*) override {
        if (body) *body = "rule";
        return true;
    }
    std::mutex mu;
    std::string reply;
};

struct Rig {
    std::shared_ptr<EchoTransport> transport = std::make_shared<EchoTransport>();
    std::shared_ptr<cv_op::Capability> engine;
    std::string sid;
};

Rig makeRig(int32_t role, const std::string& root) {
    Rig rig;
    cv_op::CapabilityConfig cfg;
    cfg.role = role;
    cfg.workRoot = root + (role == cv_op::kRoleAnswer ? "/answer" : "/author");
    cfg.vdiskRoot = cfg.workRoot + "/vdisk";
    cfg.downloadHosts = {"127.0.0.1"};
    cfg.authorUploadUrl = "http://127.0.0.1:9/question/uploadMaterial";
    cfg.pluginUrl = "http://127.0.0.1:9/web_wps";
    cfg.answerUploadUrl = "/api/mivo/student/op/ques/upload";
    cfg.closeWaitSec = 0;
    cfg.transport = rig.transport;
    cfg.shellOpen = [](const std::string&, std::string*) { return true; };
    rig.engine = std::make_shared<cv_op::Capability>(cfg);
    rig.engine->registerDriver(std::make_shared<AcceptingDriver>());
    return rig;
}

// A fresh ready session with a document in each role folder.
void openSession(Rig& rig, int32_t role, int n) {
    rig.sid = "f" + std::to_string(n);
    json body = role == cv_op::kRoleAnswer
                    ? json{{"sid", rig.sid}, {"mode", "answer"}, {"questionType", 21}, {"questionId", "q1"},
                           {"material", {{"url", "http://127.0.0.1/m.docx"}}}, {"answer", {{"ruleString", "r"}}}}
                    : json{{"sid", rig.sid}, {"mode", "edit_material"}, {"questionType", 21}, {"questionId", "q1"},
                           {"questionName", "n"}, {"content", "c"}, {"materialUrl", "http://127.0.0.1/m.docx"}};
    cv_op::OpHttpRequest r;
    r.method = "POST";
    r.path = "session";
    r.body = body.dump();
    rig.engine->dispatch(r);
    auto s = rig.engine->findSession(rig.sid);
    if (!s) return;
    std::string runId;
    {
        std::lock_guard<std::mutex> g(s->lock);
        runId = s->runId;
    }
    const cv_op::CapabilityConfig cfg = rig.engine->config();
    for (const char* dir : {"material", "stddoc", "answer", "resource"}) {
        cv_op::fs::writeFile(cv_op::roleDir(cfg.workRoot, rig.sid, runId, dir) + "/q1_file.docx", "bytes");
    }
    rig.engine->notify(rig.sid, "open-finished", json::object());
}

void drain(cv_op::Capability& engine) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    engine.post([done] { done->store(true); });
    for (int i = 0; i < 2000 && !done->load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string root = [] {
        char tmpl[] = "/tmp/cv_fuzz_addin.XXXXXX";
        const char* dir = mkdtemp(tmpl);
        return std::string(dir ? dir : "/tmp");
    }();
    static Rig author = makeRig(cv_op::kRoleAuthor, root);
    static Rig answer = makeRig(cv_op::kRoleAnswer, root);
    static int runs = 0;
    const std::string input(reinterpret_cast<const char*>(data), size);
    const size_t nl = input.find('\n');
    const std::string event = input.substr(0, nl);
    const std::string rest = nl == std::string::npos ? std::string() : input.substr(nl + 1);
    json payload;
    if (!cv_op::parseJsonText(rest, &payload)) payload = json(rest);
    ++runs;
    for (auto* rig : {&author, &answer}) {
        {
            std::lock_guard<std::mutex> g(rig->transport->mu);
            rig->transport->reply = rest;
        }
        openSession(*rig, rig == &answer ? cv_op::kRoleAnswer : cv_op::kRoleAuthor, runs);
        drain(*rig->engine);
        rig->engine->notify(rig->sid, event, payload);
        drain(*rig->engine);
        drain(*rig->engine);
        cv_op::OpHttpRequest status;
        status.method = "GET";
        status.path = "session";
        status.query["sid"] = rig->sid;
        const cv_op::OpHttpResponse resp = rig->engine->dispatch(status);
        if (resp.status != 200 || !json::accept(resp.body)) __builtin_trap();
    }
    return 0;
}
