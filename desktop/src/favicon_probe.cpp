/*
 * Looks for a site's or page's icon over HTTPS and posts the result to the shell as a message. The
 * prober only starts detached coroutines; each holds a shared core with the HTTP client, the
 * executor and a weak shell handle, fetches within byte limits, and normalizes what it gets into
 * one stored form. A site probe tries the well-known icon path first and then the links in the
 * front page's head, while a page probe starts from image bytes or candidate URLs it is given. An
 * answer is offered even when no icon was found. Setup builds the client with its network limits
 * and then hands the prober to the shell.
 */
#include "nomvel/desktop/favicon_probe.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/ip/address.hpp>
#include <asio/steady_timer.hpp>

#include <algorithm>
#include <charconv>
#include <expected>
#include <set>
#include <utility>
#include <variant>

#include "nomvel/agentic/policy/image_policy.hpp"
#include "nomvel/app/shell/dispatch_state.hpp"
#include "nomvel/app/shell/favicon_probe_messages.hpp"
#include "nomvel/app/shell/raster_cache.hpp"
#include "nomvel/base/log_line.hpp"
#include "nomvel/core/utf8.hpp"
#include "nomvel/desktop/startup.hpp"
#include "nomvel/http/client.hpp"
#include "nomvel/image/icon.hpp"

