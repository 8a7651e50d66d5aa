// The readers of a listing's record answers: groups to records, cells to members, and facts to values.
#include "nomvel/agentic/provider_transport/decision/rows.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "observation/snapshot_builder.hpp"
#include "provider_transport/decision/decided_turn.hpp"

namespace decision_rows_test {

using namespace nomvel::agentic::provider_transport;
namespace decision = nomvel::decision;
namespace obs = nomvel::agentic::observation;

// The choice is the first entry of the container, not the most probable one, so at least one entry
// is needed. It must be copied out before the probabilities are moved away.
decision::ChoiceAnswer members_choice(decision::Probabilities probabilities) {
  decision::ChoiceAnswer choice;
  choice.choice = probabilities.begin()->first;
  choice.probabilities = std::move(probabilities);
  return choice;
}

TEST(RecordGroupMembers, GroupAnswersDecideWhichMembersAreRecords) {
  // The numbers are the node refs that answers name as @a3 to @a6. The group's position, 0, is the
  // number in its answer keys group_0 and rows_0.
  const std::vector<std::vector<std::uint16_t>> one_group = {{3, 4, 5, 6}};
  const std::vector<std::uint16_t> all = {3, 4, 5, 6};
  // An empty list means the group was read and holds no records, whereas a missing list in a case
  // stands for a refusal.
  const std::vector<std::uint16_t> none;
  struct Case {
    const char* name;
    ControllerAnswers answers;
    std::optional<std::vector<std::uint16_t>> kept;  // none: code 3
  };
  // A yes-or-no answer settles the group alone, from 0.5 upward. If it is declined, unanswered or
  // absent, the rows answer decides. Its best member must beat none, so 0.3 against 0.3 keeps
  // nothing. Then each member needs at least 0.04 and an eighth of the best. With a best of 0.3,
  // 0.04 stays and 0.035 goes; with a best of 0.6 the bar is 0.075, so 0.07 goes although it is
  // above the floor. An answer of the wrong type is refused, not ignored.
  const std::vector<Case> cases = {
      {"records at one half", {{"group_0", decision::NoulAnswer{0.5}}}, all},
      {"not records at 0.49", {{"group_0", decision::NoulAnswer{0.49}}}, none},
      {"declined without rows", {{"group_0", DeclinedAnswer{}}}, none},
      {"undecided, best equal to none", {{"rows_0", members_choice({{"@a3", 0.3}, {"none", 0.3}})}}, none},
      {"undecided, the 0.04 floor",
       {{"group_0", UnansweredAnswer{}},
        {"rows_0", members_choice({{"@a3", 0.3}, {"@a4", 0.05}, {"@a5", 0.04}, {"@a6", 0.035}, {"none", 0.29}})}},
       std::vector<std::uint16_t>{3, 4, 5}},
      {"undecided, an eighth of the best",
       {{"group_0", DeclinedAnswer{}}, {"rows_0", members_choice({{"@a3", 0.6}, {"@a4", 0.07}, {"@a5", 0.075}})}},
       std::vector<std::uint16_t>{3, 5}},
      {"a group choice", {{"group_0", members_choice({{"@a3", 1.0}})}}, std::nullopt},
      {"a group score", {{"group_0", decision::ScoreAnswer{}}}, std::nullopt},
      {"a rows noul", {{"group_0", DeclinedAnswer{}}, {"rows_0", decision::NoulAnswer{0.9}}}, std::nullopt},
  };
  // The case is copied because the call removes the answers it reads, and the table is const.
  for (Case c : cases) {
    const auto kept = record_group_members(c.answers, one_group);
    if (!c.kept) {
      ASSERT_FALSE(kept.has_value()) << c.name;
      EXPECT_EQ(kept.error(), kDecisionAnswerForm) << c.name;
      continue;
    }
    ASSERT_TRUE(kept.has_value()) << c.name;
    // One entry comes back per offered group, even when none of its members is kept.
    ASSERT_EQ(kept->size(), 1U) << c.name;
    EXPECT_EQ(kept->front(), *c.kept) << c.name;
    EXPECT_TRUE(c.answers.empty()) << c.name << ": every answer read is taken";
  }
}

TEST(RecordCellPick, ACellNamesAMemberOrIsNoneOrUndecided) {
  // A cell may name a node of its own record and nothing else, so these three refs are the whole
  // range of valid picks.
  const std::vector<std::uint16_t> members = {7, 8, 9};
  struct Case {
    const char* name;
    std::optional<ControllerAnswer> answer;
    std::expected<CellPick, std::uint8_t> pick;
  };
  // The ref must be written in its plain form: @a07 is refused although 7 is a member. Declined
  // and unanswered are kept apart because choose_record_rows treats them differently: a declined
  // cell stays empty, while an undecided one may be filled from the path that other cells take.
  const std::vector<Case> cases = {
      {"a member", members_choice({{"@a8", 0.9}}), CellPick{CellPick::State::Known, 8}},
      {"a leading zero", members_choice({{"@a07", 0.9}}), std::unexpected(kDecisionCellNotMember)},
      {"a node outside the record", members_choice({{"@a12", 0.9}}), std::unexpected(kDecisionCellNotMember)},
      {"a noul", decision::NoulAnswer{0.9}, std::unexpected(kDecisionCellForm)},
      {"a score", decision::ScoreAnswer{}, std::unexpected(kDecisionCellForm)},
      {"declined", DeclinedAnswer{}, CellPick{CellPick::State::None, 0}},
      {"unanswered", UnansweredAnswer{}, CellPick{}},
      {"absent", std::nullopt, CellPick{}},
  };
  for (const Case& c : cases) {
    ControllerAnswers answers;
    // The absent case leaves the map without the key, which must read the same as an unanswered
    // one.
    if (c.answer) answers.emplace("cell_2_1", *c.answer);
    answers.emplace("cell_0_0", DeclinedAnswer{});
    // The key is built from the record first and the column second, so 2 and 1 read cell_2_1.
    EXPECT_EQ(record_cell_pick(answers, 2, 1, members), c.pick) << c.name;
    // Taken out of the map, even when it failed; another cell's answer stays.
    EXPECT_EQ(answers.size(), 1U) << c.name;
  }
}

TEST(PageFactValue, AFactGivesARecordsColumnByLinkOrTitle) {
  // Facts of different records are parted by a double semicolon, the pairs of one record by a bar,
  // and key from value by a colon. The second record has no address and can be found by its title
  // alone.
  const std::string facts = "name: Blue Mug | price: 12 | url: https://x.example/Y/ ;; name: Red Cup | price: 9";
  // The column is in the plural and the fact's key in the singular, so every hit below also
  // depends on the looser name match.
  const obs::SchemaField prices{"prices", obs::TextKind{40}};
  // A link key is the path in lower case without its closing slash, which is how /Y/ in the facts
  // meets /y.
  const std::optional<std::string> y = "/y";
  EXPECT_EQ(page_fact_value(facts, prices, y, "Blue Mug"), "12");
  // No link key on the record's side, so the titles are compared and the second fact answers.
  EXPECT_EQ(page_fact_value(facts, prices, std::nullopt, "Red Cup"), "9");
  // A link key decides over the title when both the fact and the record have one.
  EXPECT_EQ(page_fact_value(facts, prices, std::optional<std::string>("/z"), "Blue Mug"), std::nullopt);
  // Neither fact has this title, and no nearest match is offered in its place.
  EXPECT_EQ(page_fact_value(facts, prices, std::nullopt, "Green Bowl"), std::nullopt);

  obs::SchemaField verbatim = prices;
  // A verbatim column has to be copied from the page itself, so a stated fact is no substitute
  // even though the link key fits.
  verbatim.verbatim = true;
  EXPECT_EQ(page_fact_value(facts, verbatim, y, "Blue Mug"), std::nullopt);
  // The facts do hold a name and a url for this record, so for those columns the refusal comes
  // from the column's name and not from a missing value.
  for (const char* name : {"image", "photo", "name", "link", "url", "Images"}) {
    EXPECT_EQ(page_fact_value(facts, obs::SchemaField{name, obs::TextKind{40}}, y, "Blue Mug"), std::nullopt) << name;
  }
  EXPECT_EQ(page_fact_value(facts, obs::SchemaField{"prices", obs::TextKind{1}}, y, "Blue Mug"), std::nullopt)
      << "over the column's maximum";
  // The fact's key matches the end of this column name, which is not enough; one name has to begin
  // the other.
  EXPECT_EQ(page_fact_value(facts, obs::SchemaField{"unit price", obs::TextKind{40}}, y, "Blue Mug"), std::nullopt);
  EXPECT_EQ(page_fact_value("name: Blue Mug | price_eur: 11", prices, std::nullopt, "Blue Mug"), "11")
      << "a key that starts with the column's";
  EXPECT_EQ(page_fact_value("name: Blue Mug | pric: 11", prices, std::nullopt, "Blue Mug"), "11")
      << "a key of four characters or more that begins the column's";
  // Three characters are too few for the shortened-key rule, although pri does begin prices.
  EXPECT_EQ(page_fact_value("name: Blue Mug | pri: 11", prices, std::nullopt, "Blue Mug"), std::nullopt);
  // A key with nothing after its colon counts as no fact, not as an empty value.
  EXPECT_EQ(page_fact_value("name: Blue Mug | price: ", prices, std::nullopt, "Blue Mug"), std::nullopt);
}

// Five records of a link and a paragraph: two cells known on their paragraph, one on its link; the undecided ones
// follow the paragraph's path from their own root.
TEST(StructuralCellFill, UndecidedCellsFollowThePathMostKnownCellsTake) {
  using obs::SemanticRole;
  std::vector<snapshot_testing::NodeRow> rows = {{.role = SemanticRole::Document},
                                                 {.role = SemanticRole::List, .parent = 0}};
  // The fourth record gets a paragraph without text, so the usual path leads to a node there that
  // has nothing to copy.
  const std::optional<std::string> prices[] = {"$12", "$9", "$5", std::nullopt, "$3"};
  for (const auto& price : prices) {
    // Taken before the push, this is the index of the list item itself, which the link and the
    // paragraph then use as their parent.
    const auto item = static_cast<std::uint16_t>(rows.size());
    rows.push_back({.role = SemanticRole::ListItem, .parent = 1});
    rows.push_back({.role = SemanticRole::Link,
                    .parent = item,
                    .name = std::string("Mug"),
                    .destination = std::string("https://shop.example/mug")});
    rows.push_back({.role = SemanticRole::Paragraph, .parent = item, .text = price});
  }
  const auto snapshot = snapshot_testing::snapshot_of(
      {snapshot_testing::frame_of(snapshot_testing::page_identity(1, "https://shop.example"), 7, rows)});
  // Refs are the node's index plus one: record k's root is 3 + 3k, its link 4 + 3k, its paragraph 5 + 3k.
  const std::vector<StructuralCell> cells = {{3, 5, false}, {6, 8, false}, {9, 10, false},
                                             {12, 0, true}, {15, 0, true}, {15, 0, false}};
  // The known cells sit on a paragraph twice, 5 and 8, and on a link once, 10, so the paragraph's
  // path wins. For the record at 12 it leads to the paragraph without text and gives 0; for the
  // one at 15 it gives 17. The last cell is not marked undecided and stays 0. Known cells return 0
  // as well, because the list holds what was filled in, not what was known.
  EXPECT_EQ(structural_cell_fill(snapshot, cells), (std::vector<std::uint16_t>{0, 0, 0, 0, 17, 0}));
  // Without a known cell there is no path to follow.
  const std::vector<StructuralCell> unknown = {{3, 0, true}, {6, 0, true}};
  EXPECT_EQ(structural_cell_fill(snapshot, unknown), (std::vector<std::uint16_t>{0, 0}));
}

// A listing of three records under one list, each a titled link and its price paragraph; "Red Cup" links to the
// site's root, whose empty path gives no link key. Below the list, the page's facts line. Refs are the node's index
// plus one.
std::vector<snapshot_testing::NodeRow> listing_rows() {
  using obs::SemanticRole;
  // The parents are row indexes and the refs one higher, so the item @a3 is parent 2. The facts
  // state the prices without the dollar sign, so a test can tell from the text whether a value
  // came from the page or from the facts. Green Bowl is missing from the facts, which leaves its
  // record with nothing but its own nodes.
  return {
      {.role = SemanticRole::Document},
      {.role = SemanticRole::List, .parent = 0},
      {.role = SemanticRole::ListItem, .parent = 1},  // @a3
      {.role = SemanticRole::Link,
       .parent = 2,
       .name = std::string("Blue Mug"),
       .destination = std::string("https://x.example/Y/")},           // @a4
      {.role = SemanticRole::Paragraph, .parent = 2, .text = "$12"},  // @a5
      {.role = SemanticRole::ListItem, .parent = 1},                  // @a6
      {.role = SemanticRole::Link,
       .parent = 5,
       .name = std::string("Red Cup"),
       .destination = std::string("https://x.example/")},            // @a7: no path, so no link key
      {.role = SemanticRole::Paragraph, .parent = 5, .text = "$9"},  // @a8
      {.role = SemanticRole::ListItem, .parent = 1},                 // @a9
      {.role = SemanticRole::Link,
       .parent = 8,
       .name = std::string("Green Bowl"),
       .destination = std::string("https://x.example/green")},       // @a10
      {.role = SemanticRole::Paragraph, .parent = 8, .text = "$5"},  // @a11
      {.role = SemanticRole::Paragraph,
       .parent = 0,
       .name = std::string(kPageFactsName),
       .text = "name: Blue Mug | price: 12 | url: https://x.example/Y/ ;; name: Red Cup | price: 9"},  // @a12
  };
}

obs::SchemaField listing_column(std::string name, obs::FieldKind kind, bool required, bool verbatim = false) {
  return obs::SchemaField{std::move(name), std::move(kind), required, verbatim};
}

// The columns are wrapped in one rows field, whose name later appears as the collection of the
// read. The work hands them back as its own columns, in the order that numbers the cells.
RecordWork listing_work(std::vector<obs::SchemaField> columns) {
  const obs::SchemaField rows{.name = "products", .kind = obs::RowsKind{.fields = std::move(columns), .max_items = 30}};
  return record_work_for_request(
      obs::ExtractionSchema{.fields = {rows}, .schema_id = 9, .role_mask = obs::kAllRolesMask});
}

// The refs of the first frame are enough because the listing pages here are built with a single
// frame.
std::vector<std::uint16_t> all_refs(const obs::SemanticObservation& page) {
  std::vector<std::uint16_t> refs;
  for (const auto& node : page.snapshot.frames.front().nodes) refs.push_back(node.ref);
  return refs;
}

// The columns, schema id and role mask are copied from the work, so the request agrees with it
// unless a test passes in different work or another kind.
PendingReadRequest pending_for(const RecordWork& work, PendingReadKind kind = PendingReadKind::RecordRows) {
  return PendingReadRequest{
      .kind = kind, .columns = work.columns, .schema_id = work.request.schema_id, .role_mask = work.request.role_mask};
}

// The group answer key of the list's items among the offered groups.
std::string list_group_key(const obs::SemanticObservation& page) {
  // The number in the key is the group's position among the offered groups, which depends on how
  // the page is divided, so it is looked up and not written as a constant.
  const auto groups = offered_record_groups(page.snapshot, all_refs(page));
  for (std::size_t g = 0; g < groups.size(); ++g) {
    // Members are node indexes at this point and have to go through the frame to become refs. The
    // list's items are known by their first one, ref 3.
    if (page.snapshot.frames.front().nodes[groups[g].members.front()].ref == 3) return "group_" + std::to_string(g);
  }
  // ADD_FAILURE lets the function go on to its return; FAIL would not compile in a function that
  // returns a string.
  ADD_FAILURE() << "the list's items are not offered as a group";
  return {};
}

TEST(RecordPlanFromAnswers, ThePendingRecordRequestAndTheGroupAnswersMakeThePlan) {
  const auto page = observation_testing::single_frame_observation(listing_rows());
  const auto binding = decided_turn_testing::turn_binding();
  // One column needs no question and one does: the link is taken from the record, while the
  // verbatim price is asked for cell by cell.
  const RecordWork work = listing_work(
      {listing_column("link", obs::UrlKind{2048}, true), listing_column("price", obs::TextKind{40}, true, true)});
  const auto offered = all_refs(page);
  const std::string group = list_group_key(page);
  auto stale = decided_turn_testing::decided_on(page);
  // A single changed bit is enough for the decided turn to belong to another page than the one
  // observed.
  stale.projection.ack_digest[0] ^= 1;
  RecordWork one_flag = work;
  // The price column was verbatim in the work, so this copy differs from it in exactly one flag.
  one_flag.columns[1].verbatim = false;
  struct Case {
    const char* name;
    std::optional<PendingReadRequest> pending;
    double group_answer;
    bool stale = false;
    // Zero stands for a successful call that makes no plan, which is a different outcome from a
    // refusal with its code.
    std::expected<std::size_t, std::uint8_t> records;  // 0: nothing pending
    bool pending_kept = false;
  };
  // Pending record work is used up by the attempt: it is gone after a plan, after a no at 0.49,
  // and after columns that do not match. It stays in two cases, when it is a subject read and when
  // the input is stale, so a stale turn does not cost the request that a later one can still
  // answer.
  const std::vector<Case> cases = {
      {"records", pending_for(work), 0.5, false, 3U},
      {"not records", pending_for(work), 0.49, false, 0U},
      {"nothing pending", std::nullopt, 0.9, false, 0U},
      {"a pending subject read is put back", pending_for(work, PendingReadKind::SubjectRead), 0.9, false, 0U, true},
      {"pending columns that differ in one flag", pending_for(one_flag), 0.9, false,
       std::unexpected(kDecisionAnswerForm)},
      {"a stale input", pending_for(work), 0.9, true, std::unexpected(kDecisionAnswerForm), true},
  };
  for (const Case& c : cases) {
    // Each case gets a fresh state because the call may clear the pending request in it.
    DecisionReadState state{c.pending};
    ControllerAnswers answers{{group, decision::NoulAnswer{c.group_answer}}};
    const auto decided = c.stale ? stale : decided_turn_testing::decided_on(page);
    const auto plan = record_plan_from_answers(
        state, answers,
        {.decided = decided, .observation = page, .binding = binding, .current = work, .offered = offered});
    EXPECT_EQ(state.pending.has_value(), c.pending_kept) << c.name;
    if (!c.records) {
      ASSERT_FALSE(plan.has_value()) << c.name;
      EXPECT_EQ(plan.error(), c.records.error()) << c.name;
      continue;
    }
    ASSERT_TRUE(plan.has_value()) << c.name;
    // The plan is an optional inside an expected; here the call succeeded and the optional must be
    // empty.
    if (*c.records == 0) {
      EXPECT_FALSE(plan->has_value()) << c.name;
      continue;
    }
    ASSERT_TRUE(plan->has_value()) << c.name;
    const DecisionRecordPlan& made = **plan;
    EXPECT_EQ(made.records.size(), *c.records) << c.name;
    // The first record is anchored on the list item, ref 3. Its link, ref 4, serves both as the
    // title and as the address, and the price paragraph is ref 5.
    EXPECT_EQ(made.records.front(), (PlannedRecord{.anchor = 3, .members = {3, 4, 5}, .title = 4, .link = 4}));
    // The slots follow the column order. The second being a question is why the cell answers in
    // the later tests end in _1.
    EXPECT_EQ(made.column_slots, (std::vector<std::uint8_t>{kLinkSlot, kCellQuestionSlot}));
    // The plan remembers the turn and page it was made on, which choose_record_rows relies on to
    // refuse a stale one.
    EXPECT_TRUE(record_plan_matches(made, binding, page));
  }
}

// Runs the same steps as a real turn, pending request, group answer, then plan, so later tests
// start from a plan the code made itself. On failure it reports and returns an empty plan, since
// an ASSERT cannot be used in a function with a return value.
DecisionRecordPlan listing_plan(const obs::SemanticObservation& page, const RecordWork& work) {
  DecisionReadState state{pending_for(work)};
  ControllerAnswers answers{{list_group_key(page), decision::NoulAnswer{0.9}}};
  const auto decided = decided_turn_testing::decided_on(page);
  const auto offered = all_refs(page);
  auto plan = record_plan_from_answers(state, answers,
                                       {.decided = decided,
                                        .observation = page,
                                        .binding = decided_turn_testing::turn_binding(),
                                        .current = work,
                                        .offered = offered});
  EXPECT_TRUE(plan && *plan);
  return plan && *plan ? std::move(**plan) : DecisionRecordPlan{};
}

// The cells' values, row by row: per cell its column name and its value's text (or kind for an address).
std::vector<std::vector<std::string>> row_texts(const ReadResult& result) {
  // A result without rows gives an empty list, so it can be compared like any other.
  std::vector<std::vector<std::string>> rows;
  for (const auto& row : result.rows.value_or(std::vector<std::vector<nlohmann::json>>{})) {
    std::vector<std::string> cells;
    for (const auto& cell : row) {
      const auto& value = cell.at("value");
      // An address cell has no value member, only its kind and sources, so it reads link=url; a
      // price reads price=$12.
      cells.push_back(
          cell.at("name").get<std::string>() + "=" +
          (value.contains("value") ? value.at("value").get<std::string>() : value.at("k").get<std::string>()));
    }
    rows.push_back(std::move(cells));
  }
  return rows;
}

TEST(ChooseRecordRows, EachCellFromItsSlotItsAnswerOrThePathMostCellsTake) {
  const auto page = observation_testing::single_frame_observation(listing_rows());
  const auto binding = decided_turn_testing::turn_binding();
  const auto decided = decided_turn_testing::decided_on(page);
  // The price is verbatim in every case, so the facts line cannot fill it. The flag that varies is
  // whether a row may do without it.
  const auto price = [](bool required) { return listing_column("price", obs::TextKind{40}, required, true); };
  const auto link = listing_column("link", obs::UrlKind{2048}, false);
  using Rows = std::vector<std::vector<std::string>>;
  struct Case {
    const char* name;
    bool required_price;
    ControllerAnswers answers;
    std::expected<Rows, std::uint8_t> rows;
  };
  // The keys give the row and then the column, so cell_2_1 is the price of Green Bowl. Left
  // unanswered, it follows the paragraph path of the others to @a11 and reads $5; one known cell
  // is enough for that. A declined cell does not follow the path. If its column is optional the
  // row stays without it, and if it is required the row goes. When no row is left the read fails.
  // @a8 is a real price node but belongs to the second record, so the first may not name it.
  const std::vector<Case> cases = {
      {"each cell its chosen member",
       true,
       {{"cell_0_1", members_choice({{"@a5", 0.9}})},
        {"cell_1_1", members_choice({{"@a8", 0.9}})},
        {"cell_2_1", members_choice({{"@a11", 0.9}})}},
       Rows{{"link=url", "price=$12"}, {"link=url", "price=$9"}, {"link=url", "price=$5"}}},
      {"an undecided cell follows the path the others take",
       true,
       {{"cell_0_1", members_choice({{"@a5", 0.9}})}, {"cell_1_1", members_choice({{"@a8", 0.9}})}},
       Rows{{"link=url", "price=$12"}, {"link=url", "price=$9"}, {"link=url", "price=$5"}}},
      {"declined is no cell, left out",
       false,
       {{"cell_0_1", DeclinedAnswer{}}, {"cell_1_1", members_choice({{"@a8", 0.9}})}},
       Rows{{"link=url"}, {"link=url", "price=$9"}, {"link=url", "price=$5"}}},
      {"a required column with neither node nor fact drops its row",
       true,
       {{"cell_0_1", members_choice({{"@a5", 0.9}})}, {"cell_1_1", DeclinedAnswer{}}},
       Rows{{"link=url", "price=$12"}, {"link=url", "price=$5"}}},
      {"no row left",
       true,
       {{"cell_0_1", DeclinedAnswer{}}, {"cell_1_1", DeclinedAnswer{}}, {"cell_2_1", DeclinedAnswer{}}},
       std::unexpected(kDecisionMissingValue)},
      {"a leading zero",
       true,
       {{"cell_0_1", members_choice({{"@a05", 0.9}})}},
       std::unexpected(kDecisionCellNotMember)},
      {"a node of another record",
       true,
       {{"cell_0_1", members_choice({{"@a8", 0.9}})}},
       std::unexpected(kDecisionCellNotMember)},
      {"a noul cell", true, {{"cell_0_1", decision::NoulAnswer{0.9}}}, std::unexpected(kDecisionCellForm)},
      {"a score cell", true, {{"cell_0_1", decision::ScoreAnswer{}}}, std::unexpected(kDecisionCellForm)},
  };
  // Copied because reading the answers takes them out of the map.
  for (Case c : cases) {
    // The plan carries the columns and their required flags, so it has to be made anew for each
    // case.
    const RecordWork work = listing_work({link, price(c.required_price)});
    const DecisionRecordPlan plan = listing_plan(page, work);
    const auto result = choose_record_rows(plan, page, binding, &decided, &c.answers);
    if (!c.rows) {
      ASSERT_FALSE(result.has_value()) << c.name;
      EXPECT_EQ(result.error(), c.rows.error()) << c.name;
      continue;
    }
    ASSERT_TRUE(result.has_value()) << c.name << " refused " << int(result.error());
    EXPECT_EQ(row_texts(*result), *c.rows) << c.name;
    EXPECT_EQ(result->collection, std::optional<std::string>("products")) << c.name;
    // All the values were copied from the page, so no extraction is owed afterwards.
    EXPECT_FALSE(result->pending.has_value()) << c.name;
  }

  const RecordWork work = listing_work({link, price(true)});
  const DecisionRecordPlan plan = listing_plan(page, work);
  // Answers read before a refusal stay taken; the ones after it are not read.
  ControllerAnswers answers{{"cell_0_1", members_choice({{"@a5", 0.9}})},
                            {"cell_1_1", members_choice({{"@a05", 0.9}})},
                            {"cell_2_1", members_choice({{"@a11", 0.9}})}};
  EXPECT_EQ(choose_record_rows(plan, page, binding, &decided, &answers).error(), kDecisionCellNotMember);
  EXPECT_EQ(answers.size(), 1U);
  EXPECT_TRUE(answers.contains("cell_2_1"));

  // A stale plan, or answers decided on another page.
  DecisionRecordPlan stale = plan;
  // Changing the digest in the plan alone makes it disagree with the page, although its refs would
  // still exist there.
  stale.ack_digest[0] ^= 1;
  ControllerAnswers none;
  EXPECT_EQ(choose_record_rows(stale, page, binding, &decided, &none).error(), kDecisionReadStale);
  auto other = decided;
  other.projection.ack_digest[0] ^= 1;
  EXPECT_EQ(choose_record_rows(plan, page, binding, &other, &none).error(), kDecisionReadStale);
  // Answers without the turn they were decided on are refused, even when the map is empty. With
  // both pointers null the call is accepted, as the next test shows.
  EXPECT_EQ(choose_record_rows(plan, page, binding, nullptr, &none).error(), kDecisionReadStale);

  // The cited read: a price cites its paragraph's text fragment, a link its destination.
  ControllerAnswers chosen{{"cell_0_1", members_choice({{"@a5", 0.9}})}};
  // Answering a single cell suffices, because the other two rows follow its path.
  const auto cited = choose_record_rows(plan, page, binding, &decided, &chosen);
  ASSERT_TRUE(cited.has_value());
  const auto& first = cited->rows->front();
  EXPECT_EQ(first[0].at("value").at("k"), "url");
  // The number after @r is given out while the read is built, so the prefix alone is checked.
  EXPECT_TRUE(first[1].at("value").at("sources").at(0).get<std::string>().starts_with("@r"));
}

TEST(ChooseRecordRows, AGenerateCellWithoutANodeTakesTheRecordsFact) {
  const auto page = observation_testing::single_frame_observation(listing_rows());
  const auto binding = decided_turn_testing::turn_binding();
  // Three columns that differ in what the facts may do for them: prices may take a fact, price is
  // verbatim and may not, and name is a column that facts do not fill.
  const RecordWork work = listing_work({listing_column("prices", obs::TextKind{40}, false),
                                        listing_column("price", obs::TextKind{40}, false, true),
                                        listing_column("name", obs::TextKind{40}, false)});
  const DecisionRecordPlan plan = listing_plan(page, work);
  // No answers: every asked cell is undecided and no cell has a node, so no path is shared.
  const auto result = choose_record_rows(plan, page, binding, nullptr, nullptr);
  ASSERT_TRUE(result.has_value()) << int(result.error());
  // No column is required here, yet a record in which nothing was found still gives no row.
  ASSERT_EQ(result->rows->size(), 2U) << "the third record has no fact and no cell";
  // The facts paragraph's text fragment, as the read numbered it.
  const auto facts_ref = result->rows->front().front().at("value").at("sources").at(0).get<std::string>();
  EXPECT_EQ(result->rows->front(),
            (std::vector<nlohmann::json>{
                {{"name", "prices"}, {"value", {{"k", "text"}, {"sources", {facts_ref}}, {"value", "12"}}}}}))
      << "by its link path key; the verbatim column and the name stay empty";
  // Red Cup links to the site's root and so has no link key, which leaves the title to find its
  // fact.
  EXPECT_EQ(result->rows->back(),
            (std::vector<nlohmann::json>{
                {{"name", "prices"}, {"value", {{"k", "text"}, {"sources", {facts_ref}}, {"value", "9"}}}}}))
      << "by its title";

  // A value over the column's maximum is not used: "12" is, "9" is not.
  const DecisionRecordPlan narrow =
      listing_plan(page, listing_work({listing_column("prices", obs::TextKind{1}, false)}));
  const auto one_byte = choose_record_rows(narrow, page, binding, nullptr, nullptr);
  ASSERT_TRUE(one_byte.has_value());
  // The limit is one byte, so Blue Mug loses its two-byte value. With no other column to fill, its
  // row goes as well and Red Cup's is the one left.
  EXPECT_EQ(row_texts(*one_byte), (std::vector<std::vector<std::string>>{{"prices=9"}}));
}

}  // namespace decision_rows_test
