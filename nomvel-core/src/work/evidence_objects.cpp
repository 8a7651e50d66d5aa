/*
 * Checks the fields of four kinds of work object: evidence collections, comparison matrices,
 * findings and browser page previews. The overload is chosen by the data type, and all of them
 * share one validation object, which holds the text budget and the number of sources. Subjects are
 * checked before the parts that point at them by index. The first broken rule ends the check with
 * that rule's number, so the order of the tests decides which number is reported.
 */
#include "nomvel/core/work/evidence_objects.hpp"

#include <set>

#include "nomvel/core/utf8.hpp"
#include "nomvel/core/work/links.hpp"
#include "work/object_kinds.hpp"
#include "object_fields.hpp"

namespace nomvel::core::work {

namespace {
// Numbers handed to `refuse` to tell which rule failed. One number can stand for several tests:
// every subject problem, from a long name to a bad link, is `kSubjects`.
constexpr std::uint8_t kSubjects = 6;
constexpr std::uint8_t kCriteria = 7;
constexpr std::uint8_t kCellRows = 8;
constexpr std::uint8_t kCellEvidence = 9;
constexpr std::uint8_t kCellValue = 10;
constexpr std::uint8_t kMatrixNotes = 11;
constexpr std::uint8_t kFindingCount = 12;
constexpr std::uint8_t kFindingClaim = 13;
constexpr std::uint8_t kFindingEvidence = 14;
constexpr std::uint8_t kFindingSubject = 15;
constexpr std::uint8_t kFindingCited = 16;
constexpr std::uint8_t kFindingDetail = 17;
constexpr std::uint8_t kCollectionSummary = 27;
constexpr std::uint8_t kCollectionEntry = 28;
constexpr std::uint8_t kPreview = 29;

constexpr std::size_t kSubjectNameBytes = 256;
constexpr std::size_t kDescriptorBytes = 256;
constexpr std::size_t kMaxImageCandidates = 3;
constexpr std::size_t kMaxEntries = 64;
constexpr std::size_t kEntryTitleBytes = 512;
constexpr std::size_t kEntryRoleBytes = 128;
constexpr std::size_t kCriterionNameBytes = 256;
constexpr std::size_t kUnitBytes = 32;
constexpr std::size_t kBasisBytes = 512;
constexpr std::size_t kRubricBytes = 1024;
constexpr std::uint8_t kMinScaleMax = 2;
constexpr std::uint8_t kMaxScaleMax = 10;
constexpr std::size_t kCellNoteBytes = 512;
constexpr std::size_t kObservedAtBytes = 64;
constexpr std::size_t kMaxNotes = 8;
constexpr std::size_t kNoteBytes = 1024;
constexpr std::size_t kMaxFindings = 64;
constexpr std::size_t kClaimBytes = 1024;
constexpr std::size_t kDetailBytes = 4096;

// Within `bytes`, then counted against the object's text budget.
WorkCheck check_bounded_artifact_text(std::string_view text, std::size_t bytes, std::uint8_t rule,
                                      WorkObjectValidation& v) {
  if (!check_text_limit(text, bytes)) return v.refuse(rule);
  return v.check_artifact_text(text, rule);
}

WorkCheck check_artifact_link(std::string_view text, std::uint8_t rule, WorkObjectValidation& v) {
  // The link is charged to the text budget before its form is looked at.
  NOMVEL_WORK_CHECK(v.check_artifact_text(text, rule));
  return check_work_url_text(text) ? kAccepted : v.refuse(rule);
}

// Whether `value` may stand under `criterion`; cited means the cell names evidence or is general knowledge.
bool cell_fits(const WorkCellValue& value, const WorkCriterionKind& criterion, bool cited) {
  using std::holds_alternative;
  // A measurement needs all three: a matching criterion, a plain number and a citation.
  if (const auto* m = std::get_if<WorkMeasurementValue>(&value)) {
    return holds_alternative<WorkMeasurementCriterion>(criterion) && is_plain_number(m->value) && cited;
  }
  if (const auto* money = std::get_if<WorkMoneyValue>(&value)) {
    // Money has no criterion kind of its own, so it may stand under a text or a measurement
    // criterion.
    const bool under_text_or_measure =
        holds_alternative<WorkTextCriterion>(criterion) || holds_alternative<WorkMeasurementCriterion>(criterion);
    return under_text_or_measure && is_plain_number(money->amount) && is_currency_code(money->currency) && cited &&
           (!money->observed_at || check_text_limit(*money->observed_at, kObservedAtBytes));
  }
  if (const auto* r = std::get_if<WorkRatingValue>(&value)) {
    const auto* rating = std::get_if<WorkRatingCriterion>(&criterion);
    // The top of the scale is included: with a `scale_max` of 5, a 5 fits and a 6 does not.
    return rating && r->value <= rating->scale_max && cited;
  }
  // Presence is the one typed value here that needs no citation.
  if (holds_alternative<WorkPresenceValue>(value)) return holds_alternative<WorkPresenceCriterion>(criterion);
  return true;  // unknown stands under any criterion; a text cell is checked by its caller
}

WorkCheck check_criteria(std::span<const WorkCriterion> criteria, WorkObjectValidation& v) {
  if (criteria.empty() || criteria.size() > kMaxCriteria) return v.refuse(kCriteria);
  std::set<std::string_view> names;
  for (const auto& criterion : criteria) {
    NOMVEL_WORK_CHECK(check_bounded_artifact_text(criterion.name, kCriterionNameBytes, kCriteria, v));
    // Names are compared without surrounding white space, so "Price" and " Price " clash, and a
    // name of spaces alone is refused. The set holds views into the criteria, which outlive it.
    const std::string_view trimmed = utf8::trim_white_space(criterion.name);
    if (trimmed.empty() || !names.insert(trimmed).second) return v.refuse(kCriteria);
    if (const auto* m = std::get_if<WorkMeasurementCriterion>(&criterion.kind)) {
      // Both limits before any budget: the unit is a short label and is not counted against the budget.
      if (!check_text_limit(m->unit, kUnitBytes) || !check_text_limit(m->basis, kBasisBytes)) {
        return v.refuse(kCriteria);
      }
      NOMVEL_WORK_CHECK(v.check_artifact_text(m->basis, kCriteria));
    } else if (const auto* r = std::get_if<WorkRatingCriterion>(&criterion.kind)) {
      if (!check_text_limit(r->rubric, kRubricBytes)) return v.refuse(kCriteria);
      // Scales from 2 to 10 pass, both ends included.
      if (r->scale_max < kMinScaleMax || r->scale_max > kMaxScaleMax) return v.refuse(kCriteria);
      NOMVEL_WORK_CHECK(v.check_artifact_text(r->rubric, kCriteria));
    }
  }
  return kAccepted;
}
}  // namespace

// A matrix needs at least one subject but lets names repeat; collections and findings may have
// none, but their names must differ once trimmed.
WorkCheck check_work_subjects(std::span<const WorkSubject> subjects, bool required, bool unique_names,
                              WorkObjectValidation& v) {
  if ((required && subjects.empty()) || subjects.size() > kMaxWorkSubjects) return v.refuse(kSubjects);
  std::set<std::string_view> names;
  for (const auto& subject : subjects) {
    NOMVEL_WORK_CHECK(check_bounded_artifact_text(subject.name, kSubjectNameBytes, kSubjects, v));
    if (unique_names && !names.insert(utf8::trim_white_space(subject.name)).second) return v.refuse(kSubjects);
    if (subject.descriptor) {
      NOMVEL_WORK_CHECK(check_bounded_artifact_text(*subject.descriptor, kDescriptorBytes, kSubjects, v));
    }
    if (subject.homepage) NOMVEL_WORK_CHECK(check_artifact_link(*subject.homepage, kSubjects, v));
    if (subject.record_media && !record_media_ref_is_valid(*subject.record_media)) return v.refuse(kSubjects);
    if (subject.image_candidates.size() > kMaxImageCandidates) return v.refuse(kSubjects);
    for (const auto& candidate : subject.image_candidates) {
      // Each candidate is charged to the text budget like any other link.
      NOMVEL_WORK_CHECK(check_artifact_link(candidate, kSubjects, v));
    }
  }
  return kAccepted;
}

WorkCheck check_object_fields(const WorkEvidenceCollectionData& data, WorkObjectValidation& v) {
  NOMVEL_WORK_CHECK(v.check_artifact_text(data.summary, kCollectionSummary));
  NOMVEL_WORK_CHECK(check_work_subjects(data.subjects, false, true, v));
  if (data.entries.size() > kMaxEntries) return v.refuse(kCollectionEntry);
  std::set<std::uint16_t> cited;
  for (const auto& entry : data.entries) {
    // Evidence is a zero-based index into the sources: with 3 sources, 0 to 2 are valid. A source
    // may appear in only one entry.
    if (entry.evidence >= v.source_count() || !cited.insert(entry.evidence).second) return v.refuse(kCollectionEntry);
    if (!check_text_limit(entry.title, kEntryTitleBytes) || !check_text_limit(entry.role, kEntryRoleBytes)) {
      return v.refuse(kCollectionEntry);
    }
    NOMVEL_WORK_CHECK(v.check_artifact_text(entry.title, kCollectionEntry));
    NOMVEL_WORK_CHECK(v.check_artifact_text(entry.role, kCollectionEntry));
    // Also a zero-based index, here into this object's own subjects; an entry without a subject is
    // fine.
    if (entry.subject && *entry.subject >= data.subjects.size()) return v.refuse(kCollectionEntry);
  }
  return kAccepted;
}

WorkCheck check_object_fields(const WorkComparisonMatrixData& data, WorkObjectValidation& v) {
  NOMVEL_WORK_CHECK(check_work_subjects(data.subjects, true, false, v));
  NOMVEL_WORK_CHECK(check_criteria(data.criteria, v));

  // Rows follow subjects and cells criteria; a matrix written one row per criterion fails here.
  if (data.cells.size() != data.subjects.size()) return v.refuse(kCellRows);
  for (const auto& row : data.cells) {
    // For 2 subjects and 3 criteria there must be 2 rows of 3 cells. This test also keeps the
    // `data.criteria[c]` lookup below in range.
    if (row.size() != data.criteria.size()) return v.refuse(kCellRows);
    for (std::size_t c = 0; c < row.size(); ++c) {
      const WorkCell& cell = row[c];
      if (!check_source_indexes(cell.evidence, v.source_count())) return v.refuse(kCellEvidence);
      if (cell.note) NOMVEL_WORK_CHECK(check_bounded_artifact_text(*cell.note, kCellNoteBytes, kCellValue, v));
      // General knowledge counts as a citation, so a cell may carry a number without naming a
      // source.
      const bool cited = !cell.evidence.empty() || cell.general_knowledge;
      // Text may stand under any criterion and without a citation; it is only charged to the
      // budget and never reaches `cell_fits`.
      if (const auto* text = std::get_if<WorkTextValue>(&cell.value)) {
        NOMVEL_WORK_CHECK(v.check_artifact_text(text->text, kCellValue));
      } else if (!cell_fits(cell.value, data.criteria[c].kind, cited)) {
        return v.refuse(kCellValue);
      }
    }
  }

  if (data.notes.size() > kMaxNotes) return v.refuse(kMatrixNotes);
  for (const auto& note : data.notes) NOMVEL_WORK_CHECK(check_bounded_artifact_text(note, kNoteBytes, kMatrixNotes, v));
  return kAccepted;
}

WorkCheck check_object_fields(const WorkFindingsData& data, WorkObjectValidation& v) {
  NOMVEL_WORK_CHECK(check_work_subjects(data.subjects, false, true, v));
  // Unlike a collection, which may have no entries, this needs at least one finding.
  if (data.items.empty() || data.items.size() > kMaxFindings) return v.refuse(kFindingCount);
  for (const auto& finding : data.items) {
    NOMVEL_WORK_CHECK(check_bounded_artifact_text(finding.claim, kClaimBytes, kFindingClaim, v));
    if (!check_source_indexes(finding.evidence, v.source_count())) return v.refuse(kFindingEvidence);
    if (finding.subject && *finding.subject >= data.subjects.size()) return v.refuse(kFindingSubject);
    // Only these two confidences claim that something backs or contradicts the finding, so only
    // they need evidence or general knowledge; any other confidence may stand alone.
    const bool needs_backing =
        finding.confidence == WorkConfidence::Supported || finding.confidence == WorkConfidence::Contradicted;
    if (needs_backing && finding.evidence.empty() && !finding.general_knowledge) return v.refuse(kFindingCited);
    if (finding.detail) {
      NOMVEL_WORK_CHECK(check_bounded_artifact_text(*finding.detail, kDetailBytes, kFindingDetail, v));
    }
  }
  return kAccepted;
}

WorkCheck check_object_fields(const WorkBrowserResourcePreviewData& data, WorkObjectValidation& v) {
  // These three texts have no length limit of their own here; only the shared budget check applies
  // to them, and it runs before the address is parsed.
  NOMVEL_WORK_CHECK(v.check_artifact_text(data.title, kPreview));
  NOMVEL_WORK_CHECK(v.check_artifact_text(data.url, kPreview));
  NOMVEL_WORK_CHECK(v.check_artifact_text(data.summary, kPreview));
  // The card describes a page, not a place inside one.
  return parse_work_url(data.url) ? kAccepted : v.refuse(kPreview);
}

}  // namespace nomvel::core::work