namespace nomvel::desktop {

namespace {

// HTML's white space inside a tag.
bool favicon_space(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

// Changes ASCII letters only, so the result has the same length as the input and a position in one
// is valid in the other. The tag reader depends on that.
std::string favicon_lower(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; });
  return out;
}

// The result is a view into `text`, which must outlive it.
std::string_view favicon_trim(std::string_view text) {
  while (!text.empty() && favicon_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && favicon_space(text.back())) text.remove_suffix(1);
  return text;
}

// Runs of white space give no empty tokens: "  a  b " yields "a" and "b". The tokens point into
// `text`.
std::vector<std::string_view> favicon_tokens(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t at = 0;
  while (at < text.size()) {
    while (at < text.size() && favicon_space(text[at])) ++at;
    const std::size_t start = at;
    while (at < text.size() && !favicon_space(text[at])) ++at;
    if (at > start) out.push_back(text.substr(start, at - start));
  }
  return out;
}

// Decodes this one entity and leaves others as they are. The output is not read again, so
// "&amp;amp;" becomes "&amp;" and not "&".
std::string favicon_unescape_amp(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (std::size_t at = 0; at < value.size();) {
    if (value.substr(at, 5) == "&amp;") {
      out += '&';
      at += 5;
    } else {
      out += value[at++];
    }
  }
  return out;
}

// The attributes of one link tag that decide about it, each the first of its name.
struct FaviconLinkAttributes {
  // An empty optional means the attribute is absent; one written without a value is stored as an
  // empty string.
  std::optional<std::string> rel, href, type, sizes;
};

// Reads the attributes between the tag's name and its ">" (`lower` is the page lower-cased, at the same positions).
FaviconLinkAttributes read_icon_link_attributes(std::string_view page, std::string_view lower, std::size_t at,
                                                std::size_t close) {
  FaviconLinkAttributes found;
  // The count bounds the work on one tag, whatever the attributes are called.
  for (std::size_t read = 0; at < close && read < kFaviconLinkAttributesMax; ++read) {
    while (at < close && (favicon_space(lower[at]) || lower[at] == '/')) ++at;
    if (at >= close) break;
    const std::size_t name_start = at;
    while (at < close && !favicon_space(lower[at]) && lower[at] != '/' && lower[at] != '=') ++at;
    // A stray "=" gives an empty name here. It matches no slot, and the step past the "=" below
    // still moves the reader on.
    const std::string_view name = lower.substr(name_start, at - name_start);
    // Looks past white space without moving `at`, so "rel = icon" reads as one pair, while in "rel
    // href=x" the first attribute has no value and the next round starts at "href".
    std::size_t after = at;
    while (after < close && favicon_space(lower[after])) ++after;
    std::optional<std::string> value;
    if (after < close && lower[after] == '=') {
      at = after + 1;
      while (at < close && favicon_space(lower[at])) ++at;
      if (at < close && (page[at] == '"' || page[at] == '\'')) {
        const std::size_t start = at + 1;
        std::size_t end = lower.find(page[at], start);
        // A value whose closing quote is missing from the tag is cut at the tag's end.
        if (end == std::string_view::npos || end > close) end = close;
        value = favicon_unescape_amp(page.substr(start, end - start));
        at = end < close ? end + 1 : close;
      } else {
        // An unquoted value ends at white space only, so the slashes in href=/a/b.png stay part of
        // it.
        const std::size_t start = at;
        while (at < close && !favicon_space(lower[at])) ++at;
        value = favicon_unescape_amp(page.substr(start, at - start));
      }
    }
    std::optional<std::string>* slot = name == "rel"     ? &found.rel
                                       : name == "href"  ? &found.href
                                       : name == "type"  ? &found.type
                                       : name == "sizes" ? &found.sizes
                                                         : nullptr;
    // A later attribute of the same name is ignored. The value was taken from `page`, so its
    // letter case is kept, which matters for URLs.
    if (slot != nullptr && !*slot) *slot = value.value_or(std::string());
  }
  return found;
}

struct FaviconLinkCandidate {
  std::size_t position = 0;
  std::string href;
  bool sized = false;
  std::uint32_t size = 0;
  bool touch = false;
};

// What one link tag offers, or nothing when it is not a usable icon link.
std::optional<FaviconLinkCandidate> icon_link_of(const FaviconLinkAttributes& link) {
  if (!link.rel || !link.href) return std::nullopt;
  const std::string rel = favicon_lower(*link.rel);
  const auto tokens = favicon_tokens(rel);
  const auto has = [&](std::string_view token) { return std::ranges::find(tokens, token) != tokens.end(); };
  FaviconLinkCandidate candidate;
  // Matching whole tokens lets "shortcut icon" pass through its "icon" token, while "mask-icon"
  // does not.
  candidate.touch = has("apple-touch-icon") || has("apple-touch-icon-precomposed");
  if (!candidate.touch && !has("icon")) return std::nullopt;
  const std::string_view href = favicon_trim(*link.href);
  const std::string lower_href = favicon_lower(href);
  if (href.empty() || href.size() > kFaviconHrefBytesMax || lower_href.starts_with("data:")) return std::nullopt;
  if (link.type && favicon_lower(favicon_trim(*link.type)) == "image/svg+xml") return std::nullopt;
  // Only the part before a query or fragment is examined: "logo.svg?v=2" is dropped,
  // "logo.png?from=a.svg" is kept.
  if (lower_href.substr(0, lower_href.find_first_of("?#")).ends_with(".svg")) return std::nullopt;
  if (link.sizes) {
    bool square = false;
    for (const std::string_view token : favicon_tokens(*link.sizes)) {
      const auto size = parse_icon_size(token);
      // Unreadable tokens such as "any" and sizes that are not square are passed over. If nothing
      // else is declared, the link stays usable as an unsized one with size 0.
      if (!size || size->width != size->height) continue;
      square = true;
      if (size->width > kFaviconDeclaredSizeMax) continue;
      // The largest accepted size wins: "16x16 48x48" gives 48 if both are within the limit.
      candidate.size = candidate.sized ? std::max(candidate.size, size->width) : size->width;
      candidate.sized = true;
    }
    // Every size it declares is a picture too large to be an icon.
    if (square && !candidate.sized) return std::nullopt;
  }
  candidate.href = std::string(href);
  return candidate;
}

// Accepts one leading plus sign and then digits only: "+16" is 16, while "-16", "++16" and an
// empty text are refused. A number beyond 32 bits, such as 4294967296, is refused too and does not
// wrap.
std::optional<std::uint32_t> favicon_decimal(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || !std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  std::uint32_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Shared by all probes of one prober and not changed after it is built. The shell handle is weak,
// so a probe still running does not keep the shell alive.
struct FaviconProbeCore {
  std::unique_ptr<http::HttpClient> client;
  app::WeakShellActorHandle shell;
  asio::any_io_executor executor;
};

struct FaviconFetched {
  std::string bytes;
  // The address after redirects, which relative links in a page must be resolved against.
  std::string final_url;
};
using FaviconFetch = std::expected<FaviconFetched, FaviconProbeOutcome>;
using FaviconIcon = std::expected<std::vector<std::uint8_t>, FaviconProbeOutcome>;

// The one length the answer declares, when it declares exactly one that reads as a number.
std::optional<std::uint64_t> favicon_declared_length(const http::Response& response) {
  const auto values = response.field_values("Content-Length");
  // Repeated or missing fields count as no declaration; the body is still measured as it arrives.
  if (values.size() != 1) return std::nullopt;
  const std::string_view text = favicon_trim(values.front());
  std::uint64_t length = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), length);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return length;
}

