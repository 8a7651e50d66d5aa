/*
 * Decides which extensions run in which profile and keeps the shell's record of it. A new set for
 * a profile is reconciled with the stored table: missing extensions are stopped, changed ones
 * restarted, new ones queued until a slot is free. Start states are keyed by profile and
 * extension, and the engine's later answer updates them through extension_start_result. Sets that
 * arrive before bootstrap are parked and replayed by apply_pending_extension_sets. Whatever may
 * free a slot should be followed by start_waiting_extensions, since nothing here polls for one.
 */
#include "nomvel/app/shell/extension_runtimes.hpp"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "nomvel/app/actor/message.hpp"
#include "nomvel/app/ports/engine_port.hpp"
#include "nomvel/app/ports/shell_event_sink.hpp"
#include "nomvel/app/shell/extension_data.hpp"
#include "nomvel/app/shell/extension_events.hpp"
#include "nomvel/app/shell/extension_toolbar.hpp"
#include "nomvel/app/shell/preference_messages.hpp"
#include "nomvel/app/shell/shell_thread.hpp"
#include "nomvel/app/shell/tab_lifecycle.hpp"
#include "nomvel/base/log_line.hpp"
#include "nomvel/core/items.hpp"
#include "nomvel/core/windows.hpp"
#include "nomvel/ipc/extensions.hpp"
#include "nomvel/url/url.hpp"

