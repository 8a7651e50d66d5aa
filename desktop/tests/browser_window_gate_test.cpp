#include <gtest/gtest.h>

#include <set>

#include "admission_stand_ins.hpp"
#include "nomvel/desktop/browser_window_gate.hpp"
#include "nomvel/desktop/caller_admission.hpp"
#include "nomvel/desktop/startup_failure.hpp"
#include "nomvel/platform/host_fakes.hpp"
#include "nomvel/platform/manual_loop.hpp"
#include "reveal_stand_ins.hpp"

namespace browser_window_gate_test {

using namespace nomvel;
using namespace nomvel::desktop;
namespace host = platform::host;

// A host with the coordinator, a registry holding windows 2 and 3, and (unless told otherwise) the gate table.
struct Host {
  platform::ManualClock clock;
  platform::ManualLoop loop{clock};
  std::shared_ptr<ShutdownCoordinator> coordinator = std::make_shared<ShutdownCoordinator>();
  std::shared_ptr<BrowserGateTable> table = std::make_shared<BrowserGateTable>();
  std::unique_ptr<host::Application> app;
  HostContext context = generated_host_context({});
  std::vector<std::string> built;
  std::optional<std::string> build_error;
  std::size_t gates_while_building = 0;

  std::shared_ptr<reveal_stand_ins::Services> services = std::make_shared<reveal_stand_ins::Services>();
  std::shared_ptr<RevealContext> reveal = std::make_shared<RevealContext>(RevealContext{services, &clock, clock.now()});

  explicit Host(bool with_table = true) {
    auto policy = std::make_shared<PrivilegedViewPolicy>();
    policy->windows = std::make_shared<admission_stand_ins::Windows>(std::set<std::uint64_t>{2, 3}, false);
    host::Builder builder;
    builder.manage(coordinator).manage(policy).manage(reveal);
    if (with_table) builder.manage(table);
    auto made = builder.build(host::BuildContext{loop, nullptr, std::make_shared<host::RecordingDialogService>(),
                                                 "app.nomvel", std::nullopt, {}, {}});
    if (made) app = std::move(std::get<std::unique_ptr<host::Application>>(*made));
  }

  std::expected<void, std::string> create(std::string_view label) {
    const PrivilegedBrowserWindowBuilder build = [this](host::Application&, const PreparedBrowserWindow& window,
                                                        const std::shared_ptr<WebviewEngine>&)
        -> std::expected<void, std::string> {
      gates_while_building = table->size();
      const auto& page = std::get<url::Url>(window.definition.page);
      built.push_back(window.label + " " + window.definition.label + " " + std::string(page.href()) + " " +
                      std::string(window.gate.expected_document_url().href()));
      if (build_error) return std::unexpected(*build_error);
      return {};
    };
    return create_browser_window(*app, label, BrowserWindowRequest{}, context, nullptr, build);
  }
};

TEST(BrowserWindowGate, TheGateExistsBeforeTheWindowIsBuilt) {
  Host h;
  ASSERT_TRUE(h.app);
  ASSERT_TRUE(h.create("browser-2"));
  EXPECT_EQ(h.gates_while_building, 1u);
  EXPECT_EQ(h.built, std::vector<std::string>{
                         "browser-2 browser-2 about:blank http://nomvel-app.localhost/browser.html"});
  const auto gate = h.table->gate("browser-2");
  ASSERT_TRUE(gate);
  EXPECT_FALSE(gate->onboarding_documents());
  EXPECT_EQ(gate->expected_document_url().href(), "http://nomvel-app.localhost/browser.html");
}

// The program started long ago; the window opened later reports how long it took itself.
TEST(BrowserWindowGate, AWindowOpenedLaterTimesItsRevealFromItsOwnOpening) {
  Host h;
  h.clock.advance(std::chrono::seconds(55));
  ASSERT_TRUE(h.create("browser-2"));
  h.clock.advance(std::chrono::milliseconds(640));
  const auto gate = h.table->gate("browser-2");
  ASSERT_TRUE(gate);
  reveal_stand_ins::View view;
  view.name = "browser-2";
  view.url = "http://nomvel-app.localhost/browser.html";
  privileged_page_load_hook(*h.reveal, *gate, view, *view.url, PageLoadEvent::Finished);
  ASSERT_TRUE(accept_ui_ready(*h.reveal, *gate, view));
  EXPECT_EQ(view.shown, 1);
  EXPECT_EQ(h.services->lines,
            std::vector<std::string>{"startup: main document initialized and window shown after 640 ms"});
}

TEST(BrowserWindowGate, RefusalsLeaveNothingBuiltAndNoGate) {
  struct Row {
    const char* label;
    const char* error;
  };
  const Row rows[] = {
      {"main", "browser window is not admitted"},
      {"browser-9", "browser window is not admitted"},  // not in the registry
      {"browser-1", "browser window is not admitted"},
      {"panel", "browser window is not admitted"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    Host h;
    const auto created = h.create(row.label);
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error(), row.error);
    EXPECT_TRUE(h.built.empty());
    EXPECT_EQ(h.table->size(), 0u);
  }
}

TEST(BrowserWindowGate, ASecondRequestForALabelBeingBuiltLeavesTheFirstGate) {
  Host h;
  ASSERT_TRUE(h.create("browser-2"));
  const auto first = h.table->gate("browser-2");
  ASSERT_TRUE(first);
  const auto again = h.create("browser-2");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "browser readiness gate already exists");
  EXPECT_EQ(h.built.size(), 1u);
  const auto kept = h.table->gate("browser-2");
  ASSERT_TRUE(kept);
  EXPECT_TRUE(kept->same_gate(*first));
}

TEST(BrowserWindowGate, FailuresOfTheBuildTheTableAndTheConfiguration) {
  {
    Host h;
    h.build_error = "the window could not be made";
    const auto created = h.create("browser-3");
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error(), "the window could not be made");
    EXPECT_EQ(h.table->size(), 0u);
    // The label is free again.
    h.build_error.reset();
    EXPECT_TRUE(h.create("browser-3"));
  }
  {
    Host h(false);
    const auto created = h.create("browser-2");
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error(), "browser readiness registry is missing");
    EXPECT_TRUE(h.built.empty());
  }
  {
    Host h;
    h.context.windows.clear();
    const auto created = h.create("browser-2");
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error(), "browser window configuration is missing");
  }
  {
    Host h;
    h.context.windows.front().page = *url::parse("https://example.com/");
    const auto created = h.create("browser-2");
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error(),
              "privileged application URL is outside the navigation policy: https://example.com/");
    EXPECT_EQ(h.table->size(), 0u);
  }
}

TEST(BrowserWindowGate, NothingIsBuiltAfterAShutdownRequest) {
  Host h;
  h.coordinator->shutdown_requested.store(true);
  const auto created = h.create("browser-2");
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error(), "browser window is not admitted");
  EXPECT_TRUE(h.built.empty());
  EXPECT_EQ(h.table->size(), 0u);
}

}  // namespace browser_window_gate_test
