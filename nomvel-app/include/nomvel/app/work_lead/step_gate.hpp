#pragma once
// A fair counting gate for the run's steps: the hands pool's four parts at once, each site's two steps at once, the
// hands' own share. A step takes one or more permits and gives them back when its permit handle goes; waiters are
// served in arrival order, so a step that asks for every permit of a site is not passed over by later single ones.
// Any thread may release; a waiter wakes on its own executor. A waiter whose coroutine is dropped leaves the queue,
// and permits granted to it but never handed out go back. A closed gate limits nothing: every waiter and every later
// step goes on at once without a permit.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nomvel::app::work_lead {

class StepGate;

// Permits held; given back when dropped.
class StepGatePermit {
 public:
  StepGatePermit() = default;
  StepGatePermit(std::shared_ptr<StepGate> gate, std::size_t permits) : gate_(std::move(gate)), permits_(permits) {}
  StepGatePermit(StepGatePermit&& other) noexcept
      : gate_(std::move(other.gate_)), permits_(std::exchange(other.permits_, 0)) {}
  StepGatePermit& operator=(StepGatePermit&& other) noexcept;
  StepGatePermit(const StepGatePermit&) = delete;
  StepGatePermit& operator=(const StepGatePermit&) = delete;
  ~StepGatePermit() { reset(); }
  void reset();
  std::size_t permits() const { return permits_; }

 private:
  std::shared_ptr<StepGate> gate_;
  std::size_t permits_ = 0;
};

class StepGate : public std::enable_shared_from_this<StepGate> {
 public:
  struct Waiter;

  explicit StepGate(std::size_t permits) : capacity_(permits), available_(permits) {}
  static std::shared_ptr<StepGate> make(std::size_t permits) { return std::make_shared<StepGate>(permits); }
  // A gate whose every permit the returned handle holds: its waiters pass once the handle goes, which makes the gate
  // a signal that one holder fires by ending.
  static std::pair<std::shared_ptr<StepGate>, StepGatePermit> make_held(std::size_t permits);

  // Waits for `permits` (at least one, at most the gate's capacity) behind every earlier waiter.
  asio::awaitable<StepGatePermit> acquire(std::size_t permits);
  std::size_t available();
  std::size_t capacity() const { return capacity_; }
  std::size_t waiting();
  void close();

 private:
  friend class StepGatePermit;
  void release(std::size_t permits);
  // Under the lock: grants from the front of the queue while the front fits.
  void grant_waiters_locked(std::vector<std::shared_ptr<Waiter>>& woken);
  void leave(const std::shared_ptr<Waiter>& waiter);

  const std::size_t capacity_;
  std::mutex mutex_;
  std::size_t available_;
  bool closed_ = false;
  std::deque<std::shared_ptr<Waiter>> queue_;
};

// The hands' share of a run: their two gates of three permits, and one gate of two permits per site key.
inline constexpr std::size_t kHandsGatePermits = 3;
inline constexpr std::size_t kSiteGatePermits = 2;

class HandsGates {
 public:
  HandsGates();
  // The gate of the site, made at first use; keys are compared byte for byte and the list never shrinks.
  std::shared_ptr<StepGate> site_gate_for(std::string_view site);
  std::size_t site_gate_count();
  const std::shared_ptr<StepGate>& first_hands_gate() const { return hands_[0]; }
  const std::shared_ptr<StepGate>& second_hands_gate() const { return hands_[1]; }

 private:
  std::mutex mutex_;
  std::vector<std::pair<std::string, std::shared_ptr<StepGate>>> sites_;
  std::shared_ptr<StepGate> hands_[2];
};

}  // namespace nomvel::app::work_lead
