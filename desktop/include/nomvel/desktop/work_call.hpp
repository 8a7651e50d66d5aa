#pragma once
// The command work_call: the person's durable Work calls (queries, authoring, runtime commands, environment calls) on
// their way to the Work store. The call is converted where the front-end's invocation is still known: the future keeps
// the invocation the typed-command builder made, so the request is stamped as the person's own here and nowhere
// else. It then travels through the shell's Work gate, which resolves and checks the profile, to the store, whose
// answer comes back to this command. Once its arguments are read the command always answers a Work envelope; every
// refusal is its error reply.
//
// Only the command files and their tests include this header: it brings in Asio's coroutine support.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "nomvel/core/ids.hpp"
#include "nomvel/core/work/store_gate.hpp"
#include "nomvel/desktop/command_future.hpp"
#include "nomvel/ipc/work.hpp"
#include "nomvel/store/hub/work_call.hpp"

namespace nomvel::desktop {

// A store refusing for its load is asked again after these pauses, doubling, while the pauses slept so far add up to
// at most this many whole seconds: 25, 50, 100, 200, then 400 ms each, giving up after 4,375 ms and 15 tries.
inline constexpr std::chrono::milliseconds kWorkCallFirstPause{25};
inline constexpr std::chrono::milliseconds kWorkCallLongestPause{400};
inline constexpr std::chrono::seconds kWorkCallRetryWholeSeconds{3};

// What the requester heard of one submission: the shell's or the store's refusal code, or the store's answer.
struct WorkCallHeard {
  std::optional<std::uint8_t> refused;
  std::optional<store::WorkCallAnswer> answer;
};

// A call ready for the shell: where it goes, for whom, and the person's request.
struct PreparedWorkCall {
  app::ShellActorHandle shell;
  core::ids::ProfileId profile;
  std::string expected_profile;  // the text the front-end sent, answered unchanged
  core::work::store::WorkStoreRequest request;
  // A request the native side makes on its own (a Work read) goes as the Work runtime's: the gate takes only the
  // person's own requests from the front-end's bridge.
  bool native = false;
  // The call's name in the submission's log lines ("query", "projection"…); a call without one logs nothing.
  std::string_view kind;
};

// A refusal or failure code of the gate or the store as the contract's failure; a code the contract has no failure
// for is "unavailable".
ipc::work::WorkFailureV1 work_failure_of_code(std::uint8_t code);
// The contract's reply to what was heard: the store's answer of the authoring path as its reply, its failure or a
// refusal as the error of that code; an answer only the native side acts on is "invalid".
ipc::work::WorkReplyV1 work_call_reply(WorkCallHeard heard);
// The Work envelope for the expected profile text.
CommandAnswer work_call_answer(std::string expected_profile, ipc::work::WorkReplyV1 reply);

// Everything before the first submission: the caller (main and the browser windows), commands still open, the
// canonical profile, the call's JSON size, the guard's registration, and the conversion of the call through the kept
// invocation. A call that ends there has its answer.
std::expected<PreparedWorkCall, CommandAnswer> prepare_work_call(const CommandCall& call);
// The same for a call built on the native side from the front-end's invoke (`work_edit_draft`): admitted again under
// "work_call", as if the front-end had sent it.
std::expected<PreparedWorkCall, CommandAnswer> prepare_work_call_record(const CommandCall& call, std::string expected,
                                                                        ipc::work::WorkCallV1 record);
// Posts one envelope through the shell's Work gate; the reply end hears its one outcome.
base::ReplyReceiver<WorkCallHeard> submit_work_call(const PreparedWorkCall& prepared, platform::Clock& clock);
// The call's name in log lines: "query", "author", "execute", or "environment:" and the request's kind.
std::string_view work_call_kind_name(const ipc::work::WorkCallV1& call);
// "work: phase=call call=<kind> refused=<code> waited_ms=<ms>", with " fault=<fault>" before the wait for an
// "invalid" refusal that names one.
std::string work_call_refused_line(std::string_view kind, ipc::work::WorkFailureV1 code,
                                   std::optional<std::string_view> fault, std::chrono::milliseconds waited);
// The submission's lines, to the Work diagnostic log, for a call that has a kind name: its refusal, or its
// acceptance after a wait.
void log_work_call_refused(const PreparedWorkCall& prepared, std::uint8_t code, std::chrono::milliseconds waited);
void log_work_call_waited(const PreparedWorkCall& prepared, std::chrono::milliseconds waited);

// The error of a call whose reply never came: the store may have applied a change, so a change is "outcome_unknown";
// a read is "unavailable".
ipc::work::WorkFailureV1 work_call_unanswered(const core::work::store::WorkStoreRequest& request);

// The kind name of the environment checkpoint call, as the call's fault line names it.
inline constexpr std::string_view kCheckpointCallKind = "environment:checkpoint";
// The first geometry fault of an environment checkpoint as its code text: "coordinate", "zoom", "placement_size",
// "placement_duplicate", "placement_revision", "area_size", "area_duplicate" or "too_many"; none for a sound
// geometry and for every other call, whatever it carries.
std::optional<std::string_view> checkpoint_geometry_fault(const ipc::work::WorkCallV1& call);

// Submits `prepared` and awaits its one outcome within `limit` per submission; a store refusing for its load is asked
// again after the pauses above. None when a submission's reply never came. The waited time is the sum of the
// pauses, not the clock's, so the lines name the same figure however late the timers ran.
template <class Timer = asio::steady_timer>
asio::awaitable<std::optional<WorkCallHeard>> submit_work_call_until_heard(const PreparedWorkCall& prepared,
                                                                         std::chrono::seconds limit,
                                                                         platform::Clock& clock) {
  std::chrono::milliseconds pause = kWorkCallFirstPause;
  std::chrono::milliseconds waited{0};
  for (;;) {
    auto receiver = submit_work_call(prepared, clock);
    auto heard = co_await app::wait_for_reply_within<WorkCallHeard, Timer>(receiver, limit);
    if (!heard) co_return std::nullopt;
    if (!heard->refused) {
      if (waited.count() != 0) log_work_call_waited(prepared, waited);
      co_return std::move(*heard);
    }
    const bool busy = work_failure_of_code(*heard->refused) == ipc::work::WorkFailureV1::Capacity;
    if (!busy || std::chrono::duration_cast<std::chrono::seconds>(waited) > kWorkCallRetryWholeSeconds) {
      log_work_call_refused(prepared, *heard->refused, waited);
      co_return std::move(*heard);
    }
    Timer wait(co_await asio::this_coro::executor, pause);
    co_await wait.async_wait(asio::use_awaitable);
    waited += pause;
    pause = std::min(pause * 2, kWorkCallLongestPause);
  }
}

// Submits a prepared call and answers its Work envelope.
template <class Timer = asio::steady_timer>
asio::awaitable<CommandAnswer> answer_work_call(std::expected<PreparedWorkCall, CommandAnswer> prepared,
                                                platform::Clock& clock) {
  if (!prepared) co_return std::move(prepared).error();
  auto heard = co_await submit_work_call_until_heard<Timer>(*prepared, *shell_reply_limit("work_call"), clock);
  if (!heard) {
    co_return work_call_answer(prepared->expected_profile,
                               ipc::work::work_reply::Error{work_call_unanswered(prepared->request)});
  }
  co_return work_call_answer(prepared->expected_profile, work_call_reply(std::move(*heard)));
}

// The whole body; the timer type is a parameter for the tests' manual clock.
template <class Timer = asio::steady_timer>
asio::awaitable<CommandAnswer> handle_work_call(const CommandCall& call,
                                                platform::Clock& clock = platform::real_clock()) {
  return answer_work_call<Timer>(prepare_work_call(call), clock);
}

asio::awaitable<CommandAnswer> work_call_command_body(const CommandCall& call);

// The body of work_call, or none for any other name.
AsyncCommandBody work_call_body(std::string_view name);

}  // namespace nomvel::desktop
