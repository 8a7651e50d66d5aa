#pragma once
// The space strip's commands: each checks its identifiers, name and look, admits its caller and queues one space
// command for the shell, which owns the spaces, and answers at once with the operation's admission.

#include <cstddef>
#include <optional>
#include <string_view>

#include "nomvel/app/shell/space_command.hpp"
#include "nomvel/core/spaces.hpp"
#include "nomvel/desktop/command_frame.hpp"
#include "nomvel/ipc/lib.hpp"
#include "nomvel/ipc/window_arguments.hpp"

namespace nomvel::desktop {

// Longest space name passed on, in UTF-8 bytes; the shell applies its own display rules.
inline constexpr std::size_t kMaxSpaceNameBytes = 256;

// The caller admitted among the browser windows while commands are still open; a refusal is answered with the
// command's empty value (and logged only for the caller).
bool admit_shell_command(const CommandCall& call);
// The core look the front-end's look stands for; none when the core look check refuses it.
std::optional<core::SpaceLook> convert_space_look(const ipc::SpaceLookInputV1& look);
// Queues `command` in a message of its own (kind 75) as an operation on `shell` (scoped to the caller's window).
ipc::OperationAdmission submit_window_shell_command(const CommandCall& call, const app::ShellActorHandle& shell,
                                                    app::SpaceCommand command);

// The wrapper of a space command, or none.
CommandWrapper space_command_wrapper(std::string_view name);

}  // namespace nomvel::desktop
