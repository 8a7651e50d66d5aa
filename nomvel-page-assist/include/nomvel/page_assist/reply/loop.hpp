#pragma once
// One reply of the page assistant: the fixed system prompt and the request every model call sends, the person's
// message built from the attachments and the words, the earlier exchanges, the bounded loop of model calls with its
// paced text and its tool batches, the faults a model failure becomes, the transcript lines and the cost.
//
// The loop reaches everything through `PageAssistReplyPorts`: the model, the page reads, the reply's changes, the
// log and the tools; its waits run on a `PageAssistReplyClock`. Every wait of the loop (a model call, a page read, a
// tool) is abandoned when the reply's stop signal fires.

#include <asio/awaitable.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "nomvel/agentic/provider_transport/lead_client.hpp"
#include "nomvel/core/work/model_settings.hpp"
#include "nomvel/ipc/page_assist.hpp"
#include "nomvel/page_assist/conversation/conversation.hpp"
#include "nomvel/page_assist/outline.hpp"
#include "nomvel/page_assist/reply/text_stream.hpp"

namespace nomvel::page_assist {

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
  // The model reads images beside text.
  bool vision = false;
  bool takes_effort = false;
  // The reply's effort; none runs the model at its own.
  std::optional<PageAssistEffort> effort;
  // Per million tokens, in millionths of a US dollar.
  std::optional<core::work::model::WorkModelPrice> price;
  std::shared_ptr<PageAssistModelStream> stream;
};
using PageAssistModelFor = std::expected<PageAssistReplyModel, agentic::provider_transport::LeadModelFailure>;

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
ipc::page_assist::PageAssistFaultV1 page_assist_model_fault(
    const agentic::provider_transport::LeadModelFailure& failure);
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

// The letter of the reply's page read at `index`: "a" to "z", then "aa" to "zz"; "?" past those.
std::string page_assist_page_letter(std::size_t index);
// "(The page {host} could not be read just now.)"
std::string page_assist_unread_page_text(std::string_view host);
// "<<<OUTLINE\nscheme: …\n…\nOUTLINE>>>", no line feed after the end marker.
std::string outline_block_text(const PageOutline& outline);

// `conversation_history_for_model` of the messages before message `before`.
std::vector<PageAssistExchange> page_assist_history_for_model(
    const ipc::page_assist::PageAssistConversationV1& conversation, std::uint32_t before);
// The attachments of the person's messages before message `before`, in order.
std::vector<ipc::page_assist::PageAssistAttachmentV1> page_assist_earlier_attachments(
    const ipc::page_assist::PageAssistConversationV1& conversation, std::uint32_t before);

// ---- Transcript -----------------------------------------------------------------------------------------------------

// "start model=… effort=None|Some(High) tools=true attachments=1 suggestion=None|Some(Summarize)"
std::string page_assist_start_line(const PageAssistReplyModel& model, std::size_t attachments,
                                   std::optional<ipc::page_assist::PageAssistSuggestionV1> suggestion);
// "EndTurn", "ToolUse", "MaxTokens", "Refused"
std::string_view page_assist_stop_name(agentic::provider_transport::LeadStopReason reason);
// "call stop=… in=… cached=… out=… reasoning=… text_blocks=…"
std::string page_assist_call_line(const agentic::provider_transport::LeadTurnSuccess& answer, std::size_t blocks);

// ---- Stop and the clock ---------------------------------------------------------------------------------------------

enum class PageAssistStopReason : std::uint8_t { Stopped, Gone };

// Wakes a waiting reply loop; filled from any thread, at most one wake pending.
using PageAssistWake = asio::experimental::concurrent_channel<void(asio::error_code, bool)>;

