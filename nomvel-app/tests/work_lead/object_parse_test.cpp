/*
 * Checks how parse_lead_object turns the JSON a model wrote into a typed object, a set of sources
 * and notes on what was changed, or into a refusal with a message and code. The Parse fixture
 * holds a run with known source keys, the canvas and the call's options; a test sets these first
 * and then calls it with a kind, title and data. The cases follow the steps from title and shape
 * through cleaning, sources and bounded repairs to canvas references. The last test covers finding
 * a similar object by the words of its title.
 */
#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "nomvel/app/work_lead/objects.hpp"
#include "nomvel/app/work_lead/run.hpp"
#include "nomvel/app/work_lead/seams/lead_canvas.hpp"
#include "nomvel/core/utf8.hpp"
#include "nomvel/core/work/answer.hpp"
#include "nomvel/core/work/picks.hpp"
#include "nomvel/core/work/plan_objects.hpp"
#include "nomvel/core/work/sheet.hpp"

namespace object_parse_test {

using namespace nomvel::app::work_lead;
using nlohmann::json;
namespace ids = cw::ids;

// No source has been minted yet, so the first key minted on this run is s1.
std::shared_ptr<WorkRunHandle> bare_run() {
  return new_work_run_handle(ids::WorkExecutionId::generate(), ids::WorkAttemptId::generate(),
                             ids::WorkPlanNodeId::generate(), "reply", cw::WorkOutputReview::Mechanical, nullptr, {});
}

// A run whose sources s1 .. s<count> are each a read of their own.
std::shared_ptr<WorkRunHandle> run_with_sources(int count) {
  auto run = bare_run();
  // A new artifact id per source keeps the sources distinct, so none can be merged with another.
  // Tests count on s2 being the second one minted, at position 1 when s1 is named first.
  for (int i = 1; i <= count; ++i) mint_source_key(*run, ids::WorkArtifactId::generate(), 1, std::nullopt);
  return run;
}

// The fields are read at the moment of the call, so set them before calling. One fixture can serve
// several calls, which then share the run and its sources.
struct Parse {
  std::shared_ptr<WorkRunHandle> run = run_with_sources(3);
  std::vector<seams::LeadCanvasObject> canvas;
  std::vector<std::string> keys;
  std::vector<SourceRef> defaults;
  bool lenient = false;

