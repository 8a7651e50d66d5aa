/*
 * Checks, table by table, how amounts and currencies are read out of text. One group covers
 * amounts on their own: a strict test of the canonical spelling and a normaliser that turns
 * displayed forms into plain digits with a dot. The other covers mentions, meaning a number beside
 * a currency marker: finding the spans, resolving the currency, and attesting that a given amount
 * really stands there. Rows are compared with EXPECT and print their text, so a failing row does
 * not hide the ones after it.
 */
#include "nomvel/agentic/observation/semantic_money.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace semantic_money_test {

using namespace nomvel::agentic::observation;

TEST(MoneyAmounts, CanonicalForm) {
  // Eighteen digits, a dot and five decimals give 24 characters, which pass; one more decimal
  // gives 25 and is refused.
  const std::string longest = std::string(18, '9') + ".99999";
  const std::string too_long = std::string(18, '9') + ".999999";
  struct Case {
    std::string text;
    bool canonical;
  };
  const std::vector<Case> cases = {
      {"0", true},
      {"0.5", true},
      {"12.50", true},
      {longest, true},
      {too_long, false},
      {"00", false},
      {"01", false},
      {"1.", false},
      {".5", false},
      {"1.2.3", false},
      {std::string(19, '1'), false},
      {"1.1234567", false},
      {"", false},
      {"1e5", false},
      {"-1", false},
  };
  ASSERT_EQ(longest.size(), 24u);
  for (const Case& c : cases) EXPECT_EQ(is_canonical_money_amount(c.text), c.canonical) << c.text;
}

TEST(MoneyAmounts, NormalisesDisplayedAmounts) {
  struct Case {
    std::string text;
    std::optional<std::string> amount;
  };
  // With two kinds of separator the last one marks the decimals. A lone comma before three digits
  // is grouping, so "1,500" is 1500, but a leading zero cannot head a group, so "0,500" is 0.5.
  // Groups after the first need three digits, hence no result for "12,34,567".
  const std::vector<Case> cases = {
      {"1.234,56", "1234.56"},
      {"1,234.56", "1234.56"},
      {"1,5", "1.5"},
      {"1,500", "1500"},
      {"0,500", "0.5"},
      {"1.234.567", "1234567"},
      {"007", "7"},
      {"1 234,50", "1234.5"},
      {"1'234.50", "1234.5"},
      {"1,23", "1.23"},
      {"1.000.000,00", "1000000"},
      {"12\xC2\xA0"
       "500,00",
       "12500"},
      {"1,234,56", std::nullopt},
      {"12.3456789", std::nullopt},
      {"12,34,567", std::nullopt},
      {"$12", std::nullopt},
      {"12.", std::nullopt},
      {"", std::nullopt},
      {std::string(19, '1'), std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(normalise_money_amount(c.text), c.amount) << c.text;
  // The match is by value, not spelling: 12,50 equals both 12.5 and 12.50.
  EXPECT_TRUE(money_text_equals_amount(" 12,50 ", "12.5"));
  EXPECT_TRUE(money_text_equals_amount("12,50", "12.50"));
  EXPECT_FALSE(money_text_equals_amount(std::string(41, '1'), std::string(18, '1')));
}

TEST(MoneyMentions, FindsNumbersNextToMarkers) {
  struct Case {
    std::string text;
    std::vector<std::string> spans;
  };
  // The euro sign and "9.99" are separate literals because a hex escape would swallow the 9 as
  // another hex digit. One space may part number and marker, two may not, and a marker inside a
  // longer word such as "USDX" does not count.
  const std::vector<Case> cases = {
      {"Was 12,99 \xE2\x82\xAC now \xE2\x82\xAC"
       "9.99 or 5 USD",
       {"12,99 \xE2\x82\xAC",
        "\xE2\x82\xAC"
        "9.99",
        "5 USD"}},
      {"5USD", {"5USD"}},
      {"5 USDX", {}},
      {"12.50", {}},
      {"usd 5", {}},
      {"$  5", {}},
      {"price 12 z\xC5\x82 today", {"12 z\xC5\x82"}},
      {"aUSD 5", {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> spans;
    for (std::string_view span : find_money_spans(c.text)) spans.emplace_back(span);
    EXPECT_EQ(spans, c.spans) << c.text;
  }
  EXPECT_EQ(single_money_span("only $5 here"), std::optional<std::string_view>("$5"));
  // Two mentions give no result rather than the first one.
  EXPECT_EQ(single_money_span("$5 or $6"), std::nullopt);
}

TEST(MoneyMentions, ResolvesCurrencies) {
  struct Case {
    std::string text;
    std::vector<std::string> permitted;
    std::optional<std::string> currency;
  };
  // "$" takes the permitted dollar when CAD is the sole choice, but falls back to USD when CAD and
  // AUD are both permitted.
  const std::vector<Case> cases = {
      {"chf", {}, "CHF"},         {"CHF 12", {}, std::nullopt},
      {"CHF 12", {"CHF"}, "CHF"}, {"12 \xE2\x82\xAC", {}, "EUR"},
      {"C$ 5 / $4", {}, "CAD"},   {"$ 12", {"CAD", "AUD"}, "USD"},
      {"$ 12", {"CAD"}, "CAD"},   {"kr 100", {"NOK"}, "NOK"},
      {"CA$ 3", {}, "CAD"},       {"12", {}, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(resolve_currency(c.text, c.permitted), c.currency) << c.text;
}

TEST(MoneyMentions, AttestsAmountsNextToTheirMarker) {
  struct Case {
    std::string text;
    bool attested;
  };
  // A sign, brackets, a range, a suffix or a unit after the number voids the attestation, since 12
  // is then not the whole statement.
  const std::vector<Case> dollar = {
      {"$12", true},
      {"12 $", true},
      {"-$12", false},
      {"($12)", false},
      {"$12-15", false},
      {"$12k", false},
      {"$12 per night", false},
      {"now $12.00; was $15", true},
      {"now $12.00, was $15", false},
  };
  for (const Case& c : dollar) EXPECT_EQ(marker_attests_amount(c.text, "12", "$"), c.attested) << c.text;

  // "112 CAD" shows that a match inside a longer number is not enough.
  const std::vector<Case> cad = {
      {"C$ 12", true}, {"12 CAD", true}, {"112 CAD", false}, {"CADX 12", false}, {"$12", true},
  };
  for (const Case& c : cad) EXPECT_EQ(money_attested_in_text(c.text, "12", "CAD"), c.attested) << c.text;
  // The amount must be canonical and the currency code in capitals.
  EXPECT_FALSE(money_attested_in_text("$12", "012", "CAD"));
  EXPECT_FALSE(money_attested_in_text("$12", "12", "cad"));
}

}  // namespace semantic_money_test
