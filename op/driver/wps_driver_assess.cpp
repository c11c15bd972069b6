// The local assessment of an answer document: the add-in is sent the marking rule and reports
// the result later as an add-in message (see wps_driver.h).
#include "op/driver/wps_driver.h"

#include "op/api_op_message_keys.h"
#include "op/session/open_helpers.h"
#include "op/wpssdk/wps_sdk.h"

namespace cv_op {

namespace {

void fail(OpCompletion& completion, const std::string& msgKey, const std::string& detail) {
    invokeCompletion(completion, OpResult::fail(msgKey, detail, false));
}

} // namespace

void WpsDriver::assess(const AssessRequest& request, OpCompletion completion) {
    // The office driver always assesses its current session.
    assessImpl(std::string(), request, completion);
}

void WpsDriver::assessImpl(const std::string& sid, const AssessRequest& request, OpCompletion& completion) {
    int32_t slot = 0;
    ClientSession session;
    if (!findClient(sid, &slot, &session)) return fail(completion, kApiOpSessionNotFound, "no open wps session");
    const std::shared_ptr<cv_wpssdk::WpsSdk> sdk = impl_ ? impl_->sdk : nullptr;
    if (!sdk) return fail(completion, kApiOpPluginUnavailable, "wps_sdk_unavailable");
    if (isEmptyJson(request.rule)) return fail(completion, kApiOpRuleMissing, "questionRuleString empty");
    std::set<int32_t> live;
    const bool listed = liveClients(&live);
    if (!session.documentOpen || session.documentClosed || !listed || !live.count(slot))
        return fail(completion, kApiOpNoAnswerYet, "document not open");

    nlohmann::json params = session.baseParams.is_object() ? session.baseParams : nlohmann::json::object();
    if (!params.contains("questionId")) params["questionId"] = session.questionId;
    params["questionType"] = request.questionType != 0 ? request.questionType : session.questionType;
    params["questionRuleString"] =
        request.rule.is_string() ? request.rule.get<std::string>()
                                 : request.rule.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    const nlohmann::json action = {{"cmdType", 2}, {"clientId", slot}, {"cmdName", "QuestionAnswer"}, {"params", params}};
    const nlohmann::json sent = sendAction(*sdk, slot, action);
    if (resultCode(sent) != "0") return fail(completion, kApiOpPluginUnavailable, resultMessage(sent));
    invokeCompletion(completion, OpResult::success(nlohmann::json{{"clientId", slot}}));
}

} // namespace cv_op
