// A small office driver of the tests over WpsSdk: what an open, an assessment, a close and an
// add-in text need, with one add-in client in slot 1. The add-in's messages go to the handler
// (the engine's notify) under their own names.
#pragma once

#include "op/driver/op_driver.h"
#include "op/session/op_fs.h"
#include "op/wpssdk/wps_sdk.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <mutex>
#include <string>

namespace cv_wpssdk_test {

using nlohmann::json;

// What the office driver does for an open, an assessment, a close and an add-in text, over the
// SDK with one client: add-in messages go to the engine under their own names.
class SdkTestDriver : public cv_op::IOpDriver {
public:
    using Handler = std::function<void(const std::string&, const std::string&, const json&)>;

    SdkTestDriver(std::string pluginName, std::string pluginUrl, bool author)
        : pluginName_(std::move(pluginName)), pluginUrl_(std::move(pluginUrl)), author_(author) {
        sdk_.setOnMessage([this](int32_t, const json& m) {
            Handler h;
            std::string sid;
            {
                std::lock_guard<std::mutex> g(mu_);
                h = handler_;
                sid = sid_;
            }
            if (h) h(sid, m.value("msgName", std::string()), m.contains("msgData") ? m["msgData"] : json());
        });
    }
    void setHandler(Handler h) {
        std::lock_guard<std::mutex> g(mu_);
        handler_ = std::move(h);
    }
    cv_wpssdk::WpsSdk& sdk() { return sdk_; }

    cv_op::DriverInfo describe() override {
        cv_op::DriverInfo info;
        info.name = "wps";
        info.questionTypes = {21, 22, 23};
        return info;
    }
    bool checkEnvironment(std::string* reason) override {
        if (reason) reason->clear();
        return true;
    }
    void open(const cv_op::OpenRequest& request, cv_op::OpCompletion completion) override {
        const json plugin = {{"pluginName", pluginName_}, {"pluginUrl", pluginUrl_}};
        sdk_.createPublishXml(plugin);
        sdk_.createAuthwebsiteXml(plugin);
        sdk_.checkAuthaddinJson(plugin);
        sdk_.setPluginInfo(pluginName_, pluginUrl_);
        const json started = sdk_.init(plugin);
        if (started["code"] != "0") {
            cv_op::invokeCompletion(completion, cv_op::OpResult::fail("apiOpPluginUnavailable", started["msg"], true));
            return;
        }
        if (sdk_.createClient(1, "wps")["code"] != "0") {
            cv_op::invokeCompletion(completion, cv_op::OpResult::fail("apiOpPluginUnavailable", "no client", true));
            return;
        }
        {
            std::lock_guard<std::mutex> g(mu_);
            sid_ = request.sid;
            answerPath_ = cv_op::fs::join(request.sessionDir, "answer") + "/" + request.sid + "_" +
                          std::to_string(request.questionType) + "_" + request.questionId + ".docx";
        }
        const json sent = send(author_ ? "EditMaterial" : "EditAnswer", {{"filePath", request.materialPath}});
        if (sent["code"] != "0") {
            cv_op::invokeCompletion(completion, cv_op::OpResult::fail("apiOpPluginUnavailable", sent["msg"], true));
            return;
        }
        cv_op::invokeCompletion(completion, cv_op::OpResult::success(json{{"clientId", 1}}));
    }
    void save(const cv_op::SaveRequest&, cv_op::OpCompletion completion) override {
        cv_op::invokeCompletion(completion, cv_op::OpResult::fail("apiOpRoleNotAllowed", "no save", false));
    }
    void assess(const cv_op::AssessRequest& request, cv_op::OpCompletion completion) override {
        const json sent = send("QuestionAnswer", {{"rule", request.rule}, {"answerPath", answerPath()}});
        if (sent["code"] != "0") {
            cv_op::invokeCompletion(completion, cv_op::OpResult::fail("apiOpPluginUnavailable", sent["msg"], true));
            return;
        }
        cv_op::invokeCompletion(completion, cv_op::OpResult::success(json{{"clientId", 1}}));
    }
    void close(const cv_op::CloseRequest& request, cv_op::OpCompletion completion) override {
        if (request.sendEndExam) {
            // The add-in answers with its final result, which ends the engine's wait.
            send("EndExam", {{"answerPath", answerPath()}});
            cv_op::invokeCompletion(completion, cv_op::OpResult::success(json::object()));
            return;
        }
        sdk_.deleteClient(1);
        cv_op::invokeCompletion(completion, cv_op::OpResult::success(json::object()));
    }
    void onNotification(const cv_op::AddinMessage&) override {}
    bool emitAction(const std::string&, const std::string& name, const json& params) override {
        return send(name, params)["code"] == "0";
    }

private:
    json send(const std::string& name, const json& params) {
        return sdk_.sendAction(1, {{"cmdType", 2}, {"cmdName", name}, {"params", params}});
    }
    std::string answerPath() {
        std::lock_guard<std::mutex> g(mu_);
        return answerPath_;
    }

    cv_wpssdk::WpsSdk sdk_;
    const std::string pluginName_, pluginUrl_;
    const bool author_;
    std::mutex mu_;
    Handler handler_;
    std::string sid_, answerPath_;
};

} // namespace cv_wpssdk_test
