#include "nomvel/engine/page_query.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "nomvel/engine/engine_host.hpp"
#include "nomvel/engine/engine_port.hpp"
#include "nomvel/engine/host_queue.hpp"
#include "nomvel/engine/page_answer_reader.hpp"
#include "nomvel/engine/page_engine.hpp"
#include "ui_thread.hpp"

namespace page_query_test {

using namespace nomvel::engine;
using ui_thread::on_ui_thread;

constexpr ViewKey kView{0x9E4E'0001, 1};
constexpr ViewKey kUnknownView{0x9E4E'0001, 2};
constexpr ViewKey kReaderless{0x9E4E'0001, 3};

struct CountingRunner final : PageReaderRunner {
  int steps = 0;
  void step(PageReaderState&) override { ++steps; }
  void begin_close(PageReaderState&) override {}
  void finish_close(PageReaderState&) override {}
};

// A host with one committed view that has a page reader and one that has none; queries are authorized.
struct Rig {
  EngineHost host{PreparedHostInputs{}};
  SharedViewCell cell = new_view_cell();
  std::shared_ptr<CountingRunner> runner = std::make_shared<CountingRunner>();
  std::shared_ptr<PageQueryChannel> channel = std::make_shared<PageQueryChannel>();
  std::uint64_t epoch = 0;
  std::vector<std::string> answers;

  Rig() {
    set_page_query_authorizer([](std::string_view) { return false; });
    channel->reader = std::make_shared<PageReader>(kView, runner);
    host.views().emplace(kView, HostViewEntry{cell, nullptr, nullptr, channel});
    host.views().emplace(kReaderless, HostViewEntry{cell, nullptr, nullptr, nullptr});
    epoch = commit("https://a.example/");
  }
  ~Rig() { set_page_query_authorizer({}); }

  std::uint64_t commit(const char* url) {
    const auto begun = begin_navigation_epoch(*cell, url, std::nullopt).value_or(0);
    cell->locked([](ViewCellState& state) { state.document->phase = DocumentPhase::Committed; });
    return begun;
  }
  PageQueryAnswer answer() {
    return [this](std::optional<std::string> text) { answers.push_back(text.value_or("none")); };
  }
  void run(std::string text, std::uint64_t at) {
    const auto kind = page_query_kind_of(text);
    ASSERT_TRUE(kind.has_value()) << text;
    run_page_query(host, kView, at, PageQuery{std::move(text), *kind}, answer());
  }
  // The texts queued on the reader, oldest first.
  std::vector<std::string> queued() {
    std::vector<std::string> out;
    auto state = channel->reader->state().try_borrow();
    for (const auto& item : state->queue) {
      if (const auto* query = std::get_if<QueuedPageQuery>(&item)) out.push_back(query->query.text);
      if (const auto* request = std::get_if<QueuedPageRequest>(&item)) {
        out.push_back("request " + std::to_string(request->request.id));
      }
    }
    return out;
  }
};

TEST(PageQueryKinds, EachTextHasTheKindOfTheTable) {
  const std::pair<const char*, std::optional<std::uint8_t>> cases[] = {
      {R"(Q1:marks:{"m":[],"r":false})", kQueryMarksStepless},
      {R"(Q1:marks:{"m":[{"k":"a"}],"r":true})", kQueryMarksStepped},
      {"Q1:selection", kQuerySelection},
      {"Q1:outline", kQueryOutline},
      {R"(Q1:mark:"name")", kQueryMark},
      {"Q1:touched", kQueryTouched},
      {R"(Q1:pick:{"p":1,"r":false})", kQueryPick},
      {"Q1:pickcancel", kQueryPick},
      {"Q1:pickclear:3", kQueryPick},
      {R"(Q1:markfocus:{"n":1,"s":true})", kQueryPick},
      {"Q1:pickread:12", kQueryPickRead},
      {"Q1:picked", kQueryPickRead},
      {"Q1:other", std::nullopt},
      {"Q1:selectionx", std::nullopt},
  };
  for (const auto& [text, kind] : cases) EXPECT_EQ(page_query_kind_of(text), kind) << text;
}

TEST(PageQueryRefusals, ItemNumbersOutsideTheRangeAreAnsweredNoneAtOnce) {
  on_ui_thread([] {
    Rig rig;
    query_page_item(rig.host, kView, rig.epoch, 0, rig.answer());
    query_page_item(rig.host, kView, rig.epoch, 10'000'000'000'000'000ULL, rig.answer());
    EXPECT_EQ(rig.answers, (std::vector<std::string>{"none", "none"}));
    // Without a pick on the document the largest item is answered at once (the binding's "N": no item); with one it
    // is queued.
    query_page_item(rig.host, kView, rig.epoch, 9'999'999'999'999'999ULL, rig.answer());
    EXPECT_EQ(rig.answers, (std::vector<std::string>{"none", "none", "none"}));
    EXPECT_TRUE(rig.queued().empty());
    rig.run(R"(Q1:pick:{"p":1,"r":false})", rig.epoch);
    query_page_item(rig.host, kView, rig.epoch, 9'999'999'999'999'999ULL, rig.answer());
    EXPECT_EQ(rig.answers.size(), 3u);
    EXPECT_EQ(rig.queued(),
              (std::vector<std::string>{R"(Q1:pick:{"p":1,"r":false})", "Q1:pickread:9999999999999999"}));
  });
}

// The page's answer to a queued item query reaches the caller as the item when it is a page, and as none otherwise.
TEST(PageQueryItems, AQueuedItemIsAnsweredWithTheObjectOfThePagesAnswer) {
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {R"(P:{"host":"a.example","badge":true})", R"({"host":"a.example","badge":true})"},
      {"P:[1]", "none"},
      {"N", "none"},
      {std::nullopt, "none"},
  };
  for (const auto& [page, item] : cases) {
    SCOPED_TRACE(page.value_or("no answer"));
    on_ui_thread([&page, &item] {
      Rig rig;
      rig.run(R"(Q1:pick:{"p":1,"r":false})", rig.epoch);
      query_page_item(rig.host, kView, rig.epoch, 7, rig.answer());
      EXPECT_TRUE(rig.answers.empty());
      std::optional<QueuedPageQuery> sent;
      {
        auto state = rig.channel->reader->state().try_borrow_mut();
        ASSERT_EQ(state->queue.size(), 2u);
        sent = std::move(std::get<QueuedPageQuery>(state->queue.back()));
        state->queue.clear();
      }
      EXPECT_EQ(sent->query.text, "Q1:pickread:7");
      sent->answer(page);
      EXPECT_EQ(rig.answers, (std::vector<std::string>{item}));
    });
  }
}

TEST(PageQueryRefusals, MarkNamesAreTrimmedAndChecked) {
  struct Case {
    std::string name;
    std::optional<std::string> text;  // queued; none: answered none at once
  };
  const std::string longest(kMaxMarkNameChars, 'a');
  const Case cases[] = {
      {" " + longest + "a ", std::nullopt},
      {"\u3000" + longest + " ", "Q1:mark:\"" + longest + "\""},
      {"a\rb", std::nullopt},
      {"a\x01" "b", std::nullopt},
      {"a\u0085b", std::nullopt},
      {"   ", std::nullopt},
      {"", std::nullopt},
      {"  a\tb  ", R"(Q1:mark:"a\tb")"},
      {"a\nb", R"(Q1:mark:"a\nb")"},
      {"say \"hi\"", R"(Q1:mark:"say \"hi\"")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name.substr(0, 16));
    on_ui_thread([&c] {
      Rig rig;
      query_page_mark(rig.host, kView, rig.epoch, c.name, rig.answer());
      if (c.text) {
        EXPECT_TRUE(rig.answers.empty());
        EXPECT_EQ(rig.queued(), (std::vector<std::string>{*c.text}));
      } else {
        EXPECT_EQ(rig.answers, (std::vector<std::string>{"none"}));
        EXPECT_TRUE(rig.queued().empty());
      }
    });
  }
}

TEST(PageQueryRefusals, AQueryForAnotherDocumentOrUnauthorizedGetsNoneAndQueuesNothing) {
  on_ui_thread([] {
    Rig rig;
    query_page_outline(rig.host, kView, rig.epoch + 1, rig.answer());
    query_page_outline(rig.host, kUnknownView, rig.epoch, rig.answer());
    query_page_outline(rig.host, kReaderless, rig.epoch, rig.answer());
    const auto old = rig.epoch;
    rig.epoch = rig.commit("https://b.example/");
    query_page_selection(rig.host, kView, old, rig.answer());
    set_page_query_authorizer([](std::string_view url) { return url == "https://b.example/"; });
    query_page_selection(rig.host, kView, rig.epoch, rig.answer());
    set_page_query_authorizer({});
    EXPECT_FALSE(page_query_authorizer_installed());
    query_page_selection(rig.host, kView, rig.epoch, rig.answer());
    EXPECT_EQ(rig.answers, std::vector<std::string>(6, "none"));
    EXPECT_TRUE(rig.queued().empty());

    EXPECT_EQ(query_target_document(rig.host, kUnknownView, rig.epoch), std::unexpected(kTargetViewNotFound));
    EXPECT_EQ(query_target_document(rig.host, kView, old), std::unexpected(kTargetRefused));
    set_page_query_authorizer([](std::string_view) { return false; });
    EXPECT_EQ(query_target_document(rig.host, kView, rig.epoch), std::string("https://b.example/"));
    static_cast<void>(begin_navigation_epoch(*rig.cell, "https://c.example/", std::nullopt));
    EXPECT_EQ(query_target_document(rig.host, kView, rig.epoch), std::unexpected(kTargetNoDocument));
  });
}

TEST(PageQueryBinding, PickQueriesAnswerAtOnceUntilTheDocumentHoldsAPick) {
  on_ui_thread([] {
    Rig rig;
    rig.run(R"(Q1:markfocus:{"n":1,"s":true})", rig.epoch);
    rig.run("Q1:pickcancel", rig.epoch);
    rig.run("Q1:picked", rig.epoch);
    rig.run(R"(Q1:marks:{"m":[],"r":false})", rig.epoch);
    EXPECT_EQ(rig.answers, (std::vector<std::string>{"0", "1", "N", "M:"}));
    EXPECT_TRUE(rig.queued().empty());

    rig.run(R"(Q1:pick:{"p":2,"r":true})", rig.epoch);
    rig.run("Q1:picked", rig.epoch);
    EXPECT_EQ(rig.answers.size(), 4u);
    EXPECT_EQ(rig.queued(), (std::vector<std::string>{R"(Q1:pick:{"p":2,"r":true})", "Q1:picked"}));

    // The next document holds no pick until it gets one: a stepped recipe binds it too.
    rig.epoch = rig.commit("https://b.example/");
    rig.run("Q1:picked", rig.epoch);
    EXPECT_EQ(rig.answers.back(), "N");
    rig.run(R"(Q1:marks:{"m":[{"k":"a"}],"r":true})", rig.epoch);
    rig.run("Q1:pickcancel", rig.epoch);
    EXPECT_EQ(rig.answers.size(), 5u);
    EXPECT_EQ(rig.queued().size(), 4u);
    EXPECT_EQ(rig.channel->bound_epoch, rig.epoch);

    // A channel examined further up on this thread only queues, binding nothing.
    rig.epoch = rig.commit("https://c.example/");
    rig.channel->busy = true;
    rig.run("Q1:picked", rig.epoch);
    rig.run(R"(Q1:pick:{"p":3,"r":true})", rig.epoch);
    EXPECT_EQ(rig.answers.size(), 5u);
    EXPECT_EQ(rig.queued().size(), 6u);
    EXPECT_NE(rig.channel->bound_epoch, rig.epoch);
  });
}

TEST(PageRequests, OnlyTheFirstOfARunIsTouchedAndStartsTheReader) {
  on_ui_thread([] {
    Rig rig;
    std::vector<std::uint8_t> codes;
    const auto reply = [&codes]() -> PageReadCallback {
      return [&codes](PageReadResult r) { codes.push_back(r ? 99 : r.error()); };
    };
    const auto before = std::chrono::steady_clock::now();
    submit_page_request(rig.host, kView, rig.epoch, PageRequest{1, "{}"}, reply());
    ASSERT_TRUE(rig.channel->deadline.has_value());
    const auto first_deadline = *rig.channel->deadline;
    EXPECT_GE(first_deadline, before + kPageRequestDeadline);
    submit_page_request(rig.host, kView, rig.epoch, PageRequest{2, "{}"}, reply());
    EXPECT_GE(*rig.channel->deadline, first_deadline);
    EXPECT_EQ(rig.queued(), (std::vector<std::string>{"Q1:touched", "request 1", "request 2"}));
    EXPECT_EQ(rig.runner->steps, 1);

    // A busy channel only queues, its deadline untouched.
    rig.channel->deadline.reset();
    rig.channel->busy = true;
    submit_page_request(rig.host, kView, rig.epoch, PageRequest{3, "{}"}, reply());
    EXPECT_FALSE(rig.channel->deadline.has_value());
    EXPECT_EQ(rig.queued().back(), "request 3");
    EXPECT_EQ(rig.runner->steps, 1);
    rig.channel->busy = false;

    submit_page_request(rig.host, kUnknownView, rig.epoch, PageRequest{4, "{}"}, reply());
    submit_page_request(rig.host, kView, rig.epoch + 1, PageRequest{5, "{}"}, reply());
    submit_page_request(rig.host, kReaderless, rig.epoch, PageRequest{6, "{}"}, reply());
    EXPECT_EQ(codes, (std::vector<std::uint8_t>{0, 2, 3}));
    EXPECT_EQ(rig.queued().size(), 4u);

    // Cancelling the open request ends it with code 2; the reader advances either way.
    {
      auto state = rig.channel->reader->state().try_borrow_mut();
      state->open_request = QueuedPageRequest{PageRequest{7, "{}"}, rig.epoch, reply()};
    }
    cancel_page_request(rig.host, kView, 8);
    EXPECT_EQ(codes.size(), 3u);
    cancel_page_request(rig.host, kView, 7);
    EXPECT_EQ(codes.back(), 2u);
    EXPECT_EQ(rig.runner->steps, 3);
  });
}

// A reading's caller waits on its form's reply alone: a request refused before it reached the reader still ends
// there, with the refusal's code as its reason, and nothing is queued.
TEST(PageRequests, AReadingRefusedAtOnceEndsItsFormWithTheRefusalsCode) {
  on_ui_thread([] {
    Rig rig;
    struct Case {
      ViewKey view;
      std::uint64_t epoch_offset;
      std::uint8_t reason;
    };
    const Case cases[] = {{kUnknownView, 0, kPageReadNone}, {kView, 1, 2}, {kReaderless, 0, 3}};
    for (const Case& c : cases) {
      std::vector<PageReadingReply> replies;
      auto request = page_reader_request(
          9, rig.epoch + c.epoch_offset,
          PageReaderForm{SemanticPageQuery{1'024, "{}", {}, [&](PageReadingReply r) { replies.push_back(r); }},
                         nullptr});
      ASSERT_TRUE(request);
      submit_page_request(rig.host, c.view, rig.epoch + c.epoch_offset, std::move(request->request), nullptr);
      ASSERT_EQ(replies.size(), 1u) << int{c.reason};
      const auto* failure = std::get_if<PageReadingFailure>(&replies[0]);
      ASSERT_TRUE(failure);
      EXPECT_EQ(failure->reason, c.reason);
    }
    EXPECT_TRUE(rig.queued().empty());
  });
}

TEST(PageRecipeReads, ARecipeReadSendsThePickAndDisplacesTheEarlierRead) {
  on_ui_thread([] {
    Rig rig;
    std::vector<std::string> first;
    std::vector<std::string> second;
    const auto sink = [](std::vector<std::string>& into) {
      return std::make_shared<PageReadCallback>(
          [&into](PageReadResult r) { into.push_back(r ? *r : "code " + std::to_string(r.error())); });
    };
    EXPECT_EQ(recipe_pick_query(5, true), R"(Q1:pick:{"p":5,"r":true})");
    EXPECT_EQ(recipe_pick_query(kMaxPageItemNumber, false), R"(Q1:pick:{"p":9999999999999999,"r":false})");
    const auto counter = take_recipe_counter().value_or(0);
    start_page_recipe_read(rig.host, kView, rig.epoch, true, sink(first));
    EXPECT_EQ(rig.queued(),
              (std::vector<std::string>{"Q1:pick:{\"p\":" + std::to_string(counter + 1) + ",\"r\":true}"}));
    EXPECT_EQ(page_read_owner(kView, counter + 1), rig.epoch);

    start_page_recipe_read(rig.host, kView, rig.epoch, false, sink(second));
    EXPECT_EQ(first, (std::vector<std::string>{"code 0"}));
    EXPECT_EQ(rig.queued().back(), "Q1:pick:{\"p\":" + std::to_string(counter + 2) + ",\"r\":false}");

    // The page's answer to the first read is dropped; the second one's reaches its reply.
    std::vector<QueuedPageQuery> sent;
    {
      auto state = rig.channel->reader->state().try_borrow_mut();
      for (auto& item : state->queue) sent.push_back(std::move(std::get<QueuedPageQuery>(item)));
      state->queue.clear();
    }
    ASSERT_EQ(sent.size(), 2u);
    sent[0].answer(std::string("late"));
    sent[1].answer(std::string("picked"));
    EXPECT_EQ(first.size(), 1u);
    EXPECT_EQ(second, (std::vector<std::string>{"picked"}));

    start_page_recipe_read(rig.host, kUnknownView, rig.epoch, true, sink(second));
    start_page_recipe_read(rig.host, kView, rig.epoch + 1, true, sink(second));
    EXPECT_EQ(second, (std::vector<std::string>{"picked", "code 1", "code 2"}));
  });
}

// The main loop's dispatcher on its own thread: closures run at once, until it refuses them.
struct ImmediateDispatcher final : MainLoopDispatcher {
  bool refusing = false;
  bool run_on_main_loop(MainLoopClosure closure) override {
    if (refusing) return false;
    closure();
    return true;
  }
};

TEST(HostPageEngine, QueriesReachTheHostByTheCommittedEpoch) {
  on_ui_thread([] {
    ASSERT_TRUE(install_host_cell(PreparedHostInputs{}).has_value());
    set_page_query_authorizer([](std::string_view) { return false; });
    constexpr ViewKey view{0x9E4E'0002, 1};
    const EngineKey tab{view.high, view.low};
    auto cell = new_view_cell();
    const auto epoch = begin_navigation_epoch(*cell, "https://a.example/", std::nullopt).value_or(0);
    cell->locked([](ViewCellState& state) { state.document->phase = DocumentPhase::Committed; });
    auto channel = std::make_shared<PageQueryChannel>();
    channel->reader = std::make_shared<PageReader>(view, nullptr);
    ASSERT_TRUE(post_to_engine_host(HostTaskClass::Ordinary, std::nullopt, [&](EngineHost& host) {
      host.views().emplace(view, HostViewEntry{cell, nullptr, nullptr, channel});
    }));
    record_page_reader_owner(view, epoch);

    auto dispatcher = std::make_shared<ImmediateDispatcher>();
    auto engine = std::make_shared<HostPageEngine>(dispatcher);
    std::vector<std::string> answers;
    std::optional<PageToken> token;
    ASSERT_TRUE(engine->post([&](PageEngine& e) {
      token = e.page_reader_lookup(tab);
      e.run_page_query(tab, epoch, "Q1:pickcancel", [&](std::string_view a) { answers.emplace_back(a); });
      e.run_page_query(tab, epoch + 1, "Q1:pickcancel", [&](std::string_view a) { answers.emplace_back(a); });
      e.run_page_query(tab, epoch, "not a query", [&](std::string_view a) { answers.emplace_back(a); });
      e.run_page_query(tab, epoch, "Q1:pickclear:4", nullptr);
    }));
    EXPECT_EQ(token, epoch);
    EXPECT_EQ(answers, (std::vector<std::string>{"1", "", ""}));
    // Outside a task the host is not at hand: answered at once.
    engine->run_page_query(tab, epoch, "Q1:pickcancel", [&](std::string_view a) { answers.emplace_back(a); });
    EXPECT_EQ(answers.back(), "");

    // The pending pick is the view's open page read; ending it answers the read's reply and frees the view.
    std::vector<std::string> replies;
    ASSERT_TRUE(engine->post([&](PageEngine&) {
      ASSERT_TRUE(post_to_engine_host(HostTaskClass::Ordinary, std::nullopt, [&](EngineHost& host) {
        start_page_recipe_read(host, view, epoch, true, std::make_shared<PageReadCallback>([&](PageReadResult r) {
                                 replies.push_back(r ? *r : "code " + std::to_string(r.error()));
                               }));
      }));
    }));
    auto pick = engine->take_pending_pick(tab);
    ASSERT_TRUE(pick.has_value());
    EXPECT_EQ(pick->token, epoch);
    EXPECT_FALSE(engine->take_pending_pick(tab).has_value());
    pick->completion(std::nullopt);
    EXPECT_EQ(replies, (std::vector<std::string>{"code 0"}));

    // The element picker started through the engine is that same read: the person's pick ends it with the page's
    // answer; on another document, or outside a task, it never starts.
    const auto record = [&replies](std::expected<std::string, std::uint8_t> r) {
      replies.push_back(r ? *r : "code " + std::to_string(r.error()));
    };
    ASSERT_TRUE(engine->post([&](PageEngine& e) {
      e.start_element_pick(tab, epoch, record);
      e.start_element_pick(tab, epoch + 1, record);
    }));
    engine->start_element_pick(tab, epoch, record);
    auto started = engine->take_pending_pick(tab);
    ASSERT_TRUE(started.has_value());
    started->completion("P:{\"p\":\"3\"}");
    EXPECT_EQ(replies, (std::vector<std::string>{"code 0", "code 2", "code 2", "P:{\"p\":\"3\"}"}));

    dispatcher->refusing = true;
    EXPECT_FALSE(engine->post([](PageEngine&) {}));
    set_page_query_authorizer({});
  });
}

}  // namespace page_query_test
