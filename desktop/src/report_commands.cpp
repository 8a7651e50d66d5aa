#include "nomvel/desktop/report_commands.hpp"

#include <sys/utsname.h>

#include <algorithm>
#include <array>
#include <future>
#include <memory>
#include <utility>

#include "nomvel/app/ports/app_store_port.hpp"
#include "nomvel/app/shell/feature_switches.hpp"
#include "nomvel/core/preferences.hpp"
#include "nomvel/desktop/about.hpp"
#include "nomvel/desktop/diagnostic_report.hpp"
#include "nomvel/desktop/updates.hpp"
#include "nomvel/platform/host/invoke.hpp"

namespace nomvel::desktop {

namespace report_commands {

constexpr std::string_view kUnavailableUpdateStatus = R"({"state":"unavailable"})";

// The processor as the "System" row names it: "x64" for the one the program is built for.
std::string report_machine() {
  struct utsname system {};
  if (::uname(&system) != 0) return {};
  const std::string_view machine(system.machine);
  return machine == "x86_64" ? std::string(about::kArchitecture) : std::string(machine);
}

// The three parts, each on a thread of its own, so that a slow one (the display server, the blocker) delays the
// report by its own time only. A part whose thread cannot start is read here, after the others started.
struct GatheredParts {
  std::optional<std::string> web_engine;
  std::optional<std::string> displays;
  std::optional<std::string> blocker;
  std::vector<std::string> log;
};
GatheredParts gather_report_parts(DiagnosticSources* sources) {
  GatheredParts parts;
  if (sources == nullptr) return parts;
  using Read = std::optional<std::string> (DiagnosticSources::*)();
  constexpr std::array<Read, 3> kReads{&DiagnosticSources::web_engine_version, &DiagnosticSources::displays,
                                       &DiagnosticSources::blocker_state};
  std::array<std::future<std::optional<std::string>>, 3> running;
  for (std::size_t i = 0; i < kReads.size(); ++i) {
    try {
      running[i] = std::async(std::launch::async, kReads[i], sources);
    } catch (const std::system_error&) {
    }
  }
  parts.log = sources->log_lines();
  std::array<std::optional<std::string>, 3> read;
  for (std::size_t i = 0; i < kReads.size(); ++i) {
    try {
      read[i] = running[i].valid() ? running[i].get() : (sources->*kReads[i])();
    } catch (...) {
      read[i] = std::nullopt;  // a part that failed is a part not known
    }
  }
  parts.web_engine = std::move(read[0]);
  parts.displays = std::move(read[1]);
  parts.blocker = std::move(read[2]);
  return parts;
}

std::string report_text(const DiagnosticIdentity* identity, DiagnosticSources* sources) {
  GatheredParts parts = gather_report_parts(sources);
  ReportFacts facts;
  if (identity != nullptr) {
    facts.version = identity->version;
    facts.configured_version = identity->configured_version;
    facts.commit = identity->commit;
    if (identity->started) {
      const auto up = std::chrono::steady_clock::now() - *identity->started;
      facts.uptime_seconds = static_cast<std::uint64_t>(std::max<std::int64_t>(
          0, std::chrono::duration_cast<std::chrono::seconds>(up).count()));
    }
  }
  facts.system = about::read_release_name();
  const std::string machine = report_machine();
  if (!machine.empty()) facts.system += " (" + machine + ")";
  facts.web_engine = std::move(parts.web_engine);
  facts.displays = std::move(parts.displays);
  facts.blocker = std::move(parts.blocker);
  return build_diagnostic_report(diagnostic_rows(facts), parts.log, std::chrono::system_clock::now());
}

asio::awaitable<CommandAnswer> diagnostics_report_body(const CommandCall& call) {
  if (!future_admits_caller(call, InvokeCallerSet::BrowserWindows) || call.context.window() == nullptr) {
    co_return answer_json("null");
  }
  auto text = co_await run_blocking_job(
      [identity = installed_state<DiagnosticIdentity>(call), sources = installed_state<DiagnosticSources>(call)] {
        return report_text(identity.get(), sources.get());
      });
  co_return answer_json(text ? platform::host::json_string_literal(*text) : std::string("null"));
}

asio::awaitable<CommandAnswer> update_check_body(const CommandCall& call) {
  const auto automatic = future_argument<bool>(call, 0);
  if (!automatic) co_return automatic.error();
  if (!future_admits_caller(call, InvokeCallerSet::BrowserWindows)) co_return answer_json("null");
  const auto updates = installed_state<Updates>(call);
  if (!updates) co_return answer_json(std::string(kUnavailableUpdateStatus));
  if (*automatic) {
    // A check the person did not ask for reaches the network only with their consent; one that cannot be read is
    // no consent.
    const auto consent = co_await run_blocking_job([store = installed_state<app::AppStorePort>(call)] {
      return store != nullptr && app::read_consented_switch(*store, core::setting_key::kUpdatesAutoCheck);
    });
    if (!consent || !*consent) co_return answer_json(update_status_json(*updates));
  }
  const auto checker = installed_state<UpdateChecker>(call);
  std::string current = update_status_json(*updates);
  // Without a verification key (the status is then "unavailable") nothing from the feed could be trusted: the check
  // is not even made.
  if (!checker || current == kUnavailableUpdateStatus) co_return answer_json(std::move(current));
  auto status = co_await run_blocking_job([checker] { return checker->check_for_update(); });
  co_return answer_json(status ? std::move(*status) : update_status_json(*updates));
}

struct ReportFuture {
  std::string_view name;
  AsyncCommandBody body;
};
constexpr std::array<ReportFuture, 2> kReportFutures{{
    {"diagnostics_report", &diagnostics_report_body},
    {"update_check", &update_check_body},
}};

}  // namespace report_commands

AsyncCommandBody report_command_body(std::string_view name) {
  const auto found = std::ranges::find(report_commands::kReportFutures, name, &report_commands::ReportFuture::name);
  return found == report_commands::kReportFutures.end() ? nullptr : found->body;
}

}  // namespace nomvel::desktop
