/*
 * Checks which picks artifacts the field validation accepts and which fault it reports for the
 * others. A base value with one full and one bare pick is bent by small lambdas, and each result
 * is held against an expected fault: its kind, rule number, path, measured size and item indexes.
 * Two further tests call the validator directly, one to compare the rendered message of a fault
 * and one to push the total text size over its budget. The edits address the picks by position, so
 * the order in which the base value lists them matters to nearly the whole table.
 */
#include <gtest/gtest.h>

#include <string>

#include "nomvel/core/work/artifact.hpp"
#include "work/object_cases.hpp"
#include "work/repeat.hpp"

namespace work_picks_test {

using namespace nomvel::core::work;
using namespace nomvel::core::work::testing_util;
using K = WorkFieldFaultKind;

// Source indexes count from zero, so with two sources 0 and 1 are valid. The base pick uses 1, the
// highest that passes, and the last row of the fault table uses 2 and is refused by rule 132.
constexpr std::size_t kSources = 2;

// Builds a media reference in which the height is the one thing that varies. With the width held
// at 64, a height of 240 passes in the base pick and 241 is refused by rule 59, so the two values
// sit on either side of the limit.
WorkRecordMediaRefV1 media(std::uint16_t height) {
  WorkRecordMediaRefV1 ref;
  // Both texts are 64 hex digits long, so a fault on the reference comes from its dimensions and
  // not from these two fields.
  ref.source = repeat("1", 64);
  ref.digest = repeat("f", 64);
  ref.width = 64;
  ref.height = height;
  return ref;
}

// A fully filled, recommended stay and a second pick that holds only its name.
WorkPicksData base_picks() {
  WorkPickV1 full;
  full.name = "Hotel Lumen";
  full.subtitle = "Old town, 5 min to the venue";
  // Two candidates leave room for one more under the limit of three: a push_back reaches the limit
  // and passes, while a resize to four breaks it. The second one also gives the http row an
  // element at index 1 to overwrite.
  full.image_candidates = {"https://img.example/lumen/1.jpg", "https://img.example/lumen/2.jpg"};
  full.record_media = media(240);
  full.logo_host = "lumen.example";
  full.url = "https://lumen.example/rooms";
  // The euro sign and the digits are separate literals because a hex escape takes in every hex
  // digit that follows it. Written as one literal, \xAC and 120 would merge into a single escape
  // that does not fit in a char.
  full.price = WorkPriceV1{"\xE2\x82\xAC" "120 / night", "120", "EUR", "\xE2\x82\xAC" "150"};
  full.facts = {{"Breakfast", "Included", WorkFactKindV1::Yes}, {"Pool", "Rooftop, summer only", WorkFactKindV1::Partial}};
  full.rating = WorkRatingV1{"4.5", 5, 812};
  full.why = "Closest quiet room to the venue";
  full.tags = {"quiet", "central"};
  full.recommended = true;
  full.route = WorkRouteV1{"Berlin", "Lisbon", "08:10", "11:05", "3h 55m", 1, "Air Example", "air.example"};
  full.when = "12 to 14 May";
  full.duration = "2 nights";
  full.source = 1;
  WorkPickV1 bare;
  bare.name = "Casa Verde";
  // The full pick has to stay at index 0 and the bare one at index 1. The rows dereference the
  // optional price, rating and route of item 0 without a check, and they use item 1 where a field
  // must start out absent.
  return {WorkPickFacetV1::Stay, {full, bare}};
}

TEST(PicksObject, Faults) {
  const auto at0 = FieldIndexes::of(0);
  const auto at1 = FieldIndexes::of(1);
  // A row is a name, an edit and the expected fault, with nullopt for a value that must pass. The
  // rows count on starting from an unedited base: one clears the items and the next writes to
  // items[1]. In measured_fault the limit comes before the measured size, so 12, 13 means thirteen
  // where twelve are allowed; blank texts and line breaks report a size of 0. Growing the list
  // copies the bare pick, since copies of the full one would add more recommended picks and run
  // into rule 67. FieldIndexes::of(0, 1) names element 1 inside item 0.
  run_fault_cases<WorkPicksData>(base_picks(), {
      {"base", [](auto&) {}, std::nullopt},
      {"twelve items", [](auto& p) { p.items.resize(12, p.items[1]); }, std::nullopt},
      {"thirteen items", [](auto& p) { p.items.resize(13, p.items[1]); }, measured_fault(K::Items, 56, "items", 12, 13)},
      {"no items", [](auto& p) { p.items.clear(); }, measured_fault(K::Items, 56, "items", 12, 0)},
      {"a second recommended item", [](auto& p) { p.items[1].recommended = true; },
       rule_fault(67, "items[].recommended", at1)},
      {"recommended checked before the fields",
       [](auto& p) { p.items[1].recommended = true, p.items[0].name = ""; }, rule_fault(67, "items[].recommended", at1)},
      {"none recommended", [](auto& p) { p.items[0].recommended = false; }, std::nullopt},
      {"a name of 200 two-byte characters", [](auto& p) { p.items[1].name = repeat("\xC3\xA9", 200); }, std::nullopt},
      {"a name of 201 characters", [](auto& p) { p.items[1].name = repeat("n", 201); },
       measured_fault(K::Length, 57, "items[].name", 200, 201, at1)},
      {"a name on two lines", [](auto& p) { p.items[0].name = "Hotel\nLumen"; },
       measured_fault(K::LineBreak, 57, "items[].name", 200, 0, at0)},
      {"a blank subtitle", [](auto& p) { p.items[0].subtitle = " "; },
       measured_fault(K::Empty, 58, "items[].subtitle", 80, 0, at0)},
      {"record media too tall", [](auto& p) { p.items[0].record_media = media(241); },
       rule_fault(59, "items[].record_media", at0)},
      {"three image candidates", [](auto& p) { p.items[0].image_candidates.push_back("https://img.example/3.jpg"); },
       std::nullopt},
      {"a fourth image candidate", [](auto& p) { p.items[0].image_candidates.resize(4, "https://img.example/x.jpg"); },
       measured_fault(K::Items, 59, "items[].image_candidates", 3, 4, at0)},
      {"an http image candidate", [](auto& p) { p.items[0].image_candidates[1] = "http://img.example/2.jpg"; },
       rule_fault(59, "items[].image_candidates[]", FieldIndexes::of(0, 1))},
      {"a logo host in capitals", [](auto& p) { p.items[0].logo_host = "Lumen.example"; },
       rule_fault(60, "items[].logo_host", at0)},
      {"a logo host with a scheme", [](auto& p) { p.items[0].logo_host = "https://lumen.example"; },
       rule_fault(60, "items[].logo_host", at0)},
      {"an http url", [](auto& p) { p.items[0].url = "http://lumen.example/"; }, rule_fault(61, "items[].url", at0)},
      {"a price display of 65 characters", [](auto& p) { p.items[0].price->display = repeat("p", 65); },
       measured_fault(K::Length, 62, "items[].price.display", 64, 65, at0)},
      {"an amount with a thousands separator", [](auto& p) { p.items[0].price->amount = "1,200"; },
       rule_fault(62, "items[].price.amount", at0)},
      {"an amount with a currency sign", [](auto& p) { p.items[0].price->amount = "\xE2\x82\xAC" "120"; },
       rule_fault(62, "items[].price.amount", at0)},
      {"a lower-case currency", [](auto& p) { p.items[1].price = WorkPriceV1{"120 eur", "120", "eur", std::nullopt}; },
       rule_fault(62, "items[].price.currency", at1)},
      {"a was of 65 characters", [](auto& p) { p.items[0].price->was = repeat("w", 65); },
       measured_fault(K::Length, 62, "items[].price.was", 64, 65, at0)},
      {"five facts", [](auto& p) { p.items[0].facts.resize(5, p.items[0].facts[0]); },
       measured_fault(K::Items, 63, "items[].facts", 4, 5, at0)},
      {"a fact value of 121 characters", [](auto& p) { p.items[0].facts[1].value = repeat("v", 121); },
       measured_fault(K::Length, 63, "items[].facts[].value", 120, 121, FieldIndexes::of(0, 1))},
      {"a fact label of 21 characters", [](auto& p) { p.items[0].facts[0].label = repeat("l", 21); },
       measured_fault(K::Length, 63, "items[].facts[].label", 20, 21, FieldIndexes::of(0, 0))},
      {"rating 5.5 of 5", [](auto& p) { p.items[0].rating->value = "5.5"; }, rule_fault(64, "items[].rating", at0)},
      {"rating 5 of 5", [](auto& p) { p.items[0].rating->value = "5"; }, std::nullopt},
      {"rating 10 of 10", [](auto& p) { p.items[0].rating = WorkRatingV1{"10", 10, std::nullopt}; }, std::nullopt},
      {"rating 0 of 10", [](auto& p) { p.items[0].rating = WorkRatingV1{"0", 10, std::nullopt}; }, std::nullopt},
      {"rating of 7", [](auto& p) { p.items[0].rating->max = 7; }, rule_fault(64, "items[].rating", at0)},
      {"a negative rating", [](auto& p) { p.items[0].rating->value = "-0.5"; }, rule_fault(64, "items[].rating", at0)},
      {"a rating in words", [](auto& p) { p.items[0].rating->value = "four"; }, rule_fault(64, "items[].rating", at0)},
      {"a why of 161 characters", [](auto& p) { p.items[0].why = repeat("y", 161); },
       measured_fault(K::Length, 65, "items[].why", 160, 161, at0)},
      {"four tags", [](auto& p) { p.items[0].tags.resize(4, "tag"); }, measured_fault(K::Items, 66, "items[].tags", 3, 4, at0)},
      {"a tag of 17 characters", [](auto& p) { p.items[0].tags[1] = repeat("t", 17); },
       measured_fault(K::Length, 66, "items[].tags[]", 16, 17, FieldIndexes::of(0, 1))},
      {"five stops", [](auto& p) { p.items[0].route->stops = 5; }, std::nullopt},
      {"six stops", [](auto& p) { p.items[0].route->stops = 6; }, rule_fault(68, "items[].route.stops", at0)},
      {"a route from of 41 characters", [](auto& p) { p.items[0].route->from = repeat("f", 41); },
       measured_fault(K::Length, 68, "items[].route.from", 40, 41, at0)},
      {"a route depart of 25 characters", [](auto& p) { p.items[0].route->depart = repeat("d", 25); },
       measured_fault(K::Length, 68, "items[].route.depart", 24, 25, at0)},
      {"a bad carrier host", [](auto& p) { p.items[0].route->carrier_host = "air"; },
       rule_fault(68, "items[].route.carrier_host", at0)},
      {"a when of 41 characters", [](auto& p) { p.items[0].when = repeat("w", 41); },
       measured_fault(K::Length, 69, "items[].when", 40, 41, at0)},
      {"a duration of 17 characters", [](auto& p) { p.items[1].duration = repeat("d", 17); },
       measured_fault(K::Length, 69, "items[].duration", 16, 17, at1)},
      {"source equal to the source count", [](auto& p) { p.items[0].source = 2; },
       rule_fault(132, "items[].source", at0)},
  }, kSources);
}

TEST(PicksObject, RenderedFaults) {
  auto picks = base_picks();
  // Thirteen items give a measured fault, whose message states the size and the limit first and
  // the rule's wording after "Rule:".
  picks.items.resize(13, picks.items[1]);
  auto verdict = validate_work_object_fields(picks, kSources, false);
  // The assertion ends the test when there is no fault, so the dereference in the next statement
  // never reads an empty optional.
  ASSERT_TRUE(verdict.fault);
  EXPECT_EQ(render_work_field_fault(*verdict.fault), "items has 13 items; the limit is 12. Rule: picks has 1 to 12 items");

  // Starts again from the base value, because the thirteen items would otherwise still be at
  // fault. The lower-case currency then gives a rule fault without a size: its message is the
  // path, with the index 1 filled into the brackets, followed by the rule's wording.
  picks = base_picks();
  picks.items[1].price = WorkPriceV1{"120", std::nullopt, "usd", std::nullopt};
  verdict = validate_work_object_fields(picks, kSources, false);
  ASSERT_TRUE(verdict.fault);
  EXPECT_EQ(render_work_field_fault(*verdict.fault),
            "items[1].price.currency: a pick's price has a display of at most 64 characters, an optional plain "
            "decimal amount, an optional three-letter currency code and an optional was of at most 64 characters: "
            "the price before a reduction the source shows");
}

TEST(PicksObject, ImageCandidatesCountAgainstTheTextBudget) {
  // Each candidate below is 4,000 bytes; the names and the rest of the item add 2 bytes per item.
  const std::string candidate = "https://img.example/" + repeat("a", 3980);
  // No pick here names a source, so the validation can run with a source count of 0.
  WorkPicksData picks{WorkPickFacetV1::Product, {}};
  for (int i = 0; i < 8; ++i) {
    WorkPickV1 pick;
    pick.name = "P" + std::to_string(i);
    pick.image_candidates = {candidate};
    picks.items.push_back(pick);
  }
  // 8 × (2 + 4,000) = 32,016 bytes fit; a ninth item passes the 32,768 mark.
  EXPECT_TRUE(validate_work_object_fields(picks, 0, false).check);
  // Nine items are still within the limit of twelve, and each candidate is within its own rules,
  // as the eight before it showed. Only the sum changes: 9 × 4,002 = 36,018 bytes. The new name
  // keeps the two-byte length the sum is based on.
  picks.items.push_back(picks.items[0]);
  picks.items.back().name = "P8";
  const auto over = validate_work_object_fields(picks, 0, false);
  // Going over the budget is reported as kCapacity under rule 1, apart from the field rules that
  // the fault table covers.
  EXPECT_EQ(over.check, kCapacity);
  EXPECT_EQ(over.rule, 1);
}

}  // namespace
