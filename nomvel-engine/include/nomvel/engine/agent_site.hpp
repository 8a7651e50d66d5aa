#pragma once
// Two pure operations for the views Work drives: the navigation scope an agent view may move in (the site of the
// page it opens, and the start page when that is on the same site, scheme and port), and the stable id of the
// website-data store kept for a Work's owner id, which never equals the owner id itself.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/core/ulid.hpp"

namespace nomvel::engine {

// The site patterns an agent view may navigate within, in order of first appearance.
struct NavigationScope {
  std::vector<std::string> patterns;
  friend bool operator==(const NavigationScope&, const NavigationScope&) = default;
};

// The semantic page observation's site rules.
class SitePatternRules {
 public:
  virtual ~SitePatternRules() = default;
  // The site pattern of the URL, or none.
  virtual std::optional<std::string> site_pattern_of_url(std::string_view url) = 0;
  virtual NavigationScope pattern_scope(std::vector<std::string> patterns) = 0;
};

// None when the page has no registrable domain (an address, a public suffix alone) or a URL gives no pattern.
std::optional<NavigationScope> agent_site_scope(std::string_view page_url, std::optional<std::string_view> start_url,
                                                SitePatternRules& rules);

using WebsiteDataId = std::array<std::uint8_t, 16>;
// The domain-separation tag hashed before the owner id: stored website-data stores are found by the ids it gives, so
// it never changes.
inline constexpr std::string_view kWebsiteDataTag{"nomvel work website data v01\0", 29};

// A version-8 UUID from SHA-256 of the tag and the owner id (most significant byte first).
WebsiteDataId website_data_identity(core::Ulid owner);
// The last step on the digest's first 16 bytes: version and variant bits, and a flipped last bit should the result
// equal the owner id.
WebsiteDataId finish_website_data_identity(WebsiteDataId digest_head, core::Ulid owner);

}  // namespace nomvel::engine
