#pragma once
// The plain-text details a diagnostic report carries besides the redacted log: the tail of a log file as lines, the
// "Extensions", "Features" and "Settings" sections, and the short text of a duration.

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

}  // namespace nomvel::desktop
