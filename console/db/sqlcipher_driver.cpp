#include "console/db/sqlcipher_driver.h"

#include "console/db/sqlcipher_page_crypto.h"
#include "console/db/wal_frame_vfs.h"

#define SQLITE_HAS_CODEC 1
#include <sqlcipher/sqlite3.h>

#include <QSqlDatabase>
#include <QSqlDriverCreator>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlField>
#include <QSqlRecord>
#include <QStringList>
#include <QVariant>
#include <QVector>

#include <vector>

namespace cv_mivo {

namespace {

QString sqliteMessage(sqlite3* db, int rc) {
    if (db)
        return QString::fromUtf8(sqlite3_errmsg(db));
    return QString::fromUtf8(sqlite3_errstr(rc));
}

QVariant::Type declaredType(const char* decl, int storage) {
    const QString t = QString::fromLatin1(decl ? decl : "").toUpper();
    if (t.contains(QLatin1String("INT")))
        return QVariant::LongLong;
    if (t.contains(QLatin1String("REAL")) || t.contains(QLatin1String("FLOA")) || t.contains(QLatin1String("DOUB")))
        return QVariant::Double;
    if (t.contains(QLatin1String("BLOB")))
        return QVariant::ByteArray;
    if (!t.isEmpty())
        return QVariant::String;
    switch (storage) {
    case SQLITE_INTEGER: return QVariant::LongLong;
    case SQLITE_FLOAT: return QVariant::Double;
    case SQLITE_BLOB: return QVariant::ByteArray;
    default: return QVariant::String;
    }
}

} // namespace

// One statement. Forward-only results keep only the current row; buffered results keep every
// row read so far and read further rows on demand.
class SqlCipherResult : public QSqlResult {
public:
    explicit SqlCipherResult(const SqlCipherDriver* drv) : QSqlResult(drv), drv_(drv) { drv_->attach(this); }
    ~SqlCipherResult() override {
        if (drv_)
            drv_->detach(this);
        finalize();
    }

    // The values of the statement's "?" in order, instead of the ones bound one by one (which
    // QSqlResult files under a made-up name each); until the next prepare.
    void setAllValues(const QVariantList& values) {
        allValues_ = values;
        allVector_.clear();
        useAllValues_ = true;
        allInVector_ = false;
    }
    void setAllValues(const QVector<QVariant>& values) {
        allVector_ = values;
        allValues_.clear();
        useAllValues_ = true;
        allInVector_ = true;
    }

    // Called by the driver when it closes: the statement must not outlive the connection.
    void driverClosing() {
        finalize();
        drv_ = nullptr;
        setActive(false);
    }

protected:
    bool reset(const QString& query) override { return prepare(query) && exec(); }

    // QSqlQuery::prepare() comes here. Qt's own version first copies the text one character at a
    // time in search of named placeholders (":name"), which costs more than taking the kept
    // statement; a text without a ':' has none, so it goes to prepare() as it is. The values bound
    // before are dropped either way. (executedQuery() is only kept by Qt's version.)
    bool savePrepare(const QString& query) override {
        if (!driver())
            return false;
        if (query.contains(QLatin1Char(':')))
            return QSqlResult::savePrepare(query);
        clear();
        setQuery(query);
        return prepare(query);
    }

    bool prepare(const QString& query) override {
        finalize();
        clearRows();
        useAllValues_ = false;
        allInVector_ = false;
        allValues_.clear();
        allVector_.clear();
        setSelect(false);
        setActive(false);
        if (!drv_ || !drv_->db_) {
            setLastError(QSqlError(QStringLiteral("Unable to prepare statement"), QStringLiteral("Driver not open"),
                                   QSqlError::StatementError));
            return false;
        }
        const QByteArray sql = query.toUtf8();
        sql_ = sql;
        // A statement of the same text prepared before on this connection and given back.
        stmt_ = drv_->takeStatement(sql);
        if (stmt_)
            return true;
        const char* tail = nullptr;
        const int rc = sqlite3_prepare_v2(drv_->db_, sql.constData(), sql.size(), &stmt_, &tail);
        if (rc != SQLITE_OK) {
            setLastError(QSqlError(QStringLiteral("Unable to prepare statement"), sqliteMessage(drv_->db_, rc),
                                   QSqlError::StatementError, QString::number(rc)));
            finalize();
            return false;
        }
        if (tail && !QByteArray(tail).trimmed().isEmpty()) {
            setLastError(QSqlError(QStringLiteral("Unable to execute multiple statements at a time"),
                                   QStringLiteral("more than one statement"), QSqlError::StatementError));
            sqlite3_finalize(stmt_);   // never kept: the text is refused
            stmt_ = nullptr;
            return false;
        }
        if (!stmt_) {
            setLastError(QSqlError(QStringLiteral("Unable to prepare statement"), QStringLiteral("empty statement"),
                                   QSqlError::StatementError));
            return false;
        }
        return true;
    }

