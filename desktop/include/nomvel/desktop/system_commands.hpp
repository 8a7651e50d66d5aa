#pragma once
// The synchronous system commands of the settings and onboarding screens: the ones that serve screens of other
// platforms and open nothing here, the credential capability, and the cancel of a running import.

#include <string_view>

#include "nomvel/desktop/command_frame.hpp"

namespace nomvel::desktop {

// The wrapper of a system command, or none for any other command.
CommandWrapper system_command_wrapper(std::string_view name);

}  // namespace nomvel::desktop
