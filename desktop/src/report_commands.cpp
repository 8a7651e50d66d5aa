#include "nomvel/desktop/report_commands.hpp"

#include <sys/utsname.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <mutex>
#include <memory>
#include <utility>

#include "nomvel/app/ports/app_store_port.hpp"
#include "nomvel/app/shell/feature_switches.hpp"
#include "nomvel/base/thread.hpp"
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

// The five jobs' answers; a job that ends after the report was made writes here unseen.
struct GatheredParts {
  std::mutex mutex;
  std::condition_variable changed;
  std::size_t finished = 0;
  std::optional<std::optional<std::string>> web_engine;
  std::optional<std::vector<ReportDisplay>> displays;
  std::optional<std::pair<std::uint8_t, std::optional<std::uint8_t>>> blocker;
  std::optional<std::vector<ReportRow>> extra;
  std::optional<ReportSections> sections;
};
constexpr std::size_t kReportJobs = 5;

// Starts one job on a thread of its own (left running when it outlives the report); a job that cannot start, or
// that fails, counts as finished with nothing.
template <class Read, class Slot>
void start_report_job(const std::shared_ptr<GatheredParts>& parts, Read read, Slot slot) {
  auto body = [parts, read, slot] {
    decltype(read()) value;
    try {
      value = read();
    } catch (...) {
      value.reset();  // a job that failed is a part not known
    }
    const std::lock_guard lock(parts->mutex);
    (*parts).*slot = std::move(value);
    ++parts->finished;
    parts->changed.notify_all();
  };
  if (auto started = base::Thread::start("nomvel-report-job", body); !started) {
    const std::lock_guard lock(parts->mutex);
    ++parts->finished;
  }
}

}  // namespace report_commands

std::string diagnostic_report_text(const DiagnosticIdentity* identity,
                                   const std::shared_ptr<DiagnosticSources>& sources, platform::Clock& clock) {
  using namespace report_commands;
  auto parts = std::make_shared<GatheredParts>();
  const auto deadline = clock.now() + kReportJobLimit;
  if (sources != nullptr) {
    // Each job holds the sources, which a job left running still reads after the report is made.
    start_report_job(parts, [sources] { return sources->blocker_state(); }, &GatheredParts::blocker);
    start_report_job(parts, [sources] { return sources->displays(); }, &GatheredParts::displays);
    start_report_job(parts, [sources] { return sources->extra_rows(); }, &GatheredParts::extra);
    start_report_job(parts, [sources] { return sources->sections(); }, &GatheredParts::sections);
    start_report_job(parts, [sources] { return sources->web_engine_version(); }, &GatheredParts::web_engine);
  }
  ReportFacts facts;
  ReportSections sections;
  {
    std::unique_lock lock(parts->mutex);
    if (sources != nullptr) {
      (void)clock.wait_until(lock, parts->changed, deadline, [&] { return parts->finished == kReportJobs; });
    }
    if (parts->web_engine) facts.web_engine = describe_webview2_version(*parts->web_engine);
    if (parts->displays) facts.displays = describe_display_list(*parts->displays);
    if (parts->blocker) facts.blocker = describe_blocker_state(parts->blocker->first, parts->blocker->second);
    if (parts->extra) facts.extra = *parts->extra;
    if (parts->sections) sections = *parts->sections;
  }
  if (identity != nullptr) {
    facts.version = identity->version;
    facts.configured_version = identity->configured_version;
    facts.commit = identity->commit;
    if (identity->started) {
      const auto up = clock.now() - *identity->started;
      facts.uptime_seconds = static_cast<std::uint64_t>(std::max<std::int64_t>(
          0, std::chrono::duration_cast<std::chrono::seconds>(up).count()));
    }
  }
  facts.system = about::read_release_name();
  const std::string machine = report_commands::report_machine();
  if (!machine.empty()) facts.system += " (" + machine + ")";
  return build_diagnostic_report(diagnostic_rows(facts), sections.crash, sections.log, clock.wall_now());
}

namespace report_commands {

asio::awaitable<CommandAnswer> diagnostics_report_body(const CommandCall& call) {
  if (!future_admits_caller(call, InvokeCallerSet::BrowserWindows) || call.context.window() == nullptr) {
    co_return answer_json("null");
  }
  auto text = co_await run_blocking_job(
      [identity = installed_state<DiagnosticIdentity>(call), sources = installed_state<DiagnosticSources>(call)] {
        return diagnostic_report_text(identity.get(), sources, platform::real_clock());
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
