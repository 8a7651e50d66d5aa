#pragma once
// Stand-ins for tests: a file system and a key store that pass every call on to a real one unless told to fail a
// given operation on a given path or key, and a clock that only moves when something sleeps. They produce the
// failures that a process running as root never meets on Linux (a file that cannot be deleted, a registry write
// refused) so that the error paths of their callers can be exercised.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "nomvel/platform/clock.hpp"
#include "nomvel/platform/file_system.hpp"
#include "nomvel/platform/process.hpp"
#include "nomvel/platform/registry/key_store.hpp"

namespace nomvel::platform {

enum class FsOperation : unsigned char {
  status_no_follow,
  directory_final_path,
  create_directories,
  create_directory,
  list_directory,
  open_read,
  open_create_new,
  open_append_existing,
  open_locked,
  remove_file,
  remove_tree,
  rename_file,             // faults on the destination path
  rename_file_no_replace,  // the same
};

class FaultInjectingFileSystem final : public FileSystem {
 public:
  explicit FaultInjectingFileSystem(FileSystem& base = real_file_system()) : base_(base) {}

  // The next `times` calls of `operation` on exactly `path` fail with `error`; every call when `times` is negative.
  void fail(FsOperation operation, std::string path, FsError error, int times = -1);
  // How many calls of `operation` on `path` were made, failed or not.
  int calls(FsOperation operation, const std::string& path) const;
  // directory_final_path of `path` answers `final_path`, as after the folder was moved or remounted elsewhere.
  void report_final_path(std::string path, std::string final_path);

  std::expected<FileStatus, FsError> status_no_follow(const std::string& path) override;
  std::expected<std::string, FsError> directory_final_path(const std::string& path) override;
  std::expected<void, FsError> create_directories(const std::string& path) override;
  std::expected<void, FsError> create_directory(const std::string& path) override;
  std::expected<std::vector<std::string>, FsError> list_directory(const std::string& path,
                                                                  std::size_t limit) override;
  std::expected<File, FsError> open(const std::string& path, OpenMode mode) override;
  std::expected<File, FsError> open_locked(const std::string& path) override;
  std::expected<void, FsError> remove_file(const std::string& path) override;
  std::expected<void, FsError> remove_tree(const std::string& path) override;
  std::expected<void, FsError> rename_file(const std::string& from, const std::string& to) override;
  std::expected<void, FsError> rename_file_no_replace(const std::string& from, const std::string& to) override;

 private:
  struct Fault {
    FsError error;
    int times;
  };
  // Counts the call; the injected error when one is due.
  const FsError* fault_for(FsOperation operation, const std::string& path);

  FileSystem& base_;
  std::map<std::pair<FsOperation, std::string>, Fault> faults_;
  std::map<std::pair<FsOperation, std::string>, int> calls_;
  std::map<std::string, std::string> final_paths_;
};

// A typed value's write fails as set_value does.
enum class KeyOperation : unsigned char { open_folder, create_key, read_key, set_value, delete_key };

class FaultInjectingKeyStore final : public registry::VolatileKeyStore {
 public:
  explicit FaultInjectingKeyStore(registry::VolatileKeyStore& base) : base_(base) {}

  // Fails `operation` on the key `name` (the folder for open_folder), as for the file system above.
  void fail(KeyOperation operation, std::string name, FsError error, int times = -1);

  std::expected<void, FsError> open_folder(std::string_view folder) override;
  std::expected<bool, FsError> create_key(std::string_view folder, std::string_view key) override;
  std::expected<registry::KeyValues, FsError> read_key(std::string_view folder, std::string_view key) override;
  std::expected<void, FsError> set_value(std::string_view folder, std::string_view key, std::string_view value,
                                         std::uint32_t data) override;
  std::expected<void, FsError> delete_key(std::string_view folder, std::string_view key) override;
  std::expected<bool, FsError> has_root() override { return base_.has_root(); }
  std::expected<bool, FsError> create_root() override { return base_.create_root(); }
  std::expected<bool, FsError> has_folder(std::string_view folder) override { return base_.has_folder(folder); }
  std::expected<std::vector<std::string>, FsError> list_folders() override { return base_.list_folders(); }
  std::expected<std::vector<std::string>, FsError> list_keys(std::string_view folder) override {
    return base_.list_keys(folder);
  }
  std::expected<void, FsError> set_typed_value(std::string_view folder, std::string_view key, std::string_view value,
                                               std::uint32_t type, std::string_view bytes) override;
  std::expected<void, FsError> delete_folder(std::string_view folder) override { return base_.delete_folder(folder); }

