#pragma once
// The shell's site-icon rasters: every icon is exactly 32 by 32 RGBA pixels held in memory, named by a key (a site's
// origin, or one page of it that wears an icon of its own) and a revision (the digest of its pixels). Views carry
// only the key and revision; the pixels reach each surface once per revision in a favicons event, for the profile of
// the focused window. At most 512 rasters are held; the one inserted or refreshed longest ago goes first.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "nomvel/app/shell/favicon_probe.hpp"
#include "nomvel/app/shell/favicons.hpp"
#include "nomvel/core/ids.hpp"

namespace nomvel::ipc {
struct FaviconsView;
}  // namespace nomvel::ipc

namespace nomvel::app {

inline constexpr std::size_t kRasterCacheCapacity = 512;
inline constexpr std::string_view kRasterMediaType = "application/x-nomvel-rgba32";

// What the cache needs of the shell around it.
class RasterCacheHost {
 public:
  virtual ~RasterCacheHost() = default;
  // The profile of the focused window; nothing while no window is focused.
  virtual std::optional<core::ids::ProfileId> focused_profile() = 0;
  // True only for a known private profile: its rasters never reach storage.
  virtual bool profile_is_private(core::ids::ProfileId profile) = 0;
  // Null while there is no store.
  virtual AppStorePort* favicon_store() = 0;
  virtual void send_favicons(const ipc::FaviconsView& view) = 0;
  // The site the item shows now; nothing for an item without a profile or a web address.
  virtual std::optional<FaviconSiteContext> current_target(core::ids::ItemId item) = 0;
  // The item's icon is still being looked for its current page: neither found nor given up on.
  virtual bool icon_unsettled(core::ids::ItemId item) {
    static_cast<void>(item);
    return false;
  }
};

class TabIconAcquisition;

// The host over the shell's own state: the focused window's profile, the profile table, the store port, the event
// sink (addressed to the focused window) and the items' addresses. Until it is bound to a state it knows no focused
// window, no store and no sink, so the cache answers nothing and sends nothing.
class ShellRasterHost final : public RasterCacheHost {
 public:
  ShellRasterHost() = default;
  explicit ShellRasterHost(ShellState& state) : state_(&state) {}
  void bind(ShellState& state, TabIconAcquisition* acquisition = nullptr) {
    state_ = &state;
    acquisition_ = acquisition;
  }
  std::optional<core::ids::ProfileId> focused_profile() override;
  bool profile_is_private(core::ids::ProfileId profile) override;
  AppStorePort* favicon_store() override;
  void send_favicons(const ipc::FaviconsView& view) override;
  std::optional<FaviconSiteContext> current_target(core::ids::ItemId item) override;
  bool icon_unsettled(core::ids::ItemId item) override;

 private:
  ShellState* state_ = nullptr;
  TabIconAcquisition* acquisition_ = nullptr;
};

struct RasterKey {
  core::ids::ProfileId profile;
  std::string key;
  friend auto operator<=>(const RasterKey&, const RasterKey&) = default;
  friend bool operator==(const RasterKey&, const RasterKey&) = default;
};

// Above this many records, a new resolution record first drops those of items whose target is gone.
inline constexpr std::size_t kIconResolutionPruneAt = 256;

class RasterCache final : public FaviconCache {
 public:
  explicit RasterCache(RasterCacheHost& host) : host_(host) {}

