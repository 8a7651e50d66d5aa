// Work's agent contexts on Debian's browser, over the engine as the program builds it: a context is built in a Work
// profile of its own, its page loads from the loopback server, and retiring it ends it with its browser and erases
// its data folder; and the shell's shutdown, with the contexts as its agent browser lifecycle owner, retires a
// context left open and proves within its deadline that it ended; and a context whose browser is killed under a
// waiting navigation tells its holder once, refuses its next navigation and still has its data erased.

#include <gtest/gtest.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "nomvel/app/shell/shell_thread.hpp"
#include "nomvel/desktop/work_agent_contexts.hpp"
#include "nomvel/engine/agent_contexts.hpp"
#include "nomvel/engine/agent_host_wiring.hpp"
#include "nomvel/engine/browser_exit.hpp"
#include "nomvel/engine/engine_host.hpp"
#include "nomvel/engine/host_queue.hpp"
#include "nomvel/engine/host_shutdown.hpp"
#include "nomvel/engine/native_timer.hpp"
#include "nomvel/engine/view_task_wiring.hpp"
#include "nomvel/platform/clock.hpp"
#include "nomvel/platform/loopback_server.hpp"
#include "nomvel/platform/process.hpp"
#include "nomvel/platform/webview2/webview2.hpp"
#include "program_engine.hpp"
#include "real_browser.hpp"

namespace work_agent_contexts_x11_test {

using namespace std::chrono_literals;
using namespace nomvel::engine;
namespace wv = nomvel::platform::webview2;
using nomvel::desktop::WorkAgentContexts;
using nomvel::platform::x11_tests::RealBrowser;

// The callers here capture locals by reference and read them on the very next line, so the helpers
// rest on the body having run by the time this returns. The result is checked each time because a
// post that was not taken leaves those locals at their starting values.
bool on_host(const std::function<void(EngineHost&)>& body) {
  return post_to_engine_host(HostTaskClass::Ordinary, std::nullopt, body);
}

// The folders of the private data root, as the host names it.
std::set<std::string> private_folders() {
  // The root is copied out as a string, so the directory walk happens on the calling thread and
  // not inside the host's task.
  std::string root;
  EXPECT_TRUE(on_host([&](EngineHost& host) { root = host.view_construction().private_data_root; }));
  std::set<std::string> names;
  // With the error code, a root that cannot be opened gives an empty set instead of an exception.
  // Only the top level is listed, as full paths.
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(root, error)) names.insert(entry.path().string());
  return names;
}

// The nested optional keeps two facts apart: the outer one says that the answer came, the inner
// one whether it carried a key. A refusal therefore ends the wait at once instead of using up the
// 60 seconds. The return folds both kinds of "no context" into one empty result, and only the
// silent case records a failure here.
std::optional<ViewKey> open_context(RealBrowser& browser, WorkAgentContexts& contexts) {
  std::optional<std::optional<ViewKey>> built;
  EXPECT_TRUE(contexts.open([&](std::optional<ViewKey> key) { built = key; }));
  EXPECT_TRUE(browser.wait([&] { return built.has_value(); }, 60s)) << "the construction never answered";
  return built.value_or(std::nullopt);
}

