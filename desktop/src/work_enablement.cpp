#include "nomvel/desktop/work_enablement.hpp"

#include <utility>
#include <variant>

#include "nomvel/app/shell/preference_messages.hpp"
#include "nomvel/core/preferences.hpp"
#include "nomvel/desktop/operation_ledger.hpp"

namespace nomvel::desktop {

ipc::OperationAdmission WorkEnablementState::request_ai_work_switch(
    std::string_view key, std::string_view value, const app::ShellActorHandle& shell, PendingOperationLedger* ledger,
    OperationTokenCounter& counter, std::string_view submitter) {
  if (key != core::setting_key::kAiEnabled && key != core::setting_key::kWorkEnabled) return {};
  if (value != "true" && value != "false") return {};
  // Held across the submission, so a second change cannot pass the pending check before the first is recorded.
  std::lock_guard lock(mutex_);
  // A change whose token the ledger no longer holds (released unsent, or retired with its window) can never see its
  // outcome: it would block both switches until the next start.
  if (pending_ && ledger &&
      std::holds_alternative<ipc::operation_status::Unknown>(operation_status(*ledger, pending_->token))) {
    pending_.reset();
  }
  if (closing_ || pending_) return {};
  auto message = app::setting_change_message(std::string(key), std::string(value));
  auto admission = submit_shell_operation(ledger, shell, std::move(message), counter, submitter);
  if (!admission.accepted || !admission.operation_id) return admission;
  pending_ = PendingSwitchChange{*admission.operation_id, std::string(key), value == "true"};
  return admission;
}

std::optional<PendingSwitchChange> WorkEnablementState::take_pending_change(std::string_view token) {
  std::lock_guard lock(mutex_);
  if (!pending_ || pending_->token != token) return std::nullopt;
  return std::exchange(pending_, std::nullopt);
}

void WorkEnablementState::set_enabled(std::string_view key, bool value) {
  std::lock_guard lock(mutex_);
  if (key == core::setting_key::kAiEnabled) ai_enabled_ = value;
  if (key == core::setting_key::kWorkEnabled) work_enabled_ = value;
}

bool WorkEnablementState::ai_enabled() const {
  std::lock_guard lock(mutex_);
  return ai_enabled_;
}

bool WorkEnablementState::work_enabled() const {
  std::lock_guard lock(mutex_);
  return work_enabled_;
}

void WorkEnablementState::close() {
  std::lock_guard lock(mutex_);
  closing_ = true;
}

}  // namespace nomvel::desktop
