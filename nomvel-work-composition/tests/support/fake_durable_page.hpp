/*
 * The runtime under test talks to these fakes through the seam interfaces, and a test steers it by
 * their public fields. The launcher hands out the record, the sessions hand out a port and media
 * services, and the run takes a pointer to the same record to probe its lock. Short-lived objects
 * such as ports, clock pauses and hand-back requests write into counters that live outside them,
 * so a test can still read the counts when they are gone. State that may be touched from another
 * thread is behind a mutex or atomic; the remaining fields are plain and belong to one thread.
 */
#pragma once
// Stand-ins for the durable page runtime's neighbours. The page-run record plays what the agent side would: a test
// queues events, sets the snapshot's phase, terminal state and flags, and pending review requests, and reads back
// every acknowledgement, close mark and shell wake. The Work run keeps the activities it was told, counts its
// store confirmations and can hold a confirmation or a page-read store open; both check that the runtime holds no
// record lock while it waits. The launch, the page sessions and the controller answer what a test sets and count
// what they hand out and get back.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "nomvel/platform/clock.hpp"
#include "nomvel/work_composition/seams/durable_page.hpp"
#include "support/fake_record_media.hpp"

namespace work_composition_support {

namespace seams = nomvel::work_composition::seams;
using nomvel::core::work::WorkRefusal;

// The overriding methods take the mutex for their whole body and do not call one another, which
// they must not, since the mutex is not recursive. Methods named take hand their value out once
// and leave the field empty.
class FakePageRunRecord final : public seams::PageRunRecord {
 public:
  std::optional<seams::PageRunEvent> pop_event() override {
    const std::lock_guard lock(mutex);
    if (events.empty()) return std::nullopt;
    seams::PageRunEvent event = events.front();
    events.pop_front();
    // A popped event counts as a shell wake too, an empty queue does not: two popped events and
    // one wake_shell call give 3.
    ++wakes;
    return event;
  }
  seams::PageRunStatus status() override {
    const std::lock_guard lock(mutex);
    ++snapshots;
    return snapshot;
  }
  std::optional<seams::PageLease> current_lease() override {
    const std::lock_guard lock(mutex);
    return lease;
  }
  // With nothing pending it returns false and does not keep the answer, so the list holds only
  // answers that met a request.
  bool acknowledge_review_request(std::uint8_t answer) override {
    const std::lock_guard lock(mutex);
    if (pending_reviews == 0) return false;
    --pending_reviews;
    review_answers.push_back(answer);
    return true;
  }
  bool acknowledge_terminal_request() override {
    const std::lock_guard lock(mutex);
    ++terminal_acknowledgements;
    return true;
  }
  std::optional<seams::PageOutcomeData> take_outcome_data() override {
    const std::lock_guard lock(mutex);
    // Counts attempts, including those that find no outcome.
    ++outcome_takes;
    return std::exchange(outcome, std::nullopt);
  }
  bool closed() override {
    const std::lock_guard lock(mutex);
    return closed_by_agent;
  }
  bool finished() override {
    const std::lock_guard lock(mutex);
    return finished_by_agent;
  }
  bool aborted() override {
    const std::lock_guard lock(mutex);
    return aborted_by_agent;
  }
  void mark_closed_and_notified() override {
    const std::lock_guard lock(mutex);
    ++close_marks;
    // The agent side ends the run once it sees the close, unless the test keeps it running.
    if (settles_on_close) finished_by_agent = true;
  }
  void wake_shell() override {
    const std::lock_guard lock(mutex);
    ++wakes;
  }
  std::optional<seams::MediaPlan> take_media_plan() override {
    const std::lock_guard lock(mutex);
    return std::exchange(media_plan, std::nullopt);
  }
  bool admit_media_plan(seams::MediaPlan plan, bool public_asset_retry) override {
    const std::lock_guard lock(mutex);
    // The plan and its retry flag are kept even when the plan is refused, and the two lists stay
    // in step: entry n of one belongs to entry n of the other.
    admitted_plans.push_back(std::move(plan));
    asset_retries.push_back(public_asset_retry);
    return accepts_media_plan;
  }
  std::optional<seams::PendingRequest> pending_request() override {
    const std::lock_guard lock(mutex);
    return pending;
  }
  // Keeps the answer in any case, but reports delivery only if its number and kind match the
  // pending request. With request 2 pending, an answer for request 1 is listed and returns false.
  // The request stays pending until the test clears it.
  bool answer_pending_request(const seams::PendingAnswer& answer) override {
    const std::lock_guard lock(mutex);
    answers.push_back(answer);
    return delivers_answers && pending && pending->number == answer.number && pending->kind == answer.request_kind;
  }
  std::unique_ptr<seams::HandBackRequest> take_hand_back_request() override {
    const std::lock_guard lock(mutex);
    return std::exchange(hand_back, nullptr);
  }
  std::optional<seams::ResumeRequest> resume_request() override {
    const std::lock_guard lock(mutex);
    return resume;
  }
  bool queue_resume(std::uint32_t number, std::unique_ptr<seams::PreparedPageLaunch> launch) override {
    const std::lock_guard lock(mutex);
    // A refused launch is not kept: it was passed by value and is destroyed when the call ends.
    if (!accept_resume) return false;
    queued_resumes.emplace_back(number, std::move(launch));
    return true;
  }
  std::optional<std::vector<seams::SettledMedia>> take_settled_media() override {
    const std::lock_guard lock(mutex);
    ++settled_takes;
    return std::exchange(settled_media, std::nullopt);
  }

