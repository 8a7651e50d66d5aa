#pragma once
// A slot shared between threads that hands one value to one waiting receiver. Whoever delivers first takes the
// receiver out under the lock and calls it after the lock is released, so a receiver may itself touch the slot; every
// later delivery finds the slot empty and its value is dropped.

#include <functional>
#include <mutex>
#include <utility>

namespace nomvel::core {

template <class T>
class OneShotSlot {
 public:
  using Receiver = std::move_only_function<void(T)>;

  explicit OneShotSlot(Receiver receiver) : receiver_(std::move(receiver)) {}
  OneShotSlot(const OneShotSlot&) = delete;
  OneShotSlot& operator=(const OneShotSlot&) = delete;

  // True when this call reached the receiver.
  bool deliver(T value) {
    Receiver receiver;
    {
      std::lock_guard lock(mutex_);
      receiver = std::exchange(receiver_, nullptr);
    }
    if (!receiver) return false;
    receiver(std::move(value));
    return true;
  }

  bool waiting() const {
    std::lock_guard lock(mutex_);
    return static_cast<bool>(receiver_);
  }

 private:
  mutable std::mutex mutex_;
  Receiver receiver_;
};

}  // namespace nomvel::core
