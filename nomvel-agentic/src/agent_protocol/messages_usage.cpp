/*
 * Keeps the token counters of a Messages reply consistent from the first report to the closing
 * total. check_message_start_usage builds the running record, merge_message_delta_usage raises it
 * in place as later reports arrive, and finalize_message_usage folds the cache counters into the
 * input count. All three apply the same soundness test and answer StreamFault::Usage when it
 * fails.
 */
#include "nomvel/agentic/agent_protocol/messages_usage.hpp"

#include <limits>

namespace nomvel::agentic::agent_protocol {

namespace {

constexpr std::uint64_t kMessageUsageMax = std::numeric_limits<std::uint64_t>::max();

// Input plus both cache counters, then plus output, each without overflow; thinking within output.
bool message_usage_sound(const MessageUsage& usage) {
  const std::uint64_t caches = usage.cache_creation_input_tokens;
  // Compares with the room left instead of adding first, because an unsigned sum would wrap: with
  // caches at the maximum minus 5, a read count of 6 is refused before any addition.
  if (usage.cache_read_input_tokens > kMessageUsageMax - caches) return false;
  const std::uint64_t both_caches = caches + usage.cache_read_input_tokens;
  if (usage.input_tokens > kMessageUsageMax - both_caches) return false;
  const std::uint64_t input = usage.input_tokens + both_caches;
  return usage.output_tokens <= kMessageUsageMax - input && usage.thinking_tokens <= usage.output_tokens;
}

// A counter may stay or rise but not fall. With 40 kept, an absent value, 40 and 55 pass, while 39
// is refused and leaves 40 in place.
bool grow_message_counter(std::uint64_t& kept, std::optional<std::uint64_t> given) {
  if (!given) return true;
  if (*given < kept) return false;
  kept = *given;
  return true;
}

}  // namespace

std::expected<MessageUsage, StreamFault> check_message_start_usage(std::uint64_t input_tokens,
                                                                   std::uint64_t output_tokens,
                                                                   std::uint64_t cache_creation_input_tokens,
                                                                   std::uint64_t cache_read_input_tokens,
                                                                   std::optional<std::uint64_t> thinking_tokens) {
  const MessageUsage usage{.input_tokens = input_tokens,
                           .output_tokens = output_tokens,
                           .cache_creation_input_tokens = cache_creation_input_tokens,
                           .cache_read_input_tokens = cache_read_input_tokens,
                           .thinking_tokens = thinking_tokens.value_or(0)};
  if (!message_usage_sound(usage)) return std::unexpected(StreamFault::Usage);
  return usage;
}

std::expected<void, StreamFault> merge_message_delta_usage(MessageUsage& running, const MessageUsageDelta& delta) {
  // The chain stops at the first counter that falls, so those before it may already be raised when
  // the fault is returned; running is not rolled back.
  const bool grown = grow_message_counter(running.output_tokens, delta.output_tokens) &&
                     grow_message_counter(running.input_tokens, delta.input_tokens) &&
                     grow_message_counter(running.cache_creation_input_tokens, delta.cache_creation_input_tokens) &&
                     grow_message_counter(running.cache_read_input_tokens, delta.cache_read_input_tokens) &&
                     grow_message_counter(running.thinking_tokens, delta.thinking_tokens);
  // Tested only after the merge because the limits tie counters together: thinking 20 is sound
  // only once output has risen from 10 to 30.
  if (!grown || !message_usage_sound(running)) return std::unexpected(StreamFault::Usage);
  return {};
}

std::expected<MessageUsage, StreamFault> finalize_message_usage(const MessageUsage& running) {
  if (!message_usage_sound(running)) return std::unexpected(StreamFault::Usage);
  MessageUsage total = running;
  // The soundness test above rules out overflow here. Input 100 with 20 created and 30 read
  // becomes 150, while the cache fields keep 20 and 30, so finalizing a result again would add
  // them twice.
  total.input_tokens =
      running.input_tokens + running.cache_creation_input_tokens + running.cache_read_input_tokens;
  return total;
}

}  // namespace nomvel::agentic::agent_protocol
