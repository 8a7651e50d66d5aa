/*
 * Turns a page's JSON report of its icon links into a short list of checked candidates, and orders
 * such a list for use. A report goes through read_page_icon_report, which refuses a bad envelope
 * outright but drops bad links one by one; its candidates have the form favicon_candidate_urls
 * sorts before adding the site's /favicon.ico. Beside that path, fixed-size icon pixels are
 * converted to and from base64 and hashed, and page and origin keys are checked by rebuilding them
 * from the parsed URL and comparing the text.
 */
#include "nomvel/core/site_icons.hpp"
#include "nomvel/core/routines.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <tuple>

#include "nomvel/core/navigation.hpp"
#include "nomvel/core/utf8.hpp"
#include "nomvel/json/declare.hpp"
#include "report_keys.hpp"

namespace nomvel::core {
namespace {

// One link element as the page's icon watch reports it: an array of kind, URL, "sizes" and "type".
struct IconCandidateWire {
  std::string kind;
  std::string url;
  std::string sizes;
  std::string type;
};

// The declaration below covers the shape and the number of candidates. The byte limits, the 0 or 1
// in `d` and the form of `k` are checked by read_page_icon_report after parsing.
struct PageIconReportWire {
  std::string u;
  std::uint8_t d = 0;
  std::string k;
  std::vector<IconCandidateWire> c;
};

NOMVEL_JSON_TYPE(IconCandidateWire) {
  // A function-local static: the declaration is built on the first call and later calls return the
  // same object.
  static const auto& decl =
      json::record<IconCandidateWire>("nomvel_core::site_icons", "IconCandidateWire", " One declared icon link.")
          .field("kind", &IconCandidateWire::kind, json::required, " \"i\", \"t\" or \"m\".")
          .field("url", &IconCandidateWire::url, json::required, " The absolute link URL.")
          .field("sizes", &IconCandidateWire::sizes, json::required, " The link's sizes attribute.")
          .field("type", &IconCandidateWire::type, json::required, " The link's type attribute.")
          .build();
  return decl;
}

NOMVEL_JSON_TYPE(PageIconReportWire) {
  static const auto& decl =
      json::record<PageIconReportWire>("nomvel_core::site_icons", "PageIconReportWire", " A page's icon report.")
          .field(detail::wire_key("u"), &PageIconReportWire::u, json::required, " The page URL.")
          .field(detail::wire_key("d"), &PageIconReportWire::d, json::required, " 1 for the final report.")
          .field(detail::wire_key("k"), &PageIconReportWire::k, json::required, " The report token.")
          .bounded_field(detail::wire_key("c"), &PageIconReportWire::c, kMaxPageIconReportCandidates,
                         [](const IconCandidateWire&) { return true; }, json::required, " The candidates.")
          .build();
  return decl;
}

bool is_sizes_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// An optional "+" and decimal digits. Values past the largest icon size are held just above it so long digit runs
// cannot overflow.
std::optional<std::uint32_t> parse_size_number(std::string_view text) {
  // One sign is dropped, so "+16" reads as 16, while "++16" fails at the second sign and a lone
  // "+" is left empty and refused.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    // Once the value is at the cap, a further digit multiplies it and is cut back to the cap, so
    // the number stays out of range and parse_icon_sizes skips it.
    value = std::min<std::uint32_t>(value * 10 + static_cast<std::uint32_t>(c - '0'), kMaxIconSize + 1);
  }
  return value;
}

std::optional<IconKind> icon_kind(std::string_view text) {
  if (text == "i") return IconKind::Icon;
  if (text == "t") return IconKind::TouchIcon;
  if (text == "m") return IconKind::MaskIcon;
  return std::nullopt;
}

bool type_is_svg(std::string_view type) {
  // Parameters after the semicolon are ignored. Without a semicolon find returns npos and substr
  // takes the whole text.
  const auto essence = utf8::trim_white_space(type.substr(0, type.find(';')));
  return utf8::ascii_iequals(essence, "image/svg+xml");
}

std::optional<IconCandidate> read_candidate(const IconCandidateWire& wire) {
  const auto kind = icon_kind(wire.kind);
  // The length is checked before parsing, so an oversized URL costs no parse.
  if (!kind || wire.url.size() > kMaxIconCandidateUrlBytes) return std::nullopt;
  const auto url = url::parse(wire.url);
  if (!url || !is_web_scheme(url->scheme()) || url->host().empty() || !url->username().empty() ||
      !url->password().empty()) {
    return std::nullopt;
  }
  IconCandidate candidate;
  // Without the fragment, links that differ only there compare equal in the duplicate check of
  // read_page_icon_report.
  candidate.url = url->href_without_fragment();
  candidate.kind = *kind;
  // Either sign is enough. The suffix test looks at the path alone and is case-sensitive, so
  // "/logo.svg?v=2" counts, while "/logo.SVG" needs the type attribute.
  candidate.svg = type_is_svg(wire.type) || url->path().ends_with(".svg");
  const auto sizes = parse_icon_sizes(wire.sizes);
  candidate.has_size = sizes.has_size;
  candidate.size = sizes.size;
  candidate.scalable = candidate.svg || sizes.any;
  return candidate;
}

// How close a candidate comes to the 32 to 64 pixels an icon is drawn at: scalable icons and sizes in that range
// first, then icons of unknown size, then larger ones, then smaller ones, each nearest first.
std::pair<int, std::uint32_t> closeness(const IconCandidate& c) {
  if (c.scalable) return {0, 0};
  if (!c.has_size) return {1, 0};
  // The first number is the group and the second the distance: 48 gives {0, 16}, 128 gives {2, 64}
  // and 16 gives {3, 16}. Sorted, they come as 48, unknown size, 128, 16.
  if (c.size >= 32 && c.size <= 64) return {0, c.size - 32};
  if (c.size > 64) return {2, c.size - 64};
  return {3, 32 - c.size};
}

std::optional<std::string> site_favicon_url(std::string_view page_url) {
  const auto page = url::parse(page_url);
  if (!page) return std::nullopt;
  // The leading slash replaces the page's whole path: a page at /a/b?q=1 yields /favicon.ico on
  // the same host.
  const auto resolved = url::parse("/favicon.ico", &*page);
  if (!resolved || !is_web_scheme(resolved->scheme()) || resolved->host().empty()) return std::nullopt;
  // The origin leaves out the page's user name and password; the path carries no query or fragment.
  const auto clean = url::parse(resolved->origin() + std::string(resolved->path()));
  if (!clean) return std::nullopt;
  return std::string(clean->href());
}

}  // namespace

