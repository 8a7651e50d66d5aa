#include "nomvel/agentic/observation/semantic_action_batch_result.hpp"

#include <algorithm>
#include <array>
#include <utility>

namespace nomvel::agentic::observation {

namespace {

constexpr std::uint8_t kBatchStoppedByKind = 1;
constexpr std::uint8_t kBatchPageMoved = 2;

constexpr std::array<std::uint8_t, 19> kSettleClassCategories = {1, 1, 1, 2, 1, 3, 0, 0, 3, 3,
                                                                 1, 1, 1, 1, 0, 0, 1, 0, 0};

std::uint8_t batch_next_position(std::uint8_t done) { return done == 255 ? done : static_cast<std::uint8_t>(done + 1); }

// Whether the evidence instants of a settled entry fit the code its verification gave.
bool batch_evidence_fits(const SettleEntry& entry) {
  const auto& evidence = entry.evidence;
  if (evidence.window_start != entry.started_at || !entry.settled_at) return false;
  switch (evidence.code) {
    case 21:
      return evidence.observed_at < *entry.settled_at;
    case 22:
      return evidence.observed_at > entry.deadline;
    default:
      return evidence.observed_at >= *entry.settled_at && evidence.observed_at <= entry.deadline;
  }
}

}  // namespace

std::expected<ActionBatchResult, BatchCode> begin_action_batch(const PreparedBatchFacts& batch) {
  if (batch.digests.empty() || batch.digests.size() > kMaxBatchActions) return std::unexpected(BatchCode::BadCount);
  ActionBatchResult result;
  result.digests.assign(batch.digests.begin(), batch.digests.end());
  result.page = batch.page;
  result.action_number = batch.action_number;
  result.invocation = batch.invocation;
  result.generation = batch.generation;
  result.results.reserve(batch.digests.size());
  result.count = static_cast<std::uint8_t>(batch.digests.size());
  result.effect = batch.effect;
  return result;
}

BatchCode check_batch_action(const ActionBatchResult& batch, const BatchAction& action) {
  if (batch.done == batch.count) return BatchCode::AllRecorded;
  if (batch.status != kBatchRunning) return BatchCode::Stopped;
  if (action.action_number != batch.action_number || action.invocation != batch.invocation ||
      action.generation != batch.generation || action.effect != batch.effect) {
    return BatchCode::OtherBatch;
  }
  if (action.position != batch_next_position(batch.done)) return BatchCode::OutOfOrder;
  if (action.identity.digest != batch.digests[batch.done]) return BatchCode::ActionChanged;
  return BatchCode::NextAction;
}

bool settle_entry_matches_action(const SettleEntry& entry, const BatchAction& action) {
  return entry.action == action.identity;
}

BatchStep record_batch_outcome(ActionBatchResult& batch, const BatchAction& action, BatchOutcome outcome) {
  const auto refuse = [&](BatchCode code) { return OutcomeRefusal{std::move(outcome), code}; };
  if (const auto code = check_batch_action(batch, action); code != BatchCode::NextAction) return refuse(code);
  if (outcome.position != batch_next_position(batch.done)) return refuse(BatchCode::OutOfOrder);
  if (outcome.position != action.position || outcome.digest != action.identity.digest) {
    return refuse(BatchCode::OutcomeDiffers);
  }
  const auto& part = outcome.part;
  if (std::ranges::any_of(batch.results, [&](const BatchResultEntry& r) { return r.part.result_id == part.result_id; })) {
    return refuse(BatchCode::ResultRecorded);
  }
  if (!batch.results.empty() && part.instant < batch.results.back().part.instant) return refuse(BatchCode::OutcomeOlder);
  if (part.kind == kOutcomeKindHandOver && !(part.first_mark && part.second_mark)) {
    return refuse(BatchCode::OutcomeDiffers);
  }
  if (!outcome.settle) return refuse(BatchCode::SettleDiffers);
  const auto& settle = *outcome.settle;
  const auto& entry = settle.entry;
  if (entry.status != SettleCode::QuietMet || !entry.settled_at || *entry.settled_at < entry.started_at ||
      settle.effect != batch.effect || entry.first_id != part.result_id || entry.wait_id != part.result_id ||
      settle.kind != part.kind || settle.flagged || !settle_entry_matches_action(entry, action)) {
    return refuse(BatchCode::SettleDiffers);
  }

  batch.results.push_back(BatchResultEntry{
      .first_id = entry.first_id,
      .second_id = entry.second_id,
      .wait_id = entry.wait_id,
      .started_at = entry.started_at,
      .settled_at = *entry.settled_at,
      .part = part,
      .position = action.position,
      .kind = part.kind,
      .mark = part.first_mark && part.second_mark ? *part.second_mark : std::uint8_t{9},
  });
  batch.latest = part;
  batch.done = batch_next_position(batch.done);

  if (batch.done < batch.count) {
    if (part.kind == 0 || part.kind == 1 || part.kind == 8) {
      batch.status = kBatchStoppedByKind;
    } else if (part.kind == kOutcomeKindHandOver) {
      batch.status = 0;
    } else if (part.page == batch.page && !(part.first_mark && part.second_mark == 1)) {
      batch.status = kBatchRunning;
    } else {
      batch.status = kBatchPageMoved;
    }
  }
  if (batch.done == batch.count) return BatchComplete{};
  if (batch.status == kBatchRunning) return BatchContinue{batch_next_position(batch.done)};
  return BatchStopped{batch.status};
}

std::uint8_t settle_class_of_code(std::uint8_t code) {
  if (code <= 16 || code == 18) return code;
  switch (code) {
    case 19:
    case 20:
      return 7;
    case 24:
    case 25:
      return 0;
    case 26:
      return 1;
    case 27:
      return 3;
    case 29:
      return 15;
    default:
      return 13;
  }
}

std::optional<std::uint8_t> settle_class_category(std::uint8_t settle_class) {
  if (settle_class >= kSettleClassCategories.size()) return std::nullopt;
  return kSettleClassCategories[settle_class];
}

std::expected<SettledAction, SettleResultRefusal> settle_batch_action(const ActionBatchResult& batch,
                                                                      const BatchAction& action, SettleResult result) {
  const auto refuse = [&](BatchCode code) { return std::unexpected(SettleResultRefusal{std::move(result), code}); };
  if (const auto code = check_batch_action(batch, action); code != BatchCode::NextAction) return refuse(code);
  const auto recorded = std::ranges::any_of(
      batch.results, [&](const BatchResultEntry& r) { return r.part.result_id == result.result_id; });
  const auto category = settle_class_category(result.settle_class);
  if (result.effect != action.effect || result.digest != action.identity.digest || !result.ready ||
      result.settle_class != result.expected_class || recorded || !category) {
    return refuse(BatchCode::SettleDiffers);
  }
  SettledAction settled;
  if (result.entry) {
    const auto& entry = *result.entry;
    if (!entry.evidence.marked || entry.status == SettleCode::Waiting || !entry.settled_at ||
        *entry.settled_at < entry.started_at || entry.wait_id != result.result_id ||
        !settle_entry_matches_action(entry, action) ||
        settle_class_of_code(entry.evidence.code) != result.settle_class || !batch_evidence_fits(entry)) {
      return refuse(BatchCode::SettleDiffers);
    }
    settled.settled_after_start = *entry.settled_at > entry.started_at;
    settled.settle_millis = *entry.settled_at - entry.started_at;
    settled.verification_code = entry.evidence.code;
    settled.evidence_start = entry.evidence.window_start;
    settled.evidence_at = entry.evidence.observed_at;
  }
  settled.action_number = batch.action_number;
  settled.digests = batch.digests;
  settled.done = batch.done;
  settled.count = batch.count;
  settled.position = action.position;
  settled.effect = action.effect;
  settled.category = *category;
  settled.result = std::move(result);
  return settled;
}

std::expected<BatchSummary, BatchCode> finish_action_batch(const ActionBatchResult& batch) {
  if (batch.done < batch.count && batch.status == kBatchRunning) return std::unexpected(BatchCode::Unfinished);
  if (!batch.latest) return std::unexpected(BatchCode::BadCount);
  const bool complete = batch.done == batch.count;
  return BatchSummary{.completion = complete ? kBatchCompleted : kBatchEndedEarly,
                      .stop_status = complete ? std::uint8_t{0} : batch.status,
                      .latest = *batch.latest,
                      .done = batch.done,
                      .not_run = static_cast<std::uint8_t>(batch.count - batch.done),
                      .count = batch.count,
                      .effect = batch.effect,
                      .action_number = batch.action_number};
}

}  // namespace nomvel::agentic::observation
