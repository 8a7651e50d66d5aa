#include "nomvel/agentic/observation/extraction_text.hpp"

#include <vector>

#include "nomvel/agentic/observation/semantic_wire.hpp"
#include "nomvel/agentic/provider_transport/decision/selection.hpp"
#include "nomvel/core/utf8.hpp"

namespace nomvel::agentic::observation {

namespace {

namespace utf8 = core::utf8;

// Maps each character of the text through `map`, which appends its replacement; a byte that starts no character is
// kept as it is.
template <typename Map>
std::string map_chars(std::string_view text, Map map) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t start = pos;
    const auto c = utf8::next(text, pos);
    if (!c) {
      out.push_back(text[start]);
      pos = start + 1;
      continue;
    }
    map(*c, text.substr(start, pos - start), out);
  }
  return out;
}

bool is_word_char_at(std::string_view text, std::size_t pos) {
  std::size_t next = pos;
  const auto c = utf8::next(text, next);
  return c && utf8::is_alphanumeric(*c);
}

bool is_word_char_before(std::string_view text, std::size_t end) {
  if (end == 0) return false;
  std::size_t start = end - 1;
  while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 && end - start < 4) --start;
  return is_word_char_at(text, start);
}

}  // namespace

std::string collapse_whitespace(std::string_view text) {
  std::string out;
  bool pending_space = false;
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t start = pos;
    const auto c = utf8::next(text, pos);
    if (!c) pos = start + 1;
    if (c && utf8::is_white_space(*c)) {
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out.push_back(' ');
    pending_space = false;
    out.append(text.substr(start, pos - start));
  }
  return out;
}

std::string fold_typography(std::string_view text) {
  return map_chars(text, [](char32_t c, std::string_view bytes, std::string& out) {
    switch (c) {
      case 0x2018:
      case 0x2019:
      case 0x201B:
      case 0x2032:
        out.push_back('\'');
        return;
      case 0x201C:
      case 0x201D:
      case 0x201F:
      case 0x2033:
        out.push_back('"');
        return;
      default:
        break;
    }
    if (c == 0x2212 || (c >= 0x2010 && c <= 0x2015)) {
      out.push_back('-');
    } else if ((c >= 9 && c <= 13) || utf8::is_white_space(c)) {
      out.push_back(' ');
    } else {
      out.append(bytes);
    }
  });
}

std::string fold_for_verbatim(std::string_view text) {
  const std::string folded = map_chars(fold_typography(text), [](char32_t c, std::string_view bytes, std::string& out) {
    if (c == 0x2026) {
      out.append("...");
    } else {
      out.append(bytes);
    }
  });
  return collapse_whitespace(folded);
}

std::string normalize_value_text(std::string_view text) {
  return collapse_whitespace(provider_transport::blank_invisible_characters(text));
}

std::string_view truncate_to_bytes(std::string_view text, std::size_t bound) {
  if (text.size() <= bound) return text;
  return text.substr(0, utf8::floor_char_boundary(text, bound));
}

std::optional<std::pair<std::uint16_t, std::string>> match_verbatim(std::span<const CitedText> candidates,
                                                                    std::string_view value, bool allow_containment) {
  const std::string folded_value = fold_for_verbatim(value);
  const auto chars = utf8::count_chars(folded_value);
  if (!chars || *chars <= 2) return std::nullopt;
  std::vector<std::string> folded;
  folded.reserve(candidates.size());
  for (const CitedText& candidate : candidates) folded.push_back(fold_for_verbatim(candidate.text));
  for (std::size_t i = 0; i < candidates.size(); ++i)
    if (folded[i] == folded_value) return std::pair{candidates[i].ref, std::string(candidates[i].text)};
  if (!allow_containment) return std::nullopt;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const std::string& text = folded[i];
    for (std::size_t at = text.find(folded_value); at != std::string::npos; at = text.find(folded_value, at + 1)) {
      const std::size_t end = at + folded_value.size();
      if (!is_word_char_before(text, at) && !is_word_char_at(text, end))
        return std::pair{candidates[i].ref, std::string(value)};
    }
  }
  return std::nullopt;
}

std::string join_cited_texts(std::span<const CitedText> candidates) {
  std::vector<std::string> collapsed;
  collapsed.reserve(candidates.size());
  for (const CitedText& candidate : candidates) collapsed.push_back(collapse_whitespace(candidate.text));
  std::string joined;
  for (std::size_t i = 0; i < collapsed.size(); ++i) {
    const std::string& text = collapsed[i];
    if (text.empty()) continue;
    bool left_out = false;
    for (std::size_t j = 0; j < collapsed.size() && !left_out; ++j) {
      if (j == i) continue;
      const std::string& other = collapsed[j];
      left_out = (other.size() > text.size() && other.find(text) != std::string::npos) || (j < i && other == text);
    }
    if (left_out) continue;
    if (!joined.empty()) joined.push_back(' ');
    joined.append(text);
  }
  return joined;
}

}  // namespace nomvel::agentic::observation
