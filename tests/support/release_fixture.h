// Signed releases for tests: a fresh SM2 key pair per fixture, its public half installed as the
// release key of a temporary data root (key_store.json, mode 0600), signatures, and bucket trees
// published with the same publisher as cv_release_tool.
//
//   cv_test::ReleaseFixture release;
//   ASSERT_TRUE(release.installPublicKey(cfgDir));
//   cv_common::resetReleasePublicKeyCache();
//   ASSERT_TRUE(release.publishUpdater(bucket, input));
#pragma once

#include "tools/release-tool/release_publisher.h"
#include "tools/release-tool/release_signer.h"

#include <string>

namespace cv_test {

class ReleaseFixture {
public:
    ReleaseFixture();

    bool ok() const { return ok_; }
    const std::string& error() const { return error_; }
    const cv_release::Sm2KeyPair& key() const { return key_; }
    std::string publicKeyHex() const { return cv_release::publicKeyHex(key_); }

    // The raw DER signature of `message` (empty when signing failed).
    std::string sign(const std::string& message, const std::string& userId = "1234567812345678") const;

    // Writes <cfgDir>/key_store.json (created with its folder, mode 0600) naming this key.
    bool installPublicKey(const std::string& cfgDir, std::string* error = nullptr) const;

    bool publishUpdater(const std::string& bucketRoot, const cv_release::UpdaterInput& input,
                        cv_release::PublishResult* result = nullptr, std::string* error = nullptr) const;
    bool publishRelease(const std::string& bucketRoot, const cv_release::ReleaseInput& input,
                        cv_release::PublishResult* result = nullptr, std::string* error = nullptr) const;

    // The SubjectPublicKeyInfo of a 65-byte SM2 point as PEM, as OpenSSL reads it.
    static std::string publicKeyPem(const std::string& point);

private:
    bool ok_ = false;
    std::string error_;
    cv_release::Sm2KeyPair key_;
};

// The identity a program prints for "--version --json" (its "version" and "build" members);
// false when it does not answer in time or with such an object.
bool programIdentity(const std::string& exe, std::string* version, std::string* build);

} // namespace cv_test
