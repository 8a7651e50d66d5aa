/*
 * These GoogleTest cases pin down how a lead request becomes a JSON body and which requests are
 * refused or reported as holding images. Body tests pass a shared sample conversation through a
 * scripted wire form, so the expected text shows that form's output and no provider's real format.
 * The other tests call the helpers directly, mostly from tables of inputs and expected answers.
 * Refusals come back as error values whose kind is checked, and nothing is sent over a network.
 */
#include "nomvel/agentic/provider_transport/lead_request.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "nomvel/agentic/provider_transport/provider_items.hpp"
#include "provider_transport/scripted_wire_form.hpp"

namespace lead_request_test {

using namespace nomvel::agentic::provider_transport;
using scripted_wire_form::ScriptedWireForm;
using Kind = LeadModelFailureKind;

ProviderEndpoint endpoint() { return *provider_base_url(ProviderKind::OpenAi); }

// The middle system block is empty on purpose: it must still take part in joining, which is why
// the expected body has four newlines between A and B. The three messages cover the user,
// assistant and tool roles in that order.
LeadRequest conversation() {
  LeadRequest request;
  request.model = "gpt-test";
  request.system = {{"A", false}, {"", true}, {"B", false}};
  request.max_output_tokens = 4096;
  request.messages = {LeadUserMessage{{LeadText{"hello there"}}},
                      LeadAssistantMessage{{LeadText{"hi"}}},
                      LeadToolResultsMessage{{{"call_1", "42", false}}}};
  return request;
}

// Both forms get the same conversation but add their members in opposite orders, so equal output
// shows that the order comes from serialisation. The literal then fixes that order and the absence
// of whitespace; comparing the two bodies alone would miss a change that affected both.
TEST(LeadRequestBody, SortedCompactAndIndependentOfInsertionOrder) {
  ScriptedWireForm forwards;
  ScriptedWireForm backwards;
  backwards.insert_backwards = true;
  const auto one = write_lead_request_body(forwards, endpoint(), conversation());
  const auto two = write_lead_request_body(backwards, endpoint(), conversation());
  ASSERT_TRUE(one);
  ASSERT_TRUE(two);
  EXPECT_EQ(*one, *two);
  EXPECT_EQ(*one,
            R"({"max_tokens":4096,"messages":[{"index":0,"role":"user"},{"index":1,"role":"assistant"},)"
            R"({"index":2,"role":"tool"}],"model":"gpt-test","system":"A\n\n\n\nB"})");
}

// Byte order puts Z (0x5A) before a (0x61), z (0x7A) and the key starting with 0xC3. Comparing as
// signed chars would make 0xC3 negative and move that key to the front.
TEST(LeadRequestBody, KeysCompareAsUnsignedBytesAndRepeatsReplace) {
  nlohmann::json body = nlohmann::json::object();
  body["\xC3\xA9t\xC3\xA9"] = 1;
  body["z"] = "two words";
  body["Z"] = nullptr;
  body["a"] = nlohmann::json::array({1, 2});
  // Assigning to an existing key overwrites its value, so z must appear once, with the later text.
  body["z"] = "replaced value";
  const auto written = serialize_lead_json(body);
  ASSERT_TRUE(written);
  EXPECT_EQ(*written, "{\"Z\":null,\"a\":[1,2],\"z\":\"replaced value\",\"\xC3\xA9t\xC3\xA9\":1}");
}

TEST(LeadRequestBody, FailuresOfTheWriterAndOfSerialisation) {
  ScriptedWireForm refusing;
  // The writer's own failure kind must reach the caller unchanged, not be folded into BadRequest.
  refusing.write_failure = lead_failure(Kind::ContextTooLong);
  const auto refused = write_lead_request_body(refusing, endpoint(), conversation());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, Kind::ContextTooLong);

  ScriptedWireForm form;
  LeadRequest request = conversation();
  // The byte 0xFF never occurs in valid UTF-8, so the model name cannot be serialised. The test
  // expects a returned BadRequest, not an exception escaping to the caller.
  request.model = "gpt\xFF";
  const auto unwritable = write_lead_request_body(form, endpoint(), request);
  ASSERT_FALSE(unwritable);
  EXPECT_EQ(unwritable.error().kind, Kind::BadRequest);
}

