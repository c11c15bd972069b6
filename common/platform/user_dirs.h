// The current user's folders as the suite finds them on Linux.
//
// - Local data (Windows: the local application-data folder): $LOCALAPPDATA, else $XDG_DATA_HOME,
//   else $HOME/.local/share (the home folder from the user database when $HOME is unset).
// - Roaming data (Windows: APPDATA): $APPDATA, else $XDG_CONFIG_HOME, else $HOME/.config; empty
//   when none of them is set.
// Both come back with "/" separators and without a trailing "/". Nothing is created.
#pragma once

#include <string>

namespace cv_common {
namespace platform {

std::string localDataBaseDir();
std::string roamingDataDir();

} // namespace platform
} // namespace cv_common