  // Probes without blocking and gives the lock straight back, so the record is left as it was. The
  // answer holds only for that moment.
  bool lock_free() {
    if (!mutex.try_lock()) return false;
    mutex.unlock();
    return true;
  }

  // Public so that a test can hold it while it changes the fields below during a run on another
  // thread. It must be let go before calling the methods above, which lock it themselves.
  std::mutex mutex;
  std::deque<seams::PageRunEvent> events;
  seams::PageRunStatus snapshot;
  std::optional<seams::PageLease> lease;
  unsigned pending_reviews = 0;
  std::vector<std::uint8_t> review_answers;
  int terminal_acknowledgements = 0;
  std::optional<seams::PageOutcomeData> outcome;
  int outcome_takes = 0;
  bool closed_by_agent = false;
  bool finished_by_agent = false;
  bool aborted_by_agent = false;
  // Set to false to keep the run unfinished after the close mark; the test then sets the finished
  // flag itself.
  bool settles_on_close = true;
  int close_marks = 0;
  int wakes = 0;
  int snapshots = 0;
  std::optional<seams::PendingRequest> pending;
  std::unique_ptr<seams::HandBackRequest> hand_back;
  std::optional<seams::ResumeRequest> resume;
  bool accept_resume = true;
  std::vector<std::pair<std::uint32_t, std::unique_ptr<seams::PreparedPageLaunch>>> queued_resumes;
  bool delivers_answers = true;
  std::vector<seams::PendingAnswer> answers;
  std::optional<seams::MediaPlan> media_plan;
  bool accepts_media_plan = true;
  std::vector<seams::MediaPlan> admitted_plans;
  std::vector<bool> asset_retries;
  std::optional<std::vector<seams::SettledMedia>> settled_media;
  int settled_takes = 0;
};

// An awaitable that stays open until the test lets it go or the caller is cancelled.
class HeldWait {
 public:
  // Set before the call that should stop. A wait that starts while this is false returns at once.
  bool held = false;
  // True only while a caller is parked, so a test can tell that the runtime has reached the wait
  // before it changes anything.
  bool waiting = false;
  void release() {
    held = false;
    // With nobody parked there is no timer to cancel, and clearing the flag is enough to let later
    // waits through.
    if (timer_) timer_->cancel();
  }
  // Serves one waiter at a time, since only one timer is remembered. There is no second look at
  // the flag: the first end of the timer's wait ends this one.
  asio::awaitable<void> wait() {
    if (!held) co_return;
    asio::steady_timer timer(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    timer_ = &timer;
    waiting = true;
    // A cancelled caller also comes back here with an error code and no throw, so the two resets
    // below still run and the pointer does not outlive the timer.
    co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    waiting = false;
    timer_ = nullptr;
  }

 private:
  asio::steady_timer* timer_ = nullptr;
};

class FakeDurableRun final : public seams::DurableWorkRun {
 public:
  // Without a record the lock check is skipped; watch sets or changes the record later, for
  // instance once the launch has given one.
  explicit FakeDurableRun(FakePageRunRecord* record = nullptr) : record_(record) {}
  void watch(FakePageRunRecord* record) { record_ = record; }

