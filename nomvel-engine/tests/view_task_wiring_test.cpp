// The port task bodies of the tab views over a real engine host and the real construction bracket, with the
// web-view layer replaced by the WebView2 fake: each routed operation reaches its task and changes what the host's
// tables and the fake's views show, and the events it causes carry the flag the event router knows the view's
// registration by.

#include "nomvel/engine/view_task_wiring.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "fake_runtime.hpp"
#include "held_permission_request.hpp"
#include "nomvel/base/one_shot.hpp"
#include "nomvel/core/blocker/cosmetic.hpp"
#include "nomvel/core/blocker/filter_lists.hpp"
#include "nomvel/engine/automatic_pip.hpp"
#include "nomvel/engine/basic_auth.hpp"
#include "nomvel/engine/browser_exit.hpp"
#include "nomvel/engine/browsing_data.hpp"
#include "nomvel/engine/certificate_exceptions.hpp"
#include "nomvel/engine/compiled_blocker.hpp"
#include "nomvel/engine/content_navigation.hpp"
#include "nomvel/engine/content_rule_task.hpp"
#include "nomvel/engine/content_style_world.hpp"
#include "nomvel/engine/content_styles.hpp"
#include "nomvel/engine/discard_probe.hpp"
#include "nomvel/engine/discard_tasks.hpp"
#include "nomvel/engine/download_intake.hpp"
#include "nomvel/engine/download_manager.hpp"
#include "nomvel/engine/engine_host.hpp"
#include "nomvel/engine/engine_utilities.hpp"
#include "nomvel/engine/erasure_outcome.hpp"
#include "nomvel/engine/extension_hosts.hpp"
#include "nomvel/engine/extension_runtime_wiring.hpp"
#include "nomvel/engine/favicon_watch.hpp"
#include "nomvel/engine/fullscreen_transition.hpp"
#include "nomvel/engine/generic_styles.hpp"
#include "nomvel/engine/history_entry_task.hpp"
#include "nomvel/engine/host_queue.hpp"
#include "nomvel/engine/native_timer.hpp"
#include "nomvel/engine/navigation_failure.hpp"
#include "nomvel/engine/navigation_history.hpp"
#include "nomvel/engine/page_polls.hpp"
#include "nomvel/engine/page_query.hpp"
#include "nomvel/engine/page_reader.hpp"
#include "nomvel/engine/page_source.hpp"
#include "nomvel/engine/password_capture_poll.hpp"
#include "nomvel/engine/placement.hpp"
#include "nomvel/engine/process_exits.hpp"
#include "nomvel/engine/profile_erasure_task.hpp"
#include "nomvel/engine/request_blocking.hpp"
#include "nomvel/engine/site_cookie_probe.hpp"
#include "nomvel/engine/site_permission_tasks.hpp"
#include "nomvel/engine/stage.hpp"
#include "nomvel/engine/store_button.hpp"
#include "nomvel/engine/tab_preview.hpp"
#include "nomvel/engine/tab_suspension.hpp"
#include "nomvel/engine/user_content_policy.hpp"
#include "nomvel/engine/user_content_views.hpp"
#include "nomvel/engine/view_ending.hpp"
#include "nomvel/engine/view_handlers.hpp"
#include "nomvel/engine/view_navigation.hpp"
#include "nomvel/engine/view_reports.hpp"
#include "nomvel/engine/view_suspension.hpp"
#include "nomvel/engine/view_transfer.hpp"
#include "nomvel/engine/work_observation_checks.hpp"
#include "nomvel/image/decoding.hpp"
#include "nomvel/image/encoding.hpp"
#include "nomvel/platform/browser_home.hpp"
#include "nomvel/platform/fakes.hpp"
#include "nomvel/platform/freed_secret_spy.hpp"
#include "nomvel/platform/webview2/fake/world.hpp"
#include "nomvel/platform/win32/fake_display.hpp"
#include "nomvel/platform/win32/window_system.hpp"
#include "nomvel/webview_host/host_windows.hpp"
#include "nomvel/webview_host/webview_construction.hpp"
#include "nomvel/webview_host/webview_parent.hpp"
#include "timer_thread.hpp"
#include "user_content_tasks.hpp"

namespace view_task_wiring_test {

using namespace nomvel::engine;
namespace wv = nomvel::platform::webview2;
namespace fake = nomvel::platform::webview2::fake;
using Kind = EngineEventKind;

constexpr ViewKey kTab{0x0197'0000'0000'0001, 1};
constexpr ViewKey kProfile{0x9000, 1};
constexpr std::uint8_t kPersistentClass = 1;

// The web-view layer over the fake: one fake environment per data folder (the captured one when given), a hidden
// controller, and `Navigate` for the first document.
class FakeLayerBuilder final : public fake_runtime::FakeProcessBuilder {
 public:
  std::vector<std::string> built_paths;
  // The data folders of the profile bootstraps' views.
  std::vector<std::string> bootstrap_paths;
  std::vector<nomvel::platform::win32::HWND> parents;
  std::vector<std::optional<ViewBounds>> bounds;
  // Gives a built view what the web-view layer would own for it; none leaves the fake's view as it is.
  std::function<void(BuiltContentView&)> hosting;
  // How many protocol calls the views had made when each first navigation began.
  std::vector<std::size_t> protocol_calls_at_navigation;
  // The scripts each view held for its documents when its first navigation began.
  std::vector<std::vector<std::string>> scripts_at_navigation;
  // Runs once, as the next build starts, as the tasks the web-view layer's nested waits run do.
  std::function<void()> while_building;
  // Runs once, when the next build has its view and before the host checks it.
  std::function<void()> once_built;
  // The browser process of an environment, when it is not this process.
  std::function<std::uint32_t(wv::Environment&)> browser_of;

  std::uint32_t environment_browser_process(wv::Environment& environment) override {
    return browser_of ? browser_of(environment) : FakeProcessBuilder::environment_browser_process(environment);
  }
  std::expected<std::uint32_t, std::string> read_controller_process(BuiltContentView& view) override {
    if (browser_of && view.environment) return browser_of(*view.environment);
    return FakeProcessBuilder::read_controller_process(view);
  }

  std::expected<void, std::string> navigate_view(BuiltContentView& view, const std::string& url) override {
    protocol_calls_at_navigation.push_back(world.cdp().calls().size());
    if (view.web_view) scripts_at_navigation.push_back(world.document_scripts(*view.web_view));
    return FakeProcessBuilder::navigate_view(view, url);
  }

  std::expected<BuiltContentView, std::string> build_view(const ViewConstructionRequest& request,
                                                          const ContentViewBuild& build) override {
    // A profile's bootstrap view loads nothing and so decides no navigation: it is no content view of the counts.
    if (!build.handlers.navigation) {
      bootstrap_paths.push_back(build.data_path);
      return build_in(request, build);
    }
    if (auto during = std::exchange(while_building, nullptr)) during();
    built_paths.push_back(build.data_path);
    parents.push_back(request.target_window);
    bounds.push_back(request.bounds);
    auto built = build_in(request, build);
    if (auto after = std::exchange(once_built, nullptr)) after();
    if (built && hosting) hosting(*built);
    fake_runtime::let_handler_decide_navigations(built, build);
    // As the web-view layer does: a permission is denied first and answered by the view's decision.
    if (built && build.handlers.permission) {
      EXPECT_TRUE(built->web_view->add_PermissionRequested(
          [decide = build.handlers.permission](wv::WebView&, wv::PermissionRequestedEventArgs& args) {
            const auto kind = args.get_PermissionKind();
            const std::uint8_t decision = kind ? decide(permission_kind_of(*kind)) : 1;
            return args.put_State(decision == 3   ? wv::PermissionState::DEFAULT
                                  : decision == 0 ? wv::PermissionState::ALLOW
                                                  : wv::PermissionState::DENY);
          }));
    }
    return built;
  }
};

// The operations the view bodies leave to the others.
class RecordingOthers final : public PortTaskBodies {
 public:
  std::vector<std::uint8_t> operations;
  void run_port_task(EngineHost&, PortTask& task) override { operations.push_back(task.operation); }
};

struct Heard {
  Kind kind;
  ViewLiveFlag flag;
  std::optional<NavigationHistory> history;
  std::uint32_t number = 0;
  std::string text;
  std::array<std::uint8_t, 3> flags{};
  std::uint64_t serial = 0;
  double scale = 0;
  std::optional<std::string> address{};
  std::uint64_t amount = 0;
  std::optional<SleepReport> sleep{};
  std::optional<std::string> bytes{};  // a report's record when it is bytes (a page icon's PNG)
  std::optional<nomvel::core::PageIcons> icons{};
  std::optional<nomvel::core::MediaReport> media{};
  std::vector<ViewKey> ended{};  // the views a profile's end names
  std::optional<ViewKey> item{};  // the view a profile's report names
  std::optional<ViewKey> view{};  // the view a view's report names
};

constexpr nomvel::platform::win32::HWND kParking{41};

// A host with real data roots in a folder of its own and the profile's policy applied, the bodies over the fake.
struct Rig {
  std::filesystem::path base;
  std::shared_ptr<FakeLayerBuilder> builder = std::make_shared<FakeLayerBuilder>();
  std::shared_ptr<RecordingOthers> others = std::make_shared<RecordingOthers>();
  std::optional<EngineHost> own_host;
  EngineHost* host = nullptr;
  std::shared_ptr<ViewPortTaskBodies> bodies;
  std::vector<Heard> heard;
  std::vector<std::string> failures;  // what the host's terminal failure callback was told
  ViewLiveFlag registration = std::make_shared<std::atomic<bool>>(true);
  // What the supervisor's schedule answers the views' page-query channels, and the views it was asked about.
  std::uint8_t schedule_answer = kPageChannelScheduled;
  std::vector<ViewKey> scheduled;

  // With a placer the bodies observe the views' navigation, as the program's do; what the observer posts reaches
  // only the thread's installed host, so such a rig installs its host (on a thread of its own: the thread keeps it).
  // The caller's registry and sink, for the tasks that answer through them.
  // `parking` makes the host's parking window in the builder's world, for a rig whose views move between windows.
  explicit Rig(ViewPlacer place = {}, SharedViewRegistry registry = {}, SharedCallerSink sink = {},
               const std::function<nomvel::platform::win32::HWND(FakeLayerBuilder&)>& parking = {}) {
    std::string pattern = (std::filesystem::temp_directory_path() / "view-task-wiring-XXXXXX").string();
    base = std::filesystem::canonical(::mkdtemp(pattern.data()));
    const bool place_given = static_cast<bool>(place);
    bodies = std::make_shared<ViewPortTaskBodies>(builder, parking ? parking(*builder) : kParking, others,
                                                  std::move(place));
    PreparedHostInputs inputs;
    inputs.port_tasks = bodies;
    inputs.wiring.registry = std::move(registry);
    inputs.wiring.sink = std::move(sink);
    inputs.wiring.events = [this](EngineEvent event, std::optional<ViewLiveFlag> flag) {
      Heard entry{event.kind(), flag.value_or(nullptr), std::nullopt, 0, {}, {}};
      if (const auto* report = event.as<ViewReport>()) {
        entry.view = key_of(report->view.value());
        entry.number = report->number;
        entry.text = report->text;
        entry.flags = report->flags;
        entry.serial = report->serial;
        entry.scale = report->scale;
        entry.address = report->address;
        entry.amount = report->amount;
        if (const auto* history = report->record.get<NavigationHistory>()) entry.history = *history;
        if (const auto* bytes = report->record.get<std::string>()) entry.bytes = *bytes;
        if (const auto* icons = report->record.get<nomvel::core::PageIcons>()) entry.icons = *icons;
        if (const auto* media = report->record.get<nomvel::core::MediaReport>()) entry.media = *media;
      }
      if (const auto* report = event.as<ProfileReport>()) {
        entry.serial = report->serial;
        entry.text = report->text;
        if (report->item) entry.item = key_of(report->item->value());
      }
      if (const auto* sleep = event.as<SleepReport>()) entry.sleep = *sleep;
      if (const auto* ended = event.as<ProfileViewsReport>()) {
        for (const auto& view : ended->views) entry.ended.push_back(key_of(view.value()));
      }
      heard.push_back(std::move(entry));
    };
    inputs.wiring.failure = [this](std::string_view text) { failures.emplace_back(text); };
    inputs.page_channel_schedule = [this](const PageChannelRegistration& registration) {
      scheduled.push_back(registration.view);
      return schedule_answer;
    };
    if (place_given) {
      EXPECT_TRUE(install_host_cell(std::move(inputs)).has_value());
      EXPECT_TRUE(post_to_engine_host(HostTaskClass::Ordinary, std::nullopt, [this](EngineHost& installed) {
        host = &installed;
      }));
    } else {
      host = &own_host.emplace(std::move(inputs));
    }
    fake_runtime::make_data_roots(host->view_construction(), base);
    host->content_policy().profiles[kProfile].generation = 1;
    for (const char* url : {"https://one.test/", "https://two.test/"}) {
      fake::Route route;
      route.url = url;
      route.body = "<title>page</title>";
      builder->world.web().add(std::move(route));
    }
  }
  ~Rig() {
    if (own_host) {
      own_host.reset();
    } else if (host != nullptr) {
      retire_views_and_tear_down(*host);  // the installed host says nothing more to this rig
    }
    std::filesystem::remove_all(base);
  }
  Rig(const Rig&) = delete;
  Rig& operator=(const Rig&) = delete;

  void run(std::uint8_t operation, PortCall call, bool with_registration = true) {
    PortTask task{operation, std::move(call), std::nullopt};
    if (with_registration) task.live_flag = registration;
    host->port_tasks()->run_port_task(*host, task);
    builder->world.run_until_idle();
  }
  void create(std::string url, PortPayload options = {}) {
    PortCall call;
    call.view = kTab;
    call.profile = kProfile;
    call.text = std::move(url);
    call.payload = std::move(options);
    run(16, std::move(call));
  }
  // A second tab under its own registration, on the profile (it adopts the spare when one is kept).
  void create_second(ViewKey view, const ViewLiveFlag& flag, std::string url) {
    PortCall call;
    call.view = view;
    call.profile = kProfile;
    call.text = std::move(url);
    PortTask task{16, std::move(call), flag};
    host->port_tasks()->run_port_task(*host, task);
    builder->world.run_until_idle();
  }
  void keep_spare() {
    PortCall call;
    call.profile = kProfile;
    call.action = kPersistentClass;
    run(62, std::move(call), false);
  }
  void on_view(std::uint8_t operation, std::optional<std::string> text = std::nullopt, std::uint64_t token = 0) {
    PortCall call;
    call.view = kTab;
    call.text = std::move(text);
    call.token = token;
    run(operation, std::move(call), operation != 29);
  }
  std::string source() {
    const auto found = host->view_tasks().views.find(kTab);
    if (found == host->view_tasks().views.end() || !found->second.native.web_view) return "no view";
    return found->second.native.web_view->get_Source().value_or("failed");
  }
  bool in_every_table() {
    return host->view_tasks().views.contains(kTab) && host->views().contains(kTab) &&
           host->reports().views.contains(kTab);
  }
  std::vector<Kind> kinds() const {
    std::vector<Kind> out;
    for (const auto& entry : heard) out.push_back(entry.kind);
    return out;
  }
};

// The scripts a view runs in each new document besides the engine's discard-safety, password-capture and
// page-serializing helpers, which every content view has.
std::vector<std::string> page_scripts(fake::FakeWorld& world, wv::WebView& view) {
  std::vector<std::string> scripts = world.document_scripts(view);
  std::erase(scripts, std::string(kDiscardSafetyHelperScript));
  std::erase(scripts, std::string(kPasswordCaptureHelperScript));
  std::erase(scripts, std::string(kExtractHtmlHelperScript));
  return scripts;
}

// The thread's native timers on the fake's loop, so that the fake's time runs them.
struct FakeLoopTimers {
  explicit FakeLoopTimers(Rig& rig)
      : display{rig.builder->world.loop()}, windows{rig.builder->world.loop(), display}, binding{windows} {}
  nomvel::platform::win32::FakeDisplay display;
  nomvel::platform::win32::WindowSystem windows;
  NativeTimerBinding binding;
};

TEST(ViewPortTaskBodies, ACreatedTabIsBuiltNavigatedThroughItsHistoryAndClosedOutOfEveryTable) {
  Rig rig;
  testing::internal::CaptureStderr();
  rig.create("https://one.test/");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(rig.in_every_table());
  EXPECT_EQ(rig.source(), "https://one.test/");
  // Built in the profile's persistent folder, as a child of the parking window, with a tab's account.
  ASSERT_EQ(rig.builder->built_paths.size(), 1u);
  EXPECT_TRUE(rig.builder->built_paths[0].starts_with(rig.host->view_construction().persistent_data_root));
  EXPECT_EQ(rig.builder->parents, std::vector{kParking});
  EXPECT_EQ(rig.host->view_construction().ledger.held(ReservationClass::Tab), 1u);

  rig.on_view(19, "https://two.test/");
  EXPECT_EQ(rig.source(), "https://two.test/");
  rig.on_view(24);
  EXPECT_EQ(rig.source(), "https://one.test/");
  rig.on_view(25);
  EXPECT_EQ(rig.source(), "https://two.test/");
  rig.on_view(26, std::nullopt, 7);
  ASSERT_EQ(rig.kinds(), std::vector{Kind::NavigationHistoryReport});
  ASSERT_TRUE(rig.heard[0].history.has_value());
  std::vector<std::string> urls;
  for (const auto& entry : rig.heard[0].history->entries) urls.push_back(entry.url);
  EXPECT_EQ(urls, (std::vector<std::string>{"https://one.test/", "https://two.test/"}));
  EXPECT_EQ(rig.heard[0].history->current_index, 1u);

  // What construction registered on the view speaks for the registration as well.
  ASSERT_EQ(rig.host->views().at(kTab).controller->put_ZoomFactor(2.0), wv::S_OK);
  rig.builder->world.run_until_idle();
  EXPECT_EQ(rig.kinds().back(), Kind::ZoomGesture);

  // A navigation the URL rule refuses is answered for the request.
  testing::internal::CaptureStderr();
  rig.on_view(19, "file:///etc/passwd");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), std::string(kInvalidNavigationTargetLine) + "\n");
  EXPECT_EQ(rig.kinds().back(), Kind::NavigationSettled);
  EXPECT_EQ(rig.source(), "https://two.test/");

  // The port ends the registration before the close reaches the host.
  rig.registration->store(false);
  rig.on_view(29);
  EXPECT_FALSE(rig.host->view_tasks().views.contains(kTab));
  EXPECT_FALSE(rig.host->views().contains(kTab));
  EXPECT_FALSE(rig.host->reports().views.contains(kTab));
  EXPECT_EQ(rig.kinds().back(), Kind::RendererGone);
  EXPECT_EQ(rig.host->view_construction().ledger.held(ReservationClass::Tab), 0u);
  // Every event went with the registration's own flag, the only one the event router lets through for the view.
  for (const auto& entry : rig.heard) EXPECT_EQ(entry.flag, rig.registration);
}

// A tab whose renderer ended is told ended (64) and retired; one whose browser ended goes with every view of its
// profile (63), and so does the profile's environment. Either way the shell's next view of the tab loads, in a new
// browser after the browser's end.
TEST(ViewPortTaskBodies, ATabsEndedRendererOrBrowserEndsItsViewAndTheProfilesNextViewLoads) {
  struct Case {
    const char* name;
    bool browser;
    Kind told;
  };
  const Case cases[] = {{"renderer", false, Kind::RendererGone}, {"browser", true, Kind::ProfileViewsEnded}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::thread([&c] {
      Rig rig([](TaskView&, const TabPlacement&) { return true; });
      auto& world = rig.builder->world;
      // The profile's first browser is a process of its own, whose end the host proves through its held handle.
      nomvel::platform::SleepingChild browser;
      wv::Environment* first = nullptr;
      rig.builder->browser_of = [&](wv::Environment& environment) {
        if (first == nullptr) first = &environment;
        return &environment == first ? browser.identity().pid : static_cast<std::uint32_t>(::getpid());
      };
      rig.create("https://one.test/");
      ASSERT_TRUE(rig.in_every_table());
      const auto& captured = rig.host->view_construction().captured_environments;
      const auto environment = captured.at(kProfile).environment;
      rig.heard.clear();
      testing::internal::CaptureStderr();
      if (c.browser) {
        browser.exit_now();
        world.exit_browser_as(*environment, wv::BrowserProcessExitKind::FAILED, browser.identity().pid);
      } else {
        world.crash_renderer(*rig.host->views().at(kTab).web_view);
      }
      world.run_until_idle();
      const std::string lines = testing::internal::GetCapturedStderr();
      EXPECT_NE(lines.find(c.browser ? kBrowserExitedLine : kRendererExitedLine), std::string::npos) << lines;
      ASSERT_EQ(rig.kinds(), std::vector{c.told});
      if (c.browser) EXPECT_EQ(rig.heard[0].ended, std::vector{kTab});
      if (!c.browser) EXPECT_EQ(rig.heard[0].flag, rig.registration);
      EXPECT_FALSE(rig.host->view_tasks().views.contains(kTab));
      EXPECT_FALSE(rig.host->views().contains(kTab));
      EXPECT_EQ(rig.host->view_construction().ledger.held(ReservationClass::Tab), 0u);
      EXPECT_EQ(captured.contains(kProfile), !c.browser);

      rig.create("https://one.test/");
      ASSERT_TRUE(rig.in_every_table());
      EXPECT_EQ(rig.source(), "https://one.test/");
      EXPECT_EQ(captured.at(kProfile).environment != environment, c.browser);
    }).join();
  }
}

// The end of a profile's browser as its exit reaches the host: acted on only for the captured browser's own
// generation, over records that name one process, outside shutdown, and left to an erasure of the profile. Otherwise
// the profile's views go at once and are listed; the shell is told of them (63) only once the observer saw that
// browser end and the held process proves it. An observer that heard another process end, or a held browser that
// still runs, quarantines the profile instead (records kept, nothing told).
TEST(ViewPortTaskBodies, ABrowsersExitIsTakenOnlyForItsOwnRecordsAndQuarantinesWhenTheObserverDisagrees) {
  enum class Outcome { Released, ReleasedSilently, Listed, Ignored, Quarantined };
  struct Case {
    const char* name;
    std::function<void(ViewConstructionTables&, std::uint64_t& generation, nomvel::platform::SleepingChild&)> before;
    Outcome outcome;
  };
  const auto observed = [](ViewConstructionTables& t) {
    settle_browser_exit(*t.captured_environments.at(kProfile).exit_record, true, false);
  };
  const Case cases[] = {
      {"the observed and proven exit of the captured browser",
       [&](ViewConstructionTables& t, auto&, nomvel::platform::SleepingChild& child) {
         child.exit_now();
         observed(t);
       },
       Outcome::Released},
      {"the proven exit of a quarantined profile's browser",
       [&](ViewConstructionTables& t, auto&, nomvel::platform::SleepingChild& child) {
         t.quarantined.insert(kProfile);
         child.exit_now();
         observed(t);
       },
       Outcome::ReleasedSilently},
      {"a view told of the end before the observer",
       [](auto&, auto&, nomvel::platform::SleepingChild& child) { child.exit_now(); }, Outcome::Listed},
      {"an observed exit the held browser contradicts", [&](ViewConstructionTables& t, auto&, auto&) { observed(t); },
       Outcome::Quarantined},
      {"the observer heard another process",
       [](ViewConstructionTables& t, auto&, auto&) {
         settle_browser_exit(*t.captured_environments.at(kProfile).exit_record, false, false);
       },
       Outcome::Quarantined},
      {"another generation", [](auto&, std::uint64_t& generation, auto&) { ++generation; }, Outcome::Ignored},
      {"records that name two processes",
       [](ViewConstructionTables& t, auto&, auto&) { t.captured_environments.at(kProfile).watched_process += 1; },
       Outcome::Ignored},
      {"the host shuts down", [](ViewConstructionTables& t, auto&, auto&) { t.native_admission_closed = true; },
       Outcome::Ignored},
      {"the profile is being erased, its observer waiting",
       [](ViewConstructionTables& t, auto&, auto&) { t.erasing.insert(kProfile); }, Outcome::Ignored},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    nomvel::platform::SleepingChild browser;
    rig.builder->browser_of = [&](wv::Environment&) { return browser.identity().pid; };
    rig.create("https://one.test/");
    ASSERT_TRUE(rig.in_every_table());
    ViewConstructionTables& tables = rig.host->view_construction();
    std::uint64_t generation = tables.captured_environments.at(kProfile).generation;
    c.before(tables, generation, browser);
    rig.heard.clear();
    testing::internal::CaptureStderr();
    end_exited_browser(rig.host->view_tasks(), kProfile, generation);
    const std::string lines = testing::internal::GetCapturedStderr();
    const bool released = c.outcome == Outcome::Released || c.outcome == Outcome::ReleasedSilently;
    EXPECT_EQ(tables.captured_environments.contains(kProfile), !released);
    EXPECT_EQ(rig.host->view_tasks().views.contains(kTab), c.outcome == Outcome::Ignored);
    EXPECT_EQ(rig.kinds().empty(), c.outcome != Outcome::Released);
    if (c.outcome == Outcome::Released) EXPECT_EQ(rig.heard[0].ended, std::vector{kTab});
    EXPECT_EQ(lines.find(kBrowserExitedLine) != std::string::npos, released) << lines;
    EXPECT_EQ(tables.failed_builds.contains(kProfile), c.outcome == Outcome::Quarantined);
    // A quarantined profile stays shut out after its release, its list dropped untold.
    EXPECT_EQ(tables.releasing.contains(kProfile), c.outcome == Outcome::Listed || c.outcome == Outcome::Quarantined ||
                                                       c.outcome == Outcome::ReleasedSilently);
    if (released) EXPECT_FALSE(tables.retired_views.contains(kProfile));
    if (c.outcome == Outcome::Listed || c.outcome == Outcome::Quarantined)
      EXPECT_EQ(tables.retired_views.at(kProfile), std::vector{kTab});
    if (c.outcome != Outcome::Listed) continue;
    // The environment's own report of the exit then releases the profile and tells of the views listed before.
    observed(tables);
    testing::internal::CaptureStderr();
    end_exited_browser(rig.host->view_tasks(), kProfile, generation);
    static_cast<void>(testing::internal::GetCapturedStderr());
    EXPECT_FALSE(tables.captured_environments.contains(kProfile));
    EXPECT_FALSE(tables.releasing.contains(kProfile));
    EXPECT_FALSE(tables.retired_views.contains(kProfile));
    ASSERT_EQ(rig.kinds(), std::vector{Kind::ProfileViewsEnded});
    EXPECT_EQ(rig.heard[0].ended, std::vector{kTab});
  }
}

// A newly quarantined profile lets go of everything that holds its browser: its extension worker's grants, its tabs,
// the idle spare kept for it and its published rule handles, before the two quarantine events; another profile's
// handles stay.
TEST(ViewPortTaskBodies, ANewlyQuarantinedProfileRetiresItsExtensionWorkerTabsSpareAndRuleEntry) {
  std::thread([] {
    namespace w32 = nomvel::platform::win32;
    constexpr ViewKey kNeighbour{0x9000, 7};
    Rig rig;
    w32::FakeDisplay display{rig.builder->world.loop()};
    w32::WindowSystem windows{rig.builder->world.loop(), display};
    const nomvel::webview_host::HostWindowsScope scope(windows);
    rig.create("https://one.test/");
    ASSERT_TRUE(rig.in_every_table());
    rig.keep_spare();
    ASSERT_TRUE(rig.host->view_tasks().spare.has_value());
    ExtensionHostTables& extensions = rig.host->extension_hosts();
    ASSERT_TRUE(grant_extension_navigation(extensions, kProfile, "granted-extension"));
    const SharedRunningExtensionIds granted = profile_extension_ids(extensions, kProfile);
    ASSERT_TRUE(granted);
    ContentPolicyHost& policy = rig.host->content_policy();
    for (const ViewKey profile : {kProfile, kNeighbour}) {
      ASSERT_TRUE(publish_profile_rules(policy, profile, std::make_shared<int>(1), std::make_shared<int>(2)));
    }
    rig.heard.clear();

    HostConstructionServices services(*rig.host, *rig.builder);
    ViewConstructionTables& tables = rig.host->view_construction();
    quarantine_profile_now(tables, services, kProfile);
    rig.builder->world.run_until_idle();

    EXPECT_FALSE(extensions.running_ids.contains(kProfile));
    granted->ids.recover([](std::set<std::string>& ids, bool) { EXPECT_TRUE(ids.empty()); });
    EXPECT_FALSE(rig.host->view_tasks().views.contains(kTab));
    EXPECT_EQ(tables.retired_views.at(kProfile), std::vector{kTab});
    EXPECT_FALSE(rig.host->view_tasks().spare.has_value());
    EXPECT_FALSE(policy.rule_records.contains(kProfile));
    EXPECT_TRUE(policy.rule_records.contains(kNeighbour));
    const auto kinds = rig.kinds();
    ASSERT_GE(kinds.size(), 2u);
    EXPECT_EQ(std::vector(kinds.end() - 2, kinds.end()),
              (std::vector{Kind::RuntimeRestartRequired, Kind::ProfileRestartRequired}));
  }).join();
}

// The host's tear-down takes the idle spare with the tabs and blocks its profile, without events; twice is once.
TEST(ViewPortTaskBodies, TearingTheHostDownRetiresTheTabsAndTheSpareOfTheirProfile) {
  std::thread([] {
    Rig rig;
    rig.create("https://one.test/");
    ASSERT_TRUE(rig.in_every_table());
    rig.keep_spare();
    ASSERT_TRUE(rig.host->view_tasks().spare.has_value());
    rig.heard.clear();
    for (int twice = 0; twice < 2; ++twice) {
      tear_down_engine_host(*rig.host);
      rig.builder->world.run_until_idle();
      EXPECT_FALSE(rig.host->view_tasks().views.contains(kTab));
      EXPECT_FALSE(rig.host->view_tasks().spare.has_value());
      const ViewConstructionTables& tables = rig.host->view_construction();
      EXPECT_TRUE(tables.quarantined.contains(kProfile) && tables.releasing.contains(kProfile));
      EXPECT_EQ(std::ranges::count(rig.kinds(), Kind::RuntimeRestartRequired), 0);
      EXPECT_EQ(std::ranges::count(rig.kinds(), Kind::ProfileRestartRequired), 0);
    }
  }).join();
}

// A browser that ends while a second view of its profile is being built fails that view only: the profile is not
// shut out, and once the exit is taken the profile's next view loads in a new browser.
TEST(ViewPortTaskBodies, ABrowserEndingDuringABuildFailsThatViewAndTheProfilesNextViewLoads) {
  std::thread([] {
    constexpr ViewKey kSecond{0x0197'0000'0000'0002, 2};
    Rig rig([](TaskView&, const TabPlacement&) { return true; });
    auto& world = rig.builder->world;
    // The profile's first browser is a process of its own, which ends as a killed browser does: at once, its
    // exit event after.
    nomvel::platform::SleepingChild browser;
    wv::Environment* first = nullptr;
    rig.builder->browser_of = [&](wv::Environment& environment) {
      if (first == nullptr) first = &environment;
      return &environment == first ? browser.identity().pid : static_cast<std::uint32_t>(::getpid());
    };
    rig.create("https://one.test/");
    ASSERT_TRUE(rig.in_every_table());
    const auto& tables = rig.host->view_construction();
    const auto environment = tables.captured_environments.at(kProfile).environment;
    rig.heard.clear();
    rig.builder->once_built = [&] {
      browser.exit_now();
      world.exit_browser_as(*environment, wv::BrowserProcessExitKind::FAILED, browser.identity().pid);
    };
    testing::internal::CaptureStderr();
    rig.create_second(kSecond, std::make_shared<std::atomic<bool>>(true), "https://two.test/");
    const std::string lines = testing::internal::GetCapturedStderr();
    EXPECT_EQ(lines.find(kGenerationChangedText), std::string::npos) << lines;
    EXPECT_NE(lines.find(kBrowserExitedLine), std::string::npos) << lines;
    EXPECT_FALSE(rig.host->view_tasks().views.contains(kSecond));
    const auto kinds = rig.kinds();
    EXPECT_NE(std::ranges::find(kinds, Kind::ViewCreationFailed), kinds.end());
    EXPECT_FALSE(tables.failed_builds.contains(kProfile)) << lines;
    EXPECT_FALSE(tables.releasing.contains(kProfile));

    rig.create("https://one.test/");
    ASSERT_TRUE(rig.in_every_table());
    EXPECT_EQ(rig.source(), "https://one.test/");
    EXPECT_NE(tables.captured_environments.at(kProfile).environment, environment);
  }).join();
}

// What one view was asked to register for its new documents, to remove, and to run in its open document (each entry
// placed in its world, then called there), in the order asked.
struct DocumentScriptCalls {
  struct Script {
    std::string source;
    std::string world;
    friend bool operator==(const Script&, const Script&) = default;
  };
  std::vector<Script> added;
  std::vector<std::string> removed;
  std::vector<Script> ran;
};
DocumentScriptCalls document_script_calls(fake::FakeWorld& world, wv::WebView& view, std::size_t from = 0,
                                          std::size_t to = std::numeric_limits<std::size_t>::max()) {
  DocumentScriptCalls calls;
  std::vector<std::string> run_worlds;
  std::vector<std::string> run_declarations;
  const auto& all = world.cdp().calls();
  for (std::size_t i = from; i < std::min(to, all.size()); ++i) {
    const auto& call = all[i];
    if (call.view != world.view_number(view)) continue;
    if (call.method == "Page.addScriptToEvaluateOnNewDocument") {
      // The password-capture helper's own world is every content view's, like its main-world helpers.
      if (call.params.value("worldName", "") == kPasswordCaptureWorld) continue;
      calls.added.push_back({call.params.value("source", ""), call.params.value("worldName", "")});
    } else if (call.method == "Page.removeScriptToEvaluateOnNewDocument") {
      calls.removed.push_back(call.params.value("identifier", ""));
    } else if (call.method == "Page.createIsolatedWorld") {
      run_worlds.push_back(call.params.value("worldName", ""));
    } else if (call.method == "Runtime.callFunctionOn") {
      run_declarations.push_back(call.params.value("functionDeclaration", ""));
    }
  }
  EXPECT_EQ(run_worlds.size(), run_declarations.size());
  for (std::size_t i = 0; i < std::min(run_worlds.size(), run_declarations.size()); ++i) {
    std::string source = run_declarations[i];
    // The entry is the function's body.
    if (source.starts_with("function(){") && source.ends_with(kUserContentRanCheck)) {
      source = source.substr(11, source.size() - 11 - kUserContentRanCheck.size());
    }
    calls.ran.push_back({std::move(source), run_worlds[i]});
  }
  return calls;
}

// The host's own content and a profile's scoped content are in a tab before its first document, in the owners'
// worlds; a scope's new revision replaces its scripts in the running tabs of that profile only, and runs at once in
// their current documents; a refused revision changes no view; an empty one withdraws; an identifier answered for a
// revision already replaced is removed as it arrives.
TEST(ViewPortTaskBodies, UserContentIsInAProfilesTabsBeforeTheirFirstDocumentAndEachRevisionReplacesItInTheRunningOnes) {
  using namespace nomvel::core;
  Rig rig;
  auto next_id = std::make_shared<int>(0);
  rig.builder->world.cdp().on("Page.addScriptToEvaluateOnNewDocument",
                              [next_id](const fake::CdpCall&) -> std::expected<nlohmann::json, fake::CdpError> {
                                return nlohmann::json{{"identifier", "script-" + std::to_string(++*next_id)}};
                              });
  rig.builder->world.cdp().on("Runtime.callFunctionOn",
                              [](const fake::CdpCall&) -> std::expected<nlohmann::json, fake::CdpError> {
                                return nlohmann::json{{"result", {{"type", "string"}, {"value", "U1"}}}};
                              });
  rig.builder->world.cdp().on("Page.removeScriptToEvaluateOnNewDocument",
                              [](const fake::CdpCall&) -> std::expected<nlohmann::json, fake::CdpError> {
                                return nlohmann::json::object();
                              });
  const std::string sheet = "html{outline:3px solid #d21e3c}";
  UserContentSet own;
  own.styles.push_back({UserScriptOwner::builtin(), std::make_shared<const std::string>(sheet),
                        ids::ScriptId(Ulid{0, 1}), all_urls_injection_grant()});
  ASSERT_TRUE(charge_user_content(rig.host->user_content(), UserContentOwnerKey::global(), 1, own));
  const auto userscripts = UserScriptOwner::userscript(ids::UserscriptId(Ulid{5, 6}));
  const auto script = [&](std::string source, InjectionGrant grant = all_urls_injection_grant()) {
    return UserContentSet{{{userscripts, userscripts, std::make_shared<const std::string>(std::move(source)),
                            ids::ScriptId(Ulid{0, 2}), std::move(grant), kRunAtDocumentCreated}},
                          {}};
  };
  constexpr std::uint64_t kOwner = 7;
  UserContentPolicyBodies policies;
  const auto settle = [&](ViewKey profile, std::uint64_t revision, UserContentSet content) {
    auto task = user_content_tasks::user_content_task(std::make_shared<UserContentLedger>(), kOwner, profile, revision,
                                                      std::move(content));
    policies.run_port_task(*rig.host, task);
  };
  settle(kProfile, 1, script("window.first = 1;"));

  rig.create("https://one.test/");
  ASSERT_TRUE(rig.in_every_table());
  auto& tab = *rig.host->views().at(kTab).web_view;
  const std::string own_world(kUserContentWorldPrefix);
  const std::string userscript_world = own_world + "-userscript-" + format_ulid(Ulid{5, 6});
  EXPECT_EQ(document_script_calls(rig.builder->world, tab).added,
            (std::vector<DocumentScriptCalls::Script>{{style_injection_source(sheet), own_world},
                                                      {"window.first = 1;", userscript_world}}));
  EXPECT_TRUE(document_script_calls(rig.builder->world, tab).ran.empty()) << "a new view's first document ran them";
  ASSERT_EQ(rig.builder->protocol_calls_at_navigation.size(), 1u);
  EXPECT_EQ(
      document_script_calls(rig.builder->world, tab, 0, rig.builder->protocol_calls_at_navigation[0]).added.size(), 2u)
      << "the scripts were registered after the first navigation began";

  // A tab of another profile has the host's content and nothing of the first profile's scope.
  constexpr ViewKey kOtherProfile{0x9000, 2};
  constexpr ViewKey kOtherTab{0x0197'0000'0000'0002, 2};
  rig.host->content_policy().profiles[kOtherProfile].generation = 1;
  {
    PortCall call;
    call.view = kOtherTab;
    call.profile = kOtherProfile;
    call.text = "https://two.test/";
    rig.run(16, std::move(call));
  }
  ASSERT_TRUE(rig.host->views().contains(kOtherTab));
  auto& other = *rig.host->views().at(kOtherTab).web_view;
  EXPECT_EQ(document_script_calls(rig.builder->world, other).added,
            (std::vector<DocumentScriptCalls::Script>{{style_injection_source(sheet), own_world}}));

  struct Step {
    const char* name;
    std::uint64_t revision;
    UserContentSet content;
    std::vector<DocumentScriptCalls::Script> added;  // on the first profile's tab, also run in its open page
    std::vector<std::string> removed;
  };
  const std::array<std::string_view, 1> one_site{"https://one.test/*"};
  const Step steps[] = {
      {"a new revision replaces the scope's script and runs at once", 2, script("window.second = 2;"),
       {{"window.second = 2;", userscript_world}}, {"script-2"}},
      {"a refused revision leaves the views alone", 3,
       script("window.third = 3;", *compile_injection_grant(one_site, {}, false, false)), {}, {}},
      // The browser numbers every registration of the views, the capture helper's world of the second tab among them.
      {"an empty revision withdraws the scope's script", 4, {}, {}, {"script-6"}},
  };
  for (const Step& step : steps) {
    const std::size_t before = rig.builder->world.cdp().calls().size();
    settle(kProfile, step.revision, step.content);
    rig.builder->world.run_until_idle();
    const auto tab_calls = document_script_calls(rig.builder->world, tab, before);
    EXPECT_EQ(tab_calls.added, step.added) << step.name;
    EXPECT_EQ(tab_calls.ran, step.added) << step.name;
    EXPECT_EQ(tab_calls.removed, step.removed) << step.name;
    const auto other_calls = document_script_calls(rig.builder->world, other, before);
    EXPECT_TRUE(other_calls.added.empty() && other_calls.removed.empty() && other_calls.ran.empty()) << step.name;
  }

  // Two revisions before the browser answered the first: the first's identifier is removed when it arrives, and
  // only the second's is kept for the next replacement.
  std::size_t before = rig.builder->world.cdp().calls().size();
  settle(kProfile, 5, script("window.fifth = 5;"));
  settle(kProfile, 6, script("window.sixth = 6;"));
  rig.builder->world.run_until_idle();
  EXPECT_EQ(document_script_calls(rig.builder->world, tab, before).removed, std::vector<std::string>{"script-7"});
  before = rig.builder->world.cdp().calls().size();
  settle(kProfile, 7, {});
  rig.builder->world.run_until_idle();
  EXPECT_EQ(document_script_calls(rig.builder->world, tab, before).removed, std::vector<std::string>{"script-8"});
  // The host's own content stayed registered throughout.
  EXPECT_EQ(std::ranges::count(document_script_calls(rig.builder->world, tab).removed, "script-1"), 0);

  // The warm spare kept for the profile is one of its running views: it has the host's content from its build and
  // takes the scope's next revision with the tabs.
  rig.keep_spare();
  ASSERT_TRUE(rig.host->view_tasks().spare.has_value());
  auto& spare = *rig.host->view_tasks().spare->view.native.web_view;
  EXPECT_EQ(document_script_calls(rig.builder->world, spare).added,
            (std::vector<DocumentScriptCalls::Script>{{style_injection_source(sheet), own_world}}));
  before = rig.builder->world.cdp().calls().size();
  settle(kProfile, 8, script("window.eighth = 8;"));
  rig.builder->world.run_until_idle();
  for (wv::WebView* view : {&tab, &spare}) {
    const auto calls = document_script_calls(rig.builder->world, *view, before);
    const std::vector<DocumentScriptCalls::Script> eighth{{"window.eighth = 8;", userscript_world}};
    EXPECT_EQ(calls.added, eighth);
    EXPECT_EQ(calls.ran, eighth);
  }
}

TEST(ViewPortTaskBodies, EachOperationReachesItsTaskOrTheOtherBodies) {
  struct Case {
    const char* name;
    void (*act)(Rig&) = nullptr;
    std::vector<Kind> kinds;  // what the shell hears
    bool view_left;           // the tab is in the host's tables afterwards
    std::vector<std::uint8_t> to_others;
  };
  const Case cases[] = {
      {"a create without an applied policy is refused at the policy check",
       [](Rig& rig) {
         rig.host->content_policy().profiles.clear();
         rig.create("https://one.test/");
       },
       {Kind::ViewCreationFailed}, false, {}},
      {"a create for a private profile is built in the private root",
       [](Rig& rig) {
         rig.create("https://one.test/", PortPayload::of(ViewCreateOptions{ProfileStorageKind{2, 0}, std::nullopt, {}}));
         ASSERT_EQ(rig.builder->built_paths.size(), 1u);
         EXPECT_TRUE(rig.builder->built_paths[0].starts_with(rig.host->view_construction().private_data_root));
         // Work reads no page of a private profile: the tab has no page reader.
         EXPECT_EQ(rig.host->views().at(kTab).page_reader, nullptr);
         EXPECT_TRUE(rig.scheduled.empty());
       },
       {}, true, {}},
      {"a create whose page channel the supervisor's schedule admits has a page reader",
       [](Rig& rig) {
         rig.create("https://one.test/");
         EXPECT_NE(rig.host->views().at(kTab).page_reader, nullptr);
         EXPECT_EQ(rig.scheduled, std::vector{kTab});
       },
       {}, true, {}},
      {"a create whose page channel the supervisor's schedule refuses has none",
       [](Rig& rig) {
         rig.schedule_answer = 13;  // more than seven contexts open
         rig.create("https://one.test/");
         EXPECT_EQ(rig.host->views().at(kTab).page_reader, nullptr);
         EXPECT_EQ(rig.scheduled, std::vector{kTab});
       },
       {}, true, {}},
      {"the flagged create builds as the plain one",
       [](Rig& rig) {
         PortCall call;
         call.view = kTab;
         call.profile = kProfile;
         call.text = "https://one.test/";
         call.flag = true;
         rig.run(17, std::move(call));
       },
       {}, true, {}},
      {"a create whose registration ended is dropped",
       [](Rig& rig) {
         rig.registration->store(false);
         rig.create("https://one.test/");
       },
       {}, false, {}},
      {"a navigation of an unknown view is answered with the view-gone event",
       [](Rig& rig) { rig.on_view(19, "https://two.test/"); }, {Kind::ViewCreationFailed}, false, {}},
      {"a close of a tab never created does nothing", [](Rig& rig) { rig.on_view(29); }, {}, false, {}},
      {"the warm spare is kept for a profile with a tab",
       [](Rig& rig) {
         rig.create("https://one.test/");
         rig.keep_spare();
         ASSERT_TRUE(rig.host->view_tasks().spare.has_value());
         EXPECT_EQ(rig.host->view_tasks().spare->profile.profile, kProfile);
         EXPECT_EQ(rig.host->view_construction().ledger.held(ReservationClass::WarmSpare), 1u);
       },
       {}, true, {}},
      {"the page's HTML is read from the view's committed document by its helper and comes back as its source",
       [](Rig& rig) {
         rig.create("https://one.test/");
         auto& web_view = *rig.host->views().at(kTab).web_view;
         EXPECT_EQ(std::ranges::count(rig.builder->world.document_scripts(web_view),
                                      std::string(kExtractHtmlHelperScript)),
                   1)
             << "the helper is there before the page's scripts";
         rig.host->view_tasks().views.at(kTab).native.cell->locked([](ViewCellState& state) {
           if (state.document) state.document->phase = DocumentPhase::Committed;
         });
         rig.builder->world.page().answer(extract_html_call(), R"("0<html><title>page</title></html>")");
         rig.heard.clear();
         rig.on_view(43);
         ASSERT_EQ(rig.kinds(), std::vector{Kind::PageSourceReady});
         EXPECT_EQ(rig.heard[0].text, "<html><title>page</title></html>");
         EXPECT_EQ(rig.heard[0].flags[0], 0);
         EXPECT_EQ(rig.heard[0].flag, rig.registration);
         rig.heard.clear();
       },
       {}, true, {}},
      {"a reload of an unknown view reaches no other body", [](Rig& rig) { rig.on_view(21); }, {}, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    testing::internal::CaptureStderr();
    c.act(rig);
    const std::string lines = testing::internal::GetCapturedStderr();
    EXPECT_EQ(rig.kinds(), c.kinds) << lines;
    EXPECT_EQ(rig.in_every_table(), c.view_left) << lines;
    EXPECT_EQ(rig.others->operations, c.to_others);
  }
}

// The program's chain of bodies as it is put together: every row the port hands over is carried out by one of them,
// but for the rows this engine has no work for, which the port then refuses rather than answer that they went.
TEST(ViewPortTaskBodies, TheProgramsChainCarriesOutEveryHandedRowButThoseWithoutWork) {
  const auto builder = std::make_shared<FakeLayerBuilder>();
  const auto policies = std::make_shared<ContentRulePolicyBodies>(std::make_shared<UserContentPolicyBodies>());
  const auto views = std::make_shared<ViewPortTaskBodies>(builder, kParking, policies);
  const auto extensions = std::make_shared<ExtensionPortBodies>(builder, kParking, "", views);
  const DownloadPortBodies chain(nullptr, extensions);
  const std::set<int> without_work = {1, 3, 4, 5, 13, 55, 63, 65, 66, 69, 70, 75, 76, 79, 80, 81, 87};
  for (const PortOperation& row : kEnginePortOperations) {
    if (row.family == PortFamily::Local || row.family == PortFamily::Link) continue;
    EXPECT_EQ(chain.performs(row.number), !without_work.contains(row.number)) << int(row.number) << " " << row.name;
  }
}

// A tab's sound is reported and held to its mute, and its find reports come back, through its own view and with
// its registration's flag.
TEST(ViewPortTaskBodies, ATabsSoundMuteAndFindGoThroughItsOwnView) {
  Rig rig;
  auto& world = rig.builder->world;
  world.web().add(fake::Route::page("https://three.test/", "<title>t</title><p>one and one</p>"));
  rig.create("https://three.test/");
  ASSERT_TRUE(rig.in_every_table());
  const auto web_view = rig.host->views().at(kTab).web_view;
  auto& audio = **web_view->as_WebView_8();
  world.set_playing_audio(*web_view, true);
  world.run_until_idle();
  ASSERT_EQ(rig.kinds().back(), Kind::MediaPlaybackChanged);
  EXPECT_EQ(rig.heard.back().flags[0], 1);

  const auto mute = [&](std::uint8_t operation, bool muted) {
    PortCall call;
    call.view = kTab;
    call.flag = muted;
    rig.run(operation, std::move(call), operation != 2);
  };
  mute(36, true);  // the live tab's hold
  EXPECT_EQ(audio.get_IsMuted(), true);
  ASSERT_EQ(audio.put_IsMuted(false), wv::S_OK);  // the page unmutes itself
  world.run_until_idle();
  EXPECT_EQ(audio.get_IsMuted(), true) << "the tab's audio record holds the page to the hold";
  mute(2, false);  // the person's unmute, unchecked
  EXPECT_EQ(audio.get_IsMuted(), true) << "the hold outlasts the person's unmute";
  mute(2, true);
  mute(36, false);
  EXPECT_EQ(audio.get_IsMuted(), true) << "without the hold the person's mute applies";
  mute(2, false);
  EXPECT_EQ(audio.get_IsMuted(), false);
  rig.registration->store(false);
  mute(36, true);
  EXPECT_EQ(audio.get_IsMuted(), false) << "a withdrawn tab is not held";
  rig.registration->store(true);

  rig.on_view(40, "one");
  ASSERT_EQ(rig.kinds().back(), Kind::FindResult);
  EXPECT_EQ(rig.heard.back().text, "one");
  EXPECT_EQ(rig.heard.back().number, 0u);
  for (const auto& entry : rig.heard) EXPECT_EQ(entry.flag, rig.registration);
  EXPECT_TRUE(rig.others->operations.empty());
}

// The engine's hold on a tab's sound and the person's mute that come while the tab's view is being built (the
// build's nested waits run the tab's tasks before its view is in any table) are the view's once it enters the table;
// a later view of the tab starts unmuted.
TEST(ViewPortTaskBodies, AMuteThatComesWhileTheTabsViewIsBuiltMutesTheViewItMakes) {
  struct Mute {
    std::uint8_t operation;  // 36 the engine's hold, 2 the person's mute
    bool on;
  };
  struct Case {
    const char* name;
    std::vector<Mute> mutes;  // what the tab's mute tasks ask while its view is built, in order
    bool live;                // whether the tab's registration is live for them
    bool muted;
  };
  const Case cases[] = {
      {"held", {{36, true}}, true, true},
      {"held, then released", {{36, true}, {36, false}}, true, false},
      {"held by a withdrawn tab", {{36, true}}, false, false},
      {"never held", {}, true, false},
      {"muted by the person", {{2, true}}, true, true},
      {"muted, then unmuted by the person", {{2, true}, {2, false}}, true, false},
      {"held, and unmuted by the person", {{36, true}, {2, false}}, true, true},
      {"muted by the person, and the hold released", {{2, true}, {36, false}}, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    auto mute_flag = c.live ? rig.registration : std::make_shared<std::atomic<bool>>(false);
    rig.builder->while_building = [&] {
      for (const Mute& mute : c.mutes) {
        PortCall call;
        call.view = kTab;
        call.flag = mute.on;
        PortTask task{mute.operation, std::move(call), mute_flag};
        rig.host->port_tasks()->run_port_task(*rig.host, task);
      }
    };
    rig.create("https://one.test/");
    ASSERT_TRUE(rig.in_every_table());
    EXPECT_EQ((*rig.host->views().at(kTab).web_view->as_WebView_8())->get_IsMuted(), c.muted);
    EXPECT_TRUE(rig.host->view_tasks().building_mutes.empty());

    rig.on_view(29);
    rig.create("https://two.test/");
    ASSERT_TRUE(rig.in_every_table());
    EXPECT_EQ((*rig.host->views().at(kTab).web_view->as_WebView_8())->get_IsMuted(), false)
        << "a later view starts unmuted";
  }
}

// A tab's changed icon is fetched as PNG and heard as event 36 for the page it belongs to, through the tab's own
// route; an icon that comes back after the tab moved on to another page is dropped.
TEST(ViewPortTaskBodies, ATabsChangedIconReachesTheShellAsThePngOfItsPage) {
  std::thread([] {
    Rig rig([](TaskView&, const TabPlacement&) { return true; });
    const FakeLoopTimers timers(rig);
    auto& world = rig.builder->world;
    const std::uint8_t pixel[4] = {30, 160, 70, 255};
    const std::string png = nomvel::image::encode_png_rgba(pixel, 1, 1).value();
    world.web().add(fake::Route::page("https://one.test/icon.png", png));
    rig.create("https://one.test/");
    ASSERT_TRUE(rig.in_every_table());
    const auto web_view = rig.host->views().at(kTab).web_view;
    const auto icons = [&] {
      std::vector<Heard> heard;
      for (const auto& entry : rig.heard) {
        if (entry.kind == Kind::PageFaviconImage) heard.push_back(entry);
      }
      return heard;
    };
    world.change_favicon(*web_view, "https://one.test/icon.png");
    world.run_until_idle();
    ASSERT_EQ(icons().size(), 1u);
    EXPECT_EQ(icons()[0].text, "https://one.test/");
    EXPECT_EQ(icons()[0].bytes, png);
    EXPECT_EQ(icons()[0].flag, rig.registration);
    // A missing icon gives nothing; neither does one answered once the tab shows another page.
    world.change_favicon(*web_view, "https://one.test/missing.png");
    world.run_until_idle();
    EXPECT_EQ(icons().size(), 1u);
    world.change_favicon(*web_view, "https://one.test/icon.png");
    rig.on_view(19, "https://two.test/");
    world.run_until_idle();
    ASSERT_EQ(rig.source(), "https://two.test/");
    for (const auto& heard : icons()) EXPECT_EQ(heard.text, "https://one.test/");
  }).join();
}

// Operation 85 hands a live tab's leave or return to the page's automatic picture-in-picture decision.
TEST(ViewPortTaskBodies, ATabsLeaveOrReturnGoesToTheAutomaticPictureInPictureDecision) {
  Rig rig;
  std::vector<std::pair<ViewKey, bool>> decided;
  rig.bodies->set_automatic_pip_decider([&](EngineHost&, ViewKey view, bool leave) { decided.emplace_back(view, leave); });
  const auto decide = [&](bool leave, bool live) {
    rig.registration->store(live);
    PortCall call;
    call.view = kTab;
    call.flag = leave;
    rig.run(85, std::move(call));
  };
  decide(true, true);
  decide(false, true);
  decide(true, false);
  EXPECT_EQ(decided, (std::vector<std::pair<ViewKey, bool>>{{kTab, true}, {kTab, false}}));
  EXPECT_TRUE(rig.others->operations.empty());
}

// A tab's Save As dialog opens through the flag of the web-view layer's record; without the record, or when the
// dialog cannot be shown, only the line is written.
TEST(ViewPortTaskBodies, ATabsSaveAsOpensTheDialogOrWritesWhyItIsUnavailable) {
  struct Case {
    const char* name;
    bool record;           // the view carries the layer's record with its flag
    bool show_fails;       // ShowSaveAsUI answers E_FAIL
    bool wanted;           // the registration is still live
    bool shown;            // ShowSaveAsUI was called
    std::string line;      // what standard error got
  };
  const std::string prefix(kSaveAsUnavailablePrefix);
  const Case cases[] = {
      {"shown", true, false, true, true, ""},
      {"no layer record", false, false, true, false, prefix + wv::hr_text(wv::E_ACCESSDENIED) + "\n"},
      {"the dialog fails", true, true, true, true, prefix + wv::hr_text(wv::E_FAIL) + "\n"},
      {"withdrawn", true, false, false, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    auto flag = std::make_shared<bool>(false);
    if (c.record) {
      rig.builder->hosting = [&flag](BuiltContentView& built) {
        auto record = std::make_shared<nomvel::webview_host::WebViewRecord>();
        record->save_as_flag = flag;
        built.host_record = std::move(record);
      };
    }
    rig.create("https://one.test/");
    ASSERT_TRUE(rig.in_every_table());
    auto& world = rig.builder->world;
    if (c.show_fails) world.fail_call("ShowSaveAsUI", 1, wv::E_FAIL, fake::FailAt::call);
    rig.registration->store(c.wanted);
    testing::internal::CaptureStderr();
    rig.on_view(44);
    const std::string lines = testing::internal::GetCapturedStderr();
    EXPECT_EQ(lines, c.line);
    EXPECT_EQ(std::ranges::count(world.calls(), std::string("ShowSaveAsUI")), c.shown ? 1 : 0);
    EXPECT_FALSE(*flag) << "the flag is down again once the dialog ended or failed";
    EXPECT_TRUE(rig.others->operations.empty());
  }
}

// A tab's move to a history entry reads the page's history again and moves only to the entry still that far from
// the current one with the shown URL; anything else writes that the entry is gone.
TEST(ViewPortTaskBodies, AHistoryEntryMoveReadsTheHistoryAndMovesOnlyToTheSameEntry) {
  struct Case {
    const char* name;
    std::int32_t offset;
    std::string url;
    bool read_fails;  // the history call cannot be issued
    bool moved;
  };
  const Case cases[] = {
      {"one entry back", -1, "https://one.test/", false, true},
      {"another URL that far back", -1, "https://two.test/", false, false},
      {"the current entry", 0, "https://two.test/", false, false},
      {"past the end", 1, "https://one.test/", false, false},
      {"before the first entry", -2, "https://one.test/", false, false},
      {"the read cannot be issued", -1, "https://one.test/", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    auto& world = rig.builder->world;
    std::vector<nlohmann::json> moves;
    world.cdp().on(std::string(kNavigateToHistoryEntryMethod),
                   [&moves](const fake::CdpCall& call) -> std::expected<nlohmann::json, fake::CdpError> {
                     moves.push_back(call.params);
                     return nlohmann::json::object();
                   });
    rig.create("https://one.test/");
    rig.on_view(19, "https://two.test/");
    ASSERT_EQ(rig.source(), "https://two.test/");
    rig.on_view(26, std::nullopt, 1);  // the history as the menu was shown it
    ASSERT_FALSE(rig.heard.empty());
    ASSERT_TRUE(rig.heard.back().history.has_value());
    const NavigationHistory shown = *rig.heard.back().history;
    ASSERT_EQ(shown.entries.size(), 2u);
    if (c.read_fails) {
      const auto made = std::ranges::count(world.calls(), std::string("CallDevToolsProtocolMethod"));
      world.fail_call("CallDevToolsProtocolMethod", static_cast<int>(made) + 1, wv::E_FAIL, fake::FailAt::call);
    }
    PortCall call;
    call.view = kTab;
    call.value = static_cast<std::uint32_t>(c.offset);  // as the engine port packs it
    call.text = c.url;
    testing::internal::CaptureStderr();
    rig.run(27, std::move(call));
    const std::string lines = testing::internal::GetCapturedStderr();
    EXPECT_EQ(lines, c.moved ? "" : std::string(kHistoryEntryGoneLine) + "\n");
    ASSERT_EQ(moves.size(), c.moved ? 1u : 0u);
    if (c.moved) EXPECT_EQ(moves[0], (nlohmann::json{{"entryId", shown.entries[0].id}}));
  }
}

// Each document a tab commits counts its site for the tab's profile; a navigation the URL rule refuses commits
// nothing and counts nothing.
TEST(ViewPortTaskBodies, EveryCommittedDocumentOfATabCountsItsSiteForItsProfile) {
  std::thread([] {
    Rig rig([](TaskView&, const TabPlacement&) { return true; });
    rig.create("https://one.test/");
    ASSERT_TRUE(rig.in_every_table());
    rig.on_view(19, "https://two.test/");
    rig.on_view(24);
    testing::internal::CaptureStderr();
    rig.on_view(19, "file:///etc/passwd");
    (void)testing::internal::GetCapturedStderr();
    const SitePresenceTable& presence = rig.host->site_presence();
    EXPECT_EQ(presence.count(kProfile, "one.test"), 2u);
    EXPECT_EQ(presence.count(kProfile, "ONE.test"), 2u);
    EXPECT_EQ(presence.count(kProfile, "two.test"), 1u);
    EXPECT_EQ(presence.count(ViewKey{kProfile.high, kProfile.low + 1}, "one.test"), std::nullopt);
    EXPECT_EQ(presence.size(), 2u);
  }).join();
}

// A tab's favicon watch reaches its task through its own view, with the registration's flag, and runs in the tab's
// page watch world: the answer comes back through the installed host as the pixels, and an address over the bound is
// answered at once without asking the page.
TEST(ViewPortTaskBodies, ATabsFaviconWatchAnswersThroughItsOwnView) {
  std::thread([] {
    Rig rig([](TaskView&, const TabPlacement&) { return true; });
    const FakeLoopTimers timers(rig);
    auto& world = rig.builder->world;
    const std::string pixels(5'464 - 4, 'A');
    int watched = 0;
    world.cdp().on("Runtime.callFunctionOn",
                   [&](const fake::CdpCall& call) -> std::expected<nlohmann::json, fake::CdpError> {
                     const bool watch = call.params.value("functionDeclaration", "") == kFaviconWatchScript;
                     watched += watch ? 1 : 0;
                     return nlohmann::json{{"result", {{"type", "string"}, {"value", watch ? pixels + "AA==" : "W1"}}}};
                   });
    rig.create("https://one.test/");
    ASSERT_TRUE(rig.in_every_table());
    rig.heard.clear();
    rig.on_view(50, "/favicon.ico");
    ASSERT_EQ(rig.kinds(), std::vector<Kind>{Kind::PageIconLoaded});
    EXPECT_EQ(rig.heard.back().text, "/favicon.ico");
    EXPECT_EQ(watched, 1);
    rig.on_view(50, "https://one.test/" + std::string(2'049 - 17, 'i'));
    ASSERT_EQ(rig.kinds(), (std::vector<Kind>{Kind::PageIconLoaded, Kind::PageIconFailed}));
    EXPECT_EQ(watched, 1);
    for (const auto& entry : rig.heard) EXPECT_EQ(entry.flag, rig.registration);
    EXPECT_TRUE(rig.others->operations.empty());
  }).join();
}

// Operation 49 watches a live tab's icon links through its own view: each report comes back through the installed
// host as event 35 with the registration's flag; one that is not final arms the watch again with its token as the
// last key, and the final one ends it. A withdrawn request asks the page nothing; a pull that cannot be called is
// written.
TEST(ViewPortTaskBodies, ATabsIconLinksAreWatchedThroughItsOwnViewUntilThePageReportsThemFinal) {
  struct Case {
    const char* name;
    bool live;        // the registration still reads live when the operation runs
    bool call_fails;  // the view's protocol call cannot be made
    std::vector<std::string> keys_sent;   // the expression each pull evaluated: with the last key or none
    std::vector<std::uint8_t> finals;     // the final flags of the reports heard
    std::string lines;
  };
  const std::vector<Case> cases{
      {"watched to its final report",
       true,
       false,
       {cosmetic_pull_expression(""), cosmetic_pull_expression("9ac1")},
       {0, 1},
       ""},
      {"withdrawn", false, false, {}, {}, ""},
      {"not callable", true, true, {}, {}, std::string(kFaviconWatchNotAdmittedLine) + "\n"},
  };
  for (const Case& c : cases) {
    std::thread([&c] {
      Rig rig([](TaskView&, const TabPlacement&) { return true; });
      const FakeLoopTimers timers(rig);
      auto& world = rig.builder->world;
      std::vector<std::string> keys_sent;
      // The watch world's install, then the pull evaluated in it.
      world.cdp().on("Runtime.callFunctionOn",
                     [](const fake::CdpCall&) -> std::expected<nlohmann::json, fake::CdpError> {
                       return nlohmann::json{{"result", {{"type", "string"}, {"value", "W1"}}}};
                     });
      world.cdp().on("Runtime.evaluate",
                     [&keys_sent](const fake::CdpCall& call) -> std::expected<nlohmann::json, fake::CdpError> {
                       keys_sent.push_back(call.params.value("expression", ""));
                       const nlohmann::json report{
                           {"u", "https://one.test/#top"},
                           {"d", keys_sent.size() == 1 ? 0 : 1},
                           {"k", "9ac1"},
                           {"c", {{"i", "https://one.test/green.svg", "", "image/svg+xml"}}}};
                       return nlohmann::json{{"result", {{"type", "string"}, {"value", report.dump()}}}};
                     });
      rig.create("https://one.test/");
      ASSERT_TRUE(rig.in_every_table());
      rig.heard.clear();
      rig.registration->store(c.live);
      if (c.call_fails) {
        const auto made = std::ranges::count(world.calls(), std::string("CallDevToolsProtocolMethod"));
        world.fail_call("CallDevToolsProtocolMethod", static_cast<int>(made) + 1, wv::E_FAIL, fake::FailAt::call);
      }
      testing::internal::CaptureStderr();
      rig.on_view(49);
      EXPECT_EQ(testing::internal::GetCapturedStderr(), c.lines) << c.name;
      EXPECT_EQ(keys_sent, c.keys_sent) << c.name;
      std::vector<std::uint8_t> finals;
      for (const auto& heard : rig.heard) {
        if (heard.kind != Kind::FaviconCandidates) continue;
        finals.push_back(heard.flags[0]);
        EXPECT_EQ(heard.flag, rig.registration) << c.name;
        EXPECT_EQ(heard.text, "https://one.test/#top") << c.name;
        ASSERT_TRUE(heard.icons.has_value()) << c.name;
        ASSERT_EQ(heard.icons->candidates.size(), 1u) << c.name;
        EXPECT_EQ(heard.icons->candidates[0].url, "https://one.test/green.svg") << c.name;
        EXPECT_TRUE(heard.icons->candidates[0].svg) << c.name;
      }
      EXPECT_EQ(finals, c.finals) << c.name;
      EXPECT_TRUE(rig.others->operations.empty()) << c.name;
    }).join();
  }
}

// Operation 38 watches a live tab's media through its own view, in a world of its own beside the page's: a report
// with media is heard as event 31 with the record and arms the watch again with its key, one without media is heard
// with none and ends the watch. A withdrawn request asks the page nothing.
TEST(ViewPortTaskBodies, ATabsPlayingMediaIsWatchedInItsOwnWorldUntilThePageHasNone) {
  for (const bool live : {true, false}) {
    std::thread([live] {
      Rig rig([](TaskView&, const TabPlacement&) { return true; });
      const FakeLoopTimers timers(rig);
      auto& world = rig.builder->world;
      std::vector<nlohmann::json> watched;  // the arguments each watch call carried
      std::vector<std::int64_t> contexts;
      world.cdp().on("Runtime.callFunctionOn",
                     [&](const fake::CdpCall& call) -> std::expected<nlohmann::json, fake::CdpError> {
                       if (call.params.value("functionDeclaration", "") != media_watch_declaration()) {
                         return nlohmann::json{{"result", {{"type", "string"}, {"value", "W1"}}}};
                       }
                       watched.push_back(call.params.value("arguments", nlohmann::json::array()));
                       contexts.push_back(call.params.value("executionContextId", std::int64_t{0}));
                       const nlohmann::json playing{
                           {"t", "Song"}, {"a", "Band"}, {"d", 180}, {"p", 3}, {"r", 1}, {"s", 1}, {"w", 0},
                           {"e", 0}, {"q", 0}, {"i", 0}, {"n", "ab12"}};
                       const nlohmann::json report = watched.size() == 1
                                                         ? nlohmann::json{{"k", "5f3a"}, {"m", playing}}
                                                         : nlohmann::json{{"k", "e1"}, {"m", nullptr}};
                       return nlohmann::json{{"result", {{"type", "string"}, {"value", report.dump()}}}};
                     });
      rig.create("https://one.test/");
      ASSERT_TRUE(rig.in_every_table());
      rig.heard.clear();
      rig.registration->store(live);
      rig.on_view(38);
      std::vector<bool> with_media;
      for (const auto& heard : rig.heard) {
        if (heard.kind != Kind::MediaSessionChanged) continue;
        EXPECT_EQ(heard.flag, rig.registration);
        with_media.push_back(heard.media.has_value());
        if (heard.media) EXPECT_EQ(heard.media->media->title, "Song");
      }
      if (!live) {
        EXPECT_TRUE(watched.empty());
        EXPECT_TRUE(with_media.empty());
        return;
      }
      EXPECT_EQ(with_media, (std::vector<bool>{true, false}));
      ASSERT_EQ(watched.size(), 2u);
      EXPECT_EQ(watched[0], nlohmann::json::array());
      EXPECT_EQ(watched[1], (nlohmann::json::array({{{"value", "5f3a"}}})));
      std::vector<std::string> worlds;
      for (const auto& call : world.cdp().calls()) {
        const std::string name = call.params.value("worldName", "");
        if (call.method == "Page.createIsolatedWorld" && name.starts_with(kPageWatchWorldPrefix)) worlds.push_back(name);
      }
      EXPECT_EQ(worlds.size(), 1u);
      EXPECT_EQ(contexts[0], contexts[1]) << "both in the one world of the document";
      const auto& view = rig.host->view_tables().page_watches.views.at(kTab);
      EXPECT_FALSE(view.media_in_flight);
      // The watch ended: asked again, it starts once more.
      rig.on_view(38);
      EXPECT_EQ(watched.size(), 3u);
      EXPECT_TRUE(rig.others->operations.empty());
    }).join();
  }
}

// A presented tab's page entering and leaving fullscreen is reported through its own view as the page presented
// alone and no longer; a second change to the same state reports nothing, and a closed view is forgotten.
TEST(ViewPortTaskBodies, ATabsPageInFullscreenIsReportedAsPresentedAloneUntilItLeaves) {
  std::thread([] {
    Rig rig([](TaskView&, const TabPlacement&) { return true; });
    auto& world = rig.builder->world;
    rig.create("https://one.test/");
    ASSERT_TRUE(rig.in_every_table());
    const auto web_view = rig.host->views().at(kTab).web_view;
    const auto presented = [&rig] {
      std::vector<int> flags;
      for (const auto& entry : rig.heard) {
        if (entry.kind != Kind::PresentAloneRequested) continue;
        EXPECT_EQ(entry.flag, rig.registration);
        flags.push_back(entry.flags[0]);
      }
      return flags;
    };
    world.set_full_screen(*web_view, true);
    world.run_until_idle();
    EXPECT_EQ(presented(), std::vector<int>{1});
    world.set_full_screen(*web_view, false);
    world.run_until_idle();
    EXPECT_EQ(presented(), (std::vector<int>{1, 0}));
    world.set_full_screen(*web_view, true);
    world.run_until_idle();
    ASSERT_EQ(presented(), (std::vector<int>{1, 0, 1}));

    // Closed in fullscreen, the view is forgotten: a new tab under the same key is reported when its page enters.
    rig.registration->store(false);
    rig.on_view(29);
    ASSERT_FALSE(rig.in_every_table());
    rig.heard.clear();
    rig.registration = std::make_shared<std::atomic<bool>>(true);
    rig.create("https://two.test/");
    ASSERT_TRUE(rig.in_every_table());
    world.set_full_screen(*rig.host->views().at(kTab).web_view, true);
    world.run_until_idle();
    EXPECT_EQ(presented(), std::vector<int>{1});
  }).join();
}

// On a thread of its own, as the page poll's timer needs: the store button of a tab that shows the store page of the
// button's extension is shown there, and the click the page reports comes back as the tab's own event.
TEST(ViewPortTaskBodies, ATabsStoreButtonIsShownOnItsStorePageAndItsClickComesBackThroughItsOwnView) {
  std::thread([] {
    Rig rig([](TaskView&, const TabPlacement&) { return true; });
    const FakeLoopTimers timers(rig);
    auto& world = rig.builder->world;
    const std::string id(32, 'e');
    const std::string page = "https://chromewebstore.google.com/detail/name/" + id;
    fake::Route route;
    route.url = page;
    route.body = "<title>store</title>";
    world.web().add(std::move(route));
    world.page().answer(std::string(kStorePollScript), nlohmann::json(id).dump());
    rig.create(page);
    ASSERT_TRUE(rig.in_every_table());
    rig.heard.clear();
    const auto show = [&](std::string extension) {
      PortCall call;
      call.view = kTab;
      call.payload = PortPayload::of(StoreButtonRequest{"Add to browser", std::move(extension), 0});
      rig.run(41, std::move(call));
    };
    // Another extension's button is not shown, and nothing polls the page.
    show(std::string(32, 'f'));
    world.advance(kStorePollBackgroundInterval);
    world.run_until_idle();
    EXPECT_TRUE(rig.heard.empty());
    show(id);
    world.advance(kStorePollBackgroundInterval);
    world.run_until_idle();
    auto& web_view = *rig.host->views().at(kTab).web_view;
    const auto scripts = world.executed_scripts(web_view);
    EXPECT_EQ(std::ranges::count(scripts, *store_button_show_script(StoreButtonRequest{"Add to browser", id, 0})), 1);
    EXPECT_EQ(std::ranges::count(scripts, std::string(kStorePollScript)), 1);
    ASSERT_EQ(rig.kinds(), std::vector<Kind>{Kind::ExtensionStoreClick});
    EXPECT_EQ(rig.heard[0].text, id);
    EXPECT_EQ(rig.heard[0].flag, rig.registration);
    EXPECT_TRUE(rig.others->operations.empty());
  }).join();
}

// On a thread of its own: closing the host closes the thread's host cell for good. The tab's profile reaches the
// cleanup worker with the generation its browser was captured under, and the caller hears what the worker says.
TEST(ViewPortTaskBodies, TheNativeCleanUpAtShutdownRetiresEveryViewClosesTheHostAndThenSaysItIsDone) {
  std::thread([] {
    Rig rig;
    std::vector<ShutdownCleanupJob> workers;
    HostShutdownServices services;
    services.start_worker = [&workers](ShutdownCleanupJob job) -> std::optional<nomvel::base::Thread> {
      workers.push_back(std::move(job));
      return nomvel::base::Thread{};
    };
    rig.bodies->set_shutdown_services(std::move(services));
    rig.create("https://one.test/");
    ASSERT_TRUE(rig.in_every_table());
    const CapturedEnvironment captured = rig.host->view_construction().captured_environments.at(kProfile);
    std::vector<bool> answers;
    PortCall call;
    call.reply = FlagReply([&answers](bool done) { answers.push_back(done); });
    rig.run(93, std::move(call), false);
    EXPECT_FALSE(rig.in_every_table());
    EXPECT_TRUE(rig.host->view_construction().torn_down);
    EXPECT_TRUE(rig.host->view_construction().captured_environments.empty());
    EXPECT_TRUE(rig.others->operations.empty());
    ASSERT_EQ(workers.size(), 1u);
    EXPECT_TRUE(workers[0].complete);
    // The worker waits on the browser held since its capture, with the record its exit event settles.
    ASSERT_EQ(workers[0].processes.size(), 1u);
    ASSERT_TRUE(workers[0].processes[0].handle);
    EXPECT_EQ(workers[0].processes[0].handle->identity().pid, static_cast<std::uint32_t>(::getpid()));
    EXPECT_EQ(workers[0].processes[0].handle, captured.process);
    EXPECT_EQ(workers[0].processes[0].record, captured.exit_record);
    EXPECT_TRUE(answers.empty());
    ASSERT_TRUE(workers[0].on_finished);
    static_cast<void>(workers[0].on_finished->deliver(true));
    EXPECT_EQ(answers, std::vector<bool>{true});
  }).join();
}

// A download manager with one download running, as the discard sees it.
class OneRunningDownload : public DownloadIntakeHost {
 public:
  nomvel::platform::Clock& clock() override { return nomvel::platform::real_clock(); }
  bool profile_refuses_downloads(ViewKey) override { return false; }
  DownloadTableCounts download_counts() override { return DownloadTableCounts{1, 0, 0}; }
  void arm_downloads_tick() override {}
  bool has_decision_owner() override { return true; }
  DownloadSiteDecision download_site_rule(ViewKey, const DownloadInitiator&, std::string_view) override {
    return DownloadSiteDecision::Allowed;
  }
  void insert_download(IntakeDownload) override {}
  void download_state_changed(const nomvel::core::ids::DownloadId&) override {}
  void download_in_recovery(std::uint8_t, bool, ViewKey) override {}
  std::optional<nomvel::core::DownloadPreferences> download_preferences(ViewKey) override { return std::nullopt; }
  void start_download(const nomvel::core::ids::DownloadId&, const nomvel::core::DownloadPreferences&) override {}
  bool ask_owner_for_preferences(const nomvel::core::ids::DownloadId&) override { return false; }
  void queue_download_cancellation(const nomvel::core::ids::DownloadId&) override {}
  void cancel_platform_download(const nomvel::core::ids::DownloadId&, std::uint8_t) override {}
};

TEST(ViewPortTaskBodies, AnAdoptedSpareSpeaksForTheTabThatAdoptedIt) {
  Rig rig;
  rig.host->view_construction().downloads = std::make_shared<OneRunningDownload>();
  rig.create("https://one.test/");
  rig.keep_spare();
  ASSERT_TRUE(rig.host->view_tasks().spare.has_value());
  const auto spare_controller = rig.host->view_tasks().spare->view.native.controller;

  constexpr ViewKey kSecond{0x0197'0000'0000'0002, 2};
  const ViewLiveFlag second = std::make_shared<std::atomic<bool>>(true);
  rig.create_second(kSecond, second, "https://two.test/");
  ASSERT_FALSE(rig.host->view_tasks().spare.has_value());
  ASSERT_EQ(rig.host->views().at(kSecond).controller, spare_controller);
  EXPECT_EQ(rig.builder->built_paths.size(), 2u);  // the tab and the spare; the second tab built nothing

  ASSERT_EQ(spare_controller->put_ZoomFactor(2.0), wv::S_OK);
  rig.builder->world.run_until_idle();
  ASSERT_FALSE(rig.heard.empty());
  EXPECT_EQ(rig.heard.back().kind, Kind::ZoomGesture);
  EXPECT_EQ(rig.heard.back().flag, second);
  // The router passes a view's report only when it names the view its registration is for: the tab's, not the
  // spare's.
  EXPECT_EQ(rig.heard.back().view, kSecond);

  // The page asks for the location: the shell hears the tab ask, and the tab's answer is the one the page gets.
  auto asked = std::make_shared<held_permission::HeldPermissionRequest>();
  ASSERT_TRUE(ask_page_permission(*rig.host->view_tasks().views.at(kSecond).native.handler_state,
                                  kPermissionGeolocation, "https://two.test/", asked, asked));
  ASSERT_EQ(rig.heard.back().kind, Kind::PagePermissionRequest);
  EXPECT_EQ(rig.heard.back().flag, second);
  EXPECT_EQ(rig.heard.back().item, kSecond);
  EXPECT_EQ(rig.heard.back().text, "https://two.test");
  EXPECT_EQ(asked->completed, 0) << "the page waits for the person";
  EXPECT_TRUE(resolve_page_permission_request(kSecond, rig.heard.back().serial, false));
  EXPECT_EQ(asked->state, wv::PermissionState::ALLOW);
  EXPECT_EQ(asked->completed, 1);

  // The site asks for a sign-in (whose prompt has its expiry on the native timers), and the person types a bound key
  // into the page: both are the tab's.
  nomvel::platform::win32::FakeDisplay display{rig.builder->world.loop()};
  nomvel::platform::win32::WindowSystem windows{rig.builder->world.loop(), display};
  NativeTimerBinding timers{windows};
  TaskView& adopted = rig.host->view_tasks().views.at(kSecond);
  adopted.native.sign_in->set_committed_site(auth_origin_of_url("https://two.test/"));
  rig.builder->world.request_basic_authentication(*adopted.native.web_view, "https://two.test/private",
                                                  "Basic realm=\"r\"");
  rig.builder->world.run_until_idle();
  ASSERT_EQ(rig.heard.back().kind, Kind::HttpAuthRequested);
  EXPECT_EQ(rig.heard.back().flag, second);
  EXPECT_EQ(rig.heard.back().view, kSecond);
  rig.host->view_construction().shortcuts->replace({nomvel::core::KeymapKeyEntry{'T', true, false, false, "tab.new"}});
  rig.builder->world.type_key(*spare_controller, wv::KeyChord{'T', true});
  rig.builder->world.run_until_idle();
  ASSERT_EQ(rig.heard.back().kind, Kind::PageWindowCommand);
  EXPECT_EQ(rig.heard.back().flag, second);
  EXPECT_EQ(rig.heard.back().view, kSecond);
  EXPECT_EQ(rig.heard.back().text, "tab.new");
  // And what it downloads: its intake names the tab.
  ASSERT_TRUE(adopted.native.download_key);
  EXPECT_EQ(*adopted.native.download_key, kSecond);
}

// ---- The view's reports -----------------------------------------------------------------------------------------

// What the shell heard of the view's title, URLs and history flags, in order, one line each.
std::vector<std::string> reports_heard(const Rig& rig) {
  std::vector<std::string> lines;
  for (const auto& entry : rig.heard) {
    switch (entry.kind) {
      case Kind::TitleChanged: lines.push_back("title " + entry.text); break;
      case Kind::UrlCommitted: lines.push_back("url " + entry.text); break;
      case Kind::DocumentCommittedAgain: lines.push_back("committed " + entry.text); break;
      case Kind::DocumentCommitted: lines.push_back("published " + entry.text); break;
      case Kind::HistoryFlagsChanged:
        lines.push_back("history " + std::to_string(entry.flags[0]) + std::to_string(entry.flags[1]));
        break;
      default: break;
    }
  }
  return lines;
}

TEST(ViewPortTaskBodies, ACreatedTabsTitleCommittedUrlAndHistoryFlagsReachTheShellWithItsRegistrationsFlag) {
  using Lines = std::vector<std::string>;
  struct Case {
    const char* name;
    void (*act)(Rig&) = nullptr;
    Lines heard;  // after the create's own reports
  };
  const Case cases[] = {
      {"the create alone", [](Rig&) {}, {}},
      {"a navigation reports the new page and that the tab can go back",
       [](Rig& rig) { rig.on_view(19, "https://titled.test/untitled"); },
       {"url https://titled.test/untitled", "history 10", "published https://titled.test/untitled",
        "committed https://titled.test/untitled", "title Untitled", "title Untitled"}},
      {"back and forward report each page again with the flags that changed",
       [](Rig& rig) {
         rig.on_view(19, "https://titled.test/untitled");
         rig.heard.clear();
         rig.on_view(24);
         rig.on_view(25);
       },
       {"url https://titled.test/first", "history 01", "published https://titled.test/first",
        "committed https://titled.test/first", "title First", "title First",
        "url https://titled.test/untitled", "history 10", "published https://titled.test/untitled",
        "committed https://titled.test/untitled", "title Untitled", "title Untitled"}},
      {"a page the URL rule refuses is reported with neither URL nor title",
       [](Rig& rig) {
         testing::internal::CaptureStderr();
         rig.on_view(19, "file:///etc/passwd");
         static_cast<void>(testing::internal::GetCapturedStderr());
       },
       {}},
      {"a page's own history entry reports only that the tab can now go back",
       [](Rig& rig) {
         ASSERT_EQ(rig.host->views().at(kTab).web_view->Navigate("https://titled.test/first#part"), wv::S_OK);
         rig.builder->world.run_until_idle();
       },
       {"history 10"}},
      {"a page the view went to on its own is reported as well",
       [](Rig& rig) {
         ASSERT_EQ(rig.host->views().at(kTab).web_view->Navigate("https://titled.test/untitled"), wv::S_OK);
         rig.builder->world.run_until_idle();
       },
       {"url https://titled.test/untitled", "history 10", "published https://titled.test/untitled",
        "committed https://titled.test/untitled", "title Untitled", "title Untitled"}},
  };
  for (const Case& c : cases) {
    std::thread([&c] {
      SCOPED_TRACE(c.name);
      std::vector<nomvel::platform::win32::HWND> placed;
      Rig rig([&placed](TaskView&, const TabPlacement& placement) {
        placed.push_back(placement.window);
        return true;
      });
      for (const auto& [url, title] : {std::pair{"https://titled.test/first", "First"},
                                       std::pair{"https://titled.test/untitled", ""}}) {
        fake::Route route;
        route.url = url;
        route.body = std::string("<title>") + title + "</title>";
        rig.builder->world.web().add(std::move(route));
      }
      rig.create("https://titled.test/first");
      // The title as the commit armed the reports for it, then as the page's title change told it again.
      // The commit's gate publishes the document (its URL, history flags and the published source the shell's
      // presentation waits for); then the title as the commit armed the reports for it, and as the page's title
      // change told it again.
      ASSERT_EQ(reports_heard(rig), (Lines{"url https://titled.test/first", "history 00",
                                           "published https://titled.test/first", "committed https://titled.test/first",
                                           "title First", "title First"}));
      rig.heard.clear();
      c.act(rig);
      EXPECT_EQ(reports_heard(rig), c.heard);
      for (const auto& entry : rig.heard) EXPECT_EQ(entry.flag, rig.registration);
      // No browser window was registered: the tab stays parked.
      EXPECT_TRUE(placed.empty());
    }).join();
  }
}

// A tab's page reader follows its committed documents, so the page assistant's queries reach the page helper of the
// page the tab shows; a closed tab leaves the reader registry.
TEST(ViewPortTaskBodies, ATabsPageReaderNamesEachCommittedDocumentAndAnswersItsQueries) {
  std::thread([] {
    timer_thread::TimerThread timers;  // each query's time limit
    Rig rig([](TaskView&, const TabPlacement&) { return true; });
    // The bound window system, as the program's content views bind it: its loop carries the page channel's waits.
    nomvel::platform::win32::FakeDisplay display{rig.builder->world.loop()};
    nomvel::platform::win32::WindowSystem windows{rig.builder->world.loop(), display};
    const nomvel::webview_host::HostWindowsScope scope(windows);
    set_page_query_authorizer([](std::string_view) { return false; });
    rig.builder->world.cdp().on("Runtime.callFunctionOn",
                                [](const fake::CdpCall& call) -> std::expected<nlohmann::json, fake::CdpError> {
                                  const bool install = !call.params.contains("arguments");
                                  return nlohmann::json{{"result", {{"type", "string"}, {"value", install ? "I1" : "0"}}}};
                                });
    const auto committed = [&rig] {
      return committed_document_state(*rig.host->view_tasks().views.at(kTab).native.cell).epoch;
    };
    rig.create("https://one.test/");
    ASSERT_TRUE(rig.host->views().at(kTab).page_reader);
    const auto first = committed();
    EXPECT_EQ(page_reader_lookup(kTab), first);
    rig.on_view(19, "https://two.test/");
    ASSERT_NE(committed(), first);
    EXPECT_EQ(page_reader_lookup(kTab), committed());

    std::vector<std::string> answers;
    const auto keep = [&answers](std::optional<std::string> a) { answers.push_back(a.value_or("none")); };
    run_page_query(*rig.host, kTab, committed(), PageQuery{"Q1:touched", kQueryTouched}, keep);
    run_page_query(*rig.host, kTab, first, PageQuery{"Q1:touched", kQueryTouched}, keep);
    rig.builder->world.run_until_idle();
    EXPECT_EQ(answers, (std::vector<std::string>{"none", "0"}));

    rig.registration->store(false);
    rig.on_view(29);
    EXPECT_EQ(page_reader_lookup(kTab), std::nullopt);
    set_page_query_authorizer({});
  }).join();
}

// The desktop's registry as a table: only mail has an application.
class MailApplication final : public SchemeApplications {
 public:
  std::optional<std::string> display_name(std::string_view scheme) override {
    return scheme == "mailto" ? std::optional<std::string>("Mail") : std::nullopt;
  }
};

TEST(ViewPortTaskBodies, ANavigationATabsPageStartsPassesTheNavigationHandlerConstructionInstalled) {
  struct Case {
    const char* name;
    const char* url;
    const char* source;  // where the tab is afterwards
    std::vector<Kind> heard;
    const char* text = "";  // of the one event
    std::optional<std::string> address = std::nullopt;
  };
  const Case cases[] = {
      {"a public page loads in place", "https://two.test/", "https://two.test/", {}},
      {"a host on the Work block list is refused with its normalised URL", "HTTPS://WWW.Blocked.Test:443/a?b#c",
       "https://one.test/", {Kind::FocusSiteShut}, "https://www.blocked.test/a?b#c"},
      {"a page of the list's exception loads", "https://open.blocked.test/", "https://open.blocked.test/", {}},
      {"a URL with a user name is cancelled without a word", "https://user:pw@two.test/", "https://one.test/", {}},
      {"a page redirected to a mail link is cancelled and offered to the scheme's application", "https://mail.test/",
       "https://one.test/", {Kind::ExternalAppRequested}, "mailto:a@b.test", "Mail"},
      {"an unparsable URL goes nowhere", "https://[oops/", "https://one.test/", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    for (const char* url : {"https://www.blocked.test/a?b", "https://open.blocked.test/"}) {
      rig.builder->world.web().add(fake::Route::page(url, "<title>page</title>"));
    }
    rig.builder->world.web().add(fake::Route::redirect("https://mail.test/", "mailto:a@b.test"));
    auto list = std::make_shared<SharedWorkBlockList>();
    list->list.domains = {"blocked.test"};
    list->list.exceptions = {{"open.blocked.test", std::numeric_limits<std::uint64_t>::max()}};
    rig.host->view_construction().work_block_list = list;
    rig.bodies->set_scheme_applications(std::make_shared<MailApplication>());
    rig.create("https://one.test/");
    ASSERT_EQ(rig.source(), "https://one.test/");
    rig.heard.clear();
    // The handler reads the profile's own running extensions, the set the extension hosts keep up to date.
    const auto& navigation = rig.host->view_tasks().views.at(kTab).native.navigation;
    ASSERT_NE(navigation, nullptr);
    EXPECT_EQ(navigation->running_extensions, profile_extension_ids(rig.host->extension_hosts(), kProfile));

    ASSERT_EQ(rig.host->views().at(kTab).web_view->Navigate(c.url), wv::S_OK);
    rig.builder->world.run_until_idle();
    EXPECT_EQ(rig.source(), c.source);
    std::vector<Kind> heard;
    for (const auto& entry : rig.heard) {
      if (entry.kind == Kind::FocusSiteShut || entry.kind == Kind::ExternalAppRequested) heard.push_back(entry.kind);
    }
    ASSERT_EQ(heard, c.heard);
    for (const auto& entry : rig.heard) {
      if (entry.kind != Kind::FocusSiteShut && entry.kind != Kind::ExternalAppRequested) continue;
      EXPECT_EQ(entry.text, c.text);
      EXPECT_EQ(entry.address, c.address);
      EXPECT_EQ(entry.flag, rig.registration);
    }
  }
}

// A page's link to another application is never launched by the browser: construction's app-link routing cancels
// each launch and offers it to the person through the scheme's application, explicit when the person started it,
// but only for the page's own origin (or a launch that names none) and for a scheme with an application unless the
// person asked. An address over its bound goes nowhere.
TEST(ViewPortTaskBodies, AnExternalSchemeLaunchOfATabsPageIsCancelledAndOfferedForTheSchemesApplication) {
  struct Case {
    const char* name;
    std::string uri;
    const char* origin;
    bool user;
    bool offered;
    std::optional<std::string> application = std::nullopt;
  };
  const Case cases[] = {
      {"a click on a mail link of the page", "mailto:a@b.test", "https://one.test", true, true, "Mail"},
      {"the page's script", "mailto:a@b.test", "https://one.test", false, true, "Mail"},
      {"a launch without an origin", "mailto:a@b.test", "", false, true, "Mail"},
      {"a launch another origin asked for", "mailto:a@b.test", "https://other.test", true, false},
      {"a scheme without an application, asked by the person", "web+none:x", "https://one.test", true, true},
      {"a scheme without an application, unprompted", "web+none:x", "https://one.test", false, false},
      {"an address over its bound", "mailto:" + std::string(8'192, 'a'), "https://one.test", true, false},
  };
  for (const Case& c : cases) {
    std::thread([&c] {
      SCOPED_TRACE(c.name);
      // Observed, so that the page commits and has an origin of its own.
      Rig rig([](TaskView&, const TabPlacement&) { return true; });
      rig.bodies->set_scheme_applications(std::make_shared<MailApplication>());
      rig.create("https://one.test/");
      ASSERT_TRUE(rig.in_every_table());
      rig.heard.clear();
      wv::WebView& view = *rig.host->views().at(kTab).web_view;
      const std::size_t traced = rig.builder->world.trace().size();
      rig.builder->world.launch_external_uri_scheme(view, c.uri, c.origin, c.user);
      rig.builder->world.run_until_idle();
      const auto& trace = rig.builder->world.trace();
      const auto cancelled = std::count_if(trace.begin() + static_cast<std::ptrdiff_t>(traced), trace.end(),
                                           [](const std::string& line) {
                                             return line.find(" LaunchingExternalUriScheme uri=") !=
                                                        std::string::npos &&
                                                    line.ends_with("outcome=cancel");
                                           });
      EXPECT_EQ(cancelled, 1);
      std::vector<const Heard*> offers;
      for (const Heard& entry : rig.heard) {
        if (entry.kind == Kind::ExternalAppRequested) offers.push_back(&entry);
      }
      ASSERT_EQ(offers.size(), c.offered ? 1u : 0u);
      if (!c.offered) return;
      EXPECT_EQ(offers[0]->text, c.uri);
      EXPECT_EQ(offers[0]->address, c.application);
      EXPECT_EQ(offers[0]->flags[0], c.user ? 1 : 0);
      EXPECT_EQ(offers[0]->flag, rig.registration);
      EXPECT_EQ(rig.source(), "https://one.test/");
    }).join();
  }
}

// A reload of a tab goes to its view: 21 reloads it, 22 reloads it past the cache through the protocol; a tab
// whose registration ended is left alone.
TEST(ViewPortTaskBodies, AReloadOfATabReachesItsViewAndAHardOneBypassesTheCache) {
  struct Case {
    const char* name;
    std::uint8_t operation;
    bool live;
    const char* call;  // the web view's member the reload reaches, none when nothing is called
  };
  const Case cases[] = {
      {"a reload", 21, true, "Reload"},
      {"a reload ignoring the cache", 22, true, "CallDevToolsProtocolMethod"},
      {"a reload for a registration that ended", 21, false, nullptr},
      {"a hard reload for a registration that ended", 22, false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.create("https://one.test/");
    ASSERT_TRUE(rig.in_every_table());
    const std::size_t before = rig.builder->world.calls().size();
    rig.registration->store(c.live);
    rig.on_view(c.operation);
    const std::vector<std::string> calls(rig.builder->world.calls().begin() + static_cast<std::ptrdiff_t>(before),
                                         rig.builder->world.calls().end());
    const auto reaches = [&](std::string_view member) { return std::ranges::count(calls, member) > 0; };
    EXPECT_EQ(reaches("Reload"), c.call != nullptr && std::string_view(c.call) == "Reload");
    EXPECT_EQ(reaches("CallDevToolsProtocolMethod"),
              c.call != nullptr && std::string_view(c.call) == "CallDevToolsProtocolMethod");
    if (c.operation == 22 && c.live) {
      const auto& cdp = rig.builder->world.cdp().calls();
      ASSERT_FALSE(cdp.empty());
      EXPECT_EQ(cdp.back().method, kHardReloadMethod);
      EXPECT_EQ(cdp.back().params_json, kHardReloadParams);
    }
    EXPECT_EQ(rig.source(), "https://one.test/");
  }
}

// Operations 11 and 12 reach a profile's engine profile through the host's views: 11 hands the access with the view
// it lends, 12 answers whether there was one; a profile the engine has no browser for answers none and false.
TEST(ViewPortTaskBodies, AProfilesEngineProfileIsLentThroughItsViewsOrNoneWithoutThem) {
  Rig rig;
  const auto ask = [&](std::uint8_t operation, ViewKey profile) {
    std::vector<std::optional<bool>> answers;  // 11: whether the payload held the access; 12: the flag
    PortCall call;
    call.profile = profile;
    if (operation == 11) {
      call.reply = PayloadReply([&answers](std::optional<PortPayload> payload) {
        const auto* access = payload ? payload->get<SpareProfileAccess>() : nullptr;
        answers.emplace_back(access != nullptr && access->profile != nullptr && access->lent_view != nullptr);
      });
    } else {
      call.reply = FlagReply([&answers](bool lent) { answers.emplace_back(lent); });
    }
    rig.run(operation, std::move(call), false);
    return answers;
  };
  constexpr ViewKey kUnknown{0x9000, 9};
  EXPECT_EQ(ask(11, kProfile), std::vector<std::optional<bool>>{false});
  EXPECT_EQ(ask(12, kProfile), std::vector<std::optional<bool>>{false});
  rig.create("https://one.test/");
  ASSERT_TRUE(rig.in_every_table());
  EXPECT_EQ(ask(11, kProfile), std::vector<std::optional<bool>>{true});
  EXPECT_EQ(ask(12, kProfile), std::vector<std::optional<bool>>{true});
  EXPECT_EQ(ask(11, kUnknown), std::vector<std::optional<bool>>{false});
  EXPECT_EQ(ask(12, kUnknown), std::vector<std::optional<bool>>{false});
}

TEST(ViewPageState, TheQueryAnswersTheCommittedDocumentOfTheViewItNames) {
  std::thread([] {
    // Observed, so that the view's documents commit.
    Rig rig([](TaskView&, const TabPlacement&) { return true; });
    EXPECT_EQ(query_view_page_state(*rig.host, kTab), std::nullopt);
    rig.create("https://one.test/");
    const auto committed = [&] {
      return committed_document_state(*rig.host->view_tasks().views.at(kTab).native.cell);
    };
    const auto first = query_view_page_state(*rig.host, kTab);
    ASSERT_TRUE(first.has_value());
    EXPECT_TRUE(first->committed);
    EXPECT_EQ(*first, committed());
    rig.on_view(19, "https://two.test/");
    const auto second = query_view_page_state(*rig.host, kTab);
    ASSERT_TRUE(second.has_value());
    EXPECT_TRUE(second->committed);
    EXPECT_NE(second->epoch, first->epoch);
    EXPECT_EQ(*second, committed());
    EXPECT_EQ(query_view_page_state(*rig.host, ViewKey{kTab.high, kTab.low + 1}), std::nullopt);
  }).join();
}

TEST(ViewPortTaskBodies, AFailedBackOrForwardIsReportedWithItsStepAndTheTabStays) {
  struct Case {
    std::uint8_t operation;
    const char* member;
    std::uint8_t step;
  };
  for (const Case& c : {Case{24, "GoBack", 2}, Case{25, "GoForward", 3}}) {
    SCOPED_TRACE(c.member);
    Rig rig;
    rig.create("https://one.test/");
    rig.on_view(19, "https://two.test/");
    if (c.operation == 25) rig.on_view(24);
    const std::string before = rig.source();
    rig.heard.clear();
    rig.builder->world.fail_call(c.member, 1, wv::E_FAIL, fake::FailAt::call);
    testing::internal::CaptureStderr();
    rig.on_view(c.operation);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), std::string(kNativeReloadFailedText) + "\n");
    ASSERT_EQ(rig.kinds(), std::vector{Kind::NavigationActionFailed});
    EXPECT_EQ(rig.heard[0].flags[0], c.step);
    EXPECT_EQ(rig.heard[0].flag, rig.registration);
    EXPECT_EQ(rig.source(), before);
    EXPECT_TRUE(rig.in_every_table());
  }
}

// The tabs of browser window 1, a registered window of the fake window system with its stage, as the program's
// windows have: each view is built in a container of its own there, which the stage lays out. Every placement the
// bodies ask for is written down as "<tab's page> <where | hidden>"; where a shown tab went is read from the window
// system once the stage's deferred pass has run: "at x,y wxh" in the window's client area, or "not laid out" when
// the stage left it hidden.
struct LayoutRig {
  static constexpr std::uint64_t kWindow = 1;
  static constexpr ViewKey kOther{0x0197'0000'0000'0002, 2};
  // A content layout as the shell sends it: its views side by side in `frame`, the first taking `ratio` of the width
  // (one view fills the frame; none leaves the window empty).
  struct Split {
    std::vector<ViewKey> views;
    nomvel::core::SplitRect frame;
    double ratio = 0.5;
  };
  // A placement asked for; the container of a shown one is read once the stage's pass has run.
  struct Placed {
    std::string line;
    std::optional<nomvel::platform::win32::HWND> container;  // set for a shown placement in the window
  };
  bool placing_fails = false;
  std::vector<Placed> placements;
  Rig rig{[this](TaskView& view, const TabPlacement& placement) {
    if (placing_fails) return false;
    Placed placed{view.native.web_view ? view.native.web_view->get_Source().value_or("?") : "?", std::nullopt};
    if (placement.window != window) placed.line += " in another window";
    if (!placement.shown) {
      placed.line += " hidden";
    } else if (view.native.controller) {
      if (const auto parent = view.native.controller->get_ParentWindow()) placed.container = *parent;
    }
    placements.push_back(std::move(placed));
    return true;
  }};
  nomvel::platform::win32::FakeDisplay display{rig.builder->world.loop()};
  nomvel::platform::win32::WindowSystem windows{rig.builder->world.loop(), display};
  std::optional<nomvel::webview_host::HostWindowsScope> scope{std::in_place, windows};
  StageWindows stage_windows{windows};
  StageWindowsBinding stage_binding{stage_windows};
  StagePlacement stage_placement;
  PlacementApplierBinding placement_binding{stage_placement};
  nomvel::platform::win32::HWND window = nomvel::platform::win32::kNoWindow;

  LayoutRig() {
    windows.RegisterClassW(nomvel::platform::win32::WNDCLASSW{
        [](nomvel::platform::win32::HWND, nomvel::platform::win32::UINT, nomvel::platform::win32::WPARAM,
           nomvel::platform::win32::LPARAM) -> nomvel::platform::win32::LRESULT { return 0; },
        u"LayoutTest"});
    window = windows.CreateWindowExW(0, u"LayoutTest", u"", nomvel::platform::win32::WS_VISIBLE, 0, 0, 800, 600,
                                     nomvel::platform::win32::kNoWindow);
    // A view built in a window of this system sits in a container there, as the web-view layer's do.
    rig.builder->hosting = [this](BuiltContentView& built) {
      const auto parent = built.controller->get_ParentWindow();
      if (!parent || windows.IsWindow(*parent) == 0) return;
      const auto container = windows.CreateWindowExW(0, u"LayoutTest", u"", nomvel::platform::win32::WS_CHILD, 0, 0,
                                                     50, 50, *parent);
      EXPECT_EQ(built.controller->put_ParentWindow(container), wv::S_OK);
    };
    EXPECT_EQ(rig.bodies->register_window(kWindow, window), kTargetAnswerDone);
    EXPECT_TRUE(rig.bodies->stage_of_window(kWindow));
  }
  // The views go while the window system and the stage's calls they live in are still there.
  ~LayoutRig() {
    if (rig.host != nullptr) retire_views_and_tear_down(*rig.host);
  }
  LayoutRig(const LayoutRig&) = delete;
  LayoutRig& operator=(const LayoutRig&) = delete;

  // The placements so far, each shown one where the stage laid it out by the end of its step: the stage's deferred
  // pass runs on its timer, so the fake clock moves on until no stage of the host waits for one (a few passes at
  // most: one layout's steps are a single pass).
  const std::vector<std::string>& placed() {
    settle();
    return lines;
  }
  void forget_placed() {
    settle();
    lines.clear();
  }
  // A tab of window 1 (or of `in_window`) on the page; its first load settles it.
  void create(ViewKey tab, std::string url, std::uint64_t in_window = kWindow,
              std::array<std::uint8_t, 32> construction = {}) {
    settle();
    ViewCreateOptions options;
    options.window = in_window;
    options.construction = construction;
    PortCall call;
    call.view = tab;
    call.profile = kProfile;
    call.text = std::move(url);
    call.payload = PortPayload::of(options);
    PortTask task{16, std::move(call), rig.registration};
    rig.host->port_tasks()->run_port_task(*rig.host, task);
    rig.builder->world.run_until_idle();
    settle();
  }
  // The layout record the shell sends for `split`: its tree and frame, which the stage lays the views out from,
  // and the pane of each view (`extra_panes` more than it has views make a record that does not match them).
  void layout(const Split& split, std::uint64_t of_window = kWindow, std::size_t extra_panes = 0) {
    using nomvel::core::SplitTree;
    settle();
    PortCall call;
    call.window = of_window;
    call.views = split.views;
    ContentLayoutPanes record;
    record.frame = split.frame;
    const auto leaf = [](ViewKey view) {
      return SplitTree::leaf(nomvel::core::ids::ItemId(nomvel::core::Ulid{view.high, view.low}));
    };
    if (split.views.size() == 1) {
      record.tree = leaf(split.views[0]);
    } else if (split.views.size() == 2) {
      record.tree = SplitTree::branch(nomvel::core::SplitAxis::SideBySide, split.ratio, leaf(split.views[0]),
                                      leaf(split.views[1]));
    }
    if (record.tree) {
      const nomvel::core::SplitRect root{0, 0, split.frame.width, split.frame.height};
      for (const auto& pane : nomvel::core::split_tree_layout(*record.tree, root, kDefaultSplitGap)) {
        record.panes.push_back({pane.rect.x + split.frame.x, pane.rect.y + split.frame.y, pane.rect.width,
                                pane.rect.height});
      }
    }
    record.panes.resize(record.panes.size() + extra_panes);
    call.payload = PortPayload::of(std::move(record));
    rig.run(30, std::move(call), false);
    settle();
  }

 private:
  std::vector<std::string> lines;

  void settle() {
    const auto waiting = [] {
      return std::ranges::any_of(registered_stages(), [](const StageRef& stage) {
        const auto s = stage->try_borrow();
        return s && s->layout_timer_pending;
      });
    };
    for (int pass = 0; pass < 8 && waiting(); ++pass) {
      rig.builder->world.advance(std::chrono::milliseconds(kStageLayoutElapseMs));
    }
    EXPECT_FALSE(waiting()) << "the stage's layout pass never ran";
    for (Placed& placed : placements) lines.push_back(where(std::move(placed)));
    placements.clear();
  }
  std::string where(Placed placed) {
    if (!placed.container) return std::move(placed.line);
    namespace w32 = nomvel::platform::win32;
    w32::RECT size{};
    std::array<w32::POINT, 1> origin{};
    if (windows.IsWindowVisible(*placed.container) == 0 || windows.GetClientRect(*placed.container, &size) == 0) {
      return placed.line + " not laid out";
    }
    static_cast<void>(windows.MapWindowPoints(*placed.container, window, origin));
    return placed.line + " at " + std::to_string(origin[0].x) + "," + std::to_string(origin[0].y) + " " +
           std::to_string(size.right - size.left) + "x" + std::to_string(size.bottom - size.top);
  }
};

TEST(ViewPortTaskBodies, AFirstLoadGivenUpBeforeItCommitsRetiresTheTabAFailedOneKeepsItAndALaterOneLeavesIt) {
  struct Case {
    const char* name;
    const char* first;  // the create's page
    const char* later;  // a navigation after the first load, or none
    bool retired;
    std::vector<Kind> heard;  // the navigation handler's and the first load's events
    std::size_t placed;       // how often the tab was placed in its window
  };
  const Case cases[] = {
      {"the first load is dropped before it commits", "https://dropped.test/", nullptr, true,
       {Kind::ViewCreationFailed}, 0},
      {"the first load is refused by the view's navigation handler", "https://www.blocked.test/", nullptr, true,
       {Kind::FocusSiteShut, Kind::ViewCreationFailed}, 0},
      {"a first load answered with an error page commits it and the tab is shown", "https://gone.test/", nullptr,
       false, {}, 1},
      {"a first load refused for its certificate without an error page keeps the tab, not shown",
       "https://refused.test/", nullptr, false, {}, 0},
      {"the tab kept for its failed first load shows its next page", "https://refused.test/", "https://one.test/",
       false, {}, 1},
      {"a later navigation dropped before it commits leaves the tab shown", "https://one.test/",
       "https://dropped.test/", false, {}, 1},
      {"a later navigation the handler refuses leaves the tab shown", "https://one.test/", "https://www.blocked.test/",
       false, {Kind::FocusSiteShut}, 1},
  };
  for (const Case& c : cases) {
    std::thread([&c] {
      SCOPED_TRACE(c.name);
      LayoutRig l;
      Rig& rig = l.rig;
      auto list = std::make_shared<SharedWorkBlockList>();
      list->list.domains = {"blocked.test"};
      rig.host->view_construction().work_block_list = list;
      for (const auto& [url, failure] : {std::pair{"https://dropped.test/", wv::WebErrorStatus::OPERATION_CANCELED},
                                         std::pair{"https://gone.test/", wv::WebErrorStatus::SERVER_UNREACHABLE}}) {
        fake::Route route;
        route.url = url;
        route.failure = failure;
        rig.builder->world.web().add(std::move(route));
      }
      fake::Route refused = fake::Route::failing("https://refused.test/", wv::WebErrorStatus::CERTIFICATE_IS_INVALID);
      refused.commits_error_page = false;
      rig.builder->world.web().add(std::move(refused));
      rig.builder->world.web().add(fake::Route::page("https://www.blocked.test/", "<title>shut</title>"));
      testing::internal::CaptureStderr();
      l.create(kTab, c.first);
      if (c.later) rig.on_view(19, c.later);
      EXPECT_EQ(testing::internal::GetCapturedStderr(),
                c.retired ? std::string(kFirstLoadFailedLine) + "\n" : std::string());
      std::vector<Kind> heard;
      for (const Kind kind : rig.kinds()) {
        if (kind == Kind::ViewCreationFailed || kind == Kind::FocusSiteShut) heard.push_back(kind);
      }
      EXPECT_EQ(heard, c.heard);
      EXPECT_EQ(rig.in_every_table(), !c.retired);
      EXPECT_EQ(rig.host->view_tasks().views.contains(kTab), !c.retired);
      EXPECT_EQ(rig.host->view_construction().ledger.held(ReservationClass::Tab), c.retired ? 0u : 1u);
      EXPECT_EQ(rig.bodies->presented(kTab), c.placed > 0);
      EXPECT_EQ(l.placed().size(), c.placed);
      for (const auto& entry : rig.heard) EXPECT_EQ(entry.flag, rig.registration);
    }).join();
  }
}

// A focus round's shut sites reach every tab's navigation handler, the tabs built before the round included: a shut
// site and its subdomains are refused before the navigation starts (the shell hears event 50 with the address),
// anything else loads, and a site is open again once the list no longer holds it.
TEST(ViewPortTaskBodies, AFocusRoundsShutSitesAndTheirSubdomainsAreRefusedUntilTheListLetsThemGo) {
  struct Case {
    const char* name;
    std::vector<std::vector<std::string>> lists;  // the shut sites, as the shell sent them in turn
    const char* url;
    const char* address;  // as the tab is sent there
    bool refused;
  };
  const Case cases[] = {
      {"a shut site", {{"shut.test"}}, "https://shut.test/a", "https://shut.test/a", true},
      {"a subdomain of a shut site, written in capitals", {{"shut.test"}}, "HTTPS://WWW.News.Shut.Test/",
       "https://www.news.shut.test/", true},
      {"a site that only ends with the same letters", {{"shut.test"}}, "https://noshut.test/",
       "https://noshut.test/", false},
      {"a site the round does not shut", {{"other.test", "shut.test"}}, "https://two.test/", "https://two.test/", false},
      {"a site no longer shut", {{"shut.test"}, {}}, "https://shut.test/a", "https://shut.test/a", false},
      {"a site the next list leaves out", {{"shut.test"}, {"other.test"}}, "https://shut.test/a", "https://shut.test/a", false},
  };
  for (const Case& c : cases) {
    std::thread([&c] {
      SCOPED_TRACE(c.name);
      LayoutRig l;
      Rig& rig = l.rig;
      for (const char* url : {"https://shut.test/a", "https://www.news.shut.test/", "https://noshut.test/"}) {
        rig.builder->world.web().add(fake::Route::page(url, "<title>page</title>"));
      }
      l.create(kTab, "https://one.test/");
      ASSERT_EQ(rig.source(), "https://one.test/");
      for (const auto& list : c.lists) set_focus_shut_sites(*rig.host, list);
      rig.heard.clear();
      rig.on_view(19, c.url);
      const std::string normalized = c.address;
      EXPECT_EQ(rig.source(), c.refused ? "https://one.test/" : normalized);
      std::vector<std::string> shut;
      for (const auto& entry : rig.heard) {
        if (entry.kind != Kind::FocusSiteShut) continue;
        shut.push_back(entry.text);
        EXPECT_EQ(entry.flag, rig.registration);
      }
      EXPECT_EQ(shut, c.refused ? std::vector{normalized} : std::vector<std::string>{});
      EXPECT_TRUE(rig.bodies->presented(kTab)) << "a refused navigation leaves the tab shown";
    }).join();
  }
}

// A tab's committed page has its first paint after the commit, and it leaves the tab where its window's stage laid
// it out (over the window's client area before its first layout). A closed tab's key starts afresh.
TEST(ViewPortTaskBodies, ATabsCommittedPageHasItsFirstPaintWithoutMovingTheTab) {
  std::thread([] {
    LayoutRig l;
    Rig& rig = l.rig;
    l.create(kTab, "https://one.test/");
    EXPECT_TRUE(rig.bodies->first_painted(kTab));
    EXPECT_EQ(l.placed(), (std::vector<std::string>{"https://one.test/ at 0,0 800x600"}));
    EXPECT_TRUE(rig.bodies->presented(kTab));
    rig.on_view(29);
    EXPECT_FALSE(rig.bodies->first_painted(kTab));
    EXPECT_TRUE(rig.failures.empty());
  }).join();
}

// A covered tab is hidden in its window and stays hidden through its window's later layouts; once the cover is
// lifted it is placed by the latest layout again. A tab covered before it is built stays parked after its first
// load and is shown only when released. A cover given twice, or lifted twice, places nothing more.
TEST(ViewPortTaskBodies, ACoveredTabIsHiddenThroughItsWindowsLayoutsUntilTheCoverIsLifted) {
  std::thread([] {
    LayoutRig l;
    Rig& rig = l.rig;
    l.create(kTab, "https://one.test/");
    ASSERT_EQ(l.placed(), (std::vector<std::string>{"https://one.test/ at 0,0 800x600"}));
    cover_tab_view(*rig.host, kTab, true);
    cover_tab_view(*rig.host, kTab, true);
    EXPECT_EQ(l.placed(), (std::vector<std::string>{"https://one.test/ at 0,0 800x600", "https://one.test/ hidden"}));
    EXPECT_FALSE(rig.bodies->presented(kTab));
    l.layout({{kTab, LayoutRig::kOther}, {0, 40, 800, 560}});
    EXPECT_EQ(l.placed().size(), 2u) << "the layout does not show a covered tab";

    // Covered before it is built: its first load leaves it parked although the layout names it.
    cover_tab_view(*rig.host, LayoutRig::kOther, true);
    l.create(LayoutRig::kOther, "https://two.test/");
    EXPECT_EQ(l.placed().size(), 2u);
    EXPECT_FALSE(rig.bodies->presented(LayoutRig::kOther));

    cover_tab_view(*rig.host, kTab, false);
    cover_tab_view(*rig.host, kTab, false);
    // Each half of the frame, less the stage's gap between them.
    EXPECT_EQ(l.placed().size(), 3u);
    EXPECT_EQ(l.placed().back(), "https://one.test/ at 0,40 396x560");
    EXPECT_TRUE(rig.bodies->presented(kTab));
    cover_tab_view(*rig.host, LayoutRig::kOther, false);
    EXPECT_EQ(l.placed().back(), "https://two.test/ at 404,40 396x560");
    EXPECT_TRUE(rig.bodies->presented(LayoutRig::kOther));
    EXPECT_TRUE(rig.failures.empty());
  }).join();
}

// A closed browser window stops being a place for tabs: while a tab is still shown there it stays registered;
// once none is, it goes with its layout and its fullscreen transition, a later tab of that window stays parked, and
// its number can be given to a window again.
TEST(ViewPortTaskBodies, AWindowIsUnregisteredOnlyOnceNoTabIsShownThereAndItsTabsThenStayParked) {
  struct Case {
    const char* name;
    bool tab_shown;      // a tab of the window settled before the unregistration
    bool fullscreen;     // its page entered fullscreen under a layout of the window
    bool tab_closed;     // and was closed before it
    std::uint8_t answer;
  };
  const Case cases[] = {
      {"a window without tabs", false, false, false, kTargetAnswerDone},
      {"a window still showing a tab", true, false, false, kTargetAnswerBusy},
      {"a window whose tab was closed", true, false, true, kTargetAnswerDone},
      {"a window whose tab was closed in fullscreen", true, true, true, kTargetAnswerDone},
  };
  for (const Case& c : cases) {
    std::thread([&c] {
      SCOPED_TRACE(c.name);
      LayoutRig l;
      if (c.tab_shown) l.create(kTab, "https://one.test/");
      if (c.fullscreen) {
        l.rig.builder->world.set_full_screen(*l.rig.host->views().at(kTab).web_view, true);
        l.rig.builder->world.run_until_idle();
        l.layout({{kTab}, {0, 0, 800, 600}});
      }
      if (c.tab_closed) l.rig.on_view(29);
      const std::size_t placed = l.placed().size();
      EXPECT_EQ(l.rig.bodies->unregister_window(LayoutRig::kWindow), c.answer);
      const bool gone = c.answer == kTargetAnswerDone;
      // A window still registered refuses a second registration under its number.
      EXPECT_EQ(l.rig.bodies->register_window(LayoutRig::kWindow, l.window),
                gone ? kTargetAnswerDone : kTargetAnswerRefused);
      if (!gone) return;
      EXPECT_EQ(l.rig.bodies->unregister_window(LayoutRig::kWindow), kTargetAnswerDone);
      // Unregistered, the window is no place for a tab: the next one settles without being placed.
      l.create(LayoutRig::kOther, "https://two.test/");
      EXPECT_EQ(l.placed().size(), placed);
      EXPECT_FALSE(l.rig.bodies->presented(LayoutRig::kOther));
      EXPECT_EQ(l.rig.bodies->unregister_window(7), kTargetAnswerDone);
    }).join();
  }
}

TEST(ViewBoundsOptions, OnlyFourFiniteValuesWithAPositiveSizeAreBounds) {
  const auto of = [](double x, double y, double width, double height) {
    return view_bounds_of_options(view_bounds_options(ViewBounds{x, y, width, height}));
  };
  EXPECT_EQ(view_bounds_of_options({}), std::nullopt) << "no options: the view fills its window";
  EXPECT_EQ(of(-5, 80, 640, 480), (ViewBounds{-5, 80, 640, 480}));
  EXPECT_EQ(of(0, 0, 0, 480), std::nullopt);
  EXPECT_EQ(of(0, 0, 640, -1), std::nullopt);
  EXPECT_EQ(of(std::numeric_limits<double>::quiet_NaN(), 0, 640, 480), std::nullopt);
  EXPECT_EQ(of(0, 0, std::numeric_limits<double>::infinity(), 480), std::nullopt);
}

// A tab of a registered browser window is built in that window, hidden, so that its first document, decided at its
// commit, is decided for the window it is shown in: a camera is asked for while that window is in front and denied
// behind another; window management is denied either way. A tab of no registered window waits in the parking
// window, and a tab of a registered window never adopts the profile's spare.
TEST(ViewPortTaskBodies, ATabOfARegisteredWindowIsBuiltInItAndItsFirstDocumentIsDecidedForThatWindow) {
  struct Case {
    const char* name;
    bool window_in_front;
    wv::PermissionState camera;
  };
  for (const Case& c : {Case{"its window in front", true, wv::PermissionState::DEFAULT},
                        Case{"another window in front", false, wv::PermissionState::DENY}}) {
    std::thread([&c] {
      SCOPED_TRACE(c.name);
      LayoutRig l;
      const auto other = l.windows.CreateWindowExW(0, u"LayoutTest", u"", nomvel::platform::win32::WS_VISIBLE, 0, 0,
                                                   100, 100, nomvel::platform::win32::kNoWindow);
      ASSERT_TRUE(l.windows.SetForegroundWindow(c.window_in_front ? l.window : other));
      constexpr ViewBounds kPane{0, 80, 800, 520};
      l.create(kTab, "https://one.test/", LayoutRig::kWindow, view_bounds_options(kPane));
      EXPECT_EQ(l.rig.builder->parents, std::vector{l.window});
      // The request's construction options are the view's first bounds in its window.
      EXPECT_EQ(l.rig.builder->bounds, std::vector<std::optional<ViewBounds>>{kPane});
      ASSERT_TRUE(l.rig.host->views().contains(kTab));
      wv::WebView& page = *l.rig.host->views().at(kTab).web_view;
      EXPECT_EQ(l.rig.builder->world.applied_permission(page, "https://one.test", wv::PermissionKind::CAMERA),
                c.camera);
      EXPECT_EQ(
          l.rig.builder->world.applied_permission(page, "https://one.test", wv::PermissionKind::WINDOW_MANAGEMENT),
          wv::PermissionState::DENY);
      EXPECT_TRUE(l.rig.bodies->presented(kTab));
      // The profile's spare waits parked; a second tab of the window is built there anew, and only a tab of no
      // registered window adopts the spare.
      l.rig.keep_spare();
      ASSERT_TRUE(l.rig.host->view_tasks().spare.has_value());
      l.create(LayoutRig::kOther, "https://two.test/");
      EXPECT_EQ(l.rig.builder->parents, (std::vector{l.window, kParking, l.window}));
      EXPECT_TRUE(l.rig.host->view_tasks().spare.has_value());
      constexpr ViewKey kUnplaced{0x0197'0000'0000'0003, 3};
      l.create(kUnplaced, "https://two.test/", 9);
      EXPECT_FALSE(l.rig.host->view_tasks().spare.has_value());
      EXPECT_EQ(l.rig.builder->parents.size(), 3u);
    }).join();
  }
}

// Where a shown tab is is its window's stage's: over the window's client area before the first layout, then its
// leaf of the layout's tree in the layout's frame, side by side panes with the stage's gap between them.
TEST(ViewPortTaskBodies, ASettledTabIsShownAtItsPaneOfTheWindowsLatestLayoutAndHiddenWhenALayoutLeavesItOut) {
  using Lines = std::vector<std::string>;
  constexpr nomvel::core::SplitRect kBelowChrome{0, 80, 800, 520};
  constexpr nomvel::core::SplitRect kLeft{0, 80, 396, 520};
  struct Case {
    const char* name;
    std::function<void(LayoutRig&)> act;
    Lines placed;
  };
  const std::vector<Case> cases = {
      {"before the window's first layout the tab fills it",
       [](LayoutRig& l) { l.create(kTab, "https://one.test/"); },
       {"https://one.test/ at 0,0 800x600"}},
      {"a layout that came before the first load places the tab at its pane once it settles",
       [&](LayoutRig& l) {
         l.layout({{kTab}, kBelowChrome});
         l.create(kTab, "https://one.test/");
       },
       {"https://one.test/ at 0,80 800x520"}},
      {"each later layout moves the shown tab to its new pane",
       [&](LayoutRig& l) {
         l.create(kTab, "https://one.test/");
         l.layout({{kTab}, kBelowChrome});
         l.layout({{kTab}, kLeft});
       },
       {"https://one.test/ at 0,0 800x600", "https://one.test/ at 0,80 800x520", "https://one.test/ at 0,80 396x520"}},
      {"a tab the layout leaves out is hidden; one never shown stays parked",
       [&](LayoutRig& l) {
         l.layout({{kTab}, kBelowChrome});
         l.create(kTab, "https://one.test/");
         l.create(LayoutRig::kOther, "https://two.test/");
         l.layout({{LayoutRig::kOther}, kBelowChrome});
       },
       {"https://one.test/ at 0,80 800x520", "https://one.test/ hidden", "https://two.test/ at 0,80 800x520"}},
      {"two panes side by side place both tabs",
       [&](LayoutRig& l) {
         l.layout({{kTab, LayoutRig::kOther}, kBelowChrome});
         l.create(kTab, "https://one.test/");
         l.create(LayoutRig::kOther, "https://two.test/");
       },
       {"https://one.test/ at 0,80 396x520", "https://two.test/ at 404,80 396x520"}},
      {"a later document takes the tab off screen and its settled load shows it at its pane again",
       [&](LayoutRig& l) {
         l.create(kTab, "https://one.test/");
         l.layout({{kTab}, kBelowChrome});
         l.rig.on_view(19, "https://two.test/");
       },
       {"https://one.test/ at 0,0 800x600", "https://one.test/ at 0,80 800x520", "https://two.test/ hidden",
        "https://two.test/ at 0,80 800x520"}},
      {"a layout of another window, or whose panes do not match its views, places nothing",
       [&](LayoutRig& l) {
         l.create(kTab, "https://one.test/");
         l.layout({{kTab}, kLeft}, 2);
         l.layout({{kTab}, kLeft}, LayoutRig::kWindow, 1);
       },
       {"https://one.test/ at 0,0 800x600"}},
      {"a tab of an unregistered window stays parked whatever its window's layout",
       [&](LayoutRig& l) {
         l.create(kTab, "https://one.test/", 2);
         l.layout({{kTab}, kLeft}, 2);
       },
       {}},
      {"a closed tab is no longer placed by a later layout",
       [&](LayoutRig& l) {
         l.create(kTab, "https://one.test/");
         l.rig.registration->store(false);
         l.rig.on_view(29);
         l.layout({{}, kBelowChrome});
       },
       {"https://one.test/ at 0,0 800x600"}},
  };
  for (const Case& c : cases) {
    std::thread([&c] {
      SCOPED_TRACE(c.name);
      LayoutRig l;
      c.act(l);
      EXPECT_EQ(l.placed(), c.placed);
    }).join();
  }
}

// A tab left while its view is still on screen hands its video over only once the window's next layout hid it; the
// return of every tab then brings it back.
TEST(ViewPortTaskBodies, ATabLeftOnScreenHandsItsVideoOverOnceALayoutHidesIt) {
  constexpr nomvel::core::SplitRect kBelowChrome{0, 80, 800, 520};
  std::thread([&] {
    LayoutRig l;
    l.rig.bodies->set_automatic_pip_decider(automatic_pip_switch_decider());
    auto& world = l.rig.builder->world;
    const auto tried = [&] {
      std::vector<std::string> tails;
      for (const auto& call : world.cdp().calls()) {
        if (call.method != "Runtime.evaluate") continue;
        const std::string expression = call.params.at("expression");
        tails.push_back(expression.substr(expression.rfind(")('") + 1));
      }
      return tails;
    };
    l.layout({{kTab}, kBelowChrome});
    l.create(kTab, "https://one.test/");
    // The tab plays its video: a silent one has nothing to hand over.
    world.set_playing_audio(*l.rig.host->view_tasks().views.at(kTab).native.web_view, true);
    world.run_until_idle();
    PortCall leave;
    leave.view = kTab;
    leave.flag = true;
    l.rig.run(85, std::move(leave));
    world.run_until_idle();
    EXPECT_TRUE(tried().empty()) << "still on screen";
    l.create(LayoutRig::kOther, "https://two.test/");
    l.layout({{LayoutRig::kOther}, kBelowChrome});
    world.run_until_idle();
    EXPECT_EQ(tried(), std::vector<std::string>{"('leave', 2) : false"});
    l.rig.run(86, PortCall{}, false);
    world.run_until_idle();
    EXPECT_EQ(tried(), (std::vector<std::string>{"('leave', 2) : false", "('return', 3) : false"}));
  }).join();
}

// A layout naming a tab whose view is still being built waits as its window's pending layout: nothing moves until
// the build ends, then it is applied once, unless a newer layout of the window came meanwhile. Only a window that can
// no longer be established (no window system left to present in) fails the caller; neither a view the window does
// not take nor a window being closed does.
TEST(ViewPortTaskBodies, ALayoutWaitsForTheTabsItNamesToBeBuiltAndOnlyAMissingWindowSystemFailsTheCaller) {
  using Lines = std::vector<std::string>;
  using Split = LayoutRig::Split;
  static constexpr nomvel::core::SplitRect kBelowChrome{0, 80, 800, 520};
  static constexpr nomvel::core::SplitRect kNarrow{0, 80, 300, 520};
  const Split split{{kTab, LayoutRig::kOther}, kBelowChrome};
  // The first pane a quarter of the frame less the gap: 198 wide.
  const Split narrow_split{{kTab, LayoutRig::kOther}, kBelowChrome, 0.25};
  struct Case {
    const char* name;
    bool other_building;
    std::vector<Split> layouts;  // sent in order, after the window's first layout
    bool placing_fails;
    bool window_gone;
    bool no_window_system;
    Lines while_building;  // placed by the layouts
    Lines after_build;     // placed once the other tab's build ended
    Lines failures;
    const char* later;     // where a later acknowledgement places the tab
  };
  const std::vector<Case> cases = {
      {"a tab of the layout being built", true, {split}, false, false, false, {},
       {"https://one.test/ at 0,80 396x520"}, {}, "https://two.test/ at 0,80 396x520"},
      {"every tab ready", false, {split}, false, false, false, {"https://one.test/ at 0,80 396x520"}, {}, {},
       "https://two.test/ at 0,80 396x520"},
      {"a newer pending layout replaces the older", true, {split, narrow_split}, false, false, false, {},
       {"https://one.test/ at 0,80 198x520"}, {}, "https://two.test/ at 0,80 198x520"},
      {"a newer ready layout replaces the pending one", true, {split, {{kTab}, kNarrow}}, false, false, false,
       {"https://one.test/ at 0,80 300x520"}, {}, {}, "https://two.test/ at 0,80 300x520"},
      {"the window refuses the tab", false, {split}, true, false, false, {}, {}, {},
       "https://two.test/ at 0,80 396x520"},
      {"the window refuses the tab once it is built", true, {split}, true, false, false, {}, {}, {},
       "https://two.test/ at 0,80 396x520"},
      // The closed window's views went with it: the stage lays the later document out nowhere.
      {"the window is being closed", false, {split}, false, true, false, {}, {}, {}, "https://two.test/ not laid out"},
      {"no window system to present in", false, {split}, false, false, true, {}, {},
       {std::string(kLayoutStageFailed)}, "https://two.test/ at 0,80 800x520"},
  };
  for (const Case& c : cases) {
    std::thread([&c] {
      SCOPED_TRACE(c.name);
      LayoutRig l;
      l.create(kTab, "https://one.test/");
      l.layout({{kTab}, kBelowChrome});
      l.forget_placed();
      std::optional<ViewBuildMark> building;
      if (c.other_building) building.emplace(l.rig.host->view_tasks(), LayoutRig::kOther);
      l.placing_fails = c.placing_fails;
      if (c.window_gone) ASSERT_TRUE(l.windows.DestroyWindow(l.window));
      if (c.no_window_system) l.scope.reset();
      for (const Split& layout : c.layouts) l.layout(layout);
      EXPECT_EQ(l.placed(), c.while_building);
      l.forget_placed();
      building.reset();
      EXPECT_EQ(l.placed(), c.after_build);
      EXPECT_EQ(l.rig.failures, c.failures);
      l.placing_fails = false;
      l.forget_placed();
      l.rig.on_view(19, "https://two.test/");
      ASSERT_FALSE(l.placed().empty());
      EXPECT_EQ(l.placed().back(), c.later);
    }).join();
  }
}

// A tab's page entering or leaving fullscreen marks its browser window, and the window's next layout applies the
// transition: a new generation expects the page at the view's new pane, in fullscreen or not, and its page is asked
// until it shows it. A layout with no change since the last leaves a matched transition alone; one that moves the
// view in fullscreen asks again; a layout that does not show the view asks nothing. A matched exit ends the
// transition at the window's next layout.
// The engine host's side of a site cookie probe, posted to the thread's host: the profile's open tab lends its
// cookie store; a profile the host holds no record of, whose record is closing, that is under erasure or whose data
// directory fails its check gets no answer (the caller's receive finds the sending end dropped). Without an open tab
// the profile's store is reached through the warm spare, which a blocked profile is not given.
TEST(ViewPortTaskBodies, ASiteCookieProbeAsksTheProfilesOpenTabAndAProfileTheHostCannotProbeGetsNoAnswer) {
  using Answer = std::optional<std::vector<bool>>;
  constexpr ViewKey kUnknownProfile{0x9000, 2};
  struct Case {
    const char* name;
    void (*prepare)(LayoutRig&) = nullptr;
    ViewKey profile;
    Answer answer;
  };
  const std::vector<Case> cases = {
      {"the open tab's store answers each host in order", [](LayoutRig&) {}, kProfile,
       std::vector<bool>{true, false}},
      {"a profile the host holds no record of", [](LayoutRig&) {}, kUnknownProfile, std::nullopt},
      {"a profile under erasure",
       [](LayoutRig& l) { l.rig.host->view_construction().tombstoned.insert(kProfile); }, kProfile, std::nullopt},
      {"a profile being released",
       [](LayoutRig& l) { l.rig.host->view_construction().releasing.insert(kProfile); }, kProfile, std::nullopt},
      {"a host closed to native work",
       [](LayoutRig& l) { l.rig.host->view_construction().native_admission_closed = true; }, kProfile,
       std::nullopt},
      {"a data directory that fails its check",
       [](LayoutRig& l) {
         const auto file = l.rig.base / "not-a-folder";
         std::ofstream(file) << "x";
         l.rig.host->view_construction().persistent_data_root = file.string();
       },
       kProfile, std::nullopt},
      {"a profile whose only tab closed is asked through the spare lent for the question",
       [](LayoutRig& l) {
         l.rig.registration->store(false);
         l.rig.on_view(29);
       },
       kProfile, std::vector<bool>{true, false}},
      {"a blocked profile whose only tab closed",
       [](LayoutRig& l) {
         l.rig.registration->store(false);
         l.rig.on_view(29);
         l.rig.host->view_construction().failed_builds.insert(kProfile);
       },
       kProfile, std::nullopt},
  };
  for (const Case& c : cases) {
    std::thread([&c] {
      SCOPED_TRACE(c.name);
      LayoutRig l;
      l.create(kTab, "https://one.test/");
      auto store = cookie_manager_of(*l.rig.host->view_tasks().views.at(kTab).native.web_view);
      ASSERT_TRUE(store);
      auto cookie = store->CreateCookie("sid", "1", "shop.test", "/");
      ASSERT_TRUE(cookie.has_value());
      ASSERT_EQ(store->AddOrUpdateCookie(*cookie), wv::S_OK);
      c.prepare(l);
      auto [sender, receiver] = nomvel::base::make_reply<std::vector<bool>>();
      EXPECT_TRUE(
          post_site_cookie_probe(c.profile, SiteCookieProbeRequest{std::move(sender), {"shop.test", "none.test"}}));
      const auto heard = receiver.recv_until(nomvel::platform::Clock::time_point::max());
      EXPECT_EQ(heard ? Answer(*heard) : Answer(), c.answer);
      if (!heard) EXPECT_EQ(heard.error(), nomvel::base::ReplyError::Closed);
    }).join();
  }
}

// The shell's acknowledgement (operation 20) that the chrome shows the tab of a committed document: the settled
// view is placed again by its window's latest layout; an acknowledgement of another document, of a view replaced
// under the key or of a view not settled yet places nothing; a placement that fails closes the view for security.
TEST(ViewPortTaskBodies, AnAcknowledgedDocumentIsPlacedByItsWindowsLayoutAndAFailedPlacementClosesTheView) {
  using Lines = std::vector<std::string>;
  constexpr nomvel::core::SplitRect kBelowChrome{0, 80, 800, 520};
  const auto committed_epoch = [](LayoutRig& l) {
    const auto& cell = l.rig.host->view_tasks().views.at(kTab).native.cell;
    return committed_document_state(*cell).epoch;
  };
  const auto acknowledge = [](LayoutRig& l, std::uint64_t document, bool with_registration = true) {
    PortCall call;
    call.view = kTab;
    call.token = document;
    l.rig.run(20, std::move(call), with_registration);
  };
  struct Case {
    const char* name;
    std::function<void(LayoutRig&)> act;
    Lines placed;
    bool closed = false;
  };
  const std::vector<Case> cases = {
      {"the committed document is placed again at its pane",
       [&](LayoutRig& l) { acknowledge(l, committed_epoch(l)); },
       {"https://one.test/ at 0,80 800x520", "https://one.test/ at 0,80 800x520"}},
      {"another document's acknowledgement places nothing",
       [&](LayoutRig& l) {
         acknowledge(l, committed_epoch(l) + 1);
         acknowledge(l, committed_epoch(l) - 1);
       },
       {"https://one.test/ at 0,80 800x520"}},
      {"an acknowledgement that is not the registration's places nothing",
       [&](LayoutRig& l) { acknowledge(l, committed_epoch(l), false); },
       {"https://one.test/ at 0,80 800x520"}},
      {"a placement that fails closes the view",
       [&](LayoutRig& l) {
         l.placing_fails = true;
         testing::internal::CaptureStderr();
         acknowledge(l, committed_epoch(l));
         EXPECT_EQ(testing::internal::GetCapturedStderr(), std::string(kExactPresentationFailedLine) + "\n");
       },
       {"https://one.test/ at 0,80 800x520"},
       true},
  };
  for (const Case& c : cases) {
    std::thread([&c, kBelowChrome] {
      SCOPED_TRACE(c.name);
      LayoutRig l;
      l.layout({{kTab}, kBelowChrome});
      l.create(kTab, "https://one.test/");
      l.rig.heard.clear();
      c.act(l);
      EXPECT_EQ(l.placed(), c.placed);
      EXPECT_EQ(l.rig.host->view_tasks().views.contains(kTab), !c.closed);
      EXPECT_EQ(std::ranges::count(l.rig.kinds(), Kind::ViewCreationFailed), c.closed ? 1 : 0);
      for (const auto& entry : l.rig.heard) EXPECT_EQ(entry.flag, l.rig.registration);
    }).join();
  }
  // Before its first load settled, an acknowledged view stays parked: the settlement places it.
  std::thread([&] {
    LayoutRig l;
    l.layout({{kTab}, kBelowChrome});
    PortCall call;
    call.view = kTab;
    call.token = 1;
    l.rig.run(20, std::move(call));
    EXPECT_TRUE(l.placed().empty());
  }).join();
}

TEST(RetireViewsAndTearDown, TheTabsAndTheSpareGoWithTheirAccountsAndTheHostTakesNoMoreWork) {
  Rig rig;
  rig.create("https://one.test/");
  rig.keep_spare();
  ASSERT_TRUE(rig.in_every_table());
  ASSERT_TRUE(rig.host->view_tasks().spare.has_value());
  const std::weak_ptr<wv::Controller> controller = rig.host->views().at(kTab).controller;
  ASSERT_EQ(rig.host->view_construction().ledger.total(), 2u);
  // The host's closed flag is the thread's: the teardown runs on a thread of its own, as the host's UI thread.
  bool closed = false;
  std::thread([&] {
    retire_views_and_tear_down(*rig.host);
    closed = host_closed();
  }).join();
  EXPECT_TRUE(closed);
  EXPECT_FALSE(rig.host->view_tasks().spare.has_value());
  EXPECT_TRUE(rig.host->view_tasks().views.empty());
  EXPECT_TRUE(rig.host->views().empty());
  EXPECT_TRUE(rig.host->reports().views.empty());
  EXPECT_TRUE(rig.host->view_construction().captured_environments.empty());
  EXPECT_TRUE(rig.host->view_construction().torn_down);
  EXPECT_EQ(rig.host->view_construction().ledger.total(), 0u);
  // No table keeps the tab's native objects.
  EXPECT_TRUE(controller.expired());
  // Nothing was said: the shell asked for the end.
  EXPECT_TRUE(rig.heard.empty());
}

// ---- Views ending on their own ---------------------------------------------------------------------------------

// The live target of the rig's tab, as its stage would have captured it.
std::shared_ptr<void> tab_target(Rig& rig) {
  const auto& view = rig.host->view_tasks().views.at(kTab);
  return view_event_target(*view.events).value_or(nullptr);
}

TEST(ViewEnding, AViewIsEndedOnlyWhileItIsStillTheOneThatFailed) {
  struct Case {
    const char* name;
    void (*act)(Rig&) = nullptr;
    std::string line;
    std::vector<Kind> kinds;
    bool view_left;
  };
  const Case cases[] = {
      {"a stage that gave up on the tab ends it",
       [](Rig& rig) { end_failed_stage_view(rig.host->view_tasks(), kTab, tab_target(rig)); },
       std::string(kStagePlacementFailedLine) + "\n", {Kind::ViewCreationFailed}, false},
      {"a stage failure for a view replaced by a new live target ends nothing",
       [](Rig& rig) {
         end_failed_stage_view(rig.host->view_tasks(), kTab, std::make_shared<std::atomic<bool>>(true));
       },
       "", {}, true},
      {"a stage failure for a view that has gone does nothing",
       [](Rig& rig) {
         const auto target = tab_target(rig);
         rig.registration->store(false);
         rig.on_view(29);
         rig.heard.clear();
         end_failed_stage_view(rig.host->view_tasks(), kTab, target);
       },
       "", {}, false},
      {"a page that stopped responding is ended", [](Rig& rig) { rig.on_view(83); },
       std::string(kUnresponsivePageLine) + "\n", {Kind::RendererGone}, false},
      {"an unresponsive page of a view without a live target is left",
       [](Rig& rig) {
         {
           auto& events = *rig.host->view_tasks().views.at(kTab).events;
           std::lock_guard lock(events.mutex);
           events.flag.reset();
         }
         rig.on_view(83);
       },
       "", {}, true},
      {"an unresponsive page whose registration ended is left",
       [](Rig& rig) {
         rig.registration->store(false);
         end_unresponsive_view(rig.host->view_tasks(), kTab, rig.registration);
       },
       "", {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.create("https://one.test/");
    ASSERT_TRUE(rig.in_every_table());
    testing::internal::CaptureStderr();
    c.act(rig);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.line);
    EXPECT_EQ(rig.kinds(), c.kinds);
    EXPECT_EQ(rig.in_every_table(), c.view_left);
    if (!c.view_left) EXPECT_EQ(rig.host->view_construction().ledger.held(ReservationClass::Tab), 0u);
    for (const auto& entry : rig.heard) EXPECT_EQ(entry.flag, rig.registration);
  }
}

TEST(ViewEnding, PrintShowsTheBrowsersDialogAndStopEndsTheLoadInFlight) {
  Rig rig;
  fake::Route slow;
  slow.url = "https://slow.test/";
  slow.body = "<title>slow</title>";
  rig.builder->world.web().add(std::move(slow).delayed(std::chrono::milliseconds(5'000)));
  rig.create("https://one.test/");
  rig.on_view(56);
  const auto printed = [&] {
    return std::ranges::count_if(rig.builder->world.trace(),
                                 [](const std::string& line) { return line.ends_with("ShowPrintUI kind=browser"); });
  };
  EXPECT_EQ(printed(), 1);
  rig.on_view(19, "https://slow.test/");
  rig.on_view(23);
  const auto& trace = rig.builder->world.trace();
  ASSERT_FALSE(trace.empty());
  EXPECT_NE(std::ranges::find_if(trace, [](const std::string& line) {
              return line.find("NavigationCompleted id=2 failed status=14") != std::string::npos;
            }), trace.end());
  EXPECT_EQ(rig.source(), "https://one.test/");
  // A request whose registration ended reaches neither.
  rig.registration->store(false);
  rig.on_view(56);
  EXPECT_EQ(printed(), 1);
}

// A zoom request sets the tab's factor and is settled under its own number with what the view shows; the change it
// causes is not reported again as the person's zoom, while a zoom of the page itself still is.
TEST(ViewZoomTask, ARequestIsSettledUnderItsNumberAndIsNoGesture) {
  Rig rig;
  rig.create("https://one.test/");
  rig.heard.clear();
  const auto zoom = [&](double factor, std::uint64_t request) {
    PortCall call;
    call.view = kTab;
    call.number = factor;
    call.token = request;
    rig.run(35, std::move(call));
  };
  const auto controller = [&] { return rig.host->view_tasks().views.at(kTab).native.controller; };
  zoom(1.5, 7);
  ASSERT_EQ(rig.kinds(), std::vector<Kind>{Kind::ZoomSettled});
  EXPECT_EQ(rig.heard[0].serial, 7u);
  EXPECT_EQ(rig.heard[0].scale, 1.5);
  EXPECT_EQ(rig.heard[0].flags[0], 1);
  EXPECT_EQ(rig.heard[0].flag, rig.registration);
  EXPECT_EQ(controller()->get_ZoomFactor().value_or(0), 1.5);

  // The person zooms the page: that is reported as a gesture from the factor the request left.
  rig.heard.clear();
  ASSERT_EQ(controller()->put_ZoomFactor(2.0), wv::S_OK);
  rig.builder->world.run_until_idle();
  ASSERT_EQ(rig.kinds(), std::vector<Kind>{Kind::ZoomGesture});
  EXPECT_EQ(rig.heard[0].scale, 2.0);

  // A controller that no longer takes the factor: not applied, with the factor the view still shows.
  rig.heard.clear();
  ASSERT_EQ(controller()->Close(), wv::S_OK);
  testing::internal::CaptureStderr();
  zoom(1.25, 8);
  EXPECT_NE(testing::internal::GetCapturedStderr().find(kNativeZoomInvocationFailedLine), std::string::npos);
  ASSERT_EQ(rig.kinds(), std::vector<Kind>{Kind::ZoomSettled});
  EXPECT_EQ(rig.heard[0].serial, 8u);
  EXPECT_EQ(rig.heard[0].scale, 2.0);
  EXPECT_EQ(rig.heard[0].flags[0], 0);

  // A registration that ended, or a tab the host does not hold, settles nothing.
  rig.heard.clear();
  rig.registration->store(false);
  zoom(1.0, 9);
  rig.registration->store(true);
  PortCall other;
  other.view = ViewKey{0x0197'0000'0000'0002, 1};
  other.number = 1.0;
  other.token = 10;
  rig.run(35, std::move(other));
  EXPECT_TRUE(rig.heard.empty());
}

// The fake's trace lines that name the member.
std::vector<std::string> trace_with(Rig& rig, std::string_view member) {
  std::vector<std::string> lines;
  for (const auto& line : rig.builder->world.trace()) {
    if (line.find(member) != std::string::npos) lines.push_back(line);
  }
  return lines;
}

// ---- Sign-in answers ---------------------------------------------------------------------------------------------

// A created tab of one.test with the thread's timers bound on the fake's loop: a prompt is shown only with its
// expiry armed.
struct PromptedTab {
  Rig rig;
  nomvel::platform::win32::FakeDisplay display{rig.builder->world.loop()};
  nomvel::platform::win32::WindowSystem windows{rig.builder->world.loop(), display};
  NativeTimerBinding timers{windows};
  std::uint32_t prompt = 0;
};
// Opens the tab's one prompt, for "https://one.test/private"; `before` sees the tab's web view before the request.
void open_sign_in_prompt(PromptedTab& tab, const std::function<void(wv::WebView&)>& before = {}) {
  Rig& rig = tab.rig;
  rig.create("https://one.test/");
  TaskView& view = rig.host->view_tasks().views.at(kTab);
  ASSERT_TRUE(view.native.sign_in);
  // The navigation tasks record the committed site; the page is taken as shown.
  view.native.sign_in->set_committed_site(auth_origin_of_url("https://one.test/"));
  if (before) {
    ASSERT_NO_FATAL_FAILURE(before(*view.native.web_view));
  }
  rig.builder->world.request_basic_authentication(*view.native.web_view, "https://one.test/private",
                                                  "Basic realm=\"r\"");
  rig.builder->world.run_until_idle();
  ASSERT_EQ(rig.kinds(), std::vector{Kind::HttpAuthRequested});
  tab.prompt = rig.heard[0].number;
}

TEST(SignInAnswer, TheOpenPromptIsAnsweredWithTheCredentialsOrCancelledAndAnyOtherNumberChangesNothing) {
  struct Case {
    const char* name;
    bool credentials;
    bool other_number;
    bool registration_ended;
    const char* outcome;  // the request's end in the fake's trace, or none
  };
  const Case cases[] = {
      {"credentials sign in", true, false, false, "outcome=credentials user=ann"},
      {"no credentials cancel", false, false, false, "outcome=cancel"},
      {"another prompt's number", true, true, false, nullptr},
      {"a registration that ended", true, false, true, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The thread's timer table is the case's own.
    std::thread([&c] {
      PromptedTab tab;
      ASSERT_NO_FATAL_FAILURE(open_sign_in_prompt(tab));
      Rig& rig = tab.rig;
      const std::uint32_t prompt = tab.prompt;
      if (c.registration_ended) rig.registration->store(false);
      std::optional<SignInAnswer> answer;
      if (c.credentials) answer = SignInAnswer{nomvel::vault::SecretText("ann"), nomvel::vault::SecretText("pw")};
      answer_http_auth_task(rig.host->view_tasks(), kTab, c.other_number ? prompt + 1 : prompt, std::move(answer),
                            rig.registration);
      rig.builder->world.run_until_idle();
      const auto ends = trace_with(rig, "BasicAuthenticationRequested uri=https://one.test/private outcome=");
      if (c.outcome == nullptr) {
        EXPECT_TRUE(ends.empty());
      } else {
        ASSERT_EQ(ends.size(), 1u);
        EXPECT_TRUE(ends[0].ends_with(c.outcome)) << ends[0];
      }
    }).join();
  }
}

// However the answer task ends, no block it releases still holds the user name or the password. The page's own
// copies, which the answered request keeps, are held here past the look: what the browser does with them is not the
// task's; the fake writes the user name it was given into its trace, so that case answers with a plain one.
TEST(SignInAnswer, NoPathOfTheAnswerTaskReleasesTheCredentialsUnwiped) {
#ifndef FREED_SECRET_SPY
  GTEST_SKIP() << "the allocator spy needs the address sanitizer's hooks";
#else
  namespace spy = freed_secret_spy;
  ASSERT_TRUE(spy::install());
  static constexpr ViewKey kElsewhere{0x0197'0000'0000'0003, 3};
  struct Case {
    const char* name;
    bool answered;  // the open prompt is answered with the credentials
    bool other_number;
    bool registration_ended;
    bool other_view;
  };
  const Case cases[] = {
      {"the open prompt is answered", true, false, false, false},
      {"another prompt's number", false, true, false, false},
      {"a registration that ended", false, false, true, false},
      {"a view the host does not hold", false, false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::thread([&c] {
      PromptedTab tab;
      std::vector<std::shared_ptr<wv::BasicAuthenticationRequestedEventArgs>> requests;
      ASSERT_NO_FATAL_FAILURE(open_sign_in_prompt(tab, [&requests](wv::WebView& web_view) {
        auto tenth = web_view.as_WebView_10();
        ASSERT_TRUE(tenth && *tenth);
        ASSERT_TRUE((*tenth)->add_BasicAuthenticationRequested(
            [&requests](wv::WebView&, wv::BasicAuthenticationRequestedEventArgs& args) {
              requests.push_back(args.shared_from_this());
              return wv::S_OK;
            }));
      }));
      ASSERT_EQ(requests.size(), 1u);
      Rig& rig = tab.rig;
      const std::uint32_t prompt = tab.prompt;
      if (c.registration_ended) rig.registration->store(false);
      const int leaked = spy::leaked_while([&] {
        SignInAnswer answer{nomvel::vault::SecretText(c.answered ? std::string("ann-a-user-past-the-inline-buffer")
                                                                 : std::string(spy::kUser)),
                            nomvel::vault::SecretText(std::string(spy::kPassword))};
        answer_http_auth_task(rig.host->view_tasks(), c.other_view ? kElsewhere : kTab,
                              c.other_number ? prompt + 1 : prompt, std::move(answer), rig.registration);
        rig.builder->world.run_until_idle();
      });
      EXPECT_EQ(leaked, 0);
      EXPECT_GT(spy::frees.load(), 0);
      // Only the answered request was given the password.
      auto response = requests[0]->get_Response();
      ASSERT_TRUE(response && *response);
      EXPECT_EQ((*response)->get_Password().value_or(""), c.answered ? std::string(spy::kPassword) : std::string());
    }).join();
  }
#endif
}

// A created tab's requests are prompted for the origins its own navigations committed, with no origin set by hand.
TEST(SignInAnswer, ACreatedTabIsPromptedOnlyForTheOriginOfTheDocumentItCommitted) {
  struct Case {
    const char* name;
    std::function<void(Rig&, wv::WebView&)> act;
    std::vector<Kind> heard;        // the sign-in events, in order
    std::vector<std::string> ends;  // how the fake's requests ended
  };
  const auto request = [](Rig& rig, wv::WebView& web_view, const char* uri) {
    rig.builder->world.request_basic_authentication(web_view, uri, "Basic realm=\"r\"");
    rig.builder->world.run_until_idle();
  };
  const Case cases[] = {
      {"the committed page's origin is prompted",
       [&](Rig& rig, wv::WebView& web_view) { request(rig, web_view, "https://one.test/private"); },
       {Kind::HttpAuthRequested},
       {}},
      {"another origin is refused without a prompt",
       [&](Rig& rig, wv::WebView& web_view) { request(rig, web_view, "https://other.test/private"); },
       {},
       {"uri=https://other.test/private outcome=cancel"}},
      {"after a navigation only the new page's origin is prompted",
       [&](Rig& rig, wv::WebView& web_view) {
         rig.on_view(19, "https://two.test/");
         request(rig, web_view, "https://one.test/private");
         request(rig, web_view, "https://two.test/private");
       },
       {Kind::HttpAuthRequested},
       {"uri=https://one.test/private outcome=cancel"}},
      {"a navigation withdraws the open prompt and refuses its request",
       [&](Rig& rig, wv::WebView& web_view) {
         request(rig, web_view, "https://one.test/private");
         rig.on_view(19, "https://two.test/");
       },
       {Kind::HttpAuthRequested, Kind::HttpAuthEnded},
       {"uri=https://one.test/private outcome=cancel"}},
  };
  for (const Case& c : cases) {
    std::thread([&c] {
      SCOPED_TRACE(c.name);
      Rig rig([](TaskView&, const TabPlacement&) { return true; });
      nomvel::platform::win32::FakeDisplay display{rig.builder->world.loop()};
      nomvel::platform::win32::WindowSystem windows{rig.builder->world.loop(), display};
      const NativeTimerBinding timers(windows);
      rig.create("https://one.test/");
      rig.heard.clear();
      c.act(rig, *rig.host->views().at(kTab).web_view);
      std::vector<Kind> heard;
      std::vector<std::uint32_t> numbers;
      for (const auto& entry : rig.heard) {
        if (entry.kind != Kind::HttpAuthRequested && entry.kind != Kind::HttpAuthEnded) continue;
        heard.push_back(entry.kind);
        numbers.push_back(entry.number);
        EXPECT_EQ(entry.flag, rig.registration);
      }
      EXPECT_EQ(heard, c.heard);
      // A withdrawal names the prompt it ends.
      if (numbers.size() == 2) EXPECT_EQ(numbers[0], numbers[1]);
      std::vector<std::string> ends;
      for (const auto& line : trace_with(rig, " outcome=")) {
        const auto at = line.find("BasicAuthenticationRequested uri=");
        if (at != std::string::npos) ends.push_back(line.substr(line.find("uri=", at)));
      }
      EXPECT_EQ(ends, c.ends);
    }).join();
  }
}

// ---- Links to other applications ---------------------------------------------------------------------------------

TEST(ExternalSchemes, TheLaunchIsCancelledFirstAndOnlyABoundedUriIsHandedOnWithItsDeferral) {
  struct Case {
    const char* name;
    std::string uri;
    bool handed;
  };
  const Case cases[] = {
      {"a mail link", "mailto:ann@one.test", true},
      {"a link at the bound", "tel:" + std::string(8'188, '1'), true},
      {"a link past the bound", "tel:" + std::string(8'189, '1'), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.create("https://one.test/");
    auto web_view = rig.host->view_tasks().views.at(kTab).native.web_view;
    std::vector<ExternalLaunchRequest> handed;
    std::vector<bool> cancelled_when_read;
    ASSERT_TRUE((*web_view->as_WebView_18())
                    ->add_LaunchingExternalUriScheme([&](wv::WebView&, wv::LaunchingExternalUriSchemeEventArgs& args) {
                      return on_launching_external_uri_scheme(kTab, args, [&](ExternalLaunchRequest request) {
                        cancelled_when_read.push_back(request.args->get_Cancel().value_or(false));
                        handed.push_back(std::move(request));
                      });
                    })
                    .has_value());
    rig.builder->world.launch_external_uri_scheme(*web_view, c.uri, "https://one.test", true);
    rig.builder->world.run_until_idle();
    ASSERT_EQ(handed.size(), c.handed ? 1u : 0u);
    if (c.handed) {
      EXPECT_EQ(handed[0].view, kTab);
      EXPECT_EQ(handed[0].uri, c.uri);
      EXPECT_EQ(cancelled_when_read, std::vector<bool>{true});
      // Held until the step lets it go; then it ends cancelled.
      EXPECT_TRUE(trace_with(rig, "LaunchingExternalUriScheme uri=").empty());
      handed.clear();
      rig.builder->world.run_until_idle();
    }
    const auto ends = trace_with(rig, "LaunchingExternalUriScheme uri=");
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_TRUE(ends[0].ends_with("outcome=cancel")) << ends[0];
  }
}

// ---- Discard tasks ------------------------------------------------------------------------------------------------

// The discard module as the tasks reach it: what each of its steps was handed.
class RecordingDiscards final : public TabDiscardServices {
 public:
  std::vector<std::pair<ViewKey, bool>> verdicts;
  std::vector<DiscardWords> steps;
  std::vector<bool> sound_states;
  std::vector<std::pair<DiscardWords, std::uint64_t>> finished;
  void take_discard_safety(EngineHost&, ViewKey view, const ViewLiveFlag&, bool safe) override {
    verdicts.emplace_back(view, safe);
  }
  void run_discard_step(EngineHost&, const DiscardTarget& discard) override { steps.push_back(discard.words); }
  void keep_sound_state(EngineHost&, const DiscardTarget&, bool unmuted) override { sound_states.push_back(unmuted); }
  void finish_tab_discard(ViewKey, DiscardWords words, std::uint64_t document) override {
    finished.emplace_back(words, document);
  }
};

TEST(DiscardTasks, OnlyAnAnswerOfOneOr1025FromASucceededProbeIsSafe) {
  const struct {
    wv::Hr result;
    const char* answer;
    bool safe;
  } cases[] = {
      {wv::S_OK, "1", true},      {wv::S_OK, "1025", true},    {wv::S_OK, "256", false},
      {wv::S_OK, "0", false},     {wv::S_OK, "\"1\"", false},  {wv::S_OK, "17", false},
      {wv::E_FAIL, "1", false},   {wv::S_OK, "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(discard_answer_safe(c.result, c.answer), c.safe) << c.answer;
}

TEST(DiscardTasks, TheSafetyVerdictReachesTheModuleOnlyWhileTheViewHasItsLiveTarget) {
  std::thread([] {
    ASSERT_TRUE(install_host_cell(PreparedHostInputs{}).has_value());
    auto discards = std::make_shared<RecordingDiscards>();
    auto events = std::make_shared<ViewEventTarget>();
    events->flag = std::make_shared<std::atomic<bool>>(true);
    discard_safety_answered(events, kTab, wv::S_OK, "1025", discards);
    discard_safety_answered(events, kTab, wv::S_OK, "256", discards);
    events->flag.reset();
    discard_safety_answered(events, kTab, wv::S_OK, "1", discards);
    EXPECT_EQ(discards->verdicts, (std::vector<std::pair<ViewKey, bool>>{{kTab, true}, {kTab, false}}));
  }).join();
}

TEST(DiscardTasks, TheFinalStepCompletesTheDiscardOnlyForTheViewAndDocumentItWasTakenFor) {
  struct Case {
    const char* name;
    void (*change)(Rig&, DiscardTarget&) = nullptr;
    bool finished;
    std::vector<bool> sound_states;
  };
  const Case cases[] = {
      {"the same view and document", [](Rig&, DiscardTarget&) {}, true, {false}},
      {"a view whose sound cannot be read keeps none",
       [](Rig& rig, DiscardTarget&) { rig.builder->world.withhold(fake::Interface::WebView_8); }, true, {}},
      {"another live target", [](Rig&, DiscardTarget& d) { d.target = std::make_shared<std::atomic<bool>>(true); },
       false, {}},
      {"another document", [](Rig&, DiscardTarget& d) { ++d.document; }, false, {}},
      {"another cell", [](Rig&, DiscardTarget& d) { d.cell = new_view_cell(); }, false, {}},
      {"a view that has gone",
       [](Rig& rig, DiscardTarget&) {
         rig.registration->store(false);
         rig.on_view(29);
         rig.heard.clear();
       },
       false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The sound state goes out as a host task: a host of this thread takes it.
    std::thread([&] {
      Rig rig;
      rig.create("https://one.test/");
      ASSERT_TRUE(install_host_cell(PreparedHostInputs{}).has_value());
      TaskView& view = rig.host->view_tasks().views.at(kTab);
      ASSERT_EQ((*view.native.web_view->as_WebView_8())->put_IsMuted(true), wv::S_OK);
      // The commit is the navigation tasks' to record; the page is taken as committed.
      view.native.cell->locked([](ViewCellState& state) {
        if (state.document) state.document->phase = DocumentPhase::Committed;
      });
      DiscardTarget discard{kTab, view_event_target(*view.events).value_or(nullptr), view.native.cell,
                            committed_document_state(*view.native.cell).epoch, DiscardWords{4, 9}};
      ASSERT_TRUE(committed_document_state(*view.native.cell).committed);
      c.change(rig, discard);
      auto discards = std::make_shared<RecordingDiscards>();
      post_discard_step(rig.host->view_tasks(), discard, discards);
      finish_discard_task(rig.host->view_tasks(), discard, true, discards);
      if (c.finished) {
        EXPECT_EQ(discards->steps, std::vector<DiscardWords>{discard.words});
        EXPECT_EQ(discards->sound_states, c.sound_states);  // it was muted
        EXPECT_EQ(discards->finished,
                  (std::vector<std::pair<DiscardWords, std::uint64_t>>{{discard.words, discard.document}}));
        EXPECT_EQ(rig.kinds(), std::vector{Kind::SleepSettled});
      } else {
        EXPECT_TRUE(discards->steps.empty());
        EXPECT_TRUE(discards->sound_states.empty());
        EXPECT_TRUE(discards->finished.empty());
        EXPECT_TRUE(rig.kinds().empty());
      }
    }).join();
  }
}

// ---- Discard safety probes ----------------------------------------------------------------------------------------

TEST(DiscardProbe, TheAnswerIsComparedAsTextAndOnlyItsFourKnownFormsMeanAnything) {
  using Verdict = DiscardProbeVerdict;
  const struct {
    const char* answer;
    Verdict verdict;
  } cases[] = {
      {"1", Verdict::Safe},      {"1025", Verdict::Safe},      {"513", Verdict::Retry},   {"1537", Verdict::Retry},
      {"3", Verdict::NotSafe},   {"256", Verdict::NotSafe},    {"1.0", Verdict::NotSafe}, {" 1", Verdict::NotSafe},
      {"1 ", Verdict::NotSafe},  {"\"1\"", Verdict::NotSafe},  {"", Verdict::NotSafe},    {"513.0", Verdict::NotSafe},
  };
  for (const auto& c : cases) EXPECT_EQ(read_discard_probe_answer(c.answer), c.verdict) << c.answer;
  EXPECT_EQ(discard_probe_script(true), "(()=>{try{return globalThis.__nomvel_discard_safety_v1__.top(true)}catch(_){return 256}})()");
  EXPECT_EQ(discard_probe_script(false), "(()=>{try{return globalThis.__nomvel_discard_safety_v1__.top(false)}catch(_){return 256}})()");
}

// The discard module as the probes reach it.
class RecordingDiscardSteps final : public DiscardSteps {
 public:
  std::vector<std::pair<std::uint64_t, bool>> finished;
  std::vector<std::uint64_t> refused;
  bool permitted = true;
  void finish_discard(ViewTaskHost&, ViewKey, std::uint64_t request, bool safe) override {
    finished.emplace_back(request, safe);
  }
  void refuse_discard(ViewTaskHost&, ViewKey, std::uint64_t request) override { refused.push_back(request); }
  bool discard_permitted(ViewTaskHost&, ViewKey) override { return permitted; }
};

// A tab of an installed host whose page answers the probe with `answer`, its timers and clock on the fake's loop.
struct ProbeRig {
  Rig rig{[](TaskView&, const TabPlacement&) { return true; }};
  nomvel::platform::win32::FakeDisplay display{rig.builder->world.loop()};
  nomvel::platform::win32::WindowSystem windows{rig.builder->world.loop(), display};
  NativeTimerBinding timers{windows};
  std::shared_ptr<RecordingDiscardSteps> steps = std::make_shared<RecordingDiscardSteps>();
  SharedDiscardProbes probes = std::make_shared<DiscardProbes>(DiscardProbes{steps, {}});
  explicit ProbeRig(const std::string& answer) {
    rig.builder->world.page().answer(discard_probe_script(true), answer);
    rig.create("https://one.test/");
    rig.host->view_tasks().clock = &rig.builder->world.clock();
    view().native.cell->locked([](ViewCellState& state) {
      if (state.document) state.document->phase = DocumentPhase::Committed;
    });
    web_view = view().native.web_view;
  }
  TaskView& view() { return rig.host->view_tasks().views.at(kTab); }
  fake::FakeWorld& world() { return rig.builder->world; }
  std::size_t probes_run() { return world().executed_scripts(*web_view).size(); }
  std::shared_ptr<wv::WebView> web_view;  // kept past a discard, to count what the page was asked
  // Another document commits in the view, as a navigation would.
  void move_on() {
    view().native.cell->locked([](ViewCellState& state) {
      if (state.document) state.document->epoch += 1'000;
    });
  }
};

TEST(DiscardProbe, ASafeAnswerDiscardsABusyPageIsAskedAgainAndAnyOtherAnswerKeepsTheTab) {
  const struct {
    const char* answer;
    std::vector<std::pair<std::uint64_t, bool>> finished;
  } cases[] = {
      {"1", {{7, true}}}, {"1025", {{7, true}}}, {"3", {{7, false}}}, {"1.0", {{7, false}}}, {" 1", {{7, false}}},
      {"256", {{7, false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    std::thread([&c] {
      ProbeRig probe(c.answer);
      discard_tab_view(probe.rig.host->view_tasks(), probe.probes, kTab, 7);
      probe.world().run_until_idle();
      EXPECT_EQ(probe.steps->finished, c.finished);
      EXPECT_TRUE(probe.steps->refused.empty());
      EXPECT_FALSE(probe.probes->views.at(kTab).in_flight);
    }).join();
  }
}

TEST(DiscardProbe, APageThatStaysActiveIsAskedEvery200MsAndRefusedOnceItsTwoSecondsHavePassed) {
  for (const char* answer : {"513", "1537"}) {
    SCOPED_TRACE(answer);
    std::thread([answer] {
      ProbeRig probe(answer);
      discard_tab_view(probe.rig.host->view_tasks(), probe.probes, kTab, 7);
      probe.world().run_until_idle();
      const std::size_t first = probe.probes_run();
      EXPECT_TRUE(probe.probes->views.at(kTab).retry_timer.has_value());
      probe.world().loop().advance(std::chrono::milliseconds(199));
      EXPECT_EQ(probe.probes_run(), first);
      probe.world().loop().advance(std::chrono::milliseconds(1));
      probe.world().run_until_idle();
      EXPECT_EQ(probe.probes_run(), first + 1);
      for (int step = 0; step < 20 && probe.steps->refused.empty(); ++step) {
        probe.world().loop().advance(kDiscardRetryDelay);
        probe.world().run_until_idle();
      }
      EXPECT_EQ(probe.steps->refused, std::vector<std::uint64_t>{7});
      EXPECT_TRUE(probe.steps->finished.empty());
      // Asked about every 200 ms within the window, then no more.
      EXPECT_GE(probe.probes_run(), first + 8);
      EXPECT_LE(probe.probes_run(), first + 10);
      const std::size_t last = probe.probes_run();
      probe.world().loop().advance(std::chrono::seconds(1));
      probe.world().run_until_idle();
      EXPECT_EQ(probe.probes_run(), last);
    }).join();
  }
}

TEST(DiscardProbe, AnAnswerForADocumentThatMovedOnIsDropped) {
  std::thread([] {
    ProbeRig probe("1");
    discard_tab_view(probe.rig.host->view_tasks(), probe.probes, kTab, 7);
    probe.move_on();  // before the page's answer arrives
    probe.world().run_until_idle();
    EXPECT_TRUE(probe.steps->finished.empty());
    EXPECT_TRUE(probe.steps->refused.empty());
  }).join();
}

// The caller's side of a final check: its sink and registry, the tab registered with the request current.
struct FinalCheckCaller {
  SharedCallerSink sink = new_caller_sink();
  SharedViewRegistry registry = new_view_registry();
  std::vector<EngineEvent> events;
  std::vector<std::string> failures;
  std::uint64_t generation = 0;  // the tab's registration's
  FinalCheckCaller() {
    std::lock_guard lock(registry->mutex);
    EXPECT_TRUE(register_view(registry->state, kTab, kProfile).has_value());
    registry->state.views.at(kTab).pending_discard = 5;
    generation = registry->state.views.at(kTab).generation;
  }
  FinalDiscardCompletion completion() {
    FinalDiscardCompletion made;
    made.events = [this](EngineEvent event) { events.push_back(std::move(event)); };
    made.sink = sink;
    made.registry = registry;
    made.failure = [this](std::string_view text) { failures.emplace_back(text); };
    made.view = kTab;
    made.request = 5;
    made.words = DiscardWords{3, 4};
    return made;
  }
  std::vector<Kind> kinds() const {
    std::vector<Kind> out;
    for (const auto& event : events) out.push_back(event.kind());
    return out;
  }
  std::optional<std::uint64_t> current() {
    std::lock_guard lock(registry->mutex);
    const auto found = registry->state.views.find(kTab);
    if (found == registry->state.views.end()) return std::nullopt;
    return found->second.pending_discard;
  }
  bool registered() {
    std::lock_guard lock(registry->mutex);
    return registry->state.views.contains(kTab);
  }
};

TEST(DiscardProbe, TheFinalCheckDiscardsOnlyTheCurrentRequestOfAPageThatSaysItIsSafe) {
  enum class Outcome { Discarded, Kept, Failed };
  struct Case {
    const char* name;
    const char* answer;
    void (*before_check)(ProbeRig&, FinalCheckCaller&) = nullptr;
    void (*before_answer)(ProbeRig&, FinalCheckCaller&) = nullptr;
    Outcome outcome;
    bool asked;                               // the page was asked
    std::optional<std::uint64_t> current;     // the request registered afterwards
  };
  const auto none = [](ProbeRig&, FinalCheckCaller&) {};
  const Case cases[] = {
      {"a safe page", "1", none, none, Outcome::Discarded, true, std::nullopt},
      {"a page with only muted media", "1025", none, none, Outcome::Discarded, true, std::nullopt},
      {"a page with unsaved input", "3", none, none, Outcome::Kept, true, 5},
      {"a busy page", "513", none, none, Outcome::Kept, true, 5},
      {"a request replaced while the page was asked", "1", none,
       [](ProbeRig&, FinalCheckCaller& caller) {
         std::lock_guard lock(caller.registry->mutex);
         caller.registry->state.views.at(kTab).pending_discard = 6;
       },
       Outcome::Kept, true, 6},
      {"a request no longer current", "1",
       [](ProbeRig&, FinalCheckCaller& caller) {
         std::lock_guard lock(caller.registry->mutex);
         caller.registry->state.views.at(kTab).pending_discard = 6;
       },
       none, Outcome::Kept, false, 6},
      {"a probe still in flight", "1",
       [](ProbeRig& probe, FinalCheckCaller&) { probe.probes->views[kTab].in_flight = true; }, none, Outcome::Kept,
       false, 5},
      {"a discard the module does not permit", "1",
       [](ProbeRig& probe, FinalCheckCaller&) { probe.steps->permitted = false; }, none, Outcome::Kept, false, 5},
      {"no delivery turn", "1", none,
       [](ProbeRig&, FinalCheckCaller& caller) {
         std::lock_guard lock(caller.sink->mutex);
         caller.sink->closed = true;
       },
       Outcome::Failed, true, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::thread([&c] {
      ProbeRig probe(c.answer);
      FinalCheckCaller caller;
      c.before_check(probe, caller);
      const std::size_t asked = probe.probes_run();
      final_discard_check_task(probe.rig.host->view_tasks(), probe.probes, caller.completion());
      c.before_answer(probe, caller);
      probe.world().run_until_idle();
      EXPECT_EQ(probe.probes_run() - asked, c.asked ? 1u : 0u);
      switch (c.outcome) {
        case Outcome::Discarded:
          EXPECT_EQ(caller.kinds(), std::vector{Kind::SleptViewEnded});
          EXPECT_FALSE(probe.rig.host->view_tasks().views.contains(kTab));
          EXPECT_FALSE(caller.registered());
          break;
        case Outcome::Kept:
          EXPECT_EQ(caller.kinds(), std::vector{Kind::WakeSettled});
          EXPECT_TRUE(probe.rig.host->view_tasks().views.contains(kTab));
          EXPECT_EQ(caller.current(), c.current);
          break;
        case Outcome::Failed:
          EXPECT_TRUE(caller.events.empty());
          EXPECT_EQ(caller.failures, std::vector<std::string>{std::string(kFinalDiscardReentered)});
          EXPECT_TRUE(caller.registry->state.closed);
          EXPECT_TRUE(probe.rig.host->view_tasks().views.contains(kTab));
          break;
      }
      if (c.outcome != Outcome::Failed) {
        EXPECT_TRUE(caller.failures.empty());
        const auto* report = caller.events.front().as<SleepReport>();
        ASSERT_NE(report, nullptr);
        EXPECT_EQ(report->sleep_generation, 5u);
        // The view instance the registration is, not the request's first word.
        EXPECT_NE(caller.generation, 0u);
        EXPECT_EQ(report->view_generation, caller.generation);
        EXPECT_EQ(report->view, nomvel::core::ids::ItemId(nomvel::core::Ulid{kTab.high, kTab.low}));
        ASSERT_TRUE(report->profile.has_value());
        EXPECT_EQ(*report->profile, nomvel::core::ids::ProfileId(nomvel::core::Ulid{kProfile.high, kProfile.low}));
        if (c.outcome == Outcome::Kept && caller.registered()) {
          std::lock_guard lock(caller.registry->mutex);
          EXPECT_FALSE(caller.registry->state.views.at(kTab).final_check.has_value());
        }
      }
    }).join();
  }
}

TEST(DiscardProbe, AFinalCheckThePageNeverAnswersIsKeptAfterTwoSecondsAndALateAnswerChangesNothing) {
  std::thread([] {
    ProbeRig probe("1");
    FinalCheckCaller caller;
    probe.world().hang_renderer(*probe.web_view);  // the page's answers wait until it recovers
    probe.world().run_until_idle();
    final_discard_check_task(probe.rig.host->view_tasks(), probe.probes, caller.completion());
    probe.world().run_until_idle();
    probe.world().loop().advance(std::chrono::milliseconds(1'990));
    probe.world().run_until_idle();
    EXPECT_TRUE(caller.events.empty());
    probe.world().loop().advance(std::chrono::milliseconds(50));
    probe.world().run_until_idle();
    EXPECT_EQ(caller.kinds(), std::vector{Kind::WakeSettled});
    probe.world().recover_renderer(*probe.web_view);  // the answer "1" arrives late
    probe.world().run_until_idle();
    EXPECT_EQ(caller.kinds(), std::vector{Kind::WakeSettled});
    EXPECT_TRUE(probe.rig.host->view_tasks().views.contains(kTab));
    EXPECT_EQ(caller.current(), std::optional<std::uint64_t>(5));
  }).join();
}

TEST(DiscardProbe, AVerdictTheHostDoesNotAdmitFailsTheCallerOnceAndClosesTheThreadsHost) {
  std::thread([] {
    FinalCheckCaller caller;
    auto check = std::make_shared<FinalDiscardCheck>();
    check->view = kTab;
    check->request = 5;
    check->completion = caller.completion();
    // No host is installed on this thread: the post is refused.
    EXPECT_TRUE(admit_discard_completion(true, check, nullptr));
    EXPECT_EQ(caller.failures, std::vector<std::string>{std::string(kFinalDiscardNotAdmitted)});
    EXPECT_TRUE(host_closed());
    EXPECT_FALSE(admit_discard_completion(false, check, nullptr));
    EXPECT_EQ(caller.failures.size(), 1u);
    EXPECT_TRUE(caller.events.empty());
  }).join();
}

// The manager as a closing tab meets it: while `running`, a download that has not settled still comes from the tab.
class DownloadFromTheTab final : public OneRunningDownload {
 public:
  bool running = true;
  std::vector<ParkedDownloadView> parked;
  bool closing_view_keeps_downloads(ViewKey view) override { return running && view == kTab; }
  void keep_parked_view(ParkedDownloadView view) override { parked.push_back(std::move(view)); }
  std::vector<ParkedDownloadView> take_parked_views() override { return std::exchange(parked, {}); }
};

// A closed tab that a download still comes from leaves every table but keeps its view, hidden, its scripts off and
// asked for a blank page, with its account, until the manager lets it go; without a download, or when the view
// cannot be parked, it is closed at once.
TEST(ViewPortTaskBodies, AClosedTabADownloadStillComesFromIsParkedUntilTheManagerLetsItGo) {
  struct Case {
    const char* name;
    bool running;
    const char* failing;  // a call of the parking the fake refuses, or none
    bool parked;
  };
  const Case cases[] = {
      {"a download runs", true, nullptr, true},
      {"no download", false, nullptr, false},
      {"scripts cannot be switched off", true, "put_IsScriptEnabled", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    auto downloads = std::make_shared<DownloadFromTheTab>();
    downloads->running = c.running;
    rig.host->view_construction().downloads = downloads;
    rig.create("https://one.test/");
    ASSERT_TRUE(rig.in_every_table());
    const auto controller = rig.host->view_tasks().views.at(kTab).native.controller;
    const auto web_view = rig.host->view_tasks().views.at(kTab).native.web_view;
    if (c.failing) rig.builder->world.fail_call(c.failing, 1, wv::E_FAIL, fake::FailAt::call);
    rig.registration->store(false);
    rig.on_view(29);
    EXPECT_FALSE(rig.host->view_tasks().views.contains(kTab));
    EXPECT_FALSE(rig.host->views().contains(kTab));
    EXPECT_FALSE(rig.host->reports().views.contains(kTab));
    auto& ledger = rig.host->view_construction().ledger;
    if (!c.parked) {
      EXPECT_TRUE(downloads->parked.empty());
      EXPECT_EQ(ledger.held(ReservationClass::Tab), 0u);
      continue;
    }
    ASSERT_EQ(downloads->parked.size(), 1u);
    EXPECT_EQ(downloads->parked[0].view, kTab);
    EXPECT_EQ(ledger.held(ReservationClass::Tab), 1u);
    EXPECT_EQ(controller->get_IsVisible(), false);
    EXPECT_EQ((*web_view->get_Settings())->get_IsScriptEnabled(), false);
    EXPECT_EQ(web_view->get_Source().value_or(""), "about:blank");
    // Let go, it gives its account back.
    EXPECT_TRUE(downloads->parked[0].retire_and_close());
    EXPECT_EQ(ledger.held(ReservationClass::Tab), 0u);
  }
}

namespace w32 = nomvel::platform::win32;
constexpr std::uint64_t kWindowOne = 7;
w32::LRESULT parking_test_window_proc(w32::HWND, w32::UINT, w32::WPARAM, w32::LPARAM) { return 0; }

// The windows of a rig whose views live in browser windows: the parking window, one browser window with its stage,
// and each built view in a container of its own, as the web-view layer's are.
struct ParkingWindows {
  std::optional<w32::FakeDisplay> display;
  std::optional<w32::WindowSystem> windows;
  std::optional<nomvel::webview_host::HostWindowsScope> scope;
  std::optional<StageWindows> stage_windows;
  std::optional<StageWindowsBinding> stage_binding;
  StagePlacement placement;
  std::optional<PlacementApplierBinding> placement_binding;
  w32::HWND parking = w32::kNoWindow;
  w32::HWND browser = w32::kNoWindow;
  w32::HWND container = w32::kNoWindow;

  w32::HWND top() {
    return windows->CreateWindowExW(0, u"ParkingTestWindow", u"", w32::WS_VISIBLE, 0, 0, 100, 100, w32::kNoWindow);
  }
  w32::HWND open(FakeLayerBuilder& builder) {
    display.emplace(builder.world.loop());
    windows.emplace(builder.world.loop(), *display);
    scope.emplace(*windows);
    stage_windows.emplace(*windows);
    stage_binding.emplace(*stage_windows);
    placement_binding.emplace(placement);
    windows->RegisterClassW(w32::WNDCLASSW{parking_test_window_proc, u"ParkingTestWindow"});
    parking = top();
    browser = top();
    builder.hosting = [this](BuiltContentView& built) {
      auto record = std::make_shared<nomvel::webview_host::WebViewRecord>();
      record->hosted.container = container = windows->CreateWindowExW(
          0, u"ParkingTestWindow", u"", w32::WS_CHILD | w32::WS_VISIBLE, 0, 0, 50, 50, parking);
      record->hosted.controller = built.controller;
      EXPECT_EQ(built.controller->put_ParentWindow(container), wv::S_OK);
      *record->hosted.parent.try_borrow_mut() = parking;
      built.host_record = std::move(record);
    };
    return parking;
  }
};

bool reparent_placer(TaskView& view, const TabPlacement& placement) {
  auto record = std::static_pointer_cast<nomvel::webview_host::WebViewRecord>(view.native.host_record);
  return record && nomvel::webview_host::reparent_webview(record->hosted, placement.window).has_value();
}

// A closing tab leaves its browser window for the host's parking window before anything of it goes, so that a view
// parked for a download never lives in a window that may close. Without a parking window, or when the move fails,
// the failure is reported and the tab stays whole: in every table, in its window, not parked.
TEST(ViewPortTaskBodies, AClosingTabLeavesItsWindowForTheParkingWindowOrStaysWhole) {
  enum class Parking : std::uint8_t { Kept, None, Gone };
  const struct {
    const char* name;
    Parking parking;
    bool downloading;
  } cases[] = {
      {"parked for a download in the parking window", Parking::Kept, true},
      {"closed without a download", Parking::Kept, false},
      {"no parking window", Parking::None, true},
      {"the parking window is gone", Parking::Gone, true},
  };
  for (const auto& c : cases) {
    std::thread([&c] {
      SCOPED_TRACE(c.name);
      ParkingWindows w;
      Rig rig(reparent_placer, {}, {}, [&](FakeLayerBuilder& builder) {
        const w32::HWND parking = w.open(builder);
        return c.parking == Parking::None ? w32::kNoWindow : parking;
      });
      auto downloads = std::make_shared<DownloadFromTheTab>();
      downloads->running = c.downloading;
      rig.host->view_construction().downloads = downloads;
      ASSERT_EQ(rig.bodies->register_window(kWindowOne, w.browser), kTargetAnswerDone);
      rig.create("https://one.test/", PortPayload::of(ViewCreateOptions{{}, kWindowOne, {}}));
      ASSERT_TRUE(rig.in_every_table());
      ASSERT_EQ(w.windows->GetParent(w.container), w.browser);
      if (c.parking == Parking::Gone) w.windows->DestroyWindow(w.parking);

      rig.registration->store(false);
      rig.on_view(29);
      if (c.parking != Parking::Kept) {
        EXPECT_EQ(rig.failures, std::vector<std::string>{std::string(kParentReleaseFailedText)});
        EXPECT_TRUE(rig.in_every_table());
        EXPECT_TRUE(rig.host->view_tasks().view_windows.contains(kTab));
        EXPECT_EQ(w.windows->GetParent(w.container), w.browser);
        EXPECT_TRUE(downloads->parked.empty());
        // Out of the window's books, the tab goes with the rig as any other.
        rig.host->view_tasks().view_windows.erase(kTab);
        return;
      }
      EXPECT_TRUE(rig.failures.empty());
      EXPECT_FALSE(rig.host->view_tasks().views.contains(kTab));
      EXPECT_FALSE(rig.host->view_tasks().view_windows.contains(kTab));
      EXPECT_FALSE(rig.host->views().contains(kTab));
      EXPECT_FALSE(is_view_on_stage(rig.bodies->stage_of_window(kWindowOne), kTab));
      EXPECT_EQ(downloads->parked.size(), c.downloading ? 1u : 0u);
      if (c.downloading) {
        EXPECT_EQ(w.windows->GetParent(w.container), w.parking);
        // The browser window closes; the parked view, elsewhere, still serves its download until let go.
        w.windows->DestroyWindow(w.browser);
        EXPECT_NE(w.windows->IsWindow(w.container), 0);
        EXPECT_TRUE(downloads->parked[0].retire_and_close());
      }
    }).join();
  }
}

// The shell's two steps of a tab's sleep as the view task bodies take them: the page's verdict answers the request
// (38), the discard itself retires a safe tab and tells its profile (39) or keeps the tab (40), also a safe one while
// a download runs, and a discarded tab built again under its key loads its page anew. A withdrawn request is asked
// no more.
TEST(DiscardThroughTheBodies, ASafeTabIsDiscardedAndLoadsItsPageAgainAndAnUnsafeOneIsKept) {
  const struct {
    const char* answer;
    bool safe;
    bool downloading = false;
  } cases[] = {{"1", true}, {"1025", true}, {"3", false}, {"256", false}, {"1", true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.answer) + (c.downloading ? " downloading" : ""));
    std::thread([&c] {
      SharedViewRegistry registry = new_view_registry();
      Rig rig{[](TaskView&, const TabPlacement&) { return true; }, registry, new_caller_sink()};
      FakeLoopTimers timers(rig);
      const auto register_tab = [&] {
        std::lock_guard lock(registry->mutex);
        rig.registration = register_view(registry->state, kTab, kProfile).value_or(nullptr);
      };
      const auto commit = [&] {
        rig.host->view_tasks().views.at(kTab).native.cell->locked([](ViewCellState& state) {
          if (state.document) state.document->phase = DocumentPhase::Committed;
        });
      };
      rig.builder->world.page().answer(discard_probe_script(true), c.answer);
      register_tab();
      rig.create("https://one.test/");
      rig.host->view_tasks().clock = &rig.builder->world.clock();
      commit();
      // The page's own helpers are there before its scripts run.
      for (const std::string_view helper : {kDiscardSafetyHelperScript, kPasswordCaptureHelperScript}) {
        EXPECT_EQ(std::ranges::count(rig.builder->world.document_scripts(*rig.host->views().at(kTab).web_view),
                                     std::string(helper)),
                  1);
      }
      rig.heard.clear();

      rig.on_view(52, std::nullopt, 7);
      ASSERT_EQ(rig.kinds(), std::vector{Kind::SleepSettled});
      ASSERT_TRUE(rig.heard[0].sleep.has_value());
      EXPECT_EQ(rig.heard[0].sleep->sleep_generation, 7u);
      EXPECT_EQ(rig.heard[0].sleep->ready, c.safe);
      EXPECT_EQ(rig.heard[0].flag, rig.registration);
      // The list form asks each listed view under its one request.
      rig.heard.clear();
      PortCall listed;
      listed.views = {kTab};
      listed.token = 8;
      rig.run(64, std::move(listed), false);
      ASSERT_EQ(rig.kinds(), std::vector{Kind::SleepSettled});
      EXPECT_EQ(rig.heard[0].sleep->sleep_generation, 8u);
      EXPECT_EQ(rig.heard[0].sleep->ready, c.safe);

      // The port registered the request with the view when it handed the last step over.
      std::uint64_t generation = 0;
      {
        std::lock_guard lock(registry->mutex);
        registry->state.views.at(kTab).pending_discard = 7;
        generation = registry->state.views.at(kTab).generation;
      }
      rig.heard.clear();
      if (c.downloading) rig.host->view_construction().downloads = std::make_shared<OneRunningDownload>();
      const bool discarded = c.safe && !c.downloading;
      rig.on_view(53, std::nullopt, 7);
      ASSERT_EQ(rig.kinds(), std::vector{discarded ? Kind::SleptViewEnded : Kind::WakeSettled});
      ASSERT_TRUE(rig.heard[0].sleep && rig.heard[0].sleep->profile);
      EXPECT_EQ(*rig.heard[0].sleep->profile,
                nomvel::core::ids::ProfileId(nomvel::core::Ulid{kProfile.high, kProfile.low}));
      EXPECT_EQ(rig.heard[0].sleep->sleep_generation, 7u);
      // Heard by the profile, the end still names the view instance that ended.
      EXPECT_NE(generation, 0u);
      EXPECT_EQ(rig.heard[0].sleep->view_generation, generation);
      {
        std::lock_guard lock(registry->mutex);
        EXPECT_EQ(registry->state.views.contains(kTab), !discarded);
      }
      EXPECT_EQ(rig.host->view_tasks().views.contains(kTab), !discarded);
      EXPECT_EQ(rig.host->views().contains(kTab), !discarded);
      if (!discarded) return;
      EXPECT_EQ(rig.host->view_construction().ledger.held(ReservationClass::Tab), 0u);

      // Selected again, the tab is built anew and its page loads once more.
      register_tab();
      rig.create("https://one.test/");
      EXPECT_EQ(rig.builder->built_paths.size(), 2u);
      EXPECT_EQ(rig.source(), "https://one.test/");
      EXPECT_TRUE(rig.in_every_table());
    }).join();
  }
}

TEST(DiscardThroughTheBodies, AWithdrawnRequestOfABusyPageIsAskedNoMoreAndAnsweredNothing) {
  std::thread([] {
    Rig rig{[](TaskView&, const TabPlacement&) { return true; }, new_view_registry(), new_caller_sink()};
    FakeLoopTimers timers(rig);
    rig.builder->world.page().answer(discard_probe_script(true), "513");
    rig.create("https://one.test/");
    rig.host->view_tasks().clock = &rig.builder->world.clock();
    rig.host->view_tasks().views.at(kTab).native.cell->locked([](ViewCellState& state) {
      if (state.document) state.document->phase = DocumentPhase::Committed;
    });
    const auto web_view = rig.host->view_tasks().views.at(kTab).native.web_view;
    const auto asked = [&] { return rig.builder->world.executed_scripts(*web_view).size(); };
    rig.heard.clear();
    rig.on_view(52, std::nullopt, 7);
    const std::size_t first = asked();
    rig.builder->world.loop().advance(kDiscardRetryDelay);
    rig.builder->world.run_until_idle();
    EXPECT_EQ(asked(), first + 1);  // busy: asked again after 200 ms
    rig.on_view(54, std::nullopt, 7);
    rig.builder->world.loop().advance(kDiscardProbeWindow);
    rig.builder->world.run_until_idle();
    EXPECT_EQ(asked(), first + 1);
    EXPECT_TRUE(rig.heard.empty());
    EXPECT_TRUE(rig.host->view_tasks().views.contains(kTab));
  }).join();
}

// ---- View suspension ----------------------------------------------------------------------------------------------

class RecordingSuspensionServices final : public SuspensionServices {
 public:
  std::vector<std::string> calls;
  void reevaluate_suspension(ViewTaskHost&, ViewKey) override { calls.emplace_back("reevaluate"); }
  void schedule_discard_probes(ViewTaskHost&) override { calls.emplace_back("schedule probes"); }
  void resume_deferred_style_inspection(ViewTaskHost&, ViewKey) override { calls.emplace_back("style inspection"); }
  void probe_discard_safety(ViewTaskHost&, ViewKey) override { calls.emplace_back("probe"); }
};

// A committed tab put to sleep in the fake under a record of the tables, its retry timer armed on the fake's loop.
struct SleepRig {
  ProbeRig probe{"1"};
  SuspensionTables tables;
  RecordingSuspensionServices services;
  SharedSuspendRecord record = std::make_shared<SuspendRecord>();
  int timer_fired = 0;
  SleepRig() {
    TaskView& view = probe.view();
    record->target = view_event_target(*view.events).value_or(nullptr);
    record->cell = view.native.cell;
    record->document = committed_document_state(*view.native.cell).epoch;
    EXPECT_EQ((*view.native.web_view->as_WebView_3())->TrySuspend([](wv::Hr, bool) {}), wv::S_OK);
    probe.world().run_until_idle();
    tables.allowed.insert(kTab);
    tables.suspended.insert(kTab);
    probe.rig.host->inspection_excluded_views().insert(kTab);
    tables.suspend_pending.insert(kTab);
    tables.entries[kTab].record = record;
    tables.entries[kTab].timer =
        arm_native_timeout(NativeTimerPool::General, std::chrono::seconds(1), [this] { ++timer_fired; });
    EXPECT_TRUE(tables.entries[kTab].timer.has_value());
  }
  bool asleep() { return (*probe.web_view->as_WebView_3())->get_IsSuspended().value_or(false); }
};

TEST(ViewSuspension, AListWithAClearedTokenChangesNothingAndAViewLeavingTheListIsWoken) {
  struct Case {
    const char* name;
    bool keep_tab;
    bool cleared_token;
    bool woken;
  };
  const Case cases[] = {
      {"a list with one cleared token", false, true, false},
      {"the tab left out", false, false, true},
      {"the tab kept", true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::thread([&c] {
      SleepRig sleep;
      ASSERT_TRUE(sleep.asleep());
      const ViewKey other{0x0197'0000'0000'0007, 7};
      std::vector<SuspendableView> list = {{other, std::make_shared<std::atomic<bool>>(!c.cleared_token)}};
      if (c.keep_tab) list.push_back({kTab, sleep.probe.rig.registration});
      auto caller = std::make_shared<int>(1);
      apply_suspension_set_task(sleep.probe.rig.host->view_tasks(), sleep.tables, sleep.services, list, caller);
      sleep.probe.world().run_until_idle();
      EXPECT_EQ(sleep.asleep(), !c.woken);
      EXPECT_EQ(sleep.probe.rig.host->inspection_excluded_views().contains(kTab), !c.woken);
      if (c.cleared_token) {
        EXPECT_TRUE(sleep.services.calls.empty());
        EXPECT_EQ(sleep.tables.allowed, ViewKeySet{kTab});
        EXPECT_EQ(sleep.tables.caller_record, nullptr);
        EXPECT_TRUE(sleep.tables.entries.contains(kTab));
        return;
      }
      EXPECT_EQ(sleep.tables.caller_record, caller);
      EXPECT_EQ(sleep.tables.allowed.contains(kTab), c.keep_tab);
      EXPECT_EQ(sleep.tables.allowed.contains(other), true);
      EXPECT_EQ(sleep.tables.entries.contains(kTab), c.keep_tab);
      EXPECT_EQ(sleep.services.calls, (std::vector<std::string>{"reevaluate", "schedule probes"}));
      sleep.probe.world().loop().advance(std::chrono::seconds(2));
      EXPECT_EQ(sleep.timer_fired, c.keep_tab ? 1 : 0) << "a woken view's timer is cancelled";
    }).join();
  }
}

TEST(ViewSuspension, TheSuspendTimerWakesOnlyForTheRecordStillCurrentAndOnlyOnce) {
  struct Case {
    const char* name;
    void (*arrange)(SleepRig&) = nullptr;
    bool acts;
    bool woken;
  };
  const Case cases[] = {
      {"the current record", [](SleepRig&) {}, true, true},
      {"a record already claimed", [](SleepRig& s) { s.record->claimed = true; }, false, false},
      {"a record replaced", [](SleepRig& s) { s.tables.entries[kTab].record = std::make_shared<SuspendRecord>(); },
       false, false},
      {"a document that moved on", [](SleepRig& s) { s.probe.move_on(); }, false, false},
      {"a view awake already under the record",
       [](SleepRig& s) {
         s.tables.suspended.erase(kTab);
         s.probe.rig.host->inspection_excluded_views().erase(kTab);
       },
       true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::thread([&c] {
      SleepRig sleep;
      c.arrange(sleep);
      suspend_timer_task(sleep.probe.rig.host->view_tasks(), sleep.tables, sleep.services, kTab, sleep.record);
      sleep.probe.world().run_until_idle();
      EXPECT_EQ(sleep.asleep(), !c.woken);
      sleep.probe.world().loop().advance(std::chrono::seconds(2));
      if (c.acts) {
        EXPECT_EQ(sleep.services.calls, (std::vector<std::string>{"style inspection", "probe"}));
        EXPECT_FALSE(sleep.tables.suspended.contains(kTab));
        EXPECT_FALSE(sleep.probe.rig.host->inspection_excluded_views().contains(kTab))
            << "a view awake again is inspected again";
        EXPECT_FALSE(sleep.tables.suspend_pending.contains(kTab));
        EXPECT_EQ(sleep.timer_fired, 0);
        EXPECT_TRUE(sleep.record->claimed);
        // A second firing finds the record claimed.
        suspend_timer_task(sleep.probe.rig.host->view_tasks(), sleep.tables, sleep.services, kTab, sleep.record);
        EXPECT_EQ(sleep.services.calls.size(), 2u);
      } else {
        EXPECT_TRUE(sleep.services.calls.empty());
        EXPECT_TRUE(sleep.tables.suspend_pending.contains(kTab));
        EXPECT_EQ(sleep.timer_fired, 1);
      }
    }).join();
  }
}

// ---- Tab suspension ----------------------------------------------------------------------------------------------

// A committed, hidden tab whose page answers the suspension probe with `answer`.
struct SuspensionRig {
  ProbeRig probe{"1"};
  explicit SuspensionRig(const std::string& answer) {
    probe.world().page().answer(std::string(kDiscardSafetyProbeScript), answer);
    EXPECT_TRUE(probe.view().native.controller->put_IsVisible(false).succeeded());
  }
  ViewTaskHost& host() { return probe.rig.host->view_tasks(); }
  TabSuspensions& tables() { return probe.rig.host->view_tables().suspensions; }
  void offer(std::vector<ViewKey> views, std::uint64_t token) {
    apply_suspension_candidates(host(), tables(), views, token);
    probe.world().run_until_idle();
  }
  // The page answers nothing until `answer_again`.
  void hold_answers() { probe.world().hang_renderer(*probe.web_view); }
  void answer_again() { probe.world().recover_renderer(*probe.web_view); }
  bool asleep() { return (*probe.web_view->as_WebView_3())->get_IsSuspended().value_or(false); }
  std::vector<std::uint64_t> refusals_heard() const {
    std::vector<std::uint64_t> tokens;
    for (const Heard& entry : probe.rig.heard) {
      if (entry.kind != Kind::SleepRefused || !entry.sleep) continue;
      EXPECT_EQ(entry.sleep->profile, nomvel::core::ids::ProfileId(nomvel::core::Ulid{kProfile.high, kProfile.low}));
      tokens.push_back(entry.sleep->sleep_generation);
    }
    return tokens;
  }
};

TEST(TabSuspension, AHiddenTabIsSuspendedOnlyWhenItsPageSaysSoAndNeitherShownNorSounding) {
  struct Case {
    const char* name;
    const char* answer;
    void (*arrange)(SuspensionRig&) = nullptr;
    bool probed;
    bool suspended;
    bool hidden_later = false;  // a layout hides it after the list came
  };
  const Case cases[] = {
      {"loaded and idle", "1", [](SuspensionRig&) {}, true, true},
      {"only muted media", "1025", [](SuspensionRig&) {}, true, true},
      {"audible media in the page", "17", [](SuspensionRig&) {}, true, false},
      {"a typed form", "5", [](SuspensionRig&) {}, true, false},
      {"no helper", "256", [](SuspensionRig&) {}, true, false},
      {"shown", "1",
       [](SuspensionRig& s) { EXPECT_TRUE(s.probe.view().native.controller->put_IsVisible(true).succeeded()); },
       false, false, true},
      {"the browser hears sound", "1", [](SuspensionRig& s) { s.probe.world().set_playing_audio(*s.probe.web_view, true); },
       true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::thread([&c] {
      SuspensionRig rig(c.answer);
      c.arrange(rig);
      const std::size_t before = rig.probe.probes_run();
      rig.offer({kTab}, 4);
      EXPECT_EQ(rig.probe.probes_run(), before + (c.probed ? 1 : 0));
      EXPECT_EQ(rig.asleep(), c.suspended);
      EXPECT_EQ(rig.tables().suspended.contains(kTab), c.suspended);
      EXPECT_EQ(rig.probe.rig.host->inspection_excluded_views().contains(kTab), c.suspended);
      EXPECT_EQ(rig.tables().refused.contains(kTab), c.probed && !c.suspended);
      EXPECT_TRUE(rig.tables().in_flight.empty());
      EXPECT_TRUE(rig.refusals_heard().empty()) << "a first refusal is tried again before the shell hears it";
      if (c.hidden_later) {
        EXPECT_TRUE(rig.probe.view().native.controller->put_IsVisible(false).succeeded());
        refresh_suspension_candidates(rig.host(), rig.tables());
        rig.probe.world().run_until_idle();
        EXPECT_TRUE(rig.asleep()) << "the tab the list offered was not taken once it was hidden";
      }
      if (!c.suspended) return;
      // Left out of the next list, the view is woken; any other call on it would have woken it too.
      rig.offer({}, 5);
      EXPECT_FALSE(rig.asleep());
      EXPECT_TRUE(rig.tables().suspended.empty());
    }).join();
  }
}

TEST(TabSuspension, ASleepingTabIsKeptOutOfPageInspectionUntilItIsWokenOrRetired) {
  struct Case {
    const char* name;
    void (*leave)(SuspensionRig&) = nullptr;
  };
  const Case cases[] = {
      {"left out of the next list", [](SuspensionRig& s) { s.offer({}, 5); }},
      {"shown by a layout",
       [](SuspensionRig& s) {
         EXPECT_TRUE(s.probe.view().native.controller->put_IsVisible(true).succeeded());
         refresh_suspension_candidates(s.host(), s.tables());
         s.probe.world().run_until_idle();
       }},
      {"retired", [](SuspensionRig& s) { EXPECT_TRUE(retire_task_view(s.host(), kTab)); }},
  };
  static constexpr ViewKey kOtherTab{0x0197'0000'0000'0002, 2};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::thread([&c] {
      SuspensionRig rig("1");
      auto& excluded = rig.probe.rig.host->inspection_excluded_views();
      excluded.insert(kOtherTab);  // another view's exclusion is not the suspension's to lift
      rig.offer({kTab}, 4);
      ASSERT_TRUE(rig.asleep());
      EXPECT_TRUE(excluded.contains(kTab));
      c.leave(rig);
      EXPECT_FALSE(excluded.contains(kTab));
      EXPECT_TRUE(excluded.contains(kOtherTab));
    }).join();
  }
}

// Any call on a suspended view wakes it, and nothing tells the suspension: the page runs while the tab is counted
// asleep. The next run of the scheduler, or the wake check, finds it awake and takes it through the probe again.
TEST(TabSuspension, ATabWokenBehindItsSuspensionsBackIsAskedAgainAndSuspendedOnceFoundAwake) {
  struct Case {
    const char* name;
    void (*meanwhile)(SuspensionRig&) = nullptr;  // after the wake
    void (*sweep)(SuspensionRig&) = nullptr;
    bool suspended;
  };
  const auto layout = [](SuspensionRig& s) {
    refresh_suspension_candidates(s.host(), s.tables());
    s.probe.world().run_until_idle();
  };
  const auto check = [](SuspensionRig& s) {
    s.probe.world().loop().advance(kSuspensionWakeCheckInterval);
    s.probe.world().run_until_idle();
  };
  const auto nothing = [](SuspensionRig&) {};
  const Case cases[] = {
      {"the next layout", nothing, layout, true},
      {"the wake check", nothing, check, true},
      {"a woken page that now sounds",
       [](SuspensionRig& s) { s.probe.world().set_playing_audio(*s.probe.web_view, true); }, check, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::thread([&c, check] {
      SuspensionRig rig("1");
      rig.offer({kTab}, 4);
      ASSERT_TRUE(rig.asleep());
      const std::size_t probed = rig.probe.probes_run();
      std::optional<std::string> answered;
      ASSERT_TRUE(rig.probe.web_view->ExecuteScript("2", [&](wv::Hr, std::string text) { answered = std::move(text); })
                      .succeeded());
      rig.probe.world().run_until_idle();
      ASSERT_TRUE(answered.has_value());
      ASSERT_FALSE(rig.asleep()) << "the script call did not wake the view";
      c.meanwhile(rig);
      c.sweep(rig);
      EXPECT_EQ(rig.probe.probes_run(), probed + 2) << "the script and one probe, no more";
      EXPECT_EQ(rig.asleep(), c.suspended);
      EXPECT_EQ(rig.tables().suspended.contains(kTab), c.suspended) << "the record says other than the view";
      EXPECT_EQ(rig.probe.rig.host->inspection_excluded_views().contains(kTab), c.suspended);
      EXPECT_EQ(rig.tables().refused.contains(kTab), !c.suspended);
      EXPECT_EQ(rig.tables().wake_check.has_value(), c.suspended);
      // A view left sleeping is not asked again at the next checks.
      check(rig);
      EXPECT_EQ(rig.probe.probes_run(), probed + 2);
      rig.offer({}, 5);
      EXPECT_FALSE(rig.tables().wake_check) << "nothing is recorded asleep, yet the check still runs";
    }).join();
  }
}

TEST(TabSuspension, OnlyTheViewsCurrentTicketUnderItsLiveTargetMovesAnything) {
  struct Case {
    const char* name;
    SharedSuspensionProbe (*ticket)(SuspensionRig&, const SharedSuspensionProbe&) = nullptr;
    bool suspended;
  };
  const Case cases[] = {
      {"the current ticket", [](SuspensionRig&, const SharedSuspensionProbe& t) { return t; }, true},
      {"a copy that is not the view's",
       [](SuspensionRig&, const SharedSuspensionProbe& t) {
         auto other = std::make_shared<SuspensionProbe>();
         other->view = t->view;
         other->cell = t->cell;
         other->target = t->target;
         other->document = t->document;
         other->deadline = t->deadline;
         return other;
       },
       false},
      {"a ticket whose target ended",
       [](SuspensionRig&, const SharedSuspensionProbe& t) {
         t->target->store(false);
         return t;
       },
       false},
      {"a ticket already started",
       [](SuspensionRig&, const SharedSuspensionProbe& t) {
         t->started = true;
         return t;
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::thread([&c] {
      SuspensionRig rig("1");
      // The page's answer is held, so the ticket is still out when the case hands it in itself.
      rig.hold_answers();
      apply_suspension_candidates(rig.host(), rig.tables(), {kTab}, 4);
      ASSERT_TRUE(rig.tables().probes.contains(kTab));
      const SharedSuspensionProbe current = rig.tables().probes.at(kTab);
      const SharedSuspensionProbe handed = c.ticket(rig, current);
      begin_view_suspension(rig.host(), rig.tables(), handed, true);
      rig.probe.world().run_until_idle();
      EXPECT_EQ(rig.asleep(), c.suspended);
      // A ticket that is not current leaves the view's probe as it was: still in flight under its own ticket.
      EXPECT_EQ(rig.tables().in_flight.contains(kTab), !c.suspended);
      EXPECT_EQ(rig.tables().probes.contains(kTab), !c.suspended);
      EXPECT_TRUE(rig.tables().refused.empty());
    }).join();
  }
}

TEST(TabSuspension, ARefusedTabIsTriedOnceMoreAfter30SecondsThenStaysAwakeAndTheShellHearsIt) {
  std::thread([] {
    SuspensionRig rig("5");
    rig.offer({kTab}, 4);
    ASSERT_TRUE(rig.tables().refused.contains(kTab));
    const std::size_t first = rig.probe.probes_run();
    rig.probe.world().loop().advance(kSuspensionRetryDelay - std::chrono::seconds(1));
    rig.probe.world().run_until_idle();
    EXPECT_EQ(rig.probe.probes_run(), first);
    testing::internal::CaptureStderr();
    rig.probe.world().loop().advance(std::chrono::seconds(1));
    rig.probe.world().run_until_idle();
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(rig.probe.probes_run(), first + 1);
    EXPECT_NE(said.find(kResumeRefusedLine), std::string::npos) << said;
    EXPECT_EQ(rig.refusals_heard(), std::vector<std::uint64_t>{4});
    EXPECT_FALSE(rig.asleep());
    // Refused for good: no later retry asks the page again.
    rig.probe.world().loop().advance(2 * kSuspensionRetryDelay);
    rig.probe.world().run_until_idle();
    EXPECT_EQ(rig.probe.probes_run(), first + 1);
  }).join();
}

TEST(TabSuspension, APageThatDoesNotAnswerWithinTwoSecondsIsRefusedAndItsLateAnswerSuspendsNothing) {
  std::thread([] {
    SuspensionRig rig("1");
    rig.hold_answers();
    rig.offer({kTab}, 4);
    rig.probe.world().loop().advance(kSuspensionProbeLimit);
    rig.probe.world().run_until_idle();
    EXPECT_TRUE(rig.tables().refused.contains(kTab));
    EXPECT_TRUE(rig.tables().stale.contains(kTab));
    EXPECT_TRUE(rig.tables().in_flight.empty());
    rig.answer_again();
    rig.probe.world().run_until_idle();
    EXPECT_FALSE(rig.asleep());
    EXPECT_TRUE(rig.tables().stale.empty());
    EXPECT_TRUE(rig.refusals_heard().empty());
  }).join();
}

// ---- Browsing data ------------------------------------------------------------------------------------------------

constexpr ViewKey kOtherProfile{0x9000, 2};

// Runs one browsing-data request through the bodies and lets the fake answer it.
std::vector<BrowsingDataOutcome> browsing_data(Rig& rig, BrowsingDataCall call, ViewKey profile = kProfile,
                                               ProfileStorageKind storage = {}) {
  std::vector<BrowsingDataOutcome> answers;
  PortCall port_call;
  port_call.profile = profile;
  port_call.payload = PortPayload::of(BrowsingDataRequest{
      storage, profile, std::move(call),
      arm_browsing_data_reply([&answers](BrowsingDataOutcome outcome) { answers.push_back(std::move(outcome)); })});
  rig.run(14, std::move(port_call), false);
  return answers;
}

std::shared_ptr<wv::CookieManager> tab_cookies(Rig& rig) {
  auto second = rig.host->views().at(kTab).web_view->as_WebView_2();
  return *(*second)->get_CookieManager();
}

void add_cookie(wv::CookieManager& manager, std::string name, std::string domain) {
  auto cookie = manager.CreateCookie(std::move(name), "v", std::move(domain), "/");
  ASSERT_TRUE(cookie.has_value());
  ASSERT_EQ(manager.AddOrUpdateCookie(*cookie), wv::S_OK);
}

std::optional<std::uint8_t> failure_of(const std::vector<BrowsingDataOutcome>& answers) {
  if (answers.size() != 1 || !answers[0].failure) return std::nullopt;
  return static_cast<std::uint8_t>(*answers[0].failure);
}

TEST(BrowsingDataTask, TheMaskIsTheUnionOfTheFlagsKinds) {
  const struct {
    ClearDataCall call;
    std::uint32_t mask;
  } cases[] = {
      {{false, false, false, {}}, 0},
      {{true, false, false, {}}, 4'096},
      {{false, true, false, {}}, 32'863},
      {{false, false, true, {}}, 256},
      {{true, true, true, {}}, 4'096u | 32'863u | 256u},
  };
  for (const auto& c : cases) EXPECT_EQ(browsing_data_mask(c.call), c.mask);
}

TEST(BrowsingDataTask, AClearRunsThroughTheProfilesTabAndAnswersOnceFromTheCompletion) {
  struct Case {
    const char* name;
    ClearDataCall call;
    void (*fault)(Rig&) = nullptr;
    std::vector<std::string> clears;  // the fake's clearing lines
    std::optional<std::uint8_t> failure;
    bool range_ignored;
  };
  const Case cases[] = {
      {"nothing chosen is done without a call", {false, false, false, {}}, {}, {}, std::nullopt, false},
      {"all time clears the union", {true, true, true, {}}, {},
       {"profile  ClearBrowsingData kinds=37215"}, std::nullopt, false},
      {"a start time reaches a day past now, to the fraction of a second", {false, true, false, 1'767'000'000.0}, {},
       {"profile  ClearBrowsingDataInTimeRange kinds=32863 from=1767000000.000000 to=1767312000.500000"},
       std::nullopt, true},
      {"a refused call is failure 2",
       {false, false, true, {}},
       [](Rig& rig) { rig.builder->world.fail_call("ClearBrowsingData", 1, wv::E_FAIL, fake::FailAt::call); }, {},
       2, false},
      {"a call that fails later is failure 2 from its completion",
       {false, false, true, {}},
       [](Rig& rig) { rig.builder->world.fail_call("ClearBrowsingData", 1, wv::E_FAIL); }, {}, 2, false},
      {"a view without the profile interface is failure 0",
       {false, false, true, {}},
       [](Rig& rig) { rig.builder->world.withhold(fake::Interface::WebView_13); }, {}, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.create("https://one.test/");
    rig.builder->world.clock().set_wall_now(
        nomvel::platform::Clock::wall_time_point{std::chrono::milliseconds(1'767'225'600'500)});
    rig.host->view_tasks().clock = &rig.builder->world.clock();
    if (c.fault) c.fault(rig);
    const std::size_t built = rig.builder->built_paths.size();
    const auto answers = browsing_data(rig, c.call);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(failure_of(answers), c.failure);
    EXPECT_EQ(answers[0].range_ignored, c.range_ignored);
    EXPECT_EQ(trace_with(rig, "ClearBrowsingData"), c.clears);
    EXPECT_EQ(rig.builder->built_paths.size(), built);  // the tab served: no hidden view
  }
}

TEST(BrowsingDataTask, AProfileRefusedByItsKindIsAnsweredWithoutTouchingAnything) {
  const struct {
    const char* name;
    ProfileStorageKind created;  // the kind the profile's tab was made with
    ProfileStorageKind storage;
    bool block;
    std::uint8_t failure;
  } cases[] = {
      {"a private profile", ProfileStorageKind{2, 0}, ProfileStorageKind{2, 0}, false, 1},
      {"a kind other than the registered one", ProfileStorageKind{2, 0}, ProfileStorageKind{}, false, 1},
      {"a blocked profile", ProfileStorageKind{}, ProfileStorageKind{}, true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.create("https://one.test/", PortPayload::of(ViewCreateOptions{c.created, std::nullopt, {}}));
    if (c.block) rig.host->view_construction().tombstoned.insert(kProfile);
    const auto answers = browsing_data(rig, ClearDataCall{true, true, true, {}}, kProfile, c.storage);
    EXPECT_EQ(failure_of(answers), c.failure);
    EXPECT_TRUE(trace_with(rig, "ClearBrowsingData").empty());
    EXPECT_EQ(rig.builder->built_paths.size(), 1u);
  }
}

TEST(BrowsingDataTask, AProfileWithoutATabGetsOneHiddenBlankViewKeptForItUntilAnotherProfileNeedsIt) {
  Rig rig;
  rig.host->content_policy().profiles[kOtherProfile].generation = 1;
  // Both profiles ran a browser: their tabs are gone, their environments stay.
  rig.create("https://one.test/");
  rig.registration->store(false);
  rig.on_view(29);
  constexpr ViewKey kOtherTab{0x0197'0000'0000'0009, 9};
  PortCall other;
  other.view = kOtherTab;
  other.profile = kOtherProfile;
  other.text = "https://two.test/";
  PortTask task{16, std::move(other), std::make_shared<std::atomic<bool>>(true)};
  rig.host->port_tasks()->run_port_task(*rig.host, task);
  rig.builder->world.run_until_idle();
  PortCall close;
  close.view = kOtherTab;
  rig.run(29, std::move(close), false);
  ASSERT_TRUE(rig.host->view_tasks().views.empty());
  ASSERT_EQ(rig.builder->built_paths.size(), 2u);

  auto& slot = rig.host->view_tables().browsing_data_view;
  EXPECT_EQ(failure_of(browsing_data(rig, ClearDataCall{false, false, true, {}})), std::nullopt);
  ASSERT_TRUE(slot.has_value());
  EXPECT_EQ(slot->profile, kProfile);
  EXPECT_EQ(slot->view.web_view->get_Source().value_or(""), "about:blank");
  EXPECT_EQ(slot->uses(), 0u);  // the completion let go of it
  ASSERT_EQ(rig.builder->built_paths.size(), 3u);
  EXPECT_EQ(rig.builder->built_paths[2], rig.builder->built_paths[0]);  // in the profile's own folder
  // Nothing of it reached the shell: no tab exists for it.
  EXPECT_EQ(rig.kinds(), (std::vector{Kind::RendererGone, Kind::RendererGone}));

  EXPECT_EQ(failure_of(browsing_data(rig, ClearDataCall{false, true, false, {}})), std::nullopt);
  EXPECT_EQ(rig.builder->built_paths.size(), 3u);  // reused
  const std::weak_ptr<wv::Controller> first = slot->view.controller;

  EXPECT_EQ(failure_of(browsing_data(rig, ClearDataCall{false, true, false, {}}, kOtherProfile)), std::nullopt);
  EXPECT_EQ(rig.builder->built_paths.size(), 4u);  // rebuilt for the other profile
  EXPECT_EQ(slot->profile, kOtherProfile);
  EXPECT_TRUE(first.expired());
  EXPECT_EQ(trace_with(rig, "ClearBrowsingData").size(), 3u);

  // While a clear still runs through it, another profile's clear finds no view.
  std::vector<BrowsingDataOutcome> running;
  PortCall still_running;
  still_running.profile = kOtherProfile;
  still_running.payload = PortPayload::of(BrowsingDataRequest{
      {}, kOtherProfile, ClearDataCall{false, false, true, {}},
      arm_browsing_data_reply([&running](BrowsingDataOutcome outcome) { running.push_back(std::move(outcome)); })});
  PortTask running_task{14, std::move(still_running), std::nullopt};
  rig.host->port_tasks()->run_port_task(*rig.host, running_task);
  EXPECT_EQ(slot->uses(), 1u);
  EXPECT_EQ(failure_of(browsing_data(rig, ClearDataCall{false, false, true, {}})), 0);
  ASSERT_EQ(running.size(), 1u);
  EXPECT_FALSE(running[0].failure.has_value());
  EXPECT_EQ(slot->profile, kOtherProfile);
  EXPECT_EQ(rig.builder->built_paths.size(), 4u);

  // The teardown takes it with the tabs.
  std::thread([&] { retire_views_and_tear_down(*rig.host); }).join();
  EXPECT_FALSE(slot.has_value());
}

TEST(BrowsingDataTask, AProfileTheHostCannotBuildForIsUnavailable) {
  struct Case {
    const char* name;
    void (*arrange)(Rig&) = nullptr;
  };
  const Case cases[] = {
      {"no native record of the profile", [](Rig&) {}},
      {"a refused construction",
       [](Rig& rig) {
         rig.create("https://one.test/");
         rig.registration->store(false);
         rig.on_view(29);
         rig.host->view_construction().ledger.poison();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    c.arrange(rig);
    const std::size_t built = rig.builder->built_paths.size();
    testing::internal::CaptureStderr();
    const auto answers = browsing_data(rig, ClearDataCall{true, false, false, {}});
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(failure_of(answers), 0);
    EXPECT_FALSE(rig.host->view_tables().browsing_data_view.has_value());
    EXPECT_EQ(rig.builder->built_paths.size(), built);
  }
}

TEST(BrowsingDataTask, ListingSitesAnswersTheDistinctCookieHostsWithinItsBound) {
  Rig rig;
  rig.create("https://one.test/");
  const auto manager = tab_cookies(rig);
  add_cookie(*manager, "a", ".one.test");
  add_cookie(*manager, "b", "one.test");
  add_cookie(*manager, "c", "two.test");
  auto answers = browsing_data(rig, ListSitesCall{});
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_FALSE(answers[0].failure.has_value());
  auto sites = answers[0].sites;
  std::ranges::sort(sites);
  EXPECT_EQ(sites, (std::vector<std::string>{"one.test", "two.test"}));
  EXPECT_FALSE(answers[0].sites_partial);

  for (std::size_t i = 0; i < kMaxListedSiteHosts + 1; ++i) {
    add_cookie(*manager, "n", "h" + std::to_string(i) + ".test");
  }
  answers = browsing_data(rig, ListSitesCall{});
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].sites.size(), kMaxListedSiteHosts);
  EXPECT_TRUE(answers[0].sites_partial);

}

TEST(BrowsingDataTask, ACookieReadThatCannotStartIsUnavailableAndOneThatFailsIsAFailedCall) {
  const struct {
    wv::Hr hr;
    fake::FailAt at;
    std::uint8_t failure;
  } cases[] = {{wv::E_FAIL, fake::FailAt::call, 0}, {wv::E_FAIL, fake::FailAt::completion, 2}};
  for (const auto& c : cases) {
    for (BrowsingDataCall call :
         {BrowsingDataCall{ListSitesCall{}}, BrowsingDataCall{ForgetSiteCall{"one.test", {}}}}) {
      Rig rig;
      rig.create("https://one.test/");
      rig.builder->world.fail_call("GetCookies", 1, c.hr, c.at);
      EXPECT_EQ(failure_of(browsing_data(rig, std::move(call))), c.failure);
    }
  }
}

TEST(BrowsingDataTask, ForgettingASiteDeletesItsCookiesAndClearsEachOriginOnce) {
  Rig rig;
  rig.create("https://one.test/");
  std::vector<std::string> cleared;
  rig.builder->world.cdp().on("Storage.clearDataForOrigin",
                              [&](const fake::CdpCall& call) -> std::expected<nlohmann::json, fake::CdpError> {
                                EXPECT_EQ(call.params.at("storageTypes"), kClearedOriginStorageTypes);
                                cleared.push_back(call.params.at("origin").get<std::string>());
                                return nlohmann::json::object();
                              });
  const auto manager = tab_cookies(rig);
  add_cookie(*manager, "a", ".one.test");
  add_cookie(*manager, "b", "www.one.test");
  add_cookie(*manager, "c", "two.test");
  const auto answers =
      browsing_data(rig, ForgetSiteCall{"one.test", {"https://one.test:8443", "https://two.test", "https://one.test/a"}});
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_FALSE(answers[0].failure.has_value());
  EXPECT_FALSE(answers[0].partly);
  std::ranges::sort(cleared);
  // A visited origin goes as it is (a text that is no origin not at all); the domain and each cookie's domain go as
  // both schemes' origins.
  EXPECT_EQ(cleared, (std::vector<std::string>{"http://one.test", "http://www.one.test", "https://one.test",
                                               "https://one.test:8443", "https://www.one.test"}));
  std::vector<std::string> left;
  ASSERT_EQ(manager->GetCookies("", [&](wv::Hr, std::vector<wv::Cookie> cookies) {
    for (const auto& cookie : cookies) left.push_back(cookie.name);
  }), wv::S_OK);
  rig.builder->world.run_until_idle();
  EXPECT_EQ(left, std::vector<std::string>{"c"});

  // An origin whose clear fails leaves the forget partly done.
  add_cookie(*manager, "d", "one.test");
  rig.builder->world.cdp().on("Storage.clearDataForOrigin",
                              [](const fake::CdpCall&) -> std::expected<nlohmann::json, fake::CdpError> {
                                return std::unexpected(fake::CdpError{-32000, "refused"});
                              });
  const auto partly = browsing_data(rig, ForgetSiteCall{"one.test", {}});
  ASSERT_EQ(partly.size(), 1u);
  EXPECT_TRUE(partly[0].partly);
}

// ---- The window operations on a browser window's stage ----------------------------------------------------------

// The drop indicator, the resize guide and the sidebar card of a registered window are drawn by its stage; a window
// never registered has no stage and the operation does nothing there. None of them reaches the other bodies.
TEST(ViewPortTaskBodies, TheDropIndicatorResizeGuideAndSidebarCardAreDrawnOnTheWindowsStage) {
  namespace w32 = nomvel::platform::win32;
  static constexpr std::uint64_t kWindow = 3;
  std::thread([] {
    Rig rig;
    w32::FakeDisplay display{rig.builder->world.loop()};
    w32::WindowSystem windows{rig.builder->world.loop(), display};
    const nomvel::webview_host::HostWindowsScope scope(windows);
    StageWindows stage_windows(windows);
    const StageWindowsBinding stage_binding(stage_windows);
    const NativeTimerBinding timers(windows);
    windows.RegisterClassW(w32::WNDCLASSW{[](w32::HWND, w32::UINT, w32::WPARAM, w32::LPARAM) -> w32::LRESULT {
                                            return 0;
                                          },
                                          u"StageOperationsWindow"});
    const w32::HWND window =
        windows.CreateWindowExW(0, u"StageOperationsWindow", u"", w32::WS_VISIBLE, 0, 0, 1200, 800, w32::kNoWindow);
    ASSERT_EQ(rig.bodies->register_window(kWindow, window), kTargetAnswerDone);
    const StageRef stage = rig.bodies->stage_of_window(kWindow);
    ASSERT_TRUE(stage);
    ASSERT_TRUE(apply_window_content_layout(
        stage, WindowContentLayout{nomvel::core::SplitTree::leaf(nomvel::core::ids::ItemId::generate()),
                                   StageFrame{0, 80, 1200, 720}}));
    const auto run = [&](std::uint8_t operation, std::uint64_t of_window, PortPayload payload, std::uint8_t mode = 0,
                         bool flag = false) {
      PortCall call;
      call.window = of_window;
      call.payload = std::move(payload);
      call.action = mode;
      call.flag = flag;
      rig.run(operation, std::move(call), false);
    };
    const auto indicator_shown = [&] {
      const auto s = stage->try_borrow();
      return s->indicator_window.has_value() && windows.IsWindowVisible(*s->indicator_window) != 0;
    };

    struct Step {
      const char* name;
      std::uint8_t operation;
      std::uint64_t window;
      PortPayload payload;
      std::uint8_t mode = 0;
      bool flag = false;
      int wait_ms = 0;
      bool indicator = false;  // the indicator window is up afterwards
      bool solid = false;      // drawn in the solid style
      std::uint64_t card = 0;  // the stage's sidebar card state afterwards
    };
    const IndicatorRequest over_right{StageFrame{600, 0, 600, 720}, kTab, StageOffset{-300, 0}};
    std::vector<Step> steps;
    steps.push_back({"the resize guide is drawn at once", 32, kWindow,
                     PortPayload::of(SolidIndicator{StageFrame{327, 80, 2, 720}}), 0, false, 0, true, true});
    steps.push_back({"and hidden", 32, kWindow, PortPayload::of(SolidIndicator{}), 0, false, 0, false});
    steps.push_back({"a drop target waits its dwell", 31, kWindow,
                     PortPayload::of(std::optional<IndicatorRequest>(over_right)), 0, false, 100, false});
    steps.push_back({"then shows", 31, kWindow, PortPayload::of(std::optional<IndicatorRequest>(over_right)), 0,
                     false, 500, true, false});
    steps.push_back({"and hides once no target is left", 31, kWindow,
                     PortPayload::of(std::optional<IndicatorRequest>()), 0, false, 500, false});
    steps.push_back({"the card opens", 33, kWindow, PortPayload::of(SidebarCardGeometry{8, 8, 320, 784}), 1, false,
                     0, false, false, 1});
    steps.push_back({"a window never registered has no stage", 32, 9,
                     PortPayload::of(SolidIndicator{StageFrame{327, 80, 2, 720}}), 0, false, 0, false, false, 1});
    steps.push_back({"nor a card", 33, 9, PortPayload::of(SidebarCardGeometry{8, 8, 320, 784}), 0, false, 0, false,
                     false, 1});
    steps.push_back({"the card closes", 33, kWindow, PortPayload::of(SidebarCardGeometry{8, 8, 320, 784}), 0, false,
                     0, false, false, 0});
    for (Step& step : steps) {
      SCOPED_TRACE(step.name);
      run(step.operation, step.window, std::move(step.payload), step.mode, step.flag);
      for (int waited = 0; waited < step.wait_ms; waited += 10) {
        rig.builder->world.advance(std::chrono::milliseconds(10));
      }
      EXPECT_EQ(indicator_shown(), step.indicator);
      if (step.indicator) EXPECT_EQ(stage->try_borrow()->indicator_solid, step.solid);
      EXPECT_EQ(stage->try_borrow()->sidebar_card_state, step.card);
      if (step.card != 0) EXPECT_EQ(stage->try_borrow()->sidebar_card.width, 320);
    }
    EXPECT_TRUE(rig.others->operations.empty());
    EXPECT_EQ(rig.bodies->unregister_window(kWindow), kTargetAnswerDone);
    EXPECT_FALSE(rig.bodies->stage_of_window(kWindow));
  }).join();
}

// ---- Moving a tab's view between browser windows ------------------------------------------------------------------

namespace w32 = nomvel::platform::win32;


// A tab built as a child of a parking window of the fake window system and presented in the first of two registered
// browser windows; the move is then asked for through the port's operation.
TEST(ViewPortTaskBodies, ATabsViewMovesIntoAnotherRegisteredWindowAndTheCallerHearsTheOutcomeOnce) {
  static constexpr std::uint64_t kFirst = 1;
  static constexpr std::uint64_t kSecond = 2;
  static constexpr std::uint64_t kUnregistered = 9;
  static constexpr ViewKey kNeverCreated{0x0197'0000'0000'0009, 9};
  enum class Parent { First, Second, Unproven };
  struct Case {
    const char* name;
    std::uint64_t window;
    void (*arrange)(Rig&, w32::WindowSystem&, w32::HWND first, w32::HWND second) = nullptr;
    std::uint8_t outcome;
    Parent parent;  // the view's container's parent afterwards
    ViewKey view = kTab;
    // Whether the first window's stage shows the view in fullscreen afterwards.
    bool fullscreen = false;
  } const cases[] = {
      {"into the other window", kSecond, {}, kTransferDone, Parent::Second},
      {"into the window it is in", kFirst, {}, kTransferDone, Parent::First},
      {"into a window never registered", kUnregistered, {}, kTransferRefused, Parent::First},
      {"a view whose controller was closed under it", kSecond,
       [](Rig& rig, w32::WindowSystem&, w32::HWND, w32::HWND) {
         ASSERT_EQ(rig.host->view_tasks().views.at(kTab).native.controller->Close(), wv::S_OK);
       },
       kTransferRefused, Parent::First},
      {"a request whose registration ended", kSecond,
       [](Rig& rig, w32::WindowSystem&, w32::HWND, w32::HWND) { rig.registration->store(false); }, kTransferGone,
       Parent::First},
      {"a view that was never created", kSecond, {}, kTransferGone, Parent::First, kNeverCreated},
      {"into a window that is gone: back in the old one", kSecond,
       [](Rig&, w32::WindowSystem& windows, w32::HWND, w32::HWND second) { windows.DestroyWindow(second); },
       kTransferRolledBack, Parent::First},
      {"in fullscreen into a window that is gone: back in the old one, whose stage shows it in fullscreen again",
       kSecond,
       [](Rig& rig, w32::WindowSystem& windows, w32::HWND, w32::HWND second) {
         auto& world = rig.builder->world;
         world.set_full_screen(*rig.host->views().at(kTab).web_view, true);
         world.run_until_idle();
         PortCall layout;
         layout.window = kFirst;
         layout.views = {kTab};
         layout.payload = PortPayload::of(ContentLayoutPanes{{nomvel::core::SplitRect{0, 0, 100, 100}}, {}, {}});
         rig.run(30, std::move(layout), false);
         windows.DestroyWindow(second);
       },
       kTransferRolledBack, Parent::First, kTab, true},
      {"with both windows gone: the host fails", kSecond,
       [](Rig&, w32::WindowSystem& windows, w32::HWND first, w32::HWND second) {
         windows.DestroyWindow(second);
         windows.DestroyWindow(first);
       },
       kTransferHostFailed, Parent::Unproven},
  };
  for (const Case& c : cases) {
    std::thread([&c] {
      SCOPED_TRACE(c.name);
      // The browser windows get their stages, which lay the tab's container out, as the program's do; the host's
      // parking window is a window of the same system.
      ParkingWindows w;
      Rig rig(reparent_placer, {}, {}, [&w](FakeLayerBuilder& builder) { return w.open(builder); });
      w32::WindowSystem& windows = *w.windows;
      const w32::HWND first = w.browser;
      const w32::HWND second = w.top();
      const w32::HWND& container = w.container;
      ASSERT_EQ(rig.bodies->register_window(kFirst, first), kTargetAnswerDone);
      ASSERT_EQ(rig.bodies->register_window(kSecond, second), kTargetAnswerDone);
      rig.create("https://one.test/", PortPayload::of(ViewCreateOptions{{}, kFirst, {}}));
      ASSERT_TRUE(rig.bodies->presented(kTab));
      ASSERT_EQ(windows.GetParent(container), first);

      if (c.arrange) c.arrange(rig, windows, first, second);
      std::vector<std::uint8_t> answers;
      PortCall call;
      call.view = c.view;
      call.window = c.window;
      call.reply = ByteReply([&answers](std::uint8_t outcome) { answers.push_back(outcome); });
      rig.run(18, std::move(call));
      EXPECT_EQ(answers, std::vector{c.outcome});
      if (c.parent != Parent::Unproven) {
        EXPECT_EQ(windows.GetParent(container), c.parent == Parent::First ? first : second);
      }
      const bool failed = c.outcome == kTransferHostFailed;
      EXPECT_EQ(rig.failures, failed ? std::vector<std::string>{std::string(kTransferRestoreFailed)}
                                     : std::vector<std::string>{});
      EXPECT_EQ(host_closed(), failed);
      EXPECT_TRUE(rig.others->operations.empty());
      // The view is on the stage of the window it ended in, and on that stage alone.
      if (c.view == kTab && c.outcome != kTransferHostFailed) {
        const StageRef in_first = rig.bodies->stage_of_window(kFirst);
        ASSERT_TRUE(in_first);
        const bool second_alive = windows.IsWindow(second) != 0;
        const StageRef in_second = second_alive ? rig.bodies->stage_of_window(kSecond) : nullptr;
        const bool ends_first = c.parent == Parent::First;
        EXPECT_EQ(is_view_on_stage(in_first, kTab), ends_first);
        if (in_second) EXPECT_EQ(is_view_on_stage(in_second, kTab), !ends_first);
        const auto fullscreen_view = in_first->try_borrow()->fullscreen_view;
        EXPECT_EQ(fullscreen_view == std::optional(kTab), c.fullscreen);
        // The window it ended in lays it out from now on.
        EXPECT_EQ(rig.host->view_tasks().view_windows.at(kTab), ends_first ? kFirst : kSecond);
      }
      // The views go while the window system they live in is still there.
      retire_views_and_tear_down(*rig.host);
    }).join();
  }
}

// ---- Profile erasure ---------------------------------------------------------------------------------------------

// An erasure record of `kProfile` whose caller counts its answers; the timed-out one arrives on a thread of its own.
struct ErasureCaller {
  std::mutex mutex;
  std::condition_variable answered;
  std::vector<std::uint8_t> outcomes;
  SharedProfileErasure record = std::make_shared<ProfileErasure>(
      new_caller_sink(), new_view_registry(), nullptr, std::make_shared<std::atomic<bool>>(true),
      [this](std::uint8_t outcome) {
        // Notified under the lock: the caller may end the moment it sees the outcome, and the answer's own thread
        // must not touch the condition after that.
        std::lock_guard lock(mutex);
        outcomes.push_back(outcome);
        answered.notify_all();
      });
  std::vector<std::uint8_t> first_answer() {
    std::unique_lock lock(mutex);
    answered.wait(lock, [this] { return !outcomes.empty(); });
    return outcomes;
  }
};

void run_erasure(Rig& rig, const SharedProfileErasure& erasure) {
  PortCall call;
  call.profile = kProfile;
  call.payload = PortPayload::of(erasure);
  rig.run(92, std::move(call), false);
}

TEST(ProfileErasureTask, TheProfilesTabAndSpareAreRetiredItsFolderRemovedAndTheOutcomeAnsweredOnce) {
  enum class Entry : std::uint8_t { Folder, None, File };
  struct Case {
    Entry entry;
    std::uint8_t outcome;
  };
  for (const Case c : {Case{Entry::Folder, kErasureOutcomeErased}, Case{Entry::None, kErasureOutcomeErased},
                       Case{Entry::File, kErasureOutcomeNotErased}}) {
    SCOPED_TRACE(static_cast<int>(c.entry));
    Rig rig;
    rig.create("https://one.test/");
    rig.keep_spare();
    ASSERT_TRUE(rig.in_every_table());
    ASSERT_TRUE(rig.host->view_tasks().spare.has_value());
    ASSERT_EQ(rig.builder->built_paths.size(), 2u);
    const std::filesystem::path folder = rig.builder->built_paths[0];
    ASSERT_EQ(folder.parent_path(), rig.host->view_construction().persistent_data_root);
    std::filesystem::create_directories(folder / "Default" / "Local Storage");
    {
      std::ofstream(folder / "Default" / "Cookies") << "site data";
    }
    // The profile's browser keeps its caches in a home beside the data folder.
    const std::filesystem::path home = nomvel::platform::browser_home_path(folder.string());
    std::filesystem::create_directories(home / "cache");
    {
      std::ofstream(home / "cache" / "entry") << "cached page";
    }
    if (c.entry != Entry::Folder) std::filesystem::remove_all(folder);
    if (c.entry == Entry::File) std::ofstream(folder) << "not the profile's folder";

    // The class book is full: only a proven erasure makes room for a new profile.
    ViewConstructionTables& tables = rig.host->view_construction();
    ASSERT_TRUE(tables.persistence.contains(kProfile));
    for (std::uint64_t n = 0; tables.persistence.size() < kPersistenceRegistryCapacity; ++n) {
      ASSERT_TRUE(register_profile_persistence(tables, ProfileStorageKind{2, 0}, ViewKey{77, n}));
    }
    ASSERT_FALSE(register_profile_persistence(tables, ProfileStorageKind{2, 0}, ViewKey{78, 1}));

    ErasureCaller caller;
    run_erasure(rig, caller.record);
    EXPECT_EQ(register_profile_persistence(tables, ProfileStorageKind{2, 0}, ViewKey{78, 1}),
              c.outcome == kErasureOutcomeErased);
    EXPECT_FALSE(rig.host->view_tasks().views.contains(kTab));
    EXPECT_FALSE(rig.host->views().contains(kTab));
    EXPECT_FALSE(rig.host->reports().views.contains(kTab));
    EXPECT_FALSE(rig.host->view_tasks().spare.has_value());
    EXPECT_EQ(rig.host->view_construction().ledger.held(ReservationClass::Tab), 0u);
    EXPECT_FALSE(rig.host->view_construction().captured_environments.contains(kProfile));
    EXPECT_EQ(std::filesystem::exists(folder), c.entry == Entry::File);
    EXPECT_FALSE(std::filesystem::exists(home)) << "the browser's home goes with its profile";
    EXPECT_TRUE(std::filesystem::is_directory(rig.host->view_construction().persistent_data_root));
    // A second run of the task finds the erasure answered: the caller heard one outcome.
    run_erasure(rig, caller.record);
    EXPECT_EQ(caller.first_answer(), std::vector{c.outcome});
    EXPECT_TRUE(rig.others->operations.empty());
  }
}

TEST(ProfileErasureTask, TheHiddenBrowsingDataViewOfTheProfileGoesWithIt) {
  Rig rig;
  rig.create("https://one.test/");
  rig.registration->store(false);
  rig.on_view(29);
  EXPECT_EQ(failure_of(browsing_data(rig, ClearDataCall{false, false, true, {}})), std::nullopt);
  ASSERT_TRUE(rig.host->view_tables().browsing_data_view.has_value());
  ErasureCaller caller;
  run_erasure(rig, caller.record);
  EXPECT_FALSE(rig.host->view_tables().browsing_data_view.has_value());
  EXPECT_FALSE(std::filesystem::exists(rig.builder->built_paths[0]));
  EXPECT_EQ(caller.first_answer(), std::vector{kErasureOutcomeErased});
}

TEST(ProfileErasureTask, TheWatchdogLetsAnAnsweredErasureGoAndTimesOutOneWhoseTaskNeverRuns) {
  nomvel::platform::ManualClock clock;
  ThreadErasureWatchdog watchdog(clock);
  Rig rig;
  rig.create("https://one.test/");

  ErasureCaller answered;
  watchdog.start(answered.record);
  ASSERT_TRUE(clock.await_waiters(1));
  run_erasure(rig, answered.record);
  EXPECT_TRUE(watchdog.join(answered.record, nomvel::platform::Clock::time_point::max()));
  EXPECT_EQ(answered.first_answer(), std::vector{kErasureOutcomeErased});

  ErasureCaller stranded;
  watchdog.start(stranded.record);
  ASSERT_TRUE(clock.await_waiters(1));
  clock.advance(kErasureWatchdogLimit);
  EXPECT_TRUE(watchdog.join(stranded.record, nomvel::platform::Clock::time_point::max()));
  EXPECT_EQ(stranded.first_answer(), std::vector{kErasureOutcomeTimedOut});
  // The task running after the timeout changes nothing for either caller.
  run_erasure(rig, stranded.record);
  EXPECT_EQ(stranded.first_answer(), std::vector{kErasureOutcomeTimedOut});
  EXPECT_EQ(answered.first_answer(), std::vector{kErasureOutcomeErased});
}

// The main loop an erasure's worker answers through: what reaches it runs on the thread that takes it.
struct QueuedMainLoop final : MainLoopDispatcher {
  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<MainLoopClosure> closures;
  bool refuse = false;
  bool run_on_main_loop(MainLoopClosure closure) override {
    std::lock_guard lock(mutex);
    if (refuse) return false;
    closures.push_back(std::move(closure));
    arrived.notify_all();
    return true;
  }
  // Waits for the next hop and runs it here.
  void run_next() {
    MainLoopClosure next;
    {
      std::unique_lock lock(mutex);
      arrived.wait(lock, [this] { return !closures.empty(); });
      next = std::move(closures.front());
      closures.erase(closures.begin());
    }
    next();
  }
};

TEST(ProfileErasureTask, AProfileWhoseBrowserRunsIsClearedThroughItThenLosesItsFolderOnceTheBrowserHasEnded) {
  enum class Clear : std::uint8_t { Answered, CompletionFails, CannotStart };
  // What the exit observer of the profile's browser holds when the deletion is armed on it.
  enum class Observer : std::uint8_t { Waiting, ExitObserved, OtherProcessEnded, OrderArmed };
  struct Case {
    const char* name;
    bool browser_ends_with_environment;
    Clear clear;
    bool loop_refuses;
    std::uint8_t outcome;
    Observer observer = Observer::Waiting;
  } const cases[] = {
      {"the browser ends with its environment", true, Clear::Answered, false, kErasureOutcomeErased},
      {"the browser outlives its environment", false, Clear::Answered, false, kErasureOutcomeErased},
      {"the clear fails", true, Clear::CompletionFails, false, kErasureOutcomeErased},
      {"the clear cannot start", true, Clear::CannotStart, false, kErasureOutcomeErased},
      {"the main loop refuses the worker's answer", true, Clear::Answered, true, kErasureOutcomeNotErased},
      {"the browser's exit was observed during the clear", true, Clear::Answered, false, kErasureOutcomeErased,
       Observer::ExitObserved},
      {"the observer heard another process end", true, Clear::Answered, false, kErasureOutcomeNotErased,
       Observer::OtherProcessEnded},
      {"a deletion order is armed already", true, Clear::Answered, false, kErasureOutcomeNotErased,
       Observer::OrderArmed},
  };
  for (const Case& c : cases) {
    std::thread([&c] {
      SCOPED_TRACE(c.name);
      // The host is installed on this thread, so that the erasure's later steps can be posted to it.
      Rig rig([](TaskView&, const TabPlacement&) { return true; });
      rig.create("https://one.test/");
      ASSERT_TRUE(rig.in_every_table());
      ASSERT_FALSE(rig.builder->built_paths.empty());
      const std::filesystem::path folder = rig.builder->built_paths[0];
      std::filesystem::create_directories(folder / "Default");
      std::ofstream(folder / "Default" / "Cookies") << "site data";
      const std::filesystem::path home = nomvel::platform::browser_home_path(folder.string());
      std::filesystem::create_directories(home / "cache");

      // The profile's browser is a real process, which the environment ends when it is let go (or not).
      nomvel::platform::SleepingChild browser;
      ASSERT_NE(browser.identity().pid, 0);
      ViewConstructionTables& tables = rig.host->view_construction();
      const auto captured = tables.captured_environments.find(kProfile);
      ASSERT_NE(captured, tables.captured_environments.end());
      auto environment = captured->second.environment;
      const bool ends = c.browser_ends_with_environment;
      captured->second.environment = std::shared_ptr<wv::Environment>(
          environment.get(), [environment, ends, child = &browser](wv::Environment*) {
            if (ends) child->exit_now();
          });
      // Both records name the child, as they would name the browser they were made for.
      captured->second.browser = browser.identity();
      captured->second.watched_process = static_cast<std::uint32_t>(browser.identity().pid);
      environment.reset();

      fake::FakeWorld& world = rig.builder->world;
      if (c.clear == Clear::CompletionFails) world.fail_call("ClearBrowsingDataAll", 1, wv::E_FAIL);
      if (c.clear == Clear::CannotStart) world.fail_call("ClearBrowsingDataAll", 1, wv::E_FAIL, fake::FailAt::call);
      const SharedBrowserExitRecord observer = captured->second.exit_record;
      ASSERT_TRUE(observer);
      bool first_order_ran = false;
      // An exit observed while the host still holds the browser (a browser already gone leaves nothing to hold,
      // and its folders go at once without a deletion order).
      if (c.observer == Observer::ExitObserved) settle_browser_exit(*observer, true, false);
      if (c.observer == Observer::OtherProcessEnded) settle_browser_exit(*observer, false, false);
      if (c.observer == Observer::OrderArmed) {
        BrowserExitRecord::ExitAction first = [&first_order_ran] { first_order_ran = true; };
        ASSERT_EQ(observer->arm_deletion(first), DeletionArming::armed);
      }
      // Only an order the observer's browser end ran, or the handle proved, reaches the worker.
      const bool deleted = c.observer == Observer::Waiting || c.observer == Observer::ExitObserved;
      auto loop = std::make_shared<QueuedMainLoop>();
      loop->refuse = c.loop_refuses;
      ErasureCaller caller;
      caller.record->set_main_loop(loop);
      testing::internal::CaptureStderr();
      run_erasure(rig, caller.record);
      EXPECT_EQ(std::ranges::count(world.calls(), std::string("ClearBrowsingDataAll")), 1);
      if (!c.loop_refuses && deleted) loop->run_next();
      const std::string lines = testing::internal::GetCapturedStderr();
      // A clear that failed or could not start is written, once, and the deletion goes on either way.
      EXPECT_EQ(lines.find(kProfileClearFailed) != std::string::npos, c.clear == Clear::CompletionFails) << lines;
      EXPECT_EQ(lines.find(kProfileClearNotStartedLine) != std::string::npos, c.clear == Clear::CannotStart) << lines;

      EXPECT_EQ(caller.first_answer(), std::vector{c.outcome});
      EXPECT_EQ(std::filesystem::exists(folder), !deleted);
      EXPECT_EQ(std::filesystem::exists(home), !deleted);
      EXPECT_FALSE(rig.host->view_tasks().views.contains(kTab));
      EXPECT_FALSE(tables.captured_environments.contains(kProfile));
      // A browser that outlived its environment was ended through the handle the host held.
      EXPECT_EQ(browser.reap(), ends ? 0 : SIGKILL);
      // Only an erasure the host settled forgets the profile's class and counts as ended; beside an armed order
      // the first order's erasure is the one that settles the profile.
      EXPECT_EQ(tables.persistence.contains(kProfile), c.loop_refuses || !deleted);
      EXPECT_EQ(tables.erasures.settled(), !c.loop_refuses && c.observer != Observer::OrderArmed);
      EXPECT_EQ(tables.failed_builds.contains(kProfile), c.observer == Observer::OtherProcessEnded);
      EXPECT_FALSE(first_order_ran) << "no exit was observed after the first order was armed";
      // The erasure is answered once: running its task again changes nothing.
      run_erasure(rig, caller.record);
      EXPECT_EQ(caller.first_answer(), std::vector{c.outcome});
    }).join();
  }
}

// A download manager that holds a profile's erasure until its downloads settle, which the test then lets happen.
class DeferringDownloads final : public OneRunningDownload {
 public:
  std::move_only_function<void()> resume;
  bool defer_profile_erasure(ViewKey, std::move_only_function<void()> then) override {
    resume = std::move(then);
    return true;
  }
};

// The admission of an erasure: what comes before the profile's data is touched. A request that has its outcome does
// nothing; a second request while the profile's erasure is pending, the 65th erasure at once, a profile whose records
// disagree and one that is quarantined are answered 1, the last two with their views retired and their folder kept;
// an erasure the downloads hold waits for them and then goes on. The certificate decisions go first, and a failure
// to forget them is written and changes nothing else.
TEST(ProfileErasureTask, AnErasureIsAdmittedOncePerProfileWithinItsLimitAndOnlyOverRecordsThatAgree) {
  struct Case {
    const char* name;
    std::function<void(Rig&, ErasureCaller&, std::vector<SharedProfileErasure>& others)> before;
    std::optional<std::uint8_t> outcome;  // none: nothing is answered
    bool tab_retired;
    bool folder_kept;
    std::string lines;
  };
  const auto other_erasure = [](std::vector<SharedProfileErasure>& others) {
    others.push_back(std::make_shared<ProfileErasure>(nullptr, nullptr, nullptr,
                                                      std::make_shared<std::atomic<bool>>(true), [](std::uint8_t) {}));
    return others.back();
  };
  const std::vector<Case> cases = {
      {"admitted", [](auto&, auto&, auto&) {}, kErasureOutcomeErased, true, false, ""},
      {"the request has its outcome already", [](Rig&, ErasureCaller& caller, auto&) { caller.record->complete(0); },
       kErasureOutcomeErased, false, true, ""},
      {"a pending erasure of the profile",
       [&](Rig& rig, auto&, auto& others) {
         rig.host->view_construction().erasure_requests[kProfile] = other_erasure(others);
       },
       kErasureOutcomeNotErased, false, true, ""},
      {"an answered erasure of the profile",
       [&](Rig& rig, auto&, auto& others) {
         auto answered = other_erasure(others);
         answered->complete(1);
         rig.host->view_construction().erasure_requests[kProfile] = answered;
       },
       kErasureOutcomeErased, true, false, ""},
      {"64 erasures at once",
       [](Rig& rig, auto&, auto&) {
         for (std::uint64_t n = 0; n < kErasureCapacity; ++n)
           rig.host->view_construction().erasing.insert(ViewKey{90, n});
       },
       kErasureOutcomeNotErased, false, true, ""},
      {"a quarantined profile",
       [](Rig& rig, auto&, auto&) { rig.host->view_construction().quarantined.insert(kProfile); },
       kErasureOutcomeNotErased, true, true, ""},
      {"records that disagree",
       [](Rig& rig, auto&, auto&) {
         rig.host->view_construction().captured_environments.at(kProfile).watched_process += 1;
       },
       kErasureOutcomeNotErased, true, true, ""},
      {"the certificate decisions cannot be forgotten",
       [](Rig& rig, auto&, auto&) {
         rig.builder->world.fail_call("ClearServerCertificateErrorActions", 1, wv::E_FAIL, fake::FailAt::call);
       },
       kErasureOutcomeErased, true, false, std::string(kCertificateDecisionsKeptLine) + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.create("https://one.test/");
    ASSERT_TRUE(rig.in_every_table());
    const std::filesystem::path folder = rig.builder->built_paths[0];
    std::filesystem::create_directories(folder / "Default");
    ViewConstructionTables& tables = rig.host->view_construction();
    ASSERT_NE(profile_certificate_exceptions(tables, kProfile), nullptr);
    ErasureCaller caller;
    std::vector<SharedProfileErasure> others;
    c.before(rig, caller, others);
    testing::internal::CaptureStderr();
    run_erasure(rig, caller.record);
    const std::string lines = testing::internal::GetCapturedStderr();
    if (c.outcome) EXPECT_EQ(caller.first_answer(), std::vector{*c.outcome});
    EXPECT_EQ(rig.host->view_tasks().views.contains(kTab), !c.tab_retired);
    EXPECT_EQ(std::filesystem::exists(folder), c.folder_kept);
    EXPECT_EQ(lines, c.lines);
    EXPECT_FALSE(tables.certificate_exceptions.contains(kProfile)) << "the accepted exceptions go first";
    // Whatever the answer, no request is left registered once the erasure has settled.
    if (c.outcome && c.tab_retired) EXPECT_FALSE(tables.erasing.contains(kProfile));
  }
}

TEST(ProfileErasureTask, AnErasureWaitsForTheProfilesDownloadsAndGoesOnOnceTheySettle) {
  // The host is installed on this thread, so that the resumed erasure can be posted to it.
  std::thread([] {
    Rig rig([](TaskView&, const TabPlacement&) { return true; });
    rig.create("https://one.test/");
    const std::filesystem::path folder = rig.builder->built_paths[0];
    std::filesystem::create_directories(folder / "Default");
    auto downloads = std::make_shared<DeferringDownloads>();
    rig.host->view_construction().downloads = downloads;
    ErasureCaller caller;
    run_erasure(rig, caller.record);
    ASSERT_TRUE(downloads->resume);
    EXPECT_TRUE(rig.host->view_tasks().views.contains(kTab));
    EXPECT_TRUE(std::filesystem::exists(folder));
    EXPECT_FALSE(rig.host->view_construction().erasing.contains(kProfile));
    // Settled downloads resume the erasure as a host task.
    rig.host->view_construction().downloads = nullptr;
    std::exchange(downloads->resume, {})();
    EXPECT_EQ(caller.first_answer(), std::vector{kErasureOutcomeErased});
    EXPECT_FALSE(rig.host->view_tasks().views.contains(kTab));
    EXPECT_FALSE(std::filesystem::exists(folder));
  }).join();
}

// ---- Certificate exceptions ------------------------------------------------------------------------------------

constexpr const char* kLocalPage = "https://192.168.1.10/";

nomvel::core::CertificateDigest digest_of(std::uint8_t first) {
  nomvel::core::CertificateDigest digest{};
  digest[0] = first;
  digest[31] = 0x5a;
  return digest;
}

ViewHandlerState& handler_state_of(Rig& rig) { return *rig.host->view_tasks().views.at(kTab).native.handler_state; }

std::vector<nomvel::core::CertificateException> remembered(Rig& rig) {
  const auto list = profile_certificate_exceptions(*rig.host, kProfile);
  const auto read = list->try_borrow();
  return read ? read->exceptions : std::vector<nomvel::core::CertificateException>{};
}

void add_local_routes(Rig& rig) {
  for (const char* url : {"https://192.168.1.10/", "https://192.168.1.10/other", "https://192.168.1.10:8443/",
                          "https://192.168.1.11/", "https://www.example.com/"}) {
    nomvel::platform::webview2::fake::Route route;
    route.url = url;
    route.body = "<title>router</title>";
    rig.builder->world.web().add(std::move(route));
  }
}

// A view's documents commit only where the bodies observe its navigation: with a placer, on an installed host, so
// each rig runs on a thread of its own.
void with_observed_tab(const char* page, const std::function<void(Rig&)>& body) {
  std::thread([&] {
    Rig rig([](TaskView&, const TabPlacement&) { return true; });
    add_local_routes(rig);
    rig.create(page);
    ASSERT_TRUE(rig.in_every_table());
    ASSERT_TRUE(committed_document_url(*rig.host->view_tasks().views.at(kTab).native.cell).has_value());
    body(rig);
  }).join();
}

TEST(CertificateExceptionTask, OnlyTheLocalSiteTheViewShowsWithItsCertificateErrorIsRemembered) {
  struct Case {
    const char* name;
    const char* page;
    const char* requested;
    // Runs after the page's certificate error was noted, before the task.
    void (*after_error)(Rig&) = nullptr;
    bool error = true;
    bool live = true;
    bool remembered = false;
  };
  const Case cases[] = {
      {"the site the view shows", kLocalPage, kLocalPage, {}, true, true, true},
      {"another path of that site", kLocalPage, "https://192.168.1.10/login?next=1", {}, true, true, true},
      {"http", kLocalPage, "http://192.168.1.10/", {}},
      {"another host", kLocalPage, "https://192.168.1.11/", {}},
      {"another port", kLocalPage, "https://192.168.1.10:8443/", {}},
      {"text that is no address", kLocalPage, "https://", {}},
      {"a public host", "https://www.example.com/", "https://www.example.com/", {}},
      {"a page without a certificate error", kLocalPage, kLocalPage, {}, false},
      {"a view that navigated on to a page without one", kLocalPage, kLocalPage,
       [](Rig& rig) { rig.on_view(19, "https://192.168.1.10/other"); }},
      {"a registration that ended", kLocalPage, kLocalPage, {}, true, false},
      {"a view that was retired", kLocalPage, kLocalPage,
       [](Rig& rig) { retire_view_cell(*rig.host->view_tasks().views.at(kTab).native.cell); }},
      {"an unknown view", kLocalPage, kLocalPage, [](Rig& rig) { rig.host->view_tasks().view_profiles.erase(kTab); }},
      {"an error a remembered exception settled since", kLocalPage, kLocalPage,
       [](Rig& rig) { (*handler_state_of(rig).certificate_error.try_borrow_mut())->accepted = true; }},
  };
  for (const Case& c : cases) {
    with_observed_tab(c.page, [&c](Rig& rig) {
      SCOPED_TRACE(c.name);
      if (c.error) ASSERT_TRUE(note_certificate_error(handler_state_of(rig), digest_of(1)));
      if (c.after_error) c.after_error(rig);
      rig.registration->store(c.live);
      remember_certificate_exception_task(*rig.host, {kTab, c.requested, rig.registration});
      rig.registration->store(true);
      const auto list = remembered(rig);
      if (!c.remembered) {
        EXPECT_TRUE(list.empty());
        return;
      }
      ASSERT_EQ(list.size(), 1u);
      EXPECT_EQ(list[0].site.scheme, "https");
      EXPECT_EQ(list[0].site.host, "192.168.1.10");
      EXPECT_EQ(list[0].site.port, 443);
      EXPECT_EQ(list[0].certificate_digest, digest_of(1));
    });
  }
}

// A page that failed its certificate may end without a page of its own, the view going back to the page it showed
// before: the choice to continue remembers the failed address's site as long as no other navigation began.
TEST(CertificateExceptionTask, AFailedPageThatLeftNoPageOfItsOwnIsRememberedUntilTheViewNavigatesOn) {
  const nomvel::core::SiteKey failed_site{"https", "192.168.1.20", 443};
  struct Case {
    const char* name;
    const char* requested;
    std::optional<nomvel::core::SiteKey> site;
    bool navigated_on = false;
    bool remembered = false;
  };
  const Case cases[] = {
      {"the failed address's site", "https://192.168.1.20/", failed_site, false, true},
      {"the page the view went back to", "https://one.test/", failed_site},
      {"another site", "https://192.168.1.21/", failed_site},
      {"an error noted without its site", "https://192.168.1.20/", std::nullopt},
      {"a navigation begun since", "https://192.168.1.20/", failed_site, true},
  };
  for (const Case& c : cases) {
    with_observed_tab("https://one.test/", [&c, &failed_site](Rig& rig) {
      SCOPED_TRACE(c.name);
      ViewCell& cell = *rig.host->view_tasks().views.at(kTab).native.cell;
      ASSERT_TRUE(cell.locked([](ViewCellState& state) {
        return begin_view_document(state, "https://192.168.1.20/", std::nullopt).has_value();
      }));
      ASSERT_TRUE(note_certificate_error(handler_state_of(rig), digest_of(1), c.site));
      ASSERT_TRUE(cell.locked([](ViewCellState& state) { return restore_committed_snapshot(state); }));
      ASSERT_EQ(committed_document_url(cell)->url, "https://one.test/");
      if (c.navigated_on) {
        ASSERT_TRUE(cell.locked([](ViewCellState& state) {
          return begin_view_document(state, "https://one.test/next", std::nullopt).has_value();
        }));
      }
      remember_certificate_exception_task(*rig.host, {kTab, c.requested, rig.registration});
      const auto list = remembered(rig);
      if (!c.remembered) {
        EXPECT_TRUE(list.empty());
        return;
      }
      ASSERT_EQ(list.size(), 1u);
      EXPECT_EQ(list[0].site, failed_site);
      EXPECT_EQ(list[0].certificate_digest, digest_of(1));
    });
  }
}

TEST(CertificateExceptionTask, ARecordOrListInUseEndsTheTaskWithoutRememberingAnything) {
  with_observed_tab(kLocalPage, [](Rig& rig) {
    ASSERT_TRUE(note_certificate_error(handler_state_of(rig), digest_of(1)));
    {
      auto changing = handler_state_of(rig).certificate_error.try_borrow_mut();
      ASSERT_TRUE(changing);
      remember_certificate_exception_task(*rig.host, {kTab, kLocalPage, rig.registration});
    }
    EXPECT_TRUE(remembered(rig).empty());
    const auto list = profile_certificate_exceptions(*rig.host, kProfile);
    {
      auto reading = list->try_borrow();
      remember_certificate_exception_task(*rig.host, {kTab, kLocalPage, rig.registration});
    }
    EXPECT_TRUE(remembered(rig).empty());
    remember_certificate_exception_task(*rig.host, {kTab, kLocalPage, rig.registration});
    EXPECT_EQ(remembered(rig).size(), 1u);
    // The same list for the profile from its first use on.
    EXPECT_EQ(profile_certificate_exceptions(*rig.host, kProfile), list);
  });
}

TEST(CertificateExceptionTask, TheSixtyFifthDistinctExceptionPushesOutTheFirstAndARepeatChangesNothing) {
  with_observed_tab(kLocalPage, [](Rig& rig) {
    for (std::uint8_t i = 1; i <= 65; ++i) {
      ASSERT_TRUE(note_certificate_error(handler_state_of(rig), digest_of(i)));
      remember_certificate_exception_task(*rig.host, {kTab, kLocalPage, rig.registration});
    }
    auto list = remembered(rig);
    ASSERT_EQ(list.size(), 64u);
    EXPECT_EQ(list.front().certificate_digest, digest_of(2));
    EXPECT_EQ(list.back().certificate_digest, digest_of(65));
    remember_certificate_exception_task(*rig.host, {kTab, kLocalPage, rig.registration});
    EXPECT_EQ(remembered(rig), list);
  });
}

// Two self-made certificates, each with the SHA-256 of its DER form as openssl prints it.
constexpr const char* kCertificateA =
    "-----BEGIN CERTIFICATE-----\n"
    "MIIBgzCCASmgAwIBAgIUMVhpFcHv9bBuSUa6kZszZ3aAaoQwCgYIKoZIzj0EAwIw\n"
    "FzEVMBMGA1UEAwwMMTkyLjE2OC4xLjIwMB4XDTI2MTIyMDA3NTk0OFoXDTM2MTIx\n"
    "NzA3NTk0OFowFzEVMBMGA1UEAwwMMTkyLjE2OC4xLjIwMFkwEwYHKoZIzj0CAQYI\n"
    "KoZIzj0DAQcDQgAEFdzWmidWnYIeeaiwRsi4S/AZe8588e8hUhM48j7GPOUwIg6j\n"
    "dbipFhUbUtwSmdtt6/CX4UxeR3L5iLxQmjxgAKNTMFEwHQYDVR0OBBYEFNaAHsok\n"
    "f+oDEcSZXHC7mbM7YiprMB8GA1UdIwQYMBaAFNaAHsokf+oDEcSZXHC7mbM7Yipr\n"
    "MA8GA1UdEwEB/wQFMAMBAf8wCgYIKoZIzj0EAwIDSAAwRQIhALZO9vu1kIaObDXz\n"
    "4oEQxlrQK7sn1DLWAwNN/6V0KI3RAiB+INrNrPyVF7x1MdkhqBkkJazQH+up9xDa\n"
    "m0RlbnjKUg==\n"
    "-----END CERTIFICATE-----\n";
constexpr const char* kFingerprintA = "ef1d686b80a192601bc1ffb1e06af383e4c27c28ef761f107c35f9a229f28fc9";
constexpr const char* kCertificateB =
    "-----BEGIN CERTIFICATE-----\n"
    "MIIBhDCCASmgAwIBAgIUZ6PiQZj50HUBsHKGLhMY98hw1icwCgYIKoZIzj0EAwIw\n"
    "FzEVMBMGA1UEAwwMMTkyLjE2OC4xLjIwMB4XDTI2MTIyMDA3NTk0OFoXDTM2MTIx\n"
    "NzA3NTk0OFowFzEVMBMGA1UEAwwMMTkyLjE2OC4xLjIwMFkwEwYHKoZIzj0CAQYI\n"
    "KoZIzj0DAQcDQgAEQi8UnTk7VuoeUQ6/L3lnfKN9AbDO1kfiMfGYdD/yVREqs8QD\n"
    "B9a2ycfs/akD9opFgCcJTVN9v+Fpq7FK4Ic8CqNTMFEwHQYDVR0OBBYEFNcOHHze\n"
    "coVSvIBKRnY+hJF8RsxgMB8GA1UdIwQYMBaAFNcOHHzecoVSvIBKRnY+hJF8Rsxg\n"
    "MA8GA1UdEwEB/wQFMAMBAf8wCgYIKoZIzj0EAwIDSQAwRgIhAISxL84+Ex/N0MFQ\n"
    "HjJmtDrhA4tr07nfPlajw1bLtYZeAiEAwmEa7LEbOSmQZ2AKS06zw1NO3JEjEDcB\n"
    "T04XZRLgBZI=\n"
    "-----END CERTIFICATE-----\n";
constexpr const char* kFingerprintB = "698cd3c9e5f95e2ed474503fa7d06c527e13e2a8fcf86e6b4876687689412ca3";

std::string fingerprint_hex(const std::optional<nomvel::core::CertificateDigest>& digest) {
  return digest ? nomvel::core::blocker::digest_hex(*digest) : "none";
}

TEST(CertificateRouting, TheFingerprintIsTheDigestOfTheCertificatesDerBytes) {
  const std::string a = kCertificateA;
  struct Case {
    const char* name;
    std::string pem;
    const char* fingerprint;
  };
  const Case cases[] = {
      {"the first", a, kFingerprintA},
      {"the second", kCertificateB, kFingerprintB},
      {"with text around it and its lines ending in CR LF", "subject=x\r\n" + [&] {
         std::string crlf;
         for (const char c : a) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
         return crlf;
       }(), kFingerprintA},
      {"without its end marker", a.substr(0, a.find("-----END")), "none"},
      {"without its begin marker", a.substr(a.find('\n') + 1), "none"},
      {"with a character that is no base64", std::string(a).replace(a.find("MIIB"), 1, "*"), "none"},
      {"empty between its markers", "-----BEGIN CERTIFICATE-----\n-----END CERTIFICATE-----\n", "none"},
      {"longer than its bound", a + std::string(kCertificatePemBound, ' '), "none"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fingerprint_hex(certificate_fingerprint_of_pem(c.pem)), c.fingerprint) << c.name;
  }
}

TEST(CertificateRouting, ErrorStatusesMapToTheirSmallCodes) {
  const std::pair<wv::WebErrorStatus, std::uint8_t> rows[] = {
      {wv::WebErrorStatus::UNKNOWN, 4},
      {wv::WebErrorStatus::CERTIFICATE_COMMON_NAME_IS_INCORRECT, 2},
      {wv::WebErrorStatus::CERTIFICATE_EXPIRED, 0},
      {wv::WebErrorStatus::CLIENT_CERTIFICATE_CONTAINS_ERRORS, 4},
      {wv::WebErrorStatus::CERTIFICATE_REVOKED, 3},
      {wv::WebErrorStatus::CERTIFICATE_IS_INVALID, 1},
      {wv::WebErrorStatus::SERVER_UNREACHABLE, 4},
      {wv::WebErrorStatus::TIMEOUT, 4},
  };
  for (const auto& [status, code] : rows) EXPECT_EQ(certificate_status_code(status), code) << static_cast<int>(status);
}

// A tab's certificate errors through its view's routing on the fake: a local site's certificate is noted for the
// person's choice, which lets the same certificate through from then on and no other; a public host's server is not
// asked for its certificate, and a certificate that cannot be read, a list in use or an address over its bound leave
// the request cancelled with nothing noted.
TEST(CertificateRouting, OnlyTheRememberedCertificateOfALocalSiteGetsThroughAndEveryOtherErrorStaysCancelled) {
  with_observed_tab(kLocalPage, [&](Rig& rig) {
    const auto failing = [&](const std::string& url, std::string pem) {
      fake::Route route;
      route.url = url;
      route.body = "<title>through</title>";
      route.failure = wv::WebErrorStatus::CERTIFICATE_IS_INVALID;
      route.certificate_pem = std::move(pem);
      rig.builder->world.web().add(std::move(route));
    };
    failing("https://192.168.1.20/", kCertificateA);
    failing("https://192.168.1.21/", "not a certificate");
    failing("https://www.example.com/login", kCertificateA);
    ViewHandlerState& state = handler_state_of(rig);
    const auto noted = [&] {
      const auto error = state.certificate_error.try_borrow();
      return error && error->has_value() ? nomvel::core::blocker::digest_hex((*error)->certificate) : "none";
    };
    const auto title = [&] {
      return rig.host->view_tasks().views.at(kTab).native.web_view->get_DocumentTitle().value_or("failed");
    };
    // What the routing decided for the visit's certificate error: let through or not; none without one.
    std::optional<bool> decided;
    const auto visit = [&](const std::string& url) {
      *state.certificate_error.try_borrow_mut() = std::nullopt;
      const std::size_t before = rig.builder->world.trace().size();
      rig.on_view(19, url);
      decided.reset();
      const auto& trace = rig.builder->world.trace();
      for (std::size_t i = before; i < trace.size(); ++i) {
        if (trace[i].find("ServerCertificateErrorDetected uri=" + url + " ") == std::string::npos) continue;
        decided = trace[i].ends_with(
            "action=" + std::to_string(static_cast<int>(wv::ServerCertificateErrorAction::ALWAYS_ALLOW)));
      }
    };

    // Refused, and noted for the person's choice: only once that is remembered does the same page get through.
    visit("https://192.168.1.20/");
    EXPECT_EQ(decided, std::optional(false));
    EXPECT_EQ(noted(), kFingerprintA);
    {
      const auto error = state.certificate_error.try_borrow();
      ASSERT_TRUE(error && error->has_value());
      EXPECT_EQ((*error)->uri, "https://192.168.1.20/");
      EXPECT_EQ((*error)->status, 1) << "an invalid certificate";
    }
    remember_certificate_exception_task(*rig.host, {kTab, "https://192.168.1.20/", rig.registration});
    ASSERT_EQ(remembered(rig).size(), 1u);
    visit("https://192.168.1.20/");
    EXPECT_EQ(decided, std::optional(true));
    EXPECT_EQ(title(), "through");
    EXPECT_EQ(noted(), "none");

    // Let through while the view still holds the error it noted for that site: the record is settled; an error of
    // another site is not.
    *state.certificate_error.try_borrow_mut() =
        ViewCertificateError{1, {}, nomvel::core::SiteKey{"https", "192.168.1.20", 443}};
    rig.on_view(19, "https://192.168.1.20/");
    {
      const auto error = state.certificate_error.try_borrow();
      ASSERT_TRUE(error && error->has_value());
      EXPECT_TRUE((*error)->accepted);
    }
    {
      ViewCertificateError other_site{1, {}, nomvel::core::SiteKey{"https", "192.168.1.9", 443}};
      *state.certificate_error.try_borrow_mut() = other_site;
      rig.on_view(19, "https://192.168.1.20/");
      const auto error = state.certificate_error.try_borrow();
      EXPECT_FALSE((*error)->accepted) << "an error of another site stays";
    }

    // The same site showing another certificate is refused again, and that one is noted instead.
    failing("https://192.168.1.20/", kCertificateB);
    visit("https://192.168.1.20/");
    EXPECT_EQ(decided, std::optional(false));
    EXPECT_EQ(noted(), kFingerprintB);

    struct Case {
      const char* name;
      std::string url;
      bool list_in_use = false;
    };
    const Case refused[] = {
        {"a certificate that cannot be read", "https://192.168.1.21/"},
        {"a public host", "https://www.example.com/login"},
        {"the remembered certificate while the list is in use", "https://192.168.1.20/", true},
    };
    failing("https://192.168.1.20/", kCertificateA);
    for (const Case& c : refused) {
      const auto list = profile_certificate_exceptions(*rig.host, kProfile);
      std::optional<decltype(list->try_borrow_mut())> held;
      if (c.list_in_use) held.emplace(list->try_borrow_mut());
      visit(c.url);
      held.reset();
      EXPECT_EQ(rig.source(), c.url) << c.name;
      EXPECT_EQ(decided, std::optional(false)) << c.name;
      EXPECT_EQ(noted(), "none") << c.name;
    }
    // Let go, the remembered one gets through again.
    visit("https://192.168.1.20/");
    EXPECT_EQ(decided, std::optional(true));
    EXPECT_EQ(title(), "through");
  });
}

// The blocked code is class 6 only with the blocker's reason (badware 0, filter lists 1) as its detail; a reason the
// tab could not name, or none, leaves it "other", and a reason never changes another code's class.
TEST(NavigationFailureClass, CertificateCodesAreClassFiveWithTheirProblemAndEveryOtherCodeItsClassWithDetailOne) {
  struct Case {
    std::uint8_t code;
    NavigationFailureClass expected;
    std::optional<std::uint8_t> block_reason{};
  };
  const Case cases[] = {
      {0, {5, 0}},     {1, {5, 1}},     {2, {5, 2}},     {3, {5, 3}},    {4, {5, 4}},    {5, {0, 1}},  {6, {1, 1}},
      {7, {2, 1}},     {8, {3, 1}},     {9, {4, 1}},     {10, {5, 1}},   {11, {7, 1}},   {12, {7, 1}}, {200, {7, 1}},
      {11, {6, 1}, 1}, {11, {6, 0}, 0}, {11, {7, 1}, 2}, {6, {1, 1}, 1}, {1, {5, 1}, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(navigation_failure_class(c.code, c.block_reason), c.expected)
        << int(c.code) << " " << (c.block_reason ? int(*c.block_reason) : -1);
  }
}

// A tab's failed navigations are told to the shell with their class, detail and address. A refused certificate is
// named by the address the view's certificate routing refused in the same navigation (on Debian's browser the
// refused page leaves no error page to name it), whatever its host; once another navigation began that address is
// stale and not named. The layer's own address (of its error page) is named for every other failure.
TEST(NavigationFailureReport, EachFailureIsToldWithItsClassAndARefusedCertificateWithTheAddressItWasRefusedAt) {
  with_observed_tab(kLocalPage, [&](Rig& rig) {
    const auto failing = [&](const std::string& url) {
      fake::Route route;
      route.url = url;
      route.failure = wv::WebErrorStatus::CERTIFICATE_IS_INVALID;
      route.certificate_pem = kCertificateA;
      rig.builder->world.web().add(std::move(route));
    };
    failing("https://192.168.1.20/");
    failing("https://www.example.com/login");
    ViewHandlerState& state = handler_state_of(rig);
    struct Case {
      const char* name;
      const char* visited;  // refused before the report, when set
      std::uint8_t code;
      std::optional<std::string> layer_address;
      bool navigated_on = false;
      std::array<std::uint8_t, 3> flags{};
      std::optional<std::string> address{};
    };
    const Case cases[] = {
        {"an untrusted certificate of a local site", "https://192.168.1.20/", 1, std::nullopt, false, {0, 5, 1},
         "https://192.168.1.20/"},
        {"a revoked one", "https://192.168.1.20/", 3, std::nullopt, false, {0, 5, 3}, "https://192.168.1.20/"},
        {"a public site's", "https://www.example.com/login", 0, std::nullopt, false, {0, 5, 0},
         "https://www.example.com/login"},
        {"one refused before another navigation began", "https://192.168.1.20/", 2, std::nullopt, true, {0, 5, 2},
         std::nullopt},
        {"a host not found, with the layer's error page", nullptr, 6, "https://nowhere.test/", false, {1, 1, 1},
         "https://nowhere.test/"},
        {"a host not found after a refused certificate", "https://192.168.1.20/", 6, std::nullopt, false, {0, 1, 1},
         std::nullopt},
        {"a timeout", nullptr, 8, std::nullopt, false, {0, 3, 1}, std::nullopt},
        {"a blocked page without the blocker's answer", nullptr, 11, std::nullopt, false, {0, 7, 1}, std::nullopt},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      if (c.visited != nullptr) rig.on_view(19, c.visited);
      if (c.navigated_on) rig.on_view(19, "https://one.test/");
      const std::size_t before = rig.heard.size();
      report_navigation_failure(state, c.code, c.layer_address);
      ASSERT_EQ(rig.heard.size(), before + 1);
      const Heard& told = rig.heard.back();
      EXPECT_EQ(told.kind, Kind::NavigationFailed);
      EXPECT_EQ(told.flag, rig.registration);
      EXPECT_EQ(told.flags, c.flags);
      EXPECT_EQ(told.address, c.address);
    }
    // A cancelled navigation is no failure.
    const std::size_t before = rig.heard.size();
    report_navigation_failure(state, 13, std::nullopt);
    EXPECT_EQ(rig.heard.size(), before);
  });
}

// ---- Site permissions through the host's views ------------------------------------------------------------------

constexpr ViewKey kOtherProfileOfPermissions{0x9000, 3};

// On a thread of its own, with the host installed: a permission posted without a source of its own is written into the
// engine profile behind the profile's tab and read back from it, the answer coming from the engine's completion; a
// profile the engine never built a view for answers failure, and another profile's tab does not speak for it; once
// the tab is gone, a spare of the profile is built for it.
TEST(HostSpareViews, APostedPermissionReachesTheProfileThroughItsOwnTabOrFails) {
  std::thread([] {
    Rig rig([](TaskView&, const TabPlacement&) { return true; });
    const FakeLoopTimers timers(rig);  // a spare's lease ends on a timer tick
    std::vector<bool> writes;
    std::vector<std::optional<PermissionSettings>> reads;
    const auto write = [&](ViewKey profile, std::uint8_t kind, std::uint8_t decision) {
      return post_site_permission_task(
          nullptr, SitePermissionWrite{profile, "https://one.test", kind, decision,
                                       std::make_shared<nomvel::base::OneShotSlot<bool>>(
                                           [&writes](bool ok) { writes.push_back(ok); })});
    };
    const auto read = [&](ViewKey profile) {
      auto callback = std::make_shared<nomvel::base::OneShotSlot<std::optional<PermissionSettings>>>(
          [&reads](std::optional<PermissionSettings> settings) { reads.push_back(std::move(settings)); });
      return post_site_permission_task(nullptr, SitePermissionRead{profile, std::move(callback)});
    };

    // No view of the profile at all.
    ASSERT_TRUE(write(kProfile, 0, 1));
    EXPECT_EQ(writes, std::vector<bool>{false});
    EXPECT_FALSE(HostSpareViews(*rig.host).prepare_spare_view(kProfile).has_value());

    rig.create("https://one.test/");
    ASSERT_TRUE(rig.in_every_table());
    writes.clear();
    ASSERT_TRUE(write(kProfile, 0, 1));  // camera blocked
    ASSERT_TRUE(write(kProfile, 2, 0));  // location allowed
    EXPECT_TRUE(writes.empty()) << "the engine answers later, not the task's end";
    rig.builder->world.run_until_idle();
    EXPECT_EQ(writes, (std::vector<bool>{true, true}));
    ASSERT_TRUE(read(kProfile));
    rig.builder->world.run_until_idle();
    ASSERT_EQ(reads.size(), 1u);
    ASSERT_TRUE(reads[0].has_value());
    using nomvel::platform::webview2::PermissionKind;
    using nomvel::platform::webview2::PermissionSetting;
    using nomvel::platform::webview2::PermissionState;
    const PermissionSetting camera_blocked{PermissionKind::CAMERA, "https://one.test", PermissionState::DENY};
    const PermissionSetting location_allowed{PermissionKind::GEOLOCATION, "https://one.test", PermissionState::ALLOW};
    EXPECT_EQ(*reads[0], (PermissionSettings{camera_blocked, location_allowed}));

    // The tab of one profile does not speak for another; a reset clears the setting.
    writes.clear();
    reads.clear();
    ASSERT_TRUE(write(kOtherProfileOfPermissions, 0, 0));
    ASSERT_TRUE(read(kOtherProfileOfPermissions));
    EXPECT_EQ(writes, std::vector<bool>{false});
    ASSERT_EQ(reads.size(), 1u);
    EXPECT_FALSE(reads[0].has_value());
    ASSERT_TRUE(write(kProfile, 0, 2));
    rig.builder->world.run_until_idle();
    EXPECT_EQ(writes, (std::vector<bool>{false, true}));
    ASSERT_TRUE(read(kProfile));
    rig.builder->world.run_until_idle();
    ASSERT_EQ(reads.size(), 2u);
    EXPECT_EQ(reads[1], std::optional(PermissionSettings{location_allowed}));

    // Its tab gone, the profile is reached through a spare built for it, which keeps its settings.
    rig.registration->store(false);
    rig.on_view(29);
    ASSERT_TRUE(rig.host->view_tasks().views.empty());
    writes.clear();
    reads.clear();
    ASSERT_TRUE(write(kProfile, 1, 0));
    rig.builder->world.run_until_idle();
    EXPECT_EQ(writes, std::vector<bool>{true});
    const auto& spare = rig.host->view_tasks().spare;
    ASSERT_TRUE(spare.has_value());
    EXPECT_EQ(spare->profile.profile, kProfile);
    EXPECT_FALSE(rig.host->view_tables().browsing_data_view.has_value());
    ASSERT_TRUE(read(kProfile));
    rig.builder->world.run_until_idle();
    const PermissionSetting microphone_allowed{PermissionKind::MICROPHONE, "https://one.test", PermissionState::ALLOW};
    EXPECT_EQ(reads, (std::vector{std::optional(PermissionSettings{location_allowed, microphone_allowed})}));
  }).join();
}

// The warm spare of the profile serves when it has no tab, and the lent view keeps the engine profile reachable.
TEST(HostSpareViews, TheProfilesWarmSpareServesWhenItHasNoTab) {
  Rig rig;
  rig.create("https://one.test/");
  rig.keep_spare();
  rig.registration->store(false);
  rig.on_view(29);
  ASSERT_TRUE(rig.host->view_tasks().spare.has_value());
  ASSERT_TRUE(rig.host->view_tasks().views.empty());
  HostSpareViews views(*rig.host);
  auto access = views.prepare_spare_view(kProfile);
  ASSERT_TRUE(access.has_value());
  EXPECT_TRUE(access->profile != nullptr);
  EXPECT_TRUE(access->lent_view != nullptr);
  EXPECT_FALSE(views.prepare_spare_view(kOtherProfileOfPermissions).has_value());
}


// ---- The content blocker on the tab views ----------------------------------------------------------------------

using fake_runtime::ListedHosts;

struct BlockerSetUp {
  bool with_rules = true;
  std::unordered_set<std::string> exempt;
  std::vector<std::string> paused;
  SharedFilterSet filters{};  // in place of the listed hosts
  std::uint64_t revision = 2;
};

// The profile's content-rule policy (revision 2 unless told, over the rig's applied 1) through the program's policy body, its
// rules the listed hosts; then its site settings with the paused sites, answered through the delivery.
void set_up_blocker(Rig& rig, const BlockerSetUp& set_up, std::vector<bool>* answers = nullptr) {
  ContentRulePolicyBodies bodies;
  auto filters = std::make_shared<ContentFilterSet>();
  filters->digest = "listed";
  if (set_up.filters) {
    *filters = *set_up.filters;
  } else if (set_up.with_rules) {
    auto requests = std::make_shared<RequestPolicy>();
    requests->exempt_hosts = set_up.exempt;
    requests->second = std::make_shared<ListedHosts>(std::vector<std::string>{"ads.test"});
    filters->requests = std::move(requests);
  }
  PortCall policy;
  policy.profile = kProfile;
  policy.payload = PortPayload::of(ContentRulePolicy{set_up.revision, std::move(filters)});
  PortTask policy_task{kContentRulePolicyOperation, std::move(policy), std::nullopt};
  bodies.run_port_task(*rig.host, policy_task);
  auto settings = std::make_shared<nomvel::core::blocker::PersonalSitePolicy>();
  settings->revision = 1;
  for (const auto& site : set_up.paused) settings->sites[site].paused = true;
  PortCall sites;
  sites.profile = kProfile;
  sites.payload = PortPayload::of(SiteSettingsDelivery{
      std::move(settings), std::make_shared<SiteSettingsAnswer>([answers](bool applied) {
        if (answers != nullptr) answers->push_back(applied);
      })});
  PortTask sites_task{kSiteSettingsOperation, std::move(sites), std::nullopt};
  bodies.run_port_task(*rig.host, sites_task);
}

// The filter set of one list compiled as the program compiles it: its matcher decides, its cosmetics hide.
SharedFilterSet filters_from_list(std::string text) {
  namespace blocker = nomvel::core::blocker;
  const std::vector<blocker::FilterSource> sources{{"own", std::move(text)}};
  auto compiled = blocker::compile_filter_lists(sources, blocker::BlockerLimits{});
  if (!compiled) return nullptr;
  auto filters = std::make_shared<ContentFilterSet>();
  filters->digest = blocker::digest_hex(compiled->digest);
  auto requests = std::make_shared<RequestPolicy>();
  requests->first = filter_list_rule_engine(compiled->network);
  filters->requests = std::move(requests);
  filters->hide_rules = std::make_shared<const blocker::CompiledCosmetics>(compiled->cosmetics);
  if (auto program = compile_scriptlet_program(blocker::scriptlet_calls(*compiled))) {
    filters->scriptlets = std::make_shared<const std::string>(std::move(*program));
  }
  return filters;
}

// A rig that observes its tabs' navigation as the program does (on a thread of its own: the thread keeps the host).
template <class F>
void with_observed_rig(F&& body) {
  std::thread([&body] {
    Rig rig([](TaskView&, const TabPlacement&) { return true; });
    body(rig);
  }).join();
}

// The tab's page asks for the listed image: how the fake served it.
fake::ServedRequest listed_image_served(Rig& rig) {
  auto& web_view = *rig.host->views().at(kTab).web_view;
  rig.builder->world.page_request(web_view, "https://ads.test/banner.png", wv::WebResourceContext::IMAGE);
  rig.builder->world.run_until_idle();
  const auto& served = rig.builder->world.served(web_view);
  EXPECT_FALSE(served.empty());
  return served.empty() ? fake::ServedRequest{} : served.back();
}

TEST(ContentBlocking, ATabsPageRequestIsAnsweredBlockedAndCountedOnlyWhenItsProfilesRulesListIt) {
  struct Case {
    const char* name;
    BlockerSetUp set_up;
    const char* request;
    bool blocked;
  };
  const Case cases[] = {
      {"a listed image", {}, "https://ads.test/banner.png", true},
      {"an unlisted image", {}, "https://two.test/logo.png", false},
      {"a listed image on a page whose site is paused", {true, {}, {"one.test"}}, "https://ads.test/banner.png", false},
      {"a listed host the profile exempts", {true, {"ads.test"}, {}}, "https://ads.test/banner.png", false},
      {"a profile whose policy carries no rules", {false, {}, {}}, "https://ads.test/banner.png", false},
  };
  for (const Case& c : cases) {
    with_observed_rig([&c](Rig& rig) {
      SCOPED_TRACE(c.name);
      std::vector<bool> answers;
      set_up_blocker(rig, c.set_up, &answers);
      EXPECT_EQ(answers, std::vector{true});
      std::uint64_t told = 0;
      register_blocked_count_sink(rig.host->request_blocking(), kProfile, [&told](std::uint64_t n) { told += n; });
      rig.create("https://one.test/");
      auto& web_view = *rig.host->views().at(kTab).web_view;
      rig.builder->world.page_request(web_view, c.request, wv::WebResourceContext::IMAGE);
      rig.builder->world.run_until_idle();
      const auto& served = rig.builder->world.served(web_view);
      ASSERT_FALSE(served.empty());
      EXPECT_EQ(served.back().uri, c.request);
      EXPECT_EQ(served.back().fulfilled, c.blocked);
      if (c.blocked) {
        EXPECT_EQ(served.back().status, kBlockedResponseStatus);
        EXPECT_EQ(served.back().body, "");
      }
      EXPECT_EQ(told, c.blocked ? 1u : 0u);
      EXPECT_EQ(view_blocked_requests(rig.host->request_blocking(), kTab), c.blocked ? 1u : 0u);
      // A closed tab leaves the blocker, and its page's requests with it.
      rig.registration->store(false);
      rig.on_view(29);
      EXPECT_FALSE(rig.host->request_blocking().views.contains(kTab));
    });
  }
}

// The host lists the views a profile's policy must reach while they live: each tab, and the warm spare as the
// special view until a tab adopts it. A replacement puts on each a registration of the view's own filter set and
// book, and a view that goes takes its registration off with it.
TEST(ContentBlocking, TheHostListsItsViewsForTheProfilesPoliciesWhileTheyLive) {
  with_observed_rig([](Rig& rig) {
    set_up_blocker(rig, {}, nullptr);
    ContentPolicyHost& policy = rig.host->content_policy();
    const RequestBlockingHost& blocking = rig.host->request_blocking();
    const auto listed = [&policy] {
      std::vector<ViewKey> keys;
      for (const FilteredView& view : policy.views) keys.push_back(view.view);
      return keys;
    };
    const auto replace = [&rig](std::uint64_t revision, std::string digest) {
      auto filters = std::make_shared<ContentFilterSet>();
      filters->digest = std::move(digest);
      PortCall call;
      call.profile = kProfile;
      call.payload = PortPayload::of(ContentRulePolicy{revision, std::move(filters)});
      PortTask task{kContentRulePolicyOperation, std::move(call), std::nullopt};
      ContentRulePolicyBodies bodies;
      bodies.run_port_task(*rig.host, task);
    };
    // The view's own set and book carry the registration, and it is the set's second handler beside the blocker's.
    const auto shares_own_set = [&blocking](const FilteredView& view, ViewKey blocker_key) {
      const auto& entry = blocking.views.at(blocker_key);
      return view.registration && view.registration->filters &&
             view.registration->filters->set.lock() == entry.filter_set &&
             view.registration->filters->book == entry.filter_book && entry.filter_set->handlers.size() == 2;
    };

    rig.create("https://one.test/");
    ASSERT_EQ(listed(), std::vector{kTab});
    EXPECT_EQ(policy.views[0].profile, kProfile);
    EXPECT_FALSE(policy.views[0].registration.has_value()) << "the blocker's own registration filters it so far";
    EXPECT_FALSE(policy.special_view.has_value());
    rig.keep_spare();
    ASSERT_TRUE(rig.host->view_tasks().spare.has_value());
    const ViewKey spare = rig.host->view_tasks().spare->view.native.view;
    ASSERT_TRUE(policy.special_view.has_value());
    EXPECT_EQ(policy.special_view->view, spare);

    replace(3, "second");
    EXPECT_EQ(policy.profiles.at(kProfile).generation, 3u);
    ASSERT_EQ(listed(), std::vector{kTab});
    EXPECT_TRUE(shares_own_set(policy.views[0], kTab));
    EXPECT_TRUE(shares_own_set(*policy.special_view, spare));

    // The adopting tab lists the view under its own key; the spare's registration came off.
    constexpr ViewKey kSecond{0x0197'0000'0000'0002, 2};
    rig.create_second(kSecond, std::make_shared<std::atomic<bool>>(true), "https://two.test/");
    ASSERT_FALSE(rig.host->view_tasks().spare.has_value());
    EXPECT_FALSE(policy.special_view.has_value());
    EXPECT_EQ(listed(), (std::vector{kTab, kSecond}));
    EXPECT_EQ(blocking.views.at(kSecond).filter_set->handlers.size(), 1u);
    replace(4, "third");
    ASSERT_EQ(listed(), (std::vector{kTab, kSecond}));
    EXPECT_TRUE(shares_own_set(policy.views[1], kSecond));
    EXPECT_EQ(blocking.views.at(kTab).filter_set->handlers.size(), 2u) << "the replaced registration came off";

    const SharedViewFilterSet closed_set = blocking.views.at(kTab).filter_set;
    rig.registration->store(false);
    rig.on_view(29);
    EXPECT_EQ(listed(), std::vector{kSecond});
    EXPECT_TRUE(closed_set->handlers.empty()) << "both registrations left with the tab";
    EXPECT_FALSE(policy.cleanup_debt);
  });
}

// The content-policy replacement's registration on a tab shares the tab's filter set: while it lives its handler
// alone decides, so a blocked request is answered and counted once, and once it retires the tab's own decides again.
// A view the blocker does not list gets a decision of its own over the set's engines, which counts nothing.
TEST(ContentBlocking, AReplacementsRegistrationDecidesAloneUntilItRetires) {
  with_observed_rig([](Rig& rig) {
    set_up_blocker(rig, {}, nullptr);
    std::uint64_t told = 0;
    register_blocked_count_sink(rig.host->request_blocking(), kProfile, [&told](std::uint64_t n) { told += n; });
    rig.create("https://one.test/");
    HostContentPolicyNative native(*rig.host);
    const auto& filters = *rig.host->content_policy().profiles.at(kProfile).current;
    const SharedViewFilterSet set = rig.host->request_blocking().views.at(kTab).filter_set;

    auto replacement = native.install_view_content_filter(kTab, filters);
    ASSERT_TRUE(replacement.has_value());
    ASSERT_NE(replacement->filters, nullptr);
    EXPECT_EQ(set->handlers.size(), 2u);
    EXPECT_TRUE(listed_image_served(rig).fulfilled);
    EXPECT_EQ(told, 1u) << "judged and counted once";
    EXPECT_EQ(view_blocked_requests(rig.host->request_blocking(), kTab), 1u);
    EXPECT_EQ(native.remove_view_filters(*replacement), kFiltersRemoved);
    EXPECT_EQ(set->handlers.size(), 1u);
    EXPECT_TRUE(listed_image_served(rig).fulfilled) << "the tab's own registration decides again";
    EXPECT_EQ(told, 2u);

    // A handler that will not come off answers that the registration is not gone.
    auto stuck = native.create_view_content_filter(kTab, filters);
    ASSERT_TRUE(stuck.has_value());
    const auto removals = std::ranges::count(rig.builder->world.calls(), std::string("remove_WebResourceRequested"));
    rig.builder->world.fail_call("remove_WebResourceRequested", static_cast<int>(removals) + 1, wv::E_FAIL,
                                 fake::FailAt::call);
    testing::internal::CaptureStderr();
    EXPECT_NE(native.remove_view_filters(*stuck), kFiltersRemoved);
    static_cast<void>(testing::internal::GetCapturedStderr());
    EXPECT_EQ(native.remove_view_filters(*stuck), kFiltersRemoved);

    unwatch_view_requests(rig.host->request_blocking(), kTab);
    EXPECT_FALSE(native.install_view_content_filter(kTab, filters).has_value()) << "no filter set of the blocker's";
    auto own = native.create_view_content_filter(kTab, filters);
    ASSERT_TRUE(own.has_value());
    EXPECT_TRUE(listed_image_served(rig).fulfilled);
    EXPECT_EQ(told, 2u) << "such a view counts nothing";
    EXPECT_EQ(native.remove_view_filters(*own), kFiltersRemoved);
    EXPECT_FALSE(listed_image_served(rig).fulfilled);
    EXPECT_FALSE(native.create_view_content_filter(ViewKey{7, 7}, filters).has_value()) << "no such view";
  });
}

// The page's first subresources can be asked for before the host task that follows the commit has run: they are
// judged against the document the view's record holds as committed, not let through for want of a page address.
TEST(ContentBlocking, ASubresourceAskedForBeforeTheCommitsHostTaskRanIsJudgedByTheCommittedDocument) {
  with_observed_rig([](Rig& rig) {
    set_up_blocker(rig, {}, nullptr);
    rig.create("https://one.test/");
    // As it stands between the commit and its host task: the policy has no page yet.
    rig.host->request_blocking().views.at(kTab).state->policy->page_url.clear();
    const fake::ServedRequest served = listed_image_served(rig);
    EXPECT_TRUE(served.fulfilled);
    EXPECT_EQ(served.status, kBlockedResponseStatus);
    EXPECT_EQ(rig.host->request_blocking().views.at(kTab).state->policy->page_url, "https://one.test/");
  });
}

// A document's first subresources can be asked for before its commit is heard at all (the browser sends them on
// another road than its navigation events): they are judged by the page the view's navigation handler admitted,
// the first document of a new view as much as the next one of a tab, never by no page or by the page before.
TEST(ContentBlocking, ASubresourceAskedForBeforeItsDocumentCommittedIsJudgedByThePageBeingLoaded) {
  struct Case {
    const char* name;
    const char* first;  // none: the view's first document is the slow one
    std::vector<std::string> paused;
    bool blocked;
  };
  const Case cases[] = {
      {"the first document of a new view", nullptr, {}, true},
      {"the next document, leaving a site where blocking is paused", "https://one.test/", {"one.test"}, true},
      {"the next document, on a site where blocking is paused", "https://one.test/", {"slow.test"}, false},
  };
  constexpr const char* kSlow = "https://slow.test/";
  for (const Case& c : cases) {
    with_observed_rig([&c, kSlow](Rig& rig) {
      SCOPED_TRACE(c.name);
      rig.builder->world.web().add(fake::Route::page(kSlow, "<title>slow</title>").delayed(std::chrono::seconds(1)));
      set_up_blocker(rig, {true, {}, c.paused});
      rig.create(c.first != nullptr ? c.first : kSlow);
      if (c.first != nullptr) rig.on_view(19, kSlow);
      ASSERT_NE(rig.source(), kSlow) << "the slow document committed before its subresource was asked for";
      const fake::ServedRequest served = listed_image_served(rig);
      EXPECT_EQ(served.uri, "https://ads.test/banner.png");
      EXPECT_EQ(served.fulfilled, c.blocked);
      EXPECT_EQ(view_blocked_requests(rig.host->request_blocking(), kTab), c.blocked ? 1u : 0u);
      rig.builder->world.advance(std::chrono::seconds(1));
      rig.builder->world.run_until_idle();
      EXPECT_EQ(rig.source(), kSlow);
    });
  }
}

// A navigation to a site where blocking is paused takes the tab's filters off as it starts; one that ends without
// its document (the browser aborted it) leaves the tab on its page, whose listed requests are blocked again.
TEST(ContentBlocking, ANavigationThatEndsWithoutItsDocumentLeavesTheTabJudgedByItsPage) {
  with_observed_rig([](Rig& rig) {
    constexpr const char* kAborted = "https://slow.test/";
    rig.builder->world.web().add(fake::Route::failing(kAborted, wv::WebErrorStatus::OPERATION_CANCELED));
    set_up_blocker(rig, {true, {}, {"slow.test"}});
    rig.create("https://one.test/");
    rig.on_view(19, kAborted);
    EXPECT_EQ(rig.source(), "https://one.test/");
    const fake::ServedRequest served = listed_image_served(rig);
    EXPECT_TRUE(served.fulfilled);
    EXPECT_EQ(served.status, kBlockedResponseStatus);
  });
}

// A frame's document is a subdocument of the tab's page: decided as the frame's navigation starts, cancelled and
// counted when the lists block it, left to load otherwise (and on a page whose site is paused).
TEST(ContentBlocking, AFramesDocumentIsCancelledWhenTheListsBlockItsSubdocument) {
  const auto filters =
      filters_from_list("||frames.test^$subdocument\n||ads.test^$image\n@@||frames.test/ok/$subdocument\n");
  ASSERT_TRUE(filters);
  struct Case {
    const char* frame;
    std::vector<std::string> paused;
    bool blocked;
  };
  const Case cases[] = {
      {"https://frames.test/embed.html", {}, true},
      {"https://frames.test/ok/embed.html", {}, false},
      {"https://ads.test/embed.html", {}, false},  // its rule is for images only
      {"https://two.test/embed.html", {}, false},
      {"https://frames.test/embed.html", {"one.test"}, false},
  };
  for (const Case& c : cases) {
    with_observed_rig([&](Rig& rig) {
      SCOPED_TRACE(std::string(c.frame) + (c.paused.empty() ? "" : " on a paused page"));
      set_up_blocker(rig, {true, {}, c.paused, filters});
      std::uint64_t told = 0;
      register_blocked_count_sink(rig.host->request_blocking(), kProfile, [&told](std::uint64_t n) { told += n; });
      rig.create("https://one.test/");
      auto& web_view = *rig.host->views().at(kTab).web_view;
      rig.builder->world.navigate_frame(web_view, c.frame);
      rig.builder->world.run_until_idle();
      const auto& trace = rig.builder->world.trace();
      const std::string expected =
          "FrameNavigationStarting uri=" + std::string(c.frame) + (c.blocked ? " outcome=cancel" : " outcome=load");
      EXPECT_TRUE(std::any_of(trace.begin(), trace.end(),
                              [&](const std::string& line) { return line.ends_with(expected); }));
      EXPECT_EQ(told, c.blocked ? 1u : 0u);
      EXPECT_EQ(view_blocked_requests(rig.host->request_blocking(), kTab), c.blocked ? 1u : 0u);
    });
  }
}

// While blocking is paused on a tab's site its request filters are off, so nothing of its page is intercepted; they
// are back once the pause ends, and the listed request is blocked again.
TEST(ContentBlocking, ATabsFiltersGoOffWhileItsSiteIsPausedAndBackWhenThePauseEnds) {
  with_observed_rig([](Rig& rig) {
    set_up_blocker(rig, {});
    rig.create("https://one.test/");
    auto& web_view = *rig.host->views().at(kTab).web_view;
    auto& world = rig.builder->world;
    const auto raised = [&](std::string_view uri) {
      const std::string line = "WebResourceRequested uri=" + std::string(uri);
      const auto& trace = world.trace();
      return std::count_if(trace.begin(), trace.end(),
                           [&](const std::string& at) { return at.find(line) != std::string::npos; });
    };
    const auto settle_sites = [&](bool paused) {
      auto settings = std::make_shared<nomvel::core::blocker::PersonalSitePolicy>();
      settings->revision = paused ? 2 : 3;
      if (paused) settings->sites["one.test"].paused = true;
      apply_profile_site_settings(*rig.host, kProfile, std::move(settings));
    };
    world.page_request(web_view, "https://ads.test/a.png", wv::WebResourceContext::IMAGE);
    world.run_until_idle();
    EXPECT_EQ(raised("https://ads.test/a.png"), 1);
    EXPECT_TRUE(world.served(web_view).back().fulfilled);

    settle_sites(true);
    EXPECT_EQ(rig.host->request_blocking().views.at(kTab).filters(), 0u);
    world.page_request(web_view, "https://ads.test/b.png", wv::WebResourceContext::IMAGE);
    world.run_until_idle();
    EXPECT_EQ(raised("https://ads.test/b.png"), 0) << "no filter intercepts a paused page";
    EXPECT_FALSE(world.served(web_view).back().fulfilled);

    settle_sites(false);
    EXPECT_EQ(rig.host->request_blocking().views.at(kTab).filters(), kProtectionFilterSlots);
    world.page_request(web_view, "https://ads.test/c.png", wv::WebResourceContext::IMAGE);
    world.run_until_idle();
    EXPECT_EQ(raised("https://ads.test/c.png"), 1);
    EXPECT_TRUE(world.served(web_view).back().fulfilled);
    EXPECT_EQ(view_blocked_requests(rig.host->request_blocking(), kTab), 2u);
  });
}

// The profile's policy compiled from a filter list: each request of the tab's page is decided by its type and party,
// and the tab's document takes the list's hides for its site.
TEST(ContentBlocking, CompiledListsDecideATabsRequestsByTypeAndPartyAndHideTheirElements) {
  const auto filters = filters_from_list(
      "||ads.test^$image\n||track.test^$third-party\n@@||ads.test/ok/\none.test##.sponsor\n"
      "##div[data-ad]\nother.test##.elsewhere\n##.banner\n");
  ASSERT_TRUE(filters);
  with_observed_rig([&filters](Rig& rig) {
    set_up_blocker(rig, {true, {}, {}, filters});
    rig.create("https://one.test/");
    auto& web_view = *rig.host->views().at(kTab).web_view;
    struct Case {
      const char* url;
      wv::WebResourceContext context;
      bool blocked;
    };
    const Case cases[] = {
        {"https://ads.test/banner.png", wv::WebResourceContext::IMAGE, true},
        {"https://ads.test/banner.js", wv::WebResourceContext::SCRIPT, false},
        {"https://ads.test/ok/banner.png", wv::WebResourceContext::IMAGE, false},
        {"https://track.test/pixel", wv::WebResourceContext::PING, true},
        {"https://one.test/own.js", wv::WebResourceContext::SCRIPT, false},
    };
    std::uint64_t blocked = 0;
    for (const Case& c : cases) {
      SCOPED_TRACE(c.url);
      rig.builder->world.page_request(web_view, c.url, c.context);
      rig.builder->world.run_until_idle();
      const auto& served = rig.builder->world.served(web_view);
      ASSERT_FALSE(served.empty());
      EXPECT_EQ(served.back().uri, c.url);
      EXPECT_EQ(served.back().fulfilled, c.blocked);
      blocked += c.blocked ? 1 : 0;
    }
    EXPECT_EQ(view_blocked_requests(rig.host->request_blocking(), kTab), blocked);
    // The document's sheet: the site's hide and the generic ones, not another site's.
    const std::string sheet = site_style_sheet(rig.host->request_blocking(), nullptr, kProfile, "https://one.test/");
    EXPECT_EQ(sheet,
              ".sponsor{display:none!important}\ndiv[data-ad]{display:none!important}\n"
              ".banner{display:none!important}\n");
    // The tab's page helper takes the hides: the site's and the generic ones its lists hold, not another site's,
    // with the class and id hides through the generic index; nothing goes into the page's own world beside it.
    EXPECT_TRUE(rig.builder->world.executed_scripts(web_view).empty());
    const auto& cosmetics = rig.host->content_styles().cosmetics.at(kProfile);
    ASSERT_TRUE(cosmetics);
    const auto payload = nomvel::core::blocker::cosmetic_payload_for_document(*cosmetics, "https://one.test/");
    ASSERT_TRUE(payload);
    EXPECT_EQ(payload->style_sheet, ".sponsor{display:none!important}\ndiv[data-ad]{display:none!important}\n");
    // The profile's generic index answers a page's names by the same lists.
    const auto& index = rig.host->content_styles().generic_indexes.at(kProfile);
    ASSERT_TRUE(index);
    const std::vector<std::string> names{".banner", ".sponsor", "#none"};
    EXPECT_EQ(index->selectors_for(names, "https://one.test/"), std::optional(std::vector<std::string>{".banner"}));
    EXPECT_EQ(index->selectors_for(names, "about:blank"), std::nullopt);

    // The blocker turned off: a set without rules takes its place, the open document's hides are emptied and the
    // listed image goes through.
    ContentRulePolicyBodies bodies;
    PortCall off;
    off.profile = kProfile;
    off.payload = PortPayload::of(ContentRulePolicy{3, std::make_shared<ContentFilterSet>(ContentFilterSet{"off"})});
    PortTask off_task{kContentRulePolicyOperation, std::move(off), std::nullopt};
    bodies.run_port_task(*rig.host, off_task);
    rig.builder->world.run_until_idle();
    EXPECT_EQ(site_style_sheet(rig.host->request_blocking(), nullptr, kProfile, "https://one.test/"), "");
    EXPECT_TRUE(rig.builder->world.executed_scripts(web_view).empty());
    EXPECT_FALSE(rig.host->content_styles().cosmetics.contains(kProfile));
    EXPECT_FALSE(rig.host->content_styles().generic_indexes.contains(kProfile));
    rig.builder->world.page_request(web_view, "https://ads.test/banner.png", wv::WebResourceContext::IMAGE);
    rig.builder->world.run_until_idle();
    EXPECT_FALSE(rig.builder->world.served(web_view).back().fulfilled);
  });
}

TEST(ContentBlocking, ATabWhoseFirstPageIsListedStartsBlankAndAnUnlistedOneLoads) {
  for (const auto& [first, loaded] : {std::pair{"https://ads.test/", "about:blank"},
                                      std::pair{"https://one.test/", "https://one.test/"}}) {
    Rig rig;
    set_up_blocker(rig, {});
    rig.create(first);
    EXPECT_EQ(rig.source(), loaded) << first;
  }
}

TEST(ContentBlocking, BlockedRequestsAreHeldUntilASinkIsRegisteredAndAResetDropsThem) {
  constexpr ViewKey kOtherProfile{0x9000, 2};
  RequestBlockingHost host;
  std::vector<std::uint64_t> told;
  count_blocked_request(*host.profiles[kProfile].counts);
  count_blocked_request(*host.profiles[kProfile].counts);
  // Without a sink nothing is handed over, and a hand-over for a profile the host never saw changes nothing.
  hand_over_blocked_counts(host, kProfile, false);
  hand_over_blocked_counts(host, kOtherProfile, false);
  EXPECT_EQ(host.profiles.at(kProfile).counts->held, 2u);
  EXPECT_FALSE(host.profiles.contains(kOtherProfile));
  register_blocked_count_sink(host, kProfile, [&told](std::uint64_t n) { told.push_back(n); });
  EXPECT_EQ(told, std::vector<std::uint64_t>{2});
  count_blocked_request(*host.profiles[kProfile].counts);
  EXPECT_EQ(told, (std::vector<std::uint64_t>{2, 1}));
  EXPECT_EQ(host.profiles.at(kProfile).counts->held, 0u);
  // Counts held for a profile whose sink is gone are dropped by a reset, never handed over.
  host.profiles[kProfile].counts->sink = nullptr;
  count_blocked_request(*host.profiles[kProfile].counts);
  hand_over_blocked_counts(host, kProfile, true);
  register_blocked_count_sink(host, kProfile, [&told](std::uint64_t n) { told.push_back(n); });
  EXPECT_EQ(told, (std::vector<std::uint64_t>{2, 1}));
}

// A style set's text as the host keeps it.
Stylesheet style_bytes(std::string_view text) {
  const auto* bytes = reinterpret_cast<const std::byte*>(text.data());
  return std::make_shared<const std::vector<std::byte>>(bytes, bytes + text.size());
}

TEST(ContentBlocking, ADocumentsSheetIsThePersonsSheetForItsSiteThenTheHostsStyleSet) {
  RequestBlockingHost blocking;
  auto settings = std::make_shared<nomvel::core::blocker::PersonalSitePolicy>();
  settings->sites["one.test"].style_sheet = ".ad{display:none!important}";
  settings->sites["paused.test"].style_sheet = ".x{display:none!important}";
  settings->sites["paused.test"].paused = true;
  set_profile_site_settings(blocking, kProfile, settings);
  SiteStyleTable styles;
  const auto sheet = style_bytes;
  ASSERT_TRUE(store_site_style(styles, "one.test", sheet("#promo{display:none}")));
  ASSERT_TRUE(store_site_style(styles, "two.test", sheet("#other{display:none}")));
  ASSERT_TRUE(store_site_style(styles, "paused.test", sheet("#p{display:none}")));
  struct Case {
    const char* url;
    const SiteStyleTable* table;
    std::string sheet;
  };
  const Case cases[] = {
      {"https://one.test/page", &styles, ".ad{display:none!important}\n#promo{display:none}"},
      {"https://one.test/page", nullptr, ".ad{display:none!important}"},
      {"https://www.Two.test./", &styles, "#other{display:none}"},
      {"https://paused.test/", &styles, ""},
      {"https://elsewhere.test/", &styles, ""},
      {"about:blank", &styles, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(site_style_sheet(blocking, c.table, kProfile, c.url), c.sheet) << c.url;
  // A sheet cannot leave its string in the script that applies it: its quote stays escaped inside the literal.
  EXPECT_NE(site_style_script("\"};alert(1)//").find(R"(css="\"};alert(1)//";)"), std::string::npos);
}

// The page-helper worlds placed in the tab's documents so far: a world is placed for a document's first call.
std::ptrdiff_t placed_style_worlds(Rig& rig) {
  return std::ranges::count_if(rig.builder->world.cdp().calls(), [](const fake::CdpCall& call) {
    return call.method == "Page.createIsolatedWorld" &&
           call.params.value("worldName", "").starts_with(kContentStyleWorldPrefix);
  });
}

TEST(ContentBlocking, ACommittedDocumentGetsItsSitesSheetAndChangedSettingsReachTheOpenDocument) {
  with_observed_rig([](Rig& rig) {
    set_up_blocker(rig, {});
    rig.create("https://one.test/");
    auto& web_view = *rig.host->views().at(kTab).web_view;
    // The scripts that put a sheet into the page's own world.
    const auto sheet_scripts = [&] {
      std::vector<std::string> found;
      for (const auto& script : rig.builder->world.executed_scripts(web_view)) {
        if (script.find(kSiteStyleElementId) != std::string::npos) found.push_back(script);
      }
      return found;
    };
    const auto content_style_worlds = [&] { return placed_style_worlds(rig); };
    const auto style = style_bytes;
    // Nothing to apply: the document is left without a script.
    EXPECT_TRUE(rig.builder->world.executed_scripts(web_view).empty());
    auto settings = std::make_shared<nomvel::core::blocker::PersonalSitePolicy>();
    settings->sites["one.test"].style_sheet = ".ad{display:none!important}";
    apply_profile_site_settings(*rig.host, kProfile, settings);
    rig.builder->world.run_until_idle();
    // The tab's sheets are its page helper's: the next document of the site asks its helper what it holds, in a
    // world of its own placed in the document, and a site style set asks it again; nothing goes into the page's own
    // world beside it, where every sheet would be put a second time.
    EXPECT_EQ(content_style_worlds(), 1);
    rig.on_view(19, "https://one.test/");
    rig.builder->world.run_until_idle();
    EXPECT_EQ(content_style_worlds(), 2);
    ASSERT_TRUE(store_profile_site_style(*rig.host, kProfile, "one.test", style("p{}")));
    rig.builder->world.run_until_idle();
    EXPECT_GE(content_style_worlds(), 3);
    EXPECT_TRUE(sheet_scripts().empty());

    // A view without a helper world takes the sheets into the page itself: changed settings reach the open document,
    // the next document gets its sheet at its commit, and the site style set joins the sheet.
    rig.host->content_styles().views.at(kTab).world = nullptr;
    auto changed = std::make_shared<nomvel::core::blocker::PersonalSitePolicy>(*settings);
    apply_profile_site_settings(*rig.host, kProfile, changed);
    rig.builder->world.run_until_idle();
    ASSERT_TRUE(store_profile_site_style(*rig.host, kProfile, "one.test", nullptr));
    rig.builder->world.run_until_idle();
    EXPECT_EQ(sheet_scripts(), (std::vector{site_style_script(".ad{display:none!important}\np{}"),
                                            site_style_script(".ad{display:none!important}")}));
    rig.on_view(19, "https://one.test/");
    rig.builder->world.run_until_idle();
    ASSERT_TRUE(store_profile_site_style(*rig.host, kProfile, "one.test", style("q{}")));
    rig.builder->world.run_until_idle();
    EXPECT_EQ(sheet_scripts(), (std::vector{site_style_script(".ad{display:none!important}\np{}"),
                                            site_style_script(".ad{display:none!important}"),
                                            site_style_script(".ad{display:none!important}"),
                                            site_style_script(".ad{display:none!important}\nq{}")}));
    // A sheet over its bound is refused and changes nothing.
    EXPECT_FALSE(store_profile_site_style(
        *rig.host, kProfile, "one.test", std::make_shared<const std::vector<std::byte>>(kMaxSiteStyleBytes + 1)));
    EXPECT_EQ(sheet_scripts().size(), 4u);
  });
}

// A new document at the address of the one before it (a reload, a link to the same page) has a page helper of its
// own that holds nothing yet, while everything its sheets depend on is unchanged: it is asked what it holds all the
// same, in a world placed in it, so the site's sheet reaches it; the old document's world is never reused for it.
TEST(ContentBlocking, ANewDocumentAtTheSameAddressAsksItsOwnPageHelperForItsSheets) {
  with_observed_rig([](Rig& rig) {
    set_up_blocker(rig, {});
    rig.create("https://one.test/");
    auto settings = std::make_shared<nomvel::core::blocker::PersonalSitePolicy>();
    settings->sites["one.test"].style_sheet = ".ad{display:none!important}";
    apply_profile_site_settings(*rig.host, kProfile, settings);
    rig.builder->world.run_until_idle();
    const auto first = placed_style_worlds(rig);
    ASSERT_GE(first, 1);
    for (std::ptrdiff_t document = 1; document <= 2; ++document) {
      SCOPED_TRACE(document);
      rig.on_view(19, "https://one.test/");
      rig.builder->world.run_until_idle();
      EXPECT_EQ(rig.source(), "https://one.test/");
      EXPECT_EQ(placed_style_worlds(rig), first + document);
    }
  });
}

TEST(ContentBlocking, SiteSettingsDroppedOnTheWayAreAnsweredNotApplied) {
  std::vector<bool> answers;
  {
    auto answer = std::make_shared<SiteSettingsAnswer>([&](bool applied) { answers.push_back(applied); });
    SiteSettingsDelivery dropped{nullptr, std::move(answer)};
  }
  SiteSettingsAnswer told([&](bool applied) { answers.push_back(applied); });
  told.answer(true);
  told.answer(false);
  EXPECT_EQ(answers, (std::vector{false, true}));
}

// The profile has a scriptlet program, a tab and a warm spare: a tab adopting the spare waits for the program there.
void keep_spare_under_a_scriptlet_program(Rig& rig) {
  ContentRulePolicyBodies bodies;
  PortCall program;
  program.profile = kProfile;
  program.payload = PortPayload::of(ProfileScriptletSource{std::vector<ScriptletSiteEntry>{}, "window.first = 1;"});
  PortTask sent{kScriptletProgramOperation, std::move(program), std::nullopt};
  bodies.run_port_task(*rig.host, sent);
  rig.builder->world.run_until_idle();
  rig.create("https://one.test/");
  rig.keep_spare();
  ASSERT_TRUE(rig.host->view_tasks().spare.has_value());
}

// A tab that adopts the warm spare finds its profile's program on it (the spare took it when it was built) before the
// spare goes to the tab's page, and hears of the program's drift on it afterwards; an adoption refused at the spare's navigation leaves no entry behind.
TEST(ContentBlocking, AnAdoptedSpareTakesTheProfilesScriptletProgramBeforeItGoesToTheTabsPage) {
  for (const bool refused : {false, true}) {
    SCOPED_TRACE(refused ? "the spare's navigation fails" : "adopted");
    with_observed_rig([refused](Rig& rig) {
      FakeLoopTimers timers(rig);
      nomvel::webview_host::HostWindowsScope scope{timers.windows};
      testing::internal::CaptureStderr();
      ASSERT_NO_FATAL_FAILURE(keep_spare_under_a_scriptlet_program(rig));
      const auto spare = rig.host->view_tasks().spare->view.native.web_view;

      constexpr ViewKey kSecond{0x0197'0000'0000'0002, 2};
      const ViewLiveFlag second = std::make_shared<std::atomic<bool>>(true);
      const auto& calls = rig.builder->world.calls();
      const std::size_t before = calls.size();
      if (refused) {
        const auto navigations = static_cast<int>(std::ranges::count(calls, std::string("Navigate")));
        rig.builder->world.fail_call("Navigate", navigations + 1, wv::E_FAIL, fake::FailAt::call);
      }
      rig.create_second(kSecond, second, "https://two.test/");
      const std::string lines = testing::internal::GetCapturedStderr();
      ASSERT_FALSE(rig.host->view_tasks().spare.has_value());
      if (refused) {
        EXPECT_FALSE(rig.host->views().contains(kSecond));
        EXPECT_FALSE(rig.host->scriptlets().views.contains(kSecond)) << lines;
        return;
      }
      EXPECT_EQ(lines, "");
      ASSERT_EQ(rig.host->views().at(kSecond).web_view, spare);
      EXPECT_EQ(page_scripts(rig.builder->world, *spare), std::vector<std::string>{"window.first = 1;"});
      // The program went on the spare when the spare was built, so it is there before the tab's page; adopting the
      // spare adds no second one.
      const auto navigated = std::find(calls.begin() + static_cast<std::ptrdiff_t>(before), calls.end(), "Navigate");
      EXPECT_NE(navigated, calls.end());
      EXPECT_EQ(std::count(calls.begin() + static_cast<std::ptrdiff_t>(before), navigated,
                           std::string("AddScriptToExecuteOnDocumentCreated")),
                0);
      ASSERT_TRUE(rig.host->scriptlets().views.contains(kSecond));
      // The tab's own event target, which speaks with the second registration's flag.
      const auto& events = rig.host->view_tasks().views.at(kSecond).events;
      ASSERT_NE(events, nullptr);
      EXPECT_NE(rig.host->scriptlets().views.at(kSecond).event_target, nullptr);
      EXPECT_EQ(rig.host->scriptlets().views.at(kSecond).event_target, view_event_target(*events));
    });
  }
}

// A tab that adopts the warm spare waits for its profile's program on the spare before the tab's page; a mute that
// comes for the tab in that wait is the adopted view's, as for a view the tab builds itself.
TEST(ViewPortTaskBodies, AMuteThatComesWhileATabAdoptsTheSpareMutesTheSpare) {
  struct Case {
    const char* name;
    std::uint8_t operation;  // 36 the engine's hold, 2 the person's mute
    bool muted;
  };
  const Case cases[] = {{"held", 36, true}, {"muted by the person", 2, true}, {"released", 36, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    with_observed_rig([&c](Rig& rig) {
      FakeLoopTimers timers(rig);
      nomvel::webview_host::HostWindowsScope scope{timers.windows};
      ASSERT_NO_FATAL_FAILURE(keep_spare_under_a_scriptlet_program(rig));
      const auto spare = rig.host->view_tasks().spare->view.native.web_view;

      static constexpr ViewKey kSecond{0x0197'0000'0000'0002, 2};
      const ViewLiveFlag second = std::make_shared<std::atomic<bool>>(true);
      // Runs in the first wait of the loop, which is the adoption's wait for the program.
      bool ran = false;
      rig.builder->world.loop().post([&rig, &c, &ran, second] {
        ran = true;
        PortCall call;
        call.view = kSecond;
        call.flag = c.muted;
        PortTask task{c.operation, std::move(call), second};
        rig.host->port_tasks()->run_port_task(*rig.host, task);
      });
      rig.create_second(kSecond, second, "https://two.test/");
      ASSERT_TRUE(ran);
      ASSERT_FALSE(rig.host->view_tasks().spare.has_value());
      ASSERT_TRUE(rig.host->views().contains(kSecond));
      ASSERT_EQ(rig.host->views().at(kSecond).web_view, spare);
      EXPECT_EQ((*spare->as_WebView_8())->get_IsMuted(), c.muted);
      EXPECT_TRUE(rig.host->view_tasks().building_mutes.empty());
    });
  }
}

TEST(ContentBlocking, TheProfilesScriptletProgramIsOnEachTabAndAReplacedOneIsTheOnlyOneLeft) {
  with_observed_rig([](Rig& rig) {
    // The views' window system over the fake's loop, which a new view's wait for its program serves, and the
    // native timers a replacement's deadline is armed on.
    FakeLoopTimers timers(rig);
    nomvel::webview_host::HostWindowsScope scope{timers.windows};
    testing::internal::CaptureStderr();
    ContentRulePolicyBodies bodies;
    const auto send = [&](std::optional<std::string> program) {
      PortCall call;
      call.profile = kProfile;
      call.payload = PortPayload::of(ProfileScriptletSource{std::vector<ScriptletSiteEntry>{}, std::move(program)});
      PortTask task{kScriptletProgramOperation, std::move(call), std::nullopt};
      bodies.run_port_task(*rig.host, task);
      rig.builder->world.run_until_idle();
    };
    send("window.first = 1;");
    rig.create("https://one.test/");
    auto& web_view = *rig.host->views().at(kTab).web_view;
    EXPECT_EQ(page_scripts(rig.builder->world, web_view), std::vector<std::string>{"window.first = 1;"});
    // Already the tab's first document runs it: it went in while the view was built, before its first navigation.
    ASSERT_EQ(rig.builder->scripts_at_navigation.size(), 1u);
    EXPECT_EQ(std::ranges::count(rig.builder->scripts_at_navigation[0], std::string("window.first = 1;")), 1);
    send("window.second = 1;");
    EXPECT_EQ(page_scripts(rig.builder->world, web_view), std::vector<std::string>{"window.second = 1;"});
    // A profile whose program is gone keeps none on its views.
    send(std::nullopt);
    EXPECT_TRUE(page_scripts(rig.builder->world, web_view).empty());
    // Every registration was answered in time: nothing was written off.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    rig.registration->store(false);
    rig.on_view(29);
    EXPECT_FALSE(rig.host->scriptlets().views.contains(kTab));
    // A tab whose build is refused after its program went in (its first navigation fails) leaves no entry behind.
    send("window.third = 1;");
    constexpr ViewKey kRefused{0x0197'0000'0000'0003, 3};
    const auto navigations = static_cast<int>(std::ranges::count(rig.builder->world.calls(), std::string("Navigate")));
    rig.builder->world.fail_call("Navigate", navigations + 1, wv::E_FAIL, fake::FailAt::call);
    rig.create_second(kRefused, std::make_shared<std::atomic<bool>>(true), "https://two.test/");
    EXPECT_FALSE(rig.host->views().contains(kRefused));
    ASSERT_EQ(rig.builder->scripts_at_navigation.size(), 2u);
    EXPECT_EQ(std::ranges::count(rig.builder->scripts_at_navigation[1], std::string("window.third = 1;")), 1);
    EXPECT_FALSE(rig.host->scriptlets().views.contains(kRefused));
  });
}

// The lists' scriptlet rules reach the tabs as their profile's program, which its content policy carries: once the
// profile's site settings are known, every tab holds exactly that program, kept off the sites where the person
// paused the blocker, and a policy without scriptlet rules leaves none.
TEST(ContentBlocking, TheListsScriptletRulesAreTheProgramOfTheProfilesTabsAndSkipItsPausedSites) {
  with_observed_rig([](Rig& rig) {
    FakeLoopTimers timers(rig);
    nomvel::webview_host::HostWindowsScope scope{timers.windows};
    const auto filters = filters_from_list("one.test##+js(set-constant, ready, true)\n||ads.test^$image\n");
    ASSERT_TRUE(filters && filters->scriptlets);
    rig.create("https://one.test/");
    auto& web_view = *rig.host->views().at(kTab).web_view;
    EXPECT_TRUE(page_scripts(rig.builder->world, web_view).empty()) << "the rig's first policy has no scriptlets";
    set_up_blocker(rig, {true, {}, {}, filters});
    rig.builder->world.run_until_idle();
    EXPECT_EQ(page_scripts(rig.builder->world, web_view), std::vector<std::string>{*filters->scriptlets});
    set_up_blocker(rig, {true, {}, {"one.test", "two.test"}, filters});
    rig.builder->world.run_until_idle();
    const std::vector<ScriptletSiteEntry> exempt{{"one.test", true}, {"two.test", true}};
    EXPECT_EQ(page_scripts(rig.builder->world, web_view),
              std::vector<std::string>{wrap_scriptlet_for_sites(*filters->scriptlets, exempt)});
    const auto plain = filters_from_list("||ads.test^$image\n");
    ASSERT_TRUE(plain);
    set_up_blocker(rig, {true, {}, {"one.test", "two.test"}, plain, 3});
    rig.builder->world.run_until_idle();
    EXPECT_TRUE(page_scripts(rig.builder->world, web_view).empty());
  });
}

// Every later top-level document of a tab is judged by the lists as its first one is: a document they block is
// refused before it is asked for, others load, and so does a blocked one on a site where blocking is paused.
TEST(ContentBlocking, ALaterTopLevelDocumentTheListsBlockIsRefused) {
  const auto filters = filters_from_list("||blocked.test^$document\n");
  ASSERT_TRUE(filters);
  struct Case {
    const char* next;
    std::vector<std::string> paused;
    bool refused;
  };
  const Case cases[] = {
      {"https://blocked.test/page", {}, true},
      {"https://www.blocked.test/", {}, true},
      {"https://two.test/", {}, false},
      {"https://blocked.test/page", {"blocked.test"}, false},
  };
  for (const Case& c : cases) {
    with_observed_rig([&](Rig& rig) {
      SCOPED_TRACE(std::string(c.next) + (c.paused.empty() ? "" : " on a paused site"));
      set_up_blocker(rig, {true, {}, c.paused, filters});
      rig.create("https://one.test/");
      rig.on_view(19, c.next);
      rig.builder->world.run_until_idle();
      EXPECT_EQ(rig.source(), c.refused ? "https://one.test/" : c.next);
    });
  }
}

// A tab whose fullscreen its window could not follow, or whose navigation would never be observed, gets no view:
// its construction is refused with the line naming the refused observer, then the task's own, the view is in no
// table and the tab hears once that it got none.
TEST(ContentBlocking, ARefusedRequiredObserverRetiresTheTabsViewWithItsLine) {
  struct Case {
    const char* member;
    std::string line;
  };
  const std::string no_view = std::string(kNoNativeViewLine) + "\n";
  const Case cases[] = {
      {"add_ContainsFullScreenElementChanged",
       "engine: required fullscreen observer failed: WebView2 error: 0x80004005\n" + no_view},
      {"add_ContentLoading",
       "engine: required native navigation observer failed: WebView2 error: 0x80004005\n" + no_view},
      {"add_SourceChanged",
       "engine: required native navigation observer failed: WebView2 error: 0x80004005\n" + no_view},
  };
  for (const Case& c : cases) {
    with_observed_rig([&c](Rig& rig) {
      SCOPED_TRACE(c.member);
      rig.builder->world.fail_call(c.member, 1, wv::E_FAIL, fake::FailAt::call);
      testing::internal::CaptureStderr();
      rig.create("https://one.test/");
      const std::string lines = testing::internal::GetCapturedStderr();
      EXPECT_EQ(lines, c.line);
      EXPECT_FALSE(rig.host->view_tasks().views.contains(kTab));
      EXPECT_FALSE(rig.host->views().contains(kTab));
      EXPECT_FALSE(rig.host->reports().views.contains(kTab));
      EXPECT_FALSE(rig.host->request_blocking().views.contains(kTab));
      // With the registration's flag, the only one the event router lets through for the tab.
      EXPECT_EQ(std::ranges::count_if(rig.heard,
                                      [&](const Heard& heard) {
                                        return heard.kind == Kind::ViewCreationFailed &&
                                               heard.flag == rig.registration;
                                      }),
                1);
    });
  }
}

// The spare is built with its observers before any tab owns it: what its page does meanwhile reaches no one, and
// once a tab adopts it the same registrations (none made again) report the page's fullscreen, sound and icon for
// that tab, with its registration's flag.
TEST(ViewPortTaskBodies, ASparesObserversReachTheTabThatAdoptsItAndNoOneBefore) {
  with_observed_rig([](Rig& rig) {
    auto& world = rig.builder->world;
    const std::uint8_t pixel[4] = {30, 160, 70, 255};
    const std::string png = nomvel::image::encode_png_rgba(pixel, 1, 1).value();
    world.web().add(fake::Route::page("https://two.test/icon.png", png));
    rig.create("https://one.test/");
    rig.keep_spare();
    ASSERT_TRUE(rig.host->view_tasks().spare.has_value());
    const auto spare = rig.host->view_tasks().spare->view.native.web_view;
    const auto registered = [&world](std::string_view member) {
      return std::ranges::count(world.calls(), std::string(member));
    };
    const auto observed = [&rig](const ViewLiveFlag& flag) {
      std::vector<Kind> kinds;
      for (const auto& entry : rig.heard) {
        if (entry.kind != Kind::PresentAloneRequested && entry.kind != Kind::MediaPlaybackChanged &&
            entry.kind != Kind::PageFaviconImage) {
          continue;
        }
        EXPECT_EQ(entry.flag, flag);
        kinds.push_back(entry.kind);
      }
      return kinds;
    };
    const auto page_acts = [&](bool on, const char* icon) {
      world.set_full_screen(*spare, on);
      world.set_playing_audio(*spare, on);
      world.change_favicon(*spare, icon);
      world.run_until_idle();
    };
    // Its blank page loaded, but no document life was driven for a tab that does not exist yet.
    const auto& blank_loaded = rig.host->view_tasks().spare->view.blank_loaded;
    ASSERT_TRUE(blank_loaded && *blank_loaded);
    const auto cell = rig.host->view_tasks().spare->view.native.cell;
    EXPECT_FALSE(committed_document_state(*cell).committed);
    rig.heard.clear();
    page_acts(true, "https://two.test/icon.png");
    EXPECT_TRUE(observed(nullptr).empty()) << "no one owns the spare yet";
    page_acts(false, "https://two.test/none.png");

    const std::array<const char*, 7> members{"add_ContainsFullScreenElementChanged", "add_FaviconChanged",
                                             "add_IsMutedChanged",   "add_IsDocumentPlayingAudioChanged",
                                             "add_ContentLoading",   "add_SourceChanged",
                                             "add_HistoryChanged"};
    std::vector<std::ptrdiff_t> before;
    for (const char* member : members) before.push_back(registered(member));
    constexpr ViewKey kSecond{0x0197'0000'0000'0002, 2};
    const ViewLiveFlag second = std::make_shared<std::atomic<bool>>(true);
    rig.create_second(kSecond, second, "https://two.test/");
    ASSERT_EQ(rig.host->views().at(kSecond).web_view, spare);
    for (std::size_t i = 0; i < members.size(); ++i)
      EXPECT_EQ(registered(members[i]), before[i]) << members[i] << " registered again at the adoption";
    const auto committed = committed_document_url(*cell);
    ASSERT_TRUE(committed.has_value()) << "the tab's navigation is observed on the spare's registrations";
    EXPECT_EQ(committed->url, "https://two.test/");

    rig.heard.clear();
    page_acts(true, "https://two.test/icon.png");
    EXPECT_EQ(observed(second),
              (std::vector<Kind>{Kind::PresentAloneRequested, Kind::MediaPlaybackChanged, Kind::PageFaviconImage}));
    // The page's sound and icon are the adopting tab's, named by its key rather than the spare's.
    for (const auto& entry : rig.heard) {
      if (entry.kind == Kind::MediaPlaybackChanged || entry.kind == Kind::PageFaviconImage) {
        EXPECT_EQ(entry.view, kSecond) << static_cast<int>(entry.kind);
      }
    }
  });
}

TEST(ContentBlocking, ATabsContentFilterReportTellsEachChangeOfItsPauseWithItsBlockedCount) {
  with_observed_rig([](Rig& rig) {
    set_up_blocker(rig, {true, {}, {"one.test"}});
    const auto states = [&rig] {
      std::vector<std::string> out;
      for (const auto& entry : rig.heard) {
        if (entry.kind != Kind::ContentFilterReport) continue;
        EXPECT_EQ(entry.flag, rig.registration);
        out.push_back("drift " + std::to_string(entry.flags[0]) + " paused " + std::to_string(entry.flags[1]) +
                      " blocked " + std::to_string(entry.amount));
      }
      rig.heard.clear();
      return out;
    };
    rig.create("https://one.test/");
    EXPECT_EQ(states(), std::vector<std::string>{"drift 0 paused 1 blocked 0"});
    rig.on_view(19, "https://two.test/");
    EXPECT_EQ(states(), std::vector<std::string>{"drift 0 paused 0 blocked 0"});
    // Another page of a site with the same pause tells nothing; the count goes with the next change.
    auto& web_view = *rig.host->views().at(kTab).web_view;
    rig.builder->world.page_request(web_view, "https://ads.test/banner.png", wv::WebResourceContext::IMAGE);
    rig.builder->world.run_until_idle();
    rig.on_view(19, "https://two.test/");
    EXPECT_TRUE(states().empty());
    rig.on_view(19, "https://one.test/");
    EXPECT_EQ(states(), std::vector<std::string>{"drift 0 paused 1 blocked 1"});
  });
}

// The shell's preview request reaches the capture of the tab's view: its committed page comes back as a JPEG within
// 480 × 480, answered once; a page the shell no longer expects, a request without its address and a view that is not
// there are answered none.
TEST(ViewPortTaskBodies, APreviewRequestCapturesTheTabsCommittedPageAndAnswersItsJpegOnce) {
  with_observed_tab("https://one.test/", [](Rig& rig) {
    const auto& controller = rig.host->views().at(kTab).controller;
    ASSERT_EQ(controller->put_Bounds({0, 0, 960, 540}), wv::S_OK);
    ASSERT_EQ(controller->put_IsVisible(true), wv::S_OK);
    struct Case {
      const char* name;
      ViewKey view;
      std::optional<std::string> url;
      bool pictured;
    };
    const Case cases[] = {
        {"the committed page", kTab, "https://one.test/", true},
        {"another page", kTab, "https://two.test/", false},
        {"no address", kTab, std::nullopt, false},
        {"no such view", ViewKey{77, 78}, "https://one.test/", false},
    };
    for (const Case& c : cases) {
      auto [sender, receiver] = nomvel::base::make_reply<std::optional<std::vector<std::uint8_t>>>();
      PortCall call;
      call.view = c.view;
      if (c.url) call.payload = PortPayload::of(TabPreviewOptions{*c.url});
      call.reply = PreviewReply([sender = std::move(sender)](std::optional<std::vector<std::uint8_t>> bytes) mutable {
        EXPECT_TRUE(sender.send(std::move(bytes)));
      });
      rig.run(28, std::move(call), false);
      // A capture is answered from the encoder's own thread: waited for as a join.
      auto answer = receiver.recv_until(nomvel::platform::Clock::time_point::max());
      ASSERT_TRUE(answer) << c.name << ": answered";
      ASSERT_EQ(answer->has_value(), c.pictured) << c.name;
      if (!*answer) continue;
      const std::string jpeg((*answer)->begin(), (*answer)->end());
      const auto decoded = nomvel::image::decode_image_rgba(nomvel::image::ImageFormat::Jpeg, jpeg, {});
      ASSERT_TRUE(decoded) << c.name;
      EXPECT_EQ(decoded->width, 480u);
      EXPECT_EQ(decoded->height, 270u);
    }
  });
}

}  // namespace view_task_wiring_test
