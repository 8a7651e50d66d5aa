// The storage actor's loop. It serves one command at a time in arrival order and, between commands, the deferred
// work that clients hand over through the shared buffers: the pending session commit, the buffered setting writes
// and visits, and the activity batches. It never blocks on a requester and never sleeps: it waits only on its
// channel, until the earliest deadline of its deferred work.

#include <algorithm>
#include <deque>
#include <limits>
#include <string>
#include <variant>
#include <vector>

#include "client_state.hpp"
#include "nomvel/base/log_line.hpp"

namespace nomvel::store {

std::chrono::seconds retry_backoff(std::uint32_t failures) {
  return std::chrono::seconds(std::min<std::uint32_t>(1u << std::min<std::uint32_t>(failures, 5), 30));
}

namespace storage_actor_loop {

using Time = Clock::time_point;
using namespace std::chrono_literals;

enum class Mode : std::uint8_t { not_forced, forced };

// What a flush left behind.
enum class Flushed : std::uint8_t {
  done,    // nothing left to write
  held,    // only writes that cannot be written now and do not hold a stop back
  failed,  // a write that may still succeed failed, or the flush waits out its backoff
};

Flushed worse(Flushed a, Flushed b) { return std::max(a, b); }

struct RetryState {
  std::optional<Time> deadline;
  std::uint32_t failures = 0;

  bool waiting(Time now) const { return deadline && now < *deadline; }
  void failed(Time now) {
    deadline = now + retry_backoff(failures);
    if (failures < std::numeric_limits<std::uint32_t>::max()) ++failures;
  }
  void succeeded() { *this = {}; }
};

struct PendingSession {
  core::BoundedSessionState session;
  Time first;
  Time latest;
  RetryState retry;

  Time deadline() const { return retry.deadline ? *retry.deadline : std::min(latest + 400ms, first + 2s); }
};

struct ActivityQueue {
  std::deque<ActivitySubmission> batches;
  RetryState retry;
  bool held = false;
};

Time earliest(std::optional<Time> a, std::optional<Time> b, Time fallback) {
  return std::min(a.value_or(fallback), b.value_or(fallback));
}

class Actor {
 public:
  Actor(StoreHub& hub, SharedBuffers& buffers, const std::shared_ptr<ActivityBudgetState>& budget, Clock& clock)
      : hub_(hub), buffers_(buffers), budget_(budget), clock_(clock) {
    // The pending session was taken from its slot before the command that asks for it was served.
    hub_.set_pending_session_commit([this] { return commit_pending_session(); });
    hub_.set_activity_drain([this](const ActivityKey& key) { return drain_activity(key); });
    hub_.set_time_discard([this](core::ids::ProfileId profile) {
      if (auto it = activity_.find(ActivityKey{profile}); it != activity_.end()) erase_queue(it);
    });
    hub_.set_visit_drain([this](std::optional<core::ids::ProfileId> profile) {
      return (profile ? flush_profile_visits(*profile) : flush_visits(Mode::forced)) == Flushed::done;
    });
    hub_.set_deletion_buffers({
        [this](std::optional<std::span<const core::ids::ProfileId>> listing) { discard_pending_session(listing); },
        [this](core::ids::ProfileId profile) {
          if (const auto it = activity_.find(ActivityKey{profile}); it != activity_.end()) erase_queue(it);
        },
        [this] { release_activity_holds(); },
    });
  }
  Actor(const Actor&) = delete;
  Actor& operator=(const Actor&) = delete;
  ~Actor() {
    hub_.set_pending_session_commit({});
    hub_.set_activity_drain({});
    hub_.set_time_discard({});
    hub_.set_visit_drain({});
    hub_.set_deletion_buffers({});
  }

