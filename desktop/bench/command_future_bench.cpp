// 10,000 asynchronous invokes whose body asks the shell and awaits its reply, on 4 runtime workers, with a shell
// thread that answers each request as soon as it takes it. Reports invokes per second over the whole batch and the
// UI thread's share per invoke (handing the invoke to the runtime, nothing more).
#include <benchmark/benchmark.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "nomvel/app/actor/mailbox.hpp"
#include "nomvel/app/actor/shared_state.hpp"
#include "nomvel/app/actor/workers.hpp"
#include "nomvel/desktop/command_future.hpp"
#include "nomvel/desktop/startup.hpp"
#include "nomvel/platform/invoke_host.hpp"

namespace command_future_bench {

using namespace nomvel;
using namespace nomvel::desktop;

// Each iteration spawns its whole batch on an io_context that no thread runs yet, then starts the
// workers and joins them. A coroutine runs `ask_body`, which sends a request through the global
// `asked_shell` and suspends until the shell thread has sent a string back. The shell thread spans
// all iterations, so the request and the final stop message go through the same mailbox.
// `asked_shell` has to be set before the first worker runs and stay valid until the last one is
// joined.
constexpr int kInvokes = 10'000;
constexpr int kWorkers = 4;
constexpr std::uint8_t kAskKind = 200;
// Used on both sides: the request places its reply object here and the shell thread detaches it
// from here, so the two must agree.
constexpr std::size_t kReplyAt = 8;

const CommandEntry kAsk{"bench_ask", true, {}, EmptyAnswer::Null, nullptr};
// Points at a local of the running case, which sets it before any invoke and clears it at the end.
app::ShellActorHandle* asked_shell = nullptr;

asio::awaitable<CommandAnswer> ask_body(const CommandCall&) {
  // An empty reply becomes a failure answer, so the invoke is still resolved when nothing comes
  // back within the eight seconds.
  auto reply = co_await request_shell_reply<std::string>(*asked_shell, app::ShellMessage(kAskKind), kReplyAt,
                                                         std::chrono::seconds(8));
  co_return reply ? answer_json("true") : failure_null();
}

void BM_AsyncInvokesAwaitingAnImmediateShellReply(benchmark::State& state) {
  auto shared = std::make_shared<app::ShellSharedState>();
  auto workers = std::make_shared<app::AppWorkerSet>();
  auto gate = std::make_shared<app::ShellStartGate>();
  app::ShellActorHandle owner = app::ShellActorHandle::owner(shared, workers, gate);
  app::ShellActorHandle shell = owner.registered_copy();
  asked_shell = &shell;
  platform::host::RecordingInvokeHost host([](platform::host::Invoke) { return true; });
  const auto context = host.context_of("main", "main");
  const platform::host::InvokeBody body{std::string("{}")};

  // The shell: answers every request at once; a message without a reply object ends it.
  std::thread shell_thread([&shared] {
    for (;;) {
      app::ShellMessage message = app::recv_shell_message(*shared);
      // `innermost()` gives a const reference, while `detach` takes the reply object out of the
      // message.
      auto& inner = const_cast<app::ShellMessage&>(message.innermost());
      auto reply = inner.detach<app::ShellReply<std::string>>(kReplyAt);
      if (!reply) return;
      reply->sender.send("answer");
    }
  });

  double ui_seconds = 0;
  for (auto _ : state) {
    std::atomic<int> answered{0};
    asio::io_context io;
    const AsyncCommandSpawner spawner = [&io](AsyncCommandCall call) {
      // The coroutine first runs after this lambda has returned, so the call moves into shared
      // ownership instead of staying in the parameter.
      auto owned = std::make_shared<const AsyncCommandCall>(std::move(call));
      asio::co_spawn(io, run_command_future(std::move(owned), &ask_body), asio::detached);
    };
    const auto ui_start = std::chrono::steady_clock::now();
    for (int i = 0; i < kInvokes; ++i) {
      spawner(AsyncCommandCall{&kAsk, context, body, platform::host::InvokeResolver([&answered](auto) {
                                 answered.fetch_add(1, std::memory_order_relaxed);
                               })});
    }
    ui_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - ui_start).count();
    // Started only after the UI share is taken, so no coroutine competes with the spawning loop.
    // With the work already queued, `run()` does not return early for want of it.
    std::vector<std::thread> runners;
    for (int w = 0; w < kWorkers; ++w) runners.emplace_back([&io] { io.run(); });
    for (auto& runner : runners) runner.join();
    // The joins order the relaxed increments before this load.
    if (answered.load() != kInvokes) state.SkipWithError("an invoke was not answered");
  }
  // Carries no reply object, so the shell loop returns and the join can finish.
  static_cast<void>(app::try_send_to_shell_actor(owner, app::ShellMessage(kAskKind)));
  shell_thread.join();
  asked_shell = nullptr;
  state.SetItemsProcessed(state.iterations() * kInvokes);
  // For example, 0.02 s of spawning in one iteration is 2e7 ns over 10,000 invokes, or 2,000 ns
  // each.
  state.counters["ui_ns_per_invoke"] =
      benchmark::Counter(ui_seconds * 1e9 / (static_cast<double>(state.iterations()) * kInvokes));
}
BENCHMARK(BM_AsyncInvokesAwaitingAnImmediateShellReply)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace command_future_bench
