#pragma once
// The one-byte rules an owner stores beside an address (a scope, a page record, an expected navigation): what the
// address must be, and when a second address counts as the same page for that purpose; the secure-web and same-site
// tests they rest on; and the slot that keeps the first address an agent context learns.

#include <cstdint>
#include <optional>
#include <string_view>

#include "nomvel/base/lock.hpp"
#include "nomvel/url/url.hpp"

namespace nomvel::agentic::observation {

using UrlRule = std::uint8_t;

// 0 any address, matched byte for byte; 1 and 2 a bare https page that a query may follow; 3 and 4 an https page
// whose query may change; 5 an https page of the same site; 6 a secure web page of the same site; 7 to 255 as 1
// and 2 but matched byte for byte.
bool url_meets_scheme_rule(UrlRule rule, const url::Url& url);
// Never when the first address does not meet the rule; always when both texts are equal.
bool urls_match_by_rule(UrlRule rule, const url::Url& first, const url::Url& second);

// No credentials, and https, or http to "localhost" or an IPv4 loopback address.
bool is_secure_or_loopback_web_url(const url::Url& url);
// The same-site rule every "same site" question of the agent side rests on: equal schemes and effective ports
// (written, else the scheme's default), then two host-less addresses, equal hosts, or domain hosts of one registrable
// domain by the suffixes the public-suffix list names (a trailing dot ignored, an unlisted suffix never matching),
// of one brand under several country suffixes, or the sign-in host beside its video site's domain.
bool same_registrable_domain(const url::Url& a, const url::Url& b);
// Both secure web addresses of one registrable domain.
bool same_site_urls(const url::Url& a, const url::Url& b);

// False when a "%" lacks two hexadecimal digits or an escape decodes to NUL, "#", "%", ".", "/", "?" or "\": such a
// path could leave the prefix it appears to stay under once a server decodes it.
bool path_escapes_are_safe(std::string_view path);

// The first address learned, shared between the party that learns it and those that read it. A holder that failed
// under its lock poisons it, and a poisoned slot neither reads nor records.
using FirstUrlSlot = base::PoisonableLock<std::optional<url::Url>>;

void record_first_url(FirstUrlSlot& slot, const url::Url& url);
std::optional<url::Url> read_first_url(FirstUrlSlot& slot);

}  // namespace nomvel::agentic::observation
