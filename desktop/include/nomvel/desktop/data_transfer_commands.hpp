#pragma once
// Exporting bookmarks or history to a file the person picks: one export at a time in the process, the text asked of
// the shell (which refuses a private window), the host's save dialog and the write on the blocking pool.

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "nomvel/app/shell/library_calls.hpp"
#include "nomvel/base/one_shot.hpp"
#include "nomvel/desktop/command_future.hpp"
#include "nomvel/desktop/work_commands.hpp"
#include "nomvel/ipc/desktop_arguments.hpp"
#include "nomvel/platform/clock.hpp"

namespace nomvel::desktop {

enum class ExportOutcome : std::uint8_t { Saved = 0, Cancelled = 1, Private = 2, Failed = 3 };
// "saved", "cancelled", "private", "failed".
std::string_view export_outcome_text(ExportOutcome outcome);

// What the save dialog proposes for a kind: "Nomvel bookmarks.html" (HTML, html) or "Nomvel history.csv" (CSV, csv).
SaveDialogRequest export_dialog_request(ipc::desktop::data_export::ExportKindView kind);

// The one export permit of the process, held from the shell's request to the end of the write.
class ExportPermit {
 public:
  static std::optional<ExportPermit> try_take();
  ExportPermit(ExportPermit&& other) noexcept : held_(std::exchange(other.held_, false)) {}
  ExportPermit& operator=(ExportPermit&&) = delete;
  ~ExportPermit();

 private:
  ExportPermit() : held_(true) {}
  bool held_;
};

struct PreparedExport {
  ExportPermit permit;
  app::ShellActorHandle shell;
  app::ShellMessage message;
  base::ReplyReceiver<app::ExportAnswer> reply;
  std::shared_ptr<SaveFileDialog> dialog;
  SaveDialogRequest request;
};
// The argument, the admission, the permit and the message; the outcome that ends the command otherwise.
std::expected<PreparedExport, CommandAnswer> prepare_export(const CommandCall& call, platform::Clock& clock);
// The dialog and the write on the blocking pool, once the shell has handed over the text.
asio::awaitable<ExportOutcome> save_export(const PreparedExport& prepared, std::string text);
CommandAnswer export_answer(ExportOutcome outcome);

// The whole body; the timer type is a parameter for the tests' manual clock.
template <class Timer = asio::steady_timer>
asio::awaitable<CommandAnswer> run_export_browser_data(const CommandCall& call,
                                                       platform::Clock& clock = platform::real_clock()) {
  auto prepared = prepare_export(call, clock);
  if (!prepared) co_return std::move(prepared).error();
  if (!app::send_to_shell_actor(prepared->shell, std::move(prepared->message))) {
    co_return export_answer(ExportOutcome::Failed);
  }
  auto text = co_await app::wait_for_reply_within<app::ExportAnswer, Timer>(
      prepared->reply, shell_reply_limit(call.command.name).value_or(std::chrono::seconds(60)));
  if (!text) co_return export_answer(ExportOutcome::Failed);
  if (!*text) {
    co_return export_answer(text->error() == app::kExportRefusedPrivate ? ExportOutcome::Private
                                                                        : ExportOutcome::Failed);
  }
  co_return export_answer(co_await save_export(*prepared, std::move(**text)));
}

AsyncCommandBody data_transfer_body(std::string_view name);

}  // namespace nomvel::desktop
