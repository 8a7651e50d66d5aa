// The stored forms of executions, plan nodes, questions, the Work snapshot, command intents and receipts: pinned
// bytes, the other forms the stored reading rules accept, refusals, the body and command caps with their digests,
// the checks of a loaded execution against its row, and legacy questions.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "nomvel/core/identifier_json.hpp"
#include "nomvel/core/work/artifact_parts_json.hpp"
#include "nomvel/core/work/bodies.hpp"
#include "nomvel/core/work/check.hpp"
#include "nomvel/core/work/plan_json.hpp"
#include "nomvel/core/work/steps_json.hpp"
#include "work/record_rows.hpp"

namespace nomvel::core::work {
namespace plan_records_test {

using namespace test_ids;
using runtime::WorkExecutionFact;

// This text serves twice: as the short form in the golden table and as the expected output of the
// first row of other forms. It shows what the writer puts out for an execution with little in it:
// a null parent and the empty provider_evidence and user_artifacts lists are written, while steps,
// accounts, parts, inputs, title and intervention are left out when they hold nothing.
constexpr const char* kWorkedExample =
    R"({"authorization":"reviewed_plan","id":"$EXEC","approved_revision":"3","spec":{"plan_revision":"2",)"
    R"("limits":@LIMITS,"nodes":[{"node":"$NODE","parent":null,"capability":{"kind":"public_search",)"
    R"("scope":{"provider":"open_ai","model":"m","query":"rome trains"}},"limits":@LIMITS}]},"status":"approved",)"
    R"("attempts":[],"artifacts":[],"provider_evidence":[],"user_artifacts":[]})";

// Each row gives a name, a function that reads a text and writes it back, a rich value and a
// sparse one. The values also show how little reading checks beyond form: a node may name itself
// as parent or dependency, two attempts may share an identifier, and approved_revision may be
// 9223372036854775807 beside plan_revision 1. Revisions are written as strings, which keeps that
// largest signed 64-bit value exact for JSON readers that hold numbers as doubles.
const GoldenRow kGolden[] = {
    {"WorkExecutionFact", &stored_rewrite<WorkExecutionFact>,
     R"({"authorization":"user_directed_agent","id":"$EXEC","approved_revision":"9223372036854775807",)"
     R"("spec":{"plan_revision":"1","limits":@LIMITS,"nodes":[{"node":"$NODE","parent":"$NODE",)"
     R"("capability":{"kind":"synthesize"},"limits":@LIMITS}],"request":"Plan a trip"},"status":"needs_review",)"
     R"("attempts":[{"id":"$ATTEMPT","node":"$NODE","status":"outcome_unknown","usage":null},)"
     R"({"id":"$ATTEMPT","node":"$NODE","status":"succeeded","usage":{"model_tokens":1,"cost_micro_usd":2,)"
     R"("operations":3,"accounting":"exact"}}],)"
     R"("artifacts":[{"version":1,"id":"$ARTIFACT","execution":"$EXEC","node":"$NODE","attempt":"$ATTEMPT",)"
     R"("output":"answer","title":"Trains","data":{"kind":"answer","markdown":"Take the 9:10"},"evidence":[],)"
     R"("review":"mechanical","presentation":"automatic"}],)"
     R"("provider_evidence":[],"folder_approvals":[{"root":"/home/p","at":"1712345678"}],)"
     R"("user_artifacts":[{"artifact":"$ARTIFACT","revision":"1","decision":"accepted","edited_data":null,)"
     R"("evidence":[]}],"intervention":{"kind":"human_takeover"},)"
     R"("steps":[{"id":"$STEP","turn":1,"kind":{"kind":"finish","title":"Rome"},"status":"succeeded",)"
     R"("measurements":{"wall_millis":1,"decision_calls":0,"emulation_calls":0,"planner_calls":0,)"
     R"("native_actions":0,"model_tokens":0,"cost_micro_usd":0,"cost_basis":"exact"}}],)"
     R"("accounts":[{"host":"mail.example.com","pages_used":1,"pages":3}],)"
     R"("parts":[{"id":"$STEP","title":"","helper":"research","goal":"","state":"planned"}],)"
     R"("inputs":[{"kind":"skill","label":"Travel"}],"title":"Rome"})",
     kWorkedExample},
    {"WorkPlanNode", &stored_rewrite<WorkPlanNode>,
     R"({"id":"$NODE","objective":"Find trains","dependencies":["$NODE"],"outputs":[{"name":"answer",)"
     R"("description":"Times","review":"user_acceptance"}]})",
     R"({"id":"$NODE","objective":"","dependencies":[],"outputs":[]})"},
    {"WorkQuestion", &stored_rewrite<WorkQuestion>,
     R"({"basis_revision":"4","objective_revision":"2","state":"active","author":"primary_agent",)"
     R"("answer_author":null,"id":"$QUESTION","prompt":"When?","options":["May","June"],"answer":null})",
     R"({"basis_revision":null,"objective_revision":null,"state":"answered","author":"legacy_unknown",)"
     R"("answer_author":"user","id":"$QUESTION","prompt":"","options":[],"answer":"May"})"},
    {"WorkSnapshot", &stored_rewrite<WorkSnapshot>,
     R"({"lifecycle":"archived","objective_revision":"2","context_revision":"3","objective_author":"primary_agent",)"
     R"("schema_version":2,"id":"$WORK","profile":"$PROFILE","revision":"5","objective":"Trip",)"
     R"("status":"plan_ready","plan":{"author":"user","revision":"5","basis_revision":"3","draft":{"id":"$PLAN",)"
     R"("nodes":[{"id":"$NODE","objective":"o","dependencies":[],"outputs":[]}]}},"questions":[{)"
     R"("basis_revision":"1","objective_revision":"1","state":"dismissed","author":"user","answer_author":null,)"
     R"("id":"$QUESTION","prompt":"p","options":[],"answer":null}]})",
     "@WORKDOC"},
    {"WorkCommandReceipt", &stored_rewrite<runtime::WorkCommandReceipt>,
     R"({"command":"$COMMAND","applied_revision":"9223372036854775807","execution":"$EXEC"})",
     R"({"command":"$COMMAND","applied_revision":"1","execution":"$EXEC"})"},
    {"WorkAuthoringReceipt", &stored_rewrite<authoring::WorkAuthoringReceipt>,
     R"({"command":"$COMMAND","work":"$WORK","applied_revision":"7","deleted":true})",
     R"({"command":"$COMMAND","work":"$WORK","applied_revision":"1","deleted":false})"},
    {"WorkRuntimeIntent", &stored_rewrite<runtime::WorkRuntimeIntent>,
     R"({"kind":"approve_step","execution":"$EXEC","step":"$STEP","approve":true,"for_run":true})",
     R"({"kind":"cancel","execution":"$EXEC"})"},
};

// Key order and the choice between null, an empty list and a left-out key all belong to the pinned
// form. A writer that reorders fields yields equal JSON but different bytes, and fails here.
TEST(PlanRecords, FullAndMinimalValuesKeepTheirBytes) {
  expect_golden(kGolden);
}

// Each row holds an accepted input and the text it is rewritten to. A missing authorization
// becomes reviewed_plan, a missing parent, usage or answer becomes null, and missing evidence
// lists become []. Keys may come in another order, a variant may be spelled {"answered":null}, and
// a struct may be an array of its fields in order, so ["$NODE","o",[],[]] is a whole plan node. In
// the last row for_run is dropped because false is its default.
const ReadRow kOtherForms[] = {
    {&stored_rewrite<WorkExecutionFact>,
     R"({"id":"$EXEC","approved_revision":"3","spec":{"plan_revision":"2","limits":@LIMITS,"nodes":[{"node":"$NODE",)"
     R"("capability":{"kind":"public_search","scope":{"provider":"open_ai","model":"m","query":"rome trains"}},)"
     R"("limits":@LIMITS}]},"status":"approved","attempts":[],"artifacts":[]})",
     kWorkedExample},
    {&stored_rewrite<runtime::WorkAttemptFact>, R"({"id":"$ATTEMPT","node":"$NODE","status":"running"})",
     R"({"id":"$ATTEMPT","node":"$NODE","status":"running","usage":null})"},
    {&stored_rewrite<WorkQuestion>,
     R"({"basis_revision":"4","objective_revision":"2","state":"active","author":"primary_agent","id":"$QUESTION",)"
     R"("prompt":"When?","options":["May"]})",
     R"({"basis_revision":"4","objective_revision":"2","state":"active","author":"primary_agent",)"
     R"("answer_author":null,"id":"$QUESTION","prompt":"When?","options":["May"],"answer":null})"},
    {&stored_rewrite<WorkQuestion>,
     R"({"state":{"answered":null},"author":"user","id":"$QUESTION","prompt":"p","options":[],"answer":"a",)"
     R"("answer_author":"user"})",
     R"({"basis_revision":null,"objective_revision":null,"state":"answered","author":"user","answer_author":"user",)"
     R"("id":"$QUESTION","prompt":"p","options":[],"answer":"a"})"},
    {&stored_rewrite<WorkPlanNode>, R"(["$NODE","o",[],[]])",
     R"({"id":"$NODE","objective":"o","dependencies":[],"outputs":[]})"},
    {&stored_rewrite<runtime::WorkRuntimeIntent>,
     R"({"kind":"approve_step","execution":"$EXEC","step":"$STEP","approve":false,"for_run":false})",
     R"({"kind":"approve_step","execution":"$EXEC","step":"$STEP","approve":false})"},
};

// Reading is wider than writing: the inputs differ in shape, but a record that is loaded and
// stored again ends up in the single form the golden table pins.
TEST(PlanRecords, OtherStoredFormsAreWrittenInTheOneForm) {
  expect_rows(kOtherForms);
}

// Most rows break one rule in an input that is otherwise acceptable, so the message can only come
// from that rule. Revisions must be strings without a leading zero and above zero: 2, "02" and "0"
// are all refused. Where several fields are missing, the first in field order is named, as
// objective_revision is for the snapshot. In ["1"] the lone element is a valid basis_revision, so
// the refusal is about length 1 against the question's 9 fields.
const RefusalRow kRefusals[] = {
    {&stored_refusal<WorkExecutionFact>, R"({"id":"$EXEC","approved_revision":"3","spec":{"plan_revision":2,)"
                                         R"("limits":@LIMITS,"nodes":[]},"status":"approved","attempts":[],)"
                                         R"("artifacts":[]})",
     "invalid type: integer `2`, expected a string"},
    {&stored_refusal<WorkExecutionFact>, R"({"id":"$EXEC","approved_revision":"3","spec":{"plan_revision":"02",)"
                                         R"("limits":@LIMITS,"nodes":[]},"status":"approved","attempts":[],)"
                                         R"("artifacts":[]})",
     "invalid Work revision"},
    {&stored_refusal<WorkExecutionFact>, R"({"id":"$EXEC","approved_revision":"3","spec":{"plan_revision":"0",)"
                                         R"("limits":@LIMITS,"nodes":[]},"status":"approved","attempts":[],)"
                                         R"("artifacts":[]})",
     "invalid Work revision"},
    {&stored_refusal<WorkExecutionFact>, R"({"id":"$EXEC","approved_revision":"3","spec":@SPEC,"status":"approved",)"
                                         R"("attempts":[]})",
     "missing field `artifacts`"},
    {&stored_refusal<WorkExecutionFact>, R"({"id":"$EXEC","approved_revision":"3","spec":@SPEC,"status":"done",)"
                                         R"("attempts":[],"artifacts":[]})",
     "unknown variant `done`, expected one of `approved`, `running`, `cancel_requested`, `completed`, "
     "`needs_review`, `cancelled`, `failed`, `interrupted`"},
    {&stored_refusal<WorkExecutionFact>, R"({"authorization":"user","id":"$EXEC","approved_revision":"3",)"
                                         R"("spec":@SPEC,"status":"approved","attempts":[],"artifacts":[]})",
     "unknown variant `user`, expected one of `reviewed_plan`, `user_directed_public_read`, `user_directed_agent`"},
    {&stored_refusal<WorkExecutionFact>, R"({"id":"exec","approved_revision":"3","spec":@SPEC,"status":"approved",)"
                                         R"("attempts":[],"artifacts":[]})",
     "invalid WorkExecutionId"},
    {&stored_refusal<WorkExecutionFact>, R"({@FACTKEYS,"note":"x"})",
     "unknown field `note`, expected one of `authorization`, `id`, `approved_revision`, `spec`, `status`, "
     "`attempts`, `artifacts`, `provider_evidence`, `file_evidence`, `command_evidence`, `folder_approvals`, "
     "`user_artifacts`, `intervention`, `steps`, `accounts`, `parts`, `inputs`, `title`, `page_evidence`"},
    {&stored_refusal<runtime::WorkAttemptFact>, R"({"id":"$ATTEMPT","node":"$NODE","status":"pending"})",
     "unknown variant `pending`, expected one of `running`, `succeeded`, `failed`, `cancelled`, `outcome_unknown`"},
    {&stored_refusal<runtime::WorkCommandReceipt>, R"({"command":"$COMMAND","applied_revision":7,"execution":"$EXEC"})",
     "invalid type: integer `7`, expected a string"},
    {&stored_refusal<authoring::WorkAuthoringReceipt>, R"({"command":"$COMMAND","work":"$WORK","applied_revision":"7"})",
     "missing field `deleted`"},
    {&stored_refusal<WorkQuestion>, R"({"basis_revision":"0","state":"active","author":"user","id":"$QUESTION",)"
                                    R"("prompt":"p","options":[]})",
     "invalid Work revision"},
    {&stored_refusal<WorkQuestion>, R"({"state":"active","author":"user","id":"$QUESTION","prompt":"p"})",
     "missing field `options`"},
    {&stored_refusal<WorkQuestion>, R"({"state":"Active","author":"user","id":"$QUESTION","prompt":"p","options":[]})",
     "unknown variant `Active`, expected one of `active`, `answered`, `superseded`, `dismissed`"},
    {&stored_refusal<WorkQuestion>, R"({"state":"active","author":"agent","id":"$QUESTION","prompt":"p","options":[]})",
     "unknown variant `agent`, expected one of `user`, `primary_agent`, `other_agent`, `legacy_unknown`"},
    // Authors read only by their JSON names, never by the variant's own.
    {&stored_refusal<WorkAuthor>, R"("PrimaryAgent")",
     "unknown variant `PrimaryAgent`, expected one of `user`, `primary_agent`, `other_agent`, `legacy_unknown`"},
    {&stored_refusal<WorkPlanRevision>,
     R"({"author":"PrimaryAgent","revision":"3","basis_revision":"2","draft":{"id":"$PLAN","nodes":[]}})",
     "unknown variant `PrimaryAgent`, expected one of `user`, `primary_agent`, `other_agent`, `legacy_unknown`"},
    {&stored_refusal<WorkQuestion>,
     R"({"state":"active","author":"user","id":"01j9zq0000000000000000qst1","prompt":"p","options":[]})",
     "invalid WorkQuestionId"},
    {&stored_refusal<WorkPlanNode>, R"({"id":"$NODE","objective":"o","dependencies":[]})", "missing field `outputs`"},
    {&stored_refusal<WorkPlanNode>, R"(["$NODE","o"])", "invalid length 2, expected struct WorkPlanNode with 4 elements"},
    {&stored_refusal<WorkPlanNode>, R"({"id":"$NODE","objective":"o","dependencies":["n"],"outputs":[]})",
     "invalid WorkPlanNodeId"},
    {&stored_refusal<WorkPlanNode>, R"({"id":"$NODE","objective":"o","dependencies":[],"outputs":[],"x":1})",
     "unknown field `x`, expected one of `id`, `objective`, `dependencies`, `outputs`"},
    {&stored_refusal<WorkQuestion>, R"(["1"])", "invalid length 1, expected struct WorkQuestion with 9 elements"},
    {&stored_refusal<WorkQuestion>, R"("q")", R"(invalid type: string "q", expected struct WorkQuestion)"},
    {&stored_refusal<WorkExecutionFact>, "7", "invalid type: integer `7`, expected struct WorkExecutionFact"},
    {&stored_refusal<WorkSnapshot>, R"({"lifecycle":"active"})", "missing field `objective_revision`"},
};

// The whole message has to match, including the list of expected names and its order. Adding,
// renaming or reordering a field or variant of these types therefore changes the expected text
// here.
TEST(PlanRecords, RefusalsNameWhatFailed) {
  for (const auto& row : kRefusals) {
    // The row holds a constant string, so the placeholder is replaced in a copy.
    std::string in = row.in;
    // This has to run before the refusal function gets the text, because the replacement itself
    // brings in $EXEC and @SPEC, which still need expanding. It supplies the keys an execution
    // cannot do without, leaving the unknown key note as the only thing wrong.
    replace_all(in, "@FACTKEYS",
                R"("id":"$EXEC","approved_revision":"3","spec":@SPEC,"status":"approved","attempts":[],)"
                R"("artifacts":[])");
    // The message goes through expand as well, so a row may use the same placeholders on both
    // sides.
    EXPECT_EQ(row.refusal(in), expand(row.message)) << row.in;
  }
}

// Builds a node whose JSON length can be set to the byte. The letter a takes one byte and needs no
// escape, so each unit of the argument adds exactly one byte to the written body; a quote or a
// non-ASCII letter would break that sum.
WorkPlanNode node_with_objective(std::size_t bytes) {
  return WorkPlanNode{*ids::WorkPlanNodeId::read_text(kNode), std::string(bytes, 'a'), {}, {}};
}

TEST(PlanRecords, BodiesAreCappedAtTheirLimit) {
  // The frame is the written size of the node with an empty objective: braces, keys, identifier
  // and empty lists. Measuring it keeps the test right if the node's fixed part changes length.
  const std::size_t frame = json::write(node_with_objective(0)).size();
  // Frame plus filler comes to exactly kWorkBodyBytes, which shows that the limit itself is still
  // allowed.
  const auto at_limit = encode_work_body(node_with_objective(kWorkBodyBytes - frame));
  ASSERT_TRUE(at_limit);
  // The literal pins the cap at 128 * 1024 bytes. Without it, changing kWorkBodyBytes would move
  // both sides of the test together and go unnoticed.
  EXPECT_EQ(at_limit->size(), 131072u);
  // One more filler byte makes 131073, the first refused size.
  EXPECT_EQ(encode_work_body(node_with_objective(kWorkBodyBytes - frame + 1)).error(), WorkBodyFault::TooLong);

  WorkQuestion question;
  question.id = *ids::WorkQuestionId::read_text(test_ids::kQuestion);
  // The prompt alone fills the cap, so the keys and quotes around it push the body over. This
  // shows that the cap holds for questions as well as nodes.
  question.prompt = std::string(kWorkBodyBytes, 'q');
  EXPECT_EQ(encode_work_body(question).error(), WorkBodyFault::TooLong);
}

TEST(PlanRecords, CommandDigestsCoverTheExactText) {
  // Wraps an objective in the create variant of the authoring intent, so that the commands
  // compared below differ in the objective and nothing else.
  const auto create = [](std::string objective) {
    return WorkAuthoringIntent{authoring_intent::Create{std::move(objective)}};
  };
  const auto trip = work_command_text(create("Trip"));
  ASSERT_TRUE(trip);
  // The text is pinned before the digest because the digest depends on each byte of it: a space or
  // a swapped key would give the same command another digest.
  EXPECT_EQ(trip->text, R"({"kind":"create","objective":"Trip"})");
  // The digest is the SHA-256 of exactly those bytes.
  std::string digest_hex;
  // Turns the raw digest into lower-case hex, high four bits first. The first byte, 0xf1, gives f
  // from 0xf1 >> 4 and 1 from 0xf1 & 15, matching the start of the expected string.
  for (const std::uint8_t b : trip->digest) {
    digest_hex += "0123456789abcdef"[b >> 4];
    digest_hex += "0123456789abcdef"[b & 15];
  }
  // A fixed value catches a change of hash or of text that the comparison with sha256_hex on the
  // next line would miss, since both sides there would change alike.
  EXPECT_EQ(digest_hex, "f1329472273d7f4eb2b437ed62893b5a774afbba74d4d14cbdf53553badbb578");
  EXPECT_EQ(sha256_hex(trip->text), digest_hex);
  // Equal commands must give equal digests each time they are built, and one added character must
  // give another. A digest that took in a time or a counter would fail the first of these two
  // checks.
  EXPECT_EQ(work_command_text(create("Trip"))->digest, trip->digest);
  EXPECT_NE(work_command_text(create("Trip!"))->digest, trip->digest);

  // Commands have their own cap, kWorkIntentBytes, measured on the whole text and not on the
  // objective alone. The empty create command takes 32 bytes, so the longest objective accepted is
  // the cap less 32, and one byte more is TooLong.
  const std::size_t frame = json::write(create("")).size();
  EXPECT_TRUE(work_command_text(create(std::string(kWorkIntentBytes - frame, 'x'))));
  EXPECT_EQ(work_command_text(create(std::string(kWorkIntentBytes - frame + 1, 'x'))).error(), WorkBodyFault::TooLong);

  // The intent is read from its stored form, so the run command below is also shown to write back
  // the same object it was read from.
  auto cancel = json::read<runtime::WorkRuntimeIntent>(expand(R"({"kind":"cancel","execution":"$EXEC"})"),
                                                       json::persisted);
  ASSERT_TRUE(cancel);
  // A run command carries the revision it expects and its context, written without white space.
  const auto run = work_command_text(*WorkRevision::from_value(12), *cancel, std::nullopt);
  ASSERT_TRUE(run);
  // The run command is an array in fixed order: the expected revision as a string, the intent,
  // then the context, with null standing for no context. The null keeps the array at three places.
  EXPECT_EQ(run->text, expand(R"(["12",{"kind":"cancel","execution":"$EXEC"},null])"));
  EXPECT_EQ(sha256_hex(run->text).size(), 64u);
  // The expected revision is part of the hashed text, so the same cancel sent against revision 13
  // counts as a different command from the one sent against 12.
  EXPECT_NE(work_command_text(*WorkRevision::from_value(13), *cancel, std::nullopt)->digest, run->digest);
}

// One stored row to hold against the same execution fact. Each refused case departs from the
// accepted first one in a single respect, so the fault number tells which check caught it.
struct RowCase {
  const char* what;
  const char* execution_id;
  // A plain integer here, unlike the string in the JSON body. It can therefore hold 0, which no
  // revision may be; that row is reported as a revision mismatch, fault 1.
  std::int64_t plan_revision;
  const char* owner;
  // Both pairs count milliseconds, and each must span the fact's timeout exactly: 900 seconds is
  // 900000, so 1000 goes with 901000 and 5 with 900005. A millisecond more or less in either pair
  // gives fault 2. The span from INT64_MIN to INT64_MAX does not fit in a signed 64-bit integer,
  // and it too must come out as fault 2 rather than wrap into something accepted.
  std::int64_t approved_unix, expires_unix, approved_tick, expires_tick;
  // The numbers are the enumerator values: 0 for the identifier, 1 for the plan revision, 2 for
  // the expiry and 3 for the owner. Reordering WorkExecutionRowFault means renumbering the table.
  int fault;  // -1: accepted, else the WorkExecutionRowFault
};

// The fact: execution $EXEC, plan revision 2, a 900-second timeout.
const RowCase kRowCases[] = {
    {"in step", "$EXEC", 2, "$SESSION", 1000, 901000, 5, 900005, -1},
    {"other identifier", "$EXEC2", 2, "$SESSION", 1000, 901000, 5, 900005, 0},
    {"other plan revision", "$EXEC", 3, "$SESSION", 1000, 901000, 5, 900005, 1},
    {"plan revision zero", "$EXEC", 0, "$SESSION", 1000, 901000, 5, 900005, 1},
    {"Unix expiry off by one", "$EXEC", 2, "$SESSION", 1000, 901001, 5, 900005, 2},
    {"tick expiry off by one", "$EXEC", 2, "$SESSION", 1000, 901000, 5, 900004, 2},
    {"expiry wraps", "$EXEC", 2, "$SESSION", INT64_MIN, INT64_MAX, 5, 900005, 2},
    {"lower-case owner", "$EXEC", 2, "01j9zq0000000000000000sess", 1000, 901000, 5, 900005, 3},
    {"short owner", "$EXEC", 2, "01J9ZQ", 1000, 901000, 5, 900005, 3},
};

TEST(PlanRecords, ALoadedExecutionAgreesWithItsRow) {
  // The fact is read once and shared by all the cases, so only the row varies between them.
  auto fact = json::read<WorkExecutionFact>(expand("@FACT"), json::persisted);
  ASSERT_TRUE(fact) << fact.error().message;
  for (const auto& c : kRowCases) {
    // The row is filled by position, and its last four values follow one another as approval and
    // expiry on the Unix clock, then approval and expiry in ticks. Swapping two of them would
    // still compile.
    const WorkExecutionRow row{expand(c.execution_id), c.plan_revision, expand(c.owner), c.approved_unix,
                               c.expires_unix,         c.approved_tick, c.expires_tick};
    const auto checked = check_execution_row(*fact, row);
    // An accepted row is mapped to -1, which no fault uses, so one comparison covers both outcomes
    // and what names the failing case.
    EXPECT_EQ(checked ? -1 : static_cast<int>(checked.error()), c.fault) << c.what;
  }

  // The check works on body lengths alone. Sixteen equal shares add up to exactly
  // kWorkExecutionBodiesBytes, so this is the largest load accepted by count and by total at once.
  std::vector<std::size_t> sizes(16, kWorkExecutionBodiesBytes / 16);
  EXPECT_TRUE(check_execution_bodies(sizes));
  // One extra byte in one body takes the sum over the limit while the count stays at 16, so the
  // fault must be TooLarge.
  sizes.back() += 1;
  EXPECT_EQ(check_execution_bodies(sizes).error(), WorkExecutionsFault::TooLarge);
  // Seventeen bodies of one byte total only 17 bytes, far below the size limit, so the refusal can
  // only come from the count.
  sizes = std::vector<std::size_t>(17, 1);
  EXPECT_EQ(check_execution_bodies(sizes).error(), WorkExecutionsFault::TooMany);
}

TEST(PlanRecords, LegacyQuestionsBecomeSupersededHistory) {
  const auto answered = read_question_v1_json(expand(R"({"id":"$QUESTION","prompt":"p","options":["a"],"answer":"a"})"));
  ASSERT_TRUE(answered) << answered.error().message;
  // The version one reader returns the identifier as plain text, so the caller has to parse it and
  // pass the typed one in alongside the record.
  const auto id = *ids::WorkQuestionId::parse_canonical(answered->id);
  // An answered legacy question still ends as superseded, not answered. Its prompt, options and
  // answer are kept, the two revisions are null because the old form has none, and both author and
  // answer_author become legacy_unknown.
  EXPECT_EQ(json::write(superseded_legacy_question(id, *answered)),
            expand(R"({"basis_revision":null,"objective_revision":null,"state":"superseded",)"
                   R"("author":"legacy_unknown","answer_author":"legacy_unknown","id":"$QUESTION","prompt":"p",)"
                   R"("options":["a"],"answer":"a"})"));
  // A null answer is no answer: the question stays open and no one answered it.
  const auto open = read_question_v1_json(expand(R"({"id":"$QUESTION","prompt":"p","options":[],"answer":null})"));
  ASSERT_TRUE(open);
  // Leaving the answer key out must read the same as a null one; otherwise equal old records would
  // migrate differently.
  EXPECT_EQ(*open, *read_question_v1_json(expand(R"({"id":"$QUESTION","prompt":"p","options":[]})")));
  const auto superseded = superseded_legacy_question(id, *open);
  // The answer author follows the answer: with none there is no one to name, so it stays empty
  // rather than legacy_unknown. The state is superseded in both cases.
  EXPECT_EQ(superseded.answer_author, std::nullopt);
  EXPECT_EQ(superseded.state, WorkQuestionState::Superseded);
}

// The readers leave identifiers as plain text and accept empty lists; the migration that calls them decides.
TEST(PlanRecords, VersionOneNodesAndOutputsReadTheirOwnForm) {
  // A lower-case identifier and the dependency x both pass here, although the current plan node
  // refuses a dependency such as n with "invalid WorkPlanNodeId".
  const auto lower = read_node_v1_json(R"({"id":"01j9zq00000000000000000000","objective":"o","dependencies":["x"],)"
                                       R"("outputs":[]})");
  ASSERT_TRUE(lower) << lower.error().message;
  EXPECT_EQ(*lower, (NodeV1{"01j9zq00000000000000000000", "o", {"x"}, {}}));
  // The array form works at both levels: the node is four values in order and its output three,
  // with the review given as an object holding null. It must read the same as the plain string
  // "mechanical".
  const auto node = read_node_v1_json(R"(["n","o",[],[["a","b",{"mechanical":null}]]])");
  ASSERT_TRUE(node) << node.error().message;
  EXPECT_EQ(node->outputs, (std::vector<OutputV1>{{"a", "b", WorkOutputReview::Mechanical}}));
  // An output can also be read on its own, here in object form with the review as a plain string.
  EXPECT_EQ(json::read<OutputV1>(R"({"name":"a","description":"b","review":"user_acceptance"})", json::persisted)
                ->review,
            WorkOutputReview::UserAcceptance);
}

// One input that a version one reader must refuse, with the start of the message expected.
struct LegacyRefusal {
  bool question;  // else a node
  const char* text;
  const char* message;
};

TEST(PlanRecords, VersionOneRecordsRefuseWhatTheirFormLacks) {
  // Fields that only other forms have, such as author on a node or state on a question, are
  // refused as unknown. The array form needs all its places: a question of three values is
  // refused, although the object form may leave answer out. Faults inside an output surface as the
  // node's own refusal.
  static constexpr LegacyRefusal cases[] = {
      {false, R"(["n","o",[]])", "invalid length 3, expected struct NodeV1 with 4 elements"},
      {false, R"({"id":"n","objective":"o","dependencies":[],"outputs":[],"author":"user"})",
       "unknown field `author`, expected one of `id`, `objective`, `dependencies`, `outputs`"},
      {false, R"({"id":"n","objective":"o","dependencies":[]})", "missing field `outputs`"},
      {false, R"({"id":"n","id":"m","objective":"o","dependencies":[],"outputs":[]})", "duplicate field `id`"},
      {false, R"({"id":"n","objective":"o","dependencies":[],"outputs":[{}]})", "missing field `name`"},
      {false, R"({"id":"n","objective":"o","dependencies":[],"outputs":[["a","b"]]})",
       "invalid length 2, expected struct OutputV1 with 3 elements"},
      {false, R"({"id":"n","objective":"o","dependencies":[],"outputs":[["a","b","reviewed"]]})",
       "unknown variant `reviewed`, expected one of `mechanical`, `source_mapped_needs_review`, `user_acceptance`"},
      {true, R"(["q","p",[]])", "invalid length 3, expected struct QuestionV1 with 4 elements"},
      {true, R"({"id":"q","prompt":"p"})", "missing field `options`"},
      {true, R"({"id":"q","prompt":"p","options":[],"state":"active"})",
       "unknown field `state`, expected one of `id`, `prompt`, `options`, `answer`"},
      {true, R"({"id":7,"prompt":"p","options":[]})", "invalid type: integer `7`, expected a string"},
  };
  for (const auto& c : cases) {
    // The error is taken without first asking whether the read succeeded, so a text belongs in
    // this table only if its reader refuses it.
    const auto message = c.question ? read_question_v1_json(c.text).error().message
                                    : read_node_v1_json(c.text).error().message;
    // Only the start is compared, so a message may carry further text after the expected part. The
    // failing input and the full message are printed because the cases have no names.
    EXPECT_TRUE(message.starts_with(c.message)) << c.text << "\n" << message;
  }
}

}  // namespace plan_records_test
}  // namespace nomvel::core::work
