/*
 * Fetches images and video descriptions from public addresses, and names the outcomes for the log.
 * Both clients come from one builder, which starts from the shared image client options and public
 * image resolver and changes the two time limits. Image fetches meet in fetch_checked_image, which
 * checks the address, sets the redirect rule and bounds the bytes; the asset fetch and the
 * admitted image fetch add their own steps before it. Failures come back as values: a
 * PublicFetchFailure for images, an empty optional for a video description.
 */
#include "nomvel/desktop/public_media.hpp"

#include <asio/ip/address.hpp>

#include <span>
#include <utility>

#include "nomvel/agentic/observation/citable_url.hpp"
#include "nomvel/agentic/policy/image_policy.hpp"
#include "nomvel/agentic/provider_transport/agent_transport.hpp"
#include "nomvel/core/navigation.hpp"
#include "nomvel/url/url.hpp"

namespace nomvel::desktop {

namespace {

namespace pt = agentic::provider_transport;

http::ClientOptions public_media_options(std::chrono::milliseconds connect, std::chrono::milliseconds request) {
  // The image client's options are the base, so whatever else they set stays in force; only the
  // two limits are replaced.
  http::ClientOptions options = agentic::build_image_client(agentic::new_public_image_resolver());
  options.connect_limit = connect;
  options.request_limit = request;
  return options;
}

std::unique_ptr<http::HttpClient> public_media_client(http::ClientOptions options, const PublicClientSetUp& set_up) {
  auto client = http::HttpClient::create(http::process_http_executor(), std::move(options));
  // The set-up runs before the client is handed out, so it takes effect ahead of the first
  // request. An empty set-up is skipped, and a client that could not be created comes back as
  // null.
  if (client && set_up) set_up(*client);
  return client;
}

PublicFetchFailure public_media_failure(pt::PublicImageFailure failure) {
  switch (failure) {
    case pt::PublicImageFailure::TooLarge: return PublicFetchFailure::TooLarge;
    case pt::PublicImageFailure::NotAnImage: return PublicFetchFailure::NotAnImage;
    // NotFetched leaves the switch to share the answer below with a value outside the enumerators.
    case pt::PublicImageFailure::NotFetched: break;
  }
  return PublicFetchFailure::Unavailable;
}

bool public_media_redirect(std::span<const std::string> visited, std::string_view next) {
  return agentic::follow_image_redirect(visited, next);
}

std::string_view public_media_error_name(core::resources::ResourceError error) {
  using core::resources::ResourceError;
  switch (error) {
    case ResourceError::Invalid: return "Invalid";
    case ResourceError::NotFound: return "NotFound";
    case ResourceError::Conflict: return "Conflict";
    case ResourceError::Capacity: return "Capacity";
    case ResourceError::Unavailable: return "Unavailable";
    case ResourceError::OutcomeUnknown: return "OutcomeUnknown";
  }
  // Reached only by a value that is none of the enumerators, so the log line still gets a name.
  return "Invalid";
}

}  // namespace

std::string_view public_fetch_failure_name(PublicFetchFailure failure) {
  switch (failure) {
    case PublicFetchFailure::InvalidUrl: return "InvalidUrl";
    case PublicFetchFailure::Unavailable: return "Unavailable";
    case PublicFetchFailure::TooLarge: return "TooLarge";
    case PublicFetchFailure::NotAnImage: return "NotAnImage";
  }
  return "Unavailable";
}

std::unique_ptr<http::HttpClient> make_media_client(const PublicClientSetUp& set_up) {
  return public_media_client(public_media_options(kImageConnectLimit, kImageRequestLimit), set_up);
}

std::unique_ptr<http::HttpClient> make_link_client(std::chrono::milliseconds limit, const PublicClientSetUp& set_up) {
  // One limit serves twice: with 3000 ms, connecting may take 3000 ms and the request as a whole
  // is given 3000 ms too.
  return public_media_client(public_media_options(limit, limit), set_up);
}

asio::awaitable<PublicImageFetch> fetch_checked_image(http::HttpClient& client, std::string address,
                                                      std::uint64_t max_bytes) {
  // The check must come before the address is moved into the request, and it covers the first
  // address only.
  if (!agentic::is_public_image_url(address)) co_return std::unexpected(PublicFetchFailure::InvalidUrl);
  http::Request request;
  request.url = std::move(address);
  // Later hops are judged by this rule, from the addresses already visited and the next one;
  // without it the check above would say nothing about where a redirect leads.
  request.redirects = public_media_redirect;
  auto fetched = co_await pt::fetch_public_image(client, std::move(request), max_bytes);
  if (!fetched) co_return std::unexpected(public_media_failure(fetched.error()));
  co_return std::move(*fetched);
}

asio::awaitable<PublicImageFetch> fetch_public_asset(std::string address, const PublicClientSetUp& set_up) {
  const auto parsed = url::parse(address);
  // The order matters: the parse result is read only once it is known to exist. The last test is
  // stricter than fetch_checked_image, which does not ask whether the model may see the address.
  if (!parsed || !core::is_public_web_url(*parsed) || !agentic::is_public_image_url(*parsed) ||
      !agentic::observation::url_visible_to_model(*parsed)) {
    co_return std::unexpected(PublicFetchFailure::InvalidUrl);
  }
  const auto client = make_media_client(set_up);
  if (!client) co_return std::unexpected(PublicFetchFailure::Unavailable);
  // The client belongs to this coroutine, so the fetch is awaited here; handing the awaitable back
  // unawaited would destroy the client before the fetch ran.
  co_return co_await fetch_checked_image(*client, std::move(address), kPublicAssetMaxBytes);
}

asio::awaitable<PublicImageFetch> fetch_admitted_image(http::HttpClient& client, std::string address,
                                                       std::optional<std::string> preferred) {
  // The preferred address is skipped when it equals the other one, which would only repeat the
  // request, or when it does not parse.
  if (preferred && *preferred != address && url::parse(*preferred)) {
    auto first = co_await fetch_checked_image(client, std::move(*preferred), kAdmittedImageMaxBytes);
    // A failure of the preferred address is dropped. If it was TooLarge and the second fetch ends
    // Unavailable, the caller sees Unavailable. Each try has the full byte limit to itself.
    if (first) co_return first;
  }
  co_return co_await fetch_checked_image(client, std::move(address), kAdmittedImageMaxBytes);
}

asio::awaitable<std::optional<pt::VideoOembedRecord>> fetch_video_oembed(http::HttpClient& link_client,
                                                                         std::string oembed_address) {
  http::Request request;
  request.url = std::move(oembed_address);
  request.headers = {{"Accept", "application/json", false}};
  request.request_limit = kLinkDescribeLimit;
  auto sent = co_await link_client.send(std::move(request));
  // Only status 200 counts, so a 204 gives nothing. The length in the headers is judged before any
  // of the body is read, and the read below applies the same bound to the bytes that arrive.
  if (!sent || sent->status() != 200 || !pt::content_length_within(sent->headers(), pt::kOembedBodyMaxBytes)) {
    co_return std::nullopt;
  }
  auto body = co_await http::read_body_within(*sent, pt::kOembedBodyMaxBytes);
  if (!body) co_return std::nullopt;
  co_return pt::parse_video_oembed(*body);
}

std::string media_admit_log_line(MediaAdmitOutcome outcome, std::optional<core::resources::ResourceError> error,
                                 std::optional<PublicFetchFailure> fetch, std::uint64_t bytes,
                                 std::chrono::milliseconds elapsed) {
  // A refusal for a missing resource after 12 ms reads "work: phase=media_admit outcome=refused
  // error=Some(NotFound) fetch=None bytes=0 elapsed_ms=12". The line holds names and numbers only,
  // not the address.
  std::string line = "work: phase=media_admit outcome=";
  line += outcome == MediaAdmitOutcome::Admitted  ? "admitted"
          : outcome == MediaAdmitOutcome::Refused ? "refused"
                                                  : "unknown";
  line += " error=";
  line += error ? "Some(" + std::string(public_media_error_name(*error)) + ")" : std::string("None");
  line += " fetch=";
  line += fetch ? "Some(" + std::string(public_fetch_failure_name(*fetch)) + ")" : std::string("None");
  line += " bytes=" + std::to_string(bytes) + " elapsed_ms=" + std::to_string(elapsed.count());
  return line;
}

}  // namespace nomvel::desktop