  // The data is taken by value, so a test can pass the same JSON to a second call and it is still
  // as written. Only the tests of found records need to pass a builder.
  std::expected<ParsedLeadObject, LeadObjectRefusal> operator()(std::string_view kind, std::string_view title,
                                                                json data, const RecordsObjectBuilder& records = {}) {
    const LeadObjectCall call{kind, title, keys, defaults, lenient};
    return parse_lead_object(*run, canvas, call, std::move(data), records);
  }
};

json pick(std::string name) { return json{{"name", std::move(name)}}; }
json picks_of(std::vector<json> items) { return json{{"facet", "stay"}, {"items", std::move(items)}}; }

// Part and newer stay unset, which makes the object current and the lead's own until a test says
// otherwise.
seams::LeadCanvasObject canvas_object(std::string kind, std::string title) {
  seams::LeadCanvasObject object;
  object.id = ids::WorkArtifactId::generate();
  object.kind = std::move(kind);
  object.title = std::move(title);
  return object;
}
// Throws if the object holds another kind, so a wrong kind fails the test instead of being read as
// picks.
const cw::WorkPicksData& picks(const ParsedLeadObject& object) { return std::get<cw::WorkPicksData>(object.data); }

// Spaces go only between words: "word" 40 times is 160 letters and 39 spaces, 199 bytes.
std::string repeated(std::string_view word, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += (i ? " " : "") + std::string(word);
  return out;
}

// The length is counted after trimming and removing marks, so "** **" has 0 characters.
// "Two\nlines" has 9 and is within 60, yet it is refused because a title must be one line.
TEST(LeadObjectParse, TitleAndShapeAreRefusedBeforeAnythingElse) {
  struct Row {
    std::string title;
    json data;
    std::string message;
    std::uint8_t code;
  } rows[] = {
      {std::string(61, 'x'), picks_of({pick("Loft")}), "title is 61 characters; it is one line of 1 to 60", 134},
      {"Two\nlines", picks_of({pick("Loft")}), "title is 9 characters; it is one line of 1 to 60", 134},
      {"** **", picks_of({pick("Loft")}), "title is 0 characters; it is one line of 1 to 60", 134},
      {"Stays", json::array({pick("Loft"), pick("Barn")}), "data must be an object with the kind's fields", 135},
      {"Stays", "a text", "data must be an object with the kind's fields", 135},
  };
  for (const Row& row : rows) {
    Parse parse;
    // An unknown key would refuse later: the shape comes first.
    parse.keys = {"s9"};
    const auto parsed = parse("picks", row.title, row.data);
    ASSERT_FALSE(parsed) << row.title;
    EXPECT_EQ(parsed.error(), (LeadObjectRefusal{row.message, row.code})) << row.title;
  }

  Parse parse;
  json data = picks_of({pick("Loft")});
  // A kind inside the data does not override the call's kind. It is dropped without a note, as the
  // empty notes below show.
  data["kind"] = "list";
  const auto parsed = parse("picks", "  **Stays** near the park ", data);
  ASSERT_TRUE(parsed) << parsed.error().message;
  EXPECT_EQ(parsed->title, "Stays near the park");
  EXPECT_EQ(picks(*parsed).items.at(0).name, "Loft");
  EXPECT_TRUE(parsed->notes.empty());
}

// Data with a records field is handed to the builder, which gets the title unchecked: an empty one
// and one of 80 characters both arrive, though the title rule would refuse them.
TEST(LeadObjectParse, RecordsGoToTheFoundRecordsWithoutTheTitleCheck) {
  struct Seen {
    std::string title;
    std::vector<json> selections;
    bool sheet = false;
    int calls = 0;
  } seen;
  const RecordsObjectBuilder builder = [&seen](std::string_view title, std::span<const json> selections,
                                               bool sheet) -> std::expected<ParsedLeadObject, LeadObjectRefusal> {
    // The new value is built in full before it is assigned, so seen.calls + 1 still reads the old
    // count.
    seen = {std::string(title), {selections.begin(), selections.end()}, sheet, seen.calls + 1};
    // The stub refuses with a code of its own, so the test can see that the builder's refusal is
    // passed on unchanged.
    return std::unexpected(LeadObjectRefusal{"r4 is no record of this run", 77});
  };
  Parse parse;
  // An empty list and a list with no string or object in it are both refused before the builder is
  // called, hence the count of 0 below.
  for (const json& none : {json::array(), json::array({1, nullptr})}) {
    const auto parsed = parse("picks", "", json{{"records", none}}, builder);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(
        parsed.error(),
        (LeadObjectRefusal{
            "records lists r keys from reads, each a key or {source, subtitle, facts, annotation, recommended}", 135}));
  }
  EXPECT_EQ(seen.calls, 0);

  // The number 5 is neither a key nor an object and is left out, while the other two selections
  // keep their order.
  const auto refused = parse("picks", "", json{{"records", json::array({"r1", 5, json{{"source", "r2"}}})}}, builder);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), (LeadObjectRefusal{"r4 is no record of this run", 77}));
  EXPECT_EQ(seen.title, "");
  EXPECT_EQ(seen.selections, (std::vector<json>{"r1", json{{"source", "r2"}}}));
  EXPECT_FALSE(seen.sheet);

  // A single key that is not in a list is taken as a list of one. The sheet flag follows the kind
  // of the call.
  const auto sheet = parse("sheet", std::string(80, 't'), json{{"records", "r1"}}, builder);
  EXPECT_EQ(seen.calls, 2);
  EXPECT_TRUE(seen.sheet);
  EXPECT_EQ(seen.selections, (std::vector<json>{"r1"}));
  EXPECT_EQ(seen.title, std::string(80, 't'));
}

