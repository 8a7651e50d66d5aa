#pragma once
// Which pictures from the web may be fetched: an image address must be https, carry no credentials and name a host
// on the public internet, and every address a connection for it goes to must be a public one. Fetching a picture
// must never become a way into the person's own network or a service on their machine.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "nomvel/url/url.hpp"

namespace asio::ip {
class address;
}

namespace nomvel::agentic {

inline constexpr std::size_t kMaxImageUrlBytes = 4'096;
// The most redirects an image fetch follows after its first request.
inline constexpr std::size_t kMaxImageRedirects = 2;

using Ipv4Bytes = std::array<std::uint8_t, 4>;
using Ipv6Bytes = std::array<std::uint8_t, 16>;

// Whether an address is reachable on the public internet: none of the private, shared, loopback, link-local,
// documentation, benchmarking, relay and multicast ranges. IPv6 counts only inside global unicast (2000::/3), less
// its special blocks, so mapped IPv4, unique-local and link-local addresses are all refused.
bool is_public_address(const Ipv4Bytes& address);
bool is_public_address(const Ipv6Bytes& address);
// The same rule on an address a client is about to connect to: the connect check of every client that fetches what a
// page or a model named (images, favicons, pages a Work run reads).
bool is_public_connect_address(const asio::ip::address& address);

// An https URL of at most 4,096 bytes, without user name or password, whose host is a public address or a domain of
// at least two labels that is not "localhost" or under ".localhost", ".local" or ".internal".
bool is_public_image_url(const url::Url& url);
// The rule on a text, parsed as it is; false when it does not parse.
bool is_public_image_url(std::string_view text);

// The redirect rule of image fetches: `visited` are the URLs requested so far (the first request's first), `next`
// the one a redirect names. It is followed while no more than two URLs were visited, and only to an image URL.
bool follow_image_redirect(std::span<const std::string> visited, std::string_view next);

// The width a rewritten picture address asks for; the lodging marketplace's renditions are asked at 1,200.
inline constexpr std::string_view kImageTargetWidth = "1600";
inline constexpr std::string_view kLodgingTargetWidth = "1200";

// A known image network's address rewritten to ask for a rendition at most 1,600 pixels wide (the networks are in
// image_cdn_hosts.hpp). None when the text is no URL, names no known network, already asks for a width or height
// of 1 to 1,600, would come out unchanged, or would not be an image URL any more. Query rules drop the pairs of
// their keys, keep every other pair in its order and append their own.
std::optional<std::string> rewrite_image_cdn_url(std::string_view text);

// ---- Viewport screenshots -------------------------------------------------------------------------------------------

// What one screenshot may be: its pixels, PNG bytes, width and height at most.
struct ScreenshotPolicy {
  std::uint32_t max_pixels = 0;
  std::uint32_t max_png_bytes = 0;
  std::uint16_t max_width = 0;
  std::uint16_t max_height = 0;
  friend bool operator==(const ScreenshotPolicy&, const ScreenshotPolicy&) = default;
};

inline constexpr std::uint32_t kMaxScreenshotSide = 2'048;
inline constexpr std::uint64_t kMaxScreenshotPixels = 2'097'152;
inline constexpr std::uint8_t kScreenshotSizeAdmitted = 10;
inline constexpr std::uint8_t kScreenshotSizeInvalid = 3;
inline constexpr std::uint8_t kScreenshotSizeTooLarge = 4;

// A picture's size against the size its capture stated and the policy: 10 admitted; 3 when a side is 0, above
// 2,048 or not the stated one; 4 when it passes the policy's maxima or 2,097,152 pixels.
std::uint8_t screenshot_size_admitted(std::uint32_t width, std::uint32_t height, std::uint32_t stated_width,
                                      std::uint32_t stated_height, const ScreenshotPolicy& policy);

}  // namespace nomvel::agentic
