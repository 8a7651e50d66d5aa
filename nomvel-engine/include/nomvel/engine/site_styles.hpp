#pragma once
// A profile's style sheets by site, as the host keeps them for its content views, and the lookup of a page's sheet.

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace nomvel::engine {

// A profile's style sheet for a site.
using Stylesheet = std::shared_ptr<const std::vector<std::byte>>;
inline constexpr std::size_t kMaxSiteStyleBytes = 16'384;
inline constexpr std::size_t kMaxStyledSites = 4'096;
using SiteStyleTable = std::map<std::string, Stylesheet, std::less<>>;

// Stores the site's sheet (an empty one removes the site's); false, and nothing stored, for an empty site or more
// than 16,384 bytes. At 4,096 sites a new site is not added (also false).
bool store_site_style(SiteStyleTable& table, std::string site, Stylesheet stylesheet);
// The sheet of the URL's host (trailing dots dropped, lower case), else of its parents while they keep a dot: for
// L1.L2.L3.L4 the lookups are L1.L2.L3.L4, L2.L3.L4 and L3.L4, never the last label alone.
Stylesheet find_host_style(const SiteStyleTable& table, std::string_view url);

}  // namespace nomvel::engine
