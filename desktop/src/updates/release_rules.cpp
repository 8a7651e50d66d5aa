/*
 * Decides which feed addresses, download addresses and versions the updater accepts.
 * configure_updates stores a key and endpoints that passed parse_update_endpoint, and the owner
 * and repository pairs taken from them later limit what is_expected_download_location allows. Both
 * address checks share release_host_segments and compare whole path segments. is_newer_version
 * orders versions by their three numbers and then by pre-release.
 */
#include <algorithm>
#include <charconv>
#include <nlohmann/json.hpp>
#include <ranges>

#include "nomvel/desktop/updater.hpp"
#include "nomvel/url/url.hpp"
#include "white_space.hpp"

namespace nomvel::desktop {

namespace release_rules {

// The path of a release-host URL split at "/", or none for anything that is not a plain https URL on that host.
std::optional<std::vector<std::string_view>> release_host_segments(const url::Url& url) {
  if (url.scheme() != "https" || url.host() != kReleaseHost || !url.username().empty() || !url.password().empty() ||
      url.port() || url.query() || url.fragment() || url.has_opaque_path()) {
    return std::nullopt;
  }
  std::string_view path = url.path();
  if (!path.starts_with('/')) return std::nullopt;
  path.remove_prefix(1);
  // The segments are views into the URL's path, so url must outlive them. A trailing slash adds an
  // empty segment, which makes the callers' exact count of six fail.
  std::vector<std::string_view> segments;
  for (const auto part : std::views::split(path, '/')) segments.emplace_back(part.begin(), part.end());
  return segments;
}

bool blank_text(std::string_view text) { return update_text::trim_start(text).empty(); }

// pre holds views into the text given to parse_version, which must outlive the Version.
struct Version {
  std::uint64_t core[3] = {0, 0, 0};
  std::vector<std::string_view> pre;
};

std::optional<Version> parse_version(std::string_view text) {
  if (text.starts_with('v')) text.remove_prefix(1);
  // Build metadata goes first, so a dash inside it starts no pre-release: "1.2.3+a-b" is plain
  // 1.2.3.
  if (const auto plus = text.find('+'); plus != std::string_view::npos) text = text.substr(0, plus);
  std::string_view pre;
  if (const auto dash = text.find('-'); dash != std::string_view::npos) {
    pre = text.substr(dash + 1);
    text = text.substr(0, dash);
    if (pre.empty()) return std::nullopt;
  }
  Version version;
  for (int i = 0; i < 3; ++i) {
    const auto dot = text.find('.');
    const auto part = text.substr(0, dot);
    // "0" is a valid part, while an empty one or "01" is refused.
    if (part.empty() || (part.size() > 1 && part.front() == '0')) return std::nullopt;
    const auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), version.core[i]);
    // Refuses a number too large for 64 bits and one with trailing characters, such as "3x".
    if (error != std::errc{} || end != part.data() + part.size()) return std::nullopt;
    if ((i < 2) != (dot != std::string_view::npos)) return std::nullopt;
    text = dot == std::string_view::npos ? std::string_view{} : text.substr(dot + 1);
  }
  if (!pre.empty()) {
    for (const auto part : std::views::split(pre, '.')) {
      if (part.empty()) return std::nullopt;
      version.pre.emplace_back(part.begin(), part.end());
    }
  }
  return version;
}

bool numeric(std::string_view id) { return !id.empty() && std::ranges::all_of(id, [](char c) { return c >= '0' && c <= '9'; }); }

// Semantic-version precedence of two pre-release lists (none ranks above any).
int compare_pre(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b) {
  // With equal numbers, 1.0.0 ranks above 1.0.0-rc.1.
  if (a.empty() || b.empty()) return a.empty() == b.empty() ? 0 : (a.empty() ? 1 : -1);
  for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
    if (a[i] == b[i]) continue;
    const bool na = numeric(a[i]), nb = numeric(b[i]);
    // Comparing length before digits orders numbers without converting them, so no size overflows:
    // rc.9 ranks below rc.10, because one digit is fewer than two.
    if (na && nb) return a[i].size() != b[i].size() ? (a[i].size() < b[i].size() ? -1 : 1) : (a[i] < b[i] ? -1 : 1);
    // A numeric identifier ranks below one with other characters.
    if (na != nb) return na ? -1 : 1;
    return a[i] < b[i] ? -1 : 1;
  }
  // When the shared identifiers are equal, the longer list ranks higher: rc is below rc.1.
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

}  // namespace release_rules

