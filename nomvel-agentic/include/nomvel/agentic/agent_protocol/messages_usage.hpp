#pragma once
// The Messages form reports its usage at the start, in every delta and (as the reader assembles it) at the end. The
// numbers are never taken on trust: counters only grow, thinking stays within output, and no sum overflows.

#include <cstdint>
#include <expected>
#include <optional>

#include "nomvel/agentic/agent_protocol/stream_fault.hpp"

namespace nomvel::agentic::agent_protocol {

// While the stream runs, input is the uncached input; in the final record it is the total input.
struct MessageUsage {
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::uint64_t cache_creation_input_tokens = 0;
  std::uint64_t cache_read_input_tokens = 0;
  std::uint64_t thinking_tokens = 0;
  friend bool operator==(const MessageUsage&, const MessageUsage&) = default;
};

// The counts of one "message_delta": output always, the others when given.
struct MessageUsageDelta {
  std::uint64_t output_tokens = 0;
  std::optional<std::uint64_t> input_tokens{};
  std::optional<std::uint64_t> cache_creation_input_tokens{};
  std::optional<std::uint64_t> cache_read_input_tokens{};
  std::optional<std::uint64_t> thinking_tokens{};
};

// `Usage` unless the sums fit and thinking is within output.
std::expected<MessageUsage, StreamFault> check_message_start_usage(std::uint64_t input_tokens,
                                                                   std::uint64_t output_tokens,
                                                                   std::uint64_t cache_creation_input_tokens,
                                                                   std::uint64_t cache_read_input_tokens,
                                                                   std::optional<std::uint64_t> thinking_tokens);

// `Usage` when a given count is below the running one or the updated sums do not hold; the record is then left as
// it may have been partly updated, and the reader stops.
std::expected<void, StreamFault> merge_message_delta_usage(MessageUsage& running, const MessageUsageDelta& delta);

// The final record: input is input plus both cache counters.
std::expected<MessageUsage, StreamFault> finalize_message_usage(const MessageUsage& running);

}  // namespace nomvel::agentic::agent_protocol
