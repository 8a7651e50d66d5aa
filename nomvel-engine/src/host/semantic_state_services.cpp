#include "nomvel/engine/semantic_state_services.hpp"

namespace nomvel::engine {

namespace {

bool ready_counts(const SemanticRuntimeFields& f) {
  return f.ready && f.operations_done <= kMaxRuntimeStateOperations && f.retries < kMaxRuntimeStateRetries;
}

bool idle(const SemanticRuntimeFields& f) {
  return !f.pending && !f.unique_context_id && f.step == kRuntimeStateNoStep && world_record_empty(f.world) &&
         !f.runtime_enabled;
}

void move_phase(SemanticRuntimeFields& f, std::uint8_t phase) {
  if (f.phase != kRuntimeStateRetired) f.phase = phase;
}

}  // namespace

std::unique_ptr<SemanticRuntimeRecord> create_semantic_runtime_state() {
  std::optional<std::string> name = next_semantic_world_name();
  if (!name) return nullptr;
  return std::make_unique<SemanticRuntimeRecord>(std::move(*name));
}

bool world_record_empty(const IsolatedWorldRecord& world) {
  return world.expected_name.empty() && world.expected_frame.empty() && !world.answer_id && !world.unique_id &&
         world.events == 0;
}

std::uint8_t state_readiness(SemanticRuntimeRecord& state) {
  // Any borrow means the state is in use, a reader's too.
  if (state.cell.is_borrowed()) return 2;
  auto f = state.cell.try_borrow();
  if (!f || !ready_counts(*f) || f->phase == kRuntimeStateRetired) return 2;
  return idle(*f) && !f->cleanup_owed ? 1 : 0;
}

bool runtime_flags_agree(const SemanticRuntimeFields& f) {
  if (!world_record_empty(f.world)) return false;
  if (!f.pending) return f.step == kRuntimeStateNoStep ? !f.runtime_enabled || f.cleanup_owed : f.cleanup_owed;
  return f.unique_context_id.has_value() && f.step != kRuntimeStateNoStep;
}

bool state_ready_for_view(SemanticRuntimeRecord& state, const void* view, const SemanticRuntimeRecord* registered) {
  if (view == nullptr || state.view != view || registered != &state || state.cell.is_borrowed()) return false;
  auto f = state.cell.try_borrow();
  if (!f || !ready_counts(*f) || !runtime_flags_agree(*f)) return false;
  if (f->phase <= kRuntimeStateLive) return true;
  return world_record_empty(f->world) && (!f->pending || f->unique_context_id);
}

void mark_answer_arrived(SemanticRuntimeRecord& state, std::uint64_t serial) {
  auto f = state.cell.try_borrow_mut();
  if (!f || !f->unique_context_id || f->request_serial != serial) return;
  f->answer_arrived = true;
  if (f->follow_up_expected) f->follow_up_arrived = true;
}

std::uint8_t cancel_pending_action(SemanticRuntimeRecord& state, std::uint64_t identity) {
  std::optional<PendingRuntimeOperation> taken;
  {
    auto f = state.cell.try_borrow_mut();
    if (!f) {
      if (state.owner_callback) state.owner_callback();
      return 0;
    }
    if (!f->pending || !f->pending->action || f->pending->identity != identity) return 0;
    move_phase(*f, kRuntimeStateFailed);
    f->world = IsolatedWorldRecord{};
    f->pending_text.reset();
    f->cleanup_owed = f->cleanup_owed || f->runtime_enabled;
    taken = std::move(f->pending);
    f->pending.reset();
  }
  // Answered and continued with the state free: either may reach back into it.
  if (taken->reply) taken->reply(kCancelledActionReply);
  if (state.continuation) state.continuation();
  return 1;
}

void react_to_view_event(SemanticRuntimeRecord& state, RuntimeStateEvent event) {
  const bool loss = event == RuntimeStateEvent::Loss;
  if (state.abandon_port_entry) {
    state.abandon_port_entry(loss ? kPortLostStatus : kPortRefusedStatus, loss ? kPortLostReason : kPortRefusedReason);
    return;
  }
  if (auto f = state.cell.try_borrow_mut()) move_phase(*f, loss ? kRuntimeStateLost : kRuntimeStateFailed);
}

std::uint8_t react_to_document_event(SemanticRuntimeRecord& state) {
  const bool alive = static_cast<bool>(state.abandon_port_entry);
  {
    auto f = state.cell.try_borrow_mut();
    if (!f) return 1;
    // A record whose port ended has no ready mark to wait for.
    if (f->phase == kRuntimeStateNew && (f->ready || !alive)) {
      f->phase = kRuntimeStateLive;
      return 0;
    }
    move_phase(*f, kRuntimeStateFailed);
  }
  if (alive && state.owner_callback) state.owner_callback();
  return 1;
}

std::uint8_t react_to_document_rotated(SemanticRuntimeRecord& state) {
  if (!state.abandon_port_entry || !state.rotate_document) return 1;
  state.rotate_document();
  return 0;
}

}  // namespace nomvel::engine
