/*
 * Pins down a per-view store of page records, the reader that turns a page's element listing into
 * records' elements, and the functions that match a recipe to a record and read which steps the
 * page placed. The first two tests share the process-wide registry, so each uses view keys of its
 * own and drops them at the end. The remaining tests touch no shared state: they pass a record or
 * an answer text in and compare what comes back.
 */
#include "nomvel/engine/page_registry.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace page_registry_test {

using namespace nomvel::engine;
using R = SnapshotRole;

constexpr ViewKey kView{0x9A6E'0003, 1};

// Elements get their kinds from their position, counted from 1, so the node at index 2 has kind 3.
// Without nodes the record is told apart by its owner alone.
PageRecord record_of(std::uint64_t owner, std::vector<SnapshotNode> nodes = {}) {
  PageRecord record{owner, {}};
  for (auto& node : nodes) {
    record.elements.push_back(PageElement{static_cast<std::uint16_t>(record.elements.size() + 1), std::move(node)});
  }
  return record;
}

TEST(PageRegistry, AViewKeepsTheLatestRecordOfEachOfItsLastFourOwners) {
  drop_page_records(kView);
  // Five owners go through a ring of four: owner 1 falls out when owner 5 enters, and 2 to 5 stay.
  for (std::uint64_t owner = 1; owner <= 5; ++owner) record_page(kView, record_of(owner));
  EXPECT_EQ(latest_page_record(kView, 1), nullptr) << "the oldest leaves a full ring";
  for (std::uint64_t owner = 2; owner <= 5; ++owner) EXPECT_NE(latest_page_record(kView, owner), nullptr) << owner;

  // A newer read of an owner replaces its record and keeps the others.
  record_page(kView, record_of(3, {{R::Button, "Go", std::nullopt, std::nullopt}}));
  // Held past the drop below, so the last check can show that the returned pointer keeps its
  // record alive by itself.
  const auto replaced = latest_page_record(kView, 3);
  ASSERT_NE(replaced, nullptr);
  EXPECT_EQ(replaced->elements.size(), 1u);
  // The ring is full here, so a second record of owner 3 that took a slot of its own would have
  // pushed owner 2 out.
  for (std::uint64_t owner : {2, 4, 5}) EXPECT_NE(latest_page_record(kView, owner), nullptr) << owner;
  EXPECT_EQ(latest_page_record(kView, 6), nullptr);

  drop_page_records(kView);
  for (std::uint64_t owner = 1; owner <= 5; ++owner) EXPECT_EQ(latest_page_record(kView, owner), nullptr);
  EXPECT_EQ(replaced->elements.size(), 1u) << "a record taken stays whole after its view's records went";
}

// The registry is process-wide, so the point where it is emptied is found rather than assumed.
TEST(PageRegistry, AViewBeyondTheLimitEmptiesTheRegistryFirst) {
  const auto view = [](std::uint64_t n) { return ViewKey{0x9A6E'0004, n}; };
  std::uint64_t n = 1;
  record_page(view(n), record_of(1));
  // Losing view 1 is the visible sign that the registry was emptied. How many views that takes
  // depends on what it already held.
  while (latest_page_record(view(1), 1) != nullptr) {
    // Ends the test if the registry is never emptied; the loop would otherwise not stop.
    ASSERT_LT(n, 2 * kPageRecordViewLimit);
    record_page(view(++n), record_of(1));
  }
  // Emptied just before view n entered: it is alone now. Fill the registry up again.
  const std::uint64_t first = n;
  // Counts from 1 because view `first` already has a place: it and these make exactly
  // kPageRecordViewLimit views.
  for (std::size_t i = 1; i < kPageRecordViewLimit; ++i) record_page(view(++n), record_of(1));
  // A view already in a full registry takes its record without emptying it.
  record_page(view(first), record_of(2));
  EXPECT_NE(latest_page_record(view(first + 1), 1), nullptr);
  EXPECT_NE(latest_page_record(view(first), 2), nullptr);
  // One view more than the limit: the earlier ones go, even the one recorded just before, and only
  // the new one is found.
  record_page(view(++n), record_of(1));
  EXPECT_EQ(latest_page_record(view(first), 2), nullptr);
  EXPECT_EQ(latest_page_record(view(n - 1), 1), nullptr);
  EXPECT_NE(latest_page_record(view(n), 1), nullptr);
  for (std::uint64_t i = 1; i <= n; ++i) drop_page_records(view(i));
}

TEST(PageElements, OnlyAListOfKnownRolesWithTextMembersIsRead) {
  // The two literals join into one answer: the prefix "L:" and then a JSON list. A role alone is
  // enough for an entry, as the image shows.
  const auto read = parse_page_elements(
      R"(L:[{"r":"heading","t":"Welcome"},{"r":"link","t":"More","h":"https://a.test/more"},)"
      R"({"r":"menu_item","a":"Open"},{"r":"image"}])");
  ASSERT_TRUE(read.has_value());
  ASSERT_EQ(read->size(), 4u);
  // Kinds are positions in the list counted from 1, not codes for the roles.
  const std::vector<std::uint16_t> kinds{(*read)[0].kind, (*read)[1].kind, (*read)[2].kind, (*read)[3].kind};
  EXPECT_EQ(kinds, (std::vector<std::uint16_t>{1, 2, 3, 4}));
  EXPECT_EQ((*read)[1].node.role, R::Link);
  EXPECT_EQ((*read)[1].node.address, "https://a.test/more");
  EXPECT_EQ((*read)[2].node.role, R::MenuItem);
  EXPECT_EQ((*read)[2].node.first_text, std::nullopt);
  EXPECT_EQ((*read)[2].node.second_text, "Open");

  // Left without its closing bracket, so the same text can be closed at exactly the limit or take
  // one more element first.
  std::string limit = "L:[";
  for (std::size_t i = 0; i < kPageElementLimit; ++i) limit += std::string(i == 0 ? "" : ",") + R"({"r":"cell"})";
  // The empty list stands in for a refusal, which then fails on the size instead of reading an
  // empty optional.
  EXPECT_EQ(parse_page_elements(limit + "]").value_or(std::vector<PageElement>{}).size(), kPageElementLimit);
  const char* refused[] = {
      R"([{"r":"heading"}])",            // not the helper's answer
      "L:{}",                            // not a list
      "L:[1]",                           // an entry that is not an object
      R"(L:[{"t":"no role"}])",          // no role
      R"(L:[{"r":"headline"}])",         // a role the snapshot does not know
      R"(L:[{"r":"link","h":7}])",       // a member that is not a text
      "L:[",                             // not JSON
  };
  for (const char* answer : refused) EXPECT_EQ(parse_page_elements(answer), std::nullopt) << answer;
  EXPECT_EQ(parse_page_elements(limit + R"(,{"r":"cell"}])"), std::nullopt) << "one element more than the limit";
}

TEST(PageRecipeRequests, EachStepTakesTheFirstElementOfItsKindOnceWithAText) {
  // An element's text may come from either text member, but an empty one does not count: the
  // image's "" leaves it without a text.
  const auto record = record_of(1, {
                                       {R::Button, "Buy", std::nullopt, std::nullopt},    // kind 1
                                       {R::Image, std::nullopt, "", std::nullopt},        // kind 2: no text
                                       {R::Link, std::nullopt, "Help", "https://a.test/"}, // kind 3
                                   });
  struct Case {
    const char* name;
    // A step is an element kind and an id; a request is a node index and that id. So {3, 7}
    // becomes {2, 7}, as kind 3 sits at index 2. Id 0 marks an empty slot, and the first step with
    // an id wins.
    std::vector<RecipeStepRequest> steps;
    std::vector<RecipeRequest> requests;
  };
  // Keeps only the two members that the table gives, so the other members of a request take no
  // part in the comparison.
  const auto nodes = [](const std::vector<RecipeRequest>& requests) {
    std::vector<std::pair<std::size_t, int>> out;
    for (const auto& r : requests) out.emplace_back(r.node, r.kind);
    return out;
  };
  const Case cases[] = {
      {"in the order asked", {{3, 7}, {1, 2}}, {{2, 7}, {0, 2}}},
      {"an empty slot", {{1, 0}, {3, 1}}, {{2, 1}}},
      {"an id used twice", {{1, 4}, {3, 4}}, {{0, 4}}},
      {"a kind the record does not hold", {{9, 1}, {1, 2}}, {{0, 2}}},
      {"an element without a text", {{2, 1}}, {}},
      {"one element for two ids", {{1, 1}, {1, 2}}, {{0, 1}, {0, 2}}},
  };
  for (const Case& c : cases) EXPECT_EQ(nodes(page_recipe_requests(record, c.steps)), nodes(c.requests)) << c.name;

  // Only the first twelve steps are looked at.
  std::vector<RecipeStepRequest> thirteen;
  // All thirteen ids differ and name an element that has a text, so nothing but the cap can remove
  // one. The last one taken has id 12.
  for (std::uint8_t id = 1; id <= 13; ++id) thirteen.push_back({1, id});
  const auto taken = page_recipe_requests(record, thirteen);
  ASSERT_EQ(taken.size(), kMaxRecipeSteps);
  EXPECT_EQ(taken.back().kind, 12);
  // The argument is an index from 0: 2 is the link, labelled by its second text, 1 is the image
  // without a text, and 3 lies just past the end.
  EXPECT_EQ(resolve_page_element(record, 2)->label, "Help");
  EXPECT_EQ(resolve_page_element(record, 1), std::nullopt);
  EXPECT_EQ(resolve_page_element(record, 3), std::nullopt);
}

TEST(PageRecipeRequests, ThePagesAnswerNamesTheStepsItCarriedOut) {
  // Ids run from 1 to 255 without leading zeros. One bad entry discards the good ones before it:
  // "M:1,x" gives nothing, not {1}. A refused answer thus reads the same as "M:", where no step
  // was placed.
  const std::pair<const char*, std::vector<std::uint8_t>> cases[] = {
      {"M:", {}},    {"M:1,3", {1, 3}}, {"M:255", {255}}, {"M:1,", {}}, {"M:0", {}},
      {"M:256", {}}, {"M:01", {}},      {"M:1,x", {}},    {"E", {}},    {"", {}},
  };
  for (const auto& [answer, placed] : cases) EXPECT_EQ(placed_recipe_steps(answer), placed) << answer;
}

}  // namespace page_registry_test
