#include "tools/office-host-sim/office_relay.h"

#include "common/cv_file.h"
#include "common/platform/user_dirs.h"
#include "tools/office-host-sim/relay_codec.h"
#include "common/httplib_serve.h"

#include <httplib.h>
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace cv_office_host_sim {

namespace {

using json = nlohmann::json;

constexpr size_t kJournalLimit = 2000;
constexpr const char* kTimeoutText = "请求超时";

struct Message {
    int64_t id = 0;
    json data;
};

struct Reaction {
    std::string msgName;
    bool hasMsgData = false;
    json msgData;
    std::string filePath;       // a fixed path
    std::string filePathParam;  // or the params member that names it
    std::string fileContent;
    bool answer = false;        // msgData is the relay's answer result
};

struct Fault {
    std::string path;
    int times = -1;
    int holdMs = 0;
    int status = 0;
    bool hasBody = false;
    std::string body;
    bool noCode = false;
    bool noPlugin = false;
};

json defaultAnswerResult() { return json{{"result", json::object()}}; }

std::map<std::string, std::vector<Reaction>> defaultReactions() {
    std::map<std::string, std::vector<Reaction>> table;
    for (const char* open : {"EditMaterial", "EditAnswer", "QuestionTest"}) {
        Reaction r;
        r.msgName = "OpenFileFinished";
        table[open].push_back(r);
    }
    for (const char* assess : {"EndExam", "QuestionAnswer"}) {
        Reaction r;
        r.msgName = "QuestionAnswer";
        r.answer = true;
        table[assess].push_back(r);
    }
    return table;
}

std::string noPluginText(const std::string& name) {
    return json{{"code", "1"}, {"msg", "No Plugin named " + name}}.dump();
}

bool readReaction(const json& j, Reaction* r, std::string* err) {
    if (!j.is_object()) {
        *err = "a reaction is not an object";
        return false;
    }
    if (!j.contains("msgName") || !j["msgName"].is_string()) {
        *err = "a reaction needs msgName";
        return false;
    }
    r->msgName = j["msgName"].get<std::string>();
    if (j.contains("msgData")) {
        r->hasMsgData = true;
        r->msgData = j["msgData"];
    }
    if (j.contains("writeFile")) {
        const json& w = j["writeFile"];
        if (!w.is_object()) {
            *err = "writeFile is not an object";
            return false;
        }
        r->filePath = w.value("path", std::string());
        r->filePathParam = w.value("pathParam", std::string());
        r->fileContent = w.value("content", std::string());
    }
    return true;
}

bool readFault(const json& j, Fault* f, std::string* err) {
    if (!j.is_object() || !j.contains("path") || !j["path"].is_string()) {
        *err = "a fault needs a path";
        return false;
    }
    f->path = j["path"].get<std::string>();
    f->times = j.value("times", -1);
    f->holdMs = j.value("holdMs", 0);
    f->status = j.value("status", 0);
    if (j.contains("body") && j["body"].is_string()) {
        f->hasBody = true;
        f->body = j["body"].get<std::string>();
    }
    f->noCode = j.value("noCode", false);
    f->noPlugin = j.value("noPlugin", false);
    return true;
}

} // namespace

struct OfficeRelay::Impl {
    RelayOptions opt;
    httplib::Server server;
    std::thread thread;
    int port = 0;
    bool started = false;
    std::string jsaddons;

    mutable std::mutex mu;
    std::condition_variable wake;
    bool stopping = false;
    int64_t nextId = 1;
    int64_t nextSeq = 1;
    std::map<std::pair<std::string, std::string>, std::deque<Message>> channels;
    std::deque<json> requests;
    std::deque<json> actions;
    std::vector<Fault> faults;
    std::map<std::string, std::vector<Reaction>> reactions = defaultReactions();
    json answerResult = defaultAnswerResult();
    std::string versionText;

    explicit Impl(RelayOptions o) : opt(std::move(o)), versionText(opt.versionText) {}

    void log(const std::string& line) {
        if (opt.logRequests) std::fprintf(stderr, "[wpscloudsvr] %s\n", line.c_str());
    }

    // Journals one relay request; returns its number (under mu).
    int64_t journalRequest(const httplib::Request& req, json extra) {
        const int64_t seq = nextSeq++;
        json entry = {{"seq", seq},
                      {"path", req.path},
                      {"contentType", req.get_header_value("Content-Type")},
                      {"body", req.body}};
        for (auto it = extra.begin(); it != extra.end(); ++it) entry[it.key()] = it.value();
        requests.push_back(std::move(entry));
        while (requests.size() > kJournalLimit) requests.pop_front();
        return seq;
    }

    // The first fault of the path that still applies, used up by one (under mu).
    bool takeFault(const std::string& path, Fault* out) {
        for (Fault& f : faults) {
            if (f.path != path || f.times == 0) continue;
            if (f.times > 0) --f.times;
            *out = f;
            return true;
        }
        return false;
    }

    // Queues a message on a channel (under mu); its number.
    int64_t queueMessage(const std::string& name, const std::string& app, json data) {
        Message m;
        m.id = nextId++;
        m.data = std::move(data);
        channels[{name, app}].push_back(std::move(m));
        wake.notify_all();
        return nextId - 1;
    }

    // Loaded as the suite loads add-ins: listed in publish.xml for the application and not
    // switched off by the user's answers in authaddin.json.
    bool pluginPublished(const std::string& name, const std::string& app) {
        std::string xml;
        if (!cv_common::CvFile::readFile(jsaddons + "/publish.xml", xml)) return false;
        bool listed = false;
        for (const PublishedPlugin& p : readPublishXml(xml))
            if (p.name == name && p.type == app) listed = true;
        if (!listed) return false;
        std::string consent;
        if (!cv_common::CvFile::readFile(jsaddons + "/authaddin.json", consent)) return true;
        return !switchedOff(consent, name, app);
    }

    // The file is written before the message is queued: an add-in reports a save once it is done.
    void runReaction(const Reaction& r, const RunParamsCall& call) {
        json data = {{"action", r.msgName},
                     {"msgData", r.answer ? answerResult : (r.hasMsgData ? r.msgData : call.params)}};
        std::string path = r.filePath;
        if (path.empty() && !r.filePathParam.empty() && call.params.is_object()) {
            auto it = call.params.find(r.filePathParam);
            if (it != call.params.end() && it->is_string()) path = it->get<std::string>();
        }
        if (!path.empty() && path[0] == '/') {
            const size_t slash = path.rfind('/');
            if (slash > 0) cv_common::CvFile::mkdirs(path.substr(0, slash));
            if (!cv_common::CvFile::writeFileAtomic(path, r.fileContent))
                log("reaction " + r.msgName + ": cannot write " + path);
        } else if (!path.empty() || !r.filePathParam.empty()) {
            log("reaction " + r.msgName + ": no absolute file path, nothing written");
        }
        queueMessage(call.name, call.app, std::move(data));
    }

    // Applies a fault that replaces the answer; holds first. False when the request goes on.
    bool answerFault(const Fault& f, httplib::Response& res, const std::string& pluginName) {
        if (f.holdMs > 0) holdFor(f.holdMs);
        if (f.status > 0) {
            res.status = f.status;
            res.set_content("fault", "text/plain");
            return true;
        }
        if (f.hasBody) {
            res.set_content(f.body, "text/plain");
            return true;
        }
        if (f.noPlugin) {
            res.set_content(noPluginText(pluginName), "text/plain");
            return true;
        }
        return false;
    }

    void holdFor(int ms) {
        std::unique_lock<std::mutex> lock(mu);
        wake.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stopping; });
    }

    void handleVersion(const httplib::Request& req, httplib::Response& res) {
        Fault f;
        bool faulted;
        std::string text;
        {
            std::lock_guard<std::mutex> lock(mu);
            journalRequest(req, json::object());
            faulted = takeFault(req.path, &f);
            text = versionText;
        }
        if (faulted && answerFault(f, res, std::string())) return;
        res.set_content(text, "text/plain");
    }

    void handleNotify(const httplib::Request& req, httplib::Response& res) {
        const json body = json::parse(req.body, nullptr, false, false);
        const std::string name = body.is_object() ? body.value("name", std::string()) : std::string();
        const std::string app = body.is_object() ? body.value("type", std::string()) : std::string();
        Fault f;
        bool faulted;
        {
            std::lock_guard<std::mutex> lock(mu);
            journalRequest(req, json::object());
            faulted = takeFault(req.path, &f);
        }
        if (faulted && answerFault(f, res, name)) return;

        std::unique_lock<std::mutex> lock(mu);
        std::deque<Message>& channel = channels[{name, app}];
        if (body.is_object() && body.contains("messageId") && body["messageId"].is_number_integer()) {
            const int64_t acked = body["messageId"].get<int64_t>();
            while (!channel.empty() && channel.front().id <= acked) channel.pop_front();
        }
        wake.wait_for(lock, std::chrono::milliseconds(opt.pollHoldMs), [&] { return stopping || !channel.empty(); });
        if (channel.empty()) {
            lock.unlock();
            res.set_content(kTimeoutText, "text/plain; charset=utf-8");
            return;
        }
        json reply = {{"code", "0"}, {"msgId", channel.front().id}, {"data", channel.front().data}};
        if (faulted && f.noCode) reply.erase("code");
        lock.unlock();
        res.set_content(reply.dump(), "application/json");
    }

    void handleRunParams(const httplib::Request& req, httplib::Response& res) {
        RunParamsCall call;
        std::string why;
        const bool decoded = decodeRunParams(req.body, &call, &why);
        Fault f;
        bool faulted;
        int64_t seq;
        {
            std::lock_guard<std::mutex> lock(mu);
            seq = journalRequest(req, decoded ? json{{"decoded", runParamsToJson(call)}} : json{{"decodeError", why}});
            faulted = takeFault(req.path, &f);
        }
        if (faulted && answerFault(f, res, call.name)) return;
        if (!decoded) {
            log("runParams: " + why);
            res.set_content(json{{"code", "1"}, {"msg", "bad runParams: " + why}}.dump(), "application/json");
            return;
        }
        if (!pluginPublished(call.name, call.app)) {
            res.set_content(noPluginText(call.name), "text/plain");
            return;
        }
        {
            std::lock_guard<std::mutex> lock(mu);
            json entry = runParamsToJson(call);
            entry["seq"] = seq;
            actions.push_back(std::move(entry));
            while (actions.size() > kJournalLimit) actions.pop_front();
            auto it = reactions.find(call.action);
            if (it != reactions.end())
                for (const Reaction& r : it->second) runReaction(r, call);
        }
        json reply = {{"code", "0"}, {"data", json::object()}, {"msg", "success"}};
        if (faulted && f.noCode) reply.erase("code");
        res.set_content(reply.dump(), "application/json");
    }

    void handleEcho(const httplib::Request& req, httplib::Response& res) {
        Fault f;
        bool faulted;
        {
            std::lock_guard<std::mutex> lock(mu);
            journalRequest(req, json::object());
            faulted = takeFault(req.path, &f);
        }
        if (faulted && answerFault(f, res, std::string())) return;
        res.set_content("{\"code\":\"0\"}", "application/json");
    }

    // ---- control ----

    static void reply(httplib::Response& res, int status, json body) {
        res.status = status;
        res.set_content(body.dump(), "application/json");
    }
    static void refuse(httplib::Response& res, const std::string& why) {
        reply(res, 400, json{{"code", "1"}, {"msg", why}});
    }

    void control(const std::string& what, const httplib::Request& req, httplib::Response& res) {
        const json body = req.body.empty() ? json::object() : json::parse(req.body, nullptr, false, false);
        if (body.is_discarded()) return refuse(res, "body is not JSON");
        if (what == "emit") {
            if (!body.is_object() || !body.contains("name") || !body["name"].is_string() || !body.contains("app") ||
                !body["app"].is_string())
                return refuse(res, "emit needs name and app");
            json data;
            if (body.contains("data")) {
                data = body["data"];
            } else if (body.contains("msgName") && body["msgName"].is_string()) {
                data = {{"action", body["msgName"]}, {"msgData", body.value("msgData", json::object())}};
            } else {
                return refuse(res, "emit needs msgName or data");
            }
            std::lock_guard<std::mutex> lock(mu);
            const int64_t id = queueMessage(body["name"].get<std::string>(), body["app"].get<std::string>(), data);
            return reply(res, 200, json{{"code", "0"}, {"msgId", id}});
        }
        if (what == "journal") {
            std::lock_guard<std::mutex> lock(mu);
            json out = {{"code", "0"}, {"requests", json(requests)}, {"actions", json(actions)}};
            if (body.is_object() && body.value("clear", false)) {
                requests.clear();
                actions.clear();
            }
            return reply(res, 200, out);
        }
        if (what == "version") {
            if (!body.is_object() || !body.contains("text") || !body["text"].is_string())
                return refuse(res, "version needs text");
            std::lock_guard<std::mutex> lock(mu);
            versionText = body["text"].get<std::string>();
            return reply(res, 200, json{{"code", "0"}});
        }
        if (what == "faults") {
            if (!body.is_array()) return refuse(res, "faults takes an array");
            std::vector<Fault> list;
            std::string why;
            for (const json& j : body) {
                Fault f;
                if (!readFault(j, &f, &why)) return refuse(res, why);
                list.push_back(f);
            }
            std::lock_guard<std::mutex> lock(mu);
            faults = list;
            return reply(res, 200, json{{"code", "0"}, {"faults", static_cast<int>(list.size())}});
        }
        if (what == "reactions") {
            if (!body.is_object()) return refuse(res, "reactions takes an object");
            std::map<std::string, std::vector<Reaction>> changed;
            std::vector<std::string> removed;
            std::string why;
            for (auto it = body.begin(); it != body.end(); ++it) {
                if (it.key() == "answerResult") continue;
                if (it.value().is_null()) {
                    removed.push_back(it.key());
                    continue;
                }
                if (!it.value().is_array()) return refuse(res, "reactions of " + it.key() + " are not an array");
                std::vector<Reaction>& list = changed[it.key()];
                for (const json& j : it.value()) {
                    Reaction r;
                    if (!readReaction(j, &r, &why)) return refuse(res, why);
                    list.push_back(r);
                }
            }
            std::lock_guard<std::mutex> lock(mu);
            if (body.contains("answerResult")) answerResult = body["answerResult"];
            for (const std::string& k : removed) reactions.erase(k);
            for (auto& kv : changed) reactions[kv.first] = kv.second;
            return reply(res, 200, json{{"code", "0"}});
        }
        if (what == "reset") {
            resetState();
            return reply(res, 200, json{{"code", "0"}});
        }
        reply(res, 404, json{{"code", "1"}, {"msg", "unknown control: " + what}});
    }

    void resetState() {
        std::lock_guard<std::mutex> lock(mu);
        channels.clear();
        requests.clear();
        actions.clear();
        faults.clear();
        reactions = defaultReactions();
        answerResult = defaultAnswerResult();
        versionText = opt.versionText;
        wake.notify_all();
    }
};

