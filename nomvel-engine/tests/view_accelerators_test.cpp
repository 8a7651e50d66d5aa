// A content view's key handler on the fake: a bound key becomes the page's command for its window, with the zoom
// keys' fall-backs; unbound keys, key-ups and a page leaving fullscreen on Escape go on to the page.

#include "nomvel/engine/view_accelerators.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "nomvel/engine/navigation_observer.hpp"
#include "nomvel/platform/webview2/accelerator_keys.hpp"
#include "nomvel/platform/webview2/fake/world.hpp"
#include "nomvel/platform/win32/fake_display.hpp"
#include "nomvel/platform/win32/window_system.hpp"
#include "nomvel/webview_host/host_windows.hpp"

namespace view_accelerators_test {

using namespace nomvel::engine;
using namespace nomvel::platform::webview2;
using namespace nomvel::platform::webview2::fake;
using nomvel::core::KeymapKeyEntry;

namespace w32 = nomvel::platform::win32;

constexpr ViewKey kProfile{7, 7};

// What the window hosting the view was posted, in order.
struct PostedMessage {
  w32::UINT message;
  w32::WPARAM wparam;
  w32::LPARAM lparam;
  friend bool operator==(const PostedMessage&, const PostedMessage&) = default;
};
std::vector<PostedMessage> posted_to_host;

w32::LRESULT host_window_proc(w32::HWND window, w32::UINT message, w32::WPARAM wparam, w32::LPARAM lparam) {
  if (message == w32::WM_SYSCOMMAND || message == w32::WM_SYSKEYDOWN) {
    posted_to_host.push_back({message, wparam, lparam});
    return 0;
  }
  return nomvel::webview_host::host_win32::DefWindowProcW(window, message, wparam, lparam);
}

struct ViewKeys : FakeWorldTest {
  w32::FakeDisplay display{world.loop()};
  w32::WindowSystem windows{world.loop(), display};
  nomvel::webview_host::HostWindowsScope scope{windows};
  w32::HWND host_window = w32::kNoWindow;
  std::shared_ptr<Environment> environment;
  std::shared_ptr<Controller> controller;
  std::shared_ptr<ShortcutPolicy> policy = std::make_shared<ShortcutPolicy>();
  std::shared_ptr<ViewEventTarget> target = std::make_shared<ViewEventTarget>();
  std::vector<std::pair<EngineEventKind, std::string>> events;
  std::vector<ProfileReport> shortcuts;
  bool in_fullscreen = false;
  int left_fullscreen = 0;

  void SetUp() override {
    posted_to_host.clear();
    windows.RegisterClassW(w32::WNDCLASSW{host_window_proc, u"NomvelKeyBridgeHost"});
    host_window =
        windows.CreateWindowExW(0, u"NomvelKeyBridgeHost", u"", w32::WS_VISIBLE, 0, 0, 800, 600, w32::kNoWindow);
    ASSERT_NE(host_window, w32::kNoWindow);
    auto opened = open_view("/profiles/default", host_window);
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

// The keys a window opens its menus with come back to the window hosting the view: Alt+Space as its system menu,
// plain F10 as its menu bar; with any other modifier they are the page's.
TEST_F(ViewKeys, TheSystemMenuKeysGoToTheHostWindowAndTheirVariantsToThePage) {
  const struct {
    const char* what;
    KeyChord chord;
    const char* outcome;
    std::optional<PostedMessage> posted;
  } cases[] = {
      {"alt space", {0x20, false, false, true}, "handled", PostedMessage{w32::WM_SYSCOMMAND, 0xF100, 32}},
      {"ctrl alt space", {0x20, true, false, true}, "page", std::nullopt},
      {"shift alt space", {0x20, false, true, true}, "page", std::nullopt},
      {"plain space", {0x20}, "page", std::nullopt},
      // The fake types a first press: repeat count 1, nothing else set in the key parameter.
      {"f10", {0x79}, "handled", PostedMessage{w32::WM_SYSKEYDOWN, 121, 1}},
      {"shift f10", {0x79, false, true}, "page", std::nullopt},
      {"alt f10", {0x79, false, false, true}, "page", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    posted_to_host.clear();
    events.clear();
    EXPECT_EQ(type(c.chord), c.outcome);
    if (c.posted) {
      EXPECT_EQ(posted_to_host, std::vector<PostedMessage>{*c.posted});
    } else {
      EXPECT_TRUE(posted_to_host.empty());
    }
    EXPECT_TRUE(events.empty());
  }
  // A binding of the person's own wins over the bridge.
  policy->replace({KeymapKeyEntry{0x79, false, false, false, "page.caret"}});
  posted_to_host.clear();
  EXPECT_EQ(type({0x79}), "handled");
  EXPECT_TRUE(posted_to_host.empty());
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].second, "page.caret");
}

// A held F10 repeats its key-down with the previous-state bit set: each repeat is the bridge's, but only the first
// press reaches the window. The key parameter posted is the event's own.
TEST_F(ViewKeys, AHeldMenuKeyPostsOnceAndAFailedPostAnswersItsCode) {
  const auto press = [&](KeyChord chord, bool repeat, Controller& sender) {
    PhysicalKeyStatus status;
    status.RepeatCount = 1;
    status.ScanCode = 0x44;
    status.IsMenuKeyDown = chord.alt;
    status.WasKeyDown = repeat;
    AcceleratorArgs args(chord.alt ? KeyEventKind::SYSTEM_KEY_DOWN : KeyEventKind::KEY_DOWN, chord.virtual_key, status);
    const RaisingKey raising(chord);
    const Hr answer = on_accelerator_key(sender, args);
    world.run_until_idle();
    return std::pair{answer, args.handled()};
  };
  EXPECT_EQ(press({0x79}, false, *controller), std::pair(S_OK, true));
  EXPECT_EQ(press({0x79}, true, *controller), std::pair(S_OK, true));
  EXPECT_EQ(press({0x79}, true, *controller), std::pair(S_OK, true));
  EXPECT_EQ(press({0x20, false, false, true}, true, *controller), std::pair(S_OK, true));
  EXPECT_EQ(posted_to_host, (std::vector<PostedMessage>{{w32::WM_SYSKEYDOWN, 121, 0x0044'0001}}));

  // A key-up is no key of the bridge's.
  PhysicalKeyStatus released;
  released.IsKeyReleased = true;
  AcceleratorArgs key_up(KeyEventKind::KEY_UP, 0x79, released);
  EXPECT_EQ(on_accelerator_key(*controller, key_up), S_OK);
  EXPECT_FALSE(key_up.handled());

  // A view whose parent is no window: the post fails and its last error comes back as the answer.
  auto orphan = open_view("/profiles/orphan", HWND{0x7777});
  ASSERT_TRUE(orphan.controller);
  EXPECT_EQ(press({0x20, false, false, true}, false, *orphan.controller).first,
            HRESULT_FROM_WIN32(w32::ERROR_INVALID_WINDOW_HANDLE));
}

TEST_F(ViewKeys, TheKeyBridgeInstallsOnAControllerOfItsOwn) {
  auto own = open_view("/profiles/own", host_window);
  ASSERT_TRUE(own.controller);
  ASSERT_TRUE(install_key_bridge(*own.controller));
  world.type_key(*own.controller, {0x20, false, false, true});
  world.run_until_idle();
  EXPECT_EQ(posted_to_host, (std::vector<PostedMessage>{{w32::WM_SYSCOMMAND, 0xF100, 32}}));
}

}  // namespace view_accelerators_test
