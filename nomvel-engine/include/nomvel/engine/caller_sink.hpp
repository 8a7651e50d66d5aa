#pragma once
// The two records that keep the engine port (the shell's thread), the engine (the UI thread) and the events flowing
// back to the shell consistent. The `CallerSink` gives one party at a time an exclusive turn to change what the
// caller may still hear about, while event deliveries to the caller run shared and wait for that turn. The
// `ViewRegistry` is the caller's view of which views exist, which profile each belongs to, which profiles are
// tombstoned, which view ids are retired for good and which profile erasures run. Both are created once, empty and
// open, and close one way: after `fail_caller_sink` the caller never hears of any view again.
//
// Lock order: the sink's mutex is never held while the registry's is taken. A turn holder takes the registry's
// mutex while it holds the turn, and the router takes it while it counts as a reader; both release it before they
// call out to the caller.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "nomvel/core/ulid.hpp"
#include "nomvel/engine/hash_keys.hpp"
#include "nomvel/engine/view_key.hpp"

namespace nomvel::engine {

inline constexpr std::size_t kMaxRegisteredViews = 1'024;
inline constexpr std::size_t kMaxRefusedProfiles = 64;
inline constexpr std::size_t kMaxProfileErasures = 64;
inline constexpr std::string_view kErasureCallerThreadName = "nomvel-erasure-caller";

// Profiles and views travel as the same 128-bit keys.
constexpr ViewKey key_of(core::Ulid id) { return ViewKey{id.hi, id.lo}; }

// ---- Caller sink -------------------------------------------------------------------------------------------------

struct CallerSink {
  std::mutex mutex;
  std::condition_variable changed;  // every change that can unblock a waiter wakes all
  std::uint64_t readers = 0;        // event deliveries in progress
  std::uint64_t pending = 0;        // threads that asked for the turn and neither got nor gave it up
  bool delivering = false;          // the exclusive turn is held
  bool closed = false;              // final
};
using SharedCallerSink = std::shared_ptr<CallerSink>;
SharedCallerSink new_caller_sink();

// The exclusive turn: dropping it (or `release_sink_turn`) ends the turn and wakes every waiter.
class SinkTurn {
 public:
  explicit SinkTurn(SharedCallerSink sink) : sink_(std::move(sink)) {}
  SinkTurn(SinkTurn&& other) noexcept = default;
  SinkTurn& operator=(SinkTurn&& other) noexcept;
  SinkTurn(const SinkTurn&) = delete;
  SinkTurn& operator=(const SinkTurn&) = delete;
  ~SinkTurn() { release(); }
  void release();

