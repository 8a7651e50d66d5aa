/*
 * Turns nodes of a semantic frame into numbered fragments under item and byte limits, and later
 * checks, cites and hashes those fragments. record_fragment is the entry for each field: it
 * refuses or accepts, sorts accepted content into a region class and a value class by walking up
 * the node's ancestors, and updates the shared flags and counters in the recorder. Each fragment's
 * ref is its position in the recorder plus one, and expand_record_citations relies on that to get
 * from a cited ref back to its fragment. read_guard_digest then hashes flags, counters and
 * fragments in a fixed order, so the fragments must be passed in the same order each time to give
 * the same digest.
 */
#include <unicode/uchar.h>

#include <algorithm>
#include <charconv>
#include <limits>

#include "nomvel/agentic/observation/citable_url.hpp"
#include "nomvel/agentic/observation/digest_tags.hpp"
#include "nomvel/agentic/observation/semantic_read.hpp"
#include "nomvel/core/utf8.hpp"
#include "nomvel/url/url.hpp"
#include "observation/digest_writer.hpp"

namespace nomvel::agentic::observation {

namespace {

// A change to the length of this text stops the build until the count here is changed with it.
static_assert(kScreenshotFragmentText.size() == 101);

// The position in the list is the bit number that read_flag_word looks up, so reordering the words
// changes what a flag is called.
constexpr std::array<std::string_view, 8> kReadFlagWords = {
    "source_incomplete", "sensitivity_limit",   "secret",         "item_limit",
    "byte_limit",        "value_preview_limit", "role_selection", "reference_selection",
};

// Stays at 65535 instead of wrapping to 0, so a full counter can't pass for an empty one.
std::uint16_t saturating_add(std::uint16_t counter) {
  return counter == std::numeric_limits<std::uint16_t>::max() ? counter : static_cast<std::uint16_t>(counter + 1);
}

// `at` must be the index of `node` itself. Since a parent has to sit at a smaller index, each step
// upward lowers the index, and a walk built on this ends even when parent links form a loop.
const SemanticNode* parent_of(const SemanticFrame& frame, const SemanticNode& node, std::size_t at) {
  // Parents always come earlier; a malformed index ends the walk.
  if (!node.parent || *node.parent >= at) return nullptr;
  return &frame.nodes[*node.parent];
}

// Works by pointer distance, so `node` must be an element of `frame.nodes`, not a copy of one.
std::size_t index_of(const SemanticFrame& frame, const SemanticNode& node) {
  return static_cast<std::size_t>(&node - frame.nodes.data());
}

// Walks the node's ancestors (`include_self` with the node first) until `visit` answers true.
template <typename Visit>
void walk_up(const SemanticFrame& frame, const SemanticNode& node, bool include_self, Visit&& visit) {
  // `at` follows `current` through the walk. If it lagged behind, parent_of would test the parent
  // index against the wrong node and could accept a malformed link.
  std::size_t at = index_of(frame, node);
  const SemanticNode* current = include_self ? &node : parent_of(frame, node, at);
  // The walk starts at the parent here, so the index has to move to the parent as well.
  if (!include_self && current) at = *node.parent;
  while (current) {
    if (visit(*current)) return;
    const SemanticNode* next = parent_of(frame, *current, at);
    if (next) at = *current->parent;
    current = next;
  }
}

// ASCII digits, and from U+00B2 on the characters of the Number categories.
bool is_numeric_char(char32_t c) {
  if (c >= U'0' && c <= U'9') return true;
  // U+00B2 is the first character past ASCII in a Number category, so the lower bound only spares
  // the ICU lookup for characters that can't match.
  return c >= 0xB2 && (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_N_MASK) != 0;
}

bool is_letter_char(char32_t c) {
  if (c < 0x80) return core::utf8::is_ascii_letter(static_cast<char>(c));
  // U+00AA is the first alphabetic character past ASCII; anything between 0x80 and it is answered
  // without asking ICU.
  return c >= 0xAA && u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC);
}

// A currency sign that is not in this list is not a letter either, so it makes the prefix test in
// looks_like_amount_or_range fail.
constexpr std::array<char32_t, 12> kCurrencySigns = {0x24,   0xA3,   0xA5,   0xE3F,  0x20A9, 0x20AA,
                                                     0x20AB, 0x20AC, 0x20B4, 0x20B9, 0x20BA, 0x20BD};

bool is_price_prefix_sign(char32_t c) {
  return std::find(kCurrencySigns.begin(), kCurrencySigns.end(), c) != kCurrencySigns.end();
}

// "(12)", "( 1,234 )": a parenthesised count and nothing else.
bool is_parenthesised_count(std::string_view text) {
  const std::string_view trimmed = core::utf8::trim_white_space(text);
  // The size test comes first because front() and back() need a non-empty view, and a lone
  // parenthesis must not serve as both ends.
  if (trimmed.size() < 2 || trimmed.front() != '(' || trimmed.back() != ')') return false;
  const std::string_view inner = trimmed.substr(1, trimmed.size() - 2);
  std::size_t pos = 0;
  while (pos < inner.size()) {
    const auto c = core::utf8::next(inner, pos);
    if (!c) return false;
    // Besides ASCII digits, only spaces, no-break spaces, commas and dots may stand inside, so
    // "(12 new)" and "(3-4)" are not counts.
    if (!((*c >= U'0' && *c <= U'9') || *c == U' ' || *c == U',' || *c == U'.' || *c == 0xA0)) return false;
  }
  return true;
}

// Hyphen, slash, colon, en dash and em dash. With the colon and slash included, "9:30" and "3/4"
// are joined numbers just as "10-12" is.
constexpr bool is_range_separator(char32_t c) {
  return c == 0x2D || c == 0x2F || c == 0x3A || c == 0x2013 || c == 0x2014;
}

// Rule 4 of the value class, for a text that holds a digit: a short currency or unit prefix before the first digit,
// or two numbers joined by a range separator, mark an answer-like value.
bool looks_like_amount_or_range(std::string_view text) {
  // The first pass only finds the byte offset of the first numeric character; a text without one
  // answers false.
  std::size_t pos = 0;
  std::size_t first_digit = text.size();
  while (pos < text.size()) {
    const std::size_t at = pos;
    const auto c = core::utf8::next(text, pos);
    if (!c) return false;
    if (is_numeric_char(*c)) {
      first_digit = at;
      break;
    }
  }
  if (first_digit == text.size()) return false;
  // Trimming lets "USD 20" be judged by "USD" alone, without the space before the number.
  const std::string_view prefix = core::utf8::trim_white_space(text.substr(0, first_digit));
  std::size_t count = 0;
  bool prefix_fits = true;
  for (pos = 0; pos < prefix.size();) {
    const auto c = core::utf8::next(prefix, pos);
    if (!c || !(is_letter_char(*c) || is_price_prefix_sign(*c))) {
      prefix_fits = false;
      break;
    }
    ++count;
  }
  // Up to three letters or listed signs fit: "USD 20" has three and passes, "Room 5" has four and
  // goes on to the range test. An empty prefix counts as 0, so a text that begins with a digit
  // answers true here.
  if (prefix_fits && count < 4) return true;

  // 0 before a digit, 1 after a digit, 2 after a digit and one or more separators.
  int state = 0;
  // The second pass starts over from the beginning. For "Size 10-12" the letters keep the state at
  // 0, "10" makes it 1, the hyphen 2, and the next digit answers true. White space leaves the
  // state alone, so "10 - 12" gives the same result; other characters, a comma among them, reset
  // it to 0.
  for (pos = 0; pos < text.size();) {
    const auto c = core::utf8::next(text, pos);
    if (!c) return false;
    if (core::utf8::is_white_space(*c)) continue;
    if (is_numeric_char(*c)) {
      if (state == 2) return true;
      state = 1;
    } else if (is_range_separator(*c) && state >= 1) {
      state = 2;
    } else {
      state = 0;
    }
  }
  return false;
}

// Both classes start at 0, which is also what record_fragment leaves in place for a field of a
// search form.
struct Classes {
  std::uint8_t region = 0;
  std::uint8_t value = 0;
};

// Tells whether a control's name, text or value sits under a search landmark. Other kinds and
// roles are turned away before the walk.
bool in_search_form(const SemanticFrame& frame, const SemanticNode& node, FragmentKind kind) {
  if (kind != FragmentKind::Name && kind != FragmentKind::Text && kind != FragmentKind::ValueText) return false;
  if (!role_is_any_of(
          node.role, {SemanticRole::Button, SemanticRole::Textbox, SemanticRole::Combobox, SemanticRole::Spinbutton})) {
    return false;
  }
  bool search = false;
  // The walk begins above the node, so the node's own landmark plays no part. The nearest of the
  // three landmarks decides: a button in a search inside a navigation is in a search form, a
  // button in a navigation inside a search is not.
  walk_up(frame, node, false, [&](const SemanticNode& ancestor) {
    if (ancestor.landmark == LandmarkKind::Search) {
      search = true;
      return true;
    }
    return ancestor.landmark == LandmarkKind::Navigation || ancestor.landmark == LandmarkKind::Contentinfo;
  });
  return search;
}

// 2 is for page chrome, 0 for main content and 1 for content outside the main landmark of a frame
// that has one.
std::uint8_t region_class(const ReadFrame& read_frame, const SemanticNode& node) {
  const SemanticFrame& frame = read_frame.frame;
  bool chrome = false;
  bool main = false;
  walk_up(frame, node, true, [&](const SemanticNode& at) {
    switch (at.landmark) {
      case LandmarkKind::Navigation:
      case LandmarkKind::Banner:
      case LandmarkKind::Contentinfo:
      case LandmarkKind::Search:
        chrome = true;
        return true;
      case LandmarkKind::Main:
        main = true;
        // The walk goes on past a main landmark because chrome further up still wins: content of a
        // main that lies inside a banner is class 2, as is a navigation inside a main.
        return false;
      default:
        return false;
    }
  });
  if (chrome) return 2;
  if (main) return 0;
  const SemanticNode* parent = parent_of(frame, node, index_of(frame, node));
  // With no deciding landmark, the root and its direct children are class 0 whether or not the
  // frame has a main landmark.
  if (parent == nullptr || !parent->parent) return 0;
  // A value already stored in the read frame is used first; without it all nodes may be scanned
  // again for each field that gets this far.
  const bool has_main = read_frame.has_main_landmark ? *read_frame.has_main_landmark : frame_has_main_landmark(frame);
  return has_main ? 1 : 0;
}

// The tests run from special to general and the first match decides, so moving one changes the
// class of fields that match several.
std::uint8_t value_class(const FragmentRecorder& recorder, const SemanticNode& node, const FragmentContent& content,
                         FragmentKind kind) {
  // Outside list mode, a link destination or media source whose flag bit is set is class 0;
  // otherwise the switch below gives it 1.
  if (!recorder.list_mode && ((kind == FragmentKind::LinkDestination && (recorder.fragment_flags & 1) != 0) ||
                              (kind == FragmentKind::MediaSource && (recorder.fragment_flags & 2) != 0))) {
    return 0;
  }
  if (std::holds_alternative<bool>(content) &&
      role_is_any_of(node.role, {SemanticRole::Checkbox, SemanticRole::Radio})) {
    return 2;
  }
  const auto* whole = std::get_if<WholeText>(&content);
  // This has to come before the role switch: a link named "(12)" is class 2 here, while its role
  // alone would give 0.
  if (whole && is_parenthesised_count(whole->text)) return 2;
  // Controls normally end up as 2 below, but one whose text looks like an amount is raised out of
  // that: a button "USD 20" is 0, a button "Buy now" is 2.
  if (whole && (kind == FragmentKind::Name || kind == FragmentKind::Text) &&
      role_is_any_of(node.role, {SemanticRole::Button, SemanticRole::Combobox, SemanticRole::Spinbutton}) &&
      looks_like_amount_or_range(whole->text)) {
    return 0;
  }
  switch (kind) {
    case FragmentKind::Name:
    case FragmentKind::Text:
      if (role_is_any_of(node.role, {SemanticRole::Document, SemanticRole::Heading, SemanticRole::Paragraph,
                                     SemanticRole::Link, SemanticRole::ListItem, SemanticRole::Row,
                                     SemanticRole::CellHeader, SemanticRole::Cell, SemanticRole::Status})) {
        return 0;
      }
      // What is left here is mostly controls; images sit between them and the text-bearing roles.
      return node.role == SemanticRole::Image ? 1 : 2;
    case FragmentKind::Ordinal:
      return node.role == SemanticRole::Option ? 2 : 0;
    case FragmentKind::LinkDestination:
    case FragmentKind::MediaSource:
    case FragmentKind::PageAddress:
      return 1;
    default:
      return 0;
  }
}

// The number charged against the byte limit. Text read with a cut counts the bytes kept, not the
// full length, and a flag or number counts as a flat 5. fragment_size uses the same figures for a
// recorded fragment, so the two should change together.
std::uint64_t field_size(const FragmentContent& content) {
  if (const auto* whole = std::get_if<WholeText>(&content)) return whole->text.size();
  if (const auto* read = std::get_if<TextAsRead>(&content)) return read->bytes.size();
  return 5;
}

// The order and width of these writes define the digest, so any change here alters the digest of
// the same fragments. The region class, value class and runtime key are not written and have no
// effect on it.
void write_fragment(DigestWriter& writer, const ReadFragment& fragment) {
  writer.u16(fragment.ref);
  // Kind and role are written one higher than their enum value, so renumbering either enum changes
  // digests too.
  writer.u8(static_cast<std::uint8_t>(static_cast<std::uint8_t>(fragment.kind) + 1));
  writer.u8(static_cast<std::uint8_t>(static_cast<std::uint8_t>(fragment.role) + 1));
  writer.u8((fragment.states & kStateSelected) != 0 ? 1 : 0);
  writer.u8((fragment.states & kStateChecked) != 0 ? 1 : 0);
  writer.u64(fragment.record_key);
  // The marker is written only for an incomplete fragment; a complete one adds nothing at this
  // place.
  if (!fragment.complete) writer.domain_tag(kReadGuardUnprovenMarker);
  writer.u64(fragment.source_frame.observation_invocation);
  writer.u64(fragment.source_frame.observation_generation);
  writer.u64(read_source_value(fragment.source_tag));
  // A fragment without a frame identity writes zeros and an empty text, so the fields after it
  // keep their places.
  const PageContextIdentity* frame = fragment.source_frame.frame.get();
  writer.u64(frame ? frame->frame_number : 0);
  writer.u64(frame ? frame->second_frame_number : 0);
  writer.text(frame ? std::string_view(frame->origin.href()) : std::string_view{});
  writer.u64(fragment.source_frame.frame_invocation);
  writer.u64(fragment.source_frame.frame_generation);
  writer.u16(fragment.node_ref);
  writer.u8(static_cast<std::uint8_t>(fragment.sensitivity + 1));
  writer.u8(static_cast<std::uint8_t>(fragment.source + 1));
  if (const auto* whole = std::get_if<WholeText>(&fragment.content)) {
    // The leading byte tells the forms of content apart: 1 for text, 2 for a flag, 3 for a number.
    writer.u8(1);
    writer.text(whole->text);
  } else if (const auto* read = std::get_if<TextAsRead>(&fragment.content)) {
    writer.u8(1);
    writer.text(read->bytes);
    writer.u64(read->full_bytes);
    writer.u8(read->cut ? 1 : 0);
  } else if (const auto* flag = std::get_if<bool>(&fragment.content)) {
    writer.u8(2);
    writer.u8(*flag ? 1 : 0);
  } else {
    writer.u8(3);
    // The number is the only alternative left at this point; a new content type would make
    // std::get throw here unless it gets its own branch.
    writer.u16(std::get<std::uint16_t>(fragment.content));
  }
}

}  // namespace

