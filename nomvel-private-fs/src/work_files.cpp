/*
 * Opens or creates the work database, gathers the side files that exist beside it, and admits the
 * whole set against the namespace.
 */
#include "nomvel/private_fs/work_files.hpp"

namespace nomvel::private_fs {

std::expected<FileNode, PrivateFsError> ensure_work_database_file(PrivateNamespace& ns) {
  auto existing = open_file_node(ns, kWorkDatabaseFileName);
  // Only a definite `NotFound` leads on to creation; any other error is returned as it is.
  if (existing || existing.error() != PrivateFsError::NotFound) return existing;
  for (const std::string_view side : {kWorkWalFileName, kWorkShmFileName}) {
    auto orphan = open_file_node(ns, side);
    // A side file without its database is refused, so a new database never starts beside
    // leftovers.
    if (orphan) return std::unexpected(PrivateFsError::Unsafe);
    if (orphan.error() != PrivateFsError::NotFound) return std::unexpected(orphan.error());
  }
  if (!check_component_name(kWorkDatabaseFileName)) return std::unexpected(PrivateFsError::Unsafe);
  auto created = create_file_node(ns, kWorkDatabaseFileName);
  if (!created) return created;
  // If this sync fails, the created file is not removed here, and a later call meets it at the
  // first open.
  if (auto synced = sync_namespace_directory(ns); !synced) return std::unexpected(synced.error());
  return created;
}

// Missing side files are normal: the result may be empty.
std::expected<std::vector<FileNode>, PrivateFsError> collect_work_side_files(PrivateNamespace& ns) {
  std::vector<FileNode> nodes;
  for (const std::string_view side : {kWorkWalFileName, kWorkShmFileName}) {
    auto node = open_file_node(ns, side);
    if (node) {
      nodes.push_back(std::move(*node));
    } else if (node.error() != PrivateFsError::NotFound) {
      return std::unexpected(node.error());
    }
  }
  return nodes;
}

// Stops at the first node that fails, the database before its side files.
std::expected<void, PrivateFsError> admit_work_file_set(PrivateNamespace& ns, const FileNode& database,
                                                        std::span<const FileNode> side_files) {
  if (auto ok = admit_native_storage(database, ns); !ok) return ok;
  for (const FileNode& side : side_files) {
    if (auto ok = admit_native_storage(side, ns); !ok) return ok;
  }
  return {};
}

}  // namespace nomvel::private_fs
