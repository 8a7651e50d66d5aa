#pragma once
// The leases that a Work run holds on what the person is looking at, kept by the shell as it follows the focus: one
// on the focused profile, one on the focused page. The shell gives them up when the focus moves away and when it
// stops; a Work task that holds the same lease sees the held mark cleared.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "nomvel/core/ids.hpp"

namespace nomvel::app {

// Shared by every holder of one lease; the held mark is 1 while a holder keeps the lease. Clearing it wakes holders
// that wait on it.
struct LeaseMark {
  std::atomic<std::uint8_t> held{1};
};
using LeaseRef = std::shared_ptr<LeaseMark>;

// What the Work side is told about the shell's focus.
class WorkResourceObserver {
 public:
  virtual ~WorkResourceObserver() = default;
  virtual void focus_released() = 0;
  virtual void shell_stopped() = 0;
};

struct FollowedProfileKey {
  bool admitted = false;  // the shell's tests admit the profile; an excluded profile never is
  core::ids::ProfileId profile;
};
// Two keys differ when both are admitted with other profiles, or when exactly one is admitted.
bool profile_keys_differ(const FollowedProfileKey& a, const FollowedProfileKey& b);

struct FollowedPageKey {
  std::optional<core::ids::ItemId> item;
  std::optional<std::string> address;  // present only for a loaded page of the followed profile
  friend bool operator==(const FollowedPageKey&, const FollowedPageKey&) = default;
};

// The first fields of the shell's state.
struct ShellFocusHolder {
  FollowedProfileKey profile_key;
  FollowedPageKey page_key;
  std::shared_ptr<WorkResourceObserver> observer;
  LeaseRef profile_lease;
  LeaseRef page_lease;
};

// Empties the page lease slot and clears its held mark; nobody is told.
void release_page_lease(ShellFocusHolder& holder);
// Empties both slots (profile first) and tells an attached observer that the focus was released, even when both
// slots were already empty. The observer stays attached.
void release_focus_leases(ShellFocusHolder& holder);
// After a focus change: a changed profile releases both leases and tells the observer; a changed page releases the
// page lease. The new keys are stored.
void follow_focus(ShellFocusHolder& holder, const FollowedProfileKey& profile, const FollowedPageKey& page);
// At shutdown: clears the held mark of every lease in the shell's lease tables, releases the focus leases and tells
// the observer that the shell stopped.
void shut_down_focus_leases(ShellFocusHolder& holder, std::span<const LeaseRef> table_leases);

}  // namespace nomvel::app
