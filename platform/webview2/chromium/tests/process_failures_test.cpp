// The browser layer's process pieces that need no browser: the process list from /proc, a view's ProcessFailed
// sources (the probe of a hung renderer, crashes, the browser's end), the watch on its GPU process, the capture's
// writing into a bounded stream and the watch on the browser's program file.

#include <gtest/gtest.h>

#include <unistd.h>

#include <signal.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <optional>
#include <set>

#include "../src/capture.hpp"
#include "../src/process_failures.hpp"
#include "../src/process_frames.hpp"
#include "../src/version_watch.hpp"
#include "nomvel/platform/fakes.hpp"
#include "nomvel/platform/manual_loop.hpp"
#include "nomvel/platform/webview2/fake/world.hpp"

namespace process_failures_test {

using namespace nomvel::platform;
using namespace nomvel::platform::webview2;
using namespace nomvel::platform::webview2::chromium;
using namespace std::chrono_literals;
using namespace std::string_view_literals;

TEST(BrowserProcesses, TheKindIsTheTypeSwitchOfTheCommandLine) {
  struct Case {
    std::string_view command_line;
    ProcessKind kind;
  };
  static const Case cases[] = {
      {"/usr/lib/chromium/chromium\0--type=renderer\0--lang=en"sv, ProcessKind::RENDERER},
      {"/usr/lib/chromium/chromium --type=renderer --lang=en"sv, ProcessKind::RENDERER},
      {"/usr/lib/chromium/chromium --type=gpu-process --no-sandbox"sv, ProcessKind::GPU},
      {"/usr/lib/chromium/chromium\0--type=gpu-process\0--no-sandbox"sv, ProcessKind::GPU},
      {"/usr/lib/chromium/chromium\0--type=utility\0--utility-sub-type=network.mojom.NetworkService"sv,
       ProcessKind::UTILITY},
      {"/usr/lib/chromium/chromium\0--type=zygote"sv, ProcessKind::SANDBOX_HELPER},
      {"/usr/lib/chromium/chromium\0--type=broker"sv, ProcessKind::UTILITY},
      {"/usr/lib/chromium/chrome_crashpad_handler\0--monitor-self"sv, ProcessKind::UTILITY},
      // Only a switch of its own counts, not a value that mentions one.
      {"/usr/lib/chromium/chromium\0--app=data:,--type=renderer"sv, ProcessKind::UTILITY},
      {""sv, ProcessKind::UTILITY},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(process_kind_of_command_line(c.command_line), c.kind) << c.command_line.substr(0, 60);
  }
}

// The list starts with the browser and holds its descendants (children and their children), nothing else.
TEST(BrowserProcesses, TheListIsTheBrowserAndItsDescendants) {
  SleepingChild ours;  // a child of the test: our descendant, never the stand-in browser's
  // The stand-in browser: a process with a child of its own, so that a grandchild is listed too. It says so
  // through a pipe once the grandchild exists.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  char arg0[] = "sleep";
  char arg1[] = "100000";
  char* argv[] = {arg0, arg1, nullptr};
  const pid_t shell = ::fork();
  if (shell == 0) {
    if (::fork() == 0) {
      ::execvp("sleep", argv);
      ::_exit(127);
    }
    (void)!::write(ready[1], "x", 1);
    ::execvp("sleep", argv);
    ::_exit(127);
  }
  ASSERT_GT(shell, 0);
  ::close(ready[1]);
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);
  const std::vector<ProcessInfo> listed = list_browser_processes(shell);
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].kind, ProcessKind::BROWSER);
  EXPECT_EQ(listed[0].process_id, shell);
  const auto grandchild = read_process_stat(static_cast<std::uint32_t>(listed[1].process_id));
  ASSERT_TRUE(grandchild);
  EXPECT_EQ(grandchild->parent, static_cast<std::uint32_t>(shell));
  EXPECT_EQ(listed[1].kind, ProcessKind::UTILITY);

  // Our own list holds both our children and the shell's child below it, each once.
  const auto mine = list_browser_processes(::getpid());
  std::set<std::int32_t> pids;
  for (const ProcessInfo& info : mine) pids.insert(info.process_id);
  EXPECT_EQ(pids.size(), mine.size());
  EXPECT_TRUE(pids.contains(static_cast<std::int32_t>(ours.identity().pid)));
  EXPECT_TRUE(pids.contains(shell));
  EXPECT_TRUE(pids.contains(listed[1].process_id));

  // The grandchild is not ours to reap: once its parent is gone, the subreaper or init takes it.
  ::kill(listed[1].process_id, SIGKILL);
  ::kill(shell, SIGKILL);
  ::waitpid(shell, nullptr, 0);
  EXPECT_TRUE(list_browser_processes(shell).empty());
  EXPECT_TRUE(list_browser_processes(0).empty());
}

