#include "tools/central-sim/sim_server.h"

#include "tools/central-sim/sim_server_impl.h"

#include "common/cv_file.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

namespace cv_central_sim {

namespace fs = std::filesystem;

namespace {

// The body of multipart requests is kept raw: the content type is moved aside before the
// request reaches the library's multipart parser and put back in handle().
constexpr const char* kStashedContentType = "X-Cv-Sim-Original-Content-Type";

constexpr size_t kJournalMaxEntries = 5000;
constexpr size_t kJournalMaxBodyBytes = 2u * 1024 * 1024;   // per entry; longer bodies are cut
constexpr size_t kJournalMaxTextBytes = 256u * 1024;        // "body" as text only up to this size
constexpr int kMaxDelayMs = 120000;

bool isWildcard(const std::string& bind) {
    return bind.empty() || bind == "0.0.0.0" || bind == "::" || bind == "*";
}

std::string hostForUrl(const std::string& host) {
    return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

std::string tempRoot() {
    const char* t = std::getenv("TMPDIR");
    return t && *t ? t : "/tmp";
}

json headersJson(const httplib::Headers& headers) {
    json out = json::object();
    for (const auto& h : headers) {
        // Skip the pseudo headers the library adds for the endpoints.
        if (h.first == "LOCAL_ADDR" || h.first == "LOCAL_PORT"
            || h.first == "REMOTE_ADDR" || h.first == "REMOTE_PORT")
            continue;
        if (out.contains(h.first))
            out[h.first] = out[h.first].get<std::string>() + ", " + h.second;
        else
            out[h.first] = h.second;
    }
    return out;
}

json fieldsJson(const std::vector<FormField>& fields) {
    json out = json::array();
    for (const auto& f : fields) out.push_back({{"name", f.name}, {"value", f.value}});
    return out;
}

// Closes the request's connection without an answer: finds the socket among the process's
// descriptors by its two endpoints and shuts it down (the library closes the descriptor).
bool dropConnection(const httplib::Request& req) {
    DIR* dir = opendir("/proc/self/fd");
    if (!dir) return false;
    bool done = false;
    while (dirent* e = readdir(dir)) {
        char* end = nullptr;
        long fd = std::strtol(e->d_name, &end, 10);
        if (!end || *end != '\0' || fd < 0) continue;
        struct stat st;
        if (fstat(static_cast<int>(fd), &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
        sockaddr_storage local{}, peer{};
        socklen_t ll = sizeof local, pl = sizeof peer;
        if (getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&local), &ll) != 0) continue;
        if (getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&peer), &pl) != 0) continue;
        auto portOf = [](const sockaddr_storage& a) {
            if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(a).sin_port);
            if (a.ss_family == AF_INET6)
                return ntohs(reinterpret_cast<const sockaddr_in6&>(a).sin6_port);
            return static_cast<uint16_t>(0);
        };
        auto addrOf = [](const sockaddr_storage& a) {
            char buf[INET6_ADDRSTRLEN] = {0};
            if (a.ss_family == AF_INET)
                inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(a).sin_addr, buf, sizeof buf);
            else if (a.ss_family == AF_INET6)
                inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(a).sin6_addr, buf, sizeof buf);
            return std::string(buf);
        };
        if (portOf(local) == req.local_port && portOf(peer) == req.remote_port
            && addrOf(peer) == req.remote_addr) {
            ::shutdown(static_cast<int>(fd), SHUT_RDWR);
            done = true;
            break;
        }
    }
    closedir(dir);
    return done;
}

const char kExactHead[] = "{\"code\":\"0\",\"msg\":\"ok\",\"data\":{\"pad\":\"";
const char kExactTail[] = "\"}}";

} // namespace

size_t exactSizeMinimum() { return sizeof kExactHead - 1 + sizeof kExactTail - 1; }

std::string exactSizeBody(size_t size) {
    if (size < exactSizeMinimum()) size = exactSizeMinimum();
    return std::string(kExactHead) + std::string(size - exactSizeMinimum(), 'x') + kExactTail;
}

