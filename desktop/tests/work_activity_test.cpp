// The registry of live Work runs and their page frames, on real threads and a real frames folder: the bound of live
// runs, the frames kept per source, the writes under "work-frames" with their retry after a failure, and the
// registry without a folder that never touches the disk.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "nomvel/desktop/work_activity.hpp"
#include "nomvel/platform/fakes.hpp"

namespace work_activity_test {

using namespace nomvel::desktop::work_activity;
namespace fs = std::filesystem;
using nomvel::core::work::WorkFrameRecord;
using nomvel::platform::ManualClock;

// A 26-character identifier text ending in the number `n` after `prefix`.
std::string id_text(std::string_view prefix, int n) {
  const std::string digits = std::to_string(n);
  return std::string(prefix) + std::string(26 - prefix.size() - digits.size(), '0') + digits;
}
ids::WorkId work_id(int n) { return *ids::WorkId::read_text(id_text("01W", n)); }
ids::WorkExecutionId run_id(int n) { return *ids::WorkExecutionId::read_text(id_text("01E", n)); }
const ids::WorkRuntimeSessionId kOwner = *ids::WorkRuntimeSessionId::parse_canonical(id_text("01R", 1));
const ids::WorkPlanNodeId kNode = *ids::WorkPlanNodeId::read_text(id_text("01N", 1));

WorkFrame frame(ids::WorkId work, ids::WorkExecutionId run, int n, std::size_t image_bytes = 8) {
  WorkFrame f;
  f.record.work = work;
  f.record.execution = run;
  f.record.attempt = *ids::WorkAttemptId::read_text(id_text("01A", n));
  f.record.step = *ids::WorkStepId::read_text(id_text("01S", n));
  f.record.url = "https://a.example/" + std::to_string(n);
  f.record.generation = static_cast<std::uint32_t>(n);
  f.record.width = 4;
  f.record.height = 3;
  f.png = std::make_shared<const std::vector<std::byte>>(image_bytes, std::byte{0x89});
  return f;
}

// What the run loop's live state answers: a fixed view.
class StandingRun final : public WorkLiveRun {
 public:
  explicit StandingRun(LiveActivityView view) : view_(std::move(view)) {}
  std::optional<LiveActivityView> activity_view() const override { return view_; }

 private:
  LiveActivityView view_;
};

LiveActivityView view_of(ids::WorkId work, ids::WorkExecutionId run) {
  LiveActivityView v;
  v.active = true;
  v.signal.owner = kOwner;
  v.signal.profile = "default";
  v.signal.work = work;
  v.signal.execution = run;
  v.signal.node = kNode;
  return v;
}

WorkActivityScope scope_of(ids::WorkId work, ids::WorkExecutionId run) {
  return WorkActivityScope{kOwner, "default", work, {}, {run}, {}};
}

// One run of a Work as the run loop holds it: its live state and its frame source.
struct WorkRun {
  ids::WorkId work;
  ids::WorkExecutionId execution;
  std::shared_ptr<const WorkLiveRun> live;
  std::shared_ptr<WorkFrameSource> frames;

  WorkRun(int work_number, int run_number)
      : work(work_id(work_number)),
        execution(run_id(run_number)),
        live(std::make_shared<StandingRun>(view_of(work, execution))),
        frames(std::make_shared<WorkFrameSource>(FrameSourceKey{work, execution})) {}
  WorkRunReport report() const { return WorkRunReport{work, execution, kNode, {}, live, frames}; }
  WorkFramesRequest request() const { return WorkFramesRequest{work, execution, {execution}}; }
};

class WorkActivity : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("nomvel-work-activity-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / kWorkFramesFolder);
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path frames_folder() const { return root_ / kWorkFramesFolder; }
  fs::path work_folder(ids::WorkId work) const { return frames_folder() / work.to_string(); }
  bool on_disk(const WorkFrame& f) const {
    const auto name = f.record.attempt.to_string() + "-" + f.record.step.to_string();
    return fs::exists(work_folder(f.record.work) / (name + ".png")) &&
           fs::exists(work_folder(f.record.work) / (name + ".json"));
  }

  fs::path root_;
  ManualClock clock_;
};

TEST_F(WorkActivity, TheRunBeyondTheLiveBoundIsListedOnlyOnceAnEarlierRunEnded) {
  WorkActivityRegistry registry(std::nullopt, clock_);
  std::vector<std::unique_ptr<WorkRun>> runs;
  for (int n = 0; n < static_cast<int>(kMaxLiveRuns); ++n) runs.push_back(std::make_unique<WorkRun>(n, n));
  // The run loops report from their own tasks, all at once.
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (std::size_t n = static_cast<std::size_t>(t); n < runs.size(); n += 8) {
        registry.record_work_activity(runs[n]->report());
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (const auto& run : runs) ASSERT_EQ(registry.read_live_activity(scope_of(run->work, run->execution)).size(), 1u);

  const WorkRun late(500, 500);
  registry.record_work_activity(late.report());
  EXPECT_TRUE(registry.read_live_activity(scope_of(late.work, late.execution)).empty());

  runs[17].reset();  // that run ended: its live state is gone
  registry.record_work_activity(late.report());
  const auto listed = registry.read_live_activity(scope_of(late.work, late.execution));
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].execution, late.execution);
}

