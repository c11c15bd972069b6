#include "common/qt/msg_catalog.h"

#include "common/cv_log.h"

#include <gtest/gtest.h>

#include <QString>

#include <functional>
#include <map>
#include <regex>
#include <string>
#include "tests/support/log_capture.h"

using cv_common_qt::MsgCatalog;

// The catalogue is process-wide and only grows, so every test uses keys, English texts and
// prefixes of its own, and counters are compared before and after.

namespace {

QString u(const char* s) { return QString::fromUtf8(s); }

using cv_test::LogCapture;

using Counters = std::map<std::string, long>;

Counters selfCheckCounters(std::string* line = nullptr) {
    LogCapture cap;
    MsgCatalog::selfCheck();
    const std::string log = cap.take();
    Counters c;
    const std::regex item("(\\w+)= (\\d+) ");
    for (auto it = std::sregex_iterator(log.begin(), log.end(), item); it != std::sregex_iterator(); ++it)
        c[(*it)[1].str()] = std::stol((*it)[2].str());
    if (line) *line = log;
    return c;
}

long delta(const Counters& before, const Counters& after, const std::string& name) {
    return after.at(name) - before.at(name);
}

struct Result {
    bool found;
    QString text;
    QString key;
    QString detail;
};

Result lookup(const QString& input) {
    Result r{false, QString(), u("<untouched>"), u("<untouched>")};
    r.found = MsgCatalog::lookup(input, &r.text, &r.key, &r.detail);
    return r;
}

Result lookupScoped(const QString& scope, const QString& input) {
    Result r{false, QString(), u("<untouched>"), u("<untouched>")};
    r.found = MsgCatalog::lookupScoped(scope, input, &r.text, &r.key, &r.detail);
    return r;
}

} // namespace

TEST(MsgCatalog, SelfCheckLineNamesEveryCounter) {
    std::string line;
    const Counters c = selfCheckCounters(&line);
    EXPECT_NE(line.find("[WARN] MsgCatalog::selfCheck exactEntries= "), std::string::npos) << line;
    for (const char* name : {"exactEntries", "prefixEntries", "byEnEntries", "noDetailEntries",
                             "duplicateOverwrites", "registerCount", "scopedEntries", "scopedScopes",
                             "scopedMissingBase", "scopedDuplicateOverwrites"}) {
        EXPECT_EQ(c.count(name), 1u) << name << " in " << line;
    }
}

TEST(MsgCatalog, ReRegistrationCountsOnlyRealChanges) {
    const Counters before = selfCheckCounters();
    {
        LogCapture cap;
        MsgCatalog::registerEntry(u("t.rereg.key"), u("重复"), u("t-rereg first"), QString());
        MsgCatalog::registerEntry(u("t.rereg.key"), u("重复"), u("t-rereg first"), QString());
        EXPECT_EQ(cap.take(), "");   // identical: silent
    }
    const Counters middle = selfCheckCounters();
    EXPECT_EQ(delta(before, middle, "registerCount"), 1);
    EXPECT_EQ(delta(before, middle, "duplicateOverwrites"), 0);
    EXPECT_EQ(delta(before, middle, "noDetailEntries"), 1);

    {
        LogCapture cap;
        MsgCatalog::registerEntry(u("t.rereg.key"), u("重复"), u("t-rereg second"), u("说明"));
        const std::string log = cap.take();
        EXPECT_NE(log.find("[WARN] MsgCatalog::registerEntry: duplicate msgKey, overwrite with different text t.rereg.key "),
                  std::string::npos) << log;
    }
    const Counters after = selfCheckCounters();
    EXPECT_EQ(delta(before, after, "registerCount"), 2);
    EXPECT_EQ(delta(before, after, "duplicateOverwrites"), 1);
    EXPECT_EQ(delta(before, after, "exactEntries"), 1);
    EXPECT_EQ(delta(before, after, "noDetailEntries"), 0);
    EXPECT_EQ(delta(before, after, "byEnEntries"), 2);
    // The old English text still leads to the key, and both give the new entry.
    for (const char* en : {"t-rereg first", "t-rereg second"}) {
        const Result r = lookup(u(en));
        EXPECT_TRUE(r.found) << en;
        EXPECT_EQ(r.key, u("t.rereg.key")) << en;
        EXPECT_EQ(r.detail, u("说明")) << en;
    }
}

