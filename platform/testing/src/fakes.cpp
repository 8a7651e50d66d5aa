/*
 * Test doubles that wrap or replace the system: a file system and a key store that answer scripted
 * errors before passing calls to a base, a clock that moves only when told, a scratch directory
 * and a child process to watch or kill. The two fault injectors share take_fault and ask it first
 * in each forwarded operation, so an injected error means the base was never called. The clock
 * keeps a list of parked waiters; advance moves the time and then wakes those whose deadline has
 * come.
 */
#include "nomvel/platform/fakes.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstdio>

namespace nomvel::platform {

namespace {

// A positive `times` counts down, 0 means spent and a negative one fails for good. With 2, two
// calls get the error and the third finds 0 and passes. A spent entry stays in the map because the
// returned pointer refers into it; callers copy the error at once.
template <class Faults, class Key>
const FsError* take_fault(Faults& faults, const Key& key) {
  auto it = faults.find(key);
  if (it == faults.end() || it->second.times == 0) return nullptr;
  if (it->second.times > 0) --it->second.times;
  return &it->second.error;
}

}  // namespace

// A second fault for the same operation and path replaces the first, along with whatever count it
// had left.
void FaultInjectingFileSystem::fail(FsOperation operation, std::string path, FsError error, int times) {
  faults_.insert_or_assign({operation, std::move(path)}, Fault{std::move(error), times});
}

int FaultInjectingFileSystem::calls(FsOperation operation, const std::string& path) const {
  auto it = calls_.find({operation, path});
  return it == calls_.end() ? 0 : it->second;
}

const FsError* FaultInjectingFileSystem::fault_for(FsOperation operation, const std::string& path) {
  std::pair<FsOperation, std::string> key{operation, path};
  // Counted before the fault is looked up, so calls() includes the ones that were made to fail.
  ++calls_[key];
  return take_fault(faults_, key);
}

std::expected<FileStatus, FsError> FaultInjectingFileSystem::status_no_follow(const std::string& path) {
  if (auto* e = fault_for(FsOperation::status_no_follow, path)) return std::unexpected(*e);
  return base_.status_no_follow(path);
}

void FaultInjectingFileSystem::report_final_path(std::string path, std::string final_path) {
  final_paths_.insert_or_assign(std::move(path), std::move(final_path));
}

std::expected<std::string, FsError> FaultInjectingFileSystem::directory_final_path(const std::string& path) {
  if (auto* e = fault_for(FsOperation::directory_final_path, path)) return std::unexpected(*e);
  // An injected fault wins over a reported path, and a reported path wins over the base, which is
  // then not asked at all.
  if (auto it = final_paths_.find(path); it != final_paths_.end()) return it->second;
  return base_.directory_final_path(path);
}

std::expected<void, FsError> FaultInjectingFileSystem::create_directories(const std::string& path) {
  if (auto* e = fault_for(FsOperation::create_directories, path)) return std::unexpected(*e);
  return base_.create_directories(path);
}

std::expected<void, FsError> FaultInjectingFileSystem::create_directory(const std::string& path) {
  if (auto* e = fault_for(FsOperation::create_directory, path)) return std::unexpected(*e);
  return base_.create_directory(path);
}

std::expected<std::vector<std::string>, FsError> FaultInjectingFileSystem::list_directory(const std::string& path,
                                                                                          std::size_t limit) {
  if (auto* e = fault_for(FsOperation::list_directory, path)) return std::unexpected(*e);
  return base_.list_directory(path, limit);
}

std::expected<File, FsError> FaultInjectingFileSystem::open(const std::string& path, OpenMode mode) {
  // Each open mode has a fault of its own; any mode other than the two below counts as open_read.
  FsOperation operation = FsOperation::open_read;
  if (mode == OpenMode::create_new) operation = FsOperation::open_create_new;
  if (mode == OpenMode::append_existing) operation = FsOperation::open_append_existing;
  if (auto* e = fault_for(operation, path)) return std::unexpected(*e);
  return base_.open(path, mode);
}

std::expected<File, FsError> FaultInjectingFileSystem::open_locked(const std::string& path) {
  if (auto* e = fault_for(FsOperation::open_locked, path)) return std::unexpected(*e);
  return base_.open_locked(path);
}

std::expected<void, FsError> FaultInjectingFileSystem::remove_file(const std::string& path) {
  if (auto* e = fault_for(FsOperation::remove_file, path)) return std::unexpected(*e);
  return base_.remove_file(path);
}

std::expected<void, FsError> FaultInjectingFileSystem::remove_tree(const std::string& path) {
  if (auto* e = fault_for(FsOperation::remove_tree, path)) return std::unexpected(*e);
  return base_.remove_tree(path);
}

std::expected<void, FsError> FaultInjectingFileSystem::rename_file(const std::string& from, const std::string& to) {
  // Renames are counted and failed under the destination path, so a fault set on `from` has no
  // effect here.
  if (auto* e = fault_for(FsOperation::rename_file, to)) return std::unexpected(*e);
  return base_.rename_file(from, to);
}

std::expected<void, FsError> FaultInjectingFileSystem::rename_file_no_replace(const std::string& from,
                                                                              const std::string& to) {
  if (auto* e = fault_for(FsOperation::rename_file_no_replace, to)) return std::unexpected(*e);
  return base_.rename_file_no_replace(from, to);
}

void FaultInjectingKeyStore::fail(KeyOperation operation, std::string name, FsError error, int times) {
  faults_.insert_or_assign({operation, std::move(name)}, Fault{std::move(error), times});
}

// For key operations the name is the key alone, without its folder, so a fault on a key strikes it
// in whichever folder it is used.
const FsError* FaultInjectingKeyStore::fault_for(KeyOperation operation, std::string_view name) {
  return take_fault(faults_, std::pair<KeyOperation, std::string>{operation, std::string(name)});
}

std::expected<void, FsError> FaultInjectingKeyStore::open_folder(std::string_view folder) {
  if (auto* e = fault_for(KeyOperation::open_folder, folder)) return std::unexpected(*e);
  return base_.open_folder(folder);
}

std::expected<bool, FsError> FaultInjectingKeyStore::create_key(std::string_view folder, std::string_view key) {
  if (auto* e = fault_for(KeyOperation::create_key, key)) return std::unexpected(*e);
  return base_.create_key(folder, key);
}

std::expected<registry::KeyValues, FsError> FaultInjectingKeyStore::read_key(std::string_view folder,
                                                                             std::string_view key) {
  if (auto* e = fault_for(KeyOperation::read_key, key)) return std::unexpected(*e);
  return base_.read_key(folder, key);
}

std::expected<void, FsError> FaultInjectingKeyStore::set_value(std::string_view folder, std::string_view key,
                                                               std::string_view value, std::uint32_t data) {
  if (auto* e = fault_for(KeyOperation::set_value, key)) return std::unexpected(*e);
  return base_.set_value(folder, key, value, data);
}

std::expected<void, FsError> FaultInjectingKeyStore::set_typed_value(std::string_view folder, std::string_view key,
                                                                     std::string_view value, std::uint32_t type,
                                                                     std::string_view bytes) {
  // Shares the set_value fault with the untyped form: a fault set for two times is used up by one
  // call of each.
  if (auto* e = fault_for(KeyOperation::set_value, key)) return std::unexpected(*e);
  return base_.set_typed_value(folder, key, value, type, bytes);
}

std::expected<void, FsError> FaultInjectingKeyStore::delete_key(std::string_view folder, std::string_view key) {
  if (auto* e = fault_for(KeyOperation::delete_key, key)) return std::unexpected(*e);
  return base_.delete_key(folder, key);
}

void ManualClock::sleep_for(std::chrono::milliseconds duration) {
  // Taken before the clock may move below, so it is the start of the sleep plus its duration in
  // either mode.
  const time_point deadline = now() + duration;
  if (sleeps_mode_ == Sleeps::advance_time) advance(duration);
  std::size_t index = 0;
  {
    std::lock_guard lock(mutex_);
    sleeps_.push_back(duration);
    index = sleeps_.size() - 1;
  }
  // Called with the mutex released, so the callback may itself call advance() or sleeps(), which
  // take it. The index is this sleep's place in sleeps().
  if (on_sleep) on_sleep(index);
  if (sleeps_mode_ == Sleeps::wait_for_time) {
    // Nobody else knows this mutex and condition variable and the condition is never true, so only
    // advance() reaching the deadline ends the wait. If on_sleep already moved the clock that far,
    // wait_until returns at once.
    std::mutex mutex;
    std::condition_variable cv;
    std::unique_lock lock(mutex);
    wait_until(lock, cv, deadline, [] { return false; });
  }
}

// Called with `lock` held and returns with it held. The condition is looked at before the time, so
// a wait whose condition holds answers true even past its deadline.
bool ManualClock::wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, time_point deadline,
                             WaitCondition ready) {
  for (;;) {
    if (ready()) return true;
    if (now() >= deadline) return false;
    Waiter waiter{lock.mutex(), &cv, deadline};
    // advance() takes the clock's mutex and then the waiter's. Parking while holding the caller's
    // mutex would take them in the opposite order and could deadlock.
    lock.unlock();
    park(waiter);
    lock.lock();
    // Parking let go of the caller's mutex, and so does unparking: the condition may change in either gap, so it is
    // looked at again each time the mutex is taken back. In between, every change comes with a notification under
    // that mutex, and so does time reaching the deadline.
    while (!ready() && now() < deadline) cv.wait(lock);
    lock.unlock();
    // The waiter lives on this stack frame, so it must leave the list before the loop goes round
    // or returns. advance() holds the clock's mutex while it notifies, so unparking waits until it
    // has finished with the pointer.
    unpark(waiter);
    lock.lock();
  }
}

