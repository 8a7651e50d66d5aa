/*
 * Reads one model turn from a server-sent event stream, chunk by chunk, and refuses it when an
 * event breaks the expected order, a limit or an earlier event's account. A caller opens a reader,
 * feeds it chunks and then finishes it; each decoded event goes through intake, which picks a
 * handler by name. The handlers record items, calls and text in shared state, and a terminal event
 * compares that record with the final response and stores an outcome. Finishing checks the outcome
 * again and hands it over. A Messages route takes another path: the reader then forwards both
 * chunks and finish to a messages stream reader.
 */
#include "nomvel/agentic/agent_protocol/turn_stream.hpp"

#include <algorithm>
#include <utility>
#include <variant>

#include "agent_protocol/messages_stream.hpp"
#include "agent_protocol/sha256.hpp"
#include "agent_protocol/stream_chunks.hpp"
#include "nomvel/agentic/agent_protocol/browser_tools.hpp"
#include "nomvel/agentic/agent_protocol/stream_envelopes.hpp"
#include "nomvel/agentic/provider_transport/sse.hpp"

namespace nomvel::agentic::agent_protocol {

// The framing and limit faults have the same numeric values in the decoder's enum and in
// StreamFault. Renumbering one side alone stops the build instead of silently changing what a
// fault value means.
static_assert(static_cast<std::uint8_t>(provider_transport::SseFault::Framing) ==
              static_cast<std::uint8_t>(StreamFault::Framing));
static_assert(static_cast<std::uint8_t>(provider_transport::SseFault::Limit) ==
              static_cast<std::uint8_t>(StreamFault::Limit));

namespace {

using envelopes::OutputItemHead;
using OutputItem = envelopes::OutputItemHead;

// The largest size a 32-bit counter can hold, 4294967295. Sizes are compared with it before they
// are cast to std::uint32_t, so the cast cannot cut off high bits.
constexpr std::uint64_t kMaxTurnDeltaBytes = 0xFFFF'FFFFull;

// The id is fixed when the item is added. done is set by the item's done event, which needs a
// content part that has already closed.
struct MessageSlot {
  std::string item_id{};
  bool done = false;
};
// encrypted_content stays empty until the item's done event. A value sent with the added event is
// checked but not stored here.
struct ReasoningSlot {
  std::string item_id{};
  std::optional<std::string> encrypted_content{};
  bool done = false;
};
// Holds an index into calls_, not a pointer, so it would stay correct even if that vector moved
// its elements.
struct CallSlot {
  std::size_t call = 0;
};
using OutputSlot = std::variant<MessageSlot, ReasoningSlot, CallSlot>;

// One function call as it streams: the arguments are gathered, then decoded into proposed, then
// confirmed by the item's done event. The byte count and digest outlive the argument text, so
// later events can still be compared with it.
struct StreamedCall {
  std::string item_id{};
  std::string call_id{};
  BrowserTool tool = BrowserTool::Navigate;
  // Starts as an engaged empty string, not as an empty optional, because the delta handler appends
  // through it without checking.
  std::optional<std::string> arguments{std::string()};  // none once decoded
  bool had_delta = false;
  std::uint32_t argument_bytes = 0;
  bool arguments_done = false;
  Digest argument_digest{};
  bool item_done = false;
  std::optional<ProposedCall> proposed{};
};

enum class PartKind : std::uint8_t { OutputText, Refusal };

// The one content part of the message. The flags are set in order: text_done first, then
// part_done, and the message item can finish only after both.
struct ContentPartState {
  std::string item_id{};
  std::uint64_t output_index = 0;
  std::uint64_t content_index = 0;
  PartKind kind = PartKind::OutputText;
  bool text_done = false;
  bool part_done = false;
};

// The visible text of the turn, either output text or a refusal. The text itself is not kept: the
// running hash and byte count are enough to check the done event and the final response.
struct TextChannel {
  PartKind kind = PartKind::OutputText;
  bool done = false;
  std::uint32_t bytes = 0;
  std::unique_ptr<Sha256> hash = std::make_unique<Sha256>();
  Digest digest{};
};

// Returns std::unexpected alone, so the same call works in functions whose std::expected holds
// different success types.
std::unexpected<StreamFaultValue> turn_refused(StreamFault fault) {
  return std::unexpected(stream_fault_value(fault));
}

// Sorts event names into coarse kinds for last_event_kind and for spotting unknown names. "ping"
// is not listed and so maps to Unknown; intake lets it through by name.
OpenAiEventKind responses_event_kind(std::string_view name) {
  if (name == "response.created") return OpenAiEventKind::Created;
  if (name == "response.in_progress") return OpenAiEventKind::InProgress;
  if (name == "response.output_item.added") return OpenAiEventKind::OutputItemAdded;
  if (name == "response.output_item.done") return OpenAiEventKind::OutputItemDone;
  if (name == "response.content_part.added" || name == "response.content_part.done") {
    return OpenAiEventKind::ContentPart;
  }
  if (name == "response.output_text.delta" || name == "response.output_text.done" ||
      name == "response.refusal.delta" || name == "response.refusal.done") {
    return OpenAiEventKind::Text;
  }
  if (name == "response.function_call_arguments.delta") return OpenAiEventKind::ToolArgumentsDelta;
  if (name == "response.function_call_arguments.done") return OpenAiEventKind::ToolArgumentsDone;
  if (name == "response.completed" || name == "response.incomplete" || name == "response.failed" ||
      name == "response.cancelled") {
    return OpenAiEventKind::Terminal;
  }
  if (name == "error") return OpenAiEventKind::Error;
  return OpenAiEventKind::Unknown;
}

// Hashes the whole text in one go. SHA-256 does not depend on how input is split, so hashing "ab"
// here gives the same digest as feeding "a" and then "b" to a running hash.
Digest turn_text_digest(std::string_view text) {
  Sha256 hash;
  hash.bytes(text);
  return hash.finish();
}

// Flattens the nested token details into one struct. Nothing is validated here; terminal_usage
// passes the result to check_usage.
TurnUsage turn_usage_of(const envelopes::OpenAiUsage& usage) {
  return TurnUsage{.input_tokens = usage.input_tokens,
                   .output_tokens = usage.output_tokens,
                   .total_tokens = usage.total_tokens,
                   .cached_input_tokens = usage.input_tokens_details.cached_tokens,
                   .cache_write_input_tokens = usage.input_tokens_details.cache_write_tokens,
                   .reasoning_tokens = usage.output_tokens_details.reasoning_tokens};
}

// A missing summary and a filled one both give false. Reasoning items must carry the field, and it
// must be empty.
bool summary_present_and_empty(const OutputItem& item) { return item.summary && item.summary->empty(); }

}  // namespace

// State machine for one turn. phase_ is 0 before response.created, 1 while the response runs and 2
// after a terminal or error event, and it never goes back. With messages_ set, the rest of the
// state stays at its defaults and every feed or finish is forwarded.
class TurnStreamReader {
 public:
  TurnStreamReader(const ModelRoute& route, provider_transport::SseDecoder decoder,
                   std::shared_ptr<const provider_transport::AgentTurnContext> context, CallChecks checks)
      : offer_(route.offer), limits_(route.reply_limits), decoder_(std::move(decoder)),
        context_(std::move(context)), checks_(std::move(checks)) {
    // on_item_added refuses items and calls beyond these same two limits, so neither vector has to
    // reallocate during a turn.
    slots_.reserve(kMaxTurnOutputItems);
    calls_.reserve(limits_.max_function_calls);
  }