TEST(MsgCatalog, IncompleteRegistrationsAreSkippedWithAWarning) {
    const Counters before = selfCheckCounters();
    struct Case {
        std::function<void()> call;
        const char* warning;
    };
    const Case cases[] = {
        {[] { MsgCatalog::registerEntry(QString(), u("中"), u("t-skip en")); },
         "MsgCatalog::registerEntry: skip (empty msgKey/zh/en)"},
        {[] { MsgCatalog::registerEntry(u("t.skip.noZh"), QString(), u("t-skip en")); },
         "MsgCatalog::registerEntry: skip (empty msgKey/zh/en) t.skip.noZh"},
        {[] { MsgCatalog::registerEntry(u("t.skip.noEn"), u("中"), QString()); },
         "MsgCatalog::registerEntry: skip (empty msgKey/zh/en) t.skip.noEn"},
        {[] { MsgCatalog::registerPrefix(u("t-skip prefix"), QString(), u("t.skip.p")); },
         "MsgCatalog::registerPrefix: skip (empty prefix/zhPrefix) t-skip prefix"},
        {[] { MsgCatalog::registerPrefix(QString(), u("前缀"), u("t.skip.p")); },
         "MsgCatalog::registerPrefix: skip (empty prefix/zhPrefix)"},
        {[] { MsgCatalog::registerScopedEntry(QString(), u("t.skip.s"), u("中"), u("t-skip s")); },
         "MsgCatalog::registerScopedEntry: skip (empty scope/msgKey/zh/en)"},
        {[] { MsgCatalog::registerScopedEntry(u("t.skip.scope"), u("t.skip.s"), u("中"), QString()); },
         "MsgCatalog::registerScopedEntry: skip (empty scope/msgKey/zh/en) t.skip.scope t.skip.s"},
    };
    for (const Case& c : cases) {
        LogCapture cap;
        c.call();
        const std::string log = cap.take();
        EXPECT_NE(log.find(std::string("[WARN] ") + c.warning), std::string::npos) << log;
    }
    const Counters after = selfCheckCounters();
    for (const auto& kv : before) EXPECT_EQ(after.at(kv.first), kv.second) << kv.first;
    EXPECT_FALSE(lookup(u("t-skip en")).found);
}

TEST(MsgCatalog, ReverseIndexTakesOnlyUsableEnglishTexts) {
    MsgCatalog::registerEntry(u("t.rev.placeholder"), u("文件下载失败：%1"), u("t-rev download failed: %1"), u("d"));
    MsgCatalog::registerEntry(u("t.rev.first"), u("第一"), u("t-rev shared"), u("d1"));
    MsgCatalog::registerEntry(u("t.rev.second"), u("第二"), u("t-rev shared"), u("d2"));
    MsgCatalog::registerEntry(u("t.rev.same"), u("中英相同"), u("中英相同"), u("d"));
    MsgCatalog::registerEntry(u("t.rev.nodetail"), u("无说明"), u("t-rev no detail"), QString());

    struct Case {
        const char* input;
        bool found;
        const char* text;
        const char* key;
        const char* detail;
    };
    const Case cases[] = {
        // A placeholder text is no index entry and, without a prefix rule, no hit at all.
        {"t-rev download failed: %1", false, "t-rev download failed: %1", "<untouched>", "<untouched>"},
        {"t.rev.placeholder", true, "文件下载失败：%1", "t.rev.placeholder", "d"},
        {"t-rev shared", true, "第一", "t.rev.first", "d1"},
        {"t.rev.second", true, "第二", "t.rev.second", "d2"},
        {"中英相同", false, "中英相同", "<untouched>", "<untouched>"},
        {"t.rev.same", true, "中英相同", "t.rev.same", "d"},
        {"t-rev no detail", true, "无说明", "t.rev.nodetail", "t-rev no detail"},   // detail falls back to English
        {"t-rev unknown text", false, "t-rev unknown text", "<untouched>", "<untouched>"},
    };
    for (const Case& c : cases) {
        const Result r = lookup(u(c.input));
        EXPECT_EQ(r.found, c.found) << c.input;
        EXPECT_EQ(r.text, u(c.text)) << c.input;
        EXPECT_EQ(r.key, u(c.key)) << c.input;
        EXPECT_EQ(r.detail, u(c.detail)) << c.input;
    }
    // Null outputs are allowed.
    EXPECT_TRUE(MsgCatalog::lookup(u("t-rev shared"), nullptr, nullptr, nullptr));
}

