/*
 * Describes the JSON for listing and changing a person's memories and skills. Each area has a
 * change union, tagged by kind, and a response record that returns the current rows together with
 * what went wrong, if anything. A refusal on the content has its own closed enumeration and its
 * own key, apart from the general error, so a reader can tell the two apart. The declarations are
 * built once, on first use, and carry no rules of their own about length, secrets or names.
 */
#include "nomvel/ipc/work_personal.hpp"

#include "module_paths.hpp"
#include "nomvel/core/identifier_json.hpp"
#include "nomvel/json/declare.hpp"

namespace nomvel::ipc::work::personal {

// Both keys may be null, and the shape does not insist that one is set. A key outside the two,
// such as limit, is refused.
NOMVEL_JSON_TYPE(WorkMemoryQueryV1) {
  using Q = WorkMemoryQueryV1;
  static const auto& decl =
      json::record<Q>(modules::kWorkPersonal, "WorkMemoryQueryV1",
                      " Which memories to list: the words to look for, or one work's.")
          .field("query", &Q::query, json::null_when_none)
          .field("work", &Q::work, json::null_when_none)
          .build();
  return decl;
}

namespace memory_change {
// Forgetting one memory and forgetting all are separate kinds. Because id is required for forget,
// a request that loses its id fails to read and cannot turn into {"kind":"forget_all"}.
NOMVEL_JSON_TYPE(WorkMemoryChangeV1) {
  // Edit replaces by id and needs both text and memory, so a caller that changes only one of them
  // must send the other as it stands.
  static const auto& decl =
      json::tagged_union<WorkMemoryChangeV1>(modules::kWorkPersonal, "WorkMemoryChangeV1", {},
                                             json::Tagging::internal("kind"))
          .rename_all(json::Rename::SnakeCase)
          .variant<Add>("Add", " A fact the person writes themselves.",
                        json::fields<Add>()
                            .field("text", &Add::text, json::required)
                            .field("memory", &Add::memory, json::required))
          .variant<Edit>("Edit", {},
                         json::fields<Edit>()
                             .field("id", &Edit::id, json::required)
                             .field("text", &Edit::text, json::required)
                             .field("memory", &Edit::memory, json::required))
          .variant<Forget>("Forget", {}, json::fields<Forget>().field("id", &Forget::id, json::required))
          .unit<ForgetAll>("ForgetAll")
          .build();
  return decl;
}
}  // namespace memory_change

// TooLong is written too_long; the rest are single words. These values describe the fact's text,
// while failures of other sorts go under error in the response.
NOMVEL_JSON_TYPE(WorkMemoryRefusalV1) {
  using R = WorkMemoryRefusalV1;
  static const auto& decl = json::enumeration<R>(modules::kWorkPersonal, "WorkMemoryRefusalV1")
                                .rename_all(json::Rename::SnakeCase)
                                .value(R::Empty, "Empty")
                                .value(R::TooLong, "TooLong")
                                .value(R::Lines, "Lines")
                                .value(R::Secret, "Secret")
                                .build();
  return decl;
}

NOMVEL_JSON_TYPE(WorkMemoryResponseV1) {
  using R = WorkMemoryResponseV1;
  // refused and error are both written as null when empty, so their keys are present in every
  // answer. A reader must check both before it takes the change as done.
  static const auto& decl =
      json::record<R>(modules::kWorkPersonal, "WorkMemoryResponseV1")
          .field("version", &R::version, json::required)
          .field("profile", &R::profile, json::required)
          .field("memories", &R::memories, json::required)
          .field("refused", &R::refused, json::null_when_none,
                 " Why a fact was refused: it looks like a secret, or is too long.")
          .field("error", &R::error, json::null_when_none)
          .build();
  return decl;
}

namespace skill_change {
// A change to a skill is one of three kinds. Delete and SetEnabled go by name, while Save sends
// the whole text and not a set of edits.
NOMVEL_JSON_TYPE(WorkSkillChangeV1) {
  // previous may be null or absent for a save without a rename. SetEnabled carries the wanted
  // value and not a flip, so sending {"kind":"set_enabled","name":"a","enabled":true} twice asks
  // for the same state both times.
  static const auto& decl =
      json::tagged_union<WorkSkillChangeV1>(modules::kWorkPersonal, "WorkSkillChangeV1", {},
                                            json::Tagging::internal("kind"))
          .rename_all(json::Rename::SnakeCase)
          .variant<Save>("Save",
                         " Writes the person's skill from its `SKILL.md` text; `previous` is the\n name it had when it "
                         "is renamed.",
                         json::fields<Save>()
                             .field("previous", &Save::previous, json::null_when_none)
                             .field("text", &Save::text, json::required))
          .variant<Delete>("Delete", {}, json::fields<Delete>().field("name", &Delete::name, json::required))
          .variant<SetEnabled>("SetEnabled", {},
                               json::fields<SetEnabled>()
                                   .field("name", &SetEnabled::name, json::required)
                                   .field("enabled", &SetEnabled::enabled, json::required))
          .build();
  return decl;
}
}  // namespace skill_change

// BuiltIn becomes built_in here, whereas the row's key in WorkSkillRowV1 is spelled builtin. Code
// that matches on either must use the right spelling for its place.
NOMVEL_JSON_TYPE(WorkSkillFaultV1) {
  using F = WorkSkillFaultV1;
  static const auto& decl = json::enumeration<F>(modules::kWorkPersonal, "WorkSkillFaultV1",
                                                 " Why a skill change was refused, in closed words.")
                                .rename_all(json::Rename::SnakeCase)
                                .value(F::NoFrontmatter, "NoFrontmatter")
                                .value(F::Name, "Name")
                                .value(F::Description, "Description")
                                .value(F::Role, "Role")
                                .value(F::TooLarge, "TooLarge")
                                .value(F::Empty, "Empty")
                                .value(F::NotFound, "NotFound")
                                .value(F::BuiltIn, "BuiltIn")
                                .value(F::Taken, "Taken")
                                .value(F::Full, "Full")
                                .build();
  return decl;
}

// builtin, customized and enabled are independent flags, so the shape allows any mix of them. Only
// role may be null; tools must be present even if it has nothing to list.
NOMVEL_JSON_TYPE(WorkSkillRowV1) {
  using R = WorkSkillRowV1;
  static const auto& decl = json::record<R>(modules::kWorkPersonal, "WorkSkillRowV1")
                                .field("name", &R::name, json::required)
                                .field("description", &R::description, json::required)
                                .field("builtin", &R::builtin, json::required)
                                .field("customized", &R::customized, json::required)
                                .field("enabled", &R::enabled, json::required)
                                .field("tools", &R::tools, json::required)
                                .field("role", &R::role, json::null_when_none)
                                .build();
  return decl;
}

// One record serves both listing and reading: skills is required in each case, and text is null
// unless a skill's file was read.
NOMVEL_JSON_TYPE(WorkSkillsResponseV1) {
  using R = WorkSkillsResponseV1;
  // fault gives the closed reason for a refused skill change, and error stands for other failures.
  // Both keys stay in the object as null when they do not apply.
  static const auto& decl = json::record<R>(modules::kWorkPersonal, "WorkSkillsResponseV1")
                                .field("version", &R::version, json::required)
                                .field("profile", &R::profile, json::required)
                                .field("skills", &R::skills, json::required)
                                .field("text", &R::text, json::null_when_none,
                                       " A skill's `SKILL.md`, when one was read.")
                                .field("fault", &R::fault, json::null_when_none)
                                .field("error", &R::error, json::null_when_none)
                                .build();
  return decl;
}

}  // namespace nomvel::ipc::work::personal
