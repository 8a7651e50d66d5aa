// The store page's install button against the web-view fake, with the host and the native timers of a thread of its
// own: which requests show a button, which view is polled and how often, and what the page's answers to a poll do.

#include "nomvel/engine/store_button.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "fake_runtime.hpp"
#include "nomvel/engine/engine_host.hpp"
#include "nomvel/engine/host_queue.hpp"
#include "nomvel/engine/view_cell.hpp"
#include "nomvel/platform/webview2/fake/world.hpp"
#include "timer_thread.hpp"
#include "ui_thread.hpp"

namespace store_button_test {

using namespace nomvel::engine;
using namespace std::chrono_literals;
namespace wv2 = nomvel::platform::webview2;
namespace fake = nomvel::platform::webview2::fake;
using ui_thread::on_ui_thread;

constexpr ViewKey kView{5, 6};
constexpr ViewKey kOther{5, 7};
const std::string kId(32, 'c');
std::string store_page(const std::string& id) { return "https://chromewebstore.google.com/detail/name/" + id; }
std::string quoted(const std::string& text) { return nlohmann::json(text).dump(); }

// The installed host with two views of the fake, each with its own events; the fake's world outlives the host's hold
// on its views.
struct Rig {
  Rig() {
    EXPECT_TRUE(install_host_cell(PreparedHostInputs{}).has_value());
    EXPECT_TRUE(post_to_engine_host(HostTaskClass::Ordinary, std::nullopt,
                                    [this](EngineHost& installed) { host = &installed; }));
    for (const ViewKey view : {kView, kOther}) {
      auto controller = fake_runtime::make_fake_controller(world);
      EXPECT_TRUE(controller);
      host->views()[view] = HostViewEntry{new_view_cell(), controller, *controller->get_CoreWebView2()};
      controllers.push_back(std::move(controller));
    }
  }
  ~Rig() {
    if (host != nullptr) host->views().clear();
  }
  Rig(const Rig&) = delete;
  Rig& operator=(const Rig&) = delete;

  void commit(ViewKey view, const std::string& url) {
    host->views().at(view).cell->locked([&](ViewCellState& state) {
      ASSERT_TRUE(begin_view_document(state, url, std::nullopt));
      state.document->phase = DocumentPhase::Committed;
    });
  }
  void show(ViewKey view, StoreButtonRequest button, bool wanted = true) {
    auto token = std::make_shared<std::atomic<bool>>(wanted);
    const auto router = [this, view](EngineEvent event, std::optional<ViewLiveFlag>) {
      const auto* report = event.as<ViewReport>();
      ASSERT_NE(report, nullptr);
      heard.emplace_back(view, event.kind(), report->text);
    };
    show_store_button_task(*host, ShowStoreButtonRequest{view, std::move(button), token,
                                                         make_view_event_sink(router, view, live)});
  }
  std::vector<std::string> scripts(ViewKey view) {
    return world.executed_scripts(*host->views().at(view).web_view);
  }
  std::size_t polls(ViewKey view) {
    std::size_t n = 0;
    for (const auto& script : scripts(view)) n += script == kStorePollScript ? 1 : 0;
    return n;
  }
  // The timers run, then every script answer and the host tasks they post.
  void pass(std::chrono::milliseconds time) {
    timers.loop.advance(time);
    world.run_until_idle();
  }

