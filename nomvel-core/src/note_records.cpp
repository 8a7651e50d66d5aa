/*
 * Gives the JSON form of what the notes module reports: note records, link targets, errors,
 * replies and change notices. Each body builds its declaration on the first call, keeps it in a
 * function-local static and returns that same declaration afterwards. A reply nests a response,
 * which is one of several variants told apart by its `kind` key; change notices stand outside that
 * nesting. Every record and every variant with fields skips keys it does not declare, so a reader
 * keeps working when a message carries more than it knows.
 */
#include "nomvel/core/note_records.hpp"

#include "nomvel/json/declare.hpp"
#include "module_paths.hpp"

namespace nomvel::core::notes {

namespace {
}  // namespace

// Every key is required, so a summary that lacks one fails to read instead of leaving a member at
// its default. The two timestamps go out as text: 1700000000000 is written as "1700000000000" in
// quotes, and a client has to parse it rather than expect a number.
NOMVEL_JSON_TYPE(NoteSummary) {
  using S = NoteSummary;
  static const auto& decl =
      json::record<S>(modules::kNotes, "NoteSummary")
          .field("id", &S::id, json::required)
          .field("revision", &S::revision, json::required,
                 " Content hash of the bytes on disk. Stable across restarts and index\n rebuilds, so a writer can "
                 "prove which version it edited.")
          .field("title", &S::title, json::required)
          .field("preview", &S::preview, json::required, " Plain text after the title, collapsed to one line.")
          .field("pinned", &S::pinned, json::required)
          .field("trashed", &S::trashed, json::required)
          .field("editable", &S::editable, json::required,
                 " False when the file is too large or not UTF-8. It is listed and\n readable elsewhere but never "
                 "rewritten from a partial view.")
          .decimal_text_field("created_at", &S::created_at, json::required,
                              " Milliseconds since the Unix epoch, as decimal strings.")
          .decimal_text_field("modified_at", &S::modified_at, json::required)
          .field("path", &S::path, json::required, " Folder-relative path with `/` separators, for display only.")
          .ignore_unknown_keys()
          .build();
  return decl;
}

// Both keys are required, so a note without any text is sent with an empty `markdown` string, not
// with the key left out.
NOMVEL_JSON_TYPE(NoteRecord) {
  static const auto& decl = json::record<NoteRecord>(modules::kNotes, "NoteRecord")
                                .field("summary", &NoteRecord::summary, json::required)
                                .field("markdown", &NoteRecord::markdown, json::required)
                                .ignore_unknown_keys()
                                .build();
  return decl;
}

// A target that leads to no note keeps its `target` key and gets a null `note`, so the answer can
// still be matched to the text that was asked about.
NOMVEL_JSON_TYPE(NoteTarget) {
  static const auto& decl =
      json::record<NoteTarget>(modules::kNotes, "NoteTarget", " What a `[[target]]` in a note currently points at.")
          .field("target", &NoteTarget::target, json::required)
          .field("note", &NoteTarget::note, json::null_when_none)
          .ignore_unknown_keys()
          .build();
  return decl;
}

// The names go through the snake case rule, so E::OutcomeUnknown travels as "outcome_unknown" and
// E::ReadOnly as "read_only". Renaming an entry here changes the text clients compare against, and
// a new enumerator needs its own value line to get a JSON form.
NOMVEL_JSON_TYPE(NoteError) {
  using E = NoteError;
  static const auto& decl = json::enumeration<E>(modules::kNotes, "NoteError")
                                .rename_all(json::Rename::SnakeCase)
                                .value(E::Invalid, "Invalid")
                                .value(E::NotFound, "NotFound")
                                .value(E::Capacity, "Capacity")
                                .value(E::TooLarge, "TooLarge")
                                .value(E::ReadOnly, "ReadOnly")
                                .value(E::Unavailable, "Unavailable")
                                .value(E::OutcomeUnknown, "OutcomeUnknown")
                                .build();
  return decl;
}

namespace response {

// The tag sits in the same object as the variant's own fields: Done is {"kind":"done"}, and an
// Error holding NotFound is {"kind":"error","error":"not_found"}. No variant may therefore declare
// a field called `kind`. Page writes `next` as null when it is absent, so the key is there on the
// last page too.
NOMVEL_JSON_TYPE(NoteResponse) {
  static const auto& decl =
      json::tagged_union<NoteResponse>(modules::kNotes, "NoteResponse", {}, json::Tagging::internal("kind"))
          .rename_all(json::Rename::SnakeCase)
          .unit<Done>("Done")
          .variant<Page>("Page", {},
                         json::fields<Page>()
                             .field("items", &Page::items, json::required)
                             .field("next", &Page::next, json::null_when_none)
                             .ignore_unknown_keys())
          .variant<Record>("Record", {},
                           json::fields<Record>().field("record", &Record::record, json::required).ignore_unknown_keys())
          .variant<Applied>("Applied", {},
                            json::fields<Applied>()
                                .field("request_id", &Applied::request_id, json::required)
                                .field("summary", &Applied::summary, json::required)
                                .ignore_unknown_keys())
          .variant<Conflict>(
              "Conflict", " The file changed since `base_revision`; nothing was written.",
              json::fields<Conflict>().field("current", &Conflict::current, json::required).ignore_unknown_keys())
          .variant<Targets>(
              "Targets", {},
              json::fields<Targets>().field("items", &Targets::items, json::required).ignore_unknown_keys())
          .variant<Error>("Error", {},
                          json::fields<Error>().field("error", &Error::error, json::required).ignore_unknown_keys())
          .build();
  return decl;
}

}  // namespace response

// `profile` may be absent and is then written as null, while `response` must be there even when it
// is only the unit variant Done.
NOMVEL_JSON_TYPE(NoteReply) {
  static const auto& decl = json::record<NoteReply>(modules::kNotes, "NoteReply")
                                .field("profile", &NoteReply::profile, json::null_when_none)
                                .field("response", &NoteReply::response, json::required)
                                .ignore_unknown_keys()
                                .build();
  return decl;
}

// A null `revision` is a statement of its own here, so a reader has to test for it before
// comparing the value with a revision it holds.
NOMVEL_JSON_TYPE(ChangedNote) {
  static const auto& decl =
      json::record<ChangedNote>(modules::kNotes, "ChangedNote",
                                " A note that changed, and the revision it now has on disk, or `None` when\n it no "
                                "longer exists.")
          .field("id", &ChangedNote::id, json::required)
          .field("revision", &ChangedNote::revision, json::null_when_none)
          .ignore_unknown_keys()
          .build();
  return decl;
}

// Unlike a reply, a change notice must name its profile. A notice with nothing to report under
// `notes` or `links` still has to carry the key, since none of the four may be missing.
NOMVEL_JSON_TYPE(NoteChanges) {
  static const auto& decl =
      json::record<NoteChanges>(modules::kNotes, "NoteChanges",
                                " Notes that changed on disk, by this browser or anything else. `reset`\n means the "
                                "listing itself may have changed beyond the named notes.")
          .field("profile", &NoteChanges::profile, json::required)
          .field("notes", &NoteChanges::notes, json::required)
          .field("reset", &NoteChanges::reset, json::required)
          .field("links", &NoteChanges::links, json::required,
                 " Link keys that may now lead to a different note, because a note's\n title or file name changed "
                 "from or to them. A retitled note is news\n for its links, not for the listing.")
          .ignore_unknown_keys()
          .build();
  return decl;
}

}  // namespace nomvel::core::notes
