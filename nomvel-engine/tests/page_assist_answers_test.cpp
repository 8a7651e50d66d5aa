#include "nomvel/engine/page_assist_answers.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "nomvel/engine/page_query.hpp"

namespace page_assist_answers_test {

using namespace nomvel::engine;
using Json = nlohmann::json;

std::string repeat(std::string_view unit, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

std::string pick_json(Json record) { return "P:" + record.dump(); }

TEST(PickAnswer, ReadsTheShortAnswersAndTheExpectedPickOnly) {
  const Json good{{"p", "42"}, {"l", "  Title  "}, {"t", "Body"}, {"s", "[id=\"a\"]"}};
  struct Case {
    const char* name;
    std::string answer;
    PickAnswer expected;
  };
  const Case cases[] = {
      {"waiting", "W", {PickAnswerKind::Waiting, {}}},
      {"cancelled", "C", {PickAnswerKind::Cancelled, {}}},
      {"none", "N", {PickAnswerKind::None, {}}},
      {"pick", pick_json(good), {PickAnswerKind::Pick, {42, "Title", "Body", "[id=\"a\"]"}}},
      {"null selector",
       pick_json({{"p", "42"}, {"l", "L"}, {"t", "T"}, {"s", nullptr}}),
       {PickAnswerKind::Pick, {42, "L", "T", std::nullopt}}},
      {"unsafe selector dropped",
       pick_json({{"p", "42"}, {"l", "L"}, {"t", "T"}, {"s", "a{color:red}"}}),
       {PickAnswerKind::Pick, {42, "L", "T", std::nullopt}}},
      {"blank label",
       pick_json({{"p", "42"}, {"l", " \t\u3000 "}, {"t", "T"}, {"s", nullptr}}),
       {PickAnswerKind::Pick, {42, "Section", "T", std::nullopt}}},
      {"another pick", pick_json({{"p", "43"}, {"l", "L"}, {"t", "T"}, {"s", nullptr}}), {}},
      {"pick id as a number", pick_json({{"p", 42}, {"l", "L"}, {"t", "T"}, {"s", nullptr}}), {}},
      {"pick id with a leading zero", pick_json({{"p", "042"}, {"l", "L"}, {"t", "T"}, {"s", nullptr}}), {}},
      {"no selector member", pick_json({{"p", "42"}, {"l", "L"}, {"t", "T"}}), {}},
      {"selector a number", pick_json({{"p", "42"}, {"l", "L"}, {"t", "T"}, {"s", 3}}), {}},
      {"label not a string", pick_json({{"p", "42"}, {"l", 1}, {"t", "T"}, {"s", nullptr}}), {}},
      {"array record", "P:[1]", {}},
      {"broken JSON", "P:{", {}},
      {"other text", "X", {}},
      {"two letters", "WW", {}},
      {"empty", "", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(read_pick_answer(c.answer, 42), c.expected) << c.name;
}

TEST(PickAnswer, LabelAndTextAreCutInCharactersAndTrimmed) {
  const std::string label = "  " + repeat("\xC3\xA9", 63) + " tail";
  const std::string text = repeat("\xE4\xB8\x80", 4'001);
  const auto answer = read_pick_answer(pick_json({{"p", "7"}, {"l", label}, {"t", "\n" + text}, {"s", nullptr}}), 7);
  ASSERT_EQ(answer.kind, PickAnswerKind::Pick);
  // The 64th character is the space before "tail": cut there, then trimmed.
  EXPECT_EQ(answer.record.label, repeat("\xC3\xA9", 63));
  EXPECT_EQ(answer.record.text, repeat("\xE4\xB8\x80", 4'000));
}

TEST(PickSelector, AcceptsOnlyPlainSelectors) {
  struct Case {
    std::string selector;
    bool accepted;
  };
  const Case cases[] = {
      {"div", true},
      {"[id=\"main\"]", true},
      {"a > b:nth-child(2)", true},
      {"[class~=\"x\"][class~=\"y\"]", true},
      {"a" + std::string(2'047, 'b'), true},
      {"a" + std::string(2'048, 'b'), false},
      {"", false},
      {"Div", false},
      {"#main", false},
      {".x", false},
      {"a{}", false},
      {"a}", false},
      {"a/*x*/", false},
      {"a/b", true},
      {"a@media", false},
      {"a;b", false},
      {"a<b", false},
      {"a\tb", false},
      {"a\x7F", false},
      {"a\xC2\x85", false},  // U+0085, a C1 control
      {"a\xFF", false},
  };
  for (const auto& c : cases) EXPECT_EQ(check_pick_selector(c.selector), c.accepted) << c.selector.substr(0, 40);
}

TEST(ColourTriple, ExactlyThreeBytes) {
  struct Case {
    const char* json;
    std::optional<std::uint32_t> packed;
  };
  const Case cases[] = {
      {"[1,2,3]", 0x010203}, {"[255,255,255]", 0xFFFFFF}, {"[0,0,0]", 0}, {"[256,0,0]", {}},
      {"[-1,0,0]", {}},      {"[1.5,0,0]", {}},           {"[1,2]", {}},  {"[1,2,3,4]", {}},
      {"[\"1\",2,3]", {}},   {"{\"r\":1}", {}},           {"null", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(read_colour_triple(Json::parse(c.json)), c.packed) << c.json;
}

TEST(PixelPrivacyProof, ReadsTheExactShape) {
  const Json base{{"v", 1}, {"r", 5}, {"c", true}, {"w", 800}, {"h", 600.5}, {"x", 0}, {"y", -12.25}};
  const auto with = [&base](const char* key, Json value) {
    Json changed = base;
    changed[key] = std::move(value);
    return changed.dump();
  };
  const auto without = [&base](const char* key) {
    Json changed = base;
    changed.erase(key);
    return changed.dump();
  };
  struct Case {
    const char* name;
    std::string answer;
    bool public_form;
    bool valid;
  };
  const Case cases[] = {
      {"private", base.dump(), false, true},
      {"public", with("a", true), true, true},
      {"public without a", base.dump(), true, false},
      {"private with a", with("a", true), false, false},
      {"a not boolean", with("a", 1), true, false},
      {"version 2", with("v", 2), false, false},
      {"version as float", with("v", 1.0), false, false},
      {"revision 0", with("r", 0), false, false},
      {"revision 2^53 - 1", with("r", (std::uint64_t{1} << 53) - 1), false, true},
      {"revision 2^53", with("r", std::uint64_t{1} << 53), false, false},
      {"revision negative", with("r", -1), false, false},
      {"width 0", with("w", 0), false, false},
      {"width 16,384", with("w", 16'384), false, true},
      {"width 20,000", with("w", 20'000), false, false},
      {"height negative", with("h", -1), false, false},
      {"scroll string", with("x", "0"), false, false},
      {"scroll infinite", R"({"v":1,"r":5,"c":true,"w":800,"h":600,"x":1e400,"y":0})", false, false},
      {"clear not boolean", with("c", 1), false, false},
      {"missing y", without("y"), false, false},
      {"extra member instead of y",
       [&] {
         Json changed = base;
         changed.erase("y");
         changed["z"] = 0;
         return changed.dump();
       }(),
       false, false},
      {"over 512 bytes", R"({"v":1,"r":5,"c":true,"w":800,"h":600,"x":0,"y":0)" + std::string(500, ' ') + "}", false,
       false},
      {"not JSON", "{", false, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(read_pixel_privacy_proof(c.answer, c.public_form).has_value(), c.valid) << c.name;

  const auto proof = read_pixel_privacy_proof(with("a", false), true);
  ASSERT_TRUE(proof);
  EXPECT_EQ(*proof, (PixelPrivacyProof{1, 5, true, false, 800, 600.5, 0, -12.25}));
  EXPECT_FALSE(read_pixel_privacy_proof(with("c", false), false)->clear);
}

std::string call_answer(Json value) {
  return Json{{"result", {{"type", "string"}, {"value", std::move(value)}}}}.dump();
}

TEST(PageAssistValue, EachClassAcceptsItsOwnShape) {
  using C = PageAssistAnswerClass;
  struct Case {
    const char* name;
    C answer_class;
    std::string answer;
    std::optional<std::string> read;
  };
  const Case cases[] = {
      {"selection none is empty", C::Selection, call_answer("N"), ""},
      {"selection trimmed", C::Selection, call_answer("T: \u00a0picked text\n"), "picked text"},
      {"selection other", C::Selection, call_answer("X"), std::nullopt},
      {"object", C::Object, call_answer("{\"h\":[]}"), "{\"h\":[]}"},
      {"object not an object", C::Object, call_answer("[]"), std::nullopt},
      {"mark 2", C::Mark, call_answer("2"), "2"},
      {"mark 3", C::Mark, call_answer("3"), std::nullopt},
      {"mark 00", C::Mark, call_answer("00"), std::nullopt},
      {"touched 1", C::Touched, call_answer("1"), "1"},
      {"touched 2", C::Touched, call_answer("2"), std::nullopt},
      {"marks empty list", C::Marks, call_answer("M:"), "M:"},
      {"marks list", C::Marks, call_answer("M:1,2,3"), "M:1,2,3"},
      {"marks 64 bytes", C::Marks, call_answer("M:" + std::string(62, '1')), "M:" + std::string(62, '1')},
      {"marks 65 bytes", C::Marks, call_answer("M:" + std::string(63, '1')), std::nullopt},
      {"marks other", C::Marks, call_answer("E"), std::nullopt},
      {"flag 0", C::Flag, call_answer("0"), "0"},
      {"flag E", C::Flag, call_answer("E"), std::nullopt},
      {"pick waiting", C::Pick, call_answer("W"), "W"},
      {"pick record", C::Pick, call_answer("P:{"), "P:{"},
      {"pick prefix alone", C::Pick, call_answer("P:"), std::nullopt},
      {"pick X", C::Pick, call_answer("X"), std::nullopt},
      {"pick E", C::Pick, call_answer("E"), std::nullopt},
      {"value a number", C::Mark, call_answer(1), std::nullopt},
      {"with a subtype", C::Mark, R"({"result":{"type":"string","subtype":"error","value":"1"}})", std::nullopt},
      {"type object", C::Mark, R"({"result":{"type":"object","value":"1"}})", std::nullopt},
      {"exception", C::Mark, R"({"result":{"type":"string","value":"1"},"exceptionDetails":{}})", std::nullopt},
      {"not UTF-8", C::Selection, "{\"result\":{\"type\":\"string\",\"value\":\"T:\xC3\"}}", std::nullopt},
      {"answer over 65,536 bytes", C::Object,
       R"({"result":{"type":"string","value":"{}"},"pad":")" + std::string(65'536, 'x') + "\"}", std::nullopt},
      {"empty answer", C::Flag, "", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(read_page_assist_value(c.answer_class, c.answer), c.read) << c.name;
}

TEST(PageAssistValue, SelectionIsCutAtACharacterBoundary) {
  struct Case {
    std::string unit;
    std::size_t count;
    std::size_t bytes;
  };
  const Case cases[] = {{"\xC3\xA9", 5'000, 4'096}, {"a", 5'000, 4'096}, {"\xE4\xB8\x80", 2'000, 4'095}};
  for (const auto& c : cases) {
    const auto read =
        read_page_assist_value(PageAssistAnswerClass::Selection, call_answer("T:  " + repeat(c.unit, c.count)));
    ASSERT_TRUE(read) << c.unit;
    EXPECT_EQ(read->size(), c.bytes) << c.unit;
    EXPECT_EQ(*read, repeat(c.unit, c.bytes / c.unit.size())) << c.unit;
  }
}

TEST(PageAssistValue, QueryKindsNameTheirClass) {
  using C = PageAssistAnswerClass;
  const std::vector<std::pair<std::uint8_t, std::optional<C>>> cases{
      {kQueryMarksStepless, C::Marks}, {kQueryMarksStepped, C::Marks}, {kQuerySelection, C::Selection},
      {kQueryOutline, C::Object},      {kQueryMark, C::Mark},          {kQueryTouched, C::Touched},
      {kQueryPick, C::Flag},           {kQueryPickRead, C::Pick},      {kQueryElements, std::nullopt},
  };
  for (const auto& [kind, answer_class] : cases) EXPECT_EQ(page_assist_class_of_kind(kind), answer_class) << int{kind};
}

}  // namespace page_assist_answers_test

namespace page_assist_answers_test {

TEST(PageAssistValue, TheCheckedFormKeepsTheProtocolsText) {
  using C = nomvel::engine::PageAssistAnswerClass;
  EXPECT_EQ(checked_page_assist_value(C::Selection, call_answer("T:  words ")), "T:  words ");
  EXPECT_EQ(checked_page_assist_value(C::Selection, call_answer("N")), "N");
  EXPECT_EQ(checked_page_assist_value(C::Selection, call_answer("E")), std::nullopt);
  EXPECT_EQ(checked_page_assist_value(C::Flag, call_answer("1")), "1");
}

}  // namespace page_assist_answers_test
