/*
 * Lets a test preload icons with cache(), run code that takes a FaviconCache, then read back what
 * that code asked for. Lookups and site-icon stores share the icons map, so a kept site icon is
 * found by a later lookup for the focused profile. Setting keep_stored to false makes the stores
 * refuse while still logging each attempt.
 */
#pragma once
// A favicon cache that holds icons by (profile, key), answers only for the focused profile as the real one does,
// and records every lookup, store and flush.

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "nomvel/app/ports/app_store_port.hpp"
#include "nomvel/app/shell/favicon_probe.hpp"
#include "nomvel/app/shell/favicons.hpp"

namespace nomvel::app::test_support {

struct RecordingFaviconCache : FaviconCache {
  std::optional<IconRef> lookup_favicon(IconSurface, core::ids::ProfileId profile, std::string_view key) override {
    // Logged before the profile check, so refused and missed lookups are recorded too.
    lookups.emplace_back(key);
    if (profile != focused_profile) return std::nullopt;
    const auto found = icons.find({profile, std::string(key)});
    if (found == icons.end()) return std::nullopt;
    return IconRef{found->first.second, found->second};
  }
  bool favicon_context_unsettled(core::ids::ItemId item) override { return unsettled.contains(item); }
  void flush_favicon_deliveries() override { ++flushes; }
  bool store_site_icon(core::ids::ProfileId profile, std::string_view origin, const StoredIcon&) override {
    stored.emplace_back(origin);
    if (!keep_stored) return false;
    // The fixed revision "stored" replaces any earlier one, which tells a stored icon from one
    // preloaded as "r1".
    icons[{profile, std::string(origin)}] = "stored";
    return true;
  }

  bool adopt_stored_raster(core::ids::ProfileId profile, std::string_view key, const StoredIcon& icon) override {
    // Adoption shares the site-icon path, so it also appears in stored and obeys keep_stored.
    return store_site_icon(profile, key, icon);
  }
  bool store_page_icon(const FaviconSiteContext& context, const StoredIcon&) override {
    // Only logged: the icon does not enter the map, so no lookup will find it.
    stored.push_back(context.origin_key);
    return keep_stored;
  }
  void refresh_favicon_state(core::ids::ItemId item) override { refreshed.push_back(item); }
  void forget_surface_sent(IconSurface surface) override { forgotten_surfaces.push_back(surface); }

  void cache(core::ids::ProfileId profile, std::string key, std::string revision = "r1") {
    icons[{profile, std::move(key)}] = std::move(revision);
  }

  core::ids::ProfileId focused_profile;
  std::map<std::pair<core::ids::ProfileId, std::string>, std::string> icons;  // key → revision
  std::set<core::ids::ItemId> unsettled;
  bool keep_stored = true;
  std::vector<std::string> lookups;
  std::vector<std::string> stored;
  std::vector<core::ids::ItemId> refreshed;
  int flushes = 0;
  std::vector<IconSurface> forgotten_surfaces;
};

}  // namespace nomvel::app::test_support
