/*
 * Things found on pages pass through two stages here: stored table rows become FoundRecord values,
 * and those become a JSON facet with at most six items. The text helpers used on the way are
 * tested first: clipping, prices, ratings, kinds, titles, word matching and the check of a records
 * request. The facet tests then feed in hand-made records, so they do not depend on how rows are
 * read. The last test covers the rows of a part's reads. A run handle goes into each facet build,
 * and the facet names its sources by short keys such as s1.
 */
#include "nomvel/app/work_lead/found.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "nomvel/app/work_lead/found_text.hpp"
#include "nomvel/app/work_lead/run.hpp"
#include "nomvel/core/work/browse_collections.hpp"

namespace lead_found_test {

using namespace nomvel::app::work_lead;
using nlohmann::json;
namespace ids = cw::ids;

std::shared_ptr<WorkRunHandle> found_run() {
  return new_work_run_handle(ids::WorkExecutionId::generate(), ids::WorkAttemptId::generate(),
                             ids::WorkPlanNodeId::generate(), "reply", cw::WorkOutputReview::Mechanical, nullptr, {});
}

// Serves for stays and places as well; the kind is chosen when the facet is built, not on the
// record.
FoundRecord product(std::string name, std::optional<std::string> price = std::nullopt,
                    std::optional<std::string> address = std::nullopt) {
  FoundRecord record;
  record.name = std::move(name);
  record.price = std::move(price);
  record.address = std::move(address);
  return record;
}

json facet_of(const std::vector<FoundRecord>& records, FoundFacetKind kind, bool sort = false,
              std::optional<std::string_view> query = std::nullopt) {
  // A new run for each facet, so source keys given out in one call cannot shift those of the next.
  auto run = found_run();
  const auto facet = build_found_facet(records, kind, query, sort, *run);
  // JSON null stands for "no facet was built", which the tests check with is_null.
  return facet ? json::parse(facet->json) : json();
}

std::vector<std::string> names_of(const json& facet) {
  std::vector<std::string> names;
  // at() throws on a missing key, so a facet that was not built fails the test instead of passing
  // as an empty list.
  for (const json& item : facet.at("items")) names.push_back(item.at("name"));
  return names;
}

TEST(FoundText, ClipWordsCollapsesBlanksAndCutsNearAWordInTheLastThird) {
  struct Row {
    const char* text;
    // Counted in characters with the ellipsis included: the last row keeps nine characters, 15
    // bytes, under a limit of 10.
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
      // Two thirds of the cut's bytes: the blank at byte 7 of 15 lies before them.
      {"\u017c\u00f3\u0142w \u017c\u00f3\u0142w \u017c\u00f3\u0142w", 10,
       "\u017c\u00f3\u0142w \u017c\u00f3\u0142w\u2026"},
  };
  // In "abcdef, -; ghijk" the nine characters kept are "abcdef, -". The cut goes back to the blank
  // after the comma, and then the comma goes too, so that no punctuation stands before the
  // ellipsis.
  for (const Row& row : rows) EXPECT_EQ(clip_words_with_ellipsis(row.text, row.limit), row.clipped) << row.text;
}

TEST(FoundText, PricesAreReadForTheirCurrencyAndAmount) {
  struct Row {
    // Three digits after a separator are mostly read as thousands: "1.299 zł" is 1299 and
    // "US$1,299" is 1299. A point after a dollar sign is a decimal point, so "$1.299" stays 1.299.
    // Both kinds of no-break blank may group digits.
    const char* price;
    std::optional<std::string> currency;
    // Independent of the currency: "C$ 20" has an amount without a currency, "EUR only" the
    // reverse. Leading zeros go, so "£007" gives 7, and a price of zero counts as no amount.
    std::optional<std::string> amount;
  } rows[] = {
      {"1.299 z\u0142", "PLN", "1299"},
      {"$1.299", "USD", "1.299"},
      {"EUR 1,299.50", "EUR", "1299.50"},
      {"1\u00a0299 \u20ac", "EUR", "1299"},
      {"1\u202f299 \u20ac", "EUR", "1299"},
      {"12,5 z\u0142", "PLN", "12.5"},
      {"\u00a3007", "GBP", "7"},
      {"0.00", std::nullopt, std::nullopt},
      {"\u20ac12", "EUR", "12"},
      {"1299,00 z\u0142", "PLN", "1299.00"},
      {"99 Z\u0141", "PLN", "99"},
      {"450 K\u010c", "CZK", "450"},
      {"\u20ac 1.299,50", "EUR", "1299.50"},
      {"CHF 12.5", "CHF", "12.5"},
      {"US$1,299", "USD", "1299"},
      {"$19.99 / night", "USD", "19.99"},
      {"1.299.000 z\u0142", "PLN", "1299000"},
      {"Price on request", std::nullopt, std::nullopt},
      {"EUR only", "EUR", std::nullopt},
      // Other dollars name no currency; the United States' spelled out stays.
      {"C$ 20", std::nullopt, "20"},
      {"HK$20", std::nullopt, "20"},
      {"R$ 20", std::nullopt, "20"},
      {"US$ 20", "USD", "20"},
      {"$ 20", "USD", "20"},
  };
  for (const Row& row : rows) {
    const PriceReading reading = detect_price_currency(row.price);
    EXPECT_EQ(reading.currency, row.currency) << row.price;
    EXPECT_EQ(reading.amount_text, row.amount) << row.price;
    // The number and its text must come together, or a caller could show an amount that it cannot
    // sort by.
    EXPECT_EQ(reading.amount.has_value(), row.amount.has_value()) << row.price;
  }
  using Prices = std::vector<std::optional<std::string>>;
  // One vote each is a tie, and it goes to USD although EUR stands first. The missing price casts
  // no vote.
  EXPECT_EQ(majority_currency(Prices{"5 EUR", std::nullopt, "$7"}), "USD");
  EXPECT_EQ(majority_currency(Prices{"5 EUR", "$7", "\u20ac6"}), "EUR");
  // "C$ 5" has an amount but names no currency, so it does not vote either.
  EXPECT_EQ(majority_currency(Prices{std::nullopt, "free", "C$ 5"}), std::nullopt);
}

TEST(FoundText, RatingsKindsAndTitles) {
  struct RatingRow {
    const char* text;
    // A bare number picks its own scale: 4.5 is out of 5, 8.1 out of 10, and 12 fits neither. A
    // stated scale wins, so "4/10" stays out of 10. A number followed by other words, as in "120
    // reviews", is no rating.
    std::optional<RatingOutOfTen> rating;
  } ratings[] = {{"4.5", RatingOutOfTen{4.5, 5}},
                 {"8.1", RatingOutOfTen{8.1, 10}},
                 {"4/10", RatingOutOfTen{4, 10}},
                 {"8,6 / 10", RatingOutOfTen{8.6, 10}},
                 {"Rated 9 of 10", RatingOutOfTen{9, 10}},
                 {"12", std::nullopt},
                 {"120 reviews", std::nullopt},
                 {"4.2 Opinie", std::nullopt},
                 {"Superb", std::nullopt}};
  for (const RatingRow& row : ratings) EXPECT_EQ(parse_rating_out_of_ten(row.text), row.rating) << row.text;

  struct KindRow {
    const char* name;
    // A word that names something else overrules the price word: "price_rating" is no price at
    // all. "daily_cost" counts as per night.
    std::optional<PriceKind> kind;
  } kinds[] = {{"price_per_night", PriceKind::PerNight}, {"price_rating", std::nullopt},
               {"total_eur", PriceKind::Total},          {"fare", PriceKind::Price},
               {"daily_cost", PriceKind::PerNight},      {"colour", std::nullopt}};
  for (const KindRow& row : kinds) EXPECT_EQ(price_field_kind(row.name), row.kind) << row.name;

  const json flight = {{"from", "WAW"}, {"to", "LIS"}};
  const json stay = {{"place", "Lisbon"}, {"checkin", "2027-02-01"}};
  const json store = {{"query", "tent"}};
  const json neither = {{"adults", 2}};
  struct RecordsRow {
    // Null when there is no search to go by. A search with telling keys outranks the request's
    // words: from and to give Flight even when the request says "hotel".
    const json* search;
    const char* request;
    // Decides last, when neither search nor words tell the kind: "tents" becomes Product with
    // prices and Place without.
    bool priced;
    FoundFacetKind kind;
  } records[] = {{&flight, "hotel", true, FoundFacetKind::Flight},
                 {&stay, "", true, FoundFacetKind::Stay},
                 {&store, "hotel", false, FoundFacetKind::Product},
                 {&neither, "cheap flights", true, FoundFacetKind::Flight},
                 {nullptr, "hotel near the beach", true, FoundFacetKind::Stay},
                 {nullptr, "tents", false, FoundFacetKind::Place},
                 {nullptr, "tents", true, FoundFacetKind::Product}};
  for (const RecordsRow& row : records)
    EXPECT_EQ(records_kind(row.search, row.request, row.priced), row.kind) << row.request;

  EXPECT_EQ(records_title(FoundFacetKind::Stay, "hotel.example", "x"), "Stays on hotel.example");
  // Without a site the request's own text becomes the title.
  EXPECT_EQ(records_title(FoundFacetKind::Place, std::nullopt, "Caf\u00e9s"), "Caf\u00e9s");
  const std::string long_title = records_title(FoundFacetKind::Flight, std::string(80, 'a'), "x");
  // The whole title is held to 60 characters: 11 for "Flights on ", 48 letters and the ellipsis.
  EXPECT_EQ(long_title, "Flights on " + std::string(48, 'a') + "\u2026");
  EXPECT_TRUE(asks_for_cheapest("Najta\u0144szy"));
  EXPECT_TRUE(asks_for_cheapest("the LOWEST PRICE first"));
  EXPECT_FALSE(asks_for_cheapest("a good tent"));
}

TEST(FoundText, RelevanceFactsAndHomeAddresses) {
  const std::vector<std::string> words = significant_words("Lego 75192 falcon, the NEW set lego ab");
  // Words are lower-cased and lose their punctuation, the second "lego" is dropped as a repeat,
  // and "the", "new", "set" and "ab" do not count.
  EXPECT_EQ(words, (std::vector<std::string>{"lego", "75192", "falcon"}));
  // The second text is searched as well: "falcon" comes from the name and "75192" from there, and
  // the missing "lego" is forgiven.
  EXPECT_TRUE(record_matches_request("Millennium Falcon", "set 75192", words));
  // Two of the three words are present here too, yet the record fails, because the number 75192 is
  // missing.
  EXPECT_FALSE(record_matches_request("Lego Falcon", "", words));
  EXPECT_TRUE(significant_words("the best new deal").empty());
  // A request without significant words has nothing to match by, so it must let records through
  // rather than drop them.
  EXPECT_TRUE(record_matches_request("anything", "", significant_words("the best new deal")));
  const std::vector<std::string> kettle = significant_words("red kettle steel");
  // One of three words is too few; the next line finds two, "kettle" in the name and "steel" in
  // the address.
  EXPECT_FALSE(record_matches_request("Red mug", "", kettle));
  EXPECT_TRUE(record_matches_request("Kettle", "https://shop.example/steel-1", kettle));

  // The field name becomes a label: underscores turn into blanks, the first letter is raised, and
  // a long label is cut at a word.
  EXPECT_EQ(fact_entry("check_in_time_of_the_day", "14:00"),
            (json{{"label", "Check in time of\u2026"}, {"value", "14:00"}, {"kind", "text"}}));
  // 119 characters and the ellipsis make the limit of 120.
  EXPECT_EQ(fact_entry("\u00e9tage", std::string(130, 'x')).at("value"), std::string(119, 'x') + "\u2026");
  // Leading blanks and underscores go before the first letter is raised, and raising it works
  // beyond ASCII.
  EXPECT_EQ(fact_entry(" _\u00e9tage", "2").at("label"), "\u00c9tage");

  EXPECT_TRUE(is_home_address("https://shop.example"));
  EXPECT_TRUE(is_home_address("https://shop.example/"));
  // A query can name a particular thing, so an address with one is not a bare home page. The facet
  // relies on this when it looks for repeats.
  EXPECT_FALSE(is_home_address("https://shop.example/?q=tent"));
  EXPECT_FALSE(is_home_address("https://shop.example/item/1"));
  EXPECT_FALSE(is_home_address("not an address"));
  EXPECT_FALSE(is_home_address(std::nullopt));
}

json records_columns(std::size_t count, const char* kind = "text") {
  json columns = json::array();
  for (std::size_t i = 0; i < count; ++i) {
    // Numbered names are distinct and valid as keys, so a column can be lost to the column limit
    // alone.
    columns.push_back({{"name", "c" + std::to_string(i)}, {"value", {{"kind", kind}}}, {"required", false}});
  }
  return columns;
}

TEST(FoundText, RecordsRequestsAreKeyedClampedAndChecked) {
  namespace collection = nomvel::core::work::collection;
  // Both an absent request and a JSON null succeed with no request inside; neither is an error.
  EXPECT_EQ(parse_records_request(nullptr), std::nullopt);
  const json null_value;
  EXPECT_EQ(parse_records_request(&null_value), std::nullopt);

  // No title and a max_items that is not a number: both fall back, to "Records" and 12, instead of
  // refusing the request.
  json named = {{"max_items", "x"}, {"columns", records_columns(0)}};
  // One of these six survives. " Price (EUR) " becomes price__eur: the blank and the bracket each
  // turn into an underscore, and those at the ends are trimmed. "price (eur)" then repeats that
  // key, "Title" and "name" are dropped, "1st" starts with a digit, and "__" leaves nothing.
  for (const char* name : {" Price (EUR) ", "Title", "name", "1st", "price (eur)", "__"}) {
    named["columns"].push_back({{"name", name}, {"value", {{"kind", "text"}}}, {"required", false}});
  }
  // One image column more than the three that are kept.
  for (int i = 0; i < 4; ++i) {
    named["columns"].push_back(
        {{"name", "photo " + std::to_string(i)}, {"value", {{"kind", "image_url"}}}, {"required", false}});
  }
  const auto parsed = parse_records_request(&named);
  // The outer test is for an error, the inner one for a request being there; the lines below need
  // both.
  ASSERT_TRUE(parsed && *parsed) << (parsed ? "" : parsed.error());
  EXPECT_EQ((*parsed)->title, "Records");
  EXPECT_EQ((*parsed)->max_items, 12);
  std::vector<std::string> names;
  for (const auto& column : (*parsed)->columns) names.push_back(column.name);
  EXPECT_EQ(names, (std::vector<std::string>{"price__eur", "photo_0", "photo_1", "photo_2"}));

  // Columns are cut to 16 first, and the item limit then depends on how many are left: 16 columns
  // allow 15 items, while one column allows 32. An asked-for 0 is raised to 1.
  struct Row {
    std::size_t columns;
    int max_items;
    std::size_t kept;
    int clamped;
  } rows[] = {{17, 32, 16, 15}, {16, 32, 16, 15}, {1, 40, 1, 32}, {1, 0, 1, 1}};
  for (const Row& row : rows) {
    json request = {{"title", "T"}, {"max_items", row.max_items}, {"columns", records_columns(row.columns)}};
    const auto checked = parse_records_request(&request);
    ASSERT_TRUE(checked && *checked) << row.columns;
    EXPECT_EQ((*checked)->columns.size(), row.kept);
    EXPECT_EQ((*checked)->max_items, row.clamped);
  }

  const json shapeless = {{"title", "T"}, {"columns", "none"}};
  const auto bad = parse_records_request(&shapeless);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("records does not match its shape: ")) << bad.error();
  // The message must go on after the prefix and say what did not fit.
  EXPECT_GT(bad.error().size(), std::string_view("records does not match its shape: ").size());
  // Only columns the keys drop: none is left, which the collection check refuses.
  const json emptied = {
      {"title", "T"},
      {"columns", json::array({{{"name", "name"}, {"value", {{"kind", "text"}}}, {"required", false}}})}};
  const auto refused = parse_records_request(&emptied);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), collection::kBrowseCollectionRefusal);
}

