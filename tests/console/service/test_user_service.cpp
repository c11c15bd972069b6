// user.json: the round trip, the encrypted token and platform session id, the owner-only file,
// the ways an older or foreign file reads, and failed writes.
#include "common/cv_encrypt.h"
#include "common/key_store.h"
#include "common/sm_crypto.h"
#include "console/service/user_service.h"

#include "service_test_support.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>

#include <sys/stat.h>

using cv_mivo::UserRecord;
using cv_mivo::UserService;

namespace {

const QString kToken = QStringLiteral("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef");

QString sealed(const QByteArray& plain, const QByteArray& key) {
    const QByteArray blob = cv_common::CvEncrypt::encryptGcmBytes(plain, key);
    return QString::fromStdString(cv_common::sm_crypto::base64Encode(
        reinterpret_cast<const uint8_t*>(blob.constData()), static_cast<size_t>(blob.size())));
}

QByteArray userDocumentKey() {
    const std::vector<uint8_t> k = cv_common::KeyStore::instance().documentKey();
    return QByteArray(reinterpret_cast<const char*>(k.data()), static_cast<int>(k.size()));
}

class UserServiceTest : public ::testing::Test {
protected:
    void SetUp() override { dbtest::initTestKeys(); }
    void makeFolder() const { ASSERT_TRUE(QDir().mkpath(QFileInfo(path).absolutePath())); }

