/*
 * Decides whether a text may become a memory and whether a personal request is well formed,
 * working on the values alone without reading or writing a store. personal_request_is_valid sends
 * a request to the visitor overload for its type, and the two that carry a memory text go on to
 * memory_text_verdict. That function runs its tests in a fixed order and gives the first verdict
 * that applies, which memory_text_reason can put into words.
 */
#include "nomvel/core/work/memory_facts.hpp"

#include <algorithm>
#include <array>

#include "nomvel/core/ulid.hpp"
#include "nomvel/core/utf8.hpp"

namespace nomvel::core::work::personal {

namespace {

constexpr bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Spaces and hyphens group digits without ending a number.
std::size_t longest_digit_run(std::string_view text) {
  // In "12-34 5x678" the run climbs to 5 across the hyphen and the space, the x resets it, and 678
  // reaches only 3, so the result is 5.
  std::size_t best = 0, run = 0;
  for (const char c : text) {
    if (utf8::is_ascii_digit(c)) {
      best = std::max(best, ++run);
    } else if (c != ' ' && c != '-') {
      run = 0;
    }
  }
  return best;
}

// A long word without a dot is a token when an ASCII letter follows its first digit, however far
// behind. Without a digit the second search starts at the end and finds nothing. Letters followed
// only by digits pass too.
bool looks_like_token(std::string_view word) {
  if (word.size() < kMemoryTokenWordBytes || word.find('.') != std::string_view::npos) return false;
  const auto digit = std::find_if(word.begin(), word.end(), utf8::is_ascii_digit);
  return std::find_if(digit, word.end(), is_ascii_letter) != word.end();
}

bool any_token_word(std::string_view text) {
  std::size_t pos = 0, word_start = 0;
  while (pos < text.size()) {
    // Kept because next moves pos past the character; the word ends before the white space, not
    // after it.
    const std::size_t at = pos;
    const auto c = utf8::next(text, pos);
    if (c && utf8::is_white_space(*c)) {
      if (looks_like_token(text.substr(word_start, at - word_start))) return true;
      word_start = pos;
    }
  }
  // The last word has no white space behind it, so the loop never tests it.
  return looks_like_token(text.substr(word_start));
}

bool page_size_within(std::uint16_t size, std::uint16_t max) { return size >= 1 && size <= max; }

WorkCheck id_text(std::string_view text) { return is_canonical_id_text(text) ? kAccepted : kInvalid; }

// Folds every refusal into kInvalid; a caller that wants the reason has to ask memory_text_verdict
// itself.
WorkCheck accepted_text(std::string_view text) {
  return memory_text_verdict(text) == MemoryTextVerdict::Accepted ? kAccepted : kInvalid;
}

}  // namespace

std::string_view memory_text_reason(MemoryTextVerdict verdict) {
  switch (verdict) {
    case MemoryTextVerdict::Empty: return "text is empty";
    // The 280 is written out, so a change of kMemoryTextChars has to be carried over here.
    case MemoryTextVerdict::TooLong: return "text is longer than 280 characters; keep one short fact";
    case MemoryTextVerdict::ControlCharacter: return "text has a line break; keep one fact on one line";
    case MemoryTextVerdict::LooksSecret:
      return "text looks like a password, key, card or account number; never remember secrets";
    case MemoryTextVerdict::Accepted: break;
  }
  return {};
}

std::optional<WorkMemoryKindV1> parse_work_memory_kind(std::string_view text) {
  // The position is cast to the enumerator, so this order must follow the enumeration's values.
  static constexpr std::array<std::string_view, 4> kTexts = {"preference", "person", "project", "fact"};
  for (std::size_t i = 0; i < kTexts.size(); ++i) {
    if (text == kTexts[i]) return static_cast<WorkMemoryKindV1>(i);
  }
  return std::nullopt;
}

// Only the whole word counts, in any ASCII case and with white space around it: " Allow " is a
// yes, while "allowed", "yes" and an empty answer are not.
bool consent_answer_is_yes(std::string_view answer) {
  const std::string_view trimmed = utf8::trim_white_space(answer);
  constexpr std::string_view kAllow = "allow";
  return std::ranges::equal(trimmed, kAllow, [](char c, char allow) {
    return (c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) == allow;
  });
}

MemoryTextVerdict memory_text_verdict(std::string_view text) {
  const std::string_view trimmed = utf8::trim_white_space(text);
  if (trimmed.empty()) return MemoryTextVerdict::Empty;
  // Invalid UTF-8 cannot be counted; it is refused as a control character would be, never remembered.
  const auto chars = utf8::count_chars(trimmed);
  if (!chars) return MemoryTextVerdict::ControlCharacter;
  if (*chars > kMemoryTextChars) return MemoryTextVerdict::TooLong;
  // The dereference of next relies on count_chars having accepted the whole text above.
  for (std::size_t pos = 0; pos < trimmed.size();) {
    if (utf8::is_control(*utf8::next(trimmed, pos))) return MemoryTextVerdict::ControlCharacter;
  }
  // The phrases are sought in lowered text, so they must be lower case themselves. A phrase also
  // matches inside a longer word.
  const std::string lower = utf8::to_lower_full(trimmed);
  for (const auto phrase : kSensitivePhrases) {
    if (lower.find(phrase) != std::string::npos) return MemoryTextVerdict::LooksSecret;
  }
  // Counts digits across the whole text, which catches numbers broken up by letters that the run
  // test below would see as short.
  if (static_cast<std::size_t>(std::count_if(trimmed.begin(), trimmed.end(), utf8::is_ascii_digit)) > kMemoryDigitsMax) {
    return MemoryTextVerdict::LooksSecret;
  }
  if (longest_digit_run(trimmed) > kMemoryDigitRunMax) return MemoryTextVerdict::LooksSecret;
  if (any_token_word(trimmed)) return MemoryTextVerdict::LooksSecret;
  return MemoryTextVerdict::Accepted;
}

WorkCheck personal_request_is_valid(const PersonalRequest& request) {
  using namespace personal_request;
  // std::visit needs an overload for each alternative, so a new request type does not compile
  // until it gets a rule here.
  struct Visitor {
    WorkCheck operator()(const ListMemories& r) const {
      if (!page_size_within(r.page_size, kListMemoriesPageMax)) return kInvalid;
      return r.words && r.words->size() > kMemoryWordsBytes ? kInvalid : kAccepted;
    }
    WorkCheck operator()(const Remember& r) const {
      NOMVEL_WORK_CHECK(id_text(r.id));
      return accepted_text(r.text);
    }
    WorkCheck operator()(const EditMemory& r) const {
      NOMVEL_WORK_CHECK(id_text(r.id));
      return accepted_text(r.text);
    }
    WorkCheck operator()(const ForgetMemory& r) const { return id_text(r.id); }
    WorkCheck operator()(const ForgetAllMemories&) const { return kAccepted; }
    WorkCheck operator()(const MarkMemoriesUsed& r) const {
      // Tested before the ids, so an oversized list is refused without reading them; an empty list
      // passes.
      if (r.ids.size() > kMarkMemoriesUsedMax) return kInvalid;
      for (const auto& id : r.ids) NOMVEL_WORK_CHECK(id_text(id));
      return kAccepted;
    }
    WorkCheck operator()(const ContextConsent&) const { return kAccepted; }
    WorkCheck operator()(const RecallMemories& r) const {
      // Blankness is judged on the trimmed words, the byte limit on the words as sent.
      if (utf8::trim_white_space(r.words).empty() || r.words.size() > kMemoryWordsBytes) return kInvalid;
      return page_size_within(r.page_size, kRecallMemoriesPageMax) ? kAccepted : kInvalid;
    }
    WorkCheck operator()(const WindowQuery& r) const {
      // An empty window, with start equal to end, is refused like a reversed one.
      if (r.start >= r.end) return kInvalid;
      return page_size_within(r.page_size, kWindowQueryPageMax) ? kAccepted : kInvalid;
    }
    WorkCheck operator()(const RecentHistory& r) const {
      if (r.count == 0 || utf8::trim_white_space(r.words).empty()) return kInvalid;
      return r.words.size() > kRecentHistoryWordsBytes ? kInvalid : kAccepted;
    }
  };
  return std::visit(Visitor{}, request);
}

}  // namespace nomvel::core::work::personal
