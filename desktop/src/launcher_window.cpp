/*
 * Tracks which browser window the launcher panel serves and runs the sessions of the tab switcher.
 * LauncherWindow keeps the served window, counters, seed and error behind one mutex and lets go of
 * it before it calls the surface, the session or the session-end callback. present() starts a
 * generation and dismiss() ends it; edit(), toggle() and the command outcomes are built on those
 * two. TabSwitcherPanel numbers its sessions from a counter and holds its own mutex while it sends
 * messages, but shows and hides its surface after unlocking. watch_tab_switcher_keys() polls Ctrl
 * on the UI loop until watch_keys() answers Stop.
 */
#include "nomvel/desktop/launcher_window.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
#include <utility>

#include "nomvel/desktop/chrome_commands.hpp"
#include "nomvel/json/json.hpp"
#include "nomvel/json/writer.hpp"
#include "nomvel/platform/ui_loop.hpp"

namespace nomvel::desktop {

// The whole text has to be one decimal number: "12" gives 12, while "12a" stops before the end and
// is refused. Empty text and values past 64 bits fail in from_chars, and 0 is refused because it
// never names a window here.
std::optional<std::uint64_t> served_window_number(std::string_view text) {
  std::uint64_t number = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (error != std::errc{} || end != text.data() + text.size() || number == 0) return std::nullopt;
  return number;
}

// The generation goes out as a string, not a JSON number, so a 64-bit value stays exact even for a
// reader that holds numbers as doubles.
std::string launcher_presentation_detail(std::uint64_t generation, std::string_view window) {
  std::string detail;
  json::Writer writer(detail);
  writer.begin_object();
  writer.key("generation");
  writer.string(std::to_string(generation));
  writer.key("window");
  writer.string(window);
  writer.end_object();
  return detail;
}

// Either pointer may be null. Whatever was waiting for the panel is taken and dropped, so it does
// not stay queued for a panel that was not built.
std::string abandon_panel_construction(PendingPanelIntents* intents, WaitingLauncherEdits* edits,
                                       std::string_view error) {
  if (intents != nullptr) static_cast<void>(intents->take_all());
  if (edits != nullptr) static_cast<void>(edits->take());
  return std::string(kLauncherConstructionFailed) + std::string(error);
}

// The counters carry on from the given values: with from.generation at 4, the first presentation
// is session 5, not 1.
LauncherWindow::LauncherWindow(std::shared_ptr<LauncherSession> session, ScopeSource scope, Surface surface,
                               LauncherCounters from)
    : session_(std::move(session)),
      scope_(std::move(scope)),
      surface_(std::move(surface)),
      revision_(from.revision),
      generation_(from.generation) {}

namespace {

constexpr std::uint64_t kLauncherCounterEnd = std::numeric_limits<std::uint64_t>::max();

// Stops at the end instead of wrapping, since a wrap to 0 would hand out numbers that were already
// used.
void advance_launcher_counter(std::uint64_t& counter) {
  if (counter != kLauncherCounterEnd) ++counter;
}

}  // namespace

// The new state is in place before the surface is asked to show, so a panel_state() read during
// the show already names the new session. A refused show is undone through dismiss(). Calling this
// while a window is served replaces that presentation and ends its session.
bool LauncherWindow::present() {
  const auto scope = scope_ ? scope_() : std::nullopt;
  const auto window = scope ? served_window_number(scope->window_id) : std::nullopt;
  // A window number exists only when there is a scope, which is why the lines below read scope
  // without checking it again.
  if (!window || !surface_.show) return false;
  std::uint64_t generation = 0;
  std::optional<std::uint64_t> replaced;
  bool exhausted = false;
  {
    std::lock_guard lock(mutex_);
    // A counter at its end would give the next presentation a session or revision the panel has seen already: the
    // launcher stays hidden with its error set instead.
    exhausted = generation_ == kLauncherCounterEnd || revision_ == kLauncherCounterEnd;
    if (exhausted) {
      error_ = true;
    } else {
      replaced = served_;
      generation = ++generation_;
      ++revision_;
      served_ = window;
      scope_shown_ = scope;
      // The awaited command, the seed and the remembered outcomes belong to the earlier
      // presentation; kept, they could put away or prefill the new one.
      command_.reset();
      seed_.reset();
      processed_.clear();
      error_ = false;
    }
  }
  if (exhausted) {
    // dismiss() takes the same mutex, so the decision leaves the locked block in `exhausted`. With
    // nothing served it returns at once and the error stays set for the next panel_state().
    dismiss();
    return false;
  }
  // Each presentation adds exactly one, so the replaced session is generation - 1: when 5 replaces
  // 4, session 4 is ended for the old window.
  if (replaced && session_end_) session_end_(*replaced, ipc::panel_counter_text(generation - 1));
  // A new generation: whatever an earlier presentation searched or ran no longer matches its contexts.
  session_->present({scope->window_id, generation, scope->profile_id, scope->space_id});
  if (surface_.show(launcher_presentation_detail(generation, scope->window_id))) {
    if (surface_.followed) surface_.followed(window, generation);
    return true;
  }
  dismiss();
  return false;
}

// Does nothing when no window is served, so the end callbacks run once per presentation even if
// two callers race. The window and generation are copied under the lock because the callbacks run
// after it is released.
void LauncherWindow::dismiss() {
  std::uint64_t served = 0;
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(mutex_);
    if (!served_) return;
    served = *served_;
    generation = generation_;
    served_.reset();
    command_.reset();
    seed_.reset();
    processed_.clear();
    advance_launcher_counter(revision_);
  }
  session_->end_presentation();
  if (session_end_) session_end_(served, ipc::panel_counter_text(generation));
  // The hidden state's revision is the one the page names when it reports itself idle.
  if (surface_.post) static_cast<void>(surface_.post(panel_state()));
  if (surface_.hide) surface_.hide();
  if (surface_.followed) surface_.followed(std::nullopt, 0);
}

