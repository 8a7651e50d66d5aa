// The person's run commands. A command is fingerprinted before anything else is looked at, so that a copy of an
// applied one is answered from its receipt whatever the Work has become since; a new command then checks the Work's
// revision, prepares the approval a start needs (replacing the draft with a one-node plan through the ordinary edit,
// inside the same transaction), acts on the execution, advances the revision once and leaves its receipt.
#include "nomvel/store/hub/work_run_commands.hpp"

#include <algorithm>
#include <chrono>
#include <span>
#include <string>
#include <utility>
#include <variant>

#include "hub/work_rows.hpp"
#include "nomvel/core/ulid.hpp"
#include "nomvel/core/work/bodies.hpp"
#include "nomvel/core/work/canvas.hpp"
#include "nomvel/core/work/execution_records.hpp"
#include "nomvel/core/work/proposals.hpp"
#include "nomvel/core/work/step_facts.hpp"
#include "nomvel/store/hub/work_document.hpp"
#include "nomvel/store/hub/work_runtime.hpp"
#include "nomvel/store/work_memories.hpp"

namespace nomvel::store {

// Defaulted out of line like the outcome of the environment calls, so the header only declares
// these and the bodies are generated once here.
WorkRunCommandReply::WorkRunCommandReply() = default;
WorkRunCommandReply::WorkRunCommandReply(const WorkRunCommandReply&) = default;
WorkRunCommandReply::WorkRunCommandReply(WorkRunCommandReply&&) noexcept = default;
WorkRunCommandReply& WorkRunCommandReply::operator=(const WorkRunCommandReply&) = default;
WorkRunCommandReply& WorkRunCommandReply::operator=(WorkRunCommandReply&&) noexcept = default;
WorkRunCommandReply::~WorkRunCommandReply() = default;
bool operator==(const WorkRunCommandReply&, const WorkRunCommandReply&) = default;

namespace work_run_rows {

namespace work = core::work;
namespace rt = core::work::runtime;
namespace intent = rt::intent;
using rt::WorkExecutionFact;
using rt::WorkExecutionStatus;
using work_rows::accepted_or;
using work_rows::execution_is_live;
using work_rows::refusal_or;

// The length is counted in bytes through the cast. A receipt body over 512 bytes is read as NULL,
// while its digest still arrives, so the command is recognised as a repeat and not applied a
// second time.
constexpr std::string_view kFindCommandSql =
    "SELECT request_digest, CASE WHEN length(CAST(body AS BLOB)) <= 512 THEN body END FROM work_commands "
    "WHERE work_id = ?1 AND command_id = ?2";
constexpr std::string_view kInsertCommandSql =
    "INSERT INTO work_commands(work_id, command_id, request_digest, body) VALUES (?1, ?2, ?3, ?4)";
// The times are kept twice, as wall-clock milliseconds and as the caller's tick count. The order
// of the columns must match the parameter list in approve(), where the two ticks follow the body.
constexpr std::string_view kInsertExecutionSql =
    "INSERT INTO work_executions(work_id, execution_id, plan_revision, owner_session, approved_unix_ms, "
    "expires_unix_ms, body, approved_tick_ms, expires_tick_ms) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)";

// The name and description of the single output in the one-node plan that a start writes. They
// become part of the stored plan through replace_draft().
constexpr std::string_view kPublicReadOutput = "Research findings";
constexpr std::string_view kPublicReadOutputDescription = "Public findings with attributable sources";
constexpr std::string_view kAgentOutput = "Result";
constexpr std::string_view kAgentOutputDescription = "Objects and findings with attributable sources";

// A missing body does not mean a missing receipt: the row exists and its digest can still be
// compared.
struct StoredCommand {
  Bytes digest;
  std::optional<std::string> body;  // none when over its cap
};

// The receipt row of the command, if there is one.
WorkStoreResult<std::optional<StoredCommand>> find_command(Connection& connection, std::string_view work_text,
                                                            std::string_view command_text) {
  // The command is looked up within its Work, so the same command id under another Work is not
  // found here. No row is an ordinary result and gives an empty optional.
  const Param params[] = {work_text, command_text};
  std::optional<StoredCommand> found;
  NOMVEL_WORK_TRY(read, work_rows::for_each_row(connection, kFindCommandSql, params,
                                                [&](const Row& row) -> WorkStoreResult<void> {
                                                  NOMVEL_WORK_TRY(digest, work_rows::column(row.read_bytes(0)));
                                                  NOMVEL_WORK_TRY(body, work_rows::column(row.read_optional_text(1)));
                                                  found = StoredCommand{std::move(*digest), std::move(*body)};
                                                  return {};
                                                }));
  return found;
}

// The two intents that write their own plan and begin at once. An intent::Approve is not among
// them: it approves a plan that is there already. Whether a context is allowed and whether a
// repeat is marked as replayed both follow from this.
bool is_start(const rt::WorkRuntimeIntent& i) {
  return std::holds_alternative<intent::ReadPublic>(i) || std::holds_alternative<intent::BeginAgent>(i);
}

WorkRunReplyKind reply_kind(const rt::WorkRuntimeIntent& i) {
  if (std::holds_alternative<intent::ReadPublic>(i)) return WorkRunReplyKind::PublicReadBegun;
  if (std::holds_alternative<intent::BeginAgent>(i)) return WorkRunReplyKind::AgentBegun;
  return WorkRunReplyKind::CommandApplied;
}

bool is_draft(const work::WorkArtifactDataV1& data) {
  // Compares the position in the variant with the value of the enumerator, which holds only while
  // the alternatives and the enumerators are in the same order.
  return data.index() == static_cast<std::size_t>(work::WorkArtifactKind::Draft);
}

// The wall clock in 100-nanosecond ticks since 1601, as new identifiers take their time from it (a clock before
// 1970 gives them time 0).
std::int64_t file_time_now(platform::Clock& clock) {
  using Ticks = std::chrono::duration<std::int64_t, std::ratio<1, 10'000'000>>;
  // One second is 10,000,000 ticks, so a clock showing one second after the start of 1970 gives
  // the epoch constant plus 10,000,000.
  return core::kFileTimeUnixEpochTicks +
         std::chrono::duration_cast<Ticks>(clock.wall_now().time_since_epoch()).count();
}

// What an approval needs, however the command came to be one.
struct Approval {
  rt::WorkExecutionAuthorization authorization = rt::WorkExecutionAuthorization::ReviewedPlan;
  rt::WorkExecutionSpec spec;
};

// One command in progress: the Work as it stands and the revision the command applies at.
class RunCommandState {
 public:
  // The connection, the caller and the command are held by reference and must outlive this object;
  // the document is its own copy. expected_ begins at the command's revision and moves on when the
  // draft is replaced, so later steps must use it and not command_.expected.
  RunCommandState(Connection& connection, const WorkRunCaller& caller, const WorkRunCommand& command,
                  work::WorkSnapshot document)
      : connection_(connection),
        caller_(caller),
        command_(command),
        work_text_(command.work.to_string()),
        document_(std::move(document)),
        expected_(command.expected) {}

