/*
 * Works out the permission lines to show for a manifest, and narrows a manifest's host access to a
 * given list of sites. API names and host patterns can share one list in a manifest, so both jobs
 * rely on the same test to tell them apart. The reading side gathers permissions and hosts and
 * turns them into lines, skipping values of the wrong type. The narrowing side edits the JSON in
 * place and reports some of those values as errors.
 */
#include "nomvel/webext/permissions.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "json_impl.hpp"
#include "nomvel/core/utf8.hpp"
#include "nomvel/url/url.hpp"
#include "nomvel/webext/manifest.hpp"

namespace nomvel::webext {

namespace utf8 = core::utf8;

namespace {

// Shared by three permissions in the table, and compared against when the line is to be left out.
constexpr std::string_view kBrowsingHistoryLine = "Read your browsing history";

// The order here is the order in which the lines are shown, not the order of the manifest. A name
// missing from the table gives no line of its own.
constexpr std::array<std::pair<std::string_view, std::string_view>, 23> kWarnings = {{
    {"debugger", "Access the page debugger backend"},
    {"declarativeNetRequest", "Block content on any page"},
    {"history", "Read and change your browsing history"},
    {"tabs", kBrowsingHistoryLine},
    {"webNavigation", kBrowsingHistoryLine},
    {"declarativeNetRequestFeedback", kBrowsingHistoryLine},
    {"topSites", "Read a list of your most frequently visited websites"},
    {"favicon", "Read the icons of the websites you visit"},
    {"bookmarks", "Read and change your bookmarks"},
    {"readingList", "Read and change entries in the reading list"},
    {"tabGroups", "View and manage your tab groups"},
    {"clipboardRead", "Read data you copy and paste"},
    {"clipboardWrite", "Modify data you copy and paste"},
    {"downloads", "Manage your downloads"},
    {"geolocation", "Detect your physical location"},
    {"identity.email", "Know your email address"},
    {"management", "Manage your apps, extensions, and themes"},
    {"nativeMessaging", "Communicate with cooperating native applications"},
    {"notifications", "Display notifications"},
    {"privacy", "Change your privacy-related settings"},
    {"contentSettings",
     "Change your settings that control websites' access to features such as cookies, JavaScript, plugins, "
     "geolocation, microphone, camera etc."},
    {"desktopCapture", "Capture content of your screen"},
    {"ttsEngine", "Read all text spoken using synthesized speech"},
}};

// Lists whose entries are plain strings. Content scripts are handled apart, because their patterns
// lie one level deeper.
constexpr std::array<std::string_view, 4> kPermissionMembers = {"host_permissions", "optional_host_permissions",
                                                                "permissions", "optional_permissions"};

bool contains(std::span<const std::string> list, std::string_view text) {
  return std::ranges::find(list, text) != list.end();
}

void add_unique(std::vector<std::string>& list, std::string text) {
  if (!contains(list, text)) list.push_back(std::move(text));
}

// The host a review line names for the pattern: "*" for every host, none when the pattern names no web host.
std::optional<std::string> reviewed_host(std::string_view pattern) {
  const std::size_t separator = pattern.find("://");
  if (separator == std::string_view::npos) return std::nullopt;
  // A pattern with another scheme, such as "file", yields no host and so adds nothing to the host
  // line.
  static constexpr std::array<std::string_view, 6> kSchemes = {"*", "ws", "wss", "ftp", "http", "https"};
  if (std::ranges::find(kSchemes, pattern.substr(0, separator)) == kSchemes.end()) return std::nullopt;
  std::string_view authority = pattern.substr(separator + 3);
  authority = authority.substr(0, authority.find('/'));
  std::string_view host;
  // An IPv6 host contains colons, so it is cut at its bracket and not at the first colon:
  // "[::1]:8080" gives "[::1]". Other hosts lose their port below.
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(0, close + 1);
  } else {
    host = authority.substr(0, authority.find(':'));
  }
  if (host.empty()) return std::nullopt;
  return utf8::ascii_lower(host);
}

// Gives "*.example.com" and "example.com" the same sort key. The result points into the argument,
// which must outlive it.
std::string_view without_wildcards(std::string_view host) {
  while (host.starts_with("*.")) host.remove_prefix(2);
  return host;
}

std::string host_line(std::vector<std::string> hosts) {
  // Hosts of one key keep the order they were collected in: the sort key carries the position.
  std::vector<std::pair<std::string_view, std::size_t>> order;
  // The keys point into the strings of `hosts`, so that list must not change while the order is in
  // use.
  for (std::size_t i = 0; i < hosts.size(); ++i) order.emplace_back(without_wildcards(hosts[i]), i);
  std::ranges::sort(order);
  std::vector<std::string> shown;
  const std::string* previous = nullptr;
  for (const auto& [key, index] : order) {
    const std::string& host = hosts[index];
    // Compares whole hosts and not keys, so "example.com" and "*.example.com" are both shown, the
    // latter as "all example.com sites".
    if (previous != nullptr && *previous == host) continue;
    previous = &host;
    shown.push_back(host.starts_with("*.") ? "all " + host.substr(2) + " sites" : host);
  }
  std::string text;
  switch (shown.size()) {
    case 0:
      return {};
    case 1:
      text = shown[0];
      break;
    case 2:
      text = shown[0] + " and " + shown[1];
      break;
    case 3:
      text = shown[0] + ", " + shown[1] + ", and " + shown[2];
      break;
    default: {
      // Names three hosts and counts the rest: four hosts end in "1 other site" and five in "2
      // other sites".
      const std::size_t others = shown.size() - 3;
      text = shown[0] + ", " + shown[1] + ", " + shown[2] + ", and " + std::to_string(others) + " other " +
             (others == 1 ? "site" : "sites");
    }
  }
  return "Read and change your data on " + text;
}

// Refuses characters that would begin a path, query, port or user part, then requires the parser
// to give the host back unchanged. A site must therefore already be written in the parser's own
// form.
bool is_valid_site(std::string_view site) {
  if (site.empty() || site.find_first_of("*/?#@:") != std::string_view::npos) return false;
  const auto url = url::parse("https://" + std::string(site) + "/");
  return url && url->host() == site && url->username().empty() && !url->port();
}

// Tests for IPv4 only; an IPv6 address contains colons, which is_valid_site refuses.
bool is_ip_address(std::string_view site) {
  const auto url = url::parse("https://" + std::string(site) + "/");
  return url && url->host_kind() == url::HostKind::Ipv4;
}

}  // namespace

