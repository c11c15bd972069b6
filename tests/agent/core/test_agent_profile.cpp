#include "agent/core/agent_profile.h"

#include <gtest/gtest.h>

using cv_agent::AgentProfile;

TEST(AgentProfile, DefaultConstructedRecordIsEmpty) {
    const AgentProfile p;
    EXPECT_TRUE(p.appId.empty());
    EXPECT_TRUE(p.iniFileName.empty());
    EXPECT_EQ(p.localPort, 0);
    EXPECT_EQ(p.teacherPort, 0);
    EXPECT_TRUE(p.proxies.empty());
    EXPECT_TRUE(p.knownTeacherPorts.empty());
    EXPECT_FALSE(p.relayAllowGet);
    EXPECT_FALSE(p.enableHttpServer);
    EXPECT_FALSE(p.askConsoleForExamActivity);
}

TEST(AgentProfile, ThisProductsValues) {
    const AgentProfile p = cv_agent::defaultAgentProfile();
    EXPECT_EQ(p.appId, "cv_agent_mivo");
    EXPECT_EQ(p.displayName, "Quorin学生端");
    EXPECT_EQ(p.productTitle, "Quorin学生端");
    EXPECT_EQ(p.localPort, 29295);
    EXPECT_EQ(p.teacherPort, 29292);
    EXPECT_EQ(p.knownTeacherPorts, (std::vector<int32_t>{29291, 29292, 29293, 29294}));
    EXPECT_TRUE(p.proxies.empty());
    EXPECT_EQ(p.releaseManifestRoute, "/api/mivo/agent/release/manifest");
    EXPECT_EQ(p.reportRoute, "/api/mivo/agent/report");
    EXPECT_EQ(p.opUploadRoute, "/api/mivo/student/op/ques/upload");
    EXPECT_EQ(p.opInfoRoute, "/api/mivo/student/op/ques/info");
    EXPECT_EQ(p.opEngineUploadRoute, "/api/mivo/student/op/ques/upload");
    EXPECT_EQ(p.localRelayPrefix, "/local/mivo/student/");
    EXPECT_EQ(p.teacherRelayPrefix, "/api/mivo/student/");
    EXPECT_TRUE(p.relayTailWhitelist.empty());
    EXPECT_FALSE(p.relayAllowGet);
    EXPECT_TRUE(p.defaultTeacherHost.empty());
    EXPECT_EQ(p.iniFileName, "cv_agent_mivo.ini");
    EXPECT_EQ(p.logFileName, "agent_mivo.log");
    EXPECT_EQ(p.windowClassBase, "mivo_student");
    EXPECT_EQ(p.singleInstanceKey, "agent.active");
    EXPECT_TRUE(p.enableHttpServer);
    EXPECT_FALSE(p.askConsoleForExamActivity) << "this product's console does not answer it";
    EXPECT_TRUE(p.version.empty());
    EXPECT_TRUE(p.build.empty());
}

TEST(AgentProfile, KnownPortsReplaceProxiesAndRepeatCleanly) {
    AgentProfile p;
    p.proxies.push_back({"/x/", 1});
    p.knownTeacherPorts = {7};
    p.setKnownTeacherPorts();
    p.setKnownTeacherPorts();
    EXPECT_TRUE(p.proxies.empty());
    EXPECT_EQ(p.knownTeacherPorts, (std::vector<int32_t>{29291, 29292, 29293, 29294}));
}

TEST(AgentProfile, HyphenatedIdAndIndependentCopies) {
    AgentProfile p = cv_agent::defaultAgentProfile();
    EXPECT_EQ(p.appIdHyphenated(), "cv-agent-mivo");
    AgentProfile plain;
    plain.appId = "plain";
    EXPECT_EQ(plain.appIdHyphenated(), "plain");

    AgentProfile copy = p;
    copy.proxies.push_back({"/p/", 2});
    copy.displayName = "other";
    EXPECT_TRUE(p.proxies.empty());
    EXPECT_EQ(p.displayName, "Quorin学生端");
}
