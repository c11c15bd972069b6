// Replies of the marking-rule request as the open job reads them: the bounded parse, the
// "code"/"data"/"ruleString" forms and the rule text made of what is found.
#include "op/session/open_helpers.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string reply(reinterpret_cast<const char*>(data), size);
    std::string rule;
    if (cv_op::ruleFromReply(reply, &rule) && rule.empty()) __builtin_trap();   // a rule is never empty
    return 0;
}
