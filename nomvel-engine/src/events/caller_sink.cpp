/*
 * Lets one thread at a time deliver to the caller and keeps the registry that says which views and
 * profiles may still be heard. A delivery takes a SinkTurn, which holds other deliveries back
 * until it is released; closing the sink wakes the waiters and leaves them without a turn. The
 * functions that take a ViewRegistryState do no locking and expect the registry's mutex to be
 * held, while those that take a ViewRegistry lock it themselves. Holders of a view's live flag see
 * it drop when the view is removed or the registry closes.
 */
#include "nomvel/engine/caller_sink.hpp"

#include <algorithm>
#include <limits>
#include <string>
#include <utility>

#include "nomvel/base/thread.hpp"

namespace nomvel::engine {

namespace {

constexpr std::uint64_t kCounterMax = std::numeric_limits<std::uint64_t>::max();

thread_local std::uint64_t t_delivery_depth = 0;

// With the sink's mutex held.
void close_locked(CallerSink& sink) {
  sink.closed = true;
  sink.changed.notify_all();
}

// Sets `found` on success alone; it points into the registry's map, so it must not outlive the
// caller's hold on the registry or a removal of that view.
bool registered_live(const ViewRegistryState& registry, ViewKey view, const ViewRegistration*& found) {
  found = nullptr;
  if (registry.closed) return false;
  const auto it = registry.views.find(view);
  if (it == registry.views.end()) return false;
  if (!flag_reads_live(it->second.live_flag) || profile_refused(registry, it->second.profile_id)) {
    return false;
  }
  found = &it->second;
  return true;
}

}  // namespace

SharedCallerSink new_caller_sink() { return std::make_shared<CallerSink>(); }

SinkTurn& SinkTurn::operator=(SinkTurn&& other) noexcept {
  if (this != &other) {
    // The turn already held is given up first; overwriting it would leave its sink marked as
    // delivering and its waiters stuck.
    release();
    sink_ = std::move(other.sink_);
  }
  return *this;
}

void SinkTurn::release() {
  if (!sink_) return;
  {
    std::lock_guard lock(sink_->mutex);
    sink_->delivering = false;
    sink_->changed.notify_all();
  }
  // Dropped after the lock's scope has ended, since this may be the last reference and would
  // destroy the mutex while it is locked.
  sink_.reset();
}

std::uint64_t sink_delivery_depth() { return t_delivery_depth; }

bool raise_sink_delivery_depth() {
  if (t_delivery_depth == kCounterMax) return false;
  ++t_delivery_depth;
  return true;
}

bool lower_sink_delivery_depth() {
  if (t_delivery_depth == 0) return false;
  --t_delivery_depth;
  return true;
}

std::optional<SinkTurn> enter_sink_delivery(const SharedCallerSink& sink) {
  std::unique_lock lock(sink->mutex);
  if (t_delivery_depth != 0) {
    // The turn would wait for this thread's own delivery.
    close_locked(*sink);
    return std::nullopt;
  }
  if (sink->closed) return std::nullopt;
  if (sink->pending == kCounterMax) {
    close_locked(*sink);
    return std::nullopt;
  }
  ++sink->pending;
  // `pending` counts the threads waiting here, and the wait ends when no delivery and no reader is
  // left or the sink closes. The mutex is held from the wake to the setting of `delivering`, so
  // one of several woken threads wins and the rest wait again.
  sink->changed.wait(lock, [&] { return sink->closed || (!sink->delivering && sink->readers == 0); });
  if (sink->closed) {
    if (sink->pending != 0) --sink->pending;
    sink->changed.notify_all();
    return std::nullopt;
  }
  // This thread's own increment should still be counted; a zero means the count no longer holds,
  // so the sink is closed rather than letting it wrap.
  if (sink->pending == 0) {
    close_locked(*sink);
    return std::nullopt;
  }
  --sink->pending;
  sink->delivering = true;
  return SinkTurn(sink);
}

void release_sink_turn(SinkTurn turn) { turn.release(); }

SharedViewRegistry new_view_registry() { return std::make_shared<ViewRegistry>(); }

std::optional<ViewLiveFlag> register_view(ViewRegistryState& registry, ViewKey view, ViewKey profile) {
  // Removal frees a key for a new registration, but retirement does not: a key in `retired_views`
  // stays refused.
  if (registry.closed || profile_refused(registry, profile) || registry.views.contains(view) ||
      registry.retired_views.contains(view) || registry.views.size() >= kMaxRegisteredViews) {
    return std::nullopt;
  }
  auto flag = std::make_shared<std::atomic<bool>>(true);
  registry.views.emplace(view, ViewRegistration{std::nullopt, profile, flag, std::nullopt, ++registry.last_generation});
  return flag;
}

std::optional<ViewLiveFlag> register_sibling_view(ViewRegistry& registry, ViewKey existing,
                                                  const ViewLiveFlag& existing_flag, ViewKey view, ViewKey profile) {
  // One lock covers the check of the existing view and the new registration, so the existing view
  // cannot be removed in between.
  std::lock_guard lock(registry.mutex);
  const auto found = view_profile(registry.state, existing);
  if (!is_view_live(registry.state, existing, existing_flag) || !found || *found != profile) return std::nullopt;
  return register_view(registry.state, view, profile);
}

bool refuse_profile(ViewRegistryState& registry, ViewKey profile) {
  if (registry.refused_profiles.contains(profile)) return true;
  if (registry.refused_profiles.size() >= kMaxRefusedProfiles) return false;
  registry.refused_profiles.insert(profile);
  registry.erased_profiles.erase(profile);
  return true;
}

bool profile_refused(const ViewRegistryState& registry, ViewKey profile) {
  return registry.refused_profiles.contains(profile) || registry.erased_profiles.contains(profile);
}

void settle_proven_erasure(ViewRegistryState& registry, const std::shared_ptr<std::atomic<bool>>& running) {
  if (!running) return;
  const auto record = std::ranges::find(registry.erasures, running, [](const auto& entry) { return entry.second; });
  if (record == registry.erasures.end()) return;
  const ViewKey profile = record->first;
  registry.erasures.erase(record);
  // Moves the profile from refused to erased, which keeps it shut out by profile_refused but frees
  // its place under kMaxRefusedProfiles. A profile no longer refused loses its erasure record and
  // nothing else.
  if (registry.closed || registry.refused_profiles.erase(profile) == 0) return;
  registry.erased_profiles.insert(profile);
}

void remove_view(ViewRegistryState& registry, ViewKey view) {
  const auto it = registry.views.find(view);
  if (it == registry.views.end()) return;
  if (it->second.live_flag) it->second.live_flag->store(false, std::memory_order_release);
  registry.views.erase(it);
}

void remove_view_if_same(ViewRegistry& registry, ViewKey view, const ViewLiveFlag& flag) {
  std::lock_guard lock(registry.mutex);
  const auto it = registry.state.views.find(view);
  // The flag identifies the registration: a late removal from an earlier holder of the key finds
  // another flag and leaves the newer view alone.
  if (it == registry.state.views.end() || it->second.live_flag != flag) return;
  remove_view(registry.state, view);
}

void retire_view(ViewRegistryState& registry, ViewKey view) {
  remove_view(registry, view);
  registry.retired_views.insert(view);
}

bool is_view_live(const ViewRegistryState& registry, ViewKey view, const ViewLiveFlag& flag) {
  const ViewRegistration* found = nullptr;
  return flag_reads_live(flag) && registered_live(registry, view, found) && found->live_flag == flag;
}

std::optional<ViewLiveFlag> live_view_flag(const ViewRegistryState& registry, ViewKey view) {
  const ViewRegistration* found = nullptr;
  if (!registered_live(registry, view, found)) return std::nullopt;
  return found->live_flag;
}

std::optional<ViewKey> view_profile(const ViewRegistryState& registry, ViewKey view) {
  const ViewRegistration* found = nullptr;
  if (!registered_live(registry, view, found)) return std::nullopt;
  return found->profile_id;
}

std::optional<std::uint64_t> view_generation(const ViewRegistryState& registry, ViewKey view) {
  const ViewRegistration* found = nullptr;
  if (!registered_live(registry, view, found)) return std::nullopt;
  return found->generation;
}

bool all_views_live(const ViewRegistryState& registry, std::span<const ViewKey> views) {
  if (views.size() > kMaxRegisteredViews) return false;
  return std::ranges::all_of(views, [&](ViewKey view) {
    const ViewRegistration* found = nullptr;
    return registered_live(registry, view, found);
  });
}

bool view_discard_matches(const ViewRegistryState& registry, ViewKey view, const ViewLiveFlag& flag,
                          std::uint64_t token) {
  if (!is_view_live(registry, view, flag)) return false;
  // The entry exists, as is_view_live has just found it. An empty `pending_discard` equals no
  // token, so without a pending discard this is false.
  return registry.views.at(view).pending_discard == token;
}

bool profile_may_hear(const ViewRegistryState& registry, ViewKey profile) {
  return !registry.closed && !profile_refused(registry, profile);
}

void close_view_registry(ViewRegistryState& registry) {
  registry.closed = true;
  registry.refused_profiles.clear();
  registry.erased_profiles.clear();
  // Every clone the engine holds reads false before the registrations go.
  for (auto& [view, registration] : registry.views) {
    if (registration.live_flag) registration.live_flag->store(false, std::memory_order_release);
  }
  registry.views.clear();
  registry.retired_views.clear();
}

void close_caller_sink(CallerSink& sink, ViewRegistry& registry) {
  {
    std::lock_guard lock(sink.mutex);
    close_locked(sink);
  }
  // Taken after the sink's lock is let go. fail_caller_sink nests them the other way round,
  // releasing its turn under the registry's mutex, so nesting here could deadlock.
  std::lock_guard lock(registry.mutex);
  close_view_registry(registry.state);
}

void fail_caller_sink(const SharedCallerSink& sink, ViewRegistry& registry, const EngineFailureCallback& failure,
                      std::string_view text) {
  if (auto turn = enter_sink_delivery(sink)) {
    std::lock_guard lock(registry.mutex);
    close_view_registry(registry.state);
    turn->release();
  } else {
    close_caller_sink(*sink, registry);
  }
  // Called with no lock and no turn held, so the callback may take either mutex itself.
  if (failure) failure(text);
}

bool deliver_erasure_outcome_off_thread(ErasureOutcomeCallback callback, std::uint8_t outcome) {
  auto thread = base::Thread::start(std::string(kErasureCallerThreadName),
                                    [callback = std::move(callback), outcome]() mutable { callback(outcome); });
  // The handle is dropped at once: the thread runs on by itself and ends after the hand-over.
  return thread.has_value();
}

}  // namespace nomvel::engine
