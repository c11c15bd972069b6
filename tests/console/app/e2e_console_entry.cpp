// The cv_mivo program itself: identity and command-line misuse, as the updater sees them.
#include "console/update/update_paths.h"

#include "tests/console/app/app_test_support.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <QProcess>
#include <QStringList>

#include <string>

namespace {

struct ConsoleRun {
    int exitCode = -1;
    std::string out;
    std::string err;
};

ConsoleRun runConsole(const QStringList& args) {
    cv_test::TempDir data("cventry");
    QProcess p;
    p.setProcessEnvironment(cv_app_test::consoleEnvironment(data.path()));
    p.start(QString::fromStdString(cv_test::binaryDir() + "/bin/cv_mivo"), args);
    ConsoleRun r;
    if (!p.waitForFinished(10000)) {
        p.kill();
        p.waitForFinished(1000);
        return r;
    }
    r.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    r.out = p.readAllStandardOutput().toStdString();
    r.err = p.readAllStandardError().toStdString();
    return r;
}

TEST(ConsoleEntryE2E, VersionAndMisuse) {
    const std::string identity = "{\"schema\":1,\"app\":\"cv_mivo\",\"version\":\"3.0.0\",\"build\":\"20261123144802\","
                                 "\"os-arch\":\"" + cv_update::currentPlatform() + "\"}\n";
    struct Case {
        QStringList args;
        int exitCode;
        std::string out;
        std::string err;
    };
    const Case cases[] = {
        {{"--version", "--json"}, 0, identity, ""},
        {{"--version", "--bogus"}, 2, "", "cv_mivo: unknown argument for --version\n"},
        {{"--self-check", "--txid", "t1", "--nonce"}, 2, "",
         "cv_mivo: --self-check requires --txid <id> --expect-version <v> --expect-build <b> --nonce <n>\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.join(QLatin1Char(' ')).toStdString());
        const ConsoleRun r = runConsole(c.args);
        EXPECT_EQ(r.exitCode, c.exitCode);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
    }
}

} // namespace
