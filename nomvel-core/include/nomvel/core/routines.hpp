#pragma once
// Small routines that several areas call: cleaning a text for display, hexadecimal digests, matching a host against
// domain names, the probe of the environment variables that would let someone outside the program steer the page
// engine, and the text of a failure that brought a second one with it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace nomvel::core {

// `text` without control characters (C0, DEL, C1) and bidirectional formatting characters, cut after `limit` kept
// characters. Dropped characters do not count; bytes that are not UTF-8 become U+FFFD, so the result always is.
std::string clean_display_text(std::string_view text, std::size_t limit);

// 0 to 9, a to f, A to F.
constexpr bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// 0 to 9, a to f: the digits of the texts this program writes in hexadecimal.
constexpr bool is_lower_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }
// The hexadecimal digits of a SHA-256 digest.
inline constexpr std::size_t kSha256HexDigits = 64;
// A SHA-256 digest as text: exactly 64 hexadecimal digits, either case.
bool is_hex_digest(std::string_view text);
// Exactly `digits` characters, each 0-9 or a-f: a hexadecimal text written the one way this program writes it, so
// that equal values are equal texts.
bool is_fixed_lower_hex(std::string_view text, std::size_t digits);
// Two lower-case hexadecimal digits per byte, most significant first, no separator.
std::string hex_lower(std::span<const std::uint8_t> bytes);
// `value` as exactly `digits` lower-case hexadecimal digits, zero-padded (higher digits are cut).
std::string fixed_hex_lower(unsigned __int128 value, std::size_t digits);

// Sorts the texts and drops repeats.
void sort_unique(std::vector<std::string>& texts);

// Whether the host is one of the names, or ends with "." and one of them: "a.example.com" and "example.com" match
// "example.com", "badexample.com" does not. An empty name matches nothing. Compared byte for byte; callers pass
// hosts and names in their canonical (lower-case) form.
bool host_matches_suffix(std::string_view host, std::span<const std::string> names);

// The variables through which the page engine's loader would take a browser, a data folder, arguments or a channel
// from outside the program, in the order they are looked at.
inline constexpr std::array<std::string_view, 8> kWebView2OverrideVariables{
    "WEBVIEW2_BROWSER_EXECUTABLE_FOLDER",   "WEBVIEW2_USER_DATA_FOLDER",
    "WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS", "WEBVIEW2_CHANNEL_SEARCH_KIND",
    "WEBVIEW2_RELEASE_CHANNELS",            "WEBVIEW2_RELEASE_CHANNEL_PREFERENCE",
    "WEBVIEW2_WAIT_FOR_SCRIPT_DEBUGGER",    "WEBVIEW2_PIPE_FOR_SCRIPT_DEBUGGER",
};

// Whether an environment variable is set (an empty value counts as set). Tests pass their own; the program's is
// the process environment.
using EnvironmentLookup = std::function<bool(std::string_view name)>;
bool process_environment_has(std::string_view name);

// The first override variable that is set, or none.
std::optional<std::string_view> first_webview2_override(const EnvironmentLookup& is_set = process_environment_has);

// The text of a failure that carries a second one: the first's text, "; the record could not be invalidated
// either: " and the second's; the second's text alone when there is no first.
std::string two_part_failure_text(std::optional<std::string_view> first, std::string_view second);

}  // namespace nomvel::core
