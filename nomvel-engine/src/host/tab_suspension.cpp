/*
 * Suspends hidden tabs once a script run in the page and a set of host checks agree, and resumes
 * them when they stop being candidates. A list of offered views becomes candidates, candidates get
 * probes, an accepted answer leads to TrySuspend, and its completion settles the probe as
 * suspended or refused, with one delayed retry. Timer and browser callbacks only post a step, so
 * the shared TabSuspensions tables change in tasks of the host. Settling, timeouts and list
 * changes end in probe_discard_safety, which fills the freed probe slots and keeps the wake check
 * armed.
 */
#include "nomvel/engine/tab_suspension.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "nomvel/base/log_line.hpp"
#include "nomvel/core/ulid.hpp"
#include "nomvel/engine/discard_probe.hpp"
#include "nomvel/engine/download_intake.hpp"
#include "nomvel/engine/engine_host.hpp"
#include "nomvel/engine/host_queue.hpp"
#include "nomvel/engine/navigation_observer.hpp"
#include "nomvel/engine/view_creation.hpp"
#include "nomvel/engine/view_task_wiring.hpp"

namespace nomvel::engine {

namespace wv2 = platform::webview2;

namespace tab_suspension {

// Probe deadlines are set and checked through this one function, so both sides read the same
// clock, the host's own where it has one.
platform::Clock::time_point now_of(ViewTaskHost& host) {
  return host.clock != nullptr ? host.clock->now() : platform::real_clock().now();
}

TaskView* view_of(ViewTaskHost& host, ViewKey view) {
  const auto found = host.views.find(view);
  return found == host.views.end() ? nullptr : &found->second;
}

// Nothing until a document has committed; afterwards its epoch, which a probe keeps so that its
// answer counts for that document alone.
std::optional<std::uint64_t> committed_document(const SharedViewCell& cell) {
  if (!cell) return std::nullopt;
  const CommittedDocumentState state = committed_document_state(*cell);
  if (!state.committed) return std::nullopt;
  return state.epoch;
}

// Hidden: not shown by its controller. A view whose visibility cannot be read counts as shown.
bool hidden(ViewTaskHost& host, ViewKey view) {
  TaskView* found = view_of(host, view);
  if (found == nullptr || !found->native.controller) return false;
  const auto visible = found->native.controller->get_IsVisible();
  return visible && !*visible;
}

// Null when the view, its web view or the WebView_3 interface is not there; callers then have
// nothing to resume or to read.
wv2::WebView_3* suspension_of(ViewTaskHost& host, ViewKey view) {
  TaskView* found = view_of(host, view);
  if (found == nullptr || !found->native.web_view) return nullptr;
  const auto third = found->native.web_view->as_WebView_3();
  return third ? *third : nullptr;
}

// The result is dropped because both callers go on the same way whether the view resumed or not.
void resume(ViewTaskHost& host, ViewKey view) {
  if (wv2::WebView_3* third = suspension_of(host, view)) static_cast<void>(third->Resume());
}

// True only when the view says plainly that it runs.
bool reads_awake(ViewTaskHost& host, ViewKey view) {
  wv2::WebView_3* third = suspension_of(host, view);
  if (third == nullptr) return false;
  const auto suspended = third->get_IsSuspended();
  return suspended && !*suspended;
}

// Leaves the optional empty in either case, which watch_for_wakes reads as no check being armed.
void stop_timer(std::optional<NativeTimerHandle>& timer) {
  if (timer) cancel_native_timer(*timer);
  timer.reset();
}

// Tells whether the view is still the candidate the probe was started for. A view listed under
// token 5 and again under 6 keeps stamp 5; if it drops out and comes back under 7 it gets stamp 7,
// and the failure of a probe stamped 5 no longer refuses it.
bool candidate_stamp_is_current(const TabSuspensions& suspensions, const SuspensionProbe& ticket) {
  const auto stamp = suspensions.stamps.find(ticket.view);
  return stamp != suspensions.stamps.end() && stamp->second == ticket.stamp;
}

// May the view be put away now: it is there with its profile, the profile is not being erased, the host is not
// closing, no download runs (the view may be the one it came from) and the view is hidden.
bool discard_permitted(ViewTaskHost& host, ViewKey view) {
  if (view_of(host, view) == nullptr || host_closed()) return false;
  const auto profile = host.view_profiles.find(view);
  if (profile == host.view_profiles.end()) return false;
  // A host without tables skips both of these checks and is decided by visibility alone.
  if (host.tables != nullptr) {
    if (host.tables->tombstoned.contains(profile->second)) return false;
    // The count is not kept per view, so a single active download holds back whichever view is
    // asked about.
    if (host.tables->downloads && host.tables->downloads->download_counts().active != 0) return false;
  }
  return hidden(host, view);
}

// True only when the browser says plainly that the page plays no sound.
bool view_not_playing_audio(TaskView& view) {
  if (!view.native.web_view) return false;
  // Sound can only be read through WebView_8; without that interface the view counts as possibly
  // playing and is not suspended.
  const auto eighth = view.native.web_view->as_WebView_8();
  if (!eighth || *eighth == nullptr) return false;
  const auto playing = (*eighth)->get_IsDocumentPlayingAudio();
  return playing && !*playing;
}

void emit_refusal(ViewTaskHost& host, const TabSuspensions& suspensions, ViewKey view) {
  TaskView* found = view_of(host, view);
  const auto profile = host.view_profiles.find(view);
  if (found == nullptr || !found->events || profile == host.view_profiles.end()) return;
  SleepReport report;
  report.view = core::ids::ItemId(core::Ulid{view.high, view.low});
  report.profile = core::ids::ProfileId(core::Ulid{profile->second.high, profile->second.low});
  // The report carries the token of the latest list, which can be newer than the stamp the view
  // was probed under.
  report.sleep_generation = suspensions.owner_token;
  emit_view_event(*found->events, EngineEvent::of<EngineEventKind::SleepRefused>(std::move(report)));
}

// Unique in the process, so a step posted by an older retry's timer cannot match a newer retry of
// the same view. Relaxed order is enough because only uniqueness matters.
std::uint64_t next_retry_number() {
  static std::atomic<std::uint64_t> counter{0};
  return counter.fetch_add(1, std::memory_order_relaxed) + 1;
}

// Every later step runs as a task of the host the view lives on.
template <class F>
void post_step(F&& step) {
  // The step captures neither host nor tables; it gets both from the engine it runs on, as a
  // callback may come after they have changed. The result is dropped, so a refused post leaves the
  // step undone.
  static_cast<void>(post_to_engine_host(HostTaskClass::PageUpkeep, std::nullopt,
                                        [step = std::forward<F>(step)](EngineHost& engine) mutable {
                                          step(engine.view_tasks(), engine.view_tables().suspensions);
                                        }));
}

// The wake check runs while a view still here is recorded suspended; one gone from the host stays recorded until the
// next list or layout drops it, and wants no checking.
void watch_for_wakes(ViewTaskHost& host, TabSuspensions& suspensions) {
  const bool watched =
      std::ranges::any_of(suspensions.suspended, [&](const ViewKey& view) { return view_of(host, view) != nullptr; });
  if (!watched) return stop_timer(suspensions.wake_check);
  // One timer serves the whole set of suspended views; it fires once and is armed again from here
  // after each check.
  if (suspensions.wake_check) return;
  // Each arming has its own number. If check 3 has posted its step but is stopped and check 4
  // armed before the step runs, the step finds 4 and does nothing.
  const std::uint64_t number = ++suspensions.wake_check_number;
  suspensions.wake_check = arm_native_timeout(NativeTimerPool::General, kSuspensionWakeCheckInterval, [number] {
    post_step([number](ViewTaskHost& at, TabSuspensions& tables) { on_suspension_wake_check(at, tables, number); });
  });
}

// The first refusal is silent and arms one retry. Refusals while that timer is pending change
// nothing. A refusal after the retry has fired is logged and reported, and no further timer is
// armed, so the view stays refused until it drops out of the candidates.
void refuse_suspension(ViewTaskHost& host, TabSuspensions& suspensions, ViewKey view) {
  suspensions.refused.insert(view);
  const auto entry = suspensions.retries.find(view);
  if (entry == suspensions.retries.end()) {
    SuspensionRetry retry;
    retry.number = next_retry_number();
    retry.timer = arm_native_timeout(NativeTimerPool::General, kSuspensionRetryDelay, [view, number = retry.number] {
      post_step([view, number](ViewTaskHost& at, TabSuspensions& tables) {
        on_suspension_retry_timer(at, tables, view, number);
      });
    });
    // When the timer could not be armed this stays false, and a later refusal is reported at once
    // instead of waiting for a retry that will not come.
    retry.armed = retry.timer.has_value();
    suspensions.retries.insert_or_assign(view, std::move(retry));
    return;
  }
  if (entry->second.armed && !entry->second.fired) return;
  base::write_log_line(kResumeRefusedLine);
  emit_refusal(host, suspensions, view);
}

// The ticket is abandoned: its late answer is awaited, but it counts no more.
void cancel_suspension_probe(TabSuspensions& suspensions, ViewKey view) {
  const auto found = suspensions.probes.find(view);
  if (found == suspensions.probes.end() || !found->second) return;
  found->second->expired.store(true, std::memory_order_release);
  stop_timer(found->second->timer);
  // Moving the view from in_flight to stale frees its probe slot, while start_probes still passes
  // over it until the old answer has settled. A ticket that already timed out is stale by now and
  // is not moved again.
  if (suspensions.in_flight.erase(view) > 0) suspensions.stale.insert(view);
}

// Starts the view's probe; false when it could not be started.
bool start_probe(ViewTaskHost& host, TabSuspensions& suspensions, ViewKey view) {
  TaskView* found = view_of(host, view);
  const auto document = found != nullptr ? committed_document(found->native.cell) : std::nullopt;
  const auto target = found != nullptr && found->events ? view_event_target(*found->events) : std::nullopt;
  // A probe needs a committed document to tie its answer to and an event target to recognise the
  // view by later.
  if (!document || !target || !found->native.web_view) return false;
  auto ticket = std::make_shared<SuspensionProbe>();
  ticket->view = view;
  ticket->cell = found->native.cell;
  ticket->target = *target;
  ticket->document = *document;
  ticket->deadline = now_of(host) + kSuspensionProbeLimit;
  if (const auto stamp = suspensions.stamps.find(view); stamp != suspensions.stamps.end()) {
    ticket->stamp = stamp->second;
  }
  // The probes table owns the ticket, while the timer and the script callback hold weak pointers.
  // Once settling drops the ticket, a late callback finds nothing and ends.
  suspensions.probes.insert_or_assign(view, ticket);
  suspensions.in_flight.insert(view);
  const std::weak_ptr<SuspensionProbe> weak = ticket;
  ticket->timer = arm_native_timeout(NativeTimerPool::General, kSuspensionProbeLimit, [weak] {
    if (auto alive = weak.lock()) {
      post_step([alive](ViewTaskHost& at, TabSuspensions& tables) { on_suspension_probe_timeout(at, tables, alive); });
    }
  });
  // The timer is tested first, so no script is started without a time limit on its answer.
  const bool started =
      ticket->timer &&
      found->native.web_view
          ->ExecuteScript(std::string(kDiscardSafetyProbeScript),
                          [weak](wv2::Hr result, std::string answer) {
                            // on_suspension_probe_answer: only a ticket still held goes on.
                            auto alive = weak.lock();
                            if (!alive) return;
                            const bool safe = result.succeeded() && suspension_probe_answer_is_safe(answer);
                            post_step([alive, safe](ViewTaskHost& at, TabSuspensions& tables) {
                              begin_view_suspension(at, tables, alive, safe);
                            });
                          })
          .succeeded();
  if (started) return true;
  // Everything recorded for the attempt is undone, so the refusal that start_probes makes next
  // does not leave a slot taken by a probe that never ran.
  stop_timer(ticket->timer);
  suspensions.in_flight.erase(view);
  suspensions.probes.erase(view);
  return false;
}

// Starts probes, smallest view key first, while fewer than 8 are in flight.
void start_probes(ViewTaskHost& host, TabSuspensions& suspensions) {
  // Each turn puts its view into in_flight or refused, and the scan below passes over both, so the
  // loop ends even when no probe can be started.
  while (suspensions.in_flight.size() < kMaxSuspensionProbesInFlight) {
    std::optional<ViewKey> next;
    for (const ViewKey view : suspensions.candidates) {
      // Stale views must wait too: a second probe would replace the ticket in probes, and the
      // outstanding answer could then no longer be settled.
      if (suspensions.suspended.contains(view) || suspensions.in_flight.contains(view) ||
          suspensions.refused.contains(view) || suspensions.stale.contains(view)) {
        continue;
      }
      // The smaller key first, its second word the more significant.
      if (!next || std::pair(view.low, view.high) < std::pair(next->low, next->high)) next = view;
    }
    if (!next) return;
    if (!start_probe(host, suspensions, *next)) refuse_suspension(host, suspensions, *next);
  }
}

}  // namespace tab_suspension

// The script's result arrives as JSON text and is compared exactly, so null, a quoted string or
// another number counts as a no.
bool suspension_probe_answer_is_safe(std::string_view answer) { return answer == "1" || answer == "1025"; }

// The new list replaces the old one whole, and repeated views collapse in the set. The token is
// stored before the refresh because new candidates are stamped with it.
void apply_suspension_candidates(ViewTaskHost& host, TabSuspensions& suspensions, const std::vector<ViewKey>& views,
                                 std::uint64_t owner_token) {
  suspensions.owner_token = owner_token;
  suspensions.offered = ViewKeySet(views.begin(), views.end());
  refresh_suspension_candidates(host, suspensions);
}

// Works from the stored list, so it can also be run when only visibility has changed. A view that
// is shown stays in offered and becomes a candidate again at the first refresh that finds it
// hidden.
void refresh_suspension_candidates(ViewTaskHost& host, TabSuspensions& suspensions) {
  using namespace tab_suspension;
  const std::uint64_t owner_token = suspensions.owner_token;
  ViewKeySet next;
  for (const ViewKey view : suspensions.offered) {
    if (hidden(host, view)) next.insert(view);
  }
  for (auto it = suspensions.suspended.begin(); it != suspensions.suspended.end();) {
    if (next.contains(*it)) {
      ++it;
      continue;
    }
    // A suspended view that is shown or no longer offered is resumed first; with its record gone,
    // nothing later in these tables would resume it.
    resume(host, *it);
    keep_out_of_inspection(host, *it, false);
    it = suspensions.suspended.erase(it);
  }
  // Refusals, stamps and retries go together, so a view that returns later is probed afresh and
  // has its one retry again.
  std::erase_if(suspensions.refused, [&](const ViewKey& view) { return !next.contains(view); });
  std::erase_if(suspensions.stamps, [&](const auto& entry) { return !next.contains(entry.first); });
  for (auto it = suspensions.retries.begin(); it != suspensions.retries.end();) {
    if (next.contains(it->first)) {
      ++it;
      continue;
    }
    stop_timer(it->second.timer);
    it = suspensions.retries.erase(it);
  }
  // try_emplace keeps the stamp of a view that has stayed a candidate, so its running probe
  // remains valid under a newer token.
  for (const ViewKey view : next) suspensions.stamps.try_emplace(view, owner_token);
  // Cancelling marks the ticket and leaves the probes table itself unchanged, which keeps this
  // iteration valid.
  for (const auto& [view, ticket] : suspensions.probes) {
    if (!next.contains(view)) cancel_suspension_probe(suspensions, view);
  }
  suspensions.candidates = std::move(next);
  probe_discard_safety(host, suspensions);
}

// A woken view leaves the suspended set and, if still a candidate, can be probed again. One whose
// state cannot be read stays recorded.
void forget_woken_suspensions(ViewTaskHost& host, TabSuspensions& suspensions) {
  for (auto it = suspensions.suspended.begin(); it != suspensions.suspended.end();) {
    if (!tab_suspension::reads_awake(host, *it)) {
      ++it;
      continue;
    }
    keep_out_of_inspection(host, *it, false);
    it = suspensions.suspended.erase(it);
  }
}

// Woken views are dropped first, as start_probes would pass over them while recorded suspended.
// The wake check comes last because the first step may have emptied the set it watches.
void probe_discard_safety(ViewTaskHost& host, TabSuspensions& suspensions) {
  using namespace tab_suspension;
  forget_woken_suspensions(host, suspensions);
  start_probes(host, suspensions);
  watch_for_wakes(host, suspensions);
}

// The ticket must be the very object in probes, and the view must still have the event target it
// had at the start, with that target's flag live.
bool suspension_probe_is_current(ViewTaskHost& host, const TabSuspensions& suspensions,
                                 const SuspensionProbe& ticket) {
  const auto found = suspensions.probes.find(ticket.view);
  if (found == suspensions.probes.end() || found->second.get() != &ticket) return false;
  TaskView* view = tab_suspension::view_of(host, ticket.view);
  if (view == nullptr || !view->events) return false;
  const auto target = view_event_target(*view->events);
  return target && *target == ticket.target && flag_reads_live(ticket.target);
}

void begin_view_suspension(ViewTaskHost& host, TabSuspensions& suspensions, const SharedSuspensionProbe& ticket,
                           bool safe) {
  using namespace tab_suspension;
  // The started flag limits a ticket to one suspend request, however often its answer is
  // delivered.
  if (!ticket || !suspension_probe_is_current(host, suspensions, *ticket) ||
      ticket->started.load(std::memory_order_acquire)) {
    return;
  }
  TaskView* view = view_of(host, ticket->view);
  // The whole state is read again because the page may have navigated, been shown or begun playing
  // since the script ran. The view cannot be null here, as suspension_probe_is_current has just
  // found it.
  const bool proceed = safe && !ticket->expired.load(std::memory_order_acquire) && now_of(host) < ticket->deadline &&
                       suspensions.candidates.contains(ticket->view) && view->native.cell == ticket->cell &&
                       committed_document(view->native.cell) == ticket->document &&
                       discard_permitted(host, ticket->view) && view_not_playing_audio(*view);
  if (!proceed || !view->native.web_view) return settle_suspension_probe(host, suspensions, ticket, false);
  // Set before the request goes out. The probe's timer keeps running, and if it expires before the
  // completion arrives, settling resumes the view.
  ticket->started.store(true, std::memory_order_release);
  const wv2::Hr asked = request_view_suspend(*view->native.web_view, [ticket](wv2::Hr result, bool done) {
    const bool suspended = result.succeeded() && done;
    post_step([ticket, suspended](ViewTaskHost& at, TabSuspensions& tables) {
      settle_suspension_probe(at, tables, ticket, suspended);
    });
  });
  // Should the completion arrive as well, its settling finds the ticket gone from probes and
  // returns.
  if (asked.failed()) settle_suspension_probe(host, suspensions, ticket, false);
}

platform::webview2::Hr request_view_suspend(platform::webview2::WebView& web_view,
                                            platform::webview2::TrySuspendCompleted completed) {
  const auto third = web_view.as_WebView_3();
  // A null interface is turned into an error here, so callers see one failed result for each way
  // the request can fail.
  const wv2::Hr hr = !third ? third.error() : *third == nullptr ? wv2::E_NOINTERFACE
                                                                : (*third)->TrySuspend(std::move(completed));
  if (hr.failed()) base::write_log_line(std::string(kSuspendFailedPrefix) + wv2::hr_text(hr));
  return hr;
}

void settle_suspension_probe(ViewTaskHost& host, TabSuspensions& suspensions, const SharedSuspensionProbe& ticket,
                             bool suspended) {
  using namespace tab_suspension;
  if (!ticket) return;
  const auto current = suspensions.probes.find(ticket->view);
  if (current == suspensions.probes.end() || current->second != ticket) return;
  const ViewKey view = ticket->view;
  TaskView* found = view_of(host, view);
  const bool queued = suspensions.candidates.contains(view);
  // Suspending takes time, so deadline, document and candidacy are tested once more; a view that
  // was shown or navigated meanwhile must not be recorded as suspended.
  const bool may_count = !ticket->expired.load(std::memory_order_acquire) && now_of(host) < ticket->deadline &&
                         found != nullptr && committed_document(found->native.cell) == ticket->document && queued;
  const bool wanted = may_count && hidden(host, view);
  suspensions.in_flight.erase(view);
  suspensions.stale.erase(view);
  stop_timer(ticket->timer);
  // The records are cleared before the outcome is handled, so the probing below can reuse the
  // slot. The caller's pointer keeps the ticket alive for the stamp check.
  suspensions.probes.erase(current);
  if (suspended && wanted) {
    suspensions.suspended.insert(view);
    keep_out_of_inspection(host, view, true);
    probe_discard_safety(host, suspensions);
    return;
  }
  // The view did suspend but is no longer wanted so; it is woken now because no record will exist
  // to wake it later.
  if (suspended) resume(host, view);
  if (queued && candidate_stamp_is_current(suspensions, *ticket)) refuse_suspension(host, suspensions, view);
  probe_discard_safety(host, suspensions);
}

void on_suspension_probe_timeout(ViewTaskHost& host, TabSuspensions& suspensions,
                                 const SharedSuspensionProbe& ticket) {
  using namespace tab_suspension;
  // The exchange returns true for a ticket that was already cancelled, which then needs no refusal
  // and no log line.
  if (!ticket || !suspension_probe_is_current(host, suspensions, *ticket) ||
      ticket->expired.exchange(true, std::memory_order_acq_rel)) {
    return;
  }
  const ViewKey view = ticket->view;
  base::write_log_line(kSuspensionProbeLateLine);
  // The slot is freed at once, so a page that never answers does not block other views. Its ticket
  // stays in probes for the late answer.
  suspensions.in_flight.erase(view);
  if (candidate_stamp_is_current(suspensions, *ticket)) refuse_suspension(host, suspensions, view);
  ticket->timer.reset();  // it has fired
  suspensions.stale.insert(view);
  probe_discard_safety(host, suspensions);
}

void on_suspension_retry_timer(ViewTaskHost& host, TabSuspensions& suspensions, ViewKey view, std::uint64_t number) {
  const auto entry = suspensions.retries.find(view);
  if (entry == suspensions.retries.end() || entry->second.number != number) return;
  // The old probe is still unanswered, so probing again must wait. Erasing the entry while the
  // view stays refused lets the late answer's refusal arm a new retry.
  if (suspensions.stale.contains(view)) {
    suspensions.retries.erase(entry);
    return;
  }
  // Marks the one retry as used, so the next refusal is reported. The refused mark is lifted
  // below, or start_probes would pass over the view.
  entry->second.fired = true;
  entry->second.timer.reset();
  suspensions.refused.erase(view);
  probe_discard_safety(host, suspensions);
}

void on_suspension_wake_check(ViewTaskHost& host, TabSuspensions& suspensions, std::uint64_t number) {
  if (!suspensions.wake_check || suspensions.wake_check_number != number) return;
  // Without this reset watch_for_wakes would take the check for armed and no further one would
  // run.
  suspensions.wake_check.reset();  // it has fired
  probe_discard_safety(host, suspensions);
}

}  // namespace nomvel::engine
