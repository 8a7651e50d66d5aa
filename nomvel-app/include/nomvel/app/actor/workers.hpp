#pragma once
// The application core's worker threads: "nomvel-store-reader", "nomvel-shell" and "nomvel-timer". The desktop's
// set-up starts them once with its six ports and gets the first owner handle of the shell; a failure on the way rolls
// everything back within one second and says whether that cleanup was proven. At the end of the program the desktop
// asks the shell to shut down and then waits, before one shared deadline, for the shell's acknowledgement and for the
// three threads to be joined.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "nomvel/app/actor/handle.hpp"
#include "nomvel/base/channel.hpp"
#include "nomvel/base/lock.hpp"
#include "nomvel/base/one_shot.hpp"
#include "nomvel/base/thread.hpp"
#include "nomvel/platform/clock.hpp"

namespace nomvel::app {

class EnginePort;
class AppStorePort;
class ContentPolicyService;
class LifecycleCallback;
class DesktopHostPort;
class ShellEventSink;
struct ShellSharedState;
struct StoreReaderQueue;

// The six ports, in the order in which they are passed and handed over; all six pass to the shell thread.
struct CompositionPorts {
  CompositionPorts();
  CompositionPorts(std::shared_ptr<EnginePort> engine, std::shared_ptr<AppStorePort> store,
                   std::shared_ptr<ContentPolicyService> content_policy, std::shared_ptr<LifecycleCallback> lifecycle,
                   std::shared_ptr<DesktopHostPort> desktop_host, std::shared_ptr<ShellEventSink> events);
  CompositionPorts(CompositionPorts&&) noexcept;
  CompositionPorts& operator=(CompositionPorts&&) noexcept;
  ~CompositionPorts();

  std::shared_ptr<EnginePort> engine;
  std::shared_ptr<AppStorePort> store;
  std::shared_ptr<ContentPolicyService> content_policy;
  std::shared_ptr<LifecycleCallback> lifecycle;
  std::shared_ptr<DesktopHostPort> desktop_host;
  std::shared_ptr<ShellEventSink> events;
};

// Releases each port in order, each on its own: a release that throws is logged and the next port is still released.
// For the ports of a start that failed, the shell never having taken them.
void release_composition_ports(CompositionPorts ports);

// The workers' join slots, in the order they are joined.
enum class AppWorker : std::uint8_t { Shell = 0, Timer = 1, StoreReader = 2 };

inline constexpr std::uint64_t kWorkCommandsInFlight = 4;
// The admission counter's value that admits no more Work commands.
inline constexpr std::uint64_t kWorkAdmissionClosed = ~std::uint64_t{0};

// Shared by every owner handle and every shutdown ticket.
struct AppWorkerSet {
  explicit AppWorkerSet(platform::Clock& clock = platform::real_clock());
  ~AppWorkerSet();

  platform::Clock& clock;
  // Work commands in flight: raised by their admission, lowered when their receipt is released.
  std::atomic<std::uint64_t> work_admission{0};
  // Shell, timer, store reader; an empty Thread is an empty slot. Held for the whole of a join, so that two joiners
  // never take the same thread.
  base::PoisonableLock<std::array<base::Thread, 3>> joins;
};

// Raises the admission counter while fewer than four Work commands are in flight; false at four and once closed.
bool admit_work_command(std::atomic<std::uint64_t>& admission);
// Lowers the counter for a command admitted earlier; a closed counter stays closed.
void release_work_command_admission(std::atomic<std::uint64_t>& admission);

// Whether every slot is empty or its thread was joined before `deadline` after ending normally. An empty slot is
// proven at once; with no time left a thread is not proven and stays in its slot.
bool join_app_worker_by(AppWorkerSet& workers, AppWorker worker, platform::Clock::time_point deadline);
bool join_app_workers_by(AppWorkerSet& workers, platform::Clock::time_point deadline);

struct AppWorkerStartError {
  enum class Variant : std::uint8_t { Shell, HandOff, Timer, StoreReader };
  Variant variant = Variant::Shell;
  // The operating system's error: its number and its own text.
  int code = 0;
  std::string text;

  // The variant's prefix and the system's text: "could not start shell timer: Resource temporarily unavailable".
  std::string display() const;
};

struct SpawnFailure {
  AppWorkerStartError error;
  bool worker_cleanup_proven = false;
};
// "SpawnFailure { error: Timer(...), worker_cleanup_proven: true }": for debugging, never shown to a person.
std::string debug_text(const SpawnFailure& failure);

inline constexpr const char* kHandOffText = "shell actor exited before accepting its unique owner";

using ShellHandOff = base::Receiver<CompositionPorts>;
// The shell thread: takes the six ports from the hand-over or ends when it closes without them, reads the start gate,
// then serves its mailbox until the mailbox ends; it answers the shutdown message with one byte.
using ShellThreadBody = std::move_only_function<void(ShellHandOff, std::shared_ptr<ShellSharedState>,
                                                     std::shared_ptr<StoreReaderQueue>, std::shared_ptr<ShellStartGate>)>;
// How a worker thread is started; tests inject a failure.
using AppThreadStarter = std::function<std::expected<base::Thread, base::ThreadStartError>(
    std::string name, base::Thread::Body body, platform::Clock& clock)>;

struct AppWorkerRuntime {
  ShellThreadBody shell;  // required: without one the shell thread ends at once, its ports untaken
  AppThreadStarter start_thread = [](std::string name, base::Thread::Body body, platform::Clock& clock) {
    return base::Thread::start(std::move(name), std::move(body), clock);
  };
  platform::Clock* clock = &platform::real_clock();
};

// Starts the store reader, the shell and the timer, in that order, and hands the ports to the shell thread.
std::expected<ShellActorHandle, SpawnFailure> start_app_workers(CompositionPorts ports, AppWorkerRuntime runtime);

// Closes the mailbox (answering every queued request), closes the store-reader queue and joins the workers within one
// second; whether that was proven.
bool roll_back_app_workers(ShellSharedState& shared, StoreReaderQueue& queue, AppWorkerSet& workers);

inline constexpr auto kShellShutdownWindow = std::chrono::seconds(24);

struct ShutdownTicket {
  base::ReplyReceiver<std::uint8_t> acknowledgement;
  platform::Clock::time_point deadline;
  std::shared_ptr<AppWorkerSet> workers;
};

enum class ShutdownWaitError : std::uint8_t {
  TimedOut,      // the deadline passed before the acknowledgement
  Disconnected,  // the acknowledgement closed without a byte
};

// Stops the start gate and queues the shutdown message; the deadline is the earlier of `deadline` and now + 24 s.
ShutdownTicket request_shell_shutdown_by(const ShellActorHandle& handle, platform::Clock::time_point deadline);
ShutdownTicket request_shell_shutdown(const ShellActorHandle& handle);
// The shell's acknowledgement, then the joins, all before the ticket's deadline.
std::expected<std::uint8_t, ShutdownWaitError> await_shell_shutdown(ShutdownTicket ticket);
// 0 (a request that was not taken) joins nothing; any other byte joins the three workers, and is answered when the
// joins are proven, 2 when they are not.
std::uint8_t await_app_worker_joins(std::uint8_t acknowledgement, AppWorkerSet& workers,
                                    platform::Clock::time_point deadline);

}  // namespace nomvel::app
