#pragma once
// The desktop's side of the notes service: the host it lends the service (change events into the main web view,
// reveals in the system file manager) and the service wrapped for the browser shell, which takes every call.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/app/actor/handle.hpp"
#include "nomvel/core/ids.hpp"
#include "nomvel/core/resource_answers.hpp"
#include "nomvel/desktop/notes_service_start.hpp"
#include "nomvel/notes/notes_service.hpp"
#include "nomvel/platform/clock.hpp"

namespace nomvel::platform::host {
class ManagedState;
}
namespace nomvel::app {
class AppStorePort;
}

namespace nomvel::desktop {

class ProjectionHost;
class FileManagerReveal;

// Runs a job off the service thread without waiting for it: the file manager's bus call may take seconds, and the
// one service thread serves every profile.
using NotesJobRunner = std::function<void(std::move_only_function<void()>)>;

// How long the host waits, on the service thread, for each of the store's two answers about legacy notes.
inline constexpr std::chrono::seconds kLegacyNotesWait{10};

using LegacyNoteResources = std::optional<std::vector<core::resources::ResourceRecord>>;

// The store's two requests about the notes an earlier version kept as note resources of a profile's database. Each
// calls its reply exactly once, at once with nothing (or false) when the request could not be queued.
struct LegacyNoteRequests {
  std::function<void(core::ids::ProfileId, std::move_only_function<void(LegacyNoteResources)>)> read;
  std::function<void(core::ids::ProfileId, std::vector<std::string>, std::move_only_function<void(bool)>)> forget;
};

// The requests over the program's store; none that answer anything when the port is not the program's store.
LegacyNoteRequests store_legacy_note_requests(std::shared_ptr<app::AppStorePort> store);

// A note resource as a legacy note; nothing for a resource of another kind. Its "updated_at" text reads as a signed
// decimal number (an optional sign, then digits), and as 0 when it is anything else or out of range.
std::optional<notes::LegacyNote> to_legacy_note(core::resources::ResourceRecord record);

// The host the desktop lends the notes service: change events sent as "nomvel:notes-changed" to the web view "main"
// through `projection`, reveals shown with `file_manager` on `run_job`, the legacy notes read and forgotten through
// `legacy`, each wait measured on `clock`.
std::shared_ptr<notes::NotesHost> desktop_notes_host(std::shared_ptr<ProjectionHost> projection,
                                                     std::shared_ptr<FileManagerReveal> file_manager,
                                                     NotesJobRunner run_job, LegacyNoteRequests legacy = {},
                                                     platform::Clock& clock = platform::real_clock());

// The notes library's start for `start_notes_service`: the service spawned over the folder with that host.
NotesLibraryStart desktop_notes_start(std::shared_ptr<ProjectionHost> projection,
                                      std::shared_ptr<FileManagerReveal> file_manager, NotesJobRunner run_job,
                                      LegacyNoteRequests legacy = {});

// The program's notes at set-up: the service over the application's data folder, its events projected through the
// managed state's web views, its reveals run on the blocking pool, its legacy notes asked of `store`, handed to the
// shell.
void start_program_notes(const platform::host::ManagedState& state, const std::string& app_data_folder,
                         const app::ShellActorHandle& shell, std::shared_ptr<app::AppStorePort> store = nullptr);

}  // namespace nomvel::desktop
