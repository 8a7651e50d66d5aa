#pragma once
// The browser's records of the front-end contract (module "nomvel_ipc"): what crosses between the web front-end and
// the native side, each declared once for its reader, its writer and its registry entry.
//
// Operation admission and outcome: a mutation that the front-end asks of the browser shell is answered at once
// with an admission, and reported later, in the shell's order, with a disposition made of a closed outcome and a
// closed reason, so that no native error text, address or page-derived string reaches the privileged front-end or
// the logs through this path.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "nomvel/json/json.hpp"

namespace nomvel::ipc {

// The immediate answer of a privileged command. Accepted with an id: admitted, beyond eviction, to the shell's
// process-local ordered queue (nothing more: neither that the work later succeeded nor that the admission survives
// a restart). Accepted without an id: a fully applied action that only privileged chrome may ask for; no
// disposition follows. Not accepted: nothing was queued.
struct OperationAdmission {
  std::optional<std::string> operation_id;  // 16 lower-case hexadecimal digits; written as null when none
  bool accepted = false;
  friend bool operator==(const OperationAdmission&, const OperationAdmission&) = default;
};

// The terminal classification the shell can establish while it processes an admitted operation.
enum class OperationOutcome : std::uint8_t { Applied, NoOp, Rejected, NativeAdmissionFailed, Deferred };

// The stable detail of an outcome, never derived from a page: a closed list, so that native errors, addresses or
// page-controlled strings cannot become an unbounded surface of the privileged calls or of the logs.
enum class OperationReason : std::uint8_t {
  MutationApplied,
  StateUnchanged,
  InvalidScope,
  NoFocusedWindow,
  ItemLimitReached,
  InvalidInput,
  HistoryUnavailable,
  LayoutUnavailable,
  UnsupportedCommand,
  NativeDispatchRejected,
  NativeWorkPending,
  DiscardCompletionPending,
  StoreWorkPending,
  StoreAdmissionRejected,
  StoreConflict,
  StoreOutcomeUnknown,
  StoreReconciliationFailed,
  ContentPolicyApplyFailed,
  ContentPolicySourceUnavailable,
  ContentPolicySourceRefreshPending,
  ContentPolicySourceRefreshFailed,
  ContentPolicySourcesRefreshed,
  ProfileDeletionPolicyRejected,
  ProfileDeletionInProgress,
  ProfileDeletionCompleted,
  FeatureDisabled,
};

// The shell has processed an admitted operation. Consumers take the logical effects from the authoritative
// projections, not from this report.
struct OperationDisposition {
  std::string operation_id;  // the id from the admission
  OperationOutcome outcome = OperationOutcome::Applied;
  OperationReason reason = OperationReason::MutationApplied;
  friend bool operator==(const OperationDisposition&, const OperationDisposition&) = default;
};

// The process-local reconciliation state of an admitted mutation, tagged by "state".
namespace operation_status {
// Never admitted in this process, already acknowledged, or admitted by an earlier run of the program.
struct Unknown {
  friend bool operator==(const Unknown&, const Unknown&) = default;
};
// Admitted, not yet processed.
struct Pending {
  friend bool operator==(const Pending&, const Pending&) = default;
};
struct Processed {
  OperationDisposition disposition;
  friend bool operator==(const Processed&, const Processed&) = default;
};
}  // namespace operation_status
using OperationStatus =
    std::variant<operation_status::Unknown, operation_status::Pending, operation_status::Processed>;

NOMVEL_JSON_TYPE(OperationAdmission);
NOMVEL_JSON_TYPE(OperationOutcome);
NOMVEL_JSON_TYPE(OperationReason);
NOMVEL_JSON_TYPE(OperationDisposition);
namespace operation_status {
NOMVEL_JSON_TYPE(OperationStatus);
}  // namespace operation_status

// ---- Projection revisions ------------------------------------------------------------------------------------------

// The revision of a front-end projection (a tab's view, the window's items): a process-wide 128-bit counter that the
// shell keeps, carried as exactly 32 lower-case hexadecimal digits so that the front-end compares two revisions as
// text without losing precision.
inline constexpr std::size_t kProjectionRevisionDigits = 32;
// What a record built before any revision was taken carries.
inline constexpr std::string_view kNoProjectionRevision = "00000000000000000000000000000000";

class ProjectionRevisionCounter {
 public:
  ProjectionRevisionCounter() = default;
  // Starts at a given value (a restored counter, or a test near the end of the range).
  explicit ProjectionRevisionCounter(unsigned __int128 value) : value_(value) {}
  // Takes the next revision: the counter plus one, saturating at 2^128 - 1 (it never wraps, so a later projection is
  // never older than an earlier one), as its text.
  std::string next();

