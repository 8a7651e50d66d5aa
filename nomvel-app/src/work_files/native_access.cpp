/*
 * Opens, reads, lists, replaces and moves files through held descriptors instead of repeated path
 * lookups. A path is walked from "/" one component at a time into a HandleChain, later calls work
 * relative to the folder it holds, and descriptors are checked against the path they should have.
 * Reading opens the file this way, reads up to a limit and then checks its place once more.
 * Replacing pins the folder, writes and syncs a temporary file, compares the target's digest and
 * only then renames. Hooks set for the current thread can run at fixed points between these steps.
 */
#include "nomvel/app/work_files/native_access.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <memory>

#include "file_results.hpp"
#include "native_access_hooks.hpp"
#include "opened_file.hpp"
#include "nomvel/core/credential_text.hpp"
#include "nomvel/core/ulid.hpp"
#include "nomvel/core/utf8.hpp"
#include "nomvel/core/work/check.hpp"

namespace nomvel::app::work_files {

namespace detail {

namespace {
// Points into the innermost live ScopedNativeAccessHooks of this thread, or is null. Other threads
// do not see the hooks.
thread_local const NativeAccessHooks* current_hooks = nullptr;
}  // namespace

const NativeAccessHooks* native_access_hooks() { return current_hooks; }

// Scopes may nest, and each restores the one before it. They must therefore end in reverse order
// and on the thread that created them.
ScopedNativeAccessHooks::ScopedNativeAccessHooks(NativeAccessHooks hooks)
    : hooks_(std::move(hooks)), previous_(current_hooks) {
  // The address of a member is published here, so the object has to stay in place while it is
  // installed.
  current_hooks = &hooks_;
}
ScopedNativeAccessHooks::~ScopedNativeAccessHooks() { current_hooks = previous_; }

}  // namespace detail

// "/a/b/c" gives "/a/b" and "c", and "/a" gives "/" and "a". "/" has no last name and gives
// nothing.
std::optional<std::pair<std::string, std::string>> split_parent_path(std::string_view path) {
  const auto components = platform::absolute_path_components(path);
  if (!components || components->empty()) return std::nullopt;
  std::string parent;
  for (std::size_t i = 0; i + 1 < components->size(); ++i) parent += '/' + std::string((*components)[i]);
  if (parent.empty()) parent = "/";
  return std::pair{std::move(parent), std::string(components->back())};
}

namespace {

using platform::File;
using detail::Result;
using detail::fail;

// Does nothing when no hooks are installed or the chosen one is empty.
void run_hook(std::function<void()> detail::NativeAccessHooks::*member) {
  const auto* hooks = detail::native_access_hooks();
  if (hooks != nullptr && hooks->*member) (hooks->*member)();
}

constexpr std::size_t kReadChunkBytes = 64 * 1024;


// A time outside what a file time holds (a file system can store one) counts as its nearest end.
std::uint64_t last_write_time(const struct stat& st) {
  // The result counts units of 100 ns, 10,000,000 to a second, from an epoch kEpochSeconds before
  // the Unix one. One second and 500 ns after the Unix epoch gives (1 + kEpochSeconds) *
  // 10,000,000 + 5.
  constexpr std::int64_t kEpochSeconds = static_cast<std::int64_t>(kUnixEpochFileTime / 10'000'000U);
  // One whole second is held back so that adding the nanosecond part, at most 9,999,999 units,
  // cannot overflow.
  constexpr std::int64_t kLastSeconds = static_cast<std::int64_t>(UINT64_MAX / 10'000'000U) - kEpochSeconds - 1;
  const std::int64_t seconds = static_cast<std::int64_t>(st.st_mtim.tv_sec);
  if (seconds < -kEpochSeconds) return 0;
  if (seconds > kLastSeconds) return UINT64_MAX;
  return static_cast<std::uint64_t>(seconds + kEpochSeconds) * 10'000'000U +
         static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 100U;
}

// Device and inode together identify a file. open_file_in compares this identity to see that two
// opens reached the same one.
GrantedFileMetadata metadata_of(const struct stat& st) {
  return GrantedFileMetadata{
      platform::NodeIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                             S_ISDIR(st.st_mode)},
      static_cast<std::uint64_t>(st.st_size), st.st_mode, last_write_time(st), static_cast<std::uint64_t>(st.st_nlink)};
}

// NotFound must mean only that the name is absent, because replace_granted_file takes it as leave
// to create the file. ELOOP is how a no-follow open reports a link, so it becomes a refusal.
WorkFileError open_error(int error) {
  if (error == ENOENT) return WorkFileError::NotFound;
  if (error == ELOOP) return WorkFileError::PathNotAvailable;
  return WorkFileError::AccessFailed;
}

}  // namespace