  nomvel::core::Ulid profile_id() const override { return profile; }
  bool no_usage_charge() const override { return free_of_charge; }
  Instant run_active_time() const override { return active_until; }
  seams::WorkRunIds run_ids() const override { return ids; }

  std::uint8_t run_state() const override { return state.load(); }
  void set_run_status(nomvel::ipc::work::WorkActivityV1 activity) override { activities.push_back(activity); }
  // The call is counted and the lock probed before the hold. The answer is read after it, so a
  // test can hold the confirmation, change the answer and let it go.
  asio::awaitable<bool> confirm_run_current() override {
    ++confirmations;
    check_unlocked();
    co_await confirmation_hold.wait();
    co_return current;
  }
  void publish_page_lease(const seams::PageLease& lease) override { published.push_back(lease); }
  asio::awaitable<std::expected<bool, WorkRefusal>> store_page_read(const seams::PageLease& lease,
                                                                    std::string source_text) override {
    // Copied into the list before the hold, so a test sees what was to be stored while the store
    // is still open, and also when the answer is a refusal.
    stored.emplace_back(lease, std::move(source_text));
    check_unlocked();
    co_await store_hold.wait();
    co_return store_answer;
  }
  // As the run handle does: an empty function returns only once no call of the watcher is running.
  void watch_run_state(std::function<void()> on_change) override {
    // The same mutex is held while the watcher runs, so replacing the watcher has to wait for a
    // call in progress. For that reason the watcher itself must not call back into
    // watch_run_state, watched or change_state, which would lock the mutex again.
    const std::lock_guard lock(watcher_mutex);
    watcher = std::move(on_change);
    // Counts settings and clearings alike: one watcher put in and taken out gives 2.
    ++watch_changes;
  }
  bool watched() {
    const std::lock_guard lock(watcher_mutex);
    return static_cast<bool>(watcher);
  }
  // Counts the open pauses; each guard ends its own.
  std::unique_ptr<seams::RunClockPause> pause_run_clock() override {
    // Shares ownership of the counter, so a guard that outlives the run still has something to
    // count down.
    struct Pause final : seams::RunClockPause {
      explicit Pause(std::shared_ptr<int> open) : open_(std::move(open)) { ++*open_; }
      ~Pause() override { --*open_; }
      std::shared_ptr<int> open_;
    };
    // The total, which does not fall when a guard ends. Two pauses with one of them dropped give 2
    // here and 1 from paused().
    ++pauses_taken;
    return std::make_unique<Pause>(open_pauses);
  }
  int paused() const { return *open_pauses; }

  // Changes the run's state as the run handle would, from any thread, telling the watcher.
  void change_state(std::uint8_t to) {
    // Stored before the watcher is called, so a watcher that reads the state sees the new one. It
    // is atomic because run_state reads it without the mutex.
    state = to;
    const std::lock_guard lock(watcher_mutex);
    if (watcher) watcher();
  }

