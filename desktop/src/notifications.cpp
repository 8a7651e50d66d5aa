/*
 * Shows desktop notifications without making the caller wait for them. show_focus_alert picks a
 * fixed text for a round's state, and show_toast cleans it and starts a thread that checks for the
 * desktop entry, sends the notification and remembers the returned id under its tag. The next
 * toast with that tag passes the id on to replace the earlier one. ToastCell holds what these
 * threads share, under one mutex, and its identity must be set before a toast can be shown.
 */
#include "nomvel/desktop/notifications.hpp"

#include <sys/stat.h>

#include <array>
#include <cstdio>
#include <utility>

#include "nomvel/base/thread.hpp"
#include "nomvel/core/utf8.hpp"
#include "nomvel/platform/host/desktop_notifications.hpp"
#include "nomvel/platform/xdg_folders.hpp"

namespace nomvel::desktop {

namespace notifications {

struct FocusAlertRow {
  std::string_view kind;
  FocusAlertText text;
};
constexpr std::array<FocusAlertRow, 3> kFocusAlerts = {{
    {"finished", {"Focus complete", "Your round is done. Shut sites are open again."}},
    {"break", {"Time for a break", "Shut sites are open until the next round."}},
    {"focus", {"Back to focus", "A new round has started."}},
}};

// The standard offset basis and prime of the 64-bit FNV hash.
constexpr std::uint64_t kToastFnvOffset = 0xcbf29ce484222325ULL;
constexpr std::uint64_t kToastFnvPrime = 0x100000001b3ULL;

// An empty result means the character has no entity and is copied as it stands.
std::string_view markup_entity(char32_t c) {
  switch (c) {
    case '&': return "&amp;";
    case '<': return "&lt;";
    case '>': return "&gt;";
    case '"': return "&quot;";
    case '\'': return "&apos;";
    default: return {};
  }
}

}  // namespace notifications

std::optional<FocusAlertText> focus_alert_text(std::string_view kind) {
  for (const auto& row : notifications::kFocusAlerts) {
    if (row.kind == kind) return row.text;
  }
  return std::nullopt;
}

// Hashes the key with FNV-1a and writes 16 lower-case hex digits, so a tag has the same length
// whatever the key. An empty key leaves the start value unchanged and gives "cbf29ce484222325".
std::string toast_tag(std::string_view key) {
  std::uint64_t hash = notifications::kToastFnvOffset;
  for (const char c : key) {
    // Where char is signed, a byte above 0x7F would widen to a negative number and flip the upper
    // bits of the hash too; the cast prevents that.
    hash ^= static_cast<unsigned char>(c);
    hash *= notifications::kToastFnvPrime;
  }
  // Sixteen digits and the terminating zero that snprintf writes.
  std::array<char, 17> digits{};
  std::snprintf(digits.data(), digits.size(), "%016llx", static_cast<unsigned long long>(hash));
  return std::string(digits.data(), 16);
}

std::string toast_text(std::string_view text, bool markup) {
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t start = at;
    auto c = core::utf8::next(text, at);
    if (!c) {
      // Going on exactly one byte later guarantees progress and looks at the following bytes
      // again. The byte 0xFF followed by "a" gives one replacement character and then "a".
      at = start + 1;
      out += core::utf8::kReplacement;
      continue;
    }
    const bool kept_space = *c == '\t' || *c == '\n' || *c == '\r';
    // XML does not admit these characters, even escaped. They are dropped from the plain form as
    // well, so both forms of a body show the same text.
    if ((core::utf8::is_control(*c) && !kept_space) || *c == 0xFFFE || *c == 0xFFFF) continue;
    if (markup) {
      if (const auto entity = notifications::markup_entity(*c); !entity.empty()) {
        out += entity;
        continue;
      }
    }
    out += text.substr(start, at - start);
  }
  return out;
}

// The first identity stays for the life of the cell; a later call changes nothing and returns
// false.
bool ToastCell::set_identity(std::string desktop_entry) {
  const std::lock_guard lock(mutex_);
  if (identity_) return false;
  identity_ = std::move(desktop_entry);
  return true;
}

