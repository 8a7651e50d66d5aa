/*
 * Implements the commands behind the launcher panel, the new tab page's search, the tab switcher
 * and the launcher's global shortcut. A command reads its arguments, checks the calling window,
 * and then works through state objects found in the application's manager. LauncherTriggerState
 * owns the registered hotkey, LauncherSession knows what the panel was presented for and which run
 * is pending, and LauncherActions passes work on to the shell. A run first reserves a token in the
 * operation ledger, and each later way out has to release or settle it. launcher_command_wrapper
 * finds the function for a command name.
 */
#include "nomvel/desktop/launcher_commands.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <string>
#include <utility>

#include "nomvel/app/ports/app_store_port.hpp"
#include "nomvel/base/log_line.hpp"
#include "nomvel/core/search/shortcuts.hpp"
#include "nomvel/core/utf8.hpp"
#include "nomvel/core/windows.hpp"
#include "nomvel/core/ulid.hpp"
#include "nomvel/desktop/operation_ledger.hpp"
#include "nomvel/desktop/command_future.hpp"
#include "nomvel/desktop/launcher_window.hpp"
#include "nomvel/ipc/launcher.hpp"
#include "nomvel/json/declare.hpp"

namespace nomvel::desktop {

namespace launcher_trigger {

namespace trigger_host = platform::host;

namespace {

constexpr std::string_view kTriggerModule = "nomvel_desktop_lib::launcher_trigger";

std::string_view shortcut_refusal_text(trigger_host::ShortcutRefusal refusal) {
  return refusal == trigger_host::ShortcutRefusal::Taken ? "the combination is held by another program"
                                                 : "the window system refused it";
}

}  // namespace

NOMVEL_JSON_TYPE(Rejection) {
  // Invalid, NeedsModifier, System and AppCommand come from check_launcher_shortcut before
  // anything is registered. Unavailable is the answer when there is no trigger state or the
  // registration itself failed.
  static const auto& decl =
      json::enumeration<Rejection>(kTriggerModule, "Rejection", " Why a recorded shortcut was not taken.")
          .rename_all(json::Rename::SnakeCase)
          .value(Rejection::Invalid, "Invalid")
          .value(Rejection::NeedsModifier, "NeedsModifier",
                 " Shift alone does not make a key global; it would type a capital.")
          .value(Rejection::System, "System", " The system itself answers to it, such as Spotlight or input sources.")
          .value(Rejection::AppCommand, "AppCommand", " Apps use it for their own commands, such as Redo.")
          .value(Rejection::Unavailable, "Unavailable",
                 " Registration failed, usually because another application holds it.")
          .value(Rejection::Unsupported, "Unsupported", " This platform's shortcut is managed elsewhere.")
          .build();
  return decl;
}

// Sent as a whole whenever the page asks or changes something. LauncherTriggerState::read fills in
// the shortcut, the registered flag and the double tap mode; the other fields keep the defaults of
// the type.
NOMVEL_JSON_TYPE(LauncherTrigger) {
  using T = LauncherTrigger;
  static const auto& decl = json::record<T>(kTriggerModule, "LauncherTrigger")
                                .field("shortcut", &T::shortcut, json::required)
                                .field("default_shortcut", &T::default_shortcut, json::required)
                                .field("registered", &T::registered, json::required,
                                       " The shortcut is registered and will open the launcher.")
                                .field("editable", &T::editable, json::required)
                                .field("double_tap", &T::double_tap, json::required)
                                .field("double_tap_supported", &T::double_tap_supported, json::required)
                                .field("accessibility", &T::accessibility, json::required,
                                       " Double tap needs Accessibility permission to observe modifier keys\n"
                                       " while another application is in front.")
                                .build();
  return decl;
}

namespace trigger_change {
// Both outcomes carry the trigger as it stands after the attempt, so the page can redraw itself
// without asking again.
NOMVEL_JSON_TYPE(TriggerChange) {
  static const auto& decl =
      json::tagged_union<TriggerChange>(kTriggerModule, "TriggerChange", {}, json::Tagging::internal("type"))
          .rename_all(json::Rename::SnakeCase)
          .variant<Applied>("Applied", {}, json::fields<Applied>().field("trigger", &Applied::trigger, json::required))
          .variant<Rejected>("Rejected", {},
                             json::fields<Rejected>()
                                 .field("reason", &Rejected::reason, json::required)
                                 .field("trigger", &Rejected::trigger, json::required))
          .build();
  return decl;
}
}  // namespace trigger_change

// Tells whether a key combined with Control, or with Control and Shift, is left to applications.
// The listed editing and navigation keys and F1 to F20 are free: "F5" gives false, while "F21",
// "F0", a bare "F" and a letter key give true.
bool is_app_command_key(std::string_view code) {
  static constexpr std::array<std::string_view, 14> kFreeKeys{
      "Backspace", "Enter", "Space",   "Tab",       "Delete",    "End",       "Home",
      "PageDown",  "PageUp", "ArrowUp", "ArrowDown", "ArrowLeft", "ArrowRight", "Escape"};
  if (std::ranges::find(kFreeKeys, code) != kFreeKeys.end()) return false;
  // F1 to F20; the host spells function keys "F" and their number without a leading zero.
  if (code.size() >= 2 && code.size() <= 3 && code[0] == 'F') {
    int number = 0;
    for (const char c : code.substr(1)) {
      if (c < '0' || c > '9') return true;
      number = number * 10 + (c - '0');
    }
    return number < 1 || number > 20;
  }
  return true;
}

// Returns the parsed accelerator, or the first reason against it. The modifier sets are compared
// exactly, so Control with Alt and Shift matches none of the branches and is accepted with any key
// that parses, whereas Control alone with a letter is refused as an application's command.
std::expected<trigger_host::Accelerator, Rejection> check_launcher_shortcut(std::string_view text) {
  if (text.empty() || text.size() > kMaxLauncherShortcutBytes) return std::unexpected(Rejection::Invalid);
  const auto parsed = trigger_host::parse_accelerator(text);
  if (!parsed) return std::unexpected(Rejection::Invalid);
  const std::uint8_t modifiers = parsed->modifiers;
  const std::string_view key = parsed->code;
  constexpr std::uint8_t kControlShift = trigger_host::kShortcutControl | trigger_host::kShortcutShift;
  constexpr std::uint8_t kControlAlt = trigger_host::kShortcutControl | trigger_host::kShortcutAlt;
  // Covers Shift alone as well as no modifier at all; either would take a plain key away from
  // typing everywhere.
  if ((modifiers & (trigger_host::kShortcutAlt | trigger_host::kShortcutControl | trigger_host::kShortcutSuper)) == 0) {
    return std::unexpected(Rejection::NeedsModifier);
  }
  // Tested before the exact comparisons, so Super is refused in any mixture with other modifiers.
  if ((modifiers & trigger_host::kShortcutSuper) != 0) return std::unexpected(Rejection::System);
  if (modifiers == kControlShift) {
    if (key == "Escape") return std::unexpected(Rejection::System);
    if (is_app_command_key(key)) return std::unexpected(Rejection::AppCommand);
  } else if (modifiers == kControlAlt) {
    if (key == "Delete") return std::unexpected(Rejection::System);
  } else if (modifiers == trigger_host::kShortcutAlt) {
    // Window managers commonly use these with Alt: the window menu, switching windows and closing
    // one.
    if (key == "Space" || key == "Tab" || key == "F4") return std::unexpected(Rejection::System);
  } else if (modifiers == trigger_host::kShortcutControl) {
    if (is_app_command_key(key)) return std::unexpected(Rejection::AppCommand);
  }
  return *parsed;
}

// Only stores its arguments; nothing is registered until install runs. The shortcuts object may be
// null, in which case registering fails with a log line.
LauncherTriggerState::LauncherTriggerState(std::shared_ptr<trigger_host::GlobalShortcuts> shortcuts,
                                           std::function<void()> on_pressed, std::string shortcut)
    : shortcuts_(std::move(shortcuts)), on_pressed_(std::move(on_pressed)), shortcut_(std::move(shortcut)) {}

LauncherTrigger LauncherTriggerState::read() const {
  std::lock_guard lock(mutex_);
  LauncherTrigger trigger;
  trigger.shortcut = shortcut_;
  // Reads as registered during recording too, although the hotkey is released then, so the page
  // does not show a failure while it waits for keys.
  trigger.registered = registration_.has_value() || recording_;
  trigger.double_tap = double_tap_;
  return trigger;
}

// Callers let go of mutex_ first, so a slow window system does not hold up read(). The accelerator
// is returned together with the id because replace_shortcut and record need it to register the
// same keys again.
std::optional<LauncherTriggerState::Registration> LauncherTriggerState::register_hotkey(
    const trigger_host::Accelerator& accelerator) {
  if (!shortcuts_) {
    base::write_log_line(std::string(kLauncherShortcutUnavailable) + "no window system");
    return std::nullopt;
  }
  const auto id = shortcuts_->register_shortcut(accelerator, on_pressed_);
  if (!id) {
    base::write_log_line(std::string(kLauncherShortcutUnavailable) + std::string(shortcut_refusal_text(id.error())));
    return std::nullopt;
  }
  return Registration{accelerator, *id};
}

void LauncherTriggerState::unregister_hotkey(const std::optional<Registration>& registration) {
  if (registration && shortcuts_) shortcuts_->unregister_shortcut(registration->id);
}

// Meant for startup: once a hotkey is held or recording is under way it changes nothing and only
// reports whether a registration exists. The result tells whether a hotkey is now held, not
// whether it is the requested one.
bool LauncherTriggerState::install(std::string text, DoubleTap mode) {
  {
    std::lock_guard lock(mutex_);
    if (registration_ || recording_) return registration_.has_value();
  }
  auto accelerator = trigger_host::parse_accelerator(text);
  // The default steps in only for a text that does not parse. A valid shortcut that the window
  // system refuses is not replaced by it, and the launcher then has no hotkey.
  if (!accelerator) accelerator = trigger_host::parse_accelerator(kDefaultLauncherShortcut);
  auto registration = accelerator ? register_hotkey(*accelerator) : std::nullopt;
  std::lock_guard lock(mutex_);
  // The requested text is kept even if the default was registered or nothing was, so the page
  // shows what is saved.
  shortcut_ = std::move(text);
  double_tap_ = mode;
  registration_ = std::move(registration);
  return registration_.has_value();
}

void LauncherTriggerState::set_double_tap(DoubleTap mode) {
  // Changes the mode in memory only; launcher_set_double_tap saves it separately.
  std::lock_guard lock(mutex_);
  double_tap_ = mode;
}

// Gives up the old hotkey before asking for the new one, since the same combination chosen again
// would otherwise collide with the program's own registration. Success stores the text and the
// registration together. On failure the text stays and the old hotkey is registered again. Either
// way recording is over.
bool LauncherTriggerState::replace_shortcut(std::string_view text, const trigger_host::Accelerator& accelerator) {
  std::optional<Registration> previous;
  {
    std::lock_guard lock(mutex_);
    recording_ = false;
    previous = std::exchange(registration_, std::nullopt);
  }
  unregister_hotkey(previous);
  auto registration = register_hotkey(accelerator);
  if (registration) {
    std::lock_guard lock(mutex_);
    shortcut_ = std::string(text);
    registration_ = std::move(registration);
    return true;
  }
  std::optional<Registration> restored;
  // This can fail as well, if another program took the combination in between; registration_ is
  // then empty and read() reports the trigger as not registered.
  if (previous) restored = register_hotkey(previous->accelerator);
  std::lock_guard lock(mutex_);
  registration_ = std::move(restored);
  return false;
}

// Start and stop of recording a new shortcut. Starting releases the hotkey, so that pressing the
// current combination reaches the page instead of opening the launcher; stopping registers the
// stored text again.
void LauncherTriggerState::record(bool active) {
  std::optional<Registration> taken;
  std::string text;
  {
    std::lock_guard lock(mutex_);
    // A repeated start or stop must do nothing: a second start would take out the registration
    // kept for the way back.
    if (active == recording_) return;
    recording_ = active;
    taken = std::exchange(registration_, std::nullopt);
    text = shortcut_;
  }
  if (active) {
    unregister_hotkey(taken);
    std::lock_guard lock(mutex_);
    // Kept while recording so that the trigger still reads as registered; its id is released.
    registration_ = std::move(taken);
    return;
  }
  // The text is parsed afresh instead of reusing the kept registration, because the text is what
  // the page shows as the shortcut.
  const auto accelerator = trigger_host::parse_accelerator(text);
  auto registration = accelerator ? register_hotkey(*accelerator) : std::nullopt;
  // A saved text that never parsed would otherwise leave the launcher without its working shortcut until restart.
  if (!registration && taken) registration = register_hotkey(taken->accelerator);
  std::lock_guard lock(mutex_);
  registration_ = std::move(registration);
}

// Without a state the page still gets an answer, a trigger with its default values, which it can
// show like any other.
LauncherTrigger read_launcher_trigger(const LauncherTriggerState* state) {
  return state ? state->read() : LauncherTrigger{};
}

// Picks the shortcut text in a fixed order: the saved setting, then the caller's fallback, then
// the built-in default. The text is not checked here, since install deals with one that does not
// parse.
bool install_launcher_trigger(LauncherTriggerState& state, app::AppStorePort* store,
                              std::optional<std::string_view> fallback) {
  const auto read = [store](std::string_view key) -> std::optional<std::string> {
    auto value = store ? store->read_application_setting(key) : std::nullopt;
    // An empty saved text counts as not set, so it cannot hide the fallback.
    if (value && value->empty()) return std::nullopt;
    return value;
  };
  std::string text = read(kLauncherShortcutSetting).value_or(std::string(fallback.value_or(kDefaultLauncherShortcut)));
  const auto tap = read(kLauncherDoubleTapSetting);
  // A missing or unknown text gives Off, so double tap works only after a recognised choice was
  // saved.
  const DoubleTap mode = tap == "command" ? DoubleTap::Command : tap == "option" ? DoubleTap::Option : DoubleTap::Off;
  return state.install(std::move(text), mode);
}

}  // namespace launcher_trigger

// Accepts the session text that newtab_search_context builds: the prefix, a ULID, a colon and a
// decimal number, as in prefix, tab id, ":7". Only the form and the sizes are checked; whether the
// tab or the profile exists is not looked up here.
bool is_newtab_search_context(const ipc::SearchContext& context) {
  std::string_view session = context.session_id;
  if (!session.starts_with(ipc::kNewTabSessionPrefix)) return false;
  session.remove_prefix(ipc::kNewTabSessionPrefix.size());
  // The length is tested first, so that reading the character at the colon's place stays inside
  // the text.
  if (session.size() <= core::kUlidTextLength || session[core::kUlidTextLength] != ':') return false;
  if (!core::parse_lenient_ulid(session.substr(0, core::kUlidTextLength))) return false;
  const std::string_view digits = session.substr(core::kUlidTextLength + 1);
  if (digits.size() > kMaxNewTabContextDigits) return false;
  if (!std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; })) return false;
  // newtab_search_context hands out an empty request id, so the page must put in its own before
  // searching. The window, profile and space ids may be empty and are only limited in size.
  return !context.request_id.empty() && context.request_id.size() <= kMaxSearchContextTextBytes &&
         context.window_id.size() <= kMaxSearchContextTextBytes &&
         context.profile_id.size() <= kMaxSearchContextTextBytes &&
         context.space_id.size() <= kMaxSearchContextTextBytes;
}

