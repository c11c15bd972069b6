#include "console/app/mivo_message_texts.h"

#include "common/cv_log.h"
#include "common/qt/msg_catalog.h"

#include <gtest/gtest.h>

#include <QString>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>
#include "tests/support/log_capture.h"

using cv_common_qt::MsgCatalog;

namespace {

QString u(const char* s) { return QString::fromUtf8(s); }

using cv_test::LogCapture;

using cv_test::countOf;

// Registering twice changes no lookup result, so the lookup tests share one registration.
void registerOnce() {
    static const bool done = [] {
        LogCapture cap;
        cv_mivo::registerMivoMessageTexts();
        cap.take();
        return true;
    }();
    (void)done;
}

} // namespace

// The whole table registered once into an empty catalogue: in a process of its own (this program
// again, for this test alone), since other tests of the suite may have registered texts before.
TEST(MivoMessageTexts, RegistersTheWholeTableCleanly) {
    if (!std::getenv("CV_MIVO_TEXTS_ALONE")) {
        const std::string cmd =
            "CV_MIVO_TEXTS_ALONE=1 /proc/" + std::to_string(::getpid()) +
            "/exe --gtest_filter=MivoMessageTexts.RegistersTheWholeTableCleanly >/dev/null 2>&1 || "
            "CV_MIVO_TEXTS_ALONE=1 /proc/" + std::to_string(::getpid()) +
            "/exe --gtest_filter=MivoMessageTexts.RegistersTheWholeTableCleanly";
        EXPECT_EQ(std::system(cmd.c_str()), 0) << "the run alone failed (its output is above)";
        return;
    }
    LogCapture cap;
    cv_mivo::registerMivoMessageTexts();
    const std::string log = cap.take();
    EXPECT_NE(log.find("[WARN] MsgCatalog::selfCheck exactEntries= 249 prefixEntries= 10 byEnEntries= 195 "
                       "noDetailEntries= 0 duplicateOverwrites= 0 registerCount= 249 scopedEntries= 5 "
                       "scopedScopes= 1 scopedMissingBase= 0 scopedDuplicateOverwrites= 0 \n"),
              std::string::npos) << log;
    EXPECT_EQ(log.find("op msgkey"), std::string::npos) << log;
    EXPECT_EQ(log.find("skip ("), std::string::npos) << log;
    EXPECT_EQ(log.find("duplicate msgKey"), std::string::npos) << log;
    EXPECT_EQ(log.find("duplicate scope"), std::string::npos) << log;
}

TEST(MivoMessageTexts, KeysEnglishTextsAndRawErrorsResolve) {
    registerOnce();
    struct Case {
        const char* input;
        bool found;
        const char* key;    // expected key, or nullptr for "left untouched"
        const char* text;
    };
    const Case cases[] = {
        {"mivo.tray.quit", true, "mivo.tray.quit", "完全退出"},
        {"Quit", true, "mivo.tray.quit", "完全退出"},
        // English texts shared by two keys belong to the first registered.
        {"serviceId required", true, "mivo.service.create.serviceIdRequired", "缺少考试服务标识"},
        {"submit failed", true, "mivo.teacher.command.submitFailed", nullptr},
        {"reset failed", true, "mivo.teacher.retest.resetFailed", nullptr},
        // Raw English errors of the exam services.
        {"exam service is being created", true, "mivo.service.create.beingCreated", nullptr},
        {"service busy, please retry", true, "mivo.common.serviceRetry", nullptr},
        // The finish's and the archiving's outcomes.
        {"W_DrainTimeout", true, "mivo.service.finish.drainTimeout", nullptr},
        {"statistics failed, archived", true, "mivo.service.finish.archived",
         "服务已结束；考试数据未能删除，已归档保存，统计可能没有生成"},
        {"failed to clean archive dir", true, "mivo.service.archive.cleanFailed", nullptr},
        {"failed to create archive dir", true, "mivo.service.archive.mkdirFailed", nullptr},
        {"failed to archive service dir", true, "mivo.service.archive.moveFailed", nullptr},
        {"missing token", true, "mivo.auth.missingToken", "缺少访问令牌"},
        {"db open failed: disk I/O error", true, "mivo.common.dbOpenFailed", "数据库打开失败: disk I/O error"},
        {"localize paper failed: p1.png", true, "mivo.service.create.localizeFailed", "考试资料本地化失败: p1.png"},
        {"open service db failed: locked", true, "mivo.service.create.openDbFailed", "无法打开本地数据库: locked"},
        {"update service state failed: readonly", true, "mivo.teacher.service.stateUpdateFailed", "更新服务状态失败: readonly"},
        // The reason follows these two prefixes once, with no placeholder left over.
        {"syncData failed: timeout", true, "mivo.service.create.syncDataFailed", "同步考试数据失败: timeout"},
        {"close previous running service failed: svc-7", true, "mivo.service.create.closePrevFailed",
         "关闭上一运行服务失败: svc-7"},
        // Not reachable by these texts.
        {"sync failed: %1", false, nullptr, "sync failed: %1"},
        {"服务已中断", false, nullptr, "服务已中断"},
        {"mivo.no.such.key", false, nullptr, "mivo.no.such.key"},
        // Operation keys.
        {"apiOpInternal", true, "apiOpInternal", "内部错误"},
        {"apiOpVdiskUnavailable", true, "apiOpVdiskUnavailable",
         "虚拟盘符映射失败：请检查盘符 X 是否被占用，或改用管理员权限运行"},
    };
    for (const Case& c : cases) {
        QString text, key = u("<untouched>");
        EXPECT_EQ(MsgCatalog::lookup(u(c.input), &text, &key), c.found) << c.input;
        EXPECT_EQ(key, u(c.key ? c.key : "<untouched>")) << c.input;
        if (c.text) EXPECT_EQ(text, u(c.text)) << c.input;
        EXPECT_FALSE(text.isEmpty()) << c.input;
    }
}

