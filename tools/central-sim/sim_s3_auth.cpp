#include "tools/central-sim/sim_s3_auth.h"

#include <gcrypt.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <map>

namespace cv_central_sim {

using nlohmann::json;

namespace {

std::string hex(const std::string& raw) {
    static const char d[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : raw) {
        out.push_back(d[c >> 4]);
        out.push_back(d[c & 15]);
    }
    return out;
}

std::string mac(int algo, const std::string& key, const std::string& data) {
    gcry_md_hd_t h = nullptr;
    if (gcry_md_open(&h, algo, GCRY_MD_FLAG_HMAC) != 0) return std::string();
    const char zero = 0;
    std::string out;
    if (gcry_md_setkey(h, key.empty() ? &zero : key.data(), key.empty() ? 1 : key.size()) == 0) {
        gcry_md_write(h, data.data(), data.size());
        const unsigned char* r = gcry_md_read(h, algo);
        if (r) out.assign(reinterpret_cast<const char*>(r), gcry_md_get_algo_dlen(algo));
    }
    gcry_md_close(h);
    return out;
}

bool refuse(S3Refusal* r, const std::string& code, const std::string& message, int status = 403) {
    if (r) *r = {code, status, message};
    return false;
}

// "2007-12-01T12:00:00.000Z" or "2007-12-01T12:00:00Z" (UTC).
bool parseIso8601(const std::string& text, int64_t* secs) {
    int y, mo, d, h, mi, s;
    char tail[16] = {0};
    if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%15s", &y, &mo, &d, &h, &mi, &s, tail) != 7) return false;
    const std::string t = tail;
    if (t != "Z") {
        if (t.size() < 3 || t[0] != '.' || t.back() != 'Z') return false;
        for (size_t i = 1; i + 1 < t.size(); ++i)
            if (!std::isdigit(static_cast<unsigned char>(t[i]))) return false;
    }
    if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 60) return false;
    struct tm tmv {};
    tmv.tm_year = y - 1900;
    tmv.tm_mon = mo - 1;
    tmv.tm_mday = d;
    tmv.tm_hour = h;
    tmv.tm_min = mi;
    tmv.tm_sec = s;
    *secs = static_cast<int64_t>(timegm(&tmv));
    return true;
}

// "20130524T000000Z".
bool parseAmzDate(const std::string& text, int64_t* secs) {
    if (text.size() != 16 || text[8] != 'T' || text[15] != 'Z') return false;
    for (size_t i = 0; i < 15; ++i)
        if (i != 8 && !std::isdigit(static_cast<unsigned char>(text[i]))) return false;
    struct tm tmv {};
    tmv.tm_year = std::stoi(text.substr(0, 4)) - 1900;
    tmv.tm_mon = std::stoi(text.substr(4, 2)) - 1;
    tmv.tm_mday = std::stoi(text.substr(6, 2));
    tmv.tm_hour = std::stoi(text.substr(9, 2));
    tmv.tm_min = std::stoi(text.substr(11, 2));
    tmv.tm_sec = std::stoi(text.substr(13, 2));
    *secs = static_cast<int64_t>(timegm(&tmv));
    return true;
}

std::string uriEncode(const std::string& in, bool encodeSlash) {
    std::string out;
    char buf[4];
    for (unsigned char c : in) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || (c == '/' && !encodeSlash)) {
            out.push_back(static_cast<char>(c));
        } else {
            std::snprintf(buf, sizeof buf, "%%%02X", c);
            out += buf;
        }
    }
    return out;
}

std::string collapse(const std::string& v) {
    std::string t = trim(v), out;
    bool space = false;
    for (char c : t) {
        const bool sp = c == ' ' || c == '\t';
        if (sp && space) continue;
        out.push_back(sp ? ' ' : c);
        space = sp;
    }
    return out;
}

const std::string* fieldValue(const std::vector<FormField>& fields, const std::string& lowerName) {
    for (const auto& f : fields)
        if (toLower(f.name) == lowerName) return &f.value;
    return nullptr;
}

} // namespace

std::string hmacSha1Raw(const std::string& key, const std::string& data) { return mac(GCRY_MD_SHA1, key, data); }
std::string hmacSha256Raw(const std::string& key, const std::string& data) { return mac(GCRY_MD_SHA256, key, data); }

std::string sha256HexOf(const std::string& data) {
    unsigned char out[32];
    gcry_md_hash_buffer(GCRY_MD_SHA256, out, data.data(), data.size());
    return hex(std::string(reinterpret_cast<char*>(out), 32));
}

std::string s3ErrorXml(const std::string& code, const std::string& message) {
    auto esc = [](const std::string& s) {
        std::string o;
        for (char c : s) {
            if (c == '<') o += "&lt;";
            else if (c == '>') o += "&gt;";
            else if (c == '&') o += "&amp;";
            else o.push_back(c);
        }
        return o;
    };
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>" + esc(code) + "</Code><Message>" +
           esc(message) + "</Message><RequestId>" + randomHex(8) + "</RequestId></Error>";
}

