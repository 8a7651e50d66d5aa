// The durable page runtime's tick: one tick that drains 64 queued page-run events into the counters and the run's
// activity, and a whole 10-minute run of a running page on the manual clock, counting its wake-ups (ticks) and its
// store confirmations of the run, which must stay at one a second.

#include <benchmark/benchmark.h>

#include <array>
#include <asio/basic_waitable_timer.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <memory>

#include "nomvel/platform/clock.hpp"
#include "nomvel/work_composition/durable_runtime/durable_page_work.hpp"

namespace durable_page_bench {

namespace dr = nomvel::work_composition::durable_runtime;
namespace seams = nomvel::work_composition::seams;
using nomvel::core::work::WorkRefusal;
using namespace std::chrono_literals;

// A clock that moves only when told, and an Asio timer on it that never blocks a poll.
class ManualClock final : public nomvel::platform::Clock {
 public:
  time_point now() override { return now_; }
  wall_time_point wall_now() override { return {}; }
  void sleep_for(std::chrono::milliseconds duration) override { now_ += duration; }
  // Does not touch the lock or the condition variable: if the condition does not hold yet, the
  // clock jumps to the deadline and the condition is asked once more. The max keeps time from
  // going back when the deadline has already passed.
  bool wait_until(std::unique_lock<std::mutex>&, std::condition_variable&, time_point deadline,
                  nomvel::platform::WaitCondition ready) override {
    if (!ready()) now_ = std::max(now_, deadline);
    return ready();
  }
  void advance(std::chrono::steady_clock::duration by) { now_ += by; }

 private:
  time_point now_{};
};

// Asio calls now() as a static function, so the clock behind it is reached through the static
// source pointer. That must point at a live ManualClock before a timer uses this type, since it is
// dereferenced without a check.
struct AsioClock {
  using duration = std::chrono::steady_clock::duration;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::time_point<AsioClock, duration>;
  static constexpr bool is_steady = true;
  static time_point now() { return time_point(source->now().time_since_epoch()); }
  static inline ManualClock* source = nullptr;
};
// Asio takes from these how long it may sleep before it looks at the timers again; zero means at
// once. Expiry is still judged by AsioClock::now(), so a timer set 50 ms ahead fires only once the
// manual clock has moved 50 ms.
struct NoWait {
  static AsioClock::duration to_wait_duration(const AsioClock::duration&) { return {}; }
  static AsioClock::duration to_wait_duration(const AsioClock::time_point&) { return {}; }
};
using ManualTimer = asio::basic_waitable_timer<AsioClock, NoWait>;

// A running page whose queue holds the same 64 events again after each `refill`.
class Record final : public seams::PageRunRecord {
 public:
  Record() {
    namespace ev = seams::page_event;
    // Each kind fills 16 of the 64 places. A full refill thus carries 16 model calls with 14,400
    // input tokens, 1,920 output tokens and 640 micro-USD in total.
    for (std::size_t i = 0; i < events_.size(); ++i) {
      seams::PageRunEvent& e = events_[i];
      switch (i % 4) {
        case 0:
          e.kind = ev::kModelCall;
          e.input_tokens = 900;
          e.output_tokens = 120;
          e.cost_micro_usd = 40;
          break;
        case 1:
          e.kind = ev::kToolStep;
          e.tool = seams::kToolSnapshot;
          break;
        case 2:
          e.kind = ev::kAction;
          break;
        default:
          e.kind = ev::kPageObserved;
          break;
      }
    }
    snapshot_.phase = seams::PageRunPhase::Running;
  }
  // Moves the read position instead of adding events: 64 sets it to 0, and 16 would set it to 48.
  // The count must not exceed 64, or the subtraction wraps, and events still unread are not kept
  // on top of the new ones.
  void refill(std::size_t count) { next_ = events_.size() - count; }

