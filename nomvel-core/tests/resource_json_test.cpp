/*
 * Checks the JSON form of resource calls, intents, contents, records and replies, in both
 * directions and down to key order and refusal messages. Two reading modes are kept apart:
 * work_conventions, which skips unknown keys, and persisted, which refuses them and is used for
 * stored texts and cursors. Most expectations are literal texts paired with values built by
 * position, so a change to a field's order, name or default shows up here. Further tests cover the
 * type registry built from the call and reply types, and the stable request text whose SHA-256 is
 * compared. Fixtures are constants or built afresh, so no test depends on another.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "nomvel/core/resource_answers.hpp"
#include "nomvel/core/resources.hpp"
#include "nomvel/core/ulid.hpp"
#include "nomvel/core/work/check.hpp"
#include "nomvel/json/registry.hpp"
#include "work/json_rows.hpp"

namespace nomvel::core::resources {
namespace resource_json_test {

using work::test_support::expect_round_trip;
using work::test_support::field_names;
using work::test_support::variant_names;
using work::test_support::kRead;
using work::test_support::refusal;

// The three ids differ only in their last character, so a mix-up of objective, execution and
// artifact shows up in the compared texts.
constexpr const char* kWork = "01J0000000000000000000000W";
constexpr const char* kExecution = "01J0000000000000000000000E";
constexpr const char* kArtifact = "01J0000000000000000000000A";
const std::string kRequestId = "req-0123456789abcdef";

// The tag lives in an object's `kind` key, so a bare string is refused even when it spells a
// variant, as "get" does. Only a part of the message is compared, which leaves the rest of its
// wording free.
TEST(ResourceJson, NonObjectsAreRefusedNamingTheUnion) {
  for (const char* text : {R"("get")", "42", "true", "null"}) {
    EXPECT_NE(refusal<ResourceCall>(text).find("internally tagged enum ResourceCall"), std::string::npos) << text;
    EXPECT_NE(refusal<ResourceIntent>(text).find("internally tagged enum ResourceIntent"), std::string::npos)
        << text;
    EXPECT_NE(refusal<ResourceContent>(text).find("internally tagged enum ResourceContent"), std::string::npos)
        << text;
  }
  // Inside a call, the nested unions refuse the same way.
  const std::string nested =
      R"({"kind":"mutate","command":{"version":1,"request_id":"r","intent":"trash"}})";
  // "trash" is a real intent tag, but the intent has to be an object carrying it. The outer call
  // is well formed, so the message names ResourceIntent and not ResourceCall.
  EXPECT_NE(refusal<ResourceCall>(nested).find("internally tagged enum ResourceIntent"), std::string::npos);
}

TEST(ResourceJson, CallsReadWithTheirTagAnywhereAndSkipUnknownKeys) {
  struct Row {
    const char* text;
    ResourceCall call;
  };
  // Unknown keys are placed at several depths: beside the tag, in a query, in a command and in an
  // intent. The `extra` value nests an object in an array, so skipping it means passing over a
  // whole value and not one token. In the second row `id` comes before `kind`, so fields met ahead
  // of the tag must not be lost. The list query leaves out `completed`, which reads as an empty
  // optional.
  const Row rows[] = {
      {R"({"kind":"acknowledge","request_id":"r1"})", call::Acknowledge{"r1"}},
      {R"({"id":"x","kind":"get","extra":[1,{"a":2}]})", call::Get{"x"}},
      {R"({"kind":"task_overview","today":"2024-05-01","view":"all"})", call::TaskOverview{"2024-05-01"}},
      {R"({"kind":"list","query":{"kind":"task","search":"","trashed":true,"after":"c","limit":5,"x":0}})",
       call::List{{std::nullopt, ResourceKind::Task, "", true, "c", 5}}},
      {R"({"kind":"list_tasks","query":{"view":"today","today":"2024-05-01","search":"s","after":null,"limit":9}})",
       call::ListTasks{{std::nullopt, TaskView::Today, "2024-05-01", "s", std::nullopt, 9}}},
      {R"({"kind":"mutate","command":{"version":1,"request_id":"r","intent":{"kind":"trash","id":"i",)"
       R"("expected_revision":"3","why":"old"},"note":1}})",
       call::Mutate{{1, "r", intent::Trash{"i", "3"}}}},
  };
  // The ASSERT has to come before the dereference; it ends the test at the first row that cannot
  // be read.
  for (const auto& row : rows) {
    const auto read = json::read<ResourceCall>(row.text, nomvel::json::work_conventions);
    ASSERT_TRUE(read) << row.text << ": " << read.error().to_string();
    EXPECT_EQ(*read, row.call) << row.text;
  }
  // Paired by position with the texts in the loop below: a new text needs its message at the same
  // index.
  const char* const messages[] = {
      "missing field `kind`",
      "unknown variant `Get`, expected one of `acknowledge`, `list`, `list_tasks`, `task_overview`, `get`, `mutate`",
      "unknown variant `fetch`, expected one of `acknowledge`, `list`, `list_tasks`, `task_overview`, `get`, `mutate`",
      "missing field `id`",
      "invalid type: integer `7`, expected a string",
      "missing field `today`",
  };
  for (std::size_t at = 0; const char* text : {
                               R"({"request_id":"r1"})",                             // no tag
                               R"({"kind":"Get","id":"x"})",                         // the declared name is not the tag
                               R"({"kind":"fetch","id":"x"})",                       // no such variant
                               R"({"kind":"get"})",                                  // a required key missing
                               R"({"kind":"get","id":7})",                           // of the wrong type
                               R"({"kind":"list_tasks","query":{"view":"today"}})",  // a nested required key missing
                           }) {
    // The macro evaluates its arguments once, so `at` moves forward by exactly one message per
    // text.
    EXPECT_EQ(refusal<ResourceCall>(text), messages[at++]) << text;
  }
}

TEST(ResourceJson, CallsWriteBackInTheSameForm) {
  // Unset query filters are written as null, although a query may be read without them. A text
  // that omits `completed` therefore does not come back byte for byte.
  expect_round_trip(std::string(R"({"kind":"list","query":{"completed":null,"kind":"note","search":"a",)"
                                R"("trashed":false,"after":null,"limit":20}})"),
                    ResourceCall{call::List{{std::nullopt, ResourceKind::Note, "a", false, std::nullopt, 20}}});
  expect_round_trip(std::string(R"({"kind":"mutate","command":{"version":1,"request_id":"r","intent":)"
                                R"({"kind":"rename_task_list","id":"l","expected_revision":"2","title":"Home"}}})"),
                    ResourceCall{call::Mutate{{1, "r", intent::RenameTaskList{"l", "2", "Home"}}}});
}

TEST(ResourceJson, IntentDefaults) {
  // The text has no `title` key at all, and the round trip expects that to match an empty
  // optional: an unset title is left out and not written as null.
  const std::string preserve = std::string(R"({"kind":"preserve_artifact","objective":")") + kWork +
                               R"(","execution":")" + kExecution + R"(","artifact":")" + kArtifact +
                               R"(","basis":{"kind":"original"}})";
  intent::PreserveArtifact untitled{work::ids::WorkId::parse_canonical(kWork).value(),
                                    work::ids::WorkExecutionId::parse_canonical(kExecution).value(),
                                    work::ids::WorkArtifactId::parse_canonical(kArtifact).value(), basis::Original{},
                                    std::nullopt};
  expect_round_trip(preserve, ResourceIntent{untitled});
  // Copying the untitled intent keeps the three ids equal, so only the title and the basis can
  // account for a difference in the text below.
  intent::PreserveArtifact titled = untitled;
  titled.title = "Kept";
  // The revision is built from the number 7 but appears in JSON as the string "7".
  titled.basis = basis::UserRevision{*work::WorkRevision::from_value(7)};
  expect_round_trip(std::string(R"({"kind":"preserve_artifact","objective":")") + kWork + R"(","execution":")" +
                        kExecution + R"(","artifact":")" + kArtifact +
                        R"(","basis":{"kind":"user_revision","revision":"7"},"title":"Kept"})",
                    ResourceIntent{titled});

  // `expect` is missing from this text and reads as an empty list. Because writing adds the key
  // back, reading and writing are checked separately here and not as a round trip.
  const auto update = json::read<ResourceIntent>(
      R"({"kind":"update_task","id":"t","set":[{"field":"pinned","value":true}]})", nomvel::json::work_conventions);
  ASSERT_TRUE(update) << update.error().to_string();
  const ResourceIntent expected = intent::UpdateTask{"t", {task_field::Pinned{true}}, {}};
  EXPECT_EQ(*update, expected);
  // The preconditions are written even when there are none.
  EXPECT_EQ(json::write(*update),
            R"({"kind":"update_task","id":"t","set":[{"field":"pinned","value":true}],"expect":[]})");
  // Only `expect` has a default. An update without `set` is refused and not taken as an update
  // that changes nothing.
  EXPECT_EQ(refusal<ResourceIntent>(R"({"kind":"update_task","id":"t","expect":[]})"), "missing field `set`");
  EXPECT_EQ(refusal<ResourceIntent>(R"({"kind":"create_task_list"})"), "missing field `title`");
}

TEST(ResourceJson, TaskBodyDefaultsAndOptionalKeys) {
  // The details of a task nobody has filled in. The short text below omits `details`, and writing
  // it back must produce this whole block, nulls included.
  const std::string details =
      R"({"list":null,"inbox":false,"priority":"none","steps":[],"completed_at":null,"deadline":null,"duration":null})";
  // Read without every key that may be missing; written back, only the optional task keys stay out.
  const auto bare = json::read<ResourceContent>(R"({"kind":"task","description":"Call","completed":false})",
                                                nomvel::json::work_conventions);
  ASSERT_TRUE(bare) << bare.error().to_string();
  // Only the description is set, so the comparison also pins the defaults of content::Task: not
  // completed, status open, assignee and origin user.
  content::Task expected;
  expected.description = "Call";
  EXPECT_EQ(*bare, ResourceContent{expected});
  // Unset keys are treated in two ways: `due_date` is written as null, while `due_time`,
  // `context`, `sort_key` and `work` disappear. Making them uniform would change the written text.
  EXPECT_EQ(json::write(*bare), std::string(R"({"kind":"task","details":)") + details +
                                    R"(,"description":"Call","completed":false,"due_date":null,"status":"open",)"
                                    R"("assignee":"user","origin":"user"})");

  // Fills the keys that the bare task left out, to show where they fall in the order: `due_time`
  // directly after `due_date`, and `context`, `sort_key` and `work` at the end. `details` keeps
  // its defaults, so the same block can be reused.
  content::Task full;
  full.description = "Call";
  full.completed = true;
  full.due_date = "2024-05-02";
  full.due_time = "09:30";
  full.status = TaskStatus::Done;
  full.assignee = TaskActor::Agent;
  full.origin = TaskActor::Agent;
  full.context = TaskContext{"https://a.example/", "A"};
  full.sort_key = "m";
  full.work = kWork;
  expect_round_trip(std::string(R"({"kind":"task","details":)") + details +
                        R"(,"description":"Call","completed":true,"due_date":"2024-05-02","due_time":"09:30",)"
                        R"("status":"done","assignee":"agent","origin":"agent",)"
                        R"("context":{"url":"https://a.example/","title":"A"},"sort_key":"m","work":")" +
                        kWork + R"("})",
                    ResourceContent{full});

  // The third message shows that status names are matched by case: `Done` is refused where `done`
  // is listed. The order must follow the texts in the loop below.
  const char* const messages[] = {
      "missing field `description`",
      "missing field `completed`",
      "unknown variant `Done`, expected one of `open`, `active`, `blocked`, `done`",
  };
  for (std::size_t at = 0; const char* text : {
                               R"({"kind":"task","completed":false})",  // description is required
                               R"({"kind":"task","description":"d"})",  // and so is completed
                               R"({"kind":"task","description":"d","completed":false,"status":"Done"})",
                           }) {
    EXPECT_EQ(refusal<ResourceContent>(text), messages[at++]) << text;
  }
}

// Must stay in step with the literal text in the next test, which spells out the same size, name
// and dimensions. The digest is 64 repeated letters: it has the length of a SHA-256 in hex, but it
// is not computed from any bytes.
MediaAssetV1 png() {
  return {1, MediaKind::Image, "image/png", 1024, std::string(64, 'a'), "photo.png", origin::Imported{}, 640, 480};
}

TEST(ResourceJson, MediaAndKeptObjects) {
  const std::string digest(64, 'a');
  expect_round_trip(std::string(R"({"version":1,"kind":"image","mime":"image/png","bytes":1024,"digest":")") +
                        digest + R"(","name":"photo.png","origin":{"kind":"imported"},"width":640,"height":480})",
                    png());
  // A PDF with no dimensions: its text ends after `origin`, with neither `width` nor `height`
  // written as null.
  const MediaAssetV1 pdf{1,        MediaKind::Pdf, "application/pdf", 10, digest, "a.pdf",
                         origin::Fetched{"https://a.example/a.pdf", "2024-05-01"}, std::nullopt, std::nullopt};
  expect_round_trip(std::string(R"({"version":1,"kind":"pdf","mime":"application/pdf","bytes":10,"digest":")") +
                        digest + R"(","name":"a.pdf","origin":{"kind":"fetched","url":"https://a.example/a.pdf",)"
                                 R"("observed_at":"2024-05-01"}})",
                    pdf);
  // 4294967296 is 2^32, one more than an unsigned 32-bit value can hold. Comparing with kRead asks
  // only that the text is refused and leaves the message open.
  EXPECT_NE(refusal<MediaAssetV1>(std::string(R"({"version":1,"kind":"image","mime":"image/png","bytes":4294967296,)") +
                                  R"("digest":"d","name":"n","origin":{"kind":"imported"}})"),
            kRead);
  EXPECT_EQ(refusal<MediaOrigin>(R"({"kind":"fetched","url":"https://a.example/"})"), "missing field `observed_at`");

  const WorkObjectV1 bare{1, work::WorkChecklistData{{{"a", false}}}, {}, std::nullopt};
  // The text gives `provenance` as null and leaves `evidence` out, and both must read as empty.
  // Since neither key is written back, the text cannot go through the round-trip helper.
  const auto read = json::read<WorkObjectV1>(
      R"({"version":1,"data":{"kind":"checklist","items":[{"text":"a","completed":false}]},"provenance":null})",
      nomvel::json::work_conventions);
  ASSERT_TRUE(read) << read.error().to_string();
  EXPECT_EQ(*read, bare);
  // No evidence and no provenance: neither key is written.
  EXPECT_EQ(json::write(bare).find("evidence"), std::string::npos);
  EXPECT_EQ(json::write(bare).find("provenance"), std::string::npos);

  // Revision 12 has two digits, and the basis writes it as the string "12". The review value is
  // written in snake case, as `source_mapped_needs_review`.
  const WorkObjectProvenance provenance{work::ids::WorkId::parse_canonical(kWork).value(),
                                        work::ids::WorkExecutionId::parse_canonical(kExecution).value(),
                                        work::ids::WorkArtifactId::parse_canonical(kArtifact).value(),
                                        basis::UserRevision{*work::WorkRevision::from_value(12)},
                                        work::WorkOutputReview::SourceMappedNeedsReview};
  const std::string provenance_text = std::string(R"({"objective":")") + kWork + R"(","execution":")" + kExecution +
                                      R"(","artifact":")" + kArtifact +
                                      R"(","basis":{"kind":"user_revision","revision":"12"},)"
                                      R"("review":"source_mapped_needs_review"})";
  expect_round_trip(provenance_text, provenance);
  // Every key is required, the review included.
  const std::string without_review = std::string(R"({"objective":")") + kWork + R"(","execution":")" + kExecution +
                                     R"(","artifact":")" + kArtifact + R"(","basis":{"kind":"original"}})";
  EXPECT_EQ(refusal<WorkObjectProvenance>(without_review), "missing field `review`");
  // Here `work` stands in for `objective` and every other key is right. Skipping unknown keys does
  // not make `work` an alias, so the text must still be refused.
  EXPECT_NE(refusal<WorkObjectProvenance>(std::string(R"({"work":")") + kWork + R"(","execution":")" + kExecution +
                                          R"(","artifact":")" + kArtifact +
                                          R"(","basis":{"kind":"original"},"review":"mechanical"})"),
            kRead);
}

TEST(ResourceJson, DraftsCarryTheirBodiesAndMeetTheRecordChecks) {
  // Reading and validity are separate steps: json::read turns the text into a draft, and
  // resource_record_is_valid then judges its contents. This note uses a bold mark and passes both.
  const auto draft = json::read<ResourceDraft>(
      R"({"title":"Idea","pinned":true,"related":[],"content":{"kind":"note","document":{"version":1,)"
      R"("document":{"type":"doc","content":[{"type":"paragraph","content":[{"type":"text","text":"x",)"
      R"("marks":[{"type":"bold"}]}]}]}}}})",
      nomvel::json::work_conventions);
  ASSERT_TRUE(draft) << draft.error().to_string();
  EXPECT_EQ(draft->title, "Idea");
  // The reading has to have chosen the note alternative; otherwise the validity check below would
  // be judging some other kind of content.
  ASSERT_TRUE(std::holds_alternative<content::Note>(draft->content));
  EXPECT_TRUE(resource_record_is_valid(*draft));

  // The same body with a mark the notes do not know reads, and the record check refuses it.
  const auto underline = json::read<ResourceDraft>(
      R"({"title":"Idea","pinned":true,"related":[],"content":{"kind":"note","document":{"version":1,)"
      R"("document":{"type":"doc","content":[{"type":"paragraph","content":[{"type":"text","text":"x",)"
      R"("marks":[{"type":"underline"}]}]}]}}}})",
      nomvel::json::work_conventions);
  // Reading must succeed here, or the test would no longer show which step refuses the mark. A
  // caller that only reads a draft has therefore not learned whether its document is acceptable.
  ASSERT_TRUE(underline) << underline.error().to_string();
  EXPECT_FALSE(resource_record_is_valid(*underline));

  EXPECT_NE(refusal<ResourceDraft>(R"({"title":"t","pinned":false,"content":{"kind":"task","description":"",)"
                                   R"("completed":false}})"),
            kRead);  // "related" is required
}

// Builds the value behind the `record` text in the next test, so the two must change together.
// `trashed` is not set and relies on its default, which that text expects to be false.
ResourceRecord stored_task() {
  ResourceRecord r;
  r.id = "n1";
  // 2^53 + 1, the first whole number a double cannot hold: it would round to 9007199254740992.
  // Keeping revisions as strings preserves the last digit.
  r.revision = "9007199254740993";
  r.created_at = "c";
  r.updated_at = "u";
  r.draft = {"Idea", false, content::Task{}, {}};
  return r;
}

TEST(ResourceJson, RepliesWriteEveryKey) {
  // A missing profile is written as null, so the key is present in a reply whether or not it has a
  // value.
  expect_round_trip(std::string(R"({"profile":null,"response":{"kind":"acknowledged"}})"),
                    ResourceReply{std::nullopt, response::Acknowledged{}});
  // The error sits two levels down: `kind` says that the response is an error, and the `error` key
  // holds which one, in lower case.
  expect_round_trip(std::string(R"({"profile":"p","response":{"kind":"error","error":"conflict"}})"),
                    ResourceReply{"p", response::Error{ResourceError::Conflict}});
  // A page row inside a reply keeps the explicit nulls of a summary, and `next` is null when there
  // is no further cursor.
  expect_round_trip(
      std::string(R"({"profile":"p","response":{"kind":"page","items":[{"id":"n1","revision":"3","title":"Ideas",)"
                  R"("pinned":false,"updated_at":"u","completed":null,"due_date":null,"due_time":null,"status":null,)"
                  R"("assignee":null,"origin":null,"context":null,"sort_key":null,"work":null}],"next":null}})"),
      ResourceReply{"p", response::Page{{ResourceSummary{"n1", "3", "Ideas", false, "u", {}, {}, {}, {}, {}, {}, {}, {},
                                                         {}}},
                                        std::nullopt}});

  // Shared by the `applied` and `record` replies below, which must embed the same bytes. It also
  // shows the default task inside a draft, where the unset optional keys stay out but `due_date`
  // is null.
  const std::string record =
      R"({"id":"n1","revision":"9007199254740993","created_at":"c","updated_at":"u","trashed":false,)"
      R"("draft":{"title":"Idea","pinned":false,"content":{"kind":"task","details":{"list":null,"inbox":false,)"
      R"("priority":"none","steps":[],"completed_at":null,"deadline":null,"duration":null},"description":"",)"
      R"("completed":false,"due_date":null,"status":"open","assignee":"user","origin":"user"},"related":[]}})";
  expect_round_trip(std::string(R"({"profile":"p","response":{"kind":"applied","request_id":"r",)"
                                R"("applied_revision":"9007199254740993","record":)") +
                        record + "}}",
                    ResourceReply{"p", response::Applied{"r", "9007199254740993", stored_task()}});
  expect_round_trip(std::string(R"({"profile":"p","response":{"kind":"record","record":)") + record + "}}",
                    ResourceReply{"p", response::Record{stored_task()}});

  const std::string counts = R"({"inbox":1,"today":0,"overdue":0,"upcoming":0,"all":1,"completed":0,"trash":0})";
  // By position this sets the first count, `inbox`, and the fifth, `all`, to 1, matching the text
  // above.
  const TaskCounts one{1, 0, 0, 0, 1, 0, 0};
  const TaskList home{"l1", "Home", "2", 1, false};
  const std::string list = R"({"id":"l1","title":"Home","revision":"2","count":1,"deleted":false})";
  expect_round_trip(std::string(R"({"profile":"p","response":{"kind":"task_overview","lists":[)") + list +
                        R"(],"counts":)" + counts + "}}",
                    ResourceReply{"p", response::TaskOverview{{home}, one}});
  expect_round_trip(std::string(R"({"profile":"p","response":{"kind":"task_list_applied","request_id":"r","list":)") +
                        list + "}}",
                    ResourceReply{"p", response::TaskListApplied{"r", home}});
  // Empty collections are written as [], not left out. Being empty, they check the order of the
  // keys but not the form of the rows inside.
  expect_round_trip(std::string(R"({"profile":"p","response":{"kind":"task_page","lists":[],"metadata":[],)"
                                R"("items":[],"next":"c2","counts":)") +
                        counts + "}}",
                    ResourceReply{"p", response::TaskPage{{}, {}, {}, "c2", one}});

  // `profile` may be null, but a reply without a `response` is refused.
  EXPECT_EQ(refusal<ResourceReply>(R"({"profile":"p"})"), "missing field `response`");
  EXPECT_EQ(refusal<ResourceReply>(R"({"profile":"p","response":{"kind":"error","error":"Conflict"}})"),
            "unknown variant `Conflict`, expected one of `invalid`, `not_found`, `conflict`, `capacity`, "
            "`unavailable`, `outcome_unknown`");
}

// Only the call and the reply are added by hand. The types looked up below have to be reached
// through them, and an empty list of dangling references shows that nothing they refer to is left
// unregistered.
TEST(ResourceJson, RegistryEntries) {
  json::Registry r;
  r.add<ResourceCall>();
  r.add<ResourceReply>();
  EXPECT_TRUE(r.dangling_references().empty());
  EXPECT_TRUE(r.conflicts().empty());

  // `find` gives a pointer that is null for an unknown path, so each lookup is asserted before it
  // is used.
  const auto* call = r.find("nomvel_core::resources::ResourceCall");
  ASSERT_TRUE(call);
  // The registry holds declared names such as `ListTasks`, while the JSON tag for the same variant
  // is `list_tasks`. Renaming a variant in code therefore touches this list even if its tag is
  // kept.
  EXPECT_EQ(variant_names(*call),
            (std::vector<std::string>{"Acknowledge", "List", "ListTasks", "TaskOverview", "Get", "Mutate"}));
  // Index 3 is TaskOverview in the list just checked. The doc text is compared whole, including
  // the leading space and the line break, so rewording or rewrapping the documentation breaks this
  // test.
  EXPECT_EQ(call->variants[3].doc,
            " Navigation counts and lists without a page of rows, for refreshing\n totals after a write whose record "
            "the caller already holds.");
  // Records that the union is told apart by its `kind` key, the same key the reading tests depend
  // on.
  EXPECT_NE(std::find(call->attributes.begin(), call->attributes.end(), json::Attribute{"tag", "kind"}),
            call->attributes.end());

  const auto* intent = r.find("nomvel_core::resources::ResourceIntent");
  ASSERT_TRUE(intent);
  EXPECT_EQ(variant_names(*intent),
            (std::vector<std::string>{"CreateTaskList", "RenameTaskList", "DeleteTaskList", "Create",
                                      "PreserveArtifact", "Replace", "Trash", "Restore", "UpdateTask"}));
  // Index 8 is the last intent, UpdateTask. A variant inserted before it moves the index, so the
  // name list above and this number change together.
  EXPECT_EQ(intent->variants[8].doc,
            " Writes individual task properties onto the current revision, whatever\n it is, after checking the "
            "`expect` preconditions against it.");

  const auto* content = r.find("nomvel_core::resources::ResourceContent");
  ASSERT_TRUE(content);
  EXPECT_EQ(variant_names(*content), (std::vector<std::string>{"Note", "Task", "Object", "Media"}));
  std::vector<std::string> task_keys;
  // Index 1 is Task. The registered keys include those that are left out of the JSON when unset,
  // and their order is the order in which the full task is written.
  for (const auto& f : content->variants[1].fields) task_keys.push_back(f.name);
  EXPECT_EQ(task_keys, (std::vector<std::string>{"details", "description", "completed", "due_date", "due_time",
                                                 "status", "assignee", "origin", "context", "sort_key", "work"}));

  const auto* response = r.find("nomvel_core::resources::ResourceResponse");
  ASSERT_TRUE(response);
  EXPECT_EQ(variant_names(*response),
            (std::vector<std::string>{"Acknowledged", "Record", "Page", "TaskListApplied", "TaskPage",
                                      "TaskOverview", "Applied", "Error"}));
  const auto* record = r.find("nomvel_core::resources::ResourceRecord");
  ASSERT_TRUE(record);
  EXPECT_EQ(field_names(*record),
            (std::vector<std::string>{"id", "revision", "created_at", "updated_at", "trashed", "draft"}));
  // Index 1 is `revision`, following `id`.
  EXPECT_EQ(record->fields[1].doc, " Decimal string; never rounded through JavaScript's number type.");

  const auto* provenance = r.find("nomvel_core::resources::WorkObjectProvenance");
  ASSERT_TRUE(provenance);
  EXPECT_EQ(field_names(*provenance),
            (std::vector<std::string>{"objective", "execution", "artifact", "basis", "review"}));
  // The field type is a path into another namespace, `work`, and not one under `resources`.
  EXPECT_EQ(provenance->fields[4].type.to_string(), "nomvel_core::work::WorkOutputReview");
  // Types that only appear nested, such as the basis of a kept object, must be registered too; one
  // that is no longer reached from the call or the reply fails here under its own path.
  for (const char* path : {"nomvel_core::resources::WorkObjectBasis", "nomvel_core::resources::WorkObjectV1",
                           "nomvel_core::resources::MediaAssetV1", "nomvel_core::resources::ResourceDraft",
                           "nomvel_core::resources::ResourceCommand", "nomvel_core::resources::ResourceSummary",
                           "nomvel_core::resources::ResourceError", "nomvel_core::resources::ResourceKind"}) {
    EXPECT_NE(r.find(path), nullptr) << path;
  }
}

// ---- The store's own texts -------------------------------------------------------------------------------------

template <class T>
bool read_stored(std::string_view text, std::string& message) {
  // The persisted conventions are what set these cases apart from the earlier ones: an unknown key
  // is refused and not skipped.
  auto r = json::read<T>(text, nomvel::json::persisted);
  // The message is touched only on a refusal, so a caller can preset it with a marker for success.
  if (!r) message = r.error().message;
  return r.has_value();
}

// The function pointer hides the type being read, so one table can mix contents, drafts, steps,
// media and cursors. `message` is either the exact refusal or "(read)" for a text that must be
// accepted.
struct StoredCase {
  const char* text;
  bool (*read)(std::string_view, std::string&);
  const char* message;
};

// Refusals of an unknown key list the known ones, or say there are none, as for an imported origin
// with a `url`. Strictness does not extend to key order or nulls: a `kind` in last place and a
// null `width` are both read. The two cursor rows bracket the position tuple of eight: seven
// elements give a length error, while nine fill the tuple and leave trailing characters. Adding a
// field to one of these types changes the expected list in its row.
constexpr StoredCase kStoredCases[] = {
    {R"({"kind":"task","description":"d","completed":false,"colour":"red"})", &read_stored<ResourceContent>,
     "unknown field `colour`, expected one of `details`, `description`, `completed`, `due_date`, `due_time`, "
     "`status`, `assignee`, `origin`, `context`, `sort_key`, `work`"},
    {R"({"kind":"task","completed":false})", &read_stored<ResourceContent>, "missing field `description`"},
    {R"({"kind":"task","description":"d"})", &read_stored<ResourceContent>, "missing field `completed`"},
    {R"({"kind":"Note","document":{}})", &read_stored<ResourceContent>,
     "unknown variant `Note`, expected one of `note`, `task`, `object`, `media`"},
    {R"({"description":"d","completed":false,"kind":"task"})", &read_stored<ResourceContent>, "(read)"},
    {R"({"title":"t","pinned":false,"content":{"kind":"task","description":"d","completed":false},"related":[],)"
     R"("x":1})",
     &read_stored<ResourceDraft>, "unknown field `x`, expected one of `title`, `pinned`, `content`, `related`"},
    {R"({"id":"s1","title":"Step"})", &read_stored<TaskStep>, "missing field `completed`"},
    {R"({"list":null,"rank":1})", &read_stored<TaskDetails>,
     "unknown field `rank`, expected one of `list`, `inbox`, `priority`, `steps`, `completed_at`, `deadline`, "
     "`duration`"},
    {R"({"kind":"fetched","url":"https://a.example/"})", &read_stored<MediaOrigin>, "missing field `observed_at`"},
    {R"({"kind":"imported","url":"https://a.example/"})", &read_stored<MediaOrigin>,
     "unknown field `url`, there are no fields"},
    {R"({"version":1,"kind":"file","mime":"text/plain","bytes":3,"digest":"d","name":"a.txt",)"
     R"("origin":{"kind":"imported"},"width":null,"height":null})",
     &read_stored<MediaAssetV1>, "(read)"},
    {R"({"view":"today","today":"2024-05-02","search":"","position":[0,1,0,0,"m","2024-05-02","09:30"]})",
     &read_stored<Cursor>, "invalid length 7, expected a tuple of size 8"},
    {R"({"view":"today","list":null,"today":"2024-05-02","search":"","position":[0,1,0,0,"m","d","c","id",9]})",
     &read_stored<Cursor>, "trailing characters"},
};

TEST(ResourceJson, StoredTextsRefuseWhatTheirRecordDoesNotHave) {
  for (const StoredCase& c : kStoredCases) {
    // Set afresh for each case, so a refusal from the previous row cannot pass for the result of
    // this one.
    std::string message = "(read)";
    c.read(c.text, message);
    EXPECT_EQ(message, c.message) << c.text;
  }

  // A task body from before its later keys existed reads with their defaults.
  const auto old = json::read<ResourceContent>(R"({"kind":"task","description":"Call","completed":false})",
                                               nomvel::json::persisted);
  content::Task expected;
  expected.description = "Call";
  // The read result is compared directly with the value, so a refused text fails the check without
  // being dereferenced.
  EXPECT_EQ(old, ResourceContent{expected});
  // `width` is null and `height` is absent, and the strict reading accepts both. Writing then
  // drops `width`, so a null does not survive being read and written again.
  const auto file = json::read<MediaAssetV1>(
      R"({"version":1,"kind":"file","mime":"text/plain","bytes":3,"digest":"d","name":"a.txt",)"
      R"("origin":{"kind":"imported"},"width":null})",
      nomvel::json::persisted);
  ASSERT_TRUE(file) << file.error().to_string();
  EXPECT_EQ(file->width, std::nullopt);
  EXPECT_EQ(json::write(*file).find("width"), std::string::npos);
}

TEST(ResourceJson, TheTaskCursorKeepsTheLastRowsSortKey) {
  // The sort key holds four integers, then four strings that end with an id. The -1 shows that a
  // component may be negative, so these cannot become unsigned.
  const Cursor cursor{TaskView::Upcoming, "01J0000000000000000000000L", "2024-05-02", "call",
                      TaskSortKey{2, -1, 0, 1, "m", "2024-05-03", "09:30", "01J0000000000000000000000R"}};
  const std::string text = write_task_cursor_json(cursor);
  // The position is an array without names, so meaning rests on order alone. Reordering the
  // members of TaskSortKey would make a cursor written earlier read as a different place, without
  // a refusal where the types still fit.
  EXPECT_EQ(text, R"({"view":"upcoming","list":"01J0000000000000000000000L","today":"2024-05-02","search":"call",)"
                  R"("position":[2,-1,0,1,"m","2024-05-03","09:30","01J0000000000000000000000R"]})");
  EXPECT_EQ(json::read<Cursor>(text, nomvel::json::persisted), cursor);
  // Starts from the same cursor, so only the list differs. The text has no `list` key, and even
  // the strict reading takes that as no list.
  Cursor unlisted = cursor;
  unlisted.list.reset();
  EXPECT_EQ(json::read<Cursor>(R"({"view":"upcoming","today":"2024-05-02","search":"call",)"
                               R"("position":[2,-1,0,1,"m","2024-05-03","09:30","01J0000000000000000000000R"]})",
                               nomvel::json::persisted),
            unlisted);
}

// The receipt of a request is keyed by the SHA-256 of its text, so equal requests must give equal bytes and the
// order of the properties it sets is part of the request.
TEST(ResourceJson, RequestTextsAreStableForTheirDigest) {
  // Everything but `set` is fixed here, so a difference between two texts can only come from the
  // properties passed in. The parameter is taken by value, so moving it leaves the caller's vector
  // intact for the later calls.
  const auto request = [](std::vector<TaskField> set) {
    return ResourceCommand{1, kRequestId,
                           intent::UpdateTask{"01J0000000000000000000000T", std::move(set),
                                              {task_field::Status{TaskStatus::Open}}}};
  };
  // The schedule has a date but no time, and its `time` is written as null. Leaving the key out
  // would give different bytes, and so a different digest, for the same request.
  const std::vector<TaskField> set = {task_field::Title{"Call"}, task_field::Priority{TaskPriority::High},
                                      task_field::Schedule{"2024-05-02", std::nullopt}};
  const std::string text = write_resource_request_json(request(set));
  EXPECT_EQ(text, std::string(R"({"version":1,"request_id":")") + kRequestId +
                      R"(","intent":{"kind":"update_task","id":"01J0000000000000000000000T","set":[)"
                      R"({"field":"title","value":"Call"},{"field":"priority","value":"high"},)"
                      R"({"field":"schedule","date":"2024-05-02","time":null}],)"
                      R"("expect":[{"field":"status","value":"open"}]}})");
  // The second request is built from scratch, so equal digests show that the text depends on the
  // values and not on a particular object.
  EXPECT_EQ(work::sha256_hex(write_resource_request_json(request(set))), work::sha256_hex(text));
  // Swaps only the title and the priority. Sorting the properties before writing would make the
  // two texts equal and fail the next check.
  const std::vector<TaskField> reordered = {set[1], set[0], set[2]};
  EXPECT_NE(work::sha256_hex(write_resource_request_json(request(reordered))), work::sha256_hex(text));
}

}  // namespace
}  // namespace nomvel::core::resources
