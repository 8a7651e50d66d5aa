// The URL rules of a Work navigation and the site rule of a Work resource: what lets a navigation be handed to a
// view, what counts as landing where it was asked, and which pages a resource's view may be on. Then the host's own
// Work resources over the WebView2 fake: a posted request creates a resource with its view in its profile's folder,
// and its navigation action is carried out by the watched step on that view until it lands.

#include "nomvel/engine/work_resource_wiring.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fake_runtime.hpp"
#include "fake_world_view.hpp"
#include "nomvel/engine/agent_view_checks.hpp"
#include "nomvel/engine/cdp_relay.hpp"
#include "nomvel/engine/content_rule_task.hpp"
#include "nomvel/engine/engine_host.hpp"
#include "nomvel/engine/filter_registration.hpp"
#include "nomvel/engine/host_queue.hpp"
#include "nomvel/engine/native_timer.hpp"
#include "nomvel/engine/page_runtime.hpp"
#include "nomvel/engine/registration_guards.hpp"
#include "nomvel/engine/request_blocking.hpp"
#include "nomvel/engine/semantic_cdp_action.hpp"
#include "nomvel/engine/view_task_wiring.hpp"
#include "nomvel/engine/work_page_client.hpp"
#include "nomvel/engine/work_rendering.hpp"
#include "nomvel/engine/work_resource_action.hpp"
#include "nomvel/engine/work_resource_actions.hpp"
#include "nomvel/engine/work_resource_pump.hpp"
#include "nomvel/engine/work_view_timers.hpp"
#include "nomvel/platform/webview2/fake/world.hpp"
#include "nomvel/platform/win32/fake_display.hpp"
#include "nomvel/platform/win32/window_system.hpp"
#include "nomvel/webview_host/host_windows.hpp"
#include "relay_event_params.hpp"
#include "ui_thread.hpp"

namespace work_resource_wiring_test {

using namespace nomvel::engine;

TEST(WorkNavigationRules, TheSchemeRuleDecidesWhichUrlsAreHandedToTheView) {
  struct Case {
    std::uint8_t rule;
    std::string url;
    bool meets;
  };
  const Case cases[] = {
      {0, "https://shop.example/cart", true},
      {0, "about:blank", true},
      {0, "https://shop.example/a b", false},  // not visible as written
      {0, "https://shop.example/\x01", false},
      {0, "", false},
      {0, "https://shop.example/" + std::string(8'200, 'a'), false},
      {3, "https://shop.example/cart", true},
      {3, "http://shop.example/cart", false},
      {4, "https://user:secret@shop.example/", false},
      {5, "https://shop.example:8443/x", true},
      {6, "http://127.0.0.1:8080/work", true},
      {6, "https://shop.example/", true},
      {6, "file:///etc/passwd", false},
      {6, "javascript:alert(1)", false},
      {1, "https://shop.example/cart", true},
      {1, "http://shop.example/cart", false},
      {1, "https://user@shop.example/cart", false},
      {7, "data:text/html,x", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.rule) + " " + c.url.substr(0, 60));
    EXPECT_EQ(url_meets_scheme_rule(c.rule, c.url), c.meets);
  }
}

TEST(WorkNavigationRules, SameSiteRulesAcceptALandingOnTheSameOriginAndTheOthersOnlyTheExactUrl) {
  struct Case {
    std::uint8_t rule;
    const char* expected;
    const char* landed;
    bool matches;
  };
  const Case cases[] = {
      {1, "https://shop.example/cart", "https://shop.example/cart", true},
      {1, "https://shop.example/cart", "https://shop.example/cart?x=1", false},
      {3, "https://shop.example/cart", "https://SHOP.example/checkout", true},
      {4, "https://shop.example/cart", "https://shop.example:444/cart", false},
      {4, "https://shop.example/cart", "http://shop.example/cart", false},
      {3, "https://shop.example/cart", "https://other.example/cart", false},
      {3, "not a url", "also not", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.expected) + " -> " + c.landed);
    EXPECT_EQ(urls_match_by_rule(c.rule, c.expected, c.landed), c.matches);
  }
  // Only the exact rules need the view's live URL confirmed.
  EXPECT_FALSE(rule_reads_live_url(kUrlRuleSameSite));
  EXPECT_FALSE(rule_reads_live_url(kUrlRuleSameSiteToo));
  EXPECT_TRUE(rule_reads_live_url(1));
}

TEST(WorkResourceSiteRule, AViewMayBeOnTheBlankPageOrAWebPageOfOneOfItsHostsOrAnyWhenItNamesNone) {
  const std::vector<std::string> sites{"shop.example", "127.0.0.1"};
  EXPECT_TRUE(work_url_allowed(sites, "https://shop.example/cart"));
  EXPECT_TRUE(work_url_allowed(sites, "http://127.0.0.1:9000/work"));
  EXPECT_FALSE(work_url_allowed(sites, "https://sub.shop.example/"));
  EXPECT_FALSE(work_url_allowed(sites, "https://elsewhere.example/"));
  EXPECT_FALSE(work_url_allowed(sites, std::nullopt));
  EXPECT_TRUE(work_url_allowed(sites, "about:blank")) << "a new view has loaded nothing yet";
  EXPECT_FALSE(work_url_allowed({}, "file:///tmp/x"));
  EXPECT_TRUE(work_url_allowed({}, "https://anything.example/"));
}

namespace fake = nomvel::platform::webview2::fake;
namespace win32 = nomvel::platform::win32;
using ui_thread::on_ui_thread;

const ViewKey kResource{0x7100, 1};
const ViewKey kProfile{0x7200, 1};

using fake_runtime::LayerBuilder;

win32::LRESULT quiet_window_proc(win32::HWND, win32::UINT, win32::WPARAM, win32::LPARAM) { return 0; }

// An installed engine host whose port task bodies are the tab views' over the fake layer, and one Work side whose
// requests are posted as the Work side posts them. A parked rig builds each view in a container window of its own
// inside a parking window that is never shown, over the thread's window system, as the real layer does.
struct Rig {
  std::filesystem::path base;
  std::shared_ptr<LayerBuilder> builder = std::make_shared<LayerBuilder>();
  win32::FakeDisplay display{builder->world.loop()};
  win32::WindowSystem windows{builder->world.loop(), display};
  NativeTimerBinding timers{windows};
  std::optional<nomvel::webview_host::HostWindowsScope> bound;
  win32::HWND parking{41};
  std::vector<win32::HWND> containers;  // the parked views' windows, in the order they were built
  EngineHost* host = nullptr;
  std::shared_ptr<OperationPage> page = std::make_shared<OperationPage>();
  SharedOperation operation = std::make_shared<EngineOperation>();
  // The Work side's agent-context port, and its owner, who takes every wake the operation's ticks post.
  SharedAgentPort port = make_agent_port(nullptr);
  std::vector<StepAnswer> heard;

