// The plain records the run function fills from the profile, the configuration and the command
// line and hands to the parts it wires together. They are copied into their receivers and hold no
// locks or references into what they were filled from (DiscoveryContext excepted: it points at
// objects the run function owns for its whole duration).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace cv_agent {

class ConfigLoader;
class Discovery;
class TrayIcon;

// One teacher console, found by discovery or configured.
struct TeacherEndpoint {
    std::string host;
    int32_t port = 0;
    std::string name;
};

// The student relay's settings.
struct StudentRelayConfig {
    int32_t teacherPort = 29292;
    std::string localPrefix;
    std::string apiPrefix;
    std::vector<std::string> tailWhitelist;     // empty: the relay's built-in list
    bool allowGet = false;
    std::vector<std::string> sysMergeTails;     // POST bodies that receive the system sample
    std::vector<std::string> answerGateTails;   // replies that reset the named question's answer gate
};

// The update checker's settings (minutes for the intervals).
struct UpdateConfig {
    bool enabled = true;
    int32_t check_interval = 360;
    int32_t report_interval = 30;
    std::string policy_override = "none";
    std::string manifest_path;
    std::string appId;
    std::string download_path;
};

// The reporter's settings.
struct ReportConfig {
    std::string appId;
    std::string reportPath;
    std::string agentId;
    std::string version;
    std::string build;
    std::string os;
};

// The six tray callbacks; each may be empty.
struct TrayCallbacks {
    std::function<void()> onOpenStudentPage;
    std::function<void()> onSettings;
    std::function<void(std::function<void(const std::vector<TeacherEndpoint>&)>)> onTrayFindTeacher;
    std::function<void()> onShowInfo;
    std::function<void()> onAbout;
    std::function<void()> onQuit;
};

// The teacher consoles found by discovery and offered by the settings dialog; every access holds
// the mutex.
struct TeacherCandidateList {
    std::mutex mu;
    std::vector<TeacherEndpoint> list;
};

// What the discovery glue works with. The three flags start clear and are only ever set, each
// by an exchange whose old value tells whether this is the first time in the run.
struct DiscoveryContext {
    Discovery* discovery = nullptr;
    ConfigLoader* config = nullptr;
    TeacherCandidateList* candidates = nullptr;
    TrayIcon** tray = nullptr;       // the run function's tray pointer; null in headless mode
    std::atomic<bool> noTeacherReported{false};   // the "no teacher found" notice was shown
    std::atomic<bool> outsideReported{false};     // the outside-every-subnet WARN was logged
    std::atomic<bool> multipleReported{false};    // the several-teachers notice was shown
};

} // namespace cv_agent
