#include "nomvel/app/work_computer/catalogue.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "nomvel/agentic/provider_transport/lead_request.hpp"
#include "nomvel/app/work_computer/context.hpp"
#include "nomvel/app/work_files/native_access.hpp"
#include "work_files/work_tree.hpp"

namespace nomvel::app::work_computer {
namespace {

using work_files::WorkFileError;
using work_files::testing::WorkTree;

TEST(ComputerToolCatalogueTest, ThirteenToolsInOrderWithTheirExactDescriptions) {
  const auto tools = computer_tool_catalogue();
  const struct {
    std::string_view name;
    std::size_t description_bytes;
  } expected[] = {{"move_file", 301}, {"trash", 224},      {"recoveries", 119},   {"restore_saved", 146},
                  {"glob", 207},      {"grep", 378},       {"read", 212},         {"edit", 319},
                  {"write", 161},     {"python_tests", 529}, {"git_changes", 568}, {"review_changes", 417},
                  {"bash", 122}};
  ASSERT_EQ(tools.size(), std::size(expected));
  for (std::size_t i = 0; i < tools.size(); ++i) {
    SCOPED_TRACE(tools[i].name);
    EXPECT_EQ(tools[i].name, expected[i].name);
    EXPECT_EQ(tools[i].description.size(), expected[i].description_bytes);
    EXPECT_FALSE(tools[i].strict);
    const nlohmann::json& schema = tools[i].parameters;
    EXPECT_EQ(schema.at("type"), "object");
    EXPECT_EQ(schema.at("additionalProperties"), false);
    EXPECT_TRUE(schema.at("properties").is_object());
    if (tools[i].name == "recoveries") {
      EXPECT_EQ(schema.dump(), R"({"additionalProperties":false,"properties":{},"type":"object"})");
    } else {
      EXPECT_FALSE(schema.at("required").empty());
      for (const auto& name : schema.at("required")) EXPECT_TRUE(schema.at("properties").contains(name)) << name;
    }
  }
  EXPECT_TRUE(tools[5].description.starts_with("Search file contents with a regular expression (RE2 syntax: "));
  EXPECT_EQ(tools[4].parameters.dump(),
            R"({"additionalProperties":false,"properties":{"path":{"description":"Folder to search; the working )"
            R"(folder by default.","type":"string"},"pattern":{"type":"string"}},"required":["pattern"],)"
            R"("type":"object"})");
  EXPECT_EQ(tools[0].parameters.at("properties").at("from").dump(),
            R"({"description":"Relative to the working folder, or absolute inside a granted folder.","type":"string"})");

  const auto& python = tools[9].parameters.at("properties");
  EXPECT_TRUE(python.at("files").contains("maxItems"));
  EXPECT_FALSE(python.at("files").contains("minItems"));
  EXPECT_EQ(python.at("tests").at("minItems"), 1);
  const auto& paths = tools[10].parameters.at("properties").at("paths");
  EXPECT_EQ(paths.at("minItems"), 1);
  EXPECT_EQ(paths.at("maxItems"), 64);
  EXPECT_EQ(paths.at("items").at("maxLength"), 4096);
}

TEST(CountTexts, CountsAreGroupedByThousandsAndFilesCounted) {
  const std::pair<std::uint64_t, std::string_view> grouped[] = {
      {0, "0"}, {999, "999"}, {1'234, "1,234"}, {123'456, "123,456"}, {1'234'567, "1,234,567"}};
  for (const auto& [count, text] : grouped) EXPECT_EQ(format_count_grouped(count), text);
  const std::pair<std::uint64_t, std::string_view> files[] = {{0, "No files"}, {1, "1 file"}, {2, "2 files"}};
  for (const auto& [count, text] : files) EXPECT_EQ(files_count_text(count), text);
}

class ComputerSessionTest : public ::testing::Test {
 protected:
  work_files::WorkFolderGrants grants() const {
    const std::vector<std::string> requested = {tree.at("home/Docs")};
    return work_files::screen_work_folder_grants(requested, tree.known());
  }
  WorkTree tree;
};

TEST_F(ComputerSessionTest, PresentTextOfAGrantedFile) {
  tree.write("home/Docs/a.txt", "hello\n");
  tree.write("home/Docs/b.bin", std::string("a\0b", 3));
  tree.write("home/Docs/big.txt", std::string(work_files::kReadLimitBytes + 1, 'x'));
  tree.write("home/Docs/exact.txt", std::string(work_files::kReadLimitBytes, 'x'));
  const auto read = [&](std::string_view name) {
    return read_granted_text_if_present(tree.at("home/Docs/") + std::string(name));
  };
  using Present = std::expected<std::optional<std::string>, WorkFileError>;
  EXPECT_EQ(read("a.txt"), Present(std::optional<std::string>("hello\n")));
  EXPECT_EQ(read("missing.txt"), Present(std::optional<std::string>()));
  EXPECT_EQ(read("b.bin"), std::unexpected(WorkFileError::NotText));
  EXPECT_EQ(read("big.txt"), std::unexpected(WorkFileError::OverReadLimit));
  ASSERT_TRUE(read("exact.txt").has_value());
  EXPECT_EQ(read("exact.txt")->value().size(), work_files::kReadLimitBytes);
  tree.write("home/Docs/key.txt", "-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEAAAAA\n");
  EXPECT_EQ(read("key.txt"), std::unexpected(WorkFileError::CredentialContent));
}

TEST_F(ComputerSessionTest, OpensOnlyAtAGrantedFolder) {
  tree.write("home/Docs/a.txt", "hello\n");
  const auto session = open_computer_session(grants(), tree.at("home/Docs/sub"));
  ASSERT_TRUE(session.has_value());
  ComputerToolContext& context = **session;
  EXPECT_EQ(context.working_folder, *work_files::canonical_path(tree.at("home/Docs/sub")));
  EXPECT_EQ(context.grants, grants());
  EXPECT_EQ(context.read_records.with([](const auto& records) { return records.size(); }), 0u);
  EXPECT_EQ(context.approved_changes.with([](const auto& changes) { return changes.size(); }), 0u);
  EXPECT_EQ(context.last_test_summary.with([](const auto& summary) { return summary.has_value(); }), false);
  EXPECT_EQ(context.last_command_output.with([](const auto& output) { return output; }), "");

  EXPECT_EQ(open_computer_session(grants(), tree.at("home/Docs/a.txt")), std::unexpected(WorkFileError::NotAFolder));
  EXPECT_EQ(open_computer_session(grants(), tree.at("home/Other")), std::unexpected(WorkFileError::PathNotAvailable));
  EXPECT_EQ(open_computer_session(grants(), tree.at("home/Docs/none")), std::unexpected(WorkFileError::NotFound));
}

}  // namespace
}  // namespace nomvel::app::work_computer
