/*
 * Tests the life of an agent's hidden web view, from construction through suspension to retirement
 * and drop, on fakes of WebView2 and the window system. ConstructionRig holds the fake world,
 * builder and runtime, and BuiltContext adds a context that has been constructed on them. Fake
 * callbacks land only when the world's loop is run, so the tests can look at the state between a
 * request and its completion. The last tests put a Work view's suspension behind a pending step
 * and a native timer guard.
 */
#include "nomvel/engine/agent_browsing_context.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent_folders.hpp"
#include "guard_policy_table.hpp"
#include "nomvel/engine/agent_contexts.hpp"
#include "nomvel/engine/native_timer.hpp"
#include "nomvel/engine/operation_records.hpp"
#include "nomvel/engine/work_view_timers.hpp"
#include "nomvel/platform/webview2/fake/world.hpp"
#include "nomvel/platform/win32/fake_display.hpp"
#include "nomvel/platform/win32/window_system.hpp"
#include "timer_thread.hpp"
#include "ui_thread.hpp"

namespace nomvel::engine {
namespace {

namespace wv2 = platform::webview2;
namespace w32 = platform::win32;
using namespace std::chrono_literals;

using agent_folders::agents_folder;
using agent_folders::other_folder;
constexpr std::string_view kName = "agent-01ARZ3NDEKTSV4RRFFQ69G5FAV";

// The layer's builder over the fake: a container under the host at the pixel size of 1280 by 800, the controller in
// it, hidden, in the asked profile; the creation hook runs before the view is handed out. What is built and closed
// is counted, so a refused construction shows it gave everything back.
class FakeAgentBuilder final : public AgentViewBuilder {
 public:
  // Registers the Box window class that the rig's host window and the containers below are created
  // with, so the builder has to exist before either window.
  FakeAgentBuilder(wv2::fake::FakeWorld& world, w32::WindowSystem& windows) : world_(world), windows_(windows) {
    (void)windows_.RegisterClassW(
        w32::WNDCLASSW{[](w32::HWND, w32::UINT, w32::WPARAM, w32::LPARAM) -> w32::LRESULT { return 0; }, u"Box"});
  }
  std::expected<BuiltAgentView, wv2::Hr> build_agent_view(const AgentViewRequest& request) override {
    // Recorded before any refusal, so the list also holds requests that built nothing.
    requests.push_back(request);
    if (refuse) return std::unexpected(wv2::E_FAIL);
    const w32::UINT dpi = windows_.GetDpiForWindow(request.host);
    // A conversion that gives no value falls back to one pixel, so the container still gets a
    // size.
    const auto width = agent_pixel_extent(kAgentViewWidth, dpi).value_or(1);
    const auto height = agent_pixel_extent(kAgentViewHeight, dpi).value_or(1);
    BuiltAgentView built;
    built.container = windows_.CreateWindowExW(0, u"Box", u"", w32::WS_CHILD, 0, 0, width, height, request.host);
    auto ten = *request.environment->as_Environment10();
    (void)ten->CreateCoreWebView2ControllerWithOptions(
        built.container,
        wv2::ControllerOptions{
            // land_in replaces the asked profile name, and force_private can only turn private
            // mode on. With neither set, the view lands where the request wanted it.
            land_in.value_or(request.profile_name.value_or("")), request.private_profile || force_private, {}},
        [&](wv2::Hr, std::shared_ptr<wv2::Controller> made) { built.controller = std::move(made); });
    // Controller creation answers through the loop. Without this run the controller would still be
    // null on the next line.
    world_.run_until_idle();
    if (!built.controller) return std::unexpected(wv2::E_FAIL);
    built.web_view = *built.controller->get_CoreWebView2();
    (void)built.controller->put_IsVisible(false);
    (void)built.controller->put_Bounds(wv2::RECT{0, 0, width + wrong_width, height});
    if (request.creation_hook) {
      // A failing hook closes the view here and keeps its code. The closing is counted but the
      // view is not counted as built.
      if (const wv2::Hr hr = request.creation_hook(*request.environment, *built.web_view); hr.failed()) {
        hook_answer = hr;
        close_agent_view(built);
        return std::unexpected(hr);
      }
    }
    ++built_views;
    (void)built.web_view->Navigate(std::string(kAgentViewInitialUrl));
    return built;
  }
  // The controller is closed before its parent window is destroyed. The view is reset afterwards,
  // so the same object cannot close them twice, though the counter rises with every call.
  void close_agent_view(BuiltAgentView& view) override {
    if (view.controller) (void)view.controller->Close();
    if (view.container != w32::kNoWindow) (void)windows_.DestroyWindow(view.container);
    view = {};
    ++closed_views;
  }

  bool refuse = false;
  // Added to the controller's bounds only, so that they no longer agree with the container.
  std::int32_t wrong_width = 0;
  // Where the view lands instead of the asked profile or mode.
  std::optional<std::string> land_in;
  bool force_private = false;
  int built_views = 0;
  int closed_views = 0;
  std::optional<wv2::Hr> hook_answer;
  std::vector<AgentViewRequest> requests;

