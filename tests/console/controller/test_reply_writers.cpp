#include "console/controller/reply_writers.h"

#include "tests/console/controller/controller_test_support.h"

#include <QJsonArray>

namespace {

using ctltest::bodyOf;
using ctltest::str;

TEST(ReplyWriters, ServiceErrorTextsBecomeKeyedRefusalsOrPlainMessages) {
    cv_app_test::ensureApp();
    ctltest::ensureTexts();
    struct Case {
        const char* title;
        const char* error;
        const char* scope;
        const char* key;   // nullptr: no msgKey in the reply
        const char* msg;   // nullptr: the key's catalogue text without arguments
    };
    const Case cases[] = {
        {"a key", "mivo.auth.invalidToken", "", "mivo.auth.invalidToken", nullptr},
        {"a registered English text", "token expired", "", "mivo.auth.tokenExpired", nullptr},
        {"a key with a reason", "mivo.auth.sessionCheckFailed: no reply", "", "mivo.auth.sessionCheckFailed",
         "会话无效或已过期：no reply"},
        {"a create error under its scope", "open service db failed: locked", "mivo.service.create",
         "mivo.service.create.openDbFailed", "客户端同步数据出错"},
        {"an unknown text", "disk on fire: sector 7", "", nullptr, "disk on fire: sector 7"},
        {"an empty text", "  ", "", "mivo.auth.missingToken", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        cv_httpsvr::HttpResponse response;
        cv_mivo::writeServiceError(&response, QStringLiteral("1"), QString::fromUtf8(c.error),
                                   QStringLiteral("mivo.auth.missingToken"), QString::fromUtf8(c.scope));
        EXPECT_EQ(response.status, 200);
        const QJsonObject body = bodyOf(response.body);
        EXPECT_EQ(str(body, "code"), "1");
        EXPECT_EQ(body.value("data").toObject(), QJsonObject());
        if (c.key) {
            EXPECT_EQ(str(body, "msgKey"), c.key);
            const std::string expected = c.msg ? c.msg : cv_mivo::msgTextOrKey(QString::fromUtf8(c.key)).toStdString();
            EXPECT_EQ(str(body, "msg"), expected);
        } else {
            EXPECT_FALSE(body.contains("msgKey"));
            EXPECT_EQ(str(body, "msg"), c.msg);
        }
    }
}

TEST(ReplyWriters, MergeReplyDataAddsAndReplacesMembers) {
    cv_httpsvr::HttpResponse response;
    response.success(QJsonObject{{"kept", 1}, {"replaced", "old"}});
    cv_mivo::mergeReplyData(&response, QJsonObject{{"replaced", "new"}, {"added", QJsonArray{1, 2}}});
    const QJsonObject body = bodyOf(response.body);
    EXPECT_EQ(str(body, "code"), "0");
    EXPECT_EQ(body.value("data").toObject(),
              (QJsonObject{{"kept", 1}, {"replaced", "new"}, {"added", QJsonArray{1, 2}}}));

    const QByteArray before = response.body;
    cv_mivo::mergeReplyData(&response, QJsonObject());
    EXPECT_EQ(response.body, before);
}

TEST(ReplyWriters, MessageTextOrTheKeyItself) {
    cv_app_test::ensureApp();
    ctltest::ensureTexts();
    EXPECT_EQ(cv_mivo::msgTextOrKey("mivo.auth.tokenMismatch"),
              cv_common_qt::MsgCatalog::translate("mivo.auth.tokenMismatch"));
    EXPECT_NE(cv_mivo::msgTextOrKey("mivo.auth.tokenMismatch"), "mivo.auth.tokenMismatch");
    EXPECT_EQ(cv_mivo::msgTextOrKey("mivo.no.such.key"), "mivo.no.such.key");
}

TEST(ReplyWriters, RequestDataTakesMissingOrEmptyKeysFromParameters) {
    struct Case {
        const char* title;
        QByteArray body;
        QMap<QString, QString> params;
        QJsonObject expected;
    };
    const Case cases[] = {
        {"body wins", R"({"userCode":"T1","token":"b"})", {{"token", "p"}}, {{"userCode", "T1"}, {"token", "b"}}},
        {"empty and missing from parameters", R"({"userCode":"","other":3})", {{"userCode", "T2"}, {"token", "p"}},
         {{"userCode", "T2"}, {"token", "p"}, {"other", 3}}},
        {"a number reads as empty text", R"({"token":7})", {{"token", "p"}}, {{"token", "p"}}},
        {"unlisted parameters stay out", "", {{"serviceId", "S"}, {"token", "p"}}, {{"token", "p"}}},
        {"a body that is no object", "[1]", {}, {}},
        {"an empty parameter adds nothing", R"({"token":""})", {{"token", ""}}, {{"token", ""}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        cv_httpsvr::HttpRequest request;
        request.method = QStringLiteral("GET");
        request.body = c.body;
        request.params = c.params;
        EXPECT_EQ(cv_mivo::teacherRequestData(request, {QStringLiteral("userCode"), QStringLiteral("token")}),
                  c.expected);
    }
}

} // namespace
