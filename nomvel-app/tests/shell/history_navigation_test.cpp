// A tab's back and forward lists, jumps of several entries and continuing past a refused certificate, against the
// real items table, the scripted engine and real reply slots.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "model_stand_in.hpp"
#include "nomvel/app/shell/history_navigation.hpp"
#include "nomvel/app/shell/projections.hpp"
#include "shell_areas_fixture.hpp"

namespace nomvel::app {
namespace history_navigation_test {

using namespace test_support;
using core::ids::ItemId;
using ipc::OperationOutcome;
using ipc::OperationReason;
using Entries = std::vector<core::TabHistoryEntry>;
using Reply = HistoryListReply;

// Tab 1 can go back and forward; tabs 2 and 3 cannot.
struct History : ShellAreasFixture {
  // The derived fixtures build on these three tabs and flags, so changing them here changes the
  // certificate and block page tests too.
  History() {
    for (std::uint64_t n : {1, 2, 3}) add_tab(n);
    tab(1).can_go_back = true;
    tab(1).can_go_forward = true;
  }
  // Asks for tab n's lists; the receiver gets the answer.
  base::ReplyReceiver<Reply> ask(std::uint64_t n) {
    auto [responder, receiver] = base::make_reply<Reply>(clock);
    request_history_list(state, model, item_id(n), std::move(responder));
    return std::move(receiver);
  }
  // The answer, or none while the request waits.
  std::optional<Reply> answered(base::ReplyReceiver<Reply>& receiver) {
    // The deadline is the present time, so this looks for an answer without waiting for one.
    auto got = receiver.recv_until(clock.now());
    if (!got) return std::nullopt;
    return std::move(*got);
  }
  ModelStandIn model;
};

TEST_F(History, AFifthListRequestAnswersTheFirstWithEmptyLists) {
  std::vector<base::ReplyReceiver<Reply>> receivers;
  // Four requests may wait at once. The fifth pushes out the oldest, whose receiver gets empty
  // lists instead of being left without an answer.
  for (int i = 0; i < 5; ++i) receivers.push_back(ask(1));
  EXPECT_EQ(answered(receivers[0]), Reply{});
  EXPECT_EQ(answered(receivers[1]), std::nullopt);
  ASSERT_EQ(engine->history_lists.size(), 5U);
  const Entries entries{{"Back", "https://t1.test/back"}, {"Here", "https://t1.test/"}};
  // The second value of each recorded engine call names the request it belongs to, so only that
  // receiver is answered. The current index is 1, "Here", which puts "Back" at -1 and leaves
  // nothing forward.
  take_navigation_history(state, item_id(1), engine->history_lists[1].second, entries, 1);
  EXPECT_EQ(answered(receivers[1]), (Reply{{{"Back", "https://t1.test/back", -1}}, {}}));
  // An answer for a request that is no longer waiting is dropped.
  take_navigation_history(state, item_id(1), engine->history_lists[0].second, entries, 1);
  // Five asked, less the one pushed out and the one answered, leaves 3. The late answer to the
  // first request must not use up one of these.
  EXPECT_EQ(state.history_requests.pending.size(), 3U);
}

TEST_F(History, AListThatCannotBeGivenIsAnsweredEmptyAtOnce) {
  // Tab 2 can go neither way, so there is nothing to list.
  auto no_history = ask(2);
  EXPECT_EQ(answered(no_history), Reply{});
  // When the engine turns the request down no answer will follow, so the reply has to be given
  // here and nothing may stay pending.
  engine->refuse_history_list = true;
  auto refused = ask(1);
  EXPECT_EQ(answered(refused), Reply{});
  EXPECT_TRUE(state.history_requests.pending.empty());
}

// Each entry is numbered by its true distance from the current one, which a later move names it by: a page that is
// not a public web page is left out of the lists but still counted.
TEST(HistoryListReply, EntriesAreNumberedByTheirDistanceFromTheCurrentOne) {
  // With C at index 3 as the current entry, B is -1 and A is -3, because about:blank at index 1
  // still takes up -2. Forward, D is 2 since the settings page takes up 1. Both lists run from the
  // nearest entry outwards. Index 6 equals the number of entries, so it names none and both lists
  // are empty.
  const Entries entries{{"A", "https://a.test/"},       {"", "about:blank"},     {"B", "https://b.test/"},
                        {"C", "https://c.test/"},       {"Inner", "chrome://settings/"}, {"D", "https://d.test/"}};
  struct Case {
    const char* name;
    std::size_t current;
    Reply reply;
  };
  const Case cases[] = {
      {"in the middle", 3,
       {{{"B", "https://b.test/", -1}, {"A", "https://a.test/", -3}}, {{"D", "https://d.test/", 2}}}},
      {"at the first entry", 0,
       {{}, {{"B", "https://b.test/", 2}, {"C", "https://c.test/", 3}, {"D", "https://d.test/", 5}}}},
      {"at the last entry", 5,
       {{{"C", "https://c.test/", -2}, {"B", "https://b.test/", -3}, {"A", "https://a.test/", -5}}, {}}},
      {"past the end", 6, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(history_list_reply(entries, c.current), c.reply) << c.name;

  // At most 50 entries are looked at either way: the farthest listed is 50 away.
  Entries long_history;
  // From entry 60 there are 60 entries back and 59 forward, so both sides are cut: the farthest
  // are 60 - 50 = 10 and 60 + 50 = 110. The empty titles also show that "Untitled" is filled in.
  for (int i = 0; i < 120; ++i) long_history.push_back({"", "https://h.test/" + std::to_string(i)});
  const Reply reply = history_list_reply(long_history, 60);
  ASSERT_EQ(reply.back.size(), 50U);
  ASSERT_EQ(reply.forward.size(), 50U);
  EXPECT_EQ(reply.back.back(), (HistoryListEntry{"Untitled", "https://h.test/10", -50}));
  EXPECT_EQ(reply.forward.back(), (HistoryListEntry{"Untitled", "https://h.test/110", 50}));
}

TEST_F(History, OffsetsOutsideOneToFiftyEitherWayHaveNoHistory) {
  struct Case {
    std::int32_t offset;
    const char* expected;
    OperationAnswer answer;
  };
  // 50 and -50 are the last offsets accepted. The -2 case is within range and is turned down for
  // its expected address, which does not parse.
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
    // The engine's list grows over the whole table, so each case is measured against the length
    // before it.
    const std::size_t sent = engine->history_offsets.size();
    EXPECT_EQ(go_to_history_offset(state, model, hooks, item_id(1), c.offset, c.expected), c.answer);
    EXPECT_EQ(engine->history_offsets.size(), sent + (c.answer == answers::kNoHistory ? 0 : 1));
  }
  // One cancellation for each of the two moves that went through; the four turned down leave the
  // tab's prompts alone.
  EXPECT_EQ(hooks.prompts_cancelled, item_ids({1, 1}));
  EXPECT_EQ(go_to_history_offset(state, model, hooks, item_id(2), -1, "https://t2.test/"), answers::kNoHistory);
  // A sleeping tab is rejected even though its flags still say it can go forward.
  state.tabs.sleep_records[item_id(1)] = AsleepRecord{};
  EXPECT_EQ(go_to_history_offset(state, model, hooks, item_id(1), 1, "https://t1.test/"),
            (OperationAnswer{OperationOutcome::Rejected, OperationReason::HistoryUnavailable}));
}

// Tabs 1 and 2 of profile A failed on the same site's refused certificate; tab 3 shows another site.
struct Certificates : History {
  Certificates() {
    for (std::uint64_t n : {1, 2}) {
      // The failed tabs have no address of their own, so the site can only come from the failure
      // record.
      tab(n).url.reset();
      tab(n).failure = core::TabFailureRecord{*url::parse("https://self.test:8443/a"),
                                              core::TabFailureKind::CertificateRefused,
                                              static_cast<std::uint8_t>(core::TabCertificateProblem::Untrusted)};
    }
  }
  // The view is built anew from the state on each call, so a test can ask before and after a
  // change.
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
  // Each case breaks one condition only: the first is https but revoked, the second has a problem
  // that could be passed but is plain http.
  static constexpr Case kCases[] = {{"https://self.test/", core::TabCertificateProblem::Revoked},
                                    {"http://self.test/", core::TabCertificateProblem::Untrusted}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.url);
    tab(1).failure->url = *url::parse(c.url);
    tab(1).failure->detail = static_cast<std::uint8_t>(c.problem);
    EXPECT_EQ(continue_past_certificate(state, model, item_id(1)), answers::kInvalidInput);
  }
  // A refusal must come before the engine is asked and before anything is remembered.
  EXPECT_TRUE(engine->certificate_exceptions.empty());
  EXPECT_TRUE(state.certificate_exceptions.empty());
  // Tab 3 has no failure, so there is nothing to continue past.
  EXPECT_EQ(continue_past_certificate(state, model, item_id(3)),
            (OperationAnswer{OperationOutcome::NoOp, OperationReason::StateUnchanged}));
}

TEST_F(Certificates, AfterContinuingEveryTabOfTheProfileOnThatSiteShowsTheException) {
  // A byte other than 0 stands for the engine turning the exception down; the tab must then not
  // show one.
  engine->certificate_byte = 1;
  EXPECT_EQ(continue_past_certificate(state, model, item_id(1)),
            (OperationAnswer{OperationOutcome::Rejected, OperationReason::NativeDispatchRejected}));
  EXPECT_FALSE(shows_exception(1));
  engine->certificate_byte = 0;
  EXPECT_EQ(continue_past_certificate(state, model, item_id(1)), OperationAnswer{});
  ASSERT_EQ(engine->certificate_exceptions.size(), 2U);
  EXPECT_EQ(engine->certificate_exceptions.back().second, "https://self.test:8443/a");
  // Accepting the certificate also starts a load of the page, which is pending until it commits.
  EXPECT_TRUE(core::items_pending_navigation_serial(state.tables.items, item_id(1)).has_value());
  // The page commits; the tab still failing on that site shows the exception too.
  tab(1).url = url::parse("https://self.test:8443/b");
  EXPECT_TRUE(shows_exception(1));
  // Tab 2 was never continued itself. It matches through the address in its failure record, as it
  // has no address of its own.
  EXPECT_TRUE(shows_exception(2));
  EXPECT_FALSE(shows_exception(3));
}

// ---- Block pages ----------------------------------------------------------------------------------------------------

// Tab 1 can go back, tabs 2 and 3 cannot; a block page is set per case.
struct BlockPages : History {
  // The reason stays FilterLists for every kind, so cases that pass another kind differ from a
  // block page in the kind alone.
  void block(std::uint64_t n, std::string_view address, core::TabFailureKind kind = core::TabFailureKind::Blocked,
             bool can_continue = true) {
    tab(n).failure = core::TabFailureRecord{*url::parse(address), kind,
                                            static_cast<std::uint8_t>(core::TabBlockReason::FilterLists), false,
                                            can_continue};
  }
  // Counts for tab 1 alone, so a case on another tab expects 0 whatever the engine was told about
  // that tab.
  std::size_t went_back() const {
    return static_cast<std::size_t>(std::ranges::count(engine->calls, std::pair<std::string, ItemId>{"back", item_id(1)}));
  }
};

TEST_F(BlockPages, LeavingShowsThePageMovedOnToGoesBackOrLeavesABlankNewTab) {
  struct Case {
    const char* what;
    std::uint64_t tab;
    std::optional<std::string> address;  // the tab's own address; none: absent
    std::optional<core::TabFailureKind> kind;  // none: no block page
    OperationAnswer answer;
    std::optional<std::string> address_after;  // none: a blank new tab
    std::size_t backs;
  };
  // What happens depends on the tab's own address against the blocked one. If they differ, the tab
  // shows its own page. If they are the same or the tab has none, it goes back when it can and
  // otherwise becomes a blank new tab.
  const Case cases[] = {
      {"moved on", 3, "https://t3.test/", core::TabFailureKind::Blocked, answers::kApplied, "https://t3.test/", 0},
      // The answer is the history step's: the engine goes back later.
      {"back", 1, "https://ads.test/", core::TabFailureKind::Blocked,
       OperationAnswer{OperationOutcome::Deferred, OperationReason::NativeWorkPending}, "https://ads.test/", 1},
      {"blank", 2, std::nullopt, core::TabFailureKind::Blocked, answers::kApplied, std::nullopt, 0},
      {"same address, no history", 2, "https://ads.test/", core::TabFailureKind::Blocked, answers::kApplied,
       std::nullopt, 0},
      {"a refused certificate", 3, "https://t3.test/", core::TabFailureKind::CertificateRefused, answers::kApplied,
       "https://t3.test/", 0},
      {"no block page", 3, "https://t3.test/", std::nullopt, answers::kUnchanged, "https://t3.test/", 0},
      {"another failure", 3, "https://t3.test/", core::TabFailureKind::Offline, answers::kUnchanged, "https://t3.test/",
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Engine calls and projections pile up in the shared fixture, and the counts below are per
    // case.
    engine->calls.clear();
    sink->tabs.clear();
    tab(c.tab).url = c.address ? url::parse(*c.address) : std::nullopt;
    tab(c.tab).title = "Some page";
    tab(c.tab).failure.reset();
    if (c.kind) block(c.tab, "https://ads.test/", *c.kind);
    EXPECT_EQ(leave_blocked_page(state, model, hooks.cache, item_id(c.tab)), c.answer);
    const core::Tab& left = tab(c.tab);
    // Only the offline failure stays. In the "back" case the record is dropped at once, though the
    // engine goes back later.
    EXPECT_EQ(left.failure.has_value(), c.kind == core::TabFailureKind::Offline);
    EXPECT_EQ(left.url ? std::optional<std::string>(left.url->href()) : std::nullopt, c.address_after);
    EXPECT_EQ(left.title, c.address_after ? "Some page" : core::kNewTabTitle);
    EXPECT_EQ(went_back(), c.backs);
    // The deferred "back" case publishes the tab as well, since its failure has already been
    // cleared.
    EXPECT_EQ(sink->tabs.size(), c.answer == answers::kUnchanged ? 0u : 1u);  // the tab's projection
  }
  EXPECT_EQ(leave_blocked_page(state, model, hooks.cache, item_id(9)), answers::kInvalidScope);
}

TEST_F(BlockPages, OnlyTheBlockedAddressItselfIsLetThroughOnceAndThenLoaded) {
  struct Case {
    const char* what;
    std::string address;
    bool can_continue;
    std::uint8_t engine_byte;
    OperationAnswer answer;
    bool asked;
  };
  // The address must match the blocked one in full, so even a different fragment is turned down.
  // The accepted case comes last because all cases share tab 1 and nothing in the loop clears a
  // pending navigation, which the refused cases expect to be absent.
  const Case cases[] = {
      {"another fragment", "https://ads.test/page#top", true, 0, answers::kInvalidInput, false},
      {"another address", "https://ads.test/other", true, 0, answers::kInvalidInput, false},
      {"no address", "not an address", true, 0, answers::kInvalidInput, false},
      {"may not continue", "https://ads.test/page", false, 0, answers::kInvalidInput, false},
      {"the engine refuses", "https://ads.test/page", true, 1, answers::kEngineRefused, true},
      {"let through", "https://ads.test/page", true, 0, OperationAnswer{}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    engine->blocked_allowances.clear();
    engine->blocked_byte = c.engine_byte;
    block(1, "https://ads.test/page", core::TabFailureKind::Blocked, c.can_continue);
    EXPECT_EQ(continue_past_block(state, model, item_id(1), c.address), c.answer);
    using Allowances = std::vector<std::pair<ItemId, std::string>>;
    // A refusal by the engine still counts as asked; the other refusals must not reach it.
    const Allowances asked = c.asked ? Allowances{{item_id(1), "https://ads.test/page"}} : Allowances{};
    EXPECT_EQ(engine->blocked_allowances, asked);
    // The page is loaded only once the engine has agreed to let it through.
    EXPECT_EQ(core::items_pending_navigation_serial(state.tables.items, item_id(1)).has_value(),
              c.answer == OperationAnswer{});
  }
  // A refused certificate is not a block page to continue past here.
  block(3, "https://ads.test/page", core::TabFailureKind::CertificateRefused);
  // The address matches and can_continue is set, so the kind of failure alone decides this.
  EXPECT_EQ(continue_past_block(state, model, item_id(3), "https://ads.test/page"), answers::kUnchanged);
  EXPECT_EQ(continue_past_block(state, model, item_id(9), "https://ads.test/page"), answers::kInvalidScope);
}

}  // namespace history_navigation_test
}  // namespace nomvel::app
