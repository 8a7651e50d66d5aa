// The per-profile content policy against the real shell state, mailbox and timer tables. The compiler's completions
// and the store's site-preference loads are called on threads of their own, as the service and the storage actor
// call them, and reach the shell through its mailbox (messages 155 and 156); the start-up protection's deadline is
// taken from the real timer tables after the manual clock moved.

#include "nomvel/app/shell/content_policy.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fake_engine.hpp"
#include "nomvel/app/actor/mailbox.hpp"
#include "nomvel/app/actor/shared_state.hpp"
#include "nomvel/app/actor/timer.hpp"
#include "nomvel/app/shell/blocker_sites.hpp"
#include "nomvel/app/shell/shell_thread.hpp"
#include "nomvel/core/blocker/site_settings.hpp"
#include "nomvel/platform/fakes.hpp"
#include "shell_fixture.hpp"

namespace nomvel::app {
namespace content_policy_test {

using core::ids::ProfileId;
using ipc::OperationOutcome;
using ipc::OperationReason;
using test_support::FakeEngine;
using test_support::item_id;
using test_support::kProfileA;
using test_support::kProfileB;
using Phase = PolicyPhase;
namespace fail = policy_failure;

template <class F>
void on_another_thread(F&& f) {
  std::thread thread(std::forward<F>(f));
  thread.join();
}

// Answers each compile request with its scripted byte and keeps every completion for the test to call.
struct ScriptedCompiler : ContentPolicyService {
  std::uint8_t compile_profile_policy(ProfileId profile, std::uint64_t ticket, std::uint8_t enabled,
                                      PolicyCompileCompletion completion) override {
    requests.push_back({profile, ticket, enabled});
    completions.push_back(std::move(completion));
    return answer;
  }
  struct Request {
    ProfileId profile;
    std::uint64_t ticket = 0;
    std::uint8_t enabled = 0;
  };
  std::uint8_t answer = kCompileAccepted;
  std::vector<Request> requests;
  std::vector<PolicyCompileCompletion> completions;
};

struct PreferenceStore : AppStorePort {
  bool load_blocker_site_preferences(ProfileId, BlockerSitesLoadReply reply) override {
    load_reply = std::move(reply);
    return true;
  }
  BlockerSitesLoadReply load_reply;
};

struct PolicyHooks : ContentPolicyHooks, BlockerSiteHooks {
  BlockerSiteHooks& status() override { return *this; }
  void refresh_blocker_status(ShellState&) override { ++published; }
  void create_held_views(ShellState&, ProfileId profile, std::deque<HeldViewRequest> views) override {
    for (const auto& view : views) created.emplace_back(profile, view);
  }
  int published = 0;
  std::vector<std::pair<ProfileId, HeldViewRequest>> created;
};

PolicyCompilation compiled(std::uint8_t enabled) {
  PolicyCompilation compilation;
  compilation.enabled = enabled;
  compilation.coverage.accepted_rules = 12;
  compilation.artifacts[0] = std::make_shared<const int>(1);
  return compilation;
}

struct ContentPolicy : ::testing::Test {
  ContentPolicy() {
    fixture.add_tab(1);
    EXPECT_TRUE(core::profiles_insert(fixture.shell.profiles, core::ProfileRecord{kProfileA, "A"}));
    state.tables = std::move(fixture.shell);
    state.ports.engine = engine;
    engine->items = &state.tables.items;
    state.ports.store = store;
    state.ports.content_policy = compiler;
    state.actor_core = std::make_shared<ShellSharedState>(clock);
  }

  ProfilePolicy& policy(ProfileId profile = kProfileA) { return *profile_policy(state, profile); }
  const PolicyStatus& status() { return policy().status; }

  void settle(std::uint64_t ticket, std::uint8_t kind, std::uint8_t error, std::uint64_t confirmed) {
    settle_native_policy(state, hooks, kProfileA, ticket, {kind, error, confirmed});
  }
  // The allow-all policy in force (ticket 1): the engine took it and settled it.
  void allow_all_in_force(bool stored_enabled = false) {
    ASSERT_TRUE(register_profile_policy(state, kProfileA, stored_enabled));
    ASSERT_TRUE(ensure_profile_policy(state, hooks, kProfileA));
    settle(1, 0, 0, 1);
  }
  // The next message in the mailbox reaches its taker.
  void take_next_message() {
    ShellMessage message = recv_shell_message(*state.actor_core);
    const ProfileId profile(ulid_of_timer_key(message.bytes16(16)));
    if (message.kind() == kBlockerSiteReplyKind) {
      take_blocker_site_reply(state, hooks, message);
    } else {
      ASSERT_EQ(message.kind(), kPolicyCompiledKind);
    }
    take_policy_compilation(state, hooks, profile);
  }
  void store_loads(bool loaded) {
    ASSERT_TRUE(store->load_reply);
    on_another_thread([&] {
      std::exchange(store->load_reply, {})(loaded ? std::make_shared<const core::blocker::SitePreferencesWire>()
                                                  : nullptr);
    });
    take_next_message();
    // The loaded preferences go to the engine as the site controls' own policy, whose answer wakes the shell again.
    if (loaded) take_next_message();
  }
  // The last compile request's completion answers on the service's thread.
  void compiler_answers(PolicyCompileOutcome outcome, bool wakes = true) {
    ASSERT_FALSE(compiler->completions.empty());
    auto completion = std::move(compiler->completions.back());
    compiler->completions.pop_back();
    on_another_thread([&] { completion(std::move(outcome)); });
    if (wakes) take_next_message();
  }
  // From the allow-all policy to the enabled one handed to the engine (ticket 2, retaining 1).
  void enabled_installing(bool stored_enabled = false) {
    allow_all_in_force(stored_enabled);
    if (!stored_enabled) {
      policy().wanted_enabled = 1;
      advance_profile_policy(state, hooks, kProfileA);
    }
    store_loads(true);
    compiler_answers(compiled(1));
  }
  std::optional<ShellMessage> due_timer_message() {
    auto firing = state.actor_core->timer.with([&](TimerDeadlines& d) { return d.take_expired(clock.now()); });
    if (!firing || !*firing) return std::nullopt;
    return timer_message(**firing);
  }

