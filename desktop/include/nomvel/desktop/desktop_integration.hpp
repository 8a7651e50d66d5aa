#pragma once
// The program's place in the user's desktop: whether it is the default web browser (the handlers of
// "x-scheme-handler/http" and "https" in the user's mimeapps.list) and whether it starts with the session (an XDG
// autostart entry), with the four asynchronous commands that read and change them. Every file is the user's own,
// found from the folders in `DesktopIntegration`, so the tests run on a temporary home and never the machine's.

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/desktop/command_future.hpp"
#include "nomvel/json/json.hpp"

namespace nomvel::desktop {

struct DefaultBrowserStatus {
  bool is_default = false;
  bool can_request = false;
  friend bool operator==(const DefaultBrowserStatus&, const DefaultBrowserStatus&) = default;
};
struct LoginItemStatus {
  bool supported = false;
  bool enabled = false;
  bool needs_approval = false;
  friend bool operator==(const LoginItemStatus&, const LoginItemStatus&) = default;
};
NOMVEL_JSON_TYPE(LoginItemStatus);
std::string default_browser_status_json(const DefaultBrowserStatus& status);
std::string login_item_status_json(const LoginItemStatus& status);

// The schemes whose handler makes the program the default browser, checked in this order.
inline constexpr std::array<std::string_view, 2> kDefaultBrowserSchemes = {"http", "https"};
// A handler longer than this reads as absent; so does an autostart command line longer than its bound.
inline constexpr std::size_t kMaxHandlerBytes = 256;
inline constexpr std::size_t kMaxLoginCommandBytes = 1'024;
// The files read here are small; a longer one is not the user's list and reads as absent.
inline constexpr std::size_t kMaxIntegrationFileBytes = 64 * 1024;

// Managed state: where the user's files are and what the program is called in them.
struct DesktopIntegration {
  std::string config_home;        // $XDG_CONFIG_HOME, else ~/.config (absolute; empty: unknown)
  std::string data_home;          // $XDG_DATA_HOME, else ~/.local/share (absolute; empty: unknown)
  std::vector<std::string> config_dirs;  // $XDG_CONFIG_DIRS, else /etc/xdg (absolute ones only)
  std::vector<std::string> data_dirs;    // $XDG_DATA_DIRS, else /usr/local/share and /usr/share (absolute ones only)
  // $XDG_CURRENT_DESKTOP's names in lower case, whose own "<name>-mimeapps.list" come before each plain one.
  std::vector<std::string> desktops;
  std::string program;            // the program's executable (absolute; empty: unknown)
  std::string registration_name;  // the file name of its entries without ".desktop"
  // Registers the program as a browser and makes it the handler of the web schemes; true on success.
  std::function<bool()> register_browser;
};
// The folders from the process's environment; none of them is guessed when HOME is not absolute.
DesktopIntegration desktop_integration_from_environment(std::string program, std::string registration_name);

// The first handler of `type` in the "[Default Applications]" group of a mimeapps.list text, or none.
std::optional<std::string> default_application(std::string_view list, std::string_view type);
// The mimeapps.list files in the order the desktop looks a default up: in the configuration folders, then the
// "applications" folders of the data folders, each user's before the system's, and in each folder the current
// desktops' own lists before the plain one.
std::vector<std::string> mimeapps_lists(const DesktopIntegration& integration);
// Blocking: both schemes handled by the program's entry in the first list of mimeapps_lists that names a handler
// (a handler that is present but empty falls back to the next list). `can_request` is always true.
DefaultBrowserStatus read_default_browser_status(const DesktopIntegration& integration);

// The autostart entry's command: the program's path in double quotes.
std::string login_item_command(std::string_view program);
// Blocking: enabled when the user's autostart entry exists, starts exactly the expected command, and the user has
// not switched it off (Hidden=true or X-GNOME-Autostart-enabled=false). Nothing is supported without a program path.
LoginItemStatus read_login_item_status(const DesktopIntegration& integration);
// Blocking: true writes the entry whole (through a temporary file) into the autostart folder; false removes it.
// Failures are not reported: the status read afterwards shows what is there.
void write_login_item(const DesktopIntegration& integration, bool enabled);

// The gate of default_browser_request: one registration at a time in the process.
bool try_take_default_browser_request();
void release_default_browser_request();

AsyncCommandBody desktop_integration_body(std::string_view name);

}  // namespace nomvel::desktop