// Looks at each node, not just those near the root; an empty frame answers false.
bool frame_has_main_landmark(const SemanticFrame& frame) {
  return std::any_of(frame.nodes.begin(), frame.nodes.end(),
                     [](const SemanticNode& n) { return n.landmark == LandmarkKind::Main; });
}

// Takes exactly one set bit: 4 gives "secret", while 0 or a mix such as 5 gives an empty view.
// Callers with several flags have to ask bit by bit.
std::string_view read_flag_word(std::uint8_t bit) {
  for (std::size_t i = 0; i < kReadFlagWords.size(); ++i) {
    if (bit == (1u << i)) return kReadFlagWords[i];
  }
  return {};
}

// An absent tag reads as 0, which is what goes into the digest for it.
std::uint64_t read_source_value(const ReadSourceTag& tag) { return tag ? tag->value : 0; }

std::uint32_t fragment_size(const ReadFragment& fragment) {
  if (const auto* whole = std::get_if<WholeText>(&fragment.content)) {
    return static_cast<std::uint32_t>(std::min<std::size_t>(whole->text.size(), UINT32_MAX));
  }
  if (const auto* read = std::get_if<TextAsRead>(&fragment.content)) {
    return static_cast<std::uint32_t>(std::min<std::size_t>(read->bytes.size(), UINT32_MAX));
  }
  return 5;
}

