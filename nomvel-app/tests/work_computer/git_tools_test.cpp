/*
 * Runs the git changes tool and the review changes tool against a small committed repository and
 * compares what reaches each side: the steps the recording host saw, the evidence stored with the
 * finished step, and the exact text returned to the model. Each test builds its own rig, whose
 * constructor makes the base commit, and then edits files or the approved change list before
 * calling a tool. The host and context are shared by all calls on one rig, so recorded steps and
 * approved edits carry over from one call to the next.
 */
#include <gtest/gtest.h>

#include <asio/thread_pool.hpp>

#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "computer_calls.hpp"
#include "nomvel/app/work_computer/git_tools.hpp"
#include "nomvel/app/work_connections/cli_registry.hpp"
#include "nomvel/core/work/check.hpp"
#include "nomvel/platform/fakes.hpp"
#include "nomvel/platform/sandbox.hpp"
#include "work_commands/git_fixture.hpp"

namespace git_tools_test {

using namespace nomvel::app::work_computer;
using namespace nomvel::app::work_commands;
using nomvel::app::work_computer::testing::RecordingHost;
using nomvel::app::work_computer::testing::run_tool_call;
using nomvel::app::work_files::testing::GitFixture;
using nomvel::core::work::runtime::WorkStepStatus;
namespace platform = nomvel::platform;
namespace step_kind = nomvel::core::work::runtime::step_kind;

// An empty missing reason means the sandbox can be used. Tests ask this before building a rig, so
// a skip happens before any fixture work.
bool can_run_git() {
  return platform::sandbox::sandbox_missing_reason().empty() &&
         nomvel::app::work_connections::find_cli_tool(nomvel::app::work_connections::CliToolKind::Git).has_value();
}

struct ToolRig {
  // Must stay ahead of context: members are built in declaration order, and the context
  // initialiser reads the grants and repository path from here.
  GitFixture git;
  platform::ScratchDirectory temporary;
  asio::thread_pool blocking{2};
  std::shared_ptr<RecordingHost> host = std::make_shared<RecordingHost>();
  std::shared_ptr<ComputerToolContext> context = std::make_shared<ComputerToolContext>(git.grants(), git.repo());

