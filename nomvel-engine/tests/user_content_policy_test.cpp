// Scoped user-content policies on the host's tables: the order of the checks, the revision that stays recorded after
// a later refusal, the scope bound, the process budget at its exact edge, and the settlement each outcome becomes.

#include "nomvel/engine/user_content_policy.hpp"

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/engine/engine_host.hpp"
#include "user_content_tasks.hpp"

namespace user_content_policy_test {

using namespace nomvel::engine;
using namespace nomvel::core;
using Kind = UserContentErrorKind;

// The key is an owner and then a scope. The last test builds the same key from port owner 7 and
// profile {3, 4}, so a change here must be made there too.
constexpr UserContentScopeKey kScope{Ulid{0, 7}, Ulid{3, 4}};
// The source sits behind a shared pointer, so several entries can point at one text while each
// entry is still charged for its full length.
SharedSource shared_text(std::size_t bytes, char fill = 's') {
  return std::make_shared<const std::string>(std::string(bytes, fill));
}
// A script the page engine can install: at document creation, in every frame, on all URLs.
UserScriptEntry script_of(SharedSource source, std::uint64_t id) {
  // Both owner fields are the built-in owner and the source, run time, frames and grant are all
  // acceptable, so a test that changes one field knows what caused the refusal.
  return {UserScriptOwner::builtin(), UserScriptOwner::builtin(), std::move(source), ids::ScriptId(Ulid{0, id}),
          all_urls_injection_grant(), kRunAtDocumentCreated, kEveryFrame};
}
// A script's retained bytes beyond its source.
const std::uint64_t kScriptOverhead = *script_retained_bytes(script_of(shared_text(0), 0));
// The script has id 1 and there are no styles. A size of 0 gives the empty source that the core
// refuses, which is how the tests below provoke a refusal by content.
UserContentSet one_script(std::size_t bytes) { return {{script_of(shared_text(bytes), 1)}, {}}; }

// An accepted policy gives nullopt, so one comparison with an optional kind covers both acceptance
// and the exact reason for a refusal.
std::optional<Kind> refusal_of(const UserContentPolicySettlement& settlement) {
  if (settlement.result) return std::nullopt;
  return settlement.result.error().kind;
}
// The owner stays {0, 1} and only the scope half changes. The owner must not be all zero, since
// that key is refused as reserved.
UserContentScopeKey scope_number(std::uint64_t n) { return {Ulid{0, 1}, Ulid{0, n}}; }

// The steps share one set of tables and depend on their order: each one meets the revision and
// content that the steps before it left behind.
TEST(UserContentPolicy, TheChecksComeInOrderAndARevisionStaysRecordedAfterALaterRefusal) {
  struct Step {
    const char* name;
    UserContentScopeKey key;
    std::uint64_t revision;
    UserContentSet content;
    std::optional<Kind> refusal;
    std::uint64_t recorded;  // the scope's revision afterwards
  };
  UserContentSet empty_source = one_script(0);
  // The recorded revision goes 5, 5, 5, 6, 6, 7. Revision 6 is recorded although its script is
  // refused, so sending valid content under 6 again is stale and the owner has to move on to 7.
  // The last row uses a key of its own, and its 0 means that the reserved key left no record.
  const Step steps[] = {
      {"the first revision", kScope, 5, one_script(10), std::nullopt, 5},
      {"the same revision again", kScope, 5, one_script(10), Kind::StaleGeneration, 5},
      {"an older revision", kScope, 4, one_script(10), Kind::StaleGeneration, 5},
      {"a script the core refuses", kScope, 6, empty_source, Kind::Scripts, 6},
      {"the refused revision is the recorded one", kScope, 6, one_script(10), Kind::StaleGeneration, 6},
      {"a newer revision after the refusal", kScope, 7, one_script(20), std::nullopt, 7},
      {"the all-zero owner comes before the revision", UserContentScopeKey{Ulid{}, Ulid{3, 4}}, 1, one_script(10),
       Kind::ReservedScope, 0},
  };
  UserContentScopes scopes;
  for (const Step& step : steps) {
    const auto settlement = apply_user_content_policy(scopes, step.key, step.revision, step.content);
    EXPECT_EQ(refusal_of(settlement), step.refusal) << step.name;
    const auto recorded = scopes.revisions.find(step.key);
    // A scope without a record reads as 0, which no row uses as a real revision.
    EXPECT_EQ(recorded == scopes.revisions.end() ? 0 : recorded->second, step.recorded) << step.name;
  }
  // The refused policies left the last accepted content and its charge in place.
  EXPECT_EQ(scopes.charges.at(kScope), 20 + kScriptOverhead);
  // Revisions 5 and 7 were both accepted, yet one registration remains: the newer content replaced
  // the older, with 20 source bytes instead of 10.
  ASSERT_EQ(scopes.registrations.at(kScope).size(), 1u);
  const auto& registration = scopes.registrations.at(kScope).begin()->second;
  EXPECT_EQ(registration.generation, 7u);
  ASSERT_EQ(registration.entries.size(), 1u);
  EXPECT_EQ(registration.entries[0].source->size(), 20u);
}

// The page engine installs every entry as a script for new documents, at document start and on every address: an
// entry asking for less would run where it was not granted, so it is refused, and the scope keeps what it had.
TEST(UserContentPolicy, AnEntryThePageEngineCannotInstallAsItAsksIsRefusedAndThePreviousContentStays) {
  using Reason = UserScriptRefusalReason;
  const std::array<std::string_view, 1> one_site{"https://one.test/*"};
  const InjectionGrant site_only = *compile_injection_grant(one_site, {}, false, false);
  // The style has id 9 and the scripts have id 1, so the key in a refusal tells which entry it
  // speaks of.
  const auto style_of = [](InjectionGrant grant) {
    return UserStyleEntry{UserScriptOwner::builtin(), shared_text(8), ids::ScriptId(Ulid{0, 9}), std::move(grant)};
  };
  const UserScriptKey script_key{UserScriptOwner::builtin(), ids::ScriptId(Ulid{0, 1})};
  const UserScriptKey style_key{UserScriptOwner::builtin(), ids::ScriptId(Ulid{0, 9})};
  struct Case {
    const char* name;
    UserContentSet content;
    std::vector<UserScriptRefusal> refusals;
  };
  // Each case starts from a script that would be accepted and changes just the fields under test.
  // The refusals listed for it can then come from nothing else.
  const auto script_with = [](auto change) {
    UserScriptEntry script = script_of(shared_text(8), 1);
    change(script);
    return script;
  };
  const Case cases[] = {
      {"a script for one site",
       {{script_with([&](UserScriptEntry& s) { s.grant = site_only; })}, {}},
       {{script_key, Reason::UnsupportedMatchSet}}},
      {"a style for one site", {{}, {style_of(site_only)}}, {{style_key, Reason::UnsupportedMatchSet}}},
      {"a script with no pattern at all",
       {{script_with([](UserScriptEntry& s) { s.grant = {}; })}, {}},
       {{script_key, Reason::UnsupportedMatchSet}}},
      {"a script run later than document creation",
       {{script_with([](UserScriptEntry& s) { s.run_at = 1; })}, {}},
       {{script_key, Reason::UnsupportedRunAt}}},
      {"a script with the run time code 0",
       {{script_with([](UserScriptEntry& s) { s.run_at = 0; })}, {}},
       {{script_key, Reason::UnsupportedRunAt}}},
      {"a script for frames the engine cannot single out",
       {{script_with([](UserScriptEntry& s) { s.frame_target = 2; })}, {}},
       {{script_key, Reason::UnsupportedFrameTarget}}},
      {"every request of a script, then a style, in order",
       {{script_with([&](UserScriptEntry& s) {
          // Three fields are wrong at once and the style's grant is wrong as well. Checking does
          // not stop at the first problem: the script gives three refusals, in the order run time,
          // frames, match set, and the style's refusal follows.
          s.run_at = 3;
          s.frame_target = 2;
          s.grant = site_only;
        })},
        {style_of(site_only)}},
       {{script_key, Reason::UnsupportedRunAt},
        {script_key, Reason::UnsupportedFrameTarget},
        {script_key, Reason::UnsupportedMatchSet},
        {style_key, Reason::UnsupportedMatchSet}}},
  };
  for (const Case& c : cases) {
    // Fresh tables for each case, because revision 2 would be stale if an earlier case had already
    // recorded it.
    UserContentScopes scopes;
    // Revision 1 must be accepted first. It supplies the content, generation and charge that the
    // refused revision 2 has to leave alone.
    ASSERT_TRUE(apply_user_content_policy(scopes, kScope, 1, one_script(10)).result) << c.name;
    const auto settlement = apply_user_content_policy(scopes, kScope, 2, c.content);
    ASSERT_FALSE(settlement.result) << c.name;
    // The whole error is compared, so an extra refusal, a lost one or a changed order fails the
    // case.
    EXPECT_EQ(settlement.result.error(), (UserContentError{Kind::Scripts, c.refusals})) << c.name;
    // The two numbers part here: the scope's recorded revision moves to 2, while the registration
    // still in force carries generation 1.
    EXPECT_EQ(scopes.revisions.at(kScope), 2u) << c.name;
    EXPECT_EQ(scopes.registrations.at(kScope).begin()->second.generation, 1u) << c.name;
    EXPECT_EQ(scopes.charges.at(kScope), 10 + kScriptOverhead) << c.name;
  }
}

TEST(UserContentPolicy, ADocumentCreationScriptForEveryFrameOrTheMainFrameOnlyIsRegisteredWithItsTarget) {
  for (const std::uint8_t target : {kEveryFrame, kMainFrameOnly}) {
    // The cast makes the trace print a number, as an 8-bit value would be streamed as a character.
    SCOPED_TRACE(static_cast<int>(target));
    UserScriptEntry script = script_of(shared_text(8), 1);
    script.frame_target = target;
    // New tables for each target let both passes use revision 1.
    UserContentScopes scopes;
    const auto settlement = apply_user_content_policy(scopes, kScope, 1, {{script}, {}});
    ASSERT_TRUE(settlement.result) << debug_text(settlement.result.error());
    // The stored entry is read back rather than just the result, since an accepted script could
    // still have been registered with another target.
    const auto& entries = scopes.registrations.at(kScope).begin()->second.entries;
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].run_at, kRunAtDocumentCreated);
    EXPECT_EQ(entries[0].frame_target, target);
  }
}

