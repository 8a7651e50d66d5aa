#pragma once
// The schema an extraction maps a bounded read onto: its fields with their kinds and bounds, the rules by which a
// schema is built or refused, the read flags it asks of the bounded read, and the closed list of refusals of an
// extraction with the texts the model is shown when its answer is refused.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace nomvel::agentic::observation {

inline constexpr std::size_t kMaxSchemaFields = 64;
inline constexpr std::size_t kMaxFieldNameBytes = 64;
inline constexpr std::size_t kMaxSchemaNameBytes = 2048;
inline constexpr std::uint32_t kMaxTextFieldBytes = 8192;
inline constexpr std::uint32_t kMaxUrlFieldBytes = 2048;
inline constexpr std::uint32_t kMaxListItems = 64;
inline constexpr std::uint32_t kMaxListItemBytes = 4096;
inline constexpr std::size_t kMaxPermittedCurrencies = 16;
// One bit per node role: an extraction runs only over a read made with the same mask.
inline constexpr std::uint32_t kExtractionRoleMask = 0x3fffffff;

inline constexpr std::uint8_t kReadFlagLinkDestinations = 0x01;
inline constexpr std::uint8_t kReadFlagImageSources = 0x02;

// A one-byte code; kSchemaAccepted means accepted.
enum class SchemaRefusal : std::uint8_t {
  VerbatimNotText = 0,
  PageAddressNotUrl = 1,
  NestedKind = 2,
  FieldCount = 3,
  FieldName = 4,
  DuplicateName = 5,
  NameBytes = 6,
  ByteBound = 7,
  ItemCount = 8,
  Currencies = 9,
  Accepted = 10,
};

struct SchemaField;

struct TextKind {
  std::uint32_t max_bytes = 0;
  friend bool operator==(const TextKind&, const TextKind&) = default;
};
struct UrlKind {
  std::uint32_t max_bytes = 0;
  friend bool operator==(const UrlKind&, const UrlKind&) = default;
};
struct ImageUrlKind {
  std::uint32_t max_bytes = 0;
  friend bool operator==(const ImageUrlKind&, const ImageUrlKind&) = default;
};
struct MoneyKind {
  std::vector<std::string> permitted_currencies;
  friend bool operator==(const MoneyKind&, const MoneyKind&) = default;
};
struct BooleanKind {
  friend bool operator==(const BooleanKind&, const BooleanKind&) = default;
};
struct UnsignedKind {
  std::uint64_t maximum = 0;
  friend bool operator==(const UnsignedKind&, const UnsignedKind&) = default;
};
struct TextListKind {
  std::uint32_t max_items = 0;
  std::uint32_t max_item_bytes = 0;
  friend bool operator==(const TextListKind&, const TextListKind&) = default;
};
struct RowsKind {
  std::vector<SchemaField> fields;
  std::uint32_t max_items = 0;
  friend bool operator==(const RowsKind&, const RowsKind&) = default;
};

// In the order of the kinds' words: "text", "url", "image_url", "money", "boolean", "unsigned", "text_list", "rows".
using FieldKind =
    std::variant<TextKind, UrlKind, ImageUrlKind, MoneyKind, BooleanKind, UnsignedKind, TextListKind, RowsKind>;

struct SchemaField {
  std::string name;
  FieldKind kind;
  bool required = false;
  bool verbatim = false;      // Text only: copied from exactly one cited fragment
  bool page_address = false;  // Url only: the page's own address may satisfy it
  friend bool operator==(const SchemaField&, const SchemaField&) = default;
};

struct ExtractionSchema {
  std::vector<SchemaField> fields;
  std::uint64_t schema_id = 0;
  std::uint32_t role_mask = kExtractionRoleMask;
  std::uint32_t revision = 0;  // part of the schema's digest: a revised schema is another schema
  friend bool operator==(const ExtractionSchema&, const ExtractionSchema&) = default;
};

// The word an answer's "k" member carries for the kind.
std::string_view field_kind_word(const FieldKind& kind);

using FieldResult = std::expected<SchemaField, SchemaRefusal>;

FieldResult text_field(std::string name, bool required, std::uint32_t max_bytes);
FieldResult url_field(std::string name, bool required, std::uint32_t max_bytes);
FieldResult image_url_field(std::string name, bool required, std::uint32_t max_bytes);
FieldResult money_field(std::string name, bool required, std::vector<std::string> currencies);
FieldResult boolean_field(std::string name, bool required);
FieldResult text_list_field(std::string name, bool required, std::uint32_t max_items, std::uint32_t max_item_bytes);
FieldResult rows_field(std::string name, bool required, std::vector<SchemaField> fields, std::uint32_t max_items);
FieldResult mark_verbatim(SchemaField field);
FieldResult mark_page_address(SchemaField field);

SchemaRefusal is_field_name(std::string_view name);
SchemaRefusal validate_field_names(const std::vector<SchemaField>& fields);
std::expected<ExtractionSchema, SchemaRefusal> build_extraction_schema(std::uint64_t schema_id,
                                                                       std::vector<SchemaField> fields);
std::uint8_t schema_read_flags(const ExtractionSchema& schema);

enum class ExtractionRefusal : std::uint8_t {
  VerbatimMismatch = 0,
  ReadNotDelivered = 1,
  InputLimit = 2,
  Malformed = 3,
  VersionMismatch = 4,
  SchemaMismatch = 5,
  FieldLimit = 6,
  FieldName = 7,
  DuplicateField = 8,
  FieldOrder = 9,
  UnexpectedField = 10,
  MissingRequiredField = 11,
  TypeMismatch = 12,
  TextLimit = 13,
  InvalidText = 14,
  SecretValue = 15,
  UnsignedLimit = 16,
  ListLimit = 17,
  ValueLimit = 18,
  SourceLimit = 19,
  SourceInvalid = 20,
  RecordBoundary = 21,
  SourceOrder = 22,
  SourceMissing = 23,
  Sensitivity = 24,
  Invariant = 25,
};
inline constexpr std::uint8_t kExtractionRefusalCount = 26;

std::string_view extraction_refusal_name(ExtractionRefusal refusal);
// Why the answer was refused, in the words the model is shown.
std::string_view extraction_refusal_text(ExtractionRefusal refusal);
// The one retry line after a refused answer; a code outside the list reads as `Invariant`.
std::string refusal_retry_message(std::uint8_t code);

}  // namespace nomvel::agentic::observation
