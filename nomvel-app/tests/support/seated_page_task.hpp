/*
 * Seats a ResourceHub between two doubles: the page map, which the hub owns and the test reaches
 * through a raw pointer, and the page host, which hub and test share. A test sets the answer
 * fields, drives the hub or the group, then reads the recording lists. Hold tasks and dispatched
 * actions leave their senders in the host, and the test sends results through them later. The host
 * guards its records with its own mutex, while the page map has none and relies on the hub's lock.
 */
#pragma once
// "A seated page task": the hub of one page task with its notifier, a page host and page map that record what they
// are asked and answer as the test scripts them, the page's group, and a manual clock.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "nomvel/app/work_resources_application/resource_hub.hpp"
#include "nomvel/platform/fakes.hpp"

namespace nomvel::app::work_resources::testing {

// Answers as scripted; everything it is asked is counted. Called only under the hub's page-map lock.
class RecordingPageMap final : public PageMap {
 public:
  PageMapAnswer apply_hold_result(const PageIdentity&, const PageHoldResult& result) override {
    applied.push_back(result);
    return apply_answer;
  }
  bool hand_over_hold_completed(const PageIdentity&) override { return hand_over_completed; }
  PageMapAnswer start_hand_over_hold(const PageIdentity&, const HandOverHoldRequest& request) override {
    hand_over_starts.push_back(request);
    return hand_over_answer;
  }
  PageMapAnswer resume_hand_over_hold(const PageIdentity&) override {
    ++hand_over_resumes;
    return hand_over_answer;
  }
  std::expected<std::shared_ptr<SharedPageRecord>, std::uint8_t> remove_page(const PageIdentity& page) override {
    // The page is listed before the refusal is looked at, so `removed` holds attempts. Each
    // success hands out the same `page_record`, so removals of two pages share one record.
    removed.push_back(page);
    if (remove_refusal) return std::unexpected(*remove_refusal);
    return page_record;
  }
  std::vector<std::shared_ptr<SharedPageRecord>> held_page_records() override { return held; }
  void mark_closed() override { closed = true; }
  bool settled() override { return map_settled; }
  std::uint8_t lease_target_state(const PageGrant& grant, std::uint64_t progress) override {
    // Scripted states go first and are used up one per call, whatever the grant and the progress
    // are.
    if (!scripted_lease_states.empty()) {
      const std::uint8_t state = scripted_lease_states.front();
      scripted_lease_states.erase(scripted_lease_states.begin());
      return state;
    }
    // The grant is compared before the time, so a foreign grant answers 0 even past the deadline.
    // For the current grant with a `deadline_ms` of 10'000, progress 9'999 gives `lease_state` and
    // 10'000 gives 4. Without a current grant both checks are skipped.
    if (current_grant && (grant != *current_grant || progress >= static_cast<std::uint64_t>(grant.deadline_ms)))
      return grant != *current_grant ? std::uint8_t{0} : std::uint8_t{4};
    return lease_state;
  }
  PageMapAnswer page_record_is_live(const PageIdentity&) override { return live_answer; }
  PageMapAnswer page_record_state(const PageIdentity&) override { return state_answer; }
  PageMapAnswer end_resource_work(const PageIdentity&, std::uint64_t resource) override {
    ended_work.push_back(resource);
    return end_answer;
  }
  PageMapAnswer end_resource(const PageIdentity&, std::uint64_t resource) override {
    ended.push_back(resource);
    return end_answer;
  }
  PageMapAnswer end_lease(const PageIdentity&, std::uint64_t resource) override {
    ended_leases.push_back(resource);
    return end_answer;
  }

  PageMapAnswer claim_takeover(const PageIdentity&, const std::array<std::uint64_t, 2>& key, std::uint64_t,
                               std::uint64_t) override {
    takeover_keys.push_back(key);
    return takeover_answer;
  }

  PageRecoveryPlan recovery_plan(const PageIdentity&) override {
    ++plans_read;
    return plan;
  }

