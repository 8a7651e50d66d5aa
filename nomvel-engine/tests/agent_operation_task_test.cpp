#include "nomvel/engine/agent_operation_task.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <optional>
#include <string>
#include <vector>

#include "nomvel/engine/agent_callbacks.hpp"
#include "nomvel/engine/engine_host.hpp"
#include "nomvel/engine/host_queue.hpp"
#include "nomvel/engine/reservation_ledger.hpp"
#include "nomvel/engine/work_observation.hpp"
#include "nomvel/platform/fakes.hpp"
#include "nomvel/platform/webview2/fake/world.hpp"
#include "agent_stubs.hpp"
#include "ui_thread.hpp"

namespace nomvel::engine {
// Holds a ledger borrowed, as one of its own calls does while it runs.
struct ReservationLedgerTestAccess {
  static void set_busy(ReservationLedger& ledger, bool busy) { ledger.busy_ = busy; }
};
}  // namespace nomvel::engine

namespace agent_operation_task_test {

using namespace std::chrono_literals;
using namespace nomvel::engine;
namespace wv = nomvel::platform::webview2;
namespace fake = nomvel::platform::webview2::fake;
using ui_thread::on_ui_thread;

const ViewKey kAgent{0x7000, 1};
const ViewKey kOtherAgent{0x7000, 2};
const ViewKey kProfileP{0x9000, 1};
const ViewKey kProfileQ{0x9000, 2};

std::shared_ptr<wv::CookieManager> cookie_manager_of(wv::WebView& view) {
  const auto two = view.as_WebView_2();
  if (!two || *two == nullptr) return nullptr;
  return (*two)->get_CookieManager().value_or(nullptr);
}

// The cookie side over the fake views' real cookie managers; each step can be made to refuse, and the native start
// can run a task in between.
class ScriptedCookies final : public AgentCookieNative {
 public:
  std::shared_ptr<wv::Environment> environment;
  std::shared_ptr<wv::CookieManager> source;
  std::optional<std::uint8_t> source_refusal;
  bool arms = true;
  std::optional<std::uint8_t> start_refusal;
  std::function<void()> during_start;
  std::vector<NativeTimerHandle> armed;
  std::vector<NativeTimerHandle> cancelled_timers;
  std::vector<SharedCookieTransfer> cancelled_transfers;
  std::uint64_t next_timer = 1;
  std::uint64_t last_remaining = 0;

  std::shared_ptr<wv::Environment> profile_environment(const ViewKey&) override { return environment; }
  CookieSource find_profile_cookie_source(const ViewKey&, const wv::Environment&) override {
    if (source_refusal) return std::unexpected(*source_refusal);
    return source;
  }
  std::shared_ptr<wv::CookieManager> agent_cookie_manager(AgentContextEntry& entry) override {
    if (!entry.native.web_view) return nullptr;
    return cookie_manager_of(*entry.native.web_view);
  }
  std::optional<NativeTimerHandle> arm_cookie_timer(std::uint64_t, std::uint64_t remaining_ms) override {
    last_remaining = remaining_ms;
    if (!arms) return std::nullopt;
    armed.push_back(NativeTimerHandle{static_cast<nomvel::platform::win32::UINT_PTR>(next_timer), next_timer});
    ++next_timer;
    return armed.back();
  }
  void cancel_native_timer(const NativeTimerHandle& timer) override { cancelled_timers.push_back(timer); }
  std::expected<SharedCookieTransfer, std::uint8_t> start_cookie_transfer(const AgentCookieStart&,
                                                                          const std::shared_ptr<wv::CookieManager>&,
                                                                          const std::shared_ptr<wv::CookieManager>&,
                                                                          const std::vector<std::uint8_t>&,
                                                                          EngineInstant) override {
    if (during_start) std::exchange(during_start, nullptr)();
    if (start_refusal) return std::unexpected(*start_refusal);
    return std::make_shared<CookieTransferState>();
  }
  void cancel_cookie_transfer(const SharedCookieTransfer& transfer) override {
    cancelled_transfers.push_back(transfer);
  }
};

// The audit reads only the Work resource table; nothing observes here.
class UnusedObservationServices final : public WorkObservationServices {
 public:
  bool observation_lease_valid(const WorkResource&) override { return false; }
  bool work_view_url_allowed(const WorkResource&) override { return false; }
  bool page_committed_document(const WorkResource&) override { return false; }
  bool other_resources_yield(const ViewKey&) override { return false; }
  std::uint8_t start_observation_capture(WorkResource&, ObservationCaptureRequest) override { return 12; }
  bool capture_reports_completion(const WorkResource&) override { return false; }
  std::uint8_t semantic_runtime_readiness(const WorkResource&) override { return 2; }
  void complete_work_request(const WorkObservationRequest&, ObservationCapture, std::uint8_t) override {}
  void fail_work_request(const WorkObservationRequest&, std::uint8_t) override {}
};

// One agent host with agent contexts on fake views, the task host over it, its answers, closes and faults recorded.
struct Rig {
  fake::FakeWorld world;
  ViewConstructionTables tables;
  agent_stubs::InertConstructionServices services;
  agent_stubs::InertAgentNative native;
  agent_stubs::InertPageRuntime runtime;
  std::vector<std::string> faults;
  AgentHost host{tables, services, native, [this](std::string_view text) { faults.emplace_back(text); }};
  AgentOperations ops{host, runtime};
  ScriptedCookies cookies;
  AgentTaskHost tasks{ops, cookies};
  UnusedObservationServices observation;
  nomvel::platform::ManualClock clock;
  WorkResourceHost work{observation, clock};
  SharedAgentPort port = make_agent_port(nullptr);
  AgentContext context;
  std::vector<AgentTerminalEvent> answers;
  std::vector<std::uint8_t> refusals;
  EngineInstant now = std::chrono::steady_clock::now();
  std::uint64_t next_operation = 1;

  Rig() {
    context.dispatcher = [](std::function<void()>) { return true; };
    tasks.now = [this] { return now; };
    tasks.work_resources = [this] { return &work; };
    tasks.refuse_cookie = [this](WindowsAgentOperation& request, std::uint8_t code) {
      refusals.push_back(code);
      refuse_agent_cookie_request(ops, request, code);
    };
    EXPECT_EQ(world.CreateCoreWebView2EnvironmentWithOptions(
                  {}, "/agents", {},
                  [&](wv::Hr, std::shared_ptr<wv::Environment> e) { cookies.environment = std::move(e); }),
              wv::S_OK);
    world.run_until_idle();
    cookies.source = cookie_manager_of(*view());
    add_agent(kAgent);
    add_agent(kOtherAgent);
  }
  ~Rig() { world.run_until_idle(); }
  Rig(const Rig&) = delete;
  Rig& operator=(const Rig&) = delete;

