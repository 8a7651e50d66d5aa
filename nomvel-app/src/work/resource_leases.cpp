#include "nomvel/app/work/resource_leases.hpp"

#include <utility>

namespace nomvel::app {

bool signal_resource_change(WorkResourceRecord& resource) {
  resource.change.wake();
  return true;
}

ResourceLeaseGuard::ResourceLeaseGuard(ResourceLeasePayload payload, std::shared_ptr<ResourceLeaseState> state)
    : payload_(std::make_unique<ResourceLeasePayload>(std::move(payload))), state_(std::move(state)) {}

ResourceLeaseGuard::~ResourceLeaseGuard() { release_resource_lease_guard(*this); }

void release_resource_lease_guard(ResourceLeaseGuard& guard) {
  if (guard.state_ && guard.state_->resource) {
    guard.state_->resource->released.store(1);
    static_cast<void>(signal_resource_change(*guard.state_->resource));
  }
  guard.state_.reset();
  guard.payload_.reset();
}

}  // namespace nomvel::app
