#pragma once
// The thirteen computer tools as the model is told of them (name, description, argument schema, in a fixed order),
// and the small routines the tools share with it: counts as the tools write them, the present text of a granted
// file, and the opening of a part's tool context at its working folder.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/app/work_files/grants.hpp"

namespace nomvel::agentic::provider_transport {
struct LeadToolDefinition;
}

namespace nomvel::app::work_computer {

struct ComputerToolContext;

inline constexpr std::size_t kComputerToolCount = 13;

// Built afresh on every call, the same for every run and model: `move_file`, `trash`, `recoveries`,
// `restore_saved`, `glob`, `grep`, `read`, `edit`, `write`, `python_tests`, `git_changes`, `review_changes`, `bash`.
// The tools this build cannot carry out stay listed; their descriptions say so.
std::vector<agentic::provider_transport::LeadToolDefinition> computer_tool_catalogue();

// A count with a "," between groups of three digits: 1234567 is "1,234,567".
std::string format_count_grouped(std::uint64_t count);

// The whole text of a granted file (a canonical path), read within 1 MiB; none when the file does not exist,
// `NotText` when its content is not text, any other failure of the file layer as it is.
std::expected<std::optional<std::string>, work_files::WorkFileError> read_granted_text_if_present(
    std::string_view path);

// A fresh context for a part at `working_folder`, which must resolve inside the grants to a folder.
std::expected<std::shared_ptr<ComputerToolContext>, work_files::WorkFileError> open_computer_session(
    work_files::WorkFolderGrants grants, std::string_view working_folder);

}  // namespace nomvel::app::work_computer