  timer_thread::TimerThread timers;
  fake::FakeWorld world;
  std::vector<std::shared_ptr<wv2::Controller>> controllers;
  EngineHost* host = nullptr;
  ViewLiveFlag live = std::make_shared<std::atomic<bool>>(true);
  std::vector<std::tuple<ViewKey, EngineEventKind, std::string>> heard;
};

StoreButtonRequest button(std::string label = "Add to browser", std::string id = kId, std::uint8_t kind = 0) {
  return StoreButtonRequest{std::move(label), std::move(id), kind};
}

TEST(StoreButton, OnlyARequestForTheCommittedStorePagesExtensionIsShownAndPolled) {
  std::string two_byte;
  for (int i = 0; i < 200; ++i) two_byte += "é";
  struct Case {
    const char* name;
    std::string page;
    StoreButtonRequest button;
    bool wanted;
    bool shown;
  };
  const Case cases[] = {
      {"the page's extension", store_page(kId), button(), true, true},
      {"200 characters of two bytes each", store_page(kId), button(two_byte), true, true},
      {"the kind \"remove\"", store_page(kId), button("Remove", kId, 2), true, true},
      {"201 characters", store_page(kId), button(two_byte + "é"), true, false},
      {"an empty label", store_page(kId), button(""), true, false},
      {"a kind out of range", store_page(kId), button("Add", kId, 3), true, false},
      {"another extension", store_page(std::string(32, 'd')), button(), true, false},
      {"not a store page", "https://example.test/detail/name/" + kId, button(), true, false},
      {"a withdrawn registration", store_page(kId), button(), false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    on_ui_thread([&c] {
      Rig rig;
      // Another view already shows a button and is polled.
      rig.commit(kOther, store_page(kId));
      rig.show(kOther, button());
      rig.commit(kView, c.page);
      rig.show(kView, c.button, c.wanted);
      rig.world.run_until_idle();
      const auto scripts = rig.scripts(kView);
      ASSERT_EQ(scripts.size(), c.shown ? 1u : 0u);
      // One view is polled: the one just shown, or, after a refusal, the other one as before.
      EXPECT_EQ(rig.timers.timers(), 1u);
      // No stage window is in front: the page is polled every two seconds.
      EXPECT_EQ(rig.timers.next_elapse(), kStorePollBackgroundInterval);
      rig.pass(kStorePollBackgroundInterval);
      EXPECT_EQ(rig.polls(kView), c.shown ? 1u : 0u);
      EXPECT_EQ(rig.polls(kOther), c.shown ? 0u : 1u);
      if (c.shown) EXPECT_EQ(scripts[0], *store_button_show_script(c.button));
    });
  }
}

TEST(StoreButton, TheShowScriptCarriesTheButtonAsJson) {
  const auto script = store_button_show_script(button("Add \"quoted\"", kId, 1));
  ASSERT_TRUE(script);
  EXPECT_EQ(*script, "window.__nomvel_store_v1__?.show({\"id\":\"" + kId +
                         "\",\"kind\":\"adding\",\"label\":\"Add \\\"quoted\\\"\"})");
  EXPECT_FALSE(store_button_show_script(button("Add", kId, 3)));
}

TEST(StoreButton, APollsAnswerShowsTheButtonAgainOrReportsTheClickOfTheOfferedExtension) {
  struct Case {
    const char* name;
    std::string answer;  // the helper's answer, as JSON
    std::size_t shows;   // show scripts run in all
    bool clicked;
  };
  const Case cases[] = {
      {"a click", quoted(kId), 1, true},
      {"the request to show the button again", quoted("?"), 2, false},
      {"nothing pending", quoted(""), 1, false},
      {"a click on another extension", quoted(std::string(32, 'd')), 1, false},
      {"not a text", "17", 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    on_ui_thread([&c] {
      Rig rig;
      rig.commit(kView, store_page(kId));
      rig.world.page().answer(std::string(kStorePollScript), c.answer);
      rig.show(kView, button());
      rig.pass(kStorePollBackgroundInterval);
      EXPECT_EQ(rig.polls(kView), 1u);
      EXPECT_EQ(rig.scripts(kView).size() - rig.polls(kView), c.shows);
      ASSERT_EQ(rig.heard.size(), c.clicked ? 1u : 0u);
      if (c.clicked) {
        EXPECT_EQ(rig.heard[0], std::make_tuple(kView, EngineEventKind::ExtensionStoreClick, kId));
      }
      // In every case the page is polled again.
      EXPECT_EQ(rig.timers.timers(), 1u);
      rig.pass(kStorePollBackgroundInterval);
      EXPECT_EQ(rig.polls(kView), 2u);
    });
  }
}

TEST(StoreButton, AfterAShowOnlyItsViewIsPolledAndAPageThatMovedOnIsNoLongerPolled) {
  on_ui_thread([] {
    Rig rig;
    rig.commit(kView, store_page(kId));
    rig.commit(kOther, store_page(kId));
    rig.show(kOther, button());
    rig.show(kView, button());
    rig.pass(kStorePollBackgroundInterval);
    EXPECT_EQ(rig.polls(kView), 1u);
    EXPECT_EQ(rig.polls(kOther), 0u);

    // A new foreground window arms every shown button's poll again, the stopped one's too.
    rearm_page_polls_task(*rig.host);
    rig.pass(kStorePollBackgroundInterval);
    EXPECT_EQ(rig.polls(kView), 2u);
    EXPECT_EQ(rig.polls(kOther), 1u);

    // The view's page is no longer that extension's store page: its button goes and its page is polled no more.
    rig.commit(kView, "https://example.test/");
    rig.pass(kStorePollBackgroundInterval);
    EXPECT_EQ(rig.polls(kView), 2u);
    EXPECT_EQ(rig.polls(kOther), 2u);
    EXPECT_FALSE(arm_view_poll_timer(*rig.host, kView));
    EXPECT_EQ(rig.timers.timers(), 1u);
  });
}

TEST(StoreButton, AnAnswerForADocumentTheViewNoLongerShowsReportsNoClick) {
  on_ui_thread([] {
    Rig rig;
    rig.commit(kView, store_page(kId));
    rig.world.page().answer(std::string(kStorePollScript), quoted(kId));
    rig.show(kView, button());
    rig.world.run_until_idle();
    const auto& cell = rig.host->views().at(kView).cell;
    const std::uint64_t shown = committed_document_state(*cell).epoch;
    // The same store page committed again is another document.
    rig.commit(kView, store_page(kId));
    store_poll_answer(*rig.host, StorePollAnswer{kView, cell, shown, quoted(kId)}, std::chrono::steady_clock::now());
    EXPECT_TRUE(rig.heard.empty());
    store_poll_answer(*rig.host, StorePollAnswer{kView, cell, committed_document_state(*cell).epoch, quoted(kId)},
                      std::chrono::steady_clock::now());
    EXPECT_EQ(rig.heard.size(), 1u);
  });
}

}  // namespace store_button_test
