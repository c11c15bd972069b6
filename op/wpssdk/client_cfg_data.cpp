#include "op/wpssdk/client_cfg_data.h"

#include "op/wpssdk/sdk_log.h"

#include <chrono>
#include <cstdint>
#include <limits>
#include <mutex>
#include <random>

namespace cv_wpssdk {

namespace {

std::mutex& idLock() {
    static std::mutex m;
    return m;
}

// Seeded once from the system's random device; used under idLock.
std::mt19937& sharedRandomEngine() {
    static std::mt19937 engine{std::random_device{}()};
    return engine;
}

long long nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

} // namespace

std::string makeGuid() {
    static std::mt19937 engine(static_cast<uint32_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count()));
    std::uniform_int_distribution<int> dist(0, 99999);
    const std::string joined = std::to_string(dist(engine)) + std::to_string(nowMs());
    long long value = 0;
    try {
        value = std::stoll(joined);
    } catch (const std::exception&) {
        value = 0;
    }
    if (value <= 0) return "0";
    static const char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    std::string out;
    while (value > 0) {
        out.insert(out.begin(), digits[value % 36]);
        value /= 36;
    }
    return out;
}

std::string makeUuid() {
    static const char hex[] = "0123456789abcdef";
    std::lock_guard<std::mutex> lock(idLock());
    std::mt19937& engine = sharedRandomEngine();
    std::uniform_int_distribution<int> digit(0, 15);
    std::uniform_int_distribution<int> variant(8, 11);
    std::string out;
    out.reserve(36);
    for (int i = 0; i < 32; ++i) {
        if (i == 8 || i == 12 || i == 16 || i == 20) out.push_back('-');
        if (i == 12) out.push_back('4');
        else if (i == 16) out.push_back(hex[variant(engine)]);
        else out.push_back(hex[digit(engine)]);
    }
    return out;
}

std::string makeStampId() {
    int32_t r = 0;
    {
        std::lock_guard<std::mutex> lock(idLock());
        std::uniform_int_distribution<int32_t> dist(std::numeric_limits<int32_t>::min(),
                                                    std::numeric_limits<int32_t>::max());
        r = dist(sharedRandomEngine());
    }
    return std::to_string(nowMs()) + "_" + std::to_string(r);
}

bool ClientCfgData::init(int index, const std::string& type, const std::string& base, const std::string& plugin) {
    clientId = index;
    clientType = type;
    if (type != "wps" && type != "et" && type != "wpp") {
        WPSSDK_LOG << "[ClientCfgData] invalid clientType: " << type;
        return false;
    }
    baseUrl = base;
    pluginName = plugin;
    guid = makeUuid();
    id = makeStampId();
    businessId = makeGuid();
    WPSSDK_LOG << "[ClientCfgData] initialized: clientId=" << index << ", clientType=" << type << ", guid=" << guid
               << ", businessId=" << businessId;
    return true;
}

} // namespace cv_wpssdk
