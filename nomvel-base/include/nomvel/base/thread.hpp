#pragma once
// Named threads with a done signal, so that a thread can be joined by a deadline. Every worker of the program is
// started here: its full name ("nomvel-store-reader") is what our own log lines show, while the operating system
// keeps at most 15 bytes of it.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "nomvel/platform/clock.hpp"

namespace nomvel::base {

using platform::Clock;

// Why a thread could not be started: the system's error number and its text ("Resource temporarily unavailable").
struct ThreadStartError {
  int code = 0;
  std::string text;
};

// How a thread is started: a stack of `stack_bytes` (the system's default stack when 0).
struct ThreadOptions {
  std::size_t stack_bytes = 0;
};

enum class JoinError : std::uint8_t {
  NotProven,  // the deadline passed before the thread signalled that its body returned; it is left running
  Panicked,   // the thread was joined, but its body ended by an exception (which was dropped)
};

namespace thread_detail {
struct Done;
}

class Thread {
 public:
  using Body = std::move_only_function<void()>;

  // Starts `body` on a new thread named `name`, whose timed joins wait on `clock`. The body's own state is destroyed
  // on the thread before the done signal, so a joiner never races with it. A failed start answers the system's error
  // and never throws; the body is then destroyed unrun.
  static std::expected<Thread, ThreadStartError> start(std::string name, Body body,
                                                       Clock& clock = platform::real_clock());
  // The same with a stack of the asked size; a size the system refuses answers its error.
  static std::expected<Thread, ThreadStartError> start(std::string name, Body body, ThreadOptions options,
                                                       Clock& clock = platform::real_clock());

  // An empty handle: joining it is proven at once.
  Thread() = default;
  Thread(Thread&&) noexcept;
  Thread& operator=(Thread&&) noexcept;
  // A thread still running is left running (detached): the owner decided not to wait for it any longer. One that has
  // signalled its end is joined.
  ~Thread();

  const std::string& name() const { return name_; }
  // Whether it holds a thread that was not joined yet (false for an empty handle).
  bool joinable() const { return handle_.has_value(); }
  // Whether the body has returned.
  bool ended() const;

  // Waits for the done signal until `deadline`, then joins. An empty handle and a thread that already ended answer
  // at once; after a join the handle is empty. NotProven leaves the thread running and the handle as it was.
  std::expected<void, JoinError> join_until(Clock::time_point deadline);

 private:
  std::string name_;
  std::shared_ptr<thread_detail::Done> done_;
  std::optional<unsigned long> handle_;  // the pthread_t of a thread not yet joined or detached
  Clock* clock_ = nullptr;
};

// The full name the calling thread was started under; empty for a thread not started by Thread::start.
const std::string& current_thread_name();

}  // namespace nomvel::base
