/*
 * Finds site and page icons that the cache lacks, first in the store and then through the probe
 * sink. Requests for site icons pass the cache, the recent failures and the probes under way; what
 * is left is read from the store as a numbered batch, and origins missing there enter the probe
 * queue. Page icons are probed per tab and take free slots ahead of site icons. Both kinds share
 * one limit on probes in flight, so code that frees a slot calls pump_probes to start the next.
 * The state lives in state.favicons.probes.
 */
#include "nomvel/app/shell/favicon_probe.hpp"

#include <algorithm>
#include <utility>

#include "nomvel/app/actor/shared_state.hpp"
#include "nomvel/app/actor/store_reader.hpp"
#include "nomvel/app/actor/timer.hpp"
#include "nomvel/app/shell/dispatch_state.hpp"
#include "nomvel/app/shell/favicon_probe_messages.hpp"
#include "nomvel/app/shell/favicons.hpp"
#include "nomvel/app/shell/feature_switches.hpp"
#include "nomvel/app/shell/lookups.hpp"
#include "nomvel/app/shell/selection.hpp"
#include "nomvel/app/shell/shell_thread.hpp"
#include "nomvel/app/shell/stored_icons.hpp"
#include "nomvel/core/windows.hpp"
#include "nomvel/url/url.hpp"

