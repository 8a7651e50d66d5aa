/*
 * Gives the engine, for each running profile, a numbered snapshot of the windows and tabs its
 * extensions may see. Sync and retry both go through publish_surfaces, which first retires
 * profiles that stopped running, then builds, compares and publishes one profile at a time. The
 * engine's answer decides what follows: 0 stores the snapshot as published, 1 asks for another
 * try, other values count as failed. The running, retry and retirement sets in the shell's
 * extension state carry work from one pass to the next.
 */
#include "nomvel/app/shell/extension_surfaces.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "nomvel/app/ports/engine_port.hpp"
#include "nomvel/app/ports/extension_surface.hpp"
#include "nomvel/app/shell/extension_runtimes.hpp"
#include "nomvel/app/shell/extension_toolbar.hpp"
#include "nomvel/app/shell/shell_thread.hpp"
#include "nomvel/app/shell/tab_lifecycle.hpp"
#include "nomvel/base/log_line.hpp"
#include "nomvel/core/items.hpp"
#include "nomvel/core/navigation.hpp"
#include "nomvel/core/spaces.hpp"
#include "nomvel/core/windows.hpp"

namespace nomvel::app {

namespace extension_surfaces {

using core::ids::ItemId;
using core::ids::ProfileId;
using core::ids::SpaceId;
namespace ext = core::extensions;

// No generation can follow this one, as adding 1 would wrap to 0. A profile that reaches it is
// reported for retry and not published.
constexpr std::uint64_t kLastGeneration = std::numeric_limits<std::uint64_t>::max();

// When the pending set can't take the profile, the pass at least reports that a retry is needed.
void mark_pending(SurfacePassResult& result, ProfileId profile) {
  if (!ext::add_active_extension_profile(result.pending, profile)) result.retry = true;
}

// Records the retry twice: in the pass result for the caller, and in the shell state, where
// retry_extension_surfaces finds the profile later.
void mark_retry(ShellState& state, SurfacePassResult& result, ProfileId profile) {
  result.retry = true;
  static_cast<void>(ext::add_active_extension_profile(state.extension_runtimes.retry, profile));
  mark_pending(result, profile);
}

bool same_text(const ext::SharedText& a, const ext::SharedText& b) {
  // A null text equals only another null, so a missing URL differs from an empty one. Otherwise
  // content is compared, not the pointer.
  if (a == nullptr || b == nullptr) return a == b;
  return *a == *b;
}

bool same_tab(const ExtensionSurfaceTab& a, const ExtensionSurfaceTab& b) {
  return a.index == b.index && a.window == b.window && a.tab.id == b.tab.id && a.tab.flags == b.tab.flags &&
         same_text(a.tab.title, b.tab.title) && same_text(a.tab.url, b.tab.url);
}

// Everything but the generation.
bool same_content(const ExtensionSurfacePublication& a, const ExtensionSurfacePublication& b) {
  // The generation is left out because each build carries a new one, and including it would make
  // every snapshot look changed. The sizes are compared first, as this form of std::equal doesn't
  // check the second range's length.
  return a.surface.fields.profile == b.surface.fields.profile && a.surface.windows == b.surface.windows &&
         a.surface.focused_window == b.surface.focused_window && a.tabs.size() == b.tabs.size() &&
         std::equal(a.tabs.begin(), a.tabs.end(), b.tabs.begin(), same_tab);
}

// Collects the profile's tabs in sidebar order, folders opened where they stand.
struct TabWalk {
  const ShellState& state;
  TabLifecycle& life;
  ProfileId profile;
  // The last published snapshot, or null; add uses it to hand the earlier version of a tab to the
  // builder.
  const ExtensionSurfacePublication* previous;
  // The window that shows each space: the first of the profile's windows in display order.
  std::unordered_map<SpaceId, std::uint64_t> space_windows;
  // A tab's place in this vector is also its index, counted over the whole profile and not per
  // window.
  std::vector<ExtensionSurfaceTab> tabs;
  // Once set, the walk stops at every level and build_surface discards the tabs gathered so far.
  std::optional<std::string_view> failure;

  void walk(std::span<const ItemId> ids) {
    for (const ItemId id : ids) {
      if (failure) return;
      const core::Item* item = core::items_get(state.tables.items, id);
      // An id whose item is gone is passed over without failing the snapshot.
      if (item == nullptr) continue;
      if (std::holds_alternative<core::Folder>(item->kind)) {
        walk(core::items_children(state.tables.items, id));
      } else if (extension_visible_tab(state, life, id, profile)) {
        // std::get throws if the item is no tab, so this relies on extension_visible_tab accepting
        // nothing else.
        add(*item, std::get<core::Tab>(item->kind));
      }
    }
  }

