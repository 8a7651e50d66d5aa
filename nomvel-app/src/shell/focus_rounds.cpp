/*
 * Runs the timed focus session held in the shell's settings: controls start, stop or skip it or
 * allow a site for a while, and a timer moves it through its phases. A change to the session is
 * followed by save_focus_session, which writes it, arms the timer, updates the covers over shut
 * sites and tells the window. Ended sessions with focused time go through a bounded queue to the
 * store, and a failed write is tried again on the same timer. Nothing here takes a lock, so calls
 * on one ShellState must not overlap.
 */
#include "nomvel/app/shell/focus_rounds.hpp"

#include <algorithm>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "nomvel/app/actor/shared_state.hpp"
#include "nomvel/app/actor/timer.hpp"
#include "nomvel/app/ports/app_store_port.hpp"
#include "nomvel/app/ports/engine_port.hpp"
#include "nomvel/app/ports/shell_event_sink.hpp"
#include "nomvel/app/shell/dispatch.hpp"
#include "nomvel/app/shell/shell_thread.hpp"
#include "nomvel/app/shell/tabs.hpp"
#include "nomvel/core/items.hpp"
#include "nomvel/ipc/call_checks.hpp"
#include "nomvel/json/json.hpp"
#include "nomvel/url/url.hpp"

