#pragma once
// An extension's permissions as the review shows them, and the rewriting of a manifest copy so that the extension
// reaches only the sites the user allowed.

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/webext/json_value.hpp"

namespace nomvel::webext {

inline constexpr std::string_view kInvalidSite = "Invalid site";
inline constexpr std::string_view kInvalidPermission = "Invalid permission";
inline constexpr std::string_view kMissingScriptMatches = "Missing script matches";
inline constexpr std::string_view kAllSitesLine = "Read and change all your data on all websites";

// "<all_urls>" or a text holding "://".
bool is_host_pattern(std::string_view text);
std::vector<std::string> api_permissions(const JsonValue& manifest);
// "host_permissions", then the host patterns of "permissions" unless the manifest version is 3 or later; no
// duplicates.
std::vector<std::string> manifest_host_permissions(const JsonValue& manifest);
std::vector<std::string> permission_warning_lines(std::span<const std::string> api, std::span<const std::string> hosts);
// The review lines of the API permissions and of the host permissions with every content script's matches.
std::vector<std::string> permission_summary(const JsonValue& manifest);
bool native_messaging_requested(std::span<const std::string> permissions, bool flag);

// `pattern_host` covers `host`: equal, or a "*." pattern over the host or one of its subdomains.
bool host_covers(std::string_view pattern_host, std::string_view host);
// The pattern narrowed to each allowed site, sorted and without duplicates; nothing for another scheme.
std::vector<std::string> restrict_host_pattern(std::string_view pattern, std::span<const std::string> sites);
// Rewrites the manifest in place; on a failure the copy is half rewritten and must be dropped.
std::expected<void, std::string> restrict_site_access(JsonValue& manifest, std::span<const std::string> sites);

}  // namespace nomvel::webext
