#pragma once
// Whether one agent step is well formed before the store keeps it: the fields of its kind within their bounds, and
// its status, usage, evidence, artifacts and answers agreeing with each other.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/core/work/check.hpp"
#include "nomvel/core/work/runtime.hpp"

namespace nomvel::core::work::runtime {

inline constexpr std::size_t kStepArtifactsMax = 64;
inline constexpr std::size_t kStepNoteBytes = 512;
inline constexpr std::size_t kReadGoalBytes = 600;
inline constexpr std::size_t kReadVerbatimBytes = 3500;
inline constexpr std::size_t kAskTextBytes = 8192;
inline constexpr std::size_t kAskOptionsMax = 8;
inline constexpr std::size_t kAskOptionBytes = 512;
inline constexpr std::size_t kSteerTextBytes = 8192;
inline constexpr std::uint8_t kListDepthMax = 3;
inline constexpr std::uint32_t kReadFileLimitMax = 2000;
inline constexpr std::size_t kSearchFilesTextBytes = 256;
inline constexpr std::size_t kWriteFileContentBytes = 65536;
inline constexpr std::uint32_t kCommandTimeoutMax = 600;
inline constexpr std::uint32_t kCommandTimeoutDefault = 120;
inline constexpr std::size_t kFollowupsMax = 3;
inline constexpr std::size_t kFollowupBytes = 120;
inline constexpr std::size_t kFinishTitleBytes = 192;
inline constexpr std::size_t kFinishTitleChars = 48;
inline constexpr std::size_t kFinishTitleWordsMax = 5;
inline constexpr std::size_t kConfirmLineBytes = 300;
inline constexpr std::size_t kConfirmTextBytes = 4096;
inline constexpr std::size_t kConfirmFactsMax = 12;
inline constexpr std::size_t kConfirmProvenanceMax = 8;

// The stored tag of a step kind ("turn", "read_file", ...).
std::string_view step_kind_name(const WorkStepKindV1& kind);

// The person's yes or no (absent while undecided) on a step that changes something on this computer: the four
// file-changing kinds and "run_command". Nothing for every other kind.
std::optional<std::optional<bool>> step_change_decision(const WorkStepKindV1& kind);
// The same for the four file-changing kinds only: a command's decision is not a file decision.
std::optional<std::optional<bool>> step_file_decision(const WorkStepKindV1& kind);
// Where that decision is kept, so that the person's answer can be written into it; null for every other kind.
std::optional<bool>* step_change_decision_slot(WorkStepKindV1& kind);

// The title of the first finish step that gives one: the Work's name, which later runs never change.
std::optional<std::string> first_finish_title(const std::vector<WorkStepFact>& steps);

// Whether the step may have done something nobody observed: a pending or unknown command or block edit, an approved
// file change, or a page task whose measurements have not settled. A succeeded, failed or cancelled step never is.
bool is_step_outcome_unconfirmed(const WorkStepFact& step);
// Whether a settled step of this kind carries its usage: the model's turns and the browser's steps do.
bool step_settles_with_usage(const WorkStepKindV1& kind);

inline constexpr std::size_t kPageTitleBytes = 512;
inline constexpr std::size_t kCommandOutputBytes = 16384;
// 1 to 512 bytes of UTF-8 without a control character; `Invalid` otherwise.
WorkCheck check_page_title_text(std::string_view text);
// At most 16,384 bytes of UTF-8 without a control character but tab and line feed; `Invalid` otherwise.
WorkCheck check_command_output_text(std::string_view text);

// Accepted, or the refusal of the first rule that fails: `Invalid`, or the answer of a text, path or URL check.
WorkCheck check_step_fact(const WorkStepFact& step);
// The kind's own fields within their limits: the part of `check_step_fact` a step meets before it has a record.
WorkCheck check_run_step_kind(const WorkStepKindV1& kind);

// A Work's name: at most 192 bytes and 48 characters, no white space at either end, no control character, and one to
// five words.
WorkCheck check_finish_title(std::string_view text);

}  // namespace nomvel::core::work::runtime
