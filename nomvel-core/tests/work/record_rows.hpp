#pragma once
// Helpers for table-driven record tests: canonical identifier texts, one per role (so that a field written under
// the wrong key or read into the wrong member shows up as a different identifier), and reading a row of JSON.

#include <string>
#include <string_view>
#include <utility>

#include "nomvel/json/json.hpp"

namespace nomvel::core::work::test_ids {

inline const std::string kExecution = "01J9ZQ0000000000000000EXEC";
inline const std::string kExecution2 = "01J9ZQ0000000000000000EXE2";
inline const std::string kArtifact = "01J9ZQ0000000000000000ART0";
inline const std::string kExtraction = "01J9ZQ0000000000000000XTR0";
inline const std::string kStep = "01J9ZQ0000000000000000STEP";
inline const std::string kNode = "01J9ZQ0000000000000000N0DE";
inline const std::string kAttempt = "01J9ZQ0000000000000000ATT1";
inline const std::string kCommand = "01J9ZQ0000000000000000CMD1";
inline const std::string kSession = "01J9ZQ0000000000000000SESS";
inline const std::string kEnvironment = "01J9ZQ0000000000000000ENV1";
inline const std::string kEnvironment2 = "01J9ZQ0000000000000000ENV2";
inline const std::string kSpace = "01J9ZQ0000000000000000SPCE";
inline const std::string kProfile = "01J9ZQ0000000000000000PRF1";
inline const std::string kElement = "01J9ZQ0000000000000000E1EM";
inline const std::string kElement2 = "01J9ZQ0000000000000000E2EM";
inline const std::string kArea = "01J9ZQ0000000000000000AREA";
inline const std::string kRelation = "01J9ZQ0000000000000000RE1A";
inline const std::string kWork = "01J9ZQ0000000000000000W0RK";
inline const std::string kTab = "01J9ZQ0000000000000000TAB1";
inline const std::string kResource = "01J9ZQ0000000000000000RES1";

// Replaces every "$NAME" of the table above in `text`, so that JSON rows stay readable.
inline std::string expand(std::string text) {
  static const std::pair<const char*, const std::string*> names[] = {
      {"$EXEC2", &kExecution2}, {"$EXEC", &kExecution},   {"$ARTIFACT", &kArtifact}, {"$EXTRACTION", &kExtraction},
      {"$STEP", &kStep},        {"$NODE", &kNode},         {"$ATTEMPT", &kAttempt},   {"$COMMAND", &kCommand},
      {"$SESSION", &kSession},  {"$ENV2", &kEnvironment2}, {"$ENV", &kEnvironment},   {"$SPACE", &kSpace},
      {"$PROFILE", &kProfile},  {"$ELEMENT2", &kElement2}, {"$ELEMENT", &kElement},   {"$AREA", &kArea},
      {"$RELATION", &kRelation}, {"$WORK", &kWork},        {"$TAB", &kTab},           {"$RESOURCE", &kResource},
  };
  for (const auto& [name, value] : names) {
    const std::string key = name;
    for (std::size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + value->size())) {
      text.replace(at, key.size(), *value);
    }
  }
  return text;
}

// The row read and written again, or "refused: <message>".
template <class T>
std::string rewrite(std::string_view row) {
  auto value = json::read<T>(expand(std::string(row)));
  if (!value) return "refused: " + value.error().message;
  return json::write(*value);
}

// The message a row is refused with, or "(read)".
template <class T>
std::string refusal(std::string_view row) {
  auto value = json::read<T>(expand(std::string(row)));
  return value ? std::string("(read)") : value.error().message;
}

}  // namespace nomvel::core::work::test_ids
