// The host's automatic picture-in-picture decision against the web-view fake: which decisions reach the page (the
// frame tree, the media world and the evaluation there) and with which text and number, the leave parked while its
// view is on screen, and the return of every view.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "nomvel/engine/automatic_pip.hpp"
#include "nomvel/engine/engine_host.hpp"
#include "nomvel/platform/webview2/fake/world.hpp"
#include "fake_runtime.hpp"

namespace automatic_pip_test {

using namespace nomvel::engine;
namespace wv2 = nomvel::platform::webview2;
namespace fake = nomvel::platform::webview2::fake;

constexpr ViewKey kView{7, 8};

class AutomaticPip : public fake::FakeWorldTest {
 protected:
  void SetUp() override {
    controller = fake_runtime::make_fake_controller(world);
    ASSERT_TRUE(controller);
    host.views()[kView] = HostViewEntry{new_view_cell(), controller, *controller->get_CoreWebView2()};
    // A page that plays something, as one with a video to hand over does.
    playing(true);
  }
  void TearDown() override {
    host.views().clear();
    fake::FakeWorldTest::TearDown();
  }

  HostViewEntry& entry() { return host.views().at(kView); }
  AutomaticPipRecord& record() { return *automatic_pip_record(host, kView, true); }

  void commit(const std::string& url) {
    ASSERT_TRUE(begin_navigation_epoch(*entry().cell, url, std::nullopt));
    entry().cell->locked([](ViewCellState& state) { state.document->phase = DocumentPhase::Committed; });
  }
  void show(bool visible) { ASSERT_EQ(controller->put_IsVisible(visible), wv2::S_OK); }
  void playing(bool now) {
    world.set_playing_audio(**controller->get_CoreWebView2(), now);
    world.run_until_idle();
  }

  // The expressions evaluated since the last look, each after its frame tree and world.
  std::vector<std::string> evaluated() {
    world.run_until_idle();
    std::vector<std::string> out;
    const auto& calls = world.cdp().calls();
    for (; seen < calls.size(); ++seen) {
      if (calls[seen].method == "Runtime.evaluate") out.push_back(calls[seen].params.at("expression"));
    }
    return out;
  }