  // A Messages route's reader: this one only hands its chunks on.
  explicit TurnStreamReader(MessagesStreamReaderBox messages) : messages_(std::move(messages)) {}

  // Text deltas found in the chunk come back through the progress value. The first fault is
  // stored, and each later feed or finish returns that same fault without reading more input.
  std::expected<StreamProgress, StreamFaultValue> feed(std::string_view chunk) {
    if (messages_) return feed_messages_stream(*messages_, chunk);
    if (fault_) return std::unexpected(*fault_);
    auto progress = read_stream_chunk(decoder_, events_, context_, chunk,
                                      [this](const provider_transport::SseEvent& event, std::vector<std::string>& deltas) {
                                        return intake(event, deltas);
                                      });
    if (!progress) return store(progress.error());
    return progress;
  }

  // Call this after the last chunk. The order matters: framing is checked first, then that a
  // terminal event arrived, then that the outcome agrees with the recorded text and calls.
  std::expected<TurnOutcome, StreamFaultValue> finish() {
    if (messages_) return finish_messages_stream(*messages_);
    if (fault_) return std::unexpected(*fault_);
    if (auto framed = finish_stream_framing(decoder_); !framed) return store(framed.error());
    // A stream that ends without a terminal event fails here, even when all of its events were
    // valid. A second finish after a success also fails here, because the first one emptied
    // outcome_.
    if (phase_ != 2 || !outcome_) return store(stream_fault_value(StreamFault::Terminal));
    TurnOutcome outcome = std::move(*outcome_);
    outcome_.reset();
    outcome.counters = TurnCounters{.events = decoder_.events,
                                    .stream_bytes = decoder_.bytes,
                                    .text_bytes = channel_ ? channel_->bytes : 0,
                                    .argument_bytes = argument_bytes_,
                                    .function_calls = static_cast<std::uint32_t>(calls_.size())};
    // Returned before the text and call checks because a failure can arrive in the middle of a
    // text or a call, and unfinished state is then expected. The counters are already filled in.
    if (outcome.kind == TurnOutcomeKind::Failed) return outcome;
    if (channel_ && !channel_->done) return store(stream_fault_value(StreamFault::Terminal));
    if (outcome.stop_reason == TurnStopReason::FunctionCall) {
      if (calls_.empty() || !calls_.front().proposed) return store(stream_fault_value(StreamFault::Terminal));
      // The proposal moves into the outcome, and the optional is then reset because moving from it
      // would leave it engaged.
      outcome.call = std::move(calls_.front().proposed);
      calls_.front().proposed.reset();
    }
    // A function call stop needs exactly one call and no text. With two calls the stop reason is
    // still FunctionCall, but calls_.size() is 2, so the turn is refused. One call next to output
    // text fails too, because single_call is then false. Any other stop reason must come with no
    // call at all.
    const bool sound = outcome.stop_reason == TurnStopReason::FunctionCall
                           ? calls_.size() == 1 && outcome.single_call && outcome.call
                           : !outcome.single_call && !outcome.call;
    if (!sound) return store(stream_fault_value(StreamFault::Terminal));
    return outcome;
  }

  OpenAiEventKind last_kind() const { return last_kind_; }

 private:
  // Keeps the fault so that feed and finish go on returning it, and passes it back in one step.
  std::unexpected<StreamFaultValue> store(StreamFaultValue fault) {
    fault_ = fault;
    return std::unexpected(fault);
  }

