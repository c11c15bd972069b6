// Update sources: the ordered list of release-bucket bases (and, as a last tier, the central
// server) that the console and its updater bootstrap try, how base URLs are normalised and
// compared, how one attempt against a source ends (ProbeOutcome) and how a walk over the sources
// proceeds and stops.
//
//   const auto sources = cv_update::buildUpdateSources(updateBase, cloudPairs, serverAddr, manifestPath);
//   options.updateBases = cv_update::sourceBaseUrls(sources);
//
// Pure functions of their arguments (the walk keeps its state only while it runs).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace cv_update {

enum class SourceKind : int {
    Direct = 0,     // the base of a release bucket
    Resolver = 1    // the central server, whose release address would first have to be resolved
};

struct UpdateSource {
    std::string base;          // as added (the builders pass trimmed text)
    std::string tier;          // "configured", a cloud configuration's name (or "cloud"), "center"
    SourceKind kind = SourceKind::Direct;
    int ordinal = 0;           // position in the finished list, from 1
    std::string resolverPath;  // Resolver sources only
};

// Later values are worse, or more final.
enum class ProbeOutcome : int { None = 0, Unreachable = 1, Absent = 2, Rejected = 3, Definitive = 4 };

struct ProbeAttempt {
    int ordinal = 0;
    std::string tier;
    std::string base;
    ProbeOutcome outcome = ProbeOutcome::None;
    std::string detail;        // machine code: "connect_error", "http_404", "walk_budget_exhausted", ...
    int64_t elapsedMs = 0;     // 0 when the source was not tried
};

// The result of one fetch of a file.
struct FetchResult {
    bool ok = false;
    int statusCode = 0;        // HTTP status, 0 when no response
    int errorCode = 0;         // the download's error code
    std::string message;       // empty on success
};

std::vector<UpdateSource> buildUpdateSources(const std::string& updateBase,
                                             const std::vector<std::pair<std::string, std::string>>& cloudBases,
                                             const std::string& serverAddr, const std::string& centerManifestPath);
std::vector<std::string> sourceBaseUrls(const std::vector<UpdateSource>& sources);
std::vector<UpdateSource> configuredSources(const std::vector<std::string>& bases);
std::vector<UpdateSource> sourcesFromBases(const std::string& updateBase, const std::vector<std::string>& bases);
std::vector<std::string> effectiveUpdateBases(const std::string& updateBase, const std::vector<std::string>& bases);
std::string joinUpdateBases(const std::vector<std::string>& bases);

std::vector<std::string> splitUpdateBase(const std::string& text);
std::vector<std::string> normalizeBaseList(const std::vector<std::string>& list);
std::string trimWhitespace(const std::string& text);   // space, tab, CR, LF only
std::string normalizeBaseUrl(const std::string& url);  // comparison key only, never stored

void addUpdateSource(std::vector<UpdateSource>& list, const std::string& base, const std::string& tier,
                     SourceKind kind, const std::string& resolverPath);
bool hasSourceBase(const std::vector<UpdateSource>& list, const std::string& base);

// "tier<ordinal> (<tier>) <base>"; the parenthesis only for a non-empty tier.
std::string describeSource(const UpdateSource& source);

// "unreachable", "absent", "rejected", "definitive"; "" for None and anything else.
std::string probeOutcomeName(ProbeOutcome outcome);
ProbeOutcome classifyHttpStatus(int status);
void classifyFetchFailure(const FetchResult& result, ProbeOutcome* outcome, std::string* detail);
std::string reasonCodeFromMessage(const std::string& message);
ProbeOutcome worseOutcome(ProbeOutcome a, ProbeOutcome b);

// One attempt of a walk.
struct SourceAttemptResult {
    bool ok = false;
    std::string message;
    ProbeOutcome outcome = ProbeOutcome::None;
    std::string detail;
};

struct SourceWalkResult {
    bool ok = false;
    int successIndex = -1;           // index into the list of the source that succeeded
    SourceAttemptResult success;     // its attempt
    std::string message;             // without success
    ProbeOutcome outcome = ProbeOutcome::None;   // aggregate, without success
    std::vector<ProbeAttempt> attempts;
};

// Walks a non-empty list with one attempt per Direct source until one succeeds, one answers
// with anything but Unreachable, or the budget (ms; below 1: 20000) has run out between sources.
// `nowMs` is a monotonic clock in milliseconds (steady_clock when empty).
SourceWalkResult walkSources(const std::vector<UpdateSource>& sources, int budgetMs,
                             const std::function<SourceAttemptResult(const UpdateSource&)>& attempt,
                             const std::function<int64_t()>& nowMs = {});

} // namespace cv_update
