#pragma once
// The store reader: a worker thread, "nomvel-store-reader", that runs the shell's slow or large storage reads so that
// the shell never waits for storage. The shell adds a read job to one of the reader's lanes; the reader takes one job
// at a time in a fixed priority order (typed-text suggestions first, command work before icon work), runs it against
// its own reference to the store port and posts the result back into the shell's mailbox through a weak handle, so
// the reader never keeps the shell alive. Slots keep only the newest job of their kind, so a burst of typing or
// navigation costs one store read.
//
// At shutdown the lanes are drained (nothing added or taken any more, the running job awaited until a deadline) and
// then closed, which ends the reader.

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>

#include "nomvel/app/actor/message.hpp"
#include "nomvel/app/ports/app_store_port.hpp"
#include "nomvel/base/lock.hpp"
#include "nomvel/base/wake_word.hpp"
#include "nomvel/core/ids.hpp"
#include "nomvel/core/ulid.hpp"
#include "nomvel/platform/clock.hpp"

namespace nomvel::app {

struct ShellSharedState;

// What a read job is for, which decides its lane.
enum class StoreReadKind : std::uint8_t {
  search = 0,          // search slot: the newest waiting job replaces the one before
  item_icon = 1,       // keyed lane: one waiting job per item, at most 64 items
  icon_batch = 2,      // icon batch slot: the newest replaces
  site_icons = 3,      // site icon lane: fewer than 8 waiting
  history = 4,         // command lane (kinds 4 to 7, 9 and 10): fewer than 8 waiting
  bookmark = 5,
  resource = 6,
  export_data = 7,
  extension_data = 8,  // extension lane: at most 16 waiting
  time_report = 9,     // command lane
  import_data = 10,    // command lane
};

inline constexpr std::size_t kCommandLaneLimit = 8;
inline constexpr std::size_t kExtensionLaneLimit = 16;
inline constexpr std::size_t kSiteIconLaneLimit = 8;
inline constexpr std::size_t kItemIconKeyLimit = 64;

// What a change to stored data is about, for the profiles that subscribed to changes.
enum class StoreChangeKind : std::uint8_t {
  history = 0,    // forgetting and clearing history, an address recorded for an extension
  resources = 1,  // bookmarks, task lists and notes
};
// A profile's three change-subscription flags; the third is never tested here.
using StoreChangeFlags = std::array<bool, 3>;

struct StoreReadChange {
  core::ids::ProfileId profile;
  StoreChangeKind kind = StoreChangeKind::history;
  ShellMessage message;  // the change notification, posted only when the profile subscribed to its kind
};

// What a job gives: the message that carries its result to the shell (or nothing to post), and the change it made.
struct StoreReadOutput {
  StoreReadOutput(std::optional<ShellMessage> result = std::nullopt,  // NOLINT: a plain result converts
                  std::optional<StoreReadChange> change = std::nullopt)
      : result(std::move(result)), change(std::move(change)) {}
  std::optional<ShellMessage> result;
  std::optional<StoreReadChange> change;
};

// Runs against the store port.
using StoreReadJob = std::move_only_function<StoreReadOutput(AppStorePort&)>;

struct StoreReaderQueue {
  explicit StoreReaderQueue(platform::Clock& clock = platform::real_clock());
  ~StoreReaderQueue();

  struct Lanes {
    bool accepting = true;  // cleared by a drain: nothing is added or taken
    bool stopped = false;   // set by the close: the reader ends
    bool busy = false;      // the reader runs a job
    StoreReadJob search_slot;
    std::deque<StoreReadJob> command_lane;
    std::deque<StoreReadJob> extension_lane;
    StoreReadJob icon_batch_slot;
    std::deque<core::Ulid> item_icon_keys;
    std::map<core::Ulid, StoreReadJob> item_icon_jobs;
    std::deque<StoreReadJob> site_icon_lane;
    std::map<core::ids::ProfileId, StoreChangeFlags> subscriptions;
    // What the reader knows of each keyed item; kept across a drain, so a reader that resumes sees what it left.
    std::map<core::Ulid, std::uint8_t> key_states;
  };
  base::PoisonableLock<Lanes> lanes;
  base::WakeWord wake;  // the reader, and a drain waiting for the running job, wait here
};

// Adds a job to its kind's lane and wakes the reader; false (the job is dropped) when the lanes are closed, drained or
// the lane is full. `key` names the item of an item-icon job: a waiting job of the same key is replaced in place.
bool queue_store_read_job(StoreReaderQueue& queue, StoreReadKind kind, StoreReadJob job, core::Ulid key = {});
// Removes the waiting item-icon job of that key, and the key's state.
void cancel_item_icon_read(StoreReaderQueue& queue, core::Ulid key);
// Stops adding and taking, drops every waiting job, and waits until `deadline` for the running job; true when it
// finished (or none was running).
bool drain_store_read_lanes(StoreReaderQueue& queue, platform::Clock& clock, platform::Clock::time_point deadline);
// Closes the lanes for good: drops every waiting job and wakes the reader so that it ends.
void close_store_reader_queue(StoreReaderQueue& queue);

// The state byte of a keyed item, or kNoKeyState when none was recorded for it.
inline constexpr std::uint8_t kNoKeyState = 2;
std::uint8_t key_state(StoreReaderQueue& queue, core::Ulid key);
// Records a key's state; false (nothing recorded) for a new key once kKeyStateLimit keys have one. Cancelling a key's
// read forgets its state.
inline constexpr std::size_t kKeyStateLimit = 1'024;
bool set_key_state(StoreReaderQueue& queue, core::Ulid key, std::uint8_t state);

// Mirrors a profile's change subscriptions; all flags clear removes the profile.
void set_extension_data_subscription(StoreReaderQueue& queue, core::ids::ProfileId profile, StoreChangeFlags flags);
// The profile's flags, or nothing when it is not subscribed. A job may ask before its store call.
std::optional<StoreChangeFlags> profile_subscription_flags(StoreReaderQueue& queue, core::ids::ProfileId profile);

// Ends the running job's hold on the lanes: clears the busy mark and wakes every waiter, even when an earlier holder
// failed inside the lock (the mark is all this touches, and a drain must not wait on it forever).
void release_store_reader_lane(StoreReaderQueue& queue);

// The body of "nomvel-store-reader": runs the jobs one at a time until the lanes are closed.
void run_store_reader_thread(std::shared_ptr<AppStorePort> store, std::shared_ptr<StoreReaderQueue> queue,
                             std::weak_ptr<ShellSharedState> shell);

}  // namespace nomvel::app