// The stop signal of a running reply. The first reason given wins; firing wakes every wait in progress (the loop's, and
// a tool's wait for the person within it).
class PageAssistStopSignal {
 public:
  void fire(PageAssistStopReason reason);
  std::optional<PageAssistStopReason> reason() const;
  // The host's names: the first reason given wins; 0 stopped, 1 gone, 2 while none was given.
  void give_stop_reason(PageAssistStopReason reason) { fire(reason); }
  std::uint8_t stop_reason() const {
    const auto given = reason();
    return given ? static_cast<std::uint8_t>(*given) : 2;
  }
  // A wait in progress, woken when the signal fires; a wake set after the signal fired is woken at once. A wait that
  // ended (its wake gone) is forgotten.
  void watch(std::shared_ptr<PageAssistWake> wake);

 private:
  mutable std::mutex mutex_;
  std::optional<PageAssistStopReason> reason_;
  std::vector<std::weak_ptr<PageAssistWake>> wakes_;
};

// The loop's clock: monotonic milliseconds, and a wait that ends when woken or at a time on that clock.
class PageAssistReplyClock {
 public:
  virtual ~PageAssistReplyClock() = default;
  virtual std::uint64_t monotonic_ms() = 0;
  virtual asio::awaitable<void> wait_wake_or_until(PageAssistWake& wake, std::uint64_t at_ms) = 0;
};

// The clock of an Asio timer type: the steady clock in the program, the manual clock in tests.
template <class Timer>
class PageAssistTimerClock final : public PageAssistReplyClock {
 public:
  std::uint64_t monotonic_ms() override {
    const auto since = Timer::clock_type::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
  }
  asio::awaitable<void> wait_wake_or_until(PageAssistWake& wake, std::uint64_t at_ms) override {
    using namespace asio::experimental::awaitable_operators;
    using Point = typename Timer::clock_type::time_point;
    Timer timer(co_await asio::this_coro::executor);
    timer.expires_at(Point(std::chrono::duration_cast<typename Timer::duration>(std::chrono::milliseconds(at_ms))));
    static_cast<void>(co_await (wake.async_receive(asio::experimental::as_tuple(asio::use_awaitable)) ||
                                timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable))));
  }
};

// ---- Tools and ports ------------------------------------------------------------------------------------------------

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
  virtual asio::awaitable<PageAssistTurnOutcome> page_assist_agent_turn(
      agentic::provider_transport::LeadToolCall call) = 0;
};

// The reading half of a reply's tools: the nine-tool catalogue, its argument reader (a hand-off ends the batch) and
// the log names. What each call then does is the agent turn's.
class PageAssistCatalogueTools : public PageAssistReplyTools {
 public:
  std::vector<agentic::provider_transport::LeadToolDefinition> catalogue() override;
  Admit read_tool_arguments(const agentic::provider_transport::LeadToolCall& call) override;
  std::string_view tool_name_for_log(std::string_view name) override;
};

// The page a reply read: its index among the reply's pages, or the fault the read failed with.
using PageAssistPageIndex = std::expected<std::size_t, ipc::page_assist::PageAssistFaultV1>;

// What one reply reaches. Every operation but the awaited ones returns at once.
class PageAssistReplyPorts {
 public:
  virtual ~PageAssistReplyPorts() = default;
  virtual asio::awaitable<PageAssistModelFor> model_for_reply() = 0;
  // The agent turn's page read of a tab into the reply's pages.
  virtual asio::awaitable<PageAssistPageIndex> read_page_for_reply(std::string tab) = 0;
  // The page block of the page read at `index`.
  virtual std::string page_block(std::size_t index) = 0;
  // The agent turn's outline of the page read at `index`, or none.
  virtual asio::awaitable<std::optional<PageOutline>> page_outline_for_page(std::size_t index) = 0;
  // The reply's working tab, when it has none yet.
  virtual void set_working_tab_if_unset(std::string_view tab) = 0;
  // A (tab, site) pair of the reply's known sites; and the flag a site without a registrable domain raises.
  virtual void note_address_pair(std::string_view tab, std::string_view site) = 0;
  virtual void raise_reply_flag() = 0;
  // One change of the reply; false when it did not apply (the conversation is gone, or the block is full).
  virtual bool apply(ipc::page_assist::PageAssistEventV1 change) = 0;
  virtual std::size_t block_count() = 0;
  virtual void log_line(std::string_view line) = 0;
  // The cite of a passage of a page the reply read, registered in the reply's cites; none when it gives none.
  virtual std::optional<ipc::page_assist::PageAssistCiteV1> cite_passage(PageRef ref) = 0;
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
  // The attachments of the conversation's earlier person messages: their sites are known to the reply.
  std::vector<ipc::page_assist::PageAssistAttachmentV1> earlier_attachments;
};