  std::optional<seams::PageRunEvent> pop_event() override {
    if (next_ == events_.size()) return std::nullopt;
    return events_[next_++];
  }
  seams::PageRunStatus status() override {
    // The ten-minute benchmark reports this count as its ticks, which holds as long as a tick
    // reads the status once.
    ++snapshots;
    return snapshot_;
  }
  std::optional<seams::PageLease> current_lease() override { return std::nullopt; }
  bool acknowledge_review_request(std::uint8_t) override { return false; }
  bool acknowledge_terminal_request() override { return false; }
  std::optional<seams::PageOutcomeData> take_outcome_data() override { return std::nullopt; }
  bool closed() override { return false; }
  bool finished() override { return false; }
  bool aborted() override { return false; }
  void mark_closed_and_notified() override {}
  void wake_shell() override {}
  std::optional<seams::PendingRequest> pending_request() override { return std::nullopt; }
  bool answer_pending_request(const seams::PendingAnswer&) override { return false; }
  std::unique_ptr<seams::HandBackRequest> take_hand_back_request() override { return nullptr; }
  std::optional<seams::ResumeRequest> resume_request() override { return std::nullopt; }
  bool queue_resume(std::uint32_t, std::unique_ptr<seams::PreparedPageLaunch>) override { return false; }
  std::optional<seams::MediaPlan> take_media_plan() override { return std::nullopt; }
  bool admit_media_plan(seams::MediaPlan, bool) override { return false; }
  std::optional<std::vector<seams::SettledMedia>> take_settled_media() override { return std::nullopt; }

  std::uint64_t snapshots = 0;

 private:
  std::array<seams::PageRunEvent, 64> events_{};
  // Starts at the end, so the queue is empty until the first refill(). The ten-minute benchmark
  // never refills, so its ticks find no events.
  std::size_t next_ = events_.size();
  seams::PageRunStatus snapshot_;
};

class Run final : public seams::DurableWorkRun {
 public:
  nomvel::core::Ulid profile_id() const override { return {1, 2}; }
  bool no_usage_charge() const override { return false; }
  Instant run_active_time() const override { return Instant::max(); }
  seams::WorkRunIds run_ids() const override { return {}; }
  std::uint8_t run_state() const override { return seams::kRunRunning; }
  void set_run_status(nomvel::ipc::work::WorkActivityV1) override {}
  // Completes without suspending, so a confirmation needs no time on the manual clock. The
  // ten-minute benchmark reports the count.
  asio::awaitable<bool> confirm_run_current() override {
    ++confirmations;
    co_return true;
  }
  void publish_page_lease(const seams::PageLease&) override {}
  asio::awaitable<std::expected<bool, WorkRefusal>> store_page_read(const seams::PageLease&, std::string) override {
    co_return true;
  }
  void watch_run_state(std::function<void()>) override {}
  std::unique_ptr<seams::RunClockPause> pause_run_clock() override { return nullptr; }

  std::uint64_t confirmations = 0;
};

class Launcher final : public seams::PageRunLauncher {
 public:
  explicit Launcher(std::shared_ptr<Record> record) : record_(std::move(record)) {}
  std::expected<std::shared_ptr<seams::PageRunRecord>, std::string> launch_page_run(
      const nomvel::work_composition::open_objective::CompiledPageTask&, const dr::PageDecisionBackend&,
      std::optional<std::string_view>) override {
    // Each launch hands out the record the benchmark already holds, which is how it can refill the
    // queue and read the counts from outside.
    return record_;
  }
  std::expected<std::shared_ptr<seams::HandoverHold>, WorkRefusal> create_handover_hold(
      std::optional<std::string_view>, std::chrono::steady_clock::time_point) override {
    return std::unexpected(WorkRefusal::Invalid);
  }

 private:
  std::shared_ptr<Record> record_;
};

class MediaServices final : public seams::RecordMediaServices {
 public:
  seams::WorkRunIds run_ids() const override { return {}; }
  std::shared_ptr<const seams::PageLease> page_lease() const override { return nullptr; }
  bool run_running() override { return true; }
  Instant run_deadline() override { return Instant::max(); }
  asio::awaitable<std::optional<seams::StoredRecordMedia>> await_record_media_store(
      seams::RecordMediaStoreRequest) override {
    co_return std::nullopt;
  }
};

class Sessions final : public seams::PageSessions {
 public:
  std::expected<std::unique_ptr<seams::PagePort>, WorkRefusal> attach_page_session(
      seams::PageRunRecord&, const std::optional<seams::PageLease>&) override {
    return std::unique_ptr<seams::PagePort>();
  }
  std::unique_ptr<seams::RecordMediaServices> record_media_services(const std::optional<seams::PageLease>&,
                                                                    seams::DurableWorkRun&) override {
    return std::make_unique<MediaServices>();
  }
};

class Controller final : public seams::PageTaskController {
 public:
  std::optional<seams::ControllerTaskSnapshot> controller_task_snapshot() override {
    return seams::ControllerTaskSnapshot{};
  }
  void prepare_controller_hold() override {}
  void register_task_observer(std::shared_ptr<seams::HandoverHold>) override {}
};

class Log final : public seams::WorkLogObserver {
 public:
  void observe_line(std::string_view) override {}
};

class Engine final : public seams::Engine {
 public:
  std::optional<std::uint64_t> engine_clock_now_ms() override { return 0; }
  std::optional<std::uint64_t> engine_clock_deadline(Instant) override { return 0; }
  std::string browser_failure_cause() override { return {}; }
};

class Connections final : public seams::Connections {
 public:
  std::optional<std::string> host_of_url_text(std::string_view) const override { return std::nullopt; }
  std::optional<std::string> registrable_site_of_url(std::string_view) const override { return std::nullopt; }
  std::string app_display_name_for_host(std::string_view site) const override { return std::string(site); }
};

// Holds what one run needs. task() shares the run, and services() hands out plain pointers to the
// members, so the object must stay in place and outlive the work built from it. The record stands
// before the launcher because members are initialised in declaration order and the launcher copies
// it.
struct Neighbours {
  ManualClock clock;
  std::shared_ptr<Record> record = std::make_shared<Record>();
  std::shared_ptr<Run> run = std::make_shared<Run>();
  Launcher launcher{record};
  Sessions sessions;
  Log log;
  Engine engine;
  Connections connections;

