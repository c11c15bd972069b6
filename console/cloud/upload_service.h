// TEMPORARY: the result upload of one submitted student, until the result-upload work lands;
// replace this file (and its .cpp) with the real service of the same name and keep its callers
// as they are. It uploads nothing: it only writes the student's parsed result (through the
// writer that start-up wires, student_parsed/parsed_<studentCode>.json) and then, without a
// script, fails as unreachable ("upload service not available yet"), so a pass keeps its tasks
// pending and never acknowledges (and so never clears) results that did not leave the console.
// Tests script it and wire the writer themselves.
//
// UploadService: uploads one submitted student's operation documents, final paper and parsed
// result to cloud storage and submits the student's record to the platform. A failure carries
// its class, which tells the upload pass how to go on:
//   Unreachable  the platform or the cloud cannot be reached now (time-out, network error, no
//                server address, no platform session, cloud not initialised): every later task
//                would wait the same way, so the pass ends; the task stays pending;
//   Transient    any other failure, a refusal by the platform included: the task stays pending
//                and the pass goes on with the next one;
//   Permanent    the task can never succeed as it stands (invalid or numeric ids, a bad key
//                segment, a missing or malformed operation document): the task is marked failed.
#pragma once

#include "console/db/db_manager.h"
#include "console/db/upload_dao.h"

#include <QMutex>
#include <QString>

#include <functional>

namespace cv_mivo {

enum class UploadFailureClass : int { None = 0, Unreachable = 1, Transient = 2, Permanent = 3 };

// "none", "unreachable", "transient", "permanent" (log lines).
const char* uploadFailureClassName(UploadFailureClass failureClass);

class UploadService {
public:
    // What a scripted call does: the result, with the error text and the class of a failure.
    using Script = std::function<bool(const QString& userCode, const QString& serviceId, const QString& studentCode,
                                      const UploadTask& task, QString* error, UploadFailureClass* failureClass)>;

    // Writes the parsed result of one student to `path` on a connection the caller registered
    // (ParseService::buildAndWriteEnz, wired by start-up: the exam services lie above this
    // library).
    using ParsedResultWriter = std::function<bool(DbManager& db, const QString& connectionName, const QString& userCode,
                                                  const QString& serviceId, const QString& studentCode,
                                                  const QString& path, QString& error)>;

    static UploadService& instance();

    // False with `error` and `failureClass` (may be null) set on failure; failureClass is None
    // on success. May be called again for a student whose acknowledgement failed.
    bool uploadStudent(const QString& userCode, const QString& serviceId, const QString& studentCode, QString& error,
                       const UploadTask& task, UploadFailureClass* failureClass = nullptr);

    // Tests: every later call runs `script` (an empty one restores the default failure).
    void setScript(Script script);
    // Before anything is uploaded the parsed result is written through `writer`; a failure to
    // write it fails the call (transient). Without a writer nothing is written.
    void setParsedResultWriter(ParsedResultWriter writer);
    int callCount() const;

    UploadService(const UploadService&) = delete;
    UploadService& operator=(const UploadService&) = delete;

private:
    UploadService() = default;

    mutable QMutex mutex_;
    Script script_;
    ParsedResultWriter parsedWriter_;
    int calls_ = 0;
};

} // namespace cv_mivo
