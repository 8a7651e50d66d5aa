// The front-end's bookmark calls on the store's bookmark commands: ids travel as decimal row-id texts, a listing is
// the folder's contents with the folders from the top level down to it, and a reveal lists whichever folder holds the
// entry.

#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "nomvel/app/ports/library_store.hpp"
#include "nomvel/core/bookmarks.hpp"
#include "nomvel/desktop/store_port.hpp"
#include "nomvel/ipc/call_checks.hpp"
#include "nomvel/store/bookmark_changes.hpp"
#include "nomvel/store/bookmarks.hpp"
#include "nomvel/store/hub/history.hpp"

namespace nomvel::desktop {

namespace bookmark_calls {

namespace call = ipc::bookmark_call;
namespace answer = ipc::bookmark_response;
namespace command = store::bookmark_command;
namespace reply = store::bookmark_reply;

// The two error lists share their first five values.
static_assert(static_cast<int>(store::BookmarkError::Unavailable) == static_cast<int>(ipc::BookmarkError::Unavailable));

ipc::BookmarkResponse bookmark_error(ipc::BookmarkError error) { return answer::Error{error}; }

// Nothing stays nothing, so a missing id is not turned into a number that could pass for a row.
std::optional<std::string> id_text(const std::optional<std::int64_t>& id) {
  return id ? std::optional(std::to_string(*id)) : std::nullopt;
}

// Takes the nodes by value so that titles and addresses can be moved out rather than copied. A
// node without a parent id gets none in its view either.
std::vector<ipc::BookmarkView> views_of(std::vector<store::BookmarkNode> nodes) {
  std::vector<ipc::BookmarkView> views;
  views.reserve(nodes.size());
  for (auto& node : nodes) {
    views.push_back({std::to_string(node.id), std::move(node.title), std::move(node.url), std::nullopt,
                     node.child_count, id_text(node.parent_id)});
  }
  return views;
}

// The store's answer to a read that lists nodes, or the call's answer when it failed.
std::variant<std::vector<store::BookmarkNode>, ipc::BookmarkResponse> nodes_of(store::BookmarkReply got) {
  // Callers read the result by position: index 0 is the node list, and the other alternative is a
  // finished answer that they return at once.
  if (auto* nodes = std::get_if<reply::Nodes>(&got)) return std::move(nodes->nodes);
  if (const auto* error = std::get_if<reply::Error>(&got)) {
    // The code's number is carried over unchanged, so the values the store can send must stand for
    // the same error in both lists.
    return bookmark_error(static_cast<ipc::BookmarkError>(error->code));
  }
  // A reply that is neither nodes nor an error does not fit a read, so it counts as Unavailable.
  return bookmark_error(ipc::BookmarkError::Unavailable);
}

// `names_entry` decides whether the front-end learns the id: the two add calls pass true to hand
// back the new entry's id, while rename, move and remove pass false and report plain success. A
// Done reply carries no id in either case.
ipc::BookmarkResponse saved_of(store::BookmarkReply got, bool names_entry) {
  if (const auto* saved = std::get_if<reply::Saved>(&got)) {
    return answer::Saved{names_entry ? std::optional(std::to_string(saved->id)) : std::nullopt};
  }
  if (std::holds_alternative<reply::Done>(got)) return answer::Saved{};
  if (const auto* error = std::get_if<reply::Error>(&got)) {
    return bookmark_error(static_cast<ipc::BookmarkError>(error->code));
  }
  return bookmark_error(ipc::BookmarkError::Unavailable);
}

// Serves one call at a time: run picks the overload for the call's type, the overload checks the
// id texts, ask sends the store command, and nodes_of or saved_of turns the reply into an answer.
// An id text that does not parse is answered with Invalid before the store is asked. The client is
// held by reference and must outlive this object.
class BookmarkCalls {
 public:
  BookmarkCalls(store::StoreClient& client, core::ids::ProfileId profile) : client_(client), profile_(profile) {}

  ipc::BookmarkResponse run(const ipc::BookmarkCall& c) {
    // A new alternative in BookmarkCall needs a matching operator() below, or this does not
    // compile.
    return std::visit([this](const auto& alternative) { return (*this)(alternative); }, c);
  }

