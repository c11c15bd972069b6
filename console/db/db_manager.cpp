#include "console/db/db_manager.h"

#include "common/key_store.h"
#include "common/sm_crypto.h"
#include "common/qt/cv_log_qt.h"
#include "console/db/sqlcipher_driver.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QThread>

#include <algorithm>
#include <deque>
#include <shared_mutex>

namespace cv_mivo {

namespace {

thread_local QString tlsLastError;

// Read-only connections per file; enough for the request workers that read at one time, few
// enough that the file's page cache stays small.
constexpr int kReadersPerFile = 4;
// Page cache of each read-only connection, KiB.
constexpr int kReaderCacheKiB = 1024;
constexpr int kWriterCacheKiB = 16384;
// A batch holds at most this many writes, so that the first waiter's answer is not held up by an
// endless stream behind it.
constexpr size_t kMaxBatch = 128;
// The batches the committing caller runs at most before it hands the queue to the next caller.
constexpr int kLeaderBatches = 16;
// SQLCipher 3's key derivation: PBKDF2-HMAC-SHA1, 64,000 rounds, 32 bytes, over the file's first
// 16 bytes (its salt).
constexpr unsigned long kKdfRounds = 64000;
constexpr int kSaltBytes = 16;
constexpr size_t kKeyBytes = 32;

// Change stamps come from one counter, so that a file opened again never repeats a stamp of its
// earlier opening.
std::atomic<uint64_t> gStamp{1};
uint64_t nextStamp() { return ++gStamp; }

// Set while an accounted write body runs: its statements move no change stamp.
thread_local int tlsAccounted = 0;
// The files on which the calling thread owns a transaction, with the name it owns it on.
// The entry is kept too: while its owner runs, an entry cannot go away.
struct Owned {
    const void* share;
    QString name;
    void* entry;
};
thread_local std::vector<Owned> tlsOwned;

void noteOwned(const void* share, const QString& name, void* entry) { tlsOwned.push_back({share, name, entry}); }
void* ownedEntry(const QString& name) {
    for (const Owned& o : tlsOwned)
        if (o.name == name)
            return o.entry;
    return nullptr;
}
void dropOwned(const void* share) {
    for (auto it = tlsOwned.begin(); it != tlsOwned.end(); ++it)
        if (it->share == share) {
            tlsOwned.erase(it);
            return;
        }
}
QString ownedName(const void* share) {
    for (const Owned& o : tlsOwned)
        if (o.share == share)
            return o.name;
    return QString();
}

// Statements that may run on a read-only connection: plain SELECT / WITH queries that do not ask
// about the connection's own last change.
bool readOnlyStatement(const QString& sql) {
    int i = 0;
    while (i < sql.size() && sql.at(i).isSpace())
        ++i;
    const QStringRef head = sql.midRef(i, 6);
    const bool select = head.startsWith(QLatin1String("SELECT"), Qt::CaseInsensitive) ||
                        head.startsWith(QLatin1String("WITH"), Qt::CaseInsensitive);
    return select && !sql.contains(QLatin1String("changes()"), Qt::CaseInsensitive) &&
           !sql.contains(QLatin1String("last_insert_rowid"), Qt::CaseInsensitive);
}

QByteArray fileSalt(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return QByteArray();
    const QByteArray salt = f.read(kSaltBytes);
    return salt.size() == kSaltBytes ? salt : QByteArray();
}

void setLastError(const QString& text) { tlsLastError = text; }
void clearLastError() { tlsLastError.clear(); }

QString driverText(const QSqlQuery& q) { return q.lastError().text(); }

QString applicationDir() {
    if (QCoreApplication::instance())
        return QCoreApplication::applicationDirPath();
    // No application object (tools, tests): the folder of the running executable.
    const QString exe = QFileInfo(QStringLiteral("/proc/self/exe")).symLinkTarget();
    return exe.isEmpty() ? QDir::currentPath() : QFileInfo(exe).absolutePath();
}

// Removes a database file and the journal files SQLite may have left beside it.
void removeDatabaseFiles(const QString& path) {
    for (const char* suffix : {"", "-wal", "-shm", "-journal"})
        QFile::remove(path + QLatin1String(suffix));
}

} // namespace

struct DbManager::Reader {
    QSqlDatabase db;
    QString driverName;
};

struct DbManager::WriteJob {
    const WriteBody* body = nullptr;
    const AfterCommit* after = nullptr;
    const QString* sql = nullptr;         // writeOne(): the statement tried first
    const QVariantList* binds = nullptr;
    std::condition_variable wake;   // released, or its caller is to commit next (batch mutex)
    bool done = false;              // its batch has run
    bool released = false;          // its caller may go (see passOnRelease)
    std::shared_ptr<std::vector<WriteJob*>> wakeList;   // the callers of its batch to wake
    size_t wakeIndex = 0;
    bool ok = false;
    QString error;
};

// What every name registered on one file shares: its readers, its write queue, its stamp.
struct DbManager::FileShare {
    QString path;
    QString key;                    // the key text its connections open with
    int users = 0;                  // entries on the file (manager mutex)

    std::mutex readersMu;
    std::condition_variable readerFreed;
    std::vector<Reader*> idle;
    int readers = 0;                // open or being opened
    bool readersFailed = false;     // a reader could not be opened: reads go to the writer

    std::mutex batchMu;
    std::deque<WriteJob*> queue;
    bool committing = false;
    // The connection every batch of the file runs on while it is open (manager mutex): the first one
    // opened, then another still open. A commit on one connection of a file makes every other
    // connection of it drop its page cache at its next transaction, so batches that took turns on
    // the names of their callers read and decrypted the same pages again and again.
    QString writerName;

