/*
 * Turns the raw result of a page extraction into work data: a comparison sheet for a collection
 * task, or cited findings for the other tasks. Both collectors check the profile and the shape of
 * the output first, then pass each citation through one CitedSources, which gathers the sources in
 * use and renumbers the citations to match. The sheet path drops a bad record and goes on, whereas
 * the findings path refuses the whole result at the first fault. The gathered sources are taken
 * when reading is done, and their count is handed to the final validation.
 */
#include "nomvel/work_composition/open_objective/site_work/site_records.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <variant>

#include "nomvel/core/utf8.hpp"
#include "nomvel/core/work/artifact.hpp"
#include "nomvel/core/work/links.hpp"
#include "nomvel/work_composition/open_objective/site_work/collection_steps.hpp"

namespace nomvel::work_composition::open_objective {

namespace {

using core::work::WorkCell;
using core::work::WorkRefusal;
using seams::ExtractedValue;
using seams::ExtractedValueKind;
using Refusal = std::unexpected<WorkRefusal>;

// A subject shows at most three pictures.
constexpr std::size_t kMaxRowPictures = 3;

// Gives the value kind a field expects, so read_row can compare it with what was extracted. A
// field kind not listed here becomes Other; a value of kind Other then passes that comparison and
// is refused in the switch instead.
ExtractedValueKind kind_of_field(const SchemaField& field) {
  using namespace agentic::observation;
  return std::visit(
      [](const auto& kind) {
        using K = std::decay_t<decltype(kind)>;
        if constexpr (std::is_same_v<K, TextKind>) return ExtractedValueKind::Text;
        if constexpr (std::is_same_v<K, UrlKind>) return ExtractedValueKind::Url;
        if constexpr (std::is_same_v<K, ImageUrlKind>) return ExtractedValueKind::ImageUrl;
        if constexpr (std::is_same_v<K, MoneyKind>) return ExtractedValueKind::Money;
        if constexpr (std::is_same_v<K, BooleanKind>) return ExtractedValueKind::Boolean;
        if constexpr (std::is_same_v<K, UnsignedKind>) return ExtractedValueKind::Unsigned;
        return ExtractedValueKind::Other;
      },
      field.kind);
}

// One canonical text per record, its values in order, so that a repeated record is known without comparing it to
// every row before it.
std::string serialized(const seams::ExtractedRecord& record) {
  // The length before each string keeps its edges clear, so text holding a bar or semicolon cannot
  // make two different records look alike. Field "ab" with text "c", no currency, no yes and
  // number 0 gives "2:ab|K|1:c|0:|0|0;", K being the kind as a number. Citations are left out, so
  // records that differ in nothing else count as repeats.
  std::string out;
  for (const ExtractedValue& v : record.values) {
    fmt::format_to(std::back_inserter(out), "{}:{}|{}|{}:{}|{}:{}|{}|{};", v.field.size(), v.field,
                   static_cast<int>(v.kind), v.text.size(), v.text, v.currency.size(), v.currency, v.yes ? 1 : 0,
                   v.number);
  }
  return out;
}

// A Latin letter, or any alphabetic character from U+00AA on.
bool holds_a_letter(std::string_view text) {
  // next moves the position forward as it decodes. Text that fails to decode ends the scan with
  // false, unless a letter came before the bad bytes.
  std::size_t at = 0;
  while (at < text.size()) {
    const auto c = core::utf8::next(text, at);
    if (!c) return false;
    if ((*c >= 'A' && *c <= 'Z') || (*c >= 'a' && *c <= 'z')) return true;
    if (*c >= 0xAA && core::utf8::is_alphabetic(*c)) return true;
  }
  return false;
}

// Returns a pointer into the record, valid while the record's values stay unchanged, or null when
// the field was not extracted. If a name occurs twice, the first value is used.
const ExtractedValue* value_named(const seams::ExtractedRecord& record, std::string_view name) {
  const auto found = std::ranges::find(record.values, name, &ExtractedValue::field);
  return found == record.values.end() ? nullptr : &*found;
}

bool contains(std::span<const std::string> names, std::string_view name) {
  return std::ranges::find(names, name) != names.end();
}

// The record's title: its first value when that is the first field's text and reads as a name; a listing's
// placeholder gives way to the first later text that is a name.
const ExtractedValue* record_title(const SiteCollectionSpec& spec, const seams::ExtractedRecord& record) {
  // front() needs a non-empty record and a non-empty field list; read_row checks both before it
  // calls this.
  const ExtractedValue& first = record.values.front();
  if (first.field != spec.fields.front().name || first.kind != ExtractedValueKind::Text) return nullptr;
  // The replacement title is taken from a later value without removing it there, so the same text
  // also fills the cell of its own field. With no usable later text the record has no title and
  // read_row refuses it.
  if (is_generic_title(first.text)) {
    if (record.values.size() == 1) return nullptr;
    const auto later = std::ranges::find_if(record.values.begin() + 1, record.values.end(), [](const auto& v) {
      return v.kind == ExtractedValueKind::Text && !is_ranking_phrase(v.text) && holds_a_letter(v.text);
    });
    return later == record.values.end() ? nullptr : &*later;
  }
  return is_ranking_phrase(first.text) ? nullptr : &first;
}

// One accepted record. The cells follow the order of spec.fields from the second field on, so they
// line up with the sheet's criteria.
struct Row {
  core::work::WorkSubject subject;
  std::vector<WorkCell> cells;
};

// Builds one row or refuses the record. Sources listed before a refusal stay in the list, so the
// caller has to roll them back.
std::expected<Row, WorkRefusal> read_row(const SiteCollectionSpec& spec, const seams::ExtractedRecord& record,
                                         bool excluded, CitedSources& sources) {
  if (record.values.empty() || spec.fields.empty()) return Refusal(WorkRefusal::Invalid);
  // A value for a field outside the spec refuses the record rather than being ignored, since no
  // column could hold it.
  for (const ExtractedValue& v : record.values) {
    if (std::ranges::find(spec.fields, v.field, &SchemaField::name) == spec.fields.end()) {
      return Refusal(WorkRefusal::Invalid);
    }
  }
  const ExtractedValue* title = record_title(spec, record);
  if (!title) return Refusal(WorkRefusal::Invalid);
  // The sheet keeps no citation for a subject's name, but a title that cites what the result does not hold is as
  // broken as any cell.
  if (const auto cited = sources.resolve(title->citations); !cited) return Refusal(cited.error());
  Row row;
  row.subject.name = title->text;
  // An unsuitable picture is skipped and does not refuse the row: this covers excluded records, a
  // fourth picture, an address that fails the link check and an address already taken.
  const auto add_picture = [&](const std::string& address) {
    auto& pictures = row.subject.image_candidates;
    if (excluded || pictures.size() >= kMaxRowPictures) return;
    if (!core::work::check_work_url_text(address) || contains(pictures, address)) return;
    pictures.push_back(address);
  };
  // Field 0 is the title and lives in the subject's name, so cells start at field 1. The criteria
  // are built from the same start index; changing one without the other would shift the columns.
  for (std::size_t i = 1; i < spec.fields.size(); ++i) {
    const SchemaField& field = spec.fields[i];
    const ExtractedValue* value = value_named(record, field.name);
    // The added image field feeds the subject's pictures and gets no cell. A missing value or one
    // of another kind is passed over here, even if the field is required.
    if (spec.image_added && field.name == kAddedImageFieldName) {
      if (value && value->kind == ExtractedValueKind::ImageUrl) add_picture(value->text);
      continue;
    }
    // An absent optional field still takes up a cell, marked unknown; without it the later cells
    // would move one column to the left.
    if (!value) {
      if (field.required) return Refusal(WorkRefusal::Invalid);
      WorkCell unknown;
      unknown.value = core::work::WorkUnknownValue{};
      row.cells.push_back(std::move(unknown));
      continue;
    }
    // This check also makes the std::get in the Money case valid, because Money is what
    // kind_of_field returns for a MoneyKind field alone.
    if (value->kind != kind_of_field(field)) return Refusal(WorkRefusal::Invalid);
    auto evidence = sources.resolve(value->citations);
    if (!evidence) return Refusal(evidence.error());
    WorkCell cell;
    // Text is the starting value, which Text, Url and ImageUrl cells keep. Money, Boolean and
    // Unsigned replace it below.
    cell.value = core::work::WorkTextValue{value->text};
    cell.evidence = std::move(*evidence);
    switch (value->kind) {
      case ExtractedValueKind::Text:
        break;
      case ExtractedValueKind::Url:
        // A link that is no public https address would fail the whole sheet; the cell keeps the address.
        if (spec.url_field == field.name && core::work::check_work_url_text(value->text)) {
          row.subject.homepage = value->text;
        }
        break;
      case ExtractedValueKind::ImageUrl:
        if (contains(spec.image_fields, field.name)) add_picture(value->text);
        break;
      case ExtractedValueKind::Money: {
        const auto& permitted = std::get<agentic::observation::MoneyKind>(field.kind).permitted_currencies;
        if (!contains(permitted, value->currency)) return Refusal(WorkRefusal::Invalid);
        cell.value =
            core::work::WorkMoneyValue{.amount = value->text, .currency = value->currency, .observed_at = std::nullopt};
        break;
      }
      case ExtractedValueKind::Boolean:
        cell.value = core::work::WorkPresenceValue{value->yes};
        break;
      case ExtractedValueKind::Unsigned:
        cell.value = core::work::WorkTextValue{std::to_string(value->number)};
        break;
      case ExtractedValueKind::Other:
        return Refusal(WorkRefusal::Invalid);
    }
    row.cells.push_back(std::move(cell));
  }
  return row;
}

WorkRefusal refusal_of(const core::work::WorkObjectVerdict& verdict) { return verdict.check.refusal(); }

}  // namespace

// Maps citations of the extraction's sources to positions in the shorter list of sources in use,
// adding a source when it is first cited. With five sources and nothing listed yet, citations 3,
// 1, 3 list sources 3 and 1 and return positions 0, 1. On refusal the list is put back as it was
// before the call.
std::expected<std::vector<std::uint16_t>, WorkRefusal> CitedSources::resolve(std::span<const std::uint16_t> citations) {
  // Entries hold the listed position plus one, so 0 can mean not listed yet.
  if (position_of_.size() != all_.size()) position_of_.assign(all_.size(), 0);
  const std::size_t before = listed_.size();
  std::vector<std::uint16_t> positions;
  positions.reserve(citations.size());
  for (const std::uint16_t citation : citations) {
    // A full list refuses new sources only; a citation of a source already listed still resolves.
    // An index beyond the extraction's sources is Invalid, a full list is Capacity, and
    // collect_site_records treats the two differently.
    if (citation >= all_.size() || (position_of_[citation] == 0 && listed_.size() == kMaxCitedSources)) {
      roll_back(before);
      return Refusal(citation >= all_.size() ? WorkRefusal::Invalid : WorkRefusal::Capacity);
    }
    if (position_of_[citation] == 0) {
      listed_.push_back(all_[citation]);
      listed_from_.push_back(citation);
      position_of_[citation] = static_cast<std::uint16_t>(listed_.size());
    }
    const auto position = static_cast<std::uint16_t>(position_of_[citation] - 1);
    if (std::ranges::find(positions, position) == positions.end()) positions.push_back(position);
  }
  return positions;
}

// Removes the newest entries until size remain, so positions given out below size stay valid. The
// mark must go back to 0, or a later citation of the source would resolve to a position that no
// longer exists.
void CitedSources::roll_back(std::size_t size) {
  while (listed_.size() > size) {
    position_of_[listed_from_.back()] = 0;
    listed_from_.pop_back();
    listed_.pop_back();
  }
}

// Builds the sheet from the single records output. A refused record is left out, and its reason is
// returned only if no row survives.
std::expected<CollectedSiteRecords, WorkRefusal> collect_site_records(const SiteCollectionSpec& spec,
                                                                      const core::ids::ProfileId& profile,
                                                                      std::string_view source,
                                                                      const seams::ExtractionResult& extraction,
                                                                      std::span<const RecordMediaItem> record_media,
                                                                      std::span<const std::uint16_t> excluded) {
  if (extraction.profile != profile || extraction.outputs.size() != 1) return Refusal(WorkRefusal::Invalid);
  const seams::ExtractedOutput& output = extraction.outputs.front();
  if (output.name != kRecordsFieldName || output.kind != seams::ExtractedOutputKind::Records) {
    return Refusal(WorkRefusal::Invalid);
  }
  if (output.records.empty()) return Refusal(WorkRefusal::Unavailable);

  CitedSources sources(extraction.sources);
  core::work::WorkComparisonMatrixData sheet;
  std::optional<WorkRefusal> first_rejection;
  std::unordered_set<std::string> seen;
  // The limit counts records read, not rows kept. With a limit of 5 and 8 records, one repeat
  // among the first five leaves at most 4 rows; the sixth record is not read to fill the gap.
  const std::size_t read = std::min<std::size_t>(output.records.size(), spec.limit);
  for (std::size_t index = 0; index < read; ++index) {
    const seams::ExtractedRecord& record = output.records[index];
    if (!seen.insert(serialized(record)).second) continue;
    // The index in the extraction's output, not the row's place in the sheet, is what the excluded
    // list and record_media refer to. It must therefore be taken before any row is dropped.
    const auto number = static_cast<std::uint16_t>(index);
    const bool is_excluded = std::ranges::find(excluded, number) != excluded.end();
    const std::size_t cited_before = sources.size();
    auto row = read_row(spec, record, is_excluded, sources);
    if (!row) {
      // resolve undoes only its own failed call. Sources listed by earlier cells of this row would
      // otherwise stay without a row that cites them.
      sources.roll_back(cited_before);
      if (!first_rejection) first_rejection = row.error();
      // Once the source list is full, reading stops, and the rows already built are kept.
      if (row.error() == WorkRefusal::Capacity) break;
      continue;
    }
    const auto media = std::ranges::find(record_media, number, &RecordMediaItem::record);
    if (media != record_media.end()) row->subject.record_media = media->media;
    sheet.subjects.push_back(std::move(row->subject));
    sheet.cells.push_back(std::move(row->cells));
  }
  if (sheet.subjects.empty()) return Refusal(first_rejection.value_or(WorkRefusal::Unavailable));

  // Any shortfall against the limit gets the partial note, whether records were few, repeated or
  // refused. With 4 rows and a limit of 5, the note is given the numbers 4 and 5.
  if (sheet.subjects.size() < spec.limit) {
    sheet.notes.push_back(fmt::format(fmt::runtime(kPartialCoverageNote), sheet.subjects.size(), spec.limit));
  } else {
    sheet.notes.emplace_back(kCompleteCoverageNote);
  }
  const bool any_unknown = std::ranges::any_of(sheet.cells, [](const std::vector<WorkCell>& cells) {
    return std::ranges::any_of(
        cells, [](const WorkCell& c) { return std::holds_alternative<core::work::WorkUnknownValue>(c.value); });
  });
  if (any_unknown) sheet.notes.emplace_back(kUnknownCellsNote);
  sheet.criteria = collection_columns(spec.fields, 1, spec.image_added);

  CollectedSiteRecords collected{std::string(source), spec.name, sources.take(), std::move(sheet)};
  const auto verdict = core::work::validate_work_object_fields(core::work::WorkArtifactDataV1(collected.sheet),
                                                               collected.sources.size(), false);
  if (!verdict.check) return Refusal(refusal_of(verdict));
  return collected;
}

// Pairs each output with the step source it reports on. Unlike the record path, one bad output or
// citation refuses everything, and an extraction without outputs gives an empty result.
std::expected<CollectedSiteFindings, WorkRefusal> collect_site_findings(const core::ids::ProfileId& profile,
                                                                        std::span<const std::string> step_sources,
                                                                        const seams::ExtractionResult& extraction) {
  if (extraction.profile != profile) return Refusal(WorkRefusal::ProfileUnavailable);
  CollectedSiteFindings collected;
  // One list serves all outputs, so a source cited by two steps is stored once and has the same
  // position in both.
  CitedSources sources(extraction.sources);
  for (const seams::ExtractedOutput& output : extraction.outputs) {
    // The number in the output's name is the index into step_sources: with three sources, output_0
    // to output_2 are accepted and output_3 is Invalid.
    std::optional<std::size_t> entry;
    for (std::size_t i = 0; i < step_sources.size() && !entry; ++i) {
      if (output.name == fmt::format("output_{}", i)) entry = i;
    }
    if (!entry) return Refusal(WorkRefusal::Invalid);
    if (output.kind != seams::ExtractedOutputKind::Text && output.kind != seams::ExtractedOutputKind::List) {
      return Refusal(WorkRefusal::Invalid);
    }
    if (output.kind == seams::ExtractedOutputKind::Text && output.items.size() != 1) {
      return Refusal(WorkRefusal::Invalid);
    }
    if (output.items.empty()) return Refusal(WorkRefusal::Unavailable);
    core::work::WorkFindingsData findings;
    for (const ExtractedValue& item : output.items) {
      auto evidence = sources.resolve(item.citations);
      if (!evidence) return Refusal(evidence.error());
      core::work::WorkFinding finding;
      finding.claim = item.text;
      finding.evidence = std::move(*evidence);
      findings.items.push_back(std::move(finding));
    }
    collected.records.push_back({step_sources[*entry], std::move(findings)});
  }
  collected.sources = sources.take();
  // Validation waits until every output is resolved, because it needs the final number of sources.
  for (const auto& record : collected.records) {
    const auto verdict = core::work::validate_work_object_fields(
        core::work::WorkArtifactDataV1(std::get<core::work::WorkFindingsData>(record.data)), collected.sources.size(),
        false);
    if (!verdict.check) return Refusal(refusal_of(verdict));
  }
  return collected;
}

}  // namespace nomvel::work_composition::open_objective
