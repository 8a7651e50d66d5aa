#pragma once
// The page permission prompt: the one capability request (camera, microphone, location) the shell shows at a time,
// how the person's answer reaches the engine, the one-time decisions kept for the rest of a page's life, and the
// durable (always) answers handed to the store. Every way out of the prompt (answer, cancel, expiry, end of the store
// write) empties the slot exactly once; an emptying the person could see is shown and laid out again.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "nomvel/app/ports/app_store_port.hpp"
#include "nomvel/app/shell/operation_answer.hpp"
#include "nomvel/core/ids.hpp"
#include "nomvel/core/permissions.hpp"
#include "nomvel/ipc/profiles.hpp"
#include "nomvel/platform/clock.hpp"

namespace nomvel::app {

struct ShellState;
class ShellMessage;

inline constexpr std::size_t kMaxSessionPermissionDecisions = 32;
// The store's answer to a durable decision comes back as this message, its record attached at byte 8.
inline constexpr std::uint8_t kPagePermissionWriteKind = 104;
inline constexpr std::size_t kPagePermissionWriteAt = 8;
// A read of the profile's saved decisions comes back as this message: its record attached at byte 8, the prompt's
// item as the timer key at byte 16.
inline constexpr std::uint8_t kPagePermissionReadKind = 103;
inline constexpr std::size_t kPagePermissionReadAt = 8;
inline constexpr std::size_t kPagePermissionReadItemAt = 16;

// What the engine's request asks for: 0 location, 1 camera, 2 microphone, 5 camera and microphone; 3 and 4 carry no
// permission kind and are never shown.
using PagePermissionRequestKind = std::uint8_t;

// The permission kinds of a request kind, in order; empty for the kinds that are never shown.
std::span<const core::PagePermissionKind> permission_kinds_of_request(PagePermissionRequestKind kind);
// The kinds shown to the person, by the same table.
std::vector<ipc::PagePermissionKindView> view_kinds_of_request(PagePermissionRequestKind kind);

enum class PagePermissionPromptState : std::uint8_t {
  Shown = 0,           // waiting for an answer; durable answers refused
  ShownWithSaved = 1,  // waiting, with the saved-decision rows: durable answers taken
  LookingUp = 2,       // not shown yet: the store looks up saved decisions
  Writing = 4,         // a durable decision was sent to the store
  Reloading = 5,       // the durable decision is stored and the catalog read again
};

// One permission kind of the request with the catalog's saved grant for the prompt's origin, if any.
struct SavedPermissionDecision {
  core::PagePermissionKind kind = core::PagePermissionKind::Geolocation;
  std::optional<core::PagePermissionGrant> grant;
  friend bool operator==(const SavedPermissionDecision&, const SavedPermissionDecision&) = default;
};

struct PagePermissionPrompt {
  // The identities an answer must echo exactly.
  core::ids::ProfileId profile;
  core::ids::ItemId item;
  std::uint64_t serial = 0;
  std::string origin;
  PagePermissionRequestKind request_kind = 0;
  bool blocked_by_system = false;
  bool rememberable = false;  // false for ephemeral profiles: no durable answer is offered
  std::uint64_t document_serial = 0;
  platform::Clock::time_point expires_at;
  PagePermissionPromptState state = PagePermissionPromptState::Shown;
  std::vector<SavedPermissionDecision> saved;  // ShownWithSaved and later
  std::int64_t catalog_revision = 0;           // of the catalog the saved rows were read from
  // Writing and Reloading: the token of the answer that started the write, and the chosen deny flag.
  std::optional<std::string> pending_token;
  bool deny = false;
  std::uint8_t write_result = 0;  // Reloading: the PagePermissionWriteResult of the write (0, 1 or 2)
};

struct SessionPermissionDecision {
  core::ids::ProfileId profile;
  core::ids::ItemId item;
  std::string origin;
  std::uint64_t document_serial = 0;
  core::PagePermissionKind kind = core::PagePermissionKind::Geolocation;
  bool deny = false;
  friend bool operator==(const SessionPermissionDecision&, const SessionPermissionDecision&) = default;
};

// The shell state's `permission_prompt` part. The placement last reported is the layout's
// `prompt_emitted_in_sidebar`.
struct PagePermissionPromptSlot {
  std::optional<PagePermissionPrompt> prompt;
  bool card_host = false;  // the privileged chrome can host the prompt as a sidebar card
  std::deque<SessionPermissionDecision> session_decisions;  // oldest first
};

enum class PagePermissionPromptDecisionInput : std::uint8_t { AllowOnce = 0, AlwaysAllow = 1, DenyOnce = 2, AlwaysDeny = 3 };

// What the store's reply to a durable decision posts back to the shell.
struct PagePermissionWriteRecord {
  core::ids::ProfileId profile;
  core::ids::ItemId item;
  std::uint64_t serial = 0;
  std::string token;
  std::uint8_t result = 0;  // a PagePermissionWriteResult
};

// What a read of the profile's saved decisions posts back to the shell.
struct PagePermissionReadRecord {
  core::ids::ProfileId profile;
  core::ids::ItemId item;
  std::uint64_t serial = 0;
  PagePermissionLoad result;
};

// What the saved decisions say of the prompt's request.
inline constexpr std::uint8_t kSavedAllow = 0;
inline constexpr std::uint8_t kSavedBlock = 1;
inline constexpr std::uint8_t kSavedAsk = 2;

// The operation answer to report for a token later, or none when it is reported then.
using PromptAnswer = std::optional<OperationAnswer>;

// The application window is shown and active, its focused window belongs to the prompt's profile and shows the
// prompt's item in front (under a tool view: the window's remembered active tab), and the item has a live view.
bool is_prompt_item_in_front(const ShellState& state, const PagePermissionPrompt& prompt);

// Any saved block blocks; every kind saved as allowed allows; anything else asks the person.
std::uint8_t saved_answer(const std::vector<SavedPermissionDecision>& rows);
// The message a read of saved decisions for `prompt` posts with its result.
ShellMessage page_permission_read_message(PagePermissionReadRecord record);
// Asks storage for the profile's saved decisions, answered as message 103; false when there is no shell to answer
// to or storage did not take the read.
bool read_saved_permission_decisions(ShellState& state, const PagePermissionPrompt& prompt);
// Message 103: the saved decisions, read before the prompt is shown or after its answer was written.
void take_saved_decisions(ShellState& state, PagePermissionReadRecord record);
// Message 104: the end of the write of a remembered answer.
void take_decision_write(ShellState& state, const PagePermissionWriteRecord& record);

// Empties the slot when the identities match and tells the engine; 0 when the engine resolved the request, any
// other value when it did not or nothing matched. A given token is reported with `outcome`, or with
// native_admission_failed / native_dispatch_rejected when the engine refused.
std::uint8_t resolve_page_permission_prompt(ShellState& state, core::ids::ProfileId profile, core::ids::ItemId item,
                                            std::uint64_t serial, bool deny,
                                            const std::optional<std::string>& token = std::nullopt,
                                            OperationAnswer outcome = {});
// Resolves with deny; a pending durable answer is reported rejected / invalid_scope.
std::uint8_t cancel_page_permission_prompt(ShellState& state, core::ids::ProfileId profile, core::ids::ItemId item,
                                           std::uint64_t serial);
// As cancel, with rejected / store_admission_rejected for a pending answer; nothing unless all identities match.
std::uint8_t expire_page_permission_prompt(ShellState& state, core::ids::ProfileId profile, core::ids::ItemId item,
                                           std::uint64_t serial);
// Closing, navigating, reloading or moving back and forward in a tab: cancels the prompt when it is the tab's.
void cancel_prompt_of_item(ShellState& state, core::ids::ItemId item);
// The prompt is cancelled when its item is no longer in front.
void recheck_permission_prompt(ShellState& state);
// Drops the profile's session decisions and cancels its prompt.
void forget_profile_page_permissions(ShellState& state, core::ids::ProfileId profile);
// A new document of the item: its decisions of other documents go, and so does a prompt of another document.
void forget_other_document_decisions(ShellState& state, core::ids::ItemId item, std::uint64_t document_serial);
// How long the person has to answer a prompt before the page's request is denied.
inline constexpr std::chrono::minutes kPagePermissionPromptLifetime{2};
// A page's request, as the engine gives it (the identities, origin, request kind and blocked-by-system flag of
// `request`; the rest is the shell's): answered at once from the page's one-time decisions, denied when it cannot be
// shown (another prompt is up, its tab is not in front, nothing of it can be shown), else held in the slot; a
// rememberable prompt looks up the profile's saved decisions first and is shown only when they do not answer it.
void open_page_permission_prompt(ShellState& state, PagePermissionPrompt request);
// Tells the engine to deny a request that is not prompted; the slot is left alone.
std::uint8_t deny_page_permission_request(ShellState& state, core::ids::ProfileId profile, core::ids::ItemId item,
                                          std::uint64_t serial);

// `page_permission_respond`.
PromptAnswer answer_page_permission_prompt(ShellState& state, const std::string& token,
                                           core::ids::ProfileId profile, core::ids::ItemId item, std::uint64_t serial,
                                           PagePermissionPromptDecisionInput decision);

void record_session_permission_decisions(PagePermissionPromptSlot& slot, const PagePermissionPrompt& prompt,
                                         bool deny);
// The catalog changes that make the prompt's saved rows say the chosen decision, checked; none when there is
// nothing to change or the check refuses them. New grants take ids drawn from `file_time`.
std::optional<std::vector<core::PagePermissionChange>> build_remembered_permission_decisions(
    const PagePermissionPrompt& prompt, bool deny, std::int64_t file_time);
std::vector<SavedPermissionDecision> saved_decisions_of_prompt(const core::PagePermissionCatalog& catalog,
                                                               const PagePermissionPrompt& prompt);

// In the sidebar while the chrome can host the card and the focused window shows no tool view.
bool prompt_in_sidebar(const ShellState& state);
ipc::PagePermissionPromptView build_page_permission_prompt_view(ShellState& state);
// Emits the view stamped with the next projection revision and records the placement it reported.
void emit_page_permission_prompt(ShellState& state);
// The card host's availability; a change while a prompt is shown runs a layout pass.
void set_page_permission_card_host(ShellState& state, bool available);

}  // namespace nomvel::app
