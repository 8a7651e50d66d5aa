/*
 * Opens and reads files of a Git repository and its .git folder, walking one component at a time
 * from held folder handles. open_git_repository comes first and records the identities of both
 * folders; the checked reads and the pack listing revalidate those identities before and after
 * their work, so a folder swapped meanwhile shows up as an error. NotFound is kept apart from the
 * other errors, because some callers turn it into an empty answer.
 */
#include "nomvel/app/work_files/git_metadata.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "file_results.hpp"
#include "native_access_hooks.hpp"
#include "nomvel/core/utf8.hpp"
#include "opened_file.hpp"

namespace nomvel::app::work_files {

namespace {

using detail::fail;
using detail::Result;
using platform::File;

// A digit's position is its value, which serves both directions; with lower case only, parsing
// refuses "A".
constexpr std::string_view kGitHexDigits = "0123456789abcdef";

WorkFileError git_open_error(int error) {
  // Only ENOENT may become NotFound: list_pack_indexes and read_repository_working_file read it as
  // absence. A plain file in a folder's place or a refused permission must not look like that, so
  // it ends as PathNotAvailable.
  if (error == ENOENT) return WorkFileError::NotFound;
  if (error == EIO) return WorkFileError::AccessFailed;
  return WorkFileError::PathNotAvailable;
}

// The held descriptor again, so that a walk can drop what it started from.
Result<File> git_duplicate_held(int fd) {
  File copy(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (!copy.is_open()) return fail(WorkFileError::AccessFailed);
  return copy;
}

// `name` below `parent` as a real folder that is at `path`.
Result<File> open_git_folder(int parent, const std::string& name, const std::string& path) {
  // O_PATH gives a handle for walking without read access to the folder, and O_DIRECTORY refuses
  // anything that is not a folder, such as a .git file.
  auto folder = platform::open_component_nofollow(parent, name, O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (!folder) return fail(git_open_error(folder.error()));
  // Opening by name does not show where the folder is now; the handle must also resolve to the
  // spelled path, which catches one moved during the walk.
  if (!is_ordinary_handle(folder->fd()) || !handle_resolves_to_path(folder->fd(), path)) {
    return fail(WorkFileError::PathNotAvailable);
  }
  return std::move(*folder);
}

Result<FileObjectId> git_identity_of(int fd) {
  const auto identity = platform::descriptor_identity(fd);
  if (!identity) return fail(WorkFileError::AccessFailed);
  return *identity;
}

// The file at the end of `components` below the held folder `start` (at `start_path`): every level but the last a
// real folder, the last a regular file with one name, each at the path its components spell; the level above is
// closed as soon as the next is open.
Result<detail::OpenedFile> git_open_below(int start, const std::string& start_path,
                                      const std::vector<std::string>& components) {
  // Guards back() below, and catches the empty list git_metadata_components gives for an unknown
  // kind.
  if (components.empty()) return fail(WorkFileError::PathNotAvailable);
  auto current = git_duplicate_held(start);
  if (!current) return fail(current.error());
  std::string path = start_path;
  // Comparing i + 1 leaves out the last component: for "objects", "ab" and the rest of an id, the
  // first two open as folders and the third as the file.
  for (std::size_t i = 0; i + 1 < components.size(); ++i) {
    path = join_path(path, components[i]);
    auto next = open_git_folder(current->fd(), components[i], path);
    if (!next) return fail(next.error());
    *current = std::move(*next);
  }
  auto file = detail::open_file_in(current->fd(), join_path(path, components.back()), components.back(), true);
  if (!file) return fail(file.error() == WorkFileError::NotAFile ? WorkFileError::PathNotAvailable : file.error());
  return std::move(*file);
}

// Steps shared by metadata and working files: the repository checked before and after, the size bounded, the bytes
// read to the bound, and a second open by the same path that must find the same single-named file of that size.
Result<GitMetadataRead> git_read_checked(const GitRepositoryHandle& repository, int start,
                                         const std::string& start_path, const std::vector<std::string>& components,
                                         std::size_t limit) {
  if (auto valid = revalidate_git_repository(repository); !valid) return fail(valid.error());
  auto opened = git_open_below(start, start_path, components);
  if (!opened) return fail(opened.error());
  if (opened->metadata.size > limit) return fail(WorkFileError::OverReadLimit);
  std::string path = start_path;
  for (const std::string& component : components) path = join_path(path, component);

  GrantedFile file{opened->metadata, HandleChain{}, std::move(opened->read)};
  auto bytes = detail::read_bounded(file, limit, path);
  if (!bytes) {
    // The size passed the bound, so more bytes than it, or a file that left its path during the read, is a change.
    const WorkFileError error = bytes.error();
    return fail(error == WorkFileError::OverReadLimit || error == WorkFileError::PathNotAvailable
                    ? WorkFileError::ChangedSinceRead
                    : error);
  }
  if (bytes->size() != opened->metadata.size) return fail(WorkFileError::ChangedSinceRead);

  // The hook runs between the read and the second open, where a swapped file has to be noticed;
  // without one set, nothing happens.
  if (const auto* hooks = detail::native_access_hooks(); hooks != nullptr && hooks->before_second_open) {
    hooks->before_second_open();
  }
  auto again = git_open_below(start, start_path, components);
  // NotFound is not passed on from here: read_repository_working_file would report a file that
  // vanished midway as one that was absent all along.
  if (!again) {
    return fail(again.error() == WorkFileError::AccessFailed ? WorkFileError::AccessFailed
                                                             : WorkFileError::ChangedSinceRead);
  }
  // A file renamed over the first has the same path but another identity; a second hard link or a
  // different size counts as a change as well.
  if (again->metadata.identity != opened->metadata.identity || again->metadata.links != 1 ||
      again->metadata.size != opened->metadata.size) {
    return fail(WorkFileError::ChangedSinceRead);
  }
  if (auto valid = revalidate_git_repository(repository); !valid) return fail(valid.error());
  return GitMetadataRead{std::move(*bytes), opened->metadata.identity, std::move(file.read)};
}

bool git_plain_component(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

}  // namespace

std::string git_object_id_hex(const GitObjectId& id) {
  std::string hex;
  hex.reserve(40);
  for (std::uint8_t byte : id) {
    hex += kGitHexDigits[byte >> 4];
    hex += kGitHexDigits[byte & 0x0f];
  }
  return hex;
}

std::optional<GitObjectId> parse_git_object_id_hex(std::string_view hex) {
  if (hex.size() != 40) return std::nullopt;
  GitObjectId id{};
  for (std::size_t i = 0; i < 40; ++i) {
    const std::size_t digit = kGitHexDigits.find(hex[i]);
    if (digit == std::string_view::npos) return std::nullopt;
    // Even positions fill the high half of a byte, odd ones the low: "a3" gives 0xa0, then 0xa3.
    id[i / 2] = static_cast<std::uint8_t>(id[i / 2] | (digit << (i % 2 == 0 ? 4 : 0)));
  }
  return id;
}

std::vector<std::string> git_metadata_components(const GitMetadataFile& file) {
  const std::string hex = git_object_id_hex(file.id);
  switch (file.kind) {
    case GitMetadataFile::Kind::Index:
      return {"index"};
    case GitMetadataFile::Kind::LooseObject:
      // An id starting with ab lies in objects/ab under its other 38 digits.
      return {"objects", hex.substr(0, 2), hex.substr(2)};
    case GitMetadataFile::Kind::PackIndex:
      return {"objects", "pack", "pack-" + hex + ".idx"};
    case GitMetadataFile::Kind::PackData:
      return {"objects", "pack", "pack-" + hex + ".pack"};
  }
  return {};
}

std::expected<GitRepositoryHandle, WorkFileError> open_git_repository(const WorkFolderGrants& grants,
                                                                      std::string_view folder) {
  if (!core::utf8::is_valid(folder)) return fail(WorkFileError::PathNotAvailable);
  auto resolved = resolve_granted_path(grants, folder, false);
  if (!resolved) return fail(resolved.error());
  // Only the folder as it was named: another spelling of it, or a link to it, is not the folder the person chose.
  if (split_components(*resolved) != split_components(folder)) return fail(WorkFileError::PathNotAvailable);

  GitRepositoryHandle repository;
  repository.root_path_ = std::move(*resolved);
  auto root = open_path_by_components(repository.root_path_, false);
  if (!root) return fail(root.error());
  auto root_id = git_identity_of(root->back());
  if (!root_id) return fail(root_id.error());
  // Opened through the root handle just obtained, not by a new walk from the top. A repository
  // whose .git is a file, as in a linked worktree, is refused here.
  auto git = open_git_folder(root->back(), ".git", join_path(repository.root_path_, ".git"));
  if (!git) return fail(git.error());
  auto git_id = git_identity_of(git->fd());
  if (!git_id) return fail(git_id.error());
  // The handles move in only after every check has passed. The identities kept beside them are
  // what revalidate_git_repository compares with.
  repository.root_ = std::move(*root);
  repository.root_id_ = *root_id;
  repository.git_ = std::move(*git);
  repository.git_id_ = *git_id;
  return repository;
}

// Walks the path afresh, because the held handles keep pointing at the original folders even after
// a rename and would notice nothing. Another folder at the path gives ChangedSinceRead; one that
// cannot be opened gives the error of that open.
std::expected<void, WorkFileError> revalidate_git_repository(const GitRepositoryHandle& repository) {
  auto root = open_path_by_components(repository.root_path(), false);
  if (!root) return fail(root.error());
  auto git = open_git_folder(root->back(), ".git", join_path(repository.root_path(), ".git"));
  if (!git) return fail(git.error());
  auto root_id = git_identity_of(root->back());
  auto git_id = git_identity_of(git->fd());
  if (!root_id || !git_id) return fail(WorkFileError::AccessFailed);
  if (*root_id != repository.root_id() || *git_id != repository.git_id()) return fail(WorkFileError::ChangedSinceRead);
  return {};
}

// Makes one open and returns its descriptor. The repository checks, the size limit and the second
// open are part of git_read_checked, which this does not use.
std::expected<platform::File, WorkFileError> open_git_metadata_file(const GitRepositoryHandle& repository,
                                                                    const GitMetadataFile& file) {
  auto opened =
      git_open_below(repository.git(), join_path(repository.root_path(), ".git"), git_metadata_components(file));
  if (!opened) return fail(opened.error());
  return std::move(opened->read);
}

std::expected<GitMetadataRead, WorkFileError> read_git_metadata_file(const GitRepositoryHandle& repository,
                                                                     const GitMetadataFile& file, std::size_t limit) {
  return git_read_checked(repository, repository.git(), join_path(repository.root_path(), ".git"),
                      git_metadata_components(file), limit);
}

std::expected<std::optional<GitMetadataRead>, WorkFileError> read_repository_working_file(
    const GitRepositoryHandle& repository, std::string_view relative_path) {
  if (relative_path.empty() || relative_path.front() == '/' || path_has_protected_component(relative_path)) {
    return fail(WorkFileError::PathNotAvailable);
  }
  std::vector<std::string> components;
  std::size_t start = 0;
  while (true) {
    // With no slash left, find gives npos and min turns it into the end of the path. "src/a.txt"
    // splits into src and a.txt; "a//b" and "a/" yield an empty name and are refused.
    const std::size_t slash = std::min(relative_path.find('/', start), relative_path.size());
    const std::string_view name = relative_path.substr(start, slash - start);
    if (!git_plain_component(name) || !core::utf8::is_valid(name)) return fail(WorkFileError::PathNotAvailable);
    components.emplace_back(name);
    if (components.size() > kGitWorkingFileComponents) return fail(WorkFileError::PathNotAvailable);
    if (slash == relative_path.size()) break;
    start = slash + 1;
  }
  auto read = git_read_checked(repository, repository.root(), repository.root_path(), components, kGitWorkingFileLimit);
  if (!read) {
    // A missing file, or a missing folder on the way to it, is an answer here: success with an
    // empty optional.
    if (read.error() == WorkFileError::NotFound) return std::optional<GitMetadataRead>{};
    return fail(read.error());
  }
  return std::optional<GitMetadataRead>{std::move(*read)};
}

std::expected<std::vector<GitObjectId>, WorkFileError> list_pack_indexes(const GitRepositoryHandle& repository) {
  if (auto valid = revalidate_git_repository(repository); !valid) return fail(valid.error());
  const std::string objects_path = join_path(join_path(repository.root_path(), ".git"), "objects");
  auto objects = open_git_folder(repository.git(), "objects", objects_path);
  if (!objects) return fail(objects.error());
  const std::string pack_path = join_path(objects_path, "pack");
  auto pack = open_git_folder(objects->fd(), "pack", pack_path);
  if (!pack) {
    // A missing pack folder means no packs, while a missing objects folder is an error.
    if (pack.error() == WorkFileError::NotFound) return std::vector<GitObjectId>{};
    return fail(pack.error());
  }
  auto dir = detail::open_folder_listing(pack->fd());
  if (!dir) return fail(dir.error());

  std::vector<GitObjectId> ids;
  std::size_t entries = 0;
  while (true) {
    auto next = dir->next();
    if (!next) return fail(next.error());
    if (!*next) break;
    const std::string_view name = **next;
    if (++entries > kGitPackFolderEntries) return fail(WorkFileError::OverReadLimit);
    if (!core::utf8::is_valid(name)) return fail(WorkFileError::PathNotAvailable);
    if (!name.ends_with(".idx")) continue;
    // A name that looks like a pack index but is not spelled as Git spells one is not skipped: it is refused.
    if (name.size() != 49 || !name.starts_with("pack-")) return fail(WorkFileError::PathNotAvailable);
    // "pack-", 40 digits and ".idx" make the 49 characters, so this slice is exactly the id.
    // Upper-case or other letters in it make the whole listing fail.
    const auto id = parse_git_object_id_hex(name.substr(5, 40));
    if (!id) return fail(WorkFileError::PathNotAvailable);
    ids.push_back(*id);
    if (ids.size() > kGitPackIndexesMax) return fail(WorkFileError::OverReadLimit);
  }
  // Checked again after the listing, so names gathered while the repository was being replaced are
  // not returned.
  if (auto valid = revalidate_git_repository(repository); !valid) return fail(valid.error());
  // Folder order is arbitrary; sorting makes the result the same for the same set of packs.
  std::sort(ids.begin(), ids.end());
  return ids;
}

// Looks for the name only and opens nothing: lstat accepts a folder, a file or a link, even a
// dangling one. From /a/b with 2 levels it tries /a/b/.git and /a/.git; a third level would try
// /.git.
std::optional<std::string> find_git_entry_upwards(std::string_view start, std::size_t levels) {
  std::string folder(start);
  for (std::size_t visited = 0; visited < levels && !folder.empty(); ++visited) {
    const std::string entry = folder == "/" ? std::string("/.git") : join_path(folder, ".git");
    struct stat st {};
    if (::lstat(entry.c_str(), &st) == 0) return entry;
    if (folder == "/") break;
    const std::size_t slash = folder.find_last_of('/');
    if (slash == std::string::npos) break;
    // The parent of /a is the root, where cutting at 0 would leave an empty string and end the
    // loop early.
    folder = slash == 0 ? std::string("/") : folder.substr(0, slash);
  }
  return std::nullopt;
}

}  // namespace nomvel::app::work_files
