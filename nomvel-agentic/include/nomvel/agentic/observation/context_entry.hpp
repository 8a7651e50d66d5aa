#pragma once
// One agent context's entry as the run's context registry keeps it, the join the controller presents for it, and the
// four checks and changes every registry operation is made of: the join check, the exchange check, the status word
// and the generation advance.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

namespace nomvel::agentic::observation {

using ContextId128 = std::array<std::uint8_t, 16>;  // big-endian, so bytewise order is numeric order

// Lifecycle refusals of an entry; 12 is success.
enum class TransitionError : std::uint8_t {
  StaleJoin = 0,
  OperationMismatch = 1,
  OperationInFlight = 2,
  InvalidLifecycle = 3,
  InvalidKind = 4,
  CapabilityUnavailable = 5,
  MustBeHidden = 6,
  HumanControlActive = 7,
  HumanControlRequired = 8,
  RunCancelled = 9,
  GenerationExhausted = 10,
  Terminal = 11,
};
inline constexpr std::uint8_t kTransitionSuccess = 12;
std::string_view to_string(TransitionError error);

// The values of the 0-13 range an entry takes; those below 3 are terminal, and of them only `Closed` is reached.
enum class ContextLifecycle : std::uint8_t {
  Closed = 0,
  Starting = 3,
  Ready = 4,
  Suspended = 8,
  Closing = 10,
  Errored = 13
};
constexpr bool is_terminal(ContextLifecycle lifecycle) { return static_cast<std::uint8_t>(lifecycle) < 3; }

// The exchange kinds a confirmation answers, and what a join expects beside them.
inline constexpr std::uint8_t kExchangeStart = 0;
inline constexpr std::uint8_t kExpectsOperation = 1;
inline constexpr std::uint8_t kExchangeClose = 9;
// The exchange summary of the status word when no exchange is pending and no operation is in flight.
inline constexpr std::uint8_t kExchangeSummaryIdle = 12;
// The saved human-control value that means nothing is saved.
inline constexpr std::uint8_t kNothingSaved = 2;

// What the supervisor asks for when it schedules a context: three identifiers, 16 further identity bytes and a kind.
struct ContextRequest {
  ContextId128 context_id{};
  ContextId128 authority{};
  ContextId128 key{};
  std::array<std::uint8_t, 16> identity{};
  std::uint8_t kind = 0;
  friend bool operator==(const ContextRequest&, const ContextRequest&) = default;
};

enum class OperationSlot : std::uint8_t { Queued, Idle, InFlight };

struct ContextExchange {
  std::uint8_t kind = kExchangeStart;  // kExchangeStart or kExchangeClose
  std::uint64_t token = 0;
  friend bool operator==(const ContextExchange&, const ContextExchange&) = default;
};

struct ContextEntry {
  OperationSlot slot = OperationSlot::Queued;
  std::uint64_t operation = 0;  // meaningful while the slot is in flight
  ContextRequest request;
  std::uint8_t capability = 0;  // bit 0: operations, bit 1: attention
  std::uint8_t kind = 0;        // as given at enqueue
  std::optional<ContextExchange> exchange;
  std::array<std::uint64_t, 4> generations{};
  std::uint8_t saved_human_control = kNothingSaved;
  bool saved_companion = false;
  bool held = false;
  bool human_control = false;
  bool attention = false;
  bool started = false;
  bool run_cancelled = false;
  ContextLifecycle lifecycle = ContextLifecycle::Starting;
  bool executing = false;
  friend bool operator==(const ContextEntry&, const ContextEntry&) = default;
};

// The snapshot an operation hands back and the proof the controller presents on its next call for the context.
struct ContextJoin {
  ContextId128 context_id{};
  ContextId128 authority{};
  ContextId128 key{};
  std::uint8_t kind = 0;
  std::array<std::uint64_t, 4> generations{};
  std::uint64_t token = 0;  // the pending exchange's token, or the operation id
  std::uint8_t expects = kExchangeStart;
  friend bool operator==(const ContextJoin&, const ContextJoin&) = default;
};

// The join as the entry stands now, expecting `expects`.
ContextJoin join_of(const ContextEntry& entry, std::uint8_t expects);

// The join's identity, kind and fourth generation equal the entry's, or `StaleJoin`.
std::expected<void, TransitionError> context_join_matches(const ContextEntry& entry, const ContextJoin& join);
// The join check; then the join must expect `expected_kind` and the entry hold a pending exchange of that kind with the
// join's token, or `OperationMismatch`.
std::expected<void, TransitionError> context_exchange_matches(const ContextEntry& entry, const ContextJoin& join,
                                                              std::uint8_t expected_kind);
// Low to high: held, human control, attention, started, run cancelled, exchange summary, lifecycle.
std::array<std::uint8_t, 7> context_status_word(const ContextEntry& entry);
// g1 += a, g2 += 1, g3 += 1, g4 += b, or, when any would overflow, nothing added and the entry `Errored` with its held
// flag, attention, operation slot and exchange cleared and the human-control pair reset: `GenerationExhausted`.
std::expected<void, TransitionError> advance_context_generations(ContextEntry& entry, std::uint64_t a, std::uint64_t b);

// The entry `Errored` with held flag, attention and operation slot cleared and the human-control pair reset.
void make_errored(ContextEntry& entry);

}  // namespace nomvel::agentic::observation
