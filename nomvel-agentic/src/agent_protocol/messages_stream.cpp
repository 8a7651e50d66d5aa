/*
 * Reads the event stream of one Messages turn into text deltas and a single TurnOutcome. feed
 * passes chunks through the SSE decoder to intake, which checks each event against phase_ and
 * calls its handler. phase_ is 0 before message_start, 1 while blocks arrive, 2 after
 * message_delta and 3 once an outcome is stored. message_start sets identity_ and usage_, the
 * block events fill blocks_, and message_delta settles the stop reason and tool call that
 * message_stop packs into outcome_. finish comes after the last chunk and hands the outcome out
 * once. The first fault is stored and returned by every later call.
 */
#include "agent_protocol/messages_stream.hpp"

#include <algorithm>
#include <utility>
#include <variant>

#include "agent_protocol/stream_chunks.hpp"
#include "nomvel/agentic/agent_protocol/browser_tools.hpp"
#include "nomvel/agentic/agent_protocol/messages_usage.hpp"
#include "nomvel/agentic/agent_protocol/stream_envelopes.hpp"

namespace nomvel::agentic::agent_protocol {

namespace {

// Text and tool blocks count together: blocks 0 to 15 are accepted and the start of a seventeenth
// is refused with Limit.
constexpr std::size_t kMaxMessagesBlocks = 16;
constexpr std::size_t kMaxStopSequenceBytes = 1'024;
// Used as the arguments of a tool block that closes without having received any.
constexpr std::string_view kEmptyToolInput = "{}";

// Holds no text, because text leaves the reader as deltas; only the shared byte count remains.
struct MessagesTextBlock {
  bool open = true;
};
// input joins the partial JSON pieces in order of arrival. A single piece need not be valid JSON,
// so nothing is parsed until the message_delta event.
struct MessagesToolBlock {
  std::string id{};
  BrowserTool tool = BrowserTool::Navigate;
  std::string input{};
  bool open = true;
};
using MessagesBlock = std::variant<MessagesTextBlock, MessagesToolBlock>;

// Only builds the fault. It becomes permanent when feed stores it, so handlers can return it
// directly.
std::unexpected<StreamFaultValue> messages_refused(StreamFault fault) {
  return std::unexpected(stream_fault_value(fault));
}

// The thinking count of a usage record: none when the answer is not broken down.
std::optional<std::uint64_t> thinking_of(const std::optional<envelopes::AnthropicOutputDetails>& details) {
  if (!details) return std::nullopt;
  return details->thinking_tokens;
}

bool messages_block_open(const MessagesBlock& block) {
  return std::visit([](const auto& b) { return b.open; }, block);
}

// Unknown error names fall through to Provider, so an error event with a new name still ends the
// turn as Failed and not as a stream fault.
ProviderErrorClass messages_error_class(std::string_view type) {
  if (type == "invalid_request_error" || type == "request_too_large") return ProviderErrorClass::InvalidRequest;
  if (type == "authentication_error") return ProviderErrorClass::Authentication;
  if (type == "permission_error") return ProviderErrorClass::Permission;
  if (type == "not_found_error") return ProviderErrorClass::NotFound;
  if (type == "conflict_error") return ProviderErrorClass::Conflict;
  if (type == "rate_limit_error") return ProviderErrorClass::RateLimited;
  if (type == "api_error" || type == "overloaded_error") return ProviderErrorClass::Overloaded;
  if (type == "timeout_error") return ProviderErrorClass::Timeout;
  return ProviderErrorClass::Provider;
}

// Returns nothing for an unknown reason, which on_message_delta refuses as UnsupportedOutput. A
// full context window is reported as MaxTokens, like the output limit.
std::optional<TurnStopReason> messages_stop_reason(std::string_view reason) {
  if (reason == "end_turn") return TurnStopReason::Completed;
  if (reason == "tool_use") return TurnStopReason::FunctionCall;
  if (reason == "max_tokens" || reason == "model_context_window_exceeded") return TurnStopReason::MaxTokens;
  if (reason == "refusal") return TurnStopReason::Refusal;
  if (reason == "stop_sequence") return TurnStopReason::StopSequence;
  if (reason == "pause_turn") return TurnStopReason::PauseTurn;
  return std::nullopt;
}

// The turn's usage as the outcome reports it: input is the total input.
TurnUsage messages_turn_usage(const MessageUsage& total) {
  // Cache and thinking counts are parts of the two totals, so they are not added again. An input
  // of 1,000 with 800 read from cache and an output of 50 gives a total of 1,050.
  return TurnUsage{.input_tokens = total.input_tokens,
                   .output_tokens = total.output_tokens,
                   .total_tokens = total.input_tokens + total.output_tokens,
                   .cached_input_tokens = total.cache_read_input_tokens,
                   .cache_write_input_tokens = total.cache_creation_input_tokens,
                   .reasoning_tokens = total.thinking_tokens};
}

}  // namespace

// Serves one stream and cannot be rewound: phase_ only moves forward, and neither a stored fault
// nor a finished outcome is cleared for reuse.
class MessagesStreamReader {
 public:
  // The route must carry an offer, because on_message_start reads through offer_ to compute the
  // response identity.
  MessagesStreamReader(const ModelRoute& route, provider_transport::SseDecoder decoder,
                       std::shared_ptr<const provider_transport::AgentTurnContext> context, CallChecks checks)
      : offer_(route.offer), limits_(route.reply_limits), decoder_(std::move(decoder)),
        context_(std::move(context)), checks_(std::move(checks)) {
    blocks_.reserve(kMaxMessagesBlocks);
  }