// The seed is set after present(), which clears any seed. The launcher may have been dismissed
// between the two locks, hence the second look at served_. The revision moves again so that the
// seeded state is newer: from 8, presenting makes it 9 and the seed 10.
bool LauncherWindow::edit(std::string tab_id, std::string url) {
  end_switcher();
  if (prompt_pending() || !present()) return false;
  {
    std::lock_guard lock(mutex_);
    if (!served_) return false;
    seed_ = Seed{std::move(tab_id), std::move(url)};
    advance_launcher_counter(revision_);
  }
  static_cast<void>(post_state());
  return true;
}

// Everything is read under one lock, so the revision always belongs to the fields beside it. The
// window, profile and space are filled in only while the launcher is served.
ipc::PanelState LauncherWindow::panel_state() const {
  std::lock_guard lock(mutex_);
  ipc::PanelState state;
  state.revision = ipc::panel_counter_text(revision_);
  state.session_id = ipc::panel_counter_text(generation_);
  state.visible = served_.has_value();
  state.error = error_;
  if (served_ && scope_shown_) {
    state.window_id = scope_shown_->window_id;
    state.profile_id = scope_shown_->profile_id;
    state.space_id = scope_shown_->space_id;
  }
  if (seed_) {
    state.seed = seed_->url;
    state.seed_tab = seed_->tab_id;
  }
  return state;
}

// Posts only while presented. dismiss() has already cleared served_ when it sends the hidden
// state, so it calls surface_.post itself.
bool LauncherWindow::post_state() {
  if (!presented() || !surface_.post) return false;
  return surface_.post(panel_state());
}

std::optional<std::string> LauncherWindow::seed_tab() const {
  std::lock_guard lock(mutex_);
  return seed_ ? std::optional(seed_->tab_id) : std::nullopt;
}

// A dismissed presentation's id no longer matches, although generation_ keeps its value until the
// next present().
bool LauncherWindow::shows_session(std::string_view session_id) const {
  std::lock_guard lock(mutex_);
  return served_ && session_id == ipc::panel_counter_text(generation_);
}

// The switcher is ended first, even if a pending prompt then keeps the launcher as it is. Putting
// the launcher away counts as success too.
bool LauncherWindow::toggle() {
  end_switcher();
  if (prompt_pending()) return false;
  if (!presented()) return present();
  dismiss();
  return true;
}

bool LauncherWindow::presented() const {
  std::lock_guard lock(mutex_);
  return served_.has_value();
}

// The admission and the outcome may arrive in either order. If operation_processed() has already
// remembered this token, the launcher is dismissed now; otherwise the token waits in command_,
// replacing an earlier one.
void LauncherWindow::await_command(std::string token) {
  {
    std::lock_guard lock(mutex_);
    if (!served_) return;
    // The shell may have processed the command before its admission came back to the launcher.
    if (std::ranges::find(processed_, token) == processed_.end()) {
      command_ = std::move(token);
      return;
    }
  }
  dismiss();
}