 private:
  wv2::fake::FakeWorld& world_;
  w32::WindowSystem& windows_;
};

// A runtime whose answers can be switched one by one. It remembers the address of the last
// observed view, and the two counters let a test compare observers registered with retirements
// asked for.
class FakeAgentRuntime final : public AgentViewRuntime {
 public:
  bool register_context_observer(wv2::WebView& view) override {
    // A refused registration leaves both the name and the counter untouched, so nothing is
    // expected to be retired for it.
    if (!observer_accepted) return false;
    named = &view;
    ++observers;
    return true;
  }
  bool names_view(const wv2::WebView& view) override { return !names_other && named == &view; }
  bool build_extension_bootstrap(bool) override { return bootstrap_accepted; }
  bool retire_runtime(wv2::WebView&) override {
    // Counts the attempt whatever the answer, so a runtime that refuses to retire still shows that
    // it was asked.
    ++retired;
    return retire_answer;
  }
  bool retire_answer = true;
  bool observer_accepted = true;
  bool names_other = false;
  bool bootstrap_accepted = true;
  const wv2::WebView* named = nullptr;
  int observers = 0;
  int retired = 0;
};

// Everything a construction needs, set up so that construct succeeds unless a test changes
// something first. The member order matters: display, windows and builder each take references to
// members declared before them.
struct ConstructionRig {
  wv2::fake::FakeWorld world;
  w32::FakeDisplay display{world.loop()};
  w32::WindowSystem windows{world.loop(), display};
  FakeAgentBuilder builder{world, windows};
  FakeAgentRuntime runtime;
  w32::HWND host = w32::kNoWindow;
  std::shared_ptr<wv2::Environment> environment;
  AgentViewConstruction construction;