namespace nomvel::app {

using core::ids::ProfileId;

namespace {

// Failure times and candidate times are both taken from here, so they can be compared with each
// other. Without an actor core the real clock is used.
MonotonicInstant probe_clock_now(ShellState& state) {
  return state.actor_core ? state.actor_core->clock.now() : platform::real_clock().now();
}

bool failed_recently(ShellState& state, const ProbeKey& key) {
  const auto& failures = state.favicons.probes.probe_failures;
  const auto found = failures.find(key);
  // The comparison is strict: a failure exactly kFaviconRetryInterval old no longer blocks a new
  // try.
  return found != failures.end() && probe_clock_now(state) - found->second < kFaviconRetryInterval;
}

bool is_queued(const FaviconProbes& probes, const ProbeKey& key) {
  return std::ranges::find(probes.probe_queue, key) != probes.probe_queue.end();
}

// The surfaces that waited for the origin look its icon up again, now that it is cached. They keep waiting for an
// icon that is fetched anew, so that the fresh one reaches them too.
void wake_icon_waiters(FaviconProbes& probes, FaviconCache& cache, ProfileId profile, const std::string& origin,
                       bool keep_waiting = false) {
  const auto waiters = probes.icon_waiters.find(ProbeKey{profile, origin});
  if (waiters == probes.icon_waiters.end()) return;
  for (const IconSurface surface : waiters->second) static_cast<void>(cache.lookup_favicon(surface, profile, origin));
  if (!keep_waiting) probes.icon_waiters.erase(waiters);
}

// Remembers that the surface asked for the origin's icon, so that the icon is referenced for it once it comes. The
// memory is bounded: when one more origin would be held than the limit allows, it starts over.
void remember_icon_waiter(FaviconProbes& probes, const ProbeKey& key, IconSurface surface) {
  auto found = probes.icon_waiters.find(key);
  if (found == probes.icon_waiters.end()) {
    if (probes.icon_waiters.size() >= kIconWaiterOriginLimit) probes.icon_waiters.clear();
    found = probes.icon_waiters.try_emplace(key).first;
  }
  if (std::ranges::find(found->second, surface) == found->second.end()) found->second.push_back(surface);
}

}  // namespace

// Text that does not parse and addresses with a scheme other than https give nothing.
std::optional<std::string> https_origin_of_url_text(std::string_view text) {
  const auto parsed = url::parse(text);
  if (!parsed || parsed->scheme() != "https") return std::nullopt;
  return http_origin_text(*parsed);
}

// The answer lines up with the input: entry i belongs to url_texts[i] and is empty if no icon is
// known yet. Icons are looked up before the missing ones are requested, so those reach the panel
// later, through the waiters.
std::vector<std::optional<IconRef>> panel_icons_for(ShellState& state, FaviconCache& cache, ProfileId profile,
                                                    const std::vector<std::string>& url_texts) {
  std::vector<std::optional<IconRef>> icons;
  icons.reserve(url_texts.size());
  for (const auto& text : url_texts) icons.push_back(favicon_for_url_text(cache, IconSurface::Panel, profile, text));
  request_site_icons(state, cache, IconSurface::Panel, profile, url_texts);
  cache.flush_favicon_deliveries();
  return icons;
}

void request_site_icons(ShellState& state, FaviconCache& cache, IconSurface surface, ProfileId profile,
                        const std::vector<std::string>& url_texts) {
  const core::ProfileRecord* record = core::profiles_get(state.tables.profiles, profile);
  if (record == nullptr) return;
  auto& probes = state.favicons.probes;
  std::set<std::string> seen;
  std::vector<std::string> wanted;
  bool found_cached = false;
  const auto cached = [&](ProfileId owner, std::string_view origin) {
    const bool found = cache.lookup_favicon(surface, owner, std::string(origin)).has_value();
    found_cached = found_cached || found;
    return found;
  };
  // Texts beyond the first kSiteIconRequestTexts are ignored, which bounds the work of one call.
  const std::span<const std::string> texts(url_texts.data(), std::min(url_texts.size(), kSiteIconRequestTexts));
  for (std::string& origin : favicon_probe_origins(texts, profile, cached, seen)) {
    const ProbeKey key{profile, origin};
    if (failed_recently(state, key)) continue;
    // The surface is remembered before the check for a running probe, so a second surface asking
    // for the same origin still gets the icon without starting another probe.
    if (record->kind != core::ProfileKind::Incognito) remember_icon_waiter(probes, key, surface);
    if (probes.probes_in_flight.contains(key) || is_queued(probes, key)) continue;
    wanted.push_back(std::move(origin));
  }
  if (found_cached) cache.flush_favicon_deliveries();
  // An incognito profile gets what is cached and stops here: it causes no store read and no probe,
  // and was not remembered as waiting.
  if (wanted.empty() || record->kind == core::ProfileKind::Incognito) return;

  // Zero is skipped when the counter wraps: after the largest value the first increment gives 0
  // and the second gives 1.
  const std::uint64_t batch = ++probes.batch_counter == 0 ? ++probes.batch_counter : probes.batch_counter;
  if (state.read_lanes && wanted.size() <= kIconReadBatchMax) {
    // The job owns a copy of the origins, since the list is needed again below, either for the
    // batch record or for the probes.
    StoreReadJob job = [profile, batch, origins = wanted](AppStorePort& store) -> StoreReadOutput {
      ShellMessage result(kStoreReadResult);
      result.set_word(16, kSiteIconBatchResult).set_word(24, batch);
      result.attach(32, SiteIconBatch{profile, read_site_icons(store, profile, origins)});
      return StoreReadOutput(std::move(result));
    };
    if (queue_store_read_job(*state.read_lanes, StoreReadKind::site_icons, std::move(job))) {
      // Only a batch that was really queued is recorded. If the job is refused, the origins go
      // straight to the probe queue instead.
      probes.store_batches[batch] = std::move(wanted);
      return;
    }
  }
  queue_site_icon_probes(state, profile, wanted);
}

void queue_site_icon_probes(ShellState& state, ProfileId profile, const std::vector<std::string>& origins) {
  if (!state.settings.site_icons_enabled) return;
  auto& probes = state.favicons.probes;
  for (const auto& origin : origins) {
    ProbeKey key{profile, origin};
    // An origin that finds the queue full is skipped without being noted as failed, so a later
    // request may bring it again.
    if (probes.probe_queue.size() >= kProbeQueueLimit || probes.probes_in_flight.contains(key) ||
        is_queued(probes, key)) {
      continue;
    }
    probes.probe_queue.push_back(std::move(key));
  }
  pump_probes(state);
}

// Fills the free slots until the limit is reached or nothing is ready. Without a sink the queues
// simply keep their entries.
void pump_probes(ShellState& state) {
  auto& probes = state.favicons.probes;
  if (!probes.probe_sink) return;
  while (probes.probes_in_flight.size() + probes.page_probes_in_flight.size() < kProbesInFlightLimit) {
    if (!probes.ready_page_probes.empty()) {
      const std::uint64_t id = probes.ready_page_probes.front();
      probes.ready_page_probes.pop_front();
      const auto probe = probes.page_probes.find(id);
      // An id without a record has nothing to probe and takes no slot.
      if (probe == probes.page_probes.end()) continue;
      probes.page_probes_in_flight.insert(id);
      probes.probe_sink->probe_page_icon(probe->second);
      continue;
    }
    if (probes.probe_queue.empty()) return;
    ProbeKey key = std::move(probes.probe_queue.front());
    probes.probe_queue.pop_front();
    // The key is marked in flight before the sink is called, because take_probe_result ignores an
    // answer whose key is not marked.
    probes.probes_in_flight.insert(key);
    probes.probe_sink->probe_site_icon(key.profile, key.origin);
  }
}

// The first sink stays; a later one is dropped. Pumping here starts the probes that were queued
// before there was a sink.
void install_probe_sink(ShellState& state, std::shared_ptr<ProbeSink> sink) {
  auto& probes = state.favicons.probes;
  if (!probes.probe_sink) probes.probe_sink = std::move(sink);
  pump_probes(state);
}

void take_probe_result(ShellState& state, FaviconCache& cache, ProfileId profile, const std::string& origin,
                       const std::optional<StoredIcon>& icon) {
  auto& probes = state.favicons.probes;
  const ProbeKey key{profile, origin};
  // An answer that was not awaited, such as a second one for the same origin, ends here and
  // changes nothing.
  if (probes.probes_in_flight.erase(key) == 0) return;
  if (icon && core::profiles_get(state.tables.profiles, profile) != nullptr &&
      cache.store_site_icon(profile, origin, *icon)) {
    wake_icon_waiters(probes, cache, profile, origin);
    cache.flush_favicon_deliveries();
  } else {
    // A missing icon, a profile that is gone and an icon the cache refuses all count as failures.
    // The waiters are dropped, and the time noted here holds back new requests for a while.
    probes.icon_waiters.erase(key);
    probes.probe_failures[key] = probe_clock_now(state);
  }
  pump_probes(state);
}

void take_site_icon_batch(ShellState& state, FaviconCache& cache, ShellMessage message) {
  if (message.kind() != kStoreReadResult || message.word(16) != kSiteIconBatchResult) return;
  auto& probes = state.favicons.probes;
  // Taking the batch out of the map means it can be answered only once. The loop below follows the
  // recorded origins, so extra rows in the result are ignored.
  const auto batch = probes.store_batches.extract(message.word(24));
  auto result = message.detach<SiteIconBatch>(32);
  if (!batch || !result) return;
  std::vector<std::string> missing;
  bool stored = false;
  for (const auto& origin : batch.mapped()) {
    const auto found = std::ranges::find(result->icons, origin, &StoredPageIcon::page);
    if (found != result->icons.end() && cache.adopt_stored_site_icon(result->profile, origin, found->icon)) {
      stored = true;
      // A week-old icon is shown meanwhile, and fetched anew.
      const bool fresh =
          judge_stored_icon(found->icon.pixels.size(), found->icon.age_seconds) == StoredIconAge::fresh;
      wake_icon_waiters(probes, cache, result->profile, origin, !fresh);
      if (fresh) continue;
    }
    // Reached by origins that were absent and by those whose icon is old. If a is fresh, b is old
    // and c is absent, a and b are shown now while b and c are probed.
    missing.push_back(origin);
  }
  if (stored) cache.flush_favicon_deliveries();
  if (!missing.empty()) queue_site_icon_probes(state, result->profile, missing);
}

// Gives nothing for an item that is no tab, has no address or profile, or whose address has no
// http origin. Taking it again later and comparing shows whether the tab has moved to another
// site.
std::optional<FaviconSiteContext> favicon_site_context(const ShellTables& shell, core::ids::ItemId item) {
  const core::Tab* tab = core::items_tab(shell.items, item);
  const auto profile = item_profile(shell, item);
  if (tab == nullptr || !tab->url || !profile) return std::nullopt;
  auto origin = http_origin_text(*tab->url);
  if (!origin) return std::nullopt;
  return FaviconSiteContext{*profile, std::move(*origin), core::origin_key_of_url(*tab->url).value_or("")};
}

bool start_page_icon_probe(ShellState& state, core::ids::ItemId item, FaviconSiteContext context,
                           PageProbePayload payload) {
  // An unusable image is refused before the cancel below, so the tab's earlier probe goes on
  // undisturbed.
  if (const auto* image = std::get_if<std::vector<std::uint8_t>>(&payload);
      image != nullptr && (image->empty() || image->size() > kMaxPageFaviconImageBytes)) {
    return false;
  }
  // A tab has one current probe, so the new one replaces the old. True means that the probe was
  // accepted, though it may still be waiting for a slot.
  cancel_page_icon_probe(state, item);
  auto& probes = state.favicons.probes;
  const std::uint64_t id =
      ++probes.page_probe_counter == 0 ? ++probes.page_probe_counter : probes.page_probe_counter;
  probes.page_probes.emplace(id, PageIconProbe{id, item, std::move(context), std::move(payload)});
  probes.page_probe_keys[item] = id;
  probes.ready_page_probes.push_back(id);
  pump_probes(state);
  return true;
}

// A probe already handed to the sink keeps its slot until its answer comes; take_page_probe_result
// then frees the slot and finds no record.
void cancel_page_icon_probe(ShellState& state, core::ids::ItemId item) {
  auto& probes = state.favicons.probes;
  const auto key = probes.page_probe_keys.extract(item);
  if (!key) return;
  probes.page_probes.erase(key.mapped());
  std::erase(probes.ready_page_probes, key.mapped());
}

void take_page_probe_result(ShellState& state, FaviconCache& cache, const PageProbeAnswer& answer) {
  auto& probes = state.favicons.probes;
  probes.page_probes_in_flight.erase(answer.probe);
  const auto record = probes.page_probes.extract(answer.probe);
  if (!record) {
    pump_probes(state);
    return;
  }
  const PageIconProbe& probe = record.mapped();
  if (const auto key = probes.page_probe_keys.find(probe.item);
      key != probes.page_probe_keys.end() && key->second == answer.probe) {
    probes.page_probe_keys.erase(key);
  }
  pump_probes(state);
  const MonotonicInstant now = probe_clock_now(state);
  // Expired candidates are removed on this occasion, which keeps the map from growing without end.
  // The new ones are noted even if the answer turns out to be outdated below.
  std::erase_if(probes.probed_icon_candidates,
                [&](const auto& entry) { return now - entry.second >= kFaviconRetryInterval; });
  for (const auto& candidate : answer.candidates) probes.probed_icon_candidates[candidate] = now;
  const auto page = url::parse(answer.page_url);
  const auto page_key = page ? core::origin_key_of_url(*page) : std::nullopt;
  // The icon is used only if the answer is about the site the probe was started for and the tab is
  // still there. Otherwise a tab that moved on would get the icon of the site it left.
  if (page_key.value_or("") != probe.context.origin_key || favicon_site_context(state.tables, probe.item) != probe.context) return;
  if (answer.icon) static_cast<void>(cache.store_page_icon(probe.context, *answer.icon));
  // The state is refreshed even if no icon was found.
  cache.refresh_favicon_state(probe.item);
}

ShellMessage site_icon_probed_message(ProfileId profile, std::string origin, std::optional<StoredIcon> icon) {
  ShellMessage message(shell_kind::kFaviconFetched);
  message.set_bytes(kCommandProfileAt, timer_key_of(profile.value()));
  message.attach(kCommandTextAt, std::move(origin));
  message.attach(kFetchedIconAt, std::move(icon));
  return message;
}

ShellMessage page_icon_probed_message(PageProbeAnswer answer) {
  ShellMessage message(shell_kind::kPageIconProbed);
  message.attach(8, std::move(answer));
  return message;
}

// Without a store the switch keeps its value. Turning it off empties the site queue, but probes in
// flight still finish and page probes go on.
void refresh_site_icons_switch(ShellState& state) {
  if (!state.ports.store) return;
  state.settings.site_icons_enabled = read_consented_switch(*state.ports.store, "network.site-icons");
  if (!state.settings.site_icons_enabled) state.favicons.probes.probe_queue.clear();
}

}  // namespace nomvel::app