  std::expected<StreamProgress, StreamFaultValue> feed(std::string_view chunk) {
    if (fault_) return std::unexpected(*fault_);
    // When an event in the chunk fails, only the fault is returned, so text deltas gathered
    // earlier in that same chunk are not delivered. Deltas from previous chunks have already gone
    // out.
    auto progress = read_stream_chunk(decoder_, events_, context_, chunk,
                                      [this](const provider_transport::SseEvent& event, std::vector<std::string>& deltas) {
                                        return intake(event, deltas);
                                      });
    if (!progress) return store(progress.error());
    return progress;
  }

  std::expected<TurnOutcome, StreamFaultValue> finish() {
    if (fault_) return std::unexpected(*fault_);
    if (auto framed = finish_stream_framing(decoder_); !framed) return store(framed.error());
    // Phase 3 is reached by message_stop and by an error event alike, so a provider error comes
    // back as a Failed outcome. A stream that simply breaks off is a Terminal fault.
    if (phase_ != 3 || !outcome_) return store(stream_fault_value(StreamFault::Terminal));
    TurnOutcome outcome = std::move(*outcome_);
    // A moved-from optional still counts as filled, so it is cleared by hand; a second finish is
    // then refused.
    outcome_.reset();
    // Filled in for failed turns too. function_calls is 0 or 1 and counts a tool block that was
    // started, so a turn cut off at max_tokens can show 1 while its outcome has no call.
    outcome.counters = TurnCounters{.events = decoder_.events,
                                    .stream_bytes = decoder_.bytes,
                                    .text_bytes = text_bytes_,
                                    .argument_bytes = input_bytes_,
                                    .function_calls = static_cast<std::uint32_t>(tool_block() != nullptr)};
    return outcome;
  }

 private:
  std::unexpected<StreamFaultValue> store(StreamFaultValue fault) {
    fault_ = fault;
    return std::unexpected(fault);
  }

  // on_block_start refuses a second tool block, so the first match is the only one.
  MessagesToolBlock* tool_block() {
    for (MessagesBlock& block : blocks_) {
      if (auto* tool = std::get_if<MessagesToolBlock>(&block)) return tool;
    }
    return nullptr;
  }
  bool all_blocks_closed() const {
    // True for an empty list as well, so a message without content can still end normally.
    return std::ranges::none_of(blocks_, [](const MessagesBlock& block) { return messages_block_open(block); });
  }
  // The empty test comes first because size() - 1 would wrap round to the largest value.
  bool is_last_block(std::uint64_t index) const { return !blocks_.empty() && index == blocks_.size() - 1; }