// Accepts just one spelling for each ref: "@r12" gives 12, while "@r012", "@r0", "@r" and
// "@r65536" give nothing.
std::optional<std::uint16_t> parse_fragment_ref(std::string_view text) {
  if (!text.starts_with("@r")) return std::nullopt;
  const std::string_view digits = text.substr(2);
  // Five digits are at most 99999, so the conversion below can't overflow and its error result
  // needs no check.
  if (digits.empty() || digits.size() > 5 || (digits.size() > 1 && digits[0] == '0')) return std::nullopt;
  if (!std::all_of(digits.begin(), digits.end(), core::utf8::is_ascii_digit)) return std::nullopt;
  std::uint32_t number = 0;
  std::from_chars(digits.data(), digits.data() + digits.size(), number);
  if (number == 0 || number > std::numeric_limits<std::uint16_t>::max()) return std::nullopt;
  return static_cast<std::uint16_t>(number);
}

// Either appends one fragment and counts it, or appends nothing, sets a read flag and counts it as
// withheld. The caller learns the withheld total so far from the error.
std::expected<void, FragmentRefused> record_fragment(FragmentRecorder& recorder, const ReadFrame& frame,
                                                     const SemanticNode& node, FragmentContent content,
                                                     FragmentKind kind) {
  const auto refuse = [&](std::uint8_t flag) {
    recorder.read_flags |= flag;
    recorder.counters.withheld = saturating_add(recorder.counters.withheld);
    return std::unexpected(FragmentRefused{recorder.counters.withheld});
  };
  // Secrecy is tested before the limits, so a secret node is reported as secret even when the
  // recorder is already full.
  if (node.sensitivity == Sensitivity::Secret) return refuse(kReadSecret);
  if (recorder.fragments.size() >= kMaxReadFragments) return refuse(kReadItemLimit);
  const std::uint64_t size = std::min<std::uint64_t>(field_size(content), UINT32_MAX);
  // A total of exactly kMaxReadBytes still fits. A refusal leaves bytes_read as it was, so a
  // later, smaller field may still be recorded.
  if (recorder.counters.bytes_read + size > kMaxReadBytes) return refuse(kReadByteLimit);

  Classes classes{};
  // Fields of a search form skip classification and keep 0 for both classes, although region_class
  // would give 2 under the search landmark.
  if (!in_search_form(frame.frame, node, kind)) {
    classes.region = region_class(frame, node);
    classes.value = value_class(recorder, node, content, kind);
  }
  // 0 stands for no known record; expand_record_citations never adds such a fragment.
  std::uint64_t record_key = 0;
  if (const auto keys = recorder.record_keys.find(frame.frame.identity.frame_number);
      keys != recorder.record_keys.end()) {
    if (const auto key = keys->second.find(node.runtime_key); key != keys->second.end()) record_key = key->second;
  }
  const std::uint8_t sensitivity = node.sensitivity == Sensitivity::Sensitive ? 1 : 0;
  // The content is moved into the fragment here, so its size and value class have to be worked out
  // before this point. The ref is taken from the size before the append: the first fragment gets
  // 1. A node's own completeness mark, where present, overrides that of the frame.
  recorder.fragments.push_back(ReadFragment{
      .content = std::move(content),
      .record_key = record_key,
      .source_tag = recorder.source_tag,
      .runtime_key = node.runtime_key,
      .source_frame = ExtractionSource{.observation_invocation = recorder.observation_invocation,
                                       .observation_generation = recorder.observation_generation,
                                       .frame = frame.identity,
                                       .frame_invocation = frame.frame.invocation,
                                       .frame_generation = frame.frame.generation},
      .node_ref = node.ref,
      .sensitivity = sensitivity,
      .complete = node.field_complete.value_or(frame.frame.completeness == Completeness::Complete),
      .source = node.source,
      .ref = static_cast<std::uint16_t>(std::min<std::size_t>(recorder.fragments.size() + 1, UINT16_MAX)),
      .states = node.states,
      .region_class = classes.region,
      .value_class = classes.value,
      .role = node.role,
      .kind = kind,
  });
  recorder.counters.fragments = saturating_add(recorder.counters.fragments);
  recorder.counters.bytes_read = static_cast<std::uint32_t>(recorder.counters.bytes_read + size);
  // Each recorded fragment raises exactly one of the two counters, public or private.
  if (sensitivity == 0) {
    recorder.counters.public_fragments = saturating_add(recorder.counters.public_fragments);
  } else {
    recorder.counters.private_fragments = saturating_add(recorder.counters.private_fragments);
  }
  return {};
}

