#include "common/qt/cv_log_qt.h"

#include <mutex>

namespace cv_common_qt {

namespace {
std::mutex g_initMutex;
}

CvLogQt& CvLogQt::instance() {
    static CvLogQt inst;
    return inst;
}

bool CvLogQt::init(const QString& logDir, const QString& fileName, const QString& dataDir,
                   int sysMaxMb, int sysMaxFiles, int dataMaxMb, int dataMaxFiles, int maxDataTypes) {
    std::lock_guard<std::mutex> lock(g_initMutex);
    const std::string log = logDir.toUtf8().toStdString();
    const std::string file = fileName.toUtf8().toStdString();
    const std::string data = dataDir.isEmpty() ? std::string() : dataDir.toUtf8().toStdString();
    return cv_common::CvLog::instance().init(log, file, data, sysMaxMb, sysMaxFiles, dataMaxMb,
                                             dataMaxFiles, maxDataTypes);
}

CvLogQtStream::CvLogQtStream(cv_common::CvLog* logger, int level, const QString& tag)
    : logger_(logger), level_(level), isData_(!tag.isEmpty()), tag_(tag) {
    text_.reserve(128);
}

CvLogQtStream::~CvLogQtStream() {
    if (!logger_) return;
    const QByteArray utf8 = text_.toUtf8();
    const std::string text(utf8.constData(), static_cast<size_t>(utf8.size()));
    if (isData_) logger_->data(text, tag_.toStdString());
    else logger_->write(level_, text);
}

CvLogQtStream& CvLogQtStream::operator<<(const QStringList& list) {
    text_.append(QLatin1String("QList["));
    for (int i = 0; i < list.size(); ++i) {
        if (i > 0) text_.append(QLatin1String(", "));
        text_.append(list.at(i));
        text_.append(QLatin1Char(' '));
    }
    text_.append(QLatin1String("] "));
    return *this;
}

} // namespace cv_common_qt
