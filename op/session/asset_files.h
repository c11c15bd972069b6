// Small helpers of the document collection: path comparison, the answer files left on the
// virtual drive, and times in milliseconds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace cv_op {

// Comparable form of a path: "\\" becomes "/", ASCII letters lower-cased, trailing "/" cut while
// more than one character remains.
std::string comparablePath(const std::string& path);

// The answer files an exam document may have left in vdiskRoot/material (name questionId + "_",
// no lock or temporary file, not empty), newest first; false with a reason when there is none.
bool listVdiskCandidates(const std::string& vdiskRoot, const std::string& questionId,
                         std::vector<std::string>* paths, std::string* error);
std::string newestVdiskCandidate(const std::string& vdiskRoot, const std::string& questionId, std::string* error);
// The first n texts joined with ",".
std::string joinFirst(const std::vector<std::string>& list, size_t n);
// Modification time in milliseconds; 0 when missing.
int64_t mtimeMs(const std::string& path);
// Wall-clock milliseconds since 1970.
int64_t wallNowMs();

} // namespace cv_op
