#pragma once
// A scripted model route for the lead's calls: each attempt takes its scripted time on the manual clock, streams its
// events and ends as scripted; the start of every attempt and every request are kept for the test.

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <deque>
#include <exception>
#include <optional>
#include <vector>

#include "nomvel/platform/manual_asio_timer.hpp"
#include "work_lead/call.hpp"

namespace lead_model_seams {

namespace wl = nomvel::app::work_lead;
namespace pt = nomvel::agentic::provider_transport;

struct ModelAttemptScript {
  std::chrono::milliseconds takes{10};
  std::vector<wl::ModelStreamEvent> events;
  wl::StreamCallAnswer answer;
};

inline pt::LeadTurnSuccess model_answer(std::vector<pt::LeadAnswerItem> items, std::uint64_t input = 100,
                                        std::uint64_t output = 20) {
  pt::LeadTurnSuccess success;
  success.usage.input_tokens = input;
  success.usage.output_tokens = output;
  success.items = std::move(items);
  return success;
}

inline ModelAttemptScript failing_attempt(wl::ModelFailureKind kind, std::uint64_t detail = 0) {
  return ModelAttemptScript{std::chrono::milliseconds(10), {}, wl::ModelFailure{kind, detail}};
}

class ScriptedModelStream final : public wl::ModelStream {
 public:
  explicit ScriptedModelStream(nomvel::platform::ManualClock& clock) : clock_(clock) {}
  asio::awaitable<wl::StreamCallAnswer> stream_model_call(pt::LeadRequest request,
                                                          wl::ModelStreamObserver observer) override {
    started.push_back(clock_.now());
    requests.push_back(std::move(request));
    ModelAttemptScript script = attempts.empty()
                                    ? ModelAttemptScript{std::chrono::milliseconds(10), {},
                                                         model_answer({pt::LeadText{"done"}})}
                                    : attempts.front();
    if (!attempts.empty()) attempts.pop_front();
    for (wl::ModelStreamEvent& event : script.events) observer(std::move(event));
    manual_asio_timer::ManualTimer wait(co_await asio::this_coro::executor);
    wait.expires_after(script.takes);
    co_await wait.async_wait(asio::use_awaitable);
    co_return script.answer;
  }
  std::deque<ModelAttemptScript> attempts;
  std::vector<nomvel::platform::Clock::time_point> started;
  std::vector<pt::LeadRequest> requests;

 private:
  nomvel::platform::ManualClock& clock_;
};

// Runs the task to its end, moving the manual clock 1 ms between polls, for at most `max_ms` of manual time;
// nothing when it did not end, or ended with an exception.
template <class T>
std::optional<T> run_on_manual_clock(asio::io_context& io, nomvel::platform::ManualClock& clock,
                                     asio::awaitable<T> task, int max_ms) {
  std::optional<T> out;
  bool threw = false;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr failure, T got) {
    threw = failure != nullptr;
    if (failure) {
      try {
        std::rethrow_exception(failure);
      } catch (const std::exception& e) {
        ADD_FAILURE() << "the task threw: " << e.what();
      }
    }
    out = std::move(got);
  });
  io.restart();
  io.poll();
  for (int i = 0; !out && i < max_ms; ++i) {
    clock.advance(std::chrono::milliseconds(1));
    io.restart();
    io.poll();
  }
  if (threw) return std::nullopt;
  return out;
}

}  // namespace lead_model_seams
