/*
 * Connects the notes library to the desktop: changes are projected to the main web view, paths are
 * shown in the file manager, and notes left in the earlier storage are read and deleted through
 * the store. start_program_notes gathers these parts and passes a start function to
 * start_notes_service, which calls it with the data folder. That function spawns the library with
 * the host and wraps the returned port as the service the shell calls. The store answers by
 * callback, and the host turns each callback into a wait with a time limit.
 */
#include "nomvel/desktop/notes_host.hpp"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <variant>

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>

#include "nomvel/app/ports/app_store_port.hpp"
#include "nomvel/app/shell/dispatch_state.hpp"
#include "nomvel/base/one_shot.hpp"
#include "nomvel/desktop/caller_admission.hpp"
#include "nomvel/desktop/event_projection.hpp"
#include "nomvel/desktop/startup.hpp"
#include "nomvel/desktop/store_port.hpp"
#include "nomvel/desktop/work_folder_screening.hpp"
#include "nomvel/notes/notes_service.hpp"
#include "nomvel/platform/host/managed_state.hpp"
#include "nomvel/store/hub/resources.hpp"

namespace nomvel::desktop {

namespace {

// A signed decimal text as the earlier storage wrote its change times; anything else reads as 0.
std::int64_t legacy_note_time(std::string_view text) {
  // digits serves only the check, while text keeps a minus sign, which from_chars reads; a plus
  // sign it does not accept, so that is cut off below. "+15" gives 15 and "-15" gives -15, but
  // "+-15" and "12a" give 0.
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty() || !std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; })) return 0;
  if (text.front() == '+') text.remove_prefix(1);
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Digits alone do not prove that the number fits: "9223372036854775808" is one above the largest
  // value, from_chars reports it out of range, and the result is 0.
  return error == std::errc() && end == text.data() + text.size() ? value : 0;
}

// The answer of one store request, waited for on the calling thread within the host's bound; an answer that comes
// later is discarded by the slot.
template <class T, class Send>
std::optional<T> legacy_notes_answer(platform::Clock& clock, Send send) {
  auto ends = base::make_reply<T>(clock);
  // The callback owns the sender and refers to nothing in this stack frame, so it may still be
  // called after the wait has ended.
  send([sender = std::move(ends.sender)](T answer) mutable { static_cast<void>(sender.send(std::move(answer))); });
  auto answer = ends.receiver.recv_until(clock.now() + kLegacyNotesWait);
  if (!answer) return std::nullopt;
  return std::move(*answer);
}

// The projection, file manager, job runner and both legacy requests may each be empty; the method
// that needs one then does nothing or reports failure. The clock is held by reference and must
// outlive the host.
class DesktopNotesHost final : public notes::NotesHost {
 public:
  DesktopNotesHost(std::shared_ptr<ProjectionHost> projection, std::shared_ptr<FileManagerReveal> file_manager,
                   NotesJobRunner run_job, LegacyNoteRequests legacy, platform::Clock& clock)
      : projection_(std::move(projection)),
        file_manager_(std::move(file_manager)),
        run_job_(std::move(run_job)),
        legacy_(std::move(legacy)),
        clock_(clock) {}

  void notes_changed(core::notes::NoteChanges event) override {
    if (projection_) {
      static_cast<void>(project_notes_changed(*projection_, kMainWebviewLabel, "nomvel:notes-changed", event));
    }
  }
  void reveal(std::string path) override {
    if (!file_manager_ || !run_job_) return;
    // The job owns the path and a share of the file manager, so it does not depend on this host
    // still existing when it runs.
    run_job_([file_manager = file_manager_, path = std::move(path)] {
      static_cast<void>(file_manager->show_selected(std::filesystem::path(path)));
    });
  }
  // Nullopt means the notes could not be read: no request, no answer in time, or a failed one. An
  // empty list means the read worked and found no notes, and callers must keep the two apart.
  // Records with other content are skipped.
  std::optional<std::vector<notes::LegacyNote>> read_legacy_notes(core::ids::ProfileId profile) override {
    if (!legacy_.read) return std::nullopt;
    auto answer = legacy_notes_answer<LegacyNoteResources>(
        clock_, [&](std::move_only_function<void(LegacyNoteResources)> reply) { legacy_.read(profile, std::move(reply)); });
    if (!answer || !*answer) return std::nullopt;
    std::vector<notes::LegacyNote> legacy;
    for (core::resources::ResourceRecord& record : **answer) {
      if (auto note = to_legacy_note(std::move(record))) legacy.push_back(std::move(*note));
    }
    return legacy;
  }
  // False covers a missing request, a refusal and a timeout alike. After a timeout the store may
  // still carry out the deletion, so false does not prove that the earlier notes are still there.
  bool confirm_legacy_notes_imported(core::ids::ProfileId profile, std::vector<std::string> ids) override {
    if (!legacy_.forget) return false;
    return legacy_notes_answer<bool>(clock_, [&](std::move_only_function<void(bool)> reply) {
             legacy_.forget(profile, std::move(ids), std::move(reply));
           }).value_or(false);
  }

