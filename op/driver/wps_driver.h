// The office driver: runs document questions (types 21 text, 22 spreadsheet, 23 presentation) in
// WPS Office through its add-in SDK. One add-in client per session, addressed by its slot (1 to
// 15), receives JSON actions; the add-in's messages come back through the SDK's callback.
//
// Opening prepares the work area under the drive root (material, stddoc, resource,
// wps/resource), maps the drive letter onto it, registers the add-in, restarts the relay, takes a
// free slot and sends the first action of the mode. Closing either asks the add-in to end the
// exam (the client stays) or deletes the client, unmaps the drive and, on request, resets the
// environment (office processes ended, work folders emptied).
//
// All state sits in one Impl behind one mutex; SDK calls, file work and completions run with it
// released. The SDK's callback reaches the Impl through a weak reference only.
#pragma once

#include "op/driver/op_driver.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace cv_wpssdk {
class WpsSdk;
}

namespace cv_op {

struct WpsDriverSettings {
    std::string vdiskRoot;                     // root of the work area mapped onto `drive`
    std::string drive = "X";
    std::string pluginName = "ZozEdedazu";
    std::string pluginUrl;                     // where the add-in is loaded from
    int32_t maxSessions = 1;                   // reported by describe only
    bool authorRole = false;                   // author modes 0-2, else the answer mode 3
    std::shared_ptr<cv_wpssdk::WpsSdk> sdk;    // none: the driver makes its own
};

// An SDK result's "code" as text: a string as it is, an integer in decimal, anything else "1".
std::string resultCode(const nlohmann::json& result);
// An SDK result's "msg" as text (other JSON as compact text); empty without one.
std::string resultMessage(const nlohmann::json& result);

// The driver event an add-in message stands for (exact names); empty when it has none.
std::string addinEventName(const std::string& msgName);
// The add-in's message names this driver knows: those with an event, "SaveAnswer", "QuestionTest".
bool isKnownAddinMessage(const std::string& msgName);

class WpsDriver : public IOpDriver {
public:
    using EventHandler =
        std::function<void(const std::string& sid, const std::string& event, const nlohmann::json& payload)>;

    struct ClientSession {
        std::string sid;
        std::string questionId;
        int32_t questionType = 0;
        std::string application;   // "wps", "et", "wpp"
        int32_t mode = 0;
        std::string filePath;
        std::string fileName;
        std::string sessionDir;
        std::string vdiskRoot;
        std::string safeName;
        std::string materialName;
        std::string stddocName;
        std::string answerName;
        std::string content;
        std::string baseContent;
        std::string pro;
        nlohmann::json baseParams = nlohmann::json::object();
        bool openFinished = false;
        bool answerReceived = false;
        bool userClosed = false;
        bool documentOpen = false;
        bool documentClosed = false;
        bool ending = false;
        nlohmann::json lastResult;
    };

    struct Impl {
        std::string vdiskRoot;
        std::string drive;
        std::string pluginName;
        std::string pluginUrl;
        int32_t maxSessions = 1;
        bool authorRole = false;
        std::shared_ptr<cv_wpssdk::WpsSdk> settingsSdk;
        std::shared_ptr<cv_wpssdk::WpsSdk> sdk;

        std::mutex mutex;
        std::map<int32_t, ClientSession> clients;
        std::map<std::string, int32_t> slotBySid;
        std::string currentSid;
        EventHandler eventHandler;
        bool mounted = false;
    };

    // What copying a saved document back needs, taken from the client session.
    struct BackcopyRequest {
        std::string sessionDir;
        std::string vdiskRoot;
        std::string questionId;
        std::string safeName;
        std::string materialName;
        std::string stddocName;
        std::string answerName;
        int32_t mode = 0;
    };
    // An event the back-copy reports before the message's own ("asset-missing").
    struct ExtraEvent {
        std::string name;
        nlohmann::json payload;
    };

    explicit WpsDriver(const WpsDriverSettings& settings);
    ~WpsDriver() override;
    WpsDriver(const WpsDriver&) = delete;
    WpsDriver& operator=(const WpsDriver&) = delete;

