// The generated lab exam the load benches share: the demo exam under one service id with N
// students of a code prefix and loopback addresses of their own, the settings read from the
// environment, a raw keep-alive POST, and each student's requests as runLab plays them.
#pragma once

#include "bench/load_generator.h"
#include "tests/support/scripted/scripted_console.h"

#include <dirent.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace cv_bench {

// A positive whole number from the environment, else `fallback`.
inline long setting(const char* name, long fallback) {
    const char* v = std::getenv(name);
    if (!v || !*v) return fallback;
    const long n = std::strtol(v, nullptr, 10);
    return n > 0 ? n : fallback;
}

// Resident set of `pid` in KiB; -1 when unknown.
inline long rssKiB(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.compare(0, 6, "VmRSS:") == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    return -1;
}

// Every thread of `pid` on the cores `cpus` ("0,1", "0-7"); false when taskset failed.
inline bool pin(pid_t pid, const std::string& cpus) {
    const std::string cmd = "taskset -a -p -c " + cpus + " " + std::to_string(pid) + " > /dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

inline std::string allCpus() {
    const long n = std::max(1L, ::sysconf(_SC_NPROCESSORS_ONLN));
    return "0-" + std::to_string(n - 1);
}

// The online cores that `cpus` (taskset -c syntax: "0,1", "6-7") leaves out, in the same syntax;
// empty when it leaves none.
inline std::string otherCpus(const std::string& cpus) {
    const long n = std::max(1L, ::sysconf(_SC_NPROCESSORS_ONLN));
    std::vector<bool> taken(static_cast<size_t>(n), false);
    size_t at = 0;
    while (at < cpus.size()) {
        const size_t comma = cpus.find(',', at);
        const std::string part = cpus.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
        at = comma == std::string::npos ? cpus.size() : comma + 1;
        const size_t dash = part.find('-');
        const long first = std::strtol(part.c_str(), nullptr, 10);
        const long last = dash == std::string::npos ? first : std::strtol(part.c_str() + dash + 1, nullptr, 10);
        for (long c = std::max(0L, first); c <= last && c < n; ++c) taken[static_cast<size_t>(c)] = true;
    }
    std::string out;
    for (long c = 0; c < n; ++c)
        if (!taken[static_cast<size_t>(c)]) out += (out.empty() ? "" : ",") + std::to_string(c);
    return out;
}

// This process (the load) and its other children (the simulated platform) onto `cpus`, so that
// a console pinned to cores of its own shares them with nothing of the bench's; the console
// `console` is left where it is. False when one could not be pinned.
inline bool pinAllBut(pid_t console, const std::string& cpus) {
    bool ok = pin(::getpid(), cpus);
    if (DIR* proc = ::opendir("/proc")) {
        while (const dirent* entry = ::readdir(proc)) {
            const pid_t pid = static_cast<pid_t>(std::strtol(entry->d_name, nullptr, 10));
            if (pid <= 0 || pid == console) continue;
            std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
            std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            const size_t close = text.rfind(')');
            if (close == std::string::npos) continue;
            char state = 0;
            long parent = 0;
            if (std::sscanf(text.c_str() + close + 1, " %c %ld", &state, &parent) == 2 && parent == ::getpid())
                ok = pin(pid, cpus) && ok;
        }
        ::closedir(proc);
    }
    return ok;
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

// The requests of the lab's students for runLab: log in, start the paper the login named, beat
// (remaining 3000 s), save a blanks answer, hand in. What each login answered is kept per student
// (each student is played by one thread).
inline std::function<std::string(size_t, LabStep, const std::string&)> labRequests(const LabExam& lab, size_t students) {
    struct Session {
        std::vector<std::string> tokens, services;
    };
    auto session = std::make_shared<Session>();
    session->tokens.resize(students);
    session->services.resize(students);
    return [lab, session](size_t i, LabStep step, const std::string& last) -> std::string {
        using cv_script::Json;
        const std::string code = lab.codeOf(static_cast<int>(i));
        if (step == kLogin)
            return rawPost("/api/mivo/student/login",
                           Json{{"studentCode", code}, {"password", "pw" + std::to_string(i)}}.dump());
        if (step == kStart) {
            const Json doc = Json::parse(last, nullptr, false);
            const Json d = doc.is_object() ? doc.value("data", Json::object()) : Json::object();
            const Json cfg = d.value("serviceConfig", Json::object());
            const Json paper = cfg.value("paperId", Json());
            session->tokens[i] = d.value("token", std::string());
            session->services[i] = cfg.value("id", std::string());
            const std::string paperId =
                paper.is_string() ? paper.get<std::string>() : paper.is_null() ? std::string() : paper.dump();
            return rawPost("/api/mivo/student/start", Json{{"serviceId", session->services[i]},
                                                           {"studentCode", code},
                                                           {"token", session->tokens[i]},
                                                           {"paperId", paperId}}
                                                          .dump());
        }
        Json body = {{"serviceId", session->services[i]}, {"studentCode", code}, {"token", session->tokens[i]}};
        switch (step) {
        case kBeat:
            body["remainingSecs"] = 3000;
            return rawPost("/api/mivo/student/heartbeat", body.dump());
        case kAnswer:
            body["questionId"] = "900401";
            body["questionType"] = 4;
            body["answer"] = "CPU,$$$,内存";
            return rawPost("/api/mivo/student/submit/answer", body.dump());
        case kHandIn:
            return rawPost("/api/mivo/student/submit/paper", body.dump());
        default:
            return std::string();
        }
    };
}

} // namespace cv_bench
