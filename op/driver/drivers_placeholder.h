// TEMPORARY: a stand-in for the WPS Office driver until it exists. It describes the question
// types it will serve, reports itself not ready ("driver not available yet"), and refuses every
// long operation through its completion.
#pragma once

#include "op/driver/op_driver.h"

#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace cv_op {

struct WpsDriverSettings {
    std::string vdiskRoot;
    std::string drive = "X";
    std::string pluginName = "ZozEdedazu";
    std::string pluginUrl;
    int32_t maxSessions = 1;
    bool authorRole = false;
};

inline constexpr const char* kDriverNotAvailableYet = "driver not available yet";

class WpsDriver : public IOpDriver {
public:
    using EventHandler =
        std::function<void(const std::string& sid, const std::string& event, const nlohmann::json& payload)>;

    explicit WpsDriver(const WpsDriverSettings& settings) : settings_(settings) {}
    DriverInfo describe() override;
    bool checkEnvironment(std::string* reason) override;
    void open(const OpenRequest& request, OpCompletion completion) override;
    void save(const SaveRequest& request, OpCompletion completion) override;
    void assess(const AssessRequest& request, OpCompletion completion) override;
    void close(const CloseRequest& request, OpCompletion completion) override;
    void onNotification(const AddinMessage& message) override {}

    // Where the add-in's events go (the program wires it to the engine's notify).
    void setEventHandler(EventHandler handler);
    bool hasEventHandler() const;

private:
    WpsDriverSettings settings_;
    mutable std::mutex mutex_;
    EventHandler eventHandler_;
};

std::shared_ptr<IOpDriver> makeWpsDriver(const WpsDriverSettings& settings);

} // namespace cv_op
