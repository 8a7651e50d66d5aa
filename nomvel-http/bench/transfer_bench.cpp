// The client's throughput against the loopback stand-in: one 48 MiB body streamed in 4 KiB and in 64 KiB pieces,
// plain and over TLS (bytes per second, and the client thread's CPU time per MiB), and 1,000 small requests on one
// client, one at a time and 50 at once (requests per second).

#include <benchmark/benchmark.h>
#include <time.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <future>

#include "nomvel/http/client.hpp"
#include "nomvel/http/testing/stand_in_server.hpp"

namespace {

using namespace nomvel::http;

// 48 shifted left by 20 bits is 50,331,648 bytes.
constexpr std::size_t kBodyBytes = std::size_t{48} << 20;

double thread_cpu_seconds() {
  // Counts the calling thread alone. The client's loop runs on this thread through run_to_end, so
  // its work is included, while time spent on other threads is not.
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

template <class T>
T run_to_end(asio::io_context& io, asio::awaitable<T> task) {
  // The loop runs until this one task is ready, not until the context has no work left, so
  // leftover handlers wait for the next call. A context that ran dry earlier counts as stopped and
  // run_one would return at once without doing anything, hence the restart before the loop.
  auto done = asio::co_spawn(io, std::move(task), asio::use_future);
  io.restart();
  while (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready) io.run_one();
  return done.get();
}

// Failures are not reported as such: a failed send gives 0 and a body that breaks off gives the
// bytes read so far. The callers notice either one by comparing the count with the size they
// expect.
asio::awaitable<std::size_t> read_all(HttpClient& client, std::string url) {
  Request request;
  request.url = std::move(url);
  auto response = co_await client.send(std::move(request));
  std::size_t bytes = 0;
  if (!response) co_return bytes;
  for (;;) {
    auto chunk = co_await response->next_chunk();
    if (!chunk || !*chunk) break;
    bytes += (*chunk)->size();
  }
  co_return bytes;
}

const testing::TestCertificates& certificates() {
  // Made once and shared by the runs, for the host name the TLS case puts in its URL.
  static const auto made = testing::make_test_certificates({"api.openai.com"});
  return *made;
}

ClientOptions bench_options() {
  ClientOptions options;
  options.schemes = AllowedSchemes::HttpAndHttps;
  options.request_limit = std::chrono::minutes(5);
  return options;
}

void stream_body(benchmark::State& state) {
  const auto piece = static_cast<std::size_t>(state.range(0));
  const bool tls = state.range(1) != 0;
  // Cut into 12,288 pieces at 4 KiB, or 768 at 64 KiB.
  const std::string body(kBodyBytes, 'x');
  testing::Script script;
  script.body = testing::pieces_of(body, piece);
  const auto answer = [&script](const testing::SeenRequest&) { return script; };
  auto server = tls ? std::make_unique<testing::StandInServer>(answer, certificates())
                    : std::make_unique<testing::StandInServer>(answer);
  asio::io_context io;
  const auto client = HttpClient::create(io.get_executor(), bench_options());
  std::string url = server->url("/body");
  if (tls) {
    testing::route_to_stand_in(*client, *server, {"api.openai.com"}, certificates().ca_pem);
    url = "https://api.openai.com/body";
  }
  double cpu = 0;
  std::size_t total = 0;
  for (auto _ : state) {
    const double before = thread_cpu_seconds();
    const std::size_t got = run_to_end(io, read_all(*client, url));
    cpu += thread_cpu_seconds() - before;
    if (got != kBodyBytes) state.SkipWithError("the body came short");
    total += got;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(total));
  // Three passes read 144 MiB; if they took 0.072 s of CPU, the counter shows 0.5 ms per MiB.
  state.counters["client_cpu_ms_per_MiB"] = cpu * 1e3 / (static_cast<double>(total) / (1 << 20));
}
BENCHMARK(stream_body)
    ->ArgNames({"piece", "tls"})
    ->Args({4 << 10, 0})
    ->Args({64 << 10, 0})
    ->Args({4 << 10, 1})
    ->Args({64 << 10, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void small_requests(benchmark::State& state) {
  constexpr int kRequests = 1'000;
  const int at_once = static_cast<int>(state.range(0));
  testing::Script script;
  script.body = {{R"({"data":[]})"}};
  testing::StandInServer server({script});
  asio::io_context io;
  const auto client = HttpClient::create(io.get_executor(), bench_options());
  const std::string url = server.url("/v1/models");
  for (auto _ : state) {
    std::size_t read = 0;
    // The batch size has to divide 1,000: 50 gives 20 batches, while 30 would give 34 batches and
    // 1,020 requests, and the byte check below would fail.
    for (int sent = 0; sent < kRequests; sent += at_once) {
      // The completion handlers hold references to this counter and to the byte sum. They run
      // inside run_one on this thread, so no lock is needed, and the loop below must reach zero
      // before the counter leaves scope.
      int pending = at_once;
      for (int i = 0; i < at_once; ++i) {
        asio::co_spawn(io, read_all(*client, url), [&](std::exception_ptr, std::size_t bytes) {
          read += bytes;
          --pending;
        });
      }
      io.restart();
      while (pending > 0) io.run_one();
    }
    // The answer is 11 bytes long, so a full pass reads 11,000.
    if (read != kRequests * script.body.front().bytes.size()) state.SkipWithError("an answer came short");
  }
  // The rate counter divides the total by the elapsed time, which is wall time here because of
  // UseRealTime: 5 passes in 2 s show as 2,500.
  state.counters["requests_per_s"] =
      benchmark::Counter(static_cast<double>(kRequests) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
}
BENCHMARK(small_requests)->ArgName("at_once")->Arg(1)->Arg(50)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
