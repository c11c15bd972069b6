// The generated lab exam the load benches share: the demo exam under one service id with N
// students of a code prefix and loopback addresses of their own, the settings read from the
// environment, and a raw keep-alive POST.
#pragma once

#include "tests/support/scripted/scripted_console.h"

#include <cstdlib>
#include <string>

namespace cv_bench {

// A positive whole number from the environment, else `fallback`.
inline long setting(const char* name, long fallback) {
    const char* v = std::getenv(name);
    if (!v || !*v) return fallback;
    const long n = std::strtol(v, nullptr, 10);
    return n > 0 ? n : fallback;
}

struct LabExam {
    std::string service;   // service id
    std::string codePrefix; // "S3": student codes S31000000, S31000001, ...
    std::string addressPrefix; // "127.1.": student i on 127.1.<i/250>.<i%250+1>
    int idBase = 0;         // roster ids idBase + i

    std::string codeOf(int i) const { return codePrefix + std::to_string(1000000 + i); }
    std::string addressOf(int i) const {
        return addressPrefix + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
    }

    // The demo exam under `service` with `n` generated students.
    cv_script::Json document(int n) const {
        cv_script::Json doc = cv_script::examDocument(service, -3600, 604800, 60);
        const cv_script::Json pattern = doc["studentList"][0];
        doc["studentList"] = cv_script::Json::array();
        for (int i = 0; i < n; ++i) {
            cv_script::Json s = pattern;
            s["id"] = idBase + i;
            s["code"] = codeOf(i);
            s["name"] = "学生" + std::to_string(i + 1);
            s["password"] = "pw" + std::to_string(i);
            s["photo"] = "";
            doc["studentList"].push_back(s);
        }
        return doc;
    }
};

// One HTTP/1.1 POST of a JSON body, as bytes for a raw keep-alive connection.
inline std::string rawPost(const std::string& path, const std::string& body) {
    return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

} // namespace cv_bench
