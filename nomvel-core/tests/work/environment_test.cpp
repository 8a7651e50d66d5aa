/*
 * Pins the JSON form of the Work environment records: which texts are read, what is written back,
 * and the exact message when a text is refused. Rows go to expect_rows as an input with the text
 * it should be written as, nullptr standing for an input already in its written form;
 * expect_refused pairs an input with its message. `$NAME` marks stand for ids and `@NAME` marks
 * for whole JSON fragments, so the typed checks pass their text through expand before json::read.
 * The tests start with flat records, go on to tagged unions, and end with the calls and replies
 * that nest both.
 */
#include <gtest/gtest.h>

#include "nomvel/core/identifier_json.hpp"
#include "nomvel/core/work/environment.hpp"
#include "work/record_rows.hpp"

namespace nomvel::core::work::environment {
namespace work_environment_test {

using namespace test_ids;

// A revision of 0 and an absent revision are the same value: the writer drops the key at 0, and
// the reader fills in 0 when it is missing. Any other value is written, as the rows with 2 and 3
// show.
TEST(WorkElementPlacement, RevisionIsLeftOutAtZero) {
  // The first row sits on the range ends: -2147483648 is the lowest i32, 0 and 65535 are the ends
  // of u16. The last row puts revision first on input and gets it back at the end, so key order is
  // free when reading and fixed when writing.
  expect_rows<WorkElementPlacement>({
      {R"({"element":"$ELEMENT","x":-40,"y":-2147483648,"width":0,"height":65535})", nullptr},
      {R"({"element":"$ELEMENT","x":1,"y":2,"width":3,"height":4,"revision":0})",
       R"({"element":"$ELEMENT","x":1,"y":2,"width":3,"height":4})"},
      {R"({"element":"$ELEMENT","x":1,"y":2,"width":3,"height":4,"revision":2})", nullptr},
      {R"({"revision":3,"element":"$ELEMENT","x":2147483647,"y":2,"width":3,"height":4})",
       R"({"element":"$ELEMENT","x":2147483647,"y":2,"width":3,"height":4,"revision":3})"},
  });
  // Compares members instead of text, because a reader and writer that both swapped x and y would
  // still pass every row above. The four distinct numbers show which key landed where, and the
  // final 0 is the revision that the text does not mention.
  auto legacy = json::read<WorkElementPlacement>(expand(R"({"element":"$ELEMENT","x":-7,"y":9,"width":3,"height":4})"),
                                                 json::work_conventions);
  ASSERT_TRUE(legacy);
  EXPECT_EQ(*legacy, (WorkElementPlacement{*ids::WorkElementId::read_text(kElement), -7, 9, 3, 4, 0}));

  // The integer rows step just outside a range: 65536 and -1 for u16, 2147483648 for i32, 256 for
  // u8. A value out of range is an "invalid value", while 0.5 is an "invalid type", so a fraction
  // is refused and not rounded.
  expect_refused<WorkElementPlacement>({
      {R"({"element":"$ELEMENT","x":0,"y":0,"width":65536,"height":1})",
       "invalid value: integer `65536`, expected u16"},
      {R"({"element":"$ELEMENT","x":0,"y":0,"width":1,"height":-1})", "invalid value: integer `-1`, expected u16"},
      {R"({"element":"$ELEMENT","x":2147483648,"y":0,"width":1,"height":1})",
       "invalid value: integer `2147483648`, expected i32"},
      {R"({"element":"$ELEMENT","x":0.5,"y":0,"width":1,"height":1})",
       "invalid type: floating point `0.5`, expected i32"},
      {R"({"element":"$ELEMENT","x":0,"y":0,"width":1,"height":1,"revision":256})",
       "invalid value: integer `256`, expected u8"},
      {R"({"element":"$ELEMENT","x":0,"y":0,"width":1})", "missing field `height`"},
  });
  // An area placement has the same geometry keys as an element placement but no revision.
  expect_rows<WorkAreaPlacement>({{R"({"area":"$AREA","x":-5,"y":7,"width":100,"height":50})", nullptr}});
  // The same `"revision":2` that an element placement accepts is an unknown field here. The two
  // records therefore cannot stand in for each other, even with the id key renamed.
  expect_refused<WorkAreaPlacement>({
      {R"({"area":"$AREA","x":0,"y":0,"width":65536,"height":1})", "invalid value: integer `65536`, expected u16"},
      {R"({"area":"$AREA","x":0,"y":0,"width":1,"height":1,"revision":2})",
       "unknown field `revision`, expected one of `area`, `x`, `y`, `width`, `height`"},
  });
}

// The `kind` key picks the alternative, and the remaining keys are then read as that alternative's
// own fields.
TEST(WorkEnvironmentReference, NineVariants) {
  // The index rows cover both ends of u16, 0 and 65535. The source row has its keys in reverse
  // with `kind` last, so the reader must cope with fields that arrive before the tag that gives
  // them meaning; the writer puts `kind` first again.
  expect_rows<WorkEnvironmentReference>({
      {R"({"kind":"browser","tab":"$TAB"})", nullptr},
      {R"({"kind":"resource","resource":"$RESOURCE"})", nullptr},
      {R"({"kind":"objective","objective":"$WORK"})", nullptr},
      {R"({"kind":"artifact","objective":"$WORK","execution":"$EXEC","artifact":"$ARTIFACT"})", nullptr},
      {R"({"kind":"subject","objective":"$WORK","execution":"$EXEC","artifact":"$ARTIFACT","index":0})", nullptr},
      {R"({"kind":"finding","objective":"$WORK","execution":"$EXEC","artifact":"$ARTIFACT","index":65535})", nullptr},
      {R"({"index":7,"artifact":"$ARTIFACT","execution":"$EXEC","objective":"$WORK","kind":"source"})",
       R"({"kind":"source","objective":"$WORK","execution":"$EXEC","artifact":"$ARTIFACT","index":7})"},
      {R"({"kind":"folder","path":"/home/p/trip","name":"trip"})", nullptr},
      {"@LINK", nullptr},
  });
  // Subject, finding and source carry the same keys, so nothing but the tag tells them apart.
  // Comparing with a built reference::Source checks that the tag led to that alternative and that
  // 7 arrived as its index.
  auto source = json::read<WorkEnvironmentReference>(
      expand(R"({"kind":"source","objective":"$WORK","execution":"$EXEC","artifact":"$ARTIFACT","index":7})"),
      json::work_conventions);
  ASSERT_TRUE(source);
  EXPECT_EQ(*source, WorkEnvironmentReference(reference::Source{*ids::WorkId::read_text(kWork),
                                                                 *ids::WorkExecutionId::read_text(kExecution),
                                                                 *ids::WorkArtifactId::read_text(kArtifact), 7}));

  // The index is required for subject, finding and source, with no default of 0, and is refused
  // for artifact, which refers to the whole artifact. The list of expected fields for artifact
  // leaves out `kind`, since the tag is not one of the variant's fields. Variant names are
  // case-sensitive: `Browser` is not `browser`.
  expect_refused<WorkEnvironmentReference>({
      {R"({"kind":"subject","objective":"$WORK","execution":"$EXEC","artifact":"$ARTIFACT"})",
       "missing field `index`"},
      {R"({"kind":"finding","objective":"$WORK","execution":"$EXEC","artifact":"$ARTIFACT"})",
       "missing field `index`"},
      {R"({"kind":"source","objective":"$WORK","execution":"$EXEC","artifact":"$ARTIFACT"})",
       "missing field `index`"},
      {R"({"kind":"source","objective":"$WORK","execution":"$EXEC","artifact":"$ARTIFACT","index":65536})",
       "invalid value: integer `65536`, expected u16"},
      {R"({"kind":"artifact","objective":"$WORK","execution":"$EXEC","artifact":"$ARTIFACT","index":0})",
       "unknown field `index`, expected one of `objective`, `execution`, `artifact`"},
      {R"({"kind":"Browser","tab":"$TAB"})",
       "unknown variant `Browser`, expected one of `browser`, `resource`, `objective`, `artifact`, `subject`, "
       "`finding`, `source`, `folder`, `link`"},
      {R"({"tab":"$TAB"})", "missing field `kind`"},
      {R"({"kind":"link","url":"https://example.com/"})", "missing field `title`"},
  });
}

// Unlike a placement's revision, an empty area stays visible: it is written as null. Reading
// accepts both null and a missing key, so a text without the key gains `"area":null` when written
// back.
TEST(WorkEnvironmentElement, AreaIsNullWhenNone) {
  expect_rows<WorkEnvironmentElement>({
      {R"({"id":"$ELEMENT","reference":@LINK,"area":null})", nullptr},
      {R"({"id":"$ELEMENT","reference":@LINK})", R"({"id":"$ELEMENT","reference":@LINK,"area":null})"},
      {R"({"id":"$ELEMENT","reference":{"kind":"objective","objective":"$WORK"},"area":"$AREA"})", nullptr},
  });
  // Just the area may be left out; an element without its reference is refused even when area is
  // given.
  expect_refused<WorkEnvironmentElement>({{R"({"id":"$ELEMENT","area":null})", "missing field `reference`"}});
}

TEST(WorkRelation, KindsAndOrigins) {
  // Origin is itself a tagged object inside the relation. An agent origin names the execution it
  // came from, a user origin has nothing beside its tag.
  expect_rows<WorkRelation>({
      {R"({"id":"$RELATION","from":"$ELEMENT","to":"$ELEMENT2","kind":"depends_on","origin":{"kind":"user"}})",
       nullptr},
      {R"({"id":"$RELATION","from":"$ELEMENT","to":"$ELEMENT2","kind":"same_as",)"
       R"("origin":{"kind":"agent","execution":"$EXEC"}})",
       nullptr},
  });
  // "user" carries no other key: the store's reader refuses one beside its tag, the Work record conventions pass over
  // it.
  const std::string stray_execution = R"({"id":"$RELATION","from":"$ELEMENT","to":"$ELEMENT2","kind":"contradicts",)"
                                      R"("origin":{"execution":"$EXEC","kind":"user"}})";
  // The stray execution is not kept anywhere: the text written back has an origin with nothing but
  // its kind. Reading and writing such a record therefore loses that key.
  expect_rows<WorkRelation>(
      {{stray_execution,
        R"({"id":"$RELATION","from":"$ELEMENT","to":"$ELEMENT2","kind":"contradicts","origin":{"kind":"user"}})"}});
  // The same text under json::persisted fails. The stray key comes before the tag, yet the message
  // speaks of a form with no fields, so the key is judged against the `user` variant and not
  // against `agent`, which would have accepted it.
  expect_refused<WorkRelation>({{stray_execution, "unknown field `execution`, there are no fields"}}, json::persisted);
  // The relation kinds are spelled in snake case, so `DependsOn` is unknown. An agent origin
  // without its execution is refused and does not fall back to user, and the bare string "user" is
  // no shorthand for the tagged object.
  expect_refused<WorkRelation>({
      {R"({"id":"$RELATION","from":"$ELEMENT","to":"$ELEMENT2","kind":"DependsOn","origin":{"kind":"user"}})",
       "unknown variant `DependsOn`, expected one of `supports`, `uses`, `depends_on`, `same_as`, `contradicts`"},
      {R"({"id":"$RELATION","from":"$ELEMENT","to":"$ELEMENT2","kind":"uses","origin":{"kind":"agent"}})",
       "missing field `execution`"},
      {R"({"id":"$RELATION","from":"$ELEMENT","to":"$ELEMENT2","kind":"uses","origin":{"kind":"system"}})",
       "unknown variant `system`, expected `user` or `agent`"},
      {R"({"id":"$RELATION","from":"$ELEMENT","to":"$ELEMENT2","kind":"uses","origin":"user"})",
       R"(invalid type: string "user", expected internally tagged enum WorkRelationOrigin)"},
  });
}

TEST(WorkEnvironmentSnapshot, OptionalListsAndView) {
  // Empty relations and decisions must give the same text as @SNAPSHOT, so the two ways of saying
  // "none" end in one written form. The last row fills every list. It also shows two notations for
  // revisions: the snapshot and its view use strings, "9" and "4", while a placement uses a plain
  // number, 2.
  expect_rows<WorkEnvironmentSnapshot>({
      {"@SNAPSHOT", nullptr},
      {R"({"version":1,"id":"$ENV","profile":"$PROFILE","space":"$SPACE","title":"Trip","lifecycle":"active",)"
       R"("revision":"3","elements":[],"areas":[],"relations":[],"decisions":[],"view":@VIEW})",
       "@SNAPSHOT"},
      {R"({"version":2,"id":"$ENV","profile":"$PROFILE","space":"$SPACE","title":"Trip","lifecycle":"archived",)"
       R"("revision":"9","elements":[{"id":"$ELEMENT","reference":@LINK,"area":"$AREA"},{"id":"$ELEMENT2",)"
       R"("reference":{"kind":"folder","path":"/p","name":"p"},"area":null}],"areas":[{"id":"$AREA",)"
       R"("title":"Hotels"}],"relations":[{"id":"$RELATION","from":"$ELEMENT","to":"$ELEMENT2","kind":"supports",)"
       R"("origin":{"kind":"user"}}],"decisions":[{"element":"$ELEMENT","choice":"The one by the lake"}],)"
       R"("view":{"revision":"4","x":-120,"y":35,"zoom_milli":500,"placements":[{"element":"$ELEMENT","x":0,"y":0,)"
       R"("width":240,"height":120,"revision":2}],"areas":[{"area":"$AREA","x":-10,"y":-10,"width":600,)"
       R"("height":400}]}})",
       nullptr},
  });
  // The snapshot and its view each keep a revision of their own, here 3 and 1. The values differ
  // on purpose of the check: if the reader filled one from the other, one of the two comparisons
  // below would fail.
  auto snapshot = json::read<WorkEnvironmentSnapshot>(expand("@SNAPSHOT"), json::work_conventions);
  ASSERT_TRUE(snapshot);
  EXPECT_TRUE(snapshot->relations.empty());
  EXPECT_TRUE(snapshot->decisions.empty());
  EXPECT_EQ(snapshot->revision, *WorkRevision::from_value(3));
  EXPECT_EQ(snapshot->view.revision, *WorkRevision::from_value(1));

  // Elements and areas must be present even when they are empty, so a truncated record is not
  // taken for an empty environment. A revision given as the number 3 is refused, because it has to
  // be the string "3".
  expect_refused<WorkEnvironmentSnapshot>({
      {R"({"version":1,"id":"$ENV","profile":"$PROFILE","space":"$SPACE","title":"T","lifecycle":"active",)"
       R"("revision":"3","areas":[],"view":@VIEW})",
       "missing field `elements`"},
      {R"({"version":1,"id":"$ENV","profile":"$PROFILE","space":"$SPACE","title":"T","lifecycle":"active",)"
       R"("revision":"3","elements":[],"view":@VIEW})",
       "missing field `areas`"},
      {R"({"version":1,"id":"$ENV","profile":"$PROFILE","space":"$SPACE","title":"T","lifecycle":"Archived",)"
       R"("revision":"3","elements":[],"areas":[],"view":@VIEW})",
       "unknown variant `Archived`, expected `active` or `archived`"},
      {R"({"version":1,"id":"$ENV","profile":"$PROFILE","space":"$SPACE","title":"T","lifecycle":"active",)"
       R"("revision":3,"elements":[],"areas":[],"view":@VIEW})",
       "invalid type: integer `3`, expected a string"},
  });

  // In the view, the empty areas list is dropped on writing but the empty placements list stays.
  // zoom_milli is read over the whole u16 range including 0, so code that divides by it cannot
  // count on the reader to keep 0 out.
  expect_rows<WorkEnvironmentView>({
      {R"({"revision":"2","x":0,"y":0,"zoom_milli":0,"placements":[],"areas":[]})",
       R"({"revision":"2","x":0,"y":0,"zoom_milli":0,"placements":[]})"},
      {R"({"revision":"2","x":0,"y":0,"zoom_milli":65535,"placements":[]})", nullptr},
  });
  // A zoom of 65536 is one past u16. Placements has no default, which matches the writer always
  // showing it in the rows above, even when empty.
  expect_refused<WorkEnvironmentView>({
      {R"({"revision":"2","x":0,"y":0,"zoom_milli":65536,"placements":[]})",
       "invalid value: integer `65536`, expected u16"},
      {R"({"revision":"2","x":0,"y":0,"zoom_milli":1000})", "missing field `placements`"},
  });
}

TEST(WorkEnvironmentSummary, NameAndTouchedMs) {
  // A text that leaves out the name must be written as @SUMMARY is. The last row sets a name
  // beside a different title, so mixing up the two would show, and it has two requests whose order
  // must survive.
  expect_rows<WorkEnvironmentSummary>({
      {"@SUMMARY", nullptr},
      {R"({"id":"$ENV","space":"$SPACE","title":"Trip","lifecycle":"active","revision":"3",)"
       R"("requests":[],"touched_ms":"1712345678901","empty":true})",
       "@SUMMARY"},
      {R"({"id":"$ENV","space":"$SPACE","title":"Trip","lifecycle":"archived","revision":"3","name":"Lake hotels",)"
       R"("requests":["Find a hotel by the lake","Cheaper, please"],"touched_ms":"0","empty":false})",
       nullptr},
  });
  // 1712345678901 is far above 4294967295, the largest 32-bit unsigned value, so a narrower member
  // would fail the comparison. A summary without a name reads as an empty optional, not as an
  // empty string.
  auto summary = json::read<WorkEnvironmentSummary>(expand("@SUMMARY"), json::work_conventions);
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->touched_ms, 1712345678901u);
  EXPECT_FALSE(summary->name.has_value());

  // The time travels as a decimal string, so the same digits as a JSON number are refused. It is
  // also required: a missing time does not become 0, which is a valid value of its own in the rows
  // above.
  expect_refused<WorkEnvironmentSummary>({
      {R"({"id":"$ENV","space":"$SPACE","title":"Trip","lifecycle":"active","revision":"3","name":null,)"
       R"("requests":[],"touched_ms":1712345678901,"empty":true})",
       "invalid type: integer `1712345678901`, expected a string"},
      {R"({"id":"$ENV","space":"$SPACE","title":"Trip","lifecycle":"active","revision":"3","name":null,)"
       R"("requests":[],"empty":true})",
       "missing field `touched_ms`"},
  });
}

// Sixteen rows cover the thirteen kinds: add has three, for an area that is null, missing or set,
// and assign_area has two.
TEST(WorkEnvironmentEdit, ThirteenVariants) {
  // The word `relation` has two meanings here: in relate it is the kind of relation, such as
  // "uses", because `kind` is already the tag of the edit; in unrelate it is the id of an existing
  // relation. In the name_link row the raw string holds a backslash and an n, which JSON reads as
  // a line break and must write as the same escape.
  expect_rows<WorkEnvironmentEdit>({
      {R"({"kind":"rename","title":"Lake trip"})", nullptr},
      {R"({"kind":"set_lifecycle","lifecycle":"archived"})", nullptr},
      {R"({"kind":"add","reference":@LINK,"area":null})", nullptr},
      {R"({"kind":"add","reference":@LINK})", R"({"kind":"add","reference":@LINK,"area":null})"},
      {R"({"kind":"add","reference":{"kind":"browser","tab":"$TAB"},"area":"$AREA"})", nullptr},
      {R"({"kind":"remove","element":"$ELEMENT"})", nullptr},
      {R"({"kind":"create_area","title":"Hotels"})", nullptr},
      {R"({"kind":"rename_area","area":"$AREA","title":"Flights"})", nullptr},
      {R"({"kind":"remove_area","area":"$AREA"})", nullptr},
      {R"({"kind":"assign_area","element":"$ELEMENT","area":null})", nullptr},
      {R"({"kind":"assign_area","element":"$ELEMENT","area":"$AREA"})", nullptr},
      {R"({"kind":"relate","from":"$ELEMENT","to":"$ELEMENT2","relation":"uses"})", nullptr},
      {R"({"kind":"unrelate","relation":"$RELATION"})", nullptr},
      {R"({"kind":"decide","element":"$ELEMENT","choice":"Rejected: too far"})", nullptr},
      {R"({"kind":"undecide","element":"$ELEMENT"})", nullptr},
      {R"({"kind":"name_link","element":"$ELEMENT","title":"A walk\nSome channel"})", nullptr},
  });
  // A null area is a real instruction, taking the element out of its area, and must arrive as an
  // AssignArea holding nullopt rather than be refused.
  auto unassign = json::read<WorkEnvironmentEdit>(expand(R"({"kind":"assign_area","element":"$ELEMENT","area":null})"),
                                                  json::work_conventions);
  ASSERT_TRUE(unassign);
  EXPECT_EQ(*unassign, WorkEnvironmentEdit(edit::AssignArea{*ids::WorkElementId::read_text(kElement), std::nullopt}));

  // Writing the relation's kind under `kind` collides with the tag and is refused as a duplicate,
  // so neither of the two values silently wins. An unrelate that gives "depends_on" fails as an
  // id, which keeps the two meanings of `relation` apart.
  expect_refused<WorkEnvironmentEdit>({
      {R"({"kind":"SetLifecycle","lifecycle":"archived"})",
       "unknown variant `SetLifecycle`, expected one of `rename`, `set_lifecycle`, `add`, `remove`, `create_area`, "
       "`rename_area`, `remove_area`, `assign_area`, `relate`, `unrelate`, `decide`, `undecide`, `name_link`"},
      {R"({"kind":"relate","from":"$ELEMENT","to":"$ELEMENT2","relation":"DependsOn"})",
       "unknown variant `DependsOn`, expected one of `supports`, `uses`, `depends_on`, `same_as`, `contradicts`"},
      {R"({"kind":"relate","from":"$ELEMENT","to":"$ELEMENT2","kind":"depends_on"})", "duplicate field `kind`"},
      {R"({"kind":"unrelate","relation":"depends_on"})", "invalid WorkRelationId"},
      {R"({"kind":"set_lifecycle","lifecycle":"deleted"})",
       "unknown variant `deleted`, expected `active` or `archived`"},
  });
}

TEST(WorkEnvironmentCall, FiveForms) {
  // The second row reverses the keys on all three levels, so each level has to find its own `kind`
  // after its contents. The revision `expected` belongs to the intent, not to the edit inside it.
  // A list without `after` is written with null, as an element's missing area is.
  expect_rows<WorkEnvironmentCall>({
      // Three nested tagged objects: the call, the intent and the edit.
      {R"({"kind":"command","command":"$COMMAND","intent":{"kind":"edit","id":"$ENV","expected":"4",)"
       R"("edit":{"kind":"relate","from":"$ELEMENT","to":"$ELEMENT2","relation":"depends_on"}}})",
       nullptr},
      {R"({"intent":{"edit":{"relation":"depends_on","to":"$ELEMENT2","from":"$ELEMENT","kind":"relate"},)"
       R"("expected":"4","kind":"edit","id":"$ENV"},"command":"$COMMAND","kind":"command"})",
       R"({"kind":"command","command":"$COMMAND","intent":{"kind":"edit","id":"$ENV","expected":"4",)"
       R"("edit":{"kind":"relate","from":"$ELEMENT","to":"$ELEMENT2","relation":"depends_on"}}})"},
      {R"({"kind":"command","command":"$COMMAND","intent":{"kind":"create","space":"$SPACE","title":"Trip"}})",
       nullptr},
      {R"({"kind":"list","space":"$SPACE","after":null,"limit":20})", nullptr},
      {R"({"kind":"list","space":"$SPACE","limit":20})", R"({"kind":"list","space":"$SPACE","after":null,"limit":20})"},
      {R"({"kind":"list","space":"$SPACE","after":"$ENV","limit":65535})", nullptr},
      {R"({"kind":"checkpoint","id":"$ENV","expected":"2","view":{"revision":"2","x":10,"y":-10,"zoom_milli":2000,)"
       R"("placements":[{"element":"$ELEMENT","x":5,"y":5,"width":200,"height":100,"revision":3}]}})",
       nullptr},
      {R"({"kind":"open","id":"$ENV"})", nullptr},
      {R"({"kind":"read","id":"$ENV"})", nullptr},
  });
  // The alternative is asserted before std::get, which throws std::bad_variant_access on the wrong
  // one. The missing `after` reads as an empty optional, and the limit stays the given 20.
  auto list =
      json::read<WorkEnvironmentCall>(expand(R"({"kind":"list","space":"$SPACE","limit":20})"), json::work_conventions);
  ASSERT_TRUE(list);
  ASSERT_TRUE(std::holds_alternative<call::List>(*list));
  EXPECT_FALSE(std::get<call::List>(*list).after.has_value());
  EXPECT_EQ(std::get<call::List>(*list).limit, 20);

  // A fault in a nested object comes out as that object's own message, with no path to it: `Edit`
  // lists the two intents, `SetLifecycle` the thirteen edits. The limit has no default and cannot
  // pass 65535, and the expected revision is required for an edit.
  expect_refused<WorkEnvironmentCall>({
      {R"({"kind":"Checkpoint","id":"$ENV","expected":"2","view":@VIEW})",
       "unknown variant `Checkpoint`, expected one of `checkpoint`, `open`, `read`, `list`, `command`"},
      {R"({"kind":"checkpoint","id":"$ENV","expected":2,"view":@VIEW})",
       "invalid type: integer `2`, expected a string"},
      {R"({"kind":"list","space":"$SPACE","after":null})", "missing field `limit`"},
      {R"({"kind":"list","space":"$SPACE","after":null,"limit":65536})",
       "invalid value: integer `65536`, expected u16"},
      {R"({"kind":"command","command":"$COMMAND","intent":{"kind":"Edit","id":"$ENV","expected":"4",)"
       R"("edit":{"kind":"undecide","element":"$ELEMENT"}}})",
       "unknown variant `Edit`, expected `create` or `edit`"},
      {R"({"kind":"command","command":"$COMMAND","intent":{"kind":"edit","id":"$ENV",)"
       R"("edit":{"kind":"undecide","element":"$ELEMENT"}}})",
       "missing field `expected`"},
      {R"({"kind":"command","command":"$COMMAND","intent":{"kind":"edit","id":"$ENV","expected":"4",)"
       R"("edit":{"kind":"SetLifecycle","lifecycle":"active"}}})",
       "unknown variant `SetLifecycle`, expected one of `rename`, `set_lifecycle`, `add`, `remove`, `create_area`, "
       "`rename_area`, `remove_area`, `assign_area`, `relate`, `unrelate`, `decide`, `undecide`, `name_link`"},
  });
}

TEST(WorkEnvironmentUnions, AValueThatIsNoTaggedObjectIsRefusedNamingItsUnion) {
  // Each row is refused by all four unions, each naming itself as the form it expected.
  const std::vector<std::pair<std::string, std::string>> rows = {
      {R"("checkpoint")", R"(invalid type: string "checkpoint", expected )"},
      {"null", "invalid type: null, expected "},
      {"7", "invalid type: integer `7`, expected "},
      {R"(["checkpoint"])", "invalid type: sequence, expected "},
  };
  // Builds the full message from a row's prefix and the union's name. For WorkEnvironmentEdit and
  // the row 7 it is "invalid type: integer `7`, expected internally tagged enum
  // WorkEnvironmentEdit".
  const auto refused_by_all = [&](std::string_view union_name, auto refusal_of) {
    for (const auto& [row, prefix] : rows) {
      EXPECT_EQ(refusal_of(row), prefix + "internally tagged enum " + std::string(union_name)) << union_name << row;
    }
  };
  // refusal is a template picked by the union type, which cannot be passed on as one function
  // value, so each union hands over its own lambda. "checkpoint" names a real variant of this
  // union and is still refused as a bare string.
  refused_by_all("WorkEnvironmentCall", [](const std::string& row) { return refusal<WorkEnvironmentCall>(row); });
  refused_by_all("WorkEnvironmentIntent", [](const std::string& row) { return refusal<WorkEnvironmentIntent>(row); });
  refused_by_all("WorkEnvironmentEdit", [](const std::string& row) { return refusal<WorkEnvironmentEdit>(row); });
  refused_by_all("WorkEnvironmentReference",
                 [](const std::string& row) { return refusal<WorkEnvironmentReference>(row); });
  // An object without a textual kind has no variant to be read as.
  const std::vector<std::pair<std::string, std::string>> untagged = {
      {R"({"kind":7,"id":"$ENV"})", "invalid type: integer `7`, expected variant identifier"},
      {R"({"kind":null,"id":"$ENV"})", "invalid type: null, expected variant identifier"},
      {R"({"id":"$ENV"})", "missing field `kind`"},
  };
  // A kind of null counts as a value of the wrong type, not as a missing key, so the two give
  // different messages. The id beside it plays no part in the refusal.
  for (const auto& [row, message] : untagged) {
    EXPECT_EQ(refusal<WorkEnvironmentCall>(row), message) << row;
    EXPECT_EQ(refusal<WorkEnvironmentIntent>(row), message) << row;
  }
}

TEST(WorkEnvironmentReply, KeysInTheirStatedOrder) {
  // Each input lists its keys out of order with `kind` last, and the output must have them in one
  // fixed order with `kind` first. In a page, missing next and selected are written as null, so
  // both keys are there whether or not they have a value.
  expect_rows<WorkEnvironmentReply>({
      {R"({"snapshot":@SNAPSHOT,"replayed":false,"applied_view_revision":"3","expected":"2","kind":"checkpointed"})",
       R"({"kind":"checkpointed","expected":"2","applied_view_revision":"3","replayed":false,"snapshot":@SNAPSHOT})"},
      {R"({"snapshot":@SNAPSHOT,"kind":"snapshot"})", R"({"kind":"snapshot","snapshot":@SNAPSHOT})"},
      {R"({"replayed":true,"snapshot":@SNAPSHOT,"applied_view_revision":"3","applied_revision":"5",)"
       R"("command":"$COMMAND","kind":"applied"})",
       R"({"kind":"applied","command":"$COMMAND","applied_revision":"5","applied_view_revision":"3",)"
       R"("replayed":true,"snapshot":@SNAPSHOT})"},
      {R"({"selected":"$ENV","next":"$ENV2","works":[@SUMMARY],"kind":"page"})",
       R"({"kind":"page","works":[@SUMMARY],"next":"$ENV2","selected":"$ENV"})"},
      {R"({"kind":"page","works":[]})", R"({"kind":"page","works":[],"next":null,"selected":null})"},
  });

  // Built, not read: the writer alone fixes the order.
  reply::Page page;
  // Sets one member and leaves the rest of the page at its defaults, which must show as an empty
  // works list and a null next.
  page.selected = *ids::WorkEnvironmentId::read_text(kEnvironment);
  EXPECT_EQ(json::write(WorkEnvironmentReply(page)), expand(R"({"kind":"page","works":[],"next":null,"selected":"$ENV"})"));

  // An applied reply has to give the view revision as well as the applied revision; one is not
  // derived from the other. The replayed flag must be a JSON boolean, so a string such as "no" is
  // not converted.
  expect_refused<WorkEnvironmentReply>({
      {R"({"kind":"applied","command":"$COMMAND","applied_revision":"5","replayed":true,"snapshot":@SNAPSHOT})",
       "missing field `applied_view_revision`"},
      {R"({"kind":"checkpointed","expected":"2","applied_view_revision":"3","replayed":"no","snapshot":@SNAPSHOT})",
       R"(invalid type: string "no", expected a boolean)"},
  });
}

}  // namespace
}  // namespace nomvel::core::work::environment
