/*
 * Drives the page assist host through its public operations and checks its conversations in memory
 * as well as the calls it makes on its ports. HostTest builds a new host over RecordingPorts for
 * each test; shown opens a conversation in a space, ask adds a question with an empty reply, and
 * add_block appends the blocks that decisions and marks refer to. In a new conversation the first
 * reply has number 2 and sits at messages[1]. Confirms and acting tabs are accepted only once
 * start_running_reply has registered the reply. The last test calls back into the host from its
 * ports on eight threads.
 */
#include "nomvel/page_assist/host/host.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "nomvel/json/json.hpp"
#include "nomvel/page_assist/reply/handle.hpp"
#include "nomvel/page_assist/reply/tool_catalogue.hpp"
#include "nomvel/page_assist/testing/recording_ports.hpp"

namespace page_assist_host_test {
namespace {

using namespace nomvel::page_assist;
namespace pa = nomvel::ipc::page_assist;
using nomvel::page_assist::testing::RecordingPorts;

constexpr const char* kProfile = "p1";

bool called(const RecordingPorts& ports, std::string_view line) {
  // Kept in one local so that find and end refer to the same list. Lines are compared whole, so
  // the arguments and their order are checked too.
  const auto calls = ports.calls();
  return std::ranges::find(calls, line) != calls.end();
}

class HostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_ = std::make_shared<RecordingPorts>();
    // s1 and s2 share a profile while s3 belongs to another. A space not listed here, such as
    // "nobody", has no profile, and operations that need one refuse it.
    fake_->space_profiles = {{"s1", kProfile}, {"s2", kProfile}, {"s3", "p2"}};
    host_ = new_page_assist_host(fake_->ports());
  }

  std::string shown(std::string_view space, std::string_view profile = kProfile) {
    // Gives the conversation the space already shows, or makes one if it shows none for this
    // profile. value() throws if the host gives no id, which fails the test at once.
    return host_->ensure_space_conversation(space, profile).value();
  }
  // A question and its empty reply: the reply's number.
  std::uint32_t ask(std::string_view conversation, std::string text = "question") {
    std::uint32_t reply = 0;
    EXPECT_TRUE(host_->with_conversation(conversation, [&](ConversationEntry& entry) {
      // An ASSERT inside the lambda leaves only the lambda. The helper then goes on and returns 0,
      // while the test is already marked as failed.
      ASSERT_TRUE(add_person_message(entry.conversation, std::move(text), std::nullopt, {}).has_value());
      reply = begin_reply(entry.conversation).value().reply;
    }));
    return reply;
  }
  void add_block(std::string_view conversation, std::uint32_t reply, pa::PageAssistBlockV1 block) {
    // A new block must carry the index just past the last one, so the count is read first. That
    // with_conversation call has ended before the event is applied.
    const auto blocks = [&] {
      std::uint16_t n = 0;
      host_->with_conversation(conversation,
                               [&](ConversationEntry& e) { n = reply_block_count(e.conversation, reply); });
      return n;
    }();
    ASSERT_TRUE(host_->apply_conversation_event(conversation, reply, pa::event::Block{blocks, std::move(block)}));
  }
  // Returns a copy that later changes in the host do not touch. An unknown conversation gives an
  // empty record instead of a failure, so indexing messages relies on the conversation being in
  // memory.
  pa::PageAssistConversationV1 record(std::string_view conversation) {
    pa::PageAssistConversationV1 out;
    host_->with_conversation(conversation, [&](ConversationEntry& e) { out = conversation_record(e.conversation); });
    return out;
  }

  std::shared_ptr<RecordingPorts> fake_;
  std::shared_ptr<PageAssistHost> host_;
};

TEST_F(HostTest, IdsCountWithinOneMillisecondAndAShownConversationIsReusedOnlyForItsProfile) {
  const auto first = shown("s1");
  const auto second = shown("s2");
  // The id is made of the fake clock's milliseconds and a counter. The clock stands still here, so
  // the counter alone keeps the two ids apart.
  EXPECT_EQ(first, "c1700000000000-1");
  EXPECT_EQ(second, "c1700000000000-2");
  EXPECT_EQ(shown("s1"), first);
  // The same space asked for by another profile gets a conversation of its own.
  EXPECT_NE(shown("s1", "p2"), first);
}

TEST_F(HostTest, NewKeepsAnEmptyConversationAndDetachesOneWithMessages) {
  // A space that shows no conversation has nothing to replace, so the answer is false.
  EXPECT_FALSE(host_->page_assist_new("s1"));
  const auto id = shown("s1");
  EXPECT_TRUE(host_->page_assist_new("s1"));
  EXPECT_EQ(shown("s1"), id);
  EXPECT_TRUE(fake_->saved().empty());

  // One question is enough to change the outcome: the conversation is stored and leaves the space,
  // and a new one is made only when the space next asks for it.
  ask(id);
  EXPECT_TRUE(host_->page_assist_new("s1"));
  EXPECT_EQ(host_->shown_conversation("s1"), std::nullopt);
  ASSERT_EQ(fake_->saved().size(), 1U);
  EXPECT_EQ(fake_->saved()[0].row.id, id);
  EXPECT_NE(shown("s1"), id);
}

TEST_F(HostTest, OpenTheShownOneLoadsNothingAndABadStoredTextLeavesTheSpace) {
  const auto id = shown("s1");
  // Forgets the calls made while creating the conversation, so the loop below sees only what
  // opening it causes.
  fake_->clear_records();
  EXPECT_TRUE(host_->page_assist_open("s1", id));
  for (const auto& call : fake_->calls()) {
    EXPECT_FALSE(call.starts_with("load_conversation") || call.starts_with("save_conversation")) << call;
  }

  pa::PageAssistConversationV1 other;
  other.id = "c9-9";
  // Three ways to fail: c5-5 is not JSON, c6-6 is readable but names itself c9-9, and c7-7 has no
  // stored text. In each case the space goes on showing its former conversation.
  fake_->stored_texts = {{"c5-5", "{not json"}, {"c6-6", nomvel::json::write(other)}};
  for (const char* wanted : {"c5-5", "c6-6", "c7-7"}) {
    EXPECT_FALSE(host_->page_assist_open("s1", wanted)) << wanted;
    EXPECT_EQ(host_->shown_conversation("s1"), id) << wanted;
  }
  EXPECT_FALSE(host_->page_assist_open("nobody", id));
}