  // The order of these checks decides which fault a bad event gets, and which events are allowed
  // in which phase.
  std::expected<void, StreamFaultValue> intake(const provider_transport::SseEvent& event,
                                               std::vector<std::string>& deltas) {
    if (phase_ == 3) return messages_refused(StreamFault::Sequence);
    // This stream form ends with message_stop, so a done marker counts as a wrong event.
    if (envelopes::is_done_data(event.data)) return messages_refused(StreamFault::Event);
    const auto typed = envelopes::read_event_type(event.data);
    // The type inside the data must equal the SSE event name, so the dispatch below can go by the
    // name alone.
    if (!typed || typed->type != event.event) return messages_refused(StreamFault::Event);
    const std::string_view name = event.event;
    // Stands ahead of the ping and error branches, so after message_delta even those two are
    // refused.
    if (phase_ == 2 && name != "message_stop") return messages_refused(StreamFault::Sequence);
    if (name == "ping") return phase_ == 1 ? std::expected<void, StreamFaultValue>{}
                                           : messages_refused(StreamFault::Sequence);
    // Handled before the phase 1 test, so an error may arrive before message_start as well as
    // during the content.
    if (name == "error") return on_error(event.data);
    if (name == "message_start") return on_message_start(event.data);
    // Separates unknown names from known ones at the wrong time: an unknown event is
    // UnsupportedOutput, while a content_block_start before message_start is a Sequence fault.
    const bool known = name == "content_block_start" || name == "content_block_delta" ||
                       name == "content_block_stop" || name == "message_delta" || name == "message_stop";
    if (!known) return messages_refused(StreamFault::UnsupportedOutput);
    if (name == "message_stop") return on_message_stop();
    if (phase_ != 1) return messages_refused(StreamFault::Sequence);
    if (name == "content_block_start") return on_block_start(event.data);
    if (name == "content_block_delta") return on_block_delta(event.data, deltas);
    if (name == "content_block_stop") return on_block_stop(event.data);
    return on_message_delta(event.data);
  }

  std::expected<void, StreamFaultValue> on_error(std::string_view data) {
    const auto envelope = envelopes::read_messages_error_envelope(data);
    if (!envelope || envelope->error.type.empty()) return messages_refused(StreamFault::Event);
    // An error event is a valid end of the stream, so this handler succeeds and stores an outcome.
    // identity_ is still empty if the error came before message_start.
    outcome_ = TurnOutcome{.kind = TurnOutcomeKind::Failed,
                           .failure = messages_error_class(envelope->error.type),
                           .identity = identity_};
    // Usage is added when it can be had: if none was started, or it cannot be finalized, the
    // outcome goes out without it.
    if (usage_) {
      if (auto total = finalize_message_usage(*usage_)) outcome_->usage = messages_turn_usage(*total);
    }
    phase_ = 3;
    return {};
  }

  std::expected<void, StreamFaultValue> on_message_start(std::string_view data) {
    if (phase_ != 0) return messages_refused(StreamFault::Sequence);
    const auto envelope = envelopes::read_message_start_envelope(data);
    if (!envelope) return messages_refused(StreamFault::Event);
    const envelopes::MessageStartHead& message = envelope->message;
    // The opening message must be an empty shell; content or a stop reason at this point is
    // refused, since both have events of their own.
    if (message.type != "message" || message.role != "assistant" || !message.content.empty() ||
        message.stop_reason || message.stop_sequence || !check_call_id(message.id)) {
      return messages_refused(StreamFault::Event);
    }
    const envelopes::AnthropicStartUsage& usage = message.usage;
    auto identity = compute_response_identity(*offer_, message.model, usage.service_tier, usage.inference_geo);
    if (!identity) return messages_refused(identity.error());
    auto started = check_message_start_usage(usage.input_tokens, usage.output_tokens,
                                             usage.cache_creation_input_tokens, usage.cache_read_input_tokens,
                                             thinking_of(usage.output_tokens_details));
    if (!started) return messages_refused(started.error());
    // Phase 1 begins only after identity and usage are both stored. on_message_stop reads usage_
    // without testing it and depends on this order.
    identity_ = std::move(*identity);
    usage_ = *started;
    phase_ = 1;
    return {};
  }

