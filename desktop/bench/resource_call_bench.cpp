// 1,000 resource_calls from the main window at once, through the four shell permits, against a shell thread that
// answers each call as soon as it takes it and then drops the message (and its permit). Reports calls per second over
// the batch and how many of the 1,000 the shell answered: the rest waited past the two seconds for a permit.
#include <benchmark/benchmark.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "nomvel/app/actor/mailbox.hpp"
#include "nomvel/app/actor/shared_state.hpp"
#include "nomvel/app/actor/workers.hpp"
#include "nomvel/app/shell/dispatch_state.hpp"
#include "nomvel/desktop/caller_admission.hpp"
#include "nomvel/desktop/command_dispatch.hpp"
#include "nomvel/desktop/resource_call.hpp"
#include "nomvel/desktop/resource_close.hpp"
#include "nomvel/desktop/startup.hpp"
#include "nomvel/desktop/startup_failure.hpp"
#include "nomvel/platform/invoke_host.hpp"

namespace resource_call_bench {

using namespace nomvel;
using namespace nomvel::desktop;

// Each round starts its calls as coroutines on one io_context run by the benchmark thread, while a
// second thread plays the shell and answers through the reply attached to each message. The two
// sides meet in the shared shell state. The shell thread is created once, serves every round and
// is ended after the loop, so its start-up is not part of the measured time. Answers from the
// shell are told from the others by their text.
constexpr int kCalls = 1'000;
constexpr std::string_view kProfile = "01HZX3K5Q8M4N7P2R9S6T1V0WY";
// The profile id is written out inside the literal, so a change to kProfile has to be made here
// too, or the request and the shell's reply would name different profiles.
constexpr std::string_view kBody =
    R"({"expectedProfile":"01HZX3K5Q8M4N7P2R9S6T1V0WY","call":{"kind":"list","query":{"kind":"task","search":"",)"
    R"("trashed":false,"after":null,"limit":50}}})";

// The guard only records the calling page; nothing here asks it to close.
class QuietCloseHost final : public ResourceCloseHost {
 public:
  // Only "main" is known here, the label the calling context is built with below; a call made
  // under another label would come from a webview this host denies.
  bool webview_exists(std::string_view label) override { return label == "main"; }
  bool has_privileged_webview(std::string_view label) override { return label == "main"; }
  std::optional<std::string> accept_script(std::string_view, std::string) override { return std::nullopt; }
  void log_line(std::string_view) override {}
  bool has_panel_owner() override { return false; }
  void dismiss_launcher_panel() override {}
  bool panel_shows_launcher() override { return false; }
  void hide_panel() override {}
  std::string localize_native_text(std::string_view text) override { return std::string(text); }
  std::string localize_native_key(std::string_view, std::string_view english) override { return std::string(english); }
  bool spawn(std::function<void()>) override { return false; }
};

void BM_ResourceCallsThroughThePermits(benchmark::State& state) {
  auto shared = std::make_shared<app::ShellSharedState>();
  auto workers = std::make_shared<app::AppWorkerSet>();
  auto gate = std::make_shared<app::ShellStartGate>();
  app::ShellActorHandle owner = app::ShellActorHandle::owner(shared, workers, gate);

  platform::host::RecordingInvokeHost host([](platform::host::Invoke) { return true; });
  // The services get a registered copy, while `owner` itself stays in this function for the
  // closing message to the shell thread.
  host.state().manage(std::make_shared<AppServices>(AppServices{owner.registered_copy()}));
  host.state().manage(std::make_shared<PrivilegedViewPolicy>());
  host.state().manage(std::make_shared<ResourceCloseGuard>(std::make_shared<QuietCloseHost>()));
  host.state().manage(std::make_shared<ShutdownCoordinator>());
  const auto context = host.context_of("main", "main");
  const CommandEntry* entry = process_command_table().find("resource_call");
  // This return has to stay ahead of the shell thread's creation: leaving the function with a
  // joinable std::thread would end the process through std::terminate.
  if (entry == nullptr) {
    state.SkipWithError("resource_call is not in the command table");
    return;
  }

  // The shell: answers each call at once and drops it; a message without a reply ends it.
  std::thread shell_thread([&shared] {
    for (;;) {
      // The message is local to one pass, so the end of the body releases it before the next
      // receive. The reply pointer taken from it is valid only until then.
      app::ShellMessage message = app::recv_shell_message(*shared);
      auto& inner = const_cast<app::ShellMessage&>(message.innermost());
      auto* reply = inner.attached<app::ResourceCallReply>(app::kCallReplyAt);
      if (reply == nullptr) return;
      (*reply)(core::resources::ResourceReply{
          std::string(kProfile), core::resources::response::Error{core::resources::ResourceError::NotFound}});
    }
  });

  std::int64_t shell_answered = 0;
  for (auto _ : state) {
    // The resolvers hold both counters by reference. Declared ahead of `io`, the counters are
    // destroyed after it, and so outlive any coroutine the context still holds.
    std::atomic<int> answered{0};
    std::atomic<int> from_shell{0};
    asio::io_context io;
    for (int i = 0; i < kCalls; ++i) {
      auto call = std::make_shared<const AsyncCommandCall>(
          AsyncCommandCall{entry, context, platform::host::InvokeBody{std::string(kBody)},
                           platform::host::InvokeResolver([&](platform::host::InvokeAnswer answer) {
                             // The shell here answers only with NotFound, so this text marks its
                             // answers. If 400 of 1,000 answers carry it, the other 600 were
                             // produced without the shell.
                             if (answer.json.find("not_found") != std::string::npos) from_shell.fetch_add(1);
                             answered.fetch_add(1, std::memory_order_relaxed);
                           })});
      asio::co_spawn(io, run_command_future(std::move(call), &resource_call_command_body), asio::detached);
    }
    // Nothing runs `io` before this line, so all the calls are queued before the first one starts.
    // It returns once no work is left, which makes the counters final for the check below.
    io.run();
    if (answered.load() != kCalls) state.SkipWithError("a call was not answered");
    shell_answered += from_shell.load();
  }
  // This message has no reply attached, which makes the shell thread return. It must go out before
  // the join, which would otherwise wait on a thread blocked in its receive.
  static_cast<void>(app::try_send_to_shell_actor(owner, app::ShellMessage(app::shell_kind::kResourceCall)));
  shell_thread.join();
  state.SetItemsProcessed(state.iterations() * kCalls);
  // The counter is a mean per round: 1,200 shell answers over three rounds are reported as 400.
  state.counters["answered_by_shell"] =
      benchmark::Counter(static_cast<double>(shell_answered) / static_cast<double>(state.iterations()));
}
// Wall-clock time is used because much of a round is waiting and the shell's work is on another
// thread, neither of which shows in this thread's CPU time.
BENCHMARK(BM_ResourceCallsThroughThePermits)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace resource_call_bench
