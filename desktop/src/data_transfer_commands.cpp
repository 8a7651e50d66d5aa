#include "nomvel/desktop/data_transfer_commands.hpp"

#include <atomic>

#include "nomvel/desktop/command_frame.hpp"
#include "nomvel/platform/export_file.hpp"

namespace nomvel::desktop {

namespace data_transfer {

std::atomic<bool> export_permit_held{false};

asio::awaitable<CommandAnswer> export_browser_data_body(const CommandCall& call) {
  return run_export_browser_data(call);
}

}  // namespace data_transfer

std::string_view export_outcome_text(ExportOutcome outcome) {
  switch (outcome) {
    case ExportOutcome::Saved: return "saved";
    case ExportOutcome::Cancelled: return "cancelled";
    case ExportOutcome::Private: return "private";
    case ExportOutcome::Failed: break;
  }
  return "failed";
}

CommandAnswer export_answer(ExportOutcome outcome) {
  return answer_json("\"" + std::string(export_outcome_text(outcome)) + "\"");
}

SaveDialogRequest export_dialog_request(ipc::desktop::data_export::ExportKindView kind) {
  using ipc::desktop::data_export::ExportKindView;
  if (kind == ExportKindView::Bookmarks) return SaveDialogRequest{"Nomvel bookmarks.html", "HTML", "html"};
  return SaveDialogRequest{"Nomvel history.csv", "CSV", "csv"};
}

std::optional<ExportPermit> ExportPermit::try_take() {
  bool expected = false;
  if (!data_transfer::export_permit_held.compare_exchange_strong(expected, true)) return std::nullopt;
  return ExportPermit();
}

ExportPermit::~ExportPermit() {
  if (held_) data_transfer::export_permit_held.store(false);
}

std::expected<PreparedExport, CommandAnswer> prepare_export(const CommandCall& call, platform::Clock& clock) {
  auto kind = future_argument<ipc::desktop::data_export::ExportKindView>(call, 0);
  if (!kind) return std::unexpected(kind.error());
  const auto failed = std::unexpected(export_answer(ExportOutcome::Failed));
  if (!future_admits_caller(call, InvokeCallerSet::BrowserWindows) || commands_closed(call.context)) return failed;
  auto permit = ExportPermit::try_take();
  if (!permit) return failed;
  const auto services = installed_state<AppServices>(call);
  auto dialog = installed_state<SaveFileDialog>(call);
  if (!services || !dialog) return failed;
  auto ends = base::make_reply<app::ExportAnswer>(clock);
  // The shell answers through the callback; dropping it unanswered closes the reply slot.
  app::ShellMessage message = app::export_browser_data_message(
      *kind, [sender = std::move(ends.sender)](app::ExportAnswer answer) mutable { sender.send(std::move(answer)); });
  return PreparedExport{std::move(*permit),   services->shell,         std::move(message),
                        std::move(ends.receiver), std::move(dialog), export_dialog_request(*kind)};
}

asio::awaitable<ExportOutcome> save_export(const PreparedExport& prepared, std::string text) {
  const auto chosen =
      co_await run_blocking_job([dialog = prepared.dialog, request = prepared.request] {
        return dialog->choose_save_file(request);
      });
  if (!chosen || !*chosen) co_return ExportOutcome::Cancelled;
  const auto path = chosen_file_path(**chosen);
  if (!path) co_return ExportOutcome::Cancelled;
  const auto written = co_await run_blocking_job([target = path->string(), text = std::move(text)] {
    return platform::write_export_file(platform::real_file_system(), target, text).has_value();
  });
  co_return written.value_or(false) ? ExportOutcome::Saved : ExportOutcome::Failed;
}

AsyncCommandBody data_transfer_body(std::string_view name) {
  if (name == "export_browser_data") return &data_transfer::export_browser_data_body;
  return nullptr;
}

}  // namespace nomvel::desktop