  ipc::BookmarkResponse operator()(const call::List& list) {
    if (!list.folder) return listing(std::nullopt, {});
    const auto folder = ipc::row_id_from_text(*list.folder);
    if (!folder) return bookmark_error(ipc::BookmarkError::Invalid);
    auto path = nodes_of(ask(command::Path{*folder}));
    if (auto* failed = std::get_if<ipc::BookmarkResponse>(&path)) return std::move(*failed);
    return listing(folder, std::get<0>(std::move(path)));
  }
  ipc::BookmarkResponse operator()(const call::Reveal& reveal) {
    const auto id = ipc::row_id_from_text(reveal.id);
    if (!id) return bookmark_error(ipc::BookmarkError::Invalid);
    auto path = nodes_of(ask(command::Path{*id}));
    if (auto* failed = std::get_if<ipc::BookmarkResponse>(&path)) return std::move(*failed);
    auto chain = std::get<0>(std::move(path));  // from the top level down to the entry itself
    // Drops the entry and leaves the folders above it. For entry 9 in folder 4 inside top-level
    // folder 2, the chain 2, 4, 9 becomes 2, 4 and folder 4 is listed. An entry at the top level
    // leaves nothing, so the top level is listed with an empty path.
    chain.pop_back();
    if (chain.empty()) return listing(std::nullopt, {});
    // Copied out first because the chain is moved into the same call, and the order in which
    // arguments are evaluated is not fixed.
    const std::int64_t holder = chain.back().id;
    return listing(holder, std::move(chain));
  }
  ipc::BookmarkResponse operator()(const call::Search& search) {
    auto found = nodes_of(ask(command::Search{search.query}));
    if (auto* failed = std::get_if<ipc::BookmarkResponse>(&found)) return std::move(*failed);
    return answer::Results{views_of(std::get<0>(std::move(found)))};
  }
  ipc::BookmarkResponse operator()(const call::AddFolder& add) {
    const auto parent = parent_of(add.parent);
    if (!parent) return bookmark_error(ipc::BookmarkError::Invalid);
    return saved_of(ask(command::AddFolder{add.title, *parent}), true);
  }
  ipc::BookmarkResponse operator()(const call::AddLink& add) {
    const auto parent = parent_of(add.parent);
    if (!parent) return bookmark_error(ipc::BookmarkError::Invalid);
    return saved_of(ask(command::AddLink{false, add.title, add.url, *parent}), true);
  }
  ipc::BookmarkResponse operator()(const call::Rename& rename) {
    const auto id = ipc::row_id_from_text(rename.id);
    if (!id) return bookmark_error(ipc::BookmarkError::Invalid);
    return saved_of(ask(command::Rename{*id, rename.title}), false);
  }
  ipc::BookmarkResponse operator()(const call::Move& move) {
    const auto id = ipc::row_id_from_text(move.id);
    const auto parent = parent_of(move.parent);
    if (!id || !parent) return bookmark_error(ipc::BookmarkError::Invalid);
    return saved_of(ask(command::Move{move.index, *id, *parent}), false);
  }
  ipc::BookmarkResponse operator()(const call::Remove& remove) {
    const auto id = ipc::row_id_from_text(remove.id);
    if (!id) return bookmark_error(ipc::BookmarkError::Invalid);
    return saved_of(ask(command::Remove{*id}), false);
  }

 private:
  store::BookmarkReply ask(store::BookmarkCommand c) { return store::request_bookmark_command(client_, profile_, c); }

  // None for a parent text that names no row; the top level for none.
  static std::optional<std::optional<std::int64_t>> parent_of(const std::optional<std::string>& text) {
    // The typed inner optional matters: it gives a present outer value that holds nothing, meaning
    // the top level. A bare std::nullopt would leave the outer one empty, which callers answer
    // with Invalid.
    if (!text) return std::optional<std::int64_t>();
    const auto id = ipc::row_id_from_text(*text);
    if (!id) return std::nullopt;
    return std::optional(*id);
  }

