/*
 * Checks how the JSON reader turns model output items into the DecisionOutput and SearchOutput
 * variants, and the exact message it gives when it refuses one. Table cases hand an item's text to
 * refusal_of and compare the message, where an empty one means the item read. Cases about a whole
 * response wrap the items with response_with and read them through read_output_of, which returns
 * the item list or the reader's error. Reads use json::persisted, except where the last test sets
 * json::front_end against it to show that the mode decides which tag forms are accepted.
 */
#include "nomvel/agentic/wires/model_output.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "nomvel/json/declare.hpp"
#include "nomvel/platform/counting_allocator.hpp"
#include "wires/wire_testing.hpp"

namespace nomvel::agentic::wires {
namespace {

using testing::refusal_of;

// A response around its output items, as the calls that read one declare it: the items of one family, and every
// other key passed over.
template <class Item>
struct OutputTestResponse {
  std::vector<Item> output;
};

// The static inside is one per Item, so the decision and search responses each get their own
// declaration, built at the first call and reused after it.
template <class Item>
const json::TypeDecl& output_test_response() {
  using R = OutputTestResponse<Item>;
  // The two settings carry the tests: required makes a body without `output` fail with "missing
  // field `output`", and ignore_unknown_keys lets `usage`, `error` and the other keys from
  // response_with go by.
  static const auto& decl =
      json::record<R>("tests", "Response").field("output", &R::output, json::required).ignore_unknown_keys().build();
  return decl;
}

NOMVEL_JSON_TYPE(OutputTestResponse<DecisionOutput>) { return output_test_response<DecisionOutput>(); }
NOMVEL_JSON_TYPE(OutputTestResponse<SearchOutput>) { return output_test_response<SearchOutput>(); }

// Reads a complete response body and keeps just its items. The first error in the body, in an item
// or around it, comes back unchanged, so callers can compare its message.
template <class Item>
std::expected<std::vector<Item>, json::ReadError> read_output_of(std::string_view body) {
  auto read = json::read<OutputTestResponse<Item>>(body, json::persisted);
  if (!read) return std::unexpected(read.error());
  // `output` is a member of a local, so a plain return would copy the vector; the move hands its
  // storage to the result.
  return std::move(read->output);
}

// One row of a table: the text to read and the refusal expected. Most tests compare the message
// whole; AnyFaultEndsTheWholeResponse compares only its start.
struct ItemCase {
  std::string text;
  std::string failure;  // empty: reads
};

// A response body around the given output items, with the response keys a provider sends beside them.
std::string response_with(std::string_view items) {
  // The items are pasted between the brackets as they are, so the caller writes the commas between
  // them. Ignored keys stand both before and after `output`, so passing over is exercised on both
  // sides of the list.
  return R"({"object":"response","id":"resp_1","status":"completed","model":"m","service_tier":"default","output":[)" +
         std::string(items) +
         R"(],"usage":{"input_tokens":3,"output_tokens":5},"error":null,"incomplete_details":null})";
}

// A message needs role, status and content, while `phase` may be absent or null and `id` is passed
// over. Role and status are not held to known words: "a" and "s" read. A repeated key is refused
// instead of the last one winning, and a web search call is no member of this family.
TEST(ModelOutputItems, DecisionFamily) {
  const std::vector<ItemCase> cases = {
      {R"({"type":"reasoning","id":"x","summary":[]})", ""},
      {R"({"type":"reasoning","encrypted_content":{"deep":[1,2,{"a":null}]}})", ""},
      {R"({"type":"message","role":"assistant","status":"completed","content":[]})", ""},
      {R"({"type":"message","role":"assistant","status":"completed","content":[],"phase":null})", ""},
      {R"({"type":"message","id":"msg_1","role":"assistant","status":"completed","content":[]})", ""},
      {R"({"type":"message","role":"assistant","content":[]})", "missing field `status`"},
      {R"({"type":"message","role":"assistant","status":"completed"})", "missing field `content`"},
      {R"({"type":"message","role":"assistant","role":"user","status":"completed","content":[]})",
       "duplicate field `role`"},
      {R"({"type":"web_search_call","id":"ws","status":"completed","action":{"type":"search"}})",
       "unknown variant `web_search_call`, expected `reasoning` or `message`"},
      {R"({"id":"x"})", "missing field `type`"},
      // Content parts of the decision family.
      {R"({"type":"message","role":"a","status":"s","content":[{"type":"output_text","text":"hi",)"
       R"("annotations":[{"type":"url_citation"}],"logprobs":[]}]})",
       ""},
      {R"({"type":"message","role":"a","status":"s","content":[{"type":"output_text","text":null}]})",
       "invalid type: null, expected a string"},
      {R"({"type":"message","role":"a","status":"s","content":[{"type":"output_text"}]})", "missing field `text`"},
      {R"({"type":"message","role":"a","status":"s","content":[{"type":"output_text","text":"a","text":"b"}]})",
       "duplicate field `text`"},
      {R"({"type":"message","role":"a","status":"s","content":[{"type":"refusal","refusal":"I cannot"}]})", ""},
      {R"({"type":"message","role":"a","status":"s","content":[{"type":"reasoning_text","text":"t"}]})",
       "unknown variant `reasoning_text`, expected `output_text` or `refusal`"},
      {R"({"type":"message","role":"a","status":"s","content":[{"text":"t"}]})", "missing field `type`"},
  };
  for (const auto& c : cases) {
    // EXPECT lets the remaining rows run after a mismatch, and the streamed text tells which row
    // failed.
    EXPECT_EQ(refusal_of<DecisionOutput>(c.text, json::persisted), c.failure) << c.text;
  }
}

// The tables above show only whether an item reads; here the values it yields are checked, with
// the tag of the text part placed last among its keys.
TEST(ModelOutputItems, DecisionItemsAsRead) {
  auto read = read_output_of<DecisionOutput>(response_with(
      R"({"type":"reasoning","id":"rs","summary":[{"type":"summary_text","text":"thinking"}]},)"
      R"({"type":"message","role":"assistant","status":"completed","phase":"final","content":[)"
      R"({"annotations":[],"text":"plan","type":"output_text"},{"type":"refusal","refusal":"no"}]})"));
  // Dereferencing a failed result, or indexing past the items below, would be undefined, so both
  // checks are ASSERTs that end the test first.
  ASSERT_TRUE(read) << read.error().to_string();
  ASSERT_EQ(read->size(), 2u);
  EXPECT_TRUE(std::holds_alternative<OutputReasoning>((*read)[0]));
  const auto& message = std::get<DecisionMessage>((*read)[1]);
  EXPECT_EQ(message.role, "assistant");
  EXPECT_EQ(message.status, "completed");
  EXPECT_EQ(message.phase, "final");
  // The refusal part equals a default ContentRefusal although the input said "no": the reader
  // records that a refusal happened, not its words. The text part likewise compares by its text
  // alone, without the annotations.
  EXPECT_EQ(message.content, (std::vector<DecisionContent>{DecisionText{"plan"}, ContentRefusal{}}));
  // Null and absent phases read alike.
  auto without = read_output_of<DecisionOutput>(
      response_with(R"({"type":"message","role":"assistant","status":"completed","content":[],"phase":null})"));
  ASSERT_TRUE(without);
  EXPECT_EQ(std::get<DecisionMessage>(without->front()).phase, std::nullopt);
}

// Differs from the decision family in three ways: web search calls are accepted and need an
// `action` with its own tag, a text part must carry `annotations`, and `phase` is an ignored key
// instead of a field.
TEST(ModelOutputItems, SearchFamily) {
  const std::vector<ItemCase> cases = {
      {R"({"type":"web_search_call","id":"ws","status":"completed","action":{"type":"search","query":"q",)"
       R"("sources":[{"type":"url","url":"https://a.example/"}]}})",
       ""},
      {R"({"type":"web_search_call","id":"ws","status":"completed","action":{"query":"q"}})", "missing field `type`"},
      {R"({"type":"web_search_call","id":"ws","status":"completed"})", "missing field `action`"},
      {R"({"type":"message","id":"m","role":"assistant","status":"completed","content":[]})", ""},
      {R"({"type":"message","role":"assistant","status":"completed","content":[],"phase":"final"})", ""},
      {R"({"type":"function_call","name":"f"})",
       "unknown variant `function_call`, expected one of `reasoning`, `web_search_call`, `message`"},
      {R"({"type":"message","role":"a","status":"s","content":[{"type":"output_text","text":"hi"}]})",
       "missing field `annotations`"},
      {R"({"type":"message","role":"a","status":"s","content":[{"type":"output_text","text":"hi",)"
       R"("annotations":[],"logprobs":[]}]})",
       ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(refusal_of<SearchOutput>(c.text, json::persisted), c.failure) << c.text;
  }
}

// Annotations are kept as values with the body whatever they hold; each is held to the citation record only when it
// is turned into one.
TEST(ModelOutputItems, Citations) {
  // Puts one annotation, given as JSON text, into an otherwise valid search text part, so any
  // refusal can come only from the annotation.
  auto part = [](std::string_view annotation) {
    return R"({"type":"output_text","text":"a cited run","annotations":[)" + std::string(annotation) + "]}";
  };
  // Here `text` is the annotation alone and `failure` is what read_annotation reports, not the
  // first read. Indexes must fit u32: 4294967296 is one past the largest value, 4294967295, and -1
  // is below zero. A quoted "0" is not converted. In the array form the tag comes first, then url,
  // title, start and end.
  const std::vector<ItemCase> cases = {
      {R"({"type":"url_citation","url":"u","title":"t","start_index":0,"end_index":4})", ""},
      {R"({"type":"url_citation","url":"u","title":"t","start_index":0,"end_index":4,"text":"x"})", ""},
      {R"({"url":"u","title":"t","start_index":0,"end_index":4,"type":"url_citation"})", ""},
      {R"(["url_citation","u","t",0,4])", ""},
      {R"({"type":"url_citation","url":"u","title":"t","start_index":-1,"end_index":4})",
       "invalid value: integer `-1`, expected u32"},
      {R"({"type":"url_citation","url":"u","title":"t","start_index":4294967296,"end_index":4})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"type":"url_citation","url":"u","title":"t","start_index":"0","end_index":4})",
       "invalid type: string \"0\", expected u32"},
      {R"({"type":"url_citation","url":"u","start_index":0,"end_index":4})", "missing field `title`"},
      {R"({"url":"u","title":"t","start_index":0,"end_index":4})", "missing field `type`"},
      {R"({"type":"file_citation","file_id":"f"})", "unknown variant `file_citation`, expected `url_citation`"},
      {R"("https://a.example/")",
       "invalid type: string \"https://a.example/\", expected internally tagged enum Annotation"},
  };
  for (const auto& c : cases) {
    // Whatever the annotation holds, the text part around it reads.
    const auto read = json::read<SearchContent>(part(c.text), json::persisted);
    ASSERT_TRUE(read) << c.text << ": " << read.error().to_string();
    const auto& kept = std::get<SearchText>(*read).annotations;
    ASSERT_EQ(kept.size(), 1u) << c.text;
    // The second of two steps: the part has already been read with its annotation kept as a value,
    // and only this call applies the citation's rules.
    const auto citation = read_annotation(kept.front());
    EXPECT_EQ(citation ? "" : citation.error().message, c.failure) << c.text;
  }
  auto read = json::read<SearchContent>(
      part(R"({"type":"url_citation","url":"https://a.example/","title":"A","start_index":2,"end_index":7})"),
      json::persisted);
  ASSERT_TRUE(read);
  const auto& text = std::get<SearchText>(*read);
  EXPECT_EQ(text.text, "a cited run");
  ASSERT_EQ(text.annotations.size(), 1u);
  // Comparing with a whole record checks that the call succeeded and that no field was swapped,
  // since 2 and 7 differ.
  EXPECT_EQ(read_annotation(text.annotations[0]), (OpenAiPublicSearchCitation{"https://a.example/", "A", 2, 7}));
  // Read directly, the citation has no tag, so its array form has four elements, against five in
  // the tagged row above. Three were given, and the message reports that count.
  EXPECT_EQ(refusal_of<OpenAiPublicSearchCitation>(R"(["u","t",0])", json::persisted),
            "invalid length 3, expected struct OpenAiPublicSearchCitation with 4 elements");
}

// A bad item is not dropped from the list: each of the first two bodies starts with a good
// message, yet the whole read fails.
TEST(ModelOutputItems, AnyFaultEndsTheWholeResponse) {
  const std::string good = R"({"type":"message","role":"assistant","status":"completed","content":[]})";
  const std::vector<ItemCase> cases = {
      {response_with(good + "," + R"({"type":"image_generation_call","id":"i"})"),
       "unknown variant `image_generation_call`"},
      {response_with(good + "," +
                     R"({"type":"message","role":"a","status":"s","content":[{"type":"output_text","text":1}]})"),
       "invalid type: integer `1`"},
      {R"({"status":"completed"})", "missing field `output`"},
  };
  for (const auto& c : cases) {
    auto read = read_output_of<SearchOutput>(c.text);
    ASSERT_FALSE(read) << c.text;
    // Only the start is compared, because the rows leave out the tail that lists what was
    // expected.
    EXPECT_TRUE(read.error().message.starts_with(c.failure)) << read.error().message;
  }
  // The same good message followed by a reasoning item with nothing but its tag gives two items,
  // so the failures above come from the second item and not from the wrapping.
  auto read = read_output_of<SearchOutput>(response_with(good + ",{\"type\":\"reasoning\"}"));
  ASSERT_TRUE(read) << read.error().to_string();
  EXPECT_EQ(read->size(), 2u);
}

// Keys a provider record does not use are passed over in the text, wherever the tag stands and whatever they hold
// (nested lists, numbers, strings with escapes, keys past the short-string size): no value of theirs is built. What
// the reader allocates for them is its own bookkeeping (the decoded-string buffer, the offsets of the containers
// already checked when the tag comes late), which grows by doubling: a few dozen blocks for 2,000 keys, where
// building their values would take thousands.
TEST(ModelOutputItems, PassedOverKeysBuildNothing) {
  constexpr int kSkipped = 2000;
  std::string skipped;
  // The counter makes each key name different, and each piece ends with a comma, so `skipped` must
  // be followed by another key.
  for (int i = 0; i < kSkipped; ++i) {
    skipped += "\"a_key_longer_than_a_short_string_" + std::to_string(i) +
               R"(":{"a":[1,2.5,-3e2,{"b":"line\nbreak \u00e9 and a text well past any short string"}],"c":null},)";
  }
  const std::string body = R"("role":"assistant","status":"completed","content":[])";
  const std::string tag = R"("type":"message")";
  struct Case {
    std::string plain;
    std::string skipping;
  };
  // Each pair differs only by the skipped keys. The first has the tag in front, the other two have
  // it after all 2,000 keys, so the reader must get past them before it knows which variant it is
  // reading.
  const std::vector<Case> cases = {
      {"{" + tag + "," + body + "}", "{" + tag + "," + skipped + body + "}"},
      {"{" + body + "," + tag + "}", "{" + skipped + body + "," + tag + "}"},
      {R"({"type":"reasoning"})", "{" + skipped + R"("type":"reasoning"})"},
  };
  auto allocations_of = [](const std::string& text) {
    const std::uint64_t before = platform::allocations_on_this_thread();
    auto read = json::read<DecisionOutput>(text, json::persisted);
    // Taken before the check below, so that nothing a failure message allocates is counted.
    const std::uint64_t made = platform::allocations_on_this_thread() - before;
    EXPECT_TRUE(read) << text.substr(0, 200) << ": " << read.error().to_string();
    return made;
  };
  // The declarations are built on their first read: that read is not counted.
  allocations_of(cases.front().plain);
  for (const auto& c : cases) {
    const std::uint64_t plain = allocations_of(c.plain);
    const std::uint64_t skipping = allocations_of(c.skipping);
    // The counts are unsigned: if skipping were the smaller, the subtraction below would wrap to a
    // huge number, and this check names the real cause.
    EXPECT_LE(plain, skipping) << c.plain;
    // One block per skipped key would already add 2,000. A buffer doubling from one entry passes
    // 2,000 after 11 growths, at 2,048, so 64 leaves room for several such buffers.
    EXPECT_LT(skipping - plain, 64u) << c.plain;
  }
}

TEST(ModelOutputItems, ArrayFormsAndPositions) {
  // An item may be an array: the tag, then the fields in declared order. Lengths in the messages
  // leave out the tag, so `["reasoning",1]` has length 1. A trailing `phase` may be missing, but
  // surplus elements are refused, unlike unknown keys in an object.
  const std::vector<ItemCase> stored = {
      {R"(["reasoning"])", ""},
      {R"(["reasoning",1])", "invalid length 1, expected 0 elements in sequence"},
      {R"(["message","assistant","completed",[]])", ""},
      {R"(["message","assistant","completed",[],"final"])", ""},
      {R"(["message","assistant","completed"])",
       "invalid length 2, expected struct variant Output::Message with 4 elements"},
      {R"(["message","a","s",[["output_text","t"],["refusal"]]])", ""},
      {R"(["message","a","s",[["refusal","no"]]])", "invalid length 1, expected 0 elements in sequence"},
  };
  for (const auto& c : stored) {
    EXPECT_EQ(refusal_of<DecisionOutput>(c.text, json::persisted), c.failure) << c.text;
  }
  EXPECT_EQ(refusal_of<SearchOutput>(R"(["web_search_call","ws","completed",["search"]])", json::persisted), "");
  // The search message has three fields after its tag, role, status and content, so even a null in
  // fourth place is refused where the decision message would take it as `phase`.
  EXPECT_EQ(refusal_of<SearchOutput>(R"(["message","a","s",[],null])", json::persisted),
            "invalid length 4, expected 3 elements in sequence");
  // A content part is read from its message's member list: there its tag may be a position.
  const std::string positional = R"({"type":"message","role":"a","status":"s","content":[{"type":0,"text":"t"}]})";
  auto read = json::read<DecisionOutput>(positional, json::front_end);
  ASSERT_TRUE(read) << read.error().to_string();
  EXPECT_EQ(std::get<DecisionMessage>(*read).content, std::vector<DecisionContent>{DecisionText{"t"}});
  // The family has two content variants, so positions 0 and 1 are valid and 2 is the first one out
  // of range.
  EXPECT_EQ(refusal_of<DecisionOutput>(R"({"type":"message","role":"a","status":"s","content":[{"type":2}]})",
                                       json::front_end),
            "invalid value: integer `2`, expected variant index 0 <= i < 2");
  // The same text that json::front_end accepted above is refused here, because json::persisted
  // wants the tag as a name.
  EXPECT_EQ(refusal_of<DecisionOutput>(positional, json::persisted),
            "invalid type: integer `0`, expected variant identifier");
}

}  // namespace
}  // namespace nomvel::agentic::wires
