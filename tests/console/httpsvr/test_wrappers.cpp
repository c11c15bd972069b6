#include "common/qt/msg_catalog.h"
#include "console/httpsvr/http_request.h"
#include "console/httpsvr/http_response.h"
#include "tests/console/httpsvr/test_env.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <climits>
#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

using cv_common_qt::MsgCatalog;
using cv_httpsvr::HttpRequest;
using cv_httpsvr::HttpResponse;
using cv_httpsvr::RawRequest;
using cv_httpsvr::RawResponse;

namespace {

std::string body(const HttpResponse& r) {
    return r.body.toStdString();
}

} // namespace

TEST(HttpResponseBodies, ErrorReplyCarriesCatalogueTextAndKeepsStatus) {
    HttpResponse r;
    r.status = 404;
    r.writeErrorCode("1", "common.http.notFound");
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(body(r), R"({"code":"1","data":{},"msg":"接口不存在","msgKey":"common.http.notFound"})");
    EXPECT_EQ(r.headers.value("Content-Type"), "application/json; charset=utf-8");
}

TEST(HttpResponseBodies, UnregisteredKeyIsItsOwnTextWithOneWarning) {
    const std::string key = "test.http.neverRegistered";
    const int before = httpsvr_test::countOf(httpsvr_test::systemLog(),
                                             "writeErrorCode: unregistered msgKey " + key);
    HttpResponse r;
    r.writeErrorCode("7", QString::fromStdString(key));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(body(r), R"({"code":"7","data":{},"msg":")" + key + R"(","msgKey":")" + key + R"("})");
    EXPECT_EQ(httpsvr_test::countOf(httpsvr_test::systemLog(),
                                    "writeErrorCode: unregistered msgKey " + key),
              before + 1);
}

TEST(HttpResponseBodies, PlaceholdersAreRemovedOrFilled) {
    MsgCatalog::registerEntry("test.http.placeholder", QString::fromUtf8("文件%1读取失败%12"),
                              "file %1 read failed %12", QString());
    struct Case {
        QStringList args;
        const char* msg;
    } cases[] = {
        {{}, "文件读取失败2"},
        {{"a.txt"}, "文件a.txt读取失败%12"},
        {{"a.txt", "b"}, "文件a.txt读取失败b"},
    };
    for (const Case& c : cases) {
        HttpResponse r;
        r.writeErrorCode("1", "test.http.placeholder", c.args);
        EXPECT_EQ(body(r), std::string(R"({"code":"1","data":{},"msg":")") + c.msg +
                               R"(","msgKey":"test.http.placeholder"})")
            << c.args.join(",").toStdString();
    }
}

TEST(HttpResponseBodies, EnglishTextAndScopeResolveToTheirKeys) {
    HttpResponse byEnglish;
    byEnglish.writeErrorCode("1", "not found");
    EXPECT_EQ(body(byEnglish),
              R"({"code":"1","data":{},"msg":"接口不存在","msgKey":"common.http.notFound"})");

    MsgCatalog::registerScopedEntry("test.http.scope", "common.http.notFound",
                                    QString::fromUtf8("本接口不存在"), "scoped not found", QString());
    HttpResponse scoped;
    scoped.writeErrorCode("1", "common.http.notFound", {}, "test.http.scope");
    EXPECT_EQ(body(scoped),
              R"({"code":"1","data":{},"msg":"本接口不存在","msgKey":"common.http.notFound"})");
}

TEST(HttpResponseBodies, SuccessAndCodeMessageAreCompactWithSortedKeys) {
    HttpResponse empty;
    empty.success(QJsonObject());
    EXPECT_EQ(body(empty), R"({"code":"0","data":{},"msg":"success"})");

    HttpResponse data;
    data.success(QJsonObject{{"zeta", 1}, {"alpha", QJsonObject{{"y", true}, {"b", "x"}}}});
    EXPECT_EQ(body(data), R"({"code":"0","data":{"alpha":{"b":"x","y":true},"zeta":1},"msg":"success"})");

    HttpResponse codeMsg;
    codeMsg.writeCodeMsg("3", QString::fromUtf8("原样"));
    EXPECT_EQ(body(codeMsg), R"({"code":"3","data":{},"msg":"原样"})");
}

