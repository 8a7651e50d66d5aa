#include "nomvel/engine/semantic_cdp_action.hpp"

#include <utility>

#include "nomvel/json/writer.hpp"

namespace nomvel::engine {

namespace semantic_cdp_action {

void answer(SemanticCdpReply& reply, SemanticCdpAnswer answer) {
  if (reply) std::exchange(reply, nullptr)(std::move(answer));
}

// The call of `prepareCdpAction` with the encoded action as its one argument, its promise awaited; none when the
// action is too long for the runtime to take or the context id is not one.
std::optional<AgentCdpRequest> prepare_call(std::string_view unique_context_id, std::string_view encoded) {
  static_assert(kMaxPreparedActionBytes == kMaxInvokeArgumentBytes);
  if (!runtime_command_text(encoded)) return std::nullopt;
  std::string arguments = "[{\"value\":";
  json::append_escaped(arguments, encoded);
  arguments += "}]";
  return page_runtime_call(unique_context_id, kPrepareCdpActionDeclaration, arguments);
}

}  // namespace semantic_cdp_action

std::optional<SemanticCdpRefusal> semantic_state_refusal(const SemanticStateFacts& facts) {
  // A state in use is busy whatever else holds: the operation may be retried once it is free.
  if (facts.borrowed || facts.operation_pending || facts.step != kSemanticStepIdle) {
    return SemanticCdpRefusal{kRefusedByState, kStateBusy};
  }
  if (facts.phase == kSemanticPhaseRetired) return SemanticCdpRefusal{kRefusedByState, kStateRetired};
  if (facts.phase != kSemanticPhaseReady || !facts.ready || !facts.context_unique_id) {
    return SemanticCdpRefusal{kRefusedByState, kStateNotReady};
  }
  if (facts.operations_done > kMaxSemanticOperations) return SemanticCdpRefusal{kRefusedByState, kStateOperationsSpent};
  return std::nullopt;
}

void prepare_semantic_cdp_action(const SemanticCdpAction& action, std::uint64_t serial,
                                 SemanticDispatchContext& context, SemanticActionState* state, SemanticCdpReply reply) {
  using semantic_cdp_action::answer;
  if (context.retired()) return answer(reply, SemanticCdpStatus{kSemanticActionContextRetired});
  if (action.kind >= kPageActionKinds) return answer(reply, SemanticCdpStatus{kSemanticActionUnknownKind});
  const auto encoded = context.encode_page_action(action);
  if (!encoded || encoded->empty()) return answer(reply, SemanticCdpStatus{kSemanticActionUnencoded});
  if (state == nullptr) return answer(reply, SemanticCdpRefusal{kRefusedByState, kStateNotReady});
  if (const auto refused = semantic_state_refusal(state->facts())) return answer(reply, *refused);
  if (!context.check_action_dispatch_still_valid(action, serial)) {
    return answer(reply, SemanticCdpRefusal{kRefusedDispatch, 0});
  }
  // The dispatch check calls out of this preparation: the state is looked at again before anything is sent.
  const SemanticStateFacts facts = state->facts();
  auto call = !semantic_state_refusal(facts) ? semantic_cdp_action::prepare_call(*facts.context_unique_id, *encoded)
                                             : std::nullopt;
  if (!call) return answer(reply, SemanticCdpRefusal{kRefusedCall, 0});
  state->send_prepared_action(PendingSemanticCdpAction{action, serial, std::exchange(reply, nullptr)},
                              std::move(*call));
}

}  // namespace nomvel::engine
