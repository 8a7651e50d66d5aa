#pragma once
// The records a page task must bring back: the collection's name, the fields of one record, how many records are
// wanted, which field holds each record's own address and which hold its pictures. Every builder takes the collection
// by value and gives it back only when it holds: a builder that refuses has dropped it, and the caller goes on without
// a collection or refuses on its own.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/agentic/observation/semantic_extract.hpp"

namespace nomvel::work_composition::open_objective {

using agentic::observation::SchemaField;

inline constexpr std::size_t kMaxCollectionNameBytes = 512;
inline constexpr std::size_t kMinCollectionFields = 2;
inline constexpr std::size_t kMaxCollectionFields = 17;
inline constexpr std::uint32_t kMaxCollectionRecords = 32;
// The first field is the record's title.
inline constexpr std::uint32_t kMaxTitleFieldBytes = 512;
inline constexpr std::size_t kMaxImageFields = 3;
inline constexpr std::string_view kAddedImageFieldName = "image";
inline constexpr std::uint32_t kAddedImageFieldBytes = 2048;
// The name under which the page agent returns its records.
inline constexpr std::string_view kRecordsFieldName = "output_0";

struct SiteCollectionSpec {
  std::string name;
  std::vector<SchemaField> fields;
  std::vector<std::string> image_fields;  // each an image_url field of `fields`, none twice
  std::optional<std::string> url_field;   // a url field of `fields`: the record's own address
  std::uint32_t limit = 0;
  bool image_added = false;  // `fields` ends with the "image" field that add_image_field appended
};

// A collection with no image or url field yet, or none: the name must be 1 to 512 bytes of model-safe text, the fields
// 2 to 17 with a required text field of at most 512 bytes first, the limit 1 to 32, and the fields must build the
// record schema.
std::optional<SiteCollectionSpec> new_site_collection(std::string name, std::vector<SchemaField> fields,
                                                      std::uint32_t limit);

// The required "output_0" object whose fields are a copy of the collection's and whose record count is its limit, or
// the object builder's refusal (a nested list or object, a bad or repeated name).
agentic::observation::FieldResult records_schema(const SiteCollectionSpec& spec);

// The collection with `url_field` set to (or replaced by) the name of one of its url fields; none for any other name.
std::optional<SiteCollectionSpec> set_url_field(SiteCollectionSpec spec, std::string_view name);

// The collection with the name of one of its image_url fields listed, while fewer than three are and it is not listed
// yet; none otherwise.
std::optional<SiteCollectionSpec> add_image_field_name(SiteCollectionSpec spec, std::string_view name);

// The collection with an optional image_url field "image" of at most 2,048 bytes appended and listed, `image_added`
// set; none when the collection has 17 fields already, holds a field named "image" of any kind, or cannot list one
// more.
std::optional<SiteCollectionSpec> add_image_field(SiteCollectionSpec spec);

}  // namespace nomvel::work_composition::open_objective
