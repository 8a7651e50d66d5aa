// What every privileged web view is built with, the browser-window labels, and the reservation of a browser
// window's environment in a real generation.

#include "nomvel/desktop/privileged_windows.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <string>
#include <vector>

#include "nomvel/desktop/privileged_runtime.hpp"
#include "nomvel/platform/fakes.hpp"
#include "nomvel/platform/registry/key_store.hpp"

namespace privileged_windows_test {

using namespace nomvel::desktop;
namespace core = nomvel::core;
namespace platform = nomvel::platform;

// No browser is reported as running through this checker: the identity passed in is ignored, and
// ending a process reports success without doing anything.
class Exited final : public core::BrowserProcessChecker {
 public:
  core::BrowserProcessState check(const core::BrowserProcessIdentity&) override {
    return core::BrowserProcessState::exited;
  }
  bool end(const core::BrowserProcessIdentity&) override { return true; }
};

// Looks at the path itself without following a link, and on the real disk even where a test gives
// the generation a fault-injecting file system. No value from the status reads as absent.
bool exists(const std::string& path) { return platform::real_file_system().status_no_follow(path).has_value(); }

// An opened privileged generation in a scratch folder, and a registry of this test's own.
struct Generation {
  // Declaration order matters, since members are built top down and destroyed bottom up: keys
  // takes a path inside dir, and platform is built from fs, keys and clock. The scratch folder is
  // therefore the last to go.
  platform::ScratchDirectory dir;
  platform::registry::BootScopedKeyStore keys{dir / "state/nomvel", "boot-a"};
  platform::FaultInjectingFileSystem fs;
  platform::ManualClock clock;
  core::WebView2Platform platform{fs, keys, clock};
  Exited checker;
  PrivilegedRuntimeSlot slot;
  PrivilegedWindowRegistry registry;

  Generation() {
    // An EXPECT because the fatal ASSERT macros return from the function, which a constructor does
    // not allow. The streamed error() is evaluated only when the check fails, so it is not read
    // from a successful opening.
    const auto opened = open_privileged_generation(dir / "app", checker, slot, {}, platform);
    EXPECT_TRUE(opened) << opened.error();
  }
  // Dereferences the slot, so the constructor's opening must have succeeded first.
  std::string folder() const { return slot.get()->folder; }
  // Repeated calls on one Generation share its registry and slot, which is how a second request
  // for a label can be refused. A new Generation starts with an empty registry.
  std::expected<std::string, std::string> reserve(std::string_view label) {
    return reserve_browser_environment(registry, slot, label, platform);
  }
};

TEST(PrivilegedWindows, BrowserWindowLabels) {
  // The number starts at 2 and may reach 18446744073709551615, the largest unsigned 64-bit value.
  for (const std::string_view accepted : {"browser-2", "browser-10", "browser-18446744073709551615"}) {
    EXPECT_TRUE(is_browser_window_label(accepted)) << accepted;
  }
  // One more than that largest value is refused rather than wrapped to 0. So are a leading zero, a
  // sign, a space, trailing letters, a missing number and another letter case, so one number has
  // one spelling and one folder name.
  for (const std::string_view refused :
       {"browser-1", "browser-0", "browser-02", "browser-+2", "browser-", "browser-2a", "browser-18446744073709551616",
        "Browser-2", "BROWSER-2", "browser--2", "browser- 2", "main", "panel", "browser-999999999999999999999"}) {
    EXPECT_FALSE(is_browser_window_label(refused)) << refused;
    Generation g;
    EXPECT_EQ(g.reserve(refused).error(), "invalid browser window label") << refused;
    // A refused label must leave no trace in the registry.
    EXPECT_TRUE(g.registry.snapshot().empty());
  }
}

TEST(PrivilegedWindows, AnEnvironmentIsReservedOncePerLabelAndRun) {
  Generation g;
  const auto first = g.reserve("browser-2");
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, g.folder() + "/browser-2");
  EXPECT_TRUE(exists(*first));
  EXPECT_EQ(g.registry.snapshot(), std::vector<std::string>{"browser-2"});
  // The result has two layers: the read itself can fail, and a read that works can still hold no
  // record. Both are checked before pending is read.
  auto record = core::read_webview2_process_record(g.folder(), g.platform);
  ASSERT_TRUE(record && *record);
  // The panel's browser takes its entry only as it starts.
  EXPECT_EQ((*record)->pending, 2U) << "main and the browser window";

