#include "console/controller/op_files.h"

#include "common/qt/cv_log_qt.h"
#include "common/qt/msg_catalog.h"
#include "console/app/config/mivo_path_cfg.h"
#include "console/controller/urlfile_gate.h"

#include <QJsonObject>
#include <QRegularExpression>

namespace cv_mivo {

namespace {

const QString kEnz = QStringLiteral("enz");

// A student's upload of the answer role: none of the other roles' markers.
bool isAnswerDocumentName(const QString& fileName) {
    if (!isStudentUploadName(fileName)) return false;
    for (const char* marker : {"_material_", "_stddoc_", "_resource_"}) {
        if (fileName.contains(QLatin1String(marker))) return false;
    }
    return true;
}

// An extension that a stored upload can carry.
bool isStoredExtension(const QString& ext) {
    if (ext.isEmpty() || ext != ext.toLower() || ext.contains(QLatin1Char('.')) || hasForbiddenFileNameChar(ext))
        return false;
    return ext == kEnz || isAllowedOpFile(QStringLiteral("answer"), QStringLiteral("x.") + ext);
}

// Appends every split of `rest` into "<questionId>[_<subId>]".
void addQuestionParts(const QString& role, const QString& type, const QString& rest, QVector<UploadReading>* out) {
    if (MivoPathCfg::isValidId(rest)) out->append(UploadReading{role, type, rest, QString()});
    for (int cut = rest.indexOf(QLatin1Char('_')); cut > 0; cut = rest.indexOf(QLatin1Char('_'), cut + 1)) {
        const QString questionId = rest.left(cut);
        const QString subId = rest.mid(cut + 1);
        if (MivoPathCfg::isValidId(questionId) && MivoPathCfg::isValidId(subId))
            out->append(UploadReading{role, type, questionId, subId});
    }
}

} // namespace

QVector<UploadReading> studentUploadReadings(const QString& fileName, const QString& studentCode) {
    QVector<UploadReading> out;
    if (!MivoPathCfg::isValidId(studentCode)) return out;
    const int dot = fileName.indexOf(QLatin1Char('.'));
    if (dot <= 0 || !isStoredExtension(fileName.mid(dot + 1))) return out;
    const QString base = fileName.left(dot);
    const QString head = studentCode + QLatin1Char('_');
    if (!base.startsWith(head)) return out;
    const QString rest = base.mid(head.size());
    const int cut = rest.indexOf(QLatin1Char('_'));
    const QString first = cut > 0 ? rest.left(cut) : QString();
    for (const char* role : {"material", "stddoc", "resource"}) {
        if (first == QLatin1String(role)) {
            addQuestionParts(first, QString(), rest.mid(cut + 1), &out);
            return out;
        }
    }
    addQuestionParts(QStringLiteral("answer"), QString(), rest, &out);
    if (cut > 0 && isQuestionTypeText(first)) addQuestionParts(QStringLiteral("answer"), first, rest.mid(cut + 1), &out);
    return out;
}

bool isQuestionTypeText(const QString& text) {
    static const QRegularExpression re(QStringLiteral("^[A-Za-z0-9]{1,16}$"));
    return re.match(text).hasMatch();
}

const QStringList& opUploadDeniedExtensions() {
    static const QStringList list{
        QStringLiteral("html"), QStringLiteral("htm"),  QStringLiteral("xhtml"), QStringLiteral("shtml"),
        QStringLiteral("svg"),  QStringLiteral("svgz"), QStringLiteral("js"),    QStringLiteral("mjs"),
        QStringLiteral("xml"),  QStringLiteral("xsl"),  QStringLiteral("xslt"),  QStringLiteral("swf"),
        QStringLiteral("hta"),  QStringLiteral("exe"),  QStringLiteral("dll"),   QStringLiteral("ocx"),
        QStringLiteral("sys"),  QStringLiteral("msi"),  QStringLiteral("bat"),   QStringLiteral("cmd"),
        QStringLiteral("com"),  QStringLiteral("ps1"),  QStringLiteral("psm1"),  QStringLiteral("vbs"),
        QStringLiteral("vbe"),  QStringLiteral("wsf"),  QStringLiteral("wsh"),   QStringLiteral("sh"),
        QStringLiteral("bash"), QStringLiteral("lnk"),  QStringLiteral("url"),   QStringLiteral("scf"),
        QStringLiteral("jar"),  QStringLiteral("jsp"),  QStringLiteral("php"),   QStringLiteral("asp"),
        QStringLiteral("aspx"), QStringLiteral("cgi"),  QStringLiteral("pl")};
    return list;
}

bool isAllowedOpFile(const QString& role, const QString& fileName) {
    QString name = fileName.trimmed();
    if (name.isEmpty() || name.startsWith(QLatin1Char('.'))) return false;
    if (name.endsWith(QLatin1String(".enz"), Qt::CaseInsensitive) ||
        name.endsWith(QLatin1String("_enz"), Qt::CaseInsensitive))
        name.chop(4);
    const int dot = name.lastIndexOf(QLatin1Char('.'));
    if (dot < 0) return false;
    const QString suffix = name.mid(dot + 1).toLower();
    if (suffix.isEmpty()) return false;
    if (suffix == kEnz) return true;
    if (opUploadDeniedExtensions().contains(suffix)) return false;
    if (role == QLatin1String("resource")) return suffix == QLatin1String("zip");
    return true;
}

QString opStoredExtension(const QString& fileName) {
    const int dot = fileName.lastIndexOf(QLatin1Char('.'));
    return dot < 0 ? QString() : fileName.mid(dot + 1).toLower();
}

bool hasForbiddenFileNameChar(const QString& ext) {
    for (const QChar c : ext) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7f) return true;
        switch (c.unicode()) {
        case '<': case '>': case ':': case '"': case '/': case '\\': case '|': case '?': case '*':
            return true;
        default:
            break;
        }
    }
    return false;
}

