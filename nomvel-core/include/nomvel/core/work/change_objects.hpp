#pragma once
// Data of the objects that come from working on the person's files and messages: "diff" (a change to one file, read
// like a code review), "draft" (a message in the shape of its destination, sent only once the person confirms it)
// and "project" (a folder's overview: what it is, its stack, its structure, its scripts and its state).

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/json/json.hpp"

namespace nomvel::core::work {

// ---- "diff" -----------------------------------------------------------------------------------------------------

// The order is the order of the wire texts.
enum class WorkDiffOpV1 : std::uint8_t { Ctx, Add, Del };
inline constexpr std::array<std::string_view, 3> kWorkDiffOpTexts = {"ctx", "add", "del"};

struct WorkDiffLineV1 {
  WorkDiffOpV1 op = WorkDiffOpV1::Ctx;
  std::string text;  // one line of at most 500 characters; may be empty; tabs allowed
  friend bool operator==(const WorkDiffLineV1&, const WorkDiffLineV1&) = default;
};

struct WorkDiffHunkV1 {
  std::uint32_t old_start = 0;  // 0 only for a file that did not exist
  std::uint32_t new_start = 0;  // 0 only for a file that no longer exists
  std::vector<WorkDiffLineV1> lines;  // 1 to 400
  friend bool operator==(const WorkDiffHunkV1&, const WorkDiffHunkV1&) = default;
};

struct WorkDiffData {
  std::string path;      // the file's path, at most 512 bytes
  std::string language;  // one of CODE_LANGUAGES
  std::string summary;   // one line, 1 to 120 characters
  std::vector<WorkDiffHunkV1> hunks;  // 1 to 40
  friend bool operator==(const WorkDiffData&, const WorkDiffData&) = default;
};

// ---- "draft" ----------------------------------------------------------------------------------------------------

enum class WorkDraftDestinationV1 : std::uint8_t { Slack, Email, Linkedin, X, Github, Message };
inline constexpr std::array<std::string_view, 6> kWorkDraftDestinationTexts = {"slack", "email", "linkedin",
                                                                               "x",     "github", "message"};

struct WorkDraftData {
  WorkDraftDestinationV1 destination = WorkDraftDestinationV1::Message;
  std::optional<std::string> to;          // at most 80 characters
  std::optional<std::string> subject;     // at most 120 characters; email only
  std::string body;                       // 1 to 4,000 characters of plain Markdown
  std::optional<std::string> target_url;  // an https URL
  friend bool operator==(const WorkDraftData&, const WorkDraftData&) = default;
};

// ---- "project" --------------------------------------------------------------------------------------------------

struct WorkProjectStackV1 {
  std::string name;  // at most 32 characters, unique ignoring case and surrounding white space
  std::optional<std::string> version;   // at most 24 characters
  std::optional<std::string> role;      // at most 24 characters
  std::optional<std::string> host;      // a bare host name
  std::optional<std::string> manifest;  // a relative path of at most 8 names
  friend bool operator==(const WorkProjectStackV1&, const WorkProjectStackV1&) = default;
};

enum class WorkProjectEntryKindV1 : std::uint8_t { Folder, File };
inline constexpr std::array<std::string_view, 2> kWorkProjectEntryKindTexts = {"folder", "file"};

struct WorkProjectEntryV1 {
  std::string path;  // a relative path of at most 3 names
  WorkProjectEntryKindV1 kind = WorkProjectEntryKindV1::File;
  std::optional<std::uint32_t> more;  // entries inside beyond those listed; folders only
  friend bool operator==(const WorkProjectEntryV1&, const WorkProjectEntryV1&) = default;
};

struct WorkProjectScriptV1 {
  std::string name;     // at most 32 characters
  std::string command;  // at most 160 characters
  std::optional<std::string> source;  // at most 24 characters
  friend bool operator==(const WorkProjectScriptV1&, const WorkProjectScriptV1&) = default;
};

struct WorkProjectGitV1 {
  std::optional<std::string> branch;  // one line, at most 80 characters
  std::uint32_t changed = 0;
  std::optional<std::uint32_t> ahead;  // none: not known
  std::optional<std::uint32_t> behind;
  friend bool operator==(const WorkProjectGitV1&, const WorkProjectGitV1&) = default;
};

struct WorkProjectData {
  std::string name;     // one line, 1 to 60 characters: what the project is
  std::string summary;  // one line, 1 to 160 characters
  std::string root;     // the folder's absolute path
  std::vector<WorkProjectStackV1> stack;  // at most 16
  std::vector<WorkProjectEntryV1> tree;   // 1 to 80, each after its parent folder
  std::optional<std::uint32_t> more;      // entries at the root beyond those listed
  std::vector<WorkProjectScriptV1> scripts;  // at most 16
  std::optional<WorkProjectGitV1> git;
  friend bool operator==(const WorkProjectData&, const WorkProjectData&) = default;
};

// At most 512 bytes and, split at "/", at most `most_names` names, each 1 to 120 characters, none "." or "..", none
// holding a control character. A leading, trailing or doubled "/" makes an empty name and is refused.
bool is_relative_work_path(std::string_view text, std::size_t most_names);

NOMVEL_JSON_TYPE(WorkDiffOpV1);
NOMVEL_JSON_TYPE(WorkDiffLineV1);
NOMVEL_JSON_TYPE(WorkDiffHunkV1);
NOMVEL_JSON_TYPE(WorkDraftDestinationV1);
NOMVEL_JSON_TYPE(WorkProjectStackV1);
NOMVEL_JSON_TYPE(WorkProjectEntryKindV1);
NOMVEL_JSON_TYPE(WorkProjectEntryV1);
NOMVEL_JSON_TYPE(WorkProjectScriptV1);
NOMVEL_JSON_TYPE(WorkProjectGitV1);

}  // namespace nomvel::core::work
