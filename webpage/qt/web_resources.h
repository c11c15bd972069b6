// Deployment of the console's static web bundle: every "web_*" page folder shipped in
// cv_tarn/static beside the program (or beside its parent folder) is copied into the web root
// (PathCfg::appRoot + "/static") when the copy there is missing or its version.json names
// another "version".
//
// A page folder is first copied into a hidden sibling in the web root (".web_x.new",
// version.json last), then swapped in by one rename (renameat2 RENAME_EXCHANGE over an existing
// folder; where that is refused the old folder is moved aside first), and the old copy deleted
// after. A failed copy or swap removes the hidden copy and leaves the previous folder as it was,
// so a mixed bundle is never marked current. Leftovers of an interrupted run (".web_x.new",
// ".web_x.old") go at the next deployment.
//
// Runs on the start-up thread before the HTTP server starts; log lines start with
// "ensureWebResources: ".
#pragma once

#include <QString>

#include <functional>

namespace cv_webpage {

// The file-system steps of a deployment; an empty member takes the default given.
struct WebDeployOps {
    std::function<bool(const QString& from, const QString& to)> copyFile;   // QFile::copy
    std::function<int(const QString& from, const QString& to)> exchange;    // 0 or errno (renameat2 RENAME_EXCHANGE)
    std::function<bool(const QString& path)> removeTree;                    // CvFile::removeAll
};

// Empty arguments: findWebSourceDir() and the console's web root. True unless a page folder
// failed to deploy; a missing source folder or web root counts as success.
bool ensureWebResources(const QString& sourceDir, const QString& webRoot);
bool ensureWebResources(const QString& sourceDir, const QString& webRoot, const WebDeployOps& ops);

// <programDir>/cv_tarn/static, else <programDir>/../cv_tarn/static, whichever is a folder first;
// empty when neither is. An empty programDir means QCoreApplication::applicationDirPath().
QString findWebSourceDir(const QString& programDir = QString());

// Whether the destination page folder needs the source's copy: false when the source's
// version.json names no "version", else whether the destination's differs.
bool bundleVersionDiffers(const QString& srcDir, const QString& dstDir);

} // namespace cv_webpage
