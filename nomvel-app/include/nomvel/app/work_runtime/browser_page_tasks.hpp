#pragma once
// A page task the browser runs: a page agent opens the task's start address in a browsing context of Work's own (no
// session of the person's, nothing kept once it ends), works toward the task's objective with the model it is given,
// and answers what it found and where its page ended. The program supplies the browser's side; a run without one
// reads its pages' text alone.

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>

#include "nomvel/agentic/provider_transport/lead_client.hpp"
#include "nomvel/core/work/model_settings.hpp"

namespace nomvel::app::work_runtime {

// A model and the route its requests take.
struct LeadModelRoute {
  core::work::model::WorkModelEntry model;
  agentic::provider_transport::LeadProviderClient route;
};

// How a question the page agent put to the person ended: their answer, no answer (the question's wait ended without
// one), not asked at all, or the run stopped while it was asked (its task then stops too).
enum class BrowserPageReplyKind : std::uint8_t { Answered, Unanswered, NotAsked, RunStopped };
struct BrowserPageReply {
  BrowserPageReplyKind kind = BrowserPageReplyKind::NotAsked;
  std::string text;
  friend bool operator==(const BrowserPageReply&, const BrowserPageReply&) = default;
};
// A question the page agent's side may end before the person answers it: once `ended` answers true (the person
// handed the page back by closing its window), the question is settled with `text` and the person's pane no longer
// asks it. Its wait looks at `ended` each time it looks at the Work, every few seconds at least.
struct BrowserPageQuestionEnd {
  std::function<bool()> ended;
  std::string text;
};
// Asks the person the page agent's question as the run asks its own, on the executor the task's run is awaited on,
// and waits for its end.
using BrowserPageAsk =
    std::function<asio::awaitable<BrowserPageReply>(std::string question, BrowserPageQuestionEnd end)>;

struct BrowserPageTask {
  std::string start;
  std::string objective;
  LeadModelRoute model;
  // The task is stopped once this passes; the answer is then `TimedOut`.
  std::chrono::milliseconds limit{std::chrono::minutes(3)};
  // Where the page agent's questions to the person go; none: its agent asks nobody.
  BrowserPageAsk ask = nullptr;
  // The start is a page on this computer whose host the person allowed for the run: the task may open it and move
  // within its origin, and nowhere else on this computer or the person's network.
  bool local_start_allowed = false;
};

struct BrowserPageAnswer {
  std::string answer;
  std::string address;
  friend bool operator==(const BrowserPageAnswer&, const BrowserPageAnswer&) = default;
};

enum class BrowserPageFault : std::uint8_t {
  Refused,      // the start address is not one the browser's page tasks may open
  Unavailable,  // no browsing context could be had: no browser, or every one of Work's in use
  NotOpened,    // the start page did not open, or the page was lost on the way
  TimedOut,     // the task ran out of its time
  Stopped,      // the task was stopped before it ended
  Failed,       // the task ended with a fault
  NoAnswer,     // it ended without finding anything
};

// What a task's model calls spent, whatever the task's end: tokens in and out, the cost the provider reported or the
// model's prices give (`priced` false when neither could), and the calls sent, answered or not.
struct BrowserPageSpend {
  std::uint32_t tokens = 0;
  std::uint32_t cost_micro_usd = 0;
  bool priced = true;
  std::uint32_t calls = 0;
  friend bool operator==(const BrowserPageSpend&, const BrowserPageSpend&) = default;
};

struct BrowserPageEnd {
  std::expected<BrowserPageAnswer, BrowserPageFault> result = std::unexpected(BrowserPageFault::Failed);
  BrowserPageSpend spend;
};

class BrowserPageTasks {
 public:
  virtual ~BrowserPageTasks() = default;
  // Runs the task to its end; dropping the wait stops the task.
  virtual asio::awaitable<BrowserPageEnd> run(BrowserPageTask task) = 0;
};

}  // namespace nomvel::app::work_runtime
