#pragma once
// The shell's answer to a history call (kind 22): the recently closed tabs come from the shell's own state; what the
// store keeps (pages of visits, forgetting, clearing) runs as a history job on the store reader's command lane, whose
// result (a store read result, kind 162) answers the waiting caller later. At most 8 jobs wait at once.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>

#include "nomvel/core/ids.hpp"
#include "nomvel/ipc/calls.hpp"
#include "nomvel/ipc/data_replies.hpp"

namespace nomvel::app {

struct ShellState;
class ShellMessage;
class ShellModel;
class FaviconCache;

// Answered exactly once: at once, or when the call's history job ends.
using HistoryReply = std::move_only_function<void(ipc::HistoryResponse)>;

inline constexpr std::size_t kPendingHistoryJobsMax = 8;
// The store read result kinds of a history job: its answer, and its failure.
inline constexpr std::uint64_t kHistoryAnswerResult = 4;
inline constexpr std::uint64_t kHistoryFailureResult = 5;

struct PendingHistoryJob {
  core::ids::ProfileId profile;
  HistoryReply reply;
};
// The shell state's `history_jobs` part: the callers waiting for their jobs, by job number.
struct HistoryJobs {
  std::uint64_t last_job = 0;
  std::map<std::uint64_t, PendingHistoryJob> pending;
};

// For the focused window's profile only; another profile's call, or one its check refuses, is `invalid`. Listed
// closed tabs and visits carry the icons the cache holds for the panel; the missing ones are asked for.
void answer_history_call(ShellState& state, ShellModel& model, FaviconCache& cache, core::ids::ProfileId profile,
                         const ipc::HistoryCall& call, HistoryReply reply);
// Removes the profile's recently closed tabs closed at or after `since` (Unix seconds; negative counts as 0), or
// all of them without a start; a change re-sends the closed-tab menu, saves the session and tells extensions.
void forget_closed_tabs_since(ShellState& state, core::ids::ProfileId profile, std::optional<std::int64_t> since);
// A store read result of a history job (kinds 4 and 5): answers its waiting caller. False for any other message; a
// result whose job no longer waits is dropped.
bool take_history_job_result(ShellState& state, FaviconCache& cache, ShellMessage& message);

}  // namespace nomvel::app
