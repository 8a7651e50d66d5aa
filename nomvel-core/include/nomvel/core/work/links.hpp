#pragma once
// Checks on the URLs, host names and short identifiers that a model or a person wrote into a Work record, the
// class of a page URL reported with page events, the start URL of an anonymous public discovery, and the
// recognition of a page failure that asks for a human check.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "nomvel/core/work/check.hpp"
#include "nomvel/json/json.hpp"
#include "nomvel/url/url.hpp"

namespace nomvel::core::work {

// The reviewed initial query of an anonymous public discovery.
struct WorkPublicDiscoveryScope {
  std::string search_query;
  std::uint8_t max_hops = 0;
  friend bool operator==(const WorkPublicDiscoveryScope&, const WorkPublicDiscoveryScope&) = default;
};
// Registered with the runtime records that name it.
NOMVEL_JSON_TYPE(WorkPublicDiscoveryScope);

// A text of at most 4,096 bytes (the bounded text rule) that parses as an absolute https URL with a host and without
// user name or password. Whether the host is public is left to callers that need it.
std::expected<url::Url, WorkCheck> check_work_url_text(std::string_view text);
// `check_work_url_text`, also refusing a fragment (even an empty "#").
std::expected<url::Url, WorkCheck> parse_work_url(std::string_view text);

// The class reported with a page event: 0 a site root, 1 another page, 2 a page with a query, 3 a text that does
// not parse or a URL whose path segments or query keys and values name an action.
std::uint8_t classify_work_page_url(std::string_view text);

// At most 253 bytes, two or more dot-separated labels of 1 to 63 bytes from "a"-"z", "0"-"9" and "-" (not at either
// end), the last of at least 2 letters only. Upper case is refused, not folded.
bool is_valid_host_name(std::string_view text);

// 1 to 32 bytes: an ASCII letter, then ASCII letters, digits or "_".
bool is_plain_identifier(std::string_view text);

// Whether a path segment or query token names an action that changes something (sign out, delete, pay ...):
// the whole token or one of its runs of ASCII letters and digits, compared in lower case.
bool is_action_word(std::string_view token);

// True when a page failure text says that the page wants a person to prove they are human.
bool mentions_human_check(std::string_view text);

// The query passes the bounded text check with 2,048 bytes and has at most 512 characters; 1 to 32 hops.
WorkCheck check_public_discovery_scope(const WorkPublicDiscoveryScope& scope);

// The web search results page for the scope's query.
std::expected<std::string, WorkCheck> bing_search_url(const WorkPublicDiscoveryScope& scope);

}  // namespace nomvel::core::work
