/*
 * Takes the shell's messages one at a time against a shared state and carries each out through one
 * large switch on the message kind. An envelope naming a window is opened first and its window
 * loaded; other messages may be moved to the window of the tab or pending read they concern. A
 * message then has to pass the running phase and the native-work hold before it runs. An operation
 * message wraps a command with a token, and its answer goes out under that token, at once or later
 * from the code that finishes the work. The switch unpacks fields from fixed places, so the
 * message builders and the cases that read them have to change together. While the shell is still
 * running, a closing step follows the message and settles leases, page lanes, the focus cover and
 * the timer.
 */
#include "nomvel/app/shell/dispatch.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <utility>

#include "nomvel/app/actor/handle.hpp"
#include "nomvel/app/actor/requests.hpp"
#include "nomvel/app/actor/shared_state.hpp"
#include "nomvel/app/actor/timer.hpp"
#include "nomvel/app/ports/app_store_port.hpp"
#include "nomvel/app/ports/engine_event.hpp"
#include "nomvel/app/ports/engine_port.hpp"
#include "nomvel/app/ports/shell_event_sink.hpp"
#include "nomvel/app/shell/blocked_tallies.hpp"
#include "nomvel/app/shell/blocker_enable.hpp"
#include "nomvel/app/shell/blocker_sites.hpp"
#include "nomvel/app/shell/chrome_command_messages.hpp"
#include "nomvel/app/shell/browsing_data.hpp"
#include "nomvel/app/shell/chrome_presentation.hpp"
#include "nomvel/app/shell/content_policy.hpp"
#include "nomvel/app/shell/engine_intake.hpp"
#include "nomvel/app/shell/essentials.hpp"
#include "nomvel/app/shell/extension_data.hpp"
#include "nomvel/app/shell/favicon_probe.hpp"
#include "nomvel/app/shell/favicon_warm_up.hpp"
#include "nomvel/app/shell/focus_rounds.hpp"
#include "nomvel/app/shell/history_answers.hpp"
#include "nomvel/app/shell/kept_sites.hpp"
#include "nomvel/app/shell/launcher_messages.hpp"
#include "nomvel/app/shell/library_calls.hpp"
#include "nomvel/app/shell/history_calls.hpp"
#include "nomvel/app/shell/history_navigation.hpp"
#include "nomvel/app/shell/page_requests.hpp"
#include "nomvel/app/shell/page_source.hpp"
#include "nomvel/app/shell/policy_supply.hpp"
#include "nomvel/app/shell/permission_prompts.hpp"
#include "nomvel/app/shell/password_leases.hpp"
#include "nomvel/app/shell/profile_operations.hpp"
#include "nomvel/app/shell/projections.hpp"
#include "nomvel/app/shell/recent_tabs.hpp"
#include "nomvel/app/shell/session_save.hpp"
#include "nomvel/app/shell/space_command.hpp"
#include "nomvel/app/shell/spaces.hpp"
#include "nomvel/app/shell/extension_runtimes.hpp"
#include "nomvel/app/shell/preference_messages.hpp"
#include "nomvel/app/shell/settings_apply.hpp"
#include "nomvel/app/shell/site_permissions.hpp"
#include "nomvel/app/shell/split_view.hpp"
#include "nomvel/app/shell/tab_lifecycle.hpp"
#include "nomvel/app/shell/tab_previews.hpp"
#include "nomvel/app/shell/tab_audio.hpp"
#include "nomvel/app/shell/tab_icon_acquisition.hpp"
#include "nomvel/app/shell/tab_sleep.hpp"
#include "nomvel/app/shell/tab_window_hooks.hpp"
#include "nomvel/app/shell/tab_windows.hpp"
#include "nomvel/app/shell/tabs.hpp"
#include "nomvel/app/shell/time_calls.hpp"
#include "nomvel/app/shell/tool_views.hpp"
#include "nomvel/app/shell/toolbar_actions.hpp"
#include "nomvel/app/shell/video_windows.hpp"
#include "nomvel/app/shell/view_hooks.hpp"
#include "nomvel/app/shell/window_layout.hpp"
#include "nomvel/app/shell/work_pane.hpp"
#include "nomvel/app/shell/work_store_gate.hpp"
#include "nomvel/base/log_line.hpp"
#include "nomvel/core/download_response.hpp"
#include "nomvel/core/downloads_call.hpp"
#include "nomvel/core/hosts.hpp"
#include "nomvel/core/preferences.hpp"
#include "nomvel/core/windows.hpp"
#include "nomvel/ipc/data_replies.hpp"
#include "nomvel/ipc/profiles.hpp"
#include "nomvel/ipc/time.hpp"
#include "nomvel/ipc/work_events.hpp"
#include "nomvel/json/json.hpp"
#include "nomvel/platform/clock.hpp"
#include "nomvel/url/url.hpp"

