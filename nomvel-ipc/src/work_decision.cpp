/*
 * Declares the JSON shapes for a profile's decision preference: the choice itself, the arguments
 * of the command that sets it, the record that reports it, and the notice that it changed. The
 * choice type is shared, so its spelling is the same when it is set and when it is read back. The
 * notice names the profile but not the new choice.
 */
#include "nomvel/ipc/work_decision.hpp"

#include "module_paths.hpp"
#include "nomvel/core/work/command_signatures.hpp"
#include "nomvel/json/declare.hpp"

namespace nomvel::ipc::work::decision {

NOMVEL_JSON_TYPE(WorkDecisionChoiceV1) {
  using E = WorkDecisionChoiceV1;
  static const auto& decl =
      json::enumeration<E>(modules::kWorkDecision, "WorkDecisionChoiceV1",
                           " Trusted per-profile choice; page and model output cannot select it.")
          .rename_all(json::Rename::SnakeCase)
          .value(E::Recommended, "Recommended")
          .value(E::Standard, "Standard")
          .value(E::Off, "Off")
          .build();
  return decl;
}

// A command's arguments are never entered in the registry under a module of their own: the command's signature
// takes their names and types.
NOMVEL_JSON_TYPE(WorkSetDecisionPreferenceArguments) {
  using T = WorkSetDecisionPreferenceArguments;
  using core::work::commands::command_argument_key;
  // Each `json_key` applies to the field declared just before it, so a new field must not be put
  // between the two. The keys come from the same helper that the command signatures offer, and
  // unknown keys are skipped here instead of refused.
  static const auto& decl =
      json::record<T>({}, "WorkSetDecisionPreferenceArguments")
          .field("expected_profile", &T::expected_profile, json::required)
          .json_key(command_argument_key("expected_profile"))
          .field("choice", &T::choice, json::required)
          .json_key(command_argument_key("choice"))
          .ignore_unknown_keys()
          .build();
  return decl;
}

NOMVEL_JSON_TYPE(WorkDecisionPreferenceV1) {
  using P = WorkDecisionPreferenceV1;
  // `choice` and `effective` are sent separately and both are required, so a reader need not work
  // out one from the other.
  static const auto& decl = json::record<P>(modules::kWorkDecision, "WorkDecisionPreferenceV1")
                                .field("version", &P::version, json::required)
                                .field("profile", &P::profile, json::required)
                                .field("choice", &P::choice, json::required)
                                .field("effective", &P::effective, json::required)
                                .field("typesafe_key_present", &P::typesafe_key_present, json::required)
                                .field("error", &P::error, json::null_when_none)
                                .build();
  return decl;
}

NOMVEL_JSON_TYPE(WorkDecisionPreferenceChangedV1) {
  using C = WorkDecisionPreferenceChangedV1;
  static const auto& decl =
      json::record<C>(modules::kWorkDecision, "WorkDecisionPreferenceChangedV1",
                      " Invalidation only: read the current preference after delivery.")
          .field("profile", &C::profile, json::required)
          .build();
  return decl;
}

}  // namespace nomvel::ipc::work::decision
