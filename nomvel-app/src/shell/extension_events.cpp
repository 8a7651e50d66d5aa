#include "nomvel/app/shell/extension_events.hpp"

#include <expected>
#include <optional>
#include <string>

#include "nomvel/app/shell/browser_requests.hpp"
#include "nomvel/app/shell/engine_intake.hpp"
#include "nomvel/app/shell/extension_runtimes.hpp"
#include "nomvel/app/shell/extension_toolbar.hpp"
#include "nomvel/app/shell/shell_thread.hpp"
#include "nomvel/app/shell/tab_lifecycle.hpp"
#include "nomvel/app/shell/tabs.hpp"
#include "nomvel/core/items.hpp"
#include "nomvel/engine/extension_popups.hpp"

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

}  // namespace extension_events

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
  if (report == nullptr || event.kind() != engine::EngineEventKind::ToolbarActionSettled) return {};
  const auto* settled = report->record.get<engine::ToolbarActionSettlement>();
  if (settled == nullptr) return {};
  std::optional<ipc::ExtensionActionFailure> refusal;
  if (settled->outcome == engine::ExtensionPopupOutcome::Failed) refusal = settled->reason;
  return invocation_settlement_verdict(
      settle_action_invocation(state, report->profile, settled->correlation, refusal));
}

}  // namespace nomvel::app
