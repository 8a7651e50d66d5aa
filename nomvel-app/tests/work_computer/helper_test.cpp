#include "nomvel/app/work_computer/helper.hpp"

#include <asio/thread_pool.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "nomvel/agentic/provider_transport/lead_request.hpp"
#include "nomvel/app/work_computer/catalogue.hpp"
#include "nomvel/platform/fakes.hpp"
#include "work_computer/computer_calls.hpp"

namespace nomvel::app::work_computer {
namespace {

using json = nlohmann::json;
using testing::KeptProposals;
using testing::RecordingHost;
using testing::run_tool_call;
using work_lead::seams::PartCall;
using work_lead::seams::RunKey;

// The run's side as the helper reaches it: its grants as the test sets them, a fresh recording host per call.
class TestRun final : public work_lead::seams::WorkRunPort {
 public:
  explicit TestRun(asio::any_io_executor pool) : pool_(std::move(pool)) {}
  std::optional<work_files::WorkFolderGrants> run_folder_grants() override { return grants; }
  std::shared_ptr<ComputerToolHost> computer_tool_host(const PartCall&) override {
    hosts.push_back(std::make_shared<RecordingHost>());
    return hosts.back();
  }
  std::shared_ptr<FileChangeFlow> file_change_flow() override { return changes; }
  asio::any_io_executor blocking_pool() override { return pool_; }

  std::optional<work_files::WorkFolderGrants> grants;
  std::vector<std::shared_ptr<RecordingHost>> hosts;
  std::shared_ptr<KeptProposals> changes = std::make_shared<KeptProposals>();

 private:
  asio::any_io_executor pool_;
};

class ComputerHelperTest : public ::testing::Test {
 protected:
  ComputerHelperTest() {
    for (const char* folder : {"first", "second"}) std::filesystem::create_directories(scratch_.path() + "/" + folder);
    first_ = std::filesystem::canonical(scratch_.path() + "/first").string();
    second_ = std::filesystem::canonical(scratch_.path() + "/second").string();
    run_->grants = work_files::WorkFolderGrants{{first_, second_}, {first_, second_}, {}};
    std::ofstream(first_ + "/a.txt") << "alpha\n";
  }
  ~ComputerHelperTest() override { pool_.join(); }

  PartCall part(std::uint64_t id) { return {kRun, RunKey{0, id}, run_}; }
  ToolCallResult call(PartCall who, std::string_view name, json arguments) {
    return run_tool_call(helper_->call_tool(std::move(who), std::string(name), std::move(arguments)));
  }

