/*
 * Fetches an image over HTTP and accepts it by status, declared type and size. The checks on the
 * headers come before the body is read, so a wrong type or an excessive declared length costs no
 * download. The image bytes themselves are not examined, so the returned type is the one the
 * server declared.
 */
#include "nomvel/agentic/provider_transport/public_image.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <limits>

#include "nomvel/agentic/provider_transport/agent_transport.hpp"
#include "nomvel/agentic/provider_transport/auth_headers.hpp"
#include "nomvel/core/utf8.hpp"

namespace nomvel::agentic::provider_transport {

// Returns the bare media type in lower case, without parameters. " Image/PNG ; q=1" is cut at the
// semicolon, trimmed to "Image/PNG" and returned as "image/png". A value with control characters
// other than tab, or with non-ASCII bytes, is refused before parsing.
std::optional<std::string> accepted_image_type(std::string_view content_type) {
  static constexpr std::array<std::string_view, 4> kAccepted = {"image/png", "image/jpeg", "image/webp",
                                                                "image/gif"};
  const bool visible = std::ranges::all_of(content_type, [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c == '\t' || (c >= 0x20 && c <= 0x7E);
  });
  if (!visible) return std::nullopt;
  std::string_view media_type = content_type.substr(0, content_type.find(';'));
  const std::size_t begin = media_type.find_first_not_of(" \t");
  if (begin == std::string_view::npos) return std::nullopt;
  media_type = media_type.substr(begin, media_type.find_last_not_of(" \t") - begin + 1);
  std::string lowered = core::utf8::ascii_lower(media_type);
  if (std::ranges::find(kAccepted, lowered) == kAccepted.end()) return std::nullopt;
  return lowered;
}

asio::awaitable<std::expected<PublicImage, PublicImageFailure>> fetch_public_image(http::HttpClient& client,
                                                                                   http::Request request,
                                                                                   std::uint64_t max_bytes) {
  set_header_field(request.headers, "accept", kPublicImageAccept);
  auto sent = co_await client.send(std::move(request));
  if (!sent || sent->status() != 200) co_return std::unexpected(PublicImageFailure::NotFetched);
  const auto types = sent->field_values("content-type");
  // A missing field and a repeated one are both refused, as neither names a single type.
  if (types.size() != 1) co_return std::unexpected(PublicImageFailure::NotAnImage);
  auto type = accepted_image_type(types.front());
  if (!type) co_return std::unexpected(PublicImageFailure::NotAnImage);
  // Refused before a byte of the body is read.
  if (!content_length_within(sent->headers(), max_bytes)) co_return std::unexpected(PublicImageFailure::TooLarge);
  // Clamping keeps the cast from wrapping where size_t has 32 bits: a limit of 5 GiB becomes
  // 4294967295 there instead of 1 GiB.
  const auto limit =
      static_cast<std::size_t>(std::min<std::uint64_t>(max_bytes, std::numeric_limits<std::size_t>::max()));
  // The body is bounded again while it is read, because the header check sees only what was
  // declared. Passing the limit here also gives TooLarge, while other read errors give NotFetched.
  auto body = co_await http::read_body_within(*sent, limit);
  if (!body) {
    co_return std::unexpected(body.error().too_long ? PublicImageFailure::TooLarge : PublicImageFailure::NotFetched);
  }
  if (body->empty()) co_return std::unexpected(PublicImageFailure::NotAnImage);
  co_return PublicImage{std::move(*body), std::move(*type)};
}

}  // namespace nomvel::agentic::provider_transport
