#pragma once
// The notes service: one thread that owns every profile's open library, fed through a bounded channel. Callers
// never wait on it; a call that cannot be queued is answered at once on the caller's thread, and every queued call
// is answered exactly once on the service thread, after the change event it caused has gone to the host.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/core/ids.hpp"
#include "nomvel/core/note_records.hpp"
#include "nomvel/core/notes.hpp"
#include "nomvel/notes/note_scan.hpp"
#include "nomvel/platform/clock.hpp"

namespace nomvel::store {
class Connection;
}

namespace nomvel::notes {

inline constexpr std::size_t kNotesChannelCapacity = 64;
inline constexpr std::size_t kPendingReleasesMax = 64;
inline constexpr std::string_view kNotesThreadName = "nomvel-notes";
inline constexpr std::string_view kNotesIndexFailed = "notes index failed";

using NoteResponseReply = std::move_only_function<void(core::notes::NoteResponse)>;

// One note an earlier version kept in the profile's database, as the host hands it over for the one-time import.
struct LegacyNote {
  std::string id;
  std::string title;
  core::resources::NoteDocument document;
  std::int64_t updated_at = 0;
  bool pinned = false;
  bool trashed = false;
  friend bool operator==(const LegacyNote&, const LegacyNote&) = default;
};
using ReleaseDone = std::move_only_function<void()>;

// What the desktop lends the service; called on the service thread.
class NotesHost {
 public:
  virtual ~NotesHost() = default;
  // Hands a change event on to the front-end.
  virtual void notes_changed(core::notes::NoteChanges event) = 0;
  // Shows a file selected in its folder, or a folder itself, in the system file manager; never waits for it.
  virtual void reveal(std::string path) = 0;
  // The profile's notes of the earlier storage; none when it did not answer in time. Blocks the service thread.
  virtual std::optional<std::vector<LegacyNote>> read_legacy_notes(core::ids::ProfileId profile) {
    static_cast<void>(profile);
    return std::nullopt;
  }
  // Asks the earlier storage to forget the imported notes; true only when it answered in time that it did.
  virtual bool confirm_legacy_notes_imported(core::ids::ProfileId profile, std::vector<std::string> ids) {
    static_cast<void>(profile);
    static_cast<void>(ids);
    return false;
  }
};

// The service as the rest of the program holds it.
class NotesPort {
 public:
  virtual ~NotesPort() = default;
  // Never blocks; `reply` runs exactly once unless the service stops with the call still queued.
  virtual void call(core::ids::ProfileId profile, core::notes::NoteCall call, NoteResponseReply reply) = 0;
  // Closes the profile's library for the rest of the run, then runs `done`; false (and `done` dropped unrun) when
  // too many releases are already waiting.
  virtual bool release_profile(core::ids::ProfileId profile, ReleaseDone done) = 0;
};

class NotesService final : public NotesPort {
 public:
  struct Shared;
  explicit NotesService(std::unique_ptr<Shared> shared);
  // Sends Stop, waiting for room if need be, and joins: the calls queued before it are answered first.
  ~NotesService() override;
  NotesService(const NotesService&) = delete;
  NotesService& operator=(const NotesService&) = delete;

  void call(core::ids::ProfileId profile, core::notes::NoteCall call, NoteResponseReply reply) override;
  bool release_profile(core::ids::ProfileId profile, ReleaseDone done) override;

 private:
  std::unique_ptr<Shared> shared_;
};

// Starts the service thread over the application's data folder `root`; the thread start's error text otherwise.
// `clock` dates the calls (its wall clock) and times the watch batches (its monotonic clock).
std::expected<std::shared_ptr<NotesService>, std::string> spawn_notes_service(
    std::string root, std::shared_ptr<NotesHost> host, platform::Clock& clock = platform::real_clock());

// Sends the host one change event for what changed, with each note's revision as the index has it now; nothing
// when nothing changed.
void emit_note_changes(NotesHost& host, store::Connection& connection, std::string_view profile,
                       const NoteChangeSet& changes);

}  // namespace nomvel::notes