TEST_F(HostTest, OpenRestoresAStoredConversationAndRefusesOneInMemoryForAnotherProfile) {
  pa::PageAssistConversationV1 stored;
  stored.id = "c5-5";
  pa::message::Reply working;
  working.id = 2;
  // Stored in the middle of a reply. After loading, nothing runs that could finish it, so the host
  // must bring it back as Cancelled or it would look busy forever.
  working.state = pa::PageAssistReplyStateV1::Working;
  stored.messages.push_back(pa::message::Person{1, "hi", std::nullopt, {}});
  stored.messages.push_back(working);
  fake_->stored_texts = {{"c5-5", nomvel::json::write(stored)}};
  ASSERT_TRUE(host_->page_assist_open("s1", "c5-5"));
  EXPECT_EQ(host_->shown_conversation("s1"), "c5-5");
  const auto restored = record("c5-5");
  ASSERT_EQ(restored.messages.size(), 2U);
  EXPECT_EQ(std::get<pa::message::Reply>(restored.messages[1]).state, pa::PageAssistReplyStateV1::Cancelled);

  // s3 belongs to p2: the conversation in memory is p1's.
  shown("s3", "p2");
  EXPECT_FALSE(host_->page_assist_open("s3", "c5-5"));
  // The refused open is expected to leave s3 showing nothing, unlike the failed loads in the test
  // before, which keep the space's conversation.
  EXPECT_EQ(host_->shown_conversation("s3"), std::nullopt);
}

TEST_F(HostTest, EvictionDropsTheLeastRecentlyUsedIdleConversationOnly) {
  // 12 conversations, each made in a space of its own; then one runs and all leave their spaces.
  std::vector<std::string> ids;
  for (int i = 0; i < 12; ++i) {
    // Distinct times give a strict order of use, from 100 for ids[0] to 111 for ids[11].
    fake_->monotonic = 100 + i;
    ids.push_back(shown("e" + std::to_string(i)));
  }
  // Marking the conversation as running is enough to protect it; no reply with number 2 was ever
  // begun in it.
  ASSERT_NE(host_->start_running_reply(ids[1], 2), nullptr);
  // Conversations shown in a space are not evicted, so without this step there would be no
  // candidate at all.
  for (int i = 0; i < 12; ++i) host_->detach_space("e" + std::to_string(i));
  // The 13th, shown: of the 11 others than it and the running one, ids[0] was used least recently.
  fake_->monotonic = 500;
  const auto made = shown("e0");
  EXPECT_EQ(host_->conversations_in_memory(), 12U);
  // with_conversation answers false for an id that is not in memory, which makes it a test of
  // presence here.
  EXPECT_FALSE(host_->with_conversation(ids[0], [](ConversationEntry&) {}));
  for (const auto& kept : {ids[1], ids[2], ids[11], made}) {
    EXPECT_TRUE(host_->with_conversation(kept, [](ConversationEntry&) {})) << kept;
  }
}

TEST_F(HostTest, EvictionKeepsEveryShownOrRunningConversation) {
  // All 13 are shown, so none may go: memory rises above the usual 12 rather than losing a
  // conversation in view.
  for (int i = 0; i < 13; ++i) shown("e" + std::to_string(i));
  EXPECT_EQ(host_->conversations_in_memory(), 13U);
}

TEST_F(HostTest, DetachTakesOnlyADecimalPickNumber) {
  host_->add_pick("t1", 7);
  // "-7" and "7a" must not be read as the held pick 7, and "+" has no digits. The last text is
  // 2^64, one more than 64 bits can hold, and must be refused instead of wrapping to 0.
  for (const char* pick : {"-7", "+", "", "7a", "18446744073709551616"}) {
    EXPECT_FALSE(host_->page_assist_detach("t1", pick)) << pick;
  }
  EXPECT_TRUE(host_->page_assist_detach("t1", "+7"));
  EXPECT_TRUE(called(*fake_, "remove_pick_outline t1 7"));
  // The first detach took the pick away, so the same number finds nothing the second time.
  EXPECT_FALSE(host_->page_assist_detach("t1", "7"));
}

TEST_F(HostTest, ATabKeepsItsHighestPicksAndLosesTheOutlinesOfTheRest) {
  // A tab keeps three picks. Adding 7 to 5, 2 and 9 makes four, so 2 goes as the lowest, though it
  // was not the oldest.
  for (const std::uint64_t pick : {5, 2, 9, 7}) host_->add_pick("t1", pick);
  host_->add_pick("t2", 1);
  EXPECT_TRUE(called(*fake_, "remove_pick_outline t1 2"));
  host_->add_pick("t1", 1);  // lower than every kept pick: dropped at once
  EXPECT_TRUE(called(*fake_, "remove_pick_outline t1 1"));
  for (const char* kept : {"5", "7", "9"}) EXPECT_TRUE(host_->page_assist_detach("t1", kept)) << kept;
  for (const char* gone : {"2", "1"}) EXPECT_FALSE(host_->page_assist_detach("t1", gone)) << gone;
  EXPECT_TRUE(host_->page_assist_detach("t2", "1"));
}

TEST_F(HostTest, APageChangeAndResetTakeThePicksOutlinesAlong) {
  host_->add_pick("t1", 4);
  host_->add_pick("t1", 6);
  host_->add_pick("t2", 3);
  // Each pick's outline is drawn on the page, so dropping picks without the port calls would leave
  // the outlines behind. Only t1 is affected.
  host_->drop_tab_picks("t1");
  EXPECT_TRUE(called(*fake_, "remove_pick_outline t1 4"));
  EXPECT_TRUE(called(*fake_, "remove_pick_outline t1 6"));
  EXPECT_FALSE(host_->holds_pick("t1", 6));
  EXPECT_TRUE(host_->holds_pick("t2", 3));
  host_->reset_page_assist();
  EXPECT_TRUE(called(*fake_, "remove_pick_outline t2 3"));
  EXPECT_FALSE(host_->page_assist_detach("t2", std::uint64_t{3}));
}

