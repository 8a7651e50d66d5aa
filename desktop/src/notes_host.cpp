#include "nomvel/desktop/notes_host.hpp"

#include <filesystem>

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>

#include "nomvel/app/shell/dispatch_state.hpp"
#include "nomvel/desktop/caller_admission.hpp"
#include "nomvel/desktop/event_projection.hpp"
#include "nomvel/desktop/startup.hpp"
#include "nomvel/desktop/work_folder_screening.hpp"
#include "nomvel/notes/notes_service.hpp"
#include "nomvel/platform/host/managed_state.hpp"

namespace nomvel::desktop {

namespace {

class DesktopNotesHost final : public notes::NotesHost {
 public:
  DesktopNotesHost(std::shared_ptr<ProjectionHost> projection, std::shared_ptr<FileManagerReveal> file_manager,
                   NotesJobRunner run_job)
      : projection_(std::move(projection)), file_manager_(std::move(file_manager)), run_job_(std::move(run_job)) {}

  void notes_changed(core::notes::NoteChanges event) override {
    if (projection_) {
      static_cast<void>(project_notes_changed(*projection_, kMainWebviewLabel, "nomvel:notes-changed", event));
    }
  }
  void reveal(std::string path) override {
    if (!file_manager_ || !run_job_) return;
    run_job_([file_manager = file_manager_, path = std::move(path)] {
      static_cast<void>(file_manager->show_selected(std::filesystem::path(path)));
    });
  }

 private:
  std::shared_ptr<ProjectionHost> projection_;
  std::shared_ptr<FileManagerReveal> file_manager_;
  NotesJobRunner run_job_;
};

class ShellNotesService final : public app::NotesService {
 public:
  explicit ShellNotesService(std::shared_ptr<notes::NotesPort> port) : port_(std::move(port)) {}
  bool call(core::ids::ProfileId profile, const core::notes::NoteCall& call,
            std::move_only_function<void(core::notes::NoteResponse)>& reply) override {
    port_->call(profile, call, std::move(reply));
    return true;
  }

 private:
  std::shared_ptr<notes::NotesPort> port_;
};

}  // namespace

NotesLibraryStart desktop_notes_start(std::shared_ptr<ProjectionHost> projection,
                                      std::shared_ptr<FileManagerReveal> file_manager, NotesJobRunner run_job) {
  auto host = std::make_shared<DesktopNotesHost>(std::move(projection), std::move(file_manager), std::move(run_job));
  return [host = std::move(host)](const std::string& folder)
             -> std::expected<std::shared_ptr<app::NotesService>, std::string> {
    auto spawned = notes::spawn_notes_service(folder, host);
    if (!spawned) return std::unexpected(std::move(spawned.error()));
    return std::make_shared<ShellNotesService>(std::move(*spawned));
  };
}

void start_program_notes(const platform::host::ManagedState& state, const std::string& app_data_folder,
                         const app::ShellActorHandle& shell) {
  auto file_manager = state.try_state<FileManagerReveal>();
  start_notes_service(
      desktop_notes_start(std::make_shared<ManagedStateProjectionHost>(state),
                          file_manager ? std::move(file_manager) : desktop_file_manager_reveal(),
                          [](std::move_only_function<void()> job) { asio::post(process_blocking_pool(), std::move(job)); }),
      app_data_folder,
      [&shell](app::ShellMessage message) { return app::try_send_to_shell_actor(shell, std::move(message)); });
}

}  // namespace nomvel::desktop
