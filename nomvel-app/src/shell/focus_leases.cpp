#include "nomvel/app/shell/focus_leases.hpp"

#include <utility>

namespace nomvel::app {

namespace {

// Clears the mark and wakes a holder that waits on it.
void clear_lease_mark(LeaseMark& lease) {
  lease.held.store(0);
  lease.held.notify_all();
}

// The shared step of every release: the slot empties, the mark clears, and the reference goes.
void release_lease_slot(LeaseRef& slot) {
  LeaseRef lease = std::exchange(slot, nullptr);
  if (lease) clear_lease_mark(*lease);
}

}  // namespace

bool profile_keys_differ(const FollowedProfileKey& a, const FollowedProfileKey& b) {
  if (a.admitted && b.admitted) return a.profile != b.profile;
  return a.admitted || b.admitted;
}

void release_page_lease(ShellFocusHolder& holder) { release_lease_slot(holder.page_lease); }

void release_focus_leases(ShellFocusHolder& holder) {
  release_lease_slot(holder.profile_lease);
  release_page_lease(holder);
  if (holder.observer) holder.observer->focus_released();
}

void follow_focus(ShellFocusHolder& holder, const FollowedProfileKey& profile, const FollowedPageKey& page) {
  if (profile_keys_differ(holder.profile_key, profile)) {
    release_focus_leases(holder);
    holder.profile_key = profile;
  }
  if (!(holder.page_key == page)) {
    release_page_lease(holder);
    holder.page_key = page;
  }
}

void shut_down_focus_leases(ShellFocusHolder& holder, std::span<const LeaseRef> table_leases) {
  for (const LeaseRef& lease : table_leases) {
    if (lease) clear_lease_mark(*lease);
  }
  release_focus_leases(holder);
  if (holder.observer) holder.observer->shell_stopped();
}

}  // namespace nomvel::app
