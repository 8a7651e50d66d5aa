// The content-rule policy operation's host task on a real engine host: what the shell hands over becomes the
// profile's applied policy at once, settled by a report through the host's event sink, and what may not be applied
// is answered or dropped as the table says.

#include "nomvel/engine/content_rule_task.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/engine/content_styles.hpp"
#include "nomvel/engine/engine_host.hpp"
#include "nomvel/engine/profile_erasure_task.hpp"
#include "nomvel/engine/request_blocking.hpp"
#include "nomvel/engine/scriptlet_program.hpp"
#include "nomvel/engine/view_creation.hpp"

namespace content_rule_task_test {

using namespace nomvel::engine;

constexpr ViewKey kProfile{0x9000, 1};
constexpr ViewKey kOther{0x9000, 2};

class RecordingOthers final : public PortTaskBodies {
 public:
  std::vector<std::uint8_t> operations;
  void run_port_task(EngineHost&, PortTask& task) override { operations.push_back(task.operation); }
};

struct Settled {
  std::uint64_t revision;
  std::uint8_t had_policy;
  std::uint8_t outcome;
  friend bool operator==(const Settled&, const Settled&) = default;
};

struct Rig {
  std::shared_ptr<RecordingOthers> others = std::make_shared<RecordingOthers>();
  std::optional<EngineHost> host;
  std::vector<Settled> settled;
  std::vector<EngineEventKind> other_events;

  Rig() {
    PreparedHostInputs inputs;
    inputs.port_tasks = std::make_shared<ContentRulePolicyBodies>(others);
    inputs.wiring.events = [this](EngineEvent event, std::optional<ViewLiveFlag> target) {
      const auto* report = event.as<ProfileReport>();
      if (event.kind() != EngineEventKind::ContentPolicySettled || report == nullptr || target) {
        other_events.push_back(event.kind());
        return;
      }
      settled.push_back({report->serial, report->flags[0], report->flags[1]});
    };
    host.emplace(std::move(inputs));
  }

