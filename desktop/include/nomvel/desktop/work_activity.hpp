#pragma once
// What the running Works are doing, for the front-end's activity poll: the live runs the run loop reports after each
// step, and the page frames (screenshots) their agents take, kept in memory a few at a time and written under
// "work-frames" of the application folder so that a Work's frames can be shown again later. Every part is bounded,
// so memory does not grow with the number of Works, and each part has its own lock.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "nomvel/base/lock.hpp"
#include "nomvel/core/work/ids.hpp"
#include "nomvel/core/work/revision.hpp"
#include "nomvel/core/work_frames.hpp"
#include "nomvel/ipc/work_activity.hpp"
#include "nomvel/platform/clock.hpp"

namespace nomvel::desktop::work_activity {

namespace ids = core::work::ids;

inline constexpr std::string_view kWorkFramesFolder = "work-frames";
inline constexpr std::size_t kMaxLiveRuns = 128;
// From this many frame sources on, a new Work first evicts one whose run dropped its source.
inline constexpr std::size_t kFrameSourcesBeforeEviction = 8;
inline constexpr std::size_t kKeptFramesPerSource = 16;
inline constexpr std::size_t kMaxKeptSources = 8;
inline constexpr std::size_t kMaxRememberedWrites = 128;
inline constexpr std::size_t kMaxStoredWorks = 8;
inline constexpr std::chrono::seconds kFrameWriteRetry{5};

// One screenshot of a page: its record (the sidecar; the frame is named by its attempt and step) and the image.
struct WorkFrame {
  core::work::WorkFrameRecord record;
  bool persisted = false;
  std::shared_ptr<const std::vector<std::byte>> png;
};

// A run's frames by the two identifiers of the run.
struct FrameSourceKey {
  ids::WorkId work;
  ids::WorkExecutionId execution;
  friend auto operator<=>(const FrameSourceKey&, const FrameSourceKey&) = default;
};

// The frames a run's page agents took and nobody has taken yet. The run loop holds it while the run lives and hands
// the registry a weak reference in each report; the registry keeps it until it has taken the last frames out.
class WorkFrameSource {
 public:
  explicit WorkFrameSource(FrameSourceKey key) : key_(key) {}
  const FrameSourceKey& key() const { return key_; }
  // A new frame; announced to the notifier, outside the source's lock, when one is attached.
  void add_frame(WorkFrame frame);
  // Every pending frame, oldest first, taken out at once.
  std::vector<WorkFrame> take_pending_frames();
  // False, keeping the first, when a notifier is attached already.
  bool attach_notifier(std::function<void()> notifier);

 private:
  const FrameSourceKey key_;
  std::mutex mutex_;
  std::vector<WorkFrame> pending_;
  std::shared_ptr<const std::function<void()>> notifier_;
};

// What a live run is doing now, as the run loop describes it.
struct LiveActivityView {
  ipc::work::WorkSignalV1 signal;
  bool active = false;
  // The signal tells what the run does at this moment, whatever revision its Work stands at and whichever session
  // the store names its owner: it takes the asking scope's owner and revision, and only its Work and run must match.
  bool current = false;
};
class WorkLiveRun {
 public:
  virtual ~WorkLiveRun() = default;
  // Nothing when the state cannot be read now.
  virtual std::optional<LiveActivityView> activity_view() const = 0;
};

// What the run loop hands over after each of its steps.
struct WorkRunReport {
  ids::WorkId work;
  ids::WorkExecutionId execution;
  ids::WorkPlanNodeId node;
  ids::WorkAttemptId attempt;
  std::weak_ptr<const WorkLiveRun> live;
  std::weak_ptr<WorkFrameSource> frames;
};

// The Work that asks: its live signals count only while they are of this owner and profile, on this basis, and of
// one of the Work's own runs that it does not exclude.
struct WorkActivityScope {
  ids::WorkRuntimeSessionId owner;
  std::string profile;
  ids::WorkId work;
  core::work::WorkRevision basis_revision;
  std::vector<ids::WorkExecutionId> runs;
  std::vector<ids::WorkExecutionId> excluded;
};

struct WorkFramesRequest {
  ids::WorkId work;
  // The run whose frame sources are read now.
  ids::WorkExecutionId execution;
  // The runs the Work still has; frames of any other run are left out of the answer and no longer kept.
  std::vector<ids::WorkExecutionId> runs;
};

// One frame of the answer: the image travels only for a frame still kept in memory.
struct CollectedWorkFrame {
  core::work::WorkFrameRecord record;
  std::shared_ptr<const std::vector<std::byte>> png;
  friend bool operator==(const CollectedWorkFrame&, const CollectedWorkFrame&) = default;
};

// Told, with a run's execution identifier as its 26-character text, that the run has new frames.
using FrameListener = std::function<void(std::string_view run)>;

class WorkActivityRegistry {
 public:
  // Without a frames folder nothing is written or listed: frames stay in memory only.
  WorkActivityRegistry(std::optional<std::filesystem::path> frames_folder, platform::Clock& clock);

  // Sources reported from now on announce their new frames to `listener`.
  void set_frame_listener(FrameListener listener);

  void record_work_activity(const WorkRunReport& report);
  std::vector<ipc::work::WorkSignalV1> read_live_activity(const WorkActivityScope& scope);
  std::vector<CollectedWorkFrame> collect_work_frames(const WorkFramesRequest& request);
  // The image of the frame an attempt took at a step, for the pages that show it: the newest such frame still kept
  // in memory, else the stored one read from the frames folder; nothing when neither holds it.
  std::optional<std::vector<std::byte>> frame_image(ids::WorkAttemptId attempt, ids::WorkStepId step);

 private:
  using FrameName = std::tuple<ids::WorkAttemptId, ids::WorkStepId>;
  using WrittenFrame = std::tuple<ids::WorkId, ids::WorkAttemptId, ids::WorkStepId, std::uint32_t>;
  struct Bookkeeping {
    std::set<WrittenFrame> written;
    std::map<WrittenFrame, platform::Clock::time_point> retry_at;
  };
  struct KeptFrames {
    std::map<FrameSourceKey, std::vector<WorkFrame>> by_source;
  };
  using StoredFrames = std::map<ids::WorkId, std::vector<core::work::WorkFrameRecord>>;
  using FrameSources = std::map<ids::WorkId, std::shared_ptr<WorkFrameSource>>;

  void persist_kept_frames(ids::WorkId work, KeptFrames& kept);
  // Extends the Work's stored list when it has one.
  void append_stored(ids::WorkId work, const core::work::WorkFrameRecord& record);
  std::vector<core::work::WorkFrameRecord> refresh_stored(ids::WorkId work);

  const std::optional<std::filesystem::path> frames_folder_;
  platform::Clock& clock_;
  std::mutex listener_mutex_;
  std::shared_ptr<const FrameListener> listener_;
  base::PoisonableLock<std::map<ids::WorkId, WorkRunReport>> live_;
  base::PoisonableLock<FrameSources> sources_;
  base::PoisonableLock<KeptFrames> kept_;
  base::PoisonableLock<Bookkeeping> bookkeeping_;
  base::PoisonableLock<StoredFrames> stored_;
};

// Adds `fresh` (oldest first) to the newest-last list `kept`: every fresh frame stays, an older frame of the same
// attempt and step gives way to it, and the older ones are cut from the front so that the list holds at most 16
// where the fresh ones leave room.
void merge_kept_frames(std::vector<WorkFrame>& kept, std::vector<WorkFrame> fresh);

}  // namespace nomvel::desktop::work_activity
