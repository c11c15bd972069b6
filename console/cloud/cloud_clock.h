// The server-synchronised clock the cloud uploads read their serverSecs from.
//
// One source for the whole process: by default the machine's clock; start-up hands it the
// platform-synchronised clock once that exists. Uploaders call CloudClock::serverSecs() and pass
// the value to CloudService::upload.
#pragma once

#include <cstdint>
#include <functional>

namespace cv_cloud {

class CloudClock {
public:
    using Source = std::function<int64_t()>;

    // Seconds since the Unix epoch from the installed source.
    static int64_t serverSecs();
    // Installs the source; an empty function restores the machine's clock. Returns the previous one.
    static Source setSource(Source source);
};

} // namespace cv_cloud