// The numbers 64 and 65 below are written out, so they hold only while the scope limit is 64 and
// must change together with it.
TEST(UserContentPolicy, A65thScopeIsRefusedWhileANewRevisionOfAKnownScopePasses) {
  UserContentScopes scopes;
  for (std::uint64_t n = 1; n <= kMaxUserContentPolicyScopes; ++n) {
    ASSERT_TRUE(apply_user_content_policy(scopes, scope_number(n), 1, one_script(1)).result) << n;
  }
  EXPECT_EQ(refusal_of(apply_user_content_policy(scopes, scope_number(65), 1, one_script(1))), Kind::TooManyScopes);
  // Unlike a refusal for its scripts, a refusal for the number of scopes records no revision. The
  // table of revisions thus cannot grow past the bound through refused keys.
  EXPECT_FALSE(scopes.revisions.contains(scope_number(65)));
  // Scope 64 already has its place, so its revision 2 needs no new one and passes although the
  // table is full.
  EXPECT_EQ(refusal_of(apply_user_content_policy(scopes, scope_number(64), 2, one_script(1))), std::nullopt);
  // Another owner with a known scope is another scope.
  EXPECT_EQ(refusal_of(apply_user_content_policy(scopes, {Ulid{0, 2}, Ulid{0, 1}}, 1, one_script(1))),
            Kind::TooManyScopes);
}

