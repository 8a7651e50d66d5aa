/*
 * Checks the life of an agent context from construction through settlement to retirement, along
 * with the rules for lifecycle stamps, load classes and view freshness. Each host test builds a
 * rig of tables, a scripted native side and scripted services, sets a fault, and calls the engine
 * function directly. The native side counts live filters, runtimes and closed gates, and the
 * ledger counts leases, so a refusal is judged by what it leaves behind as well as by its code.
 * Reported faults are collected as text and compared exactly. Scripting has to be in place before
 * the call it is meant to affect.
 */
#include "nomvel/engine/agent_contexts.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "exit_host_rig.hpp"
#include "exit_rig.hpp"
#include "nomvel/engine/environment_provenance.hpp"
#include "nomvel/platform/webview2/fake/world.hpp"

namespace agent_contexts_test {

using namespace nomvel::engine;
namespace wv = nomvel::platform::webview2;
namespace fake = nomvel::platform::webview2::fake;

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Profiles and identities differ in the high word, so the same n never gives equal keys:
// profile_n(1) is {0x9000, 1} and identity_n(1) is {0x5000, 1}.
ViewKey profile_n(std::uint64_t n) { return {0x9000, n}; }
ViewKey identity_n(std::uint64_t n) { return {0x5000, n}; }
std::uint32_t this_process() { return static_cast<std::uint32_t>(::getpid()); }

// The agent views over the WebView2 fake: one real fake environment per profile and a real fake controller per
// build, served by this process as their browser. Faults are scripted per case.
class Native final : public AgentNative {
 public:
  fake::FakeWorld world;
  // Orders keys by the high word and compares the low word only when the high words are equal,
  // which gives the strict order that std::set needs.
  std::set<ViewKey, decltype([](const ViewKey& a, const ViewKey& b) {
             return a.high != b.high ? a.high < b.high : a.low < b.low;
           })>
      missing_profiles;
  // An empty optional lets the step succeed. A value is returned as the refusal, and build_refusal
  // and filter_refusal work the same way.
  std::optional<BootstrapRefusal> bootstrap_refusal;
  std::optional<std::uint8_t> build_refusal;
  std::uint8_t native_kind = 0;
  // Runs inside build_agent_view, before its refusal is looked at. A test uses it to change the
  // tables after the checks made ahead of the build and before the result is recorded.
  std::function<void()> during_build;
  std::optional<std::uint32_t> controller_process;
  std::optional<std::uint8_t> filter_refusal;
  std::uint8_t filter_removal = kFiltersRemoved;
  bool runtime_retires = true;
  bool owes_cleanup = false;
  bool gate_retires = true;
  std::uint8_t readiness = 1;
  std::uint64_t next_filter = 1;
  // Holds the ids registered and not yet removed. Together with live_runtimes it shows whether a
  // failed construction or a retirement left native parts behind.
  std::set<std::uint64_t> live_filters;
  std::vector<std::string> view_names;
  int retirement_failures = 0;
  int closed_gates = 0;
  int live_runtimes = 0;
  std::unordered_map<ViewKey, std::shared_ptr<wv::Environment>, ViewKeyHash> environments;

