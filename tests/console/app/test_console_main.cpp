#include "console/app/console_main.h"

#include "common/update/update_paths.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

using cv_mivo::ConsoleOptions;

namespace {

// argv as the entry receives it, program path first.
struct Args {
    explicit Args(std::vector<std::string> words) : storage(std::move(words)) {
        storage.insert(storage.begin(), "cv_mivo");
        for (std::string& s : storage) ptrs.push_back(s.data());
        ptrs.push_back(nullptr);
    }
    int argc() const { return static_cast<int>(storage.size()); }
    char** argv() { return ptrs.data(); }
    std::vector<std::string> storage;
    std::vector<char*> ptrs;
};

struct ParseCase {
    const char* name;
    std::vector<std::string> args;
    ConsoleOptions expected;
};

ConsoleOptions opts(std::initializer_list<bool ConsoleOptions::*> flags, std::string txid = {}, std::string version = {},
                    std::string build = {}, std::string nonce = {}) {
    ConsoleOptions o;
    for (auto f : flags) o.*f = true;
    o.txid = std::move(txid);
    o.expectVersion = std::move(version);
    o.expectBuild = std::move(build);
    o.nonce = std::move(nonce);
    return o;
}

void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

class ParseOptionsTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseOptionsTest, FlagsTellWhatWasGiven) {
    Args a(GetParam().args);
    const ConsoleOptions got = cv_mivo::parseOptions(a.argc(), a.argv());
    const ConsoleOptions& want = GetParam().expected;
    EXPECT_EQ(got.version, want.version);
    EXPECT_EQ(got.json, want.json);
    EXPECT_EQ(got.selfCheck, want.selfCheck);
    EXPECT_EQ(got.noUpdate, want.noUpdate);
    EXPECT_EQ(got.unknownArgument, want.unknownArgument);
    EXPECT_EQ(got.missingValue, want.missingValue);
    EXPECT_EQ(got.txid, want.txid);
    EXPECT_EQ(got.expectVersion, want.expectVersion);
    EXPECT_EQ(got.expectBuild, want.expectBuild);
    EXPECT_EQ(got.nonce, want.nonce);
}

using O = ConsoleOptions;
INSTANTIATE_TEST_SUITE_P(
    CommandLines, ParseOptionsTest,
    ::testing::Values(
        ParseCase{"none", {}, opts({})},
        ParseCase{"version_json", {"--version", "--json"}, opts({&O::version, &O::json})},
        ParseCase{"no_update_and_junk", {"--no-update", "junk"}, opts({&O::noUpdate, &O::unknownArgument})},
        ParseCase{"full_self_check",
                  {"--self-check", "--txid", "t1", "--expect-version", "3.0.1", "--expect-build", "2027", "--nonce", "n"},
                  opts({&O::selfCheck}, "t1", "3.0.1", "2027", "n")},
        ParseCase{"value_may_look_like_an_option", {"--txid", "--nonce", "third"}, opts({&O::unknownArgument}, "--nonce")},
        ParseCase{"value_missing_stops_parsing", {"--self-check", "--txid"}, opts({&O::selfCheck, &O::missingValue})},
        ParseCase{"repeated_option_keeps_last", {"--nonce", "a", "--nonce", "b"}, opts({}, "", "", "", "b")},
        ParseCase{"joined_with_equals_is_unknown", {"--txid=abc"}, opts({&O::unknownArgument})},
        ParseCase{"case_sensitive", {"--Version"}, opts({&O::unknownArgument})}),
    [](const ::testing::TestParamInfo<ParseCase>& info) { return std::string(info.param.name); });

struct ModeCase {
    const char* name;
    std::vector<std::string> args;
    int exitCode;
    std::string out;
    std::string err;
};

const std::string kIdentity = "{\"schema\":1,\"app\":\"cv_mivo\",\"version\":\"3.0.0\",\"build\":\"20261123144802\",\"os-arch\":\"" +
                              cv_update::currentPlatform() + "\"}\n";
const std::string kSelfCheckUsage =
    "cv_mivo: --self-check requires --txid <id> --expect-version <v> --expect-build <b> --nonce <n>\n";

void PrintTo(const ModeCase& c, std::ostream* os) { *os << c.name; }

class ConsoleMainModeTest : public ::testing::TestWithParam<ModeCase> {};

TEST_P(ConsoleMainModeTest, IdentityAndUsageErrors) {
    Args a(GetParam().args);
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    const int code = cv_mivo::consoleMain(a.argc(), a.argv());
    const std::string out = ::testing::internal::GetCapturedStdout();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(code, GetParam().exitCode);
    EXPECT_EQ(out, GetParam().out);
    EXPECT_EQ(err, GetParam().err);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, ConsoleMainModeTest,
    ::testing::Values(
        ModeCase{"version", {"--version"}, 0, kIdentity, ""},
        ModeCase{"version_json", {"--version", "--json"}, 0, kIdentity, ""},
        ModeCase{"version_wins_over_self_check", {"--self-check", "--version"}, 0, kIdentity, ""},
        ModeCase{"version_ignores_missing_value", {"--version", "--txid"}, 0, kIdentity, ""},
        ModeCase{"version_unknown_argument", {"--version", "extra"}, 2, "", "cv_mivo: unknown argument for --version\n"},
        ModeCase{"self_check_missing_value", {"--self-check", "--txid"}, 2, "", kSelfCheckUsage},
        ModeCase{"self_check_unknown_argument", {"--self-check", "--txid", "t", "extra"}, 2, "", kSelfCheckUsage}),
    [](const ::testing::TestParamInfo<ModeCase>& info) { return std::string(info.param.name); });

} // namespace
