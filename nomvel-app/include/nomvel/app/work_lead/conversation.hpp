#pragma once
// The upkeep of the lead's conversation with its model: what each message weighs, what a request weighs in its four
// shares, and the compaction that keeps a growing conversation within its byte budget by giving old tool results
// way, first to short notes that say what they were, then to their first bytes.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "nomvel/agentic/provider_transport/lead_request.hpp"

namespace nomvel::app::work_lead {

// A tool-results message weighs its result texts; another message its texts, its calls' arguments as compact JSON,
// and 256 for each other part.
std::size_t message_size(const ::nomvel::agentic::provider_transport::LeadMessage& message);

// Prompt, tools (names, descriptions and schemas), context (the first message) and conversation (the rest), each
// clamped to 32 bits.
using RequestSizes = std::array<std::uint32_t, 4>;
RequestSizes request_sizes(const ::nomvel::agentic::provider_transport::LeadRequest& request);

inline constexpr std::string_view kUsedResultNoteOpening = "[Used; dropped to keep the conversation small.";
inline constexpr std::size_t kLongResultBytes = 1'200;
inline constexpr std::size_t kLongResultsReplacedBytes = 12'000;
inline constexpr std::size_t kShortenedResultBytes = 380;
inline constexpr std::size_t kKeptLastMessages = 6;
inline constexpr std::size_t kConversationBudgetMax = 240'000;

// Long results of all but the last two tool-results messages become notes once they total 12,000 bytes; then, while
// the conversation is over `budget`, the oldest results are cut to 380 bytes. The last six messages never change.
void compact_lead_conversation(std::vector<::nomvel::agentic::provider_transport::LeadMessage>& messages,
                               std::size_t budget);

}  // namespace nomvel::app::work_lead