TEST(MivoMessageTexts, ServiceCreationScopeHidesInnerErrors) {
    registerOnce();
    const QString scope = QString::fromLatin1(cv_mivo::kServiceCreateScope);
    struct Case {
        const char* scope;
        const char* input;
        const char* key;
        const char* text;
    };
    const Case cases[] = {
        {"mivo.service.create", "localize paper failed: p1.png", "mivo.service.create.localizeFailed", "客户端同步数据出错"},
        {"mivo.service.create", "open service db failed: locked", "mivo.service.create.openDbFailed", "客户端同步数据出错"},
        {"mivo.service.create", "populate failed: constraint", "mivo.service.create.populateFailed", "客户端同步数据出错"},
        {"mivo.service.create", "write session.json failed", "mivo.service.create.sessionWriteFailed", "客户端同步数据出错"},
        {"mivo.service.create", "material localization failed", "mivo.service.create.materialFailed", "客户端同步数据出错"},
        {"mivo.service.create", "mivo.service.create.failed", "mivo.service.create.failed", "创建考试服务失败"},
        {"mivo.service.create", "syncData failed: timeout", "mivo.service.create.syncDataFailed", "同步考试数据失败: timeout"},
        {"", "open service db failed: locked", "mivo.service.create.openDbFailed", "无法打开本地数据库: locked"},
    };
    EXPECT_EQ(scope, u("mivo.service.create"));
    for (const Case& c : cases) {
        QString text, key;
        EXPECT_TRUE(MsgCatalog::lookupScoped(u(c.scope), u(c.input), &text, &key)) << c.input;
        EXPECT_EQ(key, u(c.key)) << c.input;
        EXPECT_EQ(text, u(c.text)) << c.scope << " | " << c.input;
    }
}

TEST(MivoMessageTexts, OperationKeyListAndItsCheck) {
    const std::vector<const char*>& keys = cv_op::apiOpMessageKeys();
    ASSERT_EQ(keys.size(), 27u);
    EXPECT_STREQ(keys.front(), cv_op::kApiOpUnknownMode);
    EXPECT_STREQ(keys.front(), "apiOpUnknownMode");
    EXPECT_STREQ(keys[20], "apiOpInvalidRequest");
    EXPECT_STREQ(keys.back(), "apiOpVdiskUnavailable");
    EXPECT_EQ(&keys, &cv_op::apiOpMessageKeys());

    registerOnce();
    {
        LogCapture cap;
        EXPECT_EQ(cv_mivo::checkOpMessageKeys(keys), 0);
        EXPECT_EQ(cap.take(), "");
    }

    // One key without a text and one whose text is only the key itself.
    MsgCatalog::registerEntry(u("apiOpTestEcho"), u("apiOpTestEcho"), u("test echo"), u("测试"));
    std::vector<const char*> list = keys;
    list.push_back("apiOpTestUnregistered");
    list.push_back("apiOpTestEcho");
    LogCapture cap;
    EXPECT_EQ(cv_mivo::checkOpMessageKeys(list), 2);
    const std::string log = cap.take();
    EXPECT_EQ(countOf(log, "op msgkey has no user-facing text:"), 2) << log;
    EXPECT_EQ(countOf(log, "[WARN] op msgkey has no user-facing text: apiOpTestUnregistered \n"), 1) << log;
    EXPECT_EQ(countOf(log, "[WARN] op msgkey has no user-facing text: apiOpTestEcho \n"), 1) << log;
    EXPECT_EQ(countOf(log, "[WARN] op msgkey self-check failed, missing = 2 total = 29 \n"), 1) << log;
}