// The text the model streams, through the cite rules, in emissions at most one per 50 milliseconds (the first at
// once), into the reply's open text block (`TextStreamBuffer` on the loop's clock); a full block continues in a new
// one, and nothing goes past the reply's last block.
class PageAssistTextPacer {
 public:
  explicit PageAssistTextPacer(PageAssistReplyPorts& ports) : reply_(ports), buffer_(reply_) {}
  // A piece of model text: emitted at once when 50 ms passed since the last emission.
  void take(std::string_view piece, std::uint64_t now_ms) { buffer_.stream_text(piece, now_ms); }
  // Emits what waits when its time has come.
  void tick(std::uint64_t now_ms) { buffer_.tick(now_ms); }
  // When what waits is due; none while nothing waits.
  std::optional<std::uint64_t> due_ms() const { return buffer_.due_ms(); }
  // Emits what waits and closes the open block: later text starts a new one (a tool may add a block meanwhile).
  void flush() { buffer_.close_text_block(); }
  // Text was streamed into a block not closed yet, or waits to be.
  bool open() const { return buffer_.open(); }

 private:
  class Reply final : public TextStreamReply {
   public:
    explicit Reply(PageAssistReplyPorts& ports) : ports_(ports) {}
    std::uint16_t current_block_count() override;
    bool apply_text(std::uint16_t block, std::string delta) override;
    void apply_cites(std::uint16_t block, std::vector<ipc::page_assist::PageAssistCiteV1> cites) override;
    std::optional<ipc::page_assist::PageAssistCiteV1> cite_passage(PageRef ref) override;

   private:
    PageAssistReplyPorts& ports_;
  };
  Reply reply_;
  TextStreamBuffer buffer_;
};

// The first model message: the attachments' parts, the outline block of a restyle suggestion's page, the person's
// words. The first page read becomes the reply's working tab when it has none.
asio::awaitable<std::vector<std::string>> page_assist_person_parts(std::shared_ptr<PageAssistReplyPorts> ports,
                                                                   ipc::page_assist::message::Person message);
// Notes the site of each attachment's host ("https://{host}") in the reply's known sites under its tab; a host that
// names no site raises the reply's flag.
void page_assist_note_attachment_sites(PageAssistReplyPorts& ports,
                                       std::span<const ipc::page_assist::PageAssistAttachmentV1> attachments);

// Runs one reply to its end on `clock`; `stop` is the reply's signal.
asio::awaitable<PageAssistAgentOutcome> run_page_assist_agent(PageAssistReplyInput input,
                                                              std::shared_ptr<PageAssistReplyPorts> ports,
                                                              PageAssistStopSignal& stop,
                                                              std::shared_ptr<PageAssistReplyClock> clock);

// The same on the clock of `Timer` (the tests' manual clock).
template <class Timer = asio::steady_timer>
asio::awaitable<PageAssistAgentOutcome> run_page_assist_agent(PageAssistReplyInput input,
                                                              std::shared_ptr<PageAssistReplyPorts> ports,
                                                              PageAssistStopSignal& stop) {
  return run_page_assist_agent(std::move(input), std::move(ports), stop,
                               std::make_shared<PageAssistTimerClock<Timer>>());
}

}  // namespace nomvel::page_assist
