/*
 * Turns a page's nodes into numbered lines of text, keeps the fullest of three detail levels that
 * fits a byte limit, and derives counts and a page kind from the same nodes. render_page_readout
 * drives the work: it makes one line for each shown node, adds up the bytes per level, sorts by
 * passage number, writes the text and then hashes it. The counts are taken from all nodes, shown
 * or not, so they do not depend on the chosen level. Other code refers to a passage by the page
 * letter and passage number at the start of its line.
 */
#include "nomvel/page_assist/readout/page_readout.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include "nomvel/core/utf8.hpp"
#include "nomvel/page_assist/readout/page_step_grammar.hpp"
#include "nomvel/page_assist/text_rules.hpp"

namespace nomvel::page_assist {
namespace {

namespace utf8 = core::utf8;

constexpr std::uint64_t kFnvOffsetBasis = 14695981039346656037ull;
constexpr std::uint64_t kFnvPrime = 1099511628211ull;
constexpr std::size_t kReadoutLevels = 3;
// The test is "at least", so a page with 40 links is not a listing however few words it has.
constexpr std::size_t kMostLinksForWords = 41;
constexpr std::uint32_t kWordsPerListingLink = 12;
constexpr std::uint32_t kHowToWordLimit = 3'000;
// The test is "more than", so an article starts at 400 words.
constexpr std::uint32_t kArticleWordsAbove = 399;

// Stops at the maximum of the count's own type instead of wrapping round: a 16-bit count at 65,535
// stays there. The sum is taken in 64 bits, which is ample for counts of up to 32 bits growing by
// one.
template <class Count>
void add_saturating(Count& count, std::uint64_t more) {
  const std::uint64_t sum = static_cast<std::uint64_t>(count) + more;
  count = static_cast<Count>(std::min<std::uint64_t>(sum, std::numeric_limits<Count>::max()));
}

bool is_control_kind(PageNodeKind kind) {
  return kind == PageNodeKind::Button || kind == PageNodeKind::Field || kind == PageNodeKind::Checkbox ||
         kind == PageNodeKind::Select;
}

// A node is shown from its detail level on when it has text or is a control the model may name without it.
bool is_shown(const PageNode& node) { return is_control_kind(node.kind) || !utf8::is_blank(node.text); }

// What follows the arrow of a link's line: the address's host and port.
std::string link_host_part(std::string_view address) {
  if (address.starts_with("https://")) {
    address.remove_prefix(8);
  } else if (address.starts_with("http://")) {
    address.remove_prefix(7);
  }
  if (address.starts_with("www.")) address.remove_prefix(4);
  return quoted_page_text(address.substr(0, address.find('/')), kLinkHostChars);
}

// Letter B, passage 12 and a button named Save give: @B12 button "Save". Double quotes inside the
// text have become apostrophes, so the closing quote is unambiguous.
std::string passage_line(std::string_view letter, const PageNode& node, SecretCheck secret_check) {
  std::string line = "@";
  line += letter;
  line += std::to_string(node.passage);
  line += ' ';
  line += passage_kind_word(node);
  line += " \"";
  line += quoted_page_text(node.text, kPassageTextChars);
  line += '"';
  if (node.kind == PageNodeKind::Link && node.address) {
    line += " \u2192 ";
    line += link_host_part(*node.address);
  }
  // A secret field gets no value part at all, not even the withheld mark. For other nodes the
  // check sees the whole value before it is cut to kFieldValueChars, so a match beyond the cut
  // still withholds it.
  if (node.value && !is_secret_field(node)) {
    if (secret_check && secret_check(*node.value)) {
      line += " value=withheld";
    } else if (!node.value->empty()) {
      line += " value=\"";
      line += quoted_page_text(*node.value, kFieldValueChars);
      line += '"';
    }
  }
  return line;
}

struct PageFacts {
  std::uint32_t words = 0;
  std::uint16_t numbers = 0;
  std::uint16_t currency_marks = 0;
  std::uint16_t cells = 0;
  std::uint16_t steps = 0;
  std::uint16_t controls = 0;
  std::uint32_t headings = 0;
  std::uint32_t links = 0;
  std::uint32_t buttons = 0;
};

bool is_currency_mark(char32_t c) { return c == U'$' || c == U'\u20AC' || c == U'\u00A3' || c == U'\u00A5'; }

// A word is a run without white space, and one holding an ASCII digit is a number as well. "Pay
// $20 or 15 €" gives five words, two numbers and two currency marks.
void count_text(std::string_view text, PageFacts& facts) {
  bool in_word = false;
  bool has_digit = false;
  const auto end_word = [&] {
    if (in_word) {
      add_saturating(facts.words, 1);
      if (has_digit) add_saturating(facts.numbers, 1);
    }
    in_word = false;
    has_digit = false;
  };
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t start = at;
    const auto c = utf8::next(text, at);
    // A byte that does not decode counts as part of a word. Stepping exactly one byte past the
    // start keeps the loop moving wherever the decoder left the position.
    if (!c) at = start + 1;
    if (c && utf8::is_white_space(*c)) {
      end_word();
      continue;
    }
    in_word = true;
    if (!c) continue;
    if (*c >= U'0' && *c <= U'9') has_digit = true;
    if (is_currency_mark(*c)) add_saturating(facts.currency_marks, 1);
  }
  // The last word has no white space after it, so it is closed here.
  end_word();
  // This currency sign is two letters, so the loop above cannot see it. It is counted only after a
  // space: "20 zł" adds one mark, "20zł" none.
  for (std::size_t at = text.find(" z\u0142"); at != std::string_view::npos; at = text.find(" z\u0142", at + 1)) {
    add_saturating(facts.currency_marks, 1);
  }
}

PageFacts count_facts(std::span<const PageNode> nodes) {
  PageFacts facts;
  for (const PageNode& node : nodes) {
    count_text(node.text, facts);
    switch (node.kind) {
      case PageNodeKind::Heading:
        add_saturating(facts.headings, 1);
        break;
      case PageNodeKind::Link:
        add_saturating(facts.links, 1);
        break;
      case PageNodeKind::Button:
        add_saturating(facts.buttons, 1);
        break;
      case PageNodeKind::Cell:
        add_saturating(facts.cells, 1);
        break;
      case PageNodeKind::ListItem:
        if (node.sub_kind & kOrderedListItem) add_saturating(facts.steps, 1);
        break;
      // Buttons have a count of their own and are not among the controls.
      case PageNodeKind::Field:
      case PageNodeKind::Checkbox:
      case PageNodeKind::Select:
        add_saturating(facts.controls, 1);
        break;
      default:
        break;
    }
  }
  return facts;
}

// The order decides. Steps win over prices, and both win over the link count, while a listing
// overrides an article. With one heading, 50 links and no steps or prices, 500 words make a
// listing, because 500 is below 12 * 50 = 600, and 700 words make an article.
PageKind page_kind_of(const PageFacts& facts) {
  if (facts.steps > 2 && facts.words < kHowToWordLimit) return PageKind::HowTo;
  if (facts.currency_marks > 1 && facts.buttons > 0) return PageKind::Offer;
  PageKind kind = facts.headings > 0 && facts.words > kArticleWordsAbove ? PageKind::Article : PageKind::Other;
  // The product is taken in 64 bits, because twelve times a large 32-bit link count would not fit
  // in 32.
  if (facts.links >= kMostLinksForWords &&
      static_cast<std::uint64_t>(facts.words) < std::uint64_t{kWordsPerListingLink} * facts.links) {
    kind = PageKind::Listing;
  }
  return kind;
}

// FNV-1a: the XOR comes before the multiplication, which wraps modulo 2^64 by design. The cast to
// unsigned char matters where char is signed, as a byte from 0x80 up would otherwise be
// sign-extended and change the upper bits too.
std::uint64_t fnv1a_64(std::string_view bytes) {
  std::uint64_t hash = kFnvOffsetBasis;
  for (const char byte : bytes) {
    hash ^= static_cast<unsigned char>(byte);
    hash *= kFnvPrime;
  }
  return hash;
}

}  // namespace

