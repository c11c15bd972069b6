// The console's whole start-up against the simulated central platform, as a teacher runs it:
// start, serve, a second start handed to the first, a port that is taken, and a termination
// signal. The console runs under its own X server with a system tray (Xvfb + trayer) when both
// are installed; the parts that need a running console are skipped otherwise.
#include "tests/console/app/app_test_support.h"
#include "tests/support/test_support.h"
#include "tests/support/x_desktop.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <QDateTime>
#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLocalSocket>
#include <QProcess>
#include <QStandardPaths>
#include <QString>
#include <QTcpServer>
#include <QThread>

#include <sys/stat.h>

#include <csignal>
#include <functional>
#include <memory>
#include <string>

#include "common/key_store.h"
#include "console/service/user_service.h"

namespace {

std::string bin(const char* name) { return cv_test::binaryDir() + "/bin/" + name; }

// Polls `done` every 50 ms until it holds or `ms` have passed.
bool waitFor(const std::function<bool()>& done, int ms) {
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > ms) return false;
        QThread::msleep(50);
    }
    return true;
}

void stop(QProcess& p) {
    if (p.state() == QProcess::NotRunning) return;
    p.terminate();
    if (!p.waitForFinished(5000)) {
        p.kill();
        p.waitForFinished(2000);
    }
}

// An X server on a free display number with trayer as its system tray.
class Desktop {
public:
    ~Desktop() {
        stop(trayer_);
        stop(xvfb_);
    }

    // False (with the reason) when Xvfb or trayer is missing or does not come up.
    bool start(std::string* why) {
        const QString xvfb = QStandardPaths::findExecutable(QStringLiteral("Xvfb"));
        const QString trayer = QStandardPaths::findExecutable(QStringLiteral("trayer"));
        if (xvfb.isEmpty() || trayer.isEmpty()) {
            *why = "Xvfb or trayer not installed";
            return false;
        }
        // -displayfd: Xvfb picks a free display number and prints it once it accepts clients.
        xvfb_.start(xvfb, {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"),
                           QStringLiteral("0"), QStringLiteral("1024x768x24"), QStringLiteral("-nolisten"),
                           QStringLiteral("tcp")});
        QByteArray out;
        const bool up = waitFor(
            [&] {
                xvfb_.waitForReadyRead(50);
                out += xvfb_.readAllStandardOutput();
                return out.contains('\n') || xvfb_.state() == QProcess::NotRunning;
            },
            10000);
        if (!up || !out.contains('\n')) {
            *why = "Xvfb did not start";
            return false;
        }
        display_ = QStringLiteral(":") + QString::fromLatin1(out.trimmed());

        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("DISPLAY"), display_);
        trayer_.setProcessEnvironment(env);
        trayer_.start(trayer, {QStringLiteral("--edge"), QStringLiteral("top"), QStringLiteral("--SetDockType"),
                               QStringLiteral("true")});
        if (!trayer_.waitForStarted(5000)) {
            *why = "trayer did not start";
            return false;
        }
        // The tray is there once trayer owns the system-tray selection.
        if (!cv_test::waitForTray(display_.toStdString(), 10000)) {
            *why = "trayer did not take the tray";
            return false;
        }
        return trayer_.state() == QProcess::Running;
    }

    QString display() const { return display_; }

private:
    QProcess xvfb_;
    QProcess trayer_;
    QString display_;
};

// The simulated central platform on a free loopback port.
class Simulator {
public:
    ~Simulator() { stop(p_); }

    bool start() {
        port_ = cv_test::freeLoopbackPort();
        p_.setProcessChannelMode(QProcess::MergedChannels);
        p_.start(QString::fromStdString(bin("cv_central_sim")), {QStringLiteral("--port"), QString::number(port_)});
        QByteArray out;
        return waitFor(
            [&] {
                p_.waitForReadyRead(50);
                out += p_.readAll();
                return out.contains("[central-sim] listening on") || p_.state() == QProcess::NotRunning;
            },
            10000) &&
               out.contains("[central-sim] listening on");
    }

    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

private:
    QProcess p_;
    int port_ = 0;
};