// The key is origin plus path, so addresses that differ only in query or fragment share one. A key
// past the limit is refused rather than cut, since a cut key could equal that of another page.
std::optional<std::string> origin_key_of_url(const url::Url& url) {
  if (!is_web_scheme(url.scheme()) || url.has_opaque_origin()) return std::nullopt;
  auto key = url.origin();
  key += url.path();
  if (key.size() > kMaxPageKeyBytes) return std::nullopt;
  return key;
}

std::optional<IconPixels> decode_icon_pixels_base64(std::string_view text) {
  // EVP_DecodeBlock takes no output size, so this exact length is what guarantees that the fixed
  // buffer below is large enough.
  if (text.size() != kIconPixelBase64Chars) return std::nullopt;
  // Decoding counts the padding as bytes: 1,366 groups of four characters give 4,098.
  std::array<unsigned char, kIconPixelBase64Chars / 4 * 3> decoded{};
  // Malformed input makes EVP_DecodeBlock return -1, which the same comparison refuses.
  if (EVP_DecodeBlock(decoded.data(), reinterpret_cast<const unsigned char*>(text.data()),
                      static_cast<int>(text.size())) < static_cast<int>(kIconPixelBytes)) {
    return std::nullopt;
  }
  // Only the one canonical text of the 4,096 bytes is taken: encoding them again must give the text back, which
  // refuses white space, other padding and stray bits in the last character.
  std::array<unsigned char, kIconPixelBase64Chars + 1> encoded{};
  EVP_EncodeBlock(encoded.data(), decoded.data(), static_cast<int>(kIconPixelBytes));
  if (std::string_view(reinterpret_cast<const char*>(encoded.data()), kIconPixelBase64Chars) != text) {
    return std::nullopt;
  }
  IconPixels pixels;
  // The last two of the 4,098 decoded bytes stand for padding and are left behind.
  std::copy_n(decoded.begin(), kIconPixelBytes, pixels.begin());
  return pixels;
}

std::optional<std::string> encode_icon_pixels_base64(std::span<const std::uint8_t> pixels) {
  if (pixels.size() != kIconPixelBytes) return std::nullopt;
  std::array<unsigned char, kIconPixelBase64Chars + 1> encoded{};  // the encoder writes a closing NUL
  EVP_EncodeBlock(encoded.data(), pixels.data(), static_cast<int>(kIconPixelBytes));
  return std::string(reinterpret_cast<const char*>(encoded.data()), kIconPixelBase64Chars);
}

std::optional<std::string> icon_pixels_digest(std::span<const std::uint8_t> pixels) {
  if (pixels.size() != kIconPixelBytes) return std::nullopt;
  std::uint64_t hash = 0xcbf29ce484222325ull;
  // XOR comes before the multiplication, and the unsigned product wraps at 64 bits. Another order
  // or constant would give different digests for the same pixels, and two different icons can in
  // principle share a digest.
  for (const auto byte : pixels) {
    hash ^= byte;
    hash *= 0x100000001b3ull;
  }
  return fixed_hex_lower(hash, 16);
}