 private:
  std::shared_ptr<ProjectionHost> projection_;
  std::shared_ptr<FileManagerReveal> file_manager_;
  NotesJobRunner run_job_;
  LegacyNoteRequests legacy_;
  platform::Clock& clock_;
};

// Adapts the library's port to the interface the shell expects, sharing ownership of the port.
class ShellNotesService final : public app::NotesService {
 public:
  explicit ShellNotesService(std::shared_ptr<notes::NotesPort> port) : port_(std::move(port)) {}
  bool call(core::ids::ProfileId profile, const core::notes::NoteCall& call,
            std::move_only_function<void(core::notes::NoteResponse)>& reply) override {
    // The reply is moved out of the caller's reference, so the caller must not use it after this.
    // The result is true because from here on the port owes the answer.
    port_->call(profile, call, std::move(reply));
    return true;
  }

 private:
  std::shared_ptr<notes::NotesPort> port_;
};

}  // namespace

// The record comes by value so that its strings can be moved out rather than copied. Content of
// another kind gives nullopt, and a change time that does not parse becomes 0 without losing the
// note.
std::optional<notes::LegacyNote> to_legacy_note(core::resources::ResourceRecord record) {
  auto* note = std::get_if<core::resources::content::Note>(&record.draft.content);
  if (note == nullptr) return std::nullopt;
  return notes::LegacyNote{std::move(record.id), std::move(record.draft.title), std::move(note->document),
                           legacy_note_time(record.updated_at), record.draft.pinned, record.trashed};
}

LegacyNoteRequests store_legacy_note_requests(std::shared_ptr<app::AppStorePort> store) {
  // The two requests go to the storage actor itself; a port of another kind (a test's) has no store to ask.
  const auto port = std::dynamic_pointer_cast<StoreClientPort>(std::move(store));
  // Both requests stay empty, so the host reports reading as nullopt and forgetting as false.
  if (!port) return {};
  LegacyNoteRequests requests;
  // Each request shares ownership of the port, which keeps the store client reachable for as long
  // as the requests are kept.
  requests.read = [port](core::ids::ProfileId profile, std::move_only_function<void(LegacyNoteResources)> reply) {
    static_cast<void>(store::read_note_resources(port->client(), profile, std::move(reply)));
  };
  requests.forget = [port](core::ids::ProfileId profile, std::vector<std::string> ids,
                           std::move_only_function<void(bool)> reply) {
    static_cast<void>(store::delete_note_resources(port->client(), profile, std::move(ids), std::move(reply)));
  };
  return requests;
}

std::shared_ptr<notes::NotesHost> desktop_notes_host(std::shared_ptr<ProjectionHost> projection,
                                                     std::shared_ptr<FileManagerReveal> file_manager,
                                                     NotesJobRunner run_job, LegacyNoteRequests legacy,
                                                     platform::Clock& clock) {
  return std::make_shared<DesktopNotesHost>(std::move(projection), std::move(file_manager), std::move(run_job),
                                            std::move(legacy), clock);
}

NotesLibraryStart desktop_notes_start(std::shared_ptr<ProjectionHost> projection,
                                      std::shared_ptr<FileManagerReveal> file_manager, NotesJobRunner run_job,
                                      LegacyNoteRequests legacy) {
  auto host = desktop_notes_host(std::move(projection), std::move(file_manager), std::move(run_job), std::move(legacy));
  // The host is built before the folder is known, and each call of this function uses that same
  // host.
  return [host = std::move(host)](const std::string& folder)
             -> std::expected<std::shared_ptr<app::NotesService>, std::string> {
    auto spawned = notes::spawn_notes_service(folder, host);
    if (!spawned) return std::unexpected(std::move(spawned.error()));
    return std::make_shared<ShellNotesService>(std::move(*spawned));
  };
}

void start_program_notes(const platform::host::ManagedState& state, const std::string& app_data_folder,
                         const app::ShellActorHandle& shell, std::shared_ptr<app::AppStorePort> store) {
  auto file_manager = state.try_state<FileManagerReveal>();
  // start_notes_service runs both the start and the send before it returns, so the send function
  // may hold the shell handle by reference. A file manager registered in the managed state is
  // preferred to the desktop's own.
  start_notes_service(
      desktop_notes_start(std::make_shared<ManagedStateProjectionHost>(state),
                          file_manager ? std::move(file_manager) : desktop_file_manager_reveal(),
                          [](std::move_only_function<void()> job) { asio::post(process_blocking_pool(), std::move(job)); },
                          store_legacy_note_requests(std::move(store))),
      app_data_folder,
      [&shell](app::ShellMessage message) { return app::try_send_to_shell_actor(shell, std::move(message)); });
}

}  // namespace nomvel::desktop