bool checkPostPolicy(const std::string& bucket, const std::vector<FormField>& fields, size_t fileSize,
                     const S3Account& account, int64_t nowSecs, S3Refusal* refusal, json* decoded) {
    const std::string* accessKey = fieldValue(fields, "awsaccesskeyid");
    const std::string* policyText = fieldValue(fields, "policy");
    const std::string* signature = fieldValue(fields, "signature");
    if (!accessKey || !policyText || !signature)
        return refuse(refusal, "AccessDenied", "a signed POST needs AWSAccessKeyId, policy and signature");
    if (*accessKey != account.accessKey)
        return refuse(refusal, "InvalidAccessKeyId", "The AWS Access Key Id you provided does not exist in our records.");
    std::string err;
    const std::string expected = base64Encode(hmacSha1Raw(account.secretKey, *policyText));
    if (*signature != expected)
        return refuse(refusal, "SignatureDoesNotMatch",
                      "The request signature we calculated does not match the signature you provided.");
    std::string policyJson;
    if (!base64Decode(*policyText, false, &policyJson, &err))
        return refuse(refusal, "InvalidPolicyDocument", "Invalid Policy: the policy is not base64: " + err, 400);
    const json policy = json::parse(policyJson, nullptr, false);
    if (!policy.is_object())
        return refuse(refusal, "InvalidPolicyDocument", "Invalid Policy: not a JSON object", 400);
    if (decoded) *decoded = policy;

    int64_t expiration = 0;
    if (!policy.contains("expiration") || !policy["expiration"].is_string()
        || !parseIso8601(policy["expiration"].get<std::string>(), &expiration))
        return refuse(refusal, "InvalidPolicyDocument", "Invalid Policy: Invalid 'expiration' value", 400);
    if (expiration <= nowSecs) return refuse(refusal, "AccessDenied", "Invalid according to Policy: Policy expired.");
    if (!policy.contains("conditions") || !policy["conditions"].is_array())
        return refuse(refusal, "InvalidPolicyDocument", "Invalid Policy: no conditions", 400);

    std::vector<std::string> covered;   // lower-case field names the conditions name
    auto valueOf = [&](const std::string& lowerName, bool* present) -> std::string {
        if (lowerName == "bucket") {
            *present = true;
            return bucket;
        }
        const std::string* v = fieldValue(fields, lowerName);
        *present = v != nullptr;
        return v ? *v : std::string();
    };
    for (const json& c : policy["conditions"]) {
        std::string name, op, want;
        if (c.is_object() && c.size() == 1 && c.begin()->is_string()) {
            name = toLower(c.begin().key());
            op = "eq";
            want = c.begin()->get<std::string>();
        } else if (c.is_array() && c.size() == 3 && c[0].is_string()) {
            op = toLower(c[0].get<std::string>());
            if (op == "content-length-range") {
                if (!c[1].is_number_integer() || !c[2].is_number_integer())
                    return refuse(refusal, "InvalidPolicyDocument", "Invalid Policy: content-length-range", 400);
                if (static_cast<int64_t>(fileSize) < c[1].get<int64_t>() || static_cast<int64_t>(fileSize) > c[2].get<int64_t>())
                    return refuse(refusal, "EntityTooLarge", "Your proposed upload is outside the allowed size range", 400);
                continue;
            }
            if ((op != "eq" && op != "starts-with") || !c[1].is_string() || !c[2].is_string()
                || !startsWith(c[1].get<std::string>(), "$"))
                return refuse(refusal, "InvalidPolicyDocument", "Invalid Policy: Invalid Simple-Condition: " + c.dump(), 400);
            name = toLower(c[1].get<std::string>().substr(1));
            want = c[2].get<std::string>();
        } else {
            return refuse(refusal, "InvalidPolicyDocument", "Invalid Policy: Invalid condition: " + c.dump(), 400);
        }
        bool present = false;
        const std::string have = valueOf(name, &present);
        const bool ok = present && (op == "eq" ? have == want : startsWith(have, want));
        if (!ok)
            return refuse(refusal, "AccessDenied", "Invalid according to Policy: Policy Condition failed: " + c.dump());
        covered.push_back(name);
    }
    for (const auto& f : fields) {
        const std::string n = toLower(f.name);
        if (n == "awsaccesskeyid" || n == "policy" || n == "signature" || n == "file" || startsWith(n, "x-ignore-"))
            continue;
        if (std::find(covered.begin(), covered.end(), n) == covered.end())
            return refuse(refusal, "AccessDenied", "Invalid according to Policy: Extra input fields: " + f.name);
    }
    return true;
}