std::optional<PageIcons> read_page_icon_report(std::string_view text) {
  if (text.size() > kMaxPageIconReportBytes) return std::nullopt;
  auto wire = json::read<PageIconReportWire>(text, json::persisted);
  if (!wire || wire->u.size() > kMaxPageIconReportUrlBytes || wire->d > 1 || !detail::is_report_key(wire->k)) {
    return std::nullopt;
  }
  PageIcons icons{std::move(wire->u), wire->d == 1, std::move(wire->k), {}};
  for (const auto& c : wire->c) {
    // The cap counts kept candidates, so refused and repeated links do not use up places.
    if (icons.candidates.size() == kMaxPageIconCandidates) break;
    auto candidate = read_candidate(c);
    if (!candidate) continue;
    // The first declaration of a URL wins: a repeat with another kind or size is dropped, not
    // merged.
    const bool seen = std::any_of(icons.candidates.begin(), icons.candidates.end(),
                                  [&](const IconCandidate& kept) { return kept.url == candidate->url; });
    if (!seen) icons.candidates.push_back(std::move(*candidate));
  }
  return icons;
}

bool is_page_report_key(std::string_view text) { return detail::is_report_key(text); }

// Collects the largest usable square size and whether "any" occurs. For "16x16 32X32 48x32 any"
// the result is size 32 with `any` set, because 48x32 is not square and is skipped.
IconSizes parse_icon_sizes(std::string_view sizes) {
  IconSizes out;
  std::size_t tokens = 0;
  std::size_t pos = 0;
  // Unusable tokens count toward the limit too, which bounds the work on a long attribute;
  // whatever follows the last counted token is ignored.
  while (tokens < kMaxIconSizesTokens) {
    while (pos < sizes.size() && is_sizes_space(sizes[pos])) ++pos;
    if (pos == sizes.size()) break;
    const std::size_t start = pos;
    while (pos < sizes.size() && !is_sizes_space(sizes[pos])) ++pos;
    const auto token = sizes.substr(start, pos - start);
    ++tokens;
    if (utf8::ascii_iequals(token, "any")) {
      out.any = true;
      continue;
    }
    const auto x = token.find_first_of("xX");
    if (x == std::string_view::npos) continue;
    const auto w = parse_size_number(token.substr(0, x));
    // The split is at the first x, so in "16x16x16" the height text is "16x16", which is no
    // number, and the token is skipped.
    const auto h = parse_size_number(token.substr(x + 1));
    if (!w || !h || *w != *h || *w < 1 || *w > kMaxIconSize) continue;
    out.has_size = true;
    out.size = std::max(out.size, *w);
  }
  return out;
}

std::vector<IconCandidate> favicon_candidate_urls(std::string_view page_url,
                                                  std::span<const IconCandidate> candidates) {
  // Ties keep their declared order: the position is the last key. (std::stable_sort would do, but its buffer goes
  // through a deprecated library call that newer compilers warn about inside the standard headers.)
  std::vector<std::size_t> order(candidates.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Kind outranks closeness, in the order IconKind gives its values: a well-sized icon of a later
  // kind still follows a badly sized one of an earlier kind.
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return std::tuple(candidates[a].kind, closeness(candidates[a]), a) <
           std::tuple(candidates[b].kind, closeness(candidates[b]), b);
  });
  std::vector<IconCandidate> out;
  out.reserve(order.size() + 1);
  for (const std::size_t i : order) out.push_back(candidates[i]);
  // Added after the sort, so this guessed address stays last, although its unknown size would
  // place it ahead of larger declared icons of its kind. A page URL that does not parse adds
  // nothing.
  if (auto favicon = site_favicon_url(page_url)) {
    const bool declared =
        std::any_of(out.begin(), out.end(), [&](const IconCandidate& c) { return c.url == *favicon; });
    if (!declared) out.push_back(IconCandidate{std::move(*favicon), false, 0, false, false, IconKind::Icon});
  }
  return out;
}

// The search starts behind "://", so those two slashes do not count: a bare scheme and host fails,
// and the same text with a closing slash passes.
bool url_text_has_path(std::string_view text) {
  const auto scheme_end = text.find("://");
  return scheme_end != std::string_view::npos && text.find('/', scheme_end + 3) != std::string_view::npos;
}

bool is_favicon_page_key(std::string_view text) {
  if (!url_text_has_path(text)) return false;
  const auto url = url::parse(text);
  if (!url) return false;
  // A text is a page key only if building the key from it gives the same text back. This refuses a
  // query, a fragment and any spelling that parsing would change.
  const auto key = origin_key_of_url(*url);
  return key && *key == text;
}

bool is_favicon_origin_key(std::string_view text) {
  if (text.size() > kMaxUrlBytes) return false;
  const auto url = url::parse(text);
  // The same round trip against the bare origin, so a text with anything after the origin is
  // refused.
  return url && is_public_web_url(*url) && url->origin() == text;
}

}  // namespace nomvel::core
