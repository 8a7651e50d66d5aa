// The reply loop on scripted models and tools, on the manual clock: its request, its budgets and ends, the paced
// text, the stop, the person's message, the transcript and the cost.

#include "nomvel/desktop/page_assist_reply.hpp"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <chrono>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "nomvel/core/work/check.hpp"
#include "nomvel/platform/fakes.hpp"
#include "nomvel/platform/manual_asio_timer.hpp"

namespace page_assist_reply_test {

using namespace nomvel;
using namespace std::chrono_literals;
using desktop::PageAssistReplyModel;
using manual_asio_timer::ManualTimer;
namespace pa = ipc::page_assist;
namespace pt = agentic::provider_transport;
namespace out = desktop::page_assist_outcome;
using mdl = core::work::model::WorkModelProvider;
using Effort = desktop::PageAssistEffort;

// The transcript test spells out "conversation=c1-1 reply=2" in its expected lines, so a change to
// either constant must be made there too.
constexpr std::string_view kConversation = "c1-1";
// The person's message takes id 1 in the rig's conversation, which leaves 2 for the working reply
// that the changes are folded into.
constexpr std::uint32_t kReply = 2;

// Runs the task, the manual clock moving 1 ms between polls, for at most `max_ms`; none when it did not end.
template <class T>
std::optional<T> run_manual(platform::ManualClock& clock, asio::awaitable<T> task, int max_ms = 200'000) {
  // The context lives only as long as this call. A task still waiting when the loop gives up is
  // destroyed with it, so a hanging script leaves nothing behind for the next run.
  asio::io_context io;
  std::optional<T> got;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr failed, T value) {
    // A task that throws leaves `got` empty, so the loop polls on to `max_ms` and the caller sees
    // the same empty result as for a task that did not end.
    if (!failed) got = std::move(value);
  });
  // This first poll comes before the clock moves, so a task that waits for nothing ends at 0 ms.
  io.poll();
  for (int i = 0; !got && i < max_ms; ++i) {
    clock.advance(1ms);
    // Once `poll` finds no work left, the context counts as stopped and later polls run nothing
    // until `restart`. Without it a timer that has just come due would not resume its coroutine.
    io.restart();
    io.poll();
  }
  return got;
}

// The usage is the same for every scripted answer. The transcript test expects these numbers in
// its call lines, as in=100 cached=40 out=20 reasoning=5, so changing them here changes that test.
pt::LeadTurnSuccess answer_of(std::vector<pt::LeadAnswerItem> items, pt::LeadStopReason stop) {
  pt::LeadTurnSuccess answer;
  answer.items = std::move(items);
  answer.stop_reason = stop;
  answer.usage = {100, 40, 0, 20, 5};
  return answer;
}
// The arguments default to an empty object, not to a JSON null, so `contains("bad")` in the
// scripted tools has an object to look into.
pt::LeadToolCall call(std::string id, std::string name, nlohmann::json args = nlohmann::json::object()) {
  return pt::LeadToolCall{std::move(id), std::move(name), std::move(args)};
}

// One scripted answer: text deltas spaced `gap` apart, then the result (or no result ever).
struct Scripted {
  // The deltas are what the observer receives while streaming, and `result` is what the call
  // returns afterwards. The two are independent, so a test can stream one text and return another,
  // or none.
  std::vector<std::string> deltas;
  std::chrono::milliseconds gap{0};
  pt::LeadTurnResult result = answer_of({}, pt::LeadStopReason::EndTurn);
  // Set, the call waits 24 hours of manual time after its deltas. That is far beyond the 200 s a
  // run lasts by default, so such a reply has to be ended by its own time limit or by a stop.
  bool hang = false;
};
// The same text goes out as the one delta and as the item of the result, as in an ordinary answer;
// `stop` lets a test cut it off with another reason.
Scripted text_answer(std::string text, pt::LeadStopReason stop = pt::LeadStopReason::EndTurn) {
  return Scripted{{text}, 0ms, answer_of({pt::LeadText{text}}, stop)};
}

// Plays back its answers in order and records each request, so a test can check both how often the
// model was called and what it was sent.
class ScriptedModel final : public desktop::PageAssistModelStream {
 public:
  explicit ScriptedModel(std::vector<Scripted> answers) : answers_(std::move(answers)) {}
  asio::awaitable<pt::LeadTurnResult> stream_model_turn(pt::LeadRequest request, pt::LeadStreamObserver observer) override {
    requests.push_back(request);
    // The request was stored just above, so its index is the size less one. Past the end of the
    // script the last answer repeats: with one answer, the sixteenth request still gets answer 0.
    // With an empty script the subtraction wraps, the minimum is 0 and `at` throws, so a rig built
    // without answers must not call the model.
    const Scripted now = answers_.at(std::min(requests.size() - 1, answers_.size() - 1));
    ManualTimer timer(co_await asio::this_coro::executor);
    for (const std::string& delta : now.deltas) {
      // With a gap of 0 there is no wait at all, so the deltas arrive in a single poll and at the
      // same clock time.
      if (now.gap > 0ms) {
        timer.expires_after(now.gap);
        co_await timer.async_wait(asio::use_awaitable);
      }
      observer(pt::LeadText{delta});
    }
    if (now.hang) {
      timer.expires_after(24h);
      co_await timer.async_wait(asio::use_awaitable);
    }
    co_return now.result;
  }
  // In call order, each stored before its answer starts; a call that hangs or is abandoned is
  // therefore counted too.
  std::vector<pt::LeadRequest> requests;

 private:
  std::vector<Scripted> answers_;
};

