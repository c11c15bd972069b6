#include "agent/core/agent_msg_catalog.h"

#include "op/api_op_message_keys.h"

#include <gtest/gtest.h>

#include <set>

using cv_agent::AgentMsgCatalog;

TEST(AgentMsgCatalog, LookupRules) {
    AgentMsgCatalog c;
    c.add("a.key", "中文", "english", "note");
    c.add("empty.zh", "", "en", "note");
    EXPECT_EQ(c.text("a.key"), "中文");
    EXPECT_EQ(c.text("missing.key"), "missing.key");
    EXPECT_EQ(c.text("empty.zh"), "") << "a registered empty text is returned, not the key";
    EXPECT_EQ(c.text(nullptr), "");

    EXPECT_TRUE(c.find("a.key")) << "no outputs still answers";
    std::string zh = "keep", en = "keep", desc = "keep";
    EXPECT_FALSE(c.find("missing.key", &zh, &en, &desc));
    EXPECT_FALSE(c.find(nullptr, &zh));
    EXPECT_EQ(zh + en + desc, "keepkeepkeep");
    EXPECT_TRUE(c.find("a.key", nullptr, &en, &desc));
    EXPECT_EQ(en, "english");
    EXPECT_EQ(desc, "note");
}

TEST(AgentMsgCatalog, DuplicateReplacesAllTextsAndIsCounted) {
    AgentMsgCatalog c;
    c.add("k", "一", "one", "d1");
    c.add("k", "二", "two", "d2");
    c.add(nullptr, "空键", "empty key", "");
    std::string zh, en, desc;
    ASSERT_TRUE(c.find("k", &zh, &en, &desc));
    EXPECT_EQ(zh + en + desc, "二twod2");
    const AgentMsgCatalog::Counters n = c.selfCheck();
    EXPECT_EQ(n.entries, 2u);
    EXPECT_EQ(n.registerCount, 3u);
    EXPECT_EQ(n.duplicateOverwrites, 1u);
    EXPECT_EQ(n.emptyKey, 1u);
    EXPECT_EQ(n.emptyText, 0u);
}

TEST(AgentMsgCatalog, RegistrationGivesEveryEntryOnceAndEveryOpKeyHasText) {
    cv_agent::AgentProfile profile = cv_agent::defaultAgentProfile();
    AgentMsgCatalog c;
    EXPECT_EQ(cv_agent::registerAgentMessages(profile, c), 0);
    const AgentMsgCatalog::Counters n = c.selfCheck();
    EXPECT_EQ(n.entries, 165u);
    EXPECT_EQ(n.registerCount, 165u);
    EXPECT_EQ(n.duplicateOverwrites, 0u);
    EXPECT_EQ(n.emptyKey, 0u);
    EXPECT_EQ(n.emptyText, 0u);
    for (const char* key : cv_op::apiOpMessageKeys()) EXPECT_TRUE(c.find(key)) << key;
    EXPECT_EQ(cv_op::apiOpMessageKeys().size(), 27u);

    struct Row {
        const char* key;
        std::string zh;
    };
    const Row rows[] = {
        {"agent.tray.appTitle", "Quorin学生端"},
        {"agent.app.tooltip", "Quorin学生端"},
        {"agent.tray.started", "Quorin学生端服务已启动"},
        {"agent.tray.alreadyRunning", "Quorin学生端服务正在运行，无需重复启动。"},
        {"agent.quit.confirm.body", "确定要完全退出Quorin学生端吗？"},
        {"agent.about.body", "Quorin学生端 v3.0\n学生机本地服务\n\n"},
        {"agent.app.name", "cv_agent_mivo"},
        {"agent.app.id", "cv-agent-mivo"},
        {"agent.info.services", "\n已启动服务(services): "},
        {"agent.cli.opt.port", "  --port <port>             本地监听端口（默认："},
        {"apiOpSessionBusy", "上一场作答未结束，请稍候或重启本地服务"},
        {"apiOpRoleNotAllowed", "当前角色无法使用该方式"},
        {"apiOpNotInWhitelist", "该接口不在本地中转白名单内"},
    };
    for (const Row& r : rows) EXPECT_EQ(c.text(r.key), r.zh) << r.key;
    std::string desc;
    ASSERT_TRUE(c.find("agent.err.guardInitFailed", nullptr, nullptr, &desc));
    EXPECT_EQ(desc, "单实例守卫创建失败（非\"已有实例\"）；调用方须非 0 退出");

    // The display name comes from the profile, the about text's version does not.
    profile.displayName = "Other";
    profile.version = "9.9.9";
    AgentMsgCatalog other;
    cv_agent::registerAgentMessages(profile, other);
    EXPECT_EQ(other.text("agent.tray.started"), "Other服务已启动");
    EXPECT_EQ(other.text("agent.about.body"), "Other v3.0\n学生机本地服务\n\n");
}

TEST(AgentMsgCatalog, OpKeyCheckCountsMissingAndSelfNamedTexts) {
    AgentMsgCatalog c;
    cv_agent::registerAgentMessages(cv_agent::defaultAgentProfile(), c);
    c.add(cv_op::kApiOpInternal, cv_op::kApiOpInternal, "x", "x");   // a text equal to its key
    c.add(cv_op::kApiOpUploadFailed, "", "x", "x");                   // an empty text
    EXPECT_EQ(cv_agent::checkOpMessageKeys(c), 2);
    AgentMsgCatalog empty;
    EXPECT_EQ(cv_agent::checkOpMessageKeys(empty), 27);
}