TEST(HttpResponseBodies, SetBodyResetsStatusAndHeadersReplace) {
    HttpResponse r;
    r.status = 404;
    r.setHeader("Content-Type", "text/plain");
    r.setBody("x", "text/html");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.headers.size(), 1);
    EXPECT_EQ(r.headers.value("Content-Type"), "text/html");
}

TEST(HttpResponseFlush, ChunkedUnlessConnectionClose) {
    HttpResponse chunked;
    chunked.status = 201;
    chunked.setHeader("X-A", "1");
    chunked.body = "abc";
    RawResponse raw1;
    chunked.flushTo(raw1);
    EXPECT_EQ(raw1.status, 201);
    EXPECT_TRUE(raw1.is_chunked_content_provider_);
    EXPECT_TRUE(raw1.body.empty());
    EXPECT_EQ(cv_httpsvr::rawHeader(raw1, "x-a"), "1");

    HttpResponse closing;
    closing.setHeader("Connection", "close");
    closing.body = "abc";
    RawResponse raw2;
    closing.flushTo(raw2);
    EXPECT_FALSE(raw2.is_chunked_content_provider_);
    EXPECT_EQ(raw2.body, "abc");
}

TEST(HttpRequestWrapper, HeaderLookupIgnoresCaseOfTheName) {
    RawRequest raw;
    raw.headers = {{"x-real-ip", "10.1.1.1"}, {"origin", "http://a"}};
    const HttpRequest request(&raw);
    for (const char* name : {"X-Real-IP", "x-real-ip", "X-REAL-IP", "x-Real-Ip"}) {
        EXPECT_EQ(request.header(name), "10.1.1.1") << name;
    }
    EXPECT_EQ(request.header("Origin"), "http://a");
    EXPECT_EQ(request.header("X-Missing"), "");
}

TEST(HttpRequestWrapper, PeerAddressDropsTheMappedPrefixOnly) {
    const std::pair<const char*, const char*> cases[] = {
        {"::ffff:10.0.0.5", "10.0.0.5"},
        {"::1", "::1"},
        {"127.0.0.1", "127.0.0.1"},
        {"fe80::ffff:1", "fe80::ffff:1"},
    };
    for (const auto& c : cases) {
        RawRequest raw;
        raw.peerAddress = c.first;
        EXPECT_EQ(HttpRequest(&raw).peerAddress, c.second) << c.first;
    }
}

TEST(HttpRequestWrapper, CopiesRequestAndReadsParametersAndUploads) {
    RawRequest raw;
    raw.method = "post";
    raw.path = "/a b/ü";
    raw.body = "payload";
    raw.parameters = {{"name", "张三"}, {"name", "second"}, {"doc", "report.docx"}};
    raw.files["doc"] = cv_httpsvr::RawUploadedFile{"report.docx", "application/octet-stream", "PK\x03\x04"};
    const HttpRequest request(&raw);
    EXPECT_EQ(request.method, "post");
    EXPECT_EQ(request.path, QString::fromUtf8("/a b/ü"));
    EXPECT_EQ(request.body, "payload");
    EXPECT_EQ(request.params.value("name"), QString::fromUtf8("张三"));
    EXPECT_EQ(request.param("name"), QString::fromUtf8("张三"));
    EXPECT_EQ(request.param("absent"), "");

    const cv_httpsvr::UploadedFile doc = request.uploadedFile("doc");
    EXPECT_EQ(doc.fieldName, "doc");
    EXPECT_EQ(doc.fileName, "report.docx");
    EXPECT_EQ(doc.data, QByteArray("PK\x03\x04"));

    const cv_httpsvr::UploadedFile none = request.uploadedFile("name");
    EXPECT_EQ(none.fieldName, "name");
    EXPECT_EQ(none.fileName, QString::fromUtf8("张三"));
    EXPECT_TRUE(none.data.isEmpty());
}

TEST(HttpRequestWrapper, HandBuiltWrapperAnswersFromItsMaps) {
    HttpRequest request;
    request.params.insert("k", "v");
    request.files.insert("f", cv_httpsvr::UploadedFile{"f", "a.txt", "data"});
    EXPECT_EQ(request.param("k"), "v");
    EXPECT_EQ(request.uploadedFile("f").data, "data");
    EXPECT_EQ(request.uploadedFile("g").fileName, "");
}
