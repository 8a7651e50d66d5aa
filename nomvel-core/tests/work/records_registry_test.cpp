/*
 * Builds a type registry from a few root records and checks what it then holds. The roots pull in
 * the types they refer to, and the tests look those up by path to compare their order of fields
 * and variants, doc texts, attributes and type names. Each test builds its own registry, so no
 * state passes between them. Lookups give pointers, which are checked for null before their
 * entries are examined.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "nomvel/core/work/environment.hpp"
#include "nomvel/core/work/intents.hpp"
#include "nomvel/core/work/projection.hpp"
#include "nomvel/json/registry.hpp"
#include "work/json_rows.hpp"

namespace nomvel::core::work {
namespace work_records_registry_test {

using test_support::field_names;
using test_support::variant_names;

// The runtime and environment records as the contract enters them: by the commands' own types.
json::Registry contract_registry() {
  // Only these five types are added by hand. The other paths the tests look up are there because a
  // root refers to them, directly or through another type, so removing a root can make some of
  // them disappear.
  json::Registry r;
  r.add<runtime::WorkRuntimeProjection>();
  r.add<runtime::WorkCommandReceipt>();
  r.add<runtime::WorkRuntimeIntent>();
  r.add<environment::WorkEnvironmentCall>();
  r.add<environment::WorkEnvironmentReply>();
  return r;
}

TEST(RuntimeAndEnvironmentRegistry, EveryTypeOnceUnderItsPath) {
  const json::Registry r = contract_registry();
  // A reference without an entry would show up here. A type that nothing refers to any more would
  // not, which is why the paths are also looked up one by one.
  EXPECT_TRUE(r.dangling_references().empty());
  EXPECT_TRUE(r.conflicts().empty());
  // The keys are path texts starting with `nomvel_core`, not the C++ namespace `nomvel::core`. An
  // entry that moves to another path or changes its name is no longer found under the old text.
  for (const char* path : {
           "nomvel_core::work::runtime::WorkRuntimeProjection",
           "nomvel_core::work::runtime::WorkExecutionFact",
           "nomvel_core::work::runtime::WorkExecutionOwnership",
           "nomvel_core::work::runtime::WorkExecutionStatus",
           "nomvel_core::work::runtime::WorkExecutionAuthorization",
           "nomvel_core::work::runtime::WorkCommandReceipt",
           "nomvel_core::work::runtime::WorkRuntimeIntent",
           "nomvel_core::work::runtime::WorkArtifactDecision",
           "nomvel_core::work::runtime::WorkArtifactUserState",
           "nomvel_core::work::runtime::WorkExecutionSpec",
           "nomvel_core::work::runtime::WorkCapability",
           "nomvel_core::work::runtime::WorkBrowseScope",
           "nomvel_core::work::runtime::WorkAgentGrantV1",
           "nomvel_core::work::runtime::WorkFileRecordV1",
           "nomvel_core::work::runtime::WorkProviderSearchRecordV1",
           "nomvel_core::work::runtime::local::WorkCommandRecordV1",
           "nomvel_core::work::runtime::local::WorkFolderApprovalV1",
           "nomvel_core::work::artifact::WorkEvidenceLink",
           "nomvel_core::work::WorkLifecycle",
           "nomvel_core::work::environment::WorkArea",
           "nomvel_core::work::environment::WorkEnvironmentElement",
           "nomvel_core::work::environment::WorkElementPlacement",
           "nomvel_core::work::environment::WorkAreaPlacement",
           "nomvel_core::work::environment::WorkRelation",
           "nomvel_core::work::environment::WorkRelationKind",
           "nomvel_core::work::environment::WorkRelationOrigin",
           "nomvel_core::work::environment::WorkDecision",
           "nomvel_core::work::environment::WorkEnvironmentReference",
           "nomvel_core::work::environment::WorkEnvironmentSnapshot",
           "nomvel_core::work::environment::WorkEnvironmentView",
           "nomvel_core::work::environment::WorkEnvironmentSummary",
           "nomvel_core::work::environment::WorkEnvironmentCall",
           "nomvel_core::work::environment::WorkEnvironmentIntent",
           "nomvel_core::work::environment::WorkEnvironmentEdit",
           "nomvel_core::work::environment::WorkEnvironmentReply",
       }) {
    // EXPECT lets the loop go on, so one run names each path that is not found.
    EXPECT_NE(r.find(path), nullptr) << path;
  }
}

TEST(RuntimeAndEnvironmentRegistry, OrdersRulesAndDocs) {
  const json::Registry r = contract_registry();
  // The entry pointers come from `r`, which stays alive and unchanged for the whole test.
  const auto* reference = r.find("nomvel_core::work::environment::WorkEnvironmentReference");
  ASSERT_TRUE(reference);
  // Whole vectors are compared, so a variant added, removed or moved fails, not just a renamed
  // one.
  EXPECT_EQ(variant_names(*reference), (std::vector<std::string>{"Browser", "Resource", "Objective", "Artifact",
                                                                  "Subject", "Finding", "Source", "Folder", "Link"}));
  // Index 6 is `Source`, counting from 0 in the list above. The doc text keeps the leading space
  // of each line and joins the lines with a newline.
  EXPECT_EQ(reference->variants[6].doc,
            " One cited source entry inside an immutable sources artifact. A card,\n never a navigation grant: opening "
            "it goes through the ordinary pane.");

  const auto* fact = r.find("nomvel_core::work::runtime::WorkExecutionFact");
  ASSERT_TRUE(fact);
  // `authorization` comes first, ahead of `id`. A new field has to be entered here at its place in
  // the order.
  EXPECT_EQ(field_names(*fact),
            (std::vector<std::string>{"authorization", "id", "approved_revision", "spec", "status", "attempts",
                                      "artifacts", "provider_evidence", "file_evidence", "command_evidence",
                                      "folder_approvals", "user_artifacts", "intervention", "steps", "accounts",
                                      "parts", "inputs", "title", "page_evidence"}));

  const auto* placement = r.find("nomvel_core::work::environment::WorkElementPlacement");
  ASSERT_TRUE(placement);
  // The size is asserted first because index 5 is read next, and a shorter list would be read past
  // its end.
  ASSERT_EQ(placement->fields.size(), 6u);
  EXPECT_EQ(placement->fields[5].type.to_string(), "u8");
  // An attribute is a name with an optional value: `default` stands without one, while `skip_if`
  // carries the name of its predicate. Their order counts as well.
  EXPECT_EQ(placement->fields[5].attributes,
            (std::vector<json::Attribute>{{"default", std::nullopt}, {"skip_if", "is_legacy_placement"}}));
  // This one is a signed 32-bit type, unlike the u8 above.
  EXPECT_EQ(placement->fields[1].type.to_string(), "i32");

  const auto* intent = r.find("nomvel_core::work::runtime::WorkRuntimeIntent");
  ASSERT_TRUE(intent);
  EXPECT_EQ(intent->doc,
            " Internal Store grammar. User commands and host-only attempt facts have\n separate variants at the "
            "application edge; IPC never accepts settlements.");
  // These are the names as registered, compared in order, so inserting a variant in the middle
  // fails even if the others are unchanged.
  EXPECT_EQ(variant_names(*intent),
            (std::vector<std::string>{"ReadPublic", "ReviewArtifact", "EditArtifact", "Approve", "Cancel",
                                      "AcknowledgeInterruption", "BeginAgent", "AnswerStep", "Steer", "ApproveStep"}));

  const auto* summary = r.find("nomvel_core::work::environment::WorkEnvironmentSummary");
  ASSERT_TRUE(summary);
  // Checking the name at index 7 ties the type check that follows to `touched_ms`. The time is
  // registered as a string, matching the quoted number in the shared `@SUMMARY` row.
  EXPECT_EQ(summary->fields[7].name, "touched_ms");
  EXPECT_EQ(summary->fields[7].type.to_string(), "string");
}

TEST(RuntimeAndEnvironmentRegistry, RecordsOfOtherFamiliesStandWithTheirFields) {
  const json::Registry r = contract_registry();
  // Records whose families declare their fields stand with them, never as placeholders.
  for (const char* path : {"nomvel_core::work::WorkSnapshot", "nomvel_core::work::WorkPlanRevision",
                           "nomvel_core::work::WorkQuestion", "nomvel_core::work::context::WorkContextDisclosureV1",
                           "nomvel_core::work::model::WorkModelRef", "nomvel_core::work::artifact::WorkArtifactV1",
                           "nomvel_core::work::artifact::WorkArtifactDataV1",
                           "nomvel_core::work::runtime::WorkStepFact",
                           "nomvel_core::work::parts::WorkPartFactV1", "nomvel_core::work::parts::WorkInputFactV1"}) {
    // ASSERT is needed here because `e` is dereferenced on the next lines; a missing path
    // therefore ends the test and later paths are not tried.
    const auto* e = r.find(path);
    ASSERT_NE(e, nullptr) << path;
    EXPECT_NE(e->form, json::TypeEntry::Form::Placeholder) << path;
    // An entry may lack fields or variants but not both, so this one condition serves records and
    // enums alike.
    EXPECT_FALSE(e->fields.empty() && e->variants.empty()) << path;
  }
}

}  // namespace
}  // namespace nomvel::core::work