namespace detail {

// path is the full path that name in parent is expected to have. An O_PATH descriptor is taken
// first, which gives no access to the content; the file is opened for reading only once it is
// known to be a regular file.
Result<OpenedFile> open_file_in(int parent, const std::string& path, const std::string& name, bool for_read) {
  struct stat seen {};
  if (::fstatat(parent, name.c_str(), &seen, AT_SYMLINK_NOFOLLOW) != 0) return fail(open_error(errno));
  if (S_ISLNK(seen.st_mode)) return fail(WorkFileError::PathNotAvailable);
  auto attributes = platform::open_component_nofollow(parent, name, O_PATH | O_CLOEXEC);
  if (!attributes) return fail(open_error(attributes.error()));
  // The name may have changed since the stat above, so the type and place of what was really
  // opened are checked again.
  if (!is_ordinary_handle(attributes->fd()) || !handle_resolves_to_path(attributes->fd(), path)) {
    return fail(WorkFileError::PathNotAvailable);
  }
  struct stat st {};
  if (::fstat(attributes->fd(), &st) != 0) return fail(WorkFileError::AccessFailed);
  if (!S_ISREG(st.st_mode)) return fail(WorkFileError::NotAFile);
  const platform::NodeIdentity identity = metadata_of(st).identity;

  OpenedFile file;
  if (for_read) {
    // O_NONBLOCK keeps the open from waiting if the name has meanwhile become a FIFO, and O_NOCTTY
    // keeps a terminal from becoming the controlling one.
    auto read = platform::open_component_nofollow(parent, name,
                                                  O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (!read) return fail(open_error(read.error()));
    if (!handle_resolves_to_path(read->fd(), path)) return fail(WorkFileError::PathNotAvailable);
    if (::fstat(read->fd(), &st) != 0) return fail(WorkFileError::AccessFailed);
    if (!S_ISREG(st.st_mode)) return fail(WorkFileError::NotAFile);
    // Both opens went by name, so a file swapped in between them shows up as a different identity.
    if (metadata_of(st).identity != identity) return fail(WorkFileError::PathNotAvailable);
    file.read = std::move(*read);
  }
  // A second hard link gives the same content another name, possibly outside the granted folders.
  // When the file was opened for reading, st describes that descriptor.
  if (st.st_nlink != 1) return fail(WorkFileError::PathNotAvailable);
  file.metadata = metadata_of(st);
  file.attributes = std::move(*attributes);
  return file;
}

// The size in the metadata only allows an early refusal and a reserve. The file may grow after it
// was opened, so the loop enforces the limit on the bytes it really gets.
Result<std::string> read_bounded(GrantedFile& file, std::size_t limit, std::string_view path) {
  if (file.metadata.size > limit) return fail(WorkFileError::OverReadLimit);
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(file.metadata.size));
  std::string chunk(kReadChunkBytes, '\0');
  bool first = true;
  while (bytes.size() <= limit) {
    // Asks for at most one byte beyond the limit, which tells a file that fits exactly from one
    // that is too long. With a limit of 10 and 10 bytes held, want is 1: end of file keeps the 10,
    // while one more byte makes 11 and is refused.
    const std::size_t want = std::min(chunk.size(), limit + 1 - bytes.size());
    const ssize_t n = ::read(file.read.fd(), chunk.data(), want);
    if (n < 0) {
      // A signal interrupted the read before any data arrived, so it is simply tried again.
      if (errno == EINTR) continue;
      return fail(WorkFileError::AccessFailed);
    }
    if (n == 0) break;
    bytes.append(chunk.data(), static_cast<std::size_t>(n));
    if (first) {
      first = false;
      run_hook(&detail::NativeAccessHooks::after_first_chunk);
    }
  }
  if (bytes.size() > limit) return fail(WorkFileError::OverReadLimit);
  // A folder renamed during the read leaves the bytes those of a file Work no longer reaches by this path.
  if (!handle_resolves_to_path(file.read.fd(), path)) return fail(WorkFileError::PathNotAvailable);
  return bytes;
}

// Opens the folder anew through ".", because the chain may hold it as O_PATH, which cannot be
// read. The new descriptor also has its own read position.
Result<FolderListing> open_folder_listing(int folder) {
  File listed(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!listed.is_open()) return fail(WorkFileError::AccessFailed);
  // The stream takes over the descriptor only on success; until then listed still closes it.
  DIR* dir = ::fdopendir(listed.fd());
  if (dir == nullptr) return fail(WorkFileError::AccessFailed);
  static_cast<void>(listed.release());  // closedir owns it now
  return FolderListing(dir);
}

// An empty optional marks the end of the folder. The view points into the stream's current entry
// and may be overwritten by the next call, so a caller that keeps the name must copy it.
Result<std::optional<std::string_view>> FolderListing::next() {
  while (true) {
    // readdir returns null both at the end and on failure, and only errno tells them apart, so it
    // has to be cleared before each call.
    errno = 0;
    const dirent* entry = ::readdir(dir_.get());
    if (entry == nullptr) {
      if (errno != 0) return fail(WorkFileError::AccessFailed);
      return std::nullopt;
    }
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") return name;
  }
}

}  // namespace detail