// The separator depends on the number of blocks, not on their content: two empty blocks still give
// one separator, while no blocks or a single block give none.
TEST(JoinInstructions, BlankLineBetweenEveryBlockEvenEmptyOnes) {
  struct Case {
    std::vector<std::string> blocks;
    std::string joined;
  };
  const Case cases[] = {
      {{"A", "", "B"}, "A\n\n\n\nB"}, {{}, ""}, {{"only"}, "only"}, {{"", ""}, "\n\n"},
  };
  for (const Case& c : cases) {
    LeadRequest request;
    for (const auto& text : c.blocks) request.system.push_back({text, false});
    EXPECT_EQ(join_instructions(request), c.joined);
  }
}

// Media types must match exactly, so upper case or a trailing space is refused, as are empty bytes
// and anything above 20,971,520 bytes. The plain encoding and the data URL must agree on every
// refusal. The bytes FB FF encode to "+/8=", which shows the standard alphabet in place of the
// URL-safe one.
TEST(LeadImages, TypeSizeAndBase64) {
  struct Case {
    std::string media_type;
    std::string bytes;
    std::optional<std::string> base64;  // none: BadRequest
  };
  const Case cases[] = {
      {"image/png", "abc", "YWJj"},
      {"image/jpeg", "a", "YQ=="},
      {"image/gif", "ab", "YWI="},
      {"image/webp", "\xFB\xFF", "+/8="},
      {"image/png", "", std::nullopt},
      {"IMAGE/PNG", "abc", std::nullopt},
      {"image/svg+xml", "abc", std::nullopt},
      {"image/png ", "abc", std::nullopt},
      {"image/png", std::string(20'971'521, 'x'), std::nullopt},
  };
  for (const Case& c : cases) {
    // The trace gives the size in place of the bytes, since one case holds over 20 million of
    // them.
    SCOPED_TRACE(c.media_type + " " + std::to_string(c.bytes.size()));
    const auto encoded = lead_image_base64({c.media_type, c.bytes});
    const auto url = lead_image_data_url({c.media_type, c.bytes});
    if (!c.base64) {
      // ASSERT leaves the whole test, so error() is never read from a successful result; it also
      // means that the remaining cases are skipped.
      ASSERT_FALSE(encoded);
      EXPECT_EQ(encoded.error().kind, Kind::BadRequest);
      ASSERT_FALSE(url);
      EXPECT_EQ(url.error().kind, Kind::BadRequest);
      continue;
    }
    EXPECT_EQ(encoded, *c.base64);
    ASSERT_TRUE(url);
    EXPECT_EQ(*url, "data:" + c.media_type + ";base64," + *c.base64);
  }
  // The largest accepted size is 3 * 6,990,506 + 2 bytes. That makes 6,990,507 groups of four
  // characters, or 27,962,028 in all, and the two leftover bytes end in a single "=". Zero bytes
  // encode as "A".
  const std::string largest(20'971'520, '\0');
  const auto encoded = lead_image_base64({"image/png", largest});
  ASSERT_TRUE(encoded);
  EXPECT_EQ(encoded->size(), 27'962'028u);
  EXPECT_EQ(encoded->substr(0, 8), "AAAAAAAA");
  EXPECT_EQ(encoded->substr(encoded->size() - 4), "AAA=");
}

// A named choice needs a tool with exactly that name, including case and trailing spaces; a
// required choice needs at least one tool of whatever name. Auto passes even with an empty tool
// list.
TEST(CheckToolChoice, RequiredAndNamedNeedTheirTool) {
  struct Case {
    LeadToolChoice choice;
    std::vector<std::string> tools;
    bool passes;
  };
  const Case cases[] = {
      {{LeadToolChoiceMode::Named, "get"}, {"Get"}, false},
      {{LeadToolChoiceMode::Named, "get"}, {"Get", "get"}, true},
      {{LeadToolChoiceMode::Named, "get"}, {}, false},
      {{LeadToolChoiceMode::Named, "get"}, {"get "}, false},
      {{LeadToolChoiceMode::Required, ""}, {}, false},
      {{LeadToolChoiceMode::Required, ""}, {"any"}, true},
      {{LeadToolChoiceMode::Auto, ""}, {}, true},
  };
  for (const Case& c : cases) {
    LeadRequest request;
    request.tool_choice = c.choice;
    for (const auto& name : c.tools) request.tools.push_back({name, "", nlohmann::json::object(), false});
    const auto checked = check_tool_choice(request);
    EXPECT_EQ(checked.has_value(), c.passes) << static_cast<int>(c.choice.mode) << " " << c.choice.name;
    if (!checked) EXPECT_EQ(checked.error().kind, Kind::BadRequest);
  }
}