// A GET whose body may hold `limit` bytes: past it the fetch is too large, or (`truncate`) the body is cut there.
// Every byte that arrived counts in `downloaded`, kept or not.
asio::awaitable<FaviconFetch> fetch_bounded(http::HttpClient& client, std::string url, std::size_t limit, bool truncate,
                                            std::size_t& downloaded) {
  http::Request request;
  request.url = std::move(url);
  request.redirects = favicon_redirect_rule;
  auto response = co_await client.send(std::move(request));
  if (!response || response->status() != 200) co_return std::unexpected(FaviconProbeOutcome::Unavailable);
  // Refuses an oversized answer before reading its body. A fetch that truncates skips this, since
  // it can use the beginning of a long page.
  if (const auto declared = favicon_declared_length(*response); !truncate && declared && *declared > limit) {
    co_return std::unexpected(FaviconProbeOutcome::TooLarge);
  }
  std::string body;
  while (true) {
    auto chunk = co_await response->next_chunk();
    if (!chunk) co_return std::unexpected(FaviconProbeOutcome::Unavailable);
    if (!*chunk) break;
    const std::string& piece = **chunk;
    downloaded += piece.size();
    // The body never grows past the limit, so the subtraction cannot wrap. With a limit of 100 and
    // 90 bytes held, a piece of 10 fits, while a piece of 20 fails the fetch or, when truncating,
    // adds its first 10 bytes.
    if (piece.size() > limit - body.size()) {
      if (!truncate) co_return std::unexpected(FaviconProbeOutcome::TooLarge);
      body.append(piece, 0, limit - body.size());
      break;
    }
    body += piece;
  }
  // An empty body has this outcome for a page as well as for an image.
  if (body.empty()) co_return std::unexpected(FaviconProbeOutcome::NotAnImage);
  co_return FaviconFetched{std::move(body), response->final_url()};
}

asio::awaitable<FaviconIcon> fetch_favicon_icon(http::HttpClient& client, std::string url, std::size_t& downloaded) {
  auto fetched = co_await fetch_bounded(client, std::move(url), kFaviconImageBytesMax, false, downloaded);
  if (!fetched) co_return std::unexpected(fetched.error());
  auto icon = image::normalize_favicon(fetched->bytes);
  if (!icon) co_return std::unexpected(FaviconProbeOutcome::NotAnImage);
  co_return std::move(*icon);
}