  const std::string& work_text() const { return work_text_; }
  work::WorkRevision expected() const { return expected_; }

  // Replaces the draft with a one-node plan of `objective` delivering one output, through the ordinary edit; the
  // Work is one revision further on afterwards.
  WorkStoreResult<void> replace_draft(std::string objective, std::string_view output, std::string_view description) {
    work::proposal::WorkPlanProposal proposal;
    proposal.nodes.push_back({0,
                              std::move(objective),
                              {},
                              {{std::string(output), std::string(description),
                                work::WorkOutputReview::SourceMappedNeedsReview}}});
    NOMVEL_WORK_TRY(edit, refusal_or(work::user_edit_to_event(work::user_edit::ReplaceDraft{std::move(proposal)})));
    NOMVEL_WORK_TRY(edited, edit_work(connection_, caller_.profile, command_.work, expected_, *edit,
                                      work::WorkAuthor::User, caller_.clock));
    // The callers dereference document_.plan right after this returns, so an edit that leaves no
    // plan has to be refused here.
    if (!edited->plan) return std::unexpected(WorkStoreRefusal::Invalid);
    document_ = std::move(*edited);
    // A start therefore takes two revisions. Sent at 5, it has the draft replaced at 6 and
    // finishes at 7; a command that does not replace the draft goes from 5 to 6. Without this line
    // the final step would still work from 5.
    expected_ = document_.revision;
    return {};
  }

  WorkStoreResult<Approval> start_public_read(const intent::ReadPublic& read) {
    NOMVEL_WORK_TRY(limits, accepted_or(work::search::public_read_is_valid(read.scope, read.limits)));
    // The query must be the Work's own objective, word for word, so a read cannot search for
    // something the Work does not say. A Work that still waits for input cannot start either.
    if (read.scope.query != document_.objective || document_.status == work::WorkAuthoringStatus::NeedsInput) {
      return std::unexpected(WorkStoreRefusal::Invalid);
    }
    // Runs before the draft is replaced, so a Work with an unsettled execution is refused before
    // its plan is touched. approve() repeats the check at the new revision.
    NOMVEL_WORK_TRY(settled, check_work_executions_settled(connection_, command_.work, expected_));
    NOMVEL_WORK_TRY(replaced, replace_draft(read.scope.query, kPublicReadOutput, kPublicReadOutputDescription));
    // Taken after replace_draft(), which exchanges the whole document; a reference from before it
    // would point into the replaced plan.
    const work::WorkPlanRevision& plan = *document_.plan;
    Approval approval;
    approval.authorization = rt::WorkExecutionAuthorization::UserDirectedPublicRead;
    approval.spec.plan_revision = plan.revision;
    approval.spec.limits = read.limits;
    approval.spec.context = command_.context;
    // The plan has exactly one node, written a moment ago, so its id is read from the front. The
    // same limits serve for the run and for that node.
    approval.spec.nodes.push_back(
        {plan.draft.nodes.front().id, std::nullopt, rt::capability::PublicSearch{read.scope}, read.limits});
    return approval;
  }

