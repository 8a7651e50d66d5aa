#pragma once
// One reply of the page assistant: the fixed system prompt and the request every model call sends, the person's
// message built from the attachments and the words, the earlier exchanges, the bounded loop of model calls with its
// paced text and its tool batches, the faults a model failure becomes, the transcript lines and the cost.
//
// The loop reaches everything through `PageAssistReplyPorts`: the model, the page reads, the reply's changes, the
// log and the tools. Every wait of the loop (a model call, a page read, a tool) is abandoned when the reply's stop
// signal fires.
//
// Only the page-assistant host, the program and their tests include this header: it brings in Asio's coroutine
// support and the provider transport's JSON requests.

#include <algorithm>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "nomvel/agentic/provider_transport/lead_client.hpp"
#include "nomvel/core/work/model_settings.hpp"
#include "nomvel/ipc/page_assist.hpp"
#include "nomvel/page_assist/conversation/conversation.hpp"
#include "nomvel/page_assist/reply/handle.hpp"
#include "nomvel/page_assist/reply/text_stream.hpp"
#include "nomvel/page_assist/reply/tool_catalogue.hpp"
#include "nomvel/page_assist/stream/fences.hpp"
#include "nomvel/page_assist/text_rules.hpp"

namespace nomvel::app::work_models {
class WorkModels;
}

