/*
 * Carries out bookmark commands as SQL on one profile's connection and turns each outcome into a
 * reply. Control enters at `run_bookmark_command`, which obtains the connection, and
 * `execute_bookmark_command` then picks the `Commands` overload for the kind held in the variant.
 * Two sorts of failure stay apart on the way: a refusal is an ordinary answer holding a
 * BookmarkError, while a storage failure travels as the error of the StoreResult and is logged and
 * answered as Unavailable at the entry point. Kinds that add, create, move or place an entry work
 * inside a transaction and return refusals before its commit.
 */
#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "bookmarks/tree.hpp"
#include "nomvel/base/log_line.hpp"
#include "nomvel/core/bookmarks.hpp"
#include "nomvel/core/navigation.hpp"
#include "nomvel/core/utf8.hpp"
#include "nomvel/platform/clock.hpp"
#include "nomvel/store/bookmarks.hpp"
#include "nomvel/store/queries.hpp"
#include "nomvel/store/search_text.hpp"
#include "nomvel/store/transaction.hpp"

namespace nomvel::store {
// The helpers of this file, named apart from the rest of the component's sources.
namespace bookmark_commands {

using namespace bookmarks;
using core::compact_bookmark_title;
namespace command = bookmark_command;
namespace reply = bookmark_reply;

BookmarkReply refuse(BookmarkError code) { return reply::Error{code}; }

// ---- Word conditions ----------------------------------------------------------------------------------------

// The first eight words of `text`, split at Unicode white space, as LIKE patterns that find the word anywhere.
std::vector<std::string> word_patterns(std::string_view text) {
  std::vector<std::string> patterns;
  std::size_t pos = 0;
  std::size_t word_start = 0;
  // An empty stretch makes no pattern, so repeated spaces do no harm. In "red  car" the first
  // space ends "red" at byte 3, the second would end a word that starts and stops at byte 4 and is
  // skipped, and "car" is added after the loop.
  const auto end_word = [&](std::size_t word_end) {
    if (word_end > word_start)
      patterns.push_back(like_contains_pattern(text.substr(word_start, word_end - word_start)));
  };
  while (pos < text.size() && patterns.size() < kSearchTermLimit) {
    const std::size_t start = pos;
    auto c = core::utf8::next(text, pos);
    if (!c) pos = start + 1;  // a stray byte belongs to the word it stands in
    if (c && core::utf8::is_white_space(*c)) {
      end_word(start);
      word_start = pos;
    }
  }
  // The last word has no white space behind it. The loop also stops once the limit is reached, and
  // then the rest of the text must not be added as one more word.
  if (patterns.size() < kSearchTermLimit) end_word(text.size());
  return patterns;
}

// ---- Reads --------------------------------------------------------------------------------------------------

// The fixed listings run through the statement cache.
template <class T>
StoreResult<std::vector<T>> read_all(Connection& connection, std::string_view sql, std::initializer_list<Param> params,
                                     StoreResult<T> (*reader)(const Row&)) {
  NOMVEL_BOOKMARK_TRY(statement, connection.prepare_cached(sql));
  return read_all_rows(*statement, Params(params.begin(), params.size()), reader);
}

StoreResult<std::vector<BookmarkNode>> read_nodes(Connection& connection, std::string_view sql,
                                                  std::initializer_list<Param> params) {
  return read_all(connection, sql, params, read_bookmark_node_row);
}

StoreResult<std::vector<BookmarkEntry>> read_entries(Connection& connection, std::string_view sql,
                                                     std::initializer_list<Param> params) {
  return read_all(connection, sql, params, read_bookmark_entry_row);
}

// An entry answered as the one element of `Entries`, read again after a write.
StoreResult<BookmarkReply> one_entry(Connection& connection, std::int64_t id) {
  NOMVEL_BOOKMARK_TRY(entry, read_bookmark_entry(connection, id));
  if (!*entry) return refuse(BookmarkError::Missing);
  return reply::Entries{{std::move(**entry)}};
}

// A checked step's refusal as the answer, or nothing when it passed.
template <class T>
std::optional<BookmarkReply> refusal_of(const std::expected<T, BookmarkError>& step) {
  // Checked steps return two layers: the outer StoreResult tells whether storage worked, the inner
  // one whether the step was allowed. Callers pass the inner layer here, and after that `**step`
  // is the plain value.
  if (step) return std::nullopt;
  return refuse(step.error());
}

// ---- The kinds ----------------------------------------------------------------------------------------------

class Commands {
 public:
  Commands(Connection& connection, platform::Clock& clock) : c_(connection), clock_(clock) {}

