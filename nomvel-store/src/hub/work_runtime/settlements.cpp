// The run loop's settlements. Each one is checked against the stored execution before it is folded in, and the
// whole fact is checked against its plan again before it is written, so that a settlement can only move an execution
// to a state its own rules allow.
#include "nomvel/store/hub/work_settlements.hpp"

#include <algorithm>
#include <limits>
#include <unordered_set>
#include <utility>

#include "hub/work_rows.hpp"
#include "nomvel/core/work/execution_records.hpp"
#include "nomvel/core/work/step_facts.hpp"
#include "nomvel/store/hub/work_document.hpp"
#include "nomvel/store/hub/work_runtime.hpp"

namespace nomvel::store {

// The special members are defaulted here, out of line, so the code that copies, moves and destroys
// a reply is generated in this translation unit. The moves stay noexcept, which lets standard
// containers move replies when they grow instead of copying them.
WorkSettlementReply::WorkSettlementReply() = default;
WorkSettlementReply::WorkSettlementReply(const WorkSettlementReply&) = default;
WorkSettlementReply::WorkSettlementReply(WorkSettlementReply&&) noexcept = default;
WorkSettlementReply& WorkSettlementReply::operator=(const WorkSettlementReply&) = default;
WorkSettlementReply& WorkSettlementReply::operator=(WorkSettlementReply&&) noexcept = default;
WorkSettlementReply::~WorkSettlementReply() = default;

namespace work_settlement_rows {

namespace work = core::work;
namespace rt = core::work::runtime;
namespace st = settlement;
using rt::WorkAttemptFact;
using rt::WorkAttemptStatus;
using rt::WorkExecutionFact;
using rt::WorkExecutionStatus;
using rt::WorkStepStatus;
using work_rows::accepted_or;
using work_rows::execution_is_live;
using work_rows::refusal_or;

// The 128th attempt is still stored; `start` answers Conflict to the next one.
constexpr std::size_t kAttemptsMax = 128;
constexpr std::size_t kStepsMax = 48;
// Replaces `kStepsMax` in `record_step` when the execution's grant has a lead: 255 steps instead
// of 48.
constexpr std::size_t kLeadStepsMax = 255;

// OutcomeUnknown counts as settled too, so an attempt that was written off cannot be settled a
// second time with a better result.
bool is_settled(WorkAttemptStatus status) { return status != WorkAttemptStatus::Running; }

// An execution without an agent grant has no lead. The answer picks the artifact and step caps,
// and it decides whether parts and inputs may be recorded.
bool has_lead(const WorkExecutionFact& fact) {
  const rt::WorkAgentGrantV1* grant = rt::agent_execution_grant(fact);
  return grant && grant->lead;
}

// Stands in for measured usage by charging the limits in full. With limits of 10,000 tokens and
// 500,000 micro-USD the result is exactly those amounts; with `free` set the cost becomes 0 while
// the tokens and operations stay at their limits.
rt::WorkUsage reservation(const rt::WorkExecutionLimits& limits, bool free) {
  return {limits.model_tokens, free ? 0u : limits.cost_micro_usd, limits.operations,
          rt::WorkUsageAccounting::ConservativeReservation};
}

// The pointer leads into `fact.attempts`, so it must not be used after an attempt has been added.
// Null means that no attempt has this id.
WorkAttemptFact* find_attempt(WorkExecutionFact& fact, work::ids::WorkAttemptId id) {
  const auto found = std::ranges::find_if(fact.attempts, [&](const WorkAttemptFact& a) { return a.id == id; });
  return found == fact.attempts.end() ? nullptr : &*found;
}

// Points into `fact.steps` and is invalidated when a step is appended; null when the id is
// unknown.
rt::WorkStepFact* find_step(WorkExecutionFact& fact, work::ids::WorkStepId id) {
  const auto found = std::ranges::find_if(fact.steps, [&](const rt::WorkStepFact& s) { return s.id == id; });
  return found == fact.steps.end() ? nullptr : &*found;
}

// Searches the nodes of the execution's own spec, which carry capability, parent and limits.
// Dependencies and outputs are read from the plan's nodes instead, so callers that need both look
// the node up twice.
const rt::WorkNodeExecutionSpec* find_node(const WorkExecutionFact& fact, work::ids::WorkPlanNodeId id) {
  const auto found =
      std::ranges::find_if(fact.spec.nodes, [&](const rt::WorkNodeExecutionSpec& n) { return n.node == id; });
  return found == fact.spec.nodes.end() ? nullptr : &*found;
}

// One succeeded attempt is enough. A node with no attempt, or with one still running, counts as
// not succeeded, which is what holds back dependents and parents.
bool node_succeeded(const WorkExecutionFact& fact, work::ids::WorkPlanNodeId node) {
  return std::ranges::any_of(fact.attempts, [&](const WorkAttemptFact& a) {
    return a.node == node && a.status == WorkAttemptStatus::Succeeded;
  });
}

// The capabilities under which a child node may be started by a running parent.
bool may_delegate(const rt::WorkCapability& capability) {
  // This is a closed list: a capability that is not named here cannot start children, and that
  // includes any alternative added to the variant later.
  return std::holds_alternative<rt::capability::CoordinatePublicResearch>(capability) ||
         std::holds_alternative<rt::capability::PublicDiscovery>(capability) ||
         std::holds_alternative<rt::capability::CoordinatePublicDiscovery>(capability) ||
         std::holds_alternative<rt::capability::PublicBrowse>(capability) ||
         std::holds_alternative<rt::capability::Coordinate>(capability);
}

// `check_artifact_revisions`: a revision names an artifact delivered now or kept already (else NotFound), keeps its
// data kind, and no artifact is revised twice by one settlement (else Conflict).
WorkStoreResult<void> check_artifact_revisions(const WorkExecutionFact& fact,
                                               const std::vector<work::artifact::WorkArtifactV1>& artifacts) {
  // Starts empty on each call, so the rule against revising twice covers a single settlement; a
  // later settlement may revise the same artifact again.
  std::unordered_set<work::ids::WorkArtifactId> revised;
  for (const auto& a : artifacts) {
    if (!a.revises) continue;
    const auto named = [&](const work::artifact::WorkArtifactV1& other) { return other.id == *a.revises; };
    // The whole incoming list is searched before the stored artifacts, so a revision may name an
    // artifact that comes after it in the same settlement.
    auto earlier = std::ranges::find_if(artifacts, named);
    const work::artifact::WorkArtifactV1* target = earlier != artifacts.end() ? &*earlier : nullptr;
    if (!target) {
      const auto kept = std::ranges::find_if(fact.artifacts, named);
      if (kept != fact.artifacts.end()) target = &*kept;
    }
    if (!target) return std::unexpected(WorkStoreRefusal::NotFound);
    // `index()` compares the variant alternatives, not their contents. The insert fails when the
    // target is already in the set: if two incoming artifacts both revise X, the first puts X in
    // and the second gets Conflict.
    if (target->data.index() != a.data.index() || !revised.insert(*a.revises).second) {
      return std::unexpected(WorkStoreRefusal::Conflict);
    }
  }
  return {};
}

// `admit_step_artifacts`: the new artifacts, their evidence and the search, file or page record a step brings. An
// artifact may cite a page an earlier step of the execution read.
WorkStoreResult<void> admit_step_artifacts(WorkExecutionFact& fact, const WorkAttemptFact& attempt,
                                           const std::vector<work::artifact::WorkArtifactV1>& artifacts,
                                           const std::optional<rt::WorkProviderSearchRecordV1>& search,
                                           const std::optional<rt::WorkFileRecordV1>& file,
                                           const std::optional<rt::WorkPageRecordV1>& page = std::nullopt) {
  // Each flag becomes 0 or 1, so a sum above 1 means that two kinds of record came at once. Since
  // at most one record passes this point, none of the refusals below can return after the fact has
  // been changed.
  if (int{search.has_value()} + int{file.has_value()} + int{page.has_value()} > 1) {
    return std::unexpected(WorkStoreRefusal::Invalid);
  }
  std::unordered_set<work::ids::WorkArtifactId> fresh;
  // The ids are gathered before any evidence is checked, so an artifact may cite another one that
  // stands later in the list.
  for (const auto& a : artifacts) fresh.insert(a.id);
  for (const auto& a : artifacts) {
    if (a.attempt != attempt.id || a.node != attempt.node) return std::unexpected(WorkStoreRefusal::Invalid);
    if (std::ranges::any_of(fact.artifacts, [&](const auto& kept) { return kept.id == a.id; })) {
      return std::unexpected(WorkStoreRefusal::Invalid);
    }
    for (const auto& link : a.evidence) {
      // A link must lead to a search or page record, either stored or arriving with this step, or
      // to an artifact of the same settlement. Links to file records or to artifacts already kept
      // are refused.
      const bool to_record = (search && link.extraction_id == search->id) || fresh.contains(link.extraction_id) ||
                             std::ranges::any_of(fact.provider_evidence,
                                                 [&](const auto& r) { return r.id == link.extraction_id; }) ||
                             (page && link.extraction_id == page->id) ||
                             std::ranges::any_of(fact.page_evidence,
                                                 [&](const auto& r) { return r.id == link.extraction_id; });
      if (!to_record) return std::unexpected(WorkStoreRefusal::Invalid);
    }
  }
  const std::size_t max = has_lead(fact) ? rt::kLeadArtifactsMax : rt::kExecutionArtifactsMax;
  // The incoming count is added before comparing, so filling the list exactly is allowed. With two
  // places left, two artifacts pass and three are refused, and none of the three is kept.
  if (fact.artifacts.size() + artifacts.size() > max) return std::unexpected(WorkStoreRefusal::Capacity);
  if (search) {
    if (search->attempt != attempt.id || search->node != attempt.node ||
        std::ranges::any_of(fact.provider_evidence, [&](const auto& r) { return r.id == search->id; })) {
      return std::unexpected(WorkStoreRefusal::Invalid);
    }
    fact.provider_evidence.push_back(*search);
  }
  if (file) {
    // A full file list is answered with Invalid, unlike the artifact cap above, which answers
    // Capacity. The page record below follows the same pattern.
    if (file->attempt != attempt.id || file->node != attempt.node || fact.file_evidence.size() >= kFileEvidenceMax ||
        std::ranges::any_of(fact.file_evidence, [&](const auto& r) { return r.id == file->id; })) {
      return std::unexpected(WorkStoreRefusal::Invalid);
    }
    fact.file_evidence.push_back(*file);
  }
  if (page) {
    if (page->attempt != attempt.id || page->node != attempt.node || fact.page_evidence.size() >= rt::kPageEvidenceMax ||
        std::ranges::any_of(fact.page_evidence, [&](const auto& r) { return r.id == page->id; })) {
      return std::unexpected(WorkStoreRefusal::Invalid);
    }
    fact.page_evidence.push_back(*page);
  }
  fact.artifacts.insert(fact.artifacts.end(), artifacts.begin(), artifacts.end());
  return {};
}

// The status an execution takes once an attempt settled.
WorkExecutionStatus recomputed_status(const WorkExecutionFact& fact, const work::WorkPlanRevision& plan) {
  // The order of the tests is the rule here. A running attempt outranks everything, an unknown
  // outcome outranks a requested cancel, and a cancel outranks a failure.
  const auto& attempts = fact.attempts;
  // While another attempt is still running the status is left alone, so CancelRequested survives
  // until the last running attempt has settled.
  if (std::ranges::any_of(attempts, [](const auto& a) { return a.status == WorkAttemptStatus::Running; })) {
    return fact.status;
  }
  // Tested before the cancel on purpose of precedence: an execution that was asked to stop but has
  // one attempt with an unknown outcome ends as Interrupted, not as Cancelled.
  if (std::ranges::any_of(attempts, [](const auto& a) { return a.status == WorkAttemptStatus::OutcomeUnknown; })) {
    return WorkExecutionStatus::Interrupted;
  }
  if (fact.status == WorkExecutionStatus::CancelRequested) return WorkExecutionStatus::Cancelled;
  if (std::ranges::any_of(attempts, [](const auto& a) { return a.status != WorkAttemptStatus::Succeeded; })) {
    return WorkExecutionStatus::Failed;
  }
  // By now every attempt has succeeded, so a node that has an attempt is a finished node. With
  // nodes A and B and only A attempted, the execution stays Running; once B has succeeded too, it
  // goes to NeedsReview or Completed.
  const bool every_node = std::ranges::all_of(plan.draft.nodes, [&](const work::WorkPlanNode& n) {
    return std::ranges::any_of(attempts, [&](const auto& a) { return a.node == n.id; });
  });
  if (!every_node) return WorkExecutionStatus::Running;
  return rt::execution_awaits_review(fact) ? WorkExecutionStatus::NeedsReview : WorkExecutionStatus::Completed;
}

// Applies one settlement to the execution fact held in memory. It keeps references to the caller,
// fact, plan and document, which must outlive it. Some methods change the fact before their last
// check, so after a refusal the fact must be thrown away and not written. `apply_work_settlement`
// does that by returning before it reaches `finish`.
class SettlementState {
 public:
  SettlementState(const WorkRunCaller& caller, work::WorkRevision expected, WorkExecutionFact& fact,
                  const work::WorkPlanRevision& plan, const work::WorkSnapshot& document)
      : caller_(caller), expected_(expected), fact_(fact), plan_(plan), document_(document) {}

