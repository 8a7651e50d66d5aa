#include "nomvel/app/work_computer/context.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace nomvel::app::work_computer {
namespace {

using work_files::WorkFileError;
using work_lead::tool_error_result;
using work_lead::tool_text_result;

ComputerToolContext context_at(std::string folder) { return ComputerToolContext({{folder}, {folder}, {}}, folder); }

TEST(ToolResultTest, TextAndErrorResults) {
  EXPECT_EQ(tool_text_result("found 3"), (ToolCallResult{"found 3", false}));
  EXPECT_EQ(tool_error_result("refused"), (ToolCallResult{"refused", true}));
}

TEST(ComputerToolContextTest, ReadRecordsAreCopiesAndAPoisonedLockAnswersNone) {
  ComputerToolContext context = context_at("/w/proj");
  EXPECT_EQ(lookup_read_record(context, "/w/proj/a"), std::nullopt);
  ASSERT_TRUE(context.read_records.with([](auto& records) { records["/w/proj/a"] = "d1"; }));
  EXPECT_EQ(lookup_read_record(context, "/w/proj/a"), "d1");
  EXPECT_EQ(lookup_read_record(context, "/w/proj/A"), std::nullopt);  // exact equality

  EXPECT_THROW(context.read_records.with([](auto&) -> int { throw std::runtime_error("walk failed"); }),
               std::runtime_error);
  EXPECT_EQ(lookup_read_record(context, "/w/proj/a"), std::nullopt);
  // The other members keep their own locks.
  EXPECT_TRUE(context.approved_changes.with([](auto& changes) { return changes.empty(); }).value_or(false));
}

TEST(ComputerToolContextTest, DisplayPathsAreRelativeInsideTheWorkingFolder) {
  const ComputerToolContext context = context_at("/w/proj");
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"/w/proj/src/main.rs", "src/main.rs"},
      {"/w/proj", "."},
      {"/w/proj/", "."},
      {"/w/proj2", "/w/proj2"},
      {"/w/proj2/a", "/w/proj2/a"},
      {"/w/other/a", "/w/other/a"},
      {"/w/proj/dir\\name.txt", "dir/name.txt"},
      {"/w/proj/bad\xff", "bad\xEF\xBF\xBD"},
  };
  for (const auto& [path, shown] : cases) EXPECT_EQ(tool_display_path(context, path), shown) << path;
  EXPECT_EQ(tool_display_path(context_at("/"), "/etc/x"), "etc/x");
}

TEST(ComputerToolContextTest, FileFailuresAreWorded) {
  const struct {
    WorkFileError failure;
    std::string_view text;
  } cases[] = {
      {WorkFileError::PathNotAvailable, "This path is not available to Work."},
      {WorkFileError::NotFound, "src/a.rs: no such file or folder."},
      {WorkFileError::NotText, "src/a.rs: Not a text file."},
      {WorkFileError::CredentialContent, "Recognizable credential content is not available to Work"},
      {WorkFileError::ChangedSinceRead, "src/a.rs changed since you read it. Read it again before changing it."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(file_tool_failure_result(c.failure, "src/a.rs"), (ToolCallResult{std::string(c.text), true}));
  }
  EXPECT_EQ(file_tool_failure_result(WorkFileError::OverReadLimit, "big").text,
            "big: " + std::string(work_files::work_file_error_text(WorkFileError::OverReadLimit)) + ".");
}

}  // namespace
}  // namespace nomvel::app::work_computer
