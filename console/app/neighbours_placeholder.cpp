// TEMPORARY: see neighbours_placeholder.h.
#include "console/app/neighbours_placeholder.h"

#include "common/path_cfg.h"
#include "common/qt/cv_log_qt.h"
#include "common/qt/qt_utils.h"
#include "common/qt/ui_prompter.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QDialog>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QFont>
#include <QJsonDocument>
#include <QJsonObject>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QStringList>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>
#include <atomic>
#include <chrono>

// =============================================================================================
// TEMPORARY blocks of the late start-up steps and the HTTP set-up (see the header).
// =============================================================================================

#include "common/path_cfg.h"
#include "common/qt/cv_log_qt.h"
#include "console/app/config/mivo_path_cfg.h"
#include "console/app/mivo_message_texts.h"
#include "console/controller/request_guards.h"
#include "console/httpsvr/http_server.h"
#include "console/httpsvr/router.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QJsonDocument>
#include <QTimer>

// --- central server and cloud ----------------------------------------------------------------
namespace cv_mivo {

PollingUploadWorker::PollingUploadWorker(const char* name, QObject* parent) : QObject(parent), name_(name) {}

void PollingUploadWorker::start() {
    if (!timer_) {
        timer_ = new QTimer(this);
        timer_->setInterval(60000);
        connect(timer_, &QTimer::timeout, this, [this] { poll(); });
    }
    timer_->start();
    poll();
}

void PollingUploadWorker::poll() {
    if (stopRequested_.load()) return;
    polls_.fetch_add(1);
}

} // namespace cv_mivo
