#pragma once
// The site-work prompt: the instruction text the page agent's model receives for a whole page task. Its texts and
// their order are fixed, each optional paragraph joins under one condition, and the whole text, the Work's
// objective included, stays within 8,192 bytes: the objective is cut to fit, per-site guidance is dropped when it
// would crowd the objective out, and a step prompt that cannot fit at all refuses the task.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "nomvel/core/work/check.hpp"
#include "nomvel/work_composition/open_objective/page_task.hpp"
#include "nomvel/work_composition/open_objective/site_work/site_collection.hpp"
#include "nomvel/work_composition/seams/connections.hpp"

namespace nomvel::work_composition::open_objective {

inline constexpr std::size_t kMaxInstructionBytes = 8192;
// Guidance joins only while the objective keeps this much room, or all of its length when it is shorter.
inline constexpr std::size_t kObjectiveRoomBeforeGuidance = 600;

// What the prompt is written from, as views into the compiled task. A Site target with a goal is site work, one
// without a page read; the account session flag makes a page read signed-in and picks a web search's reading
// paragraph.
struct SitePromptTask {
  PageTaskTargetKind target = PageTaskTargetKind::Site;
  std::string_view address_or_query;  // the start address as written, or the search query
  std::optional<std::string_view> goal;
  std::optional<std::string_view> exact_content;  // only site work writes it
  std::string_view objective;
  bool account_session = false;
  std::optional<std::string_view> person_message;  // what the person sent just now, when the run carries it
  const SiteCollectionSpec* collection = nullptr;  // none: the task reports findings
};

// Why a prompt could not be written: the compile's check label and the refusal it reports.
struct SitePromptRefusal {
  std::string_view label;  // "fields" or "capacity"
  core::work::WorkRefusal kind = core::work::WorkRefusal::Invalid;
  friend bool operator==(const SitePromptRefusal&, const SitePromptRefusal&) = default;
};

// The exact-content block that follows the goal, every line break of the content kept; empty without content.
std::string format_exact_content(std::optional<std::string_view> content);

// Appends the collection's header line and one line per field (name, kind, required flag, and a money field's
// permitted currencies). False, with `out` as it was, when a field is a list or object, which have no prompt name.
[[nodiscard]] bool write_collection_lines(const SiteCollectionSpec& collection, std::string& out);

// The step prompt: preamble, task line, working paragraph, the person's message, the output_0 contract and the
// collection lines; refused with "fields" when the collection lines cannot be written.
std::expected<std::string, SitePromptRefusal> site_step_prompt(const SitePromptTask& task);

// The objective header, the objective (whole, or cut at a character boundary, trailing white space stripped, and
// closed with an ellipsis when one fits), the step prompt and the guidance when it fits; none when the step prompt
// and the header alone pass 8,192 bytes.
std::optional<std::string> wrap_with_objective(std::string_view objective, std::string_view step_prompt,
                                               std::optional<std::string_view> guidance);

// The whole instructions of a page task: the step prompt, with site work's guidance for the host of its start
// address, inside the objective envelope; refused with "fields" or "capacity".
std::expected<std::string, SitePromptRefusal> site_work_instructions(const SitePromptTask& task,
                                                                     const seams::Connections& connections);

}  // namespace nomvel::work_composition::open_objective
