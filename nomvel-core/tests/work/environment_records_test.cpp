// The stored forms of environments and their commands: pinned bytes of every record, the forms the store's reader
// also takes, its refusals, and the texts and digests the store keeps: the body under the neutral view, the row it is
// read back from, the command and checkpoint digests and the checkpoint's replay and application.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "nomvel/core/identifier_json.hpp"
#include "nomvel/core/work/environment.hpp"
#include "nomvel/core/work/environment_checks.hpp"
#include "work/record_rows.hpp"
#include "work/repeat.hpp"

namespace nomvel::core::work::environment {
namespace environment_records_test {

using namespace test_ids;

// A row holds the type's name, the function that reads and writes it, a full text and a sparse
// one. Both must come back byte for byte, so the order of keys is part of the stored form. Several
// numbers, such as zoom 65535 or a width of 0, break the geometry limits on purpose: reading a
// record does not check them. A placement without a revision is written without one, while a card
// without an area is written with null.
const GoldenRow kGolden[] = {
    {"WorkEnvironmentSnapshot", &stored_rewrite<WorkEnvironmentSnapshot>,
     R"({"version":1,"id":"$ENV","profile":"$PROFILE","space":"$SPACE","title":"Trip","lifecycle":"archived",)"
     R"("revision":"9223372036854775807","elements":[{"id":"$ELEMENT","reference":@LINK,"area":"$AREA"},)"
     R"({"id":"$ELEMENT2","reference":{"kind":"folder","path":"/home/p/trip","name":"trip"},"area":null}],)"
     R"("areas":[{"id":"$AREA","title":"Hotels"}],"relations":[{"id":"$RELATION","from":"$ELEMENT",)"
     R"("to":"$ELEMENT2","kind":"contradicts","origin":{"kind":"agent","execution":"$EXEC"}}],)"
     R"("decisions":[{"element":"$ELEMENT","choice":"The one by the lake"}],"view":{"revision":"4","x":-120,)"
     R"("y":35,"zoom_milli":500,"placements":[{"element":"$ELEMENT","x":0,"y":0,"width":240,"height":120,)"
     R"("revision":3}],"areas":[{"area":"$AREA","x":-10,"y":-10,"width":600,"height":400}]}})",
     "@SNAPSHOT"},
    {"WorkEnvironmentView", &stored_rewrite<WorkEnvironmentView>,
     R"({"revision":"2","x":-2147483648,"y":2147483647,"zoom_milli":65535,"placements":[{"element":"$ELEMENT",)"
     R"("x":1,"y":2,"width":120,"height":80,"revision":2}],"areas":[{"area":"$AREA","x":3,"y":4,"width":240,)"
     R"("height":160}]})",
     "@VIEW"},
    {"WorkElementPlacement", &stored_rewrite<WorkElementPlacement>,
     R"({"element":"$ELEMENT","x":-1,"y":1,"width":65535,"height":65535,"revision":255})",
     R"({"element":"$ELEMENT","x":0,"y":0,"width":0,"height":0})"},
    {"WorkAreaPlacement", &stored_rewrite<WorkAreaPlacement>,
     R"({"area":"$AREA","x":-1000000,"y":1000000,"width":8192,"height":8192})",
     R"({"area":"$AREA","x":0,"y":0,"width":0,"height":0})"},
    {"WorkEnvironmentElement", &stored_rewrite<WorkEnvironmentElement>,
     R"({"id":"$ELEMENT","reference":{"kind":"subject","objective":"$WORK","execution":"$EXEC",)"
     R"("artifact":"$ARTIFACT","index":65535},"area":"$AREA"})",
     R"({"id":"$ELEMENT","reference":{"kind":"browser","tab":"$TAB"},"area":null})"},
    {"WorkEnvironmentReference", &stored_rewrite<WorkEnvironmentReference>,
     R"({"kind":"artifact","objective":"$WORK","execution":"$EXEC","artifact":"$ARTIFACT"})",
     R"({"kind":"resource","resource":"$RESOURCE"})"},
    {"WorkArea", &stored_rewrite<WorkArea>, R"({"id":"$AREA","title":"Flights \"cheap\"\n"})",
     R"({"id":"$AREA","title":""})"},
    {"WorkRelation", &stored_rewrite<WorkRelation>,
     R"({"id":"$RELATION","from":"$ELEMENT","to":"$ELEMENT2","kind":"same_as",)"
     R"("origin":{"kind":"agent","execution":"$EXEC"}})",
     R"({"id":"$RELATION","from":"$ELEMENT","to":"$ELEMENT2","kind":"supports","origin":{"kind":"user"}})"},
    {"WorkDecision", &stored_rewrite<WorkDecision>, R"({"element":"$ELEMENT","choice":"Rejected: too far"})",
     R"({"element":"$ELEMENT","choice":""})"},
    {"WorkEnvironmentIntent", &stored_rewrite<WorkEnvironmentIntent>,
     R"({"kind":"edit","id":"$ENV","expected":"12","edit":{"kind":"add","reference":@LINK,"area":"$AREA"}})",
     R"({"kind":"create","space":"$SPACE","title":"Trip"})"},
    {"WorkEnvironmentEdit", &stored_rewrite<WorkEnvironmentEdit>,
     R"({"kind":"relate","from":"$ELEMENT","to":"$ELEMENT2","relation":"depends_on"})",
     R"({"kind":"assign_area","element":"$ELEMENT","area":null})"},
};

