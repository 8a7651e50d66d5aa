#pragma once
// The plain-text details a diagnostic report carries besides the redacted log: the tail of a log file as lines, the
// "Extensions", "Features" and "Settings" sections, and the short text of a duration.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "nomvel/ipc/blocker.hpp"

namespace nomvel::desktop {

// Only the end of a log is read: a report carries the latest lines, and a runaway log never fills memory.
inline constexpr std::size_t kLogTailBytes = 196'608;
// A setting's value is shown with at most this many characters.
inline constexpr std::size_t kReportSettingChars = 48;

// The last lines of the file, invalid UTF-8 read as U+FFFD and a carriage return before each line feed removed;
// when the file is longer than the tail, the first (cut) line is dropped. No lines for a path that is a symbolic
// link (never followed) or anything but a regular file, or that cannot be read.
std::vector<std::string> read_log_tail(const std::string& path);

struct ReportSection {
  std::string title;
  std::string text;
  friend bool operator==(const ReportSection&, const ReportSection&) = default;
};

// One profile's extension catalog as the report counts it.
struct ExtensionCatalogCount {
  std::size_t installed = 0;
  std::size_t enabled = 0;
};
// What the sections read: the extension catalogs of every profile (none without the extension service), whether a
// feature ("ai", "work", "notes", "tasks", "time") is on, and a stored application setting (none: not stored or not
// readable).
struct ReportSources {
  std::optional<std::vector<ExtensionCatalogCount>> extension_catalogs;
  std::function<bool(std::string_view feature)> feature_enabled;
  std::function<std::optional<std::string>(std::string_view key)> setting;
};
// "Extensions" (only with the extension service), "Features" and "Settings", in this order.
std::vector<ReportSection> environment_sections(const ReportSources& sources);

// "59 s", "1 min", "1 h 0 min", "1 d 0 h": the two largest units, rounded down.
std::string duration_text(std::uint64_t seconds);

// ---- The report -------------------------------------------------------------------------------------------------

inline constexpr std::size_t kBuildCommitChars = 40;
inline constexpr std::size_t kShownCommitChars = 12;
inline constexpr std::size_t kPreReleaseChars = 48;

// "Nomvel <version>, build <first 12 of the commit>", or "build unknown" unless the commit is 40 hexadecimal
// characters.
std::string describe_app_build(std::string_view version, std::string_view commit);
// "development build" for a configured version ending ".dev"; "pre-release (<at most 48 printable characters after
// the first hyphen>)" for a version with a pre-release part; else "stable".
std::string describe_release_channel(std::string_view version, std::string_view configured);

struct ReportRow {
  std::string label;
  std::string value;
  friend bool operator==(const ReportRow&, const ReportRow&) = default;
};
// What the rows are made of; none of the gathered parts: "unavailable"; no uptime: no "Uptime" row.
struct ReportFacts {
  std::string version;
  std::string configured_version;
  std::string commit;
  std::optional<std::uint64_t> uptime_seconds;
  std::string system;
  std::optional<std::string> web_engine;
  std::optional<std::string> displays;
  std::optional<std::string> blocker;
  std::vector<ReportRow> extra;
};
// "App", "Channel", "Uptime", "System", "Web engine", the extra rows ("Extensions", "Features", "Settings"),
// "Displays", "Ad blocking", in this order.
std::vector<ReportRow> diagnostic_rows(const ReportFacts& facts);

inline constexpr std::string_view kRemovedFromLog =
    "Removed from the log: web addresses, searches, page titles, emails, keys and tokens, names, and where files are "
    "on your disk.";
// The header, "Created: " and the UTC time, one "label: value" line per row, the note on what was removed, the crash
// section when there is one, an empty line, then the log lines under "Log, last <n> lines (timestamps are Unix
// milliseconds):", or "Log: empty or unavailable.". The lines are shown as given: gather_report_sections redacts.
std::string build_diagnostic_report(const std::vector<ReportRow>& rows, const std::vector<std::string>& crash_lines,
                                    const std::vector<std::string>& log_lines,
                                    std::chrono::system_clock::time_point created);

// "YYYY-MM-DD HH:MM:SS UTC" in the proleptic Gregorian calendar.
std::string format_utc_time(std::int64_t unix_seconds);

struct ReportDisplay {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  double scale = 1.0;
};
// "none reported", or "<n> (<w>x<h> at <scale>x, ...)" with the scale's trailing zeros left out.
std::string describe_display_list(const std::vector<ReportDisplay>& displays);

// The content blocker's runtime state (1 starting, 2 active, 3 degraded, 4 unavailable, else off) and its failure
// kind (0 to 17; 18 or none: no failure).
inline constexpr std::uint8_t kNoBlockerFailure = 18;
std::string describe_blocker_state(std::uint8_t state, std::optional<std::uint8_t> failure);
// That state and failure kind of the focused profile's blocker as its status view tells them: waiting for its first
// rules is starting, switched off is off.
std::pair<std::uint8_t, std::optional<std::uint8_t>> report_blocker_state(const ipc::BlockerStatusView& status);

// The page engine's version text as "WebView2 a.b.c.d (Evergreen, <channel>)"; none: the version could not be read.
std::string describe_webview2_version(const std::optional<std::string>& version);

inline constexpr std::int64_t kCrashNoteMaxAgeSeconds = 2'592'000;
inline constexpr std::size_t kCrashNoteBytes = 8'192;
inline constexpr std::size_t kCrashNoteLines = 24;
inline constexpr std::size_t kReportLogLines = 300;
inline constexpr std::size_t kReportLogBytes = 40'960;

struct ReportSections {
  std::vector<std::string> crash;
  std::vector<std::string> log;
};
// The redacted crash note of "last-crash.txt" (under "Last crash, <time>:"; none when it is missing, a link, dated in
// the future or older than 30 days) and the redacted end of "nomvel.log", with "nomvel.1.log" before it when the
// current file holds fewer than 300 lines. `folder` none: no sections.
struct RedactionContext;
ReportSections gather_report_sections(const std::optional<std::string>& folder, RedactionContext& context,
                                      std::chrono::system_clock::time_point now);

}  // namespace nomvel::desktop