  // Also after the first window closed and its folder went: the label stays taken.
  ASSERT_TRUE(platform::real_file_system().remove_tree(*first));
  // This refusal cannot come from a folder in the way, since that was just removed: the label is
  // remembered apart from the disk.
  EXPECT_EQ(g.reserve("browser-2").error(), "browser environment already reserved");
  ASSERT_TRUE(g.reserve("browser-3"));
  // The refused second request added no duplicate, and the new label stands after the first.
  EXPECT_EQ(g.registry.snapshot(), (std::vector<std::string>{"browser-2", "browser-3"}));
}

TEST(PrivilegedWindows, ReservationFailures) {
  {
    SCOPED_TRACE("a folder of that name left in the generation");
    Generation g;
    // Made directly on disk, so the registry knows nothing of this label and the reservation gets
    // as far as creating the folder.
    ASSERT_TRUE(platform::real_file_system().create_directory(g.folder() + "/browser-4"));
    const auto reserved = g.reserve("browser-4");
    // The file system's own text comes through unchanged. A folder already there is an error, not
    // something to adopt, so a browser window never starts on data it did not create.
    EXPECT_EQ(reserved.error(), platform::FsError::from_errno(EEXIST).message);
    // Unlike the record entry, the label is not kept when the folder cannot be made.
    EXPECT_TRUE(g.registry.snapshot().empty());
    auto record = core::read_webview2_process_record(g.folder(), g.platform);
    EXPECT_EQ((*record)->pending, 2U) << "the entry taken before the folder stays";
  }
  {
    SCOPED_TRACE("a full process record");
    Generation g;
    {
      // Append mode keeps the entry written at the opening: that 1 and the loop's 1023 make 1024.
      // The inner scope closes the stream, so the lines are on disk before the reservation reads
      // them.
      std::ofstream record(g.folder() + "/" + std::string(core::kWebView2ProcessRecordFileName), std::ios::app);
      // The opening reserved the main window's browser's entry: the file is full at 1024.
      for (int line = 1; line < 1024; ++line) record << "pending\n";
    }
    EXPECT_EQ(g.reserve("browser-5").error(), "privileged browser process record is full");
    // The entry is taken before the folder is made, so a full record leaves no folder behind.
    EXPECT_FALSE(exists(g.folder() + "/browser-5"));
    EXPECT_TRUE(g.registry.snapshot().empty());
  }
  {
    SCOPED_TRACE("a record that is gone");
    Generation g;
    ASSERT_TRUE(platform::real_file_system().remove_file(g.folder() + "/" +
                                                         std::string(core::kWebView2ProcessRecordFileName)));
    // A missing record is an error and is not started afresh, which would lose the count of
    // entries already taken.
    EXPECT_EQ(g.reserve("browser-6").error(), "WebView2 generation process record is missing or malformed");
    EXPECT_FALSE(exists(g.folder() + "/browser-6"));
  }
  {
    SCOPED_TRACE("a folder that turns out to be elsewhere");
    Generation g;
    const std::string elsewhere = g.dir / "elsewhere";
    ASSERT_TRUE(platform::real_file_system().create_directories(elsewhere + "/browser-7"));
    // The fake reports another final location for the path inside the generation, as if the folder
    // led out of it. The target exists on disk, so the refusal is about where it lies and not
    // about a missing folder.
    g.fs.report_final_path(g.folder() + "/browser-7", elsewhere + "/browser-7");
    EXPECT_EQ(g.reserve("browser-7").error(), "browser environment escaped its runtime generation");
    // The label is given up here too.
    EXPECT_TRUE(g.registry.snapshot().empty());
  }
}

