#include "tests/webpage/x11_desktop_env.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <regex>

namespace cv_webpage_x11 {

namespace {

std::unique_ptr<cv_test::XDesktop> gDesktop;
std::string gWhy;

class DesktopEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        auto d = std::make_unique<cv_test::XDesktop>();
        if (!d->start({}, &gWhy)) return;
        setenv("DISPLAY", d->display().c_str(), 1);
        gDesktop = std::move(d);
    }
    void TearDown() override {
        gDesktop.reset();
        unsetenv("DISPLAY");
    }
};

std::vector<unsigned long> idsIn(const std::string& text) {
    std::vector<unsigned long> ids;
    const std::regex hex("0x[0-9a-fA-F]+");
    for (std::sregex_iterator it(text.begin(), text.end(), hex), end; it != end; ++it)
        ids.push_back(std::stoul(it->str(), nullptr, 16));
    return ids;
}

std::string hexId(unsigned long w) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "0x%lx", w);
    return buf;
}

} // namespace

cv_test::XDesktop* desktop() { return gDesktop.get(); }
const std::string& skipReason() { return gWhy; }

std::string rootProperty(const char* property) {
    return gDesktop ? gDesktop->run({"xprop", "-root", property}) : std::string();
}

std::string windowProperty(unsigned long window, const char* property) {
    return gDesktop ? gDesktop->run({"xprop", "-id", hexId(window), property}) : std::string();
}

std::vector<unsigned long> clientWindows() {
    const std::string text = rootProperty("_NET_CLIENT_LIST");
    const size_t hash = text.find('#');
    return hash == std::string::npos ? std::vector<unsigned long>() : idsIn(text.substr(hash));
}

unsigned long windowTitled(const std::string& title) {
    for (const unsigned long w : clientWindows())
        if (windowProperty(w, "_NET_WM_NAME").find(title) != std::string::npos) return w;
    return 0;
}

unsigned long activeWindow() {
    const std::string text = rootProperty("_NET_ACTIVE_WINDOW");
    const size_t hash = text.find('#');
    if (hash == std::string::npos) return 0;
    const std::vector<unsigned long> ids = idsIn(text.substr(hash));
    return ids.empty() ? 0 : ids.front();
}

} // namespace cv_webpage_x11

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new cv_webpage_x11::DesktopEnvironment);
    return RUN_ALL_TESTS();
}
