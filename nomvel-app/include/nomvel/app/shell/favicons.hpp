#pragma once
// Which cached site icon a tab or an address wears. The chrome keeps the rasters by a short key; the shell only
// names the key, trying the page's origin key, then its origin, then the origin with "www." added or removed. A tab
// keeps the icon it had while it moves between pages of the same host until the refresh for the new page settles.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "nomvel/app/shell/shell_tables.hpp"
#include "nomvel/core/ids.hpp"
#include "nomvel/core/items.hpp"
#include "nomvel/ipc/tab.hpp"

namespace nomvel::url {
class Url;
}  // namespace nomvel::url

namespace nomvel::app {

struct StoredIcon;
struct FaviconSiteContext;

using ipc::IconRef;
using ipc::IconSurface;

// The favicon cache the shell consults: which keys have rasters, their revisions and their delivery to the surfaces.
class FaviconCache {
 public:
  virtual ~FaviconCache() = default;
  // Answers only for the profile of the focused window, and notes that the surface needs the raster.
  virtual std::optional<IconRef> lookup_favicon(IconSurface surface, core::ids::ProfileId profile,
                                                std::string_view key) = 0;
  // True while the item's current site has neither a completed favicon refresh nor an expired grace period.
  virtual bool favicon_context_unsettled(core::ids::ItemId item) = 0;
  // Sends the deliveries that lookups queued.
  virtual void flush_favicon_deliveries() = 0;
  // False when the icon was not kept.
  virtual bool store_site_icon(core::ids::ProfileId profile, std::string_view origin, const StoredIcon& icon) = 0;
  // An icon read back from storage: kept like a fetched one, but not written again.
  virtual bool adopt_stored_site_icon(core::ids::ProfileId profile, std::string_view origin, const StoredIcon& icon) {
    return store_site_icon(profile, origin, icon);
  }
  // A raster read back from storage under its own key (an origin or a page key); false when it was not kept.
  virtual bool adopt_stored_raster(core::ids::ProfileId profile, std::string_view key, const StoredIcon& icon) = 0;
  // The icon a page-icon probe found for the page of that context.
  virtual bool store_page_icon(const FaviconSiteContext& context, const StoredIcon& icon) = 0;
  virtual void refresh_favicon_state(core::ids::ItemId item) = 0;
  // A surface that loaded again holds none of the rasters sent to it before: each is sent again when next referenced.
  virtual void forget_surface_sent(IconSurface surface) = 0;
};

// Above this many records, an insertion first drops the records of tabs that no longer exist.
inline constexpr std::size_t kStickyFaviconBound = 1'023;

struct StickyFavicon {
  core::ids::ProfileId profile;
  std::string host_key;
  std::string origin;
  friend bool operator==(const StickyFavicon&, const StickyFavicon&) = default;
};
using StickyFavicons = std::unordered_map<core::ids::ItemId, StickyFavicon>;

// The host of an http(s) URL's origin, trailing dots removed, lower-cased, and a domain name in its Unicode form when
// that converts without error; nothing for a URL without an origin.
std::optional<std::string> favicon_host_key(const url::Url& url);
// The host with "www." removed (when the rest has a dot) or added (when the host has a dot); nothing for an IP
// address, a bracketed host or a name without a dot.
std::optional<std::string> www_variant_of_host(std::string_view host);

// An entry of a favicon lookup: a site's host, and the address it was seen at when one is known.
struct FaviconOriginEntry {
  std::string host;
  std::optional<std::string> address;
};

// The site addresses to look up for the entries without an address of their own: "https://{host}/" then
// "https://www.{host}/" for each, in entry order, the host as it stands (the lookup parses what it gets). Lazy: the
// entries must outlive it.
class CandidateSiteAddresses {
 public:
  explicit CandidateSiteAddresses(std::span<const FaviconOriginEntry> entries) : entries_(entries) {}
  std::optional<std::string> next();

 private:
  std::span<const FaviconOriginEntry> entries_;
  std::size_t at_ = 0;
  bool www_next_ = false;
};
CandidateSiteAddresses candidate_site_addresses(std::span<const FaviconOriginEntry> entries);
std::vector<std::string> collect_candidate_site_addresses(std::span<const FaviconOriginEntry> entries);

std::optional<IconRef> favicon_for_url(FaviconCache& cache, IconSurface surface, core::ids::ProfileId profile,
                                       const url::Url& url);
std::optional<IconRef> favicon_for_url_text(FaviconCache& cache, IconSurface surface, core::ids::ProfileId profile,
                                            std::string_view text);
std::optional<IconRef> favicon_for_item(FaviconCache& cache, IconSurface surface, const core::Item& item,
                                        std::optional<core::ids::ProfileId> profile);
// The icon of a tab for its view, keeping the sticky record up to date.
std::optional<IconRef> tab_favicon(StickyFavicons& sticky, FaviconCache& cache, const ShellTables& shell,
                                   core::ids::ItemId id, const core::Item& item,
                                   std::optional<core::ids::ProfileId> profile);

}  // namespace nomvel::app
