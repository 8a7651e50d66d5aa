#include "nomvel/agentic/agent_protocol/turn_output.hpp"

#include <unordered_set>

#include "agent_protocol/sha256.hpp"
#include "nomvel/agentic/agent_protocol/browser_tools.hpp"
#include "nomvel/agentic/agent_protocol/tool_calls.hpp"
#include "nomvel/core/utf8.hpp"

namespace nomvel::agentic::agent_protocol {

namespace {

std::unexpected<StreamFault> output_refused(StreamFault fault) { return std::unexpected(fault); }

Digest output_text_digest(std::string_view text) {
  Sha256 hash;
  hash.bytes(text);
  return hash.finish();
}

// A clean supplied-item text: 1..256 bytes of UTF-8 without a control character.
bool is_supplied_item_text(std::string_view text) {
  if (text.empty() || text.size() > kMaxSuppliedItemTextBytes) return false;
  for (std::size_t at = 0; at < text.size();) {
    const auto c = core::utf8::next(text, at);
    if (!c || core::utf8::is_control(*c)) return false;
  }
  return true;
}

bool checked_add(std::uint64_t& total, std::uint64_t more) {
  if (more > UINT64_MAX - total) return false;
  total += more;
  return true;
}

// A final message: one content part of a known kind, agreeing with the streamed message at the same place.
std::expected<std::uint8_t, StreamFault> reconcile_message(const envelopes::TerminalOutputItem& item,
                                                           const StreamedItem& streamed,
                                                           const StreamedText& streamed_text) {
  if (!item.id || !check_call_id(*item.id)) return output_refused(StreamFault::Event);
  const std::size_t parts = item.content.size();
  if (parts > kMaxTurnOutputItems) return output_refused(StreamFault::Limit);
  if (parts != 1 || item.status != "completed" || item.role != "assistant" || item.call_id || item.name ||
      item.arguments || item.encrypted_content) {
    return output_refused(StreamFault::UnsupportedOutput);
  }
  const envelopes::TerminalContentPart& part = item.content.front();
  std::uint8_t kind = 0;
  const std::optional<json::Text>* text = nullptr;
  if (part.type == "output_text") {
    kind = kContentOutputText;
    text = &part.text;
  } else if (part.type == "refusal") {
    kind = kContentRefusal;
    text = &part.refusal;
  } else {
    return output_refused(StreamFault::UnsupportedOutput);
  }
  if (!*text) return output_refused(StreamFault::Event);
  if (streamed.kind != StreamedItemKind::Message || streamed.content_parts != 1 || streamed.item_id != *item.id ||
      !message_matches_stream(**text, streamed_text)) {
    return output_refused(StreamFault::Sequence);
  }
  return kind;
}

std::expected<ContinuationItem, StreamFault> reconcile_reasoning(const envelopes::TerminalOutputItem& item,
                                                                 const StreamedItem& streamed) {
  if (!item.id || !check_call_id(*item.id)) return output_refused(StreamFault::Event);
  if (!item.encrypted_content) return output_refused(StreamFault::UnsupportedOutput);
  if (item.encrypted_content->size() > kMaxEncryptedContentBytes) return output_refused(StreamFault::Limit);
  const bool summary_empty = !item.summary || item.summary->empty();
  if (!is_encrypted_content(*item.encrypted_content) || !item.content.empty() || item.role || item.call_id ||
      item.name || item.arguments || !summary_empty || (item.status && *item.status != "completed")) {
    return output_refused(StreamFault::UnsupportedOutput);
  }
  if (streamed.kind != StreamedItemKind::Reasoning || streamed.item_id != *item.id ||
      (streamed.encrypted_content && *streamed.encrypted_content != *item.encrypted_content)) {
    return output_refused(StreamFault::Sequence);
  }
  return ContinuationItem{.kind = ContinuationKind::Reasoning,
                          .item_id = std::string(*item.id),
                          .encrypted_content = *item.encrypted_content};
}

std::expected<void, StreamFault> reconcile_call(const envelopes::TerminalOutputItem& item, const StreamedItem& streamed,
                                                const AcceptedCall* call) {
  if (!call || !call->final) return output_refused(StreamFault::Sequence);
  if (!item.id || !item.call_id || !item.name || !item.arguments) return output_refused(StreamFault::Event);
  const bool same = item.status == "completed" && *item.id == call->item_id && *item.call_id == call->call_id &&
                    call->tool_index < kBrowserToolCount &&
                    *item.name == browser_tool_name(static_cast<BrowserTool>(call->tool_index)) &&
                    item.arguments->size() == call->argument_bytes &&
                    output_text_digest(*item.arguments) == call->argument_digest &&
                    streamed.kind == StreamedItemKind::FunctionCall;
  if (!same) return output_refused(StreamFault::Sequence);
  return {};
}

}  // namespace

bool is_encrypted_content(std::string_view content) {
  if (content.empty() || content.size() > kMaxEncryptedContentBytes) return false;
  for (const char c : content) {
    if (c < 33 || c > 126) return false;
  }
  return true;
}

Digest streamed_text_digest(std::string_view text) { return output_text_digest(text); }

bool message_matches_stream(std::string_view text, const StreamedText& streamed) {
  return text.size() == streamed.bytes && output_text_digest(text) == streamed.digest;
}

std::expected<std::optional<ReconciledOutput>, StreamFault> reconcile_turn_output(
    std::span<const envelopes::TerminalOutputItem> final_items, std::span<const StreamedItem> streamed,
    const StreamedText& streamed_text, std::span<const AcceptedCall> accepted) {
  if (final_items.size() > kMaxTurnOutputItems) return output_refused(StreamFault::Limit);
  if (final_items.size() != streamed.size()) return output_refused(StreamFault::Sequence);
  if (accepted.size() > 1) return output_refused(StreamFault::UnsupportedOutput);
  if (final_items.empty()) {
    if (accepted.empty()) return std::nullopt;
    return output_refused(StreamFault::Sequence);
  }
  ReconciledOutput result;
  std::vector<ContinuationItem> kept;
  std::size_t next_call = 0;
  for (std::size_t i = 0; i < final_items.size(); ++i) {
    const envelopes::TerminalOutputItem& item = final_items[i];
    if (item.type == "message") {
      if (!accepted.empty()) return output_refused(StreamFault::UnsupportedOutput);
      auto kind = reconcile_message(item, streamed[i], streamed_text);
      if (!kind) return std::unexpected(kind.error());
      if (result.content_kinds != 0 && result.content_kinds != *kind) return output_refused(StreamFault::Sequence);
      result.content_kinds |= *kind;
    } else if (item.type == "reasoning") {
      auto reasoning = reconcile_reasoning(item, streamed[i]);
      if (!reasoning) return std::unexpected(reasoning.error());
      kept.push_back(std::move(*reasoning));
    } else if (item.type == "function_call") {
      const AcceptedCall* call = next_call < accepted.size() ? &accepted[next_call] : nullptr;
      if (auto matched = reconcile_call(item, streamed[i], call); !matched) return std::unexpected(matched.error());
      ++next_call;
      kept.push_back(ContinuationItem{.kind = ContinuationKind::FunctionCall});
      result.holds_call = true;
    } else {
      return output_refused(StreamFault::UnsupportedOutput);
    }
  }
  if (next_call != accepted.size()) return output_refused(StreamFault::Sequence);
  if (result.content_kinds == kContentRefusal && !accepted.empty()) {
    return output_refused(StreamFault::UnsupportedOutput);
  }
  if (!accepted.empty()) {
    auto checked = check_continuation_items(std::move(kept));
    if (!checked) return output_refused(StreamFault::UnsupportedOutput);
    result.kept = std::move(*checked);
  }
  return result;
}

std::optional<ContinuationItems> check_continuation_items(std::vector<ContinuationItem> items) {
  if (items.empty() || items.size() > kMaxContinuationItems) return std::nullopt;
  std::size_t calls = 0, supplied = 0;
  ContinuationItems checked;
  std::unordered_set<std::string_view> ids, contents;
  for (const ContinuationItem& item : items) {
    switch (item.kind) {
      case ContinuationKind::FunctionCall: ++calls; break;
      case ContinuationKind::Reasoning: {
        if (!check_call_id(item.item_id) || !is_encrypted_content(item.encrypted_content)) return std::nullopt;
        if (!ids.insert(item.item_id).second || !contents.insert(item.encrypted_content).second) return std::nullopt;
        if (!checked_add(checked.encrypted_bytes, item.encrypted_content.size()) ||
            checked.encrypted_bytes > kMaxTurnEncryptedContentBytes ||
            !checked_add(checked.total_bytes, item.item_id.size()) ||
            !checked_add(checked.total_bytes, item.encrypted_content.size())) {
          return std::nullopt;
        }
        break;
      }
      case ContinuationKind::Supplied: {
        ++supplied;
        if (!is_supplied_item_text(item.text) || item.parts.size() > kMaxSuppliedItemParts) return std::nullopt;
        std::uint64_t part_bytes = 0;
        for (const std::string& part : item.parts) {
          if (!checked_add(part_bytes, part.size())) return std::nullopt;
        }
        if (part_bytes > kMaxSuppliedItemPartBytes || !checked_add(checked.total_bytes, item.text.size()) ||
            !checked_add(checked.total_bytes, part_bytes)) {
          return std::nullopt;
        }
        break;
      }
    }
  }
  if (calls != 1 || supplied > 1) return std::nullopt;
  checked.items = std::move(items);
  return checked;
}

std::expected<ContinuationItems, StreamFault> single_call_items(std::optional<ContinuationItems> prepared) {
  if (prepared) return std::move(*prepared);
  auto single = check_continuation_items({ContinuationItem{.kind = ContinuationKind::FunctionCall}});
  if (!single) return output_refused(StreamFault::Sequence);
  return std::move(*single);
}

std::expected<ContinuationItems, StreamFault> retained_or_placeholder(std::optional<ContinuationItems> retained,
                                                                      bool several_calls) {
  if (several_calls) retained.reset();
  return single_call_items(std::move(retained));
}

std::expected<TurnUsage, StreamFault> check_usage(const TurnUsage& usage) {
  const bool total_fits = usage.input_tokens <= UINT64_MAX - usage.output_tokens &&
                          usage.total_tokens == usage.input_tokens + usage.output_tokens;
  const bool cached_fit = usage.cached_input_tokens <= usage.input_tokens &&
                          usage.cache_write_input_tokens <= usage.input_tokens &&
                          usage.cached_input_tokens <= UINT64_MAX - usage.cache_write_input_tokens &&
                          usage.cached_input_tokens + usage.cache_write_input_tokens <= usage.input_tokens;
  if (!total_fits || usage.reasoning_tokens > usage.output_tokens || !cached_fit) {
    return output_refused(StreamFault::Usage);
  }
  return usage;
}

void attach_call_extra(ProposedCall& call, std::shared_ptr<const ProposedCallExtra> extra) {
  call.extra = std::move(extra);
}

CompactStepOutcome compact_step_outcome(SevenFormOutcome outcome) {
  const auto form = static_cast<std::uint8_t>(outcome.index());
  switch (form) {
    case 1: return {.form = 1, .number = std::get<1>(outcome)};
    case 2: return {.form = 2, .number = std::get<2>(outcome)};
    case 3: return {.form = 3, .number = std::get<3>(outcome)};
    case 4: return {.form = 4, .number = std::get<4>(outcome)};
    case 0: return {};
    default: return {.flag = true};  // form 5 and the text, which goes with `outcome`
  }
}

}  // namespace nomvel::agentic::agent_protocol
