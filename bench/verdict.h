// The verdicts of a benchmark: each goal is checked once, printed as one line
//
//   verdict <name>: <value> <op> <target> ok|MISS
//
// and the program's exit code is 1 when any of them missed (so `make bench` fails).
//
//   cv_bench::Verdicts v;
//   v.atLeast("static 2 KB frame/bare", ratio, 0.8);
//   v.below("heartbeat p99 ms", p99, 20);
//   return v.exitCode();
#pragma once

#include <cstdio>
#include <string>

namespace cv_bench {

class Verdicts {
public:
    // value >= target
    bool atLeast(const std::string& name, double value, double target) { return check(name, value, ">=", target, value >= target); }
    // value <= target
    bool atMost(const std::string& name, double value, double target) { return check(name, value, "<=", target, value <= target); }
    // value < target
    bool below(const std::string& name, double value, double target) { return check(name, value, "<", target, value < target); }
    // A goal that holds or not (errors, a run that could not be made).
    bool holds(const std::string& name, bool ok, const std::string& detail = std::string()) {
        std::printf("verdict %s: %s %s\n", name.c_str(), detail.empty() ? "-" : detail.c_str(), ok ? "ok" : "MISS");
        std::fflush(stdout);
        if (!ok) ++missed_;
        ++checked_;
        return ok;
    }

    int missed() const { return missed_; }
    // Prints the summary line; 0 when every verdict held.
    int exitCode() const {
        std::printf("verdicts: %d checked, %d missed\n", checked_, missed_);
        std::fflush(stdout);
        return missed_ == 0 ? 0 : 1;
    }

private:
    bool check(const std::string& name, double value, const char* op, double target, bool ok) {
        std::printf("verdict %s: %.3f %s %.3f %s\n", name.c_str(), value, op, target, ok ? "ok" : "MISS");
        std::fflush(stdout);
        if (!ok) ++missed_;
        ++checked_;
        return ok;
    }

    int checked_ = 0;
    int missed_ = 0;
};

} // namespace cv_bench
