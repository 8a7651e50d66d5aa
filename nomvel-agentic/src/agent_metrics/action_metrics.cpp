/*
 * Accounts for batches of actions in a run, refusing a receipt, effect or attempt id that was
 * already counted. open_action_metrics sets up the empty record, and check_preflight_replay then
 * judges each batch and, on acceptance, also records it. Counts are raised on a copy and ids
 * gathered in staging, so a refusal at any step leaves the metrics as they were. The receipt,
 * effect and attempt lists must stay sorted, because lookups are binary searches.
 */
#include "nomvel/agentic/agent_metrics/action_metrics.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <new>

namespace nomvel::agentic::agent_metrics {

namespace {

using AE = ActionAccountingError;
namespace obs = observation;

constexpr std::uint32_t kMax32 = std::numeric_limits<std::uint32_t>::max();

// Refuses at the maximum instead of wrapping to zero; callers turn that into Overflow.
bool raise(std::uint32_t& counter) {
  if (counter == kMax32) return false;
  counter += 1;
  return true;
}

// Carries a check result over by number, so the values of the observation checks and of
// ActionAccountingError must agree.
AE code_of(std::uint8_t check) { return static_cast<AE>(check); }

// The timing's own order: the end not before the start, the settle window as long as the action and not ending
// before it started, which would make its measure from the start wrap around.
bool timing_holds(const ActionTiming& t) {
  // An action from 100 to 130 with a window from 110 to 140 holds. A window from 60 to 90 is just
  // as long but ends before 100 and fails. Order is tested before the lengths are subtracted.
  return t.end >= t.start && t.window_end >= t.window_start && t.window_end - t.window_start == t.end - t.start &&
         t.window_end >= t.start;
}

// May stop with some histograms and counters already raised, so it must be given a working copy,
// as check_preflight_replay does.
AE count_timing(ActionCounts& counts, const ActionTiming& t) {
  auto& h = counts.histograms;
  // The first three histograms take the duration, the window start as it stands, and the window
  // end measured from the start. For 100 to 130 with a window from 110 to 140 these are 30, 110
  // and 40.
  const std::uint64_t values[] = {t.end - t.start, t.window_start, t.window_end - t.start};
  for (std::size_t i = 0; i < std::size(values); ++i) {
    const auto recorded = obs::record_in_histogram(h[i], values[i]);
    if (!recorded) return code_of(recorded.error());
    h[i] = *recorded;
  }
  if (!raise(counts.signal_count) || t.signals > std::numeric_limits<std::uint64_t>::max() - counts.signal_total) {
    return AE::Overflow;
  }
  counts.signal_total += t.signals;
  counts.signal_maximum = std::max<std::uint64_t>(counts.signal_maximum, t.signals);
  // An effect seen at 125 for a start of 100 is recorded as 25. One seen at 95 has no distance to
  // record and is only counted.
  if (t.effect_seen >= t.start) {
    const auto recorded = obs::record_in_histogram(h[kEffectSeen], t.effect_seen - t.start);
    if (!recorded) return code_of(recorded.error());
    h[kEffectSeen] = *recorded;
  } else if (!raise(counts.seen_before_start)) {
    return AE::Overflow;
  }
  return AE::Accepted;
}

bool attempt_free(const ActionMetrics& metrics, const obs::ReplayStaging& staging, std::uint64_t attempt) {
  // Only the first count slots of the staging array are filled, so the search must end there.
  const auto staged = staging.attempts.begin() + static_cast<std::ptrdiff_t>(staging.count);
  return !std::ranges::binary_search(metrics.attempts, attempt) &&
         std::find(staging.attempts.begin(), staged, attempt) == staged;
}

// The ids of one action or final part: a pair staged when it carries an effect, its attempt alone otherwise.
AE stage_ids(const ActionMetrics& metrics, obs::ReplayStaging& staging, std::array<std::uint64_t, 256>& lone_attempts,
             std::size_t& lone_count, const std::optional<std::uint64_t>& effect, std::uint64_t attempt) {
  const auto lone_end = lone_attempts.begin() + static_cast<std::ptrdiff_t>(lone_count);
  // Attempts without an effect are kept outside the staging, which therefore cannot find them;
  // this test catches a later pair that reuses one.
  if (std::find(lone_attempts.begin(), lone_end, attempt) != lone_end) return AE::Replay;
  if (effect) {
    return code_of(obs::stage_replay_pair(metrics.effects, metrics.attempts, staging, *effect, attempt));
  }
  if (!attempt_free(metrics, staging, attempt)) return AE::Replay;
  lone_attempts[lone_count++] = attempt;
  return AE::Accepted;
}

// Inserts at the sorted place. Staging has already ruled out duplicates, so finding one means the
// metrics contradict themselves, and the process aborts rather than count it twice.
void insert_new(std::vector<std::uint64_t>& ids, std::uint64_t id, const char* fault) {
  const auto at = std::ranges::lower_bound(ids, id);
  if (at != ids.end() && *at == id) {
    std::fprintf(stderr, "%s\n", fault);
    std::abort();
  }
  ids.insert(at, id);
}

bool batch_shape_holds(const ActionBatch& b) {
  const std::size_t n = b.actions.size();
  if (n > kMaxBatchActions || b.size < 1 || b.size > kMaxBatchEffects) return false;
  // With 3 actions, a single batch has size 3, and a grouped one with 2 extra has size 5. Any
  // other mode needs a final part at ordinal 4 and a size of at least 4; there the final part
  // takes one of the batch's action places, hence the strict limit on n.
  switch (b.mode) {
    case obs::kBatchSingle:
      return b.size == n && !b.final_part;
    case obs::kBatchGrouped:
      return n >= 1 && b.extra > 0 && b.size == n + b.extra && !b.final_part;
    default:
      return n < kMaxBatchActions && b.final_part && b.next_ordinal == n + 1 && b.size >= b.next_ordinal &&
             obs::action_kind_mode(b.kind) == b.mode;
  }
}

std::size_t mode_counter(std::uint8_t mode) {
  return mode == obs::kBatchSingle ? 0 : mode == obs::kBatchGrouped ? 1 : 2;
}

}  // namespace

std::string_view to_string(ActionAccountingError error) {
  switch (error) {
    case AE::Authority:
      return "Authority";
    case AE::StartState:
      return "StartState";
    case AE::ReceiptReplay:
      return "ReceiptReplay";
    case AE::Replay:
      return "Replay";
    case AE::ActionLimit:
      return "ActionLimit";
    case AE::Capacity:
      return "Capacity";
    case AE::Overflow:
      return "Overflow";
    case AE::Inconsistent:
      return "Inconsistent";
    case AE::Accepted:
      return "Accepted";
  }
  return "Unknown";
}

std::expected<ActionMetrics, ActionAccountingError> open_action_metrics(
    const MetricsManifest& manifest, const agent_supervisor::AgentSupervisor& supervisor) {
  if (const auto refused = check_metrics_opening(manifest, supervisor)) {
    return std::unexpected(opening_refusal(*refused, AE::Inconsistent));
  }
  ActionMetrics metrics;
  try {
    // Reserving inside the try is what lets the loop below append without allocating.
    metrics.grants.reserve(manifest.grants.size());
  } catch (const std::bad_alloc&) {
    return std::unexpected(AE::Capacity);
  }
  for (const RunGrant& grant : manifest.grants) metrics.grants.push_back(grant.key);
  std::ranges::sort(metrics.grants);
  metrics.run = manifest.run;
  metrics.epoch = supervisor.epoch;
  metrics.action_limit = manifest.operation_limit;
  return metrics;
}

ActionAccountingError check_preflight_replay(ActionMetrics& metrics, const ActionBatch& batch) {
  if (batch.run != metrics.run) return AE::Authority;
  if (std::ranges::binary_search(metrics.receipts, batch.receipt)) return AE::ReceiptReplay;
  // Asked before the batch's shape, which could not hold with more than eight anyway, so that too many effects are
  // told as what they are.
  const auto carries_effect = [](const auto& action) { return action.effect_id.has_value(); };
  if (std::ranges::count_if(batch.actions, carries_effect) + (batch.final_part && batch.final_part->effect_id ? 1 : 0) >
      static_cast<std::ptrdiff_t>(kMaxBatchEffects)) {
    return AE::Replay;
  }
  if (!batch_shape_holds(batch)) return AE::Inconsistent;

  ActionCounts counts = metrics.counts;
  const std::uint64_t batch_actions = batch.actions.size() + (batch.final_part ? 1u : 0u);
  // Checked before the addition, which then cannot wrap. The final part counts as an action: at 8
  // recorded and a limit of 10, one action plus a final part fits, and two plus a final part gives
  // ActionLimit.
  if (batch_actions > kMax32 - counts.actions) return AE::Overflow;
  if (counts.actions + batch_actions > metrics.action_limit) return AE::ActionLimit;
  counts.actions += static_cast<std::uint32_t>(batch_actions);
  if (!raise(counts.batches) || !raise(counts.batches_by_mode[mode_counter(batch.mode)])) return AE::Overflow;

  obs::ReplayStaging staging;
  // Each action or final part adds at most one entry, and the shape check caps them together at
  // kMaxBatchActions, so that limit must not exceed the 256 places here.
  std::array<std::uint64_t, 256> lone_attempts{};
  std::size_t lone_count = 0;
  for (std::size_t i = 0; i < batch.actions.size(); ++i) {
    const BatchAction& action = batch.actions[i];
    // Ordinals count from 1 without gaps in the order given, and every action must share the
    // batch's context. The kind is bounded here because it indexes by_kind below.
    if (action.ordinal != i + 1 || action.final || action.context_byte != batch.context_byte ||
        action.context != batch.context || action.kind >= kBatchActionKinds || !timing_holds(action.timing)) {
      return AE::Inconsistent;
    }
    if (const AE staged = stage_ids(metrics, staging, lone_attempts, lone_count, action.effect_id, action.attempt_id);
        staged != AE::Accepted) {
      return staged;
    }
    if (!raise(counts.by_kind[action.kind])) return AE::Overflow;
    if (const AE timed = count_timing(counts, action.timing); timed != AE::Accepted) return timed;
  }

  std::size_t expected_effects = batch.actions.size();
  if (const auto& part = batch.final_part) {
    if (obs::check_final_action(batch.mode, batch.kind, batch.next_ordinal, {part->ordinal, part->kind}) !=
            obs::kActionCheckAccepted ||
        part->context_byte != batch.context_byte || part->context != batch.context || part->kind >= kBatchActionKinds) {
      return AE::Inconsistent;
    }
    // A final part may go without timing only when it carries no effect, since its timing is read
    // below just in the other case.
    if (part->effect_id && (!part->timing || !timing_holds(*part->timing))) return AE::Inconsistent;
    if (const AE staged = stage_ids(metrics, staging, lone_attempts, lone_count, part->effect_id, part->attempt_id);
        staged != AE::Accepted) {
      return staged;
    }
    if (!raise(counts.final_parts) || !raise(counts.by_kind[part->kind])) return AE::Overflow;
    if (part->effect_id) {
      if (const AE timed = count_timing(counts, *part->timing); timed != AE::Accepted) return timed;
      if (!raise(counts.final_effects)) return AE::Overflow;
      expected_effects += 1;
    } else if (!raise(counts.final_without_effect)) {
      return AE::Overflow;
    }
  }
  // Each ordinary action must have staged an effect; only the final part may do without. Three
  // actions of which one has no effect stage 2 pairs against 3 expected, and the batch is refused.
  if (staging.count != expected_effects) return AE::Inconsistent;

  // All the room is taken before the first id goes in. The inserts below then need no allocation,
  // so running out of memory cannot leave a batch half recorded.
  try {
    metrics.receipts.reserve(metrics.receipts.size() + 1);
    metrics.effects.reserve(metrics.effects.size() + staging.count);
    metrics.attempts.reserve(metrics.attempts.size() + staging.count + lone_count);
  } catch (const std::bad_alloc&) {
    return AE::Capacity;
  }
  metrics.receipts.insert(std::ranges::lower_bound(metrics.receipts, batch.receipt), batch.receipt);
  for (std::size_t i = 0; i < staging.count; ++i) {
    insert_new(metrics.effects, staging.effects[i], "preflight excluded effect replay");
    insert_new(metrics.attempts, staging.attempts[i], "preflight excluded attempt replay");
  }
  for (std::size_t i = 0; i < lone_count; ++i) {
    insert_new(metrics.attempts, lone_attempts[i], "preflight excluded attempt replay");
  }
  counts.last_receipt = batch.receipt;
  counts.last_mode = batch.mode;
  counts.last_size = batch.size;
  metrics.counts = counts;
  return AE::Accepted;
}

}  // namespace nomvel::agentic::agent_metrics
