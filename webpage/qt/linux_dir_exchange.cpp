// Swapping two folder entries in one step (renameat2 RENAME_EXCHANGE).
#include "webpage/qt/web_resources.h"

#include <fcntl.h>
#include <stdio.h>

#include <cerrno>

#ifndef RENAME_EXCHANGE
#define RENAME_EXCHANGE (1 << 1)
#endif

namespace cv_webpage {

int exchangePaths(const QString& from, const QString& to) {
    const QByteArray a = from.toUtf8();
    const QByteArray b = to.toUtf8();
    if (::renameat2(AT_FDCWD, a.constData(), AT_FDCWD, b.constData(), RENAME_EXCHANGE) == 0) return 0;
    return errno ? errno : EIO;
}

} // namespace cv_webpage
