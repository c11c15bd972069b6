// Small helpers shared by the test executables: temporary folders, scoped environment
// variables, free loopback ports and whole-file reads and writes.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <optional>
#include <vector>

namespace cv_test {

// A fresh folder under $TMPDIR (else /tmp), removed with everything in it on destruction.
class TempDir {
public:
    explicit TempDir(const std::string& prefix = "cvtest");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& rel) const { return path_ + "/" + rel; }
private:
    std::string path_;
};

// Sets (or, with std::nullopt, unsets) an environment variable and restores it on destruction.
class ScopedEnv {
public:
    ScopedEnv(const std::string& name, const std::optional<std::string>& value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;
private:
    std::string name_;
    std::optional<std::string> old_;
};

// Lowers this process's soft open-file limit (RLIMIT_NOFILE) to `soft` (programs it starts
// inherit it) and restores the limit found on destruction. lowered() is false when the hard limit
// is not above `soft` or the change failed; hard() is the hard limit found.
class ScopedOpenFileLimit {
public:
    explicit ScopedOpenFileLimit(unsigned long soft);
    ~ScopedOpenFileLimit();
    ScopedOpenFileLimit(const ScopedOpenFileLimit&) = delete;
    ScopedOpenFileLimit& operator=(const ScopedOpenFileLimit&) = delete;
    bool lowered() const { return lowered_; }
    unsigned long long hard() const { return hard_; }
    bool hardUnlimited() const;
    void restore();
private:
    unsigned long long soft_ = 0;
    unsigned long long hard_ = 0;
    bool lowered_ = false;
    bool restored_ = false;
};

// A TCP port on 127.0.0.1 that was free a moment ago, above the kernel's ephemeral range (so no
// outgoing connection takes it in the meantime, and no built-in port of the programs is taken),
// and claimed by this process, so no other test program hands it out while this one runs.
int freeLoopbackPort();

// Claims `port` for this process until it ends: false when another test program (of this run or
// another one on the machine) holds it. freeLoopbackPort and its kin hand out claimed ports only.
bool claimTestPort(int port);
// The same for any other thing of the machine the tests' programs share, by its name (a file name;
// "x11-display-<n>" for an X display number).
bool claimForTestRun(const std::string& name);

// The ports freeLoopbackPort and its kin try, in their order for this call (above the ephemeral
// range, else below it; empty when the range leaves no room).
std::vector<int> candidateLoopbackPorts();

// CV_AGENT_TEST_NETWORKS is set and every entry lies inside 127.0.0.0/8 (an empty list too): an
// agent started now discovers teachers on this machine only. The helpers that start an agent
// refuse to start one otherwise; *why (when given) says what is wrong.
bool agentNetworksLoopbackOnly(std::string* why = nullptr);

// The limit of a test's request or wait that is meant to succeed: a guard against a hang, far above
// what a loaded sanitizer build needs, never the measure of what is tested.
constexpr int kHangGuardMs = 30000;

// Checks `done` every `pollMs` until it holds or `ms` have passed (then once more); true when it
// held. The deadline is a guard: callers wait for an event, never for the window itself.
bool waitUntil(const std::function<bool()>& done, int ms, int pollMs = 50);

// The SHA-256 of `bytes` as 64 lower-case hex digits.
std::string sha256Hex(const std::string& bytes);

// Milliseconds of the steady clock since `start`.
long long msSince(std::chrono::steady_clock::time_point start);

bool writeFile(const std::string& path, const std::string& content);
std::string readFile(const std::string& path);   // empty when missing
bool fileExists(const std::string& path);

// The build tree (for programs built next to the tests) and the source tree.
std::string binaryDir();
std::string sourceDir();

// CI is "true": a test that cannot get what it needs (a program, an X desktop, a free port) fails
// there with the reason instead of ending skipped.
bool underCi();

// Runs `body` as a user without root's rights, for the cases that need a file or folder to refuse
// its user: in this process when it is not root; as root in a child that gives the folders `dirs`
// (and what they hold) to a throw-away uid and gid, becomes that user and runs `body` inside the
// first. The child's assertion failures are printed as they happen and fail the test.
void asUnprivilegedUser(const std::vector<std::string>& dirs, const std::function<void()>& body);

// Runs `body` without root's file rights, for the cases that start programs from the build tree
// (which a throw-away user may not enter): as root in a child that keeps its uid but drops the
// capabilities that pass over file modes (CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER) for
// itself and the programs it starts; in this process when it is not root. Failures as above.
void withoutRootFileRights(const std::function<void()>& body);

} // namespace cv_test

// Ends the test for want of something it needs outside the tree: skipped, or failed with the same
// reason under CI=true (cv_test::underCi()). Usable like GTEST_SKIP() in a test, a fixture's SetUp
// or a void helper.
#define CV_SKIP_OR_FAIL(why)                          \
    switch (0)                                        \
    case 0:                                           \
    default:                                          \
        if (::cv_test::underCi()) GTEST_FAIL() << (why); \
        else GTEST_SKIP() << (why)
