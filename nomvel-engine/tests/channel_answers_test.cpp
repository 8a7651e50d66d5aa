#include "nomvel/engine/channel_answers.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace channel_answers_test {

using namespace nomvel::engine;

std::string survey(std::string_view value) {
  return R"({"result":{"type":"string","value":")" + std::string(value) + "\"}}";
}

TEST(ChannelAnswers, TheSurveyAnswersOnlyACanonicalReasonUpTo24) {
  struct Case {
    std::string answer;
    std::optional<std::uint8_t> reason;
  };
  const std::vector<Case> cases = {
      {survey("7"), 7},
      {survey("0"), 0},
      {survey("24"), 24},
      {survey("07"), std::nullopt},
      {survey("+7"), std::nullopt},
      {survey("25"), std::nullopt},
      {survey(""), std::nullopt},
      {survey("7 "), std::nullopt},
      {R"({"result":{"type":"string","value":"7","subtype":"x"}})", std::nullopt},
      {R"({"result":{"type":"number","value":7}})", std::nullopt},
      {R"({"result":{"type":"string","value":"7"},"exceptionDetails":{}})", std::nullopt},
      {R"({"result":{"type":"string","value":"7","value":"8"}})", std::nullopt},
      {R"({"result":{"type":"string","value":")" + std::string(240, '1') + "\"}}", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(read_survey_answer(c.answer), c.reason) << c.answer.substr(0, 80);
}

constexpr std::string_view kRuntime = R"({"v":1,"r":3,"c":true,"w":800,"h":600,"x":0,"y":-20})";

TEST(ChannelAnswers, ARuntimeAnswerHasExactlyItsMembersInTheirRanges) {
  const auto read = read_runtime_answer(kRuntime, false);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, (RuntimeAnswer{3, true, std::nullopt, 800, 600, 0, -20}));
  const auto with_access = read_runtime_answer(R"({"v":1,"r":3,"c":false,"a":true,"w":1,"h":16384,"x":1,"y":2})", true);
  ASSERT_TRUE(with_access);
  EXPECT_EQ(with_access->public_access, std::optional<bool>(true));

  const std::vector<std::string> refused = {
      R"({"v":2,"r":3,"c":true,"w":800,"h":600,"x":0,"y":0})",
      R"({"v":1,"r":3,"c":true,"w":0,"h":600,"x":0,"y":0})",
      R"({"v":1,"r":3,"c":true,"w":16385,"h":600,"x":0,"y":0})",
      R"({"v":1,"r":3,"c":true,"w":800,"h":600,"x":1e400,"y":0})",
      R"({"v":1,"r":0,"c":true,"w":800,"h":600,"x":0,"y":0})",
      R"({"v":1,"r":9007199254740992,"c":true,"w":800,"h":600,"x":0,"y":0})",
      R"({"v":1,"r":3,"c":1,"w":800,"h":600,"x":0,"y":0})",
      R"({"v":1,"r":3,"c":true,"a":true,"w":800,"h":600,"x":0,"y":0})",  // "a" where none belongs
      R"({"v":1,"r":3,"c":true,"w":800,"h":600,"x":0})",
      std::string(R"({"v":1,"r":3,"c":true,"w":800,"h":600,"x":0,"y":0)") + std::string(500, ' ') + "}",
  };
  for (const auto& text : refused) EXPECT_FALSE(read_runtime_answer(text, false)) << text.substr(0, 80);
  EXPECT_FALSE(read_runtime_answer(kRuntime, true)) << "the public form needs its \"a\"";
}

constexpr std::string_view kEcho = R"("i":4,"g":"x","k":[1,{"a":2}],"n":7)";

std::string recipe(std::string_view status, std::string_view rest, std::string_view echo = kEcho) {
  return R"({"v":1,"s":")" + std::string(status) + "\"," + std::string(echo) + (rest.empty() ? "" : ",") +
         std::string(rest) + "}";
}

