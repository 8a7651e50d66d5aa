#pragma once
// The front-end's data surfaces (history, zoom, browsing data, time, bookmarks, downloads) each reach the shell
// through one call command: the call record is checked, handed to the shell with a reply handle and the profile the
// front-end believes is focused, and the shell's response record is the answer. Every failure on the way is the
// response record's "error" variant, so the front-end reads one shape whatever happened.
//
// Each command owns a process-wide gate: a permit rides inside the reply handle, so the gate counts the calls the
// shell has not finished (dropping the handle frees it), not the invokes that still wait.
//
// Only the command files and their tests include this header: it brings in Asio's coroutine support.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "nomvel/desktop/command_future.hpp"

namespace nomvel::desktop {

// A fixed number of permits, taken without waiting by a compare-and-swap loop, shared by every window.
class CallGate {
 public:
  class Permit {
   public:
    explicit Permit(CallGate& gate) : gate_(&gate) {}
    Permit(Permit&& other) noexcept : gate_(std::exchange(other.gate_, nullptr)) {}
    Permit& operator=(Permit&&) = delete;
    Permit(const Permit&) = delete;
    ~Permit() {
      if (gate_ != nullptr) gate_->taken_.fetch_sub(1, std::memory_order_acq_rel);
    }

   private:
    CallGate* gate_;
  };

  explicit CallGate(std::uint32_t permits) : permits_(permits) {}
  // A permit when one is free.
  std::optional<Permit> try_take();
  std::uint32_t permits() const { return permits_; }
  std::uint32_t taken() const { return taken_.load(std::memory_order_acquire); }

 private:
  const std::uint32_t permits_;
  std::atomic<std::uint32_t> taken_{0};
};

// The gate of a call command; null for any other name.
CallGate* data_call_gate(std::string_view command);

// A call ready for the shell: the message holds the call, the reply handle (with the permit) and the profile.
struct PreparedDataCall {
  app::ShellActorHandle shell;
  app::ShellMessage message;
  base::ReplyReceiver<std::string> reply;  // the response record's JSON text
  std::chrono::seconds limit;
  CommandAnswer unavailable;  // what a refused send, a dropped handle or the deadline answer
};
// Everything before the send: arguments, caller, shutdown, the call's check, the profile, the shell and the permit.
// A call that ends there has its answer instead.
std::expected<PreparedDataCall, CommandAnswer> prepare_data_call(const CommandCall& call, platform::Clock& clock);

// The whole body of a call command; the timer type is a parameter for the tests' manual clock.
template <class Timer = asio::steady_timer>
asio::awaitable<CommandAnswer> run_data_call(const CommandCall& call, platform::Clock& clock = platform::real_clock()) {
  auto prepared = prepare_data_call(call, clock);
  if (!prepared) co_return std::move(prepared).error();
  // A refused message is handed back and dropped here, and the permit with it.
  if (!app::send_to_shell_actor(prepared->shell, std::move(prepared->message))) co_return prepared->unavailable;
  auto reply = co_await app::wait_for_reply_within<std::string, Timer>(prepared->reply, prepared->limit);
  if (!reply) co_return prepared->unavailable;
  co_return answer_json(std::move(*reply));
}

// The body of a call command, or none.
AsyncCommandBody data_call_body(std::string_view name);

}  // namespace nomvel::desktop
