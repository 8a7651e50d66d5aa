// The folder tools of a run on real files: a folder granted through the granted-folder layer's own screening, and a
// folder beside it that the run was never given, reached through "..", links and absolute paths.

#include "nomvel/app/work_lead/local_tools.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "nomvel/agentic/provider_transport/lead_request.hpp"
#include "nomvel/agentic/provider_transport/lead_stream.hpp"
#include "nomvel/app/work_lead/project.hpp"
#include "nomvel/app/work_lead/run.hpp"
#include "nomvel/platform/fakes.hpp"
#include "nomvel/platform/scoped_environment.hpp"
#include "support/lead_run_seams.hpp"

namespace work_lead_local_tools_test {

using namespace nomvel::app::work_lead;
using nlohmann::json;
using nomvel::platform::ScratchDirectory;
namespace fs = std::filesystem;
namespace ids = cw::ids;
namespace rt = cw::runtime;
namespace pt = nomvel::agentic::provider_transport;

void local_tools_write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A granted folder with notes, a nested file and one too large to read, and beside it a folder the run was never
// given, which links inside the granted folder point at.
struct LocalFolders {
  LocalFolders() {
    local_tools_write(granted / "notes.txt", "alpha\nbeta\n");
    local_tools_write(granted / "sub" / "deep.txt", "gamma beta\n");
    local_tools_write(granted / "big.txt", std::string((1u << 20) + 1, 'a'));
    local_tools_write(outside / "secret.txt", "outside words\n");
    fs::create_symlink(outside / "secret.txt", granted / "link-out");
    fs::create_directory_symlink(outside, granted / "dir-out");
  }
  ScratchDirectory scratch;
  // Folders may be granted only inside the person's home folder, which the screening looks up on every call.
  nomvel::platform::ScopedEnvironmentVariable home{"HOME", scratch.path().c_str()};
  fs::path granted = fs::path(scratch.path()) / "granted";
  fs::path outside = fs::path(scratch.path()) / "outside";
};

struct LocalRun {
  explicit LocalRun(std::vector<std::string> folders) {
    WorkRunSetup setup;
    setup.limits.operations = 48;
    setup.folders = std::make_shared<FileSystemFolderScreening>();
    setup.chosen_folders = std::move(folders);
    setup.clock = &nomvel::platform::real_clock();
    setup.observer = [this](const WorkRunEvent& event) { events.push_back(event); };
    handle = new_work_run_handle(ids::WorkExecutionId::generate(), ids::WorkAttemptId::generate(),
                                 ids::WorkPlanNodeId::generate(), "reply", cw::WorkOutputReview::Mechanical, steps,
                                 std::move(setup));
  }

  ToolCallResult call(std::string name, json arguments) {
    asio::io_context io;
    std::optional<ToolCallResult> out;
    asio::co_spawn(io, provider.call(pt::LeadToolCall{"c1", std::move(name), std::move(arguments)}, handle),
                   [&](std::exception_ptr failure, ToolCallResult result) {
                     EXPECT_EQ(failure, nullptr);
                     out = std::move(result);
                   });
    io.run();
    return out.value_or(ToolCallResult{"the call did not end", true});
  }

  void use_steps(std::uint32_t used) {
    handle->with_core([&](WorkRunCore& core) { core.steps_used = used; });
  }

