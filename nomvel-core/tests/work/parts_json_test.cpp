/*
 * Checks how parts of a work and its inputs are read from JSON and written again, both alone and
 * inside an execution fact. The rows give an input text and the text that must be written for it,
 * with nullptr where the input is already in written form. Names such as $STEP and @SPEC are
 * placeholders that are filled in before reading. Reading looks at keys, types and variants only;
 * the rules that tie a state to its times are tested through part_fact_is_valid.
 */
#include <gtest/gtest.h>

#include "nomvel/core/identifier_json.hpp"
#include "nomvel/core/work/artifact_parts_json.hpp"
#include "nomvel/core/work/projection.hpp"
#include "nomvel/core/work/steps_json.hpp"
#include "work/record_rows.hpp"

namespace nomvel::core::work::parts {
namespace work_parts_json_test {

using namespace test_ids;

// A part id reads like any other identifier; the step id stands in for one.
TEST(WorkPartFactJson, OptionalKeysAreLeftOutWhenAbsent) {
  // Null and a missing key read alike, and neither is written, so the rows with nulls need a
  // second, shorter text. The done part without ended_ms passes here, although part_fact_is_valid
  // turns such a fact down.
  expect_rows<WorkPartFactV1>({
      // A planned part with no mark and no timing: exactly five keys.
      {R"({"id":"$STEP","title":"Stay","helper":"browser","goal":"Find a flat","state":"planned"})", nullptr},
      // Null optional keys read as none and are left out.
      {R"({"id":"$STEP","title":"Stay","helper":"research","goal":"g","state":"done",)"
       R"("started_ms":null,"ended_ms":null,"summary":null,"need":null,"service":null})",
       R"({"id":"$STEP","title":"Stay","helper":"research","goal":"g","state":"done"})"},
      {R"({"id":"$STEP","title":"Mail","helper":"connection","service":{"connection":"Mail"},"goal":"g",)"
       R"("state":"waiting","started_ms":"1712345678901","summary":"3 homes",)"
       R"("need":{"kind":"use_connection","connection":"Mail","reason":"signed_out"}})",
       nullptr},
      // A retry with neither host nor reason is its kind alone.
      {R"({"id":"$STEP","title":"T","helper":"computer","goal":"g","state":"failed","ended_ms":"5",)"
       R"("need":{"kind":"retry","host":null}})",
       R"({"id":"$STEP","title":"T","helper":"computer","goal":"g","state":"failed","ended_ms":"5",)"
       R"("need":{"kind":"retry"}})"},
      {R"({"id":"$STEP","title":"T","helper":"browser","goal":"g","state":"waiting","need":{"kind":"choose_folder"}})",
       nullptr},
  });
  // Variant names match by exact case. The need is an object tagged by `kind`, so even
  // choose_folder, which carries nothing else, is refused as a bare string. sign_in requires its
  // host, whereas retry reads without one.
  expect_refused<WorkPartFactV1>({
      {R"({"id":"$STEP","title":"T","helper":"Browser","goal":"g","state":"done"})",
       "unknown variant `Browser`, expected one of `browser`, `computer`, `connection`, `research`"},
      {R"({"id":"$STEP","title":"T","helper":"browser","goal":"g","state":"paused"})",
       "unknown variant `paused`, expected one of `planned`, `running`, `waiting`, `done`, `failed`, `stopped`"},
      {R"({"id":"$STEP","title":"T","helper":"browser","goal":"g","state":"done","need":{"kind":"sign_in"}})",
       "missing field `host`"},
      {R"({"id":"$STEP","title":"T","helper":"browser","goal":"g","state":"done","need":"choose_folder"})",
       R"(invalid type: string "choose_folder", expected internally tagged enum WorkPartNeedV1)"},
      {R"({"id":"$STEP","helper":"browser","goal":"g","state":"done"})", "missing field `title`"},
  });
}

// A count of 0 is kept as a known number, while null is dropped along with its key.
TEST(WorkInputFactJson, CountAndReferenceAreLeftOutWhenNone) {
  expect_rows<WorkInputFactV1>({
      {R"({"kind":"skill","label":"Travel","count":null,"reference":null})", R"({"kind":"skill","label":"Travel"})"},
      {R"({"kind":"tabs","label":"Open tabs","count":3})", nullptr},
      {R"({"kind":"work","label":"Trip","count":0,"reference":"$WORK"})", nullptr},
  });
  // The count is a u16, so 65536, one above its maximum of 65535, must be refused and not wrap to
  // 0. `file` fails because the variant is `files`.
  expect_refused<WorkInputFactV1>({
      {R"({"kind":"file","label":"x"})",
       "unknown variant `file`, expected one of `memory`, `skill`, `history`, `notes`, `tabs`, `files`, `connection`, "
       "`work`"},
      {R"({"kind":"files","label":"x","count":65536})", "invalid value: integer `65536`, expected u16"},
      {R"({"kind":"files"})", "missing field `label`"},
  });
}

// An execution fact listing parts and inputs is read through their declarations.
TEST(WorkPartFactJson, ExecutionFactCarriesPartsAndInputs) {
  // The text goes through expand first, since it is read directly and not by the row helpers.
  // `reference` is null on purpose, to show that nested facts follow the same rules as facts read
  // alone.
  auto fact = json::read<runtime::WorkExecutionFact>(
      expand(R"({"id":"$EXEC","approved_revision":"2","spec":@SPEC,"status":"running","attempts":[],"artifacts":[],)"
             R"("parts":[{"id":"$STEP","title":"Stay","helper":"browser","goal":"g","state":"running",)"
             R"("started_ms":"1"}],)"
             R"("inputs":[{"kind":"memory","label":"Diet","count":2,"reference":null}]})"),
      json::work_conventions);
  ASSERT_TRUE(fact) << fact.error().message;
  // Fatal size checks come before each index, so a list that was dropped in reading ends the test
  // instead of reaching past its end.
  ASSERT_EQ(fact->parts.size(), 1u);
  EXPECT_EQ(fact->parts[0].state, WorkPartStateV1::Running);
  // The time stays text in the fact; turning it into a number is left to parse_decimal_millis.
  EXPECT_EQ(fact->parts[0].started_ms, "1");
  ASSERT_EQ(fact->inputs.size(), 1u);
  EXPECT_EQ(fact->inputs[0].count, 2);
}

}  // namespace
}  // namespace nomvel::core::work::parts
