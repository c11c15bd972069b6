// The platform's web API as the console calls it: each path with its method, the transport that
// carries the session (form field, cookie or query), the fields it needs and the reply it gives.

#include "tools/central-sim/sim_server_impl.h"

#include <cstdlib>
#include <filesystem>

namespace cv_central_sim {

namespace {

namespace fs = std::filesystem;

enum class Transport { Form, Json, Multipart, Get, Open };

using Impl = CentralSim::Impl;
using Handler = void (*)(Impl&, Call&, Reply&, const SimSession&);

struct Endpoint {
    const char* path;
    const char* method;
    Transport transport;
    Handler handler;
};

const char* transportWhere(Transport t) {
    switch (t) {
    case Transport::Form: return "the form field JSESSIONID";
    case Transport::Json:
    case Transport::Multipart: return "the cookie JSESSIONID";
    case Transport::Get: return "the query parameter JSESSIONID";
    case Transport::Open: return "nothing";
    }
    return "";
}

// ----- small readers ------------------------------------------------------------------------

bool requireField(const Call& call, const char* name, Reply& reply, std::string* out,
                  bool allowEmpty = false) {
    const std::string* v = call.formValue(name);
    if (!v) {
        reply.fail(codes::kBadRequest, std::string("missing field: ") + name);
        return false;
    }
    if (v->empty() && !allowEmpty) {
        reply.fail(codes::kBadRequest, std::string("empty field: ") + name);
        return false;
    }
    *out = *v;
    return true;
}

bool isDecimalInteger(const std::string& s) {
    if (s.empty() || s.size() > 19) return false;
    size_t i = s[0] == '-' ? 1 : 0;
    if (i == s.size()) return false;
    for (; i < s.size(); ++i)
        if (s[i] < '0' || s[i] > '9') return false;
    return true;
}

bool requireTimeText(const std::string& value, const char* name, Reply& reply, bool allowEmpty = false) {
    int64_t secs = 0;
    if (value.empty() && allowEmpty) return true;
    if (!parseShanghaiTimeText(value, &secs)) {
        reply.fail(codes::kBadRequest,
                   std::string("field ") + name + " is not a time text yyyy-MM-dd HH:mm:ss: " + value);
        return false;
    }
    return true;
}

// The JSON member checks of the records the console posts inside jsonStr or a JSON body.
enum class Kind { Text, Integer, Number };

bool requireMember(const json& obj, const char* name, Kind kind, Reply& reply, const std::string& where) {
    auto it = obj.find(name);
    if (it == obj.end()) {
        reply.fail(codes::kBadRequest, where + ": missing member " + name);
        return false;
    }
    bool ok = kind == Kind::Text      ? it->is_string()
              : kind == Kind::Integer ? (it->is_number_integer() || it->is_number_unsigned())
                                      : it->is_number();
    if (!ok) {
        const char* expected = kind == Kind::Text ? "a JSON string" : kind == Kind::Integer ? "a JSON integer" : "a JSON number";
        reply.fail(codes::kBadRequest, where + ": member " + name + " must be " + expected);
        return false;
    }
    return true;
}

// True when the text has no white space outside its strings (compact JSON).
bool isCompactJson(const std::string& text) {
    bool inString = false;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (inString) {
            if (c == '\\') ++i;
            else if (c == '"') inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            return false;
        }
    }
    return true;
}

// The id of the session a Cookie header names. The library percent-decodes header values before
// the handlers see them, so an issued id holding "%XX" arrives decoded: it is matched that way.
std::string cookieSessionId(Impl& d, const std::string& received) {
    std::lock_guard<std::mutex> lock(d.mu);
    if (d.sessions.count(received)) return received;
    for (const auto& s : d.sessions)
        if (percentDecode(s.first, false) == received) return s.first;
    return received;
}

const json& studentsOf(const json& doc) {
    static const json empty = json::array();
    if (!doc.is_object()) return empty;
    auto sl = doc.find("studentList");
    if (sl != doc.end() && sl->is_array() && !sl->empty()) return *sl;
    auto cl = doc.find("checkStudentList");
    if (cl != doc.end() && cl->is_array()) return *cl;
    return empty;
}

const json* findStudent(const json& doc, const std::string& studentId) {
    for (const json& s : studentsOf(doc))
        if (s.is_object() && s.contains("id") && numberOrText(s["id"]) == studentId) return &s;
    return nullptr;
}

// Copies the exam document (under the lock) or answers "unknown exam".
bool requireExam(Impl& d, const std::string& examId, Reply& reply, json* doc) {
    std::lock_guard<std::mutex> lock(d.mu);
    auto it = d.exams.find(examId);
    if (it == d.exams.end()) {
        reply.fail(codes::kNotFound, "unknown exam: " + examId);
        return false;
    }
    if (doc) *doc = it->second;
    return true;
}

bool requireStudent(const json& doc, const std::string& examId, const std::string& studentId,
                    const std::string* studentCode, Reply& reply) {
    const json* s = findStudent(doc, studentId);
    if (!s) {
        reply.fail(codes::kNotFound, "unknown student " + studentId + " in exam " + examId);
        return false;
    }
    if (studentCode && numberOrText(s->value("code", json())) != *studentCode) {
        reply.fail(codes::kBadRequest, "studentCode " + *studentCode + " does not belong to student "
                                           + studentId);
        return false;
    }
    return true;
}

// ----- endpoints ------------------------------------------------------------------------------

void examData(Impl& d, Call& call, Reply& reply, const SimSession&) {
    std::string id;
    if (!requireField(call, "id", reply, &id)) return;
    bool found = false;
    json doc = d.servedDocument(id, call.base, &found);
    if (!found) {
        reply.fail(codes::kNotFound, "unknown exam: " + id);
        return;
    }
    reply.data = doc;
}

void sysTime(Impl& d, Call&, Reply& reply, const SimSession&) {
    const int64_t now = d.nowSecs();
    ClockForm form;
    {
        std::lock_guard<std::mutex> lock(d.mu);
        form = d.clockForm;
    }
    json val;
    switch (form) {
    case ClockForm::Text: val = shanghaiTimeText(now); break;
    case ClockForm::Number: val = now; break;
    case ClockForm::Decimal: val = std::to_string(now); break;
    case ClockForm::Zero: val = 0; break;
    }
    reply.data = {{"val", val}};
}

void retestStudents(Impl& d, Call& call, Reply& reply, const SimSession&) {
    std::string examId, ids;
    if (!requireField(call, "examId", reply, &examId) || !requireField(call, "ids", reply, &ids, true))
        return;
    json doc;
    if (!requireExam(d, examId, reply, &doc)) return;
    std::vector<std::string> wanted;
    for (const std::string& part : split(ids, ','))
        if (!trim(part).empty()) wanted.push_back(trim(part));
    json list = json::array();
    for (const json& s : studentsOf(doc)) {
        if (!s.is_object()) continue;
        const std::string sid = numberOrText(s.value("id", json()));
        bool take = wanted.empty();
        for (const auto& w : wanted)
            if (w == sid) take = true;
        if (!take) continue;
        json row = expandPlaceholders(s, call.base, d.nowSecs());
        {
            std::lock_guard<std::mutex> lock(d.mu);
            auto exam = d.retests.find(examId);
            if (exam != d.retests.end()) {
                auto rec = exam->second.find(numberOrText(s.value("code", json())));
                if (rec != exam->second.end()) {
                    row["restAuditStatus"] = rec->second.value("restAuditStatus", json());
                    row["status"] = rec->second.value("status", json());
                }
            }
        }
        list.push_back(std::move(row));
    }
    reply.data = {{"list", list}, {"total", list.size()}};
}

void createRestRecord(Impl& d, Call& call, Reply& reply, const SimSession&) {
    std::string jsonStr;
    if (!requireField(call, "jsonStr", reply, &jsonStr)) return;
    json rec = cv_common::parseBoundedJson(jsonStr);
    if (rec.is_discarded()) {
        std::string decoded, err;
        const bool looksBase64 = base64Decode(jsonStr, true, &decoded, &err)
                                 || base64Decode(jsonStr, false, &decoded, &err);
        reply.fail(codes::kBadRequest, looksBase64 ? "jsonStr must be plain compact JSON, not base64"
                                                   : "jsonStr is not valid JSON");
        return;
    }
    call.decoded["jsonStr"] = rec;
    const std::string where = "jsonStr";
    if (!rec.is_object()) {
        reply.fail(codes::kBadRequest, "jsonStr must be a JSON object");
        return;
    }
    if (!isCompactJson(jsonStr)) {
        reply.fail(codes::kBadRequest, "jsonStr must be compact JSON (no white space)");
        return;
    }
    for (const char* m : {"examId", "info", "studentCode", "studentId", "studentName"})
        if (!requireMember(rec, m, Kind::Text, reply, where)) return;
    if (!requireMember(rec, "status", Kind::Integer, reply, where)) return;
    if (rec["status"].get<int64_t>() != 4) {
        reply.fail(codes::kBadRequest, "jsonStr: status must be 4 (retest applied)");
        return;
    }
    const std::string examId = rec["examId"].get<std::string>();
    json doc;
    if (!requireExam(d, examId, reply, &doc)) return;
    const std::string code = rec["studentCode"].get<std::string>();
    if (!requireStudent(doc, examId, rec["studentId"].get<std::string>(), &code, reply)) return;
    {
        // An accepted application waits for its audit.
        std::lock_guard<std::mutex> lock(d.mu);
        d.retests[examId][code] = {{"restAuditStatus", 1}, {"status", 0}};
    }
    reply.data = {{"id", std::to_string(d.idCounter.fetch_add(1) + 1)}};
}

void registerFile(Impl& d, Call& call, Reply& reply, const SimSession&) {
    std::string examId, fileType, path;
    if (!requireField(call, "examId", reply, &examId) || !requireField(call, "fileType", reply, &fileType)
        || !requireField(call, "path", reply, &path))
        return;
    if (const std::string* evalId = call.formValue("evalId")) {
        if (evalId->empty()) {
            reply.fail(codes::kBadRequest, "empty field: evalId (leave it out when there is none)");
            return;
        }
    }
    if (!isDecimalInteger(fileType)) {
        reply.fail(codes::kBadRequest, "field fileType must be a decimal integer: " + fileType);
        return;
    }
    if (!requireExam(d, examId, reply, nullptr)) return;
    reply.data = {{"examId", examId}, {"fileType", std::atoi(fileType.c_str())}, {"path", path}};
}

void saveSyncRecord(Impl& d, Call& call, Reply& reply, const SimSession&) {
    const json& body = call.jsonBody;
    const std::string where = "body";
    if (!requireMember(body, "examId", Kind::Integer, reply, where)) return;
    for (const char* m : {"info", "startTime", "endTime"})
        if (!requireMember(body, m, Kind::Text, reply, where)) return;
    if (!requireMember(body, "status", Kind::Integer, reply, where)) return;
    if (body["examId"].get<int64_t>() <= 0) {
        reply.fail(codes::kBadRequest, "body: examId must be a positive integer");
        return;
    }
    if (!requireTimeText(body["startTime"].get<std::string>(), "startTime", reply)
        || !requireTimeText(body["endTime"].get<std::string>(), "endTime", reply))
        return;
    if (!requireExam(d, std::to_string(body["examId"].get<int64_t>()), reply, nullptr)) return;
}

void saveTeacherSyncRecord(Impl& d, Call& call, Reply& reply, const SimSession&) {
    std::string examId, start, end;
    if (!requireField(call, "examId", reply, &examId) || !requireField(call, "startTime", reply, &start)
        || !requireField(call, "endTime", reply, &end))
        return;
    if (!requireTimeText(start, "startTime", reply) || !requireTimeText(end, "endTime", reply)) return;
    requireExam(d, examId, reply, nullptr);
}

void updateExamStatus(Impl& d, Call& call, Reply& reply, const SimSession&) {
    std::string id, status;
    if (!requireField(call, "id", reply, &id) || !requireField(call, "status", reply, &status)) return;
    if (!isDecimalInteger(status)) {
        reply.fail(codes::kBadRequest, "field status must be a decimal integer: " + status);
        return;
    }
    requireExam(d, id, reply, nullptr);
}

void sessionValid(Impl&, Call&, Reply& reply, const SimSession& s) {
    reply.data = {{"valid", true}, {"userCode", s.userCode}, {"userType", s.userType},
                  {"userName", s.userName}};
}

void upyunConfig(Impl& d, Call& call, Reply& reply, const SimSession&) {
    reply.data = {{"serverName", d.fixture.upyun.bucket},
                  {"serverKey", d.fixture.upyun.serverKey},
                  {"resUrl", d.resUrl(call.base)}};
}

void uploadMaterial(Impl& d, Call& call, Reply& reply, const SimSession&) {
    const MultipartPart* file = nullptr;
    for (const auto& p : call.parts)
        if (p.name == "fileToUpload" && p.hasFilename) file = &p;
    if (!file) {
        // The operation session may name another file field: take the one part with a file name.
        int withName = 0;
        for (const auto& p : call.parts)
            if (p.hasFilename) {
                ++withName;
                file = &p;
            }
        if (withName != 1) file = nullptr;
    }
    if (!file) {
        reply.fail(codes::kBadRequest, "file part missing (expected the part fileToUpload)");
        return;
    }
    if (file->data.empty()) {
        reply.fail(codes::kBadRequest, "file part is empty");
        return;
    }
    std::string original = file->filename;
    size_t slash = original.find_last_of("/\\");
    if (slash != std::string::npos) original = original.substr(slash + 1);
    std::string safe;
    for (unsigned char c : original)
        safe.push_back(std::isalnum(c) || c == '.' || c == '_' || c == '-' ? static_cast<char>(c) : '_');
    while (!safe.empty() && safe[0] == '.') safe.erase(0, 1);
    if (safe.empty()) safe = "upload.bin";
    const std::string stored = std::to_string(d.idCounter.fetch_add(1) + 1) + "-" + safe;
    std::string err;
    if (!writeFileAtomic(d.storagePath("uploads/" + stored), file->data, &err)) {
        reply.fail(codes::kServer, "cannot store the upload: " + err);
        return;
    }
    json fields = json::object();
    for (const auto& p : call.parts)
        if (!p.hasFilename) fields[p.name] = p.data;
    reply.data = {{"url", call.base + "/uploads/" + stored}, {"fileName", original},
                  {"size", file->data.size()}, {"md5", md5Hex(file->data)}, {"fields", fields}};
}

void examRecordStatus(Impl& d, Call& call, Reply& reply, const SimSession&) {
    std::string examId, studentId, status;
    if (!requireField(call, "examId", reply, &examId) || !requireField(call, "studentId", reply, &studentId)
        || !requireField(call, "status", reply, &status))
        return;
    const char* timeField = status == "1" ? "startTime" : status == "2" ? "submitTime" : nullptr;
    if (!timeField) {
        reply.fail(codes::kBadRequest, "field status must be 1 (start) or 2 (submit): " + status);
        return;
    }
    std::string when;
    if (!requireField(call, timeField, reply, &when) || !requireTimeText(when, timeField, reply)) return;
    json doc;
    if (!requireExam(d, examId, reply, &doc)) return;
    if (!requireStudent(doc, examId, studentId, nullptr, reply)) return;
    std::lock_guard<std::mutex> lock(d.mu);
    d.records[examId][studentId]["status"] = std::stoi(status);
}

void submitRecord(Impl& d, Call& call, Reply& reply, const SimSession&) {
    std::string jsonStr;
    if (!requireField(call, "jsonStr", reply, &jsonStr)) return;
    std::string bytes, err;
    if (!base64Decode(jsonStr, true, &bytes, &err)) {
        reply.fail(codes::kBadRequest, "jsonStr is not URL-safe base64 with padding: " + err);
        return;
    }
    json root = cv_common::parseBoundedJson(bytes);
    if (root.is_discarded() || !root.is_object()) {
        reply.fail(codes::kBadRequest, "jsonStr does not decode to a JSON object");
        return;
    }
    call.decoded["jsonStr"] = root;
    if (!root.contains("list") || !root["list"].is_array() || root["list"].empty()) {
        reply.fail(codes::kBadRequest, "jsonStr: member list must be a non-empty array");
        return;
    }
    int index = 0;
    for (const json& rec : root["list"]) {
        const std::string where = "jsonStr list[" + std::to_string(index++) + "]";
        if (!rec.is_object()) {
            reply.fail(codes::kBadRequest, where + " is not an object");
            return;
        }
        for (const char* m : {"examId", "studentId", "markState", "classId", "paperId", "useTime"})
            if (!requireMember(rec, m, Kind::Integer, reply, where)) return;
        for (const char* m : {"studentCode", "studentName", "teacherId", "paperTitle", "startTime",
                              "submitTime", "ip", "commitUrl", "parsedUrl"})
            if (!requireMember(rec, m, Kind::Text, reply, where)) return;
        for (const char* m : {"totalScore", "score"})
            if (!requireMember(rec, m, Kind::Number, reply, where)) return;
        for (const char* m : {"markQuestionId", "moduleScoreInfo"}) {
            if (rec.contains(m) && !requireMember(rec, m, Kind::Text, reply, where)) return;
        }
        if (rec.contains("moduleScoreInfo")) {
            json info = cv_common::parseBoundedJson(rec["moduleScoreInfo"].get<std::string>());
            if (!info.is_object() || !info.contains("list") || !info["list"].is_array()) {
                reply.fail(codes::kBadRequest, where + ": moduleScoreInfo must be the JSON text of {\"list\":[...]}");
                return;
            }
        }
        if (!requireTimeText(rec["startTime"].get<std::string>(), "startTime", reply, true)
            || !requireTimeText(rec["submitTime"].get<std::string>(), "submitTime", reply, true))
            return;
        if (rec["commitUrl"].get<std::string>().empty()) {
            reply.fail(codes::kBadRequest, where + ": commitUrl is empty");
            return;
        }
        if (rec["useTime"].get<int64_t>() < 0) {
            reply.fail(codes::kBadRequest, where + ": useTime is negative");
            return;
        }
        const std::string examId = std::to_string(rec["examId"].get<int64_t>());
        json doc;
        if (!requireExam(d, examId, reply, &doc)) return;
        const std::string code = rec["studentCode"].get<std::string>();
        if (!requireStudent(doc, examId, std::to_string(rec["studentId"].get<int64_t>()), &code, reply))
            return;
    }
    {
        std::lock_guard<std::mutex> lock(d.mu);
        for (const json& rec : root["list"])
            d.records[std::to_string(rec["examId"].get<int64_t>())][std::to_string(rec["studentId"].get<int64_t>())]
                     ["record"] = rec;
    }
    reply.data = {{"accepted", root["list"].size()}};
}

void clientVersion(Impl& d, Call&, Reply& reply, const SimSession&) {
    reply.data = {{"val", d.minVersion}};
}

const Endpoint kEndpoints[] = {
    {"/examination/syncData", "POST", Transport::Form, examData},
    {"/examination/syncExamCheckData", "POST", Transport::Form, examData},
    {"/sys/getSysTime", "POST", Transport::Form, sysTime},
    {"/examCheckStudent/getStudents", "POST", Transport::Form, retestStudents},
    {"/restRecord/createRestRecord", "POST", Transport::Form, createRestRecord},
    {"/examReport/registerFile", "POST", Transport::Form, registerFile},
    {"/syncRecord/saveSyncRecord", "POST", Transport::Json, saveSyncRecord},
    {"/syncRecord/saveTeacherSyncRecord", "POST", Transport::Form, saveTeacherSyncRecord},
    {"/examination/updateExamStatus", "POST", Transport::Form, updateExamStatus},
    {"/isSessionValid", "GET", Transport::Get, sessionValid},
    {"/sys/getUpYunConfig", "POST", Transport::Form, upyunConfig},
    {"/question/uploadMaterial", "POST", Transport::Multipart, uploadMaterial},
    {"/examRecord/updateStatus", "POST", Transport::Form, examRecordStatus},
    {"/examRecord/submitRecord", "POST", Transport::Form, submitRecord},
    {"/sysCommonConfig/getVersion", "POST", Transport::Open, clientVersion},
};

} // namespace

