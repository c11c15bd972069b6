// The S3 front: a port of its own before an S3-compatible store (--s3-port, --s3-upstream). Every
// request is journaled (front "s3") and may be faulted (faults with "front": "s3"), then
// authenticated the way the real store would and forwarded unchanged, Host included, to the store:
//
//   - a browser-style POST upload (multipart to /<bucket>) is checked here in full: access key,
//     policy signature under the account's secret, expiration against the simulator's clock and
//     every condition against the form's bucket (the path), key, acl and other fields;
//   - a request with an AWS Signature Version 4 Authorization header has its signature, payload
//     hash and time checked here (the store used in tests, s3rver, reads only the access key);
//   - anything else (anonymous reads of public objects) goes to the store as it is.
//
// A refusal is the store's XML error with its status; nothing is forwarded then.

#include "tools/central-sim/sim_s3_auth.h"
#include "tools/central-sim/sim_server_impl.h"
#include "common/httplib_serve.h"

#include <sys/socket.h>

namespace cv_central_sim {

namespace {

constexpr const char* kStashedContentType = "X-Cv-Sim-Original-Content-Type";
constexpr int kMaxDelayMs = 120000;
constexpr time_t kUpstreamTimeoutSecs = 60;

bool isPseudoHeader(const std::string& name) {
    return name == "LOCAL_ADDR" || name == "LOCAL_PORT" || name == "REMOTE_ADDR" || name == "REMOTE_PORT";
}

bool isHopHeader(const std::string& lower) {
    return lower == "content-length" || lower == "transfer-encoding" || lower == "connection" || lower == "keep-alive";
}

void xmlReply(Reply& reply, int status, const std::string& code, const std::string& message) {
    reply.raw = true;
    reply.status = status;
    reply.contentType = "application/xml";
    reply.body = s3ErrorXml(code, message);
}

} // namespace

bool CentralSim::Impl::startS3Front(std::string* error) {
    auto fail = [&](const std::string& why) {
        if (error) *error = why;
        return false;
    };
    if (fixture.s3.accessKey.empty()) return fail("the S3 front needs an \"s3\" account in the fixture");
    if (!startsWith(opt.s3Upstream, "http://") || opt.s3Upstream.size() <= 7)
        return fail("the S3 front needs --s3-upstream http://<host>:<port>");

    s3Server.reset(new httplib::Server);
    httplib::Server& s = *s3Server;
    const int threads = opt.threads > 0 ? opt.threads : 32;
    s.new_task_queue = [threads] { return new httplib::ThreadPool(static_cast<size_t>(threads)); };
    s.set_tcp_nodelay(true);
    s.set_keep_alive_max_count(100000);
    s.set_keep_alive_timeout(1);
    s.set_payload_max_length(512u * 1024 * 1024);
    s.set_socket_options([](socket_t sock) {
        int yes = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    // Multipart bodies stay raw: they are checked here and forwarded byte for byte.
    s.set_pre_routing_handler([](const httplib::Request& req, httplib::Response&) {
        if (req.is_multipart_form_data()) {
            auto& mutableReq = const_cast<httplib::Request&>(req);
            const std::string ct = req.get_header_value("Content-Type");
            mutableReq.headers.erase("Content-Type");
            mutableReq.headers.emplace(kStashedContentType, ct);
            mutableReq.headers.emplace("Content-Type", "application/octet-stream");
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });
    auto handler = [this](const httplib::Request& req, httplib::Response& res) { handleS3(req, res); };
    s.Get(".*", handler);   // HEAD as well
    s.Post(".*", handler);
    s.Put(".*", handler);
    s.Delete(".*", handler);
    s.Patch(".*", handler);
    s.Options(".*", handler);

    const std::string host = opt.bind.empty() ? "0.0.0.0" : opt.bind;
    if (opt.s3Port == 0) {
        s3Port = s.bind_to_any_port(host);
        if (s3Port <= 0) return fail("cannot bind the S3 front on " + host);
    } else {
        if (!s.bind_to_port(host, opt.s3Port))
            return fail("cannot bind the S3 front on " + host + ":" + std::to_string(opt.s3Port));
        s3Port = opt.s3Port;
    }
    s3Thread = cv_common::serveInBackground(*s3Server);
    return true;
}

void CentralSim::Impl::stopS3Front() {
    if (!s3Server) return;
    s3Server->stop();
    if (s3Thread.joinable()) s3Thread.join();
}

void CentralSim::Impl::handleS3(const httplib::Request& req, httplib::Response& res) {
    auto& mutableReq = const_cast<httplib::Request&>(req);
    if (req.has_header(kStashedContentType)) {
        const std::string original = req.get_header_value(kStashedContentType);
        mutableReq.headers.erase(kStashedContentType);
        mutableReq.headers.erase("Content-Type");
        mutableReq.headers.emplace("Content-Type", original);
    }
    Call call(req);
    call.front = "s3";
    call.method = req.method;
    call.path = req.path;
    const size_t q = req.target.find('?');
    const std::string rawPath = q == std::string::npos ? req.target : req.target.substr(0, q);
    call.query = q == std::string::npos ? std::string() : req.target.substr(q + 1);
    call.queryFields = parseQuery(call.query);
    call.contentType = req.get_header_value("Content-Type");
    call.base = "http://127.0.0.1:" + std::to_string(s3Port);
    if (call.isMultipart())
        call.multipartOk = parseMultipart(call.contentType, req.body, &call.parts, &call.multipartError);
    call.seq = journalArrival(call);

    Reply reply;
    json faultInfo;
    bool handled = false;
    SimFault fault;
    if (takeFault(call.path, &fault, "s3")) {
        faultInfo = fault.toJson();
        if (fault.delayMs > 0 && !waitMs(std::min(fault.delayMs, kMaxDelayMs))) {
            xmlReply(reply, 503, "ServiceUnavailable", "simulator stopping");
            handled = true;
        }
        if (!handled && fault.drop) {
            reply.status = 0;
            journalCompletion(call.seq, reply, faultInfo, call.decoded);
            // The headers go out, then the connection is cut.
            res.set_content_provider(16, "application/xml", [](size_t, size_t, httplib::DataSink&) { return false; });
            return;
        }
        if (!handled && fault.status != 0) {
            xmlReply(reply, fault.status, "InjectedFault", "injected HTTP status " + std::to_string(fault.status));
            if (fault.reply == "raw") {
                reply.body = fault.body;
                if (!fault.contentType.empty()) reply.contentType = fault.contentType;
            }
            handled = true;
        }
    }

    if (!handled) {
        S3Refusal refusal;
        const std::string auth = req.get_header_value("Authorization");
        if (startsWith(auth, "AWS4-HMAC-SHA256")) {
            S3SignedRequest signedReq{req.method, rawPath, call.query, {}, req.body};
            for (const auto& h : req.headers)
                if (!isPseudoHeader(h.first)) signedReq.headers.emplace_back(h.first, h.second);
            if (!verifySigV4(signedReq, fixture.s3, nowSecs(), &refusal)) {
                xmlReply(reply, refusal.status, refusal.code, refusal.message);
                handled = true;
            }
        } else if (req.method == "POST" && call.isMultipart() && call.query.empty()
                   && call.path.size() > 1 && call.path.find('/', 1) == std::string::npos) {
            if (!call.multipartOk) {
                xmlReply(reply, 400, "MalformedPOSTRequest", "The body of your POST request is not well-formed "
                         "multipart/form-data: " + call.multipartError);
                handled = true;
            } else {
                std::vector<FormField> fields;
                const MultipartPart* file = nullptr;
                for (const MultipartPart& p : call.parts) {
                    if (p.name == "file") {
                        file = &p;
                        break;   // the fields after the file are not part of the upload
                    }
                    fields.push_back({p.name, p.data});
                }
                json policy;
                if (!file) {
                    xmlReply(reply, 400, "InvalidArgument", "POST requires exactly one file upload per request.");
                    handled = true;
                } else if (!checkPostPolicy(call.path.substr(1), fields, file->data.size(), fixture.s3, nowSecs(),
                                            &refusal, &policy)) {
                    xmlReply(reply, refusal.status, refusal.code, refusal.message);
                    handled = true;
                }
                if (!policy.is_null()) call.decoded["policy"] = policy;
            }
        }
    }

    if (!handled) {
        httplib::Client upstream(opt.s3Upstream);
        upstream.set_url_encode(false);
        upstream.set_decompress(false);
        upstream.set_connection_timeout(5, 0);
        upstream.set_read_timeout(kUpstreamTimeoutSecs, 0);
        upstream.set_write_timeout(kUpstreamTimeoutSecs, 0);
        httplib::Request fwd;
        fwd.method = req.method;
        fwd.path = req.target;
        for (const auto& h : req.headers)
            if (!isPseudoHeader(h.first) && !isHopHeader(toLower(h.first))) fwd.headers.emplace(h.first, h.second);
        fwd.body = req.body;
        httplib::Result got = upstream.send(fwd);
        if (!got) {
            xmlReply(reply, 502, "BadGateway", "the S3 store does not answer: " + httplib::to_string(got.error()));
        } else {
            reply.raw = true;
            reply.status = got->status;
            reply.body = got->body;
            reply.contentType = got->get_header_value("Content-Type");
            for (const auto& h : got->headers) {
                const std::string lower = toLower(h.first);
                if (!isHopHeader(lower) && lower != "content-type") res.set_header(h.first.c_str(), h.second);
            }
        }
    }

    journalCompletion(call.seq, reply, faultInfo, call.decoded);
    if (opt.logRequests)
        std::fprintf(stderr, "[central-sim] s3 %s %s -> %d\n", call.method.c_str(), call.path.c_str(), reply.status);
    res.status = reply.status;
    res.set_content(reply.body, reply.contentType.empty() ? "application/octet-stream" : reply.contentType.c_str());
}

} // namespace cv_central_sim
