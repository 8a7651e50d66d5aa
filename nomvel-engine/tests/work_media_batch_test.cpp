// The media batch of a Work resource view on the manual clock: a real operation record with its pending step, a real
// navigation guard settled on the requests' page, the recorder's answers given by hand; the view's rendering, its
// ticks, the public fetch and the crop are recorded and refuse where a case needs it.

#include "nomvel/engine/work_media_batch.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "nomvel/engine/agent_context_port.hpp"
#include "nomvel/engine/work_rendering.hpp"
#include "nomvel/platform/fakes.hpp"

namespace work_media_batch_test {

using namespace std::chrono_literals;
using namespace nomvel::engine;
using nomvel::platform::ManualClock;

constexpr GuardPageIdentity kPage{0x51, 0x52};
constexpr std::uint64_t kStartMs = 100'000;

struct FakeView final : WorkMediaBatchView {
  std::uint8_t status = kRenderingReady;
  bool ready = true;
  std::uint8_t release = kRenderingReleased;
  bool others_present = false;
  bool scope = true;
  bool target = true;
  int prepares = 0;
  std::vector<std::pair<std::string, ManualClock::time_point>> fetches;
  std::optional<nomvel::base::ReplySender<std::optional<std::string>>> fetch_sender;
  bool fetch_refused = false;
  bool crop_ready = true;
  std::move_only_function<void(std::optional<std::string>)> crop_done;
  bool admits = true;
  std::vector<std::pair<std::string, std::uint8_t>> admitted;
  bool in_flight = false;
  bool tick_refused = false;
  int ticks = 0;

  std::uint8_t prepare_rendering() override { return ++prepares, status; }
  std::uint8_t rendering_status() override { return status; }
  bool rendering_ready() override { return ready; }
  std::uint8_t release_rendering() override { return release; }
  bool no_other_view_presenting() override { return !others_present; }
  bool navigation_scope_current() override { return scope; }
  bool target_current(const WorkMediaItemRequest&) override { return target; }
  std::optional<PublicAssetReceiver> fetch_public_asset(std::string url, ManualClock::time_point until) override {
    fetches.emplace_back(url, until);
    if (fetch_refused) return std::nullopt;
    auto ends = nomvel::base::make_reply<std::optional<std::string>>();
    fetch_sender.emplace(std::move(ends.sender));
    return std::move(ends.receiver);
  }
  bool start_crop(const WorkMediaItemRequest&, std::string,
                  std::move_only_function<void(std::optional<std::string>)> done) override {
    if (!crop_ready) return false;
    crop_done = std::move(done);
    return true;
  }
  std::optional<RecordedMediaItem> admit(const WorkMediaItemRequest&, std::string_view bytes,
                                         std::uint8_t kind) override {
    admitted.emplace_back(std::string(bytes), kind);
    if (!admits) return std::nullopt;
    return RecordedMediaItem{std::string(bytes), 1, 1, kind, {}, {}};
  }
  bool tick_in_flight() override { return in_flight; }
  void stop_tick() override {}
  bool start_tick() override { return !tick_refused && (++ticks, true); }
};

struct Sent {
  std::string text;
  std::move_only_function<void(MediaRecorderAnswer)> sink;
};
struct FakeQueue final : MediaCommandQueue {
  std::vector<Sent> sent;
  void queue_media_command(std::string text, bool, bool,
                           std::move_only_function<void(MediaRecorderAnswer)> sink) override {
    sent.push_back({std::move(text), std::move(sink)});
  }
  void answer(std::string text) { std::exchange(sent.back().sink, nullptr)(std::move(text)); }
  void fail() { std::exchange(sent.back().sink, nullptr)(std::unexpected(std::uint8_t{3})); }
};

struct Batch {
  ManualClock clock;
  std::shared_ptr<FakeView> view = std::make_shared<FakeView>();
  std::shared_ptr<FakeQueue> queue = std::make_shared<FakeQueue>();
  SharedOperation owner = std::make_shared<EngineOperation>();
  SharedAgentPort port = make_agent_port(nullptr);  // the owner's wakes are admitted through it
  std::shared_ptr<AgentRequestGuard> guard = std::make_shared<AgentRequestGuard>(nullptr, clock);
  std::optional<std::uint8_t> step_answer;
  std::vector<std::uint64_t> clock_script;  // engine-clock readings taken before the clock's own
  SharedWorkMediaBatch batch;
  // Last: making it makes the batch.
  nomvel::base::ReplyReceiver<std::vector<RecordedMediaItem>> collected;

