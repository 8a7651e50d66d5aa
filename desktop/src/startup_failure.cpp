/*
 * Turns a failure to start into something a user can act on: a problem kind, a title, a message
 * and, for some kinds, a button that opens the log folder. Raw error text enters through
 * report_startup_failure_text, which classifies it, logs it and raises the alert; callers that
 * know the kind already can go straight to either dialog function. The asynchronous path uses a
 * StartupDialogState so that one alert is raised per state, and ends by asking the application to
 * shut down. The blocking path uses neither that state nor the shutdown request.
 */
#include "nomvel/desktop/startup_failure.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <array>
#include <utility>

#include "nomvel/base/log_line.hpp"
#include "nomvel/core/utf8.hpp"

namespace nomvel::desktop {

namespace {

// Both spellings are needed, since neither string contains the other. They qualify "(os error
// 33)", which alone doesn't identify a copy that is still closing.
constexpr std::string_view kRuntimeLifecycleLocks[] = {"privileged runtime lifecycle lock: ",
                                                       "private runtime lifecycle lock: "};
// The closing parenthesis is part of each code, so "(os error 5)" doesn't match a text with "(os
// error 50)".
constexpr std::string_view kDataFolderTexts[] = {"database or disk is full",
                                                 "unable to open database file",
                                                 "attempt to write a readonly database",
                                                 "(os error 5)",
                                                 "(os error 39)",
                                                 "(os error 112)"};

bool holds(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// Taking the array by reference lets N be deduced, so entries can be added to a list without
// touching a count.
template <std::size_t N>
bool holds_any(std::string_view text, const std::string_view (&parts)[N]) {
  for (auto part : parts) {
    if (holds(text, part)) return true;
  }
  return false;
}

// The first character in upper case (every character its full upper-case mapping gives), the rest unchanged.
std::string capitalised(std::string_view word) {
  std::size_t end = 0;
  // An empty word, or one whose start can't be read as a character, comes back as it was.
  if (!core::utf8::next(word, end)) return std::string(word);
  const auto first = icu::UnicodeString::fromUTF8(
      icu::StringPiece(word.data(), static_cast<std::int32_t>(end)));
  std::string out;
  // toUpper changes its string in place, hence the copy of the const one. The root locale keeps
  // the result independent of the user's language: under Turkish rules "i" would become a dotted
  // capital. "beta" gives "B" here, and the append below adds "eta".
  icu::UnicodeString(first).toUpper(icu::Locale::getRoot()).toUTF8String(out);
  out.append(word.substr(end));
  return out;
}

}  // namespace

std::string_view startup_problem_name(StartupProblem problem) {
  // Indexed by the enumerator's value, so the names must stay in the order in which StartupProblem
  // declares its kinds.
  static constexpr std::array<std::string_view, kStartupProblemCount> kNames = {
      "NewerProfile",    "DamagedProfile",  "UnsupportedSystem", "RendererFailed",
      "WebViewMissing",  "WebViewPreview",  "WebViewOutdated",   "WebViewOverride",
      "DataFolderUnavailable", "ProfileInUse", "StillClosing",   "Other"};
  const auto at = static_cast<std::size_t>(problem);
  return at < kNames.size() ? kNames[at] : "Other";
}

// Writes the failure on one line for logs. Quotes, backslashes and control characters in the
// detail are escaped, so a multi-line error can't break the line or end the quoted part early.
std::string startup_failure_text(const StartupFailure& failure) {
  std::string out = "StartupFailure { problem: ";
  out += startup_problem_name(failure.problem);
  out += ", detail: \"";
  for (const char c : failure.detail) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        // The comparison uses the unsigned byte because a signed char would make UTF-8 bytes
        // negative and so below 0x20. Bytes from 0x80 up pass through unchanged, which keeps
        // non-ASCII text readable.
        if (byte < 0x20 || byte == 0x7F) {
          static constexpr char kHex[] = "0123456789abcdef";
          out += "\\u{";
          if (byte >= 0x10) out += kHex[byte >> 4];
          out += kHex[byte & 15];
          out += '}';
        } else {
          out += c;
        }
    }
  }
  out += "\" }";
  return out;
}

// The first match wins, so the order decides for a text that holds several phrases: "database is
// locked" together with "(os error 5)" is ProfileInUse, not DataFolderUnavailable. Matching is
// case-sensitive. The system, renderer and WebView kinds never come from here; callers name those
// themselves.
StartupProblem classify_startup_failure(std::string_view text) {
  if (holds(text, "is newer than supported version")) return StartupProblem::NewerProfile;
  if (holds(text, "database disk image is malformed") || holds(text, "file is not a database"))
    return StartupProblem::DamagedProfile;
  if (holds(text, "database is locked")) return StartupProblem::ProfileInUse;
  if (holds(text, "(os error 32)")) return StartupProblem::StillClosing;
  // Without one of the lock names, a text with this code falls through to the data folder phrases
  // and, failing those, to Other.
  if (holds(text, "(os error 33)") && holds_any(text, kRuntimeLifecycleLocks)) return StartupProblem::StillClosing;
  if (holds_any(text, kDataFolderTexts)) return StartupProblem::DataFolderUnavailable;
  return StartupProblem::Other;
}