  WorkStoreResult<Approval> start_agent(const intent::BeginAgent& begin) {
    NOMVEL_WORK_TRY(grant, accepted_or(rt::check_agent_grant(begin.grant)));
    if (!rt::check_execution_limits(begin.limits) || document_.status == work::WorkAuthoringStatus::NeedsInput) {
      return std::unexpected(WorkStoreRefusal::Invalid);
    }
    NOMVEL_WORK_TRY(settled, check_work_executions_settled(connection_, command_.work, expected_));
    // The objective is passed by value. That matters because replace_draft() overwrites document_,
    // the very object this text comes from.
    NOMVEL_WORK_TRY(replaced, replace_draft(document_.objective, kAgentOutput, kAgentOutputDescription));
    Approval approval;
    approval.authorization = rt::WorkExecutionAuthorization::UserDirectedAgent;
    // The spec is built from the new plan, so its nodes carry the ids of that plan. The context is
    // added afterwards, since begin_agent_spec() is not given it.
    NOMVEL_WORK_TRY(spec, refusal_or(rt::begin_agent_spec(*document_.plan, begin.limits, begin.grant)));
    approval.spec = std::move(*spec);
    approval.spec.context = command_.context;
    return approval;
  }

  // Creates the execution of the approval; its id.
  WorkStoreResult<work::ids::WorkExecutionId> approve(const Approval& approval) {
    // For a reviewed plan this is the first check that earlier executions are settled; for the two
    // starts it is the second, now at the revision of the replaced draft.
    NOMVEL_WORK_TRY(settled, check_work_executions_settled(connection_, command_.work, document_.revision));
    // Reached without a plan only by an intent::Approve, since the starts refuse in
    // replace_draft() when no plan comes out.
    if (!document_.plan) return std::unexpected(WorkStoreRefusal::Conflict);
    const work::WorkPlanRevision& plan = *document_.plan;
    NOMVEL_WORK_TRY(fits, accepted_or(rt::check_spec_against_plan(approval.spec, plan)));
    for (const rt::WorkNodeExecutionSpec& node : approval.spec.nodes) {
      // Nodes that read or update an account cannot be approved on this path. One such node
      // refuses the whole approval, before anything is inserted.
      if (std::holds_alternative<rt::capability::AccountRead>(node.capability) ||
          std::holds_alternative<rt::capability::AccountUpdate>(node.capability)) {
        return std::unexpected(WorkStoreRefusal::Invalid);
      }
    }
    NOMVEL_WORK_TRY(now, current_unix_ms(caller_.clock));
    const auto id = work::ids::WorkExecutionId::generate_at(file_time_now(caller_.clock));
    // The seconds are widened before the multiplication, so a large timeout cannot overflow a
    // narrower type: 600 seconds give 600,000 milliseconds. Adding that to either clock can still
    // overflow, hence the two checked additions below.
    const std::int64_t span = std::int64_t{approval.spec.limits.timeout_seconds} * 1000;
    std::int64_t expires_unix = 0;
    std::int64_t expires_tick = 0;
    if (__builtin_add_overflow(*now, span, &expires_unix)) return std::unexpected(WorkStoreRefusal::Invalid);
    if (__builtin_add_overflow(caller_.tick_ms, span, &expires_tick)) {
      return std::unexpected(WorkStoreRefusal::Capacity);
    }
    NOMVEL_WORK_TRY(bound, next_revision());

    WorkExecutionFact fact;
    fact.authorization = approval.authorization;
    fact.id = id;
    // The approval is bound to the revision that finish() will write, not to the one the Work has
    // now. With expected_ at 6 the execution is recorded as approved at 7.
    fact.approved_revision = *bound;
    fact.spec = approval.spec;
    fact.status = WorkExecutionStatus::Approved;
    // Comes before the check and the encoding, so both see the fact in the form in which it is
    // stored.
    rt::refresh_accounts(fact);
    NOMVEL_WORK_TRY(checked, accepted_or(rt::check_execution_fact(fact, plan, *bound)));
    NOMVEL_WORK_TRY(body, encode_work_execution_body(fact));
    const std::string id_text = id.to_string();
    const std::string session_text = caller_.session.to_string();
    const Param params[] = {work_text_,    id_text,      plan.revision.value(), session_text,
                            *now,          expires_unix, *body,                 caller_.tick_ms,
                            expires_tick};
    NOMVEL_WORK_TRY(inserted, work_rows::execute(connection_, kInsertExecutionSql, params));
    return id;
  }