  // Checks what all events share, then dispatches by name. The handlers return faults without
  // storing them; feed does that for whatever comes back.
  std::expected<void, StreamFaultValue> intake(const provider_transport::SseEvent& event,
                                               std::vector<std::string>& deltas) {
    // Tested before the event type is read, since the end marker is recognised by its data alone.
    // It is accepted once, and only after a terminal event.
    if (envelopes::is_done_data(event.data)) {
      last_kind_ = OpenAiEventKind::Done;
      if (phase_ != 2 || done_seen_) return turn_refused(StreamFault::Terminal);
      done_seen_ = true;
      return {};
    }
    // Set before any validation, so after a refusal last_event_kind still names the event that was
    // refused.
    last_kind_ = responses_event_kind(event.event);
    const auto typed = envelopes::read_event_type(event.data);
    // The name on the event line and the type inside the JSON must agree; otherwise one event
    // could be dispatched as another.
    if (!typed || typed->type != event.event) return turn_refused(StreamFault::Event);
    const std::string_view name = event.event;
    // Handled before the phase check because it is the one event that must arrive in phase 0; the
    // handler checks the phase itself.
    if (name == "response.created") return on_created(event.data);
    // Unknown names are refused in every phase, and before the phase check, so they report
    // UnsupportedOutput and not Sequence.
    if (last_kind_ == OpenAiEventKind::Unknown && name != "ping") return turn_refused(StreamFault::UnsupportedOutput);
    // From here on the response must be running. This covers ping as well: one sent before
    // response.created or after a terminal event is refused.
    if (phase_ != 1) return turn_refused(StreamFault::Sequence);
    if (name == "ping") return {};
    if (name == "response.in_progress") return on_in_progress(event.data);
    if (name == "response.output_item.added") return on_item_added(event.data);
    if (name == "response.output_item.done") return on_item_done(event.data);
    if (name == "response.content_part.added") return on_part(event.data, true);
    if (name == "response.content_part.done") return on_part(event.data, false);
    if (name == "response.output_text.delta") return on_text_delta(event.data, PartKind::OutputText, deltas);
    if (name == "response.refusal.delta") return on_text_delta(event.data, PartKind::Refusal, deltas);
    if (name == "response.output_text.done") return on_text_done(event.data, PartKind::OutputText);
    if (name == "response.refusal.done") return on_text_done(event.data, PartKind::Refusal);
    if (name == "response.function_call_arguments.delta") return on_arguments_delta(event.data);
    if (name == "response.function_call_arguments.done") return on_arguments_done(event.data);
    if (name == "error") return on_error(event.data);
    if (name == "response.failed") return on_failed(event.data, "failed", ProviderErrorClass::Provider);
    if (name == "response.cancelled") return on_failed(event.data, "cancelled", ProviderErrorClass::Cancelled);
    // Only response.completed and response.incomplete get this far; every other known name has
    // returned above.
    return on_terminal(event.data, name == "response.completed");
  }

  // --- the response ------------------------------------------------------------------------------------------

  std::expected<void, StreamFaultValue> on_created(std::string_view data) {
    // A second response.created is refused, as the first one has already moved phase_ on.
    if (phase_ != 0) return turn_refused(StreamFault::Sequence);
    const auto envelope = envelopes::read_response_envelope(data);
    if (!envelope) return turn_refused(StreamFault::Event);
    const envelopes::ResponseHead& response = envelope->response;
    // The tier must be the one the offer asked for, and the id must pass the same format check as
    // call ids.
    if (response.status != "in_progress" || response.service_tier != service_tier_word(offer_->service_tier) ||
        !check_call_id(response.id)) {
      return turn_refused(StreamFault::Event);
    }
    // The identity is computed before any member changes, so a failure here leaves the reader in
    // phase 0. Later envelopes are compared with this identity and with response_id_.
    auto identity = compute_response_identity(*offer_, response.model, response.service_tier, std::nullopt);
    if (!identity) return turn_refused(StreamFault::Event);
    response_id_ = response.id;
    identity_ = std::move(*identity);
    phase_ = 1;
    return {};
  }

  // The model and tier repeat the identity's; the standard tier never matches a Responses stream.
  template <class Response>
  bool matches_identity(const Response& response) const {
    return identity_ && response.model == identity_->reported_model_id &&
           identity_->service_tier != ServiceTier::Standard &&
           response.service_tier == service_tier_word(identity_->service_tier);
  }

  std::expected<void, StreamFaultValue> on_in_progress(std::string_view data) {
    // This event is optional: nothing later requires it, but it may not occur twice.
    if (in_progress_seen_) return turn_refused(StreamFault::Sequence);
    const auto envelope = envelopes::read_response_envelope(data);
    if (!envelope || envelope->response.status != "in_progress" || !matches_identity(envelope->response)) {
      return turn_refused(StreamFault::Event);
    }
    // A different response id counts as a Sequence fault, while a wrong status, model or tier is
    // an Event fault. The terminal handlers make the same split.
    if (envelope->response.id != response_id_) return turn_refused(StreamFault::Sequence);
    in_progress_seen_ = true;
    return {};
  }

  // --- output items ------------------------------------------------------------------------------------------

  bool slot_id_used(std::string_view id) const {
    // Compares against every kind of item, so a message cannot reuse the id of a reasoning item or
    // a call.
    return std::ranges::any_of(slots_, [&](const OutputSlot& slot) { return slot_item_id(slot) == id; });
  }
  // A call's id is stored in calls_ and not in its slot, so that branch has to look it up there.
  std::string_view slot_item_id(const OutputSlot& slot) const {
    if (const auto* message = std::get_if<MessageSlot>(&slot)) return message->item_id;
    if (const auto* reasoning = std::get_if<ReasoningSlot>(&slot)) return reasoning->item_id;
    return calls_[std::get<CallSlot>(slot).call].item_id;
  }
  template <class Slot>
  Slot* slot_at(std::uint64_t index) {
    // Gives null both for an index past the end and for a slot of another kind, so callers need
    // one test. The pointer is valid until slots_ grows.
    return index < slots_.size() ? std::get_if<Slot>(&slots_[index]) : nullptr;
  }

