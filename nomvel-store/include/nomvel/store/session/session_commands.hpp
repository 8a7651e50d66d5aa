#pragma once
// The storage actor's two session commands over the hub: loading the session to restore, and setting an
// unrestorable session aside so the browser can start afresh without losing it.

#include <optional>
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

// What setting an unrestorable session aside answers: the session load that follows, and the file that keeps the
// unrestorable data (none when there was none to keep).
struct SetAsideAnswer {
  SessionLoadAnswer answer;
  std::optional<std::string> path;
};

// The session that replaces an unrestorable one: the registered profiles in ascending identifier order, each named
// and kinded as the unrestorable data describes it (an object whose "profiles" array holds objects with a canonical
// "id", a "name" of 1 to 1,024 bytes once trimmed and a text "kind", "default" or "Default" for the default kind),
// else "Profile" of the named kind. Only the first profile described as default keeps that kind; with none, the
// first profile becomes the default one, renamed "Personal" when it is still "Profile". Nothing else is kept.
core::BoundedSessionState replacement_session(const ProfileRegistry& registered, std::optional<std::string_view> data);

// Keeps the unrestorable bytes (the recovery row's, else the snapshot's) in "recovered-session-<seconds>.json" of the
// data folder ("-1", "-2" … added while the name is taken), written under the name with ".partial" added, synced and
// renamed into place; then saves the replacement session, deletes the recovery row and answers a session load. A
// session newer than this program is refused: a newer program must handle it. A failure is logged as "store:
// setting the unrestorable session aside failed: " and leaves the store in session recovery.
StoreResult<SetAsideAnswer> resolve_session_recovery(StoreHubState& hub,
                                                     platform::FileSystem& files = platform::real_file_system());

// The request operations of the two commands, served on the storage actor's thread; each waits at most 2 seconds. A
// hub that holds no open store answers "session store is unavailable", and a request that got no answer "session
// request got no answer". The load commits the pending session and writes the buffered visits first.
SessionLoadAnswer request_load_browser_session(StoreClient& client);
StoreResult<SetAsideAnswer> request_resolve_session_recovery(StoreClient& client);

}  // namespace nomvel::store
