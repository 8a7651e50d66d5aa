// Work runs started from hand-offs: which page a hand-off brings, and what a run answers when it cannot start or its
// page cannot be opened (here the engine's UI thread holds no engine host, so every Work resource is refused). The
// page landing in the run's resource is the real-browser case's.

#include "nomvel/desktop/handoff_work.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "nomvel/engine/page_engine.hpp"
#include "nomvel/ipc/tab.hpp"

namespace handoff_work_test {

using namespace nomvel;
using namespace nomvel::desktop;
namespace pa = ipc::page_assist;

const std::string kProfile = "01J000000000000000000000P1";
const std::string kOtherProfile = "01J000000000000000000000P2";

pa::PageAssistBringV1 bring(pa::PageAssistBringKindV1 kind, std::optional<std::string> tab) {
  return pa::PageAssistBringV1{kind, "brought", std::nullopt, std::move(tab)};
}

pa::PageAssistHandoffV1 handoff_of(std::vector<pa::PageAssistBringV1> brings) {
  return pa::PageAssistHandoffV1{"Book the trip", "Compare and book", std::move(brings), pa::handoff_state::Starting{}};
}

// The mirror as the program's lookup answers: a tab of `kProfile` with its address; the tab "t-other" belongs to
// another profile.
HandoffTabs tabs_of(std::map<std::string, std::optional<std::string>> addresses) {
  auto held = std::make_shared<PageAssistTabMirror>();
  for (const auto& [tab, address] : addresses) {
    ipc::TabView view;
    view.id = tab;
    view.url = address;
    static_cast<void>(held->upsert(view, tab == "t-other" ? &kOtherProfile : &kProfile, nullptr));
  }
  return HandoffTabs{[held](std::string_view profile, std::string tab) {
                       return held->item_address_for_profile(profile, std::move(tab));
                     },
                     [](std::string_view) { return false; }};
}

TEST(HandoffPage, TheFirstBroughtTabOnAWebPageIsTheRunsPage) {
  using Kind = pa::PageAssistBringKindV1;
  const HandoffTabs tabs = tabs_of({{"t-web", "https://shop.test/cart"},
                                    {"t-loop", "http://127.0.0.1:8080/work"},
                                    {"t-blank", "about:blank"},
                                    {"t-file", "file:///etc/passwd"},
                                    {"t-none", std::nullopt},
                                    {"t-other", "https://bank.test/account"}});
  struct Case {
    const char* name;
    std::vector<pa::PageAssistBringV1> brings;
    std::optional<std::string> address;
  };
  const Case cases[] = {
      {"nothing brought", {}, std::nullopt},
      {"a task and a note only", {bring(Kind::Task, std::nullopt), bring(Kind::Note, "t-web")}, std::nullopt},
      {"a tab bring without its tab", {bring(Kind::Tab, std::nullopt)}, std::nullopt},
      {"a tab the mirror does not hold", {bring(Kind::Tab, "t-gone")}, std::nullopt},
      {"pages that are not web pages", {bring(Kind::Tab, "t-blank"), bring(Kind::Tab, "t-file"),
                                        bring(Kind::Tab, "t-none")}, std::nullopt},
      {"the first web page wins", {bring(Kind::Tab, "t-gone"), bring(Kind::Tab, "t-loop"), bring(Kind::Tab, "t-web")},
       "http://127.0.0.1:8080/work"},
      {"another profile's tab is never brought", {bring(Kind::Tab, "t-other"), bring(Kind::Tab, "t-web")},
       "https://shop.test/cart"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto page = handoff_page(handoff_of(c.brings), tabs, kProfile);
    EXPECT_EQ(page ? std::optional(page->address) : std::nullopt, c.address);
  }
  EXPECT_FALSE(handoff_page(handoff_of({bring(Kind::Tab, "t-web")}), HandoffTabs{}, kProfile)) << "no mirror yet";
  EXPECT_FALSE(handoff_page(handoff_of({bring(Kind::Tab, "t-web")}), tabs, kOtherProfile));
}

// A run that does not start answers none and leaves no run behind, whether it stopped at the gate, found no page or
// was refused its Work resource on the engine's UI thread.
TEST(HandoffWorkRuns, ARunThatCannotOpenItsPageAnswersNoneAndKeepsNothing) {
  using Kind = pa::PageAssistBringKindV1;
  struct Case {
    const char* name;
    bool gate;
    std::vector<pa::PageAssistBringV1> brings;
  };
  const Case cases[] = {
      {"Work may not run", false, {bring(Kind::Tab, "t-web")}},
      {"no page brought", true, {bring(Kind::Task, std::nullopt)}},
      {"the engine refuses the resource", true, {bring(Kind::Tab, "t-web")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto engine = std::make_shared<engine::UiThreadEngine>();
    HandoffWorkRuns runs(engine, [open = c.gate] { return open; });
    runs.set_tabs(tabs_of({{"t-web", "https://shop.test/cart"}}));
    EXPECT_EQ(runs.work_gate_open(), c.gate);
    asio::io_context io;
    std::optional<std::optional<std::string>> started;
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { started = co_await runs.start_work_from_handoff(handoff_of(c.brings), kProfile); },
        asio::detached);
    io.run();
    ASSERT_TRUE(started.has_value());
    EXPECT_EQ(*started, std::nullopt);
    engine->drain();
    EXPECT_EQ(runs.running(), 0u);
  }
}

}  // namespace handoff_work_test
