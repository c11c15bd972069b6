// Helpers shared by the console application's tests.
#pragma once

#include "common/qt/msg_catalog.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcessEnvironment>
#include <QString>

#include <sys/stat.h>

#include <string>
#include <vector>
#include "tests/support/qt_test_app.h"
#include "tests/support/qt_test_helpers.h"

namespace cv_app_test {

using cv_test::s;

// The catalogue's text for a message key.
inline QString tr(const char* key) { return cv_common_qt::MsgCatalog::translate(QString::fromLatin1(key)); }

// One widget application for the whole test run (dialogs and the tray need it).
inline void ensureApp() { cv_test::ensureQtApp<QApplication>(); }

// Each text must occur in `log`, in the order given.
inline void expectInOrder(const std::string& log, const std::vector<std::string>& texts) {
    size_t at = 0;
    for (const std::string& t : texts) {
        const size_t found = log.find(t, at);
        ASSERT_NE(found, std::string::npos) << "missing (in order): " << t << "\n--- log ---\n" << log;
        at = found + t.size();
    }
}

// The environment of a console program a test starts: the data root `root` and, below it, a
// runtime folder (where the single-instance socket lives) and a temporary folder of its own, so
// that it never meets a console the user runs, nor another test's.
inline QProcessEnvironment consoleEnvironment(const std::string& root) {
    const std::string runtime = root + "/xdg-runtime";
    const std::string tmp = root + "/tmp";
    ::mkdir(runtime.c_str(), 0700);
    ::mkdir(tmp.c_str(), 0700);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("LOCALAPPDATA"), QString::fromStdString(root));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), QString::fromStdString(runtime));
    env.insert(QStringLiteral("TMPDIR"), QString::fromStdString(tmp));
    return env;
}

inline QJsonObject readJson(const std::string& path) {
    return QJsonDocument::fromJson(QByteArray::fromStdString(cv_test::readFile(path))).object();
}

} // namespace cv_app_test
