#include "agent/relay/relay_hooks.h"

#include "agent/relay/op_ctx.h"
#include "common/cv_log.h"

#include <mutex>

namespace cv_agent {

namespace {

struct RelayHookSlots {
    std::mutex relayHookMutex;
    RelayPreSubmitHook begin;
    RelayPreSubmitHook chain;
    RelayResponseObserver observer;
};

// Never destroyed: server workers may still call in while the process exits.
RelayHookSlots& slots() {
    static RelayHookSlots* s = new RelayHookSlots;
    return *s;
}

template <class F>
F copySlot(F RelayHookSlots::*slot) {
    std::lock_guard<std::mutex> lock(slots().relayHookMutex);
    return slots().*slot;
}

template <class F, class... Args>
void callGuarded(const F& hook, const char* warnText, const Args&... args) {
    if (!hook) return;
    try {
        hook(args...);
    } catch (...) {
        CVLOG_WARN << warnText;
    }
}

} // namespace

void setPreSubmitBeginHook(RelayPreSubmitHook hook) {
    std::lock_guard<std::mutex> lock(slots().relayHookMutex);
    slots().begin = std::move(hook);
}

void setPreSubmitChainHook(RelayPreSubmitHook hook) {
    std::lock_guard<std::mutex> lock(slots().relayHookMutex);
    slots().chain = std::move(hook);
}

void setRelayResponseObserver(RelayResponseObserver observer) {
    std::lock_guard<std::mutex> lock(slots().relayHookMutex);
    slots().observer = std::move(observer);
}

void runPreSubmitBeginHook(const std::string& tail, const std::string& requestBody) {
    const RelayPreSubmitHook hook = copySlot(&RelayHookSlots::begin);
    callGuarded(hook, "[relay] pre-submit begin observer threw; forwarding anyway", tail, requestBody);
}

void runPreSubmitChainHook(const std::string& tail, const std::string& requestBody) {
    if (tail != "submit/paper" && tail != "submit" && tail != "end") return;
    const RelayPreSubmitHook hook = copySlot(&RelayHookSlots::chain);
    callGuarded(hook, "[relay] pre-submit observer threw; forwarding anyway", tail, requestBody);
}

void notifyRelayResponse(const std::string& tail, const std::string& requestBody, const std::string& replyBody) {
    const RelayResponseObserver observer = copySlot(&RelayHookSlots::observer);
    callGuarded(observer, "[relay] response observer threw; response untouched", tail, requestBody, replyBody);
}

RelayHooksInstalled relayHooksInstalled() {
    RelayHooksInstalled r;
    {
        std::lock_guard<std::mutex> lock(slots().relayHookMutex);
        r.responseObserver = static_cast<bool>(slots().observer);
        r.preSubmitChain = static_cast<bool>(slots().chain);
        r.preSubmitBegin = static_cast<bool>(slots().begin);
    }
    r.opSession = opSessionHookInstalled();
    return r;
}

} // namespace cv_agent
