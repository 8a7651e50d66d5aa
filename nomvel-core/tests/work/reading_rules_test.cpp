// The two reading rule sets over the Work records: what the store reads back, and what front-end calls, models and
// tools send. Each row is read under both.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "nomvel/core/resources.hpp"
#include "nomvel/core/work/artifact_json.hpp"
#include "nomvel/core/work/capabilities.hpp"
#include "nomvel/core/work/intents.hpp"
#include "nomvel/core/work/runtime.hpp"
#include "nomvel/core/work/steps_json.hpp"
#include "work/record_rows.hpp"

namespace nomvel::core::work {
namespace {

using test_ids::refusal;

struct RulesRow {
  std::string (*refusal)(std::string_view, json::ReadOptions);
  const char* text;
  const char* persisted;         // the message, or "(read)"
  const char* work_conventions;  // the same under the Work record conventions
};

constexpr RulesRow kRows[] = {
    // A tagged record's array form names the variant first.
    {refusal<runtime::WorkRuntimeIntent>, R"(["cancel","$EXEC"])", "(read)",
     "invalid type: sequence, expected internally tagged enum WorkRuntimeIntent"},
    {refusal<runtime::WorkCapability>, R"(["synthesize"])", "(read)",
     "invalid type: sequence, expected internally tagged enum WorkCapability"},
    {refusal<resources::ResourceCall>, R"(["get","$RESOURCE"])", "(read)",
     "invalid type: sequence, expected internally tagged enum ResourceCall"},
    // An enumeration's object of one key holding null.
    {refusal<runtime::WorkArtifactDecision>, R"({"accepted":null})", "(read)", "invalid type: map, expected a string"},
    {refusal<runtime::WorkArtifactDecision>, R"("accepted")", "(read)", "(read)"},
    // A variant without fields holds its tag alone.
    {refusal<runtime::WorkPageOutcomeV1>, R"({"kind":"completed","stage":"action"})", "(read)",
     "unknown field `stage`, there are no fields"},
    {refusal<WorkCriterionKind>, R"({"kind":"text","unit":"kg"})", "(read)",
     "unknown field `unit`, there are no fields"},
    {refusal<runtime::WorkStepKindV1>, R"({"kind":"publish","x":1})", "(read)",
     "unknown field `x`, there are no fields"},
    {refusal<WorkCellValue>, R"({"kind":"unknown","value":"x"})", "(read)",
     "unknown field `value`, there are no fields"},
    {refusal<runtime::WorkCapability>, R"({"kind":"synthesize"})", "(read)", "(read)"},
    // The calls pass over unknown keys in every variant under both.
    {refusal<resources::ResourceCall>, R"({"kind":"get","id":"$RESOURCE","later":[1]})", "(read)", "(read)"},
    // Not an object at all.
    {refusal<runtime::WorkCapability>, R"("synthesize")",
     R"(invalid type: string "synthesize", expected internally tagged enum WorkCapability)",
     R"(invalid type: string "synthesize", expected internally tagged enum WorkCapability)"},
};

TEST(ReadingRules, StoredFormsReadOnlyWhenPersisted) {
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(row.refusal(row.text, json::persisted), row.persisted);
    EXPECT_EQ(row.refusal(row.text, json::work_conventions), row.work_conventions);
  }
}

}  // namespace
}  // namespace nomvel::core::work
