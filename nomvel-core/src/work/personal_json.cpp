/*
 * Maps the personal memory records and the consent sources to JSON. Each declaration pairs a C++
 * member or enumerator with its JSON name, and with a description where one is given. It is built
 * on the first call, kept in a function-local static and handed out by reference, so later calls
 * share one table. The two enumerations are declared apart from the memory record, which lists its
 * fields and says for each what happens when it is empty.
 */
#include "nomvel/core/identifier_json.hpp"
#include "nomvel/core/work/personal.hpp"
#include "nomvel/json/declare.hpp"
#include "module_paths.hpp"

namespace nomvel::core::work {

namespace personal {

// The names are given in Pascal case and turned to snake case, so Preference becomes preference in
// JSON. Changing a string here changes the word that readers and writers must agree on, even if
// the enumerator stays the same.
NOMVEL_JSON_TYPE(WorkMemoryKindV1) {
  using K = WorkMemoryKindV1;
  static const auto& decl =
      json::enumeration<K>(modules::kWorkPersonal, "WorkMemoryKindV1",
                           " What kind of thing a memory is; the canvas and Settings group by it.")
          .rename_all(json::Rename::SnakeCase)
          .value(K::Preference, "Preference", " \"Prefers aisle seats\", \"Writes in British English\".")
          .value(K::Person, "Person", " \"Dana runs design on my team\", \"My manager is Sam\".")
          .value(K::Project, "Project", " \"Nomvel ships from the work-mode-integration branch\".")
          .value(K::Fact, "Fact")
          .build();
  return decl;
}

NOMVEL_JSON_TYPE(WorkContextConsentSource) {
  using S = WorkContextConsentSource;
  static const auto& decl =
      json::enumeration<S>(modules::kWorkPersonal, "WorkContextConsentSource",
                           " What of the person's own a Work asks before reading it; one decision per Work.")
          .rename_all(json::Rename::SnakeCase)
          .value(S::History, "History")
          .value(S::Notes, "Notes", " Their notes, and the tasks kept with them.")
          .value(S::Tabs, "Tabs", " The pages open in their window.")
          .build();
  return decl;
}

// The id, text, kind and created_ms must be present. The other four keys are left out when they
// have no value instead of being written as null.
NOMVEL_JSON_TYPE(WorkMemoryV1) {
  using M = WorkMemoryV1;
  // Both times go through decimal_text_field, so they are strings in JSON. A reader that holds
  // numbers as doubles cannot tell 9007199254740993 from 9007199254740992, while text keeps each
  // digit.
  static const auto& decl =
      json::record<M>(modules::kWorkPersonal, "WorkMemoryV1", " One remembered fact.")
          .field("id", &M::id, json::required, " A ULID.")
          .field("text", &M::text, json::required)
          .field("kind", &M::kind, json::required)
          .field("work", &M::work, json::omit_when_none,
                 " The work whose run remembered it; absent when the person wrote it or\n the work is gone.")
          .field("execution", &M::execution, json::omit_when_none)
          .field("source", &M::source, json::omit_when_none,
                 " What that work was asked, clipped, so the person knows where it came from.")
          .decimal_text_field("created_ms", &M::created_ms, json::required, " Unix epoch milliseconds as decimal text.")
          .decimal_text_field("used_ms", &M::used_ms, json::omit_when_none, " When a run last drew on it.")
          .build();
  return decl;
}

}  // namespace personal

}  // namespace nomvel::core::work