 private:
  SharedCallerSink sink_;
};

// The calling thread's count of event deliveries in progress (the event router raises and lowers it).
std::uint64_t sink_delivery_depth();
// False, and nothing changed, when the count would overflow.
bool raise_sink_delivery_depth();
// Lowers the count (not below 0); false when it already was 0.
bool lower_sink_delivery_depth();

// Waits for every delivery in progress and every earlier turn. None when the sink is closed, when the calling thread
// is inside a delivery of its own (which closes the sink: it would wait for itself), or when `pending` overflows
// (which closes it too).
std::optional<SinkTurn> enter_sink_delivery(const SharedCallerSink& sink);
void release_sink_turn(SinkTurn turn);

// ---- View registry -----------------------------------------------------------------------------------------------

// True from registration until the registration is removed. The registry keeps one handle and the engine clones it
// onto every event the view emits, so that an event is matched to the exact registration it was emitted under.
using ViewLiveFlag = std::shared_ptr<std::atomic<bool>>;
inline bool flag_reads_live(const ViewLiveFlag& flag) { return flag && flag->load(std::memory_order_acquire); }

struct ViewRegistration {
  std::optional<std::uint64_t> pending_discard;  // the token of a tab discard in progress
  ViewKey profile_id;
  ViewLiveFlag live_flag;
  std::optional<std::uint64_t> final_check;  // the discard whose last safety check runs
  // The view instance this registration is, to the shell: every registration gets a number above all before it,
  // so that the reports of a view made again for the same item are told from those of the one it replaced.
  std::uint64_t generation = 0;
};

// Hashed with keys drawn per map, so that ids chosen outside cannot predict their buckets.
using ViewKeySet = std::unordered_set<ViewKey, ViewKeyHash>;
template <class V>
using ViewKeyMap = std::unordered_map<ViewKey, V, ViewKeyHash>;

// The registry's record; every operation below takes it with the registry's mutex held by the caller.
struct ViewRegistryState {
  ViewKeySet refused_profiles;  // erased or being erased, not yet proven gone; at most 64
  ViewKeySet erased_profiles;   // proven erased and refused for good; only grows, until the registry closes
  ViewKeyMap<ViewRegistration> views;  // at most 1,024
  ViewKeySet retired_views;            // only grows, until the registry closes
  ViewKeyMap<std::shared_ptr<std::atomic<bool>>> erasures;  // true while that profile's erasure runs; at most 64
  bool closed = false;           // final; every query then answers as for a dead view
  bool ready_announced = false;  // the engine's first ready event was forwarded
  std::uint64_t last_generation = 0;  // the generation of the newest registration; never reused
};

struct ViewRegistry {
  std::mutex mutex;
  ViewRegistryState state;
};
using SharedViewRegistry = std::shared_ptr<ViewRegistry>;
SharedViewRegistry new_view_registry();

// None, and nothing changed, when the registry is closed, the profile refused, the id registered or retired, or
// 1,024 views are registered; else a handle on the new registration's flag. The registration takes the next
// generation.
std::optional<ViewLiveFlag> register_view(ViewRegistryState& registry, ViewKey view, ViewKey profile);
// Locks the registry itself: registers `view` under `profile` when `existing` is live for `existing_flag` and
// belongs to that profile.
std::optional<ViewLiveFlag> register_sibling_view(ViewRegistry& registry, ViewKey existing,
                                                  const ViewLiveFlag& existing_flag, ViewKey view, ViewKey profile);
// Tombstones a profile; false, and nothing added, when 64 are already refused (the caller then closes the registry).
bool refuse_profile(ViewRegistryState& registry, ViewKey profile);
// Whether the profile is refused, while its erasure runs or for good once it was proven.
bool profile_refused(const ViewRegistryState& registry, ViewKey profile);
// A proven erasure: its record leaves `erasures` and its profile moves from the bounded refused set to the erased
// one, so that erasures over a long run neither close the registry nor keep their records; the id stays refused.
// Nothing changes unless `running` is the profile's current record.
void settle_proven_erasure(ViewRegistryState& registry, const std::shared_ptr<std::atomic<bool>>& running);
// Removes the registration, if any, clearing its flag.
void remove_view(ViewRegistryState& registry, ViewKey view);
// Locks the registry itself: removes the registration only when it holds this very flag.
void remove_view_if_same(ViewRegistry& registry, ViewKey view, const ViewLiveFlag& flag);
// Removes the registration and retires the id for good.
void retire_view(ViewRegistryState& registry, ViewKey view);

bool is_view_live(const ViewRegistryState& registry, ViewKey view, const ViewLiveFlag& flag);
std::optional<ViewLiveFlag> live_view_flag(const ViewRegistryState& registry, ViewKey view);
std::optional<ViewKey> view_profile(const ViewRegistryState& registry, ViewKey view);
// The generation of the view's registration, when it is registered.
std::optional<std::uint64_t> view_generation(const ViewRegistryState& registry, ViewKey view);
// False for more than 1,024 ids; true for an empty list, open or closed.
bool all_views_live(const ViewRegistryState& registry, std::span<const ViewKey> views);
bool view_discard_matches(const ViewRegistryState& registry, ViewKey view, const ViewLiveFlag& flag,
                          std::uint64_t token);
// The registry is open and the profile not refused.
bool profile_may_hear(const ViewRegistryState& registry, ViewKey profile);
// Closes for good: clears every live flag before dropping the registrations, empties the refused, erased and retired
// sets;
// the erasures stay.
void close_view_registry(ViewRegistryState& registry);

// ---- Terminal failure and deferral -------------------------------------------------------------------------------

// The desktop's terminal failure callback: one text naming the refused operation.
using EngineFailureCallback = std::function<void(std::string_view)>;

// Sets `closed`, wakes every waiter, then closes the registry.
void close_caller_sink(CallerSink& sink, ViewRegistry& registry);
// The terminal failure of an engine operation that could not be carried out: under the turn when it can be taken
// the registry is closed, else the whole sink is; then the callback gets the text, exactly once.
void fail_caller_sink(const SharedCallerSink& sink, ViewRegistry& registry, const EngineFailureCallback& failure,
                      std::string_view text);

// Hands a profile-erasure outcome to its caller on a detached thread named "nomvel-erasure-caller". When the thread
// cannot start the callback is dropped uncalled (false).
using ErasureOutcomeCallback = std::move_only_function<void(std::uint8_t outcome)>;
bool deliver_erasure_outcome_off_thread(ErasureOutcomeCallback callback, std::uint8_t outcome);

}  // namespace nomvel::engine
