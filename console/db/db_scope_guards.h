// Scope objects over DbManager: a registration released on exit, and write / read transactions
// ended on exit (rolled back unless committed).
#pragma once

#include "console/db/db_manager.h"

namespace cv_mivo {

// Registers the connection on construction and releases it on destruction when that succeeded.
class DbConnectionGuard {
public:
    DbConnectionGuard(const QString& name, const QString& path, const DbSchema& schema, bool allowCreate,
                      DbManager& mgr = DbManager::instance())
        : mgr_(mgr), name_(name), ok_(mgr.registerConnection(name, path, schema, allowCreate)) {}
    ~DbConnectionGuard() {
        if (ok_)
            mgr_.releaseConnection(name_);
    }
    DbConnectionGuard(const DbConnectionGuard&) = delete;
    DbConnectionGuard& operator=(const DbConnectionGuard&) = delete;

    bool ok() const { return ok_; }
    const QString& name() const { return name_; }

private:
    DbManager& mgr_;
    QString name_;
    bool ok_;
};

// BEGIN IMMEDIATE on construction; ROLLBACK on destruction unless commit() succeeded.
class DbTransactionGuard {
public:
    explicit DbTransactionGuard(const QString& name, DbManager& mgr = DbManager::instance())
        : mgr_(mgr), name_(name), active_(mgr.beginTransaction(name)) {}
    ~DbTransactionGuard() {
        if (active_)
            mgr_.endTransaction(name_, QStringLiteral("ROLLBACK"));
    }
    DbTransactionGuard(const DbTransactionGuard&) = delete;
    DbTransactionGuard& operator=(const DbTransactionGuard&) = delete;

    bool active() const { return active_; }
    // False when not active; a failed COMMIT leaves the transaction open for the destructor.
    bool commit() {
        if (!active_)
            return false;
        const bool ok = mgr_.endTransaction(name_, QStringLiteral("COMMIT"));
        if (ok)
            active_ = false;
        return ok;
    }

private:
    DbManager& mgr_;
    QString name_;
    bool active_;
};

// BEGIN DEFERRED on construction; always ended by ROLLBACK.
class DbReadTransactionGuard {
public:
    explicit DbReadTransactionGuard(const QString& name, DbManager& mgr = DbManager::instance())
        : mgr_(mgr), name_(name), active_(mgr.beginReadTransaction(name)) {}
    ~DbReadTransactionGuard() {
        if (active_)
            mgr_.endTransaction(name_, QStringLiteral("ROLLBACK"));
    }
    DbReadTransactionGuard(const DbReadTransactionGuard&) = delete;
    DbReadTransactionGuard& operator=(const DbReadTransactionGuard&) = delete;

    bool active() const { return active_; }

private:
    DbManager& mgr_;
    QString name_;
    bool active_;
};

} // namespace cv_mivo
