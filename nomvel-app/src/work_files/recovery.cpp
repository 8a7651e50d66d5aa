/*
 * Runs recoverable trash and move operations on a blocking executor and reports each end as a
 * one-byte outcome code. In their present form the operations make their checks and finish with
 * JournalUnverified, without touching the files. The recovery root must be set before they run, or
 * they stop at the first check. A caller takes a worker slot by starting an operation and gets a
 * join, through which the worker thread hands over the outcome and wakes whoever waits.
 */
#include "nomvel/app/work_files/recovery.hpp"

#include <asio/post.hpp>

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <random>

#include "nomvel/app/work_files/native_access.hpp"
#include "nomvel/app/work_files/recovery_wait.hpp"

namespace nomvel::app::work_files {

namespace {

// These bounds are used as a closed range, so the codes between the two enumerators must stay
// contiguous for recoverable_outcome_text to name the right ones.
constexpr auto kFirstRecoverableCode = static_cast<std::uint8_t>(FileChangeError::RecoverableChangesUnavailable);
constexpr auto kLastRecoverableCode = static_cast<std::uint8_t>(FileChangeError::OperationTimedOut);
constexpr auto kDestinationNotAbsent = static_cast<std::uint8_t>(FileChangeError::DestinationNotAbsent);

// Written once, never freed: readers take the pointer without a lock for the life of the process.
std::atomic<const std::string*> recovery_root_cell{nullptr};

// What the operation does in this build once its own checks pass: the journal is not verified, nothing is changed.
std::uint8_t recovery_unverified_journal() {
  static_cast<void>(recovery_folder_path());
  return static_cast<std::uint8_t>(FileChangeError::JournalUnverified);
}

}  // namespace

std::optional<std::string_view> recoverable_outcome_text(std::uint8_t outcome) {
  if (outcome < kFirstRecoverableCode || outcome > kLastRecoverableCode) return std::nullopt;
  return file_change_error_text(static_cast<FileChangeError>(outcome));
}

void set_recovery_root(std::string path) {
  auto* offered = new std::string(std::move(path));
  const std::string* expected = nullptr;
  // The first call wins: after "/a" and then "/b" the root stays "/a", and the second string is
  // deleted because no reader can have seen it. The release half publishes the string's contents
  // to the acquire load in recovery_root.
  if (!recovery_root_cell.compare_exchange_strong(expected, offered, std::memory_order_acq_rel)) delete offered;
}

const std::string* recovery_root() { return recovery_root_cell.load(std::memory_order_acquire); }

std::optional<std::string> recovery_folder_path() {
  const std::string* root = recovery_root();
  if (root == nullptr) return std::nullopt;
  return join_path(*root, kRecoveryFolderName);
}

std::optional<FolderIdentity> folder_identity(int fd) {
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  // An inode number is unique only within its device, so both are needed to tell two folders
  // apart.
  return FolderIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

std::expected<RecoverablePlan, FileChangeError> prepare_recoverable_change(const RecoverableChangeRequest&) {
  return std::unexpected(FileChangeError::RecoverableChangesUnavailable);
}

std::uint8_t run_trash_operation(RecoverableOperation operation) {
  const RecoverableOperation held = std::move(operation);  // closes the plan's descriptors on every return
  // Checked before the stop flag, so without a root even a stopped operation reports that
  // recoverable changes are unavailable.
  if (recovery_root() == nullptr) return kFirstRecoverableCode;
  if (held.stop && held.stop->load(std::memory_order_acquire)) {
    return static_cast<std::uint8_t>(FileChangeError::StoppedBeforeMove);
  }
  return recovery_unverified_journal();
}

std::uint8_t run_move_operation(RecoverableOperation operation) {
  const RecoverableOperation held = std::move(operation);
  if (recovery_root() == nullptr) return kFirstRecoverableCode;
  if (held.stop && held.stop->load(std::memory_order_acquire)) {
    return static_cast<std::uint8_t>(FileChangeError::StoppedBeforeMove);
  }
  const auto* move = std::get_if<MovePlan>(&held.plan);
  if (move == nullptr) return static_cast<std::uint8_t>(FileChangeError::UnsupportedFile);
  // Comes after the stop check, so a stopped move does not open the destination. A refusal is
  // passed on as the outcome unchanged.
  if (const std::uint8_t verified = verify_move_destination(move->destination); verified != kRecoverableConfirmed) {
    return verified;
  }
  return recovery_unverified_journal();
}

// Confirms that the path still leads to the folder recorded in the plan, that the held descriptor
// is that same folder, and that the name is free in it.
std::uint8_t verify_move_destination(const MoveDestination& destination) {
  const auto split = split_parent_path(destination.canonical);
  if (!split) return static_cast<std::uint8_t>(FileChangeError::UnsupportedFile);
  const auto& [parent, name] = *split;
  const platform::File fresh(::open(parent.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  // O_NOFOLLOW refuses a link only in the last component; comparing the handle with the path
  // covers the folders above it.
  if (!fresh.is_open() || !handle_resolves_to_path(fresh.fd(), parent)) return kDestinationNotAbsent;
  const auto now = folder_identity(fresh.fd());
  if (!now || *now != destination.identity) return kDestinationNotAbsent;
  const auto held = folder_identity(destination.folder.fd());
  if (!held || *held != destination.identity) return kDestinationNotAbsent;
  struct stat st {};
  if (::fstatat(fresh.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return kDestinationNotAbsent;
  // Only ENOENT proves the name absent; any other error, such as a denied lookup, counts as
  // occupied. A dangling link also counts, since fstatat does not follow it. errno must be read
  // before another call can change it.
  return errno == ENOENT ? kRecoverableConfirmed : kDestinationNotAbsent;
}

bool RecoverableJoin::ended() const {
  const std::lock_guard hold(mutex_);
  return ended_;
}

// Empty both before the end and after a body that threw, so ended() is needed to tell the two
// apart.
std::optional<std::uint8_t> RecoverableJoin::outcome() const {
  const std::lock_guard hold(mutex_);
  return outcome_;
}

// If the operation has already ended, `wake` runs at once on the calling thread; otherwise it
// replaces any callback stored earlier. It runs without the lock, so it may call ended() or
// outcome().
void RecoverableJoin::on_end(std::function<void()> wake) {
  std::unique_lock hold(mutex_);
  if (ended_) {
    hold.unlock();
    if (wake) wake();
    return;
  }
  wake_ = std::move(wake);
}

void RecoverableJoin::finish(std::optional<std::uint8_t> outcome) {
  std::function<void()> wake;
  {
    const std::lock_guard hold(mutex_);
    ended_ = true;
    outcome_ = outcome;
    // Moved out under the lock and called after it, with the outcome already stored, so the
    // callback sees the finished state.
    wake = std::move(wake_);
  }
  if (wake) wake();
}

std::uint8_t run_planned_operation(RecoverableOperation operation) {
  const bool move = std::holds_alternative<MovePlan>(operation.plan);
  return move ? run_move_operation(std::move(operation)) : run_trash_operation(std::move(operation));
}

std::expected<std::shared_ptr<RecoverableJoin>, FileChangeError> run_recoverable_file_operation(
    RecoverableOperation operation, asio::any_io_executor blocking,
    const std::shared_ptr<work_commands::WorkerSlotPool>& pool, RecoverableOperationBody body) {
  auto slot = work_commands::take_worker_slot(pool);
  if (!slot) return std::unexpected(FileChangeError::WorkerCapacityHeld);
  slot->release_even_if_unconfirmed();
  auto join = std::make_shared<RecoverableJoin>();
  auto shared = std::make_shared<RecoverableOperation>(std::move(operation));
  auto held = std::make_shared<std::optional<work_commands::WorkerSlot>>(std::move(*slot));
  asio::post(blocking, [join, shared, held, body = std::move(body)]() mutable {
    std::optional<std::uint8_t> outcome;
    try {
      // An exception leaves the outcome empty and goes no further; otherwise finish would be
      // skipped and a waiter never woken.
      outcome = body(std::move(*shared));
    } catch (...) {
    }
    shared.reset();
    // Emptying the optional itself returns the slot even if the posting function still holds its
    // copy of the pointer.
    held->reset();  // a recoverable operation always gives its slot back, before its end is seen
    join->finish(outcome);
  });
  return join;
}

std::uint8_t recoverable_wait_first_event() {
  // One generator per thread needs no lock and is seeded once. The distribution draws 0, 1 or 2 as
  // int because the standard does not allow it an 8-bit type.
  thread_local std::minstd_rand generator(std::random_device{}());
  return static_cast<std::uint8_t>(std::uniform_int_distribution<int>(0, 2)(generator));
}

}  // namespace nomvel::app::work_files
