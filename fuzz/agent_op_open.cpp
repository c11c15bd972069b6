// Fuzz target: the agent's open route over a page's request body, in process: a real answer-role
// engine with a driver that accepts every operation type, no console to reach (no teacher host),
// and open workers that are never started. Each body is opened twice (the second time meets the
// record of the first when it was accepted); every reply is a local reply with HTTP 200.
#include "agent/relay/op_ctx.h"
#include "agent/relay/op_open.h"
#include "agent/relay/op_request.h"
#include "op/driver/op_driver.h"
#include "op/session/capability.h"
#include "op/session/op_fs.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

namespace {

class AcceptingDriver : public cv_op::IOpDriver {
public:
    cv_op::DriverInfo describe() override {
        cv_op::DriverInfo info;
        info.name = "fuzz";
        info.questionTypes = {21, 22, 23, 51, 52, 53, 54, 55, 56, 57, 58, 59};
        return info;
    }
    bool checkEnvironment(std::string*) override { return true; }
    bool isAlive(const std::string&, std::string*) override { return true; }
    bool documentState(const std::string&, bool*) override { return false; }
    void open(const cv_op::OpenRequest&, cv_op::OpCompletion completion) override { done(completion); }
    void save(const cv_op::SaveRequest&, cv_op::OpCompletion completion) override { done(completion); }
    void assess(const cv_op::AssessRequest&, cv_op::OpCompletion completion) override { done(completion); }
    void close(const cv_op::CloseRequest&, cv_op::OpCompletion completion) override { done(completion); }
    void onNotification(const cv_op::AddinMessage&) override {}

private:
    static void done(cv_op::OpCompletion& completion) {
        cv_op::invokeCompletion(completion, cv_op::OpResult::success(nlohmann::json::object()));
    }
};

struct Rig {
    std::string workRoot;
    std::shared_ptr<cv_op::Capability> engine;

    Rig() {
        const char* tmp = std::getenv("TMPDIR");
        workRoot = std::string(tmp && *tmp ? tmp : "/tmp") + "/cv_fuzz_op_open/work/op";
        cv_op::fs::makeDirs(workRoot);
        cv_op::CapabilityConfig cfg;
        cfg.role = cv_op::kRoleAnswer;
        cfg.workRoot = workRoot;
        cfg.vdiskRoot = workRoot + "/vdisk";
        cfg.downloadHosts = {"127.0.0.1", "localhost"};
        engine = std::make_shared<cv_op::Capability>(cfg);
        engine->registerDriver(std::make_shared<AcceptingDriver>());
        cv_agent::OpRouteSettings routes;
        routes.workRoot = workRoot;
        routes.vdiskRoot = cfg.vdiskRoot;
        routes.downloadHosts = cfg.downloadHosts;
        cv_agent::setOpRouteSettingsForTest(routes, engine);
        cv_agent::setThreadStarterForTest([](std::function<void()>) {});
    }
};

void openOnce(const std::string& body) {
    httplib::Request request;
    request.method = "POST";
    request.path = "/local/op/ques/open";
    request.body = body;
    httplib::Response response;
    cv_agent::handleOpOpen(request, response);
    if (response.status != 200) __builtin_trap();
    const nlohmann::json reply = nlohmann::json::parse(response.body, nullptr, false);
    if (!reply.is_object() || !reply.contains("code") || !reply["data"].is_object()) __builtin_trap();
    const std::string code = reply.value("code", "");
    if (code != "0" && code != "1") __builtin_trap();
    if (code == "0") {
        const nlohmann::json& data = reply["data"];
        const std::string sid = data.value("sid", "");
        if (!cv_agent::isValidSid(sid, "") || !cv_agent::findOpCtx(sid)) __builtin_trap();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Rig* rig = new Rig;
    const std::string body(reinterpret_cast<const char*>(data), size);
    openOnce(body);
    openOnce(body);
    cv_agent::resetOpRegistryForTest();
    cv_op::fs::clearDir(rig->workRoot);
    return 0;
}
