#pragma once
// Record fields for the collection tests, built through the extraction builders so every field is one the
// builders accept; a case names only the fields it is about.

#include <cstdint>
#include <string>
#include <vector>

#include "nomvel/agentic/observation/semantic_extract.hpp"

namespace work_composition_support {

namespace obs = nomvel::agentic::observation;

inline obs::SchemaField text_of(std::string name, bool required = false, std::uint32_t max_bytes = 200) {
  return obs::text_field(std::move(name), required, max_bytes).value();
}
inline obs::SchemaField url_of(std::string name, bool required = false) {
  return obs::url_field(std::move(name), required, 2048).value();
}
inline obs::SchemaField image_of(std::string name, bool required = false) {
  return obs::image_url_field(std::move(name), required, 2048).value();
}

// A required 200-byte title "title" and then optional text fields "f1", "f2", … up to `count` fields in all.
inline std::vector<obs::SchemaField> titled_fields(std::size_t count) {
  std::vector<obs::SchemaField> fields{text_of("title", true)};
  while (fields.size() < count) fields.push_back(text_of("f" + std::to_string(fields.size())));
  return fields;
}

// `fields` after the title.
inline std::vector<obs::SchemaField> titled(std::vector<obs::SchemaField> fields) {
  fields.insert(fields.begin(), text_of("title", true));
  return fields;
}

}  // namespace work_composition_support
