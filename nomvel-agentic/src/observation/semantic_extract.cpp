/*
 * Builds and checks the typed schema that an extraction must fill, and turns refusal codes into
 * the words shown for them. The field builders each check one field and return either it or a
 * SchemaRefusal; their results then go to build_extraction_schema, which checks the limits that
 * only hold across the whole set. schema_read_flags reads the finished schema to tell which extra
 * fragments a page read has to deliver. The refusal half is separate: it looks up a name and a
 * sentence by numeric code and wraps them in a retry line. The code keeps no mutable state, so
 * builders may be called in whatever order suits the caller.
 */
#include "nomvel/agentic/observation/semantic_extract.hpp"

#include <algorithm>
#include <array>

#include "nomvel/agentic/observation/semantic_money.hpp"
#include "nomvel/core/utf8.hpp"

namespace nomvel::agentic::observation {

namespace {

// Indexed by the variant index of FieldKind, so the order here must follow the order of its
// alternatives. A new or moved alternative needs the same change here, or fields get labelled with
// another kind's word.
constexpr std::array<std::string_view, 8> kKindWords{"text",    "url",      "image_url", "money",
                                                     "boolean", "unsigned", "text_list", "rows"};

constexpr std::string_view kT1 =
    "a cited fragment did not show its value. A url cites the link's own link_destination fragment, an image_url its "
    "image_source fragment, money the fragment showing that amount with its currency, and copied text exactly one "
    "fragment";
constexpr std::string_view kT2 = "a value was not admissible. Leave out values that are secrets or private";
constexpr std::string_view kT3 =
    "the output exceeded a limit. Keep each value within its S-line bounds and return fewer, shorter records";
constexpr std::string_view kT4 =
    "the output did not follow the envelope. Return exactly {\"v\":1,\"schema\":<schema "
    "id>,\"fields\":[{\"name\":<S-line "
    "name>,\"value\":{\"k\":<S-line kind>,...}}]}; for rows, value is {\"k\":\"rows\",\"items\":[{\"fields\":[...]}]}; "
    "every "
    "text value has a value string and a sources array";
constexpr std::string_view kT5 =
    "a record repeated a column, so record boundaries are ambiguous. Put every record in its own items entry, with "
    "each declared column appearing at most once in that entry's fields. Do not flatten several records into one "
    "fields array; keep each value with its own sources";
constexpr std::string_view kT6 =
    "a required field, or every record's required field, was missing or had no admissible evidence. Give each "
    "required field a value cited from a fragment that shows it";
constexpr std::string_view kT7 = "a text value held control or invisible characters. Use single-line printable text";
constexpr std::string_view kT8 =
    "a value cited no delivered @rN fragment. Cite one to four exact @rN tokens from the EVIDENCE for each value, and "
    "leave out values the evidence does not show";
constexpr std::string_view kT9 =
    "one record mixed values from different cards. Keep every record's name, price, link and image inside the same "
    "observed record boundary; page-wide search settings may be shared. Correct the row rather than guessing a link";

// A row is found by position alone: the numeric value of an ExtractionRefusal is its index in
// kRefusals. Several codes may share one text, but inserting a row in the middle shifts the words
// of the codes after it.
struct RefusalRow {
  std::string_view name;
  std::string_view text;
};
// One table for every reader of a refusal: the retry line, the controller's notes and the mapping faults all take
// their words from here, so the model is never told two different reasons for one code.
constexpr std::array<RefusalRow, kExtractionRefusalCount> kRefusals{{
    {"VerbatimMismatch", kT1}, {"ReadNotDelivered", kT2}, {"InputLimit", kT3},      {"Malformed", kT4},
    {"VersionMismatch", kT4},  {"SchemaMismatch", kT4},   {"FieldLimit", kT3},      {"FieldName", kT4},
    {"DuplicateField", kT5},   {"FieldOrder", kT4},       {"UnexpectedField", kT4}, {"MissingRequiredField", kT6},
    {"TypeMismatch", kT4},     {"TextLimit", kT3},        {"InvalidText", kT7},     {"SecretValue", kT2},
    {"UnsignedLimit", kT3},    {"ListLimit", kT3},        {"ValueLimit", kT3},      {"SourceLimit", kT8},
    {"SourceInvalid", kT1},    {"RecordBoundary", kT9},   {"SourceOrder", kT8},     {"SourceMissing", kT8},
    {"Sensitivity", kT2},      {"Invariant", kT2},
}};

// Common last step of the field builders. The name is checked before it is moved into the field,
// and a bad name is reported ahead of a bad bound by the builders that call this first.
FieldResult named(std::string name, bool required, FieldKind kind) {
  if (SchemaRefusal refusal = is_field_name(name); refusal != SchemaRefusal::Accepted) return std::unexpected(refusal);
  return SchemaField{.name = std::move(name), .kind = std::move(kind), .required = required};
}

// Accepts max_bytes from 1 up to and including limit. The bound is tested only when the name
// passed, so a field with both faults reports the name.
FieldResult byte_bounded(std::string name, bool required, std::uint32_t max_bytes, std::uint32_t limit,
                         FieldKind kind) {
  auto field = named(std::move(name), required, std::move(kind));
  if (field && (max_bytes < 1 || max_bytes > limit)) return std::unexpected(SchemaRefusal::ByteBound);
  return field;
}

// Keeps nesting to one level: a row may hold scalar columns but no list and no further rows. The
// loops in build_extraction_schema and schema_read_flags look just one level down and rely on
// this.
bool is_nestable(const FieldKind& kind) {
  return !std::holds_alternative<TextListKind>(kind) && !std::holds_alternative<RowsKind>(kind);
}

}  // namespace

std::string_view field_kind_word(const FieldKind& kind) { return kKindWords[kind.index()]; }

FieldResult text_field(std::string name, bool required, std::uint32_t max_bytes) {
  return byte_bounded(std::move(name), required, max_bytes, kMaxTextFieldBytes, TextKind{max_bytes});
}

FieldResult url_field(std::string name, bool required, std::uint32_t max_bytes) {
  return byte_bounded(std::move(name), required, max_bytes, kMaxUrlFieldBytes, UrlKind{max_bytes});
}

FieldResult image_url_field(std::string name, bool required, std::uint32_t max_bytes) {
  return byte_bounded(std::move(name), required, max_bytes, kMaxUrlFieldBytes, ImageUrlKind{max_bytes});
}

FieldResult money_field(std::string name, bool required, std::vector<std::string> currencies) {
  // Worked out before the vector is moved into MoneyKind below; testing it afterwards would see a
  // moved-from list. An empty list is refused, and so is a repeated code, since each code must be
  // counted exactly once: EUR, USD, EUR fails because EUR counts 2.
  const bool sound = !currencies.empty() && currencies.size() <= kMaxPermittedCurrencies &&
                     std::ranges::all_of(currencies, [](const std::string& code) { return is_currency_code(code); }) &&
                     std::ranges::all_of(currencies, [&](const std::string& code) {
                       return std::ranges::count(currencies, code) == 1;
                     });
  auto field = named(std::move(name), required, MoneyKind{std::move(currencies)});
  if (field && !sound) return std::unexpected(SchemaRefusal::Currencies);
  return field;
}

FieldResult boolean_field(std::string name, bool required) { return named(std::move(name), required, BooleanKind{}); }

FieldResult text_list_field(std::string name, bool required, std::uint32_t max_items, std::uint32_t max_item_bytes) {
  // The refusals come in a fixed order: name, then item count, then bytes per item. Both bounds
  // start at 1, so a list that could hold nothing is refused.
  auto field = named(std::move(name), required, TextListKind{max_items, max_item_bytes});
  if (!field) return field;
  if (max_items < 1 || max_items > kMaxListItems) return std::unexpected(SchemaRefusal::ItemCount);
  if (max_item_bytes < 1 || max_item_bytes > kMaxListItemBytes) return std::unexpected(SchemaRefusal::ByteBound);
  return field;
}

FieldResult rows_field(std::string name, bool required, std::vector<SchemaField> fields, std::uint32_t max_items) {
  if (SchemaRefusal refusal = is_field_name(name); refusal != SchemaRefusal::Accepted) return std::unexpected(refusal);
  if (max_items < 1 || max_items > kMaxListItems) return std::unexpected(SchemaRefusal::ItemCount);
  // An empty column list passes this test, as all_of is true for no elements; validate_field_names
  // then refuses it with FieldCount.
  if (!std::ranges::all_of(fields, [](const SchemaField& f) { return is_nestable(f.kind); }))
    return std::unexpected(SchemaRefusal::NestedKind);
  if (SchemaRefusal refusal = validate_field_names(fields); refusal != SchemaRefusal::Accepted)
    return std::unexpected(refusal);
  return SchemaField{.name = std::move(name), .kind = RowsKind{std::move(fields), max_items}, .required = required};
}

// Takes the field by value and hands back a changed copy, so the caller must use the result; the
// field passed in as an lvalue keeps its old flag. Only plain text qualifies, not a text list.
FieldResult mark_verbatim(SchemaField field) {
  if (!std::holds_alternative<TextKind>(field.kind)) return std::unexpected(SchemaRefusal::VerbatimNotText);
  field.verbatim = true;
  return field;
}

FieldResult mark_page_address(SchemaField field) {
  if (!std::holds_alternative<UrlKind>(field.kind)) return std::unexpected(SchemaRefusal::PageAddressNotUrl);
  field.page_address = true;
  return field;
}

// Returns a refusal code, not a bool, so compare it with Accepted. A name starts with an ASCII
// letter and goes on with letters, digits or underscores: price_2 passes, while 2price, _price and
// an empty name do not.
SchemaRefusal is_field_name(std::string_view name) {
  const bool sound = !name.empty() && name.size() <= kMaxFieldNameBytes && core::utf8::is_ascii_letter(name.front()) &&
                     std::ranges::all_of(name, [](char c) { return core::utf8::is_ascii_alnum(c) || c == '_'; });
  return sound ? SchemaRefusal::Accepted : SchemaRefusal::FieldName;
}

// Checks one level of names: the top-level fields or the columns of one rows field, never both
// together. The same name may therefore appear at the top level and inside a row. Duplicates are
// compared exactly, so Price and price count as two names.
SchemaRefusal validate_field_names(const std::vector<SchemaField>& fields) {
  if (fields.empty() || fields.size() > kMaxSchemaFields) return SchemaRefusal::FieldCount;
  std::size_t name_bytes = 0;
  for (auto it = fields.begin(); it != fields.end(); ++it) {
    if (is_field_name(it->name) != SchemaRefusal::Accepted) return SchemaRefusal::FieldName;
    // Looks only at the fields before this one, so a field is never compared with itself and the
    // second of two equal names triggers the refusal.
    if (std::any_of(fields.begin(), it, [&](const SchemaField& earlier) { return earlier.name == it->name; }))
      return SchemaRefusal::DuplicateName;
    name_bytes += it->name.size();
    if (name_bytes > kMaxSchemaNameBytes) return SchemaRefusal::NameBytes;
  }
  return SchemaRefusal::Accepted;
}

std::expected<ExtractionSchema, SchemaRefusal> build_extraction_schema(std::uint64_t schema_id,
                                                                       std::vector<SchemaField> fields) {
  // Covers just the top level; the columns of a rows field were checked when rows_field built it.
  if (SchemaRefusal refusal = validate_field_names(fields); refusal != SchemaRefusal::Accepted)
    return std::unexpected(refusal);
  // Columns count against the same limits as top-level fields, because rows that fit on their own
  // can exceed them together. Two scalar fields and a rows field with three columns give 3 + 3 =
  // 6. Too many name bytes in this total is also reported as FieldCount, not NameBytes.
  std::size_t count = fields.size();
  std::size_t name_bytes = 0;
  for (const SchemaField& field : fields) {
    name_bytes += field.name.size();
    if (const auto* rows = std::get_if<RowsKind>(&field.kind)) {
      count += rows->fields.size();
      for (const SchemaField& nested : rows->fields) name_bytes += nested.name.size();
    }
  }
  if (count > kMaxSchemaFields || name_bytes > kMaxSchemaNameBytes) return std::unexpected(SchemaRefusal::FieldCount);
  return ExtractionSchema{.fields = std::move(fields), .schema_id = schema_id, .role_mask = kExtractionRoleMask};
}

// Columns inside rows raise the same flags as top-level fields, so a url that appears only as a
// column still asks for link destinations.
std::uint8_t schema_read_flags(const ExtractionSchema& schema) {
  std::uint8_t flags = 0;
  const auto mark = [&](const FieldKind& kind) {
    if (std::holds_alternative<UrlKind>(kind)) flags |= kReadFlagLinkDestinations;
    if (std::holds_alternative<ImageUrlKind>(kind)) flags |= kReadFlagImageSources;
  };
  for (const SchemaField& field : schema.fields) {
    mark(field.kind);
    if (const auto* rows = std::get_if<RowsKind>(&field.kind))
      for (const SchemaField& nested : rows->fields) mark(nested.kind);
  }
  // A schema made of one text list and nothing else also asks for link destinations. A list that
  // stands beside other fields does not raise the flag by itself.
  if (schema.fields.size() == 1 && std::holds_alternative<TextListKind>(schema.fields.front().kind))
    flags |= kReadFlagLinkDestinations;
  return flags;
}

std::string_view extraction_refusal_name(ExtractionRefusal refusal) {
  const auto code = static_cast<std::uint8_t>(refusal);
  // A code past the end of the table falls back to the last row, so a raw number cast to the enum
  // cannot index out of bounds. extraction_refusal_text clamps the same way, which keeps name and
  // text from the same row.
  return kRefusals[code < kExtractionRefusalCount ? code : kExtractionRefusalCount - 1].name;
}

std::string_view extraction_refusal_text(ExtractionRefusal refusal) {
  const auto code = static_cast<std::uint8_t>(refusal);
  return kRefusals[code < kExtractionRefusalCount ? code : kExtractionRefusalCount - 1].text;
}

// Takes the raw byte, which need not be a known code, because both lookups clamp it. Code 8 picks
// the DuplicateField row, so the line opens with PREVIOUS_MAPPING_REFUSED code=DuplicateField and
// goes on with that row's text.
std::string refusal_retry_message(std::uint8_t code) {
  const auto refusal = static_cast<ExtractionRefusal>(code);
  std::string line = "PREVIOUS_MAPPING_REFUSED code=";
  line.append(extraction_refusal_name(refusal)).append(": ").append(extraction_refusal_text(refusal));
  line.append(". Map the same CEXTRACT input again; this is the last attempt.");
  return line;
}

}  // namespace nomvel::agentic::observation