// Only an unknown item field earns a note here. Media fields, the unknown top-level maxItems, the
// second recommendation and facts that cannot be read are all removed silently.
TEST(LeadObjectParse, PicksAreCleanedBeforeTheyAreRead) {
  Parse parse;
  std::vector<json> items;
  items.push_back({{"name", "**Loft**"}, {"recommended", true}, {"colour", "red"}, {"record_media", {{"x", 1}}}});
  // A title stands in for the missing name. The first item is already recommended, so this second
  // recommendation is cleared.
  items.push_back({{"title", "Cabin"}, {"recommended", true}, {"media_attempted", true}});
  // A text fact is split at its colon, so "Size: 15 in" becomes the label "Size" and the value "15
  // in". The text without a colon and the bare number are dropped, which leaves two facts of four.
  items.push_back(
      {{"name", "Barn"},
       {"recommended", false},
       {"facts", json::array({"Size: 15 in", "no colon here", 12, json{{"label", "Floor"}, {"value", "2"}}})}});
  json data = picks_of(items);
  data["maxItems"] = 12;
  const auto parsed = parse("picks", "Stays", data);
  ASSERT_TRUE(parsed) << parsed.error().message;
  const auto& got = picks(*parsed).items;
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].name, "Loft");
  EXPECT_TRUE(got[0].recommended);
  EXPECT_EQ(got[1].name, "Cabin");
  EXPECT_FALSE(got[1].recommended);
  EXPECT_FALSE(got[2].recommended);
  EXPECT_EQ(got[2].facts, (std::vector<cw::WorkPickFactV1>{{"Size", "15 in", cw::WorkFactKindV1::Text},
                                                           {"Floor", "2", cw::WorkFactKindV1::Text}}));
  EXPECT_FALSE(got[0].record_media);
  EXPECT_FALSE(got[1].media_attempted);
  EXPECT_EQ(parsed->notes, (std::vector<std::string>{"items[0].colour (not a field of picks)"}));

  // An unknown facet is not mended or guessed. The object is refused, and the message lists the
  // allowed values so that the model can choose again.
  json hotel_data = picks_of({pick("Loft")});
  hotel_data["facet"] = "hotels";
  const auto hotels = parse("picks", "Stays", hotel_data);
  ASSERT_FALSE(hotels);
  EXPECT_EQ(hotels.error().code, kObjectRefusedShape);
  EXPECT_TRUE(hotels.error().message.starts_with("picks: data.facet is \"hotels\"; it is one of stay, flight, "))
      << hotels.error().message;
}

// Leading spaces and the final line break carry meaning in code, so its text must come back byte
// for byte. A reply loses its outer spaces and its bold marks.
TEST(LeadObjectParse, TextsAreTrimmedAndUnmarkedExceptInCodeAndDiffs) {
  Parse parse;
  const auto code = parse("code", "Script", json{{"language", "python"}, {"text", "  print(1)  \n"}});
  ASSERT_TRUE(code) << code.error().message;
  EXPECT_EQ(std::get<cw::WorkCodeData>(code->data).text, "  print(1)  \n");

  const auto reply =
      parse("reply", "Answer", json{{"headline", " **Two** stays fit "}, {"text", "  Both are near.  "}});
  ASSERT_TRUE(reply) << reply.error().message;
  const auto& answer = std::get<cw::WorkReplyData>(reply->data);
  EXPECT_EQ(answer.headline, "Two stays fit");
  EXPECT_EQ(answer.text, "Both are near.");
}

TEST(LeadObjectParse, ScalarsBecomeTextWhereTheKindHoldsText) {
  Parse parse;
  json plot = {{"series", json::array({{{"name", "Sales"},
                                        {"points", json::array({{{"x", 2024}, {"y", nullptr}, {"y2", 3}},
                                                                {{"x", "b"}, {"y", true}}})}}})}};
  // Calls the conversion on its own, before any validation: numbers become their digits, true
  // becomes "yes", and a null field is removed rather than turned into text.
  convert_kind_scalars("plot", plot);
  EXPECT_EQ(plot["series"][0]["points"], json::array({{{"x", "2024"}, {"y2", "3"}}, {{"x", "b"}, {"y", "yes"}}}));

  // A range point without its y is no point of the plot: it goes with a note, and the rest are read as texts.
  json range = {{"style", "range"},
                {"x", {{"kind", "category"}}},
                {"y", {{"format", "number"}}},
                {"basis", "Counted"},
                {"series", json::array({{{"name", "Sales"},
                                         {"points", json::array({{{"x", "a"}, {"y", nullptr}, {"y2", 3}},
                                                                 {{"x", 2024}, {"y", 1.5}, {"y2", 2}}})}}})}};
  const auto plotted = parse("plot", "Sales", range);
  ASSERT_TRUE(plotted) << plotted.error().message;
  // The first point loses its null y and is dropped, so the point at index 0 here was second in
  // the input. The note still uses the input position, points[0].
  const auto& points = std::get<cw::WorkPlotData>(plotted->data).series.at(0).points;
  ASSERT_EQ(points.size(), 1u);
  EXPECT_EQ(points[0].x, "2024");
  EXPECT_EQ(points[0].y, std::optional<std::string>("1.5"));
  EXPECT_EQ(points[0].y2, std::optional<std::string>("2"));
  ASSERT_EQ(plotted->notes.size(), 1u);
  EXPECT_TRUE(plotted->notes[0].starts_with("series[0].points[0] (")) << plotted->notes[0];

  json priced = pick("Loft");
  // The amount is held as text, so the number 12.5 must arrive as "12.5" without added digits.
  priced["price"] = {{"display", "$12.50"}, {"amount", 12.5}};
  const auto picked = parse("picks", "Stays", picks_of({priced}));
  ASSERT_TRUE(picked) << picked.error().message;
  EXPECT_EQ(picks(*picked).items[0].price->amount, std::optional<std::string>("12.5"));

  json sheet = {
      {"columns", json::array({{{"label", "Name"}, {"kind", "text"}}, {{"label", "Pool"}, {"kind", "yes_no"}}})},
      {"rows", json::array({{{"cells", json::array({"Loft", true})}}})}};
  const auto sheeted = parse("sheet", "Stays", sheet);
  ASSERT_TRUE(sheeted) << sheeted.error().message;
  EXPECT_EQ(std::get<cw::WorkSheetData>(sheeted->data).rows.at(0).cells.at(1), "yes");
}