  // Milliseconds left in the approval window, set by `start` alone. It stays empty for the other
  // settlements and ends up in the reply.
  std::optional<std::uint32_t> admitted;

  // A live attempt of the single agent node: Conflict for a missing or settled attempt or another spec.
  WorkStoreResult<WorkAttemptFact*> agent_attempt(work::ids::WorkAttemptId id) {
    WorkAttemptFact* attempt = find_attempt(fact_, id);
    if (!attempt || is_settled(attempt->status) || !rt::agent_execution_grant(fact_)) {
      return std::unexpected(WorkStoreRefusal::Conflict);
    }
    return attempt;
  }

  // The step of a live attempt that is still pending.
  WorkStoreResult<rt::WorkStepFact*> pending_step(work::ids::WorkAttemptId attempt, work::ids::WorkStepId id) {
    // Passes on Conflict if the attempt is missing, settled or not an agent's. After that an
    // unknown step is NotFound and a settled one is Conflict, so repeating a step's settlement is
    // refused instead of applied twice.
    NOMVEL_WORK_TRY(live, agent_attempt(attempt));
    rt::WorkStepFact* step = find_step(fact_, id);
    if (!step) return std::unexpected(WorkStoreRefusal::NotFound);
    if (step->status != WorkStepStatus::Running) return std::unexpected(WorkStoreRefusal::Conflict);
    return step;
  }