bool is_secret_field(const PageNode& node) {
  // Must come first: sub_kind is a field kind only on a field, and holds flags or a heading level
  // on other nodes.
  if (node.kind != PageNodeKind::Field) return false;
  const auto field = static_cast<FieldKind>(node.sub_kind);
  return field == FieldKind::Password || field == FieldKind::Card || field == FieldKind::Code;
}

std::string_view passage_kind_word(const PageNode& node) {
  // Indexed by sub_kind, the same number that is_secret_field reads as a FieldKind, so the order
  // here must follow that enum.
  static constexpr std::array<std::string_view, 7> kFieldWords = {
      "field", "field:search", "field:email", "field:number", "field:password", "field:card", "field:code",
  };
  switch (node.kind) {
    case PageNodeKind::Heading:
      if (node.sub_kind == 1) return "h1";
      if (node.sub_kind == 2) return "h2";
      if (node.sub_kind == 3) return "h3";
      return "h4";
    case PageNodeKind::Text:
      return "text";
    case PageNodeKind::ListItem:
      return (node.sub_kind & kOrderedListItem) ? "step" : "item";
    case PageNodeKind::Cell:
      return "cell";
    case PageNodeKind::Link:
      return (node.sub_kind & kSameSiteLink) ? "link" : "link-out";
    case PageNodeKind::Button:
      return "button";
    case PageNodeKind::Field:
      return node.sub_kind < kFieldWords.size() ? kFieldWords[node.sub_kind] : "field";
    case PageNodeKind::Checkbox:
      return (node.sub_kind & kCheckboxOn) ? "checkbox:on" : "checkbox:off";
    case PageNodeKind::Select:
      return "select";
    case PageNodeKind::Other:
      break;
  }
  return "other";
}

