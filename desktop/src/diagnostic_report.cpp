/*
 * Gathers what a diagnostic report shows and formats it as plain text. Small pure functions turn
 * single values into words, and diagnostic_rows puts the labelled values in a fixed order.
 * gather_report_sections reads the crash note and the log tails from disk and passes their lines
 * through redact_log_text with one shared RedactionContext, so an identifier keeps its pseudonym
 * from the crash lines to the log lines. build_diagnostic_report joins rows and lines as it gets
 * them, so redaction has to come before it. Unreadable files and absent values become empty lists
 * or words such as "unavailable".
 */
#include "nomvel/desktop/diagnostic_report.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>

#include <fmt/format.h>

#include "nomvel/core/utf8.hpp"
#include "nomvel/desktop/diagnostic_log.hpp"
#include "nomvel/desktop/log_redaction.hpp"

namespace nomvel::desktop {

namespace diagnostic_report {

// The label is printed, the key is passed to the callbacks in ReportSources, so a label can be
// reworded without changing the lookup.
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
  // -1 is also what open returns on failure, so the destructor skips a failed open. A copy would
  // close the same descriptor twice; keep the value in the scope that opened it.
  int fd = -1;
  ~ReportFile() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace diagnostic_report

// Returns the whole lines within the last kLogTailBytes of the file, oldest first. A missing file,
// a link, a non-regular file and a failed read all give an empty list, which a caller cannot tell
// from an empty log.
std::vector<std::string> read_log_tail(const std::string& path) {
  // O_NOFOLLOW refuses a link at the path itself; the descriptor's own attributes then decide, so the file read is
  // the file checked.
  diagnostic_report::ReportFile file{::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK)};
  // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO; the S_ISREG test
  // then turns it away.
  if (file.fd < 0) return {};
  struct stat info{};
  if (::fstat(file.fd, &info) != 0 || !S_ISREG(info.st_mode)) return {};
  const auto size = static_cast<std::uint64_t>(info.st_size);
  // With a tail of 100 bytes, a file of 250 is read from offset 150 and a file of 80 from offset
  // 0. Comparing before subtracting keeps the unsigned difference from wrapping.
  const std::uint64_t start = size > kLogTailBytes ? size - kLogTailBytes : 0;
  std::string bytes(static_cast<std::size_t>(size - start), '\0');
  std::size_t have = 0;
  // pread may return fewer bytes than asked, so it is repeated from where it stopped. Zero means
  // the file has shrunk since fstat; what was read is kept, and the resize cuts off the unfilled
  // rest of the buffer.
  while (have < bytes.size()) {
    const ssize_t got =
        ::pread(file.fd, bytes.data() + have, bytes.size() - have, static_cast<off_t>(start + have));
    if (got < 0) return {};
    if (got == 0) break;
    have += static_cast<std::size_t>(got);
  }
  bytes.resize(have);
  // The cut at start can fall inside a multi-byte character, so the bytes become valid UTF-8
  // before they are split.
  const std::string text = core::utf8::to_valid_lossy(bytes);
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < text.size()) {
    // When no newline is left, min turns npos into the end of the text, so an unterminated last
    // line counts too. After a final newline, at equals the size and no empty line is added.
    const std::size_t end = std::min(text.find('\n', at), text.size());
    std::string_view line(text.data() + at, end - at);
    if (line.ends_with('\r') && end < text.size()) line.remove_suffix(1);
    lines.emplace_back(line);
    at = end + 1;
  }
  // The first line probably lost its beginning at the cut. It goes even if the cut happened to
  // fall on a line start, since the bytes before it were not read.
  if (start > 0 && !lines.empty()) lines.erase(lines.begin());
  return lines;
}

// Features and Settings are present in every result, even without callbacks: each feature then
// reads "off" and each setting "default". Extensions appears only if catalogs were supplied; an
// empty list of them gives "0 enabled, 0 installed".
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
    // The value is made valid first, so that first_chars counts characters of well-formed text,
    // and then cut, so that one long setting cannot fill the report.
    settings += value ? std::string(core::utf8::first_chars(core::utf8::to_valid_lossy(*value), kReportSettingChars))
                      : std::string("default");
  }
  sections.push_back({"Settings", std::move(settings)});
  return sections;
}

