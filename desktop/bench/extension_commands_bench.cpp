// 1,000 `web_extension_set_pinned` invokes through their body against a manager whose change costs nothing, with a
// shell thread that answers each context request as soon as it takes it. They run eight at a time, as many as the
// operation slots let run at once. Reports calls per second and the allocations each call makes on the runtime's
// thread (the blocking pool's share is the change itself, which is the manager's).
#include <benchmark/benchmark.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "nomvel/app/actor/mailbox.hpp"
#include "nomvel/app/actor/shared_state.hpp"
#include "nomvel/app/actor/workers.hpp"
#include "nomvel/app/shell/dispatch_state.hpp"
#include "nomvel/desktop/extension_futures.hpp"
#include "nomvel/desktop/startup.hpp"
#include "nomvel/platform/counting_allocator.hpp"
#include "nomvel/platform/invoke_host.hpp"

namespace extension_commands_bench {

using namespace nomvel;
using namespace nomvel::desktop;

// The benchmark thread doubles as the runtime: it spawns a batch of calls on a fresh io_context
// and runs that context itself until the batch is done. Each call finds its policy, services and
// extension manager in the host's managed state, which therefore has to be filled before the first
// spawn. A second thread plays the shell and answers with one fixed profile until it gets a
// message without a reply object. Allocations are read from a per-thread counter around `run()`,
// so the shell thread's do not count.
constexpr int kCalls = 1'000;
constexpr std::string_view kProfile = "01HZX3K5Q8M4N7P2R9S6T1V0WY";

// Reports every window as open and the main one as not closing, so a closed window is no ground
// for the policy to refuse a call.
class OpenWindows final : public BrowserWindowDirectory {
 public:
  bool main_window_closing() const override { return false; }
  bool holds_open_window(std::uint64_t) const override { return true; }
};

// Keeps the real manager's constructors and replaces only the change itself. An empty result means
// no error, and the check on `succeeded` relies on that.
class FreeChanges final : public WebExtensions {
 public:
  using WebExtensions::WebExtensions;
  std::optional<std::string> apply_extension_change(const app::ShellActorHandle&, core::ids::ProfileId,
                                                    const std::string&, const ExtensionChange&) override {
    return std::nullopt;
  }
};

void BM_WebExtensionSetPinned(benchmark::State& state) {
  auto shared = std::make_shared<app::ShellSharedState>();
  auto workers = std::make_shared<app::AppWorkerSet>();
  auto gate = std::make_shared<app::ShellStartGate>();
  app::ShellActorHandle owner = app::ShellActorHandle::owner(shared, workers, gate);
  // The policy holds the addresses of these two, so they are declared before the host and outlive
  // it.
  RefusalLogBudget commands, navigations;
  platform::host::RecordingInvokeHost host([](platform::host::Invoke) { return true; });
  host.state().manage(std::make_shared<PrivilegedViewPolicy>(
      PrivilegedViewPolicy{std::make_shared<OpenWindows>(), nullptr, &commands, &navigations}));
  host.state().manage(std::make_shared<AppServices>(AppServices{owner.registered_copy()}));
  // The host receives a pointer to the base class; the virtual call still ends in `FreeChanges`.
  host.state().manage(std::shared_ptr<WebExtensions>(std::make_shared<FreeChanges>("/nonexistent")));
  const auto context = host.context_of("main", "main");
  const platform::host::InvokeBody body{std::string(R"({"id":"abcdefghijklmnopabcdefghijklmnop","pinned":true})")};
  // Looked up before the shell thread starts, because returning with a joinable `std::thread`
  // would terminate the program.
  const CommandEntry* entry = process_command_table().find("web_extension_set_pinned");
  if (entry == nullptr) {
    state.SkipWithError("no such command");
    return;
  }

  // The shell: every context request answered with the profile; a message without a reply object ends it.
  std::thread shell_thread([&shared] {
    const auto profile = core::ids::ProfileId(*core::parse_canonical_ulid(kProfile));
    for (;;) {
      app::ShellMessage message = app::recv_shell_message(*shared);
      auto& inner = const_cast<app::ShellMessage&>(message.innermost());
      auto reply = inner.detach<base::ReplySender<app::ShellOutcomeReply>>(*app::shell_reply_at(111));
      if (!reply) return;
      static_cast<void>(reply->send(app::extension_context_reply(app::ExtensionContext{profile, std::nullopt})));
    }
  });

  std::uint64_t allocations = 0;
  std::int64_t calls = 0;
  for (auto _ : state) {
    std::atomic<int> succeeded{0};
    // At eight per batch this makes 125 batches, the last starting at 992. The second condition of
    // the inner loop trims the last batch when the limit does not divide 1,000: a limit of 16
    // would leave 8 calls for it.
    for (int started = 0; started < kCalls; started += static_cast<int>(kMaxExtensionOperations)) {
      // New for each batch, since a context whose `run()` has returned for lack of work is stopped
      // and would need a restart.
      asio::io_context io;
      for (std::uint32_t i = 0; i < kMaxExtensionOperations && started + static_cast<int>(i) < kCalls; ++i) {
        auto call = std::make_shared<const AsyncCommandCall>(
            AsyncCommandCall{entry, context, body, platform::host::InvokeResolver([&succeeded](auto answer) {
                               // Only successful answers count, so a refused call shows up in the
                               // check after the batches.
                               if (answer.ok) succeeded.fetch_add(1, std::memory_order_relaxed);
                             })});
        asio::co_spawn(io, run_command_future(std::move(call), &web_extension_set_pinned_body<>), asio::detached);
      }
      // Read after the spawning, so building the calls and their coroutines stays out of the
      // figure.
      const std::uint64_t before = platform::allocations_on_this_thread();
      io.run();
      allocations += platform::allocations_on_this_thread() - before;
    }
    calls += kCalls;
    if (succeeded.load() != kCalls) state.SkipWithError("a change was refused");
  }
  // The loop thread must be told to end before the join, which would otherwise wait forever on an
  // empty mailbox.
  static_cast<void>(app::try_send_to_shell_actor(owner, app::ShellMessage(200)));
  shell_thread.join();
  state.counters["calls_per_second"] = benchmark::Counter(static_cast<double>(calls), benchmark::Counter::kIsRate);
  // For example, 45,000 allocations over the 3,000 calls of three iterations give 15 per call. The
  // lower bound of 1 avoids a division by zero when no call ran.
  state.counters["allocations_per_call"] =
      benchmark::Counter(static_cast<double>(allocations) / static_cast<double>(std::max<std::int64_t>(calls, 1)));
}
// Real time, because part of each call passes on the shell thread and the blocking pool, which
// this thread's CPU time would miss.
BENCHMARK(BM_WebExtensionSetPinned)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace extension_commands_bench
