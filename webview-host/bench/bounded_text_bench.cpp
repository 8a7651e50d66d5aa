// The bounded reader on a bridge message of 65,536 units, and the reading of a custom-protocol request with 128
// headers and a 65,536-byte body into its record.

#include <benchmark/benchmark.h>

#include <string>

#include "nomvel/webview_host/bounded_text.hpp"
#include "nomvel/webview_host/protocol_intake.hpp"

namespace bounded_text_bench {

using namespace nomvel::webview_host;
namespace wv = nomvel::platform::webview2;

void WideMessage(benchmark::State& state) {
  // Each ASCII unit costs one byte, so this text sits exactly on both limits of the bound. The
  // comparison is inclusive, so it is read in full rather than refused.
  const std::u16string text(65'536, u'a');
  for (auto _ : state) {
    // The reader takes ownership and frees the string, so a new one is made in each iteration and
    // its creation is part of the measured time.
    auto read = read_bounded_webview_text(co_task_mem_wide_string(text), kBridgeMessageBound);
    benchmark::DoNotOptimize(read);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(WideMessage);

void Utf8Message(benchmark::State& state) {
  std::string text;
  // Here the byte limit decides: 65,535 bytes fit under 65,536, while one more character would
  // make 65,538 and have the text refused.
  for (int at = 0; at < 21'845; ++at) text += "\u20AC";  // 21,845 units, 65,535 bytes
  for (auto _ : state) {
    auto read = read_bounded_webview_text(std::string_view(text), kBridgeMessageBound);
    benchmark::DoNotOptimize(read);
  }
  state.SetItemsProcessed(state.iterations() * 21'845);
}
BENCHMARK(Utf8Message);

void RequestRecord(benchmark::State& state) {
  wv::WebResourceRequest request{"https://p.localhost/x", "POST", std::string(65'536, 'b'), {}};
  for (int at = 0; at < 128; ++at) request.headers += "X-Header-" + std::to_string(at) + ": value " + std::to_string(at) + "\n";
  for (auto _ : state) {
    auto record = read_protocol_request_record(request, request.uri, "https", "p");
    benchmark::DoNotOptimize(record);
  }
  // An item here is a whole request, whereas the other two benchmarks count UTF-16 units.
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(RequestRecord);

}  // namespace bounded_text_bench