    bool exec() override {
        clearRows();
        setActive(false);
        if (!stmt_ || !drv_ || !drv_->db_) {
            setLastError(QSqlError(QStringLiteral("Unable to execute statement"), QStringLiteral("No prepared statement"),
                                   QSqlError::StatementError));
            return false;
        }
        sqlite3_reset(stmt_);
        sqlite3_clear_bindings(stmt_);
        boundText_.clear();   // nothing points at them any more

        const QVector<QVariant>& bound = boundValues();
        const int valueCount = !useAllValues_ ? bound.size() : allInVector_ ? allVector_.size() : allValues_.size();
        const int paramCount = sqlite3_bind_parameter_count(stmt_);
        if (paramCount != valueCount) {
            setLastError(QSqlError(QStringLiteral("Parameter count mismatch"),
                                   QStringLiteral("statement has %1 parameters, %2 values bound")
                                       .arg(paramCount)
                                       .arg(valueCount),
                                   QSqlError::StatementError));
            return false;
        }
        for (int i = 0; i < valueCount; ++i) {
            const QVariant& value = !useAllValues_ ? bound.at(i) : allInVector_ ? allVector_.at(i) : allValues_.at(i);
            const int rc = bindOne(i + 1, value);
            if (rc != SQLITE_OK) {
                setLastError(QSqlError(QStringLiteral("Unable to bind parameters"), sqliteMessage(drv_->db_, rc),
                                       QSqlError::StatementError, QString::number(rc)));
                return false;
            }
        }

        const int rc = sqlite3_step(stmt_);
        if (rc == SQLITE_ROW) {
            pendingRow_ = true;
        } else if (rc == SQLITE_DONE) {
            done_ = true;
        } else {
            const QString msg = sqliteMessage(drv_->db_, rc);
            sqlite3_reset(stmt_);
            setLastError(QSqlError(QStringLiteral("Unable to execute statement"), msg, QSqlError::StatementError,
                                   QString::number(rc)));
            return false;
        }
        changes_ = sqlite3_changes(drv_->db_);
        lastId_ = sqlite3_last_insert_rowid(drv_->db_);
        buildRecord();
        if (done_)
            sqlite3_reset(stmt_);  // releases SQLite's locks; the column names stay readable
        setSelect(columns_ > 0);
        setActive(true);
        return true;
    }

    QVariant data(int i) override {
        const QVector<QVariant>* row = currentRow();
        if (!row || i < 0 || i >= row->size())
            return QVariant();
        return row->at(i);
    }

    bool isNull(int i) override { return data(i).isNull(); }

    bool fetch(int i) override {
        if (i < 0 || !isActive())
            return false;
        if (isForwardOnly()) {
            if (i == at())
                return true;
            if (i != at() + 1 && !(at() == QSql::BeforeFirstRow && i == 0))
                return false;
            if (!stepRow(current_)) {
                setAt(QSql::AfterLastRow);
                return false;
            }
            setAt(i);
            return true;
        }
        while (rows_.size() <= i) {
            QVector<QVariant> row;
            if (!stepRow(row))
                break;
            rows_.append(std::move(row));
        }
        if (i >= rows_.size()) {
            setAt(QSql::AfterLastRow);
            return false;
        }
        setAt(i);
        return true;
    }

    bool fetchFirst() override {
        if (isForwardOnly() && at() != QSql::BeforeFirstRow)
            return at() == 0;
        return fetch(0);
    }

    bool fetchLast() override {
        if (!isActive())
            return false;
        if (isForwardOnly()) {
            int index = at() < 0 ? -1 : at();
            QVector<QVariant> row;
            bool any = false;
            while (stepRow(row)) {
                current_ = row;
                ++index;
                any = true;
            }
            if (!any && index < 0) {
                setAt(QSql::AfterLastRow);
                return false;
            }
            setAt(index);
            return true;
        }
        QVector<QVariant> row;
        while (stepRow(row))
            rows_.append(row);
        if (rows_.isEmpty()) {
            setAt(QSql::AfterLastRow);
            return false;
        }
        setAt(rows_.size() - 1);
        return true;
    }

