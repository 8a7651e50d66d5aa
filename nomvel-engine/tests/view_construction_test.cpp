#include "nomvel/engine/view_construction.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "nomvel/engine/engine_event.hpp"
#include "nomvel/engine/extension_hosts.hpp"

namespace view_construction_test {

// A built view of the request, holding nothing native.
nomvel::engine::ConstructedView built_for(const nomvel::engine::ViewConstructionRequest& request) {
  nomvel::engine::ConstructedView built;
  built.view = request.view;
  built.profile = request.profile;
  return built;
}

using namespace nomvel::engine;

ViewKey profile_n(std::uint64_t n) { return {0x9000, n}; }
ViewKey view_n(std::uint64_t n) { return {0x7000, n}; }

// Records what the bracket asks of the host's neighbours; the construction and the incident lists are scripted.
class Services final : public ViewConstructionServices {
 public:
  std::deque<std::optional<std::vector<CleanupIncident>>> incident_lists;
  std::function<std::expected<ConstructedView, ConstructionRefused>(ViewConstructionTables&,
                                                                    const ViewConstructionRequest&)>
      construct;
  std::vector<ViewKey> gone;
  int teardowns = 0;
  int drains = 0;
  int constructions = 0;

  std::optional<std::vector<CleanupIncident>> take_cleanup_incidents() override {
    if (incident_lists.empty()) return std::vector<CleanupIncident>{};
    auto next = std::move(incident_lists.front());
    incident_lists.pop_front();
    return next;
  }
  // The host's views by profile, retired (and forgotten) when their profile is quarantined.
  std::unordered_map<ViewKey, std::vector<ViewKey>, ViewKeyHash> views;
  std::vector<ViewKey> retired_profiles;
  std::vector<ViewKey> retired;