    std::atomic<uint64_t> stamp{1};
    uint64_t generation = 0;        // the stamp it began with: another for every opening of the file
    std::atomic<uint64_t> committedWrites{0};
};

struct DbManager::ConnEntry {
    QSqlDatabase db;
    std::shared_ptr<FileShare> share;
    bool touchedWatched = false;    // the owner's open transaction wrote a watched table
    QString driverName;             // "cv_database_<name>"
    std::mutex lock;                // one statement at a time; a transaction holds it to its end
    std::atomic<bool> closing{false};
    std::atomic<int> inUse{0};
    std::atomic<Qt::HANDLE> owner{nullptr};
    std::condition_variable idle;   // inUse reached 0 while closing
    QString path;
    uint64_t serial = 0;            // tells this entry from a later one under the same name
    bool closer = false;            // a thread has taken on the close (guarded by the manager mutex)
};

DbManager& DbManager::instance() {
    static DbManager manager(QString::fromLatin1(kSqlCipherDriverName));
    return manager;
}

DbManager::DbManager(const QString& driverType) : driverType_(driverType) {
    if (driverType_ == QLatin1String(kSqlCipherDriverName))
        registerSqlCipherDriver();
    // Touch Qt's connection registry now, so that it outlives this manager at process exit.
    (void)QSqlDatabase::contains(QStringLiteral("cv_database_"));

    cv_common::KeyStore& ks = cv_common::KeyStore::instance();
    if (ks.init()) {
        key_ = QByteArray::fromStdString(ks.legacyKey());
        keyAvailable_ = !key_.isEmpty();
    }
    if (!keyAvailable_)
        CVLOGQT_ERROR << "[DbManager] database key unavailable (key store not ready)";
    checkDriver();
}

DbManager::~DbManager() { closeAll(); }

void DbManager::closeAll() {
    Lock lk(mu_);
    while (!connections_.empty()) {
        const QString name = connections_.begin()->first;
        closeConnection(lk, name);
    }
    CVLOGQT_INFO << "[DbManager] All databases closed";
    refCounts_.clear();
    schemaChecked_.clear();
    blockedNames_.clear();
}

bool DbManager::checkDriver() {
    driverAvailable_ = false;
    if (!QSqlDatabase::isDriverAvailable(driverType_)) {
        CVLOGQT_ERROR << "[DbManager] SQLITECIPHER driver NOT available." << "Total drivers found:"
                      << QSqlDatabase::drivers().size();
        return false;
    }
    // The driver must run on SQLCipher's SQLite: a plain SQLite library loaded first would take its
    // place and leave every file unencrypted.
    const QString probeName = QStringLiteral("cv_database_driver_check_%1").arg(reinterpret_cast<quintptr>(this));
    QString cipherVersion;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(driverType_, probeName);
        db.setDatabaseName(QStringLiteral(":memory:"));
        if (db.open()) {
            QSqlQuery q(db);
            if (q.exec(QStringLiteral("PRAGMA cipher_version")) && q.next())
                cipherVersion = q.value(0).toString();
        }
        db.close();
    }
    QSqlDatabase::removeDatabase(probeName);
    if (cipherVersion.isEmpty()) {
        CVLOGQT_ERROR << "[DbManager] SQLITECIPHER driver NOT available." << "PRAGMA cipher_version gave no answer"
                      << "(another SQLite library was loaded first?)";
        return false;
    }
    CVLOGQT_INFO << "[DbManager] SQLITECIPHER driver available" << "cipher_version=" << cipherVersion;
    driverAvailable_ = true;
    return true;
}

QString DbManager::lastError() const { return tlsLastError; }

QString DbManager::normalizePath(const QString& path) {
    if (path.isEmpty() || QDir::isAbsolutePath(path))
        return path;
    return QDir::cleanPath(applicationDir() + QLatin1Char('/') + path);
}

// ---------------------------------------------------------------------------------------------
// Registration

bool DbManager::registerConnection(const QString& name, const QString& path, const DbSchema& schema,
                                   bool allowCreate) {
    if (!driverAvailable_) {
        CVLOGQT_ERROR << "[DbManager] Not initialized (driver check failed)";
        return false;
    }
    if (!keyAvailable_) {
        CVLOGQT_ERROR << "[DbManager] Not initialized (database key unavailable)";
        return false;
    }
    if (name.isEmpty()) {
        CVLOGQT_ERROR << "[DbManager] registerConnection: empty name";
        return false;
    }
    if (schema.isEmpty()) {
        CVLOGQT_ERROR << "[DbManager] registerConnection:" << name << "has no tables";
        return false;
    }
    const QString norm = normalizePath(path);
    const QString driverName = QStringLiteral("cv_database_%1").arg(name);

    Lock lk(mu_);
    clearLastError();
    if (blockedNames_.count(name)) {
        setLastError(QStringLiteral("Registration blocked: %1").arg(name));
        CVLOGQT_WARN << "[DbManager] registerConnection refused (blocked):" << name;
        return false;
    }

    for (;;) {
        auto it = connections_.find(name);
        if (it == connections_.end())
            break;
        ConnEntry* e = it->second;
        if (e->closing) {
            entryRemoved_.wait(lk);
            continue;
        }
        if (e->path.isEmpty() || e->path == norm) {
            ++refCounts_[name];
            clearLastError();
            CVLOGQT_DEBUG << "[DbManager] Reusing existing connection:" << name;
            return true;
        }
        CVLOGQT_WARN << "[DbManager] reusing connection" << name << "bound to different path:" << e->path << "->"
                     << norm;
        closeConnection(lk, name);
    }

    const bool exists = QFileInfo::exists(norm);
    if (!exists && !allowCreate) {
        CVLOGQT_ERROR << "[DbManager] registerConnection: database file not found:" << norm;
        setLastError(QStringLiteral("Database file not found: %1").arg(norm));
        return false;
    }

    const QString derived = exists ? derivedKeyFor(norm) : QString();
    QSqlDatabase db = openDatabase(driverName, norm, !exists, derived);
    if (!db.isValid() || !db.isOpen()) {
        CVLOGQT_ERROR << "[DbManager] registerConnection: open failed:" << name;
        setLastError(QStringLiteral("Failed to open database: %1").arg(norm));
        return false;
    }
    const bool prepared =
        exists ? prepareExistingFile(db, name, norm, schema) : createNewFile(db, name, norm, schema);
    if (!prepared)
        return false;

    auto* e = new ConnEntry;
    e->db = db;
    e->share = shareFor(norm);
    ++e->share->users;
    if (e->share->writerName.isEmpty())
        e->share->writerName = name;
    e->driverName = driverName;
    e->path = norm;
    e->serial = nextSerial_++;
    connections_[name] = e;
    ++refCounts_[name];
    CVLOGQT_INFO << "[DbManager] Registered connection:" << name << "at" << norm;
    return true;
}