  explicit Rig(bool parked = false) {
    std::string pattern = (std::filesystem::temp_directory_path() / "work-resource-wiring-XXXXXX").string();
    base = std::filesystem::canonical(::mkdtemp(pattern.data()));
    if (parked) {
      bound.emplace(windows);
      windows.RegisterClassW(win32::WNDCLASSW{quiet_window_proc, u"WiringTest"});
      parking = windows.CreateWindowExW(0, u"WiringTest", u"", 0, 0, 0, 800, 600, win32::kNoWindow);
      builder->container = [this](win32::HWND in) {
        containers.push_back(windows.CreateWindowExW(0, u"WiringTest", u"", win32::WS_CHILD, 0, 0, kAgentViewWidth,
                                                     kAgentViewHeight, in));
        return containers.back();
      };
    }
    PreparedHostInputs inputs;
    inputs.port_tasks = std::make_shared<ViewPortTaskBodies>(builder, parking);
    EXPECT_TRUE(install_host_cell(std::move(inputs)).has_value());
    EXPECT_TRUE(post_to_engine_host(HostTaskClass::Ordinary, std::nullopt, [this](EngineHost& h) { host = &h; }));
    fake_runtime::make_data_roots(host->view_construction(), base);
    builder->world.web().add(fake::Route::page("https://shop.test/", "<title>shop</title>"));
    builder->world.web().add(fake::Route::page("https://shop.test/cart", "<title>cart</title>"));
    operation->page = page;
    operation->port = port;
    operation->post_owner_wake = [](PortAdmission) { return true; };
  }
  ~Rig() {
    // A parked view's renderings are over this rig's windows: they go before the windows do.
    if (bound && host != nullptr && host->work_resources() != nullptr) {
      (void)end_work_resources_where(*host->work_resources(), [](const WorkResource&) { return true; });
    }
    std::filesystem::remove_all(base);
  }
  Rig(const Rig&) = delete;
  Rig& operator=(const Rig&) = delete;

