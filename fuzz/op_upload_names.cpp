// Fuzz target: the names of uploaded operation documents and of the files in a material folder:
// whether a file may be stored, its stored name, whether a reset removes a name and whom an
// answer document belongs to. The input is split at NUL bytes into role, file name, student
// code, question id and folder entry name.
#include "console/controller/op_files.h"
#include "console/controller/urlfile_gate.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QList<QByteArray> parts = QByteArray(reinterpret_cast<const char*>(data), static_cast<int>(size)).split('\0');
    auto part = [&parts](int i) { return i < parts.size() ? QString::fromUtf8(parts.at(i)) : QString(); };
    const QString role = part(0), fileName = part(1), studentCode = part(2), questionId = part(3), entry = part(4);

    const bool allowed = cv_mivo::isAllowedOpFile(role, fileName);
    const QString ext = cv_mivo::opStoredExtension(fileName);
    const bool forbidden = cv_mivo::hasForbiddenFileNameChar(ext);
    if (allowed && !forbidden) {
        const QString name = cv_mivo::opDocumentName(role, studentCode, QString(), questionId, QString(), ext);
        (void)cv_mivo::isResettableAnswerDocument(name, studentCode, questionId, {studentCode});
    }
    (void)cv_mivo::isResettableAnswerDocument(entry, studentCode, questionId, {studentCode, questionId});
    (void)cv_mivo::isStudentUploadName(entry);
    (void)cv_mivo::answerDocumentOwner(entry, {studentCode, questionId, role});
    return 0;
}
