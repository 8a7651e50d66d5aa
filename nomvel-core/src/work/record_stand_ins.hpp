#pragma once
// The stand-in JSON declaration for a record that has no struct yet and is carried whole. It stands under the
// record's registry path, so that the records naming it are complete and the registry has no dangling reference;
// the record's family replaces it with the real declaration.

#include <string>
#include <string_view>

#include "nomvel/json/declare.hpp"

namespace nomvel::core::work::detail {

// Copies one JSON value from the reader to the writer in the writer's compact form.
bool copy_json_value(json::Reader& reader, json::Writer& writer);

// For a record that has no struct yet and is carried whole: one JSON object kept as its compact text in the
// member `json`, written back as it was read.
template <class T>
class VerbatimObjectDecl final : public json::TypeDecl {
 public:
  using TypeDecl::TypeDecl;
  bool read(json::Reader& r, void* out) const override {
    r.skip_whitespace();
    if (r.peek() != '{') return r.invalid_type("struct " + name());
    std::string& text = static_cast<T*>(out)->json;
    text.clear();
    json::Writer w(text);
    return copy_json_value(r, w);
  }
  void write(json::Writer& w, const void* in) const override {
    const std::string& text = static_cast<const T*>(in)->json;
    w.raw(text.empty() ? std::string_view("{}") : std::string_view(text));
  }
  void describe(json::Registry&, json::TypeEntry&) const override {}
};

template <class T>
const json::TypeDecl& verbatim_object_type(std::string_view module, std::string_view name, std::string_view doc) {
  return *new VerbatimObjectDecl<T>(std::string(module), std::string(name), std::string(doc));
}

}  // namespace nomvel::core::work::detail
