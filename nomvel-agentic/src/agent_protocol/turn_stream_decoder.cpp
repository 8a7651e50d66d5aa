/*
 * Turns the raw text chunks of one model turn into provider transport events, then into a single
 * answer. start_turn_stream_decoder opens the reader, feed runs once per chunk and yields the text
 * deltas found in it, and finish gives the reader up and builds the answer. Both methods refuse
 * with a Terminal fault when no reader is held, and faults they return carry the event kind seen
 * by the latest feed.
 */
#include "nomvel/agentic/agent_protocol/turn_stream_decoder.hpp"

#include <utility>

namespace nomvel::agentic::agent_protocol {

TurnStreamDecoder::TurnStreamDecoder(TurnStreamReaderBox reader,
                                     const provider_transport::AgentRequestIdentities& identities,
                                     OutcomeHandOver hand_over)
    : reader_(std::move(reader)), identities_(identities), hand_over_(std::move(hand_over)) {}

provider_transport::DecoderFault TurnStreamDecoder::decoder_fault(StreamFaultValue fault) const {
  return provider_transport::DecoderFault{stream_fault_byte(fault), static_cast<std::uint8_t>(last_kind_)};
}

std::expected<std::vector<provider_transport::AgentStreamEvent>, provider_transport::DecoderFault>
TurnStreamDecoder::feed(std::string_view chunk) {
  if (!reader_) return std::unexpected(decoder_fault(stream_fault_value(StreamFault::Terminal)));
  auto progress = feed_turn_stream(*reader_, chunk);
  // Read before the error check, so that a fault from this chunk reports the event kind the reader
  // had reached, not the one from the chunk before.
  last_kind_ = last_event_kind(*reader_);
  if (!progress) return std::unexpected(decoder_fault(progress.error()));
  std::vector<provider_transport::AgentStreamEvent> events;
  events.reserve(progress->deltas.size());
  for (std::string& delta : progress->deltas) {
    events.push_back(provider_transport::AgentStreamEvent{identities_, kTurnTextDeltaEvent, std::move(delta)});
  }
  return events;
}

std::expected<provider_transport::AgentTurnAnswer, provider_transport::DecoderFault> TurnStreamDecoder::finish() {
  if (!reader_) return std::unexpected(decoder_fault(stream_fault_value(StreamFault::Terminal)));
  auto outcome = finish_turn_stream(std::move(reader_));
  if (!outcome) return std::unexpected(decoder_fault(outcome.error()));
  provider_transport::AgentTurnAnswer answer;
  answer.identities = identities_;
  // Without reported usage the answer keeps its default counts.
  if (outcome->usage) answer.usage = {outcome->usage->input_tokens, outcome->usage->output_tokens};
  answer.form = static_cast<std::uint8_t>(outcome->stop_reason);
  answer.complete = outcome->kind == TurnOutcomeKind::Completed ? 1 : 0;
  answer.consistent = 1;
  answer.flags = outcome->single_call ? 1 : 0;
  // Must stay last: the outcome is moved away here, and the answer's fields are read from it
  // above.
  if (hand_over_) hand_over_(std::move(*outcome));
  return answer;
}

std::expected<std::unique_ptr<TurnStreamDecoder>, provider_transport::DecoderFault> start_turn_stream_decoder(
    const ModelRoute& route, std::shared_ptr<const provider_transport::AgentTurnContext> turn_context,
    CallChecks checks, const provider_transport::AgentRequestIdentities& identities,
    TurnStreamDecoder::OutcomeHandOver hand_over) {
  auto reader = open_turn_stream(route, std::move(turn_context), std::move(checks));
  if (!reader) {
    // No decoder exists yet to supply a last kind, so the fault carries None.
    return std::unexpected(provider_transport::DecoderFault{stream_fault_byte(reader.error()),
                                                            static_cast<std::uint8_t>(OpenAiEventKind::None)});
  }
  return std::make_unique<TurnStreamDecoder>(std::move(*reader), identities, std::move(hand_over));
}

}  // namespace nomvel::agentic::agent_protocol
