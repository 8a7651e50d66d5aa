#pragma once
// The waiting half of a Work authoring command. The storage side leaves its answer in a shared slot (or sends it on
// the request's reply channel); the side that submitted the command takes it out once and turns it into the
// front-end's receipt view, but only when the answer names the profile the command was sent for: an answer served
// for another profile is dropped unseen, so it can never pass as this command's receipt.

#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>

#include "nomvel/app/bridge/channel_wait.hpp"
#include "nomvel/base/lock.hpp"
#include "nomvel/base/one_shot.hpp"
#include "nomvel/core/ids.hpp"
#include "nomvel/core/work/authoring_intents.hpp"
#include "nomvel/ipc/work.hpp"
#include "nomvel/ipc/work_failure.hpp"

namespace nomvel::app::work_runtime {

// What the storage side answered one authoring command: the receipt, or the store's failure.
using AuthoringResult = std::expected<core::work::authoring::WorkAuthoringReceipt, ipc::work::WorkFailureV1>;

// The result slot of one request: written once by the storage side, taken once by the waiting side.
using AuthoringResultSlot = base::PoisonableLock<std::optional<AuthoringResult>>;

// The result, leaving the slot empty; nothing when it is empty or its lock is poisoned.
std::optional<AuthoringResult> take_authoring_result(AuthoringResultSlot& slot);
// A finished result in a slot of its own, to be handed to another thread and taken there.
std::shared_ptr<AuthoringResultSlot> box_authoring_result(AuthoringResult result);

// The storage side's answer on the reply channel, with the profile it served.
struct AuthoringAnswer {
  core::ids::ProfileId profile;
  AuthoringResult result;
};

// Why no receipt came. A foreign answer is the contract's `ProfileUnavailable`.
enum class AuthoringReceiptMiss : std::uint8_t { ForeignProfile = 4, Expired, Dropped };

// The front-end view of a matching answer: the receipt as `AuthoringApplied`, or the store's failure as `Error`,
// under the served profile's text.
ipc::work::WorkResponseV1 authoring_receipt_view(AuthoringAnswer answer);

// The answer of the command sent for `profile`, waited for at most `limit` on the runtime's timer.
template <class Timer = asio::steady_timer>
asio::awaitable<std::expected<ipc::work::WorkResponseV1, AuthoringReceiptMiss>> await_authoring_receipt(
    core::ids::ProfileId profile, base::ReplyReceiver<AuthoringAnswer>& reply, typename Timer::duration limit) {
  auto heard = co_await wait_for_reply_within<AuthoringAnswer, Timer>(reply, limit);
  if (!heard) {
    co_return std::unexpected(heard.error() == ChannelWaitEnd::TimedOut ? AuthoringReceiptMiss::Expired
                                                                        : AuthoringReceiptMiss::Dropped);
  }
  if (heard->profile != profile) co_return std::unexpected(AuthoringReceiptMiss::ForeignProfile);
  co_return authoring_receipt_view(std::move(*heard));
}

}  // namespace nomvel::app::work_runtime
