/*
 * Runs the review command for approved edits on a separate work copy of the granted files, then
 * closes that copy and merges both outcomes into one result.
 */
#include "nomvel/app/work_computer/review.hpp"

#include <set>
#include <utility>

namespace nomvel::app::work_computer {

using work_commands::RunnerFailure;

asio::awaitable<work_commands::CommandResult> review_approved_edits(ApprovedEditsReview review) {
  work_commands::RunDeadlineClock& clock = review.clock;
  // Both early returns happen before a copy exists, so they leave nothing to close.
  if (const auto go = clock.check(); go != RunnerFailure::Done) co_return std::unexpected(go);
  // Each path copied once: a path edited twice is the review command's to refuse.
  std::vector<std::string> paths;
  std::set<std::string, std::less<>> seen;
  for (const auto& edit : review.edits) {
    // Edits to a, b and a give the paths a and b, in order of first appearance. The full list of
    // edits still goes to the review command.
    if (seen.insert(edit.path).second) paths.push_back(edit.path);
  }
  auto copied = work_commands::copy_granted_files_to_work_copy(review.grants, review.folder, paths,
                                                               work_commands::work_copy_continue(clock), review.place);
  if (!copied) co_return std::unexpected(copied.error());
  work_commands::ProtectedWorkCopy copy = std::move(*copied);

  work_commands::CommandResult result = std::unexpected(RunnerFailure::GitMissing);
  const RunnerFailure installed = review.git_program.empty()
                                      ? work_commands::install_system_git(copy)
                                      : work_commands::install_work_copy_git(copy, review.git_program);
  if (installed != RunnerFailure::Done) {
    // A failed install does not return at once: it becomes the result, so that control still
    // reaches the closing of the copy.
    result = std::unexpected(installed);
  } else {
    const work_commands::WorkCopyRunContext context{copy, *clock.stop_flag(), clock, false, review.seams};
    result = co_await work_commands::run_review_command(context, review.folder, review.edits, review.operation);
  }
  clock.rearm();
  // Reached on success and failure alike once the copy exists.
  co_return work_commands::combine_outcome(std::move(result), work_commands::close_work_copy(copy));
}

}  // namespace nomvel::app::work_computer
