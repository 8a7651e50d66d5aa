#include "nomvel/desktop/renderer_recovery.hpp"

#include <string>

namespace nomvel::desktop {

namespace renderer_recovery {

// Gives up unless recovery had given up already; whether this call did.
bool give_up(RecoveryCell& cell) {
  return cell.with([](RecoveryRecord& record) {
    record.recovering = false;
    const bool had_failed = record.failed;
    record.failed = true;
    return !had_failed;
  });
}

// The document to load again, with the view made ready for it; none gives up.
std::optional<url::Url> prepare_reload(RecoveryServices& services, std::string_view label,
                                       PrivilegedWindowView& view) {
  if (label == "main") {
    const auto gate = services.main_gate();
    if (!gate) return std::nullopt;
    gate->document_loaded().store(false);
    gate->front_end_ready().store(false);
    if (!services.hide_chrome(view)) return std::nullopt;
    return gate->expected_document_url();
  }
  return services.reset_panel();
}

}  // namespace renderer_recovery

RecoveryCell* RendererRecoveryState::record_for_label(std::string_view label) {
  if (label == "main") return &main_;
  if (label == "panel") return &panel_;
  return nullptr;
}

void report_recovery_failure(RecoveryServices& services) {
  services.log_line(kRecoveryFailed);
  services.show_renderer_failed_dialog();
}

bool take_recovered_reveal(RendererRecoveryState& state, std::string_view label) {
  RecoveryCell* cell = state.record_for_label(label);
  if (cell == nullptr) return false;
  return cell->with([](RecoveryRecord& record) {
    if (record.failed) return false;
    const bool recovering = record.recovering;
    record.recovering = false;
    return recovering;
  });
}

void recover_privileged_renderer(const RecoveryContext& context, std::string_view label, bool browser_process_exited) {
  if (!context.services || !context.state) return;
  RecoveryServices& services = *context.services;
  if (services.shutdown_requested()) return;
  RecoveryCell* cell = context.state->record_for_label(label);
  if (cell == nullptr) return;
  if (browser_process_exited) {
    if (renderer_recovery::give_up(*cell)) report_recovery_failure(services);
    return;
  }
  enum class Step : std::uint8_t { Ignore, Exhausted, Attempt };
  std::uint8_t attempt = 0;
  const Step step = cell->with([&attempt](RecoveryRecord& record) {
    // A view already being recovered, or given up, starts nothing.
    if (record.recovering || record.failed) return Step::Ignore;
    if (record.attempts_started >= kRecoveryAttemptBudget) {
      record.failed = true;
      return Step::Exhausted;
    }
    ++record.attempts_started;
    record.recovering = true;
    record.attempt = record.attempts_started;
    attempt = record.attempt;
    return Step::Attempt;
  });
  if (step == Step::Exhausted) report_recovery_failure(services);
  if (step != Step::Attempt) return;

  const auto view = services.window(label);
  if (!view) return;
  services.log_line(std::string(kRecoveringPrefix) + std::string(label) + std::string(kRecoveringAttempt) +
                    std::to_string(attempt));
  const auto document = renderer_recovery::prepare_reload(services, label, *view);
  if (!document || !view->navigate(*document)) {
    if (renderer_recovery::give_up(*cell)) report_recovery_failure(services);
    return;
  }
  if (context.loop == nullptr) return;
  (void)context.loop->start_timer(std::chrono::duration_cast<std::chrono::milliseconds>(kRecoveryAttemptDeadline),
                                  [context, label = std::string(label), attempt] {
                                    expire_recovery_attempt(context, label, attempt);
                                  });
}

void expire_recovery_attempt(const RecoveryContext& context, std::string_view label, std::uint8_t attempt) {
  if (!context.services || !context.state) return;
  if (context.services->shutdown_requested()) return;
  RecoveryCell* cell = context.state->record_for_label(label);
  if (cell == nullptr) return;
  // Only the attempt still in progress expires: a stale deadline of an earlier attempt does nothing.
  const bool gave_up = cell->with([attempt](RecoveryRecord& record) {
    if (!record.recovering || record.attempt != attempt) return false;
    record.recovering = false;
    const bool had_failed = record.failed;
    record.failed = true;
    return !had_failed;
  });
  if (gave_up) report_recovery_failure(*context.services);
}

}  // namespace nomvel::desktop
