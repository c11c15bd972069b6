// Process-wide hook slots of the student relay, filled by the agent's start-up (the exam monitor
// takes all of them) and called by the relay at fixed points of a relayed call. An empty slot is
// skipped; a hook that throws is logged (without its detail) and the relay goes on as after a
// normal return. The slots' mutex is held only while a callable is copied or replaced, never
// while it runs, so hooks run concurrently on the server's workers and must be safe for that.
// (The op-session hook is in op_ctx.h.)
//
//   setPreSubmitBeginHook([](const std::string& tail, const std::string& body) { ... });
//   runPreSubmitBeginHook("submit/paper", body);
#pragma once

#include <functional>
#include <string>

namespace cv_agent {

using RelayPreSubmitHook = std::function<void(const std::string& tail, const std::string& requestBody)>;
using RelayResponseObserver =
    std::function<void(const std::string& tail, const std::string& requestBody, const std::string& replyBody)>;

// Each replaces its slot (an empty callable empties it).
void setPreSubmitBeginHook(RelayPreSubmitHook hook);
void setPreSubmitChainHook(RelayPreSubmitHook hook);
void setRelayResponseObserver(RelayResponseObserver observer);

// Calls the begin hook when one is installed.
void runPreSubmitBeginHook(const std::string& tail, const std::string& requestBody);
// Calls the chain hook when one is installed and the tail is "submit/paper", "submit" or "end".
void runPreSubmitChainHook(const std::string& tail, const std::string& requestBody);
// Shows a console reply, as the console sent it, to the observer when one is installed.
void notifyRelayResponse(const std::string& tail, const std::string& requestBody, const std::string& replyBody);

// Which slots are filled (the op-session slot included).
struct RelayHooksInstalled {
    bool responseObserver = false;
    bool preSubmitChain = false;
    bool preSubmitBegin = false;
    bool opSession = false;
};
RelayHooksInstalled relayHooksInstalled();

} // namespace cv_agent