// Gives text only where it is known to be whole: an incomplete fragment, a value that was cut, or
// another kind gives nothing. The result is a view, not a copy, so it must not outlive the text it
// refers to.
std::optional<std::string_view> item_readable_text(const ReadFragment& fragment) {
  if (!fragment.complete) return std::nullopt;
  if (fragment.kind == FragmentKind::Name || fragment.kind == FragmentKind::Text) {
    if (const auto* whole = std::get_if<WholeText>(&fragment.content)) return whole->text;
  }
  if (fragment.kind == FragmentKind::ValueText) {
    const auto* read = std::get_if<TextAsRead>(&fragment.content);
    if (read && !read->cut) return read->bytes;
  }
  return std::nullopt;
}

bool same_extraction_source(const ExtractionSource& source, const ReadFragment& fragment) {
  const ExtractionSource& other = fragment.source_frame;
  if (source.observation_invocation != other.observation_invocation ||
      source.observation_generation != other.observation_generation ||
      source.frame_generation != other.frame_generation) {
    return false;
  }
  // Two absent identities count as equal, one absent and one present do not. The test also keeps
  // the comparison below from dereferencing null.
  if (!source.frame || !other.frame) return source.frame == other.frame;
  return *source.frame == *other.frame;
}

// Returns the valid cited refs in the order given, then the names, texts and link destinations
// that share a record with one of them. If fragments 1, 2 and 4 are texts of one record in one
// frame and 2 is cited, the result is 2, 1, 4.
std::vector<std::uint16_t> expand_record_citations(std::span<const ReadFragment> fragments,
                                                   std::span<const std::uint16_t> cited) {
  std::vector<std::uint16_t> result;
  for (const std::uint16_t ref : cited) {
    // Refs start at 1, so 0 and numbers past the end are dropped. A ref cited twice stays in the
    // result twice.
    if (ref != 0 && ref <= fragments.size()) result.push_back(ref);
  }
  const auto holds = [&](std::uint16_t ref) { return std::find(result.begin(), result.end(), ref) != result.end(); };
  // The cited fragments that name a record, found once rather than per fragment.
  std::vector<const ReadFragment*> anchors;
  for (const std::uint16_t ref : cited) {
    if (ref == 0 || ref > fragments.size()) continue;
    const ReadFragment& anchor = fragments[ref - 1];
    // An anchor must sit at the position its ref states. A fragment that fails this, or has source
    // 2, stays in the result as cited but brings in no others.
    if (anchor.ref != ref || anchor.source == 2) continue;
    anchors.push_back(&anchor);
  }
  for (const ReadFragment& fragment : fragments) {
    if (fragment.kind != FragmentKind::Name && fragment.kind != FragmentKind::Text &&
        fragment.kind != FragmentKind::LinkDestination) {
      continue;
    }
    // Images are never added through a record, and holds() keeps out refs that are already listed.
    if (fragment.role == SemanticRole::Image || fragment.record_key == 0 || holds(fragment.ref)) continue;
    const bool same_record = std::any_of(anchors.begin(), anchors.end(), [&](const ReadFragment* anchor) {
      // Equal record keys are not enough: the observation, the frame generation and the frame
      // identity must agree too, and an absent identity matches nothing.
      return anchor->record_key == fragment.record_key &&
             anchor->source_frame.observation_invocation == fragment.source_frame.observation_invocation &&
             anchor->source_frame.frame_generation == fragment.source_frame.frame_generation &&
             anchor->source_frame.frame && fragment.source_frame.frame &&
             *anchor->source_frame.frame == *fragment.source_frame.frame;
    });
    if (same_record) result.push_back(fragment.ref);
  }
  return result;
}

