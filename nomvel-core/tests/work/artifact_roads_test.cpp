// Artifact data and its element records on the three roads they arrive on, each row on every road.

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/core/work/artifact_json.hpp"
#include "nomvel/core/work/execution_evidence.hpp"
#include "nomvel/core/work/objects_json.hpp"
#include "nomvel/core/work/plan_json.hpp"
#include "nomvel/json/json.hpp"
#include "record_rows.hpp"
#include "road_rows.hpp"

namespace nomvel::core::work {
namespace artifact_roads_test {

using namespace test_roads;
using test_ids::replace_all;

constexpr const char* kDraft = R"({"kind":"draft","destination":"email","body":"Hi"})";

TEST(ArtifactRoads, EachRoadReadsByItsOwnRules) {
  expect_artifact_rows({
      // An enumeration as an object of one key: null everywhere; an empty object except in stored text, whose
      // reader knows only null there.
      {R"({"kind":"draft","destination":{"email":null},"body":"Hi"})", all(kDraft)},
      {R"({"kind":"draft","destination":{"email":{}},"body":"Hi"})",
       {"refused: invalid type: map, expected unit", kDraft, kDraft}},
      {R"({"kind":"draft","destination":{"email":1},"body":"Hi"})",
       {"refused: invalid type: integer `1`, expected unit", "refused: invalid type: integer `1`, expected unit",
        "refused: invalid type: integer `1`, expected unit"}},
      {R"({"kind":"draft","destination":"Email","body":"Hi"})",
       all("refused: unknown variant `Email`, expected one of `slack`, `email`, `linkedin`, `x`, `github`, "
           "`message`")},
      // The array form: one element past the key table is refused even when it is null.
      {R"(["draft","email",null,null,"Hi",null])", all(kDraft)},
      {R"(["draft","email",null,null,"Hi",null,null])",
       {"refused: invalid length 6, expected 5 elements in sequence",
        "refused: invalid length 6, expected 5 elements in sequence",
        "refused: invalid length 6, expected 5 elements in sequence"}},
      // "kind" by position only where the data is an enclosing record's member.
      {R"({"kind":1,"columns":["A"],"rows":[]})",
       {"refused: invalid type: integer `1`, expected variant identifier",
        R"({"kind":"table","columns":["A"],"rows":[]})",
        "refused: invalid type: integer `1`, expected variant identifier"}},
      {R"({"kind":23,"columns":["A"],"rows":[]})",
       {"refused: invalid type: integer `23`, expected variant identifier",
        "refused: invalid value: integer `23`, expected variant index 0 <= i < 23",
        "refused: invalid type: integer `23`, expected variant identifier"}},
      // A repeated key is refused before any missing key where the text still holds it; a parsed tree kept the last.
      {R"({"kind":"draft","to":"Ann","to":"Bo"})",
       {"refused: duplicate field `to`", "refused: duplicate field `to`", "refused: missing field `destination`"}},
      {R"({"kind":"draft","destination":"email","to":"Ann","to":"Bo","body":"Hi"})",
       {"refused: duplicate field `to`", "refused: duplicate field `to`",
        R"({"kind":"draft","destination":"email","to":"Bo","body":"Hi"})"}},
      {R"({"kind":"draft","kind":"draft","destination":"email","body":"Hi"})",
       {"refused: duplicate field `kind`", "refused: duplicate field `kind`", kDraft}},
      // Two required keys missing: the first in the key table is named, whatever the order of the keys present.
      {R"({"target_url":"https://mail.example/","subject":"S","kind":"draft"})",
       all("refused: missing field `destination`")},
      {R"({"hunks":[],"kind":"diff","path":"a.c"})", all("refused: missing field `language`")},
  });
}

TEST(ArtifactRoads, ElementArrayForms) {
  constexpr std::array kPositional = {Road::Stored, Road::Member};
  expect_element_rows<WorkPriceV1>(
      {{R"(["$10"])", all(R"({"display":"$10"})")},
       {R"(["$10",null,null,null,null])",
        {"refused: trailing characters", "refused: invalid length 5, expected 4 elements in sequence", nullptr}}},
      kPositional);
  expect_element_rows<WorkPlotYV1>(
      {{R"(["Cost","EUR"])", all("refused: invalid length 2, expected struct WorkPlotYV1 with 4 elements")},
       {R"(["Cost",null,"money"])", all(R"({"label":"Cost","format":"money"})")}},
      kPositional);
  expect_element_rows<WorkPlanStepV1>(
      // Named by the position of the missing key: "when", "date" and "detail" can be left out only as null.
      {{R"([null,null,"Fly"])", all("refused: invalid length 4, expected struct WorkPlanStepV1 with 9 elements")},
       {R"([null,null,"Fly",null,"travel"])", all(R"({"title":"Fly","kind":"travel"})")}},
      kPositional);
  const std::string media = R"(["$PROFILE","$WORK","$EXEC","$ATTEMPT","$STEP","$EXTRACTION",7,"s","d",1,2])";
  expect_element_rows<WorkRecordMediaRefV1>(
      {{media, all("refused: invalid length 11, expected struct WorkRecordMediaRefV1 with 12 elements")},
       {media.substr(0, media.size() - 1) + R"(,"native_crop"])",
        all(R"({"profile":"$PROFILE","work":"$WORK","execution":"$EXEC","attempt":"$ATTEMPT","step":"$STEP",)"
            R"("extraction":"$EXTRACTION","record":7,"source":"s","digest":"d","width":1,"height":2,)"
            R"("origin":"native_crop"})")}},
      kPositional);
}

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return text;
}

TEST(ArtifactRoads, IdentifierTexts) {
  const std::string media =
      R"({"profile":"$PROFILE","work":"$WORK","execution":"$EXEC","attempt":"$ATTEMPT","step":"$STEP",)"
      R"("extraction":"$EXTRACTION","record":7,"source":"s","digest":"d","width":1,"height":2,"origin":"native_crop"})";
  const auto with = [&](std::string_view from, const std::string& to) {
    std::string text = media;
    replace_all(text, from, to);
    return text;
  };
  // Work identifiers only in their canonical text; the profile in either case, written back canonically, but never
  // with a first character above "7" (it would name the profile of another text).
  std::string past = test_ids::kProfile;
  past.front() = '8';
  expect_element_rows<WorkRecordMediaRefV1>({
      {with("$WORK", lower(test_ids::kWork)), all("refused: invalid WorkId")},
      {with("$PROFILE", lower(test_ids::kProfile)), all(media.c_str())},
      {with("$PROFILE", past), all("refused: invalid ProfileId")},
      {with("$PROFILE", lower(past)), all("refused: invalid ProfileId")},
  });
  expect_element_rows<WorkPickRefV1>({
      {R"({"artifact":")" + lower(test_ids::kArtifact) + R"(","index":0})", all("refused: invalid WorkArtifactId")},
      {R"({"artifact":"$ARTIFACT","index":0})", all(nullptr)},
  });
}

TEST(ArtifactRoads, ElementsWidthsAndKeys) {
  expect_element_rows<proposal::WorkNodeProposal>({
      {R"({"key":255,"objective":"o","dependencies":[0,255],"outputs":[]})", all(nullptr)},
      {R"({"key":256,"objective":"o","dependencies":[],"outputs":[]})",
       all("refused: invalid value: integer `256`, expected u8")},
      {R"({"key":1,"objective":"o","dependencies":[-1],"outputs":[]})",
       all("refused: invalid value: integer `-1`, expected u8")},
      {R"({"key":1,"objective":"o","dependencies":[]})", all("refused: missing field `outputs`")},
  });
  expect_element_rows<WorkRatingV1>({
      {R"({"value":"4.5","max":5,"count":4294967295})", all(nullptr)},
      {R"({"value":"4.5","max":5,"count":4294967296})",
       all("refused: invalid value: integer `4294967296`, expected u32")},
      {R"({"value":"4.5","max":256})", all("refused: invalid value: integer `256`, expected u8")},
      {R"({"value":"4.5","max":"5"})", all(R"(refused: invalid type: string "5", expected u8)")},
  });
  expect_element_rows<WorkLabelledV1>(
      {{R"({"label":"l","value":"v","note":"n"})", all("refused: unknown field `note`, expected `label` or `value`")}});
  expect_element_rows<WorkFileReplacementV1>(
      {{R"({"old":"a","new":"b","count":2})", all("refused: unknown field `count`, expected `old` or `new`")}});
  // A point's values are texts, kept byte for byte: no number is made of them.
  expect_element_rows<WorkPlotPointV1>({{R"({"x":"2026-01-02","y":"0250.50","y2":"-1e3"})", all(nullptr)}});
}

}  // namespace artifact_roads_test
}  // namespace nomvel::core::work