 private:
  struct Fault {
    FsError error;
    int times;
  };
  const FsError* fault_for(KeyOperation operation, std::string_view name);

  registry::VolatileKeyStore& base_;
  std::map<std::pair<KeyOperation, std::string>, Fault> faults_;
};

// Time moves only when a test moves it: by advance() and, by default, by every sleep, which moves it by the sleep's
// own length (code that retries on one thread has nobody else to move it). Made with Sleeps::wait_for_time, a sleep
// instead waits for the test to move time, like any other wait. Moving time wakes every wait and sleep on any thread
// whose deadline it reaches, so a test of a 30-second back-off takes no real time and its order is fixed. Every
// sleep is recorded and may run a hook (to release a lock "meanwhile", for instance).
//
// The monotonic time starts at the clock's epoch and the wall time at 2026-01-01T00:00:00Z; advance() moves both.
class ManualClock final : public Clock {
 public:
  enum class Sleeps : unsigned char { wait_for_time, advance_time };

  explicit ManualClock(Sleeps sleeps = Sleeps::advance_time) : sleeps_mode_(sleeps) {}
  ManualClock(const ManualClock&) = delete;
  ManualClock& operator=(const ManualClock&) = delete;

  time_point now() override { return now_.load(); }
  wall_time_point wall_now() override { return wall_.load(); }
  void sleep_for(std::chrono::milliseconds duration) override;
  bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, time_point deadline,
                  WaitCondition ready) override;

  void advance(std::chrono::steady_clock::duration duration);
  // Moves the wall clock alone, as a user or a time service does; waits are measured on the monotonic clock and
  // are not woken.
  void set_wall_now(wall_time_point wall) { wall_.store(wall); }

  // How many waits and sleeps are parked on this clock now.
  std::size_t waiters() const;
  // Blocks until at least `count` waits or sleeps are parked, so that a test moves time only once the thread it
  // drives is waiting; false when that did not happen within `limit` of real time (the test then fails, not hangs).
  bool await_waiters(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10));

  std::vector<std::chrono::milliseconds> sleeps() const;
  std::function<void(std::size_t sleep_index)> on_sleep;

 private:
  struct Waiter {
    std::mutex* mutex;
    std::condition_variable* cv;
    time_point deadline;
  };
  void park(Waiter& waiter);
  void unpark(Waiter& waiter);

  const Sleeps sleeps_mode_;
  std::atomic<time_point> now_{time_point{}};
  std::atomic<wall_time_point> wall_{wall_time_point{std::chrono::milliseconds(1'767'225'600'000)}};
  // Lock order: this mutex, then a waiter's mutex (to notify it without a lost wake-up). A waiter therefore parks
  // and unparks with its own mutex released, and now() and wall_now() take no lock at all.
  mutable std::mutex mutex_;
  std::condition_variable parked_changed_;
  std::vector<Waiter*> parked_;
  std::vector<std::chrono::milliseconds> sleeps_;
};

// A fresh directory under $TMPDIR (or /tmp), held by its real path and removed with everything in it when the
// value is destroyed.
class ScratchDirectory {
 public:
  ScratchDirectory();
  ~ScratchDirectory();
  ScratchDirectory(const ScratchDirectory&) = delete;
  ScratchDirectory& operator=(const ScratchDirectory&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

// A child process that sleeps until it is ended: a stand-in for a browser process. Killed and collected when the
// value is destroyed.
class SleepingChild {
 public:
  SleepingChild();
  ~SleepingChild();
  SleepingChild(const SleepingChild&) = delete;
  SleepingChild& operator=(const SleepingChild&) = delete;

  // Zero when the child could not be started.
  ProcessIdentity identity() const { return identity_; }
  // Waits for the child to end and collects it: the signal that ended it, or 0.
  int reap();
  // Ends it (SIGTERM) and collects it.
  void exit_now();

 private:
  int pid_ = -1;
  ProcessIdentity identity_;
};

}  // namespace nomvel::platform
