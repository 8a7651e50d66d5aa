#pragma once
// Release guards: records that give a native or shared resource back when their last holder lets go, so that every
// exit path returns it.

#include <array>
#include <chrono>
#include <string_view>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "nomvel/base/thread.hpp"
#include "nomvel/engine/engine_port.hpp"

namespace nomvel::engine {

// ---- Content-style pulls -----------------------------------------------------------------------------------------

// A pull whose script text is larger runs not at all; a pull is charged three times its text; all pulls of the
// process together stay within the budget.
inline constexpr std::uint64_t kMaxPullScriptBytes = 4'194'304;   // 4 MiB
inline constexpr std::uint64_t kPullBudgetBytes = 67'108'864;     // 64 MiB
inline constexpr std::uint64_t kPullChargePerByte = 3;

// The bytes all running pulls of the process are charged.
std::uint64_t charged_pull_bytes();

// One hold on the process's content-style script budget, which pulls and subscription jobs share: three times the
// script's bytes, given back when the hold is dropped.
class StyleScriptCharge {
 public:
  // None, and nothing charged, when the script is larger than `kMaxPullScriptBytes` or the budget would be exceeded.
  static std::optional<StyleScriptCharge> take(std::uint64_t script_bytes);
  StyleScriptCharge(StyleScriptCharge&& other) noexcept;
  StyleScriptCharge& operator=(StyleScriptCharge&& other) noexcept;
  StyleScriptCharge(const StyleScriptCharge&) = delete;
  ~StyleScriptCharge();
  std::uint64_t bytes() const { return charge_; }

 private:
  explicit StyleScriptCharge(std::uint64_t charge) : charge_(charge) {}
  std::uint64_t charge_ = 0;
};

// A page's content-style pull: its running leases, the current one with its pending result, and a rerun asked for
// while it ran (two captured words).
struct ContentStylePullState {
  std::mutex mutex;
  std::uint64_t active_leases = 0;
  std::optional<std::uint64_t> current_lease;
  std::optional<PortPayload> pending_result;
  std::optional<std::array<std::uint64_t, 2>> rerun;
};

// One running pull's hold on the budget. Dropping it gives the charge back and, when it is the pull's current
// lease, clears the pull and hands a requested rerun to the main loop.
class ContentStylePullLease {
 public:
  // Charges the budget and counts the lease as the pull's current one; none, and nothing charged, when the text is
  // too large or the budget would be exceeded.
  static std::optional<ContentStylePullLease> start(std::shared_ptr<ContentStylePullState> pull, std::uint64_t lease,
                                                    std::uint64_t text_bytes, SharedMainLoopDispatcher dispatcher,
                                                    std::move_only_function<void(std::array<std::uint64_t, 2>)> rerun);
  ContentStylePullLease(ContentStylePullLease&& other) noexcept;
  ContentStylePullLease& operator=(ContentStylePullLease&&) = delete;
  ContentStylePullLease(const ContentStylePullLease&) = delete;
  ~ContentStylePullLease();

 private:
  ContentStylePullLease() = default;
  std::shared_ptr<ContentStylePullState> pull_;
  std::uint64_t lease_ = 0;
  std::optional<StyleScriptCharge> charge_;
  SharedMainLoopDispatcher dispatcher_;
  std::move_only_function<void(std::array<std::uint64_t, 2>)> rerun_;
};

// ---- Temporary page releases ------------------------------------------------------------------------------------

inline constexpr std::chrono::milliseconds kTemporaryReleaseDelay{10};
inline constexpr std::string_view kTemporaryReleaseNotDeferred = "engine: temporary page release could not be deferred";

// A page held alive only for a short release, shared by its holders (UI thread only). When the last holder lets go
// while the host is open, the release runs from a one-shot native timeout 10 ms later, outside whatever code let
// go. When the host is closed, or no timeout can be armed, the page stays held until the UI thread's teardown.
class TemporaryPageRelease {
 public:
  explicit TemporaryPageRelease(std::move_only_function<void()> release) : release_(std::move(release)) {}
  TemporaryPageRelease(const TemporaryPageRelease&) = delete;
  TemporaryPageRelease& operator=(const TemporaryPageRelease&) = delete;
  ~TemporaryPageRelease();

 private:
  std::move_only_function<void()> release_;
};
using SharedTemporaryPageRelease = std::shared_ptr<TemporaryPageRelease>;

// How many releases the UI thread keeps until its teardown because they could not be deferred.
std::size_t held_page_releases();

// ---- Background workers ------------------------------------------------------------------------------------------

// Owns a background worker of the engine: dropping it sets the worker's stop flag, drops the sending end of its
// channel (whichever flavour of sender the worker reads from), then blocks until the thread has ended. A worker
// that ended by an exception is joined all the same; what it threw is dropped.
template <class WorkerSender>
class WorkerThreadGuard {
 public:
  WorkerThreadGuard(std::shared_ptr<std::atomic<bool>> stop, WorkerSender sender, base::Thread thread)
      : stop_(std::move(stop)), sender_(std::move(sender)), thread_(std::move(thread)) {}
  WorkerThreadGuard(const WorkerThreadGuard&) = delete;
  WorkerThreadGuard& operator=(const WorkerThreadGuard&) = delete;
  ~WorkerThreadGuard() {
    if (stop_) stop_->store(true, std::memory_order_release);
    sender_.reset();
    static_cast<void>(thread_.join_until(base::Clock::time_point::max()));
  }

 private:
  std::shared_ptr<std::atomic<bool>> stop_;
  std::optional<WorkerSender> sender_;
  base::Thread thread_;
};

}  // namespace nomvel::engine
