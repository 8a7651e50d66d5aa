#pragma once
// The environment map of a Work: a persistent canvas of elements (each pointing at one thing), named areas,
// typed relations and the person's decisions, with the presentation (camera and card geometry) kept apart under a
// revision of its own; the summaries a Space lists; and the calls that read and change environments with their
// replies. Executing the calls belongs to Work storage; these are the records and their JSON forms.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "nomvel/base/out_of_line_variant.hpp"
#include "nomvel/core/ids.hpp"
#include "nomvel/core/work/authoring.hpp"
#include "nomvel/core/work/ids.hpp"
#include "nomvel/core/work/revision.hpp"
#include "nomvel/json/json.hpp"

namespace nomvel::core::work {

NOMVEL_JSON_TYPE(WorkLifecycle);

}  // namespace nomvel::core::work

namespace nomvel::core::work::environment {

// The format version of the environments this program writes.
inline constexpr std::uint16_t kWorkEnvironmentVersion = 1;

// The bounds Work storage keeps when it executes the calls below, and its refusals when a bound is reached.
inline constexpr std::size_t kCheckpointsKeptPerEnvironment = 63;
inline constexpr std::size_t kViewJsonMaxBytes = 65'536;
inline constexpr std::size_t kEnvironmentContentJsonMaxBytes = 262'144;
inline constexpr std::size_t kEnvironmentsMax = 512;
inline constexpr std::size_t kEnvironmentReceiptsMax = 8'192;
inline constexpr std::string_view kEnvironmentCapacityMessage = "Work environment capacity";
inline constexpr std::string_view kEnvironmentReceiptCapacityMessage = "Work environment receipt capacity";
inline constexpr std::string_view kEnvironmentReceiptsImmutableMessage = "Work environment receipts are immutable";

struct WorkArea {
  ids::WorkAreaId id;
  std::string title;
  friend bool operator==(const WorkArea&, const WorkArea&) = default;
};

// What an element stands for. A reference is a card and an address, never a capability: only a folder widens
// what later runs may touch, and only for a path the application admitted before it was placed.
namespace reference {
struct Browser {
  core::ids::ItemId tab;
  friend bool operator==(const Browser&, const Browser&) = default;
};
struct Resource {
  core::ids::ResourceId resource;
  friend bool operator==(const Resource&, const Resource&) = default;
};
struct Objective {
  ids::WorkId objective;
  friend bool operator==(const Objective&, const Objective&) = default;
};
// The artifact variants address an immutable artifact by Work, execution and artifact, so a reference stays valid
// however the Work goes on.
struct Artifact {
  ids::WorkId objective;
  ids::WorkExecutionId execution;
  ids::WorkArtifactId artifact;
  friend bool operator==(const Artifact&, const Artifact&) = default;
};
struct Subject {
  ids::WorkId objective;
  ids::WorkExecutionId execution;
  ids::WorkArtifactId artifact;
  // 0-based, as every index into an artifact's entries.
  std::uint16_t index = 0;
  friend bool operator==(const Subject&, const Subject&) = default;
};
struct Finding {
  ids::WorkId objective;
  ids::WorkExecutionId execution;
  ids::WorkArtifactId artifact;
  std::uint16_t index = 0;
  friend bool operator==(const Finding&, const Finding&) = default;
};
struct Source {
  ids::WorkId objective;
  ids::WorkExecutionId execution;
  ids::WorkArtifactId artifact;
  std::uint16_t index = 0;
  friend bool operator==(const Source&, const Source&) = default;
};
struct Folder {
  std::string path;
  std::string name;
  friend bool operator==(const Folder&, const Folder&) = default;
};
struct Link {
  std::string url;
  std::string title;
  friend bool operator==(const Link&, const Link&) = default;
};
}  // namespace reference

using WorkEnvironmentReference =
    std::variant<reference::Browser, reference::Resource, reference::Objective, reference::Artifact,
                 reference::Subject, reference::Finding, reference::Source, reference::Folder, reference::Link>;

// Only `area` says which area an element belongs to; placements never decide membership.
struct WorkEnvironmentElement {
  ids::WorkElementId id;
  WorkEnvironmentReference reference;
  std::optional<ids::WorkAreaId> area;
  friend bool operator==(const WorkEnvironmentElement&, const WorkEnvironmentElement&) = default;
};

// Integer canvas geometry, never page geometry. `revision` says how `x` and `y` are read: 0 is a legacy absolute
// position the canvas derives afresh, 2 an offset from the lane-derived position, 3 pinned to the result's corner.
struct WorkElementPlacement {
  ids::WorkElementId element;
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  std::uint8_t revision = 0;
  friend bool operator==(const WorkElementPlacement&, const WorkElementPlacement&) = default;
};

struct WorkAreaPlacement {
  ids::WorkAreaId area;
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  friend bool operator==(const WorkAreaPlacement&, const WorkAreaPlacement&) = default;
};

// Read as a verb from `from` to `to`: `from` depends on `to`.
enum class WorkRelationKind : std::uint8_t { Supports, Uses, DependsOn, SameAs, Contradicts };

namespace origin {
struct User {
  friend bool operator==(const User&, const User&) = default;
};
struct Agent {
  ids::WorkExecutionId execution;
  friend bool operator==(const Agent&, const Agent&) = default;
};
}  // namespace origin

using WorkRelationOrigin = std::variant<origin::User, origin::Agent>;

struct WorkRelation {
  ids::WorkRelationId id;
  ids::WorkElementId from;
  ids::WorkElementId to;
  WorkRelationKind kind = WorkRelationKind::Supports;
  WorkRelationOrigin origin;
  friend bool operator==(const WorkRelation&, const WorkRelation&) = default;
};

// Context for later work, never a permission. An environment holds at most one per element.
struct WorkDecision {
  ids::WorkElementId element;
  std::string choice;
  friend bool operator==(const WorkDecision&, const WorkDecision&) = default;
};

// The presentation, saved by checkpoints under its own revision.
struct WorkEnvironmentView {
  WorkRevision revision;
  std::int32_t x = 0;
  std::int32_t y = 0;
  // Thousandths: 1,000 draws the canvas at its own scale.
  std::uint16_t zoom_milli = 1000;
  std::vector<WorkElementPlacement> placements;
  std::vector<WorkAreaPlacement> areas;
  friend bool operator==(const WorkEnvironmentView&, const WorkEnvironmentView&) = default;
};

// `revision` is the content revision, which applied commands advance; the view carries the view revision.
struct WorkEnvironmentSnapshot {
  std::uint16_t version = kWorkEnvironmentVersion;
  ids::WorkEnvironmentId id;
  core::ids::ProfileId profile;
  core::ids::SpaceId space;
  std::string title;
  WorkLifecycle lifecycle = WorkLifecycle::Active;
  WorkRevision revision;
  std::vector<WorkEnvironmentElement> elements;
  std::vector<WorkArea> areas;
  std::vector<WorkRelation> relations;
  std::vector<WorkDecision> decisions;
  WorkEnvironmentView view;
  friend bool operator==(const WorkEnvironmentSnapshot&, const WorkEnvironmentSnapshot&) = default;
};

// One line of a Space's list of environments; to the person, one Work of the Space.
struct WorkEnvironmentSummary {
  ids::WorkEnvironmentId id;
  core::ids::SpaceId space;
  std::string title;
  WorkLifecycle lifecycle = WorkLifecycle::Active;
  WorkRevision revision;
  std::optional<std::string> name;
  std::vector<std::string> requests;
  // Unix milliseconds; travels as decimal text so that a front-end number never rounds it.
  std::uint64_t touched_ms = 0;
  bool empty = false;
  friend bool operator==(const WorkEnvironmentSummary&, const WorkEnvironmentSummary&) = default;
};

namespace edit {
struct Rename {
  std::string title;
  friend bool operator==(const Rename&, const Rename&) = default;
};
struct SetLifecycle {
  WorkLifecycle lifecycle = WorkLifecycle::Active;
  friend bool operator==(const SetLifecycle&, const SetLifecycle&) = default;
};
struct Add {
  WorkEnvironmentReference reference;
  std::optional<ids::WorkAreaId> area;
  friend bool operator==(const Add&, const Add&) = default;
};
struct Remove {
  ids::WorkElementId element;
  friend bool operator==(const Remove&, const Remove&) = default;
};
struct CreateArea {
  std::string title;
  friend bool operator==(const CreateArea&, const CreateArea&) = default;
};
struct RenameArea {
  ids::WorkAreaId area;
  std::string title;
  friend bool operator==(const RenameArea&, const RenameArea&) = default;
};
struct RemoveArea {
  ids::WorkAreaId area;
  friend bool operator==(const RemoveArea&, const RemoveArea&) = default;
};
// No area takes the element out of its area.
struct AssignArea {
  ids::WorkElementId element;
  std::optional<ids::WorkAreaId> area;
  friend bool operator==(const AssignArea&, const AssignArea&) = default;
};
// The kind travels under "relation" here, and under "kind" in the stored relation.
struct Relate {
  ids::WorkElementId from;
  ids::WorkElementId to;
  WorkRelationKind relation = WorkRelationKind::Supports;
  friend bool operator==(const Relate&, const Relate&) = default;
};
struct Unrelate {
  ids::WorkRelationId relation;
  friend bool operator==(const Unrelate&, const Unrelate&) = default;
};
// Records or replaces the decision about the element.
struct Decide {
  ids::WorkElementId element;
  std::string choice;
  friend bool operator==(const Decide&, const Decide&) = default;
};
struct Undecide {
  ids::WorkElementId element;
  friend bool operator==(const Undecide&, const Undecide&) = default;
};
struct NameLink {
  ids::WorkElementId element;
  std::string title;
  friend bool operator==(const NameLink&, const NameLink&) = default;
};
}  // namespace edit

using WorkEnvironmentEdit =
    std::variant<edit::Rename, edit::SetLifecycle, edit::Add, edit::Remove, edit::CreateArea, edit::RenameArea,
                 edit::RemoveArea, edit::AssignArea, edit::Relate, edit::Unrelate, edit::Decide, edit::Undecide,
                 edit::NameLink>;

namespace intent {
struct Create {
  core::ids::SpaceId space;
  std::string title;
  friend bool operator==(const Create&, const Create&) = default;
};
// Applied only while the environment's content revision is still `expected`.
struct Edit {
  ids::WorkEnvironmentId id;
  WorkRevision expected;
  WorkEnvironmentEdit edit;
  friend bool operator==(const Edit&, const Edit&) = default;
};
}  // namespace intent

using WorkEnvironmentIntent = std::variant<intent::Create, intent::Edit>;

namespace call {
// Applied only when `expected` is the current view revision, which then becomes `expected` + 1.
struct Checkpoint {
  ids::WorkEnvironmentId id;
  WorkRevision expected;
  WorkEnvironmentView view;
  friend bool operator==(const Checkpoint&, const Checkpoint&) = default;
};
struct Open {
  ids::WorkEnvironmentId id;
  friend bool operator==(const Open&, const Open&) = default;
};
struct Read {
  ids::WorkEnvironmentId id;
  friend bool operator==(const Read&, const Read&) = default;
};
// The environments whose identifier sorts after `after` (from the first when none), at most `limit` of them.
struct List {
  core::ids::SpaceId space;
  std::optional<ids::WorkEnvironmentId> after;
  std::uint16_t limit = 0;
  friend bool operator==(const List&, const List&) = default;
};
// `command` serves idempotency alone: the same identifier with the same intent answers again, with another intent
// it is refused.
struct Command {
  ids::WorkCommandId command;
  WorkEnvironmentIntent intent;
  friend bool operator==(const Command&, const Command&) = default;
};
}  // namespace call

using WorkEnvironmentCall = std::variant<call::Checkpoint, call::Open, call::Read, call::List, call::Command>;

// What the gate established before the call reached the store, never taken from the call itself: the space is one
// of the profile's (listing and creating need it), the folder of a placed `Folder` reference is one the person
// approved, and a placed `Resource` reference was vouched for (it then skips the existence check).
struct WorkEnvironmentAdmission {
  bool space = false;
  bool folder = false;
  bool resource = false;
  friend bool operator==(const WorkEnvironmentAdmission&, const WorkEnvironmentAdmission&) = default;
};

namespace reply {
struct Checkpointed {
  WorkRevision expected;
  WorkRevision applied_view_revision;
  bool replayed = false;
  WorkEnvironmentSnapshot snapshot;
  friend bool operator==(const Checkpointed&, const Checkpointed&) = default;
};
struct Snapshot {
  WorkEnvironmentSnapshot snapshot;
  friend bool operator==(const Snapshot&, const Snapshot&) = default;
};
struct Applied {
  ids::WorkCommandId command;
  WorkRevision applied_revision;
  WorkRevision applied_view_revision;
  bool replayed = false;
  WorkEnvironmentSnapshot snapshot;
  friend bool operator==(const Applied&, const Applied&) = default;
};
struct Page {
  std::vector<WorkEnvironmentSummary> works;
  // The `after` of the following page; none when nothing follows.
  std::optional<ids::WorkEnvironmentId> next;
  // The Space's last-opened environment.
  std::optional<ids::WorkEnvironmentId> selected;
  friend bool operator==(const Page&, const Page&) = default;
};
}  // namespace reply

// Copied, moved, compared and destroyed out of line (environment.cpp): the store, the front-end contract and the app
// each pass replies along.
using WorkEnvironmentReply =
    base::OutOfLineVariant<std::variant<reply::Checkpointed, reply::Snapshot, reply::Applied, reply::Page>>;

NOMVEL_JSON_TYPE(WorkArea);
NOMVEL_JSON_TYPE(WorkEnvironmentElement);
NOMVEL_JSON_TYPE(WorkElementPlacement);
NOMVEL_JSON_TYPE(WorkAreaPlacement);
NOMVEL_JSON_TYPE(WorkRelationKind);
NOMVEL_JSON_TYPE(WorkRelation);
NOMVEL_JSON_TYPE(WorkDecision);
NOMVEL_JSON_TYPE(WorkEnvironmentView);
NOMVEL_JSON_TYPE(WorkEnvironmentSnapshot);
NOMVEL_JSON_TYPE(WorkEnvironmentSummary);

// The unions are found through their alternatives' namespaces.
namespace reference {
NOMVEL_JSON_TYPE(WorkEnvironmentReference);
}
namespace origin {
NOMVEL_JSON_TYPE(WorkRelationOrigin);
}
namespace edit {
NOMVEL_JSON_TYPE(WorkEnvironmentEdit);
}
namespace intent {
NOMVEL_JSON_TYPE(WorkEnvironmentIntent);
}
namespace call {
NOMVEL_JSON_TYPE(WorkEnvironmentCall);
}
namespace reply {
NOMVEL_JSON_TYPE(WorkEnvironmentReply);
}

}  // namespace nomvel::core::work::environment

// Compiled once, in environment.cpp: a batch that also holds another union's owner sees the members' definitions
// and would otherwise compile them again.
extern template class nomvel::base::OutOfLineVariant<nomvel::core::work::environment::WorkEnvironmentReply::Union>;