TEST(UserContentPolicy, TheProcessTotalMayReach64MiBButNotOneByteMore) {
  // 15 scopes of two full-size scripts (one shared source, so the test holds 2 MiB however much is charged), then a
  // 16th that brings the total to the byte.
  const auto full = shared_text(kUserScriptMaxSourceBytes);
  // The charge counts each entry's source in full, even where two entries share one text. The
  // overhead is added once per script.
  const std::uint64_t full_charge = 2 * (kUserScriptMaxSourceBytes + kScriptOverhead);
  const std::uint64_t others = 15 * full_charge;
  // Room for the 32nd script's source. With sources of 2 MiB, 30 scripts take 60 MiB and the 31st
  // takes 2 MiB, which leaves 2 MiB of the 64. The overheads of all 32 scripts come off that: 30
  // within the other scopes, one with the 31st script and one for the last itself.
  const std::uint64_t last_bytes =
      kMaxProcessUserContentBytes - others - (kUserScriptMaxSourceBytes + kScriptOverhead) - kScriptOverhead;
  // The last script must fit the limit for a single source, or it would be refused for its own
  // size and the budget would not be tested. A subtraction above that wrapped below zero would
  // also fail here, as a huge number.
  ASSERT_LE(last_bytes, kUserScriptMaxSourceBytes);
  struct Case {
    const char* name;
    std::uint64_t last;
    std::optional<Kind> refusal;
  };
  const Case cases[] = {
      {"exactly 64 MiB", last_bytes, std::nullopt},
      {"64 MiB and one byte", last_bytes + 1, Kind::ProcessBudgetExceeded},
  };
  for (const Case& c : cases) {
    UserContentScopes scopes;
    // Each of these scopes must be accepted, otherwise the total before the 16th scope would be
    // too low and the edge would lie elsewhere.
    for (std::uint64_t n = 1; n <= 15; ++n) {
      ASSERT_TRUE(
          apply_user_content_policy(scopes, scope_number(n), 1, {{script_of(full, 1), script_of(full, 2)}, {}}).result);
    }
    const UserContentSet last{{script_of(full, 1), script_of(shared_text(c.last), 2)}, {}};
    const auto settlement = apply_user_content_policy(scopes, scope_number(16), 1, last);
    EXPECT_EQ(refusal_of(settlement), c.refusal) << c.name;
    // The revision is recorded in both cases, so the budget is checked after the revision has been
    // taken.
    EXPECT_EQ(scopes.revisions.at(scope_number(16)), 1u) << c.name;
    // A refused first policy leaves no charge entry at all, not an entry of 0.
    EXPECT_EQ(scopes.charges.contains(scope_number(16)), !c.refusal) << c.name;
  }
  // A scope's own old charge is replaced, not added: the full table takes a new revision of the same size.
  UserContentScopes scopes;
  // Fills the budget to the last byte again, with the shorter script in scope 16.
  for (std::uint64_t n = 1; n <= 16; ++n) {
    const UserContentSet content{{script_of(full, 1), script_of(n == 16 ? shared_text(last_bytes) : full, 2)}, {}};
    ASSERT_TRUE(apply_user_content_policy(scopes, scope_number(n), 1, content).result) << n;
  }
  // Scope 3 swaps a charge for an equal one, so the total stays at exactly 64 MiB. Counting the
  // old and new charges together would add over 4 MiB and refuse the policy.
  EXPECT_EQ(
      refusal_of(apply_user_content_policy(scopes, scope_number(3), 2, {{script_of(full, 1), script_of(full, 2)}, {}})),
      std::nullopt);
}

