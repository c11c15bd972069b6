// Fuzz target: the page URL's check and marks and the command-line executable reader, on any text.
#include "webpage/browser_config.h"
#include "webpage/page_open.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    cv_webpage::isValidPageUrl(text);
    const std::string decorated = cv_webpage::decoratePageUrl(text, 42);
    const std::string marked = cv_webpage::applyShellParam(decorated, cv_webpage::App);
    // The marks never change which page a URL names.
    if (!text.empty() && cv_webpage::pageKey(marked) != cv_webpage::pageKey(text)) __builtin_trap();
    cv_webpage::withoutParam(marked, "cv_shell");
    cv_webpage::commandExecutable(text);
    cv_webpage::browserKindOf(text);
    cv_webpage::toWideLenient(text);
    return 0;
}
