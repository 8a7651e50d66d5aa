// The window-event handlers over a real shell mailbox (no shell thread: the messages are taken out and read), the
// real registry of browser windows, a real unsaved-changes guard on a host application over the manual loop, and
// real files and folders for the drops. The host's windows answer their queries as each case says.

#include "nomvel/desktop/window_events.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <functional>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "close_guard_stand_ins.hpp"
#include "nomvel/app/actor/mailbox.hpp"
#include "nomvel/app/actor/shared_state.hpp"
#include "nomvel/app/actor/workers.hpp"
#include "nomvel/desktop/application_menu.hpp"
#include "nomvel/desktop/menu_commands.hpp"
#include "nomvel/desktop/recently_closed.hpp"
#include "nomvel/desktop/resource_close.hpp"
#include "nomvel/desktop/set_up.hpp"
#include "nomvel/desktop/shell_event_forwarding.hpp"
#include "nomvel/desktop/startup_failure.hpp"
#include "nomvel/desktop/window_appearance.hpp"
#include "nomvel/json/writer.hpp"
#include "nomvel/platform/fakes.hpp"
#include "nomvel/platform/host_fakes.hpp"
#include "nomvel/platform/manual_loop.hpp"

namespace nomvel::desktop {
namespace window_events_test {

// The host's windows as the case sets them, and what the handlers asked of the neighbours, in order.
class ScriptedWindows final : public WindowEventHost {
 public:
  // An empty optional in this and the next three answers stands for a query that failed, which is
  // not the same as an answer of false or zero.
  std::optional<bool> minimized_answer = false;
  // With the default scale of 2.0 these physical pixels give the logical 800x600 that many
  // expected messages name.
  std::optional<std::pair<std::uint32_t, std::uint32_t>> size = std::pair{1600u, 1200u};
  std::optional<double> scale = 2.0;
  std::optional<bool> focus = true;
  // The engine's answer to a release, given at once; none: the engine never answers.
  std::optional<std::uint8_t> release_answer;
  bool webview = true;
  bool system_theme = false;
  // Returned by `remove_update_observer`. When it is true, the handlers are expected to add a log
  // line about the reentrant removal.
  bool reentrant = false;
  // One list for all the recorded requests, so a comparison checks their order across different
  // methods as well as their number. Scripts are kept apart because their text is compared
  // together with the label.
  std::vector<std::string> calls;
  std::vector<std::pair<std::string, std::string>> scripts;

  std::optional<bool> minimized(std::string_view) override { return minimized_answer; }
  std::optional<std::pair<std::uint32_t, std::uint32_t>> inner_size(std::string_view) override { return size; }
  std::optional<double> scale_factor(std::string_view) override { return scale; }
  std::optional<bool> focused(std::string_view) override { return focus; }
  void set_chrome_minimized(std::string_view label, bool minimized) override {
    calls.push_back("chrome " + std::string(label) + (minimized ? " minimized" : " restored"));
  }
  bool has_webview(std::string_view) override { return webview; }
  void evaluate_script(std::string_view label, std::string script) override {
    scripts.emplace_back(std::string(label), std::move(script));
  }
  void rearm_page_polls() override { calls.emplace_back("rearm page polls"); }
  void report_application_focus() override { calls.emplace_back("report focus"); }
  void cancel_voice_capture() override { calls.emplace_back("cancel voice capture"); }
  bool remove_update_observer(std::string_view label) override {
    calls.push_back("remove observer " + std::string(label));
    return reentrant;
  }
  void forget_browser_gate(std::string_view label) override { calls.push_back("forget gate " + std::string(label)); }
  bool theme_choice_is_system() override { return system_theme; }
  void apply_system_appearance() override { calls.emplace_back("apply system appearance"); }
  void place_panel() override { calls.emplace_back("place panel"); }
  void schedule_focus_check() override { calls.emplace_back("focus check"); }
  void hide_panel() override { calls.emplace_back("hide panel"); }
  void lay_out_panel() override { calls.emplace_back("lay out panel"); }
  void mark_panel_destroyed() override { calls.emplace_back("panel destroyed"); }
  // The answer is given inside this call, before it returns, so whatever the handler does in
  // `done` is recorded right after the release. Without a `release_answer` the callback is dropped
  // uncalled.
  void release_native_window(std::uint64_t window, std::function<void(std::uint8_t)> done) override {
    calls.push_back("release window " + std::to_string(window));
    if (release_answer) done(*release_answer);
  }
  void destroy_browser_window(std::uint64_t window) override {
    calls.push_back("destroy window " + std::to_string(window));
  }
  void post_open_follow_up(std::uint64_t window) override { calls.push_back("follow up " + std::to_string(window)); }
  void log_line(std::string_view line) override { calls.push_back("log " + std::string(line)); }
};

// A shell's mailbox without its thread.
struct Mailbox {
  // Members are initialized in the order of declaration. The clock has to come before the state,
  // workers and gate built from it, and those three before the handle that takes them.
  platform::ManualClock clock;
  std::shared_ptr<app::ShellSharedState> state = std::make_shared<app::ShellSharedState>(clock);
  std::shared_ptr<app::AppWorkerSet> workers = std::make_shared<app::AppWorkerSet>(clock);
  std::shared_ptr<app::ShellStartGate> gate = std::make_shared<app::ShellStartGate>(clock);
  app::ShellActorHandle owner = app::ShellActorHandle::owner(state, workers, gate);