  // Checks the shape of the request first, then the execution's status, window and plan, then the
  // other attempts, and last the dependencies. The fact is changed only after all of them pass.
  WorkStoreResult<void> start(work::ids::WorkAttemptId id, work::ids::WorkPlanNodeId node,
                              std::optional<work::ids::WorkAttemptId> parent) {
    const rt::WorkNodeExecutionSpec* spec = find_node(fact_, node);
    if (!spec) return std::unexpected(WorkStoreRefusal::Invalid);
    // A delegated node is started only under a running attempt of its coordinating parent, any other only
    // directly; a mismatch is the caller's error.
    if (spec->parent.has_value() != parent.has_value()) return std::unexpected(WorkStoreRefusal::Invalid);
    // The given attempt must belong to the very node that the spec names as parent, and it must
    // still be running. An attempt of some other coordinating node is not accepted.
    if (parent) {
      const WorkAttemptFact* parent_attempt = find_attempt(fact_, *parent);
      const rt::WorkNodeExecutionSpec* parent_spec = find_node(fact_, *spec->parent);
      if (!parent_attempt || parent_attempt->node != *spec->parent || parent_attempt->status != WorkAttemptStatus::Running ||
          !parent_spec || !may_delegate(parent_spec->capability)) {
        return std::unexpected(WorkStoreRefusal::Invalid);
      }
    }
    // CancelRequested is not open, so no further attempt begins once a cancel was asked for, even
    // though attempts already running can still settle.
    const bool open = fact_.status == WorkExecutionStatus::Approved || fact_.status == WorkExecutionStatus::Running;
    // The window includes its start and excludes its end. Approved at 1,000 and expiring at 5,000,
    // ticks 1,000 and 4,999 are admitted and 5,000 is a Conflict.
    const bool in_window = caller_.tick_ms >= record_approved_tick && caller_.tick_ms < record_expires_tick;
    // If the document's plan has moved to another revision since, nothing new starts. Attempts
    // already running are settled against the plan revision stored in the execution's spec and are
    // not stopped by this.
    const bool same_plan = document_.plan && document_.plan->revision == fact_.spec.plan_revision;
    if (!open || !in_window || !same_plan) return std::unexpected(WorkStoreRefusal::Conflict);
    const auto& attempts = fact_.attempts;
    const auto running = std::ranges::count_if(attempts, [](const auto& a) { return a.status == WorkAttemptStatus::Running; });
    // An earlier attempt on the same node blocks a new one even if it succeeded, so a node is
    // started at most once. One failed, cancelled or unknown attempt on any node stops all further
    // starts in the execution.
    const bool clash = std::ranges::any_of(attempts, [&](const auto& a) {
      return a.id == id || a.node == node || a.status == WorkAttemptStatus::Failed ||
             a.status == WorkAttemptStatus::Cancelled || a.status == WorkAttemptStatus::OutcomeUnknown;
    });
    // The running parent of a delegated node takes a worker place as well. With `max_workers` at 1
    // a child is therefore always refused, and with 2 one child can run beside its parent.
    if (clash || attempts.size() >= kAttemptsMax ||
        static_cast<std::size_t>(running) >= fact_.spec.limits.max_workers) {
      return std::unexpected(WorkStoreRefusal::Conflict);
    }
    const auto plan_node = std::ranges::find_if(plan_.draft.nodes, [&](const auto& n) { return n.id == node; });
    if (plan_node == plan_.draft.nodes.end()) return std::unexpected(WorkStoreRefusal::Invalid);
    // Dependencies come from the plan and each must have succeeded. A dependency that is still
    // running gives Conflict, so the same start can be sent again later.
    for (const auto& dependency : plan_node->dependencies) {
      if (!node_succeeded(fact_, dependency)) return std::unexpected(WorkStoreRefusal::Conflict);
    }
    // The attempt begins without usage, which `settle_attempt` fills in. Appending may move the
    // vector, so pointers from `find_attempt` taken earlier are dead from here on.
    fact_.attempts.push_back({id, node, WorkAttemptStatus::Running, std::nullopt});
    fact_.status = WorkExecutionStatus::Running;
    // The window check above guarantees at least 1 here. Expiry at 5,000 and a tick of 1,200 give
    // 3,800. A remainder too large for 32 bits, a little under 50 days, is reported as 0, which no
    // other admitted start can produce.
    const std::int64_t left = record_expires_tick - caller_.tick_ms;
    admitted = left <= std::numeric_limits<std::uint32_t>::max() ? static_cast<std::uint32_t>(left) : 0;
    return {};
  }

