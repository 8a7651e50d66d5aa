#pragma once
// A media sample of a Work resource's page, as the media measurement's callback hands it over on the UI thread: a
// state change moves the run's shared media state unless the run is done, a failure fails the media step, and a
// measured sample becomes recorded media only when the step may still run and the sample is exactly the one the
// step waits for. The media step runs next in every case.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace nomvel::engine {

// The sample kinds.
inline constexpr std::uint8_t kMediaSampleMeasured = 0;
inline constexpr std::uint8_t kMediaSampleMeasuredAgain = 1;
inline constexpr std::uint8_t kMediaSampleState = 4;
inline constexpr std::uint8_t kMediaSampleFailure = 6;
// The media states a sample cannot move on from, and the one a recorded sample gives.
inline constexpr std::uint8_t kMediaStateDone = 9;
inline constexpr std::uint8_t kMediaStateRecorded = 12;
inline constexpr std::uint8_t kMaxMediaPhase = 8;
// The recorded-media kind of a measured sample.
inline constexpr std::uint8_t kRecordedMediaSample = 2;

struct MediaSample {
  std::uint8_t kind = kMediaSampleMeasured;
  std::uint8_t state = 0;  // kind 4: the state to move to
  std::uint8_t phase = 0;  // kind 4: the phase, kept when at most 8
  std::array<std::int64_t, 9> measurements{};
  std::array<std::uint64_t, 2> identity{};
  friend bool operator==(const MediaSample&, const MediaSample&) = default;
};

struct SharedMediaState {
  std::atomic<std::uint8_t> state{0};
  std::atomic<std::uint8_t> phase{0};
};

// Moves a run's media state to `next` by compare-and-swap unless it is done already.
void move_media_state_unless_done(std::atomic<std::uint8_t>& state, std::uint8_t next);

struct RecordedMedia {
  std::uint8_t kind = kRecordedMediaSample;
  MediaSample sample;
  friend bool operator==(const RecordedMedia&, const RecordedMedia&) = default;
};

// The media step the sample belongs to.
class WorkMediaStep {
 public:
  virtual ~WorkMediaStep() = default;
  // The view live, its media reader ready and the engine clock before the step's deadline.
  virtual bool may_run() = 0;
  virtual bool bound_target_current() = 0;
  virtual std::optional<MediaSample> expected_sample() = 0;
  // The sample as recorded media of `kind`, or none when it is over the limit of its kind.
  virtual std::optional<RecordedMedia> admit_recorded_media(std::uint8_t kind, const MediaSample& sample) = 0;
  virtual void fail() = 0;
  virtual void run_next() = 0;
};

struct WorkMediaRun {
  std::shared_ptr<SharedMediaState> shared = std::make_shared<SharedMediaState>();
  std::vector<RecordedMedia> records;
};

void accept_media_sample(WorkMediaRun& run, WorkMediaStep& step, const MediaSample& sample);

}  // namespace nomvel::engine
