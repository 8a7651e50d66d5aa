#pragma once
// The Work enablement record: whether AI features and Work are on, and at most one change of "ai.enabled" or
// "work.enabled" waiting for the shell's outcome. A second change is refused until the first one's outcome arrives,
// so two quick toggles can never leave the record and the store disagreeing about which one won.

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "nomvel/app/actor/handle.hpp"
#include "nomvel/desktop/shell_event_forwarding.hpp"
#include "nomvel/ipc/lib.hpp"

namespace nomvel::desktop {

class WorkEnablementState {
 public:
  WorkEnablementState(bool ai_enabled, bool work_enabled) : ai_enabled_(ai_enabled), work_enabled_(work_enabled) {}

  // Queues the setting change (kind 124) through `shell` as an operation and records it as the pending change.
  // Refused (null id, not accepted): a value other than "true" or "false", a key other than the two, the record
  // closing, a change already pending, or a submission the ledger or the mailbox refused (nothing is recorded then).
  // A pending change whose token the ledger no longer holds is dropped first, since its outcome can never come.
  ipc::OperationAdmission request_ai_work_switch(std::string_view key, std::string_view value,
                                                        const app::ShellActorHandle& shell,
                                                        PendingOperationLedger* ledger,
                                                        OperationTokenCounter& counter, std::string_view submitter);
  // The pending change when `token` is its token, cleared; none otherwise (the outcome of another operation).
  std::optional<PendingSwitchChange> take_pending_change(std::string_view token);
  // The shell has queued the write of `key`: the record now says so.
  void set_enabled(std::string_view key, bool value);

  bool ai_enabled() const;
  bool work_enabled() const;
  // Raised when Work shuts down: no change is taken any more.
  void close();

 private:
  mutable std::mutex mutex_;
  bool ai_enabled_ = false;
  bool work_enabled_ = false;
  bool closing_ = false;
  std::optional<PendingSwitchChange> pending_;
};

}  // namespace nomvel::desktop
