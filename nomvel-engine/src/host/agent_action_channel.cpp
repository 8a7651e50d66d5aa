#include "nomvel/engine/agent_action_channel.hpp"

#include <utility>

#include "nomvel/engine/cdp_channel.hpp"

namespace nomvel::engine {

namespace {

std::optional<std::string> action_channel_identity(AgentCdpChannel& channel) {
  return channel.make_identity ? channel.make_identity() : next_semantic_world_name();
}

// The sink runs after the state is put back: it may ask the channel again at once.
void action_channel_answer(std::optional<SemanticActionInFlight> taken, std::uint8_t code) {
  if (taken && taken->sink) taken->sink(code);
}

// Moves the channel to `phase` and takes the request in flight, which the caller answers with `code`.
void action_channel_end_phase(AgentCdpChannel& channel, std::uint8_t phase, std::uint8_t code) {
  std::optional<SemanticActionInFlight> taken;
  {
    auto state = channel.cell.try_borrow_mut();
    if (!state || state->phase == kActionChannelRetired) return;
    state->phase = phase;
    state->needs_release = state->runtime_enabled;
    taken = std::exchange(state->in_flight, std::nullopt);
  }
  action_channel_answer(std::move(taken), code);
}

}  // namespace

std::optional<SemanticDocument> activate_agent_cdp_channel(AgentCdpChannel& channel) {
  auto identity = action_channel_identity(channel);
  if (!identity) return std::nullopt;
  auto state = channel.cell.try_borrow_mut();
  if (!state) return std::nullopt;
  state->active = true;
  state->phase = kActionChannelFresh;
  state->document = {std::move(*identity), state->document.generation + 1};
  state->document_actions = 0;
  return state->document;
}

std::optional<std::uint8_t> begin_semantic_action(AgentCdpChannel& channel, SemanticActionRequest request,
                                                  SemanticActionSink sink) {
  std::uint8_t code = 0;
  {
    auto state = channel.cell.try_borrow_mut();
    if (!state) {
      code = kActionFailed;
    } else if (state->phase == kActionChannelRetired) {
      // Retirement also makes the channel inactive: its own code says why the page will never answer again.
      code = kActionRetired;
    } else if (!state->active || state->phase == kActionChannelFresh) {
      code = kActionInactive;
    } else if (state->phase == kActionChannelSuspended) {
      code = kActionSuspended;
    } else if (state->phase == kActionChannelFailed) {
      code = kActionFailed;
    } else if (state->in_flight) {
      code = kActionBusy;
    } else if (request.variant != SemanticVariant::Survey && state->document_actions >= kMaxDocumentActions) {
      code = kActionDocumentLimit;
    } else {
      state->in_flight = SemanticActionInFlight{request, state->document.generation, std::move(sink)};
      return std::nullopt;
    }
  }
  if (sink) sink(code);
  return code;
}

bool deliver_semantic_action(AgentCdpChannel& channel, std::uint8_t code, bool keeps_ready) {
  std::optional<SemanticActionInFlight> taken;
  {
    auto state = channel.cell.try_borrow_mut();
    if (!state || !state->in_flight) return false;
    taken = std::exchange(state->in_flight, std::nullopt);
    if (taken->request.variant != SemanticVariant::Survey && taken->generation == state->document.generation &&
        state->document_actions < kMaxDocumentActions) {
      ++state->document_actions;
    }
    if (!keeps_ready && state->phase == kActionChannelReady) {
      state->phase = kActionChannelFailed;
      state->needs_release = state->runtime_enabled;
    }
  }
  action_channel_answer(std::move(taken), code);
  return true;
}

void signal_agent_cdp_channel_ready(AgentCdpChannel& channel) {
  {
    auto state = channel.cell.try_borrow_mut();
    if (!state || state->phase == kActionChannelRetired) return;
    if (state->active && state->phase == kActionChannelFresh) {
      state->phase = kActionChannelReady;
      return;
    }
  }
  action_channel_end_phase(channel, kActionChannelFailed, kActionFailed);
}

void suspend_agent_cdp_channel(AgentCdpChannel& channel) {
  action_channel_end_phase(channel, kActionChannelSuspended, kActionSuspended);
}

void fail_agent_cdp_channel(AgentCdpChannel& channel) { action_channel_end_phase(channel, kActionChannelFailed, kActionFailed); }

bool rotate_semantic_document(AgentCdpChannel& channel) {
  {
    const auto state = channel.cell.try_borrow();
    if (!state || !state->active || state->phase == kActionChannelRetired) return false;
  }
  auto identity = action_channel_identity(channel);
  if (!identity) return false;
  std::optional<SemanticActionInFlight> taken;
  {
    auto state = channel.cell.try_borrow_mut();
    if (!state) return false;
    state->document = {std::move(*identity), state->document.generation + 1};
    state->phase = kActionChannelFresh;
    state->document_actions = 0;
    state->needs_release = state->runtime_enabled;
    taken = std::exchange(state->in_flight, std::nullopt);
  }
  action_channel_answer(std::move(taken), kActionDocumentRotated);
  return true;
}

void retire_agent_cdp_channel(AgentCdpChannel& channel) {
  std::optional<SemanticActionInFlight> taken;
  {
    auto state = channel.cell.try_borrow_mut();
    if (!state) return;
    state->phase = kActionChannelRetired;
    state->active = false;
    state->runtime_enabled = false;
    state->needs_release = false;
    taken = std::exchange(state->in_flight, std::nullopt);
  }
  action_channel_answer(std::move(taken), kActionRetired);
}

}  // namespace nomvel::engine
