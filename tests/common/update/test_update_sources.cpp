// Update sources: building and normalising the list, outcome classification, and the walk.
#include "common/update/update_sources.h"

#include <gtest/gtest.h>

#include <map>

using namespace cv_update;

namespace {

std::vector<std::string> basesOf(const std::vector<UpdateSource>& s) { return sourceBaseUrls(s); }

} // namespace

TEST(UpdateSources, BuildingTheList) {
    const std::vector<std::pair<std::string, std::string>> clouds = {{"east", " http://u1/ "}, {"", "http://u2"}};
    struct Case {
        const char* name;
        std::string updateBase;
        std::vector<std::pair<std::string, std::string>> clouds;
        std::string server, manifestPath;
        std::vector<std::string> bases, tiers;
    };
    const Case cases[] = {
        {"configured wins over cloud", " a ,b,a , ", clouds, "", "", {"a", "b"}, {"configured", "configured"}},
        {"cloud when nothing is configured", ",,,", clouds, "", "", {"http://u1/", "http://u2"}, {"east", "cloud"}},
        {"case and slash duplicates", "HTTP://Host/x/,http://host/x", {}, "", "", {"HTTP://Host/x/"}, {"configured"}},
        {"path case counts", "http://h/A,http://h/a", {}, "", "", {"http://h/A", "http://h/a"},
         {"configured", "configured"}},
        {"center last", "a", clouds, " http://plat ", "", {"a", "http://plat"}, {"configured", "center"}},
        {"center equal to a base", "http://plat/", {}, "HTTP://PLAT", "", {"http://plat/"}, {"configured"}},
        {"nothing", "", {}, "", "", {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<UpdateSource> s = buildUpdateSources(c.updateBase, c.clouds, c.server, c.manifestPath);
        EXPECT_EQ(basesOf(s), c.bases);
        ASSERT_EQ(s.size(), c.tiers.size());
        for (size_t i = 0; i < s.size(); ++i) {
            EXPECT_EQ(s[i].tier, c.tiers[i]);
            EXPECT_EQ(s[i].ordinal, static_cast<int>(i + 1));
        }
    }
    const auto center = buildUpdateSources("", {}, "http://plat", "");
    ASSERT_EQ(center.size(), 1u);
    EXPECT_EQ(center[0].kind, SourceKind::Resolver);
    EXPECT_EQ(center[0].resolverPath, "/update/manifest");
    EXPECT_EQ(buildUpdateSources("", {}, "http://plat", " /x ")[0].resolverPath, " /x ");
    EXPECT_EQ(buildUpdateSources("a", {}, "", "")[0].kind, SourceKind::Direct);
    EXPECT_EQ(describeSource(buildUpdateSources("http://a", {}, "", "")[0]), "tier1 (configured) http://a");
    UpdateSource bare;
    bare.ordinal = 3;
    bare.base = "b";
    EXPECT_EQ(describeSource(bare), "tier3 b");
}

TEST(UpdateSources, BaseTextsAndLists) {
    EXPECT_EQ(normalizeBaseUrl(" AB://Host:8080/Path/ "), "ab://host:8080/Path");
    EXPECT_EQ(normalizeBaseUrl("Abc/"), "Abc");
    EXPECT_EQ(normalizeBaseUrl("HTTP://User@HOST"), "http://user@host");
    EXPECT_EQ(normalizeBaseUrl("///"), "");
    EXPECT_EQ(trimWhitespace(" \t\r\na b\n "), "a b");
    EXPECT_EQ(trimWhitespace("\va\v"), "\va\v");
    EXPECT_EQ(splitUpdateBase(",,,"), std::vector<std::string>{});
    EXPECT_EQ(splitUpdateBase(" a , ,b,"), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(normalizeBaseList({" a", "", "a", "b ", "A"}), (std::vector<std::string>{"a", "b", "A"}));
    EXPECT_EQ(joinUpdateBases({" a", "", "a", "b "}), "a,b");
    EXPECT_EQ(effectiveUpdateBases("x", {}), std::vector<std::string>{"x"});
    EXPECT_EQ(effectiveUpdateBases("x", {"y"}), std::vector<std::string>{"y"});
    EXPECT_EQ(effectiveUpdateBases(" ", {}), std::vector<std::string>{});

    const auto configured = configuredSources({"http://h/", "HTTP://H", "http://h/"});
    EXPECT_EQ(basesOf(configured), (std::vector<std::string>{"http://h/", "HTTP://H"}));
    EXPECT_EQ(configured[1].ordinal, 2);
    EXPECT_EQ(configured[1].tier, "configured");
    EXPECT_EQ(basesOf(sourcesFromBases("x", {})), std::vector<std::string>{"x"});
    EXPECT_EQ(basesOf(sourcesFromBases("x", {"y", "z"})), (std::vector<std::string>{"y", "z"}));

    std::vector<UpdateSource> list;
    addUpdateSource(list, "", "configured", SourceKind::Direct, "");
    addUpdateSource(list, "http://a/", "one", SourceKind::Direct, "");
    addUpdateSource(list, "HTTP://A", "two", SourceKind::Resolver, "/r");
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].tier, "one");
    EXPECT_TRUE(hasSourceBase(list, "http://A//"));
    EXPECT_FALSE(hasSourceBase(list, "http://a/b"));
}

TEST(UpdateSources, OutcomesAndReasonCodes) {
    struct Case {
        int status;
        ProbeOutcome outcome;
        std::string detail;
    };
    const Case cases[] = {{0, ProbeOutcome::Unreachable, "connect_error"},  {404, ProbeOutcome::Absent, "http_404"},
                          {503, ProbeOutcome::Unreachable, "http_503"},     {302, ProbeOutcome::None, "connect_error"},
                          {199, ProbeOutcome::Unreachable, "connect_error"}, {400, ProbeOutcome::Absent, "http_400"},
                          {499, ProbeOutcome::Absent, "http_499"},           {500, ProbeOutcome::Unreachable, "http_500"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        FetchResult f;
        f.statusCode = c.status;
        ProbeOutcome o = ProbeOutcome::Definitive;
        std::string detail;
        classifyFetchFailure(f, &o, &detail);
        EXPECT_EQ(o, c.outcome);
        EXPECT_EQ(detail, c.detail);
        EXPECT_EQ(classifyHttpStatus(c.status), c.outcome);
        classifyFetchFailure(f, nullptr, nullptr);   // both outputs are optional
    }
    struct Reason {
        std::string message, code;
    };
    const Reason reasons[] = {{"empty updater.json or signature", "empty_updater.json_or_signature"},
                              {"updater.json signature verification failed", "updater.json_signature_verification_failed"},
                              {"  ", "error"},
                              {"", "error"},
                              {"size: too big", "size"},
                              {"  a \t b  :x", "a_b"},
                              {"Mixed Case", "Mixed_Case"},
                              {":", "error"}};
    for (const Reason& r : reasons) EXPECT_EQ(reasonCodeFromMessage(r.message), r.code) << r.message;

    EXPECT_EQ(probeOutcomeName(ProbeOutcome::None), "");
    EXPECT_EQ(probeOutcomeName(ProbeOutcome::Unreachable), "unreachable");
    EXPECT_EQ(probeOutcomeName(ProbeOutcome::Absent), "absent");
    EXPECT_EQ(probeOutcomeName(ProbeOutcome::Rejected), "rejected");
    EXPECT_EQ(probeOutcomeName(ProbeOutcome::Definitive), "definitive");
    EXPECT_EQ(probeOutcomeName(static_cast<ProbeOutcome>(9)), "");
    EXPECT_EQ(worseOutcome(ProbeOutcome::Absent, ProbeOutcome::Unreachable), ProbeOutcome::Absent);
    EXPECT_EQ(worseOutcome(ProbeOutcome::Absent, ProbeOutcome::Rejected), ProbeOutcome::Rejected);
    EXPECT_EQ(worseOutcome(static_cast<ProbeOutcome>(7), ProbeOutcome::None), ProbeOutcome::None);
    EXPECT_EQ(worseOutcome(ProbeOutcome::Unreachable, static_cast<ProbeOutcome>(-1)), ProbeOutcome::Unreachable);
}

namespace {

// A walk over scripted attempts with a clock that advances by each attempt's cost.
struct ScriptedWalk {
    std::map<std::string, SourceAttemptResult> results;
    std::map<std::string, int64_t> costMs;
    std::vector<std::string> tried;
    int64_t clock = 1000;

    SourceWalkResult run(const std::vector<UpdateSource>& sources, int budgetMs) {
        return walkSources(
            sources, budgetMs,
            [this](const UpdateSource& s) {
                tried.push_back(s.base);
                clock += costMs[s.base];
                return results[s.base];
            },
            [this] { return clock; });
    }
};

SourceAttemptResult failing(ProbeOutcome o, const std::string& detail, const std::string& message) {
    SourceAttemptResult r;
    r.outcome = o;
    r.detail = detail;
    r.message = message;
    return r;
}

} // namespace

TEST(UpdateSourceWalk, StopsAtTheFirstAnswerThatIsNotUnreachable) {
    ScriptedWalk w;
    w.results["a"] = failing(ProbeOutcome::Unreachable, "connect_error", "download failed (0/111): a");
    w.results["b"] = failing(ProbeOutcome::Absent, "http_404", "download failed (404/0): b");
    w.costMs["a"] = 7;
    const SourceWalkResult r = w.run(configuredSources({"a", "b", "c"}), 0);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(w.tried, (std::vector<std::string>{"a", "b"}));
    ASSERT_EQ(r.attempts.size(), 2u);
    EXPECT_EQ(r.attempts[0].elapsedMs, 7);
    EXPECT_EQ(r.attempts[0].detail, "connect_error");
    EXPECT_EQ(r.attempts[1].ordinal, 2);
    EXPECT_EQ(r.message, "download failed (404/0): b");
    EXPECT_EQ(r.outcome, ProbeOutcome::Absent);
}

TEST(UpdateSourceWalk, GoesOnAfterUnreachableAndEndsWithTheSuccess) {
    ScriptedWalk w;
    w.results["a"] = failing(ProbeOutcome::Unreachable, "connect_error", "down");
    SourceAttemptResult ok;
    ok.ok = true;
    ok.outcome = ProbeOutcome::Definitive;
    ok.detail = "staged";
    ok.message = "updater staged: 1.0.1 (2)";
    w.results["b"] = ok;
    const SourceWalkResult r = w.run(configuredSources({"a", "b", "c"}), 0);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.successIndex, 1);
    EXPECT_EQ(r.success.message, "updater staged: 1.0.1 (2)");
    EXPECT_EQ(r.attempts.size(), 2u);
}

TEST(UpdateSourceWalk, AllUnreachableNamesTheBaseCount) {
    ScriptedWalk w;
    for (const char* b : {"a", "b"}) w.results[b] = failing(ProbeOutcome::Unreachable, "connect_error", std::string("x ") + b);
    SourceWalkResult r = w.run(configuredSources({"a", "b"}), 0);
    EXPECT_EQ(r.message, "no updater on any of 2 base(s); last error: x b");
    EXPECT_EQ(r.outcome, ProbeOutcome::Unreachable);
    // With a single source the message is its own.
    r = w.run(configuredSources({"a"}), 0);
    EXPECT_EQ(r.message, "x a");
}

TEST(UpdateSourceWalk, TheBudgetIsCheckedBetweenSources) {
    ScriptedWalk w;
    for (const char* b : {"a", "b", "c", "d"}) {
        w.results[b] = failing(ProbeOutcome::Unreachable, "connect_error", std::string("x ") + b);
        w.costMs[b] = 600;   // the second attempt ends past the budget but is not cut short
    }
    const SourceWalkResult r = w.run(configuredSources({"a", "b", "c", "d"}), 1000);
    EXPECT_EQ(w.tried, (std::vector<std::string>{"a", "b"}));
    ASSERT_EQ(r.attempts.size(), 4u);
    EXPECT_EQ(r.attempts[1].elapsedMs, 600);
    for (size_t i = 2; i < 4; ++i) {
        EXPECT_EQ(r.attempts[i].detail, "walk_budget_exhausted");
        EXPECT_EQ(r.attempts[i].outcome, ProbeOutcome::Unreachable);
        EXPECT_EQ(r.attempts[i].elapsedMs, 0);
    }
    EXPECT_EQ(r.message, "no updater on any of 4 base(s); last error: x b");
}

TEST(UpdateSourceWalk, ResolverSourcesAreSkippedAndNotCounted) {
    ScriptedWalk w;
    const SourceWalkResult only = w.run(buildUpdateSources("", {}, "http://plat", ""), 0);
    EXPECT_TRUE(w.tried.empty());
    ASSERT_EQ(only.attempts.size(), 1u);
    EXPECT_EQ(only.attempts[0].detail, "center_resolver_not_implemented");
    EXPECT_EQ(only.attempts[0].outcome, ProbeOutcome::Rejected);
    EXPECT_EQ(only.message, "");
    EXPECT_EQ(only.outcome, ProbeOutcome::None);

    w.results["a"] = failing(ProbeOutcome::Unreachable, "connect_error", "down");
    const SourceWalkResult both = w.run(buildUpdateSources("a", {}, "http://plat", ""), 0);
    EXPECT_EQ(both.outcome, ProbeOutcome::Unreachable);
    EXPECT_EQ(both.message, "no updater on any of 2 base(s); last error: down");
}
