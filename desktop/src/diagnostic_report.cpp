#include "nomvel/desktop/diagnostic_report.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <ctime>

#include "nomvel/core/utf8.hpp"

namespace nomvel::desktop {

namespace diagnostic_report {

struct ReportLabel {
  std::string_view label;
  std::string_view key;
};
constexpr std::array<ReportLabel, 5> kReportFeatures = {
    {{"AI", "ai"}, {"Work", "work"}, {"Notes", "notes"}, {"Tasks", "tasks"}, {"Time", "time"}}};
constexpr std::array<ReportLabel, 5> kReportSettings = {{{"language", "ui.language"},
                                                         {"appearance", "appearance"},
                                                         {"material", "ui.material"},
                                                         {"tabs", "ui.tab-layout"},
                                                         {"memory", "performance.memory"}}};

// The descriptor closes with the value, whatever path leaves the read.
struct ReportFile {
  int fd = -1;
  ~ReportFile() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace diagnostic_report

std::vector<std::string> read_log_tail(const std::string& path) {
  // O_NOFOLLOW refuses a link at the path itself; the descriptor's own attributes then decide, so the file read is
  // the file checked.
  diagnostic_report::ReportFile file{::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK)};
  if (file.fd < 0) return {};
  struct stat info{};
  if (::fstat(file.fd, &info) != 0 || !S_ISREG(info.st_mode)) return {};
  const auto size = static_cast<std::uint64_t>(info.st_size);
  const std::uint64_t start = size > kLogTailBytes ? size - kLogTailBytes : 0;
  std::string bytes(static_cast<std::size_t>(size - start), '\0');
  std::size_t have = 0;
  while (have < bytes.size()) {
    const ssize_t got =
        ::pread(file.fd, bytes.data() + have, bytes.size() - have, static_cast<off_t>(start + have));
    if (got < 0) return {};
    if (got == 0) break;
    have += static_cast<std::size_t>(got);
  }
  bytes.resize(have);
  const std::string text = core::utf8::to_valid_lossy(bytes);
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    std::string_view line(text.data() + at, end - at);
    if (line.ends_with('\r') && end < text.size()) line.remove_suffix(1);
    lines.emplace_back(line);
    at = end + 1;
  }
  if (start > 0 && !lines.empty()) lines.erase(lines.begin());
  return lines;
}

std::vector<ReportSection> environment_sections(const ReportSources& sources) {
  std::vector<ReportSection> sections;
  if (sources.extension_catalogs) {
    std::size_t installed = 0;
    std::size_t enabled = 0;
    for (const auto& catalog : *sources.extension_catalogs) {
      installed += catalog.installed;
      enabled += catalog.enabled;
    }
    sections.push_back(
        {"Extensions", std::to_string(enabled) + " enabled, " + std::to_string(installed) + " installed"});
  }
  std::string features;
  for (const auto& [label, key] : diagnostic_report::kReportFeatures) {
    if (!features.empty()) features += ", ";
    features += label;
    features += sources.feature_enabled && sources.feature_enabled(key) ? " on" : " off";
  }
  sections.push_back({"Features", std::move(features)});
  std::string settings;
  for (const auto& [label, key] : diagnostic_report::kReportSettings) {
    if (!settings.empty()) settings += ", ";
    settings += label;
    settings += ' ';
    const auto value = sources.setting ? sources.setting(key) : std::nullopt;
    settings += value ? std::string(core::utf8::first_chars(core::utf8::to_valid_lossy(*value), kReportSettingChars))
                      : std::string("default");
  }
  sections.push_back({"Settings", std::move(settings)});
  return sections;
}

std::string duration_text(std::uint64_t seconds) {
  if (seconds < 60) return std::to_string(seconds) + " s";
  if (seconds < 3'600) return std::to_string(seconds / 60) + " min";
  if (seconds < 86'400) return std::to_string(seconds / 3'600) + " h " + std::to_string(seconds % 3'600 / 60) + " min";
  return std::to_string(seconds / 86'400) + " d " + std::to_string(seconds % 86'400 / 3'600) + " h";
}

namespace diagnostic_report {

bool report_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool report_number(std::string_view word) {
  return !word.empty() && std::ranges::all_of(word, [](char c) { return c >= '0' && c <= '9'; });
}
constexpr std::size_t kKeptWordChars = 24;
bool report_vocabulary(std::string_view word) {
  return !word.empty() && word.size() <= kKeptWordChars &&
         std::ranges::all_of(word, [](char c) { return (c >= 'a' && c <= 'z') || c == '_' || c == '-'; });
}
// The keys whose word values are the program's own states and names, never something a person wrote or a page said.
constexpr std::array<std::string_view, 12> kReportStateKeys{"phase", "engine", "fault",  "outcome", "kind",  "state",
                                                            "status", "reason", "result", "event",   "level", "mode"};
bool report_kept_word(std::string_view word, bool first) {
  if (first && word.size() >= 2 && word.back() == ':' && report_vocabulary(word.substr(0, word.size() - 1))) return true;
  if (report_number(word)) return true;
  const std::size_t equals = word.find('=');
  if (equals == std::string_view::npos || equals == 0) return false;
  const std::string_view key = word.substr(0, equals);
  const std::string_view value = word.substr(equals + 1);
  if (!report_vocabulary(key)) return false;
  return report_number(value) ||
         (report_vocabulary(value) && std::ranges::find(kReportStateKeys, key) != kReportStateKeys.end());
}

}  // namespace diagnostic_report

std::string describe_app_build(std::string_view version, std::string_view commit) {
  const bool known = commit.size() == kBuildCommitChars && std::ranges::all_of(commit, diagnostic_report::report_hex);
  return "Nomvel " + std::string(version) + ", build " +
         (known ? std::string(commit.substr(0, kShownCommitChars)) : std::string("unknown"));
}

std::string describe_release_channel(std::string_view version, std::string_view configured) {
  if (configured.ends_with(".dev")) return "development build";
  const std::size_t hyphen = version.find('-');
  if (hyphen == std::string_view::npos) return "stable";
  std::string part;
  for (const char c : version.substr(hyphen + 1)) {
    if (part.size() == kPreReleaseChars) break;
    if (c >= 0x20 && c <= 0x7e) part += c;
  }
  return "pre-release (" + part + ")";
}

std::vector<ReportRow> diagnostic_rows(const ReportFacts& facts) {
  const auto or_unavailable = [](const std::optional<std::string>& value) {
    return value ? *value : std::string("unavailable");
  };
  std::vector<ReportRow> rows;
  rows.push_back({"App", describe_app_build(facts.version, facts.commit)});
  rows.push_back({"Channel", describe_release_channel(facts.version, facts.configured_version)});
  if (facts.uptime_seconds) rows.push_back({"Uptime", duration_text(*facts.uptime_seconds)});
  rows.push_back({"System", facts.system});
  rows.push_back({"Web engine", or_unavailable(facts.web_engine)});
  rows.push_back({"Displays", or_unavailable(facts.displays)});
  rows.push_back({"Ad blocking", or_unavailable(facts.blocker)});
  return rows;
}

std::string redact_log_line(std::string_view line) {
  std::string out;
  bool removed = false;
  bool first = true;
  std::size_t at = 0;
  while (at < line.size()) {
    const std::size_t start = line.find_first_not_of(' ', at);
    if (start == std::string_view::npos) break;
    const std::size_t end = std::min(line.find(' ', start), line.size());
    const std::string_view word = line.substr(start, end - start);
    const bool kept = diagnostic_report::report_kept_word(word, first);
    first = false;
    at = end;
    if (!kept && removed) continue;
    if (!out.empty()) out += ' ';
    out += kept ? word : kRemovedWord;
    removed = !kept;
  }
  return out;
}

std::string build_diagnostic_report(const std::vector<ReportRow>& rows, const std::vector<std::string>& log_lines,
                                    std::chrono::system_clock::time_point created) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(created);
  std::tm utc{};
  std::array<char, 32> stamp{};
  const bool dated = ::gmtime_r(&seconds, &utc) != nullptr &&
                     std::strftime(stamp.data(), stamp.size(), "%Y-%m-%d %H:%M:%S UTC", &utc) > 0;
  std::string out = "Nomvel diagnostics\nCreated: ";
  out += dated ? stamp.data() : "unknown";
  out += '\n';
  for (const ReportRow& row : rows) out += row.label + ": " + row.value + "\n";
  out += '\n';
  out += kRemovedFromLog;
  out += "\n\n";
  if (log_lines.empty()) return out + "Log: empty or unavailable.\n";
  out += "Log, last " + std::to_string(log_lines.size()) + " lines (timestamps are Unix milliseconds):\n";
  for (const std::string& line : log_lines) out += redact_log_line(line) + "\n";
  return out;
}

}  // namespace nomvel::desktop