  // Opens a slot for a new output item. Each kind must arrive in its empty starting form, with
  // none of the fields that belong to another kind.
  std::expected<void, StreamFaultValue> on_item_added(std::string_view data) {
    const auto envelope = envelopes::read_output_item_envelope(data);
    if (!envelope) return turn_refused(StreamFault::Event);
    if (slots_.size() >= kMaxTurnOutputItems) return turn_refused(StreamFault::Limit);
    const OutputItem& item = envelope->item;
    // Indexes must arrive without gaps: with two slots present, the next item must carry index 2.
    // This is what lets slot_at use the output index as a position in slots_.
    const bool next_index = envelope->output_index == slots_.size();
    if (item.type == "function_call") {
      if (!next_index) return turn_refused(StreamFault::Sequence);
      if (calls_.size() >= limits_.max_function_calls) return turn_refused(StreamFault::Limit);
      if (!item.id || !item.call_id || !item.name || !item.arguments) return turn_refused(StreamFault::Event);
      // The arguments must be present but empty, because their text is expected in the argument
      // events that follow.
      if (item.status != "in_progress" || !item.arguments->empty() || item.role || item.summary ||
          item.encrypted_content) {
        return turn_refused(StreamFault::Sequence);
      }
      if (!check_call_id(*item.id)) return turn_refused(StreamFault::Event);
      // An index of kBrowserToolCount or above means the name matches no tool. The test has to
      // come before the cast to BrowserTool below.
      const std::uint8_t tool = tool_index_for_name(*item.name);
      if (!check_call_id(*item.call_id) || tool >= kBrowserToolCount) return turn_refused(StreamFault::ToolCall);
      // The item id must be new among all items, while the call id must be new among the calls.
      const bool repeated = slot_id_used(*item.id) || std::ranges::any_of(calls_, [&](const StreamedCall& call) {
                              return call.item_id == *item.id || call.call_id == *item.call_id;
                            });
      if (repeated) return turn_refused(StreamFault::Sequence);
      // The call is stored first because its slot needs the index: after the first push the size
      // is 1, so the slot holds 0.
      calls_.push_back(StreamedCall{.item_id = std::string(*item.id),
                                    .call_id = std::string(*item.call_id),
                                    .tool = static_cast<BrowserTool>(tool)});
      slots_.emplace_back(CallSlot{calls_.size() - 1});
      return {};
    }
    if (item.type == "reasoning") {
      if (!item.id) return turn_refused(StreamFault::Event);
      // Encrypted content is optional at this point. If sent, its size and form are checked, but
      // the slot is created without it; the done event must supply it.
      if (item.encrypted_content) {
        if (item.encrypted_content->size() > kMaxEncryptedContentBytes) return turn_refused(StreamFault::Limit);
        if (!is_encrypted_content(*item.encrypted_content)) return turn_refused(StreamFault::UnsupportedOutput);
      }
      // The status may be missing for reasoning items, but if present it must be in_progress.
      // Calls and messages must state it.
      if (!next_index || (item.status && *item.status != "in_progress") || item.role || item.call_id || item.name ||
          item.arguments || !summary_present_and_empty(item) || slot_id_used(*item.id)) {
        return turn_refused(StreamFault::Sequence);
      }
      if (!check_call_id(*item.id)) return turn_refused(StreamFault::Event);
      slots_.emplace_back(ReasoningSlot{.item_id = std::string(*item.id)});
      return {};
    }
    if (item.type == "message") {
      if (!item.id) return turn_refused(StreamFault::Event);
      // A turn holds at most one message, which is why a single part_ and a single channel_ are
      // enough.
      const bool message_exists =
          std::ranges::any_of(slots_, [](const OutputSlot& slot) { return std::holds_alternative<MessageSlot>(slot); });
      if (!next_index || item.status != "in_progress" || item.role != "assistant" || item.call_id || item.name ||
          item.arguments || item.summary || item.encrypted_content || message_exists || slot_id_used(*item.id)) {
        return turn_refused(StreamFault::Sequence);
      }
      if (!check_call_id(*item.id)) return turn_refused(StreamFault::Event);
      slots_.emplace_back(MessageSlot{.item_id = std::string(*item.id)});
      return {};
    }
    return turn_refused(StreamFault::UnsupportedOutput);
  }

