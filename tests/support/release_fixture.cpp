#include "tests/support/release_fixture.h"

#include "common/child_process.h"
#include "common/cv_file.h"
#include "common/sm_crypto.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

namespace cv_test {

ReleaseFixture::ReleaseFixture() { ok_ = cv_release::generateKeyPair(&key_, &error_); }

std::string ReleaseFixture::sign(const std::string& message, const std::string& userId) const {
    std::string sig;
    if (!cv_release::signMessage(key_, message, &sig, nullptr, userId)) return std::string();
    return sig;
}

bool ReleaseFixture::installPublicKey(const std::string& cfgDir, std::string* error) const {
    if (!cv_common::CvFile::mkdirs(cfgDir)) {
        if (error) *error = "cannot create " + cfgDir;
        return false;
    }
    const std::string path = cfgDir + "/key_store.json";
    const std::string text = nlohmann::json({{"release_public_key", publicKeyHex()}}).dump(2) + "\n";
    ::unlink(path.c_str());
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    bool ok = fd >= 0 && ::fchmod(fd, 0600) == 0 &&
              ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    if (fd >= 0) ok = ::close(fd) == 0 && ok;
    if (!ok && error) *error = "cannot write " + path;
    return ok;
}

bool ReleaseFixture::publishUpdater(const std::string& bucketRoot, const cv_release::UpdaterInput& input,
                                    cv_release::PublishResult* result, std::string* error) const {
    return cv_release::publishUpdater(bucketRoot, input, key_, result, error);
}

bool ReleaseFixture::publishRelease(const std::string& bucketRoot, const cv_release::ReleaseInput& input,
                                    cv_release::PublishResult* result, std::string* error) const {
    return cv_release::publishRelease(bucketRoot, input, key_, result, error);
}

std::string ReleaseFixture::publicKeyPem(const std::string& point) {
    // SEQUENCE { SEQUENCE { id-ecPublicKey, sm2p256v1 }, BIT STRING { 00 point } }
    static const unsigned char prefix[] = {0x30, 0x59, 0x30, 0x13, 0x06, 0x07, 0x2a, 0x86, 0x48, 0xce, 0x3d,
                                           0x02, 0x01, 0x06, 0x08, 0x2a, 0x81, 0x1c, 0xcf, 0x55, 0x01, 0x82,
                                           0x2d, 0x03, 0x42, 0x00};
    const std::string der = std::string(reinterpret_cast<const char*>(prefix), sizeof prefix) + point;
    const std::string b64 = cv_common::sm_crypto::base64Encode(reinterpret_cast<const uint8_t*>(der.data()), der.size());
    std::string pem = "-----BEGIN PUBLIC KEY-----\n";
    for (size_t i = 0; i < b64.size(); i += 64) pem += b64.substr(i, 64) + "\n";
    return pem + "-----END PUBLIC KEY-----\n";
}

bool programIdentity(const std::string& exe, std::string* version, std::string* build) {
    const char* tmp = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/cv_identity_XXXXXX";
    const int fd = ::mkstemp(&tmpl[0]);
    if (fd < 0) return false;
    ::close(fd);
    const std::string out = tmpl;
    cv_common::ChildProcess child;
    int code = -1;
    bool ok = child.spawn(exe, {"--version", "--json"}, out, "", nullptr) && child.wait(10000, &code) && code == 0;
    std::string text;
    ok = ok && cv_common::CvFile::readFile(out, text);
    ::unlink(out.c_str());
    if (!ok) return false;
    const nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
    if (!j.is_object() || !j.contains("version") || !j["version"].is_string() || !j.contains("build") ||
        !j["build"].is_string())
        return false;
    if (version) *version = j["version"].get<std::string>();
    if (build) *build = j["build"].get<std::string>();
    return true;
}

} // namespace cv_test
