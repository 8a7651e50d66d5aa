#pragma once
// The diagnostic log: everything the process writes to standard error, carried line by line by a reader thread into
// "nomvel.log" in the application folder, which moves to "nomvel.1.log" when it grows past its bound (so at most two
// files of the bound are kept). Standard error keeps showing the lines where it leads somewhere (a terminal, a
// file, the session's journal). A lock file keeps a second process of the same user from writing into the same files.
// And the crash hook: a fatal signal leaves "last-crash.txt" in the same folder before the process ends.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace nomvel::desktop {

inline constexpr std::string_view kDiagnosticLogFile = "nomvel.log";
inline constexpr std::string_view kPreviousDiagnosticLogFile = "nomvel.1.log";
inline constexpr std::string_view kDiagnosticLogLockFile = "nomvel.log.lock";
inline constexpr std::string_view kLastCrashFile = "last-crash.txt";

struct DiagnosticLogLimits {
  // "nomvel.log" moves to "nomvel.1.log" (replacing it) before a line would take it past this.
  std::uint64_t file_bytes = std::uint64_t{4} << 20;
  // A longer line is written as several lines of at most this many bytes.
  std::size_t line_bytes = std::size_t{16} << 10;
};

enum class DiagnosticLogOpening : std::uint8_t {
  Opened,       // standard error now goes through the reader into the files
  AlreadyOpen,  // an earlier call opened it; nothing changed
  InUse,        // another process holds the folder's log; standard error stays as it was
};

// Opens the log in `folder` (which must exist) and redirects standard error into it. The folder becomes the process's
// diagnostic log folder in every case but an error.
std::expected<DiagnosticLogOpening, std::string> open_diagnostic_log(const std::string& folder,
                                                                     DiagnosticLogLimits limits = {});
// The folder of the first successful open_diagnostic_log; none before.
std::optional<std::string> diagnostic_log_folder();

// Detaches standard error from the log (it leads where it led before the log was opened) and waits until `deadline`
// for the reader to write what it holds. True when it finished, or when no log was open. Once all is written the
// folder's log is let go, so that a new instance started before this process ends (a relaunch) opens it as its own;
// a later call answers as the first did.
bool drain_diagnostic_log(std::chrono::steady_clock::time_point deadline);

// The first call records `folder` and the start time and installs the handler of the fatal signals (SIGSEGV, SIGBUS,
// SIGILL, SIGFPE, SIGABRT), which writes "last-crash.txt" there (the signal, the process id, the time since the
// start, the Unix time and the stack) and then lets the signal end the process. Later calls do nothing. False when
// the handler could not be installed or the path does not fit.
bool install_crash_hook(const std::string& folder);

}  // namespace nomvel::desktop