// A reply that is nothing but a bullet list is split up: the first bullet becomes the text and the
// others become the points.
TEST(LeadObjectParse, RepliesTakeTheirFormAndSheetCellsComeFromObservedPages) {
  Parse parse;
  const auto reply = parse("reply", "Answer", json{{"headline", "Two stays"}, {"text", "- Loft\n- Barn\n- Cabin"}});
  ASSERT_TRUE(reply) << reply.error().message;
  const auto& shaped = std::get<cw::WorkReplyData>(reply->data);
  EXPECT_EQ(shaped.text, "Loft");
  EXPECT_EQ(shaped.points, (std::vector<std::string>{"Barn", "Cabin"}));

  // Two pages of one read: the model cites the first for a value only the second shows.
  const auto read = ids::WorkArtifactId::generate();
  // Both pages share one read id and differ by item and captured text, so only the item can tell
  // which page a row really came from.
  const auto page = [&](std::uint16_t item, std::string text) {
    FoundPageRecord record;
    record.read_id = read;
    record.item = item;
    record.captured_text = std::move(text);
    return mint_page_source_key(*parse.run, record, std::nullopt);
  };
  const std::string loft = page(1, "Loft 120 a night");
  const std::string barn = page(2, "Barn 95 a night");
  const auto sheet_with = [&loft](std::string price) {
    return json{
        {"columns", json::array({{{"label", "Name"}, {"kind", "text"}}, {{"label", "Price"}, {"kind", "text"}}})},
        {"rows", json::array({{{"source", loft}, {"cells", json::array({"Barn", std::move(price)})}}})}};
  };
  parse.keys = {loft};
  // The row cites the Loft page, but 95 appears only in the Barn page's text. The parser adds that
  // page as a second source and moves the row to position 1.
  const auto moved = parse("sheet", "Stays", sheet_with("95"));
  ASSERT_TRUE(moved) << moved.error().message;
  const RunSource second = *source_for_key(*parse.run, barn);
  ASSERT_EQ(moved->sources.size(), 2u);
  EXPECT_EQ(moved->sources[1], (SourceRef{second.read_id, second.item}));
  EXPECT_EQ(std::get<cw::WorkSheetData>(moved->data).rows.at(0).source, std::optional<std::uint16_t>(1));

  // Neither page shows 70, so there is no page to move the row to and the sheet is refused. This
  // message counts rows and cells from 1, unlike the bracketed paths in the notes.
  const auto unseen = parse("sheet", "Stays", sheet_with("70"));
  ASSERT_FALSE(unseen);
  EXPECT_EQ(unseen.error().code, 136);
  EXPECT_TRUE(unseen.error().message.starts_with("sheet row 1, cell 2: ")) << unseen.error().message;
}