  nomvel::core::Ulid profile{1, 2};
  seams::WorkRunIds ids{.run = nomvel::core::Ulid{3, 4}, .work = nomvel::core::Ulid{5, 6}};
  bool free_of_charge = false;
  // The largest instant, so the run's active time does not end unless a test sets an earlier one.
  Instant active_until = Instant::max();
  std::atomic<std::uint8_t> state = seams::kRunRunning;
  bool current = true;
  std::vector<nomvel::ipc::work::WorkActivityV1> activities;
  int confirmations = 0;
  HeldWait confirmation_hold;
  std::vector<seams::PageLease> published;
  std::vector<std::pair<seams::PageLease, std::string>> stored;
  std::expected<bool, WorkRefusal> store_answer = true;
  HeldWait store_hold;
  std::mutex watcher_mutex;
  std::function<void()> watcher;
  int watch_changes = 0;
  std::shared_ptr<int> open_pauses = std::make_shared<int>(0);
  int pauses_taken = 0;
  // A wait that began while the record's lock was held.
  bool waited_under_lock = false;

 private:
  // Called right before a wait starts; it notes the breach and does not throw, so the run goes on
  // and the test decides.
  void check_unlocked() {
    if (record_ != nullptr && !record_->lock_free()) waited_under_lock = true;
  }
  FakePageRunRecord* record_;
};

class FakeHandoverHold final : public seams::HandoverHold {
 public:
  std::uint8_t resolution() const override { return resolved; }
  std::uint8_t resolved = 0;
};

// Counts are kept for all launches, but the backend and address are those of the latest one only.
class FakePageRunLauncher final : public seams::PageRunLauncher {
 public:
  std::expected<std::shared_ptr<seams::PageRunRecord>, std::string> launch_page_run(
      const nomvel::work_composition::open_objective::CompiledPageTask&,
      const nomvel::work_composition::durable_runtime::PageDecisionBackend& decisions,
      std::optional<std::string_view> page_address) override {
    ++launches;
    backend = decisions.tag();
    // The view is copied into a string because its text may be gone by the time the test reads it.
    // A launch without an address resets the field, so an older address does not linger.
    launched_address = page_address ? std::optional<std::string>(*page_address) : std::nullopt;
    return answer;
  }
  std::expected<std::shared_ptr<seams::HandoverHold>, WorkRefusal> create_handover_hold(
      std::optional<std::string_view>, std::chrono::steady_clock::time_point) override {
    ++holds_created;
    return hold_answer;
  }

  // As an expected it starts out holding a value, here a null record pointer, so a test that
  // launches sets its record or an error text first.
  std::expected<std::shared_ptr<seams::PageRunRecord>, std::string> answer;
  // One hold is made up front and given to each caller, so a resolution set on it is seen by all
  // who have it.
  std::expected<std::shared_ptr<seams::HandoverHold>, WorkRefusal> hold_answer = std::make_shared<FakeHandoverHold>();
  int launches = 0;
  int holds_created = 0;
  std::optional<nomvel::work_composition::durable_runtime::PageDecisionBackend::Tag> backend;
  std::optional<std::string> launched_address;
};

// What the port was asked about hold windows, and the time the person asked for on top of each.
struct FakeHoldWindows {
  struct Asked {
    std::chrono::steady_clock::time_point start;
    std::chrono::milliseconds window;
  };
  // Returns a copy made under the lock, so the caller can go through it while ports add more.
  std::vector<Asked> asked() const {
    std::scoped_lock lock(mutex);
    return asked_;
  }
  std::chrono::milliseconds extension{0};
  mutable std::mutex mutex;
  std::vector<Asked> asked_;
};

// Refers to counters owned by the sessions object that made it, and so must be destroyed before
// that object.
class FakePagePort final : public seams::PagePort {
 public:
  FakePagePort(std::atomic<int>& released, bool can_complete, std::atomic<int>& asked, FakeHoldWindows& windows,
               std::atomic<int>& refreshes)
      : released_(released), can_complete_(can_complete), asked_(asked), windows_(windows), refreshes_(refreshes) {}
  // Destroying the port is what counts as giving it back.
  ~FakePagePort() override { ++released_; }
  void refresh() override { ++refreshes_; }
  bool person_can_complete_check() override {
    ++asked_;
    return can_complete_;
  }
  std::chrono::milliseconds adjust_hold_window(std::chrono::steady_clock::time_point start,
                                               std::chrono::milliseconds window) override {
    std::scoped_lock lock(windows_.mutex);
    // Notes the window as asked, without the extension. With an extension of 2000 ms, a window of
    // 5000 ms is listed as 5000 and returned as 7000.
    windows_.asked_.push_back({start, window});
    return window + windows_.extension;
  }

