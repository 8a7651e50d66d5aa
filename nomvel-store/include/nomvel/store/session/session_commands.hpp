#pragma once
// The storage actor's two session commands over the hub: loading the session to restore, and setting an
// unrestorable session aside so the browser can start afresh without losing it.

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "nomvel/core/session.hpp"
#include "nomvel/platform/file_system.hpp"
#include "nomvel/store/hub/hub_state.hpp"
#include "nomvel/store/session/blocker_settings.hpp"

namespace nomvel::store {

class StoreClient;

inline constexpr std::string_view kSessionStoreUnavailable = "session store is unavailable";
inline constexpr std::string_view kSessionRequestUnanswered = "session request got no answer";

struct SessionLoaded {
  core::BoundedSessionState session;
  std::vector<ProfileBlockerSetting> settings;
  std::vector<core::ids::ProfileId> degraded_profiles;  // ascending
};
struct NoSessionToRestore {
  friend bool operator==(const NoSessionToRestore&, const NoSessionToRestore&) = default;
};
// The load failed while the store is in session recovery.
struct SessionNeedsRecovery {
  std::string reason;
};
struct SessionLoadFailed {
  StoreError error;
};
using SessionLoadAnswer = std::variant<SessionLoaded, NoSessionToRestore, SessionNeedsRecovery, SessionLoadFailed>;

// Logs "store: session load failed: " with the failure of a load that fails outside session recovery.
SessionLoadAnswer load_browser_session(StoreHubState& hub);

// Keeps the unrestorable bytes (the recovery row's, else the snapshot's) in a new "recovered-session-….json" file of
// the data folder, written under a ".partial" name and moved into place, then saves `replacement`, deletes the
// recovery row and answers a session load. A session newer than this program is refused: a newer program must
// handle it. A failure is logged as "store: setting the unrestorable session aside failed: ".
StoreResult<SessionLoadAnswer> resolve_session_recovery(StoreHubState& hub,
                                                        const core::BoundedSessionState& replacement,
                                                        platform::FileSystem& files = platform::real_file_system());

// The request operations of the two commands, served on the storage actor's thread; each waits at most 2 seconds. A
// hub that holds no open store answers "session store is unavailable", and a request that got no answer "session
// request got no answer".
SessionLoadAnswer request_load_browser_session(StoreClient& client);
StoreResult<SessionLoadAnswer> request_resolve_session_recovery(StoreClient& client,
                                                                core::BoundedSessionState replacement);

}  // namespace nomvel::store