  // With both files committed, the index starts equal to the base contents. A later write without
  // an add therefore shows up as a working-tree change against the index.
  ToolRig() {
    host->source_key = "s1";
    git.write("a.txt", "one\n");
    git.write("b.txt", "two\n");
    EXPECT_EQ(git.git("add -A"), 0);
    EXPECT_EQ(git.git("commit -q -m base"), 0);
  }
  // An empty folder selects the repository. The slot pool is new for each call, while host and
  // context are the rig's own.
  GitToolRun run(std::string folder = {}) {
    GitToolRun r{context, {host, nullptr, blocking.get_executor()}, folder.empty() ? git.repo() : folder};
    r.pool = std::make_shared<WorkerSlotPool>(4);
    r.place.temporary_folder = temporary.path();
    return r;
  }
  // Needs a finished step whose outcome is set: at(0) throws when nothing finished, and std::get
  // throws when the outcome holds another kind of evidence. Callers assert the finished count
  // first.
  const nomvel::core::work::WorkCommandEvidenceV1& evidence() const {
    return std::get<nomvel::core::work::WorkCommandEvidenceV1>(*host->finished.at(0).outcome);
  }
};

// The count of 2 is fixed text, so this head only fits calls that select exactly two files.
const std::string kChangesHead =
    "Working-tree content changes against current index for 2 selected files (diff). Excludes staged-versus-HEAD, "
    "untracked files, modes and Git filter transformations.\n";

TEST(GitChangesTool, RefusalsComeBeforeAnyStepOrWithItsOwnText) {
  ToolRig rig;
  platform::ScratchDirectory elsewhere;
  const auto outside = run_tool_call(run_git_changes_tool(rig.run(elsewhere.path()), GitChangesOperation::Diff, {"a"}));
  EXPECT_EQ(outside, nomvel::app::work_lead::tool_error_result("The folder is not granted"));
  // Set after the first call, so the folder refusal above cannot come from the host declining the
  // step.
  rig.host->refuse_begin = true;
  const auto unrecorded = run_tool_call(run_git_changes_tool(rig.run(), GitChangesOperation::Diff, {"a.txt"}));
  EXPECT_EQ(unrecorded, nomvel::app::work_lead::tool_error_result("The run could not record this step."));
  EXPECT_TRUE(rig.host->begun.empty());
}

TEST(GitChangesTool, TheStepKeepsTheCutOutputAndTheModelIsToldWhatItCovers) {
  if (!can_run_git()) GTEST_SKIP() << "needs the sandbox and git";
  struct Case {
    const char* what;
    // New content for a.txt. b.txt keeps its committed text and adds no output, yet it still
    // counts as a selected file.
    std::string a;
    GitChangesOperation operation;
    WorkStepStatus status;
    bool empty;
    bool truncated;
  };
  std::string long_change;
  // The lines add up to 16,890 bytes (10 of 15, 90 of 16, 900 of 17), and the diff puts a plus
  // sign before each. The total has to stay above the evidence limit for the truncated case to
  // hold.
  for (int i = 0; i < 1'000; ++i) long_change += "changed line " + std::to_string(i) + "\n";
  const Case cases[] = {
      {"a change", "one\nmore\n", GitChangesOperation::Diff, WorkStepStatus::Succeeded, false, false},
      {"no change", "one\n", GitChangesOperation::Diff, WorkStepStatus::Succeeded, true, false},
      {"past the evidence limit", long_change, GitChangesOperation::Diff, WorkStepStatus::Succeeded, false, true},
      {"whitespace errors", "one \n", GitChangesOperation::Check, WorkStepStatus::Failed, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ToolRig rig;
    rig.git.write("a.txt", c.a);
    const auto result = run_tool_call(run_git_changes_tool(rig.run(), c.operation, {"a.txt", "b.txt"}));
    // Findings are not a tool error: the trailing space in the check case gives a Failed step but
    // still a normal result.
    ASSERT_FALSE(result.is_error) << result.text;
    const std::string name = c.operation == GitChangesOperation::Check ? "check" : "diff";
    ASSERT_EQ(rig.host->begun.size(), 1u);
    EXPECT_EQ(rig.host->begun[0].kind,
              nomvel::core::work::runtime::WorkStepKindV1(step_kind::RunCommand{
                  rig.git.repo(), "git_changes " + name + " (working-tree content against current index)",
                  std::nullopt, std::nullopt}));
    ASSERT_EQ(rig.host->finished.size(), 1u);
    EXPECT_EQ(rig.host->finished[0].status, c.status);
    EXPECT_EQ(rig.host->finished[0].note, "Working-tree content compared with current index");
    const auto& kept = rig.evidence();
    EXPECT_EQ(kept.truncated, c.truncated);
    EXPECT_LE(kept.text.size(), kGitToolEvidenceBytes);
    // Size and digest describe the text as kept, after any cut, not the full git output.
    EXPECT_EQ(kept.bytes, kept.text.size());
    EXPECT_EQ(kept.digest, nomvel::core::work::sha256_hex(kept.text));
    EXPECT_EQ(kept.text.empty(), c.empty);
    std::string head = kChangesHead;
    // 6 is the length of "(diff)", so only the operation name in the head changes.
    if (c.operation == GitChangesOperation::Check) head.replace(head.find("(diff)"), 6, "(check)");
    // The no-findings sentence and the truncation notice go only to the model; the stored evidence
    // stays empty or simply cut.
    const std::string expected = head + (c.empty ? "No findings for these selected file contents." : kept.text) +
                                 (c.truncated ? "\n\nOutput truncated at the evidence limit." : "") + "\n(source s1)";
    EXPECT_EQ(result.text, expected);
  }
}

TEST(ReviewChangesTool, WithoutApprovedEditsOrItsLockItAnswersBeforeAnyStep) {
  ToolRig rig;
  const auto none = run_tool_call(run_review_changes_tool(rig.run(), GitCommandIndex::Diff));
  EXPECT_EQ(none, nomvel::app::work_lead::tool_text_result("No approved edits in this working folder to review."));
  // An edit outside the working folder does not count.
  (void)rig.context->approved_changes.with([&](std::vector<ApprovedFileChange>& changes) {
    changes.push_back({rig.git.tree().at("home/Projects") + "/other.txt", "x\n", std::nullopt});
    return 0;
  });
  EXPECT_EQ(run_tool_call(run_review_changes_tool(rig.run(), GitCommandIndex::Diff)), none);
  // A throw inside the callback leaves the list unusable for later callers, so this case must come
  // last on the shared rig. The catch keeps the exception from failing the test itself.
  try {
    (void)rig.context->approved_changes.with([](std::vector<ApprovedFileChange>&) -> int {
      throw std::runtime_error("poisoned");
    });
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(run_tool_call(run_review_changes_tool(rig.run(), GitCommandIndex::Diff)),
            nomvel::app::work_lead::tool_error_result("The edits could not be inspected"));
  EXPECT_TRUE(rig.host->begun.empty());
}

TEST(ReviewChangesTool, ApprovedEditsAreReviewedInACopyAndALaterChangeIsRefused) {
  if (!can_run_git()) GTEST_SKIP() << "needs the sandbox and git";
  for (const bool changed_again : {false, true}) {
    SCOPED_TRACE(changed_again ? "changed again" : "as approved");
    ToolRig rig;
    rig.git.write("a.txt", "one\nmore\n");
    rig.git.write("new.txt", "made\n");
    (void)rig.context->approved_changes.with([&](std::vector<ApprovedFileChange>& changes) {
      // Each entry holds path, text after, and text before, with nullopt for a file that did not
      // exist. The two a.txt entries chain from "one" through "mo" to "more", so order matters:
      // the last one must match the file on disk.
      changes.push_back({rig.git.repo() + "/a.txt", "one\nmo\n", std::string("one\n")});
      changes.push_back({rig.git.repo() + "/new.txt", "made\n", std::nullopt});
      changes.push_back({rig.git.repo() + "/a.txt", "one\nmore\n", std::string("one\nmo\n")});
      return 0;
    });
    // The disk now differs from the approved "made" text, which is what triggers the refusal.
    if (changed_again) rig.git.write("new.txt", "edited by hand\n");
    const auto result = run_tool_call(run_review_changes_tool(rig.run(), GitCommandIndex::Diff));
    // Asserted for both passes: the changed file is noticed after the step has begun, unlike the
    // refusals in the previous test.
    ASSERT_EQ(rig.host->begun.size(), 1u);
    EXPECT_EQ(rig.host->begun[0].kind,
              nomvel::core::work::runtime::WorkStepKindV1(step_kind::RunCommand{
                  rig.git.repo(), "review_changes diff (approved edits in a copied workspace)", std::nullopt,
                  std::nullopt}));
    if (changed_again) {
      EXPECT_EQ(result, nomvel::app::work_lead::tool_error_result(
                            "An approved file changed again; read it before reviewing these edits"));
      continue;
    }
    ASSERT_FALSE(result.is_error) << result.text;
    ASSERT_EQ(rig.host->finished.size(), 1u);
    EXPECT_EQ(rig.host->finished[0].status, WorkStepStatus::Succeeded);
    EXPECT_EQ(rig.host->finished[0].note, "Approved edits reviewed in a copied workspace");
    const auto& kept = rig.evidence();
    // From before the first approved change of a.txt to after its last.
    EXPECT_NE(kept.text.find("@@ -1 +1,2 @@\n one\n+more\n"), std::string::npos) << kept.text;
    EXPECT_NE(kept.text.find("+made\n"), std::string::npos) << kept.text;
    // Three list entries count as 2 edits because both a.txt entries merge into one.
    EXPECT_EQ(result.text, "\nReview of 2 approved file edits in a copied workspace (diff). This is not original "
                           "repository status or history.\n" +
                               kept.text + "\n(source s1)");
  }
}

}  // namespace git_tools_test