nlohmann::json J(std::string_view text) { return nlohmann::json::parse(text); }

// The array itself counts as a value too, so array_of(4'095) holds 4,096 values.
nlohmann::json array_of(std::size_t count) { return nlohmann::json(std::vector<int>(count, 7)); }

// A scalar inside `depth` arrays.
nlohmann::json nested(std::size_t depth) {
  return nlohmann::json::parse(std::string(depth, '[') + "1" + std::string(depth, ']'));
}

// Image keys count whatever their value, even null, while the same words as string values do not.
// Input too large or too deep to search is reported as holding an image, so true can also mean
// "could not be ruled out". The paired cases mark the limits: 4,096 values and 32 levels of arrays
// are still searched, one more of either gives true.
TEST(JsonHasImage, ImagePartsAndWhatCannotBeSearched) {
  struct Case {
    const char* name;
    nlohmann::json value;
    bool image;
  };
  const Case cases[] = {
      {"inline_data", J(R"({"parts":[{"inline_data":null}]})"), true},
      {"inlineData", J(R"([1,{"inlineData":{"data":""}}])"), true},
      {"image_url", J(R"({"image_url":"x"})"), true},
      {"type image", J(R"({"content":[{"type":"image"}]})"), true},
      {"type input_image", J(R"({"type":"input_image"})"), true},
      {"type output_image", J(R"({"type":"output_image"})"), true},
      {"type text", J(R"({"type":"text","text":"image_url inline_data"})"), false},
      {"a type that is no string", J(R"({"type":["image"]})"), false},
      {"a key only as a value", J(R"(["image_url","inlineData"])"), false},
      {"a scalar", J(R"("image")"), false},
      {"4,096 values", array_of(4'095), false},
      {"4,097 values", array_of(4'096), true},
      {"a stack beyond 4,096 entries", nlohmann::json::array({1, array_of(4'096)}), true},
      {"nested 32 deep", nested(32), false},
      {"nested 33 deep", nested(33), true},
  };
  for (const Case& c : cases) EXPECT_EQ(json_has_image(c.value), c.image) << c.name;
}

// The depth is far past the limit of 32, so the expected answer is true although no image is
// present. A search that called itself once per level could exhaust the stack here.
TEST(JsonHasImage, HundredThousandFoldNestingIsWalkedWithoutRecursion) {
  const std::string text = std::string(100'000, '[') + std::string(100'000, ']');
  const nlohmann::json deep = nlohmann::json::parse(text);
  EXPECT_TRUE(json_has_image(deep));
}

// User and assistant messages are searched, including JSON wrapped in provider items of different
// wire families. Text that merely mentions image_url does not count, and tool result content stays
// unsearched even when it spells out an image part.
TEST(RequestHasImages, MessagesOtherThanToolResults) {
  const LeadImage png{"image/png", "abc"};
  const LeadProviderItem with_image{wrap_provider_item(WireFamily::Gemini, J(R"([{"inlineData":{}}])"))};
  const LeadProviderItem plain{wrap_provider_item(WireFamily::OpenAiResponses, J(R"({"type":"reasoning"})"))};
  struct Case {
    const char* name;
    std::vector<LeadMessage> messages;
    bool images;
  };
  const Case cases[] = {
      {"text only", {LeadUserMessage{{LeadText{"image_url"}}}, LeadAssistantMessage{{plain}}}, false},
      {"a person's image", {LeadUserMessage{{LeadText{"look"}, png}}}, true},
      {"an image part in a replayed answer", {LeadAssistantMessage{{LeadText{"x"}, png}}}, true},
      {"a provider item holding an image", {LeadAssistantMessage{{plain, with_image}}}, true},
      {"tool results are not searched",
       {LeadToolResultsMessage{{{"call_1", R"({"type":"image","image_url":"data:"})", false}}}},
       false},
  };
  for (const Case& c : cases) {
    LeadRequest request;
    request.messages = c.messages;
    EXPECT_EQ(request_has_images(request), c.images) << c.name;
  }
}

}  // namespace lead_request_test
