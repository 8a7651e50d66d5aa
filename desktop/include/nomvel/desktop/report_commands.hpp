#pragma once
// The two commands of Settings' About section that are the program's own steps: `diagnostics_report` (the rows of
// what runs where, with the redacted end of the log, as a text the person copies into a support request) and
// `update_check` (whether a newer release exists, asked by the person or on the front-end's schedule, the latter
// only with the person's network consent).

#include <chrono>
#include <cstdint>
#include <memory>
#include <utility>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/desktop/command_future.hpp"
#include "nomvel/desktop/diagnostic_report.hpp"
#include "nomvel/platform/clock.hpp"

namespace nomvel::desktop {

// What the report gathers from the running program: five jobs, each read on a thread of its own, at the same time,
// each given 2 seconds; a job that fails (none, or an exception) or takes longer costs its row ("unavailable") or
// its section, never the report.
class DiagnosticSources {
 public:
  virtual ~DiagnosticSources() = default;
  // The page engine's version text; none inside: the version could not be read.
  virtual std::optional<std::optional<std::string>> web_engine_version() = 0;
  virtual std::optional<std::vector<ReportDisplay>> displays() = 0;
  // The content blocker's runtime state and failure kind.
  virtual std::optional<std::pair<std::uint8_t, std::optional<std::uint8_t>>> blocker_state() = 0;
  // "Extensions", "Features" and "Settings".
  virtual std::optional<std::vector<ReportRow>> extra_rows() = 0;
  // The redacted crash note and end of the log.
  virtual std::optional<ReportSections> sections() = 0;
};

// Each job's limit.
inline constexpr std::chrono::seconds kReportJobLimit{2};

// Who is running (managed state, set at start-up): the semantic version, the version text as configured, the
// commit the build was made from (empty when the build does not know it) and when the process started (none: not
// known, and the report leaves out its "Uptime").
struct DiagnosticIdentity {
  std::string version;
  std::string configured_version;
  std::string commit;
  std::optional<std::chrono::steady_clock::time_point> started;
};

// The release feed's check (managed state): contacts the feed, verifies what it names and answers the update
// status as JSON; blocks while it runs. Without one installed a check answers the current status.
class UpdateChecker {
 public:
  virtual ~UpdateChecker() = default;
  virtual std::string check_for_update() = 0;
};

// The report's text: the five jobs of `sources` (none: every one unavailable) gathered with their limit on `clock`,
// whose wall time is the report's creation time and whose monotonic time gives the uptime.
std::string diagnostic_report_text(const DiagnosticIdentity* identity,
                                   const std::shared_ptr<DiagnosticSources>& sources, platform::Clock& clock);

// The body of `diagnostics_report` or `update_check`, or none for any other command.
AsyncCommandBody report_command_body(std::string_view name);

}  // namespace nomvel::desktop