// Returns true when the token was one the launcher was waiting for, either as the session's
// pending operation or as command_. Other tokens that succeeded are remembered for
// await_command().
bool LauncherWindow::operation_processed(std::string_view token, ipc::OperationOutcome outcome) {
  const bool failed =
      outcome == ipc::OperationOutcome::Rejected || outcome == ipc::OperationOutcome::NativeAdmissionFailed;
  bool background = false;
  if (const auto pending = session_->pending_operation(); pending && pending->token == token) {
    background = pending->background;
    session_->clear_pending_operation(token);
  } else {
    std::lock_guard lock(mutex_);
    if (command_ != token) {
      // A failed command that comes back after this is left waiting rather than ending the presentation.
      if (served_ && !failed) {
        // Dropping the oldest entry keeps the list at kRememberedOutcomes or fewer.
        if (processed_.size() == kRememberedOutcomes) processed_.pop_front();
        processed_.emplace_back(token);
      }
      return false;
    }
    command_.reset();
  }
  if (failed) {
    bool exhausted = false;
    {
      std::lock_guard lock(mutex_);
      error_ = true;
      // Read before advancing: a counter already at its end would not move, and the error state
      // would carry the same revision as the state before it.
      exhausted = revision_ == kLauncherCounterEnd;
      advance_launcher_counter(revision_);
    }
    // The person sees the run failed and may choose again; only a revision that cannot advance puts it away.
    if (exhausted) {
      dismiss();
    } else {
      static_cast<void>(post_state());
    }
    return true;
  }
  // An address opened behind the launcher leaves it for the next choice.
  if (!background) dismiss();
  return true;
}

// The revision moves only when an error was really cleared. Nothing is posted from here.
void LauncherWindow::clear_run_error() {
  std::lock_guard lock(mutex_);
  if (!served_ || !error_) return;
  error_ = false;
  advance_launcher_counter(revision_);
}

std::optional<std::uint64_t> LauncherWindow::panel_host_window() const {
  std::lock_guard lock(mutex_);
  return served_;
}

TabSwitcherPanel::TabSwitcherPanel(LauncherWindow::Surface surface, std::uint64_t last_session)
    : surface_(std::move(surface)), counter_(last_session) {}

// A number comes back only for a newly opened keyboard session, whose keys then need watching. A
// repeated press on the same window steps the live session instead of opening another.
TabSwitcherPanel::Opened TabSwitcherPanel::open(const TabSwitcherMessages& messages, std::uint64_t window,
                                                bool reverse, bool keyboard, Instant now) {
  std::lock_guard lock(mutex_);
  if (keyboard && current_ && current_->window == window && !current_->finished) {
    // A further press of the switch key while the session is open.
    if (!messages.act(window, current_->number, ipc::tab_switcher_action::Step{reverse})) return {};
    // Ctrl was already seen up but the session is still open, for instance because the commit in
    // watch_keys() was refused. This press steps and then commits at once.
    if (current_->keyboard && !control_down_) {
      current_->finished = current_->committed = messages.act(window, current_->number,
                                                              ipc::tab_switcher_action::Commit{});
      return {current_->committed, std::nullopt};
    }
    // A second press shows the panel without waiting for kSwitcherRevealAfter.
    if (!current_->shown) current_->shown = messages.reveal(window, current_->number);
    return {current_->shown, std::nullopt};
  }
  if (counter_ == std::numeric_limits<std::uint64_t>::max()) return {};
  // A live session has to accept its cancel before another may replace it; if it does not, it
  // stays current and nothing opens.
  if (current_ && !current_->finished &&
      !messages.act(current_->window, current_->number, ipc::tab_switcher_action::Cancel{})) {
    return {};
  }
  // The number is spent even if the open below is refused, so it is not given to a later session.
  ++counter_;
  // A session opened without the keyboard counts as shown from the start; a keyboard one waits for
  // the delay or a second press.
  current_ = Session{counter_, window, now, keyboard, !keyboard, false, false};
  if (!messages.open(window, counter_, reverse, keyboard)) {
    current_.reset();
    return {};
  }
  if (!keyboard) return {true, std::nullopt};
  // The switch key came with Ctrl held.
  control_down_ = true;
  return {true, counter_};
}

// The caller holds mutex_. A finished session sends nothing more and only repeats how it ended: if
// releasing Ctrl committed it, a late Activate gets true and a late Cancel gets false.
bool TabSwitcherPanel::act_locked(const TabSwitcherMessages& messages, std::uint64_t session,
                                  const ipc::TabSwitcherAction& action) {
  namespace act = ipc::tab_switcher_action;
  if (!current_ || current_->number != session) return false;
  const bool cancel = std::holds_alternative<act::Cancel>(action);
  if (current_->finished) {
    if (std::holds_alternative<act::Commit>(action) || std::holds_alternative<act::Activate>(action)) {
      return current_->committed;
    }
    return cancel && !current_->committed;
  }
  if (!messages.act(current_->window, session, action)) return false;
  if (ipc::tab_switcher_action_ends_session(action)) {
    current_->finished = true;
    // Any ending action other than Cancel is recorded as committed.
    current_->committed = !cancel;
  }
  return true;
}

bool TabSwitcherPanel::act(const TabSwitcherMessages& messages, std::uint64_t session,
                           const ipc::TabSwitcherAction& action) {
  std::lock_guard lock(mutex_);
  return act_locked(messages, session, action);
}

