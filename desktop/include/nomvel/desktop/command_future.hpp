#pragma once
// The frame every asynchronous command's future follows: the dispatcher hands the whole invoke over unread; on a
// runtime worker the future reads the calling web view, then its body decodes the arguments in declared order,
// admits the caller, checks and works (awaiting the shell or the blocking pool without holding a worker), and hands
// back one answer, which the frame gives to the resolver. A body never answers itself, so every invoke is answered
// exactly once, whichever thread its future ends on.
//
// Only the command files and their tests include this header: it brings in Asio's coroutine support.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/steady_timer.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "nomvel/app/actor/handle.hpp"
#include "nomvel/app/actor/requests.hpp"
#include "nomvel/app/bridge/channel_wait.hpp"
#include "nomvel/desktop/command_dispatch.hpp"
#include "nomvel/desktop/startup.hpp"
#include "nomvel/json/json.hpp"

namespace nomvel::desktop {

// What a future answers: success with a JSON text, or failure with a JSON value (a text, or null).
struct CommandAnswer {
  bool success = true;
  std::string json;
  friend bool operator==(const CommandAnswer&, const CommandAnswer&) = default;
};
CommandAnswer answer_json(std::string json);
CommandAnswer answer_empty_value(const CommandEntry& command);
CommandAnswer failure_text(std::string_view text);
CommandAnswer failure_null();
// A value holding a real that has no JSON text fails with the checked write's text.
template <class T>
CommandAnswer answer_value(const T& value) {
  if constexpr (json::HoldsReals<T>) {
    auto text = json::write_checked(value);
    return text ? answer_json(std::move(*text)) : failure_text(text.error().message);
  } else {
    return answer_json(json::write(value));
  }
}
inline CommandAnswer answer_value(bool value) { return answer_json(value ? "true" : "false"); }
// A success-or-failure result: the value, or the failure's text; a failure that carries nothing rejects with null.
template <class T>
CommandAnswer answer_result(const std::expected<T, std::optional<std::string>>& result) {
  if (result) return answer_value(*result);
  return result.error() ? failure_text(*result.error()) : failure_null();
}

// A body: reads its arguments, admits its caller, works and hands back its answer. The call it is given lives in
// the future for as long as the body runs.
using AsyncCommandBody = asio::awaitable<CommandAnswer> (*)(const CommandCall& call);

// The declared argument at `index`, or the invalid-arguments failure that ends the future.
template <class T>
std::expected<T, CommandAnswer> future_argument(const CommandCall& call, std::size_t index) {
  const DeclaredArgument& argument = call.command.arguments.at(index);
  auto read = ipc::read_command_argument<T>(call.command.name, argument.key, call.body);
  if (!read) return std::unexpected(failure_text(read.error()));
  return std::move(*read);
}
template <class T>
std::expected<std::optional<T>, CommandAnswer> optional_future_argument(const CommandCall& call, std::size_t index) {
  const DeclaredArgument& argument = call.command.arguments.at(index);
  auto read = ipc::read_optional_command_argument<T>(call.command.name, argument.key, call.body);
  if (!read) return std::unexpected(failure_text(read.error()));
  return std::move(*read);
}
// Admission after every argument decoded; a refusal is logged within the budget, the body answers its own
// refusal value.
bool future_admits_caller(const CommandCall& call, InvokeCallerSet set);

// The future of one invoke: steps 2 to 7 of the frame around `body` (none: the caller and argument steps, then the
// command's empty value, for a command whose body is not built yet). A body that ends by an exception answers the
// failure that carries nothing.
asio::awaitable<void> run_command_future(std::shared_ptr<const AsyncCommandCall> call, AsyncCommandBody body);
// The body of a command, when built.
AsyncCommandBody command_future_body(std::string_view name);
// A spawner that starts each future on `executor`, detached: nothing keeps its task.
AsyncCommandSpawner executor_spawner(asio::any_io_executor executor);

// ---- Blocking jobs ----------------------------------------------------------------------------------------------

// A blocking job that did not complete (it ended by an exception); each command maps it to its own fallback.
struct BlockingJobFailed {
  friend bool operator==(const BlockingJobFailed&, const BlockingJobFailed&) = default;
};
template <class T>
using BlockingJobResult = std::expected<T, BlockingJobFailed>;

namespace command_future_detail {
// Runs `job` on `pool` and answers, back on the caller's executor, whether it returned rather than ending by an
// exception; the job is destroyed on the pool before that. One coroutine for every job: spawned per answer type,
// Asio's spawning machinery came to about 59 kB of code for each type in every batch that ran a job of it.
asio::awaitable<bool> job_completes_on_pool(std::move_only_function<void()> job, asio::thread_pool& pool);
}  // namespace command_future_detail

// Runs `job` on the blocking pool and resumes the body on its own executor once the job has finished: the worker
// runs other futures meanwhile. The pool is a parameter for the tests.
template <class Job>
asio::awaitable<BlockingJobResult<std::invoke_result_t<Job&>>> run_blocking_job(
    Job job, asio::thread_pool& pool = process_blocking_pool()) {
  using T = std::invoke_result_t<Job&>;
  if constexpr (std::is_void_v<T>) {
    if (!co_await command_future_detail::job_completes_on_pool(std::move(job), pool))
      co_return std::unexpected(BlockingJobFailed{});
    co_return BlockingJobResult<T>();
  } else {
    // Written on the pool, read here once the job has finished.
    std::optional<T> value;
    if (!co_await command_future_detail::job_completes_on_pool(
            [&value, job = std::move(job)]() mutable { value.emplace(job()); }, pool))
      co_return std::unexpected(BlockingJobFailed{});
    co_return BlockingJobResult<T>(std::move(*value));
  }
}

// ---- Shutdown ---------------------------------------------------------------------------------------------------

// Raised once shutdown has begun, never lowered.
bool commands_closed(const platform::host::InvokeContext& context);
// The commands that answer their refusal value, sending nothing, once shutdown has begun.
bool refuses_when_commands_closed(std::string_view command);

// ---- Shell requests ---------------------------------------------------------------------------------------------

// Why a shell request gave no reply; each command maps these to its own failure answer.
enum class ShellReplyEnd : std::uint8_t { Refused, TimedOut, Dropped };

inline constexpr std::chrono::seconds kLongDownloadCallLimit{86'400};
inline constexpr std::chrono::seconds kDownloadCallLimit{15};
// How long a command's body waits for the shell, counted from the mailbox's acceptance; none for a command that
// does not ask the shell. `download_call` waits 15 seconds except for its long kind (kLongDownloadCallLimit).
std::optional<std::chrono::seconds> shell_reply_limit(std::string_view command);

// Sends `message` with the reply object at `reply_at` through a clone of `shell` and awaits the reply within
// `limit`, on the runtime's timer (the timer type is a parameter for the tests' manual clock).
template <class T, class Timer = asio::steady_timer>
asio::awaitable<std::expected<T, ShellReplyEnd>> request_shell_reply(const app::ShellActorHandle& shell,
                                                                   app::ShellMessage message, std::size_t reply_at,
                                                                   std::chrono::seconds limit,
                                                                   platform::Clock& clock = platform::real_clock()) {
  auto ends = base::make_reply<T>(clock);
  base::ReplyReceiver<T> receiver = std::move(ends.receiver);
  message.attach(reply_at, app::ShellReply<T>{std::move(ends.sender)});
  const app::ShellActorHandle mailbox = shell;
  // A refused message is handed back and dropped here, with the reply sender inside it.
  if (!app::send_to_shell_actor(mailbox, std::move(message))) co_return std::unexpected(ShellReplyEnd::Refused);
  auto reply = co_await app::wait_for_reply_within<T, Timer>(receiver, limit);
  if (reply) co_return std::move(*reply);
  co_return std::unexpected(reply.error() == app::ChannelWaitEnd::TimedOut ? ShellReplyEnd::TimedOut
                                                                            : ShellReplyEnd::Dropped);
}

}  // namespace nomvel::desktop
