// Fuzz target: the monitoring policy's normalisation (the teacher page's request body and the
// stored monitor.json). Every value must land in its range, and the written form must read back
// to itself without a report.
#include "console/service/service_monitor_policy.h"

#include "common/qt/bounded_json_qt.h"

#include <QByteArray>
#include <QJsonDocument>

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<int>(size));
    QJsonParseError err{};
    const QJsonDocument doc = cv_common_qt::parseBoundedJson(bytes, &err);
    if (!doc.isObject())
        return 0;
    bool structural = false;
    const cv_mivo::MonitorPolicy p =
        cv_mivo::ServiceMonitorPolicy::fromJson(doc.object(), nullptr, nullptr, &structural);
    if (p.intervalSecs < 10 || p.intervalSecs > 3600 || p.quality < 1 || p.quality > 100 || p.fps < 1 || p.fps > 5 ||
        p.budgetMb < 2 || p.budgetMb > 200 || p.shortcutList.size() > 100)
        __builtin_trap();
    const QJsonObject written = cv_mivo::ServiceMonitorPolicy::toJson(p);
    QStringList clamped, ignored;
    const cv_mivo::MonitorPolicy back = cv_mivo::ServiceMonitorPolicy::fromJson(written, &clamped, &ignored, &structural);
    if (cv_mivo::ServiceMonitorPolicy::toJson(back) != written || !clamped.isEmpty() || !ignored.isEmpty() || structural)
        __builtin_trap();
    return 0;
}
