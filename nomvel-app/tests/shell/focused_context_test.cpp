// Focused-context leases through the program's dispatch: the shell works out the focused profile and page from its
// own state before and after every message, hands out leases for them (message 3) and revokes them as the focus
// moves, while a holder on another thread watches the held mark.

#include "nomvel/app/shell/focused_context.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

#include "nomvel/app/actor/message.hpp"
#include "nomvel/app/shell/chrome_command_messages.hpp"
#include "nomvel/app/shell/dispatch_state.hpp"
#include "nomvel/app/shell/tool_views.hpp"
#include "nomvel/base/one_shot.hpp"
#include "program_shell_rig.hpp"

namespace nomvel::app {
namespace {
namespace focused_context_test {

using core::ids::ItemId;
using core::ids::ProfileId;
using test_support::item_id;
using test_support::kProfileA;
using test_support::kProfileB;
using test_support::kSpaceB;

// Stands in for the listener the shell reports to, counting calls so that a test can tell one
// notice from two. The counters are atomic, so they can be read while another thread adds to them.
struct CountingObserver : WorkResourceObserver {
  void focus_released() override { ++released; }
  void shell_stopped() override { ++stopped; }
  std::atomic<int> released{0};
  std::atomic<int> stopped{0};
};

// Window 1 of profile A shows tab 1 of its Today tabs 1, 2 and 3 (live, with addresses); window 2 shows space B of
// the named profile B. The listener is installed by message 4.
struct Shell : test_support::ProgramShellRig {
  // Profile B and window 2 are written straight into the state tables; the listener alone goes in
  // by message. Both the record key and the window order use 2, the number in_window later
  // addresses.
  Shell() {
    add_tab(1);
    add_tab(2);
    add_tab(3);
    EXPECT_TRUE(core::profiles_insert(state.tables.profiles, core::ProfileRecord{kProfileB, "B"}));
    ShellWindowRecord& other = state.tables.windows.records[2];
    other.profile = kProfileB;
    other.active_space = kSpaceB;
    other.number = 2;
    state.tables.windows.order.push_back(2);
    ShellMessage listener(shell_kind::kFocusListener);
    // Converted to the base pointer before it is attached. The fixture keeps its own reference, so
    // the counts stay readable whatever the shell does with this one.
    listener.attach(8, std::shared_ptr<WorkResourceObserver>(observer));
    send(std::move(listener));
  }
  // Message 3 as a requester sends it; none when the shell did not answer or answered the error.
  std::optional<FocusedContextAnswer> ask(ProfileId profile, bool page, std::uint64_t opaque = 7,
                                          std::optional<ItemId> expected = std::nullopt) {
    auto [sender, receiver] = base::make_reply<ShellOutcomeReply>(clock);
    ShellMessage message = focused_context_lease_message(profile, page, opaque, expected);
    message.attach(*shell_reply_at(kFocusedContextLeaseKind), std::move(sender));
    send(std::move(message));
    // Polled, not waited for: the answer has to be there by the time send returns, otherwise the
    // request counts as unanswered.
    auto reply = receiver.try_recv();
    if (!reply) return std::nullopt;
    return focused_context_answer_of(*reply);
  }
  // Folds no answer, an error and a refusal into one null lease. A test that needs the reason goes
  // through ask and refusal_of instead.
  LeaseRef lease(ProfileId profile, bool page, std::optional<ItemId> expected = std::nullopt) {
    const auto answer = ask(profile, page, 7, expected);
    const auto* grant = answer ? std::get_if<FocusedContextGrant>(&*answer) : nullptr;
    return grant != nullptr ? grant->lease : nullptr;
  }
  // Any message: the shell follows the focus before and after it.
  void touch() { send(ShellMessage(shell_kind::kChromeShown)); }
  // Wraps the message with the window it is meant for. An otherwise neutral message sent this way
  // to window 2 is enough to move the focus to profile B.
  void in_window(std::uint64_t window, ShellMessage inner) {
    ShellMessage envelope(kShellEnvelope);
    envelope.set_word(8, window);
    envelope.attach(16, std::move(inner));
    send(std::move(envelope));
  }

