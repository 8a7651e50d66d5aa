#include "nomvel/engine/page_answer_reader.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "page_semantic_fakes.hpp"
#include "timer_thread.hpp"
#include "ui_thread.hpp"

namespace page_answer_reader_test {

using namespace std::chrono_literals;
using namespace nomvel::engine;
using Json = nlohmann::json;
using R = SnapshotRole;
using page_semantic_fakes::FakeServices;

std::string call_answer(Json value) {
  return Json{{"result", {{"type", "string"}, {"value", std::move(value)}}}}.dump();
}

// The view's channel: one current request; requests it ends are answered as the channel's end answers them.
struct FakeChannel final : PageAnswerChannel {
  ViewKey key{4, 2};
  std::optional<CurrentPageRequest> current;
  std::optional<std::uint64_t> document = 11;
  std::optional<std::string> title = "Docs";
  std::uint64_t now = 1'000;
  bool send_ok = true;
  std::vector<std::uint8_t> ended;
  int resets = 0;
  std::vector<std::string> commands;

  ViewKey view() const override { return key; }
  std::optional<CurrentPageRequest> take_current_request() override { return std::exchange(current, std::nullopt); }
  void restore_current_request(CurrentPageRequest request) override { current = std::move(request); }
  std::optional<std::uint64_t> current_document() override { return document; }
  void end_page_query(CurrentPageRequest request, std::uint8_t reason) override {
    ended.push_back(reason);
    answer_ended_page_request(std::move(request), reason);
  }
  void reset_page_channel() override { ++resets; }
  bool send_action_command(std::string_view command) override {
    commands.emplace_back(command);
    return send_ok;
  }
  std::optional<std::string> document_title() override { return title; }
  std::uint64_t monotonic_ms() override { return now; }
};

struct Replies {
  std::vector<PageReadingReply> readings;
  std::vector<std::optional<std::string>> texts;
  std::vector<ActionOutcome> outcomes;
};

CurrentPageRequest semantic_request(Replies& replies, std::uint32_t value_limit = 262'144) {
  SemanticPageQuery query{value_limit, "S1:read", {nullptr, "https://forms.test/a"}, nullptr};
  query.reply = [&replies](PageReadingReply reply) { replies.readings.push_back(std::move(reply)); };
  return CurrentPageRequest{std::nullopt, 11, std::move(query)};
}

CurrentPageRequest action_request(Replies& replies, std::uint64_t reading_id) {
  ActionPageRequest action{
      reading_id, PageActionRequestRecord{}, std::nullopt, "S1:fresh", std::make_shared<PageProposedAction>(), nullptr};
  action.reply = [&replies](ActionOutcome outcome) { replies.outcomes.push_back(outcome); };
  return CurrentPageRequest{std::nullopt, 11, std::move(action)};
}

// A reading of the channel's view and document, as a semantic query of it keeps one.
std::uint64_t keep_reading(FakeChannel& channel, std::uint64_t document = 11) {
  auto reading = std::make_shared<PageReading>();
  reading->observation = std::make_shared<PageReadingObservation>(PageReadingObservation{7});
  reading->document = document;
  reading->id = next_page_reading_id();
  keep_page_reading(channel.key, reading);
  return reading->id;
}

TEST(PageAnswerEntry, NoRequestNothingAndAChangedDocumentEndsItStale) {
  FakeServices services;
  FakeChannel channel;
  read_page_answer(channel, services, call_answer("S:x"));
  EXPECT_TRUE(channel.ended.empty());

  for (const auto document : {std::optional<std::uint64_t>(12), std::optional<std::uint64_t>()}) {
    Replies replies;
    channel.ended.clear();
    channel.document = document;
    channel.current = semantic_request(replies);
    read_page_answer(channel, services, call_answer("S:x"));
    EXPECT_EQ(channel.ended, std::vector<std::uint8_t>{1});
    ASSERT_EQ(replies.readings.size(), 1u);
    EXPECT_EQ(std::get<PageReadingFailure>(replies.readings[0]).reason, 1);
    EXPECT_TRUE(services.snapshots_bound.empty()) << "a stale answer is not read";
  }
}

TEST(PageAnswerSemantic, AFormPageBecomesAKeptReading) {
  clear_page_readings();
  FakeServices services;
  services.nodes = {{1, R::Heading, 1, false, 0, 0, std::nullopt},
                    {2, R::Textbox, 0, false, 0, 0, std::nullopt},
                    {3, R::Password, 0, false, 0, 0, std::nullopt},
                    {4, R::Checkbox, 0, false, 0, 0, std::nullopt},
                    {5, R::Link, 0, false, 0, 0, "https://user:pw@forms.test/help"}};
  services.items = {{1, FragmentItemKind::Text, 0, 0, true, "Sign up", 0},
                    {2, FragmentItemKind::Value, 2, 0, true, "ada", 0},
                    {3, FragmentItemKind::Value, 2, 0, true, "secret", 0},
                    {5, FragmentItemKind::Text, 0, 1, true, "Help", 0}};
  FakeChannel channel;
  Replies replies;
  channel.current = semantic_request(replies);
  read_page_answer(channel, services, call_answer("S1:snapshot"));

  ASSERT_EQ(replies.readings.size(), 1u);
  const auto& reading = std::get<PageReadingSuccess>(replies.readings[0]);
  EXPECT_EQ(services.snapshots_bound, std::vector<std::string>{"S1:snapshot"});
  EXPECT_EQ(services.fragment_budget, (std::pair<std::size_t, std::size_t>{49'152, 256}));
  EXPECT_EQ(reading.title, "Docs");
  EXPECT_EQ(reading.document, 11u);
  ASSERT_EQ(reading.entries.size(), 4u);
  EXPECT_EQ(reading.entries[0].text, "Sign up");
  EXPECT_EQ(reading.entries[1].value, "ada");
  EXPECT_EQ(reading.entries[2].read_class, ReadClass::Check) << "the missed checkbox, in document order";
  EXPECT_EQ(reading.entries[2].number, 5);
  EXPECT_EQ(reading.entries[3].link, "https://forms.test/help");
  for (const auto& entry : reading.entries) EXPECT_NE(entry.value, "secret");
  const auto kept = lookup_page_reading(channel.key, reading.reading_id);
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(kept->document, 11u);
  EXPECT_EQ(kept->numbers, (std::vector<std::pair<std::uint16_t, std::uint16_t>>{{1, 1}, {2, 2}, {5, 4}, {4, 5}}));
  EXPECT_EQ(lookup_page_reading(ViewKey{4, 3}, reading.reading_id), nullptr);
  EXPECT_EQ(channel.resets, 0);
  clear_page_readings();
}

TEST(PageAnswerSemantic, FailuresGiveTheirReasonAndResetAllButALoadingPage) {
  struct Case {
    const char* name;
    std::string answer;
    std::uint32_t value_limit;
    int failing_step;  // 0 none, 1 binding, 2 assembly, 3 fragment
    std::uint8_t reason;
    int resets;
  };
  const Case cases[] = {
      {"still loading", call_answer("E1:document_loading"), 262'144, 0, 0, 0},
      {"another fault", call_answer("E1:invalid_request"), 262'144, 0, 2, 1},
      {"value over the request's limit", call_answer("S1:" + std::string(100, 'n')), 64, 0, 2, 1},
      {"value not a string", call_answer(5), 262'144, 0, 2, 1},
      {"with a subtype", R"({"result":{"type":"string","subtype":"error","value":"S1:"}})", 262'144, 0, 2, 1},
      {"answer over 540,672 bytes",
       R"({"result":{"type":"string","value":"S1:"},"pad":")" + std::string(540'672, 'x') + "\"}", 262'144, 0, 2, 1},
      {"binding fails", call_answer("S1:x"), 262'144, 1, 2, 1},
      {"assembly fails", call_answer("S1:x"), 262'144, 2, 2, 1},
      {"fragment fails", call_answer("S1:x"), 262'144, 3, 2, 1},
  };
  for (const auto& c : cases) {
    FakeServices services;
    services.bind = c.failing_step != 1;
    services.assemble = c.failing_step != 2;
    services.fragment = c.failing_step != 3;
    FakeChannel channel;
    Replies replies;
    channel.current = semantic_request(replies, c.value_limit);
    read_page_answer(channel, services, c.answer);
    ASSERT_EQ(replies.readings.size(), 1u) << c.name;
    EXPECT_EQ(std::get<PageReadingFailure>(replies.readings[0]).reason, c.reason) << c.name;
    EXPECT_EQ(channel.resets, c.resets) << c.name;
    EXPECT_TRUE(channel.ended.empty()) << c.name;
  }
}

TEST(PageAnswerSemantic, TheTitleIsBoundedOrAbsent) {
  struct Case {
    const char* name;
    std::optional<std::string> title;
    std::optional<std::string> read;
  };
  const Case cases[] = {
      {"failed call", std::nullopt, std::nullopt},
      {"empty", "", "Untitled"},
      {"over 4,096 units", std::string(4'097, 't'), std::nullopt},
      {"cut to 512 characters", std::string(600, 't'), std::string(512, 't')},
  };
  for (const auto& c : cases) {
    FakeServices services;
    FakeChannel channel;
    channel.title = c.title;
    Replies replies;
    channel.current = semantic_request(replies);
    read_page_answer(channel, services, call_answer("S1:x"));
    ASSERT_EQ(replies.readings.size(), 1u) << c.name;
    EXPECT_EQ(std::get<PageReadingSuccess>(replies.readings[0]).title, c.read) << c.name;
  }
  clear_page_readings();
}

TEST(PageAnswerAssist, AcceptedTextsAreRepliedAndRefusedOnesResetTheChannel) {
  struct Case {
    PageAssistAnswerClass answer_class;
    std::string answer;
    std::optional<std::string> reply;
  };
  const Case cases[] = {
      {PageAssistAnswerClass::Selection, call_answer("T:  chosen words \n"), "chosen words"},
      {PageAssistAnswerClass::Selection, call_answer("N"), ""},
      {PageAssistAnswerClass::Pick, call_answer("W"), "W"},
      {PageAssistAnswerClass::Pick, call_answer("P:"), std::nullopt},
      {PageAssistAnswerClass::Marks, call_answer("M:" + std::string(63, '1')), std::nullopt},
  };
  for (const auto& c : cases) {
    FakeServices services;
    FakeChannel channel;
    Replies replies;
    AssistPageQuery query{"Q1:x", c.answer_class, false, nullptr};
    query.reply = [&replies](std::optional<std::string> text) { replies.texts.push_back(std::move(text)); };
    channel.current = CurrentPageRequest{std::nullopt, 11, std::move(query)};
    read_page_answer(channel, services, c.answer);
    ASSERT_EQ(replies.texts.size(), 1u) << c.answer;
    EXPECT_EQ(replies.texts[0], c.reply) << c.answer;
    EXPECT_EQ(channel.resets, c.reply ? 0 : 1) << c.answer;
  }
}

TEST(PageAnswerAction, TheFirstAnswerRepliesByTheFirstFailingStep) {
  struct Case {
    const char* name;
    std::function<void(FakeServices&, ActionPageRequest&, std::uint64_t& reading)> set_up;
    std::string answer = call_answer("S:fresh");
    ActionOutcome outcome;
  };
  const auto pushed_out = [](FakeServices&, ActionPageRequest&, std::uint64_t& reading) { reading += 1'000'000; };
  const Case cases[] = {
      {"fresh snapshot unreadable", [](auto&, auto&, auto&) {}, call_answer(1), 3},
      {"reading pushed out of the table", pushed_out, call_answer("S:fresh"), 0},
      {"no request record", [](auto&, ActionPageRequest& a, auto&) { a.record.reset(); }, call_answer("S:fresh"), 3},
      {"no proposed action", [](auto&, ActionPageRequest& a, auto&) { a.proposed.reset(); }, call_answer("S:fresh"), 3},
      {"preparation fails", [](FakeServices& s, auto&, auto&) { s.prepared.reset(); }, call_answer("S:fresh"), 1},
      {"nothing prepared", [](FakeServices& s, auto&, auto&) { s.prepared = 0; }, call_answer("S:fresh"), 3},
      {"approval fails", [](FakeServices& s, auto&, auto&) { s.approve = false; }, call_answer("S:fresh"), 1},
      {"plan fails", [](FakeServices& s, auto&, auto&) { s.plan = false; }, call_answer("S:fresh"), 3},
      {"encoding fails", [](FakeServices& s, auto&, auto&) { s.encode = false; }, call_answer("S:fresh"), 3},
  };
  for (const auto& c : cases) {
    clear_page_readings();
    FakeServices services;
    FakeChannel channel;
    Replies replies;
    std::uint64_t reading = keep_reading(channel);
    channel.current = action_request(replies, 0);
    auto& action = std::get<ActionPageRequest>(channel.current->body);
    c.set_up(services, action, reading);
    action.reading_id = reading;
    read_page_answer(channel, services, c.answer);
    EXPECT_EQ(replies.outcomes, std::vector<ActionOutcome>{c.outcome}) << c.name;
    EXPECT_TRUE(channel.commands.empty()) << c.name;
    EXPECT_FALSE(channel.current) << c.name;
    EXPECT_EQ(channel.resets, 0) << c.name;
  }
  // A reading of another document of the view is no reading of this page.
  FakeServices services;
  FakeChannel channel;
  Replies replies;
  channel.current = action_request(replies, keep_reading(channel, 10));
  read_page_answer(channel, services, call_answer("S:fresh"));
  EXPECT_EQ(replies.outcomes, std::vector<ActionOutcome>{0});
  EXPECT_TRUE(channel.commands.empty());
  clear_page_readings();
}

TEST(PageAnswerAction, ASentCommandKeepsTheRequestAndItsTimerAndItsVerdictEndsIt) {
  ui_thread::on_ui_thread([] {
    timer_thread::TimerThread t;
    FakeServices services;
    FakeChannel channel;
    channel.now = std::numeric_limits<std::uint64_t>::max();
    Replies replies;
    channel.current = action_request(replies, keep_reading(channel));
    const auto timer = arm_native_timeout(NativeTimerPool::General, 15s, [] {});
    ASSERT_TRUE(timer);
    channel.current->timer = timer;
    read_page_answer(channel, services, call_answer("S:fresh"));

    EXPECT_EQ(services.stamp, std::numeric_limits<std::uint64_t>::max()) << "the stamp saturates";
    EXPECT_EQ(services.observation_prepared, 7) << "prepared against the kept reading's observation";
    EXPECT_EQ(services.fresh_snapshot, "S:fresh") << "approved over the fresh snapshot";
    EXPECT_EQ(channel.commands, std::vector<std::string>{"A1:relay"});
    EXPECT_TRUE(replies.outcomes.empty());
    ASSERT_TRUE(channel.current);
    const auto& action = std::get<ActionPageRequest>(channel.current->body);
    ASSERT_TRUE(action.dispatched);
    EXPECT_TRUE(action.dispatched->unknown_on_silence);
    EXPECT_EQ(action.dispatched->command, "A1:relay");
    EXPECT_EQ(channel.current->timer, timer);
    EXPECT_TRUE(t.deadline_of(*timer)) << "the request runs on under its timer";

    channel.now = 5'000;
    read_page_answer(channel, services, call_answer("V1:done"));
    EXPECT_EQ(services.verdict_read, "V1:done");
    EXPECT_EQ(services.verdict_deadline, 5'250u);
    EXPECT_TRUE(services.faults.empty());
    EXPECT_EQ(replies.outcomes, std::vector<ActionOutcome>{2});
    EXPECT_FALSE(t.deadline_of(*timer)) << "the verdict's end cancels it";
    clear_page_readings();
  });
}

TEST(PageAnswerAction, ABadSecondAnswerIsRecordedAsFaultTwelve) {
  struct Case {
    const char* name;
    std::string answer;
    std::optional<PageRelayVerdict> verdict;
  };
  const Case cases[] = {
      {"over 8,192 bytes", call_answer(std::string(8'200, 'v')), PageRelayVerdict{}},
      {"not a string", call_answer(Json::array()), PageRelayVerdict{}},
      {"a failure verdict", call_answer("V1:no"), PageRelayVerdict{true, nullptr}},
      {"no verdict", call_answer("V1:?"), std::nullopt},
  };
  for (const auto& c : cases) {
    FakeServices services;
    services.verdict = c.verdict;
    services.progress = 12;
    FakeChannel channel;
    Replies replies;
    channel.current = action_request(replies, 1);
    std::get<ActionPageRequest>(channel.current->body).dispatched = DispatchedPageAction{};
    read_page_answer(channel, services, c.answer);
    EXPECT_EQ(services.faults, std::vector<std::uint8_t>{12}) << c.name;
    EXPECT_FALSE(services.verdict_deadline) << c.name;
    EXPECT_EQ(replies.outcomes, std::vector<ActionOutcome>{3}) << c.name;
  }
}

TEST(PageAnswerAction, ProgressCodesMapToOutcomes) {
  const ActionOutcome expected[] = {0, 1, 1, 2, 1, 1, 2, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 4};
  for (std::uint8_t code = 0; code <= 17; ++code)
    EXPECT_EQ(action_outcome_of_progress(code), expected[code]) << int{code};
}

TEST(PageAnswerAction, ARequestEndedOutsideTheReaderHearsUnknownOnlyAfterAPlainSentCommand) {
  struct Case {
    const char* name;
    bool dispatched;
    std::uint8_t variant, flags, reason;
    ActionOutcome outcome;
  };
  const Case cases[] = {
      {"sent, plain, silent", true, 0, 0, 1, 4},
      {"sent, a variant", true, 1, 0, 1, 0},
      {"sent, a flag", true, 0, 2, 1, 0},
      {"not sent, stale", false, 0, 0, 1, 0},
      {"sent, plain, refused step", true, 0, 0, 2, 3},
      {"not sent, refused", false, 0, 0, 0, 3},
  };
  for (const auto& c : cases) {
    Replies replies;
    auto request = action_request(replies, 1);
    auto& action = std::get<ActionPageRequest>(request.body);
    action.record = PageActionRequestRecord{c.variant, c.flags, nullptr};
    if (c.dispatched) {
      action.dispatched = DispatchedPageAction{};
      action.dispatched->sent = true;
      action.dispatched->unknown_on_silence = plain_action_request(*action.record);
    }
    answer_ended_page_request(std::move(request), c.reason);
    EXPECT_EQ(replies.outcomes, std::vector<ActionOutcome>{c.outcome}) << c.name;
  }
}

TEST(PageAnswerAction, ACommandThatCannotBeSentEndsTheRequestWithThree) {
  ui_thread::on_ui_thread([] {
    timer_thread::TimerThread t;
    FakeServices services;
    FakeChannel channel;
    channel.send_ok = false;
    Replies replies;
    channel.current = action_request(replies, keep_reading(channel));
    const auto timer = arm_native_timeout(NativeTimerPool::General, 15s, [] {});
    channel.current->timer = timer;
    read_page_answer(channel, services, call_answer("S:fresh"));
    EXPECT_EQ(channel.ended, std::vector<std::uint8_t>{2});
    EXPECT_EQ(replies.outcomes, std::vector<ActionOutcome>{3});
    EXPECT_FALSE(channel.current);
    EXPECT_FALSE(t.deadline_of(*timer));
    clear_page_readings();
  });
}

}  // namespace page_answer_reader_test