  static constexpr RunKey kRun{7, 7};
  platform::ScratchDirectory scratch_;
  std::string first_;
  std::string second_;
  asio::thread_pool pool_{1};
  std::shared_ptr<TestRun> run_ = std::make_shared<TestRun>(pool_.get_executor());
  std::shared_ptr<ComputerHelper> helper_ = std::make_shared<ComputerHelper>();
};

TEST_F(ComputerHelperTest, CallsOfOnePartShareAContextAndTheCacheKeepsEight) {
  ASSERT_FALSE(call(part(1), "read", {{"path", "a.txt"}}).is_error);
  EXPECT_EQ(call(part(1), "edit", {{"path", "a.txt"}, {"old", "alpha"}, {"new", "beta"}}),
            work_lead::tool_text_result("proposed"));
  EXPECT_EQ(run_->hosts.size(), 2u);  // each call its own host
  EXPECT_EQ(run_->changes->proposals.front().host, run_->hosts.back());

  const auto of_part = helper_->computer_tool_context(part(1));
  const auto of_run = helper_->computer_tool_context({kRun, std::nullopt, run_});
  const auto of_other_run = helper_->computer_tool_context({RunKey{8, 8}, RunKey{0, 1}, run_});
  ASSERT_TRUE(of_part && of_run && of_other_run);
  EXPECT_NE(*of_part, *of_run);
  EXPECT_NE(*of_part, *of_other_run);
  EXPECT_EQ((*of_part)->working_folder, first_);
  EXPECT_EQ(call({kRun, std::nullopt, run_}, "edit", {{"path", "a.txt"}, {"old", "alpha"}, {"new", "beta"}}),
            work_lead::tool_error_result("Read a.txt before editing it."));

  // Part 1, the run and the other run hold three entries; five more parts fill the cache, a sixth pushes part 1 out.
  for (std::uint64_t id = 2; id <= 6; ++id) ASSERT_TRUE(helper_->computer_tool_context(part(id)));
  EXPECT_EQ(*helper_->computer_tool_context(part(1)), *of_part);
  ASSERT_TRUE(helper_->computer_tool_context(part(7)));
  const auto again = helper_->computer_tool_context(part(1));
  ASSERT_TRUE(again);
  EXPECT_NE(*again, *of_part);
  EXPECT_EQ(lookup_read_record(**again, first_ + "/a.txt"), std::nullopt);
  EXPECT_EQ(call(part(1), "edit", {{"path", "a.txt"}, {"old", "alpha"}, {"new", "beta"}}),
            work_lead::tool_error_result("Read a.txt before editing it."));
}

TEST_F(ComputerHelperTest, ContextFailuresAnswerEveryCall) {
  const struct {
    std::optional<work_files::WorkFolderGrants> grants;
    std::string_view text;
  } cases[] = {
      {std::nullopt,
       "No folder is granted in this run. Finish now with need allow_folder and the folder's path when the request "
       "names one."},
      {work_files::WorkFolderGrants{}, "No folder is granted in this run."},
  };
  std::uint64_t id = 100;
  for (const auto& c : cases) {
    run_->grants = c.grants;
    EXPECT_EQ(call(part(++id), "read", {{"path", "a.txt"}}), work_lead::tool_error_result(c.text));
  }

  // The first folder decides, even while a second one is there.
  run_->grants = work_files::WorkFolderGrants{{first_, second_}, {first_, second_}, {}};
  std::filesystem::remove_all(first_);
  EXPECT_EQ(call(part(++id), "glob", {{"pattern", "*"}}),
            work_lead::tool_error_result("The granted folder is no longer there."));
  std::ofstream(first_) << "now a file\n";
  EXPECT_EQ(call(part(++id), "glob", {{"pattern", "*"}}),
            work_lead::tool_error_result("The granted folder is no longer there."));
  EXPECT_TRUE(run_->hosts.empty());

  EXPECT_THROW(helper_->contexts.with([](auto&) -> int { throw std::runtime_error("poisoned"); }),
               std::runtime_error);
  EXPECT_EQ(call(part(1), "read", {{"path", "a.txt"}}), work_lead::tool_error_result("busy"));
}

TEST_F(ComputerHelperTest, DelegateIsRefusedBeforeItsArgumentsAreRead) {
  const json key_arguments{{"task", "-----BEGIN PRIVATE KEY-----\nMIIEvQIBADANBgkqhkiG9w0BAQEFAASC\n"}};
  EXPECT_EQ(call(part(1), "delegate", key_arguments), work_lead::tool_error_result(kCommandsUnavailableText));
  EXPECT_EQ(call(part(1), "read", key_arguments), work_lead::tool_error_result(kCredentialCallText));
  EXPECT_TRUE(run_->hosts.size() == 1 && run_->hosts[0]->seen().empty());
}

TEST(ComputerHelperAnswersTest, TheLeadsInterface) {
  const auto helper = computer_helper();
  EXPECT_EQ(helper, computer_helper());
  EXPECT_EQ(helper->kind(), core::work::parts::WorkHelperV1::Computer);
  EXPECT_EQ(helper->model_route(), 0);
  EXPECT_EQ(helper->turn_budget(), 40);
  EXPECT_EQ(helper->tool_box().get(), static_cast<work_lead::seams::PartToolBox*>(helper.get()));
  EXPECT_TRUE(helper->list_tools(false).empty());
  const auto tools = helper->list_tools(true);
  ASSERT_EQ(tools.size(), kComputerToolCount);
  EXPECT_EQ(tools.front().name, "move_file");

  const std::string_view text = helper->instructions();
  EXPECT_EQ(text.size(), 2'803u);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 11);
  EXPECT_FALSE(text.ends_with('\n'));
  EXPECT_NE(text.find("person\u2019s approval"), std::string_view::npos);
  EXPECT_TRUE(text.ends_with("what could not be verified."));
}

TEST_F(ComputerHelperTest, EndOfWorkGivesTheDiffOfEachChangedFile) {
  const auto context = helper_->computer_tool_context(part(1));
  ASSERT_TRUE(context);
  ASSERT_TRUE((*context)->approved_changes.with([&](std::vector<ApprovedFileChange>& changes) {
    changes = {{first_ + "/src/main.rs", "v1\n", "v0\n"},
               {first_ + "/new.md", "n\n", std::nullopt},
               {first_ + "/same.txt", "s2\n", "s\n"},
               {first_ + "/src/main.rs", "v2\n", "v1\n"},
               {first_ + "/same.txt", "s\n", "s2\n"}};
  }));
  const std::string digest = "Changed files:\n- src/main.rs: - * renamed the entry point\nnothing about the other\n";
  const auto files = run_tool_call(helper_->end_of_work(part(1), digest));
  // The file changed back to its first text shows no diff.
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].path, "src/main.rs");
  EXPECT_EQ(files[0].summary, "renamed the entry point");
  EXPECT_EQ(files[0].language, "rust");
  EXPECT_EQ(files[0].hunks,
            (std::vector<core::work::WorkDiffHunkV1>{
                {1, 1, {{core::work::WorkDiffOpV1::Del, "v0"}, {core::work::WorkDiffOpV1::Add, "v2"}}}}));
  EXPECT_EQ(files[1].path, "new.md");
  EXPECT_EQ(files[1].summary, "+1 \u22120");
  EXPECT_EQ(files[1].language, "markdown");
  EXPECT_EQ(files[1].added, 1u);
  run_->grants.reset();
  EXPECT_TRUE(run_tool_call(helper_->end_of_work(part(99), digest)).empty());
}

TEST(DigestNotesTest, TheFirstLineNamingTheFileGivesItsNote) {
  const std::vector<PartFileChange> changes = {{"/w/src/a.rs", {}, ""}, {"/w/b.txt", {}, ""}, {"/w/c.py", {}, ""}};
  const std::string long_note(130, 'n');
  const struct {
    std::string digest;
    std::map<std::string, std::string> notes;
  } cases[] = {
      {"a.rs: first\na.rs: second", {{"/w/src/a.rs", "first"}}},
      {"* b.txt \u2014 no colon here", {{"/w/b.txt", "b.txt \u2014 no colon here"}}},
      {"c.py:   \nb.txt:x:y", {{"/w/b.txt", "x:y"}}},
      {"a.rs: " + long_note, {{"/w/src/a.rs", std::string(118, 'n')}}},
      {"a.rs: " + std::string(117, 'n') + "\u00e9\u00e9", {{"/w/src/a.rs", std::string(117, 'n') + "\u00e9"}}},
      {"nothing relevant", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(digest_notes_for_changes(changes, c.digest), c.notes) << c.digest;
}

}  // namespace
}  // namespace nomvel::app::work_computer
