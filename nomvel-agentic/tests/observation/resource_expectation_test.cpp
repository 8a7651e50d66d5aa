#include "nomvel/agentic/observation/resource_expectation.hpp"

#include <gtest/gtest.h>

namespace resource_expectation_test {

using namespace nomvel::agentic::observation;
namespace url = nomvel::url;

url::Url at(std::string_view text) { return *url::parse(text); }

PageContextKey identity(std::uint8_t context) {
  PageContextKey key{};
  key.ids[0][0] = context;
  key.kind = 1;
  key.counters = {1, 2, 3, 4, 5};
  return key;
}

const PendingResourceRecord kPending{identity(1), 42};

ResourceExpectation expecting(std::string_view address, UrlRule rule) {
  return expect_resource_navigation({kPending, at(address), rule});
}

TEST(ResourceExpectation, NavigationOutcomeIsObservedOnlyWhenItMatchesUnderTheRule) {
  const auto fresh = expecting("https://docs.example.com/report?v=1", 3);
  EXPECT_EQ(fresh.kind, kNavigationNotRecorded);
  EXPECT_FALSE(fresh.observed);
  EXPECT_EQ(fresh.record, kPending);

  struct Case {
    const char* name;
    const char* expected;
    UrlRule rule;
    std::optional<const char*> landed;
    std::uint8_t kind;
    bool observed;
  };
  const Case cases[] = {
      {"rule 3, another query", "https://docs.example.com/report?v=1", 3, "https://docs.example.com/report?v=2", 0,
       true},
      {"rule 3, another path", "https://docs.example.com/report?v=1", 3, "https://docs.example.com/other", 6, false},
      {"rule 0, the exact address", "https://docs.example.com/report?v=1", 0, "https://docs.example.com/report?v=1", 0,
       true},
      {"rule 0, another query", "https://docs.example.com/report?v=1", 0, "https://docs.example.com/report?v=2", 6,
       false},
      {"rule 6, another site", "https://docs.example.com/report", 6, "https://evil.example.net/report", 6, false},
      {"rule 6, the same site", "https://docs.example.com/report", 6, "https://www.example.com/landing", 0, true},
      {"no address keeps its kind", "https://docs.example.com/report", 0, std::nullopt, 3, false},
  };
  for (const auto& c : cases) {
    NavigationOutcome outcome;
    if (c.landed) outcome.address = at(*c.landed);
    outcome.kind = c.kind == kNavigationElsewhere ? 0 : c.kind;
    outcome.details = {200, 7};
    const auto recorded = record_navigation_outcome(expecting(c.expected, c.rule), outcome);
    EXPECT_EQ(recorded.kind, c.kind) << c.name;
    EXPECT_EQ(recorded.observed.has_value(), c.observed) << c.name;
    if (c.observed) {
      EXPECT_EQ(recorded.observed->href(), *c.landed) << c.name;
      EXPECT_EQ(recorded.details, (NavigationOutcomeDetails{200, 7})) << c.name;
    }
  }
  // A later outcome replaces or clears what was observed before.
  auto twice = record_navigation_outcome(expecting("https://a.example/x", 0), {at("https://a.example/x"), 0, {}});
  ASSERT_TRUE(twice.observed);
  twice = record_navigation_outcome(std::move(twice), {std::nullopt, 4, {}});
  EXPECT_FALSE(twice.observed);
  EXPECT_EQ(twice.kind, 4);
}

TEST(ResourceExpectation, EachPairingTakesOnlyItsOwnKindOfPage) {
  const ResourcePageRecord accepted{at("https://docs.example.com/report"), true, 3, identity(1)};
  ResourcePageRecord unchecked = accepted;
  unchecked.accepted = false;

  const auto direct = pair_with_accepted_address(kPending, accepted);
  ASSERT_TRUE(direct.has_value());
  EXPECT_EQ(direct->address.address, accepted.address);
  EXPECT_EQ(direct->address.identity, accepted.identity);
  EXPECT_EQ(pair_with_accepted_address(kPending, unchecked).error(), kPending);

  const auto checked = pair_with_checked_address(kPending, unchecked);
  ASSERT_TRUE(checked.has_value());
  EXPECT_EQ(checked->address.rule, 3);
  EXPECT_EQ(pair_with_checked_address(kPending, accepted).error(), kPending);

  ResourcePageRecord other_page = accepted;
  other_page.identity.counters[4] = 6;
  EXPECT_FALSE(pair_with_accepted_address(kPending, other_page));
  other_page.accepted = false;
  EXPECT_FALSE(pair_with_checked_address(kPending, other_page));
}

TEST(ResourceExpectation, AddressCheckRefusesRuleOneAndBrokenRules) {
  const ResourcePageRecord page{at("https://docs.example.com/report"), false, 3, identity(1)};
  EXPECT_TRUE(checked_page_address(page).has_value());
  ResourcePageRecord rule_one = page;
  rule_one.rule = 1;
  ResourcePageRecord plain_http = page;
  plain_http.address = at("http://docs.example.com/report");
  for (const auto& refused : {rule_one, plain_http}) {
    EXPECT_EQ(checked_page_address(refused).error(), kPageAddressBreaksRule);
    EXPECT_FALSE(pair_with_checked_address(kPending, refused));
  }
}

}  // namespace resource_expectation_test
