#include "common/qt/local_socket_path.h"

#include <QByteArray>
#include <QFile>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace cv_common_qt {

namespace {

QString envFolder(const char* name) {
    const char* v = std::getenv(name);
    if (!v || !*v) return QString();
    QString s = QFile::decodeName(QByteArray(v));
    while (s.size() > 1 && s.endsWith(QLatin1Char('/'))) s.chop(1);
    return s;
}

bool isFolder(const QString& path) {
    struct stat st {};
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 && S_ISDIR(st.st_mode);
}

QString errnoText(int err) {
    return QString::fromLocal8Bit(std::strerror(err)) + QStringLiteral(" (errno=") + QString::number(err) + QLatin1Char(')');
}

// The per-user folder in the temporary folder: a real folder, ours, with no access for others.
bool ensurePrivateFolder(const QString& folder, QString* error) {
    const QByteArray native = QFile::encodeName(folder);
    if (::mkdir(native.constData(), 0700) != 0 && errno != EEXIST) {
        if (error) *error = QStringLiteral("cannot create socket folder ") + folder + QStringLiteral(": ") + errnoText(errno);
        return false;
    }
    struct stat st {};
    if (::lstat(native.constData(), &st) != 0) {
        if (error) *error = QStringLiteral("cannot inspect socket folder ") + folder + QStringLiteral(": ") + errnoText(errno);
        return false;
    }
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) {
        if (error) *error = QStringLiteral("socket folder is not a folder owned by this user: ") + folder;
        return false;
    }
    if ((st.st_mode & 077) != 0 && ::chmod(native.constData(), 0700) != 0) {
        if (error) *error = QStringLiteral("cannot restrict socket folder ") + folder + QStringLiteral(": ") + errnoText(errno);
        return false;
    }
    return true;
}

} // namespace

bool localSocketPath(const QString& name, QString* path, QString* error) {
    QString folder = envFolder("XDG_RUNTIME_DIR");
    if (folder.isEmpty() || !isFolder(folder)) {
        QString tmp = envFolder("TMPDIR");
        if (tmp.isEmpty()) tmp = QStringLiteral("/tmp");
        folder = tmp + QStringLiteral("/cv_instance-") + QString::number(static_cast<qulonglong>(::getuid()));
        if (!ensurePrivateFolder(folder, error)) return false;
    }
    if (path) *path = folder + QLatin1Char('/') + name;
    return true;
}

LocalSocketNameLock::LocalSocketNameLock(const QString& socketPath) {
    const QByteArray native = QFile::encodeName(socketPath + QStringLiteral(".lock"));
    fd_ = ::open(native.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ < 0) return;
    int rc;
    do {
        rc = ::flock(fd_, LOCK_EX);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

LocalSocketNameLock::~LocalSocketNameLock() {
    if (fd_ >= 0) {
        ::flock(fd_, LOCK_UN);
        ::close(fd_);
    }
}

void restrictSocketToOwner(const QString& socketPath) {
    ::chmod(QFile::encodeName(socketPath).constData(), 0600);
}

} // namespace cv_common_qt
