// What one upload of each kind may hold: the largest file the student agent makes of that kind,
// with a margin.
//   - screenshot: the agent's encoders on a 3840 x 2160 desktop of noise (the worst case) make at
//     most 34.1 MB (JPEG at quality 100; PNG 33.2 MB, lossless WebP 24.9 MB): 40 MiB;
//   - video and trace: the agent records neither (a recording's budget may reach 200 MiB, beyond
//     any upload); an operation document: the agent's engine sends documents of up to 64 MiB;
//     for all three the HTTP frame's multipart bound, less what a form carries beside its file.
// Plain constants (no Qt), shared with the agent's tests.
#pragma once

#include <cstdint>

namespace cv_mivo {

constexpr int64_t kMaxMultipartBodyBytes = 64LL << 20;   // the HTTP frame's multipart bound
constexpr int64_t kMultipartFormBytes = 64LL << 10;      // the fields and part heads beside a file
constexpr int64_t kMaxScreenshotBytes = 40LL << 20;
constexpr int64_t kMaxVideoBytes = kMaxMultipartBodyBytes - kMultipartFormBytes;
constexpr int64_t kMaxTraceBytes = kMaxMultipartBodyBytes - kMultipartFormBytes;
constexpr int64_t kMaxOperationDocumentBytes = kMaxMultipartBodyBytes - kMultipartFormBytes;

} // namespace cv_mivo
