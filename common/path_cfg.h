// Per-user data folders and the environment reader. (Build identity, hex and SHA-256 helpers are
// in build_info.h, included here for convenience.)
//
// The data root is $LOCALAPPDATA when set, else $XDG_DATA_HOME, else $HOME/.local/share;
// PathCfg::init("corvelware", "cv_mivo") gives appRoot = <root>/corvelware/cv_mivo with
// cv_cfg, cv_data and cv_update below it. Nothing is created here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "common/build_info.h"

namespace cv_common {

class PathCfg {
public:
    static PathCfg& instance();

    // Computes every folder; false (and fields unchanged) when org or app is empty.
    bool init(const std::string& org, const std::string& app);

    std::string appRoot() const;    // <root>/<org>/<app>
    std::string orgRoot() const;    // <root>/<org>
    std::string cfgDir() const;     // appRoot/cv_cfg
    std::string dataDir() const;    // appRoot/cv_data
    std::string updateDir() const;  // appRoot/cv_update

    PathCfg() = default;  // tests may build their own; the program uses instance()

private:
    mutable std::mutex mu_;
    std::string appRoot_, orgRoot_, cfgDir_, dataDir_, updateDir_;
};

// The variable's value, or "" when it is missing or empty.
std::string readEnvVar(const std::string& name);

} // namespace cv_common
