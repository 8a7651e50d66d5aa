/*
 * Turns tab commands from the front-end into messages for the shell of the calling window. A
 * handler finds the shell, decodes its arguments, checks the caller and the values, and then
 * usually passes the message to queue, which submits it through the operation ledger. Bootstrap,
 * drag-over and find messages skip the ledger and go straight to the shell's mailbox. A helper
 * that returns nothing ends the command, and the handler then adds no second answer.
 * tab_command_wrapper maps a command name to its handler.
 */
#include "nomvel/desktop/tab_commands.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "nomvel/app/shell/dispatch_state.hpp"
#include "nomvel/app/shell/page_requests.hpp"
#include "nomvel/app/shell/tab_windows.hpp"
#include "nomvel/app/shell/tabs.hpp"
#include "nomvel/app/shell/video_windows.hpp"
#include "nomvel/core/ids.hpp"
#include "nomvel/core/downloads.hpp"
#include "nomvel/core/navigation.hpp"
#include "nomvel/core/ulid.hpp"
#include "nomvel/desktop/operation_ledger.hpp"
#include "nomvel/desktop/startup.hpp"
#include "nomvel/ipc/calls.hpp"
#include "nomvel/ipc/sign_in.hpp"
#include "nomvel/ipc/tab.hpp"
#include "nomvel/vault/secret.hpp"

