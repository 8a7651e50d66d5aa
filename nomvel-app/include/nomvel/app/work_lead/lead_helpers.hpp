#pragma once
// Small operations the lead and its local tools share: one fact of a cited record, the one-line notes and diff
// artifacts of a folder's changes, the comparison of a changed file with its committed version, and the trailing
// effect lines of a page part's report.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "nomvel/core/work/artifact.hpp"
#include "nomvel/core/work/change_objects.hpp"

namespace nomvel::app::work_lead {

// ---- Record facts -------------------------------------------------------------------------------------------------

// One element of a record's "facts" list: "label: value" text split at its first colon, or an object whose first
// non-blank "label", "name" or "key" text names a non-blank text or a number "value". Anything else is no fact.
// The fact is its label and value, both trimmed and neither empty.
std::optional<std::pair<std::string, std::string>> read_record_fact(const nlohmann::json& value);

// ---- Folder changes -----------------------------------------------------------------------------------------------

// One changed file of a granted folder: its path below the folder ("/" between components) and its diff.
struct ChangeEntry {
  std::string path;
  std::string summary;
  std::vector<core::work::WorkDiffHunkV1> hunks;
  std::string language;
  std::uint32_t added = 0;
  std::uint32_t removed = 0;
};

// The note of a changed file by its path; a later note of the same path replaces the earlier.
using ChangeNotes = std::unordered_map<std::string, std::string>;

inline constexpr std::size_t kChangeNoteMaxChars = 118;

// For each entry, the first line of `text` naming its file: the part after the line's first colon (the whole line
// without one), trimmed, less leading "-", "*" and spaces, at most 118 characters. An empty result gives no note.
void collect_change_notes(std::vector<ChangeEntry> entries, std::string_view text, ChangeNotes& notes);

struct ChangeArtifact {
  std::string title;
  core::work::WorkArtifactDataV1 data;
};

// One "diff" artifact per entry, in entry order, titled "Change to <file name>"; the line counts are not carried.
std::vector<ChangeArtifact> make_change_artifacts(std::vector<ChangeEntry> entries);

// ---- Head comparison ----------------------------------------------------------------------------------------------

// Runs git in a folder and answers its standard output, or none when it cannot run or fails.
class GitCapture {
 public:
  virtual ~GitCapture() = default;
  virtual std::optional<std::string> run_git_capture(const std::filesystem::path& folder,
                                                     std::span<const std::string> arguments) = 0;
};

inline constexpr std::size_t kGitCaptureMaxBytes = 1'048'576;
inline constexpr std::chrono::seconds kGitCaptureTimeLimit{30};

// The real git, found on the program's search path and started without a shell in the folder, with
// "-c core.quotepath=off --no-optional-locks" and the repository's file-system monitor switched off before the
// arguments, GIT_TERMINAL_PROMPT=0, nothing on its standard input and its errors discarded. Its standard output,
// with each invalid UTF-8 sequence replaced by U+FFFD, when it ended with 0 within the time limit and wrote at most
// kGitCaptureMaxBytes; none otherwise, the whole command ended. Blocking.
class SystemGit final : public GitCapture {
 public:
  explicit SystemGit(std::string program = "git", std::chrono::milliseconds limit = kGitCaptureTimeLimit)
      : program_(std::move(program)), limit_(limit) {}
  std::optional<std::string> run_git_capture(const std::filesystem::path& folder,
                                             std::span<const std::string> arguments) override;

 private:
  std::string program_;
  std::chrono::milliseconds limit_;
};

// The content a caller already has for a path, none for a path known to have none.
using EarlierContents = std::map<std::string, std::optional<std::string>>;

struct HeadComparison {
  std::string path;
  std::string earlier;
  std::string current;
  friend bool operator==(const HeadComparison&, const HeadComparison&) = default;
};

inline constexpr std::size_t kHeadComparisonMaxBytes = 524'288;

// The path's committed content (from `earlier` when it has the path, else "git show HEAD:./<path>") against its
// content now; none when both are the same. A content that cannot be had is empty. The current file is opened
// beneath the folder without following any link; a path that is itself a link has its target text as its content,
// which is what git keeps for it. Blocking: run it on the blocking pool.
std::optional<HeadComparison> compare_with_head(const std::filesystem::path& folder, const EarlierContents& earlier,
                                                std::string_view path, GitCapture& git);

// ---- Page outcome lines -------------------------------------------------------------------------------------------

struct OutcomeSplit {
  std::string_view body;
  std::vector<std::string_view> lines;
};

// The trailing lines of a report that begin "Saved", "Sent", "Deleted" or "Purchased" and then " on the page", in
// report order, and the body before them. The first line is never one.
OutcomeSplit outcome_lines_in_text(std::string_view text);

}  // namespace nomvel::app::work_lead
