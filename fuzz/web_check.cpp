// Fuzz target: the check language of web questions and its reading of a page. The input is split
// at its first NUL byte into a check text and an HTML page; a check that parses is judged on the
// page, and the rule reader takes the check text as a rule's one check.
#include "console/scoring/web_checks.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    const size_t cut = input.find('\0');
    const std::string text = input.substr(0, cut);
    const std::string page = cut == std::string::npos ? std::string() : input.substr(cut + 1);
    cv_question::scoring::WebCheck check;
    std::string error;
    if (cv_question::scoring::parseWebCheck(text, &check, &error)) {
        if (check.tests.empty()) __builtin_trap();
        (void)check.passes(page);
    } else if (error.empty()) {
        __builtin_trap();
    }
    const nlohmann::json rule = {{"checks", {{{"itemId", "w1"}, {"file", "index.html"}, {"check", text}}}}};
    std::vector<cv_question::scoring::WebItemCheck> checks;
    if (cv_question::scoring::readWebChecks(rule, &checks, &error))
        (void)cv_question::scoring::webCheckVerdicts(checks, {{"index.html", page}});
    return 0;
}
