#pragma once
// The site of an address: the registrable domain of its host by the public-suffix list, lower-cased.

#include <optional>
#include <string>
#include <string_view>

namespace nomvel::core {

// Nothing when the text has no host, or its host has no registrable domain (a public suffix itself, an address).
std::optional<std::string> registrable_domain_of_url(std::string_view url);

// The key a site's zoom level is kept under: only for "http" and "https" addresses, the host lower-cased without its
// trailing dots, reduced to its registrable domain (the host itself when the list gives none, as for a public suffix
// or an address). Nothing when the key would be empty or longer than 253 bytes.
std::optional<std::string> site_host_of_url(std::string_view url);

// The site key every Work and agent caller compares sites by: the site host of an address that passes the public-web
// rule (no user name or password, not an internal host, at most 8,192 bytes). An address is its own key, as is a host
// the list gives no registrable domain for ("co.uk").
std::optional<std::string> registrable_site_of_url(std::string_view url);

}  // namespace nomvel::core