class ConsoleE2E : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        sim_ = new Simulator();
        if (!sim_->start()) {
            delete sim_;
            sim_ = nullptr;
        }
    }
    static void TearDownTestSuite() {
        delete sim_;
        sim_ = nullptr;
    }

    void SetUp() override { ASSERT_NE(sim_, nullptr) << "cv_central_sim did not start"; }

    std::string appRoot() const { return data_.path() + "/corvelware/cv_mivo"; }
    std::string systemLog() const { return cv_test::readFile(appRoot() + "/logs/mivo_system.log"); }

    void writeUserIni(int port) {
        const std::string ini = "[center]\nserver_addr=" + sim_->url() +
                                "\nweb_teacher_url=\n[httpserver]\nport=" + std::to_string(port) +
                                "\nbind_address=127.0.0.1\n";
        ASSERT_TRUE(cv_test::writeFile(appRoot() + "/cv_cfg/cv_mivo.ini", ini));
    }

    // A console process on this test's data root, runtime and temporary folders (so it hands
    // itself only to this test's first console); with a display it runs there (xcb), else
    // offscreen.
    void startConsole(QProcess& p, const QString& display) {
        QProcessEnvironment env = cv_app_test::consoleEnvironment(data_.path());
        if (display.isEmpty()) {
            env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        } else {
            env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
            env.insert(QStringLiteral("DISPLAY"), display);
        }
        p.setProcessEnvironment(env);
        p.setProcessChannelMode(QProcess::MergedChannels);
        p.start(QString::fromStdString(bin("cv_mivo")), {QStringLiteral("--no-update")});
        ASSERT_TRUE(p.waitForStarted(5000));
    }

    bool logHas(const std::string& text, int ms) {
        return waitFor([&] { return systemLog().find(text) != std::string::npos; }, ms);
    }

    static Simulator* sim_;
    cv_test::TempDir data_{"cve2elate"};
};

Simulator* ConsoleE2E::sim_ = nullptr;

