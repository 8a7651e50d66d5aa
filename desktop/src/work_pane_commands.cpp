// The Work pane commands (show, move, hide), the two questions of the Work side (is Work running, cancel a pending
// connection sign-in) and the overlay panel's commands (ready, layout, intents, hide).

#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <utility>
#include <variant>

#include "nomvel/app/shell/chrome_command_messages.hpp"
#include "nomvel/core/ids.hpp"
#include "nomvel/core/ulid.hpp"
#include "nomvel/desktop/chrome_commands.hpp"
#include "nomvel/desktop/command_future.hpp"
#include "nomvel/desktop/operation_ledger.hpp"
#include "nomvel/desktop/startup.hpp"
#include "nomvel/desktop/window_reveal.hpp"
#include "nomvel/ipc/call_checks.hpp"

namespace nomvel::desktop {

namespace {

// Null when the application has no manager. It answers nothing to the front-end, so each command
// decides what a missing service means for it.
template <class T>
std::shared_ptr<T> pane_state(const platform::host::InvokeContext& context) {
  const auto manager = context.app().manager;
  return manager ? manager->state.try_state<T>() : nullptr;
}

app::PaneRect pane_rect_of(const ipc::WorkPaneRect& rect) { return {rect.x, rect.y, rect.width, rect.height}; }

// Answers the call with what the submission returned, so a command that ends here must not answer
// a second time.
void queue_pane_operation(const CommandCall& call, const app::ShellActorHandle& shell, app::ShellMessage message) {
  answer_command(call, submit_shell_operation(command_ledger(call), shell, std::move(message),
                                              command_token_counter(call), call.context.label()));
}

// Hands `task` to the UI loop; false when no loop took it. The task holds a copy of the calling context, so the
// managed state it reads lives as long as the task.
bool post_panel_task(const CommandCall& call, std::move_only_function<void(const platform::host::InvokeContext&)> task) {
  const auto runner = pane_state<MainThreadRunner>(call.context);
  if (!runner || !runner->post) return false;
  return runner->post([context = call.context, task = std::move(task)]() mutable { task(context); });
}

// Whether a posted panel task may still act: not once shutdown began, and not while the overlay is stopped.
bool panel_task_may_act(const platform::host::InvokeContext& context, OverlayState& overlay) {
  if (commands_closed(context)) return false;
  return overlay.locked([](OverlayState::Fields& fields) { return !fields.stopped; });
}

void work_pane_show(const CommandCall& call) {
  const auto shell = command_window_shell(call);
  if (!shell) return;
  const auto target = command_argument<ipc::WorkPaneTarget>(call, 0);
  if (!target) return;
  const auto rect = command_argument<ipc::WorkPaneRect>(call, 1);
  if (!rect) return;
  if (!admit_command_caller(call, InvokeCallerSet::BrowserWindows)) return;
  const auto checked = check_work_pane_rect(*rect);
  if (!checked || !ipc::work_pane_target_is_valid(*target)) return answer_empty(call);
  if (const auto* url = std::get_if<ipc::work_pane_target::Url>(&*target)) {
    // The text as sent, not its parsed form: the shell loads exactly what the front-end asked for.
    return queue_pane_operation(call, *shell, app::show_work_pane_url_message(url->url, pane_rect_of(*checked)));
  }
  // Only Tab is left once Url has returned. A third kind of target would make this std::get throw,
  // so it needs a branch of its own above.
  const auto tab = core::parse_identifier_text(std::get<ipc::work_pane_target::Tab>(*target).id);
  if (!tab) return answer_empty(call);
  queue_pane_operation(call, *shell, app::show_work_pane_tab_message(core::ids::ItemId(*tab), pane_rect_of(*checked)));
}

// An invalid rectangle is dropped and still gets the same empty answer as one that was sent on, so
// the front-end cannot tell the two apart.
void work_pane_set_rect(const CommandCall& call) {
  const auto shell = command_window_shell(call);
  if (!shell) return;
  const auto rect = command_argument<ipc::WorkPaneRect>(call, 0);
  if (!rect) return;
  const auto generation = command_argument<Unsigned32Argument>(call, 1);
  if (!generation) return;
  if (!admit_command_caller(call, InvokeCallerSet::BrowserWindows)) return;
  if (const auto checked = check_work_pane_rect(*rect)) {
    // Sent at pointer rate and never reported: no token, and the mailbox's answer is not read.
    static_cast<void>(app::try_send_to_shell_actor(
        *shell, app::place_work_pane_message(static_cast<std::uint32_t>(generation->value), pane_rect_of(*checked))));
  }
  answer_empty(call);
}

void work_pane_hide(const CommandCall& call) {
  const auto shell = command_window_shell(call);
  if (!shell) return;
  // Has to come before the hand-overs are ended, or a caller that is refused could still end them.
  if (!admit_command_caller(call, InvokeCallerSet::BrowserWindows)) return;
  // The person hand-overs the pane held end first, whether or not the shell then takes the hide.
  if (const auto work = pane_state<WorkHostState>(call.context)) work->end_active_hand_overs();
  queue_pane_operation(call, *shell, app::ShellMessage(app::chrome_kind::kHideWorkPane));
}

void work_running(const CommandCall& call) {
  if (!read_command_caller(call)) return;
  if (!admit_command_caller(call, InvokeCallerSet::BrowserWindows)) return;
  const auto work = pane_state<WorkHostState>(call.context);
  answer_command(call, work && work->any_work_running());
}

// The Work side's caller check: admitted among the browser windows, and closing once shutdown began.
enum class WorkCallerAdmission : std::uint8_t { Admitted, Closing, Refused };
// Returns a verdict and leaves the answer to the command. The caller check comes first, so Closing
// is only reported for a caller that would otherwise have been admitted.
WorkCallerAdmission admit_work_caller(const CommandCall& call) {
  if (!admit_invoke_caller(command_policy(call), call.context, InvokeCallerSet::BrowserWindows, call.command.name)) {
    return WorkCallerAdmission::Refused;
  }
  return commands_closed(call.context) ? WorkCallerAdmission::Closing : WorkCallerAdmission::Admitted;
}

void work_cancel_connection_sign_in(const CommandCall& call) {
  if (!read_command_caller(call)) return;
  const auto profile = command_argument<std::string>(call, 0);
  if (!profile) return;
  const auto connection = command_argument<std::string>(call, 1);
  if (!connection) return;
  const auto request = command_argument<std::string>(call, 2);
  if (!request) return;
  if (admit_work_caller(call) != WorkCallerAdmission::Admitted) return answer_empty(call);
  // Only its form is checked: the entry is looked up under the text as sent.
  if (!core::parse_canonical_ulid(*profile)) return answer_empty(call);
  answer_command(call, connection_sign_ins().cancel(*profile, *connection, *request));
}

// The answer is empty whether or not the height was taken, and it does not wait for the UI loop.
// While the switcher is up, or for an invalid layout, nothing is posted.
void panel_layout(const CommandCall& call) {
  if (!read_command_caller(call)) return;
  const auto overlay = injected_state<OverlayState>(call, "overlay");
  if (!overlay) return;
  const auto layout = command_argument<ipc::PanelLayout>(call, 0);
  if (!layout) return;
  if (!admit_command_caller(call, InvokeCallerSet::PanelOnly)) return;
  const bool switcher = overlay->locked([](OverlayState::Fields& fields) { return fields.panel.switcher.has_value(); });
  if (!switcher && ipc::panel_layout_is_valid(*layout)) {
    const double height = ipc::panel_height_applied(layout->height);
    static_cast<void>(post_panel_task(call, [overlay, height](const platform::host::InvokeContext& context) {
      if (!panel_task_may_act(context, *overlay)) return;
      // The switcher may have come up since the layout was sent; it keeps its own height then.
      const bool visible = overlay->locked([height](OverlayState::Fields& fields) {
        if (fields.panel.switcher) return false;
        // Height and revision are kept even for a hidden panel; only the resize of the window is
        // left out.
        fields.panel_height = height;
        ++fields.layout_revision;
        return fields.panel.visible;
      });
      if (!visible) return;
      const auto size = overlay->surface().panel_window_size();
      if (!size) return;
      // The layout height is multiplied by the window's scale before the two are compared. A
      // height of 300 at scale 1.5 wants 450: a window at 450.4 is left alone, one at 452 is
      // resized. The threshold keeps rounding differences from causing a resize.
      const double wanted = height * size->scale;
      if (std::fabs(wanted - size->height) >= 1) overlay->surface().resize_panel_window(wanted);
    }));
  }
  answer_empty(call);
}

void panel_ready(const CommandCall& call) {
  if (!read_command_caller(call)) return;
  const auto overlay = injected_state<OverlayState>(call, "overlay");
  if (!overlay) return;
  if (!admit_command_caller(call, InvokeCallerSet::PanelOnly)) return;
  if (const auto recovery = pane_state<RendererRecoveryMarks>(call.context)) {
    recovery->mark_renderer_alive(call.context.label());
  }
  overlay->locked([](OverlayState::Fields& fields) { fields.panel_ready = true; });
  // The panel serves whichever window it is shown for: the message is not scoped to one.
  if (const auto services = pane_state<AppServices>(call.context)) {
    static_cast<void>(app::try_send_to_shell_actor(services->shell, app::ShellMessage(app::chrome_kind::kPanelReady)));
  }
  static_cast<void>(post_panel_task(call, [overlay](const platform::host::InvokeContext& context) {
    if (!panel_task_may_act(context, *overlay)) return;
    // Its document, the first or one reloaded after a crash, is told the panel's appearance before it is shown.
    if (const auto reveal = pane_state<RevealContext>(context); reveal && reveal->services) {
      static_cast<void>(reveal->services->apply_appearance_setting(kPanelWebviewLabel));
    }
    overlay->surface().present_panel();
  }));
  // A copy taken under the lock. The posted task may or may not have run by now, so the answer
  // does not prove that the panel was presented.
  answer_command(call, overlay->locked([](OverlayState::Fields& fields) { return fields.panel; }));
}

// The answer tells whether a UI loop took the task, not whether the intent was applied or found
// room in the queue.
void panel_intent(const CommandCall& call) {
  if (!read_command_caller(call)) return;
  auto intent = command_argument<ipc::PanelIntent>(call, 0);
  if (!intent) return;
  if (!admit_command_caller(call, InvokeCallerSet::PanelOrBrowserWindows)) return;
  answer_command(call, post_panel_task(call, [intent = std::move(*intent)](const platform::host::InvokeContext& context) {
    // panel_task_may_act needs an overlay, which may not exist yet, so only the shutdown half of
    // its check is made here.
    if (commands_closed(context)) return;
    if (const auto overlay = pane_state<OverlayState>(context)) return overlay->surface().apply_panel_intent(intent);
    // Before the overlay exists the intent waits for it, within the queue's bound.
    if (const auto pending = pane_state<PendingPanelIntents>(context)) static_cast<void>(pending->append(intent));
  }));
}

void panel_hide(const CommandCall& call) {
  if (!read_command_caller(call)) return;
  if (!admit_command_caller(call, InvokeCallerSet::PanelOnly)) return;
  // With no overlay there is no panel to dismiss; unlike in panel_intent, nothing is kept for
  // later.
  if (const auto overlay = pane_state<OverlayState>(call.context)) {
    overlay->surface().apply_panel_intent(ipc::panel_intent::Dismiss{});
  }
  answer_empty(call);
}

struct PaneWrapper {
  std::string_view name;
  CommandWrapper wrapper;
};
// The count is part of the type: a tenth entry does not compile until it is raised, and a count
// that is too high leaves an entry with an empty name and a null wrapper.
constexpr std::array<PaneWrapper, 9> kPaneWrappers{{
    {"work_pane_show", &work_pane_show},
    {"work_pane_set_rect", &work_pane_set_rect},
    {"work_pane_hide", &work_pane_hide},
    {"work_running", &work_running},
    {"work_cancel_connection_sign_in", &work_cancel_connection_sign_in},
    {"panel_layout", &panel_layout},
    {"panel_ready", &panel_ready},
    {"panel_intent", &panel_intent},
    {"panel_hide", &panel_hide},
}};

}  // namespace

std::optional<ipc::WorkPaneRect> check_work_pane_rect(const ipc::WorkPaneRect& rect) {
  if (!ipc::work_pane_rect_is_valid(rect)) return std::nullopt;
  return rect;
}

// ---- Sign-in cancellation ----------------------------------------------------------------------------------------

SignInCancellation::Listener::Listener(std::shared_ptr<SignInCancellation> signal) : signal_(std::move(signal)) {
  std::lock_guard lock(signal_->mutex_);
  ++signal_->listeners_;
}

SignInCancellation::Listener::~Listener() {
  // A listener whose pointer was moved away has nothing to count down; lowering the count again
  // would make the registry's cancel believe nobody listens.
  if (!signal_) return;
  std::lock_guard lock(signal_->mutex_);
  --signal_->listeners_;
}

bool SignInCancellation::Listener::cancelled() const {
  std::lock_guard lock(signal_->mutex_);
  return signal_->cancelled_;
}

// Blocks the calling thread. The predicate is checked before sleeping, so a cancellation that came
// first returns at once, and nothing here sets cancelled_ back.
void SignInCancellation::Listener::wait_cancelled() const {
  std::unique_lock lock(signal_->mutex_);
  signal_->changed_.wait(lock, [this] { return signal_->cancelled_; });
}

// The listener shares ownership, so it can go on waiting after the registry has replaced or ended
// the entry.
SignInCancellation::Listener SignInCancellation::listen(const std::shared_ptr<SignInCancellation>& signal) {
  return Listener(signal);
}

std::size_t SignInCancellation::listeners() const {
  std::lock_guard lock(mutex_);
  return listeners_;
}

// Goes up with each cancel(), so a repeated cancellation can be told from the first, though
// cancelled_ is true after both.
std::uint64_t SignInCancellation::version() const {
  std::lock_guard lock(mutex_);
  return version_;
}

void SignInCancellation::cancel() {
  std::vector<std::move_only_function<void()>> wakes;
  {
    std::lock_guard lock(mutex_);
    cancelled_ = true;
    ++version_;
    // Taken out under the lock and run after it, so a wake may call back into this object without
    // blocking on mutex_. The list is left empty, so a second cancel() does not run the same wakes
    // again.
    wakes = std::exchange(wakes_, {});
  }
  changed_.notify_all();
  for (auto& wake : wakes) wake();
}

// The test and the push share one lock, so a wake is neither lost nor run twice: either cancel()
// finds it in the list, or cancelled_ is already set and it runs here at once, on the caller's
// thread.
void SignInCancellation::on_cancel(std::move_only_function<void()> wake) {
  {
    std::lock_guard lock(mutex_);
    if (!cancelled_) {
      wakes_.push_back(std::move(wake));
      return;
    }
  }
  wake();
}

// Keeps one entry per profile and connection. If r1 is pending and r2 is put for the same pair,
// the entry then holds r2 with a fresh signal, r1's signal is cancelled, and a late end() for r1
// leaves r2 alone.
std::shared_ptr<SignInCancellation> ConnectionSignInRegistry::put(std::string profile, std::string connection,
                                                                  std::string request_id) {
  auto signal = std::make_shared<SignInCancellation>();
  std::shared_ptr<SignInCancellation> replaced;
  {
    std::lock_guard lock(mutex_);
    // request_id is copied, not moved, because the replacing branch still needs it when the pair
    // is already there.
    auto [at, inserted] = entries_.try_emplace(std::pair{std::move(profile), std::move(connection)},
                                               Entry{request_id, signal});
    if (!inserted) {
      replaced = std::exchange(at->second.signal, signal);
      at->second.request_id = std::move(request_id);
    }
  }
  // Outside the lock: a waiter woken here may come back to the registry at once.
  if (replaced) replaced->cancel();
  return signal;
}

// Cancels whatever request the pair holds, listened to or not, where cancel() wants the exact
// request and a listener. The entry stays until end() removes it.
bool ConnectionSignInRegistry::cancel_connection(std::string_view profile, std::string_view connection) {
  std::shared_ptr<SignInCancellation> signal;
  {
    std::lock_guard lock(mutex_);
    const auto found = entries_.find(std::pair{std::string(profile), std::string(connection)});
    if (found == entries_.end()) return false;
    signal = found->second.signal;
  }
  signal->cancel();
  return true;
}

void ConnectionSignInRegistry::end(std::string_view profile, std::string_view connection,
                                   std::string_view request_id) {
  std::lock_guard lock(mutex_);
  const auto found = entries_.find(std::pair{std::string(profile), std::string(connection)});
  if (found != entries_.end() && found->second.request_id == request_id) entries_.erase(found);
}

bool ConnectionSignInRegistry::holds(std::string_view profile, std::string_view connection,
                                     std::string_view request_id) {
  std::lock_guard lock(mutex_);
  const auto found = entries_.find(std::pair{std::string(profile), std::string(connection)});
  return found != entries_.end() && found->second.request_id == request_id;
}

bool ConnectionSignInRegistry::cancel(std::string_view profile, std::string_view connection,
                                      std::string_view request_id) {
  std::lock_guard lock(mutex_);
  const auto found = entries_.find(std::pair{std::string(profile), std::string(connection)});
  if (found == entries_.end() || found->second.request_id != request_id) return false;
  // Nobody listening counts as nothing to cancel: the signal stays unset and the answer is false.
  if (found->second.signal->listeners() == 0) return false;
  found->second.signal->cancel();
  return true;
}

// One registry for the whole process, made on first use; concurrent first calls wait for that
// single construction.
ConnectionSignInRegistry& connection_sign_ins() {
  static ConnectionSignInRegistry registry;
  return registry;
}

// ---- Pending panel intents ---------------------------------------------------------------------------------------

void PendingPanelIntents::set_waiter(std::move_only_function<void()> start) {
  std::lock_guard lock(mutex_);
  // A later waiter replaces an earlier one, and each is started at most once, by the next append
  // that finds room.
  waiter_ = std::move(start);
}

bool PendingPanelIntents::append(ipc::PanelIntent intent) {
  std::move_only_function<void()> start;
  {
    std::lock_guard lock(mutex_);
    // A full queue turns the newest intent away and keeps the older ones; the waiter is not
    // started, as nothing was added.
    if (intents_.size() >= kMaxPending) return false;
    intents_.push_back(std::move(intent));
    start = std::exchange(waiter_, nullptr);
  }
  // Run after the lock is released, so the waiter may call take_all at once without blocking on
  // mutex_.
  if (start) start();
  return true;
}

// Leaves the queue empty under one lock, so each intent is handed out once, in the order appended.
std::deque<ipc::PanelIntent> PendingPanelIntents::take_all() {
  std::lock_guard lock(mutex_);
  return std::exchange(intents_, {});
}

// Null for a name outside kPaneWrappers; the match is exact.
CommandWrapper work_pane_command_wrapper(std::string_view name) {
  const auto built = std::ranges::find(kPaneWrappers, name, &PaneWrapper::name);
  return built == kPaneWrappers.end() ? nullptr : built->wrapper;
}

}  // namespace nomvel::desktop
