// The console's client configuration in the agent: validation, the snapshot (compact, the read
// limit, back at the next start as "disk"), every failure of a fetch, one refresh at a time, and
// many concurrent fetches and refreshes ending with the file equal to the values in force.
#include "agent/core/client_cfg.h"

#include "agent/core/agent_profile.h"
#include "agent/core/config_loader.h"
#include "tests/agent/core/agent_core_fixture.h"
#include "tests/agent/core/stand_in_console.h"
#include "tests/common/loopback_servers.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

using namespace cv_agent;
using nlohmann::json;

namespace {

struct ClientCfgTest : cv_agent_test::AgentCoreFixture {
    cv_agent_test::StandInConsole console;
    std::unique_ptr<ConfigLoader> loader;
    std::unique_ptr<ClientCfg> client;
    std::string snapshot = root.file("snap/agent_client_config.json");

    void SetUp() override {
        AgentCoreFixture::SetUp();
        std::filesystem::create_directories(root.file("snap"));
        useTeacher("127.0.0.1", console.port());
    }
    void useTeacher(const std::string& host, int port) {
        AgentProfile p = defaultAgentProfile();
        p.teacherPort = port;
        loader = std::make_unique<ConfigLoader>(p);
        if (!host.empty()) loader->applyCommandLine(host, 0, "", {});
        client = std::make_unique<ClientCfg>(loader.get());
        client->setSnapshotPath(snapshot);
        client->setClock([] { return int64_t(1800000000); });
    }
    std::string where() const { return "127.0.0.1:" + std::to_string(console.port()); }
};

TEST(ClientCfgValidation, Table) {
    struct Case {
        const char* input;
        const char* kept;
        const char* warnings;
    };
    const Case cases[] = {
        {R"({"webpage":{"open_mode":"kiosk"},"service":{"shortcutKeyBlacklist":{"enabled":false}},"extra":1})",
         R"({"service":{"shortcutKeyBlacklist":{"enabled":false}},"webpage":{"open_mode":"kiosk"}})", ""},
        {R"({"webpage":{"open_mode":"app ","x":1}})", "{}", " webpage.open_mode invalid;"},
        {R"({"webpage":{"open_mode":"KIOSK"}})", "{}", " webpage.open_mode invalid;"},
        {R"({"webpage":{"open_mode":2}})", "{}", " webpage.open_mode invalid;"},
        {R"({"webpage":"kiosk"})", "{}", " webpage not object;"},
        {R"({"webpage":{}})", "{}", ""},
        {R"({"service":{"shortcutKeyBlacklist":true}})", "{}", " service.shortcutKeyBlacklist.enabled invalid;"},
        {R"({"service":{"shortcutKeyBlacklist":{"enabled":"false"}}})", "{}",
         " service.shortcutKeyBlacklist.enabled invalid;"},
        {R"({"service":{"processBlacklist":{"enabled":false}}})", "{}", ""},
        {R"({"service":[1]})", "{}", ""},
        {R"([1,2])", "{}", "config not object;"},
        {R"({"webpage":{"open_mode":"app"},"service":{"shortcutKeyBlacklist":1}})", R"({"webpage":{"open_mode":"app"}})",
         " service.shortcutKeyBlacklist.enabled invalid;"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        std::string warnings;
        EXPECT_EQ(validateClientConfig(json::parse(c.input), &warnings).dump(), c.kept);
        EXPECT_EQ(warnings, c.warnings);
    }
}

TEST(ClientCfgReplies, IsErrorReplyTable) {
    const std::pair<const char*, bool> cases[] = {
        {R"({"code":"0"})", false}, {R"({"code":"1"})", true},  {R"({"code":0})", true},
        {R"({"code":null})", true}, {R"({"msg":"x"})", false},  {R"([{"code":"1"}])", false},
        {"not json", false},        {"", false},                {R"({"code":"0","data":{}})", false},
    };
    for (const auto& c : cases) EXPECT_EQ(isErrorReply(c.first), c.second) << c.first;
}

TEST(ClientCfgSnapshot, FetchedAtTable) {
    const std::pair<const char*, int64_t> cases[] = {
        {R"({"fetchedAt":1700000000})", 1700000000}, {R"({"fetchedAt":1700000000.9})", 1700000000},
        {R"({"fetchedAt":"1700000000"})", 0},        {R"({})", 0},
        {R"({"fetchedAt":-5})", -5},                 {R"({"fetchedAt":1e300})", INT64_MAX},
    };
    for (const auto& c : cases) EXPECT_EQ(readSnapshotFetchedAt(json::parse(c.first)), c.second) << c.first;
}

TEST_F(ClientCfgTest, FetchKeepsTwoValuesWritesACompactSnapshotAndTheNextStartReadsItFromDisk) {
    console.config(R"({"webpage":{"open_mode":"kiosk","theme":"dark"},)"
                   R"("service":{"shortcutKeyBlacklist":{"enabled":false},"processBlacklist":{"enabled":false}},)"
                   R"("other":{"a":1}})");
    ASSERT_TRUE(client->fetch(500));
    EXPECT_EQ(client->openMode(), "kiosk");
    EXPECT_FALSE(client->serviceEnabled("shortcutKeyBlacklist", true));
    EXPECT_TRUE(client->serviceEnabled("processBlacklist", true)) << "only the shortcut blacklist is remote";
    EXPECT_EQ(client->source(), "remote");
    EXPECT_EQ(client->fetchedAt(), 1800000000);
    EXPECT_EQ(client->lastError(), "");
    const std::string expected = R"({"config":{"service":{"shortcutKeyBlacklist":{"enabled":false}},)"
                                 R"("webpage":{"open_mode":"kiosk"}},"fetchedAt":1800000000,"source":")" +
                                 where() + "\"}";
    EXPECT_EQ(cv_test::readFile(snapshot), expected);
    EXPECT_NE(log().find("[ClientCfg] fetched from " + where() + " exists=true openMode=kiosk"), std::string::npos)
        << log();

    // An identical document leaves the file alone.
    const auto before = std::filesystem::last_write_time(snapshot);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(client->fetch(500));
    EXPECT_EQ(std::filesystem::last_write_time(snapshot), before);

    // The next start.
    ClientCfg next(loader.get());
    next.setSnapshotPath(snapshot);
    EXPECT_EQ(next.source(), "ini");
    next.loadSnapshot();
    EXPECT_EQ(next.source(), "disk");
    EXPECT_EQ(next.openMode(), "kiosk");
    EXPECT_EQ(next.fetchedAt(), 1800000000);
    EXPECT_FALSE(next.serviceEnabled("shortcutKeyBlacklist", true));
    EXPECT_NE(log().find("[ClientCfg] snapshot loaded: source=disk openMode=kiosk fetchedAt=1800000000"),
              std::string::npos);

    // The console no longer has a configuration: the INI values apply again, also after a restart.
    console.reply(200, R"({"code":"0","data":{"exists":false,"readError":false}})");
    ASSERT_TRUE(client->fetch(500));
    EXPECT_EQ(client->openMode(), "");
    EXPECT_TRUE(client->serviceEnabled("shortcutKeyBlacklist", true));
    EXPECT_EQ(cv_test::readFile(snapshot), R"({"config":{},"fetchedAt":1800000000,"source":")" + where() + "\"}");
}