  std::shared_ptr<lead_run_seams::RecordingStepStore> steps = std::make_shared<lead_run_seams::RecordingStepStore>();
  std::vector<WorkRunEvent> events;
  std::shared_ptr<WorkRunHandle> handle;
  LocalToolProvider provider;
};

std::vector<std::string> tool_names(const std::vector<ToolSpec>& tools) {
  std::vector<std::string> names;
  for (const ToolSpec& tool : tools) names.push_back(tool.name);
  return names;
}

TEST(LocalTools, TheReadOnlyToolsAreOfferedToTheLeadAndComputerPartsOnlyWhileAFolderIsGranted) {
  const LocalFolders folders;
  LocalRun granted({folders.granted.string()});
  const std::vector<std::string> read_only = {"list", "read_file", "search_files"};
  EXPECT_EQ(tool_names(granted.provider.tools(ToolCallerKind::Lead, *granted.handle)), read_only);
  EXPECT_EQ(tool_names(granted.provider.tools(ToolCallerKind::Computer, *granted.handle)), read_only);
  EXPECT_TRUE(granted.provider.tools(ToolCallerKind::Browser, *granted.handle).empty());
  EXPECT_TRUE(granted.provider.tools(ToolCallerKind::Research, *granted.handle).empty());
  LocalRun none({});
  EXPECT_TRUE(none.provider.tools(ToolCallerKind::Lead, *none.handle).empty());
  // A folder the screening refuses (the filesystem root holds every protected folder) grants nothing.
  LocalRun refused({"/"});
  EXPECT_TRUE(refused.provider.tools(ToolCallerKind::Lead, *refused.handle).empty());

  const std::vector<ToolSpec> catalogue = local_tool_catalog();
  EXPECT_EQ(tool_names(catalogue),
            (std::vector<std::string>{"list", "read_file", "search_files", "write_file", "edit_file", "run_command"}));
  EXPECT_EQ(catalogue[5].parameters.at("required"), json::array({"cwd", "command"}));
  EXPECT_EQ(catalogue[1].parameters.at("properties").at("limit").at("maximum"), 2000);
}

TEST(LocalTools, APathNeverLeavesTheGrantedFolder) {
  const LocalFolders folders;
  const std::string g = folders.granted.string();
  const std::string o = folders.outside.string();
  struct Row {
    const char* what;
    std::string path;
    std::string failure;  // empty: read
  };
  const std::string unavailable = "The path is not available to Work";
  const Row rows[] = {
      {"a granted file", g + "/notes.txt", ""},
      {"a nested file", g + "/sub/deep.txt", ""},
      {"a dot step, which the layer takes from no model", g + "/./sub/deep.txt", unavailable},
      {"up and out through ..", g + "/../outside/secret.txt", unavailable},
      {"up and back in through ..: no step up is taken at all", g + "/sub/../notes.txt", unavailable},
      {"an absolute path outside", o + "/secret.txt", unavailable},
      {"a relative path", "notes.txt", unavailable},
      {"the root", "/", unavailable},
      {"a file link pointing out", g + "/link-out", unavailable},
      {"a folder link pointing out", g + "/dir-out/secret.txt", unavailable},
      {"a file too large to read", g + "/big.txt", "Larger than the read limit"},
      {"a missing file", g + "/missing.txt", "No such file or folder"},
      {"a folder", g + "/sub", "Not a file"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    LocalRun run({g});
    const ToolCallResult result = run.call("read_file", {{"path", row.path}});
    EXPECT_FALSE(result.text.contains("outside words")) << result.text;
    // One step begun, one settled; what it disclosed is kept only for a read.
    ASSERT_EQ(run.steps->sent.size(), 2u);
    const StepRequest& settled = run.steps->sent[1];
    if (row.failure.empty()) {
      EXPECT_FALSE(result.is_error) << result.text;
      EXPECT_TRUE(result.text.ends_with("\n(source s1)")) << result.text;
      EXPECT_EQ(settled.step.status, rt::WorkStepStatus::Succeeded);
      ASSERT_TRUE(settled.file.has_value());
      EXPECT_TRUE(settled.file->file.path.starts_with(fs::canonical(folders.granted).string()));
      EXPECT_EQ(settled.file->attempt, run.handle->attempt);
      EXPECT_EQ(settled.step.evidence, std::optional(settled.file->id));
      EXPECT_EQ(source_for_key(*run.handle, "s1")->read_id, settled.file->id);
    } else {
      EXPECT_TRUE(result.is_error);
      EXPECT_EQ(result.text, row.path + ": " + row.failure);
      EXPECT_EQ(settled.step.status, rt::WorkStepStatus::Failed);
      EXPECT_EQ(settled.step.note, std::optional<std::string>(row.failure));
      EXPECT_FALSE(settled.file.has_value());
    }
  }
}

TEST(LocalTools, TheThreeReadsSettleWithTheirCountsAndTheirDisclosure) {
  const LocalFolders folders;
  const std::string g = folders.granted.string();
  struct Row {
    const char* tool;
    json arguments;
    std::string note;
    cw::WorkFileKindV1 kind;
    std::string shows;
  };
  const Row rows[] = {
      // The two links are left out of the listing.
      {"list", {{"path", g}, {"depth", 2}}, "4 entries", cw::WorkFileKindV1::Directory, "sub/"},
      {"read_file", {{"path", g + "/notes.txt"}, {"offset", 2}}, "11 bytes", cw::WorkFileKindV1::Text, "2: beta"},
      {"search_files", {{"path", g}, {"query", "beta"}}, "2 hits", cw::WorkFileKindV1::Search, "deep.txt:1:"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.tool);
    LocalRun run({g});
    const ToolCallResult result = run.call(row.tool, row.arguments);
    EXPECT_FALSE(result.is_error) << result.text;
    EXPECT_TRUE(result.text.contains(row.shows)) << result.text;
    EXPECT_FALSE(result.text.contains("-out")) << result.text;
    ASSERT_EQ(run.steps->sent.size(), 2u);
    EXPECT_EQ(run.steps->sent[0].step.status, rt::WorkStepStatus::Running);
    const StepRequest& settled = run.steps->sent[1];
    EXPECT_EQ(settled.step.id, run.steps->sent[0].step.id);
    EXPECT_EQ(settled.step.note, std::optional<std::string>(row.note));
    ASSERT_TRUE(settled.file.has_value());
    EXPECT_EQ(settled.file->file.kind, row.kind);
    EXPECT_EQ(run.handle->with_core([](WorkRunCore& core) { return core.steps_used; }), 1u);
  }
}

TEST(LocalTools, ScreeningGrantsAndBudgetComeBeforeAnyStep) {
  const LocalFolders folders;
  const std::string g = folders.granted.string();
  struct Row {
    const char* what;
    bool granted;
    std::uint32_t used;
    std::string tool;
    json arguments;
    std::optional<std::string> refusal;
  };
  const std::string key = "-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEAAAAA\n-----END OPENSSH PRIVATE KEY-----";
  const Row rows[] = {
      {"a key in an argument", true, 0, "search_files", {{"path", g}, {"query", key}},
       std::string(kLocalStepWithheldText)},
      {"a key in a run without folders: the screen comes first", false, 0, "read_file", {{"path", key}},
       std::string(kLocalStepWithheldText)},
      {"no folder granted", false, 0, "list", {{"path", g}}, std::string(kNoFolderGrantedText)},
      {"a path that is not UTF-8", true, 0, "read_file", {{"path", g + "/\xff.txt"}}, "path must be UTF-8 text"},
      {"8 of 10 steps taken", true, 8, "list", {{"path", g}}, std::nullopt},
      {"9 of 10 steps taken", true, 9, "list", {{"path", g}}, std::string(kStepBudgetUsedText)},
      {"a depth beyond 3", true, 0, "list", {{"path", g}, {"depth", 4}}, "depth must be between 1 and 3"},
      {"a blank query", true, 0, "search_files", {{"path", g}, {"query", "  "}},
       "search_files needs query, a phrase of 1 to 256 bytes"},
      {"no path", true, 0, "read_file", json::object(),
       "read_file needs path, an absolute path inside a granted folder"},
      {"a changing tool this provider never offered", true, 0, "write_file", {{"path", g + "/n"}, {"content", "x"}},
       "write_file is not a tool"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    LocalRun run(row.granted ? std::vector<std::string>{g} : std::vector<std::string>{});
    run.handle->with_core([](WorkRunCore& core) { core.limits.operations = 10; });
    run.use_steps(row.used);
    const ToolCallResult result = run.call(row.tool, row.arguments);
    if (row.refusal) {
      EXPECT_TRUE(result.is_error);
      EXPECT_EQ(result.text, *row.refusal);
      EXPECT_TRUE(run.steps->sent.empty()) << "nothing is begun or stored";
    } else {
      EXPECT_FALSE(result.is_error) << result.text;
      EXPECT_EQ(run.steps->sent.size(), 2u);
    }
  }
}

TEST(LocalTools, AStepTheStoreRefusesIsNotReadAndASettleItRefusesIsToldToTheObserver) {
  const LocalFolders folders;
  const std::string g = folders.granted.string();
  LocalRun begin_refused({g});
  begin_refused.steps->refusals = {cw::WorkRefusal::Invalid};
  EXPECT_EQ(begin_refused.call("read_file", {{"path", g + "/notes.txt"}}),
            (ToolCallResult{std::string(kLocalStepNotRecordedText), true}));
  EXPECT_EQ(begin_refused.steps->sent.size(), 1u);

  LocalRun settle_refused({g});
  settle_refused.steps->refusals = {std::nullopt, cw::WorkRefusal::Invalid};
  const ToolCallResult result = settle_refused.call("read_file", {{"path", g + "/notes.txt"}});
  EXPECT_EQ(result, (ToolCallResult{std::string(kLocalStepNotRecordedText), true}));
  EXPECT_FALSE(source_for_key(*settle_refused.handle, "s1").has_value()) << "an unrecorded read is no source";
  const bool told = std::ranges::any_of(settle_refused.events, [](const WorkRunEvent& event) {
    const auto* refused = std::get_if<run_event::CommitRefused>(&event);
    return refused != nullptr && refused->kind == "settle";
  });
  EXPECT_TRUE(told);
}

}  // namespace work_lead_local_tools_test
