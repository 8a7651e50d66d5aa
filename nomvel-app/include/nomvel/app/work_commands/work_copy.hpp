#pragma once
// The private copy every command over a person's files runs on, never the granted folder itself: a fresh folder in the
// temporary folder that only the current user can open, holding `work` (a bounded, screened set of files), and `home`,
// `tmp` and `empty` for the confined command. Every folder and file of it is made relative to descriptors held from its
// root, so a link planted beside it leads nowhere; a copy is removed whole when it is closed or dropped, and a removal
// that fails is reported, because the copy may still hold the person's files.

#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "nomvel/app/work_commands/runner_failure.hpp"
#include "nomvel/app/work_files/grants.hpp"

namespace nomvel::app::work_commands {

inline constexpr std::string_view kWorkCopyPrefix = "nomvel-work-copy-";
inline constexpr std::size_t kWorkCopyFilesMax = 2'000;
inline constexpr std::size_t kWorkCopyComponentsMax = 32;
inline constexpr std::size_t kWorkCopyFileBytesMax = 1'048'576;
inline constexpr std::size_t kWorkCopyTotalBytesMax = 33'554'432;
// Every content filter, keyword expansion, line-ending and encoding conversion off, text diffs and fixed whitespace
// checks for all files, whatever the person's repository says.
inline constexpr std::string_view kWorkCopyAttributes =
    "* -filter -ident -text -eol -working-tree-encoding diff "
    "whitespace=blank-at-eol,blank-at-eof,space-before-tab\n";

// Relative paths compared component by component, so "a/b" sorts with "a" before "a-b".
struct WorkCopyPathLess {
  bool operator()(std::string_view a, std::string_view b) const;
  using is_transparent = void;
};
using WorkCopyFiles = std::map<std::string, std::string, WorkCopyPathLess>;

// Asked before every file and every folder made: done, `ProcessStopped` or `OverLimit`.
using WorkCopyContinue = std::function<RunnerFailure()>;
// The run clock's check as a continue check.
WorkCopyContinue work_copy_continue(RunDeadlineClock& clock);

// Removes a copy's root and everything below it; false when that failed.
using WorkCopyRemover = std::function<bool(const std::string& root)>;

// Where copies are made and how they are removed. Empty folder: $TMPDIR, else "/tmp"; no remover: the real file
// system's tree removal, which follows no link. The owner a new root must have is the effective user unless a test
// names another.
struct WorkCopyPlace {
  std::string temporary_folder;
  WorkCopyRemover remove_tree;
  std::optional<uid_t> expected_owner;
};

class ProtectedWorkCopy {
 public:
  ProtectedWorkCopy() = default;
  ProtectedWorkCopy(ProtectedWorkCopy&& other) noexcept;
  ProtectedWorkCopy& operator=(ProtectedWorkCopy&& other) noexcept;
  ProtectedWorkCopy(const ProtectedWorkCopy&) = delete;
  ProtectedWorkCopy& operator=(const ProtectedWorkCopy&) = delete;
  // A copy nobody closed is removed here; the failure then has nobody to go to.
  ~ProtectedWorkCopy();

  const std::string& root() const { return root_; }
  std::string work() const { return root_ + "/work"; }
  std::string home() const { return root_ + "/home"; }
  std::string tmp() const { return root_ + "/tmp"; }
  std::string empty() const { return root_ + "/empty"; }
  const WorkCopyFiles& files() const { return files_; }

 private:
  friend struct WorkCopyMaker;
  friend RunnerFailure close_work_copy(ProtectedWorkCopy& copy);
  std::string root_;
  WorkCopyRemover remover_;
  WorkCopyFiles files_;
};

// The first step of every preparation: counts, paths, sizes, then credentials (in UTF-8 content only).
RunnerFailure screen_work_copy_files(const WorkCopyFiles& files, const WorkCopyContinue& check);

std::expected<ProtectedWorkCopy, RunnerFailure> prepare_protected_work_copy(WorkCopyFiles files, bool git_attributes,
                                                                            const WorkCopyContinue& check,
                                                                            const WorkCopyPlace& place = {});

// The files at `paths` below the granted folder `folder` (which must be named by its canonical spelling), always with
// the Git attributes.
std::expected<ProtectedWorkCopy, RunnerFailure> copy_granted_files_to_work_copy(
    const work_files::WorkFolderGrants& grants, std::string_view folder, std::span<const std::string> paths,
    const WorkCopyContinue& check, const WorkCopyPlace& place = {});

// Writes or replaces one file of `work`, making missing parent folders.
RunnerFailure write_work_copy_file(ProtectedWorkCopy& copy, std::string_view path, std::string_view content);

// One file of `work` as it is now, read without following a link: none when it is missing, not a plain file or larger
// than `limit`.
std::optional<std::string> read_work_copy_file(const ProtectedWorkCopy& copy, std::string_view path, std::size_t limit);
// Removes one file of `work`: done, `CopyUnsafe` for a path that is not plain, `NotPrepared` when it could not be removed.
RunnerFailure remove_work_copy_file(ProtectedWorkCopy& copy, std::string_view path);

// Done, or `CleanupUnconfirmed`; the copy is empty afterwards either way.
RunnerFailure close_work_copy(ProtectedWorkCopy& copy);

}  // namespace nomvel::app::work_commands