// Allows ASCII letters, digits and hyphens, tested by range so that the locale plays no part.
// launcher_edit applies the same rule to tab ids.
bool is_search_request_id(std::string_view id) {
  if (id.empty() || id.size() > kMaxSearchRequestIdBytes) return false;
  return std::ranges::all_of(id, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
  });
}

// Each kind of action has its own test: a note needs a canonical ULID, tabs and addresses only a
// bounded length, and a command must also exist in the keyboard table.
bool search_action_is_valid(const ipc::SearchAction& action) {
  namespace a = ipc::search_action;
  if (const auto* note = std::get_if<a::OpenNote>(&action)) return core::parse_canonical_ulid(note->id).has_value();
  if (const auto* tab = std::get_if<a::ActivateTab>(&action)) return tab->id.size() <= kMaxActivateTabBytes;
  if (const auto* url = std::get_if<a::OpenUrl>(&action)) return url->url.size() <= kMaxOpenUrlBytes;
  // Whatever is left must be a RunCommand, since std::get throws for another alternative. A new
  // kind of action needs its own branch above this line.
  const auto& command = std::get<a::RunCommand>(action);
  return command.id.size() <= kMaxRunCommandBytes && core::find_keyboard_command(command.id) != nullptr;
}

// Starts a presentation with a clean slate: a search marker or run left from the previous one
// would block the new panel. The count of runs continues.
void LauncherSession::present(Presentation presentation) {
  std::lock_guard lock(mutex_);
  presented_ = std::move(presentation);
  pending_search_.reset();
  pending_operation_.reset();
  first_run_ = true;
}

