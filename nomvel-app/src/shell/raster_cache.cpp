/*
 * Keeps icon rasters per profile in memory, as base64 text with a digest for revision, and sends
 * them to the Chrome and Panel surfaces. Looking up an icon for a surface returns just its key and
 * revision and queues the raster if that surface lacks the revision; the next flush sends the
 * queue. An icon sits under its site's origin or, where a page differs from its site, under the
 * page's own key. The host half reaches the shell state, icon store and event sink, and yields
 * nothing while there is no state.
 */
#include "nomvel/app/shell/raster_cache.hpp"

#include <algorithm>
#include <iterator>

#include "nomvel/app/ports/app_store_port.hpp"
#include "nomvel/app/ports/shell_event_sink.hpp"
#include "nomvel/app/shell/shell_thread.hpp"
#include "nomvel/app/shell/tab_icon_acquisition.hpp"
#include "nomvel/core/site_icons.hpp"
#include "nomvel/ipc/tab.hpp"

namespace nomvel::app {

using core::ids::ItemId;
using core::ids::ProfileId;

std::optional<ProfileId> ShellRasterHost::focused_profile() {
  if (state_ == nullptr) return std::nullopt;
  const ShellWindowRecord* window = focused_window_record(*state_);
  if (window == nullptr) return std::nullopt;
  return window->profile;
}

bool ShellRasterHost::profile_is_private(ProfileId profile) {
  if (state_ == nullptr) return false;
  const core::ProfileRecord* record = core::profiles_get(state_->tables.profiles, profile);
  return record != nullptr && record->kind == core::ProfileKind::Incognito;
}

AppStorePort* ShellRasterHost::favicon_store() { return state_ == nullptr ? nullptr : state_->ports.store.get(); }

void ShellRasterHost::send_favicons(const ipc::FaviconsView& view) {
  if (state_ == nullptr || !state_->ports.events) return;
  state_->ports.events->favicons(shell_event_window(*state_), view, view.surface == IconSurface::Panel);
}

bool ShellRasterHost::icon_unsettled(ItemId item) {
  return acquisition_ != nullptr && acquisition_->icon_unsettled(item);
}

std::optional<FaviconSiteContext> ShellRasterHost::current_target(ItemId item) {
  if (state_ == nullptr) return std::nullopt;
  return favicon_site_context(state_->tables, item);
}

// Replaces or adds a raster without touching the store. Digest and text are both made before any
// table changes, so a failure leaves the cache as it was.
bool RasterCache::insert_raster(ProfileId profile, std::string_view key, std::span<const std::uint8_t> pixels) {
  auto revision = core::icon_pixels_digest(pixels);
  auto text = core::encode_icon_pixels_base64(pixels);
  if (!revision || !text) return false;
  RasterKey id{profile, std::string(key)};
  // The recency scan is linear in the 512 keys; the cache's benchmark measures it on a full cache.
  if (const auto at = std::ranges::find(recency_, id); at != recency_.end()) recency_.erase(at);
  // Only inserting moves a key to the back; lookups do not, so eviction follows the last insertion
  // and not the last use.
  recency_.push_back(id);
  // With 512 rasters held, a new key makes recency_ 513 long: the front one goes, 511 stay, and
  // the insert below brings it back to 512. Replacing a held key evicts nothing, and the size
  // check keeps the key just pushed from being popped.
  while (entries_.size() >= kRasterCacheCapacity && !entries_.contains(id) && recency_.size() > 1) {
    // This must be a copy, because the pop destroys the front element while evict_raster still
    // needs its key.
    const RasterKey oldest = recency_.front();
    recency_.pop_front();
    evict_raster(oldest.profile, oldest.key);
  }
  entries_.insert_or_assign(std::move(id), Raster{std::move(*revision), std::move(*text)});
  return true;
}

// Clears what hangs on a raster, so that one inserted again later counts as unsent, unconfirmed
// and without a source. It leaves recency_ alone: both callers take the key out of there
// themselves.
void RasterCache::evict_raster(ProfileId profile, std::string_view key) {
  const RasterKey id{profile, std::string(key)};
  entries_.erase(id);
  sent_.erase(SentKey{IconSurface::Chrome, id});
  sent_.erase(SentKey{IconSurface::Panel, id});
  confirmed_.erase(id);
  sources_.erase(id);
  if (!core::url_text_has_path(key)) return;
  // For a page key, the tabs that were resolved to this page lose their resolution along with its
  // raster.
  std::erase_if(resolutions_, [&](const auto& record) {
    return record.second.profile == profile && record.second.origin_key == key;
  });
}

void RasterCache::store_raster(ProfileId profile, std::string_view key, std::span<const std::uint8_t> pixels) {
  // Only pixels of the exact raster size reach the store, and those of an Incognito profile stay
  // in memory.
  if (pixels.size() != core::kIconPixelBytes || host_.profile_is_private(profile)) return;
  if (AppStorePort* store = host_.favicon_store()) store->put_favicon(profile, key, kRasterMediaType, pixels);
}

// Removes a raster from memory and store alike. A key that is not in memory returns before the
// store is asked.
void RasterCache::forget_raster(ProfileId profile, std::string_view key) {
  const RasterKey id{profile, std::string(key)};
  if (!entries_.contains(id)) return;
  if (const auto at = std::ranges::find(recency_, id); at != recency_.end()) recency_.erase(at);
  evict_raster(profile, key);
  if (host_.profile_is_private(profile)) return;
  if (AppStorePort* store = host_.favicon_store()) store->delete_favicon(profile, key);
}

bool RasterCache::set_origin_icon(ProfileId profile, std::string_view origin, std::span<const std::uint8_t> pixels) {
  return confirm_origin_icon(profile, origin, pixels, true);
}

bool RasterCache::confirm_origin_icon(ProfileId profile, std::string_view origin, std::span<const std::uint8_t> pixels,
                                      bool store_origin) {
  const auto revision = core::icon_pixels_digest(pixels);
  if (!revision) return false;
  const RasterKey origin_id{profile, std::string(origin)};
  // Only a changed digest needs the hand-over below; setting the same icon again skips it.
  if (const auto old = entries_.find(origin_id); old != entries_.end() && old->second.revision != *revision) {
    // Open pages that wore the old site icon keep it, under their own page keys.
    if (const auto old_pixels = core::decode_icon_pixels_base64(old->second.text)) {
      std::vector<std::string> pages;
      for (const auto& [item, target] : resolutions_) {
        if (target.profile != profile || target.origin != origin) continue;
        // A resolution counts only while its tab is still on that very target; a tab that has
        // moved on would otherwise give the old icon to a page nobody shows.
        if (!core::url_text_has_path(target.origin_key) || host_.current_target(item) != target) continue;
        if (entries_.contains(RasterKey{profile, target.origin_key})) continue;
        // The keys are gathered first because insert_raster may evict a page and so erase from
        // resolutions_ during the loop. Two tabs on one page add its key once.
        if (std::ranges::find(pages, target.origin_key) == pages.end()) pages.push_back(target.origin_key);
      }
      for (const auto& page : pages) {
        if (insert_raster(profile, page, *old_pixels)) store_raster(profile, page, *old_pixels);
      }
    }
  }
  // The origin goes in after the pages, so their inserts cannot push the new site icon out again.
  if (!insert_raster(profile, origin, pixels)) return false;
  // Confirmed only after a successful insert, and eviction removes the mark, so a confirmed origin
  // has a raster in entries_.
  confirmed_.insert(origin_id);
  if (store_origin) store_raster(profile, origin, pixels);
  return true;
}

bool RasterCache::raster_has_source(ProfileId profile, std::string_view key, std::string_view url) const {
  const RasterKey id{profile, std::string(key)};
  if (!entries_.contains(id)) return false;
  const auto found = sources_.find(id);
  return found != sources_.end() && found->second == url;
}

// The raster has to be inserted first: a source for a key that is not held is dropped silently.
void RasterCache::set_raster_source(ProfileId profile, std::string_view key, std::string url) {
  RasterKey id{profile, std::string(key)};
  if (entries_.contains(id)) sources_.insert_or_assign(std::move(id), std::move(url));
}

bool RasterCache::origin_confirmed(ProfileId profile, std::string_view origin) const {
  return confirmed_.contains(RasterKey{profile, std::string(origin)});
}

std::optional<std::string> RasterCache::cached_revision(ProfileId profile, std::string_view key) const {
  const auto found = entries_.find(RasterKey{profile, std::string(key)});
  if (found == entries_.end()) return std::nullopt;
  return found->second.revision;
}

// Answers only for the focused profile. The raster itself is not sent here but queued, at most
// once per surface and key, until flush_favicon_announcements runs.
std::optional<IconRef> RasterCache::reference_icon(IconSurface surface, ProfileId profile, std::string_view key) {
  if (host_.focused_profile() != profile) return std::nullopt;
  // This comes before the look into sent_, since a profile switch clears the surface's sent
  // revisions and the raster then has to be queued again.
  switch_surface_profile(surface, profile);
  RasterKey id{profile, std::string(key)};
  const auto found = entries_.find(id);
  if (found == entries_.end()) return std::nullopt;
  IconRef ref{id.key, found->second.revision};
  SentKey sent_key{surface, std::move(id)};
  const auto sent = sent_.find(sent_key);
  const bool needed = sent == sent_.end() || sent->second != ref.revision;
  if (needed && std::ranges::find(pending_, sent_key) == pending_.end()) pending_.push_back(std::move(sent_key));
  return ref;
}

void RasterCache::send_empty(IconSurface surface, ProfileId profile) {
  ipc::FaviconsView view;
  view.surface = surface;
  view.profile_id = profile.to_string();
  host_.send_favicons(view);
}

void RasterCache::flush_favicon_announcements() {
  std::vector<SentKey> pending = std::exchange(pending_, {});
  if (pending.empty()) {
    // A tab refresh with nothing to send still tells chrome when the focused window now shows another profile.
    announce_chrome_profile();
    return;
  }
  const auto focused = host_.focused_profile();
  // Rasters are gathered so that each surface gets one view with all its entries instead of one
  // view per icon.
  std::map<std::pair<IconSurface, ProfileId>, std::vector<ipc::FaviconEntry>> groups;
  for (auto& entry : pending) {
    const RasterKey& id = entry.second;
    // Entries queued for a profile that has since lost the focus are dropped unmarked, so a later
    // reference queues them again.
    if (focused != id.profile) continue;
    const auto cached = entries_.find(id);
    if (cached == entries_.end()) continue;
    std::string& sent = sent_[entry];
    if (sent == cached->second.revision) continue;
    // The text was made by the encoder, so the entry is always taken; a refusal would drop only this raster.
    auto made = ipc::favicon_entry(id.key, cached->second.revision, cached->second.text);
    if (!made) continue;
    // Marked only once the entry is built; a refused one stays needed at the next reference.
    sent = cached->second.revision;
    groups[{entry.first, id.profile}].push_back(std::move(*made));
  }
  for (auto& [group, entries] : groups) {
    // Recorded before the closing announce_chrome_profile call, which then sends no extra empty
    // view when Chrome has just received entries for this profile.
    announced_.insert_or_assign(group.first, group.second);
    ipc::FaviconsView view;
    view.surface = group.first;
    view.profile_id = group.second.to_string();
    view.entries = std::move(entries);
    host_.send_favicons(view);
  }
  announce_chrome_profile();
}

void RasterCache::announce_chrome_profile() {
  const auto focused = host_.focused_profile();
  if (!focused) return;
  const auto announced = announced_.find(IconSurface::Chrome);
  if (announced != announced_.end() && announced->second == *focused) return;
  announced_.insert_or_assign(IconSurface::Chrome, *focused);
  send_empty(IconSurface::Chrome, *focused);
}

// Does nothing while the surface stays on its profile. On first use or a change, it forgets what
// was sent, drops queued rasters of other profiles and sends an empty view for the new profile.
void RasterCache::switch_surface_profile(IconSurface surface, ProfileId profile) {
  const auto [at, inserted] = surface_profiles_.try_emplace(surface, profile);
  if (!inserted) {
    if (at->second == profile) return;
    at->second = profile;
  }
  forget_surface_sent(surface);
  std::erase_if(pending_,
                [&](const SentKey& entry) { return entry.first == surface && entry.second.profile != profile; });
  send_empty(surface, profile);
}

void RasterCache::forget_surface_sent(IconSurface surface) {
  std::erase_if(sent_, [&](const auto& record) { return record.first.first == surface; });
  announced_.erase(surface);
}

void RasterCache::record_icon_resolution(ItemId item, const FaviconSiteContext& target) {
  // Pruning waits for the threshold, as it asks the host about every tab. Tabs that still have a
  // target stay, so the table can grow past it.
  if (resolutions_.size() >= kIconResolutionPruneAt) {
    std::erase_if(resolutions_, [&](const auto& record) { return !host_.current_target(record.first); });
  }
  resolutions_.insert_or_assign(item, target);
}

void RasterCache::forget_icon_resolution(ItemId item) { resolutions_.erase(item); }

std::optional<FaviconSiteContext> RasterCache::icon_resolution(ItemId item) const {
  const auto found = resolutions_.find(item);
  if (found == resolutions_.end()) return std::nullopt;
  return found->second;
}

bool RasterCache::favicon_context_unsettled(ItemId item) { return host_.icon_unsettled(item); }

bool RasterCache::store_site_icon(ProfileId profile, std::string_view origin, const StoredIcon& icon) {
  return set_origin_icon(profile, origin, icon.pixels);
}

// Writing it back would only stamp a stored icon fresh again, so that it would never be fetched anew.
bool RasterCache::adopt_stored_site_icon(ProfileId profile, std::string_view origin, const StoredIcon& icon) {
  return confirm_origin_icon(profile, origin, icon.pixels, false);
}

// Goes straight to insert_raster, so nothing is written back and the key does not become a
// confirmed origin.
bool RasterCache::adopt_stored_raster(ProfileId profile, std::string_view key, const StoredIcon& icon) {
  return insert_raster(profile, key, icon.pixels);
}

// The first icon seen for an unconfirmed site becomes the site's icon, even when a page brings it.
// Say /a brings X: X goes under the origin. If /b then brings Y, Y is kept under /b alone; if /b
// later brings X, its own raster is dropped again.
bool RasterCache::store_page_icon(const FaviconSiteContext& context, const StoredIcon& icon) {
  const auto revision = core::icon_pixels_digest(icon.pixels);
  if (!revision) return false;
  const bool has_page = core::url_text_has_path(context.origin_key);
  if (origin_confirmed(context.profile, context.origin)) {
    if (cached_revision(context.profile, context.origin) == revision) {
      // The page wears its site's icon: it keeps none of its own.
      if (has_page) forget_raster(context.profile, context.origin_key);
      return true;
    }
    if (has_page) {
      if (!insert_raster(context.profile, context.origin_key, icon.pixels)) return false;
      store_raster(context.profile, context.origin_key, icon.pixels);
      return true;
    }
  }
  // Reached when the origin is unconfirmed, or when the address has no path and so speaks for the
  // site itself.
  if (has_page) forget_raster(context.profile, context.origin_key);
  return set_origin_icon(context.profile, context.origin, icon.pixels);
}

// The tab's icon search takes the worker's answer right after the probe queue and refreshes the tab itself.
void RasterCache::refresh_favicon_state(ItemId) {}

}  // namespace nomvel::app
