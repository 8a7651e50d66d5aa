/*
 * Pins how typed text becomes SQLite search input. For LIKE, one helper escapes the wildcards of a
 * pattern and another writes the conditions whose numbered parameters those patterns are bound to.
 * For full-text search, three splitters cut text into double-quoted terms, each with its own rule
 * for what separates words. Besides exact string checks, each of the two groups has a test that
 * runs its result in an in-memory database, since escaping only counts if SQLite reads it as
 * literal text. A small hex writer is checked at the end.
 */
#include "nomvel/store/search_text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "nomvel/store/connection.hpp"

namespace nomvel::store {
namespace search_text_test {

using Terms = std::vector<std::string>;

TEST(SearchText, LikePatternEscapesTheBackslashFirstThenTheWildcards) {
  EXPECT_EQ(like_contains_pattern("50%_off\\"), "%50\\%\\_off\\\\%");
  EXPECT_EQ(like_contains_pattern("plain"), "%plain%");
  // The case that depends on the order. Backslash first turns `\%` into `\\%` and then `\\\%`, a
  // literal backslash and a literal percent sign. Wildcards first would end in four backslashes
  // and a bare `%`, which matches anything.
  EXPECT_EQ(like_contains_pattern("\\%"), "%\\\\\\%%");
}

TEST(SearchText, LikePatternMatchesOnlyTheLiteralTextInSqlite) {
  auto connection = Connection::open_in_memory();
  ASSERT_TRUE(connection);
  // The third row has an X where the search text has `_`, so it would match if the underscore were
  // still a wildcard. The fourth lacks the final backslash. Only the first holds the text
  // literally.
  ASSERT_TRUE(connection->execute_script(
      "CREATE TABLE b(title TEXT, url TEXT);"
      "INSERT INTO b VALUES ('Sale 50%_off\\ today', 'https://a.example/'),"
      " ('Sale 50 percent off', 'https://b.example/'), ('Sale 50%Xoff\\', 'https://c.example/'),"
      " ('Sale 50%_off', 'https://d.example/');"));
  // The clause starts with AND, so `WHERE 1` gives it something to follow. It names its columns
  // through `b`, which is why the table has that name.
  const std::string sql = "SELECT count(*) FROM b WHERE 1" + build_bookmark_search_clause(1, 1);
  auto statement = connection->prepare(sql);
  ASSERT_TRUE(statement) << statement.error().display_text();
  const std::string pattern = like_contains_pattern("50%_off\\");
  auto count = query_one_row(*statement, {pattern}, [](const Row& row) { return row.read_i64(0); });
  ASSERT_TRUE(count) << count.error().display_text();
  EXPECT_EQ(*count, 1);
}

TEST(SearchText, BookmarkConditionsNameEachParameterInOrder) {
  const std::string one = " AND (b.title LIKE ?1 ESCAPE '\\' OR b.url LIKE ?1 ESCAPE '\\')";
  const std::string two = " AND (b.title LIKE ?2 ESCAPE '\\' OR b.url LIKE ?2 ESCAPE '\\')";
  // The arguments are the first and last parameter numbers, both included. One parameter serves
  // title and url alike, so each term is bound once. A first number above the last, as in (3, 2)
  // or (1, 0), means no terms and gives an empty clause.
  EXPECT_EQ(build_bookmark_search_clause(1, 2), one + two);
  EXPECT_EQ(build_bookmark_search_clause(2, 2), two);
  EXPECT_EQ(build_bookmark_search_clause(3, 2), "");
  EXPECT_EQ(build_bookmark_search_clause(1, 0), "");
  const std::string three = " AND (b.title LIKE ?3 ESCAPE '\\' OR b.url LIKE ?3 ESCAPE '\\')";
  EXPECT_EQ(build_bookmark_search_clause(1, 3), one + two + three);
  EXPECT_EQ(build_bookmark_search_clause(10, 10), " AND (b.title LIKE ?10 ESCAPE '\\' OR b.url LIKE ?10 ESCAPE '\\')");
}

// `terms` are written exactly as returned, with their double quotes and, where the splitter adds
// it, the trailing `*`.
struct TermCase {
  const char* name;
  const char* text;
  std::vector<const char*> terms;
};

// The size check leaves this function on a mismatch, which keeps the loop from reading past the
// end of `got`. The calling test carries on with its next case.
void expect_terms(const Terms& got, const std::vector<const char*>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(got[i], want[i]) << "term " << i;
}

TEST(SearchText, HostTermsAreTheAsciiRuns) {
  // Bytes outside ASCII act as separators here, so "cafés" gives `caf` and `s`. Case is kept, and
  // OR becomes an ordinary quoted term. No limit is passed and no `*` is added, so a term stands
  // for a whole word.
  const TermCase cases[] = {
      {"sub-domain host", "sub-domain.example.co.uk", {"\"sub\"", "\"domain\"", "\"example\"", "\"co\"", "\"uk\""}},
      {"non-ASCII letters only", "\xD0\xBF\xD1\x80\xD0\xB8\xD0\xBC\xD0\xB5\xD1\x80", {}},
      {"non-ASCII letters separate", "caf\xC3\xA9s.example", {"\"caf\"", "\"s\"", "\"example\""}},
      {"quotes and operators are dropped", "a\"b OR c*:d", {"\"a\"", "\"b\"", "\"OR\"", "\"c\"", "\"d\""}},
      {"empty", "", {}},
  };
  for (const TermCase& c : cases) {
    SCOPED_TRACE(c.name);
    expect_terms(quote_ascii_runs(c.text), c.terms);
  }
}

TEST(SearchText, MemoryTermsAreAlphanumericRunsUpToTheLimit) {
  // Letters and digits of any script belong to a word here, and an invalid byte ends one. That
  // literal is written in two pieces because `c` and `d` are hex digits and would otherwise be
  // read as part of the escape.
  const TermCase cases[] = {
      {"accented letter is alphabetic", "caf\xC3\xA9-menu", {"\"caf\xC3\xA9\"*", "\"menu\"*"}},
      {"punctuation alone", "--- ... !?", {}},
      {"nine words give eight",
       "a b c d e f g h i",
       {"\"a\"*", "\"b\"*", "\"c\"*", "\"d\"*", "\"e\"*", "\"f\"*", "\"g\"*", "\"h\"*"}},
      {"numbers of other scripts", "\xD9\xA3\xD9\xA4 \xE2\x85\xA2", {"\"\xD9\xA3\xD9\xA4\"*", "\"\xE2\x85\xA2\"*"}},
      {"a stray byte separates",
       "ab\xFF"
       "cd",
       {"\"ab\"*", "\"cd\"*"}},
  };
  for (const TermCase& c : cases) {
    SCOPED_TRACE(c.name);
    expect_terms(quote_alphanumeric_prefix_terms(c.text, kSearchTermLimit), c.terms);
  }
}

TEST(SearchText, HistoryTermsAreWordsBetweenUnicodeWhiteSpace) {
  // Only white space splits, so punctuation stays in the word. Control characters are skipped
  // inside a word, but NEL, also a control, splits. In the second case the quotation marks use up
  // one of the eight places: b to h give seven terms and `i` is never reached.
  const TermCase cases[] = {
      {"nine words give eight",
       "a b c d e f g h i",
       {"\"a\"*", "\"b\"*", "\"c\"*", "\"d\"*", "\"e\"*", "\"f\"*", "\"g\"*", "\"h\"*"}},
      {"a word of quotation marks is left out but counts",
       "\"\"\" b c d e f g h i",
       {"\"b\"*", "\"c\"*", "\"d\"*", "\"e\"*", "\"f\"*", "\"g\"*", "\"h\"*"}},
      {"NEL and ideographic space split", "one\xC2\x85two\xE3\x80\x80three", {"\"one\"*", "\"two\"*", "\"three\"*"}},
      {"controls and quotes are skipped inside a word",
       "a\"b\x01"
       "c\xC2\x9F"
       "d",
       {"\"abcd\"*"}},
      {"punctuation stays", "c++ e-mail", {"\"c++\"*", "\"e-mail\"*"}},
      {"only white space", " \t\xE2\x80\x83 ", {}},
  };
  for (const TermCase& c : cases) {
    SCOPED_TRACE(c.name);
    expect_terms(quote_history_prefix_terms(c.text, kSearchTermLimit), c.terms);
  }
}

TEST(SearchText, HistoryWordIsCutAt256CharactersNotCountingSkippedOnes) {
  const std::string word = std::string(300, 'x');
  // The pointer from c_str() stays valid because the temporary string lives until the whole call
  // has ended.
  expect_terms(quote_history_prefix_terms(word, kSearchTermLimit), {("\"" + std::string(256, 'x') + "\"*").c_str()});
  // Two-byte letters: 256 characters are 512 bytes; skipped quotation marks do not count.
  std::string wide = "\"\"";
  for (int i = 0; i < 300; ++i) wide += "\xC3\xA9";
  std::string cut;
  for (int i = 0; i < 256; ++i) cut += "\xC3\xA9";
  // The cut counts characters, not bytes: stopping at 256 bytes would leave only 128 of these
  // letters.
  expect_terms(quote_history_prefix_terms(wide, kSearchTermLimit), {("\"" + cut + "\"*").c_str()});
}

TEST(SearchText, QuotedTermsAreLiteralInFullTextQueries) {
  auto connection = Connection::open_in_memory();
  ASSERT_TRUE(connection);
  ASSERT_TRUE(connection->execute_script(
      "CREATE VIRTUAL TABLE f USING fts5(url, title);"
      "INSERT INTO f VALUES ('https://a.example/', 'NEAR title OR notes'), ('https://b.example/', 'other');"));
  auto statement = connection->prepare("SELECT count(*) FROM f WHERE f MATCH ?1");
  ASSERT_TRUE(statement);
  // Unquoted, these would be read as column filters, operators and an open NEAR group. What is
  // asserted is that each expression runs, not how many rows it finds.
  for (const char* query : {"title: OR NEAR(", "url:* -other ^\"", "\"\"\" NEAR"}) {
    SCOPED_TRACE(query);
    std::string expression;
    // Terms side by side are an implicit AND in FTS5. The first query becomes `"title:"* "OR"*
    // "NEAR("*`.
    for (const std::string& term : quote_history_prefix_terms(query, kSearchTermLimit))
      expression += (expression.empty() ? "" : " ") + term;
    auto count = query_one_row(*statement, {expression}, [](const Row& row) { return row.read_i64(0); });
    ASSERT_TRUE(count) << expression << ": " << count.error().display_text();
  }
}

TEST(SearchText, HexLowerWritesTwoDigitsPerByte) {
  const std::uint8_t bytes[] = {0x00, 0xAB};
  // The leading zero of a byte is kept, so the text is always twice as long as the input.
  EXPECT_EQ(hex_lower(bytes), "00ab");
  const std::uint8_t all[] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xCD, 0xEF, 0xFF};
  EXPECT_EQ(hex_lower(all), "0123456789cdefff");
  EXPECT_EQ(hex_lower({}), "");
}

}  // namespace search_text_test
}  // namespace nomvel::store
