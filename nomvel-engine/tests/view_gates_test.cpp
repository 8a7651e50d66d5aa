/*
 * Runs the gates that compare a web view's source with its committed URL, re-arm presentation for
 * a new document and handle an exact presentation, all against a fake web world. The fixture
 * registers one view in a ReportHost and links it to a ViewGateHost; both point to the same
 * recording Services. A test calls commit(), which sets the web view's source and the cell's
 * committed URL independently and returns the document number, then passes that number to a gate.
 * The outcome is read back from the recorded events and counters, the captured stderr line and the
 * controller.
 */
#include "nomvel/engine/view_gates.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "nomvel/engine/view_reports.hpp"
#include "nomvel/platform/webview2/fake/world.hpp"

namespace view_gates_test {

using namespace nomvel::engine;
using namespace nomvel::platform::webview2;
using Kind = EngineEventKind;

constexpr ViewKey kView{5, 6};

// Flat copy of an event's kind and ViewReport payload, so that a test can compare a whole event
// list at once and notice an extra or misplaced event.
struct Emitted {
  Kind kind;
  std::string text;
  std::uint64_t serial;
  friend bool operator==(const Emitted&, const Emitted&) = default;
};

// Stands in for both service interfaces at once. Calls are recorded or ignored but not carried
// out: a retired view stays registered and live, so a test can close the same view twice.
class Services final : public ViewReportServices, public ViewGateServices {
 public:
  void emit_view_event(const ViewLiveFlag& target, EngineEvent event) override {
    // Events for a dead flag are dropped, so an event in the list also shows that the gate passed
    // a flag that still reads live.
    if (!flag_reads_live(target)) return;
    const auto* report = event.as<ViewReport>();
    events.push_back({event.kind(), report->text, report->serial});
  }
  bool enforce_content_source_policy(ViewKey, const ViewLiveFlag&, const SharedViewCell&, std::uint64_t) override {
    return true;
  }
  void leave_page_fullscreen(WebView&) override {}
  void clear_shared_slot(ViewKey) override {}
  std::uint8_t remove_view_filters(const NativeFilterRegistration&) override { return kFiltersRemoved; }

  void retire_closing_view(ViewKey view) override { retired.push_back(view); }
  // The comma counts the call before answering, so withdrawals grows even when withdraw_answer
  // makes the call fail.
  bool withdraw_from_presentation_targets(ViewKey) override { return ++withdrawals, withdraw_answer; }
  void settle_pending_presentation(ViewKey) override { ++settled; }
  void reinspect_content_styles(ViewKey) override { ++styles; }

  std::vector<Emitted> events;
  std::vector<ViewKey> retired;
  int withdrawals = 0;
  bool withdraw_answer = true;
  int settled = 0;
  int styles = 0;
};

class ViewGates : public fake::FakeWorldTest {
 protected:
  // Runs before each test and once more after each row of the policy table. It expects empty
  // hosts: emplace would keep an old entry for kView and the newly opened view would go unused.
  void SetUp() override {
    world.web().add(fake::Route::page("https://a.test/", "a"));
    world.web().add(fake::Route::page("https://a.test/moved", "moved"));
    world.web().add(fake::Route::page("https://b.test/", "b"));
    auto opened = open_view("/profiles/default", HWND{7});
    ASSERT_TRUE(opened.controller);
    environment = std::move(opened.environment);
    controller = std::move(opened.controller);
    ReportedView entry;
    entry.controller = controller;
    entry.web_view = *controller->get_CoreWebView2();
    entry.cell = new_view_cell();
    // Owner flag of this registration. The gates compare the flag itself and not just its value: a
    // row below passes another flag that also reads true and is refused.
    entry.live_target = std::make_shared<std::atomic<bool>>(true);
    reports.views.emplace(kView, std::move(entry));
    reports.services = &services;
    gates.reports = &reports;
    gates.services = &services;
  }

  ReportedView& view() { return reports.views.at(kView); }

  // The web view goes to `source` while the cell commits `committed`.
  std::uint64_t commit(const std::string& source, const std::string& committed) {
    EXPECT_EQ(view().web_view->Navigate(source), S_OK);
    world.run_until_idle();
    // The returned number names the new document. It is what the gates take as their document and
    // what DocumentCommitted carries as its serial.
    const auto begun = begin_navigation_epoch(*view().cell, committed, std::nullopt);
    EXPECT_TRUE(begun.has_value());
    view().cell->locked([](ViewCellState& state) { state.document->phase = DocumentPhase::Committed; });
    return *begun;
  }

