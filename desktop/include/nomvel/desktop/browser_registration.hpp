#pragma once
// Registering the program as one of the desktop's web browsers: a desktop entry in the user's applications folder
// that opens web addresses and HTML files, made the user's default handler of them with xdg-mime. Nothing here runs a
// shell: the entry is written as a file and xdg-mime gets an argument vector.

#include <array>
#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nomvel::desktop {

// What the entry opens, as the desktop names it.
inline constexpr std::array<std::string_view, 3> kBrowserMimeTypes = {"x-scheme-handler/http",
                                                                       "x-scheme-handler/https", "text/html"};
// The one sentence the desktop shows beside the program's name.
inline constexpr std::string_view kBrowserDescription = "A web browser with Work, which carries out tasks for you.";
// A registration name is at most this long; a longer one gets the hashed form.
inline constexpr std::size_t kRegistrationNameMaxBytes = 32;

// The product name when it is 1 to 32 ASCII letters and digits; otherwise its letters and digits (at most 16, else
// "Nomvel") followed by "-" and the first 16 hex digits of the name's SHA-256, so that two different names never
// register under one.
std::string browser_registration_name(std::string_view product_name);

// One argument of a desktop entry's Exec line, quoted and escaped as the entry's string values are.
std::string desktop_entry_exec_argument(std::string_view argument);

// The desktop entry of the program at `program` (an absolute path) under the display name `name`. None when the path
// cannot be written in an entry (not absolute, or holding a control character).
std::optional<std::string> browser_desktop_entry(std::string_view name, std::string_view program);

struct BrowserRegistration {
  // The user's data folder ($XDG_DATA_HOME, else ~/.local/share); the entry goes into its "applications".
  std::string data_home;
  // The executable the entry starts.
  std::string program;
  // The environment xdg-mime runs with ("NAME=value" each); none: the program's own.
  std::optional<std::vector<std::string>> environment;
  // How long xdg-mime may take before the registration counts as failed (it is then ended).
  std::chrono::milliseconds command_limit{10'000};
};

// Writes "<name>.desktop" into the applications folder (created 0700 where missing; replaced whole through a
// temporary file), brings the folder's desktop database up to date (update-desktop-database, its outcome ignored)
// and makes it the default of every type of kBrowserMimeTypes. The error says which step failed.
std::expected<void, std::string> register_as_browser(std::string_view name, const BrowserRegistration& registration);

}  // namespace nomvel::desktop
