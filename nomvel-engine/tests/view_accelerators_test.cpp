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

constexpr ViewKey kProfile{7, 7};

struct ViewKeys : FakeWorldTest {
  std::shared_ptr<Environment> environment;
  std::shared_ptr<Controller> controller;
  std::shared_ptr<ShortcutPolicy> policy = std::make_shared<ShortcutPolicy>();
  std::shared_ptr<ViewEventTarget> target = std::make_shared<ViewEventTarget>();
  std::vector<std::pair<EngineEventKind, std::string>> events;
  std::vector<ProfileReport> shortcuts;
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
      if (const auto* profile = event.as<ProfileReport>()) shortcuts.push_back(*profile);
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
    state->profile = kProfile;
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

// An extension's action key typed into a page of its profile goes to the shell as that action's shortcut for the
// view's tab; the person's own binding of the same key wins, another profile's extension key and a forgotten one go
// on to the page.
TEST_F(ViewKeys, AnExtensionsActionKeyInAPageOfItsProfileIsItsShortcutForTheTab) {
  const ExtensionActionShortcut notes{kProfile, ViewKey{3, 1}, 4, 'Y', true, true, false};
  policy->set_extension_shortcut(notes);
  policy->set_extension_shortcut(ExtensionActionShortcut{ViewKey{8, 8}, ViewKey{3, 2}, 5, 'U', true, true, false});
  // The person's binding of Ctrl+Shift+T stays theirs.
  policy->set_extension_shortcut(ExtensionActionShortcut{kProfile, ViewKey{3, 3}, 6, 'T', true, true, false});

  EXPECT_EQ(type({'Y', true, true}), "handled");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, EngineEventKind::ActionShortcutSettled);
  ASSERT_EQ(shortcuts.size(), 1u);
  EXPECT_EQ(shortcuts[0].profile, nomvel::core::ids::ProfileId(nomvel::core::Ulid{7, 7}));
  EXPECT_EQ(shortcuts[0].item, nomvel::core::ids::ItemId(nomvel::core::Ulid{1, 2}));
  const auto* press = shortcuts[0].record.get<ActionShortcutPress>();
  ASSERT_NE(press, nullptr);
  EXPECT_EQ(*press, (ActionShortcutPress{ViewKey{3, 1}, 4}));

  events.clear();
  EXPECT_EQ(type({'T', true, true}), "handled");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], (std::pair{EngineEventKind::PageWindowCommand, std::string("tab.reopen")}));
  events.clear();
  EXPECT_EQ(type({'U', true, true}), "page");
  EXPECT_EQ(type({'Y', true}), "page");
  EXPECT_TRUE(events.empty());

  // A new start replaces the extension's key; its registration's end takes it away.
  policy->set_extension_shortcut(ExtensionActionShortcut{kProfile, ViewKey{3, 1}, 9, 'K', false, false, true});
  EXPECT_EQ(type({'Y', true, true}), "page");
  EXPECT_EQ(type({'K', false, false, true}), "handled");
  policy->forget_extension_shortcuts(kProfile, ViewKey{3, 1});
  EXPECT_EQ(type({'K', false, false, true}), "page");
  policy->forget_extension_shortcuts(kProfile, std::nullopt);
  EXPECT_EQ(type({'T', true, true}), "handled");
  EXPECT_EQ(shortcuts.size(), 2u);
}

}  // namespace view_accelerators_test
