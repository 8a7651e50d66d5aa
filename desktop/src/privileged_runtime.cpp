#include "nomvel/desktop/privileged_runtime.hpp"

#include <filesystem>
#include <utility>

#include "nomvel/desktop/caller_admission.hpp"
#include "nomvel/engine/engine_utilities.hpp"
#include "nomvel/platform/process.hpp"

namespace nomvel::desktop {

namespace privileged_runtime {

void write(const RuntimeLog& log, std::string_view line) {
  if (log) log(line);
}

// One reservation, so that a browser starting before its id is written is covered.
void reserve(const core::WebView2GenerationAddress& generation, const RuntimeLog& log,
             const core::WebView2Platform& platform) {
  auto added = core::add_webview2_process_to_record(generation, platform);
  if (added) return;
  if (!added.error().invalidation_error) {
    write(log, std::string(kReservationUnexpected) + added.error().error.message);
  } else {
    write(log, std::string(kReservationUncovered) + added.error().message());
    privileged_record_uncovered().store(true);
  }
}

}  // namespace privileged_runtime

std::expected<std::string, std::string> make_privileged_folder(const core::WebView2Generation& generation,
                                                               std::string_view label, std::string_view escaped,
                                                               const core::WebView2Platform& platform) {
  const std::string folder = generation.folder + "/" + std::string(label);
  if (auto made = platform.fs.create_directory(folder); !made) return std::unexpected(made.error().message);
  auto checked = core::check_webview2_user_data_path(folder, platform);
  if (!checked) return std::unexpected(checked.error().message);
  // Compared component by component, so that another spelling of the same parent still counts.
  if (std::filesystem::path(*checked).parent_path() != std::filesystem::path(generation.folder)) {
    return std::unexpected(std::string(escaped));
  }
  return std::move(*checked);
}

bool PrivilegedRuntimeSlot::fill(core::WebView2Generation generation) {
  const std::lock_guard lock(mutex_);
  if (owned_) return false;
  owned_ = std::make_unique<core::WebView2Generation>(std::move(generation));
  generation_.store(owned_.get(), std::memory_order_release);
  return true;
}

PrivilegedRuntimeSlot& process_privileged_runtime() {
  static PrivilegedRuntimeSlot slot;
  return slot;
}

std::atomic<bool>& privileged_record_uncovered() {
  static std::atomic<bool> uncovered{false};
  return uncovered;
}

std::expected<PrivilegedFolders, std::string> open_privileged_generation(std::string_view application_folder,
                                                                         core::BrowserProcessChecker& checker,
                                                                         PrivilegedRuntimeSlot& slot,
                                                                         const RuntimeLog& log,
                                                                         const core::WebView2Platform& platform) {
  const std::string root = std::string(application_folder) + "/" + std::string(kPrivilegedRuntimeFolder);
  auto generation = core::open_webview2_generation(root, core::WebView2GenerationKind::privileged, checker, platform);
  if (!generation) return std::unexpected(generation.error().message);
  for (const auto& line : engine::report_generation_cleanup(engine::kPrivilegedGenerationLabel, generation->report)) {
    privileged_runtime::write(log, line);
  }
  privileged_runtime::reserve(generation->address(), log, platform);
  PrivilegedFolders folders;
  auto main = make_privileged_folder(*generation, kMainWebviewLabel, kFolderEscapedGeneration, platform);
  if (!main) return std::unexpected(std::move(main.error()));
  auto panel = make_privileged_folder(*generation, kPanelWebviewLabel, kFolderEscapedGeneration, platform);
  if (!panel) return std::unexpected(std::move(panel.error()));
  folders.main = std::move(*main);
  folders.panel = std::move(*panel);
  if (!slot.fill(std::move(*generation))) return std::unexpected(std::string(kRuntimeInitializedTwice));
  return folders;
}

void reserve_panel_browser(const PrivilegedRuntimeSlot& slot, const RuntimeLog& log,
                           const core::WebView2Platform& platform) {
  if (const core::WebView2Generation* generation = slot.get()) {
    privileged_runtime::reserve(generation->address(), log, platform);
  }
}

ProcessIdentityReader system_process_identity_reader() {
  return [](std::uint32_t process_id) -> std::expected<core::BrowserProcessIdentity, std::string> {
    auto identity = platform::read_process_identity(process_id);
    if (!identity || identity->pid == 0 || identity->start_time == 0) {
      return std::unexpected(std::string(kProcessUnreadable));
    }
    return core::BrowserProcessIdentity{identity->pid, identity->start_time};
  };
}

void record_privileged_browser_process(const PrivilegedRuntimeSlot& slot, std::uint32_t process_id,
                                       const ProcessIdentityReader& read_identity, const RuntimeLog& log,
                                       const core::WebView2Platform& platform) {
  const core::WebView2Generation* generation = slot.get();
  if (generation == nullptr) return;
  auto identity = read_identity ? read_identity(process_id)
                                : std::expected<core::BrowserProcessIdentity, std::string>(
                                      std::unexpect, std::string(kProcessUnreadable));
  if (identity) {
    auto reconciled = core::reconcile_webview2_process_record(generation->address(), *identity, platform);
    if (reconciled) return;
    // The reconciliation has invalidated the record itself, and its text says so when that failed too.
    privileged_runtime::write(log, std::string(kProcessNotRecorded) + reconciled.error().message);
    return;
  }
  privileged_runtime::write(log, std::string(kProcessNotRecorded) + identity.error());
  if (auto invalidated = core::invalidate_webview2_process_record(generation->address(), platform); !invalidated) {
    privileged_runtime::write(log, std::string(kRecordNotInvalidated) + invalidated.error().message);
  }
}

bool remove_privileged_runtime_data(const PrivilegedRuntimeSlot& slot, const RuntimeLog& log,
                                    const core::WebView2Platform& platform) {
  const core::WebView2Generation* generation = slot.get();
  if (generation == nullptr) return true;
  auto retired =
      core::retire_webview2_generation(generation->folder, generation->identifier, generation->kind, platform);
  if (retired) return true;
  privileged_runtime::write(log, std::string(kRuntimeDataNotRemoved) + generation->folder + ": " +
                                     retired.error().message);
  return false;
}

std::vector<std::string> privileged_view_labels(std::uint8_t set_up_progress) {
  std::vector<std::string> labels;
  if ((set_up_progress & 0x01U) != 0) labels.emplace_back(kMainWebviewLabel);
  if ((set_up_progress & 0x02U) != 0) labels.emplace_back(kPanelWebviewLabel);
  return labels;
}

}  // namespace nomvel::desktop
