// Page programs in Debian's browser under a virtual X server started here, each a "Runtime.callFunctionOn" into an
// isolated world that holds the installed program. The page runtime bundle: one "initial" observation with the
// whole budget on a page of 32,768 elements, and one pixel-privacy probe on a page of 20,000; both stay far below the
// agent's 12-second page-query limit. The page assistant's helper: an outline of a page of 3,000 elements, and a
// mark of a quote at the end of 2,000,000 characters of text. The counters give milliseconds per call. Needs Xvfb
// and the browser; skips otherwise.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "nomvel/engine/page_helper.hpp"
#include "nomvel/engine/page_runtime.hpp"
#include "nomvel/platform/cdp/browser_launch.hpp"
#include "nomvel/platform/cdp/browser_process.hpp"
#include "nomvel/platform/loopback_server.hpp"
#include "nomvel/platform/poll_loop.hpp"
#include "nomvel/platform/virtual_display.hpp"

extern char** environ;

namespace {

using namespace nomvel::platform;
using namespace nomvel::platform::cdp;
namespace fs = std::filesystem;
using Json = nlohmann::json;

constexpr std::string_view kRuntimeInitialCommand =
    R"({"v":1,"i":1,"g":1,"s":{"k":"initial"},"b":{"n":512,"t":131072,"w":262144,"x":32768,"geo":true}})";

// One browser with one page target attached, its page loaded and a program installed in a world of its own.
struct RuntimePage {
  std::unique_ptr<PollLoop> loop = std::move(*PollLoop::create());
  std::unique_ptr<BrowserProcess> browser;
  fs::path root;
  std::string session;
  std::int64_t context = 0;
  bool exited = false;