  // Initialised before the constructor body runs, which is what lets the constructor attach it.
  std::shared_ptr<CountingObserver> observer = std::make_shared<CountingObserver>();
};

// Gives none for a grant as well as for a missing answer, so comparing the result with a reason
// fails in both cases.
std::optional<std::uint8_t> refusal_of(const std::optional<FocusedContextAnswer>& answer) {
  if (!answer) return std::nullopt;
  const auto* refusal = std::get_if<FocusedContextRefusal>(&*answer);
  return refusal ? std::optional(refusal->reason) : std::nullopt;
}

TEST(FocusedContext, AHolderOnAnotherThreadSeesEachLeaseRevokedWhenItsFocusMoves) {
  Shell shell;
  const LeaseRef profile = shell.lease(kProfileA, false);
  const LeaseRef page = shell.lease(kProfileA, true, item_id(1));
  // Checked before the thread starts, because the holder dereferences both leases.
  ASSERT_TRUE(profile && page);

  std::promise<std::uint8_t> profile_when_page_went;
  auto seen = profile_when_page_went.get_future();
  std::thread holder([profile, page, report = std::move(profile_when_page_went)]() mutable {
    // Blocks while the mark reads 1 and returns once the shell has lowered it to 0.
    page->held.wait(1);
    // Samples the profile mark between the two revocations. The main thread moves the window focus
    // only after it has received this value, so a 1 here proves that the page lease went alone.
    report.set_value(profile->held.load());
    profile->held.wait(1);
  });

  // The focused tab commits another address: only the page lease goes, and nobody is told.
  shell.tab(1).url = url::parse("https://t1.test/next");
  // The address was changed directly in the state, so the shell can notice it only when it next
  // handles a message.
  shell.touch();
  EXPECT_EQ(seen.get(), 1);
  EXPECT_EQ(shell.observer->released.load(), 0);

  // The window of another profile takes the focus: both leases go (the new page's too) and the listener hears it
  // once.
  const LeaseRef next_page = shell.lease(kProfileA, true, item_id(1));
  ASSERT_TRUE(next_page);
  // Leasing the page again gives a new mark; the revoked one is not raised again, so a holder
  // cannot mistake the new lease for its own.
  EXPECT_NE(next_page, page);
  shell.in_window(2, ShellMessage(shell_kind::kChromeShown));
  // Returns only after the profile mark has dropped; if that lease were not revoked, the test
  // would hang here.
  holder.join();
  EXPECT_EQ(profile->held.load(), 0);
  EXPECT_EQ(next_page->held.load(), 0);
  EXPECT_EQ(shell.observer->released.load(), 1);
  // Both leases are already gone, so another message must not notify the listener a second time.
  shell.touch();
  EXPECT_EQ(shell.observer->released.load(), 1);
}

TEST(FocusedContext, LeasesAreRefusedForWhatIsNotInFocus) {
  struct Case {
    const char* name;
    void (*prepare)(Shell&);
    ProfileId profile;
    bool page;
    std::optional<ItemId> expected;
    std::uint8_t reason;
  };
  // The rows depart from requests that would be granted. Window 1 shows tab 1, for example, so
  // asking for item 2 is a page mismatch, while item 1 gets a lease in the next test.
  const Case cases[] = {
      {"no window", [](Shell& s) { s.state.tables.focused_window.reset(); }, kProfileA, false, std::nullopt,
       kLeaseNoFocusedProfile},
      {"another profile", [](Shell&) {}, kProfileB, false, std::nullopt, kLeaseNoFocusedProfile},
      {"the window's private profile",
       [](Shell& s) {
         // Removed and inserted again under the same id, so the window still names the profile and
         // only its kind has changed.
         ASSERT_TRUE(core::profiles_remove(s.state.tables.profiles, kProfileA).has_value());
         ASSERT_TRUE(core::profiles_insert(s.state.tables.profiles,
                                           core::ProfileRecord{kProfileA, "A", core::ProfileKind::Incognito}));
       },
       kProfileA, false, std::nullopt, kLeaseProfileNotLeasable},
      {"an unknown profile", [](Shell& s) { ASSERT_TRUE(core::profiles_remove(s.state.tables.profiles, kProfileA).has_value()); },
       kProfileA, false, std::nullopt, kLeaseProfileNotLeasable},
      {"another page", [](Shell&) {}, kProfileA, true, item_id(2), kLeasePageMismatch},
      {"no page named", [](Shell&) {}, kProfileA, true, std::nullopt, kLeasePageMismatch},
      {"a tab without a view", [](Shell& s) { s.tab(1).view_open = false; }, kProfileA, true, item_id(1),
       kLeasePageMismatch},
      {"under a tool view", [](Shell& s) { store_tool_view(s.state, 1, ToolView::History); }, kProfileA, true,
       item_id(1), kLeasePageMismatch},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh shell for each row, since prepare alters the state.
    Shell shell;
    c.prepare(shell);
    EXPECT_EQ(refusal_of(shell.ask(c.profile, c.page, 7, c.expected)), c.reason);
    // A refused request must leave no page lease behind in the focus state.
    EXPECT_FALSE(shell.state.focus.page_lease);
  }
}

TEST(FocusedContext, TheSamePageGetsTheSameLeaseUntilItIsRevoked) {
  Shell shell;
  const auto answer = shell.ask(kProfileA, true, 0xfeedbeef, item_id(1));
  ASSERT_TRUE(answer);
  const auto* grant = std::get_if<FocusedContextGrant>(&*answer);
  ASSERT_NE(grant, nullptr);
  EXPECT_TRUE(grant->page);
  EXPECT_EQ(grant->opaque, 0xfeedbeefu);
  EXPECT_EQ(grant->page_item, item_id(1));
  EXPECT_EQ(grant->profile, kProfileA);
  // This request carries the opaque value 7, not 0xfeedbeef, and still gets the same lease: the
  // value is echoed to the requester and plays no part in which lease is shared.
  EXPECT_EQ(shell.lease(kProfileA, true, item_id(1)), grant->lease);

  // Revoked, it is replaced by a new held one.
  release_page_lease(shell.state.focus);
  // The focus has not moved; only the lease was released, so the same request now gets a new mark.
  const LeaseRef renewed = shell.lease(kProfileA, true, item_id(1));
  ASSERT_TRUE(renewed);
  EXPECT_NE(renewed, grant->lease);
  // The old mark stays at 0 although its page is leased again.
  EXPECT_EQ(grant->lease->held.load(), 0);
  EXPECT_EQ(renewed->held.load(), 1);

  const LeaseRef profile = shell.lease(kProfileA, false);
  ASSERT_TRUE(profile);
  // Profile leases are shared between requests in the same way, but separately from the page
  // lease.
  EXPECT_EQ(shell.lease(kProfileA, false), profile);
  EXPECT_NE(profile, renewed);
}

TEST(FocusedContext, ShowingTheWorkPaneWithTheFocusedTabRevokesOnlyThePageLease) {
  Shell shell;
  const LeaseRef profile = shell.lease(kProfileA, false);
  const LeaseRef page = shell.lease(kProfileA, true, item_id(1));
  ASSERT_TRUE(profile && page);
  store_tool_view(shell.state, 1, ToolView::Work);
  // The tool view was stored without a message, so handling this one is what lets the shell see
  // that the tab is no longer the focused page.
  ASSERT_TRUE(shell.operate(show_work_pane_tab_message(item_id(1), {0, 0, 600, 400})));
  EXPECT_EQ(page->held.load(), 0);
  // The window and its profile keep the focus, so the profile lease survives.
  EXPECT_EQ(profile->held.load(), 1);
  EXPECT_EQ(refusal_of(shell.ask(kProfileA, true, 7, item_id(1))), kLeasePageMismatch);
}

TEST(FocusedContext, AGrantTravelsWithItsLeaseAndAMalformedReplyReadsAsNone) {
  const LeaseRef lease = std::make_shared<LeaseMark>();
  // The eight bytes of the opaque value all differ, so a truncated or reordered copy would not
  // compare equal.
  const FocusedContextGrant grant{true, 0x0102030405060708, item_id(4), kProfileB, lease};
  const auto back = focused_context_answer_of(focused_context_reply(grant));
  ASSERT_TRUE(back);
  const auto* read = std::get_if<FocusedContextGrant>(&*back);
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(read->opaque, grant.opaque);
  EXPECT_EQ(read->page_item, grant.page_item);
  EXPECT_EQ(read->profile, grant.profile);
  EXPECT_EQ(read->lease, lease);
  EXPECT_EQ(refusal_of(focused_context_answer_of(focused_context_reply(FocusedContextRefusal{2}))), 2);

  ShellOutcomeReply without_lease = focused_context_reply(grant);
  // The lease travels in a field of its own. Without it the reply must read as none, not as a
  // grant holding a null lease.
  without_lease.lease.reset();
  EXPECT_FALSE(focused_context_answer_of(without_lease));
  EXPECT_FALSE(focused_context_answer_of(ShellOutcomeReply{ShellOutcomeReply::kError, {}}));
}

}  // namespace focused_context_test
}  // namespace
}  // namespace nomvel::app