QSqlDatabase DbManager::openDatabase(const QString& driverName, const QString& path, bool createKey,
                                     const QString& rawKey, bool reader) {
    const QString dir = QFileInfo(path).absolutePath();
    if (!QDir(dir).exists() && !QDir().mkpath(dir)) {
        CVLOGQT_ERROR << "[DbManager] Cannot create directory:" << dir;
        return QSqlDatabase();
    }

    QSqlDatabase db;
    // The derived key first; a file that no longer matches it (replaced since) takes the passphrase.
    const QString keys[2] = {rawKey, QString::fromUtf8(key_)};
    for (int k = 0; k < 2; ++k) {
        const QString& key = keys[k];
        if (key.isEmpty())
            continue;
        db = QSqlDatabase::addDatabase(driverType_, driverName);
        db.setDatabaseName(path);
        db.setPassword(key);
        if (createKey)
            db.setConnectOptions(QString::fromLatin1(kSqlCipherCreateKeyOption));
        if (db.open())
            break;
        if (k == 0)
            CVLOGQT_WARN << "[DbManager] Open with the derived key failed, deriving again:" << path;
        else
            CVLOGQT_ERROR << "[DbManager] Open failed:" << path << db.lastError().text();
        dropHandle(db, driverName);
    }
    if (!db.isValid())
        return QSqlDatabase();

    QSqlQuery q(db);
    if (reader) {
        // Never a writer: the file's writes go through its registered connections.
        q.exec(QStringLiteral("PRAGMA query_only = 1"));
        q.exec(QStringLiteral("PRAGMA busy_timeout = %1").arg(5000));
        // A smaller page cache than the writer's 2 MiB: a file has up to kReadersPerFile of them,
        // and each would otherwise fill its own 2 MiB as the file grows during an exam.
        q.exec(QStringLiteral("PRAGMA cache_size = -%1").arg(kReaderCacheKiB));
        q.finish();
        return db;
    }
    if (!q.exec(QStringLiteral("PRAGMA journal_mode = WAL"))) {
        CVLOGQT_WARN << "[DbManager] PRAGMA journal_mode=WAL failed," << "falling back to DELETE";
        q.finish();
        q.exec(QStringLiteral("PRAGMA journal_mode = DELETE"));
    }
    q.finish();
    q.exec(QStringLiteral("PRAGMA synchronous = NORMAL"));
    q.exec(QStringLiteral("PRAGMA busy_timeout = %1").arg(5000));
    q.exec(QStringLiteral("PRAGMA cache_size = -%1").arg(kWriterCacheKiB));
    if (!q.exec(QStringLiteral("PRAGMA foreign_keys = ON")))
        CVLOGQT_WARN << "[DbManager] PRAGMA foreign_keys unsupported —" << "FK constraints disabled (constraint enforcement degraded)";
    q.finish();
    return db;
}

// The key text for an existing file: the key derived from the passphrase over the file's salt,
// computed once per file and salt (a file replaced by a new one has a new salt). Empty when the
// salt cannot be read: the passphrase is used.
QString DbManager::derivedKeyFor(const QString& path) {
    const QByteArray salt = fileSalt(path);
    if (salt.isEmpty())
        return QString();
    auto it = derivedKeys_.find(path);
    if (it != derivedKeys_.end() && it->second.first == salt)
        return it->second.second;
    uint8_t key[kKeyBytes];
    if (!cv_common::sm_crypto::pbkdf2Sha1(key_.constData(), static_cast<size_t>(key_.size()), salt.constData(),
                                          static_cast<size_t>(salt.size()), kKdfRounds, key, sizeof key))
        return QString();
    const QString text = QStringLiteral("x'%1%2'").arg(
        QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(key), sizeof key).toHex()),
        QString::fromLatin1(salt.toHex()));
    derivedKeys_[path] = {salt, text};
    return text;
}

std::shared_ptr<DbManager::FileShare> DbManager::shareFor(const QString& path) {
    std::shared_ptr<FileShare>& s = shares_[path];
    if (!s) {
        s = std::make_shared<FileShare>();
        s->path = path;
        s->stamp = nextStamp();
        s->generation = s->stamp;
    }
    s->key = derivedKeyFor(path);
    return s;
}

// One entry of the file is gone; the last one closes the file's readers.
void DbManager::dropShareUse(const std::shared_ptr<FileShare>& share) {
    if (!share || --share->users > 0)
        return;
    std::vector<Reader*> readers;
    {
        std::lock_guard<std::mutex> rl(share->readersMu);
        readers.swap(share->idle);
        share->readers = 0;
        share->readersFailed = false;
    }
    for (Reader* r : readers) {
        r->db.close();
        r->db = QSqlDatabase();
        QSqlDatabase::removeDatabase(r->driverName);
        delete r;
    }
    auto it = shares_.find(share->path);
    if (it != shares_.end() && it->second == share)
        shares_.erase(it);
}

// A read-only connection of the file, opened when none is free and the pool is not full; null when
// one cannot be opened (the caller reads on the writer).
DbManager::Reader* DbManager::takeReader(FileShare& share) {
    std::unique_lock<std::mutex> rl(share.readersMu);
    for (;;) {
        if (!share.idle.empty()) {
            Reader* r = share.idle.back();
            share.idle.pop_back();
            return r;
        }
        if (share.readersFailed)
            return nullptr;
        if (share.readers < kReadersPerFile)
            break;
        share.readerFreed.wait(rl);
    }
    ++share.readers;
    const QString key = share.key;
    rl.unlock();

    static std::atomic<uint64_t> serial{0};
    auto* r = new Reader;
    r->driverName = QStringLiteral("cv_database_reader_%1").arg(++serial);
    r->db = openDatabase(r->driverName, share.path, false, key, true);
    if (r->db.isValid() && r->db.isOpen())
        return r;
    delete r;
    CVLOGQT_WARN << "[DbManager] reader open failed, reads of" << share.path << "run on the writer";
    rl.lock();
    --share.readers;
    share.readersFailed = true;
    share.readerFreed.notify_all();
    return nullptr;
}

void DbManager::giveBackReader(FileShare& share, Reader* reader) {
    std::lock_guard<std::mutex> rl(share.readersMu);
    share.idle.push_back(reader);
    share.readerFreed.notify_one();
}

void DbManager::dropHandle(QSqlDatabase& db, const QString& driverName) {
    db.close();
    db = QSqlDatabase();
    QSqlDatabase::removeDatabase(driverName);
}