namespace nomvel::app {

namespace extension_runtimes {

using core::Ulid;
using core::ids::ProfileId;
namespace ext = core::extensions;

// Starting counts as well as Running; otherwise several requests still awaiting an answer could
// together pass the limit.
bool occupies_slot(const ExtensionStartState& start) {
  return start.kind == ExtensionStartKind::Running || start.kind == ExtensionStartKind::Starting;
}

// The reason is more than display text: start_waiting_extensions picks entries whose reason equals
// kWaitingForSlotReason, so another reason takes the extension out of the queue.
ExtensionStartState not_running(std::string_view reason) {
  return ExtensionStartState{ExtensionStartKind::NotRunning, {}, std::string(reason)};
}

// Asks the engine to start the extension: Starting when it took the request, the refusal's reason otherwise.
void request_start(ShellState& state, ProfileId profile, const ExtensionRuntimeRecord& extension) {
  // Creates the state if there was none and overwrites it either way. A missing engine counts as a
  // refusal.
  auto& start = state.extension_runtimes.start_states[{profile, extension.id}];
  const auto& engine = state.ports.engine;
  start = engine != nullptr && engine->start_extension(profile, extension) == kEngineQueued
              ? ExtensionStartState{ExtensionStartKind::Starting, {}, {}}
              : not_running(kStartRefusedReason);
}

// The profiles that run their extensions: those with extensions, the first three by identity (the oldest); the
// others are listed in `left_out`.
ext::ActiveExtensionProfiles fitting_profiles(const ExtensionRuntimeState& runtimes,
                                              std::vector<ProfileId>* left_out = nullptr) {
  ext::ActiveExtensionProfiles fitting;
  for (const auto& [profile, table] : runtimes.runtime_tables) {
    // A table emptied by removals stays in the map, and must not use up one of the places.
    if (table.empty()) continue;
    if (!ext::add_active_extension_profile(fitting, profile) && left_out != nullptr) left_out->push_back(profile);
  }
  return fitting;
}

}  // namespace extension_runtimes

namespace xr = extension_runtimes;

// Deletion is tested first, so a profile on its way out is refused even while its record still
// exists. Unknown and Incognito profiles are refused too.
bool extensions_allowed(const ShellState& state, ExtensionRuntimeHooks& hooks, core::ids::ProfileId profile) {
  if (hooks.profile_being_deleted(state, profile)) return false;
  const core::ProfileRecord* record = core::profiles_get(state.tables.profiles, profile);
  return record != nullptr && record->kind != core::ProfileKind::Incognito;
}

// The pointer leads into start_states and must not be used after that entry is erased. Null means
// no state was recorded.
const ExtensionStartState* extension_start_state(const ShellState& state, core::ids::ProfileId profile,
                                                 core::Ulid extension) {
  const auto& starts = state.extension_runtimes.start_states;
  const auto found = starts.find({profile, extension});
  return found == starts.end() ? nullptr : &found->second;
}

// Fills free slots in map order from the extensions marked as waiting, skipping profiles that are
// not among the fitting ones.
void start_waiting_extensions(ShellState& state) {
  auto& runtimes = state.extension_runtimes;
  // Only profiles that fit among the three may run extensions; the map's order is profile, then extension, both
  // as unsigned 128-bit numbers.
  const auto fitting = xr::fitting_profiles(runtimes);
  // The keys are copied first because request_start writes to the map being scanned.
  std::vector<ProfileExtensionKey> waiting;
  for (const auto& [key, start] : runtimes.start_states) {
    if (start.kind == ExtensionStartKind::NotRunning && start.reason == kWaitingForSlotReason &&
        core::extensions::has_active_extension_profile(fitting, key.first)) {
      waiting.push_back(key);
    }
  }
  for (const auto& [profile, extension] : waiting) {
    // Counted anew on each turn, as a refused request leaves its slot free: with one slot left and
    // two waiting, a refusal of the first lets the second try.
    const auto occupied = std::ranges::count_if(runtimes.start_states,
                                                [](const auto& entry) { return xr::occupies_slot(entry.second); });
    if (static_cast<std::size_t>(occupied) >= kMaxRunningExtensions) return;
    const auto& table = runtimes.runtime_tables[profile];
    const auto record = table.find(extension);
    if (record == table.end()) continue;
    xr::request_start(state, profile, record->second);
  }
}

// Makes the stored table match the given set, in this order: drop what is gone, record what is new
// or changed, start what fits, then update which profiles run and publish. An extension that is in
// both sets unchanged keeps its state, even a failed one, unless `restart` names it.
void reconcile_profile_extensions(ShellState& state, ExtensionRuntimeHooks& hooks, core::ids::ProfileId profile,
                                  std::vector<ExtensionRuntimeRecord> extensions, std::optional<core::Ulid> restart) {
  auto& runtimes = state.extension_runtimes;
  // Before bootstrap the set is only stored. A later set for the same profile replaces the earlier
  // one, and the empty extras are filled in by set_profile_extensions.
  if (!state.dispatch.bootstrapped) {
    runtimes.pending_sets[profile] = PendingExtensionSet{std::move(extensions), restart, {}};
    return;
  }
  if (!extensions_allowed(state, hooks, profile)) return;

  // Old extras go with the old set; set_profile_extensions stores the new ones after this call.
  runtimes.profile_extras.erase(profile);
  auto& table = runtimes.runtime_tables[profile];
  for (auto it = table.begin(); it != table.end();) {
    const bool kept = std::ranges::any_of(extensions, [&](const auto& e) { return e.id == it->first; });
    if (kept) {
      ++it;
      continue;
    }
    // The table entry is erased last because the calls before it still read its key. Erasing the
    // start state is what frees the slot for the count further down.
    runtimes.start_states.erase({profile, it->first});
    if (state.ports.engine != nullptr) static_cast<void>(state.ports.engine->stop_extension(profile, it->first));
    drop_extension_actions(state, profile, it->first);
    it = table.erase(it);
  }

  // An all-zero id counts as no restart request.
  const bool restarting = restart.has_value() && *restart != core::Ulid{};
  for (const auto& extension : extensions) {
    const bool restart_this = restarting && *restart == extension.id;
    const auto known = table.find(extension.id);
    if (known != table.end() && known->second == extension && !restart_this) continue;
    const ExtensionStartState* start = extension_start_state(state, profile, extension.id);
    // The new record is stored before anything starts, since start_waiting_extensions reads it
    // back from this table.
    table[extension.id] = extension;
    // An extension that already holds a slot is started again in place and keeps that slot.
    // Others, including changed ones that had failed, join the queue.
    if (known != table.end() && start != nullptr && xr::occupies_slot(*start)) {
      xr::request_start(state, profile, extension);
    } else {
      runtimes.start_states[{profile, extension.id}] = xr::not_running(kWaitingForSlotReason);
    }
  }
  // Runs after both loops, so slots freed by removals are counted and the whole queue is known.
  start_waiting_extensions(state);

  std::vector<core::ids::ProfileId> left_out;
  const auto next_running = xr::fitting_profiles(runtimes, &left_out);
  // Writes one line for each profile left out; the line itself does not name the profile.
  for (std::size_t i = 0; i < left_out.size(); ++i) base::write_log_line(core::extensions::kTooManyExtensionProfilesLog);

  // Shared by both ways out below, so the toolbar is refreshed even when the change of running
  // profiles is put off.
  const auto renew_actions = [&] {
    if (unregister_extension_host(state, profile)) hooks.announce_extension_actions(state, profile);
    static_cast<void>(refresh_toolbar_actions(state, hooks, profile));
  };
  // Profiles that no longer run go into retirement, where a surface pass withdraws their published
  // state. If one can't be added, `running` keeps its old value, so the next reconcile compares
  // against the same profiles again.
  for (const auto old : runtimes.running.profiles()) {
    if (core::extensions::has_active_extension_profile(next_running, old)) continue;
    if (!core::extensions::add_active_extension_profile(runtimes.retirement, old)) {
      renew_actions();
      return;
    }
  }
  // A profile that runs again must leave retirement, or the next pass would publish an empty
  // surface for it.
  for (const auto next : next_running.profiles()) {
    core::extensions::remove_active_extension_profile(runtimes.retirement, next);
  }
  // Set before the sync, because the surface pass skips profiles that are not in `running`.
  runtimes.running = next_running;
  if (hooks.sync_extension_surfaces(state)) base::write_log_line(kSurfaceSyncAwaitsRetryLog);
  renew_actions();
}

void set_profile_extensions(ShellState& state, ExtensionRuntimeHooks& hooks, core::ids::ProfileId profile,
                            std::vector<ExtensionRuntimeRecord> extensions, std::vector<ExtensionListEntry> extras,
                            std::optional<core::Ulid> restart) {
  // Must come before the extras are stored, since reconciling erases the profile's extras.
  reconcile_profile_extensions(state, hooks, profile, std::move(extensions), restart);
  auto& runtimes = state.extension_runtimes;
  if (!state.dispatch.bootstrapped) {
    // The set waits for bootstrap; its extras wait with it, since reconciling the set then drops stored extras.
    runtimes.pending_sets[profile].extras = std::move(extras);
  } else if (extensions_allowed(state, hooks, profile)) {
    runtimes.profile_extras[profile] = std::move(extras);
  }
}

// Call it once bootstrapped is set; before that, set_profile_extensions would park the sets again.
void apply_pending_extension_sets(ShellState& state, ExtensionRuntimeHooks& hooks) {
  // The map is moved out so that the loop walks a local copy while the calls change the state. The
  // clear then gives the moved-from map a known, empty content.
  auto pending = std::move(state.extension_runtimes.pending_sets);
  state.extension_runtimes.pending_sets.clear();
  for (auto& [profile, set] : pending) {
    set_profile_extensions(state, hooks, profile, std::move(set.extensions), std::move(set.extras), set.restart);
  }
}

// Takes the engine's answer to a start request. Answers for a profile or extension no longer known
// are ignored; without that test, the lookup below would bring back an erased state.
void extension_start_result(ShellState& state, ExtensionRuntimeHooks& hooks, core::ids::ProfileId profile,
                            core::Ulid extension, const std::expected<RunningExtensionRecord, std::string>& result) {
  auto& runtimes = state.extension_runtimes;
  if (!extensions_allowed(state, hooks, profile)) return;
  const auto table = runtimes.runtime_tables.find(profile);
  if (table == runtimes.runtime_tables.end() || !table->second.contains(extension)) return;
  auto& start = runtimes.start_states[{profile, extension}];
  if (result.has_value()) {
    start = ExtensionStartState{ExtensionStartKind::Running, *result, {}};
  } else {
    base::write_log_line(std::string(kExtensionStartFailedLog) + result.error());
    start = xr::not_running(result.error());
    // A failure frees a slot, so the queue gets a turn. When the answer is itself the waiting
    // reason, the extension is back in the queue, and a turn now could ask for the same start
    // again at once; it waits for the next event instead.
    if (result.error() != kWaitingForSlotReason) start_waiting_extensions(state);
  }
  static_cast<void>(refresh_toolbar_actions(state, hooks, profile));
}

// Removes one extension from the shell's records, then asks the engine to erase its data. There is
// no extensions_allowed check, so it also works for a profile being deleted.
void extension_removed(ShellState& state, core::ids::ProfileId profile, const ExtensionRuntimeRecord& extension) {
  auto& runtimes = state.extension_runtimes;
  if (const auto table = runtimes.runtime_tables.find(profile); table != runtimes.runtime_tables.end()) {
    table->second.erase(extension.id);
  }
  if (const auto pending = runtimes.pending_sets.find(profile); pending != runtimes.pending_sets.end()) {
    // Without this, a set parked before bootstrap would bring the removed extension back when
    // replayed.
    std::erase_if(pending->second.extensions, [&](const auto& e) { return e.id == extension.id; });
  }
  runtimes.start_states.erase({profile, extension.id});
  drop_extension_actions(state, profile, extension.id);
  const auto& engine = state.ports.engine;
  // A refusal is only logged; the shell's records are gone by then and are not restored.
  if (engine == nullptr || engine->erase_extension_data(profile, extension) != kEngineQueued) {
    base::write_log_line(kExtensionEraseRefusedLog);
  }
  start_waiting_extensions(state);
}

// Merges the profile's set with its extras, the set winning on equal ids: a set of A and B with
// extras B and C lists A, B, C, with B taken from the set.
std::vector<ExtensionListEntry> extension_list(const ShellState& state, ExtensionRuntimeHooks& hooks,
                                               core::ids::ProfileId profile) {
  std::vector<ExtensionListEntry> list;
  if (!extensions_allowed(state, hooks, profile)) return list;
  const auto& runtimes = state.extension_runtimes;
  if (const auto table = runtimes.runtime_tables.find(profile); table != runtimes.runtime_tables.end()) {
    for (const auto& [id, record] : table->second) {
      const ExtensionStartState* start = extension_start_state(state, profile, id);
      // A table entry without a recorded state is shown as waiting for a slot.
      list.push_back({record, start == nullptr ? xr::not_running(kWaitingForSlotReason) : *start});
    }
  }
  if (const auto extras = runtimes.profile_extras.find(profile); extras != runtimes.profile_extras.end()) {
    // Extras are compared with the set's part of the list alone, so two extras with the same id
    // would both stay.
    const std::size_t from_set = list.size();
    for (const auto& extra : extras->second) {
      // Computed again on each turn because push_back may move the list's storage.
      const auto set_end = list.begin() + static_cast<std::ptrdiff_t>(from_set);
      if (std::none_of(list.begin(), set_end, [&](const auto& e) { return e.extension.id == extra.extension.id; })) {
        list.push_back(extra);
      }
    }
    std::ranges::sort(list, {}, [](const ExtensionListEntry& e) { return e.extension.id; });
  }
  return list;
}

// Both message kinds use the same attachment position, so the reader must look at the kind before
// it asks for the attached type.
ShellMessage set_profile_extensions_message(ProfileExtensionSet set) {
  ShellMessage message(kSetProfileExtensionsKind);
  message.attach(kExtensionSetAt, std::move(set));
  return message;
}

ShellMessage extension_removed_message(core::ids::ProfileId profile, ExtensionRuntimeRecord extension) {
  ShellMessage message(kExtensionRemovedKind);
  message.attach(kExtensionSetAt, RemovedExtension{profile, std::move(extension)});
  return message;
}

// Returns true for its two kinds even when the attachment is absent, so false means the message is
// of another kind. The set is moved out and its attachment should not be read again.
bool take_extension_set_message(ShellState& state, ExtensionRuntimeHooks& hooks, ShellMessage& message) {
  if (message.kind() == kSetProfileExtensionsKind) {
    if (auto* set = message.attached<ProfileExtensionSet>(kExtensionSetAt)) {
      set_profile_extensions(state, hooks, set->profile, std::move(set->extensions), std::move(set->extras),
                             set->restart);
    }
    return true;
  }
  if (message.kind() == kExtensionRemovedKind) {
    if (const auto* removed = message.attached<RemovedExtension>(kExtensionSetAt)) {
      extension_removed(state, removed->profile, removed->extension);
    }
    return true;
  }
  return false;
}

// True when the tab is the focused window's active one, is visible to extensions of that window's
// profile, and its current URL names this very extension id. Both store functions below use it, so
// an id in a request counts only if the page matches it.
bool is_focused_store_page(const ShellState& state, ExtensionRuntimeHooks& hooks, TabLifecycle& life,
                           core::ids::ItemId tab, std::string_view extension_id) {
  const ShellWindowRecord* window = focused_window_record(state);
  if (window == nullptr || window->active_item != tab || !extensions_allowed(state, hooks, window->profile) ||
      !extension_visible_tab(state, life, tab, window->profile)) {
    return false;
  }
  const core::Tab* found = core::items_tab(state.tables.items, tab);
  if (found == nullptr || !found->url) return false;
  const auto named = extension_id_of_store_url(found->url->href());
  return named && *named == extension_id;
}

void store_page_request(ShellState& state, ExtensionRuntimeHooks& hooks, TabLifecycle& life,
                        const StoreButtonReport& request) {
  const core::ids::ItemId tab(request.tab);
  // A request that fails the check is dropped without an answer.
  if (!is_focused_store_page(state, hooks, life, tab, request.extension_id) || state.ports.engine == nullptr) return;
  // The check found the focused window, whose active tab this is.
  static_cast<void>(state.ports.engine->forward_store_request(focused_window_record(state)->profile, request));
}

void store_button_clicked(ShellState& state, ExtensionRuntimeHooks& hooks, TabLifecycle& life, core::ids::ItemId tab,
                          std::string_view extension_id) {
  // Checked at click time, since focus or the tab's URL may have changed after the button was
  // shown.
  if (!is_focused_store_page(state, hooks, life, tab, extension_id) || state.ports.events == nullptr) return;
  state.ports.events->web_extension_store_click(shell_event_window(state),
                                                ipc::WebExtensionStoreClickView{tab.to_string(), std::string(extension_id)});
}

}  // namespace nomvel::app
