#include "common/update/update_sources.h"

#include "common/cv_log.h"

#include <chrono>

namespace cv_update {

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

int64_t steadyNowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

int rank(ProbeOutcome o) {
    const int v = static_cast<int>(o);
    return v >= 0 && v <= 4 ? v : 0;
}

constexpr const char* kResolverSkipped = "center_resolver_not_implemented";

} // namespace

std::string trimWhitespace(const std::string& text) {
    size_t b = 0, e = text.size();
    while (b < e && isBlank(text[b])) ++b;
    while (e > b && isBlank(text[e - 1])) --e;
    return text.substr(b, e - b);
}

std::vector<std::string> normalizeBaseList(const std::vector<std::string>& list) {
    std::vector<std::string> out;
    for (const std::string& raw : list) {
        const std::string t = trimWhitespace(raw);
        if (t.empty()) continue;
        bool dup = false;
        for (const std::string& kept : out)
            if (kept == t) dup = true;
        if (!dup) out.push_back(t);
    }
    return out;
}

std::vector<std::string> splitUpdateBase(const std::string& text) {
    std::vector<std::string> pieces;
    size_t start = 0;
    for (;;) {
        const size_t comma = text.find(',', start);
        if (comma == std::string::npos) {
            pieces.push_back(text.substr(start));
            break;
        }
        pieces.push_back(text.substr(start, comma - start));
        start = comma + 1;
    }
    return normalizeBaseList(pieces);
}

std::string normalizeBaseUrl(const std::string& url) {
    std::string s = trimWhitespace(url);
    while (!s.empty() && s.back() == '/') s.pop_back();
    const size_t scheme = s.find("://");
    if (s.size() > 2 && scheme != std::string::npos) {
        const size_t slash = s.find('/', scheme + 3);
        const size_t end = slash == std::string::npos ? s.size() : slash;
        for (size_t i = 0; i < end; ++i)
            if (s[i] >= 'A' && s[i] <= 'Z') s[i] = static_cast<char>(s[i] - 'A' + 'a');
    }
    return s;
}

bool hasSourceBase(const std::vector<UpdateSource>& list, const std::string& base) {
    const std::string key = normalizeBaseUrl(base);
    for (const UpdateSource& s : list)
        if (normalizeBaseUrl(s.base) == key) return true;
    return false;
}

void addUpdateSource(std::vector<UpdateSource>& list, const std::string& base, const std::string& tier,
                     SourceKind kind, const std::string& resolverPath) {
    if (base.empty() || hasSourceBase(list, base)) return;
    UpdateSource s;
    s.base = base;
    s.tier = tier;
    s.kind = kind;
    s.resolverPath = resolverPath;
    list.push_back(std::move(s));
}

std::vector<UpdateSource> buildUpdateSources(const std::string& updateBase,
                                             const std::vector<std::pair<std::string, std::string>>& cloudBases,
                                             const std::string& serverAddr, const std::string& centerManifestPath) {
    std::vector<UpdateSource> out;
    const std::vector<std::string> configured = splitUpdateBase(updateBase);
    if (!configured.empty()) {
        for (const std::string& b : configured) addUpdateSource(out, b, "configured", SourceKind::Direct, "");
    } else {
        for (const auto& pair : cloudBases)
            addUpdateSource(out, trimWhitespace(pair.second), pair.first.empty() ? "cloud" : pair.first,
                            SourceKind::Direct, "");
    }
    const std::string center = trimWhitespace(serverAddr);
    if (!center.empty())
        addUpdateSource(out, center, "center", SourceKind::Resolver,
                        centerManifestPath.empty() ? "/update/manifest" : centerManifestPath);
    for (size_t i = 0; i < out.size(); ++i) out[i].ordinal = static_cast<int>(i + 1);
    return out;
}

std::vector<std::string> sourceBaseUrls(const std::vector<UpdateSource>& sources) {
    std::vector<std::string> out;
    for (const UpdateSource& s : sources)
        if (!s.base.empty()) out.push_back(s.base);
    return out;
}

std::vector<UpdateSource> configuredSources(const std::vector<std::string>& bases) {
    std::vector<UpdateSource> out;
    for (const std::string& b : normalizeBaseList(bases)) {
        UpdateSource s;
        s.base = b;
        s.tier = "configured";
        s.ordinal = static_cast<int>(out.size() + 1);
        out.push_back(std::move(s));
    }
    return out;
}

std::vector<UpdateSource> sourcesFromBases(const std::string& updateBase, const std::vector<std::string>& bases) {
    return configuredSources(bases.empty() ? std::vector<std::string>{updateBase} : bases);
}

std::vector<std::string> effectiveUpdateBases(const std::string& updateBase, const std::vector<std::string>& bases) {
    return normalizeBaseList(bases.empty() ? std::vector<std::string>{updateBase} : bases);
}

std::string joinUpdateBases(const std::vector<std::string>& bases) {
    std::string out;
    for (const std::string& b : normalizeBaseList(bases)) {
        if (!out.empty()) out.push_back(',');
        out += b;
    }
    return out;
}