  std::expected<void, StreamFaultValue> on_block_start(std::string_view data) {
    if (blocks_.size() >= kMaxMessagesBlocks) return messages_refused(StreamFault::Limit);
    // Blocks come strictly one after another, so only the last can be open. With two closed blocks
    // the next start must carry index 2; 1 or 3 is a Sequence fault.
    if (!blocks_.empty() && messages_block_open(blocks_.back())) return messages_refused(StreamFault::Sequence);
    const auto envelope = envelopes::read_content_block_start_envelope(data);
    if (!envelope) return messages_refused(StreamFault::Event);
    if (envelope->index != blocks_.size()) return messages_refused(StreamFault::Sequence);
    const envelopes::ContentBlockHead& block = envelope->content_block;
    if (block.type == "tool_use") {
      if (tool_block()) return messages_refused(StreamFault::Sequence);
      // The input member must be present, but its value is not read; the arguments come from the
      // deltas.
      if (!block.id || !block.name || !block.input || block.text) return messages_refused(StreamFault::Event);
      // An index of kBrowserToolCount or more means no known tool has that name. The test must
      // precede the cast, which would otherwise give a value outside the enum.
      const std::uint8_t tool = tool_index_for_name(*block.name);
      if (!check_call_id(*block.id) || tool >= kBrowserToolCount) return messages_refused(StreamFault::ToolCall);
      blocks_.emplace_back(MessagesToolBlock{.id = std::string(*block.id), .tool = static_cast<BrowserTool>(tool)});
      return {};
    }
    if (block.type == "text") {
      // The text must be present and empty: a missing optional also compares unequal to "" and is
      // refused.
      if (block.text != "" || block.id || block.name || block.input) return messages_refused(StreamFault::Event);
      blocks_.emplace_back(MessagesTextBlock{});
      return {};
    }
    return messages_refused(StreamFault::UnsupportedOutput);
  }

  // Whether `more` bytes fit beside `used` within `limit`.
  static bool messages_bytes_fit(std::uint32_t used, std::size_t more, std::uint32_t limit) {
    // Subtracting after the first test cannot wrap, while used + more could. With 900 used of
    // 1,000, 100 more bytes fit and 101 do not. A size that passes also fits in 32 bits, so the
    // casts at the callers lose nothing.
    return used <= limit && more <= limit - used;
  }

  // The byte limits apply to the whole turn: text_bytes_ runs on across all text blocks and does
  // not restart with each one.
  std::expected<void, StreamFaultValue> on_block_delta(std::string_view data, std::vector<std::string>& deltas) {
    auto envelope = envelopes::read_content_block_delta_envelope(data);
    if (!envelope) return messages_refused(StreamFault::Event);
    if (!is_last_block(envelope->index)) return messages_refused(StreamFault::Sequence);
    envelopes::ContentBlockDelta& delta = envelope->delta;
    if (auto* tool = std::get_if<MessagesToolBlock>(&blocks_.back())) {
      if (delta.type == "input_json_delta" && tool->open) {
        if (!delta.partial_json) return messages_refused(StreamFault::Event);
        if (!messages_bytes_fit(input_bytes_, delta.partial_json->size(), limits_.max_argument_bytes)) {
          return messages_refused(StreamFault::Limit);
        }
        tool->input += *delta.partial_json;
        input_bytes_ += static_cast<std::uint32_t>(delta.partial_json->size());
        return {};
      }
      // Also reached by an input_json_delta for a tool block that is already closed, which counts
      // as a Sequence fault.
      return messages_refused(delta.type == "citations_delta" ? StreamFault::UnsupportedOutput : StreamFault::Sequence);
    }
    auto& text = std::get<MessagesTextBlock>(blocks_.back());
    if (delta.type == "text_delta" && text.open) {
      if (!delta.text) return messages_refused(StreamFault::Event);
      if (!messages_bytes_fit(text_bytes_, delta.text->size(), limits_.max_text_bytes)) {
        return messages_refused(StreamFault::Limit);
      }
      text_bytes_ += static_cast<std::uint32_t>(delta.text->size());
      // An empty delta is accepted but not passed on. The size is counted above, before the string
      // is moved out.
      if (!delta.text->empty()) deltas.push_back(std::move(*delta.text));
      return {};
    }
    const bool unsupported =
        delta.type == "signature_delta" || delta.type == "citations_delta" || delta.type == "thinking_delta";
    return messages_refused(unsupported ? StreamFault::UnsupportedOutput : StreamFault::Sequence);
  }