  explicit Batch(std::size_t count, std::uint64_t left_ms = 10'000, std::uint8_t kind = kMediaCommandFetch)
      : collected(make(count, left_ms, kind)) {}

  nomvel::base::ReplyReceiver<std::vector<RecordedMediaItem>> make(std::size_t count, std::uint64_t left_ms,
                                                                   std::uint8_t kind) {
    owner->port = port;
    owner->post_owner_wake = [](PortAdmission) { return true; };
    (void)guard->lock().with([](AgentRequestGuardState& s) {
      s.phase = GuardPhase::Settled;
      s.identity = kPage;
    });
    auto ends = nomvel::base::make_reply<std::vector<RecordedMediaItem>>();
    WorkMediaBatchParts parts;
    for (std::size_t i = 0; i < count; ++i) {
      WorkMediaItemRequest request;
      request.node = MediaNodeRef{1, 1, i + 1, 1};
      request.target = kPage;
      parts.requests.push_back(std::move(request));
    }
    parts.deadline_ms = kStartMs + left_ms;
    parts.command_kind = kind;
    parts.owner = owner;
    parts.step = std::make_unique<PendingStep>(owner, 2);
    parts.step->reply = [this](StepAnswer a) { step_answer = std::get<StepOutcome>(a).signal; };
    parts.completion.emplace(std::move(ends.sender));
    parts.sender = queue;
    parts.guard = guard;
    parts.view = view;
    parts.clock = &clock;
    parts.engine_now = [this] {
      if (!clock_script.empty()) {
        const std::uint64_t next = clock_script.front();
        clock_script.erase(clock_script.begin());
        return EngineClockReading{true, next};
      }
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock.now().time_since_epoch());
      return EngineClockReading{true, kStartMs + static_cast<std::uint64_t>(ms.count())};
    };
    batch = make_work_media_batch(std::move(parts));
    return std::move(ends.receiver);
  }
  // Runs the pump's passes until the first request went out.
  void start() {
    (void)run_work_media_batch(batch);
    clock.advance(100ms);
    (void)run_work_media_batch(batch);
  }
  bool incomplete() const { return batch->incomplete->load() != 0; }
  const std::string& last() const { return queue->sent.back().text; }
};

TEST(WorkMediaBatch, AnEmptyBatchFinishesAndSendsTheEmptyList) {
  Batch b(0);
  EXPECT_TRUE(run_work_media_batch(b.batch));
  EXPECT_EQ(b.batch->result, kMediaBatchFinished);
  const auto list = b.collected.try_recv();
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->empty());
  EXPECT_EQ(b.step_answer, kMediaBatchStepDone);
  EXPECT_TRUE(b.queue->sent.empty());
}

