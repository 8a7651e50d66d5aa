#include "nomvel/app/work_lead/found.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "nomvel/app/work_lead/found_text.hpp"
#include "nomvel/app/work_lead/run.hpp"

namespace lead_found_test {

using namespace nomvel::app::work_lead;
using nlohmann::json;
namespace ids = cw::ids;

std::shared_ptr<WorkRunHandle> found_run() {
  return new_work_run_handle(ids::WorkExecutionId::generate(), ids::WorkAttemptId::generate(),
                             ids::WorkPlanNodeId::generate(), "reply", cw::WorkOutputReview::Mechanical, nullptr, {});
}

NativeRecord product(std::string name, std::optional<std::string> price = std::nullopt,
                     std::optional<std::string> address = std::nullopt) {
  NativeRecord record;
  record.name = std::move(name);
  record.price = std::move(price);
  record.address = std::move(address);
  return record;
}

json facet_of(const std::vector<NativeRecord>& records, FoundFacetKind kind, bool sort = false,
              std::optional<std::string_view> query = std::nullopt) {
  auto run = found_run();
  const auto facet = build_found_facet(records, kind, query, sort, *run);
  return facet ? json::parse(facet->json) : json();
}

std::vector<std::string> names_of(const json& facet) {
  std::vector<std::string> names;
  for (const json& item : facet.at("items")) names.push_back(item.at("name"));
  return names;
}

TEST(FoundText, CleanClipCollapsesBlanksAndCutsNearAWordInTheLastThird) {
  struct Row {
    const char* text;
    std::size_t limit;
    const char* clipped;
  } rows[] = {
      {"  Quiet \t room\n near  park ", 80, "Quiet room near park"},
      {"abcdefghij", 10, "abcdefghij"},
      // Nine characters kept: the blank after "abcdefg" is in the last third, so the cut goes back to it.
      {"abcdefg hijkl", 10, "abcdefg\u2026"},
      // The blank after "ab" is not: the word is cut instead.
      {"ab cdefghijkl", 10, "ab cdefgh\u2026"},
      {"abcdef, -; ghijk", 10, "abcdef\u2026"},
      {"\u017c\u00f3\u0142w \u017c\u00f3\u0142w \u017c\u00f3\u0142w", 10, "\u017c\u00f3\u0142w \u017c\u00f3\u0142w\u2026"},
  };
  for (const Row& row : rows) EXPECT_EQ(clean_clip_text(row.text, row.limit), row.clipped) << row.text;
}

TEST(FoundText, PricesAreReadForTheirCurrencyAndAmount) {
  struct Row {
    const char* price;
    std::optional<std::string> currency;
    std::optional<double> amount;
  } rows[] = {
      {"1299,00 z\u0142", "PLN", 1299.0},
      {"129,99 PLN", "PLN", 129.99},
      {"99 Z\u0141", "PLN", 99},
      {"450 K\u010c", "CZK", 450},
      {"\u20ac 1.299,50", "EUR", 1299.5},
      {"From \u00a349", "GBP", 49},
      {"CHF 12.5", "CHF", 12.5},
      {"2500 K\u010d", "CZK", 2500},
      {"US$1,299", "USD", 1299},
      {"$19.99 / night", "USD", 19.99},
      {"49.90", std::nullopt, 49.9},
      {"Price on request", std::nullopt, std::nullopt},
      {"EUR only", "EUR", std::nullopt},
  };
  for (const Row& row : rows) {
    const PriceReading reading = detect_price_currency(row.price);
    EXPECT_EQ(reading.currency, row.currency) << row.price;
    EXPECT_EQ(reading.amount, row.amount) << row.price;
  }
  const std::vector<std::optional<std::string>> prices{"$5", std::nullopt, "5 EUR", "\u20ac6", "$7", "nothing"};
  // Two each: the currency seen first wins.
  EXPECT_EQ(most_common_currency(prices), "USD");
  const std::vector<std::optional<std::string>> unpriced{std::nullopt, "free"};
  EXPECT_EQ(most_common_currency(unpriced), std::nullopt);
}

TEST(FoundText, RatingsQueriesFactsAndSiteRoots) {
  struct RatingRow {
    const char* text;
    std::optional<double> value;
  } ratings[] = {{"8.6/10", 8.6}, {"8,6 / 10", 8.6}, {"Rated 9 of 10", 9}, {"4.5/5", std::nullopt},
                 {"11/10", std::nullopt}, {"8/100", std::nullopt}, {"Superb", std::nullopt}};
  for (const RatingRow& row : ratings) {
    const auto rating = parse_rating_out_of_ten(row.text);
    EXPECT_EQ(rating ? std::optional<double>(rating->value) : std::nullopt, row.value) << row.text;
    if (rating) EXPECT_EQ(rating->max, 10);
  }

  const std::vector<std::string> terms = parse_record_query("  Red  Kettle steel ");
  EXPECT_EQ(terms, (std::vector<std::string>{"red", "kettle", "steel"}));
  EXPECT_FALSE(record_matches_query("Red mug", std::nullopt, terms));
  EXPECT_TRUE(record_matches_query("Kettle", "https://shop.example/steel-1", terms));
  EXPECT_TRUE(record_matches_query("anything", std::nullopt, {}));

  EXPECT_EQ(fact_value("check_in_time_of_the_day", "14:00"),
            (json{{"label", "Check in time of th\u2026"}, {"value", "14:00"}, {"kind", "text"}}));
  EXPECT_EQ(fact_value("\u00e9tage", std::string(130, 'x')).at("value"), std::string(119, 'x') + "\u2026");
  EXPECT_EQ(fact_value("\u00e9tage", "2").at("label"), "\u00c9tage");

  EXPECT_TRUE(is_site_root_address("https://shop.example"));
  EXPECT_TRUE(is_site_root_address("https://shop.example/"));
  EXPECT_FALSE(is_site_root_address("https://shop.example/item/1"));
  EXPECT_FALSE(is_site_root_address("not an address"));
}

TEST(FoundFacet, RepeatsAreDroppedAndAtMostSixItemsKept) {
  std::vector<NativeRecord> seven;
  for (int i = 1; i <= 7; ++i) seven.push_back(product("Kettle " + std::to_string(i), "$" + std::to_string(i)));
  EXPECT_EQ(facet_of(seven, FoundFacetKind::Product).at("items").size(), 6u);

  const std::vector<NativeRecord> repeats{
      product("Steel Kettle", "$20"), product("STEEL kettle", "$20"),
      product("Steel Kettle", "$25", "https://shop.example/k"), product("steel kettle", "$30", "https://shop.example/k"),
      // The same root address is no evidence of the same thing.
      product("Mug", std::nullopt, "https://shop.example/"), product("MUG", "$3", "https://shop.example/"),
      product("Plain", std::nullopt), product("plain", std::nullopt)};
  EXPECT_EQ(names_of(facet_of(repeats, FoundFacetKind::Product)),
            (std::vector<std::string>{"Steel Kettle", "Steel Kettle", "Mug", "MUG", "Plain"}));

  const std::vector<NativeRecord> matched{product("Red kettle"), product("Blue mug"), product("Red steel kettle")};
  EXPECT_EQ(names_of(facet_of(matched, FoundFacetKind::Product, false, "red kettle")),
            (std::vector<std::string>{"Red kettle", "Red steel kettle"}));
  // Only products are matched against the query.
  EXPECT_EQ(facet_of(matched, FoundFacetKind::Stay, false, "red kettle").at("items").size(), 3u);
  EXPECT_TRUE(facet_of({}, FoundFacetKind::Product).is_null());
}

TEST(FoundFacet, ItemsCarryTheirFieldsUnderTheirLimits) {
  auto run = found_run();
  const auto read = ids::WorkArtifactId::generate();
  NativeRecord full = product("  Room   with a view ", "\u20ac120", "https://stay.example/room/7");
  full.subtitle = "room WITH a view";
  full.image_candidates = {"https://img.example/1", "https://img.example/2", "https://img.example/3",
                           "https://img.example/4"};
  full.rating = "Very good";
  full.facts = {{"bed_type", "double"}, {"floor", "3"}, {"view", "sea"}, {"extra", "left out"}};
  full.source = NativeRecordSource{read, 1, "https://stay.example/room/7"};
  NativeRecord twin = product("Suite", "\u20ac300", "https://stay.example/room/7");
  twin.rating = "9.1/10";
  twin.subtitle = "Top floor";
  twin.source = NativeRecordSource{read, 1, "https://stay.example/room/7"};
  NativeRecord sixty_four = product("Wide", std::string(61, 'x') + "EUR");
  NativeRecord long_priced = product("Long", "Only today, with a discount for members: total " + std::string(10, '-') +
                                                 " 1,299.00 EUR");
  NativeRecord long_unpriced = product("Vague", std::string(65, 'y'));

  const std::vector<NativeRecord> records{full, twin, sixty_four, long_priced, long_unpriced};
  const auto facet = build_found_facet(records, FoundFacetKind::Stay, std::nullopt, false, *run);
  ASSERT_TRUE(facet);
  const json items = json::parse(facet->json).at("items");
  ASSERT_EQ(items.size(), 5u);
  EXPECT_EQ(json::parse(facet->json).at("facet"), "stay");
  EXPECT_EQ(items[0],
            (json{{"name", "Room with a view"},
                  {"image_candidates", {"https://img.example/1", "https://img.example/2", "https://img.example/3"}},
                  {"price", {{"display", "\u20ac120"}, {"amount", 120.0}, {"currency", "EUR"}}},
                  {"facts",
                   {{{"label", "Rating"}, {"value", "Very good"}, {"kind", "text"}},
                    {{"label", "Bed type"}, {"value", "double"}, {"kind", "text"}},
                    {{"label", "Floor"}, {"value", "3"}, {"kind", "text"}},
                    {{"label", "View"}, {"value", "sea"}, {"kind", "text"}}}},
                  {"source", "s1"}}));
  // The shared address is on neither item; the second keeps its other keys and the same source.
  EXPECT_EQ(items[1], (json{{"name", "Suite"},
                            {"subtitle", "Top floor"},
                            {"price", {{"display", "\u20ac300"}, {"amount", 300.0}, {"currency", "EUR"}}},
                            {"rating", {{"value", 9.1}, {"max", 10.0}}},
                            {"source", "s1"}}));
  EXPECT_EQ(items[2].at("price").at("display"), std::string(61, 'x') + "EUR");
  EXPECT_EQ(items[3].at("price"), (json{{"display", "1,299.00 EUR"}, {"amount", 1299.0}, {"currency", "EUR"}}));
  EXPECT_FALSE(items[4].contains("price"));
  EXPECT_EQ(facet->source_keys, (std::vector<std::string>{"s1"}));
}

TEST(FoundFacet, PlacesNeedSomethingToShowAndPricesSortInTheCommonCurrency) {
  NativeRecord place = product("Caf\u00e9");
  place.facts = {{"hours", "8-16"}};
  EXPECT_TRUE(facet_of({place, product("Bar")}, FoundFacetKind::Place).is_null());
  NativeRecord pictured = product("Park");
  pictured.image_candidates = {"https://img.example/park"};
  EXPECT_EQ(names_of(facet_of({place, pictured}, FoundFacetKind::Place)), (std::vector<std::string>{"Caf\u00e9", "Park"}));

  const std::vector<NativeRecord> priced{product("A", "\u20ac30"), product("B", "$5"), product("C", "\u20ac10"),
                                         product("D"), product("E", "20 EUR"), product("F")};
  EXPECT_EQ(names_of(facet_of(priced, FoundFacetKind::Product, true)),
            (std::vector<std::string>{"C", "E", "A", "B", "D", "F"}));
  EXPECT_EQ(names_of(facet_of(priced, FoundFacetKind::Product, false)),
            (std::vector<std::string>{"A", "B", "C", "D", "E", "F"}));
  // Without any currency, every recognised amount sorts.
  const std::vector<NativeRecord> bare{product("X", "30"), product("Y"), product("Z", "12.5")};
  EXPECT_EQ(names_of(facet_of(bare, FoundFacetKind::Product, true)), (std::vector<std::string>{"Z", "X", "Y"}));
}

}  // namespace lead_found_test
