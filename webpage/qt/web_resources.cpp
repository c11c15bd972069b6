#include "webpage/qt/web_resources.h"

#include "common/cv_file.h"
#include "common/path_cfg.h"
#include "common/qt/cv_log_qt.h"
#include "common/qt/qt_utils.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QStringList>

#include <cerrno>
#include <cstdio>

namespace cv_webpage {

int exchangePaths(const QString& from, const QString& to);   // linux_dir_exchange.cpp

namespace {

const char* const kVersionFile = "version.json";

QString bundleVersion(const QString& dir) {
    return cv_common_qt::readJson(dir + QLatin1Char('/') + QLatin1String(kVersionFile))
        .value(QStringLiteral("version"))
        .toString();
}

WebDeployOps withDefaults(const WebDeployOps& given) {
    WebDeployOps ops = given;
    if (!ops.copyFile) ops.copyFile = [](const QString& from, const QString& to) { return QFile::copy(from, to); };
    if (!ops.exchange) ops.exchange = exchangePaths;
    if (!ops.removeTree)
        ops.removeTree = [](const QString& path) { return cv_common::CvFile::removeAll(path.toUtf8().toStdString()); };
    return ops;
}

// The visible files and folders of `from` into the new folder `to`; with `versionLast` the
// top-level version.json is copied after everything else. Stops at the first failure.
bool copyTree(const WebDeployOps& ops, const QString& from, const QString& to, bool versionLast) {
    if (!QDir().mkpath(to)) {
        CVLOGQT_WARN << "ensureWebResources: cannot create" << to;
        return false;
    }
    bool haveVersion = false;
    const QFileInfoList entries = QDir(from).entryInfoList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QFileInfo& entry : entries) {
        const QString target = to + QLatin1Char('/') + entry.fileName();
        if (entry.isDir()) {
            if (!copyTree(ops, entry.filePath(), target, false)) return false;
            continue;
        }
        if (versionLast && entry.fileName() == QLatin1String(kVersionFile)) {
            haveVersion = true;
            continue;
        }
        if (!ops.copyFile(entry.filePath(), target)) {
            CVLOGQT_WARN << "ensureWebResources: failed to copy file:" << entry.filePath() << "->" << target;
            return false;
        }
    }
    if (haveVersion) {
        const QString name = QLatin1Char('/') + QLatin1String(kVersionFile);
        if (!ops.copyFile(from + name, to + name)) {
            CVLOGQT_WARN << "ensureWebResources: failed to copy file:" << from + name << "->" << to + name;
            return false;
        }
    }
    return true;
}

bool renamePath(const QString& from, const QString& to, int* err) {
    if (std::rename(from.toUtf8().constData(), to.toUtf8().constData()) == 0) return true;
    *err = errno;
    return false;
}

// Puts the complete copy `fresh` in place of `dst`. On success `fresh` (or `aside`) holds the
// previous folder, which the caller deletes; on failure `dst` is as it was.
bool swapIn(const WebDeployOps& ops, const QString& fresh, const QString& dst, const QString& aside,
            QString* previous, int* err) {
    previous->clear();
    if (!QFileInfo::exists(dst) && !QFileInfo(dst).isSymLink()) return renamePath(fresh, dst, err);

    const int rc = ops.exchange(fresh, dst);
    if (rc == 0) {
        *previous = fresh;
        return true;
    }
    if (rc != EINVAL && rc != ENOSYS && rc != ENOTSUP && rc != EOPNOTSUPP) {
        *err = rc;
        return false;
    }
    // The file system refuses the exchange: move the old folder aside, then the new one in.
    ops.removeTree(aside);
    if (!renamePath(dst, aside, err)) return false;
    if (!renamePath(fresh, dst, err)) {
        int ignored = 0;
        renamePath(aside, dst, &ignored);
        return false;
    }
    *previous = aside;
    return true;
}

QString hiddenSibling(const QString& root, const QString& name, const char* suffix) {
    return root + QStringLiteral("/.") + name + QLatin1String(suffix);
}

} // namespace

bool bundleVersionDiffers(const QString& srcDir, const QString& dstDir) {
    const QString srcVersion = bundleVersion(srcDir);
    if (srcVersion.isEmpty()) return false;
    return srcVersion != bundleVersion(dstDir);
}

