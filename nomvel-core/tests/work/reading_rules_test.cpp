// The two reading rule sets over the Work records: what the store reads back, and what front-end calls, models and
// tools send. Each row is read under both.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "nomvel/core/resources.hpp"
#include "nomvel/core/work/artifact_json.hpp"
#include "nomvel/core/work/artifact_parts_json.hpp"
#include "nomvel/core/work/authoring_intents.hpp"
#include "nomvel/core/work/browse_collections.hpp"
#include "nomvel/core/work/environment.hpp"
#include "nomvel/core/work/evidence_preview.hpp"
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
    // A variant without fields holds its tag alone when stored; the conventions pass over keys beside it.
    {refusal<runtime::WorkPageOutcomeV1>, R"({"kind":"completed","stage":"action"})",
     "unknown field `stage`, there are no fields", "(read)"},
    {refusal<runtime::WorkCapability>, R"({"kind":"synthesize"})", "(read)", "(read)"},
    // The calls pass over unknown keys in every variant under both.
    {refusal<resources::ResourceCall>, R"({"kind":"get","id":"$RESOURCE","later":[1]})", "(read)", "(read)"},
    // Not an object at all.
    {refusal<runtime::WorkCapability>, R"("synthesize")",
     R"(invalid type: string "synthesize", expected internally tagged enum WorkCapability)",
     R"(invalid type: string "synthesize", expected internally tagged enum WorkCapability)"},
};

// Every stored tagged union with a variant without fields: a key beside that variant's tag is refused when the store
// reads it back (only the frame sidecar passes over keys it does not know), and passed over under the conventions.
struct FieldlessRow {
  std::string (*refusal)(std::string_view, json::ReadOptions);
  const char* union_name;
  const char* text;
  const char* key;
};

constexpr FieldlessRow kFieldlessRows[] = {
    {refusal<runtime::WorkPageOutcomeV1>, "WorkPageOutcomeV1", R"({"kind":"completed","x":1})", "x"},
    {refusal<runtime::WorkStepKindV1>, "WorkStepKindV1", R"({"kind":"publish","x":1})", "x"},
    {refusal<runtime::WorkCapability>, "WorkCapability", R"({"x":[1],"kind":"synthesize"})", "x"},
    {refusal<WorkCriterionKind>, "WorkCriterionKind", R"({"kind":"text","unit":"kg"})", "unit"},
    {refusal<WorkCellValue>, "WorkCellValue", R"({"kind":"unknown","value":"x"})", "value"},
    {refusal<WorkEvidenceSourceV1>, "WorkEvidenceSourceV1", R"({"kind":"native_extraction","path":"a"})", "path"},
    {refusal<parts::WorkPartNeedV1>, "WorkPartNeedV1", R"({"kind":"choose_folder","host":"a.example"})", "host"},
    {refusal<environment::WorkRelationOrigin>, "WorkRelationOrigin", R"({"kind":"user","execution":"$EXEC"})",
     "execution"},
    {refusal<collection::WorkBrowseValue>, "WorkBrowseValue", R"({"kind":"url","currency":"EUR"})", "currency"},
    {refusal<WorkUserEdit>, "WorkUserEdit", R"({"kind":"archive","x":null})", "x"},
    {refusal<resources::WorkObjectBasis>, "WorkObjectBasis", R"({"kind":"original","revision":"2"})", "revision"},
};

TEST(ReadingRules, StoredVariantWithoutFieldsHoldsItsTagAlone) {
  for (const auto& row : kFieldlessRows) {
    SCOPED_TRACE(row.union_name);
    EXPECT_EQ(row.refusal(row.text, json::persisted),
              std::string("unknown field `") + row.key + "`, there are no fields");
    EXPECT_EQ(row.refusal(row.text, json::work_conventions), "(read)");
  }
}

TEST(ReadingRules, StoredFormsReadOnlyWhenPersisted) {
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(row.refusal(row.text, json::persisted), row.persisted);
    EXPECT_EQ(row.refusal(row.text, json::work_conventions), row.work_conventions);
  }
}

}  // namespace
}  // namespace nomvel::core::work
