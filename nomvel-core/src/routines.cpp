#include "nomvel/core/routines.hpp"

#include <algorithm>
#include <cstdlib>

#include "nomvel/core/spaces.hpp"
#include "nomvel/core/time_focus.hpp"

namespace nomvel::core {

bool is_hex_digest(std::string_view text) {
  return text.size() == kSha256HexDigits && std::all_of(text.begin(), text.end(), is_hex_digit);
}

bool is_fixed_lower_hex(std::string_view text, std::size_t digits) {
  return text.size() == digits && std::all_of(text.begin(), text.end(), is_lower_hex_digit);
}

// The display-name filter of spaces, profiles and windows already drops exactly these characters; with no fallback
// it is the cleaner.
std::string clean_display_text(std::string_view text, std::size_t limit) { return filter_display_text(text, limit, ""); }

bool host_matches_suffix(std::string_view host, std::span<const std::string> names) {
  return std::any_of(names.begin(), names.end(), [&](const std::string& name) { return host_matches_domain(name, host); });
}

bool process_environment_has(std::string_view name) { return std::getenv(std::string(name).c_str()) != nullptr; }

std::optional<std::string_view> first_webview2_override(const EnvironmentLookup& is_set) {
  for (std::string_view name : kWebView2OverrideVariables) {
    if (is_set(name)) return name;
  }
  return std::nullopt;
}

std::string two_part_failure_text(std::optional<std::string_view> first, std::string_view second) {
  if (!first) return std::string(second);
  std::string out(*first);
  out += "; the record could not be invalidated either: ";
  out += second;
  return out;
}

void sort_unique(std::vector<std::string>& texts) {
  std::sort(texts.begin(), texts.end());
  texts.erase(std::unique(texts.begin(), texts.end()), texts.end());
}

namespace {
constexpr char kLowerHexDigits[] = "0123456789abcdef";
}  // namespace

std::string hex_lower(std::span<const std::uint8_t> bytes) {
  std::string text;
  text.reserve(bytes.size() * 2);
  for (const std::uint8_t byte : bytes) {
    text += kLowerHexDigits[byte >> 4];
    text += kLowerHexDigits[byte & 0x0F];
  }
  return text;
}

std::string fixed_hex_lower(unsigned __int128 value, std::size_t digits) {
  std::string out(digits, '0');
  for (std::size_t i = digits; i-- > 0; value >>= 4) out[i] = kLowerHexDigits[static_cast<unsigned>(value & 0xF)];
  return out;
}

}  // namespace nomvel::core