bool CentralSim::Impl::checkSession(const std::string& id, bool present, const char* where,
                                    Reply& reply, SimSession* out) {
    if (!present || id.empty()) {
        reply.fail(codes::kSession, std::string("session missing: this call carries JSESSIONID as ") + where);
        return false;
    }
    std::lock_guard<std::mutex> lock(mu);
    auto it = sessions.find(id);
    if (it == sessions.end()) {
        reply.fail(codes::kSession, "session invalid: unknown JSESSIONID");
        return false;
    }
    if (it->second.expired) {
        reply.fail(codes::kSession, "session expired, log in again");
        return false;
    }
    if (out) *out = it->second;
    return true;
}

json CentralSim::Impl::servedDocument(const std::string& id, const std::string& base, bool* found) {
    json doc;
    {
        std::lock_guard<std::mutex> lock(mu);
        auto it = exams.find(id);
        *found = it != exams.end();
        if (!*found) return json();
        doc = it->second;
    }
    return expandPlaceholders(doc, base, nowSecs());
}

bool CentralSim::Impl::handlePlatform(Call& call, Reply& reply) {
    if (call.path == "/update/manifest") {
        reply.status = 404;
        reply.fail(codes::kNotFound, "no update manifest is published");
        return true;
    }
    const Endpoint* ep = nullptr;
    for (const Endpoint& e : kEndpoints)
        if (call.path == e.path) ep = &e;
    if (!ep) return false;
    if (call.method != ep->method) {
        reply.status = 405;
        reply.fail(codes::kMethod, "method not allowed: " + call.method + " " + call.path
                                       + " (expected " + ep->method + ")");
        return true;
    }

    SimSession session;
    bool found = false;
    std::string id;
    switch (ep->transport) {
    case Transport::Form:
        if (!call.isForm()) {
            reply.fail(codes::kBadRequest, "expected an application/x-www-form-urlencoded body");
            return true;
        }
        if (!call.formOk) {
            reply.fail(codes::kBadRequest, "wrong encoding: " + call.formError);
            return true;
        }
        if (const std::string* v = call.formValue("JSESSIONID")) {
            found = true;
            id = *v;
        }
        break;
    case Transport::Json:
        if (!call.isJson()) {
            reply.fail(codes::kBadRequest, "expected an application/json body");
            return true;
        }
        if (!call.jsonOk || !call.jsonBody.is_object()) {
            reply.fail(codes::kBadRequest, "body is not a JSON object");
            return true;
        }
        id = cookieSessionId(*this, cookieValue(call.req.get_header_value("Cookie"), "JSESSIONID", &found));
        break;
    case Transport::Multipart:
        if (!call.isMultipart()) {
            reply.fail(codes::kBadRequest, "expected a multipart/form-data body");
            return true;
        }
        if (!call.multipartOk) {
            reply.fail(codes::kBadRequest, "malformed multipart body: " + call.multipartError);
            return true;
        }
        id = cookieSessionId(*this, cookieValue(call.req.get_header_value("Cookie"), "JSESSIONID", &found));
        break;
    case Transport::Get:
        if (const std::string* v = call.queryValue("JSESSIONID")) {
            found = true;
            id = *v;
        }
        break;
    case Transport::Open:
        break;
    }
    if (ep->transport != Transport::Open
        && !checkSession(id, found, transportWhere(ep->transport), reply, &session))
        return true;
    ep->handler(*this, call, reply, session);
    return true;
}

} // namespace cv_central_sim