bool is_host_pattern(std::string_view text) {
  return text == "<all_urls>" || text.find("://") != std::string_view::npos;
}

// Keeps the order and any repeats of the manifest. A missing or malformed list gives an empty
// result, and entries that are not strings are passed over.
std::vector<std::string> api_permissions(const JsonValue& manifest) {
  std::vector<std::string> api;
  const Json* permissions = member(json_of(manifest), "permissions");
  if (permissions == nullptr || !permissions->is_array()) return api;
  for (const Json& entry : *permissions) {
    if (entry.is_string() && !is_host_pattern(entry.get_ref<const std::string&>()))
      api.push_back(entry.get<std::string>());
  }
  return api;
}

std::vector<std::string> manifest_host_permissions(const JsonValue& manifest) {
  std::vector<std::string> hosts;
  const Json& object = json_of(manifest);
  if (const Json* declared = member(object, "host_permissions"); declared && declared->is_array()) {
    for (const Json& entry : *declared) {
      if (entry.is_string()) add_unique(hosts, entry.get<std::string>());
    }
  }
  const Json* version = member(object, "manifest_version");
  // Accepts whole numbers from 3 to 255. A missing version, a text "3" or the value 256 counts as
  // older, and then host patterns inside "permissions" are gathered as well.
  const bool version_3 = version != nullptr && version->is_number_integer() && version->get<std::int64_t>() >= 3 &&
                         version->get<std::int64_t>() <= 255;
  if (version_3) return hosts;
  if (const Json* permissions = member(object, "permissions"); permissions && permissions->is_array()) {
    for (const Json& entry : *permissions) {
      if (entry.is_string() && is_host_pattern(entry.get_ref<const std::string&>())) {
        add_unique(hosts, entry.get<std::string>());
      }
    }
  }
  return hosts;
}

std::vector<std::string> permission_warning_lines(std::span<const std::string> api,
                                                  std::span<const std::string> hosts) {
  // Either permission gives the all-sites line even when no host is listed. "proxy" has no line in
  // the table, so this is its only effect here.
  bool all_sites = contains(api, "debugger") || contains(api, "proxy");
  std::vector<std::string> collected;
  for (const std::string& pattern : hosts) {
    if (pattern == "<all_urls>") {
      all_sites = true;
      continue;
    }
    auto host = reviewed_host(pattern);
    if (!host) continue;
    if (*host == "*") {
      all_sites = true;
      continue;
    }
    collected.push_back(std::move(*host));
  }
  std::vector<std::string> lines;
  // The all-sites line takes the place of the host line, so single hosts are not listed beside it.
  if (all_sites) {
    lines.emplace_back(kAllSitesLine);
  } else if (std::string line = host_line(std::move(collected)); !line.empty()) {
    lines.push_back(std::move(line));
  }
  // Access to all sites or to the history already covers what the browsing history line says, so
  // that line is dropped.
  const bool suppress_history = all_sites || contains(api, "history");
  for (const auto& [permission, line] : kWarnings) {
    if (!contains(api, permission)) continue;
    if (line == kBrowsingHistoryLine && suppress_history) continue;
    add_unique(lines, std::string(line));
  }
  return lines;
}

