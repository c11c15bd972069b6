// IPv4 and host-name syntax checks of the agent: dotted quads and the host texts a teacher
// address may be. Pure functions; callable from any thread.
#pragma once

#include <cstdint>
#include <string>

namespace cv_common {
namespace net_util {

// Exactly four parts separated by single dots, each one or more ASCII digits with a value of at
// most 255 (leading zeros allowed), nothing before or after. On success *out (when given) is the
// address with the first part in the top byte.
bool parseIPv4(const std::string& text, uint32_t* out);

// parseIPv4 succeeds.
bool isIPv4Literal(const std::string& text);

// 1 to 253 characters, and either an IPv4 literal or only ASCII letters, digits, '.' and '-'
// with neither '.' nor '-' first or last. A port (':'), a path ('/') or blanks make it invalid.
bool isValidHost(const std::string& text);

} // namespace net_util
} // namespace cv_common
