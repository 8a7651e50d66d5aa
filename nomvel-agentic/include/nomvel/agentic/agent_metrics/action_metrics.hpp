#pragma once
// Every batch of page actions of a run, beside the run metrics: each batch checked whole against its mode, its
// actions' ordinals and timings, and the effect and attempt ids counted before, then counted with its timings in
// histograms. Plain data of the run's controller; every refusal leaves the metrics as they were.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "nomvel/agentic/agent_metrics/run_metrics.hpp"
#include "nomvel/agentic/observation/action_metrics_checks.hpp"

namespace nomvel::agentic::agent_metrics {

using observation::DurationHistogram;

inline constexpr std::size_t kMaxBatchActions = 255;
inline constexpr std::size_t kMaxBatchEffects = observation::kMaxStagedPairs;
inline constexpr std::size_t kBatchActionKinds = 16;

enum class ActionAccountingError : std::uint8_t {
  Authority = 0,
  StartState = 1,
  ReceiptReplay = 2,
  Replay = 3,       // an effect or attempt id counted before or repeated in the batch, or more than 8 effects
  ActionLimit = 4,  // the run's action limit would be crossed
  Capacity = 5,
  Overflow = 6,
  Inconsistent = 7,
  Accepted = 8,
};
std::string_view to_string(ActionAccountingError error);

// One action's timing: start s and end t, the settle window a to b, a signal count v and the instant d its effect
// was first seen; all milliseconds.
struct ActionTiming {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::uint64_t window_start = 0;
  std::uint64_t window_end = 0;
  std::uint16_t signals = 0;
  std::uint64_t effect_seen = 0;
};

struct BatchAction {
  std::uint8_t ordinal = 0;
  bool final = false;
  std::uint8_t context_byte = 0;
  ContextKey context{};
  std::uint8_t kind = 0;
  std::optional<std::uint64_t> effect_id;
  std::uint64_t attempt_id = 0;
  ActionTiming timing;
};

struct BatchFinalPart {
  std::uint8_t ordinal = 0;
  std::uint8_t kind = 0;
  std::uint8_t context_byte = 0;
  ContextKey context{};
  std::optional<std::uint64_t> effect_id;
  std::uint64_t attempt_id = 0;
  std::optional<ActionTiming> timing;  // needed when it carries an effect
};

struct ActionBatch {
  RunIdentity run{};
  std::uint64_t receipt = 0;
  std::uint8_t context_byte = 0;
  ContextKey context{};
  std::uint8_t mode = 0;  // `observation::kBatchSingle`, `kBatchGrouped` or a mode that ends in a final part
  std::uint8_t size = 0;  // 1-8
  std::uint8_t kind = 0;
  std::uint8_t extra = 0;         // a grouped batch's further targets
  std::uint8_t next_ordinal = 0;  // where a final part stands
  std::vector<BatchAction> actions;
  std::optional<BatchFinalPart> final_part;
};

// The histograms every counted timing goes into.
enum ActionHistogram : std::size_t { kDuration, kWindowStart, kWindowEnd, kEffectSeen, kActionHistograms };

// What a batch adds to; a batch is counted on a copy, stored only once the whole batch passed.
struct ActionCounts {
  std::uint32_t actions = 0;
  std::uint32_t batches = 0;
  std::array<std::uint32_t, 3> batches_by_mode{};  // single, grouped, final
  std::array<std::uint32_t, kBatchActionKinds> by_kind{};
  std::uint32_t final_parts = 0;
  std::uint32_t final_effects = 0;
  std::uint32_t final_without_effect = 0;
  std::uint32_t seen_before_start = 0;
  std::array<DurationHistogram, kActionHistograms> histograms{};
  std::uint32_t signal_count = 0;
  std::uint64_t signal_total = 0;
  std::uint64_t signal_maximum = 0;
  // The last accepted batch.
  std::uint64_t last_receipt = 0;
  std::uint8_t last_mode = 0;
  std::uint8_t last_size = 0;
  friend bool operator==(const ActionCounts&, const ActionCounts&) = default;
};

struct ActionMetrics {
  RunIdentity run{};
  std::uint64_t epoch = 0;
  std::vector<std::uint64_t> receipts;  // sorted
  std::vector<std::uint64_t> effects;   // sorted
  std::vector<std::uint64_t> attempts;  // sorted
  std::vector<ContextKey> grants;       // sorted
  std::uint32_t action_limit = 0;
  ActionCounts counts;
  friend bool operator==(const ActionMetrics&, const ActionMetrics&) = default;
};

std::expected<ActionMetrics, ActionAccountingError> open_action_metrics(
    const MetricsManifest& manifest, const agent_supervisor::AgentSupervisor& supervisor);
// The batch counted whole, or its refusal with nothing counted.
ActionAccountingError check_preflight_replay(ActionMetrics& metrics, const ActionBatch& batch);
// A step's page actions as the controller reports them.
inline ActionAccountingError accept_step_metrics(ActionMetrics& metrics, const ActionBatch& batch) {
  return check_preflight_replay(metrics, batch);
}

}  // namespace nomvel::agentic::agent_metrics
