/*
 * Runs the single page permission prompt from the engine's request to the answer it gets back.
 * open_page_permission_prompt refuses, reuses an answer given for this document, or fills the
 * slot; saved decisions are then looked up, and the prompt is settled by them or shown. A one-time
 * answer goes straight to the engine, while a remembered one is written to the store and read back
 * first. Store replies come in as shell messages, so profile, item and serial are matched again on
 * arrival. resolve_page_permission_prompt empties the slot and passes the answer on.
 */
#include "nomvel/app/shell/permission_prompts.hpp"

#include <algorithm>
#include <utility>

#include "nomvel/app/actor/handle.hpp"
#include "nomvel/app/actor/message.hpp"
#include "nomvel/app/actor/timer.hpp"
#include "nomvel/app/actor/shared_state.hpp"
#include "nomvel/app/ports/app_store_port.hpp"
#include "nomvel/app/ports/engine_port.hpp"
#include "nomvel/app/ports/shell_event_sink.hpp"
#include "nomvel/app/shell/shell_thread.hpp"
#include "nomvel/app/shell/tool_views.hpp"
#include "nomvel/app/shell/window_layout.hpp"
#include "nomvel/app/work/canvas_placement.hpp"
#include "nomvel/core/navigation.hpp"
#include "nomvel/core/routines.hpp"
#include "nomvel/core/windows.hpp"

