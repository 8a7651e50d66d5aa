#pragma once
// The repository of a granted folder as the Git readers see it: its root and `.git` folder held open for one
// inspection, the metadata files below `.git` read to a bound, the working files read the same way, and the pack
// index files listed. Every read makes sure neither the file nor the repository was swapped while it was read;
// nothing here writes to the folder or runs Git on it. Failures are the file layer's kinds: `NotFound` (missing),
// `PathNotAvailable` (refused), `OverReadLimit` (too large), `ChangedSinceRead` (changed), `AccessFailed` (input
// or output).

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/app/work_files/grants.hpp"
#include "nomvel/app/work_files/native_access.hpp"
#include "nomvel/platform/descriptor_chain.hpp"
#include "nomvel/platform/file_system.hpp"

namespace nomvel::app::work_files {

// The identity of an open file or folder: device and inode.
using FileObjectId = platform::NodeIdentity;

// An object id or a pack id: 20 SHA-1 bytes.
using GitObjectId = std::array<std::uint8_t, 20>;
// 40 lower-case hex digits.
std::string git_object_id_hex(const GitObjectId& id);
std::optional<GitObjectId> parse_git_object_id_hex(std::string_view hex);

inline constexpr std::size_t kGitWorkingFileLimit = 1'048'576;
inline constexpr std::size_t kGitWorkingFileComponents = 32;
inline constexpr std::size_t kGitPackFolderEntries = 128;
inline constexpr std::size_t kGitPackIndexesMax = 16;
inline constexpr std::size_t kGitEntrySearchLevels = 64;

// The root and `.git` of one granted folder, open for the life of an inspection.
class GitRepositoryHandle {
 public:
  const std::string& root_path() const { return root_path_; }
  int root() const { return root_.back(); }
  int git() const { return git_.fd(); }
  const FileObjectId& root_id() const { return root_id_; }
  const FileObjectId& git_id() const { return git_id_; }

 private:
  friend std::expected<GitRepositoryHandle, WorkFileError> open_git_repository(const WorkFolderGrants& grants,
                                                                               std::string_view folder);
  std::string root_path_;
  HandleChain root_;
  FileObjectId root_id_;
  platform::File git_;
  FileObjectId git_id_;
};

// Which file below `.git` is meant.
struct GitMetadataFile {
  enum class Kind : std::uint8_t { Index, LooseObject, PackIndex, PackData };
  Kind kind = Kind::Index;
  GitObjectId id{};  // the object id, or the pack id

  static GitMetadataFile index() { return {}; }
  static GitMetadataFile loose_object(const GitObjectId& id) { return {Kind::LooseObject, id}; }
  static GitMetadataFile pack_index(const GitObjectId& pack) { return {Kind::PackIndex, pack}; }
  static GitMetadataFile pack_data(const GitObjectId& pack) { return {Kind::PackData, pack}; }
};
// The components below `.git` ("index"; "objects", "ab", "cdef…"; "objects", "pack", "pack-….idx").
std::vector<std::string> git_metadata_components(const GitMetadataFile& file);

// A file's bytes with its identity and the open descriptor the caller keeps while the file must stay put.
struct GitMetadataRead {
  std::string bytes;
  FileObjectId identity;
  platform::File handle;
};

// `folder` must resolve inside the grants to exactly itself; its `.git` must be a real folder (a `.git` file of a
// linked work tree or submodule, or a link, is refused).
std::expected<GitRepositoryHandle, WorkFileError> open_git_repository(const WorkFolderGrants& grants,
                                                                      std::string_view folder);

// The root and `.git` opened again by path are still the held ones: `ChangedSinceRead` otherwise.
std::expected<void, WorkFileError> revalidate_git_repository(const GitRepositoryHandle& repository);

// The file's read descriptor, opened one component at a time below the held `.git`.
std::expected<platform::File, WorkFileError> open_git_metadata_file(const GitRepositoryHandle& repository,
                                                                    const GitMetadataFile& file);

// At most `limit` bytes of the file, between two revalidations, with a second open that must find the same file.
std::expected<GitMetadataRead, WorkFileError> read_git_metadata_file(const GitRepositoryHandle& repository,
                                                                     const GitMetadataFile& file, std::size_t limit);

// A working file (a relative path of at most 32 plain names, none protected) read as a metadata file is, at most
// 1,048,576 bytes; none when it or a folder on its way is missing.
std::expected<std::optional<GitMetadataRead>, WorkFileError> read_repository_working_file(
    const GitRepositoryHandle& repository, std::string_view relative_path);

// The ids of "objects/pack/pack-{40 hex}.idx", ascending, at most 16; none when there is no pack folder.
std::expected<std::vector<GitObjectId>, WorkFileError> list_pack_indexes(const GitRepositoryHandle& repository);

// The first "{folder}/.git" whose metadata can be read (a folder, a file or a link alike), from `start` upwards
// through at most `levels` folders.
std::optional<std::string> find_git_entry_upwards(std::string_view start, std::size_t levels);

}  // namespace nomvel::app::work_files