// Refusing a leading dot rules out "." and ".." as well as hidden names; slashes and percent signs
// fail the character test.
bool is_safe_release_name(std::string_view name) {
  if (name.empty() || name.size() > kReleaseNameLimit || name.front() == '.') return false;
  return std::ranges::all_of(name, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_';
  });
}

std::optional<ReleaseEndpoint> parse_update_endpoint(std::string_view text) {
  const auto url = url::parse(text);
  if (!url) return std::nullopt;
  const auto segments = release_rules::release_host_segments(*url);
  if (!segments || segments->size() != 6) return std::nullopt;
  const auto& s = *segments;
  // The accepted path is owner/repository/releases/latest/download/latest.json, with the last four
  // segments matched exactly.
  if (s[2] != "releases" || s[3] != "latest" || s[4] != "download" || s[5] != "latest.json") return std::nullopt;
  if (!is_safe_release_name(s[0]) || !is_safe_release_name(s[1])) return std::nullopt;
  return ReleaseEndpoint{std::string(s[0]), std::string(s[1])};
}

std::optional<UpdaterConfiguration> read_updater_configuration(std::string_view updater_json) {
  const auto entry = nlohmann::json::parse(updater_json, nullptr, false);
  if (!entry.is_object()) return std::nullopt;
  const auto key = entry.find("pubkey");
  if (key == entry.end() || !key->is_string() || release_rules::blank_text(key->get_ref<const std::string&>())) {
    return std::nullopt;
  }
  const auto endpoints = entry.find("endpoints");
  if (endpoints == entry.end() || !endpoints->is_array() || endpoints->empty()) return std::nullopt;
  // endpoints and pairs grow together below, so equal indexes describe the same feed.
  UpdaterConfiguration configuration{key->get<std::string>(), {}, {}};
  // One bad endpoint makes the whole list unusable: a feed the program would not trust is never silently skipped.
  for (const auto& element : *endpoints) {
    if (!element.is_string()) return std::nullopt;
    const auto& text = element.get_ref<const std::string&>();
    auto pair = parse_update_endpoint(text);
    if (!pair) return std::nullopt;
    configuration.endpoints.push_back(text);
    configuration.pairs.push_back(std::move(*pair));
  }
  return configuration;
}

// An unusable configuration leaves updates as it was. No lock is taken here, and check_steps reads
// these fields without one, so this belongs before the first check.
void configure_updates(Updates& updates, std::string_view updater_json) {
  auto configuration = read_updater_configuration(updater_json);
  if (!configuration) return;
  updates.updater_public_key = std::move(configuration->public_key);
  updates.updater_endpoints = std::move(configuration->endpoints);
  updates.updater_pairs = std::move(configuration->pairs);
}

bool is_expected_download_location(const std::vector<ReleaseEndpoint>& pairs, std::string_view text,
                                   std::string_view version) {
  const auto url = url::parse(text);
  if (!url) return false;
  const auto segments = release_rules::release_host_segments(*url);
  if (!segments || segments->size() != 6) return false;
  const auto& s = *segments;
  if (s[2] != "releases" || s[3] != "download") return false;
  // The version is matched as text, not parsed: "1.4.0" needs the segment "v1.4.0". Owner and
  // repository must then come from the same configured pair.
  if (!s[4].starts_with('v') || s[4].substr(1) != version || !is_safe_release_name(s[5])) return false;
  return std::ranges::any_of(pairs, [&](const ReleaseEndpoint& p) { return p.owner == s[0] && p.repository == s[1]; });
}

// No value means that one of the two texts is not a version, which check_steps reports as an
// error; equal versions give false. The numbers decide from left to right, so 1.10.0 is newer than
// 1.9.3.
std::optional<bool> is_newer_version(std::string_view candidate, std::string_view running) {
  const auto a = release_rules::parse_version(candidate);
  const auto b = release_rules::parse_version(running);
  if (!a || !b) return std::nullopt;
  for (int i = 0; i < 3; ++i) {
    if (a->core[i] != b->core[i]) return a->core[i] > b->core[i];
  }
  return release_rules::compare_pre(a->pre, b->pre) > 0;
}

}  // namespace nomvel::desktop
