// The block edits against real block records: changes and appended rows turned into a proposed block, appended
// sources bound to the run's citation table, and the three-way merge with a block the person changed meanwhile.

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "nomvel/app/work_lead/blocks.hpp"
#include "nomvel/app/work_lead/run.hpp"
#include "nomvel/core/resources.hpp"
#include "nomvel/core/work/plan_objects.hpp"
#include "nomvel/core/work/sheet.hpp"

namespace work_lead_block_edits_test {

using namespace nomvel::app::work_lead;
namespace res = nomvel::core::resources;
namespace lead = nomvel::core::work::lead;
namespace ids = cw::ids;

res::ResourceRecord block_record(cw::WorkArtifactDataV1 data, std::vector<cw::WorkEvidenceLink> evidence = {}) {
  res::ResourceRecord record;
  // The id and the revision "4" are the same ones that args() writes into its request, so the
  // edits address this record.
  record.id = "01JBLOCK0000000000000000AA";
  record.revision = "4";
  record.draft.title = "Block";
  record.draft.content = res::content::Object{res::WorkObjectV1{1, std::move(data), std::move(evidence), std::nullopt}};
  return record;
}

// Returns a reference into the record, so the record must outlive it. std::get throws if the
// content is not an object.
const cw::WorkArtifactDataV1& data_of(const res::ResourceRecord& record) {
  return std::get<res::content::Object>(record.draft.content).object.data;
}
const std::vector<cw::WorkEvidenceLink>& citations_of(const res::ResourceRecord& record) {
  return std::get<res::content::Object>(record.draft.content).object.evidence;
}
// Throws for a sheet or a plan, so it is only for records that hold a list.
const cw::WorkListData& list_of(const res::ResourceRecord& record) {
  return std::get<cw::WorkListData>(data_of(record));
}

cw::WorkListItemV1 item(std::string title, std::optional<std::uint16_t> source = std::nullopt) {
  cw::WorkListItemV1 made;
  made.title = std::move(title);
  // A zero-based position in the block's citation list, not a key of the run.
  made.source = source;
  return made;
}

// A newly generated id on each call, so two links made here differ and the tests can tell
// citations apart.
cw::WorkEvidenceLink some_link() { return {ids::WorkArtifactId::generate(), 1}; }

// Nine items; item 1 came from a page and is cited, item 3 is done and its picture was looked for.
res::ResourceRecord checklist(std::size_t count = 9) {
  // The count must be at least 4, because items 1 and 3 are filled in by index below.
  cw::WorkListData list;
  for (std::size_t i = 0; i < count; ++i) {
    cw::WorkListItemV1 item;
    item.title = "Item " + std::to_string(i);
    list.items.push_back(std::move(item));
  }
  // Position 0 is the single citation attached to the record at the end of this function.
  list.items[1].source = 0;
  list.items[1].from =
      cw::WorkListFromV1{"shop.example", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt};
  list.items[1].detail = "two litres";
  list.items[3].done = true;
  list.items[3].media_attempted = true;
  return block_record(std::move(list), {some_link()});
}

// Two text columns, three rows; row 0's entity had its picture looked for.
res::ResourceRecord table(std::size_t rows = 3) {
  cw::WorkSheetData sheet;
  sheet.columns = {{"Name", cw::WorkSheetColumnKindV1::Text, std::nullopt, std::nullopt, std::nullopt},
                   {"Price", cw::WorkSheetColumnKindV1::Text, std::nullopt, std::nullopt, std::nullopt}};
  for (std::size_t i = 0; i < rows; ++i) {
    cw::WorkSheetRowV1 row;
    // One cell for each of the two columns. The second cell is text too, so row 1 holds "Row 1"
    // and "1".
    row.cells = {"Row " + std::to_string(i), std::to_string(i)};
    sheet.rows.push_back(std::move(row));
  }
  // The true is the flag that the picture was looked for; a later case expects it to go while the
  // host name stays.
  sheet.rows[0].entity = cw::WorkSheetEntityV1{std::nullopt, true, "shop.example", std::nullopt};
  return block_record(std::move(sheet));
}

res::ResourceRecord calendar() {
  cw::WorkPlanData plan;
  plan.calendar = true;
  // Gives indexes 0 to 2 for the 5th to the 7th, so step 1 is Day 6. The date is built with a
  // fixed zero, which suits one-digit days only.
  for (int day = 5; day <= 7; ++day) {
    cw::WorkPlanStepV1 step;
    step.title = "Day " + std::to_string(day);
    step.date = "2027-01-0" + std::to_string(day);
    plan.steps.push_back(std::move(step));
  }
  return block_record(std::move(plan));
}

// The value is raw JSON text, so quotes inside the string matter: "\"x\"" is a JSON string, while
// "3", "true" and "null" are a number, a boolean and a null.
lead::Change change(std::uint64_t index, std::string field, std::string value,
                    std::optional<std::uint64_t> column = std::nullopt) {
  return lead::Change{index, std::move(field), column, lead::BlockJsonValue{std::move(value)}};
}

// Each appended string is the JSON of one whole row, passed on as it stands, so a test can also
// hand in a row that is malformed.
lead::ReviseArgs args(std::vector<lead::Change> changes, std::vector<std::string> append = {}) {
  lead::ReviseArgs revise{"01JBLOCK0000000000000000AA", "4", std::move(changes), {}};
  for (std::string& row : append) revise.append.push_back({std::move(row)});
  return revise;
}

TEST(BlockChanges, RefusalsAndWhatEachChangeLeaves) {
  struct Row {
    std::string label;
    res::ResourceRecord record;
    lead::ReviseArgs revise;
    // Empty when the edit must succeed; otherwise the exact text of the refusal.
    std::optional<std::string_view> refused;
    std::function<void(const res::ResourceRecord& read, const res::ResourceRecord& proposed)> check = {};
  };
  std::vector<lead::Change> twenty;
  // i % 9 keeps the rows within the nine items, so the rows repeat: edits 0 and 9 both set the due
  // date of row 0. With the thirteen appends that makes 33 edits, and the expected refusal is the
  // one for the count, so the count is checked before repeated fields.
  for (std::uint64_t i = 0; i < 20; ++i) twenty.push_back(change(i % 9, "due", "\"d" + std::to_string(i) + "\""));
  const std::vector<std::string> thirteen(13, R"({"title":"New"})");
  // Setting done to false where it is already false must leave the row exactly as it was read.
  const auto unchanged = [](const res::ResourceRecord& read, const res::ResourceRecord& proposed) {
    EXPECT_EQ(list_of(proposed).items[0], list_of(read).items[0]);
  };
  // Indexes are zero-based, so row 9 of nine rows and column 2 of two are the first ones out of
  // range. Changes and appends count together towards the limit on edits. A row that breaks a
  // limit after the edit, such as a title of 91 letters or a 41st to-do item, is refused as a
  // whole instead of being shortened.
  std::vector<Row> rows = {
      {"nothing to do", checklist(), args({}), kEditCountText},
      {"33 edits in all", checklist(), args(twenty, thirteen), kEditCountText},
      {"one field of one row twice", checklist(), args({change(2, "due", "\"a\""), change(2, "due", "\"b\"")}),
       kFieldTwiceText},
      {"one field of two rows", checklist(), args({change(2, "due", "\"a\""), change(4, "due", "\"b\"")}),
       std::nullopt},
      {"two columns of one table row", table(), args({change(1, "cell", "\"x\"", 0), change(1, "cell", "\"y\"", 1)}),
       std::nullopt,
       [](const res::ResourceRecord&, const res::ResourceRecord& proposed) {
         // Both changes go to row 1 but to different columns, so they do not count as one field
         // changed twice.
         EXPECT_EQ(std::get<cw::WorkSheetData>(data_of(proposed)).rows[1].cells, (std::vector<std::string>{"x", "y"}));
       }},
      {"row 9 of 9", checklist(), args({change(9, "title", "\"x\"")}), kRowOutOfRangeText},
      {"a table change without a column", table(), args({change(0, "cell", "\"x\"")}), kColumnOutOfRangeText},
      {"a table change at the column count", table(), args({change(0, "cell", "\"x\"", 2)}), kColumnOutOfRangeText},
      {"a table change of a title", table(), args({change(0, "title", "\"x\"", 0)}), kTableChangeText},
      {"a table cell set to a number", table(), args({change(0, "cell", "3", 0)}), kTableChangeText},
      {"a checklist field outside its list", checklist(), args({change(0, "colour", "\"red\"")}),
       kFieldNotEditableText},
      {"a checklist change with a column", checklist(), args({change(0, "title", "\"x\"", 0)}), kFieldNotEditableText},
      {"a calendar place is editable", calendar(), args({change(1, "place", "\"Porto\"")}), std::nullopt,
       [](const res::ResourceRecord&, const res::ResourceRecord& proposed) {
         // The same field name can be allowed in one kind of block and refused in another: a
         // calendar takes place but not due, while a checklist takes due.
         EXPECT_EQ(std::get<cw::WorkPlanData>(data_of(proposed)).steps[1].place, "Porto");
       }},
      {"a calendar due is not", calendar(), args({change(1, "due", "\"x\"")}), kFieldNotEditableText},
      {"done set to a number", checklist(), args({change(0, "done", "1")}), kWrongValueTypeText},
      {"a title set to true", checklist(), args({change(0, "title", "true")}), kWrongValueTypeText},
      {"a detail set to null is stored as null", checklist(), args({change(1, "detail", "null")}), std::nullopt,
       [](const res::ResourceRecord&, const res::ResourceRecord& proposed) {
         // The item was read with "two litres", so the null has cleared it. A null title is
         // refused further down, because a row cannot do without its title.
         EXPECT_EQ(list_of(proposed).items[1].detail, std::nullopt);
       }},
      {"done false on a row without done", checklist(), args({change(0, "done", "false")}), std::nullopt, unchanged},
      {"done true on a row without done", checklist(), args({change(0, "done", "true")}), std::nullopt,
       [](const res::ResourceRecord&, const res::ResourceRecord& proposed) {
         EXPECT_TRUE(list_of(proposed).items[0].done);
       }},
      {"a value equal in type and value", checklist(), args({change(1, "title", "\"Item 1\"")}), std::nullopt,
       [](const res::ResourceRecord& read, const res::ResourceRecord& proposed) {
         // Still cited and still from its page, but the picture flag goes: only the host sets it.
         EXPECT_EQ(list_of(proposed).items[1], list_of(read).items[1]);
       }},
      {"an edited row loses where it came from", checklist(), args({change(1, "title", "\"Oat milk\"")}), std::nullopt,
       [](const res::ResourceRecord&, const res::ResourceRecord& proposed) {
         // A new title drops both the citation and the page the row came from, while the detail,
         // which the edit did not name, stays. The case before sets the title to the text it
         // already has and keeps both, so it is the changed value that counts and not the mere
         // presence of a change.
         const cw::WorkListItemV1& item = list_of(proposed).items[1];
         EXPECT_EQ(item.title, "Oat milk");
         EXPECT_EQ(item.detail, "two litres");
         EXPECT_EQ(item.source, std::nullopt);
         EXPECT_EQ(item.from, std::nullopt);
       }},
      {"picture flags vanish at any depth", table(), args({change(2, "cell", "\"x\"", 1)}), std::nullopt,
       [](const res::ResourceRecord&, const res::ResourceRecord& proposed) {
         // The edit is in row 2 and the flag sits inside the entity of row 0, so clearing has to
         // reach nested objects in rows the edit does not touch.
         const auto& entity = std::get<cw::WorkSheetData>(data_of(proposed)).rows[0].entity;
         ASSERT_TRUE(entity.has_value());
         EXPECT_FALSE(entity->media_attempted);
         EXPECT_EQ(entity->logo_host, "shop.example");
       }},
      {"a row that no longer reads as a row", checklist(), args({change(0, "title", "null")}), kChangesMismatchText},
      {"a row beyond the title's limit", checklist(), args({change(0, "title", '"' + std::string(91, 'a') + '"')}),
       kEditViolatesText},
      {"a to-do list past 40 items", checklist(40), args({}, {R"({"title":"One more"})"}), kEditViolatesText},
      {"a reading list is no block", block_record(cw::WorkListData{cw::WorkListStyleV1::Reading, {}}),
       args({change(0, "title", "\"x\"")}), kNotAnAvailableBlockText},
  };
  for (const Row& row : rows) {
    const auto proposed = apply_block_changes(row.record, row.revise);
    if (row.refused) {
      // An assertion, because error() may only be read on a refusal. A failure here ends the whole
      // test, so the remaining rows are not run.
      ASSERT_FALSE(proposed.has_value()) << row.label;
      EXPECT_EQ(proposed.error(), *row.refused) << row.label;
      continue;
    }
    // The message is built only when the assertion fails, so error() is not called on a successful
    // result.
    ASSERT_TRUE(proposed.has_value()) << row.label << ": " << proposed.error();
    // The proposal keeps the revision it was read at; applying edits does not count it up.
    EXPECT_EQ(proposed->revision, row.record.revision) << row.label;
    if (row.check) row.check(row.record, *proposed);
  }
  // The host's picture flag goes with any edit of the block, whichever row it sits on.
  const auto edited = apply_block_changes(checklist(), args({change(0, "due", "\"today\"")}));
  ASSERT_TRUE(edited.has_value()) << edited.error();
  EXPECT_FALSE(list_of(*edited).items[3].media_attempted);
  // The row has lost only the flag: done, on the same item, is still set.
  EXPECT_TRUE(list_of(*edited).items[3].done);
}

// Every source gets its own id and address, so no two share an entry. With three of them "s3" is a
// known key and "s99" is not.
std::shared_ptr<WorkRunHandle> run_with_sources(std::size_t count) {
  auto run =
      new_work_run_handle(ids::WorkExecutionId::generate(), ids::WorkAttemptId::generate(),
                          ids::WorkPlanNodeId::generate(), "reply", cw::WorkOutputReview::Mechanical, nullptr, {});
  for (std::size_t i = 0; i < count; ++i) {
    mint_source_key(*run, ids::WorkArtifactId::generate(), 1, "https://shop.example/" + std::to_string(i));
  }
  return run;
}

TEST(BlockAppends, RowsAndTheirSources) {
  struct Row {
    std::string label;
    res::ResourceRecord record;
    std::vector<std::string> append;
    std::optional<std::string_view> refused;
  };
  // The vector starts with 64 default links and the loop replaces them with distinct ones. None of
  // them is the source behind "s3", so citing it would need a 65th entry.
  std::vector<cw::WorkEvidenceLink> full(64);
  for (auto& link : full) link = some_link();
  const std::vector<Row> rows = {
      {"a row that is no object", checklist(), {R"("Bread")"}, kAppendNotRowText},
      {"a table row with a pick", table(), {R"({"cells":["a","b"],"pick":{"index":0}})"}, kAppendKeysText},
      {"a checklist row with a cells key", checklist(), {R"({"title":"a","cells":["a"]})"}, kAppendKeysText},
      {"an unknown source key", checklist(), {R"({"title":"a","source":"s99"})"}, kUnknownSourceKeyText},
      {"a source given as a number", checklist(), {R"({"title":"a","source":3})"}, kAppendSourceNotKeyText},
      {"a 65th citation",
       block_record(cw::WorkListData{cw::WorkListStyleV1::Todo, {item("a")}}, full),
       {R"({"title":"b","source":"s3"})"},
       kCitationTableFullText},
  };
  for (const Row& row : rows) {
    // A new run for each row, so that nothing one row does to the run's sources can reach the
    // next.
    auto run = run_with_sources(3);
    lead::ReviseArgs revise = args({}, row.append);
    // Takes the appended rows by reference and rewrites them in place, turning source keys into
    // positions. The same revise must therefore be used for the next step.
    auto resolved = resolve_appended_sources(row.record, *run, revise.append);
    // A refusal may come from resolving the sources or from applying the rows. Passing the first
    // error on lets one table cover both.
    auto proposed = resolved ? apply_block_changes(*resolved, revise) : std::unexpected(resolved.error());
    ASSERT_FALSE(proposed.has_value()) << row.label;
    EXPECT_EQ(proposed.error(), *row.refused) << row.label;
  }

  // A known source becomes its position in the citation table, taking one entry however often it is named.
  auto run = run_with_sources(3);
  // Looked up beforehand to compare its read id and item with the new citation. The lookup is
  // dereferenced directly, so the run must know the key.
  const RunSource s3 = *source_for_key(*run, "s3");
  lead::ReviseArgs revise =
      args({}, {R"({"title":"Bread","source":"s3"})", R"({"title":"Butter"})", R"({"source":"s3","title":"Jam"})"});
  const res::ResourceRecord read = checklist();
  auto resolved = resolve_appended_sources(read, *run, revise.append);
  ASSERT_TRUE(resolved.has_value()) << resolved.error();
  // The checklist came with one citation and two rows name "s3", which adds a single entry: 1 + 1
  // = 2.
  ASSERT_EQ(citations_of(*resolved).size(), 2u);
  EXPECT_EQ(citations_of(*resolved)[0], citations_of(read)[0]);
  EXPECT_EQ(citations_of(*resolved)[1], (cw::WorkEvidenceLink{s3.read_id, s3.item}));
  // The existing citation holds position 0, so the new one is 1. The row was given with its title
  // first and comes back with source first, so its text is written anew and not patched.
  EXPECT_EQ(revise.append[0].json, R"({"source":1,"title":"Bread"})");
  // A row that names no source keeps its text.
  EXPECT_EQ(revise.append[1].json, R"({"title":"Butter"})");
  // Must start from the resolved record and not from read: position 1 has no entry in the citation
  // list that was read.
  const auto proposed = apply_block_changes(*resolved, revise);
  ASSERT_TRUE(proposed.has_value()) << proposed.error();
  const auto& items = list_of(*proposed).items;
  // Nine items and three appended rows, which land in the given order at indexes 9, 10 and 11.
  ASSERT_EQ(items.size(), 12u);
  EXPECT_EQ(items[9].source, 1);
  EXPECT_EQ(items[10].source, std::nullopt);
  EXPECT_EQ(items[11].title, "Jam");
  EXPECT_EQ(citations_of(*proposed), citations_of(*resolved));
}

// The person's and this edit's versions of one block read at `base`.
struct Versions {
  res::ResourceRecord base;
  res::ResourceRecord proposed;
  res::ResourceRecord current;
};

// The second argument is what the person did and the third what this edit does. Swapping them
// would turn several cases below into their opposite.
Versions edited(res::ResourceRecord base, const std::function<void(cw::WorkArtifactDataV1&)>& person,
                const std::function<void(cw::WorkArtifactDataV1&)>& edit) {
  Versions versions{base, base, base};
  // Only the person's version moves on to "5". The first merge case expects that number in the
  // result, so a merge builds on the current record and not on the one that was read.
  versions.current.revision = "5";
  auto& current = std::get<res::content::Object>(versions.current.draft.content).object.data;
  auto& proposed = std::get<res::content::Object>(versions.proposed.draft.content).object.data;
  // Both changes are applied to separate copies of the base, so neither sees the other.
  person(current);
  edit(proposed);
  return versions;
}

std::vector<cw::WorkListItemV1>& items(cw::WorkArtifactDataV1& data) { return std::get<cw::WorkListData>(data).items; }

TEST(BlockMerge, ConcurrentEdits) {
  using Data = cw::WorkArtifactDataV1;
  const auto title = [](std::size_t row, std::string text) {
    // The text is captured by value because the returned function outlives this call and its
    // parameters.
    return [row, text](Data& data) { items(data)[row].title = text; };
  };
  const auto append = [](std::string text) { return [text](Data& data) { items(data).push_back(item(text)); }; };
  struct Row {
    std::string label;
    Versions versions;
    std::optional<std::string_view> refused;
    std::function<void(const res::ResourceRecord&)> check = {};
  };
  // Item 4 now has the title of item 2. The two edits touch rows 0 and 1 and not the pair itself,
  // yet the merge is refused: two equal titles anywhere in the base are enough.
  res::ResourceRecord doubled = checklist(6);
  std::get<cw::WorkListData>(std::get<res::content::Object>(doubled.draft.content).object.data).items[4].title =
      "Item 2";
  // The person adds one item and this edit adds two, so 38 + 1 + 2 = 41, one past the limit of 40
  // items. Each side alone would fit, with 39 and 40.
  res::ResourceRecord thirty_eight = checklist(38);
  // Deleting, swapping or inserting rows refuses the merge even when this edit is about a
  // different row: the person swaps rows 2 and 3 while the edit renames row 4. Changes to fields
  // are combined as long as both sides do not set the same field to different values.
  std::vector<Row> rows = {
      {"the person's title and this edit's due date",
       edited(checklist(6), title(2, "Rye bread"), [](Data& data) { items(data)[5].due = "Friday"; }), std::nullopt,
       [](const res::ResourceRecord& merged) {
         // Changes to two different rows both survive, and the result carries the person's newer
         // revision.
         EXPECT_EQ(list_of(merged).items[2].title, "Rye bread");
         EXPECT_EQ(list_of(merged).items[5].due, "Friday");
         EXPECT_EQ(merged.revision, "5");
       }},
      {"one title changed two ways", edited(checklist(6), title(2, "Rye"), title(2, "Spelt")), kMergeConflictText},
      {"one title changed the same way", edited(checklist(6), title(2, "Rye"), title(2, "Rye")), std::nullopt,
       [](const res::ResourceRecord& merged) { EXPECT_EQ(list_of(merged).items[2].title, "Rye"); }},
      {"a row the person deleted",
       edited(
           checklist(6), [](Data& data) { items(data).pop_back(); }, title(2, "Rye")),
       kRowsRemovedText},
      {"appends on both sides", edited(checklist(6), append("Person's"), append("Lead's")), std::nullopt,
       [](const res::ResourceRecord& merged) {
         // Six rows and one append from each side give eight. The person's row comes first, at
         // index 6, and this edit's follows at 7. If both sides append the same row, the merge is
         // refused instead of keeping one or two of them.
         const auto& merged_items = list_of(merged).items;
         ASSERT_EQ(merged_items.size(), 8u);
         EXPECT_EQ(merged_items[6].title, "Person's");
         EXPECT_EQ(merged_items[7].title, "Lead's");
       }},
      {"one append made on both sides", edited(checklist(6), append("Same"), append("Same")), kAppendOverlapText},
      {"a base with two rows of one title", edited(doubled, title(0, "x"), title(1, "y")), kAmbiguousRowsText},
      {"a row the person renamed and this edit gave a due date",
       edited(checklist(6), title(3, "Renamed"), [](Data& data) { items(data)[3].due = "Monday"; }), std::nullopt,
       [](const res::ResourceRecord& merged) {
         // The new title does not stop the row from being recognised as row 3, so the due date
         // still lands on it.
         EXPECT_EQ(list_of(merged).items[3].title, "Renamed");
         EXPECT_EQ(list_of(merged).items[3].due, "Monday");
       }},
      {"rows the person swapped",
       edited(
           checklist(6), [](Data& data) { std::swap(items(data)[2], items(data)[3]); }, title(4, "Rye")),
       kAmbiguousRowsText},
      {"a row the person inserted before the others",
       edited(
           checklist(6), [](Data& data) { items(data).insert(items(data).begin(), item("First")); }, title(4, "Rye")),
       kAmbiguousRowsText},
      {"appends past the list's limit",
       edited(thirty_eight, append("39"),
              [](Data& data) {
                items(data).push_back(item("40"));
                items(data).push_back(item("41"));
              }),
       kMergedTooLargeText},
  };
  {
    // The person renames a column and this edit sets a cell in row 1, which do not overlap. A
    // changed column still refuses the merge.
    Versions columns = edited(
        table(), [](Data& data) { std::get<cw::WorkSheetData>(data).columns[1].label = "Cost"; },
        [](Data& data) { std::get<cw::WorkSheetData>(data).rows[1].cells[1] = "9"; });
    rows.push_back({"table columns the person changed", std::move(columns), kColumnsChangedText});
  }
  {
    // The two titles alone would merge, since they are in different rows, so the refusal comes
    // from the added citation.
    Versions cited = edited(checklist(6), title(2, "Rye"), title(3, "Spelt"));
    std::get<res::content::Object>(cited.current.draft.content).object.evidence.push_back(some_link());
    rows.push_back({"a citation the person's side added", std::move(cited), kCitationsChangedText});
  }
  {
    // This edit's appended row cites a new source: the merged block keeps the proposed table.
    Versions cited = edited(checklist(6), title(2, "Rye"), [](Data& data) { items(data).push_back(item("Cited", 1)); });
    // The base has one citation at position 0. This adds the one at position 1, which the appended
    // row already points to.
    auto& proposed_citations = std::get<res::content::Object>(cited.proposed.draft.content).object.evidence;
    proposed_citations.push_back(some_link());
    // A copy, taken before the versions are moved into the table; the reference above must not be
    // read after that.
    const auto expected = proposed_citations;
    rows.push_back(
        {"the proposed citation table", std::move(cited), std::nullopt, [expected](const res::ResourceRecord& merged) {
           EXPECT_EQ(citations_of(merged), expected);
           // The appended row follows the six existing ones, so it is item 6. Its source still
           // reads 1, which fits only because the merged block takes over the proposed citation
           // list.
           EXPECT_EQ(list_of(merged).items[6].source, 1);
         }});
  }
  {
    Versions replaced = edited(checklist(6), title(2, "Rye"), title(3, "Spelt"));
    // Replaced only after edited() has run, because edited() needs a block on both sides to apply
    // its changes to.
    replaced.proposed.draft.content = res::content::Note{};
    rows.push_back({"a proposed record that is no block", std::move(replaced), kInvalidProposedBlockText});
  }
  for (const Row& row : rows) {
    // The order is base, proposed, current, which is also the order of the members in Versions.
    // All three have the same type, so the compiler would not notice a mix-up.
    const auto merged = merge_concurrent_block_edit(row.versions.base, row.versions.proposed, row.versions.current);
    if (row.refused) {
      ASSERT_FALSE(merged.has_value()) << row.label;
      EXPECT_EQ(merged.error(), *row.refused) << row.label;
      continue;
    }
    ASSERT_TRUE(merged.has_value()) << row.label << ": " << merged.error();
    // Absent for the refused rows, which have left the loop body by now; a row that succeeds may
    // also leave it out.
    if (row.check) row.check(*merged);
  }
}

}  // namespace work_lead_block_edits_test
