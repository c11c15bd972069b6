// Fuzz target: the Exec line of a .desktop file, the desktop's default-browser entry.
#include "webpage/browser_config.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    cv_webpage::commandExecutable(cv_webpage::desktopEntryExec(text));
    return 0;
}
