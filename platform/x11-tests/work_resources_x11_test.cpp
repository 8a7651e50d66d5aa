// A Work resource on Debian's browser, as the program wires it: the engine built over the tab views' content-view
// support, a resource created in a profile of its own by a posted Work request, and its navigation action carried
// out by the watched navigation step on the real view, which lands on a loopback page whose URL and title are read
// back, and whose address the Work side's step hears.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "nomvel/agentic/observation/read_request.hpp"
#include "nomvel/agentic/observation/semantic_action.hpp"
#include "nomvel/agentic/observation/semantic_action_wire.hpp"
#include "nomvel/agentic/observation/semantic_approval.hpp"
#include "nomvel/agentic/observation/semantic_observation.hpp"
#include "nomvel/app/shell/shell_thread.hpp"
#include "nomvel/core/webview2_runtime.hpp"
#include "nomvel/desktop/handoff_work.hpp"
#include "nomvel/engine/content_policy.hpp"
#include "nomvel/engine/engine_host.hpp"
#include "nomvel/engine/engine_port.hpp"
#include "nomvel/engine/engine_utilities.hpp"
#include "nomvel/engine/host_queue.hpp"
#include "nomvel/engine/native_timer.hpp"
#include "nomvel/engine/page_engine.hpp"
#include "nomvel/engine/user_content.hpp"
#include "nomvel/engine/view_task_wiring.hpp"
#include "nomvel/engine/work_resource_action.hpp"
#include "nomvel/engine/work_resource_wiring.hpp"
#include "nomvel/engine/work_view_timers.hpp"
#include "nomvel/platform/loopback_server.hpp"
#include "nomvel/platform/webview2/webview2.hpp"
#include "program_engine.hpp"
#include "real_browser.hpp"

