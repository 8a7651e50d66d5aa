#include "nomvel/app/shell/settings_apply.hpp"

#include <optional>
#include <string>

#include "nomvel/app/actor/message.hpp"
#include "nomvel/app/actor/shared_state.hpp"
#include "nomvel/app/ports/app_store_port.hpp"
#include "nomvel/app/ports/engine_port.hpp"
#include "nomvel/app/shell/favicon_probe.hpp"
#include "nomvel/app/shell/shell_thread.hpp"
#include "nomvel/core/media_zoom_proxy.hpp"
#include "nomvel/core/preferences.hpp"

namespace nomvel::app {

namespace {

namespace key = core::setting_key;
using ipc::OperationOutcome;
using ipc::OperationReason;

constexpr OperationAnswer kSettingUnknown{OperationOutcome::Rejected, OperationReason::StoreOutcomeUnknown};
constexpr OperationAnswer kSettingPending{OperationOutcome::Deferred, OperationReason::StoreWorkPending};

constexpr std::string_view kThemeCommandPrefix = "theme.";
constexpr std::string_view kPreferencePrefix = "preference.";

bool write_setting(ShellState& state, std::string_view name, std::string_view value) {
  return state.ports.store && state.ports.store->write_application_setting(name, value);
}

// The tool view each feature switch hides.
std::optional<ToolView> tool_view_of_switch(std::string_view name) {
  if (name == key::kWorkEnabled) return ToolView::Work;
  if (name == key::kTasksEnabled) return ToolView::Tasks;
  if (name == key::kNotesEnabled) return ToolView::Notes;
  if (name == key::kTimeEnabled) return ToolView::Time;
  return std::nullopt;
}

void apply_search_setting(ShellState& state, std::string_view name, std::string_view value,
                          const std::optional<core::search::shortcuts::SearchShortcutList>& shortcuts) {
  auto& search = state.settings.search;
  if (name == key::kSearchEngine) search.engine = core::search_engine_setting(value);
  if (name == key::kSearchHistory) search.history = value == "true";
  if (name == key::kSearchCustomUrl) search.custom_url = std::string(value);
  if (name == key::kSearchShortcuts && shortcuts) search.shortcuts = *shortcuts;
}

void apply_network_setting(ShellState& state, std::string_view name, std::string_view value) {
  auto& network = state.settings.network;
  const auto before = network;
  apply_network_preference(network, name, value);
  if (network.proxy == before.proxy && network.proxy_address == before.proxy_address) return;
  if (state.ports.engine)
    state.ports.engine->apply_proxy_settings(core::parse_proxy_address(network.proxy, network.proxy_address));
}

void apply_time_setting(ShellState& state, ShellSettingHooks& hooks, std::string_view name, std::string_view value) {
  auto& time = state.settings.time;
  const bool was_tracking = time.active;
  const auto blocked_before = time.blocked_sites;
  apply_time_preference(time, name, value);
  if (was_tracking && !time.active) hooks.stop_time_tracking(state);
  if (time.blocked_sites != blocked_before) hooks.reevaluate_focus_blocking(state);
  if (name == key::kTimeEnabled && !time.enabled && time.focus_session) hooks.stop_focus_session(state);
}

}  // namespace

OperationAnswer apply_shell_setting(ShellState& state, ShellSettingHooks& hooks, std::string_view name,
                                    std::string_view value) {
  if (!core::check_profile_setting_value(name, value)) return answers::kInvalidInput;
  if (name == key::kWorkScreenshots) {
    const auto request = hooks.screenshots_switch().request_change(value == "true");
    if (!request) return answers::kStoreConflict;
    return apply_work_screenshots_setting(state, hooks, *request);
  }
  std::string stored(value);
  std::optional<core::search::shortcuts::SearchShortcutList> shortcuts;
  if (name == key::kSearchShortcuts) {
    shortcuts = core::search::shortcuts::parse_search_shortcuts(value);
    if (!shortcuts) return answers::kInvalidInput;
    auto canonical = core::search::shortcuts::search_shortcuts_to_json(*shortcuts);
    if (!canonical) return answers::kInvalidInput;
    stored = std::move(*canonical);
  }
  // Mirrors change only after the store took the write, so a refused write leaves every one as it was.
  if (!write_setting(state, name, stored)) return answers::kStoreRefused;

  apply_search_setting(state, name, stored, shortcuts);
  apply_tab_preference(state.settings.tabs, name, stored);
  apply_network_setting(state, name, stored);
  if (name == key::kTabsAutomaticPip && state.ports.engine) state.ports.engine->reevaluate_automatic_pip();
  if (name == key::kNetworkSiteIcons) refresh_site_icons_switch(state);
  apply_time_setting(state, hooks, name, stored);
  if (name.starts_with("performance.")) {
    apply_performance_setting(state.settings.view_lifecycle, name, stored);
    sync_spare_views(state);
    hooks.run_lifecycle_step(state);
  }
  if (name == key::kZoomDefault) {
    state.settings.default_zoom = default_zoom_setting(stored);
    hooks.apply_tab_zoom(state);
  }

  if (name == key::kAppearance) {
    hooks.emit_ui_command(state, std::string(kThemeCommandPrefix) + stored);
  } else {
    hooks.emit_ui_command(state, std::string(kPreferencePrefix) + std::string(name) + "=" + stored);
  }
  const auto hidden = tool_view_of_switch(name);
  if (stored == "false" && hidden && state.tool_views.value == *hidden) hooks.return_to_browsing(state);
  return kSettingPending;
}

OperationAnswer apply_work_screenshots_setting(ShellState& state, ShellSettingHooks& hooks,
                                               const work_page::WorkScreenshotsChange& request) {
  auto& toggle = hooks.screenshots_switch();
  const bool committed = toggle.settle_change(request, [&](bool value) {
    const std::string_view text = value ? "true" : "false";
    if (!write_setting(state, key::kWorkScreenshots, text)) return false;
    auto& clock = state.actor_core ? state.actor_core->clock : platform::real_clock();
    if (!state.ports.store->flush_application_settings(clock.now() + kScreenshotsFlushWindow)) return false;
    return state.ports.store->read_application_setting(key::kWorkScreenshots) == text;
  });
  hooks.emit_ui_command(state, std::string(kPreferencePrefix) + std::string(key::kWorkScreenshots) + "=" +
                                   (toggle.value() ? "true" : "false"));
  return committed ? answers::kApplied : kSettingUnknown;
}

OperationAnswer apply_network_consent(ShellState& state, ShellSettingHooks& hooks,
                                      const std::array<bool, 5>& switches) {
  static constexpr std::array<std::string_view, 5> kConsentKeys = {key::kUpdatesAutoCheck, key::kNetworkBlockerUpdates,
                                                                   key::kNetworkExtensionUpdates,
                                                                   key::kNetworkSiteIcons, key::kSearchSuggestions};
  for (std::size_t i = 0; i < kConsentKeys.size(); ++i) {
    const auto answer = apply_shell_setting(state, hooks, kConsentKeys[i], switches[i] ? "true" : "false");
    if (answer.outcome == OperationOutcome::Rejected) return answer;
  }
  if (!write_setting(state, kNetworkConsentSetting, kNetworkConsentAnswered)) return answers::kStoreRefused;
  refresh_site_icons_switch(state);
  hooks.emit_ui_command(state, std::string(kPreferencePrefix) + std::string(kNetworkConsentSetting) + "=" +
                                   std::string(kNetworkConsentAnswered));
  return kSettingPending;
}

namespace {
constexpr std::size_t kConsentSwitchesAt = 8;
}  // namespace

ShellMessage network_consent_message(const std::array<bool, 5>& switches) {
  ShellMessage message(kNetworkConsentKind);
  for (std::size_t i = 0; i < switches.size(); ++i) message.set_byte(kConsentSwitchesAt + i, switches[i] ? 1 : 0);
  return message;
}

std::array<bool, 5> network_consent_switches(const ShellMessage& message) {
  std::array<bool, 5> out{};
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = message.byte(kConsentSwitchesAt + i) != 0;
  return out;
}

}  // namespace nomvel::app
