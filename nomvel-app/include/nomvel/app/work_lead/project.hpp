#pragma once
// The folders of a Work request: the folder paths a request names, a folder named in words, the folder an answer to
// a folder question grants, the project folder of a file, the granted folder holding a path, a folder's display
// name, this request's folders against earlier ones, and the prompt's folder block.

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/app/work_lead/seams/folder_screening.hpp"
#include "nomvel/app/work_lead/seams/request_folders.hpp"
#include "nomvel/core/work/ids.hpp"

namespace nomvel::core::work::runtime {
struct WorkExecutionFact;
}

namespace nomvel::app::work_lead {

class WorkRunHandle;

inline constexpr std::array<std::string_view, 7> kProjectMarkers = {
    ".git", "package.json", "Cargo.toml", "pyproject.toml", "go.mod", "deno.json", "Gemfile"};
// Folder-question choices that are never paths.
inline constexpr std::array<std::string_view, 3> kFolderChoiceLabels = {"Not now", "Choose folder\u2026",
                                                                        "Allow for this work"};

// The absolute or home-relative folder paths the request names, trailing "/" removed, in order of first mention.
std::vector<std::string> request_folder_mentions(std::string_view request, std::optional<std::string_view> home);

// "~/x" and "/x" as paths; otherwise a name such as "my Documents folder", matched against the home folder's own
// directories ignoring ASCII case. None for an empty name or one holding "/".
std::optional<std::string> resolve_named_folder(std::string_view text, std::string_view home);

// The folder an answer to a folder question grants: an absolute path the screening grants; never a choice label.
std::optional<std::string> granted_folder_of_answer(std::string_view answer, seams::FolderScreening& screening);

// A directory itself; for a file, the nearest folder below `boundary` holding a project marker, else its own folder.
std::optional<std::string> project_folder_for_path(std::string_view path, std::string_view boundary);

// The listed folder (as listed) that holds `path`; a folder holds itself.
std::optional<std::string> granted_folder_containing(std::string_view path, std::span<const std::string> folders);

// The last component, or the whole text when there is none.
std::string folder_display_name(std::string_view path);

struct EarlierRequestFolders {
  std::vector<std::string> granted;
  std::vector<std::string> chosen;
  friend bool operator==(const EarlierRequestFolders&, const EarlierRequestFolders&) = default;
};

// The folders granted with the Work's other requests, and those chosen in answers to their folder questions.
EarlierRequestFolders earlier_request_folders(std::span<const core::work::runtime::WorkExecutionFact> requests,
                                              core::work::ids::WorkExecutionId current,
                                              seams::FolderScreening& screening);

struct SplitRequestFolders {
  std::vector<std::string> current;
  std::vector<std::string> earlier;
  friend bool operator==(const SplitRequestFolders&, const SplitRequestFolders&) = default;
};

// A run folder that an earlier request was granted or chose belongs to the earlier ones only.
SplitRequestFolders split_request_folders(std::span<const std::string> run, std::span<const std::string> granted,
                                          std::span<const std::string> chosen);

// The block from the run's chosen and initial folders and what became of each named folder; empty with nothing to say.
std::string render_folders_block(std::span<const std::string> chosen, std::span<const std::string> initial,
                                 std::span<const seams::FolderRequestResult> results);
std::string render_folders_block(WorkRunHandle& run, std::span<const seams::FolderRequestResult> results);

// The granted-folder layer's screening of a run's folders against the system's known folders, looked up again on
// every screening: what it grants is each folder's canonical root, which every resolution inside the run starts from.
class FileSystemFolderScreening final : public seams::FolderScreening {
 public:
  seams::ScreenedFolders screen_work_folder_grants(const std::vector<std::string>& paths) override;
};

// The lead run's folders on the real file system.
class FileSystemRequestFolders final : public seams::RequestFolders {
 public:
  std::vector<std::string> extract_request_folders(std::string_view request, std::string_view home) override;
  // The run asks only about a folder that exists: a name resolving to no directory gives none.
  std::optional<std::string> resolve_named_folder(std::string_view path, std::string_view home) override;
  std::string folder_display_name(std::string_view path) override;
  std::string render_folders_block(WorkRunHandle& run, const std::vector<seams::FolderRequestResult>& results) override;
};

}  // namespace nomvel::app::work_lead
