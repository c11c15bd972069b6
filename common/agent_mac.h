// The MAC with which the student agent signs its operation calls to the console, so that the
// console takes a graded operation answer, a question's marking rule or an answer document only
// from the agent's own transports, never from a script that leaves out a header.
//
// The MAC is HMAC-SHA-256 under the key store's agent MAC key (KeyStore::agentMacKey) over
//   "mivo-agent-mac-1" LF method LF target LF hex(SHA-256(body)) LF token LF counter
// where target is the request's path with its query as sent, body the exact bytes of the request
// body (a multipart body with its boundaries), token the student's token the call carries and
// counter a decimal number that grows with every call. Two headers carry it:
//   X-Mivo-Agent-Counter: <counter>
//   X-Mivo-Agent-Mac:     <64 lower-case hex digits>
// The console keeps the counters it accepted per token (the last 64) and refuses one among them
// or below them, so a request is taken once while calls signed at once may arrive in any order. The agent starts from its wall clock in milliseconds and counts up
// from there (MacCounter), so a restarted agent goes on above its earlier calls.
//
//   const auto headers = cv_common::agent_mac::sign(key, "POST", "/api/x", body, token, counter.next());
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace cv_common {
namespace agent_mac {

inline constexpr const char* kCounterHeader = "X-Mivo-Agent-Counter";
inline constexpr const char* kMacHeader = "X-Mivo-Agent-Mac";

// SHA-256 of bytes fed in pieces, for a body that is read as it streams in.
class BodyDigest {
public:
    BodyDigest();
    ~BodyDigest();
    BodyDigest(const BodyDigest&) = delete;
    BodyDigest& operator=(const BodyDigest&) = delete;
    void update(const char* data, size_t n);
    // 64 lower-case hex digits; empty when the digest could not be made. Ends the digest.
    std::string finishHex();

private:
    void* handle_ = nullptr;
    bool failed_ = false;
};

// The hex SHA-256 of a whole body.
std::string bodyDigestHex(const std::string& body);

// The MAC in hex; empty when the key is empty or the HMAC fails.
std::string macHex(const std::string& key, const std::string& method, const std::string& target,
                   const std::string& bodyDigestHex, const std::string& token, uint64_t counter);

// The two headers of a signed request (name, value); empty when no MAC could be made.
std::vector<std::pair<std::string, std::string>> sign(const std::string& key, const std::string& method,
                                                       const std::string& target, const std::string& body,
                                                       const std::string& token, uint64_t counter);

// Compares two hex texts in time independent of where they differ.
bool sameMac(const std::string& a, const std::string& b);

// A counter text as the header carries it: 1 to 20 decimal digits with a value above 0. False for
// anything else.
bool parseCounter(const std::string& text, uint64_t* value);

// The agent's counter: each next() is above every value it gave before and at least the clock's
// milliseconds, so it keeps growing across restarts of the agent while its clock does not go back.
class MacCounter {
public:
    using Clock = std::function<int64_t()>;   // wall-clock milliseconds since 1970
    MacCounter();
    uint64_t next();
    // Replaces the clock (tests); an empty function restores the system clock.
    void setClock(Clock clock);

private:
    std::mutex mu_;
    uint64_t last_ = 0;
    Clock clock_;
};

} // namespace agent_mac
} // namespace cv_common