// The caller must not hold the mutex of a waiter that falls due, because it is locked here.
void ManualClock::advance(std::chrono::steady_clock::duration duration) {
  std::lock_guard lock(mutex_);
  const time_point now = now_.load() + duration;
  now_.store(now);
  wall_.store(wall_.load() + std::chrono::duration_cast<wall_time_point::duration>(duration));
  for (Waiter* waiter : parked_) {
    if (waiter->deadline > now) continue;
    // The new time is stored before this lock is taken. A waiter that has just read the old time
    // still holds its mutex until it is really waiting, so the notification cannot slip in between
    // and be lost.
    std::lock_guard waiter_lock(*waiter->mutex);
    waiter->cv->notify_all();
  }
}

void ManualClock::park(Waiter& waiter) {
  std::lock_guard lock(mutex_);
  parked_.push_back(&waiter);
  parked_changed_.notify_all();
}

void ManualClock::unpark(Waiter& waiter) {
  std::lock_guard lock(mutex_);
  std::erase(parked_, &waiter);
  parked_changed_.notify_all();
}

std::size_t ManualClock::waiters() const {
  std::lock_guard lock(mutex_);
  return parked_.size();
}

// The limit is real time, not this clock's. A test calls this before advance() to know that
// another thread has reached its wait; false means too few were parked in time.
bool ManualClock::await_waiters(std::size_t count, std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return parked_changed_.wait_for(lock, limit, [&] { return parked_.size() >= count; });
}

