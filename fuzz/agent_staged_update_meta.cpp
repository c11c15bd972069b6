// Fuzz target: the reader of the staged-release metadata beside the agent's executable (three
// trimmed lines); the digest form of its third line.
#include "agent/update/update_checker.h"
#include "agent/update/update_installer.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

bool trimmed(const std::string& s) {
    if (s.empty()) return true;
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
    return !blank(s.front()) && !blank(s.back());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const cv_agent::StagedUpdateMeta m = cv_agent::parseStagedUpdateMeta(text);
    for (const std::string* f : {&m.version, &m.build, &m.digest}) {
        if (f->find('\n') != std::string::npos || !trimmed(*f) || f->size() > text.size()) std::abort();
    }
    const std::string canonical = cv_agent::canonicalDigest(m.digest);
    if (cv_agent::digestsEqual(m.digest, m.digest) != !canonical.empty()) std::abort();
    const std::string normal = cv_agent::normalizeDigest(m.digest);
    if (normal.size() > m.digest.size()) std::abort();
    return 0;
}
