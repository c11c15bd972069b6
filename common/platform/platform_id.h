// The platform token of this build, as release manifests, update buckets and the programs'
// identity lines name it.
#pragma once

#include <string>

namespace cv_update {

// "uos-amd64" on x86_64 Linux, "uos-arm64" on aarch64.
std::string currentPlatform();

} // namespace cv_update
