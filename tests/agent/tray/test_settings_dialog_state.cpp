// The settings dialog without its window: candidates merged and listed, the header, the status
// texts, injected candidates, searches (also one that never answers, on an injected clock), OK's
// host check, Cancel during a search, the Enter rules and the layout at 96 and 144 dpi.
#include "agent/tray/settings_dialog_state.h"

#include "agent/core/agent_msg_catalog.h"
#include "agent/core/agent_profile.h"
#include "tests/agent/tray/fake_clock.h"

#include <gtest/gtest.h>

#include <thread>

using namespace cv_agent;
using cv_tray_test::FakeClock;

namespace {

// The catalogue's texts for every test of this binary.
struct AgentMessages : ::testing::Environment {
    void SetUp() override { registerAgentMessages(defaultAgentProfile()); }
};
::testing::Environment* const kMessages = ::testing::AddGlobalTestEnvironment(new AgentMessages);

TeacherEndpoint ep(const std::string& host, const std::string& name = std::string(), int port = 29292) {
    return TeacherEndpoint{host, port, name};
}

std::string found(size_t n) {
    return msgText("agent.settings.foundPrefix") + std::to_string(n) + msgText("agent.settings.foundSuffix");
}

using ResultFn = std::function<void(const std::vector<TeacherEndpoint>&)>;

struct DialogFixture : ::testing::Test {
    FakeClock clock;
    TeacherEndpoint out = ep("10.0.0.5", "Old");
    std::vector<ResultFn> searches;   // the result functions handed out, in order
    SettingsDialogState state{&out, [this](ResultFn done) { searches.push_back(done); }, clock.fn()};
};

} // namespace

TEST(MergeCandidates, AddsNewOnesAndFillsMissingNames) {
    std::vector<TeacherEndpoint> target = {ep("10.0.0.1"), ep("10.0.0.2", "B")};
    const size_t added = mergeCandidates(target, {ep("10.0.0.1", "A"), ep("10.0.0.2", "Other"), ep("10.0.0.1", "", 80),
                                                  ep("", "NoHost"), ep("10.0.0.3", "", 0), ep("10.0.0.4", "D")});
    EXPECT_EQ(added, 2u);
    ASSERT_EQ(target.size(), 4u);
    EXPECT_EQ(target[0].name, "A");       // filled in
    EXPECT_EQ(target[1].name, "B");       // kept
    EXPECT_EQ(target[2].port, 80);        // same host, other port: another candidate
    EXPECT_EQ(target[3].host, "10.0.0.4");
}

TEST(CandidateLine, NameOrPlaceholderTabAndHost) {
    EXPECT_EQ(candidateLine(ep("10.0.0.7", "王老师")), "教师姓名：王老师\tIP：10.0.0.7");
    EXPECT_EQ(candidateLine(ep("10.0.0.8")), "教师姓名：（无名称）\tIP：10.0.0.8");
}

TEST_F(DialogFixture, OpeningWithOneOrThreeCandidates) {
    state.open(out, {ep("10.0.0.9", "Lab")}, {});
    EXPECT_EQ(state.statusText(), msgText("agent.settings.singleFound"));
    EXPECT_EQ(state.selection(), 0);
    EXPECT_EQ(state.selectedHost(), "10.0.0.9");
    EXPECT_EQ(state.nameLabelText(), "教师姓名：Lab");
    EXPECT_EQ(state.addressLabelText(), "IP：10.0.0.9");

    TeacherEndpoint other = ep("10.0.0.5", "Old");
    SettingsDialogState three(&other, {}, clock.fn());
    three.open(other, {ep("10.0.0.1"), ep("10.0.0.2")}, {ep("10.0.0.2", "Named"), ep("10.0.0.3")});
    EXPECT_EQ(three.statusText(), found(3));
    EXPECT_EQ(three.selection(), -1);
    EXPECT_EQ(three.selectedHost(), "10.0.0.5");   // the caller's endpoint stays in the header
    EXPECT_EQ(three.lines()[1], "教师姓名：Named\tIP：10.0.0.2");
    // Without a find-teacher callback the search button is off.
    EXPECT_FALSE(three.searchEnabled());
    EXPECT_FALSE(three.startSearch());
}

