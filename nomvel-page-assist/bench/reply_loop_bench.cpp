// One reply of the page assistant at its budget: 16 model calls, each streaming a 2 KB answer in 8-byte deltas and
// calling one tool, on fakes that answer at once; and the dollar texts of a reply's cost.
#include <benchmark/benchmark.h>

#include <asio/io_context.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "nomvel/page_assist/reply/loop.hpp"

namespace reply_loop_bench {

using namespace nomvel;
namespace pa = ipc::page_assist;
namespace pt = agentic::provider_transport;

// Every turn ends by asking for a tool, so the model never finishes the reply on its own: the
// number of calls comes from the loop's budget.
class InstantModel final : public page_assist::PageAssistModelStream {
 public:
  asio::awaitable<pt::LeadTurnResult> stream_model_turn(pt::LeadRequest, pt::LeadStreamObserver observer) override {
    const std::string answer(2'048, 'w');
    // 2,048 bytes in steps of 8 make 256 deltas a turn, which is 4,096 over 16 calls.
    for (std::size_t at = 0; at < answer.size(); at += 8) observer(pt::LeadText{answer.substr(at, 8)});
    pt::LeadTurnSuccess done;
    // The finished turn repeats the whole streamed text ahead of the tool call, so it agrees with
    // what the observer was given. The tool name has to match the one InstantTools lists in its
    // catalogue.
    done.items = {pt::LeadText{answer}, pt::LeadToolCall{"c", "list_tabs", nlohmann::json::object()}};
    done.stop_reason = pt::LeadStopReason::ToolUse;
    done.usage = {1'000, 400, 0, 500, 0};
    co_return done;
  }
};

// Offers the single tool that InstantModel calls, accepts whatever arguments come and gives the
// same short answer each time, without waiting on anything.
class InstantTools final : public page_assist::PageAssistReplyTools {
 public:
  std::vector<pt::LeadToolDefinition> catalogue() override { return {{"list_tabs", "d", nlohmann::json::object()}}; }
  Admit read_tool_arguments(const pt::LeadToolCall&) override { return Admit::Accepted; }
  std::string_view tool_name_for_log(std::string_view) override { return "list_tabs"; }
  asio::awaitable<page_assist::PageAssistTurnOutcome> page_assist_agent_turn(pt::LeadToolCall) override {
    co_return page_assist::PageAssistToolAnswer{"t1 example.com Example", false};
  }
};

// The reply's changes folded into its conversation, as the host does.
class BenchPorts final : public page_assist::PageAssistReplyPorts {
 public:
  // Sets up the state a reply starts from: the person's message with id 1, then an empty reply
  // with id 2. The reply must stay the last message, because block_count reads it from the back,
  // and its id must match the 2 used in apply and in the benchmark's input.
  BenchPorts() {
    conversation.id = "c1-1";
    conversation.messages.emplace_back(pa::message::Person{1, "q", std::nullopt, {}});
    pa::message::Reply working;
    working.id = 2;
    conversation.messages.emplace_back(working);
    model.model = "m";
    model.tools = true;
    model.stream = std::make_shared<InstantModel>();
  }
  asio::awaitable<page_assist::PageAssistModelFor> model_for_reply() override { co_return model; }
  // Page reads answer with a fault, and the other page ports answer empty, as the scripted model
  // calls only list_tabs.
  asio::awaitable<page_assist::PageAssistPageIndex> read_page_for_reply(std::string) override {
    co_return std::unexpected(pa::PageAssistFaultV1(pa::fault::Unreadable{}));
  }
  std::string page_block(std::size_t) override { return {}; }
  asio::awaitable<std::optional<page_assist::PageOutline>> page_outline_for_page(std::size_t) override {
    co_return std::nullopt;
  }
  void set_working_tab_if_unset(std::string_view) override {}
  void note_address_pair(std::string_view, std::string_view) override {}
  void raise_reply_flag() override {}
  std::optional<pa::PageAssistCiteV1> cite_passage(page_assist::PageRef) override { return std::nullopt; }
  bool apply(pa::PageAssistEventV1 change) override {
    // Each change is numbered one past the conversation's current seq and addressed to reply 2;
    // the caller hears true only when the fold reports it as applied.
    pa::PageAssistChangedV1 folded{"s", conversation.id, 2, conversation.seq + 1, std::move(change)};
    return pa::fold_change(conversation, folded) == pa::FoldResult::Applied;
  }
  std::size_t block_count() override {
    // std::get throws if the last message is not a reply.
    return std::get<pa::message::Reply>(conversation.messages.back()).blocks.size();
  }
  void log_line(std::string_view line) override { benchmark::DoNotOptimize(line.data()); }
  std::shared_ptr<page_assist::PageAssistReplyTools> tools() override { return held_tools; }

  pa::PageAssistConversationV1 conversation;
  page_assist::PageAssistReplyModel model;
  std::shared_ptr<page_assist::PageAssistReplyTools> held_tools = std::make_shared<InstantTools>();
};

void BM_ReplyOfSixteenCalls(benchmark::State& state) {
  for (auto _ : state) {
    // Fresh ports for every iteration: changes are folded into the conversation they hold, so
    // reusing them would start the next reply on top of the last one's blocks.
    auto ports = std::make_shared<BenchPorts>();
    page_assist::PageAssistStopSignal stop;
    asio::io_context io;
    page_assist::PageAssistReplyInput input{"c1-1", 2, pa::message::Person{1, "q", std::nullopt, {}}, {}, {}};
    bool ended = false;
    asio::co_spawn(io, page_assist::run_page_assist_agent(input, ports, stop),
                   [&](std::exception_ptr, page_assist::PageAssistAgentOutcome) { ended = true; });
    // Runs the whole reply on this thread and returns when no work is left. The handler writes to
    // ended by reference, so ended has to outlive this call.
    io.run();
    benchmark::DoNotOptimize(ended);
  }
}
BENCHMARK(BM_ReplyOfSixteenCalls);

void BM_UsdEstimateText(benchmark::State& state) {
  // 20 amounts from zero to the largest 64-bit value, small and large mixed, including neighbours
  // such as 154 and 155. Each iteration formats all of them, hence the item count of iterations
  // times 20.
  const std::vector<std::uint64_t> amounts{
      0,       1,       99,        154,       155,       995,        4'000,      9'999, 12'345, 99'999,
      123'456, 999'999, 1'000'000, 1'005'000, 1'234'567, 10'000'000, 12'300'000, 100,   150,    ~std::uint64_t{0}};
  for (auto _ : state) {
    for (const std::uint64_t amount : amounts) benchmark::DoNotOptimize(page_assist::usd_estimate_text(amount));
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * amounts.size()));
}
BENCHMARK(BM_UsdEstimateText);

}  // namespace reply_loop_bench
