#include "nomvel/desktop/work_agent_task/browser_pages.hpp"

#include <algorithm>
#include <asio/ip/address.hpp>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "nomvel/agentic/policy/image_policy.hpp"
#include "nomvel/app/bridge/channel_wait.hpp"
#include "nomvel/app/work_runtime/lead_pages.hpp"
#include "nomvel/base/one_shot.hpp"
#include "nomvel/core/hosts.hpp"
#include "nomvel/core/utf8.hpp"
#include "nomvel/desktop/page_assist_reply.hpp"
#include "nomvel/url/url.hpp"

namespace nomvel::desktop::work_agent_task {

namespace {

namespace wr = app::work_runtime;
using Answer = std::expected<wr::BrowserPageAnswer, wr::BrowserPageFault>;

// One task's launch on the UI thread and the run's wait for it, which may end first: whichever comes second stops
// the task (a task that ended already is not stopped again).
struct LaunchCell {
  std::mutex mutex;
  std::optional<std::uint64_t> task;
  bool dropped = false;
};

class StopOnDrop {
 public:
  StopOnDrop(std::shared_ptr<WorkAgentTaskLauncher> launcher, std::shared_ptr<LaunchCell> cell)
      : launcher_(std::move(launcher)), cell_(std::move(cell)) {}
  ~StopOnDrop() {
    std::optional<std::uint64_t> task;
    {
      std::lock_guard lock(cell_->mutex);
      cell_->dropped = true;
      task = cell_->task;
    }
    if (task) static_cast<void>(launcher_->stop(*task));
  }
  StopOnDrop(const StopOnDrop&) = delete;
  StopOnDrop& operator=(const StopOnDrop&) = delete;

 private:
  std::shared_ptr<WorkAgentTaskLauncher> launcher_;
  std::shared_ptr<LaunchCell> cell_;
};

// The task's questions for the person, handed from its runtime thread to the run's wait, which asks them one at a
// time on the run's own executor. A question put once the wait left is not taken; one the wait leaves untaken hears
// that the person was not asked.
class QuestionCell {
 public:
  struct Question {
    std::string text;
    PersonQuestionEnd ended;
    std::function<void(PersonReply)> answered;
  };
  bool put(std::string text, PersonQuestionEnd ended, std::function<void(PersonReply)> answered) {
    const std::lock_guard lock(mutex_);
    if (closed_ || asked_.size() >= kPersonQuestionsPerTask) return false;
    asked_.push_back({std::move(text), std::move(ended), std::move(answered)});
    return true;
  }
  std::optional<Question> take() {
    const std::lock_guard lock(mutex_);
    if (asked_.empty()) return std::nullopt;
    Question question = std::move(asked_.front());
    asked_.pop_front();
    return question;
  }
  void close() {
    std::deque<Question> left;
    {
      const std::lock_guard lock(mutex_);
      closed_ = true;
      left = std::exchange(asked_, {});
    }
    for (Question& question : left) question.answered(PersonReply{});
  }

 private:
  std::mutex mutex_;
  std::deque<Question> asked_;
  bool closed_ = false;
};

class CloseOnDrop {
 public:
  explicit CloseOnDrop(std::shared_ptr<QuestionCell> cell) : cell_(std::move(cell)) {}
  ~CloseOnDrop() { cell_->close(); }
  CloseOnDrop(const CloseOnDrop&) = delete;
  CloseOnDrop& operator=(const CloseOnDrop&) = delete;