json SimFault::toJson() const {
    json j = {{"path", prefix ? path + "*" : path}, {"remaining", remaining}};
    if (status) j["status"] = status;
    if (delayMs) j["delayMs"] = delayMs;
    if (!reply.empty()) j["reply"] = reply;
    if (reply == "size") j["size"] = size;
    if (drop) j["drop"] = true;
    if (every > 1) j["every"] = every;
    if (!front.empty()) j["front"] = front;
    if (dropAfterBytes >= 0) j["dropAfterBytes"] = dropAfterBytes;
    return j;
}

// ---------------------------------------------------------------------------------------------
// Call

const std::string* Call::formValue(const std::string& name) const {
    for (const auto& f : form)
        if (f.name == name) return &f.value;
    return nullptr;
}

const std::string* Call::queryValue(const std::string& name) const {
    for (const auto& f : queryFields)
        if (f.name == name) return &f.value;
    return nullptr;
}

bool Call::isForm() const { return startsWith(toLower(contentType), "application/x-www-form-urlencoded"); }
bool Call::isJson() const { return startsWith(toLower(contentType), "application/json"); }
bool Call::isMultipart() const { return startsWith(toLower(contentType), "multipart/form-data"); }

// ---------------------------------------------------------------------------------------------
// helpers

std::string numberOrText(const json& v) {
    if (v.is_string()) return v.get<std::string>();
    if (v.is_number_integer()) return std::to_string(v.get<int64_t>());
    if (v.is_number_unsigned()) return std::to_string(v.get<uint64_t>());
    if (v.is_number_float()) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "%.6f", v.get<double>());
        return buf;
    }
    return std::string();
}

