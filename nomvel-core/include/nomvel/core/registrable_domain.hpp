#pragma once
// The site of an address: the registrable domain of its host by the public-suffix list, lower-cased.

#include <cstddef>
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

// The longest public suffix of a lower-case domain that the list names itself, its implicit "*" rule left out (so a
// domain under an unlisted top-level label has none): where it starts in `domain` and whether the list's ICANN
// section holds it (otherwise it is a private-section suffix). A domain may be its own suffix (start 0).
struct ListedSuffix {
  std::size_t start = 0;
  bool icann = false;
  friend bool operator==(const ListedSuffix&, const ListedSuffix&) = default;
};
std::optional<ListedSuffix> listed_public_suffix(std::string_view domain);

}  // namespace nomvel::core
