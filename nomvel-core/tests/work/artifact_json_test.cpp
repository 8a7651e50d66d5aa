/*
 * Pins the JSON form of work artifacts: the bytes written, the texts read back and the exact
 * wording of refusals. One table with a row for every kind drives the round trips and also fixes
 * the number of variants the type registry must list. The envelope tests build their texts from a
 * table of required keys, replacing or dropping one at a time. Several tests match inputs to
 * messages by position, so the order of rows matters throughout.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json_rows.hpp"
#include "nomvel/core/work/artifact_json.hpp"
#include "nomvel/core/work/objects_json.hpp"
#include "nomvel/json/registry.hpp"

namespace nomvel::core::work {
namespace work_artifact_json_test {

using test_support::kRead;
using test_support::refusal;

// One object of every kind, each with its optional keys present where it has any, in the order they are written.
struct KindRow {
  // The tag by itself, compared with the name the code derives from the value that was read.
  std::string_view kind;
  // Must be in written form already, without spaces and with the keys in order, since it serves
  // both as the input and as the expected output.
  std::string_view json;
};
// The rows follow the order of the variant's alternatives, so a new kind needs its row at the same
// position here. A zero in an optional number is a value and is written, as "more":0 and
// "start_secs":0 show, unlike a false flag, which leaves no key.
const KindRow kKindRows[] = {
    {"document", R"({"kind":"document","paragraphs":["One","Two"]})"},
    {"table", R"({"kind":"table","columns":["A","B"],"rows":[["1",""],["2","3"]]})"},
    {"comparison", R"({"kind":"comparison","criteria":["Price"],"alternatives":[{"name":"Tent","values":["90"]}]})"},
    {"chart",
     R"({"kind":"chart","x_label":"Day","y_label":"ms","series":[{"name":"Load","points":[{"label":"Mon","value":"250","evidence":[0,3]}]}],"basis":{"method":"Timed","observed_at":"2026-01-02"},"general_knowledge":true})"},
    {"checklist", R"({"kind":"checklist","items":[{"text":"Pack","completed":false}]})"},
    {"evidence_collection",
     R"({"kind":"evidence_collection","summary":"S","subjects":[{"name":"Lib","homepage":"https://lib.example","image_candidates":["https://lib.example/a.png"],"media_attempted":true}],"entries":[{"evidence":0,"title":"Docs","role":"reference","subject":0}]})"},
    {"comparison_matrix",
     R"({"kind":"comparison_matrix","subjects":[{"name":"A","descriptor":"d"}],"criteria":[{"name":"Speed","kind":{"kind":"measurement","unit":"ms","basis":"median"}},{"name":"Score","kind":{"kind":"rating","rubric":"r","scale_max":5}},{"name":"Free","kind":{"kind":"presence"}},{"name":"Note","kind":{"kind":"text"}}],"cells":[[{"value":{"kind":"measurement","value":"12.5"},"evidence":[1]},{"value":{"kind":"rating","value":4},"general_knowledge":true},{"value":{"kind":"presence","present":false},"note":"n"},{"value":{"kind":"unknown"}}]],"notes":["x"]})"},
    {"findings",
     R"({"kind":"findings","subjects":[{"name":"A"}],"items":[{"claim":"C","subject":0,"evidence":[0],"confidence":"contradicted","detail":"D"},{"claim":"E","confidence":"inferred","general_knowledge":true}]})"},
    {"browser_resource_preview",
     R"({"kind":"browser_resource_preview","title":"T","url":"https://a.example/","summary":"S"})"},
    {"diagram",
     R"({"kind":"diagram","nodes":[{"id":"api","name":"API","kind":"gateway","vendor":"cloud.example","note":"n","layer":"edge"},{"id":"db","name":"DB","kind":"store"}],"edges":[{"from":"api","to":"db","label":"SQL"},{"from":"db","to":"api"}],"layers":[{"id":"edge","name":"Edge"}]})"},
    {"code", R"({"kind":"code","language":"cpp","text":"int x;\nint y;","notes":[{"from":1,"to":2,"text":"Two"}]})"},
    {"answer", R"({"kind":"answer","markdown":"**Yes**"})"},
    {"reply",
     R"({"kind":"reply","headline":"H","text":"T","figures":[{"label":"Cost","value":"9"}],"points":["p"]})"},
    {"picks", R"({"kind":"picks","facet":"stay","items":[{"name":"Tent","recommended":true}]})"},
    {"plan",
     R"({"kind":"plan","steps":[{"title":"Pack","kind":"task"}],"total":{"label":"Total","value":"3 h"},"checkable":true,"calendar":true})"},
    {"list", R"({"kind":"list","style":"reading","items":[{"title":"Book","done":true}]})"},
    {"sheet",
     R"({"kind":"sheet","columns":[{"label":"Name","kind":"text"},{"label":"Open","kind":"yes_no"}],"rows":[{"cells":["A",""]}],"note":"n"})"},
    {"plot",
     R"({"kind":"plot","style":"bar_horizontal","x":{"kind":"category"},"y":{"label":"Cost","format":"money","currency":"EUR"},"series":[{"name":"S","points":[{"x":"Mon","y":"250"}]}],"headline":{"label":"Top","value":"250"},"basis":"Invoices","knowledge":true})"},
    {"diff",
     R"({"kind":"diff","path":"src/a.cpp","language":"cpp","summary":"S","hunks":[{"old_start":1,"new_start":1,"lines":[{"op":"ctx","text":"a"},{"op":"del","text":"b"},{"op":"add","text":"c"}]}]})"},
    {"draft",
     R"({"kind":"draft","destination":"email","to":"Ann","subject":"Hi","body":"Hello","target_url":"https://mail.example/"})"},
    {"project",
     R"({"kind":"project","name":"N","summary":"S","root":"/home/a/n","stack":[{"name":"Rust","role":"language"}],"tree":[{"path":"src","kind":"folder","more":7}],"more":0,"scripts":[{"name":"test","command":"cargo test"}],"git":{"branch":"main","changed":2,"ahead":1}})"},
    {"media",
     R"({"kind":"media","medium":"video","url":"https://v.example/1","title":"T","provider":"youtube","poster":"https://v.example/1.jpg","duration":"3:10","start_secs":0})"},
    {"subject",
     R"({"kind":"subject","noun":"Pull request","reference":"org/repo#12","title":"T","state":{"label":"Open","tone":"active"},"people":[{"label":"Author","value":"Ann"}],"facts":[{"label":"Files","value":"3"}],"labels":["bug"],"summary":"S","url":"https://git.example/org/repo/pull/12"})"},
};

// Reading and writing are checked against one text, so a key that is read but not written, or
// written in another place, shows up as changed bytes.
TEST(ArtifactDataJson, EveryKindReadsAndWritesBackTheSameBytes) {
  // Counts the rows gone through and serves as the expected alternative for the current one.
  std::size_t index = 0;
  for (const auto& row : kKindRows) {
    auto data = json::read<WorkArtifactDataV1>(row.json, json::work_conventions);
    // Stops the test on a failed read, because the lines after it use the value.
    ASSERT_TRUE(data) << row.json << ": " << data.error().to_string();
    // Ties the position of the row to the position in the variant; two kinds swapped in one place
    // alone would fail here.
    EXPECT_EQ(data->index(), index) << row.kind;
    EXPECT_EQ(artifact_kind_name(*data), row.kind);
    EXPECT_EQ(json::write(*data), row.json) << row.kind;
    ++index;
  }
  // Without this count a kind with no row at the end of the table would go unnoticed, since the
  // loop checks just the rows there are.
  EXPECT_EQ(index, kWorkArtifactKindCount);
}

// Starts from values instead of text. Absent values, false flags and empty optional lists leave no
// key, while an empty required list or string is still written: a bare document keeps
// "paragraphs":[] and a bare draft keeps "body":"".
TEST(ArtifactDataJson, LeftOutKeys) {
  // Sets the three keys the expected text must show; the other members stay at their defaults and
  // must vanish from it.
  WorkSubjectData subject;
  subject.noun = "Issue";
  subject.title = "T";
  subject.url = "https://git.example/i/1";
  // Its subjects, criteria and cells are written as empty lists, but its notes leave no key.
  WorkComparisonMatrixData bare_matrix;
  // The medium is not set, so the expected "image" comes from the default and is written all the
  // same.
  WorkMediaData media;
  media.url = "https://v.example/1";
  // Each struct converts to the variant as the pair is built, which puts values of different kinds
  // in one table.
  const std::pair<WorkArtifactDataV1, std::string_view> rows[] = {
      {WorkReplyData{"H", "T", {}, {}}, R"({"kind":"reply","headline":"H","text":"T"})"},
      {WorkDocumentData{}, R"({"kind":"document","paragraphs":[]})"},
      {bare_matrix, R"({"kind":"comparison_matrix","subjects":[],"criteria":[],"cells":[]})"},
      {WorkChartData{"x", "y", {}, {}, false}, R"({"kind":"chart","x_label":"x","y_label":"y","series":[]})"},
      {media, R"({"kind":"media","medium":"image","url":"https://v.example/1"})"},
      {subject, R"({"kind":"subject","noun":"Issue","title":"T","url":"https://git.example/i/1"})"},
      {WorkDraftData{WorkDraftDestinationV1::Slack, {}, {}, "", {}},
       R"({"kind":"draft","destination":"slack","body":""})"},
      {WorkPlanData{}, R"({"kind":"plan","steps":[]})"},
      {WorkEvidenceCollectionData{"S", {}, {}}, R"({"kind":"evidence_collection","summary":"S"})"},
      {WorkCodeData{"text", "", {}}, R"({"kind":"code","language":"text","text":""})"},
  };
  for (const auto& [value, text] : rows) {
    EXPECT_EQ(json::write(value), text);
    auto back = json::read<WorkArtifactDataV1>(text, json::work_conventions);
    ASSERT_TRUE(back) << text << ": " << back.error().to_string();
    // A key left out must read back as the default it was left out for; otherwise a stored
    // artifact would change by being read.
    EXPECT_EQ(*back, value) << text;
  }
}

TEST(ArtifactDataJson, ReadsWhatOnlyLaterChecksRefuse) {
  // The language list and URL rules belong to the object checks, not to the JSON form.
  auto code =
      json::read<WorkArtifactDataV1>(R"({"kind":"code","language":"shell","text":"ls"})", json::work_conventions);
  // "shell" reads although the object checks may refuse it, so a caller must not take a successful
  // read for a valid artifact.
  ASSERT_TRUE(code) << code.error().to_string();
  EXPECT_EQ(std::get<WorkCodeData>(*code).language, "shell");

  auto cell = json::read<WorkCell>(R"({"value":{"kind":"unknown"}})", json::work_conventions);
  ASSERT_TRUE(cell);
  // The value is chosen by its own tag inside the cell, and this kind carries nothing besides the
  // tag.
  EXPECT_TRUE(std::holds_alternative<WorkUnknownValue>(cell->value));

  auto money =
      json::read<WorkCellValue>(R"({"kind":"money","amount":"9.50","currency":"EUR"})", json::work_conventions);
  ASSERT_TRUE(money);
  // The third member was absent in the text and must read as no value, not as an empty string.
  EXPECT_EQ(*money, WorkCellValue(WorkMoneyValue{"9.50", "EUR", std::nullopt}));
  // The amount is text, so "9.50" keeps its last zero; a number would not promise that.
  EXPECT_EQ(json::write(*money), R"({"kind":"money","amount":"9.50","currency":"EUR"})");
}

// Inputs and messages sit in two arrays matched by position. A row added to one needs its partner
// at the same place in the other, and a missing message at the end would make the loop read past
// the array.
TEST(ArtifactDataJson, Refusals) {
  // Tags and names are matched by exact case, so "Document", "Supported" and "Client" are all
  // unknown. The numbers are the first ones too large: 65536 for a u16 and 256 for a u8. A value
  // given as 250 is refused where the text "250" is expected.
  const std::string_view rows[] = {
      R"({"kind":"Document","paragraphs":[]})",
      R"({"kind":"essay","paragraphs":[]})",
      R"({"paragraphs":[]})",
      R"({"kind":"document"})",
      R"({"kind":"answer","markdown":"x","note":"y"})",
      R"({"kind":"answer","markdown":"x","markdown":"y"})",
      R"({"kind":"chart","x_label":"a","y_label":"b","series":[{"name":"s","points":[{"label":"l","value":250}]}]})",
      R"({"kind":"chart","x_label":"a","y_label":"b","series":[{"name":"s","points":[{"label":"l","value":"2","evidence":[65536]}]}]})",
      R"({"kind":"picks","items":[]})",
      R"({"kind":"list","items":[]})",
      R"({"kind":"plot","style":"bar","x":{"kind":"time"},"y":{"format":"number"},"series":[]})",
      R"({"kind":"project","name":"N","summary":"S","root":"/r"})",
      R"({"kind":"project","name":"N","summary":"S","root":"/r","tree":[],"more":-1})",
      R"({"kind":"findings","items":[{"claim":"C","confidence":"Supported"}]})",
      R"({"kind":"diagram","nodes":[{"id":"a","name":"A","kind":"Client"}],"edges":[]})",
      R"({"kind":"checklist","items":[{"text":"Pack"}]})",
      R"({"kind":"comparison_matrix","subjects":[],"criteria":[],"cells":[[{"value":{"kind":"rating","value":256}}]]})",
      R"({"kind":"comparison_matrix","subjects":[],"criteria":[{"name":"x","kind":{"kind":"measurement","unit":"ms"}}],"cells":[]})",
      R"({"kind":"comparison_matrix","subjects":[],"criteria":[{"name":"x","kind":{"kind":"rating","rubric":"r","scale_max":256}}],"cells":[]})",
      R"({"kind":"comparison_matrix","subjects":[],"criteria":[{"name":"x","unit":"ms","kind":{"kind":"text"}}],"cells":[]})",
      R"({"kind":"evidence_collection","summary":"S","entries":[{"evidence":0,"title":"t"}]})",
  };
  // The messages list the accepted names in order, so adding or moving a kind changes them. Long
  // ones are split into several literals, which the compiler joins; the parentheses show that the
  // commas between the pieces are left out on purpose.
  const char* const messages[] = {
      ("unknown variant `Document`, expected one of `document`, `table`, `comparison`, `chart`, `checklist`, "
       "`evidence_collection`, `comparison_matrix`, `findings`, `browser_resource_preview`, `diagram`, `code`, "
       "`answer`, `reply`, `picks`, `plan`, `list`, `sheet`, `plot`, `diff`, `draft`, `project`, `media`, `subject`"),
      ("unknown variant `essay`, expected one of `document`, `table`, `comparison`, `chart`, `checklist`, "
       "`evidence_collection`, `comparison_matrix`, `findings`, `browser_resource_preview`, `diagram`, `code`, "
       "`answer`, `reply`, `picks`, `plan`, `list`, `sheet`, `plot`, `diff`, `draft`, `project`, `media`, `subject`"),
      "missing field `kind`",
      "missing field `paragraphs`",
      "unknown field `note`, expected `markdown`",
      "duplicate field `markdown`",
      "invalid type: integer `250`, expected a string",
      "invalid value: integer `65536`, expected u16",
      "missing field `facet`",
      "missing field `style`",
      "missing field `basis`",
      "missing field `tree`",
      "invalid value: integer `-1`, expected u32",
      "unknown variant `Supported`, expected one of `supported`, `inferred`, `unverified`, `contradicted`",
      ("unknown variant `Client`, expected one of `client`, `edge`, `gateway`, `service`, `worker`, `model`, `store`, "
       "`queue`, `cache`, `storage`, `external`, `other`"),
      "missing field `completed`",
      "invalid value: integer `256`, expected u8",
      "missing field `basis`",
      "invalid value: integer `256`, expected u8",
      "unknown field `unit`, expected `name` or `kind`",
      "missing field `role`",
  };
  // The counter moves on once per row, inside the comparison; EXPECT_EQ evaluates its arguments a
  // single time, so the two arrays stay in step.
  for (std::size_t at = 0; auto text : rows) EXPECT_EQ(refusal<WorkArtifactDataV1>(text), messages[at++]) << text;
}

// ---- The envelope ---------------------------------------------------------------------------------------------

constexpr std::string_view kA = "01HZX3K5Q8M4N7P2R9S6T1V0WA";
// Differs from the id above in its last letter alone. Used for another field of the same envelope,
// it makes a mix-up of the two fields visible.
constexpr std::string_view kB = "01HZX3K5Q8M4N7P2R9S6T1V0WB";

// The required keys in written order, each with a value that reads.
const std::pair<std::string_view, std::string> kRequired[] = {
    {"version", "1"},
    {"id", "\"01HZX3K5Q8M4N7P2R9S6T1V0W1\""},
    {"execution", "\"01HZX3K5Q8M4N7P2R9S6T1V0W2\""},
    {"node", "\"01HZX3K5Q8M4N7P2R9S6T1V0W3\""},
    {"attempt", "\"01HZX3K5Q8M4N7P2R9S6T1V0W4\""},
    {"output", "\"summary\""},
    {"title", "\"Title\""},
    {"data", R"({"kind":"answer","markdown":"x"})"},
    {"evidence", "[]"},
    {"review", "\"mechanical\""},
    {"presentation", "\"automatic\""},
};

// The envelope with every required key, `value` standing in for `key` (or `key` left out when `value` is empty),
// followed by `tail`.
std::string envelope(std::string_view key = {}, std::string_view value = {}, std::string_view tail = {}) {
  // Called without arguments it gives the smallest envelope that reads. No required key is empty,
  // so the default key matches none and nothing is dropped.
  std::string out = "{";
  for (const auto& [k, v] : kRequired) {
    // An empty value removes the key altogether; a present but empty string must be passed with
    // its quotes, as "\"\"".
    if (k == key && value.empty()) continue;
    // Looks at the text so far and not at the position, because the first key may be the one left
    // out: envelope("version") must begin with {"id" and not with a comma.
    if (out.size() > 1) out += ',';
    out += '"';
    out += k;
    out += "\":";
    // The value goes in as raw JSON, so the caller brings quotes, brackets and braces.
    out += k == key ? std::string(value) : v;
  }
  // The tail must start with its own comma, since none is added here.
  out += tail;
  out += '}';
  return out;
}

// The first half compares bytes; the second looks into the values, because a text can come back
// unchanged although its parts landed in the wrong members.
TEST(ArtifactEnvelopeJson, ReadsAndWritesBack) {
  // The optional keys stand in the order they are written, after the required ones; another order
  // would read but not come back as the same bytes.
  const std::string tail = std::string(R"(,"general_knowledge":true,"revises":")") + std::string(kA) +
                           R"(","part":")" + std::string(kB) + "\"";
  // 65535 is tried for the version and for the source id as the highest u16; the refusals below
  // take 65536. The media row again shows a zero start being kept.
  const std::string rows[] = {
      envelope(),
      envelope({}, {}, tail),
      envelope("evidence", std::string(R"([{"extraction_id":")") + std::string(kA) + R"(","source_id":65535}])"),
      envelope("review", "\"source_mapped_needs_review\""),
      envelope("presentation", "\"expanded\""),
      envelope("version", "65535"),
      envelope("data", R"({"kind":"media","medium":"audio","url":"https://a.example/1.mp3","start_secs":0})"),
  };
  for (const auto& text : rows) {
    auto read = json::read<artifact::WorkArtifactV1>(text, json::work_conventions);
    ASSERT_TRUE(read) << text << ": " << read.error().to_string();
    // The whole text is compared, so a default written without need fails here as well.
    EXPECT_EQ(json::write(*read), text);
  }

  // The optional members must fall back to false or to no value when their keys are absent.
  auto bare = json::read<artifact::WorkArtifactV1>(envelope(), json::work_conventions);
  ASSERT_TRUE(bare);
  EXPECT_FALSE(bare->general_knowledge);
  EXPECT_FALSE(bare->revises);
  EXPECT_FALSE(bare->part);
  // The list is required, so it is present in the text and empty, not missing.
  EXPECT_TRUE(bare->evidence.empty());
  EXPECT_EQ(bare->output, "summary");
  // The kind belongs to the data inside; the envelope has no key of its own for it.
  EXPECT_EQ(artifact_kind_name(bare->data), "answer");

  auto full = json::read<artifact::WorkArtifactV1>(envelope({}, {}, tail), json::work_conventions);
  ASSERT_TRUE(full);
  EXPECT_TRUE(full->general_knowledge);
  // Both ids are checked before they are followed, since using an empty optional would be
  // undefined.
  ASSERT_TRUE(full->revises && full->part);
  // The id is parsed on reading, so this also shows that it turns back into the very text it came
  // from.
  EXPECT_EQ(full->revises->to_string(), kA);
  EXPECT_EQ(full->part->to_string(), kB);
}

// The texts come from two sources, first one for each required key left out and then the single
// faults. The messages must follow that same order.
TEST(ArtifactEnvelopeJson, Refusals) {
  std::vector<std::string> rows;
  // Passing no value drops the key, so this adds 11 rows in the order of the table, and the first
  // 11 messages follow it.
  for (const auto& [key, value] : kRequired) rows.push_back(envelope(key));  // each required key missing
  // The version is tried above and below its range, as a fraction and as text, because each gives
  // a different message: a wrong value for a whole number, a wrong type for the other two.
  const std::string more[] = {
      envelope("presentation", "\"Automatic\""),
      envelope("presentation", "\"full\""),
      envelope("review", "\"Mechanical\""),
      envelope("version", "65536"),
      envelope("version", "-1"),
      envelope("version", "1.5"),
      envelope("version", "\"1\""),
      envelope("id", "\"not an id\""),
      envelope("data", R"({"kind":"Answer","markdown":"x"})"),
      envelope("evidence", std::string(R"([{"extraction_id":")") + std::string(kA) + R"(","source_id":65536}])"),
      envelope("evidence",
               std::string(R"([{"extraction_id":")") + std::string(kA) + R"(","source_id":1,"url":"https://a"}])"),
      envelope("evidence", R"([{"source_id":1}])"),
      envelope({}, {}, R"(,"general_knowledge":"yes")"),
  };
  // These must come after the missing keys, as their messages start at the twelfth place.
  rows.insert(rows.end(), std::begin(more), std::end(more));
  // Needs one entry for each of the 24 rows, 11 built from the table and 13 written out.
  // Reordering the required keys means reordering the first messages too.
  const char* const messages[] = {
      "missing field `version`",
      "missing field `id`",
      "missing field `execution`",
      "missing field `node`",
      "missing field `attempt`",
      "missing field `output`",
      "missing field `title`",
      "missing field `data`",
      "missing field `evidence`",
      "missing field `review`",
      "missing field `presentation`",
      "unknown variant `Automatic`, expected one of `automatic`, `compact`, `expanded`",
      "unknown variant `full`, expected one of `automatic`, `compact`, `expanded`",
      "unknown variant `Mechanical`, expected one of `mechanical`, `source_mapped_needs_review`, `user_acceptance`",
      "invalid value: integer `65536`, expected u16",
      "invalid value: integer `-1`, expected u16",
      "invalid type: floating point `1.5`, expected u16",
      R"(invalid type: string "1", expected u16)",
      "invalid WorkArtifactId",
      ("unknown variant `Answer`, expected one of `document`, `table`, `comparison`, `chart`, `checklist`, "
       "`evidence_collection`, `comparison_matrix`, `findings`, `browser_resource_preview`, `diagram`, `code`, "
       "`answer`, `reply`, `picks`, `plan`, `list`, `sheet`, `plot`, `diff`, `draft`, `project`, `media`, `subject`"),
      "invalid value: integer `65536`, expected u16",
      "unknown field `url`, expected `extraction_id` or `source_id`",
      "missing field `extraction_id`",
      R"(invalid type: string "yes", expected a boolean)",
  };
  // The text is printed on failure, since the message alone does not tell two rows with the same
  // refusal apart, such as the two with 65536.
  for (std::size_t at = 0; const auto& text : rows)
    EXPECT_EQ(refusal<artifact::WorkArtifactV1>(text), messages[at++]) << text;
}

TEST(CanvasRecordsJson, Refusals) {
  // Each refusal is computed while the table is built, because the rows read different types and
  // share nothing but the resulting text. Names must match in full: "dir", "context" and "+" are
  // refused as firmly as a wrong capital. A set with one accepted name is worded "expected
  // `high`", one with two uses "or", and longer ones use "one of".
  const std::pair<std::string, std::string_view> rows[] = {
      {refusal<WorkLabelledV1>(R"({"label":"a","value":"b","kind":"x"})"),
       "unknown field `kind`, expected `label` or `value`"},
      {refusal<WorkFactKindV1>(R"("Yes")"),
       "unknown variant `Yes`, expected one of `text`, `yes`, `no`, `partial`, `rating`"},
      {refusal<WorkFactKindV1>(R"("yes_no")"),
       "unknown variant `yes_no`, expected one of `text`, `yes`, `no`, `partial`, `rating`"},
      {refusal<WorkFactKindV1>(R"("unknown")"),
       "unknown variant `unknown`, expected one of `text`, `yes`, `no`, `partial`, `rating`"},
      {refusal<WorkSheetColumnKindV1>(R"("YesNo")"),
       "unknown variant `YesNo`, expected one of `text`, `number`, `money`, `percent`, `date`, `duration`, `yes_no`, "
       "`rating`, `link`, `entity`, `tag`"},
      {refusal<WorkSheetRowV1>(R"({"cells":[],"label":"x"})"),
       "unknown field `label`, expected one of `cells`, `entity`, `source`"},
      {refusal<WorkPlotPointV1>(R"({"x":"a","y":250})"), "invalid type: integer `250`, expected a string"},
      {refusal<WorkPlotPointV1>(R"({"x":"a","y3":"1"})"), "unknown field `y3`, expected one of `x`, `y`, `y2`"},
      {refusal<WorkPlotStyleV1>(R"("BarHorizontal")"),
       "unknown variant `BarHorizontal`, expected one of `bar`, `bar_horizontal`, `bar_stacked`, `bar_grouped`, "
       "`line`, `area`, `area_stacked`, `donut`, `radial`, `radar`, `range`"},
      {refusal<WorkProjectGitV1>(R"({"changed":0,"dirty":true})"),
       "unknown field `dirty`, expected one of `branch`, `changed`, `ahead`, `behind`"},
      {refusal<WorkProjectEntryKindV1>(R"("dir")"), "unknown variant `dir`, expected `folder` or `file`"},
      {refusal<WorkProjectEntryKindV1>(R"("Folder")"), "unknown variant `Folder`, expected `folder` or `file`"},
      {refusal<WorkProjectScriptV1>(R"({"name":"test"})"), "missing field `command`"},
      {refusal<WorkDiffOpV1>(R"("context")"), "unknown variant `context`, expected one of `ctx`, `add`, `del`"},
      {refusal<WorkDiffOpV1>(R"("+")"), "unknown variant `+`, expected one of `ctx`, `add`, `del`"},
      {refusal<WorkDiffOpV1>(R"("Add")"), "unknown variant `Add`, expected one of `ctx`, `add`, `del`"},
      {refusal<WorkDraftDestinationV1>(R"("twitter")"),
       "unknown variant `twitter`, expected one of `slack`, `email`, `linkedin`, `x`, `github`, `message`"},
      {refusal<WorkDraftDestinationV1>(R"("LinkedIn")"),
       "unknown variant `LinkedIn`, expected one of `slack`, `email`, `linkedin`, `x`, `github`, `message`"},
      {refusal<WorkMediaProviderV1>(R"("YouTube")"),
       "unknown variant `YouTube`, expected one of `youtube`, `vimeo`, `file`"},
      {refusal<WorkListPriorityV1>(R"("low")"), "unknown variant `low`, expected `high`"},
      {refusal<WorkListPriorityV1>(R"("High")"), "unknown variant `High`, expected `high`"},
      {refusal<WorkListItemV1>(R"({"title":"a","title":"b"})"), "duplicate field `title`"},
      {refusal<WorkListItemV1>(R"({"title":"a","note":"b"})"),
       "unknown field `note`, expected one of `title`, `detail`, `due`, `priority`, `done`, `from`, `source`, "
       "`record_source`, `record_media`, `media_attempted`"},
  };
  // The input is gone by now, so a failing row is recognised by its expected message.
  for (const auto& [got, message] : rows) EXPECT_EQ(got, message);

  // What the refusals above must not catch.
  constexpr std::string_view pair = R"({"label":"Cost","value":"9"})";
  // A text that reads gives this marker in place of a message, so one helper serves both outcomes.
  EXPECT_EQ(refusal<WorkLabelledV1>(pair), kRead);
  // The partner of the refused row with y as the number 250: the same point reads once the value
  // is quoted.
  EXPECT_EQ(refusal<WorkPlotPointV1>(R"({"x":"a","y":"250"})"), kRead);
  // All its keys are optional, so an empty object reads and nothing is added on writing.
  EXPECT_EQ(json::write(*json::read<WorkSheetEntityV1>("{}", json::work_conventions)), "{}");
  // Empty cells keep their place in the row; dropping them would shift later cells under the wrong
  // column.
  EXPECT_EQ(json::write(*json::read<WorkSheetRowV1>(R"({"cells":["",""]})", json::work_conventions)),
            R"({"cells":["",""]})");
}

// A basis without data of its own is still written as an object with its tag, not as a bare
// string.
TEST(ObjectBasisJson, OriginalCarriesOnlyItsKind) {
  const resources::WorkObjectBasis original = resources::basis::Original{};
  EXPECT_EQ(json::write(original), R"({"kind":"original"})");
  auto back = json::read<resources::WorkObjectBasis>(R"({"kind":"original"})", json::work_conventions);
  ASSERT_TRUE(back);
  // Compares the values, which covers the chosen alternative as well.
  EXPECT_EQ(*back, original);
  // The tag is lower case, unlike the name of the type.
  EXPECT_EQ(refusal<resources::WorkObjectBasis>(R"({"kind":"Original"})"),
            "unknown variant `Original`, expected `original` or `user_revision`");
  // The other basis is known by its tag but cannot stand on the tag alone; it needs the revision.
  EXPECT_EQ(refusal<resources::WorkObjectBasis>(R"({"kind":"user_revision"})"), "missing field `revision`");
}

// Checks the type descriptions, not values. The names, their order and their doc texts are part of
// what is compared, so editing a doc comment on a listed variant can fail this test.
TEST(ArtifactRegistry, UnionListsEveryKindInOrder) {
  json::Registry r;
  // Adds the envelope alone; the types looked up below must be reached from it through its fields.
  r.add<artifact::WorkArtifactV1>();
  // Every type that a description refers to must itself be registered.
  EXPECT_TRUE(r.dangling_references().empty());
  // One name must not stand for two different descriptions.
  EXPECT_TRUE(r.conflicts().empty());

  const auto* data = r.find("nomvel_core::work::artifact::WorkArtifactDataV1");
  // The lookup gives nothing for an unknown name, so it is checked before the members are used.
  ASSERT_TRUE(data);
  // The table at the top has one row per kind, 23 in all. This must hold before the loop and the
  // fixed positions below index into the list.
  ASSERT_EQ(data->variants.size(), std::size(kKindRows));
  // These are the names of the alternatives as declared, while the JSON tags are their snake case
  // forms.
  const std::string_view declared[] = {
      "Document", "Table",   "Comparison", "Chart", "Checklist", "EvidenceCollection", "ComparisonMatrix",
      "Findings", "BrowserResourcePreview", "Diagram", "Code", "Answer", "Reply", "Picks", "Plan", "List",
      "Sheet",    "Plot",    "Diff",       "Draft", "Project",   "Media",              "Subject"};
  for (std::size_t i = 0; i < std::size(declared); ++i) EXPECT_EQ(data->variants[i].name, declared[i]);
  // Doc texts are kept as they stand, with the leading space, and position 9 is the tenth name
  // above, the diagram.
  EXPECT_EQ(data->variants[9].doc, " Boxes and arrows: an architecture, system, flow or pipeline.");
  // A doc of two lines keeps the break between them and the space that begins the second.
  EXPECT_EQ(data->variants[20].doc,
            " A folder's overview: what it is, its stack, its structure, its\n scripts and its state.");
  // A variant without a doc has an empty text.
  EXPECT_EQ(data->variants[21].doc, "");

  const auto* envelope = r.find("nomvel_core::work::artifact::WorkArtifactV1");
  ASSERT_TRUE(envelope);
  // The 11 required keys and the three optional ones make 14. The stop on failure matters because
  // the next line reads the last of them by position.
  ASSERT_EQ(envelope->fields.size(), 14u);
  EXPECT_EQ(envelope->fields[13].doc, " The part that made it: it sits at the end of that part's row.");
  // Samples types at different depths, some held by the envelope itself and others several records
  // down inside a kind. A field that failed to register its type would leave one of these lookups
  // empty.
  for (std::string_view path :
       {"nomvel_core::work::WorkOutputReview", "nomvel_core::work::artifact::WorkArtifactPresentationV1",
        "nomvel_core::work::artifact::WorkEvidenceLink", "nomvel_core::work::artifact::WorkCellValue",
        "nomvel_core::work::artifact::WorkConfidence", "nomvel_core::work::artifact::WorkCriterionKind",
        "nomvel_core::work::artifact::WorkDiagramNodeKind", "nomvel_core::work::objects::WorkPickV1"})
    EXPECT_TRUE(r.find(path)) << path;
}

}  // namespace
}  // namespace nomvel::core::work
