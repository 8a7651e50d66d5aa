#pragma once
// The data of a Work artifact (one of 23 object kinds), the catalogue of numbered rules every object is checked
// against, and the one validation that checks an object field by field and names the first rule it breaks.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "nomvel/base/out_of_line_variant.hpp"
#include "nomvel/core/work/answer.hpp"
#include "nomvel/core/work/change_objects.hpp"
#include "nomvel/core/work/check.hpp"
#include "nomvel/core/work/diagram.hpp"
#include "nomvel/core/work/document_objects.hpp"
#include "nomvel/core/work/evidence_objects.hpp"
#include "nomvel/core/work/media_objects.hpp"
#include "nomvel/core/work/picks.hpp"
#include "nomvel/core/work/plan_objects.hpp"
#include "nomvel/core/work/sheet.hpp"

namespace nomvel::core::work {

// The order is the order of the tag values and of the "kind" texts.
enum class WorkArtifactKind : std::uint8_t {
  Document,
  Table,
  Comparison,
  Chart,
  Checklist,
  EvidenceCollection,
  ComparisonMatrix,
  Findings,
  BrowserResourcePreview,
  Diagram,
  Code,
  Answer,
  Reply,
  Picks,
  Plan,
  List,
  Sheet,
  Plot,
  Diff,
  Draft,
  Project,
  Media,
  Subject,
};
inline constexpr std::size_t kWorkArtifactKindCount = 23;

inline constexpr std::array<std::string_view, kWorkArtifactKindCount> kWorkArtifactKindTexts = {
    "document", "table",   "comparison", "chart", "checklist", "evidence_collection", "comparison_matrix",
    "findings", "browser_resource_preview", "diagram", "code", "answer", "reply", "picks", "plan", "list",
    "sheet",    "plot",    "diff",       "draft", "project",   "media",               "subject"};

std::string_view to_string(WorkArtifactKind kind);
std::optional<WorkArtifactKind> parse_work_artifact_kind(std::string_view text);
// The kinds kept only so that saved works open: new canvas objects may not use them.
bool is_legacy_work_artifact_kind(WorkArtifactKind kind);
// Kinds from "reply" on report a field fault with a path; the earlier ones report only a rule number.
constexpr bool reports_field_faults(WorkArtifactKind kind) { return kind >= WorkArtifactKind::Reply; }

// Alternatives in kind order, so the variant's index is the kind's tag. Copied, moved, compared and destroyed out of
// line (artifact.cpp).
using WorkArtifactDataV1 = base::OutOfLineVariant<
    std::variant<WorkDocumentData, WorkTableData, WorkComparisonData, WorkChartData, WorkChecklistData,
                 WorkEvidenceCollectionData, WorkComparisonMatrixData, WorkFindingsData,
                 WorkBrowserResourcePreviewData, WorkDiagramData, WorkCodeData, WorkAnswerData, WorkReplyData,
                 WorkPicksData, WorkPlanData, WorkListData, WorkSheetData, WorkPlotData, WorkDiffData, WorkDraftData,
                 WorkProjectData, WorkMediaData, WorkSubjectData>>;
static_assert(std::variant_size_v<WorkArtifactDataV1> == kWorkArtifactKindCount);

inline WorkArtifactKind kind_of(const WorkArtifactDataV1& data) {
  return static_cast<WorkArtifactKind>(data.index());
}

// ---- The rule catalogue -------------------------------------------------------------------------------------

inline constexpr std::size_t kWorkObjectRuleCount = 134;

// Rules that belong to no single kind.
namespace work_object_rule {
inline constexpr std::uint8_t kOutsideSchema = 0;
inline constexpr std::uint8_t kTextBudget = 1;
inline constexpr std::uint8_t kTitle = 2;
inline constexpr std::uint8_t kEvidenceKeys = 3;
inline constexpr std::uint8_t kSourceIndex = 132;
inline constexpr std::uint8_t kLegacyKind = 133;
inline constexpr std::uint8_t kMarkdownLinks = 44;
}  // namespace work_object_rule

// The sentence of rule `rule`; empty for numbers past the catalogue, which are never produced.
std::string_view work_object_rule_text(std::uint8_t rule);

// The one-sentence message of a field fault, for the model and the person.
std::string render_work_field_fault(const WorkFieldFault& fault);

// ---- Shared checks ------------------------------------------------------------------------------------------

// The bytes of all texts one validation accepts together.
inline constexpr std::size_t kWorkObjectTextBudget = 32768;
// Fault indexes and counts saturate rather than wrap.
inline constexpr std::size_t kMaxFaultIndex = 65535;

// The element indexes of a fault, outer first.
struct FieldIndexes {
  std::optional<std::uint16_t> outer;
  std::optional<std::uint16_t> inner;

