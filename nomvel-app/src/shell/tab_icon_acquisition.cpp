/*
 * Finds an icon for the page each tab is on and records when that question is settled.
 * resolve_tab_icon limits how often a page starts over and first tries the store, except for
 * private profiles. If the read asks for a refresh, times out or cannot be queued,
 * start_tab_icon_acquisition opens an entry in states_ and has the engine watch the page.
 * Candidates, failures, pixels and worker answers then update that entry, and advance_tab_icon
 * carries out the next step. Reports about a page are checked against the tab's current target, so
 * late ones for a page it has left are dropped.
 */
#include "nomvel/app/shell/tab_icon_acquisition.hpp"

#include <algorithm>
#include <iterator>

#include "nomvel/app/actor/shared_state.hpp"
#include "nomvel/app/actor/store_reader.hpp"
#include "nomvel/app/actor/timer.hpp"
#include "nomvel/app/ports/engine_event.hpp"
#include "nomvel/app/ports/engine_port.hpp"
#include "nomvel/app/shell/favicon_probe.hpp"
#include "nomvel/app/shell/raster_cache.hpp"
#include "nomvel/app/shell/selection.hpp"
#include "nomvel/app/shell/shell_thread.hpp"
#include "nomvel/app/shell/stored_icons.hpp"
#include "nomvel/core/items.hpp"
#include "nomvel/engine/favicon_watch.hpp"
#include "nomvel/platform/clock.hpp"
#include "nomvel/url/url.hpp"

