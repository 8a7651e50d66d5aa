/*
 * Checks how search sources become citations on a model's answer. Each test passes an answer and a
 * list of sources to cite_model_search_sources and compares the url, label and character range
 * that come back. A source's url decides whether it is cited at all; its cited text, then its
 * label, then the whole answer supply the range. The tests share a fixed answer and a helper that
 * builds sources, and no state passes between them.
 */
#include "nomvel/agentic/provider_transport/answer_citations.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace answer_citations_test {

using namespace nomvel::agentic::provider_transport;

constexpr std::string_view kAnswer = "Rust 1.80 shipped in July. The borrow checker got faster.";

// The default title does not occur in kAnswer and the cited text is empty, so a source built from
// a url alone is cited over the whole answer.
LeadSearchSource source(std::string url, std::string title = "A title of a page", std::string cited = "") {
  return {std::move(url), std::move(title), std::move(cited)};
}

TEST(AnswerCitations, WhichSourcesCiteWhat) {
  // kAnswer is plain ASCII, so its 57 bytes are also 57 characters and L is the end of the whole
  // answer.
  const std::uint32_t L = static_cast<std::uint32_t>(kAnswer.size());
  struct Case {
    const char* name;
    std::vector<LeadSearchSource> sources;
    std::vector<AnswerCitation> expected;
  };
  // The prefix is 20 bytes long, so the two urls come to exactly 2,049 and 2,048 bytes, one on
  // each side of the limit.
  const std::string long_url = "https://example.org/" + std::string(2'049 - 20, 'a');
  const std::string longest_url = "https://example.org/" + std::string(2'048 - 20, 'a');
  // Ranges are half-open: " shipped in July " is trimmed to 15 characters found at 10, which gives
  // 10 to 25. The title "T" does occur in the answer, in "The", yet is too short to be searched,
  // so the cases that use it can match by their cited text alone.
  const std::vector<Case> cases = {
      {"ftp is no web source", {source("ftp://example.org/file")}, {}},
      {"user information", {source("https://user:pw@example.org/")}, {}},
      {"a user name alone", {source("https://user@example.org/")}, {}},
      {"an unparsable url", {source("not a url")}, {}},
      {"2,049 bytes", {source(long_url)}, {}},
      {"2,048 bytes", {source(longest_url)}, {{longest_url, "A title of a page", 0, L}}},
      {"one url twice: the first",
       {source("https://a.example/", "First page title"), source("https://a.example/", "Second page title")},
       {{"https://a.example/", "First page title", 0, L}}},
      {"no title: the host without every www.",
       {source("https://www.www.example.org/x", "  ")},
       {{"https://www.www.example.org/x", "example.org", 0, L}}},
      {"the cited text found", {source("https://a.example/", "T", " shipped in July ")},
       {{"https://a.example/", "T", 10, 25}}},
      {"exactly 7 characters is not searched: the label is",
       {source("https://a.example/", "borrow checker", "shipped")},
       {{"https://a.example/", "borrow checker", 31, 45}}},
      {"8 characters is searched", {source("https://a.example/", "T", "1.80 shi")},
       {{"https://a.example/", "T", 5, 13}}},
      {"neither found: the whole answer", {source("https://a.example/", "Elsewhere entirely", "not in the text")},
       {{"https://a.example/", "Elsewhere entirely", 0, L}}},
      {"search is case-sensitive", {source("https://a.example/", "T", "The Borrow Checker")},
       {{"https://a.example/", "T", 0, L}}},
      {"http is a web source", {source("http://a.example/")}, {{"http://a.example/", "A title of a page", 0, L}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cite_model_search_sources(kAnswer, c.sources), c.expected) << c.name;
  }
}

TEST(AnswerCitations, LabelsKeepTheFirst200CharactersOfTheTitle) {
  std::string title;
  for (int i = 0; i < 250; ++i) title += "\xC3\xA9";  // 250 two-byte characters
  const auto citations = cite_model_search_sources(kAnswer, std::vector{source("https://a.example/", title)});
  ASSERT_EQ(citations.size(), 1u);
  // The limit counts characters: 200 of two bytes each are 400 bytes.
  EXPECT_EQ(citations[0].label, title.substr(0, 400));
}

TEST(AnswerCitations, IndexesCountCharactersNotBytes) {
  const std::string answer = "\xC3\xA9t\xC3\xA9 : the cited phrase here";
  const auto citations =
      cite_model_search_sources(answer, std::vector{source("https://a.example/", "T", "the cited phrase")});
  ASSERT_EQ(citations.size(), 1u);
  // Six characters but eight bytes come before the phrase, as each accented letter takes two; its
  // 16 characters then end at 22.
  EXPECT_EQ(citations[0].start, 6u);
  EXPECT_EQ(citations[0].end, 22u);
  // Without a phrase the range ends at the character count.
  const auto whole = cite_model_search_sources(answer, std::vector{source("https://a.example/")});
  ASSERT_EQ(whole.size(), 1u);
  EXPECT_EQ(whole[0].end, 27u);
}

TEST(AnswerCitations, AtMost64AndNoneForAnEmptyAnswer) {
  std::vector<LeadSearchSource> sources;
  for (int i = 0; i < 70; ++i) sources.push_back(source("https://example.org/" + std::to_string(i)));
  const auto citations = cite_model_search_sources(kAnswer, sources);
  ASSERT_EQ(citations.size(), 64u);
  // The first 64 sources are kept in their order, so the last citation is number 63 counted from
  // 0.
  EXPECT_EQ(citations.back().url, "https://example.org/63");
  EXPECT_TRUE(cite_model_search_sources("", sources).empty());
}

}  // namespace answer_citations_test
