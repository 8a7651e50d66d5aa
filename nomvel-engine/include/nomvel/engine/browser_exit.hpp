#pragma once
// Proving that a browser process has ended. Data of a browser environment is deleted, and a shutdown called clean,
// only when two signals agree: the environment's BrowserProcessExited event named exactly the process we observe
// (same process id, same observer), and our own held handle to that exact process is signalled. Neither alone is
// trusted: the event can be late, stale or about another process, and a signalled handle says nothing about
// whether the browser finished writing.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "nomvel/platform/clock.hpp"
#include "nomvel/platform/process.hpp"
#include "nomvel/platform/ui_loop.hpp"
#include "nomvel/platform/webview2/webview2.hpp"

namespace nomvel::engine {

namespace wv = platform::webview2;

inline constexpr std::string_view kFailedBrowserExitLine =
    "shutdown: WebView2 browser process exited with FAILED; cleanup is permitted but shutdown is not clean";

// A process list longer than this is not believed.
inline constexpr std::size_t kMaxListedProcesses = 4096;
// One round of a pumped wait: at most this long blocked, at most this many pieces of work run.
inline constexpr std::chrono::milliseconds kPumpRoundLimit{25};
inline constexpr std::size_t kPumpRoundMessages = 256;

// A held process handle, shared by everyone who must see that exact process end; closed with its last holder.
using SharedProcessHandle = std::shared_ptr<const platform::ProcessHandle>;

enum class BrowserExitState : std::uint8_t { pending = 0, exited = 1, invalid = 2 };

// What became of a deletion order handed to an exit record: kept until the exit is observed, to be run now by its
// giver (the exit was observed already), or refused (one is armed already, or the record heard another process).
enum class DeletionArming : std::uint8_t { armed, run_now, dropped };

// What the exit event of one observed browser said, settled once. Shared by the event's handler (UI thread), the
// owner's watch and the workers that wait on it.
class BrowserExitRecord {
 public:
  using ExitAction = std::move_only_function<void()>;

  // Runs once, outside the record's lock, when the exit is recorded as the observed process's; dropped unrun when
  // the record turns invalid. Replaces an action attached before.
  void attach_on_exit(ExitAction action);

  // The one deletion order of the observed browser's data: while the exit is pending it is taken and runs once,
  // outside the record's lock, when the exit is recorded as the observed process's (dropped unrun when the record
  // turns invalid). Otherwise `order` stays with the caller: `run_now` once the exit was observed, `dropped` when an
  // order is armed already or the record is invalid.
  DeletionArming arm_deletion(ExitAction& order);
  // The armed order, taken back by an owner that proved the exit itself (none when none is armed any more).
  std::optional<ExitAction> take_armed_deletion();

  BrowserExitState state() const;
  bool failed() const;
  // Exited, and not with FAILED.
  bool clean() const;

  // Waits on `clock` while the record is pending, at most until `deadline`; answers the state then.
  BrowserExitState wait_settled(platform::Clock& clock, platform::Clock::time_point deadline) const;