 private:
  std::atomic<int>& released_;
  bool can_complete_;
  std::atomic<int>& asked_;
  FakeHoldWindows& windows_;
  std::atomic<int>& refreshes_;
};

// The person holds the page until the test says otherwise; each look is counted with the clock's reading.
class FakeHandBack final : public seams::HandBackRequest {
 public:
  // Its members are shared pointers so that a test can keep a copy of this struct after the
  // request has been handed over: clearing the held flag through the copy changes what the request
  // answers next.
  struct Seen {
    std::shared_ptr<bool> held = std::make_shared<bool>(true);
    std::shared_ptr<bool> page = std::make_shared<bool>(true);
    std::shared_ptr<std::vector<std::chrono::steady_clock::time_point>> looks =
        std::make_shared<std::vector<std::chrono::steady_clock::time_point>>();
    // Empty until the hand-back is completed; a second completion replaces the first.
    std::shared_ptr<std::optional<seams::HandBackWait>> completed =
        std::make_shared<std::optional<seams::HandBackWait>>();
  };
  FakeHandBack(Seen seen, nomvel::platform::Clock& clock) : seen_(std::move(seen)), clock_(clock) {}
  bool current_page_available() override { return *seen_.page; }
  bool hand_back_still_held() override {
    // Read from the clock passed in, so with a clock the test drives, the gaps between looks can
    // be compared exactly.
    seen_.looks->push_back(clock_.now());
    return *seen_.held;
  }
  void complete_hand_back(seams::HandBackWait wait) override { *seen_.completed = wait; }

 private:
  Seen seen_;
  nomvel::platform::Clock& clock_;
};

// Numbers questions from 1 and answers each with what the test set for it, "not answered" otherwise; the person's
// presence is what the test set.
class FakePersonChannel final : public seams::PagePersonChannel {
 public:
  void set_person_hold_mode(std::uint8_t mode) override { modes.push_back(mode); }
  std::uint32_t post_person_question(const nomvel::work_composition::open_objective::ConsentQuestion& q) override {
    questions.push_back(q);
    // The size after adding is the number, so question n is found at index n - 1.
    return static_cast<std::uint32_t>(questions.size());
  }
  std::uint8_t person_answer(std::uint32_t number) override {
    ++answer_reads;
    const auto found = answers.find(number);
    if (found == answers.end()) return seams::person_answer::kNotAnswered;
    const std::uint8_t answer = found->second;
    // An answer is given once. With an answer set for question 1, the first read returns it and
    // the second says not answered; both count as reads.
    answers.erase(found);
    return answer;
  }
  // Keeps only the latest state of a question, while step outcomes are all kept in order.
  void set_question_state(std::uint32_t number, std::uint8_t state) override { question_states[number] = state; }
  void report_step_outcome(std::uint32_t number, std::uint8_t outcome) override {
    outcomes.emplace_back(number, outcome);
  }
  bool person_channel_started() override { return started; }
  void start_person_channel() override {
    started = true;
    // Counts starts even if the channel already runs, so a needless second start shows up as 2.
    ++starts;
  }
  std::uint8_t person_presence() override { return presence; }
  void clear_person_presence() override {
    presence = 0;
    ++presence_clears;
  }

