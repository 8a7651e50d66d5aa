/*
 * Builds and extends the description of a record collection, refusing with an empty result
 * whatever breaks its limits. A spec starts in new_site_collection, and the other functions take
 * one by value and hand back the changed copy, so calls chain and a caller that passes a copy
 * keeps its own on refusal. Both the constructor and the image addition try out records_schema, so
 * a spec they return had a schema that could be built.
 */
#include "nomvel/work_composition/open_objective/site_work/site_collection.hpp"

#include <algorithm>
#include <utility>
#include <variant>

#include "nomvel/agentic/observation/semantic_action_wire.hpp"

namespace nomvel::work_composition::open_objective {

namespace obs = agentic::observation;

namespace {

// The first field of that name, compared byte for byte.
const SchemaField* field_named(const SiteCollectionSpec& spec, std::string_view name) {
  const auto it = std::ranges::find(spec.fields, name, &SchemaField::name);
  return it == spec.fields.end() ? nullptr : &*it;
}

template <typename Kind>
bool has_field_of_kind(const SiteCollectionSpec& spec, std::string_view name) {
  const SchemaField* field = field_named(spec, name);
  return field != nullptr && std::holds_alternative<Kind>(field->kind);
}

// A required text field whose byte limit is small enough for a title. new_site_collection demands
// one in first place.
bool is_title_field(const SchemaField& field) {
  const auto* text = std::get_if<obs::TextKind>(&field.kind);
  return field.required && text != nullptr && text->max_bytes <= kMaxTitleFieldBytes;
}

}  // namespace

std::optional<SiteCollectionSpec> new_site_collection(std::string name, std::vector<SchemaField> fields,
                                                      std::uint32_t limit) {
  if (name.empty() || name.size() > kMaxCollectionNameBytes) return std::nullopt;
  if (fields.size() < kMinCollectionFields || fields.size() > kMaxCollectionFields) return std::nullopt;
  if (limit < 1 || limit > kMaxCollectionRecords) return std::nullopt;
  auto safe_name = obs::is_model_safe_text(std::move(name));
  if (!safe_name || !is_title_field(fields.front())) return std::nullopt;
  SiteCollectionSpec spec;
  spec.name = std::move(*safe_name);
  spec.fields = std::move(fields);
  spec.limit = limit;
  // The schema is built only to see whether it can be, which catches field combinations the checks
  // above don't cover.
  if (!records_schema(spec)) return std::nullopt;
  return spec;
}

obs::FieldResult records_schema(const SiteCollectionSpec& spec) {
  return obs::rows_field(std::string(kRecordsFieldName), true, spec.fields, spec.limit);
}

std::optional<SiteCollectionSpec> set_url_field(SiteCollectionSpec spec, std::string_view name) {
  if (!has_field_of_kind<obs::UrlKind>(spec, name)) return std::nullopt;
  spec.url_field = std::string(name);
  return spec;
}

// The same name can't be listed twice, and the field must already be in the spec with the image
// kind.
std::optional<SiteCollectionSpec> add_image_field_name(SiteCollectionSpec spec, std::string_view name) {
  if (spec.image_fields.size() >= kMaxImageFields ||
      std::ranges::find(spec.image_fields, name) != spec.image_fields.end())
    return std::nullopt;
  if (!has_field_of_kind<obs::ImageUrlKind>(spec, name)) return std::nullopt;
  spec.image_fields.emplace_back(name);
  return spec;
}

std::optional<SiteCollectionSpec> add_image_field(SiteCollectionSpec spec) {
  if (spec.fields.size() >= kMaxCollectionFields || field_named(spec, kAddedImageFieldName) != nullptr)
    return std::nullopt;
  auto image = obs::image_url_field(std::string(kAddedImageFieldName), false, kAddedImageFieldBytes);
  if (!image) return std::nullopt;
  // Goes last, so the title field stays first. It must be in the spec before add_image_field_name
  // runs, because that looks it up by name.
  spec.fields.push_back(std::move(*image));
  // Checked again, since one more field can make a schema that was valid before fail.
  if (!records_schema(spec)) return std::nullopt;
  auto listed = add_image_field_name(std::move(spec), kAddedImageFieldName);
  if (listed) listed->image_added = true;
  return listed;
}

}  // namespace nomvel::work_composition::open_objective
