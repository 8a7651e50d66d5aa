#include "nomvel/page_assist/stream/cites.hpp"

#include <algorithm>

namespace nomvel::page_assist {

namespace {

constexpr std::string_view kCiteOpen = "\xE2\x9F\xA6";   // U+27E6
constexpr std::string_view kCiteClose = "\xE2\x9F\xA7";  // U+27E7
constexpr std::string_view kCiteLead = "\xE2\x9F";       // the bytes both begin with

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && is_ascii_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_ascii_space(text.back())) text.remove_suffix(1);
  return text;
}

// U+0000 to U+001F, U+007F, and U+0080 to U+009F (two bytes, C2 80 to C2 9F).
bool holds_control(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte == 0x7F) return true;
    if (byte == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

// A proper start of a cite bracket character: it may complete in the next piece.
bool is_cite_lead(std::string_view tail) { return !tail.empty() && tail.size() < 3 && kCiteLead.starts_with(tail); }

// The references of a closed bracket "[…]", or none when any piece between the commas is not one.
bool read_refs(std::string_view bracket, std::vector<PageRef>& refs) {
  std::string_view inner = bracket.substr(1, bracket.size() - 2);
  for (;;) {
    const std::size_t comma = inner.find(',');
    const auto ref = parse_page_ref(inner.substr(0, comma));
    if (!ref) return false;
    refs.push_back(*ref);
    if (comma == std::string_view::npos) return true;
    inner.remove_prefix(comma + 1);
  }
}

void close_bracket(std::string& out, std::string& pending, const CiteLookup& lookup) {
  std::vector<PageRef> refs;
  if (!read_refs(pending, refs)) {
    out += pending;
  } else {
    std::optional<std::uint8_t> previous;
    for (const PageRef& ref : refs) {
      const auto n = lookup ? lookup(ref) : std::nullopt;
      if (!n || n == previous) continue;
      out += ipc::page_assist::cite_mark(*n);
      previous = n;
    }
  }
  pending.clear();
}

}  // namespace

std::optional<std::uint8_t> register_cite(CiteRegistry& registry, PageRef ref, const CitePage* page) {
  for (const CiteEntry& entry : registry.entries) {
    if (entry.ref == ref) return entry.cite.n;
  }
  if (registry.entries.size() >= kMaxReplyCites || !page) return std::nullopt;
  const auto passage = page->passages.find(ref.passage);
  if (passage == page->passages.end() || !passage->second.excerpt || passage->second.excerpt->empty()) {
    return std::nullopt;
  }
  const std::string& text = *passage->second.excerpt;
  const std::string collapsed = collapse_text_whitespace(text);
  if (collapsed.empty()) return std::nullopt;
  std::string quote = cut_text_at_space(trimmed(text), kCiteQuoteBytes);
  if (holds_control(quote)) return std::nullopt;
  const auto n = static_cast<std::uint8_t>(registry.entries.size() + 1);
  registry.entries.push_back(
      CiteEntry{ipc::page_assist::make_cite(n, truncate_text_at_word(collapsed, ipc::page_assist::kMaxCiteExcerptChars),
                                            page->tab, page->host),
                ref, page->generation, std::move(quote)});
  return n;
}

std::string apply_cite_marks(std::string_view piece, std::string& pending, const CiteLookup& lookup) {
  // A cite bracket character cut by the previous piece's end waits at the end of `pending`: it is read again with
  // this piece so that a split "⟦" is still dropped.
  // Only such a cut character ends `pending` with its first bytes: every other byte of a bracket was followed by
  // one more when it was taken.
  std::string joined;
  for (std::size_t held = std::min<std::size_t>(2, pending.size()); held > 0; --held) {
    const std::string_view tail = std::string_view(pending).substr(pending.size() - held);
    if (!is_cite_lead(tail)) continue;
    joined.assign(tail).append(piece);
    pending.resize(pending.size() - held);
    break;
  }
  const std::string_view text = joined.empty() ? piece : std::string_view(joined);
  std::string out;
  out.reserve(text.size() + 8);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const std::string_view rest = text.substr(i);
    if (rest.starts_with(kCiteOpen) || rest.starts_with(kCiteClose)) {
      i += kCiteOpen.size() - 1;
      continue;
    }
    if (is_cite_lead(rest)) {
      pending += rest;
      break;
    }
    const char c = text[i];
    if (pending.empty()) {
      if (c == '[') {
        pending = "[";
      } else {
        out.push_back(c);
      }
      continue;
    }
    if (c == '\n') {
      out += pending;
      pending.clear();
      out.push_back('\n');
    } else if (c == '[') {
      out += pending;
      pending = "[";
    } else {
      pending.push_back(c);
      if (c == ']') {
        close_bracket(out, pending, lookup);
      } else if (pending.size() > kPendingBracketBytes) {
        out += pending;
        pending.clear();
      }
    }
  }
  return out;
}

}  // namespace nomvel::page_assist
