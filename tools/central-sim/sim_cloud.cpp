// The Upyun side: the form-API upload (policy and signature checked as the console computes
// them), the bucket check with the operator's Basic authentication, and the stored files served
// back under the resource URL that /sys/getUpYunConfig hands out.
//
//   POST <base>/upyun/<bucket>/<key>      key begins with "/" (so two slashes after the bucket)
//   GET  <base>/upyun/<bucket>            bucket check, Authorization: Basic operator:password
//   GET  <base>/cdn/<bucket>/<key>        resource URL = <base>/cdn/<bucket>

#include "tools/central-sim/sim_server_impl.h"

#include <filesystem>

namespace cv_central_sim {

namespace {

namespace fs = std::filesystem;

const std::string kUploadPrefix = "/upyun/";
const std::string kCdnPrefix = "/cdn/";

// The vendor's own reply, {"code": <number>, "message": ...}, not the platform's envelope.
void vendorReply(Reply& reply, int status, const json& body) {
    reply.raw = true;
    reply.status = status;
    reply.contentType = "application/json; charset=utf-8";
    reply.body = body.dump(-1, ' ', false, json::error_handler_t::replace);
}

void vendorError(Reply& reply, int status, const std::string& message) {
    vendorReply(reply, status, {{"code", status}, {"message", message}});
}

// An object key below the bucket: "/" followed by non-empty segments without "." or "..",
// backslashes or control characters.
bool isSafeKey(const std::string& key) {
    if (key.size() < 2 || key[0] != '/' || key.size() > 1024) return false;
    for (const std::string& seg : split(key.substr(1), '/')) {
        if (seg.empty() || seg == "." || seg == "..") return false;
        for (unsigned char c : seg)
            if (c < 0x20 || c == 0x7f || c == '\\') return false;
    }
    return true;
}

const MultipartPart* partNamed(const Call& call, const char* name) {
    for (const auto& p : call.parts)
        if (p.name == name) return &p;
    return nullptr;
}

} // namespace

std::string CentralSim::Impl::resUrl(const std::string& base) const {
    return base + kCdnPrefix + fixture.upyun.bucket;
}

bool CentralSim::Impl::handleCloud(Call& call, Reply& reply) {
    const UpyunAccount& account = fixture.upyun;

    if (startsWith(call.path, kCdnPrefix)) {
        const std::string rest = call.path.substr(kCdnPrefix.size());
        const size_t slash = rest.find('/');
        const std::string bucket = rest.substr(0, slash);
        const std::string key = slash == std::string::npos ? std::string() : rest.substr(slash);
        if (call.method != "GET") {
            vendorError(reply, 405, "method not allowed");
            return true;
        }
        std::error_code ec;
        const std::string file = storagePath("upyun/" + bucket + key);
        if (bucket != account.bucket || !isSafeKey(key) || !fs::is_regular_file(file, ec)) {
            vendorError(reply, 404, "file not found");
            return true;
        }
        reply.raw = true;
        reply.filePath = file;
        reply.contentType = contentTypeForName(key);
        return true;
    }

    if (!startsWith(call.path, kUploadPrefix)) return false;
    if (handleUpyunPurge(call, reply)) return true;
    const std::string rest = call.path.substr(kUploadPrefix.size());
    const size_t slash = rest.find('/');
    const std::string bucket = rest.substr(0, slash);
    const std::string key = slash == std::string::npos ? std::string() : rest.substr(slash + 1);

    if (call.method == "GET" && (key.empty() || key == "/")) {
        // Bucket check.
        const std::string auth = call.req.get_header_value("Authorization");
        if (!startsWith(auth, "Basic ")) {
            vendorError(reply, 401, "need authorization");
            return true;
        }
        std::string credentials, err;
        if (!base64Decode(auth.substr(6), false, &credentials, &err)
            || credentials != account.operatorName + ":" + account.operatorPassword) {
            vendorError(reply, 401, "operator authentication failed");
            return true;
        }
        if (bucket != account.bucket) {
            vendorError(reply, 404, "bucket not found: " + bucket);
            return true;
        }
        std::string listing;
        std::error_code ec;
        const std::string dir = storagePath("upyun/" + bucket);
        if (fs::is_directory(dir, ec)) {
            for (const auto& entry : fs::directory_iterator(dir, ec)) {
                const bool folder = entry.is_directory(ec);
                listing += entry.path().filename().string() + "\t" + (folder ? "F" : "N") + "\t"
                           + std::to_string(folder ? 0 : entry.file_size(ec)) + "\t0\n";
            }
        }
        reply.raw = true;
        reply.contentType = "text/plain; charset=utf-8";
        reply.body = listing;
        return true;
    }

    if (call.method != "POST") {
        vendorError(reply, 405, "method not allowed");
        return true;
    }
    if (bucket != account.bucket) {
        vendorError(reply, 404, "bucket not found: " + bucket);
        return true;
    }
    if (!isSafeKey(key)) {
        vendorError(reply, 400, "invalid save key (it must start with \"/\" and name no \".\" or \"..\" segment): " + key);
        return true;
    }
    if (!call.isMultipart() || !call.multipartOk) {
        vendorError(reply, 400, call.isMultipart() ? "malformed multipart body: " + call.multipartError
                                                   : "expected a multipart/form-data body");
        return true;
    }
    const MultipartPart* policyPart = partNamed(call, "policy");
    const MultipartPart* signaturePart = partNamed(call, "signature");
    const MultipartPart* filePart = partNamed(call, "file");
    if (!policyPart || !signaturePart || !filePart) {
        vendorError(reply, 400, "the parts policy, signature and file are required");
        return true;
    }
    const std::string& policy = policyPart->data;
    const std::string expected = md5Hex(policy + "&" + account.serverKey);
    call.decoded["expectedSignature"] = expected;
    if (signaturePart->data != expected) {
        vendorError(reply, 401, "signature mismatch");
        return true;
    }
    std::string policyText, err;
    if (!base64Decode(policy, false, &policyText, &err)) {
        vendorError(reply, 400, "policy is not base64: " + err);
        return true;
    }
    json p = cv_common::parseBoundedJson(policyText);
    if (!p.is_object()) {
        vendorError(reply, 400, "policy is not a JSON object");
        return true;
    }
    call.decoded["policy"] = p;
    for (const char* m : {"bucket", "content-md5", "date", "expiration", "save-key"}) {
        if (!p.contains(m) || !p[m].is_string()) {
            vendorError(reply, 400, std::string("policy member ") + m + " missing or not a string");
            return true;
        }
    }
    if (p["bucket"].get<std::string>() != bucket) {
        vendorError(reply, 403, "policy bucket does not match the upload path");
        return true;
    }
    if (p["save-key"].get<std::string>() != key) {
        vendorError(reply, 403, "policy save-key does not match the upload path");
        return true;
    }
    if (p["content-md5"].get<std::string>() != md5Hex(filePart->data)) {
        vendorError(reply, 400, "content-md5 does not match the file");
        return true;
    }
    int64_t dateSecs = 0;
    if (!parseGmtDate(p["date"].get<std::string>(), &dateSecs)) {
        vendorError(reply, 400, "policy date is not \"ddd, dd MMM yyyy hh:mm:ss GMT\"");
        return true;
    }
    const std::string expiration = p["expiration"].get<std::string>();
    char* end = nullptr;
    const long long exp = std::strtoll(expiration.c_str(), &end, 10);
    if (expiration.empty() || !end || *end != '\0') {
        vendorError(reply, 400, "policy expiration is not a decimal number");
        return true;
    }
    if (exp <= nowSecs()) {
        vendorError(reply, 403, "policy expired");
        return true;
    }
    if (!writeFileAtomic(storagePath("upyun/" + bucket + key), filePart->data, &err)) {
        vendorError(reply, 500, "cannot store the file: " + err);
        return true;
    }
    vendorReply(reply, 200,
                {{"code", 200}, {"message", "ok"}, {"url", key}, {"time", nowSecs()},
                 {"file_size", filePart->data.size()}, {"mimetype", contentTypeForName(key)}});
    return true;
}

} // namespace cv_central_sim
