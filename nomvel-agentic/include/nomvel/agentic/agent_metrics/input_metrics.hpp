#pragma once
// How the provider's input tokens of every settled model call of a run were counted, beside the run metrics: each
// call checked against the rule of its counting mode and against the run's and its context's call limits, counted
// once by its receipt. Plain data of the run's controller; every refusal leaves the metrics as they were.

#include <array>
#include <cstdint>
#include <expected>
#include <string_view>
#include <vector>

#include "nomvel/agentic/agent_metrics/run_metrics.hpp"

namespace nomvel::agentic::agent_metrics {

inline constexpr std::uint32_t kMaxReportedInputTokens = 3'145'728;
inline constexpr std::size_t kInputModeGroups = 7;
inline constexpr std::uint8_t kCacheAbsent = 4;

enum class InputAccountingError : std::uint8_t {
  Authority = 0,
  StartState = 1,
  ReceiptReplay = 2,
  Budget = 3,
  Invariant = 4,
  Capacity = 5,
  Overflow = 6,
  Accepted = 7,
};
std::string_view to_string(InputAccountingError error);

struct InputBudget {
  ContextKey key{};
  std::uint64_t grant_value = 0;
  std::uint32_t calls = 0;
  std::uint32_t call_limit = 0;
  std::array<std::uint8_t, 8> spare{};
  friend bool operator==(const InputBudget&, const InputBudget&) = default;
};

// Where a mode group's sums stand.
enum InputSum : std::size_t { kSumReported, kSumCounted, kSumP0, kSumP1, kSumP2, kSumM, kSumD, kSumT, kSumX, kSumY };
struct InputModeGroup {
  std::uint32_t calls = 0;
  std::array<std::uint64_t, 10> sums{};
  friend bool operator==(const InputModeGroup&, const InputModeGroup&) = default;
};

struct InputMetrics {
  RunIdentity run{};
  std::uint64_t epoch = 0;
  std::vector<std::uint64_t> receipts;  // sorted
  std::vector<InputBudget> budgets;     // sorted by key
  std::uint32_t calls = 0;
  std::uint32_t call_limit = 0;
  std::uint64_t input_tokens = 0;
  std::uint64_t counted_tokens = 0;
  // Modes 0-5 each have their group; 6 and above share the last.
  std::array<InputModeGroup, kInputModeGroups> groups{};
  // The 16-bit counts C, E and F summed per group, three to a group.
  std::array<std::uint64_t, 32> further_sums{};
  friend bool operator==(const InputMetrics&, const InputMetrics&) = default;
};

struct CacheMeasure {
  std::uint32_t value = 0;
  std::uint8_t cache_class = kCacheAbsent;
  bool present() const { return cache_class != kCacheAbsent; }
};

// One settled call as its provider counted it. `packed` holds P0 in its low 32 bits, P1 in bits 32-47 and P2 in
// bits 48-63.
struct InputReport {
  RunIdentity run{};
  ContextKey context{};
  std::uint64_t receipt = 0;
  std::uint32_t reported = 0;  // h
  std::uint64_t packed = 0;    // P
  std::uint32_t m = 0;
  std::uint32_t d = 0;
  std::uint32_t t = 0;
  std::uint16_t c = 0;
  std::uint16_t e = 0;
  std::uint16_t f = 0;
  std::uint8_t mode = 0;
  std::uint8_t spare = 0;
  CacheMeasure x;
  CacheMeasure y;
};

std::expected<InputMetrics, InputAccountingError> open_input_metrics(
    const MetricsManifest& manifest, const agent_supervisor::AgentSupervisor& supervisor);
InputAccountingError account_model_input(InputMetrics& metrics, const InputReport& report);

}  // namespace nomvel::agentic::agent_metrics
