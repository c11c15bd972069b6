// Multipart uploads through the facade and the Qt backend.
#include "common/qt/qt_http_client.h"

#include "tests/common/qt/http_test_support.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <string>

using namespace cv_common_qt;
using http_test::LocalServer;
using http_test::LogCapture;
using http_test::q;

namespace {

class HttpUploadTest : public ::testing::Test {
protected:
    void SetUp() override {
        http_test::initHttp();
        server.server().Post("/up", [this](const httplib::Request& req, httplib::Response& res) {
            server.hit();
            std::string out = req.is_multipart_form_data() ? "multipart" : "plain";
            for (const auto& [name, part] : req.files)
                out += "\n" + name + "|" + part.filename + "|" + part.content_type + "|" + part.content;
            res.set_content(out, "text/plain");
        });
    }
    LocalServer server;
    cv_test::TempDir dir{"cv_http_up"};
};

TEST_F(HttpUploadTest, SendsTextAndFilePartsAsFormData) {
    std::string binary("bin\0ary\r\n--x", 12);
    ASSERT_TRUE(cv_test::writeFile(dir.file("report.dat"), binary));

    const Http::Response r = Http::Call::upload(server.qurl("/up"))
                                 .formField(QStringLiteral("examId"), QStringLiteral("E-1"))
                                 .formField(QStringLiteral("title"), QStringLiteral("期中"))
                                 .formFile(QStringLiteral("file"), q(dir.file("report.dat")))
                                 .timeout(2000)
                                 .execute();
    ASSERT_EQ(r.errorType, Http::NoError) << r.message.toStdString();
    const std::string body = r.body.toStdString();
    EXPECT_EQ(body.rfind("multipart", 0), 0u) << body;
    EXPECT_NE(body.find("\nexamId|||E-1"), std::string::npos) << body;
    EXPECT_NE(body.find("\ntitle|||期中"), std::string::npos) << body;
    EXPECT_NE(body.find("\nfile|report.dat|application/octet-stream|" + binary), std::string::npos) << body;
}

TEST_F(HttpUploadTest, RefusesUploadsWithoutPartsOrWithAMissingFile) {
    Http::Response r = Http::Call::upload(server.qurl("/up")).timeout(2000).execute();
    EXPECT_EQ(r.errorType, Http::InvalidConfig);
    EXPECT_EQ(r.message.toStdString(), "No form fields for upload");

    const std::string missing = dir.file("nope.bin");
    LogCapture cap;
    r = Http::Call::upload(server.qurl("/up"))
            .formField(QStringLiteral("a"), QStringLiteral("b"))
            .formFile(QStringLiteral("file"), q(missing))
            .timeout(2000)
            .execute();
    EXPECT_EQ(r.errorType, Http::InvalidConfig);
    EXPECT_EQ(r.message.toStdString(), "Failed to open upload file: " + missing);
    EXPECT_NE(cap.take().find("[ERROR] Failed to open upload file:  " + missing), std::string::npos);
    EXPECT_EQ(server.hits(), 0);
}

} // namespace
