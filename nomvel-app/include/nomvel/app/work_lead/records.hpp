#pragma once
// The run's native records: every item a page read returned in a collection, addressed by the r key the lead cites
// ("r" and its one-based position, which never changes during the run), and the records shapes the run's parts
// asked for, site by site. Both live in the run's records state; callers hold its lock around every call here.

#include <cstddef>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "nomvel/app/work_lead/objects.hpp"
#include "nomvel/core/work/browse_collections.hpp"
#include "nomvel/core/work/ids.hpp"
#include "nomvel/core/work/picks.hpp"

namespace nomvel::core::work::artifact {
struct WorkArtifactV1;
}  // namespace nomvel::core::work::artifact

namespace nomvel::app::work_lead {

namespace native_value {
struct Nothing {
  friend bool operator==(const Nothing&, const Nothing&) = default;
};
struct Money {
  std::string amount;
  std::string currency;
  friend bool operator==(const Money&, const Money&) = default;
};
}  // namespace native_value
// A cell's value: nothing, text, money, a small whole number, or yes or no.
using NativeFactValue = std::variant<native_value::Nothing, std::string, native_value::Money, std::int64_t, bool>;

// Plain text as it is, money as its amount and code, a number in decimal, "yes" or "no"; nothing for no value.
std::optional<std::string> fact_value_text(const NativeFactValue& value);

struct NativeRecordFact {
  std::string label;
  ::nomvel::core::work::collection::WorkBrowseValue kind;
  NativeFactValue value;
  // Positions in the record's citations.
  std::vector<std::uint16_t> citations;
  friend bool operator==(const NativeRecordFact&, const NativeRecordFact&) = default;
};

struct NativeRecord {
  std::optional<::nomvel::core::work::ids::WorkPartId> owner;
  std::optional<::nomvel::core::work::WorkRecordMediaRefV1> record_media;
  std::optional<std::string> subtitle;
  std::optional<std::string> url;
  std::string name;
  std::vector<std::string> image_candidates;
  bool media_attempted = false;
  ::nomvel::core::work::ids::WorkArtifactId collection;
  std::vector<NativeRecordFact> facts;
  std::vector<SourceRef> citations;
  std::optional<::nomvel::core::work::collection::WorkBrowseCollection> shape;
  std::uint16_t item_index = 0;
  friend bool operator==(const NativeRecord&, const NativeRecord&) = default;
};

// The path of an address as records compare it: every trailing "/" removed, ASCII letters lowered; none when the
// text is no address or nothing is left.
std::optional<std::string> url_path_key(std::string_view address);

// What a record row says of its photo: the path key of its "url" and its "image" address, both https.
struct ImageCandidate {
  std::string key;
  std::string image;
  friend bool operator==(const ImageCandidate&, const ImageCandidate&) = default;
};

// The candidate of one row text ("key: value" fields joined by " | "): the first "url" field's path key and the first
// "image" field's address, both trimmed https addresses; none when either is missing or not https, or the key is
// empty. Only the first "url" field is tried.
std::optional<ImageCandidate> parse_image_candidate(std::string_view row);

inline constexpr std::size_t kNativeRecordsMax = 256;
inline constexpr std::size_t kPartRecordsDigestMaxBytes = 16'384;

// The r keys of the collection's items in item order; an item registered before keeps its key. Nothing registers for
// an object that is no valid collection, and items past the 256th record get no key.
std::vector<std::string> register_native_records(std::vector<NativeRecord>& records,
                                                 const ::nomvel::core::work::artifact::WorkArtifactV1& collection,
                                                 const ::nomvel::core::work::collection::WorkBrowseCollection* request);
// The key of the one record of that name (trimmed, ASCII case aside); none for no record or several.
std::optional<std::string> native_record_key_for_name(std::span<const NativeRecord> records, std::string_view name);
// The name of the record the key ("r" and 1 to the count, "+" allowed) names.
std::optional<std::string> native_record_name(std::span<const NativeRecord> records, std::string_view key);
// "r2: Name — Label: value · …" lines for the part's records, within 16,384 bytes.
std::string part_records_digest(std::span<const NativeRecord> records,
                                const ::nomvel::core::work::ids::WorkPartId& part);

// One entry of the lead's records argument: a record it selects by key, with what it adds to it.
struct RecordSelection {
  std::string key;
  std::vector<std::pair<std::string, std::string>> facts;
  std::optional<std::string> annotation;
  std::optional<std::string> subtitle;
  bool recommended = false;
  friend bool operator==(const RecordSelection&, const RecordSelection&) = default;
};

// A key text, or an object whose key is its first non-blank "source", "key", "record", "r" or "id"; none otherwise.
std::optional<RecordSelection> read_record_selection(const nlohmann::json& entry);

struct RecordsRequest {
  std::string title;
  std::vector<RecordSelection> selections;
  bool sheet = false;
  friend bool operator==(const RecordsRequest&, const RecordsRequest&) = default;
};

inline constexpr std::size_t kRecordsObjectTitleChars = 60;
inline constexpr std::size_t kRecordsObjectMax = 12;
inline constexpr std::string_view kRecordsTitleRefusal = "records_title needs a few words naming what was found";
// The title without emphasis marks, its first non-blank line cut to 60 characters; none when nothing is left.
std::optional<std::string> records_object_title(std::string_view title);

// Picks of the first twelve records, titled by the first record that carries a shape; none without one.
std::optional<RecordsRequest> automatic_records_selection(std::span<const NativeRecord> records);

struct SiteRecordsShape {
  // Lower-case ASCII, without any leading "www.".
  std::string host;
  ::nomvel::core::work::collection::WorkBrowseCollection shape;
  friend bool operator==(const SiteRecordsShape&, const SiteRecordsShape&) = default;
};

inline constexpr std::size_t kSiteRecordsShapesKept = 32;

// Appends the host's shape unless an entry of that host with equal columns is held, or 32 entries are.
void remember_site_records_shape(std::vector<SiteRecordsShape>& shapes, std::string_view host,
                                 const ::nomvel::core::work::collection::WorkBrowseCollection& shape);

}  // namespace nomvel::app::work_lead
