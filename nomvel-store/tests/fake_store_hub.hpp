#pragma once
// An in-memory store hub for the actor's tests: it records what the loop asks of it, in order, answers each deferred
// write as the test scripts it, and lets a test wait for an event from the actor's thread. Faults are injected here;
// the actor, its channel, its clock and its threads are the real ones.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "nomvel/core/session.hpp"
#include "nomvel/store/store_hub.hpp"

namespace nomvel::store::test_support {

struct FakeHubState {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> events;

  std::optional<StoreError> registry_failure;
  ApplicationSettingRegistry registry;
  std::optional<platform::Clock::time_point> backup_check;  // when the backup's expiry is next checked
  std::optional<StoreError> backup_failure;
  std::optional<StoreError> session_failure;
  std::size_t session_failures_left = 0;  // with session_failure: the applies that fail before it clears (0: all)
  std::map<std::string, DeferredWrite> setting_outcomes;  // by key; written when absent
  std::map<std::string, DeferredWrite> visit_outcomes;    // by URL; written when absent
  std::deque<ActivityWrite> activity_script;              // the next answers; written when empty
  std::map<std::string, std::string> settings;            // what was written
  std::function<void()> during_settings;                  // run once inside the next setting write, unlocked
  std::vector<std::string> visits;                        // URLs written
  std::map<std::string, std::string> visit_titles;        // URL -> title written
  std::set<core::ids::ProfileId> unregistered;            // profiles only a pending session would register
  std::vector<std::string> applied;                       // first profile name of each session applied
  std::size_t sessions = 0;                               // sessions applied
  std::size_t activity_applied = 0;
  bool closed = false;

  void record(std::string event) {
    {
      std::lock_guard lock(mutex);
      events.push_back(std::move(event));
    }
    changed.notify_all();
  }
  // Waits (in real time, bounded) until `event` has been recorded `times` times since the events were last taken;
  // false when that did not happen.
  bool await(const std::string& event, std::size_t times = 1,
             std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, limit, [&] {
      return static_cast<std::size_t>(std::count(events.begin(), events.end(), event)) >= times;
    });
  }
  std::vector<std::string> take_events() {
    std::lock_guard lock(mutex);
    return std::exchange(events, {});
  }
  template <class F>
  auto with(F&& f) {
    std::lock_guard lock(mutex);
    return f(*this);
  }
};

class FakeStoreHub final : public StoreHub {
 public:
  explicit FakeStoreHub(std::shared_ptr<FakeHubState> state) : state_(std::move(state)) {}

  StoreResult<ApplicationSettingRegistry> load_application_setting_registry() override {
    std::lock_guard lock(state_->mutex);
    if (state_->registry_failure) return std::unexpected(*state_->registry_failure);
    return state_->registry;
  }
  std::optional<platform::Clock::time_point> session_backup_check_time() override {
    std::lock_guard lock(state_->mutex);
    return state_->backup_check;
  }
  // As the real hub does: a failure is checked again 30 seconds later, a success clears the expiry.
  StoreResult<void> expire_session_backup() override {
    const Recorded recorded(*state_, "expire");
    std::lock_guard lock(state_->mutex);
    if (state_->backup_failure) {
      *state_->backup_check += std::chrono::seconds(30);
      return std::unexpected(*state_->backup_failure);
    }
    state_->backup_check.reset();
    return {};
  }

  StoreResult<void> apply_authoritative_session(const core::BoundedSessionState& session) override {
    const Recorded recorded(*state_, "session");
    std::lock_guard lock(state_->mutex);
    if (state_->session_failure) {
      const StoreError failure = *state_->session_failure;
      if (state_->session_failures_left != 0 && --state_->session_failures_left == 0) state_->session_failure.reset();
      return std::unexpected(failure);
    }
    ++state_->sessions;
    state_->applied.push_back(session.profiles.empty() ? std::string() : session.profiles.front().name);
    for (const auto& profile : session.profiles) state_->unregistered.erase(profile.id);
    return {};
  }
  std::vector<DeferredWrite> write_application_settings(std::span<const PendingSetting> writes) override {
    const Recorded recorded(*state_, "settings");
    std::function<void()> during;
    {
      std::lock_guard lock(state_->mutex);
      during = std::exchange(state_->during_settings, {});
    }
    if (during) during();
    std::lock_guard lock(state_->mutex);
    std::vector<DeferredWrite> outcomes;
    for (const auto& w : writes) {
      const auto it = state_->setting_outcomes.find(w.key);
      outcomes.push_back(it == state_->setting_outcomes.end() ? DeferredWrite::written : it->second);
      if (outcomes.back() == DeferredWrite::written) state_->settings[w.key] = w.value;
    }
    return outcomes;
  }
  std::vector<DeferredWrite> record_visits(std::span<const PendingVisit> visits) override {
    const Recorded recorded(*state_, "visits");
    std::lock_guard lock(state_->mutex);
    std::vector<DeferredWrite> outcomes;
    for (const auto& v : visits) {
      // As the store drops the visit of a profile that is not registered when its visits are written.
      if (state_->unregistered.contains(v.profile)) {
        outcomes.push_back(DeferredWrite::dropped);
        continue;
      }
      const auto it = state_->visit_outcomes.find(v.url);
      outcomes.push_back(it == state_->visit_outcomes.end() ? DeferredWrite::written : it->second);
      if (outcomes.back() == DeferredWrite::written) {
        state_->visits.push_back(v.url);
        state_->visit_titles[v.url] = v.title;
      }
    }
    return outcomes;
  }
  bool visit_profile_registered(core::ids::ProfileId profile) override {
    std::lock_guard lock(state_->mutex);
    return !state_->unregistered.contains(profile);
  }
  ActivityWrite apply_time_batch(const ActivityBatch&) override {
    const Recorded recorded(*state_, "activity");
    std::lock_guard lock(state_->mutex);
    if (state_->activity_script.empty()) {
      ++state_->activity_applied;
      return ActivityWrite::written;
    }
    const auto answer = state_->activity_script.front();
    state_->activity_script.pop_front();
    if (answer == ActivityWrite::written) ++state_->activity_applied;
    return answer;
  }
  void close() override {
    {
      std::lock_guard lock(state_->mutex);
      state_->closed = true;
    }
    state_->record("close");
  }

 private:
  // Records its event when the call returns, after the call's own changes, so that a test that saw the event sees
  // them too.
  struct Recorded {
    FakeHubState& state;
    const char* event;
    ~Recorded() { state.record(event); }
  };

  std::shared_ptr<FakeHubState> state_;
};

}  // namespace nomvel::store::test_support
