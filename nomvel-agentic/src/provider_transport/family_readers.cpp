/*
 * Passes stream events, and finally the end of the stream, to the reader of the provider family in
 * use. The family is not passed in: it is whichever alternative the LeadStreamState variant holds,
 * so the state must be created for the right family beforehand. read_family_event is called for
 * events as they arrive, and finish_family_stream once at the end, since it consumes the state.
 */
#include "nomvel/agentic/provider_transport/family_readers.hpp"

#include <utility>

namespace nomvel::agentic::provider_transport {

std::expected<bool, LeadModelFailure> read_family_event(LeadStreamState& state, std::string_view type,
                                                        const nlohmann::json& data,
                                                        std::vector<LeadStreamDelta>& deltas) {
  // The visitor borrows the event and `deltas` only for the visit. A new alternative in the
  // variant needs an overload here and in Finish, or std::visit does not compile.
  struct Read {
    std::string_view type;
    const nlohmann::json& data;
    std::vector<LeadStreamDelta>& deltas;
    std::expected<bool, LeadModelFailure> operator()(ResponsesStreamState& s) const {
      return read_responses_event(s, type, data, deltas);
    }
    std::expected<bool, LeadModelFailure> operator()(MessagesStreamState& s) const {
      return read_messages_event(s, type, data, deltas);
    }
    // The Gemini and chat readers go by the data alone; the event type is not passed on.
    std::expected<bool, LeadModelFailure> operator()(GeminiStreamState& s) const {
      return read_gemini_event(s, data, deltas);
    }
    std::expected<bool, LeadModelFailure> operator()(ChatStreamState& s) const {
      return read_chat_completions_event(s, data, deltas);
    }
  };
  return std::visit(Read{type, data, deltas}, state);
}

std::expected<LeadTurnAnswer, LeadModelFailure> finish_family_stream(LeadStreamState&& state,
                                                                     std::vector<LeadStreamDelta>& deltas) {
  struct Finish {
    std::vector<LeadStreamDelta>& deltas;
    std::expected<LeadTurnAnswer, LeadModelFailure> operator()(ResponsesStreamState&& s) const {
      return finish_responses_stream(std::move(s), deltas);
    }
    std::expected<LeadTurnAnswer, LeadModelFailure> operator()(MessagesStreamState&& s) const {
      return finish_messages_stream(std::move(s), deltas);
    }
    std::expected<LeadTurnAnswer, LeadModelFailure> operator()(GeminiStreamState&& s) const {
      return finish_gemini_stream(std::move(s), deltas);
    }
    std::expected<LeadTurnAnswer, LeadModelFailure> operator()(ChatStreamState&& s) const {
      return finish_chat_completions_stream(std::move(s), deltas);
    }
  };
  // The move makes visit hand over the alternative as an rvalue, which the && overloads require.
  return std::visit(Finish{deltas}, std::move(state));
}

}  // namespace nomvel::agentic::provider_transport