  // Closes a slot. The item must repeat what was recorded when it was added and while it streamed,
  // and a slot can be closed once.
  std::expected<void, StreamFaultValue> on_item_done(std::string_view data) {
    const auto envelope = envelopes::read_output_item_envelope(data);
    if (!envelope) return turn_refused(StreamFault::Event);
    const OutputItem& item = envelope->item;
    const std::uint64_t index = envelope->output_index;
    if (item.type == "function_call") {
      CallSlot* slot = slot_at<CallSlot>(index);
      if (!slot) return turn_refused(StreamFault::Sequence);
      if (!item.id || !item.call_id || !item.name || !item.arguments) return turn_refused(StreamFault::Event);
      StreamedCall& call = calls_[slot->call];
      // The argument text is gone by now, so the final copy is compared by length and digest.
      // arguments_done must already be set, as the digest is still all default before that.
      const bool agrees = call.arguments_done && !call.item_done && item.status == "completed" &&
                          *item.id == call.item_id && *item.call_id == call.call_id &&
                          *item.name == browser_tool_name(call.tool) && !item.role && !item.summary &&
                          !item.encrypted_content && item.arguments->size() == call.argument_bytes &&
                          turn_text_digest(*item.arguments) == call.argument_digest;
      if (!agrees) return turn_refused(StreamFault::Sequence);
      call.item_done = true;
      return {};
    }
    if (item.type == "reasoning") {
      if (!item.id) return turn_refused(StreamFault::Event);
      if (!item.encrypted_content) return turn_refused(StreamFault::UnsupportedOutput);
      const std::string& content = *item.encrypted_content;
      if (content.size() > kMaxEncryptedContentBytes) return turn_refused(StreamFault::Limit);
      if (!is_encrypted_content(content) || (item.status && *item.status != "completed") || item.role ||
          item.call_id || item.name || item.arguments || !summary_present_and_empty(item)) {
        return turn_refused(StreamFault::UnsupportedOutput);
      }
      // A cap on the whole turn, in addition to the cap per item above. encrypted_bytes_ grows
      // only when an item is accepted.
      if (encrypted_bytes_ + content.size() > kMaxTurnEncryptedContentBytes) return turn_refused(StreamFault::Limit);
      // Two reasoning items may not carry the same encrypted content. Slots that are still open
      // hold no value and so never match.
      const bool repeated = std::ranges::any_of(slots_, [&](const OutputSlot& other) {
        const auto* reasoning = std::get_if<ReasoningSlot>(&other);
        return reasoning && reasoning->encrypted_content == content;
      });
      ReasoningSlot* slot = slot_at<ReasoningSlot>(index);
      if (repeated || !slot || slot->done || slot->item_id != *item.id) return turn_refused(StreamFault::Sequence);
      slot->encrypted_content = content;
      slot->done = true;
      encrypted_bytes_ += content.size();
      return {};
    }
    if (item.type == "message") {
      if (!item.id) return turn_refused(StreamFault::Event);
      MessageSlot* slot = slot_at<MessageSlot>(index);
      // A message cannot finish without a content part: the part must belong to this item and
      // index, and both its text and the part itself must be done.
      const bool agrees = slot && !slot->done && slot->item_id == *item.id && item.status == "completed" &&
                          item.role == "assistant" && !item.call_id && !item.name && !item.arguments &&
                          !item.summary && !item.encrypted_content && part_ && part_->item_id == *item.id &&
                          part_->output_index == index && part_->text_done && part_->part_done;
      if (!agrees) return turn_refused(StreamFault::Sequence);
      slot->done = true;
      return {};
    }
    return turn_refused(StreamFault::UnsupportedOutput);
  }

  // --- content and text --------------------------------------------------------------------------------------

  std::expected<void, StreamFaultValue> on_part(std::string_view data, bool added) {
    const auto envelope = envelopes::read_content_part_envelope(data);
    if (!envelope) return turn_refused(StreamFault::Event);
    // The part's type is read first because the close path must match the kind under which the
    // part was opened.
    PartKind kind = PartKind::OutputText;
    if (envelope->part.type == "refusal") {
      kind = PartKind::Refusal;
    } else if (envelope->part.type != "output_text") {
      return turn_refused(StreamFault::UnsupportedOutput);
    }
    if (added) {
      const MessageSlot* slot = slot_at<MessageSlot>(envelope->output_index);
      // Only one part is allowed, at content index 0. part_ is never cleared, so a second part is
      // refused even after the first has closed.
      if (envelope->content_index != 0 || part_ || !slot || slot->done || slot->item_id != envelope->item_id) {
        return turn_refused(StreamFault::Sequence);
      }
      part_ = ContentPartState{.item_id = std::string(envelope->item_id),
                               .output_index = envelope->output_index,
                               .content_index = envelope->content_index,
                               .kind = kind};
      return {};
    }
    // Closing needs the text done event first, and can happen once.
    if (!is_open_part(envelope->item_id, envelope->output_index, envelope->content_index, kind) ||
        !part_->text_done || part_->part_done) {
      return turn_refused(StreamFault::Sequence);
    }
    part_->part_done = true;
    return {};
  }

  // Matches position and kind but not the done flags, so a finished part still gives true. Callers
  // have to test text_done and part_done themselves. It also ensures that part_ holds a value
  // before they dereference it.
  bool is_open_part(std::string_view item_id, std::uint64_t output_index, std::uint64_t content_index,
                    PartKind kind) const {
    return part_ && part_->item_id == item_id && part_->output_index == output_index &&
           part_->content_index == content_index && part_->kind == kind;
  }

  // Adds a piece of text to the running hash and count, then queues it for the caller. Nothing is
  // queued until all checks have passed.
  std::expected<void, StreamFaultValue> on_text_delta(std::string_view data, PartKind kind,
                                                      std::vector<std::string>& deltas) {
    auto envelope = envelopes::read_delta_envelope(data);
    if (!envelope) return turn_refused(StreamFault::Event);
    if (!is_open_part(envelope->item_id, envelope->output_index, envelope->content_index, kind) ||
        part_->text_done || part_->part_done) {
      return turn_refused(StreamFault::Sequence);
    }
    const std::string_view delta = envelope->delta.view();
    if (delta.size() > kMaxTurnDeltaBytes) return turn_refused(StreamFault::Limit);
    // Created by the first text event, since the kind is known only then. on_text_done does the
    // same for a part without deltas.
    if (!channel_) channel_.emplace(TextChannel{.kind = kind});
    if (channel_->kind != kind || channel_->done) return turn_refused(StreamFault::Sequence);
    // Compares with the remaining room instead of adding, so the sum cannot overflow. With a limit
    // of 100 and 90 bytes counted, a 10-byte delta passes and an 11-byte one is refused. std::min
    // keeps the subtraction from wrapping below zero.
    if (delta.size() > limits_.max_text_bytes - std::min(channel_->bytes, limits_.max_text_bytes) ||
        channel_->bytes > limits_.max_text_bytes) {
      return turn_refused(StreamFault::Limit);
    }
    channel_->hash->bytes(delta);
    channel_->bytes += static_cast<std::uint32_t>(delta.size());
    // An empty delta is valid but gives the caller nothing to show, so it is dropped here.
    if (!delta.empty()) deltas.emplace_back(delta);
    return {};
  }