std::string contentTypeForName(const std::string& name) {
    static const std::map<std::string, std::string> types = {
        {"json", "application/json"}, {"png", "image/png"}, {"jpg", "image/jpeg"},
        {"svg", "image/svg+xml"}, {"mp3", "audio/mpeg"}, {"mp4", "video/mp4"},
        {"zip", "application/zip"}, {"html", "text/html; charset=utf-8"}, {"txt", "text/plain"},
        {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
        {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
        {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    };
    size_t dot = name.find_last_of('.');
    if (dot != std::string::npos) {
        auto it = types.find(toLower(name.substr(dot + 1)));
        if (it != types.end()) return it->second;
    }
    return "application/octet-stream";
}

bool isSafeFileName(const std::string& name) {
    if (name.empty() || name.size() > 200 || name[0] == '.') return false;
    for (unsigned char c : name)
        if (!(std::isalnum(c) || c == '.' || c == '_' || c == '-')) return false;
    return true;
}

bool makeDirs(const std::string& path) {
    std::error_code ec;
    fs::create_directories(path, ec);
    return fs::is_directory(path, ec);
}

bool writeFileAtomic(const std::string& path, const std::string& bytes, std::string* error) {
    fs::path p(path);
    if (!makeDirs(p.parent_path().string())) {
        if (error) *error = "cannot create folder " + p.parent_path().string();
        return false;
    }
    std::string err;
    if (!cv_common::CvFile::writeFileAtomic(path, bytes, &err)) {
        if (error) *error = "cannot replace " + path + ": " + err;
        return false;
    }
    return true;
}

bool readWholeFile(const std::string& path, std::string* out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::stringstream ss;
    ss << in.rdbuf();
    *out = ss.str();
    return true;
}

// ---------------------------------------------------------------------------------------------
// CentralSim

CentralSim::CentralSim(SimOptions options) : d_(new Impl) { d_->opt = std::move(options); }

CentralSim::~CentralSim() {
    stop();
    if (d_->ownsStorage && !d_->storage.empty()) {
        std::error_code ec;
        fs::remove_all(d_->storage, ec);
    }
}

int CentralSim::port() const { return d_->port; }
int CentralSim::s3Port() const { return d_->s3Server ? d_->s3Port : 0; }

std::string CentralSim::s3BaseUrl() const {
    const std::string host = isWildcard(d_->opt.bind) ? "127.0.0.1" : d_->opt.bind;
    return "http://" + hostForUrl(host) + ":" + std::to_string(s3Port());
}
std::string CentralSim::storageDir() const { return d_->storage; }
std::string CentralSim::minVersion() const { return d_->minVersion; }

std::string CentralSim::baseUrl() const {
    const std::string host = isWildcard(d_->opt.bind) ? "127.0.0.1" : d_->opt.bind;
    return "http://" + hostForUrl(host) + ":" + std::to_string(d_->port);
}

bool CentralSim::start(std::string* error) {
    Impl& d = *d_;
    auto fail = [&](const std::string& why) {
        if (error) *error = why;
        return false;
    };
    if (d.started) return fail("already started");

    const std::string fixturePath = d.opt.fixturePath.empty() ? defaultFixturePath() : d.opt.fixturePath;
    std::string err;
    if (!loadFixture(fixturePath, &d.fixture, &err)) return fail(err);
    d.minVersion = !d.opt.minVersion.empty() ? d.opt.minVersion
                   : !d.fixture.minVersion.empty() ? d.fixture.minVersion : "3.0.0";

    if (d.opt.storageDir.empty()) {
        std::string tmpl = tempRoot() + "/cv_central_sim_XXXXXX";
        if (!mkdtemp(&tmpl[0])) return fail("cannot create a temporary storage folder under " + tempRoot());
        d.storage = tmpl;
        d.ownsStorage = true;
    } else {
        d.storage = d.opt.storageDir;
        if (!makeDirs(d.storage)) return fail("cannot create the storage folder " + d.storage);
    }
    d.exams = d.fixture.exams;
    std::error_code bucketEc;
    if (!d.opt.bucketRoot.empty() && !fs::is_directory(d.opt.bucketRoot, bucketEc))
        return fail("the bucket root is not a folder: " + d.opt.bucketRoot);

    // A dropped connection must not end the process when the library writes to it.
    std::signal(SIGPIPE, SIG_IGN);

    cv_common::ConnectionFront::Config front;
    front.host = d.opt.bind.empty() ? "0.0.0.0" : d.opt.bind;
    front.port = d.opt.port;
    front.maxThreads = d.opt.threads > 0 ? d.opt.threads : 32;
    front.maxConnectionsPerPeer = 0;        // tests and the demo connect from one address
    front.keepAliveTimeoutMs = 1000;        // idle clients let go soon; stop() ends the rest at once
    front.keepAliveMaxRequests = 100000;
    front.logTag = "[central-sim]";
    d.server = std::make_unique<cv_common::ConnectionFront>(front);
    d.server->set_payload_max_length(512u * 1024 * 1024);
    d.server->set_pre_routing_handler([](const httplib::Request& req, httplib::Response&) {
        if ((req.method == "POST" || req.method == "PUT" || req.method == "PATCH")
            && !req.has_header("Content-Length") && !req.has_header("Transfer-Encoding")) {
            // A request without a body says nothing of its length; the library would wait for the
            // connection to close and answer a bare 400. It has an empty body: the route answers.
            const_cast<httplib::Request&>(req).headers.emplace("Content-Length", "0");
        }
        if (req.is_multipart_form_data()) {
            // The request object is the library's own mutable one; only its headers change.
            auto& mutableReq = const_cast<httplib::Request&>(req);
            const std::string ct = req.get_header_value("Content-Type");
            mutableReq.headers.erase("Content-Type");
            mutableReq.headers.emplace(kStashedContentType, ct);
            mutableReq.headers.emplace("Content-Type", "application/octet-stream");
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });
    auto handler = [this](const httplib::Request& req, httplib::Response& res) { d_->handle(req, res); };
    d.server->Get(".*", handler);
    d.server->Post(".*", handler);
    d.server->Put(".*", handler);
    d.server->Delete(".*", handler);
    d.server->Patch(".*", handler);
    d.server->Options(".*", handler);

    if (!d.server->start(&err)) {
        d.server.reset();
        return fail("cannot bind " + front.host + ":" + std::to_string(d.opt.port) + " (" + err + ")");
    }
    d.port = d.server->port();
    if (d.opt.s3Port >= 0 && !d.startS3Front(&err)) return fail(err);
    d.started = true;
    return true;
}

std::string CentralSim::serveBytes(const std::string& input) {
    return d_->server ? d_->server->serveBytes(input) : std::string();
}

void CentralSim::stop() {
    Impl& d = *d_;
    if (!d.started) return;
    {
        std::lock_guard<std::mutex> lock(d.mu);
        d.stopping = true;
    }
    d.stopCv.notify_all();
    // Shuts the open connections down too, so a client's keep-alive never holds the stop.
    d.server->stop();
    d.stopS3Front();
    d.started = false;
}

// ---------------------------------------------------------------------------------------------
// Impl: frame

int64_t CentralSim::Impl::nowSecs() {
    const int64_t real = static_cast<int64_t>(std::time(nullptr));
    std::lock_guard<std::mutex> lock(mu);
    return real + clockOffset;
}

bool CentralSim::Impl::waitMs(int ms) {
    std::unique_lock<std::mutex> lock(mu);
    return !stopCv.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stopping; });
}

std::string CentralSim::Impl::baseFor(const httplib::Request& req) const {
    if (!isWildcard(opt.bind)) return "http://" + hostForUrl(opt.bind) + ":" + std::to_string(port);
    static const std::regex hostRe(R"(^([A-Za-z0-9.-]+|\[[0-9A-Fa-f:.]+\])(:[0-9]{1,5})?$)");
    const std::string host = req.get_header_value("Host");
    if (std::regex_match(host, hostRe)) return "http://" + host;
    return "http://127.0.0.1:" + std::to_string(port);
}

uint64_t CentralSim::Impl::journalArrival(const Call& call) {
    json e = json::object();
    e["method"] = call.method;
    if (!call.front.empty()) e["front"] = call.front;
    e["path"] = call.path;
    e["query"] = call.query;
    e["headers"] = headersJson(call.req.headers);
    const std::string& body = call.body();
    e["bodySize"] = body.size();
    const bool truncated = body.size() > kJournalMaxBodyBytes;
    const std::string kept = truncated ? body.substr(0, kJournalMaxBodyBytes) : body;
    e["bodyBase64"] = base64Encode(kept);
    if (truncated) e["bodyTruncated"] = true;
    if (kept.size() <= kJournalMaxTextBytes && isValidUtf8(kept)) e["body"] = kept;
    if (!call.queryFields.empty()) e["queryFields"] = fieldsJson(call.queryFields);
    if (call.isForm()) {
        if (call.formOk) {
            e["form"] = fieldsJson(call.form);
            bool sorted = true;
            for (size_t i = 1; i < call.form.size(); ++i)
                if (call.form[i - 1].name > call.form[i].name) sorted = false;
            e["formSorted"] = sorted;
        } else {
            e["formError"] = call.formError;
        }
    } else if (call.isMultipart()) {
        if (call.multipartOk) {
            json parts = json::array();
            for (const auto& p : call.parts) {
                json pj = {{"name", p.name}, {"size", p.data.size()}, {"md5", md5Hex(p.data)}};
                if (p.hasFilename) pj["filename"] = p.filename;
                if (!p.contentType.empty()) pj["contentType"] = p.contentType;
                if (!p.hasFilename && isValidUtf8(p.data) && p.data.size() <= 65536) pj["value"] = p.data;
                parts.push_back(pj);
            }
            e["parts"] = parts;
        } else {
            e["multipartError"] = call.multipartError;
        }
    } else if (call.isJson() && !call.jsonOk) {
        // A JSON body stays text in the journal ("body"); only why it did not parse is added.
        e["jsonError"] = call.jsonError == "not valid JSON" ? std::string("body is not valid JSON")
                                                            : "body: " + call.jsonError;
    }
    std::lock_guard<std::mutex> lock(mu);
    const uint64_t seq = nextSeq++;
    e["seq"] = seq;
    e["receivedAt"] = static_cast<int64_t>(std::time(nullptr)) + clockOffset;
    journal.push_back(std::move(e));
    while (journal.size() > kJournalMaxEntries) journal.pop_front();
    return seq;
}

void CentralSim::Impl::journalCompletion(uint64_t seq, const Reply& reply, const json& fault,
                                         const json& decoded) {
    std::lock_guard<std::mutex> lock(mu);
    for (auto it = journal.rbegin(); it != journal.rend(); ++it) {
        if ((*it)["seq"].get<uint64_t>() != seq) continue;
        (*it)["status"] = reply.status;
        if (!reply.raw) (*it)["replyCode"] = reply.code;
        if (!fault.is_null()) (*it)["fault"] = fault;
        if (!decoded.empty()) (*it)["decoded"] = decoded;
        break;
    }
}

bool CentralSim::Impl::takeFault(const std::string& path, SimFault* out, const std::string& front) {
    std::lock_guard<std::mutex> lock(mu);
    for (auto it = faults.begin(); it != faults.end(); ++it) {
        const bool match = it->front == front && (it->prefix ? startsWith(path, it->path) : path == it->path);
        if (!match) continue;
        if (++it->seen % it->every != 0) continue;
        *out = *it;
        if (--it->remaining <= 0) faults.erase(it);
        return true;
    }
    return false;
}

void CentralSim::Impl::resetState() {
    std::lock_guard<std::mutex> lock(mu);
    sessions.clear();
    journal.clear();
    faults.clear();
    clockOffset = 0;
    clockForm = ClockForm::Text;
    exams = fixture.exams;
    retests.clear();
    records.clear();
    purge = SimPurgeState();
    std::error_code ec;
    for (const char* sub : {"upyun", "uploads", "materials"}) fs::remove_all(storagePath(sub), ec);
}

SimSession CentralSim::Impl::issueSession(const std::string& userCode, const std::string& userType,
                                          const std::string& userName, const std::string& wantedId) {
    SimSession s;
    s.id = wantedId.empty() ? randomHex(16) : wantedId;
    s.userCode = userCode;
    s.userType = userType;
    s.userName = userName;
    s.issuedAt = static_cast<int64_t>(std::time(nullptr));
    std::lock_guard<std::mutex> lock(mu);
    sessions[s.id] = s;
    return s;
}

void CentralSim::Impl::send(const Reply& reply, httplib::Response& res) const {
    res.status = reply.status;
    if (!reply.location.empty()) res.set_header("Location", reply.location);
    for (const auto& h : reply.headers) res.set_header(h.first, h.second);
    if (reply.raw) {
        std::string body = reply.body;
        if (!reply.filePath.empty() && !readWholeFile(reply.filePath, &body)) {
            res.status = 500;
            body.clear();
        }
        if (reply.dropAfterBytes >= 0) {
            // The full length is announced; the connection ends after the first bytes.
            const size_t keep = std::min(body.size(), static_cast<size_t>(reply.dropAfterBytes));
            auto shared = std::make_shared<std::string>(std::move(body));
            res.set_content_provider(shared->size(),
                                     reply.contentType.empty() ? "application/octet-stream" : reply.contentType.c_str(),
                                     [shared, keep](size_t offset, size_t length, httplib::DataSink& sink) {
                                         if (offset >= keep) return false;
                                         sink.write(shared->data() + offset, std::min(length, keep - offset));
                                         return true;
                                     });
            return;
        }
        res.set_content(body, reply.contentType.empty() ? "application/octet-stream"
                                                        : reply.contentType.c_str());
        return;
    }
    // Written by hand to keep the envelope's member order: code, msg, data.
    auto dump = [](const json& v) { return v.dump(-1, ' ', false, json::error_handler_t::replace); };
    res.set_content("{\"code\":" + dump(reply.code) + ",\"msg\":" + dump(reply.msg) + ",\"data\":"
                        + dump(reply.data) + "}",
                    "application/json; charset=utf-8");
}

void CentralSim::Impl::handle(const httplib::Request& req, httplib::Response& res) {
    if (req.has_header(kStashedContentType)) {
        // Put the multipart content type back (see the pre-routing handler in start()).
        auto& mutableReq = const_cast<httplib::Request&>(req);
        const std::string original = req.get_header_value(kStashedContentType);
        mutableReq.headers.erase(kStashedContentType);
        mutableReq.headers.erase("Content-Type");
        mutableReq.headers.emplace("Content-Type", original);
    }
    Call call(req);
    call.method = req.method;
    call.path = req.path;
    const size_t q = req.target.find('?');
    call.query = q == std::string::npos ? std::string() : req.target.substr(q + 1);
    call.queryFields = parseQuery(call.query);
    call.contentType = req.get_header_value("Content-Type");
    call.base = baseFor(req);
    if (call.isForm()) call.formOk = parseFormBody(req.body, &call.form, &call.formError);
    if (call.isMultipart())
        call.multipartOk = parseMultipart(call.contentType, req.body, &call.parts, &call.multipartError);
    if (call.isJson()) {
        call.jsonBody = cv_common::parseBoundedJson(req.body, &call.jsonError);
        call.jsonOk = !call.jsonBody.is_discarded();
    }

    Reply reply;
    if (startsWith(call.path, "/__sim/")) {
        handleControl(call, reply);
        send(reply, res);
        return;
    }

    call.seq = journalArrival(call);
    json faultInfo;
    SimFault fault;
    bool handled = false;
    if (takeFault(call.path, &fault)) {
        faultInfo = fault.toJson();
        call.dropAfterBytes = fault.dropAfterBytes;
        if (fault.delayMs > 0 && !waitMs(std::min(fault.delayMs, kMaxDelayMs))) {
            reply.status = 503;
            reply.fail(codes::kServer, "simulator stopping");
            handled = true;
        }
        if (!handled && fault.drop) {
            // Journaled first: the client learns of the drop before this thread goes on.
            reply.status = 0;
            journalCompletion(call.seq, reply, faultInfo, call.decoded);
            if (opt.logRequests)
                std::fprintf(stderr, "[central-sim] %s %s -> dropped (fault)\n", call.method.c_str(), call.path.c_str());
            if (dropConnection(req)) {
                res.status = 500;
                return;
            }
            // No socket found: abort the reply after its headers instead.
            res.set_content_provider(16, "application/json",
                                     [](size_t, size_t, httplib::DataSink&) { return false; });
            return;
        }
        if (!handled && (!fault.reply.empty() || fault.status != 0)) {
            handled = true;
            reply.status = fault.status ? fault.status : 200;
            if (fault.reply.empty()) {
                reply.fail(std::to_string(reply.status), "injected HTTP status " + std::to_string(reply.status));
            } else {
                reply.raw = true;
                reply.contentType = "application/json; charset=utf-8";
                if (fault.reply == "empty") {
                    reply.body.clear();
                } else if (fault.reply == "nonJson") {
                    reply.contentType = "text/html; charset=utf-8";
                    reply.body = "<html><body><h1>502 Bad Gateway</h1></body></html>";
                } else if (fault.reply == "numericCode") {
                    reply.body = R"({"code":0,"msg":"numeric code","data":{}})";
                } else if (fault.reply == "arrayData") {
                    json data = fault.data.is_array() ? fault.data : json::array({{{"id", 1}}, {{"id", 2}}});
                    reply.body = json({{"code", "0"}, {"msg", "ok"}, {"data", data}}).dump();
                } else if (fault.reply == "size") {
                    reply.body = exactSizeBody(fault.size);
                } else {  // raw
                    reply.body = fault.body;
                    if (!fault.contentType.empty()) reply.contentType = fault.contentType;
                }
            }
        }
    }

    if (!handled) {
        handled = handleBucket(call, reply) || handlePlatform(call, reply) || handleCloud(call, reply) || handleFiles(call, reply)
                  || handlePortal(call, reply);
        if (!handled) {
            reply.status = 404;
            reply.fail(codes::kNotFound, "no such path: " + call.path);
        }
    }
    journalCompletion(call.seq, reply, faultInfo, call.decoded);
    if (opt.logRequests) {
        std::fprintf(stderr, "[central-sim] %s %s -> %d%s%s\n", call.method.c_str(), call.path.c_str(),
                     reply.status, reply.raw ? "" : " code=", reply.raw ? "" : reply.code.c_str());
    }
    send(reply, res);
}

// ---------------------------------------------------------------------------------------------
// Static files: the fixture's materials (and those added through the control API) under
// /materials/<name>, and materials uploaded through /question/uploadMaterial under /uploads/<name>.

bool CentralSim::Impl::handleFiles(Call& call, Reply& reply) {
    std::string name, path;
    if (startsWith(call.path, "/materials/")) {
        name = call.path.substr(std::string("/materials/").size());
        if (!isSafeFileName(name)) return false;
        std::error_code ec;
        path = storagePath("materials/" + name);
        if (!fs::is_regular_file(path, ec)) path = fixture.materialsDir + "/" + name;
    } else if (startsWith(call.path, "/uploads/")) {
        name = call.path.substr(std::string("/uploads/").size());
        if (!isSafeFileName(name)) return false;
        path = storagePath("uploads/" + name);
    } else {
        return false;
    }
    if (call.method != "GET") {
        reply.status = 405;
        reply.fail(codes::kMethod, "method not allowed: " + call.method + " " + call.path);
        return true;
    }
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) {
        reply.status = 404;
        reply.fail(codes::kNotFound, "no such file: " + call.path);
        return true;
    }
    reply.raw = true;
    reply.filePath = path;
    reply.contentType = contentTypeForName(name);
    return true;
}

} // namespace cv_central_sim
