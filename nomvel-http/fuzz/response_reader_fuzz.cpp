// libFuzzer target over the client's reading of an answer: the input is what a host sends back (status line, header
// fields, a body framed by its length, by chunks or by the connection's end), handed to a real client over a loopback
// connection the target answers on the client's own loop, and read as the program reads answers: `send`, then
// `read_body_within` at a caller's limit. What must hold: the send ends in a response or a failure, the body in the
// whole body within the limit, "too long" or a failure; a response only once a head ended; fields have names; the same
// input answers the same twice. Never a crash, a sanitizer report, a hang (the bytes end, then the connection) or a
// queue that grows past its bound.
//
// The first byte picks the body limit, the request's method and whether redirects are followed; with them followed,
// the rest is one answer per connection, split at NUL bytes. (The transfer library is not instrumented: coverage
// counts the client's own reading of what it hands over.)
//
//   bash scripts/fuzz 300 fuzz_http_response_reader

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "../src/client_core.hpp"
#include "nomvel/http/client.hpp"

namespace {

using namespace nomvel::http;
using namespace std::chrono_literals;

constexpr auto kAwait = asio::experimental::as_tuple(asio::use_awaitable);

void check(bool holds) {
  if (!holds) std::abort();
}

// Each input stays quick to answer; a longer answer is no different to the client.
constexpr std::size_t kMaxAnswerBytes = 64 * 1024;
constexpr std::size_t kBodyLimits[] = {0, 7, 4096, std::size_t{1} << 20};

struct Outcome {
  std::optional<FailureKind> send_failure;
  int status = 0;
  std::vector<ResponseField> headers;
  std::string final_url;
  std::string body;
  bool too_long = false;
  std::optional<FailureKind> body_failure;
  bool done = false;
  friend bool operator==(const Outcome&, const Outcome&) = default;
};

// The client and, on its own loop, the answering end of each connection it opens: a loopback socket accepted in the
// process, which writes the next answer and ends its sending side. No thread and no server of the tests.
struct Bench {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor{io, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
  std::unique_ptr<HttpClient> client;
  std::deque<std::string> answers;  // one per connection the client opens
  // Kept open until the input was read, so that nothing is reset under the client.
  std::vector<std::shared_ptr<asio::ip::tcp::socket>> answering;

  Bench() {
    ClientOptions options;
    options.schemes = AllowedSchemes::HttpAndHttps;
    options.idle_connection_limit = 0s;  // every send connects anew, so no input reads what another left
    options.connect_limit = 2'000ms;
    options.request_limit = 5'000ms;
    options.read_gap_limit = 2'000ms;
    options.queued_body_limit = 1024;  // a body past it pauses the transfer while the reader lags
    client = HttpClient::create(io.get_executor(), options);
    check(client != nullptr);
    auto routing = std::make_shared<TestRouting>();
    // Whatever host a Location names, nothing is resolved and every connection comes here.
    routing->connect_to = {"::127.0.0.1:" + std::to_string(acceptor.local_endpoint().port())};
    set_test_routing(*client, std::move(routing));
    asio::co_spawn(io, answer_each(), asio::detached);
  }

  asio::awaitable<void> answer_each() {
    for (;;) {
      auto [error, socket] = co_await acceptor.async_accept(kAwait);
      if (error) continue;
      std::string answer;
      if (!answers.empty()) {
        answer = std::move(answers.front());
        answers.pop_front();
      }
      answering.push_back(std::make_shared<asio::ip::tcp::socket>(std::move(socket)));
      asio::co_spawn(io, send_answer(answering.back(), std::move(answer)), asio::detached);
    }
  }

  static asio::awaitable<void> send_answer(std::shared_ptr<asio::ip::tcp::socket> socket, std::string answer) {
    const auto [error, written] = co_await asio::async_write(*socket, asio::buffer(answer), kAwait);
    asio::error_code ignored;
    if (!error) socket->shutdown(asio::ip::tcp::socket::shutdown_send, ignored);  // the answer ends with its bytes
  }

  // After an input: the client lets go of what it held, then the answering ends close (a write still waiting for
  // the client, which stopped reading, ends with them).
  void settle() {
    io.poll();
    asio::error_code ignored;
    for (const auto& socket : answering) socket->close(ignored);
    answering.clear();
    io.poll();
    io.restart();
  }
};

asio::awaitable<void> read(HttpClient& client, Request request, std::size_t limit, Outcome& out) {
  auto response = co_await client.send(std::move(request));
  if (!response) {
    out.send_failure = response.error().kind;
  } else {
    out.status = response->status();
    out.headers = response->headers();
    out.final_url = response->final_url();
    auto body = co_await read_body_within(*response, limit);
    if (body) {
      out.body = std::move(*body);
    } else if (body.error().too_long) {
      out.too_long = true;
    } else {
      out.body_failure = body.error().failure.kind;
    }
  }
  out.done = true;
}

Outcome answer(Bench& bench, const std::vector<std::string>& answers, std::uint8_t choice) {
  bench.answers.assign(answers.begin(), answers.end());
  Request request;
  request.url = "http://answer.test/v1/answer";
  if ((choice & 4) != 0) {
    request.method = "POST";
    request.body = "{\"q\":1}";
    request.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer k", true}};
  }
  if ((choice & 8) != 0) {
    // Two hops at most, over plain HTTP: an https hop would only try a TLS handshake against the answer's bytes,
    // which costs a hundred times an answer and reads nothing of it.
    request.redirects = [](std::span<const std::string> visited, std::string_view next) {
      return visited.size() <= 2 && next.starts_with("http:");
    };
  }
  const std::size_t limit = kBodyLimits[choice & 3];
  Outcome out;
  asio::co_spawn(bench.io, read(*bench.client, std::move(request), limit, out), asio::detached);
  while (!out.done && bench.io.run_one() != 0) {
  }
  bench.settle();
  check(out.done);
  check(out.body.size() <= limit);
  if (!out.send_failure) {
    // A response is had only once a head ended: with a line that is empty or, as the transfer library reads it,
    // one that begins with a carriage return (what follows it is the body).
    check(std::ranges::any_of(answers, [](std::string_view a) {
      return a.find("\n\n") != std::string_view::npos || a.find("\n\r") != std::string_view::npos;
    }));
    check(out.status >= 0 && out.status <= 999 && out.final_url.starts_with("http"));
    for (const ResponseField& field : out.headers) check(!field.name.empty());
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0 || size > kMaxAnswerBytes) return 0;
  static Bench bench;
  const std::uint8_t choice = data[0];
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::vector<std::string> answers;
  if ((choice & 8) != 0) {
    for (std::size_t at = 0;;) {
      const std::size_t cut = rest.find('\0', at);
      answers.emplace_back(rest.substr(at, cut - at));
      if (cut == std::string_view::npos) break;
      at = cut + 1;
    }
  } else {
    answers.emplace_back(rest);
  }
  const Outcome first = answer(bench, answers, choice);
  const Outcome second = answer(bench, answers, choice);
  check(first == second);
  return 0;
}
