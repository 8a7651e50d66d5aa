#pragma once
// The archive of a finished schema extraction: the extracted fields with the page sources they cite, one canonical
// compact JSON document named by its SHA-256. The checker holds every document to the same rules whether it was
// just built or read back, and a stored archive opens only when it is byte for byte what the writer would write.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "nomvel/agentic/wires/extracted_values.hpp"
#include "nomvel/core/ids.hpp"
#include "nomvel/core/ulid.hpp"
#include "nomvel/json/json.hpp"

namespace nomvel::agentic::agent_work_artifact {

using wires::ArchivedField;
using wires::ArchivedSourceContent;
using wires::ArchivedValue;

inline constexpr std::size_t kMaxArchiveJsonBytes = 262'144;
inline constexpr std::size_t kMaxArchivedFields = 64;
inline constexpr std::size_t kMaxArchivedSources = 128;
inline constexpr std::size_t kMaxArchivedRows = 64;
inline constexpr std::size_t kMaxTitleBytes = 512;
inline constexpr std::size_t kMaxSourceTextBytes = 8'192;
inline constexpr std::size_t kMaxSourceTextTotal = 32'768;
inline constexpr std::size_t kMaxFieldNameBytes = 64;
inline constexpr std::size_t kMaxFieldNamesPerList = 2'048;
inline constexpr std::size_t kMaxValueTextBytes = 8'192;
inline constexpr std::size_t kMaxListItemBytes = 4'096;
inline constexpr std::size_t kMaxAddressBytes = 2'048;
inline constexpr std::size_t kMaxReferencesPerValue = 4;
inline constexpr std::size_t kMaxArchivedValues = 256;
inline constexpr std::size_t kMaxArchivedValueBytes = 65'536;
inline constexpr std::size_t kMaxArchivedReferences = 1'024;
inline constexpr std::uint8_t kNewestArchiveVersion = 8;

// What a source of kind 9 holds: it cites the screenshot sent with the model request.
inline constexpr std::string_view kViewportScreenshotText =
    "the viewport screenshot attached to this request; cite this ref for a value read only from its pixels";

// Which part of a cited node a source holds.
enum class SourceFieldKind : std::uint8_t {
  Name = 1,
  Text = 2,
  TextValue = 3,
  BooleanValue = 4,
  OrdinalValue = 5,
  LinkDestination = 6,
  ImageSource = 7,
  DocumentAddress = 8,
  ViewportImage = 9,
};
// "name", "text", ... "viewport_image"; empty for a number outside 1 to 9.
std::string_view source_field_kind_name(std::uint8_t field);

// The semantic roles a cited node may have, in their fixed order.
std::span<const std::string_view> archived_roles();
bool is_archived_role(std::string_view role);

struct ArchivedSource {
  std::optional<bool> fields_complete;
  std::optional<std::uint64_t> observation;
  std::optional<std::uint64_t> observation_generation;
  std::optional<std::uint64_t> captured_millis;
  std::uint16_t id = 0;
  std::string origin;
  std::string role;
  std::uint8_t field = 0;
  std::array<std::uint8_t, 16> context{};
  std::uint64_t context_generation = 0;
  std::uint64_t navigation_epoch = 0;
  std::uint64_t frame = 0;
  std::uint64_t frame_generation = 0;
  std::uint64_t invocation = 0;
  std::uint64_t snapshot = 0;
  std::uint16_t reference = 0;
  bool browser_derived = false;
  ArchivedSourceContent content;
  friend bool operator==(const ArchivedSource&, const ArchivedSource&) = default;
};

struct ArchivedDocument {
  std::optional<std::string> page_title;
  std::uint8_t version = 0;
  std::array<std::uint8_t, 16> id{};
  std::string profile;
  std::array<std::uint8_t, 32> key{};
  std::uint64_t schema = 0;
  std::uint64_t observation = 0;
  std::uint64_t generation = 0;
  std::uint64_t captured_millis = 0;
  std::vector<ArchivedField> fields;
  std::vector<ArchivedSource> sources;
  friend bool operator==(const ArchivedDocument&, const ArchivedDocument&) = default;
};

NOMVEL_JSON_TYPE(ArchivedSource);
NOMVEL_JSON_TYPE(ArchivedDocument);

enum class ArchiveFault : std::uint8_t { Unavailable, Fenced, Conflict, Transition, Capacity, Uncertain, Shutdown };
std::string_view archive_fault_name(ArchiveFault fault);
// The one line a refused archive leaves in the log: its kind, never its content.
std::string archive_refusal_log_line(ArchiveFault fault);

// A text within `limit` bytes (else Capacity), holding no private-key block and no control character other than
// tab and line feed, nor an invisible or direction-formatting one (else Uncertain).
std::optional<ArchiveFault> check_archive_text(std::string_view text, std::size_t limit);

// None when the document holds to every rule; else Capacity or Uncertain.
std::optional<ArchiveFault> check_archived_document(const ArchivedDocument& document);

// The canonical form: compact, fields in declaration order; none when the writer fails.
std::optional<std::string> write_archived_document(const ArchivedDocument& document);

// What the store keeps beside an archive's JSON.
struct StoredArchiveRow {
  std::array<std::uint8_t, 32> key{};
  std::array<std::uint8_t, 16> id{};
  std::string profile;
  std::array<std::uint8_t, 32> digest{};
  std::uint64_t length = 0;
};

struct OpenedArchive {
  StoredArchiveRow row;
  ArchivedDocument document;
};

// The stored JSON verified against its row: bounded, its length and SHA-256 the row's, read, checked, naming the
// row's key, id and profile, and written again to exactly the stored bytes.
struct OpenedArchiveOrFault {
  std::optional<OpenedArchive> archive;
  ArchiveFault fault = ArchiveFault::Uncertain;
};
OpenedArchiveOrFault open_stored_archive(const StoredArchiveRow& row, std::string_view json);

// The rows of every Rows field, counted from 0 in field order.
std::size_t archived_row_count(const ArchivedDocument& document);
const std::vector<ArchivedField>* archived_row(const ArchivedDocument& document, std::size_t index);

// The identity of one archived row; none when the index is past the last row.
std::optional<std::array<std::uint8_t, 32>> seal_archived_source(const OpenedArchive& archive, std::size_t row);
// The same from its parts: the archive's id and the SHA-256 of its JSON, the row index and the row's JSON as
// `write_archived_row` writes it.
std::array<std::uint8_t, 32> seal_archived_row(const std::array<std::uint8_t, 16>& id,
                                               const std::array<std::uint8_t, 32>& digest, std::uint16_t index,
                                               std::string_view row_json);
// A row's JSON: its array of fields as the field writer writes it.
std::string write_archived_row(const std::vector<ArchivedField>& row);

// --- archiving a finished extraction ------------------------------------------------------------------------------

// The snapshot a value's references point into.
struct SnapshotIdentity {
  core::Ulid first;
  core::Ulid second;
  friend bool operator==(const SnapshotIdentity&, const SnapshotIdentity&) = default;
};

// A value's references: a slice of the snapshot's reference table.
struct ObservedRefs {
  SnapshotIdentity snapshot;
  std::uint16_t start = 0;
  std::uint8_t count = 0;
};

// One node of the snapshot as the extraction saw it, with what its source record keeps.
struct ObservedNode {
  core::Ulid profile;
  std::array<std::uint8_t, 16> context{};  // big-endian
  std::uint16_t source_id = 0;
  std::uint16_t reference = 0;  // one-based
  bool fields_complete = false;
  bool browser_derived = false;
  std::uint8_t exclusion = 0;   // set: the node may not be archived
  std::uint8_t field_kind = 0;  // one less than the archived `field`
  std::string origin;
  std::string role;
  std::uint64_t context_generation = 0;
  std::uint64_t navigation_epoch = 0;
  std::uint64_t frame = 0;
  std::uint64_t frame_generation = 0;
  std::uint64_t invocation = 0;
  std::uint64_t snapshot = 0;
  ArchivedSourceContent content;
};

struct ObservedField;
struct ObservedMoney {
  std::string amount;
  std::string currency;
  ObservedRefs refs;
};
struct ObservedImageUrl {
  std::string value;
  ObservedRefs refs;
};
struct ObservedUrl {
  std::string value;
  ObservedRefs refs;
};
struct ObservedRows {
  std::vector<std::vector<ObservedField>> items;
};
struct ObservedText {
  std::string value;
  ObservedRefs refs;
};
struct ObservedBoolean {
  bool value = false;
  ObservedRefs refs;
};
struct ObservedUnsigned {
  std::uint64_t value = 0;
  ObservedRefs refs;
};
struct ObservedTextList {
  std::vector<ObservedText> items;
  ObservedRefs refs;
};
// In the order of `ArchivedValue`.
using ObservedValue = std::variant<ObservedMoney, ObservedImageUrl, ObservedUrl, ObservedRows, ObservedText,
                                   ObservedBoolean, ObservedUnsigned, ObservedTextList>;
struct ObservedField {
  std::string name;
  ObservedValue value;
};

// A finished extraction, as far as archiving reads it.
struct ObservedExtraction {
  bool pending = false;
  std::optional<std::string> page_title;
  std::uint64_t schema = 0;
  std::uint64_t observation = 0;
  std::uint64_t generation = 0;
  std::uint64_t captured_millis = 0;
  SnapshotIdentity snapshot;
  std::vector<std::uint16_t> reference_table;  // node indexes
  std::vector<ObservedNode> nodes;
  std::vector<ObservedField> fields;
};

// The caller's page-resource context, as far as archiving reads it.
struct ArchiveCallerContext {
  std::array<std::uint8_t, 32> key{};
  std::array<std::uint8_t, 16> browsing_context{};  // big-endian
  bool completed = false;
};

struct ArchiveRecord {
  ArchiveCallerContext caller;
  std::shared_ptr<const std::string> json;
  std::array<std::uint8_t, 32> key{};
  std::array<std::uint8_t, 32> digest{};
  std::array<std::uint8_t, 16> id{};
  std::size_t length = 0;
};

// The lowest version that carries the document's content.
std::uint8_t archive_version_for(const ArchivedDocument& document);

// Builds, checks and writes the archive of a finished extraction; nothing of a refused one is kept.
std::expected<ArchiveRecord, ArchiveFault> archive_observed_value(const ArchiveCallerContext& caller,
                                                                  core::ids::ProfileId profile,
                                                                  const ObservedExtraction& extraction);

}  // namespace nomvel::agentic::agent_work_artifact