  PageMapAnswer apply_answer{0, 0};
  PageRecoveryPlan plan;
  int plans_read = 0;
  PageMapAnswer takeover_answer{kPageMapFound, 0};
  std::vector<std::array<std::uint64_t, 2>> takeover_keys;
  bool hand_over_completed = false;
  PageMapAnswer hand_over_answer{kPageMapFound, 0};
  std::optional<std::uint8_t> remove_refusal;
  std::shared_ptr<SharedPageRecord> page_record = std::make_shared<SharedPageRecord>();
  std::vector<std::shared_ptr<SharedPageRecord>> held;
  bool map_settled = true;
  std::uint8_t lease_state = kPageMapFound;
  // When set, the page's current grant: another grant is not found, and this one's state is 4 from its deadline on.
  std::optional<PageGrant> current_grant;
  // Answers taken one by one before the others.
  std::vector<std::uint8_t> scripted_lease_states;
  PageMapAnswer live_answer{kPageMapFound, 0};
  PageMapAnswer state_answer{kPageMapFound, 0};
  // Shared by end_resource_work, end_resource and end_lease; which of them was called shows in
  // `ended_work`, `ended` or `ended_leases`.
  PageMapAnswer end_answer{kPageMapFound, 0};

  std::vector<PageHoldResult> applied;
  std::vector<HandOverHoldRequest> hand_over_starts;
  int hand_over_resumes = 0;
  std::vector<PageIdentity> removed;
  bool closed = false;
  std::vector<std::uint64_t> ended_work;
  std::vector<std::uint64_t> ended;
  std::vector<std::uint64_t> ended_leases;
};

// Keeps the result side of every hold task it starts, so that the test answers for the page.
class RecordingPageHost final : public PageHost {
 public:
  std::expected<void, std::uint8_t> start_hold_task(const PageHoldRequest& request,
                                                    base::Sender<PageHoldResult> results) override {
    std::lock_guard lock(mutex);
    // The request is listed even when refused, the sender only when the task is taken. If the
    // first start is refused and the second taken, started() is 2 and the taken task is reached
    // with answer(0, ...).
    requests.push_back(request);
    if (refusal) return std::unexpected(*refusal);
    senders.push_back(std::move(results));
    return {};
  }
  std::uint8_t start_recovery_attempt(const PageIdentity&) override {
    std::lock_guard lock(mutex);
    ++recovery_starts;
    return recovery_answer;
  }
  std::uint8_t continue_recovery_attempt(const PageIdentity&) override {
    std::lock_guard lock(mutex);
    ++recovery_continues;
    return recovery_answer;
  }
  std::uint8_t handle_request_first(const PageGrant&, std::uint64_t argument) override {
    std::lock_guard lock(mutex);
    handle_requests.push_back(argument);
    return handle_answer;
  }
  std::uint8_t handle_request_second(const PageGrant&, std::uint64_t argument) override {
    std::lock_guard lock(mutex);
    handle_requests.push_back(argument);
    return handle_answer;
  }
  std::uint8_t page_notice(double, std::int64_t, std::int64_t) override {
    std::lock_guard lock(mutex);
    ++notices;
    return notice_answer;
  }
  Dispatch dispatch_action(std::vector<std::uint8_t> action, base::Sender<std::vector<std::uint8_t>> results) override {
    std::lock_guard lock(mutex);
    // Listed as a copy, since the hand-back below moves the action out. The branches are tried in
    // order: `hand_back` wins over `dispatch_failure`, and both return without keeping the sender.
    dispatched.push_back(action);
    if (hand_back) return Dispatch{std::move(action), std::nullopt};
    if (dispatch_failure) return Dispatch{std::nullopt, dispatch_failure};
    if (answer_at_once) static_cast<void>(results.try_send(*answer_at_once));
    // Kept after an answer at once too, so the sending end stays with the test for later results.
    action_senders.push_back(std::move(results));
    return Dispatch{};
  }
  bool complete_effect_full(const std::vector<std::uint8_t>& result) override {
    std::lock_guard lock(mutex);
    completions.push_back(result);
    return completion_answer;
  }
  bool complete_effect_short(const std::vector<std::uint8_t>& result) override {
    std::lock_guard lock(mutex);
    completions.push_back(result);
    return completion_answer;
  }
  std::uint8_t forward_request(std::vector<std::uint8_t> request,
                               std::function<void(std::vector<std::uint8_t>)>) override {
    std::lock_guard lock(mutex);
    // The reply callback is left unnamed and dropped, so a forwarded request gets no reply from
    // this host.
    forwarded.push_back(std::move(request));
    return forward_answer;
  }
  // Sends the result of the nth started task.
  bool answer(std::size_t task, PageHoldResult result) {
    std::lock_guard lock(mutex);
    // `at` throws std::out_of_range when no sender is kept under that index. The mutex is held
    // during the send and one thread cannot lock it twice, so nothing the send runs may call this
    // host. False means that the send failed.
    return senders.at(task).try_send(std::move(result)).has_value();
  }
  std::size_t started() {
    std::lock_guard lock(mutex);
    return requests.size();
  }

