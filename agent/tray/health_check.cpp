#include "agent/tray/health_check.h"

#include "agent/tray/client_watchdog.h"
#include "common/bounded_json.h"
#include "common/cv_log.h"
#include "common/platform/net_util.h"
#include "common/version_number.h"

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace cv_agent {

std::string cleanTeacherName(const std::string& raw) {
    std::string name = raw;
    for (char& c : name)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
    const size_t b = name.find_first_not_of(' ');
    if (b == std::string::npos) return std::string();
    const size_t e = name.find_last_not_of(' ');
    name = name.substr(b, e - b + 1);
    if (name.size() <= 64) return name;
    auto continuation = [&](size_t i) { return (static_cast<unsigned char>(name[i]) & 0xC0) == 0x80; };
    size_t cut = 64;
    // Back to the start of the character that byte `cut` belongs to; at most three steps for a
    // well-formed text, and a run of stray continuation bytes is dropped whole.
    while (cut > 0 && continuation(cut)) --cut;
    return name.substr(0, cut);
}

bool readHealthReply(int status, const std::string& body, const std::string& host, int port, HealthInfo* info) {
    if (status != 200) return false;
    const nlohmann::json doc = cv_common::parseBoundedJson(body);
    if (doc.is_discarded() || !doc.is_object()) return false;
    const auto code = doc.find("code");
    if (code == doc.end() || !code->is_string() || code->get<std::string>() != "0") return false;
    const auto data = doc.find("data");
    if (data == doc.end() || !data->is_object()) return false;
    const auto from = data->find("from");
    if (from == data->end() || !from->is_string() || from->get<std::string>() != "corvelware") return false;
    const auto version = data->find("version");
    if (version == data->end() || !version->is_string()) return false;
    const std::string v = version->get<std::string>();
    int major = 0, minor = 0, patch = 0;
    if (!cv_common::parseVersionLenient(v, &major, &minor, &patch)) return false;
    if (cv_common::compareVersions(v, kMinTeacherVersion) < 0) {
        CVLOG_WARN << "[Discovery] teacher" << host + ":" + std::to_string(port) << "rejected: health version" << v
                   << "< minimum" << kMinTeacherVersion;
        return false;
    }
    if (info) {
        info->ok = true;
        const auto name = data->find("teacherName");
        if (name != data->end() && name->is_string()) info->teacherName = cleanTeacherName(name->get<std::string>());
    }
    return true;
}

namespace {

bool loopbackLiteral(const std::string& host) {
    uint32_t v = 0;
    return cv_common::net_util::parseIPv4(host, &v) && (v >> 24) == 127u;
}

} // namespace

bool checkTeacherHealth(const std::string& host, int port, HealthInfo* info) {
    if (info) *info = HealthInfo();
    if (host.empty() || port < 1 || port > 65535) return false;
    if (cv_common::net_util::testNetworksActive() && !loopbackLiteral(host)) return false;
    httplib::Client client(host, port);
    client.set_connection_timeout(0, 300000);
    client.set_read_timeout(2, 0);
    client.set_write_timeout(2, 0);
    int status = 0;
    std::string body;
    bool tooLarge = false;
    bool got = false;
    int finalStatus = 0;
    bool late = false;
    {
        ClientWatchdog watchdog(client, std::chrono::milliseconds(kHealthDeadlineMs));
        const httplib::Result reply = client.Get(
            "/api/health",
            [&](const httplib::Response& head) {
                status = head.status;
                if (head.has_header("Content-Length")) {
                    const std::string len = head.get_header_value("Content-Length");
                    uint64_t n = 0;
                    if (!cv_common::parseNonNegativeInt(len, &n) || n > kMaxHealthBodyBytes) {
                        tooLarge = true;
                        return false;
                    }
                }
                return true;
            },
            [&](const char* data, size_t length) {
                if (body.size() + length > kMaxHealthBodyBytes) {
                    tooLarge = true;
                    return false;
                }
                body.append(data, length);
                return true;
            });
        late = watchdog.finish();
        got = static_cast<bool>(reply);
        if (got) finalStatus = reply->status;
    }
    if (late || tooLarge || !got) return false;
    return readHealthReply(finalStatus ? finalStatus : status, body, host, port, info);
}

} // namespace cv_agent