TEST_F(ClientCfgTest, SnapshotReadTable) {
    const std::string pad16384 = [] {
        // {"config":{},"fetchedAt":5,"source":"xxx..."} of exactly 16384 bytes.
        const std::string head = R"({"config":{"webpage":{"open_mode":"app"}},"fetchedAt":5,"source":")";
        return head + std::string(16384 - head.size() - 2, 'x') + "\"}";
    }();
    struct Case {
        const char* label;
        std::string bytes;   // "<none>": no file
        const char* source;
        const char* mode;
        int64_t at;
        const char* lastError;
    };
    const Case cases[] = {
        {"missing", "<none>", "ini", "", 0, ""},
        {"16384 bytes are read", pad16384, "disk", "app", 5, ""},
        {"16385 bytes are not", pad16384 + " ", "ini", "", 0, "snapshot too large"},
        {"not JSON", "{config", "ini", "", 0, "snapshot parse failed"},
        {"an array", "[1]", "ini", "", 0, "snapshot parse failed"},
        {"config not an object", R"({"config":3,"fetchedAt":7})", "disk", "", 7, ""},
        {"bad fields dropped", R"({"config":{"webpage":{"open_mode":"full"}},"fetchedAt":7.5})", "disk", "", 7, ""},
        {"float time", R"({"config":{"webpage":{"open_mode":"kiosk"}},"fetchedAt":12.9})", "disk", "kiosk", 12, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::filesystem::remove(snapshot);
        if (c.bytes != "<none>") ASSERT_TRUE(cv_test::writeFile(snapshot, c.bytes));
        ClientCfg cfg(loader.get());
        cfg.setSnapshotPath(snapshot);
        cfg.setLastError("before");
        cfg.loadSnapshot();
        EXPECT_EQ(cfg.source(), c.source);
        EXPECT_EQ(cfg.openMode(), c.mode);
        EXPECT_EQ(cfg.fetchedAt(), c.at);
        EXPECT_EQ(cfg.lastError(), c.lastError);
        if (c.bytes != "<none>") EXPECT_EQ(cv_test::readFile(snapshot), c.bytes) << "a snapshot is never rewritten on load";
    }
    EXPECT_NE(log().find("[ClientCfg] snapshot too large (16385B), ignored; INI values apply:"), std::string::npos)
        << log();
    EXPECT_NE(log().find("[ClientCfg] snapshot ignored fields:  webpage.open_mode invalid;"), std::string::npos);
}

