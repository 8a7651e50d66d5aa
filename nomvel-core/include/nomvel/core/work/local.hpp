#pragma once
// Shapes of what the file tools and the command runner record about the person's computer: path texts, command
// lines, captured output, command and file evidence, exact-passage edits, and the local part of a step. These
// checks look only at the texts; whether a path lies inside a granted folder is the file layer's decision.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/core/work/check.hpp"

namespace nomvel::core::work {

enum class WorkCommandClassV1 : std::uint8_t { Read, Write, Ask };
enum class WorkCommandApprovalScopeV1 : std::uint8_t { None, Folder, Command };
enum class WorkCommandReasonV1 : std::uint8_t {
  Inspection,
  ProjectExecution,
  FileChange,
  UnknownProgram,
  Network,
  Destructive,
  Privilege,
  OutsideRoots,
  ShellSyntax,
};

struct WorkCommandPolicyV1 {
  WorkCommandClassV1 class_ = WorkCommandClassV1::Ask;
  WorkCommandReasonV1 reason = WorkCommandReasonV1::UnknownProgram;
  WorkCommandApprovalScopeV1 scope = WorkCommandApprovalScopeV1::Command;
  std::string root;
  friend bool operator==(const WorkCommandPolicyV1&, const WorkCommandPolicyV1&) = default;
};

struct WorkCommandOutputV1 {
  std::uint32_t elapsed_ms = 0;
  std::string text;
  std::uint32_t bytes = 0;
  bool truncated = false;
  friend bool operator==(const WorkCommandOutputV1&, const WorkCommandOutputV1&) = default;
};

// The local part of one step; every field is optional.
struct WorkLocalStepV1 {
  std::optional<std::string> page_title;
  std::optional<WorkCommandPolicyV1> policy;
  std::optional<WorkCommandOutputV1> output;
  std::optional<std::string> proposal;
  std::optional<std::string> before_digest;
  std::optional<std::string> folder;
  friend bool operator==(const WorkLocalStepV1&, const WorkLocalStepV1&) = default;
};

struct WorkCommandEvidenceV1 {
  std::string cwd;
  std::string command;
  std::optional<std::int32_t> exit;
  std::optional<std::int32_t> signal;
  std::uint32_t elapsed_ms = 0;
  std::uint32_t bytes = 0;
  std::string digest;
  std::string text;
  bool truncated = false;
  // Defined in the .cpp, so that the comparison of a record this size is generated once.
  friend bool operator==(const WorkCommandEvidenceV1&, const WorkCommandEvidenceV1&);
};

// The outcome of a command without its line and output text, as an evidence source citing it carries it.
struct WorkCommandOutcomeV1 {
  std::optional<std::int32_t> exit;
  std::optional<std::int32_t> signal;
  std::uint32_t elapsed_ms = 0;
  std::uint32_t bytes = 0;
  std::string digest;
  friend bool operator==(const WorkCommandOutcomeV1&, const WorkCommandOutcomeV1&) = default;
};

enum class WorkFileKindV1 : std::uint8_t { Directory, Text, Binary, Search, Written, Moved, Deleted };

struct WorkFileLinesV1 {
  std::uint32_t first = 0;
  std::uint32_t last = 0;
  std::uint32_t total = 0;
  friend bool operator==(const WorkFileLinesV1&, const WorkFileLinesV1&) = default;
};

struct WorkFileEvidenceV1 {
  std::string path;
  std::string name;
  WorkFileKindV1 kind = WorkFileKindV1::Text;
  std::uint32_t bytes = 0;
  std::string digest;  // empty for folders and searches
  std::string text;
  bool truncated = false;
  std::optional<std::string> before_digest;
  std::optional<std::string> after_digest;
  std::optional<WorkFileLinesV1> lines;
  // Defined in the .cpp, so that the comparison of a record this size is generated once.
  friend bool operator==(const WorkFileEvidenceV1&, const WorkFileEvidenceV1&);
};

struct WorkFileReplacementV1 {
  std::string old;
  std::string new_;
  friend bool operator==(const WorkFileReplacementV1&, const WorkFileReplacementV1&) = default;
};

inline constexpr std::size_t kWorkPathBytes = 1024;
inline constexpr std::size_t kWorkCommandBytes = 4096;
inline constexpr std::size_t kWorkOutputBytes = 16384;
inline constexpr std::size_t kWorkLabelBytes = 512;
inline constexpr std::size_t kWorkEditBytes = 65536;
inline constexpr std::size_t kWorkMaxReplacements = 8;

// A Windows path (drive, verbatim drive or UNC form, "/" read as "\") or a "/"-rooted path, of 1 to 1,024 bytes,
// without control characters. Every component is checked: a "/"-rooted path may not step through "." or "..",
// nor hold empty components inside it, so that one folder has one spelling and cannot be left by its text.
WorkCheck is_valid_work_path_text(std::string_view text);
// The components of a Windows path after its root: no reserved character, no "." or "..", no trailing dot or
// space, no device name as stem. Empty components pass.
WorkCheck check_path_components(std::string_view rest);

// Not blank, at most 4,096 bytes, no control character but tab.
WorkCheck check_command_text(std::string_view text);
// At most 16,384 bytes, no control character but tab and line feed; empty is accepted.
WorkCheck check_output_text(std::string_view text);
// 1 to 512 bytes, no control character.
WorkCheck check_label_text(std::string_view text);
WorkCheck check_command_evidence(const WorkCommandEvidenceV1& evidence);
WorkCheck check_file_evidence(const WorkFileEvidenceV1& evidence);
// Either one passage (`old` non-empty) or up to 8 distinct replacements with `old` and `new` left empty.
WorkCheck check_file_edit(std::string_view old, std::string_view new_,
                          std::span<const WorkFileReplacementV1> replacements);

// `step_kind` is the JSON name of the step's kind ("read", "run_command", "edit_file" ...) and `ask_purpose` the
// JSON name of an "ask" step's purpose ("folder" ...), empty for other steps.
WorkCheck check_local_step_record(const WorkLocalStepV1& local, std::string_view step_kind,
                                  std::string_view ask_purpose = {});

}  // namespace nomvel::core::work