// A view's failure sources, on the fake world's manual loop, with a view of the fake as the sender.
struct FailuresFixture : fake::FakeWorldTest {
  std::shared_ptr<Environment> environment;
  std::shared_ptr<Controller> controller;
  std::shared_ptr<WebView> view;
  std::shared_ptr<ViewProcessFailures> failures;
  std::vector<ProcessFailedKind> raised;
  bool visible = true;
  bool answers = true;  // whether the renderer answers probes
  int probes = 0;
  int gone = 0;
  std::vector<std::move_only_function<void()>> unanswered;

  void SetUp() override {
    ASSERT_EQ(world.CreateCoreWebView2EnvironmentWithOptions({}, "/profiles/default", {},
                                                             [&](Hr, std::shared_ptr<Environment> e) {
                                                               environment = std::move(e);
                                                             }),
              S_OK);
    world.run_until_idle();
    ASSERT_EQ(environment->CreateCoreWebView2Controller(HWND{7},
                                                         [&](Hr, std::shared_ptr<Controller> c) {
                                                           controller = std::move(c);
                                                         }),
              S_OK);
    world.run_until_idle();
    view = *controller->get_CoreWebView2();
    failures = std::make_shared<ViewProcessFailures>(
        world.loop(), std::make_shared<SharedTick>(world.loop(), kProbeInterval),
        [this](std::move_only_function<void()> answered) {
          ++probes;
          if (answers) {
            (void)world.loop().post(std::move(answered));
          } else {
            unanswered.push_back(std::move(answered));
          }
        },
        [this] { return visible; }, [this] { ++gone; });
    failures->set_sender(view.get());
    (void)failures->failed.add([this](WebView& sender, ProcessFailedEventArgs& args) {
      EXPECT_EQ(&sender, view.get());
      raised.push_back(*args.get_ProcessFailedKind());
      return S_OK;
    });
    failures->start();
  }

  // The renderer answers everything it left unanswered.
  void recover() {
    answers = true;
    auto pending = std::move(unanswered);
    unanswered.clear();
    for (auto& answer : pending) answer();
  }
};

TEST_F(FailuresFixture, AProbeLeftUnansweredOnAVisibleViewIsReportedUntilItIsAnswered) {
  struct Case {
    const char* name;
    bool visible;
    std::chrono::milliseconds hung_for;
    std::size_t reports;
  };
  // The probe goes out at the next tick and counts from there: reported between the wait and one tick later, then
  // again each wait (three ticks at these figures) while it stays unanswered.
  static const Case cases[] = {
      {"visible, hung long enough", true, kUnresponsiveAfter + 2 * kProbeInterval, 1},
      {"visible, hung a long time: told again", true, 6 * kUnresponsiveAfter, 4},
      {"visible, hung shorter than the wait", true, kUnresponsiveAfter - kProbeInterval, 0},
      {"hidden, hung a long time", false, 6 * kUnresponsiveAfter, 0},
  };
  world.advance(3 * kProbeInterval);
  ASSERT_GE(probes, 2);
  EXPECT_TRUE(raised.empty());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    raised.clear();
    visible = c.visible;
    answers = false;
    world.advance(c.hung_for);
    EXPECT_EQ(raised.size(), c.reports);
    if (c.reports > 0) EXPECT_EQ(raised.front(), ProcessFailedKind::RENDER_PROCESS_UNRESPONSIVE);
    // Recovered and shown again, it is healthy: nothing more is reported.
    recover();
    visible = true;
    world.advance(3 * kUnresponsiveAfter);
    EXPECT_EQ(raised.size(), c.reports);
  }
  // A renderer that recovered and hangs again is reported again.
  raised.clear();
  answers = false;
  world.advance(kUnresponsiveAfter + 2 * kProbeInterval);
  EXPECT_EQ(raised.size(), 1u);
}