namespace work_resources_x11_test {

using namespace std::chrono_literals;
using namespace nomvel::engine;
namespace wv = nomvel::platform::webview2;
namespace win32 = nomvel::platform::win32;
using nomvel::platform::x11_tests::RealBrowser;

const ViewKey kResource{0x7000, 0xC1};
const ViewKey kProfile{0x9100, 0xC1};

// On a thread of its own: the thread keeps the engine host it installs for the rest of its life.
void create_and_navigate(nomvel::platform::LoopbackServer& server) {
  RealBrowser browser("work-resources", false);
  ContentViewSupport support(browser.windows(), browser.loader());
  ASSERT_NE(support.parking_window(), win32::kNoWindow);
  NativeTimerBinding timers(browser.windows());
  nomvel::platform::x11_tests::ProgramEngine engine(browser, support);
  const EngineBuild& build = engine.build;
  const std::vector<std::string>& failures = engine.failures;
  ASSERT_FALSE(build.install_failure) << *build.install_failure;

  auto page = std::make_shared<OperationPage>();
  auto operation = std::make_shared<EngineOperation>();
  operation->page = page;
  // The Work side's agent-context port, and its owner, who takes every wake the operation's ticks post.
  const SharedAgentPort port = make_agent_port(nullptr);
  operation->port = port;
  operation->post_owner_wake = [](PortAdmission) { return true; };
  std::vector<std::uint8_t> signals;
  std::vector<std::string> texts;
  const auto post = [&](WorkResourceRequest request) {
    request.step->reply = [&](StepAnswer answer) {
      if (const auto* outcome = std::get_if<StepOutcome>(&answer)) signals.push_back(outcome->signal);
      if (const auto* text = std::get_if<std::string>(&answer)) texts.push_back(*text);
    };
    return post_work_resource_request(std::make_shared<WorkRequestSlot>(std::move(request)));
  };
  const auto request = [&](std::uint8_t kind) {
    WorkResourceRequest made;
    made.step = std::make_unique<PendingStep>(operation, kind);
    made.resource = kResource;
    made.profile = kProfile;
    made.storage = ProfileStorageKind{1, 0};
    made.kind = kind;
    made.sites = {"127.0.0.1"};
    return made;
  };
  // The host's record of the resource's view, read in a host task of its own.
  const auto live_url = [&] {
    std::optional<std::string> url;
    EXPECT_TRUE(post_to_engine_host(HostTaskClass::Ordinary, std::nullopt, [&](EngineHost& host) {
      WorkResourceHost* work = host.work_resources();
      if (work == nullptr || !work->resources.contains(kResource)) return;
      url = work->native->current_view_url(work->resources.at(kResource));
    }));
    return url;
  };

  WorkResourceRequest create = request(kWorkKindCreate);
  create.url = "about:blank";
  ASSERT_TRUE(post(std::move(create)));
  ASSERT_TRUE(signals.empty()) << "the creation was refused";
  ASSERT_TRUE(live_url().has_value()) << "the resource has its view";
  // The view's pump answers the creation once the view is on the page it was opened at.
  ASSERT_TRUE(browser.wait([&] { return !texts.empty(); }, 10s)) << "the creation was never answered";
  EXPECT_EQ(texts, std::vector<std::string>{"about:blank"});

  std::optional<NavigationStepAnswer> answer;
  WorkResourceRequest navigate = request(kWorkKindAction);
  WorkNavigationAction action;
  action.request.identity.url = server.url("/work");
  action.request.identity.scheme_rule = kSchemeRuleWeb;
  action.request.identity.url_rule = 1;
  action.request.counters = {1, 1};
  action.step_deadline_ms = engine_clock_now_ms().millis + 60'000;
  action.reply = [&](NavigationStepAnswer a) { answer = std::move(a); };
  navigate.action = std::move(action);
  ASSERT_TRUE(post(std::move(navigate)));
  EXPECT_TRUE(signals.empty()) << "the action was refused";
  ASSERT_TRUE(browser.wait([&] { return answer.has_value(); }, 60s)) << "the navigation step never answered";
  const auto* landed = std::get_if<NavigationLanded>(&*answer);
  ASSERT_NE(landed, nullptr) << "refused with "
                             << int{std::get_if<NavigationRefused>(&*answer) ? std::get<NavigationRefused>(*answer).code
                                                                             : 255};
  EXPECT_EQ(landed->page.url, server.url("/work"));
  EXPECT_EQ(live_url(), server.url("/work"));

  std::shared_ptr<wv::WebView> web_view;
  ASSERT_TRUE(post_to_engine_host(HostTaskClass::Ordinary, std::nullopt, [&](EngineHost& host) {
    WorkResource& resource = host.work_resources()->resources.at(kResource);
    EXPECT_FALSE(resource.action_busy) << "the answered action leaves the resource free";
    web_view = work_resource_web_view(resource);
  }));
  ASSERT_TRUE(web_view);
  EXPECT_EQ(web_view->get_DocumentTitle().value_or(""), "work resource page");
  EXPECT_EQ(browser.evaluate(*web_view, "document.title"), "\"work resource page\"");
  // The Work side's step heard where the view landed, and the page is one of the resource's sites.
  EXPECT_EQ(texts, (std::vector<std::string>{"about:blank", server.url("/work")}));
  EXPECT_TRUE(signals.empty());
  EXPECT_TRUE(work_url_allowed({"127.0.0.1"}, live_url()));
  EXPECT_EQ(server.count("/work"), 1);
  EXPECT_TRUE(failures.empty()) << failures.front();
  // The resource ends before the browser goes: its view is closed with it.
  web_view.reset();
  std::size_t ended = 0;
  ASSERT_TRUE(post_to_engine_host(HostTaskClass::Ordinary, std::nullopt, [&](EngineHost& host) {
    ended = end_work_resources_where(*host.work_resources(), [](const WorkResource&) { return true; });
  }));
  EXPECT_EQ(ended, 1u);
  (void)take_down_engine_host();
}

TEST(RealWorkResource, APostedNavigationActionDrivesTheResourcesViewToALoopbackPage) {
  NOMVEL_REQUIRE_REAL_BROWSER();
  nomvel::platform::LoopbackServer server;
  ASSERT_TRUE(server.listening());
  server.page("/work", "<title>work resource page</title>");
  std::thread([&] { create_and_navigate(server); }).join();
}

// A resource's filtered view whose browser is killed: once the view is closed with its session, the resource ends
// with nothing stranded, no cleanup debt and no failure, as its filters went with the browser.
void kill_a_filtered_resources_browser() {
  RealBrowser browser("work-killed", false);
  ContentViewSupport support(browser.windows(), browser.loader());
  ASSERT_NE(support.parking_window(), win32::kNoWindow);
  NativeTimerBinding timers(browser.windows());
  nomvel::platform::x11_tests::ProgramEngine engine(browser, support);
  ASSERT_FALSE(engine.build.install_failure) << *engine.build.install_failure;
  const auto on_host = [](auto body) { return post_to_engine_host(HostTaskClass::Ordinary, std::nullopt, body); };

  // The operation holds its page and port weakly: the Work side's own hold them.
  const auto page = std::make_shared<OperationPage>();
  const SharedAgentPort port = make_agent_port(nullptr);
  auto operation = std::make_shared<EngineOperation>();
  operation->page = page;
  operation->port = port;
  operation->post_owner_wake = [](PortAdmission) { return true; };
  WorkResourceRequest create;
  create.step = std::make_unique<PendingStep>(operation, kWorkKindCreate);
  std::vector<std::uint8_t> signals;
  create.step->reply = [&](StepAnswer answer) {
    if (const auto* outcome = std::get_if<StepOutcome>(&answer)) signals.push_back(outcome->signal);
  };
  create.resource = kResource;
  create.profile = kProfile;
  create.storage = ProfileStorageKind{1, 0};
  create.kind = kWorkKindCreate;
  create.sites = {"127.0.0.1"};
  create.url = "about:blank";
  ASSERT_TRUE(post_work_resource_request(std::make_shared<WorkRequestSlot>(std::move(create))));
  std::shared_ptr<wv::WebView> web_view;
  const auto filtered = [&] {
    bool all_slots = false;
    static_cast<void>(on_host([&](EngineHost& host) {
      for (const WorkResourceView& view : host.content_policy().work_resources) {
        const auto& registration = view.filtered.registration;
        all_slots = view.filtered.view == kResource && registration && registration->filters &&
                    *registration->filters->installed == kProtectionFilterSlots;
      }
      WorkResourceHost* work = host.work_resources();
      if (work != nullptr && work->resources.contains(kResource))
        web_view = work_resource_web_view(work->resources.at(kResource));
    }));
    return all_slots && web_view;
  };
  ASSERT_TRUE(browser.wait(filtered, 20s)) << "the resource's view was never filtered";
  EXPECT_TRUE(signals.empty()) << "the creation was refused";
  const auto process = web_view->get_BrowserProcessId();
  ASSERT_TRUE(process && *process != 0);

  ASSERT_EQ(::kill(static_cast<pid_t>(*process), SIGKILL), 0);
  // The view is closed once its session ended with the browser: it answers every call so from then on.
  const auto suspension = web_view->as_WebView_3();
  ASSERT_TRUE(suspension && *suspension != nullptr);
  ASSERT_TRUE(browser.wait([&] { return !(*suspension)->get_IsSuspended().has_value(); }, 20s))
      << "the view outlived its browser";
  web_view.reset();
  bool debt = true;
  bool listed = true;
  // Ended here unless the browser's end took it already.
  ASSERT_TRUE(on_host([&](EngineHost& host) {
    static_cast<void>(end_work_resources_where(*host.work_resources(), [](const WorkResource&) { return true; }));
    debt = host.content_policy().cleanup_debt;
    listed = !host.content_policy().work_resources.empty();
  }));
  EXPECT_FALSE(debt) << "the killed browser's filters were counted as stranded";
  EXPECT_FALSE(listed);
  EXPECT_TRUE(engine.failures.empty()) << engine.failures.front();
  (void)take_down_engine_host();
}

TEST(RealWorkResource, AFilteredResourceWhoseBrowserIsKilledEndsWithNothingStranded) {
  NOMVEL_REQUIRE_REAL_BROWSER();
  std::thread(kill_a_filtered_resources_browser).join();
}

// The Work side of a resource on the real browser: its operation, with the page and port it holds weakly, and what
// each of its posted requests heard.
struct ResourceWork {
  std::shared_ptr<OperationPage> page = std::make_shared<OperationPage>();
  SharedAgentPort port = make_agent_port(nullptr);
  std::shared_ptr<EngineOperation> operation = [this] {
    auto made = std::make_shared<EngineOperation>();
    made->page = page;
    made->port = port;
    made->post_owner_wake = [](PortAdmission) { return true; };
    return made;
  }();
  std::vector<StepAnswer> heard;

