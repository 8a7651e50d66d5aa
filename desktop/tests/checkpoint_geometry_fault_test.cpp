// The geometry fault code of an environment checkpoint call: one case per fault the geometry check finds, in its
// order, and no code for a sound view or for any call that is not a checkpoint.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string_view>

#include "nomvel/core/ulid.hpp"
#include "nomvel/desktop/work_call.hpp"

namespace nomvel::desktop {
namespace checkpoint_geometry_fault_test {

namespace environment = core::work::environment;

// The high half is zero, so the low number alone tells ids of one type apart. The element and the
// area below may both use 1 because their id types differ.
template <class Id>
Id id_of(std::uint64_t low) {
  return Id(core::Ulid{0, low});
}

// Builds a sound view with one card and one area, lets the change spoil it, and wraps it as a
// checkpoint call. The card and the area are added before the change runs, because the cases index
// placements[0] and areas[0]. Card width and area height leave no slack: 119 instead of 120, or
// 159 instead of 160, is already a fault.
ipc::work::WorkCallV1 checkpoint_with(const std::function<void(environment::WorkEnvironmentView&)>& change) {
  environment::WorkEnvironmentView view;
  view.placements.push_back({id_of<core::work::ids::WorkElementId>(1), 10, 10, 120, 80, 2});
  view.areas.push_back({id_of<core::work::ids::WorkAreaId>(1), 0, 0, 240, 160});
  change(view);
  environment::call::Checkpoint checkpoint;
  checkpoint.view = std::move(view);
  return ipc::work::work_call::Environment{ipc::work::kWorkContractVersion, std::move(checkpoint)};
}

TEST(CheckpointGeometryFault, NamesTheFirstFaultOfACheckpointOnly) {
  using View = environment::WorkEnvironmentView;
  struct Case {
    std::string_view name;
    std::function<void(View&)> change;
    std::optional<std::string_view> code;
  };
  // Two rows fix the order of the checks. Growing to 501 cards adds 500 that share one default id,
  // yet the code is too_many, so the count is examined before the single cards. A zoom of 4001
  // together with 65 areas answers zoom, so the zoom comes before the counts.
  const Case cases[] = {
      {"coordinate", [](View& v) { v.x = 1'000'001; }, "coordinate"},
      {"zoom", [](View& v) { v.zoom_milli = 99; }, "zoom"},
      {"card too narrow", [](View& v) { v.placements[0].width = 119; }, "placement_size"},
      {"card placed twice", [](View& v) { v.placements.push_back(v.placements[0]); }, "placement_duplicate"},
      {"card scheme 1", [](View& v) { v.placements[0].revision = 1; }, "placement_revision"},
      {"area too low", [](View& v) { v.areas[0].height = 159; }, "area_size"},
      {"area placed twice", [](View& v) { v.areas.push_back(v.areas[0]); }, "area_duplicate"},
      {"501 cards", [](View& v) { v.placements.resize(501); }, "too_many"},
      {"a zoom fault before too many", [](View& v) { v.zoom_milli = 4001; v.areas.resize(65); }, "zoom"},
      {"sound", [](View&) {}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(checkpoint_geometry_fault(checkpoint_with(c.change)), c.code);
  }
  // Another environment call, and another kind of call, carry no checkpoint to examine.
  const ipc::work::WorkCallV1 open = ipc::work::work_call::Environment{
      ipc::work::kWorkContractVersion, environment::call::Open{id_of<core::work::ids::WorkEnvironmentId>(3)}};
  EXPECT_EQ(checkpoint_geometry_fault(open), std::nullopt);
  EXPECT_EQ(checkpoint_geometry_fault(ipc::work::work_call::Query{}), std::nullopt);
}

// The refusal line names the call by its kind, the refusal by its log name, a fault only for "invalid", and the time
// the retries slept.
TEST(CheckpointGeometryFault, TheRefusalLineNamesTheCallItsCodeAFaultOfAnInvalidCallAndTheWait) {
  using ipc::work::WorkFailureV1;
  using std::chrono::milliseconds;
  const ipc::work::WorkCallV1 misfit = checkpoint_with([](environment::WorkEnvironmentView& v) { v.zoom_milli = 99; });
  // The fault comes from the check itself rather than from a literal, so the first line below also
  // proves that the code passes through unchanged.
  const auto fault = checkpoint_geometry_fault(misfit);
  struct Case {
    // This view outlives the temporary calls that some rows are built from, so work_call_kind_name
    // has to return text that doesn't live inside its argument.
    std::string_view kind;
    WorkFailureV1 code;
    std::optional<std::string_view> fault;
    milliseconds waited;
    std::string_view line;
  };
  // The second row passes the same zoom fault with Capacity, and the line must drop it. The wait
  // is printed as a plain number of milliseconds, so 4'375 becomes 4375, and a wait of zero is
  // still written.
  const Case cases[] = {
      {work_call_kind_name(misfit), WorkFailureV1::Invalid, fault, milliseconds{0},
       "work: phase=call call=environment:checkpoint refused=Invalid fault=zoom waited_ms=0"},
      {work_call_kind_name(misfit), WorkFailureV1::Capacity, fault, milliseconds{4'375},
       "work: phase=call call=environment:checkpoint refused=Capacity waited_ms=4375"},
      {work_call_kind_name(ipc::work::work_call::Execute{}), WorkFailureV1::ProfileUnavailable, std::nullopt,
       milliseconds{75}, "work: phase=call call=execute refused=ProfileUnavailable waited_ms=75"},
      {work_call_kind_name(ipc::work::work_call::Environment{
           ipc::work::kWorkContractVersion, environment::call::Open{id_of<core::work::ids::WorkEnvironmentId>(3)}}),
       WorkFailureV1::OutcomeUnknown, std::nullopt, milliseconds{0},
       "work: phase=call call=environment:open refused=OutcomeUnknown waited_ms=0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(work_call_refused_line(c.kind, c.code, c.fault, c.waited), c.line);
  }
}

}  // namespace checkpoint_geometry_fault_test
}  // namespace nomvel::desktop
