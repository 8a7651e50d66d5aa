/*
 * Holds the per-run state of block access and the rules for editing and merging blocks. A
 * request's admission decides whether the tools are offered and which canvas elements become
 * candidates. An edit first has its source keys turned into citation indexes, is then applied to a
 * copy of the record that was read, and can be merged with a newer record if the block changed
 * meanwhile. Editing and merging work on JSON and go back through the typed reader and the record
 * check before a result is returned. BlockContext guards each group of its state with a separate
 * mutex.
 */
#include "nomvel/app/work_lead/blocks.hpp"

#include <algorithm>
#include <array>
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <exception>
#include <set>
#include <span>
#include <tuple>
#include <utility>
#include <variant>

#include "nomvel/agentic/provider_transport/lead_request.hpp"
#include "nomvel/app/work_lead/objects.hpp"
#include "nomvel/app/work_lead/run.hpp"
#include "nomvel/core/resources.hpp"
#include "nomvel/core/work/artifact_json.hpp"
#include "nomvel/core/work/plan_objects.hpp"
#include "nomvel/core/work/sheet.hpp"

namespace nomvel::app::work_lead {

using nlohmann::json;

namespace {

constexpr std::array<std::string_view, 3> kDeterminers = {"this", "my", "the"};
constexpr std::array<std::string_view, 3> kBlockKindNames = {"checklist", "table", "calendar"};

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Maximal runs of ASCII letters, lower-cased; every other byte separates words.
std::vector<std::string> ascii_words(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  for (const char c : text) {
    if (is_ascii_letter(c)) {
      // Setting bit 0x20 lower-cases an ASCII letter: 'A' is 0x41 and becomes 0x61, while 'a'
      // stays as it is.
      word.push_back(static_cast<char>(c | 0x20));
    } else if (!word.empty()) {
      words.push_back(std::move(word));
      // A moved-from string has unspecified content, so it is cleared before the next word is
      // gathered.
      word.clear();
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

bool is_integer(const json& value) { return value.is_number_integer(); }

}  // namespace

// Needs a determiner directly followed by a kind, and one distinct kind overall. "Sort my table,
// then print the table" gives "table"; "my checklist and the calendar" gives none, and so does
// "the big table".
std::optional<std::string> requested_block_kind(std::string_view request) {
  const std::vector<std::string> words = ascii_words(request);
  std::set<std::string_view> kinds;
  // Written as i + 1 < size because size - 1 would wrap around for an empty request.
  for (std::size_t i = 0; i + 1 < words.size(); ++i) {
    if (std::ranges::find(kDeterminers, words[i]) == kDeterminers.end()) continue;
    const auto kind = std::ranges::find(kBlockKindNames, words[i + 1]);
    if (kind != kBlockKindNames.end()) kinds.insert(*kind);
  }
  if (kinds.size() != 1) return std::nullopt;
  return std::string(*kinds.begin());
}

void BlockContext::admit_requested_block_kind(CanvasBlockAdmission admission, std::string_view request) {
  const std::optional<std::string> kind = requested_block_kind(request);
  std::optional<std::string> requested;
  // The wording counts only when the candidate list is present but empty. If candidates are
  // listed, the admission is kept as given and no requested kind is stored.
  if (admission.candidates && admission.candidates->empty()) {
    admission.kind_referenced = admission.kind_referenced && kind.has_value();
    if (admission.kind_referenced) requested = kind;
  }
  {
    // Written at every request, so a kind named by an earlier request does not linger.
    const std::scoped_lock lock(kind_mutex_);
    requested_kind_ = std::move(requested);
  }
  // The kind lock was released at the end of its block, so the two mutexes are never held together
  // here.
  const std::scoped_lock lock(admission_mutex_);
  admission_ = std::move(admission);
}

bool BlockContext::block_tools_offered() const {
  const std::scoped_lock lock(admission_mutex_);
  // No candidate list means no tools. An empty list still offers them when a kind was referenced.
  return admission_.candidates && (!admission_.candidates->empty() || admission_.kind_referenced);
}

CanvasBlockAdmission BlockContext::admission() const {
  const std::scoped_lock lock(admission_mutex_);
  return admission_;
}

std::optional<std::string> BlockContext::requested_kind() const {
  const std::scoped_lock lock(kind_mutex_);
  return requested_kind_;
}

std::expected<void, std::string> BlockContext::record_private_block_input(std::string text) {
  const std::scoped_lock lock(inputs_mutex_);
  // Text already held succeeds at no cost, so reading the same block again uses no budget.
  if (std::ranges::find(private_inputs_, text) != private_inputs_.end()) return {};
  // The running total never passes the maximum, so the subtraction cannot wrap, whereas adding the
  // sizes first could. If the maximum were 100 with 70 used, 30 bytes would fit and 31 would be
  // refused.
  if (private_inputs_.size() >= kPrivateBlockInputsMax ||
      text.size() > kPrivateBlockInputBytesMax - private_input_bytes_) {
    return std::unexpected(std::string(kPrivateBlockBudgetFullText));
  }
  private_input_bytes_ += text.size();
  private_inputs_.push_back(std::move(text));
  return {};
}

std::vector<std::string> BlockContext::private_block_inputs_snapshot() const {
  const std::scoped_lock lock(inputs_mutex_);
  return private_inputs_;
}

void BlockContext::note_block_read(const core::resources::ResourceRecord& record, std::uint64_t offset,
                                   std::uint64_t count) {
  const std::scoped_lock lock(reads_mutex_);
  BlockReadRecord& read = reads_[record.id];
  // Row positions hold for one revision only, so rows noted under another are dropped before the
  // new ones are added.
  if (read.record.revision != record.revision) read.rows.clear();
  read.record = record;
  // Comparing the distance from the offset keeps the loop correct even where offset + count would
  // overflow.
  for (std::uint64_t row = offset; row - offset < count; ++row) read.rows.insert(row);
}

std::optional<BlockReadRecord> BlockContext::block_read(std::string_view id) const {
  const std::scoped_lock lock(reads_mutex_);
  const auto found = reads_.find(id);
  if (found == reads_.end()) return std::nullopt;
  return found->second;
}

void BlockContext::forget_block_read(std::string_view id) {
  const std::scoped_lock lock(reads_mutex_);
  // Looking up first makes forgetting an unknown id do nothing.
  if (const auto found = reads_.find(id); found != reads_.end()) reads_.erase(found);
}

void BlockContext::mark_edit_outcome_unknown(std::string id) {
  const std::scoped_lock lock(unknown_mutex_);
  unknown_outcomes_.insert(std::move(id));
}

bool BlockContext::edit_outcome_unknown(std::string_view id) const {
  const std::scoped_lock lock(unknown_mutex_);
  return unknown_outcomes_.contains(id);
}

std::optional<BlockShape> block_shape(const core::work::WorkArtifactDataV1& data) {
  namespace cw = core::work;
  if (const auto* list = std::get_if<cw::WorkListData>(&data); list && list->style == cw::WorkListStyleV1::Todo) {
    return BlockShape{"checklist", "items"};
  }
  if (std::get_if<cw::WorkSheetData>(&data) != nullptr) return BlockShape{"table", "rows"};
  if (const auto* plan = std::get_if<cw::WorkPlanData>(&data); plan && plan->calendar) {
    return BlockShape{"calendar", "steps"};
  }
  return std::nullopt;
}

std::optional<BlockShape> block_shape(const core::resources::ResourceRecord& record) {
  const auto* object = std::get_if<core::resources::content::Object>(&record.draft.content);
  if (object == nullptr) return std::nullopt;
  return block_shape(object->object.data);
}

std::expected<core::resources::ResourceRecord, std::string> check_available_block(
    const core::resources::ResourceRecord& record) {
  if (record.trashed || !block_shape(record)) return std::unexpected(std::string(kNotAnAvailableBlockText));
  return record;
}

// Stricter than the library's own ==, which calls 1 and 1.0 equal. Here an integer never equals a
// float, so swapping one for the other counts as a change.
bool block_json_equal(const json& a, const json& b) {
  if (a.is_number() && b.is_number()) {
    if (a.is_number_float() != b.is_number_float()) return false;
    if (a.is_number_float()) return a.get<double>() == b.get<double>();
    // Signed and unsigned integers of one value are the same integer.
    if (a.is_number_unsigned() && b.is_number_unsigned()) return a.get<std::uint64_t>() == b.get<std::uint64_t>();
    if (a.is_number_unsigned() || b.is_number_unsigned()) {
      const json& u = a.is_number_unsigned() ? a : b;
      const json& s = a.is_number_unsigned() ? b : a;
      // The sign is tested first because -1 cast to unsigned becomes the largest 64-bit value and
      // could match it.
      return s.get<std::int64_t>() >= 0 && static_cast<std::uint64_t>(s.get<std::int64_t>()) == u.get<std::uint64_t>();
    }
    return is_integer(a) && is_integer(b) && a.get<std::int64_t>() == b.get<std::int64_t>();
  }
  // Comes after the number cases, since signed and unsigned integers have different types even
  // when their values agree.
  if (a.type() != b.type()) return false;
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    // With equal sizes, finding each key of a in b is enough to prove that the key sets match.
    for (auto it = a.begin(); it != a.end(); ++it) {
      const auto other = b.find(it.key());
      if (other == b.end() || !block_json_equal(*it, *other)) return false;
    }
    return true;
  }
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!block_json_equal(a[i], b[i])) return false;
    }
    return true;
  }
  return a == b;
}

