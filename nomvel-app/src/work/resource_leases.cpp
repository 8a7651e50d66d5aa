/*
 * Ends a resource lease exactly once per guard and wakes those waiting on the resource. The
 * guard's destructor runs the same release path as a direct call, and both pointers are emptied
 * there, so a second call finds nothing to do.
 */
#include "nomvel/app/work/resource_leases.hpp"

#include <utility>

namespace nomvel::app {

bool signal_resource_change(WorkResourceRecord& resource) {
  resource.change.wake();
  return true;
}

std::optional<WorkResourceFlags> resource_flags(WorkResourceRecord& resource) {
  auto flags = resource.flags.with([](WorkResourceFlags& current) { return current; });
  if (!flags) return std::nullopt;
  return *flags;
}

bool release_resource_lease(ResourceLeaseState& holder) {
  if (!holder.resource) return false;
  // `with` leaves a poisoned lock poisoned: the mark must outlive this release for the holders after it.
  const auto written = holder.resource->flags.with([&](WorkResourceFlags& flags) {
    // A retired resource is left untouched: the lease's `closed` stays as it was and no wake is
    // sent.
    if (flags.retired) return false;
    flags.released = true;
    holder.closed.store(true);
    return true;
  });
  if (written) return *written;
  holder.closed.store(true);
  return true;
}

ResourceLeaseGuard::ResourceLeaseGuard(ResourceLeasePayload payload, std::shared_ptr<ResourceLeaseState> state)
    : payload_(std::make_unique<ResourceLeasePayload>(std::move(payload))), state_(std::move(state)) {}

ResourceLeaseGuard::~ResourceLeaseGuard() { release_resource_lease_guard(*this); }

void release_resource_lease_guard(ResourceLeaseGuard& guard) {
  if (guard.state_ && release_resource_lease(*guard.state_)) {
    // Must run before `state_` is reset, because the resource is reached through it.
    static_cast<void>(signal_resource_change(*guard.state_->resource));
  }
  guard.state_.reset();
  guard.payload_.reset();
}

}  // namespace nomvel::app
