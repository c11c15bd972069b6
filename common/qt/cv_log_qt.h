// Qt front of the logging facade (cv_common::CvLog): CvLogQt::init with QString folders and the
// line builder CvLogQtStream for Qt types.
//
//   CVLOGQT_INFO << "[Tray] shown" << QStringLiteral("ok");     // "[Tray] shown ok "
//   CVLOGQT_DATA("httpserver") << "[HttpServer] port" << port;
//
// Every streamed item is followed by one space. Unlike CvLogStream, an empty builder still emits an
// empty line.
#pragma once

#include "common/cv_log.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <string>

namespace cv_common_qt {

class CvLogQt {
public:
    static CvLogQt& instance();

    // Converts the folders to UTF-8 (an empty data folder stays empty) and returns
    // cv_common::CvLog::instance().init(...). Callers are serialised by one global mutex.
    bool init(const QString& logDir, const QString& fileName, const QString& dataDir,
              int sysMaxMb, int sysMaxFiles, int dataMaxMb, int dataMaxFiles, int maxDataTypes);

private:
    CvLogQt() = default;
};

class CvLogQtStream {
public:
    CvLogQtStream(cv_common::CvLog* logger, int level, const QString& tag = QString());
    CvLogQtStream(cv_common::CvLog& logger, int level, const QString& tag = QString())
        : CvLogQtStream(&logger, level, tag) {}
    ~CvLogQtStream();

    CvLogQtStream(const CvLogQtStream&) = delete;
    CvLogQtStream& operator=(const CvLogQtStream&) = delete;

    CvLogQtStream& operator<<(const QString& s) { text_.append(s); text_.append(QLatin1Char(' ')); return *this; }
    CvLogQtStream& operator<<(const QByteArray& b) { text_.append(QString::fromUtf8(b)); text_.append(QLatin1Char(' ')); return *this; }
    CvLogQtStream& operator<<(const char* s) { text_.append(QString::fromUtf8(s ? s : "")); text_.append(QLatin1Char(' ')); return *this; }
    CvLogQtStream& operator<<(const std::string& s) { text_.append(QString::fromStdString(s)); text_.append(QLatin1Char(' ')); return *this; }
    CvLogQtStream& operator<<(char c) { text_.append(QLatin1Char(c)); text_.append(QLatin1Char(' ')); return *this; }
    CvLogQtStream& operator<<(bool b) { text_.append(b ? QLatin1String("true ") : QLatin1String("false ")); return *this; }
    CvLogQtStream& operator<<(int v) { return num(QString::number(v)); }
    CvLogQtStream& operator<<(unsigned int v) { return num(QString::number(v)); }
    CvLogQtStream& operator<<(long v) { return num(QString::number(v)); }
    CvLogQtStream& operator<<(unsigned long v) { return num(QString::number(v)); }
    CvLogQtStream& operator<<(long long v) { return num(QString::number(v)); }
    CvLogQtStream& operator<<(unsigned long long v) { return num(QString::number(v)); }
    CvLogQtStream& operator<<(double v) { return num(QString::number(v, 'g', 6)); }
    // "QList[" + each item and its space, ", " between items + "] ".
    CvLogQtStream& operator<<(const QStringList& list);

    const QString& text() const { return text_; }

private:
    CvLogQtStream& num(const QString& s) { text_.append(s); text_.append(QLatin1Char(' ')); return *this; }

    cv_common::CvLog* logger_;
    int level_;
    bool isData_;
    QString tag_;
    QString text_;
};

} // namespace cv_common_qt

#define CVLOGQT_DEBUG    ::cv_common_qt::CvLogQtStream(::cv_common::CvLog::instance(), ::cv_common::CvLog::Debug)
#define CVLOGQT_INFO     ::cv_common_qt::CvLogQtStream(::cv_common::CvLog::instance(), ::cv_common::CvLog::Info)
#define CVLOGQT_WARN     ::cv_common_qt::CvLogQtStream(::cv_common::CvLog::instance(), ::cv_common::CvLog::Warn)
#define CVLOGQT_ERROR    ::cv_common_qt::CvLogQtStream(::cv_common::CvLog::instance(), ::cv_common::CvLog::Error)
#define CVLOGQT_CRITICAL ::cv_common_qt::CvLogQtStream(::cv_common::CvLog::instance(), ::cv_common::CvLog::Critical)
#define CVLOGQT_DATA(type) ::cv_common_qt::CvLogQtStream(::cv_common::CvLog::instance(), ::cv_common::CvLog::Info, QString(type))
