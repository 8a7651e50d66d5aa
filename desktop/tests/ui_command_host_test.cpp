#include "nomvel/desktop/ui_command_host.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "admission_stand_ins.hpp"
#include "recording_window_host.hpp"
#include "nomvel/app/actor/mailbox.hpp"
#include "nomvel/app/shell/dispatch_state.hpp"
#include "nomvel/app/shell/space_command.hpp"
#include "nomvel/app/shell/tabs.hpp"
#include "nomvel/core/ulid.hpp"
#include "nomvel/desktop/menu_commands.hpp"
#include "nomvel/desktop/operation_ledger.hpp"
#include "nomvel/desktop/shell_event_forwarding.hpp"
#include "nomvel/desktop/window_chrome_port.hpp"
#include "nomvel/desktop/window_fullscreen.hpp"
#include "nomvel/desktop/shutdown.hpp"
#include "nomvel/json/writer.hpp"
#include "nomvel/platform/host/host_ui_fakes.hpp"
#include "nomvel/platform/host_fakes.hpp"
#include "nomvel/platform/manual_loop.hpp"

namespace ui_command_host_test {

using namespace nomvel;
using namespace nomvel::desktop;

// What the chrome's front-end is handed for a command it is to run.
std::string ui_command_event_script(std::string_view command) {
  std::string detail;
  json::append_escaped(detail, command);
  return privileged_event_script(kUiCommandEventName, detail);
}

// The window layer as the host reaches it: window 4's chrome is the web view "browser-4", and tasks for the UI
// thread go to the application's own loop.
class LoopWindows final : public ChromeWindowHost {
 public:
  explicit LoopWindows(host::Application& app) : app_(app) {}
  std::optional<std::string> webview_label_for_window(std::uint64_t window) override {
    if (window != 4) return std::nullopt;
    return "browser-4";
  }
  std::vector<std::uint64_t> chrome_windows() override { return {4}; }
  bool post_to_main_thread(std::function<void()> task) override { return app_.post_to_main_thread(std::move(task)); }
  void apply_caption_layout(std::string_view, const CaptionLayout&) override {}
  std::uint8_t project_browser_return(std::string_view, std::uint64_t, const ipc::ItemsState&,
                                      app::ReturnLayoutCompletion) override {
    return kCheckNotHanded;
  }
  std::uint8_t evaluate_tab_presentation(std::string_view, const app::PresentationRequest&,
                                         app::PresentationCallback) override {
    return kCheckNotHanded;
  }

 private:
  host::Application& app_;
};

// The application with what set-up manages (the coordinator, the ledger, the core's services over a shell without
// threads) and the dispatch the program installs, its scripts recorded with the label they ran in.
struct Program {
  platform::ManualClock clock;
  platform::ManualLoop loop{clock};
  admission_stand_ins::Shell shell;
  std::shared_ptr<ShutdownCoordinator> coordinator = std::make_shared<ShutdownCoordinator>();
  std::shared_ptr<PendingOperationLedger> ledger = std::make_shared<PendingOperationLedger>();
  std::unique_ptr<host::Application> app;
  std::vector<std::pair<std::string, std::string>> scripts;

  explicit Program(bool with_services = true) {
    host::Builder builder;
    builder.manage(coordinator).manage(ledger);
    if (with_services) builder.manage(std::make_shared<AppServices>(AppServices{std::move(shell.owner)}));
    auto made = builder.build(host::BuildContext{loop, nullptr, std::make_shared<host::RecordingDialogService>(),
                                                 "app.nomvel.ui-commands", std::nullopt, {}, {}});
    if (made) app = std::move(std::get<std::unique_ptr<host::Application>>(*made));
  }