// Three-way merge: a value changed on one side wins, and one changed differently on both is a
// conflict. From base "A", proposed "B" and current "A" give "B", while proposed "B" and current
// "C" are refused. Objects and arrays are entered only when both sides changed them, so disjoint
// edits inside still combine.
std::expected<json, std::string> merge_json_values(const json& base, const json& proposed, const json& current) {
  if (block_json_equal(proposed, base)) return current;
  if (block_json_equal(current, base)) return proposed;
  if (block_json_equal(current, proposed)) return proposed;
  if (base.is_object() && proposed.is_object() && current.is_object()) {
    // The objects' keys are held in key order, so the union is walked in key order too.
    std::set<std::string> keys;
    for (const json* object : {&base, &proposed, &current}) {
      for (auto it = object->begin(); it != object->end(); ++it) keys.insert(it.key());
    }
    // A missing member is read as null, and a null result is left out below, so removing a key and
    // setting it to null merge alike. It must outlive the lambda, which returns a reference to it.
    const json null_value;
    const auto member = [&](const json& object, const std::string& key) -> const json& {
      const auto it = object.find(key);
      return it == object.end() ? null_value : *it;
    };
    json merged = json::object();
    for (const std::string& key : keys) {
      auto value = merge_json_values(member(base, key), member(proposed, key), member(current, key));
      if (!value) return value;
      if (!value->is_null()) merged[key] = std::move(*value);
    }
    return merged;
  }
  // Arrays merge by position, which makes sense only at equal lengths. From base [a, b], proposed
  // [x, b] and current [a, y] give [x, y]; a difference in length falls through to the conflict.
  if (base.is_array() && proposed.is_array() && current.is_array() && base.size() == proposed.size() &&
      base.size() == current.size()) {
    json merged = json::array();
    for (std::size_t i = 0; i < base.size(); ++i) {
      auto value = merge_json_values(base[i], proposed[i], current[i]);
      if (!value) return value;
      merged.push_back(std::move(*value));
    }
    return merged;
  }
  return std::unexpected(std::string(kMergeConflictText));
}

