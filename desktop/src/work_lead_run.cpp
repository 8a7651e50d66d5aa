/*
 * Takes a lead run from the command that asks for it to its final operation state. The services
 * are gathered from the call, the operation is screened, a model route is found for each of three
 * roles, and the runner's end is turned into Settled or Refused. The steps share the route array
 * by position: 0 is lead, 1 is page, 2 is light. Diagnostic lines mark the stages, and
 * log_operation_end writes the closing one.
 */
#include "nomvel/desktop/work_lead_run.hpp"

#include <array>
#include <utility>
#include <variant>

#include "nomvel/app/ports/app_store_port.hpp"
#include "nomvel/app/work_models/models_state.hpp"
#include "nomvel/base/log_line.hpp"
#include "nomvel/core/work/capabilities.hpp"
#include "nomvel/desktop/credential_store.hpp"
#include "nomvel/desktop/startup.hpp"
#include "nomvel/desktop/work_decision.hpp"
#include "nomvel/desktop/work_operations.hpp"
#include "nomvel/ipc/front_end_invocation.hpp"
#include "nomvel/ipc/work_conversion.hpp"

#include <fmt/format.h>

namespace nomvel::desktop {

namespace {

namespace state = ipc::work::operation_state;
namespace op = ipc::work::operation;
using app::work_models::RoleRoute;
using core::work::model::WorkModelRole;

// Indexed by the operation variant's index, so the names must stand in the order of its
// alternatives, and a new alternative needs a name at the same position.
constexpr std::array<std::string_view, 7> kPhaseNames = {"public_read", "run",     "plan",           "prepare_plan",
                                                         "prepare",     "prepare_account", "execute"};
// Indexed by the numeric value of the failure, so the order must follow WorkFailureV1: value 1
// prints "Capacity" and value 4 prints "ProfileUnavailable".
constexpr std::array<std::string_view, 9> kFailureNames = {"Invalid",     "Capacity",    "Conflict",
                                                           "NotFound",    "ProfileUnavailable", "Unavailable",
                                                           "Shutdown",    "OutcomeUnknown",     "ReviewRequired"};

std::string work_text(const ipc::work::WorkOperationV1& operation) { return work_of_operation(operation).to_string(); }

// The outcome's name in the end line.
std::string_view outcome_name(const WorkOperationStateV1& outcome) {
  return std::visit(
      [](const auto& o) -> std::string_view {
        using O = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<O, state::Unknown>) return "unknown";
        if constexpr (std::is_same_v<O, state::Pending>) return "pending";
        if constexpr (std::is_same_v<O, state::Planned>) return "planning_response";
        if constexpr (std::is_same_v<O, state::Settled>) return "settled_response";
        if constexpr (std::is_same_v<O, state::Refused>) return "refused";
      },
      outcome);
}

}  // namespace

std::string_view operation_phase_name(const ipc::work::WorkOperationV1& operation) {
  return kPhaseNames[operation.index()];
}

std::string_view failure_variant_name(WorkFailureV1 code) { return kFailureNames[static_cast<std::size_t>(code)]; }

// State that is not installed leaves its field empty instead of failing here; a missing runner,
// for example, is refused later in run_lead_and_settle.
WorkLeadRunServices work_lead_run_services(const CommandCall& call) {
  WorkLeadRunServices services;
  if (const auto app = installed_state<AppServices>(call)) services.shell = app->shell;
  services.runner = installed_state<WorkLeadRunner>(call);
  services.models = &app::work_models::process_work_models();
  LeadSearchSources sources;
  sources.store = installed_state<app::AppStorePort>(call);
  const auto manager = call.context.app().manager;
  if (manager) sources.credentials = program_credential_store(manager->state);
  // The run outlives the command that admitted it: the fallback holds what it needs.
  services.search_fallback = [sources = std::move(sources), manager](std::array<RoleRoute, 3> routes,
                                                                     core::ids::ProfileId profile) {
    // Copied on each call, because the function can be called more than once and the presence
    // callback added below belongs to one profile only.
    LeadSearchSources run = sources;
    if (manager) {
      run.decision_presence_changed = [manager, profile] {
        emit_decision_preference_changed(manager->state, profile);
      };
    }
    return choose_lead_search_fallback(std::move(routes), profile, std::move(run));
  };
  return services;
}

