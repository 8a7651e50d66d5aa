#pragma once
// Profile-wide engine operations (a profile's site permissions) reach the profile only through a view of it. With no
// tab of the profile open, the host builds its warm spare for the profile and lends that: the spare is kept
// afterwards for the profile's next tab, and torn down once the profile has no view left and no operation still
// uses it. Each hand-out of a spare counts in the host's lease; the last user's letting go releases the lease from a
// timer tick on the host's queue, never inside the engine callback that let go. UI thread.

#include <memory>
#include <optional>

#include "nomvel/engine/site_permission_tasks.hpp"
#include "nomvel/engine/view_creation.hpp"

namespace nomvel::platform::webview2 {
class CookieManager;
class Environment;
}

namespace nomvel::engine {

// The engine profile behind a view of the profile: a tab of it, else its warm spare, else a spare built for it at
// "about:blank" (dropping a spare of another profile that nobody uses). The lent view holds the web view, and for a
// spare that the host leases, one use of the lease. None for a profile closed to new work or of another persistence
// class, while another profile's spare is in use, or when no view or engine profile can be had.
std::optional<SpareProfileAccess> prepare_spare_view(ViewTaskHost& host, const ViewKey& profile);

// A lease user of the profile is done: a lease nobody uses any more is dropped, then the profile's spare is retired
// unless something still needs it.
void release_spare_lease(ViewTaskHost& host, const ViewKey& profile);

// Retires the profile's spare when the profile has no view and no one uses the host's lease of it.
void retire_profile_spare_view(ViewTaskHost& host, const ViewKey& profile);

// The shell's release of the spare: retired whatever profile it is of and whatever views that profile has, unless
// an operation still uses the host's lease of it.
void retire_warm_spare_view(ViewTaskHost& host);
// Stores the shell's spare-off byte; a byte that is not 0 retires the spare as `retire_warm_spare_view` does.
void set_spare_views_off(ViewTaskHost& host, std::uint8_t off);

// The cookie store an agent context copies the profile's cookies from: the first view of the profile, its spare
// last. The environment recorded for the profile's views (`recorded`, none when none is) and every one of them must
// still be `environment`, and each view must give its cookie store; one that is not, or a profile with neither view
// nor spare, gives none: cookies read through a view of another browser would be another profile's.
std::shared_ptr<platform::webview2::CookieManager> profile_cookie_store(
    const ViewTaskHost& host, const ViewKey& profile, const platform::webview2::Environment* recorded,
    const platform::webview2::Environment& environment);

}  // namespace nomvel::engine
