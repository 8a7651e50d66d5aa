#pragma once
// The personal records of the front-end contract (module "nomvel_ipc::work::personal"): the memories Work keeps of
// the person and the skills it follows, as Settings lists, adds, edits and removes them. The rules that take or
// refuse a memory or a skill belong to the personal tools; these records only carry the calls and their answers.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "nomvel/core/work/ids.hpp"
#include "nomvel/core/work/personal.hpp"
#include "nomvel/ipc/work_failure.hpp"
#include "nomvel/json/json.hpp"

namespace nomvel::ipc::work::personal {

using ::nomvel::core::work::personal::WorkMemoryKindV1;
using ::nomvel::core::work::personal::WorkMemoryV1;

struct WorkMemoryQueryV1 {
  std::optional<std::string> query;
  std::optional<::nomvel::core::work::ids::WorkId> work;
  friend bool operator==(const WorkMemoryQueryV1&, const WorkMemoryQueryV1&) = default;
};

namespace memory_change {
struct Add {
  std::string text;
  WorkMemoryKindV1 memory = WorkMemoryKindV1::Preference;
  friend bool operator==(const Add&, const Add&) = default;
};
struct Edit {
  std::string id;
  std::string text;
  WorkMemoryKindV1 memory = WorkMemoryKindV1::Preference;
  friend bool operator==(const Edit&, const Edit&) = default;
};
struct Forget {
  std::string id;
  friend bool operator==(const Forget&, const Forget&) = default;
};
struct ForgetAll {
  friend bool operator==(const ForgetAll&, const ForgetAll&) = default;
};
using WorkMemoryChangeV1 = std::variant<Add, Edit, Forget, ForgetAll>;
NOMVEL_JSON_TYPE(WorkMemoryChangeV1);
}  // namespace memory_change
using memory_change::WorkMemoryChangeV1;

enum class WorkMemoryRefusalV1 : std::uint8_t { Empty, TooLong, Lines, Secret };

struct WorkMemoryResponseV1 {
  std::uint16_t version = kWorkContractVersion;
  std::string profile;
  std::vector<WorkMemoryV1> memories;
  std::optional<WorkMemoryRefusalV1> refused;
  std::optional<WorkFailureV1> error;
  friend bool operator==(const WorkMemoryResponseV1&, const WorkMemoryResponseV1&) = default;
};

namespace skill_change {
// Writes the person's skill from its whole `SKILL.md` text; `previous` names it only when the save renames it.
struct Save {
  std::optional<std::string> previous;
  std::string text;
  friend bool operator==(const Save&, const Save&) = default;
};
struct Delete {
  std::string name;
  friend bool operator==(const Delete&, const Delete&) = default;
};
struct SetEnabled {
  std::string name;
  bool enabled = false;
  friend bool operator==(const SetEnabled&, const SetEnabled&) = default;
};
using WorkSkillChangeV1 = std::variant<Save, Delete, SetEnabled>;
NOMVEL_JSON_TYPE(WorkSkillChangeV1);
}  // namespace skill_change
using skill_change::WorkSkillChangeV1;

enum class WorkSkillFaultV1 : std::uint8_t {
  NoFrontmatter,
  Name,
  Description,
  Role,
  TooLarge,
  Empty,
  NotFound,
  BuiltIn,
  Taken,
  Full,
};

// One skill as Settings lists it: a `SKILL.md` text whose front matter holds the name, description, tools and,
// optionally, the role ("lead", "page" or "light"; none when it names none, never an empty text).
struct WorkSkillRowV1 {
  std::string name;
  std::string description;
  bool builtin = false;
  bool customized = false;
  bool enabled = false;
  std::vector<std::string> tools;
  std::optional<std::string> role;
  friend bool operator==(const WorkSkillRowV1&, const WorkSkillRowV1&) = default;
};

struct WorkSkillsResponseV1 {
  std::uint16_t version = kWorkContractVersion;
  std::string profile;
  std::vector<WorkSkillRowV1> skills;
  std::optional<std::string> text;
  std::optional<WorkSkillFaultV1> fault;
  std::optional<WorkFailureV1> error;
  friend bool operator==(const WorkSkillsResponseV1&, const WorkSkillsResponseV1&) = default;
};

NOMVEL_JSON_TYPE(WorkMemoryQueryV1);
NOMVEL_JSON_TYPE(WorkMemoryRefusalV1);
NOMVEL_JSON_TYPE(WorkMemoryResponseV1);
NOMVEL_JSON_TYPE(WorkSkillFaultV1);
NOMVEL_JSON_TYPE(WorkSkillRowV1);
NOMVEL_JSON_TYPE(WorkSkillsResponseV1);

}  // namespace nomvel::ipc::work::personal
