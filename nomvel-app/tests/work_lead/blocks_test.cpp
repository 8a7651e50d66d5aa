/*
 * Pins down the rules by which a block on a canvas may be offered, read and changed. The first
 * group feeds tables of cases to the helpers: the three-way merge, the shape and availability of a
 * record, the identity of a row and the kind a request names. It then drives BlockContext, where
 * an admission and the request's text together decide whether block tools are offered, and where
 * private texts are held under a budget. The second group goes through a run handle: the admission
 * is stored in the run's blocks first, and list_block_tools then weighs that run against the kind
 * of caller.
 */
#include "nomvel/app/work_lead/blocks.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "nomvel/agentic/provider_transport/lead_request.hpp"
#include "nomvel/app/work_lead/run.hpp"
#include "nomvel/core/resources.hpp"
#include "nomvel/core/work/plan_objects.hpp"
#include "nomvel/core/work/sheet.hpp"
#include "work_lead/lead_goldens.hpp"

namespace work_lead_blocks_test {

using namespace nomvel::app::work_lead;
using nlohmann::json;

// A merge compares the proposed and the current value with their common base: a side that left the
// base alone yields to the other, equal changes agree, and two different changes are a conflict.
// Objects apply this to each key and arrays of one length to each element, so changes in different
// places can both stand.
TEST(WorkLeadBlocksTest, MergeOfOneValue) {
  const std::string conflict(kMergeConflictText);
  struct Row {
    std::string label;
    json base, proposed, current;
    std::optional<json> merged;  // none: the conflict text
  };
  // Worked case for a removed key: from the base {title t, detail x} the edit makes title v and
  // the person drops detail. The title changed on one side, so v wins; detail is unchanged by the
  // edit, so the current side's absence wins and the result is {title v}. Arrays of different
  // lengths are not matched up at all, even where one side merely appended.
  const std::vector<Row> rows = {
      {"unchanged by the edit takes the current", "a", "a", "b", json("b")},
      {"unchanged by the person takes the proposed", "a", "b", "a", json("b")},
      {"both made the same change", "a", "b", "b", json("b")},
      {"both changed differently", "a", "b", "c", std::nullopt},
      {"objects merge key by key", json{{"title", "t"}, {"due", "d"}}, json{{"title", "t"}, {"due", "e"}},
       json{{"title", "u"}, {"due", "d"}}, json{{"title", "u"}, {"due", "e"}}},
      {"a key the person removed and the edit left stays out", json{{"title", "t"}, {"detail", "x"}},
       json{{"title", "v"}, {"detail", "x"}}, json{{"title", "t"}}, json{{"title", "v"}}},
      {"a key the edit set to null and the person left is left out",
       json{{"title", "t"}, {"detail", "x"}, {"done", true}}, json{{"title", "t"}, {"detail", nullptr}, {"done", true}},
       json{{"title", "t"}, {"detail", "x"}, {"done", false}}, json{{"title", "t"}, {"done", false}}},
      {"a key added on both sides differently", json{{"title", "t"}}, json{{"title", "t"}, {"due", "a"}, {"x", 1}},
       json{{"title", "t"}, {"due", "b"}, {"y", 2}}, std::nullopt},
      {"equal-length arrays merge element by element", json{"a", "b", "c"}, json{"x", "b", "c"}, json{"a", "b", "z"},
       json{"x", "b", "z"}},
      {"arrays of different lengths conflict", json{"a", "b"}, json{"x", "b"}, json{"a", "b", "c"}, std::nullopt},
      {"an integer and a real are not equal", json(1), json(1.0), json(2), std::nullopt},
      {"a real unchanged against an integer base is a change", json(1), json(1), json(1.0), json(1.0)},
      {"an unsigned and a signed integer of one value are equal", json(std::uint64_t{7}), json(std::int64_t{7}),
       json("c"), json("c")},
      {"an object against a string conflicts", json{{"a", 1}}, json("s"), json{{"a", 2}}, std::nullopt},
  };
  for (const Row& row : rows) {
    const auto merged = merge_json_values(row.base, row.proposed, row.current);
    if (!row.merged) {
      // The assertion ends the test before error() is read, since an expected that holds a value
      // has no error to give.
      ASSERT_FALSE(merged.has_value()) << row.label;
      EXPECT_EQ(merged.error(), conflict) << row.label;
      continue;
    }
    ASSERT_TRUE(merged.has_value()) << row.label << ": " << merged.error();
    // Compared with block_json_equal because the JSON library's own == takes 1 and 1.0 as equal.
    // With ==, the row that expects the real 1.0 would also pass if the merge gave back the
    // integer 1.
    EXPECT_TRUE(block_json_equal(*merged, *row.merged)) << row.label << ": " << merged->dump();
  }
  // The merged object's keys come in key order.
  const auto merged = merge_json_values(json{{"b", 1}}, json{{"b", 1}, {"a", 2}}, json{{"c", 3}, {"b", 1}});
  // Here a was added by the edit alone and c by the person alone, so neither conflicts, unlike the
  // row where both sides add due with different values.
  ASSERT_TRUE(merged.has_value());
  EXPECT_EQ(merged->dump(), R"({"a":2,"b":1,"c":3})");
}

// Shape and availability are two questions. The shape follows from the kind of content and its
// style or calendar flag; availability also needs the record to be out of the bin, so a binned
// to-do list still has its checklist shape but is refused.
TEST(WorkLeadBlocksTest, OnlyAvailableBlocksPass) {
  namespace cw = nomvel::core::work;
  namespace res = nomvel::core::resources;
  // Wraps the given data in a record. The id and revision are filled in so that the later
  // comparison of whole records has more than default values to tell apart.
  const auto object_record = [](cw::WorkArtifactDataV1 data, bool trashed = false) {
    res::ResourceRecord record;
    record.id = "block";
    record.revision = "3";
    record.trashed = trashed;
    record.draft.content = res::content::Object{res::WorkObjectV1{1, std::move(data), {}, std::nullopt}};
    return record;
  };
  cw::WorkListData todo;
  cw::WorkListData reading;
  // The style is the one difference from the plain to-do list above, so the two rows show that the
  // style alone decides whether a list counts as a checklist.
  reading.style = cw::WorkListStyleV1::Reading;
  cw::WorkPlanData calendar;
  calendar.calendar = true;
  res::ResourceRecord note;
  note.draft.content = res::content::Note{};
  struct Row {
    std::string label;
    res::ResourceRecord record;
    // Holds the name of the shape and the data key its rows are under; none means the record is
    // not drawn as a block.
    std::optional<BlockShape> shape;
    bool available;
  };
  const std::vector<Row> rows = {
      {"a to-do list", object_record(cw::WorkArtifactDataV1(todo)), BlockShape{"checklist", "items"}, true},
      {"a sheet", object_record(cw::WorkArtifactDataV1(cw::WorkSheetData{})), BlockShape{"table", "rows"}, true},
      {"a calendar plan", object_record(cw::WorkArtifactDataV1(calendar)), BlockShape{"calendar", "steps"}, true},
      {"a reading list", object_record(cw::WorkArtifactDataV1(reading)), std::nullopt, false},
      {"a plan not drawn as a calendar", object_record(cw::WorkArtifactDataV1(cw::WorkPlanData{})), std::nullopt,
       false},
      {"a to-do list in the bin", object_record(cw::WorkArtifactDataV1(todo), true), BlockShape{"checklist", "items"},
       false},
      {"a note", note, std::nullopt, false},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(block_shape(row.record), row.shape) << row.label;
    const auto checked = check_available_block(row.record);
    ASSERT_EQ(checked.has_value(), row.available) << row.label;
    if (checked) {
      // A passing check hands back the record itself, unchanged, so a caller can go on with the
      // checked value.
      EXPECT_EQ(*checked, row.record) << row.label;
    } else {
      EXPECT_EQ(checked.error(), "This is not an available checklist, table or calendar") << row.label;
    }
  }
}

TEST(WorkLeadBlocksTest, RowIdentityAndKeyRemoval) {
  // A text title comes first, even when there are cells.
  EXPECT_EQ(row_identity(json{{"title", "Milk"}, {"cells", {"x"}}}), "Milk");
  // A title that is no text is passed over and the first cell takes its place.
  EXPECT_EQ(row_identity(json{{"title", 3}, {"cells", {"First", "b"}}}), "First");
  // The search stops at the first cell: it is a number here, so the identity is empty although the
  // second cell is text.
  EXPECT_EQ(row_identity(json{{"cells", {1, "b"}}}), "");
  EXPECT_EQ(row_identity(json::array()), "");
  // The parentheses around the expected value keep the comma inside its braces from splitting the
  // macro's arguments.
  EXPECT_EQ(clone_without_key(json{{"items", 1}, {"title", "t"}}, "items"), (json{{"title", "t"}}));
  EXPECT_EQ(clone_without_key(json{1, 2}, "items"), (json{1, 2}));
}

// A kind counts when "my", "this" or "the" stands before it as a word of its own, in upper or
// lower case. "the-table" passes because the hyphen parts the words, while "mytable" and the
// plural "the checklists" do not. Naming one kind twice is still one kind; naming two gives none.
TEST(WorkLeadBlocksTest, RequestedKind) {
  struct Row {
    std::string request;
    std::optional<std::string> kind;
  };
  const std::vector<Row> rows = {
      {"add milk to my checklist", "checklist"},
      {"this table and the calendar", std::nullopt},
      {"checklist: milk", std::nullopt},
      {"THE TABLE", "table"},
      {"move it in the calendar, then the calendar again", "calendar"},
      {"mytable", std::nullopt},
      {"the-table", "table"},
      {"the checklists", std::nullopt},
      {"", std::nullopt},
  };
  for (const Row& row : rows) EXPECT_EQ(requested_block_kind(row.request), row.kind) << row.request;
}

TEST(WorkLeadBlocksTest, AdmissionDecidesTheOffer) {
  const nomvel::core::Ulid canvas{1, 2};
  const nomvel::core::Ulid element{3, 4};
  struct Row {
    std::string label;
    // Three states matter: no list means no blocks at all, a filled list is an offer by itself,
    // and an empty list leaves the decision to the flag and the request's text.
    std::optional<std::vector<nomvel::core::Ulid>> candidates;
    bool kind_flag;
    std::string request;
    bool kept_flag;
    std::optional<std::string> requested;
    bool offered;
  };
  const std::vector<Row> rows = {
      {"no candidate list", std::nullopt, true, "the table", true, std::nullopt, false},
      {"selected candidates", std::vector{element}, false, "sort it", false, std::nullopt, true},
      {"empty list, flag and a named kind", std::vector<nomvel::core::Ulid>{}, true, "tick my checklist", true,
       "checklist", true},
      {"empty list, flag, no named kind", std::vector<nomvel::core::Ulid>{}, true, "tick it", false, std::nullopt,
       false},
      {"empty list, no flag", std::vector<nomvel::core::Ulid>{}, false, "the table", false, std::nullopt, false},
  };
  // One context takes the rows in turn, so each admission has to replace what the last one left:
  // the "checklist" of the third row must be gone when the fourth is read.
  BlockContext context;
  EXPECT_FALSE(context.block_tools_offered());
  for (const Row& row : rows) {
    context.admit_requested_block_kind({canvas, row.candidates, row.kind_flag}, row.request);
    // The kept flag can differ from the one passed in: with an empty list and "tick it" the flag
    // goes in as true and is kept as false, since the text names no kind.
    EXPECT_EQ(context.admission().kind_referenced, row.kept_flag) << row.label;
    EXPECT_EQ(context.admission().candidates, row.candidates) << row.label;
    EXPECT_EQ(context.requested_kind(), row.requested) << row.label;
    EXPECT_EQ(context.block_tools_offered(), row.offered) << row.label;
  }
}

TEST(WorkLeadBlocksTest, PrivateInputsBudget) {
  BlockContext context;
  // Sixty-four different texts fill the budget by count.
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(context.record_private_block_input("text " + std::to_string(i))) << i;
  // A text that is already held takes no new place, so it is accepted even when the budget is
  // full.
  EXPECT_TRUE(context.record_private_block_input("text 5").has_value());
  const auto refused = context.record_private_block_input("text 64");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "The private block context budget is full");
  EXPECT_EQ(context.private_block_inputs_snapshot().size(), 64u);