TEST_F(DialogFixture, NamelessCandidateIsListedWithThePlaceholderButTheHeaderStaysBare) {
    state.open(out, {ep("10.0.0.1", "A"), ep("10.0.0.2")}, {});
    state.select(1);
    EXPECT_EQ(state.nameLabelText(), msgText("agent.settings.teacherNameLabel"));
    EXPECT_EQ(state.addressLabelText(), "IP：10.0.0.2");
    state.select(7);   // out of range: nothing
    EXPECT_EQ(state.selection(), 1);
}

TEST_F(DialogFixture, SearchFillsTheListAndPendingCandidatesFollow) {
    state.open(out, {}, {});
    EXPECT_EQ(state.statusText(), msgText("agent.settings.searchHint"));
    ASSERT_TRUE(state.startSearch());
    EXPECT_EQ(state.statusText(), msgText("agent.settings.searching"));
    EXPECT_FALSE(state.searchEnabled());
    EXPECT_FALSE(state.tick({}));
    ASSERT_EQ(searches.size(), 1u);
    std::thread([&] { searches[0]({ep("10.0.0.1", "A")}); }).join();
    ASSERT_TRUE(state.tick({ep("10.0.0.2", "P")}));
    EXPECT_TRUE(state.searchEnabled());
    EXPECT_EQ(state.statusText(), found(2));
    EXPECT_EQ(state.candidates().size(), 2u);
    EXPECT_EQ(state.selection(), -1);
}

TEST_F(DialogFixture, ASearchWithNothingKeepsTheCurrentHostForOk) {
    state.open(out, {}, {});
    state.startSearch();
    searches[0]({});
    ASSERT_TRUE(state.tick({}));
    EXPECT_EQ(state.statusText(), msgText("agent.settings.notFound"));
    EXPECT_TRUE(state.candidates().empty());
    ASSERT_TRUE(state.ok());
    EXPECT_EQ(out.host, "10.0.0.5");
    EXPECT_EQ(out.name, "Old");
    EXPECT_TRUE(state.accepted());
}

TEST_F(DialogFixture, ASearchThatNeverAnswersEndsAsNotFoundAfterFifteenSeconds) {
    state.open(out, {}, {});
    ASSERT_TRUE(state.startSearch());
    clock.advance(14900);
    EXPECT_FALSE(state.tick({}));
    clock.advance(100);
    ASSERT_TRUE(state.tick({}));
    EXPECT_EQ(state.statusText(), msgText("agent.settings.notFound"));
    EXPECT_TRUE(state.searchEnabled());
    EXPECT_FALSE(state.searching());
    // The late answer of the abandoned search lands nowhere.
    searches[0]({ep("10.0.0.1", "Late")});
    EXPECT_FALSE(state.tick({}));
    EXPECT_TRUE(state.candidates().empty());
}

TEST_F(DialogFixture, ANewSearchNeverTakesTheAnswerOfAnOlderOne) {
    state.open(out, {}, {});
    state.startSearch();
    clock.advance(15000);
    state.tick({});
    ASSERT_TRUE(state.startSearch());
    searches[0]({ep("10.0.0.1", "Old search")});
    EXPECT_FALSE(state.tick({}));
    searches[1]({ep("10.0.0.2", "New search")});
    ASSERT_TRUE(state.tick({}));
    ASSERT_EQ(state.candidates().size(), 1u);
    EXPECT_EQ(state.candidates()[0].name, "New search");
    EXPECT_EQ(state.selectedHost(), "10.0.0.2");   // one result: the header takes it
}

TEST_F(DialogFixture, CancelDuringASearchDropsItsResults) {
    state.open(out, {}, {});
    state.startSearch();
    std::shared_ptr<SearchState> s = state.searchState();
    state.cancel();
    EXPECT_TRUE(state.done());
    EXPECT_FALSE(state.accepted());
    searches[0]({ep("10.0.0.1")});
    EXPECT_TRUE(s->cancelled());
    std::vector<TeacherEndpoint> got;
    EXPECT_EQ(s->poll(clock.now(), &got), SearchState::Poll::Waiting);
    EXPECT_EQ(out.host, "10.0.0.5");
}

