// One opened operation question. Shared between the session table, queued jobs and driver
// completions; every member is guarded by `lock`, and every change a status reader must see
// advances `rev` and wakes the waiters of `changed`.
#pragma once

#include "op/session/file_list_cache.h"
#include "op/session/op_types.h"

#include <nlohmann/json.hpp>

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace cv_op {

struct Session {
    std::string sid;
    std::string runId;
    int32_t mode = kModeEditMaterial;
    int32_t state = kStateOpening;
    int32_t questionType = 0;
    std::string questionId;
    std::string questionName;
    std::string content;
    std::string pro;
    std::string baseContent;
    nlohmann::json ruleString;                    // any JSON value; null when there is none
    std::string ruleUrl;
    std::map<std::string, std::string> ruleFields;
    std::string opToken;
    int32_t clientId = 0;
    std::string sessionDir;
    std::string materialUrl;
    std::string resourceUrl;
    std::string stddocUrl;
    std::string pluginName;
    std::string pluginUrl;
    std::map<std::string, std::string> authFields;
    std::map<std::string, nlohmann::json> assets;  // role -> asset record
    uint64_t rev = 0;
    uint64_t uploadSeq = 0;
    nlohmann::json result;
    bool hasResult = false;
    uint64_t resultSeq = 0;
    uint64_t resultSeqAtClose = 0;
    bool resultMarkSet = false;
    bool answerReady = false;
    bool assessInFlight = false;                  // an assessment was posted and has not ended
    bool assessFailed = false;
    bool quitSeen = false;
    bool closeRequested = false;
    bool closeWaitsResult = false;
    int64_t closeDeadlineMs = 0;
    std::string lastError;
    std::string lastErrorDetail;
    std::string lastEvent;
    std::string closeReason;
    int64_t lastShowMsgMs = 0;
    int64_t createdMs = 0;
    int64_t openStartedMs = 0;
    bool docOpen = false;
    bool skipFinalAnswerUpload = false;
    int64_t lastActivityMs = 0;
    int64_t lifetimeSec = 0;
    std::mutex lock;
    std::condition_variable changed;
    FileListCache fileList;                       // the status reply's file listing; its own locks, not `lock`

    // The caller holds `lock`: advances `rev` and wakes every waiter.
    void bumpRev();
    // The caller holds `lock`: the status object (unpruned).
    nlohmann::json statusJson() const;
    // The caller holds `lock`: one object per asset record in role order.
    nlohmann::json assetsJson() const;
    // The caller holds `lock`: stores a result and counts it.
    void storeResult(const nlohmann::json& value);

    // Takes `lock` itself: records a failure (msgKey and detail, or the detail alone when there is
    // no key) with its event, advances `rev`, then logs the event after releasing the lock.
    void setError(const std::string& msgKey, const std::string& detail, const std::string& event);
    // Take `lock` themselves: the role's asset `error` (empty when none), whether its upload is
    // "ok", and a copy of `lastError`.
    std::string assetError(const std::string& role);
    bool assetUploaded(const std::string& role);
    std::string lastErrorCopy();
};

} // namespace cv_op