// The site's "/favicon.ico", else the icons its front page names.
asio::awaitable<FaviconIcon> probe_origin_icon(http::HttpClient& client, std::string origin, std::size_t& downloaded) {
  const auto base = url::parse(origin);
  if (!base || !icon_url_allowed(*base)) co_return std::unexpected(FaviconProbeOutcome::Refused);
  if (const auto ico = url::parse("/favicon.ico", &*base)) {
    // Whatever went wrong with this file, its error is dropped and the front page is tried next.
    if (auto icon = co_await fetch_favicon_icon(client, std::string(ico->href()), downloaded)) co_return icon;
  }
  auto page = co_await fetch_bounded(client, std::string(base->href()), kFaviconPageBytesMax, true, downloaded);
  if (!page) co_return std::unexpected(page.error());
  const auto final_url = url::parse(page->final_url);
  // Links are resolved against the address the page finally came from, so a redirect to another
  // path or host is respected; the origin is the fallback. Invalid UTF-8, such as a character cut
  // by the byte limit, is replaced first.
  const auto links = find_icon_links(core::utf8::to_valid_lossy(page->bytes), final_url ? *final_url : *base);
  if (links.empty()) co_return std::unexpected(FaviconProbeOutcome::NoIcon);
  // This is the answer if no link passes the URL check; otherwise the error of the last link tried
  // is reported.
  FaviconProbeOutcome last = FaviconProbeOutcome::NotAnImage;
  std::size_t tried = 0;
  for (const std::string& link : links) {
    if (tried == kFaviconCandidatesTried) break;
    const auto parsed = url::parse(link);
    if (!parsed || !icon_url_allowed(*parsed)) continue;
    // Counted only after the URL check, so refused links do not use up the attempts.
    ++tried;
    auto icon = co_await fetch_favicon_icon(client, link, downloaded);
    if (icon) co_return icon;
    last = icon.error();
  }
  co_return std::unexpected(last);
}

// Hands the answer to the shell; a full mailbox is tried again a little later, a shell that is gone is not.
asio::awaitable<void> favicon_answer_shell(const FaviconProbeCore& core, std::function<app::ShellMessage()> answer) {
  // `answer` is called for each attempt, so each try sends a newly built message.
  co_await offer_favicon_answer<asio::steady_timer>([&] { return app::send_to_shell_actor_weak(core.shell, answer()); },
                                                    [&] { return !core.shell.lock(); });
}

std::optional<app::StoredIcon> favicon_stored_icon(const FaviconIcon& icon) {
  if (!icon) return std::nullopt;
  return app::StoredIcon{std::string(app::kRasterMediaType), *icon, 0};
}

// Both the core and the origin are parameters by value and so live in the coroutine's frame, which
// nothing else keeps alive once the task is detached.
asio::awaitable<void> run_origin_probe(std::shared_ptr<const FaviconProbeCore> prober, core::ids::ProfileId profile,
                                       std::string origin) {
  std::size_t downloaded = 0;
  const FaviconIcon icon = co_await probe_origin_icon(*prober->client, origin, downloaded);
  base::write_log_line("favicon: phase=probe bytes=" + std::to_string(downloaded) + " outcome=" +
                       std::string(favicon_probe_outcome_name(icon ? FaviconProbeOutcome::Found : icon.error())));
  // Runs for failures too: `stored` is then empty, and the shell still learns that the probe has
  // ended.
  co_await favicon_answer_shell(*prober, [profile, origin = std::move(origin), stored = favicon_stored_icon(icon)] {
    return app::site_icon_probed_message(profile, origin, stored);
  });
}

