/*
 * Holds back a tab's new view until the chrome has confirmed the matching tab state, and then
 * reveals it. A committed URL opens a barrier for the item and view generation; an attempt sends
 * the projection to the desktop host, and a verdict either leads to layout and reveal or to
 * another try. Timers and verdicts come back as shell messages and are compared with the live
 * barrier, so late ones fall away. A barrier that runs out of attempts or time has its view
 * retired. Many calls here can erase the barrier, so code looks it up again instead of keeping the
 * pointer.
 */
#include "nomvel/app/shell/chrome_presentation.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "nomvel/app/actor/handle.hpp"
#include "nomvel/app/actor/shared_state.hpp"
#include "nomvel/app/actor/timer.hpp"
#include "nomvel/app/ports/desktop_host_port.hpp"
#include "nomvel/app/ports/engine_port.hpp"
#include "nomvel/app/ports/shell_event_sink.hpp"
#include "nomvel/app/shell/projections.hpp"
#include "nomvel/app/shell/shell_thread.hpp"
#include "nomvel/app/shell/tab_sleep.hpp"
#include "nomvel/app/shell/tool_views.hpp"
#include "nomvel/app/shell/view_failure.hpp"
#include "nomvel/app/shell/view_hooks.hpp"
#include "nomvel/app/shell/window_layout.hpp"
#include "nomvel/base/log_line.hpp"
#include "nomvel/core/navigation.hpp"
#include "nomvel/url/url.hpp"

