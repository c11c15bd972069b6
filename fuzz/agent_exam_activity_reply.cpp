// Fuzz target: the reader of the exam-state reply that the agent's installer asks before it
// replaces the executable; only the string code "0" with an integer state 0 or 1 is an answer.
#include "agent/update/update_installer.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const cv_agent::ExamActivity a = cv_agent::examActivityFromReply(200, text);
    if (cv_agent::examActivityFromReply(404, text) != cv_agent::ExamActivity::Unknown) std::abort();
    if (a != cv_agent::ExamActivity::Unknown) {
        const nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
        if (!doc.is_object() || doc.value("code", nlohmann::json()) != "0") std::abort();
        const nlohmann::json& state = doc.at("data").at("exam").at("state");
        if (!state.is_number_integer()) std::abort();
        if ((a == cv_agent::ExamActivity::InProgress) != (state == 1)) std::abort();
    }
    return 0;
}
