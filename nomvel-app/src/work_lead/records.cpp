/*
 * Keeps the records a run has read and gives the model short keys, r1, r2 and so on, with which to
 * refer to them. register_native_records turns a comparison matrix into entries of the caller's
 * list, where a key is the entry's position counted from one. The lookups and part_records_digest
 * rely on that position, so the list may grow at its end but must not be reordered or have entries
 * removed. Choices come back through read_record_selection, or from automatic_records_selection
 * when the records themselves supply the request. The remaining functions remember column shapes
 * per site and read page and image addresses from text rows. The functions hold no state of their
 * own; the lists belong to the caller.
 */
#include "nomvel/app/work_lead/records.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <initializer_list>
#include <nlohmann/json.hpp>

#include "nomvel/app/work_lead/lead_helpers.hpp"
#include "nomvel/core/utf8.hpp"
#include "nomvel/core/work/canvas.hpp"
#include "nomvel/core/work/evidence_objects.hpp"
#include "nomvel/core/work/runtime.hpp"
#include "nomvel/url/url.hpp"

namespace nomvel::app::work_lead {
namespace {

namespace cw = ::nomvel::core::work;
namespace u8 = ::nomvel::core::utf8;

// Maps a cell to the smaller set of fact values by its type. Types not named here become Nothing,
// which part_records_digest prints as unknown, so a new cell type compiles without a branch but
// loses its value. A rating becomes a whole number.
NativeFactValue native_value_of(const cw::WorkCellValue& value) {
  return std::visit(
      [](const auto& cell) -> NativeFactValue {
        using C = std::decay_t<decltype(cell)>;
        if constexpr (std::is_same_v<C, cw::WorkTextValue>) {
          return cell.text;
        } else if constexpr (std::is_same_v<C, cw::WorkMeasurementValue>) {
          return cell.value;
        } else if constexpr (std::is_same_v<C, cw::WorkMoneyValue>) {
          return native_value::Money{cell.amount, cell.currency};
        } else if constexpr (std::is_same_v<C, cw::WorkRatingValue>) {
          return static_cast<std::int64_t>(cell.value);
        } else if constexpr (std::is_same_v<C, cw::WorkPresenceValue>) {
          return cell.present;
        } else {
          return native_value::Nothing{};
        }
      },
      value);
}

// The request's column of that name gives a fact its kind; a column the request did not name is text.
cw::collection::WorkBrowseValue fact_kind(const cw::collection::WorkBrowseCollection* request, std::string_view name) {
  // Names are compared exactly, including case, and the first column that matches wins.
  if (request != nullptr) {
    for (const auto& column : request->columns) {
      if (column.name == name) return column.value;
    }
  }
  return cw::collection::browse_value::Text{};
}

}  // namespace

// A money value of 420 with currency USD reads "420 USD", and a flag reads yes or no. A value with
// no text form gives nothing, which leaves the caller to choose the wording.
std::optional<std::string> fact_value_text(const NativeFactValue& value) {
  return std::visit(
      [](const auto& v) -> std::optional<std::string> {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::string>) {
          return v;
        } else if constexpr (std::is_same_v<V, native_value::Money>) {
          return v.amount + " " + v.currency;
        } else if constexpr (std::is_same_v<V, std::int64_t>) {
          return std::to_string(v);
        } else if constexpr (std::is_same_v<V, bool>) {
          return std::string(v ? "yes" : "no");
        } else {
          return std::nullopt;
        }
      },
      value);
}

