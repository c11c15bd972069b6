// The simulated office add-in relay (the office suite's wpscloudsvr): the relay's own POST
// requests as the add-in SDK sends them, plus a control API under /__sim/ for tests and the demo.
//
// - "/version": the version text ("1.0.3" and CR LF unless set otherwise).
// - "/askwebnotify": the long poll of one add-in client. Messages wait in a channel per add-in
//   name and application ("type"), numbered across the relay from 1. A poll's "messageId"
//   acknowledges every message of its channel up to that number; the oldest message not yet
//   acknowledged is delivered (again, until it is) as {"code":"0","msgId":n,"data":{...}}. With
//   nothing to deliver the poll is held up to pollHoldMs and answered "请求超时".
// - "/transfer/runParams": decodes the launch address to the wrapper and the add-in call. While
//   the add-in folder's publish.xml lists no add-in of that name for the application, the answer
//   holds "No Plugin named"; otherwise the action is journaled, its reactions run (each emits a
//   message on the add-in's channel and may write a file) and the answer is the envelope
//   {"code":"0","data":{},"msg":"success"}.
// - "/transferEcho/runParams": where the add-in posts its dispatcher's result; answered 200.
// Every relay request is journaled. Control (all POST, JSON bodies):
// - "/__sim/emit" {"name","app","msgName","msgData"} or {"name","app","data":{...}}: queue a
//   message; answers its msgId.
// - "/__sim/journal" [{"clear":true}]: {"requests":[...],"actions":[...]}.
// - "/__sim/version" {"text":...}: the "/version" text from now on.
// - "/__sim/faults" [{"path","times","holdMs","status","body","noCode","noPlugin"}, ...]: replaces
//   the faults. A fault applies to its path's next `times` requests (-1, the default: every one):
//   holds the answer holdMs first, then answers `status` (with body "fault"), or the raw `body`,
//   or the "No Plugin named" text, or, for noCode, the usual answer without its "code".
// - "/__sim/reactions" {"<action>": [{"msgName", "msgData", "writeFile": {"path" | "pathParam",
//   "content"}}] | null, "answerResult": {...}}: replaces the named actions' reactions (null
//   removes them) and the result that "EndExam" and "QuestionAnswer" report. A reaction without
//   "msgData" sends the call's params. A file is written only to an absolute path.
// - "/__sim/reset": empties channels and journal, drops faults, restores reactions and version.
// Defaults: "EditMaterial", "EditAnswer" and "QuestionTest" emit "OpenFileFinished" with the
// call's params; "EndExam" and "QuestionAnswer" emit "QuestionAnswer" with the answer result.
#pragma once

#include "common/office_relay_port.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <string>

namespace cv_office_host_sim {

struct RelayOptions {
    int port = cv_common::officeRelayPort();   // the relay port setting; 0: any free port (OfficeRelay::port)
    std::string bind = "127.0.0.1";
    std::string versionText = "1.0.3\r\n";
    std::string jsaddonsDir;            // empty: <roaming data>/kingsoft/wps/jsaddons of the environment
    int pollHoldMs = 500;               // how long an empty poll is held
    bool logRequests = false;           // one "[wpscloudsvr]" line per request on stderr
    int threads = 24;
    // Control requests applied before serving, as {"<control path>": body, ...} ("reactions",
    // "faults", "version"): what a test sets survives the relay's restarts.
    nlohmann::json startupControl;
};

class OfficeRelay {
public:
    explicit OfficeRelay(RelayOptions options);
    ~OfficeRelay();
    OfficeRelay(const OfficeRelay&) = delete;
    OfficeRelay& operator=(const OfficeRelay&) = delete;

    // Binds (SO_REUSEADDR only, so a second relay cannot share the port) and serves on a thread of
    // its own. False with the reason when the port cannot be had.
    bool start(std::string* error);
    // Ends held polls, stops serving and waits for the threads. Idempotent.
    void stop();

    int port() const;
    std::string baseUrl() const;        // "http://127.0.0.1:<port>"
    std::string jsaddonsDir() const;

    // The control API in-process (what /__sim/emit, /__sim/journal and /__sim/reset do).
    int64_t emit(const std::string& name, const std::string& app, const nlohmann::json& data);
    nlohmann::json journal() const;
    void reset();

    struct Impl;

private:
    std::unique_ptr<Impl> d_;
};

} // namespace cv_office_host_sim
