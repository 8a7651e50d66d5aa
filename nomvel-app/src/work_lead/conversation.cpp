/*
 * Measures a model request in bytes and shrinks the tool results of a long message history in
 * place. Sizes are added up from item to message to request. Compaction takes two passes: long
 * results in older messages become short notes that name their sources, then older results are
 * clipped while the total is over the budget. Messages and results are neither removed nor
 * reordered; only the text of results changes.
 */
#include "nomvel/app/work_lead/conversation.hpp"

#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <type_traits>
#include <variant>

#include "nomvel/core/utf8.hpp"

namespace nomvel::app::work_lead {
namespace {

namespace pt = ::nomvel::agentic::provider_transport;
namespace u8 = ::nomvel::core::utf8;

constexpr std::size_t kOtherPartBytes = 256;
constexpr std::size_t kNoteFirstLineBytes = 160;
constexpr std::size_t kNoteSourcesMax = 12;
constexpr std::size_t kLongResultsKeptMessages = 2;
constexpr std::string_view kShortenedMark = " [shortened; read_canvas or search again if needed]";

std::size_t item_size(const pt::LeadContentItem& item) {
  return std::visit(
      [](const auto& part) -> std::size_t {
        using P = std::decay_t<decltype(part)>;
        if constexpr (std::is_same_v<P, pt::LeadText>) {
          return part.text.size();
        } else if constexpr (std::is_same_v<P, pt::LeadToolCall>) {
          return part.arguments.dump().size();
        } else {
          // Parts that are neither text nor a tool call count as a flat 256 bytes, so a total is
          // an estimate for them.
          return kOtherPartBytes;
        }
      },
      item);
}

// A text that already opens like a used-result note is not long, whatever its size, so running the
// compaction again does not make a note of a note.
bool is_long_result(const pt::LeadToolResult& result) {
  return result.content.size() > kLongResultBytes && !result.content.starts_with(kUsedResultNoteOpening);
}

// What a dropped result was: its first line and the source keys its lines began with.
std::string used_result_note(std::string_view text) {
  std::string_view first = text.substr(0, text.find('\n'));
  if (first.ends_with('\r')) first.remove_suffix(1);
  std::string note(kUsedResultNoteOpening);
  note += " It began: ";
  note += u8::clip_with_ellipsis(first, kNoteFirstLineBytes);
  std::string markers;
  std::size_t count = 0;
  // Collects at most 12 markers. A line "[s3] Title" gives "[s3]"; a line that opens with "[s" but
  // has no closing bracket is passed over.
  for (std::size_t at = 0; at < text.size() && count < kNoteSourcesMax;) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    const std::string_view line = text.substr(at, end - at);
    const std::size_t close = line.find(']');
    if (line.starts_with("[s") && close != std::string_view::npos) {
      if (!markers.empty()) markers += ' ';
      markers += line.substr(0, close + 1);
      ++count;
    }
    // For the last line `end` is the text size, so this steps past the end and stops the loop.
    at = end + 1;
  }
  if (!markers.empty()) note += " Its sources: " + markers + ".";
  note += " Search, read or read_canvas again if you need it.]";
  return note;
}

// Saturates instead of wrapping, so a huge request still reports a huge size.
std::uint32_t clamp_u32(std::size_t n) {
  return static_cast<std::uint32_t>(std::min<std::size_t>(n, std::numeric_limits<std::uint32_t>::max()));
}

}  // namespace

std::size_t message_size(const pt::LeadMessage& message) {
  if (const auto* results = std::get_if<pt::LeadToolResultsMessage>(&message)) {
    std::size_t bytes = 0;
    for (const auto& result : results->results) bytes += result.content.size();
    return bytes;
  }
  const auto& items = std::holds_alternative<pt::LeadUserMessage>(message)
                          ? std::get<pt::LeadUserMessage>(message).items
                          : std::get<pt::LeadAssistantMessage>(message).items;
  std::size_t bytes = 0;
  for (const auto& item : items) bytes += item_size(item);
  return bytes;
}

RequestSizes request_sizes(const pt::LeadRequest& request) {
  std::size_t prompt = 0;
  for (const auto& block : request.system) prompt += block.text.size();
  std::size_t tools = 0;
  for (const auto& tool : request.tools)
    tools += tool.name.size() + tool.description.size() + tool.parameters.dump().size();
  std::size_t context = 0;
  std::size_t conversation = 0;
  for (std::size_t i = 0; i < request.messages.size(); ++i)
    (i == 0 ? context : conversation) += message_size(request.messages[i]);
  return {clamp_u32(prompt), clamp_u32(tools), clamp_u32(context), clamp_u32(conversation)};
}

void compact_lead_conversation(std::vector<pt::LeadMessage>& messages, std::size_t budget) {
  std::vector<std::size_t> result_messages;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    if (std::holds_alternative<pt::LeadToolResultsMessage>(messages[i])) result_messages.push_back(i);
  }
  if (result_messages.size() > kLongResultsKeptMessages) {
    // The two newest result messages are left out of this pass: with five of them, the oldest
    // three take part.
    const std::size_t taking_part = result_messages.size() - kLongResultsKeptMessages;
    std::size_t long_bytes = 0;
    for (std::size_t k = 0; k < taking_part; ++k) {
      for (const auto& result : std::get<pt::LeadToolResultsMessage>(messages[result_messages[k]]).results) {
        if (is_long_result(result)) long_bytes += result.content.size();
      }
    }
    // Long results are replaced all together or not at all. Their joint size is summed first, so a
    // small gain does not rewrite the history.
    if (long_bytes >= kLongResultsReplacedBytes) {
      for (std::size_t k = 0; k < taking_part; ++k) {
        for (auto& result : std::get<pt::LeadToolResultsMessage>(messages[result_messages[k]]).results) {
          if (is_long_result(result)) result.content = used_result_note(result.content);
        }
      }
    }
  }

  if (messages.size() <= kKeptLastMessages) return;
  std::size_t total = 0;
  for (const auto& message : messages) total += message_size(message);
  // Goes from the oldest message on and keeps the last kKeptLastMessages whole. The budget is
  // checked between messages, so every result of a message is handled once that message is
  // reached, and the total can still be over budget at the end.
  for (std::size_t i = 0; i + kKeptLastMessages < messages.size() && total > budget; ++i) {
    auto* results = std::get_if<pt::LeadToolResultsMessage>(&messages[i]);
    if (results == nullptr) continue;
    for (auto& result : results->results) {
      std::string shortened =
          u8::clip_with_ellipsis(result.content, kShortenedResultBytes) + std::string(kShortenedMark);
      // The added mark can outweigh what clipping saves. Such a result stays as it is, which also
      // keeps the unsigned subtraction below from wrapping.
      if (shortened.size() >= result.content.size()) continue;
      total -= result.content.size() - shortened.size();
      result.content = std::move(shortened);
    }
  }
}

}  // namespace nomvel::app::work_lead
