// The console's entry: parses the command line and runs one of three modes.
//
//   cv_mivo --version [--json]      one JSON identity line, exit 0
//   cv_mivo --self-check --txid <id> --expect-version <v> --expect-build <b> --nonce <n>
//   cv_mivo [--no-update]           normal run (recovery pre-scan, then runApplication)
//
// Unknown arguments end the process with exit code 2 only together with --version or
// --self-check; a normal run ignores them.
#pragma once

#include <string>

namespace cv_mivo {

// Identity of this build.
inline constexpr const char* kAppId = "cv_mivo";
inline constexpr const char* kOrganisation = "corvelware";
inline constexpr const char* kAppVersion = "3.0.0";
inline constexpr const char* kAppBuild = "20261123144802";

struct ConsoleOptions {
    bool version = false;          // --version
    bool json = false;             // --json (accepted; the identity line is JSON anyway)
    bool selfCheck = false;        // --self-check
    bool noUpdate = false;         // --no-update
    bool unknownArgument = false;  // an argument that is none of the eight options
    bool missingValue = false;     // a value option given last, without its value
    std::string txid;              // the bytes as the arguments carry them, unchanged
    std::string expectVersion;
    std::string expectBuild;
    std::string nonce;
};

// Never fails; the flags say what was wrong. The first argument is the program path.
ConsoleOptions parseOptions(int argc, char** argv);

// Binds the standard streams to the parent's console where the platform needs it.
void attachParentConsole();

// Returns the process exit code.
int consoleMain(int argc, char** argv);

} // namespace cv_mivo