// After this no request passes check_locked until the next present, so late calls from a closed
// panel are refused.
void LauncherSession::end_presentation() {
  std::lock_guard lock(mutex_);
  presented_.reset();
  pending_search_.reset();
  pending_operation_.reset();
}

// While a marker is set, check_locked refuses both searches and runs; passing no value lifts that.
void LauncherSession::set_pending_search(std::optional<std::string> marker) {
  std::lock_guard lock(mutex_);
  pending_search_ = std::move(marker);
}

// The caller must hold mutex_. The context is built from the presentation itself, and the request
// id is the only part the page supplies, so a page cannot search in the name of another window,
// profile or space.
std::optional<ipc::SearchContext> LauncherSession::check_locked(std::string_view request_id) const {
  if (!is_search_request_id(request_id) || !presented_ || pending_search_) return std::nullopt;
  // The session text the panel's state shows, so that results are matched to the session the panel shows.
  return ipc::SearchContext{presented_->window_id, ipc::panel_counter_text(presented_->generation),
                            std::string(request_id), presented_->profile_id, presented_->space_id};
}

std::optional<ipc::SearchContext> LauncherSession::check_launcher_search_request(std::string_view request_id) const {
  std::lock_guard lock(mutex_);
  return check_locked(request_id);
}

// Claims the session for one run. The context sent by the page must equal the current one in all
// its parts, which turns away results of an earlier presentation, and no other run may be pending.
// A refusal leaves the state as it was.
bool LauncherSession::begin_run(const ipc::SearchContext& context, LauncherPendingOperation operation) {
  std::lock_guard lock(mutex_);
  const auto current = check_locked(context.request_id);
  if (!current || *current != context || pending_operation_) return false;
  // Counts presentations in which something was run, not single runs: a second run in the same
  // presentation adds nothing. At the maximum the counter stays put instead of wrapping to zero.
  if (first_run_) {
    first_run_ = false;
    if (runs_ != std::numeric_limits<std::uint64_t>::max()) ++runs_;
  }
  pending_operation_ = std::move(operation);
  return true;
}

