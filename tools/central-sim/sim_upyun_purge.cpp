// The Upyun purge API under the Upyun base (/upyun/): bearer tokens for the purge account, the
// purge request, its progress, and the token's deletion. Vendor-style JSON answers, not the
// platform envelope.
//
//   POST   /upyun/oauth/tokens            {"code","expired_at","name","password","scope","username"}
//   POST   /upyun/purge                   Bearer; {"bucket", "urls": URLs joined by "\n"}
//   GET    /upyun/purge?task_ids=1,2      Bearer; progress of the tasks
//   DELETE /upyun/oauth/tokens?name=<n>   Bearer; deletes that token
//
// A task's progress is 100 after `pollsToFinish` progress queries that name it (set with
// POST /__sim/upyun/purge, per URL or for all), and a proportional value before.

#include "tools/central-sim/sim_server_impl.h"

#include <algorithm>

namespace cv_central_sim {

namespace {

const std::string kTokens = "/upyun/oauth/tokens";
const std::string kPurge = "/upyun/purge";

void answer(Reply& reply, int status, const json& body) {
    reply.raw = true;
    reply.status = status;
    reply.contentType = "application/json; charset=utf-8";
    reply.body = body.dump(-1, ' ', false, json::error_handler_t::replace);
}

void refuse(Reply& reply, int status, const std::string& message) {
    answer(reply, status, {{"code", status}, {"msg", message}});
}

std::string text(const json& obj, const char* key) {
    auto it = obj.find(key);
    return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

} // namespace

bool CentralSim::Impl::handleUpyunPurge(Call& call, Reply& reply) {
    if (call.path != kTokens && call.path != kPurge) return false;
    const UpyunAccount& account = fixture.upyun;

    if (call.path == kTokens && call.method == "POST") {
        if (!call.isJson() || !call.jsonOk || !call.jsonBody.is_object()) {
            refuse(reply, 400, "expected a JSON object");
            return true;
        }
        const json& b = call.jsonBody;
        for (const char* m : {"code", "name", "password", "scope", "username"}) {
            if (text(b, m).empty()) {
                refuse(reply, 400, std::string(m) + " missing or not a text");
                return true;
            }
        }
        if (!b.contains("expired_at") || !b["expired_at"].is_number_integer()) {
            refuse(reply, 400, "expired_at must be an integer");
            return true;
        }
        if (account.apiUsername.empty() || text(b, "username") != account.apiUsername
            || text(b, "password") != account.apiPassword) {
            refuse(reply, 401, "username or password is wrong");
            return true;
        }
        const int64_t expiresAt = b["expired_at"].get<int64_t>();
        if (expiresAt <= nowSecs()) {
            refuse(reply, 400, "expired_at is in the past");
            return true;
        }
        const std::string token = randomHex(16);
        {
            std::lock_guard<std::mutex> lock(mu);
            purge.tokens[token] = {text(b, "name"), text(b, "scope"), expiresAt};
        }
        answer(reply, 200, {{"access_token", token}, {"name", text(b, "name")}, {"scope", text(b, "scope")},
                            {"expired_at", expiresAt}, {"token_type", "Bearer"}});
        return true;
    }

    // Everything else needs a live bearer token.
    const std::string auth = call.req.get_header_value("Authorization");
    const std::string token = startsWith(auth, "Bearer ") ? auth.substr(7) : std::string();
    const int64_t now = nowSecs();
    std::lock_guard<std::mutex> lock(mu);
    auto live = purge.tokens.find(token);
    if (token.empty() || live == purge.tokens.end() || live->second.expiresAt <= now) {
        refuse(reply, 401, "invalid or expired access token");
        return true;
    }

    if (call.path == kTokens && call.method == "DELETE") {
        const std::string* name = call.queryValue("name");
        if (!name || *name != live->second.name) {
            answer(reply, 404, {{"result", false}, {"msg", "no token of that name for this access token"}});
            return true;
        }
        purge.tokens.erase(live);
        answer(reply, 200, {{"result", true}});
        return true;
    }

    if (call.path == kPurge && call.method == "POST") {
        if (!call.isJson() || !call.jsonOk || !call.jsonBody.is_object()) {
            refuse(reply, 400, "expected a JSON object");
            return true;
        }
        if (text(call.jsonBody, "bucket") != account.bucket) {
            refuse(reply, 403, "bucket is not this account's: " + text(call.jsonBody, "bucket"));
            return true;
        }
        const std::vector<std::string> urls = split(text(call.jsonBody, "urls"), '\n');
        json result = json::array();
        for (const std::string& url : urls) {
            if (url.empty()) continue;
            const int64_t id = purge.nextTaskId++;
            auto per = purge.pollsByUrl.find(url);
            purge.tasks[id] = {url, 0, per != purge.pollsByUrl.end() ? per->second : purge.pollsToFinish};
            result.push_back({{"task_id", id}, {"url", url}, {"status", "accepted"}});
        }
        if (result.empty()) {
            refuse(reply, 400, "urls is empty");
            return true;
        }
        answer(reply, 200, {{"result", result}});
        return true;
    }

    if (call.path == kPurge && call.method == "GET") {
        const std::string* ids = call.queryValue("task_ids");
        json result = json::array();
        for (const std::string& idText : split(ids ? *ids : std::string(), ',')) {
            char* end = nullptr;
            const long long id = std::strtoll(idText.c_str(), &end, 10);
            if (idText.empty() || !end || *end != '\0') continue;
            auto it = purge.tasks.find(id);
            if (it == purge.tasks.end()) continue;
            SimPurgeState::Task& task = it->second;
            ++task.polls;
            const int progress = task.pollsToFinish <= 0 || task.polls >= task.pollsToFinish
                                     ? 100
                                     : task.polls * 100 / task.pollsToFinish;
            result.push_back({{"task_id", id}, {"url", task.url}, {"progress", progress}});
        }
        answer(reply, 200, {{"result", result}});
        return true;
    }

    refuse(reply, 405, "method not allowed");
    return true;
}

bool CentralSim::Impl::handleCloudControl(Call& call, Reply& reply) {
    if (call.path != "/__sim/upyun/purge") return false;
    if (call.method == "POST") {
        json body = call.body().empty() ? json::object() : json::parse(call.body(), nullptr, false);
        if (!body.is_object()) {
            reply.fail(codes::kBadRequest, "control body must be a JSON object");
            return true;
        }
        std::lock_guard<std::mutex> lock(mu);
        if (body.contains("pollsToFinish")) {
            if (!body["pollsToFinish"].is_number_integer() || body["pollsToFinish"].get<int64_t>() < 1
                || body["pollsToFinish"].get<int64_t>() > 1000) {
                reply.fail(codes::kBadRequest, "pollsToFinish must be an integer within 1..1000");
                return true;
            }
            purge.pollsToFinish = body["pollsToFinish"].get<int>();
        }
        if (body.contains("urls")) {
            if (!body["urls"].is_object()) {
                reply.fail(codes::kBadRequest, "urls must be an object of URL -> polls");
                return true;
            }
            for (auto it = body["urls"].begin(); it != body["urls"].end(); ++it) {
                if (!it->is_number_integer() || it->get<int64_t>() < 1 || it->get<int64_t>() > 1000) {
                    reply.fail(codes::kBadRequest, "polls of a URL must be an integer within 1..1000");
                    return true;
                }
                purge.pollsByUrl[it.key()] = it->get<int>();
            }
        }
    } else if (call.method != "GET") {
        reply.status = 405;
        reply.fail(codes::kMethod, "method not allowed");
        return true;
    }
    std::lock_guard<std::mutex> lock(mu);
    json tokens = json::array();
    for (const auto& t : purge.tokens) tokens.push_back({{"name", t.second.name}, {"scope", t.second.scope}});
    json tasks = json::array();
    for (const auto& t : purge.tasks)
        tasks.push_back({{"taskId", t.first}, {"url", t.second.url}, {"polls", t.second.polls}});
    reply.data = {{"pollsToFinish", purge.pollsToFinish}, {"tokens", tokens}, {"tasks", tasks}};
    return true;
}

} // namespace cv_central_sim
