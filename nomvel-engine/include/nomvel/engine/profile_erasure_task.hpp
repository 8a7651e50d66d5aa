#pragma once
// The engine host's side of a profile erasure: the profile's tab views (and a warm spare or hidden browsing-data
// view made for it) are retired, its captured browser environment is let go, and its data folders under the host's
// two data roots are removed. The erasure hears its outcome exactly once: 0 when every folder is gone, 1 when one
// could not be removed.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/engine/engine_port.hpp"

namespace nomvel::platform {
class FileSystem;
}

namespace nomvel::engine {

class EngineHost;

inline constexpr std::uint8_t kErasureOutcomeErased = 0;
// At most this many profiles are being erased at once, and as many requests wait for their erasures.
inline constexpr std::size_t kErasureCapacity = 64;
inline constexpr std::string_view kCertificateDecisionsKeptLine =
    "security: WebView2 kept remembered certificate decisions";
inline constexpr std::string_view kNoProfileClearInterfacePrefix =
    "privacy: cannot access WebView2 profile clear API: ";
inline constexpr std::string_view kProfileClearNotStartedLine =
    "privacy: WebView2 profile clear could not start; UDF deletion remains armed";
// How the erasure worker tries a profile folder that did not go: 40 tries, 50 ms apart.
inline constexpr int kFolderRemovalAttempts = 40;
inline constexpr std::chrono::milliseconds kFolderRemovalPause{50};

// Removes the profile's folder and its browser's home under every root (true for none). A root that is not the
// folder the host started with, or an entry in the folder's place that is no real directory (a link, a file), fails
// that root and nothing is removed there; a tree goes with the links inside it removed as links, never followed. A
// folder still there after its removal is tried again after `pause` until `attempts` tries are spent.
bool remove_profile_folders(platform::FileSystem& fs, const std::vector<std::string>& roots, const ViewKey& profile,
                            int attempts, const std::function<void()>& pause);

// UI thread, inside the host's borrow. The profile's remembered certificate exceptions are forgotten first and its
// view is asked to forget the certificate decisions the browser remembered (a failure writes
// `kCertificateDecisionsKeptLine` and goes on). While the download manager has not released the profile, its
// downloads are retired and the erasure runs again once they have settled. A request that has its outcome already
// does nothing; a second request while the profile's erasure is pending, or one beyond the 64 erasures at once, is
// answered 1. A profile whose records disagree, or that is quarantined, refused, waited for or holds a teardown debt
// (or a host that is torn down), has its views retired and its data kept: the request is answered 1, since nothing
// proves its browser is gone. A folder is removed only when its data root is still the one the host started
// with and the entry under the root is a real directory (a link or a file there is left alone and fails the
// erasure); a profile without a folder has nothing on disk to remove.
// A profile whose browser still runs, for an erasure that has a main loop, is erased in steps: its data is cleared
// through one of its views (a failed clear is written and the erasure goes on), then, as a class-6 host task, its
// views and environment go, which ends the browser (one that outlives them is ended through the handle held since
// the start), and the erasure worker removes the folders once that handle proves the browser gone. The worker's
// answer comes back through the main loop to the host. Any other erasure is carried out at once.
void erase_profile_on_host(EngineHost& host, const ViewKey& profile, const SharedProfileErasure& erasure);

}  // namespace nomvel::engine
