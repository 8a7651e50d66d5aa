#pragma once
// The readout of a page: what the assistant's model sees of a page in place of its markup. One line per passage,
// named by the page's letter and the passage number ("@a12"), with the passage's kind, its text, where a link leads
// and what a field holds; behind it a map of the excerpts and links the passage numbers stand for, a fingerprint and
// a few facts the suggestions read. The readout never fails: page text is bounded here, whatever the page sent.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace nomvel::page_assist {

// The readout's text, line feeds included, never holds more.
inline constexpr std::size_t kReadoutTextBytes = 40'960;
inline constexpr std::size_t kPassageTextChars = 600;
inline constexpr std::size_t kLinkHostChars = 80;
inline constexpr std::size_t kFieldValueChars = 200;

enum class PageNodeKind : std::uint8_t {
  Heading = 0,
  Text = 1,
  ListItem = 2,
  Cell = 3,
  Link = 4,
  Button = 5,
  Field = 6,
  Checkbox = 7,
  Select = 8,
  Other = 9,
};

// The sub-kinds of a field.
enum class FieldKind : std::uint8_t { Plain = 0, Search = 1, Email = 2, Number = 3, Password = 4, Card = 5, Code = 6 };
// Bit 0 of a list item's, a link's and a checkbox's sub-kind.
inline constexpr std::uint8_t kOrderedListItem = 1;
inline constexpr std::uint8_t kSameSiteLink = 1;
inline constexpr std::uint8_t kCheckboxOn = 1;

// One node of the page as the page port reads it.
struct PageNode {
  PageNodeKind kind = PageNodeKind::Other;
  // A heading's level; a field's `FieldKind`; bit 0 of an ordered list's item, a same-site link, a ticked checkbox.
  std::uint8_t sub_kind = 0;
  std::uint16_t passage = 0;      // 1-based within the page
  std::uint8_t detail_level = 0;  // 0 to 2: the lowest readout level that shows the node
  std::string text;
  std::optional<std::string> value;
  std::optional<std::string> address;
  bool citable = false;
  bool operator==(const PageNode&) const = default;
};

struct PageNodes {
  std::vector<PageNode> nodes;  // in passage order
  std::optional<std::string> title;
};

// A password, card or code field: its value and its text are never shown or kept as an excerpt.
bool is_secret_field(const PageNode& node);
// "h1" … "h4", "text", "step", "item", "cell", "link", "link-out", "button", "field", "field:search", …,
// "checkbox:on", "checkbox:off", "select", "other".
std::string_view passage_kind_word(const PageNode& node);

struct ReadoutPassage {
  std::optional<std::string> excerpt;  // the node's text when it may serve as a cite's excerpt
  std::optional<std::string> address;  // a link's address when it is a web page address
  bool operator==(const ReadoutPassage&) const = default;
};

enum class PageKind : std::uint8_t { Article = 0, Offer = 1, HowTo = 2, Listing = 3, Other = 5 };

struct PageReadout {
  std::string site;
  std::string host;
  std::optional<std::string> title;
  std::string text;  // the passage lines, each followed by a line feed
  std::map<std::uint16_t, ReadoutPassage> passages;
  // Counted over every node, shown or not; each saturates at its largest value.
  std::uint32_t words = 0;
  std::uint16_t numbers = 0;
  std::uint16_t currency_marks = 0;
  std::uint16_t cells = 0;
  std::uint16_t steps = 0;
  std::uint16_t controls = 0;
  PageKind page_kind = PageKind::Other;
  std::uint64_t fingerprint = 0;  // FNV-1a 64 of `text`
  std::uint8_t level = 2;         // the readout level the text was written at
};

// Whether a text holds a private key (the private-key detector of the agent policy).
using SecretCheck = bool (*)(std::string_view text);

// The page's lines at level 2, or at level 1 and then 0 while the lines with their line feeds pass 40,960 bytes;
// the text stops before the first line that would take it past 40,959 bytes, and only the passages written enter
// the map.
PageReadout render_page_readout(std::string_view letter, std::string_view site, std::string_view host,
                                const PageNodes& page, SecretCheck secret_check);

// One clean line cut at a word to `limit` characters with "…", every double quotation mark made an apostrophe.
std::string quoted_page_text(std::string_view text, std::size_t limit);

// The address without its scheme (a lower-case "https://" or "http://"), path, query, fragment, port or leading
// "www.", lower-cased. When the part before the path ends in a ":" followed by anything but digits (a user name,
// an IPv6 address in brackets), it is not a host: everything after the scheme, lower-cased.
std::string bare_host_of_address(std::string_view address);

}  // namespace nomvel::page_assist
