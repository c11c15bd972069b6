// The Upyun purge API: tokens of the purge account, purge tasks whose progress reaches 100 after
// the set number of polls, and the token's deletion.
#include "tests/tools/central-sim/sim_test_client.h"

#include <ctime>

using namespace cv_sim_test;

class SimPurge : public SimTest {
protected:
    httplib::Result token(const std::string& password = "Sim0Api8") {
        const json body = {{"code", "tarnCode-2026-0101-000000"}, {"expired_at", std::time(nullptr) + 7200},
                           {"name", "tarn-0101-000000"}, {"password", password}, {"scope", "cache"},
                           {"username", "cvsimapi"}};
        return client->Post("/upyun/oauth/tokens", body.dump(), "application/json");
    }
    httplib::Headers bearer(const std::string& t) { return {{"Authorization", "Bearer " + t}}; }
};

TEST_F(SimPurge, TokenPurgeProgressAndDeletion) {
    EXPECT_EQ(token("wrong")->status, 401);
    httplib::Result t = token();
    ASSERT_TRUE(t);
    ASSERT_EQ(t->status, 200) << t->body;
    const std::string access = parse(t)["access_token"];
    EXPECT_EQ(parse(t)["name"], "tarn-0101-000000");

    control("POST", "/__sim/upyun/purge", {{"pollsToFinish", 1}, {"urls", {{"http://cdn/b", 3}}}});
    EXPECT_EQ(client->Post("/upyun/purge", json({{"bucket", "cv-sim-bucket"}, {"urls", "x"}}).dump(), "application/json")->status, 401);
    httplib::Result p = client->Post("/upyun/purge", bearer(access),
                                     json({{"bucket", "cv-sim-bucket"}, {"urls", "http://cdn/a\nhttp://cdn/b"}}).dump(),
                                     "application/json");
    ASSERT_EQ(p->status, 200) << p->body;
    const json tasks = parse(p)["result"];
    ASSERT_EQ(tasks.size(), 2u);
    const std::string ids = std::to_string(tasks[0]["task_id"].get<int64_t>()) + "," +
                            std::to_string(tasks[1]["task_id"].get<int64_t>());

    const json first = parse(client->Get(("/upyun/purge?task_ids=" + ids).c_str(), bearer(access)))["result"];
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(first[0]["progress"], 100);
    EXPECT_EQ(first[1]["progress"], 33);
    EXPECT_EQ(parse(client->Get(("/upyun/purge?task_ids=" + ids + ",999").c_str(), bearer(access)))["result"].size(), 2u);
    EXPECT_EQ(parse(client->Get(("/upyun/purge?task_ids=" + ids).c_str(), bearer(access)))["result"][1]["progress"], 100);

    EXPECT_EQ(client->Delete("/upyun/oauth/tokens?name=other", bearer(access))->status, 404);
    httplib::Result d = client->Delete("/upyun/oauth/tokens?name=tarn-0101-000000", bearer(access));
    EXPECT_EQ(parse(d)["result"], true);
    EXPECT_EQ(client->Get(("/upyun/purge?task_ids=" + ids).c_str(), bearer(access))->status, 401);
    EXPECT_TRUE(control("GET", "/__sim/upyun/purge")["tokens"].empty());
}