  bool has_native_profile(const ViewKey& profile) override { return !missing_profiles.contains(profile); }
  std::expected<void, BootstrapRefusal> run_native_extension_bootstrap(const ViewKey&, std::uint64_t,
                                                                       const std::string&, bool, bool) override {
    if (bootstrap_refusal) return std::unexpected(*bootstrap_refusal);
    return {};
  }
  // The completion writes through a reference into the map, and run_until_idle makes it arrive
  // before the return. Later calls for the same profile get the same environment.
  std::shared_ptr<wv::Environment> profile_environment(const ViewKey& profile) override {
    auto& environment = environments[profile];
    if (!environment) {
      EXPECT_EQ(world.CreateCoreWebView2EnvironmentWithOptions(
                    {}, "/profiles", {},
                    [&](wv::Hr, std::shared_ptr<wv::Environment> e) { environment = std::move(e); }),
                wv::S_OK);
      world.run_until_idle();
    }
    return environment;
  }
  // Matches the default answer of read_controller_process, so the two agree unless a case scripts
  // controller_process.
  std::uint32_t environment_browser_process(wv::Environment&) override { return this_process(); }
  std::expected<AgentNativeContext, std::uint8_t> build_agent_view(const NativeReservation&,
                                                                   const std::shared_ptr<wv::Environment>& environment,
                                                                   const std::string&, std::uint64_t, std::uint8_t,
                                                                   const std::string& view_name) override {
    // The name is recorded before the hook and the refusal, so it is kept for builds that fail
    // too.
    view_names.push_back(view_name);
    if (during_build) during_build();
    if (build_refusal) return std::unexpected(*build_refusal);
    AgentNativeContext context;
    context.native_kind = native_kind;
    // The callback captures the local context by reference, so the world must run until idle
    // before this function returns.
    EXPECT_EQ((*environment->as_Environment10())
                  ->CreateCoreWebView2ControllerWithOptions(
                      wv::HWND{7}, {}, [&](wv::Hr, std::shared_ptr<wv::Controller> c) { context.controller = c; }),
              wv::S_OK);
    world.run_until_idle();
    if (context.controller) context.web_view = *context.controller->get_CoreWebView2();
    // Raised once for each view handed out and lowered by retire_semantic_runtime, so a balance of
    // zero means that each built view was retired.
    ++live_runtimes;
    return context;
  }
  std::expected<std::uint32_t, std::string> read_controller_process(AgentNativeContext&) override {
    return controller_process.value_or(this_process());
  }
  std::expected<NativeFilterRegistration, std::uint8_t> create_view_content_filter(AgentNativeContext&) override {
    if (filter_refusal) return std::unexpected(*filter_refusal);
    // The id is inserted before the post-increment below, so the registration carries the very id
    // that was stored. The first filter gets 1 and the next one 2.
    live_filters.insert(next_filter);
    return NativeFilterRegistration{{}, next_filter++};
  }
  std::uint8_t remove_view_filters(const NativeFilterRegistration& registration) override {
    // Only the success code forgets the filter. With any other scripted code it stays in
    // live_filters and the caller is told so.
    if (filter_removal == kFiltersRemoved) live_filters.erase(registration.id);
    return filter_removal;
  }
  void report_registration_retirement_failure() override { ++retirement_failures; }
  bool retire_semantic_runtime(AgentNativeContext& context) override {
    // A context already marked as retired is refused, so a repeated call cannot lower
    // live_runtimes twice. The mark is only read here and is not set by this method.
    if (!runtime_retires || context.runtime_state == kSemanticRuntimeRetired) return false;
    --live_runtimes;
    return true;
  }
  std::uint8_t semantic_runtime_readiness(const AgentNativeContext&) override { return readiness; }
  std::optional<CleanupIncident> take_cleanup_debt(AgentNativeContext&) override {
    if (!owes_cleanup) return std::nullopt;
    // While owes_cleanup is set, each call yields a new incident with an owner of its own. Taking
    // a debt once does not clear the switch.
    return CleanupIncident{42, std::make_shared<int>(1)};
  }
  void close_lifecycle_gate(AgentNativeContext&) override { ++closed_gates; }
  bool retire_navigation_exactly(AgentNativeContext&, const AgentPendingNavigation&) override { return gate_retires; }
  bool retire_recovery_exactly(AgentNativeContext&, const AgentPendingNavigation&) override { return gate_retires; }
};

// The host's neighbours of view construction: clean-up incident lists scripted, tear-downs counted.
class Services final : public ViewConstructionServices {
 public:
  // The default is an empty list, meaning no incidents. Resetting the optional makes the next call
  // answer that no list could be taken.
  std::optional<std::vector<CleanupIncident>> incidents = std::vector<CleanupIncident>{};
  int teardowns = 0;
  std::optional<std::vector<CleanupIncident>> take_cleanup_incidents() override {
    // Hands out the scripted value once and leaves an empty list, so an incident or a missing list
    // affects the first call only.
    return std::exchange(incidents, std::vector<CleanupIncident>{});
  }
  void drain_completed_constructions() override {}
  void tear_down_host() override { ++teardowns; }
  void emit_view_gone(const ViewKey&) override {}
  std::expected<ConstructedView, ConstructionRefused> construct_content_view(ViewConstructionTables&,
                                                                             const ViewConstructionRequest&) override {
    // No content view is ever built through these services. The agent tests get their views from
    // the native side instead.
    return std::unexpected(ConstructionRefused{});
  }
};

// The host with its two data roots, real private folders of a fresh temporary folder.
struct Rig {
  std::filesystem::path base;
  ViewConstructionTables tables;
  Services services;
  Native native;
  std::vector<std::string> faults;
  std::vector<std::string> entry_faults;
  // Declared after the tables, services, native side and fault list because it is built from the
  // first three and its reporter appends to the fourth. Members are destroyed in reverse order, so
  // the host goes before them.
  AgentHost host{tables, services, native, [this](std::string_view text) { faults.emplace_back(text); }};

  Rig() {
    // mkdtemp replaces the X characters in place and creates the folder, so it needs a writable
    // string. The canonical path is kept so that symbolic links in the temporary path do not
    // appear in the data roots.
    std::string pattern = (std::filesystem::temp_directory_path() / "agent-contexts-XXXXXX").string();
    base = std::filesystem::canonical(::mkdtemp(pattern.data()));
    tables.private_data_root = (base / "private").string();
    tables.persistent_data_root = (base / "profiles").string();
    std::filesystem::create_directory(tables.private_data_root);
    std::filesystem::create_directory(tables.persistent_data_root);
  }
  ~Rig() { std::filesystem::remove_all(base); }
  // A copy would delete the same folder a second time in its destructor, and the host's reporter
  // holds this rig's address.
  Rig(const Rig&) = delete;
  Rig& operator=(const Rig&) = delete;

