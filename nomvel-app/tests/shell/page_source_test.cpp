// The page actions on the focused window's page, the page-source round trip with its bounded cache, and the find
// session, against the scripted engine and the stand-in for the other shell areas.

#include "nomvel/app/shell/page_source.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "nomvel/app/actor/requests.hpp"
#include "nomvel/app/ports/engine_event.hpp"
#include "shell_areas_fixture.hpp"

namespace nomvel::app {
namespace page_source_test {

using core::ids::ItemId;
using ipc::OperationOutcome;
using ipc::OperationReason;
using test_support::item_id;
using test_support::kProfileA;

// The answer when something is in front but page actions may not touch it. It differs from
// answers::kNoTarget, which stands for no page in front at all.
constexpr OperationAnswer kOutOfScope{OperationOutcome::NoOp, OperationReason::InvalidScope};

struct PageSource : test_support::ShellAreasFixture {
  PageSource() {
    add_tab(1);
    add_tab(2);
    state.session_save.tracking = true;
  }
  // Asks for the source of the active tab and delivers it.
  std::optional<ItemId> show_source(std::string text) {
    EXPECT_EQ(view_page_source(state, hooks), answers::kNativePending);
    // Read before the delivery, because a delivered source makes the new source page the active
    // item. Comparing the two afterwards shows whether a page was opened.
    const ItemId asked = *window().active_item;
    take_page_source(state, hooks, hooks, asked, std::move(text), 7);
    const ItemId shown = *window().active_item;
    // An unchanged active item means that the delivery opened no page.
    if (shown == asked) return std::nullopt;
    window().active_item = asked;  // back to the page for the next request
    return shown;
  }
  // A source of `bytes` bytes, made once per size.
  static std::string source_of(std::size_t bytes) { return std::string(bytes, 's'); }
};

// Goes through the reasons for which a page action has no page to work on and checks which of the
// two refusals each one gets.
TEST_F(PageSource, PageActionsNeedALivePublicTabInFront) {
  EXPECT_EQ(page_action_target(state, hooks), (std::variant<ItemId, OperationAnswer>(item_id(1))));
  add_tab(3, false);
  add_tab_showing(4, "file:///etc/passwd");
  add_tab(5, true, core::TabContent::internal(core::InternalPage::Settings));
  const struct {
    std::uint64_t active;
    // Tab 4 shows a local file, tab 5 an internal page, and 99 is in no table. They all get the
    // same answer, so a caller cannot tell an unknown item from an unsuitable one.
    OperationAnswer answer;
  } cases[] = {{3, kOutOfScope}, {4, kOutOfScope}, {5, kOutOfScope}, {99, kOutOfScope}};
  for (const auto& c : cases) {
    window().active_item = item_id(c.active);
    EXPECT_EQ(save_page(state, hooks), c.answer) << c.active;
  }
  window().active_item = item_id(1);
  // The tab itself is fine again here; the deletion of its profile alone puts it out of scope.
  hooks.deleting_profiles.insert(kProfileA);
  EXPECT_EQ(save_page(state, hooks), kOutOfScope);
  hooks.deleting_profiles.clear();
  // A tool view covers the page, so there is no target, although the active item is still a usable
  // tab.
  store_tool_view(state, 1, ToolView::History);
  EXPECT_EQ(save_page(state, hooks), answers::kNoTarget);
  // The tool view has to go first, or the next kNoTarget could come from it and not from the
  // missing active item.
  store_tool_view(state, 1, ToolView::None);
  window().active_item.reset();
  EXPECT_EQ(save_page(state, hooks), answers::kNoTarget);
  state.tables.focused_window.reset();
  EXPECT_EQ(autofill_password(state, hooks), answers::kNoTarget);
  // Every refusal above was decided before the engine was asked.
  EXPECT_TRUE(engine->calls.empty());
}

TEST_F(PageSource, SaveAndAutofillFollowTheEngineByte) {
  // The shared table pairs engine bytes with answers, so both actions are held to the same
  // translation of the engine's reply.
  for (const auto& c : test_support::kEngineByteCases) {
    engine->answers["save"] = c.byte;
    engine->answers["autofill"] = c.byte;
    EXPECT_EQ(save_page(state, hooks), c.answer) << int(c.byte);
    EXPECT_EQ(autofill_password(state, hooks), c.answer) << int(c.byte);
  }
  // The engine of this build does not fill passwords.
  state.ports.engine = std::make_shared<EnginePort>();
  EXPECT_EQ(autofill_password(state, hooks),
            (OperationAnswer{OperationOutcome::Rejected, OperationReason::UnsupportedCommand}));
}

TEST_F(PageSource, TheRequestStaysUnlessTheEngineRefusedIt) {
  // Byte 1, a failed admission, means that no source will follow, so the request is dropped. Byte
  // 2 gives a rejection too but leaves the request in place.
  const struct {
    std::uint8_t byte;
    OperationAnswer answer;
    bool request_stays;
  } cases[] = {
      {0, answers::kNativePending, true},
      {1, {OperationOutcome::NativeAdmissionFailed, OperationReason::NativeDispatchRejected}, false},
      {2, {OperationOutcome::Rejected, OperationReason::UnsupportedCommand}, true},
  };
  for (const auto& c : cases) {
    // Clears the request of the case before, so that the last check sees only what this call left.
    state.page_source.request.reset();
    engine->answers["source"] = c.byte;
    EXPECT_EQ(view_page_source(state, hooks), c.answer) << int(c.byte);
    EXPECT_EQ(state.page_source.request.has_value(), c.request_stays) << int(c.byte);
  }
}

TEST_F(PageSource, ADeliveredSourceOpensAPageSourcePageTheFrontEndReadsBack) {
  // The query and fragment are there to tell two uses apart: the title below drops both, while the
  // stored record keeps the full address.
  tab(1).url = url::parse("https://host.example/a/b?q=1#top");
  ASSERT_EQ(view_page_source(state, hooks), answers::kNativePending);
  // The page replaces a tool view opened in the meantime, and what it had parked.
  store_tool_view(state, 1, ToolView::Downloads);
  state.tool_views.parked_command = ParkedTabCommand{};
  // A delivery for another tab is ignored and leaves the request.
  take_page_source(state, hooks, hooks, item_id(2), "other", 0);
  EXPECT_EQ(state.page_source.request, item_id(1));
  take_page_source(state, hooks, hooks, item_id(1), "<html>", 7);

  const ItemId page = *window().active_item;
  ASSERT_NE(page, item_id(1));
  const core::Tab* shown = core::items_tab(state.tables.items, page);
  ASSERT_NE(shown, nullptr);
  EXPECT_EQ(shown->content.internal_page(), core::InternalPage::Source);
  EXPECT_EQ(shown->title, "view-source:host.example/a/b");
  EXPECT_FALSE(state.page_source.request);
  EXPECT_FALSE(state.tool_views.parked_command);
  EXPECT_EQ(state.tool_views.value, ToolView::None);
  // Opening the page and closing the tool view go out together in a single commit.
  EXPECT_EQ(hooks.commits, 1);

  const SharedPageSource record = read_page_source(state, hooks, page);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->url, "https://host.example/a/b?q=1#top");
  EXPECT_EQ(record->source, "<html>");
  EXPECT_EQ(record->flag, 7);
  // The record is filed under the source page's own id, so asking with the tab it was taken from
  // finds nothing.
  EXPECT_EQ(read_page_source(state, hooks, item_id(1)), nullptr);
  forget_page_source(state, page);
  EXPECT_EQ(read_page_source(state, hooks, page), nullptr);
}

TEST_F(PageSource, TheFrontEndsReadIsAnsweredThroughItsReplyObject) {
  const std::optional<ItemId> page = show_source("<html>");
  ASSERT_TRUE(page);
  // The read of `item`: what its reply object received, or none when the message was not taken as a read.
  const auto read = [&](ItemId item) -> std::optional<PageSourceReply> {
    auto [sender, receiver] = base::make_reply<PageSourceReply>(clock);
    ShellMessage message(kPageSourceKind);
    // The item id travels as two words, the high half first and the low half 8 further on. The
    // reader must use the same order.
    message.set_word(kPageSourceItemAt, item.value().hi).set_word(kPageSourceItemAt + 8, item.value().lo);
    message.attach(kPageSourceReplyAt, ShellReply<PageSourceReply>{std::move(sender)});
    if (!answer_page_source_request(state, hooks, message)) return std::nullopt;
    // The reply is expected without waiting, since the handler answers before it returns.
    auto answered = receiver.try_recv();
    EXPECT_TRUE(answered);
    return answered ? std::optional(*answered) : std::nullopt;
  };
  const auto shown = read(*page);
  ASSERT_TRUE(shown && *shown);
  EXPECT_EQ((*shown)->source, "<html>");
  EXPECT_EQ((*shown)->flag, 7);
  EXPECT_EQ(*shown, read_page_source(state, hooks, *page));  // the shared record itself
  const auto plain_tab = read(item_id(1));
  ASSERT_TRUE(plain_tab);
  // A tab without a source still gets a reply, a null one, so the asking side is not left waiting.
  EXPECT_EQ(*plain_tab, nullptr);

  // Without a reply object the message is not a read.
  ShellMessage action(kPageSourceKind);
  EXPECT_FALSE(answer_page_source_request(state, hooks, action));
}

TEST_F(PageSource, ASourceForAPageThatChangedIsDropped) {
  ASSERT_EQ(view_page_source(state, hooks), answers::kNativePending);
  // The tab moves to a local file between the request and the delivery. The page is therefore
  // checked again on delivery, and the request is used up even though nothing opens.
  tab(1).url = url::parse("file:///home/x");
  take_page_source(state, hooks, hooks, item_id(1), "<html>", 0);
  EXPECT_EQ(window().active_item, item_id(1));
  EXPECT_EQ(state.tables.items.size(), 2u);
  EXPECT_TRUE(state.page_source.sources.empty());
  EXPECT_FALSE(state.page_source.request);
}

// After a refused commit the active item, the number of items, the cache with its byte count and
// the replaced tool view must all be as they were before the delivery.
TEST_F(PageSource, ARefusedCommitUndoesThePage) {
  store_tool_view(state, 1, ToolView::History);
  ASSERT_EQ(view_page_source(state, hooks), answers::kNoTarget);
  store_tool_view(state, 1, ToolView::None);
  ASSERT_EQ(view_page_source(state, hooks), answers::kNativePending);
  // Opened only after the request was accepted, because a tool view already in front would have
  // refused it, as the History view did above.
  store_tool_view(state, 1, ToolView::Downloads);  // the tool view that the page replaces
  hooks.commit_flags = kNativeRefused;
  take_page_source(state, hooks, hooks, item_id(1), "<html>", 0);
  EXPECT_EQ(window().active_item, item_id(1));
  EXPECT_EQ(state.tables.items.size(), 2u);
  EXPECT_TRUE(state.page_source.sources.empty());
  EXPECT_EQ(state.page_source.source_bytes, 0u);
  EXPECT_EQ(state.tool_views.value, ToolView::Downloads);
  EXPECT_FALSE(hooks.ui_commands.empty());
}

TEST_F(PageSource, TheCacheKeepsTheLast24Sources) {
  std::vector<ItemId> pages;
  // 25 sources are one more than the cache holds, so just the oldest, "source 0", has to go and
  // "source 1" is the first still there.
  for (int n = 0; n < 25; ++n) {
    const auto page = show_source("source " + std::to_string(n));
    ASSERT_TRUE(page);
    pages.push_back(*page);
  }
  ASSERT_EQ(state.page_source.sources.size(), kMaxPageSources);
  EXPECT_EQ(read_page_source(state, hooks, pages.front()), nullptr);
  EXPECT_EQ(read_page_source(state, hooks, pages[1])->source, "source 1");
  EXPECT_EQ(read_page_source(state, hooks, pages.back())->source, "source 24");
}

TEST_F(PageSource, AnOversizedSourceStaysAloneUntilTheNextOne) {
  const auto small = show_source("small");
  // 60u << 20 is 62,914,560 bytes, too much to share the cache. Inserting it pushes out the small
  // source, but the large one is kept, so the page just opened can still be read.
  const auto large = show_source(source_of(60u << 20));
  ASSERT_TRUE(small && large);
  EXPECT_EQ(read_page_source(state, hooks, *small), nullptr);
  ASSERT_NE(read_page_source(state, hooks, *large), nullptr);
  EXPECT_EQ(state.page_source.source_bytes, 60u << 20);
  const auto next = show_source("next");
  ASSERT_TRUE(next);
  EXPECT_EQ(read_page_source(state, hooks, *large), nullptr);
  EXPECT_EQ(state.page_source.sources.size(), 1u);
  // The count is back to the 4 bytes of "next", which shows that removing an entry also takes its
  // size off the total.
  EXPECT_EQ(state.page_source.source_bytes, 4u);
  // A closed page source leaves the cache at the next insertion.
  static_cast<void>(core::items_remove_many(state.tables.items, std::vector{*next}));
  ASSERT_TRUE(show_source("after"));
  EXPECT_EQ(state.page_source.sources.size(), 1u);
}

TEST(PageSourceTitle, KeepsHostAndPathUpTo80Characters) {
  // The limit of 80 covers host and path without the "view-source:" in front. "h.example/" takes
  // 10 of them, which leaves room for 70 of the 100 letters.
  const std::string long_path = "https://h.example/" + std::string(100, 'p') + "?q";
  const struct {
    std::string url;
    std::string title;
  } cases[] = {
      {"https://host.example/path/x?q=1#frag", "view-source:host.example/path/x"},
      {"https://a.example/p#x?y", "view-source:a.example/p"},
      {"http://a.example:8080/", "view-source:a.example:8080/"},
      {"about:blank", "view-source:about:blank"},
      {long_path, "view-source:h.example/" + std::string(80 - 10, 'p')},
  };
  // The cases also cover a "?" inside the fragment, which must go along with the fragment, a port,
  // which stays, and an address without a host, which is kept whole.
  for (const auto& c : cases) EXPECT_EQ(page_source_title(c.url), c.title) << c.url;
}

TEST_F(PageSource, AFindRunsOnThePageInFront) {
  find_in_page(state, hooks, "word", true);
  EXPECT_EQ(find_session_target(state), item_id(1));
  ASSERT_EQ(engine->finds.size(), 1u);
  EXPECT_EQ(engine->finds[0].query, "word");

  // The engine's result for the session's page becomes the find event; others are dropped.
  const auto result = [](std::uint64_t n, std::uint32_t active) {
    ViewReport report;
    report.view = item_id(n);
    report.view_generation = 1;
    report.text = "word";
    report.amount = 5;
    // The engine counts matches from 0 and the find event from 1, so 0 becomes 1. The largest
    // 32-bit value stands for no active match and becomes none.
    report.number = active;
    return EngineEvent::of<EngineEventKind::FindResult>(std::move(report));
  };
  take_find_result(state, result(1, 0));
  take_find_result(state, result(2, 0));
  take_find_result(state, result(1, std::numeric_limits<std::uint32_t>::max()));
  // Three results went in and two came out: the one for tab 2 is dropped because the session
  // belongs to tab 1.
  ASSERT_EQ(sink->finds.size(), 2u);
  EXPECT_EQ(sink->finds[0], (ipc::FindResultView{"word", 5, 1u}));
  EXPECT_EQ(sink->finds[1], (ipc::FindResultView{"word", 5, std::nullopt}));

  // A query for another page stops the old session first.
  window().active_item = item_id(2);
  find_in_page(state, hooks, "word", false);
  // The second query adds two calls, one without a query that stops the session on tab 1 and then
  // the new find on tab 2.
  ASSERT_EQ(engine->finds.size(), 3u);
  EXPECT_EQ(engine->finds[1].item, item_id(1));
  EXPECT_FALSE(engine->finds[1].query);
  EXPECT_EQ(engine->finds[2].item, item_id(2));
  EXPECT_FALSE(engine->finds[2].forward);
  EXPECT_EQ(find_session_target(state), item_id(2));

  // No query ends it.
  find_in_page(state, hooks, std::nullopt, true);
  EXPECT_FALSE(find_session_target(state));
  // Ending the session costs one more call, the stop sent to the page that held it.
  EXPECT_EQ(engine->finds.size(), 4u);
}

TEST_F(PageSource, AFindWithoutATargetOrAdmissionAnswersZeroResults) {
  store_tool_view(state, 1, ToolView::History);
  find_in_page(state, hooks, "word", true);
  EXPECT_TRUE(engine->finds.empty());
  EXPECT_FALSE(find_session_target(state));
  // The engine was never asked, but the query still gets an event with 0 results, so whoever sent
  // it is not left without an answer.
  ASSERT_EQ(sink->finds.size(), 1u);
  EXPECT_EQ(sink->finds[0], (ipc::FindResultView{"word", 0, std::nullopt}));

  // Over the Work view the find works on the Work pane's page.
  store_tool_view(state, 1, ToolView::Work);
  hooks.work_pane_shown = item_id(2);
  find_in_page(state, hooks, "pane", true);
  EXPECT_EQ(find_session_target(state), item_id(2));

  store_tool_view(state, 1, ToolView::None);
  // The engine now turns the find down. The session that ran on tab 2 must not survive this, and
  // the new query gets the same zero result as one without a target.
  engine->find_byte = kEngineNotAdmitted;
  find_in_page(state, hooks, "again", true);
  EXPECT_FALSE(find_session_target(state));
  EXPECT_EQ(sink->finds.back(), (ipc::FindResultView{"again", 0, std::nullopt}));
}

}  // namespace page_source_test
}  // namespace nomvel::app
