#include "console/controller/web_work.h"

#include "common/cv_encrypt.h"
#include "common/cv_zip.h"
#include "common/key_store.h"
#include "common/qt/cv_log_qt.h"
#include "console/app/config/mivo_path_cfg.h"
#include "console/controller/op_files.h"
#include "console/db/answer_dao.h"
#include "console/db/question_dao.h"
#include "console/paper/question_type.h"
#include "console/service/exam_service.h"
#include "console/scoring/web_checks.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>

#include <map>

namespace cv_mivo {

namespace {

namespace sc = cv_question::scoring;

constexpr qint64 kMaxPackageBytes = 64ll << 20;
constexpr qint64 kMaxPageBytes = 4ll << 20;

const QString kChecks = QStringLiteral("checks");

// The stored name of the row's attached document, when it is one of the student's own answer
// uploads of this question in the service's folder.
QString workPath(const QString& serviceId, const QString& studentCode, const QString& questionId,
                 const QString& attachment) {
    if (attachment.isEmpty()) return QString();
    QString name = attachment.mid(attachment.lastIndexOf(QLatin1Char('/')) + 1);
    name = name.left(name.indexOf(QLatin1Char('?')) < 0 ? name.size() : name.indexOf(QLatin1Char('?')));
    bool ours = false;
    for (const UploadReading& r : studentUploadReadings(name, studentCode))
        ours = ours || (r.role == QLatin1String("answer") && r.questionId == questionId);
    if (!ours) return QString();
    const QString path = MivoPathCfg::instance().urlfileDir(serviceId) + QLatin1Char('/') + name;
    const QFileInfo info(path);
    return info.isFile() && !info.isSymLink() ? path : QString();
}

// The files the checks read, from the uploaded package (decrypted, unpacked within limits).
std::map<std::string, std::string> readWork(const QString& path, const std::vector<sc::WebItemCheck>& checks) {
    std::map<std::string, std::string> files;
    QFile in(path);
    if (in.size() > kMaxPackageBytes || !in.open(QIODevice::ReadOnly)) return files;
    QByteArray bytes = in.readAll();
    if (path.endsWith(QLatin1String("_enz")) || path.endsWith(QLatin1String(".enz"))) {
        cv_common::KeyStore& keys = cv_common::KeyStore::instance();
        keys.init();
        const std::vector<uint8_t> key = keys.documentKey();
        QByteArray plain;
        if (!cv_common::CvEncrypt::decryptGcmBytes(
                bytes, QByteArray(reinterpret_cast<const char*>(key.data()), static_cast<int>(key.size())), plain)) {
            CVLOGQT_WARN << "webWorkOf: the uploaded work does not decrypt:" << path;
            return files;
        }
        bytes = plain;
    }
    QTemporaryDir dir(QDir::tempPath() + QStringLiteral("/cv_web_work-XXXXXX"));
    if (!dir.isValid()) return files;
    const QString zip = dir.filePath(QStringLiteral("work.zip"));
    QFile out(zip);
    if (!out.open(QIODevice::WriteOnly) || out.write(bytes) != bytes.size()) return files;
    out.close();
    cv_common::CvZip::ExtractLimits limits;
    limits.maxTotalBytes = 256ull << 20;
    limits.maxRatio = 200;
    limits.maxEntries = 4000;
    const QString unpacked = dir.filePath(QStringLiteral("files"));
    std::string error;
    if (!cv_common::CvZip::extract(zip.toStdString(), unpacked.toStdString(), limits, &error)) {
        CVLOGQT_WARN << "webWorkOf: the uploaded work does not unpack:" << path << QString::fromStdString(error);
        return files;
    }
    const QString root = QFileInfo(unpacked).canonicalFilePath();
    for (const sc::WebItemCheck& c : checks) {
        if (files.count(c.file)) continue;
        const QFileInfo page(unpacked + QLatin1Char('/') + QString::fromStdString(c.file));
        const QString real = page.canonicalFilePath();
        if (real.isEmpty() || !real.startsWith(root + QLatin1Char('/')) || !page.isFile() || page.size() > kMaxPageBytes)
            continue;
        QFile f(real);
        if (f.open(QIODevice::ReadOnly)) files.emplace(c.file, f.readAll().toStdString());
    }
    return files;
}

} // namespace

WebWork webWorkOf(const QString& userCode, const QString& serviceId, const QString& studentCode,
                  const QString& questionId, const QString& subId) {
    WebWork work;
    bool dbFailed = false;
    const QJsonObject rule = QuestionDao(userCode, serviceId).fetchOpRule(questionId, &dbFailed);
    if (!rule.contains(kChecks)) return work;
    std::vector<sc::WebItemCheck> checks;
    std::string error;
    const nlohmann::json parsed =
        nlohmann::json::parse(QJsonDocument(rule).toJson(QJsonDocument::Compact).toStdString(), nullptr, false);
    if (!sc::readWebChecks(parsed, &checks, &error)) {
        CVLOGQT_WARN << "webWorkOf: the checks of question" << questionId << "do not read:" << QString::fromStdString(error);
        return work;
    }
    work.hasChecks = !checks.empty();
    if (!work.hasChecks) return work;
    const QString path = workPath(serviceId, studentCode, questionId,
                                  AnswerDao(userCode, serviceId).materialAttachOf(studentCode, questionId, subId));
    const std::map<std::string, std::string> files =
        path.isEmpty() ? std::map<std::string, std::string>() : readWork(path, checks);
    for (const auto& v : sc::webCheckVerdicts(checks, files)) work.verdicts.insert(QString::fromStdString(v.first), v.second);
    CVLOGQT_DATA("student") << "webWorkOf: studentCode=" + studentCode << "questionId=" + questionId
                            << "work=" + (path.isEmpty() ? QStringLiteral("none") : QFileInfo(path).fileName())
                            << "verdicts=" + QString::fromUtf8(QJsonDocument(work.verdicts).toJson(QJsonDocument::Compact));
    return work;
}

QString lastWebAnswer(const QString& userCode, const QString& serviceId, const QString& studentCode,
                      const QString& questionId, const QString& subId) {
    QJsonObject details;
    for (const WorkCopy& w : AnswerDao(userCode, serviceId).workCopies(studentCode))
        if (w.questionId == questionId && w.subId == subId) details = w.answerDetails;
    QJsonArray items;
    for (const QJsonValue& v : details.value(QStringLiteral("answerList")).toArray()) {
        const QJsonObject item = v.toObject();
        if (!item.value(QStringLiteral("studentAnswer")).isString()) continue;
        items.append(QJsonObject{{QStringLiteral("itemId"), item.value(QStringLiteral("itemId"))},
                                 {QStringLiteral("studentAnswer"), item.value(QStringLiteral("studentAnswer"))}});
    }
    QJsonObject answer{{QStringLiteral("answerList"), items}};
    const QJsonValue extra = details.value(QStringLiteral("extraInfo"));
    if (extra.isString()) answer.insert(QStringLiteral("extraInfo"), extra);
    return QString::fromUtf8(QJsonDocument(answer).toJson(QJsonDocument::Compact));
}

int storedItemType(const QString& userCode, const QString& serviceId, const QString& studentCode,
                   const QString& questionId, const QString& subId, int* questionType) {
    const AnswerDao answers(userCode, serviceId);
    int type = 0;
    int subType = 0;
    bool found = !subId.isEmpty() && answers.storedTypesOf(studentCode, questionId, subId, &type, &subType) &&
                 type == cv_paper::question_type::Composite;
    if (!found) {
        subType = 0;
        found = answers.storedTypesOf(studentCode, questionId, QString(), &type, &subType);
    }
    if (questionType) *questionType = found ? type : 0;
    if (!found) return 0;
    return subType != 0 ? subType : type;
}

void gradeWebWorkAgain(const QString& userCode, const QString& serviceId, const QString& studentCode,
                       const QString& questionId, const QString& subId) {
    int questionType = 0;
    if (!cv_paper::question_type::isWeb(storedItemType(userCode, serviceId, studentCode, questionId, subId,
                                                       &questionType)))
        return;
    const WebWork work = webWorkOf(userCode, serviceId, studentCode, questionId, subId);
    if (!work.hasChecks) return;
    AnswerOrigin origin;
    origin.fromAgent = true;
    origin.webChecks = work.verdicts;
    const bool composite = questionType == cv_paper::question_type::Composite;
    int code = 0;
    if (!ExamService::instance().submitAnswer(userCode, serviceId, studentCode, questionId, composite ? subId : QString(),
                                              questionType, lastWebAnswer(userCode, serviceId, studentCode, questionId,
                                                                          composite ? subId : QString()),
                                              &code, origin))
        CVLOGQT_WARN << "gradeWebWorkAgain: not graded, studentCode=" + studentCode << "questionId=" + questionId
                     << "code=" + QString::number(code);
}

QJsonObject ruleWithoutChecks(const QJsonObject& rule) {
    QJsonObject out = rule;
    out.remove(kChecks);
    return out;
}

} // namespace cv_mivo
