#pragma once
// The protected Work database's files in the deepest folder of the namespace: the database, and the write-ahead log
// and its index that SQLite keeps beside it only while it needs them. The storage opens them only after proving
// they are the namespace's own, and proves it again around every use; a log or index found without its database is
// never adopted.

#include <expected>
#include <span>
#include <string_view>
#include <vector>

#include "nomvel/private_fs/native_storage.hpp"
#include "nomvel/private_fs/root_admission.hpp"

namespace nomvel::private_fs {

inline constexpr std::string_view kWorkDatabaseFileName = "work.sqlite";
inline constexpr std::string_view kWorkWalFileName = "work.sqlite-wal";
inline constexpr std::string_view kWorkShmFileName = "work.sqlite-shm";

// The node of "work.sqlite", created empty (and the folder flushed) when absent. While it is absent, a log or index
// of the same name is `Unsafe` and stays where it is.
std::expected<FileNode, PrivateFsError> ensure_work_database_file(PrivateNamespace& ns);

// The nodes of the log and then the index, of those that exist (zero to two); any failure but absence is the result.
std::expected<std::vector<FileNode>, PrivateFsError> collect_work_side_files(PrivateNamespace& ns);

// The admission of the file set: the database's node, then each side file's, in order.
std::expected<void, PrivateFsError> admit_work_file_set(PrivateNamespace& ns, const FileNode& database,
                                                        std::span<const FileNode> side_files);

// What the admission guard proves about the database's file set before and after each operation, with a single
// revalidation of the namespace chain for the whole proof: the database and every side file recorded so far are
// still the same files (device and inode), linked under their names; a log or index unlinked or replaced since,
// between two operations as well as during one, fails the proof. A side file that is there and not yet recorded
// is admitted, recorded and the deepest folder flushed. Any failure is `IdentityAmbiguous`.
class WorkFileSetIdentity final : public RootIdentity {
 public:
  WorkFileSetIdentity(const FileNode& database, std::vector<FileNode>& side_files)
      : database_(database), side_files_(side_files) {}
  std::expected<void, PrivateFsError> verify_root_identity(PrivateNamespace& ns) override;
  std::expected<void, PrivateFsError> verify_handle_identity(PrivateNamespace& ns, int mode) override;

 private:
  const FileNode& database_;
  std::vector<FileNode>& side_files_;
};

}  // namespace nomvel::private_fs
