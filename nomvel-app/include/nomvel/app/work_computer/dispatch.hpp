#pragma once
// The one entry every computer tool call of a Computer helper passes through: the credential screen of the call,
// routing by name, each tool's argument checks in their fixed order, the run step of the reading tools, and the
// fixed answers of the tools this build cannot carry out. A call never fails as a whole: every refusal is a
// `ToolCallResult` marked as an error, and a call refused in its argument checks leaves no trace in the run.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/app/work_computer/context.hpp"
#include "nomvel/app/work_lead/local_tools.hpp"
#include "nomvel/core/work/local.hpp"
#include "nomvel/platform/clock.hpp"

namespace nomvel::app::work_computer {

inline constexpr std::string_view kCredentialCallText = "Recognizable credential content is not available to Work";
inline constexpr std::string_view kCommandsUnavailableText =
    "Commands and coding-agent hand-offs are unavailable until an OS-enforced runner can confine file and network "
    "access. Use the read, glob and grep tools.";
// The one text of a step the run could not record, whichever folder tool met it.
inline constexpr std::string_view kStepNotRecordedText = work_lead::kLocalStepNotRecordedText;
inline constexpr std::size_t kArgumentWalkValues = 16'384;
inline constexpr std::size_t kStepNoteBytes = 200;
inline constexpr std::uint32_t kReadLinesDefault = 400;
inline constexpr std::uint32_t kReadLinesLimit = 2'000;
inline constexpr std::uint32_t kGrepLimitMax = 200;
inline constexpr std::size_t kToolPatternBytes = 256;  // `glob` and `grep` alike

// Where `edit` and `write` hand a checked proposal: the run records the step, asks the person, applies an approved
// change and answers the call.
class FileChangeFlow {
 public:
  virtual ~FileChangeFlow() = default;
  virtual asio::awaitable<ToolCallResult> propose_file_change(FileChangeProposal proposal) = 0;
};

// What one call reaches beside its part's context: the run's step operations, the change flow, the pool the
// searches block on and the clock they are timed with (borrowed for the call).
struct ComputerToolServices {
  std::shared_ptr<ComputerToolHost> host;
  std::shared_ptr<FileChangeFlow> changes;
  asio::any_io_executor blocking;
  platform::Clock* clock = &platform::real_clock();
};

// True when any string value or object key holds a private-key block, or when the arguments hold more values than a
// walk of 16,384 may take. Iterative: no nesting runs it out of stack.
bool arguments_hold_private_key(const nlohmann::json& arguments);

// The record a finished `glob` or `grep` step keeps: the folder, the count (saturated to 32 bits) and the listing
// without the notes meant for the model, cut to 16,384 bytes.
core::work::WorkFileEvidenceV1 search_evidence(std::string_view folder, std::uint64_t count, std::string_view listing,
                                               bool stopped);

// The argument readings every tool shares. A required text that is missing or no string is refused naming its key;
// an optional text is absent when missing, no string or blank; a count is a non-negative integral JSON number (a
// huge one saturates), absent otherwise.
std::expected<std::string, ToolCallResult> dispatch_required_text(const nlohmann::json& arguments,
                                                                  std::string_view key);
std::optional<std::string> dispatch_optional_text(const nlohmann::json& arguments, std::string_view key);
std::optional<std::uint64_t> dispatch_optional_count(const nlohmann::json& arguments, std::string_view key);
// A tool's path against the working folder. Not yet checked against the grants: every tool resolves the result
// inside them before using it.
std::string dispatch_path_argument(const ComputerToolContext& context, std::string_view text);

asio::awaitable<ToolCallResult> dispatch_computer_tool(std::shared_ptr<ComputerToolContext> context,
                                                       ComputerToolServices services, std::string name,
                                                       nlohmann::json arguments);

// One file a part changed, from its state before its first approved change (none for a new file) to its state after
// its last one.
struct PartFileChange {
  std::string path;  // canonical
  std::optional<std::string> before;
  std::string after;
  friend bool operator==(const PartFileChange&, const PartFileChange&) = default;
};

// The part's changed files in the order of their first approved change; empty when the lock is poisoned.
std::vector<PartFileChange> list_part_changes(ComputerToolContext& context);

}  // namespace nomvel::app::work_computer
