#pragma once
// The checks of environment calls and edits, the geometry check of a saved view, the creation of an environment,
// how one edit changes a snapshot, and the check of a whole snapshot. An edit is applied to a copy: only a copy that
// passes the snapshot check may replace what the store keeps.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "nomvel/core/ids.hpp"
#include "nomvel/core/work/check.hpp"
#include "nomvel/core/work/environment.hpp"
#include "nomvel/core/work/ids.hpp"

namespace nomvel::core::work::environment {

inline constexpr std::size_t kEnvironmentTitleBytes = 512;
inline constexpr std::size_t kFolderNameBytes = 255;
inline constexpr std::size_t kEnvironmentElementsMax = 500;
inline constexpr std::size_t kEnvironmentAreasMax = 64;
inline constexpr std::size_t kEnvironmentRelationsMax = 2000;
inline constexpr std::size_t kEnvironmentDecisionsMax = 200;
inline constexpr std::uint16_t kEnvironmentListLimitMax = 32;

inline constexpr std::int32_t kCanvasCoordinateMax = 1'000'000;
inline constexpr std::uint16_t kZoomMilliMin = 100;
inline constexpr std::uint16_t kZoomMilliMax = 4000;
inline constexpr std::uint16_t kCardWidthMin = 120;
inline constexpr std::uint16_t kCardHeightMin = 80;
inline constexpr std::uint16_t kCardSideMax = 4096;
inline constexpr std::uint16_t kAreaWidthMin = 240;
inline constexpr std::uint16_t kAreaHeightMin = 160;
inline constexpr std::uint16_t kAreaSideMax = 8192;
inline constexpr std::uint16_t kDefaultZoomMilli = 1000;

// The first misfit of a view, in check order; `Fits` when there is none.
enum class ViewFit : std::uint8_t {
  Position,
  Zoom,
  ElementSize,
  DuplicateElement,
  PlacementScheme,
  AreaSize,
  DuplicateArea,
  TooMany,
  Fits,
};

ViewFit check_work_object_geometry(const WorkEnvironmentView& view);

// The shape of a call: a checkpoint's view must fit (`Invalid`) and carry the expected revision (`Conflict`).
WorkCheck environment_call_is_valid(const WorkEnvironmentCall& call);
// Texts, a placed folder's path and a placed link's address, and a relation between two different elements;
// `Invalid` otherwise.
WorkCheck environment_edit_is_valid(const WorkEnvironmentEdit& edit);

// `Invalid` when the title does not pass.
std::expected<WorkEnvironmentSnapshot, WorkRefusal> new_work_environment(ids::WorkEnvironmentId id,
                                                                         core::ids::ProfileId profile,
                                                                         core::ids::SpaceId space,
                                                                         std::string_view title);

// The changed snapshot under the next revision, or the refusal; `snapshot` is never changed. The caller mints the
// three identifiers beforehand; each is used only by the edit that creates that kind of thing.
std::expected<WorkEnvironmentSnapshot, WorkRefusal> apply_environment_edit(const WorkEnvironmentSnapshot& snapshot,
                                                                           const WorkEnvironmentEdit& edit,
                                                                           ids::WorkElementId new_element,
                                                                           ids::WorkAreaId new_area,
                                                                           ids::WorkRelationId new_relation);

// Bounds, texts, unique identifiers and references, and every reference between the parts naming one that exists;
// `Invalid` otherwise.
WorkCheck environment_snapshot_is_valid(const WorkEnvironmentSnapshot& snapshot);

// --- What the store keeps and hashes ------------------------------------------------------------------------------

// The view a stored body carries in place of the real one, so that the body holds no geometry and a view save never
// rewrites the content: revision 1 at (0, 0), zoom 1,000, nothing placed.
WorkEnvironmentView neutral_work_environment_view();

// The two texts of an environment's row: `body` the snapshot with the neutral view, `view` the real view.
struct WorkEnvironmentTexts {
  std::string body;
  std::string view;
};
// `Invalid` when the snapshot fails its check; `Capacity` when the body is over 262,144 bytes or the view over 65,536.
std::expected<WorkEnvironmentTexts, WorkRefusal> write_work_environment_texts(const WorkEnvironmentSnapshot& snapshot);

// One `work_environments` row as read, beside the texts its columns repeat.
struct StoredWorkEnvironment {
  ids::WorkEnvironmentId id;
  core::ids::SpaceId space;
  std::int64_t revision = 0;
  std::int64_t view_revision = 0;
  std::string_view body;
  std::string_view view;
};

// Why a stored row is not an environment: its texts over their bounds, a text that does not read, a snapshot the
// check refuses, or a snapshot that disagrees with its row or with the profile that reads it.
enum class StoredEnvironmentFault : std::uint8_t { TooLarge, Unreadable, Refused, Mismatch };

// The row's snapshot with its own view in place of the neutral one.
std::expected<WorkEnvironmentSnapshot, StoredEnvironmentFault> read_stored_work_environment(
    const StoredWorkEnvironment& row, const core::ids::ProfileId& profile);

// The command's digest, the key of its receipt: SHA-256 of the intent's written text. `Capacity` above 262,144 bytes.
std::expected<Sha256Digest, WorkRefusal> work_environment_command_digest(const WorkEnvironmentIntent& intent);

// The checkpoint's digest: SHA-256 of the new view's written text. `Capacity` above 65,536 bytes, and for an expected
// view revision that leaves no room for the next one.
std::expected<Sha256Digest, WorkRefusal> work_environment_checkpoint_digest(WorkRevision expected,
                                                                            const WorkEnvironmentView& view);

// A kept checkpoint receipt, keyed by its environment and expected view revision.
struct WorkCheckpointReceipt {
  Sha256Digest digest{};
  std::int64_t applied_revision = 0;
};

// What a checkpoint finds under its key: a replay only for the same view whose receipt moved the revision on by one,
// with the environment's view now past `expected`.
enum class CheckpointReplay : std::uint8_t { Replay, OtherView, Damaged };
CheckpointReplay answer_from_checkpoint_receipt(const WorkCheckpointReceipt& receipt, const Sha256Digest& digest,
                                                WorkRevision expected, WorkRevision current_view_revision);

// The snapshot with `view` saved under `expected` + 1: `Conflict` when the environment is archived or its view
// revision is not `expected`, `Capacity` when no revision follows, `Invalid` when the result fails its check.
std::expected<WorkEnvironmentSnapshot, WorkRefusal> apply_environment_checkpoint(const WorkEnvironmentSnapshot& snapshot,
                                                                                 WorkRevision expected,
                                                                                 const WorkEnvironmentView& view);

}  // namespace nomvel::core::work::environment