  std::vector<std::uint8_t> modes;
  std::vector<nomvel::work_composition::open_objective::ConsentQuestion> questions;
  std::map<std::uint32_t, std::uint8_t> answers;
  int answer_reads = 0;
  std::map<std::uint32_t, std::uint8_t> question_states;
  std::vector<std::pair<std::uint32_t, std::uint8_t>> outcomes;
  bool started = false;
  int starts = 0;
  std::uint8_t presence = 0;
  int presence_clears = 0;
};

// Answers each hand-over with the next reply the test queued (the last one again once they run out), keeping what it
// was asked with.
class FakePageHandOver final : public seams::PageHandOverService {
 public:
  asio::awaitable<seams::PageHandOverReply> hand_over_page(seams::WorkRunIds run, std::string page_address) override {
    asked.emplace_back(run, std::move(page_address));
    // Copied before the queue changes. With replies A and B queued, four calls get A, B, B and B;
    // with none queued from the beginning, callers get the default reply.
    const seams::PageHandOverReply reply = replies.empty() ? last : replies.front();
    if (!replies.empty()) {
      last = replies.front();
      replies.pop_front();
    }
    co_return reply;
  }
  std::deque<seams::PageHandOverReply> replies;
  seams::PageHandOverReply last;
  std::vector<std::pair<seams::WorkRunIds, std::string>> asked;
};

class FakePicturesPermission final : public seams::PicturesPermission {
 public:
  std::uint8_t pictures_permission_state() override { return state; }
  void clear_pictures_origin() override { state = seams::kPicturesNoOrigin; }
  std::uint8_t state = seams::kPicturesNoOrigin;
};

// Forwards to a services context the test keeps.
class MediaServicesHandle final : public seams::RecordMediaServices {
 public:
  explicit MediaServicesHandle(seams::RecordMediaServices& to) : to_(to) {}
  seams::WorkRunIds run_ids() const override { return to_.run_ids(); }
  std::shared_ptr<const seams::PageLease> page_lease() const override { return to_.page_lease(); }
  bool run_running() override { return to_.run_running(); }
  Instant run_deadline() override { return to_.run_deadline(); }
  asio::awaitable<std::optional<seams::StoredRecordMedia>> await_record_media_store(
      seams::RecordMediaStoreRequest request) override {
    // Passes the inner awaitable on without being a coroutine itself, so a cancellation reaches
    // the wait inside directly.
    return to_.await_record_media_store(std::move(request));
  }

