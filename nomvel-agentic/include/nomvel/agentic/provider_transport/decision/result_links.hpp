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
#include <vector>

#include "nomvel/agentic/observation/semantic_wire.hpp"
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

// ---- Result pages ---------------------------------------------------------------------------------------------------

inline constexpr std::size_t kMaxSearchResults = 8;
inline constexpr std::size_t kMaxResultTitleChars = 300;
inline constexpr std::size_t kMaxResultSnippetChars = 1'024;

// What a result page is when it shows no organic result.
inline constexpr std::uint8_t kResultPageChallenge = 0;
inline constexpr std::uint8_t kResultPageConsent = 1;
inline constexpr std::uint8_t kResultPageNoResults = 2;
inline constexpr std::uint8_t kResultPageOther = 3;

struct SearchResultRecord {
  std::string title;
  std::string url;
  std::string snippet;  // empty when the result shows none
  friend bool operator==(const SearchResultRecord&, const SearchResultRecord&) = default;
};

// The organic results with, per result, its link's ref and then its snippet's; or, with no result, the page's status
// and the ref of the node that decided it (none for a status of kResultPageOther on a page without text, or without
// a snapshot).
struct SearchResultPage {
  std::vector<SearchResultRecord> results;
  std::vector<std::vector<std::uint16_t>> groups;
  std::optional<std::uint8_t> status;
  friend bool operator==(const SearchResultPage&, const SearchResultPage&) = default;
};

// Reads the top document of the observation: the result links outside the page's navigation, banner, side and
// footer landmarks (and inside its main landmark when it has one) that resolve to a target and lie in no link taken
// before, each titled by the heading in or around it or by its text without leading display-address words and
// " › " crumbs. A result under an advertising label (an ancestor's, one of the 4 nodes after its link, or a word of
// its link text of at most 8 words) and a second link to the same page are passed over; at most 8 are kept. Without
// one, the page is a challenge, a "no results" page or a consent wall by the first node holding one of their phrases
// (in that order of lists), else kResultPageOther with the first node that has text.
SearchResultPage read_search_result_page(const SearchEngineContext& engine,
                                         const observation::SemanticSnapshot* snapshot);

}  // namespace nomvel::agentic::provider_transport