TEST(FoundFacet, RepeatsAreDroppedAndAtMostSixItemsKept) {
  std::vector<FoundRecord> seven;
  // Names and prices all differ, so nothing but the limit of six can remove one.
  for (int i = 1; i <= 7; ++i) seven.push_back(product("Kettle " + std::to_string(i), "$" + std::to_string(i)));
  EXPECT_EQ(facet_of(seven, FoundFacetKind::Product).at("items").size(), 6u);

  // The second has the first's name, apart from case, and its price, so it goes. The third has
  // another price and stays. The fourth shares name and item address with the third, so it goes
  // despite its price of $30. "plain" repeats "Plain", as neither has a price.
  const std::vector<FoundRecord> repeats{product("Steel Kettle", "$20"), product("STEEL kettle", "$20"),
                                         product("Steel Kettle", "$25", "https://shop.example/k"),
                                         product("steel kettle", "$30", "https://shop.example/k"),
                                         // The same root address is no evidence of the same thing.
                                         product("Mug", std::nullopt, "https://shop.example/"),
                                         product("MUG", "$3", "https://shop.example/"), product("Plain", std::nullopt),
                                         product("plain", std::nullopt)};
  EXPECT_EQ(names_of(facet_of(repeats, FoundFacetKind::Product)),
            (std::vector<std::string>{"Steel Kettle", "Steel Kettle", "Mug", "MUG", "Plain"}));

  // Both query words must be found here: "Blue mug" has neither and is left out, while the extra
  // word in "Red steel kettle" does no harm.
  const std::vector<FoundRecord> matched{product("Red kettle"), product("Blue mug"), product("Red steel kettle")};
  EXPECT_EQ(names_of(facet_of(matched, FoundFacetKind::Product, false, "red kettle")),
            (std::vector<std::string>{"Red kettle", "Red steel kettle"}));
  // Only products are matched against the query.
  EXPECT_EQ(facet_of(matched, FoundFacetKind::Stay, false, "red kettle").at("items").size(), 3u);
  EXPECT_TRUE(facet_of({}, FoundFacetKind::Product).is_null());
}

