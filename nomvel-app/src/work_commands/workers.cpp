/*
 * Runs blocking work on a separate executor while a coroutine watches it, and resolves host names
 * to addresses that must all be public. A counted slot limits how much work runs at once and
 * travels with the task, so it stays taken while the work runs, even after the watcher has given
 * up. Task and watcher share a mutex-guarded result, which the watcher polls, and a deadline
 * clock, whose stop flag carries the request to end.
 */
#include "nomvel/app/work_commands/workers.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include <cstring>
#include <exception>
#include <mutex>

#include "nomvel/agentic/policy/image_policy.hpp"

namespace nomvel::app::work_commands {

namespace {

// What the blocking task leaves for the watcher: nothing until it ends, then its answer or none (it threw).
struct WorkerJoin {
  // Guards both fields below; the answer is stored before `ended` is set under the same lock, so a
  // watcher that sees the end also sees the answer.
  std::mutex mutex;
  bool ended = false;
  std::optional<std::expected<ErasedWorkerValue, RunnerFailure>> answer;
};

bool worker_join_ended(WorkerJoin& join) {
  const std::lock_guard lock(join.mutex);
  return join.ended;
}

// Asks the stop query, a silent one counting as a stop.
asio::awaitable<bool> worker_stop_asked(const WorkerStopQuery& query, const RunSleep& sleep) {
  using namespace asio::experimental::awaitable_operators;
  // The first to finish decides: index 0 is the query's own answer, and index 1 means the wait ran
  // out first.
  const auto answer = co_await (query() || sleep(kWorkerStopQueryWait));
  co_return answer.index() != 0 || std::get<0>(answer);
}

bool worker_address_public(const BrokerAddress& address) {
  // An IPv4 address occupies only the first four bytes, as system_broker_resolver fills them.
  if (address.v6) return agentic::is_public_address(address.bytes);
  return agentic::is_public_address(
      agentic::Ipv4Bytes{address.bytes[0], address.bytes[1], address.bytes[2], address.bytes[3]});
}

}  // namespace

WorkerSlot::~WorkerSlot() {
  // A slot without a pool gives nothing back; release_worker_slot uses this to leave the count
  // raised.
  if (pool_) pool_->in_use_.fetch_sub(1, std::memory_order_acq_rel);
}

std::optional<WorkerSlot> take_worker_slot(const std::shared_ptr<WorkerSlotPool>& pool) {
  std::int64_t seen = pool->in_use_.load(std::memory_order_acquire);
  while (seen < pool->capacity_) {
    // A failed exchange loads the current count into `seen`, and the loop tests it against the
    // capacity again. With capacity 2 and `seen` 1, losing the last place to another thread makes
    // `seen` 2 and ends the loop with no slot.
    if (pool->in_use_.compare_exchange_weak(seen, seen + 1, std::memory_order_acq_rel, std::memory_order_acquire)) {
      return WorkerSlot(pool);
    }
  }
  return std::nullopt;
}

void release_worker_slot(WorkerSlot slot, RunnerFailure answer) {
  // The slot is held by value, so unless its pool is dropped below, its destructor lowers the
  // count when this function ends.
  const bool unconfirmed = answer == RunnerFailure::ExitUnconfirmed || answer == RunnerFailure::CleanupUnconfirmed;
  // Kept occupied for good: the pool reference goes, the count stays.
  if (unconfirmed && !slot.release_anyway_) slot.pool_.reset();
}

const std::shared_ptr<WorkerSlotPool>& file_operation_slot_pool() {
  static const auto pool = std::make_shared<WorkerSlotPool>(kSharedWorkerSlots);
  return pool;
}

// Counted apart from file operations, so slow lookups cannot use up their slots.
const std::shared_ptr<WorkerSlotPool>& broker_resolution_slot_pool() {
  static const auto pool = std::make_shared<WorkerSlotPool>(kSharedWorkerSlots);
  return pool;
}

asio::awaitable<std::expected<ErasedWorkerValue, RunnerFailure>> call_erased_command_worker(ErasedWorkerRequest request,
                                                                                   asio::any_io_executor blocking,
                                                                                   WorkerWaits waits) {
  platform::Clock& clock = waits.clock ? *waits.clock : platform::real_clock();
  const RunSleep sleep = waits.sleep ? waits.sleep : steady_run_sleep();
  // Asked before a slot is taken, so a call that is already stopped takes up no capacity.
  if (co_await worker_stop_asked(request.stop_requested, sleep)) co_return std::unexpected(RunnerFailure::ProcessStopped);
  auto slot = take_worker_slot(request.pool);
  if (!slot) co_return std::unexpected(RunnerFailure::WorkersBusy);

  auto run_clock = std::make_shared<RunDeadlineClock>(request.soft_limit, clock);
  auto join = std::make_shared<WorkerJoin>();
  // The task owns everything it touches: it may outlive this call (holding its slot) when it does not stop.
  asio::post(blocking, [work = std::move(request.work), run_clock, join, slot = std::move(*slot)]() mutable {
    std::optional<std::expected<ErasedWorkerValue, RunnerFailure>> answer;
    try {
      // The work gets an event loop of its own on the blocking thread; `run` returns when nothing
      // is left to do, so the handler's reference to `answer` stays valid.
      asio::io_context loop;
      asio::co_spawn(loop, work(run_clock),
                     [&answer](std::exception_ptr thrown, std::expected<ErasedWorkerValue, RunnerFailure> value) {
                       // When the work throws, the answer stays empty, which later counts as
                       // CleanupUnconfirmed.
                       if (!thrown) answer = std::move(value);
                     });
      loop.run();
    } catch (...) {
      answer.reset();
    }
    // The slot is settled before the end is announced, so a caller that sees the work ended can
    // already take the freed slot.
    release_worker_slot(std::move(slot), !answer ? RunnerFailure::CleanupUnconfirmed
                                                 : (*answer ? RunnerFailure::Done : answer->error()));
    const std::lock_guard lock(join->mutex);
    join->answer = std::move(answer);
    join->ended = true;
  });
  // However this call ends, work still running is asked to stop.
  struct StopOnExit {
    std::shared_ptr<RunDeadlineClock> clock;
    // Also runs when the coroutine is destroyed while suspended, a way out that no return
    // statement covers.
    ~StopOnExit() { clock->stop_flag()->set(); }
  } stop_on_exit{run_clock};

  const auto ended_answer = [&join]() -> std::expected<ErasedWorkerValue, RunnerFailure> {
    const std::lock_guard lock(join->mutex);
    if (!join->answer) return std::unexpected(RunnerFailure::CleanupUnconfirmed);
    // Moves the answer out, so it can be fetched only once.
    return std::move(*join->answer);
  };

  const auto start = clock.now();
  const auto deadline = start + request.hard_deadline;
  auto next_tick = start + kWorkerTick;
  std::optional<RunnerFailure> stop_reason;
  while (!stop_reason) {
    // The starting branch varies so that none is always tested first: starting at 2 gives the
    // order 2, 0, 1. Each round visits all three unless one ends the wait.
    const unsigned first = fair_wait_first_branch(3);
    for (unsigned step = 0; step < 3 && !stop_reason; ++step) {
      switch ((first + step) % 3) {
        case 0:
          if (worker_join_ended(*join)) co_return ended_answer();
          break;
        case 1:
          if (clock.now() >= deadline) stop_reason = RunnerFailure::OverLimit;
          break;
        default: {
          if (clock.now() < next_tick) break;
          // Counted from now and not from the missed tick, so a slow round is not followed by a
          // burst of queries.
          next_tick = clock.now() + kWorkerTick;
          if (co_await worker_stop_asked(request.stop_requested, sleep)) {
            stop_reason = RunnerFailure::ProcessStopped;
          } else if (const auto checked = run_clock->check(); checked != RunnerFailure::Done) {
            stop_reason = checked;
          }
          break;
        }
      }
    }
    if (!stop_reason) co_await sleep(kWorkerJoinPoll);
  }

  run_clock->stop_flag()->set();
  // The wait after a stop request is bounded too; when it runs out, the task may still be running
  // and keeps its slot.
  const auto cleanup_end = clock.now() + request.cleanup_wait;
  while (!worker_join_ended(*join)) {
    if (clock.now() >= cleanup_end) co_return std::unexpected(RunnerFailure::CleanupUnconfirmed);
    co_await sleep(kWorkerJoinPoll);
  }
  const auto answer = ended_answer();
  // A failure of the work's own outranks the stop reason, except ProcessStopped, which merely
  // echoes the request. After a missed deadline, ProcessStopped becomes OverLimit while
  // CleanupUnconfirmed is passed on; a late success is dropped.
  if (!answer && answer.error() != RunnerFailure::ProcessStopped) co_return std::unexpected(answer.error());
  co_return std::unexpected(*stop_reason);
}

std::expected<BrokerAddresses, int> system_broker_resolver(const std::string& host, std::size_t limit) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Naming one socket type keeps the lookup from listing the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (const int failed = ::getaddrinfo(host.c_str(), "0", &hints, &found); failed != 0) return std::unexpected(failed);
  BrokerAddresses out;
  for (const addrinfo* entry = found; entry != nullptr && out.size() < limit; entry = entry->ai_next) {
    BrokerAddress address;
    if (entry->ai_family == AF_INET) {
      const auto* v4 = reinterpret_cast<const sockaddr_in*>(entry->ai_addr);
      std::memcpy(address.bytes.data(), &v4->sin_addr, 4);
    } else if (entry->ai_family == AF_INET6) {
      const auto* v6 = reinterpret_cast<const sockaddr_in6*>(entry->ai_addr);
      address.v6 = true;
      std::memcpy(address.bytes.data(), &v6->sin6_addr, 16);
    } else {
      // Other address families are skipped and do not count towards `limit`.
      continue;
    }
    out.push_back(address);
  }
  ::freeaddrinfo(found);
  return out;
}

std::expected<BrokerAddresses, BrokerResolutionError> resolve_broker_host(const std::string& host, WorkerSlot slot,
                                                                          const BrokerResolver& resolver) {
  slot.release_even_if_unconfirmed();
  // Held until the function returns or throws, so the slot covers the whole lookup.
  const WorkerSlot held = std::move(slot);
  // One more than may be kept, so that a 33rd address is seen and refused.
  auto found = resolver(host, kBrokerAddressesMax + 1);
  // A failed lookup and an empty one give the same error; the resolver's own code is not passed
  // on.
  if (!found || found->empty()) {
    return std::unexpected(BrokerResolutionError{std::errc::no_such_file_or_directory, kBrokerResolutionEmptyText});
  }
  // One address that is not public refuses the whole answer, even when the others are.
  if (found->size() > kBrokerAddressesMax || !std::ranges::all_of(*found, worker_address_public)) {
    return std::unexpected(BrokerResolutionError{std::errc::permission_denied, kBrokerAddressRefusedText});
  }
  return std::move(*found);
}

}  // namespace nomvel::app::work_commands
