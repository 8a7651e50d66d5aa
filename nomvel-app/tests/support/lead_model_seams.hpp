/*
 * Plays the far side of a model conversation so that a test can step the lead's turn loop through
 * it in manual time. The test queues attempts, mostly through answering, finishing and
 * failing_attempt, and ScriptedModelStream uses them up from the front, one per call.
 * ScriptedDispatch turns the tool calls it is handed into results, and a `finish` among them marks
 * the outcome finished. The other classes answer from public fields and append their arguments to
 * vectors, which the test reads afterwards.
 */
#pragma once
// A scripted model route for the lead's calls: each attempt takes its scripted time on the manual clock, streams its
// events and ends as scripted; the start of every attempt and every request are kept for the test. Beside it, the
// turn loop's scripted neighbours: replies and conclusion, dispatch, conversation and budget store.

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <deque>
#include <string>
#include <string_view>
#include <nlohmann/json.hpp>
#include <exception>
#include <optional>
#include <vector>

#include "nomvel/platform/manual_asio_timer.hpp"
#include "support/manual_clock_tasks.hpp"
#include "work_lead/call.hpp"
#include "work_lead/lead_turns.hpp"

namespace lead_model_seams {

namespace wl = nomvel::app::work_lead;
namespace pt = nomvel::agentic::provider_transport;

// Played in the order events, time, answer. The answer holds either a success or a ModelFailure.
struct ModelAttemptScript {
  std::chrono::milliseconds takes{10};
  std::vector<wl::ModelStreamEvent> events;
  wl::StreamCallAnswer answer;
};

// The usage is what a test of token limits adjusts: ten answers with the defaults report 1,000
// input and 200 output tokens together.
inline pt::LeadTurnSuccess model_answer(std::vector<pt::LeadAnswerItem> items, std::uint64_t input = 100,
                                        std::uint64_t output = 20) {
  pt::LeadTurnSuccess success;
  success.usage.input_tokens = input;
  success.usage.output_tokens = output;
  success.items = std::move(items);
  return success;
}

// Streams nothing and still takes 10 ms. If the caller then waits 500 ms before it retries, the
// next entry in `started` lies 510 ms after this one.
inline ModelAttemptScript failing_attempt(wl::ModelFailureKind kind, std::uint64_t detail = 0) {
  return ModelAttemptScript{std::chrono::milliseconds(10), {}, wl::ModelFailure{kind, detail}};
}

class ScriptedModelStream final : public wl::ModelStream {
 public:
  explicit ScriptedModelStream(nomvel::platform::ManualClock& clock) : clock_(clock) {}
  asio::awaitable<wl::StreamCallAnswer> stream_model_call(pt::LeadRequest request,
                                                          wl::ModelStreamObserver observer) override {
    // Both records are made before the wait, so an attempt that is cancelled midway is still
    // listed. The body runs when the call is awaited, not when the awaitable is made.
    started.push_back(clock_.now());
    requests.push_back(std::move(request));
    // With the queue used up, further calls get a plain "done" text without a tool call. The
    // script is copied out because pop_front destroys the entry.
    ModelAttemptScript script = attempts.empty()
                                    ? ModelAttemptScript{std::chrono::milliseconds(10), {},
                                                         model_answer({pt::LeadText{"done"}})}
                                    : attempts.front();
    if (!attempts.empty()) attempts.pop_front();
    // The events reach the observer at the attempt's start time; after them the stream is silent
    // for the whole of `takes`.
    for (wl::ModelStreamEvent& event : script.events) observer(std::move(event));
    manual_asio_timer::ManualTimer wait(co_await asio::this_coro::executor);
    wait.expires_after(script.takes);
    // Completes when the manual clock is moved past the expiry. A cancelled wait throws here, and
    // then no answer is returned.
    co_await wait.async_wait(asio::use_awaitable);
    co_return script.answer;
  }
  std::deque<ModelAttemptScript> attempts;
  std::vector<nomvel::platform::Clock::time_point> started;
  std::vector<pt::LeadRequest> requests;