  bool post(std::uint8_t kind, const std::function<void(WorkResourceRequest&)>& fill) {
    WorkResourceRequest made;
    made.step = std::make_unique<PendingStep>(operation, kind);
    made.step->reply = [this](StepAnswer answer) { heard.push_back(std::move(answer)); };
    made.resource = kResource;
    made.profile = kProfile;
    made.storage = ProfileStorageKind{1, 0};
    made.kind = kind;
    made.sites = {"127.0.0.1"};
    fill(made);
    return post_work_resource_request(std::make_shared<WorkRequestSlot>(std::move(made)));
  }
  static int signal_of(const StepAnswer& answer) {
    return std::get_if<StepOutcome>(&answer) ? std::get<StepOutcome>(answer).signal : 255;
  }
};

namespace ob = nomvel::agentic::observation;

// The semantic runtime's initial read of the page at `origin`, as the Work side writes one: its request, the page
// context it names and the command the view's runtime takes.
struct InitialRead {
  ob::SemanticReadRequest request;
  ob::PageContextIdentity identity;
  ob::PendingObservation pending;
};
std::optional<InitialRead> initial_read(const std::string& origin, std::uint64_t invocation) {
  ob::PageContextIdentity identity{.key = {},
                                   .frame_number = ob::kTopFrameNumber,
                                   .second_frame_number = 10,
                                   .origin = *nomvel::url::parse(origin),
                                   .trust = ob::PageTrust::Same};
  identity.key.ids[0][0] = 1;
  identity.key.kind = 1;
  ob::SemanticReadRequest read;
  read.context = identity.key;
  read.caps = ob::ReadCaps{.text_bytes = 131'072, .nodes = 512, .flags = 0};
  auto pending = ob::encode_observation_request(read, identity, invocation, 9,
                                                ob::RuntimeReadBudget{.nodes = 512,
                                                                      .text_bytes = 131'072,
                                                                      .wire_bytes = 262'144,
                                                                      .visits = 32'768,
                                                                      .geometry = true,
                                                                      .link_queries = false});
  if (!pending) return std::nullopt;
  return InitialRead{read, identity, std::move(*pending)};
}

// Opens the resource on `url` and observes it once through the view's pump: the runtime's answer to the read, or
// none with the reason written out.
std::optional<std::string> open_and_observe(RealBrowser& browser, ResourceWork& work, const std::string& url,
                                            const InitialRead& read) {
  EXPECT_TRUE(work.post(kWorkKindCreate, [&](WorkResourceRequest& r) { r.url = url; }));
  if (!browser.wait([&] { return !work.heard.empty(); }, 20s)) {
    ADD_FAILURE() << "the creation was never answered";
    return std::nullopt;
  }
  const auto* opened = std::get_if<std::string>(&work.heard[0]);
  if (opened == nullptr || *opened != url) {
    ADD_FAILURE() << "the creation was refused: " << ResourceWork::signal_of(work.heard[0]);
    return std::nullopt;
  }
  work.heard.clear();
  EXPECT_TRUE(work.post(kWorkKindObserve, [&](WorkResourceRequest& r) { r.targets = {read.pending.command}; }));
  if (!browser.wait([&] { return !work.heard.empty(); }, 20s)) {
    ADD_FAILURE() << "the observation was never answered";
    return std::nullopt;
  }
  const StepAnswer observed = std::move(work.heard[0]);
  work.heard.clear();
  const auto* bytes = std::get_if<std::vector<std::uint8_t>>(&observed);
  if (bytes == nullptr) {
    ADD_FAILURE() << "the observation failed with " << ResourceWork::signal_of(observed);
    return std::nullopt;
  }
  const auto answers = nlohmann::json::parse(*bytes, nullptr, false);
  if (!answers.is_array() || answers.size() != 1u || !answers[0].is_string()) {
    ADD_FAILURE() << "not one runtime answer";
    return std::nullopt;
  }
  return answers[0].get<std::string>();
}

// An observation of a Work resource view on a loopback page, as the Work side asks for one: its one target is the
// semantic runtime's initial read, which the view's pump captures through the page runtime installed in the view's
// private world once the window settled; the step hears the runtime's answer, which names the page's heading.
void observe_heading(nomvel::platform::LoopbackServer& server) {
  RealBrowser browser("work-observation", false);
  ContentViewSupport support(browser.windows(), browser.loader());
  NativeTimerBinding timers(browser.windows());
  nomvel::platform::x11_tests::ProgramEngine engine(browser, support);
  ASSERT_FALSE(engine.build.install_failure) << *engine.build.install_failure;

  ResourceWork work;
  const auto read = initial_read(server.url("/"), 41);
  ASSERT_TRUE(read);
  const auto answer = open_and_observe(browser, work, server.url("/heading"), *read);
  ASSERT_TRUE(answer);
  const auto frame = ob::read_runtime_reply(read->pending, *answer);
  ASSERT_TRUE(frame) << answer->substr(0, 200);
  bool named = false;
  for (const auto& node : frame->nodes) named = named || node.name == "Quarterly figures";
  EXPECT_TRUE(named) << answer->substr(0, 400);
  EXPECT_TRUE(engine.failures.empty()) << engine.failures.front();

  ASSERT_TRUE(post_to_engine_host(HostTaskClass::Ordinary, std::nullopt, [&](EngineHost& host) {
    (void)end_work_resources_where(*host.work_resources(), [](const WorkResource&) { return true; });
  }));
  (void)take_down_engine_host();
}

TEST(RealWorkResource, AnObservationOfTheResourcesViewNamesItsPagesHeading) {
  NOMVEL_REQUIRE_REAL_BROWSER();
  nomvel::platform::LoopbackServer server;
  ASSERT_TRUE(server.listening());
  server.page("/heading", "<!doctype html><title>figures</title><h1>Quarterly figures</h1><p>All is well.</p>");
  std::thread([&] { observe_heading(server); }).join();
}

// The click on the button `name` of an observed page, prepared and approved against that reading and encoded as the
// view's runtime takes it; none when any step refuses.
std::optional<std::string> click_command(const InitialRead& read, ob::SemanticFrame frame, std::string_view name) {
  // The action names the reading it was made against: that frame's invocation and generation.
  ob::SemanticReadRequest header = read.request;
  header.invocation = frame.invocation;
  header.generation = frame.generation;
  auto partial = ob::bind_observation_to_context(std::move(header), std::move(frame));
  if (!partial) return std::nullopt;
  auto observation = ob::assemble_observation(std::move(*partial));
  if (!observation || observation->snapshot.frames.empty()) return std::nullopt;
  const ob::SemanticFrame& seen = observation->snapshot.frames[0];
  const auto button = std::ranges::find_if(seen.nodes, [&](const ob::SemanticNode& node) { return node.name == name; });
  if (button == seen.nodes.end()) return std::nullopt;
  auto proposal = ob::assemble_page_action(ob::ClickPayload{button->ref}, ob::ActionEffect::Read,
                                           ob::WaitCondition::of(ob::WaitKind::Immediate),
                                           ob::ActionVerification::of(ob::VerificationKind::PageChanged), 1'000);
  if (!proposal) return std::nullopt;
  std::vector<ob::ProposedPageAction> proposals;
  proposals.push_back(std::move(*proposal));
  auto batch = ob::prepare_semantic_action(observation->header.invocation, *observation, std::span(&read.identity, 1),
                                           std::move(proposals));
  if (!batch || batch->actions.size() != 1) return std::nullopt;
  const auto approval = ob::prepare_approval(batch->actions.front(), seen);
  if (!approval) return std::nullopt;
  auto pending = ob::encode_action_request(ob::action_to_send(*approval, false, false, 0, 0));
  if (!pending) return std::nullopt;
  return std::move(pending->command);
}

// A click action on a Work resource view, as the Work side makes one from its observation of the page: admitted, it
// is rendered where the view is parked, carried out through the view's page runtime by the engine's relayed input,
// and settles with the runtime's verdict; the page changed, and the post-action frame of the rendering the action
// left is captured.
void click_the_page(nomvel::platform::LoopbackServer& server) {
  RealBrowser browser("work-action", false);
  ContentViewSupport support(browser.windows(), browser.loader());
  NativeTimerBinding timers(browser.windows());
  nomvel::platform::x11_tests::ProgramEngine engine(browser, support);
  ASSERT_FALSE(engine.build.install_failure) << *engine.build.install_failure;

  ResourceWork work;
  const auto read = initial_read(server.url("/"), 51);
  ASSERT_TRUE(read);
  const auto answer = open_and_observe(browser, work, server.url("/click"), *read);
  ASSERT_TRUE(answer);
  auto frame = ob::read_runtime_reply(read->pending, *answer);
  ASSERT_TRUE(frame) << answer->substr(0, 200);
  const auto command = click_command(*read, std::move(*frame), "Send");
  ASSERT_TRUE(command) << answer->substr(0, 400);

  std::vector<std::uint8_t> codes;
  std::vector<WorkActionOutcome> outcomes;
  ASSERT_TRUE(post_to_engine_host(HostTaskClass::Ordinary, std::nullopt, [&](EngineHost& host) {
    WorkResourceHost& resources = *host.work_resources();
    PendingWorkAction action;
    action.complete = [&codes](WorkActionRefusal refusal) { codes.push_back(refusal.code); };
    action.outcome = [&outcomes](WorkActionOutcome outcome) { outcomes.push_back(std::move(outcome)); };
    action.resource = kResource;
    action.operation = work.operation;
    action.parameters = {.kind = 0, .page_request = *command, .exclusive = false};
    action.window_end_ms = resources.engine_now().millis + 15'000;
    action.attempt = 1;
    admit_work_resource_action(resources,
                               std::make_shared<nomvel::base::PoisonableLock<std::optional<PendingWorkAction>>>(
                                   std::optional<PendingWorkAction>(std::move(action))));
  }));
  ASSERT_TRUE(browser.wait([&] { return !codes.empty() || !outcomes.empty(); }, 30s)) << "the action never answered";
  ASSERT_TRUE(codes.empty()) << "refused with " << int{codes[0]};
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(outcomes[0].kind, WorkActionOutcomeKind::Settled) << outcomes[0].text;

  std::shared_ptr<wv::WebView> web_view;
  const auto latest_frame = [&] {
    std::shared_ptr<const ViewFrame> latest;
    (void)post_to_engine_host(HostTaskClass::Ordinary, std::nullopt, [&](EngineHost& host) {
      WorkResource& resource = host.work_resources()->resources.at(kResource);
      web_view = work_resource_web_view(resource);
      latest = resource.frames->latest;
    });
    return latest;
  };
  std::shared_ptr<const ViewFrame> captured;
  ASSERT_TRUE(browser.wait([&] { return (captured = latest_frame()) != nullptr; }, 20s)) << "no post-action frame";
  ASSERT_TRUE(captured->frame) << "the rendered view composes a frame of its own";
  EXPECT_GT(captured->frame->width, 0u);
  EXPECT_LE(captured->frame->width, 640u);
  ASSERT_TRUE(web_view);
  EXPECT_EQ(browser.evaluate(*web_view, "document.title"), "\"Sent\"");
  EXPECT_EQ(browser.evaluate(*web_view, "document.querySelector('h1').textContent"), "\"Sent by the click.\"");
  EXPECT_TRUE(engine.failures.empty()) << engine.failures.front();

  web_view.reset();
  ASSERT_TRUE(post_to_engine_host(HostTaskClass::Ordinary, std::nullopt, [&](EngineHost& host) {
    (void)end_work_resources_where(*host.work_resources(), [](const WorkResource&) { return true; });
  }));
  (void)take_down_engine_host();
}

TEST(RealWorkResource, AClickActionOnTheResourcesViewChangesItsPage) {
  NOMVEL_REQUIRE_REAL_BROWSER();
  nomvel::platform::LoopbackServer server;
  ASSERT_TRUE(server.listening());
  server.page("/click",
              "<!doctype html><title>Waiting</title><h1>Order form</h1>"
              "<button onclick=\"document.title='Sent';document.querySelector('h1').textContent='Sent by the click.'\">"
              "Send</button>");
  std::thread([&] { click_the_page(server); }).join();
}

// A hand-off taken into Work as the program takes it: the run's page is the brought tab's, opened in a Work resource
// of the run's own through the page engine on the browser's loop, and the run is answered with its Work once the
// resource's view landed there. The run ends by its own end, or by the shell's shutdown, which reads the runs as its
// Work resource record.
enum class HandoffEnd { ByTheRuns, ByTheShellsShutdown };

void continue_handoff(nomvel::platform::LoopbackServer& server, HandoffEnd ending) {
  namespace desktop = nomvel::desktop;
  namespace pa = nomvel::ipc::page_assist;
  RealBrowser browser("work-handoff", false);
  ContentViewSupport support(browser.windows(), browser.loader());
  NativeTimerBinding timers(browser.windows());
  nomvel::platform::x11_tests::ProgramEngine engine(browser, support);
  ASSERT_FALSE(engine.build.install_failure) << *engine.build.install_failure;

  auto pages = std::make_shared<HostPageEngine>(std::make_shared<UiLoopDispatcher>(browser.loop()));
  auto runs = std::make_shared<desktop::HandoffWorkRuns>(pages, [] { return true; });
  const std::string page = server.url("/trip");
  const std::string profile = "01J000000000000000000000P1";
  runs->set_tabs(desktop::HandoffTabs{[&](std::string_view of, std::string tab) -> std::optional<desktop::MirroredTabAddress> {
                                        if (tab != "tab-1" || of != profile) return std::nullopt;
                                        return desktop::MirroredTabAddress{tab, page};
                                      },
                                      [](std::string_view) { return false; }});
  pa::PageAssistHandoffV1 handoff{"Book the trip", "Compare and book", {}, pa::handoff_state::Starting{}};
  handoff.brings.push_back({pa::PageAssistBringKindV1::Tab, "Trip", std::nullopt, "tab-1"});

  asio::io_context io;
  std::optional<std::optional<std::string>> started;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { started = co_await runs->start_work_from_handoff(handoff, profile); },
      asio::detached);
  ASSERT_TRUE(browser.wait(
      [&] {
        io.poll();
        return started.has_value();
      },
      60s))
      << "the run never answered";
  ASSERT_TRUE(started->has_value()) << "the run's page did not open";
  EXPECT_EQ((*started)->size(), 26u) << "a Work identifier";
  EXPECT_EQ(runs->running(), 1u);
  EXPECT_EQ(server.count("/trip"), 1);

  // The run's resource is the host's, its view on the brought page.
  std::optional<std::string> url;
  ASSERT_TRUE(post_to_engine_host(HostTaskClass::Ordinary, std::nullopt, [&](EngineHost& host) {
    WorkResourceHost* work = host.work_resources();
    ASSERT_NE(work, nullptr);
    ASSERT_EQ(work->resources.size(), 1u);
    url = work->native->current_view_url(work->resources.begin()->second);
  }));
  EXPECT_EQ(url, page);

  const auto resources_left = [&] {
    std::size_t left = 1;
    (void)post_to_engine_host(HostTaskClass::Ordinary, std::nullopt,
                              [&](EngineHost& host) { left = host.work_resources()->resources.size(); });
    return left;
  };
  if (ending == HandoffEnd::ByTheRuns) {
    // The runs end on the loop, their resources right after the task that ended them.
    ASSERT_TRUE(runs->end_all());
  } else {
    // The shell shuts down on its own thread while the loop goes on: the record is active while the run holds its
    // resource, the shutdown closes the runs and waits within its deadline until the resource ended.
    auto link = std::make_shared<desktop::HandoffWorkLink>();
    link->attach(runs);
    nomvel::app::ShellState state;
    state.page_lanes.work_resources =
        std::make_unique<desktop::HandoffWorkRecord>(link, nomvel::platform::real_clock());
    ASSERT_TRUE(state.page_lanes.work_resources->active());
    EXPECT_EQ(nomvel::platform::x11_tests::shut_down_shell_beside_the_loop(browser, state), true)
        << "the run's resource ended within the deadline";
    EXPECT_EQ(runs->running(), 0u);
    // A run asked for after the quit began is not started.
    std::optional<std::optional<std::string>> late;
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { late = co_await runs->start_work_from_handoff(handoff, profile); },
        asio::detached);
    ASSERT_TRUE(browser.wait(
        [&] {
          io.restart();
          io.poll();
          return late.has_value();
        },
        10s));
    EXPECT_EQ(*late, std::nullopt);
  }
  EXPECT_TRUE(browser.wait([&] { return runs->running() == 0 && resources_left() == 0; }, 10s))
      << "ending the runs closes their resources";
  EXPECT_TRUE(engine.failures.empty()) << engine.failures.front();
  runs.reset();
  pages.reset();
  (void)take_down_engine_host();
}

TEST(RealWorkResource, AHandoffTakenIntoWorkOpensTheBroughtTabsPageInTheRunsOwnResource) {
  NOMVEL_REQUIRE_REAL_BROWSER();
  nomvel::platform::LoopbackServer server;
  ASSERT_TRUE(server.listening());
  server.page("/trip", "<title>trip page</title>");
  std::thread([&] { continue_handoff(server, HandoffEnd::ByTheRuns); }).join();
}

TEST(RealWorkResource, AQuitWhileAHandoffRunHoldsItsResourceEndsItWithinTheDeadline) {
  NOMVEL_REQUIRE_REAL_BROWSER();
  nomvel::platform::LoopbackServer server;
  ASSERT_TRUE(server.listening());
  server.page("/trip", "<title>trip page</title>");
  std::thread([&] { continue_handoff(server, HandoffEnd::ByTheShellsShutdown); }).join();
}

}  // namespace work_resources_x11_test
