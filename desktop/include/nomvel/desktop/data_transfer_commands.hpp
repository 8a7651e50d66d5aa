#pragma once
// Exporting bookmarks or history to a file the person picks: one export at a time in the process, the text asked of
// the shell (which refuses a private window), the host's save dialog and the write on the blocking pool.

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <vector>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "nomvel/app/shell/library_calls.hpp"
#include "nomvel/base/one_shot.hpp"
#include "nomvel/desktop/command_future.hpp"
#include "nomvel/desktop/import_job_slot.hpp"
#include "nomvel/desktop/import_sources.hpp"
#include "nomvel/desktop/work_commands.hpp"
#include "nomvel/app/shell/kept_sites.hpp"
#include "nomvel/ipc/desktop_answers.hpp"
#include "nomvel/ipc/desktop_arguments.hpp"
#include "nomvel/ipc/event_records.hpp"
#include "nomvel/platform/clock.hpp"

namespace nomvel::desktop {

using ExportOutcome = ipc::desktop::data_export::ExportOutcomeView;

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

// ---- Import from another browser --------------------------------------------------------------------------------

inline constexpr std::size_t kMaxImportProfileBytes = 512;
inline constexpr std::size_t kMaxImportKinds = 3;
// The source number of an identifier, matched exactly (case-sensitive, whole text).
std::optional<std::uint8_t> parse_import_source_id(std::string_view id);

using ImportKind = ipc::desktop::browser_import::ImportKindView;
// The `kinds` argument: a list of kind texts.
struct ImportKindsArgument {
  std::vector<ImportKind> kinds;
  static std::expected<ImportKindsArgument, std::string> read_argument(std::string_view text);
};
// The kinds that occur, once each, in canonical order (essentials, bookmarks, history).
std::vector<ImportKind> normalized_import_kinds(const std::vector<ImportKind>& kinds);

struct DiscoveredImportProfile {
  std::string id;
  std::string name;
  bool essentials = false;
  bool bookmarks = false;
  bool history = false;
};
struct DiscoveredImportSource {
  std::uint8_t source = 0;
  std::vector<DiscoveredImportProfile> profiles;
  bool needs_permission = false;
};
// Managed state: finds the other browsers on this machine. Blocking; runs on the blocking pool.
class ImportDiscovery {
 public:
  virtual ~ImportDiscovery() = default;
  virtual std::vector<DiscoveredImportSource> discover() = 0;
};
// The answer of import_sources: one view per found source, kinds in canonical order.
std::vector<ipc::desktop::browser_import::ImportSourceView> import_source_views(
    const std::vector<DiscoveredImportSource>& sources);
std::string import_sources_json(const std::vector<DiscoveredImportSource>& sources);

// What the import hands the shell of one kind it read, waiting for the answer on the calling thread.
using ImportRecordApplier = std::function<app::ImportAnswer(app::BrowserImportRecord)>;

struct BrowserImportRequest {
  std::uint8_t source = 0;
  std::string profile;
  std::vector<ImportKind> kinds;
  std::uint64_t window = 0;
  // Where the shell admitted the import, and the way to it: each record goes to the shell as message 40 for that
  // profile and space, and the shell's answer tells how many entries were added.
  app::ImportTarget target;
  ImportRecordApplier apply;
};

// The shell takes an import's record for at most this long (a store import waits for its job).
inline constexpr std::chrono::seconds kImportApplyWait{120};
// Posts each record to the shell for the target and waits up to `kImportApplyWait` for its answer on the calling
// (blocking) thread; refused when the shell takes no message or gives no answer in time.
ImportRecordApplier import_record_applier(app::ShellActorHandle shell, app::ImportTarget target,
                                          platform::Clock& clock = platform::real_clock());
// Managed state: the import itself. Blocking (it runs on the blocking pool) and stops early once `cancel` is raised;
// the slot is emptied when it returns.
class BrowserImportTask {
 public:
  virtual ~BrowserImportTask() = default;
  virtual void run(const BrowserImportRequest& request, const std::atomic<bool>& cancel) = 0;
};

struct PreparedImport {
  std::shared_ptr<ImportJobSlot> slot;
  ImportCancelFlag flag;
  std::shared_ptr<BrowserImportTask> task;
  BrowserImportRequest request;
  app::ShellActorHandle shell;
  app::ShellMessage message;
  base::ReplyReceiver<std::optional<app::ImportTarget>> reply;
};
// Steps up to the shell's admission: every refusal answers false (the slot emptied when this filled it).
asio::awaitable<std::expected<PreparedImport, CommandAnswer>> prepare_import(const CommandCall& call,
                                                                             platform::Clock& clock);
// Starts the import task on the body's executor and answers true at once.
asio::awaitable<CommandAnswer> start_import(PreparedImport prepared);

template <class Timer = asio::steady_timer>
asio::awaitable<CommandAnswer> run_import_start(const CommandCall& call,
                                                platform::Clock& clock = platform::real_clock()) {
  auto prepared = co_await prepare_import(call, clock);
  if (!prepared) co_return std::move(prepared).error();
  const auto refuse = [&prepared] {
    prepared->slot->release(prepared->flag);
    return answer_value(false);
  };
  if (!app::try_send_to_shell_actor(prepared->shell, std::move(prepared->message))) co_return refuse();
  auto admitted = co_await app::wait_for_reply_within<std::optional<app::ImportTarget>, Timer>(
      prepared->reply, shell_reply_limit(call.command.name).value_or(std::chrono::seconds(120)));
  if (!admitted || !*admitted) co_return refuse();
  prepared->request.target = **admitted;
  prepared->request.apply = import_record_applier(prepared->shell, **admitted, clock);
  co_return co_await start_import(std::move(*prepared));
}

AsyncCommandBody data_transfer_body(std::string_view name);

}  // namespace nomvel::desktop