TEST_F(ClientCfgTest, EachFailureSetsItsErrorAndKeepsTheValuesInForce) {
    struct Case {
        const char* label;
        int status;
        std::string body;
        std::string lastError;
        std::string logPart;
    };
    const std::vector<Case> cases = {
        {"status", 503, "{}", "http 503", "[ClientCfg] http 503 from " + where() + "; keeping source=remote"},
        {"not json", 200, "<html>", "malformed response", "[ClientCfg] malformed response from " + where()},
        {"code 1", 200, R"({"code":"1","data":{}})", "malformed response", ""},
        {"code number", 200, R"({"code":0,"data":{}})", "malformed response", ""},
        {"data not object", 200, R"({"code":"0","data":[]})", "malformed response", ""},
        {"read error", 200, R"({"code":"0","data":{"readError":true,"exists":true,"config":{}}})",
         "teacher config read error", "[ClientCfg] teacher reports readError; snapshot kept"},
        {"no config", 200, R"({"code":"0","data":{"exists":true}})", "config field missing",
         "[ClientCfg] exists=true but config missing; snapshot kept"},
        {"config not object", 200, R"({"code":"0","data":{"exists":true,"config":"x"}})", "config field missing", ""},
    };
    console.config(R"({"webpage":{"open_mode":"kiosk"}})");
    ASSERT_TRUE(client->fetch(500));
    const std::string kept = cv_test::readFile(snapshot);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        console.reply(c.status, c.body);
        EXPECT_FALSE(client->fetch(500));
        EXPECT_EQ(client->lastError(), c.lastError);
        EXPECT_EQ(client->openMode(), "kiosk");
        EXPECT_EQ(client->source(), "remote");
        EXPECT_EQ(cv_test::readFile(snapshot), kept);
        if (!c.logPart.empty()) EXPECT_NE(log().find(c.logPart), std::string::npos) << log();
    }

    // No connection, and no teacher host at all.
    const int closed = loopback::closedPort();
    AgentProfile p = defaultAgentProfile();
    p.teacherPort = closed;
    ConfigLoader down(p);
    down.applyCommandLine("127.0.0.1", 0, "", {});
    ClientCfg unreachable(&down);
    unreachable.setSnapshotPath(snapshot);
    unreachable.apply(json::parse(R"({"webpage":{"open_mode":"app"}})"), 9, "disk");
    EXPECT_FALSE(unreachable.fetch(300));
    EXPECT_EQ(unreachable.lastError(), "connect failed (127.0.0.1:" + std::to_string(closed) + ")");
    EXPECT_EQ(unreachable.openMode(), "app");
    EXPECT_NE(log().find("[ClientCfg] connect failed (127.0.0.1:" + std::to_string(closed) + "); keeping source=disk"),
              std::string::npos);

    useTeacher("", console.port());
    const int hits = console.configHits();
    EXPECT_FALSE(client->fetch(500));
    EXPECT_EQ(client->lastError(), "teacher host not configured");
    EXPECT_EQ(console.configHits(), hits);

    // A snapshot that cannot be written: the values apply, the error stays visible.
    useTeacher("127.0.0.1", console.port());
    client->setSnapshotPath(root.file("no/such/dir/agent_client_config.json"));
    std::filesystem::create_directories(root.file("no"));
    ASSERT_TRUE(cv_test::writeFile(root.file("no/such"), "a file in the way"));
    console.config(R"({"webpage":{"open_mode":"app"}})");
    EXPECT_TRUE(client->fetch(500));
    EXPECT_EQ(client->openMode(), "app");
    EXPECT_EQ(client->lastError(), "snapshot write failed");
}