std::string describeSource(const UpdateSource& source) {
    std::string out = "tier" + std::to_string(source.ordinal);
    if (!source.tier.empty()) out += " (" + source.tier + ")";
    return out + " " + source.base;
}

std::string probeOutcomeName(ProbeOutcome outcome) {
    switch (outcome) {
    case ProbeOutcome::Unreachable: return "unreachable";
    case ProbeOutcome::Absent: return "absent";
    case ProbeOutcome::Rejected: return "rejected";
    case ProbeOutcome::Definitive: return "definitive";
    default: return std::string();
    }
}

ProbeOutcome classifyHttpStatus(int status) {
    if (status >= 200 && status <= 399) return ProbeOutcome::None;
    if (status >= 400 && status <= 499) return ProbeOutcome::Absent;
    return ProbeOutcome::Unreachable;
}

void classifyFetchFailure(const FetchResult& result, ProbeOutcome* outcome, std::string* detail) {
    if (outcome) *outcome = classifyHttpStatus(result.statusCode);
    if (detail) *detail = result.statusCode < 400 ? "connect_error" : "http_" + std::to_string(result.statusCode);
}

std::string reasonCodeFromMessage(const std::string& message) {
    const std::string head = message.substr(0, message.find(':'));
    std::string out;
    bool pendingBlank = false;
    for (char c : head) {
        if (isBlank(c)) {
            if (!out.empty()) pendingBlank = true;
            continue;
        }
        if (pendingBlank) out.push_back('_');
        pendingBlank = false;
        out.push_back(c);
    }
    while (!out.empty() && out.back() == '_') out.pop_back();
    return out.empty() ? "error" : out;
}

ProbeOutcome worseOutcome(ProbeOutcome a, ProbeOutcome b) {
    const int ra = rank(a), rb = rank(b);
    return rb > ra ? static_cast<ProbeOutcome>(rb) : static_cast<ProbeOutcome>(ra);
}

SourceWalkResult walkSources(const std::vector<UpdateSource>& sources, int budgetMs,
                             const std::function<SourceAttemptResult(const UpdateSource&)>& attempt,
                             const std::function<int64_t()>& nowMs) {
    const auto now = nowMs ? nowMs : std::function<int64_t()>(steadyNowMs);
    const int64_t budget = budgetMs >= 1 ? budgetMs : 20000;
    const int64_t start = now();
    SourceWalkResult w;
    std::string lastError;
    bool stopped = false;

    for (size_t i = 0; i < sources.size() && !stopped; ++i) {
        const UpdateSource& src = sources[i];
        if (now() - start >= budget) {
            for (size_t j = i; j < sources.size(); ++j)
                w.attempts.push_back({sources[j].ordinal, sources[j].tier, sources[j].base, ProbeOutcome::Unreachable,
                                      "walk_budget_exhausted", 0});
            CVLOG_WARN << "[update] bootstrap: walk budget exhausted (" << static_cast<long long>(budget)
                       << "ms) at tier" << src.ordinal << "; stopping";
            if (lastError.empty()) lastError = "walk_budget_exhausted";
            break;
        }
        if (src.kind == SourceKind::Resolver) {
            w.attempts.push_back({src.ordinal, src.tier, src.base, ProbeOutcome::Rejected, kResolverSkipped, 0});
            CVLOG_DEBUG << "[update] bootstrap: " << describeSource(src) << " — resolver tier not implemented; skipped";
            continue;
        }
        const int64_t t0 = now();
        SourceAttemptResult r = attempt ? attempt(src) : SourceAttemptResult{};
        const int64_t took = now() - t0;
        w.attempts.push_back({src.ordinal, src.tier, src.base, r.outcome, r.detail, took});
        if (r.ok) {
            w.ok = true;
            w.successIndex = static_cast<int>(i);
            w.success = std::move(r);
            return w;
        }
        lastError = r.message;
        if (r.outcome == ProbeOutcome::Unreachable) {
            CVLOG_WARN << "[update] bootstrap: " << describeSource(src) << " unreachable (" << r.detail << ", "
                       << static_cast<long long>(took) << "ms), trying next";
        } else {
            CVLOG_ERROR << "[update] bootstrap: " << describeSource(src) << " reachable but unusable ("
                        << probeOutcomeName(r.outcome) << ", " << r.detail << ", " << static_cast<long long>(took)
                        << "ms) — skipping updater self-update this round";
            stopped = true;
        }
    }

    w.message = (stopped || sources.size() < 2)
                    ? lastError
                    : "no updater on any of " + std::to_string(sources.size()) + " base(s); last error: " + lastError;
    for (const ProbeAttempt& a : w.attempts)
        if (a.detail != kResolverSkipped) w.outcome = worseOutcome(w.outcome, a.outcome);
    if (w.outcome != ProbeOutcome::Rejected && w.outcome != ProbeOutcome::Absent)
        CVLOG_WARN << "[update] bootstrap: " << w.message;
    return w;
}

} // namespace cv_update
