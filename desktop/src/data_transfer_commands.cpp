#include "nomvel/desktop/data_transfer_commands.hpp"

#include <algorithm>
#include <atomic>

#include <asio/detached.hpp>
#include <asio/this_coro.hpp>

#include "nomvel/desktop/command_frame.hpp"
#include "nomvel/json/declare.hpp"
#include "nomvel/platform/export_file.hpp"

namespace nomvel::desktop {

namespace data_transfer {

std::atomic<bool> export_permit_held{false};

asio::awaitable<CommandAnswer> export_browser_data_body(const CommandCall& call) {
  return run_export_browser_data(call);
}

asio::awaitable<CommandAnswer> import_start_body(const CommandCall& call) { return run_import_start(call); }

asio::awaitable<CommandAnswer> import_sources_body(const CommandCall& call) {
  const auto discovery = installed_state<ImportDiscovery>(call);
  if (!future_admits_caller(call, InvokeCallerSet::BrowserWindows) || !discovery) co_return answer_json("[]");
  const auto found = co_await run_blocking_job([discovery] { return discovery->discover(); });
  co_return answer_json(found ? import_sources_json(*found) : "[]");
}

// Only a profile that discovery reported for the source is imported: the text is never made into a path here, and a
// "../" in it names no reported profile.
bool reports_profile(const std::vector<DiscoveredImportSource>& found, std::uint8_t source, std::string_view profile) {
  return std::ranges::any_of(found, [&](const DiscoveredImportSource& s) {
    return s.source == source &&
           std::ranges::any_of(s.profiles, [&](const DiscoveredImportProfile& p) { return p.id == profile; });
  });
}

// Empties the slot however the job ends: a task dropped at shutdown or a failure inside the hand-over to the worker
// would otherwise leave the flag behind, and no import could start again until restart.
struct ImportSlotRelease {
  std::shared_ptr<ImportJobSlot> slot;
  ImportCancelFlag flag;
  ImportSlotRelease(std::shared_ptr<ImportJobSlot> s, ImportCancelFlag f) : slot(std::move(s)), flag(std::move(f)) {}
  ImportSlotRelease(const ImportSlotRelease&) = delete;
  ImportSlotRelease& operator=(const ImportSlotRelease&) = delete;
  ~ImportSlotRelease() {
    if (slot) slot->release(flag);
  }
};

asio::awaitable<void> run_import_task(PreparedImport prepared) {
  const ImportSlotRelease release(prepared.slot, prepared.flag);
  auto task = prepared.task;
  auto flag = prepared.flag;
  static_cast<void>(
      co_await run_blocking_job([task, flag, request = std::move(prepared.request)] { task->run(request, *flag); }));
}


}  // namespace data_transfer

CommandAnswer export_answer(ExportOutcome outcome) { return answer_value(outcome); }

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

std::optional<std::uint8_t> parse_import_source_id(std::string_view id) {
  const auto found = std::ranges::find(kImportSources, id, &ImportSource::id);
  if (found == kImportSources.end()) return std::nullopt;
  return static_cast<std::uint8_t>(found - kImportSources.begin());
}

std::expected<ImportKindsArgument, std::string> ImportKindsArgument::read_argument(std::string_view text) {
  json::Reader reader(text, json::front_end);
  ImportKindsArgument out;
  if (!json::ValueCodec<std::vector<ImportKind>>::read(reader, out.kinds) || !reader.finish()) {
    return std::unexpected(reader.error().message);
  }
  return out;
}

std::vector<ImportKind> normalized_import_kinds(const std::vector<ImportKind>& kinds) {
  std::vector<ImportKind> out;
  for (const ImportKind kind : {ImportKind::Essentials, ImportKind::Bookmarks, ImportKind::History}) {
    if (std::ranges::find(kinds, kind) != kinds.end()) out.push_back(kind);
  }
  return out;
}

std::vector<ipc::desktop::browser_import::ImportSourceView> import_source_views(
    const std::vector<DiscoveredImportSource>& sources) {
  using ipc::desktop::browser_import::ImportKindView;
  std::vector<ipc::desktop::browser_import::ImportSourceView> views;
  for (const DiscoveredImportSource& source : sources) {
    if (source.source >= kImportSources.size()) continue;
    const ImportSource& known = kImportSources[source.source];
    auto& view = views.emplace_back();
    view.id = std::string(known.id);
    view.browser = std::string(known.id);
    view.name = std::string(known.name);
    bool essentials = false;
    bool bookmarks = false;
    bool history = false;
    for (const DiscoveredImportProfile& profile : source.profiles) {
      view.profiles.push_back({profile.id, profile.name});
      essentials = essentials || profile.essentials;
      bookmarks = bookmarks || profile.bookmarks;
      history = history || profile.history;
    }
    for (const auto& [present, kind] : {std::pair{essentials, ImportKindView::Essentials},
                                        std::pair{bookmarks, ImportKindView::Bookmarks},
                                        std::pair{history, ImportKindView::History}}) {
      if (present) view.kinds.push_back(kind);
    }
    view.needs_permission = source.needs_permission;
  }
  return views;
}

std::string import_sources_json(const std::vector<DiscoveredImportSource>& sources) {
  std::string list = "[";
  for (const auto& view : import_source_views(sources)) {
    if (list.size() > 1) list += ',';
    json::append(list, view);
  }
  return list + "]";
}

bool ImportJobSlot::try_fill(ImportCancelFlag flag) {
  std::lock_guard lock(mutex_);
  if (flag_) return false;
  flag_ = std::move(flag);
  return true;
}

void ImportJobSlot::release(const ImportCancelFlag& flag) {
  std::lock_guard lock(mutex_);
  if (flag_ == flag) flag_.reset();
}

bool ImportJobSlot::cancel() {
  std::lock_guard lock(mutex_);
  if (!flag_) return false;
  flag_->store(true);
  return true;
}

ImportCancelFlag ImportJobSlot::held() const {
  std::lock_guard lock(mutex_);
  return flag_;
}

asio::awaitable<std::expected<PreparedImport, CommandAnswer>> prepare_import(const CommandCall& call,
                                                                             platform::Clock& clock) {
  auto source = future_argument<std::string>(call, 0);
  if (!source) co_return std::unexpected(source.error());
  auto profile = future_argument<std::string>(call, 1);
  if (!profile) co_return std::unexpected(profile.error());
  auto kinds_argument = future_argument<ImportKindsArgument>(call, 2);
  if (!kinds_argument) co_return std::unexpected(kinds_argument.error());
  const std::vector<ImportKind>* kinds = &kinds_argument->kinds;
  if (!future_admits_caller(call, InvokeCallerSet::BrowserWindows) || commands_closed(call.context) ||
      profile->size() > kMaxImportProfileBytes || kinds->empty() || kinds->size() > kMaxImportKinds) {
    co_return std::unexpected(answer_value(false));
  }
  const auto number = parse_import_source_id(*source);
  const auto slot = installed_state<ImportJobSlot>(call);
  if (!number || !slot) co_return std::unexpected(answer_value(false));
  auto flag = std::make_shared<std::atomic<bool>>(false);
  if (!slot->try_fill(flag)) co_return std::unexpected(answer_value(false));

  const auto discovery = installed_state<ImportDiscovery>(call);
  auto task = installed_state<BrowserImportTask>(call);
  const auto services = installed_state<AppServices>(call);
  const auto window = browser_window_for_label(command_policy(call).windows.get(), call.context.label());
  bool usable = discovery && task && services && window;
  if (usable) {
    const auto found = co_await run_blocking_job([discovery] { return discovery->discover(); });
    usable = found && data_transfer::reports_profile(*found, *number, *profile);
  }
  if (!usable) {
    slot->release(flag);
    co_return std::unexpected(answer_value(false));
  }
  auto ends = base::make_reply<std::optional<app::ImportTarget>>(clock);
  app::ShellMessage message = app::import_target_message(
      [sender = std::move(ends.sender)](std::optional<app::ImportTarget> target) mutable {
        sender.send(std::move(target));
      });
  co_return PreparedImport{slot,
                           std::move(flag),
                           std::move(task),
                           BrowserImportRequest{*number, std::move(*profile), normalized_import_kinds(*kinds), *window, {}, {}},
                           services->shell.window_scoped(*window),
                           std::move(message),
                           std::move(ends.receiver)};
}

ImportRecordApplier import_record_applier(app::ShellActorHandle shell, app::ImportTarget target,
                                          platform::Clock& clock) {
  return [shell = std::move(shell), target, &clock](app::BrowserImportRecord record) {
    const app::ImportAnswer refused{0, app::kImportRefused};
    auto ends = base::make_reply<app::ImportAnswer>(clock);
    app::ShellMessage message = app::apply_import_message(
        target.profile, target.space, std::move(record),
        [sender = std::move(ends.sender)](app::ImportAnswer answer) mutable { sender.send(answer); });
    if (!app::try_send_to_shell_actor(shell, std::move(message))) return refused;
    const auto answer = ends.receiver.recv_until(clock.now() + kImportApplyWait);
    return answer ? *answer : refused;
  };
}

asio::awaitable<CommandAnswer> start_import(PreparedImport prepared) {
  const auto executor = co_await asio::this_coro::executor;
  asio::co_spawn(executor, data_transfer::run_import_task(std::move(prepared)), asio::detached);
  co_return answer_value(true);
}

AsyncCommandBody data_transfer_body(std::string_view name) {
  if (name == "export_browser_data") return &data_transfer::export_browser_data_body;
  if (name == "import_start") return &data_transfer::import_start_body;
  if (name == "import_sources") return &data_transfer::import_sources_body;
  return nullptr;
}

}  // namespace nomvel::desktop