  void run(base::Receiver<StoreCommand>& commands) {
    for (;;) {
      expire_session_backup();
      const auto deadline = wake_deadline();
      auto next = deadline ? commands.recv_until(*deadline) : commands.recv();
      if (next) {
        StoreCommand command = std::move(*next);
        take_pending_session();
        if (!store_command_info(command.kind).flush_exempt) flush_before_command();
        if (serve(command)) return;  // the shutdown succeeded: nothing more is written
      } else if (next.error() == base::ChannelError::Closed) {
        end();
        return;
      } else {
        if (session_due()) commit_pending_session();
        flush_before_command();
      }
      if (session_due() && commit_pending_session()) flush_visits(Mode::not_forced);
    }
  }

 private:
  void expire_session_backup() {
    const auto check = hub_.session_backup_check_time();
    if (!check || *check > clock_.now()) return;
    if (auto expired = hub_.expire_session_backup(); !expired) {
      base::write_log_line("store: session backup expiration failed: " + expired.error().display_text());
    }
  }

  std::optional<Time> wake_deadline() {
    constexpr Time never = Time::max();
    Time at = never;
    if (session_) at = std::min(at, session_->deadline());
    at = std::min(at, earliest(setting_retry_.deadline, visit_retry_.deadline, never));
    for (const auto& [key, queue] : activity_) {
      if (!queue.held && !queue.batches.empty() && queue.retry.deadline) at = std::min(at, *queue.retry.deadline);
    }
    if (auto check = hub_.session_backup_check_time()) at = std::min(at, *check);
    if (at == never) return std::nullopt;
    return at;
  }

  bool session_due() { return session_ && clock_.now() >= session_->deadline(); }

  void flush_before_command() {
    flush_settings(Mode::not_forced);
    flush_visits(Mode::not_forced);
    flush_activity(Mode::not_forced);
  }

  // True when the loop is to end.
  bool serve(StoreCommand& command) {
    switch (command.kind) {
      case StoreCommandKind::queue_session_snapshot:
      case StoreCommandKind::record_history_visit:
      case StoreCommandKind::write_application_setting:
        break;  // their data already wait in the shared buffers and were flushed above
      case StoreCommandKind::record_activity_batch:
        if (command.activity) {
          const auto key = activity_key(command.activity->batch);
          auto& queue = activity_[key];
          drop_moot_time_batches(queue, command.activity->batch);
          queue.batches.push_back(std::move(*command.activity));
          command.activity.reset();
          flush_activity(Mode::not_forced);
        }
        break;
      case StoreCommandKind::flush_pending_writes: {
        const auto written = flush_all();
        answer(command, written.settings == Flushed::done && written.session == Flushed::done &&
                            written.activity == Flushed::done && written.visits == Flushed::done);
        break;
      }
      case StoreCommandKind::shutdown_store:
        return shutdown(command);
      default:
        if (command.work) command.work(hub_);
        break;
    }
    return false;
  }

  struct FlushAll {
    Flushed settings = Flushed::failed;
    Flushed session = Flushed::failed;
    Flushed activity = Flushed::failed;
    Flushed visits = Flushed::failed;  // failed as well when skipped after a failed session commit
  };

  FlushAll flush_all() {
    FlushAll written;
    written.settings = flush_settings(Mode::forced);
    written.session = commit_session();
    written.activity = flush_activity(Mode::forced);
    if (written.session != Flushed::failed) written.visits = flush_visits(Mode::forced);
    return written;
  }

  // A stop goes on when nothing that may still be written is left. Writes that can never be written (held by the
  // hub, or activity batches failing permanently) are logged once here and left behind: waiting for them would keep
  // the store from ever stopping.
  bool shutdown(StoreCommand& command) {
    const auto written = flush_all();
    const bool can_stop = written.settings != Flushed::failed && written.session != Flushed::failed &&
                          written.visits != Flushed::failed && written.activity != Flushed::failed;
    if (!can_stop) {
      answer(command, false);
      return false;
    }
    if (written.activity == Flushed::held) {
      base::write_log_line("store: shutting down with time or focus records that keep failing");
    }
    if (written.settings == Flushed::held || written.visits == Flushed::held) {
      base::write_log_line("store: shutting down with setting writes or visits that cannot be written");
    }
    if (written.session == Flushed::held) {
      base::write_log_line("store: shutting down with a session that session recovery keeps from being saved");
    }
    answer(command, true);
    activity_.clear();
    hub_.close();
    return true;
  }

