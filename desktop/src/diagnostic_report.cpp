#include "nomvel/desktop/diagnostic_report.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>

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

}  // namespace nomvel::desktop
