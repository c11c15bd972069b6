// Exam materials: the material-URL pattern and file names as tables, localisation of a text into
// a folder, and mirroring into the service's reserve and served folders against the simulator.

#include "tests/console/cloud/platform_test_support.h"

#include "console/app/config/mivo_path_cfg.h"
#include "console/cloud/material_service.h"
#include "console/cloud/material_urls.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>

using namespace cloudtest;
using cv_mivo::MivoPathCfg;

namespace {

std::string hash16(const std::string& url) {
    return QCryptographicHash::hash(QByteArray::fromStdString(url), QCryptographicHash::Sha256)
        .toHex()
        .left(16)
        .toStdString();
}

const char kUser[] = "T2026001";
const char kService[] = "26121501";

} // namespace

TEST(MaterialUrls, PatternFindsDistinctMaterialUrls) {
    struct Case {
        const char* text;
        std::vector<std::string> urls;
    };
    const Case cases[] = {
        {"see http://h/a.png and http://h/a.png again", {"http://h/a.png"}},
        {"<img src=\"http://h/a.png?v=2\">", {"http://h/a.png"}},
        {"http://h/a.pngx http://h/b.png_x", {}},
        {"http://h/a.png_enz, http://h/Doc.DOCX_ENZ.", {"http://h/a.png_enz", "http://h/Doc.DOCX_ENZ"}},
        {"HTTPS://H/A.PNG http://h/a.png", {"HTTPS://H/A.PNG", "http://h/a.png"}},
        {"'http://h/x y.doc' http://h/t.txt ftp://h/f.zip", {}},
        {"http://h/a.b.c.xlsx#frag http://h/m.mp3 http://h/v.mp4 http://h/s.svg http://h/w.wps http://h/e.et "
         "http://h/d.dps http://h/p.pptx http://h/q.ppt http://h/r.xls http://h/j.jpg http://h/x.enz",
         {"http://h/a.b.c.xlsx", "http://h/m.mp3", "http://h/v.mp4", "http://h/s.svg", "http://h/w.wps", "http://h/e.et",
          "http://h/d.dps", "http://h/p.pptx", "http://h/q.ppt", "http://h/r.xls", "http://h/j.jpg", "http://h/x.enz"}},
        {"file:///etc/a.png qrc:/b.png", {}},
        {"", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::vector<std::string> got;
        for (const QString& u : cv_mivo::extractMaterialUrls(q(c.text))) got.push_back(s(u));
        EXPECT_EQ(got, c.urls);
    }
}

TEST(MaterialUrls, FileNamesFromDigestAndSuffix) {
    struct Case {
        const char* url;
        const char* suffix;
    };
    const Case cases[] = {
        {"http://h/files/Report.DOCX", "docx"},
        {"http://h/files/task.docx_enz", "docx_enz"},
        {"http://h/a.png?v=2#top", "png"},
        {"http://h/dir.v2/photo", "bin"},
        {"http://h/", "bin"},
        {"http://h/%E6%96%87%E4%BB%B6.PNG", "png"},
        {"http://h/a%2Eb%2Ejpg", "jpg"},   // the decoded path decides
        {"https://h/x.tar.gz", "gz"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(s(cv_mivo::materialFileName(c.url)), hash16(c.url) + "." + c.suffix);
    }
    // Letter case makes another URL, so another name.
    EXPECT_NE(cv_mivo::materialFileName("http://h/A.png"), cv_mivo::materialFileName("http://h/a.png"));
}

// Replacement goes match by match: a URL that begins a longer one, or sits inside one, leaves
// the longer one whole.
TEST(MaterialUrls, ReplacementKeepsLongerUrlsWhole) {
    const QMap<QString, QString> map{{"http://h/x.doc", "A"}, {"http://h/a.png", "B"}, {"http://h/y.zip", "C"}};
    struct Case {
        const char* text;
        const char* result;
    };
    const Case cases[] = {
        {"http://h/x.doc http://h/x.docx", "A http://h/x.docx"},
        {"http://h/a.png_enz|http://h/a.png?v=1|http://h/a.png", "http://h/a.png_enz|B?v=1|B"},
        {"http://h/go?u=http://h/y.zip", "http://h/go?u=http://h/y.zip"},
        {"\"http://h/y.zip\" http://h/y.zip", "\"C\" C"},
        {"no urls", "no urls"},
    };
    for (const Case& c : cases) EXPECT_EQ(s(cv_mivo::replaceMaterialUrls(c.text, map)), c.result) << c.text;
    EXPECT_EQ(s(cv_mivo::replaceMaterialUrls("http://h/x.doc", {})), "http://h/x.doc");
}

class MaterialTest : public CloudSimTest {
protected:
    std::string material(const std::string& name) const { return base() + "/materials/" + name; }
    QString reserveDir() const { return MivoPathCfg::instance().materialsSubDir(kUser, kService); }
    QString servedDir() const { return MivoPathCfg::instance().urlfileDir(kService); }
    std::string fixtureBytes(const std::string& name) const {
        return cv_test::readFile(cv_test::sourceDir() + "/tools/central-sim/fixtures/materials/" + name);
    }
};

TEST_F(MaterialTest, LocalizeDownloadsOnceAndReplacesEveryOccurrence) {
    cv_test::TempDir folder("cvloc");
    const std::string docx = material("office-task.docx");
    const std::string missing = material("missing.png");
    const std::string text = "a " + docx + " b " + docx + " c " + docx + "?v=1 d " + missing;
    QString out;
    LogCapture log;
    onThread([&] { out = cv_mivo::localizeMaterialUrls(q(text), q(folder.path()), 3); });
    const std::string lines = log.take();
    const std::string name = s(cv_mivo::materialFileName(q(docx)));
    EXPECT_EQ(s(out), "a " + name + " b " + name + " c " + name + "?v=1 d " + missing);
    EXPECT_EQ(cv_test::readFile(folder.file(name)), fixtureBytes("office-task.docx"));
    EXPECT_EQ(calls("/materials/office-task.docx").size(), 1u);
    // A 404 is not retried within a download; the failed URL stays, is named in the warning and is
    // tried again in the second pass (the first one changed the text), which changes nothing.
    EXPECT_EQ(calls("/materials/missing.png").size(), 2u);
    EXPECT_NE(lines.find("SyncMaterial: download failed, keep url " + missing), std::string::npos) << lines;

    // Present files are used without any request; with every download failing one pass ends it.
    control("DELETE", "/__sim/journal");
    onThread([&] { out = cv_mivo::localizeMaterialUrls(q(docx), q(folder.path()), 3); });
    EXPECT_EQ(s(out), name);
    onThread([&] { out = cv_mivo::localizeMaterialUrls(q(missing + " " + missing), q(folder.path()), 3); });
    EXPECT_EQ(s(out), missing + " " + missing);
    EXPECT_TRUE(calls("/materials/office-task.docx").empty());
    EXPECT_EQ(calls("/materials/missing.png").size(), 1u);
    EXPECT_EQ(s(cv_mivo::localizeMaterialUrls(q(docx), q(folder.path()), 0)), docx);

    // Present files of two URLs of which one begins the other: each becomes its own name.
    const QString shortUrl = "http://h/r.doc", longUrl = "http://h/r.docx";
    for (const QString& u : {shortUrl, longUrl})
        ASSERT_TRUE(cv_test::writeFile(folder.file(s(cv_mivo::materialFileName(u))), "x"));
    EXPECT_EQ(cv_mivo::localizeMaterialUrls(shortUrl + " " + longUrl, q(folder.path()), 3),
              cv_mivo::materialFileName(shortUrl) + " " + cv_mivo::materialFileName(longUrl));
}

TEST_F(MaterialTest, MirrorsIntoReserveAndServedFolders) {
    const std::string docx = material("office-task.docx");
    const std::string other = base() + "/materials/readme.txt";
    const std::string text = "{\"a\":\"" + docx + "\",\"b\":\"" + docx + "\",\"c\":\"" + docx + "\",\"d\":\"" + other + "\"}";
    QString out;
    cv_mivo::MirroredMaterials pairs;
    bool ok = false;
    onThread([&] { ok = cv_mivo::mirrorMaterialsInText(q(text), kUser, kService, &out, &pairs); });
    ASSERT_TRUE(ok);
    const QString name = cv_mivo::materialFileName(q(docx));
    const QString local = MivoPathCfg::instance().materialHttpUrl(kService, name);
    EXPECT_EQ(s(local), std::string(MivoPathCfg::kMaterialPlaceholderBase) + "/urlfile/" + kService + "/" + s(name));
    EXPECT_EQ(s(out), "{\"a\":\"" + s(local) + "\",\"b\":\"" + s(local) + "\",\"c\":\"" + s(local) + "\",\"d\":\"" +
                          other + "\"}");
    ASSERT_EQ(pairs.size(), 1);
    EXPECT_EQ(s(pairs.value(local)), docx);
    EXPECT_EQ(calls("/materials/office-task.docx").size(), 1u);
    const std::string bytes = fixtureBytes("office-task.docx");
    EXPECT_EQ(cv_test::readFile(s(QDir(reserveDir()).filePath(name))), bytes);
    const QFileInfo served(QDir(servedDir()).filePath(name));
    EXPECT_TRUE(served.isFile() && !served.isSymLink());
    EXPECT_EQ(cv_test::readFile(s(served.filePath())), bytes);

    // Both copies there: no network access and no copy, the same material URL.
    control("DELETE", "/__sim/journal");
    QString again;
    onThread([&] { again = cv_mivo::mirrorMaterialUrl(q(docx), kUser, kService); });
    EXPECT_EQ(again, local);
    EXPECT_TRUE(journal().empty());
}

TEST_F(MaterialTest, MirroringKeepsLongerUrlsWhole) {
    ASSERT_TRUE(client->Put("/__sim/materials/report.doc", "doc", "application/msword"));
    ASSERT_TRUE(client->Put("/__sim/materials/report.docx", "docx", "application/octet-stream"));
    const std::string doc = material("report.doc"), docx = material("report.docx");
    QString out;
    cv_mivo::MirroredMaterials pairs;
    bool ok = false;
    onThread([&] { ok = cv_mivo::mirrorMaterialsInText(q(doc + " " + docx), kUser, kService, &out, &pairs); });
    ASSERT_TRUE(ok);
    const QString docLocal = MivoPathCfg::instance().materialHttpUrl(kService, cv_mivo::materialFileName(q(doc)));
    const QString docxLocal = MivoPathCfg::instance().materialHttpUrl(kService, cv_mivo::materialFileName(q(docx)));
    EXPECT_EQ(out, docLocal + " " + docxLocal);
    EXPECT_EQ(pairs.size(), 2);
}

TEST_F(MaterialTest, EncryptedDocumentsAreCopiedByteForByte) {
    std::string enz;
    for (int i = 0; i < 4096; ++i) enz.push_back(static_cast<char>(i * 37 % 256));
    ASSERT_TRUE(client->Put("/__sim/materials/paper.docx_enz", enz, "application/octet-stream"));
    QString local;
    onThread([&] { local = cv_mivo::mirrorMaterialUrl(q(material("paper.docx_enz")), kUser, kService); });
    ASSERT_FALSE(local.isEmpty());
    EXPECT_TRUE(local.endsWith(".docx_enz"));
    const QString name = local.mid(local.lastIndexOf('/') + 1);
    EXPECT_EQ(cv_test::readFile(s(QDir(reserveDir()).filePath(name))), enz);
    EXPECT_EQ(cv_test::readFile(s(QDir(servedDir()).filePath(name))), enz);
}

TEST_F(MaterialTest, FailuresEndTheMirror) {
    // The second URL cannot be downloaded: false, the first pair is kept and its files stay.
    const std::string first = material("web-banner.png");
    const std::string second = material("gone.zip");
    QString out;
    cv_mivo::MirroredMaterials pairs;
    bool ok = true;
    LogCapture log;
    onThread([&] { ok = cv_mivo::mirrorMaterialsInText(q(first + " " + second), kUser, kService, &out, &pairs); });
    std::string lines = log.take();
    EXPECT_FALSE(ok);
    ASSERT_EQ(pairs.size(), 1);
    EXPECT_EQ(s(pairs.first()), first);
    EXPECT_TRUE(QFileInfo::exists(QDir(reserveDir()).filePath(cv_mivo::materialFileName(q(first)))));
    EXPECT_NE(lines.find("SyncService: material download failed, url= " + second), std::string::npos) << lines;

    struct Case {
        const char* url;
        const char* user;
        const char* service;
        const char* line;
    };
    const std::string local = "file://" + dataRoot.file("secret.png");
    ASSERT_TRUE(cv_test::writeFile(dataRoot.file("secret.png"), "local file"));
    const Case cases[] = {
        // Only http and https: Qt would read a local file and the console would publish it.
        {local.c_str(), kUser, kService, "SyncService: material download failed, url="},
        {"qrc:/config/cloud-upyun.json", kUser, kService, "SyncService: material download failed, url="},
        {"http://h/a.png", kUser, "a/b", "SyncService: reserve dir empty, userCode= T2026001 serviceId= a/b"},
        {"http://h/a.png", "..", kService, "SyncService: reserve dir empty, userCode= .."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        LogCapture caseLog;
        QString result = "x";
        onThread([&] { result = cv_mivo::mirrorMaterialUrl(c.url, c.user, c.service); });
        lines = caseLog.take();
        EXPECT_TRUE(result.isEmpty());
        EXPECT_NE(lines.find(c.line), std::string::npos) << lines;
    }
    const QString servedSecret = QDir(servedDir()).filePath(cv_mivo::materialFileName(q(local)));
    EXPECT_FALSE(QFileInfo::exists(servedSecret));
}

TEST_F(MaterialTest, LocalizeAllChecksIdsAndLocalizesTheThreeSets) {
    {
        LogCapture log;
        cv_mivo::MaterialSet out;
        EXPECT_TRUE(cv_mivo::MaterialService::instance().localizeAll(kUser, kService, {}, &out));
        EXPECT_TRUE(QFileInfo(reserveDir()).isDir());
        EXPECT_NE(log.take().find("MaterialService::localizeAll: done, questions= 0 papers= 0 photos= 0"),
                  std::string::npos);
    }
    {
        LogCapture log;
        EXPECT_FALSE(cv_mivo::MaterialService::instance().localizeAll("../x", kService, {}, nullptr));
        EXPECT_NE(log.take().find("MaterialService::localizeAll: invalid id pair, userCode= ../x"), std::string::npos);
    }

    cv_mivo::MaterialSet in;
    const std::string banner = material("web-banner.png");
    in.questions.insert("900701", q("{\"content\":\"<img src=\\\"" + banner + "\\\">\"}"));
    in.papers.insert("5001", q("{\"title\":\"p\"}"));
    in.photos.insert("S2026001", q(material("photo-S2026001.png")));
    in.photos.insert("S2026003", QString());
    cv_mivo::MaterialSet out;
    bool ok = false;
    onThread([&] { ok = cv_mivo::MaterialService::instance().localizeAll(kUser, kService, in, &out); });
    ASSERT_TRUE(ok);
    const QString bannerName = cv_mivo::materialFileName(q(banner));
    EXPECT_EQ(s(out.questions.value("900701")), "{\"content\":\"<img src=\\\"" + s(bannerName) + "\\\">\"}");
    EXPECT_EQ(s(out.papers.value("5001")), "{\"title\":\"p\"}");
    EXPECT_EQ(out.photos.size(), 1);
    EXPECT_EQ(out.photos.value("S2026001"), cv_mivo::materialFileName(q(material("photo-S2026001.png"))));
    EXPECT_TRUE(QFileInfo::exists(QDir(reserveDir()).filePath(out.photos.value("S2026001"))));

    // A photo that is not an http(s) address fails like a failed download.
    cv_mivo::MaterialSet bad;
    bad.photos.insert("S2026002", q("file://" + dataRoot.file("x.png")));
    cv_mivo::MaterialSet badOut;
    LogCapture log;
    onThread([&] { ok = cv_mivo::MaterialService::instance().localizeAll(kUser, kService, bad, &badOut); });
    const std::string lines = log.take();
    EXPECT_FALSE(ok);
    EXPECT_NE(lines.find("MaterialService::localizeAll: photo download failed, student= S2026002"), std::string::npos)
        << lines;
    EXPECT_NE(lines.find("MaterialService::localizeAll: failed, userCode= T2026001"), std::string::npos);
    EXPECT_TRUE(badOut.photos.isEmpty());
}