  std::expected<void, StreamFaultValue> on_block_stop(std::string_view data) {
    const auto envelope = envelopes::read_indexed_envelope(data);
    if (!envelope) return messages_refused(StreamFault::Event);
    if (!is_last_block(envelope->index) || !messages_block_open(blocks_.back())) {
      return messages_refused(StreamFault::Sequence);
    }
    if (auto* tool = std::get_if<MessagesToolBlock>(&blocks_.back())) {
      // A call without arguments gets an empty JSON object, so the later adoption does not receive
      // empty text. Its two bytes count against the argument limit like streamed ones.
      if (tool->input.empty()) {
        if (!messages_bytes_fit(input_bytes_, kEmptyToolInput.size(), limits_.max_argument_bytes)) {
          return messages_refused(StreamFault::Limit);
        }
        tool->input = kEmptyToolInput;
        input_bytes_ += static_cast<std::uint32_t>(kEmptyToolInput.size());
      }
      tool->open = false;
    } else {
      std::get<MessagesTextBlock>(blocks_.back()).open = false;
    }
    return {};
  }

  std::expected<void, StreamFaultValue> on_message_delta(std::string_view data) {
    if (!all_blocks_closed()) return messages_refused(StreamFault::Sequence);
    const auto envelope = envelopes::read_message_delta_envelope(data);
    if (!envelope) return messages_refused(StreamFault::Event);
    if (!envelope->delta.stop_reason) return messages_refused(StreamFault::Sequence);
    const std::optional<TurnStopReason> stop = messages_stop_reason(*envelope->delta.stop_reason);
    if (!stop) return messages_refused(StreamFault::UnsupportedOutput);
    const std::optional<std::string>& sequence = envelope->delta.stop_sequence;
    MessagesToolBlock* tool = tool_block();
    // A tool block allows only FunctionCall or MaxTokens, and no stop sequence. Without one,
    // FunctionCall is refused, StopSequence needs a text of 1 to 1,024 bytes, and every other
    // reason must come without a sequence. A tool block followed by end_turn is therefore a
    // Terminal fault.
    const bool stop_sound =
        tool ? (*stop == TurnStopReason::FunctionCall || *stop == TurnStopReason::MaxTokens) && !sequence
             : *stop != TurnStopReason::FunctionCall &&
                   (*stop == TurnStopReason::StopSequence
                        ? sequence && !sequence->empty() && sequence->size() <= kMaxStopSequenceBytes
                        : !sequence);
    if (!stop_sound) return messages_refused(StreamFault::Terminal);
    if (*stop == TurnStopReason::FunctionCall) {
      // tool cannot be null here, because the check above accepts FunctionCall only with a tool
      // block. Under MaxTokens this step is skipped, so arguments that may have been cut short
      // never become a call.
      auto proposed = adopt_streamed_call(context_, tool->id, tool->id, browser_tool_name(tool->tool),
                                          std::exchange(tool->input, std::string()), nullptr, checks_);
      if (!proposed) return std::unexpected(tool_contract_fault(tool->tool, proposed.error()));
      call_ = std::move(*proposed);
    }
    const envelopes::AnthropicDeltaUsage& given = envelope->usage;
    // Updates the counts begun at message_start in place; on_message_stop finalizes the merged
    // record.
    if (!usage_ || !merge_message_delta_usage(*usage_, MessageUsageDelta{
                                                           .output_tokens = given.output_tokens,
                                                           .input_tokens = given.input_tokens,
                                                           .cache_creation_input_tokens = given.cache_creation_input_tokens,
                                                           .cache_read_input_tokens = given.cache_read_input_tokens,
                                                           .thinking_tokens = thinking_of(given.output_tokens_details)})) {
      return messages_refused(StreamFault::Usage);
    }
    stop_ = *stop;
    phase_ = 2;
    return {};
  }