// The three policies run in this order because the second needs the first: repeating revision 5 is
// refused while the content of the first is still registered. The third uses another scope, so its
// refusal finds nothing to keep.
TEST(UserContentPolicy, EachOutcomeBecomesOneSettlementOfItsScope) {
  UserContentScopes scopes;
  const auto applied = apply_user_content_policy(scopes, kScope, 5, one_script(10));
  const auto retained = apply_user_content_policy(scopes, kScope, 5, one_script(10));
  const auto unavailable = apply_user_content_policy(scopes, scope_number(9), 1, one_script(0));
  struct Case {
    const char* name;
    const UserContentPolicySettlement& settlement;
    UserContentOutcomeKind kind;
    // Only an applied policy has a generation here; both kinds of refusal give 0. The revision
    // that was asked for is in the settlement's own generation field, checked separately below.
    std::uint64_t generation;  // of the outcome
    std::string failure;
    std::optional<std::uint64_t> previous_charge;
  };
  const Case cases[] = {
      {"applied", applied, UserContentOutcomeKind::Applied, 5, "", std::nullopt},
      {"refused with earlier content kept", retained, UserContentOutcomeKind::Retained, 0, "StaleGeneration",
       10 + kScriptOverhead},
      {"refused without earlier content", unavailable, UserContentOutcomeKind::Unavailable, 0,
       debug_text(unavailable.result.error()), std::nullopt},
  };
  for (const Case& c : cases) {
    const EngineEvent event = user_content_settlement_event(c.settlement);
    ASSERT_EQ(event.kind(), EngineEventKind::UserContentSettled) << c.name;
    const auto* settlement = event.as<UserContentSettlement>();
    ASSERT_NE(settlement, nullptr) << c.name;
    // This is the requested revision even after a refusal: 5 for the retained case and 1 for the
    // unavailable one.
    EXPECT_EQ(settlement->generation, c.settlement.revision) << c.name;
    EXPECT_EQ(settlement->outcome.kind, c.kind) << c.name;
    EXPECT_EQ(settlement->outcome.generation, c.generation) << c.name;
    EXPECT_EQ(settlement->outcome.failure, c.failure) << c.name;
    EXPECT_EQ(settlement->scope, ids::ProfileId(c.settlement.key.scope)) << c.name;
    EXPECT_EQ(settlement->owner, c.settlement.key.owner) << c.name;
    // The charge of the earlier content is given only when that content was kept. The first policy
    // of a scope has no earlier charge, even when it is applied.
    EXPECT_EQ(settlement->previous_charge, c.previous_charge) << c.name;
  }
  // The case above compares the failure with the output of the same function, so the form of the
  // text is pinned here.
  EXPECT_TRUE(debug_text(unavailable.result.error()).starts_with("Scripts(["));
}