  void drain_completed_constructions() override { ++drains; }
  void tear_down_host() override { ++teardowns; }
  std::vector<ViewKey> retire_profile(const ViewKey& profile) override {
    retired_profiles.push_back(profile);
    std::vector<ViewKey> keys = std::move(views[profile]);
    views.erase(profile);
    std::sort(keys.begin(), keys.end(), [](ViewKey a, ViewKey b) { return a.low < b.low; });
    retired.insert(retired.end(), keys.begin(), keys.end());
    return keys;
  }
  std::vector<ViewKey> view_profiles() override {
    std::vector<ViewKey> profiles;
    for (const auto& [profile, keys] : views) profiles.push_back(profile);
    return profiles;
  }
  void emit_view_gone(const ViewKey& view) override { gone.push_back(view); }
  std::expected<ConstructedView, ConstructionRefused> construct_content_view(
      ViewConstructionTables& host, const ViewConstructionRequest& request) override {
    ++constructions;
    if (construct) return construct(host, request);
    return built_for(request);
  }
};

ViewConstructionRequest request_for(std::uint64_t n, ConstructionMode mode = ConstructionMode::Events) {
  return {view_n(n), profile_n(1), {}, "https://example.test/", mode, {}, {}};
}

struct Captured {
  std::optional<ConstructedView> view;
  std::string lines;
};

Captured run(ViewConstructionTables& host, Services& services, ViewConstructionRequest request) {
  testing::internal::CaptureStderr();
  auto view = reserve_view_construction(host, services, std::move(request));
  return {std::move(view), testing::internal::GetCapturedStderr()};
}

// ---- the reservation bracket ---------------------------------------------------------------------------------------

TEST(ReserveViewConstruction, ATabTakesClassZeroAndTheSpareClassOneAndDroppingGivesThemBack) {
  ViewConstructionTables host;
  Services services;
  auto tab = run(host, services, request_for(1));
  auto spare = run(host, services, request_for(2, ConstructionMode::Spare));
  ASSERT_TRUE(tab.view && spare.view);
  EXPECT_EQ((*tab.view->reservation).reservation_class, 0);
  EXPECT_EQ((*spare.view->reservation).reservation_class, 1);
  EXPECT_EQ(host.ledger.held(ReservationClass::Tab), 1u);
  EXPECT_EQ(host.ledger.held(ReservationClass::WarmSpare), 1u);
  EXPECT_EQ(host.ledger.held(ReservationClass::TransientConstruction), 0u);
  EXPECT_EQ(tab.lines + spare.lines, "");
  EXPECT_TRUE(services.gone.empty());
  tab.view.reset();
  spare.view.reset();
  EXPECT_EQ(host.ledger.total(), 0u);
  EXPECT_FALSE(host.torn_down);
}

// The construction sees its profile's own shared set of running extensions, never the one the caller held, which is
// let go before the construction runs; without an extension runtime it sees none.
TEST(ReserveViewConstruction, TheConstructionSharesItsProfilesRunningExtensionsInPlaceOfTheCallers) {
  for (const bool runtime : {true, false}) {
    SCOPED_TRACE(runtime);
    ViewConstructionTables host;
    std::unordered_map<ViewKey, std::shared_ptr<RunningExtensionIds>, ViewKeyHash> sets{
        {profile_n(1), std::make_shared<RunningExtensionIds>()}, {profile_n(2), std::make_shared<RunningExtensionIds>()}};
    if (runtime) host.running_extensions = [&sets](const ViewKey& profile) { return sets.at(profile); };
    Services services;
    auto stale = std::make_shared<RunningExtensionIds>();
    const std::weak_ptr<RunningExtensionIds> stale_seen = stale;
    std::vector<std::shared_ptr<RunningExtensionIds>> seen;
    services.construct = [&](ViewConstructionTables&, const ViewConstructionRequest& request) {
      EXPECT_TRUE(stale_seen.expired());
      seen.push_back(request.running_extensions);
      return built_for(request);
    };
    for (const std::uint64_t profile : {1, 2}) {
      auto request = request_for(profile);
      request.profile = profile_n(profile);
      request.running_extensions = std::move(stale);
      ASSERT_TRUE(run(host, services, std::move(request)).view);
    }
    EXPECT_EQ(seen, runtime ? (std::vector{sets[profile_n(1)], sets[profile_n(2)]})
                            : (std::vector<std::shared_ptr<RunningExtensionIds>>{nullptr, nullptr}));
  }
}

TEST(ReserveViewConstruction, TwoOpenConstructionsRefuseAThirdNamingTheTransientClass) {
  for (const auto mode : {ConstructionMode::Events, ConstructionMode::Spare, ConstructionMode::NewWindowRequest}) {
    SCOPED_TRACE(static_cast<int>(mode));
    ViewConstructionTables host;
    Services services;
    // A construction and its extension bootstrap hold the two open accounts of the class.
    auto outer = host.ledger.open_native_reservation(ReservationClass::TransientConstruction);
    auto bootstrap = host.ledger.open_native_reservation(ReservationClass::TransientConstruction);
    ASSERT_TRUE(outer && bootstrap);
    auto refused = run(host, services, request_for(3, mode));
    EXPECT_FALSE(refused.view);
    EXPECT_EQ(refused.lines, "view-create: native reservation refused: ClassExhausted(TransientConstruction)\n");
    EXPECT_EQ(services.constructions, 0);
    EXPECT_EQ(services.gone.size(), mode == ConstructionMode::Events ? 1u : 0u);
    EXPECT_EQ(host.ledger.total(), 2u);
  }
}

TEST(ReserveViewConstruction, The65thTabAndASecondSpareAreRetiredWithTheTransferLine) {
  struct Case {
    ConstructionMode mode;
    int accepted;
    ReservationClass full;
    std::string line;
  };
  const std::vector<Case> cases{
      {ConstructionMode::Events, 64, ReservationClass::Tab,
       "engine: rejected constructed native-resource transfer: ClassExhausted(Tab)\n"},
      {ConstructionMode::Spare, 1, ReservationClass::WarmSpare,
       "engine: rejected constructed native-resource transfer: ClassExhausted(WarmSpare)\n"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(reservation_class_name(c.full));
    ViewConstructionTables host;
    Services services;
    std::vector<ConstructedView> kept;
    for (int n = 0; n < c.accepted; ++n) {
      auto built = run(host, services, request_for(10 + n, c.mode));
      ASSERT_TRUE(built.view);
      kept.push_back(std::move(*built.view));
    }
    auto rejected = run(host, services, request_for(99, c.mode));
    EXPECT_FALSE(rejected.view);
    EXPECT_EQ(rejected.lines, c.line);
    EXPECT_EQ(services.gone.size(), c.mode == ConstructionMode::Events ? 1u : 0u);
    // The retired view's account went back; the ledger still trusts its counts.
    EXPECT_EQ(host.ledger.total(), static_cast<std::uint32_t>(c.accepted));
    EXPECT_FALSE(host.ledger.poisoned());
    EXPECT_FALSE(host.failed);
  }
}

TEST(ReserveViewConstruction, AfterAnAccountingInvariantEveryConstructionNamesThePriorFailure) {
  ViewConstructionTables host;
  Services services;
  // The construction's own account (the fresh ledger's first) is given back behind the bracket's back, so the
  // final move finds an account the ledger does not hold.
  services.construct = [](ViewConstructionTables& tables, const ViewConstructionRequest& request)
      -> std::expected<ConstructedView, ConstructionRefused> {
    NativeReservation own{1, 5, false, false};
    tables.ledger.release_reservation(own);
    return built_for(request);
  };
  auto first = run(host, services, request_for(1));
  EXPECT_FALSE(first.view);
  EXPECT_EQ(first.lines, "engine: rejected constructed native-resource transfer: AccountingInvariant\n");
  EXPECT_TRUE(host.ledger.poisoned());
  EXPECT_TRUE(host.failed);
  EXPECT_EQ(services.gone.size(), 1u);
  services.construct = nullptr;
  for (const auto mode : {ConstructionMode::Events, ConstructionMode::Spare}) {
    auto later = run(host, services, request_for(2, mode));
    EXPECT_FALSE(later.view);
    EXPECT_EQ(later.lines, "view-create: prior resource accounting failure\n");
  }
  EXPECT_EQ(services.constructions, 1);
  EXPECT_EQ(services.gone.size(), 2u);
}

TEST(ReserveViewConstruction, APoisonedLedgerIsReportedOnceAsTheInvariantThenAsThePriorFailure) {
  ViewConstructionTables host;
  Services services;
  host.ledger.poison();
  auto first = run(host, services, request_for(1));
  auto second = run(host, services, request_for(2));
  EXPECT_EQ(first.lines, "view-create: native reservation accounting invariant\n");
  EXPECT_EQ(second.lines, "view-create: prior resource accounting failure\n");
  EXPECT_TRUE(host.failed);
  EXPECT_EQ(services.constructions, 0);
}

TEST(ReserveViewConstruction, AFailedFlagSetBeforeTheReservationRefusesWithThePriorFailure) {
  ViewConstructionTables host;
  Services services;
  host.failed = true;
  auto refused = run(host, services, request_for(1, ConstructionMode::NewWindowRequest));
  EXPECT_FALSE(refused.view);
  EXPECT_EQ(refused.lines, "view-create: prior resource accounting failure\n");
  EXPECT_EQ(host.ledger.total(), 0u);
  EXPECT_TRUE(services.gone.empty());
}

// ---- clean-up incidents ----------------------------------------------------------------------------------------

TEST(ReserveViewConstruction, OneIncidentOfAFailedConstructionKeepsTheHostAndTakesItsAccount) {
  struct Case {
    std::size_t incidents;
    bool construction_fails;
    bool torn_down;
  };
  for (const auto& c : std::vector<Case>{{1, true, false}, {2, true, true}, {1, false, true}, {0, true, false}}) {
    SCOPED_TRACE(testing::Message() << c.incidents << " incidents, fails " << c.construction_fails);
    ViewConstructionTables host;
    Services services;
    std::vector<CleanupIncident> recorded;
    for (std::size_t n = 0; n < c.incidents; ++n) recorded.push_back({n + 1, std::make_shared<int>(1)});
    services.incident_lists = {std::vector<CleanupIncident>{}, recorded};
    if (c.construction_fails)
      services.construct = [](ViewConstructionTables&, const ViewConstructionRequest&)
          -> std::expected<ConstructedView, ConstructionRefused> { return std::unexpected(ConstructionRefused{}); };
    auto answer = run(host, services, request_for(1));
    EXPECT_FALSE(answer.view);
    EXPECT_EQ(host.torn_down, c.torn_down);
    EXPECT_EQ(services.teardowns, c.torn_down ? 1 : 0);
    EXPECT_EQ(services.gone.size(), 1u);  // exactly one view-gone event for the one refusal
    ASSERT_EQ(host.pending_teardowns.size(), c.incidents);
    // Every incident is a teardown debt in class 2; the failed construction's own account is the first one.
    for (auto& debt : host.pending_teardowns) EXPECT_EQ((*debt.reservation).reservation_class, 2);
    EXPECT_EQ(host.ledger.held(ReservationClass::TransientConstruction), 0u);
    EXPECT_EQ(host.ledger.total(), c.incidents);
    EXPECT_FALSE(host.ledger.poisoned());
    EXPECT_FALSE(host.failed);
  }
}

TEST(ReserveViewConstruction, IncidentsFoundBeforeTheConstructionTearTheHostDownAndRefuseIt) {
  ViewConstructionTables host;
  Services services;
  services.incident_lists = {std::vector<CleanupIncident>{{7, nullptr}}};
  auto answer = run(host, services, request_for(1, ConstructionMode::Spare));
  EXPECT_TRUE(host.torn_down);
  ASSERT_EQ(host.pending_teardowns.size(), 1u);
  EXPECT_EQ(host.pending_teardowns.front().incident.id, 7u);
  // The construction ran (the reservation opened), but its view is retired with the host.
  EXPECT_FALSE(answer.view);
  EXPECT_EQ(host.ledger.total(), 1u);
  EXPECT_TRUE(services.gone.empty());
  EXPECT_GE(services.drains, 2);
}

TEST(ReserveViewConstruction, ABorrowedIncidentListTearsTheHostDown) {
  ViewConstructionTables host;
  Services services;
  services.incident_lists = {std::vector<CleanupIncident>{}, std::nullopt};
  auto answer = run(host, services, request_for(1));
  EXPECT_FALSE(answer.view);
  EXPECT_TRUE(host.torn_down);
  EXPECT_EQ(services.teardowns, 1);
  EXPECT_EQ(host.ledger.total(), 0u);
}

TEST(ReserveViewConstruction, AnIncidentWithoutRoomForItsDebtSetsTheFailedFlag) {
  ViewConstructionTables host;
  Services services;
  std::vector<HeldReservation> debts;
  for (int n = 0; n < 8; ++n)
    debts.emplace_back(host.ledger, *host.ledger.open_native_reservation(ReservationClass::TeardownDebt));
  services.incident_lists = {std::vector<CleanupIncident>{{1, nullptr}}};
  auto answer = run(host, services, request_for(1));
  EXPECT_FALSE(answer.view);
  EXPECT_TRUE(host.failed);
  ASSERT_EQ(host.pending_teardowns.size(), 1u);
  EXPECT_FALSE(host.pending_teardowns.front().reservation);
}

TEST(ReserveViewConstruction, ASilentRefusalEmitsNothingAndNewWindowObjectsAreReleasedOnEveryAnswer) {
  for (const bool succeed : {true, false}) {
    ViewConstructionTables host;
    Services services;
    if (!succeed)
      services.construct = [](ViewConstructionTables&, const ViewConstructionRequest&)
          -> std::expected<ConstructedView, ConstructionRefused> { return std::unexpected(ConstructionRefused{true}); };
    auto request = request_for(1, succeed ? ConstructionMode::NewWindowRequest : ConstructionMode::Events);
    auto first = std::make_shared<int>(1);
    auto second = std::make_shared<int>(2);
    request.new_window_objects = {first, second};
    auto answer = run(host, services, std::move(request));
    EXPECT_EQ(answer.view.has_value(), succeed);
    EXPECT_EQ(first.use_count(), 1);
    EXPECT_EQ(second.use_count(), 1);
    EXPECT_TRUE(services.gone.empty());
  }
}

TEST(ReserveViewConstruction, AProfileBlockedDuringTheConstructionGetsNoView) {
  ViewConstructionTables host;
  Services services;
  services.construct = [](ViewConstructionTables& tables, const ViewConstructionRequest& request)
      -> std::expected<ConstructedView, ConstructionRefused> {
    tables.tombstoned.insert(request.profile);
    return built_for(request);
  };
  auto answer = run(host, services, request_for(1));
  EXPECT_FALSE(answer.view);
  EXPECT_EQ(answer.lines, "");
  EXPECT_EQ(services.gone.size(), 1u);
  EXPECT_EQ(host.ledger.total(), 0u);
}

// ---- admission tables ----------------------------------------------------------------------------------------------

TEST(ProfileAdmission, ThePersistenceRegistryKeepsEachProfilesClassAndHoldsSixtyFour) {
  ViewConstructionTables host;
  for (std::uint64_t n = 0; n < 64; ++n) ASSERT_TRUE(register_profile_persistence(host, {1, 0}, profile_n(n)));
  EXPECT_FALSE(register_profile_persistence(host, {2, 0}, profile_n(64)));
  EXPECT_TRUE(register_profile_persistence(host, {1, 0}, profile_n(3)));
  // Code 2 with a non-zero flag word is persistent, so it matches; code 2 with a zero word is private and does not.
  EXPECT_TRUE(register_profile_persistence(host, {2, 5}, profile_n(3)));
  EXPECT_FALSE(register_profile_persistence(host, {2, 0}, profile_n(3)));
}

TEST(ProfileAdmission, TheProcessGroupCeilingAdmitsTheEightAndRefusesANinth) {
  ViewConstructionTables host;
  for (std::uint64_t n = 0; n < 8; ++n) host.native_state[profile_n(n)] = 1;
  EXPECT_TRUE(check_process_group_ceiling(host, profile_n(4)));
  EXPECT_FALSE(check_process_group_ceiling(host, profile_n(8)));
  host.native_state.erase(profile_n(0));
  EXPECT_TRUE(check_process_group_ceiling(host, profile_n(8)));
  host.native_admission_closed = true;
  EXPECT_FALSE(check_process_group_ceiling(host, profile_n(4)));
}

TEST(ProfileAdmission, EveryBlockSetAndHostFlagBlocksTheProfile) {
  const std::vector<std::function<void(ViewConstructionTables&, const ViewKey&)>> blocks{
      [](auto& h, auto& p) { h.tombstoned.insert(p); },     [](auto& h, auto& p) { h.failed_builds.insert(p); },
      [](auto& h, auto& p) { h.releasing.insert(p); },      [](auto& h, auto& p) { h.construction_debt.insert(p); },
      [](auto& h, auto& p) { h.holds[p] = 1; },             [](auto& h, auto&) { h.torn_down = true; },
      [](auto& h, auto&) { h.failed = true; },              [](auto& h, auto&) { h.ledger.poison(); },
      [](auto& h, auto& p) { clear_profile_pending_state(h, p); }};
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    SCOPED_TRACE(i);
    ViewConstructionTables host;
    EXPECT_FALSE(profile_is_blocked(host, profile_n(1)));
    blocks[i](host, profile_n(1));
    EXPECT_TRUE(profile_is_blocked(host, profile_n(1)));
  }
}

// ---- construction debts ------------------------------------------------------------------------------------------

// The events the tables' sink was sent: each kind, with the profile of a profile report.
struct SentEvents {
  std::vector<std::pair<EngineEventKind, std::optional<nomvel::core::ids::ProfileId>>> sent;
  EngineEventSink sink() {
    return [this](EngineEvent event, std::optional<ViewLiveFlag>) {
      std::optional<nomvel::core::ids::ProfileId> profile;
      if (const auto* report = event.as<ProfileReport>()) profile = report->profile;
      sent.emplace_back(event.kind(), profile);
    };
  }
};

// A debt of the profile whose container answers `held`, and whose release is counted.
PendingTeardown debt_of(ViewKey profile, int& released, bool held = true, bool settled = true) {
  CleanupIncident incident{1, std::shared_ptr<void>(nullptr, [&released](void*) { ++released; }),
                           [held] { return held; }};
  return PendingTeardown{profile, std::move(incident), {}, settled};
}

TEST(ConstructionDebts, IntakeDropsQuarantinesOrTearsDownByTheDebtAndTheTable) {
  using Events = std::vector<std::pair<EngineEventKind, std::optional<nomvel::core::ids::ProfileId>>>;
  const ViewKey profile = profile_n(1);
  const Events quarantine_events{{EngineEventKind::RuntimeRestartRequired, std::nullopt},
                                 {EngineEventKind::ProfileRestartRequired,
                                  nomvel::core::ids::ProfileId(nomvel::core::Ulid{profile.high, profile.low})}};
  struct Case {
    const char* name;
    std::function<void(ViewConstructionTables&, Services&, int& released)> before;
    bool held;
    bool settled;
    std::size_t debts;  // outstanding afterwards
    bool torn_down;
    bool failed;
    bool quarantined;
    std::vector<ViewKey> retired;  // the views this debt retired, in order
    Events events;                 // the events this debt sent
    std::size_t listed;            // the profile's retired-view list afterwards
    int released;                  // whether this debt was let go
  };
  const auto nothing = [](ViewConstructionTables&, Services&, int&) {};
  const auto two_views = [](ViewConstructionTables&, Services& services, int&) {
    services.views[profile_n(1)] = {view_n(3), view_n(1), view_n(2)};
    services.views[profile_n(2)] = {view_n(9)};
  };
  const auto eight_debts = [](ViewConstructionTables& host, Services& services, int& released) {
    for (int n = 0; n < 8; ++n) accept_completed_construction(host, services, debt_of(profile_n(5), released));
  };
  const Case cases[] = {
      {"a container that lost its identity", two_views, false, true, 0, false, false, false, {}, {}, 0, 1},
      {"a new quarantine",
       two_views,
       true,
       true,
       1,
       false,
       false,
       true,
       {view_n(1), view_n(2), view_n(3)},
       quarantine_events,
       3,
       0},
      {"a second debt of a quarantined profile",
       [profile](ViewConstructionTables& host, Services& services, int& released) {
         services.views[profile] = {view_n(1)};
         accept_completed_construction(host, services, debt_of(profile, released));
         services.views[profile] = {view_n(4)};
       },
       true,
       true,
       2,
       false,
       false,
       true,
       {},
       {},
       1,
       0},
      {"an unsettled debt of a known profile",
       [profile](ViewConstructionTables& host, Services&, int&) { host.native_state[profile] = 1; },
       true,
       false,
       1,
       true,
       true,
       true,
       {},
       {},
       0,
       0},
      {"an unsettled debt of a new profile", nothing, true, false, 1, true, true, true, {}, quarantine_events, 0, 0},
      {"eight outstanding: the ninth", eight_debts, true, true, 8, true, false, false, {}, {}, 0, 1},
      {"a retired-view list past 1,024",
       [profile](ViewConstructionTables& host, Services& services, int&) {
         for (std::uint64_t n = 0; n < 1'020; ++n) host.retired_views[profile].push_back(view_n(1'000 + n));
         services.views[profile] = {view_n(1), view_n(2), view_n(3), view_n(4), view_n(5)};
       },
       true,
       true,
       1,
       false,
       false,
       true,
       {view_n(1), view_n(2), view_n(3), view_n(4), view_n(5)},
       {},
       0,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int released_before = 0;  // outlive the tables that hold the debts they count
    int released = 0;
    ViewConstructionTables host;
    SentEvents events;
    host.events = events.sink();
    Services services;
    c.before(host, services, released_before);
    const std::size_t retired_before = services.retired.size();
    const std::size_t events_before = events.sent.size();
    accept_completed_construction(host, services, debt_of(profile, released, c.held, c.settled));
    EXPECT_EQ(host.pending_teardowns.size(), c.debts);
    EXPECT_EQ(host.torn_down, c.torn_down);
    EXPECT_EQ(services.teardowns, c.torn_down ? 1 : 0);
    EXPECT_EQ(host.failed, c.failed);
    EXPECT_EQ(host.quarantined.contains(profile), c.quarantined);
    EXPECT_EQ(host.releasing.contains(profile), c.quarantined);
    EXPECT_EQ(profile_is_blocked(host, profile), c.quarantined || c.torn_down);
    EXPECT_EQ(released, c.released);
    const std::vector<ViewKey> retired(services.retired.begin() + retired_before, services.retired.end());
    EXPECT_EQ(retired, c.retired);
    const Events sent(events.sent.begin() + events_before, events.sent.end());
    EXPECT_EQ(sent, c.events);
    const auto& list = host.retired_views[profile];
    EXPECT_EQ(list.size(), c.listed);
    EXPECT_TRUE(std::is_sorted(list.begin(), list.end(), [](ViewKey a, ViewKey b) { return a.low < b.low; }));
    // Only the debt's own profile is retired.
    for (const ViewKey& retired_profile : services.retired_profiles) {
      EXPECT_TRUE(retired_profile == profile || retired_profile == profile_n(5));
    }
  }
}

TEST(ConstructionDebts, SweepsDropTheDebtsWhoseContainerLostItsIdentityRoundByRound) {
  for (const std::size_t rounds : {std::size_t{1}, std::size_t{3}}) {
    SCOPED_TRACE(rounds);
    int released = 0;
    bool lost = false;
    ViewConstructionTables host;
    Services services;
    // The container of the second debt is found lost at its third look: the intake's, then one per round.
    auto looks = std::make_shared<int>(0);
    PendingTeardown late = debt_of(profile_n(2), released);
    late.incident.container_held = [looks] { return ++*looks < 3; };
    accept_completed_construction(host, services, debt_of(profile_n(1), released));
    accept_completed_construction(host, services, std::move(late));
    PendingTeardown losing = debt_of(profile_n(3), released);
    losing.incident.container_held = [&lost] { return !lost; };
    accept_completed_construction(host, services, std::move(losing));
    lost = true;
    sweep_construction_debts(host, rounds);
    std::vector<ViewKey> left;
    for (const PendingTeardown& debt : host.pending_teardowns) left.push_back(debt.profile);
    const std::vector<ViewKey> expected =
        rounds == 1 ? std::vector<ViewKey>{profile_n(1), profile_n(2)} : std::vector<ViewKey>{profile_n(1)};
    EXPECT_EQ(left, expected);
    EXPECT_EQ(released, rounds == 1 ? 1 : 2);
  }
}

TEST(ConstructionDebts, TearDownQuarantinesEveryKnownProfileWithoutEventsOnce) {
  int released = 0;
  ViewConstructionTables host;
  SentEvents events;
  host.events = events.sink();
  Services services;
  services.views[profile_n(3)] = {view_n(1)};
  host.native_state[profile_n(1)] = 2;
  host.pending_teardowns.push_back(debt_of(profile_n(2), released));
  for (int twice = 0; twice < 2; ++twice) {
    tear_down_engine_host(host, services);
    EXPECT_TRUE(host.torn_down);
    EXPECT_EQ(services.teardowns, 1);
    for (const ViewKey profile : {profile_n(1), profile_n(2), profile_n(3)}) {
      EXPECT_TRUE(host.quarantined.contains(profile) && host.releasing.contains(profile)) << profile.low;
    }
    EXPECT_EQ(host.quarantined.size(), 3u);
    EXPECT_TRUE(events.sent.empty());
    EXPECT_TRUE(services.retired_profiles.empty());
  }
}

}  // namespace view_construction_test

