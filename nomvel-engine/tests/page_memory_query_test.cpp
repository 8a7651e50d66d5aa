/*
 * Checks how the private memory of renderer processes is charged to views, and when an environment
 * is asked for it. The first tests feed hand-made process lists in: bytes are divided over frame
 * ids, frames are mapped to views, and the sums go out as MemoryReport events that Sink records.
 * The later ones use a clock moved by hand, on which a recorded failure holds back the next
 * question, and a fake WebView2 world that counts the questions asked. The last test reads this
 * very process with the real reader.
 */
#include "nomvel/engine/page_memory_query.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "fake_runtime.hpp"
#include "nomvel/platform/webview2/fake/world.hpp"
#include "nomvel/platform/webview2/webview2.hpp"
#include "stage_rig.hpp"
#include "ui_thread.hpp"

namespace page_memory_query_test {

using namespace std::chrono_literals;
using namespace nomvel::engine;
namespace wv2 = nomvel::platform::webview2;

constexpr ViewKey kA{0xA, 1};
constexpr ViewKey kB{0xB, 1};
constexpr ViewKey kProfile{0xF, 1};
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

struct Measured {
  ViewKey view;
  std::uint64_t bytes = 0;
  bool has_profile = false;
  friend bool operator==(const Measured&, const Measured&) = default;
};

// The events of the views' targets, as the shell would take them.
struct Sink {
  std::vector<Measured> measured;
  // The callback holds a bare pointer to this sink, so the sink must outlive every copy of the
  // target. Targets of several views may write into the same list, which then shows the order of
  // the reports too.
  SharedViewEventTarget target() {
    auto t = std::make_shared<ViewEventTarget>();
    t->flag = std::make_shared<std::atomic<bool>>(true);
    t->events = [this](EngineEvent event, std::optional<ViewLiveFlag>) {
      ASSERT_EQ(event.kind(), EngineEventKind::MemoryReport);
      const auto* report = event.as<SleepReport>();
      ASSERT_NE(report, nullptr);
      measured.push_back({key_of(report->view.value()), report->bytes, report->profile.has_value()});
    };
    return t;
  }
};

wv2::ProcessExtendedInfo renderer(std::int32_t pid, std::vector<std::uint32_t> frames) {
  wv2::ProcessExtendedInfo info{{wv2::ProcessKind::RENDERER, pid}, {}};
  for (const auto id : frames) info.associated_frame_infos.push_back({"", "", id});
  return info;
}

// A renderer's bytes are divided by its distinct frame ids, and a view adds up the shares of its
// frames. With 300 bytes over frames 1, 2 and 3 a share is 100, so A gets 200 and B 100. With 100
// bytes a share is 33, so A gets 66, B 33, and the remaining byte is reported nowhere.
TEST(PageMemoryAnswer, EachRendererIsSplitEvenlyAmongItsDistinctFrames) {
  struct Case {
    const char* name;
    std::vector<wv2::ProcessExtendedInfo> processes;
    std::map<std::int32_t, std::uint64_t> private_bytes;  // a process missing here cannot be read
    std::vector<Measured> expected;
  };
  // In the two-renderer case frame 9 belongs to no view but still takes half of the 8 bytes, so A
  // gets 5 + 4 = 9. The last case must stay at the 64-bit maximum, where a wrapped sum would give
  // kMax - 1.
  const std::vector<Case> cases = {
      {"two frames of A and one of B", {renderer(10, {1, 2, 3})}, {{10, 300}},
       {{kA, 200, true}, {kB, 100, true}}},
      {"a duplicate frame counts once", {renderer(10, {1, 1, 3})}, {{10, 300}}, {{kA, 150, true}, {kB, 150, true}}},
      {"integer division", {renderer(10, {1, 2, 3})}, {{10, 100}}, {{kA, 66, true}, {kB, 33, true}}},
      {"two renderers add up", {renderer(10, {1}), renderer(11, {2, 9})}, {{10, 5}, {11, 8}}, {{kA, 9, true}}},
      {"only renderers", {{{wv2::ProcessKind::GPU, 10}, {{"", "", 1}}}}, {{10, 300}}, {}},
      {"an unreadable renderer is left out", {renderer(10, {1}), renderer(11, {3})}, {{11, 7}}, {{kB, 7, true}}},
      {"frames of no mapped view", {renderer(10, {8, 9})}, {{10, 300}}, {}},
      {"sums saturate", {renderer(10, {1}), renderer(11, {2})}, {{10, kMax}, {11, kMax}}, {{kA, kMax, true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sink sink;
    // Frames 1 and 2 are A's main frame and a frame it opened; 3 is B's.
    MemoryFrameMap frames;
    const auto a = sink.target();
    frames[1] = {kA, kProfile, a};
    frames[2] = {kA, kProfile, a};
    frames[3] = {kB, kProfile, sink.target()};
    const auto bytes = [&](std::int32_t pid) -> std::optional<std::uint64_t> {
      const auto it = c.private_bytes.find(pid);
      return it == c.private_bytes.end() ? std::nullopt : std::optional(it->second);
    };
    page_memory_answer(frames, true, c.processes, bytes);
    EXPECT_EQ(sink.measured, c.expected);
    sink.measured.clear();
    // The same processes again with the success flag off: even a usable list must not be believed
    // when the call failed.
    page_memory_answer(frames, false, c.processes, bytes);
    EXPECT_TRUE(sink.measured.empty()) << "a failed call answers nothing";
  }
}

TEST(PageMemoryAnswer, OnlyTheFirstProcessesAndFramesAreRead) {
  // Frame 1 occurs twice, each time just past a bound: in an extra process at the end and as the
  // last frame of the first one. Reading the latter would also halve frame 7's share there from 4
  // to 2, so the exact total checks the frame bound a second time.
  std::vector<wv2::ProcessExtendedInfo> processes(kMaxMemoryProcesses, renderer(10, {7}));
  processes.push_back(renderer(11, {1}));
  std::vector<std::uint32_t> many(kMaxMemoryFramesPerProcess, 7);
  many.push_back(1);
  processes.front() = renderer(10, many);
  const auto shares = frame_memory_shares(processes, [](std::int32_t) { return std::uint64_t{4}; });
  EXPECT_FALSE(shares.contains(1)) << "the 1,025th process and the 4,097th frame";
  EXPECT_EQ(shares.at(7), 4u * kMaxMemoryProcesses);
}

// Within 10 s of a failure an environment is due only if the first 1,024 entries of its process
// list include a GPU process, which also removes the mark. Without a mark, or with one 10 s old,
// the list is not asked for at all.
TEST(PageMemoryQuery, ARecentFailureHoldsTheEnvironmentBackUntilItsGpuProcessIsBack) {
  ui_thread::on_ui_thread([] {
    nomvel::platform::ManualClock clock;
    nomvel::platform::ManualLoop loop{clock};
    stage_rig::StageThread ui{loop};
    const std::vector<wv2::ProcessInfo> without_gpu = {{wv2::ProcessKind::BROWSER, 1}, {wv2::ProcessKind::RENDERER, 2}};
    std::vector<wv2::ProcessInfo> with_gpu = without_gpu;
    with_gpu.push_back({wv2::ProcessKind::GPU, 3});
    std::vector<wv2::ProcessInfo> gpu_too_late(kMaxMemoryProcesses, {wv2::ProcessKind::RENDERER, 2});
    gpu_too_late.push_back({wv2::ProcessKind::GPU, 3});
    struct Case {
      const char* name;
      std::optional<std::chrono::milliseconds> failed_ago;
      std::optional<std::vector<wv2::ProcessInfo>> listed;
      bool due;
      bool listing_asked;
      bool mark_left;
    };
    const std::vector<Case> cases = {
        {"no failure", std::nullopt, without_gpu, true, false, false},
        {"5 s ago, no GPU process", 5s, without_gpu, false, true, true},
        {"5 s ago, the list unreadable", 5s, std::nullopt, false, true, true},
        {"5 s ago, a GPU process past the first 1,024", 5s, gpu_too_late, false, true, true},
        {"5 s ago, a GPU process", 5s, with_gpu, true, true, false},
        {"10 s ago", 10s, without_gpu, true, false, false},
    };
    // A new key per case keeps a mark left by one case from deciding the next.
    PageMemoryKey key = 100;
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      ++key;
      if (c.failed_ago) {
        record_page_memory(key);
        loop.advance(*c.failed_ago);
      }
      bool asked = false;
      EXPECT_EQ(environment_memory_due(key, [&] {
                  asked = true;
                  return c.listed;
                }),
                c.due);
      EXPECT_EQ(asked, c.listing_asked);
      EXPECT_EQ(read_page_memory(key).has_value(), c.mark_left);
    }
  });
}

// The fake's view in the host's table: a renderer of its own serving its main frame.
struct QueryRig : fake_runtime::FakeRuntime {
  ViewTaskHost host;
  Sink sink;
  QueryRig() {
    TaskView& entry = host.views[kA];
    entry.native.cell = new_view_cell();
    entry.native.web_view = view;
    entry.events = sink.target();
  }
  std::size_t queries() const {
    const auto& calls = world.calls();
    return static_cast<std::size_t>(std::count(calls.begin(), calls.end(), "GetProcessExtendedInfos"));
  }
  // kB is requested although the table has no entry for it. The answer arrives through a
  // completion handler, so the world runs until idle before the caller looks at the sink.
  void query() {
    page_memory_query_task(host, {{kA, kB}, {}}, [](std::int32_t) { return std::uint64_t{4096}; });
    world.run_until_idle();
  }
};

TEST(PageMemoryQuery, TheTaskAsksEachEnvironmentOfAMappedView) {
  ui_thread::on_ui_thread([] {
    QueryRig rig;
    stage_rig::StageThread ui{rig.world.loop()};
    rig.query();
    EXPECT_EQ(rig.queries(), 1u);
    EXPECT_EQ(rig.sink.measured, (std::vector<Measured>{{kA, 4096, false}})) << "B is not in the table";

    rig.host.view_profiles[kA] = kProfile;
    rig.sink.measured.clear();
    rig.query();
    EXPECT_EQ(rig.sink.measured, (std::vector<Measured>{{kA, 4096, true}})) << "the profile comes from the host";

    // A failure 5 s ago: the list shows the GPU process, so the environment is asked and the mark forgotten.
    const PageMemoryKey key = page_memory_key(*rig.environment);
    record_page_memory(key);
    rig.world.advance(5s);
    rig.query();
    EXPECT_EQ(rig.queries(), 3u);
    EXPECT_FALSE(read_page_memory(key).has_value());

    // A failure 5 s ago whose process list cannot be read: skipped, until the mark is 10 s old.
    record_page_memory(key);
    rig.world.advance(5s);
    // The list was read once in the query above, when the mark was forgotten, so the call inside
    // the next query is the second and fails.
    rig.world.fail_call("GetProcessInfos", 2, wv2::Hr{0x80004005u}, wv2::fake::FailAt::call);  // the second call
    rig.sink.measured.clear();
    rig.query();
    EXPECT_EQ(rig.queries(), 3u);
    EXPECT_TRUE(rig.sink.measured.empty());
    // 5 s + 5 s makes the mark 10 s old, so the unreadable list no longer matters and the
    // environment is asked again.
    rig.world.advance(5s);
    rig.query();
    EXPECT_EQ(rig.queries(), 4u);
    EXPECT_EQ(rig.sink.measured.size(), 1u);

    // A main frame that answers id 0, or a view without a main frame id, is left out: nothing to ask.
    rig.world.zero_frame_ids();
    rig.sink.measured.clear();
    rig.query();
    EXPECT_EQ(rig.queries(), 4u);
    EXPECT_TRUE(rig.sink.measured.empty());
    // ICoreWebView2_20 is the interface that carries the main frame's id, so without it no id can
    // be read.
    rig.world.withhold(wv2::fake::Interface::WebView_20);
    rig.query();
    EXPECT_EQ(rig.queries(), 4u);
    EXPECT_TRUE(rig.sink.measured.empty());
  });
}

// Private memory is counted in whole pages, hence a multiple of 1,024. The three odd ids must give
// no value rather than 0, because that is how page_memory_answer knows to leave a renderer out.
TEST(PageMemoryQuery, TheRealReaderReadsThisProcessesPrivatePages) {
  const auto own = read_process_private_bytes(static_cast<std::int32_t>(::getpid()));
  ASSERT_TRUE(own.has_value());
  EXPECT_GT(*own, 0u);
  EXPECT_EQ(*own % 1024, 0u);
  EXPECT_FALSE(read_process_private_bytes(0).has_value());
  EXPECT_FALSE(read_process_private_bytes(-1).has_value());
  EXPECT_FALSE(read_process_private_bytes(std::numeric_limits<std::int32_t>::max()).has_value());
}

}  // namespace page_memory_query_test