  // The done event repeats the full text, which must have the same length and digest as the deltas
  // already passed on.
  std::expected<void, StreamFaultValue> on_text_done(std::string_view data, PartKind kind) {
    const auto envelope = envelopes::read_done_envelope(data);
    if (!envelope) return turn_refused(StreamFault::Event);
    const std::string_view text = envelope->text.view();
    if (!is_open_part(envelope->item_id, envelope->output_index, envelope->content_index, kind) ||
        part_->text_done || part_->part_done) {
      return turn_refused(StreamFault::Sequence);
    }
    // Without earlier deltas the new channel has counted 0 bytes, so only an empty text is
    // accepted. Argument events differ: there the done event may bring the whole text by itself.
    if (!channel_) channel_.emplace(TextChannel{.kind = kind});
    if (channel_->kind != kind || channel_->done || text.size() != channel_->bytes) {
      return turn_refused(StreamFault::Sequence);
    }
    // The running hash can be finished once, so its digest is kept for the terminal event and the
    // hash object is released. A mismatch below refuses the whole turn, so the flag set here is
    // not relied on.
    channel_->digest = channel_->hash->finish();
    channel_->hash.reset();
    channel_->done = true;
    if (turn_text_digest(text) != channel_->digest) return turn_refused(StreamFault::Sequence);
    part_->text_done = true;
    return {};
  }

  // --- function call arguments -------------------------------------------------------------------------------

  std::expected<StreamedCall*, StreamFaultValue> open_call(std::string_view item_id,
                                                           std::optional<std::uint64_t> output_index) {
    // Finds the call by item id. When an output index is given too, its slot must point to that
    // same call.
    const auto found = std::ranges::find_if(calls_, [&](const StreamedCall& call) { return call.item_id == item_id; });
    if (found == calls_.end()) return turn_refused(StreamFault::Sequence);
    const auto call = static_cast<std::size_t>(found - calls_.begin());
    if (output_index) {
      const CallSlot* slot = slot_at<CallSlot>(*output_index);
      if (!slot || slot->call != call) return turn_refused(StreamFault::Sequence);
    }
    // No argument event may follow the arguments' done event. This also protects the caller's
    // dereference of arguments, which is empty after decoding.
    if (found->arguments_done || found->item_done) return turn_refused(StreamFault::Sequence);
    return &*found;
  }

  bool arguments_fit(std::size_t more) const {
    // The limit is shared by all calls of the turn. With a limit of 1000 and 600 bytes used, 400
    // more fit and 401 do not. The subtraction cannot wrap, because argument_bytes_ grows only by
    // sizes that passed this test.
    return more <= kMaxTurnDeltaBytes && more <= limits_.max_argument_bytes - argument_bytes_;
  }

  std::expected<void, StreamFaultValue> on_arguments_delta(std::string_view data) {
    const auto envelope = envelopes::read_tool_arguments_delta_envelope(data);
    if (!envelope) return turn_refused(StreamFault::Event);
    if (!arguments_fit(envelope->delta.size())) return turn_refused(StreamFault::Limit);
    auto call = open_call(envelope->item_id, envelope->output_index);
    if (!call) return std::unexpected(call.error());
    StreamedCall& streamed = **call;
    streamed.arguments->append(envelope->delta.view());
    streamed.argument_bytes += static_cast<std::uint32_t>(envelope->delta.size());
    // Set even for an empty delta. From then on the done event is compared with the gathered text
    // and can no longer supply it.
    streamed.had_delta = true;
    argument_bytes_ += static_cast<std::uint32_t>(envelope->delta.size());
    return {};
  }

  // Settles the final argument text, decodes it into a proposed call and keeps only its size and
  // digest for later comparison.
  std::expected<void, StreamFaultValue> on_arguments_done(std::string_view data) {
    auto envelope = envelopes::read_tool_arguments_done_envelope(data);
    if (!envelope) return turn_refused(StreamFault::Event);
    auto call = open_call(envelope->item_id, envelope->output_index);
    if (!call) return std::unexpected(call.error());
    StreamedCall& streamed = **call;
    if (envelope->name && *envelope->name != browser_tool_name(streamed.tool)) {
      return turn_refused(StreamFault::Sequence);
    }
    // Without deltas the done event is the sole source of the text, so its size is checked and
    // counted here. With deltas the bytes are already counted, and the text must simply be equal.
    if (!streamed.had_delta) {
      if (!arguments_fit(envelope->arguments.size())) return turn_refused(StreamFault::Limit);
      streamed.argument_bytes = static_cast<std::uint32_t>(envelope->arguments.size());
      argument_bytes_ += streamed.argument_bytes;
      streamed.arguments = envelope->arguments.str();
    } else if (envelope->arguments.view() != *streamed.arguments) {
      return turn_refused(StreamFault::Sequence);
    }
    // Must be taken before the next call, which moves the text away.
    const Digest digest = turn_text_digest(*streamed.arguments);
    auto proposed = adopt_streamed_call(context_, streamed.call_id, streamed.item_id, browser_tool_name(streamed.tool),
                                        std::move(*streamed.arguments), nullptr, checks_);
    streamed.arguments.reset();
    // A refusal carries which tool and which check failed, packed into the fault value, where the
    // other refusals here give a plain StreamFault.
    if (!proposed) return std::unexpected(tool_contract_fault(streamed.tool, proposed.error()));
    streamed.proposed = std::move(*proposed);
    streamed.argument_digest = digest;
    // Set last, once the proposal and digest are in place, because on_item_done and accepted_calls
    // read those fields on the strength of this flag.
    streamed.arguments_done = true;
    return {};
  }

  // --- terminal events ---------------------------------------------------------------------------------------