void LauncherSession::clear_pending_operation(std::string_view token) {
  std::lock_guard lock(mutex_);
  // The token has to match, so that the late end of an older run does not clear a newer one.
  if (pending_operation_ && pending_operation_->token == token) pending_operation_.reset();
}

std::optional<LauncherPendingOperation> LauncherSession::pending_operation() const {
  std::lock_guard lock(mutex_);
  return pending_operation_;
}

std::optional<std::string> LauncherSession::pending_search() const {
  std::lock_guard lock(mutex_);
  return pending_search_;
}

std::uint64_t LauncherSession::runs() const {
  std::lock_guard lock(mutex_);
  return runs_;
}

// Returns false once the limit is reached and does not store the edit; the edits already waiting
// are kept.
bool WaitingLauncherEdits::hold(Edit edit) {
  std::lock_guard lock(mutex_);
  if (edits_.size() >= kMaxWaitingLauncherEdits) return false;
  edits_.push_back(std::move(edit));
  return true;
}

std::vector<WaitingLauncherEdits::Edit> WaitingLauncherEdits::take() {
  std::lock_guard lock(mutex_);
  // Taking the list and emptying it happen under one lock, so an edit is handed out once, in the
  // order of arrival, even if another thread adds one meanwhile.
  return std::exchange(edits_, {});
}