// The port's task through the body: the settlement reaches the host's event sink, the port's charge is settled only
// when the content was registered, and other operations pass on.
TEST(UserContentPolicyBodies, TheTaskAnswersThroughTheHostsSinkAndSettlesThePortsChargeOnlyWhenApplied) {
  // Stands behind the policy bodies and notes the operations that are handed on to it.
  struct Recorder final : PortTaskBodies {
    void run_port_task(EngineHost&, PortTask& task) override { operations.push_back(task.operation); }
    std::vector<std::uint8_t> operations;
  };
  auto others = std::make_shared<Recorder>();
  auto bodies = std::make_shared<UserContentPolicyBodies>(others);
  std::vector<EngineEvent> heard;
  PreparedHostInputs inputs;
  inputs.port_tasks = bodies;
  // The sink holds a reference to the list of events, which is declared before the host and so
  // outlives it.
  inputs.wiring.events = [&heard](EngineEvent event, std::optional<ViewLiveFlag>) {
    heard.push_back(std::move(event));
  };
  EngineHost host(std::move(inputs));
  auto ledger = std::make_shared<UserContentLedger>();
  const ViewKey profile{3, 4};
  // The helper enters a charge of 64 bytes into the ledger and puts it in the task. The task is
  // destroyed when the lambda returns, before the checks lock the ledger.
  const auto run = [&](std::uint64_t revision, UserContentSet content) {
    PortTask task = user_content_tasks::user_content_task(ledger, 7, profile, revision, std::move(content));
    host.port_tasks()->run_port_task(host, task);
  };
  struct Case {
    const char* name;
    std::uint64_t revision;
    std::size_t bytes;
    UserContentOutcomeKind outcome;
    bool profile_kept;  // the port's ledger keeps the profile charged
  };
  // Both cases use one host and the same revision, which is what makes the second stale. Its
  // earlier content is still there, so the outcome is Retained.
  const Case cases[] = {
      {"applied", 2, 10, UserContentOutcomeKind::Applied, true},
      {"stale", 2, 10, UserContentOutcomeKind::Retained, false},
  };
  for (const Case& c : cases) {
    heard.clear();
    run(c.revision, one_script(c.bytes));
    ASSERT_EQ(heard.size(), 1u) << c.name;
    const auto* settlement = heard[0].as<UserContentSettlement>();
    ASSERT_NE(settlement, nullptr) << c.name;
    EXPECT_EQ(settlement->outcome.kind, c.outcome) << c.name;
    EXPECT_EQ(settlement->owner, (Ulid{0, 7})) << c.name;
    EXPECT_EQ(settlement->scope, ids::ProfileId(Ulid{3, 4})) << c.name;
    // The lock lasts until the end of the iteration and is gone before the next task enters its
    // charge under the same mutex.
    std::lock_guard lock(ledger->mutex);
    // Nothing stays pending after either outcome. What differs is the profile, which the helper
    // inserted with the charge: it stays when the content was applied and is taken out when it was
    // refused.
    EXPECT_TRUE(ledger->pending.empty()) << c.name;
    EXPECT_EQ(ledger->bytes, 0u) << c.name;
    EXPECT_FALSE(ledger->closed) << c.name;
    EXPECT_EQ(ledger->profiles.contains(profile), c.profile_kept) << c.name;
    // Removes the profile kept by the applied case, so that the stale case begins without one and
    // its result depends on its own task alone.
    ledger->profiles.clear();
  }
  // Owner 7 and profile {3, 4} from the task have become the host's key for the scope.
  EXPECT_EQ(host.user_content_scopes().revisions.at(kScope), 2u);
  // Operation 21 is not the policy operation. The recorder ends with exactly this one entry, which
  // also shows that the two policy tasks were not passed on.
  PortTask other{21, {}, std::nullopt};
  host.port_tasks()->run_port_task(host, other);
  EXPECT_EQ(others->operations, std::vector<std::uint8_t>{21});
}

}  // namespace user_content_policy_test