  static void answer(StoreCommand& command, bool value) {
    if (command.control_reply) (void)command.control_reply->send(value);
  }

  // Every sender is gone: what is buffered is written once more; the results go nowhere (each flush logs its own).
  void end() {
    take_pending_session();
    flush_settings(Mode::forced);
    flush_activity(Mode::forced);
    if (commit_pending_session()) flush_visits(Mode::forced);
    activity_.clear();
    hub_.close();
  }

  void take_pending_session() {
    std::optional<core::BoundedSessionState> taken;
    {
      std::lock_guard lock(buffers_.session_mutex);
      taken.swap(buffers_.session);
    }
    if (!taken) return;
    const auto now = clock_.now();
    if (session_) {
      session_->session = std::move(*taken);
      session_->latest = now;
    } else {
      session_.emplace(PendingSession{std::move(*taken), now, now, {}});
    }
  }

  bool commit_pending_session() {
    if (!session_) return true;
    auto applied = hub_.apply_authoritative_session(session_->session);
    if (applied) {
      session_.reset();
      return true;
    }
    base::write_log_line("store: save failed: " + applied.error().display_text());
    session_->retry.failed(clock_.now());
    return false;
  }

  // The pending session's commit as a flush: one the store cannot take in its present state (session recovery,
  // until the unrestorable session is set aside) is held, not failed, and does not keep a stop waiting for ever.
  Flushed commit_session() {
    if (commit_pending_session()) return Flushed::done;
    return hub_.session_writes_held() ? Flushed::held : Flushed::failed;
  }

  // What is left of visits that wait for a session commit that did not happen.
  Flushed awaiting_session() { return hub_.session_writes_held() ? Flushed::held : Flushed::failed; }

  Flushed flush_settings(Mode mode) {
    if (mode == Mode::not_forced && setting_retry_.waiting(clock_.now())) return Flushed::failed;
    std::vector<PendingSetting> writes;
    {
      std::lock_guard lock(buffers_.setting_mutex);
      for (auto& [key, value] : buffers_.setting_writes) writes.push_back({key, std::move(value)});
      buffers_.setting_writes.clear();
    }
    if (writes.empty()) {
      setting_retry_.succeeded();
      return Flushed::done;
    }
    const auto outcomes = hub_.write_application_settings(writes);
    const auto left = settle(outcomes, writes.size());
    {
      std::lock_guard lock(buffers_.setting_mutex);
      for (std::size_t i = 0; i < writes.size(); ++i) {
        // A newer write of the same key made meanwhile wins over the one put back.
        if (!kept(outcomes, i)) continue;
        buffers_.setting_writes.try_emplace(std::move(writes[i].key), std::move(writes[i].value));
      }
    }
    return record(setting_retry_, left);
  }

  Flushed flush_visits(Mode mode) {
    const auto now = clock_.now();
    if (mode == Mode::not_forced && visit_retry_.waiting(now)) return Flushed::failed;
    // A visit of a profile that only the pending session registers waits for that session's commit, and so for its
    // backoff when the commit has been failing.
    if (session_ && session_->retry.waiting(now) && buffered_visit_awaits_session()) {
      visit_retry_.deadline = session_->retry.deadline;
      return awaiting_session();
    }
    std::vector<PendingVisit> visits;
    {
      std::lock_guard lock(buffers_.visit_mutex);
      for (auto& [key, title] : buffers_.visits) visits.push_back({key.first, key.second, std::move(title)});
      buffers_.visits.clear();
    }
    if (visits.empty()) {
      visit_retry_.succeeded();
      return Flushed::done;
    }
    const bool awaits_session = std::ranges::any_of(
        visits, [&](const PendingVisit& visit) { return !hub_.visit_profile_registered(visit.profile); });
    // A client queues the session that registers a profile before it records the profile's visits, but the slot
    // may have been emptied before that session arrived: it is taken now, after the visits, so that every session
    // queued before a visit taken here is committed before that visit's profile is judged unknown.
    if (awaits_session) take_pending_session();
    if (awaits_session && !commit_pending_session()) {
      // The session's own backoff paces the next try; the visits keep theirs.
      merge_visits_back(visits, std::vector<DeferredWrite>(visits.size(), DeferredWrite::retry));
      return awaiting_session();
    }
    const auto outcomes = hub_.record_visits(visits);
    merge_visits_back(visits, outcomes);
    return record(visit_retry_, settle(outcomes, visits.size()));
  }

