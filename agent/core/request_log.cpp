#include "agent/core/request_log.h"

#include "common/bounded_json.h"
#include "common/cv_log.h"

#include <httplib.h>

#include <functional>
#include <map>
#include <mutex>

namespace cv_agent {

using nlohmann::json;

namespace {

const char* const kQuietPrefixes[] = {"/local/mivo/student/", "/local/exam/student/", "/local/ques/student/",
                                      "/api/mivo/student/",   "/api/exam/student/",   "/api/ques/student/"};
const char* const kQuietTails[] = {"heartbeat", "commands", "remaining-time", "status"};
const char* const kDigestFields[] = {"code",        "sid",          "state",          "lastEvent",
                                     "rev",         "uploadSeq",    "documentUploaded", "answerSubmitted",
                                     "lastError",   "documentError", "answerSubmitError"};
constexpr size_t kMaxQuietKeys = 256;

std::string lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

std::string compact(const json& v) {
    return v.dump(-1, ' ', false, json::error_handler_t::replace);
}

struct QuietBodies {
    std::mutex mu;
    std::map<std::string, std::string> digests;
};

QuietBodies& quietBodies() {
    static QuietBodies* q = new QuietBodies;
    return *q;
}

// Per direction|path|sid, what the last quiet job handed to the log carried.
struct HandedOver {
    int status = 0;
    std::string body;
    bool silent = false;   // the job logs nothing when the same body comes again
};

struct QuietHandOvers {
    std::mutex mu;
    std::map<std::string, HandedOver> last;
};

QuietHandOvers& quietHandOvers() {
    static QuietHandOvers* q = new QuietHandOvers;
    return *q;
}

// The media type without parameters, lower-cased and trimmed.
std::string mediaType(const std::string& contentType) {
    std::string t = contentType.substr(0, contentType.find(';'));
    while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.pop_back();
    size_t b = 0;
    while (b < t.size() && (t[b] == ' ' || t[b] == '\t')) ++b;
    return lower(t.substr(b));
}

bool isTextType(const std::string& type) {
    if (type.empty()) return true;   // unlabelled: logged as text, JSON masked
    if (type.compare(0, 5, "text/") == 0) return true;
    if (type == "application/json" || type == "application/javascript" || type == "application/xml") return true;
    return type.size() > 5 && type.compare(type.size() - 5, 5, "+json") == 0;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string formDecode(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '+') {
            out.push_back(' ');
        } else if (s[i] == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2])));
            i += 2;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

} // namespace

bool isQuietPath(const std::string& pathOrUrl) {
    std::string p = pathOrUrl;
    const size_t scheme = p.find("://");
    if (scheme != std::string::npos) {
        const size_t slash = p.find('/', scheme + 3);
        p = slash == std::string::npos ? std::string() : p.substr(slash);
    }
    const size_t q = p.find('?');
    if (q != std::string::npos) p.resize(q);
    if (p == "/local/status" || p == "/local/op/ques/status") return true;
    for (const char* prefix : kQuietPrefixes) {
        const std::string pre = prefix;
        if (p.size() <= pre.size() || p.compare(0, pre.size(), pre) != 0) continue;
        const std::string tail = p.substr(pre.size());
        for (const char* t : kQuietTails)
            if (tail == t) return true;
    }
    return false;
}

std::string bodyDigest(int status, const std::string& body) {
    std::string out = std::to_string(status);
    const json doc = cv_common::parseBoundedJson(body);
    if (!doc.is_discarded() && doc.is_object()) {
        const auto dataIt = doc.find("data");
        const json data = dataIt != doc.end() && dataIt->is_object() ? *dataIt : json::object();
        for (const char* field : kDigestFields) {
            auto it = doc.find(field);
            if (it != doc.end()) {
                out += std::string("|") + field + "=" + compact(*it);
            } else {
                auto d = data.find(field);
                if (d != data.end()) out += std::string("|") + field + "=" + compact(*d);
            }
        }
    } else {
        out += "|" + bodyForLog(body, 256);
    }
    return out;
}

