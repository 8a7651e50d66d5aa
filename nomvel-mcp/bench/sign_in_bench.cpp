// The sign-in's listener under a stream of stray local clients: 1,000 requests with a wrong state, each answered
// 400 and closed, before the awaited redirect ends the wait. One iteration is the whole run.
#include <benchmark/benchmark.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/write.hpp>

#include <array>
#include <thread>

#include "nomvel/mcp/sign_in.hpp"

namespace {

using namespace nomvel;
using asio::ip::tcp;

constexpr int kSignInBenchStrays = 1'000;

// Sends one request and reads until an error, which includes the end of file when the server
// closes. Returning only then keeps the clients strictly one after another.
void sign_in_bench_exchange(asio::io_context& io, std::uint16_t port, std::string_view request) {
  tcp::socket socket(io);
  asio::error_code error;
  socket.connect({asio::ip::address_v4::loopback(), port}, error);
  if (error) return;
  asio::write(socket, asio::buffer(request.data(), request.size()), error);
  std::array<char, 1024> chunk{};
  while (!error) static_cast<void>(socket.read_some(asio::buffer(chunk), error));
}

void BM_AwaitRedirectAfterStrays(benchmark::State& state) {
  for (auto _ : state) {
    asio::io_context io;
    // Port 0 lets the system pick a free port. The acceptor is already listening once constructed,
    // so clients that connect before io.run() wait in its backlog.
    tcp::acceptor listener(io, {asio::ip::address_v4::loopback(), 0});
    const std::uint16_t port = listener.local_endpoint().port();
    bool ended = false;
    asio::co_spawn(io, mcp::await_oauth_redirect(listener, port, "s"),
                   [&](std::exception_ptr, std::expected<std::string, mcp::SignInOutcome> got) {
                     ended = got.has_value();
                   });
    // The clients use blocking calls, so they need a thread and a context of their own while this
    // thread runs the listener.
    std::thread clients([port] {
      asio::io_context own;
      for (int i = 0; i < kSignInBenchStrays; ++i) {
        sign_in_bench_exchange(own, port, "GET /callback?code=x&state=wrong HTTP/1.1\r\n\r\n");
      }
      // Only this state matches the awaited "s"; sent last, it lets the wait end after all the
      // strays.
      sign_in_bench_exchange(own, port, "GET /callback?code=x&state=s HTTP/1.1\r\n\r\n");
    });
    io.run();
    clients.join();
    if (!ended) state.SkipWithError("the wait did not end with the redirect");
  }
  // Counts the strays and the final redirect: 1,001 requests per iteration.
  state.SetItemsProcessed(state.iterations() * (kSignInBenchStrays + 1));
}
BENCHMARK(BM_AwaitRedirectAfterStrays)->Unit(benchmark::kMillisecond);

}  // namespace