    int size() override { return -1; }
    int numRowsAffected() override { return changes_; }

    QVariant lastInsertId() const override {
        if (isActive() && lastId_ != 0)
            return QVariant(static_cast<qlonglong>(lastId_));
        return QVariant();
    }

    QSqlRecord record() const override {
        if (!isActive() || !isSelect())
            return QSqlRecord();
        return record_;
    }

    void detachFromResultSet() override {
        if (stmt_)
            sqlite3_reset(stmt_);
        pendingRow_ = false;
        done_ = true;
    }

private:
    const QVector<QVariant>* currentRow() const {
        if (at() < 0)
            return nullptr;
        if (isForwardOnly())
            return &current_;
        return at() < rows_.size() ? &rows_.at(at()) : nullptr;
    }

    int bindOne(int index, const QVariant& v) {
        if (v.userType() == QMetaType::QString) {
            // Most values are text. Its UTF-8 is kept by the result until the statement's bindings
            // are cleared, so SQLite takes it without a copy of its own.
            const QString& text = *static_cast<const QString*>(v.constData());
            if (text.isNull())
                return sqlite3_bind_null(stmt_, index);
            boundText_.push_back(text.toUtf8());
            const QByteArray& utf8 = boundText_.back();
            return sqlite3_bind_text(stmt_, index, utf8.constData(), utf8.size(), SQLITE_STATIC);
        }
        if (v.userType() == qMetaTypeId<Utf8Text>()) {
            // Kept like a converted text: the bytes are shared, not copied.
            boundText_.push_back(static_cast<const Utf8Text*>(v.constData())->bytes);
            const QByteArray& utf8 = boundText_.back();
            return sqlite3_bind_text(stmt_, index, utf8.isNull() ? "" : utf8.constData(), utf8.size(), SQLITE_STATIC);
        }
        if (v.isNull())
            return sqlite3_bind_null(stmt_, index);
        switch (static_cast<int>(v.type())) {
        case QMetaType::Bool:
        case QMetaType::Int:
        case QMetaType::UInt:
        case QMetaType::Long:
        case QMetaType::LongLong:
        case QMetaType::Short:
        case QMetaType::UShort:
        case QMetaType::Char:
        case QMetaType::UChar:
        case QMetaType::SChar:
            return sqlite3_bind_int64(stmt_, index, v.toLongLong());
        case QMetaType::ULong:
        case QMetaType::ULongLong:
            return sqlite3_bind_int64(stmt_, index, static_cast<sqlite3_int64>(v.toULongLong()));
        case QMetaType::Double:
        case QMetaType::Float:
            return sqlite3_bind_double(stmt_, index, v.toDouble());
        case QMetaType::QByteArray: {
            const QByteArray b = v.toByteArray();
            return sqlite3_bind_blob(stmt_, index, b.constData(), b.size(), SQLITE_TRANSIENT);
        }
        default: {
            const QByteArray s = v.toString().toUtf8();
            return sqlite3_bind_text(stmt_, index, s.constData(), s.size(), SQLITE_TRANSIENT);
        }
        }
    }

