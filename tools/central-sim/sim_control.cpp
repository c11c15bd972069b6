// The simulator's own control API under /__sim/ (ours, not the platform's). Every reply uses the
// platform envelope; bodies are JSON objects. Control calls are not journaled and never faulted.

#include "tools/central-sim/sim_server_impl.h"

#include <algorithm>
#include <set>
#include <filesystem>

namespace cv_central_sim {

namespace {

namespace fs = std::filesystem;

const std::set<std::string> kReplyKinds = {"empty", "nonJson", "numericCode", "arrayData", "size", "raw"};

bool bodyObject(const Call& call, Reply& reply, json* out) {
    if (call.body().empty()) {
        *out = json::object();
        return true;
    }
    json j = cv_common::parseBoundedJson(call.body());
    if (!j.is_object()) {
        reply.fail(codes::kBadRequest, "control body must be a JSON object");
        return false;
    }
    *out = j;
    return true;
}

std::string textMember(const json& obj, const char* key) {
    auto it = obj.find(key);
    return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool isSessionIdText(const std::string& id) {
    if (id.empty() || id.size() > 256) return false;
    for (unsigned char c : id)
        // A cookie value: printable ASCII without white space, quote, comma, semicolon and
        // backslash ("&", "+", "=" and "%" are allowed: tests check how the console encodes them).
        if (c <= 0x20 || c >= 0x7f || c == ';' || c == ',' || c == '"' || c == '\\')
            return false;
    return true;
}

json sessionJson(const SimSession& s) {
    return {{"sessionId", s.id}, {"userCode", s.userCode}, {"userType", s.userType},
            {"userName", s.userName}, {"expired", s.expired}, {"issuedAt", s.issuedAt}};
}

const char* clockFormName(ClockForm f) {
    switch (f) {
    case ClockForm::Text: return "text";
    case ClockForm::Number: return "number";
    case ClockForm::Decimal: return "decimal";
    case ClockForm::Zero: return "zero";
    }
    return "text";
}

bool parseFault(const json& body, SimFault* f, Reply& reply) {
    auto bad = [&](const std::string& why) {
        reply.fail(codes::kBadRequest, "fault: " + why);
        return false;
    };
    std::string path = textMember(body, "path");
    if (path.empty() || path[0] != '/') return bad("path must start with /");
    if (endsWith(path, "*")) {
        f->prefix = true;
        path.pop_back();
    }
    if (startsWith(path, "/__sim/") || startsWith("/__sim/", path)) return bad("the control API cannot be faulted");
    f->path = path;
    auto intMember = [&](const char* key, int lo, int hi, int* out) {
        if (!body.contains(key)) return true;
        if (!body[key].is_number_integer()) return bad(std::string(key) + " must be an integer");
        const int64_t v = body[key].get<int64_t>();
        if (v < lo || v > hi)
            return bad(std::string(key) + " must be within " + std::to_string(lo) + ".." + std::to_string(hi));
        *out = static_cast<int>(v);
        return true;
    };
    if (!intMember("times", 1, 1000000, &f->remaining) || !intMember("status", 100, 599, &f->status)
        || !intMember("delayMs", 0, 120000, &f->delayMs) || !intMember("every", 1, 1000000, &f->every))
        return false;
    f->front = textMember(body, "front");
    if (!f->front.empty() && f->front != "s3") return bad("front must be s3 when given");
    if (body.contains("drop")) {
        if (!body["drop"].is_boolean()) return bad("drop must be a boolean");
        f->drop = body["drop"].get<bool>();
    }
    f->reply = textMember(body, "reply");
    if (!f->reply.empty() && !kReplyKinds.count(f->reply))
        return bad("reply must be one of empty, nonJson, numericCode, arrayData, size, raw");
    if (f->reply == "size") {
        if (!body.contains("size") || !body["size"].is_number_unsigned())
            return bad("reply size needs a size in bytes");
        f->size = body["size"].get<size_t>();
        if (f->size < exactSizeMinimum() || f->size > 64u * 1024 * 1024)
            return bad("size must be within " + std::to_string(exactSizeMinimum()) + "..67108864");
    }
    if (f->reply == "raw") {
        if (!body.contains("body") || !body["body"].is_string()) return bad("reply raw needs a body text");
        f->body = body["body"].get<std::string>();
        f->contentType = textMember(body, "contentType");
    }
    if (f->reply == "arrayData" && body.contains("data")) {
        if (!body["data"].is_array()) return bad("data must be an array");
        f->data = body["data"];
    }
    if (body.contains("dropAfterBytes")) {
        if (!body["dropAfterBytes"].is_number_unsigned()) return bad("dropAfterBytes must be a non-negative integer");
        f->dropAfterBytes = body["dropAfterBytes"].get<int64_t>();
    }
    if (f->status == 0 && f->delayMs == 0 && f->reply.empty() && !f->drop && f->dropAfterBytes < 0)
        return bad("give at least one of status, delayMs, reply, drop, dropAfterBytes");
    return true;
}

} // namespace

void CentralSim::Impl::handleControl(Call& call, Reply& reply) {
    const std::string& m = call.method;
    const std::string p = call.path;
    json body;

    if (p == "/__sim/health" && m == "GET") {
        reply.data = {{"port", port}, {"baseUrl", baseFor(call.req)}, {"storage", storage},
                      {"fixture", fixture.path}, {"minVersion", minVersion}, {"bucketRoot", opt.bucketRoot}};
        return;
    }

    if (handleCloudControl(call, reply)) return;

    if (p == "/__sim/reset" && m == "POST") {
        resetState();
        return;
    }

    // Sessions.
    if (p == "/__sim/sessions" && m == "POST") {
        if (!bodyObject(call, reply, &body)) return;
        std::string userCode = textMember(body, "userCode");
        std::string userType = textMember(body, "userType");
        std::string userName = textMember(body, "userName");
        const SimUser* known = nullptr;
        if (userCode.empty() && !fixture.users.empty()) userCode = fixture.users.front().userCode;
        for (const auto& u : fixture.users)
            if (u.userCode == userCode) known = &u;
        if (userType.empty()) userType = known ? known->userType : "teacher";
        if (userName.empty() && known && !body.contains("userName")) userName = known->userName;
        if (!isValidId(userCode)) {
            reply.fail(codes::kBadRequest, "userCode must be 1 to 64 letters, digits, _ or -");
            return;
        }
        const std::string wanted = textMember(body, "sessionId");
        if (body.contains("sessionId") && !isSessionIdText(wanted)) {
            reply.fail(codes::kBadRequest, "sessionId must be a cookie value (printable ASCII without white "
                                                "space, quote, backslash, comma or semicolon)");
            return;
        }
        reply.data = sessionJson(issueSession(userCode, userType, userName, wanted));
        return;
    }
    if (p == "/__sim/sessions" && m == "GET") {
        json list = json::array();
        std::lock_guard<std::mutex> lock(mu);
        for (const auto& s : sessions) list.push_back(sessionJson(s.second));
        reply.data = {{"sessions", list}};
        return;
    }
    if (p == "/__sim/sessions/expire" && m == "POST") {
        if (!bodyObject(call, reply, &body)) return;
        const std::string id = textMember(body, "sessionId");
        std::lock_guard<std::mutex> lock(mu);
        auto it = sessions.find(id);
        if (it == sessions.end()) {
            reply.fail(codes::kNotFound, "no such session");
            return;
        }
        it->second.expired = true;
        reply.data = sessionJson(it->second);
        return;
    }

    // Retest decisions.
    if (p == "/__sim/retests" && m == "POST") {
        if (!bodyObject(call, reply, &body)) return;
        const std::string examId = textMember(body, "examId");
        const std::string code = textMember(body, "studentCode");
        if (examId.empty() || code.empty()) {
            reply.fail(codes::kBadRequest, "examId and studentCode are required texts");
            return;
        }
        json rec = json::object();
        for (const char* key : {"restAuditStatus", "status"}) {
            const json v = body.value(key, json());
            if (!v.is_string() && !v.is_number()) {
                reply.fail(codes::kBadRequest, std::string(key) + " must be a text or a number");
                return;
            }
            rec[key] = v;
        }
        std::lock_guard<std::mutex> lock(mu);
        retests[examId][code] = rec;
        reply.data = {{"examId", examId}, {"studentCode", code}, {"restAuditStatus", rec["restAuditStatus"]},
                      {"status", rec["status"]}};
        return;
    }
    if (p == "/__sim/retests" && m == "GET") {
        json list = json::array();
        std::lock_guard<std::mutex> lock(mu);
        for (const auto& exam : retests)
            for (const auto& rec : exam.second)
                list.push_back({{"examId", exam.first}, {"studentCode", rec.first},
                                {"restAuditStatus", rec.second["restAuditStatus"]}, {"status", rec.second["status"]}});
        reply.data = {{"retests", list}};
        return;
    }

    // What the platform holds of the exam records.
    if (p == "/__sim/records" && m == "GET") {
        json list = json::array();
        std::lock_guard<std::mutex> lock(mu);
        for (const auto& exam : records)
            for (const auto& student : exam.second)
                list.push_back({{"examId", exam.first}, {"studentId", student.first},
                                {"status", student.second.value("status", json())},
                                {"record", student.second.value("record", json())}});
        reply.data = {{"records", list}};
        return;
    }

    // Journal.
    if (p == "/__sim/journal" && m == "GET") {
        uint64_t since = 0;
        size_t limit = 0;
        std::string pathFilter;
        if (const std::string* v = call.queryValue("since")) since = std::strtoull(v->c_str(), nullptr, 10);
        if (const std::string* v = call.queryValue("limit")) limit = std::strtoull(v->c_str(), nullptr, 10);
        if (const std::string* v = call.queryValue("path")) pathFilter = *v;
        const std::string* frontFilter = call.queryValue("front");
        json entries = json::array();
        std::lock_guard<std::mutex> lock(mu);
        for (const json& e : journal) {
            if (e["seq"].get<uint64_t>() <= since) continue;
            if (!pathFilter.empty() && e["path"].get<std::string>() != pathFilter) continue;
            if (frontFilter && e.value("front", std::string()) != *frontFilter) continue;
            entries.push_back(e);
            if (limit && entries.size() >= limit) break;
        }
        reply.data = {{"entries", entries}, {"lastSeq", nextSeq - 1}};
        return;
    }
    if (p == "/__sim/journal" && m == "DELETE") {
        std::lock_guard<std::mutex> lock(mu);
        journal.clear();
        return;
    }

    // Faults.
    if (p == "/__sim/faults" && m == "POST") {
        if (!bodyObject(call, reply, &body)) return;
        SimFault f;
        if (!parseFault(body, &f, reply)) return;
        std::lock_guard<std::mutex> lock(mu);
        faults.push_back(f);
        reply.data = f.toJson();
        return;
    }
    if (p == "/__sim/faults" && (m == "GET" || m == "DELETE")) {
        const std::string* only = call.queryValue("path");
        std::lock_guard<std::mutex> lock(mu);
        if (m == "DELETE") {
            faults.erase(std::remove_if(faults.begin(), faults.end(),
                                        [&](const SimFault& f) {
                                            return !only || f.toJson()["path"].get<std::string>() == *only;
                                        }),
                         faults.end());
        }
        json list = json::array();
        for (const auto& f : faults) list.push_back(f.toJson());
        reply.data = {{"faults", list}};
        return;
    }

    // Clock.
    if (p == "/__sim/clock" && (m == "GET" || m == "POST")) {
        if (m == "POST") {
            if (!bodyObject(call, reply, &body)) return;
            std::lock_guard<std::mutex> lock(mu);
            if (body.contains("offsetSecs")) {
                if (!body["offsetSecs"].is_number_integer()) {
                    reply.fail(codes::kBadRequest, "offsetSecs must be an integer");
                    return;
                }
                clockOffset = body["offsetSecs"].get<int64_t>();
            }
            if (body.contains("form")) {
                const std::string f = textMember(body, "form");
                if (f == "text") clockForm = ClockForm::Text;
                else if (f == "number") clockForm = ClockForm::Number;
                else if (f == "decimal") clockForm = ClockForm::Decimal;
                else if (f == "zero") clockForm = ClockForm::Zero;
                else {
                    reply.fail(codes::kBadRequest, "form must be text, number, decimal or zero");
                    return;
                }
            }
        }
        const int64_t now = nowSecs();
        std::lock_guard<std::mutex> lock(mu);
        reply.data = {{"offsetSecs", clockOffset}, {"form", clockFormName(clockForm)}, {"nowSecs", now},
                      {"nowText", shanghaiTimeText(now)}};
        return;
    }

    // Exam documents.
    if (p == "/__sim/exams" && m == "GET") {
        json ids = json::array();
        std::lock_guard<std::mutex> lock(mu);
        for (const auto& e : exams) ids.push_back(e.first);
        reply.data = {{"exams", ids}};
        return;
    }
    if (startsWith(p, "/__sim/exams/")) {
        const std::string id = p.substr(std::string("/__sim/exams/").size());
        if (!isValidId(id)) {
            reply.fail(codes::kBadRequest, "exam id must be 1 to 64 letters, digits, _ or -");
            return;
        }
        if (m == "GET") {
            bool found = false;
            json doc = servedDocument(id, call.base, &found);
            if (!found) reply.fail(codes::kNotFound, "unknown exam: " + id);
            else reply.data = doc;
            return;
        }
        if (m == "DELETE") {
            std::lock_guard<std::mutex> lock(mu);
            if (!exams.erase(id)) reply.fail(codes::kNotFound, "unknown exam: " + id);
            return;
        }
        if (m == "POST" || m == "PUT") {
            std::string text = call.body();
            if (const std::string* file = call.queryValue("file")) {
                if (!readWholeFile(*file, &text)) {
                    reply.fail(codes::kBadRequest, "cannot read " + *file);
                    return;
                }
            }
            json doc = cv_common::parseBoundedJson(text);
            if (doc.is_discarded()) {
                reply.fail(codes::kBadRequest, "the exam document is not valid JSON");
                return;
            }
            std::lock_guard<std::mutex> lock(mu);
            exams[id] = doc;
            reply.data = {{"id", id}};
            return;
        }
    }

    // Material files served under /materials/<name>.
    if (startsWith(p, "/__sim/materials/")) {
        const std::string name = p.substr(std::string("/__sim/materials/").size());
        if (!isSafeFileName(name)) {
            reply.fail(codes::kBadRequest, "material name must be letters, digits, '.', '_' or '-'");
            return;
        }
        if (m == "PUT" || m == "POST") {
            std::string err;
            if (!writeFileAtomic(storagePath("materials/" + name), call.body(), &err)) {
                reply.status = 500;
                reply.fail(codes::kServer, err);
                return;
            }
            reply.data = {{"url", call.base + "/materials/" + name}, {"size", call.body().size()}};
            return;
        }
        if (m == "DELETE") {
            std::error_code ec;
            if (!fs::remove(storagePath("materials/" + name), ec))
                reply.fail(codes::kNotFound, "no such material: " + name);
            return;
        }
    }

    reply.status = 404;
    reply.fail(codes::kNotFound, "no such control call: " + m + " " + p);
}

} // namespace cv_central_sim
