// The reply loop on scripted models and tools, on the manual clock: its request, its budgets and ends, the paced
// text, the stop, the person's message, the transcript and the cost.

#include "nomvel/page_assist/reply/loop.hpp"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "nomvel/core/work/check.hpp"
#include "nomvel/page_assist/reply/handle.hpp"
#include "nomvel/page_assist/stream/fences.hpp"
#include "nomvel/platform/fakes.hpp"
#include "nomvel/platform/manual_asio_timer.hpp"

namespace reply_loop_test {

using namespace nomvel;
using namespace std::chrono_literals;
using manual_asio_timer::ManualTimer;
using page_assist::PageAssistReplyModel;
namespace pa = ipc::page_assist;
namespace pt = agentic::provider_transport;
namespace out = page_assist::page_assist_outcome;
using mdl = core::work::model::WorkModelProvider;
using Effort = page_assist::PageAssistEffort;

constexpr std::string_view kConversation = "c1-1";
constexpr std::uint32_t kReply = 2;

// Runs the task, the manual clock moving 1 ms between polls, for at most `max_ms`; none when it did not end.
// `at_ms` is told each millisecond before the clock moves.
template <class T>
std::optional<T> run_manual(platform::ManualClock& clock, asio::awaitable<T> task, int max_ms = 200'000,
                            const std::function<void(int)>& at_ms = {}) {
  asio::io_context io;
  std::optional<T> got;
  // A task that throws leaves got empty, so to the caller it looks like one that did not end, and
  // the loop below runs on to max_ms.
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr failed, T value) {
    if (!failed) got = std::move(value);
  });
  // The first poll comes before the clock moves: a task that waits for nothing ends here at 0 ms,
  // and at_ms is then not called.
  io.poll();
  for (int i = 0; !got && i < max_ms; ++i) {
    if (at_ms) at_ms(i);
    clock.advance(1ms);
    // A context that ran out of work stays stopped, and poll() on it runs nothing until restart().
    // The clock moves before the poll, as that is what makes a timer due in this step.
    io.restart();
    io.poll();
  }
  return got;
}

pt::LeadTurnSuccess answer_of(std::vector<pt::LeadAnswerItem> items, pt::LeadStopReason stop) {
  pt::LeadTurnSuccess answer;
  answer.items = std::move(items);
  answer.stop_reason = stop;
  // These counts come back in the transcript test as in=100 cached=40 out=20 reasoning=5, so a
  // change here changes the lines expected there.
  answer.usage = {100, 40, 0, 20, 5};
  return answer;
}
pt::LeadToolCall call(std::string id, std::string name, nlohmann::json args = nlohmann::json::object()) {
  return pt::LeadToolCall{std::move(id), std::move(name), std::move(args)};
}

// One scripted answer: text deltas spaced `gap` apart, then the result (or no result ever).
struct Scripted {
  // The deltas feed the observer and the result ends the turn. They are filled separately, so a
  // test can stream text that the result does not repeat.
  std::vector<std::string> deltas;
  std::chrono::milliseconds gap{0};
  pt::LeadTurnResult result = answer_of({}, pt::LeadStopReason::EndTurn);
  bool hang = false;
};
Scripted text_answer(std::string text, pt::LeadStopReason stop = pt::LeadStopReason::EndTurn) {
  // The text is both streamed and returned as an item.
  return Scripted{{text}, 0ms, answer_of({pt::LeadText{text}}, stop)};
}

class ScriptedModel final : public page_assist::PageAssistModelStream {
 public:
  explicit ScriptedModel(std::vector<Scripted> answers) : answers_(std::move(answers)) {}
  asio::awaitable<pt::LeadTurnResult> stream_model_turn(pt::LeadRequest request,
                                                        pt::LeadStreamObserver observer) override {
    // Stored before the answer is picked, because the number of requests picks it. Once the script
    // runs out its last answer repeats, so a single answer can serve all sixteen calls of the
    // budget test. With an empty script at() throws, so such a rig must not ask for a model turn.
    requests.push_back(request);
    const Scripted now = answers_.at(std::min(requests.size() - 1, answers_.size() - 1));
    ManualTimer timer(co_await asio::this_coro::executor);
    for (const std::string& delta : now.deltas) {
      // Without a gap nothing is awaited between the pieces, so all of them arrive in the same
      // millisecond of the manual clock.
      if (now.gap > 0ms) {
        timer.expires_after(now.gap);
        co_await timer.async_wait(asio::use_awaitable);
      }
      observer(pt::LeadText{delta});
    }
    // 24 hours is far past the 200 seconds that a run is given, so the result does not arrive; a
    // stop or the loop's own time limit has to end the turn.
    if (now.hang) {
      timer.expires_after(24h);
      co_await timer.async_wait(asio::use_awaitable);
    }
    co_return now.result;
  }
  std::vector<pt::LeadRequest> requests;

 private:
  std::vector<Scripted> answers_;
};

// The tools: arguments {"bad": true} do not fit; "hand_off" ends the batch; "fail" ends the reply with a fault.
class ScriptedTools final : public page_assist::PageAssistReplyTools {
 public:
  std::vector<pt::LeadToolDefinition> catalogue() override {
    std::vector<pt::LeadToolDefinition> defs;
    for (const char* name : {"list_tabs", "read_page", "hand_off"})
      defs.push_back({name, "d", nlohmann::json::object()});
    return defs;
  }
  Admit read_tool_arguments(const pt::LeadToolCall& c) override {
    // Only the presence of the key counts, not its value or the tool's name, so a call with the
    // default empty object is accepted.
    if (c.arguments.contains("bad")) return Admit::Refused;
    return c.name == "hand_off" ? Admit::AcceptedLast : Admit::Accepted;
  }
  std::string_view tool_name_for_log(std::string_view name) override {
    for (std::string_view known : {"list_tabs", "read_page", "hand_off"}) {
      // Returns the view of the literal and not the one passed in, so the result stays valid when
      // the call's name is gone.
      if (known == name) return known;
    }
    return "unknown";
  }
  asio::awaitable<page_assist::PageAssistTurnOutcome> page_assist_agent_turn(pt::LeadToolCall c) override {
    // Noted before a call can hang or fail, so the list tells which calls were started, not which
    // ones finished.
    turned.push_back(c.name);
    if (c.name == "hang") {
      ManualTimer timer(co_await asio::this_coro::executor);
      timer.expires_after(24h);
      co_await timer.async_wait(asio::use_awaitable);
    }
    if (c.name == "fail") co_return std::unexpected(pa::PageAssistFaultV1(pa::fault::PageChanged{}));
    // The second field marks the answer as an error: read_page carries it here, and the transcript
    // shows that call as ok=false.
    co_return page_assist::PageAssistToolAnswer{"did " + c.name, c.name == "read_page"};
  }
  std::vector<std::string> turned;
};