OfficeRelay::OfficeRelay(RelayOptions options) : d_(std::make_unique<Impl>(std::move(options))) {}

OfficeRelay::~OfficeRelay() { stop(); }

bool OfficeRelay::start(std::string* error) {
    Impl& d = *d_;
    auto fail = [&](const std::string& why) {
        if (error) *error = why;
        return false;
    };
    if (d.started) return fail("already started");
    d.jsaddons = d.opt.jsaddonsDir;
    if (d.jsaddons.empty()) {
        const std::string roaming = cv_common::platform::roamingDataDir();
        if (!roaming.empty()) d.jsaddons = roaming + "/kingsoft/wps/jsaddons";
    }
    const int threads = d.opt.threads > 0 ? d.opt.threads : 8;
    d.server.new_task_queue = [threads] { return new httplib::ThreadPool(static_cast<size_t>(threads)); };
    d.server.set_tcp_nodelay(true);
    d.server.set_keep_alive_max_count(100000);
    d.server.set_socket_options([](socket_t sock) {
        int yes = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    d.server.set_logger([this](const httplib::Request& req, const httplib::Response& res) {
        d_->log(req.method + " " + req.path + " -> " + std::to_string(res.status));
    });
    Impl* impl = d_.get();
    d.server.Post("/version", [impl](const httplib::Request& q, httplib::Response& r) { impl->handleVersion(q, r); });
    d.server.Post("/askwebnotify", [impl](const httplib::Request& q, httplib::Response& r) { impl->handleNotify(q, r); });
    d.server.Post("/transfer/runParams",
                  [impl](const httplib::Request& q, httplib::Response& r) { impl->handleRunParams(q, r); });
    d.server.Post("/transferEcho/runParams",
                  [impl](const httplib::Request& q, httplib::Response& r) { impl->handleEcho(q, r); });
    d.server.Post(R"(/__sim/([A-Za-z]+))", [impl](const httplib::Request& q, httplib::Response& r) {
        impl->control(q.matches[1], q, r);
    });

    if (d.opt.startupControl.is_object()) {
        for (auto it = d.opt.startupControl.begin(); it != d.opt.startupControl.end(); ++it) {
            httplib::Request q;
            q.body = it.value().dump();
            httplib::Response r;
            d.control(it.key(), q, r);
            if (r.status != 200) return fail("control " + it.key() + ": " + r.body);
        }
    }
    if (d.opt.port == 0) {
        d.port = d.server.bind_to_any_port(d.opt.bind);
        if (d.port <= 0) return fail("cannot bind " + d.opt.bind + " on any port");
    } else {
        if (!d.server.bind_to_port(d.opt.bind, d.opt.port))
            return fail("cannot listen on " + d.opt.bind + ":" + std::to_string(d.opt.port));
        d.port = d.opt.port;
    }
    d.started = true;
    d.thread = cv_common::serveInBackground(impl->server);
    return true;
}

void OfficeRelay::stop() {
    Impl& d = *d_;
    if (!d.started) return;
    {
        std::lock_guard<std::mutex> lock(d.mu);
        d.stopping = true;
        d.wake.notify_all();
    }
    d.server.stop();
    if (d.thread.joinable()) d.thread.join();
    d.started = false;
}

int OfficeRelay::port() const { return d_->port; }
std::string OfficeRelay::baseUrl() const { return "http://127.0.0.1:" + std::to_string(d_->port); }
std::string OfficeRelay::jsaddonsDir() const { return d_->jsaddons; }

int64_t OfficeRelay::emit(const std::string& name, const std::string& app, const nlohmann::json& data) {
    std::lock_guard<std::mutex> lock(d_->mu);
    return d_->queueMessage(name, app, data);
}

nlohmann::json OfficeRelay::journal() const {
    std::lock_guard<std::mutex> lock(d_->mu);
    return json{{"requests", json(d_->requests)}, {"actions", json(d_->actions)}};
}

void OfficeRelay::reset() { d_->resetState(); }

} // namespace cv_office_host_sim