namespace view_construction_test {

TEST(BlockerStateEvent, CarriesThePauseFlagAndSaturatesTheCount) {
  struct Case {
    bool paused;
    std::uint64_t count;
    std::uint32_t reported;
  };
  for (const auto& c : std::vector<Case>{{false, 0, 0},
                                         {true, 4'294'967'295ULL, 4'294'967'295U},
                                         {true, 4'294'967'296ULL, 4'294'967'295U},
                                         {false, ~0ULL, 4'294'967'295U}}) {
    SCOPED_TRACE(c.count);
    const auto event = blocker_state_event(view_n(3), c.paused, c.count);
    EXPECT_EQ(event.kind(), EngineEventKind::ContentFilterReport);
    const auto* report = event.as<ViewReport>();
    ASSERT_NE(report, nullptr);
    // The pause flag and the count where every event 27 carries them; no drift, no stale filters.
    EXPECT_EQ(report->amount, c.reported);
    EXPECT_EQ(report->flags[1], c.paused ? 1 : 0);
    EXPECT_EQ(report->flags[0], 0);
    EXPECT_EQ(report->number, 0u);
    EXPECT_EQ(report->view, nomvel::core::ids::ItemId(nomvel::core::Ulid{0x7000, 3}));
  }
}

}  // namespace view_construction_test