bool quietBodyChanged(const std::string& direction, const std::string& path, const std::string& sid, int status,
                      const std::string& body) {
    const std::string digest = bodyDigest(status, body);
    const std::string key = direction + "|" + path + "|" + sid;
    QuietBodies& q = quietBodies();
    std::lock_guard<std::mutex> lock(q.mu);
    auto it = q.digests.find(key);
    if (it != q.digests.end() && it->second == digest) return false;
    if (q.digests.size() > kMaxQuietKeys) q.digests.clear();
    q.digests[key] = digest;
    return true;
}

bool deferQuietJob(const std::string& direction, const std::string& path, const std::string& sid, int status,
                   const std::string& body, const std::function<bool()>& silent,
                   const std::function<std::function<void()>()>& makeJob) {
    const std::string key = direction + "|" + path + "|" + sid;
    QuietHandOvers& q = quietHandOvers();
    // Held while the job is handed over, so that the log gets a key's jobs in the order decided here.
    std::lock_guard<std::mutex> lock(q.mu);
    auto it = q.last.find(key);
    if (it != q.last.end() && it->second.silent && it->second.status == status && it->second.body == body)
        return false;
    HandedOver now{status, body, silent()};
    // Dropped: the log never saw it; what it saw last is still what the table holds.
    if (!cv_common::CvLog::instance().defer(makeJob())) return false;
    if (it != q.last.end()) {
        it->second = std::move(now);
    } else {
        if (q.last.size() > kMaxQuietKeys) q.last.clear();
        q.last.emplace(key, std::move(now));
    }
    return true;
}

void resetQuietBodies() {
    {
        QuietBodies& q = quietBodies();
        std::lock_guard<std::mutex> lock(q.mu);
        q.digests.clear();
    }
    QuietHandOvers& h = quietHandOvers();
    std::lock_guard<std::mutex> lock(h.mu);
    h.last.clear();
}

void logLocalApiBody(const std::string& direction, const std::string& method, const std::string& path,
                     int status, const std::string& body, const std::string& contentType) {
    logLocalApiLine(direction, method, path, status, bodyForLog(body, 4096, contentType));
}

void logLocalApiLine(const std::string& direction, const std::string& method, const std::string& path, int status,
                     const std::string& shownBody) {
    CVLOG_DATA("local_api") << direction << method << path << "status=" << status << "body=" << shownBody;
}

bool isSensitiveLogKey(const std::string& key) {
    static const char* const kWords[] = {"serverkey", "apikey", "appkey", "secret",
                                         "password",  "token",  "sessionid", "jsessionid"};
    const std::string k = lower(key);
    for (const char* w : kWords)
        if (k.find(w) != std::string::npos) return true;
    return false;
}

void redactJsonForLog(json& value) {
    if (value.is_object()) {
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (isSensitiveLogKey(it.key())) it.value() = "***";
            else redactJsonForLog(it.value());
        }
    } else if (value.is_array()) {
        for (json& element : value) redactJsonForLog(element);
    }
}

std::string redactBodyForLog(const std::string& body) {
    json doc = cv_common::parseBoundedJson(body);
    if (doc.is_discarded()) return body;
    redactJsonForLog(doc);
    return compact(doc);
}

std::string redactFormForLog(const std::string& body) {
    std::string out;
    size_t start = 0;
    for (;;) {
        const size_t amp = body.find('&', start);
        const std::string field = body.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
        const size_t eq = field.find('=');
        const std::string name = field.substr(0, eq);
        if (eq != std::string::npos && isSensitiveLogKey(formDecode(name))) out += name + "=***";
        else out += field;
        if (amp == std::string::npos) break;
        out.push_back('&');
        start = amp + 1;
    }
    return out;
}

std::string bodyForLog(const std::string& body, size_t maxLength, const std::string& contentType) {
    const std::string type = mediaType(contentType);
    std::string text;
    if (type == "application/x-www-form-urlencoded") {
        text = redactFormForLog(body);
    } else if (!isTextType(type)) {
        return "<" + std::to_string(body.size()) + " bytes, " + type + ">";
    } else {
        text = redactBodyForLog(body);
    }
    const bool cut = text.size() > maxLength;
    if (cut) text.resize(maxLength);
    for (char& c : text)
        if (c == '\r' || c == '\n') c = ' ';
    if (cut) text += "...(truncated)";
    return text;
}

} // namespace cv_agent
