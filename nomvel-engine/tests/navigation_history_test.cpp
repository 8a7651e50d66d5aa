#include "nomvel/engine/navigation_history.hpp"

#include <gtest/gtest.h>

#include <string>

namespace navigation_history_test {

using namespace nomvel::engine;

std::string entry_json(std::size_t i) {
  return R"({"id":)" + std::to_string(i) + R"(,"url":"https://h.test/)" + std::to_string(i) +
         R"(","title":"T","userTypedURL":"x","transitionType":"link"})";
}
std::string history_json(std::size_t entries, std::size_t current) {
  std::string out = R"({"currentIndex":)" + std::to_string(current) + R"(,"entries":[)";
  for (std::size_t i = 0; i < entries; ++i) out += (i ? "," : "") + entry_json(i);
  return out + "]}";
}

TEST(NavigationHistoryReader, ReadsTheProtocolAnswer) {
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
  for (const auto& c : cases) EXPECT_EQ(read_navigation_history(c.text).has_value(), c.read) << c.text.substr(0, 80);
}

TEST(NavigationHistoryReader, LongOrMistypedTitlesAndUrlsBecomeEmpty) {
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
  text.insert(text.size() - 1, R"(,"pad":")" + std::string(kMaxHistoryTextBytes - text.size() - 9, 'p') + "\"");
  ASSERT_EQ(text.size(), kMaxHistoryTextBytes);
  EXPECT_TRUE(read_navigation_history(text).has_value());
  text.insert(text.size() - 2, "p");
  EXPECT_FALSE(read_navigation_history(text).has_value());
  // Refused by its size alone: a broken text of the same size is not parsed either way.
  EXPECT_FALSE(read_navigation_history(std::string(kMaxHistoryTextBytes + 1, ' ')).has_value());
}

}  // namespace navigation_history_test
