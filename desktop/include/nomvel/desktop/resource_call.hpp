#pragma once
// The command resource_call: the front-end's call to the profile's own resources (tasks, notes, objects, media).
// The command checks the call itself, records the calling page with the unsaved-changes guard, and sends it to the
// shell holding one of four process-wide permits; the permit travels with the message and comes back when the shell
// has handled it. Once its arguments are read the command always answers a resource reply; every refusal is its
// error, naming no profile.
//
// Only the command files and their tests include this header: it brings in Asio's coroutine support.

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string_view>

#include <asio/experimental/as_tuple.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "nomvel/core/resource_answers.hpp"
#include "nomvel/core/resources.hpp"
#include "nomvel/desktop/command_future.hpp"
#include "nomvel/desktop/data_call_commands.hpp"

namespace nomvel::desktop {

inline constexpr std::uint32_t kResourceCallPermits = 4;
inline constexpr std::chrono::seconds kResourceCallPermitWait{2};
// Counted from the moment the call passed its checks: the permit wait is part of it.
inline constexpr std::chrono::seconds kResourceCallReplyLimit{8};
inline constexpr std::size_t kResourceCallMaxJsonBytes = 524'288;
// Where the kind-19 message carries the permit; the shell only drops it with the message.
inline constexpr std::size_t kResourceCallPermitAt = 48;

// The reply of a call refused before the shell answered: no profile, the error kind.
core::resources::ResourceReply resource_call_refusal(core::resources::ResourceError error);

// The process-wide permits of resource calls in the shell.
CallGate& resource_call_gate();

// A call that passed its checks, waiting for a permit.
struct PreparedResourceCall {
  app::ShellActorHandle shell;
  core::resources::ResourceCall call;
  core::ids::ProfileId profile;
  platform::Clock::time_point deadline;  // for the shell's reply
};

// Everything before the permit: the caller (main, the panel, the browser windows), commands still open, the call's
// check and its JSON size, the guard's registration, the canonical profile and the shell. A call that ends there has
// its answer.
std::expected<PreparedResourceCall, CommandAnswer> prepare_resource_call(const CommandCall& call,
                                                                          platform::Clock& clock);

// The kind-19 message for the prepared call, with its reply and the permit.
app::ShellMessage resource_call_message(PreparedResourceCall prepared, app::ResourceCallReply reply,
                                        CallGate::Permit permit);

// A permit of `gate`, looked for every 10 ms until `until`; none when the time passed first.
template <class Timer = asio::steady_timer>
asio::awaitable<std::optional<CallGate::Permit>> wait_for_call_permit(CallGate& gate, platform::Clock& clock,
                                                                      platform::Clock::time_point until) {
  Timer sleep(co_await asio::this_coro::executor);
  for (;;) {
    if (auto permit = gate.try_take()) co_return std::move(permit);
    const auto now = clock.now();
    if (now >= until) co_return std::nullopt;
    sleep.expires_after(std::min<typename Timer::duration>(app::kChannelPollInterval, until - now));
    const auto [error] = co_await sleep.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    if (error) co_return std::nullopt;
  }
}

// The whole body; the timer type is a parameter for the tests' manual clock. A shell that takes no message answers
// "unavailable"; no reply before the deadline, or a reply handle dropped unanswered, is "outcome_unknown".
template <class Timer = asio::steady_timer>
asio::awaitable<CommandAnswer> run_resource_call(const CommandCall& call,
                                                 platform::Clock& clock = platform::real_clock()) {
  using core::resources::ResourceError;
  const auto refuse = [](ResourceError error) { return answer_value(resource_call_refusal(error)); };
  auto prepared = prepare_resource_call(call, clock);
  if (!prepared) co_return std::move(prepared).error();
  auto permit =
      co_await wait_for_call_permit<Timer>(resource_call_gate(), clock, clock.now() + kResourceCallPermitWait);
  if (!permit) co_return refuse(ResourceError::Capacity);

  app::ShellActorHandle shell = prepared->shell;
  const auto deadline = prepared->deadline;
  auto ends = base::make_reply<std::string>(clock);
  app::ResourceCallReply reply([sender = std::move(ends.sender)](core::resources::ResourceReply answer) mutable {
    sender.send(json::write(answer));
  });
  // A refused message is dropped here, and the permit with it.
  if (!app::try_send_to_shell_actor(shell,
                                    resource_call_message(std::move(*prepared), std::move(reply), std::move(*permit)))) {
    co_return refuse(ResourceError::Unavailable);
  }
  const auto now = clock.now();
  typename Timer::duration left{};
  if (deadline > now) left = std::chrono::duration_cast<typename Timer::duration>(deadline - now);
  auto answer = co_await app::wait_for_reply_within<std::string, Timer>(ends.receiver, left);
  if (!answer) co_return refuse(ResourceError::OutcomeUnknown);
  co_return answer_json(std::move(*answer));
}

asio::awaitable<CommandAnswer> resource_call_command_body(const CommandCall& call);

// The body of resource_call, or none for any other name.
AsyncCommandBody resource_call_body(std::string_view name);

}  // namespace nomvel::desktop