  // The folder's contents, with the folders from the top level down to it (itself last).
  ipc::BookmarkResponse listing(std::optional<std::int64_t> folder, std::vector<store::BookmarkNode> path) {
    auto items = nodes_of(ask(command::List{folder}));
    if (auto* failed = std::get_if<ipc::BookmarkResponse>(&items)) return std::move(*failed);
    answer::Listing out;
    out.folder = id_text(folder);
    for (auto& node : path) out.path.push_back({std::to_string(node.id), std::move(node.title)});
    out.items = views_of(std::get<0>(std::move(items)));
    return out;
  }

  store::StoreClient& client_;
  core::ids::ProfileId profile_;
};

}  // namespace bookmark_calls

app::BookmarkStoreAnswer StoreClientPort::run_bookmark_call(core::ids::ProfileId profile,
                                                            const app::BookmarkStoreCall& call) {
  return {bookmark_calls::BookmarkCalls(*client_, profile).run(call.call)};
}

}  // namespace nomvel::desktop

namespace nomvel::desktop {

// Gives none when the store answers with anything but nodes. An empty list is not a failure and
// still goes to export_bookmarks_html. The rows keep the store's order and their parent ids, which
// carry the nesting.
std::optional<std::string> StoreClientPort::export_bookmarks(core::ids::ProfileId profile) {
  auto got = store::request_bookmark_command(*client_, profile, store::bookmark_command::Export{});
  auto* nodes = std::get_if<store::bookmark_reply::Nodes>(&got);
  if (nodes == nullptr) return std::nullopt;
  std::vector<core::BookmarkRow> rows;
  rows.reserve(nodes->nodes.size());
  for (auto& node : nodes->nodes) {
    rows.push_back({node.id, node.parent_id, std::move(node.title), std::move(node.url)});
  }
  return core::export_bookmarks_html(rows);
}

namespace bookmark_calls {

// The url decides the kind: with one, the bookmark becomes a link and its children are ignored;
// without one, it becomes a folder whose children are converted by this same function, level by
// level. A folder without children stays as an empty folder.
std::vector<store::BookmarkImportNode> store_nodes_of(const std::vector<app::ImportedBookmark>& bookmarks) {
  std::vector<store::BookmarkImportNode> nodes;
  nodes.reserve(bookmarks.size());
  for (const auto& bookmark : bookmarks) {
    nodes.push_back(bookmark.url ? store::BookmarkImportNode::link(bookmark.title, *bookmark.url)
                                 : store::BookmarkImportNode::folder(bookmark.title, store_nodes_of(bookmark.children)));
  }
  return nodes;
}

}  // namespace bookmark_calls

// Handles one sort of data per record and answers with the count the store reports. Favicons are
// checked before the kind, so a record that carries them imports icons and nothing else. A failed
// store request and a kind not handled here both give the default answer.
app::BrowserImportStoreAnswer StoreClientPort::apply_browser_import(core::ids::ProfileId profile,
                                                                    const app::BrowserImportRecord& record) {
  using Kind = ipc::desktop::browser_import::ImportKindView;
  if (record.favicons) {
    std::vector<store::ImportedIcon> icons;
    icons.reserve(record.favicons->size());
    for (const auto& icon : *record.favicons) icons.push_back({icon.site, store::Bytes(icon.pixels)});
    const auto added = store::import_favicons(*client_, profile, std::move(icons));
    return added ? app::BrowserImportStoreAnswer{true, *added} : app::BrowserImportStoreAnswer{};
  }
  if (record.kind == Kind::Bookmarks) {
    const auto got = store::request_bookmark_command(
        *client_, profile, store::bookmark_command::Import{record.bookmark_folder, bookmark_calls::store_nodes_of(record.bookmarks)});
    const auto* imported = std::get_if<store::bookmark_reply::Imported>(&got);
    return imported ? app::BrowserImportStoreAnswer{true, imported->count} : app::BrowserImportStoreAnswer{};
  }
  if (record.kind == Kind::History) {
    std::vector<store::ImportedVisit> visits;
    visits.reserve(record.history.size());
    for (const auto& visit : record.history) visits.push_back({visit.url, visit.title, visit.visited_at});
    const auto added = store::import_history(*client_, profile, std::move(visits));
    return added ? app::BrowserImportStoreAnswer{true, *added} : app::BrowserImportStoreAnswer{};
  }
  return {};
}

}  // namespace nomvel::desktop