  // The revision this command will carry.
  WorkStoreResult<work::WorkRevision> next_revision() const {
    const auto next = expected_.next();
    if (!next) return std::unexpected(WorkStoreRefusal::Capacity);
    return *next;
  }

  // Checks the changed fact against the plan it was approved for and writes it back.
  WorkStoreResult<void> write_back(const WorkExecutionFact& fact) {
    NOMVEL_WORK_TRY(bound, next_revision());
    // The plan is loaded by the revision in the execution's spec. The Work's current plan may be a
    // later one, and an execution is judged by the plan it was approved for.
    NOMVEL_WORK_TRY(plan, load_work_plan_revision(connection_, command_.work, fact.spec.plan_revision));
    NOMVEL_WORK_TRY(checked, accepted_or(rt::check_execution_fact(fact, *plan, *bound)));
    return update_work_execution_body(connection_, command_.work, fact);
  }

  WorkStoreResult<work::ids::WorkExecutionId> cancel(WorkExecutionRecord& record, const intent::Cancel& c) {
    WorkExecutionFact& fact = record.fact;
    // An execution that is already over cannot be cancelled. A second cancel under a new command
    // id is a Conflict, while a repeat of the first is answered from its receipt and does not get
    // here.
    if (!execution_is_live(fact.status)) return std::unexpected(WorkStoreRefusal::Conflict);
    // An intervention is stored only when the command brings one; without it, an intervention
    // already recorded stays as it is.
    if (c.intervention) {
      NOMVEL_WORK_TRY(checked, accepted_or(rt::check_intervention(c.intervention)));
      fact.intervention = c.intervention;
    }
    // A free run reports what it may have used as the whole budget it reserved; any other open attempt's usage is
    // unknown.
    const rt::WorkAgentGrantV1* grant = rt::agent_execution_grant(fact);
    const bool reserve = grant && grant->no_usage_charge;
    for (rt::WorkAttemptFact& attempt : fact.attempts) {
      if (attempt.status != rt::WorkAttemptStatus::Running) continue;
      attempt.status = rt::WorkAttemptStatus::OutcomeUnknown;
      // Whatever the open attempt had reported is dropped first. For a reserved run with limits of
      // 20,000 tokens and 30 operations, the attempt then shows 20,000 and 30 at no cost, marked
      // as a reservation; otherwise the usage stays empty. Attempts that had ended keep theirs.
      attempt.usage.reset();
      if (reserve) {
        attempt.usage = rt::WorkUsage{.model_tokens = fact.spec.limits.model_tokens,
                                      .cost_micro_usd = 0,
                                      .operations = fact.spec.limits.operations,
                                      .accounting = rt::WorkUsageAccounting::ConservativeReservation};
      }
    }
    rt::settle_running_steps(fact, kWorkCancelNote);
    stop_running_work_parts(fact, caller_.clock);
    // Attempts, steps and parts are closed before the status is set and the fact is checked and
    // written, so the stored execution is not left cancelled with parts still running.
    fact.status = WorkExecutionStatus::Cancelled;
    NOMVEL_WORK_TRY(written, write_back(fact));
    return fact.id;
  }

  WorkStoreResult<work::ids::WorkExecutionId> acknowledge(WorkExecutionRecord& record) {
    WorkExecutionFact& fact = record.fact;
    if (!execution_is_live(fact.status)) return std::unexpected(WorkStoreRefusal::Conflict);
    // An execution owned by another session skips this block, and its interruption can be
    // acknowledged without further proof. For the caller's own session the command must say that
    // the driver is lost, and the stored fact must bear it out.
    if (record.owner_session == caller_.session) {
      // A person cannot write off a run this process still drives; the program itself may, when the run's driver
      // is gone with an attempt open or before an agent run ever started.
      if (!command_.driver_lost) return std::unexpected(WorkStoreRefusal::Conflict);
      const bool open_attempt = std::ranges::any_of(
          fact.attempts, [](const rt::WorkAttemptFact& a) { return a.status == rt::WorkAttemptStatus::Running; });
      // Covers an agent run that was approved and lost before its first attempt. An approved run
      // of a reviewed plan or a public read does not qualify here; it needs an open attempt.
      const bool never_started = fact.status == WorkExecutionStatus::Approved &&
                                 fact.authorization == rt::WorkExecutionAuthorization::UserDirectedAgent &&
                                 fact.attempts.empty();
      if (!open_attempt && !never_started) return std::unexpected(WorkStoreRefusal::Conflict);
    }
    // The running steps get the note about the lost driver before the general handling below sees
    // them; in the other order that handling would meet them still running.
    if (command_.driver_lost) rt::settle_running_steps(fact, kWorkDriverLostNote);
    rt::stop_step_on_app_quit(fact);
    stop_running_work_parts(fact, caller_.clock);
    NOMVEL_WORK_TRY(written, update_work_execution_body(connection_, command_.work, fact));
    return fact.id;
  }

