// Dotted release versions (major.minor.patch) and decimal build numbers: parsing and ordering.
//
// Two grammars: the lenient one ("1", "1.2", "1.2.3", each part at most 1,000,000; a text that is
// not a version compares as 0.0.0) and the strict one (exactly three parts of 1 to 3 digits).
#pragma once

#include <cstdint>
#include <string>

namespace cv_common {

// Lenient: 1 to 3 parts, missing ones 0. Outputs set to 0 first; false when any is null.
bool parseVersionLenient(const std::string& text, int* major, int* minor, int* patch);

// Strict: exactly N.N.N with 1-3 digits per part; outputs written only on success.
bool parseVersion(const std::string& text, int* major, int* minor, int* patch);

// -1 / 0 / 1 by the lenient grammar (unparsable counts as 0.0.0).
int compareVersions(const std::string& a, const std::string& b);

// -1 / 0 / 1 when both are strict versions (valid set); otherwise 0 with valid cleared.
// A 0 with valid cleared means "not comparable", not "equal".
int compareVersionsStrict(const std::string& a, const std::string& b, bool* valid = nullptr);

// Every decimal digit of the text in order (wrapping); 0 without digits.
uint64_t buildNumberOf(const std::string& text);
// A release is newer by version alone; equal versions compare the build numbers.
bool isNewerRelease(const std::string& newVersion, const std::string& newBuild, const std::string& currentVersion,
                    const std::string& currentBuild);

// Decimal digits only, fitting in 64 unsigned bits; output written only on success.
bool parseNonNegativeInt(const std::string& text, uint64_t* out);
// The same, for values that fit a signed 64-bit integer (at most 9223372036854775807).
bool parseNonNegativeInt64(const std::string& text, int64_t* out);

} // namespace cv_common