// Sources come from the call's keys first and then from the items. An item's key is trimmed, added
// if it is new and reused if already named, so both accepted rows end with two sources and the
// item at position 1. An unknown key refuses the object wherever it appears.
TEST(LeadObjectParse, SourcesAreGatheredFromTheCallAndTheItems) {
  struct Row {
    const char* name;
    int run_sources;
    std::vector<std::string> keys;
    json item_source;
    std::optional<LeadObjectRefusal> refusal;
    std::size_t sources = 0;
  } rows[] = {
      {"item key appended", 3, {"s1"}, " s2 ", std::nullopt, 2},
      {"item key already named", 3, {"s1", "s2"}, "s2", std::nullopt, 2},
      {"unknown key",
       3,
       {"s1", "s9"},
       json(),
       LeadObjectRefusal{"sources: s9 is not a source of this run; use the keys search, reads and parts returned",
                         136}},
      {"unknown item key",
       3,
       {"s1"},
       "s7",
       LeadObjectRefusal{"sources: s7 is not a source of this run; use the keys search, reads and parts returned",
                         136}},
  };
  for (const Row& row : rows) {
    Parse parse;
    parse.run = run_with_sources(row.run_sources);
    parse.keys = row.keys;
    json item = pick("Loft");
    // A null in the row means that the item names no source at all, so a refusal can only come
    // from the call's keys.
    if (!row.item_source.is_null()) item["source"] = row.item_source;
    const auto parsed = parse("picks", "Stays", picks_of({item}));
    if (row.refusal) {
      ASSERT_FALSE(parsed) << row.name;
      EXPECT_EQ(parsed.error(), *row.refusal) << row.name;
      // A refused result holds no object, so the checks below must not read it.
      continue;
    }
    ASSERT_TRUE(parsed) << row.name << ": " << parsed.error().message;
    EXPECT_EQ(parsed->sources.size(), row.sources) << row.name;
    EXPECT_EQ(picks(*parsed).items[0].source, std::optional<std::uint16_t>(1)) << row.name;
    const RunSource second = *source_for_key(*parse.run, "s2");
    EXPECT_EQ(parsed->sources[1], (SourceRef{second.read_id, second.item})) << row.name;
  }

  Parse many;
  // The run really has 65 sources, so the refusal can only come from the limit of 64 and not from
  // an unknown key.
  many.run = run_with_sources(65);
  for (int i = 1; i <= 65; ++i) many.keys.push_back("s" + std::to_string(i));
  const auto over = many("picks", "Stays", picks_of({pick("Loft")}));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), (LeadObjectRefusal{"sources has 65 keys; the limit is 64", 136}));

  Parse revise;
  // No keys are given, so the defaults become the object's sources unchanged.
  revise.defaults = {SourceRef{ids::WorkArtifactId::generate(), 3}};
  const auto kept = revise("picks", "Stays", picks_of({pick("Loft")}));
  ASSERT_TRUE(kept) << kept.error().message;
  EXPECT_EQ(kept->sources, revise.defaults);
}

// A bad record_source costs the item only that link and adds a note, whereas a bad source on a
// pick refuses the whole object. Here s2 is appended at position 1, while s8 and the number 4 are
// dropped.
TEST(LeadObjectParse, ListRecordSourcesStayOnlyForSourcesOfTheRequest) {
  const json list_item = {{"title", "Call the host"}, {"record_source", "s2"}};
  Parse parse;
  parse.keys = {"s1"};
  json unknown = list_item;
  unknown["record_source"] = "s8";
  json other = list_item;
  other["record_source"] = 4;
  const auto parsed =
      parse("list", "Calls", json{{"style", "todo"}, {"items", json::array({list_item, unknown, other})}});
  ASSERT_TRUE(parsed) << parsed.error().message;
  const auto& items = std::get<cw::WorkListData>(parsed->data).items;
  EXPECT_EQ(items[0].record_source, std::optional<std::uint16_t>(1));
  EXPECT_FALSE(items[1].record_source);
  EXPECT_FALSE(items[2].record_source);
  EXPECT_EQ(parsed->sources.size(), 2u);
  EXPECT_EQ(parsed->notes, (std::vector<std::string>{"items[].record_source (no source of this request)",
                                                     "items[].record_source (no source of this request)"}));

  // The 64 named keys already fill the limit. s65 is a real source of the run but has no room, so
  // the link goes with a note of its own and the object is kept.
  Parse full;
  full.run = run_with_sources(65);
  for (int i = 1; i <= 64; ++i) full.keys.push_back("s" + std::to_string(i));
  json last = list_item;
  last["record_source"] = "s65";
  const auto limited = full("list", "Calls", json{{"style", "todo"}, {"items", json::array({last})}});
  ASSERT_TRUE(limited) << limited.error().message;
  EXPECT_EQ(limited->sources.size(), 64u);
  EXPECT_FALSE(std::get<cw::WorkListData>(limited->data).items[0].record_source);
  EXPECT_EQ(limited->notes, (std::vector<std::string>{"items[].record_source (source limit)"}));
}

// "many" stands in a number column, so the sheet has exactly one fault per row and the argument
// sets the number of repairs needed.
json sheet_with_bad_numbers(int rows) {
  json data = {
      {"columns", json::array({{{"label", "Name"}, {"kind", "text"}}, {{"label", "Beds"}, {"kind", "number"}}})},
      {"rows", json::array()}};
  for (int i = 0; i < rows; ++i) data["rows"].push_back({{"cells", json::array({"Loft", "many"})}});
  return data;
}

