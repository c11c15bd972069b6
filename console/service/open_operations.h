// OpenOperations: which students of a service have opened an operation question (a document the
// agent edits on the student's machine). The console never calls the agent, so what a student
// wrote there since the agent last handed the document in is only on that machine; the teacher's
// finish confirmation warns about those still in the exam. Kept in memory only: a console restarted
// mid-exam knows again once the agents open their questions again.
#pragma once

#include <QHash>
#include <QMutex>
#include <QSet>
#include <QString>
#include <QStringList>

namespace cv_mivo {

class OpenOperations {
public:
    static OpenOperations& instance();

    void opened(const QString& serviceId, const QString& studentCode);
    // The students of the service that opened one, in code order.
    QStringList studentsOf(const QString& serviceId) const;
    void dropService(const QString& serviceId);

    OpenOperations(const OpenOperations&) = delete;
    OpenOperations& operator=(const OpenOperations&) = delete;

private:
    OpenOperations() = default;
    mutable QMutex mutex_;
    QHash<QString, QSet<QString>> open_;
};

} // namespace cv_mivo
