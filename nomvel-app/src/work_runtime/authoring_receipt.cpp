/*
 * Hands an authoring result from its maker to one taker through a shared slot, and turns the
 * finished answer into the work reply.
 */
#include "nomvel/app/work_runtime/authoring_receipt.hpp"

#include <utility>

namespace nomvel::app::work_runtime {

std::optional<AuthoringResult> take_authoring_result(AuthoringResultSlot& slot) {
  // A moved-from optional still counts as filled, so the exchange empties the slot itself and a
  // second take gets nullopt.
  auto taken = slot.with([](std::optional<AuthoringResult>& held) { return std::exchange(held, std::nullopt); });
  if (!taken) return std::nullopt;
  return std::move(*taken);
}

std::shared_ptr<AuthoringResultSlot> box_authoring_result(AuthoringResult result) {
  return std::make_shared<AuthoringResultSlot>(std::move(result));
}

ipc::work::WorkResponseV1 authoring_receipt_view(AuthoringAnswer answer) {
  namespace reply = ipc::work::work_reply;
  if (!answer.result) return ipc::work::WorkResponseV1(answer.profile.to_string(), reply::Error{answer.result.error()});
  return ipc::work::WorkResponseV1(answer.profile.to_string(), reply::AuthoringApplied{std::move(*answer.result)});
}

}  // namespace nomvel::app::work_runtime