// Handles two kinds of payload: image bytes already at hand, which need no download, or a list of
// candidate URLs tried in order until one yields an icon.
asio::awaitable<void> run_page_probe(std::shared_ptr<const FaviconProbeCore> prober, app::PageIconProbe probe) {
  std::size_t downloaded = 0;
  app::PageProbeAnswer answer;
  answer.probe = probe.id;
  answer.page_url = probe.context.origin_key;
  if (const auto* bytes = std::get_if<std::vector<std::uint8_t>>(&probe.payload)) {
    // Bytes beyond the limit are not decoded, and the answer goes out without an icon.
    if (bytes->size() <= kFaviconImageBytesMax) {
      const std::string_view image(reinterpret_cast<const char*>(bytes->data()), bytes->size());
      if (auto icon = image::normalize_favicon(image)) {
        answer.icon = app::StoredIcon{std::string(app::kRasterMediaType), std::move(*icon), 0};
        // Marks an icon made from supplied bytes, for which no URL was fetched.
        answer.final_url = "engine";
      }
    }
  } else {
    const auto& candidates = std::get<std::vector<core::IconCandidate>>(probe.payload);
    // The cap applies to list positions, so a refused URL uses up an attempt here, unlike in the
    // site probe.
    const std::size_t count = std::min(candidates.size(), kFaviconCandidatesTried);
    for (std::size_t i = 0; i < count; ++i) {
      const std::string& text = candidates[i].url;
      const auto parsed = url::parse(text);
      if (parsed && icon_url_allowed(*parsed)) {
        auto icon = co_await fetch_favicon_icon(*prober->client, std::string(parsed->href()), downloaded);
        if (icon) {
          answer.icon = favicon_stored_icon(icon);
          answer.final_url = text;
          break;
        }
      }
      // Reached for refused and failed URLs alike, but not for the one that succeeds, since the
      // loop breaks first. The list therefore names what did not work, and its length is the
      // failed count in the log.
      answer.candidates.push_back(text);
    }
  }
  base::write_log_line("favicon: phase=page bytes=" + std::to_string(downloaded) + " found=" +
                       (answer.icon ? "true" : "false") + " failed=" + std::to_string(answer.candidates.size()));
  co_await favicon_answer_shell(*prober,
                                [answer = std::move(answer)] { return app::page_icon_probed_message(answer); });
}

class FaviconProber final : public app::ProbeSink {
 public:
  explicit FaviconProber(std::shared_ptr<const FaviconProbeCore> core) : core_(std::move(core)) {}
  void probe_site_icon(core::ids::ProfileId profile, std::string origin) override {
    // Returns at once. Nothing waits for the task, so its result reaches the shell only through
    // the message it sends.
    asio::co_spawn(core_->executor, run_origin_probe(core_, profile, std::move(origin)), asio::detached);
  }
  void probe_page_icon(const app::PageIconProbe& probe) override {
    // The probe is copied into the coroutine, so the caller's reference need not outlive this
    // call.
    asio::co_spawn(core_->executor, run_page_probe(core_, probe), asio::detached);
  }

 private:
  // Each task holds the client too, so that a shell that lets its prober go leaves the running probes their client.
  std::shared_ptr<const FaviconProbeCore> core_;
};

}  // namespace

std::string_view favicon_probe_outcome_name(FaviconProbeOutcome outcome) {
  switch (outcome) {
    case FaviconProbeOutcome::Found: return "Found";
    case FaviconProbeOutcome::Refused: return "Refused";
    case FaviconProbeOutcome::Unavailable: return "Unavailable";
    case FaviconProbeOutcome::TooLarge: return "TooLarge";
    case FaviconProbeOutcome::NotAnImage: return "NotAnImage";
    case FaviconProbeOutcome::NoIcon: return "NoIcon";
  }
  // Reached only for a value outside the enumerators.
  return "Unavailable";
}

// Splits at the first "x" of either case: "32X16" gives 32 and 16. In "32x32x32" the rest after
// the first cross is not a number, so the token is refused.
std::optional<IconSizeToken> parse_icon_size(std::string_view token) {
  const std::size_t cross = token.find_first_of("xX");
  if (cross == std::string_view::npos) return std::nullopt;
  const auto width = favicon_decimal(token.substr(0, cross));
  const auto height = favicon_decimal(token.substr(cross + 1));
  if (!width || !height) return std::nullopt;
  return IconSizeToken{*width, *height};
}