namespace nomvel::app {

namespace focus_rounds {

// Given before the running session is changed, so the same control can be sent again once the
// queue has room.
inline constexpr OperationAnswer kQueueFull{ipc::OperationOutcome::NativeAdmissionFailed,
                                            ipc::OperationReason::StoreAdmissionRejected};
inline constexpr OperationAnswer kFeatureOff{ipc::OperationOutcome::Rejected, ipc::OperationReason::FeatureDisabled};
inline constexpr OperationAnswer kStorePending{ipc::OperationOutcome::Deferred, ipc::OperationReason::StoreWorkPending};

// Wall time for the session and now() for the timer both come from this one clock, which
// time_timer_instant needs when it turns one into the other.
platform::Clock& clock_of(const ShellState& state) {
  return state.actor_core ? state.actor_core->clock : platform::real_clock();
}

// A session stopped at `now_ms`: the phases that ended before are counted first, the running round up to now.
core::FocusFinished stopped_at(core::FocusSession session, std::int64_t now_ms) {
  // The session is a copy, so counting phases here leaves the caller's alone. If the last round
  // ended before the stop, the finished record is used, and the time after that end is not
  // counted.
  const core::FocusStatus status = core::focus_session_status(session, now_ms);
  if (status.finished) return *status.finished;
  return {session.started_ms, now_ms, core::focused_millis(session, now_ms), session.rounds};
}

// A record without focused time has nothing to store; otherwise it waits unless the queue is full.
bool queue_focus_record(ShellState& state, const core::FocusFinished& record, bool completed) {
  if (record.focused_ms <= 0) return true;
  auto& queue = state.focus_records.records;
  if (queue.size() >= kMaxQueuedFocusRecords) return false;
  queue.push_back({record, core::local_day_number(record.ended_ms), completed});
  // The record is already queued, so a write that fails leaves it there for the retry. Not forced:
  // a wait set by an earlier failure still holds.
  send_focus_records(state, false);
  return true;
}

// The outcome of a change that was saved: deferred while finished sessions still wait for the store.
OperationAnswer saved_answer(const ShellState& state) {
  return state.focus_records.records.empty() ? answers::kApplied : kStorePending;
}

// A start during a running session replaces it, and the old one is recorded as not completed. The
// room check comes first and asks for one place more in that case: with a limit of 10 and 9
// records waiting, a first session may start but a replacement may not. This way the new session
// never begins with a full queue, which would keep its phase end off the timer.
OperationAnswer start(ShellState& state, const ipc::time::focus_control::Start& control, std::int64_t now_ms) {
  auto& time = state.settings.time;
  if (!time.enabled) return kFeatureOff;
  const std::size_t waiting = state.focus_records.records.size();
  if (waiting >= kMaxQueuedFocusRecords || (time.focus_session && waiting + 1 >= kMaxQueuedFocusRecords)) {
    return kQueueFull;
  }
  if (time.focus_session && !queue_focus_record(state, stopped_at(*time.focus_session, now_ms), false)) {
    return kQueueFull;
  }
  const core::FocusPlan plan{static_cast<std::uint16_t>(control.minutes), control.breaks};
  time.focus_session = core::focus_session_start(plan, now_ms);
  save_focus_session(state);
  return saved_answer(state);
}

// Queues the record before the session is reset, so a full queue leaves the session running and
// its focused time is not lost. Unlike start, it does not ask whether the feature is on.
OperationAnswer stop(ShellState& state, std::int64_t now_ms) {
  auto& session = state.settings.time.focus_session;
  if (!session) return answers::kUnchanged;
  if (!queue_focus_record(state, stopped_at(*session, now_ms), false)) return kQueueFull;
  session.reset();
  save_focus_session(state);
  return saved_answer(state);
}

// The allowance lives in the session, so it is saved with it and ends with it. Saving also lifts
// the cover at once and arms the timer for the allowance's end.
OperationAnswer allow(ShellState& state, const std::string& site, std::int64_t now_ms) {
  const std::optional<std::string> domain = core::shut_site_entry(site);
  auto& session = state.settings.time.focus_session;
  if (!domain || !session || !core::focus_add_interval(*session, *domain, now_ms)) return answers::kInvalidInput;
  save_focus_session(state);
  return answers::kApplied;
}

OperationAnswer skip(ShellState& state, std::int64_t now_ms) {
  auto& session = state.settings.time.focus_session;
  if (!session) return answers::kUnchanged;
  // Moves the phase's end to now and leaves the change to the tick, so a skip and a natural end
  // take the same path. The end stays at least 1 ms after the start, even if the wall clock went
  // back: a phase begun at 5,000 and skipped at 5,000 ends at 5,001.
  session->phase_ends_ms = std::max(now_ms, session->phase_started_ms + 1);
  tick_focus_session(state);
  return answers::kApplied;
}

std::string_view alert_of(const core::FocusStatus& status) {
  if (status.finished) return "finished";
  // The list must not be empty here, which the tick checks beforehand. The last change decides, so
  // a late tick that passes several phases gives one alert, for the phase the session is now in.
  const std::optional<core::FocusPhase> entered = status.changes.back().entered;
  return entered && *entered != core::FocusPhase::Focus ? "break" : "focus";
}

}  // namespace focus_rounds

std::int64_t shell_wall_ms(const ShellState& state) { return focus_rounds::clock_of(state).wall_now_ms(); }

// Gives nullopt when nothing is shut, never an empty list: no session, a phase that shuts no
// sites, or allowances that lift every one of them.
std::optional<std::vector<std::string>> focus_shut_domains(const ShellState& state) {
  const auto& time = state.settings.time;
  if (!time.focus_session) return std::nullopt;
  const std::int64_t now_ms = shell_wall_ms(state);
  std::optional<core::ShutSites> shut = core::shut_sites_now(*time.focus_session, time.blocked_sites, now_ms);
  if (!shut) return std::nullopt;
  // The allowed site is matched as a host against the listed site as a domain, so a match lifts
  // the whole listed entry. An allowance whose end equals now_ms has already run out.
  std::erase_if(shut->sites, [&](const std::string& site) {
    return std::ranges::any_of(shut->allowances, [&](const core::FocusAllowance& a) {
      return a.until_ms > now_ms && core::host_matches_domain(a.site, site);
    });
  });
  if (shut->sites.empty()) return std::nullopt;
  return std::move(shut->sites);
}

OperationAnswer apply_focus_control(ShellState& state, const ipc::time::FocusControl& control) {
  if (!ipc::focus_control_is_valid(control)) return answers::kInvalidInput;
  const std::int64_t now_ms = shell_wall_ms(state);
  return std::visit(
      [&](const auto& c) -> OperationAnswer {
        using Control = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<Control, ipc::time::focus_control::Start>) {
          return focus_rounds::start(state, c, now_ms);
        } else if constexpr (std::is_same_v<Control, ipc::time::focus_control::Stop>) {
          return focus_rounds::stop(state, now_ms);
        } else if constexpr (std::is_same_v<Control, ipc::time::focus_control::Allow>) {
          return focus_rounds::allow(state, c.site, now_ms);
        } else {
          // Takes whatever alternative is left, today the skip. An alternative added to the
          // variant would land here without a compile error, so give it a branch of its own.
          return focus_rounds::skip(state, now_ms);
        }
      },
      control);
}

