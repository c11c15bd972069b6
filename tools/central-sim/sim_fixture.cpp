#include "tools/central-sim/sim_fixture.h"

#include "common/bounded_json.h"
#include "tools/central-sim/sim_codec.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace cv_central_sim {

using nlohmann::json;

#ifndef CV_CENTRAL_SIM_DEFAULT_FIXTURE
#define CV_CENTRAL_SIM_DEFAULT_FIXTURE "tools/central-sim/fixtures/demo.json"
#endif

std::string defaultFixturePath() { return CV_CENTRAL_SIM_DEFAULT_FIXTURE; }

namespace {

std::string parentDir(const std::string& path) {
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string textOf(const json& obj, const char* key) {
    auto it = obj.find(key);
    return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

} // namespace

bool loadFixture(const std::string& path, SimFixture* out, std::string* error) {
    auto fail = [&](const std::string& why) {
        if (error) *error = "fixture " + path + ": " + why;
        return false;
    };
    std::ifstream in(path, std::ios::binary);
    if (!in) return fail("cannot open");
    std::stringstream ss;
    ss << in.rdbuf();
    json root = cv_common::parseBoundedJson(ss.str());
    if (!root.is_object()) return fail("not a JSON object");
    if (root.value("schema", 0) != 1) return fail("unsupported schema (expected 1)");

    SimFixture f;
    f.path = path;
    f.minVersion = textOf(root, "minVersion");
    std::string materials = textOf(root, "materialsDir");
    if (materials.empty()) materials = "materials";
    f.materialsDir = materials[0] == '/' ? materials : parentDir(path) + "/" + materials;

    if (root.contains("users") && root["users"].is_array()) {
        for (const json& u : root["users"]) {
            if (!u.is_object()) return fail("users: an entry is not an object");
            SimUser user{textOf(u, "userCode"), textOf(u, "userType"), textOf(u, "userName")};
            if (!isValidId(user.userCode)) return fail("users: invalid userCode " + user.userCode);
            if (user.userType != "teacher" && user.userType != "family")
                return fail("users: userType must be teacher or family");
            f.users.push_back(user);
        }
    }

    const json upyun = root.value("upyun", json::object());
    f.upyun = {textOf(upyun, "bucket"), textOf(upyun, "serverKey"), textOf(upyun, "operatorName"),
               textOf(upyun, "operatorPassword"), textOf(upyun, "apiUsername"), textOf(upyun, "apiPassword")};
    if (f.upyun.bucket.empty() || f.upyun.serverKey.empty() || f.upyun.operatorName.empty()
        || f.upyun.operatorPassword.empty())
        return fail("upyun: bucket, serverKey, operatorName and operatorPassword are required");
    if (!isValidId(f.upyun.bucket)) return fail("upyun: invalid bucket name");

    if (root.contains("s3")) {
        const json s3 = root["s3"];
        if (!s3.is_object()) return fail("s3: not an object");
        f.s3 = {textOf(s3, "accessKey"), textOf(s3, "secretKey"), textOf(s3, "bucket")};
        if (f.s3.accessKey.empty() || f.s3.secretKey.empty() || !isValidId(f.s3.bucket))
            return fail("s3: accessKey, secretKey and a valid bucket are required");
    }

    if (root.contains("exams") && root["exams"].is_array()) {
        for (const json& e : root["exams"]) {
            if (!e.is_object()) return fail("exams: an entry is not an object");
            std::string id = textOf(e, "id");
            if (!isValidId(id)) return fail("exams: invalid exam id " + id);
            if (!e.contains("document")) return fail("exams: exam " + id + " has no document");
            f.exams[id] = e["document"];
        }
    }
    *out = std::move(f);
    return true;
}

std::string expandPlaceholders(const std::string& text, const std::string& base, int64_t nowSecs) {
    if (text.find("{{") == std::string::npos) return text;
    std::string out;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t open = text.find("{{", pos);
        if (open == std::string::npos) {
            out.append(text, pos, std::string::npos);
            break;
        }
        size_t close = text.find("}}", open + 2);
        if (close == std::string::npos) {
            out.append(text, pos, std::string::npos);
            break;
        }
        out.append(text, pos, open - pos);
        const std::string token = text.substr(open + 2, close - open - 2);
        if (token == "SIM_BASE") {
            out += base;
        } else if (token == "SIM_TIME") {
            out += shanghaiTimeText(nowSecs);
        } else if (startsWith(token, "SIM_TIME:") && token.size() > 10
                   && (token[9] == '+' || token[9] == '-')) {
            char* end = nullptr;
            long long delta = std::strtoll(token.c_str() + 9, &end, 10);
            if (end && *end == '\0')
                out += shanghaiTimeText(nowSecs + delta);
            else
                out += "{{" + token + "}}";
        } else {
            out += "{{" + token + "}}";
        }
        pos = close + 2;
    }
    return out;
}

json expandPlaceholders(const json& value, const std::string& base, int64_t nowSecs) {
    if (value.is_string()) return expandPlaceholders(value.get<std::string>(), base, nowSecs);
    if (value.is_array()) {
        json out = json::array();
        for (const json& v : value) out.push_back(expandPlaceholders(v, base, nowSecs));
        return out;
    }
    if (value.is_object()) {
        json out = json::object();
        for (auto it = value.begin(); it != value.end(); ++it)
            out[it.key()] = expandPlaceholders(it.value(), base, nowSecs);
        return out;
    }
    return value;
}

} // namespace cv_central_sim
