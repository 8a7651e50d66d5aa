/*
 * Decides whether a stored execution is consistent with its plan, its limits and its own lists,
 * and reports the first rule that fails. check_execution_fact is the entry: it tests what all
 * executions share, then hands an execution with an agent grant to check_agent_execution and
 * applies the attempt, artifact and search rules to the others itself. Both paths build an Index
 * of borrowed pointers, cross-check ids through sets, and end by asking whether the overall status
 * fits. Two further functions compare search usage with the charged usage and clamp usage to
 * limits.
 */
#include "nomvel/core/work/execution_records.hpp"

#include <algorithm>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include "nomvel/core/call_texts.hpp"
#include "nomvel/core/work/canvas.hpp"
#include "nomvel/core/work/step_facts.hpp"

namespace nomvel::core::work::runtime {

namespace {

namespace sk = step_kind;
using artifact::WorkArtifactV1;

// Combines both parts of a link, so links to different sources of one extraction usually land
// apart. An extraction hash of 10 with source 2 gives 312. Equal links must hash equally, so a
// field added here must also take part in the link's equality.
struct LinkHash {
  std::size_t operator()(const WorkEvidenceLink& link) const noexcept {
    return std::hash<ids::WorkArtifactId>{}(link.extraction_id) * 31 + link.source_id;
  }
};

// Running and OutcomeUnknown are not settled. The callers tie the presence of usage to this
// answer, so a new attempt status has to be placed deliberately on one side.
bool is_settled(WorkAttemptStatus status) {
  return status == WorkAttemptStatus::Succeeded || status == WorkAttemptStatus::Failed ||
         status == WorkAttemptStatus::Cancelled;
}

// The limits are inclusive: usage equal to a limit passes. The accounting mode plays no part in
// the comparison.
bool within_limits(const WorkUsage& usage, const WorkExecutionLimits& limits) {
  return usage.model_tokens <= limits.model_tokens && usage.cost_micro_usd <= limits.cost_micro_usd &&
         usage.operations <= limits.operations;
}

// Compares the variant's index with the enumerator's number, so the order of the data alternatives
// must stay the same as the order of WorkArtifactKind. Reordering one of them alone would make
// this test pick another kind.
bool is_draft(const WorkArtifactDataV1& data) {
  return data.index() == static_cast<std::size_t>(WorkArtifactKind::Draft);
}

// Returns a pointer into the node's own outputs, or null when no output has the name. It is valid
// only as long as the node is unchanged; with equal names the first one wins.
const WorkExpectedOutput* find_output(const WorkPlanNode& node, std::string_view name) {
  const auto it = std::find_if(node.outputs.begin(), node.outputs.end(), [&](const auto& o) { return o.name == name; });
  return it == node.outputs.end() ? nullptr : &*it;
}

std::size_t citation_count(const WorkProviderSearchRecordV1& record) { return record.evidence.citations.size(); }

// The lookups every rule of a record needs, built once so that each rule stays linear in the record's size.
struct Index {
  // The maps hold pointers into the execution and the plan passed to the constructor, so an Index
  // must not outlive either of them or survive a change to their lists.
  std::unordered_map<ids::WorkPlanNodeId, const WorkNodeExecutionSpec*> spec_nodes;
  std::unordered_map<ids::WorkPlanNodeId, const WorkPlanNode*> plan_nodes;
  std::unordered_map<ids::WorkAttemptId, const WorkAttemptFact*> attempts;
  std::unordered_map<ids::WorkArtifactId, const WorkArtifactV1*> artifacts;
  std::unordered_map<ids::WorkArtifactId, const WorkProviderSearchRecordV1*> searches;
  // Pages need no pointer, since the link and step rules ask only whether an id is a page read.
  std::unordered_set<ids::WorkArtifactId> pages;

  Index(const WorkExecutionFact& e, const WorkPlanRevision& p) {
    // emplace keeps the first entry when an id repeats and does not report the second. Duplicates
    // therefore have to be refused by the sets in the checks, not by looking at the size of these
    // maps.
    for (const auto& n : e.spec.nodes) spec_nodes.emplace(n.node, &n);
    for (const auto& n : p.draft.nodes) plan_nodes.emplace(n.id, &n);
    for (const auto& a : e.attempts) attempts.emplace(a.id, &a);
    for (const auto& a : e.artifacts) artifacts.emplace(a.id, &a);
    for (const auto& r : e.provider_evidence) searches.emplace(r.id, &r);
    for (const auto& r : e.page_evidence) pages.insert(r.id);
  }

