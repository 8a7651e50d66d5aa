#include "nomvel/agentic/agent_protocol/model_text.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace model_text_test {

using namespace nomvel::agentic::agent_protocol;
using nlohmann::json;

constexpr std::string_view kPemHeader = "-----BEGIN PRIVATE KEY-----";

TEST(ModelText, CheckRefusesControlsInvisiblesAndTagsAndTellsPrivateKeys) {
  struct Case {
    std::string name;
    std::string text;
    ModelTextCheck expected;
  };
  const std::vector<Case> cases{
      {"tab, line feed, carriage return", "a\tb\nc\r\nd", ModelTextCheck::Accepted},
      {"plain", "Price 12 \xE2\x82\xAC", ModelTextCheck::Accepted},
      {"exactly 8,192 bytes", std::string(8'192, 'x'), ModelTextCheck::Accepted},
      {"zero width space", "a\u200Bb", ModelTextCheck::Refused},
      {"right-to-left override", "a\u202Eb", ModelTextCheck::Refused},
      {"byte order mark", "\uFEFFa", ModelTextCheck::Refused},
      {"language tag", "a\U000E0001", ModelTextCheck::Refused},
      {"tag letter", "a\U000E0041", ModelTextCheck::Refused},
      {"last tag character", "a\U000E007F", ModelTextCheck::Refused},
      {"first character past the tags", "a\U000E0080", ModelTextCheck::Accepted},
      {"C1 control", "a\u0085b", ModelTextCheck::Refused},
      {"vertical tab", "a\vb", ModelTextCheck::Refused},
      {"soft hyphen", "a\u00ADb", ModelTextCheck::Refused},
      {"interlinear annotation", "a\uFFF9b", ModelTextCheck::Refused},
      {"not UTF-8", "a\xC3", ModelTextCheck::Refused},
      {"empty", "", ModelTextCheck::Refused},
      {"8,193 bytes", std::string(8'193, 'x'), ModelTextCheck::Refused},
      {"private key", "note\n" + std::string(kPemHeader) + "\nMIIE", ModelTextCheck::PrivateKey},
      // The character rule decides first.
      {"private key behind a refused character", std::string(kPemHeader) + "\u200B", ModelTextCheck::Refused},
  };
  for (const Case& c : cases) EXPECT_EQ(check_model_text(c.text), c.expected) << c.name;
}

TEST(ModelText, BoundedTextsBindTheirByteCountToTheOwner) {
  const auto bounded = bounded_model_text("caf\xC3\xA9", "owner-a");
  ASSERT_TRUE(bounded);
  EXPECT_EQ(bounded->text, "caf\xC3\xA9");
  EXPECT_EQ(bounded->binding.owner_text, "owner-a");
  EXPECT_EQ(bounded->binding.count, 5u);

  struct Case {
    std::string name;
    ModelTextRecord record;
    std::string owner;
    std::uint8_t code;
  };
  const std::vector<Case> refusals{
      {"refused character", {3, "a\u202Eb"}, "owner", 3},
      {"private key", {3, std::string(kPemHeader)}, "owner", 4},
      {"record not ready", {2, "text"}, "owner", 7},
      {"record not ready even with a bad text", {4, ""}, "owner", 7},
  };
  for (const Case& c : refusals) {
    const auto result = bounded_record_text(c.record, c.owner);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error(), c.code) << c.name;
  }
  const ModelTextRecord ready{3, "ready text"};
  const auto from_record = bounded_record_text(ready, "owner");
  ASSERT_TRUE(from_record);
  EXPECT_EQ(from_record->text, "ready text");
  EXPECT_EQ(ready.text, "ready text");
}

TEST(ModelText, UrlsReachTheModelAsTheyAreOrInTheirSafeForm) {
  struct Case {
    std::string url;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases{
      {"https://shop.example/item?id=4", "https://shop.example/item?id=4"},
      {"https://shop.example/item?id=4&token=s3cr3t", "https://shop.example/item?id=4"},
      {"https://user:pw@shop.example/", std::nullopt},
      {"ftp://shop.example/file", std::nullopt},
      {"not a url", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(url_text_for_model(c.url), c.expected) << c.url;
}

TEST(ModelText, InlineImagesAreCountedWhereverTheyNest) {
  const std::string data = "data:image/png;base64,AAAA";
  const json body = {
      {"input",
       {{{"type", "function_call_output"},
         {"output", {{{"type", "input_image"}, {"image_url", data}}, {{"type", "input_text"}, {"text", "x"}}}}},
        {{"type", "input_image"}, {"image_url", "data:"}},
        {{"type", "input_image"}, {"image_url", "data"}},
        {{"type", "input_image"}, {"image_url", "https://shop.example/a.png"}},
        {{"type", "input_text"}, {"image_url", data}}}}};
  InlineImageCount count{.images = 1, .bytes = 10};
  count_inline_images(body, count);
  EXPECT_EQ(count.images, 3u);
  EXPECT_EQ(count.bytes, 10 + data.size() + 5);

  InlineImageCount full{.images = std::numeric_limits<std::uint32_t>::max(),
                        .bytes = std::numeric_limits<std::uint64_t>::max() - 3};
  count_inline_images(body, full);
  EXPECT_EQ(full.images, std::numeric_limits<std::uint32_t>::max());
  EXPECT_EQ(full.bytes, std::numeric_limits<std::uint64_t>::max());
}

}  // namespace model_text_test