namespace nomvel::app {

using core::ids::ItemId;

ChromePresentationState::ChromePresentationState() = default;
ChromePresentationState::~ChromePresentationState() = default;

namespace {

// Requiring the generation makes work for an older view of the same tab find nothing. The pointer
// goes bad once the barrier is erased.
PresentationBarrier* barrier_of(ShellState& state, ItemId item, std::uint64_t generation) {
  auto& barriers = state.chrome_presentation.presentation_barriers;
  const auto found = barriers.find(item);
  if (found == barriers.end() || found->second.view_generation != generation) return nullptr;
  return &found->second;
}

// The timer is keyed by item and not by generation, so this cancels the item's pending retry
// whichever view armed it.
void cancel_retry(ShellState& state, ItemId item) {
  if (state.actor_core) cancel_timer_kind_150(*state.actor_core, timer_key_of(item.value()));
}

// Needs state.actor_core; callers check it first. The timer carries the generation and deadline so
// that on_presentation_retry_due can recognise one armed for an earlier barrier.
void arm_retry(ShellState& state, ItemId item, const PresentationBarrier& barrier, std::uint8_t index) {
  const MonotonicInstant moment = presentation_retry_moment(shell_now(state), index, barrier.deadline);
  arm_timer_kind_150(*state.actor_core, timer_key_of(item.value()), moment, barrier.view_generation,
                     barrier.deadline);
}

std::optional<ItemId> focused_active_item(const ShellState& state) {
  if (!state.tables.focused_window) return std::nullopt;
  const auto window = state.tables.windows.records.find(*state.tables.focused_window);
  if (window == state.tables.windows.records.end()) return std::nullopt;
  return window->second.active_item;
}

// The window that shows the item, else one that shows its space; 1 when none does.
std::uint64_t presenting_window_of(const ShellState& state, ItemId item) {
  const core::Item* found = core::items_get(state.tables.items, item);
  for (const std::uint64_t number : state.tables.windows.order) {
    const auto window = state.tables.windows.records.find(number);
    if (window != state.tables.windows.records.end() && window->second.active_item == item) return number;
  }
  // A second pass, so that a later window showing the item itself wins over an earlier one that
  // merely shows its space.
  for (const std::uint64_t number : state.tables.windows.order) {
    const auto window = state.tables.windows.records.find(number);
    if (found != nullptr && window != state.tables.windows.records.end() &&
        window->second.active_space == found->placement.space()) {
      return number;
    }
  }
  return 1;
}

bool tab_is_visible(const ShellState& state, ShellViewHooks& hooks, ItemId item) {
  if (focused_active_item(state) == item) return true;
  if (hooks.shown_work_pane_item(state) == item) return true;
  const auto split = current_split_layout(state);
  // A layout that is a single leaf does not count; the item must belong to a real split.
  return split && std::holds_alternative<core::SplitBranch>(split->node) && core::split_tree_contains(*split, item);
}

void accept_verdict(ShellState& state, ShellViewHooks& hooks, ItemId item, PresentationBarrier& barrier) {
  // Must be set before the admission below, which drops a barrier that is not verified. The
  // barrier may be gone once that call returns, so nothing may touch it afterwards.
  barrier.verified = true;
  barrier.awaiting_verdict = false;
  cancel_retry(state, item);
  admit_first_content_layout(state, hooks, item, barrier.view_generation);
}

}  // namespace

MonotonicInstant presentation_barrier_deadline(MonotonicInstant now) {
  // Compares by subtraction because now + kPresentationDeadline could overflow. If the clock's
  // maximum were 100 and the span 30, a now of 80 would give 80, which is due at once.
  return now > MonotonicInstant::max() - kPresentationDeadline ? now : now + kPresentationDeadline;
}

MonotonicInstant presentation_retry_moment(MonotonicInstant now, std::uint8_t attempt_index,
                                           MonotonicInstant deadline) {
  // Attempts past the end of the table use its last entry: with four entries, index 9 reads entry
  // 3.
  const auto backoff = kPresentationBackoff[std::min<std::size_t>(attempt_index, kPresentationBackoff.size() - 1)];
  if (now > MonotonicInstant::max() - backoff) return now;
  // Never later than the deadline, so the timer that finds the time used up does not come after it
  // by a whole backoff.
  return std::min(now + backoff, deadline);
}

// The tab must still have its view open and show exactly the committed URL; a navigation since
// then makes the barrier out of date.
bool presentation_url_matches(const ShellState& state, ItemId item, const PresentationBarrier& barrier) {
  const core::Tab* tab = core::items_tab(state.tables.items, item);
  return tab != nullptr && tab->view_open && tab->url && tab->url->href() == barrier.committed_url;
}

void drop_presentation_barrier(ShellState& state, ItemId item, std::uint64_t generation) {
  if (barrier_of(state, item, generation) == nullptr) return;
  state.chrome_presentation.presentation_barriers.erase(item);
  cancel_retry(state, item);
}

// Works for whatever generation the item has, unlike drop_presentation_barrier, and also forgets
// the shown view, its hidden mark and the last projected revision.
void clear_presentation_state(ShellState& state, ItemId item) {
  state.chrome_presentation.presentation_barriers.erase(item);
  state.chrome_presentation.presented_views.erase(item);
  state.projections.hidden_exact_views.erase(item);
  state.projections.projected_revisions.erase(item);
  cancel_retry(state, item);
}

std::optional<std::uint64_t> presented_generation_of(const ShellState& state, ItemId item) {
  const auto& presentation = state.chrome_presentation;
  // The barrier comes first because it can belong to a newer view than the one already presented.
  if (const auto barrier = presentation.presentation_barriers.find(item);
      barrier != presentation.presentation_barriers.end()) {
    return barrier->second.view_generation;
  }
  const auto presented = presentation.presented_views.find(item);
  if (presented == presentation.presented_views.end()) return std::nullopt;
  return presented->second.view_generation;
}

void on_committed_url(ShellState& state, ShellViewHooks& hooks, ItemId item, std::uint64_t generation,
                      std::string url_text) {
  // A commit of an older view than the one the tab shows or waits to show is one of a view the tab no longer has.
  if (const auto current = presented_generation_of(state, item); current && generation < *current) return;
  const auto parsed = url::parse(url_text);
  if (!parsed) {
    base::write_log_line(kMalformedPresentationUrl);
    return;
  }
  if (!core::is_public_web_url(*parsed) && !core::extension_id_of_url(*parsed)) return;
  const core::Tab* tab = core::items_tab(state.tables.items, item);
  // The tab table must already hold the new URL when this runs; a commit that differs from it is
  // ignored.
  if (tab == nullptr || !tab->view_open || !tab->url || tab->url->href() != parsed->href()) return;
  auto& presentation = state.chrome_presentation;
  const auto existing = presentation.presentation_barriers.find(item);
  if (existing == presentation.presentation_barriers.end()) {
    // A view that is already shown needs no new confirmation when it commits another URL, so its
    // record is updated and no barrier is made.
    const auto presented = presentation.presented_views.find(item);
    if (presented != presentation.presented_views.end() && presented->second.view_generation == generation) {
      presented->second.url = std::string(parsed->href());
      return;
    }
  }
  const MonotonicInstant deadline = presentation_barrier_deadline(shell_now(state));
  if (existing == presentation.presentation_barriers.end()) {
    presentation.presentation_barriers.emplace(
        item, PresentationBarrier{std::string(parsed->href()), deadline, generation, false, false, 0});
  } else {
    PresentationBarrier& barrier = existing->second;
    // The pending timer carries the old generation and would be ignored when it fired, so it is
    // removed.
    if (barrier.view_generation != generation) cancel_retry(state, item);
    // Worked out before the fields below are overwritten. A repeat of the same commit keeps its
    // verdict state; a changed one must be confirmed afresh.
    const bool same = barrier.view_generation == generation && barrier.committed_url == parsed->href();
    if (!same) {
      barrier.verified = false;
      barrier.awaiting_verdict = false;
    }
    // Repeated commits cannot push the deadline out: with 100 in the barrier and 130 worked out
    // now, it stays 100.
    barrier.deadline = std::min(barrier.deadline, deadline);
    barrier.committed_url = std::string(parsed->href());
    barrier.view_generation = generation;
  }
  attempt_presentation(state, hooks, item, generation);
}

void attempt_presentation(ShellState& state, ShellViewHooks& hooks, ItemId item, std::uint64_t generation) {
  PresentationBarrier* barrier = barrier_of(state, item, generation);
  if (barrier == nullptr) return;
  if (!presentation_url_matches(state, item, *barrier)) {
    drop_presentation_barrier(state, item, generation);
    return;
  }
  // Reached when the chrome had agreed but layout or reveal was not admitted. The retry goes
  // straight to that step and does not ask the chrome again.
  if (barrier->verified) {
    admit_first_content_layout(state, hooks, item, generation);
    return;
  }
  // One question at a time: the verdict or the retry timer ends the wait.
  if (barrier->awaiting_verdict) return;
  if (shell_now(state) >= barrier->deadline) {
    retire_exact_hidden_view(state, hooks, item, generation, presentation_reason::kNotVerifiedBeforeDeadline);
    return;
  }
  const core::Item* found = core::items_get(state.tables.items, item);
  if (found == nullptr) {
    drop_presentation_barrier(state, item, generation);
    return;
  }
  FaviconCache& cache = hooks.favicon_cache();
  auto icon = tab_favicon(state.favicons.sticky_favicon_keys, cache, state.tables, item, *found,
                          item_profile(state.tables, item));
  TabView projection = build_tab_view(state, item, *found, std::move(icon));
  // Recorded before the host is asked, because a verdict counts only if its revision is still the
  // last one projected.
  remember_projection_revision(state, item, projection.projection_revision);
  remember_tab_projection(state, item, projection);
  cache.flush_favicon_deliveries();
  const auto focused = focused_active_item(state);
  // Copied before the projection is moved into the request. The committed URL is copied too, since
  // the barrier may be erased before its last use here.
  const std::string revision = projection.projection_revision;
  const std::string committed = barrier->committed_url;

  PresentationRequest request{focused, std::move(projection), item, committed, generation,
                              focused_tool_surface(state) == ToolView::Settings};
  const std::uint64_t window = presenting_window_of(state, item);
  PresentationCallback callback = [](std::uint8_t) {};
  if (state.actor_core) {
    // Set before the host is called, so that the wait is already on record whatever happens during
    // the call.
    barrier->awaiting_verdict = true;
    // The callback only posts a message and touches no shell state, so the verdict is handled in
    // the actor's own turn. The weak handle keeps an unanswered callback from holding the actor
    // alive.
    callback = [weak = WeakShellActorHandle(state.actor_core), record = PresentationVerdictRecord{
                                                                  generation, committed, revision, item, focused}](
                   std::uint8_t verdict) {
      ShellMessage message(kPresentationVerdictKind);
      message.set_byte(1, verdict);
      message.attach(kPresentationVerdictAt, record);
      static_cast<void>(send_to_shell_actor_weak(weak, std::move(message)));
    };
  }
  const std::uint8_t answer =
      state.ports.desktop_host ? state.ports.desktop_host->present_tab_to_chrome(window, request, std::move(callback))
                          : kPresentationNotApplied;
  if (answer == kPresentedNow) {
    if (state.ports.events) state.ports.events->tab_view(shell_event_window(state), request.projection);
    // The host applied it during the call, so the verdict is handled here as accepted, with the
    // same checks as one that arrives later.
    on_presentation_verdict(state, hooks, item, generation, committed, focused, revision, 1);
    return;
  }
  // Looked up again because the host call may have changed or erased the barrier.
  barrier = barrier_of(state, item, generation);
  if (barrier == nullptr) return;
  if (!state.actor_core) {
    retire_exact_hidden_view(state, hooks, item, generation, presentation_reason::kNoCallbackIngress);
  } else if (answer == kPresentationFollows) {
    // This timer watches for a missing verdict: if it fires while the barrier still waits, the
    // attempt counts as failed.
    arm_retry(state, item, *barrier, barrier->attempts);
  } else {
    retry_or_retire_presentation(state, hooks, item, generation, presentation_reason::kAdmissionUnavailable);
  }
}

void on_presentation_verdict(ShellState& state, ShellViewHooks& hooks, ItemId item, std::uint64_t generation,
                             std::string_view committed_url, std::optional<ItemId> focused_at_dispatch,
                             std::string_view revision, std::uint8_t verdict) {
  PresentationBarrier* barrier = barrier_of(state, item, generation);
  if (barrier == nullptr || barrier->committed_url != committed_url ||
      !presentation_url_matches(state, item, *barrier)) {
    return;
  }
  const auto projected = state.projections.projected_revisions.find(item);
  // The verdict speaks for the state that was sent. If the tab was projected again or the focus
  // moved since, it is dropped and the barrier is left as it is.
  if (projected == state.projections.projected_revisions.end() || projected->second != revision ||
      focused_active_item(state) != focused_at_dispatch) {
    return;
  }
  if (verdict != 0) {
    accept_verdict(state, hooks, item, *barrier);
  } else {
    retry_or_retire_presentation(state, hooks, item, generation, presentation_reason::kRejected);
  }
}

void on_presentation_retry_due(ShellState& state, ShellViewHooks& hooks, ItemId item, std::uint64_t generation,
                               MonotonicInstant deadline) {
  PresentationBarrier* barrier = barrier_of(state, item, generation);
  // A timer from an earlier barrier with the same generation is told apart by its deadline.
  if (barrier == nullptr || barrier->deadline != deadline) return;
  const core::Tab* tab = core::items_tab(state.tables.items, item);
  if (tab == nullptr || !tab->view_open) {
    clear_presentation_state(state, item);
    return;
  }
  if (shell_now(state) >= barrier->deadline) {
    retire_exact_hidden_view(state, hooks, item, generation, presentation_reason::kHardDeadline);
    return;
  }
  // Still waiting when the timer fires means that no usable verdict came, so this attempt is
  // spent. With a limit of 3, the third miss retires the view instead of asking again.
  if (barrier->awaiting_verdict) {
    barrier->awaiting_verdict = false;
    // Stops at 255, since an eight-bit count that wrapped to 0 would start the attempts over.
    if (barrier->attempts < 255) ++barrier->attempts;
    if (barrier->attempts >= kPresentationAttemptLimit) {
      retire_exact_hidden_view(state, hooks, item, generation, presentation_reason::kCallbackUnavailable);
      return;
    }
  }
  attempt_presentation(state, hooks, item, generation);
}

void retry_presentations_now(ShellState& state, ShellViewHooks& hooks) {
  // A retry may retire a tab or change the table: the barriers are taken first.
  std::vector<std::pair<ItemId, PresentationBarrier>> due;
  for (const auto& [item, barrier] : state.chrome_presentation.presentation_barriers) {
    if (!barrier.verified) due.emplace_back(item, barrier);
  }
  for (const auto& [item, barrier] : due) {
    // The retry is taken now, as if its moment had come: the timer keeps only the earliest moment of a tab.
    cancel_retry(state, item);
    // The copied generation and deadline are checked against the live barrier, so an entry dropped
    // or replaced by an earlier turn of this loop is passed over. A verdict still awaited counts
    // as missed.
    on_presentation_retry_due(state, hooks, item, barrier.view_generation, barrier.deadline);
  }
}

// The common way out of a failed step: counts the attempt, then waits for another or gives the
// view up with the caller's reason. Verification is left in place, so a confirmed barrier later
// resumes at layout.
void retry_or_retire_presentation(ShellState& state, ShellViewHooks& hooks, ItemId item, std::uint64_t generation,
                                  std::string_view reason) {
  PresentationBarrier* barrier = barrier_of(state, item, generation);
  if (barrier == nullptr) return;
  barrier->awaiting_verdict = false;
  if (barrier->attempts < 255) ++barrier->attempts;
  if (barrier->attempts >= kPresentationAttemptLimit || shell_now(state) >= barrier->deadline) {
    retire_exact_hidden_view(state, hooks, item, generation, reason);
    return;
  }
  if (!state.actor_core) {
    retire_exact_hidden_view(state, hooks, item, generation, presentation_reason::kRetryQueueUnavailable);
    return;
  }
  // The count has just been raised, so it is at least 1 here and the first failure uses backoff
  // index 0.
  arm_retry(state, item, *barrier, static_cast<std::uint8_t>(barrier->attempts - 1));
}

void admit_first_content_layout(ShellState& state, ShellViewHooks& hooks, ItemId item, std::uint64_t generation) {
  PresentationBarrier* barrier = barrier_of(state, item, generation);
  if (barrier == nullptr) return;
  if (!barrier->verified || !presentation_url_matches(state, item, *barrier)) {
    drop_presentation_barrier(state, item, generation);
    return;
  }
  // A hidden view gets its place in the window before it is revealed, so it does not appear
  // without a layout.
  if (state.projections.hidden_exact_views.contains(item) && project_window_layout(state) != LayoutResult::Accepted) {
    retry_or_retire_presentation(state, hooks, item, generation, presentation_reason::kLayoutNotAdmitted);
    return;
  }
  const std::uint8_t answer =
      state.ports.engine ? state.ports.engine->reveal_presented_view(item, generation) : kEngineUnsupported;
  // Not admitted is taken as passing and is tried again; any other answer except queued retires
  // the view.
  if (answer == kEngineNotAdmitted) {
    retry_or_retire_presentation(state, hooks, item, generation, presentation_reason::kDispatcherUnavailable);
    return;
  }
  if (answer != kEngineQueued) {
    retire_exact_hidden_view(state, hooks, item, generation, presentation_reason::kRevealUnsupported);
    return;
  }
  auto& presentation = state.chrome_presentation;
  // The URL is copied from the barrier here, before drop_presentation_barrier erases it.
  presentation.presented_views[item] = PresentedView{generation, barrier->committed_url};
  state.projections.hidden_exact_views.erase(item);
  drop_presentation_barrier(state, item, generation);
  const auto deferred = presentation.deferred_activations.find(item);
  if (deferred == presentation.deferred_activations.end() || !deferred->second.pending) return;
  // Cleared before the hook runs, so that a nested admission does not activate the item twice.
  deferred->second.pending = false;
  // The activation was put off while active_then was in front. If the focus has moved to another
  // item since, it is given up and does not pull the user away.
  if (focused_active_item(state) == deferred->second.active_then) {
    hooks.activate_item(state, item);
    static_cast<void>(hooks.commit_shell_changes(state, {}));
  }
}

void retire_exact_hidden_view(ShellState& state, ShellViewHooks& hooks, ItemId item, std::uint64_t generation,
                              std::string_view reason) {
  if (barrier_of(state, item, generation) == nullptr) return;
  std::string line = "engine: ";
  line += reason;
  line += "; retiring exact hidden view";
  base::write_log_line(line);
  if (state.ports.engine) static_cast<void>(state.ports.engine->close_view(item));
  // A visible tab takes the view failure path, which takes over from here. The steps below reset a
  // tab that nobody is looking at.
  if (tab_is_visible(state, hooks, item)) {
    handle_view_failure(state, hooks, item);
    return;
  }
  forget_view_bookkeeping(state, item);
  state.projections.view_zoom.erase(item);
  clear_presentation_state(state, item);
  // The view is reset in the tab table before the projection below, so that the chrome is sent the
  // tab's new state.
  static_cast<void>(core::items_reset_view(state.tables.items, item));
  project_tab_view(state, hooks.favicon_cache(), item);
}

void take_presentation_message(ShellState& state, ShellViewHooks& hooks, ShellMessage& message) {
  if (message.kind() == kPresentationRetryDue) {
    const ItemId item(ulid_of_timer_key(message.bytes16(16)));
    // Layout of the timer message: generation at 8, item key in the 16 bytes from 16, and the
    // deadline at 32 and 40.
    on_presentation_retry_due(state, hooks, item, message.word(8), message.instant(32, 40));
  } else if (message.kind() == kPresentationVerdictKind) {
    // The record is held here until the call ends, since the handler gets views into its strings.
    // Without a record the verdict cannot be matched to a barrier and is dropped.
    const auto record = message.detach<PresentationVerdictRecord>(kPresentationVerdictAt);
    if (!record) return;
    on_presentation_verdict(state, hooks, record->item, record->view_generation, record->committed_url,
                            record->focused_active_item, record->projection_revision, message.byte(1));
  }
}

}  // namespace nomvel::app