TEST_F(DialogFixture, OkChecksTheHost) {
    state.open(out, {ep("bad host!", "X")}, {});
    EXPECT_FALSE(state.ok());
    EXPECT_TRUE(state.error());
    EXPECT_EQ(state.statusText(), msgText("agent.settings.hostInvalid"));
    EXPECT_EQ(state.focus(), kCtlList);
    EXPECT_FALSE(state.done());
    EXPECT_EQ(out.host, "10.0.0.5");
    // Injected candidates clear the error and are counted.
    const std::vector<TeacherEndpoint> pending = {ep("10.0.0.3", "C"), ep("10.0.0.4", "D")};
    state.appendCandidates(pending, 5);
    EXPECT_FALSE(state.error());
    EXPECT_EQ(state.statusText(), found(3));
    EXPECT_EQ(state.selection(), 0);   // unchanged
    state.select(2);
    ASSERT_TRUE(state.ok());
    EXPECT_EQ(out.host, "10.0.0.4");
    EXPECT_EQ(out.name, "D");
    EXPECT_EQ(out.port, 29292);
}

TEST_F(DialogFixture, InjectedCandidateIntoAnEmptyDialog) {
    state.open(out, {}, {});
    state.appendCandidates({ep("10.0.0.3", "C")}, 1);
    EXPECT_EQ(state.statusText(), msgText("agent.settings.singleFound"));
    EXPECT_EQ(state.lines(), std::vector<std::string>({"教师姓名：C\tIP：10.0.0.3"}));
    state.appendCandidates({ep("10.0.0.3", "C")}, 1);   // nothing new: status unchanged
    EXPECT_EQ(state.candidates().size(), 1u);
}

TEST(SettingsDialogEnter, ByFocus) {
    using A = SettingsDialogState::EnterAction;
    EXPECT_EQ(SettingsDialogState::enterAction(kCtlSearch), A::Search);
    EXPECT_EQ(SettingsDialogState::enterAction(kCtlCancel), A::Cancel);
    EXPECT_EQ(SettingsDialogState::enterAction(kCtlList), A::Ignore);
    EXPECT_EQ(SettingsDialogState::enterAction(kCtlOk), A::Ok);
    EXPECT_EQ(SettingsDialogState::enterAction(kCtlNone), A::Ok);
}

TEST(SettingsLayout, At96And144Dpi) {
    const SettingsLayout a = settingsLayout(96, 0, 2);
    EXPECT_EQ(a.width, 320);
    EXPECT_EQ(a.nameLabel.x, 11);
    EXPECT_EQ(a.nameLabel.w, 130);
    EXPECT_EQ(a.addressLabel.x, 149);
    EXPECT_EQ(a.addressLabel.w, 160);
    EXPECT_EQ(a.search.y, 11 + 18 + 11);
    EXPECT_EQ(a.search.h, 23);
    EXPECT_EQ(a.list.y, 40 + 23 + 11);
    EXPECT_EQ(a.list.h, 22 * 4 + 4);
    EXPECT_EQ(a.status.y, 74 + 92 + 8);
    EXPECT_EQ(a.ok.y, 174 + 18 + 11);
    EXPECT_EQ(a.ok.x, 320 - 11 - 150 - 7);
    EXPECT_EQ(a.cancel.x, 320 - 11 - 75);
    EXPECT_EQ(a.height, 203 + 23 + 11);

    // 144 dpi with a 21 px font: buttons grow to the font, the list lines too.
    const SettingsLayout b = settingsLayout(144, 21, 3);
    EXPECT_EQ(b.width, 480);
    EXPECT_EQ(b.search.h, 35);                // max(35, 21 + 3 + 6)
    EXPECT_EQ(b.itemHeight, 21 + 9);
    EXPECT_EQ(b.list.h, 30 * 4 + 6);
    EXPECT_EQ(b.status.h, 27);                // max(27, 21)
    EXPECT_EQ(b.nameLabel.h, 27);
    EXPECT_EQ(b.height, b.ok.y + b.ok.h + 17);
    const SettingsLayout c = settingsLayout(96, 30, 2);
    EXPECT_EQ(c.search.h, 30 + 2 + 4);
    EXPECT_EQ(c.status.h, 30);
}