bool DbManager::createNewFile(QSqlDatabase& db, const QString& name, const QString& path, const DbSchema& schema) {
    const QString driverName = db.connectionName();
    if (!runInitSqls(db, schema)) {
        CVLOGQT_ERROR << "[DbManager] registerConnection: init SQLs failed," << "removing database:" << name;
        dropHandle(db, driverName);
        removeDatabaseFiles(path);
        setLastError(QStringLiteral("Init SQLs failed for: %1").arg(name));
        return false;
    }
    QString err;
    if (!setUserVersion(db, schema.maxVersion(), &err)) {
        CVLOGQT_ERROR << "[DbManager] registerConnection: set user_version failed," << "removing database:" << name
                      << ":" << err;
        dropHandle(db, driverName);
        removeDatabaseFiles(path);
        setLastError(QStringLiteral("Set user_version failed for: %1").arg(name));
        return false;
    }
    return true;
}

bool DbManager::prepareExistingFile(QSqlDatabase& db, const QString& name, const QString& path,
                                    const DbSchema& schema) {
    const QString driverName = db.connectionName();
    const int target = schema.maxVersion();
    int current = 0;
    {
        QSqlQuery q(db);
        if (q.exec(QStringLiteral("PRAGMA user_version")) && q.next())
            current = q.value(0).toInt();
    }

    if (target > 0) {
        const QString err = validateMigrationChain(schema, target);
        if (!err.isEmpty()) {
            CVLOGQT_ERROR << "[DbManager] registerConnection: invalid migration chain" << "for" << name << ":" << err;
            setLastError(QStringLiteral("Invalid migration chain for %1: %2").arg(name, err));
            dropHandle(db, driverName);
            return false;
        }
    }
    if (current < target) {
        QString err;
        if (!runMigrations(db, schema, target, current, &err)) {
            CVLOGQT_ERROR << "[DbManager] registerConnection: migration failed for" << name << ":" << err;
            setLastError(err);
            dropHandle(db, driverName);
            return false;
        }
    } else if (current > target) {
        CVLOGQT_WARN << "[DbManager] registerConnection:" << name << "has user_version" << current
                     << "> schema version" << target << "(downgrade/unknown) — proceeding on existing" << "schema";
    }

    const QString key = path + QLatin1Char('#') + QString::number(target);
    if (!schemaChecked_.count(key)) {
        for (const TableSpec& t : schema.tables()) {
            if (!checkTableSchema(db, t)) {
                CVLOGQT_ERROR << "[DbManager] registerConnection: schema mismatch for" << "table" << t.name << "in"
                              << name << "— refusing to open (run migration scripts)";
                dropHandle(db, driverName);
                setLastError(QStringLiteral("Schema mismatch for table %1 in %2").arg(t.name, name));
                return false;
            }
        }
        schemaChecked_.insert(key);
    }
    return true;
}

bool DbManager::closeConnection(Lock& lk, const QString& name) {
    auto it = connections_.find(name);
    if (it == connections_.end())
        return false;
    ConnEntry* e = it->second;
    const uint64_t serial = e->serial;
    if (e->closer) {
        // Another thread is closing this entry: wait until it is gone.
        entryRemoved_.wait(lk, [&] {
            auto cur = connections_.find(name);
            return cur == connections_.end() || cur->second->serial != serial;
        });
        return true;
    }
    e->closer = true;
    e->closing = true;
    if (e->owner.load() == QThread::currentThreadId())
        rollBackOwnTransaction(name, e);
    e->idle.wait(lk, [e] { return e->inUse.load() == 0; });

    connections_.erase(name);
    refCounts_.erase(name);
    entryRemoved_.notify_all();
    {
        // Nobody can hold the entry lock now: inUse is 0.
        std::lock_guard<std::mutex> el(e->lock);
        if (e->db.isOpen())
            e->db.close();
        e->db = QSqlDatabase();
    }
    QSqlDatabase::removeDatabase(e->driverName);
    if (e->share->writerName == name) {
        e->share->writerName.clear();
        for (const auto& other : connections_)
            if (other.second->share == e->share && !other.second->closing) {
                e->share->writerName = other.first;
                break;
            }
    }
    dropShareUse(e->share);
    delete e;
    return true;
}

// The calling thread closes a connection inside its own transaction: waiting for the
// transaction's end would wait for ever. Roll it back and give up its lock and count; the close
// then goes on. Under the manager mutex, by the owner, which holds the entry lock.
void DbManager::rollBackOwnTransaction(const QString& name, ConnEntry* e) {
    CVLOGQT_WARN << "[DbManager] closing inside the calling thread's own transaction, rolling it back:" << name;
    {
        QSqlQuery q(e->db);
        if (!q.exec(QStringLiteral("ROLLBACK")))
            CVLOGQT_ERROR << "[DbManager] ROLLBACK failed (the close discards the transaction):" << name
                          << driverText(q);
    }
    dropOwned(e->share.get());
    if (e->touchedWatched) {
        e->touchedWatched = false;
        e->share->stamp = nextStamp();
    }
    e->owner = nullptr;
    e->lock.unlock();
    --e->inUse;
}

void DbManager::releaseConnection(const QString& name) {
    Lock lk(mu_);
    auto rc = refCounts_.find(name);
    if (rc != refCounts_.end()) {
        if (--rc->second > 0)
            return;
        refCounts_.erase(rc);
    }
    if (connections_.count(name))
        closeConnection(lk, name);
}

bool DbManager::isRegistered(const QString& name) const {
    std::lock_guard<std::mutex> lk(mu_);
    return connections_.count(name) > 0;
}

bool DbManager::forceClose(const QString& name) {
    Lock lk(mu_);
    clearLastError();
    if (!name.isEmpty() && connections_.count(name)) {
        if (closeConnection(lk, name)) {
            CVLOGQT_WARN << "[DbManager] Force closed database:" << name;
            return true;
        }
        setLastError(QStringLiteral("force close failed: ") + name);
        return false;
    }
    setLastError(QStringLiteral("connection not registered: ") + name);
    return false;
}

QStringList DbManager::connectionNames() const {
    std::lock_guard<std::mutex> lk(mu_);
    QStringList names;
    for (const auto& kv : connections_)
        names << kv.first;
    return names;
}

void DbManager::setBlockedNames(const QStringList& names) {
    std::lock_guard<std::mutex> lk(mu_);
    blockedNames_.clear();
    for (const QString& n : names)
        blockedNames_.insert(n);
}