// Returns absolute URLs without duplicates, the most promising first. The scan works on a
// lower-cased copy and reads values from the original text at the same positions.
std::vector<std::string> find_icon_links(std::string_view page_text, const url::Url& base) {
  const std::string lowered = favicon_lower(page_text);
  std::string_view lower = lowered;
  // A missing marker is `npos`, the largest value, so the minimum picks the earlier marker
  // present, or keeps the whole text when neither is, as in a page cut inside its head.
  lower = lower.substr(0, std::min(lower.find("</head"), lower.find("<body")));
  std::vector<FaviconLinkCandidate> links;
  for (std::size_t at = 0; links.size() < kFaviconLinksMax;) {
    const std::size_t open = lower.find("<link", at);
    if (open == std::string_view::npos) break;
    const std::size_t close = lower.find('>', open + 5);
    // A tag that never closes ends the scan.
    if (close == std::string_view::npos) break;
    at = close + 1;
    if (auto link = icon_link_of(read_icon_link_attributes(page_text, lower, open + 5, close))) {
      // The index among accepted links follows page order. The sort is not stable, so this key is
      // what keeps equals in place.
      link->position = links.size();
      links.push_back(std::move(*link));
    }
  }
  // Equals keep the page's order: the position is the last key.
  std::ranges::sort(links, [](const FaviconLinkCandidate& a, const FaviconLinkCandidate& b) {
    // An unsized link has size 0 and so sorts after any link with a larger size. An unsized touch
    // icon, a 32 and a 180 come out as 180, 32, touch icon.
    if (a.size != b.size) return a.size > b.size;
    if (a.touch != b.touch) return a.touch;
    return a.position < b.position;
  });
  std::vector<std::string> out;
  std::set<std::string, std::less<>> seen;
  for (const FaviconLinkCandidate& link : links) {
    const auto resolved = url::parse(link.href, &base);
    // Duplicates are judged after resolving, so "/a.png" and "a.png" on a root page count as one,
    // and the better ranked of them stays.
    if (!resolved || !seen.emplace(resolved->href()).second) continue;
    out.emplace_back(resolved->href());
  }
  return out;
}

bool icon_url_allowed(const url::Url& url) { return agentic::is_public_image_url(url); }

// Handed to the client with each fetch.
bool favicon_redirect_rule(std::span<const std::string> visited, std::string_view next) {
  return agentic::follow_image_redirect(visited, next);
}

// Returns null when there is no async runtime or the client cannot be created; callers must check.
std::shared_ptr<app::ProbeSink> make_favicon_prober(app::WeakShellActorHandle shell, const FaviconClientSetUp& set_up) {
  AsyncRuntime* runtime = process_async_runtime();
  if (runtime == nullptr) return nullptr;
  http::ClientOptions options;
  options.user_agent = std::string(kFaviconProbeUserAgent);
  options.connect_limit = kFaviconProbeTimeLimit;
  options.request_limit = kFaviconProbeTimeLimit;
  options.schemes = http::AllowedSchemes::HttpsOnly;
  // Names are resolved by the transfer library; what keeps a probe off private networks is that every address it
  // would connect to, on every hop, is checked before the connection opens.
  options.connect_address_check = agentic::is_public_connect_address;
  auto client = http::HttpClient::create(http::process_http_executor(), std::move(options));
  if (!client) return nullptr;
  // Runs before the client is shared, so its changes are in place before any probe can send.
  if (set_up) set_up(*client);
  auto core = std::make_shared<FaviconProbeCore>();
  core->client = std::move(client);
  core->shell = std::move(shell);
  // Probes are spawned on the runtime's executor, while the client was created with the HTTP one.
  core->executor = async_context(*runtime).get_executor();
  return std::make_shared<FaviconProber>(std::move(core));
}

void install_favicon_prober(const app::ShellActorHandle& shell, const FaviconClientSetUp& set_up) {
  // The prober gets a weak handle because the shell is about to own the prober; a strong one would
  // make the two keep each other alive.
  auto prober = make_favicon_prober(shell.weak(), set_up);
  if (!prober) {
    base::write_log_line("favicon: probe client did not build");
    return;
  }
  app::ShellMessage message(app::shell_kind::kFaviconProber);
  message.attach(8, std::move(prober));
  // The message now holds this function's only reference to the prober, so a refused message
  // leaves the shell without one and only the log records it.
  if (!app::try_send_to_shell_actor(shell, std::move(message))) {
    base::write_log_line("favicon: the shell refused its prober");
  }
}

}  // namespace nomvel::desktop
