#pragma once
// The login session's own state as two of the reasons the machine is not in use: a locked session keeps the
// session-locked reason set, and a session that is no longer the active one on its seat (another user switched in, or
// the console went away) keeps the console-disconnected reason set. The login manager announces both over the system
// bus; the watch keeps the reading of its announcements apart from the bus so that the reasons can be driven alone.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "nomvel/desktop/system_activity.hpp"

namespace nomvel::desktop {

// What the login manager says of our session: the lock signals and the two properties, read once at the start and
// again on each change.
enum class SessionSignal { Locked, Unlocked, LockedHint, Active };

class SessionStateSource {
 public:
  using Sink = std::function<void(SessionSignal signal, bool value)>;
  using Unavailable = std::function<void(const std::string& why)>;
  virtual ~SessionStateSource() = default;
  // Delivers to the sink, from any thread, until the source is destroyed; when there is no login manager to hear,
  // `unavailable` is called once instead and nothing is delivered.
  virtual void start(Sink sink, Unavailable unavailable) = 0;
};

// The login manager on the bus at `bus_address` (empty: the system bus), our session found from XDG_SESSION_ID or,
// without it, from our process id. Its replies are awaited on a thread of its own, each call bounded in time.
std::unique_ptr<SessionStateSource> logind_session_source(std::string bus_address = {});

class SessionLockWatch {
 public:
  SessionLockWatch(std::unique_ptr<SessionStateSource> source, SystemActivity& activity)
      : source_(std::move(source)), activity_(activity) {}
  ~SessionLockWatch() { source_.reset(); }
  // Without a login manager the reasons stay clear and one line says why.
  void start();

 private:
  std::unique_ptr<SessionStateSource> source_;
  SystemActivity& activity_;
};

// The reasons one signal leaves: Lock, Unlock and LockedHint move the locked reason, Active the disconnected one.
void apply_session_signal(SystemActivity& activity, SessionSignal signal, bool value);

}  // namespace nomvel::desktop
