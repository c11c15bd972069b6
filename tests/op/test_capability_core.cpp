// The engine object: driver registration and lookup, the job queue and its worker, destruction.
#include "tests/op/op_test_support.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

using optest::FakeDriver;
using optest::json;

class Core : public optest::EngineTest {};

TEST_F(Core, DriverRegistrationAndLookup) {
    auto engine = makeEngine(baseConfig(cv_op::kRoleAuthor));
    bool has = true;
    EXPECT_EQ(engine->driverFor(21, &has), nullptr);
    EXPECT_FALSE(has);
    engine->registerDriver(nullptr);   // ignored
    EXPECT_TRUE(engine->registeredTypes().empty());

    auto first = std::make_shared<FakeDriver>(std::vector<int32_t>{23, 21, 22}, "first");
    auto second = std::make_shared<FakeDriver>(std::vector<int32_t>{22, 51}, "second");
    engine->registerDriver(first);
    engine->registerDriver(second);
    EXPECT_EQ(engine->registeredTypes(), (std::vector<int32_t>{21, 22, 23, 51}));
    EXPECT_EQ(engine->driverFor(21), first);
    EXPECT_EQ(engine->driverFor(22), second);   // the later driver takes the shared type over
    EXPECT_EQ(engine->driverFor(51), second);
    EXPECT_EQ(engine->driverFor(99, &has), nullptr);
    EXPECT_TRUE(has);
    // Both stay listed.
    const json caps = call(*engine, "GET", "capabilities");
    ASSERT_EQ(caps["data"]["drivers"].size(), 2u);
    EXPECT_EQ(caps["data"]["drivers"][0]["name"], "first");
    EXPECT_EQ(caps["data"]["drivers"][0]["types"], (json{23, 21, 22}));
    EXPECT_EQ(caps["data"]["drivers"][1]["name"], "second");
}

TEST_F(Core, JobsRunOneAtATimeInOrderAndSurviveAThrowingJob) {
    auto engine = makeEngine(baseConfig(cv_op::kRoleAuthor));
    optest::CaptureLog log;
    std::mutex mu;
    std::vector<int> order;
    std::atomic<int> running{0};
    std::atomic<bool> overlapped{false};
    for (int i = 0; i < 20; ++i) {
        if (i == 5) engine->post([] { throw std::runtime_error("boom five"); });
        if (i == 9) engine->post([] { throw 42; });
        engine->post([&, i] {
            if (running.fetch_add(1) != 0) overlapped = true;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            {
                std::lock_guard<std::mutex> g(mu);
                order.push_back(i);
            }
            running.fetch_sub(1);
        });
    }
    optest::drain(*engine);
    std::vector<int> expected(20);
    for (int i = 0; i < 20; ++i) expected[i] = i;
    EXPECT_EQ(order, expected);
    EXPECT_FALSE(overlapped);
    const std::string text = log.take();
    EXPECT_NE(text.find("[op_session] worker task exception: boom five"), std::string::npos);
    EXPECT_NE(text.find("[op_session] worker task exception: unknown"), std::string::npos);
}

TEST_F(Core, DestructionDropsQueuedJobsAndLateCompletionsDoNothing) {
    auto driver = std::make_shared<FakeDriver>(std::vector<int32_t>{51});
    driver->holdOpen = true;
    std::atomic<int> ran{0};
    {
        auto engine = makeEngine(baseConfig(cv_op::kRoleAuthor), {driver});
        json r = call(*engine, "POST", "session", json{{"sid", "w1"}, {"mode", "test"}, {"questionType", 51},
                                                         {"questionId", "q"}});
        ASSERT_EQ(r["code"], "0") << r.dump();
        ASSERT_TRUE(optest::waitFor([&] { return driver->openCount() == 1; }));
        std::promise<void> release;
        std::shared_future<void> gate = release.get_future().share();
        engine->post([gate] { gate.wait(); });   // the worker is busy
        for (int i = 0; i < 5; ++i) engine->post([&ran] { ++ran; });
        std::thread releaser([&release] {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            release.set_value();
        });
        engine.reset();   // waits for the running job, drops the five
        releaser.join();
    }
    EXPECT_EQ(ran.load(), 0);
    // The driver still holds the open's completion; calling it now touches nothing.
    EXPECT_TRUE(driver->completeOpen(cv_op::OpResult::success(json::object())));
}

} // namespace