// A view hidden while its probe is out is not reported for the time it was hidden: the wait starts again when shown.
TEST_F(FailuresFixture, TimeSpentHiddenDoesNotCount) {
  answers = false;
  world.advance(kUnresponsiveAfter - kProbeInterval);
  visible = false;
  world.advance(4 * kUnresponsiveAfter);
  visible = true;
  world.advance(kUnresponsiveAfter - kProbeInterval);
  EXPECT_TRUE(raised.empty());
  world.advance(3 * kProbeInterval);
  EXPECT_EQ(raised, std::vector<ProcessFailedKind>{ProcessFailedKind::RENDER_PROCESS_UNRESPONSIVE});
}

TEST_F(FailuresFixture, ACrashIsReportedOnceUntilANewDocumentAndTheBrowsersEndOnceAndLast) {
  // The browser session and the page session both tell of one crash.
  failures->renderer_crashed();
  failures->on_event("Inspector.targetCrashed");
  EXPECT_EQ(raised, std::vector<ProcessFailedKind>{ProcessFailedKind::RENDER_PROCESS_EXITED});
  EXPECT_EQ(gone, 1);
  // A crashed view is not probed, so it is not reported hung as well.
  answers = false;
  world.advance(4 * kUnresponsiveAfter);
  EXPECT_EQ(raised.size(), 1u);
  recover();
  // A navigation revived it; its renderer may crash again.
  failures->on_event("Page.frameNavigated");
  failures->on_event("Inspector.targetCrashed");
  EXPECT_EQ(raised, (std::vector<ProcessFailedKind>{ProcessFailedKind::RENDER_PROCESS_EXITED,
                                                    ProcessFailedKind::RENDER_PROCESS_EXITED}));
  failures->on_event("Page.frameNavigated");
  failures->browser_exited();
  failures->browser_exited();
  failures->renderer_crashed();
  answers = false;
  world.advance(4 * kUnresponsiveAfter);
  EXPECT_EQ(raised, (std::vector<ProcessFailedKind>{ProcessFailedKind::RENDER_PROCESS_EXITED,
                                                    ProcessFailedKind::RENDER_PROCESS_EXITED,
                                                    ProcessFailedKind::BROWSER_PROCESS_EXITED}));
  EXPECT_EQ(gone, 3);
}

TEST_F(FailuresFixture, NothingIsReportedAfterClose) {
  failures->close();
  failures->renderer_crashed();
  failures->browser_exited();
  answers = false;
  world.advance(4 * kUnresponsiveAfter);
  EXPECT_TRUE(raised.empty());
}

