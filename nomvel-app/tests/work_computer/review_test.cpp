#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "nomvel/app/work_computer/review.hpp"
#include "nomvel/app/work_connections/cli_registry.hpp"
#include "nomvel/platform/fakes.hpp"
#include "nomvel/platform/sandbox.hpp"

namespace review_test {

using namespace nomvel::app::work_commands;
using nomvel::app::work_computer::ApprovedEditsReview;
using nomvel::app::work_computer::review_approved_edits;
namespace fs = std::filesystem;
namespace platform = nomvel::platform;

struct ReviewFolder {
  platform::ScratchDirectory person;
  platform::ScratchDirectory temporary;
  std::string root = fs::canonical(person.path()).string() + "/project";
  nomvel::app::work_files::WorkFolderGrants grants;
  RunDeadlineClock clock{RunLimit{600, 0}};
  bool refuse_removal = false;

  ReviewFolder() {
    fs::create_directories(root);
    std::ofstream(root + "/a.txt") << "new a\n";
    std::ofstream(root + "/b.txt") << "kept\n";
    grants = {{root}, {root}, {}};
  }
  ApprovedEditsReview review(std::vector<ApprovedEdit> edits) {
    ApprovedEditsReview r{grants, root, std::move(edits), GitCommandIndex::Diff, clock};
    r.place.temporary_folder = temporary.path();
    r.place.remove_tree = [this](const std::string& copy_root) {
      if (refuse_removal) return false;
      std::error_code ignored;
      fs::remove_all(copy_root, ignored);
      return true;
    };
    return r;
  }
  CommandResult run(ApprovedEditsReview review) {
    asio::io_context io;
    std::optional<CommandResult> answer;
    asio::co_spawn(io, review_approved_edits(std::move(review)), [&](std::exception_ptr, CommandResult result) {
      answer = std::move(result);
    });
    io.run();
    EXPECT_TRUE(answer);
    return answer.value_or(std::unexpected(RunnerFailure::Done));
  }
  bool copies_left() const { return !fs::is_empty(temporary.path()); }
};

RunnerFailure failure_of(const CommandResult& result) { return result ? RunnerFailure::Done : result.error(); }

TEST(ReviewApprovedEdits, TheEditsAreShownFromACopyAndEveryEndingRemovesItOrSaysItCouldNot) {
  if (!platform::sandbox::sandbox_missing_reason().empty() ||
      !nomvel::app::work_connections::find_cli_tool(nomvel::app::work_connections::CliToolKind::Git)) {
    GTEST_SKIP() << "needs the sandbox and git";
  }
  const std::vector<ApprovedEdit> edits = {{"a.txt", "new a\n", "old a\n"}};
  {
    ReviewFolder folder;
    const auto diff = folder.run(folder.review(edits));
    ASSERT_TRUE(diff) << runner_failure_message(diff.error());
    EXPECT_NE(diff->output.find("-old a\n+new a\n"), std::string::npos) << diff->output;
    EXPECT_EQ(diff->output.find("b.txt"), std::string::npos);
    EXPECT_FALSE(folder.copies_left());
  }
  struct Case {
    const char* what;
    std::function<void(ReviewFolder&, ApprovedEditsReview&)> shape;
    RunnerFailure failure;
    bool copy_made;
  };
  const std::vector<Case> cases = {
      {"a stop before anything", [](ReviewFolder& f, ApprovedEditsReview&) { f.clock.stop_flag()->set(); },
       RunnerFailure::ProcessStopped, false},
      {"the file changed after its approval",
       [](ReviewFolder& f, ApprovedEditsReview&) { std::ofstream(f.root + "/a.txt") << "changed again\n"; },
       RunnerFailure::ApprovedFileChanged, true},
      {"a copy that cannot be removed", [](ReviewFolder& f, ApprovedEditsReview&) { f.refuse_removal = true; },
       RunnerFailure::CleanupUnconfirmed, true},
      {"an unconfirmed exit and a copy that cannot be removed",
       [](ReviewFolder& f, ApprovedEditsReview& r) {
         f.refuse_removal = true;
         r.seams.confirm_exit = [](SpawnedCommand&, std::chrono::milliseconds) -> asio::awaitable<bool> {
           co_return false;
         };
       },
       RunnerFailure::ExitUnconfirmed, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ReviewFolder folder;
    auto review = folder.review(edits);
    c.shape(folder, review);
    EXPECT_EQ(failure_of(folder.run(std::move(review))), c.failure);
    EXPECT_EQ(folder.copies_left(), c.copy_made && folder.refuse_removal);
  }
}

}  // namespace review_test