TEST(EnvironmentRecords, FullAndMinimalValuesKeepTheirBytes) {
  expect_golden(kGolden);
}

// A row gives an accepted text and the single form it is written back in, or the refusal after
// "refused: ". Keys may come in another order, and a record may be an array with its fields in
// order. Such an array may stop before an optional last field: a view of five entries has no
// areas. A placement's revision 0 is dropped on writing, so it reads the same as no revision.
const ReadRow kOtherForms[] = {
    // Empty lists that may be left out are left out.
    {&stored_rewrite<WorkEnvironmentSnapshot>,
     R"({"view":@VIEW,"decisions":[],"relations":[],"areas":[],"elements":[],"revision":"3","lifecycle":"active",)"
     R"("title":"Trip","space":"$SPACE","profile":"$PROFILE","id":"$ENV","version":1})",
     "@SNAPSHOT"},
    {&stored_rewrite<WorkEnvironmentView>, R"({"revision":"1","x":0,"y":0,"zoom_milli":1000,"placements":[],)"
                                           R"("areas":[]})",
     "@VIEW"},
    {&stored_rewrite<WorkElementPlacement>, R"({"element":"$ELEMENT","x":1,"y":2,"width":3,"height":4,"revision":0})",
     R"({"element":"$ELEMENT","x":1,"y":2,"width":3,"height":4})"},
    // No area is written as null, and a text without it reads as no area.
    {&stored_rewrite<WorkEnvironmentElement>, R"({"reference":@LINK,"id":"$ELEMENT"})",
     R"({"id":"$ELEMENT","reference":@LINK,"area":null})"},
    // The store's reader refuses a key beside the tag of a user origin.
    {&stored_rewrite<WorkRelationOrigin>, R"({"kind":"user","note":"x"})",
     "refused: unknown field `note`, there are no fields"},
    {&stored_rewrite<WorkRelationOrigin>, R"(["agent","$EXEC"])", R"({"kind":"agent","execution":"$EXEC"})"},
    {&stored_rewrite<WorkEnvironmentReference>, R"(["link","https://example.com/","Example"])", "@LINK"},
    {&stored_rewrite<WorkRelation>, R"(["$RELATION","$ELEMENT","$ELEMENT2",{"uses":null},["user"]])",
     R"({"id":"$RELATION","from":"$ELEMENT","to":"$ELEMENT2","kind":"uses","origin":{"kind":"user"}})"},
    {&stored_rewrite<WorkEnvironmentView>, R"(["12",0,0,1000,[]])",
     R"({"revision":"12","x":0,"y":0,"zoom_milli":1000,"placements":[]})"},
    {&stored_rewrite<WorkArea>, R"(["$AREA","Hotels"])", R"({"id":"$AREA","title":"Hotels"})"},
};

TEST(EnvironmentRecords, OtherStoredFormsReadAsTheirOneWrittenForm) {
  expect_rows(kOtherForms);
}

// The messages are compared as text, so a change of wording in the reader fails these rows.
// Lengths for a tagged array leave out the tag: ["link", url] counts as 1 of 2 elements. The
// refused revision 9223372036854775808 is one above the value that the full snapshot text keeps.
const RefusalRow kRefusals[] = {
    {&stored_refusal<WorkRelationOrigin>, R"({"kind":"agent"})", "missing field `execution`"},
    {&stored_refusal<WorkRelationOrigin>, R"(["agent"])",
     "invalid length 0, expected struct variant WorkRelationOrigin::Agent with 1 element"},
    {&stored_refusal<WorkRelationOrigin>, R"({"kind":"agent","execution":"$EXEC","note":"x"})",
     "unknown field `note`, expected `execution`"},
    {&stored_refusal<WorkEnvironmentReference>, R"(["link","https://example.com/"])",
     "invalid length 1, expected struct variant WorkEnvironmentReference::Link with 2 elements"},
    {&stored_refusal<WorkEnvironmentReference>, R"(["browser"])",
     "invalid length 0, expected struct variant WorkEnvironmentReference::Browser with 1 element"},
    {&stored_refusal<WorkEnvironmentReference>, R"("link")",
     "invalid type: string \"link\", expected internally tagged enum WorkEnvironmentReference"},
    {&stored_refusal<WorkEnvironmentReference>, R"({"kind":"folder","path":"/p"})", "missing field `name`"},
    {&stored_refusal<WorkEnvironmentReference>, R"({"kind":"tab","tab":"$TAB"})",
     "unknown variant `tab`, expected one of `browser`, `resource`, `objective`, `artifact`, `subject`, `finding`, "
     "`source`, `folder`, `link`"},
    // Revisions: only the canonical decimal text inside a string.
    {&stored_refusal<WorkEnvironmentView>, R"({"revision":12,"x":0,"y":0,"zoom_milli":1000,"placements":[]})",
     "invalid type: integer `12`, expected a string"},
    {&stored_refusal<WorkEnvironmentView>, R"({"revision":"0","x":0,"y":0,"zoom_milli":1000,"placements":[]})",
     "invalid Work revision"},
    {&stored_refusal<WorkEnvironmentView>, R"({"revision":"012","x":0,"y":0,"zoom_milli":1000,"placements":[]})",
     "invalid Work revision"},
    {&stored_refusal<WorkEnvironmentView>, R"({"revision":"+12","x":0,"y":0,"zoom_milli":1000,"placements":[]})",
     "invalid Work revision"},
    {&stored_refusal<WorkEnvironmentView>, R"({"revision":"","x":0,"y":0,"zoom_milli":1000,"placements":[]})",
     "invalid Work revision"},
    {&stored_refusal<WorkEnvironmentView>,
     R"({"revision":"9223372036854775808","x":0,"y":0,"zoom_milli":1000,"placements":[]})", "invalid Work revision"},
    {&stored_refusal<WorkEnvironmentSnapshot>,
     R"({"version":1,"id":"$ENV","profile":"$PROFILE","space":"$SPACE","title":"T","lifecycle":"active",)"
     R"("revision":"3","elements":[],"areas":[]})",
     "missing field `view`"},
    {&stored_refusal<WorkEnvironmentSnapshot>,
     R"({"version":1,"id":"$ENV","profile":"$PROFILE","space":"$SPACE","title":"T","lifecycle":"active",)"
     R"("revision":"3","elements":[],"areas":[],"view":@VIEW,"title":"U"})",
     "duplicate field `title`"},
    {&stored_refusal<WorkEnvironmentSnapshot>,
     R"({"version":1,"id":"$ENV","profile":"$PROFILE","space":"$SPACE","title":"T","lifecycle":"active",)"
     R"("revision":"3","elements":[],"areas":[],"view":@VIEW,"geometry":null})",
     "unknown field `geometry`, expected one of `version`, `id`, `profile`, `space`, `title`, `lifecycle`, "
     "`revision`, `elements`, `areas`, `relations`, `decisions`, `view`"},
    {&stored_refusal<WorkEnvironmentSnapshot>, "[]",
     "invalid length 0, expected struct WorkEnvironmentSnapshot with 12 elements"},
    {&stored_refusal<WorkEnvironmentSnapshot>, "true",
     "invalid type: boolean `true`, expected struct WorkEnvironmentSnapshot"},
    {&stored_refusal<WorkArea>, R"({"id":"01j9zq0000000000000000area","title":"T"})", "invalid WorkAreaId"},
    {&stored_refusal<WorkDecision>, R"({"element":"$AREA!","choice":"T"})", "invalid WorkElementId"},
    {&stored_refusal<WorkEnvironmentSnapshot>,
     R"({"version":1,"id":"01j9zq0000000000000000env1","profile":"$PROFILE","space":"$SPACE","title":"T",)"
     R"("lifecycle":"active","revision":"3","elements":[],"areas":[],"view":@VIEW})",
     "invalid WorkEnvironmentId"},
    {&stored_refusal<WorkRelation>, R"(["$RELATION","$ELEMENT","$ELEMENT2","uses"])",
     "invalid length 4, expected struct WorkRelation with 5 elements"},
    {&stored_refusal<WorkDecision>, R"({"element":"$ELEMENT","choice":"a"} x)",
     "trailing characters"},
};

TEST(EnvironmentRecords, StoredReaderRefusals) {
  expect_refused(kRefusals);
}

// A valid environment: two cards (a link in an area and an objective), one relation and one decision, both cards and
// the area placed.
const char* const kPlaced =
    R"({"version":1,"id":"$ENV","profile":"$PROFILE","space":"$SPACE","title":"Trip","lifecycle":"active",)"
    R"("revision":"3","elements":[{"id":"$ELEMENT","reference":@LINK,"area":"$AREA"},{"id":"$ELEMENT2",)"
    R"("reference":{"kind":"objective","objective":"$WORK"},"area":null}],"areas":[{"id":"$AREA","title":"Stay"}],)"
    R"("relations":[{"id":"$RELATION","from":"$ELEMENT","to":"$ELEMENT2","kind":"uses","origin":{"kind":"user"}}],)"
    R"("decisions":[{"element":"$ELEMENT","choice":"Yes"}],"view":{"revision":"5","x":0,"y":0,"zoom_milli":1000,)"
    R"("placements":[{"element":"$ELEMENT","x":0,"y":0,"width":240,"height":160,"revision":2}],)"
    R"("areas":[{"area":"$AREA","x":0,"y":0,"width":480,"height":320}]}})";

// Most tests below start from this value and use its numbers directly: environment revision 3,
// view revision 5, two cards, one relation, one placed area.
WorkEnvironmentSnapshot placed() {
  auto s = json::read<WorkEnvironmentSnapshot>(expand(kPlaced), json::persisted);
  // EXPECT, not ASSERT, because an ASSERT returns without a value and would not compile in a
  // function that returns a snapshot. The fallback below keeps a failed read from being
  // dereferenced.
  EXPECT_TRUE(s);
  return s ? *s : WorkEnvironmentSnapshot{};
}

// Used to fill lists up to their limits. Different n give different ids, so the rows about counts
// do not fail on a repeated id.
ids::WorkElementId nth_element(std::uint64_t n) { return ids::WorkElementId(Ulid{9, n}); }

// The check at its bounds, on a whole snapshot as the store runs it.
TEST(EnvironmentRecords, CheckAtItsBounds) {
  // These rows repeat some limits of the geometry check, this time on a snapshot that came from
  // stored text, to show that the whole check includes them.
  const struct {
    const char* name;
    void (*edit)(WorkEnvironmentSnapshot&);
    WorkCheck expected;
  } cases[] = {
      {"as read", [](auto&) {}, kAccepted},
      {"zoom 99", [](auto& s) { s.view.zoom_milli = 99; }, kInvalid},
      {"zoom 100", [](auto& s) { s.view.zoom_milli = 100; }, kAccepted},
      {"zoom 4000", [](auto& s) { s.view.zoom_milli = 4000; }, kAccepted},
      {"zoom 4001", [](auto& s) { s.view.zoom_milli = 4001; }, kInvalid},
      {"card 119 wide", [](auto& s) { s.view.placements[0].width = 119; }, kInvalid},
      {"card 120 wide", [](auto& s) { s.view.placements[0].width = 120; }, kAccepted},
      {"area 8192 high", [](auto& s) { s.view.areas[0].height = 8192; }, kAccepted},
      {"area 8193 high", [](auto& s) { s.view.areas[0].height = 8193; }, kInvalid},
      {"placement revision 1", [](auto& s) { s.view.placements[0].revision = 1; }, kInvalid},
      {"relation from a card to itself", [](auto& s) { s.relations[0].to = s.relations[0].from; }, kInvalid},
      {"the same relation twice under two ids",
       [](auto& s) {
         s.relations.push_back(s.relations[0]);
         // The new id removes the repeated id as a reason. What remains is the same start, end and
         // kind, and those three together may occur once.
         s.relations[1].id = ids::WorkRelationId(Ulid{9, 9});
       },
       kInvalid},
      {"the reverse relation",
       [](auto& s) {
         // Start and end are swapped and the kind stays the same. Direction is part of what makes
         // a relation distinct, so both may stand side by side.
         s.relations.push_back({ids::WorkRelationId(Ulid{9, 9}), s.relations[0].to, s.relations[0].from,
                                WorkRelationKind::Uses, origin::User{}});
       },
       kAccepted},
      {"the same link under another title",
       [](auto& s) { s.elements[1].reference = reference::Link{"https://example.com/", "Other"}; }, kInvalid},
      {"the same folder under another name",
       [](auto& s) {
         // The path decides whether two folders are the same thing. The name is a label, so "trip"
         // and "holiday" on one path still count as a duplicate, just as a link is matched by its
         // address and not by its title.
         s.elements[0].reference = reference::Folder{"/home/p/trip", "trip"};
         s.elements[1].reference = reference::Folder{"/home/p/trip", "holiday"};
       },
       kInvalid},
      {"two folders of one name",
       [](auto& s) {
         // The other half of that rule: equal names on different paths are two folders.
         s.elements[0].reference = reference::Folder{"/home/p/a/trip", "trip"};
         s.elements[1].reference = reference::Folder{"/home/p/b/trip", "trip"};
       },
       kAccepted},
      {"a subject and a finding at one index",
       [](auto& s) {
         // The finding below copies all four values of this subject. Both are accepted, so the
         // kind of a reference is part of its identity and equal contents alone do not make a
         // duplicate.
         const reference::Subject subject{ids::WorkId(Ulid{9, 1}), ids::WorkExecutionId(Ulid{9, 2}),
                                          ids::WorkArtifactId(Ulid{9, 3}), 4};
         s.elements[0].reference = subject;
         s.elements[1].reference = reference::Finding{subject.objective, subject.execution, subject.artifact, 4};
       },
       kAccepted},
      {"500 elements",
       [](auto& s) {
         // The snapshot starts with two cards, so 498 more make exactly 500. Each new card gets
         // its own objective too, because a repeated one would be refused before the count could
         // matter.
         for (std::uint64_t i = 0; i < 498; ++i) {
           s.elements.push_back({nth_element(i), reference::Objective{ids::WorkId(Ulid{9, i})}, std::nullopt});
         }
       },
       kAccepted},
      {"501 elements",
       [](auto& s) {
         // One more than the row above: 2 + 499 = 501.
         for (std::uint64_t i = 0; i < 499; ++i) {
           s.elements.push_back({nth_element(i), reference::Objective{ids::WorkId(Ulid{9, i})}, std::nullopt});
         }
       },
       kInvalid},
  };
  for (const auto& c : cases) {
    // Reads the text again for every row, as the edits change the snapshot in place.
    WorkEnvironmentSnapshot s = placed();
    c.edit(s);
    EXPECT_EQ(environment_snapshot_is_valid(s), c.expected) << c.name;
  }
}

// An empty list of placements is written, while an empty list of areas is left out. This exact
// text closes every stored body, so a change to it would change the body of each environment.
const std::string kNeutralView = R"({"revision":"1","x":0,"y":0,"zoom_milli":1000,"placements":[]})";

// The environment and its view are stored as two texts. The body holds a fixed neutral view in
// place of the real one, so moving the camera or a card changes the view's text and leaves the
// body as it was.
TEST(EnvironmentTexts, TheBodyCarriesTheNeutralViewAndTheViewItsOwnText) {
  const WorkEnvironmentSnapshot s = placed();
  const auto texts = write_work_environment_texts(s);
  ASSERT_TRUE(texts);
  std::string body = expand(kPlaced);
  // Builds the expected body from the source text. The key with its quotes and colon is 7
  // characters long, so the cut starts right after it and runs to the end. This works because the
  // view is the last field; the closing brace of the whole object is cut as well and has to be
  // added back.
  body.replace(body.find(R"("view":)") + 7, std::string::npos, kNeutralView + "}");
  EXPECT_EQ(texts->body, body);
  EXPECT_EQ(texts->view, json::write(s.view));
  EXPECT_EQ(json::write(neutral_work_environment_view()), kNeutralView);

  // The snapshot check runs as part of writing, so a snapshot with zoom 99 yields no text at all.
  WorkEnvironmentSnapshot invalid = s;
  invalid.view.zoom_milli = 99;
  EXPECT_EQ(write_work_environment_texts(invalid).error(), WorkRefusal::Invalid);
}

TEST(EnvironmentTexts, TextsOverTheirBoundsAreRefused) {
  // Long folder paths fill the body (the snapshot check leaves paths to the edit that places them). A view cannot
  // pass the check and still exceed its bound: 500 placements and 64 area placements at their widest stay near
  // 58,000 bytes, so the view's bound is met only by a checkpoint's view, below.
  WorkEnvironmentSnapshot s = placed();
  // Writes after every added card until the result is refused. Each path adds over 4,000 bytes, so
  // about 64 cards pass the 262,144 byte limit, long before the limit of 500 cards could give a
  // different refusal. The number in each path keeps the folders distinct.
  for (std::uint64_t i = 0; write_work_environment_texts(s); ++i) {
    s.elements.push_back(
        {nth_element(i), reference::Folder{"/p/" + std::to_string(i) + testing_util::repeat("d", 4000), "d"}, {}});
  }
  // Capacity, not Invalid: the snapshot obeys the rules and is just too long to store.
  EXPECT_EQ(write_work_environment_texts(s).error(), WorkRefusal::Capacity);
  // The last path grown or shrunk to the byte: a body of exactly 262,144 bytes is kept, one more is refused.
  auto& path = std::get<reference::Folder>(s.elements.back().reference).path;
  // Shortens the last path so that the body fits again. Sixteen characters still include the
  // card's number, so the path stays unlike the others. The reference to it holds because no card
  // is added from here on.
  path.resize(16);
  const std::size_t size = write_work_environment_texts(s)->body.size();
  // Each added d is one byte in the text, as it needs no escape. The path therefore grows the body
  // by exactly the number of bytes that were left.
  path.append(kEnvironmentContentJsonMaxBytes - size, 'd');
  const auto texts = write_work_environment_texts(s);
  ASSERT_TRUE(texts);
  EXPECT_EQ(texts->body.size(), kEnvironmentContentJsonMaxBytes);
  path.push_back('d');
  EXPECT_EQ(write_work_environment_texts(s).error(), WorkRefusal::Capacity);
}

// A row repeats the ids and both revisions beside the texts, and reading compares them. The rows
// tell apart four faults: too long, not readable, at odds with the columns, and readable but
// refused by the snapshot check.
TEST(EnvironmentTexts, ARowReadsBackOnlyWhenItAgreesWithItsColumns) {
  const WorkEnvironmentSnapshot s = placed();
  const auto texts = *write_work_environment_texts(s);
  // The profile is not a part of the row. The caller passes the one it expects, and it is compared
  // with the one inside the body.
  const auto profile = s.profile;
  // Blanks are not a readable record either, yet TooLarge is expected. The length is therefore
  // tested before any attempt to read the text.
  const std::string long_body(kEnvironmentContentJsonMaxBytes + 1, ' ');
  const std::string long_view(kViewJsonMaxBytes + 1, ' ');
  // Its revision agrees with the column's 5, so the comparison passes and zoom 99 is left as the
  // reason. It has to reach the snapshot check to be refused.
  const std::string bad_view = R"({"revision":"5","x":0,"y":0,"zoom_milli":99,"placements":[]})";
  const struct {
    const char* name;
    // The two numbers in each row are the environment's revision, then the view's: 3 and 5 match
    // the texts. The row with the view's text as its body is good JSON, but not an environment,
    // which makes it Unreadable.
    StoredWorkEnvironment row;
    std::optional<StoredEnvironmentFault> fault;
  } cases[] = {
      {"as written", {s.id, s.space, 3, 5, texts.body, texts.view}, std::nullopt},
      {"body revision differs from its column", {s.id, s.space, 4, 5, texts.body, texts.view},
       StoredEnvironmentFault::Mismatch},
      {"view revision differs from its column", {s.id, s.space, 3, 4, texts.body, texts.view},
       StoredEnvironmentFault::Mismatch},
      {"another id", {ids::WorkEnvironmentId(Ulid{9, 9}), s.space, 3, 5, texts.body, texts.view},
       StoredEnvironmentFault::Mismatch},
      {"another space", {s.id, core::ids::SpaceId(Ulid{9, 9}), 3, 5, texts.body, texts.view},
       StoredEnvironmentFault::Mismatch},
      {"body over its bound", {s.id, s.space, 3, 5, long_body, texts.view}, StoredEnvironmentFault::TooLarge},
      {"view over its bound", {s.id, s.space, 3, 5, texts.body, long_view}, StoredEnvironmentFault::TooLarge},
      {"body that does not read", {s.id, s.space, 3, 5, texts.view, texts.view}, StoredEnvironmentFault::Unreadable},
      {"view the check refuses", {s.id, s.space, 3, 5, texts.body, bad_view}, StoredEnvironmentFault::Refused},
  };
  for (const auto& c : cases) {
    const auto read = read_stored_work_environment(c.row, profile);
    if (!c.fault) {
      ASSERT_TRUE(read) << c.name;
      // Compares the whole snapshot, so the view must have come from its own text. The body by
      // itself would give the neutral view with revision 1.
      EXPECT_EQ(*read, s) << c.name;
    } else {
      ASSERT_FALSE(read) << c.name;
      EXPECT_EQ(read.error(), *c.fault) << c.name;
    }
  }
  // The row is the one accepted above. Asking for it under another profile is a mismatch, so a
  // stored row cannot be read for a profile it does not belong to.
  const auto other_profile = read_stored_work_environment({s.id, s.space, 3, 5, texts.body, texts.view},
                                                          core::ids::ProfileId(Ulid{9, 9}));
  ASSERT_FALSE(other_profile);
  EXPECT_EQ(other_profile.error(), StoredEnvironmentFault::Mismatch);
}

// Reads a command's intent with the conventions for Work texts, where placed() uses those for
// stored records. A text that does not read is reported with its row and gives a default intent,
// so the caller goes on without a dereference of an error.
WorkEnvironmentIntent intent_of(std::string_view row) {
  auto intent = json::read<WorkEnvironmentIntent>(expand(std::string(row)), json::work_conventions);
  EXPECT_TRUE(intent) << row;
  return intent ? *intent : WorkEnvironmentIntent{};
}

TEST(EnvironmentDigests, CommandDigestIsTheHashOfTheIntentsBytes) {
  // Written exactly as the writer would put it, with its key order and the null area. That makes
  // it possible to hash the text itself as the expected value.
  const char* const add = R"({"kind":"edit","id":"$ENV","expected":"3","edit":{"kind":"add","reference":@LINK,)"
                          R"("area":null}})";
  const auto digest = work_environment_command_digest(intent_of(add));
  ASSERT_TRUE(digest);
  // The digest is taken over the written form of the intent, so a change to the key order or the
  // spacing of that form would change the digest of commands already recorded.
  EXPECT_EQ(*digest, sha256_digest(expand(add)));
  // The same value read from a text in another order, or without the null area, is the same command.
  EXPECT_EQ(work_environment_command_digest(intent_of(
                R"({"edit":{"reference":@LINK,"kind":"add"},"expected":"3","id":"$ENV","kind":"edit"})")),
            digest);
  // Each of these differs from the first command in something that must count: the area, the
  // expected revision, or the kind of intent. The last two titles differ by a trailing space,
  // which is kept and not trimmed.
  const char* const others[] = {
      R"({"kind":"edit","id":"$ENV","expected":"3","edit":{"kind":"add","reference":@LINK,"area":"$AREA"}})",
      R"({"kind":"edit","id":"$ENV","expected":"4","edit":{"kind":"add","reference":@LINK,"area":null}})",
      R"({"kind":"create","space":"$SPACE","title":"Trip"})",
      R"({"kind":"create","space":"$SPACE","title":"Trip "})",
  };
  for (const char* other : others) EXPECT_NE(work_environment_command_digest(intent_of(other)), digest) << other;

  // The text leaves the area out, and it is written back as null. Both spellings mean taking the
  // card out of its area, so they must lead to one digest.
  const auto assign = intent_of(R"({"kind":"edit","id":"$ENV","expected":"3","edit":{"kind":"assign_area",)"
                                R"("element":"$ELEMENT"}})");
  EXPECT_EQ(json::write(assign), expand(R"({"kind":"edit","id":"$ENV","expected":"3","edit":{"kind":"assign_area",)"
                                        R"("element":"$ELEMENT","area":null}})"));
}

TEST(EnvironmentDigests, CommandTextOverItsBoundIsRefused) {
  // The intent's text is the title plus 50 bytes of framing around it.
  const std::string framing = json::write(WorkEnvironmentIntent(intent::Create{{}, ""}));
  const std::size_t room = kEnvironmentContentJsonMaxBytes - framing.size();
  // This title is far beyond the 512 bytes allowed by the shape check, yet the digest is given.
  // The digest limits just the length of the whole text; rules about titles belong to the check of
  // the call.
  EXPECT_TRUE(work_environment_command_digest(intent::Create{{}, testing_util::repeat("t", room)}));
  EXPECT_EQ(work_environment_command_digest(intent::Create{{}, testing_util::repeat("t", room + 1)}).error(),
            WorkRefusal::Capacity);
}

// Follows a checkpoint through its three steps: the digest that identifies it, its application to
// a snapshot, and the answer when the same checkpoint arrives again.
TEST(EnvironmentDigests, Checkpoints) {
  const WorkEnvironmentSnapshot s = placed();
  const WorkRevision five = s.view.revision;
  const WorkRevision six = *five.next();
  // Differs from the stored view in the camera alone and still carries revision 5, the revision it
  // was based on.
  WorkEnvironmentView view = s.view;
  view.x = 40;

  const auto digest = work_environment_checkpoint_digest(five, view);
  ASSERT_TRUE(digest);
  // The view's text includes its revision, so the same camera and cards saved from another
  // revision give another digest.
  EXPECT_EQ(*digest, sha256_digest(json::write(view)));
  const auto last = *WorkRevision::from_value(WorkRevision::kMax);
  // Nothing can follow the highest revision, so the checkpoint is refused before it is applied.
  // One below the highest still passes. The view says 5 in both calls, which shows that this
  // function does not compare it with the revision passed in.
  EXPECT_EQ(work_environment_checkpoint_digest(last, view).error(), WorkRefusal::Capacity);
  EXPECT_TRUE(work_environment_checkpoint_digest(*WorkRevision::from_value(WorkRevision::kMax - 1), view));
  WorkEnvironmentView long_view = view;
  // An entry takes about 105 bytes, so 700 come to some 73,000. The list also breaks the limit of
  // 500 and repeats one card, yet the answer is Capacity: the digest looks at the length and
  // leaves the geometry to the check.
  long_view.placements.assign(700, {nth_element(1), -999'999, -999'999, 4096, 4096, 3});
  EXPECT_EQ(work_environment_checkpoint_digest(five, long_view).error(), WorkRefusal::Capacity);

  // Applying: the view moves to the next revision; archived or stale environments are left as they are.
  const auto applied = apply_environment_checkpoint(s, five, view);
  ASSERT_TRUE(applied);
  // The new revision is the stored one plus one, 5 to 6, not the one written in the view that was
  // sent.
  EXPECT_EQ(applied->view.revision, six);
  EXPECT_EQ(applied->view.x, 40);
  // A checkpoint moves the view's revision alone. The environment stays at 3, so saving a camera
  // position does not turn a pending edit that expects revision 3 into a conflict.
  EXPECT_EQ(applied->revision, s.revision);
  // The same checkpoint a second time is a conflict, as the stored view is at 6 by now. A repeated
  // request therefore has to be recognised from its receipt, which the end of this test covers.
  EXPECT_EQ(apply_environment_checkpoint(*applied, five, view).error(), WorkRefusal::Conflict);
  WorkEnvironmentSnapshot archived = s;
  archived.lifecycle = WorkLifecycle::Archived;
  EXPECT_EQ(apply_environment_checkpoint(archived, five, view).error(), WorkRefusal::Conflict);
  WorkEnvironmentView misfit = view;
  // The expected revision is right and the environment active, so the refused placement revision
  // is the cause. Geometry is checked again on applying.
  misfit.placements[0].revision = 1;
  EXPECT_EQ(apply_environment_checkpoint(s, five, misfit).error(), WorkRefusal::Invalid);
  WorkEnvironmentSnapshot at_last = s;
  // Stored and expected revision agree here, which rules out a conflict. The refusal comes from
  // the lack of a next revision.
  at_last.view.revision = last;
  EXPECT_EQ(apply_environment_checkpoint(at_last, last, view).error(), WorkRefusal::Capacity);

  // Replaying: only the same view, under a receipt that moved the revision on by one, while the view is past it.
  const WorkCheckpointReceipt receipt{*digest, 6};
  // The arguments after the digest are the revision the request expects and the one the view has
  // now. 5 + 1 = 6 matches the receipt and the view has reached 6, so the first answer can be
  // given again.
  EXPECT_EQ(answer_from_checkpoint_receipt(receipt, *digest, five, six), CheckpointReplay::Replay);
  // The view has moved on to 7 through a later checkpoint. The repeated request still gets its
  // replay, since it did succeed at the time.
  EXPECT_EQ(answer_from_checkpoint_receipt(receipt, *digest, five, *six.next()), CheckpointReplay::Replay);
  // Same revision but another digest: the sender is asking for a different view, so the old answer
  // must not be given for it.
  EXPECT_EQ(answer_from_checkpoint_receipt(receipt, sha256_digest("other"), five, six), CheckpointReplay::OtherView);
  // The receipt says the view reached 6, but it stands at 5. The two records contradict each
  // other, and this is reported as damage instead of a replay.
  EXPECT_EQ(answer_from_checkpoint_receipt(receipt, *digest, five, five), CheckpointReplay::Damaged);
  // A checkpoint from 5 can lead to 6 and nothing else. A receipt with 7 does not fit the request
  // even though its digest matches.
  EXPECT_EQ(answer_from_checkpoint_receipt({*digest, 7}, *digest, five, six), CheckpointReplay::Damaged);
}

}  // namespace environment_records_test
}  // namespace nomvel::core::work::environment
