#pragma once
// A fair, closable semaphore for coroutines on the asynchronous runtime: waiters are served in arrival order, a
// waiter whose coroutine is cancelled leaves the queue without taking a permit, a permit can be moved into a task on
// the blocking pool and is given back when it is dropped there, and once closed every acquire succeeds at once
// without a permit, so nothing waits on a gate that is shutting down.

#include <asio/awaitable.hpp>
#include <cstddef>
#include <memory>

namespace nomvel::app::work {

class AsyncSemaphore {
  struct State;

 public:
  // Held while the permit is; empty after close, or once moved from.
  class Permit {
   public:
    Permit() = default;
    Permit(Permit&& other) noexcept;
    Permit& operator=(Permit&& other) noexcept;
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
    ~Permit();
    bool holds() const { return state_ != nullptr; }
    void release();

   private:
    friend class AsyncSemaphore;
    explicit Permit(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
  };

  explicit AsyncSemaphore(std::size_t permits);

  asio::awaitable<Permit> acquire();
  void close();
  std::size_t available() const;
  std::size_t waiting() const;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace nomvel::app::work
