#pragma once
// Operation tokens and the pending-operation ledger.
//
// A front-end command that changes the browser does not wait for the shell: its wrapper mints a token, reserves it
// here, sends the command to the shell wrapped with the token, and answers at once with an `OperationAdmission`.
// When the shell has processed the command it reports an `OperationDisposition` for the token; the shell event sink
// records it here and tells the window's chrome. The chrome can ask for a token's state, list the outcomes it has
// not taken yet and acknowledge them. The ledger is the desktop's bounded, fail-closed record of those mutations,
// one per process, and forgets everything with the process.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "nomvel/app/actor/handle.hpp"
#include "nomvel/desktop/caller_admission.hpp"
#include "nomvel/ipc/lib.hpp"

namespace nomvel::desktop {

// Pending and processed tokens together.
inline constexpr std::size_t kOperationLedgerCapacity = 1024;

// What the shell event sink writes when the ledger refuses an outcome.
inline constexpr std::string_view kRejectedDispositionLine =
    "operation: rejected duplicate or unreserved actor disposition";
// Written once per run, at the first submission refused because every room holds a pending token.
inline constexpr std::string_view kLedgerFullLine =
    "operation: pending-operation ledger holds 1024 pending operations; refusing new ones";

// The process-wide source of tokens: starts at 1, advanced only by compare-and-swap, so concurrent submitters get
// distinct tokens in increasing order. It never wraps: at the all-ones value nothing more is minted.
class OperationTokenCounter {
 public:
  OperationTokenCounter() = default;
  // A counter whose next token is `next` (a test near the end of the range).
  explicit OperationTokenCounter(std::uint64_t next) : next_(next) {}
  std::optional<std::uint64_t> mint();
  std::uint64_t next() const { return next_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> next_{1};
};

OperationTokenCounter& process_operation_tokens();

class PendingOperationLedger;

// Reserves `token` (exactly 16 lower-case hexadecimal digits) as pending, for `window` when the command concerns
// one, on behalf of the web view `submitter` when one asked for it. False for a malformed or duplicate token and
// while 1,024 pending tokens are held.
bool admit_operation_token(PendingOperationLedger& ledger, std::string_view token,
                           std::optional<std::uint64_t> window = std::nullopt, std::string_view submitter = {});
// Takes back a pending token; a processed or unknown one is left alone.
void release_operation_token(PendingOperationLedger& ledger, std::string_view token);
// The end of a submission: the admission with the token when it was sent, else the token released and no admission.
ipc::OperationAdmission settle_shell_submission(PendingOperationLedger& ledger, std::string_view token, bool sent);
// Stores the shell's outcome for a pending token; false for a token not held, or held as processed already (the
// stored outcome is never replaced).
bool record_operation_outcome(PendingOperationLedger& ledger, const ipc::OperationDisposition& outcome);
ipc::OperationStatus operation_status(const PendingOperationLedger& ledger, std::string_view token);
// Removes a processed token and answers true; a pending, unknown or malformed token answers false.
bool operation_acknowledge(PendingOperationLedger& ledger, std::string_view token);
// Whether the web view `label` asked for the operation of `token` (and so is handed its outcome).
bool operation_submitted_by(const PendingOperationLedger& ledger, std::string_view token, std::string_view label);
// The processed outcomes, oldest reservation first; removes nothing.
std::vector<ipc::OperationDisposition> operations_reconcile(const PendingOperationLedger& ledger);
// Forgets the pending tokens of a window that is gone, whose outcomes will never be delivered; answers how many.
std::size_t retire_window_operations(PendingOperationLedger& ledger, std::uint64_t window);

// Per token: absent -> pending (reserved) -> processed (outcome recorded) -> absent (acknowledged). A pending token
// also leaves when its command was never sent (released) or its window was forgotten (retired). All access is under
// one mutex, held for one look-up or update and never while calling out.
//
// The ledger never grows past 1,024 tokens. While all of them are pending, a reservation is refused. When it is
// full and some are processed, the oldest processed entry gives way: its outcome was delivered to the chrome
// already, and a chrome that never acknowledges (the panel, whose callers may not) must not starve the run of
// shell-bound commands.
class PendingOperationLedger {
 public:
  PendingOperationLedger() = default;
  PendingOperationLedger(const PendingOperationLedger&) = delete;
  PendingOperationLedger& operator=(const PendingOperationLedger&) = delete;

  std::size_t size() const;

 private:
  struct Entry {
    std::optional<ipc::OperationDisposition> disposition;  // none while pending
    std::optional<std::uint64_t> window;                   // the window the command concerns, when known
    std::string submitter;                                 // the web view that asked for it, when known
  };
  // Takes `token` out of `order_`; the caller erases it from `entries_`.
  void unlink(std::uint64_t token);

  friend bool admit_operation_token(PendingOperationLedger&, std::string_view, std::optional<std::uint64_t>,
                                    std::string_view);
  friend bool operation_submitted_by(const PendingOperationLedger&, std::string_view, std::string_view);
  friend void release_operation_token(PendingOperationLedger&, std::string_view);
  friend bool record_operation_outcome(PendingOperationLedger&, const ipc::OperationDisposition&);
  friend ipc::OperationStatus operation_status(const PendingOperationLedger&, std::string_view);
  friend bool operation_acknowledge(PendingOperationLedger&, std::string_view);
  friend std::vector<ipc::OperationDisposition> operations_reconcile(const PendingOperationLedger&);
  friend std::size_t retire_window_operations(PendingOperationLedger&, std::uint64_t);

  mutable std::mutex mutex_;
  std::deque<std::uint64_t> order_;  // reservation order
  std::unordered_map<std::uint64_t, Entry> entries_;
  bool full_logged_ = false;
};

// Mints a token, reserves it, sends `message` to the shell as a front-end operation carrying the token, and settles.
// No ledger (not installed yet), an exhausted counter or a refused reservation drop the message unsent; a message
// the shell does not take drops the token. The token is reserved for the handle's window when it is window-scoped,
// and on behalf of the web view `submitter` that asked for it.
ipc::OperationAdmission submit_shell_operation(PendingOperationLedger* ledger, const app::ShellActorHandle& handle,
                                               app::ShellMessage message,
                                               OperationTokenCounter& counter = process_operation_tokens(),
                                               std::string_view submitter = {});

// The three operation commands as the chrome of a browser window calls them: a caller refused under
// `BrowserWindows`, or a ledger not installed, gets Unknown, false or an empty list. The web view that asked for an
// operation may also acknowledge it once its outcome came: the panel is handed the outcomes of its own operations
// and must be able to free their room, or its tokens would hold the ledger until the run ends.
ipc::OperationStatus answer_operation_status(const PrivilegedViewPolicy& policy,
                                             const platform::host::InvokeContext& context,
                                             const PendingOperationLedger* ledger, std::string_view operation_id);
bool answer_operation_acknowledge(const PrivilegedViewPolicy& policy, const platform::host::InvokeContext& context,
                                  PendingOperationLedger* ledger, std::string_view operation_id);
std::vector<ipc::OperationDisposition> answer_operations_reconcile(const PrivilegedViewPolicy& policy,
                                                                   const platform::host::InvokeContext& context,
                                                                   const PendingOperationLedger* ledger);

}  // namespace nomvel::desktop
