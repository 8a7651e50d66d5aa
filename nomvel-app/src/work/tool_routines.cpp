/*
 * Small, mostly stateless decisions used around tool calls: checking commands and text, reducing
 * text to a site, judging whether page observations follow on, timing retries and claiming
 * decisions. Only the retry deadline and the decision cache are changed through their arguments,
 * and each keeps what an earlier call put there.
 */
#include "nomvel/app/work/tool_routines.hpp"

#include <algorithm>
#include <cerrno>

#include <fmt/core.h>

#include "nomvel/core/registrable_domain.hpp"
#include "nomvel/core/utf8.hpp"
#include "nomvel/core/work/links.hpp"

namespace nomvel::app::work {

namespace {

constexpr std::size_t kLabelCharsMax = 40;
constexpr std::uint32_t kRetryBaseMs = 100;
constexpr std::uint32_t kRetryCapMs = 1000;

std::string_view strip_prefix(std::string_view text, std::string_view prefix) {
  return text.starts_with(prefix) ? text.substr(prefix.size()) : text;
}

}  // namespace

std::string read_first_text(std::string_view pattern, std::string_view name) {
  // `fmt::runtime` moves the pattern check to run time, so a malformed pattern throws
  // `fmt::format_error` here.
  return fmt::format(fmt::runtime(pattern), name);
}

std::uint8_t open_failure_code(int error) {
  return error == ENOENT || error == ENOTDIR ? kFileNotFoundCode : kFileAccessFailedCode;
}

// Accepts `sed` with the expected option first and no later argument starting with a dash. The
// script may hold only digits, commas, spaces and `p`: `1,120p` passes, `1,5w` doesn't. The option
// alone also passes. The emptiness test must come first, since `front()` and `begin() + 1` need an
// element.
bool is_print_range_script(std::string_view program, std::span<const std::string> arguments,
                           std::string_view expected_option) {
  if (program != "sed" || arguments.empty() || arguments.front() != expected_option) return false;
  if (std::any_of(arguments.begin() + 1, arguments.end(), [](const std::string& a) { return a.starts_with('-'); })) {
    return false;
  }
  if (arguments.size() < 2) return true;
  return std::all_of(arguments[1].begin(), arguments[1].end(),
                     [](char c) { return c == ' ' || c == ',' || core::utf8::is_ascii_digit(c) || c == 'p'; });
}

bool is_text_control_character(char32_t c) {
  return core::utf8::is_control(c) && c != '\t' && c != '\n' && c != '\r';
}

// Stricter than `has_control_characters`: a sequence that can't be decoded already counts as not
// plain, whereas there only its byte is judged and the scan goes on.
bool is_not_plain_text(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto c = core::utf8::next(text, pos);
    if (!c || is_text_control_character(*c)) return true;
  }
  return false;
}

bool has_control_characters(std::string_view text) {
  const auto is_flagged = is_text_control_character;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t at = pos;
    if (const auto c = core::utf8::next(text, pos)) {
      if (is_flagged(*c)) return true;
      continue;
    }
    // A broken sequence: its byte stands for itself.
    pos = at + 1;
    // Without the unsigned cast, a byte above 0x7F would be negative where `char` is signed and
    // widen to a huge code point.
    if (is_flagged(static_cast<unsigned char>(text[at]))) return true;
  }
  return false;
}

std::optional<std::string> valid_host_or_none(std::string_view text) {
  if (!core::work::is_valid_host_name(text)) return std::nullopt;
  return std::string(text);
}

std::optional<std::string> site_or_label(std::string_view text) {
  std::string_view rest = strip_prefix(text, "https://");
  rest = strip_prefix(rest, "http://");
  rest = strip_prefix(rest, "www.");
  rest = rest.substr(0, rest.find('/'));
  if (auto host = valid_host_or_none(core::utf8::ascii_lower(rest))) return host;
  const auto chars = core::utf8::count_chars(text);
  if (chars && *chars <= kLabelCharsMax && text.find('\n') == std::string_view::npos) return std::string(text);
  return std::nullopt;
}

std::optional<std::string> same_site_or_none(std::string_view candidate, std::string_view wanted_site) {
  const auto site = core::registrable_site_of_url(candidate);
  if (!site || *site != wanted_site) return std::nullopt;
  return std::string(candidate);
}

std::optional<std::string_view> credential_block_refusal(bool accepted) {
  if (accepted) return std::nullopt;
  return kCredentialBlockText;
}

// An equal mark is a repeat and passes. Otherwise both counters must rise by exactly one with the
// anchors unchanged: after counters 4 and 7, the pair 5 and 8 continues the sequence, but 5 and 7
// breaks it.
bool observation_breaks_sequence(const std::optional<PageObservationMark>& kept, const PageObservationMark& next) {
  if (!kept) return false;
  if (next.sequence < kept->sequence || next.identity != kept->identity) return true;
  if (next == *kept) return false;
  const bool successor = next.counters[0] == kept->counters[0] + 1 && next.counters[1] == kept->counters[1] + 1 &&
                         next.anchors == kept->anchors;
  return !successor;
}

void arm_retry_deadline(std::optional<platform::Clock::time_point>& deadline, std::uint32_t attempts,
                        platform::Clock::time_point now) {
  // A deadline already set stays, so repeated calls can't push the retry further away. Attempts 0
  // and 1 both wait 100 ms, then 200, 400, 800 and 1000.
  if (deadline) return;
  const std::uint32_t n = std::max<std::uint32_t>(attempts, 1);
  // 100 ms doubles up to the cap by the fifth attempt; larger shifts would only overflow.
  const std::uint32_t delay = n > 4 ? kRetryCapMs : std::min(kRetryBaseMs << (n - 1), kRetryCapMs);
  deadline = now + std::chrono::milliseconds(delay);
}

// The first caller for a key gets `Added` along with an undecided entry, and later callers get
// `Pending` until that entry is decided. A full or poisoned cache also answers `Pending`, but with
// a reason in the last field. Search and insertion share one lock, so two callers can't both add
// the same key.
DecisionLookup lookup_decision_cache(DecisionCache* cache, const DecisionKey& key) {
  if (!cache) return {};
  auto looked = cache->with([&](std::vector<DecisionCacheEntry>& entries) {
    const auto found = std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e.key == key; });
    if (found != entries.end()) {
      if (!found->decided) return DecisionLookup{DecisionLookupKind::Pending, 0, {}, std::nullopt};
      return DecisionLookup{DecisionLookupKind::Decided, found->value, found->data, std::nullopt};
    }
    // Checked only after the search, so keys already present are still answered when the cache is
    // full.
    if (entries.size() >= kDecisionCacheEntries) {
      return DecisionLookup{DecisionLookupKind::Pending, 0, {}, kDecisionCacheFull};
    }
    entries.push_back(DecisionCacheEntry{key, false, 0, {}});
    return DecisionLookup{DecisionLookupKind::Added, 0, {}, std::nullopt};
  });
  if (!looked) return DecisionLookup{DecisionLookupKind::Pending, 0, {}, kDecisionCachePoisoned};
  return *looked;
}

}  // namespace nomvel::app::work
