#pragma once
// The two commands of Settings' About section that are the program's own steps: `diagnostics_report` (the rows of
// what runs where, with the redacted end of the log, as a text the person copies into a support request) and
// `update_check` (whether a newer release exists, asked by the person or on the front-end's schedule, the latter
// only with the person's network consent).

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/desktop/command_future.hpp"

namespace nomvel::desktop {

// What the report gathers from the running program; each read blocks, and they are read at the same time. None:
// not known, shown as "unavailable".
class DiagnosticSources {
 public:
  virtual ~DiagnosticSources() = default;
  virtual std::optional<std::string> web_engine_version() = 0;
  virtual std::optional<std::string> displays() = 0;
  virtual std::optional<std::string> blocker_state() = 0;
  // The last lines of the diagnostic log, unredacted (the report redacts them).
  virtual std::vector<std::string> log_lines() = 0;
};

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

// The body of `diagnostics_report` or `update_check`, or none for any other command.
AsyncCommandBody report_command_body(std::string_view name);

}  // namespace nomvel::desktop
