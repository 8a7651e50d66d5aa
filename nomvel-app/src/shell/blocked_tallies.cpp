/*
 * Keeps a count of blocked requests by day for each profile, saves it and answers questions about
 * it. New requests collect in an atomic counter shared with the engine; a fold moves them into the
 * day window under the tally's mutex and, when given a store, saves if due. Stored days arrive
 * through a completion, and nothing is folded before that. A reset or a removed profile retires
 * the tally, so late completions find a state that no longer answers.
 */
#include "nomvel/app/shell/blocked_tallies.hpp"

#include <limits>
#include <string>
#include <utility>

#include "nomvel/app/actor/message.hpp"
#include "nomvel/app/actor/shared_state.hpp"
#include "nomvel/app/ports/app_store_port.hpp"
#include "nomvel/app/ports/engine_port.hpp"
#include "nomvel/app/shell/shell_thread.hpp"
#include "nomvel/core/blocker/site_settings.hpp"
#include "nomvel/core/time_focus.hpp"
#include "nomvel/core/windows.hpp"
#include "nomvel/ipc/blocker.hpp"
#include "nomvel/json/json.hpp"

namespace nomvel::app {

namespace blocked_tallies {

using core::ids::ProfileId;
using Reply = base::ReplySender<ShellOptionalReply>;

std::uint64_t add_capped(std::uint64_t a, std::uint64_t b) {
  // Compares against the room left instead of adding first, so the test itself cannot wrap.
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// What a fold-in needs besides the tally: the clock it reads the day and the save interval from, and the store it
// saves to. Completions off the shell thread fold without saving; the next tick saves what they folded.
struct FoldContext {
  platform::Clock& clock;
  AppStorePort* store = nullptr;  // none: fold only
  ProfileId profile;
  // Saves without waiting for the interval or for a save that is still running.
  bool forced = false;
};

platform::Clock& tally_clock(const std::shared_ptr<ShellSharedState>& shared) {
  return shared ? shared->clock : platform::real_clock();
}

// A profile without a record counts as not private.
bool profile_private(const ShellState& state, ProfileId profile) {
  const core::ProfileRecord* record = core::profiles_get(state.tables.profiles, profile);
  return record != nullptr && record->kind == core::ProfileKind::Incognito;
}

// Expects the tally's mutex to be held. First it settles the last save, then it starts a new one
// if something is still unsaved.
void save_when_due(BlockedTallyState& s, const FoldContext& context) {
  if (s.is_private) {
    // Cleared so that a private tally does not look unsaved to the flushes.
    s.dirty = false;
    return;
  }
  if (s.save_in_flight) {
    const std::uint8_t status = s.save_in_flight->status();
    if (status == kBlockedSaveRunning && !context.forced) return;
    // Changes made after the save was handed over keep the tally dirty. If change 4 was being
    // saved and a fold made it 5, the stored result is already old and another save must follow. A
    // failed save also leaves it dirty.
    if (status == kBlockedSaveStored && s.changes == s.saved_changes) s.dirty = false;
    s.save_in_flight.reset();
  }
  if (!s.dirty) return;
  const auto now = context.clock.now();
  if (!context.forced && s.last_save_attempt && now - *s.last_save_attempt < kBlockedTallySaveInterval) return;
  auto ticket = std::make_shared<BlockedSaveTicket>();
  if (context.store->save_blocked_tallies(context.profile, s.days, ticket)) {
    s.save_in_flight = std::move(ticket);
    s.saved_changes = s.changes;
  }
  // Set even when the store refused, so that it is asked again after the interval and not on each
  // tick.
  s.last_save_attempt = now;
}

// With the tally's mutex held.
std::optional<BlockedTallyView> fold_locked(BlockedTallyState& s, BlockedRequestCounter& counter,
                                            const FoldContext& context) {
  const std::int64_t today = core::local_day_number(context.clock.wall_now_ms());
  // Returns before the counter is touched: what is counted while the days are still loading stays
  // there for a later fold.
  if (s.retired || !counter.counting.load() || !s.loaded) return std::nullopt;
  // Reads and zeroes in one atomic step. A separate load and store could lose a request counted
  // between them.
  const std::uint64_t taken = counter.count.exchange(0);
  if (taken != 0) {
    s.dirty = true;
    ++s.changes;
  }
  core::blocker::BlockerStatistics window{static_cast<std::int32_t>(s.days.day), s.days.days};
  // The window has to move to today before the counts are added, because its last slot is the one
  // they go into. Counts therefore belong to the day on which they are folded.
  core::blocker::shift_day_window(window, static_cast<std::int32_t>(today));
  s.days = BlockedTallyDays{today, window.days};
  s.days.days.back() = add_capped(s.days.days.back(), taken);
  BlockedTallyView view{s.days.days.back(), 0, s.days};
  for (const std::uint64_t day : s.days.days) view.last_seven_days = add_capped(view.last_seven_days, day);
  if (context.store != nullptr) save_when_due(s, context);
  return view;
}

void send_view(Reply reply, const std::optional<BlockedTallyView>& view) {
  if (!view) {
    static_cast<void>(reply.send(std::nullopt));
    return;
  }
  const ipc::BlockerStatsView stats{view->today, view->last_seven_days,
                                    std::vector<std::uint64_t>(view->days.days.begin(), view->days.days.end())};
  // A view that cannot be written as JSON is answered "none", like a missing one.
  const auto text = json::write_checked(stats);
  if (!text) {
    static_cast<void>(reply.send(std::nullopt));
    return;
  }
  static_cast<void>(reply.send(ShellBytes(text->begin(), text->end())));
}

// Answers at once unless the load is still pending; then the reply waits for it and a reply waiting before is
// answered "none".
void answer_stats(const BlockedTally& entry, const FoldContext& context, Reply reply) {
  std::optional<Reply> displaced;
  std::optional<BlockedTallyView> view;
  {
    std::lock_guard lock(entry.tally->mutex);
    BlockedTallyState& s = entry.tally->state;
    if (!s.loaded && !s.retired && s.load_pending) {
      displaced = std::exchange(s.waiting_reply, std::move(reply));
    } else {
      view = fold_locked(s, *entry.counter, context);
    }
  }
  if (displaced) {
    send_view(std::move(*displaced), std::nullopt);
  } else {
    send_view(std::move(reply), view);
  }
}

void complete_tally_load(const BlockedTally& entry, platform::Clock& clock, ProfileId profile,
                         std::optional<BlockedTallyDays> stored) {
  // Taken out under the mutex but answered after it is released, so no reply is sent while the
  // tally is locked.
  std::optional<Reply> waiting;
  std::optional<BlockedTallyView> view;
  {
    std::lock_guard lock(entry.tally->mutex);
    BlockedTallyState& s = entry.tally->state;
    // Cleared on failure too. `loaded` then stays false, so the next ensure_blocked_tally can
    // start another load.
    s.load_pending = false;
    if (!s.retired && stored) {
      s.loaded = true;
      // Replacing the days loses nothing, since no fold touches them before `loaded` is set.
      s.days = *stored;
    }
    waiting = std::exchange(s.waiting_reply, std::nullopt);
    // Folds without a store, so the days stay dirty until a later tick saves them. After a failed
    // load the fold gives nothing and the question is answered "none".
    if (waiting) view = fold_locked(s, *entry.counter, FoldContext{clock, nullptr, profile, false});
  }
  if (waiting) send_view(std::move(*waiting), view);
}

BlockedTally* tally_of(ShellState& state, ProfileId profile) {
  const auto found = state.blocked_tallies.find(profile);
  return found == state.blocked_tallies.end() ? nullptr : &found->second;
}

std::shared_ptr<GuardedBlockedTally> fresh_tally(const ShellState& state, ProfileId profile, bool loaded) {
  auto tally = std::make_shared<GuardedBlockedTally>();
  tally->state.is_private = profile_private(state, profile);
  // A private profile's counts were never stored: there is nothing to read.
  if (loaded || tally->state.is_private) {
    // A tally that needs no load starts at today's day number, ready to be folded at once.
    tally->state.loaded = true;
    tally->state.days.day = core::local_day_number(tally_clock(state.actor_core).wall_now_ms());
  }
  return tally;
}

// The days answer nothing from now on; a question waiting for their load is answered "none".
void retire_days(const BlockedTally& entry) {
  std::optional<Reply> waiting;
  {
    std::lock_guard lock(entry.tally->mutex);
    entry.tally->state.retired = true;
    waiting = std::exchange(entry.tally->state.waiting_reply, std::nullopt);
  }
  if (waiting) send_view(std::move(*waiting), std::nullopt);
}

}  // namespace blocked_tallies

void ensure_blocked_tally(ShellState& state, core::ids::ProfileId profile, bool reset) {
  using namespace blocked_tallies;
  // Leaves an existing entry as it is, so `reset` matters only when the entry is created here.
  auto [at, created] = state.blocked_tallies.try_emplace(profile);
  BlockedTally& entry = at->second;
  if (created) {
    entry.counter = std::make_shared<BlockedRequestCounter>();
    entry.tally = fresh_tally(state, profile, reset);
    // Registered once for each entry. Later resets keep the same counter object, so the engine
    // goes on counting into the right one.
    if (state.ports.engine) state.ports.engine->register_blocked_counter(profile, entry.counter);
  }
  {
    std::lock_guard lock(entry.tally->mutex);
    BlockedTallyState& s = entry.tally->state;
    // Tested and set under one lock, so two calls cannot both start a load. A private, reset or
    // retired tally also ends here.
    if (s.loaded || s.load_pending || s.retired) return;
    s.load_pending = true;
  }
  // The completion holds the tally itself: after a reset it lands on the state that was retired.
  const BlockedTally held = entry;
  std::shared_ptr<ShellSharedState> shared = state.actor_core;
  // Called with the mutex released, because the completion locks it and may run before this call
  // returns.
  const bool taken = state.ports.store && state.ports.store->load_blocked_tallies(
                                              profile, [held, shared, profile](std::optional<BlockedTallyDays> stored) {
                                                complete_tally_load(held, tally_clock(shared), profile, stored);
                                              });
  // With no store, or one that refuses, the completion is run here. Otherwise the load would stay
  // pending and a waiting question would never be answered.
  if (!taken) complete_tally_load(held, tally_clock(shared), profile, std::nullopt);
}

std::optional<BlockedTallyView> compute_blocked_tally(ShellState& state, core::ids::ProfileId profile, bool forced) {
  using namespace blocked_tallies;
  BlockedTally* entry = tally_of(state, profile);
  if (entry == nullptr) return std::nullopt;
  const FoldContext context{tally_clock(state.actor_core), state.ports.store.get(), profile, forced};
  // Without a store nothing is folded, and the counts stay in the counter.
  if (context.store == nullptr) return std::nullopt;
  std::lock_guard lock(entry->tally->mutex);
  return fold_locked(entry->tally->state, *entry->counter, context);
}

void answer_blocker_stats_request(ShellState& state, ShellMessage& message) {
  using namespace blocked_tallies;
  auto reply = message.detach<Reply>(*shell_reply_at(kBlockerStatsRequestKind));
  if (!reply) return;
  const ProfileId profile(core::Ulid{message.word(kBlockerStatsProfileAt), message.word(kBlockerStatsProfileAt + 8)});
  const ShellWindowRecord* window = focused_window_record(state);
  // Only the profile of the focused window is answered, and only while it still has a record.
  if (window == nullptr || window->profile != profile || !core::profiles_get(state.tables.profiles, profile)) {
    return send_view(std::move(*reply), std::nullopt);
  }
  ensure_blocked_tally(state, profile);
  const BlockedTally* entry = tally_of(state, profile);
  if (entry == nullptr) return send_view(std::move(*reply), std::nullopt);
  if (entry->counter->engine_holds.load() && state.ports.engine) {
    // The engine hands its counts over first; the answer then folds them on the engine's thread, without a save.
    auto shared_reply = std::make_shared<std::optional<Reply>>(std::move(*reply));
    // Holds the tally as it is now: after a reset in the meantime, the job finds it retired and
    // answers "none".
    const BlockedTally held = *entry;
    std::shared_ptr<ShellSharedState> shared = state.actor_core;
    if (state.ports.engine->post_blocked_count_job(profile, false, [held, shared, profile, shared_reply] {
          if (*shared_reply) {
            answer_stats(held, FoldContext{tally_clock(shared), nullptr, profile, false},
                         std::move(**shared_reply));
          }
        })) {
      return;
    }
    // The job was not taken, so the reply is fetched back from the shared holder and answered
    // directly below.
    reply = std::move(*shared_reply);
  }
  answer_stats(*entry, FoldContext{tally_clock(state.actor_core), state.ports.store.get(), profile, false},
               std::move(*reply));
}

void flush_blocked_tallies(ShellState& state) {
  using namespace blocked_tallies;
  for (const auto& [profile, entry] : state.blocked_tallies) {
    const bool holds = entry.counter->engine_holds.load();
    bool dirty = false;
    {
      // Held just for the flag; compute_blocked_tally locks the same mutex again further down.
      std::lock_guard lock(entry.tally->mutex);
      dirty = entry.tally->state.dirty;
    }
    // Skips profiles with nothing counted, held by the engine or unsaved, which keeps an idle tick
    // cheap.
    if (entry.counter->count.load() == 0 && !holds && !dirty) continue;
    // The handed-over counts are folded and saved by the next tick.
    if (holds && state.ports.engine && state.ports.engine->post_blocked_count_job(profile, false, [] {})) continue;
    // Also reached when the engine holds counts but does not take the job; what has arrived so far
    // is then folded.
    static_cast<void>(compute_blocked_tally(state, profile, false));
  }
}

// Returns true only if each tally that needed saving was stored. The deadline is one point in time
// shared by all profiles, not a span for each, and the first failure ends the loop.
bool flush_blocked_tallies_for_shutdown(ShellState& state, platform::Clock::time_point deadline) {
  using namespace blocked_tallies;
  platform::Clock& clock = tally_clock(state.actor_core);
  for (const auto& [profile, entry] : state.blocked_tallies) {
    std::shared_ptr<BlockedSaveTicket> ticket;
    {
      std::lock_guard lock(entry.tally->mutex);
      const BlockedTallyState& s = entry.tally->state;
      if (s.retired || !s.loaded || (!s.dirty && entry.counter->count.load() == 0)) continue;
    }
    // Forced, so that the newest counts go into a save of their own even if an older one is still
    // running.
    static_cast<void>(compute_blocked_tally(state, profile, true));
    {
      std::lock_guard lock(entry.tally->mutex);
      const BlockedTallyState& s = entry.tally->state;
      if (s.is_private) continue;
      // The forced fold clears a tally whose last save was stored with every count: nothing is left to save.
      if (!s.dirty && !s.save_in_flight) continue;
      // Copied under the lock and waited on outside it, so the tally is not locked during the
      // wait.
      ticket = s.save_in_flight;
    }
    // Still dirty without a ticket means that the store did not take the save.
    if (!ticket || ticket->wait_until(clock, deadline) != kBlockedSaveStored) return false;
  }
  return true;
}

void reset_blocked_tally(ShellState& state, core::ids::ProfileId profile) {
  using namespace blocked_tallies;
  BlockedTally* entry = tally_of(state, profile);
  if (entry == nullptr) {
    ensure_blocked_tally(state, profile, true);
    entry = tally_of(state, profile);
  } else {
    // Retired before it is replaced: a load or an engine job may still hold the old tally and must
    // not answer from it.
    retire_days(*entry);
    entry->tally = fresh_tally(state, profile, true);
    entry->counter->count.store(0);
  }
  // The zeros replace what storage holds, or the old counts would come back with the next start.
  {
    std::lock_guard lock(entry->tally->mutex);
    // Marks the zeros as unsaved, so the next flush does not skip the profile. A private tally is
    // never stored.
    entry->tally->state.dirty = !entry->tally->state.is_private;
  }
  if (state.ports.engine) static_cast<void>(state.ports.engine->post_blocked_count_job(profile, true, [] {}));
}

void retire_blocked_tally(ShellState& state, core::ids::ProfileId profile) {
  using namespace blocked_tallies;
  BlockedTally* entry = tally_of(state, profile);
  // The entry stays in the map, so a later ensure_blocked_tally finds it retired and does not load
  // the days again.
  if (entry != nullptr) retire_days(*entry);
}

}  // namespace nomvel::app
