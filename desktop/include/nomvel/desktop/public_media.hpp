#pragma once
// Pictures and link descriptions fetched from the public web for Work: the image and link clients, the image fetch
// under the public-image address rules (https, no credentials, public hosts and addresses on every hop, at most two
// redirects, four raster types, a byte limit), and the video site's oEmbed answer read within 65,536 bytes. Nothing
// fetched here ever reaches the person's own network or a service on their machine.
//
// Only the command files and their tests include this header: it brings in Asio's coroutine support.

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "nomvel/agentic/policy/public_image_resolver.hpp"
#include "nomvel/agentic/provider_transport/public_image.hpp"
#include "nomvel/agentic/provider_transport/video_links.hpp"
#include "nomvel/core/resource_answers.hpp"
#include "nomvel/http/client.hpp"

namespace nomvel::desktop {

enum class PublicFetchFailure : std::uint8_t { InvalidUrl, Unavailable, TooLarge, NotAnImage };
// "InvalidUrl", "Unavailable", "TooLarge", "NotAnImage".
std::string_view public_fetch_failure_name(PublicFetchFailure failure);

inline constexpr std::uint64_t kPublicAssetMaxBytes = 524'288;
inline constexpr std::uint64_t kAdmittedImageMaxBytes = agentic::provider_transport::kMaxAdmittedImageBytes;
inline constexpr std::string_view kImageClientUserAgent = agentic::kImageClientUserAgent;
inline constexpr std::chrono::seconds kImageConnectLimit = agentic::kImageConnectLimit;
inline constexpr std::chrono::seconds kImageRequestLimit = agentic::kImageRequestLimit;
inline constexpr std::chrono::seconds kLinkDescribeLimit{5};

// Given every client built here before it is used; tests route the clients to the loopback stand-in with it.
using PublicClientSetUp = std::function<void(http::HttpClient&)>;

// Managed state: how the media commands build their clients. Empty in the program.
struct PublicClientRouting {
  PublicClientSetUp set_up;
};

// The image clients' settings over the process's public image resolver: https only, every name resolved to public
// addresses only and each address checked again before its connection opens, no idle connections kept. The image
// client's requests follow redirects by the image rule; the link client follows none and holds both its connection
// and its whole request to `limit`. None when the transfer library cannot make a client.
std::unique_ptr<http::HttpClient> make_media_client(const PublicClientSetUp& set_up = {});
std::unique_ptr<http::HttpClient> make_link_client(std::chrono::milliseconds limit,
                                                   const PublicClientSetUp& set_up = {});

using PublicImageFetch = std::expected<agentic::provider_transport::PublicImage, PublicFetchFailure>;

// The address checked once more as an image address (`InvalidUrl`, nothing sent, when it is not one), then fetched
// within `max_bytes`.
asio::awaitable<PublicImageFetch> fetch_checked_image(http::HttpClient& client, std::string address,
                                                      std::uint64_t max_bytes);

// An image a page showed, for a Work page task: a web address an image address may be and a model may see, fetched
// within 512 KiB.
asio::awaitable<PublicImageFetch> fetch_public_asset(std::string address, const PublicClientSetUp& set_up = {});

// The admission's fetch within 24 MiB: from `preferred` first when it names another address that parses, and from
// `address` only when that failed.
asio::awaitable<PublicImageFetch> fetch_admitted_image(http::HttpClient& client, std::string address,
                                                       std::optional<std::string> preferred);

// The video's record from its oEmbed address: a 200 answer declaring and bringing at most 65,536 bytes that reads
// as a record; none for anything else.
asio::awaitable<std::optional<agentic::provider_transport::VideoOembedRecord>> fetch_video_oembed(
    http::HttpClient& link_client, std::string oembed_address);

enum class MediaAdmitOutcome : std::uint8_t { Admitted, Refused, Unknown };
// "work: phase=media_admit outcome=<o> error=<None|Some(Kind)> fetch=<None|Some(Kind)> bytes=<n> elapsed_ms=<n>".
std::string media_admit_log_line(MediaAdmitOutcome outcome, std::optional<core::resources::ResourceError> error,
                                 std::optional<PublicFetchFailure> fetch, std::uint64_t bytes,
                                 std::chrono::milliseconds elapsed);

}  // namespace nomvel::desktop