TEST(MsgCatalog, PrefixRulesKeepTheRestOfTheRawText) {
    MsgCatalog::registerPrefix(u("t db open failed"), u("数据库打开失败"), u("t.common.dbOpenFailed"));
    MsgCatalog::registerPrefix(u("t keyless failed"), u("无键失败"), QString());
    MsgCatalog::registerPrefix(u("t first"), u("先注册"), u("t.first"));
    MsgCatalog::registerPrefix(u("t first longer"), u("后注册"), u("t.longer"));

    struct Case {
        const char* input;
        bool found;
        const char* text;
        const char* key;
    };
    const Case cases[] = {
        {"t db open failed: disk I/O error", true, "数据库打开失败: disk I/O error", "t.common.dbOpenFailed"},
        {"t db open failed", true, "数据库打开失败", "t.common.dbOpenFailed"},
        {"t db open failed  trailing ", true, "数据库打开失败  trailing ", "t.common.dbOpenFailed"},
        {"T db open failed: x", false, "T db open failed: x", "<untouched>"},
        {"x t db open failed", false, "x t db open failed", "<untouched>"},
        {"t keyless failed: why", true, "无键失败: why", "t keyless failed"},
        {"t first longer one", true, "先注册 longer one", "t.first"},
    };
    for (const Case& c : cases) {
        const Result r = lookup(u(c.input));
        EXPECT_EQ(r.found, c.found) << c.input;
        EXPECT_EQ(r.text, u(c.text)) << c.input;
        EXPECT_EQ(r.key, u(c.key)) << c.input;
        EXPECT_EQ(r.detail, u("<untouched>")) << c.input;
        EXPECT_EQ(MsgCatalog::translate(u(c.input)), u(c.text)) << c.input;
    }
}