    void readRow(QVector<QVariant>& out) const {
        out.resize(columns_);
        for (int c = 0; c < columns_; ++c) {
            switch (sqlite3_column_type(stmt_, c)) {
            case SQLITE_INTEGER:
                out[c] = QVariant(static_cast<qlonglong>(sqlite3_column_int64(stmt_, c)));
                break;
            case SQLITE_FLOAT:
                out[c] = QVariant(sqlite3_column_double(stmt_, c));
                break;
            case SQLITE_BLOB:
                out[c] = QVariant(QByteArray(static_cast<const char*>(sqlite3_column_blob(stmt_, c)),
                                             sqlite3_column_bytes(stmt_, c)));
                break;
            case SQLITE_NULL:
                out[c] = QVariant(QVariant::String);
                break;
            default:
                out[c] = QVariant(QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(stmt_, c)),
                                                    sqlite3_column_bytes(stmt_, c)));
                break;
            }
        }
    }

    // Next row into `out`; false at the end or on an error (which is then the last error).
    bool stepRow(QVector<QVariant>& out) {
        if (pendingRow_) {
            pendingRow_ = false;
            readRow(out);
            return true;
        }
        if (done_ || !stmt_)
            return false;
        const int rc = sqlite3_step(stmt_);
        if (rc == SQLITE_ROW) {
            readRow(out);
            return true;
        }
        done_ = true;
        if (rc != SQLITE_DONE) {
            const QString msg = sqliteMessage(drv_ ? drv_->db_ : nullptr, rc);
            setLastError(QSqlError(QStringLiteral("Unable to fetch row"), msg, QSqlError::StatementError,
                                   QString::number(rc)));
        }
        sqlite3_reset(stmt_);
        return false;
    }

    void buildRecord() {
        record_.clear();
        columns_ = sqlite3_column_count(stmt_);
        for (int c = 0; c < columns_; ++c) {
            const char* name = sqlite3_column_name(stmt_, c);
            QSqlField field(QString::fromUtf8(name ? name : ""),
                            declaredType(sqlite3_column_decltype(stmt_, c), sqlite3_column_type(stmt_, c)));
            record_.append(field);
        }
    }

    void clearRows() {
        rows_.clear();
        current_.clear();
        pendingRow_ = false;
        done_ = false;
        changes_ = 0;
        lastId_ = 0;
        setAt(QSql::BeforeFirstRow);
    }

    // The statement goes back to the connection's cache for the next prepare of the same text.
    void finalize() {
        if (stmt_) {
            if (drv_)
                drv_->giveBackStatement(sql_, stmt_);
            else
                sqlite3_finalize(stmt_);
            stmt_ = nullptr;
        }
        boundText_.clear();
    }

    const SqlCipherDriver* drv_;
    QVariantList allValues_;
    QVector<QVariant> allVector_;   // the values when they came as a vector (no node per value)
    bool useAllValues_ = false;
    bool allInVector_ = false;
    sqlite3_stmt* stmt_ = nullptr;
    // The UTF-8 of the text values bound now (their data does not move when the list grows).
    std::vector<QByteArray> boundText_;
    QByteArray sql_;
    QVector<QVector<QVariant>> rows_;
    QVector<QVariant> current_;
    QSqlRecord record_;
    int columns_ = 0;
    bool pendingRow_ = false;
    bool done_ = false;
    int changes_ = 0;
    sqlite3_int64 lastId_ = 0;
};

SqlCipherDriver::SqlCipherDriver(QObject* parent) : QSqlDriver(parent) {}

SqlCipherDriver::~SqlCipherDriver() { close(); }

bool SqlCipherDriver::hasFeature(DriverFeature f) const {
    switch (f) {
    case Transactions:
    case BLOB:
    case Unicode:
    case PreparedQueries:
    case PositionalPlaceholders:
    case LastInsertId:
    case SimpleLocking:
    case FinishQuery:
    case LowPrecisionNumbers:
        return true;
    default:
        return false;
    }
}

bool SqlCipherDriver::open(const QString& dbName, const QString&, const QString& password, const QString&, int,
                           const QString& connOpts) {
    if (isOpen())
        close();

    auto fail = [this](const QString& text, sqlite3* handle) {
        setLastError(QSqlError(QStringLiteral("Error opening database"), text, QSqlError::ConnectionError));
        if (handle)
            sqlite3_close(handle);
        setOpenError(true);
        return false;
    };

    if (!sqlite3_threadsafe())
        return fail(QStringLiteral("SQLite library built without thread safety"), nullptr);

    bool createKey = false;
    for (const QString& opt : connOpts.split(QLatin1Char(';'), Qt::SkipEmptyParts)) {
        if (opt.trimmed() == QLatin1String(kSqlCipherCreateKeyOption))
            createKey = true;
    }

    sqlite3* handle = nullptr;
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX | (createKey ? SQLITE_OPEN_CREATE : 0);
    int rc = sqlite3_open_v2(dbName.toUtf8().constData(), &handle, flags, walFrameVfsName());
    if (rc != SQLITE_OK)
        return fail(sqliteMessage(handle, rc), handle);

    if (!password.isEmpty()) {
        const QByteArray key = password.toUtf8();
        rc = sqlite3_key(handle, key.constData(), key.size());
        if (rc != SQLITE_OK)
            return fail(sqliteMessage(handle, rc), handle);
    }

    // The key is only tried when the first page is read: do it now so that a wrong key or a file
    // that is not a database fails here.
    char* err = nullptr;
    rc = sqlite3_exec(handle, "SELECT count(*) FROM sqlite_master;", nullptr, nullptr, &err);
    if (rc != SQLITE_OK) {
        const QString text = err ? QString::fromUtf8(err) : sqliteMessage(handle, rc);
        sqlite3_free(err);
        return fail(text, handle);
    }

    db_ = handle;
    setOpen(true);
    setOpenError(false);
    return true;
}