bool verifySigV4(const S3SignedRequest& r, const S3Account& account, int64_t nowSecs, S3Refusal* refusal) {
    std::multimap<std::string, std::string> headers;
    for (const auto& h : r.headers) headers.emplace(toLower(h.first), h.second);
    auto header = [&](const std::string& n) {
        auto it = headers.find(n);
        return it == headers.end() ? std::string() : it->second;
    };
    const std::string auth = header("authorization");
    const std::string algo = "AWS4-HMAC-SHA256 ";
    if (!startsWith(auth, algo))
        return refuse(refusal, "InvalidArgument", "Unsupported Authorization Type", 400);
    std::map<std::string, std::string> parts;
    for (const std::string& piece : split(auth.substr(algo.size()), ',')) {
        const std::string p = trim(piece);
        const size_t eq = p.find('=');
        if (eq == std::string::npos) return refuse(refusal, "AuthorizationHeaderMalformed", "malformed component: " + p, 400);
        parts[p.substr(0, eq)] = p.substr(eq + 1);
    }
    if (!parts.count("Credential") || !parts.count("SignedHeaders") || !parts.count("Signature"))
        return refuse(refusal, "AuthorizationHeaderMalformed",
                      "the authorization header requires Credential, SignedHeaders and Signature", 400);
    const std::vector<std::string> scope = split(parts["Credential"], '/');
    if (scope.size() != 5 || scope[4] != "aws4_request")
        return refuse(refusal, "AuthorizationHeaderMalformed", "malformed Credential", 400);
    if (scope[0] != account.accessKey)
        return refuse(refusal, "InvalidAccessKeyId", "The AWS Access Key Id you provided does not exist in our records.");

    const std::string amzDate = header("x-amz-date");
    int64_t when = 0;
    if (!parseAmzDate(amzDate, &when))
        return refuse(refusal, "AccessDenied", "AWS authentication requires a valid x-amz-date header");
    if (when > nowSecs + 900 || when < nowSecs - 900)
        return refuse(refusal, "RequestTimeTooSkewed",
                      "The difference between the request time and the current time is too large.");
    if (amzDate.substr(0, 8) != scope[1])
        return refuse(refusal, "AuthorizationHeaderMalformed", "the credential date does not match x-amz-date", 400);

    const std::string payloadHash = header("x-amz-content-sha256");
    if (payloadHash.empty())
        return refuse(refusal, "InvalidRequest", "Missing required header for this request: x-amz-content-sha256", 400);
    if (payloadHash != "UNSIGNED-PAYLOAD" && payloadHash != sha256HexOf(r.body))
        return refuse(refusal, "XAmzContentSHA256Mismatch",
                      "The provided 'x-amz-content-sha256' header does not match what was computed.", 400);

    const std::vector<std::string> signedNames = split(parts["SignedHeaders"], ';');
    if (std::find(signedNames.begin(), signedNames.end(), "host") == signedNames.end())
        return refuse(refusal, "AccessDenied", "host must be a signed header");

    // Canonical URI: each segment decoded and encoded once more; the slashes stay.
    std::string uri, segment;
    auto endSegment = [&] {
        uri += uriEncode(percentDecode(segment, false), true);
        segment.clear();
    };
    for (char c : r.path) {
        if (c == '/') {
            endSegment();
            uri.push_back('/');
        } else {
            segment.push_back(c);
        }
    }
    endSegment();
    if (uri.empty()) uri = "/";

    // Canonical query: names and values decoded ("+" is a plus), encoded, sorted.
    std::vector<std::pair<std::string, std::string>> q;
    for (const std::string& item : split(r.query, '&')) {
        if (item.empty()) continue;
        const size_t eq = item.find('=');
        q.emplace_back(uriEncode(percentDecode(item.substr(0, eq), false), true),
                       eq == std::string::npos ? std::string()
                                               : uriEncode(percentDecode(item.substr(eq + 1), false), true));
    }
    std::sort(q.begin(), q.end());
    std::string query;
    for (const auto& p : q) query += (query.empty() ? "" : "&") + p.first + "=" + p.second;

    std::string canonicalHeaders;
    for (const std::string& n : signedNames) {
        std::string joined;
        auto range = headers.equal_range(n);
        for (auto it = range.first; it != range.second; ++it) joined += (joined.empty() ? "" : ",") + collapse(it->second);
        canonicalHeaders += n + ":" + joined + "\n";
    }
    const std::string canonical = r.method + "\n" + uri + "\n" + query + "\n" + canonicalHeaders + "\n" +
                                  parts["SignedHeaders"] + "\n" + payloadHash;
    const std::string credentialScope = scope[1] + "/" + scope[2] + "/" + scope[3] + "/aws4_request";
    const std::string toSign = "AWS4-HMAC-SHA256\n" + amzDate + "\n" + credentialScope + "\n" + sha256HexOf(canonical);
    std::string key = hmacSha256Raw("AWS4" + account.secretKey, scope[1]);
    key = hmacSha256Raw(key, scope[2]);
    key = hmacSha256Raw(key, scope[3]);
    key = hmacSha256Raw(key, "aws4_request");
    if (hex(hmacSha256Raw(key, toSign)) != parts["Signature"])
        return refuse(refusal, "SignatureDoesNotMatch",
                      "The request signature we calculated does not match the signature you provided. "
                      "Check your key and signing method.");
    return true;
}

} // namespace cv_central_sim