// Shortening a long text and joining lines are quiet fixes. Cutting a list and emptying a cell
// lose content the model may want back, and those leave a note.
TEST(LeadObjectParse, FaultsAreMendedQuietlyOrWithANoteWithinTheirBounds) {
  Parse parse;
  const std::string long_note = repeated("word", 40);
  const auto diagram =
      parse("diagram", "Flow",
            json{{"nodes", json::array({{{"id", "a"}, {"name", "Web"}, {"kind", "client"}, {"note", long_note}}})},
                 {"edges", json::array()}});
  ASSERT_TRUE(diagram) << diagram.error().message;
  const std::string note = *std::get<cw::WorkDiagramData>(diagram->data).nodes.at(0).note;
  // The cut falls after a whole word and adds an ellipsis. Its three bytes are part of the result,
  // which still has to be shorter than the input.
  EXPECT_TRUE(note.ends_with("word\u2026")) << note;
  EXPECT_LT(note.size(), long_note.size());
  EXPECT_TRUE(diagram->notes.empty());

  const auto plan =
      parse("plan", "Trip", json{{"steps", json::array({{{"title", "Fly\n\nout"}, {"kind", "travel"}}})}});
  ASSERT_TRUE(plan) << plan.error().message;
  // The two line breaks together become one space, not two.
  EXPECT_EQ(std::get<cw::WorkPlanData>(plan->data).steps.at(0).title, "Fly out");
  EXPECT_TRUE(plan->notes.empty());

  json facts = pick("Loft");
  // Six facts where four may stay: the first four are kept in order, and the note gives the
  // original number.
  facts["facts"] = json::array({"A: 1", "B: 2", "C: 3", "D: 4", "E: 5", "F: 6"});
  const auto cut = parse("picks", "Stays", picks_of({facts}));
  ASSERT_TRUE(cut) << cut.error().message;
  EXPECT_EQ(picks(*cut).items[0].facts.size(), 4u);
  EXPECT_EQ(cut->notes, (std::vector<std::string>{"items[0].facts (6 items; the first 4 stay)"}));

  // Each bad cell is a noted repair: 24 are mended, the 25th refuses with the validator's own words and code.
  const auto mended = parse("sheet", "Stays", sheet_with_bad_numbers(24));
  ASSERT_TRUE(mended) << mended.error().message;
  const auto refused = parse("sheet", "Stays", sheet_with_bad_numbers(25));
  ASSERT_FALSE(refused);
  // Codes below kObjectRefusedTitle belong to the validator, so this shows that its own refusal is
  // returned rather than one of the parser's.
  EXPECT_LT(refused.error().code, kObjectRefusedTitle);
  // Faults are mended from the first row on. After 24 repairs the rows 0 to 23 are done, and the
  // refusal names row 24, the 25th.
  EXPECT_TRUE(refused.error().message.starts_with("sheet: rows[24].cells[1]")) << refused.error().message;
  ASSERT_EQ(mended->notes.size(), 24u);
  // Both sheets have the same kind of fault, so the code of the refused one gives the rule text
  // expected in the notes of the mended one.
  EXPECT_EQ(mended->notes[0],
            "rows[0].cells[1] emptied (" + std::string(cw::work_object_rule_text(refused.error().code)) + ")");
  EXPECT_EQ(std::get<cw::WorkSheetData>(mended->data).rows[23].cells[1], "");

  json counted = pick("Loft");
  // A rating that cannot be read is neither mended nor dropped; the whole object is refused with
  // the shape code.
  counted["rating"] = {{"value", "4.5"}, {"max", 5}, {"count", -1}};
  const auto unread = parse("picks", "Stays", picks_of({counted}));
  ASSERT_FALSE(unread);
  EXPECT_EQ(unread.error().code, kObjectRefusedShape);
  EXPECT_TRUE(unread.error().message.starts_with("data does not match the picks shape: ")) << unread.error().message;
}

// Twelve picks (the most an object holds), each needing two quiet fixes (a name with a line break, an overlong
// reason) and, when `noted`, two noted repairs (too many facts, too many tags); `subtitles` adds a third text fault.
json picks_needing_fixes(bool noted, bool subtitles) {
  // The counts meet the limits exactly: 12 items with 2 text faults make 24 quiet fixes, and 12
  // with 2 lists that are too long make 24 notes. With subtitles there are 36 text faults, 12 more
  // than allowed.
  std::vector<json> list;
  for (int i = 0; i < 12; ++i) {
    json item = {{"name", "Loft\nnumber " + std::to_string(i)}, {"why", repeated("reason", 40)}};
    if (subtitles) item["subtitle"] = repeated("quiet", 30);
    if (noted) {
      item["facts"] = json::array({"A: 1", "B: 2", "C: 3", "D: 4", "E: 5", "F: 6"});
      item["tags"] = json::array({"quiet", "sunny", "central", "new", "cheap"});
    }
    list.push_back(std::move(item));
  }
  return picks_of(std::move(list));
}

