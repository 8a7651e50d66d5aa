#pragma once
// The desktop's side of the notes service: the host it lends the service (change events into the main web view,
// reveals in the system file manager) and the service wrapped for the browser shell, which takes every call.

#include <functional>
#include <memory>
#include <string>

#include "nomvel/app/actor/handle.hpp"
#include "nomvel/desktop/notes_service_start.hpp"

namespace nomvel::platform::host {
class ManagedState;
}

namespace nomvel::desktop {

class ProjectionHost;
class FileManagerReveal;

// Runs a job off the service thread without waiting for it: the file manager's bus call may take seconds, and the
// one service thread serves every profile.
using NotesJobRunner = std::function<void(std::move_only_function<void()>)>;

// The notes library's start for `start_notes_service`: the service spawned over the folder with a host that sends
// "nomvel:notes-changed" to the web view "main" through `projection` and shows reveals with `file_manager` on
// `run_job`.
NotesLibraryStart desktop_notes_start(std::shared_ptr<ProjectionHost> projection,
                                      std::shared_ptr<FileManagerReveal> file_manager, NotesJobRunner run_job);

// The program's notes at set-up: the service over the application's data folder, its events projected through the
// managed state's web views, its reveals run on the blocking pool, handed to the shell.
void start_program_notes(const platform::host::ManagedState& state, const std::string& app_data_folder,
                         const app::ShellActorHandle& shell);

}  // namespace nomvel::desktop
