// Self-check mode: `cv_mivo --self-check --txid <id> --expect-version <v> --expect-build <b>
// --nonce <n>`, run by the updater program to verify a freshly installed console without starting
// it.
//
// The checks (configuration present, exam databases readable, install folder and executable
// present, not a build tree) go into the health file <dataRoot>/update/<app>/health.<txid>.ok,
// compact JSON:
//   {"schema":1, "app", "txid", "nonce", "mode":"binary", "version", "build",
//    "install_version", "install_build" (number when it is an integer, else text),
//    "checks":{"config","db","files","entry","not_development_tree"}, "pid", "at"}
// The first failing check is also written to last_failure.json in the same folder. Failed checks
// do not change the exit code: only a missing or unusable identifier (2) and an unwritable health
// file (16) do.
//
// No tray, HTTP server, message catalogue or start-up steps run in this mode. It is the only place
// where an exam database may be opened with the plain "QSQLITE" driver (when the cipher driver or
// the database key is missing).
#pragma once

#include <string>

namespace cv_mivo {

// All texts UTF-8.
struct SelfCheckOptions {
    std::string installRoot;    // the folder of the running executable
    std::string dataRoot;       // PathCfg::orgRoot(): holds the update folders
    std::string app;            // "cv_mivo"
    std::string txid;           // becomes part of the health file's name: must pass MivoPathCfg::isValidId
    std::string expectVersion;  // echoed into the health file
    std::string expectBuild;    // echoed into the health file
    std::string nonce;          // echoed into the health file
    std::string entry;          // empty: the running executable itself
    std::string staticDir;      // empty: installRoot + "/cv_tarn/static" (optional)
    std::string dbRoot;         // empty: PathCfg appRoot of corvelware/cv_mivo + "/cv_data/users"
};

struct SelfCheckResult {
    int code = 1;            // the process exit code
    std::string message;     // shown on failure
    std::string healthPath;  // the health file written on success
};

SelfCheckResult runSelfCheck(const SelfCheckOptions& options);

// The configuration check: the built-in template ":/config/<app>.ini", else the user file
// <cfgDir>/<app>.ini. Errors: "config not readable: <path>",
// "config not found (qrc=<resource>, user=<path>)".
bool checkConfigPresent(const std::string& app, std::string* error = nullptr);

// Probes every file named "service.db" below dbRoot (default as in SelfCheckOptions). A missing
// root passes. The first failing probe ends the walk with its error text.
bool checkServiceDatabases(const std::string& dbRoot, std::string* error = nullptr);

// Opens one database (with the cipher driver and the key store's database key when both are
// there, else "QSQLITE") and reads sqlite_master; the error text is the driver's.
bool tryOpenServiceDb(const std::string& path, std::string* error = nullptr);

// Writes <dataRoot>/update/<app>/last_failure.json {schema, app, reason, message, at}; does
// nothing when dataRoot or app is empty. A write failure is only logged.
void writeLastFailure(const std::string& dataRoot, const std::string& app, const std::string& reason,
                      const std::string& message);

} // namespace cv_mivo