namespace nomvel::app {

using core::ids::ItemId;
using core::ids::ProfileId;
using ipc::OperationOutcome;
using ipc::OperationReason;

namespace {

// A private profile's downloads are never stored: the engine is told so with each of its download calls.
bool download_profile_private(const ShellState& state, ProfileId profile) {
  // A profile missing from the table counts as not private, because the null test fails before the
  // kind is looked at.
  const core::ProfileRecord* record = core::profiles_get(state.tables.profiles, profile);
  return record != nullptr && record->kind == core::ProfileKind::Incognito;
}

// The kinds a video window cannot take: the tab, profile and command-id commands.
constexpr std::array<std::uint8_t, 13> kRefusedInVideoWindow = {49, 50, 51, 52, 56, 57, 62, 71, 74, 75, 100, 120, 121};
// The commands that run their own operation handler, reporting now or later.
constexpr std::array<std::uint8_t, 5> kOwnOperationHandlers = {102, 127, 129, 131, 133};
// The commands that do nothing outside an operation message.
constexpr std::array<std::uint8_t, 11> kOperationOnly = {35, 101, 102, 125, 127, 128, 129, 131, 132, 133, 135};
// The tab commands that count as activity for the engine's idle release.
constexpr std::array<std::uint8_t, 5> kActivityKinds = {49, 50, 51, 62, 63};
// Plain kinds whose payload names an item at the timer's place.
constexpr std::array<std::uint8_t, 7> kItemKinds = {103, 105, 121, 149, 150, 152, 153};

// Scans from the front, so the kind tables need no order and a new number can be added anywhere as
// long as the array's size is raised with it.
template <std::size_t N>
bool among(const std::array<std::uint8_t, N>& kinds, std::uint8_t kind) {
  return std::find(kinds.begin(), kinds.end(), kind) != kinds.end();
}

// A double travels as the bit pattern of one 64-bit word. The builders further down write it with
// the opposite bit_cast, so the value comes back exactly, with no rounding or conversion.
double float_at(const ShellMessage& message, std::size_t at) { return std::bit_cast<double>(message.word(at)); }

// Null means that no string is attached at that place, which callers keep apart from an attached
// empty string. The pointer refers to the message's own attachment, so text that has to outlive
// the message must be copied.
const std::string* owned_text(const ShellMessage& message, std::size_t at) { return message.attached<std::string>(at); }

// Here the profile is stored as 16 bytes in timer-key form and is converted back to an id.
// request_profile reads another place as two plain words, so the two readers cannot stand in for
// each other.
ProfileId command_profile(const ShellMessage& message) {
  return ProfileId(ulid_of_timer_key(message.bytes16(kCommandProfileAt)));
}

// The two words, eight bytes apart, are taken in order as the two halves of the id. No check is
// made for an unset id; the callers compare the result with the focused window's profile or look
// it up.
ProfileId request_profile(const ShellMessage& message) {
  return ProfileId(core::Ulid{message.word(kRequestProfileAt), message.word(kRequestProfileAt + 8)});
}

// The tab menu's "newWindow" and "videoWindow" open a window, which reports the operation once it exists.
bool opens_window(const ShellMessage& tab_menu) {
  // For a tab menu message the flag byte holds an action number rather than a yes or no, so it is
  // compared by value.
  const std::uint8_t action = tab_menu.byte(kCommandFlagAt);
  return action == tab_menu_action::kNewWindow || action == tab_menu_action::kVideoWindow;
}

// The photo type can itself be null, so a message with no photo attached and one with a null photo
// attached both come out as no photo.
ProfilePhoto photo_of(const ShellMessage& message) {
  const ProfilePhoto* photo = message.attached<ProfilePhoto>(kPhotoAt);
  return photo ? *photo : nullptr;
}

// A resource call or a media admission goes to storage for the profile it serves, and storage's answer names that
// profile; one that is not served is "unavailable" with no profile.
template <class Request>
void run_storage_request(
    ShellState& state, bool served, ProfileId profile, ShellMessage& message,
    void (AppStorePort::*run)(ProfileId, Request, ResourceCallCompletion)) {
  // The request is moved out of the message because it is handed on to the store by value. Without
  // one there is nothing to run and the message is let go.
  auto request = message.detach<Request>(kCommandTextAt);
  if (!request) return;
  if (!served) {
    fail_shell_request(std::move(message), kShellGoneReason);
    return;
  }
  // The reply stays in the message until the call is known to be served, since the refusal above
  // hands the whole message to fail_shell_request. Two tests are needed: one for a missing
  // attachment, one for an attached but empty callable.
  auto reply = message.detach<ResourceCallReply>(kCallReplyAt);
  if (!reply || !*reply) return;
  (state.ports.store.get()->*run)(
      profile, std::move(*request),
      [reply = std::move(*reply), named = profile.to_string()](core::resources::ResourceResponse response) mutable {
        // The profile's name was turned into text before the call, as this runs when storage
        // answers. Both the name and the response are moved out here, so the completion is good
        // for a single call.
        reply(core::resources::ResourceReply{std::move(named), std::move(response)});
      });
}

// The command below an operation message, or the message itself.
const ShellMessage& command_of(const ShellMessage& message) {
  // The reference points into the message given, so it holds only while that message still has its
  // inner command. An operation without a command attached is returned as itself, and its kind is
  // then the operation kind.
  if (message.kind() == kShellOperation) {
    if (const ShellMessage* inner = message.attached<ShellMessage>(8)) return *inner;
  }
  return message;
}

// The pending entries are searched by the window number inside their request, not by the map's
// key, so the whole map may be walked.
bool pending_native_window(const ShellState& state, std::uint64_t window) {
  const auto& pending = state.tab_windows.pending;
  return std::any_of(pending.begin(), pending.end(),
                     [&](const auto& entry) { return entry.second.request.window == window; });
}

// Having an entry in compact_parents is what marks a window as a video window; there is no
// separate flag to keep in step with it.
bool is_video_window(const ShellState& state, std::uint64_t window) {
  return state.tab_windows.compact_parents.contains(window);
}

// Engine events 5 to 68 name a view, except the extension kinds 9 to 15, the site icon (37) and a profile's ended
// views (63).
bool engine_event_names_item(EngineEventKind kind) {
  const auto k = static_cast<std::uint8_t>(kind);
  // Kind 16 passes each test; 12 lies between 5 and 68 but falls in the inner gap; 69 fails the
  // upper bound. The tests work on raw numbers, so renumbering EngineEventKind changes which
  // events move the shell to another window.
  return k >= 5 && k <= 68 && !(k >= 9 && k <= 15) && k != 37 && k != 63;
}

// Finds the tab whose window should be loaded before the message runs. The record and event kinds
// come first because their tab sits inside an attachment; the kinds in kItemKinds hold it at the
// command's item place. No result leaves the loaded window as it is, which is also what a message
// without its attachment gets.
std::optional<ItemId> item_of_message(const ShellMessage& message) {
  const std::uint8_t kind = message.kind();
  if (kind == kPagePermissionWriteKind) {
    const auto* record = message.attached<PagePermissionWriteRecord>(kPagePermissionWriteAt);
    return record ? std::optional(record->item) : std::nullopt;
  }
  if (kind == kPresentationVerdictKind) {
    const auto* record = message.attached<PresentationVerdictRecord>(kPresentationVerdictAt);
    return record ? std::optional(record->item) : std::nullopt;
  }
  if (kind == kShellEngineEvent) {
    const auto* event = message.attached<EngineEvent>(kEngineEventRecordAt);
    return event && engine_event_names_item(event->kind()) ? engine_event_item(*event) : std::nullopt;
  }
  if (among(kItemKinds, kind)) return command_item(message);
  return std::nullopt;
}

// The window whose pending read the result answers: the focused window's first, then the others'.
std::optional<std::uint64_t> window_of_read_result(const ShellState& state, const ShellMessage& message) {
  // Search reads are the kind matched to a window here. For another kind of store result there is
  // no window to find, and it runs with the window that is already loaded.
  if (message.word(kReadKindAt) != kSearchReadKind) return std::nullopt;
  const PendingStoreRead read{message.word(kReadKeyAt),
                              core::Ulid{message.word(kReadIdentityAt), message.word(kReadIdentityAt + 8)}};
  // Both the key and the identity have to agree, so an answer with the right key but belonging to
  // an earlier read does not pull the shell to that window.
  const auto matches = [&](const PendingStoreRead& pending) {
    return pending.key == read.key && pending.identity == read.identity;
  };
  const auto& reads = state.dispatch.pending_reads;
  // When two windows wait on an equal read, the focused one wins and no window switch is needed.
  // The loop below would otherwise return whichever match the map yields first.
  if (state.tables.focused_window) {
    const auto own = reads.find(*state.tables.focused_window);
    if (own != reads.end() && matches(own->second)) return own->first;
  }
  for (const auto& [window, pending] : reads) {
    if (matches(pending)) return window;
  }
  return std::nullopt;
}

// Copies out just the fields the transition check looks at for this kind: a tab for close,
// navigate and reload, the switch choice for a new profile, the text for a command id. Other kinds
// are judged by their kind alone, with the remaining fields at their defaults.
WindowTransitionProbe transition_probe(const ShellMessage& command) {
  WindowTransitionProbe probe;
  probe.kind = command.kind();
  switch (probe.kind) {
    case kCloseTabKind:
    case kNavigateTabKind:
    case kReloadTabKind:
      probe.item = command_item(command);
      break;
    case kCreateProfileKind:
      probe.switch_to_profile = command.byte(kCommandFlagAt) != 0;
      break;
    case kCommandIdKind:
      if (const std::string* id = owned_text(command, kCommandTextAt)) probe.command_id = *id;
      break;
    default:
      break;
  }
  return probe;
}

// The prompt's deadline may have moved since the timer was armed; only a prompt whose deadline passed expires.
void expire_due_prompt(ShellState& state) {
  const auto& prompt = state.permission_prompt.prompt;
  // A prompt due at 10 is left alone when the timer fires at 9 and expires when it fires at 10,
  // since the test is strictly earlier. With no prompt showing, a late timer does nothing.
  if (!prompt || shell_now(state) < prompt->expires_at) return;
  static_cast<void>(expire_page_permission_prompt(state, prompt->profile, prompt->item, prompt->serial));
}

// Turns the yes or no of a finished store write into an operation answer, so that a failure is
// reported as a rejection with a reason instead of going unreported.
OperationAnswer store_backed_answer(bool success) {
  return success ? answers::kApplied
                 : OperationAnswer{OperationOutcome::Rejected, OperationReason::StoreReconciliationFailed};
}

// `page_permission_respond`: the person's answer to the prompt projected for exactly this profile, tab and request.
// A dismissal answers the request as denied this once, as closing the prompt does.
std::optional<OperationAnswer> respond_to_permission_prompt(ShellState& state, const ShellMessage& command,
                                                            const std::string& token) {
  using Chosen = ipc::desktop::PagePermissionPromptDecisionInput;
  using Decision = PagePermissionPromptDecisionInput;
  const auto* answer = command.attached<PagePermissionAnswer>(kPreferenceRecordAt);
  if (answer == nullptr) return answers::kInvalidInput;
  // The starting value covers a number outside the cases below: the switch leaves it unchanged and
  // the request is answered as a denial, not as a grant.
  Decision decision = Decision::DenyOnce;
  switch (answer->decision) {
    case Chosen::AllowOnce:
      decision = Decision::AllowOnce;
      break;
    case Chosen::AlwaysAllow:
      decision = Decision::AlwaysAllow;
      break;
    case Chosen::DenyOnce:
      decision = Decision::DenyOnce;
      break;
    case Chosen::AlwaysDeny:
      decision = Decision::AlwaysDeny;
      break;
    case Chosen::Dismiss:
      // A dismissal cancels the prompt without passing the token on, so its answer has to be
      // complete here. Anything but kEngineQueued from the cancel is reported as an invalid scope.
      return cancel_page_permission_prompt(state, answer->profile, answer->item, answer->request) == kEngineQueued
                 ? answers::kApplied
                 : answers::kInvalidScope;
  }
  // The token goes along because the result may be empty, in which case nothing is reported now
  // and the token is still needed for the report that comes later.
  return answer_page_permission_prompt(state, token, answer->profile, answer->item, answer->request, decision);
}

// `blocker_site_change`: the context the panel was shown with and what the person changed in it.
std::optional<OperationAnswer> change_blocker_site_of_message(ShellState& state, BlockerSiteHooks& hooks,
                                                              const ShellMessage& command, const std::string& token) {
  // The context is attached as a shared pointer, so it can be missing or present but null; both
  // cases, and a missing action, are refused before anything is dereferenced.
  const auto* context = command.attached<std::shared_ptr<const ipc::BlockerSiteContext>>(kPreferenceRecordAt);
  const auto* action = command.attached<ipc::BlockerSiteAction>(kBlockerSiteActionAt);
  if (context == nullptr || !*context || action == nullptr) return answers::kInvalidInput;
  return change_blocker_site(state, hooks, token, **context, *action);
}

// The focused window's active tab as a Work page task's start checks it: 2 without one or outside the window's
// scope, 3 without a view, 1 while its view is being made, 0 once the view is there and its page settled, else 4.
work_page::ActiveTabStatus active_tab_status(const ShellState& state, ShellModel& model, TabWindowHooks& tabs) {
  // The early return for a missing or out-of-scope tab gives this value back untouched, so that
  // answer depends on the tag the type starts with.
  work_page::ActiveTabStatus status;
  const ShellWindowRecord* window = focused_window_record(state);
  const core::Tab* tab =
      window && window->active_item ? core::items_tab(state.tables.items, *window->active_item) : nullptr;
  if (tab == nullptr || !model.item_fits_scope(state, *window->active_item)) return status;
  const ItemId item = *window->active_item;
  // The open flag is tested before view_created: a tab without an open view ends at 3 even if the
  // created set still holds it.
  if (!tab->view_open) {
    status.tag = 3;
    return status;
  }
  if (!state.view_lifecycle.view_created.contains(item)) {
    status.tag = 1;
  } else {
    status.tag = tabs.item_is_settled_web_page(state, item) ? 0 : 4;
  }
  // Tags 0 and 1 carry the tab's identity, while 4 leaves it unset and 3 has already returned. For
  // example, an open view not yet in view_created gives tag 1 with the tab filled in; a created
  // view whose page has not settled gives 4 without it.
  if (status.tag <= 1) {
    status.tab = timer_key_of(item.value());
    status.tab_kind_2 = tab->content.kind() == core::TabContent::Kind::ExtensionOwned;
  }
  return status;
}

// What the Work store gate may take as trusted of the shell: which profiles are on their way out. The shell keeps no
// approved folders or known resources yet, so requests that name one are not admitted.
class ShellWorkGateFacts final : public WorkGateFacts {
 public:
  // Keeps references and copies nothing, so each question is answered from the state as it is at
  // that moment.
  ShellWorkGateFacts(const ShellState& state, ToolViewHooks& tools) : state_(state), tools_(tools) {}
  bool profile_is_being_deleted(ProfileId profile) const override { return tools_.profile_being_deleted(state_, profile); }
  bool folder_is_approved(ProfileId, std::string_view) const override { return false; }
  bool resource_is_known(ProfileId, core::ids::ResourceId) const override { return false; }

