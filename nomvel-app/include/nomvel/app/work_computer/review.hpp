#pragma once
// The body of the review of a part's approved edits: the edited files as the granted folder holds them now are copied
// into a protected work copy, where the review command shows the edits as Git sees them. The person's repository is
// never touched.

#include <asio/awaitable.hpp>

#include <string>
#include <vector>

#include "nomvel/app/work_commands/confined_git.hpp"
#include "nomvel/app/work_files/grants.hpp"

namespace nomvel::app::work_computer {

struct ApprovedEditsReview {
  const work_files::WorkFolderGrants& grants;
  std::string folder;  // the granted folder, spelled as granted
  std::vector<work_commands::ApprovedEdit> edits;
  work_commands::GitCommandIndex operation = work_commands::GitCommandIndex::Diff;
  work_commands::RunDeadlineClock& clock;
  // Where the copy is made, what Git it gets (the machine's when empty) and how its runs wait.
  work_commands::WorkCopyPlace place = {};
  std::string git_program = {};
  work_commands::ConfinedRunSeams seams = {};
};

// The review command's outcome; the copy is closed before it answers, and an unconfirmed ending stands.
asio::awaitable<work_commands::CommandResult> review_approved_edits(ApprovedEditsReview review);

}  // namespace nomvel::app::work_computer