DbRegistrationBlock::DbRegistrationBlock(const QStringList& names, DbManager& mgr) : mgr_(mgr) {
    mgr_.setBlockedNames(names);
}

DbRegistrationBlock::~DbRegistrationBlock() { mgr_.setBlockedNames(QStringList()); }

// ---------------------------------------------------------------------------------------------
// Statements

DbManager::ConnEntry* DbManager::acquire(const QString& name, const char* op) {
    {
        std::lock_guard<std::mutex> lk(mu_);
        auto it = connections_.find(name);
        if (it != connections_.end()) {
            ++it->second->inUse;
            return it->second;
        }
    }
    setLastError(QStringLiteral("Database not found: %1").arg(name));
    CVLOGQT_ERROR << QStringLiteral("[DbManager] %1: database not found:").arg(QLatin1String(op)) << name;
    return nullptr;
}

void DbManager::releaseUse(ConnEntry* e) {
    std::lock_guard<std::mutex> lk(mu_);
    if (--e->inUse == 0 && e->closing)
        e->idle.notify_all();
}

template <class Run>
bool DbManager::runStatement(const QString& name, const char* op, const QString& sql, Run&& run, QString* error,
                             bool readOnly, const int* changedRows) {
    if (auto* owned = static_cast<ConnEntry*>(ownedEntry(name))) {
        // The calling thread's own transaction: its entry stays while it runs, no lookup needed.
        QString err;
        const bool ok = run(owned->db, err);
        if (ok && !readOnly) noteWrite(owned, sql, changedRows ? *changedRows : -1);
        if (!ok) {
            setLastError(err);
            CVLOGQT_ERROR << QStringLiteral("[DbManager] %1 failed:").arg(QLatin1String(op)) << name << err << "SQL:"
                          << sql;
            if (error)
                *error = err;
        }
        return ok;
    }
    ConnEntry* e = acquire(name, op);
    if (!e) {
        if (error)
            *error = tlsLastError;
        return false;
    }
    const bool isOwner = e->owner.load() == QThread::currentThreadId();
    QString err;
    bool ok = false;
    // A read outside the caller's own transaction: on one of the file's readers, beside any write.
    Reader* reader = readOnly && !isOwner && !e->closing ? takeReader(*e->share) : nullptr;
    if (reader) {
        ok = run(reader->db, err);
        giveBackReader(*e->share, reader);
    } else {
        std::unique_lock<std::mutex> el(e->lock, std::defer_lock);
        if (!isOwner)
            el.lock();
        if (!isOwner && e->closing)
            err = QStringLiteral("Database is closing: %1").arg(name);
        else
            ok = run(e->db, err);
        if (ok && !readOnly) noteWrite(e, sql, changedRows ? *changedRows : -1);
    }
    releaseUse(e);

    if (!ok) {
        setLastError(err);
        CVLOGQT_ERROR << QStringLiteral("[DbManager] %1 failed:").arg(QLatin1String(op)) << name << err << "SQL:" << sql;
        if (error)
            *error = err;
    }
    return ok;
}

namespace {

bool bindAll(QSqlQuery& q, const QVariantList& binds) {
    return bindAllValues(q, binds);
}

bool bindAll(QSqlQuery& q, const QVector<QVariant>& binds) {
    return bindValueVector(q, binds);
}

// All at once on this driver, one by one on another.
template <class Values>
void bindValues(QSqlQuery& q, const Values& binds) {
    if (!bindAll(q, binds))
        for (int i = 0; i < binds.size(); ++i)
            q.bindValue(i, binds.at(i));
}

template <class Values>
bool prepareAndRun(QSqlQuery& q, const QString& sql, const Values& binds, QString& err) {
    if (!q.prepare(sql)) {
        err = driverText(q);
        return false;
    }
    bindValues(q, binds);
    if (!q.exec()) {
        err = driverText(q);
        return false;
    }
    return true;
}

// A fetch that stopped on an error rather than at the end leaves its text in the query.
bool fetchFailed(const QSqlQuery& q, QString& err) {
    if (q.lastError().type() == QSqlError::NoError)
        return false;
    err = driverText(q);
    return true;
}

} // namespace

bool DbManager::execute(const QString& name, const QString& sql, const QVariantList& binds, int* changedRows) {
    return executeValues(name, sql, binds, changedRows);
}

bool DbManager::executeVector(const QString& name, const QString& sql, const QVector<QVariant>& binds,
                              int* changedRows) {
    return executeValues(name, sql, binds, changedRows);
}

bool DbManager::executeEach(const QString& name, const QString& sql, const QVector<QVector<QVariant>>& rows,
                            int* failedRow) {
    int changed = 0;
    int failed = -1;
    const bool ok = runStatement(
        name, "execute", sql,
        [&](QSqlDatabase& db, QString& err) {
            QSqlQuery q(db);
            if (!q.prepare(sql)) {
                err = driverText(q);
                failed = 0;
                return false;
            }
            for (int r = 0; r < rows.size(); ++r) {
                bindValues(q, rows.at(r));
                if (!q.exec()) {
                    err = driverText(q);
                    failed = r;
                    return false;
                }
                changed += std::max(0, q.numRowsAffected());
            }
            return true;
        },
        nullptr, false, &changed);
    if (failedRow)
        *failedRow = ok ? -1 : std::max(0, failed);
    return ok;
}

template <class Values>
bool DbManager::executeValues(const QString& name, const QString& sql, const Values& binds, int* changedRows) {
    int changed = -1;
    const bool ok = runStatement(
        name, "execute", sql,
        [&](QSqlDatabase& db, QString& err) {
            QSqlQuery q(db);
            const bool ran = prepareAndRun(q, sql, binds, err);
            if (ran) changed = q.numRowsAffected();
            return ran;
        },
        nullptr, false, &changed);
    if (ok && changedRows) *changedRows = changed;
    return ok;
}

// Change stamps ---------------------------------------------------------------------------------

void DbManager::watchTable(const QString& table) {
    std::lock_guard<std::mutex> lk(watchMu_);
    if (!watchedTables_.contains(table, Qt::CaseInsensitive))
        watchedTables_ << table;
    anyWatched_ = true;
}

uint64_t DbManager::changeStamp(const QString& name) const {
    std::lock_guard<std::mutex> lk(mu_);
    auto it = connections_.find(name);
    return it == connections_.end() ? 0 : it->second->share->stamp.load();
}

