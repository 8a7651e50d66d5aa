#pragma once
// The front-end's two commands of the reveal: `ui_ready` (the front-end in a privileged window is ready) and
// `onboarding_finish` (the onboarding page hands the main window over to the browser page). Both read the main
// window's readiness gate and the reveal's context from managed state, admit the main window and the browser windows
// only, and answer a boolean.

#include <string_view>

#include "nomvel/desktop/command_frame.hpp"

namespace nomvel::desktop {

void ui_ready_command(const CommandCall& call);
void onboarding_finish_command(const CommandCall& call);

// The wrapper of `ui_ready` and `onboarding_finish`; null for any other name.
CommandWrapper reveal_command_wrapper(std::string_view name);

}  // namespace nomvel::desktop