  test_support::ShellTablesFixture fixture;
  platform::ManualClock clock;
  std::shared_ptr<FakeEngine> engine = std::make_shared<FakeEngine>();
  std::shared_ptr<PreferenceStore> store = std::make_shared<PreferenceStore>();
  std::shared_ptr<ScriptedCompiler> compiler = std::make_shared<ScriptedCompiler>();
  PolicyHooks hooks;
  ShellState state;
};

TEST_F(ContentPolicy, TheFirstPolicyIsTheAllowAllOneHandedToTheEngineAtOnce) {
  ASSERT_TRUE(register_profile_policy(state, kProfileA));
  EXPECT_FALSE(register_profile_policy(state, kProfileA));
  EXPECT_EQ(status().phase, Phase::Uninitialized);
  EXPECT_TRUE(ensure_profile_policy(state, hooks, kProfileA));
  // Compiled here (an empty rule set, enabled 0) with budget 3, and installed without waiting for a message.
  EXPECT_TRUE(compiler->requests.empty());
  EXPECT_EQ(engine->rule_policies, (std::vector<FakeEngine::RulePolicy>{{kProfileA, 1, 0}}));
  EXPECT_EQ(status(), (PolicyStatus{Phase::Installing, 3, 0, 0, 1, std::nullopt}));
  EXPECT_EQ(policy().wanted_enabled, kNoEnabled);

  EXPECT_TRUE(ensure_profile_policy(state, hooks, kProfileA));
  EXPECT_EQ(engine->rule_policies.size(), 1u);
  EXPECT_EQ(status().ticket, 1u);

  settle(1, 0, 0, 1);
  EXPECT_EQ(status(), (PolicyStatus{Phase::Ready, 3, 0, 0, 1, std::nullopt}));
  EXPECT_EQ(policy().applied_enabled, 0);
  EXPECT_TRUE(compiler->requests.empty());  // the stored preference is off: nothing more is wanted
  EXPECT_TRUE(policy_admits_views(state, kProfileA));

  // No entry, or no ticket left: not admitted, and the entry stays as it was.
  EXPECT_FALSE(ensure_profile_policy(state, hooks, kProfileB));
  ASSERT_TRUE(register_profile_policy(state, kProfileB));
  state.blocker.policy.next_ticket = kExhaustedTicket;
  EXPECT_FALSE(ensure_profile_policy(state, hooks, kProfileB));
  EXPECT_EQ(policy(kProfileB).status.phase, Phase::Uninitialized);
}

TEST_F(ContentPolicy, ACompilationForAnOlderTicketIsDropped) {
  // A retry took ticket 3 while the refused ticket 2's completion was still out; it answers late, from the
  // service's thread, and changes nothing.
  allow_all_in_force();
  store_loads(true);
  compiler->answer = kCompileRefused;
  policy().wanted_enabled = 1;
  advance_profile_policy(state, hooks, kProfileA);
  ASSERT_EQ(status(), (PolicyStatus{Phase::Failed, 3, fail::kDispatchRejected, 0, 2, 1}));
  auto stale = std::move(compiler->completions.back());
  compiler->completions.clear();
  compiler->answer = kCompileAccepted;
  EXPECT_EQ(retry_profile_policy(state, hooks, kProfileA, 2), answers::kNativePending);
  EXPECT_EQ(status(), (PolicyStatus{Phase::Compiling, 2, 0, 0, 3, 1}));

  on_another_thread([&] { stale(compiled(1)); });
  take_policy_compilation(state, hooks, kProfileA);
  EXPECT_EQ(status(), (PolicyStatus{Phase::Compiling, 2, 0, 0, 3, 1}));
  EXPECT_EQ(engine->rule_policies.size(), 1u);

  compiler_answers(compiled(1));
  EXPECT_EQ(engine->rule_policies.back(), (FakeEngine::RulePolicy{kProfileA, 3, 1}));
  EXPECT_EQ(status(), (PolicyStatus{Phase::Installing, 2, 0, 0, 3, 1}));

}

TEST_F(ContentPolicy, AnExhaustedCounterFailsTheCompileWithoutATicket) {
  allow_all_in_force();
  state.blocker.policy.next_ticket = kExhaustedTicket;
  policy().wanted_enabled = 1;
  advance_profile_policy(state, hooks, kProfileA);
  EXPECT_EQ(status(), (PolicyStatus{Phase::Failed, 0, fail::kTicketsExhausted, 0, kExhaustedTicket, 1}));
  EXPECT_FALSE(state.blocker.policy.next_ticket);
  EXPECT_TRUE(compiler->requests.empty());
  EXPECT_EQ(policy().requested_enabled, 1);
}

}  // namespace content_policy_test
}  // namespace nomvel::app
