/*
 * Turns a model's answer to an extraction schema into an ExtractionResult whose values point into
 * one shared citation list. extract_from_read checks that schema and read agree, finds and repairs
 * the JSON object, parses it and hands the fields to run_extraction, whose citations and budget it
 * then totals. The result digest ties values, sources and picture requests to one answer.
 * request_record_media chooses pictures for rows; claim_record_media later arms those requests
 * when the ledger, observation and page conditions hold. admit_extraction puts a request check in
 * front of extract_from_read, and collect_extraction_sources takes a finished result apart into
 * distinct sources and indices.
 */
#include "nomvel/agentic/observation/semantic_extract_result.hpp"

#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>
#include <utility>

#include "digest_writer.hpp"
#include "nomvel/agentic/observation/digest_tags.hpp"
#include "nomvel/agentic/observation/semantic_extract_repair.hpp"
#include "nomvel/agentic/wires/extracted_values.hpp"
#include "nomvel/core/utf8.hpp"
#include "nomvel/json/json.hpp"

namespace nomvel::agentic::observation {

namespace {

// The view borrows the digest's bytes, so the digest must outlive it.
std::string_view bytes_of(const ActionDigest& digest) {
  return {reinterpret_cast<const char*>(digest.data()), digest.size()};
}

// Reads one JSON value and keeps nothing: an attempt that fails costs no allocation, however deep it nests.
struct ValueCheck {
  using json = nlohmann::json;
  bool null() { return true; }
  bool boolean(bool) { return true; }
  bool number_integer(json::number_integer_t) { return true; }
  bool number_unsigned(json::number_unsigned_t) { return true; }
  bool number_float(json::number_float_t, const json::string_t&) { return true; }
  bool string(json::string_t&) { return true; }
  bool binary(json::binary_t&) { return true; }
  bool start_object(std::size_t) { return true; }
  bool key(json::string_t&) { return true; }
  bool end_object() { return true; }
  bool start_array(std::size_t) { return true; }
  bool end_array() { return true; }
  // Returning false makes sax_parse report failure rather than throw, which lets answer_object try
  // the next brace.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }
};

// One JSON value from the start of the text; whatever follows it is the model's prose and is not read.
template <typename Sax>
bool parse_prefix(std::string_view text, Sax& sax) {
  // The last argument turns off the check for end of input, so `{"v":1} done` succeeds after the
  // closing brace.
  return nlohmann::json::sax_parse(text.begin(), text.end(), &sax, nlohmann::json::input_format_t::json, false);
}

// The whole answer when it is one object; else the first object that starts at a "{", for an answer that wraps
// its object in prose.
std::optional<nlohmann::json> answer_object(std::string_view answer) {
  // With exceptions off, a failed parse gives a discarded value, and is_object is false for it. An
  // answer such as `[{"v":1}]` parses but is no object, so it goes on to the scan and yields its
  // inner object.
  nlohmann::json whole = nlohmann::json::parse(answer.begin(), answer.end(), nullptr, false);
  if (whole.is_object()) return whole;
  // The scan reads JSON from a brace onward and leaves the prose around it unread, so the encoding
  // of the whole text is checked here first.
  if (!core::utf8::is_valid(answer)) return std::nullopt;
  std::size_t attempts = 0;
  // In `use {x} or {"v":1}` the first attempt fails at `{x}` and the second succeeds. After a
  // failure the search resumes one character on, so a brace nested in broken text is tried too.
  // The cap limits how often a long answer full of braces is reread, and a failed attempt counts
  // toward it through the loop's own step.
  for (std::size_t pos = answer.find('{'); pos != std::string_view::npos && attempts < kMaxAnswerObjectAttempts;
       pos = answer.find('{', pos + 1), ++attempts) {
    ValueCheck check;
    if (!parse_prefix(answer.substr(pos), check)) continue;
    // A value that starts at "{" and reads is an object.
    nlohmann::json value;
    // Second read of the same text, this time building the value; it is reached only after
    // ValueCheck has accepted the text.
    nlohmann::detail::json_sax_dom_parser<nlohmann::json> dom(value, false);
    if (parse_prefix(answer.substr(pos), dom) && value.is_object()) return value;
  }
  return std::nullopt;
}

bool lists_ref(std::span<const std::uint16_t> refs, std::uint16_t ref) {
  return std::find(refs.begin(), refs.end(), ref) != refs.end();
}

bool is_pictured_unit(const RecordUnit& unit) {
  return unit.source_tag && unit.source_tag->kind == kPicturedReadSourceKind;
}

// A loaded picture (2) beats a row of kind Record (1), which beats a picture that is not loaded
// (0). The kind is tested first, so a Record row ranks 1 whether it is loaded or not.
std::uint8_t record_box_rank(const RecordUnit& unit) {
  if (unit.row.kind == MediaKind::Record) return 1;
  return unit.row.loaded ? 2 : 0;
}

// Returns a reference for the caller to increment. Kinds without a counter of their own fall to
// other_fragments, so a fragment is counted exactly once by kind.
std::uint64_t& kind_counter(RecordGroupStats& stats, FragmentKind kind) {
  if (kind == FragmentKind::Name) return stats.name_fragments;
  if (kind == FragmentKind::Text) return stats.text_fragments;
  if (kind == FragmentKind::MediaSource) return stats.media_fragments;
  return stats.other_fragments;
}

// Works like kind_counter, with other_role_fragments taking the roles not named here.
std::uint64_t& role_counter(RecordGroupStats& stats, SemanticRole role) {
  if (role == SemanticRole::Heading) return stats.heading_fragments;
  if (role == SemanticRole::Link) return stats.link_fragments;
  if (role == SemanticRole::Paragraph) return stats.paragraph_fragments;
  if (role == SemanticRole::Document) return stats.document_fragments;
  if (role == SemanticRole::ListItem) return stats.list_item_fragments;
  if (role == SemanticRole::Image) return stats.image_fragments;
  return stats.other_role_fragments;
}

// The row's record group as the statistics and the picture choice see it: the first value's citations and the
// other name, text and link fragments of their records.
std::vector<std::uint16_t> row_record_group(const ExtractedValue& first, std::span<const ReadFragment> citations,
                                            const BoundedRead& read) {
  std::vector<std::uint16_t> cited;
  // Sources are a run of positions in the shared list: start 4 with count 2 reads citations 4 and
  // 5. The second bound keeps the loop inside the list.
  for (std::size_t c = first.sources.start; c < first.sources.start + first.sources.count && c < citations.size();
       ++c) {
    cited.push_back(citations[c].ref);
  }
  return expand_record_citations(read.fragments, cited);
}

// Adds one row's figures to the running statistics. Kind and role are counted once per fragment
// found, while the pair counters grow per unit and fragment: two units with the same source as
// three fragments add 6 to source_pairs.
void count_record_group(RecordGroupStats& stats, std::span<const std::uint16_t> group, const BoundedRead& read) {
  std::vector<const ReadFragment*> fragments;
  for (const std::uint16_t ref : group) {
    if (const ReadFragment* fragment = fragment_by_ref(read, ref)) {
      ++kind_counter(stats, fragment->kind);
      ++role_counter(stats, fragment->role);
      fragments.push_back(fragment);
    }
  }
  for (const RecordUnit& unit : read.record_units) {
    for (const ReadFragment* fragment : fragments) {
      if (!same_extraction_source(unit.source, *fragment)) continue;
      ++stats.source_pairs;
      if (fragment->role == SemanticRole::Image && fragment->runtime_key == unit.anchor_key) {
        ++stats.anchor_image_fragments;
      }
      // related_refs is matched against node_ref, not against the ref by which the group names the
      // fragment.
      if (lists_ref(unit.row.related_refs, fragment->node_ref)) ++stats.related_pairs;
    }
  }
  ++stats.rows_examined;
  // Counts the group's refs as listed, including those for which the read has no fragment.
  stats.group_fragments += group.size();
}

const SchemaField* nested_field(const RowsKind& rows, std::string_view name) {
  const auto it = std::find_if(rows.fields.begin(), rows.fields.end(),
                               [&](const SchemaField& field) { return field.name == name; });
  return it == rows.fields.end() ? nullptr : &*it;
}

// Adds at most one picture request per row and feeds record_stats on the way. Both result_digest
// and record_stats must be set before the call, because the digest goes into each request's
// identity and the statistics are only added to.
void request_record_media(ExtractionResult& result, const ExtractionSchema& schema, const BoundedRead& read) {
  std::uint16_t row_index = 0;
  for (const ExtractedValue& value : result.values) {
    const auto* rows = std::get_if<ExtractedRows>(&value.payload);
    if (!rows) continue;
    const SchemaField* field = nullptr;
    for (const SchemaField& top : schema.fields) {
      if (top.name == value.name) field = &top;
    }
    const RowsKind* kind = field ? std::get_if<RowsKind>(&field->kind) : nullptr;
    for (const std::vector<ExtractedValue>& row : rows->rows) {
      // The index runs on across the rows fields: after a field with three rows, the next field
      // starts at 3. It advances before the checks below, so a skipped row still uses up its
      // number, and it stops at UINT16_MAX instead of wrapping.
      const std::uint16_t index = row_index;
      if (row_index < UINT16_MAX) ++row_index;
      // Once the request list is full, later rows are numbered but neither counted nor given a
      // picture.
      if (result.record_media.size() >= kMaxRecordMediaRequests || row.empty() || !kind) continue;
      const SchemaField* first = nested_field(*kind, row.front().name);
      // run_extraction returns values in schema order, so front() is the row's earliest admitted
      // field. Its citations stand for the record, and only a text field is accepted in that part.
      if (!first || !std::holds_alternative<TextKind>(first->kind)) continue;
      const std::vector<std::uint16_t> group = row_record_group(row.front(), result.citations, read);
      count_record_group(result.record_stats, group, read);
      RecordUnitChoice start;
      std::size_t start_index = 0;
      // Finds the first pictured unit that the group touches. It seeds the choice below, so the
      // units before it need no second look.
      for (; start_index < read.record_units.size(); ++start_index) {
        const RecordUnit& unit = read.record_units[start_index];
        if (!is_pictured_unit(unit)) continue;
        if (const ReadFragment* fragment = first_record_unit(group, read, unit)) {
          start = {&unit, fragment};
          break;
        }
      }
      if (!start.unit) continue;
      // start_index is below the size here, because the loop ended on a hit; the subspan is at
      // worst empty. With a seed that has a unit, the chosen unit cannot be null.
      const RecordUnitChoice chosen =
          select_record_box(std::span(read.record_units).subspan(start_index + 1), group, read, start);
      const RecordUnit& unit = *chosen.unit;
      RecordMediaRequest request{
          .state = kRecordMediaRequested,
          .unit = unit,
          .row_index = index,
          .frame_invocation = unit.source.frame_invocation,
          .frame_generation = unit.source.frame_generation,
          .anchor_key = unit.anchor_key,
          .fragment_node_key = chosen.fragment->runtime_key,
          .completion = std::make_shared<RecordCaptureCompletion>(),
          .completion_seen = std::make_shared<RecordCaptureCompletion>(),
          .identity = {},
          .capture = std::nullopt,
      };
      // Computed after the initializer because it hashes the row index and the keys just stored in
      // the request.
      request.identity = record_media_identity(result.result_digest, index, request.frame_invocation,
                                               request.frame_generation, request.anchor_key, request.fragment_node_key);
      result.record_media.push_back(std::move(request));
    }
  }
}

}  // namespace

// Covers the answer exactly as received, before repair, so answers differing only in whitespace
// hash different input. The answer is the part of variable length, and its size is written ahead
// of its bytes.
ActionDigest extraction_result_digest(std::uint64_t schema_id, const ActionDigest& read_digest, bool private_permitted,
                                      std::string_view answer) {
  return digest_of([&](DigestWriter& writer) {
    writer.domain_tag(kExtractionResultDigestTag);
    writer.u64(schema_id);
    writer.raw(bytes_of(read_digest));
    writer.u8(private_permitted ? 1 : 0);
    writer.u64(answer.size());
    writer.raw(answer);
  });
}

// Ties a picture request to one result, row, frame generation and pair of nodes. The order and
// width of the writes are part of the identity: changing either changes the identity computed for
// the same request.
ActionDigest record_media_identity(const ActionDigest& result_digest, std::uint16_t row_index,
                                   std::uint64_t frame_invocation, std::uint64_t frame_generation,
                                   std::uint64_t anchor_key, std::uint64_t fragment_node_key) {
  return digest_of([&](DigestWriter& writer) {
    writer.raw(kRecordMediaDigestTag);
    writer.raw(bytes_of(result_digest));
    writer.u16(row_index);
    writer.u64(frame_invocation);
    writer.u64(frame_generation);
    writer.u64(anchor_key);
    writer.u64(fragment_node_key);
  });
}

// Fills the figures that hold for the whole read; the per-row counters start at zero and grow in
// count_record_group.
RecordGroupStats start_record_group_stats(const BoundedRead& read) {
  RecordGroupStats stats{};
  stats.images = read.images;
  stats.large_images = read.large_images;
  stats.record_units = read.record_units.size();
  stats.full_record_units = static_cast<std::uint64_t>(
      std::count_if(read.record_units.begin(), read.record_units.end(),
                    [](const RecordUnit& unit) { return unit.row.related_refs.size() == 8; }));
  return stats;
}

// The order of group decides which fragment is returned, not the order of related_refs. A fragment
// must share the unit's source and also be listed by its node ref. Null tells the callers that the
// unit does not belong to this row.
const ReadFragment* first_record_unit(std::span<const std::uint16_t> group, const BoundedRead& read,
                                      const RecordUnit& unit) {
  for (const std::uint16_t ref : group) {
    const ReadFragment* fragment = fragment_by_ref(read, ref);
    if (fragment && same_extraction_source(unit.source, *fragment) &&
        lists_ref(unit.row.related_refs, fragment->node_ref)) {
      return fragment;
    }
  }
  return nullptr;
}

// Keeps the best unit while walking the span once. From a start of rank 0 and area 900, a unit of
// rank 2 and area 100 wins on rank, and a later one of rank 2 and area 100 replaces it. The choice
// points into units, which must outlive it.
RecordUnitChoice select_record_box(std::span<const RecordUnit> units, std::span<const std::uint16_t> group,
                                   const BoundedRead& read, RecordUnitChoice start) {
  RecordUnitChoice best = start;
  for (const RecordUnit& unit : units) {
    if (!is_pictured_unit(unit)) continue;
    const ReadFragment* fragment = first_record_unit(group, read, unit);
    if (!fragment) continue;
    const std::uint8_t rank = record_box_rank(unit);
    const std::uint8_t best_rank = best.unit ? record_box_rank(*best.unit) : 0;
    // On equal rank the larger picture, and on a full tie the later unit.
    if (!best.unit || rank > best_rank || (rank == best_rank && unit.anchor_area >= best.unit->anchor_area)) {
      best = {&unit, fragment};
    }
  }
  return best;
}

// The checks run from cheap to costly, and the first failure names the refusal. Nothing is
// returned in part: a result exists only when the last check has passed.
std::expected<ExtractionResult, ExtractionRefusal> extract_from_read(const ExtractionSchema& schema,
                                                                     const BoundedRead& read, bool private_permitted,
                                                                     std::string_view answer) {
  if (schema.role_mask != read.role_mask || schema_read_flags(schema) != read.fragment_flags) {
    return std::unexpected(ExtractionRefusal::SchemaMismatch);
  }
  // An answer of exactly the limit passes. The test stands before hashing and parsing so that an
  // oversized answer costs neither.
  if (answer.size() > kMaxExtractionAnswerBytes) return std::unexpected(ExtractionRefusal::InputLimit);
  const ActionDigest result_digest = extraction_result_digest(schema.schema_id, read.digest, private_permitted, answer);

  const auto object = answer_object(answer);
  if (!object) return std::unexpected(ExtractionRefusal::Malformed);
  const auto repaired = repair_extraction_answer(*object, schema, schema.schema_id);
  if (!repaired) return std::unexpected(ExtractionRefusal::Malformed);
  // A repeated field within a row ends the extraction, unlike dropped entries, which are merely
  // counted as omitted below.
  if (repaired->counters.row_field_repeated) return std::unexpected(ExtractionRefusal::DuplicateField);
  // The repaired value is written out and read back through the typed reader, so the wire types
  // decide what is well formed.
  auto raw = json::read<wires::RawExtraction>(repaired->answer.dump(), json::work_conventions);
  if (!raw) return std::unexpected(ExtractionRefusal::Malformed);
  if (raw->v != 1) return std::unexpected(ExtractionRefusal::VersionMismatch);
  if (raw->schema != schema.schema_id) return std::unexpected(ExtractionRefusal::SchemaMismatch);
  if (raw->fields.size() > kMaxSchemaFields) return std::unexpected(ExtractionRefusal::FieldLimit);

  ExtractionResult result;
  ExtractionBudget budget{};
  // The budget carries the digest down to the source resolver; value_sources_in_result later
  // compares a value's digest with the result's.
  budget.result_digest = result_digest;
  // Starting from the entries the repair dropped makes the final omitted count cover both repair
  // and admission.
  budget.omitted = repaired->counters.dropped_entries;
  auto values =
      run_extraction(schema.fields, std::move(raw->fields), read, private_permitted, result.citations, budget, false);
  if (!values) return std::unexpected(values.error());
  result.values = std::move(*values);
  result.result_digest = result_digest;
  result.record_stats = start_record_group_stats(read);
  request_record_media(result, schema, read);

  // Stands ahead of the narrowing casts: 65,535 citations pass, while 65,536 are refused instead
  // of becoming 0 in citation_count.
  if (result.values.size() > kMaxTopLevelValues || budget.value_count > UINT16_MAX ||
      result.citations.size() > UINT16_MAX || budget.private_sources > UINT16_MAX || budget.value_bytes > UINT32_MAX) {
    return std::unexpected(ExtractionRefusal::Invariant);
  }
  result.page_title = read.page_title;
  result.schema_id = schema.schema_id;
  result.source_tag = read.source_tag;
  result.invocation = read.invocation;
  result.generation = read.generation;
  result.value_bytes = static_cast<std::uint32_t>(budget.value_bytes);
  result.value_count = static_cast<std::uint16_t>(budget.value_count);
  result.citation_count = static_cast<std::uint16_t>(result.citations.size());
  result.private_sources = static_cast<std::uint16_t>(budget.private_sources);
  // Omissions are only informative, so they are capped rather than refused: 70,000 is reported as
  // 65,535.
  result.omitted = static_cast<std::uint16_t>(std::min<std::uint64_t>(budget.omitted, UINT16_MAX));
  result.top_level_values = static_cast<std::uint8_t>(result.values.size());
  result.read_digest = read.digest;
  result.schema_digest = agent_protocol::extraction_schema_digest(schema);
  result.read_counters = read.counters;
  result.read_flags = read.read_flags;
  return result;
}

agent_protocol::ExtractionEvidence extraction_evidence_of(const ExtractionSchema& schema, const BoundedRead& read) {
  agent_protocol::ExtractionEvidence evidence{};
  evidence.schema = schema.schema_id;
  // Takes fragment_flags, the field that extract_from_read compares with the schema;
  // read.read_flags goes into the result instead.
  evidence.read_flags = read.fragment_flags;
  evidence.evidence_digest = read.digest;
  evidence.observation_digest = read.ack.digest;
  return evidence;
}

std::expected<ExtractionResult, ExtractionRefusal> admit_extraction(
    const agent_protocol::ExtractionRequestIdentity& request, const ExtractionSchema& schema, const BoundedRead& read,
    bool private_permitted, std::string_view answer) {
  // The answer is not looked at until the request is known to match this schema and this read.
  if (!agent_protocol::extraction_matches_request(request, schema, extraction_evidence_of(schema, read))) {
    return std::unexpected(ExtractionRefusal::ReadNotDelivered);
  }
  return extract_from_read(schema, read, private_permitted, answer);
}

// Returns true when at least one slot was armed. Slots are reset before the checks, so a refused
// claim leaves no slot armed from an earlier one.
bool claim_record_media(std::span<RecordMediaRequest> slots, const RecordMediaClaim& claim,
                        const RecordMediaLedger& ledger, const SemanticObservation& observation,
                        const ObservationAck& ack) {
  for (RecordMediaRequest& slot : slots) {
    slot.state = kRecordMediaRequested;
    slot.capture.reset();
  }
  // A context without a known budget counts as 0 and is refused by the count test. With 5 wanted
  // and 2 calls remaining, count is at most 2.
  const std::uint64_t remaining = ledger.remaining_call_budget(claim.context_low, claim.context_high).value_or(0);
  const std::uint64_t count = std::min<std::uint64_t>({claim.wanted, kMaxRecordMediaRequests, remaining});
  // The order matters: extraction_page is tested before holds_observation receives what it points
  // to.
  if (!ledger.context_grant_active(claim.context_low, claim.context_high) ||
      !observation_ack_matches(ack, observation) || !ledger.open_and_idle() || !claim.extraction_page ||
      !ledger.holds_observation(ack, *claim.extraction_page) || count == 0) {
    return false;
  }
  // The deadline is compared with now first, so the difference is taken only when it is positive.
  if (!claim.record_media_allowed || !claim.current_page || !(*claim.current_page == *claim.extraction_page) ||
      claim.deadline <= claim.now || claim.deadline - claim.now > kMaxRecordCaptureAhead) {
    return false;
  }
  const RecordCaptureRequest capture{
      .page = claim.extraction_page,
      .deadline = claim.deadline,
      .observation = ack,
      .permits = std::make_shared<std::atomic<std::uint32_t>>(static_cast<std::uint32_t>(count)),
  };
  bool armed = false;
  for (RecordMediaRequest& slot : slots) {
    const ExtractionSource& source = slot.unit.source;
    // A slot from another frame, or from an observation other than the acknowledged one, stays
    // merely requested; the others are still armed.
    if (!source.frame || !(source.frame->key == capture.page->key) || source.observation_invocation != ack.invocation ||
        source.observation_generation != ack.generation) {
      continue;
    }
    slot.state = kRecordMediaArmed;
    slot.capture = capture;
    armed = true;
  }
  return armed;
}

// Gives nothing for sources that belong to another result or reach past the list. The span borrows
// the result's citations, and once collect_extraction_sources has cleared them a non-empty run no
// longer resolves.
std::optional<std::span<const ReadFragment>> value_sources_in_result(const ExtractionResult& result,
                                                                     const ValueSources& sources) {
  if (sources.result_digest != result.result_digest ||
      std::size_t{sources.start} + sources.count > result.citations.size()) {
    return std::nullopt;
  }
  return std::span(result.citations).subspan(sources.start, sources.count);
}

// Replaces repeated citations with indices into a list of distinct sources. Refs 7, 9, 7 give
// sources 7 and 9 with indices 0, 1, 0. Positions in source_indices match the old citation
// positions, so a value's start and count now select from that list.
std::expected<CollectedExtraction, ExtractionRefusal> collect_extraction_sources(ExtractionResult result) {
  CollectedExtraction collected;
  collected.source_indices.reserve(result.citations.size());
  for (const ReadFragment& citation : result.citations) {
    const auto it = std::find_if(collected.sources.begin(), collected.sources.end(),
                                 [&](const CollectedSource& source) { return source.ref == citation.ref; });
    // Taken before push_back, which may invalidate the iterator. For a new ref it equals the old
    // size, which is where the source then lands.
    const std::size_t index = static_cast<std::size_t>(it - collected.sources.begin());
    if (it == collected.sources.end()) {
      collected.sources.push_back(CollectedSource{.content = citation.content,
                                                  .kind = citation.kind,
                                                  .sensitivity = citation.sensitivity,
                                                  .role = citation.role,
                                                  .ref = citation.ref,
                                                  .frame = citation.source_frame.frame});
    }
    if (index > UINT16_MAX) return std::unexpected(ExtractionRefusal::Invariant);
    collected.source_indices.push_back(static_cast<std::uint16_t>(index));
  }
  result.citations.clear();
  collected.result = std::move(result);
  return collected;
}

}  // namespace nomvel::agentic::observation