  dr::DurablePageTask task() {
    dr::DurablePageTask t;
    t.run = run;
    t.controller = std::make_shared<Controller>();
    // The clock starts at zero, so the deadline lies at one hour, well past the ten minutes that
    // the longer benchmark plays.
    t.task_deadline = clock.now() + 1h;
    t.page_address = "https://shop.example/list";
    return t;
  }
  dr::DurablePageServices services() {
    return dr::DurablePageServices{.launcher = &launcher,
                                   .sessions = &sessions,
                                   .log = &log,
                                   .engine = &engine,
                                   .connections = &connections,
                                   .keys = dr::DecisionKeySources{nullptr, nullptr, &clock, &log},
                                   .failure_text = {},
                                   .review_answer = 0};
  }
};

void BM_TickDraining64Events(benchmark::State& state) {
  Neighbours n;
  dr::DurablePageWork work(n.task(), n.services());
  // Either call gives a true value when it refuses, and launch() runs only after prepare() has
  // passed. The loop must not start after a skip, hence the return.
  if (work.prepare() || work.launch(nomvel::core::work::WorkCheck::accepted())) {
    state.SkipWithError("setup refused");
    return;
  }
  for (auto _ : state) {
    // The tick drains the queue, so it has to be filled again or later ticks would measure an
    // empty one. The refill and the clock step are inside the timed loop.
    n.record->refill(64);
    work.begin_tick();
    work.run_confirmation_due();
    benchmark::DoNotOptimize(work.finish_tick());
    work.end_tick();
    n.clock.advance(50ms);
  }
}
BENCHMARK(BM_TickDraining64Events)->Unit(benchmark::kMicrosecond);

void BM_TenMinuteRunWakeUps(benchmark::State& state) {
  // Overwritten by each iteration, so the counters show the last run and not a sum over the three.
  std::uint64_t ticks = 0;
  std::uint64_t confirmations = 0;
  for (auto _ : state) {
    Neighbours n;
    // Set before the coroutine can make its first timer, and cleared only after the inner block
    // has destroyed the context with whatever is still suspended in it. The neighbours live
    // outside that block because the services point into them.
    AsioClock::source = &n.clock;
    {
      asio::io_context ctx;
      asio::co_spawn(ctx, dr::run_durable_page_task<ManualTimer>(n.task(), n.services()), asio::detached);
      // co_spawn only queues the coroutine here; this poll runs it up to its first wait.
      ctx.poll();
      // Ten minutes take 12,000 steps. A wait of some length set during one poll cannot end before
      // the next step, so a loop on one timer wakes at most once every 50 ms. One confirmation a
      // second would come to about 600.
      for (auto moved = 0ms; moved < 10min; moved += 50ms) {
        n.clock.advance(50ms);
        // A context that has run out of work is stopped, and poll() would then return at once
        // without this.
        ctx.restart();
        ctx.poll();
      }
      ticks = n.record->snapshots;
      confirmations = n.run->confirmations;
    }
    AsioClock::source = nullptr;
  }
  state.counters["ticks"] = static_cast<double>(ticks);
  state.counters["confirmations"] = static_cast<double>(confirmations);
}
BENCHMARK(BM_TenMinuteRunWakeUps)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace durable_page_bench