 private:
  friend void settle_browser_exit(BrowserExitRecord& record, bool valid, bool failed);
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::optional<ExitAction> on_exit_;
  std::optional<ExitAction> deletion_;
  BrowserExitState state_ = BrowserExitState::pending;
  bool failed_ = false;
};
using SharedBrowserExitRecord = std::shared_ptr<BrowserExitRecord>;

// The process-wide observer sequence (starts at 1). Exposed so that a test can bring it to its end.
std::atomic<std::uint64_t>& browser_observer_sequence();
// Takes the next observer identity; none once the counter reached 2^64 - 1.
std::optional<std::uint64_t> take_browser_observer_sequence();

// The state one BrowserProcessExited handler holds.
struct BrowserExitObserver {
  SharedBrowserExitRecord record;
  std::uint64_t sequence = 0;
  std::uint32_t process_id = 0;
};

// What a handler read from one event, with the identity the handler reports back for comparison.
struct ExitObservation {
  bool invalid = false;
  bool failed = false;
  std::uint32_t observer_process_id = 0;
  std::uint32_t reported_process_id = 0;
  std::uint64_t observer_sequence = 0;
};

// Settles the observer's record from one observation: exited only when the observation is valid and names the
// observed process and the observer's own sequence, else invalid. A settled record never changes again. A FAILED
// exit writes `kFailedBrowserExitLine`. Waiters are woken; the exit action runs after the lock is let go.
void record_browser_exit(const BrowserExitObserver& observer, const ExitObservation& observation);
// The core of the above, on the verdict already taken.
void settle_browser_exit(BrowserExitRecord& record, bool valid, bool failed);

// Reads the event's process id and exit kind into an observation for `observer`.
ExitObservation read_exit_observation(const BrowserExitObserver& observer, wv::BrowserProcessExitedEventArgs& args);
// The privileged handler's body: records the event, posts nothing.
wv::Hr on_privileged_browser_exited(const BrowserExitObserver& observer, wv::BrowserProcessExitedEventArgs& args);

// What the content environments' handler hands to the engine host for each exit event.
struct BrowserExitReport {
  SharedBrowserExitRecord record;
  bool invalid = false;
  bool failed = false;
  std::uint32_t process_id = 0;  // the observed process
  std::uint64_t sequence = 0;
};
class EngineHost;
// The host task's body that receives a report (UI thread, with the host).
using BrowserExitReportHandler = std::function<void(EngineHost& host, BrowserExitReport report)>;
// The content environments' handler body: records the event, then posts its report to the engine host (class
// ViewState) for `handle`; a host that refuses the post leaves the record settled all the same.
wv::Hr on_browser_exited(const BrowserExitObserver& observer, wv::BrowserProcessExitedEventArgs& args,
                         const BrowserExitReportHandler& handle);

// Exited and the handle signalled right now.
bool browser_exit_proven(const BrowserExitRecord& record, const platform::ProcessHandle& handle);

// OpenProcess(SYNCHRONIZE): the process with this id, held by its start time. Id 0: E_INVALIDARG; no such process:
// the Win32 error OpenProcess gives for it, as an HRESULT.
wv::Result<SharedProcessHandle> open_browser_process(std::uint32_t process_id);

struct SingleBrowserProcess {
  SharedProcessHandle handle;
  std::uint32_t process_id = 0;
};
// The environment's one browser process: E_UNEXPECTED for an empty or implausibly long list, a second browser entry
// or an id of 0 or less, and for no browser entry; a failing call ends the search with its HRESULT.
wv::Result<SingleBrowserProcess> find_single_browser_process(wv::Environment& environment);

// The exit watch of a privileged environment's browser. Dropping it removes its BrowserProcessExited handler.
class PrivilegedExitWatch {
 public:
  PrivilegedExitWatch(SharedProcessHandle handle, std::uint32_t process_id, std::shared_ptr<wv::Environment> environment,
                      SharedBrowserExitRecord record, std::uint64_t sequence, wv::EventToken token)
      : handle_(std::move(handle)), process_id_(process_id), environment_(std::move(environment)),
        record_(std::move(record)), sequence_(sequence), token_(token) {}
  PrivilegedExitWatch(PrivilegedExitWatch&& other) noexcept;
  PrivilegedExitWatch& operator=(PrivilegedExitWatch&& other) noexcept;
  PrivilegedExitWatch(const PrivilegedExitWatch&) = delete;
  PrivilegedExitWatch& operator=(const PrivilegedExitWatch&) = delete;
  ~PrivilegedExitWatch() { remove_handler(); }

  const SharedProcessHandle& handle() const { return handle_; }
  std::uint32_t process_id() const { return process_id_; }
  const SharedBrowserExitRecord& record() const { return record_; }
  std::uint64_t sequence() const { return sequence_; }
  wv::EventToken token() const { return token_; }
  const std::shared_ptr<wv::Environment>& environment() const { return environment_; }
  bool proven() const { return browser_exit_proven(*record_, *handle_); }

 private:
  void remove_handler();
  SharedProcessHandle handle_;
  std::uint32_t process_id_ = 0;
  std::shared_ptr<wv::Environment> environment_;
  SharedBrowserExitRecord record_;
  std::uint64_t sequence_ = 0;
  wv::EventToken token_;
};

// Finds the browser, checks that it still runs, registers the privileged exit handler and checks once more that
// the browser did not end meanwhile (E_UNEXPECTED, handler removed again). E_POINTER without the exit interface,
// E_OUTOFMEMORY once the observer sequence is spent.
wv::Result<PrivilegedExitWatch> observe_privileged_browser_exit(const std::shared_ptr<wv::Environment>& environment);

// One round of a pumped wait: blocks for input at most 25 ms (never past `deadline`), then runs at most 256 pieces
// of the loop's work. False when the deadline has passed or a quit request is pending (it stays pending for the
// outer loop); true while the caller may keep waiting.
bool pump_messages_until(platform::UiLoop& loop, platform::Clock::time_point deadline);

// Pumps until the observation's record is settled and, when exited, `handle` is signalled: true when the exit was
// proven before `deadline`. False at once when `watch_process_id` is not the observed process.
bool wait_for_browser_exit(platform::UiLoop& loop, const platform::ProcessHandle& handle,
                           std::uint32_t watch_process_id, const BrowserExitObserver& observation,
                           platform::Clock::time_point deadline);

// The same for a privileged watch: its own handle, process and observation.
bool wait_for_browser_exit(platform::UiLoop& loop, const PrivilegedExitWatch& watch,
                           platform::Clock::time_point deadline);

// Registers NewBrowserVersionAvailable calling `callback` (without event data) each time; answers the environment,
// kept, and the token.
struct RuntimeVersionObserver {
  std::shared_ptr<wv::Environment> environment;
  wv::EventToken token;
};
wv::Result<RuntimeVersionObserver> add_runtime_version_observer(const std::shared_ptr<wv::Environment>& environment,
                                                                std::function<void()> callback);

}  // namespace nomvel::engine