namespace {

using detail::open_file_in;
using detail::read_bounded;

// One move between held folders. RENAME_NOREPLACE keeps an existing destination; where the file system lacks the
// flag, a hard link followed by removing the old name does the same.
Result<void> move_between(int from_folder, const std::string& from_name, int to_folder, const std::string& to_name,
                          bool replace) {
  // A plain rename replaces an existing target in one step, so the name leads to either the old
  // file or the new one.
  if (replace) {
    if (::renameat(from_folder, from_name.c_str(), to_folder, to_name.c_str()) != 0) {
      return fail(WorkFileError::AccessFailed);
    }
    return {};
  }
  if (::renameat2(from_folder, from_name.c_str(), to_folder, to_name.c_str(), RENAME_NOREPLACE) == 0) return {};
  if (errno == EEXIST) return fail(WorkFileError::DestinationExists);
  // EINVAL and ENOSYS mean that the flag or the call is not supported. Any other error ends the
  // move, for example EXDEV when the folders are on different file systems.
  if (errno != EINVAL && errno != ENOSYS) return fail(WorkFileError::AccessFailed);
  if (::linkat(from_folder, from_name.c_str(), to_folder, to_name.c_str(), 0) != 0) {
    return fail(errno == EEXIST ? WorkFileError::DestinationExists : WorkFileError::AccessFailed);
  }
  ::unlinkat(from_folder, from_name.c_str(), 0);
  return {};
}

// After a move: the folder's entries on disk, and the folder still where it was held.
Result<void> settle_folder(const HandleChain& chain) {
  // Needs a chain opened with for_write, since fsync fails on an O_PATH descriptor. The move has
  // already happened by now, so an error from here does not mean that the old state is back.
  if (::fsync(chain.folder()) != 0) return fail(WorkFileError::AccessFailed);
  if (!handle_resolves_to_path(chain.folder(), chain.folder_path())) return fail(WorkFileError::PathNotAvailable);
  return {};
}

}  // namespace

// A moved-from optional still holds a value, so the pin is taken with exchange. That leaves the
// source no pin to remove.
HandleChain::HandleChain(HandleChain&& other) noexcept
    : handles_(std::move(other.handles_)),
      folder_path_(std::move(other.folder_path_)),
      folder_index_(other.folder_index_),
      named_pin_(std::exchange(other.named_pin_, std::nullopt)) {}

HandleChain& HandleChain::operator=(HandleChain&& other) noexcept {
  if (this != &other) {
    // The old pin has to go while handles_ still holds its folder; after the assignment below that
    // descriptor is gone.
    drop_named_pin();
    handles_ = std::move(other.handles_);
    folder_path_ = std::move(other.folder_path_);
    folder_index_ = other.folder_index_;
    named_pin_ = std::exchange(other.named_pin_, std::nullopt);
  }
  return *this;
}

// The members are still alive in the destructor body, so the folder descriptor is open for the
// unlink.
HandleChain::~HandleChain() { drop_named_pin(); }

void HandleChain::drop_named_pin() {
  // An empty or moved-from chain has no handle at the index, and the test keeps it from being
  // used. An unnamed pin needs nothing here, since it vanishes with its descriptor.
  if (named_pin_ && folder_index_ < handles_.size()) ::unlinkat(handles_[folder_index_].fd(), named_pin_->c_str(), 0);
  named_pin_.reset();
}