bool names_frame_origin(const SemanticFrame& frame, std::string_view url_text) {
  if (!is_citable_url(url_text)) return false;
  const auto url = url::parse(url_text);
  // An opaque origin on either side is refused before comparing, so it can't match anything.
  if (!url || url->has_opaque_origin() || frame.identity.origin.has_opaque_origin()) return false;
  return url->origin() == frame.identity.origin.origin();
}

// Hashes the counters and flags along with the fragments, so a change in what was withheld changes
// the digest even if the recorded fragments are the same.
ActionDigest read_guard_digest(const ObservationAck& ack, const ReadSourceTag& source_tag,
                               std::span<const ReadFragment> fragments, std::uint8_t read_flags,
                               const ReadCounters& counters, std::uint32_t role_mask, std::uint8_t fragment_flags) {
  return digest_of([&](DigestWriter& writer) {
    writer.domain_tag(kReadGuardDigestTag);
    // Each of these tags is written only when its flag is set, so reads without either flag hash
    // as if the tags did not exist.
    if ((fragment_flags & kReadLinkDestinations) != 0) writer.domain_tag(kReadGuardLinkDigestTag);
    if ((fragment_flags & kReadImageSources) != 0) writer.domain_tag(kReadGuardImageDigestTag);
    writer.u32(role_mask);
    writer.raw(std::string_view(reinterpret_cast<const char*>(ack.digest.data()), ack.digest.size()));
    writer.u64(read_source_value(source_tag));
    writer.u8(read_flags);
    writer.u16(counters.fragments);
    writer.u32(counters.bytes_read);
    writer.u16(counters.public_fragments);
    writer.u16(counters.private_fragments);
    writer.u16(counters.withheld);
    writer.u16(counters.sensitive_left_out);
    writer.u16(counters.secret_nodes);
    writer.u16(counters.redacted_values);
    writer.u8(counters.frames_partial);
    for (const ReadFragment& fragment : fragments) write_fragment(writer, fragment);
  });
}

}  // namespace nomvel::agentic::observation
