#pragma once
// What a Work lead run asks of the step executor's store road: its context, the authoring command and its reply, the
// run's begin command, the reads of its Work, its step commands, its end record and terminal write, the change
// subscription its questions wait on, and the run status the front-end shows. Every answer is a value; a store that
// could not be reached answers as refused.

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "nomvel/app/actor/work_submission.hpp"
#include "nomvel/base/one_shot.hpp"
#include "nomvel/core/work/ids.hpp"
#include "nomvel/core/work/runtime_records.hpp"
#include "nomvel/platform/clock.hpp"

namespace nomvel::app::work_lead::seams {

// The person's context selection that came with the request.
struct LeadContextSelection {
  std::uint32_t notes = 0;
  std::uint32_t work_items = 0;
  std::uint32_t tabs = 0;
  // The addresses of the selected pages.
  std::vector<std::string> page_addresses;
};

// The prepared context of the run, as later steps read it.
struct LeadRunContext {
  bool private_context = false;
};

// The Work the authoring command authored, as far as the run reads it.
struct AuthoredWork {
  core::work::ids::WorkId work;
  // The store only prepared the Work; no run follows.
  bool prepared_only = false;
  // The run's entry is still pending, with its single step not started.
  bool pending_entry = false;
  // The pending step asks that no folder questions be put.
  bool skip_folder_questions = false;
  // Some object of the Work carries a name.
  bool named_object = false;
  // The person's decisions as JSON text; nothing when the Work holds none; unwritable when they cannot be written.
  std::optional<std::string> decisions;
  bool decisions_unwritable = false;
  // The texts of the Work's earlier site questions that the person allowed.
  std::vector<std::string> allowed_site_answers;
  // The registrable sites of the Work's page records that name a site, sorted, each once.
  std::vector<std::string> page_record_sites;
  // The Work lookup text that opens the lead's prompt.
  std::string lead_text;
  // The authored Work's record, as a preparation returns it.
  std::string record;
};

// The authoring command's reply: the Work it names, and the authored Work when it carries one. A command the store
// refused changed nothing: its refusal's code comes back instead, never taken for an answer that went missing.
struct AuthoringReply {
  core::work::ids::WorkId work;
  std::optional<AuthoredWork> authored;
  std::optional<std::uint8_t> refused;
};

// A store call's answer: accepted with the reply's record, or refused with a code.
struct StoreAnswer {
  std::optional<std::uint8_t> refused;
  std::string record;
};

// One of the run's parts as the store shows it.
struct RunPartView {
  core::work::ids::WorkStepId step;
  core::work::ids::WorkPartId part;
  bool open = false;
  bool awaiting_lead = false;
  bool delivered = false;
};

// One question of the run: answered with a text choice when `answer` holds its text.
struct RunQuestionView {
  core::work::ids::WorkStepId step;
  bool answered = false;
  std::optional<std::string> answer;
  // The question as the person was asked it.
  std::string prompt = {};
  // The option the answer picked, by its place; none for a typed answer.
  std::optional<std::uint8_t> choice = std::nullopt;
  // The options and the purpose the question was asked with.
  std::vector<std::string> options = {};
  std::optional<core::work::runtime::WorkAskPurposeV1> purpose = std::nullopt;
};

// One proposed file change of the run and the person's decision on it: absent while undecided.
struct RunChangeView {
  core::work::ids::WorkStepId step;
  std::optional<bool> decision;
};

// One decision the run asked the person for and what they decided: absent while undecided.
struct RunDecisionView {
  core::work::ids::WorkStepId step;
  std::optional<core::work::runtime::WorkConfirmDecisionV1> decision;
};

// What the run's file evidence last recorded of one path: its content digest when it was read.
struct RunFileDigestView {
  std::string path;
  std::string digest;
};

struct RunStepStateView {
  core::work::ids::WorkStepId step;
  // 0 planned, 1 running, 2 waiting; 3 and above settled.
  std::uint8_t state = 0;
};

// The run's own entry of its Work.
struct WorkSnapshot {
  // 5 once the run ended.
  std::uint8_t run_state = 0;
  // The run's terminal record is in the Work.
  bool terminal_recorded = false;
  std::vector<RunPartView> parts;
  std::vector<RunQuestionView> questions;
  std::vector<RunStepStateView> steps;
  std::uint64_t objects = 0;
  // The messages the person added to the Work while it runs: identifier and text, in the Work's order.
  std::vector<std::pair<std::string, std::string>> person_additions;
  std::vector<RunChangeView> changes;
  std::vector<RunDecisionView> decisions;
  // In the order the run read them: a later read of one path follows an earlier one.
  std::vector<RunFileDigestView> file_digests;
  // The granted roots the person allowed commands that change files in, for the rest of the run.
  std::vector<std::string> folder_approvals;
};

// One input of the run, registered as an input step.
struct RunInputItem {
  std::string label;
  std::uint32_t count = 0;
  // 0 memory; 2 to 6 the person's private context; 3 notes, 4 tabs, 5 folders, 7 the Work's own items.
  std::uint8_t kind = 0;
  // What the input names, never its content: a disclosed block's identifier.
  std::optional<std::string> reference = std::nullopt;
  friend bool operator==(const RunInputItem&, const RunInputItem&) = default;
};

// Waits for the next change of the run's Work; dropping it ends the subscription.
class WorkChangeSubscription {
 public:
  virtual ~WorkChangeSubscription() = default;
  virtual asio::awaitable<void> next_change() = 0;
  // Whether the Work changed since the last look, without waiting; a subscription that cannot tell answers false,
  // and its waiter looks on its own schedule.
  virtual bool change_pending() { return false; }
};

// The store's answer to the run's begin command: its identifiers in the Work, or a refusal.
struct BegunRun {
  core::work::ids::WorkExecutionId execution;
  core::work::ids::WorkAttemptId attempt;
  core::work::ids::WorkPlanNodeId node;
};

class LeadStoreCalls {
 public:
  virtual ~LeadStoreCalls() = default;

