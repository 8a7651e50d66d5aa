/*
 * Pins down the JSON forms of WorkExecutionFact, WorkRuntimeProjection and WorkCommandReceipt:
 * which keys may be absent, which are written even when empty, and the exact message when a text
 * is refused. The texts are templates with placeholders such as @FACT and $EXEC, which expand
 * fills in. Tables go through expect_rows and expect_refused, and separate reads then check parsed
 * members that a comparison of texts would not show. A projection contains whole facts, so a
 * change to how a fact is written also changes the projection text expected here.
 */
#include <gtest/gtest.h>

#include "nomvel/core/identifier_json.hpp"
#include "nomvel/core/work/artifact_parts_json.hpp"
#include "nomvel/core/work/plan_json.hpp"
#include "nomvel/core/work/projection.hpp"
#include "work/record_rows.hpp"

namespace nomvel::core::work::runtime {
namespace work_projection_test {

using namespace test_ids;

TEST(WorkExecutionFact, DefaultsAndOmissions) {
  // A row pairs the text read with the text written back, so the two differ where reading fills a
  // default or writing drops a list. In the second row seven empty lists disappear, file_evidence
  // and inputs among them, while attempts, artifacts, provider_evidence and user_artifacts stay as
  // []. Moving a list from one group to the other changes the stored text and breaks these rows.
  expect_rows<WorkExecutionFact>({
      // Without authorization it is a reviewed plan, written first; empty provider evidence and user artifacts are
      // still written.
      {"@FACT", R"({"authorization":"reviewed_plan","id":"$EXEC","approved_revision":"2","spec":@SPEC,)"
               R"("status":"running","attempts":[],"artifacts":[],"provider_evidence":[],"user_artifacts":[]})"},
      // Empty lists that may be left out are left out; none is not written.
      {R"({"authorization":"user_directed_public_read","id":"$EXEC","approved_revision":"2","spec":@SPEC,)"
       R"("status":"completed","attempts":[],"artifacts":[],"provider_evidence":[],"file_evidence":[],)"
       R"("command_evidence":[],"folder_approvals":[],"user_artifacts":[],"steps":[],"accounts":[],"parts":[],)"
       R"("inputs":[]})",
       R"({"authorization":"user_directed_public_read","id":"$EXEC","approved_revision":"2","spec":@SPEC,)"
       R"("status":"completed","attempts":[],"artifacts":[],"provider_evidence":[],"user_artifacts":[]})"},
      // Every kept list and option, in declaration order.
      {R"({"authorization":"user_directed_agent","id":"$EXEC","approved_revision":"7","spec":@SPEC,)"
       R"("status":"needs_review","attempts":[{"id":"$ATTEMPT","node":"$NODE","status":"succeeded","usage":null}],)"
       R"("artifacts":[],"provider_evidence":[{"id":"$ARTIFACT","node":"$NODE","attempt":"$ATTEMPT","evidence":)"
       R"({"version":1,"provider":"native","model":"m","response_model":"m-2025","response_id":"r1",)"
       R"("search_call_id":"s1","answer":"","citations":[],"actual_input_tokens":10,"actual_output_tokens":3}}],)"
       R"("file_evidence":[{"id":"$EXTRACTION","node":"$NODE","attempt":"$ATTEMPT","file":{"path":"/home/p/src",)"
       R"("name":"src","kind":"directory","bytes":0,"digest":"","text":"a.rs\nb.rs","truncated":false}}],)"
       R"("command_evidence":[{"id":"$COMMAND","node":"$NODE","attempt":"$ATTEMPT","command":{"cwd":"/home/p/src",)"
       R"("command":"cargo test","exit":null,"signal":9,"elapsed_ms":1200,"bytes":0,"digest":"","text":"",)"
       R"("truncated":false}}],"folder_approvals":[{"root":"/home/p/src","at":"1712345678"}],)"
       R"("user_artifacts":[{"artifact":"$ARTIFACT","revision":"7","decision":"accepted","edited_data":null,)"
       R"("evidence":[]}],"intervention":{"kind":"sign_in","origin":"https://example.com"},)"
       R"("accounts":[{"host":"example.com","pages_used":1,"pages":3}],"title":"Laptop comparison"})",
       nullptr},
  });

  // Rows compare text alone, so this read checks the members themselves. The short form names no
  // authorization, intervention or title, which shows what a reader gets for each absent key.
  auto fact = json::read<WorkExecutionFact>(expand("@FACT"), json::work_conventions);
  ASSERT_TRUE(fact);
  EXPECT_EQ(fact->authorization, WorkExecutionAuthorization::ReviewedPlan);
  EXPECT_EQ(fact->status, WorkExecutionStatus::Running);
  // The revision travels as the JSON string "2" but is held as a WorkRevision built from the
  // number 2.
  EXPECT_EQ(fact->approved_revision, *WorkRevision::from_value(2));
  EXPECT_EQ(fact->spec.limits.cost_micro_usd, 1000000u);
  // An absent key gives an empty optional here, not a default-built intervention or an empty
  // title.
  EXPECT_FALSE(fact->intervention.has_value());
  EXPECT_FALSE(fact->title.has_value());
}

TEST(WorkExecutionFact, Refusals) {
  // Cuts one key with its value out of the expanded fact, which leaves a text lacking just that
  // field. The argument has to match byte for byte and include one neighbouring comma, or the rest
  // would not be valid JSON and the refusal would be about syntax. When nothing matches, find
  // gives npos and erase throws std::out_of_range, so a stale argument cannot pass unnoticed.
  auto drop = [](std::string key_and_value) {
    // Expansion comes before the search, which is why the argument holding @SPEC is expanded by
    // its caller too.
    std::string fact = expand("@FACT");
    fact.erase(fact.find(key_and_value), key_and_value.size());
    return fact;
  };
  // Several rows leave out authorization on purpose: it has a default, so the refusal has to come
  // from the part under test. Variant names match by exact case, so `Running` is unknown although
  // `running` is accepted. Revisions and approval times must be strings, and a bare 2 or
  // 1712345678 is refused. The spec, status and artifacts fields have no default, unlike
  // user_artifacts, which may be absent.
  expect_refused<WorkExecutionFact>({
      {R"({"id":"$EXEC","approved_revision":"2","spec":@SPEC,"status":"Running","attempts":[],"artifacts":[]})",
       "unknown variant `Running`, expected one of `approved`, `running`, `cancel_requested`, `completed`, "
       "`needs_review`, `cancelled`, `failed`, `interrupted`"},
      {R"({"authorization":"UserDirectedAgent","id":"$EXEC","approved_revision":"2","spec":@SPEC,)"
       R"("status":"running","attempts":[],"artifacts":[]})",
       "unknown variant `UserDirectedAgent`, expected one of `reviewed_plan`, `user_directed_public_read`, "
       "`user_directed_agent`"},
      {drop(expand(R"("spec":@SPEC,)")), "missing field `spec`"},
      {drop(R"(,"artifacts":[])"), "missing field `artifacts`"},
      {drop(R"("status":"running",)"), "missing field `status`"},
      {R"({"id":"$EXEC","approved_revision":2,"spec":@SPEC,"status":"running","attempts":[],"artifacts":[]})",
       "invalid type: integer `2`, expected a string"},
      // A step inside the fact is read by its own declaration.
      {R"({"id":"$EXEC","approved_revision":"2","spec":@SPEC,"status":"running","attempts":[],"artifacts":[],)"
       R"("steps":[{"id":"$STEP"}]})",
       "missing field `turn`"},
      {R"({"id":"$EXEC","approved_revision":"2","spec":@SPEC,"status":"running","attempts":[],"artifacts":[],)"
       R"("folder_approvals":[{"root":"/home/p","at":1712345678}]})",
       "invalid type: integer `1712345678`, expected a string"},
  });
}

TEST(WorkRuntimeProjection, StoreBuiltProjectionWritesEveryKey) {
  // Only work is assigned below, so the version 1 and the three empty lists in the expected text
  // come from the type's own defaults.
  WorkRuntimeProjection projection;
  projection.work = *new_work(*ids::WorkId::read_text(kWork), *core::ids::ProfileId::read_text(kProfile), "Trip");
  EXPECT_EQ(json::write(projection),
            expand(R"({"version":1,"work":@WORKDOC,"executions":[],"interrupted":[],"owners":[]})"));
}

TEST(WorkRuntimeProjection, Rows) {
  // Held in a variable because the second row is read again below by its index; a row inserted
  // before it would shift that read to another text. In that row the execution goes in as the
  // short @FACT and comes out in full, with authorization, provider_evidence and user_artifacts
  // added, so the nested fact follows the same defaults as one read by itself.
  const std::vector<Row> rows = {
      // An older projection without owners reads with none.
      {R"({"version":1,"work":@WORKDOC,"executions":[],"interrupted":[]})",
       R"({"version":1,"work":@WORKDOC,"executions":[],"interrupted":[],"owners":[]})"},
      {R"({"version":1,"work":@WORKDOC,"executions":[@FACT],"interrupted":["$EXEC"],)"
       R"("owners":[{"execution":"$EXEC","owner":"$SESSION"}]})",
       R"({"version":1,"work":@WORKDOC,"executions":[{"authorization":"reviewed_plan","id":"$EXEC",)"
       R"("approved_revision":"2","spec":@SPEC,"status":"running","attempts":[],"artifacts":[],)"
       R"("provider_evidence":[],"user_artifacts":[]}],"interrupted":["$EXEC"],)"
       R"("owners":[{"execution":"$EXEC","owner":"$SESSION"}]})"},
  };
  expect_rows<WorkRuntimeProjection>(rows);

  auto read = json::read<WorkRuntimeProjection>(expand(rows[1].in), json::work_conventions);
  ASSERT_TRUE(read);
  // Stops the test here if the count is wrong, since the next line indexes the first owner.
  ASSERT_EQ(read->owners.size(), 1u);
  EXPECT_EQ(read->owners[0].owner, ids::WorkRuntimeSessionId::parse_canonical(kSession).value());
  EXPECT_EQ(read->interrupted, std::vector{*ids::WorkExecutionId::read_text(kExecution)});
}

TEST(WorkRuntimeProjection, Refusals) {
  // The first four rows each drop one required key. The owners key has no such row because it may
  // be absent, and later rows leave it out without that being the reason for refusal. The version
  // is a JSON number, the reverse of the rule for revisions, so "1" in quotes is refused. An owner
  // entry, once present, needs both of its keys.
  expect_refused<WorkRuntimeProjection>({
      {R"({"work":@WORKDOC,"executions":[],"interrupted":[],"owners":[]})", "missing field `version`"},
      {R"({"version":1,"executions":[],"interrupted":[],"owners":[]})", "missing field `work`"},
      {R"({"version":1,"work":@WORKDOC,"interrupted":[],"owners":[]})", "missing field `executions`"},
      {R"({"version":1,"work":@WORKDOC,"executions":[],"owners":[]})", "missing field `interrupted`"},
      {R"({"version":"1","work":@WORKDOC,"executions":[],"interrupted":[]})", R"(invalid type: string "1", expected u16)"},
      {R"({"version":1,"work":"$WORK","executions":[],"interrupted":[]})",
       "invalid type: string \"$WORK\", expected struct WorkSnapshot"},
      {R"({"version":1,"work":@WORKDOC,"executions":[],"interrupted":["exec"]})", "invalid WorkExecutionId"},
      {R"({"version":1,"work":@WORKDOC,"executions":[],"interrupted":[],"owners":[{"execution":"$EXEC"}]})",
       "missing field `owner`"},
  });
}

TEST(WorkCommandReceipt, AllThreeKeys) {
  const std::string text = expand(R"({"command":"$COMMAND","applied_revision":"12","execution":"$EXEC"})");
  // The members are given in the same order as the keys in the text above, and the written form is
  // compared byte for byte, so reordering the declaration would break the comparison.
  const WorkCommandReceipt receipt{*ids::WorkCommandId::read_text(kCommand), *WorkRevision::from_value(12),
                                   *ids::WorkExecutionId::read_text(kExecution)};
  // Compares the read result directly with the receipt, so a failed read counts as unequal and no
  // separate check is needed.
  EXPECT_EQ(json::read<WorkCommandReceipt>(text, json::work_conventions), receipt);
  EXPECT_EQ(json::write(receipt), text);
  // No key of a receipt has a default: leaving out any one of the three is refused by name, and
  // the revision must again be a string.
  expect_refused<WorkCommandReceipt>({
      {R"({"applied_revision":"12","execution":"$EXEC"})", "missing field `command`"},
      {R"({"command":"$COMMAND","execution":"$EXEC"})", "missing field `applied_revision`"},
      {R"({"command":"$COMMAND","applied_revision":"12"})", "missing field `execution`"},
      {R"({"command":"$COMMAND","applied_revision":12,"execution":"$EXEC"})",
       "invalid type: integer `12`, expected a string"},
  });
}

}  // namespace
}  // namespace nomvel::core::work::runtime
