#pragma once
// What the notes library answers a note call with, and the notice of notes that changed on disk. A note is named by
// its identifier text and versioned by "revision", a hash of its bytes on disk. Every key is written, optional ones
// as null; unknown keys are skipped on reading.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "nomvel/json/json.hpp"

namespace nomvel::core::notes {

struct NoteSummary {
  std::string id;
  std::string revision;
  std::string title;
  std::string preview;  // the plain text after the title, on one line
  bool pinned = false;
  bool trashed = false;
  bool editable = false;  // false for a file too large or not UTF-8: never rewritten from a partial view
  std::int64_t created_at = 0;   // Unix milliseconds, carried as decimal text
  std::int64_t modified_at = 0;  // the same
  std::string path;              // folder-relative with "/", for display only
  friend bool operator==(const NoteSummary&, const NoteSummary&) = default;
};

struct NoteRecord {
  NoteSummary summary;
  std::string markdown;
  friend bool operator==(const NoteRecord&, const NoteRecord&) = default;
};

// What a `[[target]]` link text leads to now; no note when it leads nowhere.
struct NoteTarget {
  std::string target;
  std::optional<NoteSummary> note;
  friend bool operator==(const NoteTarget&, const NoteTarget&) = default;
};

// A write answered with OutcomeUnknown may be replayed: the same write then succeeds without a second change.
enum class NoteError : std::uint8_t { Invalid, NotFound, Capacity, TooLarge, ReadOnly, Unavailable, OutcomeUnknown };

namespace response {
struct Done {
  friend bool operator==(const Done&, const Done&) = default;
};
struct Page {
  std::vector<NoteSummary> items;
  std::optional<std::string> next;  // none on the last page
  friend bool operator==(const Page&, const Page&) = default;
};
struct Record {
  NoteRecord record;
  friend bool operator==(const Record&, const Record&) = default;
};
struct Applied {
  std::string request_id;
  NoteSummary summary;  // the note as written
  friend bool operator==(const Applied&, const Applied&) = default;
};
// The file changed since the write's base revision; nothing was written. `current` is the note as it stands.
struct Conflict {
  NoteRecord current;
  friend bool operator==(const Conflict&, const Conflict&) = default;
};
struct Targets {
  std::vector<NoteTarget> items;
  friend bool operator==(const Targets&, const Targets&) = default;
};
struct Error {
  NoteError error = NoteError::Invalid;
  friend bool operator==(const Error&, const Error&) = default;
};
}  // namespace response

using NoteResponse = std::variant<response::Done, response::Page, response::Record, response::Applied,
                                  response::Conflict, response::Targets, response::Error>;

struct NoteReply {
  std::optional<std::string> profile;  // the profile whose notes answered
  NoteResponse response;
  friend bool operator==(const NoteReply&, const NoteReply&) = default;
};

// A note that changed, with the revision it now has on disk; none when it no longer exists.
struct ChangedNote {
  std::string id;
  std::optional<std::string> revision;
  friend bool operator==(const ChangedNote&, const ChangedNote&) = default;
};

// Notes that changed on disk, by this browser or anything else.
struct NoteChanges {
  std::string profile;
  std::vector<ChangedNote> notes;
  bool reset = false;               // the listing itself may have changed beyond the named notes
  std::vector<std::string> links;   // link keys that may now lead to a different note
  friend bool operator==(const NoteChanges&, const NoteChanges&) = default;
};

NOMVEL_JSON_TYPE(NoteSummary);
NOMVEL_JSON_TYPE(NoteRecord);
NOMVEL_JSON_TYPE(NoteTarget);
NOMVEL_JSON_TYPE(NoteError);
NOMVEL_JSON_TYPE(NoteReply);
NOMVEL_JSON_TYPE(ChangedNote);
NOMVEL_JSON_TYPE(NoteChanges);
namespace response {
// Beside the alternatives, where lookup through the union's type finds it.
NOMVEL_JSON_TYPE(NoteResponse);
}  // namespace response

}  // namespace nomvel::core::notes