    DriverInfo describe() override;
    bool checkEnvironment(std::string* reason) override;
    bool isAlive(const std::string& sid, std::string* reason) override;
    bool documentState(const std::string& sid, bool* open) override;
    void open(const OpenRequest& request, OpCompletion completion) override;
    void save(const SaveRequest& request, OpCompletion completion) override;
    void assess(const AssessRequest& request, OpCompletion completion) override;
    void close(const CloseRequest& request, OpCompletion completion) override;
    void onNotification(const AddinMessage& message) override;
    bool emitAction(const std::string& sid, const std::string& name, const nlohmann::json& params) override;
    // Brings back the relay this driver's SDK started when it no longer answers.
    void heartbeat() override;

    // Where the add-in's events go (the programs wire it to the engine's notify).
    void setEventHandler(EventHandler handler);
    bool hasEventHandler() const;

    void openImpl(const OpenRequest& request, OpCompletion& completion);
    void closeImpl(const std::string& sid, const CloseRequest& request, OpCompletion& completion);
    void assessImpl(const std::string& sid, const AssessRequest& request, OpCompletion& completion);

    // The slots the SDK lists as existing clients; false when the listing fails.
    bool liveClients(std::set<int32_t>* slots);
    // The same over a getClientsInfo result: its "data" object (or the result itself without
    // one), digit-only member names. False for a failure code or a "data" that is no object.
    static bool parseClientListing(const nlohmann::json& listing, std::set<int32_t>* slots);
    bool isClientLive(const std::string& sid);
    void removeClient(int32_t slot);
    // The session of sid; with an empty or unknown sid the current one, else the only one.
    bool findClient(const std::string& sid, int32_t* slot, ClientSession* session);
    static std::string makeAnswerName(const std::string& sid, int32_t questionType, const std::string& questionId,
                                      const std::string& extension);
    void rollbackOpen(const std::string& msgKey, const std::string& detail, OpCompletion& completion);
    // Takes `mounted` and, when the driver had the drive mapped, removes the mapping; a failure
    // is logged as failureLine followed by the drive and the error.
    static void releaseDrive(Impl& impl, const char* failureLine);

    // An add-in message for a slot as the SDK delivers it ({"msgName", "msgData"}).
    static void onAddinMessage(const std::shared_ptr<Impl>& impl, int32_t slot, const nlohmann::json& message);
    // After a save: copies the saved document from the work area into the session's folders;
    // every role left without a file adds an "asset-missing" to `extra`.
    static void backcopy(const BackcopyRequest& request, const std::string& event, const nlohmann::json& data,
                         std::vector<ExtraEvent>* extra);
    // The saved document: the message's "filePath" when it lies inside the work area, else the
    // newest fitting file of the scanned folder; empty when there is none.
    static std::string resolveSource(const BackcopyRequest& request, const std::string& scannedDir,
                                     const nlohmann::json& data);
    // Called by open between sending the first action and returning (tests widen that window).
    static void setOpenPauseForTest(std::function<void()> pause);
    // Replaces the SDK's answer to the actions of open and assess while it returns a non-null
    // result (tests make the SDK refuse a send); empty: the SDK alone.
    using ActionRefusal = std::function<nlohmann::json(int32_t slot, const nlohmann::json& action)>;
    static void setActionRefusalForTest(ActionRefusal refusal);
    // The SDK's sendAction, unless a test refusal answers first.
    static nlohmann::json sendAction(cv_wpssdk::WpsSdk& sdk, int32_t slot, const nlohmann::json& action);

    // File safety around documents the office suite may hold open.
    static void clearDirChecked(const std::string& dir);
    static bool copyWithRetry(const std::string& source, const std::string& destination, std::string* error);
    static void probeFileLock(const std::string& path);
    static void probeFileLockAsync(const std::string& path);
    static bool copyDirRecursive(const std::string& source, const std::string& target);

    // Ends the office processes before a deployment or at an environment reset, and logs what
    // still runs. `procRoot` lets tests list a fixture process table.
    static void recycleWpsProcesses(const std::string& why);
    static std::string findWpsProcesses(const std::string& procRoot = "/proc");

    std::shared_ptr<Impl> impl() const { return impl_; }

private:
    std::shared_ptr<Impl> impl_;
};

std::shared_ptr<IOpDriver> makeWpsDriver(const WpsDriverSettings& settings);

} // namespace cv_op