uint64_t DbManager::fileGeneration(const QString& name) const {
    std::lock_guard<std::mutex> lk(mu_);
    auto it = connections_.find(name);
    return it == connections_.end() ? 0 : it->second->share->generation;
}

int DbManager::pendingWrites(const QString& name) const {
    std::shared_ptr<FileShare> share;
    {
        std::lock_guard<std::mutex> lk(mu_);
        auto it = connections_.find(name);
        if (it == connections_.end())
            return 0;
        share = it->second->share;
    }
    std::lock_guard<std::mutex> bl(share->batchMu);
    return static_cast<int>(share->queue.size());
}

bool DbManager::ownsTransactionOnFile(const QString& name) const {
    if (tlsOwned.empty())
        return false;
    std::lock_guard<std::mutex> lk(mu_);
    auto it = connections_.find(name);
    return it != connections_.end() && !ownedName(it->second->share.get()).isEmpty();
}

uint64_t DbManager::committedWrites(const QString& name) const {
    std::lock_guard<std::mutex> lk(mu_);
    auto it = connections_.find(name);
    return it == connections_.end() ? 0 : it->second->share->committedWrites.load();
}

namespace {

// The word at `i` (letters, digits, '_', '.', quotes and brackets), moving `i` past it and the
// blanks after it.
QStringRef nextWord(const QString& sql, int& i) {
    const int from = i;
    while (i < sql.size() && !sql.at(i).isSpace() && sql.at(i) != QLatin1Char('(')) ++i;
    const QStringRef word = sql.midRef(from, i - from);
    while (i < sql.size() && sql.at(i).isSpace()) ++i;
    return word;
}

// The table a plain INSERT, REPLACE, UPDATE or DELETE statement writes (its name without quotes
// or schema); empty for any other statement.
QString writtenTable(const QString& sql) {
    int i = 0;
    while (i < sql.size() && sql.at(i).isSpace()) ++i;
    auto is = [](const QStringRef& word, const char* text) {
        return word.compare(QLatin1String(text), Qt::CaseInsensitive) == 0;
    };
    QStringRef word = nextWord(sql, i);
    if (is(word, "INSERT") || is(word, "UPDATE")) {
        const bool update = is(word, "UPDATE");
        word = nextWord(sql, i);
        if (is(word, "OR")) {
            nextWord(sql, i);
            word = nextWord(sql, i);
        }
        if (!update) {
            if (!is(word, "INTO")) return QString();
            word = nextWord(sql, i);
        }
    } else if (is(word, "REPLACE") || is(word, "DELETE")) {
        word = nextWord(sql, i);
        if (!is(word, "INTO") && !is(word, "FROM")) return QString();
        word = nextWord(sql, i);
    } else {
        return QString();
    }
    QString table = word.toString();
    const int dot = table.lastIndexOf(QLatin1Char('.'));
    if (dot >= 0) table = table.mid(dot + 1);
    table.remove(QLatin1Char('"')).remove(QLatin1Char('`')).remove(QLatin1Char('[')).remove(QLatin1Char(']'));
    return table;
}

} // namespace

// Whether a statement that ran wrote a watched table: a plain INSERT, REPLACE, UPDATE or DELETE
// when its own table is watched and it changed a row (`changedRows` -1: not known); any other
// statement when its text names a watched table.
bool DbManager::writesWatched(const QString& sql, int changedRows) const {
    if (!anyWatched_)
        return false;
    const QString table = writtenTable(sql);
    if (!table.isEmpty() && changedRows == 0) return false;
    std::lock_guard<std::mutex> lk(watchMu_);
    if (!table.isEmpty()) return watchedTables_.contains(table, Qt::CaseInsensitive);
    for (const QString& t : watchedTables_)
        if (sql.contains(t, Qt::CaseInsensitive))
            return true;
    return false;
}

// A statement that ran on the writer: one that wrote a watched table moves the file's stamp, at
// once outside a transaction, at the end of the owner's transaction inside one.
void DbManager::noteWrite(ConnEntry* e, const QString& sql, int changedRows) {
    if (tlsAccounted > 0 || !writesWatched(sql, changedRows)) return;
    if (e->owner.load() == QThread::currentThreadId())
        e->touchedWatched = true;
    else
        e->share->stamp = nextStamp();
}

// Group commit ----------------------------------------------------------------------------------

bool DbManager::write(const QString& name, const WriteBody& body, const AfterCommit& afterCommit, QString* error) {
    WriteJob job;
    job.body = &body;
    return submit(name, job, afterCommit, error);
}

bool DbManager::writeOne(const QString& name, const QString& sql, const QVariantList& binds,
                         const WriteBody& otherwise, const AfterCommit& afterCommit, QString* error) {
    WriteJob job;
    job.body = &otherwise;
    job.sql = &sql;
    job.binds = &binds;
    return submit(name, job, afterCommit, error);
}

// Tells the caller of a finished job that its answer is there. Under the batch mutex: the job
// lives on its caller's stack until the caller has seen `released`.
void DbManager::releaseWriteJob(WriteJob* j) {
    j->released = true;
    j->wake.notify_one();
}

// A released caller passes the news on to two more of its batch, so that the committing thread
// wakes one caller per batch rather than all of them in turn. Under the batch mutex.
void DbManager::passOnRelease(const WriteJob& job) {
    if (!job.wakeList)
        return;
    for (size_t next : {2 * job.wakeIndex + 1, 2 * job.wakeIndex + 2})
        if (next < job.wakeList->size())
            releaseWriteJob(job.wakeList->at(next));
}

