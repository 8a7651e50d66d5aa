/*
 * Turns a planner request into the two texts its backend receives and turns the backend's result
 * into a call record. Preparation runs before the call is registered and either yields both texts
 * or an already ended record. After the race between the call, its deadline and cancellation, one
 * of the two settle functions writes the outcome: one for an answer or failure, one for a stop.
 * All of them work on the same PlannerCallRecord, whose outcome and status are set together
 * through end_planner_call.
 */
#include "nomvel/agentic/provider_transport/planner_call.hpp"

#include <array>
#include <string_view>
#include <utility>

#include "nomvel/agentic/provider_transport/lead_request.hpp"
#include "provider_transport/planner_call_steps.hpp"

namespace nomvel::agentic::provider_transport {

namespace {

// The backend sets these itself; the copy it is handed goes without them.
constexpr std::array<std::string_view, 6> kPlannerOwnMembers = {"max_output_tokens", "reasoning", "service_tier",
                                                                "stream",            "store",     "metadata"};

// A body over the size limit is a refusal to admit the call; a value that can't be written at all
// is a failure.
PlannerCallStatus planner_status_of_body_failure(PlannerBodyFailure failure) {
  return failure == PlannerBodyFailure::TooLong ? PlannerCallStatus::NotAdmitted : PlannerCallStatus::Failed;
}

}  // namespace

// The size is measured on the finished text, in bytes, so a body of exactly kMaxPlannerBodyBytes
// still passes.
std::expected<std::string, PlannerBodyFailure> serialize_planner_body(const nlohmann::json& value) {
  auto text = serialize_lead_json(value);
  if (!text) return std::unexpected(PlannerBodyFailure::Unwritable);
  if (text->size() > kMaxPlannerBodyBytes) return std::unexpected(PlannerBodyFailure::TooLong);
  return std::move(*text);
}

namespace planner_detail {

PreparedPlannerCall prepare_planner_call(const agent_protocol::ModelRoute& route, const PlannerRequest& request,
                                         const WorkExecutionLimits& limits, PlannerServices services) {
  PreparedPlannerCall prepared;
  PlannerCallRecord& record = prepared.record;
  // Moves prepared out, and record refers into it, so each use must return at once and touch
  // neither afterwards.
  const auto end = [&](PlannerOutcome outcome, PlannerCallStatus status) {
    end_planner_call(record, outcome, status);
    prepared.ended = true;
    return std::move(prepared);
  };
  // The label and the request size are filled in before any check, so a call that ends early still
  // carries them. A size that can't be measured becomes kUnmeasuredRequestBytes.
  record.model_label = services.backend.model_label(route);
  if (request) {
    record.request_bytes = services.decisions.decision_request_size(*request).value_or(kUnmeasuredRequestBytes);
  }
  if (!request) {
    record.request_failure = request.error();
    return end(PlannerOutcome::Failed, PlannerCallStatus::Failed);
  }
  if (!core::work::runtime::check_execution_limits(limits)) {
    return end(PlannerOutcome::Failed, PlannerCallStatus::Failed);
  }
  // An output limit equal to the whole token budget would leave nothing for input: with
  // model_tokens at 1000, a route limit of 1000 is turned away and 999 goes on.
  if (route.output_token_limit >= limits.model_tokens) {
    return end(PlannerOutcome::NotAdmitted, PlannerCallStatus::NotAdmitted);
  }
  // Must come before the erase loop, because nlohmann's erase by key throws on anything but an
  // object. Erasing a key that is absent does nothing.
  if (!request->is_object()) return end(PlannerOutcome::Failed, PlannerCallStatus::Failed);
  nlohmann::json stripped = *request;
  for (const std::string_view member : kPlannerOwnMembers) stripped.erase(std::string(member));
  // Both texts pass the same size check, and the first one that fails ends the call. The
  // unstripped request is written from the original, which the erasing above left untouched.
  const std::pair<const nlohmann::json*, std::string*> texts[] = {{&stripped, &prepared.stripped},
                                                                   {&*request, &prepared.request}};
  for (const auto& [value, text] : texts) {
    auto written = serialize_planner_body(*value);
    if (!written) {
      const PlannerCallStatus status = planner_status_of_body_failure(written.error());
      return end(status == PlannerCallStatus::NotAdmitted ? PlannerOutcome::NotAdmitted : PlannerOutcome::Failed,
                 status);
    }
    *text = std::move(*written);
  }
  return prepared;
}

PlannerCallStatus status_of_refused_registration(AgentCallRefusal refusal) {
  switch (refusal) {
    case AgentCallRefusal::Full:
    case AgentCallRefusal::Duplicate: return PlannerCallStatus::NotAdmitted;
    case AgentCallRefusal::Stopped:
    case AgentCallRefusal::Broken: return PlannerCallStatus::Failed;
  }
  // Reached only for a value outside the enumerators; the switch has no default, so compilers can
  // warn when an enumerator is added.
  return PlannerCallStatus::Failed;
}

void settle_planner_answer(PlannerCallRecord& record, std::expected<PlannerBackendAnswer, PlannerBackendFailure> answer,
                           PlannerDecisionLayer& decisions) {
  if (!answer) {
    // Any backend status other than NotAdmitted is recorded as Failed, so a backend that reports
    // TimedOut, for example, ends as Failed here.
    const bool not_admitted = answer.error().status == PlannerCallStatus::NotAdmitted;
    end_planner_call(record, not_admitted ? PlannerOutcome::NotAdmitted : PlannerOutcome::Failed,
                     not_admitted ? PlannerCallStatus::NotAdmitted : PlannerCallStatus::Failed);
    record.usage = answer.error().usage;
    return;
  }
  // Stored before the decision is parsed, so an answer that is then refused still reports what it
  // used.
  record.usage = answer->usage;
  auto decision = decisions.prepare_decision_call(answer->text);
  if (!decision) {
    end_planner_call(record, PlannerOutcome::Refused, PlannerCallStatus::Refused);
    return;
  }
  // Counted before the next line moves the decision away.
  record.confidence = decisions.count_answer_confidence(*decision);
  record.decision = std::move(*decision);
  end_planner_call(record, PlannerOutcome::Answered, PlannerCallStatus::Answered);
}

void settle_planner_stop(PlannerCallRecord& record, CallRaceStop stop, bool conservative,
                         const WorkExecutionLimits& limits) {
  // Every stop except DeadlinePassed counts as a cancellation. The outcome keeps that distinction
  // even in the conservative case, where the status is Failed for both.
  const bool timed_out = stop == CallRaceStop::DeadlinePassed;
  const PlannerOutcome outcome = timed_out ? PlannerOutcome::TimedOut : PlannerOutcome::Cancelled;
  if (conservative) {
    end_planner_call(record, outcome, PlannerCallStatus::Failed);
    record.usage = PlannerUsage{limits.model_tokens, limits.cost_micro_usd};
    return;
  }
  end_planner_call(record, outcome, timed_out ? PlannerCallStatus::TimedOut : PlannerCallStatus::Cancelled);
}

}  // namespace planner_detail

// The template's body is in planner_call_steps.hpp; this emits the steady-timer version for code
// that doesn't include that header. Another timer type needs the header or an instantiation of its
// own.
template asio::awaitable<PlannerCallRecord> run_planner_decision_call<asio::steady_timer>(
    AgentProviderTransport&, const agent_protocol::ModelRoute&, PlannerRequest, WorkExecutionLimits,
    AgentCallIdentity, bool, PlannerServices);

}  // namespace nomvel::agentic::provider_transport
