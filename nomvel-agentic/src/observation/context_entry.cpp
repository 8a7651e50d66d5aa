/*
 * Builds and checks the joins that tie a later message to a context entry, and moves the entry's
 * generation counters forward. A join copies the entry's identity, counters and current token;
 * matching compares it with the entry as it stands by then. Advancing the counters can make
 * earlier joins stale, and running out of numbers puts the entry in the errored lifecycle.
 */
#include "nomvel/agentic/observation/context_entry.hpp"

#include <limits>

namespace nomvel::agentic::observation {

// Names are looked up by position, so their order must follow the enumerators' values; a value
// past the end gives "?".
std::string_view to_string(TransitionError error) {
  static constexpr std::string_view kNames[] = {"StaleJoin",        "OperationMismatch",   "OperationInFlight",
                                                "InvalidLifecycle", "InvalidKind",         "CapabilityUnavailable",
                                                "MustBeHidden",     "HumanControlActive",  "HumanControlRequired",
                                                "RunCancelled",     "GenerationExhausted", "Terminal"};
  const auto at = static_cast<std::size_t>(error);
  return at < std::size(kNames) ? kNames[at] : "?";
}

ContextJoin join_of(const ContextEntry& entry, std::uint8_t expects) {
  ContextJoin join;
  join.context_id = entry.request.context_id;
  join.authority = entry.request.authority;
  join.key = entry.request.key;
  join.kind = entry.request.kind;
  join.generations = entry.generations;
  // An open exchange takes precedence over an operation in flight. With neither, the token keeps
  // its initial value.
  if (entry.exchange) {
    join.token = entry.exchange->token;
  } else if (entry.slot == OperationSlot::InFlight) {
    join.token = entry.operation;
  }
  join.expects = expects;
  return join;
}

// Of the four generations only the last is compared, so a join survives advances that leave that
// one alone.
std::expected<void, TransitionError> context_join_matches(const ContextEntry& entry, const ContextJoin& join) {
  const auto& r = entry.request;
  if (join.context_id != r.context_id || join.authority != r.authority || join.key != r.key || join.kind != r.kind ||
      join.generations[3] != entry.generations[3]) {
    return std::unexpected(TransitionError::StaleJoin);
  }
  return {};
}

std::expected<void, TransitionError> context_exchange_matches(const ContextEntry& entry, const ContextJoin& join,
                                                              std::uint8_t expected_kind) {
  if (auto joined = context_join_matches(entry, join); !joined) return joined;
  // The kind must agree on three sides, the join, the entry and the caller, before the token
  // settles the match.
  if (join.expects == expected_kind && entry.exchange && entry.exchange->kind == expected_kind &&
      entry.exchange->token == join.token) {
    return {};
  }
  return std::unexpected(TransitionError::OperationMismatch);
}

std::array<std::uint8_t, 7> context_status_word(const ContextEntry& entry) {
  std::uint8_t summary = kExchangeSummaryIdle;
  if (entry.exchange) {
    summary = entry.exchange->kind;
  } else if (entry.slot == OperationSlot::InFlight) {
    summary = kExpectsOperation;
  }
  return {entry.held,
          entry.human_control,
          entry.attention,
          entry.started,
          entry.run_cancelled,
          summary,
          static_cast<std::uint8_t>(entry.lifecycle)};
}

// The exchange is left in place here; advance_context_generations clears it separately after
// calling this.
void make_errored(ContextEntry& entry) {
  entry.lifecycle = ContextLifecycle::Errored;
  entry.held = false;
  entry.attention = false;
  if (entry.slot == OperationSlot::InFlight) entry.slot = OperationSlot::Idle;
  entry.operation = 0;
  entry.saved_human_control = kNothingSaved;
  entry.saved_companion = false;
}

std::expected<void, TransitionError> advance_context_generations(ContextEntry& entry, std::uint64_t a,
                                                                 std::uint64_t b) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  auto& g = entry.generations;
  // All four counters are tested before any moves, so a failure never leaves them half advanced.
  // Passing 0 for b keeps existing joins valid, while any other b makes them stale.
  if (g[0] > kMax - a || g[1] == kMax || g[2] == kMax || g[3] > kMax - b) {
    make_errored(entry);
    entry.exchange.reset();
    return std::unexpected(TransitionError::GenerationExhausted);
  }
  g[0] += a;
  g[1] += 1;
  g[2] += 1;
  g[3] += b;
  return {};
}

}  // namespace nomvel::agentic::observation
