// The exam services finished since this console started, by id, in memory only. A student page
// that still names one of them is told that its exam is over, not that it was paused: a closed
// service and a finished one look alike to the request guards otherwise (neither is running).
#pragma once

#include <QString>

namespace cv_mivo {

class FinishedServices {
public:
    // Called by the finish path once the service's node is Finished. Thread-safe.
    static void remember(const QString& serviceId);
    static bool contains(const QString& serviceId);
    // Tests only.
    static void clearForTests();
};

} // namespace cv_mivo