namespace nomvel::desktop {

// ---- Limits and fixed texts -----------------------------------------------------------------------------------------

inline constexpr std::uint32_t kPageAssistModelCalls = 16;
inline constexpr std::uint32_t kPageAssistToolCalls = 40;
inline constexpr std::chrono::seconds kPageAssistCallLimit{90};
inline constexpr std::chrono::milliseconds kPageAssistTextPace{50};
inline constexpr std::uint32_t kPageAssistLeastOutput = 8'192;
inline constexpr std::uint32_t kPageAssistMostOutput = 32'000;
inline constexpr std::size_t kPageAssistHistoryExchanges = 10;
inline constexpr std::string_view kPageAssistStopToolsText =
    "Stop using tools now. In two or three sentences tell the person what you did and what is left.";
inline constexpr std::string_view kPageAssistTooManyToolsText =
    "Too many tool calls in one reply; answer with what you have.";

// The system prompt, 5,722 bytes, sent as the only system part and marked cacheable.
std::string_view page_assist_system_prompt();
// "zk_" and 16 lower-case hexadecimal digits over the system prompt and the names of the tools sent.
std::string page_assist_cache_key(std::span<const std::string> tool_names);

// ---- The model ------------------------------------------------------------------------------------------------------

using PageAssistEffort = core::work::model::WorkModelReasoning;

// The streaming call of the reply's provider for one model call: every text delta of the answer reaches `observer`
// as it arrives; the finished answer or the failure is returned. Dropping the call (cancelling it) ends it.
class PageAssistModelStream {
 public:
  virtual ~PageAssistModelStream() = default;
  virtual asio::awaitable<agentic::provider_transport::LeadTurnResult> stream_model_turn(
      agentic::provider_transport::LeadRequest request, agentic::provider_transport::LeadStreamObserver observer) = 0;
};

// The model a reply runs on, as the model port resolved it for the reply's profile.
struct PageAssistReplyModel {
  core::work::model::WorkModelProvider provider = core::work::model::WorkModelProvider::Compatible;
  core::work::model::WorkModelWire wire = core::work::model::WorkModelWire::ChatCompletions;
  std::string model;  // the identity sent to the provider
  std::string display_name;
  std::uint32_t output_limit = 0;
  bool tools = false;
  bool takes_effort = false;
  // The reply's effort; none runs the model at its own.
  std::optional<PageAssistEffort> effort;
  // Per million tokens, in millionths of a US dollar.
  std::optional<core::work::model::WorkModelPrice> price;
  std::shared_ptr<PageAssistModelStream> stream;
};
using PageAssistModelFor = std::expected<PageAssistReplyModel, agentic::provider_transport::LeadModelFailure>;

// The lead client on one model route, one turn per call and no retries (a rate limit ends the reply with the
// provider's delay). The route's prices are left out of the call, so the cost a call answers is only what the
// provider reported; the reply prices tokens itself. `record` is told each call's outcome tag.
std::shared_ptr<PageAssistModelStream> page_assist_lead_stream(agentic::provider_transport::LeadProviderClient route,
                                                               std::function<void(std::uint8_t outcome)> record);

// The page role's model of the Work models for the profile (its identifier text), streaming through the lead client
// on the model's route; the provider's key is asked afresh for every call, and each call's outcome is recorded
// against the key as Work's own calls are. A profile without a page model answers that no key is stored.
asio::awaitable<PageAssistModelFor> page_assist_work_model(app::work_models::WorkModels& models, std::string profile);

// The output limit sent: raised to 8,192 and lowered to 32,000.
std::uint32_t page_assist_output_limit(std::uint32_t model_limit);
// XHigh and Max lowered to High.
std::optional<PageAssistEffort> page_assist_lowered_effort(std::optional<PageAssistEffort> effort);
// The effort sent: none for a model that takes none.
std::optional<PageAssistEffort> page_assist_request_effort(const PageAssistReplyModel& model);
// The request of one model call over the conversation so far; no tools for a model that takes none.
agentic::provider_transport::LeadRequest page_assist_model_request(
    const PageAssistReplyModel& model, std::span<const agentic::provider_transport::LeadToolDefinition> tools,
    std::string_view cache_key, std::vector<agentic::provider_transport::LeadMessage> messages);

// The fault a model failure ends the reply with; also for a model the port could not give.
ipc::page_assist::PageAssistFaultV1 page_assist_model_fault(const agentic::provider_transport::LeadModelFailure& failure);
// A model call without a result within 90 seconds.
ipc::page_assist::PageAssistFaultV1 page_assist_deadline_fault();

// ---- Usage and cost -------------------------------------------------------------------------------------------------

// The sums of a reply's calls; each saturates at the largest value.
struct PageAssistUsage {
  std::uint64_t input = 0;  // cached input included
  std::uint64_t cached = 0;
  std::uint64_t cache_write = 0;
  std::uint64_t output = 0;
  std::uint64_t reasoning = 0;
  // Millionths of a US dollar that the provider reported; a side without one takes the other's.
  std::optional<std::uint64_t> reported_cost;
  void add(const PageAssistUsage& call);
  friend bool operator==(const PageAssistUsage&, const PageAssistUsage&) = default;
};

// "OpenAI", "Anthropic", …, and "your server" for a compatible endpoint.
std::string_view page_assist_provider_name(core::work::model::WorkModelProvider provider);
// ceil((uncached × input + output × output price) / 10^6) + ceil(cached × cached price / 10^6), saturating.
std::uint64_t page_assist_computed_cost(const PageAssistUsage& usage, const core::work::model::WorkModelPrice& price);
ipc::page_assist::PageAssistCostV1 page_assist_reply_cost(const PageAssistReplyModel& model,
                                                          const PageAssistUsage& usage);
// Millionths of a US dollar as the short decimal text of dollars: "0.004", "1.23"; no floating point.
std::string usd_estimate_text(std::uint64_t micro_usd);

// ---- The person's message -------------------------------------------------------------------------------------------

using page_assist::element_block_text;
using page_assist::neutralise_block_markers;
using page_assist::page_block_text;
using page_assist::person_text_for_model;
using page_assist::selection_block_text;
// The letter of the reply's page read at `index`: "a" to "z", then "aa" to "zz"; "?" past those.
std::string page_assist_page_letter(std::size_t index);
// "(The page {host} could not be read just now.)"
std::string page_assist_unread_page_text(std::string_view host);

using page_assist::PageAssistExchange;
// `conversation_history_for_model` of the messages before message `before`.
std::vector<PageAssistExchange> page_assist_history_for_model(const ipc::page_assist::PageAssistConversationV1& conversation,
                                                              std::uint32_t before);

// ---- Transcript -----------------------------------------------------------------------------------------------------

using page_assist::page_assist_log_line;
// "start model=… effort=None|Some(High) tools=true attachments=1 suggestion=None|Some(Summarize)"
std::string page_assist_start_line(const PageAssistReplyModel& model, std::size_t attachments,
                                   std::optional<ipc::page_assist::PageAssistSuggestionV1> suggestion);
// "EndTurn", "ToolUse", "MaxTokens", "Refused"
std::string_view page_assist_stop_name(agentic::provider_transport::LeadStopReason reason);
// "call stop=… in=… cached=… out=… reasoning=… text_blocks=…"
std::string page_assist_call_line(const agentic::provider_transport::LeadTurnSuccess& answer, std::size_t blocks);

// ---- Stop -----------------------------------------------------------------------------------------------------------

enum class PageAssistStopReason : std::uint8_t { Stopped, Gone };

// Wakes a waiting reply loop; filled from any thread, at most one wake pending.
using PageAssistWake = asio::experimental::concurrent_channel<void(asio::error_code, bool)>;

// The stop signal of a running reply. The first reason given wins; firing wakes the wait in progress.
class PageAssistStopSignal {
 public:
  void fire(PageAssistStopReason reason);
  std::optional<PageAssistStopReason> reason() const;
  // The wait in progress, woken when the signal fires; a wake set after the signal fired is woken at once.
  void watch(std::shared_ptr<PageAssistWake> wake);

