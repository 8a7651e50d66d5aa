#include "nomvel/app/work_lead/objects.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

#include "nomvel/agentic/provider_transport/lead_stream.hpp"
#include "nomvel/core/utf8.hpp"

namespace lead_objects_test {

using namespace nomvel::app::work_lead;
using nlohmann::json;
namespace pt = nomvel::agentic::provider_transport;
namespace u8 = nomvel::core::utf8;

TEST(LeadTextRules, MarkdownMarksGoButUnderscoresInsideWordsStay) {
  struct Row {
    const char* text;
    const char* stripped;
  } rows[] = {
      {"**field_name**", "field_name"},
      {"_word_", "word"},
      {"`code` and ``more``", "code and more"},
      {"a_b _c d_ e__f", "a_b c d ef"},
      {"caf\u00e9_cr\u00e8me", "caf\u00e9_cr\u00e8me"},
      {"\u0434\u0430_\u043d\u0435\u0442", "\u0434\u0430_\u043d\u0435\u0442"},
      {"1_000 and x_ and _", "1_000 and x and "},
  };
  for (const Row& row : rows) EXPECT_EQ(strip_markdown_marks(row.text), row.stripped) << row.text;
}

TEST(LeadTextRules, FirstLineSummaryTakesTheFirstLineWithWords) {
  const std::string long_line = "# " + std::string(300, 'w');
  struct Row {
    std::string text;
    std::optional<std::string> summary;
  } rows[] = {
      {"\n  \n## Heading words\nmore", "Heading words"},
      {"- > **Bold** item", "Bold item"},
      {"\r\n\tplain line \r\nnext", "plain line"},
      {long_line, u8::clip_with_ellipsis(std::string(300, 'w'), 240)},
      {"", std::nullopt},
      {" \n\t\n ", std::nullopt},
  };
  for (const Row& row : rows) EXPECT_EQ(first_line_summary(row.text), row.summary) << row.text;
  EXPECT_LE(first_line_summary(long_line)->size(), 242u);
}

TEST(LeadTextRules, TitleFromTextSpacesDashesAndCapitalisesTheFirstCharacter) {
  struct Row {
    std::string text;
    std::string title;
  } rows[] = {
      {"find-cheap-flights", "Find cheap flights"},
      {"\u00e9t\u00e9-plans", "\u00c9t\u00e9 plans"},
      {"", ""},
      {std::string(41, 'a'), u8::clip_with_ellipsis("A" + std::string(40, 'a'), 40)},
  };
  for (const Row& row : rows) EXPECT_EQ(title_from_text(row.text), row.title) << row.text;
}

TEST(LeadTextRules, AnswerTextJoinsTextPartsAndSkipsCalls) {
  pt::LeadTurnAnswer answer;
  answer.items.push_back(pt::LeadText{"  First part"});
  answer.items.push_back(pt::LeadToolCall{"c1", "finish", json::object()});
  answer.items.push_back(pt::LeadText{"second part\n\n"});
  answer.items.push_back(pt::LeadProviderItem{json{{"wire", "x"}}});
  EXPECT_EQ(answer_text(answer), "First part\nsecond part");
  EXPECT_EQ(answer_text(pt::LeadTurnAnswer{}), "");
}

TEST(LeadTextRules, PlacementRefusalsAndLeftOutNames) {
  EXPECT_EQ(placement_refusal_text(1), "The work has no room left for more objects; revise existing ones");
  EXPECT_EQ(placement_refusal_text(2), "That object was already revised; read the canvas and revise its newest version");
  EXPECT_EQ(placement_refusal_text(7), "The object could not be placed");
  EXPECT_EQ(placement_refusal_text(0), "The object could not be placed");
  EXPECT_EQ(with_left_out_names("Placed", {}), "Placed");
  const std::vector<std::string> names{"a", "b"};
  EXPECT_EQ(with_left_out_names("Placed", names), "Placed. Left out to place it: a; b");
}

TEST(LeadObjectHelpers, ScalarsBecomeTextsAndTheRestStays) {
  struct Row {
    json value;
    json text;
  } rows[] = {
      {nullptr, ""}, {true, "yes"}, {false, "no"}, {2.5, "2.5"}, {10, "10"}, {-3, "-3"},
      {"kept", "kept"}, {json::array({1, nullptr}), json::array({1, nullptr})}, {json{{"a", 1}}, json{{"a", 1}}},
  };
  for (const Row& row : rows) EXPECT_EQ(scalar_to_text(row.value), row.text) << row.value.dump();
}

TEST(LeadObjectHelpers, ClipAtWordStaysWithinTheLimitInCharacters) {
  struct Row {
    const char* text;
    std::size_t limit;
    const char* clipped;
  } rows[] = {
      {"one two three", 9, "one two\u2026"},
      {"  one two three  ", 13, "one two three"},
      {"one two, three", 10, "one two\u2026"},
      {"one: two three", 6, "one\u2026"},
      {"abcdefghij", 5, "abcd\u2026"},
      {" ab", 1, "\u2026"},
      {"anything", 0, ""},
      {"\u00e9\u00e9\u00e9 \u00e9\u00e9\u00e9 \u00e9\u00e9\u00e9", 8, "\u00e9\u00e9\u00e9\u2026"},
      {"\u00e9\u00e9\u00e9 \u00e9\u00e9\u00e9 \u00e9\u00e9\u00e9", 9, "\u00e9\u00e9\u00e9 \u00e9\u00e9\u00e9\u2026"},
  };
  for (const Row& row : rows) {
    const std::string clipped = clip_at_word(row.text, row.limit);
    EXPECT_EQ(clipped, row.clipped) << row.text << " / " << row.limit;
    EXPECT_LE(*u8::count_chars(clipped), row.limit) << row.text;
  }
}

TEST(LeadObjectHelpers, MarkdownLinksBecomeWordsAndImagesGo) {
  struct Row {
    const char* text;
    const char* stripped;
  } rows[] = {
      {"see [the docs](https://a.example) ![x](https://b.example/i.png)", "see the docs"},
      {"![only](https://b.example/i.png)", ""},
      {"[a](x)[b](y) tail", "ab tail"},
      {"keep [this and [that](https://a.example)", "keep this and [that"},
      {"a [b](x) then [open bracket only", "a b then [open bracket only"},
      {"a [b](x) then [c](unclosed [d](y)", "a b then c"},
      {"  no links  ", "no links"},
  };
  for (const Row& row : rows) EXPECT_EQ(strip_markdown_links(row.text), row.stripped) << row.text;
}

TEST(LeadObjectHelpers, MediaKeysGoAtEveryDepth) {
  json value = json::parse(R"({"record_media":1,"media_attempted":true,"title":"t",
      "items":[{"record_media":{"a":1},"name":"x","rows":[{"media_attempted":false,"k":2}]},"record_media"],
      "nested":{"media_attempted":1,"inner":[[{"record_media":0}]]}})");
  strip_media_keys(value);
  EXPECT_EQ(value, json::parse(R"({"title":"t","items":[{"name":"x","rows":[{"k":2}]},"record_media"],
      "nested":{"inner":[[{}]]}})"));
  json text = "record_media";
  strip_media_keys(text);
  EXPECT_EQ(text, "record_media");
}