    UserRecord record() const {
        UserRecord r;
        r.userCode = "T2026001";
        r.userType = "teacher";
        r.webSessionId = "A1B2C3D4E5F6-session";
        r.userName = QStringLiteral("王老师");
        r.token = kToken;
        r.createdAt = 1700000000;
        r.expiresAt = 1700028800;
        return r;
    }
    QJsonObject onDisk() const {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? QJsonDocument::fromJson(f.readAll()).object() : QJsonObject();
    }
    void write(const QJsonObject& o) const {
        makeFolder();
        ASSERT_TRUE(cv_test::writeFile(path.toStdString(), QJsonDocument(o).toJson(QJsonDocument::Compact).toStdString()));
    }
    static int mode(const QString& p) {
        struct stat st{};
        return ::stat(p.toUtf8().constData(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
    }

    cv_test::TempDir dir{"cvuser"};
    QString path = QString::fromStdString(dir.path()) + "/users/T2026001/user.json";
};

TEST_F(UserServiceTest, ARecordRoundTripsWithItsSecretsEncryptedInAnOwnerOnlyFile) {
    ASSERT_TRUE(UserService::instance().saveUser(path, record()));   // creates the folders
    UserRecord back;
    ASSERT_TRUE(UserService::instance().loadUser(path, &back));
    const UserRecord want = record();
    EXPECT_EQ(back.userCode, want.userCode);
    EXPECT_EQ(back.userType, want.userType);
    EXPECT_EQ(back.webSessionId, want.webSessionId);
    EXPECT_EQ(back.userName, want.userName);
    EXPECT_EQ(back.token, want.token);
    EXPECT_EQ(back.createdAt, want.createdAt);
    EXPECT_EQ(back.expiresAt, want.expiresAt);
    EXPECT_EQ(mode(path), 0600);

    const QJsonObject o = onDisk();
    EXPECT_EQ(o.keys(), (QStringList{"createdAt", "expiresAt", "token", "userCode", "userName", "userType", "webSessionId"}));
    const QByteArray raw = QByteArray::fromStdString(cv_test::readFile(path.toStdString()));
    EXPECT_FALSE(raw.contains(kToken.toUtf8()));
    EXPECT_FALSE(raw.contains("A1B2C3D4E5F6"));
    EXPECT_FALSE(raw.contains('\n'));   // compact
    // Each secret is the Base64 of its GCM container under the document key.
    for (const char* key : {"token", "webSessionId"}) {
        std::vector<uint8_t> blob, plain;
        ASSERT_TRUE(cv_common::sm_crypto::base64Decode(o.value(key).toString().toStdString(), blob)) << key;
        ASSERT_TRUE(cv_common::CvEncrypt::decryptGcm(blob, cv_common::CvEncrypt::toByteVector(userDocumentKey()), plain));
    }

    // An older, wider file ends owner-only at the next save.
    ASSERT_EQ(::chmod(path.toUtf8().constData(), 0644), 0);
    ASSERT_TRUE(UserService::instance().saveUser(path, record()));
    EXPECT_EQ(mode(path), 0600);
}

TEST_F(UserServiceTest, ThePlatformSessionIdReadsInThreeWays) {
    const QByteArray otherKey("another-key-0123");
    const struct {
        const char* what;
        QString stored;
        QString expected;
    } cases[] = {
        {"encrypted", sealed("sess-42", userDocumentKey()), "sess-42"},
        {"a container of another key", sealed("sess-42", otherKey), ""},
        {"a plain id of an older file", "JSESSIONID-7f3a9c", "JSESSIONID-7f3a9c"},
        {"plain, Base64 of fewer than 28 bytes", "YWJjZA==", "YWJjZA=="},
        {"empty", "", ""},
    };
    for (const auto& c : cases) {
        QJsonObject o{{"userCode", "T2026001"}, {"userType", "teacher"}, {"token", sealed(kToken.toUtf8(), userDocumentKey())},
                      {"webSessionId", c.stored}, {"createdAt", 1}, {"expiresAt", 2}};
        write(o);
        const QByteArray before = QByteArray::fromStdString(cv_test::readFile(path.toStdString()));
        UserRecord r;
        ASSERT_TRUE(UserService::instance().loadUser(path, &r)) << c.what;
        EXPECT_EQ(r.webSessionId, c.expected) << c.what;
        // Reading writes nothing back.
        EXPECT_EQ(QByteArray::fromStdString(cv_test::readFile(path.toStdString())), before) << c.what;
    }
    // The next save of an older plain id encrypts it.
    UserRecord r;
    ASSERT_TRUE(UserService::instance().loadUser(path, &r));
    r.webSessionId = "JSESSIONID-7f3a9c";
    ASSERT_TRUE(UserService::instance().saveUser(path, r));
    EXPECT_NE(onDisk().value("webSessionId").toString(), "JSESSIONID-7f3a9c");
    UserRecord again;
    ASSERT_TRUE(UserService::instance().loadUser(path, &again));
    EXPECT_EQ(again.webSessionId, "JSESSIONID-7f3a9c");
}

TEST_F(UserServiceTest, FilesThatDoNotYieldTokenAndUserAreRefused) {
    const QString good = sealed(kToken.toUtf8(), userDocumentKey());
    const struct {
        const char* what;
        QByteArray bytes;
        bool ok;
        const char* log;
    } cases[] = {
        {"not Base64", R"({"userCode":"T1","token":"%%%"})", false, nullptr},
        {"fails authentication", QByteArray(R"({"userCode":"T1","token":")") + sealed(kToken.toUtf8(), "other-key").toUtf8() + "\"}", false, nullptr},
        {"no user code", QByteArray(R"({"token":")") + good.toUtf8() + "\"}", false, nullptr},
        {"not JSON", "{nope", false, "UserService::loadUser: corrupt json"},
        {"an array", "[1]", false, "UserService::loadUser: corrupt json"},
        {"minimal", QByteArray(R"({"userCode":"T1","token":")") + good.toUtf8() + "\"}", true, nullptr},
    };
    makeFolder();
    for (const auto& c : cases) {
        ASSERT_TRUE(cv_test::writeFile(path.toStdString(), c.bytes.toStdString()));
        UserRecord r;
        testing::internal::CaptureStderr();
        EXPECT_EQ(UserService::instance().loadUser(path, &r), c.ok) << c.what;
        const std::string log = testing::internal::GetCapturedStderr();
        if (c.log)
            EXPECT_NE(log.find(c.log), std::string::npos) << c.what << log;
        if (c.ok) {
            EXPECT_EQ(r.userName, "");   // a missing name is an empty one
            EXPECT_EQ(r.token, kToken);
        }
    }
    testing::internal::CaptureStderr();
    UserRecord r;
    EXPECT_FALSE(UserService::instance().loadUser(path + ".missing", &r));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("UserService::loadUser: open failed"), std::string::npos);
}

TEST_F(UserServiceTest, TimesReadFromNumbersAndDigitTexts) {
    const QString token = sealed(kToken.toUtf8(), userDocumentKey());
    const struct {
        QJsonValue value;
        int64_t expected;
    } cases[] = {{1700000000, 1700000000}, {"1700000123", 1700000123}, {"17x", 0}, {QJsonValue(), 0}, {true, 0}};
    for (const auto& c : cases) {
        write(QJsonObject{{"userCode", "T1"}, {"token", token}, {"createdAt", c.value}, {"expiresAt", c.value}});
        UserRecord r;
        ASSERT_TRUE(UserService::instance().loadUser(path, &r));
        EXPECT_EQ(r.createdAt, c.expected);
        EXPECT_EQ(r.expiresAt, c.expected);
    }
}

TEST_F(UserServiceTest, AFailedSaveLeavesThePreviousFile) {
    ASSERT_TRUE(UserService::instance().saveUser(path, record()));
    const std::string before = cv_test::readFile(path.toStdString());
    UserRecord big = record();
    big.userName = QString(32 * 1024, QLatin1Char('n'));
    {
        svctest::FileSizeLimit limit(8 * 1024);
        EXPECT_FALSE(UserService::instance().saveUser(path, big));
    }
    EXPECT_EQ(cv_test::readFile(path.toStdString()), before);
    EXPECT_EQ(QDir(QFileInfo(path).absolutePath()).entryList(QDir::Files), (QStringList{"user.json"}));

    // A folder that cannot be made: a file stands where it would be.
    ASSERT_TRUE(cv_test::writeFile(dir.file("blocker"), "x"));
    testing::internal::CaptureStderr();
    EXPECT_FALSE(UserService::instance().saveUser(QString::fromStdString(dir.file("blocker/T1/user.json")), record()));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("UserService::saveUser: mkpath failed"), std::string::npos);
}

} // namespace