// The reply's changes folded into a real conversation by the panel's own rule.
class ReplyRig final : public page_assist::PageAssistReplyPorts {
 public:
  explicit ReplyRig(std::vector<Scripted> answers) : stream(std::make_shared<ScriptedModel>(std::move(answers))) {
    model.model = "m";
    model.display_name = "Model M";
    model.provider = mdl::Anthropic;
    // This limit lies within the allowed range and is sent as it is, while the effort Max below
    // goes out as High, as the transcript's start line shows.
    model.output_limit = 20'000;
    model.tools = true;
    model.takes_effort = true;
    model.effort = Effort::Max;
    model.stream = stream;
    conversation.id = std::string(kConversation);
    conversation.messages.emplace_back(pa::message::Person{1, "q", std::nullopt, {}});
    // The reply has to be the last message, since reply() takes the back of the list.
    pa::message::Reply working;
    working.id = kReply;
    conversation.messages.emplace_back(working);
    // One static source serves the manual timers. Building a rig points it at that rig's clock,
    // while run() advances only the rig's own, so a rig must finish its runs before the next one
    // is built.
    manual_asio_timer::ManualAsioClock::source = &clock;
  }
  // Clears the source even when an earlier rig is still alive, so that rig can no longer run on
  // manual time.
  ~ReplyRig() override { manual_asio_timer::ManualAsioClock::source = nullptr; }

  asio::awaitable<page_assist::PageAssistModelFor> model_for_reply() override {
    if (model_failure) co_return std::unexpected(*model_failure);
    co_return model;
  }
  // The agent turn's page read, scripted: a tab of `readable` reads as the reply's next page.
  asio::awaitable<page_assist::PageAssistPageIndex> read_page_for_reply(std::string tab) override {
    read_tabs.push_back(tab);
    const auto found = readable.find(tab);
    if (found == readable.end()) co_return std::unexpected(pa::PageAssistFaultV1(pa::fault::Unreadable{}));
    pages.push_back(found->second);
    // The index counts pages that were read, not pages asked for: if the first tab fails and the
    // second reads, the second has index 0 and is page a.
    co_return pages.size() - 1;
  }
  std::string page_block(std::size_t index) override {
    const Page& page = pages.at(index);
    return page_assist::page_block_text(page_assist::page_assist_page_letter(index), page.host, page.title,
                                        page.readout);
  }
  asio::awaitable<std::optional<page_assist::PageOutline>> page_outline_for_page(std::size_t index) override {
    outlines_asked.push_back(index);
    co_return outline;
  }
  void set_working_tab_if_unset(std::string_view tab) override {
    // The first tab stays: when t1 and t2 are both read, the working tab is still t1.
    if (!working_tab) working_tab = std::string(tab);
  }
  void note_address_pair(std::string_view tab, std::string_view site) override {
    known.emplace(std::string(tab), std::string(site));
  }
  void raise_reply_flag() override { flag = 1; }
  std::optional<pa::PageAssistCiteV1> cite_passage(page_assist::PageRef) override { return std::nullopt; }
  bool apply(pa::PageAssistEventV1 change) override {
    // The time is noted before the fold, so a text change counts as an emission even when the
    // conversation refuses it.
    if (std::holds_alternative<pa::event::Text>(change)) {
      text_times.push_back(static_cast<std::uint64_t>(
          std::chrono::duration_cast<std::chrono::milliseconds>(clock.now().time_since_epoch()).count()));
    }
    // The copy must be taken before the change is moved into the folded message below, or a
    // moved-from value would be recorded.
    changes.push_back(change);
    // Numbered one past the conversation's own seq, so the fold sees an unbroken order. The caller
    // learns from the return value whether the change was applied.
    pa::PageAssistChangedV1 folded{"s", conversation.id, kReply, conversation.seq + 1, std::move(change)};
    return pa::fold_change(conversation, folded) == pa::FoldResult::Applied;
  }
  std::size_t block_count() override { return reply().blocks.size(); }
  void log_line(std::string_view line) override { lines.emplace_back(line); }
  std::shared_ptr<page_assist::PageAssistReplyTools> tools() override {
    // A shared pointer with an empty owner neither counts nor deletes; the tools are a member and
    // live as long as the rig.
    return {std::shared_ptr<void>(), &scripted_tools};
  }

  // The rig outlives every run: the loop is given it without owning it.
  std::shared_ptr<page_assist::PageAssistReplyPorts> unowned() { return {std::shared_ptr<void>(), this}; }
  const pa::message::Reply& reply() const { return std::get<pa::message::Reply>(conversation.messages.back()); }
  std::string text() const {
    std::string all;
    for (const auto& block : reply().blocks) {
      // Blocks are joined with nothing between them, so a split into two blocks does not show
      // here; the pacer test looks at block sizes for that.
      if (const auto* t = std::get_if<pa::block::Text>(&block)) all += t->text;
    }
    return all;
  }
  std::optional<page_assist::PageAssistAgentOutcome> run(int max_ms = 200'000) {
    // Takes the rig's fields as they stand now, so a test sets person, history and attachments
    // before it calls run().
    page_assist::PageAssistReplyInput input{std::string(kConversation), kReply, person, history, earlier_attachments};
    return run_manual(clock, page_assist::run_page_assist_agent<ManualTimer>(input, unowned(), stop), max_ms);
  }
  // The run with the stop fired after `stop_ms`.
  std::optional<page_assist::PageAssistAgentOutcome> run_stopped(int stop_ms, page_assist::PageAssistStopReason reason,
                                                                 int max_ms) {
    page_assist::PageAssistReplyInput input{std::string(kConversation), kReply, person, history, earlier_attachments};
    return run_manual(clock, page_assist::run_page_assist_agent<ManualTimer>(input, unowned(), stop), max_ms,
                      [&](int ms) {
                        // ms counts the steps already made, so the stop fires with the clock
                        // stop_ms past the start, and the next poll lets the loop see it.
                        if (ms == stop_ms) stop.fire(reason);
                      });
  }