// The steps build on each other: list the folders, open, navigate, note the view and the browser
// process, retire, and check that each of them went. A second context is then left open for the
// shell's shutdown. The engine refers to the browser and the support, so it is declared after them
// and destroyed before them.
void build_load_and_retire(nomvel::platform::LoopbackServer& server) {
  RealBrowser browser("work-agent", false);
  ContentViewSupport support(browser.windows(), browser.loader());
  NativeTimerBinding timers(browser.windows());
  nomvel::platform::x11_tests::ProgramEngine engine(browser, support);
  ASSERT_FALSE(engine.build.install_failure) << *engine.build.install_failure;
  auto contexts = std::make_shared<WorkAgentContexts>(nomvel::platform::real_clock());
  ASSERT_TRUE(contexts->attach(engine.build.port));
  EXPECT_FALSE(contexts->attach(engine.build.port)) << "the engine has one agent side";
  EXPECT_FALSE(contexts->active());

  // Taken before the first context opens, this list serves twice: to tell which folders the
  // context made, and at the end to show that both contexts left nothing behind.
  const std::set<std::string> before = private_folders();
  const std::optional<ViewKey> context = open_context(browser, *contexts);
  ASSERT_TRUE(context.has_value()) << "the context was refused";
  EXPECT_TRUE(contexts->active());
  std::set<std::string> made;
  // With {A} before and {A, B} now, made becomes {B}; folders that were there already are not
  // expected to vanish.
  for (const std::string& folder : private_folders()) {
    if (!before.contains(folder)) made.insert(folder);
  }
  ASSERT_FALSE(made.empty()) << "the context's profile has private folders of its own";

  std::optional<std::expected<std::string, std::uint8_t>> landed;
  ASSERT_TRUE(contexts->navigate(*context, server.url("/work"), [&](auto at) { landed = at; }));
  ASSERT_TRUE(browser.wait([&] { return landed.has_value(); }, 60s));
  // The comparison also fails when landed holds an error code, so no separate check for success is
  // needed.
  EXPECT_EQ(*landed, server.url("/work"));
  std::shared_ptr<wv::WebView> view;
  std::optional<nomvel::platform::ProcessIdentity> process;
  ASSERT_TRUE(on_host([&](EngineHost& host) {
    auto& agents = host.agent_tasks()->ops.host.agents;
    // This copy makes the test a further owner of the view, and it has to be given up before the
    // view's end can be observed.
    if (const auto found = agents.find(*context); found != agents.end()) view = found->second.native.web_view;
    // The loop keeps the last environment it meets; one context has been opened so far.
    for (const auto& [profile, captured] : host.view_construction().captured_environments) process = captured.browser;
  }));
  ASSERT_TRUE(view);
  // The script's result is compared as JSON text, hence the quotes inside the string.
  EXPECT_EQ(browser.evaluate(*view, "document.title"), "\"work context page\"");
  // Only a weak reference stays. A strong one held here would keep the view alive, and the later
  // wait for it to expire could not succeed.
  std::weak_ptr<wv::WebView> gone = view;
  view.reset();
  ASSERT_TRUE(process.has_value());
  // Seeing the process running now is what gives the later "exited" its meaning.
  ASSERT_EQ(nomvel::platform::probe_process(*process), nomvel::platform::ProcessState::running);

  std::optional<bool> erased;
  ASSERT_TRUE(contexts->retire(*context, [&](bool done) { erased = done; }));
  // Asked before the loop is turned again for the erasure's answer. The refusal is the return
  // value itself, so the empty callback is enough.
  EXPECT_FALSE(contexts->navigate(*context, server.url("/work"), {})) << "a retiring context takes no step";
  ASSERT_TRUE(browser.wait([&] { return erased.has_value(); }, 60s));
  EXPECT_TRUE(*erased);
  EXPECT_FALSE(contexts->active());
  // The view and the process get waits of their own after the erasure's answer, so the test does
  // not demand that they are gone at that same moment.
  EXPECT_TRUE(browser.wait([&] { return gone.expired(); }, 10s)) << "the context's view went";
  EXPECT_TRUE(browser.wait(
      [&] { return nomvel::platform::probe_process(*process) == nomvel::platform::ProcessState::exited; }, 20s))
      << "the context's browser ended with it";
  for (const std::string& folder : made) EXPECT_FALSE(std::filesystem::exists(folder)) << folder << " outlived it";
  // Both counts start at 1, so a zero below can only have been written by the host's body.
  std::size_t agents_left = 1;
  std::uint32_t leases = 1;
  ASSERT_TRUE(on_host([&](EngineHost& host) {
    agents_left = host.agent_tasks()->ops.host.agents.size();
    leases = host.view_construction().ledger.total();
  }));
  EXPECT_EQ(agents_left, 0u);
  EXPECT_EQ(leases, 0u);

  // The shell's shutdown on its own thread, the loop going on: the owner retires the context left open and proves
  // within the deadline that it ended; no context opens afterwards.
  ASSERT_TRUE(open_context(browser, *contexts).has_value());
  nomvel::app::ShellState state;
  // The state shares ownership, so the contexts can still be questioned through this function's
  // own pointer after the shutdown.
  state.page_lanes.lifecycle_owner = contexts;
  state.page_lanes.lifecycle_owner_registered = true;
  EXPECT_EQ(nomvel::platform::x11_tests::shut_down_shell_beside_the_loop(browser, state), true);
  EXPECT_FALSE(contexts->active());
  EXPECT_FALSE(contexts->open({})) << "the owner opens nothing once the shell ended";
  ASSERT_TRUE(on_host([&](EngineHost& host) { agents_left = host.agent_tasks()->ops.host.agents.size(); }));
  EXPECT_EQ(agents_left, 0u);
  EXPECT_EQ(private_folders(), before);
  // The message is evaluated only when the expectation fails, which means the list has an entry
  // and front() is valid.
  EXPECT_TRUE(engine.failures.empty()) << engine.failures.front();
  contexts.reset();
  (void)take_down_engine_host();
}