  // The grant of a running agent execution; Conflict for any other.
  static WorkStoreResult<const rt::WorkAgentGrantV1*> running_agent(const WorkExecutionFact& fact) {
    const rt::WorkAgentGrantV1* grant = rt::agent_execution_grant(fact);
    // Answers, steering messages and step decisions all pass through here, so they are refused
    // once the run has ended, and also for a running execution without an agent grant.
    if (fact.status != WorkExecutionStatus::Running || !grant) return std::unexpected(WorkStoreRefusal::Conflict);
    return grant;
  }

  static WorkStoreResult<rt::WorkStepFact*> find_step(WorkExecutionFact& fact, work::ids::WorkStepId id) {
    const auto found = std::ranges::find_if(fact.steps, [&](const rt::WorkStepFact& s) { return s.id == id; });
    if (found == fact.steps.end()) return std::unexpected(WorkStoreRefusal::NotFound);
    // The pointer leads into fact.steps and may dangle once a step is appended, so it must not be
    // kept across a push_back.
    return &*found;
  }

  WorkStoreResult<work::ids::WorkExecutionId> answer(WorkExecutionRecord& record, const intent::AnswerStep& a) {
    WorkExecutionFact& fact = record.fact;
    NOMVEL_WORK_TRY(grant, running_agent(fact));
    NOMVEL_WORK_TRY(step, find_step(fact, a.step));
    auto* ask = std::get_if<rt::step_kind::Ask>(&(*step)->kind);
    if (!ask) return std::unexpected(WorkStoreRefusal::Invalid);
    // A question takes one answer. A second one is a Conflict and leaves the first in place, as
    // does an answer to a question whose step is no longer running.
    if ((*step)->status != rt::WorkStepStatus::Running || ask->answer) {
      return std::unexpected(WorkStoreRefusal::Conflict);
    }
    // A pick names one of the question's options and answers with its very text: the run reads either and must
    // never find them disagreeing.
    if (a.choice && (*a.choice >= ask->options.size() || ask->options[*a.choice] != a.answer)) {
      return std::unexpected(WorkStoreRefusal::Invalid);
    }
    ask->answer = a.answer;
    ask->choice = a.choice;
    (*step)->status = rt::WorkStepStatus::Succeeded;
    // Some questions ask for consent to a source of context. Their answer is also recorded for the
    // Work, before the execution is written, and a refusal there ends the command.
    if (ask->consent) {
      NOMVEL_WORK_TRY(recorded, record_consent_answer(*ask->consent, a.answer));
    }
    NOMVEL_WORK_TRY(written, write_back(fact));
    return fact.id;
  }

  // Only the person answers a question, so their answer to a context question is the one decision for the Work
  // that lets a run read that source; it is written with the answer or not at all.
  WorkStoreResult<void> record_consent_answer(core::work::personal::WorkContextConsentSource source,
                                              std::string_view answer) {
    const WorkMemoryOutcome recorded = edit_work_memories(
        connection_, work_memory_command::ContextConsent{command_.work, source,
                                                         core::work::personal::consent_answer_is_yes(answer)});
    // The outcome is a variant and not a WorkStoreResult, so a refusal must be looked for and
    // passed on by hand; otherwise the answer would be stored without its consent.
    if (const auto* refused = std::get_if<work_memory_outcome::Refused>(&recorded)) {
      return std::unexpected(refused->refusal);
    }
    return {};
  }

  WorkStoreResult<work::ids::WorkExecutionId> steer(WorkExecutionRecord& record, const intent::Steer& s) {
    WorkExecutionFact& fact = record.fact;
    NOMVEL_WORK_TRY(grant, running_agent(fact));
    // The message and the agent's answer to it must both still fit the step budget.
    if (fact.steps.size() + 2 >= (*grant)->max_steps) return std::unexpected(WorkStoreRefusal::Capacity);
    rt::WorkStepFact step;
    step.id = work::ids::WorkStepId::generate_at(file_time_now(caller_.clock));
    // The message joins the turn of the latest step and does not open a new one; in a run without
    // steps it belongs to turn 1.
    step.turn = fact.steps.empty() ? std::uint8_t{1} : fact.steps.back().turn;
    step.kind = rt::step_kind::Steer{s.text};
    // The message is complete the moment it is stored, so its step has no running phase that
    // something would have to settle later.
    step.status = rt::WorkStepStatus::Succeeded;
    fact.steps.push_back(std::move(step));
    NOMVEL_WORK_TRY(written, write_back(fact));
    return fact.id;
  }