  // Closes a running attempt once. It validates the report, corrects status and usage for agent
  // runs, stores the results and then derives the execution's status. `search` is filled only for
  // a settled search attempt.
  WorkStoreResult<void> settle_attempt(const st::AttemptSettled& s,
                                       const std::optional<rt::WorkProviderSearchRecordV1>& search) {
    if (s.status == WorkAttemptStatus::Running) return std::unexpected(WorkStoreRefusal::Invalid);
    const bool succeeded = s.status == WorkAttemptStatus::Succeeded;
    // Only a success may bring artifacts, and only an attempt that did not succeed may bring an
    // intervention.
    if ((!succeeded && !s.artifacts.empty()) || (succeeded && s.intervention)) {
      return std::unexpected(WorkStoreRefusal::Invalid);
    }
    NOMVEL_WORK_TRY(intervention, accepted_or(rt::check_intervention(s.intervention)));
    WorkAttemptFact* attempt = find_attempt(fact_, s.attempt);
    if (!attempt) return std::unexpected(WorkStoreRefusal::NotFound);
    if (is_settled(attempt->status)) return std::unexpected(WorkStoreRefusal::Conflict);
    for (const auto& a : s.artifacts) {
      if (a.execution != fact_.id || a.attempt != attempt->id || a.node != attempt->node) {
        return std::unexpected(WorkStoreRefusal::Invalid);
      }
    }
    const rt::WorkAgentGrantV1* grant = rt::agent_execution_grant(fact_);
    if (succeeded) {
      const auto plan_node =
          std::ranges::find_if(plan_.draft.nodes, [&](const auto& n) { return n.id == attempt->node; });
      if (plan_node == plan_.draft.nodes.end()) return std::unexpected(WorkStoreRefusal::Invalid);
      // The dependencies are tested again at settlement, not only at the start.
      const bool dependencies_done = std::ranges::all_of(
          plan_node->dependencies, [&](const auto& d) { return node_succeeded(fact_, d); });
      // A parent cannot succeed before all its delegated nodes have. `parent` is optional, and an
      // empty one never equals the attempt's node, so nodes without a parent pass without a look
      // at their attempts.
      const bool children_done = std::ranges::all_of(fact_.spec.nodes, [&](const rt::WorkNodeExecutionSpec& n) {
        return n.parent != attempt->node || node_succeeded(fact_, n.node);
      });
      if (!dependencies_done || !children_done) return std::unexpected(WorkStoreRefusal::Conflict);
      if (!grant) {
        const auto& outputs = plan_node->outputs;
        // The count and the names are both needed. For outputs "summary" and "table", two
        // artifacts named "summary" match in number but leave "table" unmet, so the success is
        // Invalid. Agent attempts skip this test, as their artifacts can arrive through steps.
        const bool one_to_one =
            s.artifacts.size() == outputs.size() && std::ranges::all_of(outputs, [&](const auto& o) {
              return std::ranges::any_of(s.artifacts, [&](const auto& a) { return a.output == o.name; });
            });
        if (!one_to_one) return std::unexpected(WorkStoreRefusal::Invalid);
      }
    }

    // Status and usage are worked on as copies because an agent run may end with other values than
    // it reported.
    WorkAttemptStatus status = s.status;
    std::optional<rt::WorkUsage> usage = s.usage;
    if (grant) {
      // Must be read before `settle_running_steps` is called, since that call changes the steps
      // this test looks at.
      const bool unconfirmed = std::ranges::any_of(fact_.steps, rt::is_step_outcome_unconfirmed);
      if (succeeded && unconfirmed) {
        // A success cannot be claimed over a step nobody saw finish: without results it is an unknown outcome.
        if (!s.artifacts.empty()) return std::unexpected(WorkStoreRefusal::Invalid);
        // The claimed success is turned into an unknown outcome and its usage is dropped.
        // `recomputed_status` then leads the execution to Interrupted once no attempt is running.
        rt::settle_running_steps(fact_, kWorkUnconfirmedStepNote);
        status = WorkAttemptStatus::OutcomeUnknown;
        usage.reset();
      } else {
        const bool closed = rt::settle_running_steps(fact_, kWorkUnconfirmedStepNote);
        // If steps had to be closed here, the reported usage gives way to the full limits: 3,200
        // reported tokens under a limit of 10,000 are booked as 10,000. An attempt reported as
        // OutcomeUnknown keeps the usage it came with at this point.
        if (closed && status != WorkAttemptStatus::OutcomeUnknown) usage = reservation(fact_.spec.limits, false);
        if (closed && succeeded) {
          const auto finish = std::ranges::find_if(
              fact_.steps, [](const auto& step) { return std::holds_alternative<rt::step_kind::Finish>(step.kind); });
          if (finish != fact_.steps.end()) finish->note = std::string(kWorkUnconfirmedFinishNote);
        }
      }
      // Runs for every settled agent attempt, whatever its outcome, so that no part is left
      // running under an attempt that has ended.
      stop_running_work_parts(fact_, caller_.clock);
      // Comes after the corrections above so that it has the last word on cost. Reported usage of
      // 3,200 tokens and 900 micro-USD keeps its tokens and gets cost 0. An unknown outcome or
      // missing usage is booked as the full limits, again with cost 0.
      if (grant->no_usage_charge) {
        if (status == WorkAttemptStatus::OutcomeUnknown || !usage) {
          usage = reservation(fact_.spec.limits, true);
        } else {
          usage->cost_micro_usd = 0;
        }
      }
    }
    attempt->status = status;
    attempt->usage = usage;
    fact_.artifacts.insert(fact_.artifacts.end(), s.artifacts.begin(), s.artifacts.end());
    // A report without an intervention leaves one that is already stored in place.
    if (s.intervention) fact_.intervention = s.intervention;
    if (search) {
      if (search->attempt != attempt->id) return std::unexpected(WorkStoreRefusal::Invalid);
      fact_.provider_evidence.push_back(*search);
    }
    // Has to follow the new attempt status: with the old one the attempt would still look Running
    // and the execution would keep its former status.
    fact_.status = recomputed_status(fact_, plan_);
    return {};
  }