TEST(FoundFacet, ItemsCarryTheirFieldsUnderTheirLimits) {
  auto run = found_run();
  const auto read = ids::WorkArtifactId::generate();
  FoundRecord full = product("  Room   with a view ", "\u20ac120", "https://stay.example/room/7");
  // The name again but for case and blanks, so the item must carry no subtitle.
  full.subtitle = "room WITH a view";
  full.image_candidates = {"https://img.example/1", "https://img.example/2", "https://img.example/3",
                           "https://img.example/4"};
  // Not readable as a number, so it becomes a fact labelled Rating. It comes first and takes one
  // of the four places, which is why "extra" is left out below.
  full.rating = "Very good";
  full.facts = {{"bed_type", "double"}, {"floor", "3"}, {"view", "sea"}, {"extra", "left out"}};
  full.source = FoundRecordSource{read, 1, "https://stay.example/room/7"};
  // Another name at the same address is another item. The address then cannot tell the two apart,
  // so both lose it.
  FoundRecord twin = product("Suite", "\u20ac300", "https://stay.example/room/7");
  twin.rating = "9.1/10";
  twin.subtitle = "Top floor";
  twin.source = FoundRecordSource{read, 1, "https://stay.example/room/7"};
  // 61 letters and "EUR" make 64 characters, the longest price that is shown whole.
  FoundRecord sixty_four = product("Wide", std::string(61, 'x') + "EUR");
  FoundRecord long_priced =
      product("Long", "Only today, with a discount for members: total " + std::string(10, '-') + " 1,299.00 EUR");
  // One character over the limit and without an amount to fall back on, so the item gets no price.
  FoundRecord long_unpriced = product("Vague", std::string(65, 'y'));

  const std::vector<FoundRecord> records{full, twin, sixty_four, long_priced, long_unpriced};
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
  // Too long to show whole, a price shows its amount in decimal with its currency.
  EXPECT_EQ(items[3].at("price"), (json{{"display", "1299.00 EUR"}, {"amount", 1299.0}, {"currency", "EUR"}}));
  EXPECT_FALSE(items[4].contains("price"));
  // Two records cite the same item of the same read, so they share one key and it is listed once.
  EXPECT_EQ(facet->source_keys, (std::vector<std::string>{"s1"}));
}