 private:
  mutable std::mutex mutex_;
  std::optional<PageAssistStopReason> reason_;
  std::weak_ptr<PageAssistWake> wake_;
};

// ---- Tools and ports ------------------------------------------------------------------------------------------------

// One page as a reply read it; every text is the page's own.
struct PageAssistPageRead {
  std::string host;
  std::optional<std::string> title;
  std::string readout;
};

// A tool's result for the model: a fixed sentence, with the error flag for a refusal.
struct PageAssistToolAnswer {
  std::string text;
  bool error = false;
  friend bool operator==(const PageAssistToolAnswer&, const PageAssistToolAnswer&) = default;
};
// What the agent turn answers for one accepted call: the result, or the fault that ends the reply.
using PageAssistTurnOutcome = std::expected<PageAssistToolAnswer, ipc::page_assist::PageAssistFaultV1>;

// The tools a reply offers and the agent turn that runs them.
class PageAssistReplyTools {
 public:
  virtual ~PageAssistReplyTools() = default;
  // The definitions in catalogue order; empty: no tool is offered.
  virtual std::vector<agentic::provider_transport::LeadToolDefinition> catalogue() = 0;
  // Whether the call's arguments fit its tool, and whether the accepted call ends the batch (a hand-off).
  enum class Admit : std::uint8_t { Refused, Accepted, AcceptedLast };
  virtual Admit read_tool_arguments(const agentic::provider_transport::LeadToolCall& call) = 0;
  // One of the tools' names, or "unknown".
  virtual std::string_view tool_name_for_log(std::string_view name) = 0;
  virtual asio::awaitable<PageAssistTurnOutcome> page_assist_agent_turn(agentic::provider_transport::LeadToolCall call) = 0;
};

// The reading half of a reply's tools: the nine-tool catalogue, its argument reader (a hand-off ends the batch) and
// the log names. What each call then does is the agent turn's.
class PageAssistCatalogueTools : public PageAssistReplyTools {
 public:
  std::vector<agentic::provider_transport::LeadToolDefinition> catalogue() override;
  Admit read_tool_arguments(const agentic::provider_transport::LeadToolCall& call) override;
  std::string_view tool_name_for_log(std::string_view name) override;
};

// What one reply reaches. Every operation but the awaited ones returns at once.
class PageAssistReplyPorts {
 public:
  virtual ~PageAssistReplyPorts() = default;
  virtual asio::awaitable<PageAssistModelFor> model_for_reply() = 0;
  // The attached page read for the reply, or none when it cannot be read.
  virtual asio::awaitable<std::optional<PageAssistPageRead>> read_attached_page(
      ipc::page_assist::attachment::Page page) = 0;
  // One change of the reply; false when it did not apply (the conversation is gone, or the block is full).
  virtual bool apply(ipc::page_assist::PageAssistEventV1 change) = 0;
  virtual std::size_t block_count() = 0;
  virtual void log_line(std::string_view line) = 0;
  // The cite of a passage of a page the reply read, registered in the reply's cites. None until the reply keeps the
  // passages of its pages: a reference then leaves no mark.
  virtual std::optional<ipc::page_assist::PageAssistCiteV1> cite_passage(page_assist::PageRef ref) {
    static_cast<void>(ref);
    return std::nullopt;
  }
  // None: no tool is offered.
  virtual std::shared_ptr<PageAssistReplyTools> tools() = 0;
};

// ---- The loop -------------------------------------------------------------------------------------------------------

namespace page_assist_outcome {
struct Done {
  ipc::page_assist::PageAssistCostV1 cost;
  friend bool operator==(const Done&, const Done&) = default;
};
struct Failed {
  ipc::page_assist::PageAssistFaultV1 fault;
  friend bool operator==(const Failed&, const Failed&) = default;
};
struct Stopped {
  PageAssistStopReason reason = PageAssistStopReason::Stopped;
  friend bool operator==(const Stopped&, const Stopped&) = default;
};
}  // namespace page_assist_outcome
using PageAssistAgentOutcome =
    std::variant<page_assist_outcome::Done, page_assist_outcome::Failed, page_assist_outcome::Stopped>;

// What the loop is given of the reply.
struct PageAssistReplyInput {
  std::string conversation;
  std::uint32_t reply = 0;
  ipc::page_assist::message::Person message;
  std::vector<PageAssistExchange> history;
};

// The text the model streams, through the cite rules, in emissions at most one per 50 milliseconds (the first at
// once), into the reply's open text block (`page_assist::TextStreamBuffer` on the loop's clock); a full block
// continues in a new one, and nothing goes past the reply's last block.
class PageAssistTextPacer {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  explicit PageAssistTextPacer(PageAssistReplyPorts& ports) : reply_(ports), buffer_(reply_) {}
  // A piece of model text: emitted at once when 50 ms passed since the last emission.
  void take(std::string_view piece, time_point now) { buffer_.stream_text(piece, milliseconds_of(now)); }
  // Emits what waits when its time has come.
  void tick(time_point now) { buffer_.tick(milliseconds_of(now)); }
  // When what waits is due; none while nothing waits.
  std::optional<time_point> due() const;
  // Emits what waits and closes the open block: later text starts a new one (a tool may add a block meanwhile).
  void flush() { buffer_.close_text_block(); }
  // Text was streamed into a block not closed yet, or waits to be.
  bool open() const { return buffer_.open(); }

