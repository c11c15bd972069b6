// The console's side of the files it shares with the updater program while that works:
// readStatus turns one sample of "status.json" into an UpdateStatus (or says exactly why it
// cannot), writeDecision writes "decision.json" with "apply" or "cancel".
//
//   cv_update::UpdateStatus st;
//   std::string err;
//   switch (cv_update::readStatus(paths.statusJson(), &st, &err)) { ... }
//
// Both are plain functions without state; the update stage holds them as replaceable hooks of
// exactly these signatures. readStatus never logs.
#pragma once

#include <cstdint>
#include <string>

namespace cv_update {

struct VersionRef {
    std::string version;
    std::string build;
};

struct UpdateStatus {
    int schema = 1;
    std::string app;
    std::string txid;
    std::string phase;
    std::string kind;
    VersionRef current;
    VersionRef target;
    int64_t packageSize = 0;
    int64_t packageDownloaded = 0;
    std::string installerUrl;
    std::string installerVersion;
    std::string installerBuild;
    int64_t installerSize = 0;
    std::string installerSha256;
    int64_t progressReceived = 0;
    int64_t progressTotal = 0;
    int64_t progressPercent = 0;   // 0..100
    int64_t progressBytesPerSec = 0;
    bool hasProgress = false;
    std::string message;
    std::string error;
    std::string updateBaseUsed;
    int updateTierUsed = 0;
    std::string updateTierName;
    int64_t updatedAt = 0;         // Unix seconds of the sample
};

enum class StatusReadStatus : int { Ok = 0, NotFound = 1, Invalid = 2 };

// One of the 25 phase words the updater writes (exact, case-sensitive).
bool isKnownPhase(const std::string& phase);

// On Ok the whole record goes to *out and *error is cleared; on failure *out is untouched and
// *error (when given) holds the reason.
StatusReadStatus readStatus(const std::string& path, UpdateStatus* out, std::string* error);
// The same for a sample's text (Ok or Invalid).
StatusReadStatus parseStatus(const std::string& text, UpdateStatus* out, std::string* error);

struct Decision {
    int schema = 1;
    std::string app;
    std::string txid;
    std::string action;   // "apply" or "cancel"
    int64_t at = 0;       // Unix seconds
};

// Writes {"schema","app","txid","action","at"} with a two-space indent and one line feed through
// writeJsonFileAtomic. Refuses a schema other than 1 and any other action.
bool writeDecision(const std::string& path, const Decision& decision, std::string* error);

} // namespace cv_update
