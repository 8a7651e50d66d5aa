#include "nomvel/core/work/links.hpp"

#include <algorithm>
#include <array>

#include "nomvel/core/utf8.hpp"

namespace nomvel::core::work {

namespace {
constexpr bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
constexpr bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }
}  // namespace

std::expected<url::Url, WorkCheck> check_work_url_text(std::string_view text) {
  constexpr std::size_t kMaxUrlBytes = 4096;
  if (const WorkCheck c = check_text_limit(text, kMaxUrlBytes); !c) return std::unexpected(c);
  auto parsed = url::parse(text);
  if (!parsed || parsed->scheme() != "https") return std::unexpected(kInvalid);
  if (!parsed->has_host() || parsed->host().empty() || !parsed->username().empty() || !parsed->password().empty()) {
    return std::unexpected(kInvalid);
  }
  return std::move(*parsed);
}

std::expected<url::Url, WorkCheck> parse_work_url(std::string_view text) {
  auto parsed = check_work_url_text(text);
  if (parsed && parsed->fragment()) return std::unexpected(kInvalid);
  return parsed;
}

namespace {
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One name or value of application/x-www-form-urlencoded text: "+" is a space, "%XX" a byte; a "%" without two
// hexadecimal digits stays as it is.
std::string form_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

template <class F>
bool any_split(std::string_view s, char sep, F&& f) {
  std::size_t start = 0;
  while (true) {
    const std::size_t end = s.find(sep, start);
    if (f(s.substr(start, end == std::string_view::npos ? s.npos : end - start))) return true;
    if (end == std::string_view::npos) return false;
    start = end + 1;
  }
}
}  // namespace

std::uint8_t classify_work_page_url(std::string_view text) {
  const auto parsed = url::parse(text);
  if (!parsed) return 3;
  const std::string_view path = parsed->path();
  if (path.starts_with('/') && any_split(path, '/', is_action_word)) return 3;
  const auto query = parsed->query();
  if (query) {
    const bool action = any_split(*query, '&', [](std::string_view pair) {
      if (pair.empty()) return false;
      const std::size_t eq = pair.find('=');
      const std::string_view name = pair.substr(0, eq);
      const std::string_view value = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
      return is_action_word(form_decode(name)) || is_action_word(form_decode(value));
    });
    if (action) return 3;
    return 2;
  }
  return path == "/" ? 0 : 1;
}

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
    const auto allowed = [](char c) { return is_lower(c) || utf8::is_ascii_digit(c) || c == '-'; };
    if (!std::all_of(label.begin(), label.end(), allowed)) {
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
  return std::all_of(text.begin() + 1, text.end(), [](char c) { return utf8::is_ascii_alnum(c) || c == '_'; });
}

bool is_action_word(std::string_view token) {
  static constexpr std::array<std::string_view, 19> kActionWords = {
      "logout",   "log-out",  "signout",  "sign-out", "delete",  "remove",  "destroy",
      "unsubscribe", "send",  "submit",   "pay",      "checkout", "purchase", "transfer",
      "approve",  "confirm",  "revoke",   "disconnect", "deactivate"};
  const std::string lowered = utf8::ascii_lower(token);
  const auto is_word = [&](std::string_view s) {
    return std::find(kActionWords.begin(), kActionWords.end(), s) != kActionWords.end();
  };
  if (is_word(lowered)) return true;
  const std::string_view all(lowered);
  std::size_t i = 0;
  while (i < all.size()) {
    if (!utf8::is_ascii_alnum(all[i])) {
      ++i;
      continue;
    }
    const std::size_t begin = i;
    while (i < all.size() && utf8::is_ascii_alnum(all[i])) ++i;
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

std::expected<std::string, WorkCheck> bing_search_url(const WorkPublicDiscoveryScope& scope) {
  if (const WorkCheck c = check_public_discovery_scope(scope); !c) return std::unexpected(c);
  // Only the path and the parameter name are fixed; the host is this build's choice of results page.
  return "https://www.bing.com/search?q=" + url::form_urlencode(scope.search_query);
}

}  // namespace nomvel::core::work
