#include "nomvel/app/shell/favicons.hpp"

#include <iterator>

#include "nomvel/app/shell/selection.hpp"
#include "nomvel/core/site_icons.hpp"
#include "nomvel/core/utf8.hpp"
#include "nomvel/url/url.hpp"

namespace nomvel::app {

using core::ids::ItemId;
using core::ids::ProfileId;

namespace {

// Looks at the first character alone, which rules out bracketed IPv6 hosts. An IPv4 address
// passes, so callers that need a real domain check host_kind() too.
bool is_domain_host(std::string_view host) { return !host.empty() && host.front() != '['; }

const url::Url* item_url(const core::Item& item) {
  const auto* tab = std::get_if<core::Tab>(&item.kind);
  return tab && tab->url ? &*tab->url : nullptr;
}

}  // namespace

// Scheme and port are not part of the key, and letter case and trailing dots make no difference:
// "Example.com." and "example.com" share one. A domain is given in Unicode where the conversion
// succeeds, otherwise in lowered form.
std::optional<std::string> favicon_host_key(const url::Url& url) {
  const auto origin = http_origin_text(url);
  if (!origin) return std::nullopt;
  const auto parsed = url::parse(*origin);
  if (!parsed) return std::nullopt;
  std::string_view host = parsed->host();
  while (!host.empty() && host.back() == '.') host.remove_suffix(1);
  std::string lowered = core::utf8::ascii_lower(host);
  if (parsed->host_kind() == url::HostKind::Domain && is_domain_host(lowered)) {
    if (auto unicode = url::domain_to_unicode(lowered)) return unicode;
  }
  return lowered;
}

std::optional<std::string> www_variant_of_host(std::string_view host) {
  constexpr std::string_view kWww = "www.";
  if (!is_domain_host(host)) return std::nullopt;
  if (host.starts_with(kWww)) {
    const std::string_view rest = host.substr(kWww.size());
    if (rest.find('.') == std::string_view::npos) return std::nullopt;
    return std::string(rest);
  }
  if (host.find('.') == std::string_view::npos) return std::nullopt;
  return std::string(kWww) + std::string(host);
}

std::optional<std::string> CandidateSiteAddresses::next() {
  while (at_ < entries_.size() && entries_[at_].address) ++at_;
  if (at_ == entries_.size()) return std::nullopt;
  const std::string& host = entries_[at_].host;
  if (!www_next_) {
    www_next_ = true;
    return "https://" + host + "/";
  }
  www_next_ = false;
  ++at_;
  return "https://www." + host + "/";
}

CandidateSiteAddresses candidate_site_addresses(std::span<const FaviconOriginEntry> entries) {
  return CandidateSiteAddresses(entries);
}

std::vector<std::string> collect_candidate_site_addresses(std::span<const FaviconOriginEntry> entries) {
  std::vector<std::string> out;
  auto sequence = candidate_site_addresses(entries);
  while (auto address = sequence.next()) out.push_back(std::move(*address));
  return out;
}

std::optional<IconRef> favicon_for_url(FaviconCache& cache, IconSurface surface, ProfileId profile,
                                       const url::Url& url) {
  if (const auto key = core::origin_key_of_url(url)) {
    if (auto found = cache.lookup_favicon(surface, profile, *key)) return found;
  }
  const auto origin = http_origin_text(url);
  if (!origin) return std::nullopt;
  return cache.lookup_favicon(surface, profile, *origin);
}

std::optional<IconRef> favicon_for_url_text(FaviconCache& cache, IconSurface surface, ProfileId profile,
                                            std::string_view text) {
  const auto parsed = url::parse(text);
  if (!parsed) return std::nullopt;
  return favicon_for_url(cache, surface, profile, *parsed);
}

std::optional<IconRef> favicon_for_item(FaviconCache& cache, IconSurface surface, const core::Item& item,
                                        std::optional<ProfileId> profile) {
  const url::Url* url = item_url(item);
  if (url == nullptr) return std::nullopt;
  const auto origin = http_origin_text(*url);
  if (!origin || !profile) return std::nullopt;
  if (auto found = favicon_for_url(cache, surface, *profile, *url)) return found;

  const auto reparsed = url::parse(*origin);
  if (!reparsed || reparsed->host_kind() != url::HostKind::Domain) return std::nullopt;
  const auto variant = www_variant_of_host(core::utf8::ascii_lower(reparsed->host()));
  if (!variant) return std::nullopt;
  std::string text = std::string(reparsed->scheme()) + "://" + *variant;
  if (const auto port = reparsed->port()) text += ":" + std::to_string(*port);
  const auto moved = url::parse(text);
  if (!moved || moved->host_kind() != url::HostKind::Domain) return std::nullopt;
  return cache.lookup_favicon(surface, *profile, moved->origin());
}

std::optional<IconRef> tab_favicon(StickyFavicons& sticky, FaviconCache& cache, const ShellTables& shell, ItemId id,
                                   const core::Item& item, std::optional<ProfileId> profile) {
  const auto* tab = std::get_if<core::Tab>(&item.kind);
  // Returns before the memory is touched, so the remembered icon outlives the failure.
  if (tab && tab->failure && tab->failure->covers_page) return std::nullopt;
  auto candidate = favicon_for_item(cache, IconSurface::Chrome, item, profile);
  if (!profile) return std::nullopt;
  const url::Url* url = item_url(item);
  const auto host_key = url ? favicon_host_key(*url) : std::nullopt;

  if (candidate) {
    if (host_key) {
      if (sticky.size() > kStickyFaviconBound) {
        std::erase_if(sticky, [&](const auto& entry) { return core::items_get(shell.items, entry.first) == nullptr; });
      }
      sticky[id] = StickyFavicon{*profile, *host_key, candidate->origin};
    }
    return candidate;
  }
  const auto kept = sticky.find(id);
  if (host_key && kept != sticky.end() && kept->second.profile == *profile && kept->second.host_key == *host_key &&
      cache.favicon_context_unsettled(id)) {
    if (auto again = cache.lookup_favicon(IconSurface::Chrome, *profile, kept->second.origin)) return again;
  }
  // The host or profile changed, the context settled or the icon is gone; dropping the entry keeps
  // it from coming back later.
  if (kept != sticky.end()) sticky.erase(kept);
  return std::nullopt;
}

}  // namespace nomvel::app