  // Builds with a default stamp and owner. Different n share profile 1 unless a profile is passed,
  // so several contexts can live on one profile.
  std::expected<std::uint8_t, std::uint8_t> construct(std::uint64_t n, std::uint64_t profile = 1) {
    AgentConstructionRequest request;
    request.identity = identity_n(n);
    request.profile = profile_n(profile);
    return construct_agent_context(host, request, {});
  }
  // Throws when the identity has no entry, so a test that expects a context stops here and does
  // not create an empty one.
  AgentContextEntry& entry(std::uint64_t n) { return host.agents.at(identity_n(n)); }
};

// Each case changes the rig or the request in one way and names the expected code. A plain
// function pointer serves as the setup, so a case can reach its state only through the two
// arguments.
TEST(ConstructAgentContext, EveryRefusalAnswersItsCodeAndLeavesNothingBehind) {
  struct Case {
    const char* name;
    void (*setup)(Rig&, AgentConstructionRequest&) = nullptr;
    std::uint8_t code;
    std::uint32_t opened_meanwhile = 0;  // accounts the case opens while the view is built
    int registration_failures = 0;
  };
  const std::vector<Case> cases = {
      {"nonzero first word", [](Rig&, AgentConstructionRequest& r) { r.first_word = 1; }, 0},
      {"nonzero marker", [](Rig&, AgentConstructionRequest& r) { r.marker = 1; }, 0},
      {"identity in the table", [](Rig& rig, AgentConstructionRequest&) { ASSERT_TRUE(rig.construct(1)); }, 9},
      {"a ninth context whatever the ledger says",
       [](Rig& rig, AgentConstructionRequest&) {
         // Fills the table with eight contexts, n from 10 to 17, and then drops their leases. The
         // ledger no longer counts them, so the refusal has to come from the number of entries.
         for (std::uint64_t n = 10; n < 18; ++n) ASSERT_TRUE(rig.construct(n));
         for (auto& [key, entry] : rig.host.agents) entry.lease.reset();
       },
       1},
      {"profile being retired",
       [](Rig& rig, AgentConstructionRequest& r) { rig.host.retiring_profiles.insert(r.profile); }, 2},
      {"persistence class mismatch",
       [](Rig& rig, AgentConstructionRequest& r) { rig.tables.persistence[r.profile] = true; }, 2},
      {"no native profile record",
       [](Rig& rig, AgentConstructionRequest& r) { rig.native.missing_profiles.insert(r.profile); }, 2},
      {"host failed", [](Rig& rig, AgentConstructionRequest&) { rig.tables.failed = true; }, 1},
      {"ledger poisoned", [](Rig& rig, AgentConstructionRequest&) { rig.tables.ledger.poison(); }, 1},
      {"profile blocked", [](Rig& rig, AgentConstructionRequest& r) { rig.tables.releasing.insert(r.profile); }, 1},
      {"process-group ceiling",
       [](Rig& rig, AgentConstructionRequest&) {
         // Eight other profiles, n from 20 to 27, have native state already. The requested
         // profile_n(1) is not among them and would be the ninth.
         for (std::uint64_t n = 20; n < 28; ++n) rig.tables.native_state[profile_n(n)] = 1;
       },
       1},
      {"agent-context class full",
       [](Rig& rig, AgentConstructionRequest&) {
         // The local handle goes away at each turn but its account stays open in the ledger, which
         // is how eight turns fill the class.
         for (int n = 0; n < 8; ++n) {
           auto account = rig.tables.ledger.open_native_reservation(ReservationClass::AgentContext);
           ASSERT_TRUE(account);
         }
       },
       1},
      {"data root gone",
       [](Rig& rig, AgentConstructionRequest&) { std::filesystem::remove_all(rig.tables.persistent_data_root); }, 2},
      {"clock unreadable",
       [](Rig& rig, AgentConstructionRequest&) { rig.host.engine_now = [] { return EngineClockReading{}; }; }, 6},
      {"deadline would overflow",
       [](Rig& rig, AgentConstructionRequest&) {
         // Only 4,999 units remain up to the largest value, so adding 5,000 to this reading would
         // wrap around. The request must be refused and must not get a deadline in the past.
         rig.host.engine_now = [] { return EngineClockReading{true, kMax - 4'999}; };
       },
       6},
      {"bootstrap busy",
       [](Rig& rig, AgentConstructionRequest&) { rig.native.bootstrap_refusal = BootstrapRefusal::Busy; }, 3},
      {"bootstrap mismatch",
       [](Rig& rig, AgentConstructionRequest&) { rig.native.bootstrap_refusal = BootstrapRefusal::Mismatch; }, 2},
      {"bootstrap construction",
       [](Rig& rig, AgentConstructionRequest&) { rig.native.bootstrap_refusal = BootstrapRefusal::Construction; },
       6},
      {"pending native profile operation",
       [](Rig& rig, AgentConstructionRequest& r) { rig.host.pending_profile_operations.insert(r.profile); }, 5},
      {"a third concurrent construction",
       [](Rig& rig, AgentConstructionRequest&) {
         // Opens two transient accounts, so the request would need a third. They belong to the
         // setup and must still be there after the refusal.
         for (int n = 0; n < 2; ++n) {
           auto account = rig.tables.ledger.open_native_reservation(ReservationClass::TransientConstruction);
           ASSERT_TRUE(account);
         }
       },
       1},
      {"build refused with kind 0", [](Rig& rig, AgentConstructionRequest&) { rig.native.build_refusal = 0; }, 2},
      {"build refused with kind 1", [](Rig& rig, AgentConstructionRequest&) { rig.native.build_refusal = 1; }, 4},
      {"build refused with kind 2", [](Rig& rig, AgentConstructionRequest&) { rig.native.build_refusal = 2; }, 6},
      {"profile blocked while building",
       [](Rig& rig, AgentConstructionRequest& r) {
         // The key is copied into the hook because the hook runs after this setup has returned.
         // The profile is free when the build starts and blocked when it ends, so the refusal
         // depends on a check made after the build.
         rig.native.during_build = [&rig, p = r.profile] { rig.tables.releasing.insert(p); };
       },
       1},
      {"controller served by another process",
       [](Rig& rig, AgentConstructionRequest&) { rig.native.controller_process = this_process() + 1; }, 6},
      {"filter refused", [](Rig& rig, AgentConstructionRequest&) { rig.native.filter_refusal = 1; }, 6},
      {"filter refused, a previous registration kept",
       [](Rig& rig, AgentConstructionRequest&) { rig.native.filter_refusal = 4; }, 6, 0, 1},
      {"the thread's incident list borrowed", [](Rig& rig, AgentConstructionRequest&) { rig.services.incidents.reset(); },
       1},
      {"a clean-up incident of a built view tears the host down",
       [](Rig& rig, AgentConstructionRequest&) {
         rig.services.incidents = std::vector<CleanupIncident>{CleanupIncident{7, nullptr}};
       },
       1},
      {"the agent-context class filled while building",
       [](Rig& rig, AgentConstructionRequest&) {
         // The class is still empty when the request is admitted and full once the view exists.
         // The eight accounts opened here come after the baseline count, so the case lists them as
         // opened_meanwhile.
         rig.native.during_build = [&rig] {
           for (int n = 0; n < 8; ++n) {
             auto account = rig.tables.ledger.open_native_reservation(ReservationClass::AgentContext);
             ASSERT_TRUE(account);
           }
         };
       },
       1, 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case gets its own rig, because several of them poison the ledger, fail the host or
    // remove a data root, and the next case could not start from that.
    Rig rig;
    AgentConstructionRequest request;
    request.identity = identity_n(1);
    request.profile = profile_n(1);
    c.setup(rig, request);
    // The baseline is taken after the setup, which may itself build contexts. The ninth-context
    // case starts with eight entries, filters and runtimes and must end with the same eight.
    const auto entries = rig.host.agents.size();
    const auto leases = rig.tables.ledger.total();
    const auto filters = rig.native.live_filters.size();
    const auto runtimes = rig.native.live_runtimes;
    const auto pending = rig.tables.pending_teardowns.size();
    auto answer = construct_agent_context(rig.host, request, {});
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), c.code);
    EXPECT_EQ(rig.host.agents.size(), entries);
    EXPECT_EQ(rig.native.live_filters.size(), filters);
    EXPECT_EQ(rig.native.live_runtimes, runtimes);
    // One case only expects a retirement failure to be reported, the one where refusing the filter
    // also kept an earlier registration. For the others the count has to stay zero.
    EXPECT_EQ(rig.native.retirement_failures, c.registration_failures);
    // Only a clean-up debt filed for the host keeps an account, in the teardown-debt class.
    EXPECT_EQ(rig.tables.ledger.total(),
              leases + c.opened_meanwhile + (rig.tables.pending_teardowns.size() - pending));
    // A refusal gives back the transient account it opened, so none may be held. The exception is
    // the case whose setup opened two of its own, and exactly those two must remain.
    EXPECT_EQ(rig.tables.ledger.held(ReservationClass::TransientConstruction),
              c.code == 1 && std::string(c.name) == "a third concurrent construction" ? 2u : 0u);
  }
}

// The success path: the native kind comes back as the answer, the stamp and owner are stored as
// requested, and no fault is reported.
TEST(ConstructAgentContext, ABuiltContextHoldsAnAgentContextLeaseAndAFilter) {
  Rig rig;
  rig.native.native_kind = 3;
  AgentConstructionRequest request;
  request.identity = identity_n(1);
  // The low word 0xab makes both halves visible in the view name. The key {0x9000, 0xab} is
  // written as two groups of 16 hexadecimal digits, 0000000000009000 and 00000000000000ab, after
  // the prefix.
  request.profile = profile_n(0xab);
  request.stamp.counters = {1, 2, 3, 4, 5};
  request.owner = 77;
  auto answer = construct_agent_context(rig.host, request, {});
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(*answer, 3);
  const AgentContextEntry& entry = rig.entry(1);
  EXPECT_EQ((*entry.lease).reservation_class, static_cast<std::uint8_t>(ReservationClass::AgentContext));
  // Once the context holds its agent-context lease, the transient account used during the build
  // must be gone, or later constructions would run into that class's limit.
  EXPECT_EQ(rig.tables.ledger.held(ReservationClass::TransientConstruction), 0u);
  EXPECT_TRUE(entry.content_filter.has_value());
  EXPECT_EQ(entry.lifecycle.state, kAgentActive);
  EXPECT_EQ(entry.admitted_stamp, request.stamp);
  EXPECT_EQ(entry.owner, 77u);
  EXPECT_EQ(rig.native.view_names, std::vector<std::string>{"agent-000000000000900000000000000000ab"});
  EXPECT_TRUE(agent_identity_in_use(rig.host, identity_n(1)));
  EXPECT_FALSE(agent_identity_in_use(rig.host, identity_n(2)));
  // Identity 2 has no entry in the table, so only this admitted cookie request can make it count
  // as in use.
  rig.host.admitted_cookie_requests.insert(identity_n(2));
  EXPECT_TRUE(agent_identity_in_use(rig.host, identity_n(2)));
  EXPECT_TRUE(rig.faults.empty());
}

// A profile whose previous browser has ended while its records were still held: with the exit check the
// construction waits for that exact process's exit event, lets the records go and proves the new browser; without it
// (or while a hold keeps the records) the new browser is refused as a changed one and the profile quarantined.
TEST(ConstructAgentContext, APreviousBrowserWhoseExitIsProvenGoesBeforeTheNewOneIsProven) {
  using namespace std::chrono_literals;
  struct Case {
    const char* name;
    bool observer;
    bool live_views;
    bool built;
  };
  const Case cases[] = {
      {"the exit proven within the allowance", true, false, true},
      {"no exit check", false, false, false},
      {"a view of the profile still live", true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    exit_rig::LoopRig loop;
    const auto previous = loop.environment();
    const std::uint32_t pid = previous->browser_pid();
    // Records the previous browser as the profile's proven one before the construction starts.
    // This is the record that the new browser's process id will be compared with.
    ASSERT_EQ(verify_browser_process_provenance(rig.tables, profile_n(1), previous, pid), pid);
    exit_rig::ExitHost rest(rig.tables);
    rest.native = previous;
    rest.live_views = c.live_views;
    // Without an observer the host cannot wait for the exit, so the second case goes straight to
    // the comparison and is refused.
    if (c.observer) rig.host.exit_observer = &rest;
    // The exit is only scheduled here, so the old browser's records are still held when construct
    // is called.
    previous->end_browser_and_raise_after(500ms, wv::BrowserProcessExitKind::NORMAL);

    const auto start = loop.clock.now();
    testing::internal::CaptureStderr();
    const auto answer = rig.construct(1);
    const std::string lines = testing::internal::GetCapturedStderr();
    EXPECT_EQ(answer.has_value(), c.built);
    // The list must name the old process id once on success. In the other two cases nothing may be
    // released, whether the exit check is absent or a live view holds the records.
    EXPECT_EQ(rest.released, c.built ? std::vector<std::uint32_t>{pid} : std::vector<std::uint32_t>{});
    // The profile is quarantined exactly when the build failed. A proven exit must not leave it
    // marked.
    EXPECT_EQ(rig.tables.failed_builds.contains(profile_n(1)), !c.built);
    if (c.built) {
      EXPECT_EQ(lines, "");
      EXPECT_EQ(rig.tables.captured_environments.at(profile_n(1)).browser.pid, this_process());
      // The loop clock has to move by the scheduled 500 ms inside construct, which shows that the
      // success came from waiting for the exit event.
      EXPECT_GE(loop.clock.now() - start, 500ms);
    } else {
      EXPECT_EQ(answer.error(), kAgentProfileUnfit);
      EXPECT_NE(lines.find("the browser process changed"), std::string::npos) << lines;
    }
  }
}

TEST(ConstructAgentContext, AnIdentityTakenWhileBuildingRetiresTheNewViewCompletely) {
  for (const bool owes_cleanup : {false, true}) {
    SCOPED_TRACE(owes_cleanup);
    Rig rig;
    rig.native.owes_cleanup = owes_cleanup;
    // The identity is free when the request is checked and taken when the new entry is to be
    // stored. A finished view then has no place in the table and must be retired at once.
    rig.native.during_build = [&rig] { rig.host.agents.emplace(identity_n(1), AgentContextEntry{}); };
    auto answer = rig.construct(1);
    ASSERT_FALSE(answer.has_value());
    // This is the native failure code and not the 9 that an identity already in the table gets
    // before any build.
    EXPECT_EQ(answer.error(), kAgentNativeFailure);
    // The filter and the runtime must be gone in both turns. Owed cleanup is filed separately and
    // does not excuse leaving either of them.
    EXPECT_TRUE(rig.native.live_filters.empty());
    EXPECT_EQ(rig.native.live_runtimes, 0);
    EXPECT_EQ(rig.faults, std::vector<std::string>{std::string(kAgentIdentityOccupiedText)});
    EXPECT_TRUE(rig.tables.failed);
    // Cleanup still owed keeps the view's lease, counted as teardown debt; nothing else is left.
    ASSERT_EQ(rig.host.teardown_debts.size(), owes_cleanup ? 1u : 0u);
    EXPECT_EQ(rig.tables.ledger.total(), owes_cleanup ? 1u : 0u);
    EXPECT_EQ(rig.tables.ledger.held(ReservationClass::TeardownDebt), owes_cleanup ? 1u : 0u);
  }
}

TEST(SettleAgentConstruction, ASuccessMustCarryTheModeTagOfItsNativeKind) {
  struct Case {
    std::uint8_t kind;
    std::uint8_t tag;
    bool holds;
  };
  std::vector<Case> cases;
  for (std::uint8_t kind = 0; kind < 8; ++kind) {
    // Kinds 3 and 4 want tag 1, kinds 5 and 6 want tag 2, and the rest want tag 0. Eight kinds
    // with three tags give 24 cases, of which eight hold: kind 4 with tag 1 does, kind 4 with tag
    // 0 does not.
    const std::uint8_t wanted = (kind == 3 || kind == 4) ? 1 : (kind == 5 || kind == 6) ? 2 : 0;
    for (std::uint8_t tag = 0; tag < 3; ++tag) cases.push_back({kind, tag, tag == wanted});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "kind " << int(c.kind) << " tag " << int(c.tag));
    Rig rig;
    SharedAgentPort port = make_agent_port(nullptr);
    AgentContext context;
    // Accepts the work without running it, so the terminal event seen below comes from the
    // settlement and not from a dispatched task.
    context.dispatcher = [](std::function<void()>) { return true; };
    std::vector<AgentTerminalEvent> delivered;
    SharedAgentOperation operation;
    AgentOperationRequest request;
    request.kind = 0;
    ASSERT_EQ(admit_and_start_agent_operation(context, make_agent_port_handle(port), request,
                                              [&](AgentTerminalEvent e) { delivered.push_back(std::move(e)); },
                                              &operation),
              kAgentSettled);
    AgentConstructionTail tail;
    tail.mode_tag = c.tag;
    // A nonzero mark in the payload. It reaches the event only when the tag fits, and a violation
    // delivers a zero in its place.
    tail.bytes[0] = 0x5a;
    EXPECT_EQ(settle_agent_construction(rig.host, *operation, tail, false, c.kind), c.holds);
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0].type, 0);
    EXPECT_EQ(delivered[0].inline_payload[0], c.holds ? 0x5a : 0);
    // On success the outcome is the native kind itself, so kind 5 settles with 5.
    EXPECT_EQ(delivered[0].outcome, c.holds ? c.kind : kAgentNativeFailure) << "a violation closes with 6";
    const std::vector<std::string> violation{std::string(kAgentContractViolationText)};
    EXPECT_EQ(rig.faults, c.holds ? std::vector<std::string>{} : violation);
    if (c.holds) {
      EXPECT_FALSE(delivered[0].flags[0]);
      // An answered tail is never answered again.
      EXPECT_FALSE(settle_agent_construction(rig.host, *operation, tail, true, 1));
      // The repeat passes a different flag and kind, yet it is refused for being a repeat. It adds
      // the violation text to a list that was empty and delivers no second event.
      EXPECT_EQ(rig.faults, violation);
      EXPECT_EQ(delivered.size(), 1u);
    }
    // Both the success and the violation must give the port's slot back, or refused constructions
    // would use up its capacity.
    EXPECT_EQ(agent_port_capacity(port)->in_flight, 0u);
  }
}

