/*
 * The browse page task runs against these fakes on one loop, and Waiters is what lets it stop
 * there: the semaphore and the services each own one, and a parked coroutine goes on when its
 * condition holds or its task is cancelled. A test changes the state first (permits, the closed
 * flag, the held points) and the wake that follows makes the parked coroutines look at it. Nothing
 * here locks, so tests and task have to share a thread. The fakes keep their settings and logs as
 * public fields, which a test sets before the call and reads after it.
 */
#pragma once
// Stand-ins for what the browse page task waits on, for a single-threaded test loop: a counting semaphore that takes
// its permits at once or waits, gives them back when they are dropped and lets everything through once closed; gates
// that hold a waiting point until a test opens them; and services that answer as a test sets them, keep every call
// in order and hand the durable run's request to a test hook. Every wait ends by a throw when the task is cancelled,
// as the real waits do, so a dropped task unwinds through its holders.

#include <algorithm>
#include <asio/awaitable.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "nomvel/work_composition/seams/browse_task.hpp"

namespace work_composition_support {

namespace seams = nomvel::work_composition::seams;
using nomvel::core::work::WorkRefusal;

// Coroutines parked until a condition holds; `wake` makes each look again.
class Waiters {
 public:
  // Returns without suspending when the condition already holds. Otherwise it parks on a timer
  // that does not expire by itself, so only a wake or a cancellation gets it to look again.
  template <class Ready>
  asio::awaitable<void> until(Ready ready) {
    if (ready()) co_return;
    asio::steady_timer timer(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    parked_.push_back(&timer);
    // Takes the timer out of the list however the coroutine ends, by return, by throw or by its
    // frame being destroyed. It is declared after the timer and so is destroyed before it, which
    // keeps dangling pointers out of the list.
    struct Leave {
      std::vector<asio::steady_timer*>& parked;
      asio::steady_timer* timer;
      ~Leave() { std::erase(parked, timer); }
    } leave{parked_, &timer};
    while (!ready()) {
      // The tuple form hands the aborted wait back as an error code. A wake and a cancelled task
      // both end the wait that way, so the error cannot tell them apart and the cancellation state
      // is asked instead.
      co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
      if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
        throw asio::system_error(asio::error::operation_aborted);
      }
      timer.expires_at(asio::steady_timer::time_point::max());
    }
  }
  void wake() {
    // Cancelling only queues the resumptions; no coroutine runs inside this loop, so the list does
    // not change while it is walked.
    for (asio::steady_timer* timer : parked_) timer->cancel();
  }
  // A coroutine that was woken still counts until it has resumed and found its condition true.
  std::size_t parked() const { return parked_.size(); }

 private:
  std::vector<asio::steady_timer*> parked_;
};

class FakeSemaphore final : public seams::PageSemaphore, public std::enable_shared_from_this<FakeSemaphore> {
 public:
  // The count is the whole stock: a request for more than that waits until the semaphore is
  // closed.
  explicit FakeSemaphore(std::uint32_t permits) : available(permits) {}

  // Gives null once closed, even if enough permits are free. Nothing else runs between the check
  // and the subtraction, so the count cannot go below zero. With 2 permits given back and two
  // waiters wanting 2 each, the first to resume takes both and the second finds 0 and parks again.
  asio::awaitable<std::unique_ptr<seams::PagePermits>> acquire(std::uint32_t permits) override {
    co_await waiters_.until([&] { return closed || available >= permits; });
    if (closed) co_return nullptr;
    available -= permits;
    // shared_from_this needs the semaphore to be owned by a shared_ptr already, so create it with
    // make_shared; one on the stack would throw here.
    co_return std::make_unique<Held>(shared_from_this(), permits);
  }
  void close() {
    // Set before the wake, so that the waiters find it when they look again.
    closed = true;
    waiters_.wake();
  }
  std::size_t waiting() const { return waiters_.parked(); }

  std::uint32_t available;
  bool closed = false;