bool DbManager::submit(const QString& name, WriteJob& job, const AfterCommit& afterCommit, QString* error) {
    ConnEntry* e = acquire(name, "write");
    if (!e) {
        if (error)
            *error = tlsLastError;
        return false;
    }
    FileShare& share = *e->share;
    job.after = afterCommit ? &afterCommit : nullptr;

    const QString owned = ownedName(&share);
    if (!owned.isEmpty()) {
        // Inside the caller's own transaction on this file: at once. What it changes is only
        // committed with that transaction, so the views learn of it through the stamp.
        runJob(owned, job, true, false);
    } else {
        std::unique_lock<std::mutex> bl(share.batchMu);
        share.queue.push_back(&job);
        while (!job.released) {
            if (job.done || share.committing) {
                job.wake.wait(bl);
                continue;
            }
            // Nobody commits: this caller commits what has queued, its own work among it, and goes
            // on with what queued meanwhile (handing over costs a wake-up per batch) until its own
            // answer has waited kLeaderBatches batches.
            share.committing = true;
            for (int round = 0; round < kLeaderBatches && !share.queue.empty(); ++round) {
                std::vector<WriteJob*> batch;
                while (!share.queue.empty() && batch.size() < kMaxBatch) {
                    batch.push_back(share.queue.front());
                    share.queue.pop_front();
                }
                bl.unlock();
                // On the file's own writer when it is another open connection; on the caller's
                // when that one is closing meanwhile.
                QString writerName;
                ConnEntry* writer = fileWriter(share, e, &writerName);
                if (writer == e || !runBatch(writerName, writer, batch, true))
                    runBatch(name, e, batch, false);
                if (writer != e)
                    releaseUse(writer);
                bl.lock();
                auto others = std::make_shared<std::vector<WriteJob*>>();
                for (WriteJob* j : batch) {
                    j->done = true;
                    if (j == &job) {
                        job.released = true;
                        continue;
                    }
                    j->wakeList = others;
                    j->wakeIndex = others->size();
                    others->push_back(j);
                }
                if (!others->empty())
                    releaseWriteJob(others->front());
            }
            share.committing = false;
            // What queued behind: its first caller commits next.
            if (!share.queue.empty())
                share.queue.front()->wake.notify_one();
        }
        passOnRelease(job);
    }
    releaseUse(e);
    if (!job.ok) {
        setLastError(job.error);
        if (error)
            *error = job.error;
    }
    return job.ok;
}

// One job on the transaction of `name`: its statement alone when it has one (a statement changes
// all it changes or nothing, so it needs no savepoint) and that changed a row; otherwise its body
// in a savepoint (none when `savepoint` is false: the caller rolls back the whole transaction
// when the body fails). `accounted`: a job with an after-commit callback moves no change stamp.
void DbManager::runJob(const QString& name, WriteJob& job, bool savepoint, bool accounted) {
    job.ok = false;
    accounted = accounted && job.after;
    if (accounted)
        ++tlsAccounted;
    struct Accounted {
        bool on;
        ~Accounted() {
            if (on)
                --tlsAccounted;
        }
    } accountedScope{accounted};
    if (job.sql) {
        int changed = 0;
        if (!execute(name, *job.sql, *job.binds, &changed)) {
            job.error = tlsLastError;
            return;
        }
        if (changed > 0) {
            job.ok = true;
            return;
        }
    }
    if (savepoint && !execute(name, QStringLiteral("SAVEPOINT cv_batch"))) {
        job.error = QStringLiteral("SAVEPOINT failed");
        return;
    }
    try {
        job.ok = (*job.body)(name, job.error);
    } catch (...) {
        job.ok = false;
        job.error = QStringLiteral("write body threw");
    }
    if (!savepoint)
        return;
    if (!job.ok)
        execute(name, QStringLiteral("ROLLBACK TO cv_batch"));
    execute(name, QStringLiteral("RELEASE cv_batch"));
}

DbManager::ConnEntry* DbManager::fileWriter(FileShare& share, ConnEntry* own, QString* writerName) {
    std::lock_guard<std::mutex> lk(mu_);
    const auto it = share.writerName.isEmpty() ? connections_.end() : connections_.find(share.writerName);
    if (it == connections_.end() || it->second == own || it->second->share.get() != &share || it->second->closing)
        return own;
    ++it->second->inUse;
    *writerName = it->first;
    return it->second;
}

// One batch on the writer of `e`: BEGIN IMMEDIATE, each job as runJob() runs it, COMMIT, then the
// callbacks of the jobs that the commit holds. The jobs first run one after the other without
// savepoints: a savepoint costs two statements, and each page a job changes inside one is first
// copied, encrypted, into the savepoint's journal. Only when a job fails is the batch rolled back
// and run again with every job in a savepoint of its own, so that the failure takes back only its
// own job's changes. A body may thus run twice; it starts from what it reads.
bool DbManager::runBatch(const QString& name, ConnEntry* e, const std::vector<WriteJob*>& batch, bool spare) {
    auto failAll = [&](const QString& why) {
        for (WriteJob* j : batch) {
            j->ok = false;
            j->error = why;
        }
    };
    std::unique_lock<std::mutex> el(e->lock);
    if (e->closing) {
        if (spare)
            return false;
        failAll(QStringLiteral("Database is closing: %1").arg(name));
        return true;
    }
    const Qt::HANDLE self = QThread::currentThreadId();
    // BEGIN IMMEDIATE; on failure every job fails with the driver's text, logged.
    auto begin = [&] {
        QSqlQuery q(e->db);
        if (q.exec(QStringLiteral("BEGIN IMMEDIATE")))
            return true;
        const QString error = driverText(q);
        CVLOGQT_ERROR << "[DbManager] write: BEGIN failed:" << name << error;
        failAll(error);
        return false;
    };
    if (!begin())
        return true;
    e->owner = self;
    e->touchedWatched = false;
    noteOwned(e->share.get(), name, e);
    auto runSql = [&](const char* statement) {
        QSqlQuery q(e->db);
        return q.exec(QLatin1String(statement));
    };
    // A batch of one needs no savepoint: its transaction is rolled back when the body fails.
    const bool alone = batch.size() == 1;
    bool allOk = true;
    for (WriteJob* j : batch) {
        runJob(name, *j, false, true);
        if (!j->ok) {
            allOk = false;
            break;
        }
    }
    if (!allOk && !alone) {
        runSql("ROLLBACK");
        e->touchedWatched = false;
        if (!begin()) {
            dropOwned(e->share.get());
            e->owner = nullptr;
            return true;
        }
        for (WriteJob* j : batch)
            runJob(name, *j, true, true);
    }
    QString commitError;
    if (alone && !batch.front()->ok) {
        runSql("ROLLBACK");
    } else {
        QSqlQuery q(e->db);
        if (!q.exec(QStringLiteral("COMMIT"))) {
            commitError = driverText(q);
            QSqlQuery r(e->db);
            r.exec(QStringLiteral("ROLLBACK"));
        }
    }
    dropOwned(e->share.get());
    e->owner = nullptr;
    const bool touched = e->touchedWatched;
    e->touchedWatched = false;
    el.unlock();
    if (touched)
        e->share->stamp = nextStamp();
    if (!commitError.isEmpty()) {
        CVLOGQT_ERROR << "[DbManager] write: COMMIT failed, batch of" << batch.size() << "lost:" << name << commitError;
        for (WriteJob* j : batch)
            if (j->ok) {
                j->ok = false;
                j->error = commitError;
            }
        return true;
    }
    for (WriteJob* j : batch)
        if (j->ok)
            ++e->share->committedWrites;
    for (WriteJob* j : batch)
        if (j->ok && j->after) {
            try {
                (*j->after)();
            } catch (...) {
                CVLOGQT_ERROR << "[DbManager] write: after-commit callback threw:" << name;
            }
        }
    return true;
}