  // `IS ?1` is used because `=` matches nothing when the parent is null, which means the top
  // level. Folders sort first, so the raised limit falls on them: with a limit of 3 and a folder
  // holding 5 folders and 4 links, the limit becomes 5 and all five folders come back, but no
  // link.
  StoreResult<BookmarkReply> operator()(const command::List& k) {
    if (k.parent) {
      NOMVEL_BOOKMARK_TRY(folder, check_bookmark_folder(c_, *k.parent));
      if (auto refused = refusal_of(*folder)) return *refused;
    }
    // Never fewer than all of the folder's folders, so a folder is always reachable however many links it holds.
    NOMVEL_BOOKMARK_TRY(nodes, read_nodes(c_,
                                          fmt::format("SELECT {} FROM bookmarks b WHERE b.parent_id IS ?1 "
                                                      "ORDER BY b.url IS NOT NULL, b.position, b.id LIMIT max(?2, "
                                                      "(SELECT count(*) FROM bookmarks f WHERE f.parent_id IS ?1 "
                                                      "AND f.url IS NULL))",
                                                      kNodeColumns),
                                          {Param(k.parent), Param(kBookmarkListLimit)}));
    return reply::Nodes{std::move(*nodes)};
  }

  // Walks from the entry up through its parents, counting depth from 0, and sorts by falling depth
  // so the outermost folder comes first and the entry last. UNION ALL doesn't drop repeated ids,
  // so the depth bound is what ends the walk if parents form a loop. An unknown id joins to no
  // row, which gives the empty result refused below.
  StoreResult<BookmarkReply> operator()(const command::Path& k) {
    NOMVEL_BOOKMARK_TRY(nodes, read_nodes(c_,
                                          fmt::format("WITH RECURSIVE path(id, depth) AS (SELECT ?1, 0 UNION ALL "
                                                      "SELECT b.parent_id, path.depth + 1 FROM path JOIN bookmarks b "
                                                      "ON b.id = path.id WHERE b.parent_id IS NOT NULL AND "
                                                      "path.depth < ?2) SELECT {} FROM path JOIN bookmarks b ON "
                                                      "b.id = path.id ORDER BY path.depth DESC",
                                                      kNodeColumns),
                                          {Param(k.id), Param(kMaxBookmarkDepth)}));
    if (nodes->empty() || nodes->back().id != k.id) return refuse(BookmarkError::Missing);
    return reply::Nodes{std::move(*nodes)};
  }

  StoreResult<BookmarkReply> operator()(const command::Search& k) {
    const std::string_view query = core::utf8::trim_white_space(k.query);
    // The byte limit applies to the trimmed query. An empty one is refused here, since without
    // word conditions the statement would list the newest links instead.
    if (query.empty() || query.size() > kMaxBookmarkSearchBytes) return refuse(BookmarkError::Invalid);
    const std::vector<std::string> patterns = word_patterns(query);
    const std::string sql =
        fmt::format("SELECT {} FROM bookmarks b WHERE b.url IS NOT NULL{} ORDER BY b.added_at DESC, b.id DESC LIMIT {}",
                    kNodeColumns, build_bookmark_search_clause(1, patterns.size()), kBookmarkSearchLimit);
    // The statement text varies with the number of words, so it is prepared directly and not
    // through the cache. The patterns bind in order from ?1.
    NOMVEL_BOOKMARK_TRY(statement, c_.prepare(sql));
    const std::vector<Param> params(patterns.begin(), patterns.end());
    NOMVEL_BOOKMARK_TRY(nodes, read_all_rows(*statement, params, read_bookmark_node_row));
    return reply::Nodes{std::move(*nodes)};
  }

  StoreResult<BookmarkReply> operator()(const command::Export&) {
    // Sorting by parent, then position, keeps siblings together and in order. Rows beyond the
    // limit are left out of the reply without a refusal.
    NOMVEL_BOOKMARK_TRY(nodes, read_nodes(c_,
                                          "SELECT b.id, b.parent_id, b.url, b.title, 0 FROM bookmarks b "
                                          "ORDER BY b.parent_id, b.position, b.id LIMIT ?1",
                                          {Param(kBookmarkExportLimit)}));
    return reply::Nodes{std::move(*nodes)};
  }

