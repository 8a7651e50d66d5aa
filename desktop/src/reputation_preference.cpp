/*
 * Reads the stored reputation setting once at launch, gives the result to the engine and announces
 * once when the engine reports reputation as managed. The read runs on a detached thread with a
 * bounded wait, so a slow store cannot hold up startup without end. The cell lets one launch read
 * happen and keeps its result for later questions, while the notifier holds the first callback
 * registered and runs it a single time. Both guard their state with a mutex and release it before
 * running code passed in from outside.
 */
#include "nomvel/desktop/reputation_preference.hpp"

#include <pthread.h>

#include <condition_variable>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "nomvel/app/ports/app_store_port.hpp"
#include "nomvel/app/shell/feature_switches.hpp"
#include "nomvel/desktop/shell_event_forwarding.hpp"
#include "nomvel/engine/reputation.hpp"
#include "nomvel/platform/clock.hpp"

namespace nomvel::desktop {

namespace reputation_preference {

// The answer the reader hands over; it outlives whichever side finishes last.
struct Channel {
  std::mutex mutex;
  std::condition_variable changed;
  // Empty until the reader has finished; read and written under the mutex.
  std::optional<ReputationReading> answer;
};

ReputationReading reading_of(app::AppStorePort& store) {
  const auto value = store.read_application_setting_value(kReputationSetting);
  if (!value) return ReputationReading::Unavailable;
  // Only the exact switched-off value means Off; any other value that was read counts as On.
  return *value == app::kSwitchedOff ? ReputationReading::Off : ReputationReading::On;
}

}  // namespace reputation_preference

ReputationReading read_reputation_preference(std::shared_ptr<app::AppStorePort> store, platform::Clock& clock) {
  if (!store) return ReputationReading::Unavailable;
  // Shared by both sides, because the detached reader may still write its answer after the wait
  // below has ended.
  auto channel = std::make_shared<reputation_preference::Channel>();
  try {
    std::thread reader([channel, store = std::move(store)] {
      const std::string name(kReputationReaderThreadName);
      // The kernel keeps 15 bytes of a thread's name.
      pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
      const auto reading = reputation_preference::reading_of(*store);
      const std::lock_guard lock(channel->mutex);
      channel->answer = reading;
      channel->changed.notify_all();
    });
    reader.detach();
  } catch (const std::system_error&) {
    // The thread could not be started, so no answer would ever come to wait for.
    return ReputationReading::Unavailable;
  }
  std::unique_lock lock(channel->mutex);
  // The condition also covers an answer that arrived before the wait began, whose notification
  // would otherwise be missed.
  const bool answered = clock.wait_until(lock, channel->changed, clock.now() + kReputationReadWait,
                                         [&] { return channel->answer.has_value(); });
  return answered ? *channel->answer : ReputationReading::Unavailable;
}

std::optional<ReputationReading> ReputationPreferenceCell::fill(const std::function<ReputationReading()>& read) {
  {
    const std::lock_guard lock(mutex_);
    if (taken_) return std::nullopt;
    // Claimed before the read starts, so a second caller gets nothing even while the first is
    // still reading.
    taken_ = true;
  }
  // Read without the lock: the read waits up to its bound, and the cell answers none meanwhile.
  const ReputationReading reading = read();
  const std::lock_guard lock(mutex_);
  reading_ = reading;
  return reading;
}

std::optional<ReputationReading> ReputationPreferenceCell::reading() const {
  const std::lock_guard lock(mutex_);
  return reading_;
}

bool ReputationManagedNotifier::register_once(std::function<void()> notify) {
  const std::lock_guard lock(mutex_);
  // Only the first callback is kept; a later one is dropped and the caller told so.
  if (notify_) return false;
  notify_ = std::move(notify);
  return true;
}

bool ReputationManagedNotifier::notify() {
  std::function<void()> notify;
  {
    const std::lock_guard lock(mutex_);
    // A call made before a callback is registered does not use up the one notice.
    if (notified_ || !notify_) return false;
    notified_ = true;
    notify = notify_;
  }
  // Called through a copy with the lock released, so the callback may use this notifier again
  // without deadlock.
  notify();
  return true;
}

bool notify_reputation_managed(ProjectionHost& host) {
  return project_windows_reputation_managed(host, kMainLabel, kReputationManagedEvent, true);
}

void start_reputation_preference(const ReputationStart& start, std::function<void()> notify_managed,
                                 std::shared_ptr<app::AppStorePort> store) {
  if (start.notifier.register_once(std::move(notify_managed))) {
    // The hook goes in before the engine is given the preference below. It holds the notifier by
    // reference, so the notifier must live as long as the engine can call it.
    start.engine.set_managed_hook([&notifier = start.notifier] { notifier.notify(); });
  }
  const auto filled =
      start.cell.fill([&] { return read_reputation_preference(std::move(store), start.clock); });
  // A repeated start ends here, and the engine is not given the preference a second time.
  if (!filled) return;
  if (*filled == ReputationReading::Unavailable) start.standard_error(engine::kReputationUnavailableText);
  // Only a clear Off turns the requirement off: an Unavailable reading is reported and then
  // treated like On.
  const bool required = *filled != ReputationReading::Off;
  if (!engine::reputation_preference_at_launch(required, start.engine)) {
    start.standard_error(engine::kReputationAlreadyInitializedText);
  }
}

std::string reputation_managed_answer(std::optional<ReputationReading> launch, bool engine_recorded, bool managed) {
  // Without a known launch reading the answer is "null", whatever the flags say. With On, "true"
  // needs both flags: recorded but not managed gives "false".
  if (!launch || *launch == ReputationReading::Unavailable) return "null";
  if (!engine_recorded) return "false";
  return managed ? "true" : "false";
}

}  // namespace nomvel::desktop