  WorkStoreResult<work::ids::WorkExecutionId> decide(WorkExecutionRecord& record, const intent::ApproveStep& a) {
    WorkExecutionFact& fact = record.fact;
    NOMVEL_WORK_TRY(grant, running_agent(fact));
    NOMVEL_WORK_TRY(step, find_step(fact, a.step));
    rt::WorkStepFact& held = **step;
    // The slot exists for steps that hold a change until the person decides; for other kinds the
    // pointer is null and the branches below take over. The step stays Running after the decision,
    // which is the only thing filled in here.
    if (std::optional<bool>* decision = rt::step_change_decision_slot(held.kind)) {
      if (a.for_run) return std::unexpected(WorkStoreRefusal::Invalid);
      // has_value() is the right test: a stored false means that the person declined and is as
      // final as an approval.
      if (held.status != rt::WorkStepStatus::Running || decision->has_value()) {
        return std::unexpected(WorkStoreRefusal::Conflict);
      }
      const work::WorkCommandPolicyV1* policy = held.local && held.local->policy ? &*held.local->policy : nullptr;
      // A command step can be decided only with a policy that names a root folder and a scope.
      // This is checked for approving and declining alike.
      if (std::holds_alternative<rt::step_kind::RunCommand>(held.kind) &&
          (!policy || policy->root.empty() || policy->scope == work::WorkCommandApprovalScopeV1::None)) {
        return std::unexpected(WorkStoreRefusal::Conflict);
      }
      *decision = a.approve;
      // An approval with folder scope also enters the policy's root in the run's list, once per
      // folder. Declining enters nothing. The time is stored as text in whole seconds:
      // 1700000000123 milliseconds become "1700000000".
      if (a.approve && policy && policy->scope == work::WorkCommandApprovalScopeV1::Folder &&
          !rt::contains_folder_approval(fact.folder_approvals, policy->root)) {
        NOMVEL_WORK_TRY(now, current_unix_ms(caller_.clock));
        fact.folder_approvals.push_back({policy->root, std::to_string(*now / 1000)});
      }
    } else if (auto* confirm = std::get_if<rt::step_kind::Confirm>(&held.kind)) {
      if (held.status != rt::WorkStepStatus::Running || confirm->confirm.decision) {
        return std::unexpected(WorkStoreRefusal::Conflict);
      }
      if (a.for_run) {
        // Allowing something for the rest of the run is a form of approval, so it cannot be
        // combined with a refusal, and it needs a step that offered this option.
        if (!a.approve || !confirm->confirm.run_option) return std::unexpected(WorkStoreRefusal::Invalid);
        confirm->confirm.decision = rt::WorkConfirmDecisionV1::AllowedForRun;
      } else {
        confirm->confirm.decision = a.approve ? rt::WorkConfirmDecisionV1::Approved : rt::WorkConfirmDecisionV1::Declined;
      }
    } else {
      return std::unexpected(WorkStoreRefusal::Invalid);
    }
    NOMVEL_WORK_TRY(written, write_back(fact));
    return fact.id;
  }

  // The person's entry for the artifact, appended when there is none yet, at the revision this command carries.
  WorkStoreResult<rt::WorkArtifactUserState*> user_state(WorkExecutionFact& fact, work::ids::WorkArtifactId id) {
    // Obtained first, so a Work at its last revision is refused before an entry is appended.
    NOMVEL_WORK_TRY(revision, next_revision());
    auto found = std::ranges::find_if(fact.user_artifacts,
                                      [&](const rt::WorkArtifactUserState& s) { return s.artifact == id; });
    if (found == fact.user_artifacts.end()) {
      rt::WorkArtifactUserState fresh;
      fresh.artifact = id;
      fact.user_artifacts.push_back(std::move(fresh));
      // Appending may invalidate the old iterator, so the position is taken again from the new
      // end.
      found = std::prev(fact.user_artifacts.end());
    }
    // Set on an existing entry as well, so the entry tells at which revision the person last
    // touched the artifact.
    found->revision = *revision;
    return &*found;
  }

