/*
 * Exercises the path from a run authority through grants to a sealed manifest and its digest. The
 * helpers build an authority and a grant that fit each other; the tests then depart from that fit
 * and compare the refusal number. Acceptance is written as 10 in the tables, so one column of
 * numbers covers both outcomes. Lookup and digest are tested on manifests that sealing has already
 * accepted.
 */
#include "nomvel/agentic/observation/run_grants.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace run_grants_test {

using namespace nomvel::agentic::observation;
using nomvel::core::Ulid;
namespace url = nomvel::url;

// The parse result is dereferenced unchecked, so the text must be a valid address. kAddresses
// calls this during static initialisation, before a test could report a failure.
url::Url at(std::string_view text) { return *url::parse(text); }

constexpr std::uint64_t kStart = 1'700'000'000'000;
const std::vector<url::Url> kAddresses = {at("https://shop.example.com/"), at("https://news.example.org/")};

// The flags 0x43 are the bits 0x01, 0x02 and 0x40. Grant flags 1 and 3 lie within them, while 0x04
// does not.
RunAuthority authority() {
  return *make_run_authority({Ulid{0, 1}, Ulid{0, 2}}, {std::nullopt, Ulid{9, 9}}, kAddresses, 1, 0x43, {});
}

// The context splits into a pair, so 0x0302 becomes Ulid{3, 0x0302}. A failed make_run_grant is
// reported but does not end the test, since value_or supplies a default grant.
RunGrant grant(std::uint64_t context, OptionalId optional = std::nullopt, std::uint8_t flags = 1) {
  auto made = make_run_grant({Ulid{0, 1}}, {optional}, {kAddresses[0]}, 0, flags);
  EXPECT_TRUE(made.has_value());
  RunGrant g = made.value_or(RunGrant{});
  g.context_id = Ulid{context >> 8, context};
  g.limits = RunBudgetLimits{10, 20, 30, 4};
  g.expiry_ms = kStart + 1000;
  return g;
}

const RunBudgetLimits kRunLimits{100, 200, 300, 8};

// Folds success into 10 so that a caller can compare one number, as the authority table does too.
std::uint8_t seal_code(std::vector<RunGrant> grants, std::uint64_t end = kStart + 60'000) {
  const auto sealed = seal_run_manifest(Ulid{5, 5}, Ulid{6, 6}, authority(), kRunLimits, kStart, end, grants);
  return sealed ? 10 : sealed.error();
}

TEST(RunGrants, SetsAndAuthorityRefuseInOrder) {
  std::vector<url::Url> thirty_two;
  for (int i = 0; i < 33; ++i) thirty_two.push_back(at("https://a" + std::to_string(i) + ".test/"));
  std::vector<url::Url> thirty_three = thirty_two;
  // The copy was taken while the list held 33, so this leaves 32 here and 33 there.
  thirty_two.pop_back();
  const AuthorityEntry outside{at("https://other.test/"), std::nullopt, kAddresses[0], std::nullopt, 0, 0};
  // The table builds its authorities with 0x03, which does not contain 0x80.
  const AuthorityEntry above{kAddresses[0], std::nullopt, kAddresses[1], std::nullopt, 0, 0x80};
  const AuthorityEntry fine{kAddresses[0], std::nullopt, kAddresses[1], std::nullopt, 1, 0x01};
  struct Case {
    const char* name;
    std::vector<Ulid> ids;
    std::vector<OptionalId> optional;
    std::vector<url::Url> addresses;
    std::uint8_t level;
    std::vector<AuthorityEntry> entries;
    std::uint8_t code;
  };
  const std::vector<Case> cases = {
      {"no ids", {}, {std::nullopt}, kAddresses, 0, {}, 1},
      {"five ids", {Ulid{0, 1}, Ulid{0, 2}, Ulid{0, 3}, Ulid{0, 4}, Ulid{0, 5}}, {std::nullopt}, kAddresses, 0, {}, 2},
      {"repeated id", {Ulid{0, 1}, Ulid{0, 1}}, {std::nullopt}, kAddresses, 0, {}, 3},
      {"no optional", {Ulid{0, 1}}, {}, kAddresses, 0, {}, 4},
      {"two absent", {Ulid{0, 1}}, {std::nullopt, std::nullopt}, kAddresses, 0, {}, 6},
      {"no address", {Ulid{0, 1}}, {std::nullopt}, {}, 0, {}, 7},
      {"32 addresses", {Ulid{0, 1}}, {std::nullopt}, thirty_two, 0, {}, 10},
      {"33 addresses", {Ulid{0, 1}}, {std::nullopt}, thirty_three, 0, {}, 8},
      {"repeated address", {Ulid{0, 1}}, {std::nullopt}, {kAddresses[0], kAddresses[0]}, 0, {}, 9},
      {"level 2", {Ulid{0, 1}}, {std::nullopt}, kAddresses, 2, {}, 12},
      {"repeated entry", {Ulid{0, 1}}, {std::nullopt}, kAddresses, 1, {fine, fine}, 14},
      {"entry outside", {Ulid{0, 1}}, {std::nullopt}, kAddresses, 1, {outside}, 15},
      {"entry above", {Ulid{0, 1}}, {std::nullopt}, kAddresses, 1, {above}, 16},
      {"entry", {Ulid{0, 1}}, {std::nullopt}, kAddresses, 1, {fine}, 10},
  };
  for (const Case& c : cases) {
    const auto made = make_run_authority(c.ids, c.optional, c.addresses, c.level, 0x03, c.entries);
    EXPECT_EQ(made ? 10 : made.error(), c.code) << c.name;
  }
  // The same entry twice already gives 14, so 13 shows that the count is tested before repetition.
  std::vector<AuthorityEntry> sixty_five(65, fine);
  EXPECT_EQ(make_run_authority({Ulid{0, 1}}, {std::nullopt}, kAddresses, 1, 3, sixty_five).error(), 13);
}

