/*
 * Records how a browser process ended, and lets the engine act on that end or wait for it. An exit
 * event is checked against its observer's process id and sequence, then settles the shared record
 * once, as exited or invalid. Stored actions are taken under the record's lock and run after it is
 * released. The waits for a browser's exit pump the UI loop meanwhile, and accept the exit only
 * when the record says exited and the process handle is signalled.
 */
#include "nomvel/engine/browser_exit.hpp"

#include <cerrno>
#include <limits>

#include "nomvel/base/log_line.hpp"
#include "nomvel/engine/host_queue.hpp"

namespace nomvel::engine {

namespace {

// What OpenProcess reports for an id no process holds, and for one we may not open.
constexpr std::uint32_t kErrorInvalidParameter = 87;
constexpr std::uint32_t kErrorAccessDenied = 5;

// Gives file system style errors the HRESULT form the WebView2 calls use, so callers handle one
// kind of error. EACCES, for example, becomes 0x80070005; an error with no match here becomes
// E_FAIL.
wv::Hr open_failure(const platform::FsError& error) {
  if (error.kind == platform::FsErrorKind::not_found) return wv::HRESULT_FROM_WIN32(kErrorInvalidParameter);
  if (error.os_code == EACCES || error.os_code == EPERM) return wv::HRESULT_FROM_WIN32(kErrorAccessDenied);
  return wv::E_FAIL;
}

}  // namespace

// ---- the exit record -----------------------------------------------------------------------------------------------

void BrowserExitRecord::attach_on_exit(ExitAction action) {
  // Attaching runs nothing, even on a settled record: the action waits for a call of
  // settle_browser_exit. A second attach replaces the first.
  std::lock_guard lock(mutex_);
  on_exit_.emplace(std::move(action));
}

// The order is moved from only when the answer is armed. On run_now it is still the caller's, to
// run itself; on dropped it is left untouched. A record holds one deletion at a time, so a second
// order is dropped while the first is armed.
DeletionArming BrowserExitRecord::arm_deletion(ExitAction& order) {
  std::lock_guard lock(mutex_);
  if (state_ == BrowserExitState::exited) return DeletionArming::run_now;
  if (state_ == BrowserExitState::invalid || deletion_) return DeletionArming::dropped;
  deletion_.emplace(std::move(order));
  return DeletionArming::armed;
}

// Once taken, the order is no longer run by a settlement. The result is empty if none was armed or
// a settlement took it first.
std::optional<BrowserExitRecord::ExitAction> BrowserExitRecord::take_armed_deletion() {
  std::lock_guard lock(mutex_);
  return std::exchange(deletion_, std::nullopt);
}

BrowserExitState BrowserExitRecord::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

bool BrowserExitRecord::failed() const {
  std::lock_guard lock(mutex_);
  return failed_;
}

bool BrowserExitRecord::clean() const {
  std::lock_guard lock(mutex_);
  // Both fields are read under one lock, so the answer cannot mix the values from before and after
  // a settlement.
  return state_ == BrowserExitState::exited && !failed_;
}

// Returns pending if the deadline passes first, so the caller has to look at the answer.
BrowserExitState BrowserExitRecord::wait_settled(platform::Clock& clock, platform::Clock::time_point deadline) const {
  std::unique_lock lock(mutex_);
  clock.wait_until(lock, changed_, deadline, [this] { return state_ != BrowserExitState::pending; });
  return state_;
}

// The first call decides the state. If it settles as exited with failed set, a later call with
// valid false changes neither. Each call still takes whatever actions are stored: they run if the
// record is exited, and are discarded if it is invalid.
void settle_browser_exit(BrowserExitRecord& record, bool valid, bool failed) {
  std::optional<BrowserExitRecord::ExitAction> action;
  std::optional<BrowserExitRecord::ExitAction> deletion;
  bool exited = false;
  bool report_failed = false;
  {
    std::lock_guard lock(record.mutex_);
    if (record.state_ == BrowserExitState::pending) {
      if (!valid) {
        record.state_ = BrowserExitState::invalid;
      } else {
        record.failed_ = failed;
        record.state_ = BrowserExitState::exited;
        report_failed = failed;
      }
    }
    // Exchanged under the lock, so two settlements at once cannot both run the same action.
    action = std::exchange(record.on_exit_, std::nullopt);
    deletion = std::exchange(record.deletion_, std::nullopt);
    exited = record.state_ == BrowserExitState::exited;
  }
  if (report_failed) base::write_engine_diagnostic(kFailedBrowserExitLine);
  // Waiters are woken before the actions run, so they need not wait for those to finish.
  record.changed_.notify_all();
  // The owner's action may take locks of its own or wait on this record: never under ours.
  if (exited && action && *action) (*action)();
  // The deletion runs only after the owner's action has returned.
  if (exited && deletion && *deletion) (*deletion)();
}

std::atomic<std::uint64_t>& browser_observer_sequence() {
  static std::atomic<std::uint64_t> sequence{1};
  return sequence;
}

// A compare-and-swap loop instead of a plain increment, so the counter stops at its maximum and
// does not wrap round to numbers already given out. Relaxed order is enough, as only the
// uniqueness of the number matters.
std::optional<std::uint64_t> take_browser_observer_sequence() {
  auto& counter = browser_observer_sequence();
  std::uint64_t current = counter.load(std::memory_order_relaxed);
  do {
    if (current == std::numeric_limits<std::uint64_t>::max()) return std::nullopt;
  } while (!counter.compare_exchange_weak(current, current + 1, std::memory_order_relaxed));
  return current;
}

void record_browser_exit(const BrowserExitObserver& observer, const ExitObservation& observation) {
  // A mismatch is not ignored: it settles the record as invalid. An observer of process 40 that is
  // told of process 41 thus ends its record without an exit.
  const bool valid = !observation.invalid && observation.observer_process_id == observer.process_id &&
                     observation.reported_process_id == observer.process_id &&
                     observation.observer_sequence == observer.sequence;
  settle_browser_exit(*observer.record, valid, observation.failed);
}

ExitObservation read_exit_observation(const BrowserExitObserver& observer, wv::BrowserProcessExitedEventArgs& args) {
  // The observer's own id and sequence are copied in, so for observations made here only the
  // reported process id can fail the comparison in record_browser_exit.
  ExitObservation observation{
      .observer_process_id = observer.process_id, .observer_sequence = observer.sequence};
  const auto id = args.get_BrowserProcessId();
  const auto kind = args.get_BrowserProcessExitKind();
  // 0xFF marks an unreadable kind. It lies above FAILED, the highest kind accepted, so the range
  // test below refuses it, as it does any kind value it does not know.
  const auto kind_value = kind ? static_cast<std::uint8_t>(*kind) : std::uint8_t{0xFF};
  if (!id || *id == 0 || !kind || kind_value > static_cast<std::uint8_t>(wv::BrowserProcessExitKind::FAILED)) {
    observation.invalid = true;
    return observation;
  }
  observation.reported_process_id = *id;
  observation.failed = *kind == wv::BrowserProcessExitKind::FAILED;
  return observation;
}

wv::Hr on_privileged_browser_exited(const BrowserExitObserver& observer, wv::BrowserProcessExitedEventArgs& args) {
  record_browser_exit(observer, read_exit_observation(observer, args));
  return wv::S_OK;
}

wv::Hr on_browser_exited(const BrowserExitObserver& observer, wv::BrowserProcessExitedEventArgs& args,
                         const BrowserExitReportHandler& handle) {
  const ExitObservation observation = read_exit_observation(observer, args);
  // The record settles before the report is posted, so the host task finds it settled. The report
  // carries plain values and the record, and does not hold on to the event arguments.
  record_browser_exit(observer, observation);
  BrowserExitReport report{observer.record, observation.invalid, observation.failed, observer.process_id,
                           observer.sequence};
  static_cast<void>(post_to_engine_host(HostTaskClass::ViewState, std::nullopt,
                                        [handle, report = std::move(report)](EngineHost& host) mutable {
                                          if (handle) handle(host, std::move(report));
                                        }));
  return wv::S_OK;
}

bool browser_exit_proven(const BrowserExitRecord& record, const platform::ProcessHandle& handle) {
  // The exit event alone does not prove that the process is gone, and a signalled handle alone
  // does not prove that the event arrived.
  return record.state() == BrowserExitState::exited && handle.signalled();
}

// ---- the browser process --------------------------------------------------------------------------------------------

wv::Result<SharedProcessHandle> open_browser_process(std::uint32_t process_id) {
  if (process_id == 0) return std::unexpected(wv::E_INVALIDARG);
  // The process is opened by the identity read here, not by the bare id. Either step can fail, and
  // both errors go through open_failure.
  const auto identity = platform::read_process_identity(process_id);
  if (!identity) return std::unexpected(open_failure(identity.error()));
  auto handle = platform::ProcessHandle::open(*identity);
  if (!handle) return std::unexpected(open_failure(handle.error()));
  return std::make_shared<const platform::ProcessHandle>(std::move(*handle));
}

wv::Result<SingleBrowserProcess> find_single_browser_process(wv::Environment& environment) {
  const auto environment8 = environment.as_Environment8();
  if (!environment8) return std::unexpected(environment8.error());
  if (*environment8 == nullptr) return std::unexpected(wv::E_POINTER);
  const auto infos = (*environment8)->GetProcessInfos();
  if (!infos) return std::unexpected(infos.error());
  if (infos->empty() || infos->size() > kMaxListedProcesses) return std::unexpected(wv::E_UNEXPECTED);
  std::optional<std::int32_t> browser;
  for (const wv::ProcessInfo& info : *infos) {
    if (info.kind != wv::ProcessKind::BROWSER) continue;
    // A second browser entry is refused instead of choosing between them. A browser 40 with a
    // renderer 41 yields 40; browsers 40 and 44 yield E_UNEXPECTED.
    if (browser || info.process_id <= 0) return std::unexpected(wv::E_UNEXPECTED);
    browser = info.process_id;
  }
  if (!browser) return std::unexpected(wv::E_UNEXPECTED);
  const auto process_id = static_cast<std::uint32_t>(*browser);
  auto handle = open_browser_process(process_id);
  if (!handle) return std::unexpected(handle.error());
  return SingleBrowserProcess{std::move(*handle), process_id};
}

// ---- the privileged watch -------------------------------------------------------------------------------------------

PrivilegedExitWatch::PrivilegedExitWatch(PrivilegedExitWatch&& other) noexcept
    : handle_(std::move(other.handle_)), process_id_(other.process_id_),
      environment_(std::exchange(other.environment_, nullptr)), record_(std::move(other.record_)),
      sequence_(other.sequence_), token_(other.token_) {}

PrivilegedExitWatch& PrivilegedExitWatch::operator=(PrivilegedExitWatch&& other) noexcept {
  // Without this test, assigning a watch to itself would remove its own handler.
  if (this == &other) return *this;
  // Has to come before the fields are overwritten: the old environment and token are needed to
  // unregister the old handler.
  remove_handler();
  handle_ = std::move(other.handle_);
  process_id_ = other.process_id_;
  // The source is left without an environment, so it cannot remove the handler that now belongs to
  // this watch.
  environment_ = std::exchange(other.environment_, nullptr);
  record_ = std::move(other.record_);
  sequence_ = other.sequence_;
  token_ = other.token_;
  return *this;
}

void PrivilegedExitWatch::remove_handler() {
  // Clearing the member first makes a second call do nothing.
  const auto environment = std::exchange(environment_, nullptr);
  if (!environment) return;
  if (const auto environment5 = environment->as_Environment5(); environment5 && *environment5 != nullptr) {
    static_cast<void>((*environment5)->remove_BrowserProcessExited(token_));
  }
}

wv::Result<PrivilegedExitWatch> observe_privileged_browser_exit(const std::shared_ptr<wv::Environment>& environment) {
  if (!environment) return std::unexpected(wv::E_POINTER);
  auto browser = find_single_browser_process(*environment);
  if (!browser) return std::unexpected(browser.error());
  if (browser->process_id == 0) return std::unexpected(wv::E_INVALIDARG);
  // A process that has already ended cannot be relied on to raise an event for a handler added
  // now.
  if (browser->handle->signalled()) return std::unexpected(wv::E_UNEXPECTED);
  const auto environment5 = environment->as_Environment5();
  if (!environment5) return std::unexpected(environment5.error());
  if (*environment5 == nullptr) return std::unexpected(wv::E_POINTER);
  // Taken only after the earlier checks have passed, so attempts refused by them use up no number.
  const auto sequence = take_browser_observer_sequence();
  if (!sequence) return std::unexpected(wv::E_OUTOFMEMORY);
  // The handler keeps its own copy of this observer, and the watch gets the same record: what the
  // handler settles is what the watch sees.
  BrowserExitObserver observer{std::make_shared<BrowserExitRecord>(), *sequence, browser->process_id};
  const auto token = (*environment5)->add_BrowserProcessExited(
      [observer](wv::Environment&, wv::BrowserProcessExitedEventArgs& args) {
        return on_privileged_browser_exited(observer, args);
      });
  if (!token) return std::unexpected(token.error());
  PrivilegedExitWatch watch(std::move(browser->handle), browser->process_id, environment, observer.record,
                            *sequence, *token);
  // A browser that ended while the handler was being registered may have had its event raised before: waiting for
  // it would wait for ever. Dropping the watch removes the handler again.
  if (watch.handle()->signalled()) return std::unexpected(wv::E_UNEXPECTED);
  return watch;
}

// ---- pumped waits ---------------------------------------------------------------------------------------------------

bool pump_messages_until(platform::UiLoop& loop, platform::Clock::time_point deadline) {
  auto& clock = loop.clock();
  const auto now = clock.now();
  if (now >= deadline || loop.pending_quit()) return false;
  // Compares the time left instead of adding first, so a very distant deadline is cut to one
  // round.
  const auto round_end = deadline - now > kPumpRoundLimit ? now + kPumpRoundLimit : deadline;
  // `ready` is asked before the first wait and after each piece of work: true once the round's share ran.
  std::size_t asked = 0;
  // The counter rises with each question: with a limit of 3, the first three are answered false
  // and the fourth ends the round.
  static_cast<void>(loop.run_until([&asked] { return asked++ >= kPumpRoundMessages; }, round_end));
  // A quit request seen here stays pending: the outer loop takes it.
  if (loop.pending_quit()) return false;
  // True means only that time is left for another round, not that anything was handled.
  return clock.now() < deadline;
}

bool wait_for_browser_exit(platform::UiLoop& loop, const platform::ProcessHandle& handle,
                           std::uint32_t watch_process_id, const BrowserExitObserver& observation,
                           platform::Clock::time_point deadline) {
  // The handle and the record must be about the same process, or together they would prove
  // nothing.
  if (watch_process_id != observation.process_id) return false;
  for (;;) {
    const BrowserExitState state = observation.record->state();
    // Tested before the deadline, so an exit already proven counts even when time is up. An exited
    // record whose handle is not yet signalled keeps the loop pumping.
    if (state == BrowserExitState::exited && handle.signalled()) return true;
    if (state == BrowserExitState::invalid) return false;
    // Ends the wait on a quit request as well as on the deadline.
    if (!pump_messages_until(loop, deadline)) return false;
  }
}

bool wait_for_browser_exit(platform::UiLoop& loop, const PrivilegedExitWatch& watch,
                           platform::Clock::time_point deadline) {
  // A watch that was moved from has given these away, and the wait fails at once.
  if (!watch.handle() || !watch.record()) return false;
  const BrowserExitObserver observation{watch.record(), watch.sequence(), watch.process_id()};
  return wait_for_browser_exit(loop, *watch.handle(), watch.process_id(), observation, deadline);
}

wv::Result<RuntimeVersionObserver> add_runtime_version_observer(const std::shared_ptr<wv::Environment>& environment,
                                                                std::function<void()> callback) {
  if (!environment) return std::unexpected(wv::E_POINTER);
  auto token = environment->add_NewBrowserVersionAvailable(
      [callback = std::move(callback)](wv::Environment&, wv::EmptyEventArgs&) {
        if (callback) callback();
        return wv::S_OK;
      });
  if (!token) return std::unexpected(token.error());
  // The environment is returned together with the token, as both are needed to remove the handler.
  return RuntimeVersionObserver{environment, *token};
}

}  // namespace nomvel::engine
