#pragma once
// The scan of one granted project folder: its stack from the manifests of the folder and a few named subfolders,
// its description, product name and README, its scripts, and a bounded listing of its tree. Every file is read
// through the granted-folder layer, so links are never followed and protected names never appear; whatever cannot
// be read is passed over, and the scan itself never fails. It blocks: callers run it as a blocking task.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/app/work_files/native_access.hpp"
#include "nomvel/core/work/change_objects.hpp"

namespace nomvel::app::work_lead {

inline constexpr std::size_t kProjectTextMaxBytes = 262'144;
inline constexpr std::size_t kProjectTreeTopEntries = 24;
inline constexpr std::size_t kProjectTreeEntries = 80;
inline constexpr std::size_t kProjectTreeChildren = 8;
inline constexpr std::size_t kProjectTreeGrandchildren = 6;
inline constexpr std::size_t kProjectFolderEntriesConsidered = 2'000;
inline constexpr std::size_t kProjectEntryNameChars = 120;

struct ProjectScan {
  std::vector<core::work::WorkProjectStackV1> stack;
  std::vector<core::work::WorkProjectEntryV1> tree;
  std::vector<core::work::WorkProjectScriptV1> scripts;
  std::optional<std::string> name;
  std::optional<std::string> description;
  std::optional<std::string> readme;
  std::optional<std::uint32_t> more;
  std::size_t file_count = 0;
};

// What the scan reads with: the granted-folder layer's bounded read, its regular-file and folder tests and its
// enumeration. Every path is absolute.
class ProjectFiles {
 public:
  virtual ~ProjectFiles() = default;
  virtual std::expected<work_files::GrantedFileRead, work_files::WorkFileError> digest_file(std::string_view path,
                                                                                            std::size_t limit) = 0;
  virtual bool is_file(std::string_view path) = 0;
  virtual bool is_folder(std::string_view path) = 0;
  virtual std::expected<work_files::GrantedFolderListing, work_files::WorkFileError> list_folder(
      std::string_view path) = 0;
};
// The layer itself.
ProjectFiles& granted_project_files();

// `folder` is the resolved absolute path of a granted folder.
ProjectScan detect_project_stack(std::string_view folder, ProjectFiles& files = granted_project_files());

// The file's text: only a regular file reached without a link, at most 262,144 bytes, valid UTF-8 without NUL and
// not holding a private key; nothing otherwise.
std::optional<std::string> read_project_text(ProjectFiles& files, std::string_view path);

struct ProjectListedEntry {
  std::string name;
  bool folder = false;
  friend bool operator==(const ProjectListedEntry&, const ProjectListedEntry&) = default;
};
// The entries a tree shows of a folder, folders first, then by lower-case name; empty when it cannot be listed.
std::vector<ProjectListedEntry> list_project_folder(ProjectFiles& files, std::string_view folder);

// Sets the entry's `more` to `count` when it is 1 to 2^32 - 1, else leaves it absent.
void set_entry_more_count(std::vector<core::work::WorkProjectEntryV1>& tree, std::string_view path,
                          std::uint64_t count);

// The scripts a Makefile's rule lines and a justfile's recipe headers name.
void add_makefile_scripts(std::vector<core::work::WorkProjectScriptV1>& scripts, std::string_view text);
void add_justfile_scripts(std::vector<core::work::WorkProjectScriptV1>& scripts, std::string_view text);

}  // namespace nomvel::app::work_lead
