/*
 * Builds one registry from a handful of top-level records and looks entries up by path, to check
 * that the types those records use are registered along with them. Names, docs and the order of
 * fields and variants are compared as the registry reports them. The paths start with
 * `nomvel_core`, a single segment, where the C++ namespace is `nomvel::core`.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "nomvel/core/resource_answers.hpp"
#include "nomvel/core/work/authoring_intents.hpp"
#include "nomvel/core/work/model_vocab.hpp"
#include "nomvel/core/work/personal.hpp"
#include "nomvel/json/registry.hpp"
#include "work/json_rows.hpp"

namespace nomvel::core::work {
namespace work_authoring_registry_test {

using test_support::field_names;
using test_support::variant_names;

TEST(RecordRegistry, EntriesUnderTheirPathsInDeclarationOrder) {
  json::Registry r;
  r.add<authoring::WorkAuthoringIntent>();
  r.add<authoring::WorkAuthoringReceipt>();
  r.add<personal::WorkMemoryV1>();
  r.add<model::WorkModelSupports>();
  r.add<model::WorkModelReasoning>();
  r.add<resources::ResourceSummary>();
  r.add<resources::TaskCounts>();
  r.add<resources::TaskMetadata>();
  // Both checks stand after the last `add`, so they judge the complete set and not a half-filled
  // registry.
  EXPECT_TRUE(r.dangling_references().empty());
  EXPECT_TRUE(r.conflicts().empty());

  // Never added by name: this entry is there because `WorkAuthoringIntent` brings it in. The same
  // goes for the node proposal, the expected output and the memory kind below.
  const auto* edit = r.find("nomvel_core::work::authoring::WorkUserEdit");
  ASSERT_TRUE(edit);
  // Variants are listed under their declared names, such as `SetObjective`, and not under the
  // `set_objective` tag used in JSON.
  EXPECT_EQ(variant_names(*edit), (std::vector<std::string>{"SetObjective", "OpenQuestion", "AnswerQuestion",
                                                            "DismissQuestion", "ReplaceDraft", "Archive", "Restore",
                                                            "CompactHistory"}));
  const auto* node = r.find("nomvel_core::work::proposal::WorkNodeProposal");
  ASSERT_TRUE(node);
  EXPECT_EQ(field_names(*node), (std::vector<std::string>{"key", "objective", "dependencies", "outputs"}));
  ASSERT_TRUE(r.find("nomvel_core::work::WorkExpectedOutput"));

  const auto* kind = r.find("nomvel_core::work::personal::WorkMemoryKindV1");
  ASSERT_TRUE(kind);
  EXPECT_EQ(kind->doc, " What kind of thing a memory is; the canvas and Settings group by it.");
  // Stops the test on a wrong count, since the lines below index up to variant 3.
  ASSERT_EQ(kind->variants.size(), 4u);
  EXPECT_EQ(kind->variants[0].doc, " \"Prefers aisle seats\", \"Writes in British English\".");
  // A variant without a doc gives an empty string.
  EXPECT_EQ(kind->variants[3].doc, "");

  const auto* memory = r.find("nomvel_core::work::personal::WorkMemoryV1");
  ASSERT_TRUE(memory);
  EXPECT_EQ(field_names(*memory), (std::vector<std::string>{"id", "text", "kind", "work", "execution", "source",
                                                            "created_ms", "used_ms"}));
  // Index 3 is `work` in the field list above, so reordering the fields breaks this line too. A
  // doc of several lines keeps its line break and the leading space of each line.
  EXPECT_EQ(memory->fields[3].doc,
            " The work whose run remembered it; absent when the person wrote it or\n the work is gone.");

  const auto* counts = r.find("nomvel_core::resources::TaskCounts");
  ASSERT_TRUE(counts);
  EXPECT_EQ(field_names(*counts), (std::vector<std::string>{"inbox", "today", "overdue", "upcoming", "all",
                                                            "completed", "trash"}));
  for (const char* path : {"nomvel_core::work::model::WorkModelSupports", "nomvel_core::work::model::WorkModelReasoning",
                           "nomvel_core::resources::ResourceSummary", "nomvel_core::resources::TaskMetadata",
                           "nomvel_core::work::authoring::WorkAuthoringReceipt"}) {
    EXPECT_TRUE(r.find(path)) << path;
  }
}

}  // namespace
}  // namespace nomvel::core::work
