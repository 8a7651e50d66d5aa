/*
 * Answers list, search, link and backlink calls from the index connection. A list call with search
 * words pages by offset, and one without pages by the pin, time and id of the last row shown. Both
 * ask for one row more than the limit, and that row serves only to tell whether a next cursor is
 * due. A malformed cursor is answered with an ordinary Invalid response, while an index error
 * fails the call.
 */
#include "note_queries.hpp"

#include <limits>

#include "nomvel/core/ulid.hpp"
#include "nomvel/core/utf8.hpp"
#include "nomvel/notes/markdown.hpp"
#include "query_sql.hpp"

namespace nomvel::notes {

namespace response = core::notes::response;

namespace {

using core::notes::NoteError;

std::unexpected<NoteCallFailure> query_failed(const store::StoreError& error) { return note_index_failed(error); }
core::notes::NoteResponse invalid_cursor() { return response::Error{NoteError::Invalid}; }

// An optional sign and one or more decimal digits within a signed 64-bit value.
std::optional<std::int64_t> cursor_integer(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // A lone sign leaves nothing here and is refused like an empty text.
  if (text.empty() || !std::ranges::all_of(text, core::utf8::is_ascii_digit)) return std::nullopt;
  // Accumulated negatively so that the smallest value fits too.
  std::int64_t value = 0;
  for (char c : text) {
    const int digit = c - '0';
    // Checks before multiplying, since signed overflow is undefined. The division truncates toward
    // zero: at -922337203685477580 a further 8 passes and gives exactly the minimum, while a 9
    // makes the bound -922337203685477579 and is refused.
    if (value < (std::numeric_limits<std::int64_t>::min() + digit) / 10) return std::nullopt;
    value = value * 10 - digit;
  }
  if (!negative) {
    // The minimum has no positive counterpart, so it is accepted only with a minus sign.
    if (value == std::numeric_limits<std::int64_t>::min()) return std::nullopt;
    value = -value;
  }
  return value;
}

std::vector<core::notes::NoteSummary> summaries_of(const std::vector<NoteRow>& rows, std::size_t limit) {
  std::vector<core::notes::NoteSummary> items;
  for (std::size_t i = 0; i < rows.size() && i < limit; ++i) items.push_back(note_summary_of(rows[i]));
  return items;
}

NoteCallResult search_notes(NotesIndexPlace place, const core::notes::NoteQuery& query, const std::string& match) {
  std::int64_t offset = 0;
  if (query.after) {
    // The "s:" mark keeps a cursor of the plain listing, which starts with a number, from being
    // read as an offset.
    if (!query.after->starts_with("s:")) return invalid_cursor();
    const auto value = cursor_integer(std::string_view(*query.after).substr(2));
    if (!value || *value < 0 || *value > kNoteSearchMaxOffset) return invalid_cursor();
    offset = *value;
  }
  const std::string sql = "SELECT " + joined_note_columns() + std::string(kNoteSearchTail);
  const store::Param params[] = {match, query.trashed ? 1 : 0, static_cast<std::int64_t>(query.limit) + 1, offset};
  auto rows = cached_note_rows(place.connection, sql, params);
  if (!rows) return query_failed(rows.error());
  response::Page page{summaries_of(*rows, query.limit), std::nullopt};
  // With offset 40 and limit 20, a 21st row gives "s:60"; 20 rows or fewer end the search without
  // a cursor.
  if (rows->size() > query.limit) page.next = "s:" + std::to_string(offset + query.limit);
  return page;
}

NoteCallResult page_notes(NotesIndexPlace place, const core::notes::NoteQuery& query) {
  // Start values for a first page, so that it runs the same SQL as later ones. A pin in a cursor
  // is 0 or 1, so 2 lies above both, and no time exceeds the maximum.
  std::int64_t pinned = 2;
  std::int64_t modified = std::numeric_limits<std::int64_t>::max();
  std::string id;
  if (query.after) {
    const std::string_view after = *query.after;
    const std::size_t first = after.find(':');
    if (first == std::string_view::npos) return invalid_cursor();
    const std::size_t second = after.find(':', first + 1);
    if (second == std::string_view::npos) return invalid_cursor();
    const auto pin = cursor_integer(after.substr(0, first));
    const auto time = cursor_integer(after.substr(first + 1, second - first - 1));
    const std::string_view last = after.substr(second + 1);
    // All three parts must hold, as they are bound straight into the query as its starting point.
    // The time may be negative; the id must be in canonical form.
    if (!pin || (*pin != 0 && *pin != 1) || !time || !core::is_canonical_id_text(last)) return invalid_cursor();
    pinned = *pin;
    modified = *time;
    id = std::string(last);
  }
  static const std::string sql = "SELECT " + std::string(kNoteRowColumns) + std::string(kNoteListingTail);
  const store::Param params[] = {query.trashed ? 1 : 0, pinned, modified, id,
                                 static_cast<std::int64_t>(query.limit) + 1};
  auto rows = cached_note_rows(place.connection, sql, params);
  if (!rows) return query_failed(rows.error());
  response::Page page{summaries_of(*rows, query.limit), std::nullopt};
  if (rows->size() > query.limit) {
    const NoteRow& kept = (*rows)[query.limit - 1];
    // Built from the last row shown, not from the extra one, which the caller has not seen yet.
    // The order pin, time, id must match the parsing above.
    page.next = std::string(kept.pinned ? "1" : "0") + ":" + std::to_string(kept.modified) + ":" + kept.id;
  }
  return page;
}

}  // namespace

// Writes each word as a quoted string with a star, so that signs and operators in it are plain
// text and its beginning is enough to match. The input foo b"r becomes "foo"* "b""r"*. Words past
// kNoteSearchMaxWords are ignored, and a blank search gives an empty text, which list_notes takes
// as a plain listing.
std::string note_match_text(std::string_view search) {
  std::string match;
  std::size_t words = 0;
  std::size_t pos = 0;
  while (pos < search.size() && words < kNoteSearchMaxWords) {
    // Decodes on a copy of the position, so that the first character of a word is still there for
    // the inner loop.
    std::size_t next = pos;
    const auto c = core::utf8::next(search, next);
    if (c && core::utf8::is_white_space(*c)) {
      pos = next;
      continue;
    }
    std::string word;
    while (pos < search.size()) {
      next = pos;
      const auto w = core::utf8::next(search, next);
      if (w && core::utf8::is_white_space(*w)) break;
      // An undecodable byte is kept as part of the word, and stepping over exactly one byte keeps
      // the loop moving.
      if (!w) next = pos + 1;
      for (std::size_t i = pos; i < next; ++i) {
        if (search[i] == '"') word.push_back('"');
        word.push_back(search[i]);
      }
      pos = next;
    }
    if (!match.empty()) match.push_back(' ');
    match += "\"" + word + "\"*";
    ++words;
  }
  return match;
}

NoteCallResult list_notes(NotesIndexPlace place, const core::notes::call::List& call) {
  const std::string match = note_match_text(call.query.search);
  if (!match.empty()) return search_notes(place, call.query, match);
  return page_notes(place, call.query);
}

NoteCallResult resolve_notes(NotesIndexPlace place, const core::notes::call::Resolve& call) {
  response::Targets targets;
  for (const std::string& target : call.targets) {
    const std::string key = link_key(target);
    std::optional<core::notes::NoteSummary> note;
    // A target without a key skips the lookup but still gets an item, so the answer has one item
    // per target, in the order asked and with duplicates kept.
    if (!key.empty()) {
      auto row = note_for_link_key(place.connection, key);
      if (!row) return query_failed(row.error());
      if (*row) note = note_summary_of(**row);
    }
    targets.items.push_back({target, std::move(note)});
  }
  return targets;
}

NoteCallResult note_backlinks(NotesIndexPlace place, const core::notes::call::Backlinks& call) {
  auto statement = place.connection.prepare_cached("SELECT stem_key,title_key FROM notes WHERE id=?1 AND trashed_at IS NULL");
  if (!statement) return query_failed(statement.error());
  auto keys = store::query_one_row(*statement, {call.id}, [](const store::Row& r) -> store::StoreResult<std::pair<std::string, std::string>> {
    auto stem = r.read_text(0);
    if (!stem) return std::unexpected(stem.error());
    auto title = r.read_text(1);
    if (!title) return std::unexpected(title.error());
    return std::pair{std::move(*stem), std::move(*title)};
  });
  if (!keys) {
    // An unknown or trashed note has no row here and gets an empty page, not a failure.
    if (keys.error().kind() == store::StoreError::Kind::NoRow) return response::Page{};
    return query_failed(keys.error());
  }
  // A key counts only if looking it up finds this very note. Another note may share the stem or
  // title and win the lookup, and links with that key then lead there.
  auto leads_here = [&](const std::string& key) -> store::StoreResult<bool> {
    auto row = note_for_link_key(place.connection, key);
    if (!row) return std::unexpected(row.error());
    return *row && (*row)->id == call.id;
  };
  const auto& [stem_key, title_key] = *keys;
  auto stem_counts = leads_here(stem_key);
  if (!stem_counts) return query_failed(stem_counts.error());
  store::StoreResult<bool> title_counts = false;
  // With equal keys the stem lookup has already answered; leaving this false keeps the same key
  // from being bound twice.
  if (title_key != stem_key) title_counts = leads_here(title_key);
  if (!title_counts) return query_failed(title_counts.error());
  if (!*stem_counts && !*title_counts) return response::Page{};
  const std::string sql = "SELECT " + joined_note_columns() + std::string(kNoteBacklinksTail);
  const store::Param params[] = {call.id, *stem_counts ? store::Param(stem_key) : store::Param(),
                                 *title_counts ? store::Param(title_key) : store::Param(), kBacklinksMax};
  auto rows = cached_note_rows(place.connection, sql, params);
  if (!rows) return query_failed(rows.error());
  // Backlinks have no further pages: the result ends at kBacklinksMax rows without a cursor.
  return response::Page{summaries_of(*rows, static_cast<std::size_t>(kBacklinksMax)), std::nullopt};
}

}  // namespace nomvel::notes