 private:
  // Holds its semaphore by shared ownership, so permits can be dropped after the site table has
  // let the entry go.
  struct Held final : seams::PagePermits {
    Held(std::shared_ptr<FakeSemaphore> owner, std::uint32_t permits) : owner(std::move(owner)), permits(permits) {}
    ~Held() override {
      owner->available += permits;
      owner->waiters_.wake();
    }
    std::shared_ptr<FakeSemaphore> owner;
    std::uint32_t permits;
  };
  Waiters waiters_;
};

class FakeSiteTable final : public seams::PageSiteTable {
 public:
  std::shared_ptr<seams::PageSemaphore> site_entry(std::string_view site_key) override {
    // A first question about a key makes an empty slot, filled below with a semaphore of 2
    // permits. Later questions get the same one, so tasks on one site compete for it, and an entry
    // the test put in beforehand is kept.
    auto& entry = entries[std::string(site_key)];
    if (!entry) entry = std::make_shared<FakeSemaphore>(2);
    return entry;
  }
  std::map<std::string, std::shared_ptr<FakeSemaphore>> entries;
};

// The answer is whatever the test stored and does not react to phases or records.
class FakeHandover final : public seams::SessionHandover {
 public:
  void set_phase(std::uint8_t value) override { phase = value; }
  void record(std::uint32_t value, std::uint8_t kind) override { recorded.emplace_back(value, kind); }
  std::uint8_t answer() const override { return answered; }
  std::uint8_t phase = 0;
  std::vector<std::pair<std::uint32_t, std::uint8_t>> recorded;
  std::uint8_t answered = 0;
};

struct FakeAdmission final : seams::PageRunAdmission {};

// The waiting points a test can hold, in the task's order.
enum class WaitPoint : std::uint8_t { Ask, Preference, Readiness, Admission, Run };

class FakeBrowseServices final : public seams::BrowseTaskServices {
 public:
  void remember_page_url(std::string_view address) override { calls.push_back("remember " + std::string(address)); }
  std::optional<std::string> check_page_open_request(const nomvel::work_composition::open_objective::PageTaskTarget&,
                                                     std::string_view) override {
    calls.emplace_back("check");
    return open_refusal;
  }
  asio::awaitable<std::optional<std::string>> ask_to_open_page(seams::WorkRunIds, std::string_view) override {
    calls.emplace_back("ask");
    co_await pass(WaitPoint::Ask);
    co_return open_answer;
  }
  bool page_lease_active() override {
    calls.emplace_back("lease");
    return lease_active;
  }
  asio::awaitable<std::expected<std::uint8_t, WorkRefusal>> await_run_store_readiness() override {
    calls.emplace_back("readiness");
    co_await pass(WaitPoint::Readiness);
    co_return readiness;
  }
  asio::awaitable<std::expected<std::shared_ptr<seams::PageRunAdmission>, WorkRefusal>> admit_page_run(
      seams::WorkRunIds) override {
    calls.emplace_back("admit");
    co_await pass(WaitPoint::Admission);
    if (admission_refusal) co_return std::unexpected(*admission_refusal);
    co_return std::make_shared<FakeAdmission>();
  }
  asio::awaitable<std::optional<std::uint8_t>> read_decision_preference() override {
    calls.emplace_back("preference");
    co_await pass(WaitPoint::Preference);
    co_return preference;
  }
  asio::awaitable<std::expected<seams::DurablePageResult, WorkRefusal>> run_durable_page_task(
      seams::DurablePageRequest request) override {
    calls.emplace_back("run");
    // Counted before the gate, so a test can see that the run was reached while it is still held.
    ++runs_started;
    co_await pass(WaitPoint::Run);
    // Runs after the gate and before the outcome is chosen, so the hook can still change the
    // request, the refusal or the result. It is also called when a refusal is set.
    if (on_run) on_run(request);
    if (run_refusal) co_return std::unexpected(*run_refusal);
    co_return result;
  }
  void report_agent_browser_refusal(std::string_view label) override { reported.emplace_back(label); }
  void log_diagnostic_line(std::string_view line) override { diagnostics.emplace_back(line); }

  // Holding a point twice adds it twice, but one release removes both.
  void hold(WaitPoint point) { held.push_back(point); }
  void release(WaitPoint point) {
    std::erase(held, point);
    // All gates share one list, so coroutines at other points wake too, find their own point still
    // held and park again.
    waiters_.wake();
  }

  std::optional<std::string> open_refusal;
  std::optional<std::string> open_answer;
  bool lease_active = true;
  std::expected<std::uint8_t, WorkRefusal> readiness = seams::kRunStoreReady;
  std::optional<WorkRefusal> admission_refusal;
  std::optional<std::uint8_t> preference = 0;
  std::optional<WorkRefusal> run_refusal;
  seams::DurablePageResult result;
  std::function<void(seams::DurablePageRequest&)> on_run;

  // Calls are added before their gate is passed, so the last entry shows where a held task
  // stopped.
  std::vector<std::string> calls;
  std::vector<std::string> reported;
  std::vector<std::string> diagnostics;
  int runs_started = 0;
  std::vector<WaitPoint> held;

 private:
  asio::awaitable<void> pass(WaitPoint point) {
    co_await waiters_.until([this, point] { return std::ranges::find(held, point) == held.end(); });
  }
  Waiters waiters_;
};

}  // namespace work_composition_support