  ipc::OperationAdmission dispatch(std::uint64_t window, std::string_view id) {
    const UiCommandDispatch installed = program_ui_command_dispatch(
        std::make_shared<LoopWindows>(*app), [this](std::string_view label, std::string script) {
          scripts.emplace_back(std::string(label), std::move(script));
          return true;
        });
    return installed.run(*app, window, id);
  }
};

using Scripts = std::vector<std::pair<std::string, std::string>>;

struct HostCase {
  std::string_view id;
  bool accepted;
  std::vector<std::string> queued;
  // The commands forwarded to the chrome, each as the script that dispatches it.
  std::vector<std::string_view> forwarded;
};

TEST(ProgramUiCommandHost, IdsReachTheShellThroughTheLedgerAndTheChromeOnTheLoop) {
  const std::vector<HostCase> cases = {
      {"tab.new", true, {"4 run tab.new"}, {}},
      {"nav.reload.alt", true, {"4 run nav.reload"}, {}},
      {"settings.about", true, {"4 surface 1"}, {"settings.section.about"}},
      {"browser.time", true, {"4 surface 7"}, {}},
      {"theme.dark", true, {"4 set appearance=dark"}, {}},
      {"tool.bookmarks", true, {}, {"tool.bookmarks"}},
      {"no.such.command", false, {}, {}},
  };
  for (const HostCase& c : cases) {
    SCOPED_TRACE(std::string(c.id));
    Program program;
    ASSERT_TRUE(program.app);
    const ipc::OperationAdmission answer = program.dispatch(4, c.id);
    EXPECT_EQ(answer.accepted, c.accepted);
    EXPECT_EQ(program.shell.take_queued_operations(), c.queued);
    // A queued operation's token is pending in the process's ledger until the shell reports it.
    EXPECT_EQ(answer.operation_id.has_value(), !c.queued.empty());
    if (answer.operation_id) {
      EXPECT_EQ(operation_status(*program.ledger, *answer.operation_id),
                ipc::OperationStatus{ipc::operation_status::Pending{}});
    }
    // The web view is reached from the loop only.
    EXPECT_TRUE(program.scripts.empty());
    program.loop.run_until_idle();
    Scripts expected;
    for (const std::string_view command : c.forwarded) expected.emplace_back("browser-4", ui_command_event_script(command));
    EXPECT_EQ(program.scripts, expected);
  }
}

TEST(ProgramUiCommandHost, TheProgramsStateRefusesBeforeAnythingIsQueuedOrForwarded) {
  {
    SCOPED_TRACE("shutdown requested");
    Program program;
    ASSERT_TRUE(program.app);
    mark_shutdown_requested(*program.coordinator);
    EXPECT_FALSE(program.dispatch(4, "tab.new").accepted);
    EXPECT_FALSE(program.dispatch(4, "tool.bookmarks").accepted);
    program.loop.run_until_idle();
    EXPECT_EQ(program.shell.queued(), 0u);
    EXPECT_TRUE(program.scripts.empty());
  }
  {
    SCOPED_TRACE("the core's services not managed");
    Program program(false);
    ASSERT_TRUE(program.app);
    EXPECT_FALSE(program.dispatch(4, "tab.new").accepted);
    EXPECT_EQ(program.shell.queued(), 0u);
  }
  {
    SCOPED_TRACE("a window without chrome");
    Program program;
    ASSERT_TRUE(program.app);
    EXPECT_FALSE(program.dispatch(9, "tool.bookmarks").accepted);
    EXPECT_FALSE(program.dispatch(9, "tab.new").accepted);
    program.loop.run_until_idle();
    EXPECT_EQ(program.shell.queued(), 0u);
    EXPECT_TRUE(program.scripts.empty());
  }
}

// A window is in page full screen exactly while the process's table lists it; without the table none is.
TEST(ProgramUiCommandHost, PageFullScreenIsTheTablesWord) {
  Program program;
  ASSERT_TRUE(program.app);
  ProgramUiCommandHost host(*program.app, std::make_shared<LoopWindows>(*program.app),
                            [](std::string_view, std::string) { return true; });
  EXPECT_FALSE(host.window_in_page_fullscreen(4));
  auto table = std::make_shared<PageFullscreenTable>();
  program.app->state().manage(table);
  EXPECT_FALSE(host.window_in_page_fullscreen(4));
  ASSERT_TRUE(table->enter(4));
  EXPECT_TRUE(host.window_in_page_fullscreen(4));
  EXPECT_FALSE(host.window_in_page_fullscreen(5));
  ASSERT_TRUE(table->leave(4));
  EXPECT_FALSE(host.window_in_page_fullscreen(4));
}

// "window.fullscreen" toggles the window's full screen on the UI loop, not on the dispatching thread; it is refused
// without the program's full-screen host and while the page holds the window's full screen.
TEST(ProgramUiCommandHost, FullScreenTogglesTheWindowOnTheLoopUnlessThePageHoldsIt) {
  Program program;
  ASSERT_TRUE(program.app);
  EXPECT_FALSE(program.dispatch(4, "window.fullscreen").accepted);
  auto screen = std::make_shared<recording_window_host::RecordingFullscreen>();
  program.app->state().manage(std::make_shared<WindowFullscreen>(WindowFullscreen{screen}));
  EXPECT_TRUE(program.dispatch(4, "window.fullscreen").accepted);
  EXPECT_TRUE(screen->requests.empty());
  program.loop.run_until_idle();
  EXPECT_EQ(screen->requests, (std::vector<std::pair<std::uint64_t, bool>>{{4, true}}));
  EXPECT_TRUE(program.dispatch(4, "window.fullscreen").accepted);
  program.loop.run_until_idle();
  EXPECT_EQ(screen->requests, (std::vector<std::pair<std::uint64_t, bool>>{{4, true}, {4, false}}));

  auto table = std::make_shared<PageFullscreenTable>();
  program.app->state().manage(table);
  ASSERT_TRUE(table->enter(4));
  EXPECT_FALSE(program.dispatch(4, "window.fullscreen").accepted);
  program.loop.run_until_idle();
  EXPECT_EQ(screen->requests.size(), 2u);
}

TEST(ProgramUiCommandHost, QuitEndsTheLoopWithZeroEvenAfterShutdownWasRequested) {
  Program program;
  ASSERT_TRUE(program.app);
  mark_shutdown_requested(*program.coordinator);
  EXPECT_TRUE(program.dispatch(4, "browser.quit").accepted);
  program.loop.run_until_idle();
  EXPECT_EQ(program.loop.pending_quit(), std::optional<int>(0));
}

TEST(ProgramUiCommandHost, ChosenMenuItemsReachTheirWindowAndTheMenusKeptForThem) {
  Program program;
  ASSERT_TRUE(program.app);
  auto& state = program.app->state();
  auto policy = std::make_shared<admission_stand_ins::Policy>();
  policy->policy.windows = std::make_shared<admission_stand_ins::Windows>(std::set<std::uint64_t>{4}, false);
  state.manage(std::shared_ptr<PrivilegedViewPolicy>(policy, &policy->policy));
  auto tabs = std::make_shared<TabMenuTarget>();
  auto history = std::make_shared<HistoryMenuTarget>();
  auto keymap = std::make_shared<Keymap>();
  state.manage(tabs);
  state.manage(history);
  state.manage(keymap);
  state.manage(std::make_shared<UiCommandDispatch>(program_ui_command_dispatch(
      std::make_shared<LoopWindows>(*program.app), [](std::string_view, std::string) { return true; })));

  // A chosen item goes to the window of the label that showed the menu; a label of no browser window goes nowhere.
  const auto choose = program_menu_choice(*program.app);
  choose("browser-4", "tab.new");
  choose("panel", "tab.new");
  choose("browser-5", "tab.new");
  EXPECT_EQ(program.shell.take_queued_operations(), std::vector<std::string>{"4 run tab.new"});

  // The features are the keymap state's.
  ASSERT_TRUE(keymap->set_feature_switch("notes.enabled", "false"));
  EXPECT_FALSE(program.dispatch(4, "tool.notes").accepted);
  EXPECT_FALSE(program.dispatch(4, "browser.notes").accepted);
  EXPECT_EQ(program.shell.queued(), 0u);

  // A tab menu item takes the target remembered for its window, once, and acts on its tab.
  const auto tab = core::ids::ItemId(core::Ulid{1, 2});
  ASSERT_TRUE(tabs->remember(TabMenuTarget::Target{4, tab, std::nullopt}));
  EXPECT_TRUE(program.dispatch(4, "tabmenu.mute").accepted);
  EXPECT_FALSE(tabs->current());
  EXPECT_FALSE(program.dispatch(4, "tabmenu.mute").accepted);
  ASSERT_EQ(program.shell.queued(), 1u);
  {
    app::ShellMessage envelope = app::recv_shell_message(*program.shell.state);
    const app::ShellMessage* mute = envelope.attached<app::ShellMessage>(16)->attached<app::ShellMessage>(8);
    ASSERT_NE(mute, nullptr);
    EXPECT_EQ(mute->kind(), app::shell_kind::kTabMuted);
    EXPECT_EQ(app::command_item(*mute), tab);
    EXPECT_EQ(mute->byte(app::kCommandFlagAt), 1);
  }
  // A target of another window is taken and nothing is done; the chrome's own items are forwarded to it; an item
  // the shell has no operation for is refused.
  ASSERT_TRUE(tabs->remember(TabMenuTarget::Target{2, tab, std::nullopt}));
  EXPECT_FALSE(program.dispatch(4, "tabmenu.close").accepted);
  EXPECT_FALSE(tabs->current());
  ASSERT_TRUE(tabs->remember(TabMenuTarget::Target{4, tab, std::nullopt}));
  EXPECT_TRUE(program.dispatch(4, "tabmenu.copyLink").accepted);
  ASSERT_TRUE(tabs->remember(TabMenuTarget::Target{4, tab, std::nullopt}));
  EXPECT_FALSE(program.dispatch(4, "tabmenu.pin").accepted);
  EXPECT_EQ(program.shell.queued(), 0u);
  program.loop.run_until_idle();
  EXPECT_EQ(program.scripts, (Scripts{{"browser-4", ui_command_event_script("tab.copyLink")}}));

  // Split, stop capture and the tab actions are the shell's operations on the remembered tab; stopping needs the
  // remembered capture.
  namespace action = app::tab_menu_action;
  const struct {
    const char* item;
    std::optional<std::uint64_t> capture;
    std::optional<std::uint8_t> kind;  // none: refused, nothing queued
    std::uint8_t byte = 0;             // split: the axis (the width divided); a tab action: the action
  } operations[] = {
      {"tabmenu.split", std::nullopt, app::shell_kind::kSplitWithTab},
      {"tabmenu.stopCapture", 0x00ff'0000'0000'0001, app::shell_kind::kStopTabCapture},
      {"tabmenu.stopCapture", std::nullopt, std::nullopt},
      {"tabmenu.duplicate", std::nullopt, app::shell_kind::kTabMenuAction, action::kDuplicate},
      {"tabmenu.newWindow", std::nullopt, app::shell_kind::kTabMenuAction, action::kNewWindow},
      {"tabmenu.videoWindow", std::nullopt, app::shell_kind::kTabMenuAction, action::kVideoWindow},
      {"tabmenu.bookmark", std::nullopt, app::shell_kind::kTabMenuAction, action::kBookmark},
      {"tabmenu.closeOthers", std::nullopt, app::shell_kind::kTabMenuAction, action::kCloseOthers},
      {"tabmenu.closeBelow", std::nullopt, app::shell_kind::kTabMenuAction, action::kCloseBelow},
      {"tabmenu.sleep", std::nullopt, app::shell_kind::kTabMenuAction, action::kSleep},
  };
  for (const auto& c : operations) {
    SCOPED_TRACE(c.item);
    ASSERT_TRUE(tabs->remember(TabMenuTarget::Target{4, tab, c.capture}));
    EXPECT_EQ(program.dispatch(4, c.item).accepted, c.kind.has_value());
    EXPECT_FALSE(tabs->current());
    ASSERT_EQ(program.shell.queued(), c.kind ? 1u : 0u);
    if (!c.kind) continue;
    app::ShellMessage envelope = app::recv_shell_message(*program.shell.state);
    const app::ShellMessage* sent = envelope.attached<app::ShellMessage>(16)->attached<app::ShellMessage>(8);
    ASSERT_NE(sent, nullptr);
    EXPECT_EQ(sent->kind(), *c.kind);
    EXPECT_EQ(app::command_item(*sent), tab);
    EXPECT_EQ(sent->byte(app::kCommandFlagAt), c.byte);
    if (c.capture) EXPECT_EQ(sent->word(app::kCaptureTokenAt), *c.capture);
  }

  // A history item moves the kept tab to its entry, once.
  ASSERT_TRUE(history->store(tab, {{-2, "https://example.org/two"}}));
  EXPECT_TRUE(program.dispatch(4, "historymenu.-2").accepted);
  EXPECT_FALSE(program.dispatch(4, "historymenu.-2").accepted);
  ASSERT_EQ(program.shell.queued(), 1u);
  app::ShellMessage envelope = app::recv_shell_message(*program.shell.state);
  EXPECT_EQ(envelope.word(8), 4u);
  const app::ShellMessage* move = envelope.attached<app::ShellMessage>(16)->attached<app::ShellMessage>(8);
  ASSERT_NE(move, nullptr);
  EXPECT_EQ(move->kind(), app::shell_kind::kHistoryOffset);
  EXPECT_EQ(app::command_item(*move), tab);
}

// The menus the dispatch asks for without a point (help and mode) open at the pointer in the calling window, on the
// UI thread; without the native menus they are refused, and with the pointer outside the window nothing opens.
TEST(ProgramUiCommandHost, MenusWithoutAPointOpenAtThePointerOfTheirWindow) {
  using Ids = std::vector<std::string>;
  struct Case {
    const char* name;
    const char* id;
    bool menus_managed;
    bool pointer_inside;
    bool accepted;
    Ids shown;  // empty: nothing opens
  };
  const Ids help{"settings.shortcuts", "", "help.diagnostics", "", "settings.about"};
  const std::vector<Case> cases{
      {"help at the pointer", "help.menu", true, true, true, help},
      {"mode at the pointer", "mode.choose", true, true, true, Ids{"mode.browse", "mode.work"}},
      {"pointer outside the window", "help.menu", true, false, true, {}},
      {"no native menus", "help.menu", false, true, false, {}},
      {"no native menus, mode", "mode.choose", false, true, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Program program;
    ASSERT_TRUE(program.app);
    auto windows = std::make_shared<platform::host::ScriptedWindowMenus>();
    if (c.pointer_inside) windows->pointers["browser-4"] = {12.5, 40};
    std::vector<std::pair<std::string, std::string>> chosen;
    if (c.menus_managed) {
      program.app->state().manage(std::make_shared<NativeMenuPopups>(NativeMenuPopups{
          windows, [&chosen](std::string label, std::string id) { chosen.emplace_back(label, id); }}));
    }
    EXPECT_EQ(program.dispatch(4, c.id).accepted, c.accepted);
    // Nothing opens before the UI thread runs the posted menu.
    EXPECT_EQ(windows->popups(), 0u);
    program.loop.run_until_idle();
    if (c.shown.empty()) {
      EXPECT_EQ(windows->popups(), 0u);
      continue;
    }
    ASSERT_EQ(windows->popups(), 1u);
    const auto& popup = windows->popup(0);
    EXPECT_EQ(popup.label, "browser-4");
    EXPECT_EQ(popup.x, 12.5);
    EXPECT_EQ(popup.y, 40);
    Ids ids;
    for (const auto& item : popup.items) ids.push_back(item.id);
    EXPECT_EQ(ids, c.shown);
    // The chosen item goes on with the label of the window that showed the menu.
    ASSERT_TRUE(windows->answer_menu(0, c.shown.back()));
    EXPECT_EQ(chosen, (std::vector<std::pair<std::string, std::string>>{{"browser-4", c.shown.back()}}));
  }
  // An unknown window has no web view: refused before anything is posted.
  Program program;
  ASSERT_TRUE(program.app);
  auto windows = std::make_shared<platform::host::ScriptedWindowMenus>();
  program.app->state().manage(std::make_shared<NativeMenuPopups>(NativeMenuPopups{windows, {}}));
  EXPECT_FALSE(program.dispatch(5, "help.menu").accepted);
  program.loop.run_until_idle();
  EXPECT_EQ(windows->popups(), 0u);
}

// The space command each queued window operation carries (kind 75 inside the operation), with its window.
std::vector<std::pair<std::uint64_t, app::SpaceCommand>> take_space_operations(admission_stand_ins::Shell& shell) {
  std::vector<std::pair<std::uint64_t, app::SpaceCommand>> out;
  while (shell.queued() > 0) {
    app::ShellMessage envelope = app::recv_shell_message(*shell.state);
    EXPECT_EQ(envelope.kind(), app::kShellEnvelope);
    const app::ShellMessage* operation = envelope.attached<app::ShellMessage>(16);
    if (operation == nullptr || operation->kind() != app::kShellOperation) continue;
    const app::ShellMessage* inner = operation->attached<app::ShellMessage>(8);
    if (inner == nullptr || inner->kind() != app::kSpaceCommandKind) continue;
    const auto* command = inner->attached<app::SpaceCommand>(app::kSpaceCommandAt);
    if (command != nullptr) out.emplace_back(envelope.word(8), *command);
  }
  return out;
}

// The spaces menu's items and the tab menu's Move to Space items become the shell's space operations for the
// window they were chosen in; the new-space and edit items go to the window's chrome.
TEST(ProgramUiCommandHost, SpacesMenuItemsBecomeSpaceOperationsForTheirWindow) {
  using Sent = std::vector<std::pair<std::uint64_t, app::SpaceCommand>>;
  const core::ids::SpaceId space(core::Ulid{7, 9});
  const std::string text = core::format_ulid(core::Ulid{7, 9});
  std::string lower = text;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const core::ids::ItemId tab(core::Ulid{1, 2});
  struct Case {
    std::string name;
    std::string id;
    bool with_services;
    bool accepted;
    Sent sent;
    Scripts scripts;
  };
  const std::vector<Case> cases{
      {"switch", "space.switch=" + text, true, true, {{4, app::space_command::Switch{space}}}, {}},
      {"move the active tab", "space.moveActive=" + text, true, true,
       {{4, app::space_command::MoveActiveTab{space}}}, {}},
      {"lower-case identifier", "space.switch=" + lower, true, false, {}, {}},
      {"identifier one short", "space.moveActive=" + text.substr(1), true, false, {}, {}},
      {"no identifier", "space.switch=", true, false, {}, {}},
      {"no shell", "space.switch=" + text, false, false, {}, {}},
      {"new space", "space.new", true, true, {}, {{"browser-4", ui_command_event_script("space.new")}}},
      {"edit space", "space.edit", true, true, {}, {{"browser-4", ui_command_event_script("space.edit")}}},
      {"not a spaces item", "space.rename", true, false, {}, {}},
      {"move the menu's tab", "tabmenu.space=" + text, true, true, {{4, app::space_command::MoveTab{tab, space}}},
       {}},
      {"move the menu's tab, bad identifier", "tabmenu.space=" + lower, true, false, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Program program(c.with_services);
    ASSERT_TRUE(program.app);
    auto tabs = std::make_shared<TabMenuTarget>();
    program.app->state().manage(tabs);
    ASSERT_TRUE(tabs->remember(TabMenuTarget::Target{4, tab, std::nullopt}));
    EXPECT_EQ(program.dispatch(4, c.id).accepted, c.accepted);
    program.loop.run_until_idle();
    EXPECT_EQ(take_space_operations(program.shell), c.sent);
    EXPECT_EQ(program.scripts, c.scripts);
    // Only a tab menu item takes the remembered tab.
    EXPECT_EQ(tabs->current().has_value(), !c.id.starts_with("tabmenu."));
  }
}

}  // namespace ui_command_host_test
