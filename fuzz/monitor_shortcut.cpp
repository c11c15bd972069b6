// Fuzz target: the shortcut texts of the console's monitoring policy and the agent's INI. A text
// either parses to a key of the table with known modifier bits, or fails with one of the
// grammar's errors; a parsed shortcut written back parses to the same.
#include "agent/monitor/shortcut_blacklist.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const cv_agent::ShortcutSpec s = cv_agent::parseShortcut(text);
    if (s.source != text) __builtin_trap();
    if (!s.ok) {
        const bool known = s.error == "empty shortcut" || s.error == "empty token (unexpected '+')" ||
                           s.error.rfind("unknown modifier: ", 0) == 0 || s.error.rfind("unknown key: ", 0) == 0;
        if (!known || s.modifiers != 0 || !s.keyName.empty()) __builtin_trap();
        return 0;
    }
    if (s.modifiers < 0 || s.modifiers > 15 || s.keyName.empty() || s.virtualKey <= 0 || s.virtualKey > 0xFF)
        __builtin_trap();
    std::string again;
    if (s.modifiers & cv_agent::kModCtrl) again += "Ctrl+";
    if (s.modifiers & cv_agent::kModAlt) again += "Alt+";
    if (s.modifiers & cv_agent::kModShift) again += "Shift+";
    if (s.modifiers & cv_agent::kModWin) again += "Win+";
    again += s.keyName;
    const cv_agent::ShortcutSpec back = cv_agent::parseShortcut(again);
    if (!back.ok || back.modifiers != s.modifiers || back.keyName != s.keyName || back.virtualKey != s.virtualKey)
        __builtin_trap();
    if (cv_agent::grabModifierSets(s, "grab").size() != 1 || cv_agent::grabModifierSets(s, "hook").front() != s.modifiers)
        __builtin_trap();
    return 0;
}