std::string_view startup_failure_title(StartupProblem problem) {
  return problem == StartupProblem::RendererFailed ? "Nomvel needs to restart" : "Nomvel couldn't start";
}

// Shared by the message and the dialog, so the paragraph naming the log folder and the button that
// opens it appear together.
bool startup_problem_shows_log(StartupProblem problem) {
  return problem == StartupProblem::DamagedProfile || problem == StartupProblem::Other;
}

// Expects a version, a space and a channel: "120.0.1 beta" becomes "the Beta version of WebView2
// (120.0.1)". With no channel, "120.0.1" becomes "the preview version of WebView2 (120.0.1)".
std::string preview_runtime_name(std::string_view detail) {
  const auto space = detail.find(' ');
  // A space that is the last character names no channel.
  if (space == std::string_view::npos || space + 1 == detail.size()) {
    return "the preview version of WebView2 (" + std::string(detail) + ")";
  }
  return "the " + capitalised(detail.substr(space + 1)) + " version of WebView2 (" +
         std::string(detail.substr(0, space)) + ")";
}

std::string startup_failure_message(StartupProblem problem, std::string_view detail,
                                    const std::optional<std::string>& log_folder) {
  const std::string d(detail);
  const std::string url(kWebView2DownloadUrl);
  std::string message;
  // There is no default, so a new kind needs its own case; a value outside the listed ones would
  // leave the message empty.
  switch (problem) {
    case StartupProblem::NewerProfile:
      message =
          "Your profile was last opened by a newer version of Nomvel. Install the latest version of Nomvel to open "
          "it. Nothing in your profile was changed.";
      break;
    case StartupProblem::DamagedProfile:
      message = "Nomvel couldn't read your profile; it may be damaged. Nothing was deleted.\n\nDetails: " + d;
      break;
    case StartupProblem::UnsupportedSystem:
      message = "Nomvel can't run on this version of the system. Nothing in your profile was changed.\n\nDetails: " + d;
      break;
    case StartupProblem::RendererFailed:
      message =
          "Nomvel couldn't restore its browser controls. Close this message and open Nomvel again. Your saved "
          "browsing data is kept, but edits that hadn't been saved may be lost.";
      break;
    case StartupProblem::WebViewMissing:
      message =
          "Nomvel needs the Microsoft Edge WebView2 Runtime, and this PC doesn't have it.\n\nInstall the Evergreen "
          "WebView2 Runtime from " +
          url + " and open Nomvel again.";
      break;
    case StartupProblem::WebViewPreview:
      // For this kind the detail must be the bare version string, as runtime_version_failure
      // supplies it, because it is split at its first space.
      message = "Nomvel can't run on " + preview_runtime_name(detail) +
                ". It needs the stable Evergreen WebView2 Runtime from Microsoft.\n\nInstall it from " + url +
                " and open Nomvel again. If the installer says WebView2 is already installed, remove \"Microsoft "
                "Edge WebView2 Runtime\" in Settings > Apps and run the installer again.";
      break;
    case StartupProblem::WebViewOutdated:
      message =
          "The Microsoft Edge WebView2 Runtime on this PC is older than Nomvel needs.\n\nRun Windows Update, or "
          "install the latest Evergreen WebView2 Runtime from " +
          url + ", then open Nomvel again.\n\nDetails: " + d;
      break;
    case StartupProblem::WebViewOverride:
      // The detail stands inside the sentence here and should name the setting, since the text
      // goes on to call it "that environment variable".
      message = "A WebView2 setting on this PC (" + d +
                ") changes which browser engine Nomvel would run on, so Nomvel won't start with it.\n\nRemove that "
                "environment variable (search Windows for \"Edit environment variables\") and open Nomvel again.";
      break;
    case StartupProblem::DataFolderUnavailable:
      message =
          "Nomvel couldn't read or write its data folder. Check that the disk isn't full and that the folder isn't "
          "read-only or blocked by security software, then open Nomvel again. Nothing was deleted.\n\nDetails: " +
          d;
      break;
    case StartupProblem::ProfileInUse:
      message =
          "Nomvel's data is still in use by another copy of Nomvel that hasn't finished closing. Wait a few seconds "
          "and open it again; if it keeps happening, end Nomvel in Task Manager or restart your computer.";
      break;
    case StartupProblem::StillClosing:
      message = "Nomvel is still closing. Wait a moment, then open it again.";
      break;
    case StartupProblem::Other:
      message = "Something went wrong while starting Nomvel. Try opening it again.\n\nDetails: " + d;
      break;
  }
  if (startup_problem_shows_log(problem) && log_folder) {
    message += "\n\nA log of what happened is kept in:\n" + *log_folder;
  }
  return message;
}