 private:
  std::shared_ptr<QuestionCell> cell_;
};

PersonReply person_reply_of(const wr::BrowserPageReply& reply) {
  switch (reply.kind) {
    case wr::BrowserPageReplyKind::Answered:
      return {PersonReplyKind::Answered, core::utf8::clip_with_ellipsis(reply.text, kPersonAnswerBytes)};
    case wr::BrowserPageReplyKind::Unanswered:
      return {PersonReplyKind::Unanswered, {}};
    case wr::BrowserPageReplyKind::NotAsked:
    case wr::BrowserPageReplyKind::RunStopped:
      break;
  }
  return {};
}

}  // namespace

std::string page_agent_question(std::string_view start, std::string_view question) {
  const auto parsed = url::parse(start);
  const std::string where = parsed && !parsed->host().empty() ? std::string(parsed->host()) : "a web page";
  return "The page agent working on " + where + " for this run asks: " + std::string(question);
}

bool public_page_address(std::string_view address) {
  const auto parsed = url::parse(address);
  if (!parsed || (parsed->scheme() != "https" && parsed->scheme() != "http")) return false;
  switch (parsed->host_kind()) {
    case url::HostKind::Domain:
      // The program's one rule for names of the local network.
      return !core::is_valid_certificate_exception_host(parsed->host());
    case url::HostKind::Ipv4:
    case url::HostKind::Ipv6: {
      // An address literal is held to the rule the page reader's connections are held to.
      const std::string_view host = parsed->host();
      const std::string_view bare = host.starts_with('[') ? host.substr(1, host.size() - 2) : host;
      asio::error_code error;
      const asio::ip::address ip = asio::ip::make_address(bare, error);
      return !error && agentic::is_public_connect_address(ip);
    }
    case url::HostKind::None:
    case url::HostKind::Opaque:
    case url::HostKind::Empty:
      break;
  }
  return false;
}

std::function<bool(std::string_view)> page_task_admission(std::function<bool(std::string_view)> admit,
                                                          std::string_view start, bool local_start_allowed) {
  if (!local_start_allowed || !wr::loopback_page_host(start)) return admit;
  std::string origin = url::parse(start)->origin();
  return [admit = std::move(admit), origin = std::move(origin)](std::string_view address) {
    if (admit && admit(address)) return true;
    const auto parsed = url::parse(address);
    return parsed && wr::loopback_page_host(address) && parsed->origin() == origin;
  };
}

Answer browser_page_answer(const WorkAgentTaskEnd& end, const std::optional<WorkPageTaskFindings>& findings) {
  // A task the controller's admission refused is the run's refused request, whatever else it lacks.
  if (end.admission) return std::unexpected(wr::BrowserPageFault::Refused);
  auto report = work_page_task_report(end, findings);
  if (report) return wr::BrowserPageAnswer{std::move(report->answer), std::move(report->address)};
  switch (report.error()) {
    case WorkPageTaskFailure::NotRun:
      // A context that was built but did not land on the start page is a page that did not open; anything else
      // refused the task before it had a page.
      return std::unexpected(end.landing ? wr::BrowserPageFault::NotOpened : wr::BrowserPageFault::Unavailable);
    case WorkPageTaskFailure::Stopped:
      return std::unexpected(wr::BrowserPageFault::Stopped);
    case WorkPageTaskFailure::Lost:
      return std::unexpected(wr::BrowserPageFault::NotOpened);
    case WorkPageTaskFailure::Failed:
      return std::unexpected(wr::BrowserPageFault::Failed);
    case WorkPageTaskFailure::NoAnswer:
      break;
  }
  return std::unexpected(wr::BrowserPageFault::NoAnswer);
}

wr::BrowserPageSpend browser_page_spend(const std::optional<WorkPageTaskFindings>& findings,
                                        const page_assist::PageAssistReplyModel& model) {
  wr::BrowserPageSpend spend;
  if (!findings) return spend;
  constexpr std::uint64_t kMost = std::numeric_limits<std::uint32_t>::max();
  const page_assist::PageAssistUsage& usage = findings->usage;
  const std::uint64_t tokens = usage.input > kMost || usage.output > kMost ? kMost : usage.input + usage.output;
  spend.tokens = static_cast<std::uint32_t>(std::min(tokens, kMost));
  spend.calls = findings->model_calls;
  std::optional<std::uint64_t> cost = usage.reported_cost;
  if (!cost && model.price) cost = page_assist::page_assist_computed_cost(usage, *model.price);
  spend.priced = cost.has_value();
  spend.cost_micro_usd = static_cast<std::uint32_t>(std::min(cost.value_or(0), kMost));
  return spend;
}

WorkBrowserPages::WorkBrowserPages(Inputs inputs)
    : inputs_(std::move(inputs)),
      launcher_(std::make_shared<WorkAgentTaskLauncher>(*inputs_.contexts, inputs_.ui, *inputs_.clock)) {}

asio::awaitable<wr::BrowserPageEnd> WorkBrowserPages::run(wr::BrowserPageTask task) {
  const auto admit = page_task_admission(inputs_.admit, task.start, task.local_start_allowed);
  if (!admit || !admit(task.start)) co_return wr::BrowserPageEnd{std::unexpected(wr::BrowserPageFault::Refused), {}};
  const page_assist::PageAssistReplyModel model =
      page_assist_route_model(task.model.model, std::move(task.model.route), nullptr);
  auto findings = std::make_shared<WorkPageTaskFindingsCell>();
  WorkAgentPageSideInputs side;
  side.contexts = inputs_.contexts.get();
  side.limits = inputs_.limits;
  side.findings = findings;
  side.looks = inputs_.looks;
  side.shots = inputs_.shots;
  side.admit_navigation = admit;
  auto questions = std::make_shared<QuestionCell>();
  if (task.ask) {
    side.ask_person = [questions](std::string question, PersonQuestionEnd ended,
                                  std::function<void(PersonReply)> answered) {
      return questions->put(std::move(question), std::move(ended), std::move(answered));
    };
  }
  const std::string start = task.start;
  AgentTaskSetup setup;
  setup.objective = std::move(task.objective);
  setup.start_url = std::move(task.start);
  // The task's grant is what the run admitted: its start page, on the model it names.
  setup.admitted_pages = {start};
  setup.models = std::make_shared<WorkModelProviders>(
      [model](std::uint8_t) -> std::optional<page_assist::PageAssistReplyModel> { return model; });
  setup.time_limit = task.limit;
  // A screenshot serves the task only where its model can be shown it.
  setup.visual_evidence = model.vision;
  // The page goes to the person only where the run can ask them to take it and hand it back.
  setup.capabilities.handover_allowed = static_cast<bool>(task.ask);
  // The time the page is with the person is not the task's; its finisher waits for it as the loop does.
  side.handed_over = setup.handed_over = std::make_shared<HandedOverTime>();

  auto reply = base::make_reply<wr::BrowserPageEnd>();
  auto sender = std::make_shared<base::ReplySender<wr::BrowserPageEnd>>(std::move(reply.sender));
  auto cell = std::make_shared<LaunchCell>();
  // The engine's agent side is driven from its UI thread; an unposted launch is a browser that is not there.
  const bool posted =
      inputs_.ui->post_to_main_loop([launcher = launcher_, cell, sender, findings, model, setup = std::move(setup),
                                     factory = work_agent_page_side_factory(std::move(side))]() mutable {
        const auto launched =
            launcher->launch(std::move(setup), std::move(factory), [sender, findings, model](WorkAgentTaskEnd end) {
              const auto found = findings->take();
              static_cast<void>(
                  sender->send(wr::BrowserPageEnd{browser_page_answer(end, found), browser_page_spend(found, model)}));
            });
        if (!launched) {
          static_cast<void>(sender->send(wr::BrowserPageEnd{std::unexpected(wr::BrowserPageFault::Unavailable), {}}));
          return;
        }
        bool dropped = false;
        {
          std::lock_guard lock(cell->mutex);
          cell->task = launched;
          dropped = cell->dropped;
        }
        if (dropped) static_cast<void>(launcher->stop(*launched));
      });
  if (!posted) co_return wr::BrowserPageEnd{std::unexpected(wr::BrowserPageFault::Unavailable), {}};
  const CloseOnDrop close_questions(questions);
  const StopOnDrop stop(launcher_, cell);
  // The time the person takes to answer is theirs: the task's own limit still bounds the task, this wait does not
  // count it.
  auto deadline = std::chrono::steady_clock::now() + task.limit + kBrowserPageGrace;
  for (;;) {
    std::optional<wr::BrowserPageEnd> ended;
    std::optional<QuestionCell::Question> question;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    std::optional<app::ChannelWaitEnd> end = app::ChannelWaitEnd::TimedOut;
    if (left.count() > 0) {
      end = co_await app::poll_channel_within<asio::steady_timer>(
          [&]() {
            question = questions->take();
            if (question) return app::ChannelTry::Taken;
            auto tried = reply.receiver.try_recv();
            if (!tried)
              return app::channel_try_closed(tried.error()) ? app::ChannelTry::Closed : app::ChannelTry::Empty;
            ended.emplace(std::move(*tried));
            return app::ChannelTry::Taken;
          },
          left);
    }
    if (end) {
      // A task that outlived its wait is stopped as the wait leaves; what it spent is not known here.
      const auto fault =
          *end == app::ChannelWaitEnd::TimedOut ? wr::BrowserPageFault::TimedOut : wr::BrowserPageFault::Failed;
      co_return wr::BrowserPageEnd{std::unexpected(fault), wr::BrowserPageSpend{0, 0, false, 1}};
    }
    if (ended) co_return std::move(*ended);
    const auto asked = std::chrono::steady_clock::now();
    // A question the agent's side ended (the person closed the page's window) is settled as handed back.
    const wr::BrowserPageReply person =
        co_await task.ask(page_agent_question(start, question->text),
                          {[ended = question->ended] { return ended && ended->load(std::memory_order_acquire); },
                           std::string(kQuestionHandedBackText)});
    deadline += std::chrono::steady_clock::now() - asked;
    // A stopped run's task is stopped at once, its question left unanswered so that the agent turns no more; the wait
    // goes on for the task's end, which tells what it spent.
    if (person.kind != wr::BrowserPageReplyKind::RunStopped) {
      question->answered(person_reply_of(person));
      continue;
    }
    std::optional<std::uint64_t> launched;
    {
      std::lock_guard lock(cell->mutex);
      launched = cell->task;
    }
    if (launched) static_cast<void>(launcher_->stop(*launched));
  }
}

}  // namespace nomvel::desktop::work_agent_task