// The tools: arguments {"bad": true} do not fit; "hand_off" ends the batch; "fail" ends the reply with a fault.
class ScriptedTools final : public desktop::PageAssistReplyTools {
 public:
  std::vector<pt::LeadToolDefinition> catalogue() override {
    std::vector<pt::LeadToolDefinition> defs;
    for (const char* name : {"list_tabs", "read_page", "hand_off"}) defs.push_back({name, "d", nlohmann::json::object()});
    return defs;
  }
  // "bad" is looked at before the name, so a hand-off with bad arguments is refused and does not
  // end the batch. Names outside the catalogue are accepted, which is what lets tests run "hang",
  // "fail" and "nine_tools_only".
  Admit read_tool_arguments(const pt::LeadToolCall& c) override {
    if (c.arguments.contains("bad")) return Admit::Refused;
    return c.name == "hand_off" ? Admit::AcceptedLast : Admit::Accepted;
  }
  std::string_view tool_name_for_log(std::string_view name) override {
    for (std::string_view known : {"list_tabs", "read_page", "hand_off"}) {
      // Returns the view over the string literal, not the caller's `name`, so the result stays
      // valid after the call's own string is gone.
      if (known == name) return known;
    }
    return "unknown";
  }
  asio::awaitable<desktop::PageAssistTurnOutcome> page_assist_agent_turn(pt::LeadToolCall c) override {
    // Recorded before the wait and the fault below, so `turned` lists the tools that were started,
    // not those that finished.
    turned.push_back(c.name);
    if (c.name == "hang") {
      ManualTimer timer(co_await asio::this_coro::executor);
      timer.expires_after(24h);
      co_await timer.async_wait(asio::use_awaitable);
    }
    if (c.name == "fail") co_return std::unexpected(pa::PageAssistFaultV1(pa::fault::PageChanged{}));
    // The second value marks the answer as an error, here only for "read_page". The transcript
    // test relies on it: that tool is logged with ok=false and the 13 bytes of "did read_page".
    co_return desktop::PageAssistToolAnswer{"did " + c.name, c.name == "read_page"};
  }
  std::vector<std::string> turned;
};

// The reply's changes folded into a real conversation by the panel's own rule.
class ReplyRig final : public desktop::PageAssistReplyPorts {
 public:
  // Builds a conversation of a person's message and an empty working reply, which the loop's
  // changes then fill. The clock source is one static pointer for the manual timers, so the rig
  // built last owns it: where a test makes several rigs, each must finish its run before the next
  // is built.
  explicit ReplyRig(std::vector<Scripted> answers) : stream(std::make_shared<ScriptedModel>(std::move(answers))) {
    model.model = "m";
    model.display_name = "Model M";
    model.provider = mdl::Anthropic;
    model.output_limit = 20'000;
    model.tools = true;
    model.takes_effort = true;
    model.effort = Effort::Max;
    // The rig and the model share one stream; the rig keeps the concrete type so that tests can
    // read `requests`.
    model.stream = stream;
    conversation.id = std::string(kConversation);
    conversation.messages.emplace_back(pa::message::Person{1, "q", std::nullopt, {}});
    pa::message::Reply working;
    working.id = kReply;
    conversation.messages.emplace_back(working);
    manual_asio_timer::ManualAsioClock::source = &clock;
  }
  // The clock is a member of this rig, so the static pointer must be cleared before it dangles.
  ~ReplyRig() override { manual_asio_timer::ManualAsioClock::source = nullptr; }

  asio::awaitable<desktop::PageAssistModelFor> model_for_reply() override {
    // A set `model_failure` takes the place of the model, which lets a test fail the reply before
    // any model call.
    if (model_failure) co_return std::unexpected(*model_failure);
    co_return model;
  }
  // The answer does not depend on which page is asked for; an empty `page` stands for one that
  // could not be read.
  asio::awaitable<std::optional<desktop::PageAssistPageRead>> read_attached_page(pa::attachment::Page) override {
    co_return page;
  }
  bool apply(pa::PageAssistEventV1 change) override {
    // Copied before the fold because the change is moved into it below. `changes` therefore also
    // holds those the fold turned down.
    changes.push_back(change);
    // Each change is numbered one past the conversation's current `seq`, so it is offered as the
    // next in order.
    pa::PageAssistChangedV1 folded{"s", conversation.id, kReply, conversation.seq + 1, std::move(change)};
    return pa::fold_change(conversation, folded) == pa::FoldResult::Applied;
  }
  std::size_t block_count() override { return reply().blocks.size(); }
  void log_line(std::string_view line) override { lines.emplace_back(line); }
  // A shared pointer built on an empty owner points at the member without counting or deleting it.
  // The tools stay part of the rig, and tests can read `turned` after the run.
  std::shared_ptr<desktop::PageAssistReplyTools> tools() override { return {std::shared_ptr<void>(), &scripted_tools}; }

  // The rig outlives every run: the loop is given it without owning it.
  std::shared_ptr<desktop::PageAssistReplyPorts> unowned() { return {std::shared_ptr<void>(), this}; }
  // Relies on the reply being the last message, as the constructor leaves it; `std::get` throws if
  // another kind stands there.
  const pa::message::Reply& reply() const { return std::get<pa::message::Reply>(conversation.messages.back()); }
  // Joins the text blocks with nothing between them and skips other kinds, so a test compares what
  // is shown without depending on where blocks were split.
  std::string text() const {
    std::string all;
    for (const auto& block : reply().blocks) {
      if (const auto* t = std::get_if<pa::block::Text>(&block)) all += t->text;
    }
    return all;
  }
  // The input is put together at the call, so `person`, `history`, `model` and `page` must be set
  // before it. An empty result means the reply did not end within `max_ms` of manual time.
  std::optional<desktop::PageAssistAgentOutcome> run(int max_ms = 200'000) {
    desktop::PageAssistReplyInput input{std::string(kConversation), kReply, person, history};
    return run_manual(clock, desktop::run_page_assist_agent<ManualTimer>(input, unowned(), stop), max_ms);
  }

