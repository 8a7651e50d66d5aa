#pragma once
// The program people start is a small launcher. A launch while an instance runs is handed to that instance from the
// launcher, before the program and its libraries are loaded (loading them is most of a later launch's time); any
// other launch becomes the program, which lies beside the launcher. Everything here is built into the launcher too,
// so it uses the C and C++ runtimes alone.

#include <array>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace nomvel::desktop {

inline constexpr std::string_view kApplicationIdentifier = "app.nomvel";

inline constexpr std::string_view kLauncherFileName = "nomvel";
inline constexpr std::string_view kProgramFileName = "nomvel-program";

inline constexpr std::string_view kRegisterBrowserArgument = "--register-browser";
// The arguments with the program path first: the action applies only when it is the one further argument.
bool is_register_browser_action(std::span<const std::string> arguments);

// Looked up in this order; the first one that is set, whatever its value, refuses the start.
inline constexpr std::array<std::string_view, 8> kWebView2OverrideVariables = {
    "WEBVIEW2_BROWSER_EXECUTABLE_FOLDER", "WEBVIEW2_USER_DATA_FOLDER",         "WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS",
    "WEBVIEW2_CHANNEL_SEARCH_KIND",       "WEBVIEW2_RELEASE_CHANNELS",         "WEBVIEW2_RELEASE_CHANNEL_PREFERENCE",
    "WEBVIEW2_WAIT_FOR_SCRIPT_DEBUGGER",  "WEBVIEW2_PIPE_FOR_SCRIPT_DEBUGGER",
};

// Whether the launcher hands this launch over itself. Not the register action, nor a launch with an engine
// override variable set: the program carries out the one and refuses the other whether or not an instance runs, so
// those launches start the program, which decides as a later launch always has.
bool launcher_hands_over(std::span<const std::string> arguments, const std::function<bool(std::string_view)>& is_set);

// The process's own command line (at most 1 MiB of it), program path first, and its working folder ("/" when it
// cannot be named).
std::vector<std::string> launch_arguments();
std::string launch_working_folder();

// `name` in the folder of the running executable; empty when the executable cannot be named. With
// `must_exist`, also empty when no executable file of that name is there.
std::string beside_own_executable(std::string_view name, bool must_exist);

}  // namespace nomvel::desktop