TEST(LeadObjectParse, TheRepairLoopStopsAtTwentyFourQuietFixesAndTwentyFourNotes) {
  Parse parse;
  // Both limits are reached in one parse and the object still passes, so quiet fixes and notes are
  // counted separately and the 24th of each is allowed.
  const auto both_bounds = parse("picks", "Stays", picks_needing_fixes(true, false));
  ASSERT_TRUE(both_bounds) << both_bounds.error().message;
  EXPECT_EQ(both_bounds->notes.size(), 24u);
  // Looks at each pick, because a loop that stopped one repair early would leave a fault in just
  // one of them.
  for (const cw::WorkPickV1& item : picks(*both_bounds).items) {
    EXPECT_EQ(item.name.find('\n'), std::string::npos) << item.name;
    EXPECT_EQ(item.facts.size(), 4u) << item.name;
  }
  for (const std::string& note : both_bounds->notes) {
    // The name and reason fixes must not show up here, since a quiet fix that left a note would
    // use up the notes' limit.
    EXPECT_TRUE(note.find(".facts (") != std::string::npos || note.find(".tags (") != std::string::npos) << note;
  }

  // Twelve more text faults: past 24 quiet fixes a line break has no repair of its own, so the object is refused
  // with the validator's words and code instead of being mended without end.
  const auto past = parse("picks", "Stays", picks_needing_fixes(false, true));
  ASSERT_FALSE(past);
  EXPECT_LT(past.error().code, kObjectRefusedTitle);
  EXPECT_TRUE(past.error().message.starts_with("picks: items[")) << past.error().message;
  EXPECT_NE(past.error().message.find("has a line break"), std::string::npos) << past.error().message;
}