TEST(RunGrants, SealingChecksWindowCountsAndBounds) {
  // The longest window is one day, 86,400,000 ms inclusive. A window that ends where it starts
  // gets the same refusal as one that is a millisecond too long.
  EXPECT_EQ(seal_code({grant(1)}, kStart + 86'400'000), 10);
  EXPECT_EQ(seal_code({grant(1)}, kStart + 86'400'001), 20);
  EXPECT_EQ(seal_code({grant(1)}, kStart), 20);
  EXPECT_EQ(seal_code({}), 21);
  // Contexts 1 to 65 differ, so the count is what refuses; 64 grants still seal.
  std::vector<RunGrant> many;
  for (std::uint64_t i = 1; i <= 65; ++i) many.push_back(grant(i));
  EXPECT_EQ(seal_code(many), 22);
  many.pop_back();
  EXPECT_EQ(seal_code(many), 10);
  // The equal contexts are not neighbours, so comparing adjacent grants in the given order would
  // miss them.
  EXPECT_EQ(seal_code({grant(1), grant(2), grant(1)}), 23);
  EXPECT_EQ(seal_code({grant(2), grant(1), grant(2)}), 23);

  // The two ends differ: an expiry equal to the start is refused, one equal to the end is
  // accepted.
  RunGrant expired = grant(1);
  expired.expiry_ms = kStart;
  EXPECT_EQ(seal_code({expired}), 25);
  RunGrant at_end = grant(1);
  at_end.expiry_ms = kStart + 60'000;
  EXPECT_EQ(seal_code({at_end}), 10);
  RunGrant over_budget = grant(1);
  over_budget.limits.d = 9;
  EXPECT_EQ(seal_code({over_budget}), 24);
  // Budget, flag and identifier share code 24, so the number does not tell which bound was passed.
  RunGrant foreign_flag = grant(1, std::nullopt, 0x04);
  EXPECT_EQ(seal_code({foreign_flag}), 24);
  RunGrant foreign_id = grant(1);
  foreign_id.ids = {Ulid{7, 7}};
  EXPECT_EQ(seal_code({foreign_id}), 24);
}

