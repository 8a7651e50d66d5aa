#pragma once
// The Work lead's step that places a canvas object (a new one, or a newer version of one) and records in the run's
// activity, in the same store request, a "publish" step that says so in a short line for people. The step builds
// and checks the object synchronously and suspends once: while the commit is outstanding. It holds no lock while it
// waits, and dropping it drops the commit in flight with everything that it holds.
//
// The timer type is a parameter so that tests can run the commit's waits on the manual clock; the program uses
// Asio's steady timer.

#include <asio/awaitable.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "nomvel/core/work/authoring.hpp"
#include "nomvel/core/work/check.hpp"
#include "nomvel/core/work/runtime.hpp"
#include "nomvel/platform/clock.hpp"

namespace nomvel::app::work {

namespace cw = ::nomvel::core::work;

inline constexpr std::size_t kStepSends = 12;
inline constexpr std::chrono::milliseconds kStepConflictWait{5};
inline constexpr std::string_view kTooLargeNote = "The work has grown too large to keep this result";

// One step request as the Work store takes it.
struct StepRequest {
  cw::ids::WorkExecutionId execution;
  cw::ids::WorkAttemptId attempt;
  cw::runtime::WorkStepFact step;
  std::vector<cw::artifact::WorkArtifactV1> objects;
};

// The run's Work store: one send of a step request.
class WorkStepStore {
 public:
  virtual ~WorkStepStore() = default;
  virtual asio::awaitable<std::expected<cw::ids::WorkStepId, cw::WorkRefusal>> send(StepRequest request) = 0;
};

// What the commit answers: the stored step, and whether the objects were stored with it (they are not when the
// store took the step only in its shortened form, for capacity).
struct StepCommit {
  cw::ids::WorkStepId step;
  bool objects_kept = true;
};

// The shared state of one run that the step reads and passes on.
class WorkRunHandle {
 public:
  WorkRunHandle(cw::ids::WorkExecutionId execution, cw::ids::WorkAttemptId attempt, cw::ids::WorkPlanNodeId node,
                std::string output, cw::WorkOutputReview review, std::shared_ptr<WorkStepStore> store);

  const cw::ids::WorkExecutionId execution;
  const cw::ids::WorkAttemptId attempt;
  const cw::ids::WorkPlanNodeId node;
  const std::string output;
  const cw::WorkOutputReview review;
  const std::shared_ptr<WorkStepStore> store;

  // The run's current turn, under the run's lock.
  std::uint8_t turn() const;
  void set_turn(std::uint8_t turn);
  // The run's lock itself, for a caller that must hold it across other reads.
  std::mutex& lock() const { return mutex_; }

  // Told of every refused commit: the stage ("begin") and the code.
  std::function<void(std::string_view stage, cw::WorkRefusal code)> observer;

 private:
  mutable std::mutex mutex_;
  std::uint8_t turn_ = 0;
};

// The word that names an object's kind in activity notes: "plot" is a "chart", "sheet" a "table"; a kind without a
// word of its own is an "object".
std::string_view artifact_kind_word(std::string_view kind_tag);

// A new activity record: a fresh step identifier from `file_time`, the run's turn (0 read as 1), the kind, the
// status and the part; everything else absent. Changes nothing in the run.
cw::runtime::WorkStepFact begin_run_step(const WorkRunHandle& run, cw::runtime::WorkStepKindV1 kind,
                                         cw::runtime::WorkStepStatus status, std::optional<cw::ids::WorkPartId> part,
                                         std::int64_t file_time);

// The request the store takes when it refused the full one for capacity: the step failed, without its objects,
// artifacts and evidence, with the too-large note.
void shorten_for_capacity(StepRequest& request);

// The run's store call for a step request: a conflict is sent again after 5 ms times the sends so far, up to 12
// sends; a capacity refusal of a request with objects is sent again in its shortened form; any other refusal is
// the answer.
template <class Timer = asio::steady_timer>
asio::awaitable<std::expected<StepCommit, cw::WorkRefusal>> submit_run_step(WorkStepStore& store,
                                                                           StepRequest request) {
  bool objects_kept = true;
  std::size_t sends = 0;
  for (;;) {
    ++sends;
    auto answer = co_await store.send(request);
    if (answer) co_return StepCommit{*answer, objects_kept};
    if (answer.error() == cw::WorkRefusal::Conflict) {
      if (sends >= kStepSends) co_return std::unexpected(cw::WorkRefusal::Conflict);
      Timer wait(co_await asio::this_coro::executor);
      wait.expires_after(kStepConflictWait * static_cast<int>(sends));
      co_await wait.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
      continue;
    }
    if (answer.error() == cw::WorkRefusal::Capacity && !request.objects.empty()) {
      shorten_for_capacity(request);
      objects_kept = false;
      continue;
    }
    co_return std::unexpected(answer.error());
  }
}

// Sends a step just begun with its objects through the run's store call; a refusal is first told to the run's
// observer with the stage "begin".
template <class Timer = asio::steady_timer>
asio::awaitable<std::expected<StepCommit, cw::WorkRefusal>> store_step_begin(
    cw::runtime::WorkStepFact step, std::vector<cw::artifact::WorkArtifactV1> objects,
    std::shared_ptr<WorkRunHandle> run) {
  StepRequest request{run->execution, run->attempt, std::move(step), std::move(objects)};
  auto answer = co_await submit_run_step<Timer>(*run->store, std::move(request));
  if (!answer && run->observer) run->observer("begin", answer.error());
  co_return answer;
}

// What the caller hands to the placement step.
struct CanvasPlacement {
  std::shared_ptr<WorkRunHandle> run;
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
  cw::runtime::WorkStepFact step;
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
  auto committed = co_await store_step_begin<Timer>(std::move(prepared->step), std::move(objects), input.run);
  if (!committed) co_return std::unexpected(committed.error());
  if (!committed->objects_kept) co_return std::unexpected(cw::WorkRefusal::Capacity);
  co_return id;
}

}  // namespace nomvel::app::work