TEST_F(WorkActivity, OnlyTheActiveSignalsOfTheAskingWorkAndItsOwnRunsAreListed) {
  struct Case {
    const char* name;
    void (*change_view)(LiveActivityView&);
    void (*change_scope)(WorkActivityScope&);
    bool listed;
  };
  const Case cases[] = {
      {"matching", [](LiveActivityView&) {}, [](WorkActivityScope&) {}, true},
      {"inactive", [](LiveActivityView& v) { v.active = false; }, [](WorkActivityScope&) {}, false},
      {"another owner",
       [](LiveActivityView& v) { v.signal.owner = *ids::WorkRuntimeSessionId::parse_canonical(id_text("01R", 2)); },
       [](WorkActivityScope&) {}, false},
      {"another profile", [](LiveActivityView& v) { v.signal.profile = "work"; }, [](WorkActivityScope&) {}, false},
      {"another basis revision",
       [](LiveActivityView& v) { v.signal.basis_revision = *nomvel::core::work::WorkRevision::from_value(3); },
       [](WorkActivityScope&) {}, false},
      {"a run the Work does not list", [](LiveActivityView&) {}, [](WorkActivityScope& s) { s.runs = {run_id(9)}; },
       false},
      {"a run the Work excludes", [](LiveActivityView&) {},
       [](WorkActivityScope& s) { s.excluded = {run_id(1)}; }, false},
  };
  for (const auto& c : cases) {
    WorkActivityRegistry registry(std::nullopt, clock_);
    auto view = view_of(work_id(1), run_id(1));
    c.change_view(view);
    const auto live = std::make_shared<const StandingRun>(view);
    registry.record_work_activity(WorkRunReport{work_id(1), run_id(1), kNode, {}, live, {}});
    auto scope = scope_of(work_id(1), run_id(1));
    c.change_scope(scope);
    EXPECT_EQ(registry.read_live_activity(scope).size(), c.listed ? 1u : 0u) << c.name;
  }
}

TEST_F(WorkActivity, FortyNewFramesAreAllKeptAndNoneOfTheOlderOnes) {
  WorkActivityRegistry registry(std::nullopt, clock_);
  const WorkRun run(1, 1);
  registry.record_work_activity(run.report());
  for (int n = 0; n < 10; ++n) run.frames->add_frame(frame(run.work, run.execution, n));
  ASSERT_EQ(registry.collect_work_frames(run.request()).size(), 10u);

  for (int n = 100; n < 140; ++n) run.frames->add_frame(frame(run.work, run.execution, n));
  const auto answer = registry.collect_work_frames(run.request());
  ASSERT_EQ(answer.size(), 40u);
  for (std::size_t i = 0; i < answer.size(); ++i) {
    EXPECT_EQ(answer[i].record.generation, 100 + i);
    EXPECT_TRUE(answer[i].png);
  }
  // Read again without new frames: the same 40, nothing taken twice.
  EXPECT_EQ(registry.collect_work_frames(run.request()), answer);
}

TEST_F(WorkActivity, KeptFramesMergeNewestLastWithinSixteen) {
  struct Case {
    int older;
    int fresh;
    int replaced;  // fresh frames that retake an older frame's attempt and step
    std::size_t kept;
    std::uint32_t first_generation;
  };
  const Case cases[] = {
      {0, 5, 0, 5, 1000},  {10, 5, 0, 15, 0},   {16, 1, 0, 16, 1},  {16, 16, 0, 16, 1000},
      {3, 20, 0, 20, 1000}, {10, 4, 4, 10, 4},
  };
  for (const auto& c : cases) {
    std::vector<WorkFrame> kept;
    for (int n = 0; n < c.older; ++n) kept.push_back(frame(work_id(1), run_id(1), n));
    std::vector<WorkFrame> fresh;
    for (int n = 0; n < c.fresh; ++n) {
      auto f = frame(work_id(1), run_id(1), n < c.replaced ? n : 1000 + n);
      f.record.generation = static_cast<std::uint32_t>(1000 + n);
      fresh.push_back(std::move(f));
    }
    merge_kept_frames(kept, fresh);
    ASSERT_EQ(kept.size(), c.kept) << c.older << "+" << c.fresh;
    EXPECT_EQ(kept.front().record.generation, c.first_generation) << c.older << "+" << c.fresh;
    // The fresh frames close the list, in their own order.
    for (int n = 0; n < c.fresh; ++n) {
      EXPECT_EQ(kept[kept.size() - static_cast<std::size_t>(c.fresh) + static_cast<std::size_t>(n)].record.generation,
                1000u + static_cast<std::uint32_t>(n));
    }
  }
}