TEST(FoundFacet, PlacesNeedSomethingToShowAndPricesSortInTheCommonCurrency) {
  FoundRecord place = product("Caf\u00e9");
  place.facts = {{"hours", "8-16"}};
  // One place with facts beside one with nothing to show gives no facet at all.
  EXPECT_TRUE(facet_of({place, product("Bar")}, FoundFacetKind::Place).is_null());
  FoundRecord pictured = product("Park");
  pictured.image_candidates = {"https://img.example/park"};
  // Facts or a picture are each enough for a place.
  EXPECT_EQ(names_of(facet_of({place, pictured}, FoundFacetKind::Place)), (std::vector<std::string>{"Caf\u00e9", "Park"}));

  // EUR has three prices against one in USD, so it is the common currency. The sorted order is 10,
  // 20, 30 EUR; B in dollars cannot be compared and follows with the unpriced ones, in the order
  // given.
  const std::vector<FoundRecord> priced{product("A", "\u20ac30"), product("B", "$5"),
                                        product("C", "\u20ac10"), product("D"),
                                        product("E", "20 EUR"),   product("F")};
  EXPECT_EQ(names_of(facet_of(priced, FoundFacetKind::Product, true)),
            (std::vector<std::string>{"C", "E", "A", "B", "D", "F"}));
  EXPECT_EQ(names_of(facet_of(priced, FoundFacetKind::Product, false)),
            (std::vector<std::string>{"A", "B", "C", "D", "E", "F"}));
  // Without any currency, every recognised amount sorts.
  const std::vector<FoundRecord> bare{product("X", "30"), product("Y"), product("Z", "12.5")};
  EXPECT_EQ(names_of(facet_of(bare, FoundFacetKind::Product, true)), (std::vector<std::string>{"Z", "X", "Y"}));
}

