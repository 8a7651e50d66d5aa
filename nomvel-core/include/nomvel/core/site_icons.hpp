#pragma once
// Site icons: what a page declares about its icons turned into an ordered list of icon URLs to try, the page keys
// of the favicon store, and the stored pixel form (32 × 32 RGBA, carried as base64) with its digest.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/url/url.hpp"

namespace nomvel::core {

inline constexpr std::size_t kIconSide = 32;
inline constexpr std::size_t kIconPixelBytes = kIconSide * kIconSide * 4;
inline constexpr std::size_t kIconPixelBase64Chars = 5464;
inline constexpr std::size_t kMaxPageKeyBytes = 1024;

inline constexpr std::size_t kMaxPageIconReportBytes = 65536;
inline constexpr std::size_t kMaxPageIconReportUrlBytes = 8192;
inline constexpr std::size_t kMaxPageIconReportCandidates = 64;
inline constexpr std::size_t kMaxPageIconCandidates = 16;
inline constexpr std::size_t kMaxIconCandidateUrlBytes = 2048;
inline constexpr std::size_t kMaxIconSizesTokens = 16;
inline constexpr std::uint32_t kMaxIconSize = 4096;

using IconPixels = std::array<std::uint8_t, kIconPixelBytes>;

// The page key of an http or https URL: its origin followed by its path (no query, no fragment), at most 1,024
// bytes.
std::optional<std::string> origin_key_of_url(const url::Url& url);
// Exactly 5,464 characters of standard base64 with padding that decode to 4,096 bytes and encode back to the same
// text; any other spelling of the same bytes is refused.
std::optional<IconPixels> decode_icon_pixels_base64(std::string_view text);
// The one canonical text of exactly 4,096 bytes, as the decoder takes it back; nothing for any other length.
std::optional<std::string> encode_icon_pixels_base64(std::span<const std::uint8_t> pixels);
// 64-bit FNV-1a over exactly 4,096 bytes, as 16 lower-case hexadecimal digits.
std::optional<std::string> icon_pixels_digest(std::span<const std::uint8_t> pixels);

enum class IconKind : std::uint8_t { Icon = 0, TouchIcon = 1, MaskIcon = 2 };

struct IconCandidate {
  std::string url;  // http or https, with a host, without fragment or credentials
  bool has_size = false;
  std::uint32_t size = 0;  // the largest square size, 1 to 4,096 pixels
  bool scalable = false;   // an SVG icon, or "sizes" holds "any"
  bool svg = false;
  IconKind kind = IconKind::Icon;
  friend bool operator==(const IconCandidate&, const IconCandidate&) = default;
};

// What the native side keeps of a page's icon report.
struct PageIcons {
  std::string page_url;
  bool final = false;  // the page's watch has ended
  std::string token;
  std::vector<IconCandidate> candidates;  // at most 16, in report order
  friend bool operator==(const PageIcons&, const PageIcons&) = default;
};

// None when the report breaks a rule of the whole report; single candidates that break a rule are skipped.
std::optional<PageIcons> read_page_icon_report(std::string_view text);
// The form of a report's token: 1 to 16 hexadecimal digits, either case.
bool is_page_report_key(std::string_view text);

struct IconSizes {
  bool has_size = false;
  std::uint32_t size = 0;
  bool any = false;
  friend bool operator==(const IconSizes&, const IconSizes&) = default;
};

// The largest square "WxH" size and the "any" mark among the first 16 tokens of a "sizes" attribute.
IconSizes parse_icon_sizes(std::string_view sizes);

// The candidates ordered by kind and by closeness to 32 to 64 pixels (scalable icons first), followed by the
// page's "/favicon.ico" unless a candidate already names it.
std::vector<IconCandidate> favicon_candidate_urls(std::string_view page_url, std::span<const IconCandidate> candidates);

// A "/" somewhere after the first "://".
bool url_text_has_path(std::string_view text);
// The text is a page key exactly as `origin_key_of_url` writes it.
bool is_favicon_page_key(std::string_view text);
// The key of the origin icons: at most 8,192 bytes, a public web URL, and exactly the ASCII serialization of its
// own origin (scheme, "://", host, and the port only when it is not the scheme's default).
bool is_favicon_origin_key(std::string_view text);

}  // namespace nomvel::core