json clone_without_key(const json& value, std::string_view key) {
  json copy = value;
  if (copy.is_object()) copy.erase(std::string(key));
  return copy;
}

// The title if it is a string, otherwise the first cell if that is one. An empty result means the
// row cannot be recognised, and merge_concurrent_block_edit refuses such a base row.
std::string row_identity(const json& row) {
  if (!row.is_object()) return {};
  if (const auto title = row.find("title"); title != row.end() && title->is_string()) return title->get<std::string>();
  if (const auto cells = row.find("cells");
      cells != row.end() && cells->is_array() && !cells->empty() && cells->front().is_string()) {
    return cells->front().get<std::string>();
  }
  return {};
}

// ---- Edits and the merge ----

namespace {

namespace res = core::resources;
namespace lead = core::work::lead;

using RecordResult = std::expected<res::ResourceRecord, std::string>;

std::unexpected<std::string> refusal(std::string_view text) { return std::unexpected(std::string(text)); }

// Removed from a row whenever one of its values really changes, so the edited row no longer
// carries them.
constexpr std::array<std::string_view, 4> kProvenanceKeys = {"source", "record_source", "pick", "from"};
constexpr std::array<std::string_view, 4> kChecklistFields = {"title", "detail", "due", "done"};
constexpr std::array<std::string_view, 7> kCalendarFields = {"title", "detail", "date", "when",
                                                             "place", "cost",   "kind"};
constexpr std::array<std::string_view, 5> kChecklistAppendKeys = {"title", "detail", "due", "done", "source"};
constexpr std::array<std::string_view, 2> kTableAppendKeys = {"cells", "source"};
constexpr std::array<std::string_view, 8> kCalendarAppendKeys = {"title", "detail", "date", "when",
                                                                 "place", "cost",   "kind", "source"};

bool listed(std::span<const std::string_view> names, std::string_view name) {
  return std::ranges::find(names, name) != names.end();
}

// Tables get an empty list because apply_change addresses them by cell and column, not by field
// name.
std::span<const std::string_view> editable_fields(std::string_view kind) {
  if (kind == "checklist") return kChecklistFields;
  if (kind == "calendar") return kCalendarFields;
  return {};
}

// The last return serves calendars. Callers pass a kind taken from block_shape, so no fourth kind
// arrives here.
std::span<const std::string_view> appendable_keys(std::string_view kind) {
  if (kind == "checklist") return kChecklistAppendKeys;
  if (kind == "table") return kTableAppendKeys;
  return kCalendarAppendKeys;
}

// std::get throws if the content is not an object, so callers first establish that block_shape
// finds one.
const res::WorkObjectV1& object_of(const res::ResourceRecord& record) {
  return std::get<res::content::Object>(record.draft.content).object;
}

res::WorkObjectV1& object_of(res::ResourceRecord& record) {
  return std::get<res::content::Object>(record.draft.content).object;
}

// The object's data written as a JSON value; none when it cannot be written.
std::optional<json> block_json(const res::ResourceRecord& record) {
  const auto written = core::work::write_work_artifact_data(object_of(record).data);
  if (!written) return std::nullopt;
  json value = json::parse(*written, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  return value;
}

std::optional<core::work::WorkArtifactDataV1> read_block_json(const json& value) {
  auto data = core::work::read_artifact_data_tree(value.dump());
  if (!data) return std::nullopt;
  return std::move(*data);
}

// Text that does not parse gives a discarded value. It is neither object, string, boolean nor
// null, so the type checks of the callers turn it away.
json parse_value(const lead::BlockJsonValue& value) { return json::parse(value.json, nullptr, false); }

void drop_provenance(json& row) {
  for (const std::string_view key : kProvenanceKeys) row.erase(std::string(key));
}

// One change applied to its row, or the refusal.
std::expected<void, std::string> apply_change(std::string_view kind, json& rows, std::size_t columns,
                                              const lead::Change& change) {
  if (change.index >= rows.size()) return refusal(kRowOutOfRangeText);
  json& row = rows[change.index];
  if (!row.is_object()) return refusal(kInvalidBlockRowsText);
  const json value = parse_value(change.value);
  if (kind == "table") {
    if (change.field != "cell" || !value.is_string()) return refusal(kTableChangeText);
    if (!change.column || *change.column >= columns) return refusal(kColumnOutOfRangeText);
    // A row shorter than the columns does not occur in a valid sheet; its missing cell cannot be addressed.
    const auto cells = row.find("cells");
    if (cells == row.end() || !cells->is_array() || *change.column >= cells->size()) {
      return refusal(kColumnOutOfRangeText);
    }
    json& cell = (*cells)[*change.column];
    // Returning before drop_provenance lets a change that alters nothing keep the row's source.
    if (block_json_equal(cell, value)) return {};
    cell = value;
    drop_provenance(row);
    return {};
  }
  // A column makes sense for a table cell only, so giving one for another kind is refused along
  // with unknown fields.
  if (change.column || !listed(editable_fields(kind), change.field)) return refusal(kFieldNotEditableText);
  // A coarse test: null and strings pass for any editable field. The edited block is later read
  // back through the typed reader, which judges it as a whole.
  const bool type_ok = value.is_null() || value.is_string() || (change.field == "done" && value.is_boolean());
  if (!type_ok) return refusal(kWrongValueTypeText);
  const auto held = row.find(change.field);
  if (held != row.end() && block_json_equal(*held, value)) return {};
  // A row without "done" is not done: unticking it changes nothing.
  if (held == row.end() && change.field == "done" && value.is_boolean() && !value.get<bool>()) return {};
  row[change.field] = value;
  drop_provenance(row);
  return {};
}

}  // namespace

// Replaces each source key in the appended rows with an index into the citations of the returned
// record. With two citations held, a new source gets index 2, and a second row using it gets 2
// again. The rewritten rows and the returned record belong together, since the indexes count in
// that record's list. A refusal can leave earlier entries already rewritten.
RecordResult resolve_appended_sources(const res::ResourceRecord& read, WorkRunHandle& run,
                                      std::vector<lead::BlockJsonValue>& append) {
  res::ResourceRecord record = read;
  auto* object = std::get_if<res::content::Object>(&record.draft.content);
  if (object == nullptr) return refusal(kNotAnAvailableBlockText);
  std::vector<core::work::WorkEvidenceLink>& citations = object->object.evidence;
  for (lead::BlockJsonValue& entry : append) {
    json row = parse_value(entry);
    // Rows that are not objects are passed over here and refused by apply_block_changes.
    if (!row.is_object()) continue;
    const auto source = row.find("source");
    if (source == row.end()) continue;
    if (!source->is_string()) return refusal(kAppendSourceNotKeyText);
    const std::optional<RunSource> known = source_for_key(run, source->get<std::string>());
    if (!known) return refusal(kUnknownSourceKeyText);
    const core::work::WorkEvidenceLink link{known->read_id, known->item};
    auto at = std::ranges::find(citations, link);
    if (at == citations.end()) {
      // Checked only for a new link, so a source already cited still resolves when the list is
      // full.
      if (citations.size() >= kBlockCitationsMax) return refusal(kCitationTableFullText);
      citations.push_back(link);
      // push_back may move the elements, so the old iterator is replaced before the index is
      // computed.
      at = citations.end() - 1;
    }
    *source = static_cast<std::uint64_t>(at - citations.begin());
    entry.json = row.dump();
  }
  return record;
}

// Works on copies, so a refusal at any step leaves nothing half applied. Changes come before
// appends, and an index can therefore reach only rows that were there at the read: in a block of 4
// rows, index 4 is refused even if a row is appended in the same call.
RecordResult apply_block_changes(const res::ResourceRecord& record, const lead::ReviseArgs& args) {
  if (auto available = check_available_block(record); !available) return std::unexpected(available.error());
  const std::size_t edits = args.changes.size() + args.append.size();
  if (edits < 1 || edits > kBlockEditsMax) return refusal(kEditCountText);
  // Dereferenced without a test because check_available_block has already found a shape.
  const BlockShape shape = *block_shape(record);
  std::optional<json> block = block_json(record);
  if (!block) return refusal(kInvalidBlockText);
  const std::string rows_key(shape.rows_key);
  const auto rows_at = block->find(rows_key);
  if (rows_at == block->end() || !rows_at->is_array()) return refusal(kInvalidBlockRowsText);
  json& rows = *rows_at;
  // Stays 0 when the block has no columns list, in which case each table change is refused as out
  // of range.
  std::size_t columns = 0;
  if (const auto found = block->find("columns"); found != block->end() && found->is_array()) columns = found->size();

  std::set<std::tuple<std::string_view, std::uint64_t, std::optional<std::uint64_t>>> changed;
  for (const lead::Change& change : args.changes) {
    // The key includes the column, so columns 0 and 1 of one row may both change, while naming the
    // same title or cell twice is refused even if the values agree.
    if (!changed.emplace(change.field, change.index, change.column).second) return refusal(kFieldTwiceText);
    if (auto applied = apply_change(shape.kind, rows, columns, change); !applied) {
      return std::unexpected(std::move(applied.error()));
    }
  }
  const auto appendable = appendable_keys(shape.kind);
  for (const lead::BlockJsonValue& entry : args.append) {
    json row = parse_value(entry);
    if (!row.is_object()) return refusal(kAppendNotRowText);
    for (auto it = row.begin(); it != row.end(); ++it) {
      if (!listed(appendable, it.key())) return refusal(kAppendKeysText);
    }
    rows.push_back(std::move(row));
  }
  strip_media_keys(*block);
  auto data = read_block_json(*block);
  if (!data) return refusal(kChangesMismatchText);
  res::ResourceRecord proposed = record;
  object_of(proposed).data = std::move(*data);
  // Editing the data can break a rule of the record as a whole, so the full draft is checked once
  // more.
  if (!res::resource_record_is_valid(proposed.draft)) return refusal(kEditViolatesText);
  return proposed;
}

// Combines an edit made against base with a current record that has moved on. The first
// base.size() rows are paired by position, and rows beyond them count as added by one side. Each
// check before the merge protects that pairing or the citation indexes, so loosening one could put
// values into the wrong row.
RecordResult merge_concurrent_block_edit(const res::ResourceRecord& base, const res::ResourceRecord& proposed,
                                         const res::ResourceRecord& current) {
  if (auto available = check_available_block(base); !available) return std::unexpected(available.error());
  if (auto available = check_available_block(current); !available) return std::unexpected(available.error());
  const std::optional<BlockShape> proposed_shape = block_shape(proposed);
  if (!proposed_shape) return refusal(kInvalidProposedBlockText);

  const auto& base_citations = object_of(base).evidence;
  const auto& proposed_citations = object_of(proposed).evidence;
  // Rows refer to citations by index, so current must hold the same list as base and proposed may
  // only add at its end. From base [x, y], proposed [x, y, z] passes; [y, x] does not, because
  // index 0 would mean something else.
  if (object_of(current).evidence != base_citations || proposed_citations.size() < base_citations.size() ||
      !std::equal(base_citations.begin(), base_citations.end(), proposed_citations.begin())) {
    return refusal(kCitationsChangedText);
  }
  const BlockShape shape = *block_shape(base);
  if (*block_shape(current) != shape || *proposed_shape != shape) return refusal(kBlockKindChangedText);

  std::optional<json> o = block_json(base);
  if (!o) return refusal(kInvalidOriginalBlockText);
  std::optional<json> p = block_json(proposed);
  if (!p) return refusal(kInvalidProposedBlockText);
  std::optional<json> c = block_json(current);
  if (!c) return refusal(kInvalidCurrentBlockText);

  const json absent;
  const auto member = [&](const json& object, const std::string& key) -> const json& {
    const auto it = object.find(key);
    return it == object.end() ? absent : *it;
  };
  // Cells are merged by position, so a changed set of columns would put values under the wrong
  // one.
  if (!block_json_equal(member(*o, "columns"), member(*c, "columns"))) return refusal(kColumnsChangedText);

  const std::string rows_key(shape.rows_key);
  const json& base_rows = member(*o, rows_key);
  const json& proposed_rows = member(*p, rows_key);
  const json& current_rows = member(*c, rows_key);
  if (!base_rows.is_array()) return refusal(kInvalidOriginalRowsText);
  if (!proposed_rows.is_array()) return refusal(kInvalidProposedRowsText);
  if (!current_rows.is_array()) return refusal(kInvalidCurrentRowsText);
  const std::size_t n = base_rows.size();
  // Fewer rows than base means some were removed, and the remaining positions no longer line up.
  if (current_rows.size() < n || proposed_rows.size() < n) return refusal(kRowsRemovedText);

  // A row is known by its identity. The person may rename a row in place, but a current row bearing another base
  // row's identity means rows moved or were inserted, and the positions no longer pair the same rows.
  std::vector<std::string> base_identities;
  std::set<std::string, std::less<>> identities;
  for (std::size_t i = 0; i < n; ++i) {
    std::string identity = row_identity(base_rows[i]);
    // Two base rows both titled "Milk", or one without an identity, leave no means of noticing
    // that rows have moved.
    if (identity.empty() || !identities.insert(identity).second) return refusal(kAmbiguousRowsText);
    base_identities.push_back(std::move(identity));
  }
  for (std::size_t i = 0; i < n; ++i) {
    const std::string identity = row_identity(current_rows[i]);
    // From base "Milk", "Bread", a current "Oat milk", "Bread" passes as a rename, while "Bread",
    // "Milk" is refused at the first row.
    if (identity != base_identities[i] && identities.contains(identity)) return refusal(kAmbiguousRowsText);
  }
  json merged_rows = json::array();
  for (std::size_t i = 0; i < n; ++i) {
    auto row = merge_json_values(base_rows[i], proposed_rows[i], current_rows[i]);
    if (!row) return std::unexpected(std::move(row.error()));
    merged_rows.push_back(std::move(*row));
  }
  // Rows added in current come before those of the proposal. With 3 base, 4 current and 5 proposed
  // rows, the result has 3 + 1 + 2 = 6.
  for (std::size_t i = n; i < current_rows.size(); ++i) merged_rows.push_back(current_rows[i]);
  for (std::size_t i = n; i < proposed_rows.size(); ++i) {
    for (std::size_t j = n; j < current_rows.size(); ++j) {
      // The same row added on both sides is refused, since keeping both would double it.
      if (block_json_equal(proposed_rows[i], current_rows[j])) return refusal(kAppendOverlapText);
    }
    merged_rows.push_back(proposed_rows[i]);
  }

  // The rows are taken out first because arrays of different length would conflict, though added
  // rows are allowed. What remains, such as the other members of the block, merges key by key.
  auto merged = merge_json_values(clone_without_key(*o, rows_key), clone_without_key(*p, rows_key),
                                  clone_without_key(*c, rows_key));
  if (!merged) return std::unexpected(std::move(merged.error()));
  if (!merged->is_object()) return refusal(kMergedInvalidText);
  (*merged)[rows_key] = std::move(merged_rows);
  auto data = read_block_json(*merged);
  if (!data) return refusal(kMergedInvalidText);
  // Starting from current keeps its revision and other record fields; only the data and the
  // citations are replaced.
  res::ResourceRecord result = current;
  object_of(result).data = std::move(*data);
  object_of(result).evidence = proposed_citations;
  // Each side may be valid alone and the sum of their added rows still break a limit, so the
  // merged draft is checked too.
  if (!res::resource_record_is_valid(result.draft)) return refusal(kMergedTooLargeText);
  return result;
}

// ---- The block tools on offer ----

ToolSpec read_block_tool_spec() {
  // Neither id nor kind is marked as required, though run_block_tool refuses a call with neither.
  // It also checks the kind and limit against its own values, so a change to either here needs a
  // matching one there.
  const json parameters = {{"type", "object"},
                           {"properties",
                            {{"id", {{"type", "string"}}},
                             {"kind", {{"type", "string"}, {"enum", {"checklist", "table", "calendar"}}}},
                             {"offset", {{"type", "integer"}, {"minimum", 0}}},
                             {"limit", {{"type", "integer"}, {"minimum", 1}, {"maximum", 50}}}}},
                           {"additionalProperties", false}};
  return tool_spec(
      "read_block",
      "Read the specifically requested owned checklist, table or calendar on this canvas. An omitted id resolves only "
      "one matching kind; ambiguity requires the person to select one. Returns exact revision, structure and at most "
      "50 rows, with offset/count. Read before revising. Never inspect unrelated blocks.",
      parameters);
}

ToolSpec revise_block_tool_spec() {
  // The empty schema for "value" accepts any type; apply_change decides what each field may hold.
  const json change = {{"type", "object"},
                       {"properties",
                        {{"index", {{"type", "integer"}, {"minimum", 0}}},
                         {"field", {{"type", "string"}}},
                         {"column", {{"type", "integer"}, {"minimum", 0}}},
                         {"value", json::object()}}},
                       {"required", {"index", "field", "value"}},
                       {"additionalProperties", false}};
  // Both edit lists are optional in the schema, but apply_block_changes refuses a call in which
  // they hold no edit between them.
  const json parameters = {{"type", "object"},
                           {"properties",
                            {{"id", {{"type", "string"}}},
                             {"revision", {{"type", "string"}}},
                             {"changes", {{"type", "array"}, {"items", change}}},
                             {"append", {{"type", "array"}, {"items", {{"type", "object"}}}}}}},
                           {"required", {"id", "revision"}},
                           {"additionalProperties", false}};
  return tool_spec(
      "revise_block",
      "Edit only a block read in this request, using its id and exact revision. Changes address zero-based row index "
      "and fields; table cells use field=cell and column. Checklist fields: title,detail,due,done. Calendar: "
      "title,detail,date,when,place,cost,kind. Append contains new row/item objects in the read structure (table: "
      "cells), optionally source with a known run source key such as s1. Columns and untouched fields are preserved. "
      "At most 32 changes/appends. No deletion or reorder. A conflict merges disjoint edits once; uncertain writes "
      "must not be retried.",
      parameters);
}

std::vector<ToolSpec> list_block_tools(ToolCallerKind caller, WorkRunHandle& run) {
  // Both tools are offered together or not at all, and only to the lead caller.
  if (caller != ToolCallerKind::Lead || !run.blocks.block_tools_offered()) return {};
  return {read_block_tool_spec(), revise_block_tool_spec()};
}

// ---- The block store calls ----

std::expected<std::vector<std::string>, std::string> admitted_block_candidates(
    const CanvasBlockAdmission& admission, core::work::ids::WorkId work,
    const std::expected<CanvasReadReply, ChannelWaitEnd>& heard) {
  if (!admission.candidates) return refusal(kNoCanvasAdmittedText);
  // A failed wait and a reply of another type both end as a null pointer and get the same refusal
  // below.
  const auto* reply = heard ? std::get_if<canvas_reply::Canvas>(&*heard) : nullptr;
  // The reply must name the work and canvas that were admitted, so an answer about another canvas
  // is not used.
  if (reply == nullptr || reply->work != work.to_string() || reply->canvas != core::format_ulid(admission.canvas) ||
      !reply->view) {
    return refusal(kCanvasUnavailableText);
  }
  if (reply->view->archived) return refusal(kCanvasArchivedText);
  const std::vector<core::Ulid>& admitted = *admission.candidates;
  // A set drops repeated elements and gives the ids in a steady order.
  std::set<std::string> candidates;
  for (const CanvasElementView& element : reply->view->elements) {
    if (!element.holds_object) continue;
    // An empty admitted list lets in every element holding an object, but only if a kind was
    // referenced. A filled list lets in just its own elements.
    const bool candidate =
        admitted.empty() ? admission.kind_referenced : std::ranges::find(admitted, element.id) != admitted.end();
    if (candidate) candidates.insert(core::format_ulid(element.id));
  }
  // Refused as a whole, because a shortened list could hide a second match and make an ambiguous
  // request look clear.
  if (candidates.size() > kBlockCandidatesMax) return refusal(kTooManyCandidatesText);
  return std::vector<std::string>(candidates.begin(), candidates.end());
}

asio::awaitable<BlockAnswer> submit_block_command(BlockShellPort& shell, core::work::ids::WorkId work,
                                                  BlockCommand command) {
  // The reply is awaited in a task of its own, so that a wait that fails ends as an unknown outcome here.
  auto [failure, reply] =
      co_await asio::co_spawn(co_await asio::this_coro::executor, shell.block_command_reply(work, std::move(command)),
                              asio::experimental::as_tuple(asio::use_awaitable));
  // The command may have reached the store even though its reply was lost or does not match, so
  // the outcome is reported as unknown and not as a failed write.
  if (failure || !reply || reply->work != work.to_string()) co_return block_reply::Refused{kBlockOutcomeUnknown};
  co_return std::move(reply->answer);
}

// Keeps "gone" apart from "could not tell". A missing, trashed or reshaped block gives
// BlockNoLongerAvailable, while any other refusal or mismatched reply gives a text, so a lost
// reply is not taken for a deleted block.
asio::awaitable<CurrentBlock> fetch_current_block(BlockShellPort& shell, core::work::ids::WorkId work, std::string id) {
  BlockAnswer answer = co_await submit_block_command(shell, work, block_command::Read{id});
  if (auto* read = std::get_if<block_reply::Read>(&answer); read != nullptr && read->id == id) {
    if (!check_available_block(read->record)) co_return BlockNoLongerAvailable{};
    co_return std::move(read->record);
  }
  if (const auto* refused = std::get_if<block_reply::Refused>(&answer);
      refused != nullptr && refused->kind == kBlockRefusedMissing) {
    co_return BlockNoLongerAvailable{};
  }
  co_return std::string(kCandidatesUncheckedText);
}

}  // namespace nomvel::app::work_lead
