// The forwarding closures over real parts: the token cell against the web-view fake's own event registrations, the
// page reader query against a host view's real page reader, and the creation forwarder with a real fake environment.

#include "nomvel/engine/forwarding_closures.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "nomvel/engine/engine_host.hpp"
#include "nomvel/engine/page_query.hpp"
#include "nomvel/engine/page_recipe.hpp"
#include "nomvel/engine/view_cell.hpp"
#include "fake_world_view.hpp"

namespace forwarding_closures_test {

using namespace nomvel::engine;
namespace wv2 = nomvel::platform::webview2;

// The two keys differ in one part only. Just kView is entered in the host's view map, so a query
// for kReaderless finds no entry and with it no reader.
constexpr ViewKey kView{0x9150'0001, 1};
constexpr ViewKey kReaderless{0x9150'0001, 2};

struct FakeView : fake_world_view::FakeWorldView {
  // Registers a NavigationStarting handler that counts into `count`.
  wv2::EventToken count_starts(int& count) {
    // The handler keeps a reference to `count`, so the caller's integer has to live as long as the
    // registration can still fire.
    auto token = web_view->add_NavigationStarting([&count](wv2::WebView&, wv2::NavigationStartingEventArgs&) {
      ++count;
      return wv2::S_OK;
    });
    EXPECT_TRUE(token.has_value());
    // A failed registration has already been recorded by the expectation, and the default token
    // lets the test run on instead of throwing on an empty result.
    return token.value_or(wv2::EventToken{});
  }
  void navigate() {
    EXPECT_EQ(web_view->Navigate("https://a.test/"), wv2::S_OK);
    // Draining the loop makes the counters final before the caller compares them.
    world.run_until_idle();
  }
};

TEST(HandlerTokenCell, ANewTokenRemovesThePreviousRegistrationFirst) {
  FakeView view;
  ASSERT_TRUE(view.web_view);
  HandlerTokenCell cell;
  std::vector<std::int64_t> removed;
  // The mutable borrow is a temporary that ends with this statement. If it were kept, the stores
  // below would find the cell borrowed and refuse the token.
  cell.state.try_borrow_mut()->remove = [&](wv2::EventToken token) {
    removed.push_back(token.value);
    EXPECT_EQ(view.web_view->remove_NavigationStarting(token), wv2::S_OK);
  };
  int first = 0;
  int second = 0;
  const auto first_token = view.count_starts(first);
  store_handler_token(cell, first_token);
  // The first store replaces nothing, so the remover is not called for it.
  EXPECT_TRUE(removed.empty());
  const auto second_token = view.count_starts(second);
  store_handler_token(cell, second_token);
  // Only the first token is handed to the remover; the second stays registered and becomes the
  // cell's token.
  EXPECT_EQ(removed, std::vector<std::int64_t>{first_token.value});
  EXPECT_EQ(cell.state.try_borrow()->token, second_token);
  view.navigate();
  EXPECT_EQ(first, 0) << "the replaced registration no longer hears the view";
  EXPECT_EQ(second, 1);
  EXPECT_FALSE(cell.closing.load());
}

TEST(HandlerTokenCell, ABorrowedOrClosedCellMarksClosingAndKeepsNothing) {
  // The two rounds differ in one condition each: either a shared borrow is still held during the
  // store, or the cell is free but marked closed.
  for (const bool borrowed : {true, false}) {
    SCOPED_TRACE(borrowed ? "borrowed" : "closed");
    HandlerTokenCell cell;
    int removals = 0;
    {
      auto state = cell.state.try_borrow_mut();
      state->remove = [&](wv2::EventToken) { ++removals; };
      state->token = wv2::EventToken{5};
      state->closed = !borrowed;
    }
    {
      auto held = cell.state.try_borrow();
      // Ending the borrow here leaves the closed flag as the only reason for the refusal.
      if (!borrowed) held.release();
      store_handler_token(cell, wv2::EventToken{6});
    }
    EXPECT_TRUE(cell.closing.load());
    EXPECT_EQ(removals, 0);
    // Token 6 was not taken over and token 5 was not removed: a refused store leaves the state as
    // it was and reports itself through `closing` alone.
    EXPECT_EQ(cell.state.try_borrow()->token, wv2::EventToken{5});
  }
}

// None of the steps does anything, so a queued query stays in the reader's queue, where the test
// can look at it.
struct IdleRunner final : PageReaderRunner {
  void step(PageReaderState&) override {}
  void begin_close(PageReaderState&) override {}
  void finish_close(PageReaderState&) override {}
};

TEST(PageReaderQuery, ARecipeOfAtMostTwelveStepsIsQueuedOnTheViewsReader) {
  EngineHost host{PreparedHostInputs{}};
  // The authorizer says no to whatever it is asked, yet recipes are still expected in the queue,
  // so queuing them does not depend on its consent. It is set outside the host, which is why the
  // test ends by clearing it.
  set_page_query_authorizer([](std::string_view) { return false; });
  auto cell = new_view_cell();
  const auto epoch = begin_navigation_epoch(*cell, "https://a.example/", std::nullopt).value_or(0);
  cell->locked([](ViewCellState& state) { state.document->phase = DocumentPhase::Committed; });
  auto channel = std::make_shared<PageQueryChannel>();
  channel->reader = std::make_shared<PageReader>(kView, std::make_shared<IdleRunner>());
  host.views().emplace(kView, HostViewEntry{cell, nullptr, nullptr, channel});
  // The reader's owner is recorded with the same epoch that the queued queries are compared with
  // below.
  record_page_reader_owner(kView, epoch);

  struct Case {
    const char* name;
    ViewKey view;
    std::size_t steps;
    bool queued;
  };
  const Case cases[] = {
      {"one step", kView, 1, true},
      {"twelve steps", kView, 12, true},
      {"thirteen steps", kView, 13, false},
      {"a view without a reader", kReaderless, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<RecipeStep> steps(c.steps, RecipeStep{1, "button", 0, "Go", std::nullopt, std::nullopt});
    std::vector<std::string> answers;
    // An empty answer is written down as "none", which keeps a refusal apart from no answer at
    // all.
    run_page_reader_query(host, c.view, steps, true,
                          [&](std::optional<std::string> answer) { answers.push_back(answer.value_or("none")); });
    std::vector<std::string> queued;
    {
      auto state = channel->reader->state().try_borrow_mut();
      for (auto& item : state->queue) {
        if (auto* query = std::get_if<QueuedPageQuery>(&item)) {
          queued.push_back(query->query.text);
          EXPECT_EQ(query->epoch, epoch);
        }
      }
      // The cases share one reader, so a query left in the queue would be counted again in the
      // next case.
      state->queue.clear();
    }
    if (c.queued) {
      // A queued query has no answer yet, because the idle runner never works on it; a refused one
      // is answered at once with nothing.
      EXPECT_TRUE(answers.empty());
      EXPECT_EQ(queued, std::vector<std::string>{"Q1:marks:" + *encode_page_recipe(steps, true)});
    } else {
      EXPECT_EQ(answers, std::vector<std::string>{"none"});
      EXPECT_TRUE(queued.empty());
    }
  }
  set_page_query_authorizer({});
}

TEST(CreationReady, TheWaitingCallbackHearsOnceAndTheResultIsLetGo) {
  FakeView view;
  ASSERT_TRUE(view.environment);
  std::weak_ptr<wv2::Environment> watched;
  int heard = 0;
  auto forward = forward_creation_ready<wv2::Environment>(
      [&](wv2::Hr hr, const std::shared_ptr<wv2::Environment>& made) {
        EXPECT_EQ(hr, wv2::S_OK);
        EXPECT_TRUE(made);
        ++heard;
      });
  {
    auto made = view.environment;
    watched = made;
    forward(wv2::S_OK, std::move(made));
  }
  EXPECT_EQ(heard, 1);
  EXPECT_EQ(watched.use_count(), view.environment.use_count()) << "no reference stays behind in the forwarder";
  // The forwarder gave up its callback on the first call, so a second completion is dropped and
  // the count stays at 1.
  forward(wv2::S_OK, view.environment);
  EXPECT_EQ(heard, 1) << "run once";
}

}  // namespace forwarding_closures_test