  // False, changing nothing, unless the pixels are exactly 4,096 bytes. A key not yet held evicts the oldest while
  // 512 or more are held; a key already held is refreshed in place.
  bool insert_raster(core::ids::ProfileId profile, std::string_view key, std::span<const std::uint8_t> pixels);
  // The raster with what was sent of it, its confirmation, its source and, for a page key, the resolutions of items
  // that showed that page.
  void evict_raster(core::ids::ProfileId profile, std::string_view key);
  // Hands the pixels to storage unless the profile is private; nobody waits for the answer.
  void store_raster(core::ids::ProfileId profile, std::string_view key, std::span<const std::uint8_t> pixels);
  // Only a held key: evicted, and deleted from storage unless the profile is private.
  void forget_raster(core::ids::ProfileId profile, std::string_view key);
  // Makes the pixels the site's confirmed icon; open pages that showed the old one keep it under their page keys.
  bool set_origin_icon(core::ids::ProfileId profile, std::string_view origin, std::span<const std::uint8_t> pixels);
  bool raster_has_source(core::ids::ProfileId profile, std::string_view key, std::string_view url) const;
  // Ignored for a key not held.
  void set_raster_source(core::ids::ProfileId profile, std::string_view key, std::string url);
  bool origin_confirmed(core::ids::ProfileId profile, std::string_view origin) const;
  std::optional<std::string> cached_revision(core::ids::ProfileId profile, std::string_view key) const;
  std::size_t size() const { return entries_.size(); }

  // The icon for the surface, queued for sending when the surface lacks this revision; nothing unless the profile is
  // the focused window's and the key is held.
  std::optional<IconRef> reference_icon(IconSurface surface, core::ids::ProfileId profile, std::string_view key);
  // Sends what referencing queued, one event per surface and profile, then announces the chrome's profile.
  void flush_favicon_announcements();
  // Tells the chrome, with an empty event, when the focused window's profile is not the one it was last told.
  void announce_chrome_profile();
  // A surface switched to another profile drops what it was sent and what was queued for it under other profiles,
  // and is told with an empty event.
  void switch_surface_profile(IconSurface surface, core::ids::ProfileId profile);

  // Which target each item's icon was last resolved for.
  void record_icon_resolution(core::ids::ItemId item, const FaviconSiteContext& target);
  void forget_icon_resolution(core::ids::ItemId item);
  std::optional<FaviconSiteContext> icon_resolution(core::ids::ItemId item) const;

  // ---- FaviconCache ----
  std::optional<IconRef> lookup_favicon(IconSurface surface, core::ids::ProfileId profile,
                                        std::string_view key) override {
    return reference_icon(surface, profile, key);
  }
  bool favicon_context_unsettled(core::ids::ItemId item) override;
  void flush_favicon_deliveries() override { flush_favicon_announcements(); }
  bool store_site_icon(core::ids::ProfileId profile, std::string_view origin, const StoredIcon& icon) override;
  bool adopt_stored_site_icon(core::ids::ProfileId profile, std::string_view origin, const StoredIcon& icon) override;
  bool adopt_stored_raster(core::ids::ProfileId profile, std::string_view key, const StoredIcon& icon) override;
  bool store_page_icon(const FaviconSiteContext& context, const StoredIcon& icon) override;
  void refresh_favicon_state(core::ids::ItemId item) override;
  void forget_surface_sent(IconSurface surface) override;

 private:
  struct Raster {
    std::string revision;
    std::string text;  // canonical base64 of the pixels
  };
  using SentKey = std::pair<IconSurface, RasterKey>;

  void send_empty(IconSurface surface, core::ids::ProfileId profile);
  bool confirm_origin_icon(core::ids::ProfileId profile, std::string_view origin, std::span<const std::uint8_t> pixels,
                           bool store_origin);

  RasterCacheHost& host_;
  std::map<RasterKey, Raster> entries_;
  std::deque<RasterKey> recency_;  // oldest first, each key once
  std::set<RasterKey> confirmed_;
  std::map<RasterKey, std::string> sources_;
  std::map<core::ids::ItemId, FaviconSiteContext> resolutions_;
  std::map<SentKey, std::string> sent_;
  std::map<IconSurface, core::ids::ProfileId> surface_profiles_;
  std::map<IconSurface, core::ids::ProfileId> announced_;
  std::vector<SentKey> pending_;
};

}  // namespace nomvel::app
