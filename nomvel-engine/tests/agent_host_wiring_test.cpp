// The host's agent tasks over the WebView2 fake: the engine port's agent operations reach a real engine host, which
// builds an agent context in a profile of its own with the tab views' builder, navigates it and closes it; the view's
// native completion enters the host queue as a task of its own, never inside the host task that is running; a
// profile's erasure retires its agent contexts before its data goes; and the host's take-down retires every context
// still open before the host goes.

#include "nomvel/engine/agent_host_wiring.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent_stubs.hpp"
#include "exit_rig.hpp"
#include "fake_runtime.hpp"
#include "nomvel/engine/cookie_transfer.hpp"
#include "nomvel/engine/engine_host.hpp"
#include "nomvel/engine/engine_utilities.hpp"
#include "nomvel/engine/environment_provenance.hpp"
#include "nomvel/engine/extension_hosts.hpp"
#include "nomvel/engine/filter_registration.hpp"
#include "nomvel/engine/host_exit_observer.hpp"
#include "nomvel/engine/host_queue.hpp"
#include "nomvel/engine/host_shutdown.hpp"
#include "nomvel/engine/host_small_tasks.hpp"
#include "nomvel/engine/native_timer.hpp"
#include "nomvel/engine/operation_records.hpp"
#include "nomvel/engine/process_exits.hpp"
#include "nomvel/engine/profile_erasure_task.hpp"
#include "nomvel/engine/request_blocking.hpp"
#include "nomvel/engine/view_task_wiring.hpp"
#include "nomvel/engine/work_observation.hpp"
#include "nomvel/platform/webview2/fake/world.hpp"
#include "nomvel/platform/win32/fake_display.hpp"
#include "nomvel/platform/win32/window_system.hpp"
#include "ui_thread.hpp"

namespace agent_host_wiring_test {

using namespace nomvel::engine;
namespace wv = nomvel::platform::webview2;
namespace fake = nomvel::platform::webview2::fake;
namespace win32 = nomvel::platform::win32;
using ui_thread::on_ui_thread;

const ViewKey kAgent{0x5000, 1};
const ViewKey kProfile{0x9000, 0x31};
constexpr win32::HWND kParking{41};

using fake_runtime::LayerBuilder;

// An installed engine host whose port task bodies are the tab views' over the fake layer, with real data roots, and
// the agent side of one port whose operations go through the engine port's agent handling.
struct Rig {
  std::filesystem::path base;
  std::shared_ptr<LayerBuilder> builder = std::make_shared<LayerBuilder>();
  win32::FakeDisplay display{builder->world.loop()};
  win32::WindowSystem windows{builder->world.loop(), display};
  NativeTimerBinding timers{windows};
  EngineHost* host = nullptr;
  std::vector<std::string> failures;
  SharedAgentPort port = make_agent_port(nullptr);
  AgentContext context;
  std::vector<AgentTerminalEvent> answers;
  std::uint64_t next_operation = 1;
  ViewLiveFlag registration = std::make_shared<std::atomic<bool>>(true);

  Rig() {
    std::string pattern = (std::filesystem::temp_directory_path() / "agent-host-wiring-XXXXXX").string();
    base = std::filesystem::canonical(::mkdtemp(pattern.data()));
    PreparedHostInputs inputs;
    inputs.port_tasks = std::make_shared<ViewPortTaskBodies>(builder, kParking);
    inputs.wiring.failure = [this](std::string_view text) { failures.emplace_back(text); };
    EXPECT_TRUE(install_host_cell(std::move(inputs)).has_value());
    EXPECT_TRUE(post_to_engine_host(HostTaskClass::Ordinary, std::nullopt, [this](EngineHost& h) { host = &h; }));
    fake_runtime::make_data_roots(host->view_construction(), base);
    builder->world.web().add(fake::Route::page("https://one.test/", "<title>one</title>"));
    context.dispatcher = [](std::function<void()> closure) {
      closure();
      return true;
    };
    context.operation_handler = agent_operation_handler();
  }
  ~Rig() { std::filesystem::remove_all(base); }
  Rig(const Rig&) = delete;
  Rig& operator=(const Rig&) = delete;

