// cv_updater's identity answer, as the console's smoke test reads it.
#include "common/child_process.h"
#include "common/platform/platform_id.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

int run(const std::vector<std::string>& args, std::string* out) {
    cv_test::TempDir dir;
    cv_common::ChildProcess child;
    int code = -1;
    if (!child.spawn(cv_test::binaryDir() + "/bin/cv_updater", args, dir.file("out"), dir.file("out"), nullptr) ||
        !child.wait(10000, &code))
        return -1;
    *out = cv_test::readFile(dir.file("out"));
    return code;
}

} // namespace

TEST(UpdaterProgram, AnswersItsIdentityAndRefusesEverythingElse) {
    std::string out;
    ASSERT_EQ(run({"--version", "--json"}, &out), 0);
    const nlohmann::json j = nlohmann::json::parse(out, nullptr, false);
    ASSERT_TRUE(j.is_object()) << out;
    EXPECT_EQ(j["schema"], 1);
    EXPECT_EQ(j["app"], "cv_updater");
    EXPECT_EQ(j["os-arch"], cv_update::currentPlatform());
    ASSERT_TRUE(j["version"].is_string());
    ASSERT_TRUE(j["build"].is_string());   // the build is a JSON string
    int a, b, c;
    EXPECT_EQ(std::sscanf(j["version"].get<std::string>().c_str(), "%d.%d.%d", &a, &b, &c), 3);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{}, {"--version"}, {"--json", "--version"}, {"--auto"}})
        EXPECT_EQ(run(args, &out), 2);
}