host::MessageDialog startup_failure_dialog(StartupProblem problem, std::string_view detail,
                                           const std::optional<std::string>& log_folder) {
  host::MessageDialog dialog;
  dialog.kind = host::MessageKind::Error;
  dialog.title = std::string(startup_failure_title(problem));
  dialog.message = startup_failure_message(problem, detail, log_folder);
  // Must stay the same condition as in startup_failure_message. Without labels the dialog keeps
  // its single OK button, which chose_show_log_folder relies on.
  if (startup_problem_shows_log(problem) && log_folder) {
    dialog.ok_cancel_labels = std::pair{std::string(kShowLogFolderLabel), std::string(kCloseLabel)};
  }
  return dialog;
}

bool chose_show_log_folder(const host::MessageDialog& dialog, const host::DialogAnswer& answer) {
  // A dialog with the single OK button offered no log folder, whatever its OK means.
  if (!dialog.ok_cancel_labels || dialog.ok_cancel_labels->first != kShowLogFolderLabel) return false;
  using Kind = host::DialogAnswer::Kind;
  // The first button may be reported as Ok, as Yes or as a custom answer carrying its label, so
  // all three count as choosing it.
  return answer.kind == Kind::Ok || answer.kind == Kind::Yes ||
         (answer.kind == Kind::Custom && answer.custom == dialog.ok_cancel_labels->first);
}

// A pre-release keeps the bare version as its detail for preview_runtime_name; other failures
// become a full sentence that is shown under "Details".
StartupFailure runtime_version_failure(std::string_view version, const core::WebView2VersionFailure& failure) {
  if (std::holds_alternative<core::WebView2PreRelease>(failure)) {
    return StartupFailure{StartupProblem::WebViewPreview, std::string(version)};
  }
  return StartupFailure{StartupProblem::Other, "the WebView2 runtime reported a version Nomvel can't read (" +
                                                   std::string(version) +
                                                   "): " + core::webview2_version_failure_reason(failure)};
}

void show_blocking_startup_failure_dialog(StartupProblem problem, std::string_view detail, const BlockingDialog& show,
                                          DesktopPlatform& platform) {
  // The dialog is kept after it is shown, because the answer can only be read against the labels
  // it offered.
  const auto dialog = startup_failure_dialog(problem, detail, platform.diagnostic_log_folder());
  const auto answer = show(dialog);
  if (chose_show_log_folder(dialog, answer)) platform.open_log_folder();
}

// Returns the state as it was before the call. A failed exchange writes the current value into
// expected, while a successful one leaves NotShown there, so only the caller that moved the state
// to Showing gets NotShown. The weak form could fail without cause and return NotShown with
// nothing stored.
StartupDialogState::Value StartupDialogState::begin_showing() {
  std::uint8_t expected = NotShown;
  value_.compare_exchange_strong(expected, Showing);
  return static_cast<Value>(expected);
}

StartupDialogState& process_startup_dialog_state() {
  static StartupDialogState state;
  return state;
}

void show_startup_failure_dialog(host::Application& app, StartupProblem problem, std::string_view detail,
                                 StartupDialogState& state) {
  // While an alert is up, its own callback will request the shutdown. Once it has been closed,
  // nobody else will, so a later failure asks directly.
  switch (state.begin_showing()) {
    case StartupDialogState::Showing: return;
    case StartupDialogState::Closed: request_terminal_shutdown(app); return;
    case StartupDialogState::NotShown: break;
  }
  const auto platform = app.state().try_state<DesktopPlatform>();
  const auto folder = platform ? platform->diagnostic_log_folder() : std::nullopt;
  auto dialog = startup_failure_dialog(problem, detail, folder);
  // Two copies are needed: one is given to the dialog service, the other travels in the callback
  // to interpret the answer. The callback holds app and state by reference, so both must outlive
  // the alert.
  auto shown = dialog;
  app.dialogs().show_message(
      std::move(shown), [&app, &state, platform, dialog = std::move(dialog)](host::DialogAnswer answer) {
        // On the dialog service's thread: the folder opens here, everything else goes back to the UI loop.
        if (platform && chose_show_log_folder(dialog, answer)) platform->open_log_folder();
        // Marked before the post, so a failure reported from now on requests the shutdown itself
        // instead of waiting for this alert.
        state.mark_closed();
        if (!app.post_to_main_thread([&app] { request_terminal_shutdown(app); })) {
          base::write_log_line("startup: cannot return to the main thread after the startup alert");
        }
      });
}

void report_startup_failure_text(host::Application& app, std::string_view text, StartupDialogState& state) {
  const auto problem = classify_startup_failure(text);
  // Logged before the dialog state is consulted, so a failure that arrives while another alert is
  // showing still leaves a trace.
  base::write_log_line("startup: failed to initialize Nomvel: " + std::string(text));
  show_startup_failure_dialog(app, problem, text, state);
}

}  // namespace nomvel::desktop
