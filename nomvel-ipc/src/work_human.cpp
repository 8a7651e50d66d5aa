/*
 * Describes to the JSON layer how the records and words about a page that needs a person are
 * written and read. Each description is a function-local static, so its builder chain runs once,
 * on first use, and later calls return the same object. Records pair a key with a member pointer
 * for each field, while enumerations list the names from which their wire words are made. Nothing
 * here decides when a page changes phase or whether a check passes; the declarations only fix the
 * shape.
 */
#include "nomvel/ipc/work_human.hpp"

#include "module_paths.hpp"
#include "nomvel/core/identifier_json.hpp"
#include "nomvel/json/declare.hpp"

namespace nomvel::ipc::work::human {

// All three keys must be present. A generation of -1 or an attempt identifier in lower case is
// refused while reading, so code that receives this id from JSON meets neither.
NOMVEL_JSON_TYPE(WorkHumanPageIdV1) {
  using P = WorkHumanPageIdV1;
  // The language guards the initialiser of a static local, so two threads asking at once still
  // build one declaration. The order of the field calls matters: refusals list the accepted keys
  // in it.
  static const auto& decl = json::record<P>(modules::kWorkHuman, "WorkHumanPageIdV1")
                                .field("attempt", &P::attempt, json::required)
                                .field("step", &P::step, json::required)
                                .field("generation", &P::generation, json::required)
                                .build();
  return decl;
}

// Sizes are whole numbers: a width of 1.5 is refused as not being a u32 and is not rounded. The
// declaration settles types and presence only, not whether the rectangle lies inside a page.
NOMVEL_JSON_TYPE(WorkHumanRegionV1) {
  using R = WorkHumanRegionV1;
  static const auto& decl = json::record<R>(modules::kWorkHuman, "WorkHumanRegionV1")
                                .field("x", &R::x, json::required)
                                .field("y", &R::y, json::required)
                                .field("width", &R::width, json::required)
                                .field("height", &R::height, json::required)
                                .build();
  return decl;
}

// The strings are the names before renaming: WaitingForHuman travels as waiting_for_human and
// Reading as reading. Renaming an entry therefore changes the wire word.
NOMVEL_JSON_TYPE(WorkHumanPhaseV1) {
  using P = WorkHumanPhaseV1;
  static const auto& decl = json::enumeration<P>(modules::kWorkHuman, "WorkHumanPhaseV1")
                                .rename_all(json::Rename::SnakeCase)
                                .value(P::Reading, "Reading")
                                .value(P::WaitingForHuman, "WaitingForHuman")
                                .value(P::Presenting, "Presenting")
                                .value(P::Presented, "Presented")
                                .value(P::Continuing, "Continuing")
                                .value(P::Released, "Released")
                                .build();
  return decl;
}

// The list is closed, so a word outside these seven is refused on reading. UserDecision is written
// user_decision.
NOMVEL_JSON_TYPE(WorkHumanReasonV1) {
  using R = WorkHumanReasonV1;
  static const auto& decl = json::enumeration<R>(modules::kWorkHuman, "WorkHumanReasonV1")
                                .rename_all(json::Rename::SnakeCase)
                                .value(R::SignIn, "SignIn")
                                .value(R::Challenge, "Challenge")
                                .value(R::Permission, "Permission")
                                .value(R::Verification, "Verification")
                                .value(R::UserDecision, "UserDecision")
                                .value(R::SensitiveEffect, "SensitiveEffect")
                                .value(R::UnsupportedInteraction, "UnsupportedInteraction")
                                .build();
  return decl;
}

NOMVEL_JSON_TYPE(WorkHumanAccountV1) {
  using A = WorkHumanAccountV1;
  static const auto& decl = json::enumeration<A>(modules::kWorkHuman, "WorkHumanAccountV1")
                                .rename_all(json::Rename::SnakeCase)
                                .value(A::Anonymous, "Anonymous")
                                .value(A::SignedInPublicOnly, "SignedInPublicOnly")
                                .build();
  return decl;
}

// can_continue and can_extend travel beside the phase, so a reader takes them from the record and
// need not work them out. Every key is required, hence a page in the Released phase still carries
// reason and remaining_millis.
NOMVEL_JSON_TYPE(WorkHumanPageV1) {
  using P = WorkHumanPageV1;
  static const auto& decl = json::record<P>(modules::kWorkHuman, "WorkHumanPageV1")
                                .field("id", &P::id, json::required)
                                .field("phase", &P::phase, json::required)
                                .field("reason", &P::reason, json::required)
                                .field("remaining_millis", &P::remaining_millis, json::required)
                                .field("document_revision", &P::document_revision, json::required)
                                .field("can_continue", &P::can_continue, json::required)
                                .field("can_extend", &P::can_extend, json::required)
                                .field("work_memory", &P::work_memory, json::required)
                                .build();
  return decl;
}

// Only error may be null, and its key is still written then.
NOMVEL_JSON_TYPE(WorkHumanResponseV1) {
  using R = WorkHumanResponseV1;
  static const auto& decl = json::record<R>(modules::kWorkHuman, "WorkHumanResponseV1")
                                .field("version", &R::version, json::required)
                                .field("profile", &R::profile, json::required)
                                .field("work", &R::work, json::required)
                                .field("accepted", &R::accepted, json::required)
                                .field("pages", &R::pages, json::required)
                                .field("error", &R::error, json::null_when_none)
                                .build();
  return decl;
}

NOMVEL_JSON_TYPE(WorkHumanCheckOutcomeV1) {
  using O = WorkHumanCheckOutcomeV1;
  // The limit stated for clear binds whoever acts on the outcome, since the value itself carries
  // just the word.
  static const auto& decl =
      json::enumeration<O>(modules::kWorkHuman, "WorkHumanCheckOutcomeV1",
                           " Fresh native check result; `clear` grants no actor or account authority.")
          .rename_all(json::Rename::SnakeCase)
          .value(O::Waiting, "Waiting")
          .value(O::Clear, "Clear")
          .value(O::OpenPage, "OpenPage")
          .value(O::Unavailable, "Unavailable")
          .build();
  return decl;
}

// Has no error key, unlike WorkHumanResponseV1, so a check that did not succeed has to be told
// through outcome.
NOMVEL_JSON_TYPE(WorkHumanCheckResponseV1) {
  using R = WorkHumanCheckResponseV1;
  static const auto& decl = json::record<R>(modules::kWorkHuman, "WorkHumanCheckResponseV1")
                                .field("version", &R::version, json::required)
                                .field("profile", &R::profile, json::required)
                                .field("work", &R::work, json::required)
                                .field("page", &R::page, json::required)
                                .field("outcome", &R::outcome, json::required)
                                .build();
  return decl;
}

}  // namespace nomvel::ipc::work::human