  platform::ManualClock clock;
  std::shared_ptr<ScriptedModel> stream;
  PageAssistReplyModel model;
  std::optional<pt::LeadModelFailure> model_failure;
  struct Page {
    std::string host;
    std::string title;
    std::string readout;
  };
  std::map<std::string, Page> readable;
  std::vector<Page> pages;
  std::vector<std::string> read_tabs;
  std::optional<page_assist::PageOutline> outline;
  std::vector<std::size_t> outlines_asked;
  std::optional<std::string> working_tab;
  std::set<std::pair<std::string, std::string>> known;
  std::uint8_t flag = 0;
  ScriptedTools scripted_tools;
  // This is the text that reaches the model; the "q" in the conversation only fills the place
  // before the reply.
  pa::message::Person person{1, "What is this?", std::nullopt, {}};
  std::vector<page_assist::PageAssistExchange> history;
  std::vector<pa::PageAssistAttachmentV1> earlier_attachments;
  page_assist::PageAssistStopSignal stop;
  pa::PageAssistConversationV1 conversation;
  std::vector<pa::PageAssistEventV1> changes;
  std::vector<std::uint64_t> text_times;  // the clock's milliseconds at each text change
  std::vector<std::string> lines;
};

// Gives an empty text when the last message is not the user's, such as tool results, so a
// comparison fails without a crash. The last item is taken because page blocks go before the
// person's words.
std::string last_user_text(const pt::LeadRequest& request) {
  const auto* user = std::get_if<pt::LeadUserMessage>(&request.messages.back());
  if (!user || user->items.empty()) return {};
  const auto* text = std::get_if<pt::LeadText>(&user->items.back());
  return text ? text->text : std::string();
}

// ---- Prompt, key and request ----------------------------------------------------------------------------------------

TEST(PageAssistReplyRequest, PagesReadAreNamedAToZz) {
  // 26 one-letter names cover 0 to 25 and 676 two-letter names cover 26 to 701. Index 52 is 26
  // past "aa", so the first letter moves on and gives "ba". From 702 on no name is left and the
  // answer is "?".
  const struct {
    std::size_t index;
    std::string_view letters;
  } rows[] = {{0, "a"}, {25, "z"}, {26, "aa"}, {27, "ab"}, {52, "ba"}, {701, "zz"}, {702, "?"}, {100000, "?"}};
  for (const auto& row : rows) EXPECT_EQ(page_assist::page_assist_page_letter(row.index), row.letters) << row.index;
}

TEST(PageAssistReplyRequest, PromptIsTheFixedTextAndTheCacheKeyCoversPromptAndToolNames) {
  const std::string_view prompt = page_assist::page_assist_system_prompt();
  // Size and digest pin the prompt to the byte, so an edit to it needs both values renewed. It
  // changes the cache key as well, since the key covers the prompt.
  EXPECT_EQ(prompt.size(), 5'722U);
  EXPECT_EQ(core::work::sha256_hex(prompt), "4b2eb8d2008943ac0fc5e81f4cf0493800069cc4858e90beae37b50b399534a5");
  EXPECT_FALSE(prompt.ends_with('\n'));
  // FNV-1a over each text with one extra multiplication after it, written by hand here.
  const auto fnv = [](std::vector<std::string_view> texts) {
    std::uint64_t h = 14695981039346656037ULL;
    for (std::string_view text : texts) {
      for (const unsigned char c : text) h = (h ^ c) * 1099511628211ULL;
      // Marks the end of a text, so that "ab", "c" and "a", "bc" do not run together into the same
      // key.
      h *= 1099511628211ULL;
    }
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(h));
    return "zk_" + std::string(hex);
  };
  const std::vector<std::string> names{"list_tabs", "read_page"};
  EXPECT_EQ(page_assist::page_assist_cache_key(names), fnv({prompt, "list_tabs", "read_page"}));
  EXPECT_EQ(page_assist::page_assist_cache_key({}), fnv({prompt}));
}

