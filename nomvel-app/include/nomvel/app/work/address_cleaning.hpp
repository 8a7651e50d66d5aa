#pragma once
// The addresses the personal tools show lose their "utm_source" parameter, and nothing else.

#include <string>
#include <string_view>
#include <vector>

#include "nomvel/url/url.hpp"

namespace nomvel::app {

inline constexpr std::string_view kUtmSourceKey = "utm_source";

// The query's pairs (read as application/x-www-form-urlencoded, without the leading "?") in order, except those
// whose decoded name is exactly "utm_source".
std::vector<url::FormPair> query_pairs_without_utm_source(std::string_view query);

// The address with its query written again from the kept pairs, or without a query when none is kept; a text that
// does not parse as a URL comes back unchanged.
std::string clean_address(std::string_view address);

}  // namespace nomvel::app
