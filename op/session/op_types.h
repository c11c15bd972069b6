// The operation engine's enumerations and their texts: session modes, engine roles and session
// states, as replies and log lines write them.
#pragma once

#include <cstdint>
#include <string>

namespace cv_op {

// Session modes.
enum Mode : int32_t {
    kModeEditMaterial = 0,
    kModeEditStddoc = 1,
    kModeTest = 2,
    kModeAnswer = 3,
};

// Engine roles: the console is an author engine, the agent an answer engine.
enum Role : int32_t {
    kRoleAuthor = 0,
    kRoleAnswer = 1,
};

// Session states.
enum SessionState : int32_t {
    kStateOpening = 0,
    kStateReady = 1,
    kStateClosing = 2,
    kStateClosed = 3,
    kStateError = 4,
};

// "edit_material", "edit_stddoc", "test", "answer"; any value but 1, 2 and 3 is "edit_material".
std::string modeName(int32_t mode);
// Exactly one of the four texts (case-sensitive); otherwise false and `out` untouched.
bool parseMode(const std::string& text, int32_t* out);
// "answer" for 1, "author" for every other value.
std::string roleName(int32_t role);
// "opening", "ready", "closing", "closed"; any other value is "error".
std::string stateName(int32_t state);
// Answer engines run only the answer mode; author engines the other three.
bool modeAllowedForRole(int32_t mode, int32_t role);

} // namespace cv_op
