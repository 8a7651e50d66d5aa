// User-data path checks and runtime version texts.

#include <algorithm>

#include "nomvel/core/routines.hpp"
#include "nomvel/core/utf8.hpp"
#include "nomvel/core/webview2_runtime.hpp"
#include "webview2_runtime_internal.hpp"

namespace nomvel::core {

using webview2_detail::display_path;
using webview2_detail::path_components;

namespace {

// Counts bytes, not characters, and bounds the text before any scanning. The message for too_long
// spells out the 64 as well, so the two have to change together.
constexpr std::size_t kVersionTextMaxBytes = 64;

WebView2Error invalid_input(std::string message) {
  return WebView2Error::make(WebView2ErrorKind::invalid_input, std::move(message));
}
WebView2Error invalid_data(std::string message) {
  return WebView2Error::make(WebView2ErrorKind::invalid_data, std::move(message));
}

// An empty text is refused on purpose: "1..2.3" splits into four parts, and its empty second one
// must end as not_a_number instead of zero. Signs fail too.
bool is_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Digits only; nothing once the value passes 32 bits (leading zeros are fine).
std::optional<std::uint32_t> read_u32(std::string_view digits) {
  // 64 bits leave room for one step past the limit: value is at most 4294967295 before a digit is
  // added, so value * 10 + 9 cannot wrap.
  std::uint64_t value = 0;
  for (char c : digits) {
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Tested after each digit, so a long run of digits stops early. 4294967295 passes; 4294967296
    // gives nothing at its last digit.
    if (value > 0xFFFF'FFFFull) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

}  // namespace

namespace webview2_detail {

// For messages only: once bytes are replaced, the text may no longer name the same file.
std::string display_path(std::string_view path) { return utf8::to_valid_lossy(path); }

// The views point into the caller's text, which must outlive them. "/a//b/" gives "a" and "b"; "/"
// and an empty path both give an empty list.
std::vector<std::string_view> path_components(std::string_view path) {
  std::vector<std::string_view> parts;
  while (!path.empty()) {
    const auto slash = path.find('/');
    const auto part = path.substr(0, slash);
    if (!part.empty()) parts.push_back(part);
    // Without this break the loop would not end: npos + 1 wraps to 0, and removing zero characters
    // leaves path as it was.
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return parts;
}

// Repeated and trailing slashes do not count, so "/a//b/" equals "/a/b". The leading slash is
// compared apart because path_components drops it; without that, "a/b" would match "/a/b". Letter
// case matters.
bool same_path_components(std::string_view a, std::string_view b) {
  return path_components(a) == path_components(b) && a.starts_with('/') == b.starts_with('/');
}

// An empty folder counts as the root: the result is "/name", not a relative path.
std::string join_path(std::string_view folder, std::string_view name) {
  std::string out(folder);
  if (out.empty() || out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

// An empty path fails the first test as not absolute.
std::expected<void, WebView2Error> check_user_data_path_form(std::string_view path) {
  if (!path.starts_with('/')) return std::unexpected(invalid_input("WebView2 user-data path must be absolute"));
  // The kernel resolves "." and ".." itself, so either could make the checked path differ from the opened one.
  for (auto part : path_components(path)) {
    // Whole components are compared, so names such as ".cache" or "..." pass.
    if (part == "." || part == "..")
      return std::unexpected(invalid_input("WebView2 user-data path contains relative traversal components"));
  }
  return {};
}

std::string with_invalidation_failure(std::string_view first, std::string_view second) {
  return two_part_failure_text(first, second);
}

}  // namespace webview2_detail

// Exact, lower-case words; "Beta" gives nothing. Stable versions have no word of their own and
// show as a missing channel.
std::optional<WebView2Channel> parse_webview2_channel(std::string_view word) {
  if (word == "beta") return WebView2Channel::beta;
  if (word == "dev") return WebView2Channel::dev;
  if (word == "canary") return WebView2Channel::canary;
  return std::nullopt;
}

std::expected<WebView2Version, WebView2VersionError> parse_webview2_version(std::string_view text) {
  using E = WebView2VersionError;
  if (text.empty()) return std::unexpected(E::empty);
  if (text.size() > kVersionTextMaxBytes) return std::unexpected(E::too_long);
  if (utf8::trim_white_space(text) != text || text.find_first_of("\t\n\f\r") != std::string_view::npos)
    return std::unexpected(E::malformed);

  WebView2Version version;
  std::string_view numbers = text;
  // The suffix is judged before the numbers, so "x nightly" reports unknown_channel and not a
  // fault in "x".
  if (const auto space = text.find(' '); space != std::string_view::npos) {
    numbers = text.substr(0, space);
    const std::string_view word = text.substr(space + 1);
    // Another space means either an empty word (two spaces in a row) or a third word.
    if (word.empty() || word.find(' ') != std::string_view::npos) return std::unexpected(E::malformed);
    version.channel = parse_webview2_channel(word);
    if (!version.channel) return std::unexpected(E::unknown_channel);
  }

  std::array<std::string_view, 4> parts;
  std::size_t count = 0;
  for (std::size_t start = 0;;) {
    const auto dot = numbers.find('.', start);
    // Must come before the write below: for "1.2.3.4.5" it stops the fifth part from being stored
    // past the end of the array.
    if (count == parts.size()) return std::unexpected(E::wrong_count);
    parts[count++] = numbers.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // Catches too few parts. A trailing dot, as in "1.2.3.", still makes four, the last one empty,
  // and fails the digit check instead.
  if (count != parts.size()) return std::unexpected(E::wrong_count);
  // Every part is checked for digits before any is checked for size: the codes are ordered across the whole text.
  if (!std::all_of(parts.begin(), parts.end(), is_digits)) return std::unexpected(E::not_a_number);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const auto value = read_u32(parts[i]);
    if (!value) return std::unexpected(E::too_large);
    version.numbers[i] = *value;
  }
  return version;
}

// A pre-release text is well formed, so it gets its own failure that carries the channel, apart
// from the parse errors.
std::expected<WebView2Version, WebView2VersionFailure> parse_stable_webview2_version(std::string_view text) {
  auto version = parse_webview2_version(text);
  if (!version) return std::unexpected(WebView2VersionFailure(version.error()));
  if (version->channel) return std::unexpected(WebView2VersionFailure(WebView2PreRelease{*version->channel}));
  return *version;
}

// The caller supplies the clock. Expiry, a newer major and a low version are flags in a successful
// result; errors are kept for texts that do not parse as a stable version.
std::expected<WebView2VersionAssessment, WebView2VersionFailure> assess_webview2_runtime_version(
    std::string_view text, std::int64_t now_unix_seconds) {
  auto version = parse_stable_webview2_version(text);
  if (!version) return std::unexpected(version.error());
  WebView2VersionAssessment assessment{*version};
  assessment.expiry_reached = now_unix_seconds >= kWebView2ExpiryUnixSeconds;
  // A major above the newest known one is flagged without comparing it to the minimum.
  if (version->major() > kNewestKnownWebView2Major) assessment.newer_major = true;
  else assessment.below_minimum = version->numbers < kMinimumWebView2Version;
  return assessment;
}

std::string_view webview2_channel_word(WebView2Channel channel) {
  switch (channel) {
    case WebView2Channel::beta: return "beta";
    case WebView2Channel::dev: return "dev";
    case WebView2Channel::canary: return "canary";
  }
  // Reached when no case matched, such as a value cast from a stray integer.
  return "beta";
}

std::string_view webview2_version_error_text(WebView2VersionError error) {
  using E = WebView2VersionError;
  switch (error) {
    case E::empty:
      return "version is empty";
    case E::too_long:
      return "version is longer than 64 bytes";
    case E::malformed:
      return "version contains unsupported whitespace";
    case E::unknown_channel:
      return "version has an unknown browser channel suffix";
    case E::wrong_count:
      return "version must contain exactly four numeric components";
    case E::not_a_number:
      return "version component is not an unsigned ASCII integer";
    case E::too_large:
      return "version component exceeds u32";
  }
  return "version is empty";
}

// Two failures are expected in the variant; std::get would throw if it held anything but a version
// error here.
std::string webview2_version_failure_reason(const WebView2VersionFailure& failure) {
  if (const auto* pre = std::get_if<WebView2PreRelease>(&failure)) {
    return "the " + std::string(webview2_channel_word(pre->channel)) +
           " browser channel is not an Evergreen WebView2 Runtime";
  }
  return "invalid reported version: " + std::string(webview2_version_error_text(std::get<WebView2VersionError>(failure)));
}

// Checks the form first, then the type of each component, and returns the path the file system
// reports for the directory, which may be spelled differently from the input.
std::expected<std::string, WebView2Error> check_webview2_user_data_path(std::string_view path,
                                                                        const WebView2Platform& platform) {
  if (auto form = webview2_detail::check_user_data_path_form(path); !form) return std::unexpected(form.error());
  const auto parts = path_components(path);
  // From the path itself up to the root: every step must be a real directory, never a link.
  for (std::size_t n = parts.size() + 1; n-- > 0;) {
    // The condition lowers n before the body runs, so n goes from parts.size() to 0. "/a/b" is
    // checked as "/a/b", "/a" and, for n = 0, an empty prefix that needs its slash added.
    std::string prefix;
    for (std::size_t i = 0; i < n; ++i) prefix.append("/").append(parts[i]);
    if (prefix.empty()) prefix.push_back('/');
    // The status has to describe the entry itself; if links were followed, a link to a directory
    // would pass. A failed lookup is returned unchanged.
    auto status = platform.fs.status_no_follow(prefix);
    if (!status) return std::unexpected(status.error());
    if (status->type != platform::FileType::directory)
      return std::unexpected(invalid_data("WebView2 user-data path has a redirecting/non-directory component: " +
                                          display_path(prefix)));
  }
  // Rebuilt from the same components as the prefixes above, so the path resolved here has the
  // spelling that was checked.
  std::string full;
  for (auto part : parts) full.append("/").append(part);
  return platform.fs.directory_final_path(full.empty() ? "/" : full);
}

std::expected<std::string, WebView2Error> check_webview2_runtime_directory(std::string_view path,
                                                                           const WebView2Platform& platform) {
  // A trailing slash would make the kernel resolve a final link, so the entry itself is read without one.
  std::string own(path);
  while (own.size() > 1 && own.back() == '/') own.pop_back();
  // Looked at ahead of the full walk so that a file or link at the path itself gets the runtime
  // message; faults in parent folders get the user-data one.
  auto status = platform.fs.status_no_follow(own);
  if (!status) return std::unexpected(status.error());
  if (status->type != platform::FileType::directory)
    return std::unexpected(invalid_data("runtime path is not a direct directory: " + display_path(path)));
  return check_webview2_user_data_path(path, platform);
}

// False means both paths passed but lead to different directories. A path that fails its check is
// an error, not a mismatch, and expected is reported first.
std::expected<bool, WebView2Error> check_webview2_path_pair(std::string_view expected, std::string_view actual,
                                                            const WebView2Platform& platform) {
  auto a = check_webview2_user_data_path(expected, platform);
  if (!a) return std::unexpected(a.error());
  auto b = check_webview2_user_data_path(actual, platform);
  if (!b) return std::unexpected(b.error());
  return webview2_detail::same_path_components(*a, *b);
}

}  // namespace nomvel::core