  EngineHost host{PreparedHostInputs{}};
  std::shared_ptr<wv2::Controller> controller;
  std::size_t seen = 0;
};

TEST_F(AutomaticPip, TheExpressionRunsTheProgramOnTheCommittedDocumentOnly) {
  const std::string url = "https://a.test/watch?v=\"1\"";
  EXPECT_EQ(automatic_pip_expression(url, true, 42),
            R"(location.href === "https://a.test/watch?v=\"1\"" ? ()" + automatic_pip_program() + ")('leave', 42) : false");
  EXPECT_TRUE(automatic_pip_expression(url, false, 9007199254740991).ends_with(")('return', 9007199254740991) : false"));
  const std::string program = automatic_pip_program();
  EXPECT_TRUE(program.starts_with("async (action, sequence) => {"));
  EXPECT_NE(program.find("__nomvelAutomaticVideoPip"), std::string::npos);
  EXPECT_TRUE(std::ranges::all_of(program, [](char c) { return c >= 0x20 && c < 0x7f; })) << "printable ASCII";
}

// One decision per row on a fresh view: whether it reached the page, and with which direction and number.
TEST_F(AutomaticPip, ADecisionThatCannotRunEvaluatesNothingAndAReturnIsAlwaysTried) {
  struct Case {
    const char* name;
    std::optional<std::string> url;  // none: no committed document
    bool known = true;
    bool leave = true;
    std::uint8_t allowed = 1;
    std::uint64_t counter = 0;
    std::optional<std::string> tried;  // the direction and number the page got
    bool plays = true;
  };
  const Case cases[] = {
      {"an https leave", "https://a.test/", true, true, 1, 0, "('leave', 1)"},
      {"an http leave", "http://a.test/", true, true, 1, 5, "('leave', 6)"},
      {"an unknown view", "https://a.test/", false, true, 1, 0, std::nullopt},
      {"no committed document", std::nullopt, true, true, 1, 0, std::nullopt},
      {"no committed document, return", std::nullopt, true, false, 1, 0, std::nullopt},
      {"a leave with the switch off", "https://a.test/", true, true, 0, 0, std::nullopt},
      {"a leave of a page not on the web", "about:blank", true, true, 1, 0, std::nullopt},
      {"a leave of a page that plays nothing", "https://a.test/", true, true, 1, 0, std::nullopt, false},
      {"a return of a page that plays nothing", "https://a.test/", true, false, 1, 0, "('return', 1)", false},
      {"a return with the switch off", "https://a.test/", true, false, 0, 0, "('return', 1)"},
      {"a return of a page not on the web", "about:blank", true, false, 0, 0, "('return', 1)"},
      {"one try left", "https://a.test/", true, true, 1, 9007199254740990, "('leave', 9007199254740991)"},
      {"none left", "https://a.test/", true, true, 1, 9007199254740991, std::nullopt},
      {"none left, return", "https://a.test/", true, false, 1, 9007199254740991, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host.views()[kView] = HostViewEntry{new_view_cell(), controller, *controller->get_CoreWebView2()};
    show(false);
    playing(c.plays);
    if (c.url) commit(*c.url);
    record().allowed = c.allowed;
    *record().sequence = c.counter;
    automatic_pip_decision(host, c.known ? kView : ViewKey{9, 9}, c.leave);
    const auto expressions = evaluated();
    if (!c.tried) {
      EXPECT_TRUE(expressions.empty());
      continue;
    }
    ASSERT_EQ(expressions.size(), 1u);
    EXPECT_EQ(expressions[0], automatic_pip_expression(*c.url, c.leave, *record().sequence));
    EXPECT_TRUE(expressions[0].ends_with(*c.tried + " : false")) << expressions[0].substr(expressions[0].size() - 40);
  }
  // The world the program runs in is the media world of the main frame. Only a leave, which enters
  // picture-in-picture, is evaluated with a user gesture: the page could use one to open windows.
  bool world_seen = false;
  int gestures = 0;
  for (const auto& call : world.cdp().calls()) {
    if (call.method == "Page.createIsolatedWorld") {
      world_seen = true;
      EXPECT_EQ(call.params.at("worldName"), "nomvel-automatic-video-pip");
    }
    if (call.method != "Runtime.evaluate") continue;
    const std::string expression = call.params.at("expression");
    const bool leave = expression.find(")('leave', ") != std::string::npos;
    EXPECT_EQ(call.params.at("userGesture"), leave) << expression.substr(expression.size() - 40);
    gestures += leave ? 1 : 0;
  }
  EXPECT_TRUE(world_seen);
  EXPECT_EQ(gestures, 3);
}

// A tab left while its view is still on screen is tried only once it is hidden, and only while no newer decision
// came and the view still shows the document it was left on.
TEST_F(AutomaticPip, ALeaveOfAVisibleViewWaitsUntilItIsHiddenAndANewerDecisionDropsIt) {
  const auto decide = automatic_pip_switch_decider();
  commit("https://a.test/");
  show(true);
  decide(host, kView, true);
  EXPECT_TRUE(evaluated().empty()) << "parked while on screen";
  run_parked_automatic_pip_leaves(host);
  EXPECT_TRUE(evaluated().empty()) << "still on screen";
  show(false);
  run_parked_automatic_pip_leaves(host);
  // Decided again on the way out: the parked try's number is outdated by the new one.
  EXPECT_EQ(evaluated(), std::vector<std::string>{automatic_pip_expression("https://a.test/", true, 2)});
  run_parked_automatic_pip_leaves(host);
  EXPECT_TRUE(evaluated().empty()) << "taken once";

  // A return drops the parked leave.
  show(true);
  decide(host, kView, true);
  decide(host, kView, false);
  show(false);
  run_parked_automatic_pip_leaves(host);
  EXPECT_EQ(evaluated(), std::vector<std::string>{automatic_pip_expression("https://a.test/", false, 4)});

  // A parked leave of a document the view has left is dropped when taken.
  show(true);
  decide(host, kView, true);
  commit("https://a.test/next");
  show(false);
  run_parked_automatic_pip_leaves(host);
  EXPECT_TRUE(evaluated().empty());

  // Fullscreen's end takes the parked leave through the same cell.
  show(true);
  decide(host, kView, true);
  DeferredPipCell* cell = automatic_pip_deferred_cell(host, kView);
  ASSERT_NE(cell, nullptr);
  auto parked = cell->try_borrow_mut();
  ASSERT_TRUE(parked && parked->has_value());
  EXPECT_TRUE((**parked)()) << "still applies";
  EXPECT_EQ(automatic_pip_deferred_cell(host, ViewKey{9, 9}), nullptr);
}

// The switch follows the shell: a tab shown turns it off, so a later parked or deferred leave of that view is not
// tried; the return of every view turns every switch off and brings each video back.
TEST_F(AutomaticPip, TheSwitchFollowsTheShellAndTheReturnOfEveryViewClearsIt) {
  constexpr ViewKey kOther{3, 4};
  auto other_controller = fake_runtime::make_fake_controller(world);
  ASSERT_TRUE(other_controller);
  host.views()[kOther] = HostViewEntry{new_view_cell(), other_controller, *other_controller->get_CoreWebView2()};
  ASSERT_TRUE(begin_navigation_epoch(*host.views().at(kOther).cell, "https://b.test/", std::nullopt));
  host.views().at(kOther).cell->locked([](ViewCellState& state) { state.document->phase = DocumentPhase::Committed; });
  commit("https://a.test/");
  show(false);
  const auto decide = automatic_pip_switch_decider();
  decide(host, kView, true);
  EXPECT_EQ(record().allowed, 1);
  EXPECT_EQ(evaluated().size(), 1u);
  decide(host, kView, false);
  EXPECT_EQ(record().allowed, 0);
  automatic_pip_decision(host, kView, true);
  EXPECT_EQ(evaluated().size(), 1u) << "the return's only";

  decide(host, kView, true);
  ASSERT_EQ(evaluated().size(), 1u);
  // The other view was never decided: it has no record and nothing to bring back.
  return_automatic_pip_everywhere(host);
  EXPECT_EQ(evaluated(), std::vector<std::string>{automatic_pip_expression("https://a.test/", false, 5)});
  EXPECT_EQ(record().allowed, 0);
  EXPECT_EQ(automatic_pip_record(host, kOther), nullptr);
  automatic_pip_decision(host, kView, true);
  EXPECT_TRUE(evaluated().empty());
  host.views().erase(kOther);
}

}  // namespace automatic_pip_test