std::vector<std::chrono::milliseconds> ManualClock::sleeps() const {
  std::lock_guard lock(mutex_);
  return sleeps_;
}

ScratchDirectory::ScratchDirectory() {
  const char* tmp = std::getenv("TMPDIR");
  // A TMPDIR that is unset or relative is passed over for /tmp. mkdtemp fills in the X's in place,
  // and realpath then resolves symbolic links, so the stored path is the directory's real one.
  std::string pattern = std::string(tmp && tmp[0] == '/' ? tmp : "/tmp") + "/nomvel-test-XXXXXX";
  char real[PATH_MAX];
  // Only tests use this; without a place to work in they cannot run at all.
  if (!mkdtemp(pattern.data()) || !realpath(pattern.c_str(), real)) {
    std::perror("scratch directory");
    std::abort();
  }
  path_ = real;
}

ScratchDirectory::~ScratchDirectory() { (void)real_file_system().remove_tree(path_); }

SleepingChild::SleepingChild() {
  char arg0[] = "sleep";
  char arg1[] = "100000";
  char* argv[] = {arg0, arg1, nullptr};
  pid_t pid = -1;
  // When the spawn fails, the object holds no child and the guards on pid_ below make the other
  // methods do nothing.
  if (posix_spawnp(&pid, "sleep", nullptr, nullptr, argv, environ) != 0) return;
  pid_ = pid;
  if (auto identity = read_process_identity(static_cast<std::uint32_t>(pid))) identity_ = *identity;
}

SleepingChild::~SleepingChild() {
  // The guard matters: kill with -1 would signal every process this one may signal.
  if (pid_ > 0) kill(pid_, SIGKILL);
  reap();
}

// Blocks until the child has ended. Answers the number of the signal that ended it, or 0 when it
// exited by itself or there was no child left to collect.
int SleepingChild::reap() {
  int status = 0;
  const bool collected = pid_ > 0 && waitpid(pid_, &status, 0) == pid_;
  // Once collected, the process id may be given to another process, so it is forgotten here; a
  // later reap or the destructor then signals and waits for nothing.
  pid_ = -1;
  return collected && WIFSIGNALED(status) ? WTERMSIG(status) : 0;
}

void SleepingChild::exit_now() {
  if (pid_ > 0) kill(pid_, SIGTERM);
  reap();
}

}  // namespace nomvel::platform
