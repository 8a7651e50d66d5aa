// Import of a tree from another browser under one top-level folder. The walk keeps the tree inside the limits by
// itself: it counts every row it creates against what the profile may still hold, and flattens folders that would
// nest too deep, so the inserts skip the per-entry checks.

#include <span>
#include <unordered_set>

#include "bookmarks/tree.hpp"
#include "nomvel/core/bookmarks.hpp"
#include "nomvel/core/navigation.hpp"
#include "nomvel/store/queries.hpp"
#include "nomvel/store/transaction.hpp"

namespace nomvel::store::bookmarks {
namespace {

using core::compact_bookmark_title;

class ImportWalk {
 public:
  ImportWalk(Connection& connection, std::int64_t budget, std::int64_t added_at)
      : connection_(connection), budget_(budget), added_at_(added_at) {}

  bool left_out() const { return left_out_; }
  std::uint32_t created() const { return created_; }

  // The new row's id; nothing, with the left-out mark, when the profile is full.
  StoreResult<std::optional<std::int64_t>> insert(std::optional<std::int64_t> parent, std::string_view title,
                                                  std::optional<std::string_view> url) {
    if (budget_ == 0) {
      left_out_ = true;
      return std::nullopt;
    }
    NOMVEL_BOOKMARK_TRY(statement, connection_.prepare_cached(kInsertBookmarkSql));
    NOMVEL_BOOKMARK_TRY(inserted, statement->execute({Param(parent), Param(title), Param(url), Param(added_at_)}));
    --budget_;
    return connection_.last_insert_rowid();
  }

  // The parent's first folder of exactly this title in sibling order, else a new one.
  StoreResult<std::optional<std::int64_t>> find_or_create_folder(std::optional<std::int64_t> parent,
                                                                 std::string_view title) {
    {
      NOMVEL_BOOKMARK_TRY(statement,
                          connection_.prepare_cached("SELECT id FROM bookmarks WHERE parent_id IS ?1 AND url IS NULL "
                                                     "AND title = ?2 ORDER BY position, id LIMIT 1"));
      auto found = query_one_row(*statement, {Param(parent), Param(title)}, [](const Row& r) { return r.read_i64(0); });
      if (found) return std::optional(*found);
      if (found.error().kind() != StoreError::Kind::NoRow) return std::unexpected(std::move(found.error()));
    }
    return insert(parent, title, std::nullopt);
  }

  // Depth first, without recursion, so a deep tree costs heap, not stack. A list nested in a flattened folder adds
  // to the folder above and shares its URL set, so a URL it adds is not added again by a later sibling.
  StoreResult<void> import_nodes(std::int64_t folder, std::int64_t depth, std::span<const BookmarkImportNode> nodes) {
    struct Frame {
      std::int64_t folder;
      std::int64_t depth;
      std::span<const BookmarkImportNode> nodes;
      std::size_t url_set;  // index into `url_sets`
      bool owns_url_set;
    };
    std::vector<std::unordered_set<std::string>> url_sets;
    std::vector<Frame> frames;
    NOMVEL_BOOKMARK_TRY(first, push_url_set(url_sets, folder));
    frames.push_back({folder, depth, nodes, url_sets.size() - 1, true});
    while (!frames.empty()) {
      Frame& frame = frames.back();
      if (frame.nodes.empty() || budget_ == 0) {
        if (!frame.nodes.empty()) left_out_ = true;
        if (frame.owns_url_set) url_sets.pop_back();
        frames.pop_back();
        continue;
      }
      const BookmarkImportNode& node = frame.nodes.front();
      frame.nodes = frame.nodes.subspan(1);
      if (node.url) {
        auto& urls = url_sets[frame.url_set];
        if (!core::is_public_web_url_text(*node.url) || urls.contains(*node.url)) continue;
        std::string title = compact_bookmark_title(node.title);
        if (title.empty()) title = compact_bookmark_title(*node.url);
        NOMVEL_BOOKMARK_TRY(id, insert(frame.folder, title, *node.url));
        if (*id) {
          ++created_;
          urls.insert(*node.url);
        }
        continue;
      }
      if (frame.depth >= kBookmarkImportFolderDepth) {
        const Frame flattened{frame.folder, frame.depth, node.children, frame.url_set, false};
        frames.push_back(flattened);
        continue;
      }
      std::string title = compact_bookmark_title(node.title);
      if (title.empty()) title = "Folder";
      const Frame parent = frame;
      NOMVEL_BOOKMARK_TRY(sub, find_or_create_folder(parent.folder, title));
      if (!*sub) continue;
      NOMVEL_BOOKMARK_TRY(read, push_url_set(url_sets, **sub));
      frames.push_back({**sub, parent.depth + 1, node.children, url_sets.size() - 1, true});
    }
    return {};
  }

