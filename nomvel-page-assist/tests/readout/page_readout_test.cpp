#include "nomvel/page_assist/readout/page_readout.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "nomvel/core/credential_text.hpp"

namespace page_readout_test {
namespace {

using namespace nomvel::page_assist;
using K = PageNodeKind;

constexpr std::string_view kKey = "-----BEGIN RSA PRIVATE KEY-----\nMIIEpAIBAAKCAQEA";

PageNode node(K kind, std::uint8_t sub_kind, std::uint16_t passage, std::string text,
              std::optional<std::string> value = std::nullopt, std::optional<std::string> address = std::nullopt) {
  return PageNode{kind, sub_kind, passage, 2, std::move(text), std::move(value), std::move(address), true};
}

PageReadout read(std::vector<PageNode> nodes, std::optional<std::string> title = std::nullopt) {
  return render_page_readout("a", "site.example", "www.site.example", PageNodes{std::move(nodes), std::move(title)},
                             nomvel::core::contains_private_key_block);
}

std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(PageReadoutLines, EachKindOfPassageReadsAsItsLine) {
  const struct {
    const char* what;
    PageNode node;
    std::string line;  // "" when the node is not shown
  } cases[] = {
      {"link to another site", node(K::Link, 0, 12, "Title", {}, "https://www.host:8080/path?q=1"),
       "@a12 link-out \"Title\" \u2192 host:8080"},
      {"link on the site", node(K::Link, 1, 3, "Home", {}, "http://site.example"),
       "@a3 link \"Home\" \u2192 site.example"},
      {"link without address", node(K::Link, 1, 3, "Home"), "@a3 link \"Home\""},
      // Only the host stays after the arrow: no scheme, no "www.", no path or trailing slashes.
      {"link with a path and trailing slashes", node(K::Link, 1, 3, "A", {}, "https://www.x.com/a//"),
       "@a3 link \"A\" \u2192 x.com"},
      {"quotes and white space", node(K::Text, 0, 1, "  say \"hi\"\n\tnow "), "@a1 text \"say 'hi' now\""},
      {"text at 600 characters", node(K::Text, 0, 1, repeat("x", 600)), "@a1 text \"" + repeat("x", 600) + "\""},
      {"text past 600 characters", node(K::Text, 0, 1, repeat("x", 601)),
       "@a1 text \"" + repeat("x", 599) + "\u2026\""},
      {"text of 700 characters cut at a word", node(K::Text, 0, 1, repeat("abcdef ", 100)),
       "@a1 text \"" + repeat("abcdef ", 84) + "abcdef\u2026\""},
      {"search field with a value", node(K::Field, 1, 4, "Search", "q"), "@a4 field:search \"Search\" value=\"q\""},
      {"field holding a private key", node(K::Field, 1, 4, "Search", std::string(kKey)),
       "@a4 field:search \"Search\" value=withheld"},
      {"field with an empty value", node(K::Field, 0, 4, "Name", ""), "@a4 field \"Name\""},
      {"email field holding a private key", node(K::Field, 2, 4, "Email", std::string(kKey)),
       "@a4 field:email \"Email\" value=withheld"},
      {"field value with a quotation mark", node(K::Field, 0, 4, "Name", "say \"hi\""),
       "@a4 field \"Name\" value=\"say 'hi'\""},
      {"password field", node(K::Field, 4, 5, "Password", "hunter22"), "@a5 field:password \"Password\""},
      {"card field", node(K::Field, 5, 5, "Card", "4111111111111111"), "@a5 field:card \"Card\""},
      {"code field", node(K::Field, 6, 5, "Code", "123456"), "@a5 field:code \"Code\""},
      {"select value", node(K::Select, 0, 6, "Size", "Large \"XL\""), "@a6 select \"Size\" value=\"Large 'XL'\""},
      {"ticked checkbox", node(K::Checkbox, 1, 7, "Keep"), "@a7 checkbox:on \"Keep\""},
      {"heading of level 5", node(K::Heading, 5, 8, "Deep"), "@a8 h4 \"Deep\""},
      {"heading of level 2", node(K::Heading, 2, 8, "Top"), "@a8 h2 \"Top\""},
      {"ordered list item", node(K::ListItem, 1, 9, "Mix"), "@a9 step \"Mix\""},
      {"empty button", node(K::Button, 0, 10, ""), "@a10 button \"\""},
      {"empty field", node(K::Field, 0, 10, " "), "@a10 field \"\""},
      {"empty checkbox", node(K::Checkbox, 0, 10, ""), "@a10 checkbox:off \"\""},
      {"empty select", node(K::Select, 0, 10, ""), "@a10 select \"\""},
      {"empty text", node(K::Text, 0, 10, " \n "), ""},
      {"empty link", node(K::Link, 0, 10, "", {}, "https://x.example/"), ""},
      {"empty heading", node(K::Heading, 1, 10, ""), ""},
  };
  for (const auto& c : cases) {
    const PageReadout readout = read({c.node});
    EXPECT_EQ(readout.text, c.line.empty() ? "" : c.line + "\n") << c.what;
    EXPECT_EQ(readout.passages.size(), c.line.empty() ? 0u : 1u) << c.what;
  }
}

TEST(PageReadoutLines, SecretFieldsKeepNoExcerptAndOnlyWebLinksTheirAddress) {
  const PageReadout readout = read({
      node(K::Field, 4, 1, "Password"),
      node(K::Field, 5, 2, "Card"),
      node(K::Field, 6, 3, "Code"),
      node(K::Text, 0, 4, "Quote me"),
      node(K::Link, 1, 5, "Web", {}, "https://site.example/a"),
      node(K::Link, 1, 6, "Script", {}, "javascript:alert(1)"),
      node(K::Link, 1, 7, "Files", {}, "ftp://site.example/"),
      node(K::Link, 1, 8, "Account", {}, "https://user@site.example/"),
  });
  ASSERT_EQ(readout.passages.size(), 8u);
  for (std::uint16_t passage : {1, 2, 3}) {
    EXPECT_EQ(readout.passages.at(passage), ReadoutPassage{}) << passage;
  }
  EXPECT_EQ(readout.passages.at(4).excerpt, "Quote me");
  EXPECT_EQ(readout.passages.at(5).address, "https://site.example/a");
  for (std::uint16_t passage : {6, 7, 8}) {
    EXPECT_EQ(readout.passages.at(passage).address, std::nullopt) << passage;
    EXPECT_TRUE(readout.passages.at(passage).excerpt) << passage;
  }
}

TEST(PageReadoutLines, AnUncitableNodeKeepsItsEntryWithoutExcerpt) {
  PageNode text = node(K::Text, 0, 1, "Not a source");
  text.citable = false;
  const PageReadout readout = read({text});
  ASSERT_EQ(readout.passages.count(1), 1u);
  EXPECT_EQ(readout.passages.at(1), ReadoutPassage{});
}

// The bytes one node's line takes in the readout, its line feed included.
std::size_t line_bytes(const PageNode& one) { return read({one}).text.size(); }

// Text nodes from `first` on, numbered in order, whose lines with their line feeds take exactly `bytes` (at least
// 30).
std::vector<PageNode> nodes_taking(std::size_t bytes, std::uint16_t first, std::uint8_t level) {
  std::vector<PageNode> nodes;
  for (std::uint16_t passage = first; bytes > 0; ++passage) {
    PageNode next = node(K::Text, 0, passage, "x");
    next.detail_level = level;
    const std::size_t overhead = line_bytes(next) - 1;
    // Each line leaves at least 30 bytes, or none, for the next.
    const std::size_t text =
        bytes <= overhead + 500 ? bytes - overhead : std::min<std::size_t>(500, bytes - overhead - 30);
    next.text = repeat("x", text);
    bytes -= line_bytes(next);
    nodes.push_back(std::move(next));
  }
  return nodes;
}

std::size_t total(const std::vector<PageNode>& nodes) {
  std::size_t sum = 0;
  for (const PageNode& one : nodes) sum += line_bytes(one);
  return sum;
}

TEST(PageReadoutLevels, LinesFillingTheBufferExactlyStayAtLevelTwo) {
  const std::vector<PageNode> nodes = nodes_taking(kReadoutTextBytes, 1, 2);
  ASSERT_EQ(total(nodes), kReadoutTextBytes);
  const PageReadout readout = read(nodes);
  EXPECT_EQ(readout.level, 2);
  EXPECT_EQ(readout.text.size(), kReadoutTextBytes);
  EXPECT_EQ(readout.passages.size(), nodes.size());
}

TEST(PageReadoutLevels, OneByteMoreFallsBackALevelAndThenAnother) {
  // Level 1 holds 40,900 bytes; a level-2 line of 61 bytes takes level 2 one byte past the buffer.
  std::vector<PageNode> nodes = nodes_taking(40'900, 1, 1);
  std::vector<PageNode> extra = nodes_taking(61, static_cast<std::uint16_t>(nodes.size() + 1), 2);
  ASSERT_EQ(total(nodes) + total(extra), kReadoutTextBytes + 1);
  nodes.insert(nodes.end(), extra.begin(), extra.end());
  PageReadout readout = read(nodes);
  EXPECT_EQ(readout.level, 1);
  EXPECT_EQ(readout.text.size(), 40'900u);
  EXPECT_EQ(readout.passages.count(nodes.back().passage), 0u);

  // Level 1 itself one byte over, with a small level-0 part: level 0.
  std::vector<PageNode> over = nodes_taking(kReadoutTextBytes + 1 - 100, 1, 1);
  std::vector<PageNode> base = nodes_taking(100, static_cast<std::uint16_t>(over.size() + 1), 0);
  over.insert(over.end(), base.begin(), base.end());
  readout = read(over);
  EXPECT_EQ(readout.level, 0);
  EXPECT_EQ(readout.text.size(), 100u);
  EXPECT_EQ(readout.passages.size(), base.size());
}

TEST(PageReadoutLevels, AtLevelZeroTheTextStopsBeforeTheLineThatWouldPassTheBuffer) {
  std::vector<PageNode> nodes = nodes_taking(40'900, 1, 0);
  const auto next = static_cast<std::uint16_t>(nodes.size() + 1);
  PageNode too_long = node(K::Text, 0, next, repeat("y", 100));
  too_long.detail_level = 0;
  PageNode would_fit = node(K::Text, 0, static_cast<std::uint16_t>(next + 1), "z");
  would_fit.detail_level = 0;
  nodes.push_back(too_long);
  nodes.push_back(would_fit);
  const PageReadout readout = read(nodes);
  EXPECT_EQ(readout.level, 0);
  EXPECT_EQ(readout.text.size(), 40'900u);
  EXPECT_EQ(readout.text.back(), '\n');
  EXPECT_EQ(readout.passages.size(), nodes.size() - 2);
  EXPECT_EQ(readout.passages.count(next), 0u);
  EXPECT_EQ(readout.passages.count(next + 1), 0u);
}

TEST(PageReadoutLevels, LinesAreWrittenInPassageOrderAndTheFingerprintIsTheirs) {
  const PageReadout readout = read({node(K::Text, 0, 2, "b"), node(K::Text, 0, 1, "a")}, "Title");
  EXPECT_EQ(readout.text, "@a1 text \"a\"\n@a2 text \"b\"\n");
  EXPECT_EQ(readout.title, "Title");
  EXPECT_EQ(readout.site, "site.example");
  EXPECT_EQ(readout.host, "www.site.example");
  EXPECT_EQ(read({node(K::Text, 0, 1, "a")}).fingerprint, 6992791941684825529ull);
  EXPECT_EQ(read({}).fingerprint, 14695981039346656037ull);
}

std::string words(std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += i == 0 ? "w" : " w";
  return out;
}

std::vector<PageNode> links(std::size_t count) {
  std::vector<PageNode> out;
  for (std::size_t i = 0; i < count; ++i) out.push_back(node(K::Link, 1, 0, "go"));
  return out;
}

std::vector<PageNode> join(std::vector<PageNode> a, const std::vector<PageNode>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(PageReadoutFacts, TheKindIsTheFirstRuleThatApplies) {
  const PageNode step = node(K::ListItem, 1, 0, "do");
  const PageNode item = node(K::ListItem, 0, 0, "thing");
  const PageNode heading = node(K::Heading, 1, 0, "Head");
  const struct {
    const char* what;
    std::vector<PageNode> nodes;
    PageKind kind;
  } cases[] = {
      {"three steps in 2,999 words", {step, step, step, node(K::Text, 0, 0, words(2'996))}, PageKind::HowTo},
      {"three steps in 3,000 words", {step, step, step, node(K::Text, 0, 0, words(2'997))}, PageKind::Other},
      {"two steps", {step, step, item, node(K::Text, 0, 0, words(10))}, PageKind::Other},
      {"two currency marks and a button",
       {node(K::Text, 0, 0, "costs $5 or 20 z\u0142"), node(K::Button, 0, 0, "Buy")},
       PageKind::Offer},
      {"one currency mark and a button",
       {node(K::Text, 0, 0, "costs $5"), node(K::Button, 0, 0, "Buy")},
       PageKind::Other},
      {"marks without a button", {node(K::Text, 0, 0, "\u20AC5 \u00A33 \u00A57")}, PageKind::Other},
      {"a heading and 400 words", {node(K::Heading, 1, 0, "Head"), node(K::Text, 0, 0, words(399))}, PageKind::Article},
      {"a heading and 399 words", {node(K::Heading, 1, 0, "Head"), node(K::Text, 0, 0, words(398))}, PageKind::Other},
      {"400 words without a heading", {node(K::Text, 0, 0, words(400))}, PageKind::Other},
      {"41 links in fewer words than 12 per link", links(41), PageKind::Listing},
      {"40 links", links(40), PageKind::Other},
      {"41 links in 492 words", join(links(41), {node(K::Text, 0, 0, words(451))}), PageKind::Other},
      {"an article that is a listing", join(links(41), {heading, node(K::Text, 0, 0, words(400))}), PageKind::Listing},
  };
  for (const auto& c : cases) EXPECT_EQ(read(c.nodes).page_kind, c.kind) << c.what;
}

TEST(PageReadoutFacts, CountsCoverEveryNodeShownOrNot) {
  PageNode hidden = node(K::Text, 0, 0, "one\u00A0two\u2003three 4x \u0661\u0662");
  hidden.detail_level = 3;
  const PageReadout readout = read({
      hidden,
      node(K::Cell, 0, 1, "7"),
      node(K::Cell, 0, 2, ""),
      node(K::ListItem, 1, 3, "a"),
      node(K::ListItem, 0, 4, "b"),
      node(K::Field, 0, 5, ""),
      node(K::Checkbox, 0, 6, ""),
      node(K::Select, 0, 7, ""),
      node(K::Button, 0, 8, "Go"),
  });
  EXPECT_EQ(readout.words, 9u);    // five in the hidden text, "7", "a", "b", "Go"
  EXPECT_EQ(readout.numbers, 2u);  // "4x" and "7": only the digits 0-9 make a number
  EXPECT_EQ(readout.cells, 2u);
  EXPECT_EQ(readout.steps, 1u);
  EXPECT_EQ(readout.controls, 3u);
  EXPECT_EQ(readout.currency_marks, 0u);
}

TEST(PageReadoutFacts, APageWithoutNodesIsEmptyAndOther) {
  const PageReadout readout = read({});
  EXPECT_EQ(readout.text, "");
  EXPECT_TRUE(readout.passages.empty());
  EXPECT_EQ(readout.words, 0u);
  EXPECT_EQ(readout.numbers, 0u);
  EXPECT_EQ(readout.currency_marks, 0u);
  EXPECT_EQ(readout.cells + readout.steps + readout.controls, 0);
  EXPECT_EQ(readout.page_kind, PageKind::Other);
}

TEST(PageReadoutFacts, CountersSaturate) {
  std::vector<PageNode> cells(70'000, node(K::Cell, 0, 0, "1"));
  const PageReadout readout = read(cells);
  EXPECT_EQ(readout.cells, 65'535);
  EXPECT_EQ(readout.numbers, 65'535);
  EXPECT_EQ(readout.words, 70'000u);
}

TEST(BareHostOfAddress, DropsSchemePathPortAndWww) {
  const struct {
    std::string_view address;
    std::string_view host;
  } cases[] = {
      {"https://www.EX.COM:443/p", "ex.com"},
      {"https://WWW.Ex.COM/p", "www.ex.com"},
      {"HTTPS://x.example/", "https"},
      {"https://host:", "host"},
      {"http://www.a.example?q=1#f", "a.example"},
      {"a.example/path", "a.example"},
      {"https://[::1]:8080/x", "[::1]"},
      {"https://User:Pw@Host/P", "user:pw@host/p"},
      {"https://[::1]/x", "[::1]/x"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(bare_host_of_address(c.address), c.host) << c.address;
}

TEST(QuotedPageText, CollapsesCutsAtAWordAndMakesQuotesApostrophes) {
  EXPECT_EQ(quoted_page_text(" a \"b\"\n c ", 80), "a 'b' c");
  EXPECT_EQ(quoted_page_text("alpha beta gamma", 12), "alpha beta\u2026");
  EXPECT_EQ(quoted_page_text("", 10), "");
}

}  // namespace
}  // namespace page_readout_test