bool handle_resolves_to_path(int fd, std::string_view path) { return platform::descriptor_is_at(fd, path); }

// An O_PATH open with O_NOFOLLOW succeeds on a link and yields the link itself, so a successful
// open alone does not rule one out.
bool is_ordinary_handle(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && !S_ISLNK(st.st_mode);
}

// The first value says that the query failed, the second that there is exactly one link. A failure
// never reads as a single link, and neither does a deleted file with a count of 0.
LinkCount file_has_single_link(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return LinkCount{true, false};
  return LinkCount{false, st.st_nlink == 1};
}

// Each component is looked up in the folder opened just before it. for_write changes only how the
// last folder is opened; its ancestors stay O_PATH.
std::expected<HandleChain, WorkFileError> open_path_by_components(std::string_view path, bool for_write) {
  const auto unavailable = fail(WorkFileError::PathNotAvailable);
  const auto components = platform::absolute_path_components(path);
  // The path and each of its ancestors up to "/".
  if (!components || components->size() + 1 > kMaxPathLevels) return unavailable;
  auto root = platform::open_root_descriptor();
  if (!root) return unavailable;
  HandleChain chain;
  chain.push(std::move(*root));
  std::string opened;
  for (std::size_t i = 0; i < components->size(); ++i) {
    const bool last = i + 1 == components->size();
    // A folder written into is opened readable, which its fsync needs.
    const int flags = (last && for_write ? O_RDONLY : O_PATH) | O_DIRECTORY | O_CLOEXEC;
    auto folder = platform::open_component_nofollow(chain.back(), std::string((*components)[i]), flags);
    if (!folder || !is_ordinary_handle(folder->fd())) return unavailable;
    chain.push(std::move(*folder));
    opened += '/';
    opened += (*components)[i];
  }
  // The path "/" has no components, so the loop did not run and the chain holds just the root.
  if (opened.empty()) opened = "/";
  chain.folder_path_ = std::move(opened);
  // Fixed now because callers push further handles, such as a file or a pin, behind the folder.
  // folder() keeps naming the folder while back() moves on.
  chain.folder_index_ = chain.size() - 1;
  // A folder moved elsewhere during the walk still opens without an error; comparing the final
  // place with the path reveals it.
  if (!handle_resolves_to_path(chain.back(), chain.folder_path_)) return unavailable;
  return chain;
}

std::expected<GrantedFile, WorkFileError> open_granted_file(std::string_view path, bool for_read) {
  const auto parts = split_parent_path(path);
  if (!parts || path_has_protected_component(path)) return fail(WorkFileError::PathNotAvailable);
  auto parent = open_path_by_components(parts->first, false);
  if (!parent) return fail(parent.error());
  run_hook(&detail::NativeAccessHooks::after_parent_chain);
  // Nothing has been pushed behind the folder yet, so back() is still the parent itself.
  auto opened = open_file_in(parent->back(), join_path(parent->folder_path(), parts->second), parts->second, for_read);
  if (!opened) return fail(opened.error());
  // The file takes over the parent chain, with its own O_PATH descriptor added last, so the
  // folders stay held as long as the file does. Without for_read the read descriptor is left
  // closed.
  GrantedFile file{opened->metadata, std::move(*parent), std::move(opened->read)};
  file.chain.push(std::move(opened->attributes));
  return file;
}

std::expected<std::string, WorkFileError> read_granted_file(std::string_view path, std::size_t limit) {
  // A limit outside 1 to kReadLimitBytes is refused, not clamped.
  if (limit < 1 || limit > kReadLimitBytes) return fail(WorkFileError::PathNotAvailable);
  auto file = open_granted_file(path, true);
  if (!file) return fail(file.error());
  return read_bounded(*file, limit, path);
}

std::expected<GrantedFileRead, WorkFileError> digest_granted_file(std::string_view path, std::size_t limit) {
  auto bytes = read_granted_file(path, limit);
  if (!bytes) return fail(bytes.error());
  // The digest covers the raw bytes, so binary files get one too. It has to be taken before the
  // bytes are moved into the text.
  GrantedFileRead read{core::work::sha256_hex(*bytes), static_cast<std::uint32_t>(bytes->size()), std::nullopt};
  if (core::utf8::is_valid(*bytes)) {
    // Such a file yields neither text nor digest. replace_granted_file passes this error on, so it
    // does not overwrite the file either.
    if (core::contains_private_key_block(*bytes)) return fail(WorkFileError::CredentialContent);
    // Readable text is valid UTF-8 without a NUL byte; anything else is reported as binary.
    if (bytes->find('\0') == std::string::npos) read.text = std::move(*bytes);
  }
  return read;
}