// The probes of a browser's views and its GPU watch share one timer: however many views, the loop wakes once per
// interval, each shown view is probed at every tick, a hidden one is not, and once every check has stopped (views
// closed, the watch stopped) no timer is left to wake the loop at all.
TEST(SharedTick, ABrowsersChecksWakeTheLoopOncePerIntervalAndNotAtAllOnceStopped) {
  ManualClock clock;
  ManualLoop loop(clock);
  auto tick = std::make_shared<SharedTick>(loop, kProbeInterval);
  constexpr int kViews = 12;
  std::vector<int> probes(kViews, 0);
  std::vector<bool> shown(kViews, true);
  shown[3] = shown[7] = false;
  std::vector<std::shared_ptr<ViewProcessFailures>> views;
  for (int i = 0; i < kViews; ++i) {
    views.push_back(std::make_shared<ViewProcessFailures>(
        loop, tick, [&, i](std::move_only_function<void()> answered) {
          ++probes[i];
          (void)loop.post(std::move(answered));
        },
        [&, i] { return static_cast<bool>(shown[i]); }, [] {}));
    views.back()->start();
  }
  auto gpu = std::make_shared<GpuProcessWatch>(tick, ::getpid(), [] {});
  gpu->start();
  EXPECT_EQ(loop.pending_timers(), 1u);
  int wakes = 0;
  for (int round = 1; round <= 5; ++round) {
    const auto due = loop.next_timer_due();
    ASSERT_TRUE(due);
    EXPECT_EQ(*due - clock.now(), kProbeInterval);
    loop.advance(kProbeInterval);
    ++wakes;
    EXPECT_EQ(loop.pending_timers(), 1u);
  }
  EXPECT_EQ(wakes, 5);
  for (int i = 0; i < kViews; ++i) EXPECT_EQ(probes[i], shown[i] ? 5 : 0) << "view " << i;
  for (const auto& view : views) view->close();
  gpu->stop();
  loop.advance(kProbeInterval);
  EXPECT_EQ(loop.pending_timers(), 0u);
  EXPECT_FALSE(loop.next_timer_due());
  // A view started later arms the tick again.
  views.front()->start();
  EXPECT_EQ(loop.pending_timers(), 1u);
}

