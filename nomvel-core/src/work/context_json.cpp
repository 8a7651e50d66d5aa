// JSON forms and registry entries of the context selection and of the disclosure manifest.

#include "nomvel/core/identifier_json.hpp"
#include "nomvel/core/work/context.hpp"
#include "nomvel/json/declare.hpp"
#include "module_paths.hpp"

namespace nomvel::core::work::context {

namespace {
}  // namespace

// The snake_case rule governs the written names, so renaming a value string here changes the JSON
// form. A new enumerator needs its own value entry.
NOMVEL_JSON_TYPE(WorkContextItemKind) {
  using K = WorkContextItemKind;
  // The function-local static is initialised on the first call, once even with concurrent callers,
  // and later calls return the same declaration. The other declarations here follow the same
  // pattern.
  static const auto& decl =
      json::enumeration<K>(modules::kWorkContext, "WorkContextItemKind")
          .rename_all(json::Rename::SnakeCase)
          .value(K::Note, "Note")
          .value(K::Task, "Task")
          .value(K::Object, "Object")
          .value(K::Tab, "Tab")
          .value(K::Objective, "Objective")
          .value(K::Artifact, "Artifact")
          .value(K::Subject, "Subject")
          .value(K::Finding, "Finding")
          .value(K::Source, "Source")
          .value(K::Decision, "Decision",
                 " The person's recorded choice about an element: added natively from\n durable Work state, never "
                 "selected.")
          .build();
  return decl;
}

// The value has an effect at admission: one private item makes admit_work_context answer a
// PublicRead with ReviewRequired.
NOMVEL_JSON_TYPE(WorkContextVisibility) {
  static const auto& decl =
      json::enumeration<WorkContextVisibility>(
          modules::kWorkContext, "WorkContextVisibility",
          " Public items originate from public provider research and may accompany a\n user-directed public read. "
          "Everything the user wrote or browsed is private.")
          .rename_all(json::Rename::SnakeCase)
          .value(WorkContextVisibility::Public, "Public")
          .value(WorkContextVisibility::Private, "Private")
          .build();
  return decl;
}

// PublicRead, public_read in snake case, is the one purpose that admit_work_context treats
// differently; Planning and Agent pass through the same checks without the private-context gate.
NOMVEL_JSON_TYPE(WorkContextPurpose) {
  using P = WorkContextPurpose;
  static const auto& decl =
      json::enumeration<P>(modules::kWorkContext, "WorkContextPurpose")
          .rename_all(json::Rename::SnakeCase)
          .value(P::Planning, "Planning")
          .value(P::PublicRead, "PublicRead")
          .value(P::Agent, "Agent",
                 " The routine agent loop: the model sees the bodies, and search text that\n repeats private context "
                 "is refused natively.")
          .build();
  return decl;
}

// Both fields are compared with the resolved item during admission. A different element gives
// Invalid, while the same element with a different revision gives Conflict, so the revision must
// be returned exactly as it was received.
NOMVEL_JSON_TYPE(WorkContextSelectionItem) {
  static const auto& decl = json::record<WorkContextSelectionItem>(modules::kWorkContext, "WorkContextSelectionItem")
                                .field("element", &WorkContextSelectionItem::element, json::required)
                                .field("revision", &WorkContextSelectionItem::revision, json::required)
                                .build();
  return decl;
}

// items is required even when there is nothing in it: a request that only consents to tabs still
// carries an empty list. The two consent flags are written only when true, so their absence from
// the output means no consent.
NOMVEL_JSON_TYPE(WorkContextSelectionV1) {
  using S = WorkContextSelectionV1;
  static const auto& decl =
      json::record<S>(modules::kWorkContext, "WorkContextSelectionV1",
                      " The user's selection as displayed: element ids plus the identity token the\n UI saw for each "
                      "(resource revision, artifact id, tab URL, Work revision).")
          .field("environment", &S::environment, json::required)
          .field("items", &S::items, json::required)
          .field("tabs", &S::tabs, json::omit_when_false,
                 " The person's consent, for this request, to list their open tabs of\n the current window as "
                 "context: title, host and path, never content.")
          .field("blocks", &S::blocks, json::omit_when_false,
                 " This request may resolve a specifically referenced block on its canvas.\n No other block bodies or "
                 "titles are disclosed implicitly.")
          .build();
  return decl;
}

// There is no scheme field; context_tab_from_url accepts only https, so tabs built there need
// none. signed_in is not examined by tab_is_valid.
NOMVEL_JSON_TYPE(WorkContextTabV1) {
  using T = WorkContextTabV1;
  static const auto& decl =
      json::record<T>(modules::kWorkContext, "WorkContextTabV1", " One open tab: never its page content or query.")
          .field("title", &T::title, json::required)
          .field("host", &T::host, json::required)
          .field("path", &T::path, json::required)
          .field("signed_in", &T::signed_in, json::omit_when_false,
                 " The profile holds a first-party cookie for this host: a closed fact,\n never an account or a name. "
                 "It offers a grant; it never grants one.")
          .build();
  return decl;
}

// The body has no field, so a reader can compare content only through the digest, after applying
// the same truncation. bytes measures that shortened body and leaves out the title. truncated is
// required, so false is written too, unlike implicit. The implicit flag also tells apart two
// entries for one element, which disclosure_is_valid allows when their flags differ.
NOMVEL_JSON_TYPE(WorkContextItemV1) {
  using I = WorkContextItemV1;
  static const auto& decl =
      json::record<I>(modules::kWorkContext, "WorkContextItemV1")
          .field("element", &I::element, json::required)
          .field("kind", &I::kind, json::required)
          .field("title", &I::title, json::required)
          .field("revision", &I::revision, json::required)
          .field("digest", &I::digest, json::required, " Hex SHA-256 of the admitted body after truncation.")
          .field("bytes", &I::bytes, json::required)
          .field("truncated", &I::truncated, json::required)
          .field("visibility", &I::visibility, json::required)
          .field("implicit", &I::implicit, json::omit_when_false,
                 " Added natively from durable Work state (decisions), not from the\n person's selection.")
          .build();
  return decl;
}

// The defaulted comparison goes member by member, so a member added to the struct is included
// automatically, provided its type can be compared. Vector order counts: the same items in another
// order make two manifests unequal.
bool operator==(const WorkContextDisclosureV1&, const WorkContextDisclosureV1&) = default;

// This declares the shape only; rules between fields are held by disclosure_is_valid, which wants
// version 1 and a total_bytes equal to the sum of the items' bytes. items stays present when
// empty, as in a manifest with only tabs, while empty tabs are left out.
NOMVEL_JSON_TYPE(WorkContextDisclosureV1) {
  using D = WorkContextDisclosureV1;
  static const auto& decl =
      json::record<D>(modules::kWorkContext, "WorkContextDisclosureV1",
                      " The persisted manifest: bound to the plan revision or execution spec it\n informed, renderable "
                      "by chrome before dispatch from the same struct.")
          .field("version", &D::version, json::required)
          .field("environment", &D::environment, json::required)
          .field("environment_revision", &D::environment_revision, json::required)
          .field("purpose", &D::purpose, json::required)
          .field("items", &D::items, json::required)
          .field("total_bytes", &D::total_bytes, json::required)
          .field("tabs", &D::tabs, json::omit_when_empty,
                 " Open tabs the person consented to list; the canvas shows them as page\n cards without a read.")
          .field("blocks", &D::blocks, json::omit_when_false,
                 " Request-bound canvas access for uniquely resolved block tools.")
          .build();
  return decl;
}

}  // namespace nomvel::core::work::context