  ConstructionRig() {
    // One and a half times the usual 96 DPI of Windows, so pixel sizes and the logical 1280 by 800
    // are not the same numbers.
    display.set_dpi(144);
    host = windows.CreateWindowExW(0, u"Box", u"", 0, 0, 0, 3000, 3000, w32::kNoWindow);
    (void)world.CreateCoreWebView2EnvironmentWithOptions(
        {}, agents_folder(), {}, [&](wv2::Hr, std::shared_ptr<wv2::Environment> made) { environment = made; });
    // Delivers the environment callback; the construction copies the pointer right below and would
    // otherwise copy null.
    world.run_until_idle();
    construction.owner = AgentOwnerKind::AgentTask;
    construction.host = host;
    construction.environment = environment;
    construction.expected_name = std::string(kName);
    construction.data_path = agents_folder();
    // Measured on the fake clock, which the tests move themselves, so a slow machine cannot run
    // into the limit.
    construction.deadline = world.clock().now() + kAgentTaskConstructionLimit;
    construction.attest = true;
  }
  // A Work resource page in its Work's profile, with a navigation guard of its own.
  void work_resource() {
    construction.owner = AgentOwnerKind::WorkResource;
    construction.expected_name = "work-0123456789abcdef0123456789abcdef";
    // The guard takes the world's clock too, so its notion of time agrees with the construction's.
    construction.guard = std::make_shared<AgentRequestGuard>(std::make_shared<TablePolicy>(), world.clock());
  }
  std::expected<AgentBrowsingContext, std::uint8_t> construct() {
    return construct_agent_view(AgentViewServices{windows, world.loop(), world.clock(), builder, runtime},
                                construction);
  }
};

TEST(AgentViewConstruction, EachRefusedStepAnswersItsCodeAndGivesBackWhatWasBuilt) {
  struct Row {
    const char* name;
    std::function<void(ConstructionRig&)> prepare;
    std::uint8_t code;
    bool view_built;  // whether the builder made a view that had to be given back
  };
  // Each row breaks one step and leaves the others in order, so the code belongs to that step. The
  // first four fail before the builder has made a view, which leaves nothing to give back.
  const std::vector<Row> rows = {
      {"a passed deadline", [](ConstructionRig& r) { r.construction.deadline = r.world.clock().now(); }, 2, false},
      {"a host that is not a window", [](ConstructionRig& r) { r.construction.host = w32::HWND{987654}; }, 2, false},
      {"attestation without a name", [](ConstructionRig& r) { r.construction.expected_name.reset(); }, 1, false},
      {"the builder refuses", [](ConstructionRig& r) { r.builder.refuse = true; }, 2, false},
      {"another user-data folder",
       [](ConstructionRig& r) {
         // Attestation is switched off in this row and the next two because the creation hook
         // would refuse the view first, and the later check with its code 0 would not be reached.
         r.construction.attest = false;
         r.construction.data_path = other_folder();
       },
       0, true},
      {"a profile named otherwise",
       [](ConstructionRig& r) {
         r.construction.attest = false;
         // Differs from kName in the last letter only, so a comparison of prefixes would not
         // notice it.
         r.builder.land_in = "agent-01ARZ3NDEKTSV4RRFFQ69G5FAW";
       },
       0, true},
      {"InPrivate against the flag",
       [](ConstructionRig& r) {
         r.construction.attest = false;
         r.builder.force_private = true;
       },
       0, true},
      {"an attested view in another folder is refused by its hook",
       [](ConstructionRig& r) { r.construction.data_path = other_folder(); }, 2, true},
      {"a refused observer registration", [](ConstructionRig& r) { r.runtime.observer_accepted = false; }, 2, true},
      {"the runtime naming another view", [](ConstructionRig& r) { r.runtime.names_other = true; }, 1, true},
      {"a refused extension bootstrap", [](ConstructionRig& r) { r.runtime.bootstrap_accepted = false; }, 2, true},
      {"a placement one pixel off", [](ConstructionRig& r) { r.builder.wrong_width = 1; }, 2, true},
      {"a refused process-failure handler",
       [](ConstructionRig& r) { r.world.fail_call("add_ProcessFailed", 1, wv2::E_FAIL, wv2::fake::FailAt::call); }, 2,
       true},
      {"a refused refusal filter",
       [](ConstructionRig& r) {
         // Only a Work resource page registers a request filter, so the rig must become one before
         // the failure can be met.
         r.work_resource();
         r.world.fail_call("add_WebResourceRequested", 1, wv2::E_FAIL, wv2::fake::FailAt::call);
       },
       2, true},
      {"a refused location observer",
       [](ConstructionRig& r) { r.world.fail_call("add_HistoryChanged", 1, wv2::E_FAIL, wv2::fake::FailAt::call); }, 2,
       true},
  };
  for (const Row& row : rows) {
    // A fresh rig for each row, as the injected failures and counters would carry over to the
    // next.
    ConstructionRig rig;
    ASSERT_TRUE(rig.environment) << row.name;
    row.prepare(rig);
    const auto built = rig.construct();
    ASSERT_FALSE(built.has_value()) << row.name;
    EXPECT_EQ(built.error(), row.code) << row.name;
    // The count covers views closed inside the builder too, as when the hook refuses an attested
    // view in another folder.
    EXPECT_EQ(rig.builder.closed_views, row.view_built ? 1 : 0) << row.name << ": what was built is given back";
    // Comparing the two counters fits every row: both are 0 if the failure came before
    // registration, and both are 1 if it came after.
    EXPECT_EQ(rig.runtime.retired, rig.runtime.observers) << row.name << ": a registered observer is retired";
  }
}

TEST(AgentViewConstruction, APrivateContextIsBuiltPrivate) {
  ConstructionRig rig;
  rig.construction.private_profile = true;
  const auto built = rig.construct();
  ASSERT_TRUE(built.has_value());
  EXPECT_TRUE(built->private_profile);
  EXPECT_TRUE(rig.builder.requests.at(0).private_profile);
}

TEST(AgentViewConstruction, AnAttestedTaskContextIsBuiltHiddenAtItsSizeWithItsRegistrations) {
  ConstructionRig rig;
  // An extension from the component list does not stand in the way of an attested view; one from
  // outside it does, as a later test shows.
  rig.world.set_component_extensions({std::string(kAgentComponentExtensions[0])});
  const auto built = rig.construct();
  ASSERT_TRUE(built.has_value());
  ASSERT_EQ(rig.builder.requests.size(), 1u);
  EXPECT_TRUE(rig.builder.requests[0].creation_hook) << "an attested view gets the creation hook";
  EXPECT_EQ(rig.builder.requests[0].profile_name, std::string(kName));
  // The fake stores a hook's answer only when it fails, so an empty value means the hook raised no
  // objection.
  EXPECT_EQ(rig.builder.hook_answer, std::nullopt);
  EXPECT_EQ(built->width, 1280);
  EXPECT_EQ(built->height, 800);
  EXPECT_EQ(built->profile_kind, 2);
  EXPECT_EQ(built->run_state, 1);
  // The first flag starts set. Tests that want a suspension to stay in force have to clear it
  // first.
  EXPECT_EQ(built->suspension->results, (std::array<std::uint8_t, 2>{1, 0}));
  EXPECT_FALSE(built->refusal) << "only a Work resource page refuses unsafe requests";
  EXPECT_FALSE(built->counted);
  EXPECT_TRUE(check_agent_view_placement(rig.windows, *built->view.controller, built->view.container, rig.host,
                                         kAgentViewWidth, kAgentViewHeight));
  // The initial navigation was only started during construction; its history event needs the loop
  // to run before the location is filled.
  rig.world.run_until_idle();
  EXPECT_EQ(*built->location, "about:blank") << "the location observer follows the view";
  EXPECT_EQ(rig.builder.closed_views, 0);
}

TEST(AgentViewConstruction, AnAttestedViewWhoseProfileRunsAnotherExtensionIsNeverCreated) {
  ConstructionRig rig;
  rig.world.set_component_extensions({"abcdefghijklmnopabcdefghijklmnop"});
  const auto built = rig.construct();
  ASSERT_FALSE(built.has_value());
  EXPECT_EQ(built.error(), kAgentViewRefused);
  // The refusal came from the hook, before the fake counts a view as built, which is why the next
  // count is 0.
  EXPECT_EQ(rig.builder.hook_answer, wv2::E_ACCESSDENIED);
  EXPECT_EQ(rig.builder.built_views, 0);
}

TEST(AgentViewConstruction, AWorkResourcePageRefusesUnsafeRequestsThroughItsGuard) {
  ConstructionRig rig;
  rig.work_resource();
  const auto built = rig.construct();
  ASSERT_TRUE(built.has_value());
  ASSERT_TRUE(built->refusal);
  EXPECT_TRUE(built->refusal->registered);
  // The same guard object and not a copy, so the page and its Work share one set of decisions.
  EXPECT_EQ(built->guard, rig.construction.guard);
}

// A built task context, and how often the fake was asked to suspend it.
struct BuiltContext : ConstructionRig {
  AgentBrowsingContext context;
  BuiltContext() {
    auto built = construct();
    EXPECT_TRUE(built.has_value());
    if (built) context = std::move(*built);
  }
  // Put together on each call from references to the rig; the result must not be kept longer than
  // the rig.
  AgentViewServices services() { return AgentViewServices{windows, world.loop(), world.clock(), builder, runtime}; }
  // Focus goes only to a shown window: the container is shown to take it and hidden again with the focus inside.
  void focus_in_container() {
    (void)windows.ShowWindow(host, w32::SW_SHOW);
    (void)windows.ShowWindow(context.view.container, w32::SW_SHOW);
    (void)windows.SetFocus(context.view.container);
    (void)windows.ShowWindow(context.view.container, w32::SW_HIDE);
    // If the focus did not arrive, the tests that count on it would prove nothing, so the helper
    // checks it itself.
    ASSERT_EQ(windows.GetFocus(), context.view.container);
  }
  // Counts requests made to the fake by their recorded name, whether or not they have completed.
  long suspends() const { return std::ranges::count(world.calls(), std::string("TrySuspend")); }
  std::optional<wv2::MemoryUsageTargetLevel> level() {
    if (!context.view.web_view) return std::nullopt;
    auto nineteen = *context.view.web_view->as_WebView_19();
    auto level = nineteen->get_MemoryUsageTargetLevel();
    return level ? std::optional(*level) : std::nullopt;
  }
  // A read that fails counts as visible, so an expectation that the view is hidden cannot pass by
  // mistake.
  bool visible() { return context.view.controller && context.view.controller->get_IsVisible().value_or(true); }
  bool suspended() {
    // Here a failed read counts as not suspended, so an expected suspension has to be confirmed by
    // the fake.
    return context.view.web_view && (*context.view.web_view->as_WebView_3())->get_IsSuspended().value_or(false);
  }
};

TEST(AgentViewActivity, InactiveViewsRunLowAndHiddenWithOneSuspensionAtATime) {
  BuiltContext b;
  // A context starts with its first result flag set: a suspension is wanted once both are clear.
  b.context.suspension->results = {0, 0};
  std::vector<std::uint8_t> settled;
  b.context.suspension->pending = [&](std::uint8_t outcome) { settled.push_back(outcome); };
  EXPECT_TRUE(set_agent_view_active(b.services(), b.context, false).done);
  EXPECT_EQ(b.level(), wv2::MemoryUsageTargetLevel::LOW);
  EXPECT_FALSE(b.visible());
  // The request has gone out, but its completion waits in the loop. That gap is what lets the next
  // call find a suspension in flight.
  EXPECT_EQ(b.suspends(), 1);
  EXPECT_TRUE(b.context.suspension->in_flight);
  (void)set_agent_view_active(b.services(), b.context, false);
  EXPECT_EQ(b.suspends(), 1) << "none while one is in flight";
  b.world.run_until_idle();
  EXPECT_FALSE(b.context.suspension->in_flight);
  // The owner hears the outcome once, although deactivation was asked for twice before the loop
  // ran.
  EXPECT_EQ(settled, std::vector<std::uint8_t>{1});
  EXPECT_TRUE(b.suspended());
  (void)set_agent_view_active(b.services(), b.context, false);
  EXPECT_EQ(b.suspends(), 1) << "none for a view already suspended";

  EXPECT_TRUE(set_agent_view_active(b.services(), b.context, true).done);
  // Activation has to undo all three effects: the low memory level, the hiding and the suspension.
  EXPECT_EQ(b.level(), wv2::MemoryUsageTargetLevel::NORMAL);
  EXPECT_TRUE(b.visible());
  EXPECT_FALSE(b.suspended());
}

TEST(AgentViewActivity, ASuspensionNoLongerWantedBringsTheViewBack) {
  BuiltContext b;
  std::vector<std::uint8_t> settled;
  b.context.suspension->pending = [&](std::uint8_t outcome) { settled.push_back(outcome); };
  // The flags a new context starts with (1, 0) already say so.
  (void)set_agent_view_active(b.services(), b.context, false);
  b.world.run_until_idle();
  // The suspension did complete, but with a result flag set it was no longer wanted, so the owner
  // hears 0 instead of 1 and the view is brought back.
  EXPECT_EQ(settled, std::vector<std::uint8_t>{0});
  EXPECT_TRUE(b.visible()) << "resumed and shown again";
  EXPECT_FALSE(b.suspended());
}

TEST(AgentViewActivity, AViewWithTheFocusOrResizedIsNotSuspended) {
  const std::vector<std::pair<const char*, std::function<void(BuiltContext&)>>> rows = {
      {"focus in the container", [](BuiltContext& b) { b.focus_in_container(); }},
      {"a resized container",
       [](BuiltContext& b) {
         (void)b.windows.SetWindowPos(b.context.view.container, w32::kNoWindow, 0, 0, 1000, 700, 0);
       }},
  };
  for (const auto& [name, change] : rows) {
    BuiltContext b;
    change(b);
    // The call still counts as done and the view is still hidden; only the suspension is left out
    // when the focus or the size is not as expected.
    EXPECT_TRUE(set_agent_view_active(b.services(), b.context, false).done) << name;
    EXPECT_FALSE(b.visible()) << name;
    EXPECT_EQ(b.suspends(), 0) << name;
    EXPECT_FALSE(b.context.suspension->in_flight) << name;
  }
}

TEST(AgentViewActivity, TheOwnersStateByteAdvancesOnce) {
  // Each row gives the byte held, then the answer returned and the byte stored. From 0 the byte
  // moves to 1 and answers 1; from 4 it answers 2 and stays 4, so a repeated call does not advance
  // it again.
  const std::vector<std::pair<std::uint8_t, std::pair<std::uint8_t, std::uint8_t>>> rows = {
      {0, {1, 1}}, {2, {5, 5}}, {3, {5, 5}}, {4, {2, 4}}, {1, {3, 1}}, {5, {3, 5}}, {9, {3, 9}},
  };
  for (const auto& [held, expected] : rows) {
    std::atomic<std::uint8_t> state{held};
    EXPECT_EQ(advance_owner_suspend_state(state), expected.first) << int{held};
    EXPECT_EQ(state.load(), expected.second) << int{held};
  }
}

TEST(AgentViewActivity, AnOwnersSuspensionPostsItsContinuationOrFailsThePort) {
  // Runs once with a port that takes the continuation and once with one that refuses it.
  for (const bool accept : {true, false}) {
    BuiltContext b;
    auto state = std::make_shared<std::atomic<std::uint8_t>>(0);
    std::vector<std::pair<std::uint8_t, std::uint8_t>> posts;
    // Accepted tasks are only stored, so the test decides when the continuation runs and can look
    // at the state before it does.
    std::vector<std::function<void()>> queued;
    std::optional<std::pair<std::uint8_t, bool>> continued;
    bool port_failed = false;
    const auto started = suspend_agent_view_for_owner(
        b.services(), b.context, state,
        [&](std::uint8_t report, bool suspended) { continued = std::pair(report, suspended); },
        [&](std::uint8_t kind, std::uint8_t task_class, std::function<void()> task) {
          posts.emplace_back(kind, task_class);
          if (accept) queued.push_back(std::move(task));
          return accept;
        },
        [&] { port_failed = true; });
    ASSERT_TRUE(started.has_value());
    b.world.run_until_idle();
    // The post is made in both runs; only what follows differs. A refused post fails the port, and
    // the continuation is then never queued.
    ASSERT_EQ(posts, (std::vector<std::pair<std::uint8_t, std::uint8_t>>{{5, 17}}));
    EXPECT_EQ(state->load(), 1);
    EXPECT_EQ(port_failed, !accept);
    for (auto& task : queued) task();
    if (accept) EXPECT_EQ(continued, std::pair(std::uint8_t{1}, true));
  }
}

TEST(AgentViewActivity, AnOwnerCannotSuspendAnUnplacedOrSuspendedView) {
  BuiltContext b;
  // The focus inside the container makes the view unfit for suspension, as in the activity test
  // above, but an owner gets a refusal code instead of a silent skip.
  b.focus_in_container();
  const auto noop_post = [](std::uint8_t, std::uint8_t, std::function<void()>) { return true; };
  EXPECT_EQ(suspend_agent_view_for_owner(b.services(), b.context, std::make_shared<std::atomic<std::uint8_t>>(0), {},
                                         noop_post, {}),
            std::unexpected(kAgentViewRefused));
  EXPECT_EQ(b.suspends(), 0);
}

TEST(AgentCookieStores, TheCarryAnswersItsCodeOrBothInterfaces) {
  {
    BuiltContext b;
    const auto stores = agent_cookie_manager_for_carry(b.services(), b.context, *b.environment);
    ASSERT_TRUE(stores.has_value());
    EXPECT_TRUE(stores->cookies && stores->profile);
    EXPECT_EQ(agent_cookie_manager(b.context), stores->cookies);
    // A second rig uses the same folder and profile name but has an environment of its own, so
    // matching names are not enough for a carry.
    ConstructionRig other;
    EXPECT_EQ(agent_cookie_manager_for_carry(b.services(), b.context, *other.environment),
              std::unexpected(kAgentViewProfileMismatch));
    b.runtime.names_other = true;
    EXPECT_EQ(agent_cookie_manager_for_carry(b.services(), b.context, *b.environment),
              std::unexpected(kAgentViewProfileUnavailable))
        << "the code of the failing view check";
    // Put back so that the refusal below comes from the suspension alone.
    b.runtime.names_other = false;
    b.context.suspension->results = {0, 0};
    (void)set_agent_view_active(b.services(), b.context, false);
    b.world.run_until_idle();
    EXPECT_EQ(agent_cookie_manager_for_carry(b.services(), b.context, *b.environment),
              std::unexpected(kAgentViewRefused))
        << "suspended";
  }
  {
    ConstructionRig r;
    // Attestation has to go together with the name, since attesting without a name is refused at
    // construction.
    r.construction.attest = false;
    r.construction.expected_name.reset();
    auto built = r.construct();
    ASSERT_TRUE(built.has_value());
    EXPECT_EQ(agent_cookie_manager_for_carry(
                  AgentViewServices{r.windows, r.world.loop(), r.world.clock(), r.builder, r.runtime}, *built,
                  *r.environment),
              std::unexpected(kAgentViewProfileUnavailable))
        << "no expected name";
    EXPECT_FALSE(same_expected_profile(*built, std::string(kName)));
  }
}

TEST(AgentViewRetirement, RetiresOnceAndReleasesItsOwnersCount) {
  BuiltContext b;
  EXPECT_TRUE(same_expected_profile(b.context, std::string(kName)));
  // A missing name never matches a context that has one.
  EXPECT_FALSE(same_expected_profile(b.context, std::nullopt));
  EXPECT_TRUE(retire_agent_view(b.services(), b.context));
  EXPECT_EQ(b.context.observer_state, kAgentContextRetired);
  EXPECT_EQ(b.runtime.retired, 1);
  EXPECT_FALSE(retire_agent_view(b.services(), b.context)) << "a second retire";
  // A retired context no longer passes the view check, so later work on it is refused before it
  // touches the view.
  EXPECT_EQ(check_agent_view(b.services(), b.context), std::unexpected(kAgentViewProfileUnavailable));

  AgentContextOwner owner;
  // The owner counts one context and has one waiter. Releasing the last counted context brings the
  // count to 0 and wakes the waiter.
  owner.active = 1;
  int woken = 0;
  owner.waiters.push_back([&] { ++woken; });
  // Set by hand, because construction leaves the context uncounted and only a counted one is taken
  // off the owner.
  b.context.counted = true;
  EXPECT_TRUE(release_agent_view(b.services(), b.context, &owner));
  EXPECT_EQ(owner.active, 0u);
  EXPECT_EQ(woken, 1);
  EXPECT_FALSE(b.context.counted);
  EXPECT_EQ(b.builder.closed_views, 1);
}

TEST(AgentViewRetirement, AWorkResourcePageTakesItsRefusalOffAndACountNeverFallsBelowZero) {
  ConstructionRig r;
  r.work_resource();
  auto built = r.construct();
  ASSERT_TRUE(built.has_value());
  const AgentViewServices services{r.windows, r.world.loop(), r.world.clock(), r.builder, r.runtime};
  // The failure hits the first removal only, so the second retirement below can go through and
  // complete.
  r.world.fail_call("RemoveWebResourceRequestedFilter", 1, wv2::E_FAIL, wv2::fake::FailAt::call);
  EXPECT_FALSE(retire_agent_view(services, *built)) << "a failed removal stops the retirement";
  EXPECT_NE(built->observer_state, kAgentContextRetired);
  EXPECT_TRUE(retire_agent_view(services, *built));
  EXPECT_FALSE(built->refusal);

  AgentContextOwner owner;
  built->counted = true;
  EXPECT_TRUE(release_agent_view(services, *built, &owner));
  // The owner began at 0. Taking one off an unsigned count would wrap to a huge number, so the
  // release has to stop at zero.
  EXPECT_EQ(owner.active, 0u);
}

TEST(AgentContextDrop, EachEscapedResourceIsReportedOnceAndEveryCheckRuns) {
  struct Row {
    const char* name;
    std::function<void(BuiltContext&, AgentContextDropParts&)> prepare;
    // Empty when nothing escaped; the order of the texts is compared as well.
    std::vector<std::string_view> reports;
    bool retired_now;  // the drop retired the page runtime itself
  };
  const auto cookie = [](BuiltContext&, AgentContextDropParts& parts) {
    // A transfer that is still held at the drop counts as escaped, whatever it points to.
    parts.cookie_transfer = std::make_shared<int>(1);
  };
  const std::vector<Row> rows = {
      {"an explicitly retired context",
       [](BuiltContext& b, AgentContextDropParts&) { ASSERT_TRUE(retire_agent_view(b.services(), b.context)); },
       {},
       false},
      {"a context never retired is retired by the drop", [](BuiltContext&, AgentContextDropParts&) {}, {}, true},
      {"a remaining cookie transfer, the other checks still running", cookie, {kAgentCookieTransferEscapedText}, true},
      {"a runtime that does not retire",
       [](BuiltContext& b, AgentContextDropParts&) { b.runtime.retire_answer = false; },
       {kAgentSemanticRuntimeEscapedText},
       true},
      {"a poisoned ledger refusing the cleanup debt",
       [](BuiltContext&, AgentContextDropParts& parts) { parts.ledger->poison(); },
       {kAgentCleanupDebtText},
       true},
  };
  for (const Row& row : rows) {
    BuiltContext b;
    ReservationLedger ledger;
    AgentContextDropParts parts;
    parts.ledger = &ledger;
    // A real reservation for the context. The drop is expected to turn it into teardown debt,
    // which the check at the end reads from the ledger.
    parts.reservation = *ledger.open_native_reservation(ReservationClass::AgentContext);
    // The two bytes stand for pending work that is still active (1) and work already finished (5).
    auto first = std::make_shared<std::atomic<std::uint8_t>>(1);
    auto second = std::make_shared<std::atomic<std::uint8_t>>(5);
    parts.pending_work = {first, second};
    std::vector<std::string> reports;
    parts.report = [&](std::string_view text) { reports.emplace_back(text); };
    row.prepare(b, parts);
    // Read after prepare, so a retirement made there is not mistaken for one made by the drop.
    const int retired_before = b.runtime.retired;
    check_agent_context_retirement(b.services(), b.context, parts);
    EXPECT_EQ(reports, std::vector<std::string>(row.reports.begin(), row.reports.end())) << row.name;
    EXPECT_EQ(b.context.observer_state, kAgentContextRetired) << row.name;
    EXPECT_EQ(b.runtime.retired - retired_before, row.retired_now ? 1 : 0) << row.name;
    EXPECT_EQ(first->load(), kAgentPendingWorkDropped) << row.name << ": active work is cancelled";
    EXPECT_EQ(second->load(), 5) << row.name << ": finished work is left alone";
    // The poisoned ledger cannot take the debt, so its row is left out of these checks; in the
    // others the debt must stand at one even when something was reported.
    if (row.reports.empty() || row.reports[0] != kAgentCleanupDebtText) {
      EXPECT_EQ(ledger.held(ReservationClass::TeardownDebt), 1u) << row.name << ": what is owed stays counted";
      EXPECT_FALSE(ledger.poisoned()) << row.name;
    }
  }
}

TEST(AgentContextDrop, ARefusalThatCannotBeTakenOffIsReported) {
  BuiltContext b;
  b.work_resource();
  // A second context built on the same rig, this time as a Work resource page, since a task
  // context has no refusal to take off.
  auto built = b.construct();
  ASSERT_TRUE(built.has_value());
  b.world.fail_call("RemoveWebResourceRequestedFilter", 1, wv2::E_FAIL, wv2::fake::FailAt::call);
  AgentContextDropParts parts;
  std::vector<std::string> reports;
  parts.report = [&](std::string_view text) { reports.emplace_back(text); };
  check_agent_context_retirement(b.services(), *built, parts);
  EXPECT_EQ(reports, std::vector<std::string>{std::string(kAgentPolicyRegistrationEscapedText)});
  EXPECT_FALSE(built->refusal) << "taken out whatever the removal answered";
  // Unlike an explicit retirement, which stops at a failed removal and can be repeated, the drop
  // has no second chance, so it reports the failure and still retires the context.
  EXPECT_EQ(built->observer_state, kAgentContextRetired);
}

// ---- the Work view's suspension behind its guard ------------------------------------------------------------------

// A view's pending step on a fresh operation record, with the answer its reply saw.
struct SuspendStep {
  SharedOperation operation = std::make_shared<EngineOperation>();
  std::optional<std::uint8_t> answer;
  std::unique_ptr<PendingStep> make() {
    auto step = std::make_unique<PendingStep>(operation, 2);
    // The reply stores into this object, which therefore has to outlive the step it hands out.
    step->reply = [this](StepAnswer a) {
      // Only an outcome fills the answer. Another kind of step answer leaves it empty, and the
      // test would see that as unanswered.
      if (const auto* outcome = std::get_if<StepOutcome>(&a)) answer = outcome->signal;
    };
    return step;
  }
  bool closing() {
    // A record whose state cannot be read counts as failed.
    return operation->state.with([](OperationState& s) { return s.failed; }).value_or(true);
  }
};

TEST(WorkViewSuspension, TheStepWaitsForTheSuspensionOrItsThreeSecondGuard) {
  ui_thread::on_ui_thread([] {
    // Answered by the suspension's completion.
    BuiltContext b;
    // Connects native timers to this rig's windows for the length of the block, so the guard timer
    // is set on the fake loop.
    NativeTimerBinding binding{b.windows};
    b.context.suspension->results = {0, 0};
    AgentViewSuspension suspension;
    suspension.activate = true;
    SuspendStep step;
    suspend_agent_view(b.services(), &b.context, suspension, step.make(), std::nullopt);
    // The request to activate is taken back when a suspension starts, so that it cannot undo the
    // suspension afterwards.
    EXPECT_FALSE(suspension.activate);
    EXPECT_EQ(b.suspends(), 1);
    EXPECT_TRUE(suspension.cell->wait) << "waiting for the browser";
    EXPECT_FALSE(step.answer);
    // The completion arrives through the loop, answers the step and empties the wait in one go.
    b.world.run_until_idle();
    EXPECT_EQ(step.answer, kSuspensionSettled);
    EXPECT_FALSE(suspension.cell->wait);
    EXPECT_TRUE(b.suspended());
  });
  ui_thread::on_ui_thread([] {
    // A suspension that never completes: the guard answers after 3 s.
    BuiltContext b;
    NativeTimerBinding binding{b.windows};
    b.context.suspension->results = {0, 0};
    AgentViewSuspension suspension;
    SuspendStep step;
    suspend_agent_view(b.services(), &b.context, suspension, step.make(), std::nullopt);
    ASSERT_TRUE(suspension.cell->wait);
    // Copied out first, because firing the guard empties the wait that holds the handle.
    const NativeTimerHandle guard = suspension.cell->wait->guard_timer;
    b.world.clock().advance(3000ms);
    // Calls the timer procedure directly with the guard's id, as the message loop would; moving
    // the clock alone does not fire it.
    fire_native_timer(w32::kNoWindow, w32::WM_TIMER, guard.timer_id, 0);
    EXPECT_EQ(step.answer, kSuspensionSettled);
    EXPECT_FALSE(suspension.cell->wait);
    // The late completion finds nothing left to answer.
    b.world.run_until_idle();
    EXPECT_EQ(step.answer, kSuspensionSettled);
  });
  ui_thread::on_ui_thread([] {
    // Not asked for (the view is already suspended): answered at once.
    BuiltContext b;
    NativeTimerBinding binding{b.windows};
    b.context.suspension->results = {0, 0};
    (void)set_agent_view_active(b.services(), b.context, false);
    b.world.run_until_idle();
    ASSERT_TRUE(b.suspended());
    AgentViewSuspension suspension;
    SuspendStep step;
    suspend_agent_view(b.services(), &b.context, suspension, step.make(), std::nullopt);
    EXPECT_EQ(step.answer, kSuspensionSettled);
    EXPECT_FALSE(suspension.cell->wait);
    EXPECT_EQ(b.world.loop().pending_timers(), 0u) << "the guard was cancelled";
  });
}

// With no web view the step gets its own answer and the record stays open. In the other cases the
// step cannot wait, so it is refused, the operation record is marked as failed, and no suspension
// is asked for.
TEST(WorkViewSuspension, NoWebViewAnswers9AndWhatCannotWaitClosesTheRecordWith7) {
  enum class Change : std::uint8_t { no_web_view, busy_cell, waiting, requested, full_table };
  const struct {
    const char* name;
    Change change;
    std::uint8_t answer;
    bool closing;
  } cases[] = {
      {"no web view", Change::no_web_view, kSuspensionNoWebView, false},
      {"a borrowed wait cell", Change::busy_cell, kSuspensionRefused, true},
      {"another step waiting", Change::waiting, kSuspensionRefused, true},
      {"a suspension already requested", Change::requested, kSuspensionRefused, true},
      {"a full timer table", Change::full_table, kSuspensionRefused, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ui_thread::on_ui_thread([&c] {
      BuiltContext b;
      NativeTimerBinding binding{b.windows};
      AgentViewSuspension suspension;
      SuspendStep other;
      switch (c.change) {
        case Change::no_web_view:
          break;
        case Change::busy_cell:
          suspension.cell->borrowed = true;
          break;
        case Change::waiting:
          // A step that already waits here must keep its place; the new one is refused instead of
          // replacing it.
          suspension.cell->wait = SuspensionWait{other.make(), std::nullopt, {}};
          break;
        case Change::requested:
          suspension.suspend_requested = true;
          break;
        case Change::full_table:
          // With no timer left the guard cannot be set, and a wait without a guard might never
          // end, so the step is refused.
          ASSERT_TRUE(timer_thread::fill_general_timer_pool());
          break;
      }
      SuspendStep step;
      suspend_agent_view(b.services(), c.change == Change::no_web_view ? nullptr : &b.context, suspension, step.make(),
                         std::nullopt);
      EXPECT_EQ(step.answer, c.answer);
      if (c.closing) EXPECT_TRUE(step.closing());
      EXPECT_EQ(b.suspends(), 0);
      if (c.change == Change::waiting) EXPECT_FALSE(other.answer) << "the waiting step keeps its wait";
      // The suspension was declared before the other step and so outlives it. Emptying the wait
      // here drops the pending step while the object its reply writes to still exists.
      suspension.cell->wait.reset();
    });
  }
}

}  // namespace
}  // namespace nomvel::engine
