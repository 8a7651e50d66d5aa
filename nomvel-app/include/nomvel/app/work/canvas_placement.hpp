#pragma once
// The Work lead's step that places a canvas object (a new one, or a newer version of one) and records in the run's
// activity, in the same store request, a "publish" step that says so in a short line for people. The step builds
// and checks the object synchronously and suspends once: while the commit is outstanding. It holds no lock while it
// waits, and dropping it drops the commit in flight with everything that it holds.
//
// The timer type is a parameter so that tests can run the commit's waits on the manual clock; the program uses
// Asio's steady timer.

#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "nomvel/app/work_lead/run.hpp"
#include "nomvel/core/work/authoring.hpp"
#include "nomvel/core/work/check.hpp"
#include "nomvel/core/work/runtime.hpp"
#include "nomvel/platform/clock.hpp"

namespace nomvel::app::work {

namespace cw = ::nomvel::core::work;

// The word that names an object's kind in activity notes: "plot" is a "chart", "sheet" a "table"; a kind without a
// word of its own is an "object".
std::string_view artifact_kind_word(std::string_view kind_tag);

// What the caller hands to the placement step.
struct CanvasPlacement {
  std::shared_ptr<work_lead::WorkRunHandle> run;
  std::optional<cw::ids::WorkPartId> part;
  std::optional<cw::ids::WorkArtifactId> revises;
  std::string title;
  std::vector<cw::WorkEvidenceLink> evidence;
  cw::WorkArtifactDataV1 data;
  CanvasPlacement();
  CanvasPlacement(CanvasPlacement&&) noexcept;
  CanvasPlacement& operator=(CanvasPlacement&&) noexcept;
  ~CanvasPlacement();
};

// The object and its activity record, checked and ready for the commit.
struct PreparedPlacement {
  cw::artifact::WorkArtifactV1 object;
  work_lead::WorkRunStep step;
};

// Everything before the commit: the identifier minted from the wall clock's reading, the object built and checked,
// the activity record begun. A refusal of the check is the check's code and nothing is begun.
std::expected<PreparedPlacement, cw::WorkRefusal> prepare_canvas_object(CanvasPlacement& input,
                                                                         platform::Clock& clock);

// The file time (100-nanosecond ticks since 1601) of the clock's wall reading.
std::int64_t wall_file_time(platform::Clock& clock);

// Places the object: its identifier, or a failure code. When the store could keep only the shortened step, the
// object does not exist and the answer is "capacity".
template <class Timer = asio::steady_timer>
asio::awaitable<std::expected<cw::ids::WorkArtifactId, cw::WorkRefusal>> place_canvas_object(CanvasPlacement input,
                                                                                            platform::Clock& clock) {
  auto prepared = prepare_canvas_object(input, clock);
  if (!prepared) co_return std::unexpected(prepared.error());
  const cw::ids::WorkArtifactId id = prepared->object.id;
  std::vector<cw::artifact::WorkArtifactV1> objects;
  objects.push_back(std::move(prepared->object));
  auto committed = co_await work_lead::store_step_begin<Timer>(std::move(prepared->step), std::move(objects), input.run);
  if (!committed) co_return std::unexpected(committed.error());
  if (!committed->objects_kept) co_return std::unexpected(cw::WorkRefusal::Capacity);
  co_return id;
}

}  // namespace nomvel::app::work
