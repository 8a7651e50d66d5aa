#pragma once
// The record of one batch of up to eight prepared page actions while the controller runs them one after another: it
// keeps the digest of every action as prepared, admits only the next action and only unchanged, collects one result
// per action, decides after each result whether the batch goes on, and summarises it at the end. It belongs to one
// agent context on the agent runtime thread. Refusals hand the caller's records back with a one-byte code and leave
// the batch as it was; recording a result is all or nothing.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "nomvel/agentic/observation/semantic_settle_coordinator.hpp"

namespace nomvel::agentic::observation {

inline constexpr std::size_t kMaxBatchActions = 8;

enum class BatchCode : std::uint8_t {
  OtherBatch = 0,
  OutOfOrder = 1,
  ActionChanged = 2,
  OutcomeDiffers = 3,
  SettleDiffers = 4,
  ResultRecorded = 5,
  OutcomeOlder = 6,
  Stopped = 7,
  AllRecorded = 8,
  Unfinished = 9,
  BadCount = 12,
  NextAction = 13,
};

// The batch's stop status while it may go on.
inline constexpr std::uint8_t kBatchRunning = 4;
// An outcome kind that stops the batch for good (the page asked for a person, for example) with status 0.
inline constexpr std::uint8_t kOutcomeKindHandOver = 7;

// What a prepared batch gives its result record: the `prepared_action_digest` of each action in batch order, and
// the numbers every action of the batch carries.
struct PreparedBatchFacts {
  std::span<const ActionDigest> digests;
  PageContextKey page{};
  std::uint64_t action_number = 0;
  std::uint64_t invocation = 0;
  std::uint64_t generation = 0;
  wires::ActionEffect effect = wires::ActionEffect::Read;
};

// The controller's record of one prepared action as it is presented to the batch.
struct BatchAction {
  ActionIdentity identity;  // its digest recomputed from the action as it is now
  std::uint64_t action_number = 0;
  std::uint64_t invocation = 0;
  std::uint64_t generation = 0;
  std::uint8_t position = 0;  // 1-based
  wires::ActionEffect effect = wires::ActionEffect::Read;
};

struct OutcomePart {
  std::uint64_t result_id = 0;
  std::uint64_t instant = 0;
  std::uint8_t kind = 0;  // 0..12
  bool first_mark = false;
  std::optional<std::uint8_t> second_mark{};
  PageContextKey page{};  // the page context after the action
  friend bool operator==(const OutcomePart&, const OutcomePart&) = default;
};

// The settle record an outcome brings with it.
struct OutcomeSettle {
  SettleEntry entry;
  wires::ActionEffect effect = wires::ActionEffect::Read;
  std::uint8_t kind = 0;
  bool flagged = false;
  friend bool operator==(const OutcomeSettle&, const OutcomeSettle&) = default;
};

struct BatchOutcome {
  std::uint8_t position = 0;
  ActionDigest digest{};
  OutcomePart part{};
  std::optional<OutcomeSettle> settle{};
  friend bool operator==(const BatchOutcome&, const BatchOutcome&) = default;
};

struct BatchResultEntry {
  std::uint64_t first_id = 0;
  std::uint64_t second_id = 0;
  std::uint64_t wait_id = 0;
  std::uint64_t started_at = 0;
  std::uint64_t settled_at = 0;
  OutcomePart part{};
  std::uint8_t position = 0;
  std::uint8_t kind = 0;
  std::uint8_t mark = 9;  // the second mark when the first is set, else 9
  friend bool operator==(const BatchResultEntry&, const BatchResultEntry&) = default;
};

struct ActionBatchResult {
  std::vector<ActionDigest> digests{};
  PageContextKey page{};
  std::optional<OutcomePart> latest{};
  std::uint64_t action_number = 0;
  std::uint64_t invocation = 0;
  std::uint64_t generation = 0;
  std::vector<BatchResultEntry> results{};
  std::uint8_t done = 0;
  std::uint8_t count = 0;
  wires::ActionEffect effect = wires::ActionEffect::Read;
  std::uint8_t status = kBatchRunning;
};

// Refused with 12 unless the batch holds 1..8 actions.
std::expected<ActionBatchResult, BatchCode> begin_action_batch(const PreparedBatchFacts& batch);

// 13 for the expected next action, unchanged since the batch began; otherwise the refusing code.
BatchCode check_batch_action(const ActionBatchResult& batch, const BatchAction& action);

struct BatchContinue {
  std::uint8_t next_position = 0;
};
struct BatchStopped {
  std::uint8_t status = 0;
};
struct BatchComplete {};
struct OutcomeRefusal {
  BatchOutcome outcome;
  BatchCode code;
};
using BatchStep = std::variant<BatchContinue, BatchStopped, BatchComplete, OutcomeRefusal>;
BatchStep record_batch_outcome(ActionBatchResult& batch, const BatchAction& action, BatchOutcome outcome);

// Whether a settle entry was taken for exactly this action: its target as it ran, its number, kind and digest.
bool settle_entry_matches_action(const SettleEntry& entry, const BatchAction& action);

// What the controller hands over once the next action settled.
struct SettleResult {
  wires::ActionEffect effect = wires::ActionEffect::Read;
  ActionDigest digest{};
  bool ready = false;
  std::uint8_t settle_class = 0;
  std::uint8_t expected_class = 0;
  std::uint64_t result_id = 0;
  std::optional<SettleEntry> entry{};
  friend bool operator==(const SettleResult&, const SettleResult&) = default;
};

// The verification code a settled action without a settle entry carries.
inline constexpr std::uint8_t kNoSettleEvidence = 31;

// The settle class a verification code stands for.
std::uint8_t settle_class_of_code(std::uint8_t verification_code);
// The category of settle classes 0..18; none beyond.
std::optional<std::uint8_t> settle_class_category(std::uint8_t settle_class);

struct SettledAction {
  SettleResult result{};
  bool settled_after_start = false;
  std::uint64_t settle_millis = 0;
  std::uint8_t verification_code = kNoSettleEvidence;
  std::uint64_t evidence_start = 0;
  std::uint64_t evidence_at = 0;
  std::uint64_t action_number = 0;
  std::vector<ActionDigest> digests{};
  std::uint8_t done = 0;
  std::uint8_t count = 0;
  std::uint8_t position = 0;
  wires::ActionEffect effect = wires::ActionEffect::Read;
  std::uint8_t category = 0;
};
struct SettleResultRefusal {
  SettleResult result;
  BatchCode code;
};
std::expected<SettledAction, SettleResultRefusal> settle_batch_action(const ActionBatchResult& batch,
                                                                      const BatchAction& action, SettleResult result);

inline constexpr std::uint8_t kBatchCompleted = 4;
inline constexpr std::uint8_t kBatchEndedEarly = 5;

struct BatchSummary {
  std::uint8_t completion = kBatchCompleted;
  std::uint8_t stop_status = 0;
  OutcomePart latest{};
  std::uint8_t done = 0;
  std::uint8_t not_run = 0;
  std::uint8_t count = 0;
  wires::ActionEffect effect = wires::ActionEffect::Read;
  std::uint64_t action_number = 0;
  friend bool operator==(const BatchSummary&, const BatchSummary&) = default;
};
// 9 for a running batch with actions left, 12 when no outcome was ever recorded.
std::expected<BatchSummary, BatchCode> finish_action_batch(const ActionBatchResult& batch);

}  // namespace nomvel::agentic::observation