  bool enforce(std::uint64_t document) {
    return enforce_content_source_policy(gates, kView, view().live_target, view().cell, document);
  }
  bool rearm(std::uint64_t document) {
    return rearm_presentation_gate(gates, kView, view().live_target, view().cell, document);
  }

  std::shared_ptr<Environment> environment;
  std::shared_ptr<Controller> controller;
  Services services;
  ReportHost reports;
  ViewGateHost gates;
};

TEST_F(ViewGates, ASourceOutsideTheUrlPolicyClosesTheViewAndPolicyUrlsArePublishedOnce) {
  struct Case {
    const char* name;
    std::string source;
    std::string committed;
    bool escaped;
  };
  // The escaped rows commit a URL the policy accepts, so only the web view's own source can give
  // them away. The long data row has 15 + 9,000 = 9,015 units, past the 8,192 in its name.
  const std::vector<Case> cases = {
      {"file", "file:///etc/passwd", "https://a.test/", true},
      {"data", "data:text/html,x", "https://a.test/", true},
      // Longer than a bounded read would take: it must not pass as an unread source.
      {"data over 8,192 units", "data:text/html," + std::string(9'000, 'x'), "https://a.test/", true},
      {"blank", "about:blank", "about:blank", false},
      {"public https", "https://a.test/", "https://a.test/", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto document = commit(c.source, c.committed);
    testing::internal::CaptureStderr();
    const bool answer = enforce(document);
    const std::string lines = testing::internal::GetCapturedStderr();
    if (c.escaped) {
      EXPECT_FALSE(answer);
      EXPECT_EQ(lines, std::string(kSourceEscapedLine) + "\n");
      EXPECT_EQ(services.retired, std::vector<ViewKey>{kView});
      EXPECT_EQ(services.events, (std::vector<Emitted>{{Kind::ViewCreationFailed, "", 0}}));
    } else {
      EXPECT_TRUE(answer);
      EXPECT_EQ(lines, "");
      EXPECT_TRUE(services.retired.empty());
      ASSERT_FALSE(services.events.empty());
      // The last event is compared, not the whole list, because a UrlCommitted event can come
      // before this one.
      EXPECT_EQ(services.events.back(), (Emitted{Kind::DocumentCommitted, c.committed, document}));
      EXPECT_EQ(reports.checked_committed_urls.at(kView), c.committed);
      // The second report for the same document publishes nothing.
      const auto seen = services.events.size();
      // False has two meanings for the caller: the view was closed or, as here, there was nothing
      // new to publish.
      EXPECT_FALSE(enforce(document));
      EXPECT_EQ(services.events.size(), seen);
      EXPECT_EQ(services.styles, 1);
    }
    // A fresh view for the next row.
    services = Services{};
    reports = ReportHost{};
    gates = ViewGateHost{};
    SetUp();
  }
}

TEST_F(ViewGates, AnUnreadSourceIsNoClosureAndTheCommittedUrlIsPublished) {
  const auto document = commit("https://a.test/", "https://a.test/");
  view().web_view.reset();  // nothing to read the source from
  EXPECT_TRUE(enforce(document));
  EXPECT_TRUE(services.retired.empty());
  EXPECT_EQ(services.events, (std::vector<Emitted>{{Kind::UrlCommitted, "https://a.test/", 0},
                                                   {Kind::DocumentCommitted, "https://a.test/", document}}));
}

TEST_F(ViewGates, ASameOriginSourceBecomesTheCommittedUrlAndAnotherOriginDoesNot) {
  auto document = commit("https://a.test/moved", "https://a.test/");
  EXPECT_TRUE(enforce(document));
  EXPECT_EQ(committed_document_url(*view().cell)->url, "https://a.test/moved");
  EXPECT_EQ(services.events.back(), (Emitted{Kind::DocumentCommitted, "https://a.test/moved", document}));

  document = commit("https://b.test/", "https://a.test/");
  // Still true: b.test is within the URL policy, so the view stays open. Its host differs from the
  // committed a.test, so the cell keeps its own URL.
  EXPECT_TRUE(enforce(document));
  EXPECT_EQ(committed_document_url(*view().cell)->url, "https://a.test/");
}

TEST_F(ViewGates, ACheckForAReplacedViewOrAnotherDocumentDoesNothing) {
  // A file source closes the view once the source check runs, so the empty lists below show that
  // the ownership checks stop the call before that.
  const auto document = commit("file:///etc/passwd", "https://a.test/");
  struct Case {
    const char* name;
    std::function<bool()> call;
  };
  const std::vector<Case> cases = {
      {"another owner", [&] {
         return enforce_content_source_policy(gates, kView, std::make_shared<std::atomic<bool>>(true),
                                              view().cell, document);
       }},
      {"another cell", [&] {
         return enforce_content_source_policy(gates, kView, view().live_target, new_view_cell(), document);
       }},
      {"another document", [&] { return enforce(document + 1); }},
      {"unknown key", [&] {
         return enforce_content_source_policy(gates, ViewKey{1, 1}, view().live_target, view().cell,
                                              document);
       }},
      {"re-arm, another owner", [&] {
         return rearm_presentation_gate(gates, kView, std::make_shared<std::atomic<bool>>(true), view().cell,
                                        document);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(c.call());
    EXPECT_TRUE(services.retired.empty());
    EXPECT_TRUE(services.events.empty());
    EXPECT_EQ(services.withdrawals, 0);
    EXPECT_TRUE(gates.presentation.empty());
  }
}

TEST_F(ViewGates, ReArmingHidesTheViewOncePerDocumentAndAFailedStepClosesIt) {
  const auto document = commit("https://a.test/", "https://a.test/");
  // Made visible first, or the hidden state checked below would prove nothing.
  ASSERT_EQ(controller->put_IsVisible(true), S_OK);
  EXPECT_TRUE(rearm(document));
  EXPECT_EQ(*controller->get_IsVisible(), false);
  EXPECT_EQ(services.withdrawals, 1);
  EXPECT_EQ(services.settled, 1);
  EXPECT_EQ(gates.presentation.at(kView).document, document);
  // Already armed for this document: nothing more.
  EXPECT_TRUE(rearm(document));
  EXPECT_EQ(services.withdrawals, 1);

  struct Case {
    const char* name;
    bool withdraw;
    bool hide;
  };
  for (const Case& c : {Case{"withdrawal fails", false, true}, Case{"hiding fails", true, false}}) {
    SCOPED_TRACE(c.name);
    services = Services{};
    services.withdraw_answer = c.withdraw;
    const auto next = commit("https://b.test/", "https://b.test/");
    // The fourth call: after the test's own, the first re-arm and the withdrawal row.
    if (!c.hide) world.fail_call("put_IsVisible", 4, E_FAIL, fake::FailAt::call);
    testing::internal::CaptureStderr();
    // The withdrawal row still reaches put_IsVisible after its failed withdrawal, so a view that
    // could not be withdrawn is hidden all the same.
    EXPECT_FALSE(rearm(next));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), std::string(kRearmFailedLine) + "\n");
    EXPECT_EQ(services.retired, std::vector<ViewKey>{kView});
    EXPECT_EQ(services.events, (std::vector<Emitted>{{Kind::ViewCreationFailed, "", 0}}));
  }
}

TEST_F(ViewGates, AFailedExactPresentationWithdrawsAndClosesTheView) {
  EXPECT_EQ(apply_exact_presentation(gates, kView, [] { return std::optional<std::uint8_t>(5); }), 5);
  EXPECT_TRUE(gates.presentation.at(kView).presented);
  EXPECT_TRUE(services.events.empty());

  testing::internal::CaptureStderr();
  // An empty optional is the failure answer. The entry for kView stays in the map with presented
  // cleared, undoing the success above.
  EXPECT_EQ(apply_exact_presentation(gates, kView, [] { return std::optional<std::uint8_t>(); }), std::nullopt);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), std::string(kExactPresentationFailedLine) + "\n");
  EXPECT_FALSE(gates.presentation.at(kView).presented);
  EXPECT_EQ(services.withdrawals, 1);
  EXPECT_EQ(services.retired, std::vector<ViewKey>{kView});
  EXPECT_EQ(services.events, (std::vector<Emitted>{{Kind::ViewCreationFailed, "", 0}}));
}

}  // namespace view_gates_test