QList<QVariant> DbManager::query(const QString& name, const QString& sql, const QVariantList& binds, bool* ok) {
    QList<QVariant> rows;
    const bool ran = runStatement(name, "query", sql, [&](QSqlDatabase& db, QString& err) {
        QSqlQuery q(db);
        if (!prepareAndRun(q, sql, binds, err))
            return false;
        const int columns = q.record().count();
        while (q.next()) {
            QVariantList row;
            row.reserve(columns);
            for (int c = 0; c < columns; ++c)
                row << q.value(c);
            rows << QVariant(row);
        }
        if (fetchFailed(q, err)) {
            rows.clear();
            return false;
        }
        return true;
    }, nullptr, readOnlyStatement(sql));
    if (ok)
        *ok = ran;
    return rows;
}

int DbManager::queryForwardOnly(const QString& name, const QString& sql, const QVariantList& binds,
                                const RowCallback& onRow, QString* error) {
    if (error)
        error->clear();
    const bool ok = runStatement(name, "queryForwardOnly", sql, [&](QSqlDatabase& db, QString& err) {
        QSqlQuery q(db);
        q.setForwardOnly(true);
        if (!prepareAndRun(q, sql, binds, err))
            return false;
        const int columns = q.record().count();
        while (q.next()) {
            if (!onRow)
                continue;
            QVariantList row;
            row.reserve(columns);
            for (int c = 0; c < columns; ++c)
                row << q.value(c);
            if (!onRow(row))
                return true;
        }
        return !fetchFailed(q, err);
    }, error, readOnlyStatement(sql));
    return ok ? 0 : 1;
}

// ---------------------------------------------------------------------------------------------
// Transactions

bool DbManager::beginTransaction(const QString& name) { return begin(name, "beginTransaction", "BEGIN IMMEDIATE"); }

bool DbManager::beginReadTransaction(const QString& name) {
    return begin(name, "beginReadTransaction", "BEGIN DEFERRED");
}

bool DbManager::begin(const QString& name, const char* op, const char* statement) {
    ConnEntry* e = acquire(name, op);
    if (!e)
        return false;
    const Qt::HANDLE self = QThread::currentThreadId();
    if (e->owner.load() == self) {
        releaseUse(e);
        setLastError(QStringLiteral("Nested transaction not supported: %1").arg(name));
        CVLOGQT_ERROR << QStringLiteral("[DbManager] %1: nested transaction rejected:").arg(QLatin1String(op)) << name;
        return false;
    }

    e->lock.lock();
    QString err;
    if (e->closing) {
        err = QStringLiteral("Database is closing: %1").arg(name);
    } else {
        QSqlQuery q(e->db);
        if (q.exec(QLatin1String(statement))) {
            e->owner = self;
            e->touchedWatched = false;
            noteOwned(e->share.get(), name, e);
        }
        else
            err = driverText(q);
    }
    if (err.isEmpty())
        return true;  // the lock and the inUse count stay with the transaction

    e->lock.unlock();
    releaseUse(e);
    setLastError(err);
    CVLOGQT_ERROR << QStringLiteral("[DbManager] %1 failed:").arg(QLatin1String(op)) << name << err;
    return false;
}

bool DbManager::endTransaction(const QString& name, const QString& statement) {
    ConnEntry* e = nullptr;
    Qt::HANDLE owner = nullptr;
    {
        std::lock_guard<std::mutex> lk(mu_);
        auto it = connections_.find(name);
        if (it == connections_.end()) {
            setLastError(QStringLiteral("Database not found: %1").arg(name));
            CVLOGQT_ERROR << "[DbManager]" << statement << ": database not found:" << name;
            return false;
        }
        e = it->second;
        owner = e->owner.load();
    }
    if (owner != QThread::currentThreadId()) {
        setLastError(QStringLiteral("Transaction not owned by current thread: %1").arg(name));
        CVLOGQT_ERROR << "[DbManager]" << statement << ": transaction not owned by current thread:" << name;
        return false;
    }

    // The calling thread owns the transaction, so it holds the lock and an inUse count: the entry
    // cannot go away under it.
    QString err;
    {
        QSqlQuery q(e->db);
        if (!q.exec(statement))
            err = driverText(q);
    }
    if (!err.isEmpty()) {
        setLastError(err);
        CVLOGQT_ERROR << "[DbManager]" << statement << "failed:" << name << err;
        if (statement.trimmed().compare(QLatin1String("ROLLBACK"), Qt::CaseInsensitive) == 0)
            closeAfterFailedRollback(name, e);
        return false;
    }
    dropOwned(e->share.get());
    if (e->touchedWatched) {
        e->touchedWatched = false;
        e->share->stamp = nextStamp();
    }
    e->owner = nullptr;
    e->lock.unlock();
    releaseUse(e);
    return true;
}

// A transaction that cannot be rolled back would keep the connection's lock for ever. Give it up:
// the connection is closed (SQLite then discards the open transaction), statements waiting for the
// lock fail with "Database is closing", and the name can be registered again.
void DbManager::closeAfterFailedRollback(const QString& name, ConnEntry* e) {
    CVLOGQT_ERROR << "[DbManager] ROLLBACK failed, closing connection:" << name;
    e->closing = true;
    dropOwned(e->share.get());
    e->share->stamp = nextStamp();
    e->owner = nullptr;
    e->lock.unlock();
    Lock lk(mu_);
    if (--e->inUse == 0)
        e->idle.notify_all();
    // Still our entry: it cannot be removed before its inUse count (ours included) reached 0, and
    // the manager mutex has been held since.
    closeConnection(lk, name);
}

} // namespace cv_mivo