TEST_F(WorkActivity, FramesLandInTheWorksFolderAndAreListedFromThere) {
  WorkActivityRegistry registry(frames_folder(), clock_);
  auto run = std::make_unique<WorkRun>(1, 1);
  registry.record_work_activity(run->report());
  const auto first = frame(run->work, run->execution, 1);
  run->frames->add_frame(first);
  ASSERT_EQ(registry.collect_work_frames(run->request()).size(), 1u);
  EXPECT_EQ(work_folder(run->work).filename().string().size(), 26u);
  EXPECT_TRUE(on_disk(first));

  // A later read of the Work, whose run is no longer among its runs in memory, still finds the frame on disk.
  WorkActivityRegistry later(frames_folder(), clock_);
  const auto answer = later.collect_work_frames(run->request());
  ASSERT_EQ(answer.size(), 1u);
  EXPECT_EQ(answer[0].record, first.record);
  EXPECT_FALSE(answer[0].png);
}

// The pages that show a frame name it by its attempt and step only: a kept frame answers from memory, a stored one
// from the Work's folder once the Work was listed, and any other name answers nothing.
TEST_F(WorkActivity, AFrameIsFoundByItsAttemptAndStepInMemoryThenOnDisk) {
  const WorkRun run(1, 1);
  auto first = frame(run.work, run.execution, 1);
  first.png = std::make_shared<const std::vector<std::byte>>(std::vector{std::byte{1}, std::byte{2}, std::byte{3}});
  const auto second = frame(run.work, run.execution, 2);
  {
    WorkActivityRegistry registry(frames_folder(), clock_);
    registry.record_work_activity(run.report());
    run.frames->add_frame(first);
    run.frames->add_frame(second);
    EXPECT_FALSE(registry.frame_image(first.record.attempt, first.record.step)) << "not taken from its run yet";
    ASSERT_EQ(registry.collect_work_frames(run.request()).size(), 2u);
    EXPECT_EQ(registry.frame_image(first.record.attempt, first.record.step), *first.png);
    EXPECT_EQ(registry.frame_image(second.record.attempt, second.record.step), *second.png);
    EXPECT_FALSE(registry.frame_image(first.record.attempt, second.record.step));
  }
  WorkActivityRegistry later(frames_folder(), clock_);
  EXPECT_FALSE(later.frame_image(first.record.attempt, first.record.step));
  const WorkRun gone(1, 2);
  ASSERT_EQ(later.collect_work_frames(WorkFramesRequest{run.work, gone.execution, {run.execution}}).size(), 2u);
  EXPECT_EQ(later.frame_image(first.record.attempt, first.record.step), *first.png);
  EXPECT_FALSE(later.frame_image(first.record.attempt, second.record.step));
  WorkActivityRegistry in_memory(std::nullopt, clock_);
  ASSERT_TRUE(in_memory.collect_work_frames(run.request()).empty());
  EXPECT_FALSE(in_memory.frame_image(first.record.attempt, first.record.step));
}