  void start(std::uint8_t sub_kind, AgentEngineRequest engine) {
    AgentOperationRequest request = agent_stubs::agent_operation_request(0, sub_kind, next_operation++);
    request.task = std::make_shared<AgentRequestSlot>(AgentTaskRequest{kAgentTaskEngine, std::move(engine), {}, {}});
    EXPECT_EQ(admit_and_start_agent_operation(context, make_agent_port_handle(port), std::move(request),
                                              [this](AgentTerminalEvent e) { answers.push_back(std::move(e)); }),
              kAgentSettled);
  }
  void construct(const ViewKey& profile, std::uint8_t persistence = 0, const ViewKey& identity = kAgent) {
    AgentEngineRequest engine;
    engine.sub_kind = 0;
    engine.construct = AgentConstructionRequest{};
    engine.construct->identity = identity;
    engine.construct->profile = profile;
    engine.construct->persistence = persistence;
    engine.construct->stamp.identity = identity;
    start(0, std::move(engine));
  }
  AgentEngineRequest navigation(const std::string& target) {
    StoredAgentStamp stamp{entry()->admitted_stamp, 0, 0};
    stamp.stamp.counters[1] += 1;
    stamp.stamp.counters[3] += 1;
    AgentEngineRequest engine;
    engine.sub_kind = 1;
    engine.navigate = AgentNavigateRequest{0, stamp, target, std::nullopt};
    return engine;
  }
  AgentEngineRequest close() {
    StoredAgentStamp stamp{entry()->admitted_stamp, 0, 0};
    for (const std::size_t n : {0, 1, 3, 4}) stamp.stamp.counters[n] += 1;
    AgentEngineRequest engine;
    engine.sub_kind = 2;
    engine.control = AgentLifecycleRequest{kAgentLifecycleClose, stamp};
    return engine;
  }
  // A tab of `profile` on `url`, as the port's view creation opens one.
  void open_tab(const ViewKey& tab, const ViewKey& profile, std::string url) {
    host->content_policy().profiles[profile].generation = 1;
    PortCall call;
    call.view = tab;
    call.profile = profile;
    call.text = std::move(url);
    PortTask task{16, std::move(call), registration};
    host->port_tasks()->run_port_task(*host, task);
    builder->world.run_until_idle();
  }
  std::shared_ptr<wv::CookieManager> tab_cookies(const ViewKey& tab) {
    const auto found = host->view_tasks().views.find(tab);
    if (found == host->view_tasks().views.end() || !found->second.native.web_view) return nullptr;
    return cookie_manager_of(*found->second.native.web_view);
  }
  // The agent's request to copy `source`'s cookies for the URLs `options` names into the context.
  void copy_cookies(std::uint64_t transfer, const ViewKey& source, std::vector<std::uint8_t> options) {
    AgentOperationRequest request = agent_stubs::agent_operation_request(1, 0, next_operation++);
    AgentTaskRequest slot;
    slot.kind = kAgentTaskCookie;
    slot.cookie = AgentCookieRequest{};
    slot.cookie->transfer = transfer;
    slot.cookie->agent = kAgent;
    slot.cookie->source_profile = source;
    slot.cookie->deadline_ms = 30'000;
    slot.cookie->submitted = std::chrono::steady_clock::now();
    slot.cookie->options = std::move(options);
    request.task = std::make_shared<AgentRequestSlot>(std::move(slot));
    EXPECT_EQ(admit_and_start_agent_operation(context, make_agent_port_handle(port), std::move(request),
                                              [this](AgentTerminalEvent e) { answers.push_back(std::move(e)); }),
              kAgentSettled);
  }
  // The names `manager` lists for `url`, sorted.
  std::vector<std::string> names(wv::CookieManager& manager, const std::string& url) {
    std::vector<std::string> listed;
    EXPECT_EQ(manager.GetCookies(url, [&](wv::Hr, std::vector<wv::Cookie> cookies) {
      for (const wv::Cookie& cookie : cookies) listed.push_back(cookie.name);
    }), wv::S_OK);
    builder->world.run_until_idle();
    std::ranges::sort(listed);
    return listed;
  }
  AgentContextEntry* entry(const ViewKey& identity = kAgent) {
    AgentTaskHost* tasks = host->agent_tasks();
    if (tasks == nullptr) return nullptr;
    const auto found = tasks->ops.host.agents.find(identity);
    return found == tasks->ops.host.agents.end() ? nullptr : &found->second;
  }
};

TEST(HostAgentTasks, ThePortsOperationsBuildNavigateAndCloseAnAgentContextInItsOwnProfile) {
  on_ui_thread([] {
    Rig rig;
    rig.construct(kProfile);
    ASSERT_EQ(rig.answers.size(), 1u);
    EXPECT_EQ(rig.answers[0].type, 0);
    EXPECT_FALSE(rig.answers[0].flags[0]) << "refused with " << int{rig.answers[0].outcome};
    EXPECT_EQ(rig.answers[0].outcome, 0) << "native kind 0";
    ASSERT_NE(rig.entry(), nullptr);
    ViewConstructionTables& tables = rig.host->view_construction();
    // The profile's browser was started in its own data folder and captured, so its tab views share it.
    ASSERT_EQ(rig.builder->built_paths.size(), 1u);
    EXPECT_EQ(rig.builder->built_paths[0], tables.persistent_data_root + "/00000000000090000000000000000031");
    EXPECT_TRUE(tables.captured_environments.contains(kProfile));
    EXPECT_EQ(tables.ledger.held(ReservationClass::AgentContext), 1u);
    // That browser is the one the profile's bootstrap started with its extension environment, so a tab of the
    // profile built now joins it without a bootstrap of its own.
    EXPECT_EQ(rig.builder->bootstrap_paths, rig.builder->built_paths);
    EXPECT_TRUE(rig.host->extension_hosts().environments.at(kProfile).started);
    {
      ViewConstructionRequest tab;
      tab.view = {0x7000, 1};
      tab.profile = kProfile;
      tab.initial_url = "https://tab.test/";
      tab.target_window = kParking;
      HostConstructionServices services(*rig.host, *rig.builder);
      testing::internal::CaptureStderr();
      auto built = reserve_view_construction(tables, services, std::move(tab));
      const std::string lines = testing::internal::GetCapturedStderr();
      EXPECT_TRUE(built.has_value()) << lines;
      EXPECT_EQ(rig.builder->bootstrap_paths.size(), 1u);
      EXPECT_EQ(rig.builder->built_paths.size(), 2u);
    }

    rig.start(1, rig.navigation("https://one.test/"));
    rig.builder->world.run_until_idle();
    ASSERT_EQ(rig.answers.size(), 2u);
    EXPECT_EQ(rig.answers[1].outcome, kAgentAccepted);
    EXPECT_EQ(rig.answers[1].text, "https://one.test/");
    EXPECT_EQ(*rig.entry()->native.web_view->get_DocumentTitle(), "one");

    const std::shared_ptr<wv::Controller> controller = rig.entry()->native.controller;
    rig.start(2, rig.close());
    ASSERT_EQ(rig.answers.size(), 3u);
    EXPECT_EQ(rig.answers[2].outcome, kAgentAccepted);
    EXPECT_EQ(rig.entry(), nullptr);
    EXPECT_EQ(tables.ledger.total(), 0u);
    EXPECT_FALSE(controller->get_CoreWebView2().has_value()) << "the agent view's controller was closed";
    EXPECT_EQ(agent_port_capacity(rig.port)->in_flight, 0u);
    EXPECT_TRUE(rig.failures.empty());
    EXPECT_FALSE(tables.failed);
  });
}

// An agent view's requests are decided by a filter of its own over its profile's request policy, judged against
// the page the view shows; its close takes the filter off.
TEST(HostAgentTasks, AnAgentViewsFilterIsItsOwnOverItsProfilesRequestPolicyAndLeavesWithIt) {
  on_ui_thread([] {
    Rig rig;
    auto requests = std::make_shared<RequestPolicy>();
    requests->first = std::make_shared<fake_runtime::ListedHosts>(std::vector<std::string>{"ads.test"});
    rig.host->request_blocking().profiles[kProfile].requests = std::move(requests);
    rig.construct(kProfile);
    ASSERT_NE(rig.entry(), nullptr);
    ASSERT_TRUE(rig.entry()->content_filter.has_value());
    const auto filters = rig.entry()->content_filter->filters;
    ASSERT_NE(filters, nullptr);
    ASSERT_TRUE(filters->handler.has_value());
    EXPECT_EQ(*filters->installed, 16u);
    rig.start(1, rig.navigation("https://one.test/"));
    rig.builder->world.run_until_idle();
    auto& web_view = *rig.entry()->native.web_view;
    const auto served = [&](const char* url) { return fake_runtime::served_image(rig.builder->world, web_view, url); };
    EXPECT_TRUE(served("https://ads.test/banner.png").fulfilled);
    EXPECT_FALSE(served("https://one.test/logo.png").fulfilled);

    rig.start(2, rig.close());
    EXPECT_EQ(rig.entry(), nullptr);
    EXPECT_TRUE(*filters->retired);
    EXPECT_EQ(*filters->installed, 0u);
    EXPECT_TRUE(rig.failures.empty());
  });
}

TEST(HostAgentTasks, APrivateContextIsBuiltUnderThePrivateRootAndRefusedNavigationsStayOnItsPage) {
  on_ui_thread([] {
    Rig rig;
    rig.construct(kProfile, 1);
    ASSERT_EQ(rig.answers.size(), 1u);
    ASSERT_FALSE(rig.answers[0].flags[0]) << int{rig.answers[0].outcome};
    ASSERT_EQ(rig.builder->built_paths.size(), 1u);
    EXPECT_EQ(rig.builder->built_paths[0],
              rig.host->view_construction().private_data_root + "/00000000000090000000000000000031");
    EXPECT_TRUE(rig.builder->bootstrap_paths.empty());
    // Only web pages and the blank page are let through: a file URL's navigation is cancelled, so it fails.
    rig.start(1, rig.navigation("file:///etc/passwd"));
    rig.builder->world.run_until_idle();
    ASSERT_EQ(rig.answers.size(), 2u);
    EXPECT_NE(rig.answers[1].outcome, kAgentAccepted);
    EXPECT_NE(rig.entry()->native.web_view->get_Source().value_or(""), "file:///etc/passwd");
  });
}

// An agent view is laid out at 1280 by 800 in the parking window, in either kind of profile, and shown there: a view
// left at the layer's default size would be one pixel square, and a hidden one takes no input, so no click on its
// page would land anywhere. The parking window itself is never shown.
TEST(HostAgentTasks, AnAgentViewIsBuiltAtTheAgentViewSizeAndDrawsInAPersistentOrAPrivateProfile) {
  for (const std::uint8_t persistence : {std::uint8_t{0}, std::uint8_t{1}}) {
    SCOPED_TRACE(int{persistence});
    on_ui_thread([persistence] {
      Rig rig;
      rig.construct(kProfile, persistence);
      ASSERT_NE(rig.entry(), nullptr);
      wv::Controller& controller = *rig.entry()->native.controller;
      EXPECT_EQ(controller.get_Bounds(), (wv::RECT{0, 0, 1280, 800}));
      EXPECT_EQ(controller.get_IsVisible(), true);
      rig.start(2, rig.close());
    });
  }
}

TEST(HostAgentTasks, AViewCompletionDuringAHostTaskIsSettledOnlyAfterThatTaskAsItsOwn) {
  on_ui_thread([] {
    Rig rig;
    rig.construct(kProfile);
    ASSERT_EQ(rig.answers.size(), 1u);
    ASSERT_FALSE(rig.answers[0].flags[0]);
    rig.start(1, rig.navigation("https://one.test/"));
    ASSERT_EQ(rig.answers.size(), 1u) << "the navigation has not finished yet";
    // A host task waits on the loop, as native calls inside a task do: the view's completion arrives meanwhile and
    // must wait for the task to end.
    std::optional<std::size_t> answered_inside;
    ASSERT_TRUE(post_to_engine_host(HostTaskClass::Ordinary, std::nullopt, [&rig, &answered_inside](EngineHost&) {
      rig.builder->world.run_until_idle();
      answered_inside = rig.answers.size();
    }));
    ASSERT_TRUE(answered_inside.has_value());
    EXPECT_EQ(*answered_inside, 1u);
    rig.builder->world.run_until_idle();
    ASSERT_EQ(rig.answers.size(), 2u);
    EXPECT_EQ(rig.answers[1].outcome, kAgentAccepted);
  });
}

TEST(HostAgentTasks, AProfileErasureRetiresItsAgentContextsBeforeItsDataGoes) {
  on_ui_thread([] {
    Rig rig;
    const ViewKey other_agent{0x5000, 2};
    const ViewKey other_profile{0x9000, 0x32};
    rig.construct(kProfile);
    rig.construct(other_profile, 0, other_agent);
    ASSERT_EQ(rig.answers.size(), 2u);
    ASSERT_FALSE(rig.answers[0].flags[0]);
    ASSERT_FALSE(rig.answers[1].flags[0]);
    const std::filesystem::path folder = rig.builder->built_paths[0];
    ASSERT_TRUE(std::filesystem::is_directory(folder));
    rig.start(1, rig.navigation("https://one.test/"));  // still pending: the fake has not run it
    ASSERT_EQ(rig.answers.size(), 2u);

    std::mutex mutex;
    std::condition_variable answered;
    std::optional<std::uint8_t> outcome;
    auto erasure = std::make_shared<ProfileErasure>(new_caller_sink(), new_view_registry(), nullptr,
                                                    std::make_shared<std::atomic<bool>>(true),
                                                    [&](std::uint8_t value) {
                                                      std::lock_guard lock(mutex);
                                                      outcome = value;
                                                      answered.notify_all();
                                                    });
    PortTask task{92, PortCall{}, std::nullopt};
    task.call.profile = kProfile;
    task.call.payload = PortPayload::of(SharedProfileErasure(erasure));
    rig.host->port_tasks()->run_port_task(*rig.host, task);
    {
      std::unique_lock lock(mutex);
      answered.wait(lock, [&] { return outcome.has_value(); });
    }
    EXPECT_EQ(*outcome, kErasureOutcomeErased);
    ASSERT_EQ(rig.answers.size(), 3u);
    EXPECT_EQ(rig.answers[2].outcome, kAgentEndedCleanly) << "the pending navigation ended with its context";
    EXPECT_EQ(rig.entry(), nullptr);
    EXPECT_NE(rig.entry(other_agent), nullptr) << "another profile's context stays";
    EXPECT_EQ(rig.host->view_construction().ledger.held(ReservationClass::AgentContext), 1u);
    EXPECT_FALSE(std::filesystem::exists(folder));
    EXPECT_TRUE(rig.failures.empty());
  });
}

TEST(HostAgentTasks, TakingTheHostDownRetiresAnOpenContextAndAnswersItsPendingNavigationFirst) {
  on_ui_thread([] {
    Rig rig;
    rig.construct(kProfile);
    ASSERT_EQ(rig.answers.size(), 1u);
    ASSERT_FALSE(rig.answers[0].flags[0]) << int{rig.answers[0].outcome};
    rig.start(1, rig.navigation("https://one.test/"));  // still pending: the fake has not run it
    ASSERT_EQ(rig.answers.size(), 1u);
    const std::shared_ptr<wv::Controller> controller = rig.entry()->native.controller;
    ViewConstructionTables& tables = rig.host->view_construction();
    ASSERT_TRUE(tables.captured_environments.contains(kProfile));

    ASSERT_TRUE(take_down_engine_host());
    EXPECT_TRUE(host_closed());
    ASSERT_EQ(rig.answers.size(), 2u) << "the pending navigation is answered, not lost";
    EXPECT_EQ(rig.answers[1].outcome, kAgentShutdownReason);
    EXPECT_EQ(rig.entry(), nullptr);
    EXPECT_FALSE(controller->get_CoreWebView2().has_value()) << "the agent view's controller was closed";
    EXPECT_FALSE(tables.captured_environments.contains(kProfile));
    EXPECT_EQ(tables.ledger.total(), 0u);
    EXPECT_EQ(agent_port_capacity(rig.port)->in_flight, 0u);
    EXPECT_TRUE(rig.failures.empty()) << rig.failures.front();
    EXPECT_FALSE(tables.failed) << "every retirement was exact";
    // The fake's late completion of the navigation finds nothing to answer.
    rig.builder->world.run_until_idle();
    EXPECT_EQ(rig.answers.size(), 2u);
  });
}

// ---- Cookie copies ----------------------------------------------------------------------------------------------------

const ViewKey kSourceProfile{0x9000, 0x33};
const ViewKey kSourceTab{0x6000, 1};

// An agent context on one.test in a profile of its own, and a tab of the person's profile whose cookies are seeded.
struct CookieRig : Rig {
  std::shared_ptr<wv::CookieManager> source;
  CookieRig() {
    construct(kProfile);
    EXPECT_FALSE(answers.at(0).flags[0]);
    start(1, navigation("https://one.test/"));
    builder->world.run_until_idle();
    EXPECT_EQ(answers.at(1).outcome, kAgentAccepted);
    open_tab(kSourceTab, kSourceProfile, "https://one.test/");
    source = tab_cookies(kSourceTab);
    EXPECT_TRUE(source);
    for (const char* name : {"account", "session"}) {
      EXPECT_EQ(source->AddOrUpdateCookie(*source->CreateCookie(name, "seeded", "one.test", "/")), wv::S_OK);
    }
    answers.clear();
  }
  std::vector<std::string> agent_names() { return names(*cookie_manager_of(*entry()->native.web_view), ""); }
  AgentTaskHost& tasks() { return *host->agent_tasks(); }
};

TEST(HostAgentCookies, ARequestCopiesTheProfilesCookiesIntoTheContextAndSettlesItsOperationOnce) {
  on_ui_thread([] {
    CookieRig rig;
    ASSERT_TRUE(rig.source);
    rig.copy_cookies(7, kSourceProfile, cookie_copy_options({"https://one.test/"}));
    EXPECT_EQ(rig.tasks().transfers.size(), 1u) << "the transfer runs";
    EXPECT_EQ(rig.entry()->cookie_transfer_id, 7u);
    rig.builder->world.run_until_idle();
    ASSERT_EQ(rig.answers.size(), 1u);
    EXPECT_EQ(rig.answers[0].type, kAgentCookieRefusalResult);
    EXPECT_TRUE(rig.answers[0].flags[0]);
    EXPECT_EQ(rig.answers[0].words[0], kCookieOutcomeSuccess);
    EXPECT_EQ(rig.answers[0].words[4], kCookieNotCleared);
    EXPECT_EQ(rig.agent_names(), (std::vector<std::string>{"account", "session"}));
    EXPECT_TRUE(rig.tasks().transfers.empty());
    EXPECT_EQ(rig.entry()->cookie_transfer_id, 0u);
    EXPECT_FALSE(rig.tasks().ops.host.pending_profile_operations.contains(kSourceProfile));
    EXPECT_EQ(rig.names(*rig.source, "https://one.test/"), (std::vector<std::string>{"account", "session"}));
    EXPECT_TRUE(rig.failures.empty()) << rig.failures.front();
  });
}

TEST(HostAgentCookies, OptionsTheHostCannotUseAreRefusedWithTheirCodeAndStartNothing) {
  const std::vector<std::pair<std::vector<std::uint8_t>, std::uint8_t>> cases{
      {cookie_copy_options(std::vector<std::string>(9, "https://one.test/")), kCookieBatchCountRefused},
      {cookie_copy_options({"file:///etc/passwd"}), kAgentCookieRefused},
  };
  for (const auto& [options, code] : cases) {
    SCOPED_TRACE(int{code});
    // Each case on a thread of its own: a thread keeps the host it installs.
    on_ui_thread([&options, code] {
      CookieRig rig;
      rig.copy_cookies(7, kSourceProfile, options);
      rig.builder->world.run_until_idle();
      ASSERT_EQ(rig.answers.size(), 1u);
      EXPECT_EQ(rig.answers[0].type, kAgentCookieRefusalResult);
      EXPECT_EQ(rig.answers[0].outcome, translate_outcome_table_a(code));
      EXPECT_TRUE(rig.tasks().transfers.empty());
      EXPECT_EQ(rig.entry()->cookie_transfer_id, 0u);
      EXPECT_EQ(rig.agent_names(), std::vector<std::string>{});
      EXPECT_TRUE(rig.failures.empty()) << rig.failures.front();
    });
  }
}

TEST(HostAgentCookies, ATransferSettledBeforeItsCopyStopsLateAndKeepsTheSourceAway) {
  on_ui_thread([] {
    CookieRig rig;
    rig.copy_cookies(7, kSourceProfile, cookie_copy_options({"https://one.test/"}));
    // The settle task stops the transfer before any completion came: its outcome still reaches the terminal.
    cookie_transfer_settle_task(rig.tasks().transfers, rig.tasks().cookies, 7);
    rig.builder->world.run_until_idle();
    ASSERT_EQ(rig.answers.size(), 1u);
    EXPECT_FALSE(rig.answers[0].flags[0]);
    EXPECT_EQ(rig.answers[0].words[0], kCookieOutcomeFailure);
    EXPECT_EQ(rig.answers[0].words[1], kCookieTransferExpired);
    EXPECT_EQ(rig.answers[0].words[4], kCookieClearingFailed);
    EXPECT_TRUE(rig.tasks().transfers.empty());
    EXPECT_TRUE(rig.entry()->flags.cookie_failed);
    EXPECT_TRUE(rig.tasks().ops.host.pending_profile_operations.contains(kSourceProfile));
    EXPECT_EQ(rig.agent_names(), std::vector<std::string>{});
    EXPECT_TRUE(rig.failures.empty()) << rig.failures.front();
  });
}

// The exit check as the installed host answers it: a profile whose previous browser ended is released once that
// process's exit event comes, unless something of the host still holds the profile: its erasure, a view, an agent
// context, a Work resource or an extension runtime of it, another construction or native operation of it, or no
// parking window to build hidden views in. A release drops the records and the version observer with the exit line.
TEST(HostExitObserver, TheHostsOwnHoldsKeepTheRecordsAndAFreeProfileIsReleasedOnItsProvenExit) {
  using namespace std::chrono_literals;
  const ViewKey profile{0x9000, 0x77};
  struct Case {
    const char* name;
    std::function<void(Rig&)> hold;
    win32::HWND parking = kParking;
    bool released = false;
  };
  const std::vector<Case> cases = {
      {"nothing holds the profile", {}, kParking, true},
      {"its erasure is under way", [&](Rig& r) { r.host->view_construction().erasing.insert(profile); }},
      {"a tab view of it",
       [&](Rig& r) {
         r.host->view_tasks().views[ViewKey{0x7000, 1}].native.profile = profile;
       }},
      {"an agent context of it",
       [&](Rig& r) {
         r.host->port_tasks()->bind_agent_tasks(*r.host);
         AgentContextEntry entry;
         entry.profile = profile;
         r.host->agent_tasks()->ops.host.agents.emplace(kAgent, std::move(entry));
       }},
      {"a Work resource of it",
       [&](Rig& r) {
         r.host->port_tasks()->bind_work_resources(*r.host);
         r.host->work_resources()->resources[ViewKey{0x6000, 1}].profile = profile;
       }},
      {"an extension runtime of it",
       [&](Rig& r) {
         r.host->extension_hosts().runtimes[{{profile.high, profile.low}, {1, 2}}];
       }},
      {"a construction debt of it", [&](Rig& r) { r.host->view_construction().construction_debt.insert(profile); }},
      {"its browser still starting ahead of its first view",
       [&](Rig& r) {
         r.host->view_construction().prestarted =
             std::make_shared<PrestartedBrowser>(PrestartedBrowser{profile, nullptr});
       }},
      {"a native operation the agent side avoids it for",
       [&](Rig& r) {
         r.host->port_tasks()->bind_agent_tasks(*r.host);
         r.host->agent_tasks()->ops.host.pending_profile_operations.insert(profile);
       }},
      {"no parking window", {}, win32::kNoWindow},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    on_ui_thread([&] {
      Rig rig;
      ViewConstructionTables& tables = rig.host->view_construction();
      exit_rig::LoopRig loop;
      const auto previous = loop.environment();
      const std::uint32_t pid = previous->browser_pid();
      ASSERT_EQ(verify_browser_process_provenance(tables, profile, previous, pid), pid);
      if (c.hold) c.hold(rig);
      previous->end_browser_and_raise_after(500ms, wv::BrowserProcessExitKind::NORMAL);
      HostExitObserver observer(*rig.host, c.parking);
      // Inside a host task, as a construction runs it: the exit event's own task waits its turn behind it.
      std::optional<bool> released;
      testing::internal::CaptureStderr();
      EXPECT_TRUE(post_to_engine_host(HostTaskClass::Ordinary, std::nullopt, [&](EngineHost&) {
        released = check_exit_observer(tables, observer, profile, previous, std::nullopt, loop.clock.now() + 2s);
      }));
      const std::string lines = testing::internal::GetCapturedStderr();
      EXPECT_EQ(released, c.released);
      EXPECT_EQ(tables.captured_environments.contains(profile), !c.released);
      EXPECT_EQ(previous->version_handlers(), c.released ? 0u : 1u);
      EXPECT_EQ(lines, c.released ? std::string(kBrowserExitedLine) + "\n" : std::string());
      EXPECT_FALSE(tables.failed_builds.contains(profile));
    });
  }
}

}  // namespace agent_host_wiring_test
