// The end of an operation session on the agent: closing it through the engine within a bounded
// wait, cleaning up a failed open, assessing and submitting, finalizing one office session (its
// result submitted and its answer document confirmed uploaded before the document is torn down),
// finalizing a batch (one batch at a time) and all live sessions before a paper is handed in;
// and the console's question info request.
#pragma once

#include "agent/relay/op_ctx.h"
#include "agent/relay/teacher_api.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace cv_agent {

// False only when the engine did not end the session within closeTimeoutSec + 2 s (the record
// then stays "closing" with lastEvent "close_timeout").
bool closeOpCtx(const std::shared_ptr<OpCtx>& record, bool sendEndExam, bool discard);

enum EngineEndResult : int { kEngineEnded = 0, kEngineForgot = 1, kEngineDeadline = 2 };
// Polls the engine's status every 200 ms (at most until `deadline`, steady ms): ended (closed,
// error, or no engine), forgot (apiOpSessionNotFound), or the deadline passed; `detail` then
// says "kernelState=<last state>" or "kernelMsgKey=<last key>".
int waitEngineEnd(const std::string& sid, int64_t deadline, std::string* detail);

// A failed open: a discarding close sent to the engine (not awaited), the record in error, the
// op-session hook told opened false.
void failOpen(const std::shared_ptr<OpCtx>& record, const std::string& msgKey, const std::string& event);

// A web record's work saved: the engine packs the session's folder and uploads it with the
// answer role, which the console grades. True when the upload went through; the record's
// documentUploaded and documentError follow.
bool saveWebWork(const std::shared_ptr<OpCtx>& record);

// Asks the engine to assess the document and submits the result it gives.
void assessAndSubmit(const std::shared_ptr<OpCtx>& record);

// One office record: result submitted, closed keeping its files, answer upload awaited until
// `deadline` (steady ms). A record already finalizing or finalized is left alone.
void finalizeOpCtx(const std::shared_ptr<OpCtx>& record, int64_t deadline);

// One batch at a time, process-wide: waits up to 60 s for a running batch (false when it still
// runs), then finalizes the office records, saves the web records' work and, with `closeNonWps`,
// closes the others.
bool finalizeOpCtxs(const std::vector<std::shared_ptr<OpCtx>>& list, int64_t deadline, bool closeNonWps);

// Before "submit/paper", "submit" and "end" are forwarded: every live record finalized within
// 30 s; the op-session hook told opened false for each.
void finalizeAllForSubmitPaper();

// POST /api/mivo/student/op/ques/info (5 s, one attempt). True with the reply's "data" for code
// "0"; otherwise the failure is logged. `reply` gets the whole result either way.
bool fetchOpInfo(const std::string& serviceId, const std::string& studentCode, const std::string& token,
                 const std::string& questionId, const std::string& subId, nlohmann::json* data,
                 TeacherPostResult* reply);

} // namespace cv_agent