namespace nomvel::app {
namespace {

using core::PagePermissionKind;
using core::ids::ItemId;
using core::ids::ProfileId;
using ipc::OperationOutcome;
using ipc::OperationReason;
using State = PagePermissionPromptState;

constexpr OperationAnswer kPromptNothingToRemember{OperationOutcome::Rejected,
                                                   OperationReason::StoreReconciliationFailed};

constexpr std::uint8_t kNothingResolved = kEngineNotAdmitted;

constexpr PagePermissionKind kLocationKinds[] = {PagePermissionKind::Geolocation};
constexpr PagePermissionKind kCameraKinds[] = {PagePermissionKind::Camera};
constexpr PagePermissionKind kMicrophoneKinds[] = {PagePermissionKind::Microphone};
constexpr PagePermissionKind kCameraAndMicrophoneKinds[] = {PagePermissionKind::Camera,
                                                           PagePermissionKind::Microphone};

platform::Clock& prompt_clock(const ShellState& state) {
  return state.actor_core ? state.actor_core->clock : platform::real_clock();
}

void report_prompt_token(ShellState& state, const std::string& token, OperationAnswer answer) {
  if (state.ports.events) {
    state.ports.events->operation_processed(shell_event_window(state), {token, answer.outcome, answer.reason});
  }
}

// The three ids together name one prompt. A call that comes after the slot was emptied or refilled
// fails here and changes nothing.
bool prompt_matches(const PagePermissionPromptSlot& slot, ProfileId profile, ItemId item, std::uint64_t serial) {
  return slot.prompt && slot.prompt->profile == profile && slot.prompt->item == item && slot.prompt->serial == serial;
}

// These are the two states in which pending_token is owed an answer.
bool durable_under_way(const PagePermissionPrompt& prompt) {
  return prompt.state == State::Writing || prompt.state == State::Reloading;
}

// Resolves with deny; a durable answer still waiting for the store is reported with `pending`.
std::uint8_t end_prompt_denied(ShellState& state, ProfileId profile, ItemId item, std::uint64_t serial,
                               OperationAnswer pending) {
  auto& slot = state.permission_prompt;
  if (!prompt_matches(slot, profile, item, serial)) return kNothingResolved;
  const std::optional<std::string> token = durable_under_way(*slot.prompt) ? slot.prompt->pending_token : std::nullopt;
  return resolve_page_permission_prompt(state, profile, item, serial, true, token, pending);
}

// The store's reply to a durable decision, posted to the shell.
PagePermissionWriteReply write_reply(ShellState& state, const PagePermissionPrompt& prompt, const std::string& token) {
  // The reply owns its copies of the ids and holds the actor weakly, so it may outlive both the
  // prompt and the shell.
  return [weak = WeakShellActorHandle(state.actor_core),
          record = PagePermissionWriteRecord{prompt.profile, prompt.item, prompt.serial, token, 0}](
             PagePermissionWriteResult result) mutable {
    record.result = static_cast<std::uint8_t>(result);
    ShellMessage message(kPagePermissionWriteKind);
    message.attach(kPagePermissionWriteAt, std::move(record));
    static_cast<void>(send_to_shell_actor_weak(weak, std::move(message)));
  };
}

}  // namespace

// An unknown request kind gives an empty span, which open_page_permission_prompt turns into a
// denial. The spans point at constants and stay valid after the call.
std::span<const PagePermissionKind> permission_kinds_of_request(PagePermissionRequestKind kind) {
  switch (kind) {
    case 0:
      return kLocationKinds;
    case 1:
      return kCameraKinds;
    case 2:
      return kMicrophoneKinds;
    case 5:
      return kCameraAndMicrophoneKinds;
    default:
      return {};
  }
}

std::vector<ipc::PagePermissionKindView> view_kinds_of_request(PagePermissionRequestKind kind) {
  using View = ipc::PagePermissionKindView;
  switch (kind) {
    case 0:
      return {View::Geolocation};
    case 1:
      return {View::Camera};
    case 2:
      return {View::Microphone};
    case 5:
      return {View::Camera, View::Microphone};
    default:
      return {};
  }
}

// In front means a shown and active app window, the prompt's profile in the focused window, its
// item as the active one, and an open tab view for it. Losing one of these is enough for the
// prompt to be denied at the next check.
bool is_prompt_item_in_front(const ShellState& state, const PagePermissionPrompt& prompt) {
  const auto& flags = state.window_layout.presentation_flags;
  if (!flags.app_window_shown || !flags.app_window_active) return false;
  const ShellWindowRecord* window = focused_window_record(state);
  if (window == nullptr || window->profile != prompt.profile || window->active_item != prompt.item) return false;
  const core::Tab* tab = core::items_tab(state.tables.items, prompt.item);
  return tab != nullptr && tab->view_open;
}

// One Deny among the rows blocks the whole request, while allowing needs an Allow for each kind.
// With Camera allowed and no grant for Microphone the result is kSavedAsk; with Camera allowed and
// Microphone denied it is kSavedBlock.
std::uint8_t saved_answer(const std::vector<SavedPermissionDecision>& rows) {
  const auto is = [](core::PagePermissionDecision decision) {
    return [decision](const SavedPermissionDecision& row) { return row.grant && row.grant->decision == decision; };
  };
  if (std::ranges::any_of(rows, is(core::PagePermissionDecision::Deny))) return kSavedBlock;
  // all_of is true for an empty range, so without the emptiness test a request with no rows would
  // count as allowed.
  if (!rows.empty() && std::ranges::all_of(rows, is(core::PagePermissionDecision::Allow))) return kSavedAllow;
  return kSavedAsk;
}

ShellMessage page_permission_read_message(PagePermissionReadRecord record) {
  ShellMessage message(kPagePermissionReadKind);
  message.set_bytes(kPagePermissionReadItemAt, timer_key_of(record.item.value()));
  message.attach(kPagePermissionReadAt, std::move(record));
  return message;
}

bool read_saved_permission_decisions(ShellState& state, const PagePermissionPrompt& prompt) {
  if (!state.actor_core || !state.ports.store) return false;
  return state.ports.store->load_page_permission_decisions(
      prompt.profile, [weak = WeakShellActorHandle(state.actor_core),
                       record = PagePermissionReadRecord{prompt.profile, prompt.item, prompt.serial, {}}](
                          PagePermissionLoad result) mutable {
        record.result = std::move(result);
        static_cast<void>(send_to_shell_actor_weak(weak, page_permission_read_message(std::move(record))));
      });
}

// Handles the reply to both reads: the first lookup, which decides whether the person is asked,
// and the read after a durable write, which decides whether that write counts. prompt.state tells
// them apart.
void take_saved_decisions(ShellState& state, PagePermissionReadRecord record) {
  auto& slot = state.permission_prompt;
  if (!prompt_matches(slot, record.profile, record.item, record.serial)) return;
  PagePermissionPrompt& prompt = *slot.prompt;
  // The deadline is checked here too, so an answer from the store cannot allow a page after it has
  // passed, whether or not the timer has fired.
  if (prompt_clock(state).now() >= prompt.expires_at) {
    static_cast<void>(expire_page_permission_prompt(state, record.profile, record.item, record.serial));
    return;
  }
  if (!is_prompt_item_in_front(state, prompt)) {
    static_cast<void>(cancel_page_permission_prompt(state, record.profile, record.item, record.serial));
    return;
  }
  // Copied out of the prompt, because resolve_page_permission_prompt takes the token by reference
  // and destroys the prompt before it reports.
  const std::optional<std::string> token = durable_under_way(prompt) ? prompt.pending_token : std::nullopt;
  const auto settle_blocked = [&](OperationAnswer answer) {
    static_cast<void>(resolve_page_permission_prompt(state, record.profile, record.item, record.serial, true, token,
                                                     answer));
  };
  if (!record.result) {
    settle_blocked(record.result.error() == PagePermissionReadFailure::NotAdmitted ? answers::kStoreRefused
                                                                                  : kPromptNothingToRemember);
    return;
  }
  std::vector<SavedPermissionDecision> rows = saved_decisions_of_prompt(*record.result, prompt);
  if (prompt.state == State::LookingUp) {
    const std::uint8_t answer = saved_answer(rows);
    if (answer != kSavedAsk) {
      static_cast<void>(
          resolve_page_permission_prompt(state, record.profile, record.item, record.serial, answer == kSavedBlock));
      return;
    }
    // The saved rows settle nothing, so the person is asked. The rows and the revision are kept
    // because a remembered answer is built from them and written against that revision.
    prompt.state = State::ShownWithSaved;
    prompt.saved = std::move(rows);
    prompt.catalog_revision = record.result->revision;
    emit_page_permission_prompt(state);
    static_cast<void>(project_window_layout(state));
    return;
  }
  if (prompt.state != State::Reloading) {
    settle_blocked({});
    return;
  }
  const auto chosen = prompt.deny ? core::PagePermissionDecision::Deny : core::PagePermissionDecision::Allow;
  // The catalog has the last word: each kind asked for must now carry the chosen decision,
  // whatever the write reported. For camera and microphone, one row still without a grant is
  // enough to fail this.
  const bool confirmed = !rows.empty() && std::ranges::all_of(rows, [&](const SavedPermissionDecision& row) {
    return row.grant && row.grant->decision == chosen;
  });
  const auto written = static_cast<PagePermissionWriteResult>(prompt.write_result);
  if (confirmed) {
    // The rows already match, so an unknown outcome still ends as kApplied. After a competing
    // change the choice goes to the engine just the same, but is reported as kUnchanged.
    static_cast<void>(resolve_page_permission_prompt(
        state, record.profile, record.item, record.serial, prompt.deny, token,
        written == PagePermissionWriteResult::CompetingChange ? answers::kUnchanged : answers::kApplied));
    return;
  }
  // The store does not hold the choice, so the page is denied even if the person chose to allow;
  // the switch only selects the reason that is reported.
  switch (written) {
    case PagePermissionWriteResult::CompetingChange:
      settle_blocked(answers::kStoreConflict);
      return;
    case PagePermissionWriteResult::OutcomeUnknown:
      settle_blocked({OperationOutcome::Rejected, OperationReason::StoreOutcomeUnknown});
      return;
    default:
      settle_blocked(kPromptNothingToRemember);
      return;
  }
}

void take_decision_write(ShellState& state, const PagePermissionWriteRecord& record) {
  auto& slot = state.permission_prompt;
  if (!prompt_matches(slot, record.profile, record.item, record.serial) || slot.prompt->state != State::Writing) {
    return;
  }
  PagePermissionPrompt& prompt = *slot.prompt;
  const std::optional<std::string> token = prompt.pending_token;
  const auto settle_blocked = [&](OperationAnswer answer) {
    static_cast<void>(resolve_page_permission_prompt(state, record.profile, record.item, record.serial, true, token,
                                                     answer));
  };
  switch (static_cast<PagePermissionWriteResult>(record.result)) {
    // All three continue with a read, since a competing or unknown result may still have left the
    // wanted decisions in the store. The final report waits for that read.
    case PagePermissionWriteResult::Written:
    case PagePermissionWriteResult::CompetingChange:
    case PagePermissionWriteResult::OutcomeUnknown:
      prompt.state = State::Reloading;
      prompt.write_result = record.result;
      if (!read_saved_permission_decisions(state, prompt)) settle_blocked(answers::kStoreRefused);
      return;
    case PagePermissionWriteResult::StorageFailed:
      settle_blocked(kPromptNothingToRemember);
      return;
    default:
      settle_blocked(answers::kStoreRefused);
      return;
  }
}

// Takes the prompt out of the slot, passes the answer to the engine, reports a waiting token and
// then updates the display. The engine's answer is returned because answer_page_permission_prompt
// needs it before it records a one-time decision.
std::uint8_t resolve_page_permission_prompt(ShellState& state, ProfileId profile, ItemId item, std::uint64_t serial,
                                            bool deny, const std::optional<std::string>& token,
                                            OperationAnswer outcome) {
  auto& slot = state.permission_prompt;
  if (!prompt_matches(slot, profile, item, serial)) return kNothingResolved;
  // Emptied before the engine and the event sink are called, so code they run into finds no prompt
  // left to resolve a second time.
  const PagePermissionPrompt taken = std::move(*slot.prompt);
  slot.prompt.reset();
  const std::uint8_t engine = state.ports.engine
                                  ? state.ports.engine->resolve_page_permission(profile, item, serial, deny)
                                  : kEngineUnsupported;
  // What the store achieved counts for the token only if the engine queued the answer; otherwise
  // kNativeRefused is reported, even for a decision that was saved.
  if (token) report_prompt_token(state, *token, engine == kEngineQueued ? outcome : answers::kNativeRefused);
  // A prompt still in LookingUp was not emitted, so there is nothing on screen to take back.
  if (taken.state != State::LookingUp) {
    emit_page_permission_prompt(state);
    static_cast<void>(project_window_layout(state));
  }
  return engine;
}

// Differs from expiry just in the reason a waiting token gets: kInvalidScope here, kStoreRefused
// there.
std::uint8_t cancel_page_permission_prompt(ShellState& state, ProfileId profile, ItemId item, std::uint64_t serial) {
  return end_prompt_denied(state, profile, item, serial, answers::kInvalidScope);
}

std::uint8_t expire_page_permission_prompt(ShellState& state, ProfileId profile, ItemId item, std::uint64_t serial) {
  return end_prompt_denied(state, profile, item, serial, answers::kStoreRefused);
}

void cancel_prompt_of_item(ShellState& state, ItemId item) {
  const auto& prompt = state.permission_prompt.prompt;
  if (prompt && prompt->item == item) {
    static_cast<void>(cancel_page_permission_prompt(state, prompt->profile, item, prompt->serial));
  }
}

void recheck_permission_prompt(ShellState& state) {
  const auto& prompt = state.permission_prompt.prompt;
  if (prompt && !is_prompt_item_in_front(state, *prompt)) {
    static_cast<void>(cancel_page_permission_prompt(state, prompt->profile, prompt->item, prompt->serial));
  }
}

// Drops the profile's session answers and denies its open prompt. The denial goes through cancel,
// which records no session answer, so none is added back.
void forget_profile_page_permissions(ShellState& state, ProfileId profile) {
  auto& slot = state.permission_prompt;
  std::erase_if(slot.session_decisions, [&](const SessionPermissionDecision& d) { return d.profile == profile; });
  if (slot.prompt && slot.prompt->profile == profile) {
    static_cast<void>(cancel_page_permission_prompt(state, profile, slot.prompt->item, slot.prompt->serial));
  }
}

// Session answers last for one document. With serial 8 now current, a decision stored under 7 for
// the same item is erased, and a prompt that was opened under 7 is denied.
void forget_other_document_decisions(ShellState& state, ItemId item, std::uint64_t document_serial) {
  auto& slot = state.permission_prompt;
  std::erase_if(slot.session_decisions, [&](const SessionPermissionDecision& d) {
    return d.item == item && d.document_serial != document_serial;
  });
  if (slot.prompt && slot.prompt->item == item && slot.prompt->document_serial != document_serial) {
    static_cast<void>(cancel_page_permission_prompt(state, slot.prompt->profile, item, slot.prompt->serial));
  }
}

// Takes over an engine request. The early exits answer the engine, when there is one, rather than
// leave its request open.
void open_page_permission_prompt(ShellState& state, PagePermissionPrompt request) {
  const auto deny = [&] {
    static_cast<void>(deny_page_permission_request(state, request.profile, request.item, request.serial));
  };
  const auto kinds = permission_kinds_of_request(request.request_kind);
  const auto origin = core::parse_site_origin_text(request.origin);
  const core::ProfileRecord* profile = core::profiles_get(state.tables.profiles, request.profile);
  auto& slot = state.permission_prompt;
  // The origin has to equal its own parsed form, because it is later compared as it stands with
  // saved grants and session answers. A request that arrives while the slot is taken is denied,
  // not queued.
  if (kinds.empty() || !origin || *origin != request.origin || profile == nullptr || slot.prompt) return deny();
  PagePermissionPrompt prompt;
  prompt.profile = request.profile;
  prompt.item = request.item;
  prompt.serial = request.serial;
  prompt.origin = std::move(request.origin);
  prompt.request_kind = request.request_kind;
  prompt.blocked_by_system = request.blocked_by_system;
  prompt.rememberable = profile->kind != core::ProfileKind::Incognito;
  if (const auto mark = state.intake.view_generations.find(prompt.item);
      mark != state.intake.view_generations.end() && mark->second.current) {
    prompt.document_serial = *mark->second.current;
  }
  if (!is_prompt_item_in_front(state, prompt)) return deny();

  // The person already answered this page once for every kind it asks: the same answer, without asking again.
  bool answered = true;
  bool denied = false;
  for (const PagePermissionKind kind : kinds) {
    const auto found = std::ranges::find_if(slot.session_decisions, [&](const SessionPermissionDecision& d) {
      return d.profile == prompt.profile && d.item == prompt.item && d.origin == prompt.origin &&
             d.document_serial == prompt.document_serial && d.kind == kind;
    });
    // An earlier answer for the camera alone does not cover a request for camera and microphone,
    // so the person is asked for both.
    if (found == slot.session_decisions.end()) {
      answered = false;
      break;
    }
    // The engine takes one answer for the whole request, so a single denied kind denies it: camera
    // allowed and microphone denied gives denied = true.
    denied |= found->deny;
  }
  if (answered) {
    static_cast<void>(state.ports.engine ? state.ports.engine->resolve_page_permission(prompt.profile, prompt.item,
                                                                                       prompt.serial, denied)
                                         : kEngineUnsupported);
    return;
  }

  prompt.expires_at = prompt_clock(state).now() + kPagePermissionPromptLifetime;
  if (state.actor_core) {
    // The timer carries the two halves of both ids and the serial, enough to find out when it
    // fires whether the same prompt is still open.
    arm_timer_kind_105(*state.actor_core, prompt.expires_at,
                       {prompt.profile.value().hi, prompt.profile.value().lo, prompt.item.value().hi,
                        prompt.item.value().lo, prompt.serial});
  }
  prompt.state = prompt.rememberable ? State::LookingUp : State::Shown;
  // The slot is filled before the read starts, so that the reply finds a prompt to match.
  slot.prompt = std::move(prompt);
  // Without the saved decisions the prompt is shown as it is: answered for this page only.
  if (slot.prompt->state == State::LookingUp && !read_saved_permission_decisions(state, *slot.prompt)) {
    slot.prompt->state = State::Shown;
  }
  if (slot.prompt->state == State::Shown) {
    emit_page_permission_prompt(state);
    static_cast<void>(project_window_layout(state));
  }
}

// Works on the engine's request alone and leaves the slot untouched, which lets a second request
// be denied while another prompt is open.
std::uint8_t deny_page_permission_request(ShellState& state, ProfileId profile, ItemId item, std::uint64_t serial) {
  if (!state.ports.engine) return kEngineUnsupported;
  return state.ports.engine->resolve_page_permission(profile, item, serial, true);
}

// Returns the outcome at once for refusals and one-time answers. An empty return means the result
// is reported later, or was already reported, under token.
PromptAnswer answer_page_permission_prompt(ShellState& state, const std::string& token, ProfileId profile, ItemId item,
                                           std::uint64_t serial, PagePermissionPromptDecisionInput decision) {
  using Input = PagePermissionPromptDecisionInput;
  auto& slot = state.permission_prompt;
  if (!prompt_matches(slot, profile, item, serial)) return answers::kInvalidScope;
  if (prompt_clock(state).now() >= slot.prompt->expires_at) {
    static_cast<void>(expire_page_permission_prompt(state, profile, item, serial));
    return answers::kInvalidScope;
  }
  if (!is_prompt_item_in_front(state, *slot.prompt)) {
    static_cast<void>(cancel_page_permission_prompt(state, profile, item, serial));
    return answers::kInvalidScope;
  }
  // Refuses answers before the prompt is shown and while a durable answer is being written or read
  // back, so a second click cannot overwrite the first.
  if (slot.prompt->state != State::Shown && slot.prompt->state != State::ShownWithSaved) return answers::kInvalidScope;

  if (decision == Input::AllowOnce || decision == Input::DenyOnce) {
    const bool deny = decision == Input::DenyOnce;
    // Copied first, since resolving empties the slot. The session answer is recorded from the copy
    // only once the engine has queued it; an answer the engine refused would otherwise be replayed
    // for later requests of the same page.
    const PagePermissionPrompt copy = *slot.prompt;
    if (resolve_page_permission_prompt(state, profile, item, serial, deny) != kEngineQueued) {
      return answers::kNativeRefused;
    }
    record_session_permission_decisions(slot, copy, deny);
    return answers::kApplied;
  }

  const bool deny = decision == Input::AlwaysDeny;
  PagePermissionPrompt& prompt = *slot.prompt;
  // A remembered answer needs the saved rows and the catalog revision, which take_saved_decisions
  // fills in as it enters ShownWithSaved.
  if (prompt.state != State::ShownWithSaved || !prompt.rememberable) return answers::kInvalidScope;
  auto changes = build_remembered_permission_decisions(prompt, deny, work::wall_file_time(prompt_clock(state)));
  if (!changes) return kPromptNothingToRemember;
  // State, token and choice are set before the write is submitted, so that its reply finds the
  // prompt in Writing with what it needs to finish.
  prompt.state = State::Writing;
  prompt.pending_token = token;
  prompt.deny = deny;
  emit_page_permission_prompt(state);
  const bool taken = state.actor_core && state.ports.store &&
                     state.ports.store->remember_page_permission_decisions(profile, prompt.catalog_revision, *changes,
                                                                           write_reply(state, prompt, token));
  // The denial reports kStoreRefused under the token itself, which is why the function still
  // returns empty and not a second answer.
  if (!taken) static_cast<void>(resolve_page_permission_prompt(state, profile, item, serial, true, token,
                                                               answers::kStoreRefused));
  return std::nullopt;
}

void record_session_permission_decisions(PagePermissionPromptSlot& slot, const PagePermissionPrompt& prompt,
                                         bool deny) {
  for (const PagePermissionKind kind : permission_kinds_of_request(prompt.request_kind)) {
    if (slot.session_decisions.size() >= kMaxSessionPermissionDecisions) slot.session_decisions.pop_front();
    slot.session_decisions.push_back({prompt.profile, prompt.item, prompt.origin, prompt.document_serial, kind, deny});
  }
}

// Lists just the difference between the saved rows and the choice. With Camera already allowed and
// no grant for Microphone, allowing gives one Add for Microphone; denying gives a SetDecision for
// Camera and an Add for Microphone. Returns empty when the core check refuses the list.
std::optional<std::vector<core::PagePermissionChange>> build_remembered_permission_decisions(
    const PagePermissionPrompt& prompt, bool deny, std::int64_t file_time) {
  using Op = core::PagePermissionChange::Op;
  const auto chosen = deny ? core::PagePermissionDecision::Deny : core::PagePermissionDecision::Allow;
  std::vector<core::PagePermissionChange> changes;
  for (const SavedPermissionDecision& row : prompt.saved) {
    if (!row.grant) {
      changes.push_back({Op::Add, 0, core::new_ulid_at(file_time), row.kind, chosen, prompt.origin});
    } else if (row.grant->decision != chosen) {
      changes.push_back({Op::SetDecision, row.grant->revision, row.grant->id, row.kind, chosen, {}});
    }
  }
  if (!core::check_page_permission_changes(changes)) return std::nullopt;
  return changes;
}

// Gives one row per requested kind, with an empty grant where the catalog has none. saved_answer
// and the check after a write rely on those empty rows to see that a kind is undecided.
std::vector<SavedPermissionDecision> saved_decisions_of_prompt(const core::PagePermissionCatalog& catalog,
                                                               const PagePermissionPrompt& prompt) {
  std::vector<SavedPermissionDecision> rows;
  for (const PagePermissionKind kind : permission_kinds_of_request(prompt.request_kind)) {
    const auto found = std::ranges::find_if(catalog.grants, [&](const core::PagePermissionGrant& grant) {
      return grant.kind == kind && grant.origin == prompt.origin;
    });
    rows.push_back({kind, found == catalog.grants.end() ? std::nullopt : std::optional(*found)});
  }
  return rows;
}

bool prompt_in_sidebar(const ShellState& state) {
  return state.permission_prompt.card_host && focused_tool_surface(state) == ToolView::None;
}

ipc::PagePermissionPromptView build_page_permission_prompt_view(ShellState& state) {
  ipc::PagePermissionPromptView view;
  view.projection_revision = state.projections.revisions.next();
  const auto& prompt = state.permission_prompt.prompt;
  if (!prompt || prompt->state == State::LookingUp) return view;
  auto kinds = view_kinds_of_request(prompt->request_kind);
  if (kinds.empty()) return view;
  view.prompt = ipc::PagePermissionPromptEntryView{prompt->profile.to_string(),
                                                   prompt->item.to_string(),
                                                   core::fixed_hex_lower(prompt->serial, 16),
                                                   prompt->origin,
                                                   std::move(kinds),
                                                   prompt->rememberable,
                                                   durable_under_way(*prompt),
                                                   prompt_in_sidebar(state),
                                                   prompt->blocked_by_system};
  return view;
}

// The layout flags are derived from the same view that is sent, so the window layout and the
// receiver agree on whether and where the prompt is shown. Setting them does not lay the window
// out; callers that open or close a prompt call project_window_layout after this.
void emit_page_permission_prompt(ShellState& state) {
  const ipc::PagePermissionPromptView view = build_page_permission_prompt_view(state);
  auto& layout = state.window_layout;
  layout.presentation_flags.prompt_shown = view.prompt.has_value();
  layout.presentation_flags.prompt_in_sidebar = view.prompt && view.prompt->in_sidebar;
  layout.prompt_emitted_in_sidebar = view.prompt ? std::optional(view.prompt->in_sidebar) : std::nullopt;
  if (state.ports.events) state.ports.events->page_permission_prompt(shell_event_window(state), view);
}

void set_page_permission_card_host(ShellState& state, bool available) {
  state.permission_prompt.card_host = available;
  if (state.window_layout.presentation_flags.prompt_shown) set_prompt_in_sidebar(state, prompt_in_sidebar(state));
}

}  // namespace nomvel::app