TEST(LeadObjectParse, PicturesNeedSourcesAndPagesTheRunSaw) {
  json pictured = pick("Loft");
  pictured["image_candidates"] = json::array({"https://shop.example/a.jpg"});
  // No keys and no defaults are set, so the object ends up without sources. That alone refuses a
  // picture, whatever its address.
  Parse unsourced;
  const auto refused = unsourced("picks", "Stays", picks_of({pictured}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            (LeadObjectRefusal{
                "picks: pictures and links must come from sources; list the keys they came from in sources", 137}));

  pictured["image_candidates"] =
      json::array({"https://shop.example/a.jpg", "https://shop.example/b.jpg", "https://cdn.example/c.jpg"});
  // Both runs have seen only a.jpg. The ordinary run keeps all three addresses without a note;
  // once a private read is marked, the two unseen ones are removed and a single note counts them.
  for (const bool private_run : {false, true}) {
    Parse parse;
    parse.keys = {"s1"};
    // The address has to be remembered before parsing, because the private run compares the
    // pictures with what the run has seen by then.
    remember_page_url(*parse.run, "https://shop.example/a.jpg");
    if (private_run) mark_private_read(*parse.run);
    const auto parsed = parse("picks", "Stays", picks_of({pictured}));
    ASSERT_TRUE(parsed) << parsed.error().message;
    EXPECT_EQ(picks(*parsed).items[0].image_candidates.size(), private_run ? 1u : 3u);
    EXPECT_EQ(parsed->notes,
              private_run ? std::vector<std::string>{"2 picture address(es) no page showed; use the photo addresses "
                                                     "reads returned"}
                          : std::vector<std::string>{});
  }
}

TEST(LeadObjectParse, PlanPicksNameAPickOnTheCanvas) {
  seams::LeadCanvasObject stays = canvas_object("picks", "Stays");
  // With two items the valid indexes are 0 and 1, so index 2 is the first one past the end.
  stays.picks_items = 2;
  const seams::LeadCanvasObject todo = canvas_object("list", "Todo");
  const auto step = [](const seams::LeadCanvasObject& object, int index) {
    return json{{"title", "Stay"}, {"kind", "stay"}, {"pick", {{"artifact", object.id.to_string()}, {"index", index}}}};
  };
  // The failing list holds the steps whose pick cannot be found. The second step points at a list
  // object in each row, so 1 is in all of them.
  struct Row {
    const char* name;
    json first;
    std::vector<int> failing;
  } rows[] = {{"a list object", step(todo, 0), {0, 1}},
              {"index at the count", step(stays, 2), {0, 1}},
              {"an item of the picks", step(stays, 1), {1}}};
  for (const Row& row : rows) {
    Parse parse;
    parse.canvas = {stays, todo};
    const json data = {{"steps", json::array({row.first, step(todo, 0)})}};
    // A strict parse stops at the first bad step, so the message names only that one even when
    // both fail.
    const std::string at = std::to_string(row.failing[0]);
    const auto strict = parse("plan", "Trip", data);
    ASSERT_FALSE(strict) << row.name;
    EXPECT_EQ(strict.error(), (LeadObjectRefusal{"plan: steps[" + at +
                                                     "].pick names a pick that is not on the canvas; use a picks "
                                                     "object id and an item index from it",
                                                 138}))
        << row.name;
    // A lenient parse keeps the steps, takes away only the picks it cannot find and adds one note
    // for each.
    parse.lenient = true;
    const auto lenient = parse("plan", "Trip", data);
    ASSERT_TRUE(lenient) << row.name << ": " << lenient.error().message;
    const auto& steps = std::get<cw::WorkPlanData>(lenient->data).steps;
    std::vector<std::string> notes;
    for (const int failing : row.failing) {
      notes.push_back("steps[" + std::to_string(failing) + "].pick (no such pick on the canvas)");
    }
    EXPECT_EQ(lenient->notes, notes) << row.name;
    // Just one failing step means that it is the second, so the first step must still have its
    // pick.
    EXPECT_EQ(steps[0].pick.has_value(), row.failing.size() == 1) << row.name;
    EXPECT_FALSE(steps[1].pick) << row.name;
  }
}

TEST(LeadObjectParse, SimilarObjectsShareMostOfTheirSignificantWords) {
  const auto part = ids::WorkPartId::generate();
  const auto object = canvas_object;
  // The three objects share one title and differ only in being replaced, placed by the asking
  // part, or neither. Which one is found therefore depends on those fields and not on the words.
  seams::LeadCanvasObject replaced = object("picks", "Mission homes");
  replaced.newer = ids::WorkArtifactId::generate();
  seams::LeadCanvasObject own = object("picks", "Mission homes");
  own.part = part;
  const seams::LeadCanvasObject current = object("picks", "Mission homes");
  // Replaced objects and those of the asking part are passed over, so the first row finds position
  // 2. A call without a part may find a part's object. Replies, media, diffs and projects do not
  // match even with an equal title. "Quiet cheap flats" and "Cheap quiet lofts" share two of three
  // words and match; with "Quiet lofts near parks" only one is shared.
  struct Row {
    std::vector<seams::LeadCanvasObject> canvas;
    std::string kind;
    std::string title;
    std::optional<ids::WorkPartId> part;
    int found;  // index into canvas, or -1
  } rows[] = {
      {{replaced, own, current}, "picks", "Homes near the Mission", part, 2},
      {{replaced, own}, "picks", "Homes near the Mission", part, -1},
      {{own}, "picks", "Homes near the Mission", std::nullopt, 0},
      {{current}, "list", "Homes near the Mission", std::nullopt, -1},
      {{object("picks", "Lamps")}, "picks", "Cheap desks", std::nullopt, -1},
      {{object("reply", "Mission homes")}, "reply", "Mission homes", std::nullopt, -1},
      {{object("media", "Mission tour")}, "media", "Mission tour", std::nullopt, -1},
      {{object("diff", "Fix parser")}, "diff", "Fix parser", std::nullopt, -1},
      {{object("project", "Site")}, "project", "Site", std::nullopt, -1},
      {{object("sheet", "Quiet cheap flats")}, "sheet", "Cheap quiet lofts", std::nullopt, 0},
      {{object("sheet", "Quiet cheap flats")}, "sheet", "Quiet lofts near parks", std::nullopt, -1},
      {{object("picks", "Updated"), object("picks", "Stays")}, "picks", "Your new", std::nullopt, -1},
  };
  for (const Row& row : rows) {
    const seams::LeadCanvasObject* found = find_similar_canvas_object(row.canvas, row.kind, row.title, row.part);
    if (row.found < 0) {
      EXPECT_EQ(found, nullptr) << row.title;
    } else {
      // Compares addresses and not contents: the result must point into the given canvas, and
      // objects with equal titles have to be told apart.
      EXPECT_EQ(found, &row.canvas[static_cast<std::size_t>(row.found)]) << row.title;
    }
  }
  // Words are lower-cased, sorted and lose a final s, so "Paris" becomes "pari". That is harmless
  // because both titles are cut the same way before they are compared. "The", "of" and "vs" are
  // left out, while the number stays.
  EXPECT_EQ(title_word_set("The Caf\u00e9s of Paris, 2024 vs. ROME"),
            (std::vector<std::string>{"2024", "caf\u00e9", "pari", "rome"}));
}

}  // namespace object_parse_test
