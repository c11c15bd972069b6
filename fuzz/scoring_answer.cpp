// Fuzz target: every scorer's reading of a standard answer and a student's answer through the
// scoring engine. The first byte picks the question type (every registered code and an
// unregistered one), the second the full score; the rest is the standard answer, a NUL byte, then
// the student's answer. A structured answer of the wrong shape may throw (the caller catches and
// grades 0); otherwise the score lies between 0 and the full score.
#include "console/scoring/scoring_engine.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string>

namespace sc = cv_question::scoring;

namespace {

const uint8_t kTypes[] = {1,  2,  3,  4,  20, 21, 22, 23, 31, 32, 33, 51,  52,  53,  54,  55,  56,  57,
                          58, 59, 60, 100, 101, 102, 103, 104, 105, 106, 107, 108, 109, 110, 0, 200};

sc::ScoringRegistry& registry() {
    static sc::ScoringRegistry reg = [] {
        sc::ScoringRegistry r;
        sc::ScoringEngine::registerDefaults(r);
        return r;
    }();
    return reg;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const cv_paper::QuestionType type = kTypes[data[0] % sizeof(kTypes)];
    const double full = data[1] % 4 == 0 ? 0.0 : data[1] / 2.0;
    const std::string rest(reinterpret_cast<const char*>(data + 2), size - 2);
    const size_t nul = rest.find('\0');
    const std::string right = rest.substr(0, nul);
    const std::string student = nul == std::string::npos ? std::string() : rest.substr(nul + 1);
    try {
        const sc::ScoreResult r = sc::ScoringEngine::score(registry(), type, right, student, full);
        if (!std::isfinite(r.score) || r.score < 0.0 || r.score > full + 1e-9) std::abort();
        if (r.state < 0 || r.state > 3) std::abort();
    } catch (const std::exception&) {
        // documented: the caller grades 0
    }
    return 0;
}
