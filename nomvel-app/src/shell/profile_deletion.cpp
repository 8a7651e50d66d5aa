/*
 * Carries the deletion of a profile through resumable steps: commit a session record without the
 * profile, confirm it in the store's journal, purge the profile's data, have the engine erase its
 * own, then complete the journal record. Each deletion is an entry in state.deletion.table whose
 * phase says which step comes next, and advance_profile_deletion runs steps until one has to wait
 * for a timer or a job. Jobs running on other threads leave a result in a shared, locked table and
 * post a message, and the shell takes the result from there. A broken invariant sets
 * failed_closed, which stops every deletion. After a restart, resume_profile_deletions rebuilds
 * the entries from the journal and continues at the purge.
 */
#include "nomvel/app/shell/profile_deletion.hpp"

#include <algorithm>
#include <atomic>
#include <limits>
#include <memory>
#include <set>
#include <span>
#include <utility>
#include <variant>

#include "nomvel/app/actor/handle.hpp"
#include "nomvel/app/actor/message.hpp"
#include "nomvel/app/actor/shared_state.hpp"
#include "nomvel/app/actor/timer.hpp"
#include "nomvel/app/ports/app_store_port.hpp"
#include "nomvel/app/ports/engine_port.hpp"
#include "nomvel/app/ports/lifecycle_callback.hpp"
#include "nomvel/app/shell/blocker_enable.hpp"
#include "nomvel/app/shell/content_policy.hpp"
#include "nomvel/app/shell/dispatch.hpp"
#include "nomvel/app/shell/dispatch_state.hpp"
#include "nomvel/app/shell/permission_prompts.hpp"
#include "nomvel/app/shell/profile_operations.hpp"
#include "nomvel/app/shell/work_data_erasure.hpp"
#include "nomvel/app/shell/session_save.hpp"
#include "nomvel/app/shell/shell_thread.hpp"
#include "nomvel/app/shell/shutdown.hpp"
#include "nomvel/app/shell/tab_lifecycle.hpp"
#include "nomvel/app/shell/tab_sleep.hpp"
#include "nomvel/app/shell/work_pane.hpp"
#include "nomvel/base/log_line.hpp"
#include "nomvel/core/session.hpp"
#include "nomvel/core/spaces.hpp"
#include "nomvel/core/windows.hpp"

