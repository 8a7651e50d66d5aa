#pragma once
// Opening what Work reads or writes inside a granted folder so that a swap between the check and the use is
// refused: every folder on the way is opened by its own descriptor from "/" without following a link, the chain is
// held for the operation, and every file opened is checked to be the file its path names. On top of that: the
// bounded, digested read of a granted file, the enumeration of a granted folder and the atomic replacement of a
// file through a temporary file and one write-through move.
//
// Linux has no share modes: a held folder can still be renamed. Every step works relative to the held descriptors
// and the kernel's final path of the last one is tested again after it, so a rename is detected, not prevented.
// Every path given here is a canonical path from `resolve_granted_path`.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "nomvel/app/work_files/grants.hpp"
#include "nomvel/platform/descriptor_chain.hpp"
#include "nomvel/platform/file_system.hpp"

namespace nomvel::app::work_files {

inline constexpr std::size_t kReadLimitBytes = 1'048'576;
inline constexpr std::size_t kMaxPathLevels = 128;
inline constexpr std::size_t kMaxFolderEntries = 2'000;
inline constexpr std::string_view kPinPrefix = ".nomvel-pin-";
inline constexpr std::string_view kTemporaryPrefix = ".nomvel-";
inline constexpr std::size_t kPinNameMaxChars = 128;

// Open descriptors from "/" down to the last folder (and, for files and pins, the file's own at the end). Dropping
// the chain closes them all, and removes a named pin left where the file system refused an unnamed one.
class HandleChain {
 public:
  HandleChain() = default;
  HandleChain(HandleChain&& other) noexcept;
  HandleChain& operator=(HandleChain&& other) noexcept;
  HandleChain(const HandleChain&) = delete;
  HandleChain& operator=(const HandleChain&) = delete;
  ~HandleChain();

  std::size_t size() const { return handles_.size(); }
  int back() const { return handles_.back().fd(); }
  int at(std::size_t index) const { return handles_.at(index).fd(); }
  // The last folder: the path it was opened as, and its descriptor.
  const std::string& folder_path() const { return folder_path_; }
  int folder() const { return handles_.at(folder_index_).fd(); }
  void push(platform::File handle) { handles_.push_back(std::move(handle)); }

 private:
  friend std::expected<HandleChain, WorkFileError> open_path_by_components(std::string_view path, bool for_write);
  friend std::expected<HandleChain, WorkFileError> open_folder_for_write(std::string_view path);
  void drop_named_pin();

  std::vector<platform::File> handles_;
  std::string folder_path_;
  std::size_t folder_index_ = 0;      // the last folder's place in the chain
  std::optional<std::string> named_pin_;  // a pin that needs removing when the chain drops
};

// Last-write times are kept as file times: 100-nanosecond units since 1601-01-01, the unit the searches order by.
inline constexpr std::uint64_t kUnixEpochFileTime = 116'444'736'000'000'000;

struct GrantedFileMetadata {
  platform::NodeIdentity identity;
  std::uint64_t size = 0;
  mode_t mode = 0;
  std::uint64_t last_write = 0;
  std::uint64_t links = 0;
};

// A file opened for reading (or only looked at): its metadata, its parent's chain with the file's path descriptor at
// the end, and the read descriptor (closed when nothing is read).
struct GrantedFile {
  GrantedFileMetadata metadata;
  HandleChain chain;
  platform::File read;
};

struct GrantedFileRead {
  std::string digest;                // SHA-256, 64 lower-case hex digits
  std::uint32_t bytes = 0;
  std::optional<std::string> text;   // valid UTF-8 without NUL only
  friend bool operator==(const GrantedFileRead&, const GrantedFileRead&) = default;
};

struct GrantedDirEntry {
  std::string path;
  bool folder = false;
  std::uint64_t size = 0;
  std::uint64_t last_write = 0;
  friend bool operator==(const GrantedDirEntry&, const GrantedDirEntry&) = default;
};

struct GrantedFolderListing {
  std::vector<GrantedDirEntry> entries;  // in enumeration order
  bool truncated = false;                // more than 2,000 entries
};

// The folder and every ancestor, each opened below its parent with O_PATH|O_NOFOLLOW|O_DIRECTORY (the last readable
// when it is for a write); at most 128 levels; the last must still be at `path`. Any failure is `PathNotAvailable`.
std::expected<HandleChain, WorkFileError> open_path_by_components(std::string_view path, bool for_write);

// `PathNotAvailable`, `NotFound`, `NotAFile` or `AccessFailed`.
std::expected<GrantedFile, WorkFileError> open_granted_file(std::string_view path, bool for_read);

// At most `limit` bytes (1 to 1,048,576); more is `OverReadLimit`.
std::expected<std::string, WorkFileError> read_granted_file(std::string_view path, std::size_t limit);

// The read with its digest and, for readable text, the text; credential content in text is `CredentialContent`.
std::expected<GrantedFileRead, WorkFileError> digest_granted_file(std::string_view path, std::size_t limit);

// `PathNotAvailable` or `AccessFailed`; links, protected names and files that do not open as granted files are left
// out.
std::expected<GrantedFolderListing, WorkFileError> enumerate_granted_folder(std::string_view path);

// The folder's chain with a pin at its end: an unnamed file in the folder (O_TMPFILE), gone on close and at a crash;
// where the file system refuses one, a named ".nomvel-pin-" file removed when the chain drops.
std::expected<HandleChain, WorkFileError> open_folder_for_write(std::string_view path);

// Writes `bytes` to a temporary file beside the target and moves it over the target, provided the target still has
// `expected_digest` (absent: the target must not exist yet).
std::expected<void, WorkFileError> replace_granted_file(std::string_view path, std::string_view bytes,
                                                        const std::optional<std::string>& expected_digest);

// Moves `from` onto `to` and flushes both folders; without `replace` an existing `to` is `DestinationExists`.
std::expected<void, WorkFileError> move_file_write_through(std::string_view from, std::string_view to, bool replace);

bool handle_resolves_to_path(int fd, std::string_view path);
// The parent folder and the final name of a canonical path; none for "/" or a relative path.
std::optional<std::pair<std::string, std::string>> split_parent_path(std::string_view path);
// Not a link: the one kind of object whose use would lead elsewhere.
bool is_ordinary_handle(int fd);
struct LinkCount {
  bool query_failed = false;
  bool single = false;
};
LinkCount file_has_single_link(int fd);

}  // namespace nomvel::app::work_files
