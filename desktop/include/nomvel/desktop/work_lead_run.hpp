#pragma once
// The desktop body of one Work operation: for a `run`, the request's grant is checked, the three model routes of the
// Work resolved (the page falls back to the lead's, the light to the page's), the browser asked within 8 seconds
// whether it still serves the expected profile, and everything handed to the lead's run loop; every other kind is
// refused here. Each stage writes one Work diagnostic line, and the final line always comes.
//
// The body is a template on the timer only, for the tests' manual clock; its steps are compiled once.
//
// Only the command files and their tests include this header: it brings in Asio's coroutine support.

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "nomvel/app/actor/requests.hpp"
#include "nomvel/app/bridge/channel_wait.hpp"
#include "nomvel/app/work_models/model_routes.hpp"
#include "nomvel/core/ids.hpp"
#include "nomvel/core/work/store_gate.hpp"
#include "nomvel/desktop/command_future.hpp"
#include "nomvel/desktop/work_lead_search.hpp"
#include "nomvel/ipc/work_operations.hpp"
#include "nomvel/platform/clock.hpp"

namespace nomvel::desktop {

using ipc::work::WorkFailureV1;
using ipc::work::WorkOperationStateV1;

// What the lead's run loop is handed: the request, the expected profile and the three routes (lead, page, light),
// and the request's begin command as the person's own store request (none when it did not come from the person).
struct WorkLeadRunInput {
  ipc::work::operation::Run run;
  core::ids::ProfileId profile;
  std::array<app::work_models::RoleRoute, 3> routes;
  std::optional<core::work::store::WorkStoreRequest> begin;
  // What the run's web search falls back on, with the public search's decision layer.
  LeadSearchFallback search;
};
// The run history's last entry, as the end line names it.
struct WorkLeadRunSummary {
  std::string status;
  std::uint32_t steps = 0;
  std::uint32_t parts = 0;
  std::uint32_t artifacts = 0;
};
struct WorkLeadRunResult {
  ipc::work::WorkReplyV1 reply;
  std::optional<WorkLeadRunSummary> last;
};

// The lead's run loop, installed in the host's managed state by the program.
class WorkLeadRunner {
 public:
  virtual ~WorkLeadRunner() = default;
  virtual asio::awaitable<std::expected<WorkLeadRunResult, WorkFailureV1>> run_work_lead(WorkLeadRunInput input) = 0;
};

// What a run needs of the program, taken from the call's host when the operation is admitted.
struct WorkLeadRunServices {
  std::optional<app::ShellActorHandle> shell;
  std::shared_ptr<WorkLeadRunner> runner;
  app::work_models::WorkModels* models = nullptr;
  platform::Clock* clock = &platform::real_clock();
  // The run's begin command converted under the person's invocation when the operation was admitted: the one request
  // of the run that carries the person's origin.
  std::optional<core::work::store::WorkStoreRequest> begin;
  // Chooses the run's search fallback once the profile is confirmed; empty: none.
  std::function<asio::awaitable<std::expected<LeadSearchFallback, WorkFailureV1>>(
      std::array<app::work_models::RoleRoute, 3>, core::ids::ProfileId)>
      search_fallback;
};
WorkLeadRunServices work_lead_run_services(const CommandCall& call);
// The services with the person's begin command of a `run`, converted under the call's invocation.
WorkLeadRunServices work_lead_run_services(const CommandCall& call, const ipc::work::WorkOperationV1& operation);

// "public_read", "run", "plan", "prepare_plan", "prepare", "prepare_account", "execute".
std::string_view operation_phase_name(const ipc::work::WorkOperationV1& operation);
// "Invalid", "Capacity", … as the end line prints a code.
std::string_view failure_variant_name(WorkFailureV1 code);

// ---- Steps, compiled once --------------------------------------------------------------------------------------

// Steps 1 to 3: the admitted line, the kinds not run here, the grant.
std::expected<const ipc::work::operation::Run*, WorkFailureV1> admit_lead_run(const ipc::work::WorkOperationV1& operation);
// The routes of the three roles, the page's and the light's falling back; "unavailable" without a lead.
asio::awaitable<std::expected<std::array<app::work_models::RoleRoute, 3>, WorkFailureV1>> resolve_lead_run_routes(
    const WorkLeadRunServices& services, core::ids::ProfileId profile);
// The shell's answer (none: none in time) against the expected profile.
std::expected<void, WorkFailureV1> check_lead_run_profile(core::ids::ProfileId expected,
                                                          const std::optional<app::ShellScopeReply>& reply);
// The lead's run and its end lines.
asio::awaitable<WorkOperationStateV1> run_lead_and_settle(const WorkLeadRunServices& services,
                                                          const ipc::work::WorkOperationV1& operation,
                                                          WorkLeadRunInput input);
// The final line of every outcome.
void log_operation_end(const ipc::work::WorkOperationV1& operation, const WorkOperationStateV1& outcome,
                       std::chrono::milliseconds elapsed);

template <class Timer = asio::steady_timer>
asio::awaitable<WorkOperationStateV1> start_work_lead_run(WorkLeadRunServices services,
                                                          ipc::work::WorkOperationV1 operation,
                                                          core::ids::ProfileId profile) {
  namespace state = ipc::work::operation_state;
  const auto started = services.clock->now();
  const auto end = [&](WorkOperationStateV1 outcome) {
    log_operation_end(operation, outcome,
                      std::chrono::duration_cast<std::chrono::milliseconds>(services.clock->now() - started));
    return outcome;
  };
  const auto run = admit_lead_run(operation);
  if (!run) co_return end(state::Refused{run.error()});
  auto routes = co_await resolve_lead_run_routes(services, profile);
  if (!routes) co_return end(state::Refused{routes.error()});
  if (!services.shell) co_return end(state::Refused{WorkFailureV1::Unavailable});
  auto receiver = app::request_current_profile(*services.shell);
  auto reply = co_await app::wait_for_reply_within<app::ShellScopeReply, Timer>(receiver, app::kLeadRunStartLimit);
  if (const auto checked = check_lead_run_profile(profile, reply ? std::optional(std::move(*reply)) : std::nullopt);
      !checked) {
    co_return end(state::Refused{checked.error()});
  }
  WorkLeadRunInput input{**run, profile, std::move(*routes), std::move(services.begin), {}};
  if (services.search_fallback) {
    auto chosen = co_await services.search_fallback(input.routes, profile);
    if (!chosen) co_return end(state::Refused{chosen.error()});
    input.search = std::move(*chosen);
  }
  co_return end(co_await run_lead_and_settle(services, operation, std::move(input)));
}

}  // namespace nomvel::desktop