namespace nomvel::app {

using core::ids::ItemId;
using core::ids::ProfileId;
using core::ids::SpaceId;
using platform::Clock;

namespace {
namespace profile_deletion_steps {

// Deferred, not Applied: the request is only taken in here. The final answer for the same token
// comes later, from finish_profile_deletion or fail_deletion_closed.
constexpr OperationAnswer kAccepted{ipc::OperationOutcome::Deferred, ipc::OperationReason::StoreWorkPending};
constexpr OperationAnswer kPolicyRejected{ipc::OperationOutcome::Rejected,
                                          ipc::OperationReason::ProfileDeletionPolicyRejected};
constexpr OperationAnswer kInProgress{ipc::OperationOutcome::Rejected, ipc::OperationReason::ProfileDeletionInProgress};
constexpr OperationAnswer kCompleted{ipc::OperationOutcome::Applied, ipc::OperationReason::ProfileDeletionCompleted};

TimerKey key_of(ProfileId profile) { return timer_key_of(profile.value()); }

// Reads back the profile that report_deletion_result wrote at the same offset, so the two must
// keep the same layout.
ProfileId profile_at(const ShellMessage& message) {
  return ProfileId(ulid_of_timer_key(message.bytes16(kCommandProfileAt)));
}

// Returns null once the deletion has finished. The step function calls it again after store and
// purge calls instead of trusting a pointer taken before them.
ProfileDeletion* entry_of(ShellState& state, ProfileId profile) {
  auto found = state.deletion.table.find(profile);
  return found == state.deletion.table.end() ? nullptr : &found->second;
}

void cancel_deadline(ShellState& state, ProfileId profile) {
  if (state.actor_core) cancel_timer_kind_161(*state.actor_core, key_of(profile));
}

// Each arming takes a new generation, which travels with the timer. take_deletion_deadline
// compares the two, so a message from an earlier arming that is already on its way is ignored.
void arm_deletion_timer(ShellState& state, ProfileDeletion& entry, ProfileId profile, Clock::time_point deadline) {
  entry.timer_generation = next_deletion_counter(entry.timer_generation);
  if (state.actor_core) arm_timer_kind_161(*state.actor_core, key_of(profile), deadline, entry.timer_generation);
}

// The backoff: a second look is due once the first found nothing.
void retry_profile_deletion(ShellState& state, ProfileDeletion& entry, ProfileId profile) {
  if (entry.phase.stage == DeletionStage::CommitUnknown) entry.phase.rechecked = true;
  // The delay is taken from the count before it is raised: the first retry waits
  // kDeletionFirstRetry, the next twice that, then four times. The count stops at
  // kDeletionMaxRetryCount, where the delay is the ceiling, so it cannot overflow its eight bits.
  const auto delay = deletion_retry_delay(entry.retry_count);
  entry.retry_count = static_cast<std::uint8_t>(std::min<int>(entry.retry_count + 1, kDeletionMaxRetryCount));
  arm_deletion_timer(state, entry, profile, shell_now(state) + delay);
}

// A job's completion, on whatever thread it runs: the result for the shell to take, and the message that wakes it
// (nothing is posted once the shell is gone).
void report_deletion_result(DeletionResultTable& results, const WeakShellActorHandle& shell, ProfileId profile,
                            std::uint64_t sequence, std::uint8_t code) {
  // The result goes in before the message goes out. In the other order the shell could wake, find
  // the table empty and have no second message to bring it back.
  static_cast<void>(results.record(profile, sequence, code));
  ShellMessage progress(kDeletionProgressKind);
  progress.set_bytes(kCommandProfileAt, timer_key_of(profile.value()));
  static_cast<void>(send_to_shell_actor_weak(shell, std::move(progress)));
}

// The profile's extensions, their browser surface, toolbar registration and pending invocations.
void forget_profile_extensions(ShellState& state, ProfileId profile) {
  auto& runtimes = state.extension_runtimes;
  runtimes.runtime_tables.erase(profile);
  // Start states are keyed by a pair whose first part is the profile, so one profile can have
  // several and a single erase by key would not do. Pending invocations below hold the profile as
  // their value and need the same kind of scan.
  std::erase_if(runtimes.start_states, [&](const auto& entry) { return entry.first.first == profile; });
  runtimes.pending_sets.erase(profile);
  runtimes.profile_extras.erase(profile);
  for (auto* set : {&runtimes.running, &runtimes.retry, &runtimes.retirement, &runtimes.stale_actions}) {
    static_cast<void>(core::extensions::remove_active_extension_profile(*set, profile));
  }
  runtimes.surfaces.erase(profile);
  runtimes.host_registrations.erase(profile);
  runtimes.refreshed_actions.erase(profile);
  std::erase_if(runtimes.pending_invocations, [&](const auto& entry) { return entry.second == profile; });
}

// The profile's deadlines kept by the timer: its content policy's retry backoff and start-up protection.
void cancel_profile_deadlines(ShellState& state, ProfileId profile) {
  if (!state.actor_core) return;
  cancel_timer_kind_157(*state.actor_core, key_of(profile));
  cancel_timer_kind_158(*state.actor_core, key_of(profile));
}

// During recovery all deletions share one batch deadline, so many journal records cannot each
// claim a full window. Otherwise every store call gets its own window from now.
Clock::time_point deletion_deadline(const ShellState& state) {
  return state.deletion.batch_deadline.value_or(shell_now(state) + kDeletionStepWindow);
}

// Starts the stage with a clean phase: rechecked, deadline and job number are dropped, so nothing
// from the previous stage can match. Only native_erased is carried over, because it decides
// whether the engine step is still needed. The retry count lives outside the phase and is left to
// the caller.
void set_stage(ProfileDeletion& entry, DeletionStage stage) {
  const std::uint8_t native = entry.phase.native_erased;
  entry.phase = DeletionPhase{};
  entry.phase.stage = stage;
  entry.phase.native_erased = native;
}

// After the purge (or without one): the engine's data next unless the journal says it is erased already.
void after_purge(ProfileDeletion& entry) {
  set_stage(entry, entry.phase.native_erased == 0 ? DeletionStage::EraseEngineData : DeletionStage::Finalizing);
  entry.retry_count = 0;
}

// An empty optional means the journal could not be read, which is not the same as a journal
// without records. Callers must not take the first as proof that a profile's record is absent.
std::optional<std::vector<DeletionJournalRecord>> load_journal(ShellState& state) {
  if (!state.ports.store) return std::nullopt;
  return state.ports.store->load_deletion_journal();
}

// The pointer leads into the caller's vector and is good only while that vector lives unchanged.
const DeletionJournalRecord* record_of(const std::vector<DeletionJournalRecord>& journal, ProfileId profile) {
  const auto found = std::ranges::find(journal, profile, &DeletionJournalRecord::profile);
  return found == journal.end() ? nullptr : &*found;
}

// The journal record is the proof that the commit is durable, so only from here on may data
// outside the session be destroyed. The purge runs again even if the commit step did it, since
// after an unknown outcome it has not run yet. The engine flag comes from the record, not from
// memory.
void confirm_deletion_journal(ShellState& state, ProfileContext& context, ProfileId profile,
                              const DeletionJournalRecord& record) {
  if (record.profile != profile) return fail_deletion_closed(state, profile);
  purge_profile_from_shell(state, context, profile);
  ProfileDeletion* entry = entry_of(state, profile);
  if (entry == nullptr) return fail_deletion_closed(state, profile);
  entry->phase = DeletionPhase{};
  entry->phase.stage = DeletionStage::Quarantined;
  entry->phase.native_erased = record.native_erased != 0 ? 1 : 0;
  entry->retry_count = 0;
  // The session storage now holds was built at another revision: the current one is saved over it.
  if (entry->session_revision != state.session_save.revision) mark_session_dirty(state);
}

void finish_profile_deletion(ShellState& state, ProfileId profile) {
  auto found = state.deletion.table.find(profile);
  if (found == state.deletion.table.end()) return;
  // The token is moved out first because erasing the entry destroys it. The answer goes out last,
  // when the table no longer holds the profile, so a request made in response is not turned away
  // as in progress. A recovered deletion has no token and ends without an answer.
  std::optional<std::string> token = std::move(found->second.operation_token);
  state.deletion.table.erase(found);
  cancel_deadline(state, profile);
  // Drops a late result, so that it neither keeps a slot in the table nor waits there for a later
  // deletion of the same profile.
  static_cast<void>(state.deletion.results->take(profile));
  if (token) emit_operation_processed(state, *token, kCompleted);
}

// Whether the profile's spaces still hold any item.
bool profile_owns_item(const ShellState& state, ProfileId profile) {
  for (const SpaceId space : core::space_list_of_profile(state.tables.spaces, profile)) {
    for (const core::ItemPlacement placement :
         {core::ItemPlacement::favorites(space), core::ItemPlacement::in_space(space, core::ItemSection::Pinned),
          core::ItemPlacement::in_space(space, core::ItemSection::Today)}) {
      if (!core::items_root_children(state.tables.items, placement).empty()) return true;
    }
  }
  return false;
}

// Takes the spaces themselves rather than the profile, because the purge calls it after the space
// list has forgotten which spaces the profile had. The ids are copied out, so the caller can
// remove items while walking the result.
std::vector<ItemId> root_items_of_spaces(const ShellState& state, std::span<const SpaceId> spaces) {
  std::vector<ItemId> roots;
  for (const SpaceId space : spaces) {
    for (const core::ItemPlacement placement :
         {core::ItemPlacement::favorites(space), core::ItemPlacement::in_space(space, core::ItemSection::Pinned),
          core::ItemPlacement::in_space(space, core::ItemSection::Today)}) {
      const auto children = core::items_root_children(state.tables.items, placement);
      roots.insert(roots.end(), children.begin(), children.end());
    }
  }
  return roots;
}

bool split_names_any(const core::SplitTree& tree, const std::set<ItemId>& items) {
  return std::ranges::any_of(items, [&](ItemId item) { return core::split_tree_contains(tree, item); });
}

// Takes the profile out of a session record with all that belongs to it: whether the record held it.
bool strip_profile(core::BoundedSessionState& session, ProfileId profile) {
  const auto before = session.profiles.size();
  std::erase_if(session.profiles, [&](const core::BoundedProfile& p) { return p.id == profile; });
  const bool held = session.profiles.size() != before;
  // Spaces are collected before they are erased, since items name only their space. With space S
  // of the profile, item A in S and B a child of A, A goes by its placement and B by its parent.
  std::set<SpaceId> spaces;
  for (const auto& space : session.spaces) {
    if (space.profile == profile) spaces.insert(space.id);
  }
  std::erase_if(session.spaces, [&](const core::BoundedSpace& s) { return spaces.contains(s.id); });
  std::set<ItemId> removed;
  // A parent comes before its children, so one pass finds every descendant of a removed item.
  for (const auto& item : session.items) {
    bool goes = item.parent && removed.contains(*item.parent);
    if (const auto* section = std::get_if<core::BoundedSpaceSection>(&item.placement)) {
      goes = goes || spaces.contains(section->space);
    } else if (const auto* favorites = std::get_if<core::BoundedFavorites>(&item.placement)) {
      // Favorites can belong to a space or directly to a profile, and either link is enough to
      // remove the item.
      goes = goes || (favorites->space && spaces.contains(*favorites->space)) || favorites->profile == profile;
    }
    if (goes) removed.insert(item.id);
  }
  std::erase_if(session.items, [&](const core::BoundedItem& item) { return removed.contains(item.id); });
  // The active space, active item and split must not name anything just removed. Losing the active
  // space also drops the split, even if none of its items were removed.
  if (session.active_space && spaces.contains(*session.active_space)) {
    session.active_space.reset();
    session.splits.reset();
  }
  if (session.active_item && removed.contains(*session.active_item)) session.active_item.reset();
  if (session.splits && split_names_any(*session.splits, removed)) session.splits.reset();
  std::erase_if(session.recently_closed, [&](const core::BoundedClosedTab& tab) { return tab.profile == profile; });
  return held;
}

core::BoundedSessionState raw_session_snapshot(const ShellState& state) {
  const auto& tables = state.tables;
  // The private side is never saved: while it is shown, the regular record set aside for it is; with the regular
  // side shown, the focused record is, whatever the set-aside record holds then.
  const auto is_private = [&](ProfileId id) {
    const core::ProfileRecord* profile = core::profiles_get(tables.profiles, id);
    return profile != nullptr && profile->kind == core::ProfileKind::Incognito;
  };
  const ShellWindowRecord* window = focused_window_record(state);
  std::optional<SpaceId> space;
  std::optional<ItemId> item;
  // Points into the window record, not at a copy, so the tables must not change before
  // snapshot_session has read it. With no window, or with only private sides, space, item and
  // split all stay empty.
  const core::SplitTree* split = nullptr;
  const auto take = [&](const auto& side) {
    space = side.active_space;
    item = side.active_item;
    if (side.split) split = &*side.split;
  };
  if (window && !is_private(window->profile)) {
    take(*window);
  } else if (window && window->set_aside && !is_private(window->set_aside->profile)) {
    take(*window->set_aside);
  }
  return core::snapshot_session(tables.profiles, tables.spaces, tables.items, space, item, split,
                                tables.recently_closed);
}

// The store's answers to a completion other than "completed": the journal decides whether the record is gone. A
// first completion that succeeded after its answer was lost leaves a retry with "nothing to complete", which the
// journal settles the same way.
bool completion_needs_journal(std::uint8_t code) {
  // A range test, so it depends on the numeric order of the codes: a new code placed between the
  // two ends would also be settled by the journal. Codes outside the range, other than completed,
  // fail the deletion closed.
  return code >= deletion_completion::kNothingToComplete && code <= deletion_completion::kNotConfirmed;
}

// One step of the machine: whether the deletion goes on in the same call.
bool step_profile_deletion(ShellState& state, ProfileContext& context, ProfileId profile) {
  ProfileDeletion* entry = entry_of(state, profile);
  if (state.deletion.failed_closed || entry == nullptr) return false;
  // Every step starts with no timer pending, so a branch that has to wait for time must arm one
  // again before it returns false.
  cancel_deadline(state, profile);
  AppStorePort* store = state.ports.store.get();
  switch (entry->phase.stage) {
    case DeletionStage::Committing: {
      const auto deadline = deletion_deadline(state);
      auto snapshot = build_deletion_snapshot(state, profile);
      if (!snapshot) {
        fail_deletion_closed(state, profile);
        return false;
      }
      // Remembers which revision the committed record was built from. If the session has changed
      // by the time the journal confirms the commit, confirm_deletion_journal marks it dirty so
      // the newer state is saved.
      entry->session_revision = state.session_save.revision;
      const std::uint8_t code = store != nullptr ? store->commit_profile_deletion(profile, std::move(*snapshot), deadline)
                                                 : deletion_commit::kNotDelivered;
      entry = entry_of(state, profile);
      if (entry == nullptr) {
        fail_deletion_closed(state, profile);
        return false;
      }
      switch (code) {
        // Already committed counts as success: a commit repeated after an unknown outcome may find
        // that the first one went through.
        case deletion_commit::kCommitted:
        case deletion_commit::kAlreadyCommitted:
          purge_profile_from_shell(state, context, profile);
          entry = entry_of(state, profile);
          if (entry == nullptr) {
            fail_deletion_closed(state, profile);
            return false;
          }
          set_stage(*entry, DeletionStage::Committed);
          entry->retry_count = 0;
          return true;
        // The stage stays Committing, so the retry builds a new snapshot from the session as it is
        // then instead of sending the old one again.
        case deletion_commit::kNotDelivered:
        case deletion_commit::kNotCommittedForNow:
          retry_profile_deletion(state, *entry, profile);
          return false;
        // The commit may or may not have been written. Purging now could lose a profile that
        // storage still has, so the journal is asked first, in the same call.
        case deletion_commit::kOutcomeUnknown:
          set_stage(*entry, DeletionStage::CommitUnknown);
          entry->retry_count = 0;
          return true;
        default:
          fail_deletion_closed(state, profile);
          return false;
      }
    }
    case DeletionStage::CommitUnknown: {
      const auto journal = load_journal(state);
      entry = entry_of(state, profile);
      if (entry == nullptr) {
        fail_deletion_closed(state, profile);
        return false;
      }
      if (!journal) {
        retry_profile_deletion(state, *entry, profile);
        return false;
      }
      if (const DeletionJournalRecord* record = record_of(*journal, profile)) {
        confirm_deletion_journal(state, context, profile, *record);
        // The confirmation returns nothing, so the flag is the only sign that it failed.
        return !state.deletion.failed_closed;
      }
      if (!entry->phase.rechecked) {
        retry_profile_deletion(state, *entry, profile);
        return false;
      }
      // Two looks found no record: the commit did not happen, and is made again.
      if (!build_deletion_snapshot(state, profile)) {
        fail_deletion_closed(state, profile);
        return false;
      }
      entry->session_revision = state.session_save.revision;
      set_stage(*entry, DeletionStage::Committing);
      return true;
    }
    case DeletionStage::Committed: {
      const auto journal = load_journal(state);
      entry = entry_of(state, profile);
      if (entry == nullptr) {
        fail_deletion_closed(state, profile);
        return false;
      }
      const DeletionJournalRecord* record = journal ? record_of(*journal, profile) : nullptr;
      // A reported commit is not enough to go on: until the journal shows the record, or while it
      // cannot be read, the deletion waits here and looks again.
      if (record == nullptr) {
        retry_profile_deletion(state, *entry, profile);
        return false;
      }
      confirm_deletion_journal(state, context, profile, *record);
      return !state.deletion.failed_closed;
    }
    case DeletionStage::Quarantined: {
      auto service = state.deletion.purge_service;
      auto executor = state.deletion.purge_executor;
      const bool purges_folder = service && executor;
      // The same observer object may or may not also be able to erase Work data; the cast gives
      // null if it is not, and that part is then left out.
      const auto work_side = std::dynamic_pointer_cast<WorkDataEraser>(state.focus.observer);
      if (!purges_folder && !work_side) {
        after_purge(*entry);
        return true;
      }
      // Each attempt has its own number. A result from an earlier attempt carries the old number
      // and is turned away in take_deletion_result, however late it arrives.
      entry->job_sequence = next_deletion_counter(entry->job_sequence);
      const std::uint64_t sequence = entry->job_sequence;
      const std::uint8_t native = entry->phase.native_erased;
      entry->phase = DeletionPhase{DeletionStage::Purging, false, native, shell_now(state) + kDeletionStepWindow,
                                   sequence};
      // The purge is done once both the profile's folder and what the Work side keeps of the profile (its password
      // vault, kept apart from the folder) are gone; each reports from its own thread.
      auto waiting = std::make_shared<std::atomic<int>>(int{purges_folder} + int{work_side != nullptr});
      // fetch_sub returns the value before the subtraction, so only the last part reports. With
      // both parts the counter starts at 2: the first to finish sees 2 and stays silent, the
      // second sees 1 and reports. The counter is atomic because the parts may finish on different
      // threads.
      const auto part_done = [waiting, results = state.deletion.results,
                              shell = WeakShellActorHandle(state.actor_core), profile, sequence] {
        if (waiting->fetch_sub(1) == 1) {
          report_deletion_result(*results, shell, profile, sequence, kDeletionPurgeCompleted);
        }
      };
      // Goes back to Quarantined and tries again after a delay. If the Work side had already
      // started when the folder job is refused, its part alone brings the counter from 2 to 1, so
      // the abandoned attempt reports nothing. The next attempt starts both parts again.
      const auto refused = [&state, profile] {
        ProfileDeletion* again = entry_of(state, profile);
        if (again == nullptr) return;
        set_stage(*again, DeletionStage::Quarantined);
        retry_profile_deletion(state, *again, profile);
      };
      if (work_side && !work_side->erase_profile_data(profile, part_done)) {
        refused();
        return false;
      }
      if (purges_folder &&
          !executor->admit(profile, [service, profile, part_done]() { service->purge_profile(profile, part_done); })) {
        refused();
        return false;
      }
      entry = entry_of(state, profile);
      // Arms the timer only if this very attempt is still the current one; otherwise it would set
      // a deadline for a stage that has moved on.
      if (entry != nullptr && entry->phase.stage == DeletionStage::Purging && entry->phase.job == sequence) {
        arm_deletion_timer(state, *entry, profile, entry->phase.deadline);
      }
      return false;
    }
    case DeletionStage::Purging:
      // Woken before the deadline, it only arms the timer again, since this step's start has just
      // cancelled it.
      if (shell_now(state) < entry->phase.deadline) {
        arm_deletion_timer(state, *entry, profile, entry->phase.deadline);
        return false;
      }
      // The purge did not report in time, so it is started again from Quarantined after a delay.
      // Whatever the old attempt still reports no longer matches the stage and job number.
      set_stage(*entry, DeletionStage::Quarantined);
      retry_profile_deletion(state, *entry, profile);
      return false;
    case DeletionStage::EraseEngineData: {
      entry->job_sequence = next_deletion_counter(entry->job_sequence);
      const std::uint64_t sequence = entry->job_sequence;
      // Stage and job number are in place before the engine is called, because an answer is
      // accepted only if both match and it may come before the call returns.
      set_stage(*entry, DeletionStage::EngineErasing);
      entry->phase.job = sequence;
      entry->retry_count = 0;
      auto done = [results = state.deletion.results, shell = WeakShellActorHandle(state.actor_core), profile,
                   sequence](std::uint8_t outcome) {
        report_deletion_result(*results, shell, profile, sequence, outcome);
      };
      if (state.ports.engine) {
        state.ports.engine->erase_profile_engine_data(profile, std::move(done));
      } else {
        done(2);
      }
      // Picks up an answer given during the call, as the branch without an engine does. If there
      // is none yet, this does nothing and the progress message brings the result later. The call
      // may advance the deletion or even finish it, so entry must not be used after it.
      take_deletion_result(state, context, profile);
      return false;
    }
    case DeletionStage::EngineErasing:
      // Nothing to do but wait for the engine's answer; take_deletion_result moves the deletion
      // on.
      return false;
    case DeletionStage::Finalizing: {
      const auto deadline = deletion_deadline(state);
      // A shared batch deadline may have run out while other profiles were handled. The completion
      // is then put off to a timer, not sent with no time left.
      if (shell_now(state) >= deadline) {
        retry_profile_deletion(state, *entry, profile);
        return false;
      }
      const std::uint8_t code =
          store != nullptr ? store->complete_profile_deletion(profile, deadline) : deletion_completion::kNotQueued;
      if (code == deletion_completion::kCompleted) {
        finish_profile_deletion(state, profile);
        return false;
      }
      if (!completion_needs_journal(code)) {
        fail_deletion_closed(state, profile);
        return false;
      }
      std::optional<std::vector<DeletionJournalRecord>> journal;
      if (shell_now(state) < deadline) journal = load_journal(state);
      // Only a journal that was read and has no record for the profile proves completion. If it
      // was not read, or the record is still there, the stage stays Finalizing and the completion
      // is tried again.
      if (journal && record_of(*journal, profile) == nullptr) {
        finish_profile_deletion(state, profile);
        return false;
      }
      entry = entry_of(state, profile);
      if (entry == nullptr) {
        fail_deletion_closed(state, profile);
        return false;
      }
      retry_profile_deletion(state, *entry, profile);
      return false;
    }
    case DeletionStage::FailedClosed:
      return false;
  }
  return false;
}

}  // namespace profile_deletion_steps
}  // namespace

// Wraps from the largest value to 1, so it never hands out 0.
std::uint64_t next_deletion_counter(std::uint64_t value) {
  return value == std::numeric_limits<std::uint64_t>::max() ? 1 : value + 1;
}

// Doubles with each retry: counts 0, 1 and 2 give one, two and four times kDeletionFirstRetry. The
// check above the shift keeps its width below kDeletionMaxRetryCount.
std::chrono::steady_clock::duration deletion_retry_delay(std::uint8_t retry_count) {
  if (retry_count >= kDeletionMaxRetryCount) return kDeletionRetryCeiling;
  return kDeletionFirstRetry * (1 << retry_count);
}

// Called from job threads, hence the lock. There is at most one result per profile, and the limit
// on profiles applies only to new ones: a profile already in the table can be updated even when it
// is full.
bool DeletionResultTable::record(ProfileId profile, std::uint64_t sequence, std::uint8_t code) {
  std::lock_guard guard(lock_);
  auto found = results_.find(profile);
  if (found == results_.end()) {
    if (results_.size() >= kDeletionResultProfiles) return false;
    results_.emplace(profile, Result{sequence, code});
    return true;
  }
  // A purge that reports late must not replace a newer result. With sequence 3 stored, a purge
  // completion numbered 2 is refused.
  if (code == kDeletionPurgeCompleted && sequence < found->second.sequence) return false;
  found->second = Result{sequence, code};
  return true;
}

// Reading removes the result, so a second message for the same profile finds nothing and cannot
// apply it twice.
std::optional<DeletionResultTable::Result> DeletionResultTable::take(ProfileId profile) {
  std::lock_guard guard(lock_);
  auto found = results_.find(profile);
  if (found == results_.end()) return std::nullopt;
  const Result result = found->second;
  results_.erase(found);
  return result;
}

// Returns a copy made under the lock, so the caller can take results while walking it.
std::vector<ProfileId> DeletionResultTable::profiles() const {
  std::lock_guard guard(lock_);
  std::vector<ProfileId> keys;
  keys.reserve(results_.size());
  for (const auto& [profile, result] : results_) keys.push_back(profile);
  return keys;
}

std::size_t DeletionResultTable::size() const {
  std::lock_guard guard(lock_);
  return results_.size();
}

// Shared ownership, because job callbacks hold the table too and may run after this state is gone.
ProfileDeletionState::ProfileDeletionState() : results(std::make_shared<DeletionResultTable>()) {}

// True from the accepted request until the deletion finishes. An entry that failed closed stays in
// the table and still counts.
bool profile_under_deletion(const ShellState& state, ProfileId profile) {
  return state.deletion.table.contains(profile);
}

bool item_profile_under_deletion(const ShellState& state, ItemId item) {
  const auto profile = item_profile(state.tables, item);
  return profile && profile_under_deletion(state, *profile);
}

// A profile being deleted is still in the session until its commit: storage refuses a save that drops a registered
// profile without the deletion's authorisation, and after the commit the purge has taken it out of the tables.
core::BoundedSessionState shell_session_snapshot(const ShellState& state) {
  return profile_deletion_steps::raw_session_snapshot(state);
}

// Serves both as the test of whether a profile may be deleted and as the record the commit writes;
// an empty result means refusal. It changes nothing in the shell. Only a Named profile qualifies,
// and only once start-up is done.
std::optional<core::BoundedSessionState> build_deletion_snapshot(const ShellState& state, ProfileId profile) {
  const core::ProfileRecord* record = core::profiles_get(state.tables.profiles, profile);
  if (record == nullptr || !state.dispatch.bootstrapped || record->kind != core::ProfileKind::Named) {
    return std::nullopt;
  }
  const auto& windows = state.tables.windows.records;
  // A set-aside side counts as well: the window would return to it when its private side closes.
  if (std::ranges::any_of(windows, [&](const auto& entry) {
        const ShellWindowRecord& window = entry.second;
        return window.profile == profile || (window.set_aside && window.set_aside->profile == profile);
      })) {
    return std::nullopt;
  }
  if (std::ranges::any_of(state.work_panes, [&](const auto& entry) {
        return entry.second.kind != WorkPaneKind::None && item_profile(state.tables, entry.second.item) == profile;
      })) {
    return std::nullopt;
  }
  const auto regular = std::ranges::count_if(state.tables.profiles.profiles, [](const auto& entry) {
    return entry.second.kind != core::ProfileKind::Incognito;
  });
  // At least one regular profile must remain. One Named and one Incognito profile give a count of
  // 1, so the deletion is refused.
  if (regular < 2) return std::nullopt;
  core::BoundedSessionState session = profile_deletion_steps::raw_session_snapshot(state);
  // Other profiles under deletion are left out too, so this commit does not write back one whose
  // own commit has already dropped it.
  for (const auto& [other, entry] : state.deletion.table) {
    if (other != profile) profile_deletion_steps::strip_profile(session, other);
  }
  if (!profile_deletion_steps::strip_profile(session, profile)) return std::nullopt;
  // The persisted form's checks are the session's bounding: what they would change would not come back as written.
  if (!(core::bound_session(session) == session)) return std::nullopt;
  return session;
}

// All the refusals come before the first change, so a rejected request leaves the shell as it was.
// Acceptance only registers the entry and stops the profile's own work; the store is first written
// when advance_profile_deletion runs.
OperationAnswer request_profile_deletion(ShellState& state, std::string token, ProfileId profile) {
  using namespace profile_deletion_steps;
  auto& deletion = state.deletion;
  if (deletion.failed_closed) return answers::kStoreRefused;
  // One deletion at a time, whichever profile it is for; recovered deletions still in the table
  // also block a new request.
  if (!deletion.table.empty()) return kInProgress;
  if (!build_deletion_snapshot(state, profile)) return kPolicyRejected;
  if (profile_owns_item(state, profile)) return kPolicyRejected;
  ProfileDeletion entry;
  entry.operation_token = std::move(token);
  entry.session_revision = state.session_save.revision;
  deletion.table.emplace(profile, std::move(entry));
  static_cast<void>(forget_user_content_scope(state, profile));
  // The profile's blocker work still waiting ends now, answered as ended by the deletion.
  abandon_enable_write(state, profile);
  retire_blocked_tally(state, profile);
  // The profile's content policy ends with it; the other profiles' policies stay as they are.
  if (const ProfilePolicy* policy = profile_policy(state, profile);
      policy != nullptr && policy->status.phase != PolicyPhase::Retired) {
    static_cast<void>(retire_profile_policy(state, profile));
  }
  return kAccepted;
}

void advance_profile_deletion(ShellState& state, ProfileContext& context, ProfileId profile) {
  while (profile_deletion_steps::step_profile_deletion(state, context, profile)) {
  }
}

// A timer that fired just before it was cancelled or armed again can still deliver its message.
// Its generation is then older than the entry's, and it is dropped.
void take_deletion_deadline(ShellState& state, ProfileContext& context, const ShellMessage& message) {
  const ProfileId profile = profile_deletion_steps::profile_at(message);
  const ProfileDeletion* entry = profile_deletion_steps::entry_of(state, profile);
  if (entry == nullptr || entry->timer_generation != message.word(8)) return;
  advance_profile_deletion(state, context, profile);
}

void take_deletion_progress(ShellState& state, ProfileContext& context, const ShellMessage& message) {
  take_deletion_result(state, context, profile_deletion_steps::profile_at(message));
}

void take_deletion_result(ShellState& state, ProfileContext& context, ProfileId profile) {
  using namespace profile_deletion_steps;
  // Taken before any check, so a result that no longer fits is discarded and does not stay in the
  // table.
  const auto result = state.deletion.results->take(profile);
  ProfileDeletion* entry = entry_of(state, profile);
  if (!result || entry == nullptr || state.deletion.failed_closed) return;
  const DeletionPhase& phase = entry->phase;
  if (result->code == kDeletionPurgeCompleted) {
    // Stage and number must both match: the stage alone would let a purge that had timed out
    // answer for the attempt that replaced it.
    if (phase.stage != DeletionStage::Purging || phase.job != result->sequence) return;
    after_purge(*entry);
  } else {
    if (phase.stage != DeletionStage::EngineErasing || phase.job != result->sequence) return;
    if (result->code != kDeletionEngineErased) {
      // Goes back to the stage that starts the erase, so the retry sends the engine a new request
      // under a new number.
      set_stage(*entry, DeletionStage::EraseEngineData);
      retry_profile_deletion(state, *entry, profile);
      return;
    }
    set_stage(*entry, DeletionStage::Finalizing);
    entry->retry_count = 0;
  }
  advance_profile_deletion(state, context, profile);
}

// Handles whatever results are in the table without needing their messages.
void drain_deletion_results(ShellState& state, ProfileContext& context) {
  for (const ProfileId profile : state.deletion.results->profiles()) take_deletion_result(state, context, profile);
}

// Can run more than once for one profile: after the commit, when the journal confirms it, and at
// recovery. Erasing a key that is gone does nothing, so any step added here must also bear being
// repeated.
void purge_profile_from_shell(ShellState& state, ProfileContext& context, ProfileId profile) {
  auto& tables = state.tables;
  profile_deletion_steps::forget_profile_extensions(state, profile);
  static_cast<void>(forget_user_content_scope(state, profile));
  if (state.ports.engine) state.ports.engine->release_profile_views(profile);
  forget_profile_page_permissions(state, profile);
  // A requested deletion has normally retired the policy already, and it is not retired twice. A
  // recovered deletion never passed through the request and needs this.
  if (const ProfilePolicy* policy = profile_policy(state, profile);
      policy != nullptr && policy->status.phase != PolicyPhase::Retired) {
    static_cast<void>(retire_profile_policy(state, profile));
  }
  state.blocker.runtimes.erase(profile);
  // Retired first: a load or hand-over still on its way holds the tally and must find it gone.
  retire_blocked_tally(state, profile);
  state.blocked_tallies.erase(profile);
  profile_deletion_steps::cancel_profile_deadlines(state, profile);
  // The removal returns the profile's spaces, and that result is then the only way to find its
  // items and remembered places, so it is kept until the end.
  const core::RemovedProfileSpaces removed = core::space_list_remove_profile(tables.spaces, profile);
  const std::vector<ItemId> roots = profile_deletion_steps::root_items_of_spaces(state, removed.spaces);
  std::set<ItemId> gone;
  for (const ItemId root : roots) {
    purge_tab_state(state, root);
    for (const auto& closed : core::items_remove_subtree(tables.items, root)) gone.insert(closed.item);
    // The root is added by hand, so the set is complete whether or not the removed subtree lists
    // it. Every later clean-up of pages, windows and panes relies on this set.
    gone.insert(root);
  }
  for (const ItemId item : gone) {
    tables.pages.erase(item);
    for (auto& instants : tables.item_instants) instants.erase(item);
    tables.priority_items.erase(item);
  }
  static_cast<void>(core::profiles_remove(tables.profiles, profile));
  tables.excluded_profiles.erase(profile);
  std::erase_if(tables.recently_closed, [&](const core::BoundedClosedTab& tab) { return tab.profile == profile; });
  for (auto& entry : tables.recent_tabs) {
    // The slot is only marked empty; the other entries keep their positions.
    if (entry.present && entry.profile == profile) entry.present = false;
  }
  for (auto& [number, window] : tables.windows.records) {
    if (window.active_item && gone.contains(*window.active_item)) window.active_item.reset();
    if (window.split && profile_deletion_steps::split_names_any(*window.split, gone)) window.split.reset();
  }
  for (auto& [number, pane] : state.work_panes) {
    if (pane.kind == WorkPaneKind::None || !gone.contains(pane.item)) continue;
    pane.kind = WorkPaneKind::None;
    pane.generation = next_work_pane_generation(pane.generation);
  }
  auto& places = state.profiles.remembered_places;
  if (auto found = places.space_by_profile.find(profile); found != places.space_by_profile.end()) {
    places.space_by_profile.erase(found);
  }
  places.item_by_profile.erase(profile);
  for (const SpaceId space : removed.spaces) places.item_by_space.erase(space);
  state.profiles.avatar_table.erase(profile);
  state.profiles.ancillary_degraded.erase(profile);
  // The pending save was of a session that still held the profile.
  state.session_save.first_unsaved.reset();
  if (state.actor_core) cancel_timer_kind_163(*state.actor_core);
  // Sent last, so the front-end sees the profile list only after every table has let go of the
  // profile.
  emit_profiles_view(state, context);
}

// Stops all deletions, not just this one: while the flag is set, requests are refused and steps
// and results do nothing. Only the first call has any effect. It also works without an entry, in
// which case there is no token to answer.
void fail_deletion_closed(ShellState& state, ProfileId profile) {
  auto& deletion = state.deletion;
  if (deletion.failed_closed) return;
  base::write_log_line(kDeletionFailedClosedLine);
  std::optional<std::string> token;
  if (ProfileDeletion* entry = profile_deletion_steps::entry_of(state, profile)) {
    entry->phase = DeletionPhase{};
    entry->phase.stage = DeletionStage::FailedClosed;
    token = std::move(entry->operation_token);
    entry->operation_token.reset();
  }
  profile_deletion_steps::cancel_deadline(state, profile);
  // Set before the notification and the answer, so anything they set off already finds deletion
  // stopped.
  deletion.failed_closed = true;
  notify_shell_lifecycle(state, kProfileDeletionInvariantViolated);
  // The front-end's operation is answered once even so, rather than left pending for ever.
  if (token) emit_operation_processed(state, *token, answers::kStoreRefused);
}

// Every journal record is a commit that was made but not completed, so the deletion starts at
// Quarantined and must not be undone. All profiles are purged from the tables before the first one
// is advanced. Returns false if any deletion failed closed.
bool resume_profile_deletions(ShellState& state, ProfileContext& context,
                              const std::vector<DeletionJournalRecord>& journal) {
  auto& deletion = state.deletion;
  for (const DeletionJournalRecord& record : journal) {
    ProfileDeletion entry;
    entry.phase.stage = DeletionStage::Quarantined;
    entry.phase.native_erased = record.native_erased != 0 ? 1 : 0;
    entry.session_revision = state.session_save.revision;
    deletion.table.insert_or_assign(record.profile, std::move(entry));
    purge_profile_from_shell(state, context, record.profile);
  }
  deletion.batch_deadline = shell_now(state) + kDeletionStepWindow;
  // The keys are copied because advancing a deletion may finish it and erase its entry from the
  // table.
  std::vector<ProfileId> profiles;
  for (const auto& [profile, entry] : deletion.table) profiles.push_back(profile);
  for (const ProfileId profile : profiles) {
    // Once the shared time is used up, the remaining profiles are not dropped: each gets a timer
    // and goes on later.
    if (shell_now(state) < *deletion.batch_deadline) {
      advance_profile_deletion(state, context, profile);
    } else if (ProfileDeletion* entry = profile_deletion_steps::entry_of(state, profile)) {
      profile_deletion_steps::retry_profile_deletion(state, *entry, profile);
    }
    if (deletion.failed_closed) {
      // Cleared on both ways out. Left in place, the old deadline would be used for every later
      // step and would soon lie in the past.
      deletion.batch_deadline.reset();
      base::write_log_line(kRecoveredDeletionFailedClosedLine);
      return false;
    }
  }
  deletion.batch_deadline.reset();
  return true;
}

}  // namespace nomvel::app