std::expected<GrantedFolderListing, WorkFileError> enumerate_granted_folder(std::string_view path) {
  auto chain = open_path_by_components(path, false);
  if (!chain) return fail(chain.error());
  // The listing reads the held folder itself, never the path again.
  auto dir = detail::open_folder_listing(chain->back());
  if (!dir) return fail(dir.error());
  const int listed_fd = dir->fd();

  GrantedFolderListing listing;
  std::vector<std::string> names;
  // Collects up to one name more than the limit, which shows that the folder holds more without
  // reading it to the end. The limit counts names before the filters below, so a truncated listing
  // can hold fewer entries than the maximum.
  while (names.size() <= kMaxFolderEntries) {
    auto name = dir->next();
    if (!name) return fail(name.error());
    if (!*name) break;
    names.emplace_back(**name);
  }
  if (names.size() > kMaxFolderEntries) {
    listing.truncated = true;
    names.resize(kMaxFolderEntries);
  }

  // The folder's own components are the same for every entry: they are tested once, each entry's name apart.
  const bool folder_protected = path_has_protected_component(chain->folder_path());
  for (const std::string& name : names) {
    const std::string full = join_path(chain->folder_path(), name);
    // In a protected folder every entry is skipped, so the listing comes back empty and not as an
    // error.
    if (folder_protected || is_protected_name(name)) continue;
    struct stat st {};
    // A failed stat ends the whole listing, whereas a file that open_file_in refuses further down
    // is only left out.
    if (::fstatat(listed_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fail(WorkFileError::AccessFailed);
    if (S_ISLNK(st.st_mode)) continue;
    if (S_ISDIR(st.st_mode)) {
      listing.entries.push_back(GrantedDirEntry{full, true, static_cast<std::uint64_t>(st.st_size), last_write_time(st)});
      continue;
    }
    // The file must open as a granted file: one name, no link, a regular file where it was listed.
    auto file = open_file_in(chain->back(), full, name, false);
    if (!file) continue;
    listing.entries.push_back(GrantedDirEntry{full, false, file->metadata.size, file->metadata.last_write});
  }
  return listing;
}

// Creates a pin file in the folder and keeps it open at the end of the chain, which shows that the
// folder accepts new files and that they appear at the expected path.
std::expected<HandleChain, WorkFileError> open_folder_for_write(std::string_view path) {
  const auto unavailable = fail(WorkFileError::PathNotAvailable);
  auto chain = open_path_by_components(path, true);
  if (!chain) return unavailable;
  const int folder = chain->folder();
  const std::string pin = std::string(kPinPrefix) + core::format_ulid(core::new_ulid());
  const auto pin_char = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
  };
  // Tests the generated name before it is used in the file system. The allowed characters exclude
  // "/", so it stays a single component.
  if (pin.size() <= 11 || pin.size() > kPinNameMaxChars || !pin.starts_with(kPinPrefix) ||
      !std::all_of(pin.begin(), pin.end(), pin_char)) {
    return unavailable;
  }

  const auto* hooks = detail::native_access_hooks();
  File held;
  bool named = false;
  if (hooks == nullptr || !hooks->refuse_unnamed_pin) {
    // O_TMPFILE makes a file without a name that disappears when its descriptor closes, so nothing
    // has to be removed later.
    held = File(::openat(folder, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    // These three errors can mean that unnamed files are not supported here, and the named pin
    // below is tried instead. Any other error refuses the folder.
    if (!held.is_open() && errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return unavailable;
  }
  if (!held.is_open()) {
    auto created = platform::open_component_nofollow(folder, pin, O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0600);
    if (!created) return unavailable;
    held = std::move(*created);
    // Recorded right after creation, so the chain's destructor removes the file on each later
    // return, the refusal below included.
    chain->named_pin_ = pin;
    named = true;
  }
  // The pin's own final path ties the held folder to its path: an unnamed pin shows as "#<inode> (deleted)" in it.
  const auto pin_path = platform::descriptor_final_path(held.fd());
  const std::string expected = join_path(chain->folder_path(), named ? pin : std::string());
  // For an unnamed pin in "/g", expected is "/g/": "/g/#12 (deleted)" passes, while "/g/sub/#12
  // (deleted)" fails on the further slash. A named pin must match in full.
  const bool in_folder = pin_path && (named ? *pin_path == expected
                                            : pin_path->starts_with(expected) &&
                                                  pin_path->find('/', expected.size()) == std::string::npos);
  if (!is_ordinary_handle(folder) || !in_folder) return unavailable;
  chain->push(std::move(held));
  return chain;
}

// expected_digest states what the caller believes is there: no value means that the file must not
// exist, a value means that its content must still have this digest.
std::expected<void, WorkFileError> replace_granted_file(std::string_view path, std::string_view bytes,
                                                        const std::optional<std::string>& expected_digest) {
  const auto parts = split_parent_path(path);
  if (!parts || path_has_protected_component(path)) return fail(WorkFileError::PathNotAvailable);
  auto chain = open_folder_for_write(parts->first);
  if (!chain) return fail(chain.error());
  const int folder = chain->folder();
  const std::string& name = parts->second;

  // The temporary file is made in the target's own folder, so the final rename stays within one
  // folder.
  const std::string temporary = std::string(kTemporaryPrefix) + core::format_ulid(core::new_ulid());
  auto created = platform::open_component_nofollow(folder, temporary, O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0666);
  if (!created) return fail(WorkFileError::AccessFailed);
  File written = std::move(*created);
  // Whatever happens next, the temporary name goes (a no-op once it was moved onto the target).
  struct RemoveTemporary {
    // The guard refers to locals and to a descriptor the chain owns. All of them are declared
    // before it and so are destroyed after it.
    File& file;
    int folder;
    const std::string& name;
    ~RemoveTemporary() {
      file.close();
      ::unlinkat(folder, name.c_str(), 0);
    }
  } remove{written, folder, temporary};

  if (!handle_resolves_to_path(written.fd(), join_path(chain->folder_path(), temporary))) {
    return fail(WorkFileError::PathNotAvailable);
  }
  struct stat target {};
  // An existing target passes its mode bits on to the new file, and fchmod is not subject to the
  // umask. For a new file the mode from the creation above stays.
  if (::fstatat(folder, name.c_str(), &target, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(target.st_mode) &&
      ::fchmod(written.fd(), target.st_mode & 07777) != 0) {
    return fail(WorkFileError::AccessFailed);
  }
  // The content is synced before the rename, so that after a crash the target name does not lead
  // to data that never reached the disk.
  if (!written.write_all(bytes) || !written.sync()) return fail(WorkFileError::AccessFailed);

  // The target is read only now, after the slow write, which keeps the time between this
  // comparison and the move short.
  const auto current = digest_granted_file(path, kReadLimitBytes);
  bool replace = false;
  if (!current) {
    if (current.error() != WorkFileError::NotFound) return fail(current.error());
    if (expected_digest) return fail(WorkFileError::ChangedSinceRead);
  } else {
    // An existing file that the caller did not expect counts as changed, just like one with
    // another digest.
    if (!expected_digest || current->digest != *expected_digest) return fail(WorkFileError::ChangedSinceRead);
    replace = true;
  }
  run_hook(&detail::NativeAccessHooks::before_move);
  // replace is false when no file was found, so one that has appeared since is kept and reported
  // as a change, not overwritten.
  if (auto moved = move_between(folder, temporary, folder, name, replace); !moved) {
    return fail(moved.error() == WorkFileError::DestinationExists ? WorkFileError::ChangedSinceRead : moved.error());
  }
  return settle_folder(*chain);
}

std::expected<void, WorkFileError> move_file_write_through(std::string_view from, std::string_view to, bool replace) {
  const auto source = split_parent_path(from);
  const auto target = split_parent_path(to);
  if (!source || !target) return fail(WorkFileError::AccessFailed);
  // Both folders are opened for writing because both are synced at the end: one gains a name and
  // the other loses one.
  auto from_chain = open_path_by_components(source->first, true);
  auto to_chain = open_path_by_components(target->first, true);
  if (!from_chain || !to_chain) return fail(WorkFileError::AccessFailed);
  if (auto moved = move_between(from_chain->folder(), source->second, to_chain->folder(), target->second, replace);
      !moved) {
    return moved;
  }
  // The folder with the new name is synced before the one that lost the old name. If this fails,
  // the source folder is not synced.
  if (auto settled = settle_folder(*to_chain); !settled) return settled;
  return settle_folder(*from_chain);
}

}  // namespace nomvel::app::work_files
