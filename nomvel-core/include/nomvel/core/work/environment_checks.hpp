#pragma once
// The checks of environment calls and edits, the geometry check of a saved view, the creation of an environment,
// how one edit changes a snapshot, and the check of a whole snapshot. An edit is applied to a copy: only a copy that
// passes the snapshot check may replace what the store keeps.

#include <cstdint>
#include <expected>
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

}  // namespace nomvel::core::work::environment
