/*
 * Pins the JSON form of the work records from both sides: a text is paired with the value it must
 * round trip with, or with the exact message that refuses it. Part records come first, then plan
 * proposals, then user edits, intents and receipts. Reading settles shape, names and integer
 * width, while limits on a plan's content are left to a separate proposal check that runs on the
 * value already read. Where messages are compared in full, texts and messages stand in parallel
 * lists joined by position, so both must keep the same order.
 */
#include <gtest/gtest.h>

#include <string>

#include "json_rows.hpp"
#include "nomvel/core/work/authoring_intents.hpp"
#include "nomvel/core/work/artifact_parts_json.hpp"
#include "nomvel/core/work/plan_json.hpp"

namespace nomvel::core::work {
namespace work_authoring_json_test {

using test_support::expect_round_trip;
using test_support::kRead;
using test_support::refusal;

// The three ids differ only in their last letter, so a command id and a work id written into each
// other's fields would show up in the compared text.
constexpr const char* kWork = "01J0000000000000000000000W";
constexpr const char* kQuestion = "01J0000000000000000000000Q";
constexpr const char* kCommand = "01J0000000000000000000000C";

TEST(PartRecords, ServiceAndReasonForms) {
  // An unset field is left out of the text altogether: the empty record is `{}`, and a host alone
  // carries no `connection` key, not even a null one.
  expect_round_trip(std::string("{}"), parts::WorkPartServiceV1{});
  expect_round_trip(std::string(R"({"host":"www.example.com"})"), parts::WorkPartServiceV1{"www.example.com", {}});
  expect_round_trip(std::string(R"({"host":"a.example","connection":"Linear"})"),
                    parts::WorkPartServiceV1{"a.example", "Linear"});
  expect_round_trip(std::string(R"("couldnt_read")"), parts::WorkPartReasonV1::CouldntRead);
  expect_round_trip(std::string(R"("blocked_by_check")"), parts::WorkPartReasonV1::BlockedByCheck);
  expect_round_trip(std::string(R"("no_answer")"), parts::WorkPartReasonV1::NoAnswer);
  const char* const messages[] = {
      "unknown variant `CouldntRead`, expected one of `couldnt_read`, `signed_out`, `blocked_by_check`, `not_found`, "
      "`site_error`, `no_answer`",
      "unknown variant `couldn't_read`, expected one of `couldnt_read`, `signed_out`, `blocked_by_check`, `not_found`, "
      "`site_error`, `no_answer`",
      "unknown variant `timeout`, expected one of `couldnt_read`, `signed_out`, `blocked_by_check`, `not_found`, "
      "`site_error`, `no_answer`",
  };
  // `at` moves once per pass, since the macro evaluates its arguments once. A text added here
  // needs its message at the same place in `messages`, or every later comparison is made against
  // the wrong one.
  for (std::size_t at = 0; const char* text : {R"("CouldntRead")", R"("couldn't_read")", R"("timeout")"}) {
    EXPECT_EQ(refusal<parts::WorkPartReasonV1>(text), messages[at++]) << text;
  }
}

// Two layers refuse a bad plan. Key 256 does not fit a u8 and fails while being read; key 64 fits,
// is read, and is turned down only by `validate_plan_proposal`.
TEST(PlanProposal, ReadsKeysAsBytesAndLeavesLimitsToTheCheck) {
  const std::string text =
      R"({"nodes":[{"key":0,"objective":"Find flights","dependencies":[],"outputs":[{"name":"Options",)"
      R"("description":"Three flights","review":"source_mapped_needs_review"}]},)"
      R"({"key":7,"objective":"Pick one","dependencies":[0],"outputs":[]}]})";
  // The second node has an empty output list and still reads, because how many outputs a node
  // needs is not a question for the reader.
  proposal::WorkPlanProposal expected{
      {{0, "Find flights", {}, {{"Options", "Three flights", WorkOutputReview::SourceMappedNeedsReview}}},
       {7, "Pick one", {0}, {}}}};
  expect_round_trip(text, expected);

  // Read, then refused by the proposal check: a key of 64, and one key on two nodes.
  for (const char* text : {
           R"({"nodes":[{"key":64,"objective":"a","dependencies":[],"outputs":[{"name":"n","description":"d",)"
           R"("review":"mechanical"}]}]})",
           R"({"nodes":[{"key":3,"objective":"a","dependencies":[],"outputs":[{"name":"n","description":"d",)"
           R"("review":"mechanical"}]},{"key":3,"objective":"b","dependencies":[],"outputs":[{"name":"n",)"
           R"("description":"d","review":"mechanical"}]}]})",
       }) {
    const auto read = json::read<proposal::WorkPlanProposal>(text, json::work_conventions);
    // This must be an ASSERT: the lines below dereference `read`.
    ASSERT_TRUE(read) << text;
    EXPECT_FALSE(proposal::validate_plan_proposal(*read)) << text;
    // Repairs just the faults named above and expects acceptance, which proves nothing else in the
    // text caused the refusal. In the first text key 64 becomes 63, the highest key shown to pass;
    // in the second, dropping the second node removes the duplicate of key 3.
    auto fixed = *read;
    fixed.nodes.resize(1);
    fixed.nodes[0].key = 63;
    EXPECT_TRUE(proposal::validate_plan_proposal(fixed)) << text;
  }

  // These rows never reach the proposal check. Note that a missing `outputs` key is refused
  // although an empty `outputs` list is read.
  const struct {
    const char* name;
    const char* text;
  } refused[] = {
      {"key 256", R"({"nodes":[{"key":256,"objective":"a","dependencies":[],"outputs":[]}]})"},
      {"dependency -1", R"({"nodes":[{"key":1,"objective":"a","dependencies":[-1],"outputs":[]}]})"},
      {"no outputs key", R"({"nodes":[{"key":1,"objective":"a","dependencies":[]}]})"},
      {"unknown review", R"({"nodes":[{"key":1,"objective":"a","dependencies":[],"outputs":[{"name":"n",)"
                         R"("description":"d","review":"Mechanical"}]}]})"},
      {"no nodes key", "{}"},
  };
  const char* const messages[] = {
      "invalid value: integer `256`, expected u8",
      "invalid value: integer `-1`, expected u8",
      "missing field `outputs`",
      "unknown variant `Mechanical`, expected one of `mechanical`, `source_mapped_needs_review`, `user_acceptance`",
      "missing field `nodes`",
  };
  for (std::size_t at = 0; const auto& row : refused)
    EXPECT_EQ(refusal<proposal::WorkPlanProposal>(row.text), messages[at++]) << row.name;
}

// Edits and intents carry their case in a `kind` tag beside the fields, in snake case. An edit
// intent nests one tagged object inside another, so each level has its own `kind`.
TEST(AuthoringRecords, EditsIntentsAndReceipts) {
  using namespace authoring;
  const auto question = ids::WorkQuestionId::parse_canonical(kQuestion).value();
  const auto work = ids::WorkId::parse_canonical(kWork).value();
  // A revision is written as a JSON string, `"12"`, not as a number; the texts below depend on
  // that.
  const auto revision = WorkRevision::from_value(12).value();

  expect_round_trip(std::string(R"({"kind":"archive"})"), WorkUserEdit{user_edit::Archive{}});
  expect_round_trip(std::string(R"({"kind":"compact_history"})"), WorkUserEdit{user_edit::CompactHistory{}});
  expect_round_trip(std::string(R"({"kind":"open_question","prompt":"Which day?","options":[]})"),
                    WorkUserEdit{user_edit::OpenQuestion{"Which day?", {}}});
  expect_round_trip(std::string(R"({"kind":"answer_question","id":")") + kQuestion + R"(","answer":"Friday"})",
                    WorkUserEdit{user_edit::AnswerQuestion{question, "Friday"}});
  expect_round_trip(std::string(R"({"kind":"replace_draft","proposal":{"nodes":[]}})"),
                    WorkUserEdit{user_edit::ReplaceDraft{}});
  // The tag may stand after the fields.
  EXPECT_EQ(json::read<WorkUserEdit>(R"({"objective":"Plan a trip","kind":"set_objective"})", json::work_conventions),
            WorkUserEdit{user_edit::SetObjective{"Plan a trip"}});

  expect_round_trip(std::string(R"({"kind":"edit","work":")") + kWork +
                        R"(","expected_revision":"12","edit":{"kind":"dismiss_question","id":")" + kQuestion + R"("}})",
                    authoring::WorkAuthoringIntent{authoring::authoring_intent::Edit{work, revision, user_edit::DismissQuestion{question}}});
  expect_round_trip(std::string(R"({"kind":"delete","work":")") + kWork + R"(","expected_revision":"12"})",
                    authoring::WorkAuthoringIntent{authoring::authoring_intent::Delete{work, revision}});

  const struct {
    const char* name;
    std::string text;
  } refused_edits[] = {
      {"no kind", R"({"objective":"x"})"},
      {"declared case", R"({"kind":"Archive"})"},
      {"open question without options", R"({"kind":"open_question","prompt":"Which day?"})"},
      {"option not text", R"({"kind":"open_question","prompt":"p","options":[1]})"},
      {"question id not canonical", R"({"kind":"dismiss_question","id":"q1"})"},
  };
  // The parentheses hold two adjacent literals together as one message. A comma between them would
  // make two entries and shift the messages after it by one row.
  const char* const messages[] = {
      "missing field `kind`",
      ("unknown variant `Archive`, expected one of `set_objective`, `open_question`, `answer_question`, "
       "`dismiss_question`, `replace_draft`, `archive`, `restore`, `compact_history`"),
      "missing field `options`",
      "invalid type: integer `1`, expected a string",
      "invalid WorkQuestionId",
  };
  for (std::size_t at = 0; const auto& row : refused_edits)
    EXPECT_EQ(refusal<WorkUserEdit>(row.text), messages[at++]) << row.name;

  // Input that is not an object is refused whatever it holds, even the bare string of a case
  // without fields. Only the part of the message that names the type is compared, so the rest of
  // the wording is free to change.
  EXPECT_NE(refusal<WorkUserEdit>(R"("archive")").find("internally tagged enum WorkUserEdit"), std::string::npos);
  EXPECT_NE(refusal<WorkUserEdit>("7").find("internally tagged enum WorkUserEdit"), std::string::npos);
  EXPECT_NE(refusal<authoring::WorkAuthoringIntent>("null").find("internally tagged enum WorkAuthoringIntent"),
            std::string::npos);
  // `create` is not among the edit kinds listed above, so the nested edit makes the whole intent
  // fail. Comparing with `kRead` asks only that the text is refused, without fixing the message.
  EXPECT_NE(refusal<authoring::WorkAuthoringIntent>(std::string(R"({"kind":"edit","work":")") + kWork +
                                         R"(","expected_revision":"12","edit":{"kind":"create","objective":"x"}})"),
            kRead);

  const WorkAuthoringReceipt receipt{ids::WorkCommandId::parse_canonical(kCommand).value(), work, revision, false};
  expect_round_trip(std::string(R"({"command":")") + kCommand + R"(","work":")" + kWork +
                        R"(","applied_revision":"12","deleted":false})",
                    receipt);
  // Leaving out `deleted` is an error; it is not taken to mean false.
  EXPECT_NE(refusal<WorkAuthoringReceipt>(std::string(R"({"command":")") + kCommand + R"(","work":")" + kWork +
                                          R"(","applied_revision":"12"})"),
            kRead);
}

}  // namespace
}  // namespace nomvel::core::work
