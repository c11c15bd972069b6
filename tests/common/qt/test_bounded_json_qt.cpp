// The Qt side of bounded JSON: a text nested past the limit is a DeepNesting parse error.
#include "common/qt/bounded_json_qt.h"

#include <gtest/gtest.h>

#include <QJsonObject>

TEST(BoundedJsonQt, DeepTextsAreRefusedOthersParsed) {
    QJsonParseError err {};
    EXPECT_TRUE(cv_common_qt::parseBoundedJson(QByteArray(100000, '['), &err).isNull());
    EXPECT_EQ(err.error, QJsonParseError::DeepNesting);

    const QByteArray deep64 = QByteArray(63, '[') + "{\"a\":1}" + QByteArray(63, ']');
    const QJsonDocument ok = cv_common_qt::parseBoundedJson("{\"a\":[" + deep64 + "]}", &err);
    EXPECT_EQ(err.error, QJsonParseError::DeepNesting);   // 65 deep with the outer object
    EXPECT_TRUE(ok.isNull());

    const QJsonDocument doc = cv_common_qt::parseBoundedJson(deep64, &err);
    EXPECT_EQ(err.error, QJsonParseError::NoError);
    EXPECT_TRUE(doc.isArray());

    // More values than allowed: refused before Qt builds anything.
    EXPECT_TRUE(cv_common_qt::parseBoundedJson("[1,2,3]", &err, 3).isNull());
    EXPECT_EQ(err.error, QJsonParseError::DocumentTooLarge);
    EXPECT_TRUE(cv_common_qt::parseBoundedJson("[1,2,3]", &err, 4).isArray());
    EXPECT_EQ(err.error, QJsonParseError::NoError);

    cv_common_qt::parseBoundedJson("{\"a\":", &err);
    EXPECT_EQ(err.error, QJsonParseError::UnterminatedObject);
    EXPECT_TRUE(cv_common_qt::parseBoundedJson("{}").isObject());
}