TEST_F(HostTest, OnlyTheRunningReplyActingOnATabLearnsThePersonUsedIt) {
  const auto id = shown("s1");
  const auto reply = ask(id);
  auto flags = std::make_shared<ReplyActFlags>();
  // Flags are accepted only for the reply registered as running: first there is none, and further
  // down the number is one too high.
  EXPECT_FALSE(host_->set_acting_tab(id, reply, "t1", flags));  // not running yet
  ASSERT_NE(host_->start_running_reply(id, reply), nullptr);
  EXPECT_FALSE(host_->set_acting_tab(id, reply + 1, "t1", flags));
  ASSERT_TRUE(host_->set_acting_tab(id, reply, "t1", flags));
  host_->note_tab_used("t1");  // between steps: not acting
  EXPECT_FALSE(flags->took_over.load());
  // The test plays the reply's part and sets acting; the host only reads it and writes took_over
  // when the person uses the tab.
  flags->acting.store(true);
  host_->note_tab_used("t2");
  EXPECT_FALSE(flags->took_over.load());
  host_->note_tab_used("t1");
  EXPECT_TRUE(flags->took_over.load());

  flags->took_over.store(false);
  // No tab and null flags end the acting, so later use of t1 must leave the old flags untouched.
  ASSERT_TRUE(host_->set_acting_tab(id, reply, std::nullopt, nullptr));
  host_->note_tab_used("t1");
  EXPECT_FALSE(flags->took_over.load());
}

TEST_F(HostTest, DecliningARestoredCardOrProposalSettlesItWithNothingHeld) {
  pa::PageAssistConversationV1 stored;
  stored.id = "c5-5";
  stored.messages.push_back(pa::message::Person{1, "hi", std::nullopt, {}});
  pa::message::Reply reply;
  reply.id = 2;
  reply.state = pa::PageAssistReplyStateV1::Done;
  // Block 0 is an offered hand-off, block 1 a proposed style and block 2 plain text. They come
  // from storage, so the host holds nothing for them and must settle them from their recorded
  // state alone.
  reply.blocks.emplace_back(pa::block::Handoff{{"Book", "Compare", {}, pa::handoff_state::Offered{}}});
  reply.blocks.emplace_back(pa::block::Style{{"s-1", "darker", "a.example", 3, pa::PageStyleStateV1::Proposed}});
  reply.blocks.emplace_back(pa::block::Text{"done", {}});
  stored.messages.push_back(reply);
  fake_->stored_texts = {{"c5-5", nomvel::json::write(stored)}};
  ASSERT_TRUE(host_->page_assist_open("s1", "c5-5"));
  // Nothing was held for the style: approving has nothing to apply.
  EXPECT_FALSE(host_->page_assist_decide("c5-5", 2, 1, pa::PageAssistDecisionV1::Approve));
  // A text block has no state to decide, so even a decline is refused.
  EXPECT_FALSE(host_->page_assist_decide("c5-5", 2, 2, pa::PageAssistDecisionV1::Decline));
  EXPECT_TRUE(host_->page_assist_decide("c5-5", 2, 0, pa::PageAssistDecisionV1::Decline));
  EXPECT_TRUE(host_->page_assist_decide("c5-5", 2, 1, pa::PageAssistDecisionV1::Decline));
  // Taken by value, since record returns a temporary and a reference into its messages would
  // dangle.
  const auto blocks = std::get<pa::message::Reply>(record("c5-5").messages[1]).blocks;
  EXPECT_TRUE(
      std::holds_alternative<pa::handoff_state::Dismissed>(std::get<pa::block::Handoff>(blocks[0]).handoff.state));
  EXPECT_EQ(std::get<pa::block::Style>(blocks[1]).style.state, pa::PageStyleStateV1::Declined);
  EXPECT_EQ(std::get<pa::block::Style>(blocks[1]).style.id, std::nullopt);
  // Each of the two accepted declines stores the conversation; the refused decisions store
  // nothing.
  EXPECT_EQ(fake_->saved().size(), 2U);
  // The hand-off is already Dismissed, so there is no offer left to decline.
  EXPECT_FALSE(host_->page_assist_decide("c5-5", 2, 0, pa::PageAssistDecisionV1::Decline));
}

TEST_F(HostTest, AStyleBeingSettledTakesNoSecondDecision) {
  // Declared before the settler, which captures it by reference and calls back into it. It is
  // assigned by the time an approval runs the settler, and capturing no shared pointer avoids a
  // cycle that would keep the host alive.
  std::shared_ptr<PageAssistHost> host;
  std::vector<bool> second;
  host = new_page_assist_host(
      fake_->ports(), [&](const std::string&, const PendingStyleProposal&, const pa::PageStyleProposalV1& shown, auto) {
        // The person declines while the approval is being stored.
        second.push_back(
            host->page_assist_decide(host->shown_conversation("s1").value(), 2, 0, pa::PageAssistDecisionV1::Decline));
        auto applied = shown;
        applied.state = pa::PageStyleStateV1::Applied;
        // The proposal returned here becomes the one the block shows, as the last check confirms.
        return std::optional(applied);
      });
  const auto id = *host->ensure_space_conversation("s1", kProfile);
  host->with_conversation(id, [&](ConversationEntry& e) {
    static_cast<void>(add_person_message(e.conversation, "q", std::nullopt, {}));
    static_cast<void>(begin_reply(e.conversation));
  });
  ASSERT_TRUE(host->apply_conversation_event(
      id, 2, pa::event::Block{0, pa::block::Style{{"s-1", "d", "a.example", 1, pa::PageStyleStateV1::Proposed}}}));
  // The block alone only shows the proposal. Approving it also needs this held entry, which
  // carries the CSS to apply.
  ASSERT_TRUE(host->hold_style_proposal(id, 2, 0, PendingStyleProposal{kProfile, "a.example", "d", "a{}", 1}));
  EXPECT_TRUE(host->page_assist_decide(id, 2, 0, pa::PageAssistDecisionV1::Approve));
  EXPECT_EQ(second, std::vector<bool>{false});
  host->with_conversation(id, [&](ConversationEntry& e) {
    const auto& style = std::get<pa::block::Style>(std::get<pa::message::Reply>(e.conversation.messages[1]).blocks[0]);
    EXPECT_EQ(style.style.state, pa::PageStyleStateV1::Applied);
  });
}

