#pragma once
// What the model calls of one agent context share: the one-way cancellation signals (the context's own and the one
// the run hands in) and the registry of calls in flight, at most four, which a stopped context closes for good.

#include <array>
#include <atomic>
#include <asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <vector>

#include "nomvel/agentic/provider_transport/wake_all.hpp"
#include "nomvel/base/lock.hpp"

namespace nomvel::agentic::provider_transport {

// A poisoned lock was found (its holder threw): the state behind it is not trusted, and the context counts as stopped.
struct Broken {
  friend bool operator==(Broken, Broken) = default;
};

// What a lock guards when it guards no data of its own, only a critical section.
struct Unit {};

class RunCancellationSignal {
 public:
  RunCancellationSignal() = default;
  RunCancellationSignal(const RunCancellationSignal&) = delete;
  RunCancellationSignal& operator=(const RunCancellationSignal&) = delete;

  bool cancelled() const { return cancelled_.load(std::memory_order_acquire); }

 private:
  friend bool signal_run_cancellation(RunCancellationSignal& signal);
  friend asio::awaitable<void> wait_cancelled(RunCancellationSignal& signal);
  friend std::expected<void, Broken> lock_cancellation_signal(RunCancellationSignal& signal);
  friend struct RunCancellationSignalTesting;

  base::PoisonableLock<Unit> lock_;
  std::atomic<bool> cancelled_{false};
  WakeAllNotification woken_;
};

// Sets the flag; only the call that set it wakes the waiters and answers true.
bool signal_run_cancellation(RunCancellationSignal& signal);
// Completes once the flag is set (cancelling the wait ends it too).
asio::awaitable<void> wait_cancelled(RunCancellationSignal& signal);
// Takes and lets go of the signal's lock: a poisoned one sets the flag, wakes the waiters and answers `Broken`.
std::expected<void, Broken> lock_cancellation_signal(RunCancellationSignal& signal);

// One model call of an agent. Without a sequence number (0) only the call identifiers are compared; with one, every
// field; one with a number never equals one without.
struct AgentCallIdentity {
  std::array<std::uint8_t, 16> call_id{};
  std::uint64_t sequence = 0;
  std::array<std::uint8_t, 16> run_id{};
  std::uint32_t turn = 0;
  friend bool operator==(const AgentCallIdentity& a, const AgentCallIdentity& b);
};

inline constexpr std::size_t kMaxAgentCallsInFlight = 4;

enum class AgentCallRefusal : std::uint8_t { Stopped = 0, Full = 1, Duplicate = 2, Broken = 3 };

class AgentCallRegistration;

struct AgentContextStatus {
  std::size_t in_flight = 0;
  bool stopped = false;
  friend bool operator==(const AgentContextStatus&, const AgentContextStatus&) = default;
};

class AgentCallRegistry : public std::enable_shared_from_this<AgentCallRegistry> {
 public:
  AgentCallRegistry() = default;
  AgentCallRegistry(const AgentCallRegistry&) = delete;
  AgentCallRegistry& operator=(const AgentCallRegistry&) = delete;

  RunCancellationSignal& context_signal() { return context_signal_; }
  // Raised whenever the last call in flight leaves.
  WakeAllNotification& drained() { return drained_; }

 private:
  friend class AgentCallRegistration;
  friend void release_agent_call(AgentCallRegistration& registration);
  friend class AgentCallRegistryTesting;
  friend std::expected<AgentCallRegistration, AgentCallRefusal> register_agent_call(
      const std::shared_ptr<AgentCallRegistry>& registry, const AgentCallIdentity& identity);
  friend void stop_agent_context(AgentCallRegistry& registry);
  friend std::expected<AgentContextStatus, Broken> agent_context_status(AgentCallRegistry& registry);
  struct Calls {
    std::vector<AgentCallIdentity> in_flight;
    bool stopped = false;
  };
  void stop_after_fault();

  RunCancellationSignal context_signal_;
  base::PoisonableLock<Calls> calls_;
  WakeAllNotification drained_;
};

// Holds its call's place in the registry; dropping it releases the place (`release_agent_call`).
class AgentCallRegistration {
 public:
  AgentCallRegistration(AgentCallRegistration&& other) noexcept
      : registry_(std::move(other.registry_)),
        identity_(other.identity_),
        armed_(other.armed_),
        completed_(other.completed_) {}
  AgentCallRegistration& operator=(AgentCallRegistration&&) = delete;
  ~AgentCallRegistration();

  const AgentCallIdentity& identity() const { return identity_; }
  // A call session took the call over: dropping it from now on before it completes abandons a call in flight.
  void arm() { armed_ = true; }
  // The session finished through its result.
  void complete() { completed_ = true; }

 private:
  friend std::expected<AgentCallRegistration, AgentCallRefusal> register_agent_call(
      const std::shared_ptr<AgentCallRegistry>& registry, const AgentCallIdentity& identity);
  AgentCallRegistration(std::shared_ptr<AgentCallRegistry> registry, const AgentCallIdentity& identity)
      : registry_(std::move(registry)), identity_(identity) {}
  friend void release_agent_call(AgentCallRegistration& registration);

  std::shared_ptr<AgentCallRegistry> registry_;
  AgentCallIdentity identity_;
  bool armed_ = false;
  bool completed_ = false;
};

std::expected<AgentCallRegistration, AgentCallRefusal> register_agent_call(
    const std::shared_ptr<AgentCallRegistry>& registry, const AgentCallIdentity& identity);
// Run by the registration's destructor: an armed call that never completed, or an identity the list lost, stops the
// context; the last one out raises the drained notification.
void release_agent_call(AgentCallRegistration& registration);
// The context signal, then the registry's one-way stop.
void stop_agent_context(AgentCallRegistry& registry);

std::expected<AgentContextStatus, Broken> agent_context_status(AgentCallRegistry& registry);

}  // namespace nomvel::agentic::provider_transport