  bool wait(const std::function<bool()>& ready) {
    return loop->run_until(ready, loop->clock().now() + std::chrono::seconds(60));
  }
  // The reply's result of one call on the page's session, or none.
  std::optional<Json> call(std::string_view method, const Json& params) {
    std::optional<Json> result;
    bool answered = false;
    browser->connection().send(session, method, params.dump(), [&](Reply reply) {
      if (reply.ok) result = Json::parse(reply.result, nullptr, false);
      answered = true;
    });
    if (!wait([&] { return answered; })) return std::nullopt;
    return result;
  }
  bool start(const std::string& url, const std::string& install) {
    root = fs::temp_directory_path() / ("nomvel-page-runtime-bench-" + std::to_string(::getpid()));
    LaunchOptions options;
    // The browser keeps its home beside the profile folder: both inside `root`, removed at the end.
    options.folder = *canonical_user_data_folder((root / "profile").string());
    options.private_home = *prepare_private_home(options.folder);
    options.language = "en-US";
    options.bootstrap_url = "about:blank";
    options.running_as_root = ::geteuid() == 0;
    bool ready = false;
    auto started = BrowserProcess::launch(*loop, browser_command_line(options), browser_environment(options, environ),
                                          options.private_home + "/browser.log",
                                          [&](auto result) { ready = result.has_value(); });
    if (!started) return false;
    browser = std::move(*started);
    browser->on_exit([&](pid_t, BrowserExitKind) { exited = true; });
    if (!wait([&] { return ready; })) return false;
    std::string target;
    browser->connection().send("", "Target.getTargets", "", [&](Reply reply) {
      for (const Json& info : Json::parse(reply.result, nullptr, false).value("targetInfos", Json::array())) {
        if (info.value("type", "") == "page") target = info.value("targetId", "");
      }
      if (target.empty()) target = "-";
    });
    wait([&] { return !target.empty(); });
    browser->connection().send("", "Target.attachToTarget", Json{{"targetId", target}, {"flatten", true}}.dump(),
                               [&](Reply reply) {
                                 session = reply.ok ? Json::parse(reply.result).value("sessionId", "-") : "-";
                               });
    wait([&] { return !session.empty(); });
    bool loaded = false;
    browser->connection().subscribe(session, [&](std::string_view method, std::string_view params) {
      if (method == "Page.loadEventFired") loaded = true;
      (void)params;
    });
    call("Page.enable", Json::object());
    call("Runtime.runIfWaitingForDebugger", Json::object());
    if (!call("Page.navigate", Json{{"url", url}}) || !wait([&] { return loaded; })) return false;
    const auto world = call("Page.createIsolatedWorld", Json{{"frameId", target}, {"worldName", "nomvel-bench"},
                                                             {"grantUniveralAccess", false}});
    if (!world) return false;
    context = world->value("executionContextId", std::int64_t{0});
    const auto installed = call("Runtime.callFunctionOn",
                                Json{{"executionContextId", context},
                                     {"functionDeclaration", install},
                                     {"returnByValue", true}});
    return installed && (*installed)["result"].value("value", "") == "I1";
  }
  // The program's answer to one command through `declaration`, or empty.
  std::string invoke(std::string_view declaration, std::string_view command) {
    const auto answer = call("Runtime.callFunctionOn",
                             Json{{"executionContextId", context},
                                  {"functionDeclaration", std::string(declaration)},
                                  {"arguments", Json::array({Json{{"value", command}}})},
                                  {"returnByValue", true}});
    return answer ? (*answer)["result"].value("value", "") : std::string();
  }
  ~RuntimePage() {
    if (browser) {
      browser->close();
      loop->run_until([&] { return exited; }, loop->clock().now() + std::chrono::seconds(30));
    }
    if (!root.empty()) fs::remove_all(root);
  }
};

std::string page_of(int elements) {
  std::string body;
  body.reserve(static_cast<std::size_t>(elements) * 24);
  for (int i = 0; i < elements / 2; ++i) body += "<div><span>item " + std::to_string(i) + "</span></div>";
  return "<!doctype html><title>bench</title>" + body;
}

// How a program is installed and asked.
struct PageProgram {
  std::string install;
  std::string_view invoke;
};
PageProgram page_runtime_program() {
  return {nomvel::engine::page_runtime_install_declaration(), nomvel::engine::kPageRuntimeInvokeDeclaration};
}
PageProgram page_assist_program() {
  return {nomvel::engine::page_assist_install_declaration(), nomvel::engine::kPageAssistRecipeDeclaration};
}

void run_calls(benchmark::State& state, const PageProgram& program, const std::string& html, std::string_view command,
               std::string_view expected) {
  if (!fs::exists(kBrowserBinary) || !start_virtual_display()) {
    state.SkipWithError("needs Xvfb and the browser");
    return;
  }
  LoopbackServer server;
  server.page("/page.html", html);
  RuntimePage page;
  if (!page.start(server.url("/page.html"), program.install)) {
    state.SkipWithError("the page program was not installed");
    return;
  }
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const std::string answer = page.invoke(program.invoke, command);
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    if (!answer.starts_with(expected)) state.SkipWithError("the program refused the call");
  }
}

void BM_InitialObservationOf32768Elements(benchmark::State& state) {
  run_calls(state, page_runtime_program(), page_of(32'768), kRuntimeInitialCommand, "{\"v\":1");
}
BENCHMARK(BM_InitialObservationOf32768Elements)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

void BM_PrivacyProbeOf20000Elements(benchmark::State& state) {
  run_calls(state, page_runtime_program(), page_of(20'000), "P1:privacy", "{\"v\":1");
}
BENCHMARK(BM_PrivacyProbeOf20000Elements)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

void BM_PageAssistOutlineOf3000Elements(benchmark::State& state) {
  run_calls(state, page_assist_program(), page_of(3'000), "Q1:outline", "{");
}
BENCHMARK(BM_PageAssistOutlineOf3000Elements)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

// The quote closes 2,000,000 characters of text: it is found once the whole text has been walked and folded.
void BM_PageAssistMarkIn2000000Characters(benchmark::State& state) {
  constexpr std::string_view kClosing = "the closing words of the page";
  std::string text;
  text.reserve(2'000'000);
  while (text.size() < 2'000'000 - kClosing.size()) text += "lorem ipsum dolor sit amet ";
  text.resize(2'000'000 - kClosing.size());
  text += kClosing;
  run_calls(state, page_assist_program(), "<!doctype html><title>bench</title><p>" + text + "</p>",
            "Q1:mark:\"" + std::string(kClosing) + "\"", "1");
}
BENCHMARK(BM_PageAssistMarkIn2000000Characters)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

}  // namespace
