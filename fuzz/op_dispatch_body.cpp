// Request bodies as the operation engine's dispatch reads them: the bounded parse, the field
// readers, and every operation of both roles (session.open with its field checks, status, close,
// assess) on engines whose stand-in driver refuses to open, so no request leaves the process.
#include "op/driver/op_driver.h"
#include "op/session/capability.h"

#include <nlohmann/json.hpp>

#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace {

using nlohmann::json;

class RefusingDriver : public cv_op::IOpDriver {
public:
    cv_op::DriverInfo describe() override { return {"fuzz", {21, 55}, {0, 1, 2, 3}, 1}; }
    bool checkEnvironment(std::string*) override { return true; }
    void open(const cv_op::OpenRequest&, cv_op::OpCompletion c) override { refuse(c); }
    void save(const cv_op::SaveRequest&, cv_op::OpCompletion c) override { refuse(c); }
    void assess(const cv_op::AssessRequest&, cv_op::OpCompletion c) override { refuse(c); }
    void close(const cv_op::CloseRequest&, cv_op::OpCompletion c) override { refuse(c); }
    void onNotification(const cv_op::AddinMessage&) override {}

private:
    static void refuse(cv_op::OpCompletion& c) {
        cv_op::invokeCompletion(c, cv_op::OpResult::fail("apiOpPluginUnavailable", "fuzz", false));
    }
};

std::shared_ptr<cv_op::Capability> makeEngine(int32_t role) {
    static const std::string root = [] {
        char tmpl[] = "/tmp/cv_fuzz_op.XXXXXX";
        const char* dir = mkdtemp(tmpl);
        return std::string(dir ? dir : "/tmp");
    }();
    cv_op::CapabilityConfig cfg;
    cfg.role = role;
    cfg.workRoot = root + (role == cv_op::kRoleAnswer ? "/answer" : "/author");
    cfg.vdiskRoot = cfg.workRoot + "/vdisk";
    cfg.downloadHosts = {"127.0.0.1"};
    cfg.closeWaitSec = 0;
    cfg.assessWaitSec = 0;
    cfg.statusMaxWaitMs = 0;
    cfg.maxSessionsAuthor = cfg.maxSessionsAnswer = 4;
    auto engine = std::make_shared<cv_op::Capability>(cfg);
    engine->registerDriver(std::make_shared<RefusingDriver>());
    return engine;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::shared_ptr<cv_op::Capability> author = makeEngine(cv_op::kRoleAuthor);
    static const std::shared_ptr<cv_op::Capability> answer = makeEngine(cv_op::kRoleAnswer);
    const std::string body(reinterpret_cast<const char*>(data), size);

    json parsed;
    if (cv_op::parseJsonText(body, &parsed) && parsed.is_object()) {
        std::map<std::string, std::string> flat;
        cv_op::flattenJsonObject(parsed, flat);
        (void)cv_op::jsonText(parsed, "sid");
        (void)cv_op::jsonObjectMember(parsed, "plugin");
        (void)cv_op::jsonForLog(parsed, 256);
    }
    static const std::pair<const char*, const char*> routes[] = {
        {"POST", "session"}, {"GET", "session"}, {"POST", "session/close"}, {"POST", "session/assess"},
        {"GET", "capabilities"}, {"POST", "ques/resource/upload"},
    };
    for (const auto& engine : {author, answer}) {
        for (const auto& route : routes) {
            cv_op::OpHttpRequest r;
            r.method = route.first;
            r.path = route.second;
            r.body = body;
            r.query["sid"] = "fuzz";
            const cv_op::OpHttpResponse resp = engine->dispatch(r);
            if (resp.status != 200 || !json::accept(resp.body)) __builtin_trap();
        }
    }
    return 0;
}
