// The ledger opened from a sealed run manifest: what lands where in its config, how the grants it holds as sealed read
// as each context's grant, which context each grant is leased to, and a manifest changed after sealing refused.

#include "nomvel/agentic/agent_policy/manifest_ledger.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent_policy/ledger_fixture.hpp"

namespace nomvel::agentic::agent_policy {
namespace manifest_ledger_test {

using core::Ulid;
using ledger_fixture::id_of;
using ledger_fixture::kOwner;
using ledger_fixture::parsed;

constexpr std::uint64_t kStart = 1'700'000'000'000;
// One hour after the start, in milliseconds.
constexpr std::uint64_t kEnd = kStart + 3'600'000;
const std::string kShop = "https://shop.example.com/";
const std::string kNews = "https://news.example.org/";
const RunIdentity kRun{.ids = {7, 8, 9}};

// Profile 0xB0, source 8 and the shop address are fixed; callers vary the context and the limits.
// The expiry falls one second before the run's end, so the config test can tell the two times
// apart.
observation::RunGrant grant(std::uint64_t context, observation::RunBudgetLimits limits) {
  auto made = observation::make_run_grant({Ulid{0, 0xB0}}, {Ulid{0, 8}}, {parsed(kShop)}, 1, 3);
  EXPECT_TRUE(made);
  // A failed build is reported by the EXPECT above, and the empty grant lets the helper return
  // without dereferencing an error.
  observation::RunGrant out = made.value_or(observation::RunGrant{});
  out.context_id = Ulid{0, context};
  out.limits = limits;
  out.expiry_ms = kEnd - 1000;
  return out;
}

// Builds equal contents on each call, which lets tests compare a config or an opened ledger with
// one derived from a second call.
observation::RunManifest manifest() {
  // The flow's first address and source, the shop and 8, are what the config must show as url and
  // source_key; its empty fourth field must come out as the empty effect source.
  const observation::AuthorityEntry flow{parsed(kShop), Ulid{0, 8}, parsed(kNews), std::nullopt, 1, 0x02};
  // The run's authority is wider than either grant: it also lists the empty source and the news
  // address, so the tests can tell a grant's lists from the run's.
  auto authority = observation::make_run_authority({Ulid{0, 0xB0}}, {std::nullopt, Ulid{0, 8}},
                                                   {parsed(kShop), parsed(kNews)}, 1, 0x43, {flow});
  EXPECT_TRUE(authority);
  // Given in the reverse of their order: sealing sorts them by context.
  observation::RunGrant routed = grant(12, {.a = 900, .b = 90, .c = 9, .d = 1});
  routed.routes = std::vector<url::Url>{parsed(kShop + "a"), parsed(kShop + "b")};
  auto site = observation::site_scope_from_url(parsed(kShop), 8);
  EXPECT_TRUE(site);
  // Context 11 gets a scope and no routes, context 12 routes and no scope, so each grant shows the
  // other's absent case.
  auto scoped = observation::attach_navigation_scope(grant(11, {.a = 1000, .b = 100, .c = 30, .d = 1}), *site);
  EXPECT_TRUE(scoped);
  // Together the grants stay within the run's limits: 30 + 9 = 39 of 40 for c, and 1 + 1 = 2 of 2
  // for d.
  auto sealed = observation::seal_run_manifest(
      Ulid{5, 5}, Ulid{6, 6}, *authority, {.a = 5000, .b = 2000, .c = 40, .d = 2}, kStart, kEnd, {routed, *scoped});
  EXPECT_TRUE(sealed);
  return sealed.value_or(observation::RunManifest{});
}

TEST(ManifestLedger, TheManifestsAuthorityAndGrantsBecomeTheConfig) {
  const RunLedgerConfig config = run_ledger_config_of(manifest(), kRun, kOwner);
  EXPECT_EQ(config.run, kRun);
  EXPECT_EQ(config.owner_id, kOwner);
  // The manifest's a, b and c become tokens, cost and operations.
  EXPECT_EQ(config.limits, (RunBudgetLimits{.tokens = 5000, .cost = 2000, .operations = 40}));
  EXPECT_EQ(config.not_before_ms, kStart);
  EXPECT_EQ(config.deadline_ms, kEnd);
  EXPECT_EQ(config.allowed_profiles, std::vector<Id128>{id_of(0xB0)});
  EXPECT_EQ(config.allowed_sources, (std::vector<SourceKey>{std::nullopt, SourceKey{8}}));
  // The authority was given the shop first; "news" sorts ahead because 'n' is below 's'.
  EXPECT_EQ(config.allowed_urls, (std::vector<std::string>{kNews, kShop}));  // bytewise
  EXPECT_EQ(config.sensitivity_ceiling, 1);
  EXPECT_EQ(config.permitted_effects, 0x43);
  EXPECT_EQ(config.data_flows, (std::vector<DataFlowAllowance>{{.url = kShop,
                                                                .source_key = 8,
                                                                .effect_source_key = std::nullopt,
                                                                .max_sensitivity = 1,
                                                                .effect_classes = 0x02}}));

  // The grants are the manifest's own records, read through the ledger's mapping.
  EXPECT_EQ(config.grants, manifest().grants);
  // Stops the test here if a grant is absent, since both are indexed below.
  ASSERT_EQ(config.grants.size(), 2u);
  // Context 11 comes first although it was passed to sealing second.
  const ContextGrant& scoped = config.grants[0];
  EXPECT_EQ(grant_key_of(scoped), 11u);
  EXPECT_EQ(grant_limits(scoped), (RunBudgetLimits{.tokens = 1000, .cost = 100, .operations = 30}));
  EXPECT_EQ(scoped.expiry_ms, kEnd - 1000);
  EXPECT_TRUE(grant_lists_profile(scoped, id_of(0xB0)));
  EXPECT_FALSE(grant_lists_profile(scoped, id_of(0xB1)));
  EXPECT_TRUE(grant_lists_source(scoped, SourceKey{8}));
  // The run allows the empty source, but this grant lists just 8, so the grant's own list decides.
  // The news address below is refused likewise.
  EXPECT_FALSE(grant_lists_source(scoped, std::nullopt));
  EXPECT_TRUE(grant_lists_url(scoped, kShop));
  EXPECT_FALSE(grant_lists_url(scoped, kNews));
  EXPECT_EQ(scoped.level, 1);
  EXPECT_EQ(scoped.flags, 3);
  EXPECT_FALSE(plan_address(scoped, 0));
  ASSERT_TRUE(scoped.scope);
  EXPECT_EQ(scoped.scope->kind, observation::kScopeKindSite);
  EXPECT_EQ(scoped.scope->start.href(), kShop);

  const ContextGrant& routed = config.grants[1];
  EXPECT_EQ(grant_key_of(routed), 12u);
  EXPECT_FALSE(routed.scope);
  EXPECT_EQ(plan_address(routed, 0), kShop + "a");
  EXPECT_EQ(plan_address(routed, 1), kShop + "b");
  // Two routes give indexes 0 and 1; an index past the end yields no address.
  EXPECT_FALSE(plan_address(routed, 2));
}

TEST(ManifestLedger, EachGrantIsLeasedToItsContextAndASealBrokenAfterwardsOpensNothing) {
  auto opened = open_run_ledger(manifest(), kRun, kOwner);
  ASSERT_TRUE(opened);
  ASSERT_EQ(opened->leases.size(), 2u);
  // A sealed grant names its own context, so context and grant key are the same number in each
  // lease.
  EXPECT_EQ(opened->leases[0], (ContextLease{.context_id = 11, .grant_key = 11}));
  EXPECT_EQ(opened->leases[1], (ContextLease{.context_id = 12, .grant_key = 12}));
  // The remaining budgets come from the context's own grant, 9 calls and 1000 tokens, not from the
  // run's 40 and 5000.
  EXPECT_EQ(remaining_call_budget(*opened, 12), 9u);
  EXPECT_EQ(remaining_token_budget(*opened, 11), 1000u);
  EXPECT_EQ(opened->config, run_ledger_config_of(manifest(), kRun, kOwner));

  // Each row changes one value in a different part of the sealed manifest and leaves the seal as
  // it was.
  const struct {
    const char* name;
    void (*spoil)(observation::RunManifest&);
  } changed[] = {
      {"a grant's expiry", [](observation::RunManifest& m) { m.grants[0].expiry_ms += 1; }},
      {"a grant's flags", [](observation::RunManifest& m) { m.grants[1].flags = 0x7F; }},
      {"the run's limits", [](observation::RunManifest& m) { m.limits.a += 1; }},
      {"the authority's addresses", [](observation::RunManifest& m) { m.authority.addresses.pop_back(); }},
  };
  for (const auto& row : changed) {
    // A fresh manifest for each row keeps the changes from adding up, so a refusal belongs to that
    // row's change alone.
    observation::RunManifest altered = manifest();
    row.spoil(altered);
    EXPECT_EQ(open_run_ledger(altered, kRun, kOwner), std::unexpected(PolicyRefusal::Lease)) << row.name;
  }
}

}  // namespace manifest_ledger_test
}  // namespace nomvel::agentic::agent_policy
