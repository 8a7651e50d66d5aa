#pragma once
// ShellActorHandle: the only way to the browser shell. Every producer (desktop commands, Work code, the shell's own
// workers) holds one, or its weak form, and posts ShellMessages through it into the shell's mailbox; nothing waits
// for the shell. The handle also carries the shell's start gate and the application workers' shared record, so that
// whoever holds the owner handle can stop the shell.
//
// Owners: a registered handle counts as an owner of the mailbox, and the mailbox closes when the last owner is
// dropped (the handle then stops the start gate too). Copying a handle makes an unregistered copy; registered_copy()
// makes a further owner. A weak handle keeps nothing alive: once the shell's state is gone it reports the shell as
// gone.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>

#include "nomvel/app/actor/mailbox.hpp"
#include "nomvel/app/actor/message.hpp"
#include "nomvel/base/lock.hpp"
#include "nomvel/base/wake_word.hpp"
#include "nomvel/platform/clock.hpp"

namespace nomvel::app {

struct ShellSharedState;
struct AppWorkerSet;

// States of the start gate that the handle moves; the shell thread moves it to 3 when it goes on.
inline constexpr std::uint8_t kShellGateReleased = 2;
inline constexpr std::uint8_t kShellGateRunning = 3;
inline constexpr std::uint8_t kShellGateStopped = 4;

// Holds the shell thread back until the desktop is ready for it, or sends it straight to its drain.
struct ShellStartGate {
  explicit ShellStartGate(platform::Clock& clock = platform::real_clock());
  base::PoisonableLock<std::uint8_t> state;  // 0 when created
  base::WakeWord wake;                       // the shell thread waits here
};

// Moves a gate below 2 to 2 and wakes the shell; whether it moved.
bool release_shell_start_gate(ShellStartGate& gate);
// Moves a gate at 2 or below to 4 and wakes the shell. A shell that already went on (3) is stopped by its mailbox.
void stop_shell_start_gate(ShellStartGate& gate);

class WeakShellActorHandle {
 public:
  WeakShellActorHandle() = default;
  explicit WeakShellActorHandle(std::weak_ptr<ShellSharedState> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<ShellSharedState> lock() const { return shared_.lock(); }

 private:
  std::weak_ptr<ShellSharedState> shared_;
};

class ShellActorHandle {
 public:
  // The first owner: global scope, registered with the mailbox (unless the mailbox refused the registration).
  static ShellActorHandle owner(std::shared_ptr<ShellSharedState> shared, std::shared_ptr<AppWorkerSet> workers,
                                std::shared_ptr<ShellStartGate> gate);

  // An unregistered copy of the same scope.
  ShellActorHandle(const ShellActorHandle& other);
  ShellActorHandle(ShellActorHandle&& other) noexcept;
  ShellActorHandle& operator=(ShellActorHandle other) noexcept;
  // A registered handle releases its ownership; the release that closes the mailbox also stops the start gate.
  ~ShellActorHandle();

  // A further owner of the same scope: registered with the mailbox unless it is closed.
  ShellActorHandle registered_copy() const;
  // An unregistered copy whose messages (all but the shutdown message) reach the shell wrapped for `window`.
  ShellActorHandle window_scoped(std::uint64_t window) const;
  WeakShellActorHandle weak() const { return WeakShellActorHandle(shared_); }

  std::optional<std::uint64_t> window() const { return window_; }
  bool registered() const { return registered_; }
  ShellSharedState& shared() const { return *shared_; }
  const std::shared_ptr<AppWorkerSet>& workers() const { return workers_; }
  ShellStartGate& gate() const { return *gate_; }

 private:
  ShellActorHandle() = default;
  void swap(ShellActorHandle& other) noexcept;

  std::optional<std::uint64_t> window_;
  std::shared_ptr<ShellSharedState> shared_;
  std::shared_ptr<AppWorkerSet> workers_;
  std::shared_ptr<ShellStartGate> gate_;
  bool registered_ = false;
};

// Pushes `message`, wrapped in the handle's window envelope unless the handle is global or the message is the
// shutdown message. A refusal hands back what was pushed (the envelope, when there was one).
std::expected<void, ShellPushRefused> send_to_shell_actor(const ShellActorHandle& handle, ShellMessage message);
// Whether it was accepted; a refused message is dropped.
bool try_send_to_shell_actor(const ShellActorHandle& handle, ShellMessage message);
// Pushes without an envelope; false when the shell is gone or refused the message, which is then dropped.
bool send_to_shell_actor_weak(const WeakShellActorHandle& handle, ShellMessage message);
// Whether the mailbox is neither closed nor draining; false when the shell is gone or the mailbox lock is poisoned.
bool shell_actor_is_accepting(const WeakShellActorHandle& handle);

// A front-end operation for the shell: the inner command travels in a message of kind 47 with its operation token.
inline constexpr std::uint8_t kShellOperation = 47;
inline constexpr std::size_t kOperationTokenMaxBytes = 64;
// Whether `kind` is a command the shell takes as a front-end operation.
bool is_shell_operation_kind(std::uint8_t kind);
// False, without touching the mailbox, for a token of other than 1 to 64 bytes or an inner kind the shell does not
// take as an operation; otherwise whether the mailbox accepted it (a refused message is dropped).
bool submit_shell_operation_message(const ShellActorHandle& handle, std::string_view token, ShellMessage inner);

}  // namespace nomvel::app
