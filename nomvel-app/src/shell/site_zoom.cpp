/*
 * Remembers a zoom percent per profile and site and brings the tabs' native zoom to it. A step or
 * re-application posts a numbered request to the engine and stays in pending_ until
 * settle_native_zoom gets the same number back; a gesture arrives already carried out and needs no
 * request. Either way the tab's factor is updated, the site's level may be saved, and live tabs of
 * that site follow it. A site without a level takes default_percent_. Levels load on first use;
 * private profiles keep theirs in memory alone.
 */
#include "nomvel/app/shell/site_zoom.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <variant>

#include "nomvel/app/ports/app_store_port.hpp"
#include "nomvel/app/ports/engine_port.hpp"
#include "nomvel/app/shell/dispatch_state.hpp"
#include "nomvel/app/shell/projections.hpp"
#include "nomvel/core/registrable_domain.hpp"

namespace nomvel::app {

namespace {

using core::ids::ItemId;
using core::ids::ProfileId;

constexpr std::string_view kZoomNotSavedLine = "store: site zoom level was not saved";
// The smallest step between two doubles near 1: an engine that applied the factor answers it back exactly.
constexpr double kZoomSettleExact = std::numeric_limits<double>::epsilon();

bool zoom_factor_is_sound(double factor) {
  return std::isfinite(factor) && factor >= kZoomFactorMin && factor <= kZoomFactorMax;
}

bool site_zoom_key_is_valid(std::string_view site) { return !site.empty() && site.size() <= kSiteZoomKeyMaxBytes; }

// Drops the sites with the oldest update until the map holds no more than memory allows; among equal times the
// first by key goes.
void evict_oldest_site_zoom(SiteZoomMap& levels) {
  while (levels.size() > kSiteZoomMemoryMax) {
    const auto oldest = std::min_element(levels.begin(), levels.end(), [](const auto& a, const auto& b) {
      return a.second.updated_at < b.second.updated_at;
    });
    levels.erase(oldest);
  }
}

std::uint16_t site_zoom_percent_of(double factor) { return static_cast<std::uint16_t>(zoom_percent(factor)); }

ipc::zoom::ZoomResponse zoom_error_response(ipc::zoom::ZoomError error) {
  return ipc::zoom::zoom_response::Error{error};
}

}  // namespace

SiteZoom::SiteZoom(AppStorePort& store, EnginePort& engine, SiteZoomTabs& tabs, std::uint16_t default_percent)
    : store_(store), engine_(engine), tabs_(tabs), default_percent_(default_percent) {}

// Tabs whose site has no level follow the new default, while the others find their target
// unchanged. With the default going from 100 to 110, a tab on a site without a level is asked for
// 1.1 and one on a site saved at 125 stays at 1.25.
void SiteZoom::set_default_percent(std::uint16_t percent) {
  default_percent_ = percent;
  for (const ItemId tab : tabs_.live_tabs()) reapply_site_zoom(tab);
}

// The first use of a profile fills its cached map, from the store unless the profile is private.
// The reference returned is the live map that saving and forgetting change in place, or unlisted_
// when the store could not list.
SiteZoomMap& SiteZoom::levels_of(ProfileId profile) {
  const auto found = levels_.find(profile);
  if (found != levels_.end()) return found->second;
  SiteZoomMap levels;
  if (!tabs_.is_private_profile(profile)) {
    auto stored = store_.list_site_zoom_levels(profile);
    // A listing that failed is not kept as "no levels": the next use asks the store again, and what was saved in
    // between is in that listing.
    if (!stored) {
      // One scratch map serves every profile whose listing failed, so it is emptied each time; a
      // level put there by an earlier save would otherwise show up for another profile.
      unlisted_.clear();
      return unlisted_;
    }
    for (auto& entry : *stored) {
      // A stored row outside the limits is skipped, not clamped, so its site falls back to the
      // default percent.
      if (!site_zoom_key_is_valid(entry.site) || entry.percent < kMinZoomPercent || entry.percent > kMaxZoomPercent) continue;
      levels.insert_or_assign(std::move(entry.site), SiteZoomLevel{entry.updated_at, entry.percent});
    }
    evict_oldest_site_zoom(levels);
  }
  return levels_.emplace(profile, std::move(levels)).first->second;
}

const SiteZoomMap& SiteZoom::site_zoom_levels(ProfileId profile) { return levels_of(profile); }

std::uint16_t SiteZoom::site_zoom_percent(ProfileId profile, const std::optional<std::string>& site) {
  if (!site) return default_percent_;
  const auto& levels = levels_of(profile);
  const auto found = levels.find(*site);
  return found == levels.end() ? default_percent_ : found->second.percent;
}

std::optional<SiteZoomKey> SiteZoom::site_zoom_key_of_tab(ItemId tab) {
  const auto address = tabs_.address_of_tab(tab);
  if (!address) return std::nullopt;
  const auto profile = tabs_.profile_of_tab(tab);
  if (!profile) return std::nullopt;
  auto site = core::site_host_of_url(*address);
  if (!site) return std::nullopt;
  return SiteZoomKey{*profile, std::move(*site)};
}

// Numbers are never reused: the counter stops at its maximum instead of wrapping, and a request
// the engine turns down still uses one up. Only a queued request becomes pending.
std::uint8_t SiteZoom::request_native_zoom(ItemId tab, double factor, bool without_site) {
  if (last_request_ == std::numeric_limits<std::uint64_t>::max()) return kZoomRequestsExhausted;
  const std::uint64_t number = ++last_request_;
  const std::uint8_t code = engine_.request_view_zoom(tab, factor, number);
  if (code != kEngineQueued) return code;
  // This replaces an older request of the tab, whose settlement then no longer matches by number.
  // The site is taken now, not at settlement, so a page change in between cannot save the step
  // under another site.
  pending_.insert_or_assign(tab, PendingZoomRequest{number, factor, without_site,
                                                    without_site ? std::nullopt : site_zoom_key_of_tab(tab)});
  tabs_.project_tab(tab);
  return kZoomRequestPosted;
}

// A percent equal to the default means removal. With a default of 100, saving 1.25 stores 125 for
// the site, and saving 1.0 later deletes that entry. Saving the percent a site already has changes
// nothing, not even its time.
void SiteZoom::save_site_zoom(ProfileId profile, const std::string& site, double factor) {
  const std::uint16_t percent = site_zoom_percent_of(factor);
  const bool removal = percent == default_percent_;
  auto& levels = levels_of(profile);
  const auto found = levels.find(site);
  if (found != levels.end() && found->second.percent == percent && !removal) return;
  if (found == levels.end() && removal) return;
  const std::int64_t now = tabs_.now_unix_seconds();
  // The store goes first: if it refuses, the map keeps the old level and memory does not run ahead
  // of what is saved.
  if (!tabs_.is_private_profile(profile) &&
      !store_.save_site_zoom_level(profile, site, removal ? std::nullopt : std::optional(percent), now)) {
    tabs_.log(kZoomNotSavedLine);
    return;
  }
  if (removal) {
    levels.erase(site);
  } else {
    levels.insert_or_assign(site, SiteZoomLevel{now, percent});
    evict_oldest_site_zoom(levels);
  }
  reapply_site_zoom_for_site(profile, site);
}

// False means either that there was no level or that the store refused; a caller that must tell
// them apart looks in the map first. The site must not refer to the map's own key, as it is read
// again after the erase.
bool SiteZoom::forget_site_zoom(ProfileId profile, const std::string& site) {
  auto& levels = levels_of(profile);
  const auto found = levels.find(site);
  if (found == levels.end()) return false;
  if (!tabs_.is_private_profile(profile) &&
      !store_.save_site_zoom_level(profile, site, std::nullopt, tabs_.now_unix_seconds())) {
    tabs_.log(kZoomNotSavedLine);
    return false;
  }
  levels.erase(found);
  reapply_site_zoom_for_site(profile, site);
  return true;
}

// The given map becomes the cached one as it is, without a write to the store. No map counts as an
// empty one, which is cached too, so the store is not asked for this profile afterwards.
void SiteZoom::replace_site_zoom_levels(ProfileId profile, std::optional<SiteZoomMap> levels) {
  levels_.insert_or_assign(profile, std::move(levels).value_or(SiteZoomMap{}));
  for (const ItemId tab : tabs_.live_tabs()) {
    if (tabs_.profile_of_tab(tab) == profile) reapply_site_zoom(tab);
  }
}

// Works out the tab's target from its site's level, or from the default when it has no site or
// level, and posts a request only if the tab is not already there or on its way. Having nothing to
// do is answered as kZoomRequestPosted too.
std::uint8_t SiteZoom::reapply_site_zoom(ItemId tab) {
  if (!tabs_.has_live_view(tab)) return kZoomRequestPosted;
  const auto factor = tabs_.tab_factor(tab);
  if (!factor) return kZoomRequestPosted;
  const auto key = site_zoom_key_of_tab(tab);
  const auto profile = key ? std::optional(key->profile) : tabs_.profile_of_tab(tab);
  const double target =
      (profile ? site_zoom_percent(*profile, key ? std::optional(key->site) : std::nullopt) : default_percent_) /
      100.0;
  const auto pending = pending_.find(tab);
  if (pending != pending_.end()) {
    // A step of the person's is settling and will save its site; only a re-application of ours is replaced.
    if (!pending->second.without_site) return kZoomRequestPosted;
    // The pending factor counts here, not the tab's. If a tab at 1.0 is on its way to 1.25 and the
    // target returns to 1.0, a new request must go out, or the old one would still settle at 1.25.
    if (std::abs(pending->second.factor - target) < kZoomFactorTolerance) return kZoomRequestPosted;
  } else if (std::abs(*factor - target) < kZoomFactorTolerance) {
    return kZoomRequestPosted;
  }
  return request_native_zoom(tab, target, true);
}

void SiteZoom::reapply_site_zoom_for_site(ProfileId profile, std::string_view site) {
  for (const ItemId tab : tabs_.live_tabs()) {
    const auto key = site_zoom_key_of_tab(tab);
    if (key && key->profile == profile && key->site == site) reapply_site_zoom(tab);
  }
}

void SiteZoom::take_native_zoom_gesture(ItemId tab, double factor) {
  if (!zoom_factor_is_sound(factor)) {
    tabs_.log("engine: rejected malformed native zoom gesture");
    return;
  }
  if (!tabs_.has_live_view(tab)) return;
  const auto current = tabs_.tab_factor(tab);
  if (!current) return;
  // The gesture overrides whatever was under way; a late settlement of that request finds no entry
  // and is ignored.
  pending_.erase(tab);
  if (factor != *current) tabs_.store_tab_factor(tab, factor);
  tabs_.project_tab(tab);
  if (const auto key = site_zoom_key_of_tab(tab)) save_site_zoom(key->profile, key->site, factor);
  // After a failed save, or on a tab without a site, the target differs from the gesture's factor
  // and this takes the tab back to it.
  reapply_site_zoom(tab);
}

void SiteZoom::settle_native_zoom(ItemId tab, std::uint64_t request, double factor, bool applied) {
  const auto found = pending_.find(tab);
  if (found == pending_.end() || found->second.number != request) return;
  const PendingZoomRequest settled = std::move(found->second);
  pending_.erase(found);
  if (!zoom_factor_is_sound(factor)) {
    tabs_.log("engine: rejected malformed native zoom settlement");
    tabs_.project_tab(tab);
    return;
  }
  if (!applied) {
    tabs_.log("engine: native zoom request was not applied");
  } else if (std::abs(factor - settled.factor) > kZoomSettleExact) {
    tabs_.log("engine: native zoom settled at an unexpected scale");
  }
  const auto current = tabs_.tab_factor(tab);
  if (!current) return;
  // The tab takes the factor the engine reports even when the request was not applied, since that
  // is what the view shows.
  if (std::abs(*current - factor) > kZoomSettleExact) tabs_.store_tab_factor(tab, factor);
  tabs_.project_tab(tab);
  // Only a result close to what was asked for becomes the site's level. The re-application at the
  // end picks up a level or default that changed while a person's step was pending and held it
  // back.
  if (!applied || std::abs(factor - settled.factor) > kZoomFactorTolerance) return;
  if (settled.save_site) save_site_zoom(settled.save_site->profile, settled.save_site->site, factor);
  reapply_site_zoom(tab);
}

// Counts from the pending factor if there is one, so quick steps add up before the engine has
// settled the first. If 110 and 125 are neighbours in kZoomSteps, 117 steps in to 125 and out to
// 110; past either end the percent stays. The bounds searches need the steps in ascending order.
OperationAnswer SiteZoom::step_tab_zoom(std::uint8_t direction) {
  const auto tab = tabs_.current_active_tab();
  if (!tab) return answers::kNoTarget;
  const auto factor = tabs_.tab_factor(*tab);
  if (!factor) return answers::kInvalidScope;
  const auto pending = pending_.find(*tab);
  const bool has_pending = pending != pending_.end();
  const double shown = has_pending ? pending->second.factor : *factor;
  const std::uint16_t percent = site_zoom_percent_of(shown);
  std::uint16_t target = percent;
  if (direction == kZoomStepIn) {
    const auto above = std::upper_bound(kZoomSteps.begin(), kZoomSteps.end(), percent);
    if (above != kZoomSteps.end()) target = *above;
  } else if (direction == kZoomStepOut) {
    const auto below = std::lower_bound(kZoomSteps.begin(), kZoomSteps.end(), percent);
    if (below != kZoomSteps.begin()) target = *std::prev(below);
  } else if (direction == kZoomStepReset) {
    target = default_percent_;
  } else {
    return answers::kInvalidInput;
  }
  if (std::abs(target / 100.0 - shown) >= kZoomFactorTolerance) {
    switch (request_native_zoom(*tab, target / 100.0, false)) {
      case kZoomRequestPosted:
        return answers::kNativePending;
      case kEngineUnsupported:
        return answers::kUnsupported;
      default:
        return answers::kNativeRefused;
    }
  }
  // The view already shows the target, so no settlement will come to save it; the level is saved
  // here instead. A reset at the default percent removes the site's level this way.
  if (!has_pending) {
    if (const auto key = site_zoom_key_of_tab(*tab)) save_site_zoom(key->profile, key->site, shown);
  }
  return answers::kUnchanged;
}

ipc::zoom::ZoomResponse SiteZoom::answer_zoom_call(ProfileId profile, const ipc::zoom::ZoomCall& call) {
  using ipc::zoom::ZoomError;
  namespace zoom_call = ipc::zoom::zoom_call;
  if (tabs_.current_window_profile() != profile) return zoom_error_response(ZoomError::Invalid);
  if (const auto* forget = std::get_if<zoom_call::Forget>(&call)) {
    if (!site_zoom_key_is_valid(forget->site)) return zoom_error_response(ZoomError::Invalid);
    // Forgetting a site without a level succeeds, so only a refused removal is reported as
    // Unavailable.
    if (levels_of(profile).contains(forget->site) && !forget_site_zoom(profile, forget->site)) {
      return zoom_error_response(ZoomError::Unavailable);
    }
  } else if (std::holds_alternative<zoom_call::ForgetAll>(call)) {
    // The keys are copied because each removal changes the map being listed.
    std::vector<std::string> sites;
    for (const auto& [site, level] : levels_of(profile)) sites.push_back(site);
    bool all = true;
    // The call stands before the && so that one failure does not keep the remaining sites from
    // being tried.
    for (const auto& site : sites) all = forget_site_zoom(profile, site) && all;
    if (!all) return zoom_error_response(ZoomError::Unavailable);
  }
  ipc::zoom::zoom_response::Levels answer;
  for (const auto& [site, level] : levels_of(profile)) answer.levels.push_back({site, level.percent});
  return answer;
}

void SiteZoom::answer_zoom_call_message(ProfileId profile, ShellMessage& message) {
  const auto* call = message.attached<ipc::zoom::ZoomCall>(kCommandTextAt);
  auto reply = message.detach<std::move_only_function<void(ipc::zoom::ZoomResponse)>>(kCallReplyAt);
  if (call != nullptr && reply && *reply) (*reply)(answer_zoom_call(profile, *call));
}

const PendingZoomRequest* SiteZoom::pending_request(ItemId tab) const {
  const auto found = pending_.find(tab);
  return found == pending_.end() ? nullptr : &found->second;
}

}  // namespace nomvel::app