std::optional<std::string> ToastCell::identity() const {
  const std::lock_guard lock(mutex_);
  return identity_;
}

// 0 stands for a tag with no earlier toast, so the new notification replaces nothing.
std::uint32_t ToastCell::last_id(const std::string& tag) const {
  const std::lock_guard lock(mutex_);
  const auto found = last_ids_.find(tag);
  return found == last_ids_.end() ? 0 : found->second;
}

void ToastCell::remember(const std::string& tag, std::uint32_t id) {
  const std::lock_guard lock(mutex_);
  last_ids_[tag] = id;
}

void ToastCell::set_failure_report(std::function<void(std::string_view)> report) {
  const std::lock_guard lock(mutex_);
  report_ = std::move(report);
}

void ToastCell::report_failure(std::string_view line) const {
  std::function<void(std::string_view)> report;
  {
    const std::lock_guard lock(mutex_);
    // Copied so that the report runs after the lock is released; a report that called back into
    // this cell would otherwise block on its own mutex.
    report = report_;
  }
  if (report) {
    report(line);
    return;
  }
  // Straight to the standard error, whose reader carries the line into the diagnostic log.
  std::string text(line);
  text += '\n';
  std::fputs(text.c_str(), stderr);
}

std::shared_ptr<ToastCell> process_toast_cell() {
  static const auto cell = std::make_shared<ToastCell>();
  return cell;
}

bool desktop_entry_installed(std::string_view desktop_entry) {
  // A slash would let the name point outside the applications folders, so such a name counts as
  // not installed.
  if (desktop_entry.empty() || desktop_entry.find('/') != std::string_view::npos) return false;
  const std::string file = "/" + std::string(desktop_entry) + ".desktop";
  for (const auto& folder : platform::xdg_application_folders()) {
    struct stat info{};
    if (::stat((folder + file).c_str(), &info) == 0 && S_ISREG(info.st_mode)) return true;
  }
  return false;
}

// True means only that the thread was started. What goes wrong later, such as a missing desktop
// entry or a failed send, reaches the cell's failure report instead.
bool show_toast(std::string_view tag_key, std::string_view title, std::string_view body,
                std::shared_ptr<ToastCell> cell) {
  if (!cell) return false;
  auto identity = cell->identity();
  if (!identity || identity->empty()) return false;
  platform::host::DesktopNotification notification;
  notification.app_name = std::string(kToastAppName);
  // The summary is plain text for every server; only bodies may carry markup.
  notification.summary = toast_text(title, false);
  notification.body = toast_text(body, false);
  notification.body_markup = toast_text(body, true);
  notification.desktop_entry = std::move(*identity);
  auto started = base::Thread::start(
      std::string(kToastThreadName),
      [cell, tag = toast_tag(tag_key), notification = std::move(notification)]() mutable {
        std::string failure;
        if (!desktop_entry_installed(notification.desktop_entry)) {
          failure = "no desktop entry " + notification.desktop_entry + ".desktop in the applications folders";
        } else {
          notification.replaces_id = cell->last_id(tag);
          auto shown = platform::host::send_desktop_notification(notification);
          if (shown) {
            cell->remember(tag, *shown);
            return;
          }
          failure = std::move(shown.error());
        }
        cell->report_failure(std::string(kToastNotShownLine) + ": " + failure);
      });
  if (!started) {
    cell->report_failure(kToastNotShownLine);
    return false;
  }
  // Dropping the handle leaves the thread to run on its own: nobody waits for a toast.
  return true;
}

bool show_focus_alert(bool app_focused, std::string_view kind, std::shared_ptr<ToastCell> cell) {
  // The person sees the round's state in the program itself.
  if (app_focused) return false;
  const auto text = focus_alert_text(kind);
  if (!text) return false;
  // All kinds use one tag key, so "Back to focus" takes the place of an earlier "Time for a break"
  // once that toast's id is remembered.
  return show_toast(kFocusToastTagKey, text->title, text->body, std::move(cell));
}

}  // namespace nomvel::desktop
