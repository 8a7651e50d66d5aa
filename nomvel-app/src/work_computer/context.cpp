/*
 * Gives the file tools a shared way to recall what was read and to word paths, failures and counts
 * for the model. The read records live in the context and are reached only through its guarded
 * accessor, while the other helpers change nothing.
 */
#include "nomvel/app/work_computer/context.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "nomvel/core/utf8.hpp"

namespace nomvel::app::work_computer {

using work_files::WorkFileError;

// The key must be the canonical path, as the lookup is exact. The value is copied inside the
// callback, so no reference into the map escapes; a missing entry and failed access both give an
// empty result.
std::optional<std::string> lookup_read_record(ComputerToolContext& context, const std::string& canonical_path) {
  auto found = context.read_records.with([&](const std::map<std::string, std::string>& records) {
    const auto entry = records.find(canonical_path);
    return entry == records.end() ? std::nullopt : std::optional<std::string>(entry->second);
  });
  return found ? std::move(*found) : std::nullopt;
}

// With /w/app as working folder, /w/app/src/x.ts becomes src/x.ts, the folder itself becomes a
// dot, and a path outside stays whole. Invalid UTF-8 is replaced, so the result is for showing and
// not for opening files.
std::string tool_display_path(const ComputerToolContext& context, std::string_view path) {
  if (!work_files::path_starts_with_ordinal(context.working_folder, path)) return core::utf8::to_valid_lossy(path);
  const auto folder = work_files::split_components(context.working_folder);
  const auto components = work_files::split_components(path);
  if (components.size() == folder.size()) return ".";
  std::string relative;
  for (std::size_t i = folder.size(); i < components.size(); ++i) {
    if (!relative.empty()) relative += '/';
    relative += components[i];
  }
  std::replace(relative.begin(), relative.end(), '\\', '/');
  return core::utf8::to_valid_lossy(relative);
}

// Unavailable paths and credential content are reported without naming the path; the other
// messages include it.
ToolCallResult file_tool_failure_result(WorkFileError failure, std::string_view path) {
  switch (failure) {
    case WorkFileError::PathNotAvailable:
      return work_lead::tool_error_result("This path is not available to Work.");
    case WorkFileError::NotFound:
      return work_lead::tool_error_result(fmt::format("{}: no such file or folder.", path));
    case WorkFileError::CredentialContent:
      return work_lead::tool_error_result("Recognizable credential content is not available to Work");
    case WorkFileError::ChangedSinceRead:
      return work_lead::tool_error_result(
          fmt::format("{} changed since you read it. Read it again before changing it.", path));
    default:
      return work_lead::tool_error_result(fmt::format("{}: {}.", path, work_files::work_file_error_text(failure)));
  }
}

std::string files_count_text(std::uint64_t count) {
  if (count == 0) return "No files";
  if (count == 1) return "1 file";
  return fmt::format("{} files", count);
}

}  // namespace nomvel::app::work_computer