  // A fresh context tests the limit by bytes. With 10 bytes left, 11 are refused and leave the
  // total as it was; the next 10 then fit exactly, and after them a single byte is too many. Two
  // texts are held at the end.
  BlockContext bytes;
  ASSERT_TRUE(bytes.record_private_block_input(std::string(kPrivateBlockInputBytesMax - 10, 'a')));
  EXPECT_FALSE(bytes.record_private_block_input(std::string(11, 'b')).has_value());
  EXPECT_TRUE(bytes.record_private_block_input(std::string(10, 'c')).has_value());
  EXPECT_FALSE(bytes.record_private_block_input("d").has_value());
  EXPECT_EQ(bytes.private_block_inputs_snapshot().size(), 2u);
}

}  // namespace work_lead_blocks_test

namespace work_lead_block_offer_test {

using namespace nomvel::app::work_lead;
namespace ids = cw::ids;

// The tools need both an admission that offers them and the lead as the caller; the same selected
// block gives a computer, browser or research part nothing.
TEST(BlockToolOffer, OnlyTheLeadOfAnAdmittedRequest) {
  const nomvel::core::Ulid canvas{5, 1};
  struct Row {
    std::string label;
    std::optional<CanvasBlockAdmission> admission;
    std::string request;
    ToolCallerKind caller;
    bool offered;
  };
  const CanvasBlockAdmission selected{canvas, std::vector<nomvel::core::Ulid>{{5, 2}}, false};
  // With no candidates, this admission depends on the request's words: "add milk to my checklist"
  // bears out the flag, "add milk" does not.
  const CanvasBlockAdmission named{canvas, std::vector<nomvel::core::Ulid>{}, true};
  const std::vector<Row> rows = {
      {"a selected block, the lead", selected, "add milk", ToolCallerKind::Lead, true},
      {"a named kind, the lead", named, "add milk to my checklist", ToolCallerKind::Lead, true},
      {"a kind flag the request does not bear out", named, "add milk", ToolCallerKind::Lead, false},
      {"no canvas admitted", std::nullopt, "add milk to my checklist", ToolCallerKind::Lead, false},
      {"a computer part", selected, "add milk", ToolCallerKind::Computer, false},
      {"a browser part", selected, "add milk", ToolCallerKind::Browser, false},
      {"a research part", selected, "add milk", ToolCallerKind::Research, false},
  };
  for (const Row& row : rows) {
    // Each row gets its own run, so the row without an admission sees a context that never had
    // one.
    auto run =
        new_work_run_handle(ids::WorkExecutionId::generate(), ids::WorkAttemptId::generate(),
                            ids::WorkPlanNodeId::generate(), "reply", cw::WorkOutputReview::Mechanical, nullptr, {});
    if (row.admission) run->blocks.admit_requested_block_kind(*row.admission, row.request);
    const std::vector<ToolSpec> tools = list_block_tools(row.caller, *run);
    if (!row.offered) {
      EXPECT_TRUE(tools.empty()) << row.label;
      continue;
    }
    // Asserted before the indexing below, which would read past the end of a shorter list.
    ASSERT_EQ(tools.size(), 2u) << row.label;
    EXPECT_EQ(tools[0].name, "read_block") << row.label;
    EXPECT_EQ(tools[1].name, "revise_block") << row.label;
  }
  for (const ToolSpec& tool : {read_block_tool_spec(), revise_block_tool_spec()}) {
    EXPECT_FALSE(tool.strict) << tool.name;
    // The golden is kept formatted for reading; the compact text sent is compared with its compact form.
    EXPECT_EQ(tool.parameters.dump(),
              nlohmann::json::parse(lead_goldens::read_lead_golden("tool_" + tool.name + ".parameters.json")).dump());
    EXPECT_EQ(tool.description, lead_goldens::read_lead_golden("tool_" + tool.name + ".description.txt"));
  }
}

}  // namespace work_lead_block_offer_test
