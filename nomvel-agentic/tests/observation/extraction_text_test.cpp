/*
 * Checks the text rules behind verbatim evidence. Folding and normalising make typographic
 * variants comparable, match_verbatim decides whether a value stands in a cited text, and
 * join_cited_texts builds one text out of several citations. The inputs are plain strings and
 * ref-text pairs, with no read behind them.
 */
#include "nomvel/agentic/observation/extraction_text.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace extraction_text_test {

using namespace nomvel::agentic::observation;

TEST(ExtractionText, FoldingAndNormalising) {
  // The literals are split because a hex escape takes in every hex digit after it: the B of Best
  // would otherwise join \x9C.
  EXPECT_EQ(fold_for_verbatim("Chef\xE2\x80\x99s \xE2\x80\x9C"
                              "Best\xE2\x80\x9D \xE2\x80\x93 2 \xE2\x80\xA6"),
            fold_for_verbatim("Chef's \"Best\" - 2 ..."));
  EXPECT_EQ(fold_for_verbatim("  a\t\xE2\x80\x83 b\n"), "a b");
  EXPECT_EQ(fold_for_verbatim("Case"), "Case");
  EXPECT_EQ(fold_typography("x\xE2\x88\x92y\xE2\x80\xB2"), "x-y'");
  EXPECT_EQ(normalize_value_text(" a\xE2\x80\x8B"
                                 "b\x01 c "),
            "a b c");
  EXPECT_EQ(collapse_whitespace("  one   two "), "one two");
  // The second letter takes two bytes, so a limit of 2 falls inside it and the cut moves back to
  // "a"; a limit of 3 takes it whole.
  EXPECT_EQ(truncate_to_bytes("a\xC3\xB1"
                              "b",
                              2),
            "a");
  EXPECT_EQ(truncate_to_bytes("a\xC3\xB1"
                              "b",
                              3),
            "a\xC3\xB1");
  EXPECT_EQ(truncate_to_bytes("ab", 5), "ab");
}

TEST(ExtractionText, VerbatimMatches) {
  const std::vector<CitedText> shirt = {{4, "Navy Blue Shirt"}};
  const std::vector<CitedText> bird = {{5, "Bluebird"}};
  struct Case {
    const char* name;
    // This is a reference, so the candidate lists must outlive the table of cases.
    const std::vector<CitedText>& candidates;
    std::string value;
    bool containment;
    std::optional<std::pair<std::uint16_t, std::string>> match;
  };
  const std::vector<CitedText> both = {{2, "Red car"}, {3, " Navy  Blue Shirt "}};
  // A contained match returns the value with its ref, and it needs whole words and more than two
  // characters. An equal match ignores differences in spacing but returns the text as the page has
  // it, spaces included.
  const std::vector<Case> cases = {
      {"case counts", shirt, "blue", true, std::nullopt},
      {"contained", shirt, "Blue", true, std::pair{std::uint16_t{4}, std::string("Blue")}},
      {"not contained without leave", shirt, "Blue", false, std::nullopt},
      {"inside a word", bird, "Blue", true, std::nullopt},
      {"two characters", shirt, "Bl", true, std::nullopt},
      {"equal gives the page's text", both, "Navy Blue Shirt", false,
       std::pair{std::uint16_t{3}, std::string(" Navy  Blue Shirt ")}},
  };
  for (const Case& c : cases) EXPECT_EQ(match_verbatim(c.candidates, c.value, c.containment), c.match) << c.name;
}

TEST(ExtractionText, JoinedCitationsDropEmptyContainedAndRepeated) {
  const std::vector<CitedText> texts = {{1, "Red  car"}, {2, "  "},   {3, "car"},        {4, "Blue"},
                                        {5, "Red car"},  {6, "Blue"}, {7, "Big Red car"}};
  // The blank text goes, 1, 3 and 5 are contained in 7 once spaces are collapsed, and the second
  // "Blue" repeats the first. The rest keeps its citation order.
  EXPECT_EQ(join_cited_texts(texts), "Blue Big Red car");
  EXPECT_EQ(join_cited_texts(std::vector<CitedText>{{1, "a"}, {2, "b"}}), "a b");
}

}  // namespace extraction_text_test