// Called when the timer fires, after a skip and at restore. Waiting records are sent first, which
// may free the place that a session finishing in this tick needs. Each path arms the timer again,
// directly or through the save.
void tick_focus_session(ShellState& state) {
  send_focus_records(state, false);
  auto& session = state.settings.time.focus_session;
  if (!session) {
    arm_time_timer(state);
    apply_focus_blocking(state);
    return;
  }
  const std::int64_t now_ms = shell_wall_ms(state);
  // Asking for the status moves the session on in place, so the copy is taken before it and can be
  // put back if the record finds no room.
  const core::FocusSession before = *session;
  const core::FocusStatus status = core::focus_session_status(*session, now_ms);
  if (status.changes.empty()) {
    // An allowance that ran out changes no phase: the site is shut again all the same.
    arm_time_timer(state);
    apply_focus_blocking(state);
    return;
  }
  if (status.finished) {
    // Reset before queueing: a failed send inside queue_focus_record arms the timer, and the ended
    // session's deadline must not count there.
    session.reset();
    if (!focus_rounds::queue_focus_record(state, *status.finished, true)) {
      // The session stays as it was before this tick, so that the retry counts its last round once.
      session = before;
      state.focus_records.retry_at_ms = now_ms + kFocusQueueRetryMs;
      arm_time_timer(state);
      return;
    }
  }
  if (state.ports.events) {
    state.ports.events->preference(shell_event_window(state),
                                   "focus.alert=" + std::string(focus_rounds::alert_of(status)));
  }
  save_focus_session(state);
}

// Sends the oldest record first and stops at the first failure, so the order is kept. A forced
// call ignores the retry time. A missing store counts as a failed write.
void send_focus_records(ShellState& state, bool forced) {
  auto& queue = state.focus_records;
  const std::int64_t now_ms = shell_wall_ms(state);
  if (!forced && queue.retry_at_ms && *queue.retry_at_ms > now_ms) return;
  while (!queue.records.empty()) {
    const QueuedFocusRecord& next = queue.records.front();
    if (!state.ports.store || !state.ports.store->record_focus_session(next.record, next.day, next.completed)) {
      // The wait doubles with each failure in a row: 1, 2, 4, 8, 16, then 32 seconds, cut at
      // kMaxFocusRecordRetrySeconds. The third failure finds attempts at 2 and so asks for 4
      // seconds. Holding the shift at 5 keeps it in range however long the store stays away.
      const std::int64_t seconds =
          std::min<std::int64_t>(std::int64_t{1} << std::min<std::uint32_t>(queue.attempts, 5),
                                 kMaxFocusRecordRetrySeconds);
      ++queue.attempts;
      queue.retry_at_ms = now_ms + seconds * 1'000;
      arm_time_timer(state);
      return;
    }
    // Removed only after the store took it; the reference `next` is dead from here on.
    queue.records.pop_front();
  }
  queue.retry_at_ms.reset();
  queue.attempts = 0;
}

// The result of the write is dropped, so the session in memory counts even if the store refused
// it. The steps after it read the session from the state, so change the session before calling
// this.
void save_focus_session(ShellState& state) {
  const auto& session = state.settings.time.focus_session;
  if (state.ports.store) {
    static_cast<void>(state.ports.store->write_application_setting(core::kFocusSessionSetting,
                                                                   session ? json::write(*session) : std::string()));
  }
  arm_time_timer(state);
  apply_focus_blocking(state);
  emit_focus_view(state);
}

// Compares the tabs to cover now with those covered last time and tells the engine just the
// differences, so calling it often is cheap for the engine. With nothing shut the new set is
// empty, and every earlier cover is lifted.
void apply_focus_blocking(ShellState& state) {
  FocusBlocking& blocking = state.focus_blocking;
  const std::vector<std::string> shut = focus_shut_domains(state).value_or(std::vector<std::string>{});
  std::set<core::ids::ItemId> covered;
  if (!shut.empty()) {
    for (const core::ids::ItemId item : core::items_web_tabs_with_views(state.tables.items)) {
      const core::Tab* tab = core::items_tab(state.tables.items, item);
      if (tab != nullptr && tab->url && tab->url->has_host() && covered_focus_host(tab->url->host(), shut)) {
        covered.insert(item);
      }
    }
  }
  EnginePort* engine = state.ports.engine.get();
  if (engine != nullptr) {
    for (const core::ids::ItemId item : blocking.covered) {
      if (!covered.contains(item)) engine->cover_focus_view(item, false);
    }
    for (const core::ids::ItemId item : covered) {
      if (!blocking.covered.contains(item)) engine->cover_focus_view(item, true);
    }
  }
  blocking.covered = std::move(covered);
  if (shut != blocking.told) {
    blocking.told = shut;
    if (engine != nullptr) engine->set_focus_block_state(shut);
  }
}