  // A result may be reviewed or edited once the run is over; while it runs only a message draft may be edited.
  WorkStoreResult<work::ids::WorkExecutionId> review(WorkExecutionRecord& record, work::ids::WorkArtifactId id,
                                                     const intent::ReviewArtifact* decision,
                                                     const intent::EditArtifact* edit) {
    // Serves two intents: the caller passes exactly one of decision and edit, the other is null.
    // The code below relies on this when it dereferences edit in the branch without a decision.
    WorkExecutionFact& fact = record.fact;
    const auto artifact =
        std::ranges::find_if(fact.artifacts, [&](const work::artifact::WorkArtifactV1& a) { return a.id == id; });
    if (artifact == fact.artifacts.end()) return std::unexpected(WorkStoreRefusal::NotFound);
    const bool finished =
        fact.status == WorkExecutionStatus::Completed || fact.status == WorkExecutionStatus::NeedsReview;
    const bool running = fact.status == WorkExecutionStatus::Running;
    // Both the stored artifact and the new data must be drafts; otherwise an edit could change the
    // kind of a result while the run is still working.
    const bool draft_edit = edit && is_draft(edit->data) && is_draft(artifact->data);
    if (!finished && !(running && draft_edit)) return std::unexpected(WorkStoreRefusal::Conflict);
    if (edit) {
      const auto current = std::ranges::find_if(fact.user_artifacts,
                                                [&](const rt::WorkArtifactUserState& s) { return s.artifact == id; });
      const bool has_edit = current != fact.user_artifacts.end() && current->edited_data;
      // The new data is held against the original artifact and, where there is one, the person's
      // current edit. This comes before user_state(), which may append to the list that the edit
      // lives in.
      if (!work::edit_keeps_record_media(edit->data, artifact->data, has_edit ? &*current->edited_data : nullptr)) {
        return std::unexpected(WorkStoreRefusal::Invalid);
      }
    }
    NOMVEL_WORK_TRY(state, user_state(fact, id));
    // An edit clears the decision, because that was made about the earlier content and does not
    // carry over to the new one. A decision, in turn, leaves an existing edit untouched.
    if (decision) {
      (*state)->decision = decision->decision;
    } else {
      (*state)->edited_data = edit->data;
      (*state)->evidence = edit->evidence;
      (*state)->decision.reset();
    }
    // The status is worked out afresh after each change, so it can move in both directions between
    // NeedsReview and Completed. A running execution keeps its status, which belongs to the run.
    if (!running) {
      fact.status = rt::execution_awaits_review(fact) ? WorkExecutionStatus::NeedsReview
                                                      : WorkExecutionStatus::Completed;
    }
    NOMVEL_WORK_TRY(written, write_back(fact));
    return fact.id;
  }

  // Finishes an applied command: the revision, its receipt and the projection.
  WorkStoreResult<WorkRunCommandReply> finish(work::ids::WorkExecutionId execution,
                                              std::span<const std::uint8_t> digest) {
    // Works from expected_, which for a start is already the revision of the replaced draft. The
    // receipt can be built only after this, since it records the revision reached.
    NOMVEL_WORK_TRY(revision, bump_work_revision(connection_, command_.work, expected_, work::WorkAuthor::User,
                                                 caller_.clock));
    WorkRunCommandReply reply;
    reply.kind = reply_kind(command_.intent);
    reply.receipt = {command_.command, *revision, execution};
    NOMVEL_WORK_TRY(body, encode_command_receipt_body(reply.receipt));
    const std::string command_text = command_.command.to_string();
    const Param params[] = {work_text_, command_text, digest, *body};
    NOMVEL_WORK_TRY(inserted, work_rows::execute(connection_, kInsertCommandSql, params));
    // Loaded last, so the caller sees the Work with the command's changes and its new revision.
    NOMVEL_WORK_TRY(projection, load_work_snapshot(connection_, caller_.profile, command_.work, caller_.session));
    reply.projection = std::move(*projection);
    return reply;
  }

