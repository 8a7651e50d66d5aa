// The image admission's fetch of a 24 MiB picture from the loopback TLS stand-in, routed under a public name as
// the program's client would reach a web host: the time per fetch and the largest resident size the process
// reached, which shows whether the body is held more than once while it streams in.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <string>
#include <vector>

#include "nomvel/desktop/public_media.hpp"
#include "nomvel/http/testing/stand_in_server.hpp"

namespace media_admit_bench {

using namespace nomvel;
using namespace nomvel::desktop;

double peak_resident_mib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void BM_FetchAdmittedImage(benchmark::State& state) {
  const std::vector<std::string> hosts = {"img.example"};
  const auto certificates = *http::testing::make_test_certificates(hosts);
  const std::string picture(kAdmittedImageMaxBytes, 'p');
  http::testing::StandInServer server(
      [&](const http::testing::SeenRequest&) {
        http::testing::Script script;
        script.headers = {{"content-type", "image/png"}};
        script.body = http::testing::pieces_of(picture, 1 << 16);
        return script;
      },
      certificates);
  const auto client = make_media_client([&](http::HttpClient& made) {
    http::testing::route_to_stand_in(made, server, hosts, certificates.ca_pem, true);
  });
  const double before = peak_resident_mib();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto fetched = asio::co_spawn(http::process_http_executor(),
                                  fetch_admitted_image(*client, "https://img.example/big.png", std::nullopt),
                                  asio::use_future)
                       .get();
    if (!fetched) {
      state.SkipWithError("the fetch failed");
      break;
    }
    bytes = fetched->bytes.size();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["peak_rss_mib"] = peak_resident_mib();
  state.counters["peak_rss_growth_mib"] = peak_resident_mib() - before;
}
BENCHMARK(BM_FetchAdmittedImage)->Unit(benchmark::kMillisecond)->Iterations(8);

}  // namespace media_admit_bench
