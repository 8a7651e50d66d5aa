/*
 * Runs JSON texts through the reader and writer of the Work intents and of the user's state on an
 * artifact, and pins both the accepted forms and the exact refusal messages. Placeholders such as
 * $EXEC stand for fixed identifiers; expand fills them in where a test calls the reader or
 * compares text itself, and the same constants build the expected values. The reads shown here use
 * json::work_conventions. A small enclosing record is declared first, so that one test can reach
 * an intent through a second tagged union. The tests share no mutable state and may run in any
 * order.
 */
#include <gtest/gtest.h>

#include "nomvel/core/identifier_json.hpp"
#include "nomvel/core/work/intents.hpp"
#include "nomvel/json/declare.hpp"
#include "work/record_rows.hpp"

namespace nomvel::core::work::runtime {

// An enclosing record read the way a front-end Work command is: a tagged record whose tag may come after its
// other members, so that it is buffered before the intent inside it is read.
namespace test_envelope {
// The intent is itself a tagged union inside a tagged record, so two members called "kind" exist
// at different depths and must not be mixed up.
struct Command {
  std::uint16_t version = 0;
  WorkRuntimeIntent intent;
};
using Envelope = std::variant<Command>;
// Tells the JSON library how an Envelope is read. The tag sits among the record's own members
// under "kind", and snake case turns the variant name Command into the text "command". Both
// members are required.
NOMVEL_JSON_TYPE(Envelope) {
  // Built on the first call and kept for the life of the program, so the reference returned below
  // stays valid.
  static const auto& decl = json::tagged_union<Envelope>("test", "Envelope", {}, json::Tagging::internal("kind"))
                                .rename_all(json::Rename::SnakeCase)
                                .variant<Command>("Command", {},
                                                  json::fields<Command>()
                                                      .field("version", &Command::version, json::required)
                                                      .field("intent", &Command::intent, json::required))
                                .build();
  return decl;
}
}  // namespace test_envelope

namespace work_intents_test {

using namespace test_ids;

// A row's second text is given where the written form differs from the one read; nullptr stands
// where the text is already in written form. Two rules show up in the differing rows: a for_run of
// false is read but left out when written, and members sent in another order come back with "kind"
// first and the rest in declared order.
TEST(WorkRuntimeIntent, RowsReadAndWriteBack) {
  expect_rows<WorkRuntimeIntent>({
      {R"({"kind":"cancel","execution":"$EXEC"})", nullptr},
      {R"({"kind":"cancel","execution":"$EXEC","intervention":{"kind":"human_takeover"}})", nullptr},
      {R"({"kind":"approve_step","execution":"$EXEC","step":"$STEP","approve":true})", nullptr},
      {R"({"kind":"approve_step","execution":"$EXEC","step":"$STEP","approve":false,"for_run":false})",
       R"({"kind":"approve_step","execution":"$EXEC","step":"$STEP","approve":false})"},
      {R"({"kind":"approve_step","execution":"$EXEC","step":"$STEP","approve":true,"for_run":true})", nullptr},
      {R"({"step":"$STEP","for_run":true,"execution":"$EXEC","approve":true,"kind":"approve_step"})",
       R"({"kind":"approve_step","execution":"$EXEC","step":"$STEP","approve":true,"for_run":true})"},
      {R"({"kind":"read_public","scope":{"provider":"native","model":"m-1","query":"rust json"},"limits":@LIMITS})",
       nullptr},
      {R"({"kind":"review_artifact","execution":"$EXEC","artifact":"$ARTIFACT","decision":"rejected"})", nullptr},
      {R"({"kind":"acknowledge_interruption","execution":"$EXEC"})", nullptr},
      {R"({"kind":"begin_agent","grant":{"provider":"browser","model":"m","max_turns":8,"max_steps":24,)"
       R"("browse_hops":2,"folders":["/home/p/src"],"private":true},"limits":@LIMITS})",
       nullptr},
      {R"({"kind":"answer_step","execution":"$EXEC","step":"$STEP","answer":"The blue one"})", nullptr},
      {R"({"kind":"answer_step","execution":"$EXEC","step":"$STEP","answer":"Blue","choice":2})", nullptr},
      {R"({"text":"Only flights before noon","execution":"$EXEC","kind":"steer"})",
       R"({"kind":"steer","execution":"$EXEC","text":"Only flights before noon"})"},
      {R"({"kind":"approve","spec":{"plan_revision":"3","limits":@LIMITS,"nodes":[{"node":"$NODE","parent":null,)"
       R"("capability":{"kind":"synthesize"},"limits":@LIMITS}],"request":"Compare three laptops"}})",
       nullptr},
  });
}

// A round trip alone would not notice two members swapped in both directions, so these cases
// compare the parsed value with one built by hand.
TEST(WorkRuntimeIntent, FieldsLandInTheirVariant) {
  auto cancel =
      json::read<WorkRuntimeIntent>(expand(R"({"kind":"cancel","execution":"$EXEC"})"), json::work_conventions);
  ASSERT_TRUE(cancel);
  // No "intervention" key was sent, so the second member must be empty rather than some default
  // intervention.
  EXPECT_EQ(*cancel, WorkRuntimeIntent(intent::Cancel{*ids::WorkExecutionId::read_text(kExecution), std::nullopt}));

  auto approve = json::read<WorkRuntimeIntent>(
      expand(R"({"kind":"approve_step","execution":"$EXEC","step":"$STEP","approve":true})"), json::work_conventions);
  ASSERT_TRUE(approve);
  // The last member is for_run. The text above does not carry it, so false here checks the
  // default, while true comes from "approve".
  const intent::ApproveStep expected{*ids::WorkExecutionId::read_text(kExecution),
                                     *ids::WorkStepId::read_text(kStep), true, false};
  EXPECT_EQ(*approve, WorkRuntimeIntent(expected));

  auto review = json::read<WorkRuntimeIntent>(
      expand(R"({"kind":"review_artifact","execution":"$EXEC","artifact":"$ARTIFACT","decision":"accepted"})"),
      json::work_conventions);
  ASSERT_TRUE(review);
  // Must hold before the std::get calls below, which throw when the variant holds another
  // alternative. ASSERT ends the test at this point instead.
  ASSERT_TRUE(std::holds_alternative<intent::ReviewArtifact>(*review));
  EXPECT_EQ(std::get<intent::ReviewArtifact>(*review).artifact, *ids::WorkArtifactId::read_text(kArtifact));
  EXPECT_EQ(std::get<intent::ReviewArtifact>(*review).decision, WorkArtifactDecision::Accepted);
}

// The messages are compared as written, including the order in which the known variants are
// listed, so adding, renaming or moving an intent means changing these rows too. Tags and
// decisions are matched by exact case: "ReadPublic" and "Accepted" are refused where "read_public"
// and "accepted" are read. An extra key is refused as well, as "reason" on a cancel shows.
TEST(WorkRuntimeIntent, Refusals) {
  expect_refused<WorkRuntimeIntent>({
      {R"("cancel")", R"(invalid type: string "cancel", expected internally tagged enum WorkRuntimeIntent)"},
      {R"({"kind":"ReadPublic","scope":{"provider":"native","model":"m","query":"q"},"limits":@LIMITS})",
       "unknown variant `ReadPublic`, expected one of `read_public`, `review_artifact`, `edit_artifact`, `approve`, "
       "`cancel`, `acknowledge_interruption`, `begin_agent`, `answer_step`, `steer`, `approve_step`"},
      {R"({"kind":"stop","execution":"$EXEC"})",
       "unknown variant `stop`, expected one of `read_public`, `review_artifact`, `edit_artifact`, `approve`, "
       "`cancel`, `acknowledge_interruption`, `begin_agent`, `answer_step`, `steer`, `approve_step`"},
      {R"({"execution":"$EXEC"})", "missing field `kind`"},
      {R"({"kind":"approve_step","execution":"$EXEC","step":"$STEP"})", "missing field `approve`"},
      {R"({"kind":"approve_step","execution":"$EXEC","step":"$STEP","approve":"yes"})",
       R"(invalid type: string "yes", expected a boolean)"},
      {R"({"kind":"steer","execution":"$EXEC"})", "missing field `text`"},
      {R"({"kind":"cancel","execution":"$EXEC","reason":"late"})",
       "unknown field `reason`, expected `execution` or `intervention`"},
      {R"({"kind":"review_artifact","execution":"$EXEC","artifact":"$ARTIFACT","decision":"Accepted"})",
       "unknown variant `Accepted`, expected `accepted` or `rejected`"},
  });
}

TEST(WorkRuntimeIntent, ReadInsideABufferedEnclosingRecord) {
  using test_envelope::Envelope;
  // The tag stands last, so the whole object is buffered before the intent is read.
  const std::string good = expand(R"({"version":1,"intent":{"execution":"$EXEC","kind":"cancel"},"kind":"command"})");
  // The inner object also has its tag last, so both levels must find "kind" after other members.
  auto read = json::read<Envelope>(good, json::work_conventions);
  ASSERT_TRUE(read) << read.error().message;
  // The inner "kind" picks Cancel and the outer one picks Command; the result equals the intent
  // that a direct read gives.
  EXPECT_EQ(std::get<test_envelope::Command>(*read).intent,
            WorkRuntimeIntent(intent::Cancel{*ids::WorkExecutionId::read_text(kExecution), std::nullopt}));

  // The same bad intent, a plain string, is tried with the outer tag last and then first, so the
  // refusal is checked for both member orders.
  for (const char* row : {R"({"version":1,"intent":"cancel","kind":"command"})",
                          R"({"kind":"command","version":1,"intent":"cancel"})"}) {
    const std::string got = refusal<Envelope>(row);
    // Looks for a part of the message that names the inner type, which leaves the words around it
    // free to differ.
    EXPECT_NE(got.find("expected internally tagged enum WorkRuntimeIntent"), std::string::npos) << row << ": " << got;
  }
}

// Both identifiers, the evidence list and the data's tag are present, so the one thing left to
// refuse is the body of the document.
TEST(WorkRuntimeIntent, EditedArtifactDataIsReadByItsKind) {
  // The edited data is read as the artifact data union: a document without its paragraphs is refused by its kind.
  EXPECT_EQ(refusal<WorkRuntimeIntent>(R"({"kind":"edit_artifact","execution":"$EXEC","artifact":"$ARTIFACT",)"
                                       R"("data":{"kind":"document"},"evidence":[]})"),
            "missing field `paragraphs`");
}

// Covers the difference between writing and reading an absent value: the writer puts null for both
// optional members, while the reader takes null or a missing key alike.
TEST(WorkArtifactUserState, DecisionAndEditedDataAreNullWhenNone) {
  WorkArtifactUserState state;
  state.artifact = *ids::WorkArtifactId::read_text(kArtifact);
  // The revision is a number in memory but decimal text in JSON, so 4 is written as "4" with
  // quotes.
  state.revision = *WorkRevision::from_value(4);
  const std::string undecided = expand(R"({"artifact":"$ARTIFACT","revision":"4","decision":null,)"
                                       R"("edited_data":null,"evidence":[]})");
  EXPECT_EQ(json::write(state), undecided);
  EXPECT_EQ(json::read<WorkArtifactUserState>(undecided, json::work_conventions), state);
  // Leaves out both optional keys and must give the same state as the text with nulls. The
  // evidence key stays, because an empty list still has to be sent.
  EXPECT_EQ(json::read<WorkArtifactUserState>(expand(R"({"artifact":"$ARTIFACT","revision":"4","evidence":[]})"),
                                              json::work_conventions),
            state);

  state.decision = WorkArtifactDecision::Rejected;
  // One citation, given as the extraction it points into and the number of a source. Unlike the
  // revision, source_id is written as a bare number.
  state.evidence = {{*ids::WorkArtifactId::read_text(kExtraction), 2}};
  const std::string decided = expand(R"({"artifact":"$ARTIFACT","revision":"4","decision":"rejected",)"
                                     R"("edited_data":null,"evidence":[{"extraction_id":"$EXTRACTION","source_id":2}]})");
  EXPECT_EQ(json::write(state), decided);
  EXPECT_EQ(json::read<WorkArtifactUserState>(decided, json::work_conventions), state);
}

// The second row has null for both optional members and still fails, because "evidence" may not be
// left out. A revision sent as the number 4 is refused although the text "4" is read. The source
// number is 16 bits wide, so 65535 is the largest that fits and 65536 is one too many.
TEST(WorkArtifactUserState, Refusals) {
  expect_refused<WorkArtifactUserState>({
      {R"({"artifact":"$ARTIFACT","revision":"4","decision":"Accepted","edited_data":null,"evidence":[]})",
       "unknown variant `Accepted`, expected `accepted` or `rejected`"},
      {R"({"artifact":"$ARTIFACT","revision":"4","decision":null,"edited_data":null})", "missing field `evidence`"},
      {R"({"artifact":"$ARTIFACT","revision":4,"evidence":[]})", "invalid type: integer `4`, expected a string"},
      {R"({"artifact":"$ARTIFACT","revision":"4","evidence":[{"extraction_id":"$EXTRACTION","source_id":65536}]})",
       "invalid value: integer `65536`, expected u16"},
      {R"({"artifact":"$ARTIFACT","revision":"4","evidence":[{"extraction_id":"$EXTRACTION"}]})",
       "missing field `source_id`"},
  });
}

}  // namespace
}  // namespace nomvel::core::work::runtime
