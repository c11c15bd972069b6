// The office add-in's messages: each becomes a driver event for the engine, after the session's
// flags moved and, for a save, after the saved document was copied back from the work area into
// the session's folders (see wps_driver.h).
#include "op/driver/wps_driver.h"

#include "common/cv_file.h"
#include "common/cv_log.h"
#include "common/file_lock_diag.h"
#include "op/driver/json_for_log.h"
#include "op/driver/wps_files.h"
#include "op/session/op_http.h"
#include "op/session/op_types.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <thread>

namespace cv_op {

namespace {

constexpr size_t kLogLimit = 200;

struct EventRow {
    const char* message;
    const char* event;
};

constexpr EventRow kEvents[] = {
    {"OpenFileFinished", "open-finished"},
    {"UploadMaterial", "material-saved"},
    {"SaveResource", "resource-saved"},
    {"SaveMaterial", "resource-saved"},
    {"UploadStd", "stddoc-saved"},
    {"AddResource", "resource-open"},
    {"AddMaterial", "resource-open"},
    {"ShowResource", "resource-open"},
    {"ShowMaterial", "resource-open"},
    {"QuestionAnswer", "answer-saved"},
    {"QuitQuestionAnswer", "answer-quit"},
    {"QuitEditAnswer", "edit-closed"},
    {"InitAnswerFile", "answer-file-reset"},
    {"InitAnswerFileAndRuleItems", "answer-file-reset-rule-items"},
    {"QuitWps", "user-closed"},
};

int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

int64_t steadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// A regular file of a folder as lstat sees it.
struct Entry {
    std::string name;
    int64_t size = 0;
    int64_t mtimeSec = 0;
    int64_t mtimeMs = 0;
};

// The folder's regular files (links and folders left out), in name order.
std::vector<Entry> regularFiles(const std::string& dir) {
    std::vector<Entry> out;
    std::vector<std::string> names;
    if (dir.empty() || !cv_common::CvFile::listDir(dir, names)) return out;
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        struct stat st {};
        if (::lstat(joinPath(dir, name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        Entry e;
        e.name = name;
        e.size = static_cast<int64_t>(st.st_size);
        e.mtimeSec = static_cast<int64_t>(st.st_mtim.tv_sec);
        e.mtimeMs = e.mtimeSec * 1000 + static_cast<int64_t>(st.st_mtim.tv_nsec / 1000000);
        out.push_back(std::move(e));
    }
    return out;
}

bool startsWith(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

// The newest file (whole seconds) whose name starts with `prefix`; the first in name order wins
// a tie. Empty when none fits.
std::string newestWithPrefix(const std::string& dir, const std::vector<Entry>& files, const std::string& prefix) {
    const Entry* best = nullptr;
    for (const Entry& e : files) {
        if (!startsWith(e.name, prefix)) continue;
        if (!best || e.mtimeSec > best->mtimeSec) best = &e;
    }
    return best ? joinPath(dir, best->name) : std::string();
}

std::string realPathOf(const std::string& path) {
    if (path.empty()) return std::string();
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (!resolved) return std::string();
    std::string out(resolved);
    ::free(resolved);
    return out;
}

bool endsWith(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The five newest regular files of a folder, newest first, as name:size:mtimeMs.
std::string listingOf(const std::string& dir) {
    std::vector<Entry> files = regularFiles(dir);
    std::stable_sort(files.begin(), files.end(), [](const Entry& a, const Entry& b) { return a.mtimeMs > b.mtimeMs; });
    std::string out;
    for (size_t i = 0; i < files.size() && i < 5; ++i) {
        if (i) out += ", ";
        out += files[i].name + ":" + std::to_string(files[i].size) + ":" + std::to_string(files[i].mtimeMs);
    }
    return out;
}

struct Reading {
    int64_t size = -1;
    int64_t mtimeSec = -1;
    bool operator==(const Reading& o) const { return size == o.size && mtimeSec == o.mtimeSec; }
};

Reading readingOf(const std::string& path) {
    struct stat st {};
    Reading r;
    if (::stat(path.c_str(), &st) == 0) {
        r.size = static_cast<int64_t>(st.st_size);
        r.mtimeSec = static_cast<int64_t>(st.st_mtim.tv_sec);
    }
    return r;
}

// Waits (50 ms steps, 500 ms at most) until two readings in a row agree on a non-empty file.
void settle(const std::string& path) {
    Reading previous = readingOf(path);
    for (int waited = 0; waited + 50 <= 500; waited += 50) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const Reading current = readingOf(path);
        if (current.size > 0 && current == previous) return;
        previous = current;
    }
}

struct BackcopyRole {
    std::string role;
    std::string targetDir;
    std::string expected;
};

void reportMissing(const BackcopyRole& role, const std::string& scannedDir, const std::string& error,
                   std::vector<WpsDriver::ExtraEvent>* extra) {
    CVLOG_WARN << "[wps_driver] backcopy missing role=" + role.role + " expected=" + role.expected +
                      " scannedDir=" + scannedDir + " targetDir=" + role.targetDir +
                      (error.empty() ? std::string() : " err=" + error);
    nlohmann::json payload = {
        {"role", role.role}, {"expected", role.expected}, {"scannedDir", scannedDir}, {"targetDir", role.targetDir}};
    if (!error.empty()) payload["err"] = error;
    if (extra) extra->push_back({"asset-missing", std::move(payload)});
}

// The message's name ("msgName" when it is a string) and data ("msgData", a text holding an
// object parsed when it can be).
std::string messageName(const nlohmann::json& message) {
    if (!message.is_object()) return std::string();
    auto it = message.find("msgName");
    return it != message.end() && it->is_string() ? it->get<std::string>() : std::string();
}

nlohmann::json messageData(const nlohmann::json& raw) {
    if (raw.is_string()) {
        const std::string& text = raw.get_ref<const std::string&>();
        if (!text.empty() && text[0] == '{') {
            nlohmann::json parsed;
            if (parseJsonText(text, &parsed)) return parsed;
        }
    }
    return raw;
}

// The common body of the SDK callback and slot 9.
void handleMessage(WpsDriver::Impl& impl, int32_t slot, const std::string& name, const nlohmann::json& data,
                   bool withLogs) {
    const std::string event = addinEventName(name);
    if (event.empty()) {
        if (withLogs)
            CVLOG_INFO << "wps driver: addin msg index=" + std::to_string(slot) + " name=" + name +
                              " payload=" + jsonForLog(data, kLogLimit) +
                              (isKnownAddinMessage(name) ? " (known, not wired yet)" : " (unknown, ignored)");
        return;
    }
    std::string sid;
    bool due = false;
    WpsDriver::BackcopyRequest request;
    WpsDriver::EventHandler handler;
    {
        std::lock_guard<std::mutex> g(impl.mutex);
        auto it = impl.clients.find(slot);
        if (it == impl.clients.end()) {
            if (withLogs)
                CVLOG_WARN << "wps driver: addin msg dropped (no client mapping) index=" + std::to_string(slot) +
                                  " name=" + name;
            return;
        }
        WpsDriver::ClientSession& s = it->second;
        sid = s.sid;
        if (event == "open-finished") {
            s.openFinished = true;
            if (!s.documentClosed) s.documentOpen = true;
        } else if (event == "answer-saved" || event == "answer-quit") {
            s.answerReceived = true;
            if (!s.documentClosed) s.documentOpen = true;
            s.lastResult = data.is_object() && data.contains("result") ? data["result"] : data;
            if (event == "answer-quit") {
                s.documentOpen = false;
                s.documentClosed = true;
            }
        } else if (event == "user-closed") {
            s.userClosed = true;
            s.documentOpen = false;
            s.documentClosed = true;
        }
        const bool saves = event == "answer-saved" || event == "answer-quit" || event == "material-saved" ||
                           event == "stddoc-saved";
        due = saves && s.mode != kModeTest && !s.sessionDir.empty() && !s.vdiskRoot.empty();
        if (due) {
            request.sessionDir = s.sessionDir;
            request.vdiskRoot = s.vdiskRoot;
            request.questionId = s.questionId;
            request.safeName = s.safeName;
            request.materialName = s.materialName;
            request.stddocName = s.stddocName;
            request.answerName = s.answerName;
            request.mode = s.mode;
        }
        handler = impl.eventHandler;
    }
    std::vector<WpsDriver::ExtraEvent> extra;
    if (due) WpsDriver::backcopy(request, event, data, &extra);
    if (!handler) return;
    for (const WpsDriver::ExtraEvent& e : extra) handler(sid, e.name, e.payload);
    handler(sid, event, data);
}

} // namespace

std::string addinEventName(const std::string& msgName) {
    for (const EventRow& row : kEvents) {
        if (msgName == row.message) return row.event;
    }
    return std::string();
}

bool isKnownAddinMessage(const std::string& msgName) {
    return !addinEventName(msgName).empty() || msgName == "SaveAnswer" || msgName == "QuestionTest";
}

void WpsDriver::onAddinMessage(const std::shared_ptr<Impl>& impl, int32_t slot, const nlohmann::json& message) {
    if (!impl) return;
    const std::string name = messageName(message);
    if (name.empty()) {
        CVLOG_WARN << "wps driver: addin msg without msgName index=" + std::to_string(slot) +
                          " raw=" + jsonForLog(message, kLogLimit);
        return;
    }
    const nlohmann::json data =
        messageData(message.contains("msgData") ? message["msgData"] : nlohmann::json());
    handleMessage(*impl, slot, name, data, true);
}

void WpsDriver::onNotification(const AddinMessage& message) {
    if (!impl_ || message.msgName.empty()) return;
    handleMessage(*impl_, message.clientIndex, message.msgName, messageData(message.msgData), false);
}

std::string WpsDriver::resolveSource(const BackcopyRequest& request, const std::string& scannedDir,
                                     const nlohmann::json& data) {
    if (data.is_object()) {
        auto it = data.find("filePath");
        if (it != data.end() && it->is_string()) {
            const std::string& given = it->get_ref<const std::string&>();
            if (!given.empty() && !endsWith(given, "..")) {
                // Both sides resolved, links included: a path that only looks as if it were in
                // the work area does not leave it.
                const std::string path = realPathOf(given);
                const std::string root = realPathOf(request.vdiskRoot);
                struct stat st {};
                if (!path.empty() && !root.empty() && path.size() > root.size() && startsWith(path, root) &&
                    (path[root.size()] == '/' || path[root.size()] == '\\') && ::stat(path.c_str(), &st) == 0 &&
                    S_ISREG(st.st_mode))
                    return path;
            }
        }
    }
    const std::vector<Entry> files = regularFiles(scannedDir);
    std::string source = newestWithPrefix(scannedDir, files, request.questionId + "_");
    if (!source.empty() || request.mode != kModeAnswer) return source;
    if (!request.answerName.empty()) {
        const size_t dot = request.answerName.rfind('.');
        const std::string stem = dot == std::string::npos ? request.answerName : request.answerName.substr(0, dot);
        source = newestWithPrefix(scannedDir, files, stem);
        if (!source.empty()) return source;
    }
    return newestWithPrefix(scannedDir, files, std::string());
}

void WpsDriver::backcopy(const BackcopyRequest& request, const std::string& event, const nlohmann::json& data,
                         std::vector<ExtraEvent>* extra) {
    if (request.mode == kModeTest) return;
    const bool answerMode = request.mode == kModeAnswer;
    const std::string answerDir = joinPath(request.sessionDir, "answer");
    std::string scannedDir;
    std::vector<BackcopyRole> roles;
    if (event == "material-saved") {
        scannedDir = joinPath(request.vdiskRoot, "material");
        roles.push_back({"material", joinPath(request.sessionDir, "material"), request.materialName});
        if (answerMode) roles.push_back({"answer", answerDir, request.answerName});
    } else if (event == "stddoc-saved") {
        scannedDir = joinPath(request.vdiskRoot, "stddoc");
        roles.push_back({"stddoc", joinPath(request.sessionDir, "stddoc"), request.stddocName});
    } else if ((event == "answer-saved" || event == "answer-quit") && answerMode) {
        scannedDir = joinPath(request.vdiskRoot, "material");
        roles.push_back({"answer", answerDir, request.answerName});
    } else {
        return;
    }
    if (request.sessionDir.empty() || request.vdiskRoot.empty()) {
        for (const BackcopyRole& r : roles) reportMissing(r, scannedDir, "workDir/vdiskRoot unresolved", extra);
        return;
    }
    const std::string source = resolveSource(request, scannedDir, data);
    if (source.empty()) {
        for (const BackcopyRole& r : roles) reportMissing(r, scannedDir, std::string(), extra);
        return;
    }
    const int64_t mtime = fileMtimeMs(source);
    CVLOG_INFO << "[wps_filelock] backcopy begin event=" + event + " src=" + source +
                      " srcStat=" + cv_common::FileLockDiag::identity(source) +
                      " notifyDeltaMs=" + std::to_string(mtime > 0 ? nowMs() - mtime : int64_t(-1)) + " dir=[" +
                      listingOf(scannedDir) + "]";
    settle(source);
    for (const BackcopyRole& r : roles) {
        if (r.expected.empty()) {
            reportMissing(r, scannedDir, "empty target name", extra);
            continue;
        }
        const std::string destination = joinPath(r.targetDir, r.expected);
        const int64_t start = steadyMs();
        std::string error;
        if (!copyWithRetry(source, destination, &error)) {
            probeFileLockAsync(source);
            reportMissing(r, scannedDir, error, extra);
            continue;
        }
        const int64_t size = cv_common::CvFile::fileSize(source);
        CVLOG_INFO << "[wps_driver] backcopy event=" + event + " src=" + source +
                          " size=" + std::to_string(size > 0 ? size : int64_t(0)) + " dst=" + destination +
                          " ms=" + std::to_string(steadyMs() - start);
        const int64_t srcMtime = fileMtimeMs(source);
        if (srcMtime > 0) {
            const int64_t delta = nowMs() - srcMtime;
            if (delta > 3000)
                CVLOG_WARN << "[wps_filelock] backcopy stale-src src=" + source +
                                  " notifyDeltaMs=" + std::to_string(delta) +
                                  " (source unchanged since before the save notice)";
        }
    }
}

} // namespace cv_op