  std::shared_ptr<wv::WebView> view() {
    std::shared_ptr<wv::Controller> controller;
    EXPECT_EQ(cookies.environment->CreateCoreWebView2Controller(
                  wv::HWND{7}, [&](wv::Hr, std::shared_ptr<wv::Controller> c) { controller = std::move(c); }),
              wv::S_OK);
    world.run_until_idle();
    return *controller->get_CoreWebView2();
  }
  void add_agent(const ViewKey& identity) {
    AgentContextEntry entry;
    entry.identity = identity;
    entry.admitted_stamp.identity = identity;
    entry.native_stamp.identity = identity;
    entry.native.web_view = view();
    entry.answer_sink = make_agent_port_handle(port);
    host.agents.emplace(identity, std::move(entry));
  }

  // An operation record of `kind` (sub-kind `sub_kind` for kind 0) admitted on the port.
  SharedAgentOperation record(std::uint8_t kind, std::uint8_t sub_kind = 2) {
    AgentOperationRequest request = agent_stubs::agent_operation_request(kind, sub_kind, next_operation++);
    SharedAgentOperation operation;
    EXPECT_EQ(admit_and_start_agent_operation(context, make_agent_port_handle(port), request,
                                              [this](AgentTerminalEvent e) { answers.push_back(std::move(e)); },
                                              &operation),
              kAgentSettled);
    return operation;
  }
  AgentOperationTask task(SharedAgentOperation operation, AgentTaskRequest request) {
    return AgentOperationTask{std::move(operation), std::make_shared<AgentRequestSlot>(std::move(request))};
  }
  // A cookie request for `agent` from `profile` with 15 s to go: 5 s beyond the reserve for undoing.
  AgentCookieRequest cookie(std::uint64_t transfer, const ViewKey& agent = kAgent, const ViewKey& profile = kProfileP) {
    AgentCookieRequest request;
    request.transfer = transfer;
    request.agent = agent;
    request.source_profile = profile;
    request.issued_ms = 1'000;
    request.deadline_ms = 16'000;
    request.submitted = now;
    request.options = {1, 2, 3};
    return request;
  }
  void run_cookie(AgentCookieRequest request) {
    AgentTaskRequest slot;
    slot.kind = kAgentTaskCookie;
    slot.cookie = std::move(request);
    run_agent_operation_task(tasks, task(record(1), std::move(slot)));
  }
  std::size_t in_flight() { return agent_port_capacity(port)->in_flight; }
  // A Work resource under `key`, with a view or without, holding its agent-context account.
  WorkResource& add_resource(const ViewKey& key, bool with_view) {
    WorkResource resource;
    resource.native_record = std::make_shared<WorkResourceNativeRecord>(WorkResourceNativeRecord{key});
    if (with_view) resource.view_parts = std::make_shared<int>(0);
    auto account = tables.ledger.open_native_reservation(ReservationClass::AgentContext);
    EXPECT_TRUE(account.has_value());
    if (account) resource.reservation = HeldReservation(tables.ledger, *account);
    return work.resources.insert_or_assign(key, std::move(resource)).first->second;
  }
  // An audit of kind 2 listing `items`; its answer.
  AgentTerminalEvent audit(std::vector<ViewKey> items) {
    AgentTaskRequest request;
    request.kind = kAgentTaskAudit;
    request.reference = std::make_shared<AgentAuditReference>(AgentAuditReference{std::move(items)});
    run_agent_operation_task(tasks, task(record(2), std::move(request)));
    EXPECT_FALSE(answers.empty());
    return answers.empty() ? AgentTerminalEvent{} : answers.back();
  }
};

// ---- The operation task -------------------------------------------------------------------------------------------

TEST(AgentOperationTask, EachKindEndsInItsCloseOrDoesNothingForAnEmptySlot) {
  struct Case {
    const char* name;
    std::uint8_t record_kind;
    std::function<AgentTaskRequest()> request;
    std::optional<std::uint8_t> closed;  // none: nothing answered
  };
  const auto engine = [](std::uint8_t sub_kind, std::optional<std::uint8_t> control) {
    AgentTaskRequest r;
    r.kind = kAgentTaskEngine;
    r.engine = AgentEngineRequest{};
    r.engine->sub_kind = sub_kind;
    if (control) r.engine->control = AgentLifecycleRequest{*control, StoredAgentStamp{}};
    return r;
  };
  const auto of_kind = [](std::uint8_t kind) {
    AgentTaskRequest r;
    r.kind = kind;
    return r;
  };
  const std::vector<Case> cases{
      {"empty slot", 0, [&] { return of_kind(kAgentTaskEmpty); }, std::nullopt},
      {"close", 0, [&] { return of_kind(kAgentTaskClose); }, 0},
      {"closed", 0, [&] { return of_kind(kAgentTaskClosed); }, 6},
      {"unknown kind", 0, [&] { return of_kind(9); }, 6},
      {"audit without its reference", 2, [&] { return of_kind(kAgentTaskAudit); }, 6},
      {"quiescent audit without its reference", 3, [&] { return of_kind(kAgentTaskQuiescentAudit); }, 6},
      {"control byte 5", 0, [&] { return engine(2, 5); }, 0},
      {"control byte 0", 0, [&] { return engine(2, 0); }, 0},
      {"control byte 10", 0, [&] { return engine(2, 10); }, 0},
      {"engine without arguments", 0, [&] { return engine(1, std::nullopt); }, 6},
      {"control without arguments", 0, [&] { return engine(2, std::nullopt); }, 6},
      {"engine sub-kind 4", 0, [&] { return engine(4, std::nullopt); }, 6},
      {"engine slot without request", 0, [&] { return of_kind(kAgentTaskEngine); }, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    const auto operation = rig.record(c.record_kind);
    run_agent_operation_task(rig.tasks, rig.task(operation, c.request()));
    if (!c.closed) {
      EXPECT_TRUE(rig.answers.empty());
      EXPECT_EQ(rig.in_flight(), 1u);
      continue;
    }
    ASSERT_EQ(rig.answers.size(), 1u);
    EXPECT_EQ(rig.answers[0].outcome, *c.closed);
    EXPECT_EQ(rig.in_flight(), 0u);
    EXPECT_TRUE(rig.faults.empty());
  }
}

TEST(AgentOperationTask, ARequestIsTakenOnceAndASecondTaskFindsTheSlotEmpty) {
  Rig rig;
  AgentTaskRequest request;
  request.kind = kAgentTaskClose;
  const auto task = rig.task(rig.record(0), std::move(request));
  run_agent_operation_task(rig.tasks, task);
  run_agent_operation_task(rig.tasks, task);
  EXPECT_EQ(rig.answers.size(), 1u);
  EXPECT_FALSE(agent_port_capacity(rig.port)->in_flight);
}

TEST(AgentOperationTask, AnAuditWithoutItsReferenceIsClosedWithSix) {
  for (const std::uint8_t kind : {kAgentTaskAudit, kAgentTaskQuiescentAudit}) {
    Rig rig;
    AgentTaskRequest request;
    request.kind = kind;
    const auto operation = rig.record(kind);
    run_agent_operation_task(rig.tasks, rig.task(operation, std::move(request)));
    EXPECT_EQ(rig.in_flight(), 0u) << int{kind};
    EXPECT_TRUE(operation->state.recover([](WindowsAgentOperationState& s, bool) { return !s.request; }));
  }
}

// ---- Audits ---------------------------------------------------------------------------------------------------------

TEST(AgentResourceAudit, AConsistentHostIsAcceptedAndEveryFaultRefusesWithItsCode) {
  struct Case {
    const char* name;
    std::function<void(Rig&)> setup;
    std::vector<ViewKey> items;
    std::uint8_t code;
    NativeResourceSnapshot counters{};  // of an accepted audit
  };
  const ViewKey resource{0x8000, 1};
  const auto hold_leases = [](Rig& rig, int n) {
    for (int i = 0; i < n; ++i) {
      auto lease = rig.tables.ledger.open_native_reservation(ReservationClass::AgentContext);
      ASSERT_TRUE(lease.has_value());
    }
  };
  const std::vector<Case> cases{
      {"consistent", [&](Rig& r) { hold_leases(r, 2); }, {kAgent}, 11, {2, 2, 2, 0, 0, 0, 0, 1, 0}},
      {"busy contexts in every counter",
       [&](Rig& r) {
         hold_leases(r, 2);
         r.host.agents.at(kAgent).pending_navigation.emplace();
         r.host.agents.at(kOtherAgent).pending_suspend.emplace();
         r.host.agents.at(kOtherAgent).cookie_transfer_id = 4;
         r.host.agents.at(kOtherAgent).cookie_transfer = std::make_shared<std::atomic<std::uint8_t>>(0);
       },
       {kAgent, kOtherAgent},
       11,
       {2, 2, 2, 0, 1, 1, 1, 2, 2}},
      {"Work resources counted with the contexts",
       [&](Rig& r) {
         hold_leases(r, 2);
         r.add_resource(resource, true);
         r.add_resource(ViewKey{0x8000, 2}, false).request_slots[1].emplace();
       },
       {kAgent, ViewKey{0x8000, 2}},
       11,
       {4, 3, 4, 0, 0, 0, 0, 2, 1}},
      {"leases disagree", [&](Rig& r) { hold_leases(r, 1); }, {}, 6},
      {"a Work resource's lease not counted",
       [&](Rig& r) {
         hold_leases(r, 2);
         r.add_resource(resource, true).reservation.reset();
       },
       {},
       6},
      {"unknown item", [&](Rig& r) { hold_leases(r, 2); }, {ViewKey{1, 1}}, 6},
      {"identity copy differs",
       [&](Rig& r) {
         hold_leases(r, 2);
         r.host.agents.at(kAgent).native_stamp.identity = kOtherAgent;
       },
       {},
       6},
      {"a Work resource's record names another key",
       [&](Rig& r) {
         hold_leases(r, 2);
         r.add_resource(resource, true).native_record->key = ViewKey{0x8000, 9};
       },
       {},
       6},
      {"failed host",
       [&](Rig& r) {
         hold_leases(r, 2);
         r.tables.failed = true;
       },
       {},
       6},
      {"poisoned ledger",
       [&](Rig& r) {
         hold_leases(r, 2);
         r.tables.ledger.poison();
       },
       {},
       6},
      {"three items listed", [&](Rig& r) { hold_leases(r, 2); }, {kAgent, kAgent, kOtherAgent}, 8},
      {"a context whose renderer is lost is not in working state",
       [&](Rig& r) {
         hold_leases(r, 2);
         AgentContextEntry& entry = r.host.agents.at(kAgent);
         entry.flags.renderer_lost = true;
         entry.pending_navigation.emplace();
       },
       {},
       11,
       {2, 1, 2, 0, 0, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    c.setup(rig);
    const AgentTerminalEvent answer = rig.audit(c.items);
    ASSERT_EQ(rig.answers.size(), 1u);
    EXPECT_EQ(answer.type, 7);
    EXPECT_EQ(answer.outcome, c.code);
    EXPECT_EQ(answer.flags[0], c.code != kSnapshotAccepted);
    // The nine counters, one byte each in their order.
    const NativeResourceSnapshot expected = c.code == kSnapshotAccepted ? c.counters : NativeResourceSnapshot{};
    if (c.code != kSnapshotOutOfRange) {
      EXPECT_TRUE(std::equal(expected.begin(), expected.end(), answer.inline_payload.begin()));
    }
    EXPECT_TRUE(rig.faults.empty());
  }
}

TEST(AgentResourceAudit, AnAuditOfABorrowedLedgerPoisonsItAndEveryLaterAuditIsRefused) {
  Rig rig;
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(rig.tables.ledger.open_native_reservation(ReservationClass::AgentContext));
  EXPECT_EQ(rig.audit({}).outcome, kSnapshotAccepted);
  ReservationLedgerTestAccess::set_busy(rig.tables.ledger, true);
  const AgentTerminalEvent borrowed = rig.audit({});
  ReservationLedgerTestAccess::set_busy(rig.tables.ledger, false);
  EXPECT_TRUE(borrowed.flags[0]);
  EXPECT_EQ(borrowed.outcome, kAgentTaskCloseFailed);
  EXPECT_TRUE(rig.tables.ledger.poisoned());
  const AgentTerminalEvent later = rig.audit({});
  EXPECT_TRUE(later.flags[0]);
  EXPECT_EQ(later.outcome, kAgentTaskCloseFailed);
  // An audit never fails the host.
  EXPECT_FALSE(rig.tables.failed);
  EXPECT_TRUE(rig.faults.empty());
}

TEST(NativeResourceSnapshot, EachBoundAndContradictionHasItsCode) {
  struct Case {
    NativeResourceSnapshot counters;
    std::uint8_t code;
  };
  const std::vector<Case> cases{
      {{0, 0, 0, 0, 0, 0, 0, 0, 0}, kSnapshotAccepted},
      {{8, 8, 8, 0, 8, 8, 8, 2, 16}, kSnapshotAccepted},
      {{9, 0, 9, 0, 0, 0, 0, 0, 0}, kSnapshotOutOfRange},
      {{2, 2, 2, 0, 0, 9, 0, 0, 0}, kSnapshotOutOfRange},
      {{2, 2, 2, 0, 0, 0, 9, 0, 0}, kSnapshotOutOfRange},
      {{2, 2, 2, 0, 0, 0, 0, 3, 0}, kSnapshotOutOfRange},
      {{2, 2, 2, 0, 0, 0, 0, 0, 17}, kSnapshotOutOfRange},
      {{2, 2, 1, 0, 0, 0, 0, 0, 0}, kSnapshotContradictory},  // 1 != 3 + 4
      {{2, 2, 1, 1, 0, 0, 0, 0, 0}, kSnapshotAccepted},
      {{2, 3, 2, 0, 0, 0, 0, 0, 0}, kSnapshotContradictory},  // 2 above 1
      {{2, 2, 2, 0, 0, 0, 3, 0, 0}, kSnapshotContradictory},  // 7 above 1
      {{2, 1, 2, 0, 2, 0, 0, 0, 0}, kSnapshotContradictory},  // 5 above 2
      {{2, 1, 2, 0, 0, 2, 0, 0, 0}, kSnapshotContradictory},  // 6 above 2
  };
  for (const Case& c : cases) {
    EXPECT_EQ(check_native_resource_snapshot(c.counters), c.code) << testing::PrintToString(c.counters);
  }
}

// ---- Cookie admission -----------------------------------------------------------------------------------------------

TEST(AgentCookieAdmission, EachRefusalAnswersItsCodeAndLeavesNoTransferBehind) {
  struct Case {
    const char* name;
    void (*setup)(Rig&, AgentCookieRequest&) = nullptr;
    std::uint8_t code;
    bool timer_cancelled;
  };
  const std::vector<Case> cases{
      {"deadline equal to issue time", [](Rig&, AgentCookieRequest& q) { q.deadline_ms = q.issued_ms; }, 6, false},
      {"deadline already passed", [](Rig& r, AgentCookieRequest&) { r.now += 15s; }, 6, false},
      {"exactly the reserve left", [](Rig& r, AgentCookieRequest&) { r.now += 5s; }, 6, false},
      {"admitted before its submission", [](Rig& r, AgentCookieRequest& q) { q.submitted = r.now + 1ms; }, 6, false},
      {"refusal flag", [](Rig&, AgentCookieRequest& q) { q.refuse = true; }, 0, false},
      {"too late before any lookup",
       [](Rig& r, AgentCookieRequest& q) {
         q.deadline_ms = q.issued_ms;
         q.refuse = true;
         r.cookies.environment = nullptr;
       },
       6, false},
      {"refusal flag before a busy profile",
       [](Rig& r, AgentCookieRequest& q) {
         q.refuse = true;
         r.host.retiring_profiles.insert(kProfileP);
       },
       0, false},
      {"profile being retired", [](Rig& r, AgentCookieRequest&) { r.host.retiring_profiles.insert(kProfileP); }, 1,
       false},
      {"profile with a pending operation",
       [](Rig& r, AgentCookieRequest&) { r.host.pending_profile_operations.insert(kProfileP); }, 1, false},
      {"no environment", [](Rig& r, AgentCookieRequest&) { r.cookies.environment = nullptr; }, 0, false},
      {"agent context unknown", [](Rig&, AgentCookieRequest& q) { q.agent = ViewKey{5, 5}; }, 1, false},
      {"agent context navigating",
       [](Rig& r, AgentCookieRequest&) { r.host.agents.at(kAgent).pending_navigation.emplace(); }, 1, false},
      {"renderer lost", [](Rig& r, AgentCookieRequest&) { r.host.agents.at(kAgent).flags.renderer_lost = true; }, 1,
       false},
      {"source refused", [](Rig& r, AgentCookieRequest&) { r.cookies.source_refusal = 4; }, 4, false},
      {"source is the agent's own profile",
       [](Rig& r, AgentCookieRequest&) { r.host.agents.at(kAgent).profile = kProfileP; }, 0, false},
      {"timer not armed", [](Rig& r, AgentCookieRequest&) { r.cookies.arms = false; }, 1, false},
      {"start refused", [](Rig& r, AgentCookieRequest&) { r.cookies.start_refusal = 5; }, 5, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    AgentCookieRequest request = rig.cookie(1);
    c.setup(rig, request);
    rig.run_cookie(request);
    ASSERT_EQ(rig.refusals, std::vector<std::uint8_t>{c.code});
    ASSERT_EQ(rig.answers.size(), 1u);
    EXPECT_EQ(rig.answers[0].type, kAgentCookieRefusalResult);
    EXPECT_TRUE(rig.tasks.transfers.empty());
    EXPECT_EQ(rig.host.agents.at(kAgent).cookie_transfer_id, 0u);
    EXPECT_FALSE(rig.host.agents.at(kAgent).cookie_transfer);
    EXPECT_EQ(rig.cookies.cancelled_timers.size(), c.timer_cancelled ? 1u : 0u);
    EXPECT_TRUE(rig.faults.empty());
  }
}

TEST(AgentCookieAdmission, TwoTransfersRunAtMostAndOnePerSourceProfile) {
  Rig rig;
  rig.add_agent(ViewKey{0x7000, 3});
  rig.run_cookie(rig.cookie(1, kAgent, kProfileP));
  ASSERT_TRUE(rig.refusals.empty());
  ASSERT_EQ(rig.tasks.transfers.size(), 1u);
  EXPECT_EQ(rig.host.agents.at(kAgent).cookie_transfer_id, 1u);
  EXPECT_EQ(rig.cookies.last_remaining, 15'000u);

  rig.run_cookie(rig.cookie(2, kOtherAgent, kProfileP));  // the same source profile
  EXPECT_EQ(rig.refusals, std::vector<std::uint8_t>{1});
  rig.run_cookie(rig.cookie(1, kOtherAgent, kProfileQ));  // the same transfer identity
  EXPECT_EQ(rig.refusals, (std::vector<std::uint8_t>{1, 1}));
  rig.run_cookie(rig.cookie(3, kOtherAgent, kProfileQ));  // another profile is admitted
  EXPECT_EQ(rig.refusals.size(), 2u);
  EXPECT_EQ(rig.tasks.transfers.size(), 2u);
  rig.run_cookie(rig.cookie(4, ViewKey{0x7000, 3}, ViewKey{0x9000, 3}));  // a third
  EXPECT_EQ(rig.refusals, (std::vector<std::uint8_t>{1, 1, 1}));
  EXPECT_EQ(rig.tasks.transfers.size(), 2u);
  // The running transfers keep their records: only the three refusals were answered.
  EXPECT_EQ(rig.answers.size(), 3u);
  EXPECT_EQ(rig.in_flight(), 2u);
}

TEST(AgentCookieAdmission, AContextGoneWhileTheTimerIsArmedRefusesWithOneAndCancelsTheTimer) {
  Rig rig;
  // The timer's arming is the last native call before the third lookup; the context goes meanwhile.
  struct Retiring final : AgentCookieNative {
    Rig& rig;
    AgentCookieNative& inner;
    Retiring(Rig& rig, AgentCookieNative& inner) : rig(rig), inner(inner) {}
    std::shared_ptr<wv::Environment> profile_environment(const ViewKey& p) override {
      return inner.profile_environment(p);
    }
    CookieSource find_profile_cookie_source(const ViewKey& p, const wv::Environment& e) override {
      return inner.find_profile_cookie_source(p, e);
    }
    std::shared_ptr<wv::CookieManager> agent_cookie_manager(AgentContextEntry& entry) override {
      return inner.agent_cookie_manager(entry);
    }
    std::optional<NativeTimerHandle> arm_cookie_timer(std::uint64_t t, std::uint64_t ms) override {
      auto armed = inner.arm_cookie_timer(t, ms);
      rig.host.agents.erase(kAgent);
      return armed;
    }
    void cancel_native_timer(const NativeTimerHandle& timer) override { inner.cancel_native_timer(timer); }
    std::expected<SharedCookieTransfer, std::uint8_t> start_cookie_transfer(
        const AgentCookieStart& a, const std::shared_ptr<wv::CookieManager>& s, const std::shared_ptr<wv::CookieManager>& d,
        const std::vector<std::uint8_t>& o, EngineInstant t) override {
      return inner.start_cookie_transfer(a, s, d, o, t);
    }
    void cancel_cookie_transfer(const SharedCookieTransfer& transfer) override {
      inner.cancel_cookie_transfer(transfer);
    }
  } retiring(rig, rig.cookies);
  AgentTaskHost tasks(rig.ops, retiring);
  tasks.now = [&rig] { return rig.now; };
  tasks.refuse_cookie = rig.tasks.refuse_cookie;
  AgentTaskRequest slot;
  slot.kind = kAgentTaskCookie;
  slot.cookie = rig.cookie(1);
  run_agent_operation_task(tasks, rig.task(rig.record(1), std::move(slot)));
  EXPECT_EQ(rig.refusals, std::vector<std::uint8_t>{1});
  EXPECT_EQ(rig.cookies.cancelled_timers, rig.cookies.armed);
  EXPECT_EQ(rig.cookies.armed.size(), 1u);
  EXPECT_TRUE(tasks.transfers.empty());
}

TEST(AgentCookieAdmission, AnIdentityTakenDuringTheNativeStartFailsTheHostAndCancelsTheTransfer) {
  Rig rig;
  // A task run inside the native start admits a transfer under the same identity.
  rig.cookies.during_start = [&rig] {
    rig.tasks.transfers.emplace(1, CookieTransferEntry{nullptr, 1, kOtherAgent, kProfileQ, {}, nullptr, std::nullopt});
  };
  const auto operation = rig.record(1);
  AgentTaskRequest slot;
  slot.kind = kAgentTaskCookie;
  slot.cookie = rig.cookie(1);
  run_agent_operation_task(rig.tasks, rig.task(operation, std::move(slot)));
  EXPECT_EQ(rig.faults, std::vector<std::string>{std::string(kAgentCookieIdentityOccupiedText)});
  EXPECT_TRUE(rig.tables.failed);
  EXPECT_TRUE(rig.refusals.empty());
  ASSERT_EQ(rig.cookies.cancelled_transfers.size(), 1u);
  EXPECT_EQ(rig.cookies.cancelled_transfers[0]->state.load(), kCookieTransferCancelling);
  EXPECT_EQ(rig.cookies.cancelled_timers, rig.cookies.armed);
  EXPECT_EQ(rig.host.agents.at(kAgent).cookie_transfer_id, 0u);
  EXPECT_EQ(rig.tasks.transfers.at(1).agent, kOtherAgent);
  EXPECT_EQ(rig.in_flight(), 0u);
  EXPECT_TRUE(operation->state.recover([](WindowsAgentOperationState& s, bool) { return !s.request; }));
}

TEST(AgentCookieAdmission, ARecordWithoutItsCookieRequestFailsTheHost) {
  Rig rig;
  AgentTaskRequest slot;
  slot.kind = kAgentTaskCookie;
  run_agent_operation_task(rig.tasks, rig.task(rig.record(1), std::move(slot)));
  EXPECT_EQ(rig.faults, std::vector<std::string>{std::string(kAgentCookieLostRequestText)});
  EXPECT_TRUE(rig.tables.failed);
  EXPECT_TRUE(rig.refusals.empty());
  EXPECT_EQ(rig.in_flight(), 0u);
}

TEST(CookieRequestDeadline, IsTheSubmissionPlusTheAllowanceAndNoneWithinTheReserveOrBeforeTheSubmission) {
  const EngineInstant at = std::chrono::steady_clock::now();
  AgentCookieRequest request;
  request.issued_ms = 100;
  request.deadline_ms = 10'350;
  request.submitted = at;
  EXPECT_EQ(cookie_request_deadline(request, at), at + 10'250ms);
  EXPECT_EQ(cookie_request_deadline(request, at + 249ms), at + 10'250ms);
  EXPECT_EQ(cookie_request_deadline(request, at + 250ms), std::nullopt);  // 10 s left: all reserve
  EXPECT_EQ(cookie_request_deadline(request, at - 1ms), std::nullopt);   // admitted before its submission
  request.deadline_ms = 50;  // before its issue
  EXPECT_EQ(cookie_request_deadline(request, at), std::nullopt);
  request.issued_ms = 0;
  request.deadline_ms = std::numeric_limits<std::uint64_t>::max();  // past the clock's range
  EXPECT_EQ(cookie_request_deadline(request, at), std::nullopt);
}

// ---- Posting to the host --------------------------------------------------------------------------------------------

TEST(PostAgentOperation, TheHostRunsThePostedRequestAndARefusedPostClosesWithTenOrFailsThePort) {
  on_ui_thread([] {
    Rig rig;
    ASSERT_TRUE(install_host_cell(PreparedHostInputs{}).has_value());
    const auto resolve = [&rig](EngineHost&) { return &rig.tasks; };
    AgentTaskRequest close;
    close.kind = kAgentTaskClose;
    post_agent_operation(rig.task(rig.record(0), close), resolve, true);
    ASSERT_EQ(rig.answers.size(), 1u);
    EXPECT_EQ(rig.answers[0].outcome, 0);

    // An empty slot ends the closure.
    const auto idle = rig.record(0);
    post_agent_operation(rig.task(idle, AgentTaskRequest{}), resolve, true);
    EXPECT_EQ(rig.answers.size(), 1u);

    set_host_closed();
    const auto refused = rig.task(idle, close);
    post_agent_operation(refused, resolve, true);
    ASSERT_EQ(rig.answers.size(), 2u);
    EXPECT_EQ(rig.answers[1].outcome, kAgentTaskClosePostRefused);
    // The request went back into its slot.
    EXPECT_EQ(refused.slot->recover([](AgentTaskRequest& r, bool) { return r.kind; }), kAgentTaskClose);

    const auto failing = rig.record(0);
    post_agent_operation(rig.task(failing, close), resolve, false);
    EXPECT_EQ(rig.answers.size(), 2u);
    EXPECT_TRUE(rig.port->state.recover([](AgentPortState& s, bool) { return s.failed; }));
  });
}

TEST(AgentOperationHandler, TheEnginePortsOperationsRunOnTheHostsAgentTasksOrCloseWithSix) {
  on_ui_thread([] {
    Rig rig;
    ASSERT_TRUE(install_host_cell(PreparedHostInputs{}).has_value());
    rig.context.dispatcher = [](std::function<void()> closure) {
      closure();
      return true;
    };
    rig.context.operation_handler = agent_operation_handler();
    const auto start_close = [&rig](bool with_slot) {
      AgentOperationRequest request;
      request.kind = 0;
      request.sub_kind = 2;
      request.steps_recorded = 2;
      request.state_byte = 2;
      request.second_part = AgentRequestSecondPart{0, {1}};
      if (with_slot) request.task = std::make_shared<AgentRequestSlot>(AgentTaskRequest{kAgentTaskClose, {}, {}, {}});
      EXPECT_EQ(admit_and_start_agent_operation(rig.context, make_agent_port_handle(rig.port), std::move(request),
                                                [&rig](AgentTerminalEvent e) { rig.answers.push_back(std::move(e)); }),
                kAgentSettled);
    };
    const auto install = [](AgentTaskHost* tasks) {
      EXPECT_TRUE(post_to_engine_host(HostTaskClass::Ordinary, std::nullopt, [tasks](EngineHost& host) {
        host.install_agent_tasks(tasks ? std::shared_ptr<AgentTaskHost>(tasks, [](AgentTaskHost*) {}) : nullptr);
      }));
    };
    start_close(true);  // no agent tasks yet
    install(&rig.tasks);
    start_close(true);
    start_close(false);  // no request for the task
    install(nullptr);
    ASSERT_EQ(rig.answers.size(), 3u);
    EXPECT_EQ(rig.answers[0].outcome, kAgentTaskCloseFailed);
    EXPECT_EQ(rig.answers[1].outcome, kAgentTaskCloseDone);
    EXPECT_EQ(rig.answers[2].outcome, kAgentTaskCloseFailed);
    EXPECT_EQ(rig.in_flight(), 0u);
  });
}

TEST(AgentOperationHandler, RequestsWrittenOnTheAgentThreadRunOnTheUIThreadAndAnswerTheAgentOnce) {
  on_ui_thread([] {
    Rig rig;
    ASSERT_TRUE(install_host_cell(PreparedHostInputs{}).has_value());
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(rig.tables.ledger.open_native_reservation(ReservationClass::AgentContext));
    ASSERT_TRUE(post_to_engine_host(HostTaskClass::Ordinary, std::nullopt, [&rig](EngineHost& host) {
      host.install_agent_tasks(std::shared_ptr<AgentTaskHost>(&rig.tasks, [](AgentTaskHost*) {}));
    }));
    // The UI thread's main loop: closures the agent thread hands over, run here until the agent is done.
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::function<void()>> loop;
    bool agent_done = false;
    std::vector<std::pair<AgentTerminalEvent, std::thread::id>> answers;
    rig.context.dispatcher = [&](std::function<void()> closure) {
      const std::lock_guard lock(mutex);
      loop.push_back(std::move(closure));
      changed.notify_all();
      return true;
    };
    rig.context.operation_handler = agent_operation_handler();
    const std::thread::id ui = std::this_thread::get_id();

    auto agent = nomvel::base::Thread::start("agent-runtime", [&] {
      const auto sink = [&](AgentTerminalEvent event) {
        const std::lock_guard lock(mutex);
        answers.emplace_back(std::move(event), std::this_thread::get_id());
        changed.notify_all();
      };
      AgentTaskRequest listed;
      listed.kind = kAgentTaskAudit;
      listed.reference = std::make_shared<AgentAuditReference>(AgentAuditReference{{kAgent}});
      AgentOperationRequest audit = agent_stubs::agent_operation_request(2, 2, 1);
      audit.task = std::make_shared<AgentRequestSlot>(std::move(listed));
      AgentOperationRequest close = agent_stubs::agent_operation_request(0, 2, 2);
      close.task = std::make_shared<AgentRequestSlot>(AgentTaskRequest{kAgentTaskClose, {}, {}, {}});
      std::size_t started = 0;
      for (AgentOperationRequest* request : {&audit, &close}) {
        const auto code =
            admit_and_start_agent_operation(rig.context, make_agent_port_handle(rig.port), std::move(*request), sink);
        EXPECT_EQ(code, kAgentSettled);
        if (code == kAgentSettled) ++started;
      }
      std::unique_lock lock(mutex);
      changed.wait(lock, [&] { return answers.size() >= started; });
      agent_done = true;
      changed.notify_all();
    });
    ASSERT_TRUE(agent.has_value());
    std::unique_lock lock(mutex);
    while (!agent_done || !loop.empty()) {
      changed.wait(lock, [&] { return agent_done || !loop.empty(); });
      while (!loop.empty()) {
        auto closure = std::move(loop.front());
        loop.pop_front();
        lock.unlock();
        closure();
        lock.lock();
      }
    }
    lock.unlock();
    ASSERT_TRUE(agent->join_until(nomvel::platform::Clock::time_point::max()).has_value());

    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[0].first.type, 7);
    EXPECT_EQ(answers[0].first.outcome, kSnapshotAccepted);
    EXPECT_EQ(answers[1].first.outcome, kAgentTaskCloseDone);
    for (const auto& [event, thread] : answers) EXPECT_EQ(thread, ui) << "settled by the UI thread's task";
    EXPECT_EQ(rig.in_flight(), 0u);
    EXPECT_TRUE(rig.faults.empty());
  });
}

// ---- The small callbacks ---------------------------------------------------------------------------------------------

TEST(AgentStateByte, MovesOnceByCompareAndSwapAndReportsItsOutcome) {
  struct Case {
    std::uint8_t before, after, outcome;
  };
  for (const Case& c : std::vector<Case>{{0, 1, 0}, {2, 5, 1}, {3, 5, 1}, {4, 4, 2}, {1, 1, 3}, {5, 5, 3}, {200, 200, 3}}) {
    std::atomic<std::uint8_t> state{c.before};
    EXPECT_EQ(move_agent_state_byte(state), c.outcome) << int{c.before};
    EXPECT_EQ(state.load(), c.after) << int{c.before};
  }
}

TEST(AgentStateByte, TheOutcomeReachesTheHostAndARefusedPostFailsThePortOnce) {
  on_ui_thread([] {
    ASSERT_TRUE(install_host_cell(PreparedHostInputs{}).has_value());
    int failures = 0;
    const SharedAgentPort port = make_agent_port([&](std::string_view) { ++failures; });
    std::vector<std::pair<std::uint8_t, std::vector<std::uint8_t>>> delivered;
    const AgentStateByteDelivery deliver = [&](EngineHost&, std::uint8_t outcome, std::vector<std::uint8_t> payload) {
      delivered.emplace_back(outcome, std::move(payload));
    };
    std::atomic<std::uint8_t> state{2};
    EXPECT_EQ(settle_agent_state_byte(state, {9, 8}, *port, deliver), 1);
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0], (std::pair<std::uint8_t, std::vector<std::uint8_t>>{1, {9, 8}}));
    EXPECT_FALSE(port->state.recover([](AgentPortState& s, bool) { return s.failed; }));

    set_host_closed();
    EXPECT_EQ(settle_agent_state_byte(state, {7}, *port, deliver), 3);
    EXPECT_EQ(settle_agent_state_byte(state, {7}, *port, deliver), 3);
    EXPECT_EQ(delivered.size(), 1u);
    EXPECT_TRUE(port->state.recover([](AgentPortState& s, bool) { return s.failed; }));
    EXPECT_EQ(failures, 1);  // two refused posts, one failure of the port
  });
}

class RecordingProbe final : public AgentProbeContext {
 public:
  explicit RecordingProbe(AgentProbeSlot& slot) : slot_(slot) {}
  std::vector<std::string> calls;
  void deadline_step(AgentPendingProbe probe, bool finishing) override {
    calls.push_back(std::string(finishing ? "finish " : "step ") + std::to_string(probe.retries));
    // The ordinary step asks again.
    if (!finishing) (void)slot_.with([&](std::optional<AgentPendingProbe>& p) { p = probe; });
  }
  void give_up(AgentPendingProbe probe, bool flag_set) override {
    calls.push_back(std::string(flag_set ? "give up set " : "give up clear ") + std::to_string(probe.retries));
  }

 private:
  AgentProbeSlot& slot_;
};

TEST(AgentProbeRetry, AFlaggedAnswerIsRetriedTwiceAndTheThirdGivesUp) {
  struct Case {
    const char* name;
    std::vector<AgentProbeAnswer> answers;
    std::vector<std::string> calls;
  };
  const AgentProbeAnswer flagged{true, 1};
  const std::vector<Case> cases{
      {"three flagged", {flagged, flagged, flagged}, {"step 1", "step 2", "give up set 0"}},
      {"final resets", {flagged, flagged, {true, kAgentProbeFinal}}, {"step 1", "step 2", "finish 0"}},
      {"clear flag", {{false, 1}}, {"give up clear 0"}},
      {"final first", {{false, kAgentProbeFinal}}, {"finish 0"}},
      {"nothing after giving up", {{false, 1}, flagged}, {"give up clear 0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AgentProbeSlot slot(AgentPendingProbe{});
    RecordingProbe context(slot);
    for (const AgentProbeAnswer& answer : c.answers) retry_agent_probe_result(slot, answer, context);
    EXPECT_EQ(context.calls, c.calls);
  }
}

// A deadline timer at 1000 ms over a fresh operation's pending step, the engine clock reading `now`; the step's
// signals go to `signals`.
AgentDeadlineTimer deadline_timer_at(std::uint64_t now, std::vector<std::uint8_t>& signals) {
  auto step = std::make_unique<PendingStep>(std::make_shared<EngineOperation>(), 1);
  step->reply = [&signals](StepAnswer answer) { signals.push_back(std::get<StepOutcome>(answer).signal); };
  AgentDeadlineTimer timer;
  timer.pending = std::make_shared<nomvel::base::PoisonableLock<std::unique_ptr<PendingStep>>>(std::move(step));
  timer.history = std::make_shared<nomvel::base::BorrowCell<AgentHistoryState>>();
  timer.deadline_ms = 1'000;
  timer.now = [now] { return EngineClockReading{true, now}; };
  return timer;
}

TEST(AgentDeadlineTimer, AdvancesWithFourOnceTheDeadlineCameAndSevenOtherwise) {
  struct Case {
    const char* name;
    std::uint64_t now;
    void (*setup)(AgentDeadlineTimer&) = nullptr;
    std::uint8_t event;
  };
  const auto none = [](AgentDeadlineTimer&) {};
  const std::vector<Case> cases{
      {"before the deadline", 999, none, 7},
      {"at the deadline", 1'000, none, 4},
      {"after the deadline", 5'000, none, 4},
      {"no deadline", 5'000, [](AgentDeadlineTimer& t) { t.deadline_ms.reset(); }, 7},
      {"history failed", 5'000, [](AgentDeadlineTimer& t) { t.history->try_borrow_mut()->failed = true; }, 7},
      {"history calls pending", 5'000,
       [](AgentDeadlineTimer& t) { t.history->try_borrow_mut()->calls_pending = 1; }, 7},
      {"clock unreadable", 5'000, [](AgentDeadlineTimer& t) { t.now = [] { return EngineClockReading{}; }; }, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> signals;
    AgentDeadlineTimer timer = deadline_timer_at(c.now, signals);
    c.setup(timer);
    agent_deadline_timer_fired(timer);
    agent_deadline_timer_fired(timer);  // the slot is empty now
    EXPECT_EQ(signals, std::vector<std::uint8_t>{c.event});
  }
}

TEST(AgentDeadlineTimer, AHistoryStateBeingWrittenGivesSeven) {
  std::vector<std::uint8_t> signals;
  AgentDeadlineTimer timer = deadline_timer_at(5'000, signals);
  const auto writing = timer.history->try_borrow_mut();
  agent_deadline_timer_fired(timer);
  EXPECT_EQ(signals, std::vector<std::uint8_t>{7});
}

TEST(AgentScreenshots, ANinthIsStoredOnlyByEvictingAFinishedOperationsImage) {
  AgentScreenshotBuffer buffer;
  std::vector<SharedOperation> operations;
  for (std::uint64_t key = 1; key <= 8; ++key) {
    operations.push_back(std::make_shared<EngineOperation>());
    EXPECT_TRUE(buffer.store(key, operations.back(), std::make_shared<const AgentScreenshotImage>()));
  }
  const auto ninth = std::make_shared<EngineOperation>();
  EXPECT_FALSE(buffer.store(9, ninth, std::make_shared<const AgentScreenshotImage>()));
  EXPECT_EQ(buffer.size(), 8u);
  mark_operation_closing(*operations[3]);
  EXPECT_TRUE(buffer.store(9, ninth, std::make_shared<const AgentScreenshotImage>()));
  EXPECT_EQ(buffer.size(), 8u);
  EXPECT_EQ(buffer.find(4), nullptr);
  EXPECT_NE(buffer.find(9), nullptr);
  EXPECT_NE(buffer.find(1), nullptr);
}

// An open operation under `key` whose screenshot request names `name`, at state byte 1, with a waiter.
AgentScreenshotTarget screenshot_target(std::uint64_t key, const AgentCaptureName& name) {
  AgentScreenshotTarget target;
  target.operation = std::make_shared<EngineOperation>();
  target.key = key;
  target.request = std::make_shared<nomvel::base::PoisonableLock<std::optional<AgentCaptureName>>>(name);
  target.state_byte = std::make_shared<std::atomic<std::uint8_t>>(1);
  target.waiter = std::make_shared<WakerCell>();
  return target;
}

TEST(AgentScreenshots, OnlyTheCurrentCaptureOfAnOpenOperationIsStoredAndTheFlagIsAlwaysCleared) {
  struct Case {
    const char* name;
    void (*setup)(AgentScreenshotTarget&, AgentCapture&) = nullptr;
    bool with_image;
    bool stored;
  };
  const std::vector<Case> cases{
      {"current", [](AgentScreenshotTarget&, AgentCapture&) {}, true, true},
      {"request replaced", [](AgentScreenshotTarget&, AgentCapture& c) { c.name.generation = 2; }, true, false},
      {"no image", [](AgentScreenshotTarget&, AgentCapture&) {}, false, false},
      {"page hold released",
       [](AgentScreenshotTarget& t, AgentCapture&) { t.operation->page_hold->active.store(false); }, true, false},
      {"state byte 9", [](AgentScreenshotTarget& t, AgentCapture&) { t.state_byte->store(9); }, true, false},
      {"operation failed", [](AgentScreenshotTarget& t, AgentCapture&) { mark_operation_closing(*t.operation); },
       true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AgentScreenshotBuffer buffer;
    const AgentCaptureName name{1, {2, 3}};
    AgentScreenshotTarget target = screenshot_target(5, name);
    target.operation->page_hold = std::make_shared<PageHold>();
    AgentCapture capture{name, std::make_shared<std::atomic<bool>>(true)};
    c.setup(target, capture);
    std::optional<AgentScreenshotImage> image;
    if (c.with_image) image = AgentScreenshotImage{{1, 2, 3, 4}, 1, 1};
    EXPECT_EQ(store_agent_screenshot(buffer, target, capture, std::move(image)), c.stored);
    EXPECT_FALSE(capture.in_flight->load());
    EXPECT_EQ(buffer.size(), c.stored ? 1u : 0u);
    EXPECT_EQ(target.waiter->signalled, c.stored);
    if (c.stored) EXPECT_EQ(buffer.find(5)->bytes, (std::vector<std::uint8_t>{1, 2, 3, 4}));
  }
}

TEST(AgentScreenshots, AFailedCaptureOrOneForAFinishedOperationFreesItsRequestAndStoresNothing) {
  struct Case {
    const char* name;
    bool succeeded;
    bool finished;
    bool stored;
  };
  const Case cases[] = {
      {"delivered", true, false, true},
      {"capture failed", false, false, false},
      {"operation finished", true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AgentScreenshotBuffer buffer;
    const AgentCaptureName name{4, {5, 6}};
    AgentScreenshotTarget target = screenshot_target(3, name);
    if (c.finished) mark_operation_closing(*target.operation);
    AgentCapture capture{name, std::make_shared<std::atomic<bool>>(true)};
    EXPECT_EQ(complete_agent_screenshot(buffer, target, capture, c.succeeded, AgentScreenshotImage{{9}, 1, 1}),
              c.stored);
    EXPECT_EQ(buffer.size(), c.stored ? 1u : 0u);
    EXPECT_FALSE(capture.in_flight->load());
    const auto request = target.request->recover([](std::optional<AgentCaptureName>& r, bool) { return r; });
    EXPECT_EQ(request.has_value(), c.stored) << "a request that took no image is freed";
  }
}

TEST(WorkObservationRelay, TheRequestReachesTheHostOnceAndARefusedPostFailsItWithSixteen) {
  on_ui_thread([] {
    ASSERT_TRUE(install_host_cell(PreparedHostInputs{}).has_value());
    std::vector<WorkObservationRequest> admitted;
    std::vector<std::pair<WorkObservationRequest, std::uint8_t>> failed;
    const auto admit = [&](EngineHost&, WorkObservationRequest r) { admitted.push_back(std::move(r)); };
    const auto fail = [&](const WorkObservationRequest& r, std::uint8_t code) { failed.emplace_back(r, code); };
    const auto cell = std::make_shared<WorkObservationCell>(WorkObservationRequest{4, "page"});
    relay_work_observation_request(cell, admit, fail);
    relay_work_observation_request(cell, admit, fail);  // the cell is empty now
    EXPECT_EQ(admitted, (std::vector<WorkObservationRequest>{{4, "page"}}));

    set_host_closed();
    const auto refused = std::make_shared<WorkObservationCell>(WorkObservationRequest{5, "other"});
    relay_work_observation_request(refused, admit, fail);
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].first, (WorkObservationRequest{5, "other"}));
    EXPECT_EQ(failed[0].second, kObservationPostRefused);
    EXPECT_EQ(admitted.size(), 1u);
  });
}

}  // namespace agent_operation_task_test
