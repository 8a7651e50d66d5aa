/*
 * Pins the JSON form of the work objects from both sides: the exact text that the writer gives and
 * the value that the reader takes back from it. Most checks go through two helpers, expect_json
 * for records and expect_texts for enumerations. Both read under json::work_conventions, so the
 * expected refusal messages belong to that set of rules. Because texts are compared whole, a
 * change in key order, in a default or in what is left out shows up here. The last test turns from
 * texts to the registry that describes the same types.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "nomvel/core/work/change_objects.hpp"
#include "nomvel/core/work/media_objects.hpp"
#include "nomvel/core/work/objects_json.hpp"
#include "nomvel/json/registry.hpp"
#include "refusal_of.hpp"

namespace work_objects_json_test {

using namespace nomvel::core;
using namespace nomvel::core::work;
namespace json = nomvel::json;

// Turns a fixed identifier text into the id type asked for. The parse result is dereferenced
// without a check, so the text must be canonical for that type.
template <class Id>
Id id(std::string_view text) {
  return *Id::parse_canonical(text);
}

// Writes `value`, compares with `expected` and reads the text back to the same value.
template <class T>
void expect_json(const T& value, std::string_view expected, const char* name) {
  // The written text, not `expected`, is what gets read back, so a wrong expectation and a failed
  // round trip are reported separately.
  const std::string text = json::write(value);
  EXPECT_EQ(text, expected) << name;
  const auto back = json::read<T>(text, json::work_conventions);
  // Guards the dereference on the next line. A fatal assertion returns from this helper only, so
  // the calls after it in the test still run.
  ASSERT_TRUE(back) << name << ": " << back.error().to_string();
  EXPECT_EQ(*back, value) << name;
}

// Each record here has some members at their defaults. Those that may be left out vanish from the
// text, while the required ones stay even when empty or zero, as `changed`, `title` and `cells` do
// below.
TEST(ObjectsJson, LeftOutMembers) {
  WorkPickV1 tent;
  tent.name = "Tent";
  // Both picks share every member but the flag, so the only difference between their texts is
  // `"recommended":true`. A false flag is left out.
  WorkPickV1 recommended = tent;
  recommended.recommended = true;

  expect_json(WorkSheetEntityV1{}, "{}", "bare entity");
  expect_json(WorkListFromV1{}, "{}", "bare from");
  expect_json(tent, R"({"name":"Tent"})", "pick with a name only");
  expect_json(recommended, R"({"name":"Tent","recommended":true})", "recommended pick");
  // In these braces `{}` leaves an optional member unset, while 0 sets it to zero. `changed` is a
  // plain count and is written even at 0; the unset branch, ahead and behind are not.
  expect_json(WorkProjectGitV1{{}, 0, {}, {}}, R"({"changed":0})", "clean checkout");
  expect_json(WorkProjectGitV1{"main", 2, {}, 3}, R"({"branch":"main","changed":2,"behind":3})", "behind only");
  // A known zero stays apart from "not known".
  expect_json(WorkProjectGitV1{"main", 0, 0, {}}, R"({"branch":"main","changed":0,"ahead":0})", "known to be level");
  // `more` set to 0 must be written. Only std::nullopt removes the key, as the folder without more
  // shows further down.
  expect_json(WorkProjectEntryV1{"src", WorkProjectEntryKindV1::Folder, 0}, R"({"path":"src","kind":"folder","more":0})",
              "folder known to hold nothing more");
  expect_json(WorkRatingV1{"4.5", 5, std::nullopt}, R"({"value":"4.5","max":5})", "rating without count");
  expect_json(WorkRatingV1{"4.5", 5, 12}, R"({"value":"4.5","max":5,"count":12})", "rating with count");
  // A point may carry either value alone. With y unset and y2 set to 3.5, the text must hold `y2`
  // and no `y`, so that the reader does not take the second value for the first.
  expect_json(WorkPlotPointV1{"Mon", {}, "3.5"}, R"({"x":"Mon","y2":"3.5"})", "point with y2 only");
  expect_json(WorkPlotPointV1{"Mon", "1", {}}, R"({"x":"Mon","y":"1"})", "point with y only");
  expect_json(WorkProjectEntryV1{"src", WorkProjectEntryKindV1::Folder, std::nullopt}, R"({"path":"src","kind":"folder"})",
              "folder without more");
  expect_json(WorkProjectEntryV1{"src", WorkProjectEntryKindV1::Folder, 7},
              R"({"path":"src","kind":"folder","more":7})", "folder with more");
  expect_json(WorkProjectScriptV1{"test", "cargo test", {}}, R"({"name":"test","command":"cargo test"})", "script");
  // The unset version and host lie between members that are set. Leaving them out must not disturb
  // the order of name, role and manifest.
  expect_json(WorkProjectStackV1{"Rust", {}, "language", {}, "Cargo.toml"},
              R"({"name":"Rust","role":"language","manifest":"Cargo.toml"})", "stack item");
  // An empty cell list is still written as `[]`, unlike the entity and the source, which are left
  // out when unset.
  expect_json(WorkSheetRowV1{{}, {}, {}}, R"({"cells":[]})", "row without cells");
  // A step that nobody filled in keeps two keys: the title, though empty, and the kind, whose
  // default is task.
  expect_json(WorkPlanStepV1{}, R"({"title":"","kind":"task"})", "bare step");
  // `from` is set here, but to a record with no members of its own to write. It must come out as
  // `{}` and not vanish, or reading back would give an unset `from` and the comparison would fail.
  expect_json(WorkListItemV1{"Call", {}, {}, {}, false, WorkListFromV1{}, {}, {}, {}, false},
              R"({"title":"Call","from":{}})", "item with an empty from");
  expect_json(WorkFigureV1{"Cost", "9", {}}, R"({"label":"Cost","value":"9"})", "figure");
  expect_json(WorkPlotXV1{{}, WorkPlotAxisKindV1::Time}, R"({"kind":"time"})", "x axis");
  expect_json(WorkPlotYV1{{}, "ms", WorkPlotFormatV1::Duration, {}}, R"({"unit":"ms","format":"duration"})", "y axis");
  expect_json(WorkSheetColumnV1{"Price", WorkSheetColumnKindV1::Money, {}, "EUR", WorkSheetBestV1::Min},
              R"({"label":"Price","kind":"money","currency":"EUR","best":"min"})", "column");
  // The line text holds a real tab, while the expected raw string holds a backslash and a t: the
  // writer must escape it. The start of 0 is written as well.
  expect_json(WorkDiffHunkV1{0, 1, {{WorkDiffOpV1::Add, "\tx"}}},
              R"({"old_start":0,"new_start":1,"lines":[{"op":"add","text":"\tx"}]})", "hunk");
  expect_json(WorkSubjectStateV1{"Merged", WorkSubjectToneV1::Done}, R"({"label":"Merged","tone":"done"})", "state");
}

// Fills the records so that the text shows the order of their keys. The brace lists are
// positional, so moving a member in its declaration changes both what these values mean and the
// text expected for them.
TEST(ObjectsJson, EveryMemberInOrder) {
  // Built once by name and reused inside the full pick and the full item, so that the nested form
  // is checked against the same text as the form on its own.
  const auto ref = [] {
    WorkRecordMediaRefV1 r;
    r.profile = id<nomvel::core::ids::ProfileId>("01HZX0000000000000000000P0");
    r.work = id<work::ids::WorkId>("01HZX0000000000000000000W0");
    r.execution = id<work::ids::WorkExecutionId>("01HZX0000000000000000000E0");
    r.attempt = id<work::ids::WorkAttemptId>("01HZX0000000000000000000A0");
    r.step = id<work::ids::WorkStepId>("01HZX0000000000000000000S0");
    r.extraction = id<work::ids::WorkArtifactId>("01HZX0000000000000000000X0");
    r.record = 3;
    // Source and digest get different letters, so that swapping the two would change the text.
    r.source = std::string(64, 'a');
    r.digest = std::string(64, 'b');
    r.width = 320;
    r.height = 240;
    r.origin = WorkRecordMediaOriginV1::NativeCrop;
    return r;
  }();
  // Adjacent raw literals are joined before any `+` applies, so each run between the two
  // repeated-letter strings is one literal. The result is spliced unchanged into the longer texts
  // below.
  const std::string ref_json =
      R"({"profile":"01HZX0000000000000000000P0","work":"01HZX0000000000000000000W0",)"
      R"("execution":"01HZX0000000000000000000E0","attempt":"01HZX0000000000000000000A0",)"
      R"("step":"01HZX0000000000000000000S0","extraction":"01HZX0000000000000000000X0","record":3,)"
      R"("source":")" + std::string(64, 'a') + R"(","digest":")" + std::string(64, 'b') +
      R"(","width":320,"height":240,"origin":"native_crop"})";
  expect_json(ref, ref_json, "record media");

  WorkPickV1 pick;
  pick.name = "Tent";
  pick.subtitle = "2 people";
  pick.image_candidates = {"https://s.example/t.jpg"};
  pick.record_media = ref;
  pick.media_attempted = true;
  pick.logo_host = "s.example";
  pick.url = "https://s.example/t";
  pick.price = WorkPriceV1{"120 EUR", "120", "EUR", "150 EUR"};
  // Two facts of different kinds show that the list keeps its order and that `kind` is written
  // even for plain text.
  pick.facts = {{"Weight", "2 kg", WorkFactKindV1::Text}, {"Waterproof", "yes", WorkFactKindV1::Yes}};
  pick.rating = WorkRatingV1{"4.5", 5, 80};
  pick.why = "Lightest";
  pick.tags = {"light"};
  pick.recommended = true;
  pick.route = WorkRouteV1{"BER", "LIS", "06:10", "09:05", "3h 55m", 1, "Air", "air.example"};
  pick.when = "May";
  pick.duration = "4 nights";
  pick.source = 2;
  // The nested record media must appear right after image_candidates, without any change from its
  // form on its own. `duration` occurs twice, once inside the route and once for the pick itself,
  // with different values to tell them apart.
  expect_json(pick,
              R"({"name":"Tent","subtitle":"2 people","image_candidates":["https://s.example/t.jpg"],)"
              R"("record_media":)" + ref_json +
                  R"(,"media_attempted":true,"logo_host":"s.example","url":"https://s.example/t",)"
                  R"("price":{"display":"120 EUR","amount":"120","currency":"EUR","was":"150 EUR"},)"
                  R"("facts":[{"label":"Weight","value":"2 kg","kind":"text"},)"
                  R"({"label":"Waterproof","value":"yes","kind":"yes"}],)"
                  R"("rating":{"value":"4.5","max":5,"count":80},"why":"Lightest","tags":["light"],)"
                  R"("recommended":true,"route":{"from":"BER","to":"LIS","depart":"06:10","arrive":"09:05",)"
                  R"("duration":"3h 55m","stops":1,"carrier":"Air","carrier_host":"air.example"},)"
                  R"("when":"May","duration":"4 nights","source":2})",
              "full pick");

  // The pick reference nests an artifact id and an index. Its index of 4 and the step's own source
  // of 1 differ, so a mix-up of the two would be seen.
  WorkPlanStepV1 step{"Day 1", "2024-05-12", "Fly", "Early", WorkPlanStepKindV1::Travel, "80", "BER",
                      WorkPickRefV1{id<work::ids::WorkArtifactId>("01HZX0000000000000000000X0"), 4}, 1};
  expect_json(step,
              R"({"when":"Day 1","date":"2024-05-12","title":"Fly","detail":"Early","kind":"travel","cost":"80",)"
              R"("place":"BER","pick":{"artifact":"01HZX0000000000000000000X0","index":4},"source":1})",
              "full step");

  // A source of 0 is a set value here and must be written, next to a record_source of 1. In the
  // item with an empty from both are unset and neither key appears.
  WorkListItemV1 item{"Reply", "Soon", "Fri", WorkListPriorityV1::High, true,
                      WorkListFromV1{"m.example", "Mail", "Ana", "Mon", "Can you?", "https://m.example/1"},
                      0, 1, ref, true};
  expect_json(item,
              R"({"title":"Reply","detail":"Soon","due":"Fri","priority":"high","done":true,)"
              R"("from":{"host":"m.example","app":"Mail","who":"Ana","when":"Mon","quote":"Can you?",)"
              R"("url":"https://m.example/1"},"source":0,"record_source":1,"record_media":)" +
                  ref_json + R"(,"media_attempted":true})",
              "full item");

  // The empty second cell stays as `""`, which keeps later cells under their own columns. The
  // entity's first member is left unset, so its text begins at media_attempted, and the row's
  // source of 0 is written.
  expect_json(WorkSheetRowV1{{"Acme", ""}, WorkSheetEntityV1{{}, true, "acme.example", "https://acme.example/l.png"}, 0},
              R"({"cells":["Acme",""],"entity":{"media_attempted":true,"logo_host":"acme.example",)"
              R"("image":"https://acme.example/l.png"},"source":0})",
              "full row");
  expect_json(WorkPlotSeriesV1{"2024", {{"Q1", "1.5", "2"}}},
              R"({"name":"2024","points":[{"x":"Q1","y":"1.5","y2":"2"}]})", "series");
  expect_json(WorkPlotYV1{"Revenue", "k", WorkPlotFormatV1::Money, "USD"},
              R"({"label":"Revenue","unit":"k","format":"money","currency":"USD"})", "full y axis");
  expect_json(WorkProjectStackV1{"Rust", "1.78", "language", "rust-lang.org", "Cargo.toml"},
              R"({"name":"Rust","version":"1.78","role":"language","host":"rust-lang.org","manifest":"Cargo.toml"})",
              "full stack item");
  expect_json(WorkProjectGitV1{"main", 1, 2, 3}, R"({"branch":"main","changed":1,"ahead":2,"behind":3})", "full git");
  expect_json(WorkLabelledV1{"Total", "80"}, R"({"label":"Total","value":"80"})", "labelled");
}

// Every value of every enumeration against its wire text, and back.
template <class E>
void expect_texts(std::initializer_list<std::string_view> texts, const char* name) {
  // Texts are paired with values by position, starting at 0. For the diff op, "ctx" is checked
  // against value 0, "add" against 1 and "del" against 2. The lists passed in must therefore
  // follow the declaration order, and a new value needs its text at the same place.
  std::size_t i = 0;
  for (const std::string_view text : texts) {
    const auto value = static_cast<E>(i++);
    const std::string quoted = "\"" + std::string(text) + "\"";
    EXPECT_EQ(json::write(value), quoted) << name;
    EXPECT_EQ(json::read<E>(quoted, json::work_conventions), value) << name << " " << text;
  }
  // A text of no value is refused.
  EXPECT_TRUE(
      nomvel::core::json_refusals::refusal_of(json::read<E>("\"other_" + std::string(name) + "\"", json::work_conventions))
          .starts_with("unknown variant `other_" + std::string(name) + "`, expected "))
      << name;
}

// The names given here also go into the invented text that must be refused: "tone" leads to
// `other_tone`. The refusal is compared only up to the word "expected", so the same helper serves
// enumerations of any size.
TEST(ObjectsJson, EnumerationTexts) {
  expect_texts<WorkListStyleV1>({"todo", "messages", "reading", "requirements", "questions"}, "list style");
  expect_texts<WorkPlanStepKindV1>({"travel", "stay", "event", "task", "milestone", "note"}, "step kind");
  expect_texts<WorkPickFacetV1>({"stay", "flight", "product", "place", "restaurant", "job", "course", "video", "repo",
                                 "service", "company", "person", "event", "article", "other"},
                                "facet");
  expect_texts<WorkFactKindV1>({"text", "yes", "no", "partial", "rating"}, "fact kind");
  expect_texts<WorkPlotStyleV1>({"bar", "bar_horizontal", "bar_stacked", "bar_grouped", "line", "area",
                                 "area_stacked", "donut", "radial", "radar", "range"},
                                "plot style");
  expect_texts<WorkPlotFormatV1>({"number", "money", "duration", "percent", "bytes"}, "plot format");
  expect_texts<WorkPlotAxisKindV1>({"category", "time", "linear"}, "axis kind");
  expect_texts<WorkSheetColumnKindV1>({"text", "number", "money", "percent", "date", "duration", "yes_no", "rating",
                                       "link", "entity", "tag"},
                                      "column kind");
  expect_texts<WorkDraftDestinationV1>({"slack", "email", "linkedin", "x", "github", "message"}, "destination");
  expect_texts<WorkProjectEntryKindV1>({"folder", "file"}, "entry kind");
  expect_texts<WorkMediaProviderV1>({"youtube", "vimeo", "file"}, "provider");
  expect_texts<WorkSubjectToneV1>({"active", "done", "waiting", "blocked", "closed"}, "tone");
  expect_texts<WorkMediaKindV1>({"image", "video", "audio"}, "medium");
  expect_texts<WorkDiffOpV1>({"ctx", "add", "del"}, "diff op");
  // High is the one priority with a text. A usual priority is an unset member, which leaves the
  // key out, as in the item with an empty from.
  expect_texts<WorkListPriorityV1>({"high"}, "priority");
  expect_texts<WorkSheetBestV1>({"max", "min"}, "best");
  expect_texts<WorkRecordMediaOriginV1>({"public_fetch", "native_fetch", "native_crop"}, "origin");
}

// Covers input that expect_json cannot reach, since that helper reads only text the writer made.
// The whole message is compared, including the order in which it lists the accepted names.
TEST(ObjectsJson, ReadingRefusesWhatTheWriterNeverWrites) {
  // Always-written members are required; unknown members are refused.
  EXPECT_EQ(
      nomvel::core::json_refusals::refusal_of(json::read<WorkProjectGitV1>(R"({"branch":"main"})", json::work_conventions)),
      "missing field `changed`");
  // The message lists the members of a pick in declaration order, so adding, renaming or moving
  // one means updating this text too.
  EXPECT_EQ(nomvel::core::json_refusals::refusal_of(
                json::read<WorkPickV1>(R"({"name":"Tent","price_text":"9"})", json::work_conventions)),
            "unknown field `price_text`, expected one of `name`, `subtitle`, `image_candidates`, `record_media`, "
            "`media_attempted`, `logo_host`, `url`, `price`, `facts`, `rating`, `why`, `tags`, `recommended`, `route`, "
            "`when`, `duration`, `source`");
  EXPECT_EQ(nomvel::core::json_refusals::refusal_of(
                json::read<WorkDiffLineV1>(R"({"op":"mod","text":""})", json::work_conventions)),
            "unknown variant `mod`, expected one of `ctx`, `add`, `del`");
  // Left-out members read back as absent, empty, false and zero.
  EXPECT_EQ(json::read<WorkProjectEntryV1>(R"({"path":"a","kind":"file"})", json::work_conventions),
            (WorkProjectEntryV1{"a", WorkProjectEntryKindV1::File, std::nullopt}));
}

// Checks the description of the types that the registry holds: every type referred to must be
// registered, and no two registrations may clash.
TEST(ObjectsJson, RegistryEntries) {
  json::Registry r;
  r.add<WorkPickV1>();
  r.add<WorkPlanStepV1>();
  r.add<WorkListItemV1>();
  r.add<WorkSheetColumnV1>();
  r.add<WorkSheetRowV1>();
  r.add<WorkPlotXV1>();
  r.add<WorkPlotYV1>();
  r.add<WorkPlotSeriesV1>();
  r.add<WorkFigureV1>();
  r.add<WorkDiffHunkV1>();
  r.add<WorkDraftDestinationV1>();
  r.add<WorkProjectStackV1>();
  r.add<WorkProjectEntryV1>();
  r.add<WorkProjectScriptV1>();
  r.add<WorkProjectGitV1>();
  r.add<WorkMediaKindV1>();
  r.add<WorkMediaProviderV1>();
  r.add<WorkSubjectStateV1>();
  EXPECT_TRUE(r.dangling_references().empty());
  // Some types are reached more than once: both the pick and the list item hold a record media
  // reference. Meeting it again must not count as a conflict.
  EXPECT_TRUE(r.conflicts().empty());

  // The record media reference lives in its own module; the objects' records in theirs.
  EXPECT_TRUE(r.find("nomvel_core::work::media::WorkRecordMediaRefV1"));
  // Neither this type nor the record media reference is added by name above. They are found
  // because adding a type also brings in the types of its members.
  EXPECT_TRUE(r.find("nomvel_core::work::objects::WorkPickFactV1"));
  const auto* git = r.find("nomvel_core::work::objects::WorkProjectGitV1");
  ASSERT_TRUE(git);
  // Fatal, because the checks below index the list up to 3. The fields stand in the order of the
  // written keys: branch, changed, ahead, behind.
  ASSERT_EQ(git->fields.size(), 4u);
  // "ahead" and "behind" are left out only when not known, never at zero.
  const std::vector<json::Attribute> absent = {{"default", std::nullopt}, {"skip_if", "absent"}};
  // `changed` has no attributes, neither a default nor a condition for leaving it out. That
  // matches the refusal `missing field changed` in the reading test.
  EXPECT_TRUE(git->fields[1].attributes.empty());
  EXPECT_EQ(git->fields[2].attributes, absent);
  EXPECT_EQ(git->fields[3].attributes, absent);
}

}  // namespace
