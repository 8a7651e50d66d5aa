#pragma once
// Deleting a named profile for good, in a way that survives a crash at any point. The shell first commits a session
// snapshot without the profile together with the deletion's authorisation (storage writes the journal record in the
// same transaction), then has the profile's data purged, the page engine's data of the profile erased, and finally
// completes and removes the journal record. Until then the profile is quarantined: a profile in the deletion table
// gets no views, navigations, engine events, extensions or browser requests, and is absent from the session.
//
// The machine runs on the shell thread. Work that runs elsewhere (the purge job, the engine's erasure) never touches
// the shell's state: its completion writes one result into the lock-guarded `DeletionResultTable` and posts a
// progress message through a weak shell handle; sequences and timer generations make late reports inert.
//
// A store answer outside the expected sets, a snapshot that cannot be built while committing, or a journal record for
// another profile is an invariant failure: the machine fails closed, keeps every durable byte of the profile, tells
// the desktop once and refuses later deletions.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "nomvel/app/shell/operation_answer.hpp"
#include "nomvel/core/ids.hpp"
#include "nomvel/platform/clock.hpp"

namespace nomvel::core {
struct BoundedSessionState;
}  // namespace nomvel::core

namespace nomvel::app {

struct ShellState;
class ShellMessage;
struct ProfileContext;
struct DeletionJournalRecord;  // nomvel/app/ports/app_store_port.hpp

inline constexpr std::string_view kDeletionFailedClosedLine =
    "profile deletion: Store invariant failed; preserving durable profile data";
inline constexpr std::string_view kRecoveredDeletionFailedClosedLine =
    "bootstrap: recovered profile deletion failed closed; refusing native view construction";

// A view, or a navigation, asked for a tab of a profile being deleted.
inline constexpr std::string_view kViewCreateQuarantine = "view-create: profile deletion quarantine";
inline constexpr std::string_view kNavigationQuarantine =
    "profile deletion: refused native navigation for quarantined profile";

// Kind 154: a deletion job's completion recorded its result (the profile at 16-31). Kind 161: the timer's deadline of
// a deletion (the generation at 8, the profile at 16-31).
inline constexpr std::uint8_t kDeletionProgressKind = 154;
inline constexpr std::uint8_t kDeletionDeadlineKind = 161;

// Each store step and each purge job gets this long; resumed deletions at bootstrap share one such deadline.
inline constexpr auto kDeletionStepWindow = std::chrono::seconds(2);
// Retries back off from 250 ms, doubling up to 16 s, then come every 30 s.
inline constexpr auto kDeletionFirstRetry = std::chrono::milliseconds(250);
inline constexpr auto kDeletionRetryCeiling = std::chrono::seconds(30);
inline constexpr std::uint8_t kDeletionMaxRetryCount = 7;
// The result table keeps at most this many profiles.
inline constexpr std::size_t kDeletionResultProfiles = 64;

// The results a deletion job records: the purge's, and the engine erasure's (0 erased, 1 and 2 failed).
inline constexpr std::uint8_t kDeletionPurgeCompleted = 3;
inline constexpr std::uint8_t kDeletionEngineErased = 0;

// The answers of the store's deletion steps the machine acts on (any other answer is an invariant failure).
namespace deletion_commit {
inline constexpr std::uint8_t kCommitted = 0;
inline constexpr std::uint8_t kAlreadyCommitted = 1;
inline constexpr std::uint8_t kNotDelivered = 5;  // the deadline passed before the command got in
inline constexpr std::uint8_t kOutcomeUnknown = 6;
inline constexpr std::uint8_t kNotCommittedForNow = 7;
}  // namespace deletion_commit
namespace deletion_completion {
inline constexpr std::uint8_t kCompleted = 0;
inline constexpr std::uint8_t kNothingToComplete = 1;
inline constexpr std::uint8_t kNotQueued = 2;
inline constexpr std::uint8_t kNoReply = 3;
inline constexpr std::uint8_t kNotConfirmed = 4;
}  // namespace deletion_completion

enum class DeletionStage : std::uint8_t {
  Committing = 0,       // commit the snapshot with the authorisation
  CommitUnknown = 1,    // the commit's outcome is unknown: the journal decides
  Committed = 2,        // wait until the journal shows the record
  Quarantined = 3,      // start the purge
  Purging = 4,          // the purge job is in flight
  EraseEngineData = 5,  // ask the engine to erase the profile's data
  EngineErasing = 6,    // the erasure is in flight
  Finalizing = 7,       // complete and remove the journal record
  FailedClosed = 8,
};

// A phase with its payload: `rechecked` (CommitUnknown), `native_erased` (Quarantined, Purging), the deadline and
// the job's sequence (Purging; EngineErasing has the sequence).
struct DeletionPhase {
  DeletionStage stage = DeletionStage::Committing;
  bool rechecked = false;
  std::uint8_t native_erased = 0;
  platform::Clock::time_point deadline{};
  std::uint64_t job = 0;
  friend bool operator==(const DeletionPhase&, const DeletionPhase&) = default;
};

struct ProfileDeletion {
  DeletionPhase phase;
  unsigned __int128 session_revision = 0;
  std::uint64_t job_sequence = 0;      // of the last job handed out; never 0 once one was
  std::uint64_t timer_generation = 0;  // of the last deadline armed
  std::optional<std::string> operation_token;  // none for a deletion resumed at bootstrap
  std::uint8_t retry_count = 0;                // 0..7
};

// One more, wrapping past the maximum to 1 (never 0).
std::uint64_t next_deletion_counter(std::uint64_t value);
// The backoff of a retry count: 250 ms << count for counts below 7, 30 s from 7 on.
std::chrono::steady_clock::duration deletion_retry_delay(std::uint8_t retry_count);

// The results of deletion jobs, keyed by profile: the job's sequence and its result code. Shared with completions
// that run on other threads; the shell takes the lock only to remove results.
class DeletionResultTable {
 public:
  struct Result {
    std::uint64_t sequence = 0;
    std::uint8_t code = 0;
    friend bool operator==(const Result&, const Result&) = default;
  };
  // False when dropped: a profile not already present while 64 are held, or a purge result older than the present
  // one. An engine result always replaces.
  bool record(core::ids::ProfileId profile, std::uint64_t sequence, std::uint8_t code);
  std::optional<Result> take(core::ids::ProfileId profile);
  std::vector<core::ids::ProfileId> profiles() const;
  std::size_t size() const;