  // One profile's visits, for a command about to remove history: no backoff gate and no wait for the session; a
  // failure is put back with the visit flush's own backoff.
  Flushed flush_profile_visits(core::ids::ProfileId profile) {
    std::vector<PendingVisit> visits;
    {
      std::lock_guard lock(buffers_.visit_mutex);
      for (auto it = buffers_.visits.begin(); it != buffers_.visits.end();) {
        if (it->first.first != profile) {
          ++it;
          continue;
        }
        visits.push_back({profile, it->first.second, std::move(it->second)});
        it = buffers_.visits.erase(it);
      }
    }
    if (visits.empty()) return Flushed::done;
    const auto outcomes = hub_.record_visits(visits);
    merge_visits_back(visits, outcomes);
    return record(visit_retry_, settle(outcomes, visits.size()));
  }

  bool buffered_visit_awaits_session() {
    std::lock_guard lock(buffers_.visit_mutex);
    return std::ranges::any_of(buffers_.visits,
                               [&](const auto& entry) { return !hub_.visit_profile_registered(entry.first.first); });
  }

  // A newer visit of the same key, or a buffer filled meanwhile, wins over the one put back.
  void merge_visits_back(std::vector<PendingVisit>& visits, const std::vector<DeferredWrite>& outcomes) {
    std::lock_guard lock(buffers_.visit_mutex);
    for (std::size_t i = 0; i < visits.size(); ++i) {
      if (!kept(outcomes, i) || buffers_.visits.size() >= kVisitBufferLimit) continue;
      buffers_.visits.try_emplace({visits[i].profile, std::move(visits[i].url)}, std::move(visits[i].title));
    }
  }

  // A hub that answers fewer outcomes than writes leaves the rest to be retried.
  static DeferredWrite outcome(const std::vector<DeferredWrite>& outcomes, std::size_t i) {
    return i < outcomes.size() ? outcomes[i] : DeferredWrite::retry;
  }
  static bool kept(const std::vector<DeferredWrite>& outcomes, std::size_t i) {
    const auto o = outcome(outcomes, i);
    return o == DeferredWrite::retry || o == DeferredWrite::held;
  }
  static Flushed settle(const std::vector<DeferredWrite>& outcomes, std::size_t count) {
    Flushed left = Flushed::done;
    for (std::size_t i = 0; i < count; ++i) {
      if (outcome(outcomes, i) == DeferredWrite::retry) left = Flushed::failed;
      if (outcome(outcomes, i) == DeferredWrite::held) left = worse(left, Flushed::held);
    }
    return left;
  }
  Flushed record(RetryState& retry, Flushed left) {
    if (left == Flushed::failed) {
      retry.failed(clock_.now());
    } else {
      retry.succeeded();
    }
    return left;
  }

  Flushed flush_activity(Mode mode) {
    Flushed left = Flushed::done;
    const auto now = clock_.now();
    for (auto it = activity_.begin(); it != activity_.end();) {
      left = worse(left, flush_queue(it->first, it->second, mode, now));
      it = it->second.batches.empty() ? erase_queue(it) : std::next(it);
    }
    return left;
  }

  // A query's draining of the one queue it reads: written as far as its back-off allows; true when nothing stays
  // queued under the key.
  bool drain_activity(const ActivityKey& key) {
    const auto it = activity_.find(key);
    if (it == activity_.end()) return true;
    flush_queue(it->first, it->second, Mode::not_forced, clock_.now());
    if (!it->second.batches.empty()) return false;
    erase_queue(it);
    return true;
  }

