// The server-synchronised clock the cloud uploads read their serverSecs from.
//
// One source for the whole process: by default the platform-synchronised clock (SvrTimeService,
// the machine's clock until the first sync); tests install their own. Uploaders call CloudClock::serverSecs() and pass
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
    // Installs the source; an empty function restores the platform clock. Returns the previous one.
    static Source setSource(Source source);
};

} // namespace cv_cloud
