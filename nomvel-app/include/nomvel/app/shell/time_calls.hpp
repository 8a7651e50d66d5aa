#pragma once
// The time view's calls (shell message 29): checked for the focused window's profile, then read from the store on
// the store reader's command lane. The answer comes back to the shell as a time answer message (kind 31), where a
// report's sites get the panel's icons before the caller is answered.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "nomvel/core/ids.hpp"
#include "nomvel/ipc/time.hpp"

namespace nomvel::app {

struct ShellState;
class ShellMessage;
class FaviconCache;
struct StoredTimeReport;
struct StoredFocusDay;

// Answered exactly once: at once, or when the call's store read comes back. Dropped unanswered when the store reader
// or the shell is gone by then, which the caller reads as no answer coming.
using TimeReply = std::move_only_function<void(ipc::time::TimeResponse)>;

// What the call needs to know of the rest of the shell.
struct TimeCallScope {
  bool profile_being_deleted = false;
  // Charges the time spent so far, so that a report includes it.
  std::function<void()> charge_time;
};

// "invalid" unless the focused window shows `profile` and the call passes its check; a report also needs a known
// profile that is neither private nor being deleted, else "unavailable", as is a call the store reader refuses.
void run_time_call(ShellState& state, core::ids::ProfileId profile, const ipc::time::TimeCall& call, TimeReply reply,
                   const TimeCallScope& scope);
// A time answer message: answers its caller ("unavailable" when the store had no answer). A message without its
// job, or whose caller is gone, answers nobody.
void answer_time_query(ShellState& state, FaviconCache& cache, ShellMessage& message);

// Milliseconds as the front-end's seconds: 0 below zero, at most 2^32 - 1.
std::uint32_t front_end_seconds(std::int64_t milliseconds);
// The answers as the front-end reads them; a report's sites without their icons, and without the place of Work
// time, which the buckets carry.
ipc::time::TimeResponse time_report_response(const StoredTimeReport& report);
ipc::time::TimeResponse focus_days_response(const std::vector<StoredFocusDay>& days);

}  // namespace nomvel::app