  WorkStoreResult<void> record_step(const st::StepRecorded& s) {
    // Looked up first so that an unknown attempt is NotFound; `agent_attempt` alone would answer
    // Conflict for it.
    WorkAttemptFact* attempt = find_attempt(fact_, s.attempt);
    if (!attempt) return std::unexpected(WorkStoreRefusal::NotFound);
    NOMVEL_WORK_TRY(live, agent_attempt(s.attempt));
    const std::size_t cap = has_lead(fact_) ? kLeadStepsMax : kStepsMax;
    // A known step id is refused, so recording never overwrites a step. Reaching the step cap also
    // gives Conflict, not Capacity.
    if (find_step(fact_, s.step.id) || fact_.steps.size() >= cap) return std::unexpected(WorkStoreRefusal::Conflict);
    // `settled_revision` is stamped by `settle_step`, so a newly recorded step may not bring one.
    if (s.step.measurements && s.step.measurements->settled_revision) {
      return std::unexpected(WorkStoreRefusal::Invalid);
    }
    NOMVEL_WORK_TRY(checked, accepted_or(rt::check_step_fact(s.step)));
    // Ask and Confirm steps wait for a person and take no worker place, neither as the new step
    // nor among those counted.
    const auto held_by_person = [](const rt::WorkStepFact& step) {
      return std::holds_alternative<rt::step_kind::Ask>(step.kind) ||
             std::holds_alternative<rt::step_kind::Confirm>(step.kind);
    };
    // With `max_workers` at 1, an open Ask step does not keep a Read step from being recorded, but
    // a second running Read gets Capacity. A step that arrives already settled is not counted at
    // all.
    if (s.step.status == WorkStepStatus::Running && !held_by_person(s.step)) {
      const auto busy = std::ranges::count_if(fact_.steps, [&](const rt::WorkStepFact& step) {
        return step.status == WorkStepStatus::Running && !held_by_person(step);
      });
      if (static_cast<std::size_t>(busy) >= fact_.spec.limits.max_workers) {
        return std::unexpected(WorkStoreRefusal::Capacity);
      }
    }
    NOMVEL_WORK_TRY(revisions, check_artifact_revisions(fact_, s.artifacts));
    NOMVEL_WORK_TRY(admitted_artifacts, admit_step_artifacts(fact_, *attempt, s.artifacts, s.search, s.file, s.page));
    // The step is appended only after its artifacts and record were admitted, and the accounts are
    // refreshed after that so the new step is among those they see.
    fact_.steps.push_back(s.step);
    rt::refresh_accounts(fact_);
    return {};
  }

  // Finishes a pending step in place. Every refusal comes before the first change to the step
  // itself.
  WorkStoreResult<void> settle_step(const st::StepSettled& s) {
    NOMVEL_WORK_TRY(step, pending_step(s.attempt, s.step));
    if (s.status == WorkStepStatus::Running) return std::unexpected(WorkStoreRefusal::Invalid);
    NOMVEL_WORK_TRY(revisions, check_artifact_revisions(fact_, s.artifacts));
    // Only a read step keeps the page it read.
    if (s.page && !std::holds_alternative<rt::step_kind::Read>((*step)->kind)) {
      return std::unexpected(WorkStoreRefusal::Invalid);
    }
    WorkAttemptFact* attempt = find_attempt(fact_, s.attempt);
    const work::ids::WorkStepId step_id = (*step)->id;
    NOMVEL_WORK_TRY(admitted_artifacts, admit_step_artifacts(fact_, *attempt, s.artifacts, s.search, s.file, s.page));
    // The step is fetched again by id after the whole fact was handed to `admit_step_artifacts`.
    // The lookup cannot come back null: `pending_step` found the step and admitting artifacts
    // leaves the steps alone.
    rt::WorkStepFact& settled = *find_step(fact_, step_id);
    settled.status = s.status;
    settled.usage = s.usage;
    // Artifact ids are added to those the step already has, while usage and evidence are replaced,
    // even by an empty value. A missing note or missing measurements leave the stored ones.
    for (const auto& a : s.artifacts) settled.artifacts.push_back(a.id);
    settled.evidence = s.evidence;
    if (s.note) settled.note = s.note;
    // The disclosure has to be copied before the next assignment replaces the measurements. If
    // `read_disclosure` stored one and the settlement's measurements carry none, this copy is put
    // back below; one carried by the settlement itself wins.
    std::optional<rt::WorkPageImageDisclosureV1> disclosed;
    if (settled.measurements) disclosed = settled.measurements->image_disclosure;
    if (s.measurements) settled.measurements = s.measurements;
    if (settled.measurements) {
      // Stamps the same next revision that `finish` checks the fact against. Steps without
      // measurements get no stamp.
      settled.measurements->settled_revision = *expected_.next();
      // A picture once shown stays shown.
      if (!settled.measurements->image_disclosure) settled.measurements->image_disclosure = disclosed;
    }
    rt::refresh_accounts(fact_);
    return {};
  }

  // Stores the title while the read is still going on; the step stays Running, and a later title
  // replaces the earlier one.
  WorkStoreResult<void> read_title(const st::ReadTitle& s) {
    NOMVEL_WORK_TRY(step, pending_step(s.attempt, s.step));
    if (!std::holds_alternative<rt::step_kind::Read>((*step)->kind)) return std::unexpected(WorkStoreRefusal::Invalid);
    NOMVEL_WORK_TRY(title, accepted_or(rt::check_page_title_text(s.title)));
    if (!(*step)->local) (*step)->local.emplace();
    (*step)->local->page_title = s.title;
    return {};
  }