TEST_F(WorkActivity, AFailedWriteIsNotTriedAgainForFiveSeconds) {
  WorkActivityRegistry registry(frames_folder(), clock_);
  const WorkRun run(1, 1);
  // A file where the Work's folder belongs makes every write of the Work fail.
  std::ofstream(work_folder(run.work)) << "in the way";
  registry.record_work_activity(run.report());
  const auto f = frame(run.work, run.execution, 1);
  run.frames->add_frame(f);
  ASSERT_EQ(registry.collect_work_frames(run.request()).size(), 1u);  // kept in memory all the same
  fs::remove(work_folder(run.work));

  clock_.advance(std::chrono::milliseconds(4'999));
  (void)registry.collect_work_frames(run.request());
  EXPECT_FALSE(fs::exists(work_folder(run.work)));

  clock_.advance(std::chrono::milliseconds(1));
  const auto answer = registry.collect_work_frames(run.request());
  EXPECT_TRUE(on_disk(f));
  ASSERT_EQ(answer.size(), 1u);
  EXPECT_EQ(answer[0].record, f.record);
}

TEST_F(WorkActivity, FramesGoOnBeingWrittenAfterTheFirstHundredAndTwentyEight) {
  WorkActivityRegistry registry(frames_folder(), clock_);
  const WorkRun run(1, 1);
  registry.record_work_activity(run.report());
  std::vector<WorkFrame> made;
  for (int read = 0; read < 10; ++read) {
    for (int n = 0; n < static_cast<int>(kKeptFramesPerSource); ++n) {
      made.push_back(frame(run.work, run.execution, read * 100 + n));
      run.frames->add_frame(made.back());
    }
    ASSERT_EQ(registry.collect_work_frames(run.request()).size(), (read + 1) * kKeptFramesPerSource);
  }
  ASSERT_GT(made.size(), kMaxRememberedWrites);
  for (const auto& f : made) EXPECT_TRUE(on_disk(f)) << f.record.generation;
}

TEST_F(WorkActivity, AFrameTheWriterRefusesStaysInMemoryOnly) {
  WorkActivityRegistry registry(frames_folder(), clock_);
  const WorkRun run(1, 1);
  registry.record_work_activity(run.report());
  const auto big = frame(run.work, run.execution, 1, nomvel::core::work::kMaxWorkFrameImageBytes + 1);
  run.frames->add_frame(big);
  const auto answer = registry.collect_work_frames(run.request());
  ASSERT_EQ(answer.size(), 1u);
  EXPECT_EQ(answer[0].png, big.png);
  EXPECT_FALSE(on_disk(big));
}

TEST_F(WorkActivity, WithoutAFramesFolderNothingTouchesTheDisk) {
  // Frames of Work 1 already on disk, written by a registry with a folder.
  {
    WorkActivityRegistry writer(frames_folder(), clock_);
    const WorkRun run(1, 1);
    writer.record_work_activity(run.report());
    run.frames->add_frame(frame(run.work, run.execution, 1));
    ASSERT_EQ(writer.collect_work_frames(run.request()).size(), 1u);
  }
  const auto entries = [](const fs::path& folder) {
    std::vector<fs::path> out;
    for (const auto& e : fs::recursive_directory_iterator(folder)) out.push_back(e.path());
    std::ranges::sort(out);
    return out;
  };
  const auto before = entries(root_);
  const fs::path cwd = fs::current_path();
  fs::current_path(root_);  // a relative write would land here

  WorkActivityRegistry registry(std::nullopt, clock_);
  const WorkRun run(1, 1);
  registry.record_work_activity(run.report());
  const auto kept = frame(run.work, run.execution, 2);
  run.frames->add_frame(kept);
  const auto answer = registry.collect_work_frames(run.request());
  fs::current_path(cwd);

  ASSERT_EQ(answer.size(), 1u);  // the frame on disk is not read
  EXPECT_EQ(answer[0].record, kept.record);
  EXPECT_EQ(entries(root_), before);
}

TEST_F(WorkActivity, AGoneSourceEvictedByANewWorkHasItsFramesWrittenOnce) {
  WorkActivityRegistry registry(frames_folder(), clock_);
  std::vector<WorkFrame> left;
  for (int n = 0; n < static_cast<int>(kFrameSourcesBeforeEviction); ++n) {
    WorkRun run(n, n);
    registry.record_work_activity(run.report());
    left.push_back(frame(run.work, run.execution, n));
    run.frames->add_frame(left.back());
  }  // every run dropped its source with one frame not yet read
  const WorkRun ninth(50, 50);
  registry.record_work_activity(ninth.report());
  const auto written = std::ranges::count_if(left, [&](const WorkFrame& f) { return on_disk(f); });
  EXPECT_EQ(written, 1);
}

TEST_F(WorkActivity, TheListenerHearsOfNewFramesUnderTheRunsIdentifier) {
  WorkActivityRegistry registry(std::nullopt, clock_);
  std::vector<std::string> heard;
  registry.set_frame_listener([&](std::string_view run) { heard.emplace_back(run); });
  const WorkRun run(1, 7);
  registry.record_work_activity(run.report());
  registry.record_work_activity(run.report());  // a second report attaches no second notifier
  run.frames->add_frame(frame(run.work, run.execution, 1));
  EXPECT_EQ(heard, std::vector<std::string>{run.execution.to_string()});
}

}  // namespace work_activity_test
