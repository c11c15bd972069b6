#include "common/qt/mask_secret_qt.h"

#include <gtest/gtest.h>

namespace {

TEST(MaskSecretQtTest, CountsCharactersNotBytes) {
    EXPECT_EQ(cv_common_qt::maskSecret(QString()), QString());
    EXPECT_EQ(cv_common_qt::maskSecret(QString(15, QChar(0x7EDF))), QStringLiteral("***"));
    EXPECT_EQ(cv_common_qt::maskSecret(QStringLiteral("会话令牌会话令牌会话令牌一二三四")), QStringLiteral("***一二三四"));
}

} // namespace