  StoreResult<BookmarkReply> operator()(const command::AddLink& k) {
    if (!core::is_public_web_url_text(k.url)) return refuse(BookmarkError::Invalid);
    const std::string title = link_title(k.title, k.url);
    // Opened before the lookup, so the search for an existing link and the insert belong to one
    // transaction. When the link is found, the return leaves without a commit, as nothing was
    // written.
    NOMVEL_BOOKMARK_TRY(transaction, begin_store_transaction(c_));
    if (k.reuse) {
      NOMVEL_BOOKMARK_TRY(found, find_bookmark_by_url(c_, k.url));
      if (*found) return reply::Saved{**found};
    }
    NOMVEL_BOOKMARK_TRY(inserted, insert_bookmark(c_, k.parent, title, k.url, now()));
    if (auto refused = refusal_of(*inserted)) return *refused;
    NOMVEL_BOOKMARK_TRY(committed, transaction->commit());
    return reply::Saved{**inserted};
  }

  StoreResult<BookmarkReply> operator()(const command::AddFolder& k) {
    const std::string title = compact_bookmark_title(k.title);
    if (title.empty()) return refuse(BookmarkError::Invalid);
    NOMVEL_BOOKMARK_TRY(transaction, begin_store_transaction(c_));
    NOMVEL_BOOKMARK_TRY(inserted, insert_bookmark(c_, k.parent, title, std::nullopt, now()));
    if (auto refused = refusal_of(*inserted)) return *refused;
    NOMVEL_BOOKMARK_TRY(committed, transaction->commit());
    return reply::Saved{**inserted};
  }

  StoreResult<BookmarkReply> operator()(const command::Rename& k) {
    const std::string title = compact_bookmark_title(k.title);
    if (title.empty()) return refuse(BookmarkError::Invalid);
    // The count covers matched rows, not altered values, so renaming an entry to the title it
    // already has answers Done. Zero means that no row has this id.
    NOMVEL_BOOKMARK_TRY(changed, c_.execute("UPDATE bookmarks SET title = ?2 WHERE id = ?1", {k.id, Param(title)}));
    return done_or_missing(*changed);
  }

  StoreResult<BookmarkReply> operator()(const command::Move& k) {
    NOMVEL_BOOKMARK_TRY(transaction, begin_store_transaction(c_));
    // Move places by the FoldersFirst rule, while Create and Place pass Plain, so the same index
    // can mean different places for these commands.
    NOMVEL_BOOKMARK_TRY(moved, move_bookmark(c_, k.id, k.new_parent, k.index, IndexRule::FoldersFirst));
    if (auto refused = refusal_of(*moved)) return *refused;
    NOMVEL_BOOKMARK_TRY(committed, transaction->commit());
    return reply::Done{};
  }

  StoreResult<BookmarkReply> operator()(const command::Remove& k) {
    NOMVEL_BOOKMARK_TRY(deleted, delete_bookmark_row(c_, k.id));
    return done_or_missing(*deleted);
  }

  StoreResult<BookmarkReply> operator()(const command::Import& k) {
    // The clock is read once, so a whole import is given a single time.
    NOMVEL_BOOKMARK_TRY(imported, import_bookmarks(c_, k, now()));
    if (auto refused = refusal_of(*imported)) return *refused;
    return **imported;
  }

  StoreResult<BookmarkReply> operator()(const command::Entries& k) {
    reply::Entries out;
    // Ids past the limit are not read, so a missing one there goes unnoticed, while a missing one
    // within it refuses the whole request. The reply keeps the order asked for and repeats
    // duplicates: 7, 3, 7 gives three entries.
    const std::size_t n = std::min(k.ids.size(), kBookmarkEntriesLimit);
    out.entries.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      NOMVEL_BOOKMARK_TRY(entry, read_bookmark_entry(c_, k.ids[i]));
      if (!*entry) return refuse(BookmarkError::Missing);
      out.entries.push_back(std::move(**entry));
    }
    return out;
  }