TEST_F(ClientCfgTest, OfTwoRefreshesOneRuns) {
    console.config(R"({"webpage":{"open_mode":"kiosk"}})", 300);
    EXPECT_TRUE(client->startRefresh(2000));
    EXPECT_TRUE(client->refreshBusy());
    EXPECT_FALSE(client->startRefresh(2000)) << "dropped while the first runs";
    client->joinRefresh();
    EXPECT_FALSE(client->refreshBusy());
    EXPECT_EQ(console.configHits(), 1);
    EXPECT_EQ(client->openMode(), "kiosk");
    EXPECT_TRUE(client->startRefresh(2000)) << "a new one once the first is done";
    client->joinRefresh();
    EXPECT_EQ(console.configHits(), 2);
}

TEST_F(ClientCfgTest, ConcurrentFetchesAndRefreshesEndWithTheSnapshotOfTheValuesInForce) {
    // Each request answers another document; whichever apply comes last, the file must match it.
    std::atomic<int> n{0};
    console.stop();
    httplib::Server varying;
    varying.Get("/api/agent/config", [&n](const httplib::Request&, httplib::Response& res) {
        const int i = n++;
        const char* mode = i % 2 ? "app" : "kiosk";
        const bool on = i % 3 == 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(i % 4));
        res.set_content(std::string(R"({"code":"0","data":{"exists":true,"config":{"webpage":{"open_mode":")") + mode +
                            R"("},"service":{"shortcutKeyBlacklist":{"enabled":)" + (on ? "true" : "false") + "}}}}}",
                        "application/json");
    });
    const int port = varying.bind_to_any_port("127.0.0.1");
    std::thread serverThread([&] { varying.listen_after_bind(); });
    while (!varying.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    useTeacher("127.0.0.1", port);
    int64_t clock = 1000;
    std::mutex clockMu;
    client->setClock([&] {
        std::lock_guard<std::mutex> lock(clockMu);
        return ++clock;
    });

    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 15; ++i) {
                if (t % 2) client->startRefresh(2000);
                else client->fetch(2000);
            }
        });
    }
    for (auto& t : threads) t.join();
    client->joinRefresh();
    varying.stop();
    serverThread.join();

    const json file = json::parse(cv_test::readFile(snapshot));
    EXPECT_EQ(file["config"], client->config());
    EXPECT_EQ(file["fetchedAt"].get<int64_t>(), client->fetchedAt());
    EXPECT_EQ(file["source"], "127.0.0.1:" + std::to_string(port));
    EXPECT_GE(n.load(), 45);
}

} // namespace
