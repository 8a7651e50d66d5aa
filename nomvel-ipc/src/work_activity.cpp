/*
 * Builds the JSON declarations for what a running attempt reports: its current activity, the
 * signal that carries it, the browser pages with their frames, the response that gathers them, and
 * the context preview. Each body builds its declaration once, in a function-local static, and
 * hands out the same object on every later call. A declaration ties JSON keys to member pointers,
 * so renaming a C++ member leaves the JSON alone, while changing a quoted key changes the contract
 * with whoever reads it. The types nest: a response holds signals and pages, a signal holds an
 * activity, and a page may hold a frame.
 */
#include "nomvel/ipc/work_activity.hpp"

#include "module_paths.hpp"
#include "nomvel/core/identifier_json.hpp"
#include "nomvel/json/declare.hpp"

namespace nomvel::ipc::work {

NOMVEL_JSON_TYPE(WorkActivityV1) {
  using A = WorkActivityV1;
  // The JSON text comes from the rename rule, not from the quoted names: `ProducingArtifact` is
  // written as "producing_artifact" and `Paused` as "paused". Renaming a quoted name therefore
  // changes what is sent, even if the enumerator stays the same.
  static const auto& decl = json::enumeration<A>(modules::kWork, "WorkActivityV1", " What an attempt is doing now.")
                                .rename_all(json::Rename::SnakeCase)
                                .value(A::Planning, "Planning")
                                .value(A::Delegating, "Delegating")
                                .value(A::Searching, "Searching")
                                .value(A::Reading, "Reading")
                                .value(A::Interacting, "Interacting")
                                .value(A::Verifying, "Verifying")
                                .value(A::Recovering, "Recovering")
                                .value(A::Paused, "Paused")
                                .value(A::Comparing, "Comparing")
                                .value(A::ProducingArtifact, "ProducingArtifact")
                                .value(A::WaitingForApproval, "WaitingForApproval")
                                .value(A::WaitingForHuman, "WaitingForHuman")
                                .value(A::Cancelling, "Cancelling")
                                .value(A::Finishing, "Finishing")
                                .build();
  return decl;
}

NOMVEL_JSON_TYPE(WorkSignalV1) {
  using S = WorkSignalV1;
  // Every field is required, so a signal that lacks one of its identifiers or its `basis_revision`
  // is refused on reading and not filled in with a default.
  static const auto& decl =
      json::record<S>(modules::kWork, "WorkSignalV1",
                      " Transient signal of one attempt; it never changes durable execution state.")
          .field("version", &S::version, json::required)
          .field("owner", &S::owner, json::required)
          .field("profile", &S::profile, json::required)
          .field("work", &S::work, json::required)
          .field("basis_revision", &S::basis_revision, json::required)
          .field("execution", &S::execution, json::required)
          .field("node", &S::node, json::required)
          .field("attempt", &S::attempt, json::required)
          .field("activity", &S::activity, json::required)
          .build();
  return decl;
}

NOMVEL_JSON_TYPE(WorkPageFrameV1) {
  using F = WorkPageFrameV1;
  static const auto& decl = json::record<F>(modules::kWork, "WorkPageFrameV1")
                                .field("generation", &F::generation, json::required)
                                .field("width", &F::width, json::required)
                                .field("height", &F::height, json::required)
                                .build();
  return decl;
}

NOMVEL_JSON_TYPE(WorkPageV1) {
  using P = WorkPageV1;
  // A page that has no frame, part or title still carries those keys, with null as their value: a
  // page without a frame is written with `"frame": null`. The other five fields must be there.
  static const auto& decl =
      json::record<P>(modules::kWork, "WorkPageV1", " A page one browser step opened, with its newest frame.")
          .field("execution", &P::execution, json::required)
          .field("attempt", &P::attempt, json::required)
          .field("step", &P::step, json::required)
          .field("url", &P::url, json::required)
          .field("live", &P::live, json::required)
          .field("frame", &P::frame, json::null_when_none)
          .field("part", &P::part, json::null_when_none)
          .field("title", &P::title, json::null_when_none)
          .build();
  return decl;
}

NOMVEL_JSON_TYPE(WorkActivityResponseV1) {
  using R = WorkActivityResponseV1;
  // `pages` alone may be missing on reading, and then takes its default; a response without
  // `signals` is refused. `error` is written as null when there is none.
  static const auto& decl =
      json::record<R>(modules::kWork, "WorkActivityResponseV1", " The answer to the activity poll of one Work.")
          .field("version", &R::version, json::required)
          .field("profile", &R::profile, json::required)
          .field("work", &R::work, json::required)
          .field("signals", &R::signals, json::required)
          .field("pages", &R::pages, json::default_when_missing)
          .field("error", &R::error, json::null_when_none)
          .build();
  return decl;
}

namespace context_preview {
NOMVEL_JSON_TYPE(WorkContextPreviewV1) {
  // The tag is internal, so "kind" sits beside the variant's own fields and not around them: an
  // admitted preview looks like `{"kind": "admitted", "disclosure": ...}` and a refused one like
  // `{"kind": "refused", "error": ...}`. A variant must not gain a field named "kind", since it
  // would clash with the tag.
  static const auto& decl =
      json::tagged_union<WorkContextPreviewV1>(modules::kWork, "WorkContextPreviewV1",
                                               " The context manifest the composer shows before a request is sent.",
                                               json::Tagging::internal("kind"))
          .rename_all(json::Rename::SnakeCase)
          .variant<Admitted>("Admitted", {},
                             json::fields<Admitted>().field("disclosure", &Admitted::disclosure, json::required))
          .variant<Refused>("Refused", {}, json::fields<Refused>().field("error", &Refused::error, json::required))
          .build();
  return decl;
}
}  // namespace context_preview

}  // namespace nomvel::ipc::work