  // Before the run is open.
  virtual std::expected<LeadRunContext, std::uint8_t> prepare_run_context(const LeadContextSelection& selection) = 0;
  // The record is checked first (accepted: 9); a failed check answers its code. Called once per post: the
  // submission takes the record.
  virtual std::expected<std::unique_ptr<WorkCommandRecord>, std::uint8_t> build_authoring_command() = 0;
  virtual WorkCommandPreparation& preparation() = 0;
  virtual base::ReplyReceiver<AuthoringReply> authoring_reply(WorkCommandReceipt& receipt) = 0;
  // Store command kind 5, or 6 with the deadline the run carries (wall-clock Unix ms).
  virtual asio::awaitable<std::expected<BegunRun, std::uint8_t>> begin_run(std::optional<std::int64_t> deadline_ms) = 0;

  // Once the run is open.
  virtual asio::awaitable<std::optional<WorkSnapshot>> read_work_snapshot() = 0;
  // Command 15; a refusal's code.
  virtual asio::awaitable<std::optional<std::uint8_t>> send_input(RunInputItem input) = 0;
  // Command 14: the step closed as stopped at the wall time in Unix ms, as decimal text.
  virtual asio::awaitable<std::optional<std::uint8_t>> close_step(core::work::ids::WorkStepId step,
                                                                  std::string ended_ms) = 0;
  // Command 25; the reply's record, or nothing.
  virtual asio::awaitable<std::optional<std::string>> write_run_end() = 0;
  // Command 4 with the run's result record (its outcome), or 7 without one.
  virtual asio::awaitable<StoreAnswer> send_terminal(bool with_result, std::uint8_t outcome) = 0;
  virtual asio::awaitable<void> record_question_expiry(core::work::ids::WorkStepId question) = 0;
  virtual std::unique_ptr<WorkChangeSubscription> subscribe_work_changes() = 0;
  virtual void set_run_status(std::uint8_t code) = 0;
  // The questions that kept the run waiting ended: its deadline moves later by the time they waited.
  virtual void move_run_deadline(std::chrono::steady_clock::duration waited) = 0;
};

}  // namespace nomvel::app::work_lead::seams
