/*
 * Ties extracted values to the fragments of a bounded read that support them. References are
 * parsed to numbers, looked up through fragment_by_ref and, for values, copied into a shared
 * citation list under a budget. For links, find_value_link tries a fixed series of searches, from
 * the cited fragments outward to matching texts, and returns the first hit together with the ref
 * it came from. Link searches do not check sensitivity, whereas resolve_value_sources and the text
 * source choice do.
 */
#include "nomvel/agentic/observation/extraction_evidence.hpp"

#include <algorithm>
#include <variant>

#include "nomvel/agentic/observation/citable_url.hpp"
#include "nomvel/agentic/observation/semantic_extract_repair.hpp"
#include "nomvel/agentic/observation/semantic_money.hpp"
#include "nomvel/core/utf8.hpp"

namespace nomvel::agentic::observation {

namespace {

namespace utf8 = core::utf8;

// Falls back to the byte count when the characters cannot be counted, so the length comparisons
// still have a number to work with.
std::size_t char_count(std::string_view text) { return utf8::count_chars(text).value_or(text.size()); }

bool holds_ref(std::span<const std::uint16_t> refs, std::uint16_t ref) {
  return std::find(refs.begin(), refs.end(), ref) != refs.end();
}

// The strict refs whose fragments may be cited, ascending and without repeats.
std::vector<std::uint16_t> citable_ref_numbers(std::span<const std::string> refs, const BoundedRead& read,
                                               bool private_permitted) {
  std::vector<std::uint16_t> numbers;
  for (const std::string& text : refs) {
    const auto ref = parse_fragment_ref(text);
    if (!ref) continue;
    const ReadFragment* fragment = fragment_by_ref(read, *ref);
    if (fragment && fragment_is_citable(*fragment, private_permitted)) numbers.push_back(*ref);
  }
  std::sort(numbers.begin(), numbers.end());
  numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
  return numbers;
}

// A true result also guarantees that the fragment has readable text, which link_of relies on.
bool has_citable_url(const ReadFragment& fragment, FragmentKind kind) {
  if (fragment.kind != kind) return false;
  const auto text = fragment_content_text(fragment);
  return text && is_citable_url(*text);
}

// Dereferences the text without a check, so the fragment must already have passed has_citable_url
// or an equivalent test.
LinkResult link_of(const ReadFragment& fragment) {
  return LinkResult{.url = std::string(*fragment_content_text(fragment)), .ref = fragment.ref};
}

// Among fragments that all carry a citable URL: the one equal to the value when there is a value, else the first.
std::optional<LinkResult> pick_link(std::span<const ReadFragment* const> candidates,
                                    std::optional<std::string_view> value) {
  if (candidates.empty()) return std::nullopt;
  if (value) {
    for (const ReadFragment* fragment : candidates) {
      if (*fragment_content_text(*fragment) == *value) return link_of(*fragment);
    }
  }
  // A value that equals none of the candidates does not fail the search; the first candidate
  // stands in, so the order of `candidates` decides the result.
  return link_of(*candidates.front());
}

bool is_name_or_text(const ReadFragment& fragment) {
  return fragment.kind == FragmentKind::Name || fragment.kind == FragmentKind::Text;
}

// The first fragment of the wanted kind with a citable URL on the same node as `fragment`.
const ReadFragment* link_on_node_of(const BoundedRead& read, const ReadFragment& fragment, FragmentKind kind) {
  for (const ReadFragment& other : read.fragments) {
    if (other.kind == kind && same_fragment_node(other, fragment) && has_citable_url(other, kind)) return &other;
  }
  return nullptr;
}

// The row's `related_refs` are matched against the fragment's node ref, not its own ref. The
// source must agree too, since a node number alone does not tell which source it belongs to.
bool unit_holds_group_fragment(const RecordUnit& unit, const BoundedRead& read, std::span<const std::uint16_t> group) {
  return std::any_of(group.begin(), group.end(), [&](std::uint16_t ref) {
    const ReadFragment* fragment = fragment_by_ref(read, ref);
    return fragment && same_extraction_source(unit.source, *fragment) &&
           holds_ref(unit.row.related_refs, fragment->node_ref);
  });
}

// Media sources on the anchor image of the loaded record units that hold the row, largest image first.
std::optional<LinkResult> media_of_record_units(std::optional<std::string_view> value, const BoundedRead& read,
                                                const RowAnchor& anchor) {
  std::vector<const RecordUnit*> units;
  for (const RecordUnit& unit : read.record_units) {
    if (unit.row.loaded && unit_holds_group_fragment(unit, read, anchor.group)) units.push_back(&unit);
  }
  // Units with equal anchor areas keep the order they have in the read, which keeps the choice
  // between them repeatable.
  std::stable_sort(units.begin(), units.end(),
                   [](const RecordUnit* a, const RecordUnit* b) { return a->anchor_area > b->anchor_area; });
  // Candidates are gathered unit by unit, so the fallback to the first one in pick_link means the
  // first citable media source of the largest anchor that has one.
  std::vector<const ReadFragment*> candidates;
  for (const RecordUnit* unit : units) {
    for (const ReadFragment& fragment : read.fragments) {
      if (fragment.runtime_key == unit->anchor_key && same_extraction_source(unit->source, fragment) &&
          has_citable_url(fragment, FragmentKind::MediaSource)) {
        candidates.push_back(&fragment);
      }
    }
  }
  return pick_link(candidates, value);
}

// Name and text fragments that read like the row's anchor text, each giving the link on its node: an equal text
// before a longer or cut one, then the closer length.
std::optional<LinkResult> link_by_anchor_text(const BoundedRead& read, FragmentKind kind, const RowAnchor& anchor) {
  const std::string wanted = collapse_whitespace(anchor.text);
  const std::size_t wanted_chars = char_count(wanted);
  // Anchor texts under four characters are not searched for at all, because so short a text could
  // match unrelated fragments.
  if (wanted_chars < 4) return std::nullopt;
  std::optional<LinkResult> best;
  // Lower is better: 0 is an equal text, 1 a longer or cut one, and 2 means no match yet.
  int best_quality = 2;
  std::size_t best_distance = 0;
  for (const ReadFragment& fragment : read.fragments) {
    if (!is_name_or_text(fragment)) continue;
    const auto raw = fragment_content_text(fragment);
    if (!raw) continue;
    const std::string text = collapse_whitespace(*raw);
    const std::size_t text_chars = char_count(text);
    int quality = 2;
    if (text == wanted) {
      quality = 0;
    } else if (text_chars >= 10 && wanted_chars >= 10 &&
               (text.find(wanted) != std::string::npos || wanted.find(text) != std::string::npos)) {
      // Containment counts in both directions, but both texts need ten characters. "Blue cotton
      // shirt" against "Blue cotton shirt, size M" gets quality 1 at a distance of 8.
      quality = 1;
    } else {
      // A text shortened for display is compared by what precedes the ellipsis. "Blue cotton
      // sh..." keeps the 14 characters "Blue cotton sh", which begin "Blue cotton shirt", so it
      // matches with quality 1.
      std::string_view kept = text;
      if (kept.ends_with("...")) {
        kept.remove_suffix(3);
      } else if (const auto ellipsis = kept.find("\xE2\x80\xA6"); ellipsis != std::string_view::npos) {
        kept = kept.substr(0, ellipsis);
      } else {
        continue;
      }
      if (char_count(kept) < 10 || !std::string_view(wanted).starts_with(kept)) continue;
      quality = 1;
    }
    // Looked up before the ranking, so a well matching text without a link on its node cannot
    // displace a weaker match that has one.
    const ReadFragment* link = link_on_node_of(read, fragment, kind);
    if (!link) continue;
    const std::size_t distance = text_chars > wanted_chars ? text_chars - wanted_chars : wanted_chars - text_chars;
    // Strict comparisons leave the earlier fragment in place when both quality and distance are
    // equal.
    if (!best || quality < best_quality || (quality == best_quality && distance < best_distance)) {
      best = link_of(*link);
      best_quality = quality;
      best_distance = distance;
    }
  }
  return best;
}

// An address written in a name or text: the token the value names, the first after the anchor text, or the one
// address of a fragment.
std::optional<LinkResult> link_in_texts(std::optional<std::string_view> value, const BoundedRead& read,
                                        const RowAnchor* anchor) {
  for (const ReadFragment& fragment : read.fragments) {
    // The frame's origin is the base for paths written in the text, so fragments without a frame
    // cannot be scanned.
    if (!is_name_or_text(fragment) || !fragment.source_frame.frame) continue;
    const auto text = fragment_content_text(fragment);
    if (!text) continue;
    const std::vector<UrlToken> tokens = scan_text_urls(*text, fragment.source_frame.frame->origin);
    if (tokens.empty()) continue;
    const auto found = [&](const UrlToken& token) { return LinkResult{.url = token.url, .ref = fragment.ref}; };
    // A given value takes precedence over the anchor: when no token fits the value, the anchor is
    // not tried as a substitute.
    if (value) {
      for (const UrlToken& token : tokens) {
        // The last test lets a full address in the value match a bare path in the text: a value
        // ending in "/p/7" matches the token "/p/7".
        if (token.token == *value || token.url == *value || value->ends_with(token.token)) return found(token);
      }
    } else if (anchor) {
      const std::string lowered = utf8::ascii_lower(*text);
      // The position found in the lowered copy is compared with token offsets in the original
      // text, so lowering must keep byte positions unchanged.
      const std::size_t at = lowered.find(utf8::ascii_lower(anchor->text));
      if (at == std::string::npos) continue;
      for (const UrlToken& token : tokens) {
        if (token.offset > at) return found(token);
      }
    } else if (tokens.size() == 1) {
      return found(tokens.front());
    }
  }
  return std::nullopt;
}

bool ends_url_token(char32_t c) {
  return utf8::is_white_space(c) || c == '"' || c == '\'' || c == '<' || c == '>' || c == '|';
}

}  // namespace

const ReadFragment* fragment_by_ref(const BoundedRead& read, std::uint16_t ref) {
  // Refs count from 1, so ref 3 is normally at index 2. Zero is turned away first because `ref -
  // 1` below would not be a valid index.
  if (ref == 0) return nullptr;
  // A read numbers its fragments in order, so the ref is normally the position; a retained read may not.
  if (ref <= read.fragments.size() && read.fragments[ref - 1].ref == ref) return &read.fragments[ref - 1];
  const auto it = std::find_if(read.fragments.begin(), read.fragments.end(),
                               [&](const ReadFragment& fragment) { return fragment.ref == ref; });
  return it == read.fragments.end() ? nullptr : &*it;
}

// Level 0 may always be cited, level 1 needs permission, and higher levels are refused even with
// permission.
bool fragment_is_citable(const ReadFragment& fragment, bool private_permitted) {
  return fragment.sensitivity == 0 || (fragment.sensitivity == 1 && private_permitted);
}

// Gives a view rather than a copy, so the fragment's text has to outlive the result. Content of
// other types has no text here.
std::optional<std::string_view> fragment_content_text(const ReadFragment& fragment) {
  if (const auto* whole = std::get_if<WholeText>(&fragment.content)) return whole->text;
  if (const auto* read = std::get_if<TextAsRead>(&fragment.content)) return read->bytes;
  return std::nullopt;
}

std::string fragment_ref_text(std::uint16_t ref) { return "@r" + std::to_string(ref); }

std::expected<ValueSources, ExtractionRefusal> resolve_value_sources(std::span<const std::string> refs,
                                                                     const BoundedRead& read, bool private_permitted,
                                                                     std::vector<ReadFragment>& citations,
                                                                     ExtractionBudget& budget) {
  // This limit counts the refs as given, repeats included, while the citation limit below counts
  // them after repeats are removed.
  if (refs.empty() || refs.size() > kMaxValueSourceRefs) return std::unexpected(ExtractionRefusal::SourceLimit);
  std::vector<std::uint16_t> numbers;
  numbers.reserve(refs.size());
  for (const std::string& text : refs) {
    const auto ref = parse_fragment_ref(text);
    if (!ref) return std::unexpected(ExtractionRefusal::SourceInvalid);
    numbers.push_back(*ref);
  }
  std::sort(numbers.begin(), numbers.end());
  numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
  if (citations.size() + numbers.size() > kMaxExtractionCitations) {
    return std::unexpected(ExtractionRefusal::SourceLimit);
  }
  // The result is a range in `citations`. With 5 citations held, refs 7, 3 and 7 become 3 and 7,
  // appended in that order, giving start 5 and count 2.
  const std::size_t start = citations.size();
  for (const std::uint16_t ref : numbers) {
    const ReadFragment* fragment = fragment_by_ref(read, ref);
    if (!fragment) return std::unexpected(ExtractionRefusal::SourceMissing);
    if (fragment->sensitivity == 1 && private_permitted) {
      // Refuses instead of letting the counter wrap to 0. A private fragment cited twice in one
      // call counts once, since repeats are already gone.
      if (budget.private_sources == UINT64_MAX) return std::unexpected(ExtractionRefusal::Invariant);
      ++budget.private_sources;
    } else if (fragment->sensitivity != 0) {
      return std::unexpected(ExtractionRefusal::Sensitivity);
    }
    citations.push_back(*fragment);
  }
  return ValueSources{.result_digest = budget.result_digest,
                      .start = static_cast<std::uint16_t>(start),
                      .count = static_cast<std::uint8_t>(numbers.size())};
}

std::vector<std::string> normalize_source_refs(std::span<const std::string> refs, const BoundedRead& read,
                                               bool private_permitted) {
  std::vector<std::uint16_t> numbers = citable_ref_numbers(refs, read, private_permitted);
  // When nothing given may be cited, the refs go back unchanged instead of as an empty list.
  if (numbers.empty()) return {refs.begin(), refs.end()};
  // The numbers are ascending, so cutting the list keeps the lowest refs.
  if (numbers.size() > kMaxValueSourceRefs) numbers.resize(kMaxValueSourceRefs);
  std::vector<std::string> out;
  out.reserve(numbers.size());
  for (const std::uint16_t ref : numbers) out.push_back(fragment_ref_text(ref));
  return out;
}

// `value` must already have its whitespace collapsed, as choose_text_sources does, because only
// the fragment's text is collapsed here.
std::optional<TextContainment> text_fragment_contains(std::string_view value, const ReadFragment& fragment) {
  const auto text = item_readable_text(fragment);
  if (!text) return std::nullopt;
  const std::string collapsed = collapse_whitespace(*text);
  if (collapsed.find(value) == std::string::npos) return std::nullopt;
  return TextContainment{.equal = collapsed == value, .collapsed_bytes = collapsed.size(), .ref = fragment.ref};
}

std::vector<std::string> choose_text_sources(std::string_view text, std::span<const std::string> refs,
                                             const BoundedRead& read, bool private_permitted) {
  const std::vector<std::string> given(refs.begin(), refs.end());
  // One citable ref among those given is enough to keep the whole list as it is; the search below
  // replaces refs only when none can be cited.
  if (!citable_ref_numbers(refs, read, private_permitted).empty()) return given;
  const std::string value = collapse_whitespace(text);
  // A value of one character or none would be found in nearly any text, so it is no basis for
  // choosing a source.
  if (char_count(value) <= 1) return given;
  std::optional<TextContainment> best;
  for (const ReadFragment& fragment : read.fragments) {
    if (!fragment_is_citable(fragment, private_permitted)) continue;
    const auto found = text_fragment_contains(value, fragment);
    if (!found) continue;
    // Fragments come in ref order, so on a full tie the one already held has the lower ref.
    if (!best || (found->equal && !best->equal) ||
        (found->equal == best->equal && found->collapsed_bytes < best->collapsed_bytes)) {
      best = found;
    }
  }
  if (!best) return given;
  return {fragment_ref_text(best->ref)};
}

// The words are looked for anywhere in the name, so a text field called "Subtotal" counts as well,
// through "total". Fields of other kinds do not, whatever their name.
bool is_price_like(const SchemaField& field) {
  if (!std::holds_alternative<TextKind>(field.kind)) return false;
  const std::string name = utf8::ascii_lower(field.name);
  for (const std::string_view word : {"price", "cost", "total", "amount"}) {
    if (name.find(word) != std::string::npos) return true;
  }
  return false;
}

std::string_view price_portion(const SchemaField& field, std::string_view text) {
  if (!is_price_like(field)) return text;
  // Falls back to the whole text when single_money_span yields nothing, so a price-like field
  // never loses its content here.
  return single_money_span(text).value_or(text);
}

std::vector<UrlToken> scan_text_urls(std::string_view text, const url::Url& base) {
  std::vector<UrlToken> tokens;
  std::size_t pos = 0;
  while (pos < text.size()) {
    // Skip to the start of the next token, then over it.
    std::size_t start = pos;
    while (start < text.size()) {
      std::size_t next = start;
      const auto c = utf8::next(text, next);
      // Bytes that cannot be decoded are not separators, so they end the skipping and start a
      // token.
      if (c && ends_url_token(*c)) {
        start = next;
        continue;
      }
      break;
    }
    std::size_t end = start;
    while (end < text.size()) {
      std::size_t next = end;
      const auto c = utf8::next(text, next);
      // An undecodable byte is stepped over singly and stays in the token, which keeps the scan
      // moving through malformed text.
      if (!c) {
        next = end + 1;
      } else if (ends_url_token(*c)) {
        break;
      }
      end = next;
    }
    // Set before the punctuation is trimmed, so the trimmed characters are not scanned again and
    // the outer loop always moves forward.
    pos = end;
    std::string_view token = text.substr(start, end - start);
    // Sentence punctuation after an address is dropped: "/a/b)." becomes "/a/b". A token made up
    // of nothing else ends up empty and is skipped.
    while (!token.empty() &&
           (token.back() == ',' || token.back() == ';' || token.back() == '.' || token.back() == ')')) {
      token.remove_suffix(1);
    }
    if (token.empty()) continue;
    // A path must start with exactly one slash, since two slashes would introduce another host
    // instead of a path on the base.
    const bool path = token.starts_with('/') && !token.starts_with("//");
    const bool secure = token.size() > 7 && token.starts_with("https://");
    if (!path && !secure) continue;
    const auto resolved = url::parse(token, &base);
    if (!resolved) continue;
    // The checks run on the resolved address, not on the token, so a relative path is judged
    // together with the base it was joined to.
    const auto web = parse_web_url(resolved->href());
    if (!web || !is_citable_url(web->href())) continue;
    // `token` keeps the spelling in the text and `url` the resolved form; link_in_texts compares a
    // value with both and uses `offset` to find addresses after the anchor.
    tokens.push_back(UrlToken{.token = std::string(token), .offset = start, .url = std::string(web->href())});
  }
  return tokens;
}

bool same_fragment_node(const ReadFragment& a, const ReadFragment& b) {
  if (a.node_ref != b.node_ref) return false;
  const ExtractionSource& x = a.source_frame;
  const ExtractionSource& y = b.source_frame;
  if (x.frame_invocation != y.frame_invocation || x.frame_generation != y.frame_generation) return false;
  // If either frame is absent, the two agree only when both are; otherwise the frames are compared
  // by content.
  if (!x.frame || !y.frame) return x.frame == y.frame;
  return *x.frame == *y.frame;
}

std::optional<LinkResult> link_matches_value(FragmentKind kind, std::string_view value, const ReadFragment& fragment) {
  if (fragment.kind != kind) return std::nullopt;
  const auto text = fragment_content_text(fragment);
  if (!text) return std::nullopt;
  const std::string_view link = *text;
  // The texts are compared first: the address is parsed only for the fragment that matches.
  bool matches = link == value;
  // A value that is a path is compared with everything after the link's host. The search also
  // stops at a colon, so a link with a port leaves a rest starting with ":" and cannot equal the
  // value.
  if (!matches && value.starts_with('/')) {
    const std::size_t scheme_end = link.find("://");
    const std::size_t host_end =
        scheme_end == std::string_view::npos ? std::string_view::npos : link.find_first_of(":/?#", scheme_end + 3);
    matches = host_end != std::string_view::npos && link.substr(host_end) == value;
  }
  if (!matches || !is_citable_url(link)) return std::nullopt;
  return link_of(fragment);
}

std::expected<LinkResult, ExtractionRefusal> find_value_link(std::optional<std::string_view> value,
                                                             std::span<const std::string> refs, const BoundedRead& read,
                                                             FragmentKind kind, const RowAnchor* anchor) {
  const auto nothing = std::unexpected(ExtractionRefusal::SourceInvalid);
  // The page's own address depends on neither the value nor the refs, so both are ignored for this
  // kind.
  if (kind == FragmentKind::PageAddress) {
    for (const ReadFragment& fragment : read.fragments) {
      if (has_citable_url(fragment, kind)) return link_of(fragment);
    }
    return nothing;
  }
  // For a row's image, the record units are asked before the cited fragments, so a hit there
  // overrides what the refs point to.
  if (kind == FragmentKind::MediaSource && anchor) {
    if (auto found = media_of_record_units(value, read, *anchor)) return *found;
  }
  // The cited fragments, whatever their sensitivity: the ref found is checked when the value is admitted.
  std::vector<const ReadFragment*> cited;
  for (const std::string& text : refs) {
    const auto ref = parse_source_ref_token(text);
    if (!ref) continue;
    if (const ReadFragment* fragment = fragment_by_ref(read, *ref)) cited.push_back(fragment);
  }
  std::vector<const ReadFragment*> candidates;
  for (const ReadFragment* fragment : cited) {
    if (has_citable_url(*fragment, kind)) candidates.push_back(fragment);
  }
  // Candidates are in the order the refs were given. A cited fragment with a citable URL settles
  // the search here even when its URL differs from the value.
  if (auto found = pick_link(candidates, value)) return *found;
  for (const ReadFragment& fragment : read.fragments) {
    if (fragment.kind != kind) continue;
    // A cited name or text often shares its node with the link itself, so a fragment of the wanted
    // kind on the same node is taken next.
    const bool shares_node = std::any_of(cited.begin(), cited.end(),
                                         [&](const ReadFragment* c) { return same_fragment_node(fragment, *c); });
    if (shares_node && has_citable_url(fragment, kind)) return link_of(fragment);
  }
  if (value && value->size() > 1) {
    std::optional<LinkResult> only;
    std::size_t matches = 0;
    for (const ReadFragment& fragment : read.fragments) {
      if (auto found = link_matches_value(kind, *value, fragment)) {
        if (++matches == 1) only = std::move(found);
      }
    }
    // The value decides only when exactly one fragment matches. Two matches, even with the same
    // URL, leave the choice to the anchor text.
    if (matches == 1) return *only;
  }
  if (anchor) {
    if (auto found = link_by_anchor_text(read, kind, *anchor)) return *found;
  }
  // Addresses written in plain text are the last resort and serve link destinations alone; a media
  // source is not taken from them.
  if (kind == FragmentKind::LinkDestination) {
    if (auto found = link_in_texts(value, read, anchor)) return *found;
  }
  return nothing;
}

std::optional<CitedText> money_span_in_candidates(std::optional<std::string_view> money,
                                                  std::span<const CitedText> candidates) {
  if (!money) return std::nullopt;
  for (const CitedText& candidate : candidates) {
    const std::vector<std::string_view> spans = find_money_spans(candidate.text);
    // Whole spans are compared, so a span "$50" does not support "$5". The first matching
    // candidate supplies the ref, while the text returned is the caller's `money` view and lives
    // only as long as that.
    if (std::find(spans.begin(), spans.end(), *money) != spans.end()) return CitedText{candidate.ref, *money};
  }
  return std::nullopt;
}

}  // namespace nomvel::agentic::observation
