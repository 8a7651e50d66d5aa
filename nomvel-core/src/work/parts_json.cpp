/*
 * Declares how the part and input types map to JSON: enumerations as snake_case words, records as
 * named fields, and the need as a union told apart by its "kind" field. The record for a part
 * refers to the helper, state, service and need types, so a change to one of those declarations
 * also changes the JSON of a part. These declarations describe shape only; rules that span fields,
 * such as which times go with which state, are kept by part_fact_is_valid and need_is_valid.
 */
#include "nomvel/core/identifier_json.hpp"
#include "nomvel/core/work/parts.hpp"
#include "nomvel/core/work/artifact_parts_json.hpp"
#include "nomvel/json/declare.hpp"
#include "module_paths.hpp"

namespace nomvel::core::work::parts {

namespace {
}  // namespace

NOMVEL_JSON_TYPE(WorkHelperV1) {
  using H = WorkHelperV1;
  // The declaration is a function-local static, built the first time control gets here and reused
  // afterwards. The same pattern holds for the other types below, so a declaration cannot vary
  // from call to call.
  static const auto& decl = json::enumeration<H>(modules::kWorkParts, "WorkHelperV1")
                                .rename_all(json::Rename::SnakeCase)
                                .value(H::Browser, "Browser")
                                .value(H::Computer, "Computer")
                                .value(H::Connection, "Connection")
                                .value(H::Research, "Research")
                                .build();
  return decl;
}

// The words here are what a part's "state" field carries, for example "waiting". The state also
// decides which times and needs part_fact_is_valid accepts, so a new state needs a declaration
// here and a case in that switch; without the case, the function falls through to Invalid.
NOMVEL_JSON_TYPE(WorkPartStateV1) {
  using S = WorkPartStateV1;
  static const auto& decl = json::enumeration<S>(modules::kWorkParts, "WorkPartStateV1")
                                .rename_all(json::Rename::SnakeCase)
                                .value(S::Planned, "Planned")
                                .value(S::Running, "Running")
                                .value(S::Waiting, "Waiting")
                                .value(S::Done, "Done")
                                .value(S::Failed, "Failed")
                                .value(S::Stopped, "Stopped")
                                .build();
  return decl;
}

NOMVEL_JSON_TYPE(WorkInputKindV1) {
  using K = WorkInputKindV1;
  // The strings are the C++ spellings, and rename_all turns them into the JSON words, so Memory
  // becomes "memory". Renaming a string here changes the JSON even when the enumerator keeps its
  // name.
  static const auto& decl = json::enumeration<K>(modules::kWorkParts, "WorkInputKindV1")
                                .rename_all(json::Rename::SnakeCase)
                                .value(K::Memory, "Memory")
                                .value(K::Skill, "Skill")
                                .value(K::History, "History")
                                .value(K::Notes, "Notes")
                                .value(K::Tabs, "Tabs")
                                .value(K::Files, "Files")
                                .value(K::Connection, "Connection")
                                .value(K::Work, "Work")
                                .build();
  return decl;
}

namespace need {
// The tag sits beside the alternative's own fields rather than around them, so a site permission
// reads as {"kind": "allow_site", "host": "example.com"}. No alternative may therefore have a
// field of its own called "kind". ChooseFolder has no fields and is just the tag. A retry with
// neither host nor reason is also just its tag, and need_is_valid accepts it.
NOMVEL_JSON_TYPE(WorkPartNeedV1) {
  static const auto& decl =
      json::tagged_union<WorkPartNeedV1>(modules::kWorkParts, "WorkPartNeedV1",
                                         " What a part that could not do its job needs from the person, with the\n "
                                         "thing it concerns. The fix sits on the part's row.",
                                         json::Tagging::internal("kind"))
          .rename_all(json::Rename::SnakeCase)
          .variant<SignIn>("SignIn", {}, json::fields<SignIn>().field("host", &SignIn::host, json::required))
          .variant<Check>("Check", {}, json::fields<Check>().field("host", &Check::host, json::required))
          .variant<AllowSite>("AllowSite", {},
                              json::fields<AllowSite>().field("host", &AllowSite::host, json::required))
          .unit<ChooseFolder>("ChooseFolder")
          .variant<AllowFolder>("AllowFolder", {},
                                json::fields<AllowFolder>().field("path", &AllowFolder::path, json::required))
          .variant<UseConnection>("UseConnection", {},
                                  json::fields<UseConnection>()
                                      .field("connection", &UseConnection::connection, json::required)
                                      .field("reason", &UseConnection::reason, json::omit_when_none))
          .variant<Connect>("Connect", {},
                            json::fields<Connect>().field("connection", &Connect::connection, json::required))
          .variant<Retry>("Retry", {},
                          json::fields<Retry>()
                              .field("host", &Retry::host, json::omit_when_none)
                              .field("reason", &Retry::reason, json::omit_when_none))
          .build();
  return decl;
}
}  // namespace need

// Compares member by member, so two parts are equal only when their optional fields also agree in
// being set or unset. A member added to the type joins the comparison without a change here.
bool operator==(const WorkPartFactV1&, const WorkPartFactV1&) = default;

// The times are optional decimal text, not JSON numbers, and a time that is not set is left out. A
// running part has "started_ms": "1200" and no "ended_ms", which is the combination
// part_fact_is_valid asks for. Marking ended_ms as required would break Planned, Running and
// Waiting parts, which must not have an end.
NOMVEL_JSON_TYPE(WorkPartFactV1) {
  using P = WorkPartFactV1;
  static const auto& decl = json::record<P>(modules::kWorkParts, "WorkPartFactV1")
                                .field("id", &P::id, json::required)
                                .field("title", &P::title, json::required)
                                .field("helper", &P::helper, json::required)
                                .field("service", &P::service, json::omit_when_none)
                                .field("goal", &P::goal, json::required)
                                .field("state", &P::state, json::required)
                                .field("started_ms", &P::started_ms, json::omit_when_none)
                                .field("ended_ms", &P::ended_ms, json::omit_when_none)
                                .field("summary", &P::summary, json::omit_when_none)
                                .field("need", &P::need, json::omit_when_none)
                                .build();
  return decl;
}

// Only kind and label are required. The length limits on label and reference are not part of this
// declaration; input_fact_is_valid applies them.
NOMVEL_JSON_TYPE(WorkInputFactV1) {
  using I = WorkInputFactV1;
  static const auto& decl = json::record<I>(modules::kWorkParts, "WorkInputFactV1",
                                            " Something the run pulled in, drawn left of the request.")
                                .field("kind", &I::kind, json::required)
                                .field("label", &I::label, json::required)
                                .field("count", &I::count, json::omit_when_none)
                                .field("reference", &I::reference, json::omit_when_none)
                                .build();
  return decl;
}

// Both fields are optional in the JSON shape, yet part_fact_is_valid accepts a service only when
// one of them is set and the other is not.
NOMVEL_JSON_TYPE(WorkPartServiceV1) {
  using S = WorkPartServiceV1;
  static const auto& decl =
      json::record<S>(modules::kWorkParts, "WorkPartServiceV1", " What the part's mark shows: a site's host or a connection's name.")
          .field("host", &S::host, json::omit_when_none)
          .field("connection", &S::connection, json::omit_when_none)
          .build();
  return decl;
}

// A closed set, so free text cannot stand in for a reason. Names of several words are split by the
// renaming: BlockedByCheck becomes "blocked_by_check".
NOMVEL_JSON_TYPE(WorkPartReasonV1) {
  using R = WorkPartReasonV1;
  static const auto& decl =
      json::enumeration<R>(modules::kWorkParts, "WorkPartReasonV1", " Why a part could not do its job, in closed words the canvas phrases.")
          .rename_all(json::Rename::SnakeCase)
          .value(R::CouldntRead, "CouldntRead", " The page loaded but what it shows could not be read.")
          .value(R::SignedOut, "SignedOut", " The site showed its signed-out view.")
          .value(R::BlockedByCheck, "BlockedByCheck", " The site asked for a human check.")
          .value(R::NotFound, "NotFound", " The site answered, but what was asked for is not there.")
          .value(R::SiteError, "SiteError", " The site or service failed on its side.")
          .value(R::NoAnswer, "NoAnswer", " The site or service did not answer in time.")
          .build();
  return decl;
}

}  // namespace nomvel::core::work::parts
