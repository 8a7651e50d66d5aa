#pragma once
// The lead's two canvas block tools as one tool source: a gate that lets one block operation of a run run at a time,
// the read under its time limit, and the whole edit: its guards, the edit receipt recorded before the write and
// settled after it, the write with one merge after a conflict, and its three outcomes.
//
// The timer type is a parameter so that tests can run the waits on the manual clock; the program uses Asio's steady
// timer.

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "nomvel/agentic/provider_transport/lead_request.hpp"
#include "nomvel/agentic/provider_transport/lead_stream.hpp"
#include "nomvel/app/bridge/channel_wait.hpp"
#include "nomvel/app/work_lead/blocks.hpp"
#include "nomvel/app/work_lead/run.hpp"
#include "nomvel/app/work_lead/run_status.hpp"
#include "nomvel/app/work_lead/tool_result.hpp"
#include "nomvel/app/work_lead/tools.hpp"
#include "nomvel/core/work/projection.hpp"

namespace nomvel::app::work_lead {

inline constexpr std::chrono::seconds kBlockReadTimeLimit{10};
inline constexpr int kBlockWriteAttempts = 2;

inline constexpr std::string_view kBlockGateBusyText =
    "Another block operation is in flight; use its result before another block call";
inline constexpr std::string_view kUnknownBlockToolText = "Unknown block tool";
inline constexpr std::string_view kBlockReadTimedOutText = "The block read timed out; no edit was made";
inline constexpr std::string_view kInvalidReviseFieldsText = "Invalid revise_block fields";
inline constexpr std::string_view kPriorOutcomeUnknownText =
    "A prior edit has an unknown outcome; do not retry or append again";
inline constexpr std::string_view kPriorOutcomesUncheckedText = "Could not check prior edit outcomes";
inline constexpr std::string_view kUnresolvedEditText =
    "An earlier edit of this block has an unresolved outcome; do not repeat it";
inline constexpr std::string_view kReadBeforeEditText = "Read this block before editing";
inline constexpr std::string_view kReadRowsFirstText = "Read each affected row before changing it";
inline constexpr std::string_view kExactRevisionText = "Use the exact revision returned by read_block";
inline constexpr std::string_view kNoLongerAdmittedText = "The block is no longer in the admitted canvas context";
inline constexpr std::string_view kStoppedBeforeEditText = "The run stopped before the edit";
inline constexpr std::string_view kEditNotRecordedText = "The edit could not be recorded";
inline constexpr std::string_view kBlockUpdatedText = "Updated the block";
inline constexpr std::string_view kEditOutcomeUnknownText = "The block edit outcome is unknown; do not retry";
inline constexpr std::string_view kEditRefusedText =
    "The block edit was refused; read its current state before another edit";
inline constexpr std::string_view kReceiptNotSettledText =
    "The edit receipt could not be durably recorded; do not retry";

// The code an edit's receipt is settled with, which is also the status its step is settled in.
enum class BlockEditOutcome : std::uint8_t { Updated = 1, Refused = 2, Unknown = 4 };
static_assert(static_cast<std::uint8_t>(core::work::runtime::WorkStepStatus::Succeeded) == 1 &&
              static_cast<std::uint8_t>(core::work::runtime::WorkStepStatus::Failed) == 2 &&
              static_cast<std::uint8_t>(core::work::runtime::WorkStepStatus::OutcomeUnknown) == 4);

// A refusal kind of a block write besides those of the store calls: the store cannot say whether it wrote.
inline constexpr std::uint8_t kBlockWriteUncertain = 4;

// One step of the Work begun and never settled, with the blocks it edits.
struct UnsettledRunStep {
  core::work::ids::WorkStepId step;
  std::vector<std::string> blocks;
  friend bool operator==(const UnsettledRunStep&, const UnsettledRunStep&) = default;
};
// The running steps of every execution of the Work, in the store's order.
std::vector<UnsettledRunStep> unsettled_run_steps(const core::work::runtime::WorkRuntimeProjection& projection);

// What the block tools reach beyond the run.
class BlockToolServices {
 public:
  virtual ~BlockToolServices() = default;
  virtual BlockShellPort& shell() = 0;
  virtual core::work::ids::WorkId work() const = 0;
  // The Work's unsettled steps as the store holds them; none when the store could not be read.
  virtual asio::awaitable<std::optional<std::vector<UnsettledRunStep>>> prior_edit_outcomes() = 0;
  // The read body: its result as the model gets it, what it disclosed noted in the run's block reads.
  virtual asio::awaitable<ToolCallResult> read_block(nlohmann::json arguments, std::shared_ptr<WorkRunHandle> run) = 0;
};

// The strict reading of revise_block's arguments: a missing id or revision, or a member it does not name, is none.
std::optional<core::work::lead::ReviseArgs> read_revise_block_args(const nlohmann::json& arguments);

// {"id","revision","updated"} as compact JSON, members in that order.
ToolCallResult revise_block_result(std::string_view id, std::string_view revision, bool updated);

// The applied write this edit asked for: this operation, this block, exactly the proposed block, at a new revision.
bool block_write_confirmed(const block_reply::Written& written, std::string_view operation, std::string_view id,
                           const core::resources::ResourceRecord& proposed, std::string_view expected_revision);

namespace block_tools_detail {

inline ToolCallResult refused(std::string_view text) { return tool_error_result(text); }

struct WriteOutcome {
  BlockEditOutcome outcome = BlockEditOutcome::Refused;
  std::string revision;
};

template <class Timer>
asio::awaitable<bool> still_admitted(const std::shared_ptr<WorkRunHandle>& run, BlockToolServices& services,
                                     std::string_view id) {
  const auto candidates =
      co_await list_admitted_block_candidates<Timer>(run->blocks, services.shell(), services.work());
  co_return candidates&& std::ranges::find(*candidates, id) != candidates->end();
}

// At most two attempts: the second only after a moved revision whose current block the edit merged into.
template <class Timer>
asio::awaitable<WriteOutcome> write_block(std::shared_ptr<WorkRunHandle> run, BlockToolServices& services,
                                          const BlockReadRecord& read, core::resources::ResourceRecord proposed,
                                          std::string id, std::string expected_revision) {
  for (int attempt = 1; attempt <= kBlockWriteAttempts; ++attempt) {
    if (!(co_await still_admitted<Timer>(run, services, id))) co_return WriteOutcome{};
    if (!(co_await check_run_may_continue(run))) co_return WriteOutcome{};
    std::string operation = core::format_ulid(core::new_ulid_at(work_file_time_now(*run)));
    BlockAnswer answer = co_await submit_block_command(
        services.shell(), services.work(), block_command::Write{id, expected_revision, proposed, operation});
    if (const auto* written = std::get_if<block_reply::Written>(&answer)) {
      if (!block_write_confirmed(*written, operation, id, proposed, expected_revision)) {
        co_return WriteOutcome{BlockEditOutcome::Unknown, {}};
      }
      co_return WriteOutcome{BlockEditOutcome::Updated, written->stored.revision};
    }
    const auto* refusal = std::get_if<block_reply::Refused>(&answer);
    if (refusal == nullptr || refusal->kind == kBlockWriteUncertain || refusal->kind == kBlockOutcomeUnknown) {
      co_return WriteOutcome{BlockEditOutcome::Unknown, {}};
    }
    if (refusal->kind != kBlockRefusedMoved || attempt == kBlockWriteAttempts) co_return WriteOutcome{};
    CurrentBlock current = co_await fetch_current_block(services.shell(), services.work(), id);
    const auto* record = std::get_if<core::resources::ResourceRecord>(&current);
    if (record == nullptr) co_return WriteOutcome{};
    auto merged = merge_concurrent_block_edit(read.record, proposed, *record);
    if (!merged) co_return WriteOutcome{};
    expected_revision = record->revision;
    proposed = std::move(*merged);
  }
  co_return WriteOutcome{};
}

}  // namespace block_tools_detail

// One revise_block call; a refusal is a result marked as an error.
template <class Timer = asio::steady_timer>
asio::awaitable<ToolCallResult> revise_block(nlohmann::json arguments, std::shared_ptr<WorkRunHandle> run,
                                             BlockToolServices& services) {
  using block_tools_detail::refused;
  std::optional<core::work::lead::ReviseArgs> args = read_revise_block_args(arguments);
  if (!args) co_return refused(kInvalidReviseFieldsText);
  BlockContext& blocks = run->blocks;
  if (blocks.edit_outcome_unknown(args->id)) co_return refused(kPriorOutcomeUnknownText);
  const std::optional<std::vector<UnsettledRunStep>> prior = co_await services.prior_edit_outcomes();
  if (!prior) co_return refused(kPriorOutcomesUncheckedText);
  for (const UnsettledRunStep& step : *prior) {
    if (std::ranges::find(step.blocks, args->id) != step.blocks.end()) co_return refused(kUnresolvedEditText);
  }
  const std::optional<BlockReadRecord> read = blocks.block_read(args->id);
  if (!read) co_return refused(kReadBeforeEditText);
  for (const core::work::lead::Change& change : args->changes) {
    if (!read->rows.contains(change.index)) co_return refused(kReadRowsFirstText);
  }
  if (args->revision != read->record.revision) co_return refused(kExactRevisionText);
  const auto candidates = co_await list_admitted_block_candidates<Timer>(blocks, services.shell(), services.work());
  if (!candidates) co_return refused(candidates.error());
  if (std::ranges::find(*candidates, args->id) == candidates->end()) co_return refused(kNoLongerAdmittedText);
  auto resolved = resolve_appended_sources(read->record, *run, args->append);
  if (!resolved) co_return refused(resolved.error());
  auto proposed = apply_block_changes(*resolved, *args);
  if (!proposed) co_return refused(proposed.error());
  if (!check_available_block(read->record)) co_return refused(kNotAnAvailableBlockText);
  if (proposed->draft.content == read->record.draft.content) {
    co_return revise_block_result(args->id, args->revision, false);
  }
  if (!(co_await check_run_may_continue(run))) co_return refused(kStoppedBeforeEditText);

  WorkRunStep receipt =
      begin_run_step(*run, core::work::runtime::step_kind::EditBlock{args->id, args->revision},
                     core::work::runtime::WorkStepStatus::Running, std::nullopt, work_file_time_now(*run));
  if (!(co_await store_step_begin<Timer>(receipt, {}, run))) co_return refused(kEditNotRecordedText);

  const block_tools_detail::WriteOutcome written = co_await block_tools_detail::write_block<Timer>(
      run, services, *read, std::move(*proposed), args->id, args->revision);
  std::string_view text = kEditRefusedText;
  if (written.outcome == BlockEditOutcome::Updated) {
    blocks.forget_block_read(args->id);
    text = kBlockUpdatedText;
  } else if (written.outcome == BlockEditOutcome::Unknown) {
    blocks.mark_edit_outcome_unknown(args->id);
    text = kEditOutcomeUnknownText;
  }
  // The outcome codes are the step statuses: succeeded, failed, outcome unknown.
  receipt.status = static_cast<core::work::runtime::WorkStepStatus>(written.outcome);
  receipt.outcome = {static_cast<std::uint64_t>(written.outcome), 0};
  receipt.settle_text = std::string(text);
  if (co_await store_step_settle<Timer>(std::move(receipt), run) != kStepSettled) {
    blocks.mark_edit_outcome_unknown(args->id);
    co_return refused(kReceiptNotSettledText);
  }
  if (written.outcome == BlockEditOutcome::Updated) co_return revise_block_result(args->id, written.revision, true);
  co_return refused(text);
}

// The read body under its time limit. A read still running when the limit passes is left to finish on its own.
template <class Timer = asio::steady_timer>
asio::awaitable<ToolCallResult> read_block_within_limit(nlohmann::json arguments, std::shared_ptr<WorkRunHandle> run,
                                                        std::shared_ptr<BlockToolServices> services) {
  auto ends = base::make_reply<ToolCallResult>();
  asio::co_spawn(
      co_await asio::this_coro::executor,
      [](nlohmann::json arguments, std::shared_ptr<WorkRunHandle> run, std::shared_ptr<BlockToolServices> services,
         base::ReplySender<ToolCallResult> sender) -> asio::awaitable<void> {
        sender.send(co_await services->read_block(std::move(arguments), std::move(run)));
      }(std::move(arguments), std::move(run), services, std::move(ends.sender)),
      asio::detached);
  auto heard = co_await wait_for_reply_within<ToolCallResult, Timer>(ends.receiver, kBlockReadTimeLimit);
  if (!heard) co_return block_tools_detail::refused(kBlockReadTimedOutText);
  co_return std::move(*heard);
}

// One call of a block tool. A second block call of the run while one runs is refused at once; the permit is given
// back when the result is ready, whatever it is.
template <class Timer = asio::steady_timer>
asio::awaitable<ToolCallResult> execute_block_tool_call(agentic::provider_transport::LeadToolCall call,
                                                        std::shared_ptr<WorkRunHandle> run,
                                                        std::shared_ptr<BlockToolServices> services) {
  if (!run->blocks.try_take_block_permit()) co_return block_tools_detail::refused(kBlockGateBusyText);
  struct Permit {
    BlockContext& blocks;
    ~Permit() { blocks.give_back_block_permit(); }
  } const permit{run->blocks};
  if (call.name == "revise_block") co_return co_await revise_block<Timer>(std::move(call.arguments), run, *services);
  if (call.name == "read_block") {
    co_return co_await read_block_within_limit<Timer>(std::move(call.arguments), run, std::move(services));
  }
  co_return block_tools_detail::refused(kUnknownBlockToolText);
}

// The block tools as the lead's first tool source; it keeps nothing between calls: the run holds the block state.
template <class Timer = asio::steady_timer>
class BlockToolProvider final : public LeadToolProvider {
 public:
  explicit BlockToolProvider(std::shared_ptr<BlockToolServices> services) : services_(std::move(services)) {}
  std::vector<ToolSpec> tools(ToolCallerKind caller, WorkRunHandle& run) override {
    return list_block_tools(caller, run);
  }
  asio::awaitable<ToolCallResult> call(agentic::provider_transport::LeadToolCall call,
                                       std::shared_ptr<WorkRunHandle> run) override {
    return execute_block_tool_call<Timer>(std::move(call), std::move(run), services_);
  }

 private:
  std::shared_ptr<BlockToolServices> services_;
};

}  // namespace nomvel::app::work_lead