  WorkStoreResult<void> read_disclosure(const st::ReadDisclosure& s) {
    // The disclosure is accepted only if the execution has had a single attempt and this is it. A
    // requested cancel also blocks it, since the status must be exactly Running.
    const bool only_attempt = fact_.attempts.size() == 1 && fact_.attempts.front().id == s.attempt;
    if (fact_.status != WorkExecutionStatus::Running || !only_attempt) {
      return std::unexpected(WorkStoreRefusal::Conflict);
    }
    NOMVEL_WORK_TRY(step, pending_step(s.attempt, s.step));
    if (!std::holds_alternative<rt::step_kind::Read>((*step)->kind)) return std::unexpected(WorkStoreRefusal::Invalid);
    auto& measurements = (*step)->measurements;
    // The measurements are created even when nothing was disclosed. The first disclosure is kept,
    // and a later one is ignored without an error.
    if (!measurements) measurements.emplace();
    if (s.disclosed && !measurements->image_disclosure) measurements->image_disclosure = s.disclosure;
    return {};
  }

  // Ends a cancel when no attempt is running. If one still is, this is a Conflict, and settling
  // that attempt finishes the cancel through `recomputed_status`.
  WorkStoreResult<void> cancel_settled() {
    const bool running =
        std::ranges::any_of(fact_.attempts, [](const auto& a) { return a.status == WorkAttemptStatus::Running; });
    if (fact_.status != WorkExecutionStatus::CancelRequested || running) {
      return std::unexpected(WorkStoreRefusal::Conflict);
    }
    fact_.status = WorkExecutionStatus::Cancelled;
    return {};
  }

  // A command that needs the person's approval runs, and so reports, only once it was given.
  static WorkStoreResult<void> approval_given(const rt::WorkStepFact& step) {
    // Callers must have made sure that the step is a RunCommand and has `local` set: `std::get`
    // throws on another kind, and `local` is dereferenced without a test.
    const auto& command = std::get<rt::step_kind::RunCommand>(step.kind);
    const auto& policy = step.local->policy;
    // Approval is needed only if the policy has a root and a scope other than None. Then anything
    // but a decision of true is refused, so an unanswered request is treated like a denied one.
    if (policy && !policy->root.empty() && policy->scope != work::WorkCommandApprovalScopeV1::None &&
        command.decision != true) {
      return std::unexpected(WorkStoreRefusal::Conflict);
    }
    return {};
  }

  // Updates the output of a command that is still running. Text and byte count are replaced, not
  // added up, and the count is taken from the report, not measured from the text.
  WorkStoreResult<void> command_output(const st::CommandOutput& s) {
    NOMVEL_WORK_TRY(step, pending_step(s.attempt, s.step));
    if (!std::holds_alternative<rt::step_kind::RunCommand>((*step)->kind) || !(*step)->local) {
      return std::unexpected(WorkStoreRefusal::Invalid);
    }
    NOMVEL_WORK_TRY(approved, approval_given(**step));
    NOMVEL_WORK_TRY(text, accepted_or(rt::check_command_output_text(s.text)));
    auto& output = (*step)->local->output;
    if (!output) output.emplace();
    output->text = s.text;
    output->bytes = s.bytes;
    return {};
  }

  WorkStoreResult<void> command_settled(const st::CommandSettled& s) {
    // A command can end only as succeeded or failed here; other statuses are Invalid.
    if (s.status != WorkStepStatus::Succeeded && s.status != WorkStepStatus::Failed) {
      return std::unexpected(WorkStoreRefusal::Invalid);
    }
    const WorkAttemptFact* attempt = find_attempt(fact_, s.attempt);
    if (!attempt) return std::unexpected(WorkStoreRefusal::NotFound);
    if (s.record.attempt != attempt->id || s.record.node != attempt->node ||
        fact_.command_evidence.size() >= kCommandEvidenceMax) {
      return std::unexpected(WorkStoreRefusal::Invalid);
    }
    NOMVEL_WORK_TRY(evidence, accepted_or(work::check_command_evidence(s.record.command)));
    NOMVEL_WORK_TRY(step, pending_step(s.attempt, s.step));
    const auto* command = std::get_if<rt::step_kind::RunCommand>(&(*step)->kind);
    // The record must describe the command and directory that the step was recorded with, so
    // evidence of another command cannot close it. A policy is required here, whereas
    // `command_output` accepts a step without one.
    if (!command || command->command != s.record.command.command || command->cwd != s.record.command.cwd ||
        !(*step)->local || !(*step)->local->policy) {
      return std::unexpected(WorkStoreRefusal::Invalid);
    }
    NOMVEL_WORK_TRY(approved, approval_given(**step));
    (*step)->status = s.status;
    (*step)->evidence = s.record.id;
    (*step)->local->output.reset();
    // The step keeps just the id of the record, so the record has to be stored in the same change
    // or the id would lead nowhere. The running output was cleared for the same reason: the
    // evidence now takes its place.
    fact_.command_evidence.push_back(s.record);
    return {};
  }

  // Lets a running attempt go on with a larger budget. A missing or settled attempt is Invalid
  // here.
  WorkStoreResult<void> raise_limits(const st::LimitsRaised& s) {
    WorkAttemptFact* attempt = find_attempt(fact_, s.attempt);
    if (!attempt || is_settled(attempt->status)) return std::unexpected(WorkStoreRefusal::Invalid);
    const rt::WorkExecutionLimits& now = fact_.spec.limits;
    const rt::WorkExecutionLimits& raised = s.limits;
    // Tokens, cost and operations may each stay or grow, while timeout and workers must stay
    // equal. Raising tokens from 10,000 to 20,000 passes with the same cost but not with a lower
    // one. `now` refers to the stored limits, so the comparison has to come before the assignment.
    if (raised.model_tokens < now.model_tokens || raised.cost_micro_usd < now.cost_micro_usd ||
        raised.operations < now.operations || raised.timeout_seconds != now.timeout_seconds ||
        raised.max_workers != now.max_workers || !rt::check_execution_limits(raised)) {
      return std::unexpected(WorkStoreRefusal::Invalid);
    }
    fact_.spec.limits = raised;
    // The attempt's own node gets the new limits too; the other nodes keep theirs.
    for (rt::WorkNodeExecutionSpec& node : fact_.spec.nodes) {
      if (node.node == attempt->node) node.limits = raised;
    }
    return {};
  }

