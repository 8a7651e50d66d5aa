#pragma once
// The task and note lookups: a reference of a few words becomes the one best matching task or note of a profile.
// Each asks the shell for candidates once per distinct word prefix and picks by fixed rules. Nothing is reported:
// a refused request, a closed slot or a reply of another kind or profile only leaves fewer candidates.
//
// The shell's task listing is a resource call of the profile and its note listing a note call of it, each with the
// query as it is; the reply is the JSON of the resource or note reply, which names its profile.

#include <optional>
#include <string>
#include <string_view>

#include "nomvel/app/actor/handle.hpp"
#include "nomvel/app/actor/requests.hpp"
#include "nomvel/base/one_shot.hpp"
#include "nomvel/core/ids.hpp"
#include "nomvel/core/notes.hpp"
#include "nomvel/core/resources.hpp"
#include "nomvel/platform/clock.hpp"

namespace nomvel::app {

// Kind 19; a refused request's slot is closed at once.
base::ReplyReceiver<ShellBytes> request_task_listing(const ShellActorHandle& handle, core::ids::ProfileId profile,
                                                     const core::resources::TaskQuery& query);
// Kind 42, under the same rule.
base::ReplyReceiver<ShellBytes> request_note_listing(const ShellActorHandle& handle, core::ids::ProfileId profile,
                                                     const core::notes::NoteQuery& query);
// Kind 42 in its read form: one note by its identifier.
base::ReplyReceiver<ShellBytes> request_note_read(const ShellActorHandle& handle, core::ids::ProfileId profile,
                                                  std::string id);

}  // namespace nomvel::app

namespace nomvel::app::lookup {

inline constexpr std::uint16_t kLookupCandidatesMax = 50;

struct TaskLookupResult {
  std::string id;
  std::string title;
  // Absent when the task has no date or its date does not parse.
  std::optional<std::string> due_label;
  friend bool operator==(const TaskLookupResult&, const TaskLookupResult&) = default;
};

struct NoteLookupResult {
  std::string id;
  std::string title;
  friend bool operator==(const NoteLookupResult&, const NoteLookupResult&) = default;
};

// Wait until `deadline` on the handle's clock at most; a lookup that runs out of time yields nothing. Today's date
// is read once, at the start, from the handle's clock.
std::optional<TaskLookupResult> look_up_task(std::string_view reference, core::ids::ProfileId profile,
                                             const ShellActorHandle& handle, platform::Clock::time_point deadline);
std::optional<NoteLookupResult> look_up_note(std::string_view reference, core::ids::ProfileId profile,
                                             const ShellActorHandle& handle, platform::Clock::time_point deadline);

}  // namespace nomvel::app::lookup