// Adds the person's begin command, which StoreWorkLeadRunner requires before it starts anything.
// An operation other than Run, or a call without an invocation, gets the plain services.
WorkLeadRunServices work_lead_run_services(const CommandCall& call, const ipc::work::WorkOperationV1& operation) {
  WorkLeadRunServices services = work_lead_run_services(call);
  const auto* run = std::get_if<op::Run>(&operation);
  if (run == nullptr || call.invocation == nullptr) return services;
  auto begin = ipc::work_call_to_core(call.invocation->invocation(), ipc::work::work_call::Execute{run->command});
  // A failed conversion is not reported here; begin is simply left unset.
  if (begin) services.begin = std::move(*begin);
  return services;
}

// The returned pointer points into the operation, so the operation must outlive its use. A Run
// must carry a BeginAgent intent whose grant passes the check.
std::expected<const op::Run*, WorkFailureV1> admit_lead_run(const ipc::work::WorkOperationV1& operation) {
  // Written before the checks, so the line also appears for operations that are refused below.
  base::write_work_diagnostic(
      fmt::format("work: work={} phase={} state=admitted", work_text(operation), operation_phase_name(operation)));
  // Tested ahead of the general case so that account preparation answers Invalid, while other
  // operations that are not a Run answer Unavailable.
  if (std::holds_alternative<op::PrepareAccount>(operation)) return std::unexpected(WorkFailureV1::Invalid);
  const auto* run = std::get_if<op::Run>(&operation);
  if (run == nullptr) return std::unexpected(WorkFailureV1::Unavailable);
  const auto* begin = std::get_if<core::work::runtime::intent::BeginAgent>(&run->command.intent);
  if (begin == nullptr) return std::unexpected(WorkFailureV1::Invalid);
  if (const core::work::WorkCheck check = core::work::runtime::check_agent_grant(begin->grant); !check) {
    // The check's refusals are the contract's failures, in the same order.
    return std::unexpected(static_cast<WorkFailureV1>(check.refusal()));
  }
  return run;
}

// Only the lead role must have a model. The page role falls back to the lead's route and the light
// role to the page's, so with a lead model alone all three are equal, and with lead and page
// models the light role uses the page's.
asio::awaitable<std::expected<std::array<RoleRoute, 3>, WorkFailureV1>> resolve_lead_run_routes(
    const WorkLeadRunServices& services, core::ids::ProfileId profile) {
  if (services.models == nullptr) co_return std::unexpected(WorkFailureV1::Unavailable);
  auto lead = co_await app::work_models::model_route_for_role(*services.models, profile, WorkModelRole::Lead);
  if (!lead) {
    base::write_work_diagnostic("work: phase=lead state=no_model");
    co_return std::unexpected(WorkFailureV1::Unavailable);
  }
  auto page = co_await app::work_models::model_route_for_role(*services.models, profile, WorkModelRole::Page);
  // The lead's route is copied and not moved, because it is still needed for the returned array;
  // the same holds for the page route two lines on.
  RoleRoute page_route = page ? std::move(*page) : *lead;
  auto light = co_await app::work_models::model_route_for_role(*services.models, profile, WorkModelRole::Light);
  RoleRoute light_route = light ? std::move(*light) : page_route;
  co_return std::array<RoleRoute, 3>{std::move(*lead), std::move(page_route), std::move(light_route)};
}

// No reply says nothing about the profile and gives Unavailable; a reply for another profile gives
// ProfileUnavailable, so the run does not start under the wrong one.
std::expected<void, WorkFailureV1> check_lead_run_profile(core::ids::ProfileId expected,
                                                          const std::optional<app::ShellScopeReply>& reply) {
  if (!reply) return std::unexpected(WorkFailureV1::Unavailable);
  if (reply->profile != expected) return std::unexpected(WorkFailureV1::ProfileUnavailable);
  return {};
}

