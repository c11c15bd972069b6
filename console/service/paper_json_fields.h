// Member names of the paper JSON that the paper service's views and its final paper walk, and
// the number reading they share.
#pragma once

#include <QJsonValue>
#include <QString>

namespace cv_mivo {
namespace paper_fields {

inline const QString kModuleList = QStringLiteral("moduleList");
inline const QString kGroupList = QStringLiteral("groupList");
inline const QString kQuestionList = QStringLiteral("questionList");
inline const QString kSubQuestionList = QStringLiteral("subQuestionList");
inline const QString kStudentScore = QStringLiteral("studentScore");

// A JSON number, 0 for anything else.
inline double numberOr0(const QJsonValue& v) { return v.isDouble() ? v.toDouble() : 0.0; }

} // namespace paper_fields
} // namespace cv_mivo