 private:
  // The object is built on the stack for one Work message and passed by address, so it is valid
  // only while that message is being handled.
  const ShellState& state_;
  ToolViewHooks& tools_;
};

// The earlier of two deadlines; none only when neither is set.
std::optional<platform::Clock::time_point> earlier_deadline(std::optional<platform::Clock::time_point> a,
                                                            std::optional<platform::Clock::time_point> b) {
  // With one deadline missing the other is returned: none and 5 give 5. With both missing the
  // second, also none, is returned. Taking the minimum of the optionals directly would be wrong,
  // because an empty optional compares as less than a set one.
  if (!a || !b) return a ? a : b;
  return std::min(*a, *b);
}

// Marked as not returning, which the switch relies on: its envelope case has no return of its own.
// The text goes to stderr first because abort ends the process without running destructors.
[[noreturn]] void window_scoped_message_dispatched() {
  // The entry opens every window-scoped message; one reaching the table means the entry was bypassed.
  std::fputs("shell: a window-scoped message reached the dispatcher\n", stderr);
  std::abort();
}

}  // namespace

// The common base for commands about a tab. The tab goes in as its 16-byte key, which command_item
// reads back. Several builders below call this with the default flag and then overwrite the flag
// byte with a number of their own.
ShellMessage item_command_message(std::uint8_t kind, ItemId item, bool flag) {
  ShellMessage message(kind);
  message.set_bytes(kCommandItemAt, timer_key_of(item.value()));
  message.set_byte(kCommandFlagAt, flag ? 1 : 0);
  return message;
}

// The text is moved into the message as an attachment, so the sender's string need not stay alive
// until the message is handled.
ShellMessage text_command_message(std::uint8_t kind, std::string text, bool flag) {
  ShellMessage message(kind);
  message.attach(kCommandTextAt, std::move(text));
  message.set_byte(kCommandFlagAt, flag ? 1 : 0);
  return message;
}

// The two coordinates take neighbouring words, x at the drop place and y eight bytes on; the tab
// drop case in run_kind reads them back in that order.
ShellMessage tab_drop_message(ItemId item, double x, double y) {
  ShellMessage message = item_command_message(shell_kind::kTabDrop, item);
  message.set_word(kDropPointAt, std::bit_cast<std::uint64_t>(x));
  message.set_word(kDropPointAt + 8, std::bit_cast<std::uint64_t>(y));
  return message;
}

ShellMessage stop_tab_capture_message(ItemId item, std::uint64_t token) {
  ShellMessage message = item_command_message(shell_kind::kStopTabCapture, item);
  message.set_word(kCaptureTokenAt, token);
  return message;
}

// Byte 8 tells whether there is a point, and the words at 16 and 24 are written just when there is
// one. A reader must look at the byte before it trusts the words.
ShellMessage tab_drag_over_message(std::optional<StripPoint> point) {
  ShellMessage message(shell_kind::kTabDragOver);
  message.set_byte(8, point ? 1 : 0);
  if (point) {
    message.set_word(16, std::bit_cast<std::uint64_t>(point->x));
    message.set_word(24, std::bit_cast<std::uint64_t>(point->y));
  }
  return message;
}

// Presence is decided by the byte and not by the coordinates, so a drag at exactly 0, 0 is still a
// point.
std::optional<StripPoint> tab_drag_point(const ShellMessage& message) {
  if (message.byte(8) == 0) return std::nullopt;
  return StripPoint{float_at(message, 16), float_at(message, 24)};
}

// No query leaves the text place empty, while an empty query is still attached. The find case
// keeps that difference: a missing text becomes an empty optional, and an attached empty one
// becomes a query of length zero.
ShellMessage page_find_message(std::optional<std::string> query, bool forward) {
  ShellMessage message(kPageFindKind);
  if (query) message.attach(kCommandTextAt, std::move(*query));
  message.set_byte(kCommandFlagAt, forward ? 1 : 0);
  return message;
}

namespace {
// The neighbour's key fills the 16 bytes from 32 to 47, so the byte at 48 that marks its presence
// comes directly after it. Moving one of the two means checking that they still do not overlap.
constexpr std::size_t kBeforePresentAt = 48;
constexpr std::size_t kBeforeAt = 32;
}  // namespace

// The flag byte says whether the tab becomes essential or stops being so. The neighbour is
// separate and optional; when it is left out, its key place is not written and the presence byte
// is not set.
ShellMessage set_essential_message(ItemId item, bool essential, std::optional<ItemId> before) {
  ShellMessage message = item_command_message(shell_kind::kSetEssential, item, essential);
  if (before) {
    message.set_byte(kBeforePresentAt, 1);
    message.set_bytes(kBeforeAt, timer_key_of(before->value()));
  }
  return message;
}

// Reads the presence byte first, so the key bytes are not decoded for a message that names no
// neighbour.
std::optional<ItemId> essential_before(const ShellMessage& message) {
  if (message.byte(kBeforePresentAt) == 0) return std::nullopt;
  return ItemId(ulid_of_timer_key(message.bytes16(kBeforeAt)));
}

// The request's serial uses the place that history messages use for their offset, and the answer
// replaces the flag that item_command_message wrote. run_kind checks the answer's range when the
// message is handled; this builder does not.
ShellMessage page_request_answer_message(ItemId item, std::uint32_t serial, std::uint8_t answer) {
  ShellMessage message = item_command_message(shell_kind::kAnswerPageRequest, item);
  message.set_u32(kHistoryOffsetAt, serial);
  message.set_byte(kCommandFlagAt, answer);
  return message;
}

// The axis number takes the flag byte. It is not checked here; run_kind refuses a value above
// Stacked.
ShellMessage split_with_tab_message(ItemId other, std::uint8_t axis) {
  ShellMessage message = item_command_message(shell_kind::kSplitWithTab, other);
  message.set_byte(kCommandFlagAt, axis);
  return message;
}

// The action number takes the flag byte, where both opens_window and the tab menu case look for
// it.
ShellMessage tab_menu_action_message(ItemId item, std::uint8_t action) {
  ShellMessage message = item_command_message(shell_kind::kTabMenuAction, item);
  message.set_byte(kCommandFlagAt, action);
  return message;
}

ShellMessage item_text_command_message(std::uint8_t kind, ItemId item, std::string text) {
  ShellMessage message = item_command_message(kind, item);
  message.attach(kCommandTextAt, std::move(text));
  return message;
}

// Sixteen zero bytes are read as no tab at all. The cases of the switch depend on this to answer
// kInvalidInput, so such a key is not looked up as if it were a tab.
std::optional<ItemId> command_item(const ShellMessage& message) {
  const TimerKey key = message.bytes16(kCommandItemAt);
  if (std::all_of(key.begin(), key.end(), [](std::uint8_t b) { return b == 0; })) return std::nullopt;
  return ItemId(ulid_of_timer_key(key));
}

// ---- the areas still to come ----

bool ShellLaterParts::bootstrap(ShellState&) { return false; }
// The phase is written before the request is answered. From then on dispatch_shell_message drops
// other messages, answers a further shutdown request with this same number, and skips the closing
// step of the message now running.
void ShellLaterParts::shut_down(ShellState& state, ShellMessage& message) {
  constexpr std::uint8_t kIncomplete = 2;
  state.phase = kIncomplete;
  fail_shell_request(std::move(message), kIncomplete);
}
// These bodies do nothing, so the entry, the maintenance tick and the closing step can call them
// without asking whether the area behind them exists.
void ShellLaterParts::sync_focused_context(ShellState&) {}
void ShellLaterParts::flush_blocked_tallies(ShellState&) {}
void ShellLaterParts::step_pending_engine_work(ShellState&) {}
void ShellLaterParts::charge_time(ShellState&, TimeHandOver) {}
void ShellLaterParts::sync_policy_supply(ShellState&) {}
void ShellLaterParts::maintain_content_policies(ShellState&) {}
void ShellLaterParts::retry_due_enable_writes(ShellState&) {}
void ShellLaterParts::drain_deletion_results(ShellState&) {}
// True reads as nothing left to retry. The maintenance tick writes a log line on false, so
// returning false here would log on each tick.
bool ShellLaterParts::retry_extension_surfaces(ShellState&) { return true; }
bool ShellLaterParts::refresh_stale_toolbar_actions(ShellState&) { return true; }
void ShellLaterParts::archive_idle_tabs(ShellState&) {}
// No list means no site is shut, which makes update_focus_cover clear a cover that was stored
// before.
std::optional<std::vector<std::string>> ShellLaterParts::focus_shut_domains(const ShellState&) { return std::nullopt; }
void ShellLaterParts::release_focus_covered_tabs(ShellState&) {}
// False ends the settling loop in after_message on its first pass.
bool ShellLaterParts::settle_page_lanes(ShellState&) { return false; }
void ShellLaterParts::step_solo_lane(ShellState&) {}
// With no lane deadline, the wake-up timer is governed by the Work page session's deadline alone.
std::optional<platform::Clock::time_point> ShellLaterParts::page_lane_deadline(const ShellState&) {
  return std::nullopt;
}
// Returning an answer, and not an empty optional, matters here: the operation's sender is told at
// once that the command is unsupported and does not wait for a report.
std::optional<OperationAnswer> ShellLaterParts::run_operation(ShellState&, ShellMessage&, const std::string&) {
  return answers::kUnsupported;
}
// Outside an operation the returned answer is discarded by the caller, so failing the request is
// what lets a waiting sender know. Inside one, the answer is reported under the token as well.
OperationAnswer ShellLaterParts::run_message(ShellState&, ShellMessage& message) {
  fail_shell_request(std::move(message), kShellGoneReason);
  return answers::kUnsupported;
}
void ShellLaterParts::take_store_read_result(ShellState&, ShellMessage&) {}

// ---- window context and events ----

bool switch_window_context(ShellState& state, std::uint64_t window) {
  auto& tables = state.tables;
  // Nothing has been touched when an unknown window is turned away, so the callers can treat false
  // as a plain refusal.
  if (!tables.windows.records.contains(window)) return false;
  // With no window loaded yet the comparison is also unequal, so the first window goes through the
  // same setup. try_emplace creates the window's entries on its first visit and leaves existing
  // ones alone on later visits. The remembered projections describe the window being left, so they
  // are dropped; otherwise an equal-looking projection could be taken as already sent.
  if (tables.focused_window != window) {
    state.recent_tabs.orders.try_emplace(window);
    state.tab_previews.store.try_emplace(window);
    state.projections.last_tab_projections.clear();
    forget_layout_projection(state);
  }
  tables.focused_window = window;
  return true;
}

// A caller names the window when the report belongs to one that could not be loaded; otherwise it
// goes to the window shell events currently go to. Without an event port the report is dropped.
void emit_operation_processed(ShellState& state, const std::string& token, const OperationAnswer& answer,
                              std::optional<std::uint64_t> window) {
  if (state.ports.events) {
    state.ports.events->operation_processed(window.value_or(shell_event_window(state)),
                                            {token, answer.outcome, answer.reason});
  }
}

std::optional<std::string> covered_focus_host(std::string_view host, const std::vector<std::string>& shut_domains) {
  if (host.starts_with("www.")) host.remove_prefix(4);
  if (host.empty()) return std::nullopt;
  for (const std::string& domain : shut_domains) {
    // The result is the page's own host and not the domain that matched it. It is copied because
    // the view belongs to the tab's address, which can change afterwards.
    if (core::host_matches_domain(domain, host)) return std::string(host);
  }
  return std::nullopt;
}

// ---- the command-id hooks as the dispatcher answers them ----

// The areas' command-id operations, with the two that belong to the dispatcher: the native-work hold and the plain
// handler of an operation's command.
class ShellDispatcher::Commands final : public CommandIdHooks {
 public:
  // Sits between the command-id code and the dispatcher that owns it. It stores two references,
  // and the dispatcher builds it while itself still under construction, so nothing may be called
  // through the first one in this constructor.
  Commands(ShellDispatcher& dispatcher, CommandIdHooks& areas) : dispatcher_(dispatcher), areas_(areas) {}

  // This and the overrides after it, down to the screenshots change, pass straight to the areas.
  // The last two of the class are answered by the dispatcher itself.
  OperationAnswer switch_to_recent_tab(ShellState& state, bool forward) override {
    return areas_.switch_to_recent_tab(state, forward);
  }
  OperationAnswer switch_space(ShellState& state, core::ids::SpaceId space) override {
    return areas_.switch_space(state, space);
  }
  OperationAnswer step_profile(ShellState& state, bool forward) override { return areas_.step_profile(state, forward); }
  OperationAnswer save_page(ShellState& state) override { return areas_.save_page(state); }
  OperationAnswer view_page_source(ShellState& state) override { return areas_.view_page_source(state); }
  OperationAnswer autofill_password(ShellState& state) override { return areas_.autofill_password(state); }
  OperationAnswer step_zoom(ShellState& state, std::uint8_t step) override { return areas_.step_zoom(state, step); }
  void answer_zoom_call(ShellState& state, ProfileId profile, ShellMessage& message) override {
    areas_.answer_zoom_call(state, profile, message);
  }
  OperationAnswer open_new_window(ShellState& state) override { return areas_.open_new_window(state); }
  OperationAnswer show_private_window(ShellState& state) override { return areas_.show_private_window(state); }
  std::uint8_t close_private_window(ShellState& state) override { return areas_.close_private_window(state); }
  OperationAnswer end_transient_tab(ShellState& state) override { return areas_.end_transient_tab(state); }
  void emit_ui_command(ShellState& state, std::string_view command) override { areas_.emit_ui_command(state, command); }
  OperationAnswer apply_shell_setting(ShellState& state, std::string_view key, std::string_view value) override {
    return areas_.apply_shell_setting(state, key, value);
  }
  OperationAnswer apply_work_screenshots_change(ShellState& state,
                                                const work_page::WorkScreenshotsChange& change) override {
    return areas_.apply_work_screenshots_change(state, change);
  }
  bool blocked_during_window_transition(const ShellState& state, const ShellMessage& message) override {
    // A command reached through its id is held by the same rule as a command sent directly, so an
    // id is no way past a native window that is still being made.
    return dispatcher_.held_for_native_work(state, message);
  }
  OperationAnswer run_message(ShellState& state, ShellMessage& message) override {
    // Goes back into the switch with the operation mark set, so the kinds limited to operations
    // may run too. A kind that yields no answer becomes kUnsupported, because this path has to
    // return one.
    return dispatcher_.run_kind(state, message, true).value_or(answers::kUnsupported);
  }

 private:
  ShellDispatcher& dispatcher_;
  CommandIdHooks& areas_;
};

// ---- the browsing-data hooks ----

// What a browsing-data call asks of the shell: whether the profile is on its way out (the tool views know) and the
// removal of its history, run on the store port.
class ShellDispatcher::BrowsingData final : public BrowsingDataHooks {
 public:
  explicit BrowsingData(ToolViewHooks& tools) : tools_(tools) {}

