#pragma once
// The prober the shell hands its site-icon and page-icon jobs to: each job runs as a task of its own on the
// asynchronous runtime, finds an icon on the web (or in the bytes the engine read from the page), makes the 32 × 32
// picture the shell keeps of it, and answers the shell through its mailbox, never keeping the shell alive.
//
// Everything fetched is outside input: only https to public hosts and addresses, a few redirects to the same kind
// of place, a byte limit on every body, and a bounded scan of a page's head for its icon links.

#include <asio/awaitable.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/app/actor/handle.hpp"
#include "nomvel/app/shell/favicon_probe.hpp"
#include "nomvel/url/url.hpp"

namespace nomvel::http {
class HttpClient;
}  // namespace nomvel::http

namespace nomvel::desktop {

inline constexpr std::string_view kFaviconProbeUserAgent = "Nomvel-Agent-Browser/0.1";
inline constexpr std::chrono::milliseconds kFaviconProbeTimeLimit{5'000};
inline constexpr std::size_t kFaviconImageBytesMax = 262'144;
inline constexpr std::size_t kFaviconPageBytesMax = 65'536;
// Icon links tried per probe, of those a page names (or the candidates the engine reported).
inline constexpr std::size_t kFaviconCandidatesTried = 3;
inline constexpr std::size_t kFaviconLinksMax = 64;
inline constexpr std::size_t kFaviconLinkAttributesMax = 32;
inline constexpr std::size_t kFaviconHrefBytesMax = 2'048;
// The largest declared size that still counts as an icon's; a link that declares only larger ones is passed over.
inline constexpr std::uint32_t kFaviconDeclaredSizeMax = 256;
// A full shell mailbox delays an answer; after this many tries it is dropped.
inline constexpr std::size_t kFaviconAnswerAttempts = 20;
inline constexpr std::chrono::milliseconds kFaviconAnswerPause{250};

// How one probe ended, in the log line's words.
enum class FaviconProbeOutcome : std::uint8_t { Found, Refused, Unavailable, TooLarge, NotAnImage, NoIcon };
std::string_view favicon_probe_outcome_name(FaviconProbeOutcome outcome);

// One token of a link's `sizes`: a width and a height in decimal, each with an optional "+", joined by "x" or "X".
struct IconSizeToken {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const IconSizeToken&, const IconSizeToken&) = default;
};
std::optional<IconSizeToken> parse_icon_size(std::string_view token);

// The icon links of a page's head (up to "</head" or "<body"), as absolute URLs resolved against `base`, best
// first: the largest declared size of at most 256 pixels, then touch icons before plain ones, then page order.
// SVG icons, data URLs and links that declare only larger sizes are left out; at most 64 links are read.
std::vector<std::string> find_icon_links(std::string_view page_text, const url::Url& base);

// Every URL a probe fetches: an https image URL to a public host.
bool icon_url_allowed(const url::Url& url);
// A redirect is followed while at most two URLs were visited, and only to an allowed URL.
bool favicon_redirect_rule(std::span<const std::string> visited, std::string_view next);

// Offers a probe's answer until it is taken: the first offer at once, each further one 250 ms after the last, 20 in
// all; a receiver that is gone ends them early. The number of the offer taken, or 0 when the answer was dropped.
template <class Timer>
asio::awaitable<std::size_t> offer_favicon_answer(std::function<bool()> offer, std::function<bool()> receiver_gone) {
  Timer pause(co_await asio::this_coro::executor);
  for (std::size_t attempt = 1; attempt <= kFaviconAnswerAttempts; ++attempt) {
    if (attempt > 1) {
      pause.expires_after(kFaviconAnswerPause);
      co_await pause.async_wait(asio::use_awaitable);
    }
    if (offer()) co_return attempt;
    if (receiver_gone()) co_return 0;
  }
  co_return 0;
}

// Called with the prober's HTTP client once it is built, before any probe runs.
using FaviconClientSetUp = std::function<void(http::HttpClient&)>;

// The prober on the process's asynchronous runtime, answering through `shell`; none when there is no runtime or the
// HTTP client cannot be built.
std::shared_ptr<app::ProbeSink> make_favicon_prober(app::WeakShellActorHandle shell,
                                                    const FaviconClientSetUp& set_up = {});

// Start-up's one call: builds the prober and hands it to the shell, which keeps the first it receives. Either failure
// is logged and leaves the shell without a prober, so that it probes nothing.
void install_favicon_prober(const app::ShellActorHandle& shell, const FaviconClientSetUp& set_up = {});

}  // namespace nomvel::desktop
