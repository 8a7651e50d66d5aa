#pragma once
// A front-end call command (note_call, resource_call) in a real host with the unsaved-changes guard: the command runs
// on an io_context the test polls and on the manual clock, the guard and the shutdown state are in the host, and
// browser window 2 is open beside the main window. The test plays the shell: it reads the mailbox, and what it drops
// is dropped with the message. Invokes come in as the program's do, through the typed-command builder.

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "admission_stand_ins.hpp"
#include "blocking_pool_settle.hpp"
#include "close_guard_stand_ins.hpp"
#include "future_invokes.hpp"
#include "nomvel/app/actor/mailbox.hpp"
#include "nomvel/app/bridge/channel_wait.hpp"
#include "nomvel/app/shell/dispatch_state.hpp"
#include "nomvel/desktop/resource_close.hpp"
#include "nomvel/desktop/startup.hpp"
#include "nomvel/desktop/startup_failure.hpp"
#include "nomvel/ipc/typed_events.hpp"
#include "nomvel/platform/invoke_host.hpp"
#include "nomvel/platform/manual_asio_timer.hpp"

namespace shell_call_rig {

struct ShellCallRig {
  // The clock of the rig alive now, for the command bodies the host spawns.
  static inline nomvel::platform::ManualClock* current = nullptr;

  ShellCallRig(std::string_view command, nomvel::desktop::AsyncCommandBody body) : command_(command), body_(body) {
    using namespace nomvel::desktop;
    manual_asio_timer::ManualAsioClock::source = &clock;
    current = &clock;
    host.state().manage(std::make_shared<AppServices>(AppServices{shell.owner.registered_copy()}));
    host.state().manage(std::shared_ptr<PrivilegedViewPolicy>(policy, &policy->policy));
    policy->policy.windows = std::make_shared<admission_stand_ins::Windows>(std::set<std::uint64_t>{2}, false);
    host.state().manage(guard);
    host.state().manage(coordinator);
  }
  ~ShellCallRig() {
    // The bodies' jobs on the process's blocking pool end before this rig's io_context does.
    EXPECT_TRUE(blocking_pool_settle::settle_blocking_pool());
    // The calls the shell still holds end with their messages, and their permits with them.
    static_cast<void>(nomvel::app::close_shell_mailbox(*shell.state));
    advance(std::chrono::seconds(9));
    close_host->join();
    manual_asio_timer::ManualAsioClock::source = nullptr;
    current = nullptr;
  }
  ShellCallRig(const ShellCallRig&) = delete;
  ShellCallRig& operator=(const ShellCallRig&) = delete;

  void invoke(std::string_view label, const std::string& body) {
    future_invokes::invoke_quietly(host, io, label, command_, body);
  }
  // The next queued message, out of its window envelope.
  nomvel::app::ShellMessage take_call(std::uint8_t kind) {
    nomvel::app::ShellMessage queued = nomvel::app::recv_shell_message(*shell.state);
    nomvel::app::ShellMessage inner = std::move(const_cast<nomvel::app::ShellMessage&>(queued.innermost()));
    EXPECT_EQ(inner.kind(), kind);
    return inner;
  }
  // What stands when a case's call comes: nothing, an approved relaunch, a requested or a begun shutdown.
  enum class Before { Nothing, RelaunchApproved, ShutdownRequested, ShutdownBegun };
  void set_up(Before before) {
    coordinator->shutdown_requested = before == Before::ShutdownRequested || before == Before::ShutdownBegun;
    coordinator->shutdown_begun = before == Before::ShutdownBegun;
    if (before != Before::RelaunchApproved) return;
    // A relaunch with nobody to ask is approved at once.
    int relaunched = 0;
    nomvel::desktop::request_resource_close(host.application(), nomvel::desktop::ResourceCloseKind::Relaunch,
                                            nomvel::desktop::ResourceCloseAction{[&] { ++relaunched; }, {}});
    EXPECT_TRUE(guard->approved());
    EXPECT_EQ(relaunched, 1);
  }
  // The shell's reply to the call, through the reply function of type `Reply` the message carries; then the command
  // sees it.
  template <class Reply, class Answer>
  void answer(nomvel::app::ShellMessage& message, Answer reply) {
    if (auto* handle = message.attached<Reply>(nomvel::app::kCallReplyAt)) (*handle)(std::move(reply));
    settle();
  }
  // The waits look at their slots every 10 ms.
  void settle() {
    clock.advance(nomvel::app::kChannelPollInterval);
    future_invokes::run_ready(io);
  }
  void advance(std::chrono::milliseconds total) {
    for (std::chrono::milliseconds moved{0}; moved < total; moved += nomvel::app::kChannelPollInterval) settle();
  }

  nomvel::platform::ManualClock clock;
  asio::io_context io;
  admission_stand_ins::Shell shell;
  std::shared_ptr<admission_stand_ins::Policy> policy = std::make_shared<admission_stand_ins::Policy>();
  std::shared_ptr<close_guard_stand_ins::RecordingCloseHost> close_host =
      std::make_shared<close_guard_stand_ins::RecordingCloseHost>();
  std::shared_ptr<nomvel::desktop::ResourceCloseGuard> guard =
      std::make_shared<nomvel::desktop::ResourceCloseGuard>(close_host);
  std::shared_ptr<nomvel::desktop::ShutdownCoordinator> coordinator =
      std::make_shared<nomvel::desktop::ShutdownCoordinator>();

 private:
  std::string command_;
  nomvel::desktop::AsyncCommandBody body_;

 public:
  // The program's road: the typed-command builder hands the invoke, with its invocation, to the command table,
  // whose spawner starts the body on the rig's io_context.
  std::shared_ptr<nomvel::ipc::TypedCommandBuilder> typed = [this] {
    auto builder = std::make_shared<nomvel::ipc::TypedCommandBuilder>();
    builder->take_commands(
        nomvel::desktop::make_command_dispatcher([this](nomvel::desktop::AsyncCommandCall call) {
          auto owned = std::make_shared<const nomvel::desktop::AsyncCommandCall>(std::move(call));
          asio::co_spawn(io, nomvel::desktop::run_command_future(std::move(owned), body_), asio::detached);
        }),
        [](nomvel::json::Registry&) { return std::vector<nomvel::core::work::commands::CommandSignature>{}; });
    return builder;
  }();
  // Off: the invoke goes to the table straight, as no program road does, without the front-end's invocation.
  bool through_typed_builder = true;
  nomvel::platform::host::RecordingInvokeHost host{[this](nomvel::platform::host::Invoke invoke) {
    if (!through_typed_builder) return future_invokes::spawn_invoke(io, invoke, body_);
    return typed->invoke(invoke.command, invoke.context, invoke.body, invoke.resolver);
  }};
};

}  // namespace shell_call_rig