  StoreResult<BookmarkReply> operator()(const command::ListEntries& k) {
    if (k.parent) {
      NOMVEL_BOOKMARK_TRY(folder, check_bookmark_folder(c_, *k.parent));
      if (auto refused = refusal_of(*folder)) return *refused;
    }
    // The 0 holds the place of the index until the entries are numbered below. Numbering by count
    // works because the rows start at the first sibling and the limit cuts just the end.
    NOMVEL_BOOKMARK_TRY(entries, read_entries(c_,
                                              "SELECT id, parent_id, 0, url, title, added_at FROM bookmarks "
                                              "WHERE parent_id IS ?1 ORDER BY position, id LIMIT ?2",
                                              {Param(k.parent), Param(kBookmarkListLimit)}));
    number_entries_by_parent(*entries);
    return reply::Entries{std::move(*entries)};
  }

  StoreResult<BookmarkReply> operator()(const command::Subtree& k) {
    if (!k.root) {
      // One row past the bound tells a tree that fits from one that does not.
      NOMVEL_BOOKMARK_TRY(entries, read_entries(c_,
                                                "SELECT id, parent_id, 0, url, title, added_at FROM bookmarks "
                                                "ORDER BY parent_id, position, id LIMIT ?1",
                                                {Param(kBookmarkSubtreeLimit + 1)}));
      // With a bound of 3, a tree of 3 entries returns 3 rows and passes, while a larger one
      // returns 4 and is refused whole, not cut short.
      if (std::ssize(*entries) > kBookmarkSubtreeLimit) return refuse(BookmarkError::Full);
      number_entries_by_parent(*entries);
      return reply::Entries{std::move(*entries)};
    }
    // The root is read on its own because its siblings are not part of the result, so its index
    // couldn't be counted from the rows. The descendants can be numbered that way, since the walk
    // reaches all children of a folder it enters.
    NOMVEL_BOOKMARK_TRY(root, read_bookmark_entry(c_, *k.root));
    if (!*root) return refuse(BookmarkError::Missing);
    // UNION keeps each id once, so even a damaged file whose parents form a loop ends the walk.
    NOMVEL_BOOKMARK_TRY(descendants,
                        read_entries(c_,
                                     "WITH RECURSIVE below(id) AS (SELECT id FROM bookmarks WHERE parent_id = ?1 "
                                     "UNION SELECT b.id FROM bookmarks b JOIN below ON b.parent_id = below.id) "
                                     "SELECT b.id, b.parent_id, 0, b.url, b.title, b.added_at FROM bookmarks b "
                                     "JOIN below ON b.id = below.id ORDER BY b.parent_id, b.position, b.id LIMIT ?2",
                                     {Param(*k.root), Param(kBookmarkSubtreeLimit)}));
    // The root takes one place of the bound. With a bound of 3, two descendants fit; a third makes
    // 4 and is refused. That is why the query needs no extra row here.
    if (std::ssize(*descendants) + 1 > kBookmarkSubtreeLimit) return refuse(BookmarkError::Full);
    number_entries_by_parent(*descendants);
    reply::Entries out;
    out.entries.reserve(descendants->size() + 1);
    out.entries.push_back(std::move(**root));
    std::ranges::move(*descendants, std::back_inserter(out.entries));
    return out;
  }

  StoreResult<BookmarkReply> operator()(const command::Recent& k) {
    NOMVEL_BOOKMARK_TRY(entries, read_entries(c_,
                                              fmt::format("SELECT {} FROM bookmarks b WHERE b.url IS NOT NULL "
                                                          "ORDER BY b.added_at DESC, b.id DESC LIMIT ?1",
                                                          kEntryColumns),
                                              {Param(std::min(k.limit, kBookmarkRecentLimit))}));
    return reply::Entries{std::move(*entries)};
  }

  StoreResult<BookmarkReply> operator()(const command::Find& k) {
    const std::vector<std::string> patterns = k.text ? word_patterns(*k.text) : std::vector<std::string>{};
    // Text of nothing but white space gives no patterns. With no URL or title either, the answer
    // is empty, where the bare statement would match the whole table.
    if (patterns.empty() && !k.url && !k.title) return reply::Entries{};
    std::string conditions = build_bookmark_search_clause(1, patterns.size());
    std::vector<Param> params(patterns.begin(), patterns.end());
    // A search by title alone also finds folders.
    if (!patterns.empty() || k.url) conditions += " AND b.url IS NOT NULL";
    // A value is added first and the new size is then its parameter number. Two words, a URL and a
    // title give ?1 and ?2 for the words, ?3 for the URL and ?4 for the title. The patterns must
    // therefore stay at the front of `params`.
    if (k.url) {
      params.emplace_back(*k.url);
      conditions += fmt::format(" AND b.url = ?{}", params.size());
    }
    if (k.title) {
      params.emplace_back(*k.title);
      conditions += fmt::format(" AND b.title = ?{}", params.size());
    }
    // `WHERE 1` is true for all rows and lets each condition begin with AND, whichever of them are
    // present.
    const std::string sql =
        fmt::format("SELECT {} FROM bookmarks b WHERE 1{} ORDER BY b.added_at DESC, b.id DESC LIMIT {}", kEntryColumns,
                    conditions, kBookmarkFindLimit);
    NOMVEL_BOOKMARK_TRY(statement, c_.prepare(sql));
    NOMVEL_BOOKMARK_TRY(entries, read_all_rows(*statement, params, read_bookmark_entry_row));
    return reply::Entries{std::move(*entries)};
  }