TEST(FoundRows, DonePageReadsOfThePartBecomeRecords) {
  namespace pr = part_results;
  const auto part = ids::WorkPartId::generate();
  const auto other_part = ids::WorkPartId::generate();
  const auto read = ids::WorkArtifactId::generate();
  const auto page = ids::WorkArtifactId::generate();
  const auto unread = ids::WorkArtifactId::generate();
  pr::NativeRows rows;
  // Three columns carry a price, and one row gives one price. The per-night column wins, and the
  // other two become facts.
  rows.columns = {"Total_EUR", "Price", "Price_per_night", "Stars", "Booking link", "Photo", "photo_2",
                  "Beds",      "Free",  "Empty",           "Note",  "extra"};
  // The first head lists one picture twice, and the photo_2 cell names it a third time; the record
  // must hold it once.
  rows.heads = {
      pr::RowHead{" Hotel A ", "https://h.example/a", "Old town", {"https://img.example/1", "https://img.example/1"}},
      pr::RowHead{"  ", std::nullopt, std::nullopt, {}}, pr::RowHead{"Hotel C", std::nullopt, std::nullopt, {}}};
  const pr::CellValue a_cells[] = {pr::Money{"300", "EUR"},
                                   std::string("110 EUR"),
                                   pr::Money{"100", "EUR"},
                                   std::string("8.6"),
                                   std::string("https://h.example/a/book"),
                                   std::string("http://img.example/plain"),
                                   std::string("https://img.example/1"),
                                   std::int64_t{2},
                                   true,
                                   pr::Empty{},
                                   std::string("  "),
                                   std::string("past columns")};
  rows.cells = {std::vector<pr::CellValue>(std::begin(a_cells), std::end(a_cells)), {std::string("x")}};
  PartRunResults results;
  // The first read points on to item 3 of another page, and the record must cite that page, not
  // the read itself. The second read has no rows and adds nothing.
  results.reads = {pr::Read{read, {FoundRecordSource{page, 3, std::nullopt}}, rows},
                   pr::Read{unread, {}, std::nullopt}};
  // Three steps of this part list the same read, and its rows must still come out once.
  results.steps = {pr::Step{part, 1, "https://h.example/", {read, unread}},
                   pr::Step{part, 2, "https://h.example/", {read}}, pr::Step{part, 1, std::nullopt, {read}},
                   pr::Step{other_part, 1, "https://h.example/", {read}}};
  // Leaves eleven columns against twelve cells, so the last cell has no name and must be ignored.
  results.reads[0].rows->columns.pop_back();

  const std::vector<FoundRecord> found = found_records_from_rows(results, part);
  // Row 2 has no title; row 3 has no cells row: the rows stop at the shorter list.
  ASSERT_EQ(found.size(), 1u);
  const FoundRecord& record = found[0];
  EXPECT_EQ(record.name, "Hotel A");
  EXPECT_EQ(record.price, "100 EUR");
  EXPECT_EQ(record.price_kind, PriceKind::PerNight);
  EXPECT_EQ(record.rating, "8.6");
  EXPECT_EQ(record.link, "https://h.example/a/book");
  // The plain http picture is not taken; just the https one is kept.
  EXPECT_EQ(record.image_candidates, (std::vector<std::string>{"https://img.example/1"}));
  EXPECT_EQ(record.step_address, "https://h.example/");
  ASSERT_TRUE(record.source);
  EXPECT_EQ(record.source->read_id, page);
  EXPECT_EQ(record.source->item, 3);
  std::vector<std::pair<std::string, std::string>> facts;
  for (const FoundRecordFact& fact : record.facts) facts.emplace_back(fact.label, fact.value);
  // The prices that lost come first, then the remaining cells in column order. True reads as
  // "yes", and the empty and blank cells are left out. Labels are still the raw column names.
  EXPECT_EQ(facts, (std::vector<std::pair<std::string, std::string>>{
                       {"Price", "110 EUR"}, {"Total_EUR", "300 EUR"}, {"Beds", "2"}, {"Free", "yes"}}));
  // The same results asked for a part without steps give nothing: rows reach a part through its
  // steps.
  EXPECT_TRUE(found_records_from_rows(results, ids::WorkPartId::generate()).empty());
}

}  // namespace lead_found_test
