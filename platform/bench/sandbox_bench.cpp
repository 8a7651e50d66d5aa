#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "nomvel/platform/fakes.hpp"
#include "nomvel/platform/sandbox.hpp"

namespace {

namespace platform = nomvel::platform;
namespace sandbox = nomvel::platform::sandbox;

// Reads the output until its end: for `true`, the first answer the pipe gives.
bool sandbox_bench_drain(const platform::File& output) {
  char buffer[256];
  for (;;) {
    const ssize_t n = ::read(output.fd(), buffer, sizeof buffer);
    if (n == 0) return true;
    if (n < 0) return false;
  }
}

// From the start to the end of the output of `true`, confined (bubblewrap, both held stages, the helper) or not.
void BM_SpawnToFirstByteOfTrue(benchmark::State& state) {
  const bool confined = state.range(0) != 0;
  platform::ScratchDirectory scratch;
  const std::string root = scratch / "copy";
  std::filesystem::create_directories(root + "/work");
  std::filesystem::create_directories(root + "/tmp");
  sandbox::SandboxRequest request;
  request.program = "/usr/bin/true";
  request.working_folder = root + "/work";
  request.copy_root = root;
  request.writable = {root + "/tmp"};
  request.host_name = "Nomvel.Work.BENCH";
  const std::vector<std::string> argv = {"/usr/bin/true"};
  for (auto _ : state) {
    auto started = confined ? sandbox::start_sandboxed_command(request) : [&] {
      auto plain = platform::start_command_job(argv);
      return plain ? std::expected<platform::StartedCommand, sandbox::SandboxFailure>(std::move(*plain))
                   : std::unexpected(sandbox::SandboxFailure::not_started);
    }();
    if (!started || !sandbox_bench_drain(started->output)) {
      state.SkipWithError("the command did not start");
      return;
    }
  }
  state.SetLabel(confined ? "confined" : "unconfined");
}
BENCHMARK(BM_SpawnToFirstByteOfTrue)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