  // Each queued message, read: "[w<n>] " for a window envelope, then the kind and its payload.
  std::vector<std::string> take() {
    std::vector<std::string> out;
    // The count is taken first and exactly that many messages are received, so the loop never asks
    // for a message that was not queued. Calling this also empties the queue: the next call shows
    // only what came after.
    const auto queued = state->mailbox.recover([](app::ShellMailbox& box, bool) { return box.main.size(); });
    for (std::size_t i = 0; i < queued; ++i) {
      app::ShellMessage message = app::recv_shell_message(*state);
      std::string prefix;
      const app::ShellMessage* inner = &message;
      if (message.kind() == app::kShellEnvelope) {
        prefix = "[w" + std::to_string(message.word(8)) + "] ";
        // `inner` points into the envelope, so it has to be described while `message` is still
        // alive, within the same round of the loop.
        inner = message.envelope_inner();
      }
      out.push_back(prefix + describe(*inner));
    }
    return out;
  }
  // Turns a message into text that a case can list. Only the payload the tests care about is
  // included; the window's route is added by `take`.
  static std::string describe(const app::ShellMessage& m) {
    switch (m.kind()) {
      case kShellWindowRegistered: return "opened " + std::to_string(m.word(kWindowNumberAt));
      case kShellWindowClose: return "close " + std::to_string(m.word(kWindowNumberAt));
      case kShellWindowVisible: return m.byte(kWindowVisibleAt) != 0 ? "visible" : "hidden";
      case kShellWindowFocus: return m.byte(kWindowFocusAt) != 0 ? "focused" : "unfocused";
      case kShellWindowSize: {
        // The sizes travel as the bit patterns of doubles in 64-bit words, so they are cast back
        // bit for bit rather than converted. The text then drops any fraction, and 800.0 reads
        // "800".
        const auto width = std::bit_cast<double>(m.word(kWindowWidthAt));
        const auto height = std::bit_cast<double>(m.word(kWindowHeightAt));
        return "size " + std::to_string(static_cast<int>(width)) + "x" + std::to_string(static_cast<int>(height));
      }
      // A kind that no case expects still becomes text, so a stray message makes the comparison
      // fail instead of passing unnoticed.
      default: return "kind " + std::to_string(m.kind());
    }
  }
};

using close_guard_stand_ins::PendingUpdate;

// A host application over the manual loop with the coordinator and a guard whose asks are recorded.
struct Program {
  // The clock is declared before the loop, which is built on it, and is destroyed after it.
  platform::ManualClock clock;
  platform::ManualLoop loop{clock};
  std::shared_ptr<ShutdownCoordinator> coordinator = std::make_shared<ShutdownCoordinator>();
  std::shared_ptr<close_guard_stand_ins::RecordingCloseHost> close_host =
      std::make_shared<close_guard_stand_ins::RecordingCloseHost>();
  std::unique_ptr<host::Application> app;
  // A failed build leaves `app` null. A constructor cannot use gtest's fatal assertions, so each
  // test that needs the application checks `p.app` before it goes on.
  Program() {
    host::Builder builder;
    builder.manage(coordinator).manage(std::make_shared<ResourceCloseGuard>(close_host));
    auto built = builder.build(host::BuildContext{loop, nullptr, std::make_shared<host::RecordingDialogService>(),
                                                  "app.nomvel", std::nullopt, {}, {}});
    if (built) app = std::move(std::get<std::unique_ptr<host::Application>>(*built));
  }
  // "main" holds changes, and an update relaunch is pending or not.
  void hold_main_with_update(bool pending) {
    ASSERT_TRUE(register_resource_holder(app->state(), "main"));
    auto update = std::make_shared<PendingUpdate>();
    update->pending = pending;
    app->state().manage(std::shared_ptr<UpdateRelaunchHost>(update));
  }
  // A guard task may still be waiting on the manual clock when a test ends. The destructor first
  // makes sure that a waiter is there, then advances by the whole close window so that the wait
  // can end, and only then joins. Advancing before the waiter exists could leave the join waiting.
  ~Program() {
    if (close_host->tasks() > 0) {
      EXPECT_TRUE(clock.await_waiters(1));
      clock.advance(kResourceCloseWindow);
    }
    close_host->join();
  }
};

// A browser window that is fully open: set up, its chrome initialized, its opening answered.
BrowserWindowRegistry::Record open_window() {
  // The pending reply is left empty, and that is what makes the window count as answered. Tests
  // that need a window still opening put a callback there.
  BrowserWindowRegistry::Record record;
  record.set_up = true;
  record.chrome_initialized = true;
  return record;
}

// An event with no size, paths or position, for handlers that read the kind alone or ask the host
// for the rest. "rescaled" relies on this: its size comes from the host's answer and not from the
// event.
DesktopWindowEvent event_of(WindowEventType kind) { return DesktopWindowEvent{kind, 0, 0, {}, 0, 0}; }

TEST(MainWindowEvents, SizeVisibilityAndFocusReachTheShell) {
  struct Case {
    std::string_view name;
    DesktopWindowEvent event;
    // This and the two fields below are the host's answers, which may disagree with the event: the
    // zero-width case sends 0x300 while the host still says 1600x1200.
    std::optional<bool> minimized;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> size;
    std::optional<double> scale;
    bool shutdown;
    std::vector<std::string> messages;
    std::vector<std::string> calls;
  };
  const auto resized = [](std::uint32_t w, std::uint32_t h) {
    return DesktopWindowEvent{WindowEventType::Resized, w, h, {}, 0, 0};
  };
  const std::pair<std::uint32_t, std::uint32_t> big{1600, 1200};
  // Logical size is physical size divided by scale: 1600x1200 at 1.25 gives 1280x960. A missing
  // scale or one of 0 counts as 1, and an unreadable size is sent as 0x0. When the minimized
  // question fails, a resize with a zero side counts as minimized. A move sends the size alone,
  // and nothing while minimized; gaining focus reports the window visible even if the host calls
  // it minimized.
  for (const Case& c : {
           Case{"resized to 0x0, the minimized question fails", resized(0, 0), std::nullopt, std::pair{0u, 0u}, 2.0,
                false, {"hidden"}, {"chrome main minimized"}},
           Case{"resized to a zero width, the question fails", resized(0, 300), std::nullopt, big, 2.0, false,
                {"hidden"}, {"chrome main minimized"}},
           Case{"resized, the question fails", resized(1600, 1200), std::nullopt, big, 2.0, false,
                {"visible", "size 800x600"}, {"chrome main restored"}},
           Case{"resized while minimized", resized(1600, 1200), true, big, 2.0, false, {"hidden"},
                {"chrome main minimized"}},
           Case{"resized, no scale", resized(1600, 1200), false, big, std::nullopt, false,
                {"visible", "size 1600x1200"}, {"chrome main restored"}},
           Case{"resized, a scale of 0", resized(1600, 1200), false, big, 0.0, false, {"visible", "size 1600x1200"},
                {"chrome main restored"}},
           Case{"resized, no size", resized(1600, 1200), false, std::nullopt, 2.0, false, {"visible", "size 0x0"},
                {"chrome main restored"}},
           Case{"rescaled", event_of(WindowEventType::ScaleChanged), false, big, 1.25, false,
                {"visible", "size 1280x960"}, {"chrome main restored"}},
           Case{"resized after the shutdown request", resized(1600, 1200), false, big, 2.0, true, {}, {}},
           Case{"moved", event_of(WindowEventType::Moved), false, big, 2.0, false, {"size 800x600"}, {}},
           Case{"moved, the question fails", event_of(WindowEventType::Moved), std::nullopt, big, 2.0, false,
                {"size 800x600"}, {}},
           Case{"moved while minimized", event_of(WindowEventType::Moved), true, big, 2.0, false, {}, {}},
           Case{"focus gained", event_of(WindowEventType::FocusGained), true, big, 2.0, false, {"focused", "visible"},
                {"chrome main restored", "rearm page polls", "report focus"}},
           Case{"focus lost", event_of(WindowEventType::FocusLost), false, big, 2.0, false, {"unfocused"},
                {"cancel voice capture", "report focus"}},
           Case{"focus lost by minimizing", event_of(WindowEventType::FocusLost), true, big, 2.0, false,
                {"unfocused", "hidden"}, {"cancel voice capture", "chrome main minimized", "report focus"}},
       }) {
    SCOPED_TRACE(c.name);
    Program p;
    ASSERT_TRUE(p.app);
    Mailbox shell;
    auto windows = std::make_shared<ScriptedWindows>();
    windows->minimized_answer = c.minimized;
    windows->size = c.size;
    windows->scale = c.scale;
    // Set before the event is handled. With the shutdown requested, even an ordinary resize sends
    // no message and asks nothing of the neighbours.
    p.coordinator->shutdown_requested.store(c.shutdown);
    // The registry is null in all these cases, so the main window's size, visibility and focus
    // have to be handled without one.
    const MainWindowContext context{p.app.get(), shell.owner, windows, nullptr, "main"};
    EXPECT_EQ(handle_main_window_event(context, c.event), CloseDecision::Proceed);
    // Messages and host calls are recorded separately. Each list checks its own order, but nothing
    // here fixes the order between a message and a call.
    EXPECT_EQ(shell.take(), c.messages);
    EXPECT_EQ(windows->calls, c.calls);
  }
}

TEST(MainWindowEvents, AClosedMainWindowHandsOverToAnotherWindowOrQuitsThroughTheGuard) {
  struct Case {
    std::string_view name;
    std::optional<BrowserWindowRegistry::Record> other;  // window 2, none: no registry at all
    bool update_pending;
    std::vector<std::string> messages;
    bool asked;  // the guard asked "main"
  };
  // A pending reply is the only thing that sets this window apart from a fully open one, and it is
  // enough to rule it out as a successor.
  auto still_opening = open_window();
  still_opening.pending_open_reply = [](bool) {};
  auto asked_to_close = open_window();
  asked_to_close.close_asked = true;
  // The main window asks the shell to close it only if another window is fully open. Otherwise the
  // guard is asked about unsaved changes, unless an update relaunch is pending: then there is
  // neither a message nor a question.
  for (const Case& c : {
           Case{"another window can take over", open_window(), false, {"close 1"}, false},
           Case{"the other window is still opening", still_opening, false, {}, true},
           Case{"the other window was asked to close", asked_to_close, false, {}, true},
           Case{"no registry", std::nullopt, false, {}, true},
           Case{"an update relaunch is pending", std::nullopt, true, {}, false},
       }) {
    SCOPED_TRACE(c.name);
    Program p;
    ASSERT_TRUE(p.app);
    // "main" holds changes in every case, so a missing question comes from the handler's decision
    // and not from there being nothing to ask about.
    p.hold_main_with_update(c.update_pending);
    Mailbox shell;
    std::shared_ptr<BrowserWindowRegistry> registry;
    if (c.other) {
      registry = std::make_shared<BrowserWindowRegistry>();
      registry->insert(2, *c.other);
    }
    const MainWindowContext context{p.app.get(), shell.owner, std::make_shared<ScriptedWindows>(), registry, "main"};
    // The window stays in every case: it goes only through the shell, the guard's quit or the shutdown.
    EXPECT_EQ(handle_main_window_event(context, event_of(WindowEventType::CloseRequested)), CloseDecision::Hold);
    EXPECT_EQ(shell.take(), c.messages);
    // Taken into a local because the count and the text are both checked.
    const auto events = p.close_host->take_events();
    EXPECT_EQ(events.size(), c.asked ? 1u : 0u) << ::testing::PrintToString(events);
    // Finding the prefix at position 0 tests only how the event begins, its target and its name;
    // what follows is left open.
    if (c.asked) EXPECT_EQ(events[0].rfind("main nomvel:resource-close ", 0), 0u) << events[0];
    // Asking the guard is not yet quitting: no case has requested the shutdown by the time the
    // handler returns.
    EXPECT_FALSE(p.coordinator->shutdown_requested.load());
  }
}

// Handed over to another window, the main window is nobody's window any more: none of its events reaches the shell,
// the neighbours or the guard, its destruction begins no shutdown, and a close request is still held back.
TEST(MainWindowEvents, AMainWindowHandedOverToAnotherWindowTellsNobodyOfItsEvents) {
  // The list includes events that would normally reach the shell, the neighbours, the guard or the
  // shutdown, so each of these ways is shown to be cut off.
  for (const WindowEventType kind :
       {WindowEventType::Resized, WindowEventType::Moved, WindowEventType::FocusGained, WindowEventType::FocusLost,
        WindowEventType::CloseRequested, WindowEventType::Destroyed, WindowEventType::ThemeChanged}) {
    SCOPED_TRACE(static_cast<int>(kind));
    Program p;
    ASSERT_TRUE(p.app);
    Mailbox shell;
    auto windows = std::make_shared<ScriptedWindows>();
    // Without this a theme change would be silent anyway, and that round would prove nothing about
    // the handed-over window.
    windows->system_theme = true;
    auto registry = std::make_shared<BrowserWindowRegistry>();
    registry->insert(2, open_window());
    // This mark alone makes the main window count as handed over; the window and its context stay
    // as they are in the other tests.
    registry->set_main_closing(true);
    const MainWindowContext context{p.app.get(), shell.owner, windows, registry, "main"};
    EXPECT_EQ(handle_main_window_event(context, event_of(kind)),
              kind == WindowEventType::CloseRequested ? CloseDecision::Hold : CloseDecision::Proceed);
    EXPECT_EQ(shell.take(), std::vector<std::string>{});
    EXPECT_EQ(windows->calls, std::vector<std::string>{});
    EXPECT_TRUE(p.close_host->take_events().empty());
    EXPECT_FALSE(p.coordinator->shutdown_requested.load());
  }
}

// The window a second launch is sent to: the one focused last while it is open, else the main window while it is
// not handed over, else the first open browser window.
TEST(BrowserWindowRegistry, TheServedWindowIsTheLastFocusedOpenWindow) {
  struct Case {
    std::string_view name;
    std::uint64_t focused;
    bool main_closing;
    bool third_closing;
    std::uint64_t served;
  };
  for (const Case& c : {
           Case{"nothing focused but the main window", 1, false, false, 1},
           Case{"a browser window focused last", 3, false, false, 3},
           Case{"the window focused last is closing", 3, false, true, 1},
           Case{"the main window focused last was handed over", 1, true, false, 2},
           Case{"handed over, the window focused last is closing", 3, true, true, 2},
       }) {
    SCOPED_TRACE(c.name);
    BrowserWindowRegistry registry;
    // An empty registry already answers with the main window, so a caller needs no special case
    // before the first browser window opens.
    EXPECT_EQ(registry.serving_window(), 1u);
    registry.insert(2, open_window());
    registry.insert(3, open_window());
    // The focus is noted before the windows are closed, so the registry holds a focused window
    // that may no longer be served. With window 3 focused and closing, the answer is 1, or 2 once
    // the main window is handed over too.
    registry.note_focused(c.focused);
    // The result is not needed; what counts is that window 3 is now ordered closed while its
    // record is still there.
    if (c.third_closing) static_cast<void>(registry.order_close(3));
    registry.set_main_closing(c.main_closing);
    EXPECT_EQ(registry.serving_window(), c.served);
    // With every window gone the answer falls back to window 1.
    registry.forget(2);
    registry.forget(3);
    EXPECT_EQ(registry.serving_window(), 1u);
  }
}

// Only a destroyed window loses its applied material; every other event, and every other window, keeps its own.
TEST(WindowAppearanceEvents, ADestroyedWindowsAppliedMaterialIsForgotten) {
  using ipc::material::Material;
  for (const WindowEventType kind : {WindowEventType::Resized, WindowEventType::FocusLost,
                                     WindowEventType::CloseRequested, WindowEventType::Destroyed}) {
    SCOPED_TRACE(static_cast<int>(kind));
    // The table is reached through a function and outlives each round, so both labels are recorded
    // afresh here and forgotten at the end. Otherwise one kind of event would be judged by what
    // the last one left behind.
    applied_materials().record("browser-7", Material::Mica);
    applied_materials().record("browser-8", Material::Acrylic);
    forget_window_appearance("browser-7", event_of(kind));
    EXPECT_EQ(applied_materials().material("browser-7"),
              kind == WindowEventType::Destroyed ? std::nullopt : std::optional(Material::Mica));
    EXPECT_EQ(applied_materials().material("browser-8"), Material::Acrylic);
    applied_materials().forget("browser-7");
    applied_materials().forget("browser-8");
  }
}

TEST(MainWindowEvents, DropsBecomeWorkPathsAndASingleExtensionAlsoAnExtensionEvent) {
  const auto root = std::filesystem::path(::testing::TempDir()) / "window_events_drops";
  // Removes what an interrupted earlier run may have left, since an old manifest.json in
  // "plain-folder" would change its case.
  std::filesystem::remove_all(root);
  // "folder.crx" is a directory whose name looks like a packed extension; it separates a test of
  // the name from a test for a regular file.
  for (const auto* folder : {"unpacked", "unpacked-2", "plain-folder", "folder.crx"}) {
    std::filesystem::create_directories(root / folder);
  }
  // The content is a single "x" throughout, so a drop is recognized by name and kind of entry, not
  // by a valid archive or manifest. On a file system that ignores case, both spellings of the pack
  // are one file, and the dropped path still decides.
  for (const auto* file : {"pack.crx", "PACK.CRX", "pack.zip", "notes.txt", "unpacked/manifest.json",
                           "unpacked-2/manifest.json", "plain-folder/readme.md"}) {
    std::ofstream(root / file) << "x";
  }
  const auto at = [&](std::string_view name) { return (root / name).string(); };
  struct Case {
    std::string_view name;
    std::vector<std::string> paths;
    bool extension;
  };
  // An extension event needs exactly one dropped path: an existing file ending in lower-case .crx
  // or .zip, or a folder that holds manifest.json. Two such folders dropped together are only work
  // paths, and so is the upper-case .CRX.
  for (const Case& c : {
           Case{"a .crx file", {at("pack.crx")}, true},
           Case{"a .CRX file", {at("PACK.CRX")}, false},
           Case{"a .zip file", {at("pack.zip")}, true},
           Case{"a .crx that does not exist", {at("gone.crx")}, false},
           Case{"a folder named .crx", {at("folder.crx")}, false},
           Case{"a folder holding manifest.json", {at("unpacked")}, true},
           Case{"two such folders", {at("unpacked"), at("unpacked-2")}, false},
           Case{"a folder without a manifest", {at("plain-folder")}, false},
           Case{"a text file", {at("notes.txt")}, false},
       }) {
    SCOPED_TRACE(c.name);
    Mailbox shell;
    auto windows = std::make_shared<ScriptedWindows>();
    windows->scale = 1.5;
    // A drop is handled without an application or a registry, so both may be null here.
    const MainWindowContext context{nullptr, shell.owner, windows, nullptr, "main"};
    DesktopWindowEvent drop{WindowEventType::Dropped, 0, 0, c.paths, 300, 150};
    EXPECT_EQ(handle_main_window_event(context, drop), CloseDecision::Proceed);
    std::vector<std::pair<std::string, std::string>> expected;
    // The extension event is expected before the paths event and does not replace it: a dropped
    // extension is announced in both ways. Its detail is the bare JSON string of the path, while
    // the paths event carries an object.
    if (c.extension) {
      std::string detail;
      json::append_escaped(detail, c.paths.front());
      expected.emplace_back("main", dispatch_event_script("nomvel:web-extension-dropped", detail));
    }
    std::string paths;
    for (const auto& path : c.paths) {
      if (!paths.empty()) paths += ',';
      // Paths go through the JSON escaping because they may contain characters, such as the
      // backslashes of Windows paths, that would otherwise break the script's text.
      json::append_escaped(paths, path);
    }
    // (300, 150) physical at scale 1.5.
    expected.emplace_back("main", dispatch_event_script("nomvel:work-paths-dropped",
                                                        R"({"paths":[)" + paths + R"(],"x":200.0,"y":100.0})"));
    EXPECT_EQ(windows->scripts, expected);
    EXPECT_TRUE(shell.take().empty());
  }
  // Enter, over and leave change nothing; a path that is not text is carried with its bad bytes replaced.
  Mailbox shell;
  auto windows = std::make_shared<ScriptedWindows>();
  // No scale is available while the drag events are handled, and still no script may be produced.
  windows->scale = std::nullopt;
  const MainWindowContext context{nullptr, shell.owner, windows, nullptr, "main"};
  for (const auto kind : {WindowEventType::DragEntered, WindowEventType::DragOver, WindowEventType::DragLeft}) {
    (void)handle_main_window_event(context, event_of(kind));
  }
  EXPECT_TRUE(windows->scripts.empty());
  // The byte 0xFF never occurs in UTF-8, so it becomes the replacement character U+FFFD, written
  // EF BF BD. At scale 1.0 the position 3, 4 stays 3.0, 4.0.
  EXPECT_EQ(work_paths_detail({std::string("/tmp/a\xff"), "/b"}, 3, 4, 1.0),
            "{\"paths\":[\"/tmp/a\xEF\xBF\xBD\",\"/b\"],\"x\":3.0,\"y\":4.0}");
  // Dividing by a scale of 0 gives no finite position, so both coordinates are null. This differs
  // from the window size, where a scale of 0 counts as 1. An empty drop still has its `paths`
  // array.
  EXPECT_EQ(work_paths_detail({}, 1, 1, 0.0), R"({"paths":[],"x":null,"y":null})");
  std::filesystem::remove_all(root);
}

TEST(MainWindowEvents, TheDestroyedMainWindowBeginsTheShutdownAndTheThemeFollowsTheSystemOnlyWhenChosen) {
  Program p;
  ASSERT_TRUE(p.app);
  Mailbox shell;
  auto windows = std::make_shared<ScriptedWindows>();
  // Makes the observer's removal report a reentrant call, so that the destruction has to write its
  // log line.
  windows->reentrant = true;
  const MainWindowContext context{p.app.get(), shell.owner, windows, nullptr, "main"};
  (void)handle_main_window_event(context, event_of(WindowEventType::ThemeChanged));
  // The first theme change ran with the system theme not chosen. Since the list below holds a
  // single "apply system appearance", that one did nothing and only the second was followed.
  windows->system_theme = true;
  (void)handle_main_window_event(context, event_of(WindowEventType::ThemeChanged));
  ::testing::internal::CaptureStderr();
  (void)handle_main_window_event(context, event_of(WindowEventType::Destroyed));
  (void)::testing::internal::GetCapturedStderr();
  EXPECT_EQ(windows->calls, (std::vector<std::string>{"apply system appearance", "remove observer main",
                                                      "log runtime: main WebView2 update observer removal was "
                                                      "reentrant"}));
  // Unlike a close request, which is held back and leads to a question, the destruction requests
  // the shutdown directly: the window is already gone.
  EXPECT_TRUE(p.coordinator->shutdown_requested.load());
}

TEST(BrowserWindowEvents, CloseRequestsAskTheShellOnceOrQuitTheLastWindowThroughTheGuard) {
  struct Case {
    std::string_view name;
    bool main_closing;  // then window 3 is the last one
    bool update_pending;
    bool mailbox_closed;
    std::vector<std::string> messages;
    // Whether the record remembers that the shell was asked. It is set only when the message was
    // really sent, so a window the shell never heard about can ask again.
    bool close_asked_after;
    bool guard_asked;
    // Beside window 3. It matters only with the main window gone, because an open main window can
    // take over by itself.
    std::optional<BrowserWindowRegistry::Record> window_5 = std::nullopt;
  };
  auto window_5_opening = open_window();
  window_5_opening.pending_open_reply = [](bool) {};
  // The same choice as for the main window: with a successor the shell gets "close 3", without one
  // the guard is asked, and a pending update relaunch suppresses the question. With the mailbox
  // closed the send fails, and the handler neither marks the window nor turns to the guard.
  for (const Case& c : {
           Case{"another window can take over", false, false, false, {"close 3"}, true, false},
           Case{"the main window is gone, another browser window is open", true, false, false, {"close 3"}, true,
                false, open_window()},
           Case{"the main window is gone, the other browser window is still opening", true, false, false, {}, false,
                true, window_5_opening},
           Case{"the shell cannot take the message", false, false, true, {}, false, false},
           Case{"the last window", true, false, false, {}, false, true},
           Case{"the last window while an update relaunch is pending", true, true, false, {}, false, false},
       }) {
    SCOPED_TRACE(c.name);
    Program p;
    ASSERT_TRUE(p.app);
    p.hold_main_with_update(c.update_pending);
    Mailbox shell;
    // Closed before the handler runs, so the send itself is refused. The messages are not read in
    // that case; the record's flag shows the outcome.
    if (c.mailbox_closed) (void)app::close_shell_mailbox(*shell.state);
    auto registry = std::make_shared<BrowserWindowRegistry>();
    registry->insert(3, open_window());
    if (c.window_5) registry->insert(5, *c.window_5);
    registry->set_main_closing(c.main_closing);
    const BrowserWindowContext context{p.app.get(), shell.owner, std::make_shared<ScriptedWindows>(), registry, 3};
    EXPECT_EQ(handle_browser_window_event(context, event_of(WindowEventType::CloseRequested)), CloseDecision::Hold);
    if (!c.mailbox_closed) EXPECT_EQ(shell.take(), c.messages);
    // The record has to survive the close request, whatever was decided: the window stays until
    // the shell or the guard lets it go.
    EXPECT_EQ(registry->snapshot(3)->close_asked, c.close_asked_after);
    EXPECT_EQ(p.close_host->take_events().size(), c.guard_asked ? 1u : 0u);
    // Asked once: a second close request while the shell has the first sends nothing.
    if (c.close_asked_after) {
      (void)handle_browser_window_event(context, event_of(WindowEventType::CloseRequested));
      EXPECT_TRUE(shell.take().empty());
    }
  }
}

TEST(BrowserWindowEvents, SizeAndFocusTravelOnTheWindowsRouteAndDestroyedAsksTheShellToClose) {
  Mailbox shell;
  auto windows = std::make_shared<ScriptedWindows>();
  auto registry = std::make_shared<BrowserWindowRegistry>();
  registry->insert(4, open_window());
  // The application is null: size, focus and destruction of a browser window go through the
  // mailbox, the registry and the host.
  const BrowserWindowContext context{nullptr, shell.owner, windows, registry, 4};
  (void)handle_browser_window_event(context, event_of(WindowEventType::Moved));
  // A moved browser window reports that it is visible and then its size, while a moved main window
  // reports the size alone.
  EXPECT_EQ(shell.take(), (std::vector<std::string>{"[w4] visible", "[w4] size 800x600"}));
  (void)handle_browser_window_event(context, event_of(WindowEventType::FocusGained));
  // Visibility comes before focus here; for the main window the focus message goes first.
  EXPECT_EQ(shell.take(), (std::vector<std::string>{"[w4] visible", "[w4] focused"}));
  EXPECT_EQ(registry->most_recently_focused(), 4u);
  (void)handle_browser_window_event(context, event_of(WindowEventType::FocusLost));
  EXPECT_EQ(shell.take(), (std::vector<std::string>{"[w4] unfocused"}));
  // The list covers the three events above together. The chrome is told once that the window is
  // restored, although both the move and the focus reported it visible. The repeated "place
  // panel", "focus check", "report focus" shows that losing focus matters to the panel as well as
  // gaining it.
  EXPECT_EQ(windows->calls,
            (std::vector<std::string>{"chrome browser-4 restored", "rearm page polls", "place panel", "focus check",
                                      "report focus", "place panel", "focus check", "report focus"}));
  // Without its web view (the window closes) a size change is not reported.
  windows->webview = false;
  (void)handle_browser_window_event(context, event_of(WindowEventType::Resized));
  EXPECT_TRUE(shell.take().empty());
  (void)handle_browser_window_event(context, event_of(WindowEventType::Destroyed));
  // The message has no "[w4]" prefix: a close request goes to the shell as its own message with
  // the window's number as payload, not inside the window's envelope.
  EXPECT_EQ(shell.take(), (std::vector<std::string>{"close 4"}));
  // The main window's focus makes window 1 the most recent; forgetting the focused window falls back the same way.
  note_main_window_focus(*registry, event_of(WindowEventType::FocusGained));
  EXPECT_EQ(registry->most_recently_focused(), 1u);
  // Focus is noted for window 4 again because the line above moved it to window 1; without this,
  // forgetting window 4 would not test the fallback.
  registry->note_focused(4);
  registry->forget(4);
  EXPECT_EQ(registry->most_recently_focused(), 1u);
}

TEST(BrowserWindowOpening, TheEnginesAnswerCarriesTheOpeningOnOrGivesItUp) {
  struct Case {
    std::string_view name;
    // The engine's status for the new window. Only 5 means registered; the other values lead to
    // the opening being given up.
    std::uint8_t answer;
    bool open_flag;
    bool closing;
    bool mailbox_closed;
    std::vector<std::string> messages;
    // What the opener was told: empty means that the reply is still unanswered, as in the
    // successful case, where the answer waits for the front-end.
    std::vector<bool> replies;
    std::vector<std::string> calls;
    bool kept;
  };
  // With answer 5 and the window still wanted, the shell is told and the follow-up is posted. If
  // the send fails or nobody wants the window, the opener hears false and the native window is
  // released. Answers 0 and 1 destroy the window and drop its record; answer 4 also replies false
  // but keeps the record and asks nothing of the host.
  for (const Case& c : {
           Case{"registered, still wanted", 5, true, false, false, {"opened 7"}, {}, {"follow up 7"}, true},
           Case{"registered, the send refused", 5, true, false, true, {}, {false}, {"release window 7"}, true},
           Case{"registered, no longer wanted", 5, false, false, false, {}, {false}, {"release window 7"}, true},
           Case{"registered while the shell closed it", 5, true, true, false, {}, {}, {"release window 7"}, true},
           Case{"answer 4", 4, true, false, false, {}, {false}, {}, true},
           Case{"refused", 1, true, false, false, {}, {false}, {"destroy window 7"}, false},
           Case{"not handed to the engine", 0, true, false, false, {}, {false}, {"destroy window 7"}, false},
       }) {
    SCOPED_TRACE(c.name);
    Mailbox shell;
    if (c.mailbox_closed) (void)app::close_shell_mailbox(*shell.state);
    auto windows = std::make_shared<ScriptedWindows>();
    auto registry = std::make_shared<BrowserWindowRegistry>();
    std::vector<bool> replies;
    BrowserWindowRegistry::Record record;
    record.pending_open_reply = [&replies](bool opened) { replies.push_back(opened); };
    // The flag is written through the pointer in the record, before the record is moved into the
    // registry.
    record.open->store(c.open_flag);
    record.closing = c.closing;
    registry->insert(7, std::move(record));
    const BrowserWindowContext context{nullptr, shell.owner, windows, registry, 7};
    continue_browser_window_opening(context, c.answer);
    if (!c.mailbox_closed) EXPECT_EQ(shell.take(), c.messages);
    EXPECT_EQ(replies, c.replies);
    EXPECT_EQ(windows->calls, c.calls);
    const auto after = registry->snapshot(7);
    EXPECT_EQ(after.has_value(), c.kept);
    // The window counts as set up after answer 5 even if it is then given up, since the engine did
    // register it and has something to release.
    if (after && c.answer == 5) EXPECT_TRUE(after->set_up);
    // A given-up opening is closed as the shell's close order closes it.
    if (after && !c.replies.empty() && c.answer == 5) {
      EXPECT_TRUE(after->closing);
      EXPECT_FALSE(after->open->load());
      EXPECT_TRUE(after->release_started);
    }
  }
  // Without a record answer 5 does nothing.
  Mailbox shell;
  auto windows = std::make_shared<ScriptedWindows>();
  const BrowserWindowContext context{nullptr, shell.owner, windows, std::make_shared<BrowserWindowRegistry>(), 9};
  // A late answer for a window that was never recorded, or is no longer, must not release or
  // destroy anything.
  continue_browser_window_opening(context, 5);
  EXPECT_TRUE(shell.take().empty());
  EXPECT_TRUE(windows->calls.empty());
}

// The opening is answered true once the window's chrome initialized, and only for a window that is set up, still
// wanted and neither asked nor ordered to close; the chrome's mark stays whatever the answer.
TEST(BrowserWindowOpening, TheInitializedChromeAnswersTheOpeningOfASetUpWantedWindow) {
  struct Case {
    std::string_view name;
    bool set_up;
    bool open_flag;
    bool close_asked;
    bool closing;
    bool answered;
  };
  // Each refused case changes one condition of the first row, so every condition is shown to be
  // needed by itself.
  for (const Case& c : {
           Case{"set up and wanted", true, true, false, false, true},
           Case{"not yet registered with the engine", false, true, false, false, false},
           Case{"no longer wanted", true, false, false, false, false},
           Case{"asked to close", true, true, true, false, false},
           Case{"ordered closed", true, true, false, true, false},
       }) {
    SCOPED_TRACE(c.name);
    BrowserWindowRegistry registry;
    std::vector<bool> replies;
    BrowserWindowRegistry::Record record;
    record.pending_open_reply = [&replies](bool opened) { replies.push_back(opened); };
    record.set_up = c.set_up;
    record.open->store(c.open_flag);
    record.close_asked = c.close_asked;
    record.closing = c.closing;
    registry.insert(3, std::move(record));
    // The registry hands the reply back instead of calling it, so the caller decides when to
    // answer. Handing it over also takes it out of the record, which is why a second call finds
    // none.
    auto reply = registry.mark_chrome_initialized(3);
    EXPECT_EQ(static_cast<bool>(reply), c.answered);
    if (reply) reply(true);
    EXPECT_EQ(replies, c.answered ? std::vector<bool>{true} : std::vector<bool>{});
    const auto after = registry.snapshot(3);
    ASSERT_TRUE(after.has_value());
    // The mark is kept even when no reply was due: a window whose chrome is ready before the
    // engine's transfer must not lose that fact.
    EXPECT_TRUE(after->chrome_initialized);
    // Answered at most once: a second initialization (a reloaded chrome) finds nothing to answer.
    EXPECT_EQ(static_cast<bool>(after->pending_open_reply), !c.answered);
    if (c.answered) EXPECT_FALSE(registry.mark_chrome_initialized(3));
  }
  // For a number without a record the result is empty, and the lookup below shows that no record
  // was created by the way.
  BrowserWindowRegistry empty;
  EXPECT_FALSE(empty.mark_chrome_initialized(3));
  EXPECT_FALSE(empty.snapshot(3).has_value());
}

TEST(PanelWindowEvents, ClosingThePanelHidesItUnlessTheProgramShutsDown) {
  // While the program runs, closing the panel only hides it and the window stays. During the
  // shutdown the close has to go through, since holding it would keep the window alive.
  for (const bool shutdown : {false, true}) {
    SCOPED_TRACE(shutdown ? "during shutdown" : "running");
    Program p;
    ASSERT_TRUE(p.app);
    p.coordinator->shutdown_requested.store(shutdown);
    ScriptedWindows windows;
    EXPECT_EQ(handle_panel_window_event(*p.app, windows, event_of(WindowEventType::CloseRequested)),
              shutdown ? CloseDecision::Proceed : CloseDecision::Hold);
    EXPECT_EQ(windows.calls, shutdown ? std::vector<std::string>{} : std::vector<std::string>{"hide panel"});
  }
  Program p;
  ASSERT_TRUE(p.app);
  ScriptedWindows windows;
  // Both the panel and the browser window below remove an observer, and each removal is expected
  // to log its own line.
  windows.reentrant = true;
  for (const auto kind : {WindowEventType::FocusGained, WindowEventType::ScaleChanged, WindowEventType::Resized,
                          WindowEventType::Destroyed}) {
    (void)handle_panel_window_event(*p.app, windows, event_of(kind));
  }
  // Focus lost places the panel and checks the focus; a move passes through this handler without
  // effect.
  handle_panel_focus_event(windows, event_of(WindowEventType::FocusLost));
  handle_panel_focus_event(windows, event_of(WindowEventType::Moved));
  // Gaining focus releases nothing. On destruction the browser gate is forgotten first and the
  // update observer is removed after it.
  release_browser_environment(windows, "browser-2", event_of(WindowEventType::FocusGained));
  release_browser_environment(windows, "browser-2", event_of(WindowEventType::Destroyed));
  // One list for all the calls above, in order. "lay out panel" appears once although a scale
  // change and a resize were both sent, and the panel is marked destroyed before its observer is
  // removed.
  EXPECT_EQ(windows.calls,
            (std::vector<std::string>{"place panel", "focus check", "report focus", "lay out panel", "panel destroyed",
                                      "remove observer panel",
                                      "log runtime: panel WebView2 update observer removal was reentrant",
                                      "place panel", "focus check", "forget gate browser-2", "remove observer browser-2",
                                      "log runtime: browser window update observer removal was reentrant"}));
}

// An opening the table cannot take is refused with the table as it was; a place freed by a retirement takes the
// next one.
TEST(BrowserWindowOpening, RefusedOpeningsLeaveTheTableUnchanged) {
  const struct {
    const char* name;
    std::uint64_t window;
    // The loop below fills windows 2 up to 1 + `held`. With 7 held, 2 to 8 are taken and window 9
    // is the eighth; with 8 held, 2 to 9 are taken and window 10 is refused.
    std::size_t held;  // windows 2, 3, ... already in the table
    bool admitted;
  } cases[] = {
      {"window 0", 0, 0, false},
      {"window 1, the main one", 1, 0, false},
      {"a first browser window", 2, 0, true},
      {"the eighth", 9, 7, true},
      {"a ninth", 10, 8, false},
      {"a number already present", 3, 2, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BrowserWindowRegistry registry;
    for (std::uint64_t window = 2; window < 2 + c.held; ++window) {
      ASSERT_TRUE(registry.admit_opening(window, open_window()));
    }
    // Taken before the attempt, for two separate checks: the set of windows must not change, and
    // for a duplicate number the record already there must not be replaced.
    const auto before = registry.open_windows();
    const auto first = registry.snapshot(c.window);
    BrowserWindowRegistry::Record record;
    record.close_asked = true;  // tells the new record from one already there
    EXPECT_EQ(registry.admit_opening(c.window, record), c.admitted);
    if (c.admitted) {
      ASSERT_TRUE(registry.snapshot(c.window));
      EXPECT_TRUE(registry.snapshot(c.window)->close_asked);
      continue;
    }
    EXPECT_EQ(registry.open_windows(), before);
    // The records filled in above were not asked to close, so a true flag here would mean that the
    // refused record had overwritten the first one.
    if (first) EXPECT_FALSE(registry.snapshot(c.window)->close_asked);  // the first window untouched
  }
  BrowserWindowRegistry full;
  // Windows 2 to 9 fill the eight places.
  for (std::uint64_t window = 2; window < 10; ++window) ASSERT_TRUE(full.admit_opening(window, open_window()));
  EXPECT_FALSE(full.admit_opening(10, open_window()));
  full.forget(4);
  // The limit counts windows, not numbers: window 10 takes the place freed by window 4, although
  // its own number is above those of the first eight.
  EXPECT_TRUE(full.admit_opening(10, open_window()));
}

// Only a video window's own label, while it is open, names a video window.
TEST(BrowserWindowOpening, VideoWindowsAreKnownByTheirExactLabelWhileOpen) {
  BrowserWindowRegistry registry;
  auto video = open_window();
  video.video = true;
  ASSERT_TRUE(registry.admit_opening(4, video));
  ASSERT_TRUE(registry.admit_opening(5, open_window()));
  // Differs from the accepted window 4 only by its closing mark, so the refusal of "browser-6"
  // comes from that mark and not from its kind.
  auto closing = video;
  closing.closing = true;
  ASSERT_TRUE(registry.admit_opening(6, closing));
  // The near misses change one thing each: a leading zero, an upper-case letter, a trailing space.
  // A lookup that only parsed the number out of the label could accept some of them.
  const struct {
    std::string_view label;
    bool video;
  } cases[] = {{"browser-4", true},  {"browser-04", false}, {"Browser-4", false}, {"browser-4 ", false},
               {"browser-5", false}, {"browser-6", false},  {"main", false},      {"panel", false}};
  for (const auto& c : cases) EXPECT_EQ(registry.is_video_window_label(c.label), c.video) << c.label;
}


// With the main window gone, a browser window is the last live one unless another one is fully open.
TEST(BrowserWindowRegistry, AnotherLiveWindowIsTheMainOneOrAFullyOpenBrowserWindow) {
  using Record = BrowserWindowRegistry::Record;
  auto opening = open_window();
  opening.pending_open_reply = [](bool) {};
  // The default record is wanted; clearing the flag is how an opener withdraws while the rest of
  // the record still looks open.
  auto unwanted = open_window();
  unwanted.open->store(false);
  auto closing = open_window();
  closing.closing = true;
  const struct {
    const char* name;
    bool main_closed;
    // The window that asks is left out of the search: asked about 5, window 3 is the answer, and
    // asked about 1, the open main window does not count for itself.
    std::uint64_t asked;
    std::optional<Record> window_5;  // beside window 3, which is fully open
    bool other_live;
  } cases[] = {
      {"the main window is open", false, 3, std::nullopt, true},
      {"the main window is gone, nothing else", true, 3, std::nullopt, false},
      {"the main window is gone, window 5 open", true, 3, open_window(), true},
      {"window 5 still opening", true, 3, opening, false},
      {"window 5 no longer wanted", true, 3, unwanted, false},
      {"window 5 closing", true, 3, closing, false},
      {"window 5 asked, window 3 open", true, 5, open_window(), true},
      {"the main window asked, window 3 open", false, 1, std::nullopt, true},
  };
  // Window 3 is present in every case, so asking for 3 with the main window gone leaves window 5
  // as the only possible successor.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BrowserWindowRegistry registry;
    registry.insert(3, open_window());
    if (c.window_5) registry.insert(5, *c.window_5);
    registry.set_main_closing(c.main_closed);
    EXPECT_EQ(registry.other_window_can_take_over(c.asked), c.other_live);
  }
  BrowserWindowRegistry alone;
  // The main window does not count as its own successor, even though it is open.
  EXPECT_FALSE(alone.other_window_can_take_over(1));
  auto still_opening = open_window();
  still_opening.pending_open_reply = [](bool) {};
  alone.insert(3, still_opening);
  // A browser window that is still opening does not change that answer: were its opening to fail,
  // no window would be left.
  EXPECT_FALSE(alone.other_window_can_take_over(1));
}

// The opening is answered true once the window's front-end passed its gate; the shell then hears, on the window's
// route, its logical inner size and its focus. Nothing is sent for an opening that is not answered then.
TEST(BrowserWindowOpening, TheAnsweredOpeningTellsTheShellTheWindowsSizeAndFocus) {
  struct Case {
    std::string_view name;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> size;
    std::optional<double> scale;
    std::optional<bool> focus;
    bool webview;
    // Without the transfer, readiness of the front-end alone cannot answer the opening, and
    // neither size nor focus may be sent.
    bool set_up;  // the engine's transfer has come
    std::vector<std::string> messages;
    bool answered;
  };
  // 1600x1200 at scale 2.0 is sent as 800x600; an unreadable scale counts as 1, so 1000x700 stays
  // as it is. An unreadable size is sent as 0x0 and a failed focus query as unfocused. With the
  // web view gone the opening is still answered, but the shell gets no messages.
  for (const Case& c : {
           Case{"sized and focused", std::pair{1600u, 1200u}, 2.0, true, true, true, {"[w7] size 800x600", "[w7] focused"},
                true},
           Case{"the scale unreadable", std::pair{1000u, 700u}, std::nullopt, false, true, true,
                {"[w7] size 1000x700", "[w7] unfocused"}, true},
           Case{"the size unreadable", std::nullopt, 2.0, true, true, true, {"[w7] size 0x0", "[w7] focused"}, true},
           Case{"the focus query failed", std::pair{800u, 600u}, 1.0, std::nullopt, true, true,
                {"[w7] size 800x600", "[w7] unfocused"}, true},
           Case{"the web view is gone", std::pair{800u, 600u}, 1.0, true, false, true, {}, true},
           Case{"before the engine's transfer", std::pair{800u, 600u}, 1.0, true, true, false, {}, false},
       }) {
    SCOPED_TRACE(c.name);
    Mailbox shell;
    ScriptedWindows windows;
    windows.size = c.size;
    windows.scale = c.scale;
    windows.focus = c.focus;
    windows.webview = c.webview;
    BrowserWindowRegistry registry;
    std::vector<bool> replies;
    BrowserWindowRegistry::Record record;
    record.pending_open_reply = [&replies](bool opened) { replies.push_back(opened); };
    record.set_up = c.set_up;
    registry.insert(7, std::move(record));
    // The result says whether an opening was answered by this call, not whether messages were
    // sent: the case without a web view returns true with an empty mailbox.
    EXPECT_EQ(mark_browser_window_front_end_ready(registry, shell.owner, windows, 7), c.answered);
    EXPECT_EQ(shell.take(), c.messages);
    EXPECT_EQ(replies, c.answered ? std::vector<bool>{true} : std::vector<bool>{});
    // A second readiness (a reloaded front-end) answers nothing and sends nothing.
    EXPECT_FALSE(mark_browser_window_front_end_ready(registry, shell.owner, windows, 7));
    EXPECT_TRUE(shell.take().empty());
    EXPECT_EQ(replies.size(), c.answered ? 1u : 0u);
  }
  // The main window's front-end, and a window of no entry, answer no opening.
  Mailbox shell;
  ScriptedWindows windows;
  BrowserWindowRegistry registry;
  EXPECT_FALSE(mark_browser_window_front_end_ready(registry, shell.owner, windows, 1));
  EXPECT_FALSE(mark_browser_window_front_end_ready(registry, shell.owner, windows, 9));
  EXPECT_TRUE(shell.take().empty());
}

// An opening still unanswered a minute after it began is given up: answered false, closing, and released once the
// engine's transfer has come; one answered just before the minute stays open. A later opening of the same number is
// not the first one's to give up.
TEST(BrowserWindowOpening, AnOpeningLeftUnansweredForAMinuteIsGivenUp) {
  using std::chrono::seconds;
  struct Case {
    std::string_view name;
    // Times are counted from the start of the watch; an empty one means that the step never
    // happens.
    std::optional<seconds> transfer_at;  // the engine's status 5
    std::optional<seconds> ready_at;     // the front-end passed its gate
    std::vector<bool> replies;
    bool closing;
    bool released;
  };
  // In the last case the front-end is ready at 30 seconds but cannot answer without the transfer.
  // The minute passes, the opener hears false, and the transfer at 61 seconds only triggers the
  // release. Without any transfer the record is closing but not released, since the engine has
  // registered nothing yet.
  for (const Case& c : {
           Case{"ready at 59 seconds", seconds{1}, seconds{59}, {true}, false, false},
           Case{"the front-end never ready", seconds{1}, std::nullopt, {false}, true, true},
           Case{"the page view never came", std::nullopt, std::nullopt, {false}, true, false},
           Case{"ready before the transfer, which came too late", seconds{61}, seconds{30}, {false}, true, true},
       }) {
    SCOPED_TRACE(c.name);
    platform::ManualClock clock;
    platform::ManualLoop loop(clock);
    Mailbox shell;
    auto windows = std::make_shared<ScriptedWindows>();
    auto registry = std::make_shared<BrowserWindowRegistry>();
    std::vector<bool> replies;
    BrowserWindowRegistry::Record record;
    record.pending_open_reply = [&replies](bool opened) { replies.push_back(opened); };
    ASSERT_TRUE(registry->admit_opening(7, std::move(record)));
    const BrowserWindowContext context{nullptr, shell.owner, windows, registry, 7};
    // Starts the minute. The record has to be admitted first, so that the watch has an opening to
    // follow.
    watch_browser_window_opening(loop, context);
    std::vector<std::pair<seconds, std::function<void()>>> steps;
    if (c.transfer_at) steps.emplace_back(*c.transfer_at, [&] { continue_browser_window_opening(context, 5); });
    if (c.ready_at) {
      steps.emplace_back(*c.ready_at,
                         [&] { (void)mark_browser_window_front_end_ready(*registry, shell.owner, *windows, 7); });
    }
    // The steps were added with the transfer first, which is not always the earlier one: 61 before
    // 30 in the last case. Sorting by the time alone is needed because the functions cannot be
    // compared.
    std::ranges::sort(steps, {}, &std::pair<seconds, std::function<void()>>::first);
    seconds now{0};
    for (auto& [at, step] : steps) {
      // The loop advances by a difference, not to a point in time: steps at 1 and 59 seconds
      // advance it by 1 and then by 58.
      loop.advance(at - now);
      now = at;
      step();
    }
    // Runs on to 120 seconds in every case, well past the minute, so a watch that still wanted to
    // act would have done so before the checks.
    loop.advance(seconds{120} - now);
    EXPECT_EQ(replies, c.replies);
    const auto after = registry->snapshot(7);
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(after->closing, c.closing);
    EXPECT_EQ(after->release_started, c.released);
    // No timer is left behind, whether the opening was answered in time or given up.
    EXPECT_EQ(loop.pending_timers(), 0u);
  }
  // The first opening retired early; the second, begun at 30 seconds, is not given up at the first one's minute.
  platform::ManualClock clock;
  platform::ManualLoop loop(clock);
  Mailbox shell;
  auto registry = std::make_shared<BrowserWindowRegistry>();
  const BrowserWindowContext context{nullptr, shell.owner, std::make_shared<ScriptedWindows>(), registry, 7};
  std::vector<bool> replies;
  BrowserWindowRegistry::Record first;
  ASSERT_TRUE(registry->admit_opening(7, std::move(first)));
  watch_browser_window_opening(loop, context);
  loop.advance(std::chrono::seconds{30});
  // The first opening ends at 30 seconds while its watch is still due at 60. The same number is
  // then admitted again, so the number alone cannot tell the two openings apart.
  registry->forget(7);
  BrowserWindowRegistry::Record second;
  second.pending_open_reply = [&replies](bool opened) { replies.push_back(opened); };
  ASSERT_TRUE(registry->admit_opening(7, std::move(second)));
  watch_browser_window_opening(loop, context);
  // Now at 61 seconds: the first watch is due, but the second opening is only 31 seconds old and
  // has to stay untouched.
  loop.advance(std::chrono::seconds{31});
  EXPECT_TRUE(replies.empty());
  EXPECT_FALSE(registry->snapshot(7)->closing);
  // Now at 91 seconds: the second opening is 61 seconds old, and its own watch gives it up.
  loop.advance(std::chrono::seconds{30});
  EXPECT_EQ(replies, std::vector<bool>{false});
}

// The engine's answer to a release: done retires the window from the registry and every per-window table and
// destroys its native window; any other answer keeps both, says so once and is not asked again.
TEST(BrowserWindowRetirement, OnlyTheEnginesDoneRetiresTheWindowFromEveryTable) {
  // The recently closed cache belongs to the process and not to this test, so numbers are used
  // here that the other cases do not use.
  constexpr std::uint64_t kRetired = 907;
  constexpr std::uint64_t kKept = 903;
  // 5 is the only answer that retires the window; the others stand for the refusals, which are all
  // treated alike.
  for (const std::uint8_t answer : {std::uint8_t{5}, std::uint8_t{4}, std::uint8_t{3}, std::uint8_t{0}}) {
    SCOPED_TRACE(static_cast<int>(answer));
    Program p;
    ASSERT_TRUE(p.app);
    auto spaces = std::make_shared<WindowSpacesTable>();
    auto modes = std::make_shared<WindowModeTable>();
    auto following = std::make_shared<PageFullscreenTable>();
    p.app->state().manage(spaces);
    p.app->state().manage(modes);
    p.app->state().manage(following);
    // Each table gets a value that differs from what it reports for an unknown window: an active
    // space, and one private tab, which gives the regular mode. A removed row can therefore be
    // told from one that is still there.
    ipc::ItemsState items;
    items.active_space_id = "space";
    ipc::ProfilesView profiles;
    profiles.private_tabs = 1;
    for (const std::uint64_t window : {kRetired, kKept}) {
      (void)spaces->record(window, items);
      modes->record(window, profiles);
      ASSERT_TRUE(following->enter(window));
      process_recently_closed_cache().store(window, {RecentlyClosedEntry{}});
    }
    auto registry = std::make_shared<BrowserWindowRegistry>();
    // Connects the tables to the registry, and has to come before the close: a retirement can only
    // clear the tables the registry knows by then.
    sign_up_window_tables(p.app->state(), *registry);
    registry->insert(kRetired, open_window());
    registry->insert(kKept, open_window());
    Mailbox shell;
    auto windows = std::make_shared<ScriptedWindows>();
    // The host answers within the release call, so the retirement has already happened when the
    // first close returns.
    windows->release_answer = answer;
    const BrowserWindowContext context{p.app.get(), shell.owner, windows, registry, kRetired};
    (void)registry->order_close(kRetired);
    close_browser_window_now(context);
    // In the retired case there is no record any more; in the others the release has already
    // started. Either way the second call adds nothing to the two expected calls.
    close_browser_window_now(context);  // asked once, whatever the answer
    const bool retired = answer == 5;
    const std::string release = "release window " + std::to_string(kRetired);
    // After a release that is done the native window is destroyed; after a refusal only the log
    // line is written, and the native window stays.
    const std::string last = retired ? "destroy window " + std::to_string(kRetired)
                                     : "log " + std::string(kBrowserWindowRetirementRefused);
    EXPECT_EQ(windows->calls, (std::vector<std::string>{release, last}));
    EXPECT_EQ(registry->snapshot(kRetired).has_value(), !retired);
    // The mark stays after a refusal and keeps a later close from asking the engine again.
    if (!retired) EXPECT_TRUE(registry->snapshot(kRetired)->release_started);
    // From here on the retired window's rows are checked table by table. For an unknown window the
    // mode table answers `NoPrivateWindow` and the recently closed list is empty.
    EXPECT_EQ(spaces->snapshot(kRetired).active_space_id.has_value(), !retired);
    EXPECT_EQ(modes->mode(kRetired), retired ? WindowMode::NoPrivateWindow : WindowMode::Regular);
    EXPECT_EQ(following->follows_page(kRetired), !retired);
    EXPECT_EQ(process_recently_closed_cache().list(kRetired)->size(), retired ? 0u : 1u);
    // The other window's rows stay.
    EXPECT_TRUE(registry->snapshot(kKept).has_value());
    EXPECT_TRUE(spaces->snapshot(kKept).active_space_id.has_value());
    EXPECT_EQ(modes->mode(kKept), WindowMode::Regular);
    EXPECT_TRUE(following->follows_page(kKept));
    EXPECT_EQ(process_recently_closed_cache().list(kKept)->size(), 1u);
    // Clears both windows from the process-wide cache, so the next answer and other tests start
    // without them.
    process_recently_closed_cache().forget(kKept);
    process_recently_closed_cache().forget(kRetired);
  }
}


// The panel serves the main window until the registry exists, then the registry's served window.
TEST(BrowserWindowRegistry, ThePanelHostIsTheMainWindowUntilTheRegistryServesAnother) {
  Program p;
  ASSERT_TRUE(p.app);
  EXPECT_EQ(panel_host_window_id(p.app->state()), 1u);
  auto registry = std::make_shared<BrowserWindowRegistry>();
  ASSERT_TRUE(p.app->state().manage(registry));
  registry->insert(4, open_window());
  // Being open is not enough: window 4 was never focused, and the main window comes first while it
  // is not handed over.
  EXPECT_EQ(panel_host_window_id(p.app->state()), 1u);
  registry->set_main_closing(true);
  EXPECT_EQ(panel_host_window_id(p.app->state()), 4u);
  registry->note_focused(4);
  registry->set_main_closing(false);
  // The main window is available again, but window 4 was focused last and goes before it.
  EXPECT_EQ(panel_host_window_id(p.app->state()), 4u);
}

}  // namespace window_events_test
}  // namespace nomvel::desktop
