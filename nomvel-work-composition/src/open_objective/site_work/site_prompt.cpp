/*
 * Puts together the instruction text for one step of page work. site_step_prompt lays down the
 * task, the working rules, any message from the person and the output contract;
 * wrap_with_objective then sets the objective before it and site guidance after it within a byte
 * limit. When space runs short the guidance goes first, then the end of the objective, and the
 * step prompt is never cut. Failure comes back as a refusal naming the fields or the capacity.
 */
#include "nomvel/work_composition/open_objective/site_work/site_prompt.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <iterator>

#include "nomvel/core/utf8.hpp"
#include "nomvel/work_composition/open_objective/site_work/site_guidance.hpp"
#include "open_objective/site_work/site_prompt_texts.hpp"

namespace nomvel::work_composition::open_objective {

namespace obs = agentic::observation;
namespace text = prompt_text;
using core::work::WorkRefusal;

namespace {

constexpr SitePromptRefusal kFieldsRefusal{"fields", WorkRefusal::Invalid};
constexpr SitePromptRefusal kCapacityRefusal{"capacity", WorkRefusal::Capacity};

// The kinds a record field may have, by the names the model reads; a list or a nested object has none.
constexpr std::array<std::string_view, 6> kPromptKindNames{"text", "url", "image_url", "money", "boolean", "unsigned"};
// The names are looked up by the variant's index, so they must keep the order of its first
// alternatives. This checks only that there are more alternatives than names, not the order.
static_assert(std::variant_size_v<obs::FieldKind> > kPromptKindNames.size());

std::optional<std::string_view> prompt_kind_name(const obs::FieldKind& kind) {
  if (kind.index() >= kPromptKindNames.size()) return std::nullopt;
  return kPromptKindNames[kind.index()];
}

bool is_site_work(const SitePromptTask& task) { return task.target == PageTaskTargetKind::Site && task.goal; }

// The text without its trailing white space (its leading white space is the objective's own and stays).
std::string_view without_trailing_space(std::string_view text) {
  // The trimmed view points into the same text, so the distance between the two starts is the
  // length of the leading white space to keep.
  const std::string_view trimmed = core::utf8::trim_white_space(text);
  if (trimmed.empty()) return {};
  return text.substr(0, static_cast<std::size_t>(trimmed.data() - text.data()) + trimmed.size());
}

void append_task_line(const SitePromptTask& task, std::string& out) {
  auto to = std::back_inserter(out);
  // The order of the tests decides: a web search ignores a goal, and a goal comes before the
  // account session.
  if (task.target == PageTaskTargetKind::WebSearch) {
    fmt::format_to(to, text::kWebSearchTask, task.address_or_query);
  } else if (task.goal) {
    fmt::format_to(to, text::kSiteWorkTask, task.address_or_query, *task.goal,
                   format_exact_content(task.exact_content));
  } else if (task.account_session) {
    fmt::format_to(to, text::kSignedInReadTask, task.address_or_query);
  } else {
    fmt::format_to(to, text::kPublicReadTask, task.address_or_query);
  }
}

std::string_view working_paragraph(const SitePromptTask& task) {
  if (is_site_work(task)) return text::kSiteWorkParagraph;
  return task.account_session ? text::kSignedInParagraph : text::kPublicParagraph;
}

}  // namespace

// Without content the block is empty, so the task line can take it as an argument in either case.
// The content itself goes in unchanged.
std::string format_exact_content(std::optional<std::string_view> content) {
  if (!content) return {};
  std::string block;
  block.reserve(text::kExactContentOpen.size() + content->size() + text::kExactContentClose.size());
  block += text::kExactContentOpen;
  block += *content;
  block += text::kExactContentClose;
  return block;
}

// Writes one line for each field, such as "price: money required permitted_currencies=USD,EUR". A
// field of a kind without a name undoes everything written, so on false the output is as it was
// before the call.
bool write_collection_lines(const SiteCollectionSpec& collection, std::string& out) {
  const std::size_t start = out.size();
  auto to = std::back_inserter(out);
  fmt::format_to(to, text::kCollectionHeader, collection.limit);
  for (const SchemaField& field : collection.fields) {
    const auto kind = prompt_kind_name(field.kind);
    if (!kind) {
      out.resize(start);
      return false;
    }
    fmt::format_to(to, "{}: {} {}", field.name, *kind, field.required ? "required" : "optional");
    if (const auto* money = std::get_if<obs::MoneyKind>(&field.kind))
      fmt::format_to(to, " permitted_currencies={}", fmt::join(money->permitted_currencies, ","));
    out += '\n';
  }
  return true;
}

std::expected<std::string, SitePromptRefusal> site_step_prompt(const SitePromptTask& task) {
  std::string prompt(text::kPreamble);
  append_task_line(task, prompt);
  prompt += working_paragraph(task);
  if (task.person_message) {
    prompt += text::kPersonMessageHead;
    prompt += *task.person_message;
  }
  prompt += task.collection != nullptr ? text::kCollectionContract : text::kFindingsContract;
  // The field lines complete the collection contract, so they must follow it directly.
  if (task.collection != nullptr && !write_collection_lines(*task.collection, prompt))
    return std::unexpected(kFieldsRefusal);
  return prompt;
}

// Say the limit were 1000 bytes, the fixed part 700, the guidance 250 and the objective 400 with
// 200 reserved for it. Only 50 would be left, less than 200, so the guidance is dropped and the
// objective gets 300.
std::optional<std::string> wrap_with_objective(std::string_view objective, std::string_view step_prompt,
                                               std::optional<std::string_view> guidance) {
  const std::size_t fixed = step_prompt.size() + text::kObjectiveHeader.size();
  if (fixed > kMaxInstructionBytes) return std::nullopt;
  if (guidance) {
    const std::size_t with_guidance = fixed + guidance->size();
    // The first test has to come first: the sizes are unsigned, and the subtraction would wrap if
    // the guidance alone went over the limit.
    const bool fits = with_guidance <= kMaxInstructionBytes &&
                      kMaxInstructionBytes - with_guidance >= std::min(objective.size(), kObjectiveRoomBeforeGuidance);
    if (!fits) guidance.reset();
  }
  const std::size_t room = kMaxInstructionBytes - fixed - (guidance ? guidance->size() : 0);

  std::string out;
  out.reserve(kMaxInstructionBytes);
  out += text::kObjectiveHeader;
  if (objective.size() <= room) {
    out += objective;
  } else {
    const bool ellipsis = room >= text::kEllipsis.size();
    // Moves the cut back to a character boundary so that no UTF-8 sequence is split. The ellipsis
    // is paid for out of the room, and left out when the room can't hold it.
    const std::size_t cut = core::utf8::floor_char_boundary(objective, ellipsis ? room - text::kEllipsis.size() : room);
    out += without_trailing_space(objective.substr(0, cut));
    if (ellipsis) out += text::kEllipsis;
  }
  out += step_prompt;
  if (guidance) out += *guidance;
  return out;
}

std::expected<std::string, SitePromptRefusal> site_work_instructions(const SitePromptTask& task,
                                                                     const seams::Connections& connections) {
  auto step = site_step_prompt(task);
  if (!step) return std::unexpected(step.error());
  std::optional<std::string_view> guidance;
  // Only site work with a goal gets guidance; searches and plain reads go without.
  if (is_site_work(task)) guidance = site_guidance_for_host(connections.host_of_url_text(task.address_or_query));
  auto instructions = wrap_with_objective(task.objective, *step, guidance);
  if (!instructions) return std::unexpected(kCapacityRefusal);
  return std::move(*instructions);
}

}  // namespace nomvel::work_composition::open_objective
