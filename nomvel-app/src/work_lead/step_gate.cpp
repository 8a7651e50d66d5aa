// The gate's queue. A waiter parks on a one-slot channel that a release may fill from any thread; the waiter's own
// coroutine takes the permits only once the channel said so, so a dropped waiter is told apart from a served one
// under the gate's lock.

#include "nomvel/app/work_lead/step_gate.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <cstdlib>
#include <functional>

#include "nomvel/base/log_line.hpp"

namespace nomvel::app::work_lead {

struct StepGate::Waiter {
  Waiter(asio::any_io_executor executor, std::size_t wanted) : wake(std::move(executor), 1), permits(wanted) {}
  asio::experimental::concurrent_channel<void(asio::error_code, bool)> wake;
  std::size_t permits;
  // Set under the gate's lock once the permits are the waiter's.
  bool granted = false;
  // Set under the gate's lock once the waiter's coroutine took them.
  bool taken = false;
};

namespace {

// Leaves the queue when the waiting coroutine is dropped, and gives back permits granted to it but never taken.
struct StepGateWaitGuard {
  std::function<void()> leave;
  ~StepGateWaitGuard() {
    if (leave) leave();
  }
};

}  // namespace

StepGatePermit& StepGatePermit::operator=(StepGatePermit&& other) noexcept {
  if (this != &other) {
    reset();
    gate_ = std::move(other.gate_);
    permits_ = std::exchange(other.permits_, 0);
  }
  return *this;
}

void StepGatePermit::reset() {
  if (gate_ && permits_ > 0) gate_->release(permits_);
  gate_.reset();
  permits_ = 0;
}

asio::awaitable<StepGatePermit> StepGate::acquire(std::size_t permits) {
  // Asking for more than the gate has would wait for ever: the caller asks for what exists.
  if (permits == 0 || permits > capacity_) {
    base::write_log_line("work: step gate asked for more permits than it has");
    std::abort();
  }
  auto waiter = std::make_shared<Waiter>(co_await asio::this_coro::executor, permits);
  {
    std::lock_guard lock(mutex_);
    if (closed_) co_return StepGatePermit{};
    if (queue_.empty() && available_ >= permits) {
      available_ -= permits;
      co_return StepGatePermit(shared_from_this(), permits);
    }
    queue_.push_back(waiter);
  }
  StepGateWaitGuard guard{[self = shared_from_this(), waiter] { self->leave(waiter); }};
  for (;;) {
    co_await waiter->wake.async_receive(asio::experimental::as_tuple(asio::use_awaitable));
    std::lock_guard lock(mutex_);
    if (waiter->granted) {
      waiter->taken = true;
      guard.leave = nullptr;
      co_return StepGatePermit(shared_from_this(), permits);
    }
    if (closed_) {
      waiter->taken = true;
      guard.leave = nullptr;
      co_return StepGatePermit{};
    }
  }
}

std::pair<std::shared_ptr<StepGate>, StepGatePermit> StepGate::make_held(std::size_t permits) {
  auto gate = make(permits);
  gate->available_ = 0;
  StepGatePermit held(gate, permits);
  return {std::move(gate), std::move(held)};
}

void StepGate::close() {
  std::deque<std::shared_ptr<Waiter>> woken;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    woken.swap(queue_);
  }
  for (const auto& next : woken) next->wake.try_send(asio::error_code{}, true);
}

void StepGate::leave(const std::shared_ptr<Waiter>& waiter) {
  std::vector<std::shared_ptr<Waiter>> woken;
  {
    std::lock_guard lock(mutex_);
    if (waiter->taken) return;
    if (waiter->granted) {
      available_ += waiter->permits;
    } else {
      std::erase(queue_, waiter);
    }
    // A dropped head may have held back waiters behind it.
    grant_waiters_locked(woken);
  }
  for (const auto& next : woken) next->wake.try_send(asio::error_code{}, true);
}

void StepGate::release(std::size_t permits) {
  std::vector<std::shared_ptr<Waiter>> woken;
  {
    std::lock_guard lock(mutex_);
    available_ = std::min(capacity_, available_ + permits);
    grant_waiters_locked(woken);
  }
  for (const auto& next : woken) next->wake.try_send(asio::error_code{}, true);
}

void StepGate::grant_waiters_locked(std::vector<std::shared_ptr<Waiter>>& woken) {
  while (!queue_.empty() && queue_.front()->permits <= available_) {
    std::shared_ptr<Waiter> next = std::move(queue_.front());
    queue_.pop_front();
    available_ -= next->permits;
    next->granted = true;
    woken.push_back(std::move(next));
  }
}

std::size_t StepGate::available() {
  std::lock_guard lock(mutex_);
  return available_;
}

std::size_t StepGate::waiting() {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

HandsGates::HandsGates() : hands_{StepGate::make(kHandsGatePermits), StepGate::make(kHandsGatePermits)} {}

std::shared_ptr<StepGate> HandsGates::site_gate_for(std::string_view site) {
  std::lock_guard lock(mutex_);
  for (const auto& [key, gate] : sites_) {
    if (key == site) return gate;
  }
  sites_.emplace_back(std::string(site), StepGate::make(kSiteGatePermits));
  return sites_.back().second;
}

std::size_t HandsGates::site_gate_count() {
  std::lock_guard lock(mutex_);
  return sites_.size();
}

}  // namespace nomvel::app::work_lead
