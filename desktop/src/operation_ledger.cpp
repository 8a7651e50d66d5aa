/*
 * Follows operations sent to the shell from reservation to acknowledgement. submit_shell_operation
 * mints a number, reserves its token and sends the message; a failed send gives the reservation
 * back. The shell's outcome is recorded later and can be read until it is acknowledged or makes
 * room for a new operation. The ledger keeps a map of entries and a queue of their tokens in order
 * of admission, and both must hold the same tokens whenever the mutex is free. The answer
 * functions at the end check the calling window before they use the ledger.
 */
#include "nomvel/desktop/operation_ledger.hpp"

#include <algorithm>
#include <limits>
#include <string>
#include <utility>

#include "nomvel/base/log_line.hpp"

namespace nomvel::desktop {

std::optional<std::uint64_t> OperationTokenCounter::mint() {
  // Relaxed order is enough, because the counter only has to give out distinct numbers and guards
  // no other data.
  std::uint64_t current = next_.load(std::memory_order_relaxed);
  for (;;) {
    // The largest value is not handed out; once it is reached, each further call gives nullopt
    // instead of wrapping round to numbers already used.
    if (current == std::numeric_limits<std::uint64_t>::max()) return std::nullopt;
    // A failed exchange loads the present value into current, so the next turn tests the limit
    // again with a fresh number.
    if (next_.compare_exchange_weak(current, current + 1, std::memory_order_relaxed)) return current;
  }
}

OperationTokenCounter& process_operation_tokens() {
  static OperationTokenCounter counter;
  return counter;
}

std::size_t PendingOperationLedger::size() const {
  const std::lock_guard lock(mutex_);
  return entries_.size();
}

// The caller must hold the mutex and erase the map entry itself, so that map and queue stay in
// step.
void PendingOperationLedger::unlink(std::uint64_t token) {
  // Tokens are unique in the queue: the first match is the only one.
  const auto at = std::ranges::find(order_, token);
  if (at != order_.end()) order_.erase(at);
}

// Refuses a malformed token, one already held, and a new one when the ledger is full of operations
// without an outcome. The window is kept for retire_window_operations and the submitter for
// operation_submitted_by.
bool admit_operation_token(PendingOperationLedger& ledger, std::string_view token, std::optional<std::uint64_t> window,
                           std::string_view submitter) {
  const auto value = ipc::fixed_hex64_value(token);
  if (!value) return false;
  enum class Reservation : std::uint8_t { Made, Refused, RefusedFirstWhenFull };
  const Reservation reservation = [&] {
    const std::lock_guard lock(ledger.mutex_);
    if (ledger.entries_.contains(*value)) return Reservation::Refused;
    if (ledger.entries_.size() >= kOperationLedgerCapacity) {
      // Only an operation with an outcome may make room, and the one admitted first goes. With 4
      // open and 5 and 6 finished in the queue, 5 is dropped and 4 keeps waiting.
      const auto processed = std::ranges::find_if(
          ledger.order_, [&](std::uint64_t held) { return ledger.entries_.at(held).disposition.has_value(); });
      if (processed == ledger.order_.end()) {
        // exchange returns the old flag, so the first refusal for lack of room asks for the log
        // line and the following ones stay quiet.
        return std::exchange(ledger.full_logged_, true) ? Reservation::Refused : Reservation::RefusedFirstWhenFull;
      }
      // The map entry goes first because its token is read through the queue iterator, which the
      // next line invalidates.
      ledger.entries_.erase(*processed);
      ledger.order_.erase(processed);
    }
    ledger.entries_.emplace(*value, PendingOperationLedger::Entry{std::nullopt, window, std::string(submitter)});
    ledger.order_.push_back(*value);
    return Reservation::Made;
  }();
  // Logged after the lock is let go: the ledger calls nothing outside itself while it holds it.
  if (reservation == Reservation::RefusedFirstWhenFull) base::write_log_line(kLedgerFullLine);
  return reservation == Reservation::Made;
}

void release_operation_token(PendingOperationLedger& ledger, std::string_view token) {
  const auto value = ipc::fixed_hex64_value(token);
  if (!value) return;
  const std::lock_guard lock(ledger.mutex_);
  const auto entry = ledger.entries_.find(*value);
  // An entry that already has its outcome stays, so that the outcome can still be read and
  // acknowledged.
  if (entry == ledger.entries_.end() || entry->second.disposition) return;
  ledger.entries_.erase(entry);
  ledger.unlink(*value);
}

ipc::OperationAdmission settle_shell_submission(PendingOperationLedger& ledger, std::string_view token, bool sent) {
  if (sent) return {std::string(token), true};
  release_operation_token(ledger, token);
  return {};
}

// The first outcome stands. A second one for the same token, or one for a token that was released,
// retired or not admitted, changes nothing and returns false.
bool record_operation_outcome(PendingOperationLedger& ledger, const ipc::OperationDisposition& outcome) {
  const auto value = ipc::fixed_hex64_value(outcome.operation_id);
  if (!value) return false;
  const std::lock_guard lock(ledger.mutex_);
  const auto entry = ledger.entries_.find(*value);
  if (entry == ledger.entries_.end() || entry->second.disposition) return false;
  entry->second.disposition = outcome;
  return true;
}

ipc::OperationStatus operation_status(const PendingOperationLedger& ledger, std::string_view token) {
  return ipc::operation_status_answer(token, [&](std::uint64_t id) -> std::optional<ipc::OperationLedgerEntry> {
    // Locked only for the lookup. Nullopt means the token is not held, while an entry with an
    // empty disposition means the operation is still open.
    const std::lock_guard lock(ledger.mutex_);
    const auto entry = ledger.entries_.find(id);
    if (entry == ledger.entries_.end()) return std::nullopt;
    return ipc::OperationLedgerEntry{entry->second.disposition};
  });
}

bool operation_acknowledge(PendingOperationLedger& ledger, std::string_view token) {
  const auto value = ipc::fixed_hex64_value(token);
  if (!value) return false;
  const std::lock_guard lock(ledger.mutex_);
  const auto entry = ledger.entries_.find(*value);
  // An open operation cannot be acknowledged: removing it would leave its later outcome with no
  // entry to be recorded in.
  if (entry == ledger.entries_.end() || !entry->second.disposition) return false;
  ledger.entries_.erase(entry);
  ledger.unlink(*value);
  return true;
}

bool operation_submitted_by(const PendingOperationLedger& ledger, std::string_view token, std::string_view label) {
  const auto value = ipc::fixed_hex64_value(token);
  // An empty label owns nothing, even if an entry was admitted with an empty submitter.
  if (!value || label.empty()) return false;
  const std::lock_guard lock(ledger.mutex_);
  const auto entry = ledger.entries_.find(*value);
  return entry != ledger.entries_.end() && entry->second.submitter == label;
}

// Lists outcomes in order of admission, not of completion. Nothing is removed, so the same
// outcomes come back until they are acknowledged or dropped for room.
std::vector<ipc::OperationDisposition> operations_reconcile(const PendingOperationLedger& ledger) {
  std::vector<ipc::OperationDisposition> processed;
  const std::lock_guard lock(ledger.mutex_);
  for (const std::uint64_t token : ledger.order_) {
    const auto& disposition = ledger.entries_.at(token).disposition;
    if (disposition) processed.push_back(*disposition);
  }
  return processed;
}

std::size_t retire_window_operations(PendingOperationLedger& ledger, std::uint64_t window) {
  const std::lock_guard lock(ledger.mutex_);
  const auto retired = std::erase_if(ledger.entries_, [&](const auto& held) {
    // Finished operations outlive their window so that their outcome can still be fetched. An
    // entry admitted without a window compares unequal to any number and is not retired here.
    return !held.second.disposition && held.second.window == window;
  });
  if (retired != 0) {
    // One pass drops every token whose entry has gone, where unlink would search the queue again
    // for each.
    std::erase_if(ledger.order_, [&](std::uint64_t token) { return !ledger.entries_.contains(token); });
  }
  return retired;
}

ipc::OperationAdmission submit_shell_operation(PendingOperationLedger* ledger, const app::ShellActorHandle& handle,
                                               app::ShellMessage message, OperationTokenCounter& counter,
                                               std::string_view submitter) {
  const auto minted = counter.mint();
  // Without a number or a ledger the message is dropped unsent, and the empty admission tells the
  // caller so. A number minted for a missing ledger is simply skipped.
  if (!minted || ledger == nullptr) return {};
  const std::string token = ipc::operation_id_text(*minted);
  if (!admit_operation_token(*ledger, token, handle.window(), submitter)) return {};
  // The reservation's lock is released before the send, so the shell can never report a token the ledger lacks.
  const bool sent = app::submit_shell_operation_message(handle, token, std::move(message));
  return settle_shell_submission(*ledger, token, sent);
}

ipc::OperationStatus answer_operation_status(const PrivilegedViewPolicy& policy,
                                             const platform::host::InvokeContext& context,
                                             const PendingOperationLedger* ledger, std::string_view operation_id) {
  // A refused caller and a missing ledger get the same Unknown answer that needs no look at the
  // ledger.
  if (!admit_invoke_caller(policy, context, InvokeCallerSet::BrowserWindows, "operation_status") || !ledger) {
    return ipc::operation_status::Unknown{};
  }
  return operation_status(*ledger, operation_id);
}

bool answer_operation_acknowledge(const PrivilegedViewPolicy& policy, const platform::host::InvokeContext& context,
                                  PendingOperationLedger* ledger, std::string_view operation_id) {
  // The asker's own outcome is checked first, so the panel freeing its room spends no refusal line.
  const bool own = ledger && operation_submitted_by(*ledger, operation_id, context.label());
  if (!own && !admit_invoke_caller(policy, context, InvokeCallerSet::BrowserWindows, "operation_acknowledge")) {
    return false;
  }
  return ledger && operation_acknowledge(*ledger, operation_id);
}

std::vector<ipc::OperationDisposition> answer_operations_reconcile(const PrivilegedViewPolicy& policy,
                                                                   const platform::host::InvokeContext& context,
                                                                   const PendingOperationLedger* ledger) {
  // The empty list is also what a ledger without outcomes gives, so a refused caller cannot tell
  // the cases apart.
  if (!admit_invoke_caller(policy, context, InvokeCallerSet::BrowserWindows, "operations_reconcile") || !ledger) {
    return {};
  }
  return operations_reconcile(*ledger);
}

}  // namespace nomvel::desktop
