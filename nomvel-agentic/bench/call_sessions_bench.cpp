// A streamed turn of 1 MiB in 4 KiB chunks from the stand-in provider over TLS: through a call session (opening,
// the raced sends and reads, the decoder splitting the stream into one event per line, the sink, finishing), and
// the same body read by the bare client. The difference over the 256 chunks is the session's cost per chunk.

#include <benchmark/benchmark.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <future>
#include <memory>
#include <string>

#include "../tests/provider_transport/fake_agent_protocol.hpp"
#include "nomvel/agentic/provider_transport/call_sessions.hpp"
#include "nomvel/http/testing/stand_in_server.hpp"

namespace {

using namespace fake_agent_protocol;
namespace http_testing = nomvel::http::testing;

// 1 MiB is 256 chunks of 4,096 bytes, and both line lengths measured, 64 and 4,096, divide it
// evenly. A length that does not would make turn_body overshoot this size, and the whole-body
// checks and the bound in read_bare rest on the exact figure.
constexpr std::size_t kTurnBytes = std::size_t{1} << 20;
constexpr std::size_t kChunkBytes = 4'096;

// Spawns the coroutine on io and runs handlers one at a time on the calling thread until its
// future is ready. Handlers still queued at that moment stay in io for the next call.
template <class T>
T run_to_end(asio::io_context& io, asio::awaitable<T> task) {
  auto done = asio::co_spawn(io, std::move(task), asio::use_future);
  // An io_context that once ran out of work stays stopped, and run_one would then return at once
  // without running anything; restart clears that before each task.
  io.restart();
  while (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready) io.run_one();
  // get also rethrows an exception that ended the coroutine.
  return done.get();
}

const std::vector<std::string>& hosts() {
  static const std::vector<std::string> names{"api.openai.com", "api.anthropic.com"};
  return names;
}

// Made once per process, for the same names the clients are routed by. The TurnBench constructor
// asks first, so the cost of making them falls before the timed loop.
const http_testing::TestCertificates& certificates() {
  static const auto made = http_testing::make_test_certificates(hosts());
  return *made;
}

// Lines of `line` bytes with their line end, 1 MiB in all: one event a line.
std::string turn_body(std::size_t line) {
  // A line is line - 1 letters and its line end: 64 gives 63 letters and 16,384 lines, 4,096 gives
  // 4,095 letters and 256 lines. line must be at least 1, since the subtraction is unsigned.
  std::string body;
  body.reserve(kTurnBytes);
  while (body.size() < kTurnBytes) body += std::string(line - 1, 'w') + '\n';
  return body;
}

struct TurnBench {
  explicit TurnBench(std::size_t line)
      : body(turn_body(line)),
        server(
            [this](const http_testing::SeenRequest&) {
              http_testing::Script script;
              script.headers = {{"content-type", "text/event-stream"}};
              script.body = http_testing::pieces_of(body, kChunkBytes);
              script.framing = http_testing::BodyFraming::Chunked;
              return script;
            },
            certificates()),
        transport(provider_endpoint_urls({std::chrono::seconds(60), std::chrono::seconds(5), std::chrono::seconds(60)},
                                         AgentEndpointTable{},
                                         [&](nomvel::http::ClientOptions options) {
                                           // The client works on this bench's io, so its reads and
                                           // writes advance only while run_to_end is driving it.
                                           auto client = nomvel::http::HttpClient::create(io.get_executor(),
                                                                                          std::move(options));
                                           if (client) {
                                             http_testing::route_to_stand_in(*client, server, hosts(),
                                                                             certificates().ca_pem);
                                           }
                                           return client;
                                         })
                      .value()) {}

  const std::string body;
  asio::io_context io;
  http_testing::StandInServer server;
  AgentProviderTransport transport;
};

// Adds up the text of the events and accepts each one, so the stream is never cut short from this
// side. The total holds no line ends, which the benchmark's check allows for.
class CountingSink final : public AgentEventSink {
 public:
  bool accept_stream_event(const AgentStreamEvent& event) override {
    bytes += event.text.size();
    return true;
  }
  bool offer_answer(const AgentTurnAnswer&) override { return true; }
  std::size_t bytes = 0;
};

// The argument is the length of a line, so of an event: 64 bytes (64 events a chunk) or 4 KiB (one).
void BM_StreamedTurnThroughASession(benchmark::State& state) {
  const auto line = static_cast<std::size_t>(state.range(0));
  TurnBench bench(line);
  auto protocol = std::make_shared<FakeAgentProtocol>();
  FakeAgentContext context;
  auto run = std::make_shared<RunCancellationSignal>();
  AgentCallIdentity identity;
  identity.call_id.fill(1);
  for (auto _ : state) {
    // A session is opened for each turn, so opening is part of the measured time; the protocol,
    // context, signal and identity are shared by all iterations.
    auto session = open_direct_call_session(bench.transport, protocol->prepared(AgentRequestWire::OpenAiResponses),
                                            context, AgentProviderKey{ProviderKind::OpenAi, "sk-bench"}, run, identity);
    CountingSink sink;
    auto result = run_to_end(bench.io, stream_agent_turn(*session, &sink));
    // The division comes first and gives the number of lines: for 64 it is 16,384 * 63 = 1,032,192
    // bytes, for 4,096 it is 256 * 4,095 = 1,048,320. A lost or cut event changes the sum.
    if (!std::holds_alternative<AgentCallResult::Answered>(result.value) || sink.bytes != kTurnBytes / line * (line - 1)) {
      state.SkipWithError("the turn did not answer whole");
      // SkipWithError only records the failure; the break is what ends the loop.
      break;
    }
    benchmark::DoNotOptimize(result);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTurnBytes));
  state.counters["chunks"] = static_cast<double>(kTurnBytes / kChunkBytes);
}
// Wall time, because waiting on the socket uses no CPU time and would otherwise go uncounted.
BENCHMARK(BM_StreamedTurnThroughASession)->Arg(64)->Arg(4'096)->Unit(benchmark::kMillisecond)->UseRealTime();

// Gives the body's size, or 0 when the send or the read fails. The client is held by reference and
// must outlive the coroutine, which holds here because run_to_end waits for the end.
asio::awaitable<std::size_t> read_bare(nomvel::http::HttpClient& client, nomvel::http::Request request) {
  auto response = co_await client.send(std::move(request));
  if (!response) co_return 0;
  const auto body = co_await nomvel::http::read_body_within(*response, kTurnBytes);
  co_return body ? body->size() : 0;
}

void BM_SameBodyThroughTheBareClient(benchmark::State& state) {
  TurnBench bench(64);
  const auto auth = agent_auth_value(false, "sk-bench").value();
  for (auto _ : state) {
    // Built anew in each iteration because sending moves the request away.
    auto request = agent_stream_request(bench.transport.responses, false, AgentCallIdentity{}, auth, "{}").value();
    const auto bytes = run_to_end(bench.io, read_bare(*bench.transport.client, std::move(request)));
    // Nothing splits the lines here, so the line ends count and the full 1,048,576 bytes are
    // expected.
    if (bytes != kTurnBytes) {
      state.SkipWithError("the body did not arrive whole");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTurnBytes));
  state.counters["chunks"] = static_cast<double>(kTurnBytes / kChunkBytes);
}
BENCHMARK(BM_SameBodyThroughTheBareClient)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