 private:
  unsigned __int128 value_ = 0;
};

// Whether revision `a` is older than `b`, for dropping a stale update once a newer one was applied. A text that is
// not a revision's 32 digits is never older, nor newer.
bool projection_revision_is_older(std::string_view a, std::string_view b);

// ---- Operation ids ------------------------------------------------------------------------------------------------

// An operation id crosses as fixed-width lower-case hexadecimal, which the front-end only compares and echoes: a
// JSON number could not hold every 64-bit id exactly.
inline constexpr std::size_t kOperationIdDigits = 16;

// The value of exactly 16 lower-case hexadecimal digits (an operation id, a native revision or generation, a
// session token); none for any other text, upper case and other lengths included.
std::optional<std::uint64_t> fixed_hex64_value(std::string_view text);

// The id as 16 lower-case hexadecimal digits, zero-padded.
std::string operation_id_text(std::uint64_t id);
// Exactly 16 characters, each 0-9 or a-f.
bool is_operation_id_text(std::string_view text);

// What the pending-operation ledger holds for an id: a pending entry has no disposition yet.
struct OperationLedgerEntry {
  std::optional<OperationDisposition> disposition;
};
// The ledger's entry for an id, or none when it does not hold the id.
using OperationLedgerLookup = std::function<std::optional<OperationLedgerEntry>(std::uint64_t id)>;

// The answer to a status request for `operation_id` as the front-end sent it: Unknown for a text that is not an
// operation id or an id the ledger does not hold, Pending for an entry without a disposition, Processed with the
// stored disposition otherwise. Whether the caller may ask at all is the caller's check, made before this.
OperationStatus operation_status_answer(std::string_view operation_id, const OperationLedgerLookup& lookup);

// ---- Names the desktop registers ----------------------------------------------------------------------------------

// The typed event that carries one OperationDisposition.
inline constexpr std::string_view kOperationProcessedEvent = "operation-processed";

// The commands that answer with an OperationAdmission.
inline constexpr std::array<std::string_view, 53> kOperationAdmissionCommands{
    "tabs_open",
    "tabs_activate",
    "tabs_close",
    "tabs_set_essential",
    "essentials_keep",
    "essentials_release",
    "profile_rename",
    "onboarding_network_consent",
    "tabs_navigate",
    "tabs_reload",
    "tabs_answer_page_request",
    "tabs_answer_sign_in",
    "tabs_continue_past_certificate",
    "tabs_continue_past_block",
    "tabs_leave_blocked_page",
    "tabs_back",
    "tabs_forward",
    "work_pane_show",
    "work_pane_hide",
    "tabs_split",
    "tabs_unsplit",
    "tabs_leave_split",
    "extension_action_invoke",
    "extension_action_menu",
    "page_permission_respond",
    "tab_set_muted",
    "media_player",
    "video_window",
    "site_permission_set",
    "blocker_set_enabled",
    "blocker_site_change",
    "blocker_retry",
    "blocker_refresh_sources",
    "profiles_delete",
    "profiles_create",
    "profiles_switch",
    "profiles_rename",
    "profiles_set_avatar",
    "spaces_create",
    "spaces_update",
    "spaces_delete",
    "spaces_reorder",
    "spaces_switch",
    "spaces_step",
    "spaces_move_tab",
    "run_command",
    "setting_set",
    "newtab_run",
    "launcher_run",
    "browser_open_url",
    "focus_control",
    "tab_drop",
    "divider_release",
};

}  // namespace nomvel::ipc