namespace nomvel::app {

using core::ids::ItemId;
using core::ids::ProfileId;

namespace tab_icon_acquisition {

// A target's page key is absent when the page's address was too long to name it.
bool has_page_key(const FaviconSiteContext& target) { return core::url_text_has_path(target.origin_key); }

// The reported page names the target's site and page.
bool names_target(std::string_view page_url, const FaviconSiteContext& target) {
  const auto page = url::parse(page_url);
  if (!page) return false;
  const auto origin = http_origin_text(*page);
  const auto key = core::origin_key_of_url(*page);
  // A page without a key compares as empty text, which matches a target whose key is empty too.
  return origin && *origin == target.origin && key.value_or("") == target.origin_key;
}

bool worker_connected(const ShellState& state) { return state.favicons.probes.probe_sink != nullptr; }

}  // namespace tab_icon_acquisition

namespace acquisition = tab_icon_acquisition;

std::optional<FaviconSiteContext> TabIconAcquisition::target_of(ItemId item) { return host_.current_target(item); }

MonotonicInstant TabIconAcquisition::now(ShellState& state) const {
  return state.actor_core ? state.actor_core->clock.now() : platform::real_clock().now();
}

void TabIconAcquisition::arm(ShellState& state, ItemId item, MonotonicInstant deadline, std::uint8_t code) {
  if (state.actor_core) arm_timer_kind_149(*state.actor_core, timer_key_of(item.value()), deadline, code);
}

void TabIconAcquisition::cancel_timers(ShellState& state, ItemId item) {
  // The call names the item but no timer code, whichever of the three reasons the timer was armed
  // for.
  if (state.actor_core) cancel_timer_kind_149(*state.actor_core, timer_key_of(item.value()));
}

// The pointer refers into states_, so it must not be used after a call that can erase the entry,
// such as forget_tab_icon.
const TabIconState* TabIconAcquisition::tab_icon_state(ItemId item) const {
  const auto found = states_.find(item);
  return found == states_.end() ? nullptr : &found->second;
}

bool TabIconAcquisition::icon_resolved_for(ItemId item, const FaviconSiteContext& target) const {
  if (cache_.icon_resolution(item) == target) return true;
  // A target without a page key can be served just by its site, so a confirmed site icon settles
  // it without a record for the tab.
  return !acquisition::has_page_key(target) && cache_.origin_confirmed(target.profile, target.origin);
}

bool TabIconAcquisition::icon_resolution_pending(ItemId item, const FaviconSiteContext& target) const {
  if (icon_resolved_for(item, target)) return false;
  const auto found = unresolved_.find(item);
  // An unresolved mark ends the pending state for the same target alone; a mark left by an earlier
  // page does not count for the new one.
  return found == unresolved_.end() || found->second != target;
}

bool TabIconAcquisition::icon_unsettled(ItemId item) {
  const auto target = target_of(item);
  return target && icon_resolution_pending(item, *target);
}

void TabIconAcquisition::resolve_tab_icon(ShellState& state, ItemId item) {
  const auto target = target_of(item);
  if (!target) return;
  // A search already running for this target goes on undisturbed.
  if (const auto* current = tab_icon_state(item); current && current->target == *target) return;
  if (icon_resolved_for(item, *target)) return;
  const MonotonicInstant at = now(state);
  if (acquisition::has_page_key(*target)) {
    const auto latest = latest_starts_.find(item);
    if (latest != latest_starts_.end() && latest->second.first == *target &&
        at - latest->second.second < kIconResolutionInterval) {
      // The recheck counts from the last start, not from this call. If the interval were 10
      // seconds and the last start at 100, a call at 104 would arm the timer for 110, when the
      // start is allowed again.
      const MonotonicInstant recheck = latest->second.second + kIconResolutionInterval;
      // This must come before arm, because forgetting the tab also cancels its timers.
      forget_tab_icon(state, item);
      arm(state, item, recheck, kIconThrottleCode);
      return;
    }
    latest_starts_.insert_or_assign(item, std::pair{*target, at});
  }
  // A private profile keeps nothing in storage, so there is nothing to read.
  if (host_.profile_is_private(target->profile)) {
    start_tab_icon_acquisition(state, item, *target);
    return;
  }
  if (const auto read = reads_.find(item); read != reads_.end() && read->second.first == *target) return;
  // Clears the earlier search or read before the new read is entered; done later, it would erase
  // the new entry as well.
  forget_tab_icon(state, item);
  // The counter skips zero when it wraps: after the largest value the first increment gives 0 and
  // the second gives 1.
  const std::uint64_t id = ++read_counter_ == 0 ? ++read_counter_ : read_counter_;
  reads_.insert_or_assign(item, std::pair{*target, id});
  // The job holds copies of the item, id and target and no reference to this object or the shell
  // state. Its findings come back as a message.
  StoreReadJob job = [item, id, target = *target](AppStorePort& store) -> StoreReadOutput {
    TabIconRead read;
    read.item = item;
    read.target = target;
    read.page_row = acquisition::has_page_key(target);
    const ItemIcons found = read_item_icons(store, target.profile, read.page_row ? target.origin_key : target.origin,
                                            read.page_row ? std::optional<std::string_view>(target.origin)
                                                          : std::nullopt);
    // With a page key, the page is read first and the site second. Without one, the site took the
    // first place, so its icon is in found.page.
    const auto& origin = read.page_row ? found.second : found.page;
    if (origin) {
      read.origin = origin->icon;
      read.origin_refresh = origin->age == StoredIconAge::stale;
    }
    if (read.page_row && found.page) {
      read.page = found.page->icon;
      read.page_refresh = found.page->age == StoredIconAge::stale;
    }
    ShellMessage result(kStoreReadResult);
    // The slots 16, 24 and 32 must agree with what take_icon_read_result reads.
    result.set_word(16, kItemIconReadResult).set_word(24, id);
    result.attach(32, std::move(read));
    return StoreReadOutput(std::move(result));
  };
  // If the job cannot be queued no result will arrive, so the entry is dropped and the search
  // starts straight away.
  if (!state.read_lanes || !queue_store_read_job(*state.read_lanes, StoreReadKind::item_icon, std::move(job),
                                                 item.value())) {
    reads_.erase(item);
    start_tab_icon_acquisition(state, item, *target);
    return;
  }
  arm(state, item, at + kIconReadTime, kIconReadDeadlineCode);
}

bool TabIconAcquisition::take_icon_read_result(ShellState& state, ShellMessage& message) {
  // False means another handler's message. An icon read result returns true even when it is
  // ignored, so it is not offered elsewhere.
  if (message.kind() != kStoreReadResult || message.word(16) != kItemIconReadResult) return false;
  auto read = message.detach<TabIconRead>(32);
  if (!read) return true;
  const auto found = reads_.find(read->item);
  // The id tells apart two reads for the same item and target; the result of a replaced or
  // timed-out read finds no match and is dropped.
  if (found == reads_.end() || found->second.second != message.word(24) || found->second.first != read->target) {
    return true;
  }
  reads_.erase(found);
  const ItemId item = read->item;
  // Ends the read deadline before a search below arms its own timer.
  cancel_timers(state, item);
  // The tab may have moved to another page while the store was being read.
  if (target_of(item) != read->target) return true;
  const FaviconSiteContext& target = read->target;
  const bool confirmed_before = cache_.origin_confirmed(target.profile, target.origin);
  bool inserted = false;
  // A site icon that is already confirmed is kept over the stored one.
  if (read->origin && !confirmed_before) {
    // A week-old icon is shown, but only a fresh one counts as the site's confirmed icon.
    inserted = read->origin_refresh ? cache_.insert_raster(target.profile, target.origin, read->origin->pixels)
                                    : cache_.adopt_stored_site_icon(target.profile, target.origin, *read->origin);
  }
  if (read->page && cache_.insert_raster(target.profile, target.origin_key, read->page->pixels)) inserted = true;
  if (inserted) refresh(state, item);
  // With a page key, the page's own refresh flag decides alone. Without one, a stale site icon
  // leads to a search unless the site was already confirmed. The stale icon is on show meanwhile.
  const bool acquire = read->page_row ? read->page_refresh : !confirmed_before && read->origin_refresh;
  if (acquire) {
    start_tab_icon_acquisition(state, item, target);
  } else {
    record_icon_resolution(state, item, target);
  }
  return true;
}

void TabIconAcquisition::start_tab_icon_acquisition(ShellState& state, ItemId item,
                                                    const FaviconSiteContext& target) {
  if (const auto* current = tab_icon_state(item); current && current->target == target) return;
  // The old entry has to go first, because emplace does not replace an existing one.
  forget_tab_icon(state, item);
  TabIconState fresh;
  fresh.target = target;
  states_.emplace(item, std::move(fresh));
  if (state.ports.engine) static_cast<void>(state.ports.engine->watch_item_icons(item));
  // This deadline marks the tab unresolved but does not end the search.
  arm(state, item, now(state) + kIconAcquisitionTime, kIconAcquisitionDeadlineCode);
}

void TabIconAcquisition::take_favicon_timer(ShellState& state, ItemId item, std::uint8_t code) {
  if (code == kIconThrottleCode) {
    resolve_tab_icon(state, item);
  } else if (code == kIconAcquisitionDeadlineCode) {
    const auto target = target_of(item);
    if (!target || !icon_resolution_pending(item, *target)) return;
    // The entry in states_ stays, so pixels that arrive later can still settle the tab;
    // record_icon_resolution then removes this mark.
    unresolved_.insert_or_assign(item, *target);
    refresh(state, item);
  } else if (code == kIconReadDeadlineCode) {
    // Taking the entry out also makes a late result fail the match in take_icon_read_result.
    const auto read = reads_.extract(item);
    if (!read) return;
    if (state.read_lanes) cancel_item_icon_read(*state.read_lanes, item.value());
    // A tab that has left the page gets no search for the old target.
    if (target_of(item) == read.mapped().first) start_tab_icon_acquisition(state, item, read.mapped().first);
  }
}

void TabIconAcquisition::take_icon_candidates(ShellState& state, ItemId item, std::string_view page_url,
                                              std::span<const core::IconCandidate> candidates, bool final) {
  const auto found = states_.find(item);
  if (found == states_.end() || target_of(item) != found->second.target ||
      !acquisition::names_target(page_url, found->second.target)) {
    return;
  }
  TabIconState& icon = found->second;
  // Whether the page named icons is kept apart from the list, which is built by a separate call
  // and may differ from what was reported.
  icon.has_candidates = !candidates.empty();
  icon.candidates = core::favicon_candidate_urls(page_url, candidates);
  // Once a report was final, a later one that is not final does not undo it.
  icon.final = icon.final || final;
  advance_tab_icon(state, item);
}

void TabIconAcquisition::take_icon_failure(ShellState& state, ItemId item, std::string_view page_url,
                                           std::string_view icon_url) {
  const auto found = states_.find(item);
  if (found == states_.end() || target_of(item) != found->second.target ||
      !acquisition::names_target(page_url, found->second.target)) {
    return;
  }
  TabIconState& icon = found->second;
  // Failures are kept per profile and address, so one profile's failure does not count against
  // another.
  engine_failures_.expiring_set_insert({icon.target.profile, std::string(icon_url)}, now(state));
  // A failure for some other address leaves the attempt in progress alone.
  if (icon.current_attempt == icon_url) icon.current_attempt.reset();
  advance_tab_icon(state, item);
}

void TabIconAcquisition::take_icon_pixels(ShellState& state, ItemId item, std::string_view page_url,
                                          std::span<const std::uint8_t> raster) {
  const auto target = target_of(item);
  if (!target || !acquisition::names_target(page_url, *target)) return;
  const auto found = states_.find(item);
  if (found != states_.end() && found->second.target == *target) {
    // The attempt is taken out before the pixels are judged, so the step chosen afterwards does
    // not find it still open.
    auto attempt = std::exchange(found->second.current_attempt, std::nullopt);
    if (!attempt) {
      // Without an attempt there is no address to credit or blame. With one, refused pixels put
      // its address among the engine failures.
      static_cast<void>(accept_tab_icon_pixels(state, item, *target, raster, std::nullopt));
    } else if (!accept_tab_icon_pixels(state, item, *target, raster, *attempt)) {
      engine_failures_.expiring_set_insert({target->profile, *attempt}, now(state));
    }
  } else {
    // Pixels for the current page are accepted even when no search is running, for example after
    // it was given up.
    static_cast<void>(accept_tab_icon_pixels(state, item, *target, raster, std::nullopt));
  }
  advance_tab_icon(state, item);
}

bool TabIconAcquisition::take_engine_favicon_bytes(ShellState& state, ItemId item, std::string_view page_url,
                                                   std::span<const std::uint8_t> bytes) {
  // False tells the caller that the bytes were not taken: empty, too large, no worker, the wrong
  // page, or a probe that did not start.
  if (bytes.empty() || bytes.size() > kMaxPageFaviconImageBytes || !acquisition::worker_connected(state)) {
    return false;
  }
  const auto target = target_of(item);
  if (!target || !acquisition::names_target(page_url, *target)) return false;
  if (!start_page_icon_probe(state, item, *target, std::vector<std::uint8_t>(bytes.begin(), bytes.end()))) {
    return false;
  }
  if (const auto found = states_.find(item); found != states_.end() && found->second.target == *target) {
    // The probe's key is there to read just after the start has succeeded; at() throws if the item
    // has none.
    found->second.pending_job = state.favicons.probes.page_probe_keys.at(item);
    // Marks that the worker's answer will concern bytes with no address, so a failure is charged
    // to no address.
    found->second.engine_bytes = true;
  }
  return true;
}

void TabIconAcquisition::retry_tab_icon(ShellState& state, ItemId item) {
  const auto found = states_.find(item);
  if (found != states_.end() && target_of(item) == found->second.target) {
    // A live search keeps its entry and is flagged for another try; otherwise the whole path from
    // the store begins again.
    found->second.retry = true;
    advance_tab_icon(state, item);
    return;
  }
  resolve_tab_icon(state, item);
}

bool TabIconAcquisition::take_origin_raster(ShellState& state, std::string_view url, ProfileId profile,
                                            std::span<const std::uint8_t> raster) {
  const auto parsed = url::parse(url);
  const auto origin = parsed ? http_origin_text(*parsed) : std::nullopt;
  // This path needs no tab, so the profile is checked to exist and the address must give an
  // origin.
  if (!origin || core::profiles_get(state.tables.profiles, profile) == nullptr) return false;
  return adopt_origin_raster(state, profile, *origin, raster);
}

bool TabIconAcquisition::adopt_origin_raster(ShellState& state, ProfileId profile, std::string_view origin,
                                             std::span<const std::uint8_t> raster) {
  if (raster.size() != core::kIconPixelBytes || !cache_.set_origin_icon(profile, origin, raster)) return false;
  static_cast<void>(cache_.reference_icon(IconSurface::Chrome, profile, origin));
  // The tabs are not filtered by site; each web tab with a view is refreshed.
  for (const ItemId item : core::items_web_tabs_with_views(state.tables.items)) refresh(state, item);
  return true;
}

void TabIconAcquisition::take_icon_worker_answer(ShellState& state, const PageProbeAnswer& answer) {
  // Matching by job means an answer to a cancelled or replaced probe finds no entry and is
  // ignored.
  const auto found = std::ranges::find_if(states_, [&](const auto& entry) {
    return entry.second.pending_job == answer.probe;
  });
  if (found == states_.end()) return;
  const ItemId item = found->first;
  TabIconState& icon = found->second;
  // Cleared first, so the advance at the end runs with no job pending.
  icon.pending_job.reset();
  if (target_of(item) != icon.target) {
    forget_tab_icon(state, item);
    return;
  }
  const MonotonicInstant at = now(state);
  // The probe queue already kept usable pixels under the page or its site; the tab only learns where they came from.
  const auto revision = answer.icon ? core::icon_pixels_digest(answer.icon->pixels) : std::nullopt;
  // The pixels count as kept when the cache holds the same digest under the page or the site. An
  // answer without an icon has no digest and is not kept.
  const bool kept = revision && (cache_.cached_revision(icon.target.profile, icon.target.origin_key) == revision ||
                                 cache_.cached_revision(icon.target.profile, icon.target.origin) == revision);
  if (kept) {
    if (!icon.engine_bytes) {
      // The address that finally delivered the icon is preferred, then the first candidate, then
      // empty text.
      icon.source = answer.final_url.empty() ? (answer.candidates.empty() ? std::string() : answer.candidates.front())
                                             : answer.final_url;
      for (const std::string& key : {icon.target.origin_key, icon.target.origin}) {
        if (cache_.cached_revision(icon.target.profile, key) == revision) {
          cache_.set_raster_source(icon.target.profile, key, *icon.source);
        }
      }
    } else {
      // Empty text says that the icon is known but has no address, which differs from having no
      // source at all.
      icon.source = std::string();
    }
    record_icon_resolution(state, item, icon.target);
    refresh(state, item);
  } else if (!icon.engine_bytes) {
    // If the answer lists no candidates, the blame falls on the list last sent to the worker.
    const auto& tried = answer.candidates.empty() ? icon.fetch_list : answer.candidates;
    for (const std::string& url : tried) worker_failures_.expiring_set_insert({icon.target.profile, url}, at);
  }
  advance_tab_icon(state, item);
}

void TabIconAcquisition::advance_tab_icon(ShellState& state, ItemId item) {
  const auto found = states_.find(item);
  if (found == states_.end()) return;
  if (target_of(item) != found->second.target) {
    forget_tab_icon(state, item);
    return;
  }
  const TabIconState& icon = found->second;
  // The facts are gathered anew on each call, so the choice of step sees failures and cache
  // changes made just before.
  const TabIconFacts facts{.now = now(state),
                           .engine_failures = engine_failures_,
                           .worker_failures = worker_failures_,
                           .cache = cache_,
                           .private_profile = host_.profile_is_private(icon.target.profile),
                           .worker_connected = acquisition::worker_connected(state)};
  // A step that matches none of the branches below leaves the entry as it is until the next
  // report.
  const TabIconStep next = next_tab_icon_step(icon, facts);
  if (const auto* cached = std::get_if<tab_icon_step::UseCached>(&next)) {
    use_cached_icon(state, item, cached->url);
  } else if (const auto* fetch = std::get_if<tab_icon_step::Fetch>(&next)) {
    request_icon_fetch(state, item, fetch->urls);
  } else if (const auto* engine = std::get_if<tab_icon_step::TryEngine>(&next)) {
    try_engine_icon_url(state, item, engine->url);
  } else if (std::holds_alternative<tab_icon_step::GiveUp>(next)) {
    give_up_tab_icon(state, item);
  }
}

void TabIconAcquisition::use_cached_icon(ShellState& state, ItemId item, const std::string& url) {
  TabIconState& icon = states_.at(item);
  icon.source = url;
  icon.fetch_list = {url};
  const FaviconSiteContext target = icon.target;
  // A page raster from another address is dropped, or it would stay cached under this page's key
  // beside the newly chosen source.
  if (acquisition::has_page_key(target) && !cache_.raster_has_source(target.profile, target.origin_key, url)) {
    cache_.forget_raster(target.profile, target.origin_key);
  }
  record_icon_resolution(state, item, target);
  refresh(state, item);
  advance_tab_icon(state, item);
}

void TabIconAcquisition::request_icon_fetch(ShellState& state, ItemId item, std::vector<std::string> urls) {
  TabIconState& icon = states_.at(item);
  // The list is copied here because the loop below moves the strings out of urls.
  icon.fetch_list = urls;
  std::vector<core::IconCandidate> candidates;
  for (std::string& url : urls) {
    core::IconCandidate candidate;
    candidate.url = std::move(url);
    candidates.push_back(std::move(candidate));
  }
  if (!start_page_icon_probe(state, item, icon.target, std::move(candidates))) return;
  icon.pending_job = state.favicons.probes.page_probe_keys.at(item);
}

void TabIconAcquisition::try_engine_icon_url(ShellState& state, ItemId item, const std::string& url) {
  TabIconState& icon = states_.at(item);
  icon.engine_attempts.push_back(url);
  // Set before the engine is called, so that a report for this address can be matched to the
  // attempt.
  icon.current_attempt = url;
  // An address over the length limit, a missing engine, or an answer other than kEngineQueued
  // counts as a refusal.
  const bool refused = url.size() > kMaxIconFetchUrlBytes || !state.ports.engine ||
                       state.ports.engine->fetch_item_icon(item, url) != kEngineQueued;
  if (!refused) return;
  engine_failures_.expiring_set_insert({icon.target.profile, url}, now(state));
  icon.current_attempt.reset();
  // No report will follow a refused attempt, so the search has to move on from here.
  advance_tab_icon(state, item);
}

bool TabIconAcquisition::accept_tab_icon_pixels(ShellState& state, ItemId item, const FaviconSiteContext& target,
                                                std::span<const std::uint8_t> raster,
                                                std::optional<std::string> source) {
  if (raster.size() != core::kIconPixelBytes || target_of(item) != target) return false;
  const auto revision = core::icon_pixels_digest(raster);
  const bool page_key = acquisition::has_page_key(target);
  const bool confirmed = cache_.origin_confirmed(target.profile, target.origin);
  // Take a site with confirmed icon A. A page that draws A keeps no copy of its own, and a page
  // that draws B gets B under its page key. On a site with nothing confirmed, the first icon
  // becomes the site's.
  const bool same = confirmed && cache_.cached_revision(target.profile, target.origin) == revision;
  bool accepted = false;
  if (same) {
    if (page_key) cache_.forget_raster(target.profile, target.origin_key);
    accepted = true;
  } else if (confirmed && page_key) {
    accepted = cache_.insert_raster(target.profile, target.origin_key, raster);
    // The page's own icon is passed to store_raster just after the cache has accepted it.
    if (accepted) cache_.store_raster(target.profile, target.origin_key, raster);
  } else {
    if (page_key) cache_.forget_raster(target.profile, target.origin_key);
    accepted = cache_.set_origin_icon(target.profile, target.origin, raster);
  }
  if (!accepted) return false;
  if (source) {
    for (const std::string& key : {target.origin_key, target.origin}) {
      // The source goes to whichever key now holds exactly these pixels, so an older raster under
      // the other key keeps its own source.
      if (cache_.cached_revision(target.profile, key) == revision) cache_.set_raster_source(target.profile, key, *source);
    }
  }
  if (const auto found = states_.find(item); found != states_.end() && found->second.target == target) {
    found->second.source = std::move(source);
  }
  record_icon_resolution(state, item, target);
  refresh(state, item);
  return true;
}

void TabIconAcquisition::record_icon_resolution(ShellState&, ItemId item, const FaviconSiteContext& target) {
  // A late success clears the mark left by the acquisition deadline.
  unresolved_.erase(item);
  cache_.record_icon_resolution(item, target);
}

void TabIconAcquisition::give_up_tab_icon(ShellState& state, ItemId item) {
  // The entry is taken out whole because its target is still needed below. forget_tab_icon would
  // not do here, as it also drops the resolution.
  const auto found = states_.extract(item);
  if (!found) return;
  cancel_timers(state, item);
  cancel_page_icon_probe(state, item);
  // Giving up is recorded as settled, so resolve_tab_icon does not search again for the same
  // target while that record stands.
  record_icon_resolution(state, item, found.mapped().target);
  refresh(state, item);
}

// Drops the search, the pending read, the timers and the recorded resolution. The start times and
// failure lists stay, so a new search for the same page is still throttled and still knows which
// addresses failed. References into the entry are dead after this call.
void TabIconAcquisition::forget_tab_icon(ShellState& state, ItemId item) {
  const bool had = states_.erase(item) > 0;
  cache_.forget_icon_resolution(item);
  if (had) cancel_page_icon_probe(state, item);
  if (reads_.erase(item) > 0 && state.read_lanes) cancel_item_icon_read(*state.read_lanes, item.value());
  cancel_timers(state, item);
}

bool take_tab_icon_event(ShellState& state, TabIconAcquisition& icons, EngineEvent& event) {
  using Kind = EngineEventKind;
  // A site report is tied to a profile and not to a view, so it is handled before the cast to
  // ViewReport.
  if (event.kind() == Kind::SiteIconReport) {
    const auto* report = event.as<ProfileReport>();
    const auto* pixels = report ? report->record.get<core::IconPixels>() : nullptr;
    if (pixels != nullptr) static_cast<void>(icons.take_origin_raster(state, report->text, report->profile, *pixels));
    return true;
  }
  const auto* report = event.as<ViewReport>();
  if (report == nullptr) return false;
  const ItemId item = report->view;
  switch (event.kind()) {
    case Kind::PageIconLoaded:
      // A report of a known kind is claimed with true even if its record lacks the expected data.
      if (const auto* drawn = report->record.get<engine::WatchedFaviconPixels>()) {
        icons.take_icon_pixels(state, item, drawn->page_url, drawn->pixels);
      }
      return true;
    case Kind::PageIconFailed:
      if (report->address) icons.take_icon_failure(state, item, *report->address, report->text);
      return true;
    case Kind::FaviconCandidates:
      if (const auto* page = report->record.get<core::PageIcons>()) {
        // The first flag of the report tells whether this candidate list is final.
        icons.take_icon_candidates(state, item, report->text, page->candidates, report->flags[0] != 0);
      }
      return true;
    case Kind::PageFaviconImage:
      if (const auto* image = report->record.get<std::string>()) {
        // The bytes travel in a string owned by the event. The span is valid for this call alone,
        // and take_engine_favicon_bytes copies what it hands to the probe.
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(image->data());
        static_cast<void>(icons.take_engine_favicon_bytes(state, item, report->text, {bytes, image->size()}));
      }
      return true;
    default:
      return false;
  }
}

}  // namespace nomvel::app