  platform::ManualClock clock;
  std::shared_ptr<ScriptedModel> stream;
  PageAssistReplyModel model;
  std::optional<pt::LeadModelFailure> model_failure;
  std::optional<desktop::PageAssistPageRead> page;
  ScriptedTools scripted_tools;
  // This is the message handed to the loop. Its text differs from the "q" stored in the
  // conversation, which shows that the request is made from the input and not from the stored
  // message.
  pa::message::Person person{1, "What is this?", std::nullopt, {}};
  std::vector<desktop::PageAssistExchange> history;
  desktop::PageAssistStopSignal stop;
  pa::PageAssistConversationV1 conversation;
  std::vector<pa::PageAssistEventV1> changes;
  std::vector<std::string> lines;
};

// Gives an empty string when the last message is not the user's or does not end in text. A request
// that ends in tool results therefore compares unequal to the stop text. The request must hold at
// least one message, since `back` is read unchecked.
std::string last_user_text(const pt::LeadRequest& request) {
  const auto* user = std::get_if<pt::LeadUserMessage>(&request.messages.back());
  if (!user || user->items.empty()) return {};
  const auto* text = std::get_if<pt::LeadText>(&user->items.back());
  return text ? text->text : std::string();
}

// ---- Prompt, key and request ----------------------------------------------------------------------------------------

TEST(PageAssistReplyRequest, PagesReadAreNamedAToZz) {
  // Single letters cover 0 to 25. Two letters add 26 * 26 = 676 more, so 701 is the last index
  // with a name and 702 gives "?". For 52, taking off the first 26 leaves 26, which is second
  // letter group "b", position "a".
  const struct {
    std::size_t index;
    std::string_view letters;
  } rows[] = {{0, "a"}, {25, "z"}, {26, "aa"}, {27, "ab"}, {52, "ba"}, {701, "zz"}, {702, "?"}, {100000, "?"}};
  for (const auto& row : rows) EXPECT_EQ(desktop::page_assist_page_letter(row.index), row.letters) << row.index;
}

TEST(PageAssistReplyRequest, PromptIsTheFixedTextAndTheCacheKeyCoversPromptAndToolNames) {
  const std::string_view prompt = desktop::page_assist_system_prompt();
  // Size and digest pin the prompt byte for byte, so any edit to its wording must update both. The
  // size alone would miss a change that keeps the length.
  EXPECT_EQ(prompt.size(), 5'722U);
  EXPECT_EQ(core::work::sha256_hex(prompt), "4b2eb8d2008943ac0fc5e81f4cf0493800069cc4858e90beae37b50b399534a5");
  EXPECT_FALSE(prompt.ends_with('\n'));
  // FNV-1a over each text with one extra multiplication after it, written by hand here.
  const auto fnv = [](std::vector<std::string_view> texts) {
    std::uint64_t h = 14695981039346656037ULL;
    for (std::string_view text : texts) {
      // The byte has to be unsigned: a signed one at 0x80 or above would be sign-extended and flip
      // the upper bits of the hash as well. The extra multiplication after the loop marks where a
      // text ends, so {"ab", "c"} and {"a", "bc"} do not simply hash as the same run of bytes.
      for (const unsigned char c : text) h = (h ^ c) * 1099511628211ULL;
      h *= 1099511628211ULL;
    }
    // Sixteen hex digits, padded with leading zeros, and the terminating null.
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(h));
    return "zk_" + std::string(hex);
  };
  const std::vector<std::string> names{"list_tabs", "read_page"};
  EXPECT_EQ(desktop::page_assist_cache_key(names), fnv({prompt, "list_tabs", "read_page"}));
  EXPECT_EQ(desktop::page_assist_cache_key({}), fnv({prompt}));
}

