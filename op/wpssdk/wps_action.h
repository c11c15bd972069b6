// One action for an add-in client, in its validated form.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

namespace cv_wpssdk {

struct WpsAction {
    int cmdType = 0;            // 1 or 2
    std::string cmdName;        // "EditMaterial", "EditAnswer", "QuestionTest", "QuestionAnswer", "EndExam", "ShowMsg"
    int clientId = 0;           // the client index the sender meant; 0 when not given
    nlohmann::json params;      // an object, or null when the action carries none
};

} // namespace cv_wpssdk