// One poll of the keys. Shutdown drops the session without sending a message.
TabSwitcherPanel::KeyWatch TabSwitcherPanel::watch_keys(const TabSwitcherMessages& messages, std::uint64_t session,
                                                        bool control_down, bool shutting_down, Instant now) {
  std::lock_guard lock(mutex_);
  if (!current_ || current_->number != session || current_->finished) return KeyWatch::Stop;
  if (shutting_down) {
    current_.reset();
    return KeyWatch::Stop;
  }
  control_down_ = control_down;
  if (!control_down) {
    // A refused commit leaves the session open and the polling running, so the next look tries
    // again.
    if (messages.act(current_->window, session, ipc::tab_switcher_action::Commit{})) {
      current_->finished = current_->committed = true;
      return KeyWatch::Stop;
    }
    return KeyWatch::Continue;
  }
  // A quick press and release commits before this delay passes, and the panel is not revealed. A
  // refused reveal is tried again at the next poll.
  if (!current_->shown && now - current_->started >= kSwitcherRevealAfter) {
    current_->shown = messages.reveal(current_->window, session);
  }
  return KeyWatch::Continue;
}

bool TabSwitcherPanel::close_shown(const TabSwitcherMessages& messages, std::uint64_t window) {
  std::lock_guard lock(mutex_);
  if (!current_ || current_->window != window || !current_->shown || current_->finished) return false;
  return act_locked(messages, current_->number, ipc::tab_switcher_action::Close{});
}

void TabSwitcherPanel::cancel(const TabSwitcherMessages& messages) {
  std::lock_guard lock(mutex_);
  if (current_) static_cast<void>(act_locked(messages, current_->number, ipc::tab_switcher_action::Cancel{}));
}

// The caller holds mutex_. The Commit given to the check is only an argument for reading the
// session number; nothing is sent by it.
bool TabSwitcherPanel::accept_locked(const TabSwitcherMessages& messages, const ipc::TabSwitcherState& state) {
  const auto number = ipc::tab_switcher_action_check(state.session_id, ipc::tab_switcher_action::Commit{});
  if (!number || !current_ || current_->number != *number || current_->finished) return false;
  if (!state.keyboard || control_down_) return true;
  // Ctrl was let go before the panel could show the state: the selection is taken instead.
  static_cast<void>(act_locked(messages, *number, ipc::tab_switcher_action::Commit{}));
  return false;
}

// A null state means the session ended. on_panel_ is kept apart from current_, so a late end of
// session 4 does not hide a panel that already shows session 5. The surface is called after the
// lock is released.
void TabSwitcherPanel::follow(const TabSwitcherMessages& messages, std::uint64_t window, std::uint64_t session,
                              const ipc::TabSwitcherState* state) {
  bool show = false;
  bool hide = false;
  {
    std::lock_guard lock(mutex_);
    const bool ours = current_ && current_->window == window && current_->number == session;
    if (state == nullptr) {
      // The shell ended the session: the panel puts it away when it is the one shown there.
      if (ours) current_.reset();
      hide = on_panel_ == session;
      if (hide) on_panel_.reset();
    } else if (ours && !current_->finished) {
      show = accept_locked(messages, *state);
      if (show) on_panel_ = session;
    }
  }
  if (show && surface_.show) static_cast<void>(surface_.show(json::write(*state)));
  if (hide && surface_.hide) surface_.hide();
}

// The first look happens inside this call and locks the switcher's mutex, so the caller must not
// hold it. Each timer holds a shared pointer to the watch; on Stop no timer is set and the watch
// is freed. The loop is held by reference and must outlive the watch. An empty control_down counts
// as Ctrl released.
void watch_tab_switcher_keys(platform::UiLoop& loop, std::shared_ptr<TabSwitcherPanel> switcher,
                             TabSwitcherMessages messages, std::uint64_t session, std::function<bool()> control_down,
                             std::function<bool()> shutting_down) {
  struct Watch {
    platform::UiLoop& loop;
    std::shared_ptr<TabSwitcherPanel> switcher;
    TabSwitcherMessages messages;
    std::uint64_t session;
    std::function<bool()> control_down;
    std::function<bool()> shutting_down;
    void look(const std::shared_ptr<Watch>& self) {
      const bool down = control_down && control_down();
      const bool closing = shutting_down && shutting_down();
      if (switcher->watch_keys(messages, session, down, closing, loop.clock().now()) ==
          TabSwitcherPanel::KeyWatch::Stop) {
        return;
      }
      static_cast<void>(loop.start_timer(kSwitcherKeyPoll, [self] { self->look(self); }));
    }
  };
  auto watch = std::make_shared<Watch>(Watch{loop, std::move(switcher), std::move(messages), session,
                                             std::move(control_down), std::move(shutting_down)});
  watch->look(watch);
}

}  // namespace nomvel::desktop