std::vector<std::string> permission_summary(const JsonValue& manifest) {
  std::vector<std::string> hosts = manifest_host_permissions(manifest);
  // The pages a content script runs on count as hosts for the review, just like declared host
  // permissions.
  for (const ContentScript& script : manifest_content_scripts(manifest)) {
    hosts.insert(hosts.end(), script.matches.begin(), script.matches.end());
  }
  return permission_warning_lines(api_permissions(manifest), hosts);
}

bool native_messaging_requested(std::span<const std::string> permissions, bool flag) {
  return flag && contains(permissions, "nativeMessaging");
}

// A leading "*." covers the bare host and its subdomains: "*.a.com" covers "a.com", "b.a.com" and
// "*.b.a.com". The pattern "*" is not understood here, so restrict_host_pattern tests for it
// first.
bool host_covers(std::string_view pattern_host, std::string_view host) {
  if (pattern_host == host) return true;
  if (!pattern_host.starts_with("*.")) return false;
  if (host.starts_with("*.")) host.remove_prefix(2);
  const std::string_view suffix = pattern_host.substr(2);
  if (host == suffix) return true;
  // The dot before the suffix must be present, or "*.a.com" would also cover "ba.com".
  return host.size() > suffix.size() && host.ends_with(suffix) && host[host.size() - suffix.size() - 1] == '.';
}

std::vector<std::string> restrict_host_pattern(std::string_view pattern, std::span<const std::string> sites) {
  if (pattern == "<all_urls>") pattern = "*://*/*";
  std::vector<std::string> narrowed;
  const std::size_t separator = pattern.find("://");
  if (separator == std::string_view::npos) return narrowed;
  const std::string_view scheme = pattern.substr(0, separator);
  if (scheme != "https" && scheme != "http" && scheme != "*") return narrowed;
  const std::string_view rest = pattern.substr(separator + 3);
  const std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return narrowed;
  const std::string_view pattern_host = rest.substr(0, slash);
  const std::string_view path = rest.substr(slash + 1);
  for (const std::string& site : sites) {
    // A site includes its subdomains, but an IP address has none and is matched exactly.
    const std::string site_host = is_ip_address(site) ? site : "*." + site;
    std::string_view host;
    // The narrower side wins: a pattern that covers the site is cut down to the site, and a
    // pattern inside the site keeps its own host.
    if (pattern_host == "*" || host_covers(pattern_host, site_host)) {
      host = site_host;
    } else if (host_covers(site_host, pattern_host)) {
      host = pattern_host;
    } else {
      continue;
    }
    narrowed.push_back(std::string(scheme) + "://" + std::string(host) + "/" + std::string(path));
  }
  std::ranges::sort(narrowed);
  narrowed.erase(std::unique(narrowed.begin(), narrowed.end()), narrowed.end());
  return narrowed;
}

// Checks every site before changing anything, so a bad site leaves the manifest as it was. After a
// later error, lists handled earlier are already rewritten.
std::expected<void, std::string> restrict_site_access(JsonValue& manifest, std::span<const std::string> sites) {
  for (const std::string& site : sites) {
    if (!is_valid_site(site)) return std::unexpected(std::string(kInvalidSite));
  }
  Json& object = json_of(manifest);
  if (!object.is_object()) return {};
  for (const std::string_view name : kPermissionMembers) {
    const auto found = object.find(name);
    if (found == object.end() || !found->is_array()) continue;
    // Builds the new list aside, because `found` is still being read while the entries are
    // narrowed.
    Json rewritten = Json::array();
    for (const Json& entry : *found) {
      if (!entry.is_string()) return std::unexpected(std::string(kInvalidPermission));
      const std::string& text = entry.get_ref<const std::string&>();
      if (is_host_pattern(text)) {
        for (std::string& pattern : restrict_host_pattern(text, sites)) rewritten.push_back(std::move(pattern));
      } else if (text == "declarativeNetRequest") {
        rewritten.push_back("declarativeNetRequestWithHostAccess");
      } else if (text != "activeTab") {
        rewritten.push_back(text);
      }
    }
    *found = std::move(rewritten);
  }
  const auto scripts = object.find("content_scripts");
  if (scripts == object.end() || !scripts->is_array()) return {};
  Json kept = Json::array();
  for (Json& script : *scripts) {
    const Json* matches = member(script, "matches");
    // A script without a list of matches stops the work, whereas a match that is not a string is
    // merely skipped.
    if (matches == nullptr || !matches->is_array()) return std::unexpected(std::string(kMissingScriptMatches));
    Json narrowed = Json::array();
    for (const Json& match : *matches) {
      if (!match.is_string()) continue;
      for (std::string& pattern : restrict_host_pattern(match.get_ref<const std::string&>(), sites)) {
        narrowed.push_back(std::move(pattern));
      }
    }
    // A script with no match left is dropped whole instead of staying with an empty list.
    if (narrowed.empty()) continue;
    // `matches` points into this script, so it must not be used once the member is replaced.
    script["matches"] = std::move(narrowed);
    kept.push_back(std::move(script));
  }
  *scripts = std::move(kept);
  return {};
}

}  // namespace nomvel::webext
