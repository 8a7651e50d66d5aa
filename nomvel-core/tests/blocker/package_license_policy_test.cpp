// The licence policy of the official filter-list packages: which lists build, which fail, and the start-up step
// that must not start the blocker service on a failure.

#include "nomvel/core/blocker/package_license_policy.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace nomvel::core::blocker {
namespace package_license_policy_test {

// Builds the policy from the identifiers; "ok" or the failure's display text.
std::string outcome(const std::vector<std::string>& ids) {
  // The views point into the strings of ids, which outlive the build call.
  const std::vector<std::string_view> views(ids.begin(), ids.end());
  const auto policy = PackageLicensePolicy::build(views);
  return policy ? "ok" : std::string(display_text(policy.error()));
}

// Gives count identifiers that differ only in their number, so a failure with a long list is due
// to its length and not to a repeat.
std::vector<std::string> distinct_ids(int count) {
  std::vector<std::string> ids;
  for (int i = 0; i < count; ++i) ids.push_back("LicenseRef-" + std::to_string(i));
  return ids;
}

// Besides the contents, this fixes how a lookup works: identifiers are compared byte for byte, so
// another case or a trailing blank is a different identifier.
TEST(PackageLicensePolicy, TheBuiltInListHoldsExactlyItsTwoIdentifiers) {
  const auto policy = PackageLicensePolicy::build(kBuiltinPackageLicenses);
  ASSERT_TRUE(policy);
  EXPECT_EQ((*policy)->ids(), (std::vector<std::string>{"CC-BY-SA-3.0", "GPL-3.0-only"}));
  EXPECT_TRUE((*policy)->contains("CC-BY-SA-3.0"));
  EXPECT_FALSE((*policy)->contains("cc-by-sa-3.0"));
  EXPECT_FALSE((*policy)->contains("CC-BY-SA-3.0 "));
  EXPECT_FALSE((*policy)->contains(""));
}

// The rows come in pairs around each border. The length is counted in bytes, so 254 letters plus
// one two-byte letter are 256 and pass. Control characters are refused beyond ASCII as well
// (U+0085), while U+00A0 is allowed. The bytes ED A0 80 would encode a surrogate, which is not
// valid UTF-8.
TEST(PackageLicensePolicy, EveryBrokenRuleFailsAsTheOneKind) {
  constexpr std::string_view kFailed = "invalid package license policy";
  struct Case {
    const char* what;
    std::vector<std::string> ids;
    std::string_view outcome;
  };
  const Case cases[] = {
      {"repeated", {"MIT", "Apache-2.0", "MIT"}, kFailed},
      {"256 bytes", {std::string(256, 'a')}, "ok"},
      {"257 bytes", {"MIT", std::string(257, 'a')}, kFailed},
      {"256 bytes ending in a two-byte letter", {std::string(254, 'a') + "\xC3\xA9"}, "ok"},
      {"empty identifier", {"MIT", ""}, kFailed},
      {"empty list", {}, kFailed},
      {"tab", {"MIT\tX"}, kFailed},
      {"U+0085", {"MIT\xC2\x85"}, kFailed},
      {"U+007F", {"MIT\x7F"}, kFailed},
      {"U+00A0 is no control character", {"MIT\xC2\xA0"}, "ok"},
      {"non-ASCII letter", {"Licen\xC3\xA7" "a-1.0"}, "ok"},
      {"not UTF-8", {"MIT\xC3"}, kFailed},
      {"surrogate", {"\xED\xA0\x80"}, kFailed},
      {"32 distinct", distinct_ids(32), "ok"},
      {"33 distinct", distinct_ids(33), kFailed},
  };
  // Every refusal gives the same text, so the row's label is what tells a failing case apart.
  for (const Case& c : cases) EXPECT_EQ(outcome(c.ids), c.outcome) << c.what;

  // The 33rd identifier is where the build stops: any 32 of them build.
  auto first = distinct_ids(33);
  // Leaves 32 identifiers, which shows that the refusal of 33 comes from their number.
  first.pop_back();
  EXPECT_EQ(outcome(first), "ok");
}

// The texts are listed in the order of the enumerators' values, starting at 0. Inserting or
// reordering an enumerator shifts the pairs and fails here.
TEST(PackageLicensePolicy, TheUpdaterFailuresShowTheirFixedTexts) {
  static constexpr std::string_view kTexts[] = {
      "invalid repository trust-domain identifier", "invalid trusted TUF root", "invalid fixed HTTPS repository origin",
      "invalid updater storage path", "invalid updater limits", "invalid package license policy"};
  for (std::size_t kind = 0; kind < std::size(kTexts); ++kind) {
    EXPECT_EQ(display_text(static_cast<OfficialUpdaterConfigError>(kind)), kTexts[kind]);
  }
}

// The step returns nullopt when the starter was called and the failure's text when it was not.
// Called without a list, it uses one that holds GPL-3.0-only.
TEST(PackageLicensePolicy, TheStartUpStepStartsTheBlockerOnlyWithAPolicy) {
  std::vector<std::shared_ptr<const PackageLicensePolicy>> started;
  // Records the policy instead of starting a service, so the number of entries is the number of
  // starts.
  const BlockerStarter start = [&](std::shared_ptr<const PackageLicensePolicy> policy) {
    started.push_back(std::move(policy));
  };

  EXPECT_EQ(start_blocker_with_license_policy(start), std::nullopt);
  ASSERT_EQ(started.size(), 1u);
  EXPECT_TRUE(started[0]->contains("GPL-3.0-only"));

  constexpr std::string_view kRepeated[] = {"GPL-3.0-only", "GPL-3.0-only"};
  EXPECT_EQ(start_blocker_with_license_policy(start, kRepeated), "invalid package license policy");
  // Still one entry from the first call: the failed build never reached the starter.
  EXPECT_EQ(started.size(), 1u);
}

}  // namespace package_license_policy_test
}  // namespace nomvel::core::blocker