TEST_F(HostTest, CiteJumpsOnlyToACiteOfAnUnchangedPage) {
  const auto id = shown("s1");
  const auto reply = ask(id);
  ASSERT_TRUE(host_->with_conversation(id, [&](ConversationEntry& e) {
    CiteEntry cite;
    cite.cite.tab = "t1";
    cite.ref = PageRef{0, 12};
    cite.generation = 4;
    cite.quote = "The harbour opens at nine.";
    // Puts the cite straight into the reply's working state, without a model or a page read.
    e.replies[reply].working.cites.entries.push_back(cite);
  }));
  // Generation 4 equals the cite's, meaning the page has not changed since it was quoted. Raising
  // it to 5 below makes the same cite refuse to jump.
  fake_->tabs = {{"t1", TurnTabFacts{kProfile, "https://a.example/", 4, false}}};
  const struct {
    std::uint8_t n;
    bool jumps;
  } cases[] = {{0, false}, {2, false}, {1, true}};
  // Cite numbers start at 1: with one entry, 1 finds it, while 0 and 2 are out of range and must
  // not reach the list.
  for (const auto& c : cases) EXPECT_EQ(host_->page_assist_cite(id, reply, c.n), c.jumps) << int(c.n);
  EXPECT_TRUE(called(*fake_, "jump_to_cite t1 4 12 The harbour opens at nine."));
  fake_->tabs["t1"].generation = 5;
  EXPECT_FALSE(host_->page_assist_cite(id, reply, 1));
  EXPECT_FALSE(host_->page_assist_cite(id, reply + 2, 1));
}

TEST_F(HostTest, FocusNeedsTheBlocksMarksOnATabThatStillExists) {
  EXPECT_FALSE(host_->page_assist_focus("c1", 2, 0, std::nullopt));
  // Marks are recorded for a conversation, reply and block, so asking for block 1 of the same
  // reply finds none.
  host_->set_tab_marks("t1", TabMark{"c1", 2, 0});
  EXPECT_FALSE(host_->page_assist_focus("c1", 2, 1, std::nullopt));
  EXPECT_FALSE(host_->page_assist_focus("c1", 2, 0, std::nullopt));  // the page port knows no t1
  fake_->tabs = {{"t1", TurnTabFacts{kProfile, std::nullopt, 3, false}}};
  EXPECT_TRUE(host_->page_assist_focus("c1", 2, 0, 4));
  // The 3 is the tab's current generation, looked up through the port when focusing, and the 4 is
  // the optional last argument passed on.
  EXPECT_TRUE(called(*fake_, "focus_marks t1 3 4"));
}

TEST_F(HostTest, CloseEndsEveryPickAndClearsTheShownMarksWhileTheReplyRuns) {
  const auto id = shown("s1");
  const auto reply = ask(id);
  add_block(id, reply, pa::block::Items{"t1", {pa::make_item(1, "A", {}, std::nullopt, true)}});
  host_->set_tab_marks("t1", TabMark{id, reply, 0});
  // Marks of a different conversation, which closing s1 must leave on the page.
  host_->set_tab_marks("t9", TabMark{"other", 2, 0});
  host_->add_pick("t1", 3);
  host_->add_pick("t8", 5);  // picked in another space
  const auto stop = host_->start_running_reply(id, reply);
  // Clears what the setup recorded, so the order checked below starts with the close itself.
  fake_->clear_records();
  host_->page_assist_close("s1");
  const auto calls = fake_->calls();
  // Takes everything from the first end_picking to the end of the list, so the comparison also
  // proves that no other call follows. For each tab, picking ends before its outlines are removed.
  const std::vector<std::string> picks(std::ranges::find(calls, "end_picking t1"), calls.end());
  const std::vector<std::string> expected{"end_picking t1", "remove_pick_outline t1 3", "end_picking t8",
                                          "remove_pick_outline t8 5"};
  EXPECT_EQ(picks, expected);
  EXPECT_TRUE(called(*fake_, "clear_marks t1"));
  EXPECT_FALSE(called(*fake_, "clear_marks t9"));
  EXPECT_FALSE(
      std::get<pa::block::Items>(std::get<pa::message::Reply>(record(id).messages[1]).blocks[0]).items[0].marked);
  // The reason numbers seen in these tests are 0 after page_assist_stop, 1 after a reset and 2
  // after a close. Closing stops the reply, yet the conversation stays with its space.
  EXPECT_EQ(stop->stop_reason(), 2);
  EXPECT_EQ(host_->shown_conversation("s1"), id);
}

TEST_F(HostTest, DeletePassesOnTheStoresAnswer) {
  const auto id = shown("s1");
  EXPECT_TRUE(host_->page_assist_delete("s1", id));
  EXPECT_EQ(host_->shown_conversation("s1"), std::nullopt);
  // The store now refuses, and the host must hand that answer back instead of reporting success.
  fake_->delete_answer = false;
  EXPECT_FALSE(host_->page_assist_delete("s1", "c1-1"));
  EXPECT_FALSE(host_->page_assist_delete("nobody", "c1-1"));
}

