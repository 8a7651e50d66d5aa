#pragma once
// The engine as the program builds it over the tab views' content-view support, for the cases that drive the host's
// own agent and Work tasks on Debian's browser: no reserved user-content scopes, the leftover-process check of the
// real platform, and every terminal failure kept for the case to read.

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "nomvel/app/shell/shell_thread.hpp"
#include "nomvel/app/shell/shutdown.hpp"

#include "nomvel/core/webview2_runtime.hpp"
#include "nomvel/engine/engine_host.hpp"
#include "nomvel/engine/engine_port.hpp"
#include "nomvel/engine/engine_utilities.hpp"
#include "nomvel/engine/user_content.hpp"
#include "nomvel/engine/view_task_wiring.hpp"
#include "real_browser.hpp"

namespace nomvel::platform::x11_tests {

class NoReservedScopes final : public engine::ReservedScopeCheck {
 public:
  std::vector<engine::ReservedScopeProblem> find_reserved_scope_problems(
      std::span<const core::UserScriptEntry>, std::span<const core::UserStyleEntry>) override {
    return {};
  }
};

// Built on the calling thread, which keeps the installed host for the rest of its life.
struct ProgramEngine {
  ProgramEngine(RealBrowser& browser, engine::ContentViewSupport& support) {
    engine::EngineHostInstall install{browser.folder("engine"),
                                      {},
                                      0,
                                      {},
                                      *leftovers,
                                      scopes,
                                      core::system_webview2_platform(),
                                      {},
                                      support.port_task_bodies()};
    build = engine::build_engine([](engine::EngineEvent) {},
                                 std::make_shared<engine::UiLoopDispatcher>(browser.loop()),
                                 [this](std::string_view text) { failures.emplace_back(text); }, nullptr,
                                 std::move(install));
  }
  ProgramEngine(const ProgramEngine&) = delete;
  ProgramEngine& operator=(const ProgramEngine&) = delete;

  std::unique_ptr<core::BrowserProcessChecker> leftovers = engine::leftover_process_checker();
  NoReservedScopes scopes;
  std::vector<std::string> failures;
  engine::EngineBuild build;
};

// The shell's shutdown of `state` (24 s to go) on a thread of its own while the browser's loop goes on, as the
// program's quit runs it: the agent browser lifecycle flag of its proof, or none when it did not end within 30 s.
inline std::optional<bool> shut_down_shell_beside_the_loop(RealBrowser& browser, app::ShellState& state) {
  using namespace std::chrono_literals;
  std::atomic<bool> shut{false};
  std::optional<bool> agent_lifecycle;
  std::thread shell([&] {
    app::ShutdownHooks hooks;
    agent_lifecycle = app::shut_down_shell(state, hooks, real_clock().now() + 24s, nullptr).agent_lifecycle;
    shut.store(true);
  });
  const bool ended = browser.wait([&] { return shut.load(); }, 30s);
  shell.join();
  return ended ? agent_lifecycle : std::nullopt;
}

}  // namespace nomvel::platform::x11_tests