TEST(MsgCatalog, ScopedLookupOverridesByResolvedKey) {
    const QString scope = u("t.scope.create");
    MsgCatalog::registerEntry(u("t.sc.openDb"), u("无法打开本地数据库"), u("t-sc open db failed: %1"), u("基础说明"));
    MsgCatalog::registerEntry(u("t.sc.plain"), u("普通"), u("t-sc plain"), u("普通说明"));
    MsgCatalog::registerEntry(u("t.sc.byEn"), u("英文基础"), u("t-sc by english"), u("英文说明"));
    MsgCatalog::registerPrefix(u("t-sc open db failed"), u("无法打开本地数据库"), u("t.sc.openDb"));
    MsgCatalog::registerPrefix(u("t-sc raw failed"), u("原始失败"), u("t.sc.rawOnly"));
    MsgCatalog::registerScopedEntry(scope, u("t.sc.openDb"), u("客户端同步数据出错"), u("t-sc client sync"), u("特化说明"));
    MsgCatalog::registerScopedEntry(scope, u("t.sc.byEn"), u("英文特化"), u("t-sc by english scoped"), QString());
    MsgCatalog::registerScopedEntry(scope, u("t.sc.only"), u("仅作用域"), u("t-sc only"), u("仅说明"));

    struct Case {
        const char* scope;
        const char* input;
        bool found;
        const char* text;
        const char* key;
        const char* detail;
    };
    const Case cases[] = {
        {"t.scope.create", "t-sc open db failed: boom", true, "客户端同步数据出错", "t.sc.openDb", "特化说明"},
        {"", "t-sc open db failed: boom", true, "无法打开本地数据库: boom", "t.sc.openDb", "<untouched>"},
        {"t.scope.other", "t-sc open db failed: boom", true, "无法打开本地数据库: boom", "t.sc.openDb", "<untouched>"},
        {"t.scope.create", "t.sc.openDb", true, "客户端同步数据出错", "t.sc.openDb", "特化说明"},
        {"t.scope.create", "t.sc.plain", true, "普通", "t.sc.plain", "普通说明"},
        {"t.scope.create", "t-sc by english", true, "英文特化", "t.sc.byEn", "t-sc by english scoped"},
        {"t.scope.create", "t.sc.only", true, "仅作用域", "t.sc.only", "仅说明"},
        {"", "t.sc.only", false, "t.sc.only", "<untouched>", "<untouched>"},
        {"t.scope.create", "t-sc raw failed: x", true, "原始失败: x", "t.sc.rawOnly", "<untouched>"},
        {"t.scope.create", "t-sc nothing", false, "t-sc nothing", "<untouched>", "<untouched>"},
    };
    for (const Case& c : cases) {
        const Result r = lookupScoped(u(c.scope), u(c.input));
        EXPECT_EQ(r.found, c.found) << c.scope << " | " << c.input;
        EXPECT_EQ(r.text, u(c.text)) << c.scope << " | " << c.input;
        EXPECT_EQ(r.key, u(c.key)) << c.scope << " | " << c.input;
        EXPECT_EQ(r.detail, u(c.detail)) << c.scope << " | " << c.input;
    }
}

TEST(MsgCatalog, ScopedCountersAndMissingBase) {
    const Counters before = selfCheckCounters();
    MsgCatalog::registerEntry(u("t.scc.base"), u("基础"), u("t-scc base"), u("d"));
    MsgCatalog::registerScopedEntry(u("t.scc.scope"), u("t.scc.base"), u("特化"), u("t-scc scoped"), u("d"));
    MsgCatalog::registerScopedEntry(u("t.scc.scope"), u("t.scc.orphan"), u("孤立"), u("t-scc orphan"), u("d"));
    {
        LogCapture cap;
        // Counted and logged even when nothing changes.
        MsgCatalog::registerScopedEntry(u("t.scc.scope"), u("t.scc.base"), u("特化"), u("t-scc scoped"), u("d"));
        const std::string log = cap.take();
        EXPECT_NE(log.find("[WARN] MsgCatalog::registerScopedEntry: duplicate scope/msgKey, overwrite t.scc.scope t.scc.base "),
                  std::string::npos) << log;
    }
    const Counters after = selfCheckCounters();
    EXPECT_EQ(delta(before, after, "scopedEntries"), 2);
    EXPECT_EQ(delta(before, after, "scopedScopes"), 1);
    EXPECT_EQ(delta(before, after, "scopedMissingBase"), 1);
    EXPECT_EQ(delta(before, after, "scopedDuplicateOverwrites"), 1);
    EXPECT_EQ(delta(before, after, "registerCount"), 1);   // scoped stores do not count
    EXPECT_EQ(delta(before, after, "byEnEntries"), 1);     // nor are they reverse-indexed
    EXPECT_FALSE(lookup(u("t-scc scoped")).found);
}

TEST(MsgCatalog, TranslateGivesChineseOrTheInput) {
    MsgCatalog::registerEntry(u("t.tr.quit"), u("完全退出"), u("t-tr Quit"), u("d"));
    EXPECT_EQ(MsgCatalog::translate(u("t.tr.quit")), u("完全退出"));
    EXPECT_EQ(MsgCatalog::translate(u("t-tr Quit")), u("完全退出"));
    EXPECT_EQ(MsgCatalog::translate(u("t.tr.unknown")), u("t.tr.unknown"));
    EXPECT_EQ(MsgCatalog::translate(QString()), QString());
}