TEST_F(HostTest, DecisionsReachWhatWaitsForThem) {
  const auto id = shown("s1");
  const auto reply = ask(id);
  add_block(id, reply, pa::block::Handoff{pa::PageAssistHandoffV1{}});
  ASSERT_TRUE(
      host_->hold_handoff(id, reply, 0, PendingHandoff{"Book", "Book\n\n\n\nFrom the sidebar conversation:\n", {}}));
  EXPECT_TRUE(host_->page_assist_decide(id, reply, 0, pa::PageAssistDecisionV1::Decline));
  // Declining used up the held hand-off, so nothing can start it afterwards.
  EXPECT_EQ(host_->take_pending_handoff(id, reply, 0), std::nullopt);
  const auto decided = record(id);
  const auto& block = std::get<pa::message::Reply>(decided.messages[1]).blocks[0];
  EXPECT_TRUE(std::holds_alternative<pa::handoff_state::Dismissed>(std::get<pa::block::Handoff>(block).handoff.state));
  EXPECT_EQ(fake_->saved().size(), 1U);

  // A confirm waiting for block 1: a decision on block 2 finds it waiting for another, and it stays.
  const auto stop = host_->start_running_reply(id, reply);
  auto ends = nomvel::base::make_reply<pa::PageAssistDecisionV1>();
  ASSERT_TRUE(host_->hold_confirm(id, reply, 1, std::move(ends.sender)));
  EXPECT_FALSE(host_->page_assist_decide(id, reply, 2, pa::PageAssistDecisionV1::Approve));
  EXPECT_TRUE(host_->page_assist_decide(id, reply, 1, pa::PageAssistDecisionV1::Approve));
  EXPECT_EQ(ends.receiver.try_recv(), pa::PageAssistDecisionV1::Approve);
  EXPECT_FALSE(host_->page_assist_decide(id, reply, 1, pa::PageAssistDecisionV1::Approve));

  // A waiter that gave up is not reached.
  {
    auto gone = nomvel::base::make_reply<pa::PageAssistDecisionV1>();
    // Only the sender is moved into the host. The receiver dies with this block, so the decision
    // below finds an entry but cannot deliver it.
    ASSERT_TRUE(host_->hold_confirm(id, reply, 1, std::move(gone.sender)));
  }
  EXPECT_FALSE(host_->page_assist_decide(id, reply, 1, pa::PageAssistDecisionV1::Approve));

  EXPECT_FALSE(host_->page_assist_resume(id, reply));
  auto wake = nomvel::base::make_reply<bool>();
  ASSERT_TRUE(host_->hold_resume(id, reply, std::move(wake.sender)));
  // A resume for another reply number is refused without using up the waiter, which the next call
  // still wakes.
  EXPECT_FALSE(host_->page_assist_resume(id, reply + 1));
  EXPECT_TRUE(host_->page_assist_resume(id, reply));
  EXPECT_EQ(wake.receiver.try_recv(), true);

  EXPECT_TRUE(host_->page_assist_stop("s1"));
  EXPECT_EQ(stop->stop_reason(), 0);
  // The first reason wins: a reply already stopped by the person is not relabelled when its
  // conversation goes away afterwards.
  stop->give_stop_reason(PageAssistStopReason::Gone);
  EXPECT_EQ(stop->stop_reason(), 0);
  EXPECT_TRUE(host_->page_assist_stop("s1"));  // the record stays until the reply ends
  host_->end_running_reply(id, reply);
  EXPECT_FALSE(host_->page_assist_stop("s1"));
}

TEST_F(HostTest, StylesDeclinedWithoutASettlerAndSettledThroughOne) {
  const auto id = shown("s1");
  const auto reply = ask(id);
  pa::PageStyleProposalV1 proposal{"s-1", "darker", "a.example", 3, pa::PageStyleStateV1::Proposed};
  add_block(id, reply, pa::block::Style{proposal});
  ASSERT_TRUE(host_->hold_style_proposal(id, reply, 0,
                                         PendingStyleProposal{kProfile, "a.example", "darker", "a{color:red}", 1}));
  // The refusal must leave the proposal held and the block as it was, or the decline on the next
  // line could not succeed.
  EXPECT_FALSE(host_->page_assist_decide(id, reply, 0, pa::PageAssistDecisionV1::Approve));  // nothing to apply with
  EXPECT_TRUE(host_->page_assist_decide(id, reply, 0, pa::PageAssistDecisionV1::Decline));
  const auto declined = std::get<pa::block::Style>(std::get<pa::message::Reply>(record(id).messages[1]).blocks[0]);
  EXPECT_EQ(declined.style.state, pa::PageStyleStateV1::Declined);
  EXPECT_EQ(declined.style.id, std::nullopt);
  EXPECT_EQ(fake_->saved().size(), 1U);
  EXPECT_FALSE(host_->page_assist_decide(id, reply, 0, pa::PageAssistDecisionV1::Decline));  // settled once

  // A settler carries out the approval: the block shows what it answers.
  auto settled = new_page_assist_host(fake_->ports(), [](const std::string& profile, const PendingStyleProposal& p,
                                                         const pa::PageStyleProposalV1& shown, auto decision) {
    EXPECT_EQ(profile, kProfile);
    EXPECT_EQ(p.css, "a{color:red}");
    auto applied = shown;
    // The answer follows the decision, and the id changes from s-1 to s5-1, so the checks at the
    // end can tell that the block took over the whole returned proposal.
    applied.state =
        decision == pa::PageAssistDecisionV1::Approve ? pa::PageStyleStateV1::Applied : pa::PageStyleStateV1::Declined;
    applied.id = "s5-1";
    return std::optional(applied);
  });
  // A second host on the same ports. It has its own memory, so the conversation that host_ shows
  // in s1 does not appear here.
  const auto other = *settled->ensure_space_conversation("s1", kProfile);
  std::uint32_t second = 0;
  settled->with_conversation(other, [&](ConversationEntry& e) {
    static_cast<void>(add_person_message(e.conversation, "q", std::nullopt, {}));
    second = begin_reply(e.conversation)->reply;
  });
  ASSERT_TRUE(settled->apply_conversation_event(other, second, pa::event::Block{0, pa::block::Style{proposal}}));
  ASSERT_TRUE(settled->hold_style_proposal(other, second, 0,
                                           PendingStyleProposal{kProfile, "a.example", "d", "a{color:red}", 1}));
  EXPECT_TRUE(settled->page_assist_decide(other, second, 0, pa::PageAssistDecisionV1::Approve));
  settled->with_conversation(other, [&](ConversationEntry& e) {
    const auto& style = std::get<pa::block::Style>(std::get<pa::message::Reply>(e.conversation.messages[1]).blocks[0]);
    EXPECT_EQ(style.style.state, pa::PageStyleStateV1::Applied);
    EXPECT_EQ(style.style.id, "s5-1");
  });
}