  // `check_running_agent_attempt`: a lead run's live attempt.
  WorkStoreResult<void> lead_attempt(work::ids::WorkAttemptId id) {
    if (!has_lead(fact_)) return std::unexpected(WorkStoreRefusal::Invalid);
    const WorkAttemptFact* attempt = find_attempt(fact_, id);
    if (!attempt || is_settled(attempt->status)) return std::unexpected(WorkStoreRefusal::Conflict);
    return {};
  }

  // Adds a part or replaces the stored one with the same id.
  WorkStoreResult<void> record_part(const st::PartRecorded& s) {
    NOMVEL_WORK_TRY(live, lead_attempt(s.attempt));
    NOMVEL_WORK_TRY(checked, accepted_or(work::parts::part_fact_is_valid(s.part)));
    using work::parts::WorkPartStateV1;
    const auto known = std::ranges::find_if(fact_.parts, [&](const auto& p) { return p.id == s.part.id; });
    if (known != fact_.parts.end()) {
      // Only a planned, running or waiting part can be replaced, and its helper must stay the
      // same. A part in any other state is closed to later reports.
      const bool open = known->state == WorkPartStateV1::Planned || known->state == WorkPartStateV1::Running ||
                        known->state == WorkPartStateV1::Waiting;
      if (known->helper != s.part.helper || !open) return std::unexpected(WorkStoreRefusal::Conflict);
      *known = s.part;
      return {};
    }
    // The cap applies to new parts only, so updates still work when the list is full.
    if (fact_.parts.size() >= rt::kExecutionPartsMax) return std::unexpected(WorkStoreRefusal::Capacity);
    fact_.parts.push_back(s.part);
    return {};
  }

  WorkStoreResult<void> record_input(const st::InputRecorded& s) {
    NOMVEL_WORK_TRY(live, lead_attempt(s.attempt));
    NOMVEL_WORK_TRY(checked, accepted_or(work::parts::input_fact_is_valid(s.input)));
    // An equal input is accepted without being stored twice. The test stands before the cap, so a
    // repeated report succeeds even when the list is full. The work's revision still advances,
    // because `finish` runs as usual.
    if (std::ranges::find(fact_.inputs, s.input) != fact_.inputs.end()) return {};
    if (fact_.inputs.size() >= rt::kExecutionInputsMax) return std::unexpected(WorkStoreRefusal::Capacity);
    fact_.inputs.push_back(s.input);
    return {};
  }

  // Both ticks must be copied from the execution's record before `start` is called. Left at 0 they
  // form an empty window, and every start would be refused with Conflict.
  std::int64_t record_approved_tick = 0;
  std::int64_t record_expires_tick = 0;

 private:
  const WorkRunCaller& caller_;
  work::WorkRevision expected_;
  WorkExecutionFact& fact_;
  const work::WorkPlanRevision& plan_;
  const work::WorkSnapshot& document_;
};

// Writes the settled fact at the next revision and answers with the projection.
WorkStoreResult<WorkSettlementReply> finish(Connection& connection, const WorkRunCaller& caller, work::ids::WorkId work_id,
                                            work::WorkRevision expected, const WorkExecutionFact& fact,
                                            const work::WorkPlanRevision& plan) {
  // The fact is checked against the revision it will be stored under, not the current one. If
  // there is no next revision the answer is Capacity, before anything is written.
  const auto bound = expected.next();
  if (!bound) return std::unexpected(WorkStoreRefusal::Capacity);
  NOMVEL_WORK_TRY(checked, accepted_or(rt::check_execution_fact(fact, plan, *bound)));
  // The body is written only after the check has passed, then the revision is bumped from the
  // expected value. The snapshot is loaded last so that the reply shows the new state.
  NOMVEL_WORK_TRY(written, update_work_execution_body(connection, work_id, fact));
  NOMVEL_WORK_TRY(revision,
                  bump_work_revision(connection, work_id, expected, work::WorkAuthor::PrimaryAgent, caller.clock));
  NOMVEL_WORK_TRY(projection, load_work_snapshot(connection, caller.profile, work_id, caller.session));
  WorkSettlementReply reply;
  reply.projection = std::move(*projection);
  return reply;
}

}  // namespace work_settlement_rows

// Takes a settlement from request to stored fact: load the document, find the execution, check it
// as stored, change it in memory through `SettlementState`, then let `finish` check and write it.
// A refusal at any step before `finish` leaves the store as it was.
WorkStoreResult<WorkSettlementReply> apply_work_settlement(Connection& connection, const WorkRunCaller& caller,
                                                           core::work::store::WorkRequestOrigin origin,
                                                           core::work::ids::WorkId work_id,
                                                           core::work::WorkRevision expected,
                                                           const WorkRunSettlement& settlement) {
  using namespace work_settlement_rows;
  // Settlements are the host's own facts; the person can never assert one.
  if (origin == core::work::store::WorkRequestOrigin::Person) return std::unexpected(WorkStoreRefusal::Invalid);
  NOMVEL_WORK_TRY(document, load_work_document(connection, caller.profile, work_id));
  // The caller must have seen the latest revision; otherwise its settlement was based on an older
  // state and is refused.
  if (document->revision != expected || document->lifecycle != work::WorkLifecycle::Active) {
    return std::unexpected(WorkStoreRefusal::Conflict);
  }
  NOMVEL_WORK_TRY(executions, load_work_executions(connection, work_id));
  const work::ids::WorkExecutionId id = work::execution_of(settlement);
  const auto record = std::ranges::find_if(*executions, [&](const auto& e) { return e.fact.id == id; });
  if (record == executions->end()) return std::unexpected(WorkStoreRefusal::NotFound);
  // Only the session that owns the execution may settle it, and only while it is live, so a late
  // report cannot reopen a finished execution.
  if (record->owner_session != caller.session || !execution_is_live(record->fact.status)) {
    return std::unexpected(WorkStoreRefusal::Conflict);
  }
  WorkExecutionFact& fact = record->fact;
  NOMVEL_WORK_TRY(plan, load_work_plan_revision(connection, work_id, fact.spec.plan_revision));
  // The stored fact must already satisfy the rules at the current revision. This way a later
  // refusal in `finish` is due to the settlement and not to what was there before.
  NOMVEL_WORK_TRY(current, accepted_or(rt::check_execution_fact(fact, *plan, expected)));

  // `fact` lives inside the loaded executions, so these, the plan and the document have to stay in
  // scope until the write is done.
  SettlementState state(caller, expected, fact, *plan, *document);
  state.record_approved_tick = record->approved_tick_ms;
  state.record_expires_tick = record->expires_tick_ms;
  const WorkStoreResult<void> applied = std::visit(
      [&](const auto& s) -> WorkStoreResult<void> {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, st::ReadDisclosure>) {
          return state.read_disclosure(s);
        } else if constexpr (std::is_same_v<S, st::ReadTitle>) {
          return state.read_title(s);
        } else if constexpr (std::is_same_v<S, st::SearchAttemptSettled>) {
          return state.settle_attempt(s.settled, s.search);
        } else if constexpr (std::is_same_v<S, st::AttemptStarted>) {
          // A direct start passes no parent. `start` then refuses nodes that have one, just as it
          // refuses a delegated start for a node that has none.
          return state.start(s.attempt, s.node, std::nullopt);
        } else if constexpr (std::is_same_v<S, st::DelegatedAttemptStarted>) {
          return state.start(s.attempt, s.node, s.parent);
        } else if constexpr (std::is_same_v<S, st::AttemptSettled>) {
          return state.settle_attempt(s, std::nullopt);
        } else if constexpr (std::is_same_v<S, st::CancelSettled>) {
          return state.cancel_settled();
        } else if constexpr (std::is_same_v<S, st::StepRecorded>) {
          return state.record_step(s);
        } else if constexpr (std::is_same_v<S, st::CommandOutput>) {
          return state.command_output(s);
        } else if constexpr (std::is_same_v<S, st::CommandSettled>) {
          return state.command_settled(s);
        } else if constexpr (std::is_same_v<S, st::StepSettled>) {
          return state.settle_step(s);
        } else if constexpr (std::is_same_v<S, st::LimitsRaised>) {
          return state.raise_limits(s);
        } else if constexpr (std::is_same_v<S, st::PartRecorded>) {
          return state.record_part(s);
        } else {
          // Makes a settlement type that has no branch above fail to compile instead of being
          // treated as an input.
          static_assert(std::is_same_v<S, st::InputRecorded>);
          return state.record_input(s);
        }
      },
      settlement);
  // The fact may be half changed at this point; returning here drops it unwritten.
  if (!applied) return std::unexpected(applied.error());
  NOMVEL_WORK_TRY(reply, finish(connection, caller, work_id, expected, fact, *plan));
  reply->admitted_ms_left = state.admitted;
  return std::move(*reply);
}

