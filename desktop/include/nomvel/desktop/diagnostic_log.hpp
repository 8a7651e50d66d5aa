#pragma once
// The diagnostic log: when the program starts without a standard error that leads anywhere (a desktop launch, where
// it is closed, the null device or the session journal's socket), standard error becomes a pipe whose far end a
// reader and a writer thread carry into "nomvel.log" in the application folder, rotated by size and age into three
// numbered archives ("nomvel.1.log" the newest) and pruned after a week. A terminal, a file or a pipe given as
// standard error is left alone: the lines go there. The folder is held open from the root down and every file is
// opened beside it without following links, so no link planted on the way redirects the log; a lock file keeps a
// second process of the same user out of the files.
// And the crash note: a fatal failure writes "last-crash.txt" in the same folder and standard error before the
// process ends.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "nomvel/platform/clock.hpp"

namespace nomvel::platform {
class DesktopOpener;
}  // namespace nomvel::platform

namespace nomvel::desktop {

inline constexpr std::string_view kDiagnosticLogFile = "nomvel.log";
inline constexpr std::string_view kPreviousDiagnosticLogFile = "nomvel.1.log";
inline constexpr std::string_view kDiagnosticLogLockFile = ".nomvel-log.lock";
inline constexpr std::string_view kLastCrashFile = "last-crash.txt";
// The extended attribute that holds a log file's creation time (Unix nanoseconds in decimal), written when the file
// is made; without it the file system's birth time counts, else its modification time.
inline constexpr std::string_view kDiagnosticCreatedAttribute = "user.nomvel.created";

struct DiagnosticLogLimits {
  std::uint64_t max_file_bytes = 2'097'152;
  std::uint64_t archives = 3;
  std::chrono::seconds max_age{86'400};
  std::chrono::seconds retention{604'800};
};

// "nomvel.<n>.log".
std::string diagnostic_archive_path(std::string_view folder, std::uint64_t n);

enum class DiagnosticLogOpening : std::uint8_t {
  Opened,              // standard error now goes through the pipe into the files
  AlreadyOpen,         // an earlier call opened it; nothing changed
  StandardErrorUsable, // standard error leads somewhere already; nothing was touched
};

// What a test replaces: the wall clock of the files' times, and a pause the writer takes before each chunk.
struct DiagnosticLogSeams {
  DiagnosticLogLimits limits;
  platform::Clock* clock = nullptr;  // none: the real clock
  std::function<void()> before_chunk;
};

// Opens the log in `folder` (absolute; it must exist). The error says why no log was opened; the program drops it,
// since it has nowhere to show it.
std::expected<DiagnosticLogOpening, std::string> open_diagnostic_log(const std::string& folder,
                                                                     DiagnosticLogSeams seams = {});

// Detaches standard error from the log (it leads where it led before the log was opened) and waits until `deadline`
// for the writer to report that all it received is on disk. True when it did, or when no log was open; false when it
// failed, or did not report in time. The writer lets the folder's lock go once done, so that a relaunched instance
// opens the log as its own.
bool drain_diagnostic_log(std::chrono::steady_clock::time_point deadline);

// The first call records `folder` and the start time and installs the crash note: the terminate handler and the
// handler of the fatal signals (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT) write
// "Nomvel <version> stopped at <place>: <message>\n" and a backtrace to standard error and to "last-crash.txt",
// then let the failure end the process. Later calls do nothing. False when the handlers could not be installed or
// the path does not fit.
bool install_crash_hook(const std::string& folder, std::string_view version);
// The folder the first install_crash_hook recorded, and when; none before.
std::optional<std::string> diagnostic_log_folder();
std::optional<std::chrono::steady_clock::time_point> diagnostic_start_time();
// Opens the recorded folder in the desktop's file manager through `opener` (the folder one argument, never a command
// line); false before install_crash_hook, or when no opener started.
bool open_diagnostic_folder(platform::DesktopOpener& opener);

}  // namespace nomvel::desktop
