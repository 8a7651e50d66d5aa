#pragma once
// Values taken from a page, as strict records: the value of a schema-driven extraction answer as the model wrote it
// (`ExtractionRawValue`, the wire's "RawValue", tagged "k", inside a `RawField`), and the value a Work keeps in its
// archive of extracted values (`ArchivedValue`, tagged "kind", inside an `ArchivedField`) with what was kept of each
// source (`ArchivedSourceContent`). The readers take strings as they come: fragment tokens, currencies and addresses
// are checked by the extraction's own admission, never here.
//
// "rows" nests fields in fields. An extraction answer comes straight from a model, so every "rows" reader counts its
// own levels and refuses the 128th ("recursion limit exceeded") on every road, whatever nesting budget the text is
// read under. Read as the value of a field, a value may name its variant by its position on the member-list road.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "nomvel/json/json.hpp"

namespace nomvel::agentic::wires {

// The most "rows" levels one value may hold.
inline constexpr std::uint32_t kMaxRowsNesting = 127;

// --- extraction answers -------------------------------------------------------------------------------------------

struct RawField;

// Each value cites the fragments it came from ("@r" and the fragment number); a url, an image address or a text
// copied from one fragment may leave its value to its source.
struct RawMoney {
  std::string amount;
  std::string currency;
  std::vector<std::string> sources;
  friend bool operator==(const RawMoney&, const RawMoney&) = default;
};
struct RawRow {
  std::vector<RawField> fields;
  friend bool operator==(const RawRow&, const RawRow&) = default;
};
struct RawRows {
  std::vector<RawRow> items;
  friend bool operator==(const RawRows&, const RawRows&) = default;
};
struct RawText {
  std::optional<std::string> value;
  std::vector<std::string> sources;
  friend bool operator==(const RawText&, const RawText&) = default;
};
struct RawUrl {
  std::optional<std::string> value;
  std::vector<std::string> sources;
  friend bool operator==(const RawUrl&, const RawUrl&) = default;
};
struct RawImageUrl {
  std::optional<std::string> value;
  std::vector<std::string> sources;
  friend bool operator==(const RawImageUrl&, const RawImageUrl&) = default;
};
struct RawBoolean {
  bool value = false;
  std::vector<std::string> sources;
  friend bool operator==(const RawBoolean&, const RawBoolean&) = default;
};
struct RawUnsigned {
  std::uint64_t value = 0;
  std::vector<std::string> sources;
  friend bool operator==(const RawUnsigned&, const RawUnsigned&) = default;
};
struct RawTextItem {
  std::string value;
  std::vector<std::string> sources;
  friend bool operator==(const RawTextItem&, const RawTextItem&) = default;
};
struct RawTextList {
  std::vector<RawTextItem> items;
  std::vector<std::string> sources;
  friend bool operator==(const RawTextList&, const RawTextList&) = default;
};

// Named apart from the page read's value of the same wire name, which the observation declares.
using ExtractionRawValue =
    std::variant<RawMoney, RawRows, RawText, RawUrl, RawImageUrl, RawBoolean, RawUnsigned, RawTextList>;

struct RawField {
  std::string name;
  ExtractionRawValue value;
  friend bool operator==(const RawField&, const RawField&) = default;
};

// A whole answer. Its own fields' values name their variant by name on every road; only values inside rows may use
// a position.
struct RawExtraction {
  std::uint16_t v = 0;
  std::uint64_t schema = 0;
  std::vector<RawField> fields;
  friend bool operator==(const RawExtraction&, const RawExtraction&) = default;
};

NOMVEL_JSON_TYPE(RawTextItem);
NOMVEL_JSON_TYPE(RawRow);
NOMVEL_JSON_TYPE(ExtractionRawValue);
NOMVEL_JSON_TYPE(RawField);
NOMVEL_JSON_TYPE(RawExtraction);

// --- archived values ----------------------------------------------------------------------------------------------

struct ArchivedField;

// A source index is the position of one of the sources the value came from; whether it exists is the archive's
// check.
struct ArchivedMoney {
  std::string amount;
  std::string currency;
  std::vector<std::uint16_t> sources;
  friend bool operator==(const ArchivedMoney&, const ArchivedMoney&) = default;
};
struct ArchivedImageUrl {
  std::string value;
  std::vector<std::uint16_t> sources;
  friend bool operator==(const ArchivedImageUrl&, const ArchivedImageUrl&) = default;
};
struct ArchivedUrl {
  std::string value;
  std::vector<std::uint16_t> sources;
  friend bool operator==(const ArchivedUrl&, const ArchivedUrl&) = default;
};
// Each row a list of fields.
struct ArchivedRows {
  std::vector<std::vector<ArchivedField>> items;
  friend bool operator==(const ArchivedRows&, const ArchivedRows&) = default;
};
struct ArchivedTextValue {
  std::string value;
  std::vector<std::uint16_t> sources;
  friend bool operator==(const ArchivedTextValue&, const ArchivedTextValue&) = default;
};
struct ArchivedBoolean {
  bool value = false;
  std::vector<std::uint16_t> sources;
  friend bool operator==(const ArchivedBoolean&, const ArchivedBoolean&) = default;
};
struct ArchivedUnsigned {
  std::uint64_t value = 0;
  std::vector<std::uint16_t> sources;
  friend bool operator==(const ArchivedUnsigned&, const ArchivedUnsigned&) = default;
};
struct ArchivedText {
  std::string value;
  std::vector<std::uint16_t> sources;
  friend bool operator==(const ArchivedText&, const ArchivedText&) = default;
};
struct ArchivedTextList {
  std::vector<ArchivedText> items;
  std::vector<std::uint16_t> sources;
  friend bool operator==(const ArchivedTextList&, const ArchivedTextList&) = default;
};

using ArchivedValue = std::variant<ArchivedMoney, ArchivedImageUrl, ArchivedUrl, ArchivedRows, ArchivedTextValue,
                                   ArchivedBoolean, ArchivedUnsigned, ArchivedTextList>;

struct ArchivedField {
  std::string name;
  ArchivedValue value;
  friend bool operator==(const ArchivedField&, const ArchivedField&) = default;
};

// What was kept of one source.
struct ArchivedSourceText {
  std::string value;
  friend bool operator==(const ArchivedSourceText&, const ArchivedSourceText&) = default;
};
struct ArchivedSourcePreview {
  std::string value;
  std::uint64_t source_bytes = 0;
  bool truncated = false;
  friend bool operator==(const ArchivedSourcePreview&, const ArchivedSourcePreview&) = default;
};
struct ArchivedSourceBoolean {
  bool value = false;
  friend bool operator==(const ArchivedSourceBoolean&, const ArchivedSourceBoolean&) = default;
};
struct ArchivedSourceOrdinal {
  std::uint16_t value = 0;
  friend bool operator==(const ArchivedSourceOrdinal&, const ArchivedSourceOrdinal&) = default;
};
using ArchivedSourceContent =
    std::variant<ArchivedSourceText, ArchivedSourcePreview, ArchivedSourceBoolean, ArchivedSourceOrdinal>;

NOMVEL_JSON_TYPE(ArchivedText);
NOMVEL_JSON_TYPE(ArchivedValue);
NOMVEL_JSON_TYPE(ArchivedField);
NOMVEL_JSON_TYPE(ArchivedSourceContent);

}  // namespace nomvel::agentic::wires
