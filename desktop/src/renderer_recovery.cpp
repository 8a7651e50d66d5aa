#include "nomvel/desktop/renderer_recovery.hpp"

#include <string>

#include "nomvel/desktop/caller_admission.hpp"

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

// A window's chrome: its gate waits for the reloaded document as for the first one, and the chrome stays hidden
// until that document is ready.
std::optional<url::Url> prepare_chrome_reload(RecoveryServices& services, const std::optional<ReadinessGate>& gate,
                                              PrivilegedWindowView& view) {
  if (!gate) return std::nullopt;
  gate->document_loaded().store(false);
  gate->front_end_ready().store(false);
  if (!services.hide_chrome(view)) return std::nullopt;
  return gate->expected_document_url();
}

// The document to load again, with the view made ready for it; none gives up.
std::optional<url::Url> prepare_reload(RecoveryServices& services, std::string_view label,
                                       PrivilegedWindowView& view) {
  if (label == "main") return prepare_chrome_reload(services, services.main_gate(), view);
  if (label == "panel") return services.reset_panel();
  return prepare_chrome_reload(services, services.browser_gate(label), view);
}

// Window 1's chrome is "main": a "browser-1" names no window.
bool names_browser_window(std::string_view label) {
  const auto window = browser_label_window(label);
  return window && *window > 1;
}

}  // namespace renderer_recovery

std::shared_ptr<RecoveryCell> RendererRecoveryState::record_for_label(std::string_view label) {
  if (label == "main") return main_;
  if (label == "panel") return panel_;
  if (!renderer_recovery::names_browser_window(label)) return nullptr;
  const std::lock_guard lock(windows_mutex_);
  auto& cell = windows_[std::string(label)];
  if (!cell) cell = std::make_shared<RecoveryCell>();
  return cell;
}

void RendererRecoveryState::forget_browser_window(std::string_view label) {
  const std::lock_guard lock(windows_mutex_);
  if (const auto found = windows_.find(label); found != windows_.end()) windows_.erase(found);
}

void report_recovery_failure(RecoveryServices& services) {
  services.log_line(kRecoveryFailed);
  services.show_renderer_failed_dialog();
}

bool take_recovered_reveal(RendererRecoveryState& state, std::string_view label) {
  const auto cell = state.record_for_label(label);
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
  const auto cell = context.state->record_for_label(label);
  if (cell == nullptr) return;
  // A browser window's chrome has a browser of its own, whose end takes only that window's chrome and is no reason
  // to restart the program: nothing is left there to reload.
  if (browser_process_exited && renderer_recovery::names_browser_window(label)) return;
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
  const auto cell = context.state->record_for_label(label);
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
