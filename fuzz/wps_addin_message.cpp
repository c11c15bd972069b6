// The office add-in's messages as the office driver reads them (name, data, a data text holding
// JSON, a "filePath" naming the saved document) through both entries, for a slot with an answer
// session, one with an author session and one without. A text that is no JSON is the data of a
// "QuestionAnswer".
#include "common/bounded_json.h"
#include "op/driver/wps_driver.h"
#include "op/session/op_fs.h"

#include <nlohmann/json.hpp>

#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace {

using nlohmann::json;
using cv_op::WpsDriver;

struct Rig {
    std::string root;
    std::shared_ptr<WpsDriver> driver;
};

void addSession(Rig& rig, int32_t slot, int32_t mode, const std::string& sid) {
    WpsDriver::ClientSession s;
    s.sid = sid;
    s.questionId = "q1";
    s.questionType = 21;
    s.mode = mode;
    s.sessionDir = rig.root + "/session/" + sid;
    s.vdiskRoot = rig.root + "/vdisk";
    s.materialName = "q1_n_1.docx";
    s.stddocName = "q1_n_2.docx";
    s.answerName = mode == 3 ? "s1_21_q1.docx" : "";
    auto impl = rig.driver->impl();
    std::lock_guard<std::mutex> g(impl->mutex);
    impl->clients[slot] = s;
    impl->slotBySid[sid] = slot;
}

Rig& rig() {
    static Rig r = [] {
        Rig made;
        char tmpl[] = "/tmp/cv_fuzz_wpsmsg.XXXXXX";
        const char* dir = mkdtemp(tmpl);
        made.root = dir ? dir : "/tmp";
        cv_op::fs::writeFile(made.root + "/vdisk/material/q1_n_1.docx", "material");
        cv_op::fs::writeFile(made.root + "/vdisk/stddoc/q1_n_2.docx", "stddoc");
        cv_op::fs::writeFile(made.root + "/outside.docx", "outside");
        cv_op::WpsDriverSettings settings;
        settings.vdiskRoot = made.root + "/vdisk";
        made.driver = std::make_shared<WpsDriver>(settings);
        made.driver->setEventHandler([](const std::string&, const std::string& event, const json& payload) {
            if (event.empty()) __builtin_trap();
            (void)payload.dump(-1, ' ', false, json::error_handler_t::replace);
        });
        return made;
    }();
    return r;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Rig& r = rig();
    // Fresh sessions each run: the flags of one input do not carry over.
    addSession(r, 1, 3, "s1");
    addSession(r, 2, 0, "s2");
    const std::string text(reinterpret_cast<const char*>(data), size);
    json message = cv_common::parseBoundedJson(text);
    if (message.is_discarded()) message = {{"msgName", "QuestionAnswer"}, {"msgData", text}};
    const int32_t slot = 1 + static_cast<int32_t>(size % 3);
    WpsDriver::onAddinMessage(r.driver->impl(), slot, message);
    cv_op::AddinMessage viaSlot;
    viaSlot.clientIndex = slot;
    if (message.is_object() && message.contains("msgName") && message["msgName"].is_string())
        viaSlot.msgName = message["msgName"].get<std::string>();
    if (message.is_object() && message.contains("msgData")) viaSlot.msgData = message["msgData"];
    r.driver->onNotification(viaSlot);
    // The document state stays readable whatever the messages did.
    bool open = false;
    (void)r.driver->findClient("s1", nullptr, nullptr);
    (void)r.driver->documentState("s2", &open);
    return 0;
}