 private:
  StoreResult<void> push_url_set(std::vector<std::unordered_set<std::string>>& url_sets, std::int64_t folder) {
    NOMVEL_BOOKMARK_TRY(
        statement, connection_.prepare_cached("SELECT url FROM bookmarks WHERE parent_id = ?1 AND url IS NOT NULL"));
    NOMVEL_BOOKMARK_TRY(cursor, RowCursor::bind(*statement, {Param(folder)}));
    std::unordered_set<std::string> urls;
    while (true) {
      NOMVEL_BOOKMARK_TRY(url, next_mapped_row(*cursor, [](const Row& row) { return row.read_text(0); }));
      if (!*url) break;
      urls.insert(std::move(**url));
    }
    url_sets.push_back(std::move(urls));
    return {};
  }

  Connection& connection_;
  std::int64_t budget_;
  const std::int64_t added_at_;
  bool left_out_ = false;
  std::uint32_t created_ = 0;
};

// Whether any link of the tree is one the import would take.
bool holds_importable_link(std::span<const BookmarkImportNode> nodes) {
  std::vector<std::span<const BookmarkImportNode>> pending{nodes};
  while (!pending.empty()) {
    const auto list = pending.back();
    pending.pop_back();
    for (const BookmarkImportNode& node : list) {
      if (node.url ? core::is_public_web_url_text(*node.url) : false) return true;
      if (!node.url && !node.children.empty()) pending.push_back(node.children);
    }
  }
  return false;
}

}  // namespace

Checked<bookmark_reply::Imported> import_bookmarks(Connection& connection, const bookmark_command::Import& command,
                                                   std::int64_t added_at) {
  const std::string title = compact_bookmark_title(command.folder_title);
  if (title.empty()) return refusal<bookmark_reply::Imported>(BookmarkError::Invalid);
  NOMVEL_BOOKMARK_TRY(transaction, begin_store_transaction(connection));
  NOMVEL_BOOKMARK_TRY(count, count_bookmarks(connection));
  ImportWalk walk(connection, *count >= kMaxBookmarks ? 0 : kMaxBookmarks - *count, added_at);
  NOMVEL_BOOKMARK_TRY(folder, walk.find_or_create_folder(std::nullopt, title));
  if (!*folder) {
    // Nothing was written; the answer only tells whether the full profile turned anything away.
    NOMVEL_BOOKMARK_TRY(rolled_back, transaction->rollback());
    return bookmark_reply::Imported{holds_importable_link(command.nodes), 0};
  }
  NOMVEL_BOOKMARK_TRY(walked, walk.import_nodes(**folder, 1, command.nodes));
  // An import that added no link leaves no trace, not even the folder it made.
  if (walk.created() > 0) {
    NOMVEL_BOOKMARK_TRY(committed, transaction->commit());
  } else {
    NOMVEL_BOOKMARK_TRY(rolled_back, transaction->rollback());
  }
  return bookmark_reply::Imported{walk.left_out(), walk.created()};
}

}  // namespace nomvel::store::bookmarks

namespace nomvel::store {

BookmarkImportNode::BookmarkImportNode() = default;
BookmarkImportNode::BookmarkImportNode(const BookmarkImportNode&) = default;
BookmarkImportNode::BookmarkImportNode(BookmarkImportNode&&) noexcept = default;
BookmarkImportNode& BookmarkImportNode::operator=(const BookmarkImportNode&) = default;
BookmarkImportNode& BookmarkImportNode::operator=(BookmarkImportNode&&) noexcept = default;
BookmarkImportNode::~BookmarkImportNode() = default;

BookmarkImportNode BookmarkImportNode::link(std::string title, std::string url) {
  BookmarkImportNode node;
  node.title = std::move(title);
  node.url = std::move(url);
  return node;
}

BookmarkImportNode BookmarkImportNode::folder(std::string title, std::vector<BookmarkImportNode> children) {
  BookmarkImportNode node;
  node.title = std::move(title);
  node.children = std::move(children);
  return node;
}

}  // namespace nomvel::store