  std::expected<void, StreamFaultValue> on_error(std::string_view data) {
    const auto envelope = envelopes::read_error_envelope(data);
    // An error with neither a code nor a type is refused as malformed. Either one is enough.
    if (!envelope || (envelope->error.code.empty() && envelope->error.type.empty()))
      return turn_refused(StreamFault::Event);
    // An error event carries no response envelope here, so this outcome has no usage and no
    // identity. The stream itself counts as valid: finish returns a Failed outcome, not a fault.
    outcome_ = TurnOutcome{.kind = TurnOutcomeKind::Failed, .failure = ProviderErrorClass::Provider};
    phase_ = 2;
    return {};
  }

  // Has three results: a missing usage is accepted as an empty optional, a valid one is returned,
  // and one that check_usage rejects becomes a fault.
  std::expected<std::optional<TurnUsage>, StreamFaultValue> terminal_usage(
      const envelopes::TerminalResponse& response) const {
    if (!response.usage) return std::nullopt;
    auto usage = check_usage(turn_usage_of(*response.usage));
    if (!usage) return turn_refused(usage.error());
    return *usage;
  }

  // Shared by failed and cancelled responses. Open items and unfinished text are not checked,
  // since such a response can stop at any point.
  std::expected<void, StreamFaultValue> on_failed(std::string_view data, std::string_view status,
                                                  ProviderErrorClass failure) {
    const auto envelope = envelopes::read_terminal_envelope(data);
    if (!envelope || envelope->response.status != status || !matches_identity(envelope->response)) {
      return turn_refused(StreamFault::Event);
    }
    if (envelope->response.id != response_id_) return turn_refused(StreamFault::Sequence);
    auto usage = terminal_usage(envelope->response);
    if (!usage) return std::unexpected(usage.error());
    outcome_ = TurnOutcome{
        .kind = TurnOutcomeKind::Failed, .failure = failure, .usage = *usage, .identity = identity_};
    phase_ = 2;
    return {};
  }

  // Lists the slots in output order for comparison with the final response. Calls give only their
  // kind, because accepted_calls describes them in detail.
  std::vector<StreamedItem> streamed_items() const {
    std::vector<StreamedItem> items{};
    items.reserve(slots_.size());
    for (const OutputSlot& slot : slots_) {
      if (const auto* message = std::get_if<MessageSlot>(&slot)) {
        // Gives 1 if the part was opened for this message, otherwise 0.
        items.push_back({.kind = StreamedItemKind::Message,
                         .item_id = message->item_id,
                         .content_parts = static_cast<std::uint8_t>(part_ && part_->item_id == message->item_id)});
      } else if (const auto* reasoning = std::get_if<ReasoningSlot>(&slot)) {
        items.push_back({.kind = StreamedItemKind::Reasoning,
                         .item_id = reasoning->item_id,
                         .encrypted_content = reasoning->encrypted_content});
      } else {
        items.push_back({.kind = StreamedItemKind::FunctionCall});
      }
    }
    return items;
  }

  // Calls without a decoded proposal are left out. final is true only when both the arguments and
  // the item have closed.
  std::vector<AcceptedCall> accepted_calls() const {
    std::vector<AcceptedCall> accepted{};
    for (const StreamedCall& call : calls_) {
      if (!call.proposed) continue;
      accepted.push_back(AcceptedCall{.item_id = call.item_id,
                                      .call_id = call.call_id,
                                      .tool_index = static_cast<std::uint8_t>(call.tool),
                                      .argument_bytes = call.argument_bytes,
                                      .argument_digest = call.argument_digest,
                                      .final = call.arguments_done && call.item_done});
    }
    return accepted;
  }

  // Ends a completed or incomplete response. It requires everything opened to be closed, compares
  // the final output with the streamed record, and then derives the stop reason.
  std::expected<void, StreamFaultValue> on_terminal(std::string_view data, bool completed) {
    const bool slots_done = std::ranges::all_of(slots_, [&](const OutputSlot& slot) {
      if (const auto* message = std::get_if<MessageSlot>(&slot)) return message->done;
      if (const auto* reasoning = std::get_if<ReasoningSlot>(&slot)) return reasoning->done;
      return calls_[std::get<CallSlot>(slot).call].item_done;
    });
    // Checked before the data is parsed. An incomplete response is held to this as well: its items
    // must have closed even if the answer was cut short.
    if ((channel_ && !channel_->done) || !slots_done) return turn_refused(StreamFault::Sequence);
    const auto envelope = envelopes::read_terminal_envelope(data);
    const std::string_view status = completed ? "completed" : "incomplete";
    if (!envelope || envelope->response.status != status || !matches_identity(envelope->response)) {
      return turn_refused(StreamFault::Event);
    }
    const envelopes::TerminalResponse& response = envelope->response;
    if (response.id != response_id_) return turn_refused(StreamFault::Sequence);
    // A turn without text is described by zero bytes and a default digest, not by the digest of an
    // empty text.
    const StreamedText streamed_text{channel_ ? channel_->bytes : 0u, channel_ ? channel_->digest : Digest{}};
    const auto items = streamed_items();
    const auto accepted = accepted_calls();
    auto reconciled = reconcile_turn_output(response.output, items, streamed_text, accepted);
    if (!reconciled) return turn_refused(reconciled.error());
    // The final output must show the same kind of content as the stream. Without a reconciled
    // value the kinds are 0, which matches only a turn that opened no text channel.
    const std::uint8_t final_kinds = *reconciled ? (*reconciled)->content_kinds : 0;
    const std::uint8_t channel_kinds =
        !channel_ ? 0 : (channel_->kind == PartKind::Refusal ? kContentRefusal : kContentOutputText);
    if (final_kinds != channel_kinds) return turn_refused(StreamFault::Sequence);
    auto usage = terminal_usage(response);
    if (!usage) return std::unexpected(usage.error());
    const bool holds_call = *reconciled && (*reconciled)->holds_call;
    TurnStopReason stop = TurnStopReason::Completed;
    // A refusal outranks the other reasons. An incomplete response with refusal text therefore
    // stops as Refusal, and its incomplete_details are not looked at.
    if (channel_ && channel_->kind == PartKind::Refusal) {
      stop = TurnStopReason::Refusal;
    } else if (completed && !calls_.empty()) {
      if (!holds_call) return turn_refused(StreamFault::UnsupportedOutput);
      if (!calls_.front().proposed) return turn_refused(StreamFault::Sequence);
      stop = TurnStopReason::FunctionCall;
    } else if (!completed) {
      // A missing reason equals neither known word, so it ends in the same Terminal fault as an
      // unknown one.
      const std::optional<std::string_view> reason =
          response.incomplete_details ? std::optional(response.incomplete_details->reason) : std::nullopt;
      if (reason == "content_filter") {
        stop = TurnStopReason::ContentFilter;
      } else if (reason == "max_output_tokens") {
        stop = TurnStopReason::MaxTokens;
      } else {
        return turn_refused(StreamFault::Terminal);
      }
    }
    // single_call needs a held call and no text content. It is set without regard to the stop
    // reason; finish tests that the two agree.
    outcome_ = TurnOutcome{.kind = TurnOutcomeKind::Completed,
                           .stop_reason = stop,
                           .usage = *usage,
                           .identity = identity_,
                           .single_call = !calls_.empty() && holds_call && final_kinds == 0};
    // Moved last because holds_call and content_kinds were read from the same value above.
    if (*reconciled) outcome_->continuation = std::move((*reconciled)->kept);
    phase_ = 2;
    return {};
  }

