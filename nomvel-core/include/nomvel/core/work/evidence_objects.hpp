#pragma once
// Data of the objects that carry researched evidence: a collection of sources about subjects, a matrix rating
// subjects against criteria cell by cell, findings with a confidence, and a card describing one web page. Kept so
// that saved works open; new canvas objects use other kinds.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "nomvel/core/work/check.hpp"
#include "nomvel/core/work/record_media.hpp"

namespace nomvel::core::work {

class WorkObjectValidation;

// One thing being researched.
struct WorkSubject {
  std::string name;                    // at most 256 bytes
  std::optional<std::string> descriptor;  // at most 256 bytes
  std::optional<std::string> homepage;    // an https URL
  std::vector<std::string> image_candidates;  // at most 3 https URLs
  std::optional<WorkRecordMediaRefV1> record_media;
  bool media_attempted = false;
  friend bool operator==(const WorkSubject&, const WorkSubject&) = default;
};

inline constexpr std::size_t kMaxWorkSubjects = 32;

// Checks a subject list: its count (1 to 32 when `required`, else up to 32), every subject's texts and links, and,
// with `unique_names`, that no two names are equal once trimmed. Refusals record rule 6 on `v`.
WorkCheck check_work_subjects(std::span<const WorkSubject> subjects, bool required, bool unique_names,
                              WorkObjectValidation& v);

// ---- "evidence_collection" --------------------------------------------------------------------------------------

struct WorkSourceEntry {
  std::uint16_t evidence = 0;  // one source index
  std::string title;           // at most 512 bytes
  std::string role;            // at most 128 bytes
  std::optional<std::uint16_t> subject;  // index into the subjects
  friend bool operator==(const WorkSourceEntry&, const WorkSourceEntry&) = default;
};

struct WorkEvidenceCollectionData {
  std::string summary;
  std::vector<WorkSubject> subjects;      // names unique
  std::vector<WorkSourceEntry> entries;   // at most 64
  friend bool operator==(const WorkEvidenceCollectionData&, const WorkEvidenceCollectionData&) = default;
};

// ---- "comparison_matrix" ----------------------------------------------------------------------------------------

// What a criterion measures. The alternatives follow the order of the "kind" tags.
struct WorkTextCriterion {
  friend bool operator==(const WorkTextCriterion&, const WorkTextCriterion&) = default;
};
struct WorkMeasurementCriterion {
  std::string unit;   // at most 32 bytes
  std::string basis;  // at most 512 bytes
  friend bool operator==(const WorkMeasurementCriterion&, const WorkMeasurementCriterion&) = default;
};
struct WorkRatingCriterion {
  std::string rubric;  // at most 1,024 bytes
  std::uint8_t scale_max = 0;  // 2 to 10
  friend bool operator==(const WorkRatingCriterion&, const WorkRatingCriterion&) = default;
};
struct WorkPresenceCriterion {
  friend bool operator==(const WorkPresenceCriterion&, const WorkPresenceCriterion&) = default;
};
using WorkCriterionKind =
    std::variant<WorkTextCriterion, WorkMeasurementCriterion, WorkRatingCriterion, WorkPresenceCriterion>;
inline constexpr std::array<std::string_view, 4> kWorkCriterionKindTexts = {"text", "measurement", "rating",
                                                                            "presence"};

struct WorkCriterion {
  std::string name;  // at most 256 bytes
  WorkCriterionKind kind;
  friend bool operator==(const WorkCriterion&, const WorkCriterion&) = default;
};

// A cell's value. The alternatives follow the order of the "kind" tags.
struct WorkTextValue {
  std::string text;
  friend bool operator==(const WorkTextValue&, const WorkTextValue&) = default;
};
struct WorkMeasurementValue {
  std::string value;  // a plain number
  friend bool operator==(const WorkMeasurementValue&, const WorkMeasurementValue&) = default;
};
struct WorkMoneyValue {
  std::string amount;    // a plain number
  std::string currency;  // three capital letters
  std::optional<std::string> observed_at;  // at most 64 bytes
  friend bool operator==(const WorkMoneyValue&, const WorkMoneyValue&) = default;
};
struct WorkRatingValue {
  std::uint8_t value = 0;
  friend bool operator==(const WorkRatingValue&, const WorkRatingValue&) = default;
};
struct WorkPresenceValue {
  bool present = false;
  friend bool operator==(const WorkPresenceValue&, const WorkPresenceValue&) = default;
};
struct WorkUnknownValue {
  friend bool operator==(const WorkUnknownValue&, const WorkUnknownValue&) = default;
};
using WorkCellValue = std::variant<WorkTextValue, WorkMeasurementValue, WorkMoneyValue, WorkRatingValue,
                                   WorkPresenceValue, WorkUnknownValue>;
inline constexpr std::array<std::string_view, 6> kWorkCellValueKindTexts = {"text",   "measurement", "money",
                                                                            "rating", "presence",    "unknown"};

struct WorkCell {
  WorkCellValue value;
  std::vector<std::uint16_t> evidence;  // source indexes
  std::optional<std::string> note;      // at most 512 bytes
  bool general_knowledge = false;
  friend bool operator==(const WorkCell&, const WorkCell&) = default;
};

struct WorkComparisonMatrixData {
  std::vector<WorkSubject> subjects;    // 1 to 32; names may repeat
  std::vector<WorkCriterion> criteria;  // 1 to 16, names unique
  // One row per subject in subjects order, each with one cell per criterion in criteria order.
  std::vector<std::vector<WorkCell>> cells;
  std::vector<std::string> notes;  // at most 8
  friend bool operator==(const WorkComparisonMatrixData&, const WorkComparisonMatrixData&) = default;
};

// ---- "findings" -------------------------------------------------------------------------------------------------

enum class WorkConfidence : std::uint8_t { Supported, Inferred, Unverified, Contradicted };
inline constexpr std::array<std::string_view, 4> kWorkConfidenceTexts = {"supported", "inferred", "unverified",
                                                                         "contradicted"};

struct WorkFinding {
  std::string claim;  // at most 1,024 bytes
  std::optional<std::uint16_t> subject;
  std::vector<std::uint16_t> evidence;
  WorkConfidence confidence = WorkConfidence::Supported;
  std::optional<std::string> detail;  // at most 4,096 bytes
  bool general_knowledge = false;
  friend bool operator==(const WorkFinding&, const WorkFinding&) = default;
};

struct WorkFindingsData {
  std::vector<WorkSubject> subjects;  // names unique
  std::vector<WorkFinding> items;     // 1 to 64
  friend bool operator==(const WorkFindingsData&, const WorkFindingsData&) = default;
};

// ---- "browser_resource_preview" ---------------------------------------------------------------------------------

// A descriptive card of one page; not a grant to open it.
struct WorkBrowserResourcePreviewData {
  std::string title;
  std::string url;
  std::string summary;
  friend bool operator==(const WorkBrowserResourcePreviewData&, const WorkBrowserResourcePreviewData&) = default;
};

}  // namespace nomvel::core::work