// Returns one key per subject in matrix order. Calling it again with the same collection gives the
// same keys and adds nothing, because entries already held are found first. The result can be
// shorter than the list of subjects when the limit is reached.
std::vector<std::string> register_native_records(std::vector<NativeRecord>& records,
                                                 const cw::artifact::WorkArtifactV1& collection,
                                                 const cw::collection::WorkBrowseCollection* request) {
  std::vector<std::string> keys;
  const auto* matrix = std::get_if<cw::WorkComparisonMatrixData>(&collection.data);
  // Data that is not a matrix, or that fails validation, gives no keys and leaves records
  // untouched.
  if (matrix == nullptr || !cw::validate_work_canvas_object(collection).is_accepted()) return keys;
  // The evidence links belong to the collection as a whole, so each record made from it gets the
  // same citations. Evidence for a single value travels with the fact instead.
  std::vector<SourceRef> citations;
  for (const cw::WorkEvidenceLink& link : collection.evidence)
    citations.push_back({link.extraction_id, link.source_id});
  for (std::size_t i = 0; i < matrix->subjects.size(); ++i) {
    // A record is identified by its collection and its row in it, not by name, so two rows with
    // the same name stay separate. A held record is not refreshed from the new data.
    const auto held = std::ranges::find_if(records, [&](const NativeRecord& record) {
      return record.collection == collection.id && record.item_index == i;
    });
    if (held != records.end()) {
      // Keys count from one: an entry found at index 4 is r5.
      keys.push_back("r" + std::to_string(held - records.begin() + 1));
      continue;
    }
    // Registration stops at the limit; the keys given so far stay valid.
    if (records.size() >= kNativeRecordsMax) break;
    const cw::WorkSubject& subject = matrix->subjects[i];
    NativeRecord record;
    record.owner = collection.part;
    record.record_media = subject.record_media;
    record.subtitle = subject.descriptor;
    record.url = subject.homepage;
    record.name = subject.name;
    record.image_candidates = subject.image_candidates;
    record.media_attempted = subject.media_attempted;
    record.collection = collection.id;
    // A row may be missing or shorter than the criteria. With three criteria and two cells, the
    // record gets two facts, and the third criterion is left out.
    if (i < matrix->cells.size()) {
      for (std::size_t c = 0; c < matrix->criteria.size() && c < matrix->cells[i].size(); ++c) {
        const cw::WorkCell& cell = matrix->cells[i][c];
        record.facts.push_back({matrix->criteria[c].name, fact_kind(request, matrix->criteria[c].name),
                                native_value_of(cell.value), cell.evidence});
      }
    }
    record.citations = citations;
    // Keeps a copy of the request with the record, so it outlives the caller's pointer.
    // automatic_records_selection later takes its title from it.
    if (request != nullptr) record.shape = *request;
    record.item_index = static_cast<std::uint16_t>(i);
    records.push_back(std::move(record));
    // The size is read after the push, so it is already the new entry's position counted from one.
    keys.push_back("r" + std::to_string(records.size()));
  }
  return keys;
}

// Finds the key for a name, ignoring ASCII case and outer white space.
std::optional<std::string> native_record_key_for_name(std::span<const NativeRecord> records, std::string_view name) {
  const std::string_view wanted = u8::trim_white_space(name);
  std::optional<std::string> key;
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (!u8::ascii_iequals(u8::trim_white_space(records[i].name), wanted)) continue;
    // A second match makes the name ambiguous, so no key is given; picking the first could attach
    // the wrong price or photo.
    if (key) return std::nullopt;
    key = "r" + std::to_string(i + 1);
  }
  return key;
}

// The way back from a key to a name. Of eight records, r3 and r+3 give the third; r0, r9, r3x and
// a bare r give nothing.
std::optional<std::string> native_record_name(std::span<const NativeRecord> records, std::string_view key) {
  std::string_view digits = u8::trim_white_space(key);
  if (!digits.starts_with('r')) return std::nullopt;
  digits.remove_prefix(1);
  // from_chars does not accept a leading plus sign, so it is taken off first.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  std::size_t position = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), position);
  // Reaching the end of the text is part of the test, since from_chars stops without an error at
  // the first character that is no digit.
  if (digits.empty() || error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  if (position < 1 || position > records.size()) return std::nullopt;
  return records[position - 1].name;
}

// Lists one part's records but numbers them by their place in the whole list, so the keys work
// elsewhere. A part owning the second and fifth records gets lines r2 and r5.
std::string part_records_digest(std::span<const NativeRecord> records, const cw::ids::WorkPartId& part) {
  std::string digest;
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (records[i].owner != part) continue;
    std::string line = fmt::format("r{}: {} \u2014 ", i + 1, records[i].name);
    for (std::size_t f = 0; f < records[i].facts.size(); ++f) {
      if (f > 0) line += " \u00b7 ";
      const NativeRecordFact& fact = records[i].facts[f];
      line += fact.label + ": " + fact_value_text(fact.value).value_or("unknown");
    }
    // The newline is added before the size check, so it counts towards the byte limit.
    line += '\n';
    // The first line that does not fit ends the digest, however short the later ones.
    if (digest.size() + line.size() > kPartRecordsDigestMaxBytes) break;
    digest += line;
  }
  return digest;
}