  void add(const core::Item& item, const core::Tab& tab) {
    // Keeps the cast to a 32-bit index below from cutting off high bits.
    if (tabs.size() >= std::numeric_limits<std::uint32_t>::max()) {
      failure = kSurfaceTabIndexOverflowMessage;
      return;
    }
    const auto index = static_cast<std::uint32_t>(tabs.size());
    const ext::ExtensionBrowserTab* before = nullptr;
    // The earlier tab is used only at the same index with the same id. If A, B, C becomes B, C,
    // index 0 held A before, so B is built with no earlier version.
    if (previous != nullptr && index < previous->tabs.size() && previous->tabs[index].tab.id == item.id) {
      before = &previous->tabs[index].tab;
    }
    // Any other address is withheld: the tab is still listed, but without its URL.
    const url::Url* address =
        tab.url && core::is_public_web_or_extension_url(*tab.url) ? &*tab.url : nullptr;
    // Favourites count as pinned for extensions, along with the Pinned section.
    const bool pinned = item.placement.kind() == core::ItemPlacement::Kind::Favorites ||
                        item.placement.section() == core::ItemSection::Pinned;
    auto built = ext::build_extension_browser_tab(before, item.id, core::page_title_or_untitled(tab.title), address,
                                                  ext::ExtensionTabFlags{pinned, tab.audible, tab.muted});
    if (!built) {
      failure = ext::kExtensionTabRefusedMessage;
      return;
    }
    const auto window = space_windows.find(item.placement.space());
    // A tab whose space is shown in no window is kept in the list with window 0.
    tabs.push_back(ExtensionSurfaceTab{index, std::move(*built), window == space_windows.end() ? 0 : window->second});
  }
};

// Builds the snapshot in two steps: all of the profile's tabs first, then its windows, which pick
// their tabs from that list. Any refusal gives up the whole snapshot and returns a message, so a
// partial one is never published.
std::expected<ExtensionSurfacePublication, std::string_view> build_surface(const ShellState& state,
                                                                           TabLifecycle& life, ProfileId profile,
                                                                           std::uint64_t generation,
                                                                           const ExtensionSurfacePublication* previous) {
  const auto& tables = state.tables;
  TabWalk walk{state, life, profile, previous, {}, {}, {}};
  for (const std::uint64_t number : tables.windows.order) {
    const auto record = tables.windows.records.find(number);
    if (record != tables.windows.records.end() && record->second.profile == profile) {
      // try_emplace keeps the first window for a space. If windows 4 and 7 both show it, its tabs
      // go to 4, and 7 ends up with no tabs and no active one.
      walk.space_windows.try_emplace(record->second.active_space, number);
    }
  }
  for (const SpaceId space : tables.spaces.order()) {
    const core::Space* found = core::space_list_get(tables.spaces, space);
    if (found == nullptr || found->profile != profile) continue;
    // This order of placements, within the order of spaces, fixes the tab indexes; changing it
    // would make unchanged tabs look moved.
    for (const auto placement : {core::ItemPlacement::favorites(space),
                                 core::ItemPlacement::in_space(space, core::ItemSection::Pinned),
                                 core::ItemPlacement::in_space(space, core::ItemSection::Today)}) {
      walk.walk(core::items_root_children(tables.items, placement));
    }
  }
  if (walk.failure) return std::unexpected(*walk.failure);

  const core::ProfileRecord* registered = core::profiles_get(tables.profiles, profile);
  if (registered == nullptr) return std::unexpected(kSurfaceProfileAbsentMessage);
  const auto privacy = registered->kind == core::ProfileKind::Incognito ? ext::ExtensionPrivacyClass::Private
                                                                         : ext::ExtensionPrivacyClass::Normal;
  std::vector<ext::LogicalExtensionWindow> windows;
  for (const std::uint64_t number : tables.windows.order) {
    const auto record = tables.windows.records.find(number);
    if (record == tables.windows.records.end() || record->second.profile != profile) continue;
    const ShellWindowRecord& window = record->second;
    const core::Space* space = core::space_list_get(tables.spaces, window.active_space);
    // A window must show an existing space of its own profile; otherwise the snapshot would mix
    // two profiles, so the build fails.
    if (space == nullptr || space->profile != profile) return std::unexpected(kWindowSpaceCrossedMessage);
    std::vector<ItemId> window_tabs;
    for (const auto& tab : walk.tabs) {
      if (tab.window == number) window_tabs.push_back(tab.tab.id);
    }
    std::optional<ItemId> active;
    // The active item is passed on only if it is among the window's listed tabs. A hidden tab, or
    // one assigned to another window, leaves the window without an active tab.
    if (window.active_item && std::ranges::find(window_tabs, *window.active_item) != window_tabs.end()) {
      active = window.active_item;
    }
    auto built = ext::build_logical_extension_window(number, ext::ExtensionWindowFields{privacy, window.active_space, number},
                                                     std::move(window_tabs), active);
    if (!built) return std::unexpected(ext::kExtensionWindowRefusedMessage);
    windows.push_back(std::move(*built));
  }
  std::optional<std::uint64_t> focused;
  // Focus is reported only when it lies in one of this profile's windows, so focus in another
  // profile is not revealed.
  if (tables.focused_window && std::ranges::any_of(windows, [&](const auto& w) { return w.id == *tables.focused_window; })) {
    focused = tables.focused_window;
  }
  auto surface = ext::build_logical_extension_surface(ext::ExtensionSurfaceFields{profile, generation},
                                                      std::move(windows), focused);
  if (!surface) return std::unexpected(ext::kExtensionSurfaceRefusedMessage);
  return ExtensionSurfacePublication{std::move(*surface), std::move(walk.tabs)};
}

// A missing engine becomes an ordinary answer code, so callers need no separate branch for it.
std::uint8_t publish(const ShellState& state, const ExtensionSurfacePublication& publication) {
  const auto& engine = state.ports.engine;
  return engine == nullptr ? kEngineUnsupported : engine->publish_extension_surface(publication);
}

// Publishes one profile if its content changed. The stored record is touched only after the engine
// accepts, so a refused attempt uses the same generation next time: with 4 stored, 5 is offered
// until it is taken.
void publish_profile_surface(ShellState& state, ExtensionRuntimeHooks& hooks, TabLifecycle& life, ProfileId profile,
                             SurfacePassResult& result) {
  auto& runtimes = state.extension_runtimes;
  const auto found = runtimes.surfaces.find(profile);
  const ExtensionSurfaceRecord* record = found == runtimes.surfaces.end() ? nullptr : &found->second;
  if (record != nullptr && record->generation == kLastGeneration) {
    result.retry = true;
    mark_pending(result, profile);
    return;
  }
  const std::uint64_t generation = record == nullptr ? 1 : record->generation + 1;
  auto built = build_surface(state, life, profile, generation, record == nullptr ? nullptr : record->published.get());
  if (!built) {
    base::write_log_line(std::string(kSurfaceUnavailableLog) + std::string(built.error()));
    mark_retry(state, result, profile);
    return;
  }
  // Nothing is sent for unchanged content, and the new generation number is not used up.
  if (record != nullptr && record->published != nullptr && same_content(*record->published, *built)) return;
  const std::uint8_t answer = publish(state, *built);
  if (answer == 0) {
    // Creates the record on the first success; until then the profile counts as never published,
    // which retire_extension_surfaces relies on.
    auto& stored = runtimes.surfaces[profile];
    // The engine took the profile's first surface: its extensions' actions now have a runtime to come from, named
    // after the profile (the engine answers for all of the profile's extensions together).
    if (stored.runtime == nullptr) {
      stored.runtime = std::make_shared<const ExtensionSurfaceRuntime>(ExtensionSurfaceRuntime{true, profile.value(), 1, {}});
    }
    stored.generation = generation;
    stored.published = std::make_shared<const ExtensionSurfacePublication>(std::move(*built));
    ext::remove_active_extension_profile(runtimes.retry, profile);
    result.published = true;
    hooks.announce_extension_actions(state, profile);
    // A toolbar that needs another try is logged but leaves the pass result alone, since the
    // surface itself was published.
    if ((refresh_toolbar_actions(state, hooks, profile) & kToolbarRefreshRetry) != 0) {
      base::write_log_line(kToolbarRefreshAwaitsRetryLog);
    }
  } else if (answer == 1) {
    mark_retry(state, result, profile);
  } else {
    // Unlike a retry, this does not put the profile in the shell's retry set; it appears in the
    // pass result as failed and pending.
    result.failed = true;
    mark_pending(result, profile);
  }
}

// Publishes every profile of the set (a copy: publishing changes the sets) that still runs its extensions.
SurfacePassResult publish_surfaces(ShellState& state, ExtensionRuntimeHooks& hooks, TabLifecycle& life,
                                   ext::ActiveExtensionProfiles profiles) {
  // Retirement runs at the start of every pass, so its outcome is the base the others are merged
  // into.
  SurfacePassResult result = retire_extension_surfaces(state, hooks);
  for (const ProfileId profile : profiles.profiles()) {
    // A profile that stopped running while awaiting a retry is taken off the retry set, or it
    // would come up in each later pass.
    if (!ext::has_active_extension_profile(state.extension_runtimes.running, profile)) {
      ext::remove_active_extension_profile(state.extension_runtimes.retry, profile);
      continue;
    }
    SurfacePassResult one;
    publish_profile_surface(state, hooks, life, profile, one);
    merge_surface_pass(result, one);
  }
  return result;
}

}  // namespace extension_surfaces

namespace xs = extension_surfaces;

// Flags are combined with "or", so one profile's failure is not hidden by another's success.
// Pending profiles go through mark_pending, which may set retry if they don't all fit.
void merge_surface_pass(SurfacePassResult& into, const SurfacePassResult& from) {
  into.published = into.published || from.published;
  into.retry = into.retry || from.retry;
  into.failed = into.failed || from.failed;
  for (const auto profile : from.pending.profiles()) xs::mark_pending(into, profile);
}

SurfacePassResult sync_extension_surfaces(ShellState& state, ExtensionRuntimeHooks& hooks, TabLifecycle& life) {
  return xs::publish_surfaces(state, hooks, life, state.extension_runtimes.running);
}

// Covers the profiles marked for retry, but also retires, as every pass does; profiles in
// retirement need no entry in the retry set.
SurfacePassResult retry_extension_surfaces(ShellState& state, ExtensionRuntimeHooks& hooks, TabLifecycle& life) {
  return xs::publish_surfaces(state, hooks, life, state.extension_runtimes.retry);
}

// Withdraws what a stopped profile had published by sending a surface with no windows or tabs. A
// profile leaves retirement only once that is accepted or if it was never published; otherwise it
// stays for the next pass.
SurfacePassResult retire_extension_surfaces(ShellState& state, ExtensionRuntimeHooks& hooks) {
  auto& runtimes = state.extension_runtimes;
  SurfacePassResult result;
  // A copy, because the loop removes profiles from the set it came from.
  const auto retiring = runtimes.retirement;
  for (const auto profile : retiring.profiles()) {
    const auto found = runtimes.surfaces.find(profile);
    // The engine never took a surface for this profile, so there is nothing to withdraw and only
    // the shell's own records are dropped.
    if (found == runtimes.surfaces.end()) {
      core::extensions::remove_active_extension_profile(runtimes.retirement, profile);
      forget_extension_host(state, profile);
      hooks.announce_extension_actions(state, profile);
      continue;
    }
    if (found->second.generation == xs::kLastGeneration) {
      result.retry = true;
      xs::mark_pending(result, profile);
      continue;
    }
    const std::uint64_t generation = found->second.generation + 1;
    // An empty surface is expected to be valid at all times. A refusal here means the program's
    // own rules are broken, so it stops instead of going on with a profile it can't withdraw.
    auto empty = core::extensions::build_logical_extension_surface({profile, generation}, {}, std::nullopt);
    if (!empty) {
      std::fprintf(stderr, "extensions: %.*s\n", static_cast<int>(kEmptySurfaceFaultMessage.size()),
                   kEmptySurfaceFaultMessage.data());
      std::abort();
    }
    ExtensionSurfacePublication publication{std::move(*empty), {}};
    const std::uint8_t answer = xs::publish(state, publication);
    if (answer == 0) {
      // The record is kept with the raised number, so a profile that returns goes on counting:
      // retired at 6, its next surface is 7.
      found->second.generation = generation;
      found->second.published = std::make_shared<const ExtensionSurfacePublication>(std::move(publication));
      core::extensions::remove_active_extension_profile(runtimes.retry, profile);
      core::extensions::remove_active_extension_profile(runtimes.retirement, profile);
      result.published = true;
      forget_extension_host(state, profile);
      hooks.announce_extension_actions(state, profile);
    } else {
      (answer == 1 ? result.retry : result.failed) = true;
      xs::mark_pending(result, profile);
    }
  }
  return result;
}

// True means no further try is wanted. A pass that failed without asking for a retry also gives
// true.
bool retry_waiting_extension_surfaces(ShellState& state, ExtensionRuntimeHooks& hooks, TabLifecycle& life) {
  return !retry_extension_surfaces(state, hooks, life).retry;
}

// Same sense as above: true when the refresh did not ask to be repeated.
bool refresh_waiting_toolbar_actions(ShellState& state, ExtensionRuntimeHooks& hooks) {
  return (refresh_stale_toolbar_actions(state, hooks) & kToolbarRefreshRetry) == 0;
}

}  // namespace nomvel::app
