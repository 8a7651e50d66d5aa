/*
 * Settles what an execution was still doing when it stopped, derives its account use, and checks
 * that its status fits its attempts and artifacts. There are two stopping paths:
 * settle_running_steps marks steps with a possible effect as unknown, while stop_step_on_app_quit
 * follows its own rules and also changes the execution and its attempts. Both leave steps alone
 * that are not running. Account use and the free-run reservation depend on the grant found by
 * agent_execution_grant.
 */
#include "nomvel/core/work/runtime.hpp"

#include <algorithm>

#include "nomvel/core/work/step_facts.hpp"
#include "nomvel/url/url.hpp"

namespace nomvel::core::work::runtime {

namespace {

using namespace step_kind;

bool is_definite(WorkStepStatus status) {
  return status == WorkStepStatus::Succeeded || status == WorkStepStatus::Failed || status == WorkStepStatus::Cancelled;
}

// Searches, reads and discoveries always settle as unknown: the page or provider may have answered already.
bool is_lookup(const WorkStepKindV1& kind) {
  return std::holds_alternative<Search>(kind) || std::holds_alternative<Read>(kind) ||
         std::holds_alternative<Discover>(kind);
}

constexpr std::string_view kHttpsPrefix = "https://";

}  // namespace

// The grant exists only when the spec has exactly one node and that node is an agent. The pointer
// refers into the execution, so it must not outlive the node or a change of its capability.
const WorkAgentGrantV1* agent_execution_grant(const WorkExecutionFact& execution) {
  const auto& nodes = execution.spec.nodes;
  if (nodes.size() != 1) return nullptr;
  const auto* agent = std::get_if<capability::Agent>(&nodes.front().capability);
  return agent ? &agent->grant : nullptr;
}

bool step_may_have_effect(const WorkStepFact& step) {
  if (is_definite(step.status)) return false;
  const auto& kind = step.kind;
  if (std::holds_alternative<EditBlock>(kind) || std::holds_alternative<RunCommand>(kind)) return true;
  // An empty outer result means the kind carries no file decision and the search goes on; a file
  // step whose decision is still open counts as having no effect.
  if (const auto decision = step_file_decision(kind)) return decision->value_or(false);
  if (const auto* read = std::get_if<Read>(&kind)) {
    // A plain page read changes nothing; a page task may have acted unless it is known to have taken no action.
    if (!read->goal) return false;
    // Missing measurements count as a possible effect: no record gives true, a recorded zero gives
    // false and a recorded 3 gives true.
    return !step.measurements || step.measurements->native_actions != 0;
  }
  return false;
}

WorkStepStatus settled_status_for_running_step(const WorkStepFact& step) {
  if (step.status != WorkStepStatus::Running) return step.status;
  // The lookup test is needed besides the effect test: a running page read without a goal has no
  // effect but still settles as unknown.
  if (is_lookup(step.kind) || step_may_have_effect(step)) return WorkStepStatus::OutcomeUnknown;
  return WorkStepStatus::Cancelled;
}

bool settle_running_steps(WorkExecutionFact& execution, std::string_view note) {
  bool changed = false;
  for (auto& step : execution.steps) {
    if (step.status != WorkStepStatus::Running) continue;
    // The new status is stored first because the choice of page outcome below reads it.
    step.status = settled_status_for_running_step(step);
    step.usage.reset();
    step.note = std::string(note);
    if (step.measurements) {
      if (step.status == WorkStepStatus::Cancelled) {
        step.measurements->outcome = page_outcome::Cancelled{};
      } else {
        step.measurements->outcome = page_outcome::OutcomeUnknown{};
      }
    }
    changed = true;
  }
  return changed;
}

// The execution becomes interrupted whatever its status was, so the caller decides whether this
// applies.
void stop_step_on_app_quit(WorkExecutionFact& execution) {
  execution.status = WorkExecutionStatus::Interrupted;

  // A free run reports what it may have used as the whole budget it reserved, with no cost.
  const WorkAgentGrantV1* grant = agent_execution_grant(execution);
  const bool reserve = grant && grant->no_usage_charge;
  const WorkExecutionLimits& limits = execution.spec.limits;
  for (auto& attempt : execution.attempts) {
    if (attempt.status != WorkAttemptStatus::Running) continue;
    attempt.status = WorkAttemptStatus::OutcomeUnknown;
    if (reserve) {
      // With limits of 50000 tokens and 20 operations, the attempt reports exactly those amounts
      // at zero cost. Without the free-run grant, the usage already on the attempt is kept.
      attempt.usage = WorkUsage{.model_tokens = limits.model_tokens,
                                .cost_micro_usd = 0,
                                .operations = limits.operations,
                                .accounting = WorkUsageAccounting::ConservativeReservation};
    }
  }

  for (auto& step : execution.steps) {
    if (step.status != WorkStepStatus::Running) continue;
    // Here a running command becomes failed and gets its own note, whereas settle_running_steps
    // would mark it as unknown.
    const bool command = std::holds_alternative<RunCommand>(step.kind);
    if (is_lookup(step.kind)) {
      step.status = WorkStepStatus::OutcomeUnknown;
    } else {
      step.status = command ? WorkStepStatus::Failed : WorkStepStatus::Cancelled;
    }
    step.note = std::string(command ? kAppQuitCommandNote : kAppQuitStepNote);
  }
}

std::vector<WorkAccountUseV1> derive_accounts(const WorkExecutionFact& execution) {
  std::vector<WorkAccountUseV1> out;
  const WorkAgentGrantV1* grant = agent_execution_grant(execution);
  if (!grant) return out;
  for (const auto& account : grant->accounts) {
    const std::string_view origin = account.origin;
    WorkAccountUseV1 use;
    use.host = std::string(origin.starts_with(kHttpsPrefix) ? origin.substr(kHttpsPrefix.size()) : origin);
    std::size_t used = 0;
    for (const auto& step : execution.steps) {
      const auto* read = std::get_if<Read>(&step.kind);
      // Only reads made with an account count, and one read counts for each granted account that
      // covers its address.
      if (read && step.account && grant_covers_url(account, read->url)) ++used;
    }
    // The count is capped before the cast: 300 pages give 255, where a bare cast would wrap to 44.
    use.pages_used = static_cast<std::uint8_t>(std::min<std::size_t>(used, 255));
    use.pages = account.pages;
    out.push_back(std::move(use));
  }
  return out;
}

// Both fields are derived and replaced whole, so this must run again after the steps or the grant
// change.
void refresh_accounts(WorkExecutionFact& execution) {
  execution.accounts = derive_accounts(execution);
  execution.title = first_finish_title(execution.steps);
}

bool execution_awaits_review(const WorkExecutionFact& execution) {
  return std::any_of(execution.artifacts.begin(), execution.artifacts.end(), [&](const artifact::WorkArtifactV1& a) {
    const bool reviewed_by_person = a.review != WorkOutputReview::Mechanical;
    const auto state = std::find_if(execution.user_artifacts.begin(), execution.user_artifacts.end(),
                                    [&](const WorkArtifactUserState& s) { return s.artifact == a.id; });
    // Without any user state, an artifact waits unless its review is mechanical.
    if (state == execution.user_artifacts.end()) return reviewed_by_person;
    // An edit without a decision makes even a mechanical artifact wait.
    if (!state->decision) return reviewed_by_person || state->edited_data.has_value();
    // A rejected artifact keeps the execution waiting; any other decision settles it.
    return *state->decision == WorkArtifactDecision::Rejected;
  });
}

WorkCheck check_intervention(const std::optional<WorkInterventionV1>& intervention) {
  if (!intervention || !intervention->origin) return kAccepted;
  const std::string_view text = *intervention->origin;
  const auto parsed = url::parse(text);
  if (!parsed) return kInvalid;
  const std::string_view written = parsed->href();
  if (written == text) return kAccepted;
  const bool bare_origin = parsed->path() == "/" && written.size() == text.size() + 1 && written.starts_with(text) &&
                           written.back() == '/';
  return bare_origin ? kAccepted : kInvalid;
}

// The roots are compared as exact text, so approval of a folder does not cover a folder inside it.
bool contains_folder_approval(const std::vector<WorkFolderApprovalV1>& approvals, std::string_view root) {
  return std::any_of(approvals.begin(), approvals.end(),
                     [&](const WorkFolderApprovalV1& approval) { return approval.root == root; });
}

WorkCheck execution_status_fits(const WorkExecutionFact& execution, bool all_done, bool still_running) {
  const auto& attempts = execution.attempts;
  // Starting from false means that a status value outside the cases below is refused.
  bool fits = false;
  switch (execution.status) {
    case WorkExecutionStatus::Approved:
      fits = attempts.empty() && execution.artifacts.empty();
      break;
    case WorkExecutionStatus::Running:
      fits = !all_done && !attempts.empty();
      break;
    case WorkExecutionStatus::CancelRequested:
      fits = still_running;
      break;
    case WorkExecutionStatus::Completed:
      // This and NeedsReview are exact opposites once all work is done, so a finished execution
      // fits only one of the two.
      fits = all_done && !execution_awaits_review(execution);
      break;
    case WorkExecutionStatus::NeedsReview:
      fits = all_done && execution_awaits_review(execution);
      break;
    case WorkExecutionStatus::Cancelled:
    case WorkExecutionStatus::Interrupted:
      fits = !still_running;
      break;
    case WorkExecutionStatus::Failed:
      // Failure needs evidence: nothing may still run, and at least one attempt must have failed
      // or been cancelled.
      fits = !still_running && std::any_of(attempts.begin(), attempts.end(), [](const WorkAttemptFact& a) {
        return a.status == WorkAttemptStatus::Failed || a.status == WorkAttemptStatus::Cancelled;
      });
      break;
  }
  return fits ? kAccepted : kInvalid;
}

}  // namespace nomvel::core::work::runtime