  void hand(ViewKey profile, std::uint64_t revision, std::string digest = "allow-all") {
    PortCall call;
    call.profile = profile;
    call.payload =
        PortPayload::of(ContentRulePolicy{revision, std::make_shared<const ContentFilterSet>(std::move(digest))});
    PortTask task{kContentRulePolicyOperation, std::move(call), std::nullopt};
    host->port_tasks()->run_port_task(*host, task);
  }
  // Hands the profile site settings; answers whether they were applied.
  bool settle_sites(ViewKey profile) {
    auto settings = std::make_shared<nomvel::core::blocker::PersonalSitePolicy>();
    settings->revision = 1;
    settings->sites["paused.test"].paused = true;
    std::optional<bool> applied;
    PortCall call;
    call.profile = profile;
    call.payload = PortPayload::of(SiteSettingsDelivery{
        std::move(settings), std::make_shared<SiteSettingsAnswer>([&applied](bool ok) { applied = ok; })});
    PortTask task{kSiteSettingsOperation, std::move(call), std::nullopt};
    host->port_tasks()->run_port_task(*host, task);
    return applied.value_or(false);
  }
  // Whether any of the host's per-profile content tables still holds the profile.
  bool holds_content_of(ViewKey profile) {
    const ContentStyleHost& styles = host->content_styles();
    return host->request_blocking().profiles.contains(profile) || styles.profiles.contains(profile) ||
           styles.site_styles.contains(profile) || host->scriptlets().sources.contains(profile);
  }
  const ProfileContentPolicy* entry(ViewKey profile) {
    const auto found = host->content_policy().profiles.find(profile);
    return found == host->content_policy().profiles.end() ? nullptr : &found->second;
  }
};

// The first policy of a profile is in force when the task ends: the table's waiting report, then the settlement
// of its revision; the next one replaces it at once, and one that is not newer is answered and dropped.
TEST(ContentRulePolicyTask, TheFirstPolicyIsAppliedAtOnceAndLaterOnesReplaceItInOrder) {
  Rig rig;
  rig.hand(kProfile, 1);
  const ProfileContentPolicy* state = rig.entry(kProfile);
  ASSERT_NE(state, nullptr);
  EXPECT_EQ(state->generation, 1u);
  EXPECT_EQ(state->application, kPolicyApplicationIdle);
  EXPECT_FALSE(state->in_flight.has_value());
  EXPECT_EQ(rig.settled, (std::vector<Settled>{{0, kHadNoPolicyBefore, kPolicyOutcomeNotNewer},
                                                {1, kHadNoPolicyBefore, kPolicyOutcomeDone}}));

  rig.settled.clear();
  rig.hand(kProfile, 4, "enabled");
  EXPECT_EQ(rig.entry(kProfile)->generation, 4u);
  EXPECT_EQ(rig.entry(kProfile)->current->digest, "enabled");
  rig.hand(kProfile, 3, "late");
  EXPECT_EQ(rig.entry(kProfile)->generation, 4u);
  EXPECT_EQ(rig.entry(kProfile)->current->digest, "enabled");
  EXPECT_EQ(rig.settled, (std::vector<Settled>{{4, kHadPolicyBefore, kPolicyOutcomeDone},
                                                {4, kHadPolicyBefore, kPolicyOutcomeNotNewer}}));
  EXPECT_TRUE(rig.other_events.empty());
  EXPECT_TRUE(rig.others->operations.empty());
}

// Each settlement publishes the set then in force as the profile's rule record, letting go of the set it replaces.
// A quarantined profile's record went with its views: its policy still settles, but no record comes back to hold
// its browser. An erased profile's record goes with its entry.
TEST(ContentRulePolicyTask, EachSettlementPublishesTheSetInForceExceptForAQuarantinedProfile) {
  Rig rig;
  ContentPolicyHost& table = rig.host->content_policy();
  const auto published = [&](ViewKey profile) -> std::shared_ptr<const void> {
    const auto found = table.rule_records.find(profile);
    if (found == table.rule_records.end()) return nullptr;
    const auto record = found->second->try_borrow();
    EXPECT_TRUE(record) << "a settled record is left unborrowed";
    return record ? record->policy : nullptr;
  };

  rig.hand(kProfile, 1);
  ASSERT_NE(rig.entry(kProfile), nullptr);
  const std::weak_ptr<const ContentFilterSet> first = rig.entry(kProfile)->current;
  EXPECT_NE(published(kProfile), nullptr);
  EXPECT_EQ(published(kProfile), rig.entry(kProfile)->current);
  rig.hand(kProfile, 2, "enabled");
  EXPECT_EQ(rig.entry(kProfile)->current->digest, "enabled");
  EXPECT_EQ(published(kProfile), rig.entry(kProfile)->current);
  EXPECT_TRUE(first.expired()) << "the replaced set is let go";

  rig.hand(kOther, 1);
  ASSERT_NE(published(kOther), nullptr);
  // What quarantine does to the tables: the profile is held and its record dropped.
  rig.host->view_construction().quarantined.insert(kOther);
  table.rule_records.erase(kOther);
  rig.hand(kOther, 2, "enabled");
  EXPECT_EQ(rig.entry(kOther)->generation, 2u);
  EXPECT_FALSE(table.rule_records.contains(kOther));

  erase_profile_on_host(*rig.host, kProfile, nullptr);
  EXPECT_FALSE(table.rule_records.contains(kProfile));
}

// A tombstoned profile's policy is dropped without a word; a task without a policy record does nothing; every other
// operation goes on to the other bodies.
TEST(ContentRulePolicyTask, WhatMayNotBeAppliedIsDroppedAndOtherOperationsPassOn) {
  Rig rig;
  rig.host->view_construction().tombstoned.insert(kOther);
  rig.hand(kOther, 1);
  EXPECT_EQ(rig.entry(kOther), nullptr);

  PortCall bare;
  bare.profile = kProfile;
  PortTask empty{kContentRulePolicyOperation, std::move(bare), std::nullopt};
  rig.host->port_tasks()->run_port_task(*rig.host, empty);
  EXPECT_EQ(rig.entry(kProfile), nullptr);
  EXPECT_TRUE(rig.settled.empty());

  for (const std::uint8_t operation : {16, 59, 88, 90}) {
    PortTask task{operation, PortCall{}, std::nullopt};
    rig.host->port_tasks()->run_port_task(*rig.host, task);
  }
  EXPECT_EQ(rig.others->operations, (std::vector<std::uint8_t>{16, 59, 88, 90}));
  EXPECT_TRUE(rig.settled.empty());
}

// A run that opens and closes many private sessions erases a new profile each time: each proven erasure takes its
// entry out of the bounded policy table, so the next profile's policy is still applied (its views need one), and
// nothing that arrives later for an erased profile brings its entry back. An unproven erasure keeps the entry.
TEST(ContentRulePolicyTask, ProvenErasuresFreeTheirPlaceAndErasedProfilesStayOut) {
  Rig rig;
  const auto profile_n = [](std::uint64_t n) { return ViewKey{0x9100, n}; };
  constexpr std::uint64_t kSessions = kMaxContentPolicyProfiles + 5;
  for (std::uint64_t n = 0; n <= kSessions; ++n) {
    SCOPED_TRACE(n);
    rig.hand(profile_n(n), 1);
    const ProfileContentPolicy* state = rig.entry(profile_n(n));
    ASSERT_NE(state, nullptr);
    ASSERT_EQ(state->generation, 1u);
    if (n == kSessions) break;
    erase_profile_on_host(*rig.host, profile_n(n), nullptr);
    ASSERT_EQ(rig.entry(profile_n(n)), nullptr);
  }

  rig.settled.clear();
  ContentPolicyHost& table = rig.host->content_policy();
  for (const std::uint64_t n : {std::uint64_t{0}, kSessions - 1}) {
    SCOPED_TRACE(n);
    rig.hand(profile_n(n), 2);
    settle_profile_rules(table, profile_n(n), 3, std::nullopt);
    report_rules_settled(table, profile_n(n), 3);
    EXPECT_EQ(rig.entry(profile_n(n)), nullptr);
    EXPECT_FALSE(table.native_profiles.contains(profile_n(n)));
  }
  // The late settlement's own report goes out; the dropped policy is not answered.
  EXPECT_EQ(rig.settled, (std::vector<Settled>{{3, kHadNoPolicyBefore, kPolicyOutcomeDone},
                                                {3, kHadNoPolicyBefore, kPolicyOutcomeDone}}));

  // Its folder could not be proven gone: the profile keeps its entry and its policy goes on being applied.
  rig.host->view_construction().private_data_root = "/nonexistent/private-data";
  rig.hand(kProfile, 1);
  ASSERT_TRUE(rig.settle_sites(kProfile));
  erase_profile_on_host(*rig.host, kProfile, nullptr);
  ASSERT_NE(rig.entry(kProfile), nullptr);
  rig.hand(kProfile, 2);
  EXPECT_EQ(rig.entry(kProfile)->generation, 2u);
  EXPECT_TRUE(rig.holds_content_of(kProfile));
}

Stylesheet sheet() {
  const std::string_view text = "body{color:red}";
  const auto bytes = std::as_bytes(std::span(text));
  return std::make_shared<const std::vector<std::byte>>(bytes.begin(), bytes.end());
}

// Every private session adds a profile whose site settings, styles and scriptlet program the host keeps: a proven
// erasure drops them all, and what arrives for the erased profile afterwards is refused instead of kept again.
TEST(ContentRulePolicyTask, AnErasedProfilesContentTablesGoAndLateDeliveriesAreRefused) {
  Rig rig;
  rig.hand(kProfile, 1);
  ASSERT_TRUE(rig.settle_sites(kProfile));
  ASSERT_TRUE(store_profile_site_style(*rig.host, kProfile, "styled.test",
                                       sheet()));
  ASSERT_TRUE(rig.holds_content_of(kProfile));

  erase_profile_on_host(*rig.host, kProfile, nullptr);
  EXPECT_FALSE(rig.holds_content_of(kProfile));

  EXPECT_FALSE(rig.settle_sites(kProfile));
  EXPECT_FALSE(store_profile_site_style(*rig.host, kProfile, "styled.test",
                                        sheet()));
  PortCall program;
  program.profile = kProfile;
  program.payload = PortPayload::of(ProfileScriptletSource{});
  PortTask program_task{kScriptletProgramOperation, std::move(program), std::nullopt};
  rig.host->port_tasks()->run_port_task(*rig.host, program_task);
  EXPECT_FALSE(rig.holds_content_of(kProfile));

  // Another profile is untouched by the erasure.
  EXPECT_TRUE(rig.settle_sites(kOther));
  EXPECT_TRUE(rig.holds_content_of(kOther));
}

}  // namespace content_rule_task_test