QString opDocumentName(const QString& role, const QString& studentCode, const QString& questionType,
                       const QString& questionId, const QString& subId, const QString& ext) {
    QString name = studentCode;
    if (role == QLatin1String("answer")) {
        if (!questionType.isEmpty()) name += QLatin1Char('_') + questionType;
    } else {
        name += QLatin1Char('_') + role;
    }
    name += QLatin1Char('_') + questionId;
    if (!subId.isEmpty()) name += QLatin1Char('_') + subId;
    return name + QLatin1Char('.') + ext;
}

bool isResettableAnswerDocument(const QString& fileName, const QString& studentCode, const QString& questionId,
                                const QStringList& rosterCodes) {
    if (!MivoPathCfg::isValidId(questionId) || !isAnswerDocumentName(fileName)) return false;   // the three markers
    bool forQuestion = false;
    for (const UploadReading& reading : studentUploadReadings(fileName, studentCode))
        forQuestion = forQuestion || (reading.role == QLatin1String("answer") && reading.questionId == questionId);
    if (!forQuestion) return false;
    QStringList codes = rosterCodes;
    codes.append(studentCode);
    return answerDocumentOwner(fileName, codes) == studentCode;
}

void writeOpFieldError(cv_httpsvr::HttpResponse* response, const QString& key, const QString& field) {
    if (!response) return;
    QString text;
    QString found;
    if (!cv_common_qt::MsgCatalog::lookup(key, &text, &found) || found != key) {
        CVLOGQT_WARN << "writeOpFieldError: unregistered msgKey" << key;
        text = key;
    }
    response->writeJson(QJsonObject{{QStringLiteral("code"), QStringLiteral("1")},
                                    {QStringLiteral("msg"), text},
                                    {QStringLiteral("msgKey"), key},
                                    {QStringLiteral("data"), QJsonObject{{QStringLiteral("field"), field}}}});
}

} // namespace cv_mivo
