#pragma once
// A bounded queue that any number of threads push into and pop from without a lock and without ever waiting: a full
// queue hands the value back, an empty one answers nothing. Every slot carries a sequence stamp that says, for the
// lap a producer or consumer is on, whether the slot is free or holds a value for it (2 x lap: free for that lap's
// producer; 2 x lap + 1: full for that lap's consumer; two stamps a lap keep even a one-slot queue unambiguous); a
// position is claimed by one compare-and-swap on the shared enqueue or dequeue counter. The slots are allocated once,
// at construction, and a value is copied into its slot, so neither push nor pop allocates.

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <optional>
#include <type_traits>
#include <utility>

namespace nomvel::base {

template <class T>
class BoundedMpmcQueue {
  static_assert(std::is_nothrow_move_constructible_v<T>, "a slot's value is moved in and out without a way back");

 public:
  // A zero capacity is the caller's fault, never a value: a queue that can hold nothing would drop every send.
  explicit BoundedMpmcQueue(std::size_t capacity) : capacity_(capacity) {
    if (capacity == 0) {
      std::fputs("capacity must be non-zero\n", stderr);
      std::abort();
    }
    slots_ = std::make_unique<Slot[]>(capacity);
      }
  BoundedMpmcQueue(const BoundedMpmcQueue&) = delete;
  BoundedMpmcQueue& operator=(const BoundedMpmcQueue&) = delete;
  ~BoundedMpmcQueue() {
    while (try_pop()) {
    }
  }

  std::size_t capacity() const { return capacity_; }

  // Pushes `value`, or hands it back when every slot holds a value.
  std::optional<T> try_push(T value) {
    std::size_t position = enqueue_.load(std::memory_order_relaxed);
    for (;;) {
      Slot& slot = slots_[position % capacity_];
      // Acquire pairs with the consumer's release of the stamp: the slot's old value was moved out before we write.
      const std::size_t stamp = slot.stamp.load(std::memory_order_acquire);
      const std::size_t lap = position / capacity_;
      const auto lag = static_cast<std::ptrdiff_t>(stamp - 2 * lap);
      if (lag == 0) {
        if (enqueue_.compare_exchange_weak(position, position + 1, std::memory_order_relaxed)) {
          ::new (slot.storage) T(std::move(value));
          // Release publishes the value to the consumer that reads this stamp.
          slot.stamp.store(2 * lap + 1, std::memory_order_release);
          return std::nullopt;
        }
      } else if (lag < 0) {
        return std::optional<T>(std::move(value));  // the slot still holds last lap's value: full
      } else {
        position = enqueue_.load(std::memory_order_relaxed);
      }
    }
  }

  // The oldest value, or nothing when the queue is empty.
  std::optional<T> try_pop() {
    std::size_t position = dequeue_.load(std::memory_order_relaxed);
    for (;;) {
      Slot& slot = slots_[position % capacity_];
      // Acquire pairs with the producer's release: the value it wrote is visible once its stamp is.
      const std::size_t stamp = slot.stamp.load(std::memory_order_acquire);
      const std::size_t lap = position / capacity_;
      const auto lag = static_cast<std::ptrdiff_t>(stamp - (2 * lap + 1));
      if (lag == 0) {
        if (dequeue_.compare_exchange_weak(position, position + 1, std::memory_order_relaxed)) {
          T* held = std::launder(reinterpret_cast<T*>(slot.storage));
          std::optional<T> value(std::move(*held));
          held->~T();
          // Release hands the emptied slot to the producer of the next lap.
          slot.stamp.store(2 * lap + 2, std::memory_order_release);
          return value;
        }
      } else if (lag < 0) {
        return std::nullopt;  // no producer has filled this lap's slot yet: empty
      } else {
        position = dequeue_.load(std::memory_order_relaxed);
      }
    }
  }

  // Calls `look` with the oldest value without taking it; false when the queue is empty. Only for a queue with one
  // consumer, on that consumer's thread: another consumer could take the value while it is looked at.
  template <class F>
  bool peek_front(F&& look) const {
    const std::size_t position = dequeue_.load(std::memory_order_relaxed);
    const Slot& slot = slots_[position % capacity_];
    if (slot.stamp.load(std::memory_order_acquire) != 2 * (position / capacity_) + 1) return false;
    std::forward<F>(look)(*std::launder(reinterpret_cast<const T*>(slot.storage)));
    return true;
  }

  // Whether a value is ready for the next pop, as the consumer sees it now.
  bool has_front() const {
    const std::size_t position = dequeue_.load(std::memory_order_relaxed);
    return slots_[position % capacity_].stamp.load(std::memory_order_acquire) == 2 * (position / capacity_) + 1;
  }

 private:
  struct Slot {
    std::atomic<std::size_t> stamp{0};
    alignas(T) std::byte storage[sizeof(T)];
  };

  const std::size_t capacity_;
  std::unique_ptr<Slot[]> slots_;
  // Apart, so that producers and consumers do not share the line they each compare-and-swap on.
  alignas(64) std::atomic<std::size_t> enqueue_{0};
  alignas(64) std::atomic<std::size_t> dequeue_{0};
};

}  // namespace nomvel::base
