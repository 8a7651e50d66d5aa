#pragma once
// How up to 64 selected working files of a person's repository differ from its current index, in Git's own words,
// without running Git in the person's folder: the index and the selected index versions are read and verified here,
// the working files read through the repository handle, both screened, and Git then runs over a private baseline in
// a protected work copy. The index and the working files are looked at again after Git ran, so a folder that changed
// meanwhile gives no answer rather than a wrong one.

#include <asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/app/work_commands/confined_git.hpp"
#include "nomvel/app/work_commands/git_readers.hpp"
#include "nomvel/app/work_files/git_metadata.hpp"
#include "nomvel/app/work_files/grants.hpp"

namespace nomvel::app::work_commands {

inline constexpr std::size_t kGitChangesPathsMax = 64;
inline constexpr std::uint64_t kGitChangesTextBytesMax = 33'554'432;

enum class GitChangesOperation : std::uint8_t { Status = 0, Diff = 1, Check = 2 };
GitCommandIndex git_changes_row(GitChangesOperation operation);

struct GitInspection {
  work_files::GitRepositoryHandle repository;
  work_files::GitMetadataRead index;
  // Every later step visits the paths in this (ascending) order.
  std::vector<std::string> selection;
  // Paths whose entry is not intent-to-add.
  std::map<std::string, std::string, std::less<>> index_versions;
  // None: the working file does not exist.
  std::map<std::string, std::optional<std::string>, std::less<>> working_versions;
  std::map<std::string, std::optional<work_files::FileObjectId>, std::less<>> working_identities;
};

GitResult<GitInspection> inspect_git_changes(const work_files::WorkFolderGrants& grants, std::string_view folder,
                                             std::span<const std::string> paths,
                                             std::shared_ptr<const RunStopFlag> stop,
                                             platform::Clock& clock = platform::real_clock());

// Unchanged, or `Changed` (`Stopped` once the flag is set).
GitResult<void> reverify_git_inspection(GitInspection& inspection, const RunStopFlag& stop);

struct GitChangesRequest {
  const work_files::WorkFolderGrants& grants;
  std::string folder;
  std::vector<std::string> paths;
  GitChangesOperation operation = GitChangesOperation::Diff;
  RunDeadlineClock& clock;  // its stop flag is the run's
  // Where the copy is made, what Git it gets (the machine's when empty) and how its runs wait.
  WorkCopyPlace place = {};
  std::string git_program = {};
  ConfinedRunSeams seams = {};
  // Called after the operation ran, before the inspection is looked at again.
  std::function<void()> before_reverify = {};
};

// The operation's outcome whatever Git's exit code; the work copy is closed before it answers.
asio::awaitable<GitResult<CommandOutcome>> run_git_changes(GitChangesRequest request);

}  // namespace nomvel::app::work_commands
