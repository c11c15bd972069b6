#include "common/update/updater_files.h"

#include "common/update/install_record.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <string>

namespace {

cv_update::Journal sampleJournal(const std::string& phase) {
    cv_update::Journal j;
    j.txid = "0123456789abcdef";
    j.phase = phase;
    j.root = "/opt/lab/cv_mivo";
    j.newTree = "/opt/lab/.cv_mivo.cv_new.0123456789abcdef";
    j.oldTree = "/opt/lab/.cv_mivo.cv_old.0123456789abcdef";
    j.current = {"3.0.0", "1"};
    j.target = {"3.0.1", "2"};
    j.switchedAt = 1800000000000;
    return j;
}

TEST(UpdaterJournal, WrittenWithThePreviousContentAsBackupAndReadBack) {
    cv_test::TempDir tmp;
    const cv_update::UpdatePaths paths(tmp.file("install"), tmp.file("data"), "cv_mivo");
    ASSERT_TRUE(cv_update::writeJournal(paths, sampleJournal("switching")));
    EXPECT_FALSE(cv_test::fileExists(paths.journalBak()));
    ASSERT_TRUE(cv_update::writeJournal(paths, sampleJournal("switched")));
    cv_update::Journal j, bak;
    ASSERT_TRUE(cv_update::readJournal(paths, &j));
    EXPECT_EQ(j.phase, "switched");
    EXPECT_EQ(j.target.version, "3.0.1");
    EXPECT_EQ(j.switchedAt, 1800000000000);
    ASSERT_TRUE(cv_update::parseJournal(cv_test::readFile(paths.journalBak()), &bak));
    EXPECT_EQ(bak.phase, "switching");

    // A torn journal falls back to the backup; with neither there is none.
    ASSERT_TRUE(cv_test::writeFile(paths.journalJson(), "{\"schema\":1,"));
    ASSERT_TRUE(cv_update::readJournal(paths, &j));
    EXPECT_EQ(j.phase, "switching");
    EXPECT_TRUE(cv_update::removeJournal(paths));
    EXPECT_FALSE(cv_update::readJournal(paths, &j));
}

TEST(UpdaterJournal, RefusesWhatIsNotAJournal) {
    const std::string good =
        "{\"schema\":1,\"txid\":\"0123456789abcdef\",\"phase\":\"healthy\",\"root\":\"/r\",\"new_tree\":\"/n\","
        "\"old_tree\":\"/o\",\"current\":{\"version\":\"1.0.0\",\"build\":\"1\"},"
        "\"target\":{\"version\":\"1.0.1\",\"build\":\"2\"},\"switched_at_ms\":5,\"updated_at\":6}";
    cv_update::Journal j;
    ASSERT_TRUE(cv_update::parseJournal(good, &j));
    auto with = [&](const std::string& from, const std::string& to) {
        std::string t = good;
        t.replace(t.find(from), from.size(), to);
        return t;
    };
    for (const char* phase : {"switching", "switched", "rolling_back"}) {
        EXPECT_TRUE(cv_update::parseJournal(with("healthy", phase), &j)) << phase;
        EXPECT_EQ(j.phase, phase);
    }
    const std::string bad[] = {
        "", "[]", "null", with("\"schema\":1", "\"schema\":2"), with("healthy", "committed"),
        with("0123456789abcdef", "../../etc"), with("\"root\":\"/r\"", "\"root\":\"\""),
        with("\"switched_at_ms\":5", "\"switched_at_ms\":\"5\""), with(",\"updated_at\":6", ""),
    };
    for (const std::string& t : bad) EXPECT_FALSE(cv_update::parseJournal(t, &j)) << t;
}

TEST(UpdaterHandOffReaders, DecisionAndDrainDone) {
    cv_update::Decision d;
    EXPECT_TRUE(cv_update::parseDecision(
        "{\"schema\":1,\"app\":\"cv_mivo\",\"txid\":\"t\",\"action\":\"apply\",\"at\":1}", &d));
    EXPECT_EQ(d.action, "apply");
    for (const char* t : {"{\"schema\":1,\"app\":\"cv_mivo\",\"txid\":\"t\",\"action\":\"later\",\"at\":1}",
                          "{\"schema\":2,\"app\":\"cv_mivo\",\"txid\":\"t\",\"action\":\"apply\",\"at\":1}",
                          "{\"schema\":1,\"app\":\"cv_mivo\",\"action\":\"apply\",\"at\":1}", "apply"})
        EXPECT_FALSE(cv_update::parseDecision(t, &d)) << t;

    std::string txid;
    int64_t at = 0;
    EXPECT_TRUE(cv_update::parseDrainDone("{\"txid\":\"abc\",\"at\":7}", &txid, &at));
    EXPECT_EQ(txid, "abc");
    EXPECT_EQ(at, 7);
    for (const char* t : {"{\"txid\":\"\",\"at\":7}", "{\"txid\":\"abc\"}", "{\"txid\":1,\"at\":7}", ""})
        EXPECT_FALSE(cv_update::parseDrainDone(t, &txid, &at)) << t;
}

TEST(UpdaterHandOffReaders, HealthRecord) {
    cv_update::HealthRecord h;
    const std::string base = "{\"schema\":1,\"app\":\"cv_mivo\",\"txid\":\"t\",\"nonce\":\"n\",\"version\":\"3.0.1\","
                             "\"build\":\"b\",\"install_version\":\"3.0.1\",\"install_build\":%B,"
                             "\"checks\":%C,\"at\":9}";
    auto make = [&](const std::string& build, const std::string& checks) {
        std::string t = base;
        t.replace(t.find("%B"), 2, build);
        t.replace(t.find("%C"), 2, checks);
        return t;
    };
    struct Case {
        std::string build, checks;
        bool parses, healthy;
        std::string installBuild;
    } cases[] = {
        {"20261201000000", "{\"a\":true,\"b\":true}", true, true, "20261201000000"},
        {"\"20261201000000\"", "{\"a\":true}", true, true, "20261201000000"},
        {"1", "{\"a\":true,\"b\":false}", true, false, "1"},
        {"1", "{\"a\":\"true\"}", true, false, "1"},
        {"1", "{}", true, false, "1"},
        {"1", "[]", false, false, ""},
        {"null", "{\"a\":true}", false, false, ""},
    };
    for (const Case& c : cases) {
        h = cv_update::HealthRecord();
        EXPECT_EQ(cv_update::parseHealthRecord(make(c.build, c.checks), &h), c.parses) << c.build << c.checks;
        if (!c.parses) continue;
        EXPECT_EQ(h.allChecksTrue, c.healthy) << c.checks;
        EXPECT_EQ(h.installBuild, c.installBuild);
    }
}

TEST(UpdaterStatusFile, ReadBackByTheConsole) {
    cv_test::TempDir tmp;
    cv_update::UpdateStatus st;
    st.app = "cv_mivo";
    st.txid = "abc";
    st.phase = "downloading";
    st.kind = "in_place";
    st.target = {"3.0.1", "2"};
    st.hasProgress = true;
    st.progressTotal = 100;
    st.progressPercent = 40;
    st.updateTierUsed = 2;
    st.updatedAt = 12345;
    ASSERT_TRUE(cv_update::writeStatusFile(tmp.file("status.json"), st));
    cv_update::UpdateStatus back;
    std::string err;
    ASSERT_EQ(cv_update::readStatus(tmp.file("status.json"), &back, &err), cv_update::StatusReadStatus::Ok) << err;
    EXPECT_EQ(back.phase, "downloading");
    EXPECT_EQ(back.progressPercent, 40);
    EXPECT_EQ(back.updateTierUsed, 2);
    EXPECT_EQ(back.updatedAt, 12345);
    EXPECT_EQ(back.target.version, "3.0.1");

    cv_update::VersionRef r;
    ASSERT_TRUE(cv_update::writeRejectedTarget(tmp.file("rejected.json"), {"3.0.1", "2"}));
    ASSERT_TRUE(cv_update::parseRejectedTarget(cv_test::readFile(tmp.file("rejected.json")), &r));
    EXPECT_EQ(r.version + " " + r.build, "3.0.1 2");

    const std::string a = cv_update::newTxid(), b = cv_update::newTxid();
    EXPECT_EQ(a.size(), 16u);
    EXPECT_NE(a, b);
}

TEST(InstallRecordWriter, RoundTripsThroughTheReader) {
    cv_test::TempDir tmp;
    cv_update::InstallRecord rec;
    rec.installId = "00112233-4455-6677-8899-aabbccddeeff";
    rec.app = "cv_mivo";
    rec.secondText = "stable";
    rec.thirdText = "installer";
    rec.versionA = {3, 0, 1, 20261201000000ull};
    rec.versionB = {1, 2, 3, 4};
    rec.firstWord = 7;
    rec.secondWord = 8;
    std::string err;
    ASSERT_TRUE(cv_update::writeInstallRecord(tmp.file(".cv_install"), rec, &err)) << err;
    cv_update::InstallRecord back;
    ASSERT_EQ(cv_update::readInstallRecord(tmp.file(".cv_install"), &back), cv_update::InstallRecordStatus::Ok);
    EXPECT_EQ(back.installId, rec.installId);
    EXPECT_EQ(back.app, "cv_mivo");
    EXPECT_EQ(back.thirdText, "installer");
    EXPECT_EQ(back.versionA.build, 20261201000000ull);
    EXPECT_EQ(back.versionB.patch, 3u);
    EXPECT_EQ(back.secondWord, 8u);
    const cv_update::InstallInfo info = cv_update::installRecordOf(tmp.path(), "cv_mivo", "?", "?");
    EXPECT_EQ(info.version + " " + info.build, "3.0.1 20261201000000");

    struct Bad {
        const char* name;
        cv_update::InstallRecord rec;
    };
    cv_update::InstallRecord big = rec, empty = rec, id = rec;
    big.versionA.major = 1000;
    empty.secondText.clear();
    id.installId = "xyz";
    for (const Bad& b : {Bad{"version part", big}, Bad{"empty text", empty}, Bad{"install id", id}})
        EXPECT_FALSE(cv_update::writeInstallRecord(tmp.file("bad"), b.rec, &err)) << b.name;
    EXPECT_FALSE(cv_test::fileExists(tmp.file("bad")));
}

} // namespace
