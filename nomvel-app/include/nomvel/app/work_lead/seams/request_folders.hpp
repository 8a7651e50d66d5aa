#pragma once
// The request's folders as the Work lead objects resolve and word them: the folders a request names, the folder a
// named path means, a folder's display name and the prompt's folder block.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nomvel::app::work_lead {
class WorkRunHandle;
}

namespace nomvel::app::work_lead::seams {

// What became of one folder the request names.
enum class FolderRequestOutcome : std::uint8_t { NotFound, NotAllowed, AlreadyReadable, GrantedNow, Declined };

struct FolderRequestResult {
  FolderRequestOutcome outcome = FolderRequestOutcome::NotFound;
  std::string path;
  // The granted folder it lies in, for an already readable one.
  std::optional<std::string> inside;
  friend bool operator==(const FolderRequestResult&, const FolderRequestResult&) = default;
};

class RequestFolders {
 public:
  virtual ~RequestFolders() = default;
  virtual std::vector<std::string> extract_request_folders(std::string_view request, std::string_view home) = 0;
  virtual std::optional<std::string> resolve_named_folder(std::string_view path, std::string_view home) = 0;
  virtual std::string folder_display_name(std::string_view path) = 0;
  virtual std::string render_folders_block(WorkRunHandle& run, const std::vector<FolderRequestResult>& results) = 0;
};

}  // namespace nomvel::app::work_lead::seams
