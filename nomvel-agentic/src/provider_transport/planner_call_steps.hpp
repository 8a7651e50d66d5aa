#pragma once
// The planner decision call for any timer type: the library instantiates it for the steady timer, tests for the
// manual one. The steps before the call place is taken do not depend on the timer and live in planner_call.cpp.

#include <algorithm>
#include <asio/error.hpp>
#include <asio/system_error.hpp>
#include <exception>
#include <limits>
#include <string>
#include <utility>

#include "nomvel/agentic/provider_transport/call_race.hpp"
#include "nomvel/agentic/provider_transport/planner_call.hpp"

namespace nomvel::agentic::provider_transport {

namespace planner_detail {

// The two texts handed to the planning call, or the record of a call that ended before it was registered.
struct PreparedPlannerCall {
  PlannerCallRecord record;
  std::string stripped;
  std::string request;
  bool ended = false;
};

// Measures the request, checks it, the limits and the route, and writes both texts.
PreparedPlannerCall prepare_planner_call(const agent_protocol::ModelRoute& route, const PlannerRequest& request,
                                         const WorkExecutionLimits& limits, PlannerServices services);

PlannerCallStatus status_of_refused_registration(AgentCallRefusal refusal);

// What the planning call's answer or failure makes of the record.
void settle_planner_answer(PlannerCallRecord& record, std::expected<PlannerBackendAnswer, PlannerBackendFailure> answer,
                           PlannerDecisionLayer& decisions);

// A cancelled or timed-out call; under conservative reservation it fails and is charged the whole limits, its
// outcome being unknown.
void settle_planner_stop(PlannerCallRecord& record, CallRaceStop stop, bool conservative,
                         const WorkExecutionLimits& limits);

inline void end_planner_call(PlannerCallRecord& record, PlannerOutcome outcome, PlannerCallStatus status) {
  record.outcome = outcome;
  record.status = status;
}

template <class Duration>
std::uint32_t saturated_milliseconds(Duration elapsed) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  if (ms <= 0) return 0;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(static_cast<std::uint64_t>(ms),
                                                             std::numeric_limits<std::uint32_t>::max()));
}

}  // namespace planner_detail

template <class Timer>
asio::awaitable<PlannerCallRecord> run_planner_decision_call(AgentProviderTransport& transport,
                                                             const agent_protocol::ModelRoute& route,
                                                             PlannerRequest request, WorkExecutionLimits limits,
                                                             AgentCallIdentity identity, bool conservative,
                                                             PlannerServices services) {
  using namespace planner_detail;
  const auto started = Timer::clock_type::now();
  PreparedPlannerCall prepared = prepare_planner_call(route, request, limits, services);
  PlannerCallRecord& record = prepared.record;
  const auto finished = [&] {
    record.elapsed_ms = saturated_milliseconds(Timer::clock_type::now() - started);
    return std::move(record);
  };
  if (prepared.ended) co_return finished();

  // Held to the end of the call, whichever way it ends.
  auto registration = register_agent_call(transport, identity);
  if (!registration) {
    const PlannerCallStatus status = status_of_refused_registration(registration.error());
    end_planner_call(record,
                     status == PlannerCallStatus::NotAdmitted ? PlannerOutcome::NotAdmitted : PlannerOutcome::Failed,
                     status);
    co_return finished();
  }
  RunCancellationSignal& context = transport.registry->context_signal();
  if (!lock_cancellation_signal(context)) {
    end_planner_call(record, PlannerOutcome::Failed, PlannerCallStatus::Failed);
    co_return finished();
  }
  if (context.cancelled()) {
    end_planner_call(record, PlannerOutcome::Cancelled, PlannerCallStatus::Cancelled);
    co_return finished();
  }

  const auto limit = std::min<std::chrono::nanoseconds>(transport.timeouts.total, kMaxPlannerCallTime);
  const auto deadline = Timer::clock_type::now() + std::chrono::duration_cast<typename Timer::duration>(limit);
  // The call has no run signal of its own: the controller races the whole call against its one.
  RunCancellationSignal no_run_signal;
  const PlannerBackendCall call{transport, route, prepared.stripped, prepared.request, limits, identity};
  std::optional<CallRaceOutcome<std::expected<PlannerBackendAnswer, PlannerBackendFailure>>> raced;
  try {
    raced.emplace(co_await race_call<std::expected<PlannerBackendAnswer, PlannerBackendFailure>, Timer>(
        no_run_signal, context, nullptr, deadline, services.backend.run_planning_call(call)));
  } catch (const asio::system_error& error) {
    // The caller's own cancellation goes back to it as it came.
    if (error.code() == asio::error::operation_aborted) throw;
  } catch (const std::exception&) {
  }
  if (!raced) {
    // The planning call failed by throwing rather than with a failure of its own.
    end_planner_call(record, PlannerOutcome::Failed, PlannerCallStatus::Failed);
  } else if (!*raced) {
    settle_planner_stop(record, raced->error(), conservative, limits);
  } else {
    settle_planner_answer(record, std::move(**raced), services.decisions);
  }
  co_return finished();
}

}  // namespace nomvel::agentic::provider_transport
