/*
 * Feeds JSON texts to the two navigation history readers and checks either the values they return
 * or that they return nothing. read_navigation_history is the lenient one: an unusable title or
 * URL becomes an empty string, while a broken structure, id or index refuses the whole text.
 * read_navigation_history_entries is stricter: it takes fewer entries and refuses negative or
 * repeated ids and entries without a URL. The two helpers build well-formed texts of a chosen
 * size, so a case can vary just the entry count or the current index.
 */
#include "nomvel/engine/navigation_history.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace navigation_history_test {

using namespace nomvel::engine;

// The id equals the position, so ids never repeat within a text, which the stricter reader
// requires. The last two keys stand for fields the readers do not return and must skip.
std::string entry_json(std::size_t i) {
  return R"({"id":)" + std::to_string(i) + R"(,"url":"https://h.test/)" + std::to_string(i) +
         R"(","title":"T","userTypedURL":"x","transitionType":"link"})";
}
// The index is written as given, without a check against the count, so callers can also build
// texts whose index names no entry: three entries with index 3, for instance.
std::string history_json(std::size_t entries, std::size_t current) {
  std::string out = R"({"currentIndex":)" + std::to_string(current) + R"(,"entries":[)";
  for (std::size_t i = 0; i < entries; ++i) out += (i ? "," : "") + entry_json(i);
  return out + "]}";
}

TEST(NavigationHistoryReader, ReadsTheProtocolAnswer) {
  // Key order is free: the index follows the entries, and title and url swap places in the second
  // entry. A negative id is accepted by this reader.
  const auto read = read_navigation_history(
      R"({"entries":[{"id":-1,"url":"https://a.test/","title":"A"},{"id":9,"title":"B","url":"https://b.test/"}],)"
      R"("currentIndex":1})");
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(*read, (NavigationHistory{{{-1, "A", "https://a.test/"}, {9, "B", "https://b.test/"}}, 1}));
}