TEST(PrivilegedWindows, EveryPrivilegedViewIsBuiltHiddenUndecoratedTransparentAndRefusing) {
  WindowDefinition definition;
  definition.label = "main";
  definition.title = "Nomvel";
  definition.inner_size = {1200, 800};
  definition.min_inner_size = {640, 480};
  // All four combinations are tried, so a definition that asks for a visible or decorated window
  // is shown to be overruled, while label, title and sizes pass through.
  for (const bool visible : {true, false}) {
    for (const bool decorated : {true, false}) {
      definition.visible = visible;
      definition.decorations = decorated;
      // Built anew on each pass, because installing the hooks below changes the build in place.
      auto build = configure_privileged_webview(definition, "/data/main", "about:blank");
      EXPECT_FALSE(build.window.visible);
      EXPECT_FALSE(build.window.decorations);
      EXPECT_EQ(build.window.label, "main");
      EXPECT_EQ(build.window.title, "Nomvel");
      EXPECT_EQ(build.window.width, 1200);
      EXPECT_EQ(build.window.height, 800);
      EXPECT_EQ(build.window.min_size, (std::pair<std::int32_t, std::int32_t>{640, 480}));
      EXPECT_EQ(build.window.url, "about:blank");
      // A colour is set here, with zero alpha; the panel's test expects no colour at all.
      EXPECT_EQ(build.window.background, (platform::webview2::Color{0, 0, 0, 0}));
      EXPECT_EQ(build.window.document_scripts, std::vector<std::string>{std::string(privileged_init_script())});
      EXPECT_TRUE(build.window.refuse_downloads);
      EXPECT_FALSE(build.window.refuse_new_windows) << "the chrome's hooks add that";
      EXPECT_EQ(build.user_data, "/data/main");
      // Spelled out here, while later tests compare with kPrivilegedBrowserArguments. The space
      // ending the first literal separates the two switches: 70 characters with it, then 42, give
      // the 112 checked below.
      EXPECT_EQ(build.environment.additional_browser_arguments,
                "--disable-features=msWebOOUI,msPdfOOUI,SpareRendererForSitePerProcess "
                "--enable-features=NetworkServiceInProcess2");
      EXPECT_EQ(build.environment.additional_browser_arguments.size(), 112U);

      bool loaded = false;
      install_chrome_hooks(build, [&loaded](platform::host::HostWindow&, platform::host::PageLoad,
                                            const std::string&) { loaded = true; });
      // It was false before the hooks went in, so a build that skips them would not refuse new
      // windows.
      EXPECT_TRUE(build.window.refuse_new_windows);
      EXPECT_TRUE(build.window.on_page_load);
    }
  }
}

}  // namespace privileged_windows_test

namespace privileged_windows_test {

// The host as a browser-window build sees it: records every call and fails where told.
struct Host final : BrowserWindowHost {
  // While set, each call of that kind fails; a test resets it to let later calls through.
  std::optional<std::string> build_error;
  std::optional<std::string> caption_error;
  // Holds accepted builds only, whereas calls also names the attempts that failed, because each
  // call is noted before its error is returned.
  std::vector<PrivilegedViewBuild> built;
  std::vector<std::string> calls;
  std::function<void(std::uint8_t)> caption;

