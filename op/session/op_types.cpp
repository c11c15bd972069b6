#include "op/session/op_types.h"

namespace cv_op {

std::string modeName(int32_t mode) {
    switch (mode) {
    case kModeEditStddoc: return "edit_stddoc";
    case kModeTest: return "test";
    case kModeAnswer: return "answer";
    default: return "edit_material";
    }
}

bool parseMode(const std::string& text, int32_t* out) {
    int32_t mode;
    if (text == "edit_material") mode = kModeEditMaterial;
    else if (text == "edit_stddoc") mode = kModeEditStddoc;
    else if (text == "test") mode = kModeTest;
    else if (text == "answer") mode = kModeAnswer;
    else return false;
    if (out) *out = mode;
    return true;
}

std::string roleName(int32_t role) { return role == kRoleAnswer ? "answer" : "author"; }

std::string stateName(int32_t state) {
    switch (state) {
    case kStateOpening: return "opening";
    case kStateReady: return "ready";
    case kStateClosing: return "closing";
    case kStateClosed: return "closed";
    default: return "error";
    }
}

bool modeAllowedForRole(int32_t mode, int32_t role) {
    if (role == kRoleAnswer) return mode == kModeAnswer;
    return mode == kModeEditMaterial || mode == kModeEditStddoc || mode == kModeTest;
}

} // namespace cv_op
