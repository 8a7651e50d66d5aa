/*
 * Prepares a page over the DevTools protocol as a chain in which the checked answer to one request
 * sends the next: frame tree, event subscription and "Runtime.enable", isolated world,
 * "Runtime.disable", two installs, then the semantic call. start_cdp_preparation begins the chain,
 * send_cdp_request marks a request outstanding, and dispatch_cdp_answer hands its answer to
 * handle_step. The shared state sits in a cell whose borrow fails while it is in use, so a borrow
 * ends before any call that borrows again or reaches the owner. A reset raises the generation,
 * which makes earlier answers, events and deadlines stale.
 */
#include "nomvel/engine/cdp_channel.hpp"

#include <utility>

#include "nomvel/engine/host_queue.hpp"
#include "nomvel/platform/ui_loop.hpp"
#include "nomvel/platform/webview2/webview2.hpp"

namespace nomvel::engine {

namespace wv2 = platform::webview2;

namespace cdp_channel {

constexpr std::string_view kContextCreatedEvent = "Runtime.executionContextCreated";

// The keyless wake task of the context, posted after every dispatch; a refused post is not retried, since the
// operation's own deadline still ends any wait on it.
constexpr std::uint8_t kMaxWorldEventDeferrals = 16;

void read_world_event(const std::shared_ptr<CdpChannel>& channel, std::uint64_t generation,
                      std::optional<std::string> event, std::uint8_t deferrals);

void post_channel_wake(const std::weak_ptr<CdpChannel>& weak) {
  (void)post_to_engine_host(HostTaskClass::AgentCallback, std::nullopt, [weak](EngineHost&) {
    // The queued task holds a weak pointer, so a wake still in the queue does not keep a dropped
    // channel alive.
    if (auto channel = weak.lock()) channel->owner().wake();
  });
}

// Can be called again without harm: the second call finds both members empty. The caller must hold
// the mutable borrow.
void drop_subscription(CdpChannelState& state) {
  if (state.receiver && state.subscription)
    (void)state.receiver->remove_DevToolsProtocolEventReceived(wv2::EventToken{*state.subscription});
  state.receiver.reset();
  state.subscription.reset();
}

// The clean-up "Runtime.disable", sent only after a failed or reset preparation and only once nothing is
// outstanding: sent after a good step it would switch the domain off before the world's creation event arrives.
void continue_channel(const std::shared_ptr<CdpChannel>& channel) {
  {
    auto state = channel->cell().try_borrow_mut();
    if (!state || state->outstanding || !state->cleanup_owed || !state->runtime_enabled) return;
    // Cleared before the send, so one debt gives one request. If the send is refused,
    // reset_cdp_channel sets the flag again, because runtime_enabled is still true.
    state->cleanup_owed = false;
  }
  (void)send_cdp_request(channel, PreparationStep::CleanUp, empty_cdp_request(AgentCdpMethod::RuntimeDisable));
}

// Step 3 once both halves of the world are known and agree; a mismatch waits for the operation's deadline.
void send_disable_when_matched(const std::shared_ptr<CdpChannel>& channel) {
  {
    // Called from both sides, since the creation event and the answer to the world request can
    // come in either order. An event that comes first finds the request outstanding and returns
    // here; the answer then makes the second call, which sends.
    auto state = channel->cell().try_borrow();
    if (!state || state->outstanding || !state->world.answer_id || !state->world.unique_id ||
        *state->world.answer_id != state->world.event_id)
      return;
  }
  (void)send_cdp_request(channel, PreparationStep::RuntimeDisable,
                         empty_cdp_request(AgentCdpMethod::RuntimeDisable));
}

void on_context_created(const std::weak_ptr<CdpChannel>& weak, std::uint64_t generation,
                        wv2::DevToolsProtocolEventReceivedEventArgs& args) {
  auto channel = weak.lock();
  if (!channel) return;
  auto text = args.get_ParameterObjectAsJson();
  std::optional<std::string> event;
  // The event's text goes through the same reader as an answer, with S_OK as its result, to put it
  // under a byte limit. Text that could not be fetched leaves the event empty, and
  // read_world_event treats that as a failure.
  if (text) event = take_cdp_answer(wv2::S_OK, *text, kMaxOneWorldEventBytes);
  read_world_event(channel, generation, std::move(event), 0);
}

// An event that finds the state in use is read again on a later turn of the loop: the creation of our world is
// announced once, and dropping it would leave the preparation waiting for its deadline.
void read_world_event(const std::shared_ptr<CdpChannel>& channel, std::uint64_t generation,
                      std::optional<std::string> event, std::uint8_t deferrals) {
  bool failed = false;
  {
    auto state = channel->cell().try_borrow_mut();
    // With a limit of 16, the reads numbered 0 to 15 may post another turn, and the one numbered
    // 16 fails instead. The event is moved into the task, so the failing path below must not read
    // it.
    if (!state) {
      std::weak_ptr<CdpChannel> weak = channel;
      const bool posted =
          deferrals < kMaxWorldEventDeferrals &&
          channel->loop().post([weak, generation, event = std::move(event), deferrals]() mutable {
            if (auto again = weak.lock())
              read_world_event(again, generation, std::move(event), static_cast<std::uint8_t>(deferrals + 1));
          });
      if (posted) return;
      failed = true;
    } else {
      // An event from before a reset, or one that arrives after take_world has dropped the
      // subscription, is ignored and is not a failure.
      if (state->generation != generation || !state->receiver) return;
      failed = !event || !read_context_created(state->world, *event);
    }
  }
  if (failed) {
    // The order matters: the reset records that a clean-up is owed, and continue_channel can then
    // send it.
    reset_cdp_channel(channel, CdpFailure::Refused);
    continue_channel(channel);
    post_channel_wake(channel);
    return;
  }
  send_disable_when_matched(channel);
}

// Step 0's answer: the frame, then the subscription before "Runtime.enable" so that no creation event is missed.
bool subscribe_and_enable(const std::shared_ptr<CdpChannel>& channel, const std::string& answer) {
  auto frame = read_frame_tree(answer);
  if (!frame) return false;
  auto receiver = channel->view().GetDevToolsProtocolEventReceiver(std::string(kContextCreatedEvent));
  if (!receiver || !*receiver) return false;
  std::uint64_t generation = 0;
  {
    auto state = channel->cell().try_borrow_mut();
    if (!state) return false;
    // The frame is copied here and moved three lines down; the other way round, frame_id would be
    // left empty.
    state->frame_id = *frame;
    state->world = IsolatedWorldRecord{};
    state->world.expected_name = state->world_name;
    state->world.expected_frame = std::move(*frame);
    generation = state->generation;
  }
  // The handler keeps a weak pointer and the generation, so it neither extends the channel's life
  // nor feeds an event into a later generation.
  std::weak_ptr<CdpChannel> weak = channel;
  auto token = (*receiver)->add_DevToolsProtocolEventReceived(
      [weak, generation](wv2::WebView&, wv2::DevToolsProtocolEventReceivedEventArgs& args) {
        on_context_created(weak, generation, args);
        return wv2::S_OK;
      });
  if (!token) return false;
  {
    // The state is borrowed afresh because no borrow is held while the handler is being added.
    auto state = channel->cell().try_borrow_mut();
    // A live registration stays the one: the handler just added goes again.
    if (!state || state->subscription) {
      (void)(*receiver)->remove_DevToolsProtocolEventReceived(*token);
      return false;
    }
    state->receiver = *receiver;
    state->subscription = token->value;
  }
  return send_cdp_request(channel, PreparationStep::RuntimeEnable, empty_cdp_request(AgentCdpMethod::RuntimeEnable));
}

std::optional<AgentCdpRequest> world_request(const std::shared_ptr<CdpChannel>& channel) {
  auto state = channel->cell().try_borrow();
  // No request is the signal for failure here: send_cdp_request answers an empty one with a reset.
  if (!state) return std::nullopt;
  return isolated_world_request(state->world);
}

// Step 3's answer: the domain is off again, the subscription goes and the world's unique id is kept.
std::optional<std::string> take_world(const std::shared_ptr<CdpChannel>& channel) {
  auto state = channel->cell().try_borrow_mut();
  if (!state) return std::nullopt;
  // Dropped before the match is judged, so a world that fails to match leaves no handler behind
  // either.
  drop_subscription(*state);
  TakenWorld taken = take_isolated_world(state->world);
  if (taken.match != WorldMatch::Matched) return std::nullopt;
  state->unique_id = taken.world.unique_id;
  state->context_id = taken.world.id;
  return std::move(taken.world.unique_id);
}

void end_operation(const std::shared_ptr<CdpChannel>& channel) {
  std::uint64_t timer = 0;
  if (auto state = channel->cell().try_borrow_mut()) {
    state->operation_pending = false;
    // Zero stands for "no timer". Taking the id out under the borrow means that a later reset
    // cannot cancel the same timer again.
    timer = std::exchange(state->deadline_timer, 0);
  }
  if (timer != 0) (void)channel->loop().cancel_timer(platform::LoopTimerId{timer});
}

// Handles a current answer by its step; false when its check fails (the caller ends the operation).
bool handle_step(const std::shared_ptr<CdpChannel>& channel, PreparationStep step, std::string answer) {
  switch (step) {
    case PreparationStep::FrameTree: return subscribe_and_enable(channel, answer);
    case PreparationStep::RuntimeEnable:
      if (!read_empty_answer(answer)) return false;
      return send_cdp_request(channel, PreparationStep::IsolatedWorld, world_request(channel));
    case PreparationStep::IsolatedWorld: {
      {
        auto state = channel->cell().try_borrow_mut();
        if (!state || !read_execution_context_id(state->world, answer)) return false;
      }
      // True is returned even when nothing was sent, because the creation event may still be on
      // its way. The borrow above has to end first, as this call borrows the state itself.
      send_disable_when_matched(channel);
      return true;
    }
    case PreparationStep::RuntimeDisable: {
      if (!read_empty_answer(answer)) return false;
      const auto unique = take_world(channel);
      if (!unique) return false;
      return send_cdp_request(channel, PreparationStep::PageRuntimeInstall, install_page_runtime(*unique));
    }
    case PreparationStep::PageRuntimeInstall:
    case PreparationStep::PageAssistInstall: {
      if (!read_install_answer(answer)) return false;
      std::string unique;
      if (auto state = channel->cell().try_borrow()) unique = state->unique_id;
      if (step == PreparationStep::PageRuntimeInstall)
        return send_cdp_request(channel, PreparationStep::PageAssistInstall, page_assist_install_request(unique));
      // Both installs have been accepted by now. The mark stays set after the semantic call ends,
      // until a reset or a new preparation clears it.
      if (auto state = channel->cell().try_borrow_mut()) state->prepared = true;
      return send_cdp_request(channel, PreparationStep::SemanticCall, channel->owner().first_semantic_call(unique));
    }
    case PreparationStep::SemanticCall:
      // The operation ends before the owner hears the answer. A reset made from then on finds
      // nothing pending and does not also report this operation as failed.
      end_operation(channel);
      channel->owner().semantic_answer(std::move(answer));
      return true;
    // Here to complete the switch: dispatch_cdp_answer never counts a clean-up answer as current,
    // so it does not pass one on.
    case PreparationStep::CleanUp: return true;
  }
  return false;
}

}  // namespace cdp_channel

namespace cc = cdp_channel;

CdpChannel::CdpChannel(std::shared_ptr<wv2::WebView> view, std::shared_ptr<CdpChannelOwner> owner,
                       platform::UiLoop& loop)
    : view_(std::move(view)), owner_(std::move(owner)), loop_(loop) {}

// Forgets the world and fails the pending operation, but leaves `outstanding` alone: that request
// is still with the view, and its completion frees the slot. If the state is in use, nothing
// changes.
void reset_cdp_channel(const std::shared_ptr<CdpChannel>& channel, CdpFailure failure) {
  bool was_pending = false;
  std::uint64_t timer = 0;
  {
    auto state = channel->cell().try_borrow_mut();
    if (!state) return;
    // Anything that captured the old number is now stale. A request sent at generation 4 and
    // answered at 5 frees its slot but runs no step.
    ++state->generation;
    state->world_name.clear();
    state->frame_id.clear();
    state->world = IsolatedWorldRecord{};
    state->unique_id.clear();
    state->context_id = 0;
    state->prepared = false;
    cc::drop_subscription(*state);
    // The domain stays on until the clean-up's answer says otherwise.
    if (state->runtime_enabled) state->cleanup_owed = true;
    // The exchange makes the failure reach the owner once. A refused send resets the channel and
    // returns false, dispatch_cdp_answer then resets it again, and that second pass finds nothing
    // pending.
    was_pending = std::exchange(state->operation_pending, false);
    timer = std::exchange(state->deadline_timer, 0);
  }
  if (timer != 0) (void)channel->loop().cancel_timer(platform::LoopTimerId{timer});
  if (was_pending) channel->owner().operation_failed(failure);
}

// Lets one request be out at a time. A missing request, or one made while another is out, resets
// the channel as refused; if the state is in use, it returns false with no reset.
bool send_cdp_request(const std::shared_ptr<CdpChannel>& channel, PreparationStep step,
                      std::optional<AgentCdpRequest> request) {
  std::uint64_t serial = 0;
  {
    auto state = channel->cell().try_borrow_mut();
    if (!state) return false;
    if (request && !state->outstanding) {
      // Recorded before the call is issued, because dispatch_cdp_answer drops an answer that does
      // not match the recorded step and serial.
      state->outstanding = step;
      state->outstanding_serial = state->generation;
      serial = state->generation;
      // Set before the outcome is known, so a failed enable still leads to a clean-up.
      if (request->method == AgentCdpMethod::RuntimeEnable) state->runtime_enabled = true;
      // A later semantic call is an operation of its own, ended by its answer or its failure.
      if (step == PreparationStep::SemanticCall) state->operation_pending = true;
    } else {
      request.reset();
    }
  }
  if (!request) {
    reset_cdp_channel(channel, CdpFailure::Refused);
    return false;
  }
  const wv2::Hr issued = channel->view().CallDevToolsProtocolMethod(
      std::string(agent_cdp_method_name(request->method)), std::move(request->params),
      cdp_completion(channel, step, serial, request->answer_limit));
  if (issued.succeeded()) return true;
  // A call that was not accepted gives its slot back here; otherwise later requests would be
  // refused and the owed clean-up could not go out.
  if (auto state = channel->cell().try_borrow_mut(); state && state->outstanding == step) state->outstanding.reset();
  reset_cdp_channel(channel, CdpFailure::Refused);
  return false;
}

std::move_only_function<void(wv2::Hr, std::string)> cdp_completion(std::weak_ptr<CdpChannel> channel,
                                                                    PreparationStep step, std::uint64_t serial,
                                                                    std::size_t limit) {
  return [channel = std::move(channel), step, serial, limit, delivered = false](wv2::Hr result,
                                                                                 std::string text) mutable {
    // A second call of the same completion does nothing, so one request cannot advance the chain
    // twice.
    if (std::exchange(delivered, true)) return;
    dispatch_cdp_answer(channel, step, serial, take_cdp_answer(result, text, limit));
  };
}

void dispatch_cdp_answer(const std::weak_ptr<CdpChannel>& weak, PreparationStep step, std::uint64_t serial,
                         std::optional<std::string> answer) {
  auto channel = weak.lock();
  if (!channel) return;
  bool current = false;
  {
    auto state = channel->cell().try_borrow_mut();
    if (!state) return cc::post_channel_wake(channel);
    if (state->outstanding != step || state->outstanding_serial != serial) return cc::post_channel_wake(channel);
    // Freed before handle_step runs, since most steps send the next request and would find the
    // slot taken.
    state->outstanding.reset();
    // This comes before the check for a stale answer: a disable that was confirmed after a reset
    // has still switched the domain off.
    if ((step == PreparationStep::RuntimeDisable || step == PreparationStep::CleanUp) && answer &&
        read_empty_answer(*answer))
      state->runtime_enabled = false;
    current = step != PreparationStep::CleanUp && serial == state->generation;
  }
  if (current) {
    if (!answer) {
      reset_cdp_channel(channel, CdpFailure::NoAnswer);
    } else if (!cc::handle_step(channel, step, std::move(*answer))) {
      reset_cdp_channel(channel, CdpFailure::Refused);
    }
  }
  // Runs for stale answers too. When a reset came while a request was out, this is the first
  // moment at which the owed "Runtime.disable" can be sent.
  cc::continue_channel(channel);
  cc::post_channel_wake(channel);
}

bool start_cdp_preparation(const std::shared_ptr<CdpChannel>& channel, std::chrono::milliseconds deadline) {
  auto name = next_semantic_world_name();
  {
    auto state = channel->cell().try_borrow_mut();
    // Refused without a reset, so the operation already running is not disturbed. The other
    // failures below go through reset_cdp_channel, which also tells the owner.
    if (!state || state->operation_pending || state->outstanding) return false;
    state->operation_pending = true;
    state->prepared = false;
    state->world_name = name.value_or(std::string());
    const std::uint64_t generation = state->generation;
    std::weak_ptr<CdpChannel> weak = channel;
    // One deadline covers the whole chain, up to the answer of the first semantic call, where
    // end_operation cancels it.
    state->deadline_timer = channel->loop()
                                .start_timer(deadline,
                                             [weak, generation] {
                                               auto live = weak.lock();
                                               if (!live) return;
                                               {
                                                 auto s = live->cell().try_borrow_mut();
                                                 if (!s || s->generation != generation || !s->operation_pending)
                                                   return;
                                                 // The timer has fired, so its id is forgotten and
                                                 // the reset below does not try to cancel it.
                                                 s->deadline_timer = 0;
                                               }
                                               reset_cdp_channel(live, CdpFailure::NoAnswer);
                                               cc::continue_channel(live);
                                               cc::post_channel_wake(live);
                                             })
                                .value;
  }
  // Handled after the borrow has ended, because the reset borrows the state again; it also cancels
  // the timer just started.
  if (!name) {
    reset_cdp_channel(channel, CdpFailure::Refused);
    return false;
  }
  return send_cdp_request(channel, PreparationStep::FrameTree, empty_cdp_request(AgentCdpMethod::GetFrameTree));
}

}  // namespace nomvel::engine