// The context's browser is killed while a navigation waits for a held page: the navigation ends with 6 well before
// its timeout, the holder hears of the loss once, the next navigation is refused as stale, and retiring the context
// still erases its data.
void kill_a_contexts_browser(nomvel::platform::LoopbackServer& server) {
  RealBrowser browser("work-agent-killed", false);
  ContentViewSupport support(browser.windows(), browser.loader());
  NativeTimerBinding timers(browser.windows());
  nomvel::platform::x11_tests::ProgramEngine engine(browser, support);
  ASSERT_FALSE(engine.build.install_failure) << *engine.build.install_failure;
  auto contexts = std::make_shared<WorkAgentContexts>(nomvel::platform::real_clock());
  ASSERT_TRUE(contexts->attach(engine.build.port));
  const std::set<std::string> before = private_folders();
  // A list rather than a flag, so that a repeated report would show. It is filled by reference and
  // is read again after the retirement.
  std::vector<ViewKey> lost;
  std::optional<std::optional<ViewKey>> built;
  ASSERT_TRUE(contexts->open([&](std::optional<ViewKey> key) { built = key; },
                             [&](const ViewKey& key) { lost.push_back(key); }));
  ASSERT_TRUE(browser.wait([&] { return built.has_value(); }, 60s));
  const std::optional<ViewKey> context = *built;
  ASSERT_TRUE(context.has_value()) << "the context was refused";

  using Landing = std::optional<std::expected<std::string, std::uint8_t>>;
  // Each navigation gets a Landing of its own, so a late answer to one cannot pass for the answer
  // to another.
  const auto go = [&](const std::string& path, Landing& landing) {
    return contexts->navigate(*context, server.url(path), [&landing](auto at) { landing = at; });
  };
  Landing first;
  ASSERT_TRUE(go("/work", first));
  ASSERT_TRUE(browser.wait([&] { return first.has_value(); }, 60s));
  ASSERT_EQ(*first, server.url("/work"));
  Landing held;
  ASSERT_TRUE(go("/held", held));
  // Once the server has counted the request, the navigation is known to be under way when the
  // browser is killed.
  ASSERT_TRUE(browser.wait([&] { return server.count("/held") > 0; }, 30s));

  SharedProcessHandle process;
  ASSERT_TRUE(on_host([&](EngineHost& host) {
    const auto& agents = host.agent_tasks()->ops.host.agents;
    const auto entry = agents.find(*context);
    if (entry == agents.end()) return;
    const auto& captured = host.view_construction().captured_environments;
    // Two lookups lead to the process: the context's key gives its agent entry, and that entry's
    // profile gives the captured environment. If either is missing, the handle stays empty and the
    // assertion below stops the test before the kill.
    if (const auto found = captured.find(entry->second.profile); found != captured.end()) {
      process = found->second.process;
    }
  }));
  ASSERT_TRUE(process);
  const auto killed_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(process->kill());
  // Both reports are awaited together, so the test does not depend on which arrives first.
  ASSERT_TRUE(browser.wait([&] { return held.has_value() && !lost.empty(); }, 20s))
      << "the waiting navigation or the holder never heard of the loss";
  EXPECT_LT(std::chrono::steady_clock::now() - killed_at, 20s) << "the navigation waited for its timeout";
  EXPECT_EQ(*held, std::unexpected(kAgentNativeFailure));
  EXPECT_EQ(lost, std::vector<ViewKey>{*context});
  EXPECT_TRUE(contexts->lost(*context));

  Landing after;
  // Unlike a retiring context, a lost one accepts the call and gives its refusal through the
  // callback.
  ASSERT_TRUE(go("/work", after));
  ASSERT_TRUE(browser.wait([&] { return after.has_value(); }, 20s));
  EXPECT_EQ(*after, std::unexpected(kAgentStale)) << "a lost context takes no navigation";

  std::optional<bool> erased;
  ASSERT_TRUE(contexts->retire(*context, [&](bool done) { erased = done; }));
  ASSERT_TRUE(browser.wait([&] { return erased.has_value(); }, 60s));
  EXPECT_TRUE(*erased);
  EXPECT_FALSE(contexts->active());
  EXPECT_EQ(private_folders(), before) << "the lost context's data outlived it";
  // Counted again after the retirement, which must not report the loss a second time.
  EXPECT_EQ(lost.size(), 1u) << "the holder heard of the loss once";
  EXPECT_TRUE(engine.failures.empty()) << engine.failures.front();
  contexts.reset();
  (void)take_down_engine_host();
  server.release();
}

// The body runs on a fresh thread that is joined before the server goes out of scope, so the
// reference it holds stays valid. A failed assertion in the body returns from that function only,
// and the join still follows.
TEST(RealWorkAgentContext, AContextWhoseBrowserIsKilledTellsItsHolderOnceAndIsStillRetiredWithItsData) {
  NOMVEL_REQUIRE_REAL_BROWSER();
  nomvel::platform::LoopbackServer server;
  ASSERT_TRUE(server.listening());
  server.page("/work", "<title>work context page</title>");
  server.hold("/held", "<title>held page</title>");
  std::thread([&] { kill_a_contexts_browser(server); }).join();
}

TEST(RealWorkAgentContext, IsBuiltInAWorkProfileLoadsItsPageAndRetiringItEndsItAndErasesItsData) {
  NOMVEL_REQUIRE_REAL_BROWSER();
  nomvel::platform::LoopbackServer server;
  ASSERT_TRUE(server.listening());
  server.page("/work", "<title>work context page</title>");
  std::thread([&] { build_load_and_retire(server); }).join();
}

}  // namespace work_agent_contexts_x11_test
