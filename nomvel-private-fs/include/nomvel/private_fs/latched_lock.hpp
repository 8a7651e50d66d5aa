#pragma once
// The pattern both guards of the Work storage share: a poisonable lock around what is checked, a latch that shuts
// the guard for good, and operations that run between two proofs with the lock released while they run, counted
// while in flight.

#include <atomic>
#include <expected>
#include <type_traits>
#include <utility>

#include "nomvel/base/lock.hpp"
#include "nomvel/private_fs/error.hpp"

namespace nomvel::private_fs {

// Runs `f(data)` with the lock held. `Quarantined` without running it when the latch is set before the lock is taken
// or once it is held (it may have been set while this call waited); a poisoned lock sets the latch and is
// `Quarantined` too.
template <class T, class F>
auto with_latched_lock(base::PoisonableLock<T>& lock, std::atomic<bool>& latch, F&& f)
    -> std::expected<std::invoke_result_t<F, T&>, PrivateFsError> {
  using R = std::invoke_result_t<F, T&>;
  if (latch.load()) return std::unexpected(PrivateFsError::Quarantined);
  std::expected<R, PrivateFsError> answer = std::unexpected(PrivateFsError::Quarantined);
  auto held = lock.with([&](T& data) {
    if (latch.load()) return;
    if constexpr (std::is_void_v<R>) {
      std::forward<F>(f)(data);
      answer = {};
    } else {
      answer = std::forward<F>(f)(data);
    }
  });
  if (!held) {
    latch.store(true);
    return std::unexpected(PrivateFsError::Quarantined);
  }
  return answer;
}

// `op()` between two `prove(data)` under the lock, with the lock released while it runs. `enter()` counts the
// operation in (false: `NamespaceInUse`, nothing run) and `leave()` out again, also when the second lock is refused.
// The answer is the operation's result, or the refusal of the first failing step; a refusal after the operation
// withholds its result and undoes nothing it did.
template <class T, class Prove, class Enter, class Leave, class Op>
auto run_between_proofs(base::PoisonableLock<T>& lock, std::atomic<bool>& latch, Prove&& prove, Enter&& enter,
                        Leave&& leave, Op&& op) -> std::expected<std::invoke_result_t<Op>, PrivateFsError> {
  auto admitted = with_latched_lock(lock, latch, [&](T& data) -> std::expected<void, PrivateFsError> {
    if (auto ok = prove(data); !ok) return ok;
    if (!enter()) return std::unexpected(PrivateFsError::NamespaceInUse);
    return {};
  });
  if (!admitted) return std::unexpected(admitted.error());
  if (!*admitted) return std::unexpected(admitted->error());

  auto result = std::forward<Op>(op)();

  auto proven = with_latched_lock(lock, latch, [&](T& data) -> std::expected<void, PrivateFsError> {
    auto ok = prove(data);
    leave();
    return ok;
  });
  if (!proven) {
    leave();
    return std::unexpected(proven.error());
  }
  if (!*proven) return std::unexpected(proven->error());
  return result;
}

}  // namespace nomvel::private_fs