// Adds a column shape for a site unless the same host already has one with equal columns. The
// title and row limit are not compared, so a request that differs only there is not added. One
// host can hold several shapes with different columns.
void remember_site_records_shape(std::vector<SiteRecordsShape>& shapes, std::string_view host,
                                 const core::work::collection::WorkBrowseCollection& shape) {
  while (host.starts_with("www.")) host.remove_prefix(4);
  std::string key = core::utf8::ascii_lower(host);
  // A full list keeps its oldest entries and ignores new ones; nothing is pushed out.
  if (shapes.size() >= kSiteRecordsShapesKept) return;
  // Columns agree in name, kind with its currencies, the required flag and the extraction.
  const bool held = std::ranges::any_of(
      shapes, [&](const SiteRecordsShape& entry) { return entry.host == key && entry.shape.columns == shape.columns; });
  if (!held) shapes.push_back(SiteRecordsShape{std::move(key), shape});
}

namespace {

// The names are tried in order, and the first that holds a non-blank string wins. A blank or
// non-string member does not end the search, so a later name can still supply the text.
std::optional<std::string> selection_text(const nlohmann::json& object, std::initializer_list<const char*> names) {
  for (const char* name : names) {
    const auto member = object.find(name);
    if (member == object.end() || !member->is_string()) continue;
    const std::string_view text = u8::trim_white_space(member->get_ref<const std::string&>());
    if (!text.empty()) return std::string(text);
  }
  return std::nullopt;
}

// Accepts facts as an object of labels and values or as an array of entries. From an object,
// strings alone are kept, and they come out sorted by label because nlohmann::json stores members
// that way. An array keeps its own order, and entries read_record_fact cannot read are dropped.
void read_selection_facts(const nlohmann::json& facts, RecordSelection& selection) {
  const auto add = [&](std::string_view label, std::string_view value) {
    label = u8::trim_white_space(label);
    value = u8::trim_white_space(value);
    if (!label.empty() && !value.empty()) selection.facts.emplace_back(label, value);
  };
  if (facts.is_object()) {
    for (const auto& [name, value] : facts.items()) {
      if (value.is_string()) add(name, value.get_ref<const std::string&>());
    }
    return;
  }
  if (!facts.is_array()) return;
  for (const nlohmann::json& fact : facts) {
    if (auto read = read_record_fact(fact)) selection.facts.push_back(std::move(*read));
  }
}

// Besides a real boolean, the exact lowercase words yes and true count as set. Anything else, a
// number included, counts as not set.
bool selection_flag(const nlohmann::json& value) {
  if (value.is_boolean()) return value.get<bool>();
  if (!value.is_string()) return false;
  const std::string_view text = u8::trim_white_space(value.get_ref<const std::string&>());
  return text == "yes" || text == "true";
}

}  // namespace

// Reads an entry that is either a bare key such as "r3" or an object with a key and extra wording.
// It gives nothing when there is no key. The key is not checked against the records here, so the
// caller has to look it up.
std::optional<RecordSelection> read_record_selection(const nlohmann::json& entry) {
  RecordSelection selection;
  if (entry.is_string()) {
    selection.key = std::string(u8::trim_white_space(entry.get_ref<const std::string&>()));
    if (selection.key.empty()) return std::nullopt;
    return selection;
  }
  if (!entry.is_object()) return std::nullopt;
  std::optional<std::string> key = selection_text(entry, {"source", "key", "record", "r", "id"});
  if (!key) return std::nullopt;
  selection.key = std::move(*key);
  if (const auto facts = entry.find("facts"); facts != entry.end()) read_selection_facts(*facts, selection);
  selection.annotation = selection_text(entry, {"annotation", "note", "why", "reason"});
  selection.subtitle = selection_text(entry, {"subtitle", "descriptor"});
  // recommended decides whenever it is present, even if its value is unreadable; top_pick is
  // looked at only in its absence. With recommended "no" and top_pick true, the result is false.
  if (const auto recommended = entry.find("recommended"); recommended != entry.end()) {
    selection.recommended = selection_flag(*recommended);
  } else if (const auto top = entry.find("top_pick"); top != entry.end()) {
    selection.recommended = selection_flag(*top);
  }
  return selection;
}

