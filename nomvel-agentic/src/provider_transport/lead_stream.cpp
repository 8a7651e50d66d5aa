/*
 * Reads one provider stream from framed SSE events to a finished answer. An event is tested for
 * the end marker, parsed, given a type and passed to the wire form, which updates the state and
 * appends deltas. read_lead_body_chunk does this for arriving events and hands the deltas to the
 * observer; finish_lead_body reads the last ones and builds the answer. The family is derived from
 * the alternative the state variant holds, so the state has to be created for the right family at
 * the start.
 */
#include "nomvel/agentic/provider_transport/lead_stream.hpp"

#include <iterator>
#include <utility>

#include "nomvel/agentic/provider_transport/lenient_json.hpp"
#include "nomvel/agentic/provider_transport/lead_wire_form.hpp"
#include "nomvel/core/utf8.hpp"

namespace nomvel::agentic::provider_transport {

namespace {

// Messages streams have no end marker; Responses takes the marker only as it is, the others also padded.
bool is_end_marker(WireFamily family, std::string_view data) {
  switch (family) {
    case WireFamily::OpenAiResponses: return data == "[DONE]";
    case WireFamily::AnthropicMessages: return false;
    case WireFamily::Gemini:
    case WireFamily::ChatCompletions: return core::utf8::trim_white_space(data) == "[DONE]";
  }
  return false;
}

bool carries_event_type(WireFamily family) {
  return family == WireFamily::OpenAiResponses || family == WireFamily::AnthropicMessages;
}

void hand_over(std::vector<LeadStreamDelta>& deltas, const LeadStreamObserver& observer) {
  // The deltas are moved out, so the vector is cleared afterwards and can be filled again without
  // repeating them.
  for (LeadStreamDelta& delta : deltas) observer(std::move(delta));
  deltas.clear();
}

}  // namespace

LeadStreamState new_lead_stream_state(WireFamily family) {
  switch (family) {
    case WireFamily::OpenAiResponses: return ResponsesStreamState{};
    case WireFamily::AnthropicMessages: return MessagesStreamState{};
    case WireFamily::Gemini: return GeminiStreamState{};
    case WireFamily::ChatCompletions: return ChatStreamState{};
  }
  // A value outside the enumerators is read as a chat stream.
  return ChatStreamState{};
}

WireFamily lead_stream_family(const LeadStreamState& state) {
  struct Family {
    WireFamily operator()(const ResponsesStreamState&) const { return WireFamily::OpenAiResponses; }
    WireFamily operator()(const MessagesStreamState&) const { return WireFamily::AnthropicMessages; }
    WireFamily operator()(const GeminiStreamState&) const { return WireFamily::Gemini; }
    WireFamily operator()(const ChatStreamState&) const { return WireFamily::ChatCompletions; }
  };
  return std::visit(Family{}, state);
}

LeadStreamCommon& lead_stream_common(LeadStreamState& state) {
  // This compiles because the state types all convert to LeadStreamCommon&; a new alternative has
  // to do so too.
  return std::visit([](LeadStreamCommon& common) -> LeadStreamCommon& { return common; }, state);
}

std::expected<bool, LeadModelFailure> read_lead_stream_event(LeadStreamState& state, const SseEvent& event,
                                                             std::vector<LeadStreamDelta>& deltas) {
  return read_lead_stream_event(lead_wire_form(lead_stream_family(state)), state, event, deltas);
}

std::expected<bool, LeadModelFailure> read_lead_stream_event(const LeadWireForm& form, LeadStreamState& state,
                                                             const SseEvent& event,
                                                             std::vector<LeadStreamDelta>& deltas) {
  const WireFamily family = lead_stream_family(state);
  // The marker has to be caught before parsing: [DONE] is not valid JSON and would end the stream
  // as a Protocol failure.
  if (is_end_marker(family, event.data)) return true;
  auto data = parse_stream_json(event.data);
  if (!data) return std::unexpected(data.error());
  std::string_view type;
  // A string "type" in the payload wins over the SSE event name, which serves as the fallback. For
  // the other families the type stays empty. The view points into data or event, so both must
  // outlive the read.
  if (carries_event_type(family)) type = json_text_member(*data, "type").value_or(event.event);
  return form.read_event(state, type, *data, deltas);
}

std::expected<LeadTurnAnswer, LeadModelFailure> finish_lead_stream(LeadStreamState&& state,
                                                                   std::vector<LeadStreamDelta>& deltas) {
  // std::move is just a cast here, and the callee takes a reference, so reading the family from
  // state in the same call is fine.
  return finish_lead_stream(lead_wire_form(lead_stream_family(state)), std::move(state), deltas);
}

std::expected<LeadTurnAnswer, LeadModelFailure> finish_lead_stream(const LeadWireForm& form, LeadStreamState&& state,
                                                                   std::vector<LeadStreamDelta>& deltas) {
  return form.finish(std::move(state), deltas);
}

void drain_search_ledger(LeadSearchLedger& ledger, std::vector<LeadStreamDelta>& deltas) {
  deltas.insert(deltas.end(), std::make_move_iterator(ledger.records.begin()),
                std::make_move_iterator(ledger.records.end()));
  // The records were moved from, so leaving them would deliver hollow duplicates at the next
  // drain.
  ledger.records.clear();
}

// The bound is checked before appending, so a piece that does not fit leaves the buffer as it was.
std::expected<void, LeadModelFailure> append_bounded_text(std::string& buffer, std::string_view text) {
  if (!fits_lead_text_bound(buffer.size(), text.size())) {
    return std::unexpected(lead_failure(LeadModelFailureKind::Protocol));
  }
  buffer.append(text);
  return {};
}

std::expected<void, LeadModelFailure> take_lead_tool_call(std::uint32_t& taken) {
  // Exactly kMaxLeadToolCalls calls are accepted; the next one fails and leaves the count
  // unchanged.
  if (taken >= kMaxLeadToolCalls) return std::unexpected(lead_failure(LeadModelFailureKind::Protocol));
  ++taken;
  return {};
}

std::expected<void, LeadModelFailure> take_lead_tool_call(LeadStreamCommon& state) {
  return take_lead_tool_call(state.tool_calls);
}

// Gives a value for whatever text the model wrote instead of failing. Blank text becomes {}, while
// text that is broken or nested too deeply is kept as a JSON string: {"a":1 without its closing
// brace arrives as that text. Valid JSON that is no object, such as 3, passes unchanged.
nlohmann::json parse_tool_arguments(std::string_view text) {
  if (core::utf8::trim_white_space(text).empty()) return nlohmann::json::object();
  if (json_text_nests_deeper_than(text, kMaxToolArgumentDepth)) return nlohmann::json(std::string(text));
  nlohmann::json value = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return nlohmann::json(std::string(text));
  return value;
}

LeadBodyReading::LeadBodyReading(WireFamily family) : LeadBodyReading(lead_wire_form(family), family) {}

// The form is kept as a pointer and not owned, so it must outlive the reading.
LeadBodyReading::LeadBodyReading(const LeadWireForm& wire_form, WireFamily family)
    : form(&wire_form), state(new_lead_stream_state(family)) {}

std::expected<bool, LeadModelFailure> read_lead_body_chunk(LeadBodyReading& reading,
                                                           std::span<const SseEvent> events,
                                                           const LeadStreamObserver& observer) {
  if (reading.done) return true;
  std::vector<LeadStreamDelta> deltas;
  for (const SseEvent& event : events) {
    const auto done = read_lead_stream_event(*reading.form, reading.state, event, deltas);
    // Returning here drops the deltas collected from earlier events of this chunk; the observer
    // gets none of them.
    if (!done) return std::unexpected(done.error());
    // Once set, done stays set, even if a later event of the same chunk returns false.
    reading.done = reading.done || *done;
  }
  hand_over(deltas, observer);
  return reading.done;
}

std::expected<LeadTurnAnswer, LeadModelFailure> finish_lead_body(LeadBodyReading&& reading,
                                                                 std::span<const SseEvent> final_events,
                                                                 const LeadStreamObserver& observer) {
  // These deltas are held back until the answer exists, so if a final event or the finish fails,
  // the observer sees none of them.
  std::vector<LeadStreamDelta> held;
  // A stream that reported its end is not read further, whatever the body still framed.
  for (const SseEvent& event : reading.done ? std::span<const SseEvent>{} : final_events) {
    const auto done = read_lead_stream_event(*reading.form, reading.state, event, held);
    if (!done) return std::unexpected(done.error());
  }
  auto answer = finish_lead_stream(*reading.form, std::move(reading.state), held);
  if (!answer) return answer;
  hand_over(held, observer);
  return answer;
}

}  // namespace nomvel::agentic::provider_transport
