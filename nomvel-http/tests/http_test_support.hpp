#pragma once
// What the client's tests share: running a coroutine to its end on the test's io_context, and reading a whole
// response the way a caller does, chunk by chunk.

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "nomvel/http/client.hpp"
#include "nomvel/http/testing/stand_in_server.hpp"

namespace nomvel::http::test_support {

template <class T>
T run_to_end(asio::io_context& io, asio::awaitable<T> task) {
  auto done = asio::co_spawn(io, std::move(task), asio::use_future);
  io.restart();
  while (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready) io.run_one_for(std::chrono::milliseconds(5));
  return done.get();
}

// Runs the io_context a little longer: what the client posted to its strand (a dropped transfer's removal) runs.
inline void settle(asio::io_context& io, std::chrono::milliseconds span = std::chrono::milliseconds(50)) {
  io.restart();
  const auto until = std::chrono::steady_clock::now() + span;
  while (std::chrono::steady_clock::now() < until) io.run_one_for(std::chrono::milliseconds(5));
}

struct Collected {
  std::optional<Failure> send_failure;
  int status = 0;
  std::vector<ResponseField> headers;
  std::string final_url;
  std::vector<std::string> chunks;
  std::optional<Failure> body_failure;  // none when the body ended
  std::string body() const {
    std::string all;
    for (const std::string& chunk : chunks) all += chunk;
    return all;
  }
};

inline asio::awaitable<Collected> collect(HttpClient& client, Request request) {
  Collected out;
  auto response = co_await client.send(std::move(request));
  if (!response) {
    out.send_failure = response.error();
    co_return out;
  }
  out.status = response->status();
  out.headers = response->headers();
  out.final_url = response->final_url();
  for (;;) {
    auto chunk = co_await response->next_chunk();
    if (!chunk) {
      out.body_failure = chunk.error();
      break;
    }
    if (!*chunk) break;
    out.chunks.push_back(std::move(**chunk));
  }
  co_return out;
}

// A script with the faults left out.
inline testing::Script scripted(int status, std::vector<std::pair<std::string, std::string>> headers,
                                std::vector<testing::BodyPiece> body,
                                testing::BodyFraming framing = testing::BodyFraming::ContentLength) {
  testing::Script script;
  script.status = status;
  script.headers = std::move(headers);
  script.body = std::move(body);
  script.framing = framing;
  return script;
}

inline Request get(std::string url) {
  Request request;
  request.url = std::move(url);
  return request;
}

// The provider host names the TLS cases route to the stand-in.
inline const std::vector<std::string>& provider_hosts() {
  static const std::vector<std::string> hosts{"api.openai.com", "api.anthropic.com"};
  return hosts;
}

}  // namespace nomvel::http::test_support