void take_focus_blocked_navigation(ShellState& state, core::ids::ItemId item, std::string_view address) {
  const core::Tab* tab = core::items_tab(state.tables.items, item);
  if (tab == nullptr) return;
  if (!tab->url) {
    auto& held = state.focus_blocking.held;
    // Closed tabs give their places back before a full map turns an address away.
    if (held.size() >= kMaxHeldFocusTabs && !held.contains(item)) {
      std::erase_if(held, [&state](const auto& entry) {
        return core::items_tab(state.tables.items, entry.first) == nullptr;
      });
      if (held.size() >= kMaxHeldFocusTabs) return;
    }
    // A later address for the same tab replaces the earlier one.
    held[item] = std::string(address);
    return;
  }
  const auto parsed = url::parse(address);
  if (!parsed || !parsed->has_host() || !state.ports.events) return;
  std::string_view host = parsed->host();
  if (host.starts_with("www.")) host.remove_prefix(4);
  state.ports.events->preference(shell_event_window(state), std::string(kFocusShutPrefix) + std::string(host));
}

void release_focus_covered_tabs(ShellState& state, ShellModel& model) {
  auto& held = state.focus_blocking.held;
  if (held.empty()) return;
  const std::vector<std::string> shut = focus_shut_domains(state).value_or(std::vector<std::string>{});
  // Opening waits until the walk over the map is done, because navigate_tab gets the whole state
  // and a change to the map could break the iterator.
  std::vector<std::pair<core::ids::ItemId, std::string>> opened;
  for (auto entry = held.begin(); entry != held.end();) {
    const auto parsed = url::parse(entry->second);
    if (parsed && parsed->has_host() && covered_focus_host(parsed->host(), shut)) {
      ++entry;
      continue;
    }
    opened.emplace_back(entry->first, std::move(entry->second));
    entry = held.erase(entry);
  }
  for (const auto& [item, address] : opened) {
    const core::Tab* tab = core::items_tab(state.tables.items, item);
    // The tab may have closed or gained a URL since its address was held; the address is then
    // dropped.
    if (tab != nullptr && !tab->url) static_cast<void>(navigate_tab(state, model, item, address));
  }
}

void emit_focus_view(ShellState& state) {
  if (!state.ports.events) return;
  ipc::time::FocusStatus status;
  const auto& time = state.settings.time;
  if (time.focus_session) status.session = ipc::time::focus_view(*time.focus_session, shell_wall_ms(state));
  for (const std::string& site : time.blocked_sites) status.shut.push_back({site, std::nullopt});
  state.ports.events->focus_status(shell_event_window(state), status);
}

std::optional<std::int64_t> focus_timer_deadline_ms(const ShellState& state) {
  std::optional<std::int64_t> deadline = state.focus_records.retry_at_ms;
  const auto earliest = [&](std::int64_t at) { deadline = deadline ? std::min(*deadline, at) : at; };
  const auto& session = state.settings.time.focus_session;
  // With a full queue a finished session could not be recorded, and its past end would fire the
  // timer again at once. The queue's retry time is then the one deadline.
  if (session && state.focus_records.records.size() < kMaxQueuedFocusRecords) {
    earliest(session->phase_ends_ms);
    for (const core::FocusAllowance& allowance : session->allowances) earliest(allowance.until_ms);
  }
  return deadline;
}

std::optional<platform::Clock::time_point> time_timer_instant(ShellState& state) {
  const std::optional<std::int64_t> deadline = focus_timer_deadline_ms(state);
  if (!deadline) return std::nullopt;
  // A passed deadline gives a wait of 0 and fires at once. With a deadline of 10,000 and a wall
  // time of 7,500, the timer is set 2,500 ms from now().
  const std::int64_t wait_ms = std::max<std::int64_t>(0, *deadline - shell_wall_ms(state));
  return focus_rounds::clock_of(state).now() + std::chrono::milliseconds(wait_ms);
}

void arm_time_timer(ShellState& state) {
  std::optional<platform::Clock::time_point> at = time_timer_instant(state);
  if (!at || !state.actor_core) return;
  // The slot is the views' restore deadline too: the earlier of the two is kept, and each is handled when it fires.
  for (const auto& entry : state.view_lifecycle.restore_queue) at = std::min(*at, entry.deadline);
  arm_timer_kind_36(*state.actor_core, *at);
}

void restore_focus_state(ShellState& state) {
  // The tick comes first, so that phases that ended since the session was saved are counted before
  // the covers and the view are made from it.
  if (state.settings.time.focus_session) tick_focus_session(state);
  apply_focus_blocking(state);
  emit_focus_view(state);
  if (state.ports.events) {
    state.ports.events->preference(shell_event_window(state),
                                   std::string(kFocusCoverPrefix) + state.dispatch.focus_cover_host.value_or(""));
  }
}

// Takes the same path as a stop control, so the focused time so far is recorded as not completed.
void stop_focus_session(ShellState& state) {
  static_cast<void>(apply_focus_control(state, ipc::time::focus_control::Stop{}));
}

}  // namespace nomvel::app
