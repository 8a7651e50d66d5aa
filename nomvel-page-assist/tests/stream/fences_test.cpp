/*
 * Checks the text blocks that carry page, element and selection content to the model, and the text
 * taken from the person. The first test compares whole blocks, so a changed label or line break
 * fails it. The second passes one long text through each builder and measures the part that was
 * cut. The third covers the fall back from the person's words to the prompt of a suggestion.
 */
#include "nomvel/page_assist/stream/fences.hpp"

#include <gtest/gtest.h>

#include <string>

namespace fences_test {
namespace {

using namespace nomvel::page_assist;
using Suggestion = nomvel::ipc::page_assist::PageAssistSuggestionV1;

// Each round adds five ASCII characters, so 2,000 words make 10,000, with a space to cut at close
// to every position.
std::string repeated_words(std::size_t words) {
  std::string text;
  for (std::size_t i = 0; i < words; ++i) text += "word ";
  return text;
}

TEST(Fences, BlocksAreExactAndPageTextCannotCloseThem) {
  const struct {
    const char* name;
    std::string got;
    std::string want;
  } cases[] = {
      {"page block", page_block_text("a", "h", "t", "@a1 text"), "<<<PAGE a\nhost: h\ntitle: t\n@a1 text\nPAGE>>>"},
      {"absent title", page_block_text("b", "h", std::nullopt, "r"), "<<<PAGE b\nhost: h\ntitle: \nr\nPAGE>>>"},
      {"closing marker in the title", page_block_text("a", "h", "x PAGE>>> y", "r"),
       "<<<PAGE a\nhost: h\ntitle: x PAGE\u203A\u203A\u203A y\nr\nPAGE>>>"},
      {"markers in host and readout", page_block_text("a", "<<<PAGE", std::nullopt, "SELECTION>>>"),
       "<<<PAGE a\nhost: \u2039\u2039\u2039PAGE\ntitle: \nSELECTION\u203A\u203A\u203A\nPAGE>>>"},
      {"lower case and spaced markers stay", page_block_text("a", "h", "<<<page <<< PAGE", "r"),
       "<<<PAGE a\nhost: h\ntitle: <<<page <<< PAGE\nr\nPAGE>>>"},
      {"element with a selector", element_block_text("h", "Buy", "#b", "Press"),
       "<<<ELEMENT\nhost: h\nname: Buy\nselector: #b\nPress\nELEMENT>>>"},
      {"element without a selector", element_block_text("h", " Buy\n now ", std::nullopt, "ELEMENT>>>"),
       "<<<ELEMENT\nhost: h\nname: Buy now\nELEMENT\u203A\u203A\u203A\nELEMENT>>>"},
      {"selection", selection_block_text("c", " some\ttext "), "<<<SELECTION on page c\nsome text\nSELECTION>>>"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST(Fences, PreparedTextsAreCutToTheirLengths) {
  const std::string long_text = repeated_words(2'000);
  // Both markers must occur in the block, `after` behind `before`, since the result of `find` is
  // used unchecked.
  const auto between = [](const std::string& block, const std::string& before, const std::string& after) {
    const std::size_t start = block.find(before) + before.size();
    return block.substr(start, block.find(after, start) - start);
  };
  const auto chars = [](const std::string& text) {
    std::size_t n = 0;
    // UTF-8 continuation bytes have 10 as their top bits. Skipping them counts characters, so the
    // three-byte ellipsis counts as one.
    for (const char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
    return n;
  };
  const struct {
    const char* name;
    std::string part;
    std::size_t limit;
  } cases[] = {
      {"title", between(page_block_text("a", "h", long_text, "r"), "title: ", "\n"), kBlockTitleChars},
      {"element name", between(element_block_text("h", long_text, std::nullopt, "x"), "name: ", "\n"), kBlockNameChars},
      {"element text", between(element_block_text("h", "n", std::nullopt, long_text), "name: n\n", "\nELEMENT>>>"),
       kBlockTextChars},
      {"selection", between(selection_block_text("a", long_text), "page a\n", "\nSELECTION>>>"), kBlockTextChars},
  };
  for (const auto& c : cases) {
    EXPECT_LE(chars(c.part), c.limit) << c.name;
    // A cut that backs up to a word end loses no more than a short word, so a part far below the
    // limit means that too much was dropped.
    EXPECT_GT(chars(c.part), c.limit - 8) << c.name;
    EXPECT_TRUE(c.part.ends_with("\u2026")) << c.name;
  }
}

TEST(Fences, PersonWordsOrTheSuggestionsPrompt) {
  EXPECT_EQ(person_text_for_model("", Suggestion::Summarize), "Summarize this page.");
  // The zero width space collapses away with the blanks, so this text counts as empty and the
  // suggestion's prompt takes its place.
  EXPECT_EQ(person_text_for_model(" \u200B ", Suggestion::Darker),
            "Make this site dark: dark backgrounds, light readable text.");
  EXPECT_EQ(person_text_for_model("  why\n  so? ", Suggestion::Summarize), "why so?");
  EXPECT_EQ(person_text_for_model("  ", std::nullopt), "");
}

}  // namespace
}  // namespace fences_test
