#include "nomvel/agentic/observation/delegation_topology.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace delegation_topology_test {

using namespace nomvel::agentic::observation;
using nomvel::core::Ulid;

constexpr std::uint64_t kHigh = 0x0102030405060708;

// Identifiers share their high word, so that a lookup reading the words the wrong way round finds nothing.
ContextId128 context(std::uint64_t low) {
  ContextId128 id{};
  for (int i = 0; i < 8; ++i) {
    id[i] = static_cast<std::uint8_t>(kHigh >> (56 - 8 * i));
    id[8 + i] = static_cast<std::uint8_t>(low >> (56 - 8 * i));
  }
  return id;
}

RunGrant grant(std::uint64_t low, std::uint8_t flags = 0x3) {
  RunGrant g;
  g.ids = {Ulid{0, 1}};
  g.flags = flags;
  g.level = 2;
  g.context_id = Ulid{kHigh, low};
  g.limits = {10, 20, 30, 4};
  g.expiry_ms = 1000;
  return g;
}

RunManifest table(std::vector<RunGrant> grants) {
  RunManifest manifest;
  manifest.digest.fill(0xAB);
  manifest.manifest_id = Ulid{5, 6};
  std::ranges::sort(grants, {}, &RunGrant::context_id);
  manifest.grants = std::move(grants);
  return manifest;
}

DelegationEntry root(std::uint64_t low) { return {std::nullopt, context(low)}; }
DelegationEntry under(std::uint64_t delegator, std::uint64_t low) { return {context(delegator), context(low)}; }

std::string hex(const TopologyDigest& digest) {
  std::string text;
  for (const auto b : digest) text += "0123456789abcdef"[b >> 4], text += "0123456789abcdef"[b & 15];
  return text;
}

TEST(DelegationTopology, DepthsFollowTheDelegationChain) {
  const RunManifest grants = table({grant(1), grant(2), grant(3), grant(4)});
  const auto single = build_delegation_topology(grants, {root(1)});
  ASSERT_TRUE(single.has_value());
  ASSERT_EQ(single->nodes.size(), 1u);
  EXPECT_EQ(single->nodes[0].depth, 0);
  EXPECT_EQ(single->root, context(1));
  EXPECT_EQ(single->manifest_digest, grants.digest);
  EXPECT_EQ(single->manifest_id, grants.manifest_id);

  // Given out of order: the topology lists them by identifier.
  const auto chain = build_delegation_topology(grants, {under(2, 3), root(1), under(1, 2)});
  ASSERT_TRUE(chain.has_value());
  ASSERT_EQ(chain->nodes.size(), 3u);
  for (std::uint8_t i = 0; i < 3; ++i) {
    EXPECT_EQ(chain->nodes[i].id, context(i + 1));
    EXPECT_EQ(chain->nodes[i].depth, i);
  }
  EXPECT_EQ(chain->nodes[2].parent, context(2));
  EXPECT_EQ(topology_node(*chain, context(3)), &chain->nodes[2]);
  EXPECT_EQ(build_delegation_topology(grants, {under(2, 3), root(1), under(1, 2), under(3, 4)}).error(),
            kDelegationTooDeep);
}

TEST(DelegationTopology, RefusalsInTheirOrder) {
  std::vector<RunGrant> many_grants;
  std::vector<DelegationEntry> sixty_five{root(1)};
  for (std::uint64_t i = 1; i <= 65; ++i) many_grants.push_back(grant(i));
  for (std::uint64_t i = 2; i <= 65; ++i) sixty_five.push_back(under(1, i));
  const RunManifest grants = table(many_grants);
  std::vector<DelegationEntry> sixty_four(sixty_five.begin(), sixty_five.end() - 1);

  struct Case {
    const char* name;
    std::vector<DelegationEntry> entries;
    std::uint8_t code;  // 0xAA: built
  };
  const std::vector<Case> cases = {
      {"no entries", {}, kDelegationEmpty},
      {"65 entries", sixty_five, kDelegationTooMany},
      {"64 entries, one level", sixty_four, 0xAA},
      {"a repeated identifier", {root(1), under(1, 2), under(1, 2)}, kDelegationRepeated},
      {"two roots", {root(1), root(2)}, kDelegationRootCount},
      {"no root", {under(2, 1), under(1, 2)}, kDelegationRootCount},
      {"outside the grant table", {root(1), under(1, 99)}, kDelegationNotGranted},
      {"unknown delegator", {root(1), under(7, 2)}, kDelegationUnknownDelegator},
      {"self-delegation", {root(1), under(2, 2)}, kDelegationLoop},
      {"a loop", {root(1), under(3, 2), under(2, 3)}, kDelegationLoop},
  };
  for (const auto& c : cases) {
    const auto built = build_delegation_topology(grants, c.entries);
    EXPECT_EQ(built ? 0xAA : built.error(), c.code) << c.name;
  }
}

TEST(DelegationTopology, NoDelegateHoldsMoreThanItsDelegator) {
  struct Case {
    const char* name;
    RunGrant delegate;
    std::uint8_t code;  // 0xAA: built
  };
  RunGrant extra_flag = grant(2, 0x7);
  RunGrant fewer_flags = grant(2, 0x1);
  RunGrant more_ids = grant(2);
  more_ids.ids.push_back(Ulid{0, 2});
  RunGrant higher_limit = grant(2);
  higher_limit.limits.c = 31;
  RunGrant later_expiry = grant(2);
  later_expiry.expiry_ms = 1001;
  RunGrant higher_level = grant(2);
  higher_level.level = 3;
  const Case cases[] = {
      {"equal grants", grant(2), 0xAA},
      {"a flag the delegator lacks", extra_flag, kDelegationExceedsDelegator},
      {"fewer flags", fewer_flags, 0xAA},
      {"an identifier the delegator lacks", more_ids, kDelegationExceedsDelegator},
      {"a higher limit", higher_limit, kDelegationExceedsDelegator},
      {"a later expiry", later_expiry, kDelegationExceedsDelegator},
      {"a higher level", higher_level, kDelegationExceedsDelegator},
  };
  for (const auto& c : cases) {
    const auto built = build_delegation_topology(table({grant(1), c.delegate}), {root(1), under(1, 2)});
    EXPECT_EQ(built ? 0xAA : built.error(), c.code) << c.name;
  }
}

TEST(DelegationTopology, DigestsMatchTheirGoldenVectors) {
  const auto built =
      build_delegation_topology(table({grant(0x1112131415161718), grant(0x2122232425262728)}),
                                {under(0x1112131415161718, 0x2122232425262728), root(0x1112131415161718)});
  ASSERT_TRUE(built.has_value());
  EXPECT_EQ(hex(built->digest), "472cdee2f0e1bfa30eaba4d008114d474d5339710114c2ae12cfb648689aedf9");
  TopologyDigest record{};
  record.fill(0xCD);
  EXPECT_EQ(hex(supervisor_execution_digest(7, record, context(0x2122232425262728), 3)),
            "6edd0d3a919a85e7a85016734f36fa63fb4052d8115ee83bccc4b2f6f26403e7");
}

}  // namespace delegation_topology_test