TEST(NavigationHistoryReader, ShapeAndBounds) {
  struct Case {
    std::string text;
    bool read;
  };
  // Ids cover the signed 64-bit range: -9223372036854775808 is read, while 9223372036854775808,
  // one past the largest, is refused. Numbers written with a fraction, such as 0.0 or 3.0, are
  // refused even though their value is whole. A repeated currentIndex is refused although both
  // values agree. An id alone makes a valid entry, and 1,024 entries are the most that is read.
  const Case cases[] = {
      {history_json(3, 2), true},
      {history_json(3, 3), false},  // the index must name an entry
      {R"({"currentIndex":0,"entries":[]})", false},
      {history_json(1'024, 1'023), true},
      {history_json(1'025, 0), false},
      {R"({"currentIndex":-1,"entries":[{"id":1}]})", false},
      {R"({"currentIndex":0.0,"entries":[{"id":1}]})", false},
      {R"({"entries":[{"id":1}]})", false},
      {R"({"currentIndex":0})", false},
      {R"({"currentIndex":0,"entries":{}})", false},
      {R"({"currentIndex":0,"entries":[{"id":3.0}]})", false},
      {R"({"currentIndex":0,"entries":[{"id":"3"}]})", false},
      {R"({"currentIndex":0,"entries":[{"url":"https://h.test/"}]})", false},
      {R"({"currentIndex":0,"entries":[{"id":9223372036854775808}]})", false},
      {R"({"currentIndex":0,"entries":[{"id":-9223372036854775808}]})", true},
      {R"({"currentIndex":0,"entries":[{"id":1},7]})", false},
      {R"({"currentIndex":0,"currentIndex":0,"entries":[{"id":1}]})", false},
      {R"([{"currentIndex":0}])", false},
      {R"({"currentIndex":0,"entries":[{"id":1}]} x)", false},
      {R"({"currentIndex":0,"entries":[{"id":1}])", false},
  };
  // Cut to 80 characters because the texts with a thousand entries would flood the failure
  // message.
  for (const auto& c : cases) EXPECT_EQ(read_navigation_history(c.text).has_value(), c.read) << c.text.substr(0, 80);
}

TEST(NavigationHistoryReader, LongOrMistypedTitlesAndUrlsBecomeEmpty) {
  // One character over the limit; the third entry's title has exactly 8,192 and is kept whole.
  // Only the offending field is emptied, so the first entry keeps its URL.
  const std::string long_text(8'193, 't');
  const auto read = read_navigation_history(R"({"currentIndex":0,"entries":[{"id":1,"title":")" + long_text +
                                            R"(","url":"https://h.test/"},{"id":2,"title":null,"url":["x"]},)"
                                            R"({"id":3,"title":")" +
                                            std::string(8'192, 't') + R"("}]})");
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->entries[0], (HistoryEntry{1, "", "https://h.test/"}));
  EXPECT_EQ(read->entries[1], (HistoryEntry{2, "", ""}));
  EXPECT_EQ(read->entries[2].title.size(), 8'192u);
}

TEST(NavigationHistoryReader, TextOfAMebibyteIsReadOneByteMoreIsNot) {
  auto text = history_json(1, 0);
  // Inserted before the closing brace. The key, its punctuation and the opening quote take 8 bytes
  // and the closing quote 1, hence the 9: the old size plus 8, the padding and 1 gives exactly the
  // limit.
  text.insert(text.size() - 1, R"(,"pad":")" + std::string(kMaxHistoryTextBytes - text.size() - 9, 'p') + "\"");
  ASSERT_EQ(text.size(), kMaxHistoryTextBytes);
  EXPECT_TRUE(read_navigation_history(text).has_value());
  // Two from the end is the pad's closing quote, so the extra letter goes into the string. The
  // text stays valid JSON, and its size is the only reason left to refuse it.
  text.insert(text.size() - 2, "p");
  EXPECT_FALSE(read_navigation_history(text).has_value());
  // Refused by its size alone: a broken text of the same size is not parsed either way.
  EXPECT_FALSE(read_navigation_history(std::string(kMaxHistoryTextBytes + 1, ' ')).has_value());
}

TEST(AgentNavigationHistory, TheAgentReadingRefusesAnyAmbiguousHistory) {
  struct Case {
    const char* name;
    std::string text;
    bool read;
  };
  // Some of these texts would pass the lenient reader: 513 entries are within its limit of 1,024,
  // and it accepts a negative id or an entry without a URL.
  const std::vector<Case> cases = {
      {"512 entries", history_json(512, 511), true},
      {"513 entries", history_json(513, 0), false},
      {"a repeated id", R"({"currentIndex":0,"entries":[{"id":3,"url":"https://a/"},{"id":3,"url":"https://b/"}]})",
       false},
      {"a negative id", R"({"currentIndex":0,"entries":[{"id":-1,"url":"https://a/"}]})", false},
      {"the current index equal to the count", history_json(2, 2), false},
      {"an entry without URL", R"({"currentIndex":0,"entries":[{"id":1}]})", false},
      {"a URL that is no text", R"({"currentIndex":0,"entries":[{"id":1,"url":5}]})", false},
      {"an id that is no integer", R"({"currentIndex":0,"entries":[{"id":"1","url":"https://a/"}]})", false},
      {"no entries", R"({"currentIndex":0})", false},
  };
  for (const auto& c : cases) EXPECT_EQ(read_navigation_history_entries(c.text).has_value(), c.read) << c.name;
}

TEST(AgentNavigationHistory, TheBlankPageAndUnparsableTextsCarryNoUrl) {
  // Entries whose URL is withheld keep their place, so index 2 still names the third one. Its URL
  // comes back normalised: scheme and host in lower case, the space in the path as %20.
  const auto read = read_navigation_history_entries(
      R"({"currentIndex":2,"entries":[{"id":1,"url":"about:blank"},{"id":2,"url":"not a url"},)"
      R"({"id":9,"url":"HTTPS://Example.test/a b"}]})");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->current_index, 2u);
  const std::vector<NavigationHistoryReplyEntry> expected = {
      {std::nullopt, 1}, {std::nullopt, 2}, {"https://example.test/a%20b", 9}};
  EXPECT_EQ(read->entries, expected);
}

}  // namespace navigation_history_test