 private:
  seams::RecordMediaServices& to_;
};

// Ports get references to the counters here, so this object must outlive them. Once all ports are
// dropped, the released count equals the attachments that were not refused.
class FakePageSessions final : public seams::PageSessions {
 public:
  std::expected<std::unique_ptr<seams::PagePort>, WorkRefusal> attach_page_session(
      seams::PageRunRecord&, const std::optional<seams::PageLease>& lease) override {
    // The attempt and its lease are noted before the refusal is looked at, so refused attachments
    // count as well.
    ++attachments;
    attached_lease = lease;
    if (refusal) return std::unexpected(*refusal);
    // Whether the person can complete a check is copied into the port: changing the field later
    // affects only ports attached afterwards. The counters and hold windows are shared by
    // reference.
    return std::make_unique<FakePagePort>(ports_released, person_can_complete, checks_asked, hold_windows,
                                          port_refreshes);
  }
  // Hands out `media` (kept by the test) through a handle that does not own it.
  std::unique_ptr<seams::RecordMediaServices> record_media_services(const std::optional<seams::PageLease>&,
                                                                    seams::DurableWorkRun&) override {
    ++media_contexts;
    // The request is counted even when null is returned.
    if (media_unavailable) return nullptr;
    return std::make_unique<MediaServicesHandle>(media);
  }
  std::optional<WorkRefusal> refusal;
  FakeMediaServices media;
  bool media_unavailable = false;
  int media_contexts = 0;
  int attachments = 0;
  std::optional<seams::PageLease> attached_lease;
  std::atomic<int> ports_released{0};
  bool person_can_complete = true;
  std::atomic<int> checks_asked{0};
  FakeHoldWindows hold_windows;
  std::atomic<int> port_refreshes{0};
};

// The resume's neighbours: each stage answers as the test sets it and counts what it was asked.
class FakeResumeServices final : public seams::PageResumeServices {
 public:
  struct Launch final : seams::PreparedPageLaunch {};
  asio::awaitable<std::optional<std::string>> resolve_account_fields(const nomvel::core::Ulid&) override {
    ++resolutions;
    co_return fields;
  }
  // Keeps the durable context even if the compile is then refused. A refusal is only returned; the
  // reporter is not called.
  nomvel::work_composition::open_objective::CompileResult recompile_page_task(
      const nomvel::work_composition::open_objective::PageTaskSpec& spec,
      nomvel::work_composition::open_objective::DurableRunContext durable,
      const nomvel::work_composition::open_objective::RefusalReporter&) override {
    compiles.push_back(std::move(durable));
    if (compile_refusal) return std::unexpected(*compile_refusal);
    // Only the spec is carried over; the rest of the compiled task keeps its defaults.
    nomvel::work_composition::open_objective::CompiledPageTask task;
    task.spec = spec;
    return task;
  }
  bool observe_resumed_task(const nomvel::work_composition::open_objective::CompiledPageTask&) override {
    return observes;
  }
  std::unique_ptr<seams::PreparedPageLaunch> prepare_resume_launch(
      const nomvel::work_composition::open_objective::CompiledPageTask&,
      const nomvel::work_composition::durable_runtime::PageDecisionBackend&) override {
    // Null stands for a launch that could not be prepared, which is a different stage from a
    // refused compile or an unobserved task, so a test can stop the resume at any of them.
    if (!prepares) return nullptr;
    return std::make_unique<Launch>();
  }

  std::optional<std::string> fields = std::string("account fields");
  std::optional<WorkRefusal> compile_refusal;
  bool observes = true;
  bool prepares = true;
  int resolutions = 0;
  std::vector<nomvel::work_composition::open_objective::DurableRunContext> compiles;
};

// The snapshot is not used up by reading it and does not change when a hold is prepared or an
// observer registered.
class FakePageTaskController final : public seams::PageTaskController {
 public:
  std::optional<seams::ControllerTaskSnapshot> controller_task_snapshot() override { return snapshot; }
  void prepare_controller_hold() override { ++holds_prepared; }
  void register_task_observer(std::shared_ptr<seams::HandoverHold> hold) override {
    // Shares ownership, so a registered hold lives at least as long as this list does.
    observers.push_back(std::move(hold));
  }

  // Starts with a task present, so that a test about something else need not set one: one million
  // micro-dollars is 1 dollar and 540 seconds are 9 minutes. Reset it to empty to act as a
  // controller without a task.
  std::optional<seams::ControllerTaskSnapshot> snapshot =
      seams::ControllerTaskSnapshot{.limits = {.model_tokens = 100'000,
                                               .cost_micro_usd = 1'000'000,
                                               .operations = 40,
                                               .timeout_seconds = 540,
                                               .max_workers = 1},
                                    .hold = nullptr};
  int holds_prepared = 0;
  std::vector<std::shared_ptr<seams::HandoverHold>> observers;
};

// The target stays set after a read, so repeated looks see the same redirect until the test
// changes it.
class FakeRedirectWatch final : public seams::PageRedirectWatch {
 public:
  std::optional<std::string> read_page_redirect() override { return target; }
  std::optional<std::string> target;
};

}  // namespace work_composition_support