  StoreResult<BookmarkReply> operator()(const command::Create& k) {
    if (k.url && !core::is_public_web_url_text(*k.url)) return refuse(BookmarkError::Invalid);
    const std::string title = k.url ? link_title(k.title, *k.url) : compact_bookmark_title(k.title);
    if (title.empty()) return refuse(BookmarkError::Invalid);
    NOMVEL_BOOKMARK_TRY(transaction, begin_store_transaction(c_));
    NOMVEL_BOOKMARK_TRY(inserted, insert_bookmark(c_, k.parent, title, k.url, now()));
    if (auto refused = refusal_of(*inserted)) return *refused;
    // The entry is inserted first and then moved within its own folder to the index asked for. If
    // the move is refused, the function returns before the commit, so the new row is not kept.
    if (k.index) {
      NOMVEL_BOOKMARK_TRY(moved, move_bookmark(c_, **inserted, k.parent, *k.index, IndexRule::Plain));
      if (auto refused = refusal_of(*moved)) return *refused;
    }
    return committed_entry(*transaction, **inserted);
  }

  StoreResult<BookmarkReply> operator()(const command::Edit& k) {
    NOMVEL_BOOKMARK_TRY(stored, read_bookmark_entry(c_, k.id));
    if (!*stored) return refuse(BookmarkError::Missing);
    // A row without a URL is a folder. Refusing a URL for one keeps an edit from turning a folder
    // into a link.
    const bool is_folder = !(*stored)->url;
    if (k.url && (is_folder || !core::is_public_web_url_text(*k.url))) return refuse(BookmarkError::Invalid);
    std::optional<std::string> title;
    if (k.title) {
      title = compact_bookmark_title(*k.title);
      // A link may lose its title; a folder is known by nothing else.
      if (title->empty() && is_folder) return refuse(BookmarkError::Invalid);
    }
    // Both columns are written at once, so a field the command leaves out is bound to its stored
    // value. A command with just a title keeps the URL, and a folder's stays null.
    NOMVEL_BOOKMARK_TRY(
        changed, c_.execute("UPDATE bookmarks SET title = ?2, url = ?3 WHERE id = ?1",
                            {k.id, Param(title ? *title : (*stored)->title), Param(k.url ? k.url : (*stored)->url)}));
    return one_entry(c_, k.id);
  }

  StoreResult<BookmarkReply> operator()(const command::Place& k) {
    NOMVEL_BOOKMARK_TRY(stored, read_bookmark_entry(c_, k.id));
    if (!*stored) return refuse(BookmarkError::Missing);
    // Stays empty, meaning the top level, unless the command keeps the parent or names a folder.
    std::optional<std::int64_t> destination;
    if (std::holds_alternative<command::KeepParent>(k.destination)) destination = (*stored)->parent_id;
    if (const auto* folder = std::get_if<std::int64_t>(&k.destination)) destination = *folder;
    // Without an index the largest value is passed, which lies beyond the last sibling.
    std::uint32_t index = std::numeric_limits<std::uint32_t>::max();
    // Take siblings A, B, C, D at 0 to 3 and place A at index 3, in front of D. Once A is lifted
    // out, D stands at 2, so the index drops to 2 and A lands between C and D. Moving D to index 1
    // needs no change, because nothing before that spot is lifted out.
    if (k.index) {
      index = *k.index;
      // The index counts the siblings as they stand; the entry itself no longer does once it is lifted out.
      if (destination == (*stored)->parent_id && (*stored)->index < index) --index;
    }
    NOMVEL_BOOKMARK_TRY(transaction, begin_store_transaction(c_));
    NOMVEL_BOOKMARK_TRY(moved, move_bookmark(c_, k.id, destination, index, IndexRule::Plain));
    if (auto refused = refusal_of(*moved)) return *refused;
    return committed_entry(*transaction, k.id);
  }