  bool post(std::uint8_t kind, std::function<void(WorkResourceRequest&)> fill = {}) {
    WorkResourceRequest request;
    request.step = std::make_unique<PendingStep>(operation, kind);
    request.step->reply = [this](StepAnswer answer) { heard.push_back(std::move(answer)); };
    request.resource = kResource;
    request.profile = kProfile;
    request.storage = ProfileStorageKind{1, 0};
    request.kind = kind;
    request.sites = {"shop.test"};
    if (fill) fill(request);
    return post_work_resource_request(std::make_shared<WorkRequestSlot>(std::move(request)));
  }
  WorkResource* resource() {
    WorkResourceHost* work = host->work_resources();
    return work == nullptr || !work->resources.contains(kResource) ? nullptr : &work->resources.at(kResource);
  }
};

WorkNavigationAction navigation_to(const std::string& url, std::optional<NavigationStepAnswer>& answer) {
  WorkNavigationAction action;
  action.request.identity.url = url;
  action.request.identity.scheme_rule = 3;
  action.request.identity.url_rule = 1;
  action.request.counters = {1, 1};
  action.step_deadline_ms = engine_clock_now_ms().millis + 60'000;
  action.reply = [&answer](NavigationStepAnswer a) { answer = std::move(a); };
  return action;
}

TEST(ViewUrl, TheViewsUrlIsReadWithinItsBoundOrNotAtAll) {
  fake_world_view::FakeWorldView fake;
  ASSERT_TRUE(fake.web_view);
  const std::string base = "https://a.test/";
  for (const std::size_t length : {std::size_t{8'192}, std::size_t{8'193}}) {
    SCOPED_TRACE(length);
    const std::string url = base + std::string(length - base.size(), 'a');
    ASSERT_EQ(fake.web_view->Navigate(url), nomvel::platform::webview2::S_OK);
    fake.world.run_until_idle();
    ASSERT_EQ(*fake.web_view->get_Source(), url);
    EXPECT_EQ(current_view_url(*fake.web_view), length == 8'192 ? std::optional(url) : std::nullopt);
  }
}

TEST(HostWorkResources, APostedNavigationActionLandsTheResourcesViewAndTheStepHearsWhere) {
  on_ui_thread([] {
    Rig rig;
    ASSERT_TRUE(rig.post(kWorkKindCreate, [](WorkResourceRequest& r) { r.url = "https://shop.test/"; }));
    rig.builder->world.run_until_idle();
    ASSERT_NE(rig.resource(), nullptr) << "the first request installs the host's Work resources";
    // Once its page loaded, the view's pump answers the creating request with the page it is on.
    ASSERT_EQ(rig.heard.size(), 1u);
    EXPECT_EQ(std::get<std::string>(rig.heard[0]), "https://shop.test/");
    EXPECT_FALSE(rig.resource()->request_slots[kOpenItemSlot]);
    EXPECT_FALSE(rig.resource()->wake_at) << "the open deadline went with it";
    EXPECT_EQ(rig.host->view_construction().ledger.held(ReservationClass::AgentContext), 1u);
    ASSERT_TRUE(work_resource_web_view(*rig.resource()));
    EXPECT_EQ(rig.host->work_resources()->native->current_view_url(*rig.resource()), "https://shop.test/");

    std::optional<NavigationStepAnswer> answer;
    ASSERT_TRUE(rig.post(kWorkKindAction, [&](WorkResourceRequest& r) { r.action = navigation_to("https://shop.test/cart", answer); }));
    EXPECT_TRUE(rig.resource()->action_busy);
    rig.builder->world.run_until_idle();
    ASSERT_TRUE(answer.has_value());
    const auto* landed = std::get_if<NavigationLanded>(&*answer);
    ASSERT_NE(landed, nullptr);
    EXPECT_EQ(landed->page.url, "https://shop.test/cart");
    ASSERT_EQ(rig.heard.size(), 2u);
    EXPECT_EQ(std::get<std::string>(rig.heard[1]), "https://shop.test/cart");
    EXPECT_FALSE(rig.resource()->action_busy);
    EXPECT_EQ(*work_resource_web_view(*rig.resource())->get_DocumentTitle(), "cart");
    EXPECT_EQ(rig.host->work_resources()->resources.size(), 1u);
  });
}

// What the requester of an action heard: its refusal codes and its outcomes.
struct ActionHeard {
  std::vector<std::uint8_t> codes;
  std::vector<WorkActionOutcome> outcomes;
};

// Admits one click on the rig's resource, its window closing `window` from now, as the admission task takes it.
std::shared_ptr<ActionHeard> admit_action(Rig& rig, std::chrono::milliseconds window = std::chrono::seconds(2)) {
  auto heard = std::make_shared<ActionHeard>();
  WorkResourceHost& work = *rig.host->work_resources();
  PendingWorkAction action;
  action.complete = [heard](WorkActionRefusal refusal) { heard->codes.push_back(refusal.code); };
  action.outcome = [heard](WorkActionOutcome outcome) { heard->outcomes.push_back(std::move(outcome)); };
  action.resource = kResource;
  action.operation = rig.operation;
  action.parameters = {.kind = 1, .page_request = "A1:click#go", .exclusive = false};
  action.window_start_ms = 0;
  action.window_end_ms = work.engine_now().millis + static_cast<std::uint64_t>(window.count());
  action.attempt = 1;
  admit_work_resource_action(work, std::make_shared<nomvel::base::PoisonableLock<std::optional<PendingWorkAction>>>(
                                       std::optional<PendingWorkAction>(std::move(action))));
  return heard;
}

// The program's Work resource view has its page runtime to act through: an admitted action passes it and goes on to
// the rendering it is presented in. A view whose window cannot be rendered (here: no window system on the thread and
// a view built in no window of it) gets none, so the action is refused with 4 (not 13), once, and the view keeps no
// action.
TEST(HostWorkResources, AnActionOnTheProgramsViewPassesItsPageRuntimeAndWaitsForARendering) {
  on_ui_thread([] {
    Rig rig;
    ASSERT_TRUE(rig.post(kWorkKindCreate, [](WorkResourceRequest& r) { r.url = "https://shop.test/"; }));
    rig.builder->world.run_until_idle();
    ASSERT_NE(rig.resource(), nullptr);
    WorkResourceHost& work = *rig.host->work_resources();
    ASSERT_NE(work.action_native, nullptr);
    EXPECT_TRUE(work.action_native->page_runtime_available(*rig.resource()));
    EXPECT_NE(work.action_native->semantic_action_state(*rig.resource()), nullptr);
    const auto heard = admit_action(rig);
    EXPECT_EQ(heard->codes, std::vector<std::uint8_t>{kWorkActionBusy});
    EXPECT_FALSE(rig.resource()->actions.running);
    rig.builder->world.run_until_idle();
    EXPECT_EQ(heard->codes.size(), 1u);
    EXPECT_TRUE(heard->outcomes.empty());
  });
}

// What the page runtime answers to an action: its preparation's answer, then each next step's in order (a fault once
// none is left).
struct ActionScript {
  std::string prepared;
  std::vector<std::string> next;
};

// The page runtime's answer to a command in the view's world, as the fake browser gives it: the install answers "I1",
// each command "seen " and the command, or fails while `failing` is set; with a script, actions answer as it says and
// their relayed input is taken.
void answer_runtime_calls(fake::FakeWorld& world, std::shared_ptr<const bool> failing,
                          std::shared_ptr<ActionScript> script = nullptr) {
  world.cdp().on("Runtime.callFunctionOn",
                 [failing, script](const fake::CdpCall& call) -> std::expected<nlohmann::json, fake::CdpError> {
                   const std::string declaration = call.params.value("functionDeclaration", "");
                   const auto text = [](const std::string& value) {
                     return nlohmann::json{{"result", {{"type", "string"}, {"value", value}}}};
                   };
                   if (script && declaration == kPrepareCdpActionDeclaration) return text(script->prepared);
                   if (script && declaration == kNextCdpActionFunction) {
                     if (script->next.empty()) return text("E2:invalid_request");
                     std::string next = script->next.front();
                     script->next.erase(script->next.begin());
                     return text(next);
                   }
                   if (declaration != kPageRuntimeInvokeDeclaration) return text(std::string(kPageRuntimeInstalled));
                   if (*failing)
                     return std::unexpected(fake::CdpError{-32000, "Cannot find context with specified id"});
                   return text("seen " + call.params["arguments"][0]["value"].get<std::string>());
                 });
  if (!script) return;
  world.cdp().on("Input.dispatchMouseEvent", [](const fake::CdpCall&) -> std::expected<nlohmann::json, fake::CdpError> {
    return nlohmann::json::object();
  });
}

// Runs the loop until `done` holds, for at most 5 seconds: the loop's timers run on its own clock, while what is timed
// on the real one (an observation's window settling, an action's deadline, a frame's decoding) goes on meanwhile.
bool run_until(Rig& rig, const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!done() && std::chrono::steady_clock::now() < until) {
    rig.builder->world.advance(std::chrono::milliseconds(10));
    rig.builder->world.run_until_idle();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done();
}

// Waits until the Work side heard `count` answers.
bool hear(Rig& rig, std::size_t count) {
  return run_until(rig, [&] { return rig.heard.size() >= count; });
}

// An observation of the resource's view is paced by its pump until its window settled, captured through the view's
// page runtime and answered to its step with the runtime's answers; a capture the runtime cannot give answers the
// step with 13 and no bytes.
TEST(HostWorkResources, AnObservationIsCapturedThroughTheViewsPageRuntimeAndAnswersItsStep) {
  on_ui_thread([] {
    Rig rig;
    const auto failing = std::make_shared<bool>(false);
    answer_runtime_calls(rig.builder->world, failing);
    ASSERT_TRUE(rig.post(kWorkKindCreate, [](WorkResourceRequest& r) { r.url = "https://shop.test/"; }));
    rig.builder->world.run_until_idle();
    ASSERT_NE(rig.resource(), nullptr);
    ASSERT_EQ(rig.heard.size(), 1u);

    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(rig.post(kWorkKindObserve, [](WorkResourceRequest& r) { r.targets = {"O1:first", "O1:second"}; }));
    const bool heard = hear(rig, 2);
    {
      WorkResource& r = *rig.resource();
      ASSERT_TRUE(heard) << int(r.status) << " started " << r.capture_started << " settled " << r.settled << " window "
                         << bool(r.window) << " attempts " << r.attempts << "/" << r.max_attempts << " tick "
                         << int(r.tick_state) << " copy " << bool(r.pending_copy) << " heard " << rig.heard.size()
                         << " finished " << r.finished << " step " << bool(r.observation_step);
    }
    EXPECT_GE(std::chrono::steady_clock::now() - started, kObservationSettleTime) << "the window settles first";
    const auto* bytes = std::get_if<std::vector<std::uint8_t>>(&rig.heard[1]);
    ASSERT_NE(bytes, nullptr);
    EXPECT_EQ(nlohmann::json::parse(*bytes), nlohmann::json::array({"seen O1:first", "seen O1:second"}));
    EXPECT_TRUE(rig.resource()->finished);
    EXPECT_FALSE(rig.resource()->observation_step);

    // Both of the runtime's worlds fail: the observation ends unusable.
    *failing = true;
    EXPECT_TRUE(operation_is_usable(*rig.operation)) << "an answered observation leaves its operation usable";
    ASSERT_TRUE(rig.post(kWorkKindObserve, [](WorkResourceRequest& r) { r.targets = {"O1:third"}; }));
    ASSERT_TRUE(hear(rig, 3));
    const auto* outcome = std::get_if<StepOutcome>(&rig.heard[2]);
    ASSERT_NE(outcome, nullptr);
    EXPECT_EQ(outcome->signal, kObservationUnusable);
  });
}

// An admitted action on the program's view is rendered where the view is parked: the view's window, in its
// never-shown parking window, is clipped to nothing, marked and mapped, the action goes through the page runtime,
// whose relayed click and verdict settle it, and the requester hears the settling. The rendering the action leaves
// composes the post-action frame, which the view keeps as its latest; the resource's end gives the window back.
TEST(HostWorkResources, ARenderedActionIsSettledThroughThePageRuntimeAndItsPostActionFrameIsCaptured) {
  on_ui_thread([] {
    using relay_event_params::mouse;
    using relay_event_params::proposal;
    Rig rig(true);
    const std::string press = proposal("mouse", mouse());
    answer_runtime_calls(rig.builder->world, std::make_shared<bool>(false),
                         std::make_shared<ActionScript>(ActionScript{press, {press, "V1:clicked"}}));
    ASSERT_TRUE(rig.post(kWorkKindCreate, [](WorkResourceRequest& r) { r.url = "https://shop.test/"; }));
    rig.builder->world.run_until_idle();
    ASSERT_EQ(rig.heard.size(), 1u);
    ASSERT_EQ(rig.containers.size(), 1u);
    const win32::HWND window = rig.containers[0];
    // Opened, the view waits inactive: hidden exactly where it is parked, and suspended.
    const auto web_view = work_resource_web_view(*rig.resource());
    ASSERT_TRUE(web_view);
    const auto suspension = web_view->as_WebView_3();
    ASSERT_TRUE(suspension && *suspension != nullptr);
    EXPECT_EQ((*suspension)->get_IsSuspended(), true);

    const auto heard = admit_action(rig);
    ASSERT_TRUE(run_until(rig, [&] { return heard->codes.size() + heard->outcomes.size() > 0; }));
    ASSERT_TRUE(heard->codes.empty()) << int{heard->codes[0]};
    ASSERT_EQ(heard->outcomes.size(), 1u);
    EXPECT_EQ(heard->outcomes[0].kind, WorkActionOutcomeKind::Settled);
    EXPECT_EQ(heard->outcomes[0].text, "V1:clicked");
    std::size_t inputs = 0;
    for (const auto& call : rig.builder->world.cdp().calls()) inputs += call.method == "Input.dispatchMouseEvent";
    EXPECT_EQ(inputs, 1u);
    WorkResource& resource = *rig.resource();
    EXPECT_FALSE(resource.actions.running);
    ASSERT_TRUE(resource.post_action_rendering) << "the settled action leaves its rendering for its frame";
    EXPECT_EQ(resource.post_action_rendering->window, window);
    EXPECT_NE(rig.windows.GetPropW(window, kObservationClipProperty), 0u);
    EXPECT_TRUE(rig.display.geometry(window)->mapped);
    EXPECT_FALSE(rig.windows.IsWindowVisible(window)) << "nothing of it is on the screen";
    EXPECT_FALSE(rig.windows.IsWindowEnabled(window));

    ASSERT_TRUE(run_until(rig, [&] { return resource.frames->latest != nullptr; })) << "no post-action frame";
    const ViewFrame& frame = *resource.frames->latest;
    EXPECT_EQ(frame.key, kResource);
    EXPECT_EQ(frame.serial, 1u);
    EXPECT_GT(frame.navigation.navigation_id, 0u) << "the frame names the load the view is on";
    ASSERT_TRUE(frame.frame);
    EXPECT_GT(frame.frame->width, 0u);
    EXPECT_LE(frame.frame->width, 640u);
    EXPECT_FALSE(frame.frame->png.empty());
    EXPECT_EQ(resource.frames->in_flight->load(), 0);

    EXPECT_EQ(end_work_resources_where(*rig.host->work_resources(), [](const WorkResource&) { return true; }), 1u);
    EXPECT_EQ(rig.windows.GetPropW(window, kObservationClipProperty), 0u);
    EXPECT_FALSE(rig.display.geometry(window)->mapped);
  });
}

// What the host's rendering refuses reaches the action: a view whose window went gets no rendering, so the action is
// refused with 4 before anything is sent; a window already carrying another clip mark fails the preparation, so the
// action ends unanswered by the page (10), its record closing and the other mark left alone.
TEST(HostWorkResources, AnActionWhoseViewCannotBeRenderedIsRefusedAndNothingReachesThePage) {
  enum class Window : std::uint8_t { gone, marked };
  const struct {
    const char* name;
    Window window;
    std::uint8_t code;
    bool record_usable;
  } cases[] = {
      {"the view's window is gone", Window::gone, kWorkActionBusy, true},
      {"the window carries another mark", Window::marked, kWorkActionNoOutcome, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    on_ui_thread([&c] {
      Rig rig(true);
      answer_runtime_calls(rig.builder->world, std::make_shared<bool>(false),
                           std::make_shared<ActionScript>(ActionScript{"V1:clicked", {}}));
      ASSERT_TRUE(rig.post(kWorkKindCreate, [](WorkResourceRequest& r) { r.url = "https://shop.test/"; }));
      rig.builder->world.run_until_idle();
      ASSERT_EQ(rig.containers.size(), 1u);
      const win32::HWND window = rig.containers[0];
      if (c.window == Window::gone) ASSERT_TRUE(rig.windows.DestroyWindow(window));
      if (c.window == Window::marked) ASSERT_TRUE(rig.windows.SetPropW(window, kObservationClipProperty, 4242));

      const auto heard = admit_action(rig);
      ASSERT_TRUE(run_until(rig, [&] { return heard->codes.size() + heard->outcomes.size() > 0; }));
      EXPECT_EQ(heard->codes, std::vector<std::uint8_t>{c.code});
      EXPECT_TRUE(heard->outcomes.empty());
      for (const auto& call : rig.builder->world.cdp().calls()) {
        EXPECT_NE(call.params.value("functionDeclaration", ""), kPrepareCdpActionDeclaration);
      }
      EXPECT_EQ(operation_is_usable(*rig.operation), c.record_usable);
      EXPECT_FALSE(rig.resource()->actions.running);
      EXPECT_FALSE(rig.resource()->post_action_rendering);
      if (c.window == Window::marked) EXPECT_EQ(rig.windows.GetPropW(window, kObservationClipProperty), 4242u);
    });
  }
}

// A resource's view is filtered from its first page over its profile's request policy, with a filter set and
// decision of its own, and listed so that the profile's later policies reach it; the resource's end takes the
// filter off and the view out of the list.
TEST(HostWorkResources, AResourcesViewIsFilteredAndListedForItsProfilesPoliciesUntilItEnds) {
  on_ui_thread([] {
    Rig rig;
    auto requests = std::make_shared<RequestPolicy>();
    requests->first = std::make_shared<fake_runtime::ListedHosts>(std::vector<std::string>{"ads.test"});
    rig.host->request_blocking().profiles[kProfile].requests = std::move(requests);
    ASSERT_TRUE(rig.post(kWorkKindCreate, [](WorkResourceRequest& r) { r.url = "https://shop.test/"; }));
    rig.builder->world.run_until_idle();
    ASSERT_NE(rig.resource(), nullptr);
    auto& web_view = *work_resource_web_view(*rig.resource());
    const auto served = [&](const char* url) { return fake_runtime::served_image(rig.builder->world, web_view, url); };
    EXPECT_TRUE(served("https://ads.test/banner.png").fulfilled);
    EXPECT_FALSE(served("https://shop.test/logo.png").fulfilled);

    ContentPolicyHost& policy = rig.host->content_policy();
    ASSERT_EQ(policy.work_resources.size(), 1u);
    const FilteredView& listed = policy.work_resources[0].filtered;
    EXPECT_EQ(listed.view, kResource);
    EXPECT_EQ(listed.profile, kProfile);
    ASSERT_TRUE(listed.registration && listed.registration->filters);
    const auto registration = listed.registration->filters;
    // A later policy's preparation finds the view through its resource.
    HostContentPolicyNative native(*rig.host);
    auto prepared = native.create_view_content_filter(kResource, ContentFilterSet{"next"});
    ASSERT_TRUE(prepared.has_value());
    ASSERT_NE(prepared->filters, nullptr);
    EXPECT_NE(prepared->filters->set.lock(), registration->set.lock()) << "a set of its own";
    EXPECT_EQ(native.remove_view_filters(*prepared), kFiltersRemoved);

    EXPECT_EQ(end_work_resources_where(*rig.host->work_resources(), [](const WorkResource&) { return true; }), 1u);
    EXPECT_TRUE(policy.work_resources.empty());
    EXPECT_TRUE(*registration->retired);
    EXPECT_EQ(registration->view, nullptr) << "its filters came off";
    EXPECT_FALSE(policy.cleanup_debt);
  });
}

TEST(HostWorkResources, ANavigationTheViewCannotTakeIsRefusedAndAnErasedProfileEndsTheResource) {
  on_ui_thread([] {
    Rig rig;
    ASSERT_TRUE(rig.post(kWorkKindCreate, [](WorkResourceRequest& r) { r.url = "https://shop.test/"; }));
    rig.builder->world.run_until_idle();
    ASSERT_NE(rig.resource(), nullptr);
    // Plain http does not meet scheme rule 3: the hand-over is refused and the step hears 7.
    std::optional<NavigationStepAnswer> answer;
    ASSERT_TRUE(rig.post(kWorkKindAction, [&](WorkResourceRequest& r) { r.action = navigation_to("http://shop.test/cart", answer); }));
    rig.builder->world.run_until_idle();
    ASSERT_TRUE(answer.has_value());
    ASSERT_NE(std::get_if<NavigationRefused>(&*answer), nullptr);
    EXPECT_EQ(std::get<NavigationRefused>(*answer).code, kNavigationAbandoned);
    ASSERT_EQ(rig.heard.size(), 2u);
    EXPECT_EQ(std::get<StepOutcome>(rig.heard[1]).signal, 7);
    EXPECT_EQ(rig.host->work_resources()->native->current_view_url(*rig.resource()), "https://shop.test/");

    EXPECT_EQ(end_work_resources_where(*rig.host->work_resources(),
                                       [](const WorkResource& r) { return r.profile == kProfile; }),
              1u);
    EXPECT_EQ(rig.resource(), nullptr);
    EXPECT_EQ(rig.host->view_construction().ledger.total(), 0u);
  });
}

// The Work side's handle on a resource of its own: opened on the blank page, browsed to a page of its site, refused
// what the site rule or the host does not allow, and ended with its view and reservation.
TEST(WorkPageClient, ItOpensItsResourceBrowsesItsSiteAndEndsWithItsView) {
  on_ui_thread([] {
    Rig rig;
    const ViewKey key{0x7300, 1};
    WorkPageClient client(key, kProfile, ProfileStorageKind{1, 0}, {"shop.test"});
    const auto resource = [&]() -> WorkResource* {
      WorkResourceHost* work = rig.host->work_resources();
      return work == nullptr || !work->resources.contains(key) ? nullptr : &work->resources.at(key);
    };
    const auto browse = [&](const std::string& url, std::int64_t limit = kWorkBrowseLimitMs) {
      std::vector<WorkPageAnswer> heard;
      client.browse(url, limit, [&](WorkPageAnswer answer) { heard.push_back(std::move(answer)); });
      rig.builder->world.run_until_idle();
      EXPECT_LE(heard.size(), 1u) << url << " answered more than once";
      return heard.empty() ? std::optional<WorkPageAnswer>() : std::optional<WorkPageAnswer>(heard.front());
    };

    std::vector<bool> opened;
    client.open("about:blank", [&](bool ok) { opened.push_back(ok); });
    rig.builder->world.run_until_idle();
    ASSERT_EQ(opened, std::vector<bool>{true});
    ASSERT_NE(resource(), nullptr);
    EXPECT_EQ(rig.host->view_construction().ledger.held(ReservationClass::AgentContext), 1u);

    EXPECT_EQ(browse("https://shop.test/cart"), WorkPageAnswer("https://shop.test/cart"));
    EXPECT_EQ(*work_resource_web_view(*resource())->get_DocumentTitle(), "cart");

    struct Refusal {
      const char* url;
      std::int64_t limit;
    };
    for (const Refusal& r : {Refusal{"https://elsewhere.test/", kWorkBrowseLimitMs}, Refusal{"file:///etc/passwd", 1'000},
                             Refusal{"https://shop.test/cart", 0}}) {
      SCOPED_TRACE(r.url);
      EXPECT_EQ(browse(r.url, r.limit), std::unexpected(kWorkPageRefused));
      EXPECT_EQ(rig.host->work_resources()->native->current_view_url(*resource()), "https://shop.test/cart");
    }
    // The operation stays in its landed navigation: the host refuses a further one, and the view stays.
    EXPECT_EQ(browse("https://shop.test/"), std::unexpected(kWorkPageRefused));
    EXPECT_EQ(rig.host->work_resources()->native->current_view_url(*resource()), "https://shop.test/cart");

    // The key is the resource's: a second creation is refused and leaves the first in place.
    client.open("about:blank", [&](bool ok) { opened.push_back(ok); });
    rig.builder->world.run_until_idle();
    EXPECT_EQ(opened, (std::vector<bool>{true, false}));
    ASSERT_NE(resource(), nullptr);

    EXPECT_TRUE(client.end());
    EXPECT_EQ(resource(), nullptr);
    EXPECT_EQ(rig.host->view_construction().ledger.total(), 0u);
    EXPECT_FALSE(client.end());
  });
}

TEST(WorkPageClient, AClientLetGoEndsItsResourceAndARefusedStepEndsWhatItCanDo) {
  on_ui_thread([] {
    Rig rig;
    ASSERT_TRUE(rig.post(kWorkKindCreate, [](WorkResourceRequest& r) { r.url = "https://shop.test/"; }));
    rig.builder->world.run_until_idle();
    ASSERT_NE(rig.resource(), nullptr);
    {
      // Same key, its own operation: its creation is refused and its end does not touch the other's resource.
      WorkPageClient other(kResource, kProfile, ProfileStorageKind{1, 0}, {"shop.test"});
      std::optional<bool> opened;
      other.open("about:blank", [&](bool ok) { opened = ok; });
      rig.builder->world.run_until_idle();
      EXPECT_EQ(opened, false);
      EXPECT_FALSE(other.end());
    }
    EXPECT_NE(rig.resource(), nullptr);
    {
      WorkPageClient held({0x7400, 1}, kProfile, ProfileStorageKind{1, 0}, {});
      std::optional<bool> opened;
      held.open("https://shop.test/cart", [&](bool ok) { opened = ok; });
      rig.builder->world.run_until_idle();
      ASSERT_EQ(opened, true);
      EXPECT_EQ(rig.host->work_resources()->resources.size(), 2u);
    }
    EXPECT_EQ(rig.host->work_resources()->resources.size(), 1u) << "the client's end went with it";
    EXPECT_NE(rig.resource(), nullptr);

    // A step the host refuses fails the client's operation for good: browsing before the resource exists leaves
    // nothing to open afterwards.
    WorkPageClient early({0x7500, 1}, kProfile, ProfileStorageKind{1, 0}, {"shop.test"});
    std::vector<WorkPageAnswer> heard;
    early.browse("https://shop.test/cart", kWorkBrowseLimitMs, [&](WorkPageAnswer a) { heard.push_back(a); });
    rig.builder->world.run_until_idle();
    EXPECT_EQ(heard, std::vector<WorkPageAnswer>{std::unexpected(kWorkPageRefused)});
    std::optional<bool> opened;
    early.open("about:blank", [&](bool ok) { opened = ok; });
    rig.builder->world.run_until_idle();
    EXPECT_EQ(opened, false);
    EXPECT_EQ(rig.host->work_resources()->resources.size(), 1u);
  });
}

}  // namespace work_resource_wiring_test