namespace nomvel::desktop {

namespace {

using core::ids::ItemId;

// Checks only the form of the identifier; no lookup is made here, so a result does not mean that
// the tab exists.
std::optional<ItemId> tab_of(const std::string& text) {
  const auto item = core::parse_identifier_text(text);
  if (!item) return std::nullopt;
  return ItemId(*item);
}

// Steps 1 to 4 of a command whose first argument is the tab.
struct TabCall {
  app::ShellActorHandle shell;
  std::string id;
};
// Leaves the identifier as text. Parsing waits until the caller has been admitted, so a malformed
// identifier is not answered ahead of the admission check.
std::optional<TabCall> tab_call(const CommandCall& call) {
  auto shell = command_window_shell(call);
  if (!shell) return std::nullopt;
  auto id = command_argument<std::string>(call, 0);
  if (!id) return std::nullopt;
  return TabCall{std::move(*shell), std::move(*id)};
}

// Steps 5 and 6 for a browser-window command: admission, then the tab's identifier; a refusal is answered here.
std::optional<ItemId> admitted_tab(const CommandCall& call, const std::string& id) {
  // A refusal is already answered inside admit_command_caller. Only the malformed identifier below
  // needs an answer here, and giving one on both paths would answer the call twice.
  if (!admit_command_caller(call, InvokeCallerSet::BrowserWindows)) return std::nullopt;
  auto item = tab_of(id);
  if (!item) answer_empty(call);
  return item;
}

// Queues the message as an operation and answers its admission.
void queue(const CommandCall& call, const app::ShellActorHandle& shell, app::ShellMessage message) {
  // The answer is what submit_shell_operation returns at submission; it does not tell how the
  // shell later carries out the message.
  answer_command(call, submit_shell_operation(command_ledger(call), shell, std::move(message),
                                              command_token_counter(call), call.context.label()));
}

// The commands whose message carries only the tab.
template <std::uint8_t Kind>
void tab_command(const CommandCall& call) {
  // The message kind is a template parameter, so each instantiation is a plain function that fits
  // the wrapper table without carrying any state.
  const auto tab = tab_call(call);
  if (!tab) return;
  const auto item = admitted_tab(call, tab->id);
  if (!item) return;
  queue(call, tab->shell, app::item_command_message(Kind, *item));
}

// The commands whose message carries no payload.
template <std::uint8_t Kind>
void window_command(const CommandCall& call) {
  const auto shell = command_window_shell(call);
  if (!shell) return;
  if (!admit_command_caller(call, InvokeCallerSet::BrowserWindows)) return;
  // The message holds nothing but its kind; the window is implied by the shell it is submitted to.
  queue(call, *shell, app::ShellMessage(Kind));
}

// The tab and a text the shell interprets itself (typed input, a blocked page's address).
template <std::uint8_t Kind>
void tab_text_command(const CommandCall& call) {
  const auto tab = tab_call(call);
  if (!tab) return;
  // Decoded before admission, like the other arguments, so an unreadable text ends the command
  // before the caller is checked.
  auto text = command_argument<std::string>(call, 1);
  if (!text) return;
  if (!admit_command_caller(call, InvokeCallerSet::BrowserWindows)) return;
  // The limit counts bytes, not characters, and is inclusive: a text of exactly kMaxTabCommandText
  // bytes is passed on. A longer one is refused, not cut.
  if (text->size() > kMaxTabCommandText) return answer_empty(call);
  const auto item = tab_of(tab->id);
  if (!item) return answer_empty(call);
  queue(call, tab->shell, app::item_text_command_message(Kind, *item, std::move(*text)));
}

// Uses admit_invoke_caller, which leaves the answer to this function. With admit_command_caller a
// refusal would already be answered, and the shared answer at the end would be a second one.
void tabs_bootstrap(const CommandCall& call) {
  const auto shell = command_window_shell(call);
  if (!shell) return;
  // Whether the mailbox took it is not reported: the answer is null on every path.
  if (admit_invoke_caller(command_policy(call), call.context, InvokeCallerSet::BrowserWindows, call.command.name)) {
    static_cast<void>(app::try_send_to_shell_actor(*shell, app::ShellMessage(app::shell_kind::kBootstrap)));
  }
  answer_empty(call);
}

void tab_set_muted(const CommandCall& call) {
  const auto tab = tab_call(call);
  if (!tab) return;
  const auto muted = command_argument<bool>(call, 1);
  if (!muted) return;
  const auto item = admitted_tab(call, tab->id);
  if (!item) return;
  // The flag states the wanted condition and is not a toggle, so repeating the command asks for
  // the same result.
  queue(call, tab->shell, app::item_command_message(app::shell_kind::kTabMuted, *item, *muted));
}

void browser_open_url(const CommandCall& call) {
  const auto shell = command_window_shell(call);
  if (!shell) return;
  auto url = command_argument<std::string>(call, 0);
  if (!url) return;
  const auto new_tab = command_argument<bool>(call, 1);
  if (!new_tab) return;
  // The panel may open addresses in the window it serves.
  if (!admit_command_caller(call, InvokeCallerSet::PanelOrBrowserWindows)) return;
  // The length is tested first, so the address check never has to go through an oversized text.
  if (url->size() > kMaxTabCommandText || !core::is_public_web_url_text(*url)) return answer_empty(call);
  queue(call, *shell, app::text_command_message(app::parked_kind::kOpenUrl, std::move(*url), *new_tab));
}

void tab_drop(const CommandCall& call) {
  const auto tab = tab_call(call);
  if (!tab) return;
  // Both coordinates are required for a drop, unlike in tab_drag_over, where leaving them out has
  // a meaning.
  const auto x = command_argument<NumberArgument>(call, 1);
  if (!x) return;
  const auto y = command_argument<NumberArgument>(call, 2);
  if (!y) return;
  if (!admit_command_caller(call, InvokeCallerSet::BrowserWindows)) return;
  // Refuses the drop when either coordinate is out of range or not finite; neither is clamped to
  // the strip.
  if (!is_strip_coordinate(x->value) || !is_strip_coordinate(y->value)) return answer_empty(call);
  const auto item = tab_of(tab->id);
  if (!item) return answer_empty(call);
  queue(call, tab->shell, app::tab_drop_message(*item, x->value, y->value));
}

void tab_drag_over(const CommandCall& call) {
  const auto shell = command_window_shell(call);
  if (!shell) return;
  // The result has two layers: the outer one fails when the value cannot be decoded, which rejects
  // the call, and the inner one is unset when the argument is absent, which is allowed.
  const auto x = ipc::read_optional_command_argument<NumberArgument>(call.command.name, call.command.arguments.at(0).key,
                                                             call.body);
  if (!x) return static_cast<void>(call.resolver.reject(x.error()));
  const auto y = ipc::read_optional_command_argument<NumberArgument>(call.command.name, call.command.arguments.at(1).key,
                                                             call.body);
  if (!y) return static_cast<void>(call.resolver.reject(y.error()));
  // Sent directly and never reported: the answer is null on every path.
  if (admit_command_caller(call, InvokeCallerSet::BrowserWindows)) {
    // Stays unset when the pair makes no sense, such as x = 10 without y, or a coordinate out of
    // range. Nothing is sent then, so a bad sample is not mistaken for the drag leaving the strip.
    std::optional<app::ShellMessage> message;
    if (!*x && !*y) {
      message = app::tab_drag_over_message(std::nullopt);  // the drag left the strip
    } else if (*x && *y && is_strip_coordinate((*x)->value) && is_strip_coordinate((*y)->value)) {
      message = app::tab_drag_over_message(app::StripPoint{(*x)->value, (*y)->value});
    }
    if (message) static_cast<void>(app::try_send_to_shell_actor(*shell, std::move(*message)));
    // Stands inside the admitted branch because admit_command_caller has already answered a
    // refused caller.
    answer_empty(call);
  }
}

void page_find(const CommandCall& call) {
  const auto shell = command_window_shell(call);
  if (!shell) return;
  // Not const, so that the query can be moved into the message. An undecodable query rejects the
  // call, while an absent one continues as an unset optional.
  auto query = ipc::read_optional_command_argument<std::string>(call.command.name,
                                                                call.command.arguments.at(0).key, call.body);
  if (!query) return static_cast<void>(call.resolver.reject(query.error()));
  const auto forward = command_argument<bool>(call, 1);
  if (!forward) return;
  if (!admit_command_caller(call, InvokeCallerSet::BrowserWindows)) return;
  // An absent query ends the search; an empty one is refused.
  if (*query && (query->value().empty() || query->value().size() > kMaxFindQuery)) return answer_empty(call);
  // Goes to the mailbox without the ledger, so true means only that the shell's mailbox took the
  // message, not that anything was found.
  answer_command(call, app::try_send_to_shell_actor(*shell, app::page_find_message(std::move(*query), *forward)));
}

void tabs_set_essential(const CommandCall& call) {
  const auto tab = tab_call(call);
  if (!tab) return;
  const auto essential = command_argument<bool>(call, 1);
  if (!essential) return;
  const auto before = ipc::read_optional_command_argument<std::string>(call.command.name,
                                                                       call.command.arguments.at(2).key, call.body);
  if (!before) return static_cast<void>(call.resolver.reject(before.error()));
  const auto item = admitted_tab(call, tab->id);
  if (!item) return;
  // Remains unset when the argument is absent, and the message is then sent without a neighbouring
  // tab. Only a text that is present but malformed stops the command.
  std::optional<ItemId> before_item;
  if (*before) {
    // A malformed "before" refuses the whole command.
    before_item = tab_of(**before);
    if (!before_item) return answer_empty(call);
  }
  queue(call, tab->shell, app::set_essential_message(*item, *essential, before_item));
}

void tabs_answer_page_request(const CommandCall& call) {
  const auto tab = tab_call(call);
  if (!tab) return;
  const auto serial = command_argument<Unsigned32Argument>(call, 1);
  if (!serial) return;
  const auto answer = command_argument<ipc::PageRequestAnswer>(call, 2);
  if (!answer) return;
  const auto item = admitted_tab(call, tab->id);
  if (!item) return;
  // The answer travels as the enumerator's numeric value in one byte, so renumbering
  // PageRequestAnswer changes the message the shell receives.
  queue(call, tab->shell,
        app::page_request_answer_message(*item, static_cast<std::uint32_t>(serial->value),
                                         static_cast<std::uint8_t>(*answer)));
}

// A secret text in a heap block of its own, so that moving it hands the block on and leaves no inline copy behind.
std::string heap_secret(const std::string& text) {
  std::string out;
  // Common standard libraries keep short texts, up to 15 or 22 characters, inside the string
  // object itself. Asking for at least 32 puts even an 8-character password on the heap, and it
  // must happen before the assign so that the text is never stored inline.
  out.reserve(std::max<std::size_t>(text.size(), 32));
  out.assign(text);
  return out;
}

// The credentials within their bounds, or none; every intermediate text is wiped before it is released.
std::optional<app::HttpCredentials> bound_credentials(const ipc::SignInCredentials& given) {
  std::string user(given.username.view());
  std::string password(given.password.view());
  auto checked = core::check_sign_in_credentials(user, password);
  if (!checked) return std::nullopt;
  // Constructed in place, so the two heap blocks move straight into the result without a temporary
  // credentials object.
  std::optional<app::HttpCredentials> out(std::in_place, heap_secret(checked->user_name),
                                          heap_secret(checked->password));
  // Has to follow the construction above, which copies from these texts; wiping earlier would hand
  // on wiped credentials.
  vault::wipe_text(checked->user_name);
  vault::wipe_text(checked->password);
  return out;
}

void tabs_answer_sign_in(const CommandCall& call) {
  const auto tab = tab_call(call);
  if (!tab) return;
  const auto serial = command_argument<Unsigned32Argument>(call, 1);
  if (!serial) return;
  // The parsed credentials live in wiping memory and are wiped when dropped, on every path.
  auto given = ipc::read_optional_command_argument<ipc::SignInCredentials>(
      call.command.name, call.command.arguments.at(2).key, call.body);
  if (!given) return static_cast<void>(call.resolver.reject(given.error()));
  std::optional<app::HttpCredentials> bounded;
  if (*given) {
    bounded = bound_credentials(**given);
    // Drops the parsed credentials as soon as the bounded copy exists, so they do not live on
    // through admission and queuing.
    given->reset();
    // Credentials that break a bound refuse the whole answer: the prompt stays pending rather than being cancelled
    // while the front-end hears that its answer was taken.
    if (!bounded) return answer_empty(call);
  }
  const auto item = admitted_tab(call, tab->id);
  if (!item) return;
  app::ShellMessage message = app::item_command_message(app::shell_kind::kAnswerSignIn, *item);
  // The serial uses the slot at kHistoryOffsetAt, so whoever reads this message kind must take it
  // from the same offset.
  message.set_u32(app::kHistoryOffsetAt, static_cast<std::uint32_t>(serial->value));
  // An answer without credentials is still queued, with nothing attached; that absence is what
  // sets it apart from a filled-in one.
  if (bounded) message.attach(app::kCommandTextAt, std::move(*bounded));
  queue(call, tab->shell, std::move(message));
}

void tabs_split(const CommandCall& call) {
  const auto shell = command_window_shell(call);
  if (!shell) return;
  const auto other = command_argument<std::string>(call, 0);
  if (!other) return;
  if (!admit_command_caller(call, InvokeCallerSet::BrowserWindows)) return;
  // Only the other tab is named by the caller; the message goes to the calling window's own shell.
  const auto item = tab_of(*other);
  if (!item) return answer_empty(call);
  queue(call, *shell, app::split_with_tab_message(*item, 0));
}

void media_player(const CommandCall& call) {
  const auto tab = tab_call(call);
  if (!tab) return;
  // Not const, so that the move below hands the action over instead of copying it.
  auto action = command_argument<ipc::MediaPlayerAction>(call, 1);
  if (!action) return;
  const auto item = admitted_tab(call, tab->id);
  if (!item) return;
  // The page's player bounds its own position: "seconds" is passed on as decoded.
  app::ShellMessage message = app::item_command_message(app::shell_kind::kMediaPlayerAction, *item);
  message.attach(8, std::move(*action));
  queue(call, tab->shell, std::move(message));
}

void video_window(const CommandCall& call) {
  const auto shell = command_window_shell(call);
  if (!shell) return;
  auto action = command_argument<ipc::VideoWindowAction>(call, 0);
  if (!action) return;
  if (!admit_command_caller(call, InvokeCallerSet::BrowserWindows)) return;
  // A second check after admission: a browser window may be admitted and still not be a video
  // window, in which case it gets the empty answer and nothing is queued.
  if (!is_video_window_caller(call)) return answer_empty(call);
  // Seek is the only action whose value is checked here; the other alternatives pass on as
  // decoded.
  if (const auto* seek = std::get_if<ipc::video_window_action::Seek>(&*action);
      seek && !is_seek_position(seek->seconds)) {
    return answer_empty(call);
  }
  app::ShellMessage message(app::kVideoWindowActionKind);
  message.attach(8, std::move(*action));
  queue(call, *shell, std::move(message));
}

struct TabWrapper {
  std::string_view name;
  CommandWrapper wrapper;
};
// clang-format off
constexpr std::array<TabWrapper, 24> kTabWrappers{{
    {"tabs_bootstrap", &tabs_bootstrap},
    {"tabs_open", &window_command<app::parked_kind::kNewTab>},
    {"tabs_activate", &tab_command<app::parked_kind::kActivate>},
    {"tabs_close", &tab_command<app::kCloseTabKind>},
    {"tabs_navigate", &tab_text_command<app::kNavigateTabKind>},
    {"tabs_reload", &tab_command<app::kReloadTabKind>},
    {"tabs_continue_past_certificate", &tab_command<app::shell_kind::kContinuePastCertificate>},
    {"tabs_continue_past_block", &tab_text_command<app::shell_kind::kContinuePastBlock>},
    {"tabs_leave_blocked_page", &tab_command<app::shell_kind::kLeaveBlockedPage>},
    {"tabs_back", &tab_command<app::shell_kind::kHistoryBack>},
    {"tabs_forward", &tab_command<app::shell_kind::kHistoryForward>},
    {"tabs_set_essential", &tabs_set_essential},
    {"tabs_answer_page_request", &tabs_answer_page_request},
    {"tabs_answer_sign_in", &tabs_answer_sign_in},
    {"tabs_split", &tabs_split},
    {"tabs_unsplit", &window_command<app::shell_kind::kUnsplit>},
    {"tabs_leave_split", &tab_command<app::shell_kind::kLeaveSplit>},
    {"tab_set_muted", &tab_set_muted},
    {"media_player", &media_player},
    {"video_window", &video_window},
    {"tab_drag_over", &tab_drag_over},
    {"tab_drop", &tab_drop},
    {"browser_open_url", &browser_open_url},
    {"page_find", &page_find},
}};
// clang-format on

}  // namespace

bool is_strip_coordinate(double value) {
  // Both ends are included and negative values are allowed. NaN and the infinities fail, so
  // neither can reach the shell as a position.
  return std::isfinite(value) && value >= -kMaxStripCoordinate && value <= kMaxStripCoordinate;
}

// 0 and 12.5 pass; -1, NaN and infinity do not. Negative zero passes as well, because it compares
// equal to 0.
bool is_seek_position(double seconds) { return seconds == 0 || (std::isfinite(seconds) && seconds > 0); }

bool is_video_window_caller(const CommandCall& call) {
  // The main window is turned away by its label before the directory is consulted.
  if (call.context.label() == kMainWebviewLabel) return false;
  const auto manager = call.context.app().manager;
  const auto directory = manager ? manager->state.try_state<VideoWindowDirectory>() : nullptr;
  // Without a manager or a directory no window counts as a video window, so the check fails
  // closed.
  return directory && directory->is_video_window_label(call.context.label());
}

CommandWrapper tab_command_wrapper(std::string_view name) {
  const auto built = std::ranges::find(kTabWrappers, name, &TabWrapper::name);
  // An unknown name yields a null wrapper, so the result must be tested before it is called.
  return built == kTabWrappers.end() ? nullptr : built->wrapper;
}

}  // namespace nomvel::desktop