// A stand-in browser that keeps a GPU process: a shell that starts another whenever the last one ended. The GPU
// process is a shell whose own name is the browser's switch (the outer shell's text spells the switch in two parts,
// so that only the inner one is a GPU process).
pid_t start_gpu_keeping_browser() {
  const pid_t browser = ::fork();
  if (browser == 0) {
    ::execl("/bin/sh", "sh", "-c", "t=--type=gpu; while :; do sh -c 'while :; do sleep 1; done' \"$t-process\"; done",
            "stand-in-browser", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return browser;
}

// The browser's GPU process other than `not`, waited for up to 10 s; none when it did not appear.
std::optional<ProcessIdentity> gpu_process_of(pid_t browser, std::optional<ProcessIdentity> not_this = std::nullopt) {
  for (int attempt = 0; attempt < 1'000; ++attempt) {
    for (const ProcessInfo& info : list_browser_processes(browser)) {
      if (info.kind != ProcessKind::GPU) continue;
      const auto identity = read_process_identity(static_cast<std::uint32_t>(info.process_id));
      if (identity && *identity != not_this) return *identity;
    }
    ::usleep(10'000);
  }
  return std::nullopt;
}

// The end of the browser's GPU process is told once for each GPU process, also for the ones the browser starts
// again; the browser's own end (its GPU process ending with it) is not told as a GPU process's end.
TEST(GpuProcessWatch, EachGpuProcessThatEndsIsToldOnceAndTheBrowsersOwnEndIsNot) {
  ManualClock clock;
  ManualLoop loop(clock);
  const pid_t browser = start_gpu_keeping_browser();
  ASSERT_GT(browser, 0);
  int ended = 0;
  auto watch = std::make_shared<GpuProcessWatch>(std::make_shared<SharedTick>(loop, kGpuCheckInterval), browser,
                                                 [&] { ++ended; });
  std::optional<ProcessIdentity> gpu = gpu_process_of(browser);
  ASSERT_TRUE(gpu);
  watch->start();
  loop.advance(3 * kGpuCheckInterval);
  EXPECT_EQ(ended, 0);
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(end_process(*gpu, 5s));
    // The browser starts the next one before the watch looks again.
    const auto next = gpu_process_of(browser, gpu);
    ASSERT_TRUE(next);
    loop.advance(kGpuCheckInterval);
    EXPECT_EQ(ended, round);
    loop.advance(3 * kGpuCheckInterval);
    EXPECT_EQ(ended, round);
    gpu = next;
  }
  // The browser ends, and its GPU process with it.
  ASSERT_EQ(::kill(browser, SIGKILL), 0);
  ASSERT_EQ(::waitpid(browser, nullptr, 0), browser);
  ASSERT_TRUE(end_process(*gpu, 5s));
  loop.advance(3 * kGpuCheckInterval);
  EXPECT_EQ(ended, 2);
  watch->stop();
}

// A stream with a ceiling, as the engine's bounded capture stream: it takes what fits, then refuses for good.
class CeilingStream final : public CaptureStream {
 public:
  CeilingStream(std::size_t ceiling, std::uint32_t most_per_write)
      : ceiling_(ceiling), most_per_write_(most_per_write) {}
  Hr Write(const void* data, std::uint32_t count, std::uint32_t* written) override {
    if (full_ || bytes.size() + count > ceiling_) {
      full_ = true;
      if (written != nullptr) *written = 0;
      return STG_E_MEDIUMFULL;
    }
    const std::uint32_t taken = std::min(count, most_per_write_);
    bytes.append(static_cast<const char*>(data), taken);
    if (written != nullptr) *written = taken;
    ++writes;
    return S_OK;
  }
  std::string bytes;
  int writes = 0;

 private:
  std::size_t ceiling_;
  std::uint32_t most_per_write_;
  bool full_ = false;
};

TEST(Capture, TheImageGoesThroughTheStreamWhichSetsTheBound) {
  std::string image(3 * kCaptureWriteBytes + 17, '\0');
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>(i * 7);
  struct Case {
    const char* name;
    std::size_t ceiling;
    std::uint32_t most_per_write;
    Hr hr;
  };
  static const Case cases[] = {
      {"room to spare", 16u << 20, UINT32_MAX, S_OK},
      {"exactly the image", 3 * kCaptureWriteBytes + 17, UINT32_MAX, S_OK},
      {"a stream that takes a little at a time", 16u << 20, 1'000, S_OK},
      {"one byte short", 3 * kCaptureWriteBytes + 16, UINT32_MAX, STG_E_MEDIUMFULL},
      {"a ceiling below one write", 100, UINT32_MAX, STG_E_MEDIUMFULL},
      {"a stream that takes nothing and says nothing", 16u << 20, 0, STG_E_MEDIUMFULL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CeilingStream stream(c.ceiling, c.most_per_write);
    EXPECT_EQ(write_capture(image, stream), c.hr);
    if (c.hr == S_OK) EXPECT_EQ(stream.bytes, image);
    EXPECT_LE(stream.bytes.size(), c.ceiling);
  }
}

TEST(Capture, TheFormatIsAskedOfTheBrowsersSurface) {
  EXPECT_EQ(capture_parameters(CapturePreviewImageFormat::PNG), R"({"format":"png","fromSurface":true})");
  EXPECT_EQ(capture_parameters(CapturePreviewImageFormat::JPEG), R"({"format":"jpeg","fromSurface":true})");
}

void write_file(const std::string& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// The program file replaced as a package update replaces it (a new file renamed over it) or rewritten in place is
// one notice per look; anything else in the folder is none.
TEST(VersionWatch, ReplacingTheProgramIsOneNotice) {
  ScratchDirectory folder;
  const std::string program = folder / "chromium";
  write_file(program, "old");
  ManualClock clock;
  ManualLoop loop(clock);
  int notices = 0;
  auto watch = BrowserVersionWatch::start(loop, program, [&] { ++notices; });
  ASSERT_TRUE(watch);
  struct Case {
    const char* name;
    void (*change)(const ScratchDirectory&);
    int notices;
  };
  static const Case cases[] = {
      {"renamed over",
       [](const ScratchDirectory& f) {
         write_file(f / "chromium.dpkg-new", "new");
         ASSERT_EQ(std::rename((f / "chromium.dpkg-new").c_str(), (f / "chromium").c_str()), 0);
       },
       1},
      {"rewritten in place", [](const ScratchDirectory& f) { write_file(f / "chromium", "newer"); }, 1},
      {"replaced twice between two looks",
       [](const ScratchDirectory& f) {
         for (const char* text : {"a", "b"}) {
           write_file(f / "chromium.dpkg-new", text);
           ASSERT_EQ(std::rename((f / "chromium.dpkg-new").c_str(), (f / "chromium").c_str()), 0);
         }
       },
       1},
      {"another file of the folder", [](const ScratchDirectory& f) { write_file(f / "chromium-sandbox", "x"); }, 0},
      {"another file renamed", [](const ScratchDirectory& f) {
         write_file(f / "x.tmp", "x");
         ASSERT_EQ(std::rename((f / "x.tmp").c_str(), (f / "chromium.bak").c_str()), 0);
       }, 0},
      {"the program removed", [](const ScratchDirectory& f) { ASSERT_EQ(std::remove((f / "chromium").c_str()), 0); },
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    notices = 0;
    c.change(folder);
    loop.advance(kVersionWatchInterval);
    EXPECT_EQ(notices, c.notices);
    loop.advance(3 * kVersionWatchInterval);
    EXPECT_EQ(notices, c.notices);
  }
  watch->stop();
  write_file(program, "after");
  loop.advance(2 * kVersionWatchInterval);
  EXPECT_EQ(notices, 0);
  EXPECT_FALSE(BrowserVersionWatch::start(loop, folder / "missing/chromium", [] {}));
}

// The frames of a page's trace come from its "TracingStartedInBrowser" records alone: every frame with an id and a
// process, in order, appended to those of earlier events; anything else is skipped.
TEST(ProcessFrames, TheTracesFrameRecordsGiveEachFramesProcess) {
  std::vector<TracedFrame> frames{{"earlier", "", "", 7}};
  read_traced_frames(R"({"value":[
      {"name":"Other","args":{"data":{"frames":[{"frame":"X","processId":1}]}}},
      {"name":"TracingStartedInBrowser","pid":10,"args":{"data":{"frames":[
        {"frame":"MAIN","name":"","url":"http://127.0.0.1/outer","processId":41},
        {"frame":"OOPIF","name":"child","url":"http://localhost/inner","parent":"MAIN","processId":42},
        {"frame":"NOPROCESS","url":"about:blank"},
        {"frame":"","processId":43},
        "not a frame"]}}},
      {"name":"TracingStartedInBrowser","args":{}}]})",
                     frames);
  const std::vector<TracedFrame> expected{{"earlier", "", "", 7},
                                          {"MAIN", "", "http://127.0.0.1/outer", 41},
                                          {"OOPIF", "child", "http://localhost/inner", 42}};
  EXPECT_EQ(frames, expected);
  for (const char* broken : {"", "[]", R"({"value":{}})", R"({"value":[1,2]})"}) {
    read_traced_frames(broken, frames);
    EXPECT_EQ(frames, expected) << broken;
  }
}

// Kept frames stand for the page only while every process they name still runs as a renderer: a renderer that ended,
// or a number now of another kind of process, sends the page to be traced again, and so does an empty list (a failed
// trace is no answer).
TEST(ProcessFrames, KeptFramesHoldWhileEachOfTheirRenderersRuns) {
  const std::vector<TracedFrame> two_processes{{"MAIN", "", "http://127.0.0.1/outer", 41},
                                               {"OOPIF", "", "http://localhost/inner", 42},
                                               {"SAME", "", "http://127.0.0.1/inner", 41}};
  const struct {
    std::vector<TracedFrame> frames;
    std::set<std::int32_t> renderers;
    bool holds;
  } cases[] = {
      {two_processes, {41, 42}, true},
      {two_processes, {40, 41, 42, 43}, true},
      {two_processes, {41}, false},
      {two_processes, {42}, false},
      {two_processes, {}, false},
      {{}, {41, 42}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kept_trace_holds(c.frames, c.renderers), c.holds)
        << c.frames.size() << " frames, " << c.renderers.size() << " renderers";
  }
}

}  // namespace process_failures_test