TEST(WorkMediaBatch, EachCallTakesAtMost1500MsOfTheTimeLeft) {
  struct Case {
    std::uint64_t left_ms;
    const char* timeout;
  };
  for (const Case& c : {Case{1'700, "\"q\":1500"}, Case{1'300, "\"q\":1300"}}) {
    Batch b(1, c.left_ms + 100);
    b.start();
    ASSERT_EQ(b.queue->sent.size(), 1U) << c.left_ms;
    EXPECT_NE(b.last().find(c.timeout), std::string::npos) << b.last();
  }
  // No time left by the call: the requests are passed over without one, and the batch ends with none left.
  Batch b(2, 1'000);
  b.batch->started = true;
  b.clock_script = {kStartMs + 999, kStartMs + 1'000, kStartMs + 999, kStartMs + 1'000};
  work_media_step(b.batch);
  EXPECT_TRUE(b.queue->sent.empty());
  EXPECT_EQ(b.batch->next, 2U);
  EXPECT_EQ(b.batch->result, kMediaBatchFinished);
}

TEST(WorkMediaBatch, ARequestThatCannotRunEndsTheBatchAsFinishedAndIncomplete) {
  struct Case {
    const char* name;
    std::function<void(Batch&)> spoil;
  };
  const std::vector<Case> cases{
      {"owner closing", [](Batch& b) { mark_operation_closing(*b.owner); }},
      {"closed", [](Batch& b) { b.batch->closed = true; }},
      {"rendering not ready", [](Batch& b) { b.view->ready = false; }},
      {"deadline passed", [](Batch& b) { b.clock.advance(20s); }},
      {"scope moved on", [](Batch& b) { b.view->scope = false; }},
      {"guard not settled",
       [](Batch& b) {
         (void)b.guard->lock().with([](AgentRequestGuardState& s) { s.phase = GuardPhase::DocumentReady; });
       }},
      {"guard on another page",
       [](Batch& b) { (void)b.guard->lock().with([](AgentRequestGuardState& s) {
                        s.identity = {9, 9};
                      }); }},
  };
  for (const Case& c : cases) {
    Batch b(2);
    b.batch->started = true;
    c.spoil(b);
    work_media_step(b.batch);
    EXPECT_TRUE(b.queue->sent.empty()) << c.name;
    EXPECT_TRUE(b.incomplete()) << c.name;
    EXPECT_EQ(b.batch->result, kMediaBatchFinished) << c.name;
  }
}

TEST(WorkMediaBatch, TheFirstRequestGoesOnce100MsOfReadyRenderingPassed) {
  Batch b(1);
  b.view->others_present = true;
  (void)run_work_media_batch(b.batch);
  EXPECT_EQ(b.view->prepares, 0);  // another view presents: not prepared yet
  b.view->others_present = false;
  (void)run_work_media_batch(b.batch);
  EXPECT_EQ(b.view->prepares, 1);
  b.clock.advance(99ms);
  (void)run_work_media_batch(b.batch);
  EXPECT_TRUE(b.queue->sent.empty());
  b.clock.advance(1ms);
  (void)run_work_media_batch(b.batch);
  ASSERT_EQ(b.queue->sent.size(), 1U);
  EXPECT_EQ(b.last(), R"(M1:{"i":1,"g":1,"k":1,"n":1,"q":1500})");
  EXPECT_EQ(b.view->prepares, 1);
}

TEST(WorkMediaBatch, AFailedRenderingOrTickBudgetEndsTheBatch) {
  {
    Batch b(1);
    b.view->status = kRenderingFailed;
    (void)run_work_media_batch(b.batch);
    EXPECT_EQ(b.batch->result, kMediaBatchAborted);
    EXPECT_EQ(b.step_answer, kMediaBatchStepFailed);
  }
  {
    Batch b(1);
    b.view->status = kRenderingPreparing;
    for (int i = 0; i < 200; ++i) (void)run_work_media_batch(b.batch);
    EXPECT_EQ(b.view->ticks, 200);
    EXPECT_TRUE(operation_is_usable(*b.owner));
    (void)run_work_media_batch(b.batch);  // the 200th tick has run out: the owner closes
    EXPECT_FALSE(operation_is_usable(*b.owner));
  }
  {
    Batch b(1);
    b.view->status = kRenderingPreparing;
    b.view->tick_refused = true;
    (void)run_work_media_batch(b.batch);
    EXPECT_FALSE(operation_is_usable(*b.owner));
    EXPECT_EQ(b.batch->result, kMediaBatchAborted);
  }
}

TEST(WorkMediaBatch, AFailedCallAbortsAndTheStepHearsSeven) {
  Batch b(2);
  b.start();
  b.queue->fail();
  EXPECT_EQ(b.batch->result, kMediaBatchAborted);
  EXPECT_TRUE(b.incomplete());
  EXPECT_TRUE(run_work_media_batch(b.batch));
  EXPECT_EQ(b.step_answer, kMediaBatchStepFailed);
  EXPECT_FALSE(b.collected.try_recv());  // an aborted batch sends nothing
}

TEST(WorkMediaBatch, RetryIsUsedOncePerStepOnlyForKindOne) {
  {
    Batch b(2, 10'000, kMediaCommandRetryable);
    b.start();
    EXPECT_NE(b.last().find("\"p\":1"), std::string::npos) << b.last();
    b.clock.advance(400ms);
    b.queue->answer(R"({"s":"retry"})");
    ASSERT_EQ(b.queue->sent.size(), 2U);
    EXPECT_EQ(b.last(), R"(M1:{"i":1,"g":1,"k":1,"n":1,"q":1100,"p":2})");
    b.queue->answer(R"({"s":"retry"})");  // the step's one retry is spent: the next request
    ASSERT_EQ(b.queue->sent.size(), 3U);
    EXPECT_NE(b.last().find("\"k\":2"), std::string::npos) << b.last();
  }
  {
    Batch b(2, 10'000, kMediaCommandFetch);
    b.start();
    b.queue->answer(R"({"s":"retry"})");
    ASSERT_EQ(b.queue->sent.size(), 2U);
    EXPECT_NE(b.last().find("\"k\":2"), std::string::npos) << b.last();
  }
}

TEST(WorkMediaBatch, APublicAssetIsAwaitedThenConfirmedOrPassedOver) {
  Batch b(3);
  b.start();
  b.clock.advance(500ms);
  b.queue->answer(R"({"s":"public_asset","u":"https://cdn.example/a.png"})");
  ASSERT_EQ(b.view->fetches.size(), 1U);
  EXPECT_EQ(b.view->fetches[0].first, "https://cdn.example/a.png");
  EXPECT_EQ(b.view->fetches[0].second, b.clock.now() + 1'000ms);
  ASSERT_TRUE(b.batch->awaiting);
  (void)run_work_media_batch(b.batch);  // still fetching: kept
  ASSERT_TRUE(b.batch->awaiting);
  (void)b.view->fetch_sender->send(std::string("png-bytes"));
  (void)run_work_media_batch(b.batch);
  ASSERT_EQ(b.queue->sent.size(), 2U);
  EXPECT_EQ(b.last(), R"(U1:{"i":1,"g":1,"k":1,"n":1})");
  b.queue->answer(R"({"s":"public_asset","u":"https://cdn.example/a.png"})");
  ASSERT_EQ(b.view->admitted.size(), 1U);
  EXPECT_EQ(b.view->admitted[0], std::make_pair(std::string("png-bytes"), kRecordedMediaFetched));
  EXPECT_EQ(b.batch->collected.size(), 1U);
  // The second ends without bytes, the third's time runs out: each steps on.
  ASSERT_EQ(b.queue->sent.size(), 3U);
  b.queue->answer(R"({"s":"public_asset","u":"https://cdn.example/b.png"})");
  b.view->fetch_sender.reset();
  (void)run_work_media_batch(b.batch);
  ASSERT_EQ(b.queue->sent.size(), 4U);
  b.queue->answer(R"({"s":"public_asset","u":"https://cdn.example/c.png"})");
  b.clock.advance(1'500ms);
  (void)run_work_media_batch(b.batch);
  EXPECT_FALSE(b.batch->awaiting);
  EXPECT_EQ(b.batch->result, kMediaBatchFinished);
}

TEST(WorkMediaBatch, UnavailableStoresItsCodesButNeverOverAFinalStatus) {
  struct Case {
    const char* reply;
    std::uint8_t status_before, status_after, reason_after;
  };
  for (const Case& c :
       {Case{R"({"s":"unavailable","r":7,"f":3})", 0, 7, 3}, Case{R"({"s":"unavailable","r":11,"f":10})", 0, 11, 0},
        Case{R"({"s":"unavailable","r":7,"f":8})", 9, 9, 8}}) {
    Batch b(2);
    b.batch->requests[0].status->store(c.status_before);
    b.start();
    b.queue->answer(c.reply);
    EXPECT_EQ(b.batch->requests[0].status->load(), c.status_after) << c.reply;
    EXPECT_EQ(b.batch->requests[0].reason->load(), c.reason_after) << c.reply;
    EXPECT_EQ(b.queue->sent.size(), 2U) << c.reply;  // then the next request
  }
}

TEST(WorkMediaBatch, FetchedBytesAreAdmittedOrACropIsAskedFor) {
  Batch b(2);
  b.start();
  b.view->admits = false;
  b.queue->answer(R"({"s":"fetch","bytes":"AAEC"})");
  ASSERT_EQ(b.view->admitted.size(), 1U);
  EXPECT_EQ(b.view->admitted[0], std::make_pair(std::string("\x00\x01\x02", 3), kRecordedMediaRecorder));
  ASSERT_EQ(b.queue->sent.size(), 2U);
  EXPECT_EQ(b.last(), R"(V1:{"i":1,"g":1,"k":1,"n":1})");
  b.view->admits = true;
  b.queue->answer(R"({"s":"fetch","bytes":"AAEC"})");
  EXPECT_EQ(b.batch->collected.size(), 1U);
  EXPECT_NE(b.last().find("\"k\":2"), std::string::npos) << b.last();
}

TEST(WorkMediaBatch, ACropFollowUpDependsOnItsTargetAndTheLinkedBatch) {
  {  // the page moved on: 14, and the batch goes on
    Batch b(2);
    b.start();
    b.view->target = false;
    b.queue->answer(R"({"s":"crop"})");
    EXPECT_EQ(b.batch->requests[0].status->load(), kMediaStatusTargetGone);
    EXPECT_EQ(b.queue->sent.size(), 2U);
  }
  {  // a final status stays
    Batch b(2);
    b.batch->requests[0].status->store(kMediaStatusFinal);
    b.start();
    b.view->target = false;
    b.queue->answer(R"({"s":"crop"})");
    EXPECT_EQ(b.batch->requests[0].status->load(), kMediaStatusFinal);
  }
  {  // the request can no longer run: finished and incomplete
    Batch b(2);
    b.start();
    b.view->scope = false;
    b.queue->answer(R"({"s":"crop"})");
    EXPECT_EQ(b.batch->result, kMediaBatchFinished);
    EXPECT_TRUE(b.incomplete());
  }
  {  // a linked batch that is not ready: the next request at once
    Batch b(2);
    b.start();
    b.view->crop_ready = false;
    b.queue->answer(R"({"s":"crop"})");
    EXPECT_EQ(b.queue->sent.size(), 2U);
  }
  {  // a captured crop is admitted as a capture, then the next request
    Batch b(2);
    b.start();
    b.queue->answer(R"({"s":"crop"})");
    EXPECT_EQ(b.queue->sent.size(), 1U);
    b.view->crop_done(std::string("crop-png"));
    EXPECT_EQ(b.view->admitted.back(), std::make_pair(std::string("crop-png"), kRecordedMediaCapture));
    EXPECT_EQ(b.queue->sent.size(), 2U);
  }
}

TEST(WorkMediaBatch, TheEndWaitsForTheReleaseAndSendsOnlyAFinishedLiveBatch) {
  {
    Batch b(1);
    b.start();
    b.queue->answer(R"({"s":"fetch","bytes":"AAEC"})");
    EXPECT_EQ(b.batch->result, kMediaBatchFinished);
    b.view->release = kRenderingReleasing;
    EXPECT_FALSE(run_work_media_batch(b.batch));
    b.view->release = kRenderingReleased;
    b.view->in_flight = true;
    EXPECT_FALSE(run_work_media_batch(b.batch));
    EXPECT_FALSE(b.step_answer);
    b.view->in_flight = false;
    EXPECT_TRUE(run_work_media_batch(b.batch));
    EXPECT_EQ(b.step_answer, kMediaBatchStepDone);
    const auto list = b.collected.try_recv();
    ASSERT_TRUE(list);
    EXPECT_EQ(list->size(), 1U);
  }
  {  // the owner closed after the batch finished: nothing is sent
    Batch b(1);
    b.start();
    b.queue->answer(R"({"s":"unavailable","r":7,"f":1})");
    mark_operation_closing(*b.owner);
    EXPECT_TRUE(run_work_media_batch(b.batch));
    EXPECT_EQ(b.collected.try_recv().error(), nomvel::base::ReplyError::Closed);
  }
  {  // a retiring view closes a batch that had not started: finished, its creator hears nothing
    Batch b(1);
    close_work_media_batch(*b.batch);
    EXPECT_EQ(b.batch->result, kMediaBatchFinished);
    EXPECT_EQ(b.collected.try_recv().error(), nomvel::base::ReplyError::Closed);
    EXPECT_TRUE(run_work_media_batch(b.batch));
    EXPECT_EQ(b.step_answer, kMediaBatchStepDone);
  }
}

TEST(WorkMediaBatch, ThePageCallQueueAnswersItsSinkOnce) {
  std::vector<MediaRecorderAnswer> heard;
  PageMediaCommandQueue refused(
      [](std::string, std::move_only_function<void(std::optional<std::string>)>) { return false; });
  refused.queue_media_command("M1:{}", false, false, [&](MediaRecorderAnswer a) { heard.push_back(a); });
  std::move_only_function<void(std::optional<std::string>)> held;
  PageMediaCommandQueue sent([&](std::string text, std::move_only_function<void(std::optional<std::string>)> answer) {
    EXPECT_EQ(text, "M1:{}");
    held = std::move(answer);
    return true;
  });
  sent.queue_media_command("M1:{}", false, false, [&](MediaRecorderAnswer a) { heard.push_back(a); });
  held(std::nullopt);
  ASSERT_EQ(heard.size(), 2U);
  EXPECT_EQ(heard[0], MediaRecorderAnswer(std::unexpected(kMediaCallRefused)));
  EXPECT_EQ(heard[1], MediaRecorderAnswer(std::unexpected(kMediaCallFailed)));
}

}  // namespace work_media_batch_test
