#pragma once
// The state a StoreClient shares with the storage actor's thread: the buffers of deferred writes and the activity
// budget. Each lives behind its own mutex, which is a leaf lock: nobody holds it while running SQL or while holding
// another of them.

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>

#include "nomvel/base/channel.hpp"
#include "nomvel/base/lock.hpp"
#include "nomvel/base/thread.hpp"
#include "nomvel/core/session.hpp"
#include "nomvel/store/activity_batch.hpp"
#include "nomvel/store/store_command.hpp"
#include "nomvel/store/store_client.hpp"
#include "nomvel/store/store_hub.hpp"
#include "nomvel/store/userscript_changes.hpp"

namespace nomvel::store {

// Budget of the activity batches submitted and not yet applied or dropped by the actor.
inline constexpr std::uint32_t kActivityBatchItemLimit = 4'096;
inline constexpr std::size_t kActivityItemTextLimit = 253;
inline constexpr std::uint32_t kActivityBatchesPerKey = 16;
inline constexpr std::uint32_t kActivityPendingBatchLimit = 64;
inline constexpr std::uint32_t kActivityPendingItemLimit = 4'096;
inline constexpr std::uint64_t kActivityPendingByteLimit = 1'036'288;

struct ActivityBudgetState {
  std::mutex mutex;
  std::map<ActivityKey, std::uint32_t> pending;  // batches per key
  std::uint32_t batches = 0;
  std::uint32_t items = 0;
  std::uint64_t bytes = 0;
  std::set<ActivityKey> held;  // keys whose queue fails permanently: new batches are refused
};

// At most this many distinct visits wait in the buffer.
inline constexpr std::size_t kVisitBufferLimit = 2'048;

struct SharedBuffers {
  std::mutex session_mutex;
  std::optional<core::BoundedSessionState> session;

  std::mutex visit_mutex;
  std::map<std::pair<core::ids::ProfileId, std::string>, std::string> visits;  // (profile, URL) -> title

  std::mutex setting_mutex;
  std::map<std::string, std::string, std::less<>> setting_writes;
  ApplicationSettingRegistry registry;
};

using Ended = std::monostate;

// The client's lifecycle: `stopping` once a shutdown was delivered and its answer is awaited, `closed` once the
// actor's thread has been joined.
struct LifecycleFlags {
  bool stopping = false;
  bool closed = false;
};

struct ClientState {
  explicit ClientState(Clock& clock, base::Sender<StoreCommand> commands, base::Receiver<Ended> ended)
      : clock(clock), commands(std::move(commands)), ended(std::move(ended)) {}

  Clock& clock;
  base::Sender<StoreCommand> commands;
  std::shared_ptr<SharedBuffers> buffers = std::make_shared<SharedBuffers>();
  std::shared_ptr<ActivityBudgetState> budget = std::make_shared<ActivityBudgetState>();
  std::shared_ptr<UserscriptChangeBudget> userscript_budget = std::make_shared<UserscriptChangeBudget>();
  std::array<std::shared_ptr<Permit::Counter>, kPermitGroupCount> permits = [] {
    std::array<std::shared_ptr<Permit::Counter>, kPermitGroupCount> counters;
    for (auto& c : counters) c = std::make_shared<Permit::Counter>(0);
    return counters;
  }();

  // Held only while the flags are read or changed and, by the requests that consult it, while their command is put
  // on the channel: never while anyone waits. A stop that held it while it waited for the actor would block every
  // reply callback that asks whether the store is open, and so the actor it waits for.
  base::PoisonableLock<LifecycleFlags> lifecycle;
  // One stop at a time waits for the actor's answer, its end and the join.
  std::mutex stop_turn;

  base::Thread thread;
  base::Receiver<Ended> ended;
};

// Why a request that consults the lifecycle was not let through.
enum class LifecycleRefusal : std::uint8_t {
  unavailable,  // a holder of the lock failed inside it: nothing about the client can be told
  closed,       // stopping or closed
};

// Runs `f()` with the lifecycle lock held, when the client is neither stopping nor closed.
template <class F>
auto while_open(ClientState& s, F&& f) -> std::expected<std::invoke_result_t<F>, LifecycleRefusal> {
  using R = std::invoke_result_t<F>;
  auto held = s.lifecycle.with([&](LifecycleFlags& flags) -> std::expected<R, LifecycleRefusal> {
    if (flags.stopping || flags.closed) return std::unexpected(LifecycleRefusal::closed);
    if constexpr (std::is_void_v<R>) {
      std::forward<F>(f)();
      return {};
    } else {
      return std::forward<F>(f)();
    }
  });
  if (!held) return std::unexpected(LifecycleRefusal::unavailable);
  return std::move(*held);
}

// The shared state behind a client, for the tests that reach the lifecycle lock itself.
ClientState& client_state(StoreClient& client);

// The actor's thread body: serves commands until the shutdown command succeeds or every sender is gone, then closes
// the hub.
void run_storage_actor(StoreHub& hub, base::Receiver<StoreCommand>& commands, SharedBuffers& buffers,
                       const std::shared_ptr<ActivityBudgetState>& budget, Clock& clock);

// The thread's whole life: the command loop `serve` until it returns (it lets go of the hub and every connection
// before it does), then the one completion signal that a stop waits for before it joins. A stop that has given up
// has dropped its end; the signal then has nowhere to go, which is no failure.
template <class Serve>
void run_storage_actor_thread(Serve&& serve, base::Sender<Ended> completion) {
  std::forward<Serve>(serve)();
  (void)completion.try_send(Ended{});
}

// Backoff after the n-th failure in a row (n from 0): 1, 2, 4, 8, 16, then 30 seconds.
std::chrono::seconds retry_backoff(std::uint32_t failures);

}  // namespace nomvel::store