 private:
  class Reply final : public page_assist::TextStreamReply {
   public:
    explicit Reply(PageAssistReplyPorts& ports) : ports_(ports) {}
    std::uint16_t current_block_count() override;
    bool apply_text(std::uint16_t block, std::string delta) override;
    void apply_cites(std::uint16_t block, std::vector<ipc::page_assist::PageAssistCiteV1> cites) override;
    std::optional<ipc::page_assist::PageAssistCiteV1> cite_passage(page_assist::PageRef ref) override;

   private:
    PageAssistReplyPorts& ports_;
  };
  static std::uint64_t milliseconds_of(time_point t);
  Reply reply_;
  page_assist::TextStreamBuffer buffer_;
};

// The first model message: the attachments' parts, then the person's words.
asio::awaitable<std::vector<std::string>> page_assist_person_parts(std::shared_ptr<PageAssistReplyPorts> ports,
                                                                   ipc::page_assist::message::Person message);

namespace page_assist_detail {

// What one model call ended with.
struct CallStopped {
  PageAssistStopReason reason;
};
struct CallTimedOut {};
using CallEnd = std::variant<agentic::provider_transport::LeadTurnResult, CallStopped, CallTimedOut>;

// Filled by the streaming call; drained by the loop under its lock, deltas before the result.
struct CallBox {
  explicit CallBox(const asio::any_io_executor& executor) : wake(std::make_shared<PageAssistWake>(executor, 1)) {}
  std::mutex mutex;
  std::deque<std::string> deltas;
  std::optional<agentic::provider_transport::LeadTurnResult> result;
  std::shared_ptr<PageAssistWake> wake;
  // Bound to the call: it lives as long as the call's completion holds the box.
  asio::cancellation_signal cancel;
  void poke() { wake->try_send(asio::error_code{}, true); }
};

template <class Timer>
asio::awaitable<void> wait_wake_or(PageAssistWake& wake, Timer& timer) {
  using namespace asio::experimental::awaitable_operators;
  static_cast<void>(co_await (wake.async_receive(asio::experimental::as_tuple(asio::use_awaitable)) ||
                              timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable))));
}