  // When this is set the reader only forwards, and the members below are not used.
  MessagesStreamReaderBox messages_{};
  std::shared_ptr<const ModelOffer> offer_{};
  TurnStreamLimits limits_{};
  provider_transport::SseDecoder decoder_{};
  std::vector<provider_transport::SseEvent> events_{};
  std::shared_ptr<const provider_transport::AgentTurnContext> context_{};
  CallChecks checks_{};
  std::uint8_t phase_ = 0;
  // The first refusal of the stream. Once set it is never cleared.
  std::optional<StreamFaultValue> fault_{};
  OpenAiEventKind last_kind_ = OpenAiEventKind::None;
  std::string response_id_{};
  std::optional<ResponseIdentity> identity_{};
  bool in_progress_seen_ = false;
  bool done_seen_ = false;
  // The position in this vector is the item's output index, so entries are appended and never
  // removed or reordered.
  std::vector<OutputSlot> slots_{};
  // Calls in order of arrival. CallSlot indexes point in here, so this vector is append-only as
  // well.
  std::vector<StreamedCall> calls_{};
  std::optional<ContentPartState> part_{};
  std::optional<TextChannel> channel_{};
  // Sum over all calls, while each call keeps its own count. Two calls of 30 and 50 bytes give 80
  // here.
  std::uint32_t argument_bytes_ = 0;
  std::uint64_t encrypted_bytes_ = 0;
  // Set by a terminal or error event together with phase_ 2, and emptied by finish.
  std::optional<TurnOutcome> outcome_{};
};

// Packs a refused call into one number: the tool in the lowest byte, then the code, the field and
// the form kind. Tool 2, code 3, field 1 and kind 4 give 0x04010302. Without form details the
// upper two bytes stay 0, which looks the same as field 0 with kind 0.
StreamFaultValue tool_contract_fault(BrowserTool tool, const CallRefusal& refusal) {
  std::uint32_t field = 0, kind = 0;
  if (refusal.form) {
    field = refusal.form->field.value_or(0);
    kind = static_cast<std::uint8_t>(refusal.form->kind);
  }
  return static_cast<std::uint32_t>(tool) | (std::uint32_t{refusal.code} << 8) | (field << 16) | (kind << 24);
}

// Builds the reader for the route. The offer is tested first because the wire family and the
// expected tier are read through it later.
std::expected<TurnStreamReaderBox, StreamFaultValue> open_turn_stream(
    const ModelRoute& route, std::shared_ptr<const provider_transport::AgentTurnContext> turn_context,
    CallChecks checks) {
  if (!route.offer) return turn_refused(StreamFault::Event);
  auto decoder = provider_transport::new_sse_decoder(route.reply_limits.max_events, route.reply_limits.max_stream_bytes);
  if (!decoder) return turn_refused(StreamFault::Limit);
  // The Messages form has a grammar of its own, and never an OpenAI event kind.
  if (route.offer->wire_family == WireFamily::Messages) {
    // The decoder, context and checks are moved in this branch or in the one below, never in both,
    // since this one returns.
    return TurnStreamReaderBox(new TurnStreamReader(
        open_messages_stream(route, std::move(*decoder), std::move(turn_context), std::move(checks))));
  }
  return TurnStreamReaderBox(new TurnStreamReader(route, std::move(*decoder), std::move(turn_context), std::move(checks)));
}

std::expected<StreamProgress, StreamFaultValue> feed_turn_stream(TurnStreamReader& reader, std::string_view chunk) {
  return reader.feed(chunk);
}

// Takes the reader by value, so it is destroyed on return and a turn can be finished once through
// this function.
std::expected<TurnOutcome, StreamFaultValue> finish_turn_stream(TurnStreamReaderBox reader) {
  return reader->finish();
}

// Defined here because delete needs the complete class, and TurnStreamReader is complete only in
// this source file.
void TurnStreamReaderDelete::operator()(TurnStreamReader* reader) const { delete reader; }

// Stays None for a Messages route, as forwarded chunks never pass through intake.
OpenAiEventKind last_event_kind(const TurnStreamReader& reader) { return reader.last_kind(); }

}  // namespace nomvel::agentic::agent_protocol
