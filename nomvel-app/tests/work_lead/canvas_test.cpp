/*
 * Checks how the lead and its parts place objects on a canvas and revise them, and with which
 * exact words a wrong call is refused. The fixture supplies a canvas view, a parser and a store
 * that can be told to refuse; a test fills the view, calls create or revise and reads back what
 * was parsed and stored. State carries over between calls: a refusal is remembered under a key,
 * makes the next try lenient and is forgotten once an object is placed. The last tests cover the
 * tidying of arguments without a canvas.
 */
#include "nomvel/app/work_lead/canvas.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "support/lead_canvas_seams.hpp"

namespace lead_canvas_test {

using namespace nomvel::app::work_lead;
using lead_canvas_seams::LeadCanvasFixture;
using nlohmann::json;
namespace ids = cw::ids;

// Ends those refusals that another try with the same arguments could get past. The tests compare
// the whole text, so a change to its wording has to be made here as well.
const std::string kHint =
    "\nCorrect it and call again; if the same object comes back once more, optional parts still outside their limits "
    "are left out.";

// Makes a sheet with the given numbers of rows and columns. Each row has one cell however many
// columns there are, since the size rule counts columns and rows, not cells. The title is fixed,
// and the test for repeated titles relies on it.
json sheet_args(std::size_t rows, std::size_t columns) {
  // The lists are set as arrays from the start, so a count of zero gives an empty list and not
  // null.
  json data{{"columns", json::array()}, {"rows", json::array()}};
  for (std::size_t c = 0; c < columns; ++c) data["columns"].push_back({{"label", "C"}, {"kind", "text"}});
  for (std::size_t r = 0; r < rows; ++r) data["rows"].push_back({{"cells", json::array({"x"})}});
  return json{{"kind", "sheet"}, {"title", "Stays"}, {"data", data}};
}

using CreateRules = LeadCanvasFixture;

// These calls are stopped before anything is parsed or stored, which the two checks at the end
// confirm for the whole test.
TEST_F(CreateRules, RefusalsNameTheRuleAndLeaveTheCanvasAlone) {
  const auto part = ids::WorkPartId::generate();
  canvas->view->request_parts = {part};
  struct Row {
    const char* name;
    json arguments;
    std::optional<ids::WorkPartId> part;
    // Tells a part that acts for itself from the lead naming a part. A part of its own is held to
    // tighter rules about what it may place.
    bool own;
    std::string text;
  } rows[] = {
      {"no kind", json{{"title", "T"}}, std::nullopt, false, "kind is required"},
      {"a kind that is no text", json{{"kind", 3}}, std::nullopt, false, "kind is required"},
      {"a part placing a plan", json{{"kind", "plan"}}, part, true,
       "A part places at most one compact object, picks or a small sheet, and hands every other fact to the lead in "
       "finish's digest"},
      {"the lead creating a project", json{{"kind", "project"}}, std::nullopt, false,
       "A project object comes from describe_project, which reads the folder exactly"},
      {"a part of another request", json{{"kind", "sheet"}}, ids::WorkPartId::generate(), false,
       "part names no part of this request"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(create(row.arguments, row.part, row.own), tool_error_result(row.text));
  }
  // Taking the view away makes even a call with a good kind fail: without it neither the parts nor
  // the objects can be looked up.
  canvas->view.reset();
  EXPECT_EQ(create(json{{"kind", "sheet"}}), tool_error_result("The canvas could not be read"));
  EXPECT_TRUE(canvas->parsed.empty());
  EXPECT_TRUE(tools->steps->sent.empty());
}

// A part has one object. A second one of another kind is refused with the title of the first,
// while a second one of the same kind replaces the first.
TEST_F(CreateRules, APartsSecondObjectIsRefusedOrBecomesARevision) {
  const auto part = ids::WorkPartId::generate();
  canvas->view->request_parts = {part};
  const auto picks = object_on_canvas("picks", "Offers on shop", part);
  const auto other = create(sheet_args(2, 2), part, true);
  EXPECT_EQ(other, tool_error_result(
                       "Your part already placed its object (Offers on shop); put every other fact in finish's digest"));
  EXPECT_EQ(events_of_kind(8), 1u);

  const auto same = create(json{{"kind", "picks"}, {"data", {{"items", json::array()}}}}, part, true);
  EXPECT_FALSE(same.is_error) << same.text;
  EXPECT_TRUE(same.text.starts_with("Updated picks: ")) << same.text;
  EXPECT_TRUE(same.text.ends_with(" now stands in place of " + picks.id.to_string())) << same.text;
  // One parse for two calls: the refused sheet did not get as far as the parser.
  ASSERT_EQ(canvas->parsed.size(), 1u);
  EXPECT_EQ(canvas->parsed[0].previous, picks.id);
  // The old title stands when the revision gives none.
  EXPECT_EQ(canvas->parsed[0].title, "Offers on shop");
}

// A request has one published reply, so a second create of a reply turns into a revision of the
// first without the caller naming its id.
TEST_F(CreateRules, ASecondReplyRevisesThePublishedOne) {
  const auto first = create(json{{"kind", "reply"}, {"title", "Answer"}, {"data", {{"headline", "H"}, {"text", "A"}}}});
  ASSERT_FALSE(first.is_error) << first.text;
  const std::string id = placed_id(first);
  EXPECT_EQ(first.text, "Placed reply " + id);
  // The first reply is put into the view by hand so that the next call finds it there. Both flags
  // matter: they mark it as this run's reply to this request, and a reply from an earlier request
  // is handled differently.
  seams::LeadCanvasObject published;
  published.id = *ids::WorkArtifactId::parse_canonical(id);
  published.kind = "reply";
  published.title = "Answer";
  published.by_this_run = true;
  published.this_request = true;
  canvas->view->objects.push_back(std::move(published));
  const auto second = create(json{{"kind", "reply"}, {"data", {{"headline", "H2"}, {"text", "B"}}}});
  ASSERT_FALSE(second.is_error) << second.text;
  EXPECT_TRUE(second.text.ends_with(" now stands in place of " + id)) << second.text;
  // The run's state keeps the id of the newest reply, so after the revision it names the second
  // object and no longer the first.
  const auto stored = lead->state.with([](LeadStateData& data) { return data.reply_object; });
  EXPECT_EQ(stored->to_string(), placed_id(second));
  EXPECT_EQ(store->statuses, (std::vector<std::uint8_t>{9}));
}

TEST_F(CreateRules, APartsSheetIsSmallAndARefusalMakesTheNextTryLenient) {
  const auto part = ids::WorkPartId::generate();
  canvas->view->request_parts = {part};
  // Thirteen rows are one too many while six columns are just allowed; the next call has it the
  // other way round, with seven columns. Going over either limit is enough.
  const auto large = create(sheet_args(13, 6), part, true);
  EXPECT_EQ(large, tool_error_result("A part's sheet is small: it has 13 rows and 6 columns; the limit is 12 rows and 6 "
                                     "columns, and the rest goes to the lead in finish's digest" +
                                     kHint));
  EXPECT_EQ(create(sheet_args(6, 7), part, true).text.substr(0, 54),
            "A part's sheet is small: it has 6 rows and 7 columns; ");
  // Refusals are remembered by action, kind and part, so a fault with one part's sheet does not
  // loosen the rules for another's.
  const std::string key = "create sheet " + part.to_string();
  EXPECT_TRUE(lead_object_faulted_before(*lead, key));

  canvas->notes = {"the note", "two images"};
  // Twelve rows and six columns lie exactly on the limit and pass.
  const auto placed = create(sheet_args(12, 6), part, true);
  ASSERT_FALSE(placed.is_error) << placed.text;
  EXPECT_EQ(placed.text, "Placed sheet " + placed_id(placed) + ". Left out to place it: the note; two images");
  // The remembered refusal made this try lenient, and placing the object cleared it, so a later
  // sheet of this part starts strict again.
  EXPECT_TRUE(canvas->parsed.back().lenient);
  EXPECT_FALSE(lead_object_faulted_before(*lead, key));
  EXPECT_EQ(store->statuses, (std::vector<std::uint8_t>{9}));
  // Data without records is completed from the run's reads.
  EXPECT_EQ(canvas->completed, 3);
}

TEST_F(CreateRules, ParserAndHeadlineRefusalsAreBookedAndTheLenientFormPlaced) {
  // A refusal for the title carries no hint but is remembered all the same: the first parse is
  // strict, and the second, after this refusal, is already lenient.
  canvas->refusal = LeadObjectRefusal{"title is required", kObjectRefusedTitle};
  EXPECT_EQ(create(json{{"kind", "plan"}}), tool_error_result("title is required"));
  canvas->refusal = LeadObjectRefusal{"data.rows is too long", 12};
  EXPECT_EQ(create(json{{"kind", "plan"}}), tool_error_result("data.rows is too long" + kHint));
  EXPECT_FALSE(canvas->parsed[0].lenient);
  EXPECT_TRUE(canvas->parsed[1].lenient);
  // Lets the parser accept again, so that what follows is down to the headline check alone.
  canvas->refusal.reset();

  canvas->headline_refusal = "reply: the headline calls the result finished";
  EXPECT_EQ(create(json{{"kind", "reply"}, {"title", "Answer"}}),
            tool_error_result("reply: the headline calls the result finished"));
  // The same call is made again with the headline refusal still set. Now it is lenient and goes
  // through, and the answer says what was emptied to make that possible.
  const auto lenient = create(json{{"kind", "reply"}, {"title", "Answer"}});
  ASSERT_FALSE(lenient.is_error) << lenient.text;
  EXPECT_TRUE(lenient.text.ends_with(". Left out to place it: 2 values that said they were not found (left empty)"));
}

// A create whose kind and title match an object already there counts as a revision, so asking
// twice does not leave two sheets side by side.
TEST_F(CreateRules, ALeadsRepeatedTitleRevisesTheObjectThere) {
  const auto sheet = object_on_canvas("sheet", "Stays");
  const auto result = create(sheet_args(2, 2));
  EXPECT_TRUE(result.text.ends_with("in place of " + sheet.id.to_string())) << result.text;
  // A diff is never matched by its title.
  object_on_canvas("diff", "Stays");
  EXPECT_TRUE(create(json{{"kind", "diff"}, {"title", "Stays"}}).text.starts_with("Placed diff "));
}

using LeadRevise = LeadCanvasFixture;

TEST_F(LeadRevise, IdsAreCheckedAndTheNewestVersionRevised) {
  // Text that is no id and a missing id share one answer; an id in good form that names nothing
  // here gets its own.
  EXPECT_EQ(revise(json{{"id", "not-an-id"}}), tool_error_result("id names an object on the canvas"));
  EXPECT_EQ(revise(json::object()), tool_error_result("id names an object on the canvas"));
  EXPECT_EQ(revise(json{{"id", ids::WorkArtifactId::generate().to_string()}}),
            tool_error_result("id names no object on this canvas"));

  auto old = object_on_canvas("sheet", "Stays");
  const auto middle = object_on_canvas("sheet", "Stays v2");
  const auto newest = object_on_canvas("sheet", "Stays v3");
  // The links are set in the view itself and form a chain from the old sheet through the middle
  // one to the newest.
  canvas->view->objects[0].newer = middle.id;
  canvas->view->objects[1].newer = newest.id;
  // The call names the oldest sheet, and the chain is followed to its end: the newest version is
  // the one revised, and the answer names both so the caller learns that its id was out of date.
  const auto result = revise(json{{"id", old.id.to_string()}, {"title", "Stays, cheapest first"}});
  ASSERT_FALSE(result.is_error) << result.text;
  EXPECT_EQ(result.text, "Updated sheet: " + placed_id(result) + " now stands in place of " + old.id.to_string() +
                             " (its newest version was " + newest.id.to_string() + ")");
  EXPECT_EQ(canvas->parsed.back().previous, newest.id);
  // Naming the newest version directly leaves out that extra remark, and with no title given the
  // newest title stands.
  const auto current = revise(json{{"id", newest.id.to_string()}});
  EXPECT_EQ(current.text, "Updated sheet: " + placed_id(current) + " now stands in place of " + newest.id.to_string());
  EXPECT_EQ(canvas->parsed.back().title, "Stays v3");
}

// Some objects are fixed by where they come from: a reply of an earlier request, a diff placed by
// a part and a project reading. Each refusal tells the caller what holds instead.
TEST_F(LeadRevise, KindsThatStayAsTheyAreAreRefused) {
  const auto earlier_reply = object_on_canvas("reply", "Answer", std::nullopt, false);
  const auto part_diff = object_on_canvas("diff", "Change", ids::WorkPartId::generate());
  const auto project = object_on_canvas("project", "Repo");
  struct Row {
    ids::WorkArtifactId id;
    const char* text;
  } rows[] = {
      {earlier_reply.id, "A reply belongs to its own request: make a new reply for this one with create"},
      {part_diff.id, "A diff a part placed is the exact change to the file and stays as it is"},
      {project.id, "A project object is an exact reading of its folder: call describe_project again to update it"},
  };
  for (const Row& row : rows) EXPECT_EQ(revise(json{{"id", row.id.to_string()}}), tool_error_result(row.text));
  // A new reply for this request is created instead.
  EXPECT_TRUE(create(json{{"kind", "reply"}, {"title", "Answer"}}).text.starts_with("Placed reply "));
}

// The store's reason is not passed on: the caller gets one general sentence.
TEST_F(LeadRevise, AStoreRefusalIsTheRevisionsAnswer) {
  const auto sheet = object_on_canvas("sheet", "Stays");
  tools->steps->refusals = {cw::WorkRefusal::Invalid};
  EXPECT_EQ(revise(json{{"id", sheet.id.to_string()}}), tool_error_result("The object could not be placed"));
}

using FaultRecords = LeadCanvasFixture;

// Whether the hint is added depends on the code alone, even for neighbours such as 133 and 134. A
// fault is counted and reported as an event with or without it.
TEST_F(FaultRecords, CountsEventsAndTheRetryHintByCode) {
  struct Row {
    std::uint8_t code;
    bool hint;
  } rows[] = {{0, true}, {87, true}, {133, true}, {134, false}, {135, true}, {136, false},
              {137, false}, {138, true}, {139, true}, {140, false}, {142, false}};
  for (const Row& row : rows) {
    const auto result = note_lead_call_fault(*lead, "create sheet ", row.code, "refused");
    EXPECT_EQ(result, tool_error_result(row.hint ? "refused" + kHint : std::string("refused"))) << int(row.code);
  }
  EXPECT_EQ(events_of_kind(8), std::size(rows));
  const auto counts = lead->state.with([](LeadStateData& data) { return data.fault_counts; });
  // The rows share one key, so there is one counter, and it has gone up once for each row.
  ASSERT_EQ(counts.size(), 1u);
  EXPECT_EQ(counts[0].second, std::size(rows));
  clear_lead_object_fault(*lead, "create sheet ");
  EXPECT_FALSE(lead_object_faulted_before(*lead, "create sheet "));
}

TEST(LeadObjectArguments, DataIsTidiedAndRefusalsNameTheirPath) {
  // Each key holds its own name as its value, so a value that ended up under the wrong key would
  // show.
  json spread = json::object();
  for (const char* key : {"items", "records", "steps", "rows", "columns", "headline", "text", "points", "figures",
                          "facet", "nodes", "edges", "series", "language", "code", "calendar"}) {
    spread[key] = key;
  }
  // Copied before the kind is added to spread on the next line; in the other order the kind would
  // also turn up inside the expected data.
  json moved_all = {{"kind", "x"}, {"data", spread}};
  spread["kind"] = "x";
  // A data text that holds an object is unpacked, and keys beside it then stay where they are. If
  // data is missing or holds no object, the known keys beside it are moved into a new data object,
  // and others such as "other" stay outside.
  struct Row {
    const char* name;
    json arguments;
    json tidied;
  } rows[] = {
      {"a data text holding an object", json{{"data", R"({"items":[1]})"}, {"items", 2}},
       json{{"data", {{"items", json::array({1})}}}, {"items", 2}}},
      {"keys beside a missing data", json{{"kind", "reply"}, {"headline", "H"}, {"text", "T"}, {"other", 1}},
       json{{"kind", "reply"}, {"other", 1}, {"data", {{"headline", "H"}, {"text", "T"}}}}},
      {"all sixteen keys", spread, moved_all},
      {"a data text of a list stays", json{{"data", "[1,2]"}}, json{{"data", "[1,2]"}}},
      {"a data list gives way to the keys", json{{"data", "[1,2]"}, {"rows", 1}}, json{{"data", {{"rows", 1}}}}},
      {"no object", json("text"), json("text")},
  };
  for (const Row& row : rows) EXPECT_EQ(normalise_object_arguments(row.arguments), row.tidied) << row.name;

  // A path is found after the kind's prefix or at the start of the text, and may be up to 48
  // characters long: 48 letters are returned, 49 give none. Text that does not begin with a path
  // gives none, even if a path follows later in it.
  struct PathRow {
    std::string message;
    std::optional<std::string> path;
  } paths[] = {
      {"picks: items[2].price.amount is true or false; it is a number or text", "items[2].price.amount"},
      {"items[0].name is missing", "items[0].name"},
      {"picks: Items 3 sub-title is long, items[1].name", std::nullopt},
      {"picks: " + std::string(49, 'a'), std::nullopt},
      {"picks: " + std::string(48, 'a'), std::string(48, 'a')},
      {"SHEET: 12 ROWS", std::nullopt},
  };
  for (const PathRow& row : paths) EXPECT_EQ(field_path_of_refusal(row.message), row.path) << row.message;
}

TEST(LeadObjectArguments, TextListsKeepSixtyFourTexts) {
  // The list has 73 entries. The number and the null are skipped, then "a" and t0 to t62 make the
  // 64 that are kept; the rest is dropped without an error.
  json list = json::array({1, "a", nullptr});
  for (int i = 0; i < 70; ++i) list.push_back("t" + std::to_string(i));
  const std::vector<std::string> texts = text_list_argument(&list);
  ASSERT_EQ(texts.size(), 64u);
  EXPECT_EQ(texts.front(), "a");
  EXPECT_EQ(texts.back(), "t62");
  const json not_a_list = "a";
  EXPECT_TRUE(text_list_argument(&not_a_list).empty());
  // A missing argument arrives as a null pointer and reads as an empty list, just as a value that
  // is no list does.
  EXPECT_TRUE(text_list_argument(nullptr).empty());
}

}  // namespace lead_canvas_test
