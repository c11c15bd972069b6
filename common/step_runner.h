// StepRunner: a program's ordered start-up as a table of named steps, each with the undo that
// takes it back, a final step (the program's running phase) and the teardown that runs the
// undos in reverse. Standard types only; the console and the agent both start and stop through it.
//
//   cv_common::StepRunner steps;
//   steps.append("logging", [] { startLog(); return StepResult::ok(); }, [] { stopLog(); });
//   steps.append("server", [&] { return server.start() ? StepResult::ok() : StepResult::fail(1); },
//                [&] { server.stop(); });
//   steps.setFinal("event loop", [&] { return loop.exec(); });
//   return steps.run();   // the exit code; every undo has run by now
//
// Steps run in ascending id. The first step whose code is not 0, or that asks to stop, ends
// start-up and its code is the result (0 for a stop with code 0); when every step passes, the
// final step runs and its value is the result. Either way the undos of the steps that passed then
// run, the last passed first. A step that ends start-up is not undone: it leaves nothing behind
// that its undo would have to take back. The runner writes no log and shows nothing; steps report
// their own failures.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace cv_common {

// What one start-up step tells the runner. The runner keeps the message for its caller.
struct StepResult {
    int code = 0;        // 0 = go on; anything else is the process exit code
    std::string message;
    bool stop = false;   // end start-up now, even with code 0

    static StepResult ok() { return {}; }
    static StepResult fail(int code, std::string message = {}) { return {code, std::move(message), false}; }
    static StepResult stopWith(int code, std::string message = {}) { return {code, std::move(message), true}; }

    bool endsStartUp() const { return code != 0 || stop; }
};

class StepRunner {
public:
    using Action = std::function<StepResult()>;   // empty: does nothing and passes
    using Undo = std::function<void()>;           // empty: nothing to take back
    using FinalAction = std::function<int()>;     // empty: returns 0

    // Puts the step `name` under `id`, replacing whatever was there.
    void add(int id, std::string name, Action action = {}, Undo undo = {});
    // The same under the id after the highest one so far (0 for the first).
    void append(std::string name, Action action = {}, Undo undo = {});
    // Gives the step under `id` this action and undo, keeping its name (an unnamed step when there
    // was none).
    void set(int id, Action action, Undo undo = {});
    // Leaves the step under `id` out of the run: it neither runs, nor is logged, nor undone.
    void skip(int id);

    // The final step, run after all others; its id in the log is one past the highest step id.
    // The second form keeps the name.
    void setFinal(std::string name, FinalAction action);
    void setFinal(FinalAction action);

    // Runs start-up, the final step and the teardown as described above; returns the exit code.
    int run();

    // Of the last run: the result that ended start-up ({final value, "", false} after the final
    // step), and the ids run in order (the final step's id last when it ran).
    const StepResult& lastResult() const { return lastResult_; }
    const std::vector<int>& log() const { return log_; }

    // The names of the steps in run order, skipped ones left out, the final step last.
    std::vector<std::string> names() const;

private:
    struct Step {
        std::string name;
        Action action;
        Undo undo;
        bool skipped = false;
    };

    int nextId() const;

    std::map<int, Step> steps_;
    std::string finalName_;
    FinalAction final_;
    StepResult lastResult_;
    std::vector<int> log_;
};

} // namespace cv_common