  bool profile_being_deleted(const ShellState& state, ProfileId profile) override {
    return tools_.profile_being_deleted(state, profile);
  }
  void clear_history_since(ShellState& state, ProfileId profile, std::optional<std::int64_t> since,
                           StoreDoneCompletion completion) override {
    // Without a store the removal fails at once, and the completion still hears of it. Each path
    // through this function calls the completion one time, before the function returns.
    if (!state.ports.store) return completion(false);
    // A given start time selects the partial removal; no start time clears the profile's whole
    // history.
    const HistoryCall call = since ? HistoryCall(HistoryClearSinceCall{*since}) : HistoryCall(HistoryClearCall{});
    const auto now = platform::now_unix_seconds(state.actor_core ? state.actor_core->clock : platform::real_clock());
    const HistoryCallAnswer answer = run_history_call(*state.ports.store, profile, call, now);
    // The answer can hold other kinds of result than a removal. Such an answer counts as a failure
    // here, the same as a removal that reports not ok.
    const auto* removal = std::get_if<HistoryRemovalAnswer>(&answer);
    completion(removal != nullptr && removal->ok);
  }

 private:
  ToolViewHooks& tools_;
};

// context_ binds a reference to *commands_, so commands_ has to be built first. Members are
// initialised in the order the class declares them and not in the order listed here, so moving a
// declaration can break this without a change in this list.
ShellDispatcher::ShellDispatcher(ShellAreas areas)
    : areas_(areas),
      commands_(std::make_unique<Commands>(*this, areas.commands)),
      browsing_data_(std::make_unique<BrowsingData>(areas.tools)),
      content_policy_(std::make_unique<ShellContentPolicyHooks>(areas.blocker_sites, areas.views)),
      context_{areas.model, areas.views, areas.tools, *commands_},
      profile_context_{areas.views, areas.tools, areas.profiles},
      password_leases_(std::make_unique<HeldPasswordLeases>()) {}

// Defined here, where Commands and BrowsingData are complete types, because destroying an owning
// pointer needs the full type of what it points to.
ShellDispatcher::~ShellDispatcher() = default;

void ShellDispatcher::begin(ShellState&) {}

// The three stop steps receive a point in time and not a duration, so the caller can give several
// of them the same limit. The result is handed on unchanged.
bool ShellDispatcher::stop_agent_contexts(ShellState& state, platform::Clock::time_point deadline) {
  return settle_agent_browser_lifecycle(state, deadline);
}
bool ShellDispatcher::stop_content_policy_compiler(ShellState& state, platform::Clock::time_point deadline) {
  return terminate_content_policy_compiler(state, deadline);
}
bool ShellDispatcher::clean_up_native_engine(ShellState& state, platform::Clock::time_point deadline) {
  return await_native_cleanup(state, deadline);
}

// ---- the entry ----

void ShellDispatcher::handle_shell_message(ShellState& state, ShellMessage message) {
  // The loaded window is the focused one: each window's own entries are kept under its number.
  pin_items_to_focused_window(state);
  // An envelope leaves through here, and its inner message re-enters this function once its window
  // is loaded. The steps below therefore run for the inner message and with the right window.
  if (message.kind() == kShellEnvelope) {
    open_window_scoped(state, std::move(message));
    return;
  }
  // The pinning above has to come before this switch: it files the loaded entries under the
  // current window's number, and after the switch they would be filed under the next one. The
  // context is synchronised after it, when the concerned window is the focused one.
  switch_to_concerned_window(state, message);
  areas_.later.sync_focused_context(state);
  dispatch_shell_message(state, std::move(message));
  // Done a second time because the message may have added tabs or changed the focused window; the
  // next message must start from entries filed under the right number.
  pin_items_to_focused_window(state);
  areas_.later.sync_focused_context(state);
}

void ShellDispatcher::open_window_scoped(ShellState& state, ShellMessage message) {
  const std::uint64_t window = message.word(8);
  std::optional<ShellMessage> inner = message.detach<ShellMessage>(16);
  if (!inner) return;
  // Before a window is loaded, the first window's messages run without a switch. The checks below
  // would refuse them for want of a window record, and the bootstrap itself could not get through.
  if (window == kFirstWindow && !state.tables.focused_window) {
    handle_shell_message(state, std::move(*inner));
    return;
  }
  // Every check comes before the switch, so that a refusal leaves the state as it was.
  const bool refused = (pending_native_window(state, window) && !state.dispatch.ready_windows.contains(window)) ||
                       !state.tables.windows.records.contains(window) ||
                       (is_video_window(state, window) && among(kRefusedInVideoWindow, command_of(*inner).kind()));
  // Refused are a window whose native creation is pending and whose renderer has not reported
  // ready, a window without a record, and a video window asked for a listed kind. command_of looks
  // inside operations, so an operation wrapping kind 49 is refused just as a plain 49 is.
  if (!refused && switch_window_context(state, window)) {
    handle_shell_message(state, std::move(*inner));
    return;
  }
  base::write_log_line(kRefusedForUnavailableWindow);
  // An operation's sender waits for its token, so the refusal goes out as a report addressed to
  // the named window, which is not the loaded one at this point. Other messages are failed through
  // the reply they carry.
  if (inner->kind() == kShellOperation) {
    if (const std::string* token = owned_text(*inner, 16)) {
      emit_operation_processed(state, *token, answers::kNoFocusedWindow, window);
    }
    return;
  }
  fail_shell_request(std::move(*inner), kShellGoneReason);
}

// Store results are placed by the pending read they answer, other messages by the tab they name.
// This narrows where a message runs but refuses nothing: with no window found, the loaded one
// stays.
void ShellDispatcher::switch_to_concerned_window(ShellState& state, const ShellMessage& message) {
  std::optional<std::uint64_t> window;
  if (message.kind() == kStoreReadResult) {
    window = window_of_read_result(state, message);
  } else if (const auto item = item_of_message(message)) {
    window = window_of_item(state, *item);
  }
  // The result is ignored on purpose: if the window has no record any more, the message still runs
  // and its handler decides what is left to do.
  if (window) static_cast<void>(switch_window_context(state, *window));
}

void ShellDispatcher::dispatch_shell_message(ShellState& state, ShellMessage message) {
  // Kept as a value because the message may be moved away before the kind is last needed.
  const std::uint8_t kind = message.kind();
  if (kind == kShellEnvelope) window_scoped_message_dispatched();
  // Outside the running phase nothing is carried out. A shutdown request still gets an answer, so
  // its sender does not wait for a shutdown that has already happened.
  if (state.phase != kShellPhaseRunning) {
    // A late shutdown request learns the state the first one left.
    if (kind == kShellShutdown) fail_shell_request(std::move(message), state.phase);
    return;
  }
  // The hold comes before any handler, so a held message changes nothing. An operation is told
  // that native work is pending and can be sent again; a held message of another kind ends here.
  if (held_for_native_work(state, message)) {
    if (kind == kShellOperation) {
      if (const std::string* token = owned_text(message, 16)) {
        emit_operation_processed(state, *token, {OperationOutcome::Rejected, OperationReason::NativeWorkPending});
      }
    }
    return;
  }
  const ShellMessage& command = command_of(message);
  // Worked out before the message runs, because command refers into the message and running an
  // operation detaches the command from it. The test looks at the wrapped command, so closing a
  // tab by operation counts like closing it by plain message.
  const bool activity =
      among(kActivityKinds, command.kind()) ||
      (command.kind() == kShellEngineEvent &&
       (command.byte(kEngineEventKindAt) == static_cast<std::uint8_t>(EngineEventKind::UrlCommitted) ||
        command.byte(kEngineEventKindAt) == static_cast<std::uint8_t>(EngineEventKind::LoadingChanged)));
  // Moves an idle mark that is already set and does not start one. With a mark at 100 and activity
  // at 160, the maintenance tick counts the idle time from 160.
  if (activity && state.dispatch.engine_idle_since) state.dispatch.engine_idle_since = shell_now(state);

  if (kind == kShellOperation) {
    run_operation_message(state, message);
  } else {
    static_cast<void>(run_kind(state, message, false));
  }
  // The phase is tested again because the message just run may have been the shutdown, after which
  // the closing step must not arm timers or project layouts.
  if (state.phase == kShellPhaseRunning) after_message(state);
}

bool ShellDispatcher::held_for_native_work(const ShellState& state, const ShellMessage& message) const {
  // The probe is made from the wrapped command, so an operation and the same command sent plainly
  // get the same verdict.
  return is_blocked_during_window_transition(state, transition_probe(command_of(message)));
}

void ShellDispatcher::run_operation_message(ShellState& state, ShellMessage& message) {
  const std::string* token_text = owned_text(message, 16);
  std::optional<ShellMessage> command = message.detach<ShellMessage>(8);
  // Both parts are required: without the token there is no way to report, and without the command
  // there is nothing to run.
  if (token_text == nullptr || !command) return;
  const std::string token = *token_text;
  const std::uint8_t kind = command->kind();
  // An operation may not wrap another operation or the shutdown. The first would bring in a second
  // token; the second would end the shell under a report. Either one ends here without a report.
  if (kind == kShellOperation || kind == kShellShutdown) return;

  // A value is reported at the end of this function; an empty optional says that whoever finishes
  // the work reports it. Each branch has to leave the right one of the two, or a token is reported
  // twice or not at all.
  std::optional<OperationAnswer> answer;
  const std::string* id = kind == kCommandIdKind ? owned_text(*command, kCommandTextAt) : nullptr;
  if (id != nullptr && *id == "window.new") {
    // The new window reports the operation itself once it exists; a refusal is known now.
    answer = open_new_window(state, token);
    // Clearing the pending answer prevents a first report here followed by the window's own. Any
    // other answer means no window will come, so it is kept and reported now.
    if (answer == answers::kNativePending) answer.reset();
  } else if (kind == preference_kind::kPagePermissionAnswer) {
    // Kinds whose handler wants the token are caught in this chain, since run_kind has no token to
    // pass on. Sent outside an operation, they reach the switch like any other kind.
    answer = respond_to_permission_prompt(state, *command, token);
  } else if (kind == preference_kind::kSitePermissionDecision) {
    answer = take_site_permission_message(state, *command, token);
  } else if (kind == preference_kind::kBlockerSiteChange) {
    answer = change_blocker_site_of_message(state, areas_.blocker_sites, *command, token);
  } else if (kind == preference_kind::kBlockerEnabled) {
    answer = set_blocker_enabled(state, *content_policy_, command->byte(kCommandFlagAt) != 0, token);
  } else if (kind == preference_kind::kBlockerRefreshSources) {
    answer = refresh_policy_sources(state, *content_policy_, token);
  } else if (kind == preference_kind::kFocusControl) {
    // Applied and answered on the spot, so the token is not passed on and the report follows
    // below.
    const auto* control = command->attached<ipc::time::FocusControl>(kPreferenceRecordAt);
    answer = control != nullptr ? apply_focus_control(state, *control) : answers::kInvalidInput;
  } else if (kind == shell_kind::kMediaPlayerAction) {
    // Moving the tab into a video window reports the operation itself once the window exists; any other action's
    // pending answer is its own (the layout it posted), given now.
    const bool opens_window = media_player_message_opens_window(*command);
    // In this branch the local flag hides the function of the same name; the next condition is
    // outside the block and calls the function again.
    answer = take_media_player_message(state, areas_.model, areas_.tab_windows, *command, token);
    if (opens_window && answer == answers::kNativePending) answer.reset();
  } else if (kind == shell_kind::kTabMenuAction && opens_window(*command)) {
    // As "window.new": the tab's new window reports the operation once it exists.
    const auto item = command_item(*command);
    // Checked before a window is asked for, so a message without a tab is answered as invalid
    // input and no native work starts.
    if (!item) {
      answer = answers::kInvalidInput;
    } else if (command->byte(kCommandFlagAt) == tab_menu_action::kVideoWindow) {
      answer = detach_tab_to_video_window(state, areas_.model, areas_.tab_windows, *item, token);
    } else {
      answer = detach_tab(state, areas_.model, areas_.tab_windows, *item, token);
    }
    if (answer == answers::kNativePending) answer.reset();
  } else if (among(kOwnOperationHandlers, kind)) {
    // These handlers may return nothing and report under the token themselves later; the shared
    // report below is then skipped.
    answer = areas_.later.run_operation(state, *command, token);
  } else {
    // The context carries the dispatcher's own command hooks, through which a plain command can
    // come back into run_kind with the operation mark set.
    answer = run_operation_command(state, context_, *command);
  }
  if (answer) emit_operation_processed(state, token, *answer);
}

// ---- the table ----

std::optional<OperationAnswer> ShellDispatcher::run_kind(ShellState& state, ShellMessage& message, bool in_operation) {
  auto& dispatch = state.dispatch;
  const std::uint8_t kind = message.kind();
  // Sent plainly, these kinds are dropped before a field of theirs is read. The mark and not the
  // message decides this, as the wrapped command looks the same either way.
  if (!in_operation && among(kOperationOnly, kind)) return std::nullopt;
  // Decodes the tab from the message on each call. The cases below test one call and dereference
  // the next, which is sound because both read the same unchanged bytes.
  const auto item = [&] { return command_item(message); };
  // A missing text reads as an empty view, so the handlers need no null test. The view points into
  // the message and must not be used after the text is detached or the message moved.
  const auto text = [&]() -> std::string_view {
    const std::string* owned = owned_text(message, kCommandTextAt);
    return owned ? std::string_view(*owned) : std::string_view();
  };
  // Read up front for each kind, though for some the byte is an axis, an action or an answer.
  // Those cases read the byte itself, since as a flag 1 and 2 would look alike.
  const bool flag = message.byte(kCommandFlagAt) != 0;
  ShellModel& model = areas_.model;

  switch (kind) {
    case kShellEnvelope:
      // Ends the process and does not return, so control cannot run on into the case below.
      window_scoped_message_dispatched();
    case shell_kind::kRendererReady:
      // A window without a record is not marked ready. Together with the clearing in the window
      // cases below, this keeps the ready set to windows the shell knows.
      if (state.tables.windows.records.contains(message.word(8))) dispatch.ready_windows.insert(message.word(8));
      return std::nullopt;
    case kWindowClosedKind:
    case kTabWindowCreatedKind:
    case kCloseWindowKind: {
      take_tab_window_message(state, model, areas_.tab_windows, message);
      // Cleared after the message was taken, because that is what may have removed the window's
      // record. A leftover number would let a later window with the same number pass as ready
      // before its renderer is.
      std::erase_if(dispatch.ready_windows,
                    [&](std::uint64_t window) { return !state.tables.windows.records.contains(window); });
      // A read still waiting for a removed window goes too; otherwise its result would be matched
      // to a window that can no longer be loaded.
      std::erase_if(dispatch.pending_reads,
                    [&](const auto& entry) { return !state.tables.windows.records.contains(entry.first); });
      return std::nullopt;
    }
    case shell_kind::kFocusListener:
      // The first listener stays; a later one is released with its message.
      if (!state.focus.observer) {
        if (auto listener = message.detach<std::shared_ptr<WorkResourceObserver>>(8)) state.focus.observer = *listener;
      }
      return std::nullopt;
    case shell_kind::kTabWindowHost:
      // As with the listener, the first host stays, and a later one is not even detached from its
      // message.
      if (!state.tab_windows.host) {
        if (auto host = message.detach<std::shared_ptr<TabWindowHost>>(8)) state.tab_windows.host = *host;
      }
      return std::nullopt;
    case kTabSwitcherOpenKind:
    case kTabSwitcherActionKind:
    case kTabSwitcherShownKind:
      take_tab_switcher_message(state, model, areas_.tab_windows, message);
      return std::nullopt;
    case kStartTabPreviewKind:
    case kTabPreviewCapturedKind:
    case kPreviewImageKind:
      take_tab_preview_message(state, model, areas_.tab_windows, message);
      return std::nullopt;
    case shell_kind::kWorkChanged:
    case shell_kind::kWorkEnvironmentChanged: {
      const ShellWindowRecord* window = focused_window_record(state);
      // A change is of no use to the front-end while the focused window's profile is being
      // deleted, and it cannot be passed on without an event port. This is tested once for both
      // kinds.
      if (window == nullptr || areas_.tools.profile_being_deleted(state, window->profile) || !state.ports.events) {
        return std::nullopt;
      }
      // The change names its profile as text, so the window's profile is put in the same form for
      // the comparison. A change in another profile is dropped, not kept for later.
      const std::string profile = window->profile.to_string();
      if (kind == shell_kind::kWorkChanged) {
        const auto* change = message.attached<ipc::work::WorkChangedV1>(8);
        if (change != nullptr && change->profile == profile) {
          state.ports.events->work_changed(shell_event_window(state), *change);
        }
      } else {
        const auto* change = message.attached<ipc::work::WorkEnvironmentChangedV1>(8);
        if (change != nullptr && change->profile == profile) {
          state.ports.events->work_environment_changed(shell_event_window(state), *change);
        }
      }
      return std::nullopt;
    }
    case shell_kind::kResourceCall:
    case shell_kind::kMediaAdmission:
    case shell_kind::kNotesRequest:
      run_profile_request(state, message);
      return std::nullopt;
    case kPageSourceKind:
      // The front-end's read carries its reply object; without one the message is the view-source action.
      if (answer_page_source_request(state, areas_.tools, message)) return std::nullopt;
      return view_page_source(state, areas_.tools);
    case kPasswordLeaseRequest:
      answer_password_lease_message(state, *password_leases_, message);
      return std::nullopt;
    case shell_kind::kChromeShown:
      dispatch.chrome_shown = flag;
      return std::nullopt;
    case shell_kind::kSuspensionChanged:
      // Waking from a suspension the timer may have slept through: the rounds are walked to now.
      tick_focus_session(state);
      return std::nullopt;
    case kMemoryPressureKind: {
      // The old level is kept so that a real change can be told from a repeat. Going from 0 to 2
      // or from 1 to 2 clears the idle mark; staying at 2 or dropping to 0 leaves it. Without a
      // mark, the maintenance tick does not ask the engine to release idle resources.
      const std::uint8_t before = state.settings.view_lifecycle.memory_pressure;
      take_view_lifecycle_message(state, areas_.views, message);
      if (state.settings.view_lifecycle.memory_pressure != before &&
          state.settings.view_lifecycle.memory_pressure != 0) {
        dispatch.engine_idle_since.reset();
      }
      return std::nullopt;
    }
    case kLifecycleDeadlineKind:  // the timer's one deadline for the audible linger and the views' lifecycle
      expire_audio_linger(state, model, areas_.tab_windows);
      take_view_lifecycle_message(state, areas_.views, message);
      return std::nullopt;
    case kRestoreDeadlineKind:
    case kSleepPrepareExpiredKind:
    case kViewRetentionDueKind:
      take_view_lifecycle_message(state, areas_.views, message);
      if (kind == kRestoreDeadlineKind) tick_focus_session(state);  // the time deadline shares the restore's slot
      return std::nullopt;
    case shell_kind::kStartNotesService:
      // The first notes service stays for the life of the state, so calls already handed to it
      // keep the service that took them.
      if (!dispatch.notes) {
        if (auto notes = message.detach<std::shared_ptr<NotesService>>(8)) dispatch.notes = *notes;
      }
      return std::nullopt;
    case kShellWorkCommand: {
      // A Work store request passes the gate here; the Work side's other commands have no handler yet.
      const auto* command = message.attached<std::shared_ptr<PreparedWorkCommand>>(8);
      // Three cases give null here: no command attached, a null one attached, and a command of
      // another type. They all go to the later parts, so the gate sees store requests alone.
      const auto envelope =
          command != nullptr ? std::dynamic_pointer_cast<WorkStoreEnvelope>(*command) : nullptr;
      if (!envelope) return areas_.later.run_message(state, message);
      const ShellWorkGateFacts facts(state, areas_.tools);
      // The parts given here differ in lifetime: the facts live on this stack and end with the
      // message, while the held envelopes belong to the state and can wait there for later
      // messages.
      WorkGatePorts ports;
      ports.store = state.ports.store.get();
      ports.runtime = state.actor_core;
      ports.facts = &facts;
      ports.held = &state.held_work_envelopes;
      gate_work_store_request(state.tables, ports, envelope);
      return std::nullopt;
    }
    case work_page::kShellWorkPageSession:
    case work_page::kShellWorkPageStart:
    case work_page::kShellWorkPageEvent:
    case shell_kind::kWakeUp: {
      // The wake-up has no handler of its own; it lets the Work page session take what completed or expired
      // since, as its own messages do. The timer's deadline for it is given after the message.
      static_assert(work_page::kShellWorkPageWake == shell_kind::kWakeUp);
      // Gathered afresh for each message and not stored, since the engine and the active tab may
      // have changed since the last one. Without an engine the identity and the action port are
      // both null.
      work_page::WorkPageShellFacts facts;
      facts.engine_identity = state.ports.engine.get();
      facts.action_port = state.ports.engine ? state.ports.engine->page_actions() : nullptr;
      facts.active_tab = active_tab_status(state, model, areas_.tab_windows);
      dispatch_work_page_message(state.work_page_session, message, facts, nullptr);
      return std::nullopt;
    }
    case shell_kind::kPendingWorkStep:
      // The history titles' deadline fires as this kind too.
      flush_history_titles(state);
      areas_.later.step_pending_engine_work(state);
      return std::nullopt;
    case shell_kind::kBootstrap:
      // Asked again once bootstrapped (the front-end reloaded), the bootstrap only sends the projections anew.
      dispatch.bootstrapped = areas_.later.bootstrap(state) || dispatch.bootstrapped;
      return std::nullopt;
    case parked_kind::kNewTab:
      return open_new_tab(state, model);
    case parked_kind::kActivate:
      return item() ? activate_tab(state, model, *item()) : answers::kInvalidInput;
    case parked_kind::kClose:
      return item() ? close_tab(state, model, *item()) : answers::kInvalidInput;
    case parked_kind::kNavigate:
      return item() ? navigate_tab(state, model, *item(), text()) : answers::kInvalidInput;
    case kReloadTabKind:
      return item() ? reload_tab(state, model, *item(), flag) : answers::kInvalidInput;
    case shell_kind::kHistoryBack:
    case shell_kind::kHistoryForward:
      if (!item()) return answers::kInvalidInput;
      // The direction is passed as a number, 0 for back and 1 for forward.
      return navigate_tab_history(state, model, *item(), kind == shell_kind::kHistoryBack ? 0 : 1);
    case shell_kind::kHistoryList:
      // A request without its tab is dropped, which closes its reply.
      if (auto responder = message.detach<HistoryListResponder>(8); responder && item()) {
        request_history_list(state, model, *item(), std::move(*responder));
      }
      return std::nullopt;
    case shell_kind::kHistoryOffset:
      if (!item()) return answers::kInvalidInput;
      // The offset is stored unsigned and read as signed, so a step back keeps its sign: -1 is
      // stored as 0xFFFFFFFF and comes out as -1.
      return go_to_history_offset(state, model, areas_.tab_windows, *item(),
                                  static_cast<std::int32_t>(message.u32(kHistoryOffsetAt)), text());
    case shell_kind::kItemWindowCommand: {
      // A page's command runs for the window that holds the page; a video window runs none.
      const auto target = item() ? window_of_item(state, *item()) : std::nullopt;
      // The video window test comes before the switch, so a command that will not run also leaves
      // the loaded window alone. The switch comes last since the command acts on the focused
      // window.
      if (!target || is_video_window(state, *target) || !switch_window_context(state, *target)) return std::nullopt;
      const OperationAnswer answer = parse_shell_command_id(state, context_, text());
      // An id the shell has no command for is the desktop's to carry out (full screen, the find bar...).
      if (answer != answers::kUnsupported || !state.ports.events) return answer;
      state.ports.events->window_command(*target, text());
      return std::nullopt;
    }
    case shell_kind::kEssentialsKeep:
      return keep_essential_site(state, areas_.essentials, text());
    case shell_kind::kEssentialsRelease:
      return release_essential_site(state, areas_.essentials, text());
    case shell_kind::kProfilesCreate:
      // The flag is the choice to switch to the new profile. transition_probe reads the same byte,
      // so a creation that also switches can be held during a window transition.
      return create_profile(state, profile_context_, text(), ProfileAvatar{message.word(kAvatarAt)}, photo_of(message),
                            flag);
    case shell_kind::kProfilesSwitch:
      return switch_profile(state, profile_context_, command_profile(message));
    case shell_kind::kProfilesRename:
      return rename_profile(state, profile_context_, command_profile(message), text());
    case shell_kind::kProfilesSetAvatar:
      return set_profile_avatar(state, profile_context_, command_profile(message),
                                ProfileAvatar{message.word(kAvatarAt)}, photo_of(message));
    case shell_kind::kTabMenuAction:
      if (!item()) return answers::kInvalidInput;
      // Inside an operation the two window-opening actions have been caught before the switch,
      // because their report needs the token. The action number is passed on as it is.
      return run_tab_menu_action(state, model, *item(), message.byte(kCommandFlagAt));
    case shell_kind::kSplitWithTab: {
      // `tabs_split`: the other tab goes beside the window's current one on the axis the sender named.
      const std::uint8_t axis = message.byte(kCommandFlagAt);
      // The range is tested on the raw number before the cast, so a value above Stacked does not
      // turn into an axis with no meaning.
      if (!item() || axis > static_cast<std::uint8_t>(core::SplitAxis::Stacked)) return answers::kInvalidInput;
      return split_with_tab(state, model, areas_.split_views, *item(), static_cast<core::SplitAxis>(axis));
    }
    case shell_kind::kSetEssential:
      if (!item()) return answers::kInvalidInput;
      return set_tab_essential(state, model, *item(), flag, essential_before(message));
    case shell_kind::kTabDrop:
      if (!item()) return answers::kInvalidInput;
      return drop_tab(state, model, areas_.split_views, *item(), float_at(message, kDropPointAt),
                      float_at(message, kDropPointAt + 8));
    case kToolbarActionCallKind:
      // A message that cannot be read as a click is answered as invalid input and does not reach
      // the extension side.
      if (const auto click = read_toolbar_action_message(message)) return invoke_toolbar_action(state, *click);
      return answers::kInvalidInput;
    case shell_kind::kProfileRename:
      return rename_current_profile(state, areas_.views.favicon_cache(), text());
    case shell_kind::kAnswerPageRequest: {
      const std::uint8_t answer = message.byte(kCommandFlagAt);
      // Dismiss is the highest answer accepted. The test precedes the cast for the same reason as
      // for the split axis.
      if (!item() || answer > static_cast<std::uint8_t>(PageRequestAnswer::Dismiss)) return answers::kInvalidInput;
      return answer_page_request(state, model, areas_.page_requests, *item(), message.u32(kHistoryOffsetAt),
                                 static_cast<PageRequestAnswer>(answer));
    }
    case shell_kind::kAnswerSignIn: {
      // Credentials not handed to the engine are wiped as the message lets go of them; none is a cancel.
      auto credentials = message.detach<HttpCredentials>(kCommandTextAt);
      if (!item()) return answers::kInvalidInput;
      return answer_http_auth(state, model, areas_.page_requests, *item(), message.u32(kHistoryOffsetAt),
                              std::move(credentials));
    }
    case shell_kind::kContinuePastCertificate:
      return item() ? continue_past_certificate(state, model, *item()) : answers::kInvalidInput;
    case shell_kind::kContinuePastBlock:
      return item() ? continue_past_block(state, model, *item(), text()) : answers::kInvalidInput;
    case shell_kind::kLeaveBlockedPage:
      return item() ? leave_blocked_page(state, model, areas_.views.favicon_cache(), *item()) : answers::kInvalidInput;
    case shell_kind::kUnsplit:
      return unsplit(state, model);
    case shell_kind::kLeaveSplit:
      return item() ? leave_split(state, model, *item()) : answers::kInvalidInput;
    case shell_kind::kTabMuted:
      return item() ? areas_.tab_windows.set_tab_muted(state, *item(), flag) : answers::kInvalidInput;
    case shell_kind::kStopTabCapture:
      return item() ? stop_tab_capture(state, model, *item(), message.word(kCaptureTokenAt)) : answers::kInvalidInput;
    case shell_kind::kDividerRelease:
      // The flag says whether the divider was let go at a known point. Without it the two words
      // are not read and the release is passed on with no point.
      return release_divider(state, flag ? std::optional(core::SplitPoint{float_at(message, 8), float_at(message, 16)})
                                         : std::nullopt);
    case parked_kind::kUrlList:
      if (const auto* entries = message.attached<std::vector<std::string>>(kUrlListAt)) {
        open_url_list(state, model, *entries);
      }
      return std::nullopt;
    case shell_kind::kWindowSize:
      window_resized(state, float_at(message, 8), float_at(message, 16));
      return std::nullopt;
    case kVideoWindowActionKind:
      // An empty result from the handler becomes invalid input, so an operation around it still
      // gets a report.
      return take_video_window_message(state, model, areas_.tab_windows, message).value_or(answers::kInvalidInput);
    case shell_kind::kSidebarWidth:
      set_sidebar_width(state, float_at(message, 8), flag);
      return std::nullopt;
    case chrome_kind::kSidebarPeek:
      set_sidebar_peek(state, message.byte(8) != 0, message.byte(9) != 0);
      return std::nullopt;
    case shell_kind::kSidebarHidden:
      set_sidebar_hidden(state, message.byte(8) != 0, message.byte(9) != 0);
      return std::nullopt;
    case shell_kind::kWindowMoved:
    case shell_kind::kPromptFrontCheck:
      // The prompt stays only while its page is still the one in front.
      recheck_permission_prompt(state);
      return std::nullopt;
    case shell_kind::kCaptionBand:
      set_caption_inset(state, float_at(message, 8));
      return std::nullopt;
    case shell_kind::kResizeGuide:
      show_sidebar_resize_guide(state, message.byte(8) != 0, float_at(message, 16));
      return std::nullopt;
    case shell_kind::kCardHost:
      state.permission_prompt.card_host = message.byte(8) != 0;
      // The value is stored either way, but the layout is projected anew only while a prompt is
      // up; a later prompt finds the stored value.
      if (state.permission_prompt.prompt) static_cast<void>(project_window_layout(state));
      return std::nullopt;
    case shell_kind::kChromeModal:
      if (std::exchange(dispatch.chrome_modal, message.byte(8) != 0) != dispatch.chrome_modal) {
        static_cast<void>(project_window_layout(state));
      }
      return std::nullopt;
    case kOpenToolTabKind: {
      const std::uint8_t view = message.byte(kToolViewAt);
      // The bound is inclusive, so None is let through to open_tool_tab while larger numbers are
      // refused before the cast.
      if (view > static_cast<std::uint8_t>(ToolView::None)) return answers::kInvalidInput;
      return open_tool_tab(state, areas_.views, areas_.tools, static_cast<ToolView>(view));
    }
    case kReturnCompletedKind:
      take_return_completion(state, areas_.tools, message);
      return std::nullopt;
    case shell_kind::kTabDragOver:
      // Just the presence byte is used here: the engine learns that a drag is over the window or
      // has left it, not where it is.
      if (state.ports.engine && state.tables.focused_window) {
        state.ports.engine->set_tab_drag_over(*state.tables.focused_window, message.byte(8) != 0);
      }
      return std::nullopt;
    case shell_kind::kDividerGrab:
      begin_split_divider_drag(state, core::SplitPoint{float_at(message, 8), float_at(message, 16)});
      return std::nullopt;
    case shell_kind::kDividerDrag:
      drag_split_divider(state, core::SplitPoint{float_at(message, 8), float_at(message, 16)});
      return std::nullopt;
    case kCommandIdKind:
      return parse_shell_command_id(state, context_, text());
    case shell_kind::kExtensionOptions:
      if (state.ports.engine) {
        static_cast<void>(
            state.ports.engine->open_extension_options(ProfileId(core::Ulid{message.word(8), message.word(16)}),
                                                       owned_text(message, 24) ? *owned_text(message, 24) : ""));
      }
      return std::nullopt;
    case shell_kind::kExtensionView:
      // The whole message moves to the engine, its attachments included, so nothing below may read
      // it.
      if (state.ports.engine) static_cast<void>(state.ports.engine->extension_view_request(std::move(message)));
      return std::nullopt;
    case parked_kind::kOpenUrl:
      return open_url_in_browser(state, model, text(), flag);
    case shell_kind::kOpenLinkFromTab:
      if (!item()) return answers::kInvalidInput;
      return open_link_from_tab(state, model, *item(), text(), flag);
    case kPageFindKind: {
      const std::string* query = owned_text(message, kCommandTextAt);
      find_in_page(state, areas_.views, query ? std::optional<std::string_view>(*query) : std::nullopt, flag);
      return std::nullopt;
    }
    case kApplyShellSettingKind: {
      const std::string* value = owned_text(message, kSettingValueAt);
      // A missing value is refused, while an attached empty one is passed on for the setting
      // itself to judge.
      if (value == nullptr) return answers::kInvalidInput;
      return areas_.commands.apply_shell_setting(state, text(), *value);
    }
    case kNetworkConsentKind:
      // The person's first answer about the network switches, set one by one through the settings' own path.
      return apply_network_consent(state, areas_.settings, network_consent_switches(message));
    case kWorkScreenshotsKind:
      // A change the desktop began carries its ticket: the shell settles that change rather than starting another,
      // which would meet the ticket's pending mark.
      if (const auto* ticket = message.attached<work_page::WorkScreenshotsTicket>(kScreenshotsTicketAt)) {
        return areas_.commands.apply_work_screenshots_change(state, ticket->change());
      }
      // The switch's own setting: the flag is the value it is set to.
      return areas_.commands.apply_shell_setting(state, core::setting_key::kWorkScreenshots, flag ? "true" : "false");
    case shell_kind::kStoreBackedCompletion:
      // This is the late half of an operation whose answer was left empty earlier: the token comes
      // with the message and the flag tells whether the store write succeeded. Without a token
      // there is nothing to report.
      if (const std::string* token = owned_text(message, 8)) {
        emit_operation_processed(state, *token, store_backed_answer(flag));
      }
      return std::nullopt;
    case shell_kind::kFaviconProber:
      // The first prober stays; installing it starts the queued probes, at most four at a time.
      if (auto prober = message.detach<std::shared_ptr<ProbeSink>>(8); prober && !state.favicons.probes.probe_sink) {
        install_probe_sink(state, std::move(*prober));
      }
      return std::nullopt;
    case shell_kind::kFaviconProbe: {
      const auto* texts = message.attached<std::vector<std::string>>(kUrlListAt);
      const std::uint8_t surface = message.byte(kCommandFlagAt);
      // The surface is bounded before the cast, and Panel is the last one accepted. A request
      // without its list of addresses is dropped.
      if (texts != nullptr && surface <= static_cast<std::uint8_t>(IconSurface::Panel)) {
        request_site_icons(state, areas_.views.favicon_cache(), static_cast<IconSurface>(surface),
                           command_profile(message), *texts);
      }
      return std::nullopt;
    }
    case shell_kind::kFaviconFetched:
      if (const std::string* origin = owned_text(message, kCommandTextAt)) {
        // A missing attachment and an attached empty optional both mean that no icon was found.
        // The result is still passed on, so a failed probe reaches the cache as well as a
        // successful one.
        const auto* icon = message.attached<std::optional<StoredIcon>>(kFetchedIconAt);
        take_probe_result(state, areas_.views.favicon_cache(), command_profile(message), *origin,
                          icon ? *icon : std::nullopt);
      }
      return std::nullopt;
    case chrome_kind::kPanelReady:
      // A panel that loaded again is sent every raster anew.
      areas_.views.favicon_cache().forget_surface_sent(IconSurface::Panel);
      return std::nullopt;
    case shell_kind::kPageIconProbed:
      if (const auto* answer = message.attached<PageProbeAnswer>(8)) {
        take_page_probe_result(state, areas_.views.favicon_cache(), *answer);
        // The same answer has two takers: the icon cache above, and the tab icon side where there
        // is one. Neither call depends on the other's outcome.
        if (auto* icons = areas_.views.tab_icon_acquisition()) icons->take_icon_worker_answer(state, *answer);
      }
      return std::nullopt;
    case kFaviconTimerKind:
      if (auto* icons = areas_.views.tab_icon_acquisition(); icons != nullptr && command_item(message)) {
        icons->take_favicon_timer(state, *command_item(message), message.byte(1));
      }
      return std::nullopt;
    case shell_kind::kPromptExpiry:
      expire_due_prompt(state);
      return std::nullopt;
    case shell_kind::kProfilesGet:
      // The view as its JSON record; before the bootstrap there is no view, which is answered as no bytes.
      if (auto reply = message.detach<base::ReplySender<ShellBytes>>(*shell_reply_at(kind))) {
        const auto view = build_profiles_view(state, profile_context_);
        const std::string text = view ? json::write(*view) : std::string();
        reply->send(ShellBytes(text.begin(), text.end()));
      }
      return std::nullopt;
    case shell_kind::kBrowsingDataCall: {
      const auto* call = message.attached<ipc::BrowsingDataCall>(kCommandTextAt);
      auto reply = message.detach<BrowsingDataReply>(kCallReplyAt);
      // The pattern of the calls below: the request is read in place, the reply is moved out, and
      // the work starts only when both exist and the reply can be called. Starting without a reply
      // would do work whose result nobody gets.
      if (call != nullptr && reply && *reply) {
        run_browsing_data_call(state, *browsing_data_, request_profile(message), *call, std::move(*reply));
      }
      return std::nullopt;
    }
    case shell_kind::kHistoryCall: {
      const auto* call = message.attached<ipc::HistoryCall>(kCommandTextAt);
      auto reply = message.detach<HistoryReply>(kCallReplyAt);
      if (call != nullptr && reply && *reply) {
        answer_history_call(state, model, areas_.views.favicon_cache(), request_profile(message), *call,
                            std::move(*reply));
      }
      return std::nullopt;
    }
    case shell_kind::kBookmarkCall: {
      const auto* call = message.attached<ipc::BookmarkCall>(kCommandTextAt);
      auto reply = message.detach<BookmarkReply>(kCallReplyAt);
      if (call != nullptr && reply && *reply) {
        run_bookmark_call(state, request_profile(message), *call, std::move(*reply));
      }
      return std::nullopt;
    }
    case kImportTargetKind:
    case kApplyImportKind:
      // Where an import goes is asked before the first window may exist.
      if (kind == kImportTargetKind && !dispatch.bootstrapped) dispatch.bootstrapped = areas_.later.bootstrap(state);
      take_import_message(state, model, message);
      return std::nullopt;
    case kExportBrowserDataKind:
      if (auto reply = message.detach<ExportReply>(kCallReplyAt); reply && *reply) {
        run_data_export(state, static_cast<ipc::desktop::data_export::ExportKindView>(message.byte(kCommandFlagAt)),
                        std::move(*reply));
      }
      return std::nullopt;
    case shell_kind::kTimeCall: {
      const auto* call = message.attached<ipc::time::TimeCall>(kCommandTextAt);
      auto reply = message.detach<TimeReply>(kCallReplyAt);
      if (call != nullptr && reply && *reply) {
        const ProfileId profile = request_profile(message);
        // The scope holds the deletion state as it is now and a hook that charges the time
        // gathered so far, so the call can bring its figures up to date. The hook captures locals
        // by reference and is valid only during this case.
        const TimeCallScope scope{areas_.tools.profile_being_deleted(state, profile),
                                  [&] { areas_.later.charge_time(state, TimeHandOver::now); }};
        run_time_call(state, profile, *call, std::move(*reply), scope);
      }
      return std::nullopt;
    }
    case shell_kind::kTimeAnswer:
      answer_time_query(state, areas_.views.favicon_cache(), message);
      return std::nullopt;
    case shell_kind::kZoomCall:
      areas_.commands.answer_zoom_call(state, request_profile(message), message);
      return std::nullopt;
    case shell_kind::kDownloadCall: {
      // The shell's own checks come first; what passes them belongs to the engine's download manager. An engine
      // that does not take the call is answered "unavailable" at once, so that the caller does not wait out the
      // call's deadline holding one of its permits.
      namespace downloads = core::downloads;
      const auto* call = message.attached<downloads::DownloadCall>(kCommandTextAt);
      auto reply = message.detach<std::move_only_function<void(downloads::DownloadResponse)>>(kCallReplyAt);
      if (call == nullptr || !reply || !*reply) return std::nullopt;
      const ProfileId profile = request_profile(message);
      const ShellWindowRecord* window = focused_window_record(state);
      // Refused as invalid are a call with no focused window, one for a profile other than that
      // window's, one for a profile being deleted, and one that breaks the call's own rules. The
      // null test stands first because the next one reads the window.
      const bool invalid = window == nullptr || window->profile != profile ||
                           areas_.tools.profile_being_deleted(state, profile) ||
                           !downloads::download_call_is_valid(*call);
      // A move-only reply cannot be copied, so the engine is given the one held here. When the
      // engine returns false it must have left that reply callable, as the line below uses it to
      // answer. Returning true makes the answer the engine's duty.
      if (!invalid && state.ports.engine &&
          state.ports.engine->download_call(profile, download_profile_private(state, profile), *call, *reply)) {
        return std::nullopt;
      }
      (*reply)(downloads::response::Error{invalid ? downloads::DownloadError::Invalid
                                                  : downloads::DownloadError::Unavailable});
      return std::nullopt;
    }
    case kPresentationRetryDue:
    case kPresentationVerdictKind:
      take_presentation_message(state, areas_.views, message);
      return std::nullopt;
    case kBlockerSiteReplyKind:
      // The site controls' replies and the enable preference's share the message: both are settled.
      take_blocker_site_reply(state, areas_.blocker_sites, message);
      take_enable_write_reply(state, *content_policy_, command_profile(message));
      // An enabled policy may have waited for the preferences this reply loaded.
      take_policy_compilation(state, *content_policy_, command_profile(message));
      return std::nullopt;
    case kEnableWriteTimerKind:
      enable_write_timer(state, *content_policy_, command_profile(message), message.word(8));
      return std::nullopt;
    case kPolicyPollKind:
      policy_poll_timer(state, *content_policy_, message.word(8), message.byte(1));
      return std::nullopt;
    case kPolicySupplyChangedKind:
      sync_policy_supply(state, *content_policy_);
      return std::nullopt;
    case kBlockerStatusRequestKind:
      answer_blocker_status_request(state, *content_policy_, message);
      return std::nullopt;
    case kBlockerEntryRequestKind:
      answer_blocker_entry_request(state, message);
      return std::nullopt;
    case kBlockerStatsRequestKind:
      answer_blocker_stats_request(state, message);
      return std::nullopt;
    case preference_kind::kBlockerPicker:
      answer_blocker_picker_request(state, message);
      return std::nullopt;
    case preference_kind::kSitePermissions:
      answer_site_permissions_request(state, message);
      return std::nullopt;
    case kBlockerScopeRequestKind:
      if (auto reply = message.detach<base::ReplySender<ShellScopeReply>>(kBlockerScopeReplyAt)) {
        const BlockerScope scope = focused_blocker_scope(state);
        static_cast<void>(reply->send(ShellScopeReply{scope.state, scope.profile, scope.private_session}));
      }
      return std::nullopt;
    case kPolicyCompiledKind:
      take_policy_compilation(state, *content_policy_, command_profile(message));
      return std::nullopt;
    case kStartupProtectionKind:
      expire_startup_protection(state, *content_policy_, command_profile(message),
                                message.word(kStartupProtectionIdAt));
      return std::nullopt;
    case kBlockerRetryKind:
    case kProfileBlockerRetryKind: {
      // Kind 132 retries the focused window's profile (its operation has passed the focused-window check).
      std::optional<ProfileId> profile;
      if (kind == kProfileBlockerRetryKind) {
        profile = command_profile(message);
      } else if (const ShellWindowRecord* window = focused_window_record(state)) {
        profile = window->profile;
      }
      // Reached for the focused-window kind when no window is focused; the other kind has taken
      // its profile from the message.
      if (!profile) return answers::kNoFocusedWindow;
      return retry_profile_policy(state, *content_policy_, *profile, message.word(kBlockerRetryTicketAt));
    }
    case kStoreReadResult:
      // The result is offered to each taker in turn. One that recognises it returns true and ends
      // the case; one that returns false must have left the message as it was, since the next
      // still has to read it. What none of them takes goes to the batch test and then to the later
      // parts.
      if (take_search_read_result(state, areas_.views.favicon_cache(), message)) return std::nullopt;
      if (take_extension_data_read_result(state, message)) return std::nullopt;
      if (take_history_job_result(state, areas_.views.favicon_cache(), message)) return std::nullopt;
      if (take_library_read_result(state, areas_.views.favicon_cache(), message)) return std::nullopt;
      if (take_warm_up_result(state, areas_.views.favicon_cache(), message)) return std::nullopt;
      if (auto* icons = areas_.views.tab_icon_acquisition(); icons && icons->take_icon_read_result(state, message)) {
        return std::nullopt;
      }
      if (message.word(kReadKindAt) == kSiteIconBatchResult) {
        // Moved in whole, which is possible because this is the last use of the message in this
        // case.
        take_site_icon_batch(state, areas_.views.favicon_cache(), std::move(message));
      } else {
        areas_.later.take_store_read_result(state, message);
      }
      return std::nullopt;
    case search_kind::kAnswerEnd:
    case search_kind::kAnswer:
    case search_kind::kRecompute:
    case search_kind::kSearch:
    case search_kind::kCancel:
    case search_kind::kRun: {
      TabLifecycle life{areas_.model, areas_.tab_lifecycle};
      // The operation mark is passed on because these kinds may arrive both ways, and the search
      // code has to know whether an answer is wanted.
      return take_search_message(state, context_, life, areas_.views.favicon_cache(), message, in_operation);
    }
    case kSessionSaveDueKind:
      take_session_save_message(state, message);
      return std::nullopt;
    case shell_kind::kMaintenanceTick:
      // Runs before the tick, so titles that are due are written even while the shell is not
      // bootstrapped and the tick returns early.
      flush_history_titles(state);
      run_maintenance_tick(state, message);
      return std::nullopt;
    case kShellEngineEvent: {
      if (const auto* event = message.attached<EngineEvent>(kEngineEventRecordAt)) {
        // A new document ends the lease given to the page before it. This comes before the event
        // is handled, so nothing the event sets off can still find the old lease.
        revoke_password_lease_of_new_document(*password_leases_, *event);
      }
      TabLifecycle life{areas_.model, areas_.tab_lifecycle};
      take_engine_event_message(state, areas_.engine_events, areas_.views.favicon_cache(), message, &life,
                                content_policy_.get());
      return std::nullopt;
    }
    case kSpaceCommandKind: {
      const auto* call = message.attached<SpaceCommand>(kSpaceCommandAt);
      if (call == nullptr) return answers::kInvalidInput;
      TabLifecycle life{areas_.model, areas_.tab_lifecycle};
      return answer_spaces_call(state, life, *call);
    }
    case kActiveSpaceTabsKind:
      take_active_space_tabs_request(state, message);
      return std::nullopt;
    case kTabsByItemKind:
      take_tabs_by_item_request(state, message);
      return std::nullopt;
    case shell_kind::kProfilePhoto:
      // The photo is read by storage, which answers the requester itself; a profile without one is answered now.
      if (auto reply = message.detach<base::ReplySender<ShellOptionalReply>>(*shell_reply_at(kind))) {
        const ProfileId profile(core::Ulid{message.word(kCommandProfileAt), message.word(kCommandProfileAt + 8)});
        serve_profile_photo(state, areas_.tools, profile,
                            [reply = std::move(*reply)](ShellOptionalReply photo) mutable {
                              static_cast<void>(reply.send(std::move(photo)));
                            });
      }
      return std::nullopt;
    case preference_kind::kStoreButton:
      if (const auto* request = message.attached<StoreButtonReport>(kPreferenceRecordAt)) {
        TabLifecycle life{areas_.model, areas_.tab_lifecycle};
        store_page_request(state, areas_.extension_runtimes, life, *request);
      }
      return std::nullopt;
    case kOpenExternalUrlKind: {
      TabLifecycle life{areas_.model, areas_.tab_lifecycle};
      take_open_address_message(state, life, message);
      return std::nullopt;
    }
    case kShellShutdown:
      areas_.later.shut_down(state, message);
      return std::nullopt;
    case kPagePermissionDecisionKind:
      if (const auto* record = message.attached<PagePermissionDecisionRecord>(kPagePermissionDecisionAt)) {
        // The decision comes back as a record with its own token, outside an operation message, so
        // the report has to be made here. An empty answer is not reported.
        if (const auto answer = apply_page_permission_decision(state, record->token, record->profile, record->origin,
                                                               record->kind, record->decision, record->catalog)) {
          emit_operation_processed(state, record->token, *answer);
        }
      }
      return std::nullopt;
    case kPagePermissionReadKind:
      if (auto* record = message.attached<PagePermissionReadRecord>(kPagePermissionReadAt)) {
        // The record is moved out of the message, which saves a copy; the message is not read
        // again afterwards.
        take_saved_decisions(state, std::move(*record));
      }
      return std::nullopt;
    case kPagePermissionWriteKind:
      if (const auto* record = message.attached<PagePermissionWriteRecord>(kPagePermissionWriteAt)) {
        take_decision_write(state, *record);
      }
      return std::nullopt;
    default:
      // Kinds with no case here go to the later parts, which also decide what answer an operation
      // gets for them.
      return areas_.later.run_message(state, message);
  }
}

void ShellDispatcher::run_profile_request(ShellState& state, ShellMessage& message) {
  // Decides once, for resource, media and note calls, whether the profile may be served. The
  // profile has to be the focused window's, so a call sent just before a profile switch is turned
  // down.
  const std::uint8_t kind = message.kind();
  const ProfileId profile = request_profile(message);
  const ShellWindowRecord* window = focused_window_record(state);
  const core::ProfileRecord* record = core::profiles_get(state.tables.profiles, profile);
  // A private profile's requests never reach storage; an unknown one passes only for storage's own checks.
  bool served = window != nullptr && window->profile == profile &&
                (record == nullptr || record->kind != core::ProfileKind::Incognito);
  if (kind == shell_kind::kNotesRequest) {
    // Notes ask for more than storage does: a known profile, a running notes service and no
    // deletion under way. A focused profile missing from the table is thus served for a resource
    // call but not for a note call.
    served = served && record != nullptr && state.dispatch.notes && !areas_.tools.profile_being_deleted(state, profile);
    // The note call is passed on even when it is not served, because run_note_call is what gives
    // the refusal.
    if (const auto* call = message.attached<core::notes::NoteCall>(kCommandTextAt)) {
      run_note_call(state, served, profile, *call, message);
    }
    return;
  }
  // A missing store counts as not served, so the call is failed and the store pointer is not
  // dereferenced below.
  served = served && state.ports.store;
  if (kind == shell_kind::kResourceCall) {
    // The template argument names the attachment's type as well as the store method's parameter,
    // so it must be the type the sender attached.
    run_storage_request<core::resources::ResourceCall>(state, served, profile, message,
                                                       &AppStorePort::run_resource_call);
  } else {
    run_storage_request<core::resources::MediaImportRequest>(state, served, profile, message,
                                                             &AppStorePort::admit_media);
  }
}

// A note call, the front-end's or a lookup's: the notes answer for the profile they serve and the reply names it; a
// call that is not served, or that the notes do not take, is "unavailable" with no profile.
void ShellDispatcher::run_note_call(ShellState& state, bool served, ProfileId profile,
                                   const core::notes::NoteCall& call, ShellMessage& message) {
  // The reply is taken first: without one, calling the notes would produce an answer with nowhere
  // to go.
  auto taken = message.detach<NoteCallReply>(kCallReplyAt);
  if (!taken || !*taken) return;
  // The notes' completion holds a reference of its own, so that a call the notes turn down is still answered here,
  // and without the profile; whichever answer comes first is the one the caller gets.
  const NoteCallReply reply = std::move(*taken);
  if (served) {
    // Captures a copy of the reply, so both this completion and the refusal below can use it. The
    // profile's name is made into text now, as the answer may come after the message is gone.
    std::move_only_function<void(core::notes::NoteResponse)> answer =
        [reply, named = profile.to_string()](core::notes::NoteResponse response) {
          reply(core::notes::NoteReply{named, std::move(response)});
        };
    // True means the notes have taken the call and will answer it; returning here keeps the
    // refusal below from going out as well.
    if (state.dispatch.notes->call(profile, call, answer)) return;
  }
  // Reached both when the call was not served and when the notes turned it down. The sender sees
  // the same answer in either case.
  reply(core::notes::NoteReply{std::nullopt, core::notes::response::Error{core::notes::NoteError::Unavailable}});
}

void ShellDispatcher::run_maintenance_tick(ShellState& state, ShellMessage& message) {
  auto& dispatch = state.dispatch;
  ShellLaterParts& later = areas_.later;
  // Until the bootstrap succeeds, each tick tries it again and does nothing else, as the steps
  // below work on a state that has been loaded. On success the same tick goes on with them.
  if (!dispatch.bootstrapped) {
    dispatch.bootstrapped = later.bootstrap(state);
    if (!dispatch.bootstrapped) return;
  }
  later.flush_blocked_tallies(state);
  later.step_pending_engine_work(state);
  later.charge_time(state, TimeHandOver::when_due);
  later.sync_policy_supply(state);
  later.maintain_content_policies(state);
  later.retry_due_enable_writes(state);
  later.drain_deletion_results(state);
  static_cast<void>(note_runtime_restart_required(state));
  // A failed retry is logged and the tick goes on; the following tick tries again.
  if (!later.retry_extension_surfaces(state)) base::write_log_line(kExtensionMetadataNotReconciled);
  if (!later.refresh_stale_toolbar_actions(state)) base::write_log_line(kToolbarActionsNotRefreshed);
  later.archive_idle_tabs(state);
  // The mark is cleared before the release, so one idle stretch releases the engine's resources a
  // single time. If the threshold were 300 and the mark stood at 100, a tick at 399 would do
  // nothing and one at 400 would release. Without an engine the mark is still cleared.
  if (dispatch.engine_idle_since && shell_now(state) - *dispatch.engine_idle_since >= kEngineIdleRelease) {
    dispatch.engine_idle_since.reset();
    if (state.ports.engine) state.ports.engine->release_idle_resources();
  }
  // View retention: the warm spare's expiry and one pass over which tabs keep live views.
  take_view_lifecycle_message(state, areas_.views, message);
}

// ---- after every message ----

void ShellDispatcher::after_message(ShellState& state) {
  ShellLaterParts& later = areas_.later;
  // Stale leases go first, so the steps after it do not run with a lease that the message just
  // handled has made void.
  revoke_stale_password_leases(state, *password_leases_);
  later.charge_time(state, TimeHandOver::when_due);
  // The cover is brought up to date before the covered tabs are released, so both steps follow the
  // same message's outcome.
  update_focus_cover(state);
  later.release_focus_covered_tabs(state);
  // Settling one lane can give another something to do, so it is repeated until a pass reports no
  // more. The fixed limit keeps lanes that go on changing from holding up the next message.
  for (int pass = 0; pass < kPageLanePasses; ++pass) {
    if (!later.settle_page_lanes(state)) break;
  }
  later.step_solo_lane(state);
  // The page lanes and the Work page session share the timer's one deadline for the wake-up.
  const auto* session = state.work_page_session.current.get();
  // Worked out after the lanes have been stepped, since stepping can move their deadline. With no
  // session, the lanes' deadline stands alone.
  const auto deadline = earlier_deadline(later.page_lane_deadline(state),
                                         session ? work_page::work_page_deadline(*session) : std::nullopt);
  // The timer is touched just when the deadline differs from the armed one, and a change to no
  // deadline is passed on too. Without an actor core the stored value is left as it was, so a
  // later message finds the difference again and arms the timer.
  if (deadline != state.dispatch.armed_lane_deadline && state.actor_core) {
    state.dispatch.armed_lane_deadline = deadline;
    arm_timer_deadline(*state.actor_core, deadline);
  }
}

void ShellDispatcher::update_focus_cover(ShellState& state) {
  // While a tool view is in front, the stored cover is kept as it is and looked at again once a
  // page is back in front.
  if (focused_tool_surface(state) != ToolView::None) return;
  std::optional<std::string> covered;
  // No list, an empty list, no active tab or an address without a host all leave the result empty,
  // which then removes a stored cover.
  if (const auto domains = areas_.later.focus_shut_domains(state); domains && !domains->empty()) {
    const ShellWindowRecord* window = focused_window_record(state);
    const core::Tab* tab =
        window && window->active_item ? core::items_tab(state.tables.items, *window->active_item) : nullptr;
    if (tab != nullptr && tab->url && tab->url->has_host()) covered = covered_focus_host(tab->url->host(), *domains);
  }
  auto& stored = state.dispatch.focus_cover_host;
  // This runs after each message, so without this test the layout would be projected and an event
  // sent each time.
  if (covered == stored) return;
  // Stored before the layout is projected, so that code reading the state during the projection
  // finds the new cover and not the old one.
  stored = covered;
  static_cast<void>(project_window_layout(state));
  if (state.ports.events) {
    // Removing a cover is sent as the bare prefix with nothing after it, so the front-end hears of
    // the end of a cover as well as its start.
    state.ports.events->preference(shell_event_window(state), std::string(kFocusCoverPrefix) + covered.value_or(""));
  }
}

}  // namespace nomvel::app