 private:
  mutable std::mutex lock_;
  std::map<core::ids::ProfileId, Result> results_;
};

// Purges a profile's durable data and then calls the completion once.
class PurgeService {
 public:
  virtual ~PurgeService() = default;
  virtual void purge_profile(core::ids::ProfileId profile, std::move_only_function<void()> completion) = 0;
};
// Runs purge jobs off the shell thread: false when it refuses the job (which is then dropped).
class PurgeExecutor {
 public:
  virtual ~PurgeExecutor() = default;
  virtual bool admit(core::ids::ProfileId profile, std::move_only_function<void()> job) = 0;
};

struct ProfileDeletionState {
  ProfileDeletionState();
  std::map<core::ids::ProfileId, ProfileDeletion> table;
  std::shared_ptr<DeletionResultTable> results;
  bool failed_closed = false;
  // Set only while bootstrap resumes deletions.
  std::optional<platform::Clock::time_point> batch_deadline;
  std::shared_ptr<PurgeService> purge_service;
  std::shared_ptr<PurgeExecutor> purge_executor;
};

// Whether the profile is quarantined (in the deletion table).
bool profile_under_deletion(const ShellState& state, core::ids::ProfileId profile);
// The item's profile is quarantined.
bool item_profile_under_deletion(const ShellState& state, core::ids::ItemId item);

// The session as the shell saves it: the focused window's side (the regular record set aside while the private side
// is shown). A quarantined profile leaves it with its commit, whose purge takes it out of the shell's tables.
core::BoundedSessionState shell_session_snapshot(const ShellState& state);
// The snapshot without the profile, its spaces, their items, split tree and recently closed entries: none unless the
// profile may go (a bootstrapped shell, a Named profile with no window, not the set-aside window's, with at least one
// other non-private profile) and the result keeps its form through the session's bounding (the persisted form's own
// checks).
std::optional<core::BoundedSessionState> build_deletion_snapshot(const ShellState& state,
                                                                 core::ids::ProfileId profile);

// `profiles_delete` (kind 127 in an operation). Deferred/store_work_pending means accepted: the caller then runs
// `advance_profile_deletion` at once, and the token is answered when the deletion completes (or fails closed).
OperationAnswer request_profile_deletion(ShellState& state, std::string token, core::ids::ProfileId profile);
// Runs the machine until the deletion must wait.
void advance_profile_deletion(ShellState& state, ProfileContext& context, core::ids::ProfileId profile);
// Kind 161: advances when the table holds the profile and the generation is its current one.
void take_deletion_deadline(ShellState& state, ProfileContext& context, const ShellMessage& message);
// Kind 154.
void take_deletion_progress(ShellState& state, ProfileContext& context, const ShellMessage& message);
// One profile's recorded result, when it applies to its phase.
void take_deletion_result(ShellState& state, ProfileContext& context, core::ids::ProfileId profile);
// The maintenance tick: every profile's result.
void drain_deletion_results(ShellState& state, ProfileContext& context);

// Removes everything of the profile from the shell's state; every step tolerates absence, so it may run again.
void purge_profile_from_shell(ShellState& state, ProfileContext& context, core::ids::ProfileId profile);
// The invariant failure: logs once, keeps the durable data, refuses every later deletion.
void fail_deletion_closed(ShellState& state, core::ids::ProfileId profile);

// Bootstrap: one entry per record (no token), each profile purged from the shell; then every entry advances while
// the two-second batch deadline lies ahead and backs off once it has passed. False when deletion failed closed.
bool resume_profile_deletions(ShellState& state, ProfileContext& context,
                              const std::vector<DeletionJournalRecord>& journal);

}  // namespace nomvel::app
