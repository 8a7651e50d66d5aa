#pragma once
// Work that blocks on the operating system for seconds (a confined run, a test run, a recoverable file operation, a
// broker host lookup) runs on a thread of the blocking pool, and only while it holds a slot of a small pool. A caller
// that finds no free slot is refused at once, never queued. A slot whose work could not confirm that its process
// ended or its copy of the person's files was removed is never given back: the capacity stays occupied for the life
// of the process and later callers are told so.
//
// `call_command_worker` is the asynchronous side of one such piece of work: it watches it with a stop query, a soft
// limit, a hard deadline and a 25 ms tick, and when it must stop it sets the run's stop flag and waits a bounded time
// for the work to confirm.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "nomvel/app/work_commands/confined_git.hpp"
#include "nomvel/app/work_commands/runner_failure.hpp"

namespace nomvel::app::work_commands {

inline constexpr std::int64_t kSharedWorkerSlots = 4;
inline constexpr std::chrono::milliseconds kWorkerTick{25};
inline constexpr std::chrono::milliseconds kWorkerStopQueryWait{100};
// How often the asynchronous side looks whether the blocking task has ended.
inline constexpr std::chrono::milliseconds kWorkerJoinPoll{5};
inline constexpr std::size_t kBrokerAddressesMax = 32;
inline constexpr std::string_view kBrokerAddressRefusedText = "non-public broker address or resolution limit";
inline constexpr std::string_view kBrokerResolutionEmptyText = "empty broker resolution";

class WorkerSlot;

class WorkerSlotPool {
 public:
  explicit WorkerSlotPool(std::int64_t capacity) : capacity_(capacity) {}
  std::int64_t in_use() const { return in_use_.load(std::memory_order_acquire); }
  std::int64_t capacity() const { return capacity_; }

 private:
  friend class WorkerSlot;
  friend std::optional<WorkerSlot> take_worker_slot(const std::shared_ptr<WorkerSlotPool>& pool);
  std::atomic<std::int64_t> in_use_{0};
  const std::int64_t capacity_;
};

// Held while the work runs. Given back by `release_worker_slot`; a slot dropped without it is given back too (its
// work never started).
class WorkerSlot {
 public:
  WorkerSlot(WorkerSlot&& other) noexcept : pool_(std::move(other.pool_)), release_anyway_(other.release_anyway_) {}
  WorkerSlot& operator=(WorkerSlot&&) = delete;
  WorkerSlot(const WorkerSlot&) = delete;
  WorkerSlot& operator=(const WorkerSlot&) = delete;
  ~WorkerSlot();

  // The file-operation and broker pools give their slots back whatever the work answered.
  void release_even_if_unconfirmed() { release_anyway_ = true; }

 private:
  friend std::optional<WorkerSlot> take_worker_slot(const std::shared_ptr<WorkerSlotPool>& pool);
  friend void release_worker_slot(WorkerSlot slot, RunnerFailure answer);
  explicit WorkerSlot(std::shared_ptr<WorkerSlotPool> pool) : pool_(std::move(pool)) {}
  std::shared_ptr<WorkerSlotPool> pool_;
  bool release_anyway_ = false;
};

// Never waits: none once every slot is in use.
std::optional<WorkerSlot> take_worker_slot(const std::shared_ptr<WorkerSlotPool>& pool);
// `answer` is the work's outcome, `Done` for a value: an unconfirmed ending keeps the slot occupied.
void release_worker_slot(WorkerSlot slot, RunnerFailure answer);

// The two process-wide pools of four.
const std::shared_ptr<WorkerSlotPool>& file_operation_slot_pool();
const std::shared_ptr<WorkerSlotPool>& broker_resolution_slot_pool();


// Whether stop has been requested; asked again on every tick, an answer slower than 100 ms counting as yes.
using WorkerStopQuery = std::function<asio::awaitable<bool>()>;

struct WorkerWaits {
  platform::Clock* clock = nullptr;  // the real clock when none
  RunSleep sleep;                    // the steady timer when none
};

template <typename T>
struct CommandWorkerRequest {
  std::shared_ptr<WorkerSlotPool> pool;
  WorkerStopQuery stop_requested;
  RunLimit soft_limit;
  std::chrono::milliseconds hard_deadline{0};
  std::chrono::milliseconds cleanup_wait{0};
  // Runs on a thread of the blocking pool with a loop of its own; the clock is shared with the watcher.
  std::function<asio::awaitable<std::expected<T, RunnerFailure>>(std::shared_ptr<RunDeadlineClock>)> work;
};

// The work's value behind a type-free pointer, so that the watcher is compiled once.
using ErasedWorkerValue = std::shared_ptr<void>;

using ErasedWorkerRequest = CommandWorkerRequest<ErasedWorkerValue>;
asio::awaitable<std::expected<ErasedWorkerValue, RunnerFailure>> call_erased_command_worker(
    ErasedWorkerRequest request, asio::any_io_executor blocking, WorkerWaits waits);

template <typename T>
asio::awaitable<std::expected<T, RunnerFailure>> call_command_worker(CommandWorkerRequest<T> request,
                                                                     asio::any_io_executor blocking,
                                                                     WorkerWaits waits = {}) {
  ErasedWorkerRequest erased{std::move(request.pool), std::move(request.stop_requested), request.soft_limit,
                             request.hard_deadline, request.cleanup_wait, {}};
  erased.work = [work = std::move(request.work)](std::shared_ptr<RunDeadlineClock> clock)
      -> asio::awaitable<std::expected<ErasedWorkerValue, RunnerFailure>> {
    auto answer = co_await work(std::move(clock));
    if (!answer) co_return std::unexpected(answer.error());
    co_return ErasedWorkerValue(std::make_shared<T>(std::move(*answer)));
  };
  auto answer = co_await call_erased_command_worker(std::move(erased), std::move(blocking), waits);
  if (!answer) co_return std::unexpected(answer.error());
  co_return std::move(*std::static_pointer_cast<T>(*answer));
}

struct BrokerAddress {
  bool v6 = false;
  std::array<std::uint8_t, 16> bytes{};  // the first four for IPv4
  friend bool operator==(const BrokerAddress&, const BrokerAddress&) = default;
};
using BrokerAddresses = std::vector<BrokerAddress>;

struct BrokerResolutionError {
  std::errc kind;
  std::string_view message;
};

// The system resolver's answer in its order (port 0, IP literals to themselves), at most `limit` addresses read; an
// error number when it found nothing.
using BrokerResolver = std::function<std::expected<BrokerAddresses, int>(const std::string& host, std::size_t limit)>;
std::expected<BrokerAddresses, int> system_broker_resolver(const std::string& host, std::size_t limit);

// Blocking. Every address must be public and there may be at most 32; the slot is given back on every path.
std::expected<BrokerAddresses, BrokerResolutionError> resolve_broker_host(
    const std::string& host, WorkerSlot slot, const BrokerResolver& resolver = system_broker_resolver);

}  // namespace nomvel::app::work_commands