 private:
  // Held by reference, so the clock has to outlive the stream.
  nomvel::platform::ManualClock& clock_;
};

// The conclusion answers the failed flag with the reason as its code, so that a test sees which reason ended it.
class ScriptedReplies final : public wl::seams::LeadReplies {
 public:
  asio::awaitable<std::optional<std::string>> load_skill_for_run(std::shared_ptr<wl::LeadRun>, std::string name) override {
    loaded.push_back(name);
    co_return skill_text;
  }
  asio::awaitable<void> record_model_failure(std::shared_ptr<wl::LeadRun>, std::uint8_t kind) override {
    failures.push_back(kind);
    co_return;
  }
  // A finish that carries a reply object publishes the reply.
  bool publishes_reply(const pt::LeadToolCall& call) override {
    // tool_call("finish") carries an empty object and so publishes nothing; a test of early
    // publishing builds the call with a "reply" argument itself.
    return call.name == "finish" && call.arguments.is_object() && call.arguments.contains("reply");
  }
  asio::awaitable<nomvel::app::work_lead::ToolCallResult> publish_early_reply(std::shared_ptr<wl::LeadRun>,
                                                                              pt::LeadToolCall call) override {
    published.push_back(call.call_id);
    co_return nomvel::app::work_lead::tool_text_result("Placed reply");
  }
  asio::awaitable<wl::seams::LeadLoopEnd> conclude_unfinished_run(std::shared_ptr<wl::LeadRun>, std::uint8_t reason) override {
    reasons.push_back(reason);
    // Reason 3 ends with code 103. The sum is an int cut back to eight bits, so reasons up to 155
    // keep their distinct code.
    co_return wl::seams::LeadLoopEnd{true, static_cast<std::uint8_t>(100 + reason)};
  }
  // Clear it to answer that there is no such skill; the name is recorded either way.
  std::optional<std::string> skill_text = std::string("Plan the day.");
  std::vector<std::string> loaded;
  std::vector<std::uint8_t> failures;
  std::vector<std::uint8_t> reasons;
  std::vector<std::string> published;
};

// Finishes on a `finish` call; every other call is a result, with progress as scripted.
class ScriptedDispatch final : public wl::seams::LeadDispatch {
 public:
  asio::awaitable<wl::seams::LeadDispatchOutcome> dispatch_lead_tool_call(std::shared_ptr<wl::LeadRun>,
                                                                      std::vector<pt::LeadToolCall> calls,
                                                                      std::optional<wl::seams::EarlyLeadCall> early) override {
    // The early call is just noted; the results below are built from `calls` alone.
    if (early) early_calls.push_back(early->call.call_id);
    wl::seams::LeadDispatchOutcome outcome;
    outcome.progress = progress;
    for (const auto& call : calls) {
      outcome.results.push_back({call.call_id, "ok " + call.name, false});
      // One finish anywhere marks the whole batch: calls `read`, `finish`, `read` give three
      // results and a finished outcome.
      outcome.finished = outcome.finished || call.name == "finish";
    }
    ++dispatched;
    co_return outcome;
  }
  // Applies to the whole batch; set it to false to play turns that get nowhere.
  bool progress = true;
  int dispatched = 0;
  std::vector<std::string> early_calls;
};

class RecordingConversation final : public wl::seams::LeadConversation {
 public:
  // Leaves the messages untouched, so the requests a test reads back hold the conversation as the
  // loop built it.
  void compact_lead_conversation(std::vector<pt::LeadMessage>&, std::size_t bound) override {
    bounds.push_back(bound);
  }
  // Four different numbers, so a test can tell which measure ended up where.
  wl::seams::LeadRequestMeasure measure_lead_request(const pt::LeadRequest&) override { return {1, 2, 3, 4}; }
  std::string status_line_from_text(std::string_view text) override { return "status: " + std::string(text); }
  std::vector<std::size_t> bounds;
};

class ScriptedBudgetStore final : public wl::seams::RunBudgetStore {
 public:
  asio::awaitable<std::optional<std::uint8_t>> write_run_budget(nomvel::core::work::runtime::WorkExecutionLimits limits) override {
    // Recorded even when `failure` is set, so a refused write shows up here as well.
    written.push_back(limits);
    co_return failure;
  }
  std::optional<std::uint8_t> failure;
  std::vector<nomvel::core::work::runtime::WorkExecutionLimits> written;
};

// Give separate ids when one answer carries several calls; with the default their results cannot
// be told apart.
inline pt::LeadAnswerItem tool_call(std::string name, std::string id = "c1") {
  return pt::LeadToolCall{std::move(id), std::move(name), nlohmann::json::object()};
}
// The stop reason stays EndTurn even when the items hold tool calls, unless the test passes
// another.
inline ModelAttemptScript answering(std::vector<pt::LeadAnswerItem> items,
                             pt::LeadStopReason stop = pt::LeadStopReason::EndTurn) {
  pt::LeadTurnSuccess success = model_answer(std::move(items));
  success.stop_reason = stop;
  return ModelAttemptScript{std::chrono::milliseconds(10), {}, success};
}
inline ModelAttemptScript finishing() { return answering({tool_call("finish")}); }

// The texts of the person's messages of a request, in order.
inline std::vector<std::string> user_texts(const pt::LeadRequest& request) {
  std::vector<std::string> out;
  for (const auto& message : request.messages) {
    if (const auto* user = std::get_if<pt::LeadUserMessage>(&message)) {
      // A message with two texts gives two entries; items of other types are skipped.
      for (const auto& item : user->items) {
        if (const auto* text = std::get_if<pt::LeadText>(&item)) out.push_back(text->text);
      }
    }
  }
  return out;
}

using manual_clock_tasks::run_on_manual_clock;

}  // namespace lead_model_seams
