// Change reports of bookmark commands, read from the entry before and after the command.
#include "hub/hub_requests.hpp"
#include "nomvel/store/bookmark_changes.hpp"
#include "nomvel/store/queries.hpp"

namespace nomvel::store {

namespace bookmark_changes {

namespace command = bookmark_command;
namespace reply = bookmark_reply;

// The entry a command names when its report compares the entry before and after.
std::optional<std::int64_t> compared_entry(const BookmarkCommand& c) {
  if (const auto* k = std::get_if<command::Rename>(&c)) return k->id;
  if (const auto* k = std::get_if<command::Move>(&c)) return k->id;
  if (const auto* k = std::get_if<command::Remove>(&c)) return k->id;
  if (const auto* k = std::get_if<command::Edit>(&c)) return k->id;
  if (const auto* k = std::get_if<command::Place>(&c)) return k->id;
  if (const auto* k = std::get_if<command::RemoveFolder>(&c)) return k->id;
  // The kinds that add or import have no earlier entry to compare, so their reports come from the
  // answer itself. Commands that just read also end here and report no change.
  return std::nullopt;
}

// The entry, or nothing when it is missing or cannot be read.
std::optional<BookmarkEntry> entry_or_none(Connection* connection, std::int64_t id) {
  if (connection == nullptr) return std::nullopt;
  auto entry = read_bookmark_entry(*connection, id);
  return entry ? *entry : std::nullopt;
}

BookmarkChange change_of(BookmarkChangeKind kind, std::optional<BookmarkEntry> entry) {
  return BookmarkChange{kind, std::move(entry), std::nullopt, 0};
}

// Place is compared before content, so an entry that changed both its place and its title is
// reported as moved. An entry that stood at index 2 under folder 4 and now stands at index 0 gives
// `moved` with the new entry, old parent 4 and old index 2. If place, title and URL are all equal,
// as after a rename to the same title, the change is empty.
BookmarkChange compare_with_before(Connection* connection, const BookmarkEntry& before) {
  std::optional<BookmarkEntry> after = entry_or_none(connection, before.id);
  if (!after) return change_of(BookmarkChangeKind::removed, before);
  if (after->parent_id == before.parent_id && after->index == before.index) {
    if (after->title == before.title && after->url == before.url) return {};
    return change_of(BookmarkChangeKind::edited, std::move(after));
  }
  return BookmarkChange{BookmarkChangeKind::moved, std::move(after), before.parent_id, before.index};
}

BookmarkChange report(Connection* connection, const BookmarkCommand& command, const BookmarkReply& answer,
                      const std::optional<BookmarkEntry>& before, std::optional<std::int64_t> reused) {
  if (const auto* saved = std::get_if<reply::Saved>(&answer)) {
    // A reused link was there before the command. If the lookup found id 12 and the answer is
    // Saved with 12, nothing was added. An empty `reused` equals no id, so a new link goes on to
    // be read and reported.
    if (reused == saved->id) return {};
    auto added = entry_or_none(connection, saved->id);
    return added ? change_of(BookmarkChangeKind::added, std::move(added)) : BookmarkChange{};
  }
  if (const auto* imported = std::get_if<reply::Imported>(&answer)) {
    const bool any = std::holds_alternative<command::Import>(command) && imported->count > 0;
    return any ? change_of(BookmarkChangeKind::imported, std::nullopt) : BookmarkChange{};
  }
  const auto* rows = std::get_if<reply::Entries>(&answer);
  // Having no `before` sets a creation apart from an edit or a placement, which also answer with
  // entries. The created entry is the first one in the answer, so no second read is needed.
  if (rows && !before && std::holds_alternative<command::Create>(command)) {
    return rows->entries.empty() ? BookmarkChange{} : change_of(BookmarkChangeKind::added, rows->entries.front());
  }
  // Edits and placements answer with entries, renames, moves and removals with Done. A refusal is
  // neither, so it reports no change even though `before` was read.
  if ((rows || std::holds_alternative<reply::Done>(answer)) && before) return compare_with_before(connection, *before);
  return {};
}

}  // namespace bookmark_changes

BookmarkChangeAnswer run_bookmark_change_command(ProfileStorageAccess& hub, core::ids::ProfileId profile,
                                                 const BookmarkCommand& command, platform::Clock& clock) {
  // The reads around the command use the connection only where the command itself may; a refused connection is
  // left for the command to answer and log.
  Connection* connection = nullptr;
  if (hub.profile_admits_writes(profile)) {
    if (auto opened = hub.check_profile_storage_writable(profile)) connection = *opened;
  }
  // Both reads must come before the command runs: a removed entry can't be read afterwards, and a
  // link just added would be found as if it had been there already.
  std::optional<BookmarkEntry> before;
  if (const auto id = bookmark_changes::compared_entry(command))
    before = bookmark_changes::entry_or_none(connection, *id);
  std::optional<std::int64_t> reused;
  if (const auto* add = std::get_if<bookmark_command::AddLink>(&command); add && add->reuse && connection) {
    if (auto found = find_bookmark_by_url(*connection, add->url)) reused = *found;
  }
  BookmarkReply answer = run_bookmark_command(hub, profile, command, clock);
  // The report reads the answer, so it has to be built before the answer is moved into the result.
  BookmarkChange change = bookmark_changes::report(connection, command, answer, before, reused);
  return BookmarkChangeAnswer{std::move(answer), std::move(change)};
}

BookmarkReply request_bookmark_command(StoreClient& client, core::ids::ProfileId profile, BookmarkCommand command) {
  // Read before the command is moved into the closure. The closure owns the command but holds the
  // client's clock by reference, so that clock must outlive it.
  const bool import = std::holds_alternative<bookmark_command::Import>(command);
  return hub_requests::request_through_hub(
      client, StoreCommandKind::bookmark_command, BookmarkReply(bookmark_reply::Error{BookmarkError::Unavailable}),
      [profile, command = std::move(command), &clock = client.clock()](HubProfileAccess& hub) {
        return run_bookmark_command(hub, profile, command, clock);
      },
      import);
}

BookmarkChangeAnswer request_bookmark_change_command(StoreClient& client, core::ids::ProfileId profile,
                                                     BookmarkCommand command) {
  const bool import = std::holds_alternative<bookmark_command::Import>(command);
  // The reads before and after run in the same closure as the command, as one piece of work on the
  // hub.
  return hub_requests::request_through_hub(
      client, StoreCommandKind::bookmark_change_command,
      BookmarkChangeAnswer{bookmark_reply::Error{BookmarkError::Unavailable}, {}},
      [profile, command = std::move(command), &clock = client.clock()](HubProfileAccess& hub) {
        return run_bookmark_change_command(hub, profile, command, clock);
      },
      import);
}

}  // namespace nomvel::store
