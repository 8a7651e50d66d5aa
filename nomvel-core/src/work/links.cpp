#include "nomvel/core/work/links.hpp"

#include <algorithm>
#include <array>

#include "nomvel/core/utf8.hpp"

namespace nomvel::core::work {

namespace {
constexpr bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
constexpr bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }
constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }
constexpr bool is_ascii_alnum(char c) { return is_lower(c) || is_upper(c) || is_digit(c); }
constexpr char ascii_lower(char c) { return is_upper(c) ? static_cast<char>(c - 'A' + 'a') : c; }
}  // namespace

bool is_valid_host_name(std::string_view text) {
  constexpr std::size_t kMaxHostBytes = 253;
  constexpr std::size_t kMaxLabelBytes = 63;
  if (text.size() > kMaxHostBytes) return false;
  std::size_t labels = 0;
  std::string_view last;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = text.find('.', start);
    const std::string_view label = text.substr(start, dot == std::string_view::npos ? text.npos : dot - start);
    if (label.empty() || label.size() > kMaxLabelBytes || label.front() == '-' || label.back() == '-') return false;
    if (!std::all_of(label.begin(), label.end(), [](char c) { return is_lower(c) || is_digit(c) || c == '-'; })) {
      return false;
    }
    ++labels;
    last = label;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return labels >= 2 && last.size() >= 2 && std::all_of(last.begin(), last.end(), is_lower);
}

bool is_plain_identifier(std::string_view text) {
  constexpr std::size_t kMaxBytes = 32;
  if (text.empty() || text.size() > kMaxBytes) return false;
  if (!is_lower(text[0]) && !is_upper(text[0])) return false;
  return std::all_of(text.begin() + 1, text.end(), [](char c) { return is_ascii_alnum(c) || c == '_'; });
}

bool is_action_word(std::string_view token) {
  static constexpr std::array<std::string_view, 19> kActionWords = {
      "logout",   "log-out",  "signout",  "sign-out", "delete",  "remove",  "destroy",
      "unsubscribe", "send",  "submit",   "pay",      "checkout", "purchase", "transfer",
      "approve",  "confirm",  "revoke",   "disconnect", "deactivate"};
  std::string lowered(token);
  std::transform(lowered.begin(), lowered.end(), lowered.begin(), ascii_lower);
  const auto is_word = [&](std::string_view s) {
    return std::find(kActionWords.begin(), kActionWords.end(), s) != kActionWords.end();
  };
  if (is_word(lowered)) return true;
  const std::string_view all(lowered);
  std::size_t i = 0;
  while (i < all.size()) {
    if (!is_ascii_alnum(all[i])) {
      ++i;
      continue;
    }
    const std::size_t begin = i;
    while (i < all.size() && is_ascii_alnum(all[i])) ++i;
    if (is_word(all.substr(begin, i - begin))) return true;
  }
  return false;
}

bool mentions_human_check(std::string_view text) {
  return text == "The page asked for a human check" || text.find("human check") != std::string_view::npos ||
         text.ends_with("needs you to continue");
}

WorkCheck check_public_discovery_scope(const WorkPublicDiscoveryScope& scope) {
  constexpr std::size_t kQueryBytes = 2048;
  constexpr std::size_t kQueryChars = 512;
  constexpr std::uint8_t kMaxHops = 32;
  NOMVEL_WORK_CHECK(check_text_limit(scope.search_query, kQueryBytes));
  const auto chars = utf8::count_chars(scope.search_query);
  if (!chars || *chars > kQueryChars) return kInvalid;
  if (scope.max_hops < 1 || scope.max_hops > kMaxHops) return kInvalid;
  return kAccepted;
}

}  // namespace nomvel::core::work