template <class Timer>
asio::awaitable<CallEnd> stream_call(std::shared_ptr<PageAssistModelStream> model,
                                     agentic::provider_transport::LeadRequest request,
                                     PageAssistTextPacer& pacer, PageAssistStopSignal& stop) {
  namespace pt = agentic::provider_transport;
  const auto executor = co_await asio::this_coro::executor;
  auto box = std::make_shared<CallBox>(executor);
  stop.watch(box->wake);
  auto observer = [box](pt::LeadStreamDelta&& delta) {
    auto* text = std::get_if<pt::LeadText>(&delta);
    if (!text) return;
    {
      const std::lock_guard lock(box->mutex);
      box->deltas.push_back(std::move(text->text));
    }
    box->poke();
  };
  // The call holds the stream: a reply that ended meanwhile does not take it from under the call.
  auto call = [model = std::move(model), request = std::move(request), observer = std::move(observer)]() mutable {
    return model->stream_model_turn(std::move(request), std::move(observer));
  };
  asio::co_spawn(executor, std::move(call),
                 asio::bind_cancellation_slot(box->cancel.slot(), [box](std::exception_ptr failed, pt::LeadTurnResult result) {
                   {
                     const std::lock_guard lock(box->mutex);
                     box->result = failed ? pt::LeadTurnResult(std::unexpected(pt::lead_failure(
                                                pt::LeadModelFailureKind::Protocol)))
                                          : std::move(result);
                   }
                   box->poke();
                 }));
  const auto deadline = Timer::clock_type::now() + kPageAssistCallLimit;
  const auto steady_now = [] {
    return std::chrono::steady_clock::time_point(Timer::clock_type::now().time_since_epoch());
  };
  Timer timer(executor);
  for (;;) {
    std::deque<std::string> deltas;
    std::optional<pt::LeadTurnResult> result;
    {
      const std::lock_guard lock(box->mutex);
      deltas.swap(box->deltas);
      if (box->result) result = std::move(box->result);
    }
    // Events first, then the text timer, then the result.
    for (const std::string& delta : deltas) pacer.take(delta, steady_now());
    if (const auto reason = stop.reason()) {
      box->cancel.emit(asio::cancellation_type::terminal);
      pacer.flush();
      co_return CallStopped{*reason};
    }
    pacer.tick(steady_now());
    if (result) co_return std::move(*result);
    if (Timer::clock_type::now() >= deadline) {
      box->cancel.emit(asio::cancellation_type::terminal);
      co_return CallTimedOut{};
    }
    auto until = deadline;
    if (const auto due = pacer.due()) {
      until = std::min(until, typename Timer::clock_type::time_point(
                                  std::chrono::duration_cast<typename Timer::duration>(due->time_since_epoch())));
    }
    timer.expires_at(until);
    co_await wait_wake_or(*box->wake, timer);
  }
}

