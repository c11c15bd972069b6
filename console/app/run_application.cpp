#include "console/app/run_application.h"

#include "common/qt/app_instance_manager.h"
#include "common/qt/qt_utils.h"
#include "console/app/console_main.h"
#include "console/app/config/mivo_config.h"
#include "console/app/startup_context.h"
#include "console/app/startup_runner.h"
#include "console/app/startup_table.h"

#include <QApplication>
#include <QFile>
#include <QSize>

#include <memory>

namespace cv_mivo {

namespace {

constexpr int kIconSizes[] = {16, 22, 24, 32, 48, 64, 128, 256};

} // namespace

QString appDisplayName(const QString& appId) {
    if (appId == QLatin1String(kAppId)) return QStringLiteral("Quorin教师端");
    if (appId == QLatin1String(kQuestionAuthoringAppId)) return QStringLiteral("Quorin命题端");
    return appId;
}

QIcon loadIconSet(const QString& stem) {
    QIcon icon;
    bool any = false;
    for (int n : kIconSizes) {
        const QString path = stem + QLatin1Char('_') + QString::number(n) + QStringLiteral(".png");
        if (!QFile::exists(path)) continue;
        icon.addFile(path, QSize(n, n), QIcon::Normal, QIcon::Off);
        any = true;
    }
    if (!any) icon.addFile(stem + QStringLiteral(".png"), QSize(), QIcon::Normal, QIcon::Off);
    return icon;
}

QIcon loadAppIcon() { return loadIconSet(QStringLiteral(":/resource/icon/mivo_teacher")); }

int runApplication(int argc, char** argv) {
    auto app = std::make_unique<QApplication>(argc, argv);
    QApplication::setApplicationName(QString::fromLatin1(kAppId));
    QApplication::setOrganizationName(QString::fromLatin1(kOrganisation));
    QApplication::setApplicationDisplayName(appDisplayName(QApplication::applicationName()));
    QApplication::setApplicationVersion(cv_common_qt::Version::appVersion(QString::fromLatin1(kAppId)));
    QApplication::setQuitOnLastWindowClosed(false);   // only an explicit quit ends the console
    QApplication::setWindowIcon(loadAppIcon());

    auto instanceManager = std::make_unique<cv_common_qt::AppInstanceManager>(
        QApplication::applicationName(), QString::fromLatin1(kSuiteKey), nullptr);   // stage 2 takes the lock

    auto ctx = std::make_unique<StartupContext>(*app, *instanceManager, &MivoConfig::instance());

    int result = 0;
    {
        StartupSteps steps = startupSteps(launchFlags());
        fillStartupSteps(steps, *ctx);
        result = steps.run();   // the steps' undos have emptied the holders they filled
    }   // the table goes first

    // Then the start-up context (the agent-release settings), the instance manager (closing its
    // socket) and the application object.
    ctx.reset();
    instanceManager.reset();
    app.reset();
    return result;
}

} // namespace cv_mivo
