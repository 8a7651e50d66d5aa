/*
 * Checks how passage references in streamed text, such as [a12], become numbered cite marks.
 * apply_cite_marks takes one piece at a time, keeps an unfinished bracket in `pending` between
 * calls, and asks a lookup for each reference's number. The lookup calls register_cite, which
 * numbers passages by first use in a registry and stores the words each number stands for. The
 * first tests run text through the whole path, and the rest call the registry directly for its
 * numbering, limits and stored quotes.
 */
#include "nomvel/page_assist/stream/cites.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace cites_test {
namespace {

using namespace nomvel::page_assist;

// The literal is split because a hex escape takes in every hex digit that follows, so "\xA6" and
// "1" written together would be read as one escape.
const std::string kOne =
    "\xE2\x9F\xA6"
    "1\xE2\x9F\xA7";  // ⟦1⟧
const std::string kTwo =
    "\xE2\x9F\xA6"
    "2\xE2\x9F\xA7";  // ⟦2⟧

// Every page made here has the same tab, host and generation 7, which the entries are later
// expected to carry.
CitePage page_with(std::map<std::uint16_t, ReadoutPassage> passages) {
  return CitePage{"tab-1", "a.example", 7, std::move(passages)};
}

// Page a read with passages 12 and 14; the stream's lookup registers in one reply's registry.
struct Stream {
  CitePage page =
      page_with({{12, {"Prices start at 4 dollars.", std::nullopt}}, {14, {"Free returns.", std::nullopt}}});
  CiteRegistry registry;
  std::string pending;
  // Page 0 is the one page there is. Any other gets a null page and so no number, which is how
  // [b1] vanishes from the text. The lambda points to this Stream, so a copy would go on using the
  // first one's page and registry.
  CiteLookup lookup = [this](PageRef ref) { return register_cite(registry, ref, ref.page == 0 ? &page : nullptr); };
  std::string feed(const std::vector<std::string>& pieces) {
    std::string out;
    for (const auto& piece : pieces) out += apply_cite_marks(piece, pending, lookup);
    // Text still held at the end is added as it stands, so an unclosed "[a1" comes out as it was
    // written.
    return out + pending;
  }
};

TEST(CiteMarks, ReferencesBecomeMarksAndTheRestStaysAsWritten) {
  const std::string long_bracket = "[" + std::string(70, 'x') + "]";
  // A bracket must consist entirely of well-formed references to be replaced; otherwise it stays,
  // as with [a012] or [a12,]. A well-formed reference to a passage or page that does not exist is
  // removed. A repeat inside one bracket gives one mark, while two brackets give two. The
  // characters ⟦ and ⟧ in the model's own text are removed, even when their bytes are split over
  // pieces, so typed text cannot pass for a cite mark.
  const struct {
    const char* name;
    std::vector<std::string> pieces;
    std::string want;
  } cases[] = {
      {"one reference", {"see [a12]."}, "see " + kOne + "."},
      {"a later reference again", {"[a12] and [a12]"}, kOne + " and " + kOne},
      {"two in one bracket", {"[a12, a14]"}, kOne + kTwo},
      {"the same twice in one bracket", {"[a12, a12]"}, kOne},
      {"two brackets", {"[a12][a12]"}, kOne + kOne},
      {"readout form", {"[@a12]"}, kOne},
      {"upper case", {"[A3]"}, "[A3]"},
      {"passage 0", {"[a0]"}, "[a0]"},
      {"leading zero", {"[a012]"}, "[a012]"},
      {"a number", {"[1]"}, "[1]"},
      {"words", {"[see a12]"}, "[see a12]"},
      {"an empty piece", {"[a12,]"}, "[a12,]"},
      {"empty brackets", {"[]"}, "[]"},
      {"a link", {"[Docs](https://d.example)"}, "[Docs](https://d.example)"},
      {"no such passage", {"x[a99]y"}, "xy"},
      {"no such page", {"x[b1]y"}, "xy"},
      {"split over two pieces", {"[a1", "2]"}, kOne},
      {"split at the comma", {"[a12,", " a14]"}, kOne + kTwo},
      {"open past 64 bytes", {long_bracket}, long_bracket},
      {"cut by a line feed", {"[a12\n]"}, "[a12\n]"},
      {"a new bracket inside", {"[see [a12]"}, "[see " + kOne},
      {"model-typed mark",
       {"\xE2\x9F\xA6"
        "3\xE2\x9F\xA7"},
       "3"},
      {"model-typed mark split",
       {"x\xE2\x9F",
        "\xA6"
        "3\xE2",
        "\x9F\xA7y"},
       "x3y"},
      {"other three-byte text split", {"\xE2\x9F", "\x80"}, "\xE2\x9F\x80"},
      {"unclosed at the end", {"see [a1"}, "see [a1"},
  };
  for (const auto& c : cases) {
    // A new registry for each case makes its first cite number 1.
    Stream stream;
    EXPECT_EQ(stream.feed(c.pieces), c.want) << c.name;
  }
}

TEST(CiteMarks, PendingBracketStaysBounded) {
  Stream stream;
  std::string out;
  // The bracket never closes, so it has to be let go once it grows past the bound. The joined
  // result shows that no byte is lost or repeated when that happens.
  for (int i = 0; i < 1'000; ++i) out += apply_cite_marks(i == 0 ? "[" : "x", stream.pending, stream.lookup);
  EXPECT_LE(stream.pending.size(), kPendingBracketBytes);
  EXPECT_EQ(out + stream.pending, "[" + std::string(999, 'x'));
}

TEST(CiteRegistry, EntriesHoldThePagesOwnWords) {
  const std::string long_passage =
      "The plan costs 12 dollars a month and renews each year unless it is cancelled before the renewal date, "
      "as the terms say.";
  // Passages 3 to 7 cannot be cited: invisible characters alone, a control character in the words,
  // another written as two bytes, a link without text, and an empty text.
  CitePage page = page_with({{1, {"  First   passage ", std::nullopt}},
                             {2, {long_passage, std::nullopt}},
                             {3, {" \u200B\t", std::nullopt}},
                             {4, {"line\x01one", std::nullopt}},
                             {5,
                              {"price\xC2\x85"
                               "fee",
                               std::nullopt}},
                             {6, {std::nullopt, "https://a.example/x"}},
                             {7, {"", std::nullopt}}});
  CiteRegistry registry;
  // Numbers follow the order of first use and not the passage numbers: passage 2 becomes cite 1,
  // passage 1 becomes cite 2, and passage 2 asked for again is still 1.
  EXPECT_EQ(register_cite(registry, {0, 2}, &page), 1);
  EXPECT_EQ(register_cite(registry, {0, 1}, &page), 2);
  EXPECT_EQ(register_cite(registry, {0, 2}, &page), 1);
  for (const std::uint16_t none : {3, 4, 5, 6, 7, 99}) {
    EXPECT_EQ(register_cite(registry, {0, none}, &page), std::nullopt) << none;
  }
  EXPECT_EQ(register_cite(registry, {1, 1}, nullptr), std::nullopt);
  // The refused passages left no entries behind and used up no numbers.
  ASSERT_EQ(registry.entries.size(), 2U);
  const CiteEntry& first = registry.entries[0];
  EXPECT_EQ(first.cite.n, 1);
  EXPECT_EQ(first.cite.excerpt, truncate_text_at_word(long_passage, 80));
  EXPECT_TRUE(first.cite.excerpt.ends_with("\u2026"));
  EXPECT_EQ(first.cite.tab, "tab-1");
  EXPECT_EQ(first.cite.host, "a.example");
  EXPECT_EQ(first.generation, 7U);
  EXPECT_EQ(first.ref, (PageRef{0, 2}));
  EXPECT_EQ(first.quote, long_passage);
  EXPECT_EQ(registry.entries[1].cite.excerpt, "First passage");
  // The quote keeps the page's inner spacing and loses just the outer spaces, while the excerpt
  // above has its spaces collapsed.
  EXPECT_EQ(registry.entries[1].quote, "First   passage");
}

TEST(CiteRegistry, ThirtyThreeDistinctPassagesGiveThirtyTwoCites) {
  std::map<std::uint16_t, ReadoutPassage> passages;
  for (std::uint16_t n = 1; n <= 40; ++n) passages[n] = {"passage " + std::to_string(n), std::nullopt};
  const CitePage page = page_with(passages);
  CiteRegistry registry;
  for (std::uint16_t n = 1; n <= 32; ++n) EXPECT_EQ(register_cite(registry, {0, n}, &page), n);
  EXPECT_EQ(register_cite(registry, {0, 33}, &page), std::nullopt);
  // A full registry still answers for a passage it already holds; it is new passages that get no
  // number.
  EXPECT_EQ(register_cite(registry, {0, 5}, &page), 5);
  // A later reply starts again from 1.
  CiteRegistry next;
  EXPECT_EQ(register_cite(next, {0, 33}, &page), 1);
}

TEST(CiteRegistry, QuoteIsCutAtASpaceWithin256Bytes) {
  // Grows to exactly 600 bytes, a hundred times the six bytes of "wordy ". A cut at byte 256 would
  // fall inside the 43rd word, so the quote has to end earlier, at a space.
  std::string text;
  while (text.size() < 600) text += "wordy ";
  const CitePage page = page_with({{1, {text, std::nullopt}}});
  CiteRegistry registry;
  ASSERT_EQ(register_cite(registry, {0, 1}, &page), 1);
  EXPECT_EQ(registry.entries[0].quote, cut_text_at_space(text, kCiteQuoteBytes));
  EXPECT_LE(registry.entries[0].quote.size(), kCiteQuoteBytes);
}

}  // namespace
}  // namespace cites_test