// White space is collapsed before the cut so that runs of it do not use up the limit. The quote
// replacement swaps one byte for another and leaves the length as it is.
std::string quoted_page_text(std::string_view text, std::size_t limit) {
  std::string quoted = truncate_text_at_word(collapse_text_whitespace(text), limit);
  std::replace(quoted.begin(), quoted.end(), '"', '\'');
  return quoted;
}

std::string bare_host_of_address(std::string_view address) {
  if (address.starts_with("https://")) {
    address.remove_prefix(8);
  } else if (address.starts_with("http://")) {
    address.remove_prefix(7);
  }
  std::string_view host = address.substr(0, address.find_first_of("/?#"));
  if (const std::size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    const std::string_view port = host.substr(colon + 1);
    // When the part after the last colon is not all digits, it is no port, and everything after
    // the scheme is returned in lower case: about:blank stays about:blank, while Site:8080/a
    // becomes site.
    if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return utf8::ascii_lower(address);
    }
    host = host.substr(0, colon);
  }
  if (host.starts_with("www.")) host.remove_prefix(4);
  return utf8::ascii_lower(host);
}

PageReadout render_page_readout(std::string_view letter, std::string_view site, std::string_view host,
                                const PageNodes& page, SecretCheck secret_check) {
  PageReadout readout;
  readout.site = site;
  readout.host = host;
  readout.title = page.title;

  // Each node's line is made once: the levels only choose among them.
  struct Line {
    // Points into page.nodes. The sort breaks ties by comparing these pointers, which works
    // because the nodes lie in one array.
    const PageNode* node;
    std::string text;
  };
  std::vector<Line> lines;
  std::array<std::uint64_t, kReadoutLevels> level_bytes{};
  for (const PageNode& node : page.nodes) {
    if (node.detail_level >= kReadoutLevels || !is_shown(node)) continue;
    Line line{&node, passage_line(letter, node, secret_check)};
    // A node counts at its own level and every fuller one. A 100-byte line of level 0 and a
    // 50-byte line of level 2 give sums of 101, 101 and 152, newlines included.
    for (std::size_t level = node.detail_level; level < kReadoutLevels; ++level) {
      level_bytes[level] += line.text.size() + 1;
    }
    lines.push_back(std::move(line));
  }
  // Starts at the fullest level and steps down until the text fits. Level 0 is taken even when it
  // is too long, and the loop below then cuts it.
  std::size_t level = kReadoutLevels - 1;
  while (level > 0 && level_bytes[level] > kReadoutTextBytes) --level;
  readout.level = static_cast<std::uint8_t>(level);
  // Nodes come in passage order; a page that numbered them otherwise keeps the order of equal numbers.
  std::sort(lines.begin(), lines.end(), [](const Line& a, const Line& b) {
    return a.node->passage != b.node->passage ? a.node->passage < b.node->passage : a.node < b.node;
  });

  readout.text.reserve(std::min<std::uint64_t>(level_bytes[level], kReadoutTextBytes));
  for (const Line& line : lines) {
    if (line.node->detail_level > level) continue;
    // Leaves a byte for the newline, so the text never passes the limit. Stopping at the first
    // line that does not fit, instead of trying shorter ones after it, leaves no gap in the
    // passages shown.
    if (readout.text.size() + line.text.size() > kReadoutTextBytes - 1) break;
    readout.text += line.text;
    readout.text += '\n';
    const PageNode& node = *line.node;
    ReadoutPassage passage;
    // Entries exist only for lines that made it into the text. A secret field or a node that is
    // not citable still gets an entry, but one without an excerpt.
    if (node.citable && !is_secret_field(node)) passage.excerpt = node.text;
    if (node.kind == PageNodeKind::Link && node.address && is_web_page_url(*node.address)) {
      passage.address = node.address;
    }
    readout.passages.emplace(node.passage, std::move(passage));
  }
  // Covers the written text only, so a change in nodes left out at this level does not alter it,
  // whereas another page letter does.
  readout.fingerprint = fnv1a_64(readout.text);

  const PageFacts facts = count_facts(page.nodes);
  readout.words = facts.words;
  readout.numbers = facts.numbers;
  readout.currency_marks = facts.currency_marks;
  readout.cells = facts.cells;
  readout.steps = facts.steps;
  readout.controls = facts.controls;
  readout.page_kind = page_kind_of(facts);
  return readout;
}

}  // namespace nomvel::page_assist
