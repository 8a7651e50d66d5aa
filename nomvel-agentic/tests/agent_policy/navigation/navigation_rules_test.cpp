// The navigation policy's small rules: the exact-target digest beside its bytes hashed by hand, the site-root
// search, and the count record's bounds and relations.

#include "nomvel/agentic/agent_policy/navigation/navigation_rules.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent_protocol/sha256.hpp"

namespace nomvel::agentic::agent_policy {
namespace navigation_rules_test {

// The tag runs straight into the address with no separator or length, so a change to the tag or
// its version changes each digest. The address is hashed unnormalised: a trailing slash or a
// capital in the host gives a different digest.
TEST(ExactTargetDigest, HashesTheTagAndTheTextAsWritten) {
  agent_protocol::Sha256 hash;
  hash.bytes("nomvel.agent-policy.nav-target.v001https://a.example/x");
  const auto expected = hash.finish();
  const PolicyDigest digest = exact_target_digest("https://a.example/x");
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), digest.begin()));
  EXPECT_NE(exact_target_digest("https://a.example/x/"), digest);
  EXPECT_NE(exact_target_digest("https://A.example/x"), digest);
}

TEST(SiteInSortedList, FindsTheSiteRootBytewise) {
  const std::vector<std::string> roots{"https://a.example/", "https://b.example/", "https://b.example:8443/"};
  const struct {
    const char* url;
    bool found;
  } rows[] = {
      {"https://b.example/deep/page?q=1#f", true},
      {"https://b.example:8443/x", true},
      {"http://b.example/", false},
      {"https://c.example/", false},
      {"about:blank", false},
      {"not a url", false},
  };
  for (const auto& row : rows) EXPECT_EQ(site_in_sorted_list(roots, row.url), row.found) << row.url;
}

// Status 8 is a value above its bound, 9 a broken relation. The coherent row sits on the limits:
// c7 = 2 and c8 = 16 pass, and so do equal pairs such as c0 = c6 = 5. The c0 = 9 row keeps 5 + 4 =
// 9, so only its bound can refuse it.
TEST(CountRecordCheck, BoundsComeBeforeRelations) {
  const struct {
    const char* name;
    CountRecord counts;
    std::expected<CountRecord, std::uint8_t> expected;
  } rows[] = {
      {"coherent", {5, 4, 2, 3, 4, 4, 5, 2, 16}, CountRecord{5, 4, 2, 3, 4, 4, 5, 2, 16}},
      {"c7 = 3", {5, 4, 2, 3, 4, 4, 5, 3, 0}, std::unexpected(std::uint8_t{8})},
      {"c8 = 17", {5, 4, 2, 3, 4, 4, 5, 0, 17}, std::unexpected(std::uint8_t{8})},
      {"c0 = 9", {9, 4, 5, 4, 4, 4, 5, 0, 0}, std::unexpected(std::uint8_t{8})},
      {"c2 + c3 != c0", {5, 4, 2, 2, 4, 4, 5, 0, 0}, std::unexpected(std::uint8_t{9})},
      {"c0 < c6", {5, 4, 2, 3, 4, 4, 6, 0, 0}, std::unexpected(std::uint8_t{9})},
      {"c1 < c5", {5, 4, 2, 3, 4, 5, 5, 0, 0}, std::unexpected(std::uint8_t{9})},
      {"c1 < c4", {5, 4, 2, 3, 5, 4, 5, 0, 0}, std::unexpected(std::uint8_t{9})},
      {"c0 < c1", {5, 6, 2, 3, 4, 4, 5, 0, 0}, std::unexpected(std::uint8_t{9})},
  };
  for (const auto& row : rows) EXPECT_EQ(check_count_record(row.counts), row.expected) << row.name;
}

}  // namespace navigation_rules_test
}  // namespace nomvel::agentic::agent_policy
