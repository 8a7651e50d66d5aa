/*
 * Builds a folder of its own under a temporary directory, fills its `work` subfolder with chosen
 * files, then lets callers read, replace or remove single files there until the folder is deleted.
 * Files arrive as a map of relative paths to contents, either from the caller or read from a
 * granted folder, and are screened in full before anything is made on disk. An object owns the
 * folder through its root path: an empty root means there is nothing to delete, and closing,
 * moving and destroying all rely on that. Work below `work` goes through directory descriptors
 * opened one component at a time, so a link in the path makes the step fail.
 */
#include "nomvel/app/work_commands/work_copy.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <climits>
#include <cstdint>
#include <optional>
#include <cstdlib>
#include <utility>
#include <vector>

#include "nomvel/app/work_files/native_access.hpp"
#include "nomvel/core/credential_text.hpp"
#include "nomvel/core/utf8.hpp"
#include "nomvel/platform/file_system.hpp"

namespace nomvel::app::work_commands {

namespace {

constexpr std::array<std::string_view, 4> kWorkCopyFolders = {"work", "home", "tmp", "empty"};

// Empty pieces are kept, so "a//b" gives "a", "", "b" and "a/" gives "a", ""; copy_path_verdict
// relies on this to refuse such paths. The result has at least one element, which makes `back()`
// valid for callers. The pieces are views into `path` and must not outlive it.
std::vector<std::string_view> copy_path_components(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = path.find('/', start);
    out.push_back(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) return out;
    start = slash + 1;
  }
}

// Depth has its own verdict because callers answer it differently: copy_granted_files_to_work_copy
// reports OverLimit, while screen_work_copy_files reports CopyUnsafe.
enum class CopyPathVerdict { Plain, NotPlain, TooDeep };

// A relative path of plain names only: no root, no empty, "." or ".." component, no protected name.
CopyPathVerdict copy_path_verdict(std::string_view path) {
  if (path.empty() || path.front() == '/') return CopyPathVerdict::NotPlain;
  const auto components = copy_path_components(path);
  for (std::string_view component : components) {
    if (component.empty() || component == "." || component == "..") return CopyPathVerdict::NotPlain;
  }
  if (work_files::path_has_protected_component(path)) return CopyPathVerdict::NotPlain;
  // Depth is judged last, so a path that is both too deep and not plain is reported as NotPlain.
  return components.size() > kWorkCopyComponentsMax ? CopyPathVerdict::TooDeep : CopyPathVerdict::Plain;
}

bool copy_holds_credential(std::string_view content) {
  // The order matters: the key search is reached only with valid UTF-8, and any other content
  // yields false.
  return core::utf8::is_valid(content) && core::contains_private_key_block(content);
}

// Whether any component, folded upper and then lower case, names Git's attributes file (or is no UTF-8 at all).
bool copy_overrides_attributes(std::string_view path) {
  for (std::string_view component : copy_path_components(path)) {
    if (!core::utf8::is_valid(component)) return true;
    // Upper-casing first catches letters that lower-casing alone leaves as they are: the long s
    // (U+017F) has the capital S, which then becomes a plain s and matches.
    if (core::utf8::to_lower_full(core::utf8::to_upper_full(component)) == ".gitattributes") return true;
  }
  return false;
}

platform::File copy_open_folder_at(int parent, const std::string& name) {
  // A link or anything else that is not a directory makes the open fail, which callers see as a
  // negative descriptor.
  return platform::File(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// Below the held `work` folder: the parents made or opened without following a link (`NotPrepared` when that fails),
// then the file made new (`CopyUnsafe` when it exists already, unless `replace` removes it first) and written
// (`NotPrepared`).
RunnerFailure copy_write_file_at(int work_fd, std::string_view path, std::string_view content, bool replace) {
  const auto components = copy_path_components(path);
  // A duplicate is walked because `folder` is replaced at each level, while the caller goes on
  // using `work_fd` for its next file.
  platform::File folder(::fcntl(work_fd, F_DUPFD_CLOEXEC, 0));
  if (folder.fd() < 0) return RunnerFailure::NotPrepared;
  // Stops before the last component: for "a/b/c.txt" it enters "a" and then "b", each relative to
  // the folder already held, and leaves "c.txt" as the leaf.
  for (std::size_t i = 0; i + 1 < components.size(); ++i) {
    const std::string name(components[i]);
    // An existing name is accepted because an earlier file may have made the same parent. If that
    // name is not a directory, the open that follows fails.
    if (::mkdirat(folder.fd(), name.c_str(), 0700) != 0 && errno != EEXIST) return RunnerFailure::NotPrepared;
    platform::File next = copy_open_folder_at(folder.fd(), name);
    if (next.fd() < 0) return RunnerFailure::NotPrepared;
    folder = std::move(next);
  }
  const std::string leaf(components.back());
  // Unlinking acts on the name itself, so a link is removed and its target stays. A missing file
  // is fine, as there is then nothing to replace.
  if (replace && ::unlinkat(folder.fd(), leaf.c_str(), 0) != 0 && errno != ENOENT) return RunnerFailure::NotPrepared;
  // O_EXCL makes the kernel refuse a name that exists in any form, so the content never lands in a
  // file that was there before. On a file system that ignores case, "Readme" after "README" fails
  // here.
  platform::File file(::openat(folder.fd(), leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (file.fd() < 0) return replace ? RunnerFailure::NotPrepared : RunnerFailure::CopyUnsafe;
  return file.write_all(content) ? RunnerFailure::Done : RunnerFailure::NotPrepared;
}

// The caller's folder wins, then TMPDIR, then "/tmp". A relative TMPDIR is passed over, since its
// meaning would depend on the current directory.
std::string copy_temporary_folder(const WorkCopyPlace& place) {
  if (!place.temporary_folder.empty()) return place.temporary_folder;
  const char* tmpdir = std::getenv("TMPDIR");
  if (tmpdir && tmpdir[0] == '/') return tmpdir;
  return "/tmp";
}

}  // namespace

// Orders paths component by component instead of as plain strings, so what lies below a folder
// stays together. "a/b" comes before "a.b" because "a" is less than "a.b", although as characters
// '.' sorts before '/'.
bool WorkCopyPathLess::operator()(std::string_view a, std::string_view b) const {
  while (true) {
    const std::size_t a_end = a.find('/');
    const std::size_t b_end = b.find('/');
    const std::string_view a_name = a.substr(0, a_end);
    const std::string_view b_name = b.substr(0, b_end);
    if (a_name != b_name) return a_name < b_name;
    // The names so far are equal and at least one path ends here: the shorter one is less, and two
    // that end together are equal, so the answer is false both ways round, as a strict ordering
    // needs.
    if (a_end == std::string_view::npos || b_end == std::string_view::npos) {
      return a_end == std::string_view::npos && b_end != std::string_view::npos;
    }
    a.remove_prefix(a_end + 1);
    b.remove_prefix(b_end + 1);
  }
}

WorkCopyContinue work_copy_continue(RunDeadlineClock& clock) {
  // The clock is captured by reference and must outlive the returned function.
  return [&clock] { return clock.check(); };
}

// Builds and fills a copy; only it sets a copy's root.
struct WorkCopyMaker {
  // Ownership starts here: once the root is set, destroying the copy deletes that folder.
  static ProtectedWorkCopy adopt(std::string root, const WorkCopyRemover& remover) {
    ProtectedWorkCopy copy;
    copy.root_ = std::move(root);
    copy.remover_ = remover;
    return copy;
  }
  // The same folder by its canonical spelling.
  static void respell_root(ProtectedWorkCopy& copy, std::string root) { copy.root_ = std::move(root); }
  static void keep_files(ProtectedWorkCopy& copy, WorkCopyFiles files) { copy.files_ = std::move(files); }
};

// The root is exchanged for an empty string because a plain string move leaves the source
// unspecified, and a leftover path would make the source's destructor delete the folder now owned
// here.
ProtectedWorkCopy::ProtectedWorkCopy(ProtectedWorkCopy&& other) noexcept
    : root_(std::exchange(other.root_, {})), remover_(std::move(other.remover_)), files_(std::move(other.files_)) {
  other.files_.clear();
}

ProtectedWorkCopy& ProtectedWorkCopy::operator=(ProtectedWorkCopy&& other) noexcept {
  // Without this test, a self-move would delete the very folder the object is meant to keep. The
  // folder held until now is removed before the other one is taken over.
  if (this != &other) {
    (void)close_work_copy(*this);
    root_ = std::exchange(other.root_, {});
    remover_ = std::move(other.remover_);
    files_ = std::move(other.files_);
    other.files_.clear();
  }
  return *this;
}

ProtectedWorkCopy::~ProtectedWorkCopy() { (void)close_work_copy(*this); }

RunnerFailure close_work_copy(ProtectedWorkCopy& copy) {
  copy.files_.clear();
  if (copy.root_.empty()) return RunnerFailure::Done;
  // The root is cleared before the removal is tried, so there is one attempt per folder. A second
  // call, or the destructor after an explicit close, returns Done without touching the disk, and
  // only the first call can report a failed removal.
  const std::string root = std::exchange(copy.root_, {});
  const bool removed = copy.remover_ ? copy.remover_(root) : platform::real_file_system().remove_tree(root).has_value();
  return removed ? RunnerFailure::Done : RunnerFailure::CleanupUnconfirmed;
}

// Goes over the files twice: paths and sizes first, then the costlier search for keys, which
// starts only when all limits hold. An oversized last file is therefore reported even if the first
// one holds a key. `check` runs before each file, so a stop or deadline ends the screening early.
RunnerFailure screen_work_copy_files(const WorkCopyFiles& files, const WorkCopyContinue& check) {
  if (const auto go = check(); go != RunnerFailure::Done) return go;
  if (files.size() > kWorkCopyFilesMax) return RunnerFailure::OverLimit;
  std::size_t total = 0;
  for (const auto& [path, content] : files) {
    if (const auto go = check(); go != RunnerFailure::Done) return go;
    if (copy_path_verdict(path) != CopyPathVerdict::Plain) return RunnerFailure::CopyUnsafe;
    if (content.size() > kWorkCopyFileBytesMax) return RunnerFailure::OverLimit;
    total += content.size();
    // Tested after each addition, so the pass ends at the first file that crosses the limit; a
    // total exactly at the limit is accepted.
    if (total > kWorkCopyTotalBytesMax) return RunnerFailure::OverLimit;
  }
  for (const auto& entry : files) {
    if (const auto go = check(); go != RunnerFailure::Done) return go;
    if (copy_holds_credential(entry.second)) return RunnerFailure::CredentialWithheld;
  }
  return RunnerFailure::Done;
}

std::expected<ProtectedWorkCopy, RunnerFailure> prepare_protected_work_copy(WorkCopyFiles files, bool git_attributes,
                                                                            const WorkCopyContinue& check,
                                                                            const WorkCopyPlace& place) {
  if (const auto screened = screen_work_copy_files(files, check); screened != RunnerFailure::Done) {
    return std::unexpected(screened);
  }
  // Done while nothing exists on disk yet, so this refusal can return directly without a cleanup.
  if (git_attributes) {
    for (const auto& entry : files) {
      if (copy_overrides_attributes(entry.first)) return std::unexpected(RunnerFailure::CopyUnsafe);
    }
  }

  // mkdtemp makes the folder with mode 0700 under a name no other process holds, its six characters letters and digits.
  std::string name = copy_temporary_folder(place) + "/" + std::string(kWorkCopyPrefix) + "XXXXXX";
  // The X characters are replaced in place, so `name` holds the real path afterwards.
  if (::mkdtemp(name.data()) == nullptr) return std::unexpected(RunnerFailure::NotPrepared);
  const WorkCopyRemover& remover = place.remove_tree;
  ProtectedWorkCopy copy = WorkCopyMaker::adopt(name, remover);
  // From here every failure removes the copy; one whose removal fails leaves a copy behind and says so.
  const auto fail = [&copy](RunnerFailure failure) -> std::unexpected<RunnerFailure> {
    // The removal's result outranks the cause: a stop whose cleanup fails is reported as
    // CleanupUnconfirmed, not as the stop.
    return std::unexpected(close_work_copy(copy) == RunnerFailure::Done ? failure : RunnerFailure::CleanupUnconfirmed);
  };
  std::array<char, PATH_MAX> canonical{};
  if (::realpath(name.c_str(), canonical.data()) == nullptr) return fail(RunnerFailure::NotPrepared);
  // The canonical path has no links in it, as where "/tmp" is itself a link. Until this line, a
  // failure removes the folder by its first spelling.
  WorkCopyMaker::respell_root(copy, canonical.data());

  // The checks, the mode change and the subfolders all go through this one descriptor, so they
  // concern the same folder even if its path comes to name something else.
  platform::File root(::open(copy.root().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat info {};
  if (root.fd() < 0 || ::fstat(root.fd(), &info) != 0 || !S_ISDIR(info.st_mode))
    return fail(RunnerFailure::NotPrepared);
  if (info.st_uid != place.expected_owner.value_or(::geteuid())) return fail(RunnerFailure::NotPrepared);
  // Sets the mode exactly, since the process's umask may have narrowed the one given at creation.
  if (::fchmod(root.fd(), 0700) != 0) return fail(RunnerFailure::NotPrepared);

  platform::File work;
  for (std::string_view folder : kWorkCopyFolders) {
    if (const auto go = check(); go != RunnerFailure::Done) return fail(go);
    const std::string folder_name(folder);
    // An existing name is an error here, unlike in copy_write_file_at, because the folder is new
    // and should be empty.
    if (::mkdirat(root.fd(), folder_name.c_str(), 0700) != 0) return fail(RunnerFailure::NotPrepared);
    if (folder == "work") work = copy_open_folder_at(root.fd(), folder_name);
  }
  if (work.fd() < 0) return fail(RunnerFailure::NotPrepared);

  // Written before the caller's files and without `replace`, so a later file with the same path
  // would fail instead of taking its place.
  if (git_attributes) {
    if (const auto go = check(); go != RunnerFailure::Done) return fail(go);
    if (copy_write_file_at(work.fd(), ".git/info/attributes", kWorkCopyAttributes, false) != RunnerFailure::Done) {
      return fail(RunnerFailure::NotPrepared);
    }
  }
  for (const auto& [path, content] : files) {
    if (const auto go = check(); go != RunnerFailure::Done) return fail(go);
    if (const auto written = copy_write_file_at(work.fd(), path, content, false); written != RunnerFailure::Done) {
      return fail(written);
    }
  }
  // One last check catches a stop or deadline that came during the final write.
  if (const auto go = check(); go != RunnerFailure::Done) return fail(go);
  // The map is moved only now because the loop above still reads from it.
  WorkCopyMaker::keep_files(copy, std::move(files));
  return copy;
}

std::expected<ProtectedWorkCopy, RunnerFailure> copy_granted_files_to_work_copy(
    const work_files::WorkFolderGrants& grants, std::string_view folder, std::span<const std::string> paths,
    const WorkCopyContinue& check, const WorkCopyPlace& place) {
  if (const auto go = check(); go != RunnerFailure::Done) return std::unexpected(go);
  if (!core::utf8::is_valid(folder)) return std::unexpected(RunnerFailure::CopyUnsafe);
  // Another spelling of the folder (through a link, say) is refused: the copy must be of the folder as granted.
  const auto resolved = work_files::resolve_granted_path(grants, folder, false);
  if (!resolved || work_files::split_components(*resolved) != work_files::split_components(folder)) {
    return std::unexpected(RunnerFailure::CopyUnsafe);
  }
  // The number of paths is tested before any file is read; the contents are then gathered in
  // memory, and no folder is made until all of them have been read.
  if (paths.size() > kWorkCopyFilesMax) return std::unexpected(RunnerFailure::OverLimit);

  WorkCopyFiles files;
  std::size_t total = 0;
  for (const std::string& path : paths) {
    if (const auto go = check(); go != RunnerFailure::Done) return std::unexpected(go);
    switch (copy_path_verdict(path)) {
      case CopyPathVerdict::NotPlain:
        return std::unexpected(RunnerFailure::CopyUnsafe);
      case CopyPathVerdict::TooDeep:
        return std::unexpected(RunnerFailure::OverLimit);
      case CopyPathVerdict::Plain:
        break;
    }
    auto content = work_files::read_granted_file(*resolved + "/" + path, kWorkCopyFileBytesMax);
    if (!content) return std::unexpected(RunnerFailure::CopyUnsafe);
    if (const auto go = check(); go != RunnerFailure::Done) return std::unexpected(go);
    total += content->size();
    if (total > kWorkCopyTotalBytesMax) return std::unexpected(RunnerFailure::OverLimit);
    // A path listed twice is refused: the second insertion of "a.txt" finds the key taken.
    if (!files.emplace(path, std::move(*content)).second) return std::unexpected(RunnerFailure::CopyUnsafe);
  }
  // The attributes file is always asked for here. The screening there repeats the limits and adds
  // the search for keys.
  return prepare_protected_work_copy(std::move(files), true, check, place);
}

// Changes only the disk: the contents stored in the copy when it was prepared stay as they were. A
// closed copy has an empty root and answers NotPrepared.
RunnerFailure write_work_copy_file(ProtectedWorkCopy& copy, std::string_view path, std::string_view content) {
  if (copy_path_verdict(path) == CopyPathVerdict::NotPlain || content.size() > kWorkCopyFileBytesMax) {
    return RunnerFailure::CopyUnsafe;
  }
  if (copy_holds_credential(content)) return RunnerFailure::CredentialWithheld;
  if (copy.root().empty()) return RunnerFailure::NotPrepared;
  platform::File work(::open(copy.work().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (work.fd() < 0) return RunnerFailure::NotPrepared;
  return copy_write_file_at(work.fd(), path, content, true);
}

namespace {

// The folder holding the path's last component, opened below `work` without following a link, and that component.
std::optional<std::pair<platform::File, std::string>> copy_open_parent(const ProtectedWorkCopy& copy,
                                                                       std::string_view path) {
  if (copy.root().empty() || copy_path_verdict(path) != CopyPathVerdict::Plain) return std::nullopt;
  platform::File folder(::open(copy.work().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  const auto components = copy_path_components(path);
  // Nothing is created on this walk, so a missing parent ends it; the loop condition stops at the
  // first failed open and the test below turns that into no value.
  for (std::size_t i = 0; folder.fd() >= 0 && i + 1 < components.size(); ++i) {
    folder = copy_open_folder_at(folder.fd(), std::string(components[i]));
  }
  if (folder.fd() < 0) return std::nullopt;
  return std::pair{std::move(folder), std::string(components.back())};
}

}  // namespace

std::optional<std::string> read_work_copy_file(const ProtectedWorkCopy& copy, std::string_view path,
                                               std::size_t limit) {
  auto parent = copy_open_parent(copy, path);
  if (!parent) return std::nullopt;
  platform::File file(::openat(parent->first.fd(), parent->second.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  struct stat info {};
  // The type is read from the open descriptor, so it describes the very file that is read next.
  if (file.fd() < 0 || ::fstat(file.fd(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  if (static_cast<std::uint64_t>(info.st_size) > limit) return std::nullopt;
  // One byte more than allowed is requested to notice a file that grew after its size was taken:
  // with a limit of 10, getting 11 bytes means refusal.
  auto content = file.read_up_to(limit + 1);
  if (!content || content->size() > limit) return std::nullopt;
  return std::move(*content);
}

RunnerFailure remove_work_copy_file(ProtectedWorkCopy& copy, std::string_view path) {
  // Tested here as well because copy_open_parent gives the same empty result for a bad path and a
  // missing folder, while callers get CopyUnsafe for the first and NotPrepared for the second.
  if (copy_path_verdict(path) != CopyPathVerdict::Plain) return RunnerFailure::CopyUnsafe;
  auto parent = copy_open_parent(copy, path);
  if (!parent || ::unlinkat(parent->first.fd(), parent->second.c_str(), 0) != 0) return RunnerFailure::NotPrepared;
  return RunnerFailure::Done;
}

}  // namespace nomvel::app::work_commands
