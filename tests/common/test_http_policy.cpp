#include "common/http_policy.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace hp = cv_common::http_policy;

namespace {

// Which retry flags bring an error type back for another attempt.
enum Enables { None = 0, OnTimeout = 1, OnNetwork = 2, OnServer = 4 };

struct Row {
    int32_t code;
    const char* name;
    int enables;
};

const Row kRows[] = {
    {hp::NoError, "NoError", None},
    {hp::Timeout, "Timeout", OnTimeout | OnNetwork},
    {hp::DnsFailed, "DnsFailed", OnNetwork},
    {hp::ConnectionRefused, "ConnectionRefused", OnNetwork},
    {hp::SslError, "SslError", None},
    {hp::NetworkError, "NetworkError", OnNetwork},
    {hp::InvalidUrl, "InvalidUrl", None},
    {hp::InvalidConfig, "InvalidConfig", None},
    {hp::Aborted, "Aborted", None},
    {hp::FileTooLarge, "FileTooLarge", None},
    {hp::BadRequest, "BadRequest", None},
    {hp::Unauthorized, "Unauthorized", None},
    {hp::Forbidden, "Forbidden", None},
    {hp::NotFound, "NotFound", None},
    {hp::MethodNotAllowed, "MethodNotAllowed", None},
    {hp::RequestTimeout, "RequestTimeout", None},
    {hp::Conflict, "Conflict", None},
    {17, "Unknown", None},
    {18, "Unknown", None},
    {hp::ClientError, "ClientError", None},
    {hp::InternalError, "InternalError", OnServer},
    {hp::NotImplemented, "NotImplemented", OnServer},
    {hp::BadGateway, "BadGateway", OnServer},
    {hp::ServiceUnavailable, "ServiceUnavailable", OnServer},
    {hp::GatewayTimeout, "GatewayTimeout", OnServer},
    {25, "Unknown", None},
    {28, "Unknown", None},
    {hp::ServerError, "ServerError", OnServer},
    {hp::UnmappedStatus, "Unknown", None},
    {-1, "Unknown", None},
};

} // namespace

// Every error type under every combination of the three flags, with and without retries allowed.
TEST(HttpPolicy, RetryDecisionPerErrorTypeAndFlags) {
    for (const Row& row : kRows) {
        EXPECT_EQ(std::string(hp::errorName(row.code)), row.name) << row.code;
        EXPECT_EQ(hp::isTransientError(row.code), row.enables != None) << row.name;
        for (int flags = 0; flags < 8; ++flags) {
            for (int32_t maxRetries : {-1, 0, 1, 3}) {
                const hp::RetryRule rule{maxRetries, (flags & OnTimeout) != 0, (flags & OnNetwork) != 0,
                                         (flags & OnServer) != 0};
                const bool expected = maxRetries > 0 && (row.enables & flags) != 0;
                EXPECT_EQ(hp::shouldRetry(row.code, rule), expected)
                    << row.name << " flags=" << flags << " maxRetries=" << maxRetries;
            }
        }
    }
}

TEST(HttpPolicy, NetworkAndServerClassesFollowTheTable) {
    for (const Row& row : kRows) {
        EXPECT_EQ(hp::isTransientNetworkError(row.code), (row.enables & OnNetwork) != 0) << row.name;
        EXPECT_EQ(hp::isServerError(row.code), (row.enables & OnServer) != 0) << row.name;
    }
}

TEST(HttpPolicy, AttemptsStopAtSuccessRefusalExhaustionOrCallerStop) {
    const struct {
        const char* what;
        hp::RetryRule rule;
        std::vector<int32_t> codes;   // what the attempts return, in order
        bool callerStopsAfterFirst;
        int attempts;
        int retriesAnnounced;
    } cases[] = {
        {"no retries allowed", {0, true, true, true}, {hp::Timeout}, false, 1, 0},
        {"negative count is one attempt", {-3, true, true, true}, {hp::Timeout}, false, 1, 0},
        {"success ends at once", {3, true, true, true}, {hp::Timeout, hp::NoError, hp::Timeout}, false, 2, 1},
        {"all attempts used", {2, true, true, true}, {hp::ServiceUnavailable, hp::ServiceUnavailable,
                                                      hp::ServiceUnavailable, hp::NoError}, false, 3, 2},
        {"a refused type ends the loop", {3, true, true, true}, {hp::Timeout, hp::NotFound, hp::Timeout}, false, 2, 1},
        {"flag off for the type", {3, true, false, true}, {hp::ConnectionRefused}, false, 1, 0},
        {"caller stops (abort)", {3, true, true, true}, {hp::Timeout, hp::Timeout}, true, 1, 1},
    };
    for (const auto& c : cases) {
        std::vector<int> numbers;
        int announced = 0;
        const int made = hp::runAttempts(
            c.rule,
            [&](int n) {
                numbers.push_back(n);
                return c.codes[std::min<size_t>(static_cast<size_t>(n - 1), c.codes.size() - 1)];
            },
            [&](int failed, int32_t code) {
                ++announced;
                EXPECT_EQ(failed, static_cast<int>(numbers.size())) << c.what;
                EXPECT_EQ(code, c.codes[static_cast<size_t>(failed - 1)]) << c.what;
                return !c.callerStopsAfterFirst;
            });
        EXPECT_EQ(made, c.attempts) << c.what;
        EXPECT_EQ(static_cast<int>(numbers.size()), c.attempts) << c.what;
        for (size_t i = 0; i < numbers.size(); ++i) EXPECT_EQ(numbers[i], static_cast<int>(i + 1)) << c.what;
        EXPECT_EQ(announced, c.retriesAnnounced) << c.what;
    }
}

TEST(HttpPolicy, FinalMessageCarriesTheAttemptCountOnlyUnderRetries) {
    EXPECT_EQ(hp::finalMessage(0, "Timed out"), "Timed out");
    EXPECT_EQ(hp::finalMessage(0, ""), "");
    EXPECT_EQ(hp::finalMessage(2, "busy"), "retry exhausted after 3 attempts: busy");
    EXPECT_EQ(hp::finalMessage(2, ""), "retry exhausted after 3 attempts");
    EXPECT_EQ(hp::attemptCount({0, true, true, true}), 1);
    EXPECT_EQ(hp::attemptCount({4, false, false, false}), 5);
}