// Settles an agent attempt for which no outcome was reported, by judging from the stored steps and
// artifacts whether the run had in fact finished.
WorkStoreResult<WorkSettlementReply> settle_finished_agent_step(Connection& connection, const WorkRunCaller& caller,
                                                                core::work::store::WorkRequestOrigin origin,
                                                                core::work::ids::WorkId work_id,
                                                                core::work::WorkRevision current,
                                                                core::work::ids::WorkExecutionId execution,
                                                                core::work::ids::WorkAttemptId attempt) {
  using namespace work_settlement_rows;
  // Repeated from `apply_work_settlement` because the path for a run that never started goes to
  // `finish` without passing through it.
  if (origin == core::work::store::WorkRequestOrigin::Person) return std::unexpected(WorkStoreRefusal::Invalid);
  NOMVEL_WORK_TRY(executions, load_work_executions(connection, work_id));
  auto record = std::ranges::find_if(*executions, [&](const auto& e) { return e.fact.id == execution; });
  if (record == executions->end()) return std::unexpected(WorkStoreRefusal::NotFound);
  WorkExecutionFact& fact = record->fact;
  // The starting assumption is an unknown outcome without usage. It stands unless the stored fact
  // proves a success.
  st::AttemptSettled outcome{execution, attempt, WorkAttemptStatus::OutcomeUnknown, std::nullopt, {}, std::nullopt};
  if (const rt::WorkAgentGrantV1* grant = rt::agent_execution_grant(fact)) {
    if (fact.status == WorkExecutionStatus::Running) {
      const bool unconfirmed = std::ranges::any_of(fact.steps, rt::is_step_outcome_unconfirmed);
      const bool finished = std::ranges::any_of(
          fact.steps, [](const auto& s) { return std::holds_alternative<rt::step_kind::Finish>(s.kind); });
      // Compares the variant's index with an enumerator, so the order of `WorkArtifactKind` must
      // match the order of the alternatives in the artifact's data.
      const bool replied = std::ranges::any_of(fact.artifacts, [](const auto& a) {
        return a.data.index() == static_cast<std::size_t>(work::WorkArtifactKind::Reply);
      });
      // All three signs are needed: no unconfirmed step, a Finish step and a reply. A reply
      // without a Finish step still counts as an unknown outcome.
      if (!unconfirmed && finished && replied) {
        outcome.status = WorkAttemptStatus::Succeeded;
        // No measured usage is at hand, so the full limits are booked, with cost 0 if the grant is
        // free of charge.
        outcome.usage = reservation(fact.spec.limits, grant->no_usage_charge);
      }
    } else if (fact.status == WorkExecutionStatus::Approved && fact.attempts.empty()) {
      // An agent run that never started: its driver is gone before it began, so it is written off directly.
      NOMVEL_WORK_TRY(document, load_work_document(connection, caller.profile, work_id));
      // These are the checks that `apply_work_settlement` would make. They are needed here because
      // this path has no attempt to settle and so cannot go through it.
      if (record->owner_session != caller.session || document->revision != current ||
          document->lifecycle != work::WorkLifecycle::Active) {
        return std::unexpected(WorkStoreRefusal::Conflict);
      }
      NOMVEL_WORK_TRY(plan, load_work_plan_revision(connection, work_id, fact.spec.plan_revision));
      rt::stop_step_on_app_quit(fact);
      return finish(connection, caller, work_id, current, fact, *plan);
    }
  }
  // The execution is loaded again inside this call, so the fact above serves only to choose the
  // outcome. Revision, session and liveness are checked there.
  return apply_work_settlement(connection, caller, origin, work_id, current, outcome);
}

}  // namespace nomvel::store
