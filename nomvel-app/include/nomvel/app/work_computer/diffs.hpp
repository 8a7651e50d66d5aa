#pragma once
// The line diff a changed file is shown with, the "diff" object of one file a part changed, and the language a
// file's path is shown in.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/app/work_lead/lead_helpers.hpp"
#include "nomvel/core/work/change_objects.hpp"

namespace nomvel::app::work_computer {

struct ComputerToolContext;

inline constexpr std::size_t kDiffContextLines = 3;
inline constexpr std::size_t kDiffMaxHunks = 40;
inline constexpr std::size_t kDiffMaxHunkLines = 400;
inline constexpr std::size_t kDiffMaxLineChars = 500;
inline constexpr std::size_t kDiffMaxSummaryChars = 120;
// Steps of the minimal-diff search over one whole comparison. Past it, each stretch still unsearched is shown as
// removed and then added, so a hostile pair of large texts costs bounded time.
inline constexpr std::uint64_t kDiffSearchSteps = 20'000'000;

struct TextDiffHunks {
  std::vector<core::work::WorkDiffHunkV1> hunks;  // at most 40
  std::uint32_t added = 0;                        // in the kept hunks, stored or not
  std::uint32_t removed = 0;                      // likewise
};

// Lines are compared with their endings, so a changed ending is a changed line; three lines of context around
// each change, changes more than six unchanged lines apart in separate hunks. Stored lines lose their trailing
// line-ending characters and are cut to 500 characters; a hunk stores at most 400 of them.
TextDiffHunks diff_text_hunks(std::string_view before, std::string_view after);

// What the "diff" object of a part's changed files is built from: per canonical path the text before the part's
// first change (empty for a new file) and after its last, the part's working folder, and the one-line notes by
// display path.
struct PartChangeTexts {
  std::map<std::string, std::string> before;
  std::map<std::string, std::string> after;
  const ComputerToolContext* context = nullptr;
  std::map<std::string, std::string> notes;
};

// None when the texts give no hunk or the path is not in both maps. The summary is the file's note (cut to 120
// characters) when it is one non-blank line, else "+{added} −{removed}".
std::optional<work_lead::ChangeEntry> changed_file_diff(const PartChangeTexts& texts, const std::string& path);

// One of the languages "code" and "diff" objects accept, from the path's file name; "text" when none applies.
std::string_view language_of_path(std::string_view path);

}  // namespace nomvel::app::work_computer
