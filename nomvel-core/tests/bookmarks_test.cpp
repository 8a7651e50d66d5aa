/*
 * Pins the exact text produced from bookmark titles, bookmark rows and history rows. Title cases
 * compare one input with one output; export cases build flat rows with two small helpers, pass the
 * whole list to the exporter and compare either the complete page or the number of times a tag
 * occurs. History cases append CSV lines to a string the caller owns. The tests share no mutable
 * state, so their order does not matter.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "nomvel/core/bookmarks.hpp"
#include "work/repeat.hpp"

namespace bookmarks_test {

using namespace nomvel::core;
using nomvel::core::work::testing_util::repeat;

// Runs of white space and control characters, Unicode ones included, become one space, and none is
// left at either end. The result holds at most 512 bytes and is cut between characters: 510
// letters plus a three-byte euro sign would be 513 bytes, so the whole sign goes and 510 bytes
// remain.
TEST(CompactBookmarkTitle, OneLineOfSingleSpacedWords) {
  struct Case {
    std::string text;
    std::string expected;
  };
  // In "a\x01" "b" the literal is split because b is a hex digit and would otherwise be read as
  // part of the escape. The last case shows that the limit applies after spaces are collapsed: 200
  // + 1 + 311 = 512, although the input has 900 bytes.
  const Case cases[] = {
      {" \t\r\n \f ", ""},
      {"", ""},
      {"two\n   words", "two words"},
      {"  leading and trailing  ", "leading and trailing"},
      {"a\x01" "b", "a b"},                               // a control character splits words
      {"a\x7F\u0090" "b", "a b"},
      {"a\u00A0\u3000\u2028b\u202F\u205F\u1680\u2007c\u0085d", "a b c d"},
      {"caf\u00E9 \u2014 men\u00FC", "caf\u00E9 \u2014 men\u00FC"},
      {"ok\xFFok", "ok\uFFFDok"},                         // ill-formed bytes are replaced
      {repeat("a", 600), repeat("a", 512)},
      {repeat("a", 509) + "\u20AC" + "zz", repeat("a", 509) + "\u20AC"},  // ends exactly at 512
      {repeat("a", 510) + "\u20AC", repeat("a", 510)},     // the cut falls on the euro's second byte
      {repeat("a", 511) + "\u20AC", repeat("a", 511)},     // ... on its first continuation byte
      {repeat("a", 200) + repeat(" \n ", 100) + repeat("b", 400), repeat("a", 200) + " " + repeat("b", 311)},
  };
  for (const auto& c : cases) {
    // Only the first 24 bytes of the input are printed, which keeps a failure on a 600-byte title
    // readable.
    EXPECT_EQ(compact_bookmark_title(c.text), c.expected) << c.text.substr(0, 24);
  }
}

// The layout cases build their expectation from the header constant itself, so they would still
// pass if its text changed. This check catches a change of length.
TEST(BookmarkHtmlExport, HeaderIs254Bytes) { EXPECT_EQ(kBookmarkHtmlHeader.size(), 254u); }

struct ExportCase {
  const char* name;
  std::vector<BookmarkRow> rows;
  // Written without line ends; the test loop adds a newline to each one.
  std::vector<std::string> lines_after_header;
};

// A row without a URL is a folder, and a parent of nullopt puts it at the top level.
BookmarkRow folder(std::int64_t id, std::optional<std::int64_t> parent, std::string title) {
  return {id, parent, std::move(title), std::nullopt};
}
// The URL is what makes the row a bookmark; even an id that other rows name as parent does not
// turn it into a folder.
BookmarkRow mark(std::int64_t id, std::optional<std::int64_t> parent, std::string title, std::string url) {
  return {id, parent, std::move(title), std::move(url)};
}

// Siblings keep the order of the rows, not of their ids: 5, 3, 1 is written as given. Output
// starts from the top level, so a row is dropped when its parent is absent (99), is a bookmark
// (2), or belongs to a loop that nothing at the top leads into (4 and 5). An empty folder still
// gets its own pair of list tags.
TEST(BookmarkHtmlExport, Layout) {
  const ExportCase cases[] = {
      {"no bookmarks", {}, {"<DL><p>", "</DL><p>"}},
      {"folder with one bookmark",
       {folder(1, std::nullopt, "Work"), mark(2, 1, "Docs", "https://docs.example/")},
       {"<DL><p>", "    <DT><H3>Work</H3>", "    <DL><p>", "        <DT><A HREF=\"https://docs.example/\">Docs</A>",
        "    </DL><p>", "</DL><p>"}},
      {"empty folder between bookmarks, order kept",
       {mark(5, std::nullopt, "B", "https://b.example/"), folder(3, std::nullopt, "Empty"),
        mark(1, std::nullopt, "A", "https://a.example/")},
       {"<DL><p>", "    <DT><A HREF=\"https://b.example/\">B</A>", "    <DT><H3>Empty</H3>", "    <DL><p>",
        "    </DL><p>", "    <DT><A HREF=\"https://a.example/\">A</A>", "</DL><p>"}},
      {"rows no reached folder holds",
       {mark(1, 99, "Orphan", "https://o.example/"), mark(2, std::nullopt, "Top", "https://t.example/"),
        mark(3, 2, "Under a bookmark", "https://u.example/"), folder(4, 5, "Loop A"), folder(5, 4, "Loop B")},
       {"<DL><p>", "    <DT><A HREF=\"https://t.example/\">Top</A>", "</DL><p>"}},
      {"escaping",
       {mark(1, std::nullopt, "Tom & Jerry's <b>\"best\"</b>", "https://e.example/?q=\"x\"&y='1'<2>"),
        folder(2, std::nullopt, "line\nbreak\ttab\u0085end \u00E9")},
       {"<DL><p>",
        "    <DT><A HREF=\"https://e.example/?q=&quot;x&quot;&amp;y=&#39;1&#39;&lt;2&gt;\">"
        "Tom &amp; Jerry&#39;s &lt;b&gt;&quot;best&quot;&lt;/b&gt;</A>",
        "    <DT><H3>line break tab end \u00E9</H3>", "    <DL><p>", "    </DL><p>", "</DL><p>"}},
  };
  for (const auto& c : cases) {
    std::string expected(kBookmarkHtmlHeader);
    for (const auto& line : c.lines_after_header) expected += line + "\n";
    EXPECT_EQ(export_bookmarks_html(c.rows), expected) << c.name;
  }
}

// The search resumes one byte after the last match, so overlapping matches count too. Looking for
// "<DL><p>" does not pick up closing tags, because there a slash stands between the bracket and
// the D.
std::size_t count_of(std::string_view text, std::string_view needle) {
  std::size_t n = 0;
  for (auto pos = text.find(needle); pos != std::string_view::npos; pos = text.find(needle, pos + 1)) ++n;
  return n;
}

TEST(BookmarkHtmlExport, DeepFoldersAreLeftOut) {
  // Folders 1 to 33, each inside the one before; one bookmark in each of the last two.
  std::vector<BookmarkRow> rows;
  for (std::int64_t level = 1; level <= 33; ++level) {
    // Folder 1 has no parent and so starts the chain at the top level; every later folder names
    // the one before it.
    rows.push_back(folder(level, level == 1 ? std::nullopt : std::optional(level - 1), "F" + std::to_string(level)));
  }
  rows.push_back(mark(100, 32, "In 32", "https://in32.example/"));
  rows.push_back(mark(101, 33, "In 33", "https://in33.example/"));
  const auto html = export_bookmarks_html(rows);

  // Folder k sits in the list of depth k - 1, so its H3 line is indented by 4k spaces.
  EXPECT_NE(html.find("\n" + std::string(128, ' ') + "<DT><H3>F32</H3>\n"), std::string::npos);
  // A bookmark in folder 32 is one level deeper than that folder's own heading: 4 × 33 = 132
  // spaces. The newline in front makes the indent exact, since a deeper line would otherwise match
  // as well.
  EXPECT_NE(html.find("\n" + std::string(132, ' ') + "<DT><A HREF=\"https://in32.example/\">In 32</A>\n"),
            std::string::npos);
  // Folder 33 loses its heading as well as its contents, so no trace of it appears, not even as an
  // empty folder.
  EXPECT_EQ(html.find("F33"), std::string::npos);
  EXPECT_EQ(html.find("In 33"), std::string::npos);
  EXPECT_EQ(count_of(html, "<DL><p>"), 33u);  // top level and the lists of folders 1 to 32
  EXPECT_EQ(count_of(html, "</DL><p>"), 33u);
}

TEST(BookmarkHtmlExport, ReusedFolderIdsAreListedOnce) {
  // A folder that is its own parent under a reused id: the id's list is written once, under the first row reached.
  const std::vector<BookmarkRow> self = {folder(7, std::nullopt, "Top"), folder(7, 7, "Self"),
                                         mark(8, 7, "In", "https://in.example/")};
  const auto html = export_bookmarks_html(self);
  EXPECT_EQ(count_of(html, "<DT><H3>Top</H3>"), 1u);
  EXPECT_EQ(count_of(html, "<DT><H3>Self</H3>"), 0u);
  EXPECT_EQ(count_of(html, "<DT><A HREF=\"https://in.example/\">In</A>"), 1u);
  // Two closing tags in a row at the end show that the bookmark was the last entry in Top's list
  // and that Top was the last entry of the page.
  EXPECT_TRUE(html.ends_with("</DL><p>\n</DL><p>\n"));

  // Branching: each listing of folder 1 meets two more rows naming folder 1, which used to double the output at
  // every level down to the depth bound. Repeats at the top level and under other folders are left out too.
  std::vector<BookmarkRow> branching = {folder(1, std::nullopt, "Root"), folder(2, std::nullopt, "Other")};
  // Sixteen rows carry the id of the very folder they sit in. If each of them opened the list
  // again, the output would grow sixteenfold per level.
  for (int n = 0; n < 16; ++n) branching.push_back(folder(1, 1, "Again"));
  branching.push_back(folder(1, std::nullopt, "Root again"));
  branching.push_back(folder(1, 2, "Under other"));
  branching.push_back(mark(3, 1, "Leaf", "https://leaf.example/"));
  const auto out = export_bookmarks_html(branching);
  // Two headings, one bookmark, three lists and the 254-byte header come to roughly 420 bytes, so
  // 1024 leaves room while still exposing repeated expansion.
  EXPECT_LT(out.size(), 1024u);
  EXPECT_EQ(count_of(out, "<DT><H3>"), 2u);
  EXPECT_EQ(count_of(out, "<DT><H3>Root</H3>"), 1u);
  EXPECT_EQ(count_of(out, "<DT><H3>Other</H3>"), 1u);
  EXPECT_EQ(count_of(out, "https://leaf.example/"), 1u);
  // One list for the top level, one for Root and one for Other. Other's list is empty, as its only
  // child reuses id 1.
  EXPECT_EQ(count_of(out, "<DL><p>"), 3u);
  EXPECT_EQ(count_of(out, "</DL><p>"), 3u);
}

// A row is given as URL, title and seconds since 1970, but written as UTC date, title and URL.
// Commas, double quotes and tabs cause a field to be quoted, with inner quotes doubled. A field
// starting with =, +, -, @ or a tab also gets an apostrophe, so that a spreadsheet takes it as
// text.
TEST(HistoryCsv, Rows) {
  struct Case {
    HistoryRow row;
    std::string line;
  };
  // Times before 1970 need division that rounds down: -1 is day -1 plus 86,399 seconds, hence
  // 23:59:59 on the day before. Years outside 0 to 9999 get a sign or a fifth digit. CR and LF
  // each turn into a space, so "two\r\nlines" has two spaces and a row stays on one line.
  const Case cases[] = {
      {{"https://a.example/", "Plain title", 0}, "1970-01-01T00:00:00Z,Plain title,https://a.example/\r\n"},
      {{"https://a.example/", "t", -1}, "1969-12-31T23:59:59Z,t,https://a.example/\r\n"},
      {{"u", "t", 951'782'400}, "2000-02-29T00:00:00Z,t,u\r\n"},
      {{"u", "t", 1'700'000'000}, "2023-11-14T22:13:20Z,t,u\r\n"},
      {{"u", "t", 4'102'444'800}, "2100-01-01T00:00:00Z,t,u\r\n"},
      {{"u", "t", -62'135'596'800}, "0001-01-01T00:00:00Z,t,u\r\n"},
      {{"u", "t", -62'167'219'201}, "-0001-12-31T23:59:59Z,t,u\r\n"},  // the year before year 0
      {{"u", "t", 253'402'300'800}, "10000-01-01T00:00:00Z,t,u\r\n"},
      {{"u", "=1", 0}, "1970-01-01T00:00:00Z,\"'=1\",u\r\n"},
      {{"u", "-5", 0}, "1970-01-01T00:00:00Z,\"'-5\",u\r\n"},
      {{"+x", "@x", 0}, "1970-01-01T00:00:00Z,\"'@x\",\"'+x\"\r\n"},
      {{"u", "\tx", 0}, "1970-01-01T00:00:00Z,\"'\tx\",u\r\n"},
      {{"u", "=\"q\"", 0}, "1970-01-01T00:00:00Z,\"'=\"\"q\"\"\",u\r\n"},
      {{"u", "a,b", 0}, "1970-01-01T00:00:00Z,\"a,b\",u\r\n"},
      {{"u", "say \"hi\"", 0}, "1970-01-01T00:00:00Z,\"say \"\"hi\"\"\",u\r\n"},
      {{"u", "a\tb", 0}, "1970-01-01T00:00:00Z,\"a\tb\",u\r\n"},
      {{"u", "two\r\nlines\x7F", 0}, "1970-01-01T00:00:00Z,two  lines ,u\r\n"},
      {{"u", "\n=x", 0}, "1970-01-01T00:00:00Z, =x,u\r\n"},  // a space first: no longer a formula
      {{"https://e.example/?a=1,2", "", 0}, "1970-01-01T00:00:00Z,,\"https://e.example/?a=1,2\"\r\n"},
  };
  for (const auto& c : cases) {
    std::string out;
    // The string is new for each case because the writer appends; a shared one would still hold
    // the earlier rows.
    write_history_csv_rows(std::span(&c.row, 1), out);
    EXPECT_EQ(out, c.line) << c.row.title;
  }
}

// The header comes from the caller and the writer adds rows only, which lets a long history be
// written page by page into one string.
TEST(HistoryCsv, AppendsToTheOutput) {
  const std::vector<HistoryRow> page = {{"https://a.example/", "A", 60}, {"https://b.example/", "B", 86'400}};
  std::string out(kHistoryCsvHeader);
  write_history_csv_rows(page, out);
  // An empty page must add nothing, not even a line end.
  write_history_csv_rows({}, out);
  EXPECT_EQ(out,
            "date,title,url\r\n"
            "1970-01-01T00:01:00Z,A,https://a.example/\r\n"
            "1970-01-02T00:00:00Z,B,https://b.example/\r\n");
}

}  // namespace