// The services and the operation are held by reference across the wait for the run, so the caller
// must keep both alive until this finishes. services.clock must be set, as it is read without a
// null check.
asio::awaitable<WorkOperationStateV1> run_lead_and_settle(const WorkLeadRunServices& services,
                                                          const ipc::work::WorkOperationV1& operation,
                                                          WorkLeadRunInput input) {
  base::write_work_diagnostic(fmt::format("work: phase=lead state=models lead={} page={} light={}",
                                          input.routes[0].model.model.model, input.routes[1].model.model.model,
                                          input.routes[2].model.model.model));
  // The page route already stands in for the lead's when the page role has none; a route naming no model serves no
  // page, and the run cannot read one.
  const core::work::model::WorkModelEntry* page = nullptr;
  // Tries the page route, then the lead's. If routes[1] names no model and routes[0] does, the
  // lead's entry is taken. The choice decides only the refusal and the log line; the runner gets
  // the routes unchanged.
  for (const std::size_t role : {std::size_t{1}, std::size_t{0}}) {
    if (!input.routes[role].model.model.model.empty()) {
      page = &input.routes[role].model;
      break;
    }
  }
  if (page == nullptr) {
    base::write_work_diagnostic("work: phase=lead state=page_model model=none");
    co_return state::Refused{WorkFailureV1::Unavailable};
  }
  base::write_work_diagnostic(fmt::format("work: phase=lead state=page_model model={} vision={} priced={}",
                                          page->model.model, page->supports.vision, page->price.has_value()));
  if (!services.runner) co_return state::Refused{WorkFailureV1::Unavailable};
  // Taken before the input is moved into the runner, because the settled response needs the
  // profile. The page pointer also refers into the input and must not be used after that move.
  const std::string profile = input.profile.to_string();
  const auto started = services.clock->now();
  auto ended = co_await services.runner->run_work_lead(std::move(input));
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(services.clock->now() - started);
  if (!ended) {
    base::write_work_diagnostic(fmt::format("work: work={} phase=lead failure={} elapsed_ms={}", work_text(operation),
                                            failure_variant_name(ended.error()), elapsed.count()));
    co_return state::Refused{ended.error()};
  }
  // A Work that shows no execution after the run has no summary, so this line is left out while
  // the outcome is still Settled.
  if (ended->last) {
    base::write_work_diagnostic(fmt::format("work: work={} phase=lead status={} steps={} parts={} artifacts={} "
                                            "elapsed_ms={}",
                                            work_text(operation), ended->last->status, ended->last->steps,
                                            ended->last->parts, ended->last->artifacts, elapsed.count()));
  }
  // Settled means the run ended and its reply could be read, not that it succeeded: the status
  // logged above may be "failed" or "cancelled".
  co_return state::Settled{ipc::work::WorkResponseV1(profile, std::move(ended->reply))};
}

// A refusal with Capacity ends as state=refused error=Some(Capacity); other outcomes print
// error=None.
void log_operation_end(const ipc::work::WorkOperationV1& operation, const WorkOperationStateV1& outcome,
                       std::chrono::milliseconds elapsed) {
  const auto* refused = std::get_if<state::Refused>(&outcome);
  const std::string error = refused ? fmt::format("Some({})", failure_variant_name(refused->error)) : "None";
  base::write_work_diagnostic(fmt::format("work: work={} phase={} state={} error={} elapsed_ms={}",
                                          work_text(operation), operation_phase_name(operation),
                                          outcome_name(outcome), error, elapsed.count()));
  // Token and cost figures come only with a planned response that reports usage, so they get a
  // second line of their own.
  if (const auto* planned = std::get_if<state::Planned>(&outcome); planned && planned->response.usage) {
    const auto& usage = *planned->response.usage;
    base::write_work_diagnostic(fmt::format("work: work={} phase={} input_tokens={} output_tokens={} "
                                            "cost_ceiling_micro_usd={}",
                                            work_text(operation), operation_phase_name(operation), usage.input_tokens,
                                            usage.output_tokens, usage.cost_ceiling_micro_usd));
  }
}

}  // namespace nomvel::desktop