  // Serves the maps whose values are pointers: a missing key gives null, which is why callers test
  // the result before using it.
  template <class Map, class Key>
  static auto find(const Map& map, const Key& key) -> typename Map::mapped_type {
    const auto it = map.find(key);
    return it == map.end() ? nullptr : it->second;
  }
};

// Checks what the person did to artifacts after approval. Each state must name a listed artifact,
// at most once, and have a revision above the approval and not beyond bound: with approval at 5
// and bound at 9, revisions 6 to 9 pass.
WorkCheck check_user_states(const WorkExecutionFact& e, const Index& index, WorkRevision bound) {
  if (e.user_artifacts.size() > e.artifacts.size()) return kInvalid;
  std::unordered_set<WorkEvidenceLink, LinkHash> artifact_links;
  // Gathers the links of all artifacts, so an edit may cite a source that another artifact of this
  // run used, but cannot introduce a new one.
  for (const auto& a : e.artifacts) artifact_links.insert(a.evidence.begin(), a.evidence.end());
  const bool finished = e.status == WorkExecutionStatus::Completed || e.status == WorkExecutionStatus::NeedsReview;
  std::unordered_set<ids::WorkArtifactId> seen;
  for (const auto& state : e.user_artifacts) {
    const WorkArtifactV1* artifact = Index::find(index.artifacts, state.artifact);
    if (!artifact || !seen.insert(state.artifact).second) return kInvalid;
    if (state.revision <= e.approved_revision || state.revision > bound) return kInvalid;
    // Links belong to edited data. A state that merely records a decision must have none.
    if (state.evidence.size() > kUserStateLinksMax || (!state.evidence.empty() && !state.edited_data)) return kInvalid;
    for (const auto& link : state.evidence) {
      if (!artifact_links.contains(link)) return kInvalid;
    }
    if (!finished) {
      // Before the run ends the person may only edit a draft, and decide nothing.
      if (state.decision || !state.edited_data || !is_draft(*state.edited_data) || !is_draft(artifact->data)) {
        return kInvalid;
      }
    }
    if (state.edited_data) {
      // The validator receives the number of the state's own links and not the artifact's, because
      // the edited data is judged together with the evidence of the edit.
      NOMVEL_WORK_CHECK(validate_work_object_fields(*state.edited_data, state.evidence.size(), false).check);
    }
  }
  return kAccepted;
}

// What an artifact must agree with wherever it appears: its own data, and an expected output of its plan node whose
// review it carries.
WorkCheck check_artifact_envelope(const WorkArtifactV1& a, const WorkExecutionFact& e, const Index& index,
                                  const WorkExpectedOutput** output) {
  // The canvas rule comes first. After it, the output pointer is set to the plan's matching output
  // or to null, and null covers both an unknown node and an unknown output name.
  NOMVEL_WORK_CHECK(validate_work_canvas_object(a));
  const WorkPlanNode* node = Index::find(index.plan_nodes, a.node);
  *output = node ? find_output(*node, a.output) : nullptr;
  if (!*output || a.execution != e.id || a.review != (*output)->review) return kInvalid;
  return kAccepted;
}

// A link's source number may not exceed the citations of the search it names: with 3 citations, 3
// passes and 4 is refused. An id that is neither a search nor a page in this execution passes
// here, since there is no record to count against.
WorkCheck check_link_counts(const WorkArtifactV1& a, const Index& index) {
  for (const auto& link : a.evidence) {
    const auto* search = Index::find(index.searches, link.extraction_id);
    if (search && link.source_id > citation_count(*search)) return kInvalid;
    // A page read is one source.
    if (index.pages.contains(link.extraction_id) && link.source_id != 1) return kInvalid;
  }
  return kAccepted;
}

// Tells the step loop that evidence must come from the file list. A new file step kind has to be
// added here, or its evidence would be looked up among pages and searches and refused.
bool is_file_kind(const WorkStepKindV1& kind) {
  return std::holds_alternative<sk::List>(kind) || std::holds_alternative<sk::ReadFile>(kind) ||
         std::holds_alternative<sk::SearchFiles>(kind) || std::holds_alternative<sk::WriteFile>(kind) ||
         std::holds_alternative<sk::EditFile>(kind) || std::holds_alternative<sk::MoveFile>(kind) ||
         std::holds_alternative<sk::DeleteFile>(kind);
}

// Digits with an optional "+" before them.
bool is_unsigned_decimal(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  return read_decimal_digits(text).has_value();
}

}  // namespace

// Decides whether the usage charged for a search is explained by the provider's own token counts
// plus the optional ranking pass.
bool search_usage_agrees(const WorkProviderSearchRecordV1& record, const WorkUsage& usage) {
  // The sum is made in 64 bits. Two counts of 3000000000 and 2000000000 would wrap in 32 bits;
  // here they give 5000000000, which exceeds the 32-bit maximum and is refused on the next line.
  const std::uint64_t tokens =
      std::uint64_t{record.evidence.actual_input_tokens} + record.evidence.actual_output_tokens;
  if (tokens > std::numeric_limits<std::uint32_t>::max()) return false;
  if (!record.ranking) return usage.model_tokens == tokens;
  const WorkUsage& ranked = record.ranking->usage;
  if (!search::search_ranking_is_valid(*record.ranking, record.evidence) || ranked.operations < 1) return false;
  // Tokens must add up exactly, while cost may be higher than the ranking's and operations must be
  // strictly higher. A search of 1200 tokens and a ranking of 300 tokens in 1 operation need 1500
  // tokens and at least 2 operations. If the ranking was accounted as a conservative reservation,
  // the total must be marked so as well.
  return usage.model_tokens == tokens + ranked.model_tokens && usage.cost_micro_usd >= ranked.cost_micro_usd &&
         usage.operations > ranked.operations &&
         (ranked.accounting != WorkUsageAccounting::ConservativeReservation ||
          usage.accounting == WorkUsageAccounting::ConservativeReservation);
}

// Usage within the limits comes back unchanged, with its accounting. Otherwise each figure is cut
// on its own and the result is marked as a reservation, because it no longer states measured use:
// 900 tokens and cost 10 against limits of 500 and 20 become 500 and 10.
WorkUsage clamp_usage_to_limits(const WorkUsage& usage, const WorkExecutionLimits& limits) {
  if (within_limits(usage, limits)) return usage;
  return {std::min(usage.model_tokens, limits.model_tokens), std::min(usage.cost_micro_usd, limits.cost_micro_usd),
          std::min(usage.operations, limits.operations), WorkUsageAccounting::ConservativeReservation};
}

// Parts, inputs, part tags and revisions belong to lead grants. For any other grant, finding one
// of them anywhere makes the execution invalid.
WorkCheck check_execution_parts(const WorkExecutionFact& e, const WorkAgentGrantV1& grant) {
  if (!grant.lead) {
    const bool any = !e.parts.empty() || !e.inputs.empty() ||
                     std::any_of(e.steps.begin(), e.steps.end(), [](const auto& s) { return s.part.has_value(); }) ||
                     std::any_of(e.artifacts.begin(), e.artifacts.end(),
                                 [](const auto& a) { return a.part.has_value() || a.revises.has_value(); });
    return any ? kInvalid : kAccepted;
  }
  if (e.parts.size() > kExecutionPartsMax || e.inputs.size() > kExecutionInputsMax) return kInvalid;
  std::unordered_set<ids::WorkPartId> parts;
  for (const auto& part : e.parts) {
    NOMVEL_WORK_CHECK(parts::part_fact_is_valid(part));
    if (!parts.insert(part.id).second) return kInvalid;
  }
  for (const auto& input : e.inputs) NOMVEL_WORK_CHECK(parts::input_fact_is_valid(input));
  // An artifact may revise neither itself nor one listed after it (an artifact of an earlier execution is not listed
  // here at all), and only one artifact may revise a given one.
  std::unordered_map<ids::WorkArtifactId, std::size_t> last_position;
  // Assignment overwrites, so a repeated id keeps its last position, which is the strictest one
  // for the test below.
  for (std::size_t i = 0; i < e.artifacts.size(); ++i) last_position[e.artifacts[i].id] = i;
  std::unordered_set<ids::WorkArtifactId> revised;
  for (std::size_t i = 0; i < e.artifacts.size(); ++i) {
    const auto& a = e.artifacts[i];
    if (a.part && !parts.contains(*a.part)) return kInvalid;
    if (!a.revises) continue;
    const auto listed = last_position.find(*a.revises);
    // With artifacts A at 0 and B at 1, B may revise A because 0 is below 1. A revising B fails,
    // and so does A revising itself, since the comparison includes equality. An id that is not
    // listed passes this test.
    if (listed != last_position.end() && listed->second >= i) return kInvalid;
    if (!revised.insert(*a.revises).second) return kInvalid;
  }
  return kAccepted;
}

// Checks an execution that consists of one agent node. It settles the node and its attempt first,
// then walks the steps while collecting the ids they name, and afterwards matches those sets
// against the record lists. The record loops rely on the artifact ids being collected before them.
WorkCheck check_agent_execution(const WorkExecutionFact& e, const WorkPlanRevision& p) {
  if (e.spec.nodes.size() != 1 || p.draft.nodes.size() != 1) return kInvalid;
  const WorkNodeExecutionSpec& node = e.spec.nodes.front();
  const WorkPlanNode& plan_node = p.draft.nodes.front();
  const auto* agent = std::get_if<capability::Agent>(&node.capability);
  // The agent node stands alone: no parent, no dependencies, the same id in plan and spec, and the
  // authorization made for agents.
  if (!agent || node.parent || plan_node.id != node.node || !plan_node.dependencies.empty() ||
      e.authorization != WorkExecutionAuthorization::UserDirectedAgent) {
    return kInvalid;
  }
  const WorkAgentGrantV1& grant = agent->grant;

  const std::size_t steps_max = grant.lead ? kLeadStepsMax : kAgentStepsMax;
  // Two ceilings apply, the fixed one for lead or ordinary agents and the one in the grant, so the
  // smaller of them is what counts.
  if (e.steps.size() > steps_max || e.steps.size() > grant.max_steps) return kInvalid;

  if (e.attempts.size() > 1) return kInvalid;
  const WorkAttemptFact* attempt = e.attempts.empty() ? nullptr : &e.attempts.front();
  // Without an attempt there can be no work. File, command and page records are caught later,
  // because identity needs an attempt too.
  if (!attempt && (!e.steps.empty() || !e.artifacts.empty() || !e.provider_evidence.empty())) return kInvalid;
  if (attempt) {
    if (attempt->node != node.node) return kInvalid;
    if (attempt->usage && !within_limits(*attempt->usage, node.limits)) return kInvalid;
    const bool unknown = attempt->status == WorkAttemptStatus::OutcomeUnknown;
    // Usage must be present exactly when it is expected. A settled attempt needs it, a running one
    // must not have it, and an unknown outcome needs it only under a grant without usage charge.
    const bool wants_usage = is_settled(attempt->status) || (unknown && grant.no_usage_charge);
    if (attempt->usage.has_value() != wants_usage) return kInvalid;
    if (grant.no_usage_charge && attempt->usage) {
      if (attempt->usage->cost_micro_usd != 0) return kInvalid;
      const WorkUsage reservation{e.spec.limits.model_tokens, 0, e.spec.limits.operations,
                                  WorkUsageAccounting::ConservativeReservation};
      // For an unknown outcome without charge the usage is not free to vary: it must equal the
      // execution's full token and operation limits, with zero cost, marked as a reservation.
      if (unknown && *attempt->usage != reservation) return kInvalid;
    }
  }

  NOMVEL_WORK_CHECK(check_execution_parts(e, grant));

  // The stored accounts must equal those derived from the rest of the fact, so code that changes
  // what they derive from has to store them anew. Using exactly the allotted pages is fine.
  const auto accounts = derive_accounts(e);
  if (e.accounts != accounts) return kInvalid;
  if (std::any_of(accounts.begin(), accounts.end(), [](const auto& a) { return a.pages_used > a.pages; })) {
    return kInvalid;
  }

  if (e.title != first_finish_title(e.steps)) return kInvalid;

  const bool all_done = attempt && attempt->status == WorkAttemptStatus::Succeeded;
  const bool still_running = attempt && attempt->status == WorkAttemptStatus::Running;

  const Index index(e, p);
  std::unordered_set<ids::WorkPartId> parts;
  for (const auto& part : e.parts) parts.insert(part.id);
  std::unordered_set<ids::WorkArtifactId> command_ids;
  for (const auto& r : e.command_evidence) command_ids.insert(r.id);
  std::unordered_set<ids::WorkArtifactId> file_ids;
  for (const auto& r : e.file_evidence) file_ids.insert(r.id);
  // The set holds views of the root strings inside the execution, so nothing is copied. It also
  // serves to spot duplicates later, when its size is compared with the list's.
  std::unordered_set<std::string_view> approved_roots;
  for (const auto& a : e.folder_approvals) approved_roots.insert(a.root);

  std::unordered_set<ids::WorkStepId> step_ids;
  std::unordered_set<ids::WorkArtifactId> named_artifacts;
  std::unordered_set<ids::WorkArtifactId> named_evidence;
  bool after_finish = false;
  std::size_t running_commands = 0;
  std::size_t running_workers = 0;
  bool undecided_change = false;
  for (const auto& s : e.steps) {
    NOMVEL_WORK_CHECK(check_step_fact(s));
    // The flag is read before it is updated, so a Finish step itself passes and whatever follows
    // it is refused. This makes Finish the last step if it occurs.
    if (!step_ids.insert(s.id).second || s.turn > grant.max_turns || after_finish) return kInvalid;
    after_finish = std::holds_alternative<sk::Finish>(s.kind);
    if (s.part && !parts.contains(*s.part)) return kInvalid;
    const bool running = s.status == WorkStepStatus::Running;
    if (const auto* command = std::get_if<sk::RunCommand>(&s.kind)) {
      if (!s.local || !s.local->policy) return kInvalid;
      const auto& policy = *s.local->policy;
      // Scope None means the command did not ask for consent of its own. A write then needs its
      // root among the approved folders; other classes need no folder here.
      const bool unscoped = policy.scope == WorkCommandApprovalScopeV1::None;
      if (unscoped && policy.class_ == WorkCommandClassV1::Write && !approved_roots.contains(policy.root)) {
        return kInvalid;
      }
      // A command that asked for consent may be listed while undecided, but it cannot succeed or
      // hold evidence until the decision is true.
      const bool done_or_evidenced = s.status == WorkStepStatus::Succeeded || s.evidence.has_value();
      if (!unscoped && done_or_evidenced && command->decision != true) return kInvalid;
      // A running step that still waits for its decision does not count as a running command,
      // because nothing has been allowed to start.
      if (running && (unscoped || command->decision == true)) ++running_commands;
    }
    if (running && !still_running) return kInvalid;
    // The result has two layers: the outer one is empty for step kinds that take no file decision,
    // the inner one while the person has not answered. Only a running step with an open answer
    // sets the flag.
    if (const auto decision = step_file_decision(s.kind); running && decision && !decision->has_value()) {
      undecided_change = true;
    }
    // Ask and Confirm do not occupy a worker while they run. A command awaiting its decision still
    // does, although it is left out of the command count above.
    if (running && !std::holds_alternative<sk::Ask>(s.kind) && !std::holds_alternative<sk::Confirm>(s.kind)) {
      ++running_workers;
    }
    for (const auto& id : s.artifacts) {
      // An artifact must be listed and may be named by one step only. The size comparison after
      // the loop completes the rule: with 3 artifacts and 2 named ids, one has no step and the
      // execution is refused.
      if (!index.artifacts.contains(id) || !named_artifacts.insert(id).second) return kInvalid;
    }
    if (s.evidence) {
      if (!named_evidence.insert(*s.evidence).second) return kInvalid;
      // The kind of step decides which list must hold the evidence. Commands and file steps look
      // in their own lists, a page belongs to a Read step, and whatever remains must be a recorded
      // search whose usage agrees with the step's.
      if (std::holds_alternative<sk::RunCommand>(s.kind)) {
        if (!command_ids.contains(*s.evidence)) return kInvalid;
      } else if (is_file_kind(s.kind)) {
        if (!file_ids.contains(*s.evidence)) return kInvalid;
      } else if (index.pages.contains(*s.evidence)) {
        if (!std::holds_alternative<sk::Read>(s.kind)) return kInvalid;
      } else {
        const auto* search = Index::find(index.searches, *s.evidence);
        if (!search || !s.usage || !search_usage_agrees(*search, *s.usage)) return kInvalid;
      }
    }
  }
  // A running command and an unanswered file change may not exist side by side, even when the
  // number of commands is within its limit.
  if (running_commands > kRunningCommandsMax || (running_commands > 0 && undecided_change)) return kInvalid;
  if (running_workers > e.spec.limits.max_workers) return kInvalid;
  // A succeeded attempt must have come to its end: no step still running, and a Finish step in
  // last place.
  if (all_done) {
    const bool any_running = std::any_of(e.steps.begin(), e.steps.end(),
                                         [](const auto& s) { return s.status == WorkStepStatus::Running; });
    if (any_running || e.steps.empty() || !std::holds_alternative<sk::Finish>(e.steps.back().kind)) return kInvalid;
  }
  if (named_artifacts.size() != e.artifacts.size()) return kInvalid;
  // The named ids are distinct and each was found in a list, so equal totals mean that no evidence
  // record is left without a step that names it.
  if (named_evidence.size() !=
      e.provider_evidence.size() + e.file_evidence.size() + e.command_evidence.size() + e.page_evidence.size()) {
    return kInvalid;
  }

  std::unordered_set<ids::WorkArtifactId> artifact_ids;
  for (const auto& a : e.artifacts) {
    const WorkExpectedOutput* output = nullptr;
    NOMVEL_WORK_CHECK(check_artifact_envelope(a, e, index, &output));
    if (!attempt || a.node != node.node || a.attempt != attempt->id) return kInvalid;
    if (!artifact_ids.insert(a.id).second) return kInvalid;
    NOMVEL_WORK_CHECK(check_link_counts(a, index));
  }

  // Every evidence record is unique across the three lists and never an artifact's id.
  std::unordered_set<ids::WorkArtifactId> evidence_ids;
  // This test also records the id, so it must be called once per record; a second call for the
  // same one would fail. One shared set across all four lists makes an id unique among them.
  const auto identity = [&](const auto& record) {
    return attempt && record.attempt == attempt->id && record.node == node.node && !artifact_ids.contains(record.id) &&
           evidence_ids.insert(record.id).second;
  };
  for (const auto& r : e.provider_evidence) {
    NOMVEL_WORK_CHECK(search::work_provider_search_record_is_valid(r.evidence));
    // The search must also come from a provider and model that the grant allows, which the record
    // alone cannot tell.
    if (!identity(r) || !grant_allows_search(grant, r.evidence.provider, r.evidence.model)) return kInvalid;
  }
  for (const auto& r : e.file_evidence) {
    NOMVEL_WORK_CHECK(check_file_evidence(r.file));
    if (!identity(r)) return kInvalid;
  }
  for (const auto& r : e.command_evidence) {
    NOMVEL_WORK_CHECK(check_command_evidence(r.command));
    if (!identity(r)) return kInvalid;
  }
  if (e.page_evidence.size() > kPageEvidenceMax) return kInvalid;
  for (const auto& r : e.page_evidence) {
    NOMVEL_WORK_CHECK(check_page_evidence(r.page));
    if (!identity(r)) return kInvalid;
  }

  // A smaller set than list means that two approvals name the same root.
  if (e.folder_approvals.size() > kFolderApprovalsMax || approved_roots.size() != e.folder_approvals.size()) {
    return kInvalid;
  }
  // Collects the roots for which a step with folder scope got a positive decision. Each stored
  // approval must match one of them by exact text, so an approval cannot exist without the step
  // that gave it.
  std::unordered_set<std::string_view> folder_grants;
  for (const auto& s : e.steps) {
    const auto decision = step_change_decision(s.kind);
    if (decision && *decision == true && s.local && s.local->policy &&
        s.local->policy->scope == WorkCommandApprovalScopeV1::Folder) {
      folder_grants.insert(s.local->policy->root);
    }
  }
  for (const auto& approval : e.folder_approvals) {
    NOMVEL_WORK_CHECK(is_valid_work_path_text(approval.root));
    if (!is_unsigned_decimal(approval.at) || !folder_grants.contains(approval.root)) return kInvalid;
  }

  return execution_status_fits(e, all_done, still_running);
}

// Runs the shared rules before splitting by grant, so check_agent_execution can rely on a spec
// that fits the plan, valid user states and bounded lists. bound is the highest revision that
// anything in the fact may carry.
WorkCheck check_execution_fact(const WorkExecutionFact& e, const WorkPlanRevision& p, WorkRevision bound) {
  NOMVEL_WORK_CHECK(check_spec_against_plan(e.spec, p));

  // A public read directed by the user is one search node without relatives. Its query must be the
  // plan's objective word for word, and the node's limits must equal those of the whole execution.
  if (e.authorization == WorkExecutionAuthorization::UserDirectedPublicRead) {
    if (e.spec.nodes.size() != 1 || p.draft.nodes.size() != 1) return kInvalid;
    const auto& node = e.spec.nodes.front();
    const auto& plan_node = p.draft.nodes.front();
    const auto* search = std::get_if<capability::PublicSearch>(&node.capability);
    if (!search) return kInvalid;
    NOMVEL_WORK_CHECK(search::public_read_is_valid(search->scope, e.spec.limits));
    if (node.parent || !plan_node.dependencies.empty() || search->scope.query != plan_node.objective ||
        node.limits != e.spec.limits) {
      return kInvalid;
    }
  }

  for (const auto& s : e.steps) {
    if (!s.measurements || !s.measurements->settled_revision) continue;
    const WorkRevision settled = *s.measurements->settled_revision;
    // A step that still runs cannot have a settled revision. With approval at 5 and bound at 9, a
    // settled revision of 5 or 10 is refused and 6 to 9 pass.
    if (s.status == WorkStepStatus::Running || settled <= e.approved_revision || settled > bound) return kInvalid;
  }

  const Index index(e, p);
  NOMVEL_WORK_CHECK(check_user_states(e, index, bound));

  // Approval comes strictly after the plan revision it approves and never beyond bound.
  if (e.approved_revision > bound || e.approved_revision <= p.revision) return kInvalid;
  if (e.attempts.size() > kExecutionAttemptsMax) return kInvalid;

  const WorkAgentGrantV1* grant = agent_execution_grant(e);
  const std::size_t artifacts_max = grant && grant->lead ? kLeadArtifactsMax : kExecutionArtifactsMax;
  if (e.artifacts.size() > artifacts_max) return kInvalid;
  const auto running = std::count_if(e.attempts.begin(), e.attempts.end(),
                                     [](const auto& a) { return a.status == WorkAttemptStatus::Running; });
  if (static_cast<std::size_t>(running) > e.spec.limits.max_workers) return kInvalid;

  if (grant) return check_agent_execution(e, p);

  // From here on there is no agent grant, so the lists that agents fill must be empty and the
  // agent authorization is not accepted.
  if (e.authorization == WorkExecutionAuthorization::UserDirectedAgent || !e.steps.empty() || !e.accounts.empty() ||
      !e.parts.empty() || !e.inputs.empty()) {
    return kInvalid;
  }

  // Attempts: one per node, parents first, usage within the node's limits, and a success only once everything it
  // rests on has succeeded and its outputs exist.
  std::unordered_map<ids::WorkPlanNodeId, const WorkAttemptFact*> attempt_of;
  std::unordered_set<ids::WorkAttemptId> attempt_ids;
  for (const auto& a : e.attempts) {
    // The insertions do the duplicate tests: an attempt must belong to a spec node, have a fresh
    // id, and be the first for its node.
    if (!index.spec_nodes.contains(a.node) || !attempt_ids.insert(a.id).second ||
        !attempt_of.emplace(a.node, &a).second) {
      return kInvalid;
    }
  }
  std::unordered_map<ids::WorkPlanNodeId, std::vector<ids::WorkPlanNodeId>> children;
  for (const auto& n : e.spec.nodes) {
    if (n.parent) children[*n.parent].push_back(n.node);
  }
  // Keyed by attempt, so that a succeeded attempt is credited with outputs it delivered itself.
  std::unordered_set<std::string> outputs_delivered;  // attempt id text + output name
  for (const auto& a : e.artifacts) outputs_delivered.insert(a.attempt.to_string() + a.output);
  // A node without an attempt counts as not succeeded, so dependencies and children that never
  // started block success.
  const auto succeeded = [&](ids::WorkPlanNodeId id) {
    const auto* a = Index::find(attempt_of, id);
    return a && a->status == WorkAttemptStatus::Succeeded;
  };
  for (const auto& a : e.attempts) {
    const WorkNodeExecutionSpec& spec_node = *index.spec_nodes.at(a.node);
    // The parent needs an attempt, whatever its status and its place in the list.
    if (spec_node.parent && !attempt_of.contains(*spec_node.parent)) return kInvalid;
    if (a.usage && !within_limits(*a.usage, spec_node.limits)) return kInvalid;
    // On this path an unknown outcome must not carry usage; the exception for grants without
    // charge exists only for agents.
    if (a.usage.has_value() != is_settled(a.status)) return kInvalid;
    if (a.status != WorkAttemptStatus::Succeeded) continue;
    const WorkPlanNode* plan_node = Index::find(index.plan_nodes, a.node);
    if (!plan_node) return kInvalid;
    if (!std::all_of(plan_node->dependencies.begin(), plan_node->dependencies.end(), succeeded)) return kInvalid;
    // Children must have succeeded as well as dependencies, so a parent cannot be marked
    // successful while a child is running or has failed.
    if (const auto it = children.find(a.node);
        it != children.end() && !std::all_of(it->second.begin(), it->second.end(), succeeded)) {
      return kInvalid;
    }
    for (const auto& output : plan_node->outputs) {
      if (!outputs_delivered.contains(a.id.to_string() + output.name)) return kInvalid;
    }
  }

  std::unordered_set<ids::WorkArtifactId> artifact_ids;
  std::unordered_set<std::string> node_outputs;  // node id text + output name
  for (const auto& a : e.artifacts) {
    const WorkExpectedOutput* output = nullptr;
    NOMVEL_WORK_CHECK(check_artifact_envelope(a, e, index, &output));
    const auto* attempt = Index::find(index.attempts, a.attempt);
    // Artifacts count only from a succeeded attempt of their own node, so a failed or running
    // attempt must not leave any in the list.
    if (!attempt || attempt->node != a.node || attempt->status != WorkAttemptStatus::Succeeded) return kInvalid;
    if (!artifact_ids.insert(a.id).second || !node_outputs.insert(a.node.to_string() + a.output).second) {
      return kInvalid;
    }
  }

  // Too many searches are reported as a capacity problem, which callers can tell apart from an
  // invalid record.
  if (e.provider_evidence.size() > kProviderSearchRecordsMax) return kCapacity;
  std::unordered_set<ids::WorkArtifactId> record_ids;
  std::unordered_set<ids::WorkAttemptId> searched_attempts;
  std::unordered_set<ids::WorkArtifactId> cited;  // searches named by a link of an artifact of their own attempt
  for (const auto& a : e.artifacts) {
    for (const auto& link : a.evidence) {
      const auto* search = Index::find(index.searches, link.extraction_id);
      // A link counts only if the search belongs to the same attempt as the artifact. The later
      // test then refuses a search that no artifact of its attempt cites.
      if (search && search->attempt == a.attempt) cited.insert(search->id);
    }
  }
  for (const auto& r : e.provider_evidence) {
    NOMVEL_WORK_CHECK(search::work_provider_search_record_is_valid(r.evidence));
    const auto* attempt = Index::find(index.attempts, r.attempt);
    if (!attempt || attempt->node != r.node || attempt->status != WorkAttemptStatus::Succeeded) return kInvalid;
    const auto* spec_node = Index::find(index.spec_nodes, r.node);
    // An unknown node and a node with another capability both end as null here, so one test covers
    // them.
    const auto* search = spec_node ? std::get_if<capability::PublicSearch>(&spec_node->capability) : nullptr;
    if (!search || search->scope.provider != r.evidence.provider || search->scope.model != r.evidence.model) {
      return kInvalid;
    }
    // One search record per attempt, with an id that no artifact uses. The set of searched
    // attempts is read again below to find successes without a record.
    if (!record_ids.insert(r.id).second || !searched_attempts.insert(r.attempt).second || artifact_ids.contains(r.id)) {
      return kInvalid;
    }
    if (!attempt->usage || !search_usage_agrees(r, *attempt->usage) || !cited.contains(r.id)) return kInvalid;
  }

  // The reverse of the loop above: a succeeded public search must have left a record.
  for (const auto& a : e.attempts) {
    const auto& capability = index.spec_nodes.at(a.node)->capability;
    if (a.status == WorkAttemptStatus::Succeeded && std::holds_alternative<capability::PublicSearch>(capability) &&
        !searched_attempts.contains(a.id)) {
      return kInvalid;
    }
  }

  for (const auto& a : e.artifacts) {
    // at cannot throw here, because the artifact's node was matched to its attempt's node, and
    // that node was found in the spec.
    const bool public_search =
        std::holds_alternative<capability::PublicSearch>(index.spec_nodes.at(a.node)->capability);
    for (const auto& link : a.evidence) {
      const auto* search = Index::find(index.searches, link.extraction_id);
      // An artifact of a public search may cite nothing but recorded searches of its own attempt.
      // Artifacts of other nodes may link to ids without a search record, and to searches of
      // another attempt if the source number is in range.
      if (!search) {
        if (public_search) return kInvalid;
        continue;
      }
      if (link.source_id > citation_count(*search) || (public_search && search->attempt != a.attempt)) {
        return kInvalid;
      }
    }
  }

  // Done means three things at once: each plan node has an attempt, no attempt is in another state
  // than succeeded, and each expected output has its artifact. Nodes without an attempt would be
  // missed by looking at the attempts alone.
  const bool all_done =
      std::all_of(p.draft.nodes.begin(), p.draft.nodes.end(), [&](const auto& n) { return attempt_of.contains(n.id); }) &&
      std::all_of(e.attempts.begin(), e.attempts.end(),
                  [](const auto& a) { return a.status == WorkAttemptStatus::Succeeded; }) &&
      std::all_of(p.draft.nodes.begin(), p.draft.nodes.end(), [&](const auto& n) {
        return std::all_of(n.outputs.begin(), n.outputs.end(),
                           [&](const auto& o) { return node_outputs.contains(n.id.to_string() + o.name); });
      });
  const bool still_running = running > 0;
  return execution_status_fits(e, all_done, still_running);
}

}  // namespace nomvel::core::work::runtime
