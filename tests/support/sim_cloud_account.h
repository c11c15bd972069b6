// The platform simulator's Upyun account (the demo fixture's) as a cloud configuration, its URLs
// on the simulator at `simBase`.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

namespace cv_test {

inline nlohmann::json simUpyunAccount(const std::string& simBase) {
    const std::string& b = simBase;
    return {{"type", "upyun"},
            {"data",
             {{"serverName", "cv-sim-bucket"},
              {"serverKey", "Y3Ytc2ltLXVweXVuLWZvcm0ta2V5"},
              {"resUrl", b + "/cdn/cv-sim-bucket"},
              {"operatorName", "cvsimop"},
              {"operatorPassword", "SimOperator0Password0ForDemo0001"},
              {"apiUsername", "cvsimapi"},
              {"apiPassword", "Sim0Api8"},
              {"apiBaseUrl", b + "/upyun/"},
              {"uploadUrl", b + "/upyun"},
              {"restUrl", b + "/upyun"}}}};
}

} // namespace cv_test