  StoreResult<BookmarkReply> operator()(const command::RemoveFolder& k) {
    // Children block the removal unless it is forced. An unknown id has no children, so it passes
    // this check and is answered as Missing by the delete, which changes no row.
    NOMVEL_BOOKMARK_TRY(children, c_.prepare("SELECT count(*) FROM bookmarks WHERE parent_id = ?1"));
    NOMVEL_BOOKMARK_TRY(count, query_one_row(*children, {Param(k.id)}, [](const Row& r) { return r.read_i64(0); }));
    if (*count > 0 && !k.force) return refuse(BookmarkError::Invalid);
    NOMVEL_BOOKMARK_TRY(deleted, delete_bookmark_row(c_, k.id));
    return done_or_missing(*deleted);
  }

 private:
  std::int64_t now() { return platform::now_unix_seconds(clock_); }

  // A link without a title of its own is named by its URL.
  static std::string link_title(std::string_view title, std::string_view url) {
    std::string normalized = compact_bookmark_title(title);
    return normalized.empty() ? compact_bookmark_title(url) : normalized;
  }

  static BookmarkReply done_or_missing(std::int64_t changed) {
    return changed > 0 ? BookmarkReply(reply::Done{}) : refuse(BookmarkError::Missing);
  }

  // Reads the entry inside the transaction, so the answer is the state the commit makes.
  StoreResult<BookmarkReply> committed_entry(StoreTransaction& transaction, std::int64_t id) {
    NOMVEL_BOOKMARK_TRY(entry, one_entry(c_, id));
    // A missing entry is an answer, not a storage failure, so it has to be caught here to return
    // before the commit.
    if (std::holds_alternative<reply::Error>(*entry)) return entry;
    NOMVEL_BOOKMARK_TRY(committed, transaction.commit());
    return entry;
  }

  // Both are borrowed and must outlive the visit that uses this object.
  Connection& c_;
  platform::Clock& clock_;
};

void log_failure(core::ids::ProfileId profile, const StoreError& error) {
  base::write_log_line(
      fmt::format("store: bookmarks failed for profile {}: {}", profile.to_string(), error.display_text()));
}

}  // namespace bookmark_commands

StoreResult<std::optional<BookmarkEntry>> read_bookmark_entry(Connection& connection, std::int64_t id) {
  static const std::string sql = fmt::format("SELECT {} FROM bookmarks b WHERE b.id = ?1", bookmarks::kEntryColumns);
  NOMVEL_BOOKMARK_TRY(statement, connection.prepare_cached(sql));
  // A missing row arrives as a NoRow error and becomes an empty optional, so callers can tell it
  // from a read that failed. Other errors pass through unchanged.
  auto entry = query_one_row(*statement, {Param(id)}, bookmarks::read_bookmark_entry_row);
  if (entry) return std::optional(std::move(*entry));
  if (entry.error().kind() == StoreError::Kind::NoRow) return std::nullopt;
  return std::unexpected(std::move(entry.error()));
}

StoreResult<BookmarkReply> execute_bookmark_command(Connection& connection, const BookmarkCommand& command,
                                                    platform::Clock& clock) {
  return std::visit(bookmark_commands::Commands(connection, clock), command);
}

BookmarkReply run_bookmark_command(ProfileStorageAccess& hub, core::ids::ProfileId profile,
                                   const BookmarkCommand& command, platform::Clock& clock) {
  using bookmark_commands::log_failure;
  const BookmarkReply unavailable = bookmark_reply::Error{BookmarkError::Unavailable};
  // This applies to reading commands too: a profile that admits no writes gets Unavailable for a
  // listing as well. Nothing is logged in this case, unlike the two failures below.
  if (!hub.profile_admits_writes(profile)) return unavailable;
  auto connection = hub.check_profile_storage_writable(profile);
  if (!connection) {
    log_failure(profile, connection.error());
    return unavailable;
  }
  auto answer = execute_bookmark_command(**connection, command, clock);
  // Storage failures end here as Unavailable, with the detail going to the log. Refusals such as
  // Missing or Invalid are successful answers at this point and reach the caller unlogged.
  if (!answer) {
    log_failure(profile, answer.error());
    return unavailable;
  }
  return std::move(*answer);
}

}  // namespace nomvel::store
