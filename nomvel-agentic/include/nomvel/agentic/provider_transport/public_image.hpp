#pragma once
// The download of one image from a public web address the caller has already admitted. The image is never decoded
// here: only a 200 answer of one of four raster types, within a byte limit that holds for the announced size and
// while the body streams in, is handed back.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "nomvel/http/client.hpp"

namespace nomvel::agentic::provider_transport {

inline constexpr std::string_view kPublicImageAccept = "image/png,image/jpeg,image/webp,image/gif";
// What the desktop's admission of remote media into Work allows.
inline constexpr std::uint64_t kMaxAdmittedImageBytes = 25'165'824;

enum class PublicImageFailure : std::uint8_t {
  NotFetched = 1,  // the send failed, the status is not 200, or the body broke off
  TooLarge = 2,    // the announced or the received size passes the maximum
  NotAnImage = 3,  // no content type, one that is not an accepted image type, or an empty body
};

struct PublicImage {
  std::string bytes;
  // The media type, lower-cased, without parameters: one of the four the request accepts.
  std::string content_type;
};

// The media type of a Content-Type value (before any ";", trimmed, lower-cased) when it is one of the four in the
// Accept field and the value holds only visible ASCII, space and tab. An SVG is refused: it can carry script.
std::optional<std::string> accepted_image_type(std::string_view content_type);

// Sends `request` (addressed to the image, its redirects as the caller's client and policy allow) through `client`
// with the Accept field above, and reads at most `max_bytes` of body.
asio::awaitable<std::expected<PublicImage, PublicImageFailure>> fetch_public_image(http::HttpClient& client,
                                                                                   http::Request request,
                                                                                   std::uint64_t max_bytes);

}  // namespace nomvel::agentic::provider_transport
