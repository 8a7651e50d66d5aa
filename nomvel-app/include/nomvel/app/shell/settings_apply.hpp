#pragma once
// A setting the person changed, applied to the shell: checked against the settings catalog, stored through the store
// port, and only then applied to the shell's mirrors, the engine and the front-end. With the two paths that do more
// than one key: the Work screenshots switch, written and read back before it is committed, and the onboarding network
// consent, which applies five switches and records that the question was answered.

#include <array>
#include <chrono>
#include <cstdint>
#include <string_view>

#include "nomvel/app/shell/feature_switches.hpp"
#include "nomvel/app/shell/operation_answer.hpp"
#include "nomvel/app/work/screenshots_switch.hpp"

namespace nomvel::app {

struct ShellState;
class ShellMessage;

inline constexpr std::uint8_t kApplyShellSettingKind = 124;
inline constexpr std::uint8_t kNetworkConsentKind = 125;
inline constexpr std::uint8_t kWorkScreenshotsKind = 126;
inline constexpr auto kScreenshotsFlushWindow = std::chrono::seconds(2);

// What applying a setting calls of the rest of the shell.
class ShellSettingHooks {
 public:
  virtual ~ShellSettingHooks() = default;
  virtual work_page::WorkScreenshotsSwitch& screenshots_switch() = 0;
  virtual void emit_ui_command(ShellState& state, std::string_view command) = 0;
  // Closes the running time record.
  virtual void stop_time_tracking(ShellState& state) = 0;
  virtual void reevaluate_focus_blocking(ShellState& state) = 0;
  virtual void stop_focus_session(ShellState& state) = 0;
  // One step of the view lifecycle after its settings changed.
  virtual void run_lifecycle_step(ShellState& state) = 0;
  // Every tab's zoom again, after the default changed.
  virtual void apply_tab_zoom(ShellState& state) = 0;
  // Leaves the shown tool view for the browser; its answer is not used.
  virtual void return_to_browsing(ShellState& state) = 0;
};

OperationAnswer apply_shell_setting(ShellState& state, ShellSettingHooks& hooks, std::string_view key,
                                    std::string_view value);
OperationAnswer apply_work_screenshots_setting(ShellState& state, ShellSettingHooks& hooks,
                                               const work_page::WorkScreenshotsChange& request);
// The five switches in order: updates, blocker updates, extension updates, site icons, search suggestions.
OperationAnswer apply_network_consent(ShellState& state, ShellSettingHooks& hooks, const std::array<bool, 5>& switches);
// Kind 125 carries the five switches in bytes 8 to 12, in that order.
ShellMessage network_consent_message(const std::array<bool, 5>& switches);
std::array<bool, 5> network_consent_switches(const ShellMessage& message);

}  // namespace nomvel::app
