// The updater program's own files and its readers of what the console writes:
//
//   {dataRoot}/.update/{app}/journal.json (+ .bak, the previous content)   the install transaction
//   {updateDir}/status.json                                               written for the console
//   {updateDir}/decision.json, drain.done                                 read from the console
//   {updateDir}/health.{txid}.ok                                          read from the self-check
//   {updateDir}/rejected_target.json                                      a release that was rolled back
//
// Every reader takes the file's text, refuses anything but the exact form (bounded JSON) and
// never throws; the writers go through writeJsonFileAtomic. No state, no locks.
#pragma once

#include "common/update/handoff_files.h"
#include "common/update/update_paths.h"

#include <cstdint>
#include <string>

namespace cv_update {

struct Journal {
    std::string txid;
    std::string phase;     // "switching", "switched", "healthy", "rolling_back"
    std::string root;      // the install root R
    std::string newTree;   // <parent>/.<name>.cv_new.<txid>
    std::string oldTree;   // <parent>/.<name>.cv_old.<txid>
    VersionRef current;    // the identity R had before the switch
    VersionRef target;     // the identity of the new tree
    int64_t switchedAt = 0;   // Unix ms, 0 before the switch
    int64_t updatedAt = 0;    // Unix seconds
};

// Moves the previous journal's content to journal.json.bak, then writes the journal.
bool writeJournal(const UpdatePaths& paths, const Journal& journal, std::string* error = nullptr);
bool parseJournal(const std::string& text, Journal* out, std::string* error = nullptr);
// journal.json, else journal.json.bak; false when neither parses.
bool readJournal(const UpdatePaths& paths, Journal* out, std::string* error = nullptr);
// Removes both files; false when one stays.
bool removeJournal(const UpdatePaths& paths);

// {"schema":1,"app","txid","action":"apply"|"cancel","at"}.
bool parseDecision(const std::string& text, Decision* out, std::string* error = nullptr);
// {"txid":"...","at":n}.
bool parseDrainDone(const std::string& text, std::string* txid, int64_t* at, std::string* error = nullptr);

// The self-check's health file as the updater checks it.
struct HealthRecord {
    std::string app, txid, nonce, version, build;
    std::string installVersion, installBuild;   // install_build as text (a number is printed)
    bool allChecksTrue = false;                 // "checks" present, not empty, every member true
    int64_t at = 0;                             // Unix seconds
};
bool parseHealthRecord(const std::string& text, HealthRecord* out, std::string* error = nullptr);

// status.json in the form readStatus reads.
std::string statusJsonText(const UpdateStatus& status);
bool writeStatusFile(const std::string& path, const UpdateStatus& status, std::string* error = nullptr);

// {"schema":1,"version","build","at"}: the target the updater rolled back.
bool writeRejectedTarget(const std::string& path, const VersionRef& target, std::string* error = nullptr);
bool parseRejectedTarget(const std::string& text, VersionRef* out);

// A transaction id: 16 lower-case hex digits from the system's random source.
std::string newTxid();

} // namespace cv_update