  std::expected<void, std::string> build(PrivilegedViewBuild build) override {
    // The label is read before the build is moved into the list below.
    calls.push_back("build " + build.window.label);
    if (build_error) return std::unexpected(*build_error);
    built.push_back(std::move(build));
    return {};
  }
  void register_environment_release(std::string_view label) override { calls.push_back("release " + std::string(label)); }
  std::expected<void, std::string> create_caption_bar(std::string_view label,
                                                      std::function<void(std::uint8_t)> on_request) override {
    calls.push_back("caption " + std::string(label));
    if (caption_error) return std::unexpected(*caption_error);
    // Kept so that a test can play the caption bar and send a request itself.
    caption = std::move(on_request);
    return {};
  }
  void close(std::string_view label) override { calls.push_back("close " + std::string(label)); }
};

// Both pointers may be null, and then the handlers drop what they get. They are captured as
// pointers, so what they point to must outlive the handlers.
BrowserWindowBuildRequest request_for(std::string label, std::vector<std::uint8_t>* captions = nullptr,
                                      int* loads = nullptr) {
  BrowserWindowBuildRequest request;
  request.label = std::move(label);
  // Deliberately differs from request.label, so a window that took its label from the definition
  // would be noticed.
  request.definition.label = "main";
  request.definition.title = "Nomvel";
  request.definition.inner_size = {1200, 800};
  request.definition.visible = true;
  request.definition.decorations = true;
  request.page_load = [loads](platform::host::HostWindow&, platform::host::PageLoad, const std::string&) {
    if (loads) ++*loads;
  };
  request.caption_handler = [captions](std::uint8_t value) {
    if (captions) captions->push_back(value);
  };
  return request;
}

TEST(PrivilegedBrowserWindows, AWindowIsBuiltHiddenInItsOwnEnvironmentWithItsReleaseAndCaption) {
  Generation g;
  Host host;
  std::vector<std::uint8_t> captions;
  const auto built =
      build_privileged_browser_window(g.registry, g.slot, request_for("browser-2", &captions), host, g.platform);
  ASSERT_TRUE(built) << built.error();
  // The release is registered after the window exists and before the caption bar, so it is already
  // in place if the caption bar fails.
  EXPECT_EQ(host.calls, (std::vector<std::string>{"build browser-2", "release browser-2", "caption browser-2"}));
  ASSERT_EQ(host.built.size(), 1U);
  const auto& build = host.built[0];
  EXPECT_EQ(build.window.label, "browser-2");
  EXPECT_EQ(build.window.url, "about:blank");
  EXPECT_FALSE(build.window.visible);
  EXPECT_FALSE(build.window.decorations);
  EXPECT_EQ(build.window.width, 1200);
  EXPECT_TRUE(build.window.refuse_new_windows);
  EXPECT_TRUE(build.window.refuse_downloads);
  EXPECT_TRUE(build.window.on_page_load);
  EXPECT_EQ(build.user_data, g.folder() + "/browser-2");
  EXPECT_EQ(build.environment.additional_browser_arguments, kPrivilegedBrowserArguments);
  // The caption bar's requests reach the request's handler.
  ASSERT_TRUE(host.caption);
  // The 3 goes through the stored function into the request's caption_handler, which appends it to
  // captions.
  host.caption(3);
  EXPECT_EQ(captions, std::vector<std::uint8_t>{3});
}

TEST(PrivilegedBrowserWindows, FailuresAreTextsAndLeaveTheReservation) {
  struct Row {
    const char* name;
    std::string label;
    std::optional<std::string> build_error, caption_error;
    std::string error;
    std::vector<std::string> calls;
    std::vector<std::string> reserved;
  };
  // An invalid label stops before the host is called and reserves nothing. A build error leaves no
  // window to close, so the calls end there; a caption error comes after the window was built, so
  // a close follows.
  const Row rows[] = {
      {"a label that is no browser window's", "browser-1", {}, {}, "invalid browser window label", {}, {}},
      {"the host's build error", "browser-2", "no display", {}, "no display", {"build browser-2"}, {"browser-2"}},
      {"the caption bar's error closes the window", "browser-3", {}, "caption refused", "caption refused",
       {"build browser-3", "release browser-3", "caption browser-3", "close browser-3"}, {"browser-3"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Generation g;
    Host host;
    host.build_error = row.build_error;
    host.caption_error = row.caption_error;
    const auto built = build_privileged_browser_window(g.registry, g.slot, request_for(row.label), host, g.platform);
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error(), row.error);
    EXPECT_EQ(host.calls, row.calls);
    // Once the environment is reserved, a failure in the host does not give the label back.
    EXPECT_EQ(g.registry.snapshot(), row.reserved);
    // A failed window's label is not built again this run.
    if (!row.reserved.empty()) {
      // With the host's errors cleared, a second failure can come only from the reservation.
      host.build_error.reset();
      host.caption_error.reset();
      EXPECT_EQ(build_privileged_browser_window(g.registry, g.slot, request_for(row.label), host, g.platform).error(),
                "browser environment already reserved");
    }
  }
}

}  // namespace privileged_windows_test

namespace privileged_windows_test {

struct PanelHost final : PanelViewHost {
  bool main_exists = true;
  // Two answers place a shutdown: {true} stops at the first check, {false, true} passes it and
  // stops at the second.
  std::vector<bool> shutdown_answers;  // in turn; false once used up
  std::optional<std::string> build_error, set_up_error;
  bool viewport_fails = false;
  std::optional<std::string> appearance;
  // Points to the counter handed to the builder, so build can note its value at the moment it is
  // called.
  std::atomic<std::uint8_t>* progress = nullptr;
  std::vector<std::string> calls;
  std::vector<PanelViewBuild> built;