size_t countOf(const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

// True when the single-instance listener in `runtimeDir` answers "WHO" within 300 ms.
bool answersWhoPromptly(const std::string& runtimeDir) {
    const QStringList names = QDir(QString::fromStdString(runtimeDir)).entryList(QDir::System | QDir::Hidden);
    for (const QString& name : names) {
        const QString path = QString::fromStdString(runtimeDir) + QLatin1Char('/') + name;
        struct stat st {};
        if (::stat(QFile::encodeName(path).constData(), &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
        QLocalSocket socket;
        socket.connectToServer(path);
        if (!socket.waitForConnected(300)) continue;
        socket.write("WHO\n");
        socket.flush();
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < 300 && !socket.canReadLine()) socket.waitForReadyRead(50);
        if (socket.canReadLine() && socket.readLine().startsWith("corvelware-exclusion ")) return true;
    }
    return false;
}

std::string healthBody(int port) {
    httplib::Client c("127.0.0.1", port);
    c.set_connection_timeout(2);
    c.set_read_timeout(std::chrono::milliseconds(cv_test::kHangGuardMs));
    auto r = c.Get("/api/health");
    return r ? r->body : std::string();
}

TEST_F(ConsoleE2E, StartsServesHandsASecondStartToTheFirstAndEndsCleanlyOnSigterm) {
    Desktop desktop;
    std::string why;
    if (!desktop.start(&why)) CV_SKIP_OR_FAIL(why);

    const int port = cv_test::freeLoopbackPort();
    writeUserIni(port);
    QProcess first;
    startConsole(first, desktop.display());
    const bool ready = logHas("=== cv_mivo ready", 30000);
    ASSERT_TRUE(ready) << "console output:\n" << first.readAll().toStdString() << "\nlog:\n" << systemLog();

    const std::string log = systemLog();
    EXPECT_NE(log.find("=== cv_mivo starting ==="), std::string::npos);
    const std::string::size_type readyAt = log.find("=== cv_mivo ready");
    const std::string readyLine = log.substr(readyAt, log.find('\n', readyAt) - readyAt);
    EXPECT_NE(readyLine.find("port: " + std::to_string(port)), std::string::npos) << readyLine;
    EXPECT_EQ(log.find("system tray not available"), std::string::npos);

    EXPECT_EQ(healthBody(port), R"({"code":"0","data":{"from":"corvelware","version":"3.0.0"},"msg":"ok"})");

    // A second start asks the first to come forward and leaves quietly. It gives the first 300 ms
    // to say who it is; on a loaded machine the first may miss that window (the second then
    // counts it as another program of the suite and waits on its notice), so such a start is
    // ended and tried again, once the first answers its probe promptly.
    QProcess second;
    const std::string runtimeDir = data_.path() + "/xdg-runtime";
    for (int attempt = 0; attempt < 3; ++attempt) {
        EXPECT_TRUE(waitFor([&] { return answersWhoPromptly(runtimeDir); }, 10000));
        const size_t blockedBefore = countOf(systemLog(), "start blocked by another app");
        startConsole(second, desktop.display());
        waitFor([&] {
            return second.waitForFinished(50) || countOf(systemLog(), "start blocked by another app") > blockedBefore;
        }, 20000);
        if (second.state() == QProcess::NotRunning) break;
        stop(second);
    }
    ASSERT_EQ(second.state(), QProcess::NotRunning) << "second console output:\n" << second.readAll().toStdString()
                                                     << "\nlog:\n" << systemLog();
    EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second.exitCode(), 0);
    EXPECT_TRUE(logHas("收到重复启动激活请求", cv_test::kHangGuardMs));
    EXPECT_EQ(first.state(), QProcess::Running);
    EXPECT_FALSE(healthBody(port).empty());

    // SIGTERM takes the way of a confirmed quit.
    ::kill(static_cast<pid_t>(first.processId()), SIGTERM);
    ASSERT_TRUE(first.waitForFinished(20000));
    EXPECT_EQ(first.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(first.exitCode(), 0);
    EXPECT_TRUE(logHas("[signal] SIGTERM received", cv_test::kHangGuardMs));
    EXPECT_EQ(systemLog().find("did not stop within 5s"), std::string::npos);
    EXPECT_TRUE(healthBody(port).empty());
}

TEST_F(ConsoleE2E, APortHeldByAnotherProcessEndsStartUpWithCodeOne) {
    QTcpServer holder;
    ASSERT_TRUE(holder.listen(QHostAddress::LocalHost, 0));
    writeUserIni(holder.serverPort());
    QProcess console;
    startConsole(console, QString());   // ends before the tray: no display needed
    ASSERT_TRUE(console.waitForFinished(30000)) << systemLog();
    EXPECT_EQ(console.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(console.exitCode(), 1) << console.readAll().toStdString();
    const std::string log = systemLog();
    EXPECT_NE(log.find("Failed to start HTTP server"), std::string::npos) << log;
    EXPECT_EQ(log.find("=== cv_mivo ready"), std::string::npos);
}

TEST_F(ConsoleE2E, HealthNamesTheRestoredTeacherWhoseTokenExpiresLast) {
    Desktop desktop;
    std::string why;
    if (!desktop.start(&why)) CV_SKIP_OR_FAIL(why);

    // user.json files as the login route writes them, under the key store's built-in material,
    // which is what the console runs on without a key_store.json.
    ASSERT_TRUE(cv_common::KeyStore::instance().initWith(cv_common::KeyMaterial::builtIn(), "built-in material"));
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    auto save = [&](const char* code, const char* type, const QString& name, qint64 expiresAt) {
        cv_mivo::UserRecord r;
        r.userCode = QString::fromLatin1(code);
        r.userType = QString::fromLatin1(type);
        r.userName = name;
        r.webSessionId = QStringLiteral("ws-") + r.userCode;
        r.token = QString(60, QLatin1Char('c')) + r.userCode.right(4);
        r.createdAt = now - 60;
        r.expiresAt = expiresAt;
        const QString path = QString::fromStdString(appRoot()) + "/cv_data/users/" + r.userCode + "/user.json";
        ASSERT_TRUE(cv_mivo::UserService::instance().saveUser(path, r));
    };
    save("T2026001", "teacher", QStringLiteral("甲老师"), now + 3600);
    save("T2026002", "teacher", QStringLiteral("乙老师"), now + 7200);
    save("T2026003", "teacher", QStringLiteral("丙老师"), now - 10);   // expired
    save("F2026001", "family", QStringLiteral("家长"), 0);

    const int port = cv_test::freeLoopbackPort();
    writeUserIni(port);
    QProcess console;
    startConsole(console, desktop.display());
    const bool ready = logHas("=== cv_mivo ready", 30000);
    const std::string health = ready ? healthBody(port) : std::string();
    stop(console);
    ASSERT_TRUE(ready) << "console output:\n" << console.readAll().toStdString() << "\nlog:\n" << systemLog();

    const QJsonObject reply = QJsonDocument::fromJson(QByteArray::fromStdString(health)).object();
    EXPECT_EQ(reply.value("data").toObject().value("teacherName").toString(), QStringLiteral("乙老师")) << health;
    const std::string log = systemLog();
    EXPECT_NE(log.find("AuthService::restoreAllFromDisk: restored 2 sessions from 4 user dirs"), std::string::npos)
        << log;
    EXPECT_NE(log.find("boot: restored teacher webSessionId into ServerApiClient"), std::string::npos);
}

} // namespace
