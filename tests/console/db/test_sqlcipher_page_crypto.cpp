#include "db_test_support.h"

#include "console/db/sqlcipher_page_crypto.h"

#include <gtest/gtest.h>

#include <QSet>

#include <gcrypt.h>

using cv_mivo::PageCipherCall;
using cv_mivo::PageHmacCall;
using dbtest::RawDb;
using dbtest::qs;

namespace {

const QString kCipherDriver = QString::fromLatin1(cv_mivo::kSqlCipherDriverName);

QByteArray randomBytes(int size) {
    QByteArray b(size, '\0');
    gcry_randomize(b.data(), size_t(size), GCRY_STRONG_RANDOM);
    return b;
}

class SqlCipherPageCryptoTest : public ::testing::Test {
protected:
    void SetUp() override { cv_mivo::registerSqlCipherDriver(); }
    cv_test::TempDir dir_{"cvcrypto"};
};

} // namespace

TEST_F(SqlCipherPageCryptoTest, ServesThePagesOnceTheDriverIsRegistered) {
    EXPECT_TRUE(cv_mivo::sqlCipherPageCryptoInstalled());
    EXPECT_TRUE(cv_mivo::installSqlCipherPageCrypto());
}

// The pages are the stock provider's for the same key and IV: files stay SQLCipher 3's. One context
// runs the calls in order, so the kept key schedule meets a key that changes and one that returns.
TEST_F(SqlCipherPageCryptoTest, CipherAndMacAreTheStockProvidersOnOneContext) {
    const QByteArray keyA = randomBytes(32), keyB = randomBytes(32);
    const QByteArray page = randomBytes(976), big = randomBytes(4048), block = randomBytes(16);
    QList<PageCipherCall> ciphers;
    for (const QByteArray& key : {keyA, keyA, keyB, keyA})
        for (int mode : {1, 0})
            for (const QByteArray& in : {page, block, big}) ciphers << PageCipherCall{mode, key, randomBytes(16), in};
    const QList<QByteArray> mine = cv_mivo::runPageCiphers(false, ciphers);
    const QList<QByteArray> stock = cv_mivo::runPageCiphers(true, ciphers);
    ASSERT_EQ(mine.size(), ciphers.size());
    ASSERT_EQ(stock.size(), ciphers.size());
    for (int i = 0; i < ciphers.size(); ++i) {
        EXPECT_FALSE(mine[i].isEmpty()) << i;
        EXPECT_EQ(mine[i], stock[i]) << "call " << i;
        EXPECT_NE(mine[i], ciphers[i].in) << "call " << i;
    }
    // Encrypting and then decrypting on one context gives the page back.
    const QByteArray iv = randomBytes(16);
    const QList<QByteArray> there = cv_mivo::runPageCiphers(false, {PageCipherCall{1, keyB, iv, page}});
    ASSERT_EQ(there.size(), 1);
    EXPECT_EQ(cv_mivo::runPageCiphers(false, {PageCipherCall{0, keyB, iv, there[0]}}).value(0), page);

    const QByteArray pgno("\x07\x00\x00\x00", 4);
    QList<PageHmacCall> macs;
    for (const QByteArray& key : {keyA, keyA, keyB, randomBytes(64), QByteArray(), keyA})
        macs << PageHmacCall{key, page, pgno} << PageHmacCall{key, big, QByteArray()} << PageHmacCall{key, block, pgno};
    const QList<QByteArray> myMacs = cv_mivo::runPageHmacs(false, macs);
    ASSERT_EQ(myMacs.size(), macs.size());
    EXPECT_EQ(myMacs, cv_mivo::runPageHmacs(true, macs));
    EXPECT_FALSE(myMacs.contains(QByteArray()));
    EXPECT_NE(myMacs[0], myMacs[6]); // another key, another MAC
}

// IVs come from a pool: across its refills every block is fresh.
TEST_F(SqlCipherPageCryptoTest, RandomBlocksAreFreshAcrossThePoolsRefills) {
    const QList<QByteArray> blocks = cv_mivo::drawPageRandom(400, 48);
    ASSERT_EQ(blocks.size(), 400);
    QSet<QByteArray> seen;
    for (const QByteArray& b : blocks) {
        ASSERT_EQ(b.size(), 48);
        EXPECT_NE(b, QByteArray(48, '\0'));
        seen.insert(b);
    }
    EXPECT_EQ(seen.size(), blocks.size());
    // A request larger than the pool hands out goes to the stock source.
    const QList<QByteArray> large = cv_mivo::drawPageRandom(2, 4096);
    ASSERT_EQ(large.size(), 2);
    EXPECT_NE(large[0], large[1]);
}

// A file that libsqlcipher's own OpenSSL provider wrote (the sqlcipher shell of Debian's 3.4.1)
// reads, takes new rows, and fails its MAC check when one byte of it is changed.
TEST_F(SqlCipherPageCryptoTest, AFileOfTheStockProviderReadsWritesAndStillChecksItsPages) {
    const std::string fixture = cv_test::sourceDir() + "/tests/console/db/data/stock_sqlcipher3.db";
    const std::string copy = dir_.file("stock.db");
    ASSERT_TRUE(cv_test::writeFile(copy, cv_test::readFile(fixture))) << fixture;
    {
        RawDb db(kCipherDriver, qs(copy), QStringLiteral("fixture-key"));
        ASSERT_TRUE(db.isOpen()) << db.openError().toStdString();
        EXPECT_EQ(db.scalar(QStringLiteral("SELECT count(*) FROM t")).toInt(), 40);
        EXPECT_EQ(db.scalar(QStringLiteral("SELECT sum(length(v)) FROM t")).toInt(), 1871);
        EXPECT_EQ(db.scalar(QStringLiteral("SELECT v FROM t WHERE id = 7")).toString(),
                  QStringLiteral("row 7 ") + QString(40, QLatin1Char('0')));
        ASSERT_TRUE(db.exec(QStringLiteral("INSERT INTO t (v) SELECT v FROM t")));
        EXPECT_EQ(db.scalar(QStringLiteral("PRAGMA integrity_check")).toString(), QStringLiteral("ok"));
    }
    {
        RawDb again(kCipherDriver, qs(copy), QStringLiteral("fixture-key"));
        ASSERT_TRUE(again.isOpen()) << again.openError().toStdString();
        EXPECT_EQ(again.scalar(QStringLiteral("SELECT count(*) FROM t")).toInt(), 80);
    }
    std::string bytes = cv_test::readFile(copy);
    ASSERT_GT(bytes.size(), 3000u);
    bytes[2048 + 100] = char(bytes[2048 + 100] ^ 0x01); // inside the third page
    ASSERT_TRUE(cv_test::writeFile(copy, bytes));
    RawDb tampered(kCipherDriver, qs(copy), QStringLiteral("fixture-key"));
    bool failed = !tampered.isOpen();
    if (!failed) {
        QSqlQuery q(tampered.db());
        failed = !q.exec(QStringLiteral("SELECT sum(length(v)) FROM t")) || !q.next();
    }
    EXPECT_TRUE(failed) << "a changed page was read without complaint";
}