TEST(PageAssistReplyRequest, OutputLimitEffortAndToolsFollowTheModel) {
  // The model's limit is kept between 8'192 and 32'000: 4'000 is raised, 64'000 is lowered, 20'000
  // passes unchanged. A limit of 0 lands on the lower bound too.
  for (const auto& [limit, sent] : std::vector<std::pair<std::uint32_t, std::uint32_t>>{
           {4'000, 8'192}, {64'000, 32'000}, {20'000, 20'000}, {0, 8'192}}) {
    EXPECT_EQ(desktop::page_assist_output_limit(limit), sent) << limit;
  }
  struct Row {
    std::optional<Effort> effort;
    bool takes;
    std::optional<Effort> sent;
  };
  // Levels above High are sent as High and lower ones as they are. No effort is sent when none was
  // chosen or when the model does not take one, even if a level is set.
  for (const Row& row : std::vector<Row>{{Effort::Max, true, Effort::High},
                                         {Effort::XHigh, true, Effort::High},
                                         {Effort::Medium, true, Effort::Medium},
                                         {std::nullopt, true, std::nullopt},
                                         {Effort::Max, false, std::nullopt}}) {
    PageAssistReplyModel model;
    model.effort = row.effort;
    model.takes_effort = row.takes;
    EXPECT_EQ(desktop::page_assist_request_effort(model), row.sent);
  }
  PageAssistReplyModel model;
  model.model = "m";
  model.output_limit = 4'000;
  const std::vector<pt::LeadToolDefinition> tools{{"read_page", "d", nlohmann::json::object()}};
  auto request = desktop::page_assist_model_request(model, tools, "zk_0", {});
  // The model was not marked as taking tools, so the list passed in is dropped; setting `tools`
  // further down is the only change that brings it back.
  EXPECT_TRUE(request.tools.empty());
  ASSERT_EQ(request.system.size(), 1U);
  EXPECT_TRUE(request.system[0].cache);
  EXPECT_EQ(request.prompt_cache_key, "zk_0");
  EXPECT_EQ(request.max_output_tokens, 8'192U);
  model.tools = true;
  EXPECT_EQ(desktop::page_assist_model_request(model, tools, "zk_0", {}).tools.size(), 1U);
}

// A model without tools gets none, and its first answer ends the reply even when it asks for a tool.
TEST(PageAssistReplyLoop, ModelWithoutToolsEndsOnItsFirstAnswer) {
  // "Hello" is both streamed and returned, yet the reply must show it once. The tool request is
  // there to be ignored, even with ToolUse as the stop reason.
  ReplyRig rig({Scripted{{"Hello"}, 0ms, answer_of({pt::LeadText{"Hello"}, call("1", "read_page")},
                                                    pt::LeadStopReason::ToolUse)}});
  rig.model.tools = false;
  const auto ended = rig.run();
  ASSERT_TRUE(ended);
  EXPECT_TRUE(std::holds_alternative<out::Done>(*ended));
  ASSERT_EQ(rig.stream->requests.size(), 1U);
  EXPECT_TRUE(rig.stream->requests[0].tools.empty());
  // The key is made from the prompt alone, matching a request that carries no tools.
  EXPECT_EQ(rig.stream->requests[0].prompt_cache_key, desktop::page_assist_cache_key({}));
  EXPECT_TRUE(rig.scripted_tools.turned.empty());
  EXPECT_EQ(rig.text(), "Hello");
}

// ---- Budgets --------------------------------------------------------------------------------------------------------

TEST(PageAssistReplyLoop, ToolHungryModelIsCalledSixteenTimesAndToldToStopBeforeTheLast) {
  // The one scripted answer repeats for every call, so the model asks for a tool each time. One
  // tool per answer makes 16 in all, well under the limit of forty, so only the limit on model
  // calls can end this reply.
  for (const bool with_text : {true, false}) {
    std::vector<pt::LeadAnswerItem> items{call("c", "list_tabs")};
    Scripted tool{{}, 0ms, answer_of(items, pt::LeadStopReason::ToolUse)};
    // The text is only streamed and is absent from the returned items. It still decides the
    // ending: with it the reply is Done, without it the same sixteen calls end in NoAnswer.
    if (with_text) tool.deltas = {"Looking. "};
    ReplyRig rig({tool});
    const auto ended = rig.run();
    ASSERT_TRUE(ended);
    // Must hold before the lines below, which index into the requests. Index 15 is the sixteenth
    // request, with the stop text; index 14 is the one before, still without it.
    ASSERT_EQ(rig.stream->requests.size(), desktop::kPageAssistModelCalls);
    EXPECT_EQ(last_user_text(rig.stream->requests.back()), desktop::kPageAssistStopToolsText);
    EXPECT_NE(last_user_text(rig.stream->requests[14]), desktop::kPageAssistStopToolsText);
    // The 16th answer's call still ran.
    EXPECT_EQ(rig.scripted_tools.turned.size(), 16U);
    if (with_text) {
      EXPECT_TRUE(std::holds_alternative<out::Done>(*ended));
    } else {
      EXPECT_EQ(*ended, desktop::PageAssistAgentOutcome(out::Failed{pa::fault::NoAnswer{}}));
    }
  }
}

// The reading half the program's tools share: the catalogue read, a hand-off that ends the batch, refusals.
TEST(PageAssistReplyTools, CatalogueToolsAdmitByTheArgumentReader) {
  // Fills in only the turn, which this test does not call. The catalogue, the argument check and
  // the log names under test come from the base class.
  class ReadingOnly final : public desktop::PageAssistCatalogueTools {
    asio::awaitable<desktop::PageAssistTurnOutcome> page_assist_agent_turn(pt::LeadToolCall) override {
      co_return desktop::PageAssistToolAnswer{};
    }
  } tools;
  EXPECT_EQ(tools.catalogue().size(), 9U);
  using Admit = desktop::PageAssistReplyTools::Admit;
  // A blank tab and a missing summary are both refused, so presence alone is not enough and
  // neither is a partial set. Names are matched by case: "Hand_off" is refused with the very
  // arguments that "hand_off" accepts.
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
  // The first call is refused and the second runs. The refused one still uses up one of the forty:
  // 2 + 15 + 15 = 32 calls are spent before the last batch, which leaves room for 8 of its 15.
  std::vector<pt::LeadAnswerItem> with_bad{call("b", "Read_Page", {{"bad", true}}), call("k", "list_tabs")};
  ReplyRig rig({Scripted{{}, 0ms, answer_of(with_bad, pt::LeadStopReason::ToolUse)},
                Scripted{{}, 0ms, answer_of(many, pt::LeadStopReason::ToolUse)},
                Scripted{{}, 0ms, answer_of(many, pt::LeadStopReason::ToolUse)},
                Scripted{{}, 0ms, answer_of(many, pt::LeadStopReason::ToolUse)}, text_answer("Done.")});
  const auto ended = rig.run();
  ASSERT_TRUE(ended);
  EXPECT_TRUE(std::holds_alternative<out::Done>(*ended));
  // Only calls that ran are counted: 1 of the first 2, two full batches, then the 8 left, 39 in
  // all. With the one refused call that makes the forty.
  EXPECT_EQ(rig.scripted_tools.turned.size(), 1U + 15U + 15U + 8U);
  // The results of answer n are the last message of request n + 1, so index 1 holds those of the
  // first answer and index 4 those of the fourth.
  const auto results = [&](std::size_t request) {
    return std::get<pt::LeadToolResultsMessage>(rig.stream->requests.at(request).messages.back()).results;
  };
  const auto first = results(1);
  ASSERT_EQ(first.size(), 2U);
  // The name is quoted as the model wrote it, capitals included. Results keep the order of the
  // calls, and the refused call gets one as well, so each call is answered.
  EXPECT_EQ(first[0].content, "Read_Page was called with arguments it does not take.");
  EXPECT_TRUE(first[0].is_error);
  EXPECT_EQ(first[1].call_id, "k");
  EXPECT_FALSE(first[1].is_error);
  const auto fourth = results(4);
  EXPECT_EQ(fourth[7].content, "did list_tabs");
  // Indexes 0 to 7 are the eight that fitted; the remaining seven are answered with the limit text
  // as errors, and the reply goes on to its next model call.
  for (std::size_t i = 8; i < 15; ++i) {
    EXPECT_EQ(fourth[i].content, desktop::kPageAssistTooManyToolsText);
    EXPECT_TRUE(fourth[i].is_error);
  }
}

TEST(PageAssistReplyLoop, HandOffEndsAfterItsBatchAndOtherStopsIgnoreCalls) {
  // The call after the hand-off still runs, but the model is not asked again, so the second
  // scripted answer stays unused.
  ReplyRig handoff({Scripted{{"Offering. "}, 0ms,
                             answer_of({call("h", "hand_off"), call("after", "list_tabs")}, pt::LeadStopReason::ToolUse)},
                    text_answer("never")});
  const auto ended = handoff.run();
  ASSERT_TRUE(ended);
  EXPECT_TRUE(std::holds_alternative<out::Done>(*ended));
  EXPECT_EQ(handoff.stream->requests.size(), 1U);
  EXPECT_EQ(handoff.scripted_tools.turned, (std::vector<std::string>{"hand_off", "list_tabs"}));

  // Calls are acted on only when the stop reason is ToolUse. With EndTurn the same kind of call is
  // passed over and the text stands as the answer.
  ReplyRig ignored({Scripted{{"Here."}, 0ms, answer_of({call("x", "list_tabs")}, pt::LeadStopReason::EndTurn)}});
  ASSERT_TRUE(ignored.run());
  EXPECT_TRUE(ignored.scripted_tools.turned.empty());
  EXPECT_EQ(ignored.stream->requests.size(), 1U);

  // Unlike a hand-off, a fault ends the reply on the spot: the call behind it in the same batch is
  // not started.
  ReplyRig faulted({Scripted{{}, 0ms, answer_of({call("f", "fail"), call("g", "list_tabs")}, pt::LeadStopReason::ToolUse)}});
  EXPECT_EQ(faulted.run(), desktop::PageAssistAgentOutcome(out::Failed{pa::fault::PageChanged{}}));
  EXPECT_EQ(faulted.scripted_tools.turned, std::vector<std::string>{"fail"});
}

// ---- Ends and faults ------------------------------------------------------------------------------------------------

TEST(PageAssistReplyLoop, EndsAndModelFailuresBecomeTheirFaults) {
  // `after` is the delay reported with a rate limit. It is 32 bits wide on this side and 64 on the
  // model's, so a delay of 2^40 must come out as 4'294'967'295; plain truncation would turn it
  // into 0.
  const auto model_fault = [](core::work::runtime::WorkModelFaultV1 f, std::optional<std::uint32_t> after = {}) {
    return desktop::PageAssistAgentOutcome(out::Failed{pa::fault::Model{f, after}});
  };
  using F = pt::LeadModelFailureKind;
  using W = core::work::runtime::WorkModelFaultV1;
  const auto failed = [](pt::LeadModelFailure f) { return Scripted{{}, 0ms, std::unexpected(f)}; };
  const desktop::PageAssistAgentOutcome unavailable = out::Failed{pa::fault::Unavailable{}};
  struct Row {
    std::string name;
    Scripted answer;
    desktop::PageAssistAgentOutcome expected;
  };
  // Failures that the person can act on or wait out map to a model fault of their own, while
  // BadRequest, Protocol and Cancelled all end as Unavailable. The last row hangs, and the default
  // run of 200 s leaves room for the 90 s limit to end it.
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
    EXPECT_EQ(rig.run(), row.expected) << row.name;
  }
  // The same stop reason as in the first row, but with text already shown: the reply then counts
  // as Done and not as TooLong.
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
  // Twenty pieces 5 ms apart: the first at once, then one emission per 50 ms at most.
  std::vector<std::string> pieces(20, "ab");
  // The returned item is "x", unlike anything streamed. The final text must equal the joined
  // pieces, so text comes from the deltas and the result does not add to it.
  ReplyRig rig({Scripted{pieces, 5ms, answer_of({pt::LeadText{"x"}}, pt::LeadStopReason::EndTurn)}});
  ASSERT_TRUE(rig.run());
  std::size_t texts = 0;
  for (const auto& change : rig.changes) texts += std::holds_alternative<pa::event::Text>(change) ? 1 : 0;
  // At least two emissions show that the text was not held back until the end, and the upper bound
  // that the pieces were merged on the way.
  EXPECT_GE(texts, 2U);
  EXPECT_LE(texts, 4U);  // 100 ms of streaming: at once, at 50, at 100, and what the end flushes
  std::string all;
  for (const std::string& piece : pieces) all += piece;
  EXPECT_EQ(rig.text(), all);
  // The working line is cleared at the end.
  EXPECT_EQ(rig.changes.back(), pa::PageAssistEventV1(pa::event::Phase{std::nullopt}));
  EXPECT_FALSE(rig.reply().phase.has_value());
}

// Text that no longer fits the open block starts the next one whole, folded into a real conversation; text larger
// than a block fills blocks up to their limit, and nothing is kept once the reply holds its last block.
TEST(PageAssistReplyPacer, TextThatDoesNotFitStartsTheNextBlockWhole) {
  using namespace std::chrono_literals;
  // The pacer is handed its times, so these tests need no clock; only the distance between the
  // values matters.
  const auto at = [](int ms) { return desktop::PageAssistTextPacer::time_point{} + std::chrono::milliseconds(ms); };
  const auto block_texts = [](const ReplyRig& rig) {
    std::vector<std::size_t> sizes;
    for (const auto& block : rig.reply().blocks) {
      const auto* t = std::get_if<pa::block::Text>(&block);
      // A block that is not text is listed as size 0, so it would show up as a mismatch instead of
      // being skipped.
      sizes.push_back(t ? t->text.size() : 0);
    }
    return sizes;
  };
  {
    ReplyRig rig({});
    desktop::PageAssistTextPacer pacer(rig);
    // The first text nearly fills a block. The 1'000 bytes no longer fit behind it and open a
    // second block whole, and "end." joins that one, hence 1'004. The numbers work only while the
    // block limit is at least 24'000 and below 25'000 bytes.
    pacer.take(std::string(24'000, 'a'), at(0));
    pacer.take(std::string(1'000, 'b'), at(50));
    pacer.take("end.", at(100));
    // Text may still be held for its next emission, so it has to be flushed before the blocks are
    // compared.
    pacer.flush();
    EXPECT_EQ(block_texts(rig), (std::vector<std::size_t>{24'000, 1'004}));
    EXPECT_TRUE(rig.text().ends_with(std::string(1'000, 'b') + "end."));
  }
  {
    ReplyRig rig({});
    desktop::PageAssistTextPacer pacer(rig);
    // One piece worth thirty full blocks must fill the reply to its last block in a single call,
    // with the rest dropped. This needs `kMaxReplyBlocks` to stay at thirty or below.
    pacer.take(std::string(pa::kMaxTextBlockBytes * 30, 'c'), at(0));
    EXPECT_EQ(block_texts(rig), std::vector<std::size_t>(pa::kMaxReplyBlocks, pa::kMaxTextBlockBytes));
    pacer.take("more", at(50));
    EXPECT_EQ(rig.reply().blocks.size(), pa::kMaxReplyBlocks);
  }
}

TEST(PageAssistReplyLoop, StopDuringTheStreamKeepsTheStreamedText) {
  // The deltas arrive at 10 and 20 ms, then the call hangs, so nothing but the stop can end the
  // reply within the 200 ms given. The second piece comes inside the 50 ms pacing gap and must
  // still be in the final text.
  Scripted hanging{{"Some ", "text"}, 10ms, answer_of({}, pt::LeadStopReason::EndTurn), true};
  ReplyRig rig({hanging});
  desktop::PageAssistReplyInput input{std::string(kConversation), kReply, rig.person, {}};
  asio::io_context io;
  std::optional<desktop::PageAssistAgentOutcome> ended;
  // Spawned by hand because `run_manual` offers no point at which to fire the stop partway
  // through.
  asio::co_spawn(io, desktop::run_page_assist_agent<ManualTimer>(input, rig.unowned(), rig.stop),
                 [&](std::exception_ptr, desktop::PageAssistAgentOutcome got) { ended = got; });
  for (int i = 0; i < 200 && !ended; ++i) {
    // Fired between two polls, at 100 ms, when the loop is suspended in its wait for the model.
    if (i == 100) rig.stop.fire(desktop::PageAssistStopReason::Stopped);
    rig.clock.advance(1ms);
    io.restart();
    io.poll();
  }
  ASSERT_TRUE(ended);
  EXPECT_EQ(*ended, desktop::PageAssistAgentOutcome(out::Stopped{desktop::PageAssistStopReason::Stopped}));
  EXPECT_EQ(rig.text(), "Some text");
}

// A stop while a tool runs, or before the model was resolved, abandons the wait at once.
TEST(PageAssistReplyLoop, StopAbandonsAToolInFlightAndEveryLaterStep) {
  ReplyRig rig({Scripted{{"Reading. "}, 0ms, answer_of({call("h", "hang"), call("n", "list_tabs")},
                                                        pt::LeadStopReason::ToolUse)}});
  desktop::PageAssistReplyInput input{std::string(kConversation), kReply, rig.person, {}};
  asio::io_context io;
  std::optional<desktop::PageAssistAgentOutcome> ended;
  asio::co_spawn(io, desktop::run_page_assist_agent<ManualTimer>(input, rig.unowned(), rig.stop),
                 [&](std::exception_ptr, desktop::PageAssistAgentOutcome got) { ended = got; });
  // The stop falls at 50 ms and the loop allows only 50 ms more, while the tool would wait 24
  // hours. The reply can therefore end in time only if the wait itself is given up.
  for (int i = 0; i < 100 && !ended; ++i) {
    if (i == 50) rig.stop.fire(desktop::PageAssistStopReason::Gone);
    rig.clock.advance(1ms);
    io.restart();
    io.poll();
  }
  ASSERT_TRUE(ended);
  EXPECT_EQ(*ended, desktop::PageAssistAgentOutcome(out::Stopped{desktop::PageAssistStopReason::Gone}));
  // The hanging tool was started and so is listed; the second call of the batch is not begun after
  // the stop.
  EXPECT_EQ(rig.scripted_tools.turned, std::vector<std::string>{"hang"});
  EXPECT_EQ(rig.text(), "Reading. ");

  ReplyRig early({text_answer("never")});
  // The first reason is kept: the later Gone does not replace Stopped. The signal is already set
  // when the run begins, so the model is not called at all.
  early.stop.fire(desktop::PageAssistStopReason::Stopped);
  early.stop.fire(desktop::PageAssistStopReason::Gone);
  EXPECT_EQ(early.run(10), desktop::PageAssistAgentOutcome(out::Stopped{desktop::PageAssistStopReason::Stopped}));
  EXPECT_TRUE(early.stream->requests.empty());
}

// ---- The person's message -------------------------------------------------------------------------------------------

TEST(PageAssistReplyMessage, AttachmentsBecomeBlocksOrTheUnreadText) {
  struct Row {
    std::string name;
    std::vector<pa::PageAssistAttachmentV1> attachments;
    std::optional<desktop::PageAssistPageRead> read;
    std::vector<std::string> parts;
  };
  // Each attachment gives one part, in order, and the person's trimmed text comes last. A
  // selection names its page by the letter of the page read from the same tab: "t1" was read as
  // "a", while "t2" was not read and gives "?". Runs of spaces shrink to one in titles and
  // selections. The "<<<PAGE" inside the page's own text gets other brackets, so it cannot be
  // taken for the start of a block.
  const std::vector<Row> rows{
      {"unread page", {pa::attachment::Page{"t1", "example.com", "T"}}, std::nullopt,
       {"(The page example.com could not be read just now.)", "Hi"}},
      {"unread page without address", {pa::attachment::Page{"t1", "", ""}}, std::nullopt,
       {"(The page  could not be read just now.)", "Hi"}},
      {"read page then its selection",
       {pa::attachment::Page{"t1", "example.com", "T"}, pa::attachment::Selection{"t1", "chosen  words", "example.com"}},
       desktop::PageAssistPageRead{"example.com", "A  title", "@a1 text <<<PAGE x"},
       {"<<<PAGE a\nhost: example.com\ntitle: A title\n@a1 text \u2039\u2039\u2039PAGE x\nPAGE>>>",
        "<<<SELECTION on page a\nchosen words\nSELECTION>>>", "Hi"}},
      {"selection on a page not read", {pa::attachment::Selection{"t2", "w", "example.com"}}, std::nullopt,
       {"<<<SELECTION on page ?\nw\nSELECTION>>>", "Hi"}},
  };
  for (const Row& row : rows) {
    ReplyRig rig({text_answer("x")});
    rig.page = row.read;
    pa::message::Person person{1, " Hi ", std::nullopt, row.attachments};
    // Nothing here waits on a timer, so 10 ms is ample.
    const auto parts = run_manual(rig.clock, desktop::page_assist_person_parts(rig.unowned(), person), 10);
    ASSERT_TRUE(parts) << row.name;
    EXPECT_EQ(*parts, row.parts) << row.name;
  }
  // A blank message falls back to the wording of the chosen suggestion.
  EXPECT_EQ(desktop::person_text_for_model("  ", pa::PageAssistSuggestionV1::Summarize), "Summarize this page.");
  // Only brackets that touch the marker word are replaced; "<<< PAGE" with a space between is not
  // a marker and stays as it is.
  EXPECT_EQ(desktop::neutralise_block_markers("a SELECTION>>> b <<< PAGE"), "a SELECTION\u203A\u203A\u203A b <<< PAGE");
}

TEST(PageAssistReplyMessage, HistoryKeepsTheLastTenExchangesWithText) {
  pa::PageAssistConversationV1 conversation;
  std::uint32_t id = 0;
  // Thirteen exchanges less the one without text leave twelve, and the last ten of those begin at
  // q2. The empty one must be dropped before counting: the last ten of all thirteen begin at q3,
  // and dropping it afterwards would leave nine.
  for (int i = 0; i < 13; ++i) {
    conversation.messages.emplace_back(pa::message::Person{++id, "q" + std::to_string(i), std::nullopt, {}});
    pa::message::Reply reply;
    reply.id = ++id;
    // The fourth reply has no text and is left out.
    if (i != 3) reply.blocks = {pa::block::Text{"a" + std::to_string(i), {}}, pa::block::Text{"more", {}}};
    conversation.messages.emplace_back(reply);
  }
  conversation.messages.emplace_back(pa::message::Person{++id, "now", std::nullopt, {}});
  // `id` is that of the closing message "now", which is the one being answered and so is not part
  // of the history. The text blocks of a reply are joined by a line break.
  const auto history = desktop::page_assist_history_for_model(conversation, id);
  ASSERT_EQ(history.size(), desktop::kPageAssistHistoryExchanges);
  EXPECT_EQ(history.front(), (desktop::PageAssistExchange{"q2", "a2\nmore"}));
  EXPECT_EQ(history.back(), (desktop::PageAssistExchange{"q12", "a12\nmore"}));
}

// The history goes first, then the person's message, in one request.
TEST(PageAssistReplyLoop, RequestCarriesHistoryThenThePersonMessage) {
  ReplyRig rig({text_answer("Sure.")});
  rig.history = {{"earlier", "answer"}};
  ASSERT_TRUE(rig.run());
  const auto& messages = rig.stream->requests.at(0).messages;
  // One earlier exchange gives two messages, the person's and the assistant's, and the new message
  // makes three.
  ASSERT_EQ(messages.size(), 3U);
  EXPECT_EQ(std::get<pt::LeadText>(std::get<pt::LeadUserMessage>(messages[0]).items[0]).text, "earlier");
  EXPECT_EQ(std::get<pt::LeadText>(std::get<pt::LeadAssistantMessage>(messages[1]).items[0]).text, "answer");
  EXPECT_EQ(last_user_text(rig.stream->requests[0]), "What is this?");
}

// ---- Transcript -----------------------------------------------------------------------------------------------------

TEST(PageAssistReplyLoop, TranscriptHasTheStartCallAndToolLines) {
  // The second tool has a name the log does not know. It is written as "unknown", yet it runs, and
  // its 19 bytes are the length of "did nine_tools_only".
  ReplyRig rig({Scripted{{}, 0ms, answer_of({call("1", "read_page"), call("2", "nine_tools_only")},
                                            pt::LeadStopReason::ToolUse)},
                text_answer("ok")});
  rig.person.attachments = {pa::attachment::Page{"t1", "h", ""}};
  ASSERT_TRUE(rig.run());
  // The effort in the start line is the one sent, High, and not the Max set on the rig.
  // Attachments and tool results appear only as a count and a size, not with their contents.
  const std::string prefix = "assist: conversation=c1-1 reply=2 ";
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
    desktop::PageAssistUsage usage;
    pa::PageAssistCostV1 cost;
  };
  // Of 1'000 input tokens 400 are cached, so 600 are charged in full. At prices per million tokens
  // that is 600 * 3 + 400 * 0.3 + 500 * 15 = 1'800 + 120 + 7'500 = 9'420 millionths of a dollar,
  // shown as "0.0094".
  const desktop::PageAssistUsage used{1'000, 400, 0, 500, 0, std::nullopt};
  const Price priced{3'000'000, 300'000, 15'000'000};
  // Prices of zero and no prices differ: the first makes the cost Local, the second leaves a Byok
  // cost without an amount. A cost reported by the provider replaces the computed one, and amounts
  // too large for 64 bits stay at the maximum instead of wrapping round to a small sum.
  const std::vector<Row> rows{
      {"local server", mdl::Compatible, Price{0, 0, 0}, used, pa::cost::Local{"Model M"}},
      {"compatible without prices", mdl::Compatible, std::nullopt, used, pa::cost::Byok{"Model M", "your server", {}}},
      {"computed", mdl::OpenAi, priced, used, pa::cost::Byok{"Model M", "OpenAI", "0.0094"}},
      {"reported wins", mdl::Anthropic, priced, desktop::PageAssistUsage{1'000, 400, 0, 500, 0, 4'000},
       pa::cost::Byok{"Model M", "Anthropic", "0.004"}},
      {"saturating", mdl::XAi, Price{~0ULL, ~0ULL, ~0ULL}, desktop::PageAssistUsage{~0ULL, 1, 0, ~0ULL, 0, {}},
       pa::cost::Byok{"Model M", "xAI", "18446744073709.55"}},
  };
  for (const Row& row : rows) {
    PageAssistReplyModel model;
    model.display_name = "Model M";
    model.provider = row.provider;
    model.price = row.price;
    EXPECT_EQ(desktop::page_assist_reply_cost(model, row.usage), row.cost) << row.name;
  }
  EXPECT_EQ(desktop::page_assist_computed_cost(used, priced), 9'420U);
  // The input is one below the maximum, so adding 5 must stop at the maximum. The reported cost
  // starts out absent, becomes 7 with the first addition, and is not cleared by a second one that
  // reports none.
  desktop::PageAssistUsage sum{~0ULL - 1, 0, 0, 0, 0, std::nullopt};
  sum.add({5, 0, 0, 0, 0, 7});
  sum.add({0, 0, 0, 0, 0, std::nullopt});
  EXPECT_EQ(sum.input, ~0ULL);
  EXPECT_EQ(sum.reported_cost, 7U);
}

TEST(PageAssistReplyCost, UsdEstimateTexts) {
  // Amounts are millionths of a dollar. Below one dollar two significant digits are kept, from one
  // dollar on two decimals, with halves rounded up and trailing zeros dropped: 154 gives "0.00015"
  // but 155 "0.00016", and 1'005'000 gives "1.01". Rounding may carry into a higher place, as when
  // 995 becomes "0.001" and 999'999 becomes "1".
  const std::vector<std::pair<std::uint64_t, std::string>> rows{
      {0, "0"},        {1, "0.000001"},   {15, "0.000015"},         {99, "0.000099"},   {100, "0.0001"},
      {150, "0.00015"}, {154, "0.00015"}, {155, "0.00016"},         {995, "0.001"},     {4'000, "0.004"},
      {9'999, "0.01"},  {12'345, "0.012"}, {99'999, "0.1"},         {123'456, "0.12"},  {999'999, "1"},
      {1'000'000, "1"}, {1'005'000, "1.01"}, {1'234'567, "1.23"},   {10'000'000, "10"}, {12'300'000, "12.3"},
      {std::numeric_limits<std::uint64_t>::max(), "18446744073709.55"},
  };
  for (const auto& [amount, text] : rows) EXPECT_EQ(desktop::usd_estimate_text(amount), text) << amount;
}

}  // namespace page_assist_reply_test