// A built context with a pending navigation and suspend, answered through operations on a real port.
struct RetirementRig : Rig {
  SharedAgentPort port = make_agent_port(nullptr);
  AgentContext context;
  std::vector<AgentTerminalEvent> delivered;

  RetirementRig() {
    context.dispatcher = [](std::function<void()>) { return true; };
    // The base rig is complete by the time this body runs, so the context can be built here. Each
    // test starts with entry 1 in place.
    EXPECT_TRUE(construct(1));
  }
  SharedAgentOperation start(std::uint8_t kind, std::uint64_t id) {
    SharedAgentOperation operation;
    AgentOperationRequest request;
    request.kind = kind;
    request.operation_id = id;
    // Turns the settle code into its decimal text, so an operation started here has a payload to
    // give for any code.
    request.settle = [](std::uint8_t code) { return std::optional<std::string>(std::to_string(code)); };
    // The event callback keeps this rig's address, so the rig must outlive the operations it
    // starts. Events are appended in the order in which they arrive.
    EXPECT_EQ(admit_and_start_agent_operation(context, make_agent_port_handle(port), request,
                                              [this](AgentTerminalEvent e) { delivered.push_back(std::move(e)); },
                                              &operation),
              kAgentSettled);
    return operation;
  }
};

// Each case breaks one or more parts of the retirement and lists the bits that must then be
// missing. The remaining steps still have to run, so a kept filter does not stop the runtime or
// the gate from being retired.
TEST(RetireAgentEntry, EachOutcomeBitRecordsOneExactRetirementAndTheReportNamesTheFirstMissing) {
  struct Case {
    const char* name;
    void (*fault)(RetirementRig&) = nullptr;
    std::uint32_t outcome;
    std::vector<std::string> faults;
    int lines;  // "content blocker" lines written to standard error
  };
  const std::vector<Case> cases = {
      {"clean", [](RetirementRig&) {}, kAgentRetiredCompletely, {}, 0},
      {"gate lost", [](RetirementRig& r) { r.native.gate_retires = false; },
       kAgentRetiredCompletely & ~kAgentGateRetired, {std::string(kAgentGateLostText)}, 0},
      {"filter kept", [](RetirementRig& r) { r.native.filter_removal = 3; },
       kAgentRetiredCompletely & ~kAgentFilterRemoved, {std::string(kRetirementFailedText)}, 1},
      // The native side alone knows what is left of a view whose browser ended: it answers a closed view's
      // removal as done, and a removal it reports failed stays a fault.
      {"filter kept after the view's browser ended",
       [](RetirementRig& r) {
         r.native.filter_removal = 3;
         r.entry(1).flags.browser_exited = true;
       },
       kAgentRetiredCompletely & ~kAgentFilterRemoved, {std::string(kRetirementFailedText)}, 1},
      {"runtime kept", [](RetirementRig& r) { r.native.runtime_retires = false; },
       kAgentRetiredCompletely & ~kAgentRuntimeRetired, {std::string(kAgentRuntimeNotRetiredText)}, 0},
      {"cleanup owed", [](RetirementRig& r) { r.native.owes_cleanup = true; },
       kAgentRetiredCompletely & ~kAgentNoCleanupOwed, {}, 0},
      {"filter and runtime kept, gate lost",
       [](RetirementRig& r) {
         // Three steps fail together, so only the cleanup bit is left in the outcome. The report
         // gives a single text, the filter's, although the runtime and the gate are missing too.
         r.native.filter_removal = 3;
         r.native.runtime_retires = false;
         r.native.gate_retires = false;
       },
       kAgentNoCleanupOwed, {std::string(kRetirementFailedText)}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RetirementRig rig;
    AgentContextEntry& entry = rig.entry(1);
    // The navigation waits on the gate that the entry's own native context holds. It is started
    // before the suspend, and its event is expected first.
    entry.pending_navigation = AgentPendingNavigation{rig.start(2, 5), entry.native.navigation_gate, "https://a/"};
    entry.pending_suspend = AgentPendingSuspend{rig.start(3, 6)};
    // The cell is shared and kept here, so its final value can still be read after the retirement
    // has dealt with the pending suspend.
    const AgentStateCell suspend_cell = entry.pending_suspend->callback_cell;
    entry.cookie_transfer = std::make_shared<std::atomic<std::uint8_t>>(0);
    const AgentStateCell transfer = entry.cookie_transfer;
    // The fault is set only now, after the context and its pending work exist, so it affects the
    // retirement and nothing before it.
    c.fault(rig);

    testing::internal::CaptureStderr();
    const std::uint32_t outcome = retire_agent_entry(rig.host, entry, kAgentEndedCleanly);
    const bool complete = report_agent_retirement(rig.host, outcome);
    const std::string lines = testing::internal::GetCapturedStderr();
    EXPECT_EQ(outcome, c.outcome);
    // Owed cleanup separates this result from the fault list: the retirement counts as incomplete,
    // yet no text is reported and the host does not fail.
    EXPECT_EQ(complete, c.outcome == kAgentRetiredCompletely);
    EXPECT_EQ(rig.faults, c.faults);
    EXPECT_EQ(rig.tables.failed, !c.faults.empty()) << "a reported retirement failure is a host fault";
    EXPECT_EQ(lines, c.lines ? "content blocker: exact native registration retirement failed\n" : "");

    // The navigation takes the code only when its gate retired exactly; the suspend always takes it.
    ASSERT_EQ(rig.delivered.size(), 2u);
    EXPECT_EQ(rig.delivered[0].outcome, (c.outcome & kAgentGateRetired) ? kAgentEndedCleanly : kAgentNativeFailure);
    EXPECT_EQ(rig.delivered[1].outcome, kAgentEndedCleanly);
    EXPECT_EQ(suspend_cell->load(), kAgentCellCancelled);
    EXPECT_EQ(transfer->load(), kAgentCellCancelled);
    // The lifecycle gate is closed exactly once in every case, including those where the filter,
    // the runtime or the navigation gate is not retired.
    EXPECT_EQ(rig.native.closed_gates, 1);
    EXPECT_EQ(agent_port_capacity(rig.port)->in_flight, 0u);
    // The agent-context class must be empty even after a failed step, so the slot is free for
    // another context. An owed cleanup moves its lease to the debt class.
    EXPECT_EQ(rig.tables.ledger.held(ReservationClass::AgentContext), 0u);
    // Owed cleanup keeps its lease counted as teardown debt; nothing else keeps one.
    EXPECT_EQ(rig.tables.ledger.held(ReservationClass::TeardownDebt), rig.native.owes_cleanup ? 1u : 0u);
    EXPECT_EQ(rig.host.teardown_debts.size(), rig.native.owes_cleanup ? 1u : 0u);
    EXPECT_FALSE(settle_agent_cleanup_debt(rig.host, entry)) << "the debt settles once per entry";
    // The refused second settlement must not file another debt, so the count is the same as before
    // the call.
    EXPECT_EQ(rig.host.teardown_debts.size(), rig.native.owes_cleanup ? 1u : 0u);
  }
}

TEST(RetireAgentEntry, ACookieTerminalAndAnUncountableDebtGoToTheEntrysReporterOnly) {
  RetirementRig rig;
  AgentContextEntry& entry = rig.entry(1);
  // An entry with a reporter of its own keeps its faults away from the host's. That is why the
  // host must not be marked as failed below, although two texts are reported.
  entry.fault_reporter = [&rig](std::string_view text) { rig.entry_faults.emplace_back(text); };
  entry.cookie_callback = std::make_shared<int>(3);
  // Watches the callback without owning it. The entry holds the only strong reference, so expiry
  // proves that the retirement released it.
  const std::weak_ptr<void> owner = entry.cookie_callback;
  entry.lease.reset();  // nothing left to count the debt with
  rig.native.owes_cleanup = true;
  const std::uint32_t outcome = retire_agent_entry(rig.host, entry, kAgentEndedCleanly);
  EXPECT_EQ(outcome, kAgentRetiredCompletely & ~kAgentNoCleanupOwed);
  EXPECT_TRUE(owner.expired());
  EXPECT_EQ(rig.entry_faults,
            (std::vector<std::string>{std::string(kAgentCookieTerminalText), std::string(kAgentCleanupDebtText)}));
  EXPECT_FALSE(rig.tables.failed);
  // The debt is recorded even though the lease was gone. It carries no reservation, so the ledger
  // does not count it.
  ASSERT_EQ(rig.host.teardown_debts.size(), 1u);
  EXPECT_FALSE(rig.host.teardown_debts[0].reservation);
}

TEST(AgentLifecycleStamps, EachRuleFailsAtTheCountersMaximum) {
  // Fixes the identity, both generation values and the mode, so the cases below differ in their
  // counters alone.
  const auto stamp = [](std::array<std::uint64_t, 5> counters) {
    AgentLifecycleStamp s;
    s.identity = identity_n(1);
    s.generation = {ViewKey{1, 2}, ViewKey{3, 4}};
    s.mode = 1;
    s.counters = counters;
    return s;
  };
  using Rule = bool (*)(const AgentLifecycleStamp&, const AgentLifecycleStamp&);
  struct Case {
    const char* name;
    Rule rule;
    std::array<std::uint64_t, 5> stored;
    std::array<std::uint64_t, 5> next;
    bool follows;
  };
  // By one and by two move the first, second, fourth and fifth counters and leave the third alone.
  // A navigation moves the second and fourth by one and the rest stay. A step may land on the
  // maximum but not pass it: kMax - 1 by one gives kMax and holds, while kMax - 1 by two would
  // wrap to 0 and is refused.
  const Case cases[] = {
      {"by one", stamp_follows_by_one, {1, 2, 9, 4, 5}, {2, 3, 9, 5, 6}, true},
      {"by one, c3 differs", stamp_follows_by_one, {1, 2, 9, 4, 5}, {2, 3, 8, 5, 6}, false},
      {"by one, c5 by two", stamp_follows_by_one, {1, 2, 9, 4, 5}, {2, 3, 9, 5, 7}, false},
      {"by one, c1 at maximum", stamp_follows_by_one, {kMax, 2, 9, 4, 5}, {0, 3, 9, 5, 6}, false},
      {"by one, c5 at maximum", stamp_follows_by_one, {1, 2, 9, 4, kMax}, {2, 3, 9, 5, 0}, false},
      {"by one, c4 one below maximum", stamp_follows_by_one, {1, 2, 9, kMax - 1, 5}, {2, 3, 9, kMax, 6}, true},
      {"by two", stamp_follows_by_two, {1, 2, 9, 4, 5}, {3, 4, 9, 6, 7}, true},
      {"by two, only by one", stamp_follows_by_two, {1, 2, 9, 4, 5}, {2, 3, 9, 5, 6}, false},
      {"by two, c2 at maximum", stamp_follows_by_two, {1, kMax, 9, 4, 5}, {3, 1, 9, 6, 7}, false},
      {"by two, c2 one below maximum", stamp_follows_by_two, {1, kMax - 1, 9, 4, 5}, {3, 0, 9, 6, 7}, false},
      {"by two, c4 two below maximum", stamp_follows_by_two, {1, 2, 9, kMax - 2, 5}, {3, 4, 9, kMax, 7}, true},
      {"navigation", navigation_stamp_follows, {1, 2, 9, 4, 5}, {1, 3, 9, 5, 5}, true},
      {"navigation, c1 moved", navigation_stamp_follows, {1, 2, 9, 4, 5}, {2, 3, 9, 5, 5}, false},
      {"navigation, c5 moved", navigation_stamp_follows, {1, 2, 9, 4, 5}, {1, 3, 9, 5, 6}, false},
      {"navigation, c2 at maximum", navigation_stamp_follows, {1, kMax, 9, 4, 5}, {1, 0, 9, 5, 5}, false},
      {"navigation, c4 at maximum", navigation_stamp_follows, {1, 2, 9, kMax, 5}, {1, 3, 9, 0, 5}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.rule(stamp(c.stored), stamp(c.next)), c.follows);
  }
  // Every rule first needs the same lifecycle: identity, both generation values and the mode.
  const auto base = stamp({1, 2, 9, 4, 5});
  // These counters do follow by one, as the first case above shows, so a refusal below can only
  // come from the one field that was changed.
  auto next = stamp({2, 3, 9, 5, 6});
  for (auto change : std::vector<std::function<void(AgentLifecycleStamp&)>>{
           [](AgentLifecycleStamp& s) { s.identity.low = 2; },
           [](AgentLifecycleStamp& s) { s.generation[1].low = 5; },
           [](AgentLifecycleStamp& s) { s.mode = 0; }}) {
    // Works on a copy, so the changes do not add up and each one is tested alone.
    auto other = next;
    change(other);
    EXPECT_FALSE(stamp_follows_by_one(base, other));
  }
}

// The load is the number of pending operations plus one for a busy runtime, with 2 as the top
// class. One pending operation gives 1 on an idle runtime and 2 on a busy one. An unavailable
// runtime, a suspend in progress or a lost renderer gives 2 with nothing pending.
TEST(ClassifyAgentLoad, CountsByPendingWorkAndRuntimeReadiness) {
  struct Case {
    const char* name;
    void (*setup)(AgentContextEntry&) = nullptr;
    std::uint8_t readiness;
    std::uint8_t load;
  };
  const std::vector<Case> cases = {
      {"idle", [](AgentContextEntry&) {}, 1, 0},
      {"runtime busy", [](AgentContextEntry&) {}, 0, 1},
      {"runtime unavailable", [](AgentContextEntry&) {}, 2, 2},
      {"one pending, idle", [](AgentContextEntry& e) { e.pending_suspend = AgentPendingSuspend{}; }, 1, 1},
      {"one pending, busy", [](AgentContextEntry& e) { e.pending_suspend = AgentPendingSuspend{}; }, 0, 2},
      {"two pending",
       [](AgentContextEntry& e) {
         // Two different kinds of pending work are set, so the count has to cover the suspend and
         // the cookie transfer together.
         e.pending_suspend = AgentPendingSuspend{};
         e.cookie_transfer = std::make_shared<std::atomic<std::uint8_t>>(0);
       },
       1, 2},
      {"suspend in progress", [](AgentContextEntry& e) { e.lifecycle.state = kAgentSuspending; }, 1, 2},
      {"renderer lost", [](AgentContextEntry& e) { e.flags.renderer_lost = true; }, 1, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    // The entry is never put into the host's table, so the class has to come from the entry passed
    // in and the native side's readiness.
    AgentContextEntry entry;
    c.setup(entry);
    rig.native.readiness = c.readiness;
    EXPECT_EQ(classify_agent_load(rig.host, entry), c.load);
  }
}

TEST(ViewStillCurrent, OnlyALiveViewOnTheRecordedDocumentEpochAndGeneration) {
  // The mark that the cases compare against. Each case but the first changes the liveness or a
  // single one of its three values.
  const AgentViewMark recorded{7, 3, 2};
  struct Case {
    const char* name;
    bool live;
    AgentViewMark now;
    bool current;
  };
  // The values are compared for equality and not for order: generation 1 against the recorded 2 is
  // refused just as a higher epoch is.
  const Case cases[] = {
      {"unchanged", true, {7, 3, 2}, true},
      {"target gone", false, {7, 3, 2}, false},
      {"another document", true, {8, 3, 2}, false},
      {"another liveness epoch", true, {7, 4, 2}, false},
      {"another target generation", true, {7, 3, 1}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const AgentViewRecord view{std::make_shared<std::atomic<bool>>(c.live), c.now};
    EXPECT_EQ(view_still_current(view, recorded), c.current);
  }
  // A record without a liveness cell counts as gone, even though its mark equals the recorded one.
  EXPECT_FALSE(view_still_current(AgentViewRecord{nullptr, recorded}, recorded));
}

}  // namespace agent_contexts_test
