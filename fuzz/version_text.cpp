// Fuzz target: version numbers and build numbers (both grammars, ordering) and the time texts of
// the Qt utilities ("yyyy-MM-dd hh:mm:ss" in the exam's zone) and their lenient numbers, as
// manifests, platform replies and stored rows carry them.
#include "common/qt/qt_utils.h"
#include "common/version_number.h"

#include <QJsonValue>
#include <QString>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string all(reinterpret_cast<const char*>(data), size);
    const size_t cut = all.find('\n');
    const std::string a = all.substr(0, cut);
    const std::string b = cut == std::string::npos ? std::string() : all.substr(cut + 1);

    int major = -1, minor = -1, patch = -1;
    if (cv_common::parseVersion(a, &major, &minor, &patch)) {
        if (major < 0 || major > 999 || minor < 0 || minor > 999 || patch < 0 || patch > 999) std::abort();
        const std::string again = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
        bool valid = false;
        if (cv_common::compareVersionsStrict(a, again, &valid) != 0 || !valid) std::abort();
    }
    // Lenient: what does not parse reads as 0.0.0.
    const bool lenient = cv_common::parseVersionLenient(a, &major, &minor, &patch);
    if (major < 0 || minor < 0 || patch < 0) std::abort();
    if (!lenient && (major != 0 || minor != 0 || patch != 0)) std::abort();
    // An order: antisymmetric, and every text equals itself.
    if (cv_common::compareVersions(a, b) != -cv_common::compareVersions(b, a)) std::abort();
    if (cv_common::compareVersions(a, a) != 0) std::abort();
    bool validAb = false, validBa = false;
    const int ab = cv_common::compareVersionsStrict(a, b, &validAb);
    const int ba = cv_common::compareVersionsStrict(b, a, &validBa);
    if (validAb != validBa || ab != -ba) std::abort();
    uint64_t u = 0;
    if (cv_common::parseNonNegativeInt(a, &u) && std::to_string(u).size() > a.size()) std::abort();
    int64_t s = 0;
    if (cv_common::parseNonNegativeInt64(a, &s) && s < 0) std::abort();

    // Time texts: what parses gives a text that parses to the same second.
    const QString text = QString::fromUtf8(a.data(), static_cast<int>(a.size()));
    const int64_t secs = cv_common_qt::textToEpochSecs(text);
    if (secs != 0) {
        const QString canonical = cv_common_qt::epochSecsToText(secs);
        if (cv_common_qt::textToEpochSecs(canonical) != secs) std::abort();
    }
    (void)cv_common_qt::epochSecsToText(static_cast<int64_t>(u));

    // Lenient numbers from texts.
    const double d = cv_common_qt::CvNumber::toDouble(QJsonValue(text));
    if (std::isnan(d)) std::abort();
    (void)cv_common_qt::CvNumber::toInt(QJsonValue(text));
    (void)cv_common_qt::CvNumber::toString(QJsonValue(d));
    return 0;
}
