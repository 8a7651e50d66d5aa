// A content view's key handler on the fake: a bound key becomes the page's command for its window, with the zoom
// keys' fall-backs; unbound keys, key-ups and a page leaving fullscreen on Escape go on to the page.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "nomvel/engine/navigation_observer.hpp"
#include "nomvel/engine/view_accelerators.hpp"
#include "nomvel/platform/webview2/accelerator_keys.hpp"
#include "nomvel/platform/webview2/fake/world.hpp"

namespace view_accelerators_test {

using namespace nomvel::engine;
using namespace nomvel::platform::webview2;
using namespace nomvel::platform::webview2::fake;
using nomvel::core::KeymapKeyEntry;

struct ViewKeys : FakeWorldTest {
  std::shared_ptr<Environment> environment;
  std::shared_ptr<Controller> controller;
  std::shared_ptr<ShortcutPolicy> policy = std::make_shared<ShortcutPolicy>();
  std::shared_ptr<ViewEventTarget> target = std::make_shared<ViewEventTarget>();
  std::vector<std::pair<EngineEventKind, std::string>> events;
  bool in_fullscreen = false;
  int left_fullscreen = 0;

  void SetUp() override {
    auto opened = open_view("/profiles/default", HWND{3});
    environment = std::move(opened.environment);
    controller = std::move(opened.controller);
    ASSERT_TRUE(controller);
    target->flag = std::make_shared<std::atomic<bool>>(true);
    target->events = [this](EngineEvent event, std::optional<ViewLiveFlag>) {
      const auto* report = event.as<ViewReport>();
      events.emplace_back(event.kind(), report != nullptr ? report->text : std::string());
    };
    policy->replace({KeymapKeyEntry{'T', true, false, false, "tab.new"},
                     KeymapKeyEntry{'T', true, true, false, "tab.reopen"},
                     KeymapKeyEntry{187, true, false, false, "zoom.in"},
                     KeymapKeyEntry{189, true, false, false, "zoom.out"},
                     KeymapKeyEntry{0x1B, false, false, false, "page.stop"}});
    auto state = std::make_shared<ViewKeyHandlerState>();
    state->policy = policy;
    state->target = target;
    state->view = ViewKey{1, 2};
    state->leave_fullscreen = [this] {
      if (!in_fullscreen) return false;
      ++left_fullscreen;
      in_fullscreen = false;
      return true;
    };
    ASSERT_TRUE(register_view_accelerator_handler(*controller, std::move(state)));
  }
  // The outcome the fake's trace gives the key: "handled" or where it went otherwise.
  std::string type(KeyChord chord) {
    world.type_key(*controller, chord);
    world.run_until_idle();
    const std::string& line = world.trace().back();
    return line.substr(line.find("outcome=") + 8);
  }
};

TEST_F(ViewKeys, ABoundKeyIsThePagesCommandAndEverythingElseGoesOn) {
  const struct {
    const char* what;
    KeyChord chord;
    const char* outcome;
    std::optional<std::string> command;
  } cases[] = {
      {"bound", {'T', true}, "handled", "tab.new"},
      {"its modifiers exactly", {'T', true, true}, "handled", "tab.reopen"},
      {"unbound modifiers", {'T', true, false, true}, "page", std::nullopt},
      {"unbound key", {'A', true}, "page", std::nullopt},
      {"keypad plus as the plus key", {0x6B, true}, "handled", "zoom.in"},
      {"keypad minus as the minus key", {0x6D, true}, "handled", "zoom.out"},
      {"shift with plus", {187, true, true}, "handled", "zoom.in"},
      {"alt with keypad plus", {0x6B, true, false, true}, "page", std::nullopt},
      {"escape outside fullscreen", {0x1B}, "handled", "page.stop"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    events.clear();
    EXPECT_EQ(type(c.chord), c.outcome);
    if (c.command) {
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(events[0].first, EngineEventKind::PageWindowCommand);
      EXPECT_EQ(events[0].second, *c.command);
    } else {
      EXPECT_TRUE(events.empty());
    }
  }
}

TEST_F(ViewKeys, EscapeTakesThePageOutOfFullscreenFirstAndANewPolicyReplacesTheOld) {
  in_fullscreen = true;
  EXPECT_EQ(type({0x1B}), "page");
  EXPECT_EQ(left_fullscreen, 1);
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(type({0x1B}), "handled");
  ASSERT_EQ(events.size(), 1u);

  events.clear();
  policy->replace({KeymapKeyEntry{'N', true, false, false, "window.new"}});
  EXPECT_EQ(type({'T', true}), "browser");  // the browser's own key, no longer the person's
  EXPECT_EQ(type({'N', true}), "handled");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].second, "window.new");
  // A view whose events stopped still takes its keys, but tells nobody.
  target->flag.reset();
  events.clear();
  EXPECT_EQ(type({'N', true}), "handled");
  EXPECT_TRUE(events.empty());
}

}  // namespace view_accelerators_test
