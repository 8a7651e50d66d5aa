#pragma once
// The site of an address: the registrable domain of its host by the public-suffix list, lower-cased.

#include <optional>
#include <string>
#include <string_view>

namespace nomvel::core {

// Nothing when the text has no host, or its host has no registrable domain (a public suffix itself, an address).
std::optional<std::string> registrable_domain_of_url(std::string_view url);

}  // namespace nomvel::core