  std::expected<void, StreamFaultValue> on_message_stop() {
    if (phase_ != 2 || stop_ == TurnStopReason::Unknown || !all_blocks_closed()) {
      return messages_refused(StreamFault::Sequence);
    }
    auto total = finalize_message_usage(*usage_);
    if (!total) return messages_refused(total.error());
    // single_call is true only when the tool block was the whole message. Text followed by a tool
    // call makes two blocks, so the call is delivered with single_call false.
    const bool function_call = stop_ == TurnStopReason::FunctionCall;
    outcome_ = TurnOutcome{.kind = TurnOutcomeKind::Completed,
                           .stop_reason = stop_,
                           .usage = messages_turn_usage(*total),
                           .identity = identity_,
                           .single_call = function_call && blocks_.size() == 1,
                           .call = function_call ? std::move(call_) : std::nullopt};
    // Moving out of an optional leaves it filled, so the emptied call is cleared explicitly.
    call_.reset();
    phase_ = 3;
    return {};
  }

  std::shared_ptr<const ModelOffer> offer_{};
  TurnStreamLimits limits_;
  provider_transport::SseDecoder decoder_;
  std::vector<provider_transport::SseEvent> events_{};
  std::shared_ptr<const provider_transport::AgentTurnContext> context_{};
  CallChecks checks_;
  std::uint8_t phase_ = 0;
  std::optional<StreamFaultValue> fault_{};
  std::optional<ResponseIdentity> identity_{};
  // Empty until message_start, which is how on_error knows whether there is any usage to report.
  std::optional<MessageUsage> usage_{};
  std::vector<MessagesBlock> blocks_{};
  std::uint32_t text_bytes_ = 0;
  // Includes the two bytes of a substituted empty object, so it can exceed the argument bytes that
  // were streamed.
  std::uint32_t input_bytes_ = 0;
  TurnStopReason stop_ = TurnStopReason::Unknown;
  // Waits here from message_delta until message_stop, so no call is handed out from a stream that
  // never ends properly.
  std::optional<ProposedCall> call_{};
  std::optional<TurnOutcome> outcome_{};
};

// Stands after the class because delete needs the complete type to run the destructor; the deleter
// lets the box own a reader whose definition stays in this source.
void MessagesStreamReaderDelete::operator()(MessagesStreamReader* reader) const { delete reader; }

MessagesStreamReaderBox open_messages_stream(const ModelRoute& route, provider_transport::SseDecoder decoder,
                                             std::shared_ptr<const provider_transport::AgentTurnContext> turn_context,
                                             CallChecks checks) {
  // The new reader goes straight into the box, which owns it and frees it through
  // MessagesStreamReaderDelete.
  return MessagesStreamReaderBox(
      new MessagesStreamReader(route, std::move(decoder), std::move(turn_context), std::move(checks)));
}

std::expected<StreamProgress, StreamFaultValue> feed_messages_stream(MessagesStreamReader& reader,
                                                                     std::string_view chunk) {
  return reader.feed(chunk);
}

std::expected<TurnOutcome, StreamFaultValue> finish_messages_stream(MessagesStreamReader& reader) {
  // Leaves the reader alive; its memory is released with the box and not by finishing.
  return reader.finish();
}

}  // namespace nomvel::agentic::agent_protocol
