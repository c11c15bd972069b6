// Shared set-up of the database tests: test key material, the registered driver, and direct
// connections that bypass DbManager to look at the files.
#pragma once

#include "common/key_store.h"
#include "console/db/db_manager.h"
#include "console/db/sqlcipher_driver.h"

#include "tests/support/test_support.h"

#include <QFile>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QString>
#include <QVariant>

#include <atomic>
#include <string>

namespace dbtest {

constexpr const char* kTestDbKey = "t3stk3y";

// Process-wide test keys; must run before the first DbManager::instance().
inline void initTestKeys() {
    cv_common::KeyMaterial m = cv_common::KeyMaterial::builtIn();
    m.seed = "AAECAwQFBgcICQoLDA0ODw==";
    m.legacyKey = kTestDbKey;
    cv_common::KeyStore::instance().initWith(m, "test material");
    cv_mivo::registerSqlCipherDriver();
}

inline cv_mivo::DbManager& manager() {
    initTestKeys();
    return cv_mivo::DbManager::instance();
}

inline QString qs(const std::string& s) { return QString::fromStdString(s); }

// A connection of its own on `path`, outside DbManager; removed with the object.
class RawDb {
public:
    RawDb(const QString& driver, const QString& path, const QString& key = QString(), bool create = false)
        : name_(QStringLiteral("raw_%1").arg(counter()++)) {
        {
            QSqlDatabase db = QSqlDatabase::addDatabase(driver, name_);
            db.setDatabaseName(path);
            if (!key.isEmpty())
                db.setPassword(key);
            if (create)
                db.setConnectOptions(QString::fromLatin1(cv_mivo::kSqlCipherCreateKeyOption));
            open_ = db.open();
            error_ = db.lastError().text();
        }
    }
    ~RawDb() {
        {
            QSqlDatabase db = QSqlDatabase::database(name_, false);
            db.close();
        }
        QSqlDatabase::removeDatabase(name_);
    }
    bool isOpen() const { return open_; }
    const QString& openError() const { return error_; }
    QSqlDatabase db() const { return QSqlDatabase::database(name_, false); }

    // First value of the first row, or an invalid variant.
    QVariant scalar(const QString& sql) const {
        QSqlQuery q(db());
        if (!q.exec(sql) || !q.next())
            return QVariant();
        return q.value(0);
    }
    bool exec(const QString& sql, QString* err = nullptr) const {
        QSqlQuery q(db());
        const bool ok = q.exec(sql);
        if (!ok && err)
            *err = q.lastError().text();
        return ok;
    }
    QStringList column(const QString& sql, int col = 0) const {
        QStringList out;
        QSqlQuery q(db());
        if (q.exec(sql))
            while (q.next())
                out << q.value(col).toString();
        return out;
    }

private:
    static std::atomic<int>& counter() {
        static std::atomic<int> c{0};
        return c;
    }
    QString name_;
    bool open_ = false;
    QString error_;
};

// True when the file does not start with SQLite's plain header (so it is encrypted or not SQLite).
inline bool hasPlainSqliteHeader(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return false;
    return f.read(16) == QByteArray("SQLite format 3\0", 16);
}

} // namespace dbtest