  std::mutex mutex;
  std::optional<std::uint8_t> refusal;
  std::uint8_t recovery_answer = 3;
  int recovery_starts = 0;
  int recovery_continues = 0;
  std::vector<PageHoldRequest> requests;
  std::vector<base::Sender<PageHoldResult>> senders;
  std::uint8_t handle_answer = 5;
  std::vector<std::uint64_t> handle_requests;
  std::uint8_t notice_answer = 0;
  int notices = 0;
  bool hand_back = false;
  std::optional<std::uint8_t> dispatch_failure;
  std::optional<std::vector<std::uint8_t>> answer_at_once;
  std::vector<std::vector<std::uint8_t>> dispatched;
  std::vector<base::Sender<std::vector<std::uint8_t>>> action_senders;
  bool completion_answer = true;
  std::vector<std::vector<std::uint8_t>> completions;
  std::uint8_t forward_answer = 11;
  std::vector<std::vector<std::uint8_t>> forwarded;
};

class CountingTaskHandle final : public HubTaskHandle {
 public:
  void wake() override { ++wakes; }
  std::atomic<int> wakes{0};
};

// Equal numbers give equal identities. Another number changes one id and leaves the rest alike,
// which makes a second page that differs in its task alone.
inline PageIdentity seated_page(std::uint64_t task = 0x77) {
  return PageIdentity{{PageId128{1, 2}, PageId128{task, 4}, PageId128{5, 6}, PageId128{7, 8}}, {9, 10}};
}

struct SeatedPageTask {
  SeatedPageTask() {
    auto owned_map = std::make_unique<RecordingPageMap>();
    // Taken before the move below, which empties `owned_map`. The hub then owns the map, so the
    // pointer is good only as long as the hub keeps it.
    page_map = owned_map.get();
    notifier = std::make_shared<HubNotifier>(
        [this] {
          // Each ask is counted, even when the scripted answer is false. The lambda keeps `this`;
          // the atomic members rule out copying or moving the struct, so that address stays right.
          ++task_wakes;
          return task_waker_answer.load();
        },
        clock);
    hub = std::make_shared<ResourceHub>(page_host, std::move(owned_map), notifier);
    group = *add_page_group(*hub, page);
  }

  // Declared ahead of `notifier` and `hub`, so it is destroyed after those members. The same holds
  // for `task_wakes`, which the notifier's callback writes.
  platform::ManualClock clock;
  PageIdentity page = seated_page();
  std::atomic<int> task_wakes{0};
  std::atomic<bool> task_waker_answer{true};
  std::shared_ptr<RecordingPageHost> page_host = std::make_shared<RecordingPageHost>();
  RecordingPageMap* page_map = nullptr;
  std::shared_ptr<HubNotifier> notifier;
  std::shared_ptr<ResourceHub> hub;
  std::shared_ptr<ResourceGroup> group;
  base::ChannelEnds<HubEvent> hub_channel = base::make_channel<HubEvent>(kHubChannelCapacity);
};

}  // namespace nomvel::app::work_resources::testing
