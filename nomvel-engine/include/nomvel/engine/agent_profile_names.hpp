#pragma once
// The names of the browser profiles agent views may live in: "agent-" + a context's canonical identifier, "work-" +
// a Work record's identifier in lower-case hex, or "work-site-" + the unpadded base64url SHA-256 of a site's
// "scheme:port:registrable domain". Nothing else is an agent profile.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace nomvel::engine {

inline constexpr std::size_t kAgentProfileNameLimit = 64;
inline constexpr std::string_view kAgentProfilePrefix = "agent-";
inline constexpr std::string_view kWorkProfilePrefix = "work-";
inline constexpr std::string_view kWorkSiteProfilePrefix = "work-site-";

bool is_agent_profile_name(std::string_view name);
// None for a URL without a known port or a host without a registrable domain (an address, a bare public suffix).
std::optional<std::string> work_site_profile_name(std::string_view url);

}  // namespace nomvel::engine
