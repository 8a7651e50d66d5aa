#pragma once
// Notifications of the focus rounds (and of Work, which asks for the person the same way), shown by the desktop's
// notification server when the person is not looking at the program. Each is sent on a short-lived "toast" thread,
// so no caller ever waits for the bus; the alerts of one tag replace each other in the server's list.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace nomvel::desktop {

inline constexpr std::string_view kFocusToastTagKey = "app.nomvel.focus";
inline constexpr std::string_view kToastAppName = "Nomvel";
inline constexpr std::string_view kToastThreadName = "toast";
inline constexpr std::string_view kToastNotShownLine = "notifications: the toast was not shown";

struct FocusAlertText {
  std::string_view title;
  std::string_view body;
};
// The title and body of "finished", "break" and "focus"; none for any other kind.
std::optional<FocusAlertText> focus_alert_text(std::string_view kind);

// The 64-bit FNV-1a hash of the key's bytes as 16 lower-case hexadecimal digits.
std::string toast_tag(std::string_view key);
// A title or body as the server is given it: tab, line feed and carriage return kept; every other control character
// (below U+0020, U+007F to U+009F), U+FFFE and U+FFFF dropped; invalid UTF-8 read as U+FFFD. With `markup` (a body
// for a server that reads markup) "&", "<", ">", '"' and "'" are written as entities.
std::string toast_text(std::string_view text, bool markup);

// The program's identity before its notification server and the server's ids of the last toast of each tag. The
// identity is the desktop entry id the program is registered under; set once at start-up (an empty cell shows
// nothing at all).
class ToastCell {
 public:
  // Keeps the first identity given; false for a later one.
  bool set_identity(std::string desktop_entry);
  std::optional<std::string> identity() const;
  // The id the last toast of the tag was given by the server; 0 when there was none.
  std::uint32_t last_id(const std::string& tag) const;
  void remember(const std::string& tag, std::uint32_t id);
  // Where a toast that was not shown is reported (the standard error by default: the diagnostic log reads it).
  void set_failure_report(std::function<void(std::string_view line)> report);
  void report_failure(std::string_view line) const;

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> identity_;
  std::map<std::string, std::uint32_t, std::less<>> last_ids_;
  std::function<void(std::string_view)> report_;
};
std::shared_ptr<ToastCell> process_toast_cell();

// Whether "<desktop entry>.desktop" is in an applications folder of the XDG data folders: the server shows toasts of
// an unregistered program under no name, so none is sent.
bool desktop_entry_installed(std::string_view desktop_entry);

// Starts the "toast" thread that sends one notification under the cell's identity, replacing the last of the same
// tag. False when nothing was started: an empty cell (silently), or a thread that could not start (reported). A
// toast that was not shown is reported as "notifications: the toast was not shown: <error>".
bool show_toast(std::string_view tag_key, std::string_view title, std::string_view body,
                std::shared_ptr<ToastCell> cell = process_toast_cell());

// A focus round's alert, unless the person is looking at the program (`app_focused`) or the kind is unknown.
bool show_focus_alert(bool app_focused, std::string_view kind, std::shared_ptr<ToastCell> cell = process_toast_cell());

}  // namespace nomvel::desktop
