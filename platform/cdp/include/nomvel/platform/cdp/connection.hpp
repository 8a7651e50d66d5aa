#pragma once
// One DevTools-protocol connection to a browser over its pipe, with the sessions multiplexed on it. A reader thread
// cuts the browser's stream into messages and posts each to the UI loop; a writer thread takes our commands, so the
// UI thread never blocks on a full pipe. On the loop, a reply goes to the completion of the command with its id (the
// session that sent it), an event to the handler of its session; anything for an unknown command or session is
// dropped and counted. When the connection ends, every command still waiting is answered once, as failed.
//
// A page decides much of what comes down the pipe, and how fast. The reader holds at most kMaxUndeliveredFrames
// messages (kMaxUndeliveredBytes) posted and not yet taken by the loop; at that bound it stops reading, and the
// browser waits to write. Events a session's handler never reads are dropped on the reader's thread (see
// `filter_events`). A message too long for the pipe's bound, or one that cannot be read, is dropped and counted, and
// only the command it answers fails.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "nomvel/platform/file_system.hpp"
#include "nomvel/platform/ui_loop.hpp"

namespace nomvel::platform::cdp {

struct Reply {
  bool ok = false;
  std::string result;  // the result's JSON text when ok
  std::int64_t error_code = 0;
  std::string error_message;  // the protocol's message, or why the connection ended
};

enum class EndReason : std::uint8_t {
  closed,   // we closed the connection
  hung_up,  // the browser closed its end (it exited, or is exiting)
  broken,   // the stream could not be read as the protocol's messages
};

// The code a command answered by the end of its connection carries.
inline constexpr std::int64_t kConnectionEndedCode = -32'000;
// The code a command carries whose answer was dropped: too long, or not readable as the protocol's message.
inline constexpr std::int64_t kAnswerDroppedCode = -32'001;

// What one connection's reader may have posted to the loop and not yet seen taken. The bytes bound the time a timer
// or the person's input waits behind a page's flood of long messages (each costs the loop its reading); a message
// longer than that is still taken, alone.
inline constexpr std::size_t kMaxUndeliveredFrames = 256;
inline constexpr std::size_t kMaxUndeliveredBytes = 2 * 1024 * 1024;

// The events of a session its handler reads: every one but those named, or only those named.
struct EventFilter {
  enum class Kind : std::uint8_t { all_but, only };
  Kind kind = Kind::all_but;
  std::set<std::string, std::less<>> methods;
  bool passes(std::string_view method) const { return methods.contains(method) == (kind == Kind::only); }
};

using Completion = std::move_only_function<void(Reply)>;
using EventHandler = std::function<void(std::string_view method, std::string_view params)>;
using EndHandler = std::move_only_function<void(EndReason, std::string_view why)>;

class Connection {
 public:
  // Takes the pipe's ends: `to_browser` is what the browser reads as fd 3, `from_browser` what it writes as fd 4.
  static std::expected<std::unique_ptr<Connection>, std::string> open(UiLoop& loop, File to_browser,
                                                                     File from_browser);
  // Loop thread. Ends the connection (pending commands are answered as closed) and joins its threads.
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Loop thread. Sends `method` with `params` (a JSON object's text; empty for none) on `session` ("" is the
  // browser's own). The completion runs once, on the loop, never inside this call; answers the command's id.
  std::uint64_t send(std::string_view session, std::string_view method, std::string_view params, Completion completion);
  // As `send`, for parameters that carry a secret (a password): the message is wiped once it was written, or when the
  // connection ends before it was. The caller wipes its own `params`.
  std::uint64_t send_secret(std::string_view session, std::string_view method, std::string_view params,
                            Completion completion);
  // Loop thread. Events of `session` go to `handler` (replacing an earlier one).
  void subscribe(std::string session, EventHandler handler);
  // Loop thread. From now on, events of `session` the filter does not pass are dropped as the reader reads them,
  // before they reach the loop (replacing an earlier filter); until `unsubscribe`.
  void filter_events(std::string session, EventFilter filter);
  void unsubscribe(std::string_view session);
  // Loop thread. Called once when the connection ends, after the pending commands were answered.
  void on_end(EndHandler handler);
  // Closes our writing end, after what was queued: the browser sees the end of its input and exits.
  void close_write();

  bool ended() const;
  std::size_t pending() const;
  // Events nobody read: for no handler, or not passed by their session's filter.
  std::size_t dropped_events() const;
  std::size_t dropped_replies() const;
  // Messages dropped whole: too long, or not readable.
  std::size_t dropped_messages() const;

  struct State;

 private:
  explicit Connection(std::shared_ptr<State> state);
  std::uint64_t queue(std::string_view session, std::string_view method, std::string_view params, Completion completion,
                      bool secret);
  std::shared_ptr<State> state_;
};

}  // namespace nomvel::platform::cdp