 private:
  Connection& connection_;
  const WorkRunCaller& caller_;
  const WorkRunCommand& command_;
  std::string work_text_;
  work::WorkSnapshot document_;
  work::WorkRevision expected_;
};

// The execution the intent acts on, by id.
WorkStoreResult<WorkExecutionRecord*> pick(std::vector<WorkExecutionRecord>& executions,
                                           work::ids::WorkExecutionId id) {
  const auto found = std::ranges::find_if(executions, [&](const WorkExecutionRecord& e) { return e.fact.id == id; });
  if (found == executions.end()) return std::unexpected(WorkStoreRefusal::NotFound);
  // The pointer leads into the caller's vector, which must stay alive and unchanged while the
  // command acts on the record.
  return &*found;
}

}  // namespace work_run_rows

WorkStoreResult<WorkRunCommandReply> apply_work_runtime_command(Connection& connection, const WorkRunCaller& caller,
                                                                const WorkRunCommand& command) {
  using namespace work_run_rows;
  NOMVEL_WORK_TRY(document, load_work_document(connection, caller.profile, command.work));
  // Only the two starts put the context into a spec. With another intent it would be silently
  // lost, so it is refused instead.
  if (command.context && !is_start(command.intent)) return std::unexpected(WorkStoreRefusal::Invalid);
  // The digest covers the expected revision, the intent and the context. The same command id with
  // a different expected revision is therefore a different request.
  const auto request = work::work_command_text(command.expected, command.intent, command.context);
  if (!request) return std::unexpected(WorkStoreRefusal::Capacity);

  const std::string work_text = command.work.to_string();
  NOMVEL_WORK_TRY(stored, find_command(connection, work_text, command.command.to_string()));
  if (*stored) {
    const StoredCommand& row = **stored;
    if (!std::ranges::equal(row.digest, request->digest)) return std::unexpected(WorkStoreRefusal::Conflict);
    if (!row.body) return std::unexpected(WorkStoreRefusal::Invalid);
    NOMVEL_WORK_TRY(receipt, decode_command_receipt_body(*row.body));
    // A receipt must name the command it is filed under and cannot be ahead of its Work: one that
    // says revision 9 while the Work stands at 8 is damaged and is not answered from.
    if (receipt->command != command.command || receipt->applied_revision > document->revision) {
      return std::unexpected(WorkStoreRefusal::Invalid);
    }
    NOMVEL_WORK_TRY(projection, load_work_snapshot(connection, caller.profile, command.work, caller.session));
    WorkRunCommandReply reply;
    reply.kind = reply_kind(command.intent);
    reply.projection = std::move(*projection);
    reply.receipt = *receipt;
    // A repeated start is marked, and its reply carries the Work as it is now. Repeats of other
    // commands, an approval of a reviewed plan included, get their receipt without the mark.
    reply.replayed = is_start(command.intent);
    return reply;
  }

  // Has to follow the receipt lookup. A command applied at 5 has moved the Work to 6, so its
  // repeat would fail here although it succeeded; the same goes for a Work that has been archived
  // since.
  if (document->revision != command.expected || document->lifecycle != work::WorkLifecycle::Active) {
    return std::unexpected(WorkStoreRefusal::Conflict);
  }
  RunCommandState state(connection, caller, command, std::move(*document));

  std::optional<Approval> approval;
  if (const auto* read = std::get_if<intent::ReadPublic>(&command.intent)) {
    NOMVEL_WORK_TRY(prepared, state.start_public_read(*read));
    approval = std::move(*prepared);
  } else if (const auto* begin = std::get_if<intent::BeginAgent>(&command.intent)) {
    NOMVEL_WORK_TRY(prepared, state.start_agent(*begin));
    approval = std::move(*prepared);
  } else if (const auto* approve = std::get_if<intent::Approve>(&command.intent)) {
    approval = Approval{rt::WorkExecutionAuthorization::ReviewedPlan, approve->spec};
  }

  NOMVEL_WORK_TRY(executions, load_work_executions(connection, command.work));
  // Begins as a refusal, so a path that does not set it could not pass for a success.
  WorkStoreResult<work::ids::WorkExecutionId> acted = std::unexpected(WorkStoreRefusal::Invalid);
  if (approval) {
    acted = state.approve(*approval);
  } else {
    acted = std::visit(
        [&](const auto& i) -> WorkStoreResult<work::ids::WorkExecutionId> {
          using I = std::decay_t<decltype(i)>;
          if constexpr (std::is_same_v<I, intent::ReadPublic> || std::is_same_v<I, intent::BeginAgent> ||
                        std::is_same_v<I, intent::Approve>) {
            // These three became an approval above, so this branch merely completes the visit.
            return std::unexpected(WorkStoreRefusal::Invalid);
          } else {
            NOMVEL_WORK_TRY(record, pick(*executions, i.execution));
            if constexpr (std::is_same_v<I, intent::Cancel>) {
              return state.cancel(**record, i);
            } else if constexpr (std::is_same_v<I, intent::AcknowledgeInterruption>) {
              return state.acknowledge(**record);
            } else if constexpr (std::is_same_v<I, intent::AnswerStep>) {
              return state.answer(**record, i);
            } else if constexpr (std::is_same_v<I, intent::Steer>) {
              return state.steer(**record, i);
            } else if constexpr (std::is_same_v<I, intent::ApproveStep>) {
              return state.decide(**record, i);
            } else if constexpr (std::is_same_v<I, intent::ReviewArtifact>) {
              return state.review(**record, i.artifact, &i, nullptr);
            } else {
              // A new intent stops the build here until it is given its own branch.
              static_assert(std::is_same_v<I, intent::EditArtifact>);
              return state.review(**record, i.artifact, nullptr, &i);
            }
          }
        },
        command.intent);
  }
  // A refused command leaves before finish(), so it gets no receipt and does not advance the
  // revision there. Changes already made, such as a replaced draft, have to be rolled back by the
  // caller's transaction.
  if (!acted) return std::unexpected(acted.error());
  return state.finish(*acted, request->digest);
}

}  // namespace nomvel::store
