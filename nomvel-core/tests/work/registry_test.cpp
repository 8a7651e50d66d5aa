/*
 * Registers a set of Work types and checks that their references resolve, that adding a type again
 * changes nothing, that two status types keep separate entries, and that doc texts are carried
 * over unchanged.
 */
#include <gtest/gtest.h>


#include "nomvel/core/work/revision.hpp"
#include "nomvel/core/work/runtime_records.hpp"
#include "nomvel/core/work/search_records.hpp"
#include "nomvel/json/registry.hpp"

namespace nomvel::core::work {
namespace work_registry_test {

// The Work records declared so far, entered as the contract does: by their own types, which pull in the rest.
json::Registry work_registry() {
  // Several of these may refer to the same type; the tests below require that this leaves no
  // conflicts.
  json::Registry r;
  r.add<runtime::WorkStepStatus>();
  r.add<runtime::WorkAttemptStatus>();
  r.add<runtime::WorkAttemptFact>();
  r.add<runtime::WorkModelFaultV1>();
  r.add<runtime::WorkInterventionV1>();
  r.add<runtime::WorkAskPurposeV1>();
  r.add<runtime::WorkConfirmCategoryV1>();
  r.add<runtime::WorkConfirmDecisionV1>();
  r.add<runtime::WorkConnectionCallV1>();
  r.add<search::WorkSearchFallbackV1>();
  r.add<search::WorkPublicSearchScope>();
  r.add<search::WorkProviderSearchEvidenceV1>();
  r.add<search::WorkPublicSearchRanking>();
  r.add<WorkRevision>();
  return r;
}

TEST(WorkRegistry, EveryReferencedTypeIsRegisteredOnce) {
  json::Registry r = work_registry();
  // The size is taken before the repeated adds, so an entry added twice would show as a larger
  // count.
  const auto size = r.size();
  EXPECT_TRUE(r.dangling_references().empty());
  EXPECT_TRUE(r.conflicts().empty());
  // Referring again adds nothing.
  r.add<runtime::WorkAttemptFact>();
  r.add<search::WorkPublicSearchRanking>();
  EXPECT_EQ(r.size(), size);
  EXPECT_TRUE(r.conflicts().empty());
}

TEST(WorkRegistry, StepAndAttemptStatusStayTwoEntries) {
  json::Registry r = work_registry();
  const auto* step = r.find("nomvel_core::work::runtime::WorkStepStatus");
  const auto* attempt = r.find("nomvel_core::work::runtime::WorkAttemptStatus");
  ASSERT_TRUE(step && attempt);
  // Distinct pointers show that neither status was folded into the other's entry.
  EXPECT_NE(step, attempt);
  EXPECT_EQ(step->name, "WorkStepStatus");
  EXPECT_EQ(attempt->name, "WorkAttemptStatus");
}

TEST(WorkRegistry, ModelFaultDocTexts) {
  json::Registry r;
  // Only this type is registered, so its entry does not depend on the roots above.
  r.add<runtime::WorkModelFaultV1>();
  const auto* e = r.find("nomvel_core::work::runtime::WorkModelFaultV1");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->doc, " What stopped a model turn, as the person can fix it.");
  // ASSERT guards the indexing below. The order matters too, since each doc text is tied to a
  // variant by position.
  ASSERT_EQ(e->variants.size(), 8u);
  EXPECT_EQ(e->variants[0].doc, " No key is set for the chosen model.");
  EXPECT_EQ(e->variants[1].doc, " The provider refused the person's key.");
  EXPECT_EQ(e->variants[2].doc, " The person's own provider account is out of credit.");
  EXPECT_EQ(e->variants[3].doc, " The provider plan's per-minute limit is smaller than one request.");
  EXPECT_EQ(e->variants[4].doc, "");
}

}  // namespace
}  // namespace nomvel::core::work
