// TEMPORARY: the statistics service until the results-statistics subsystem lands; replace this
// file (and its .cpp) with the real service of the same name and keep its callers as they are.
//
// StatisticsService: the process-wide statistics service (a Qt object created on first use).
// What the console calls so far: the clean-up of empty statistics folders and the upload of
// pending statistics reports after start-up, and the scheduling of that upload after a login.
#pragma once

#include <QObject>
#include <QString>

namespace cv_mivo {

class StatisticsService : public QObject {
    Q_OBJECT
public:
    static StatisticsService& instance();

    // Removes the empty <user>/<service> folders, then the empty <user> folders, under root;
    // returns how many it removed.
    int pruneEmptyStatsDirs(const QString& root);
    // Nothing is uploaded yet: logs how many pending entries (meta.json) there are and that none
    // was attempted.
    void backfillPendingStats();
    // Queues backfillPendingStats on the application's thread with a zero-delay single-shot timer
    // and returns at once; does nothing without an application object. Any thread.
    void scheduleBackfill();

private:
    StatisticsService() = default;
};

} // namespace cv_mivo
