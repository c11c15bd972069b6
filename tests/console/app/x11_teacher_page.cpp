// The console opens its teacher page in Chromium by itself: under the tests' own desktop (Xvfb,
// openbox, trayer), with the teacher page on a loopback server of the test, the tray's launcher
// starts the browser and hears back; a termination signal closes the page before the console
// ends. Skipped without the desktop programs or Chromium.
#include "tests/support/test_support.h"
#include "tests/support/x_desktop.h"
#include "common/httplib_serve.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <QElapsedTimer>
#include <QProcess>
#include <QRegularExpression>
#include <QThread>

#include <csignal>
#include <functional>
#include <string>
#include <thread>

namespace {

std::string bin(const char* name) { return cv_test::binaryDir() + "/bin/" + name; }

bool waitFor(const std::function<bool()>& done, int ms) {
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > ms) return false;
        QThread::msleep(100);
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

// Whether a client window of the desktop has `title` in its name.
bool windowShown(const cv_test::XDesktop& desktop, const std::string& title) {
    const std::string list = desktop.run({"xprop", "-root", "_NET_CLIENT_LIST"});
    const QRegularExpression hex(QStringLiteral("0x[0-9a-fA-F]+"));
    auto it = hex.globalMatch(QString::fromStdString(list.substr(list.find('#') == std::string::npos ? list.size() : list.find('#'))));
    while (it.hasNext()) {
        const std::string id = it.next().captured(0).toStdString();
        if (desktop.run({"xprop", "-id", id, "_NET_WM_NAME"}).find(title) != std::string::npos) return true;
    }
    return false;
}

TEST(TeacherPageE2E, TheConsoleOpensItsPageInChromiumAndClosesItOnSigterm) {
    cv_test::XDesktop desktop;
    std::string why;
    if (!desktop.start({true, 1280, 800}, &why)) CV_SKIP_OR_FAIL(why);
    cv_test::TempDir tmp("cve2epage");
    const std::string chromium = cv_test::quietChromium(tmp.path(), &why);
    if (chromium.empty()) CV_SKIP_OR_FAIL(why);

    // The teacher page.
    const std::string title = "QuorinTeacherPageE2E";
    httplib::Server pages;
    pages.Get("/teacher", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content("<!doctype html><html><head><meta charset=\"utf-8\"><title>" + title + "</title></head><body>teacher</body></html>",
                        "text/html; charset=utf-8");
    });
    const int pagePort = pages.bind_to_any_port("127.0.0.1");
    ASSERT_GT(pagePort, 0);
    std::thread pageThread = cv_common::serveInBackground(pages);
    struct Join {
        httplib::Server& s;
        std::thread& t;
        ~Join() {
            s.stop();
            t.join();
        }
    } join{pages, pageThread};

    // The platform the console checks at start-up.
    QProcess sim;
    const int simPort = cv_test::freeLoopbackPort();
    sim.setProcessChannelMode(QProcess::MergedChannels);
    sim.start(QString::fromStdString(bin("cv_central_sim")), {QStringLiteral("--port"), QString::number(simPort)});
    QByteArray simOut;
    ASSERT_TRUE(waitFor(
        [&] {
            sim.waitForReadyRead(50);
            simOut += sim.readAll();
            return simOut.contains("[central-sim] listening on");
        },
        10000))
        << simOut.toStdString();

    const std::string appRoot = tmp.path() + "/data/corvelware/cv_mivo";
    const int port = cv_test::freeLoopbackPort();
    ASSERT_TRUE(cv_test::writeFile(appRoot + "/cv_cfg/cv_mivo.ini",
                                   "[center]\nserver_addr=http://127.0.0.1:" + std::to_string(simPort) +
                                       "\nweb_teacher_url=http://127.0.0.1:" + std::to_string(pagePort) + "/teacher\n"
                                       "[httpserver]\nport=" + std::to_string(port) + "\nbind_address=127.0.0.1\n"
                                       "[browser]\nbrowser_path=" + chromium + "\ntitle_match=" + title + "\n"));
    const auto systemLog = [&] { return cv_test::readFile(appRoot + "/logs/mivo_system.log"); };
    const auto logHas = [&](const std::string& s, int ms) {
        return waitFor([&] { return systemLog().find(s) != std::string::npos; }, ms);
    };

    QProcess console;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("LOCALAPPDATA"), QString::fromStdString(tmp.path() + "/data"));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), QString::fromStdString(tmp.path()));
    env.insert(QStringLiteral("TMPDIR"), QString::fromStdString(tmp.path()));
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    env.insert(QStringLiteral("DISPLAY"), QString::fromStdString(desktop.display()));
    console.setProcessEnvironment(env);
    console.setProcessChannelMode(QProcess::MergedChannels);
    console.start(QString::fromStdString(bin("cv_mivo")), {QStringLiteral("--no-update")});
    ASSERT_TRUE(console.waitForStarted(5000));

    // Started by the tray's own open, and the result came back to the tray.
    ASSERT_TRUE(logHas("教师页打开完成:", 40000)) << console.readAll().toStdString() << "\n" << systemLog();
    const std::string log = systemLog();
    const std::string::size_type at = log.find("browser: launched pid= ");
    ASSERT_NE(at, std::string::npos) << log;
    const int browserPid = std::stoi(log.substr(at + 23));
    ASSERT_GT(browserPid, 0);
    EXPECT_NE(log.find("browser: detected  " + chromium + "  source= config"), std::string::npos) << log;
    EXPECT_TRUE(waitFor([&] { return windowShown(desktop, title); }, 30000)) << "the teacher page never showed";

    ::kill(static_cast<pid_t>(console.processId()), SIGTERM);
    ASSERT_TRUE(console.waitForFinished(20000));
    EXPECT_EQ(console.exitCode(), 0);
    EXPECT_NE(systemLog().find("exit: closed pages= 1"), std::string::npos) << systemLog();
    EXPECT_TRUE(waitFor([&] { return !windowShown(desktop, title); }, 20000)) << "the window stayed";
    EXPECT_TRUE(waitFor([&] { return ::kill(browserPid, 0) != 0; }, 20000)) << "the browser stayed";
    stop(sim);
}

} // namespace
