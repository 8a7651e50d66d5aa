// What a hand-off card brings, gathered at its bounds: a task and a note whose lookups answer at once, six mirrored
// tabs of the card's profile, a repository page on the code host and a folder under a HOME with real folders.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "nomvel/desktop/handoff_work.hpp"
#include "nomvel/ipc/tab.hpp"

namespace handoff_brings_bench {

using namespace nomvel;
using namespace nomvel::desktop;
namespace pa = ipc::page_assist;

const std::string kProfile = "01J000000000000000000000P1";

// The answer is sent before the receiver is handed back, so whoever awaits this reply finds it
// ready and the benchmark times the gathering rather than a wait.
HandoffLookupReply answered(std::string label) {
  auto ends = base::make_reply<std::optional<HandoffLookup>>();
  ends.sender.send(HandoffLookup{std::move(label), "This week"});
  return std::move(ends.receiver);
}

void BM_GatherHandoffBrings(benchmark::State& state) {
  // The process id in the name keeps two runs at the same time from sharing, and later deleting,
  // one folder.
  const auto home = std::filesystem::temp_directory_path() / ("handoff-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(home / "Projects" / "app");
  ::setenv("HOME", home.c_str(), 1);
  auto mirror = std::make_shared<PageAssistTabMirror>();
  HandoffRequest request;
  request.profile = kProfile;
  request.task = "book flights";
  request.note = "packing list";
  for (int t = 0; t < 6; ++t) {
    ipc::TabView view;
    view.id = "01J00000000000000000000T0" + std::to_string(t);
    view.url = "https://www.site" + std::to_string(t) + ".example/a/page?q=1#top";
    // Filed under the same profile the request names, because the tab source below looks addresses
    // up by profile.
    static_cast<void>(mirror->upsert(view, &kProfile, nullptr));
    request.tabs.push_back(view.id);
  }
  request.page = "https://github.com/owner/repository.git/";
  request.folder = "~/Projects/app";
  HandoffBringSources sources;
  sources.task = [](std::string, std::string reference) { return answered(std::move(reference)); };
  sources.note = sources.task;
  // Holding the shared pointer by value keeps the mirror alive as long as the source that reads
  // it.
  sources.tab = [mirror](std::string_view profile, std::string tab) {
    return mirror->item_address_for_profile(profile, std::move(tab));
  };
  asio::io_context io;
  std::size_t brought = 0;
  for (auto _ : state) {
    std::optional<std::vector<pa::PageAssistBringV1>> brings;
    // If the gathering throws, the handler gets an empty list, so the count becomes 0 and the
    // check after the loop reports it.
    asio::co_spawn(io, gather_handoff_brings(request, sources),
                   [&](std::exception_ptr, std::vector<pa::PageAssistBringV1> got) { brings = std::move(got); });
    // A context whose run has ended stays stopped; without the restart, the second iteration's run
    // would return at once.
    io.restart();
    io.run();
    brought = brings ? brings->size() : 0;
    benchmark::DoNotOptimize(brings);
  }
  // One task, one note, six tabs, one page and one folder make 10; only the last iteration's count
  // is checked.
  if (brought != 10) state.SkipWithError("not every item was brought");
  std::filesystem::remove_all(home);
}
BENCHMARK(BM_GatherHandoffBrings);

}  // namespace handoff_brings_bench
