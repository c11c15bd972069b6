#include "common/qt/local_socket_path.h"

#include "common/platform/local_socket_dir.h"

#include <QByteArray>
#include <QFile>

#include <string>

namespace cv_common_qt {

namespace {

std::string native(const QString& path) {
    const QByteArray bytes = QFile::encodeName(path);
    return std::string(bytes.constData(), static_cast<size_t>(bytes.size()));
}

QString fromNative(const std::string& path) {
    return QFile::decodeName(QByteArray(path.data(), static_cast<int>(path.size())));
}

} // namespace

bool localSocketPath(const QString& name, QString* path, QString* error) {
    std::string p, e;
    if (!cv_common::platform::localSocketPath(native(name), &p, &e)) {
        if (error) *error = QString::fromLocal8Bit(e.c_str());
        return false;
    }
    if (path) *path = fromNative(p);
    return true;
}

struct LocalSocketNameLock::Impl {
    explicit Impl(const std::string& path) : lock(path) {}
    cv_common::platform::SocketNameLock lock;
};

LocalSocketNameLock::LocalSocketNameLock(const QString& socketPath) : impl_(new Impl(native(socketPath))) {}

LocalSocketNameLock::~LocalSocketNameLock() { delete impl_; }

bool LocalSocketNameLock::isLocked() const { return impl_->lock.isLocked(); }

void restrictSocketToOwner(const QString& socketPath) { cv_common::platform::restrictSocketToOwner(native(socketPath)); }

} // namespace cv_common_qt
