// Fuzz target: the connection front's request-head check (any bytes a client may send first).
#include "common/connection_front.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const char* text = reinterpret_cast<const char*>(data);
    const cv_common::HeadScan scan = cv_common::scanRequestHead(text, size);
    switch (scan.status) {
    case cv_common::HeadScan::Complete:
        if (scan.headBytes > size || scan.requestStart >= scan.headBytes || scan.headBytes > 65536) std::abort();
        break;
    case cv_common::HeadScan::Refused:
        if (scan.httpStatus != 400 && scan.httpStatus != 414 && scan.httpStatus != 431) std::abort();
        break;
    case cv_common::HeadScan::Incomplete:
        if (size > 65536) std::abort();   // a head that cannot end within the limit is refused
        break;
    }
    // Tighter limits never accept what the defaults refuse.
    cv_common::HeadLimits small;
    small.maxRequestLine = 64;
    small.maxHeaderLine = 64;
    small.maxHeadBytes = 256;
    small.maxHeaderLines = 4;
    const cv_common::HeadScan tight = cv_common::scanRequestHead(text, size, small);
    if (scan.status == cv_common::HeadScan::Refused && tight.status == cv_common::HeadScan::Complete) std::abort();
    return 0;
}