TEST(ChannelAnswers, RecipeAnswersAreReadForTheirRequestOnly) {
  const std::string media = std::string("M1:{") + std::string(kEcho) + "}";
  const std::string crop = std::string("V1:{") + std::string(kEcho) + "}";
  const std::string crop_p = std::string(R"("p":)") + std::string(kRuntime);
  struct Case {
    const char* name;
    std::string value;
    RecipeAnswerRequest request;
    std::optional<RecipeOutcome> outcome;
  };
  const std::vector<Case> cases = {
      {"unavailable", R"({"v":1,"s":"unavailable","r":11,"f":8})", {crop}, RecipeUnavailable{11, 8}},
      {"unavailable out of range", R"({"v":1,"s":"unavailable","r":12,"f":0})", {crop}, std::nullopt},
      {"crop", recipe("crop", crop_p + R"(,"b":{"x":10,"y":0,"w":64,"h":48})"), {crop},
       RecipeCrop{10, 0, 64, 48, RuntimeAnswer{3, true, std::nullopt, 800, 600, 0, -20}}},
      {"crop 63 wide", recipe("crop", crop_p + R"(,"b":{"x":10,"y":0,"w":63,"h":48})"), {crop}, std::nullopt},
      {"crop past the viewport", recipe("crop", crop_p + R"(,"b":{"x":737,"y":0,"w":64,"h":48})"), {crop},
       std::nullopt},
      {"crop of an uncapturable page",
       recipe("crop", R"("p":{"v":1,"r":3,"c":false,"w":800,"h":600,"x":0,"y":0},"b":{"x":0,"y":0,"w":64,"h":48})"),
       {crop}, RecipeUnavailable{kRecipeUnavailableNotCapturable, 0}},
      {"numbers echo as numbers", recipe("retry", "", R"("i":4.0,"g":"x","k":[1,{"a":2}],"n":7)"), {crop, true},
       RecipeRetry{}},
      {"another echo", recipe("retry", "", R"("i":5,"g":"x","k":[1,{"a":2}],"n":7)"), {crop, true}, std::nullopt},
      {"an echo the request lacks", recipe("retry", "", R"("i":4,"g":"x","k":[1,{"a":2}],"n":7,"q":1)"),
       {crop, true}, std::nullopt},
      {"retry not acceptable", recipe("retry", ""), {crop, false}, std::nullopt},
      {"a request that is no JSON", recipe("retry", ""), {"V1:{", true}, std::nullopt},
      {"fetch", recipe("fetch", R"("bytes":"AAEC")"), {media}, RecipeFetched{std::string("\x00\x01\x02", 3)}},
      {"fetch for a request that is no media request", recipe("fetch", R"("bytes":"AAEC")"), {crop}, std::nullopt},
      {"fetch of nothing", recipe("fetch", R"("bytes":"")"), {media}, std::nullopt},
      {"fetch with loose padding", recipe("fetch", R"("bytes":"AB==")"), {media}, std::nullopt},
      {"fetch without padding", recipe("fetch", R"("bytes":"AA")"), {media}, std::nullopt},
      {"fetch of URL-safe Base64", recipe("fetch", R"("bytes":"-_8=")"), {media}, std::nullopt},
      {"public asset", recipe("public_asset", R"("u":"https://cdn.example/a.png")"), {crop, false, true},
       RecipePublicAsset{"https://cdn.example/a.png"}},
      {"public asset not acceptable", recipe("public_asset", R"("u":"https://cdn.example/a.png")"), {crop},
       std::nullopt},
      {"public asset over http", recipe("public_asset", R"("u":"http://cdn.example/a.png")"), {crop, false, true},
       std::nullopt},
      {"public asset with a user name", recipe("public_asset", R"("u":"https://me@cdn.example/a.png")"),
       {crop, false, true}, std::nullopt},
      {"public asset with a host in capitals", recipe("public_asset", R"("u":"https://CDN.example/a.png")"),
       {crop, false, true}, std::nullopt},
      {"another version", R"({"v":2,"s":"unavailable","r":1,"f":0})", {crop}, std::nullopt},
      {"an unknown status", recipe("done", ""), {crop, true, true}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(read_recipe_answer(c.value, c.request), c.outcome) << c.name;
}

TEST(ChannelAnswers, Base64IsDecodedOnlyInItsCanonicalForm) {
  struct Case {
    std::string_view text;
    std::optional<std::string> bytes;
  };
  const std::vector<Case> cases = {
      {"", std::string()},
      {"Zg==", "f"},
      {"Zm8=", "fo"},
      {"Zm9v", "foo"},
      {"+/+/", std::string("\xfb\xff\xbf", 3)},
      {"Zh==", std::nullopt},
      {"Zm9=", std::nullopt},
      {"Zg=", std::nullopt},
      {"Z===", std::nullopt},
      {"Zg==Zg==", std::nullopt},
      {"Zm 9", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_canonical_base64(c.text), c.bytes) << c.text;
}

}  // namespace channel_answers_test