  bool main_webview_exists() override { return main_exists; }
  bool shutdown_requested() override {
    if (shutdown_answers.empty()) return false;
    // Copied out before the erase, which would leave a reference to the front element dangling.
    const bool answer = shutdown_answers.front();
    shutdown_answers.erase(shutdown_answers.begin());
    return answer;
  }
  std::expected<void, std::string> build(PanelViewBuild build) override {
    calls.push_back("build progress=" + std::to_string(progress ? progress->load() : 0));
    if (build_error) return std::unexpected(*build_error);
    built.push_back(std::move(build));
    return {};
  }
  std::expected<void, std::string> set_up_browser_window() override {
    calls.push_back("set up");
    if (set_up_error) return std::unexpected(*set_up_error);
    return {};
  }
  void apply_window_appearance() override { calls.push_back("appearance"); }
  void create_panel_owner() override { calls.push_back("owner"); }
  bool install_stable_viewport() override {
    calls.push_back("viewport");
    // The call is noted even when it fails, so a test can see that the later steps still follow.
    return !viewport_fails;
  }
  void register_panel_event_handlers() override { calls.push_back("handlers"); }
  void manage_panel_owner() override { calls.push_back("managed"); }
  std::optional<std::string> read_appearance() override { return appearance; }
  void apply_theme(std::string_view theme) override { calls.push_back("theme " + std::string(theme)); }
  void log_line(std::string_view text) override { calls.push_back("log " + std::string(text)); }
};

TEST(PrivilegedPanel, ThePanelIsBuiltHiddenOnTopWithoutTaskbarEntryAndFixedInSize) {
  PanelHost host;
  // Starts with bit 0 set; adding bit 1 gives 1 + 2 = 3. A plain store of 2 would lose the main
  // window's bit.
  std::atomic<std::uint8_t> progress{1};
  host.progress = &progress;
  host.appearance = "dark";
  ASSERT_TRUE(build_privileged_panel_view(host, "/gen/panel", progress));
  EXPECT_EQ(progress.load(), 3) << "bit 1 beside the main window's bit 0";
  // The first entry shows 3, so the bit is set before the host builds and not after it succeeds.
  EXPECT_EQ(host.calls, (std::vector<std::string>{"build progress=3", "set up", "appearance", "owner", "viewport",
                                                  "handlers", "managed", "theme dark"}));
  ASSERT_EQ(host.built.size(), 1U);
  const auto& panel = host.built[0];
  EXPECT_EQ(panel.view.window.label, "panel");
  EXPECT_EQ(panel.view.window.title, "Nomvel");
  EXPECT_EQ(panel.view.window.url, "about:blank");
  EXPECT_EQ(panel.view.window.width, 680);
  EXPECT_EQ(panel.view.window.height, 250);
  EXPECT_FALSE(panel.view.window.visible);
  EXPECT_FALSE(panel.view.window.decorations);
  EXPECT_FALSE(panel.view.window.background) << "transparent without a colour of its own";
  EXPECT_EQ(panel.view.window.document_scripts, std::vector<std::string>{std::string(privileged_init_script())});
  EXPECT_TRUE(panel.view.window.refuse_downloads);
  EXPECT_TRUE(panel.view.window.refuse_new_windows);
  EXPECT_EQ(panel.view.user_data, "/gen/panel");
  EXPECT_EQ(panel.view.environment.additional_browser_arguments, kPrivilegedBrowserArguments);
  EXPECT_TRUE(panel.always_on_top);
  EXPECT_TRUE(panel.skip_taskbar);
  EXPECT_TRUE(panel.shadow);
  EXPECT_FALSE(panel.resizable);
  EXPECT_FALSE(panel.maximizable);
  EXPECT_EQ(panel.throttling, BackgroundThrottling::Suspend);
}

TEST(PrivilegedPanel, FailuresAndTheirPlaces) {
  struct Row {
    const char* name;
    // A plain function pointer is enough, because the rows' lambdas capture nothing.
    void (*arrange)(PanelHost&) = nullptr;
    std::optional<std::string> error;
    std::uint8_t progress;
    std::vector<std::string> calls;
  };
  // The calls of a full run from progress 0, where bit 1 alone gives 2. The host has no appearance
  // to read here, so the theme falls back to system.
  const std::vector<std::string> all{"build progress=2", "set up", "appearance", "owner", "viewport", "handlers",
                                     "managed", "theme system"};
  // The first two rows fail before the bit is set, hence 0 and no calls. From the build on, the
  // bit stays set whatever fails. The shutdown before navigation comes after all the steps, so the
  // full list is expected along with an error.
  const Row rows[] = {
      {"no main window", [](PanelHost& h) { h.main_exists = false; }, "launcher owner is unavailable", 0, {}},
      {"a shutdown before the build", [](PanelHost& h) { h.shutdown_answers = {true}; },
       "terminal shutdown started before privileged panel construction", 0, {}},
      {"the host's build error", [](PanelHost& h) { h.build_error = "no display"; }, "no display", 2,
       {"build progress=2"}},
      {"the set-up's error", [](PanelHost& h) { h.set_up_error = "set-up refused"; }, "set-up refused", 2,
       {"build progress=2", "set up"}},
      {"a shutdown before the navigation", [](PanelHost& h) { h.shutdown_answers = {false, true}; },
       "terminal shutdown started before trusted panel navigation", 2, all},
      {"no stable viewport is only logged", [](PanelHost& h) { h.viewport_fails = true; }, std::nullopt, 2,
       {"build progress=2", "set up", "appearance", "owner", "viewport", "log launcher: stable viewport installation failed",
        "handlers", "managed", "theme system"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    PanelHost host;
    std::atomic<std::uint8_t> progress{0};
    host.progress = &progress;
    row.arrange(host);
    const auto built = build_privileged_panel_view(host, "/gen/panel", progress);
    EXPECT_EQ(built.has_value(), !row.error);
    // Reads the error only from a failed result; a row that wrongly succeeds is already reported
    // by the check above.
    if (row.error && !built) EXPECT_EQ(built.error(), *row.error);
    EXPECT_EQ(progress.load(), row.progress);
    EXPECT_EQ(host.calls, row.calls);
  }
}

}  // namespace privileged_windows_test
