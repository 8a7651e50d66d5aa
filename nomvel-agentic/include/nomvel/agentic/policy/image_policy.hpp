#pragma once
// Which pictures from the web may be fetched: an image address must be https, carry no credentials and name a host
// on the public internet, and every address a connection for it goes to must be a public one. Fetching a picture
// must never become a way into the person's own network or a service on their machine.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "nomvel/url/url.hpp"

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

// An https URL of at most 4,096 bytes, without user name or password, whose host is a public address or a domain of
// at least two labels that is not "localhost" or under ".localhost", ".local" or ".internal".
bool is_public_image_url(const url::Url& url);
// The rule on a text, parsed as it is; false when it does not parse.
bool is_public_image_url(std::string_view text);

// The redirect rule of image fetches: `visited` are the URLs requested so far (the first request's first), `next`
// the one a redirect names. It is followed while no more than two URLs were visited, and only to an image URL.
bool follow_image_redirect(std::span<const std::string> visited, std::string_view next);

}  // namespace nomvel::agentic