TEST(RunGrants, ScopesAttachOnlyToFittingGrants) {
  const NavigationScope web = *public_web_scope_from_url(at("https://shop.example.com/a"), 4, 2);
  const NavigationScope site = *site_scope_from_url(at("https://shop.example.com/a"), 4);
  // The web scope refuses a grant with an optional identifier or with flags 3. The site scope
  // takes both, and also 0x23, but not 0x43.
  EXPECT_TRUE(attach_navigation_scope(grant(1), web));
  EXPECT_FALSE(attach_navigation_scope(grant(1, Ulid{9, 9}), web));
  EXPECT_FALSE(attach_navigation_scope(grant(1, std::nullopt, 3), web));
  EXPECT_TRUE(attach_navigation_scope(grant(1, Ulid{9, 9}, 3), site));
  EXPECT_TRUE(attach_navigation_scope(grant(1, Ulid{9, 9}, 0x23), site));
  EXPECT_FALSE(attach_navigation_scope(grant(1, Ulid{9, 9}, 0x43), site));
  RunGrant elsewhere = grant(1);
  elsewhere.addresses = {kAddresses[1]};
  EXPECT_FALSE(attach_navigation_scope(elsewhere, web));
  RunGrant routed = grant(1);
  routed.routes = std::vector<url::Url>{kAddresses[0]};
  EXPECT_FALSE(attach_navigation_scope(routed, web));
  // A grant that already carries a scope refuses a second one, even an equal one.
  EXPECT_FALSE(attach_navigation_scope(*attach_navigation_scope(grant(1), web), web));
}

TEST(RunGrants, LookupByContextIdentifier) {
  const auto sealed = seal_run_manifest(Ulid{5, 5}, Ulid{6, 6}, authority(), kRunLimits, kStart, kStart + 60'000,
                                        {grant(0x0302), grant(0x0201), grant(0x0301)});
  ASSERT_TRUE(sealed);
  for (std::uint64_t context : {0x0201u, 0x0301u, 0x0302u}) {
    // The halves are passed in the reverse of the Ulid's order: for Ulid{2, 0x0201} the call gives
    // 0x0201 first and then 2.
    const RunGrant* found = find_entry_by_id_pair(sealed->grants, context, context >> 8);
    ASSERT_NE(found, nullptr) << context;
    EXPECT_EQ(found->context_id, (Ulid{context >> 8, context}));
  }
  // 0x0201 is sealed with first half 2, so one matching half is not enough.
  EXPECT_EQ(find_entry_by_id_pair(sealed->grants, 0x0201, 3), nullptr);
  EXPECT_EQ(find_entry_by_id_pair({}, 1, 0), nullptr);
}

std::string hex(const ManifestDigest& digest) {
  std::string out;
  // The high half of the byte comes first: 0x7d gives 7, then 13, which is "d".
  for (std::uint8_t b : digest) out += "0123456789abcdef"[b >> 4], out += "0123456789abcdef"[b & 15];
  return out;
}

TEST(RunGrants, ManifestDigest) {
  RunGrant routed = grant(1);
  routed.routes = std::vector<url::Url>{at("https://shop.example.com/start"), at("https://shop.example.com/next")};
  RunGrant other_route = routed;
  other_route.routes->back() = at("https://shop.example.com/else");
  RunGrant web = *attach_navigation_scope(grant(2), *public_web_scope_from_url(at("https://shop.example.com/a"), 4, 2));
  RunGrant site =
      *attach_navigation_scope(grant(3, Ulid{9, 9}, 3), *site_scope_from_url(at("https://shop.example.com/"), 5));
  RunGrant ruled = grant(4, Ulid{9, 9}, 3);
  // Assigned directly, so the checks of attach_navigation_scope do not run for this grant.
  ruled.scope = *rule_scope_from_url(at("https://shop.example.com/p"), 5);
  const auto seal = [&](std::vector<RunGrant> grants) {
    return seal_run_manifest(Ulid{5, 5}, Ulid{6, 6}, authority(), kRunLimits, kStart, kStart + 60'000, grants);
  };
  // The four grants have contexts 1 to 4. Giving them in another order must not change the digest,
  // while changing one route must.
  const auto a = seal({routed, web, site, ruled});
  const auto b = seal({ruled, site, routed, web});
  const auto c = seal({other_route, web, site, ruled});
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(a->digest, b->digest);
  EXPECT_NE(a->digest, c->digest);
  EXPECT_EQ(a->digest, run_manifest_digest(*a));
  // A rule-5 scope is written as 6 and a rule-6 scope as 5: changing one scope's rule between them changes the
  // digest exactly as swapping the translation would.
  RunGrant ruled_six = ruled;
  ruled_six.scope->rule = 6;
  EXPECT_NE(seal({routed, web, site, ruled_six})->digest, a->digest);
  // Pinned: any change to the byte layout of any block changes what every sealed manifest is identified by.
  EXPECT_EQ(hex(a->digest), "7d584277308fe3fa73abe2913ed34ab025728ac4646f51bfd7545934c4f8319d");
}

}  // namespace run_grants_test
