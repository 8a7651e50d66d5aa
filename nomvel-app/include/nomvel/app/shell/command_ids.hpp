#pragma once
// Browser actions named by text ids ("nav.back", "tab.select.3"), as menus, shortcuts and the launcher send them:
// each id runs one shell operation on what the focused window shows. With the router of commands that carry an
// operation token, and the command search results that set the theme or go to the front-end unchanged.

#include <cstdint>
#include <optional>
#include <string_view>

#include "nomvel/app/shell/operation_answer.hpp"
#include "nomvel/core/ids.hpp"

namespace nomvel::app {

struct ShellState;
class ShellMessage;
class ShellModel;
class ShellViewHooks;
class ToolViewHooks;
namespace work_page {
struct WorkScreenshotsChange;
}  // namespace work_page

inline constexpr std::uint8_t kCommandIdKind = 100;
inline constexpr std::uint8_t kOperationContextKind = 47;
inline constexpr std::string_view kThemePrefix = "theme.";

// The operations of other shell areas that ids run.
class CommandIdHooks {
 public:
  virtual ~CommandIdHooks() = default;
  virtual OperationAnswer switch_to_recent_tab(ShellState& state, bool forward) = 0;
  // Shows the space in the focused window.
  virtual OperationAnswer switch_space(ShellState& state, core::ids::SpaceId space) = 0;
  virtual OperationAnswer step_profile(ShellState& state, bool forward) = 0;
  virtual OperationAnswer save_page(ShellState& state) = 0;
  virtual OperationAnswer view_page_source(ShellState& state) = 0;
  virtual OperationAnswer autofill_password(ShellState& state) = 0;
  // 0 in, 1 out, 2 reset.
  virtual OperationAnswer step_zoom(ShellState& state, std::uint8_t step) = 0;
  // The zoom call the message holds (kind 30), for the profile it names; answered through the message's reply.
  virtual void answer_zoom_call(ShellState& state, core::ids::ProfileId profile, ShellMessage& message) = 0;
  virtual OperationAnswer open_new_window(ShellState& state) = 0;
  virtual OperationAnswer show_private_window(ShellState& state) = 0;
  // The native flags of closing the private window.
  virtual std::uint8_t close_private_window(ShellState& state) = 0;
  // Hides the Work pane.
  virtual OperationAnswer end_transient_tab(ShellState& state) = 0;
  virtual void emit_ui_command(ShellState& state, std::string_view command) = 0;
  virtual OperationAnswer apply_shell_setting(ShellState& state, std::string_view key, std::string_view value) = 0;
  // A change of the Work screenshots switch begun elsewhere: settled only while it is still the switch's pending one.
  virtual OperationAnswer apply_work_screenshots_change(ShellState& state,
                                                        const work_page::WorkScreenshotsChange& change) = 0;
  // The focused window is between two states and the message must wait for it.
  virtual bool blocked_during_window_transition(const ShellState& state, const ShellMessage& message) = 0;
  // Runs a plain message of one of the router's kinds (kind 132 included) and answers its pair.
  virtual OperationAnswer run_message(ShellState& state, ShellMessage& message) = 0;
};

// What an id needs of the shell.
struct CommandContext {
  ShellModel& model;
  ShellViewHooks& views;
  ToolViewHooks& tools;
  CommandIdHooks& commands;
};

OperationAnswer parse_shell_command_id(ShellState& state, CommandContext& context, std::string_view id);
// A chosen launcher command: "theme." ids set the appearance (a value the settings refuse is invalid input), four ids go to the front-end, the rest run as ids.
OperationAnswer run_command_search_result(ShellState& state, CommandContext& context, std::string_view id);
// The inner message of a kind-47 message.
OperationAnswer run_operation_command(ShellState& state, CommandContext& context, ShellMessage& inner);
// Whether the router runs an inner message of this kind.
bool operation_command_kind_supported(std::uint8_t kind);

OperationAnswer step_tab(ShellState& state, ShellModel& model, int step);
// Position 1-based; none picks the last tab.
OperationAnswer select_tab_at(ShellState& state, ShellModel& model, std::optional<std::uint64_t> position);
OperationAnswer select_space_at(ShellState& state, CommandIdHooks& commands, std::uint64_t position);
// The text after "theme.", empty when nothing follows.
std::string_view theme_value_of_command(std::string_view id);

}  // namespace nomvel::app
