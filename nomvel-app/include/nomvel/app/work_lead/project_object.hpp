#pragma once
// A scanned project folder as a canvas object, the digest the lead model reads in its place, and the tool that
// reads a granted folder and places (or updates) its project object. The scan runs as a blocking task away from
// the asynchronous workers; the object never carries git state, since no git reader runs for it.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/app/work_lead/project_scan.hpp"
#include "nomvel/app/work_lead/tools.hpp"
#include "nomvel/core/work/artifact.hpp"
#include "nomvel/core/work/change_objects.hpp"

namespace nomvel::core::work::runtime {
struct WorkExecutionFact;
}

namespace nomvel::app::work_lead {

namespace seams {
class LeadStoreCalls;
}

inline constexpr std::size_t kProjectNameChars = 60;
inline constexpr std::size_t kProjectSummaryChars = 160;
inline constexpr std::size_t kProjectExcerptMinChars = 8;
inline constexpr std::size_t kProjectTitleBytes = 60;

inline constexpr std::string_view kProjectDigestClosing =
    "The object shows all of this; the reply says what the project is and its state in one to three sentences, "
    "without restating the object.";

inline constexpr std::string_view kProjectNoFolderText = "No folder is readable in this run";
inline constexpr std::string_view kProjectNotRecordedText = "The reading could not be recorded";
inline constexpr std::string_view kProjectReadFailedText = "The folder could not be read";
inline constexpr std::string_view kProjectCanvasUnreadText = "The canvas could not be read";
inline constexpr std::string_view kProjectNotPlacedText = "The project could not be placed";
inline constexpr std::string_view kProjectReadSettleText = "Read the project";

// The object from the scan: its name (the product name, else the folder's display name, clipped to 60 characters
// at a word), its summary (the manifest's description, the README, or a headline made from the stack), its root
// and what the scan listed.
core::work::WorkProjectData build_project_object(ProjectScan scan, std::string_view folder,
                                                 std::optional<core::work::WorkProjectGitV1> git);

// The first sentence of the text's first prose lines without "**" and "`", clipped to 160 characters at a word;
// nothing under 8 characters.
std::optional<std::string> first_sentence_excerpt(std::string_view text);

// The lines the model reads in place of a project object, named by the reading's source key; "" for another kind.
std::string describe_project_object(const core::work::WorkArtifactDataV1& data, std::string_view source_key);

// What the tool needs beside the run: the Work's requests as stored, and the scan as a blocking task.
class ProjectToolWork {
 public:
  virtual ~ProjectToolWork() = default;
  // Nothing when the store could not be read.
  virtual asio::awaitable<std::optional<std::vector<core::work::runtime::WorkExecutionFact>>> read_work_requests() = 0;
  // Nothing when the blocking task failed.
  virtual asio::awaitable<std::optional<ProjectScan>> scan_folder(std::string root) = 0;
};

// The scan of `root` on the blocking pool, the caller resuming on its own executor; nothing when the task failed.
asio::awaitable<std::optional<ProjectScan>> scan_project_on(asio::any_io_executor pool, std::string root);

// The one "describe_project" tool.
ToolSpec describe_project_tool_spec();
// The tool for the lead and computer parts of a run with a readable folder; nothing otherwise.
std::vector<ToolSpec> project_tool_specs(ToolCallerKind caller, WorkRunHandle& run);

// Reads the folder the call names (or the run's first folder), records the reading, scans the folder, and places
// its project object or a newer version of the one already placed for that root; the digest answers.
asio::awaitable<ToolCallResult> run_project_tool(nlohmann::json arguments, std::shared_ptr<WorkRunHandle> run,
                                                 std::shared_ptr<seams::LeadStoreCalls> store,
                                                 std::shared_ptr<ProjectToolWork> work);

class ProjectToolProvider final : public LeadToolProvider {
 public:
  ProjectToolProvider(std::shared_ptr<seams::LeadStoreCalls> store, std::shared_ptr<ProjectToolWork> work)
      : store_(std::move(store)), work_(std::move(work)) {}
  std::vector<ToolSpec> tools(ToolCallerKind caller, WorkRunHandle& run) override;
  asio::awaitable<ToolCallResult> call(agentic::provider_transport::LeadToolCall call,
                                       std::shared_ptr<WorkRunHandle> run) override;

 private:
  std::shared_ptr<seams::LeadStoreCalls> store_;
  std::shared_ptr<ProjectToolWork> work_;
};

}  // namespace nomvel::app::work_lead
