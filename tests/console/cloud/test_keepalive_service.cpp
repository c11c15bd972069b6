// The session keep-alive against the simulated platform, with one-second cycles: nothing without
// a logged-in teacher, one session check per cycle with one, three attempts and one warning when
// the platform fails, nothing after stop, and no session id in the clear in any log line.

#include "tests/console/cloud/platform_test_support.h"

#include "common/qt/keepalive_ticker.h"
#include "console/cloud/keepalive_service.h"
#include "tests/support/test_support.h"

#include <QElapsedTimer>
#include <QEventLoop>

#include <memory>
#include <utility>
#include <vector>

using namespace cloudtest;
using cv_mivo::KeepaliveService;

class KeepaliveServiceTest : public CloudSimTest {
protected:
    void TearDown() override {
        // The probe pool's threads (and their connections) end with the service.
        service.reset();
        CloudSimTest::TearDown();
    }

    void make(KeepaliveService::SessionIdProvider provider) {
        service = std::make_unique<KeepaliveService>(std::move(provider));
        service->configure(1, 0);
        QObject::connect(service.get(), &KeepaliveService::probed,
                         [this](int count, int failed) { results.emplace_back(count, failed); });
    }

    // Runs the event loop until `done` holds or `ms` pass.
    static void pumpUntil(const std::function<bool()>& done, int ms) {
        QElapsedTimer t;
        t.start();
        while (!done() && t.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    static void pumpFor(int ms) {
        pumpUntil([] { return false; }, ms);
    }

    std::unique_ptr<KeepaliveService> service;
    std::vector<std::pair<int, int>> results;   // (count, failed) of each probed signal
};

TEST_F(KeepaliveServiceTest, NoTeacherNoRequest) {
    int asked = 0;
    make([&asked] {
        ++asked;
        return QString();
    });
    LogCapture log;
    service->start();
    pumpUntil([&] { return asked >= 3; }, cv_test::kHangGuardMs);
    service->stop(2000);
    const std::string text = log.take();
    EXPECT_GE(asked, 3);               // cycle after cycle
    EXPECT_TRUE(journal().empty());
    EXPECT_EQ(static_cast<int>(results.size()), 0);        // an idle cycle emits nothing
    EXPECT_EQ(text.find("[keepalive]"), std::string::npos);
}

TEST_F(KeepaliveServiceTest, OneSessionCheckPerCycleWithATeacher) {
    const QString id = q(session);
    make([id] { return id; });
    service->start();
    pumpUntil([&] { return static_cast<int>(results.size()) >= 2; }, cv_test::kHangGuardMs);
    service->stop(2000);
    ASSERT_GE(static_cast<int>(results.size()), 2);
    for (const auto& r : results) EXPECT_EQ(r, std::make_pair(1, 0));
    const json checks = calls("/isSessionValid");
    EXPECT_EQ(static_cast<int>(checks.size()), static_cast<int>(results.size()));
    for (const json& c : checks) EXPECT_EQ(c["query"], "JSESSIONID=" + session);

    // After stop nothing more is sent.
    const size_t before = journal().size();
    pumpFor(2500);
    EXPECT_EQ(journal().size(), before);
}

TEST_F(KeepaliveServiceTest, PlatformFaultGivesThreeAttemptsOneFailureAndTheWarning) {
    fault({{"path", "/isSessionValid"}, {"status", 500}, {"times", 3}});
    const QString id = q(session);
    make([id] { return id; });
    LogCapture log;
    service->start();
    pumpUntil([&] { return static_cast<int>(results.size()) >= 1; }, cv_test::kHangGuardMs);
    service->stop(2000);
    const std::string text = log.take();
    ASSERT_GE(static_cast<int>(results.size()), 1);
    EXPECT_EQ(results[0], std::make_pair(1, 1));
    const json checks = calls("/isSessionValid");
    ASSERT_GE(checks.size(), 3u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(checks[i]["status"], 500);
    EXPECT_NE(text.find("[keepalive] 与服务器会话超时，需重新登录 probed= 1 failed= 1"), std::string::npos) << text;
    // Neither the client's trace nor the facade's retry and failure lines show the raw id.
    EXPECT_EQ(text.find(session), std::string::npos) << text;
}

TEST(KeepaliveServiceSettings, ForwardsIntervalAndJitter) {
    ensureApp();
    KeepaliveService service([] { return QString(); });
    service.configure(0, -4);
    EXPECT_EQ(service.ticker()->intervalSec(), 540);
    EXPECT_EQ(service.ticker()->jitterSec(), 0);
    service.configure(9 * 60, 20);
    EXPECT_EQ(service.ticker()->intervalSec(), 540);
    EXPECT_EQ(service.ticker()->jitterSec(), 20);
}
