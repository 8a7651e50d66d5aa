// A remote server's two costly roads against the loopback stand-in: a handshake whose answer is a nearly full
// event stream arriving in 4 KiB pieces, and the whole OAuth discovery (every candidate missed down to the
// authorization server's root document) before a handshake.
#include <benchmark/benchmark.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <nlohmann/json.hpp>

#include "nomvel/http/testing/stand_in_server.hpp"
#include "nomvel/mcp/http_connect.hpp"
#include "nomvel/mcp/oauth.hpp"

namespace {

using namespace nomvel;
using json = nlohmann::json;
using http::testing::Script;

// Plays the whole remote server, told apart by method: a GET is a discovery probe, and other
// requests are taken as JSON-RPC messages.
Script bench_answer(const http::testing::SeenRequest& seen, const std::string& instructions,
                    const std::string& origin) {
  Script script;
  if (seen.method == "GET") {
    script.status = 404;
    if (seen.target == "/.well-known/oauth-authorization-server") {
      script.status = 200;
      script.body.emplace_back(json{{"issuer", origin}, {"token_endpoint", origin + "/token"}}.dump());
    }
    return script;
  }
  // With exceptions turned off, a malformed body parses to a discarded value, which the object
  // test below turns away.
  const json message = json::parse(seen.body, nullptr, false);
  // A message without an id is a notification and expects no result, so it gets a bare 202.
  if (!message.is_object() || !message.contains("id")) {
    script.status = 202;
    return script;
  }
  const json result = {{"protocolVersion", "2025-11-25"},
                       {"capabilities", json::object()},
                       {"instructions", instructions}};
  // The request's id is echoed so that the client can match the answer. dump() escapes line breaks
  // inside strings, so the JSON stays on one data line, and the blank line ends the event.
  const std::string stream =
      "event: message\ndata: " + json{{"jsonrpc", "2.0"}, {"id", message["id"]}, {"result", result}}.dump() + "\n\n";
  script.headers = {{"content-type", "text/event-stream"}};
  script.framing = http::testing::BodyFraming::Chunked;
  script.body = http::testing::pieces_of(stream, 4096);
  return script;
}

void bench_connect(benchmark::State& state, std::size_t instructions_bytes, bool oauth) {
  const std::string instructions(instructions_bytes, 'i');
  // The server's address is known only once it runs, so the handler captures `origin` by reference
  // and it is filled in before the first request. Declared ahead of the server, it also outlives
  // the handler.
  std::string origin;
  http::testing::StandInServer server(
      [&](const http::testing::SeenRequest& seen) { return bench_answer(seen, instructions, origin); });
  origin = server.url("");
  asio::io_context io;
  asio::thread_pool pool(1);
  // Filled once, before timing starts, and shared by the iterations that use OAuth.
  auto slot = std::make_shared<mcp::PreviewOAuthSlot>();
  static_cast<void>(slot->write(R"({"client_id":"c1","token_response":{"access_token":"a","token_type":"bearer"}})"));
  for (auto _ : state) {
    mcp::McpHttpConnect input;
    input.url = server.url("/v1/mcp");
    if (oauth) input.auth = slot;
    input.blocking = pool.get_executor();
    input.log = [](std::string_view) {};
    // Starts false in each iteration, so a run that ends without reaching the handler counts as a
    // failure.
    bool ok = false;
    asio::co_spawn(io, mcp::connect_http_with_limit(std::move(input)),
                   [&](std::exception_ptr, std::expected<mcp::McpServerSummary, mcp::HttpConnectFailure> opened) {
                     ok = opened.has_value();
                   });
    // run() leaves the context stopped when it is out of work; without the restart, the next
    // iteration's run() would return at once and its connect would never proceed.
    io.restart();
    io.run();
    if (!ok) state.SkipWithError("the connect failed");
  }
}

void BM_EventStreamAnswerOfEightMebibytes(benchmark::State& state) {
  // The answer's JSON around the instructions stays within the transport's bound.
  bench_connect(state, mcp::kMaxMcpHttpBodyBytes - 4096, false);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(mcp::kMaxMcpHttpBodyBytes));
}
BENCHMARK(BM_EventStreamAnswerOfEightMebibytes)->Unit(benchmark::kMillisecond);

// Sixteen bytes of instructions keep the answer tiny, so the time goes to the discovery requests
// and not to the body.
void BM_FullDiscoveryThenHandshake(benchmark::State& state) { bench_connect(state, 16, true); }
BENCHMARK(BM_FullDiscoveryThenHandshake)->Unit(benchmark::kMillisecond);

}  // namespace
