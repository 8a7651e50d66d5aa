#include "nomvel/app/shell/extension_events.hpp"

#include <algorithm>
#include <expected>
#include <optional>
#include <string>

#include "nomvel/app/shell/browser_requests.hpp"
#include "nomvel/app/shell/engine_intake.hpp"
#include "nomvel/app/shell/extension_runtimes.hpp"
#include "nomvel/app/shell/extension_toolbar.hpp"
#include "nomvel/app/shell/projections.hpp"
#include "nomvel/app/shell/shell_thread.hpp"
#include "nomvel/app/shell/tab_lifecycle.hpp"
#include "nomvel/app/shell/tabs.hpp"
#include "nomvel/core/items.hpp"
#include "nomvel/core/site_icons.hpp"
#include "nomvel/engine/caller_sink.hpp"
#include "nomvel/engine/extension_popups.hpp"
#include "nomvel/engine/view_accelerators.hpp"
#include "nomvel/ipc/lib.hpp"

namespace nomvel::app {

namespace extension_events {

using engine::EngineEventKind;

// Kind 11 names the extension as the report's item, whether it started in flag 0 and the engine's text. The engine
// reports no identity of its own for the run, so the running record names the extension's key.
void take_start_outcome(ShellState& state, ExtensionRuntimeHooks& hooks, const ProfileReport& report) {
  if (!report.item) return;
  const core::Ulid extension = report.item->value();
  std::expected<RunningExtensionRecord, std::string> result = RunningExtensionRecord{extension, 0};
  if (report.flags[0] == 0) result = std::unexpected(report.text);
  extension_start_result(state, hooks, report.profile, extension, result);
}

// One refreshed state as the chrome is shown it: the extension is the installation its key's kind words name, its
// runtime generation the surface generation the refresh was asked for. A state the chrome could not show is left out.
std::optional<ipc::ExtensionActionView> refreshed_action_view(const core::extensions::ExtensionActionState& action,
                                                              std::uint64_t generation) {
  ipc::ExtensionActionState shown;
  shown.install_id = core::format_ulid(core::Ulid{action.key.kind[0], action.key.kind[1]});
  shown.generation = generation;
  shown.revision = action.revision;
  shown.label = *action.title;
  shown.badge = *action.badge;
  if (action.icon) shown.icon_rgba_base64 = core::encode_icon_pixels_base64(*action.icon);
  shown.enabled = action.enabled;
  shown.presents_popup = action.has_popup;
  auto view = ipc::extension_action_view(shown);
  if (!view) return std::nullopt;
  return std::move(*view);
}

// Kind 8: the refresh the shell asked for its profile's surface generation (the record's owner generation), one per
// extension of the profile. A refresh of an older generation, or of a surface with no live runtime, is stale; a
// failed one leaves the actions stale to be asked again; a batch naming another profile contradicts. An accepted
// batch replaces its extension's states (an empty one drops them; states refreshed under an older generation go);
// the states of all the profile's extensions become the registration (an entry per state, on the tab in front of
// the profile's focused window, whose value is the state's revision) and the actions shown on the tab in front of
// each of the profile's windows, in extension order.
ActionSettlementVerdict settle_refreshed_actions(ShellState& state, core::ids::ProfileId profile,
                                                 const engine::ToolbarActionsRefresh& refresh) {
  auto& runtimes = state.extension_runtimes;
  const auto surface = runtimes.surfaces.find(profile);
  if (surface == runtimes.surfaces.end() || surface->second.runtime == nullptr ||
      surface->second.generation != refresh.owner_generation) {
    return toolbar_settlement_verdict(toolbar_settlement::kUnknownRuntime);
  }
  const ExtensionSurfaceRuntime runtime = *surface->second.runtime;
  std::optional<ExtensionActionState> actions;
  std::map<core::Ulid, RefreshedExtensionActions> merged;
  if (refresh.outcome != engine::ExtensionPopupOutcome::Failed && refresh.batch) {
    const auto& list = refresh.batch->list;
    actions = ExtensionActionState{core::ids::ProfileId(core::Ulid{list[0], list[1]}), runtime.identity,
                                   runtime.handle, {}};
    if (refresh.profile != engine::key_of(profile.value())) actions->profile = core::ids::ProfileId(core::Ulid{});
    if (const auto known = runtimes.refreshed_actions.find(profile); known != runtimes.refreshed_actions.end())
      merged = known->second;
    std::erase_if(merged, [&](const auto& entry) { return entry.second.generation != refresh.owner_generation; });
    const core::Ulid extension{refresh.extension.high, refresh.extension.low};
    if (refresh.batch->states.empty()) {
      merged.erase(extension);
    } else {
      merged.insert_or_assign(extension, RefreshedExtensionActions{refresh.owner_generation, refresh.batch->states});
    }
    const ShellWindowRecord* focused = focused_window_record(state);
    const std::optional<core::ids::ItemId> tab =
        focused != nullptr && focused->profile == profile ? focused->active_item : std::nullopt;
    // Kind 1: a shortcut only asks the chrome to press the button, and the press takes the normal action path,
    // where the engine itself refuses a tab without a live view.
    for (const auto& [key, refreshed] : merged) {
      for (const auto& action : refreshed.states) {
        actions->actions.push_back(ExtensionActionEntry{actions->profile, tab.value_or(core::ids::ItemId{}),
                                                        action.enabled, 1, action.revision, key});
      }
    }
  }
  const std::uint8_t code = settle_toolbar_actions(state, profile, runtime.identity, runtime.handle, actions);
  if (code != toolbar_settlement::kChanged && code != toolbar_settlement::kUnchanged) return toolbar_settlement_verdict(code);
  if (merged.empty()) {
    runtimes.refreshed_actions.erase(profile);
  } else {
    runtimes.refreshed_actions.insert_or_assign(profile, merged);
  }
  std::vector<ipc::ExtensionActionView> views;
  for (const auto& [key, refreshed] : merged) {
    for (const auto& action : refreshed.states) {
      if (auto view = refreshed_action_view(action, refreshed.generation)) views.push_back(std::move(*view));
    }
  }
  std::vector<ToolbarActionRecord> records;
  for (const auto& [number, window] : state.tables.windows.records) {
    if (window.profile == profile) records.push_back(ToolbarActionRecord{number, window.active_item, views});
  }
  // The registration holds no generation: under a new surface generation the same states register unchanged, yet
  // the chrome must be shown them again under it, or its clicks would name the generation they were superseded by.
  auto& shown = state.projections.toolbar_action_records;
  const auto told = shown.find(profile);
  if (code == toolbar_settlement::kUnchanged && told != shown.end() && told->second == records)
    return toolbar_settlement_verdict(code);
  shown.insert_or_assign(profile, std::move(records));
  return toolbar_settlement_verdict(toolbar_settlement::kChanged);
}

// Kind 16: the extension's action registered for the tab the key was typed in, under the profile's live runtime.
std::optional<std::expected<std::uint64_t, ipc::ExtensionActionFailure>> resolve_pressed_shortcut(
    const ShellState& state, const EngineEvent& event) {
  const auto* report = event.as<ProfileReport>();
  const auto* press = report == nullptr ? nullptr : report->record.get<engine::ActionShortcutPress>();
  if (press == nullptr || !report->item) return std::nullopt;
  core::Ulid identity;
  std::uint64_t handle = 0;
  if (const auto surface = state.extension_runtimes.surfaces.find(report->profile);
      surface != state.extension_runtimes.surfaces.end() && surface->second.runtime != nullptr) {
    identity = surface->second.runtime->identity;
    handle = surface->second.runtime->handle;
  }
  return resolve_action_shortcut(state, report->profile, identity, handle, *report->item,
                                 core::Ulid{press->extension.high, press->extension.low});
}

}  // namespace extension_events

void drop_extension_actions(ShellState& state, core::ids::ProfileId profile, core::Ulid extension) {
  auto& refreshed = state.extension_runtimes.refreshed_actions;
  if (const auto found = refreshed.find(profile); found != refreshed.end()) {
    found->second.erase(extension);
    if (found->second.empty()) refreshed.erase(found);
  }
  const auto shown = state.projections.toolbar_action_records.find(profile);
  if (shown == state.projections.toolbar_action_records.end()) return;
  const std::string install = core::format_ulid(extension);
  bool dropped = false;
  for (ToolbarActionRecord& record : shown->second) {
    dropped |=
        std::erase_if(record.actions, [&](const auto& action) { return action.runtime.install_id == install; }) != 0;
  }
  if (dropped) project_toolbar_actions(state, profile);
}

std::optional<std::pair<ActionShortcutRequest, core::ids::ItemId>> action_shortcut_request(const ShellState& state,
                                                                                         const EngineEvent& event) {
  const auto resolved = extension_events::resolve_pressed_shortcut(state, event);
  if (!resolved || !*resolved) return std::nullopt;
  const auto& report = *event.as<ProfileReport>();
  const auto& press = *report.record.get<engine::ActionShortcutPress>();
  const ShellWindowRecord* window = focused_window_record(state);
  const auto shown = state.projections.toolbar_action_records.find(report.profile);
  if (window == nullptr || shown == state.projections.toolbar_action_records.end()) return std::nullopt;
  const std::string install = core::format_ulid(core::Ulid{press.extension.high, press.extension.low});
  const std::string revision = ipc::operation_id_text(**resolved);
  for (const ToolbarActionRecord& record : shown->second) {
    if (record.window != window->number || record.tab != report.item) continue;
    for (const ipc::ExtensionActionView& action : record.actions) {
      if (action.runtime.install_id == install && action.revision == revision) {
        return std::pair{ActionShortcutRequest{report.profile, action.runtime, **resolved}, *report.item};
      }
    }
  }
  return std::nullopt;
}

bool take_extension_engine_event(ShellState& state, ExtensionRuntimeHooks& hooks, BrowserRequestHooks& requests,
                                 TabLifecycle& life, const EngineEvent& event) {
  using engine::EngineEventKind;
  switch (event.kind()) {
    case EngineEventKind::ExtensionBrowserRequest:
      if (const auto* boxed = event.as<BoxedRequest>()) {
        if (const auto* request = boxed->record.get<BrowserRequest>()) {
          settle_browser_request(state, hooks, requests, life, *request);
        }
      }
      return true;
    case EngineEventKind::OpenedTabNavigation:
      if (const auto* report = event.as<ProfileReport>(); report && report->item) {
        navigate_extension_opened_tab(state, hooks, life, report->profile, *report->item, report->text,
                                      report->serial);
      }
      return true;
    case EngineEventKind::ExtensionRuntimeReport:
      if (const auto* report = event.as<ProfileReport>()) extension_events::take_start_outcome(state, hooks, *report);
      return true;
    default:
      return false;
  }
}

void navigate_extension_opened_tab(ShellState& state, ExtensionRuntimeHooks& hooks, TabLifecycle& life,
                                   core::ids::ProfileId profile, core::ids::ItemId tab, std::string_view text,
                                   std::uint64_t serial) {
  if (!state.dispatch.bootstrapped || hooks.profile_being_deleted(state, profile) ||
      !extension_visible_tab(state, life, tab, profile)) {
    return;
  }
  const core::Tab* found = core::items_tab(state.tables.items, tab);
  if (found == nullptr || !found->content.is_web() || found->url ||
      core::items_pending_navigation_serial(state.tables.items, tab).value_or(0) != serial) {
    return;
  }
  static_cast<void>(navigate_tab(state, life.model, tab, text));
}

ActionSettlementVerdict settle_action_event(ShellState& state, const EngineEvent& event) {
  const auto* report = event.as<ProfileReport>();
  if (report == nullptr) return {};
  if (event.kind() == engine::EngineEventKind::ToolbarActionsRefreshed) {
    const auto* refresh = report->record.get<engine::ToolbarActionsRefresh>();
    return refresh == nullptr ? ActionSettlementVerdict{}
                              : extension_events::settle_refreshed_actions(state, report->profile, *refresh);
  }
  if (event.kind() == engine::EngineEventKind::ActionShortcutSettled) {
    const auto resolved = extension_events::resolve_pressed_shortcut(state, event);
    return resolved ? shortcut_verdict(*resolved, *report->item) : ActionSettlementVerdict{};
  }
  if (event.kind() != engine::EngineEventKind::ToolbarActionSettled) return {};
  const auto* settled = report->record.get<engine::ToolbarActionSettlement>();
  if (settled == nullptr) return {};
  std::optional<ipc::ExtensionActionFailure> refusal;
  if (settled->outcome == engine::ExtensionPopupOutcome::Failed) refusal = settled->reason;
  return invocation_settlement_verdict(
      settle_action_invocation(state, report->profile, settled->correlation, refusal));
}

}  // namespace nomvel::app
