#include "common/step_runner.h"

#include <utility>

namespace cv_common {

void StepRunner::add(int id, std::string name, Action action, Undo undo) {
    steps_[id] = Step{std::move(name), std::move(action), std::move(undo), false};
}

void StepRunner::append(std::string name, Action action, Undo undo) {
    add(nextId(), std::move(name), std::move(action), std::move(undo));
}

void StepRunner::set(int id, Action action, Undo undo) {
    Step& step = steps_[id];
    step.action = std::move(action);
    step.undo = std::move(undo);
}

void StepRunner::skip(int id) { steps_[id].skipped = true; }

void StepRunner::setFinal(std::string name, FinalAction action) {
    finalName_ = std::move(name);
    final_ = std::move(action);
}

void StepRunner::setFinal(FinalAction action) { final_ = std::move(action); }

int StepRunner::nextId() const { return steps_.empty() ? 0 : steps_.rbegin()->first + 1; }

int StepRunner::run() {
    log_.clear();
    lastResult_ = StepResult::ok();
    std::vector<const Step*> passed;
    bool ended = false;
    for (const auto& [id, step] : steps_) {
        if (step.skipped) continue;
        log_.push_back(id);
        StepResult r = step.action ? step.action() : StepResult::ok();
        if (r.endsStartUp()) {
            lastResult_ = std::move(r);
            ended = true;
            break;
        }
        passed.push_back(&step);
    }
    if (!ended) {
        log_.push_back(nextId());
        lastResult_ = StepResult{final_ ? final_() : 0, std::string(), false};
    }
    for (auto it = passed.rbegin(); it != passed.rend(); ++it)
        if ((*it)->undo) (*it)->undo();
    return lastResult_.code;
}

std::vector<std::string> StepRunner::names() const {
    std::vector<std::string> out;
    for (const auto& entry : steps_)
        if (!entry.second.skipped) out.push_back(entry.second.name);
    out.push_back(finalName_);
    return out;
}

} // namespace cv_common