  void discard_pending_session(std::optional<std::span<const core::ids::ProfileId>> listing) {
    if (!session_) return;
    if (listing) {
      const auto& profiles = session_->session.profiles;
      const bool lists = std::ranges::any_of(profiles, [&](const auto& p) {
        return std::ranges::find(*listing, p.id) != listing->end();
      });
      if (!lists) return;
    }
    session_.reset();
  }

  void release_activity_holds() {
    const auto now = clock_.now();
    for (auto& [key, queue] : activity_) {
      if (queue.held) {
        std::lock_guard lock(budget_->mutex);
        budget_->held.erase(key);
        queue.held = false;
      }
      if (!queue.batches.empty()) queue.retry.deadline = now;
    }
  }

  // A request to clear all of a profile's time records makes its queued time records moot: they are dropped (their
  // budget given back) and the queue starts afresh.
  void drop_moot_time_batches(ActivityQueue& queue, const ActivityBatch& incoming) {
    const auto* clear = std::get_if<ClearTimeBatch>(&incoming);
    if (clear == nullptr || clear->from_hour) return;
    std::erase_if(queue.batches,
                  [](const ActivitySubmission& queued) { return std::holds_alternative<TimeBatch>(queued.batch); });
    queue.retry.succeeded();
  }

  Flushed flush_queue(const ActivityKey& key, ActivityQueue& queue, Mode mode, Clock::time_point now) {
    // A profile whose deletion is uncertain keeps its batches unwritten, and due as soon as it is released.
    if (!queue.batches.empty() && hub_.time_records_held_back(key)) {
      queue.retry.deadline.reset();
      return Flushed::held;
    }
    if (mode == Mode::not_forced && queue.held) return Flushed::held;
    if (mode == Mode::not_forced && queue.retry.waiting(now)) return Flushed::failed;
    while (!queue.batches.empty()) {
      // A batch of a profile that only the pending session may create waits out that session's backoff.
      if (mode == Mode::not_forced && key.profile && session_ && session_->retry.waiting(now) &&
          !hub_.visit_profile_registered(*key.profile)) {
        queue.retry.deadline = session_->retry.deadline;
        return Flushed::failed;
      }
      const auto written = hub_.apply_time_batch(queue.batches.front().batch);
      if (written == ActivityWrite::written || written == ActivityWrite::dropped) {
        queue.batches.pop_front();  // gives its budget back
        unhold(key, queue);
        queue.retry.succeeded();
        continue;
      }
      if (written == ActivityWrite::retry) {
        queue.retry.failed(clock_.now());
        unhold(key, queue);
        return Flushed::failed;
      }
      if (!queue.held) {
        base::write_log_line("store: an activity write failed and is held until the next flush");
        std::lock_guard lock(budget_->mutex);
        budget_->held.insert(key);
      }
      queue.held = true;
      queue.retry.succeeded();
      return Flushed::held;
    }
    return Flushed::done;
  }

  void unhold(const ActivityKey& key, ActivityQueue& queue) {
    if (queue.held) {
      std::lock_guard lock(budget_->mutex);
      budget_->held.erase(key);
    }
    queue.held = false;
  }

  std::map<ActivityKey, ActivityQueue>::iterator erase_queue(std::map<ActivityKey, ActivityQueue>::iterator it) {
    if (it->second.held) {
      std::lock_guard lock(budget_->mutex);
      budget_->held.erase(it->first);
    }
    return activity_.erase(it);
  }

  StoreHub& hub_;
  SharedBuffers& buffers_;
  const std::shared_ptr<ActivityBudgetState>& budget_;
  Clock& clock_;
  std::optional<PendingSession> session_;
  RetryState setting_retry_;
  RetryState visit_retry_;
  std::map<ActivityKey, ActivityQueue> activity_;
};

}  // namespace storage_actor_loop

void run_storage_actor(StoreHub& hub, base::Receiver<StoreCommand>& commands, SharedBuffers& buffers,
                       const std::shared_ptr<ActivityBudgetState>& budget, Clock& clock) {
  storage_actor_loop::Actor(hub, buffers, budget, clock).run(commands);
}

}  // namespace nomvel::store
