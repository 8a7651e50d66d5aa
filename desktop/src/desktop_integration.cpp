/*
 * Answers four commands about the default browser and the program's start at login, working from
 * the desktop's own key files. desktop_integration_body maps a command's name to a coroutine,
 * which checks the caller, fetches the installed DesktopIntegration, moves the file work into a
 * blocking job and answers in JSON. Nothing is cached: a status is read from the mimeapps lists or
 * the autostart entry at each request, and again after a change. The folders searched are fields
 * of that object, which desktop_integration_from_environment fills. One atomic flag keeps two
 * registrations from running at once.
 */
#include "nomvel/desktop/desktop_integration.hpp"

#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "nomvel/desktop/browser_registration.hpp"
#include "nomvel/core/utf8.hpp"
#include "nomvel/desktop/command_frame.hpp"
#include "nomvel/json/declare.hpp"
#include "nomvel/platform/export_file.hpp"

namespace nomvel::desktop {

namespace desktop_integration {

namespace fs = std::filesystem;

constexpr std::string_view kDefaultApplicationsGroup = "[Default Applications]";
constexpr std::string_view kDesktopEntryGroup = "[Desktop Entry]";

// A carriage return is dropped at the end only, so that files with CRLF line ends read like the
// others. The result is a view into the argument and lives no longer than its text.
std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

// The whole file when it is a regular file within the bound; none otherwise (missing, unreadable, too long).
std::optional<std::string> read_bounded(const fs::path& path) {
  std::error_code error;
  // Tested before opening, since opening a named pipe could block the job. With an error_code a
  // failed look reads as false instead of throwing.
  if (!fs::is_regular_file(path, error)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  // One byte more than the bound is asked for: receiving it proves the file too long, without
  // relying on a size that may change meanwhile. A file of exactly the bound still passes.
  std::string text(kMaxIntegrationFileBytes + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  const auto read = static_cast<std::size_t>(in.gcount());
  if (read > kMaxIntegrationFileBytes) return std::nullopt;
  text.resize(read);
  return text;
}

// The value of `key` in `group` of a key file, or none. A key given twice has its last value, as the desktop's own
// key-file reader takes it: a session that switches an entry off may append its line.
std::optional<std::string> key_file_value(std::string_view text, std::string_view group, std::string_view key) {
  // Tells whether the current line belongs to the wanted group; lines before the first heading
  // belong to none.
  bool inside = false;
  std::optional<std::string> found;
  std::size_t at = 0;
  while (at < text.size()) {
    // The last line may lack its newline: the end is then the text's size, and `at` becomes size +
    // 1, which ends the loop.
    const std::size_t end = std::min(text.find('\n', at), text.size());
    const std::string_view line = trim_blanks(text.substr(at, end - at));
    at = end + 1;
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      // Any other heading leaves the group. The same heading further down enters it again, so
      // entries of a repeated group count too.
      inside = line == group;
      continue;
    }
    if (!inside) continue;
    // Only the first '=' divides the line, so a value may contain more of them. The key is
    // compared whole: "Exec[de]" does not match "Exec".
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos || trim_blanks(line.substr(0, equals)) != key) continue;
    found = std::string(trim_blanks(line.substr(equals + 1)));
  }
  return found;
}

// One name serves two purposes: it is the handler looked for in the mimeapps lists and the file
// name of the autostart entry.
std::string entry_file(const DesktopIntegration& integration) { return integration.registration_name + ".desktop"; }

// An unknown folder is kept as an empty string, so this test also tells whether the folder is
// known at all.
bool is_absolute(std::string_view path) { return !path.empty() && path.front() == '/'; }

// Where the user's entry of the program starts with the session.
fs::path autostart_entry(const DesktopIntegration& integration) {
  return fs::path(integration.config_home) / "autostart" / entry_file(integration);
}

// The command comes from login_item_command, which read_login_item_status compares against byte
// for byte. Changing how it is written here alone would make every new entry read as disabled. The
// last two lines spell out the switches that the same reader looks at.
std::string autostart_text(const DesktopIntegration& integration) {
  return std::string(kDesktopEntryGroup) +
         "\n"
         "Type=Application\n"
         "Name=" +
         integration.registration_name + "\nExec=" + login_item_command(integration.program) +
         "\n"
         "Terminal=false\n"
         "Hidden=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

// Shared by the whole process; taken and given back through try_take_default_browser_request and
// release_default_browser_request.
std::atomic<bool> default_browser_request_held{false};

asio::awaitable<CommandAnswer> default_browser_status_body(const CommandCall& call) {
  // A caller outside the browser windows gets a JSON null, not an error and not a status.
  if (!future_admits_caller(call, InvokeCallerSet::BrowserWindows)) co_return answer_json("null");
  const auto integration = installed_state<DesktopIntegration>(call);
  if (!integration) co_return answer_json(default_browser_status_json({}));
  // The files are read in a blocking job, away from the coroutine. A job that brings no value is
  // answered with the default status.
  const auto status = co_await run_blocking_job([integration] { return read_default_browser_status(*integration); });
  co_return answer_json(default_browser_status_json(status.value_or(DefaultBrowserStatus{})));
}

asio::awaitable<CommandAnswer> default_browser_request_body(const CommandCall& call) {
  if (!future_admits_caller(call, InvokeCallerSet::BrowserWindows)) co_return answer_json("null");
  const auto integration = installed_state<DesktopIntegration>(call);
  if (!integration) co_return answer_json(default_browser_status_json({}));
  // A call that finds the flag taken skips the registration but still reads and returns the
  // status, so each admitted caller gets an answer.
  const bool permit = try_take_default_browser_request();
  if (permit && integration->register_browser) {
    // Registering makes the program the handler of the web schemes itself: the desktop has no settings page of
    // default applications to open afterwards. The outcome shows in the status read below.
    static_cast<void>(co_await run_blocking_job([integration] { return integration->register_browser(); }));
  }
  const auto status = co_await run_blocking_job([integration] { return read_default_browser_status(*integration); });
  // Only the call that took the flag may clear it; otherwise a call that was turned down would
  // free the flag under a registration still running.
  if (permit) release_default_browser_request();
  co_return answer_json(default_browser_status_json(status.value_or(DefaultBrowserStatus{})));
}

asio::awaitable<CommandAnswer> login_item_status_body(const CommandCall& call) {
  const auto integration = installed_state<DesktopIntegration>(call);
  // A caller that is not admitted gets the default status here, the same answer as when no
  // integration is installed, where the default browser commands answer null.
  if (!future_admits_caller(call, InvokeCallerSet::BrowserWindows) || !integration) {
    co_return answer_json(login_item_status_json({}));
  }
  const auto status = co_await run_blocking_job([integration] { return read_login_item_status(*integration); });
  co_return answer_json(login_item_status_json(status.value_or(LoginItemStatus{})));
}

asio::awaitable<CommandAnswer> login_item_set_body(const CommandCall& call) {
  // The argument is decoded before the caller is checked, so a malformed call gets the decoding
  // error whoever sent it.
  const auto enabled = future_argument<bool>(call, 0);
  if (!enabled) co_return enabled.error();
  const auto integration = installed_state<DesktopIntegration>(call);
  if (!future_admits_caller(call, InvokeCallerSet::BrowserWindows) || !integration) {
    co_return answer_json(login_item_status_json({}));
  }
  // The write and the read share one job, so the answer shows the disk after the change.
  // write_login_item reports nothing; a failed write shows only as a status that did not change.
  const auto status = co_await run_blocking_job([integration, on = *enabled] {
    write_login_item(*integration, on);
    return read_login_item_status(*integration);
  });
  co_return answer_json(login_item_status_json(status.value_or(LoginItemStatus{})));
}

}  // namespace desktop_integration

// Built by hand because two booleans need no escaping, for example
// {"is_default":false,"can_request":true}.
std::string default_browser_status_json(const DefaultBrowserStatus& status) {
  return std::string(R"({"is_default":)") + (status.is_default ? "true" : "false") +
         R"(,"can_request":)" + (status.can_request ? "true" : "false") + "}";
}

NOMVEL_JSON_TYPE(LoginItemStatus) {
  using T = LoginItemStatus;
  // Built on first use and kept for the life of the process, so a reference to it can be handed
  // out.
  static const auto& decl =
      json::record<T>("nomvel_desktop_lib::login_item", "LoginItemStatus")
          .field("supported", &T::supported, json::required,
                 " False where this build cannot register, such as an unbundled binary.")
          .field("enabled", &T::enabled, json::required)
          .field("needs_approval", &T::needs_approval, json::required,
                 " Registered, but the person still has to allow it in System Settings.")
          .build();
  return decl;
}

std::string login_item_status_json(const LoginItemStatus& status) { return json::write(status); }

DesktopIntegration desktop_integration_from_environment(std::string program, std::string registration_name) {
  DesktopIntegration integration;
  const char* home = std::getenv("HOME");
  const bool home_known = home != nullptr && home[0] == '/';
  // A variable counts only when it holds an absolute path; otherwise the folder under HOME is
  // taken. With HOME=/h and XDG_CONFIG_HOME=conf the result is /h/.config. Without an absolute
  // HOME it is empty, which is_absolute refuses later.
  const auto folder = [&](const char* variable, std::string_view under_home) {
    const char* value = std::getenv(variable);
    if (value != nullptr && value[0] == '/') return std::string(value);
    return home_known ? std::string(home) + std::string(under_home) : std::string();
  };
  integration.config_home = folder("XDG_CONFIG_HOME", "/.config");
  integration.data_home = folder("XDG_DATA_HOME", "/.local/share");
  // An unset and an empty variable both give `otherwise`. Empty parts are dropped, which is what
  // makes dir.front() valid in the loops below: "/a::b" gives "/a" and "b", and "b" is then left
  // out as relative.
  const auto split = [](const char* variable, std::string_view otherwise, bool lower) {
    const char* value = std::getenv(variable);
    std::string_view text = value != nullptr && value[0] != '\0' ? std::string_view(value) : otherwise;
    std::vector<std::string> parts;
    while (!text.empty()) {
      const std::size_t end = std::min(text.find(':'), text.size());
      std::string part(text.substr(0, end));
      // No colon follows the last part; the bound keeps remove_prefix from running past the end.
      text.remove_prefix(std::min(end + 1, text.size()));
      if (part.empty()) continue;
      // Desktop names are lowered because they become file names: "GNOME" is looked up as
      // gnome-mimeapps.list. Folders keep their case.
      parts.push_back(lower ? core::utf8::ascii_lower(part) : std::move(part));
    }
    return parts;
  };
  for (auto& dir : split("XDG_CONFIG_DIRS", "/etc/xdg", false)) {
    if (dir.front() == '/') integration.config_dirs.push_back(std::move(dir));
  }
  for (auto& dir : split("XDG_DATA_DIRS", "/usr/local/share:/usr/share", false)) {
    if (dir.front() == '/') integration.data_dirs.push_back(std::move(dir));
  }
  // A desktop name is a file name's part: one that could leave the folder is not looked up.
  for (auto& name : split("XDG_CURRENT_DESKTOP", "", true)) {
    if (name.find('/') == std::string::npos && name != "." && name != "..") integration.desktops.push_back(std::move(name));
  }
  integration.program = std::move(program);
  integration.registration_name = std::move(registration_name);
  return integration;
}

// Only the first of several handlers counts: "a.desktop;b.desktop" gives "a.desktop". A missing
// key gives none and a key without a value an empty string; read_default_browser_status passes
// over both.
std::optional<std::string> default_application(std::string_view list, std::string_view type) {
  const auto value = desktop_integration::key_file_value(list, desktop_integration::kDefaultApplicationsGroup, type);
  if (!value) return std::nullopt;
  const std::string_view first = desktop_integration::trim_blanks(std::string_view(*value).substr(0, value->find(';')));
  return std::string(first);
}

// The order is the precedence, because the reader stops at the first list that names a handler:
// configuration before data, the user's folder before the system's, and in each folder the
// desktop's own list before the common one. Two user folders, one system configuration folder, two
// system data folders and one desktop give ten paths.
std::vector<std::string> mimeapps_lists(const DesktopIntegration& integration) {
  using desktop_integration::is_absolute;
  std::vector<std::string> folders;
  if (is_absolute(integration.config_home)) folders.push_back(integration.config_home);
  for (const auto& dir : integration.config_dirs) folders.push_back(dir);
  if (is_absolute(integration.data_home)) folders.push_back(integration.data_home + "/applications");
  for (const auto& dir : integration.data_dirs) folders.push_back(dir + "/applications");
  std::vector<std::string> lists;
  for (const auto& folder : folders) {
    if (!is_absolute(folder)) continue;
    for (const auto& desktop : integration.desktops) lists.push_back(folder + "/" + desktop + "-mimeapps.list");
    lists.push_back(folder + "/mimeapps.list");
  }
  return lists;
}

DefaultBrowserStatus read_default_browser_status(const DesktopIntegration& integration) {
  std::vector<std::string> lists;
  // Each list is read once, before the schemes are looked up. Missing or overlong ones drop out
  // and the rest keep their order.
  for (const auto& path : mimeapps_lists(integration)) {
    if (auto text = desktop_integration::read_bounded(path)) lists.push_back(std::move(*text));
  }
  const std::string own = desktop_integration::entry_file(integration);
  // Starts from yes: one scheme with another handler, or with none, is enough to turn is_default
  // off. can_request stays true.
  DefaultBrowserStatus status{true, true};
  for (const auto scheme : kDefaultBrowserSchemes) {
    const std::string type = "x-scheme-handler/" + std::string(scheme);
    std::optional<std::string> handler;
    for (const auto& list : lists) {
      auto found = default_application(list, type);
      // An overlong name counts as no answer, so the next list decides.
      if (found && found->size() > kMaxHandlerBytes) found.reset();
      if (found && !found->empty()) {
        handler = std::move(found);
        break;
      }
    }
    // With an empty registration name `own` would be just ".desktop", so that case is never
    // reported as the default.
    if (!handler || *handler != own || integration.registration_name.empty()) {
      status.is_default = false;
      break;
    }
  }
  return status;
}

std::string login_item_command(std::string_view program) { return desktop_entry_exec_argument(program); }

// An absolute program path alone makes the item supported. It is enabled only if the entry can be
// read, starts exactly this program and is not switched off; each early return leaves the answer
// as far as it got.
LoginItemStatus read_login_item_status(const DesktopIntegration& integration) {
  using desktop_integration::is_absolute;
  if (!is_absolute(integration.program)) return {};
  LoginItemStatus status{true, false, false};
  if (!is_absolute(integration.config_home) || integration.registration_name.empty()) return status;
  const auto text = desktop_integration::read_bounded(desktop_integration::autostart_entry(integration));
  if (!text) return status;
  const auto group = desktop_integration::kDesktopEntryGroup;
  const auto exec = desktop_integration::key_file_value(*text, group, "Exec");
  // The whole command must match, so an entry that starts the program from another path reads as
  // off.
  if (!exec || exec->size() > kMaxLoginCommandBytes || *exec != login_item_command(integration.program)) return status;
  // The session's own switch: the user turned the entry off without removing it.
  if (desktop_integration::key_file_value(*text, group, "Hidden") == "true") return status;
  // Only the exact values "true" for Hidden and "false" here switch the entry off; a missing key
  // leaves it on.
  if (desktop_integration::key_file_value(*text, group, "X-GNOME-Autostart-enabled") == "false") return status;
  status.enabled = true;
  return status;
}

// Does nothing, and says nothing, when the folder or the name is unusable. The program's path is
// needed only for turning on, so an entry can be removed without it.
void write_login_item(const DesktopIntegration& integration, bool enabled) {
  namespace fs = std::filesystem;
  using desktop_integration::is_absolute;
  if (!is_absolute(integration.config_home) || integration.registration_name.empty()) return;
  const fs::path entry = desktop_integration::autostart_entry(integration);
  std::error_code error;
  if (!enabled) {
    // Removing an entry that does not exist is no error, so turning off twice is harmless.
    fs::remove(entry, error);
    return;
  }
  if (!is_absolute(integration.program)) return;
  // Only a folder created here is made private to the user; one that exists keeps its mode.
  if (!fs::is_directory(entry.parent_path(), error)) {
    fs::create_directories(entry.parent_path(), error);
    if (error) return;
    (void)::chmod(entry.parent_path().c_str(), 0700);
  }
  static_cast<void>(
      platform::write_export_file(platform::real_file_system(), entry.string(), desktop_integration::autostart_text(integration)));
}

// True for one caller at a time, who must then call release_default_browser_request. The strong
// exchange never fails spuriously, so false means the flag is really held.
bool try_take_default_browser_request() {
  bool expected = false;
  return desktop_integration::default_browser_request_held.compare_exchange_strong(expected, true);
}
void release_default_browser_request() { desktop_integration::default_browser_request_held.store(false); }

// A name that is not one of these four gives a null body.
AsyncCommandBody desktop_integration_body(std::string_view name) {
  if (name == "default_browser_status") return &desktop_integration::default_browser_status_body;
  if (name == "default_browser_request") return &desktop_integration::default_browser_request_body;
  if (name == "login_item_status") return &desktop_integration::login_item_status_body;
  if (name == "login_item_set") return &desktop_integration::login_item_set_body;
  return nullptr;
}

}  // namespace nomvel::desktop