TEST(PageAssistReplyRequest, OutputLimitEffortAndToolsFollowTheModel) {
  // The limit is held between 8'192 and 32'000: 4'000 and 0 are raised, 64'000 is cut and 20'000
  // passes.
  for (const auto& [limit, sent] : std::vector<std::pair<std::uint32_t, std::uint32_t>>{
           {4'000, 8'192}, {64'000, 32'000}, {20'000, 20'000}, {0, 8'192}}) {
    EXPECT_EQ(page_assist::page_assist_output_limit(limit), sent) << limit;
  }
  struct Row {
    std::optional<Effort> effort;
    bool takes;
    std::optional<Effort> sent;
  };
  // High is the most that is sent: Max and XHigh come down to it and Medium passes. An unset
  // effort stays unset, and a model that takes no effort gets none even with Max chosen.
  for (const Row& row : std::vector<Row>{{Effort::Max, true, Effort::High},
                                         {Effort::XHigh, true, Effort::High},
                                         {Effort::Medium, true, Effort::Medium},
                                         {std::nullopt, true, std::nullopt},
                                         {Effort::Max, false, std::nullopt}}) {
    PageAssistReplyModel model;
    model.effort = row.effort;
    model.takes_effort = row.takes;
    EXPECT_EQ(page_assist::page_assist_request_effort(model), row.sent);
  }
  PageAssistReplyModel model;
  model.model = "m";
  model.output_limit = 4'000;
  const std::vector<pt::LeadToolDefinition> tools{{"read_page", "d", nlohmann::json::object()}};
  auto request = page_assist::page_assist_model_request(model, tools, "zk_0", {});
  EXPECT_TRUE(request.tools.empty());
  ASSERT_EQ(request.system.size(), 1U);
  EXPECT_TRUE(request.system[0].cache);
  EXPECT_EQ(request.prompt_cache_key, "zk_0");
  EXPECT_EQ(request.max_output_tokens, 8'192U);
  // Nothing else differs between the two requests, so this flag decides whether the tools handed
  // in are offered.
  model.tools = true;
  EXPECT_EQ(page_assist::page_assist_model_request(model, tools, "zk_0", {}).tools.size(), 1U);
}

// A model without tools gets none, and its first answer ends the reply even when it asks for a tool.
TEST(PageAssistReplyLoop, ModelWithoutToolsEndsOnItsFirstAnswer) {
  ReplyRig rig({Scripted{
      {"Hello"}, 0ms, answer_of({pt::LeadText{"Hello"}, call("1", "read_page")}, pt::LeadStopReason::ToolUse)}});
  rig.model.tools = false;
  const auto ended = rig.run();
  ASSERT_TRUE(ended);
  EXPECT_TRUE(std::holds_alternative<out::Done>(*ended));
  ASSERT_EQ(rig.stream->requests.size(), 1U);
  EXPECT_TRUE(rig.stream->requests[0].tools.empty());
  // No tools are offered, so the key covers the prompt alone.
  EXPECT_EQ(rig.stream->requests[0].prompt_cache_key, page_assist::page_assist_cache_key({}));
  EXPECT_TRUE(rig.scripted_tools.turned.empty());
  EXPECT_EQ(rig.text(), "Hello");
}

// ---- Budgets --------------------------------------------------------------------------------------------------------

TEST(PageAssistReplyLoop, ToolHungryModelIsCalledSixteenTimesAndToldToStopBeforeTheLast) {
  for (const bool with_text : {true, false}) {
    std::vector<pt::LeadAnswerItem> items{call("c", "list_tabs")};
    // The one answer repeats and asks for a tool again each time, so only the budget can end the
    // run.
    Scripted tool{{}, 0ms, answer_of(items, pt::LeadStopReason::ToolUse)};
    if (with_text) tool.deltas = {"Looking. "};
    ReplyRig rig({tool});
    const auto ended = rig.run();
    ASSERT_TRUE(ended);
    ASSERT_EQ(rig.stream->requests.size(), page_assist::kPageAssistModelCalls);
    // The stop text is the last item of the sixteenth request, index 15; the fifteenth, index 14,
    // does not end with it.
    EXPECT_EQ(last_user_text(rig.stream->requests.back()), page_assist::kPageAssistStopToolsText);
    EXPECT_NE(last_user_text(rig.stream->requests[14]), page_assist::kPageAssistStopToolsText);
    // The 16th answer's call still ran.
    EXPECT_EQ(rig.scripted_tools.turned.size(), 16U);
    // Tool calls do not count as an answer: the run that streamed text is Done, the one that
    // showed nothing fails with NoAnswer.
    if (with_text) {
      EXPECT_TRUE(std::holds_alternative<out::Done>(*ended));
    } else {
      EXPECT_EQ(*ended, page_assist::PageAssistAgentOutcome(out::Failed{pa::fault::NoAnswer{}}));
    }
  }
}

// The reading half the program's tools share: the catalogue read, a hand-off that ends the batch, refusals.
TEST(PageAssistReplyTools, CatalogueToolsAdmitByTheArgumentReader) {
  class ReadingOnly final : public page_assist::PageAssistCatalogueTools {
    asio::awaitable<page_assist::PageAssistTurnOutcome> page_assist_agent_turn(pt::LeadToolCall) override {
      co_return page_assist::PageAssistToolAnswer{};
    }
  } tools;
  EXPECT_EQ(tools.catalogue().size(), 9U);
  using Admit = page_assist::PageAssistReplyTools::Admit;
  // Names must match to the letter, so "Hand_off" is refused even with good arguments. A blank tab
  // is refused, and hand_off needs its summary as well as its title.
  const struct {
    const char* name;
    nlohmann::json arguments;
    Admit expected;
  } cases[] = {
      {"read_page", {{"tab", "t2"}}, Admit::Accepted},
      {"read_page", {{"tab", " "}}, Admit::Refused},
      {"hand_off", {{"title", "T"}, {"summary", "S"}}, Admit::AcceptedLast},
      {"hand_off", {{"title", "T"}}, Admit::Refused},
      {"Hand_off", {{"title", "T"}, {"summary", "S"}}, Admit::Refused},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tools.read_tool_arguments({"c1", c.name, c.arguments}), c.expected) << c.name << c.arguments.dump();
  }
  EXPECT_EQ(tools.tool_name_for_log("Hand_off"), "unknown");
  EXPECT_EQ(tools.tool_name_for_log("act"), "act");
}

TEST(PageAssistReplyLoop, ToolCallsPastFortyAndBadArgumentsBecomeErrorResults) {
  // Three answers of 15 calls each, then text: calls 41 to 45 never reach the turn.
  std::vector<pt::LeadAnswerItem> many;
  for (int i = 0; i < 15; ++i) many.emplace_back(call("c" + std::to_string(i), "list_tabs"));
  // The bad call goes first, to show that a refusal does not stop the rest of its batch.
  std::vector<pt::LeadAnswerItem> with_bad{call("b", "Read_Page", {{"bad", true}}), call("k", "list_tabs")};
  ReplyRig rig({Scripted{{}, 0ms, answer_of(with_bad, pt::LeadStopReason::ToolUse)},
                Scripted{{}, 0ms, answer_of(many, pt::LeadStopReason::ToolUse)},
                Scripted{{}, 0ms, answer_of(many, pt::LeadStopReason::ToolUse)},
                Scripted{{}, 0ms, answer_of(many, pt::LeadStopReason::ToolUse)}, text_answer("Done.")});
  const auto ended = rig.run();
  ASSERT_TRUE(ended);
  EXPECT_TRUE(std::holds_alternative<out::Done>(*ended));
  // The refused call uses up one of the forty without being run. 2 + 15 + 15 calls leave 8 for the
  // fourth answer, so 1 + 15 + 15 + 8 = 39 turns run, and the last 7 of its 15 calls get the error
  // text.
  EXPECT_EQ(rig.scripted_tools.turned.size(), 1U + 15U + 15U + 8U);
  // A request ends with the results of the answer before it: index 1 holds those of the first
  // answer, index 4 those of the fourth, the batch that crosses the limit. std::get throws if that
  // message is of another kind.
  const auto results = [&](std::size_t request) {
    return std::get<pt::LeadToolResultsMessage>(rig.stream->requests.at(request).messages.back()).results;
  };
  const auto first = results(1);
  ASSERT_EQ(first.size(), 2U);
  // The text repeats the name as the call spelled it, capitals included, and the results keep the
  // order of the calls.
  EXPECT_EQ(first[0].content, "Read_Page was called with arguments it does not take.");
  EXPECT_TRUE(first[0].is_error);
  EXPECT_EQ(first[1].call_id, "k");
  EXPECT_FALSE(first[1].is_error);
  const auto fourth = results(4);
  // Index 7 is the fortieth call, 2 + 15 + 15 + 8, and the last one that runs.
  EXPECT_EQ(fourth[7].content, "did list_tabs");
  for (std::size_t i = 8; i < 15; ++i) {
    EXPECT_EQ(fourth[i].content, page_assist::kPageAssistTooManyToolsText);
    EXPECT_TRUE(fourth[i].is_error);
  }
}

TEST(PageAssistReplyLoop, HandOffEndsAfterItsBatchAndOtherStopsIgnoreCalls) {
  // The hand-off does not cut its batch short: list_tabs still runs after it, and then the reply
  // ends without asking for the second answer.
  ReplyRig handoff(
      {Scripted{{"Offering. "},
                0ms,
                answer_of({call("h", "hand_off"), call("after", "list_tabs")}, pt::LeadStopReason::ToolUse)},
       text_answer("never")});
  const auto ended = handoff.run();
  ASSERT_TRUE(ended);
  EXPECT_TRUE(std::holds_alternative<out::Done>(*ended));
  EXPECT_EQ(handoff.stream->requests.size(), 1U);
  EXPECT_EQ(handoff.scripted_tools.turned, (std::vector<std::string>{"hand_off", "list_tabs"}));

  // The stop reason decides, not the items: with EndTurn the tool call in the answer is left
  // alone.
  ReplyRig ignored({Scripted{{"Here."}, 0ms, answer_of({call("x", "list_tabs")}, pt::LeadStopReason::EndTurn)}});
  ASSERT_TRUE(ignored.run());
  EXPECT_TRUE(ignored.scripted_tools.turned.empty());
  EXPECT_EQ(ignored.stream->requests.size(), 1U);

  ReplyRig faulted(
      {Scripted{{}, 0ms, answer_of({call("f", "fail"), call("g", "list_tabs")}, pt::LeadStopReason::ToolUse)}});
  // A fault ends the reply at once, unlike a hand-off: the call after it is not run, and the
  // tool's fault becomes the outcome.
  EXPECT_EQ(faulted.run(), page_assist::PageAssistAgentOutcome(out::Failed{pa::fault::PageChanged{}}));
  EXPECT_EQ(faulted.scripted_tools.turned, std::vector<std::string>{"fail"});
}

// ---- Ends and faults ------------------------------------------------------------------------------------------------

TEST(PageAssistReplyLoop, EndsAndModelFailuresBecomeTheirFaults) {
  const auto model_fault = [](core::work::runtime::WorkModelFaultV1 f, std::optional<std::uint32_t> after = {}) {
    return page_assist::PageAssistAgentOutcome(out::Failed{pa::fault::Model{f, after}});
  };
  using F = pt::LeadModelFailureKind;
  using W = core::work::runtime::WorkModelFaultV1;
  const auto failed = [](pt::LeadModelFailure f) { return Scripted{{}, 0ms, std::unexpected(f)}; };
  const page_assist::PageAssistAgentOutcome unavailable = out::Failed{pa::fault::Unavailable{}};
  struct Row {
    std::string name;
    Scripted answer;
    page_assist::PageAssistAgentOutcome expected;
  };
  // An empty answer is TooLong when the output limit cut it and NoAnswer when the model ended by
  // itself. The delay is held in 32 bits, so 2^40 becomes 4'294'967'295, where a plain cut would
  // give 0 and tell the person to try again at once.
  const std::vector<Row> rows{
      {"max tokens, nothing shown", Scripted{{}, 0ms, answer_of({}, pt::LeadStopReason::OutputLimit)},
       out::Failed{pa::fault::TooLong{}}},
      {"no block", Scripted{{}, 0ms, answer_of({}, pt::LeadStopReason::EndTurn)}, out::Failed{pa::fault::NoAnswer{}}},
      {"rate limited with delay", failed({F::RateLimited, 1'500}), model_fault(W::RateLimited, 1'500)},
      {"rate limited, huge delay", failed({F::RateLimited, std::uint64_t{1} << 40}),
       model_fault(W::RateLimited, 4'294'967'295U)},
      {"rate limited", failed({F::RateLimited, std::nullopt}), model_fault(W::RateLimited)},
      {"missing key", failed(pt::lead_failure(F::MissingKey)), model_fault(W::MissingKey)},
      {"unauthorized", failed(pt::lead_failure(F::Unauthorized)), model_fault(W::KeyRefused)},
      {"overloaded", failed(pt::lead_failure(F::Overloaded)), model_fault(W::ProviderDown)},
      {"context", failed(pt::lead_failure(F::ContextTooLong)), model_fault(W::TooLarge)},
      {"network", failed(pt::lead_failure(F::Network)), model_fault(W::Unreachable)},
      {"over budget", failed(pt::lead_failure(F::OverBudget)), model_fault(W::ProviderCredit)},
      {"plan limit", failed(pt::lead_failure(F::PlanLimit)), model_fault(W::PlanLimit)},
      {"bad request", failed(pt::lead_failure(F::BadRequest)), unavailable},
      {"protocol", failed(pt::lead_failure(F::Protocol)), unavailable},
      {"cancelled", failed(pt::lead_failure(F::Cancelled)), unavailable},
      {"no result in 90 s", Scripted{{}, 0ms, answer_of({}, pt::LeadStopReason::EndTurn), true},
       model_fault(W::ProviderDown)},
  };
  for (const Row& row : rows) {
    ReplyRig rig({row.answer});
    // The default of 200'000 ms leaves the hanging row enough time to reach the 90 s limit by
    // itself.
    EXPECT_EQ(rig.run(), row.expected) << row.name;
  }
  // Once text is shown, reaching the output limit is no fault and the reply counts as Done.
  ReplyRig streamed({text_answer("Partial", pt::LeadStopReason::OutputLimit)});
  EXPECT_TRUE(std::holds_alternative<out::Done>(*streamed.run()));
  // The model port's failure maps the same way, before any call.
  ReplyRig no_model({text_answer("x")});
  no_model.model_failure = pt::LeadModelFailure{F::Unauthorized, std::nullopt};
  EXPECT_EQ(no_model.run(), model_fault(W::KeyRefused));
  EXPECT_TRUE(no_model.stream->requests.empty());
}

// ---- Streaming ------------------------------------------------------------------------------------------------------

TEST(PageAssistReplyLoop, TextIsPacedToOneEmissionPerFiftyMilliseconds) {
  // Twenty pieces 5 ms apart: the first at once, then one emission per 50 ms at most, the rest at the end.
  std::vector<std::string> pieces(20, "ab");
  // The number makes the pieces differ, so a lost, doubled or swapped piece shows in the joined
  // text.
  for (std::size_t i = 0; i < pieces.size(); ++i) pieces[i] += std::to_string(i);
  std::string all;
  for (const std::string& piece : pieces) all += piece;
  ReplyRig rig({Scripted{pieces, 5ms, answer_of({pt::LeadText{all}}, pt::LeadStopReason::EndTurn)}});
  ASSERT_TRUE(rig.run());
  ASSERT_GE(rig.text_times.size(), 3U);
  EXPECT_LE(rig.text_times.size(), 4U);  // 100 ms of streaming: at once, at 50, at 100, and what the end flushes
  // The last gap is left out, because the final flush does not wait for the 50 ms to pass.
  for (std::size_t i = 1; i + 1 < rig.text_times.size(); ++i) {
    EXPECT_GE(rig.text_times[i] - rig.text_times[i - 1], 50U) << i;
  }
  EXPECT_EQ(rig.text(), all);

  // Pieces that came with the result are all taken, in order, before the reply ends.
  ReplyRig at_once({Scripted{pieces, 0ms, answer_of({pt::LeadText{all}}, pt::LeadStopReason::EndTurn)}});
  ASSERT_TRUE(std::holds_alternative<out::Done>(*at_once.run()));
  EXPECT_EQ(at_once.text_times.size(), 2U);  // the first piece at once, the rest flushed at the end
  EXPECT_EQ(at_once.text(), all);
  // The working line is cleared at the end.
  EXPECT_EQ(rig.changes.back(), pa::PageAssistEventV1(pa::event::Phase{std::nullopt}));
  EXPECT_FALSE(rig.reply().phase.has_value());
}

// Text that no longer fits the open block starts the next one whole, folded into a real conversation; text larger
// than a block fills blocks up to their limit, and nothing is kept once the reply holds its last block.
TEST(PageAssistReplyPacer, TextThatDoesNotFitStartsTheNextBlockWhole) {
  const auto at = [](std::uint64_t ms) { return ms; };
  // Gives one size per block, and 0 for a block that is not text, so one comparison checks both
  // how many blocks there are and how full they are.
  const auto block_texts = [](const ReplyRig& rig) {
    std::vector<std::size_t> sizes;
    for (const auto& block : rig.reply().blocks) {
      const auto* t = std::get_if<pa::block::Text>(&block);
      sizes.push_back(t ? t->text.size() : 0);
    }
    return sizes;
  };
  {
    ReplyRig rig({});
    page_assist::PageAssistTextPacer pacer(rig);
    // The pacer is called directly, with times 50 ms apart to keep to its pace. 24'000 and 1'000
    // bytes together pass the block limit, so the second piece opens a new block and the first
    // block keeps its unused room. "end." still fits behind it, which makes 1'004.
    pacer.take(std::string(24'000, 'a'), at(0));
    pacer.take(std::string(1'000, 'b'), at(50));
    pacer.take("end.", at(100));
    pacer.flush();
    EXPECT_EQ(block_texts(rig), (std::vector<std::size_t>{24'000, 1'004}));
    EXPECT_TRUE(rig.text().ends_with(std::string(1'000, 'b') + "end."));
  }
  {
    ReplyRig rig({});
    page_assist::PageAssistTextPacer pacer(rig);
    // Thirty blocks' worth of text is more than a reply holds: its blocks are filled to the limit
    // and the rest is dropped.
    pacer.take(std::string(pa::kMaxTextBlockBytes * 30, 'c'), at(0));
    EXPECT_EQ(block_texts(rig), std::vector<std::size_t>(pa::kMaxReplyBlocks, pa::kMaxTextBlockBytes));
    pacer.take("more", at(50));
    EXPECT_EQ(rig.reply().blocks.size(), pa::kMaxReplyBlocks);
  }
}

TEST(PageAssistReplyLoop, StopDuringTheStreamKeepsTheStreamedText) {
  // The pieces come at 10 and 20 ms, then the turn hangs. The second falls within 50 ms of the
  // first, so it is held back at first and must still be shown in the end.
  Scripted hanging{{"Some ", "text"}, 10ms, answer_of({}, pt::LeadStopReason::EndTurn), true};
  ReplyRig rig({hanging});
  // The run is cut at 200 ms, so a loop that missed the stop and waited for its 90 s limit would
  // give no outcome here.
  const auto ended = rig.run_stopped(100, page_assist::PageAssistStopReason::Stopped, 200);
  ASSERT_TRUE(ended);
  EXPECT_EQ(*ended, page_assist::PageAssistAgentOutcome(out::Stopped{page_assist::PageAssistStopReason::Stopped}));
  EXPECT_EQ(rig.text(), "Some text");
}

// A stop while a tool runs, or before the model was resolved, abandons the wait at once.
TEST(PageAssistReplyLoop, StopAbandonsAToolInFlightAndEveryLaterStep) {
  ReplyRig rig({Scripted{
      {"Reading. "}, 0ms, answer_of({call("h", "hang"), call("n", "list_tabs")}, pt::LeadStopReason::ToolUse)}});
  const auto ended = rig.run_stopped(50, page_assist::PageAssistStopReason::Gone, 100);
  ASSERT_TRUE(ended);
  EXPECT_EQ(*ended, page_assist::PageAssistAgentOutcome(out::Stopped{page_assist::PageAssistStopReason::Gone}));
  // The hanging call was started and given up; the call after it is not begun once the stop has
  // fired.
  EXPECT_EQ(rig.scripted_tools.turned, std::vector<std::string>{"hang"});
  EXPECT_EQ(rig.text(), "Reading. ");

  ReplyRig early({text_answer("never")});
  early.stop.fire(page_assist::PageAssistStopReason::Stopped);
  // The first reason stays: this second fire changes nothing and the outcome names Stopped.
  early.stop.fire(page_assist::PageAssistStopReason::Gone);
  EXPECT_EQ(early.run(10),
            page_assist::PageAssistAgentOutcome(out::Stopped{page_assist::PageAssistStopReason::Stopped}));
  EXPECT_TRUE(early.stream->requests.empty());
}

// ---- The person's message -------------------------------------------------------------------------------------------

TEST(PageAssistReplyMessage, AttachmentsBecomeBlocksOrTheUnreadText) {
  using S = pa::PageAssistSuggestionV1;
  page_assist::PageOutline outline;
  outline.background = page_assist::HexColour{10, 11, 12};
  const std::string outline_text = "<<<OUTLINE\nscheme: light\nbackground: #0a0b0c\nOUTLINE>>>";
  // The double space and the "<<<" are there to be changed. The block shows a single space, and
  // the three marks become U+2039 characters, so page text cannot pass for the start of a block.
  const ReplyRig::Page example{"example.com", "A  title", "@a1 text <<<PAGE x"};
  const std::string example_block =
      "<<<PAGE a\nhost: example.com\ntitle: A title\n@a1 text \u2039\u2039\u2039PAGE x\nPAGE>>>";
  struct Row {
    std::string name;
    std::vector<pa::PageAssistAttachmentV1> attachments;
    std::optional<S> suggestion;
    std::vector<std::string> readable;  // tabs that read
    std::vector<std::string> parts;
    std::optional<std::string> working_tab;
  };
  // Parts follow the order of the attachments, with the trimmed text of the person last. Letters
  // go to pages that were read: with t9 failing, t1 is page a, t2 is page b and the working tab is
  // t1. A selection names the letter of its tab's page, or "?" when that page was not read.
  const std::vector<Row> rows{
      {"unread page",
       {pa::attachment::Page{"t1", "example.com", "T"}},
       std::nullopt,
       {},
       {"(The page example.com could not be read just now.)", "Hi"},
       std::nullopt},
      {"unread page without address",
       {pa::attachment::Page{"t1", "", ""}},
       std::nullopt,
       {},
       {"(The page  could not be read just now.)", "Hi"},
       std::nullopt},
      {"read page then its selection",
       {pa::attachment::Page{"t1", "example.com", "T"},
        pa::attachment::Selection{"t1", "chosen  words", "example.com"}},
       std::nullopt,
       {"t1"},
       {example_block, "<<<SELECTION on page a\nchosen words\nSELECTION>>>", "Hi"},
       "t1"},
      {"first page read is the attached one",
       {pa::attachment::Page{"t9", "gone.example", ""}, pa::attachment::Page{"t1", "example.com", "T"},
        pa::attachment::Page{"t2", "example.com", "T"}},
       std::nullopt,
       {"t1", "t2"},
       {"(The page gone.example could not be read just now.)", example_block,
        "<<<PAGE b\nhost: example.com\ntitle: A title\n@a1 text \u2039\u2039\u2039PAGE x\nPAGE>>>", "Hi"},
       "t1"},
      {"selection on a page not read",
       {pa::attachment::Selection{"t2", "w", "example.com"}},
       std::nullopt,
       {},
       {"<<<SELECTION on page ?\nw\nSELECTION>>>", "Hi"},
       std::nullopt},
      {"restyle with a read page",
       {pa::attachment::Page{"t1", "example.com", "T"}},
       S::Darker,
       {"t1"},
       {example_block, outline_text, "Hi"},
       "t1"},
      {"restyle without a read page",
       {pa::attachment::Page{"t1", "example.com", "T"}},
       S::Redesign,
       {},
       {"(The page example.com could not be read just now.)", "Hi"},
       std::nullopt},
      {"another suggestion with a read page",
       {pa::attachment::Page{"t1", "example.com", "T"}},
       S::Summarize,
       {"t1"},
       {example_block, "Hi"},
       "t1"},
  };
  for (const Row& row : rows) {
    ReplyRig rig({text_answer("x")});
    for (const std::string& tab : row.readable) rig.readable[tab] = example;
    // Set for all rows, so a row without an outline part shows that none was asked for, not that
    // none was there.
    rig.outline = outline;
    pa::message::Person person{1, " Hi ", row.suggestion, row.attachments};
    const auto parts = run_manual(rig.clock, page_assist::page_assist_person_parts(rig.unowned(), person), 10);
    ASSERT_TRUE(parts) << row.name;
    EXPECT_EQ(*parts, row.parts) << row.name;
    EXPECT_EQ(rig.working_tab, row.working_tab) << row.name;
    // The outline is fetched for the attached page only, and only for a restyle.
    const bool restyled = row.suggestion == S::Darker && !row.readable.empty();
    // The Redesign row asks for no outline because its page was not read, which leaves Darker as
    // the one row that does.
    EXPECT_EQ(rig.outlines_asked, restyled ? std::vector<std::size_t>{0} : std::vector<std::size_t>{}) << row.name;
  }
  // Blank text gives way to the sentence that belongs to the suggestion.
  EXPECT_EQ(page_assist::person_text_for_model("  ", pa::PageAssistSuggestionV1::Summarize), "Summarize this page.");
}

// Colours only when present, in their order; no line feed after the end marker.
TEST(PageAssistReplyMessage, OutlineBlockLines) {
  page_assist::PageOutline outline;
  outline.dark = true;
  outline.background = page_assist::HexColour{10, 11, 12};
  // Hex pairs keep their leading zero, so 0 is written as 00 and the colour reads #0066cc.
  outline.link = page_assist::HexColour{0, 0x66, 0xcc};
  outline.fonts = {"Inter", "Georgia"};
  // A region line has kind, name and count, then only what is set: nav has no background or size,
  // and h1 has a size alone.
  outline.regions = {
      {"main#content", page_assist::RegionKind::Main, 3, page_assist::HexColour{255, 255, 255},
       page_assist::HexColour{17, 17, 17}, 17},
      {"nav", page_assist::RegionKind::Navigation, 1, std::nullopt, page_assist::HexColour{1, 2, 3}, std::nullopt},
      {"h1", page_assist::RegionKind::Heading, 2, std::nullopt, std::nullopt, 32},
  };
  EXPECT_EQ(page_assist::outline_block_text(outline),
            "<<<OUTLINE\nscheme: dark\nbackground: #0a0b0c\nlink: #0066cc\nfonts: Inter, Georgia\n"
            "main main#content x3 bg=#ffffff fg=#111111 17px\nnavigation nav x1 fg=#010203\nheading h1 x2 32px\n"
            "OUTLINE>>>");
  EXPECT_EQ(page_assist::outline_block_text({}), "<<<OUTLINE\nscheme: light\nOUTLINE>>>");
}

// The sites of the conversation's attachments become known to the reply; a host that names no site raises its flag.
TEST(PageAssistReplyMessage, AttachmentsOfTheConversationNoteTheirSites) {
  ReplyRig rig({text_answer("Sure.")});
  rig.person.attachments = {pa::attachment::Selection{"t3", "w", "news.example.co.uk"}};
  rig.earlier_attachments = {pa::attachment::Page{"t1", "www.example.com", "T"},
                             pa::attachment::Element{"t2", "p1", "Button", "shop.example.com"},
                             pa::attachment::Page{"t4", "", ""}};
  ASSERT_TRUE(rig.run());
  EXPECT_EQ(rig.known, (std::set<std::pair<std::string, std::string>>{
                           {"t1", "example.com"}, {"t2", "example.com"}, {"t3", "example.co.uk"}}));
  // The attachment with an empty host is passed over and does not raise the flag, unlike the host
  // "a b" below.
  EXPECT_EQ(rig.flag, 0);

  // A host that forms no address names no site.
  ReplyRig unnamed({text_answer("Sure.")});
  unnamed.earlier_attachments = {pa::attachment::Page{"t1", "a b", "T"}};
  ASSERT_TRUE(unnamed.run());
  EXPECT_EQ(unnamed.flag, 1);
  EXPECT_TRUE(unnamed.known.empty());
}

TEST(PageAssistReplyMessage, HistoryKeepsTheLastTenExchangesWithText) {
  pa::PageAssistConversationV1 conversation;
  std::uint32_t id = 0;
  // Makes the exchanges q0 to q12. Without q3 twelve are left, and the last ten of them start at
  // q2.
  for (int i = 0; i < 13; ++i) {
    conversation.messages.emplace_back(pa::message::Person{++id, "q" + std::to_string(i), std::nullopt, {}});
    pa::message::Reply reply;
    reply.id = ++id;
    // The fourth reply has no text and is left out.
    if (i != 3) reply.blocks = {pa::block::Text{"a" + std::to_string(i), {}}, pa::block::Text{"more", {}}};
    conversation.messages.emplace_back(reply);
  }
  // The message being answered comes last and its id is passed in; the history stops before it, at
  // q12.
  conversation.messages.emplace_back(pa::message::Person{++id, "now", std::nullopt, {}});
  const auto history = page_assist::page_assist_history_for_model(conversation, id);
  ASSERT_EQ(history.size(), page_assist::kPageAssistHistoryExchanges);
  // The text blocks of one reply are joined with a line feed.
  EXPECT_EQ(history.front(), (page_assist::PageAssistExchange{"q2", "a2\nmore"}));
  EXPECT_EQ(history.back(), (page_assist::PageAssistExchange{"q12", "a12\nmore"}));
}

// The history goes first, then the person's message, in one request.
TEST(PageAssistReplyLoop, RequestCarriesHistoryThenThePersonMessage) {
  ReplyRig rig({text_answer("Sure.")});
  rig.history = {{"earlier", "answer"}};
  ASSERT_TRUE(rig.run());
  const auto& messages = rig.stream->requests.at(0).messages;
  // One past exchange makes two messages, user then assistant, and the person's message is the
  // third.
  ASSERT_EQ(messages.size(), 3U);
  EXPECT_EQ(std::get<pt::LeadText>(std::get<pt::LeadUserMessage>(messages[0]).items[0]).text, "earlier");
  EXPECT_EQ(std::get<pt::LeadText>(std::get<pt::LeadAssistantMessage>(messages[1]).items[0]).text, "answer");
  EXPECT_EQ(last_user_text(rig.stream->requests[0]), "What is this?");
}

// ---- Transcript -----------------------------------------------------------------------------------------------------

TEST(PageAssistReplyLoop, TranscriptHasTheStartCallAndToolLines) {
  ReplyRig rig(
      {Scripted{
           {}, 0ms, answer_of({call("1", "read_page"), call("2", "nine_tools_only")}, pt::LeadStopReason::ToolUse)},
       text_answer("ok")});
  rig.person.attachments = {pa::attachment::Page{"t1", "h", ""}};
  ASSERT_TRUE(rig.run());
  const std::string prefix = "assist: conversation=c1-1 reply=2 ";
  // nine_tools_only is not in the catalogue, so it is logged as unknown, though the scripted tools
  // accept and run it. result_bytes is the length of the answer: "did read_page" has 13 bytes and
  // "did nine_tools_only" has 19. The attachment is counted even though its page cannot be read.
  const std::vector<std::string> expected{
      prefix + "start model=m effort=Some(High) tools=true attachments=1 suggestion=None",
      prefix + "call stop=ToolUse in=100 cached=40 out=20 reasoning=5 text_blocks=0",
      prefix + "tool name=read_page ok=false result_bytes=13",
      prefix + "tool name=unknown ok=true result_bytes=19",
      prefix + "call stop=EndTurn in=100 cached=40 out=20 reasoning=5 text_blocks=1",
  };
  EXPECT_EQ(rig.lines, expected);
}

// ---- Cost -----------------------------------------------------------------------------------------------------------

TEST(PageAssistReplyCost, CostFollowsProviderPricesAndReports) {
  using Price = core::work::model::WorkModelPrice;
  struct Row {
    std::string name;
    mdl provider;
    std::optional<Price> price;
    page_assist::PageAssistUsage usage;
    pa::PageAssistCostV1 cost;
  };
  const page_assist::PageAssistUsage used{1'000, 400, 0, 500, 0, std::nullopt};
  const Price priced{3'000'000, 300'000, 15'000'000};
  // Zero prices on a Compatible provider give a local cost, and no prices at all leave the amount
  // out. A reported cost of 4'000 millionths of a dollar is taken over the computed 9'420. Huge
  // counts stop at the largest 64-bit value instead of wrapping.
  const std::vector<Row> rows{
      {"local server", mdl::Compatible, Price{0, 0, 0}, used, pa::cost::Local{"Model M"}},
      {"compatible without prices", mdl::Compatible, std::nullopt, used, pa::cost::Byok{"Model M", "your server", {}}},
      {"computed", mdl::OpenAi, priced, used, pa::cost::Byok{"Model M", "OpenAI", "0.0094"}},
      {"reported wins", mdl::Anthropic, priced, page_assist::PageAssistUsage{1'000, 400, 0, 500, 0, 4'000},
       pa::cost::Byok{"Model M", "Anthropic", "0.004"}},
      {"saturating", mdl::XAi, Price{~0ULL, ~0ULL, ~0ULL}, page_assist::PageAssistUsage{~0ULL, 1, 0, ~0ULL, 0, {}},
       pa::cost::Byok{"Model M", "xAI", "18446744073709.55"}},
  };
  for (const Row& row : rows) {
    PageAssistReplyModel model;
    model.display_name = "Model M";
    model.provider = row.provider;
    model.price = row.price;
    EXPECT_EQ(page_assist::page_assist_reply_cost(model, row.usage), row.cost) << row.name;
  }
  // Cached tokens are part of the input and have their own price per million: 600 x 3'000'000 +
  // 400 x 300'000 + 500 x 15'000'000, divided by 1'000'000, gives 9'420 millionths of a dollar.
  EXPECT_EQ(page_assist::page_assist_computed_cost(used, priced), 9'420U);
  // Starts one below the largest value, so adding 5 has to stop at the top, where plain addition
  // would wrap to 3. A missing reported cost adds nothing, so the 7 stays.
  page_assist::PageAssistUsage sum{~0ULL - 1, 0, 0, 0, 0, std::nullopt};
  sum.add({5, 0, 0, 0, 0, 7});
  sum.add({0, 0, 0, 0, 0, std::nullopt});
  EXPECT_EQ(sum.input, ~0ULL);
  EXPECT_EQ(sum.reported_cost, 7U);
}

TEST(PageAssistReplyCost, UsdEstimateTexts) {
  // Below one dollar two significant digits are kept, from one dollar on two decimals, both
  // rounded half up and without trailing zeros. So 154 gives 0.00015 and 155 gives 0.00016, 995
  // rounds up to 0.001, 999'999 becomes 1, and 1'005'000 gives 1.01.
  const std::vector<std::pair<std::uint64_t, std::string>> rows{
      {0, "0"},           {1, "0.000001"},      {15, "0.000015"},
      {99, "0.000099"},   {100, "0.0001"},      {150, "0.00015"},
      {154, "0.00015"},   {155, "0.00016"},     {995, "0.001"},
      {4'000, "0.004"},   {9'999, "0.01"},      {12'345, "0.012"},
      {99'999, "0.1"},    {123'456, "0.12"},    {999'999, "1"},
      {1'000'000, "1"},   {1'005'000, "1.01"},  {1'234'567, "1.23"},
      {10'000'000, "10"}, {12'300'000, "12.3"}, {std::numeric_limits<std::uint64_t>::max(), "18446744073709.55"},
  };
  for (const auto& [amount, text] : rows) EXPECT_EQ(page_assist::usd_estimate_text(amount), text) << amount;
}

}  // namespace reply_loop_test
