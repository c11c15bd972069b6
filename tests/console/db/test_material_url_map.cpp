// material_url_map: outside the service schema, created on demand, a missing table read as no rows.

#include "console/db/material_url_map.h"
#include "console/db/db_scope_guards.h"
#include "console/db/service_db_schema.h"

#include "db_test_support.h"

#include <gtest/gtest.h>

using cv_mivo::DbManager;
using dbtest::qs;

TEST(MaterialUrlMap, CreatedOnDemandAndReadInOrder) {
    DbManager& db = dbtest::manager();
    cv_test::TempDir dir("cvmap");
    const QString name = QStringLiteral("map_test");
    ASSERT_TRUE(db.registerConnection(name, qs(dir.file("service.db")), cv_mivo::serviceDbSchema(), true))
        << db.lastError().toStdString();

    // A new service file has no such table, and reading it is not an error.
    QList<QPair<QString, QString>> rows{{"stale", "stale"}};
    ASSERT_TRUE(cv_mivo::loadMaterialUrlMap(db, name, &rows));
    EXPECT_TRUE(rows.isEmpty());

    {
        cv_mivo::DbTransactionGuard tx(name, db);
        ASSERT_TRUE(tx.active());
        ASSERT_TRUE(cv_mivo::ensureMaterialUrlMapTable(db, name));
        ASSERT_TRUE(cv_mivo::ensureMaterialUrlMapTable(db, name));   // IF NOT EXISTS
        EXPECT_TRUE(cv_mivo::putMaterialUrlMapping(db, name, "http://l/b", "http://r/b", 10));
        EXPECT_TRUE(cv_mivo::putMaterialUrlMapping(db, name, "http://l/a", "http://r/a", 11));
        EXPECT_TRUE(cv_mivo::putMaterialUrlMapping(db, name, "http://l/b", "http://r/b2", 12));   // replaces
        ASSERT_TRUE(tx.commit());
    }
    ASSERT_TRUE(cv_mivo::loadMaterialUrlMap(db, name, &rows));
    ASSERT_EQ(rows.size(), 2);
    QMap<QString, QString> byLocal;
    for (const auto& r : rows) byLocal.insert(r.first, r.second);
    EXPECT_EQ(byLocal.value("http://l/a"), "http://r/a");
    EXPECT_EQ(byLocal.value("http://l/b"), "http://r/b2");
    EXPECT_FALSE(db.execute(name, QStringLiteral("INSERT INTO material_url_map (local_url, remote_url, create_secs) "
                                                 "VALUES ('x', NULL, 1)")));   // remote_url NOT NULL
    db.releaseConnection(name);

    // Reopening checks only the schema's tables: the extra table is no reason to refuse the file.
    ASSERT_TRUE(db.registerConnection(name, qs(dir.file("service.db")), cv_mivo::serviceDbSchema(), false))
        << db.lastError().toStdString();
    ASSERT_TRUE(cv_mivo::loadMaterialUrlMap(db, name, &rows));
    EXPECT_EQ(rows.size(), 2);
    db.releaseConnection(name);
    EXPECT_FALSE(cv_mivo::loadMaterialUrlMap(db, name, &rows));   // no such connection
}
