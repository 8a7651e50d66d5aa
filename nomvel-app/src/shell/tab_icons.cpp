/*
 * Chooses the next step towards a tab's icon: wait, give up, use a cached image, fetch through the
 * worker or ask the engine. The candidates are filtered first, then the cache is checked, then the
 * worker is preferred and the engine is the fallback. Nothing is changed here: progress is read
 * from the fetch list and engine attempts in the state, so a step not recorded there would be
 * chosen again.
 */
#include "nomvel/app/shell/tab_icons.hpp"

#include <algorithm>

#include "nomvel/app/shell/raster_cache.hpp"
#include "nomvel/app/shell/selection.hpp"

namespace nomvel::app {

namespace step = tab_icon_step;

std::vector<core::IconCandidate> usable_icon_candidates(const TabIconState& state, const TabIconFacts& facts) {
  std::vector<core::IconCandidate> usable;
  for (const auto& candidate : state.candidates) {
    if (candidate.kind == core::IconKind::MaskIcon) continue;
    // The key pairs profile and address, so a failure in one profile does not rule the icon out in
    // another.
    if (facts.engine_failures.expiring_set_contains({state.target.profile, candidate.url}, facts.now)) continue;
    usable.push_back(candidate);
  }
  return usable;
}

// The result is a leading run of the usable candidates: the first one the worker cannot take ends
// the list instead of being skipped, so a lower choice never moves ahead of it. With https A, svg
// B, https C the list is just A; with B in front it is empty.
std::vector<std::string> icon_worker_list(const std::vector<core::IconCandidate>& usable, const TabIconState& state,
                                          const TabIconFacts& facts) {
  std::vector<std::string> list;
  for (const auto& candidate : usable) {
    if (list.size() == kMaxWorkerIconUrls) break;
    if (candidate.svg || candidate.kind == core::IconKind::MaskIcon || !candidate.url.starts_with("https://") ||
        facts.worker_failures.expiring_set_contains({state.target.profile, candidate.url}, facts.now)) {
      break;
    }
    list.push_back(candidate.url);
  }
  return list;
}

namespace {

TabIconStep tab_icon_end(const TabIconState& state) {
  if (state.final) return step::GiveUp{};
  return step::Wait{};
}

// The engine tries the usable candidates it was not asked for yet, those of the page's own origin first.
TabIconStep tab_icon_engine_step(const TabIconState& state, const std::vector<core::IconCandidate>& usable) {
  if (state.engine_attempts.size() < kMaxEngineIconAttempts) {
    std::vector<std::string> untried;
    for (const auto& candidate : usable) {
      if (std::ranges::find(state.engine_attempts, candidate.url) == state.engine_attempts.end()) {
        untried.push_back(candidate.url);
      }
    }
    order_urls_same_origin_first(untried, state.target.origin);
    if (!untried.empty()) return step::TryEngine{std::move(untried.front())};
  }
  return tab_icon_end(state);
}

}  // namespace

TabIconStep next_tab_icon_step(const TabIconState& state, const TabIconFacts& facts) {
  if (state.pending_job || state.current_attempt) return step::Wait{};
  if (facts.list_may_grow && !state.final && !state.retry && !state.engine_bytes) return step::Wait{};
  // The engine's own image already gave the tab an icon: only the end is left.
  if (state.engine_bytes && state.source) return tab_icon_end(state);

  const auto usable = usable_icon_candidates(state, facts);
  const auto& profile = state.target.profile;
  if (!state.source && !usable.empty()) {
    const std::string& best = usable.front().url;
    // An image stored under the origin key is enough by itself; one stored for the whole origin
    // also needs that origin to be confirmed.
    if (core::url_text_has_path(state.target.origin_key) &&
        facts.cache.raster_has_source(profile, state.target.origin_key, best)) {
      return step::UseCached{best};
    }
    if (facts.cache.raster_has_source(profile, state.target.origin, best) &&
        facts.cache.origin_confirmed(profile, state.target.origin)) {
      return step::UseCached{best};
    }
  }

  auto list = icon_worker_list(usable, state, facts);
  if (!list.empty() && !facts.private_profile && facts.worker_connected) {
    if (state.source) {
      // A tab that has an icon fetches again only when the list has changed, for instance from A
      // to A and B.
      if (state.has_candidates && list != state.fetch_list) return step::Fetch{std::move(list)};
      return tab_icon_end(state);
    }
    if (list != state.fetch_list) return step::Fetch{std::move(list)};
    return tab_icon_engine_step(state, usable);
  }
  if (state.source) return tab_icon_end(state);
  return tab_icon_engine_step(state, usable);
}

}  // namespace nomvel::app