TEST_F(HostTest, StoringWritesNothingEmptyAndCutsTheTitleAtACharacter) {
  const auto id = shown("s1");
  host_->store_conversation(id);
  EXPECT_TRUE(fake_->saved().empty());
  ask(id, "title");
  // The é takes two bytes in UTF-8, so the title has 201. A cut at 200 bytes would fall inside it;
  // the stored title therefore ends after 199.
  host_->with_conversation(id, [](ConversationEntry& e) { e.conversation.title = std::string(199, 'a') + "é"; });
  host_->store_conversation(id);
  ASSERT_EQ(fake_->saved().size(), 1U);
  const auto row = fake_->saved()[0].row;
  EXPECT_EQ(row.title, std::string(199, 'a'));
  EXPECT_EQ(row.space, "s1");
  EXPECT_EQ(row.updated_ms, 1'700'000'000'000);
  EXPECT_EQ(fake_->saved()[0].json, nomvel::json::write(record(id)));
  EXPECT_TRUE(fake_->log().empty());

  // A failed save is reported in the log only, since store_conversation returns nothing to its
  // caller.
  fake_->save_answer = false;
  host_->store_conversation(id);
  EXPECT_EQ(fake_->log(), std::vector<std::string>{"page assist: conversation " + id + " was not stored"});
}

TEST(StoredConversationStart, FromTheEarliestPersonMessageFromWhichTheRestFits) {
  const struct {
    const char* what;
    std::vector<StoredMessageSize> messages;
    std::optional<std::size_t> start;
  } cases[] = {
      {"fits whole: 10 + 40 + 1 + 49", {{40, true}, {49, false}}, 0},
      {"one past", {{40, true}, {50, false}}, std::nullopt},
      // Dropping message 0 leaves 10 + 30 + 1 + 20 = 61 from message 1, a reply: the next person's is message 2.
      {"not from a reply", {{60, true}, {30, false}, {30, true}, {20, false}}, 2},
      {"the earliest that fits", {{60, true}, {20, false}, {10, true}, {20, false}, {10, true}, {5, false}}, 2},
      {"no person message fits", {{60, true}, {90, false}}, std::nullopt},
  };
  // 10 is the fixed cost, 100 the limit, and each message after the first adds 1. In "the earliest
  // that fits", starting at message 0 needs 140; message 1 needs 79 but is a reply; message 2
  // needs 58 and is the person's, so the answer is 2.
  for (const auto& c : cases) EXPECT_EQ(stored_conversation_start(c.messages, 10, 100), c.start) << c.what;
}