TEST(LeadObjectRefusals, RetryHintFollowsTheCodesASecondTryCanMend) {
  EXPECT_EQ(kObjectRetryHint,
            "Correct it and call again; if the same object comes back once more, optional parts still outside their "
            "limits are left out.");
  struct Row {
    std::uint8_t code;
    bool hint;
  } rows[] = {{0, true},   {133, true},  {kObjectRefusedTitle, false}, {kObjectRefusedShape, true},
              {136, false}, {137, false}, {kObjectRefusedPlanPick, true}, {139, true}, {140, false}};
  for (const Row& row : rows) EXPECT_EQ(refusal_takes_retry_hint(row.code), row.hint) << int(row.code);
}

// A text of `count` characters made of words.
std::string words_of(std::size_t count, char letter) {
  std::string text;
  while (text.size() < count) text += text.size() % 8 == 7 ? ' ' : letter;
  text.back() = letter;
  return text;
}

TEST(ReplyTextShaping, MarkdownAnswersFoldIntoTextAndPoints) {
  const std::string s480 = words_of(480, 'a');
  const std::string first = words_of(299, 'b') + ".";
  const std::string second = words_of(179, 'c') + ".";
  const std::string long_sentence = words_of(600, 'd');
  struct Row {
    const char* name;
    json data;
    std::string text;
    std::optional<std::vector<std::string>> points;
  } rows[] = {
      {"three bullets", json{{"text", "- one\n* two\n+ three"}}, "one", std::vector<std::string>{"two", "three"}},
      {"numbered list lines", json{{"text", "Intro\n1. x\n12) y"}}, "Intro", std::vector<std::string>{"x", "y"}},
      {"numbers that are no list", json{{"text", "123. x\n3.5 x\ne.g. x"}}, "123. x\n3.5 x\ne.g. x", std::nullopt},
      {"headings and quotes", json{{"text", "# Title\n> quote"}}, "Title\nquote", std::nullopt},
      {"links and images", json{{"text", "See [the page](https://a.example) ![pic](https://a.example/p.png)"}},
       "See the page", std::nullopt},
      {"fences go", json{{"text", "```\ncode\n```"}}, "code", std::nullopt},
      {"blank lines", json{{"text", "\n\nOne\n\n\nTwo"}}, "One\n\nTwo", std::nullopt},
      {"480 characters stay whole", json{{"text", s480}}, s480, std::nullopt},
      {"the second sentence becomes a point", json{{"text", first + " " + second}}, first,
       std::vector<std::string>{second}},
      {"one long sentence is cut at a word", json{{"text", long_sentence}}, clip_at_word(long_sentence, 480),
       std::nullopt},
      {"given points follow the list lines", json{{"text", "Lead\n- x"}, {"points", json::array({"p1", 7, "p2"})}},
       "Lead", std::vector<std::string>{"x", "p1", "p2"}},
      {"seven points keep five and no sentence enters",
       json{{"text", first + " " + second + "\n- 1\n- 2\n- 3\n- 4\n- 5\n- 6\n- 7"}}, first,
       std::vector<std::string>{"1", "2", "3", "4", "5"}},
      {"points present stay present", json{{"text", "Lead"}, {"points", json::array()}}, "Lead",
       std::vector<std::string>{}},
  };
  for (Row& row : rows) {
    SCOPED_TRACE(row.name);
    shape_reply_text(row.data);
    EXPECT_EQ(row.data["text"], row.text);
    if (row.points) {
      EXPECT_EQ(row.data.value("points", json()), json(*row.points));
    } else {
      EXPECT_FALSE(row.data.contains("points"));
    }
  }
  EXPECT_TRUE(clip_at_word(long_sentence, 480).ends_with("\u2026"));
}

TEST(ReplyTextShaping, ANonTextTextOnlyCutsTheHeadline) {
  json data = {{"headline", words_of(100, 'h')}, {"text", 12}, {"points", json::array({"- a", 3})}};
  const json points = data["points"];
  shape_reply_text(data);
  EXPECT_EQ(data["text"], 12);
  EXPECT_EQ(data["points"], points);
  EXPECT_EQ(data["headline"], clip_at_word(words_of(100, 'h'), 80));
  EXPECT_LE(*u8::count_chars(data["headline"].get<std::string>()), 80u);
}

}  // namespace lead_objects_test
