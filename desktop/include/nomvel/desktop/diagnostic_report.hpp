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
#include <vector>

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
};
// "App", "Channel", "Uptime", "System", "Web engine", "Displays", "Ad blocking", in this order.
std::vector<ReportRow> diagnostic_rows(const ReportFacts& facts);

inline constexpr std::string_view kRemovedFromLog =
    "Removed from the log: web addresses, searches, page titles, emails, keys and tokens, names, and where files are "
    "on your disk.";
inline constexpr std::string_view kRemovedWord = "[removed]";
// A log line as a report may show it: its subject ("voice:"), numbers, "key=number" pairs and the program's own
// states ("phase=start", "fault=busy": a short lower-case word under a state key) are kept; every other run of words
// is one "[removed]". Free words are never kept, since a lower-case word may be what a person searched or typed.
std::string redact_log_line(std::string_view line);
// The header, "Created: " and the UTC time, one "label: value" line per row, the note on what was removed, then the
// redacted lines under "Log, last <n> lines (timestamps are Unix milliseconds):", or "Log: empty or unavailable.".
std::string build_diagnostic_report(const std::vector<ReportRow>& rows, const std::vector<std::string>& log_lines,
                                    std::chrono::system_clock::time_point created);

}  // namespace nomvel::desktop
