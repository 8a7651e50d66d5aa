#pragma once
// What the stand-in answers as a provider of the calls outside the agent turn stream, and the run of one such call on
// the HTTP clients' own thread (a context of the test's would be left with work the client's thread still finishes).

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <string>

#include "nomvel/http/client.hpp"
#include "nomvel/http/testing/stand_in_server.hpp"

namespace provider_answers {

// A JSON answer of `status` with its whole length.
inline nomvel::http::testing::Script json_answer(int status, std::string body) {
  nomvel::http::testing::Script script;
  script.status = status;
  script.reason = status == 200 ? "OK" : "Failed";
  script.headers = {{"content-type", "application/json"}};
  script.body = {nomvel::http::testing::BodyPiece(std::move(body))};
  return script;
}

// The same, body first: 200 unless told.
inline nomvel::http::testing::Script json_answer(std::string body, int status = 200) {
  return json_answer(status, std::move(body));
}

template <class T>
T run_on_http_thread(asio::awaitable<T> task) {
  return asio::co_spawn(nomvel::http::process_http_executor(), std::move(task), asio::use_future).get();
}

}  // namespace provider_answers