QString findWebSourceDir(const QString& programDir) {
    const QString dir = programDir.isEmpty() ? QCoreApplication::applicationDirPath() : programDir;
    if (dir.isEmpty()) return QString();
    const QStringList candidates{dir + QStringLiteral("/cv_tarn/static"),
                                 QFileInfo(dir + QStringLiteral("/..")).absoluteFilePath() +
                                     QStringLiteral("/cv_tarn/static")};
    for (const QString& c : candidates)
        if (QFileInfo(c).isDir()) return QDir::cleanPath(c);
    return QString();
}

bool ensureWebResources(const QString& sourceDir, const QString& webRoot) {
    return ensureWebResources(sourceDir, webRoot, WebDeployOps());
}

bool ensureWebResources(const QString& sourceDir, const QString& webRoot, const WebDeployOps& given) {
    const WebDeployOps ops = withDefaults(given);
    QElapsedTimer timer;
    timer.start();

    const QString src = sourceDir.isEmpty() ? findWebSourceDir() : sourceDir;
    if (src.isEmpty()) {
        CVLOGQT_WARN << "ensureWebResources: no web source dir found (cv_tarn/static), skip " << "(dev/green environment)";
        return true;
    }
    if (!QFileInfo(src).isDir()) {
        CVLOGQT_WARN << "ensureWebResources: src dir not exists, skip:" << src;
        return true;
    }
    QString dst = webRoot;
    if (dst.isEmpty()) {
        const QString appRoot = QString::fromStdString(cv_common::PathCfg::instance().appRoot());
        if (!appRoot.isEmpty()) dst = appRoot + QStringLiteral("/static");
    }
    if (dst.isEmpty()) {
        CVLOGQT_WARN << "ensureWebResources: dst root empty, skip";
        return true;
    }

    const QStringList webDirs =
        QDir(src).entryList({QStringLiteral("web_*")}, QDir::Dirs | QDir::NoDotAndDotDot, QDir::NoSort);
    CVLOGQT_INFO << "ensureWebResources: src=" << src << " dst=" << dst << " webDirs=" << webDirs;

    // What an interrupted deployment left behind.
    const QStringList leftovers =
        QDir(dst).entryList({QStringLiteral(".web_*.new"), QStringLiteral(".web_*.old")},
                            QDir::Dirs | QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    for (const QString& name : leftovers) {
        const QString path = dst + QLatin1Char('/') + name;
        if (ops.removeTree(path)) CVLOGQT_INFO << "ensureWebResources: removed leftover" << path;
        else CVLOGQT_WARN << "ensureWebResources: cannot remove leftover" << path;
    }

    bool ok = true;
    for (const QString& name : webDirs) {
        const QString from = src + QLatin1Char('/') + name;
        const QString to = dst + QLatin1Char('/') + name;
        const bool exists = QFileInfo::exists(to);
        if (exists && !bundleVersionDiffers(from, to)) {
            CVLOGQT_INFO << "ensureWebResources: skip deploy" << name << "reason=not-needed";
            continue;
        }
        CVLOGQT_INFO << "ensureWebResources: deploying" << name << "reason=" << (exists ? "version differs" : "dst missing");

        const QString fresh = hiddenSibling(dst, name, ".new");
        const QString aside = hiddenSibling(dst, name, ".old");
        ops.removeTree(fresh);
        if (!copyTree(ops, from, fresh, true)) {
            CVLOGQT_WARN << "ensureWebResources: copyDir failed:" << from << "->" << to;
            ops.removeTree(fresh);
            ok = false;
            continue;
        }
        QString previous;
        int err = 0;
        if (!swapIn(ops, fresh, to, aside, &previous, &err)) {
            CVLOGQT_WARN << "ensureWebResources: swap failed:" << fresh << "->" << to
                         << QStringLiteral("errno=%1").arg(err);
            ops.removeTree(fresh);
            ok = false;
            continue;
        }
        if (!previous.isEmpty() && !ops.removeTree(previous))
            CVLOGQT_WARN << "ensureWebResources: failed to clear old dst:" << previous;
        CVLOGQT_INFO << "ensureWebResources: deployed" << name;
    }
    CVLOGQT_INFO << "ensureWebResources: done, elapsed=" << static_cast<long long>(timer.elapsed()) << "ms"
                 << "result=" << (ok ? "ok" : "partial-failure");
    return ok;
}

} // namespace cv_webpage
