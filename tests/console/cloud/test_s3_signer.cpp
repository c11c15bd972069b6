// Our S3 client's Signature Version 4 against AWS's published S3 examples, and its small texts.
#include "console/cloud/s3_client.h"
#include "console/cloud/s3_signer.h"

#include "tests/console/cloud/cloud_test_support.h"

#include <gtest/gtest.h>

using namespace cloud_test;
using cv_cloud::s3::BytePairs;
using cv_cloud::s3::SigV4Signer;
using cv_cloud::s3::SignableRequest;

namespace {

QByteArray b(const json& v) { return QByteArray::fromStdString(v.get<std::string>()); }

SignableRequest fromCase(const json& c) {
    SignableRequest r;
    r.method = b(c["method"]);
    // The example paths are given unencoded; each segment is encoded once.
    r.canonicalUri = SigV4Signer::uriEncode(b(c["path"]), false);
    const QList<QByteArray> items = b(c["query"]).split('&');
    for (const QByteArray& item : items) {
        if (item.isEmpty()) continue;
        const int eq = item.indexOf('=');
        r.query.append({eq < 0 ? item : item.left(eq), eq < 0 ? QByteArray() : item.mid(eq + 1)});
    }
    for (const json& h : c["headers"]) r.headers.append({b(h[0]), b(h[1])});
    r.payloadHash = SigV4Signer::sha256Hex(b(c["body"]));
    return r;
}

} // namespace

TEST(SigV4, PublishedS3Examples) {
    const json v = loadJson("aws-sigv4-s3-examples.json");
    ASSERT_TRUE(v.is_object());
    ASSERT_EQ(v["cases"].size(), 4u);
    for (const json& c : v["cases"]) {
        SCOPED_TRACE(c["name"].get<std::string>());
        const SignableRequest r = fromCase(c);
        QByteArray names;
        const QByteArray canonical = SigV4Signer::canonicalRequest(r, &names);
        EXPECT_EQ(names.toStdString(), c["signedHeaders"].get<std::string>());
        if (c.contains("canonicalRequest")) EXPECT_EQ(canonical.toStdString(), c["canonicalRequest"].get<std::string>());
        if (c.contains("stringToSign"))
            EXPECT_EQ(SigV4Signer::stringToSign(b(v["amzDate"]), "20130524/us-east-1/s3/aws4_request", canonical).toStdString(),
                      c["stringToSign"].get<std::string>());
        EXPECT_EQ(SigV4Signer::signature(r, b(v["secretKey"]), b(v["amzDate"]), b(v["region"]), b(v["service"])).toStdString(),
                  c["signature"].get<std::string>());
        EXPECT_EQ(SigV4Signer::authorization(r, b(v["accessKeyId"]), b(v["secretKey"]), b(v["amzDate"]), b(v["region"]),
                                             b(v["service"]))
                      .toStdString(),
                  "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request, SignedHeaders=" +
                      c["signedHeaders"].get<std::string>() + ", Signature=" + c["signature"].get<std::string>());
    }
    EXPECT_EQ(SigV4Signer::amzDate(v["requestSecs"].get<int64_t>()).toStdString(), v["amzDate"].get<std::string>());
}

TEST(SigV4, EncodingAndCanonicalForms) {
    EXPECT_EQ(SigV4Signer::uriEncode("a b/c~d$e+f", false).toStdString(), "a%20b/c~d%24e%2Bf");
    EXPECT_EQ(SigV4Signer::uriEncode("a/b", true).toStdString(), "a%2Fb");
    EXPECT_EQ(SigV4Signer::uriEncode("\xe7\xb4\x99", true).toStdString(), "%E7%B4%99");
    // Sorted by encoded name; a name without a value keeps its "=".
    EXPECT_EQ(SigV4Signer::canonicalQuery({{"prefix", "J K"}, {"max-keys", "2"}, {"acl", ""}}).toStdString(),
              "acl=&max-keys=2&prefix=J%20K");
    QByteArray names;
    EXPECT_EQ(SigV4Signer::canonicalHeaders({{"X-B", "  two   words "}, {"Host", "h"}, {"x-b", "second"}}, &names).toStdString(),
              "host:h\nx-b:two words,second\n");
    EXPECT_EQ(names.toStdString(), "host;x-b");
}

TEST(S3ClientTexts, HostHeaderAndErrorCode) {
    using cv_cloud::s3::S3Client;
    EXPECT_EQ(S3Client::hostHeader(QStringLiteral("http://127.0.0.1:4568")).toStdString(), "127.0.0.1:4568");
    EXPECT_EQ(S3Client::hostHeader(QStringLiteral("https://oos-cn.ctyunapi.cn")).toStdString(), "oos-cn.ctyunapi.cn");
    EXPECT_EQ(S3Client::hostHeader(QStringLiteral("http://[::1]:9000/")).toStdString(), "[::1]:9000");
    EXPECT_EQ(s(S3Client::errorCodeOf("<?xml version=\"1.0\"?><Error><Code>NoSuchBucket</Code><Message>m</Message></Error>")),
              "NoSuchBucket");
    EXPECT_EQ(s(S3Client::errorCodeOf("")), "");
    EXPECT_EQ(s(S3Client::errorCodeOf("<Code>unclosed")), "");
    EXPECT_EQ(s(S3Client::errorCodeOf("<Code>a<b></Code>")), "");
}