TEST_F(HostTest, ALargeConversationIsStoredFromAPersonMessageOrNotAtAll) {
  const auto id = shown("s1");
  // Four exchanges of about 200 KB each: only the last two fit.
  for (int i = 0; i < 4; ++i) {
    const auto reply = ask(id, "q" + std::to_string(i));
    ASSERT_TRUE(host_->apply_conversation_event(id, reply, pa::event::Text{0, std::string(20'000, 'x')}));
    host_->with_conversation(id, [&](ConversationEntry& e) {
      auto& text = std::get<pa::block::Text>(std::get<pa::message::Reply>(e.conversation.messages.back()).blocks[0]);
      // The event has created block 0, and its text is then enlarged in place.
      text.text = std::string(200'000, 'x');
    });
  }
  host_->store_conversation(id);
  ASSERT_EQ(fake_->saved().size(), 1U);
  auto stored = nomvel::json::read<pa::PageAssistConversationV1>(fake_->saved()[0].json, nomvel::json::persisted);
  ASSERT_TRUE(stored.has_value());
  EXPECT_LE(fake_->saved()[0].json.size(), kStoredConversationBytes);
  // Four messages are two exchanges, about 400,000 characters of reply text. A third would bring
  // it to about 600,000, so storing starts at the third question, q2.
  ASSERT_EQ(stored->messages.size(), 4U);
  EXPECT_EQ(std::get<pa::message::Person>(stored->messages[0]).text, "q2");

  // One reply alone past the limit: nothing fits, the log says so.
  fake_->clear_records();
  host_->with_conversation(id, [&](ConversationEntry& e) {
    auto& text = std::get<pa::block::Text>(std::get<pa::message::Reply>(e.conversation.messages.back()).blocks[0]);
    text.text = std::string(600'000, 'x');
  });
  host_->store_conversation(id);
  EXPECT_TRUE(fake_->saved().empty());
  EXPECT_EQ(fake_->log(), std::vector<std::string>{"page assist: conversation " + id + " was not stored"});
}

TEST_F(HostTest, ForgetTabDropsItsPicksAndMarksAndMakesRepliesThatReadItInert) {
  const auto id = shown("s1");
  const auto first = ask(id);
  const auto second = ask(id);
  add_block(id, second, pa::block::Items{"t1", {pa::make_item(1, "A", {}, std::nullopt, true)}});
  host_->with_conversation(id, [&](ConversationEntry& e) {
    // Records that the first reply read t1, which is what makes it inert once the tab is
    // forgotten. The second reply only shows items from t1 and stays usable with its marks
    // cleared.
    e.replies[first].working.pages.push_back(ReadPage{"t1", "https://a.example/", 1, {}, {}});
  });
  host_->set_tab_marks("t1", TabMark{id, second, 0});
  host_->add_pick("t1", 4);
  fake_->clear_records();
  host_->forget_tab("t1");
  // The tab itself is gone, so the host drops its own records without asking the page to remove
  // outlines or marks.
  EXPECT_FALSE(called(*fake_, "remove_pick_outline t1 4"));
  EXPECT_FALSE(called(*fake_, "clear_marks t1"));
  EXPECT_FALSE(host_->page_assist_detach("t1", "4"));
  const auto after = record(id);
  const auto& one = std::get<pa::message::Reply>(after.messages[1]);
  const auto& two = std::get<pa::message::Reply>(after.messages[3]);
  EXPECT_TRUE(one.inert);
  EXPECT_FALSE(two.inert);
  EXPECT_FALSE(std::get<pa::block::Items>(two.blocks[0]).items[0].marked);
  const auto changes = fake_->changes();
  ASSERT_EQ(changes.size(), 2U);
  // Sequence numbers must rise in the order of publishing, which lets a receiver apply the changes
  // in order.
  EXPECT_LT(changes[0].seq, changes[1].seq);
}

TEST_F(HostTest, ResetWithdrawsRepliesInvalidatesPanelsAndStoresWhatWasSaid) {
  const auto id = shown("s1");
  const auto empty = shown("s2");
  const auto reply = ask(id);
  const auto stop = host_->start_running_reply(id, reply);
  host_->set_tab_marks("t1", TabMark{id, reply, 0});
  fake_->clear_records();
  host_->reset_page_assist();
  EXPECT_EQ(stop->stop_reason(), 1);
  EXPECT_TRUE(called(*fake_, "clear_marks t1"));
  const auto changes = fake_->changes();
  ASSERT_EQ(changes.size(), 2U);
  for (const auto& change : changes) {
    // An invalidation concerns the whole conversation, so it carries neither a reply number nor a
    // place in the sequence.
    EXPECT_EQ(change.reply, 0U);
    EXPECT_EQ(change.seq, 0U);
    EXPECT_TRUE(std::holds_alternative<pa::event::Invalidated>(change.kind));
  }
  EXPECT_EQ(changes[0].conversation, id);
  EXPECT_EQ(changes[1].conversation, empty);
  // The question and its unfinished reply are not lost; the empty conversation is never stored.
  ASSERT_EQ(fake_->saved().size(), 1U);
  EXPECT_EQ(fake_->saved()[0].row.id, id);
  EXPECT_EQ(host_->conversations_in_memory(), 0U);
  // The counter stays: the next conversation's id goes on from it.
  EXPECT_EQ(shown("s1"), "c1700000000000-3");
}

TEST_F(HostTest, ARunningRepliesHandleReachesOnlyItsOwnReplyInTheHost) {
  const auto id = shown("s1");
  const auto reply = ask(id);
  PageAssistReplyHandle handle(host_, id, reply, kProfile, "s1");
  // Not running yet: the working state is lent to no one.
  EXPECT_EQ(handle.handle_for("tab-a"), "");
  ASSERT_TRUE(host_->start_running_reply(id, reply));
  // The reply sees the short handle t1 instead of the real tab id, and the next line shows that
  // the same reply can turn it back.
  EXPECT_EQ(handle.handle_for("tab-a"), "t1");
  EXPECT_EQ(handle.resolve_tab_handle("t1"), "tab-a");
  // The returned value is the new block's index, so the first block gives 0 and the count then
  // becomes 1.
  EXPECT_EQ(handle.add_block(nullptr, pa::block::Items{"t1", {pa::make_item(1, "A", {}, std::nullopt, true)}}), 0U);
  EXPECT_EQ(handle.current_block_count(), 1U);
  handle.mark_tab("tab-a", TabIndicator::Working);
  EXPECT_TRUE(called(*fake_, "set_tab_indicator tab-a 1"));

  // Another reply number of the same conversation is not the running one.
  PageAssistReplyHandle other(host_, id, reply + 1, kProfile, "s1");
  EXPECT_EQ(other.handle_for("tab-b"), "");

  // The allowed addresses stop growing at their bound.
  std::vector<std::string> many;
  // The loop includes the bound itself and so makes one address more than may be kept.
  for (std::size_t i = 0; i <= kAllowedAddressesMost; ++i) many.push_back("https://a.example/" + std::to_string(i));
  host_->allow_addresses(id, many);
  EXPECT_EQ(host_->allowed_addresses(id).size(), kAllowedAddressesMost);

  // Once the reply has ended, or its conversation has left memory, the handle's operations do nothing.
  host_->end_running_reply(id, reply);
  EXPECT_EQ(handle.resolve_tab_handle("t1"), std::nullopt);
  host_->reset_page_assist();
  EXPECT_FALSE(handle.apply_change(pa::event::Block{1, pa::block::Items{"t1", {}}}));
  EXPECT_TRUE(host_->allowed_addresses(id).empty());
  // Allowing addresses for a conversation no longer in memory must not bring it back or start a
  // new entry.
  host_->allow_addresses(id, many);
  EXPECT_TRUE(host_->allowed_addresses(id).empty());
}

TEST_F(HostTest, AFinishedReplyWritesItsEndLeavesAndIsStored) {
  struct Case {
    const char* name;
    PageAssistAgentOutcome outcome;
    pa::PageAssistReplyStateV1 state;
  };
  const Case cases[] = {
      {"done", page_assist_outcome::Done{}, pa::PageAssistReplyStateV1::Done},
      {"failed", page_assist_outcome::Failed{pa::fault::NoAnswer{}}, pa::PageAssistReplyStateV1::Failed},
      {"stopped", page_assist_outcome::Stopped{PageAssistStopReason::Stopped}, pa::PageAssistReplyStateV1::Cancelled},
      // A reply whose conversation went away writes no end.
      {"gone", page_assist_outcome::Stopped{PageAssistStopReason::Gone}, pa::PageAssistReplyStateV1::Working},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    host_->reset_page_assist();
    // Comes after the reset, which stores the previous round's conversation; the other way round,
    // that row would spoil the count of one saved row below.
    fake_->clear_records();
    const auto id = shown("s1");
    const auto reply = ask(id);
    ASSERT_TRUE(host_->start_running_reply(id, reply));
    auto ends = nomvel::base::make_reply<pa::PageAssistDecisionV1>();
    ASSERT_TRUE(host_->hold_confirm(id, reply, 0, std::move(ends.sender)));

    host_->finish_running_reply(id, reply, c.outcome);
    // The gone case stays Working because no end is written, yet it is stored and its waiter
    // released like the others.
    EXPECT_EQ(std::get<pa::message::Reply>(record(id).messages[1]).state, c.state);
    // The waiter it held is released unanswered, and the conversation may run a reply again.
    EXPECT_EQ(ends.receiver.try_recv(), std::unexpected(nomvel::base::ReplyError::Closed));
    // Refused because the reply is no longer registered as running.
    EXPECT_FALSE(host_->hold_confirm(id, reply, 0, nomvel::base::make_reply<pa::PageAssistDecisionV1>().sender));
    ASSERT_EQ(fake_->saved().size(), 1U);
    EXPECT_EQ(fake_->saved()[0].row.id, id);
  }
}

TEST_F(HostTest, HistoryAsksForTwoHundredInTheStoresOrder) {
  fake_->listed = {{"c2-1", "s1", "b", 9'007'199'254'740'993}, {"c1-1", "s2", "a", 5}};
  const auto history = host_->page_assist_history("s1");
  EXPECT_TRUE(called(*fake_, "list_conversations p1 200"));
  ASSERT_EQ(history.conversations.size(), 2U);
  EXPECT_EQ(history.conversations[0].id, "c2-1");
  // The listed time is 2^53 + 1, which a double cannot represent. It rounds to 2^53, so the
  // expected value ends in 992 where the stored one ends in 993.
  EXPECT_EQ(history.conversations[0].updated_ms, 9'007'199'254'740'992.0);
  EXPECT_EQ(history.version, 2);
  EXPECT_TRUE(host_->page_assist_history("nobody").conversations.empty());
}

// A hand-off is held for its own reply and block and handed out once, objective and all.
TEST_F(HostTest, AHeldHandOffIsHandedOutOnceWithItsObjective) {
  const auto id = shown("s1");
  const auto reply = ask(id);
  const PendingHandoff held{"Book the trip",
                            "Book the trip\n\nCompare\n\nFrom the sidebar conversation:\nPerson: question",
                            {{pa::PageAssistBringKindV1::Tab, "shop.test", "Open tab", "t1"}}};
  EXPECT_FALSE(host_->hold_handoff("missing", reply, 0, held));
  ASSERT_TRUE(host_->hold_handoff(id, reply, 0, held));
  // A wrong reply or block number gets nothing and must not use up the hand-off, which the
  // matching take still finds complete.
  EXPECT_EQ(host_->take_pending_handoff(id, reply + 1, 0), std::nullopt);
  EXPECT_EQ(host_->take_pending_handoff(id, reply, 1), std::nullopt);
  EXPECT_EQ(host_->take_pending_handoff(id, reply, 0), held);
  EXPECT_EQ(host_->take_pending_handoff(id, reply, 0), std::nullopt);
}

TEST_F(HostTest, TranscriptJoinsTheExchangesAndKeepsItsLastSixThousandCharacters) {
  const auto id = shown("s1");
  const auto first = ask(id, "first");
  ASSERT_TRUE(host_->apply_conversation_event(id, first, pa::event::Text{0, "answer"}));
  // The reply being made has written already: its question is still written once, last.
  const auto next = ask(id, "next");
  ASSERT_TRUE(host_->apply_conversation_event(id, next, pa::event::Text{0, "Looking."}));
  EXPECT_EQ(host_->conversation_transcript(id, "next"), "Person: first\nNomvel: answer\n\nPerson: next");
  // An unknown conversation has no earlier exchanges, but the question is still written.
  EXPECT_EQ(host_->conversation_transcript("missing", "q"), "Person: q");
  // The cut falls before a character of two bytes, never inside it.
  std::string long_question = "ab";
  for (int i = 0; i < 7'000; ++i) long_question += "é";
  const auto cut = host_->conversation_transcript(id, long_question);
  // The text is 2 + 7,000 * 2 = 14,002 bytes long. The last 6,000 characters are all é at two
  // bytes each, hence 12,000 bytes, and the "Person: " at the front is cut away too.
  EXPECT_EQ(cut, long_question.substr(long_question.size() - 12'000));
  // 1 + 5,999 = 6,000 characters but 6,001 bytes, so a limit counted in bytes would lose the é.
  const std::string mixed = "é" + std::string(5'999, 'x');
  EXPECT_EQ(host_->conversation_transcript(id, "ab" + mixed), mixed);
}

// Every port calls back into the host, from 8 threads at once: no operation holds the host's mutex across a port.
TEST(PageAssistHostThreads, PortsThatCallBackIntoTheHostComplete) {
  auto fake = std::make_shared<RecordingPorts>();
  fake->space_profiles = {{"s0", kProfile}, {"s1", kProfile}, {"s2", kProfile}, {"s3", kProfile},
                          {"s4", kProfile}, {"s5", kProfile}, {"s6", kProfile}, {"s7", kProfile}};
  fake->tabs = {{"t1", TurnTabFacts{kProfile, std::nullopt, 1, false}}};
  auto host = new_page_assist_host(fake->ports());
  // Held weakly: the host holds the ports.
  fake->on_call = [weak = std::weak_ptr(host)] {
    const auto host = weak.lock();
    // The host may already be going away when a port is called, and then there is nothing to call
    // back into.
    if (!host) return;
    static_cast<void>(host->page_assist_history("s0"));
    static_cast<void>(host->page_assist_stop("s1"));
    static_cast<void>(host->ensure_space_conversation("s2", kProfile));
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // host and t are copied, so each thread keeps the host alive and has its own number.
    threads.emplace_back([host, t] {
      const std::string space = "s" + std::to_string(t);
      for (int i = 0; i < 40; ++i) {
        const auto id = host->ensure_space_conversation(space, kProfile).value();
        // Another thread may have reset the host since the id was given, so the conversation can
        // be missing here. The answer is ignored on purpose, as are the others in this loop.
        host->with_conversation(id, [](ConversationEntry& e) {
          static_cast<void>(add_person_message(e.conversation, "q", std::nullopt, {}));
          static_cast<void>(begin_reply(e.conversation));
        });
        host->add_pick("t1", static_cast<std::uint64_t>(i));
        host->set_tab_marks("t1", TabMark{id, 2, 0});
        static_cast<void>(host->page_assist_focus(id, 2, 0, std::nullopt));
        host->page_assist_close(space);
        host->forget_tab("t1");
        static_cast<void>(host->page_assist_new(space));
        // Happens at i = 9, 19, 29 and 39 in each thread, which makes 32 resets landing among the
        // other threads' operations.
        if (i % 10 == 9) host->reset_page_assist();
      }
    });
  }
  // A host that held its mutex during a port call would block in the callback, and the join would
  // never return; finishing is the main thing this test checks.
  for (auto& thread : threads) thread.join();
  EXPECT_FALSE(fake->calls().empty());
}

}  // namespace
}  // namespace page_assist_host_test
