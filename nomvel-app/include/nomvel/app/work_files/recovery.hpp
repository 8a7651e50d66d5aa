#pragma once
// Recoverable changes of a read text file: a move to another granted folder and a move to the Trash, each planned,
// approved by the person and then carried out by a blocking file operation on a slot of the file-operation pool
// while the asynchronous side waits with a deadline (recovery_wait.hpp). This build cannot verify the private
// recovery journal, so an operation that gets past its own checks answers `JournalUnverified` and touches no file; preparing a change answers
// `RecoverableChangesUnavailable` at once. The rest (plans, operations, the destination check, the wait) is whole.
//
// On Linux the Trash is the desktop's Trash folder ($XDG_DATA_HOME/Trash, and ".Trash-$uid" at the top of another
// mount), a folder's identity is (st_dev, st_ino) and another st_dev is another volume. The recovery root is the
// program's data folder; its ".nomvel-work-recovery" is a protected name, so no file tool reaches it.

#include <asio/any_io_executor.hpp>

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "nomvel/app/work_commands/workers.hpp"
#include "nomvel/app/work_files/grants.hpp"
#include "nomvel/platform/file_system.hpp"

namespace nomvel::app::work_files {

// An operation's answer: a `FileChangeError` code, or this one when the change was made with its recovery copy and
// receipt recorded. It has no message.
inline constexpr std::uint8_t kRecoverableConfirmed = 24;
inline constexpr std::size_t kRecoverableFileBytes = 65'536;

// The message of an operation's failure code (13 to 23); none for `kRecoverableConfirmed` and for codes that are
// not the recoverable changes' own.
std::optional<std::string_view> recoverable_outcome_text(std::uint8_t outcome);

// Sets the recovery root once; later calls, concurrent first calls included, leave the first root in place.
void set_recovery_root(std::string path);
// None until set; read without a lock.
const std::string* recovery_root();
// The root joined with ".nomvel-work-recovery"; none without a root.
std::optional<std::string> recovery_folder_path();

// A folder as the file system knows it, whatever its name.
struct FolderIdentity {
  std::uint64_t volume = 0;  // st_dev
  std::uint64_t index = 0;   // st_ino
  friend bool operator==(const FolderIdentity&, const FolderIdentity&) = default;
};
// The identity of an open descriptor that is a plain folder (not a link); none otherwise or when it cannot be read.
std::optional<FolderIdentity> folder_identity(int fd);

struct TrashPlan {
  std::string receipt;
  std::string source_path;       // as the call named it, for the plan text
  std::string source_canonical;  // from `resolve_granted_path`
  std::uint32_t size = 0;
  std::string digest;            // SHA-256 as read, lower-case hex
  platform::File source;         // the file held open until the operation ends
};

struct MoveDestination {
  std::string canonical;
  platform::File folder;  // the receiving folder, held since planning
  FolderIdentity identity;
};

struct MovePlan {
  TrashPlan source;
  MoveDestination destination;
};

// What the call checked before preparing: the source inside the grants with the digest it was read at and, for a
// move, the destination resolved against the working folder.
struct RecoverableChangeRequest {
  std::string source_path;
  std::string source_canonical;
  std::string read_digest;
  std::optional<std::string> destination;
};
using RecoverablePlan = std::variant<TrashPlan, MovePlan>;
// This build: `RecoverableChangesUnavailable` for every request.
std::expected<RecoverablePlan, FileChangeError> prepare_recoverable_change(const RecoverableChangeRequest& request);

// Shared by the flow, which alone sets it, and the operation, which reads it.
using RecoverableStopFlag = std::shared_ptr<std::atomic<bool>>;

struct RecoverableOperation {
  RecoverablePlan plan;
  std::string recovery_scope;
  std::string step_id;  // the step's identifier as text
  RecoverableStopFlag stop;
};

// Blocking; each closes every held descriptor of its plan before it answers.
std::uint8_t run_trash_operation(RecoverableOperation operation);
std::uint8_t run_move_operation(RecoverableOperation operation);
// `kRecoverableConfirmed` while the destination is still absent in the very folder approved; `UnsupportedFile` for a
// destination without a parent; `DestinationNotAbsent` for anything else.
std::uint8_t verify_move_destination(const MoveDestination& destination);


// The joining end of a started operation: its outcome once it ended (none while it runs, and none for an operation
// that ended without one), and a wake-up for the side that waits on it.
class RecoverableJoin {
 public:
  bool ended() const;
  // The outcome of an ended operation; none when it ended without one.
  std::optional<std::uint8_t> outcome() const;
  // Calls `wake` once the operation ends (at once when it has), on the thread that ends it.
  void on_end(std::function<void()> wake);
  void finish(std::optional<std::uint8_t> outcome);

 private:
  mutable std::mutex mutex_;
  bool ended_ = false;
  std::optional<std::uint8_t> outcome_;
  std::function<void()> wake_;
};

using RecoverableOperationBody = std::function<std::uint8_t(RecoverableOperation)>;
// The body that carries out its plan's kind: `run_trash_operation` or `run_move_operation`.
std::uint8_t run_planned_operation(RecoverableOperation operation);

// Takes a slot of the file-operation pool and starts `body` on the blocking pool; `WorkerCapacityHeld` at once when
// none is free, the operation dropped unstarted. The slot always goes back, before the end is seen; a body that throws
// ends without an outcome.
std::expected<std::shared_ptr<RecoverableJoin>, FileChangeError> run_recoverable_file_operation(
    RecoverableOperation operation, asio::any_io_executor blocking,
    const std::shared_ptr<work_commands::WorkerSlotPool>& pool = work_commands::file_operation_slot_pool(),
    RecoverableOperationBody body = run_planned_operation);

}  // namespace nomvel::app::work_files