void NewTabSearchState::set(std::optional<Scope> scope) {
  // Clearing the scope makes newtab_search_context answer empty, so new tab pages get no context
  // until one is set again.
  std::lock_guard lock(mutex_);
  scope_ = std::move(scope);
}

std::optional<NewTabSearchState::Scope> NewTabSearchState::scope() const {
  std::lock_guard lock(mutex_);
  return scope_;
}

namespace {

// The trigger state when one is installed; its absence is an answer of its own, not a failure.
launcher_trigger::LauncherTriggerState* launcher_trigger_state(const CommandCall& call) {
  const auto& manager = call.context.app().manager;
  // The returned pointer does not own the state; it is good for as long as the manager holds it.
  return manager ? manager->state.try_state<launcher_trigger::LauncherTriggerState>().get() : nullptr;
}

// A failed write is not the front-end's concern: the trigger in memory holds either way.
void save_launcher_setting(const CommandCall& call, std::string_view key, std::string_view value) {
  const auto& manager = call.context.app().manager;
  const auto store = manager ? manager->state.try_state<app::AppStorePort>() : nullptr;
  if (store) static_cast<void>(store->write_application_setting(key, value));
}

void launcher_trigger_command(const CommandCall& call) {
  if (!admit_command_caller(call, InvokeCallerSet::BrowserWindows)) return;
  answer_command(call, launcher_trigger::read_launcher_trigger(launcher_trigger_state(call)));
}

// Checks the text, registers it and only then saves it, so a combination that was refused never
// reaches the settings and cannot come back at the next start.
void launcher_set_shortcut(const CommandCall& call) {
  using launcher_trigger::Rejection;
  using launcher_trigger::TriggerChange;
  namespace change = launcher_trigger::trigger_change;
  const auto accelerator = command_argument<std::string>(call, 0);
  if (!accelerator) return;
  if (!admit_command_caller(call, InvokeCallerSet::BrowserWindows)) return;
  launcher_trigger::LauncherTriggerState* state = launcher_trigger_state(call);
  // Reads the trigger at the time of the answer, after any attempt, so the page is shown the
  // shortcut that was put back and not the one it asked for.
  const auto rejected = [&](Rejection reason) {
    answer_command(call, TriggerChange{change::Rejected{reason, launcher_trigger::read_launcher_trigger(state)}});
  };
  const auto checked = launcher_trigger::check_launcher_shortcut(*accelerator);
  if (!checked) return rejected(checked.error());
  if (!state || !state->replace_shortcut(*accelerator, *checked)) return rejected(Rejection::Unavailable);
  save_launcher_setting(call, launcher_trigger::kLauncherShortcutSetting, *accelerator);
  answer_command(call, TriggerChange{change::Applied{state->read()}});
}

void launcher_record_shortcut(const CommandCall& call) {
  const auto active = command_argument<bool>(call, 0);
  if (!active) return;
  if (!admit_command_caller(call, InvokeCallerSet::BrowserWindows)) return;
  // Without a trigger state there is nothing to release, and the page still gets its null answer.
  if (launcher_trigger::LauncherTriggerState* state = launcher_trigger_state(call)) state->record(*active);
  call.resolver.resolve("null");
}

void launcher_set_double_tap(const CommandCall& call) {
  const auto mode = command_argument<launcher_trigger::DoubleTap>(call, 0);
  if (!mode) return;
  if (!admit_command_caller(call, InvokeCallerSet::BrowserWindows)) return;
  launcher_trigger::LauncherTriggerState* state = launcher_trigger_state(call);
  if (state) state->set_double_tap(*mode);
  // The setting holds the mode's own text, as the front-end writes it.
  std::string text = json::write(*mode);
  save_launcher_setting(call, launcher_trigger::kLauncherDoubleTapSetting, text.substr(1, text.size() - 2));
  answer_command(call, launcher_trigger::read_launcher_trigger(state));
}

// Nothing on this platform opens the system's accessibility settings for the double tap.
void launcher_open_accessibility(const CommandCall& call) {
  if (!admit_command_caller(call, InvokeCallerSet::BrowserWindows)) return;
  call.resolver.resolve("null");
}

void search_shortcut_defaults(const CommandCall& call) {
  if (!admit_command_caller(call, InvokeCallerSet::PanelOrBrowserWindows)) return;
  answer_command(call, core::search::shortcuts::builtin_search_shortcuts());
}

// Null when there is no manager or the state was never installed, so callers test the result
// before use. The shared pointer keeps the state alive for the rest of the command.
template <class T>
std::shared_ptr<T> launcher_state_of(const CommandCall& call) {
  const auto& manager = call.context.app().manager;
  return manager ? manager->state.try_state<T>() : nullptr;
}

// A new operation token reserved in the ledger for the caller's window; none when the counter is exhausted or the
// ledger refuses.
std::optional<std::string> admit_launcher_token(const CommandCall& call, PendingOperationLedger& ledger,
                                                std::uint64_t window) {
  // The token is minted before the ledger is asked, so a refusal uses up a number. That does no
  // harm, because tokens only have to differ from each other.
  const auto minted = command_token_counter(call).mint();
  if (!minted) return std::nullopt;
  std::string token = ipc::operation_id_text(*minted);
  if (!admit_operation_token(ledger, token, window, call.context.label())) return std::nullopt;
  return token;
}

// Answers true once the query is on its way; the results do not come with this answer. An overlong
// query, a request that does not fit the current session and a query the shell did not take all
// answer false, and the last two are logged too.
void launcher_search(const CommandCall& call) {
  const auto query = command_argument<std::string>(call, 0);
  if (!query) return;
  const auto request_id = command_argument<std::string>(call, 1);
  if (!request_id) return;
  if (!admit_command_caller(call, InvokeCallerSet::PanelOnly)) return;
  if (query->size() > kMaxSearchQueryBytes) return answer_command(call, false);
  const auto session = launcher_state_of<LauncherSession>(call);
  // The context comes from the session and not from the page, so the results carry the ids of the
  // presentation that is really showing.
  const auto context = session ? session->check_launcher_search_request(*request_id) : std::nullopt;
  if (!context) {
    base::write_log_line(std::string(ipc::kLauncherSearchOutsideSession));
    return answer_command(call, false);
  }
  const auto actions = launcher_state_of<LauncherActions>(call);
  const std::uint64_t window = invoking_window_of_call(call);
  if (!actions || !actions->send_search(window, *context, *query)) {
    base::write_log_line(std::string(ipc::kLauncherSearchQueueFull));
    return answer_command(call, false);
  }
  // Providers are asked only after the shell has taken the query; otherwise they could answer a
  // search the page was told had failed.
  actions->list_search_providers(window, *query, *context);
  answer_command(call, true);
}

// Runs the chosen result. The order matters: validate the action, reserve a token, claim the
// session with it, and only then act. Notes, tabs and addresses go to the shell under that token,
// and the run stays pending after a successful hand-over. A keyboard command is run directly and
// answers with its own admission, so the token is given back at once.
void launcher_run(const CommandCall& call) {
  const auto action = command_argument<ipc::SearchAction>(call, 0);
  if (!action) return;
  const auto context = command_argument<ipc::SearchContext>(call, 1);
  if (!context) return;
  const auto background = command_argument<bool>(call, 2);
  if (!background) return;
  if (!admit_command_caller(call, InvokeCallerSet::PanelOnly)) return;
  if (!search_action_is_valid(*action)) return answer_empty(call);
  const auto session = launcher_state_of<LauncherSession>(call);
  const auto actions = launcher_state_of<LauncherActions>(call);
  PendingOperationLedger* ledger = command_ledger(call);
  const std::uint64_t window = invoking_window_of_call(call);
  // The window is needed as owner of the token, so a call whose window is unknown, given as 0,
  // ends before anything is reserved.
  if (!session || !actions || !ledger || window == 0) return answer_empty(call);
  const auto token = admit_launcher_token(call, *ledger, window);
  if (!token) return answer_empty(call);
  const bool opens_url = std::holds_alternative<ipc::search_action::OpenUrl>(*action);
  // The background wish counts only for addresses; for other actions it is stored as false,
  // whatever the page sent.
  if (!session->begin_run(*context, LauncherPendingOperation{*token, *background && opens_url})) {
    // The session refused the run after the token was reserved, so it has to be given back here or
    // it would go on taking up room in the ledger.
    release_operation_token(*ledger, *token);
    return answer_empty(call);
  }
  // The error of an earlier run is removed before the new state is posted, so the panel does not
  // show it beside the run that is just starting.
  if (const auto launcher = launcher_state_of<LauncherWindow>(call)) launcher->clear_run_error();
  static_cast<void>(actions->post_launcher_state());
  const auto* command = std::get_if<ipc::search_action::RunCommand>(&*action);
  if (command == nullptr) {
    const bool sent = actions->submit_launcher_action(window, *token, *context, session->pending_search(), *action,
                                                      *background && opens_url);
    // Nothing will report on an action that was not sent, so the pending run is cleared here; left
    // in place it would make begin_run refuse further runs in this presentation.
    if (!sent) session->clear_pending_operation(*token);
    return answer_command(call, settle_shell_submission(*ledger, *token, sent));
  }
  const LauncherCommandOutcome outcome = actions->run_launcher_action(window, command->id);
  // The minted token stands for nothing the shell will report in any case: a command handed on reports under its
  // own admission, so keeping the token would hold a room of the ledger and block the launcher's next run for good.
  release_operation_token(*ledger, *token);
  const auto launcher = launcher_state_of<LauncherWindow>(call);
  if (outcome.run == LauncherCommandRun::Done) {
    // Its window goes away with the presentation, or the person would be left with a launcher that refuses to search.
    if (launcher) launcher->dismiss();
    // This clears the pending run too, so this branch needs no clear_pending_operation of its own.
    session->end_presentation();
  } else {
    if (launcher && outcome.run == LauncherCommandRun::HandedOn && outcome.admission.operation_id) {
      // The launcher follows the command under the id of the command's own admission, because the
      // token minted above has already been released.
      launcher->await_command(*outcome.admission.operation_id);
    }
    // A command that was handed on or failed leaves the panel open, so the session must be free
    // for another run.
    session->clear_pending_operation(*token);
  }
  answer_command(call, outcome.admission);
}

// Walks the text one code point at a time and refuses broken UTF-8 and control characters such as
// line breaks. It does not parse the address, so a half-typed one passes.
bool is_launcher_edit_url(std::string_view url) {
  if (url.empty() || url.size() > kMaxLauncherEditUrlBytes) return false;
  std::size_t at = 0;
  while (at < url.size()) {
    const auto decoded = core::utf8::next(url, at);
    if (!decoded || core::utf8::is_control(*decoded)) return false;
  }
  return true;
}

// Opens the launcher for editing the address of a tab. The texts are moved into the call, so they
// must not be used after it; false also means that no launcher actions are installed.
void launcher_edit(const CommandCall& call) {
  auto tab_id = command_argument<std::string>(call, 0);
  if (!tab_id) return;
  auto url = command_argument<std::string>(call, 1);
  if (!url) return;
  if (!admit_command_caller(call, InvokeCallerSet::BrowserWindows)) return;
  if (tab_id->size() > kMaxLauncherEditTabBytes || !is_search_request_id(*tab_id) || !is_launcher_edit_url(*url)) {
    return answer_command(call, false);
  }
  const auto actions = launcher_state_of<LauncherActions>(call);
  answer_command(call, actions && actions->present_launcher_edit(std::move(*tab_id), std::move(*url)));
}

// Process-wide, advanced by compare-and-swap; at its maximum it refuses. Counts from 0.
std::optional<std::uint64_t> next_newtab_context_number() {
  static OperationTokenCounter counter(0);
  return counter.mint();
}

// Gives a new tab page the context for its searches. The number makes each context's session text
// different, so reloading the same tab starts a new session. It is drawn before the scope is
// looked up, so a call without a scope leaves a gap in the numbering.
void newtab_search_context(const CommandCall& call) {
  const auto tab_id = command_argument<std::string>(call, 0);
  if (!tab_id) return;
  if (!admit_command_caller(call, InvokeCallerSet::BrowserWindows)) return;
  if (!core::parse_lenient_ulid(*tab_id)) return answer_empty(call);
  const auto number = next_newtab_context_number();
  if (!number) return answer_empty(call);
  const auto state = launcher_state_of<NewTabSearchState>(call);
  const auto scope = state ? state->scope() : std::nullopt;
  if (!scope) return answer_empty(call);
  answer_command(call, ipc::SearchContext{scope->window_id,
                                          std::string(ipc::kNewTabSessionPrefix) + *tab_id + ":" +
                                              std::to_string(*number),
                                          "", scope->profile_id, scope->space_id});
}

// Unlike the panel, the page keeps its context and sends it with the query, so the context is
// checked for its form and not against a LauncherSession.
void newtab_search(const CommandCall& call) {
  const auto query = command_argument<std::string>(call, 0);
  if (!query) return;
  const auto context = command_argument<ipc::SearchContext>(call, 1);
  if (!context) return;
  if (!admit_command_caller(call, InvokeCallerSet::BrowserWindows)) return;
  if (query->size() > kMaxSearchQueryBytes || !is_newtab_search_context(*context)) return answer_command(call, false);
  const auto actions = launcher_state_of<LauncherActions>(call);
  const std::uint64_t window = invoking_window_of_call(call);
  if (!actions || !actions->send_search(window, *context, *query)) return answer_command(call, false);
  actions->list_search_providers(window, *query, *context);
  answer_command(call, true);
}

void newtab_cancel(const CommandCall& call) {
  const auto context = command_argument<ipc::SearchContext>(call, 0);
  if (!context) return;
  if (!admit_command_caller(call, InvokeCallerSet::BrowserWindows)) return;
  if (!is_newtab_search_context(*context)) return answer_command(call, false);
  const auto actions = launcher_state_of<LauncherActions>(call);
  if (!actions) return answer_command(call, false);
  // Provider searches are stopped first, and this happens even if the shell does not take the
  // message that follows; the answer reports on that message only. Both go by the session id, so
  // the request id plays no part in what is cancelled.
  actions->cancel_provider_search(context->session_id);
  answer_command(call, actions->send_cancel_search(invoking_window_of_call(call), context->session_id));
}

// The shorter relative of launcher_run: there is no panel session to claim, so several runs may be
// under way at once. Commands are submitted under the token like other actions instead of being
// run directly.
void newtab_run(const CommandCall& call) {
  const auto action = command_argument<ipc::SearchAction>(call, 0);
  if (!action) return;
  const auto context = command_argument<ipc::SearchContext>(call, 1);
  if (!context) return;
  if (!admit_command_caller(call, InvokeCallerSet::BrowserWindows)) return;
  if (!is_newtab_search_context(*context) || !search_action_is_valid(*action)) return answer_empty(call);
  const auto actions = launcher_state_of<LauncherActions>(call);
  PendingOperationLedger* ledger = command_ledger(call);
  const std::uint64_t window = invoking_window_of_call(call);
  if (!actions || !ledger) return answer_empty(call);
  const auto token = admit_launcher_token(call, *ledger, window);
  if (!token) return answer_empty(call);
  const bool sent = actions->submit_launcher_action(window, *token, *context, std::nullopt, *action, false);
  // Settling ties the answer to whether the action was sent, so the token needs no separate
  // release here.
  answer_command(call, settle_shell_submission(*ledger, *token, sent));
}

void tab_switcher_open(const CommandCall& call) {
  if (!admit_command_caller(call, InvokeCallerSet::BrowserWindows)) return;
  // Once commands are closed the switcher is not opened, and the caller gets a plain false.
  if (commands_closed(call.context)) return answer_command(call, false);
  // The window is looked up by the caller's label, so the switcher steps in the window that asked
  // for it.
  const auto window = browser_window_for_label(command_policy(call).windows.get(), call.context.label());
  const auto actions = launcher_state_of<LauncherActions>(call);
  answer_command(call, window && actions && actions->step_tab_switcher(*window));
}

void tab_switcher_action(const CommandCall& call) {
  const auto session_id = command_argument<std::string>(call, 0);
  if (!session_id) return;
  const auto intent = command_argument<ipc::TabSwitcherAction>(call, 1);
  if (!intent) return;
  if (!admit_command_caller(call, InvokeCallerSet::PanelOnly)) return;
  // The check takes the session text together with the action and yields the session to act on; if
  // the two do not pass, nothing is applied.
  const auto session = ipc::tab_switcher_action_check(*session_id, *intent);
  if (!session) return answer_command(call, false);
  const auto actions = launcher_state_of<LauncherActions>(call);
  answer_command(call, actions && actions->apply_tab_switcher_action(*session, *intent));
}

struct LauncherWrapper {
  std::string_view name;
  CommandWrapper wrapper;
};
// A command can be reached only through its row here. The size is written out, so it must grow
// with the table: too small a number does not compile, and too large a one would leave rows with
// an empty name and a null function.
constexpr std::array<LauncherWrapper, 15> kLauncherWrappers{{
    {"launcher_trigger", &launcher_trigger_command},
    {"launcher_set_shortcut", &launcher_set_shortcut},
    {"launcher_record_shortcut", &launcher_record_shortcut},
    {"launcher_set_double_tap", &launcher_set_double_tap},
    {"launcher_open_accessibility", &launcher_open_accessibility},
    {"search_shortcut_defaults", &search_shortcut_defaults},
    {"launcher_search", &launcher_search},
    {"launcher_run", &launcher_run},
    {"launcher_edit", &launcher_edit},
    {"newtab_search_context", &newtab_search_context},
    {"newtab_search", &newtab_search},
    {"newtab_cancel", &newtab_cancel},
    {"newtab_run", &newtab_run},
    {"tab_switcher_open", &tab_switcher_open},
    {"tab_switcher_action", &tab_switcher_action},
}};

}  // namespace

// Compares the names one after another, which is enough for a table this short. Null means that
// the name belongs to none of these commands, so the caller must test the result before calling
// it.
CommandWrapper launcher_command_wrapper(std::string_view name) {
  const auto built = std::ranges::find(kLauncherWrappers, name, &LauncherWrapper::name);
  return built == kLauncherWrappers.end() ? nullptr : built->wrapper;
}

}  // namespace nomvel::desktop
