// A tab's back and forward lists, jumps of several entries and continuing past a refused certificate, against the
// real items table, the scripted engine and real reply slots.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "model_stand_in.hpp"
#include "nomvel/app/shell/history_navigation.hpp"
#include "nomvel/app/shell/projections.hpp"
#include "shell_areas_fixture.hpp"

namespace nomvel::app {
namespace history_navigation_test {

using namespace test_support;
using ipc::OperationOutcome;
using ipc::OperationReason;
using Entries = std::vector<core::TabHistoryEntry>;


// Tab 1 can go back and forward; tabs 2 and 3 cannot.
struct History : ShellAreasFixture {
  History() {
    for (std::uint64_t n : {1, 2, 3}) add_tab(n);
    tab(1).can_go_back = true;
    tab(1).can_go_forward = true;
  }
  // Asks for tab n's list; the receiver gets the answer.
  base::ReplyReceiver<Entries> ask(std::uint64_t n) {
    auto [responder, receiver] = base::make_reply<Entries>(clock);
    request_history_list(state, model, item_id(n), std::move(responder));
    return std::move(receiver);
  }
  // The addresses of the answer, or none while the request waits.
  std::optional<std::vector<std::string>> answered(base::ReplyReceiver<Entries>& receiver) {
    auto got = receiver.recv_until(clock.now());
    if (!got) return std::nullopt;
    std::vector<std::string> urls;
    for (const auto& entry : *got) urls.push_back(entry.url);
    return urls;
  }
  ModelStandIn model;
};

TEST_F(History, AFifthListRequestAnswersTheFirstWithAnEmptyList) {
  std::vector<base::ReplyReceiver<Entries>> receivers;
  for (int i = 0; i < 5; ++i) receivers.push_back(ask(1));
  EXPECT_EQ(answered(receivers[0]), std::vector<std::string>{});
  EXPECT_EQ(answered(receivers[1]), std::nullopt);
  ASSERT_EQ(engine->history_lists.size(), 5U);
  const Entries entries{{"Back", "https://t1.test/back"}};
  take_navigation_history(state, item_id(1), engine->history_lists[1].second, entries);
  EXPECT_EQ(answered(receivers[1]), std::vector<std::string>{"https://t1.test/back"});
  // An answer for a request that is no longer waiting is dropped.
  take_navigation_history(state, item_id(1), engine->history_lists[0].second, entries);
}

TEST_F(History, AListThatCannotBeGivenIsAnsweredEmptyAtOnce) {
  auto no_history = ask(2);
  EXPECT_EQ(answered(no_history), std::vector<std::string>{});
  engine->refuse_history_list = true;
  auto refused = ask(1);
  EXPECT_EQ(answered(refused), std::vector<std::string>{});
  EXPECT_TRUE(state.history_requests.pending.empty());
}

TEST_F(History, OffsetsOutsideOneToFiftyEitherWayHaveNoHistory) {
  struct Case {
    std::int32_t offset;
    const char* expected;
    OperationAnswer answer;
  };
  static constexpr Case kCases[] = {
      {0, "https://t1.test/", answers::kNoHistory},
      {51, "https://t1.test/", answers::kNoHistory},
      {-51, "https://t1.test/", answers::kNoHistory},
      {-2, "not a web address", answers::kNoHistory},
      {50, "https://t1.test/", {OperationOutcome::Deferred, OperationReason::NativeWorkPending}},
      {-50, "https://t1.test/", {OperationOutcome::Deferred, OperationReason::NativeWorkPending}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.offset);
    const std::size_t sent = engine->history_offsets.size();
    EXPECT_EQ(go_to_history_offset(state, model, hooks, item_id(1), c.offset, c.expected), c.answer);
    EXPECT_EQ(engine->history_offsets.size(), sent + (c.answer == answers::kNoHistory ? 0 : 1));
  }
  EXPECT_EQ(hooks.prompts_cancelled, item_ids({1, 1}));
  EXPECT_EQ(go_to_history_offset(state, model, hooks, item_id(2), -1, "https://t2.test/"), answers::kNoHistory);
  state.tabs.sleep_records[item_id(1)] = AsleepRecord{};
  EXPECT_EQ(go_to_history_offset(state, model, hooks, item_id(1), 1, "https://t1.test/"),
            (OperationAnswer{OperationOutcome::Rejected, OperationReason::HistoryUnavailable}));
}

// Tabs 1 and 2 of profile A failed on the same site's refused certificate; tab 3 shows another site.
struct Certificates : History {
  Certificates() {
    for (std::uint64_t n : {1, 2}) {
      tab(n).url.reset();
      tab(n).failure = core::TabFailureRecord{*url::parse("https://self.test:8443/a"),
                                              core::TabFailureKind::CertificateRefused,
                                              static_cast<std::uint8_t>(core::TabCertificateProblem::Untrusted)};
    }
  }
  bool shows_exception(std::uint64_t n) {
    return build_tab_view(state, item_id(n), *core::items_get(state.tables.items, item_id(n)), std::nullopt)
        .certificate_exception;
  }
};

TEST_F(Certificates, ARevokedCertificateOrAPlainHttpPageCannotBeContinuedPast) {
  struct Case {
    const char* url;
    core::TabCertificateProblem problem;
  };
  static constexpr Case kCases[] = {{"https://self.test/", core::TabCertificateProblem::Revoked},
                                    {"http://self.test/", core::TabCertificateProblem::Untrusted}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.url);
    tab(1).failure->url = *url::parse(c.url);
    tab(1).failure->detail = static_cast<std::uint8_t>(c.problem);
    EXPECT_EQ(continue_past_certificate(state, model, item_id(1)), answers::kInvalidInput);
  }
  EXPECT_TRUE(engine->certificate_exceptions.empty());
  EXPECT_TRUE(state.certificate_exceptions.empty());
  EXPECT_EQ(continue_past_certificate(state, model, item_id(3)),
            (OperationAnswer{OperationOutcome::NoOp, OperationReason::StateUnchanged}));
}

TEST_F(Certificates, AfterContinuingEveryTabOfTheProfileOnThatSiteShowsTheException) {
  engine->certificate_byte = 1;
  EXPECT_EQ(continue_past_certificate(state, model, item_id(1)),
            (OperationAnswer{OperationOutcome::Rejected, OperationReason::NativeDispatchRejected}));
  EXPECT_FALSE(shows_exception(1));
  engine->certificate_byte = 0;
  EXPECT_EQ(continue_past_certificate(state, model, item_id(1)), OperationAnswer{});
  ASSERT_EQ(engine->certificate_exceptions.size(), 2U);
  EXPECT_EQ(engine->certificate_exceptions.back().second, "https://self.test:8443/a");
  EXPECT_TRUE(core::items_pending_navigation_serial(state.tables.items, item_id(1)).has_value());
  // The page commits; the tab still failing on that site shows the exception too.
  tab(1).url = url::parse("https://self.test:8443/b");
  EXPECT_TRUE(shows_exception(1));
  EXPECT_TRUE(shows_exception(2));
  EXPECT_FALSE(shows_exception(3));
}

}  // namespace history_navigation_test
}  // namespace nomvel::app