  static FieldIndexes none() { return {}; }
  static FieldIndexes of(std::size_t outer);
  static FieldIndexes of(std::size_t outer, std::size_t inner);
};

// How a text that failed a one-line check measures: blank, holding a line feed, or its character count.
struct WorkTextMeasure {
  WorkFieldFaultKind kind = WorkFieldFaultKind::Length;
  std::uint32_t count = 0;
};
WorkTextMeasure measure_object_text(std::string_view text);

// A fault; an empty `path` means none.
WorkFieldFault make_work_field_fault(WorkFieldFaultKind kind, std::uint8_t rule, std::string_view path = {},
                                     std::optional<std::uint32_t> limit = std::nullopt, std::size_t count = 0,
                                     FieldIndexes indexes = {});

// At most 8 indexes, each below `source_count`, none twice.
WorkCheck check_source_indexes(std::span<const std::uint16_t> indexes, std::size_t source_count);
// A finite decimal floating-point number of at most 64 bytes: optional sign, digits with an optional decimal point,
// optional exponent; no spaces, separators, infinities or not-a-number spellings.
bool is_plain_number(std::string_view text);
// The value of a text that passes `is_plain_number`, none for any other; a value too small to represent reads as 0.
std::optional<double> read_plain_number(std::string_view text);
// Exactly three ASCII capital letters.
bool is_currency_code(std::string_view text);

// The running state of one object validation: the text budget, and the rule (and, for the kinds that report
// them, the field fault) of the first refusal. Every kind's checks go through it so that the budget is shared and
// a refusal is recorded exactly once.
class WorkObjectValidation {
 public:
  WorkObjectValidation(WorkArtifactKind kind, std::size_t source_count, bool allow_empty)
      : kind_(kind), source_count_(source_count), allow_empty_(allow_empty) {}

  WorkArtifactKind kind() const { return kind_; }
  std::size_t source_count() const { return source_count_; }
  // Whether the plan's steps, the list's items and the sheet's rows may be empty.
  bool allow_empty() const { return allow_empty_; }
  std::size_t text_bytes() const { return text_bytes_; }

  // Adds `bytes` to the budget; over it the validation is refused with Capacity and rule 1.
  WorkCheck add_text(std::size_t bytes);

  // A text of at most 32,768 bytes, not blank, no control character but tab and line feed; then the budget.
  WorkCheck check_artifact_text(std::string_view text, std::uint8_t rule);
  // One line of at most `chars` characters (and 4 × `chars` bytes), then `check_artifact_text`.
  WorkCheck check_artifact_line(std::string_view text, std::size_t chars, std::uint8_t rule);

  // Not blank, at most `chars` characters, no control character at all (line feed and tab included), then the
  // budget; a failure fills a fault with the path, indexes, limit and the text's measure.
  WorkCheck check_object_text(std::string_view text, std::uint32_t chars, std::string_view path, std::uint8_t rule,
                              FieldIndexes indexes = {});
  // Accepts an absent text at once.
  WorkCheck check_optional_object_text(const std::optional<std::string>& text, std::uint32_t chars, std::string_view path,
                              std::uint8_t rule, FieldIndexes indexes = {});

  // Refusals. `refuse` records the rule only; the others also fill a fault.
  WorkCheck refuse(std::uint8_t rule, WorkCheck check = kInvalid);
  WorkCheck refuse_field(std::string_view path, std::uint8_t rule, FieldIndexes indexes = {});
  WorkCheck refuse_items(std::string_view path, std::uint32_t limit, std::size_t count, std::uint8_t rule,
                         FieldIndexes indexes = {});
  WorkCheck refuse_fault(WorkFieldFault fault, WorkCheck check = kInvalid);

  // The rule and fault of the first refusal; the fault stays empty where only a rule was recorded.
  std::uint8_t rule() const { return rule_; }
  const std::optional<WorkFieldFault>& fault() const { return fault_; }

 private:
  WorkArtifactKind kind_;
  std::size_t source_count_;
  bool allow_empty_;
  std::size_t text_bytes_ = 0;
  std::uint8_t rule_ = 0;
  std::optional<WorkFieldFault> fault_;
};

// ---- Validation ---------------------------------------------------------------------------------------------

struct WorkObjectVerdict {
  WorkCheck check;  // accepted, Invalid or Capacity
  std::uint8_t rule = 0;  // the broken rule, when refused
  // Filled for the kinds from "reply" on when refused.
  std::optional<WorkFieldFault> fault;
};

// Checks every field of `object` and answers the first rule broken. `source_count` is the number of sources
// beside the object (bounded to 64 by the caller); `allow_empty` lets a plan's steps, a list's items and a sheet's
// rows be empty.
WorkObjectVerdict validate_work_object_fields(const WorkArtifactDataV1& object, std::size_t source_count,
                                              bool allow_empty);

// The validation without the allowance for empty lists, answering a fault for every kind: the filled fault of
// the kinds that report one, otherwise a rule fault without a path.
std::expected<void, WorkFieldFault> validate_object_fields_with_fault(const WorkArtifactDataV1& object,
                                                                     std::size_t source_count);

}  // namespace nomvel::core::work

// Compiled once, in artifact.cpp: a batch that also holds another union's owner sees the members' definitions
// and would otherwise compile them again.
extern template class nomvel::base::OutOfLineVariant<nomvel::core::work::WorkArtifactDataV1::Union>;
