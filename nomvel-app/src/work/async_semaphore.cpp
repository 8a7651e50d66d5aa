#include "nomvel/app/work/async_semaphore.hpp"

#include <asio/any_io_executor.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <list>
#include <mutex>

namespace nomvel::app::work {

struct AsyncSemaphore::State {
  // One waiter: its own wake-up timer, woken on the timer's executor, and whether a permit was handed to it.
  struct Ticket {
    explicit Ticket(const asio::any_io_executor& executor) : wake(executor, asio::steady_timer::time_point::max()) {}
    asio::steady_timer wake;
    bool granted = false;
  };
  explicit State(std::size_t permits) : available(permits) {}
  mutable std::mutex lock;
  std::size_t available;
  bool closed = false;
  std::list<std::shared_ptr<Ticket>> waiters;

  static void wake(std::shared_ptr<Ticket> ticket) {
    auto executor = ticket->wake.get_executor();
    asio::post(executor, [ticket = std::move(ticket)] { ticket->wake.cancel(); });
  }

  // A freed permit goes to the first waiter, or back to the pool.
  void give_back() {
    std::shared_ptr<Ticket> first;
    {
      std::scoped_lock hold(lock);
      if (closed) return;
      if (waiters.empty()) {
        ++available;
        return;
      }
      first = std::move(waiters.front());
      waiters.pop_front();
      first->granted = true;
    }
    wake(std::move(first));
  }
};

AsyncSemaphore::Permit::Permit(Permit&& other) noexcept : state_(std::move(other.state_)) {}

AsyncSemaphore::Permit& AsyncSemaphore::Permit::operator=(Permit&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

AsyncSemaphore::Permit::~Permit() { release(); }

void AsyncSemaphore::Permit::release() {
  if (auto state = std::move(state_)) state->give_back();
}

AsyncSemaphore::AsyncSemaphore(std::size_t permits) : state_(std::make_shared<State>(permits)) {}

asio::awaitable<AsyncSemaphore::Permit> AsyncSemaphore::acquire() {
  auto state = state_;
  auto ticket = std::make_shared<State::Ticket>(co_await asio::this_coro::executor);
  {
    std::scoped_lock hold(state->lock);
    if (state->closed) co_return Permit{};
    if (state->available > 0 && state->waiters.empty()) {
      --state->available;
      co_return Permit{state};
    }
    state->waiters.push_back(ticket);
  }
  // The wait ends when a permit is handed over or the gate closes (both cancel the timer), or when the waiting
  // coroutine itself is cancelled, which leaves the queue without a permit.
  std::error_code ignored;
  co_await ticket->wake.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  std::scoped_lock hold(state->lock);
  if (ticket->granted) co_return Permit{state};
  std::erase(state->waiters, ticket);
  co_return Permit{};
}

void AsyncSemaphore::close() {
  std::list<std::shared_ptr<State::Ticket>> woken;
  {
    std::scoped_lock hold(state_->lock);
    state_->closed = true;
    woken.swap(state_->waiters);
  }
  for (auto& ticket : woken) State::wake(std::move(ticket));
}

std::size_t AsyncSemaphore::available() const {
  std::scoped_lock hold(state_->lock);
  return state_->available;
}

std::size_t AsyncSemaphore::waiting() const {
  std::scoped_lock hold(state_->lock);
  return state_->waiters.size();
}

}  // namespace nomvel::app::work
