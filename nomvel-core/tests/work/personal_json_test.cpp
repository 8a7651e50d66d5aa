/*
 * Pins the JSON of the model vocabulary and of remembered facts about a user. Accepted forms are
 * checked in both directions, and refused ones by their whole message through `refusal`. The cases
 * centre on spellings that a general naming rule would get wrong, on flags that may not be left
 * out, and on times that are numbers in memory but text in JSON.
 */
#include <gtest/gtest.h>

#include <string>

#include "json_rows.hpp"
#include "nomvel/core/work/model_vocab.hpp"
#include "nomvel/core/work/personal.hpp"
#include "nomvel/core/work/providers.hpp"

namespace nomvel::core::work {
namespace work_personal_json_test {

using test_support::kRead;
using test_support::refusal;

// XAi and XHigh have the explicit names `xai` and `xhigh`. The split forms `x_ai` and `x_high` are
// refused, and so are the spellings used in C++.
TEST(ModelVocabulary, ExplicitNamesAndRefusedSpellings) {
  using model::WorkModelProvider;
  using model::WorkModelReasoning;
  EXPECT_EQ(json::write(WorkModelProvider::XAi), R"("xai")");
  EXPECT_EQ(json::read<WorkModelProvider>(R"("xai")", json::work_conventions), WorkModelProvider::XAi);
  const std::pair<WorkModelReasoning, const char*> levels[] = {
      {WorkModelReasoning::Low, R"("low")"},     {WorkModelReasoning::Medium, R"("medium")"},
      {WorkModelReasoning::High, R"("high")"},   {WorkModelReasoning::XHigh, R"("xhigh")"},
      {WorkModelReasoning::Max, R"("max")"},
  };
  for (const auto& [level, text] : levels) {
    EXPECT_EQ(json::write(level), text);
    EXPECT_EQ(json::read<WorkModelReasoning>(text, json::work_conventions), level) << text;
  }
  // Paired by position with the texts of the loop below, so a new text needs its message at the
  // same place.
  const char* const messages[] = {
      ("unknown variant `x_ai`, expected one of `open_ai`, `anthropic`, `google`, `deep_seek`, `open_router`, `xai`, "
       "`mistral`, `groq`, `cerebras`, `compatible`"),
      ("unknown variant `XAi`, expected one of `open_ai`, `anthropic`, `google`, `deep_seek`, `open_router`, `xai`, "
       "`mistral`, `groq`, `cerebras`, `compatible`"),
      ("unknown variant `OpenAi`, expected one of `open_ai`, `anthropic`, `google`, `deep_seek`, `open_router`, `xai`, "
       "`mistral`, `groq`, `cerebras`, `compatible`"),
  };
  // `at` lives only for this loop. The increment inside the macro is sound because EXPECT_EQ
  // evaluates each argument once.
  for (std::size_t at = 0; const char* text : {R"("x_ai")", R"("XAi")", R"("OpenAi")"}) {
    EXPECT_EQ(refusal<WorkModelProvider>(text), messages[at++]) << text;
  }
  // The last entry belongs to `minimal`, which is no level in any spelling; the others are known
  // levels spelt wrongly.
  const char* const level_messages[] = {
      "unknown variant `x_high`, expected one of `low`, `medium`, `high`, `xhigh`, `max`",
      "unknown variant `XHigh`, expected one of `low`, `medium`, `high`, `xhigh`, `max`",
      "unknown variant `High`, expected one of `low`, `medium`, `high`, `xhigh`, `max`",
      "unknown variant `minimal`, expected one of `low`, `medium`, `high`, `xhigh`, `max`",
  };
  for (std::size_t at = 0; const char* text : {R"("x_high")", R"("XHigh")", R"("High")", R"("minimal")"}) {
    EXPECT_EQ(refusal<WorkModelReasoning>(text), level_messages[at++]) << text;
  }
}

// All the flags are written even when false and required when reading, so a missing flag is never
// taken for false.
TEST(ModelVocabulary, SupportsNeedsAllFiveFlags) {
  // True and false alternate, so swapping two neighbouring flags in the struct or in the text
  // would make the comparison fail.
  const std::string all = R"({"tools":true,"vision":false,"prompt_cache":true,"reasoning":false,"native_search":true})";
  test_support::expect_round_trip(all, model::WorkModelSupports{true, false, true, false, true});
  EXPECT_EQ(json::write(model::WorkModelSupports{}),
            R"({"tools":false,"vision":false,"prompt_cache":false,"reasoning":false,"native_search":false})");
  const char* const messages[] = {
      "missing field `tools`",     "missing field `vision`",        "missing field `prompt_cache`",
      "missing field `reasoning`", "missing field `native_search`",
  };
  // Each text drops one flag and keeps the rest, in the same order as the messages above.
  for (std::size_t at = 0; const char* missing : {
                               R"({"vision":false,"prompt_cache":true,"reasoning":false,"native_search":true})",
                               R"({"tools":true,"prompt_cache":true,"reasoning":false,"native_search":true})",
                               R"({"tools":true,"vision":false,"reasoning":false,"native_search":true})",
                               R"({"tools":true,"vision":false,"prompt_cache":true,"native_search":true})",
                               R"({"tools":true,"vision":false,"prompt_cache":true,"reasoning":false})",
                           }) {
    EXPECT_EQ(refusal<model::WorkModelSupports>(missing), messages[at++]) << missing;
  }
}

// Kept as plain texts because the memory test needs them twice, parsed into ids and spliced into
// the expected JSON.
constexpr const char* kWork = "01J0000000000000000000000W";
constexpr const char* kExecution = "01J0000000000000000000000E";

// A memory is written once with its optional members unset and once with all of them set.
// created_ms is a number in the struct and quoted digits in the text.
TEST(Memory, WriterLeavesAbsentKeysOutAndTimesAsText) {
  using personal::WorkMemoryKindV1;
  using personal::WorkMemoryV1;
  // The braces are positional: after the kind come work, execution and source, all unset, then the
  // creation time, then an unset used_ms.
  WorkMemoryV1 bare{"01J00000000000000000000M01", "Prefers aisle seats", WorkMemoryKindV1::Preference,
                    std::nullopt, std::nullopt, std::nullopt, 1'718'000'000'123, std::nullopt};
  test_support::expect_round_trip(
      std::string(R"({"id":"01J00000000000000000000M01","text":"Prefers aisle seats","kind":"preference",)") +
          R"("created_ms":"1718000000123"})",
      bare);

  WorkMemoryV1 full = bare;
  full.kind = WorkMemoryKindV1::Person;
  full.work = ids::WorkId::parse_canonical(kWork).value();
  full.execution = ids::WorkExecutionId::parse_canonical(kExecution).value();
  full.source = "Book the flight";
  // Zero is a set time, so the key must appear as `"used_ms":"0"`; only an unset value leaves it
  // out.
  full.used_ms = 0;
  test_support::expect_round_trip(
      std::string(R"({"id":"01J00000000000000000000M01","text":"Prefers aisle seats","kind":"person",)") +
          R"("work":")" + kWork + R"(","execution":")" + kExecution +
          R"(","source":"Book the flight","created_ms":"1718000000123","used_ms":"0"})",
      full);

  // A time as a JSON number, and a null in place of an absent work, are not what the writer produces.
  EXPECT_EQ(refusal<WorkMemoryV1>(R"({"id":"a","text":"t","kind":"fact","created_ms":5})"),
            "invalid type: integer `5`, expected a string");
  // The time is in its proper text form here, which leaves the capital letter in the kind as the
  // reason for the refusal. The short id "a" is not what the message reports.
  EXPECT_EQ(refusal<WorkMemoryV1>(R"({"id":"a","text":"t","kind":"Fact","created_ms":"5"})"),
            "unknown variant `Fact`, expected one of `preference`, `person`, `project`, `fact`");
  EXPECT_EQ(json::write(WorkMemoryKindV1::Project), R"("project")");
}

}  // namespace
}  // namespace nomvel::core::work