// Awaits the task `start` begins unless the stop fires first; none then, and the task is dropped. None too when the
// task failed. The task keeps `start`, and what it holds, for as long as it runs, which may be past this wait.
template <class Timer, class Start, class T = typename std::invoke_result_t<Start&>::value_type>
asio::awaitable<std::optional<T>> unless_stopped(Start start, PageAssistStopSignal& stop) {
  const auto executor = co_await asio::this_coro::executor;
  struct Slot {
    explicit Slot(const asio::any_io_executor& e) : wake(std::make_shared<PageAssistWake>(e, 1)) {}
    std::mutex mutex;
    std::optional<T> value;
    bool failed = false;
    std::shared_ptr<PageAssistWake> wake;
    asio::cancellation_signal cancel;
  };
  auto slot = std::make_shared<Slot>(executor);
  stop.watch(slot->wake);
  asio::co_spawn(executor, std::move(start),
                 asio::bind_cancellation_slot(slot->cancel.slot(), [slot](std::exception_ptr failed, T value) {
                   {
                     const std::lock_guard lock(slot->mutex);
                     if (failed) {
                       slot->failed = true;
                     } else {
                       slot->value = std::move(value);
                     }
                   }
                   slot->wake->try_send(asio::error_code{}, true);
                 }));
  Timer timer(executor);
  for (;;) {
    if (stop.reason()) {
      slot->cancel.emit(asio::cancellation_type::terminal);
      co_return std::nullopt;
    }
    {
      const std::lock_guard lock(slot->mutex);
      if (slot->value) co_return std::move(slot->value);
      if (slot->failed) co_return std::nullopt;
    }
    // The stop and the task both wake the slot; the timer is a fallback that has the wait look again.
    timer.expires_after(kPageAssistCallLimit);
    co_await wait_wake_or(*slot->wake, timer);
  }
}

}  // namespace page_assist_detail

