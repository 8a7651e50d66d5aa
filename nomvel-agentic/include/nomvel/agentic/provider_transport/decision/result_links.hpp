#pragma once
// The address a link of a search engine's result page really leads to: an engine redirect gives up the target it
// carries (in a query parameter, or Base64 inside one), an advertising link and anything that is not a plain web
// address give nothing. With the advertising-label test the result reader applies to the text around a result.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "nomvel/url/url.hpp"

namespace nomvel::agentic::provider_transport {

// ---- The engines' hosts ---------------------------------------------------------------------------------------------

// The first engine's company: its own hosts are this name, a dot, then labels of at most 3 characters each
// ("google.com", "google.co.uk").
inline constexpr std::string_view kFirstEngineCompany = "google";
// The company's host of image content, and its two advertising and tracking hosts (engine-side under every kind).
inline constexpr std::string_view kFirstEngineImageHost = "googleusercontent.com";
inline constexpr std::array<std::string_view, 2> kAdvertisingHosts = {"googleadservices.com", "doubleclick.net"};
inline constexpr std::array<std::string_view, 2> kDuckDuckGoHosts = {"duckduckgo.com", "duck.com"};
inline constexpr std::array<std::string_view, 2> kBingHosts = {"bing.com", "bing.net"};
inline constexpr std::string_view kBraveSearchHost = "search.brave.com";

// The engine a result page belongs to: 0 the first engine and those without a rule of their own, 1 DuckDuckGo,
// 2 Bing, 3 Brave Search, 4 an engine known by its own host (`host`; with none, no host is that engine's).
struct SearchEngineContext {
  std::uint8_t kind = 0;
  std::optional<std::string> host;
};

inline constexpr std::size_t kMaxResultLinkBytes = 2'048;
// Redirects inside redirects are followed this many times at most; a deeper chain gives nothing.
inline constexpr std::size_t kMaxResultLinkHops = 8;

// The decoded value of the first form-encoded query pair, in address order, whose name is one of `names`.
std::optional<std::string> query_parameter_value(const url::Url& address, std::span<const std::string_view> names);

// The target of a result link, without its fragment: nothing for no address, a scheme other than "http" and
// "https", a user name or password in it, more than 2,048 bytes, an advertising path on an engine host, an engine
// link that carries no target, or a redirect chain past kMaxResultLinkHops.
std::optional<std::string> resolve_search_result_link(const SearchEngineContext& engine, const url::Url* address);

// Whether a text is an advertising label: with white space collapsed, lower-cased and without the characters that
// are no letter or digit at either end, it is one of the labels engines print over paid results ("Ad ·" is, an
// "Advertisement" is not).
bool is_ad_label(std::string_view text);

}  // namespace nomvel::agentic::provider_transport
