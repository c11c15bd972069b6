#include "console/app/console_main.h"

#include "common/path_cfg.h"
#include "console/app/exit_codes.h"
#include "console/update/pre_scan.h"
#include "console/app/run_application.h"
#include "console/app/self_check.h"
#include "console/app/startup_runner.h"
#include "common/update/install_tree.h"
#include "common/update/update_paths.h"

#include <QCoreApplication>
#include <QString>

#include <cstdio>
#include <cstring>

namespace cv_mivo {

namespace {

constexpr std::int64_t kPreScanBudgetMs = 10000;

bool is(const char* arg, const char* option) { return std::strcmp(arg, option) == 0; }

std::string* valueField(ConsoleOptions& o, const char* arg) {
    if (is(arg, "--txid")) return &o.txid;
    if (is(arg, "--expect-version")) return &o.expectVersion;
    if (is(arg, "--expect-build")) return &o.expectBuild;
    if (is(arg, "--nonce")) return &o.nonce;
    return nullptr;
}

int printIdentity(const ConsoleOptions& o) {
    attachParentConsole();
    if (o.unknownArgument) {
        std::fputs("cv_mivo: unknown argument for --version\n", stderr);
        std::fflush(stderr);
        return ExitUsage;
    }
    const std::string platform = cv_update::currentPlatform();
    std::printf("{\"schema\":1,\"app\":\"%s\",\"version\":\"%s\",\"build\":\"%s\",\"os-arch\":\"%s\"}\n", kAppId,
                kAppVersion, kAppBuild, platform.c_str());
    std::fflush(stdout);
    return ExitOk;
}

int selfCheckMode(int argc, char** argv, const ConsoleOptions& o) {
    attachParentConsole();
    if (o.unknownArgument || o.missingValue) {
        std::fputs("cv_mivo: --self-check requires --txid <id> --expect-version <v> --expect-build <b> --nonce <n>\n",
                   stderr);
        std::fflush(stderr);
        return ExitUsage;
    }
    QCoreApplication app(argc, argv);
    QCoreApplication::setOrganizationName(QString::fromLatin1(kOrganisation));
    QCoreApplication::setApplicationName(QString::fromLatin1(kAppId));

    std::string exeDir;
    std::string error;
    if (!cv_update::executableDir(&exeDir, &error)) {
        std::fprintf(stderr, "cv_mivo: cannot resolve executable dir: %s\n", error.c_str());
        std::fflush(stderr);
        return ExitExecutableDirNotFound;
    }
    cv_common::PathCfg::instance().init(kOrganisation, kAppId);

    SelfCheckOptions sc;
    sc.installRoot = exeDir;
    sc.dataRoot = cv_common::PathCfg::instance().orgRoot();
    sc.app = kAppId;
    sc.txid = o.txid;
    sc.expectVersion = o.expectVersion;
    sc.expectBuild = o.expectBuild;
    sc.nonce = o.nonce;
    const SelfCheckResult r = runSelfCheck(sc);
    if (r.code == 0) std::printf("cv_mivo: self-check ok, health=%s\n", r.healthPath.c_str());
    else std::fprintf(stderr, "cv_mivo: self-check failed: %s\n", r.message.c_str());
    std::fflush(stdout);
    std::fflush(stderr);
    return r.code;
}

int normalMode(int argc, char** argv, const ConsoleOptions& o) {
    std::string exeDir;
    std::string error;
    if (cv_update::executableDir(&exeDir, &error)) {
        cv_common::PathCfg::instance().init(kOrganisation, kAppId);
        cv_update::PreScanOptions ps;
        ps.installRoot = exeDir;
        ps.dataRoot = cv_common::PathCfg::instance().orgRoot();
        ps.app = kAppId;
        ps.skipFlags = {{o.noUpdate, false, false}};
        ps.waitTimeoutMs = kPreScanBudgetMs;
        const cv_update::PreScanResult r = cv_update::runPreScan(ps);
        if (r.exitNow) return r.exitCode;   // the updater repairs the install tree and relaunches us
    } else {
        std::fprintf(stderr, "cv_mivo: cannot resolve executable dir: %s\n", error.c_str());
    }
    LaunchFlags flags;
    flags.noUpdate = o.noUpdate;
    flags.preScanned = true;
    setLaunchFlags(flags);
    return runApplication(argc, argv);
}

} // namespace

ConsoleOptions parseOptions(int argc, char** argv) {
    ConsoleOptions o;
    if (argc < 2 || !argv) return o;
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i] ? argv[i] : "";
        if (is(arg, "--version")) o.version = true;
        else if (is(arg, "--json")) o.json = true;
        else if (is(arg, "--self-check")) o.selfCheck = true;
        else if (is(arg, "--no-update")) o.noUpdate = true;
        else if (std::string* field = valueField(o, arg)) {
            if (i + 1 >= argc) {
                o.missingValue = true;
                break;
            }
            ++i;
            *field = argv[i] ? argv[i] : "";
        } else {
            o.unknownArgument = true;
        }
    }
    return o;
}

int consoleMain(int argc, char** argv) {
    const ConsoleOptions o = parseOptions(argc, argv);
    if (o.version) return printIdentity(o);
    if (o.selfCheck) return selfCheckMode(argc, argv, o);
    return normalMode(argc, argv, o);
}

} // namespace cv_mivo