// Shows at most two units and rounds down: 59 gives "59 s", 3599 "59 min", 5400 "1 h 30 min" and
// 90000 "1 d 1 h".
std::string duration_text(std::uint64_t seconds) {
  if (seconds < 60) return std::to_string(seconds) + " s";
  if (seconds < 3'600) return std::to_string(seconds / 60) + " min";
  if (seconds < 86'400) return std::to_string(seconds / 3'600) + " h " + std::to_string(seconds % 3'600 / 60) + " min";
  return std::to_string(seconds / 86'400) + " d " + std::to_string(seconds % 86'400 / 3'600) + " h";
}

namespace diagnostic_report {

bool report_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace diagnostic_report

std::string describe_app_build(std::string_view version, std::string_view commit) {
  // The whole commit must be hexadecimal and of full length although just its beginning is shown;
  // a placeholder or a shortened hash thus reads "unknown".
  const bool known = commit.size() == kBuildCommitChars && std::ranges::all_of(commit, diagnostic_report::report_hex);
  return "Nomvel " + std::string(version) + ", build " +
         (known ? std::string(commit.substr(0, kShownCommitChars)) : std::string("unknown"));
}

std::string describe_release_channel(std::string_view version, std::string_view configured) {
  // The configured version is tested first and wins: with a ".dev" ending the hyphen in version no
  // longer matters.
  if (configured.ends_with(".dev")) return "development build";
  const std::size_t hyphen = version.find('-');
  if (hyphen == std::string_view::npos) return "stable";
  std::string part;
  // The part after the first hyphen is kept, so "2.0-rc-1" yields "rc-1" if the limit allows. The
  // limit counts kept characters; those outside printable ASCII are skipped without using it up.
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
  // An unknown uptime leaves its row out, while an absent web engine, display list or blocker
  // state keeps its row and reads "unavailable".
  if (facts.uptime_seconds) rows.push_back({"Uptime", duration_text(*facts.uptime_seconds)});
  rows.push_back({"System", facts.system});
  rows.push_back({"Web engine", or_unavailable(facts.web_engine)});
  rows.insert(rows.end(), facts.extra.begin(), facts.extra.end());
  rows.push_back({"Displays", or_unavailable(facts.displays)});
  rows.push_back({"Ad blocking", or_unavailable(facts.blocker)});
  return rows;
}

std::string format_utc_time(std::int64_t unix_seconds) {
  // Days to a civil date, proleptic Gregorian (H. Hinnant's algorithm), so that any time has its date.
  const std::int64_t days = unix_seconds >= 0 ? unix_seconds / 86'400 : (unix_seconds - 86'399) / 86'400;
  const std::int64_t of_day = unix_seconds - days * 86'400;
  // Counts from 1 March of year 0, which puts the leap day at the end of each counted year. Time 0
  // gives z = 719468, era 4, doe 135080, yoe 369 and doy 306.
  const std::int64_t z = days + 719'468;
  const std::int64_t era = (z >= 0 ? z : z - 146'096) / 146'097;
  const std::int64_t doe = z - era * 146'097;
  const std::int64_t yoe = (doe - doe / 1'460 + doe / 36'524 - doe / 146'096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // mp counts months from March as 0. For doy 306 it is 10, which gives day 1 and month 1; January
  // and February belong to the next calendar year, so 369 + 1600 + 1 = 1970.
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02} UTC", year, month, day, of_day / 3'600, of_day % 3'600 / 60,
                     of_day % 60);
}

std::string describe_display_list(const std::vector<ReportDisplay>& displays) {
  if (displays.empty()) return "none reported";
  std::string items;
  for (const ReportDisplay& display : displays) {
    // Trailing zeros go first, then a bare point: 1.50 becomes "1.5" and 2.00 becomes "2". The
    // point stops the loop, so 10.00 becomes "10" and not "1".
    std::string scale = fmt::format("{:.2f}", display.scale);
    while (scale.ends_with('0')) scale.pop_back();
    if (scale.ends_with('.')) scale.pop_back();
    if (!items.empty()) items += ", ";
    items += fmt::format("{}x{} at {}x", display.width, display.height, scale);
  }
  return std::to_string(displays.size()) + " (" + items + ")";
}

namespace diagnostic_report {

// The index is the numeric value of ipc::BlockerFailure, so the names must stay in the order of
// that enum.
constexpr std::array<std::string_view, 18> kBlockerFailureNames{
    "SitePreferencesUnavailable", "GenerationExhausted",      "CompilerDispatchRejected",  "CompilerUnavailable",
    "CompileSourceUnavailable",   "CompileInvalidSource",     "CompileResourceLimit",      "CompileInternal",
    "CompiledArtifactMismatch",   "NativeDispatchRejected",   "NativeUnsupported",         "NativeUnsupportedArtifact",
    "NativeInvalidArtifact",      "NativeCompilation",        "NativeInstallation",        "NativeCleanup",
    "NativeSuperseded",           "ContradictoryNativeSettlement"};

}  // namespace diagnostic_report

// Unknown states read "off", like 0, and a failure number beyond the table is left out. State 3
// with failure 13 gives "degraded (failure NativeCompilation)".
std::string describe_blocker_state(std::uint8_t state, std::optional<std::uint8_t> failure) {
  std::string text;
  switch (state) {
    case 1: text = "starting"; break;
    case 2: text = "active"; break;
    case 3: text = "degraded"; break;
    case 4: text = "unavailable"; break;
    default: text = "off"; break;
  }
  if (failure && *failure < diagnostic_report::kBlockerFailureNames.size()) {
    text += " (failure " + std::string(diagnostic_report::kBlockerFailureNames[*failure]) + ")";
  }
  return text;
}

std::pair<std::uint8_t, std::optional<std::uint8_t>> report_blocker_state(const ipc::BlockerStatusView& status) {
  // The protection's order is the report's numbering: disabled (off), pending (starting), active, degraded,
  // unavailable; the failure's is its kind's.
  using P = ipc::BlockerProtection;
  // The switch in describe_blocker_state uses bare numbers; a reordered enum stops the build here
  // instead of changing the words of the report.
  static_assert(static_cast<int>(P::Disabled) == 0 && static_cast<int>(P::Pending) == 1 &&
                static_cast<int>(P::Active) == 2 && static_cast<int>(P::Degraded) == 3 &&
                static_cast<int>(P::Unavailable) == 4);
  static_assert(static_cast<std::size_t>(ipc::BlockerFailure::ContradictoryNativeSettlement) + 1 ==
                diagnostic_report::kBlockerFailureNames.size());
  std::optional<std::uint8_t> failure;
  if (status.failure) failure = static_cast<std::uint8_t>(*status.failure);
  return {static_cast<std::uint8_t>(status.protection), failure};
}

std::string describe_webview2_version(const std::optional<std::string>& version) {
  if (!version) return "WebView2, version unavailable";
  const std::string_view text = *version;
  // Four numbers, then an optional channel name after a space.
  const std::size_t space = text.find(' ');
  const std::string_view numbers = text.substr(0, space);
  std::size_t parts = 0;
  bool numeric = !numbers.empty();
  std::size_t run = 0;
  // Each dot must close a run of digits and exactly three dots must occur, so "120.0.2210.91"
  // passes while "120.0..91" and "120.0.2210" do not.
  for (const char c : numbers) {
    if (c == '.') {
      numeric = numeric && run > 0;
      ++parts;
      run = 0;
    } else if (c >= '0' && c <= '9') {
      ++run;
    } else {
      numeric = false;
    }
  }
  numeric = numeric && run > 0 && parts == 3;
  std::string channel = "stable";
  if (numeric && space != std::string_view::npos) {
    // The whole rest after the first space must be one known channel name, in any case. An empty
    // or other name clears numeric, and the text is then shown without a channel.
    const std::string_view named = text.substr(space + 1);
    const auto known = std::array<std::string_view, 3>{"beta", "dev", "canary"};
    const auto found = std::ranges::find_if(known, [&](std::string_view c) {
      return named.size() == c.size() &&
             std::ranges::equal(named, c, [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
    });
    if (found == known.end()) {
      numeric = false;
    } else {
      channel = std::string(*found);
    }
  }
  if (numeric) return "WebView2 " + std::string(numbers) + " (Evergreen, " + channel + ")";
  std::string shown;
  for (const char c : core::utf8::first_chars(core::utf8::to_valid_lossy(text), kPreReleaseChars)) {
    if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f) shown += c;
  }
  return "WebView2 " + shown;
}

namespace diagnostic_report {

// At most `limit` bytes from the start of a regular file that is not a link, with its modification time.
struct ReportFileRead {
  std::string bytes;
  std::int64_t modified = 0;
};
// Unlike read_log_tail this reads from the start of the file and returns nullopt on failure, so an
// empty file can be told from an unreadable one.
std::optional<ReportFileRead> read_report_file_head(const std::string& path, std::size_t limit) {
  ReportFile file{::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK)};
  if (file.fd < 0) return std::nullopt;
  struct stat info {};
  if (::fstat(file.fd, &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  ReportFileRead read;
  // Taken from the open descriptor, so the time belongs to the file whose bytes are read even if
  // the path is replaced meanwhile.
  read.modified = static_cast<std::int64_t>(info.st_mtim.tv_sec);
  read.bytes.resize(limit);
  std::size_t have = 0;
  while (have < limit) {
    const ssize_t got = ::read(file.fd, read.bytes.data() + have, limit - have);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    if (got == 0) break;
    have += static_cast<std::size_t>(got);
  }
  read.bytes.resize(have);
  return read;
}

// An empty line counts as blank too, because all_of holds for an empty range.
bool report_blank(std::string_view line) {
  return std::ranges::all_of(line, [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; });
}

}  // namespace diagnostic_report

ReportSections gather_report_sections(const std::optional<std::string>& folder, RedactionContext& context,
                                      std::chrono::system_clock::time_point now) {
  ReportSections sections;
  if (!folder) return sections;
  const std::int64_t now_seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  // A note dated after now is ignored like one that is too old, so the subtraction in the age test
  // cannot be negative.
  if (const auto note = diagnostic_report::read_report_file_head(*folder + "/" + std::string(kLastCrashFile),
                                                                  kCrashNoteBytes);
      note && note->modified <= now_seconds && now_seconds - note->modified <= kCrashNoteMaxAgeSeconds) {
    const std::string text = core::utf8::to_valid_lossy(note->bytes);
    sections.crash.push_back("Last crash, " + format_utc_time(note->modified) + ":");
    std::size_t at = 0;
    // The heading already takes one place, so "<=" lets kCrashNoteLines lines follow it. Blank
    // lines are skipped without counting; a note of blank lines leaves the heading alone.
    while (at <= text.size() && sections.crash.size() <= kCrashNoteLines) {
      const std::size_t end = std::min(text.find('\n', at), text.size());
      const std::string_view line(text.data() + at, end - at);
      if (!diagnostic_report::report_blank(line)) sections.crash.push_back(redact_log_text(context, line));
      at = end + 1;
    }
  }
  std::vector<std::string> lines = read_log_tail(*folder + "/" + std::string(kDiagnosticLogFile));
  // Fills up from the previous log. With a limit of 300, 120 current and 500 older lines, wanted
  // is 180: the first 320 older lines go and the current ones follow, which keeps the order in
  // time.
  if (lines.size() < kReportLogLines) {
    std::vector<std::string> older = read_log_tail(*folder + "/" + std::string(kPreviousDiagnosticLogFile));
    const std::size_t wanted = std::min(older.size(), kReportLogLines - lines.size());
    older.erase(older.begin(), older.end() - static_cast<std::ptrdiff_t>(wanted));
    older.insert(older.end(), std::make_move_iterator(lines.begin()), std::make_move_iterator(lines.end()));
    lines = std::move(older);
  }
  if (lines.size() > kReportLogLines) lines.erase(lines.begin(), lines.end() - kReportLogLines);
  std::size_t bytes = 0;
  // Redaction changes lengths, so the bytes are counted afterwards, with one more per line for the
  // newline that build_diagnostic_report adds.
  for (std::string& line : lines) {
    line = redact_log_text(context, line);
    bytes += line.size() + 1;
  }
  // Drops the oldest lines until the rest fits. With a limit of 100 and lines of 60, 50 and 30
  // bytes, newlines included, dropping the first leaves 80.
  std::size_t dropped = 0;
  while (dropped < lines.size() && bytes > kReportLogBytes) bytes -= lines[dropped++].size() + 1;
  lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(dropped));
  sections.log = std::move(lines);
  return sections;
}

std::string build_diagnostic_report(const std::vector<ReportRow>& rows, const std::vector<std::string>& crash_lines,
                                    const std::vector<std::string>& log_lines,
                                    std::chrono::system_clock::time_point created) {
  std::string out = "Nomvel diagnostics\nCreated: ";
  out += format_utc_time(std::chrono::duration_cast<std::chrono::seconds>(created.time_since_epoch()).count());
  out += '\n';
  for (const ReportRow& row : rows) out += row.label + ": " + row.value + "\n";
  // Printed whether or not any log lines follow.
  out += kRemovedFromLog;
  out += '\n';
  if (!crash_lines.empty()) {
    out += '\n';
    // The newline goes between the lines, so the heading and its note form one block, set off by
    // an empty line on either side.
    for (std::size_t i = 0; i < crash_lines.size(); ++i) out += (i == 0 ? "" : "\n") + crash_lines[i];
    out += '\n';
  }
  out += '\n';
  if (log_lines.empty()) return out + "Log: empty or unavailable.\n";
  out += "Log, last " + std::to_string(log_lines.size()) + " lines (timestamps are Unix milliseconds):\n";
  for (const std::string& line : log_lines) out += line + "\n";
  return out;
}

}  // namespace nomvel::desktop
