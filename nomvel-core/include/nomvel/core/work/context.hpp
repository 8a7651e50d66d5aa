#pragma once
// The manifest of the canvas context that a plan or an execution was given: which items, how many bytes of each,
// their digests, and which open tabs were listed. It travels with the plan revision or execution it informed.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "nomvel/core/work/ids.hpp"
#include "nomvel/core/work/revision.hpp"

namespace nomvel::core::work::context {

enum class WorkContextItemKind : std::uint8_t {
  Note,
  Task,
  Object,
  Tab,
  Objective,
  Artifact,
  Subject,
  Finding,
  Source,
  Decision,
};

// Public items come from public provider research; everything the person wrote or browsed is private.
enum class WorkContextVisibility : std::uint8_t { Public, Private };

enum class WorkContextPurpose : std::uint8_t { Planning, PublicRead, Agent };

// One open tab: never its content or query.
struct WorkContextTabV1 {
  std::string title;
  std::string host;
  std::string path;
  // The profile holds a first-party cookie for the host: a closed fact, never an account or a name.
  bool signed_in = false;
  friend bool operator==(const WorkContextTabV1&, const WorkContextTabV1&) = default;
};

struct WorkContextItemV1 {
  ids::WorkElementId element;
  WorkContextItemKind kind = WorkContextItemKind::Note;
  std::string title;
  std::string revision;
  // SHA-256 of the admitted body after truncation, 64 hexadecimal digits.
  std::string digest;
  std::uint32_t bytes = 0;
  bool truncated = false;
  WorkContextVisibility visibility = WorkContextVisibility::Private;
  // Added from durable Work state (decisions), not by the person's selection.
  bool implicit = false;
  friend bool operator==(const WorkContextItemV1&, const WorkContextItemV1&) = default;
};

struct WorkContextDisclosureV1 {
  std::uint16_t version = 1;
  ids::WorkEnvironmentId environment;
  WorkRevision environment_revision;
  WorkContextPurpose purpose = WorkContextPurpose::Planning;
  std::vector<WorkContextItemV1> items;
  std::uint32_t total_bytes = 0;
  std::optional<std::vector<WorkContextTabV1>> tabs;
  bool blocks = false;
  friend bool operator==(const WorkContextDisclosureV1&, const WorkContextDisclosureV1&) = default;
};

}  // namespace nomvel::core::work::context
