/*
 * Turns the shell's JSON replies about notes, a single note, tasks and open tabs into the
 * structures the personal tools work with. Each reader returns nothing when the reply cannot be
 * read. The notes and tasks readers also give the profile the reply names, for the caller to
 * compare, and leave the content empty when the reply is of another kind.
 */
#include "nomvel/app/work_personal/personal_shell_reads.hpp"

#include <nlohmann/json.hpp>

#include <utility>

#include "nomvel/core/note_records.hpp"
#include "nomvel/core/ulid.hpp"
#include "nomvel/json/json.hpp"

namespace nomvel::app::work_personal {

namespace {

namespace notes = core::notes;

// The profile the answer names; an answer naming none, or no identifier, counts as the empty identifier, which is
// never a profile of a Work.
template <class Reply>
core::ids::ProfileId personal_reads_answered_for(const Reply& reply) {
  const auto named = reply.profile ? core::parse_canonical_ulid(*reply.profile) : std::nullopt;
  return core::ids::ProfileId(named.value_or(core::Ulid{}));
}

}  // namespace

std::optional<PersonalNotesHeard> personal_notes_of(std::string_view reply) {
  auto read = json::read<notes::NoteReply>(reply, json::persisted);
  if (!read) return std::nullopt;
  PersonalNotesHeard heard{personal_reads_answered_for(*read), std::nullopt};
  if (auto* page = std::get_if<notes::response::Page>(&read->response)) {
    std::vector<PersonalNoteFound> found;
    for (auto& note : page->items) {
      // A trashed note is no note the person keeps.
      if (note.trashed) continue;
      // The change time becomes text here, the form personal_changed_text later parses back into a
      // date.
      found.push_back({std::move(note.id), std::move(note.title), std::to_string(note.modified_at),
                       std::move(note.preview)});
    }
    // Set even when all notes were trashed, so a page without usable notes differs from a reply
    // that was no page.
    heard.notes = std::move(found);
  }
  return heard;
}

std::optional<PersonalNoteHeard> personal_note_of(std::string_view reply) {
  auto read = json::read<notes::NoteReply>(reply, json::persisted);
  if (!read) return std::nullopt;
  PersonalNoteHeard heard{personal_reads_answered_for(*read), std::nullopt};
  if (auto* record = std::get_if<notes::response::Record>(&read->response)) {
    auto& summary = record->record.summary;
    // Unlike the search, a trashed note is kept and marked with flag 1; personal_read_note turns
    // it away.
    heard.note = PersonalNoteRead{std::move(summary.id), std::move(summary.title), std::to_string(summary.modified_at),
                                  std::move(record->record.markdown),
                                  static_cast<std::uint8_t>(summary.trashed ? 1 : 0)};
  }
  return heard;
}

std::optional<PersonalTasksHeard> personal_tasks_of(std::string_view reply) {
  auto read = json::read<core::resources::ResourceReply>(reply, json::persisted);
  if (!read) return std::nullopt;
  PersonalTasksHeard heard{personal_reads_answered_for(*read), std::nullopt};
  // Closed tasks stay on the page; the caller filters them.
  if (auto* page = std::get_if<core::resources::response::TaskPage>(&read->response)) heard.page = std::move(*page);
  return heard;
}

std::optional<std::vector<PersonalTab>> personal_tabs_of(std::string_view reply) {
  // With exceptions off, malformed text gives a discarded value. That is no array, so the check
  // below covers bad JSON as well.
  const auto document = nlohmann::json::parse(reply, nullptr, false);
  if (!document.is_array()) return std::nullopt;
  std::vector<PersonalTab> tabs;
  for (const auto& entry : document) {
    if (!entry.is_object()) return std::nullopt;
    const auto title = entry.find("title");
    // One entry without a text title voids the whole reply, not just that tab.
    if (title == entry.end() || !title->is_string()) return std::nullopt;
    PersonalTab tab{title->get<std::string>(), std::nullopt};
    // A missing or non-text address is tolerated: url stays empty, and personal_list_tabs skips
    // the tab.
    if (const auto address = entry.find("address"); address != entry.end() && address->is_string()) {
      tab.url = address->get<std::string>();
    }
    tabs.push_back(std::move(tab));
  }
  return tabs;
}

}  // namespace nomvel::app::work_personal

namespace nomvel::app::work_personal {
// Explicit instantiation: the members for asio::steady_timer are compiled in this translation
// unit.
template class ShellPersonalReads<asio::steady_timer>;
}  // namespace nomvel::app::work_personal
