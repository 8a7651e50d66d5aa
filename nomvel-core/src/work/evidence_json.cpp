// The JSON of an evidence preview and of the step kind that produced its content.

#include "nomvel/core/identifier_json.hpp"
#include "nomvel/core/work/evidence_preview.hpp"
#include "nomvel/core/work/execution_evidence.hpp"
#include "nomvel/json/declare.hpp"

namespace nomvel::core::work {

namespace {
constexpr std::string_view kEvidenceDomain = "nomvel_core::work::artifact";
using json::required;
}  // namespace

NOMVEL_JSON_TYPE(WorkEvidenceSourceV1) {
  using F = WorkFileSource;
  using C = WorkCommandSource;
  using S = WorkProviderSearchSource;
  // Built on the first call and reused afterwards. The tag sits among the variant's own fields,
  // which is why a file's kind is stored as "file_kind": plain "kind" is taken. With snake case a
  // file step reads as kind "file" beside path, name and file_kind, and native extraction is the
  // tag alone. Renaming a variant or field here changes the JSON, so text written earlier would no
  // longer match.
  static const auto& decl =
      json::tagged_union<WorkEvidenceSourceV1>(kEvidenceDomain, "WorkEvidenceSourceV1", {}, json::Tagging::internal("kind"))
          .rename_all(json::Rename::SnakeCase)
          .unit<WorkNativeExtractionSource>("NativeExtraction")
          .variant<F>("File", " A file step inside a granted folder.",
                      json::fields<F>()
                          .field("path", &F::path, required)
                          .field("name", &F::name, required)
                          .field("file_kind", &F::file_kind, required))
          .variant<C>("Command", {},
                      json::fields<C>()
                          .field("cwd", &C::cwd, required)
                          .field("command", &C::command, required)
                          .field("outcome", &C::outcome, required))
          .variant<S>("ProviderSearch", {},
                      json::fields<S>()
                          .field("provider", &S::provider, required)
                          .field("model", &S::model, required)
                          .field("url", &S::url, required)
                          .field("title", &S::title, required)
                          .field("response_id", &S::response_id, required)
                          .field("search_call_id", &S::search_call_id, required))
          .build();
  return decl;
}

NOMVEL_JSON_TYPE(WorkEvidencePreviewV1) {
  using R = WorkEvidencePreviewV1;
  // Two fields may be absent from the JSON: `link_destination` is left out when it has no value,
  // and a missing `source` takes its default, so a preview without one still reads. The rest are
  // required. `source_bytes` is text because a front-end that keeps numbers as doubles is exact
  // only up to 9007199254740992; one more than that would be rounded back to it.
  static const auto& decl =
      json::record<R>(kEvidenceDomain, "WorkEvidencePreviewV1",
                      " Selected historical source content. This cannot restore a browser context,\n action "
                      "reference, or execution authority. It remains untrusted source data.")
          .field("version", &R::version, required)
          .field("link", &R::link, required)
          .field("origin", &R::origin, required)
          .field("role", &R::role, required)
          .field("text", &R::text, required)
          .field("truncated", &R::truncated, required)
          .decimal_text_field("source_bytes", &R::source_bytes, required,
                              " Size of the source in bytes, as decimal text so that a front-end\n number loses no "
                              "precision.")
          .field("link_destination", &R::link_destination, json::omit_when_none,
                 " Exact archived link destination, distinct from the source page origin.")
          .field("source", &R::source, json::default_when_missing)
          .build();
  return decl;
}

}  // namespace nomvel::core::work
