/*
 * Handles send messages into one shared mailbox and, when registered, keep it open by holding an
 * owner count. The destructor of a registered handle gives its count back, and the release that
 * closes the mailbox also stops the start gate. Plain and window-scoped copies share the same
 * state without counting, so they can outlive the mailbox's closing and then have their sends
 * refused. Sending wraps a message in the handle's window, if it has one, before the mailbox push
 * decides its fate.
 */
#include "nomvel/app/actor/handle.hpp"

#include <string>
#include <utility>

#include "nomvel/app/actor/shared_state.hpp"

namespace nomvel::app {

ShellStartGate::ShellStartGate(platform::Clock& clock) : state(std::uint8_t{0}), wake(clock) {}

bool release_shell_start_gate(ShellStartGate& gate) {
  const bool moved = gate.state
                         .recover([](std::uint8_t& state, bool) {
                           if (state >= kShellGateReleased) return false;
                           state = kShellGateReleased;
                           return true;
                         });
  if (moved) gate.wake.wake();
  return moved;
}

// Unlike a release, a stop also takes effect on a gate that was already released; the waiter is
// woken only when the state changed.
void stop_shell_start_gate(ShellStartGate& gate) {
  const bool moved = gate.state.recover([](std::uint8_t& state, bool) {
    if (state > kShellGateReleased) return false;
    state = kShellGateStopped;
    return true;
  });
  if (moved) gate.wake.wake();
}

ShellActorHandle ShellActorHandle::owner(std::shared_ptr<ShellSharedState> shared,
                                         std::shared_ptr<AppWorkerSet> workers, std::shared_ptr<ShellStartGate> gate) {
  ShellActorHandle handle;
  // Registration reads `shared`, so it must come before the move below. On a closed mailbox it
  // yields false, and the destructor then gives nothing back.
  handle.registered_ = register_shell_owner(*shared);
  handle.shared_ = std::move(shared);
  handle.workers_ = std::move(workers);
  handle.gate_ = std::move(gate);
  return handle;
}

// Leaves `registered_` out: copying it would release one count twice and close the mailbox under a
// remaining owner.
ShellActorHandle::ShellActorHandle(const ShellActorHandle& other)
    : window_(other.window_), shared_(other.shared_), workers_(other.workers_), gate_(other.gate_) {}

// The count moves with the handle; clearing the source's flag keeps its destructor from releasing
// it.
ShellActorHandle::ShellActorHandle(ShellActorHandle&& other) noexcept
    : window_(other.window_),
      shared_(std::move(other.shared_)),
      workers_(std::move(other.workers_)),
      gate_(std::move(other.gate_)),
      registered_(std::exchange(other.registered_, false)) {}

// `other` leaves with this handle's former state, so its destructor releases any count held before
// the assignment.
ShellActorHandle& ShellActorHandle::operator=(ShellActorHandle other) noexcept {
  swap(other);
  return *this;
}

void ShellActorHandle::swap(ShellActorHandle& other) noexcept {
  std::swap(window_, other.window_);
  std::swap(shared_, other.shared_);
  std::swap(workers_, other.workers_);
  std::swap(gate_, other.gate_);
  std::swap(registered_, other.registered_);
}

ShellActorHandle::~ShellActorHandle() {
  if (!registered_ || !shared_) return;
  if (release_shell_owner(*shared_)) stop_shell_start_gate(*gate_);
}

ShellActorHandle ShellActorHandle::registered_copy() const {
  ShellActorHandle copy(*this);
  copy.registered_ = register_shell_owner(*shared_);
  return copy;
}

ShellActorHandle ShellActorHandle::window_scoped(std::uint64_t window) const {
  ShellActorHandle copy(*this);
  copy.window_ = window;
  return copy;
}

std::expected<void, ShellPushRefused> send_to_shell_actor(const ShellActorHandle& handle, ShellMessage message) {
  // Shutdown goes bare because the mailbox looks at the outermost kind to pick its limit and start
  // draining; an envelope would hide it.
  if (handle.window() && message.kind() != kShellShutdown) {
    message = ShellMessage::envelope(*handle.window(), std::move(message));
  }
  return shell_mailbox_push(handle.shared(), std::move(message));
}

bool try_send_to_shell_actor(const ShellActorHandle& handle, ShellMessage message) {
  return send_to_shell_actor(handle, std::move(message)).has_value();
}

bool send_to_shell_actor_weak(const WeakShellActorHandle& handle, ShellMessage message) {
  const auto shared = handle.lock();
  if (!shared) return false;
  return shell_mailbox_push(*shared, std::move(message)).has_value();
}

bool shell_actor_is_accepting(const WeakShellActorHandle& handle) {
  const auto shared = handle.lock();
  if (!shared) return false;
  // A poisoned mailbox is not taken over here: the question is whether the shell is sound enough to take work.
  const auto accepting = shared->mailbox.with([](ShellMailbox& box) { return !box.closed && !box.draining; });
  return accepting.value_or(false);
}

bool is_shell_operation_kind(std::uint8_t kind) {
  struct Range {
    std::uint8_t first;
    std::uint8_t last;
  };
  static constexpr Range kOperations[] = {
      {27, 27},   {35, 35},   {49, 59},   {62, 75},   {79, 82},   {90, 91},   {93, 93},
      {96, 96},   {99, 102},  {119, 121}, {124, 129}, {131, 133}, {135, 135},
  };
  // Both ends are included: 59 and 62 pass, while 60 falls between two ranges and is refused.
  for (const Range& r : kOperations) {
    if (kind >= r.first && kind <= r.last) return true;
  }
  return false;
}

bool submit_shell_operation_message(const ShellActorHandle& handle, std::string_view token, ShellMessage inner) {
  if (token.empty() || token.size() > kOperationTokenMaxBytes || !is_shell_operation_kind(inner.kind())) return false;
  ShellMessage message(kShellOperation);
  message.attach(8, std::move(inner));
  message.attach(16, std::string(token));
  return try_send_to_shell_actor(handle, std::move(message));
}

}  // namespace nomvel::app
