/*
 * Shows what changed in selected files by replaying them in a separate work copy. The inspection
 * reads the index versions and working versions of the selection under one budget. The run commits
 * the index versions as a baseline, lays the working versions over them and executes the requested
 * Git row. Afterwards the index and files are read again, and a difference discards the result.
 * Once the copy exists, its closing follows whatever the run returned, and both outcomes are
 * combined.
 */
#include "nomvel/app/work_commands/git_changes.hpp"

#include <set>
#include <utility>

#include "nomvel/app/work/tool_routines.hpp"
#include "nomvel/core/credential_text.hpp"

namespace nomvel::app::work_commands {

namespace {

std::unexpected<GitInspectionError> git_changes_fail(GitInspectionError error) { return std::unexpected(error); }

// The runner's stop and limit in the inspection's words; every other failure as it is.
std::unexpected<GitInspectionError> git_changes_runner_fail(RunnerFailure failure) {
  return std::unexpected(git_outcome_error(failure));
}

// A file's content as the inspection accepts it: plain text (`Unsupported`) without a private key (`Withheld`).
GitResult<void> git_changes_screen(std::string_view content) {
  if (work::is_not_plain_text(content)) return git_changes_fail(GitInspectionKind::Unsupported);
  if (core::contains_private_key_block(content)) return git_changes_fail(GitInspectionKind::Withheld);
  return {};
}

}  // namespace

GitCommandIndex git_changes_row(GitChangesOperation operation) {
  switch (operation) {
    case GitChangesOperation::Status:
      return GitCommandIndex::Status;
    case GitChangesOperation::Check:
      return GitCommandIndex::Check;
    case GitChangesOperation::Diff:
      break;
  }
  // Diff leaves the switch to reach this line, which also answers a value outside the enumeration.
  return GitCommandIndex::Diff;
}

// Collects both versions of the selected files, or the first reason to refuse. The selection is
// judged in full before the repository is opened, so a bad path costs no file access. Time is
// counted from the budget made here, and the same budget covers the index and the objects read
// later.
GitResult<GitInspection> inspect_git_changes(const work_files::WorkFolderGrants& grants, std::string_view folder,
                                             std::span<const std::string> paths,
                                             std::shared_ptr<const RunStopFlag> stop, platform::Clock& clock) {
  GitInspectionBudget budget(std::move(stop), clock);
  if (auto go = budget.check_budget(); !go) return std::unexpected(go.error());
  if (paths.empty() || paths.size() > kGitChangesPathsMax) return git_changes_fail(GitInspectionKind::InvalidSelection);
  std::set<std::string, std::less<>> selection;
  for (const std::string& path : paths) {
    if (!check_ordinary_git_path(path)) return git_changes_fail(GitInspectionKind::InvalidSelection);
    if (work_files::path_has_protected_component(path)) return git_changes_fail(GitInspectionKind::Withheld);
    // A path given twice is refused, not merged. The set also puts the selection in byte order, so
    // later loops do not follow the caller's order.
    if (!selection.insert(path).second) return git_changes_fail(GitInspectionKind::InvalidSelection);
  }

  auto repository = work_files::open_git_repository(grants, folder);
  if (!repository) return git_changes_fail(git_inspection_kind(repository.error()));
  auto index = read_budgeted_metadata(*repository, work_files::GitMetadataFile::index(), kGitIndexBytesMax, budget);
  if (!index) return std::unexpected(index.error());
  const auto snapshot = parse_git_index(index->bytes, budget);
  if (!snapshot) return std::unexpected(snapshot.error());

  // The snapshot owns its names and ids, so it stays usable after the index bytes move. From here
  // on the repository lives in `inspection`, which is why the store is built on that member.
  GitInspection inspection{std::move(*repository), std::move(*index), {selection.begin(), selection.end()}, {}, {}, {}};
  GitObjectStore store(inspection.repository, budget, snapshot->withheld);
  std::uint64_t text_total = 0;
  for (const std::string& path : inspection.selection) {
    if (auto go = budget.check_budget(); !go) return std::unexpected(go.error());
    // Byte for byte: "readme.md" does not find "README.md".
    const auto entry = snapshot->entries.find(path);
    // A path under a protected name was already refused, and the parser keeps no entry for a
    // withheld one, so a miss here is reported as plain absence.
    if (entry == snapshot->entries.end()) return git_changes_fail(GitInspectionKind::Unavailable);
    if (!entry->second.ordinary) return git_changes_fail(GitInspectionKind::Unsupported);
    if (snapshot->withheld.contains(entry->second.id)) return git_changes_fail(GitInspectionKind::Withheld);
    // An intent-to-add entry has no staged content yet. Its path gets no key in `index_versions`,
    // and so the baseline will not contain the file.
    if (!entry->second.intent_to_add) {
      auto blob = read_git_blob(store, entry->second.id);
      if (!blob) return std::unexpected(blob.error());
      if (auto screened = git_changes_screen(*blob); !screened) return std::unexpected(screened.error());
      text_total += blob->size();
      inspection.index_versions.emplace(path, std::move(*blob));
    }
    auto working = work_files::read_repository_working_file(inspection.repository, path);
    if (!working) return git_changes_fail(git_inspection_kind(working.error()));
    if (*working) {
      if (auto screened = git_changes_screen((*working)->bytes); !screened) return std::unexpected(screened.error());
      text_total += (*working)->bytes.size();
      inspection.working_identities.emplace(path, (*working)->identity);
      inspection.working_versions.emplace(path, std::move((*working)->bytes));
    } else {
      // A deleted file is recorded as an empty optional in both maps. The later comparison looks
      // up each selected path without testing for a miss, so both keys have to exist.
      inspection.working_identities.emplace(path, std::nullopt);
      inspection.working_versions.emplace(path, std::nullopt);
    }
    // Both versions count: an unchanged file of 10,000 bytes adds 20,000. The test comes after a
    // path is loaded, so the last file may briefly take the total past the limit.
    if (text_total > kGitChangesTextBytesMax) return git_changes_fail(GitInspectionKind::LimitExceeded);
  }
  return inspection;
}

// Reads the index and the selected files once more and answers `Changed` on a difference. Identity
// and bytes are both compared, so a file replaced by another with equal content also counts as
// changed.
GitResult<void> reverify_git_inspection(GitInspection& inspection, const RunStopFlag& stop) {
  if (stop.is_set()) return git_changes_fail(GitInspectionKind::Stopped);
  auto index = work_files::read_git_metadata_file(inspection.repository, work_files::GitMetadataFile::index(),
                                                  kGitIndexBytesMax);
  if (!index) return git_changes_fail(git_inspection_kind(index.error()));
  if (!(index->identity == inspection.index.identity) || index->bytes != inspection.index.bytes) {
    return git_changes_fail(GitInspectionKind::Changed);
  }
  for (const std::string& path : inspection.selection) {
    if (stop.is_set()) return git_changes_fail(GitInspectionKind::Stopped);
    const auto working = work_files::read_repository_working_file(inspection.repository, path);
    // The file could be read, or was plainly absent, during the inspection, so a failure now is
    // itself reported as a change.
    if (!working) return git_changes_fail(GitInspectionKind::Changed);
    const auto& before = inspection.working_versions.find(path)->second;
    const auto& identity = inspection.working_identities.find(path)->second;
    // Presence is compared first, so the next test may open `identity` and `before` whenever the
    // file exists now.
    if (working->has_value() != before.has_value()) return git_changes_fail(GitInspectionKind::Changed);
    if (*working && (!((*working)->identity == *identity) || (*working)->bytes != *before)) {
      return git_changes_fail(GitInspectionKind::Changed);
    }
  }
  return {};
}

asio::awaitable<GitResult<CommandOutcome>> run_git_changes(GitChangesRequest request) {
  RunDeadlineClock& clock = request.clock;
  auto inspection = inspect_git_changes(request.grants, request.folder, request.paths, clock.stop_flag());
  if (!inspection) co_return std::unexpected(inspection.error());
  if (const auto go = clock.check(); go != RunnerFailure::Done) co_return git_changes_runner_fail(go);

  // The versions are copied, not moved, because the deletion step below still asks
  // `index_versions` which paths the baseline holds.
  WorkCopyFiles files(inspection->index_versions.begin(), inspection->index_versions.end());
  auto prepared = prepare_protected_work_copy(std::move(files), true, work_copy_continue(clock), request.place);
  if (!prepared) co_return git_changes_runner_fail(prepared.error());
  ProtectedWorkCopy copy = std::move(*prepared);
  const WorkCopyRunContext context{copy, *clock.stop_flag(), clock, false, request.seams};

  // Everything between the copy's making and its removal; the removal's outcome is combined below.
  const auto in_copy = [&]() -> asio::awaitable<GitResult<CommandOutcome>> {
    const RunnerFailure installed = request.git_program.empty() ? install_system_git(copy)
                                                                : install_work_copy_git(copy, request.git_program);
    if (installed != RunnerFailure::Done) co_return git_changes_runner_fail(installed);
    const auto run = [&](GitCommandIndex row, bool must_succeed) -> asio::awaitable<GitResult<CommandOutcome>> {
      if (const auto go = clock.check(); go != RunnerFailure::Done) co_return git_changes_runner_fail(go);
      clock.suspend();
      auto ran = co_await run_confined_command(context, row);
      if (!ran) co_return git_changes_runner_fail(ran.error());
      // The preparing rows must exit with 0. The requested row passes its exit code on inside the
      // outcome.
      if (must_succeed && ran->exit_code != 0) co_return git_changes_fail(GitInspectionKind::Unverified);
      co_return std::move(*ran);
    };
    // The order matters: the baseline commit needs a repository and staged files, and it must be
    // made before the working versions overwrite the index versions.
    for (const GitCommandIndex row : {GitCommandIndex::Init, GitCommandIndex::AddAll, GitCommandIndex::CommitBaseline}) {
      if (auto ran = co_await run(row, true); !ran) co_return ran;
    }
    clock.rearm();
    for (const auto& [path, working] : inspection->working_versions) {
      if (const auto go = clock.check(); go != RunnerFailure::Done) co_return git_changes_runner_fail(go);
      if (!working) {
        // A deleted file that was only marked intent-to-add was not put in the copy, so there is
        // nothing to remove.
        if (inspection->index_versions.contains(path) && remove_work_copy_file(copy, path) != RunnerFailure::Done) {
          co_return git_changes_fail(GitInspectionKind::Unverified);
        }
        continue;
      }
      if (const auto written = write_work_copy_file(copy, path, *working); written != RunnerFailure::Done) {
        co_return git_changes_runner_fail(written);
      }
    }
    // This runs after the working versions are in place, so files missing from the baseline are on
    // disk by then. Git's diff leaves out untracked files.
    if (auto ran = co_await run(GitCommandIndex::AddIntentToAdd, true); !ran) co_return ran;
    auto outcome = co_await run(git_changes_row(request.operation), false);
    if (!outcome) co_return outcome;
    clock.rearm();
    if (request.before_reverify) request.before_reverify();
    // Checked after the command, so an outcome is returned only if the originals still match what
    // was copied.
    if (auto same = reverify_git_inspection(*inspection, *clock.stop_flag()); !same) {
      co_return std::unexpected(same.error());
    }
    if (const auto go = clock.check(); go != RunnerFailure::Done) co_return git_changes_runner_fail(go);
    co_return outcome;
  };
  // The lambda captures by reference and is awaited at once, while the inspection, the copy and
  // the context of this frame are alive.
  auto result = co_await in_copy();
  co_return combine_git_outcome(std::move(result), close_work_copy(copy));
}

}  // namespace nomvel::app::work_commands
