#pragma once
// The focus timer as the shell runs it: the controls the chrome sends, the ticks that walk its phases and announce
// them, the stored "focus.session" record, and the finished sessions waiting to be stored with their back-off.
// Everything runs on the shell's thread; the session itself lives in the shell's time settings.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/app/shell/operation_answer.hpp"
#include "nomvel/core/time_focus.hpp"
#include "nomvel/ipc/time.hpp"
#include "nomvel/platform/clock.hpp"

namespace nomvel::app {

struct ShellState;
class ShellModel;

// At most this many finished sessions wait to be stored; a new session needs room for the running one too.
inline constexpr std::size_t kMaxQueuedFocusRecords = 8;
// The back-off of a refused record: 2^attempts seconds, at most this many.
inline constexpr std::int64_t kMaxFocusRecordRetrySeconds = 30;
// A tick that could not queue the finished session tries again this much later.
inline constexpr std::int64_t kFocusQueueRetryMs = 1'000;

// A finished session and the local day it is stored under.
struct QueuedFocusRecord {
  core::FocusFinished record;
  std::int64_t day = 0;
  bool completed = false;
  friend bool operator==(const QueuedFocusRecord&, const QueuedFocusRecord&) = default;
};

struct FocusRecordQueue {
  std::deque<QueuedFocusRecord> records;
  // Unix milliseconds before which an unforced send does nothing; none when nothing was refused.
  std::optional<std::int64_t> retry_at_ms;
  std::uint32_t attempts = 0;
};

// At most this many blank tabs keep the shut address they were sent to.
inline constexpr std::size_t kMaxHeldFocusTabs = 64;
inline constexpr std::string_view kFocusShutPrefix = "focus.shut=";

// What the engine was told of the shut sites: the tabs it covers, the domains it stops, and the blank tabs whose
// shut navigation waits for the site to open again.
struct FocusBlocking {
  std::set<core::ids::ItemId> covered;
  std::vector<std::string> told;
  std::map<core::ids::ItemId, std::string> held;
};

// The shell's wall clock in Unix milliseconds (its own clock once it runs).
std::int64_t shell_wall_ms(const ShellState& state);
// The sites a running focus round keeps shut now: "focus.blocked" less those let through for the moment; none
// outside a running focus phase or without shut sites.
std::optional<std::vector<std::string>> focus_shut_domains(const ShellState& state);

// Shell message 35: `Start`, `Stop`, `Allow` and `Skip`, each answered with its outcome.
OperationAnswer apply_focus_control(ShellState& state, const ipc::time::FocusControl& control);
// Walks the session to now: announces the last phase change ("focus.alert=finished", "=break" or "=focus"), queues a
// finished session and saves what changed.
void tick_focus_session(ShellState& state);
// Hands the waiting records to storage in order; unless forced, only once the retry deadline has passed.
void send_focus_records(ShellState& state, bool forced);
// Writes "focus.session" (the empty text without a session), re-arms the time deadline and shows the session.
void save_focus_session(ShellState& state);
// The focused window's `Focus` event: the session as shown now and the shut sites.
void emit_focus_view(ShellState& state);
// The time purpose's next deadline: the phase end or the earliest allowance end (unless the queue is full), and the
// retry deadline; none when neither is due.
std::optional<std::int64_t> focus_timer_deadline_ms(const ShellState& state);
// That deadline as an instant of the shell's monotonic clock, never in the past.
std::optional<platform::Clock::time_point> time_timer_instant(ShellState& state);
// Arms the shell timer's time deadline (kind 36) when one is due.
void arm_time_timer(ShellState& state);
// At start: a session read back from "focus.session" is walked to now (what ended while the browser was closed is
// announced and stored), the focus view is shown and the page cover is announced ("focus.cover=" and the covered
// host, empty when none).
void restore_focus_state(ShellState& state);
// Covers the tabs whose site is shut now and uncovers those no longer shut, and tells the engine the shut domains
// when they changed.
void apply_focus_blocking(ShellState& state);
// The engine stopped a navigation of the tab to a shut address: a blank tab keeps the address for later (while fewer
// than 64 do), any other tab is told "focus.shut=" and the host without a leading "www.".
void take_focus_blocked_navigation(ShellState& state, core::ids::ItemId item, std::string_view address);
// Every kept address whose site is no longer shut is given up and, in a tab still blank, loaded.
void release_focus_covered_tabs(ShellState& state, ShellModel& model);
// The time feature was switched off: a running session ends as `Stop` ends it.
void stop_focus_session(ShellState& state);

}  // namespace nomvel::app
