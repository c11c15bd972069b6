// TEMPORARY: the pieces of neighbouring subsystems that the console's start-up steps call before
// those subsystems exist. Each block below says which subsystem replaces it; when that subsystem
// lands, delete its block here (header and .cpp), include the real header where the block was
// used, and nothing else changes. Every stand-in does the least its callers rely on.
#pragma once

#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

// =============================================================================================
// TEMPORARY blocks used by the late start-up steps (controllers to event loop) and the HTTP
// set-up. Each block names the subsystem that replaces it:
//
//   central server, cloud  UploadWorker, MediaUploadWorker
// =============================================================================================

#include "console/httpsvr/handler_types.h"
#include "console/httpsvr/http_request.h"
#include "console/httpsvr/http_response.h"

#include <QJsonObject>
#include <QObject>
#include <QStringList>

#include <atomic>
#include <deque>
#include <map>
#include <tuple>

class QTimer;

namespace cv_httpsvr {
class HttpServer;
class Router;
}

// ---------------------------------------------------------------------------------------------
// TEMPORARY (central server and cloud): the upload workers.
// ---------------------------------------------------------------------------------------------
namespace cv_mivo {

// A background uploader: a 60000 ms poll timer on the worker's own thread. Until the exam
// services' uploaders exist a poll finds nothing to send.
class PollingUploadWorker : public QObject {
    Q_OBJECT
public:
    explicit PollingUploadWorker(const char* name, QObject* parent = nullptr);
    // Asks the worker to stop and aborts its in-flight requests; any thread.
    void requestStop() { stopRequested_.store(true); }
    bool stopRequested() const { return stopRequested_.load(); }
    int pollCount() const { return polls_.load(); }

public slots:
    void start();

private:
    void poll();

    const char* name_;
    QTimer* timer_ = nullptr;
    std::atomic<bool> stopRequested_{false};
    std::atomic<int> polls_{0};
};

class UploadWorker : public PollingUploadWorker {
    Q_OBJECT
public:
    explicit UploadWorker(QObject* parent = nullptr) : PollingUploadWorker("UploadWorker", parent) {}
};

class MediaUploadWorker : public PollingUploadWorker {
    Q_OBJECT
public:
    explicit MediaUploadWorker(QObject* parent = nullptr) : PollingUploadWorker("MediaUploadWorker", parent) {}
};

} // namespace cv_mivo