// Uses the first line that still has text once the markdown marks are gone. The views point into
// plain, so it has to live until the result is copied out.
std::optional<std::string> records_object_title(std::string_view title) {
  const std::string plain = strip_markdown_marks(title);
  std::string_view rest = plain;
  while (true) {
    const std::size_t feed = rest.find('\n');
    const std::string_view line = u8::trim_white_space(rest.substr(0, feed));
    // The second trim is needed because cutting to the limit can leave a space at the end.
    if (!line.empty()) return std::string(u8::trim_white_space(u8::first_chars(line, kRecordsObjectTitleChars)));
    if (feed == std::string_view::npos) return std::nullopt;
    rest = rest.substr(feed + 1);
  }
}

// Builds a request without the model. It needs one record with a remembered shape, whose title it
// uses, but then selects from the start of the whole list up to the limit, whatever shape those
// records have.
std::optional<RecordsRequest> automatic_records_selection(std::span<const NativeRecord> records) {
  const auto shaped =
      std::ranges::find_if(records, [](const NativeRecord& record) { return record.shape.has_value(); });
  if (shaped == records.end()) return std::nullopt;
  RecordsRequest request{shaped->shape->title, {}, false};
  for (std::size_t i = 0; i < records.size() && i < kRecordsObjectMax; ++i) {
    request.selections.push_back(RecordSelection{"r" + std::to_string(i + 1), {}, std::nullopt, std::nullopt, false});
  }
  return request;
}

// Reduces an address to its path in lower case without trailing slashes, so /Item/42/ and /item/42
// share a key. The host is not part of the key. An address with no path beyond slashes gives
// nothing, as it names no single page.
std::optional<std::string> url_path_key(std::string_view address) {
  const auto parsed = url::parse(address);
  if (!parsed) return std::nullopt;
  std::string_view path = parsed->path();
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return std::nullopt;
  return u8::ascii_lower(path);
}

namespace {

constexpr std::string_view kRowFieldSeparator = " | ";
constexpr std::string_view kRowKeySeparator = ": ";
constexpr std::string_view kHttpsScheme = "https://";

// The trimmed value of the row's first field whose trimmed key is `key`; a field without ": " is no field.
std::optional<std::string_view> first_row_field(std::string_view row, std::string_view key) {
  std::size_t begin = 0;
  while (true) {
    const std::size_t end = row.find(kRowFieldSeparator, begin);
    const std::string_view field =
        row.substr(begin, end == std::string_view::npos ? std::string_view::npos : end - begin);
    // Splits at the first colon followed by a space, so an address stays whole: its own colon is
    // followed by slashes.
    const std::size_t colon = field.find(kRowKeySeparator);
    if (colon != std::string_view::npos && u8::trim_white_space(field.substr(0, colon)) == key) {
      return u8::trim_white_space(field.substr(colon + kRowKeySeparator.size()));
    }
    if (end == std::string_view::npos) return std::nullopt;
    begin = end + kRowFieldSeparator.size();
  }
}

bool is_https_value(std::string_view value) { return value.size() >= 8 && value.starts_with(kHttpsScheme); }

}  // namespace

// Reads a page address and an image address from one row and needs both to be https. The page is
// reduced to its path key for matching, while the image address is kept as written. One missing or
// unsuitable field drops the whole row.
std::optional<ImageCandidate> parse_image_candidate(std::string_view row) {
  const auto address = first_row_field(row, "url");
  if (!address || !is_https_value(*address)) return std::nullopt;
  auto key = url_path_key(*address);
  if (!key) return std::nullopt;
  const auto image = first_row_field(row, "image");
  if (!image || !is_https_value(*image)) return std::nullopt;
  return ImageCandidate{std::move(*key), std::string(*image)};
}

}  // namespace nomvel::app::work_lead