// Runs one reply to its end. The loop's timers are `Timer` (the tests' manual clock); `stop` is the reply's signal.
template <class Timer = asio::steady_timer>
asio::awaitable<PageAssistAgentOutcome> run_page_assist_agent(PageAssistReplyInput input,
                                                              std::shared_ptr<PageAssistReplyPorts> shared_ports,
                                                              PageAssistStopSignal& stop) {
  namespace pt = agentic::provider_transport;
  namespace pa = ipc::page_assist;
  namespace out = page_assist_outcome;
  using page_assist_detail::unless_stopped;
  PageAssistReplyPorts& ports = *shared_ports;
  const auto log = [&](std::string_view line) {
    ports.log_line(page_assist_log_line(input.conversation, input.reply, line));
  };
  const auto stopped = [&]() -> std::optional<PageAssistAgentOutcome> {
    if (const auto reason = stop.reason()) return out::Stopped{*reason};
    return std::nullopt;
  };
  // A wait that gave nothing: the stop fired, or the awaited task failed.
  const auto halted = [&]() -> PageAssistAgentOutcome {
    if (auto s = stopped()) return *s;
    return out::Failed{pa::fault::Unavailable{}};
  };
  ports.apply(pa::event::Phase{pa::PageAssistPhaseV1(pa::phase::Thinking{})});
  if (auto s = stopped()) co_return *s;
  auto resolved = co_await unless_stopped<Timer>([held = shared_ports] { return held->model_for_reply(); }, stop);
  if (!resolved) co_return halted();
  if (!*resolved) co_return out::Failed{page_assist_model_fault(resolved->error())};
  const PageAssistReplyModel model = std::move(**resolved);
  if (!model.stream) co_return out::Failed{pa::fault::Unavailable{}};
  log(page_assist_start_line(model, input.message.attachments.size(), input.message.suggestion));

  std::shared_ptr<PageAssistReplyTools> tools = model.tools ? ports.tools() : nullptr;
  std::vector<pt::LeadToolDefinition> catalogue;
  if (tools) catalogue = tools->catalogue();
  std::vector<std::string> names;
  for (const auto& tool : catalogue) names.push_back(tool.name);
  const std::string cache_key = page_assist_cache_key(names);

  std::vector<pt::LeadMessage> messages;
  for (const PageAssistExchange& exchange : input.history) {
    messages.emplace_back(pt::LeadUserMessage{{pt::LeadText{exchange.person}}});
    messages.emplace_back(pt::LeadAssistantMessage{{pt::LeadText{exchange.reply}}});
  }
  auto parts = co_await unless_stopped<Timer>(
      [held = shared_ports, message = input.message] { return page_assist_person_parts(held, message); }, stop);
  if (!parts) co_return halted();
  pt::LeadUserMessage person;
  for (std::string& part : *parts) person.items.emplace_back(pt::LeadText{std::move(part)});
  messages.emplace_back(std::move(person));

  PageAssistTextPacer pacer(ports);
  PageAssistUsage usage;
  std::uint32_t tool_calls = 0;
  for (std::uint32_t budget = kPageAssistModelCalls; budget > 0;) {
    if (auto s = stopped()) co_return *s;
    if (!pacer.open()) ports.apply(pa::event::Phase{pa::PageAssistPhaseV1(pa::phase::Thinking{})});
    auto ended = co_await page_assist_detail::stream_call<Timer>(
        model.stream, page_assist_model_request(model, catalogue, cache_key, messages), pacer, stop);
    if (const auto* call_stopped = std::get_if<page_assist_detail::CallStopped>(&ended)) {
      co_return out::Stopped{call_stopped->reason};
    }
    if (std::holds_alternative<page_assist_detail::CallTimedOut>(ended)) {
      pacer.flush();
      co_return out::Failed{page_assist_deadline_fault()};
    }
    auto& result = std::get<pt::LeadTurnResult>(ended);
    if (!result) {
      pacer.flush();
      co_return out::Failed{page_assist_model_fault(result.error())};
    }
    pt::LeadTurnSuccess& answer = *result;
    usage.add({answer.usage.input_tokens, answer.usage.cached_input_tokens, answer.usage.cache_write_tokens,
               answer.usage.output_tokens, answer.usage.reasoning_tokens, answer.cost});
    log(page_assist_call_line(answer, ports.block_count()));
    std::vector<pt::LeadToolCall> calls;
    pt::LeadAssistantMessage said;
    for (pt::LeadAnswerItem& item : answer.items) {
      if (const auto* call = std::get_if<pt::LeadToolCall>(&item)) calls.push_back(*call);
      std::visit([&said](auto&& held) { said.items.emplace_back(std::move(held)); }, std::move(item));
    }
    messages.emplace_back(std::move(said));
    if (answer.stop_reason == pt::LeadStopReason::ToolUse && !calls.empty() && tools) {
      pacer.flush();
      bool last = false;
      pt::LeadToolResultsMessage results;
      for (pt::LeadToolCall& call : calls) {
        if (auto s = stopped()) co_return *s;
        PageAssistToolAnswer answered{std::string(kPageAssistTooManyToolsText), true};
        if (++tool_calls <= kPageAssistToolCalls) {
          const auto admitted = tools->read_tool_arguments(call);
          if (admitted == PageAssistReplyTools::Admit::Refused) {
            answered = {call.name + " was called with arguments it does not take.", true};
          } else {
            last = last || admitted == PageAssistReplyTools::Admit::AcceptedLast;
            auto turned = co_await unless_stopped<Timer>(
                [tools, call] { return tools->page_assist_agent_turn(call); }, stop);
            if (!turned) co_return halted();
            if (!*turned) co_return out::Failed{turned->error()};
            answered = std::move(**turned);
          }
        }
        log("tool name=" + std::string(tools->tool_name_for_log(call.name)) + " ok=" +
            (answered.error ? "false" : "true") + " result_bytes=" + std::to_string(answered.text.size()));
        results.results.push_back({std::move(call.call_id), std::move(answered.text), answered.error});
      }
      messages.emplace_back(std::move(results));
      if (last) break;
      if (--budget == 1) messages.emplace_back(pt::LeadUserMessage{{pt::LeadText{std::string(kPageAssistStopToolsText)}}});
      continue;
    }
    if (answer.stop_reason == pt::LeadStopReason::OutputLimit && calls.empty() && ports.block_count() == 0 &&
        !pacer.open()) {
      pacer.flush();
      co_return out::Failed{pa::fault::TooLong{}};
    }
    break;
  }
  pacer.flush();
  ports.apply(pa::event::Phase{std::nullopt});
  if (ports.block_count() == 0) co_return out::Failed{pa::fault::NoAnswer{}};
  co_return out::Done{page_assist_reply_cost(model, usage)};
}

}  // namespace nomvel::desktop