void SqlCipherDriver::close() {
    if (!isOpen() && !db_)
        return;
    {
        std::lock_guard<std::mutex> lk(resultsMu_);
        for (SqlCipherResult* r : results_)
            r->driverClosing();
        results_.clear();
    }
    {
        std::lock_guard<std::mutex> lk(statementsMu_);
        for (auto& kv : idleStatements_)
            sqlite3_finalize(kv.second);
        idleStatements_.clear();
    }
    if (db_) {
        sqlite3_close_v2(db_);
        db_ = nullptr;
    }
    setOpen(false);
    setOpenError(false);
}

QSqlResult* SqlCipherDriver::createResult() const { return new SqlCipherResult(this); }

sqlite3_stmt* SqlCipherDriver::takeStatement(const QByteArray& sql) const {
    std::lock_guard<std::mutex> lk(statementsMu_);
    auto it = idleStatements_.find(sql);
    if (it == idleStatements_.end())
        return nullptr;
    sqlite3_stmt* stmt = it->second;
    idleStatements_.erase(it);
    return stmt;
}

void SqlCipherDriver::giveBackStatement(const QByteArray& sql, sqlite3_stmt* stmt) const {
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    std::lock_guard<std::mutex> lk(statementsMu_);
    if (!db_ || idleStatements_.size() >= kIdleStatements) {
        sqlite3_finalize(stmt);
        return;
    }
    idleStatements_.emplace(sql, stmt);
}

void SqlCipherDriver::attach(SqlCipherResult* r) const {
    std::lock_guard<std::mutex> lk(resultsMu_);
    results_.insert(r);
}

void SqlCipherDriver::detach(SqlCipherResult* r) const {
    std::lock_guard<std::mutex> lk(resultsMu_);
    results_.erase(r);
}

bool SqlCipherDriver::runSimple(const char* sql, const QString& what, QSqlError::ErrorType type) {
    if (!isOpen() || !db_)
        return false;
    char* err = nullptr;
    const int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &err);
    if (rc != SQLITE_OK) {
        setLastError(QSqlError(what, err ? QString::fromUtf8(err) : sqliteMessage(db_, rc), type, QString::number(rc)));
        sqlite3_free(err);
        return false;
    }
    return true;
}

bool SqlCipherDriver::beginTransaction() {
    return runSimple("BEGIN", QStringLiteral("Unable to begin transaction"), QSqlError::TransactionError);
}

bool SqlCipherDriver::commitTransaction() {
    return runSimple("COMMIT", QStringLiteral("Unable to commit transaction"), QSqlError::TransactionError);
}

bool SqlCipherDriver::rollbackTransaction() {
    return runSimple("ROLLBACK", QStringLiteral("Unable to rollback transaction"), QSqlError::TransactionError);
}

QString SqlCipherDriver::escapeIdentifier(const QString& identifier, IdentifierType) const {
    QString res = identifier;
    if (!identifier.isEmpty() && !(identifier.startsWith(QLatin1Char('"')) && identifier.endsWith(QLatin1Char('"')))) {
        res.replace(QLatin1Char('"'), QLatin1String("\"\""));
        res.prepend(QLatin1Char('"')).append(QLatin1Char('"'));
    }
    return res;
}

namespace {

template <class Values>
bool bindAll(QSqlQuery& query, const Values& values) {
    const auto* result = dynamic_cast<const SqlCipherResult*>(query.result());
    if (!result)
        return false;
    // The query's own result object: Qt hands it out read-only only.
    const_cast<SqlCipherResult*>(result)->setAllValues(values);
    return true;
}

} // namespace

bool bindAllValues(QSqlQuery& query, const QVariantList& values) {
    return bindAll(query, values);
}

bool bindValueVector(QSqlQuery& query, const QVector<QVariant>& values) {
    return bindAll(query, values);
}

void registerSqlCipherDriver() {
    static std::once_flag once;
    std::call_once(once, [] {
        installSqlCipherPageCrypto();
        // Another driver binds such a value through its text.
        QMetaType::registerConverter<Utf8Text, QString>([](const Utf8Text& t) { return QString::fromUtf8(t.bytes); });
        QSqlDatabase::registerSqlDriver(QLatin1String(kSqlCipherDriverName),
                                        new QSqlDriverCreator<SqlCipherDriver>);
    });
}

} // namespace cv_mivo
