// Fuzz target: the S3 client's reading of an XML error body.
#include "console/cloud/s3_client.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    cv_cloud::s3::S3Client::errorCodeOf(QByteArray(reinterpret_cast<const char*>(data), static_cast<int>(size)));
    return 0;
}
