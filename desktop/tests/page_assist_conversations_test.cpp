// The host's conversations on a real store in a fresh folder, reached through the program's command bodies: a
// Space's current conversation, opening and deleting stored ones, the history, decisions on a reply's blocks and
// continuing an offered hand-off in Work.

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "admission_stand_ins.hpp"
#include "nomvel/core/session.hpp"
#include "nomvel/desktop/page_assist_desktop.hpp"
#include "nomvel/desktop/store_port.hpp"
#include "nomvel/engine/page_engine.hpp"
#include "nomvel/engine/page_query.hpp"
#include "nomvel/ipc/items.hpp"
#include "nomvel/json/json.hpp"
#include "nomvel/platform/fakes.hpp"
#include "nomvel/platform/invoke_host.hpp"
#include "program_futures.hpp"
#include "real_store.hpp"

namespace page_assist_conversations_test {

using namespace nomvel;
using namespace nomvel::desktop;
using namespace std::chrono_literals;
using platform::host::json_body;
namespace pa = ipc::page_assist;

const std::string kProfile = "01J000000000000000000000P1";
const std::string kOtherProfile = "01J000000000000000000000P2";
const std::string kSpace = "01J000000000000000000000S1";
const std::string kOtherSpace = "01J000000000000000000000S2";

ipc::ItemsState space_of(const std::string& profile, const std::string& space) {
  ipc::ItemsState items;
  items.profile = ipc::ProfileView{profile, "Personal", {}};
  items.active_space_id = space;
  return items;
}

// A stored conversation whose reply, at blocks 0 to 2, holds a text, an offered hand-off and a proposed style.
pa::PageAssistConversationV1 stored_conversation(std::string id) {
  pa::PageAssistConversationV1 conversation;
  conversation.id = std::move(id);
  conversation.title = "Plan the trip";
  conversation.messages.emplace_back(pa::message::Person{1, "Plan the trip", std::nullopt, {}});
  pa::message::Reply reply;
  reply.id = 2;
  reply.state = pa::PageAssistReplyStateV1::Waiting;
  reply.blocks.emplace_back(pa::block::Text{"Here is a start.", {}});
  reply.blocks.emplace_back(
      pa::block::Handoff{{"Book the trip", "Compare and book", {}, pa::handoff_state::Offered{}}});
  pa::PageStyleProposalV1 style;
  style.summary = "Darker";
  style.site = "news.test";
  style.rules = 3;
  reply.blocks.emplace_back(pa::block::Style{style});
  conversation.messages.emplace_back(std::move(reply));
  return conversation;
}

// Work as the hand-off sees it: whether it may run, and what a start answers.
class HandoffWork final : public PageAssistWorkPort {
 public:
  bool work_gate_open() override { return gate_open; }
  asio::awaitable<std::vector<pa::PageAssistBringV1>> prepare_brings(HandoffRequest) override {
    co_return std::vector<pa::PageAssistBringV1>{};
  }
  asio::awaitable<std::expected<std::string, std::string>> start_work_from_handoff(pa::PageAssistHandoffV1 handoff,
                                                                                   std::optional<std::string> objective,
                                                                                   std::string profile,
                                                                                   const CommandCall* person) override {
    started.push_back(handoff.title);
    objectives.push_back(std::move(objective));
    profiles.push_back(std::move(profile));
    accepted_by.push_back(person ? person->command.name : "");
    if (!start_answer) co_return std::unexpected(std::string("Unavailable"));
    co_return *start_answer;
  }
  bool gate_open = true;
  std::optional<std::string> start_answer;
  std::vector<std::string> started;
  std::vector<std::optional<std::string>> objectives;
  std::vector<std::string> profiles;
  // The command each start was handed as the person's acceptance.
  std::vector<std::string> accepted_by;
};

class PageAssistConversations : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto& port = store_.port();
    ASSERT_TRUE(port);
    // Saved chats belong to a profile the store knows.
    core::BoundedSessionState session;
    session.profiles.push_back({*core::ids::ProfileId::read_text(kProfile), "Personal", core::ProfileKind::Named});
    port->save_session_snapshot(core::bound_session(session));
    ASSERT_TRUE(port->flush_application_settings(clock_.now() + 10s));
    conversations_ = std::make_shared<StoredChatConversations>(port);

    assist_ = std::make_shared<PageAssistDesktop>(
        engine_, std::span<const std::string_view>{},
        PageAssistConversationPorts{conversations_, work_, {},
                                    [this](std::uint64_t window, const pa::PageAssistChangedV1& change) {
                                      EXPECT_EQ(window, kWindow);
                                      changes_.push_back(change);
                                    },
                                    &clock_});
    host_.state().manage(std::shared_ptr<PrivilegedViewPolicy>(policy_, &policy_->policy));
    host_.state().manage(slot_);
    policy_->policy.windows = std::make_shared<admission_stand_ins::Windows>(std::set<std::uint64_t>{}, false);
    ASSERT_TRUE(slot_->install(assist_));
    assist_->start(true);
    assist_->mirror_items_update(kWindow, space_of(kProfile, kSpace));
    assist_->mirror_items_update(kWindow + 1, space_of(kOtherProfile, kOtherSpace));
  }
  void TearDown() override {
    engine_->drain();
    engine::set_page_query_authorizer({});
  }

  std::string call(std::string_view command, const std::string& body) {
    host_.clear();
    host_.invoke("main", command, json_body(body));
    for (int i = 0; i < 8; ++i) {
      io_.restart();
      io_.poll();
      engine_->drain();
    }
    EXPECT_EQ(host_.answers().size(), 1U) << command;
    return host_.answers().empty() ? std::string() : host_.answers().front().json;
  }
  std::string space_call(std::string_view command, const std::string& space) {
    return call(command, R"({"space":")" + space + R"("})");
  }
  std::string named_call(std::string_view command, const std::string& space, const std::string& conversation) {
    return call(command, R"({"space":")" + space + R"(","conversation":")" + conversation + R"("})");
  }
  std::string decide(const std::string& conversation, int block, std::string_view decision, int reply = 2) {
    return call("page_assist_decide", R"({"conversation":")" + conversation + R"(","reply":)" + std::to_string(reply) +
                                          R"(,"block":)" + std::to_string(block) + R"(,"decision":")" +
                                          std::string(decision) + R"("})");
  }
  std::string continue_in_work(const std::string& conversation, int block) {
    return call("page_assist_continue", R"({"conversation":")" + conversation + R"(","reply":2,"block":)" +
                                            std::to_string(block) + "}");
  }
  std::vector<std::string> history_ids() {
    std::vector<std::string> ids;
    for (const auto& past : conversations_->list(kProfile, 10)) ids.push_back(past.id);
    return ids;
  }
  std::string current_id() { return assist_->current_conversation(kSpace).value_or(pa::PageAssistConversationV1{}).id; }
  const pa::PageAssistBlockV1& stored_block(const std::string& conversation, std::size_t block) {
    stored_ = conversations_->load(kProfile, conversation);
    EXPECT_TRUE(stored_);
    if (!stored_) stored_ = stored_conversation(conversation);
    return std::get<pa::message::Reply>(stored_->messages.at(1)).blocks.at(block);
  }
  void seed(const std::string& id) {
    ASSERT_TRUE(conversations_->save(kProfile, kSpace, stored_conversation(id), 1'000));
  }

  static constexpr std::uint64_t kWindow = 3;  // the browser window that shows kSpace
  platform::ManualClock clock_;
  real_store::RealStore store_{"nomvel-page-assist-conversations", clock_};
  std::shared_ptr<StoredChatConversations> conversations_;
  std::shared_ptr<HandoffWork> work_ = std::make_shared<HandoffWork>();
  std::vector<pa::PageAssistChangedV1> changes_;
  std::optional<pa::PageAssistConversationV1> stored_;
  asio::io_context io_;
  std::shared_ptr<admission_stand_ins::Policy> policy_ = std::make_shared<admission_stand_ins::Policy>();
  std::shared_ptr<PageAssistHostSlot> slot_ = std::make_shared<PageAssistHostSlot>();
  std::shared_ptr<engine::UiThreadEngine> engine_ = std::make_shared<engine::UiThreadEngine>();
  std::shared_ptr<PageAssistDesktop> assist_;
  platform::host::RecordingInvokeHost host_{program_futures::spawn_program_futures(io_)};
};

TEST_F(PageAssistConversations, AFreshSpaceKeepsOneEmptyConversationUntilItHoldsMessages) {
  const std::string fresh = current_id();
  ASSERT_FALSE(fresh.empty());
  EXPECT_EQ(space_call("page_assist_new", kSpace), "true");
  EXPECT_EQ(space_call("page_assist_new", kSpace), "true");
  EXPECT_EQ(current_id(), fresh);
  // An empty conversation is never stored, so the history stays empty.
  EXPECT_EQ(space_call("page_assist_history", kSpace), R"({"version":2,"conversations":[]})");

  // A Space the shell never projected has no profile and no conversation.
  const std::string unknown = "01J000000000000000000000S9";
  EXPECT_EQ(space_call("page_assist_new", unknown), "false");
  EXPECT_EQ(named_call("page_assist_open", unknown, "trip"), "false");
  EXPECT_EQ(named_call("page_assist_delete", unknown, "trip"), "false");
  EXPECT_EQ(space_call("page_assist_history", unknown), R"({"version":2,"conversations":[]})");
}

TEST_F(PageAssistConversations, AStoredConversationOpensAsShownAgainAndIsStoredWhenRetired) {
  seed("trip");
  EXPECT_EQ(space_call("page_assist_history", kSpace),
            R"({"version":2,"conversations":[{"id":"trip","title":"Plan the trip","space":")" + kSpace +
                R"(","updated_ms":1000.0}]})");
  EXPECT_EQ(named_call("page_assist_open", kSpace, "missing"), "false");
  // A conversation of another profile is not opened in this profile's Space, nor this one's in another's.
  EXPECT_EQ(named_call("page_assist_open", kOtherSpace, "trip"), "false");
  EXPECT_EQ(named_call("page_assist_open", kSpace, "trip"), "true");
  EXPECT_EQ(named_call("page_assist_open", kSpace, "trip"), "true");
  EXPECT_EQ(named_call("page_assist_open", kOtherSpace, "trip"), "false");
  const auto shown = assist_->current_conversation(kSpace);
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->id, "trip");
  const auto& reply = std::get<pa::message::Reply>(shown->messages.at(1));
  EXPECT_EQ(reply.state, pa::PageAssistReplyStateV1::Cancelled);
  EXPECT_TRUE(reply.inert);

  // A conversation holding messages is retired into the store; the Space gets a fresh one.
  clock_.set_wall_now(platform::Clock::wall_time_point(5'000ms));
  EXPECT_EQ(space_call("page_assist_new", kSpace), "true");
  EXPECT_NE(current_id(), "trip");
  const auto listed = conversations_->list(kProfile, 10);
  ASSERT_EQ(listed.size(), 1U);
  EXPECT_EQ(listed[0].updated_ms, 5'000.0);

  // Deleting the current conversation gives the Space another fresh one; the store's answer is the command's.
  EXPECT_EQ(named_call("page_assist_open", kSpace, "trip"), "true");
  EXPECT_EQ(named_call("page_assist_delete", kSpace, "trip"), "true");
  EXPECT_NE(current_id(), "trip");
  EXPECT_FALSE(current_id().empty());
  EXPECT_EQ(history_ids(), std::vector<std::string>{});
  EXPECT_EQ(named_call("page_assist_delete", kSpace, "trip"), "false");
  EXPECT_EQ(named_call("page_assist_open", kSpace, "trip"), "false");
}

TEST_F(PageAssistConversations, DecliningDismissesAnOfferedHandoffAndApprovingNeedsAWaitingStep) {
  seed("trip");
  // Nothing is decided in a conversation the host has not loaded.
  EXPECT_EQ(decide("trip", 1, "decline"), "false");
  ASSERT_EQ(named_call("page_assist_open", kSpace, "trip"), "true");
  struct Case {
    int reply;
    int block;
    std::string_view decision;
    std::string answer;
  };
  const Case cases[] = {
      {2, 1, "approve", "false"},  // an offered hand-off is continued, not approved
      {2, 0, "decline", "false"},  // a text block waits for nothing
      {2, 7, "decline", "false"},  // past the reply's blocks
      {9, 1, "decline", "false"},  // no such reply
      {1, 0, "decline", "false"},  // the person's own message
      {2, 1, "decline", "true"},
      {2, 1, "decline", "false"},  // already dismissed
      {2, 2, "decline", "true"},
      {2, 2, "decline", "false"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decide("trip", c.block, c.decision, c.reply), c.answer) << c.reply << "/" << c.block << " " << c.decision;
  }
  // Each decision reached the panel as one change in sequence and the stored copy holds it.
  ASSERT_EQ(changes_.size(), 2U);
  EXPECT_EQ(changes_[0].seq, 1U);
  EXPECT_EQ(changes_[1].seq, 2U);
  EXPECT_EQ(changes_[0].reply, 2U);
  EXPECT_EQ(changes_[0].space, kSpace);
  const auto* dismissed = std::get_if<pa::block::Handoff>(&stored_block("trip", 1));
  ASSERT_TRUE(dismissed);
  EXPECT_TRUE(std::holds_alternative<pa::handoff_state::Dismissed>(dismissed->handoff.state));
  const auto* declined = std::get_if<pa::block::Style>(&stored_block("trip", 2));
  ASSERT_TRUE(declined);
  EXPECT_EQ(declined->style.state, pa::PageStyleStateV1::Declined);
  EXPECT_EQ(continue_in_work("trip", 1), R"({"work":null,"fault":{"reason":"invalid"}})");
}

// A reply waiting for the person's decision on its text block (as a step or a search waits): the decision reaches
// that waiter once; a decision on another block leaves it waiting.
TEST_F(PageAssistConversations, ADecisionReachesTheReplyWaitingForThatBlock) {
  seed("trip");
  ASSERT_EQ(named_call("page_assist_open", kSpace, "trip"), "true");
  auto& host = assist_->assist_host();
  ASSERT_NE(host.start_running_reply("trip", 2), nullptr);
  auto ends = base::make_reply<pa::PageAssistDecisionV1>();
  ASSERT_TRUE(host.hold_confirm("trip", 2, 0, std::move(ends.sender)));
  EXPECT_EQ(decide("trip", 1, "approve"), "false");
  EXPECT_EQ(decide("trip", 0, "decline", 9), "false");
  EXPECT_EQ(decide("trip", 0, "decline"), "true");
  EXPECT_EQ(ends.receiver.try_recv(), pa::PageAssistDecisionV1::Decline);
  EXPECT_EQ(decide("trip", 0, "decline"), "false");
  EXPECT_TRUE(changes_.empty());

  // Deleting the conversation releases what still waits in it.
  auto again = base::make_reply<pa::PageAssistDecisionV1>();
  ASSERT_TRUE(host.hold_confirm("trip", 2, 0, std::move(again.sender)));
  EXPECT_EQ(named_call("page_assist_delete", kSpace, "trip"), "true");
  EXPECT_EQ(again.receiver.try_recv(), std::unexpected(base::ReplyError::Closed));
}

// The site styles an approval reaches: a store in memory that can refuse, and pages that record each site's sheet.
struct StyleStore final : page_assist::PageStyleStore {
  std::vector<page_assist::StoredPageStyle> load(std::string_view) override { return rows; }
  bool save(std::string_view, const std::vector<page_assist::StoredPageStyle>& styles) override {
    if (refuse) return false;
    rows = styles;
    return true;
  }
  std::vector<page_assist::StoredPageStyle> rows;
  bool refuse = false;
};
struct StylePages final : page_assist::PageStylePages {
  std::optional<page_assist::PageStyleTab> tab(std::string_view) override { return std::nullopt; }
  void apply_site_styles(std::string_view profile, std::string_view site, std::string sheet) override {
    applied.push_back(std::string(profile) + " " + std::string(site) + " " + sheet);
  }
  std::vector<std::string> applied;
};

TEST_F(PageAssistConversations, ApprovingAHeldStyleProposalStoresItAndRestylesTheSite) {
  auto style_store = std::make_shared<StyleStore>();
  auto pages = std::make_shared<StylePages>();
  auto styles = std::make_shared<page_assist::PageStyleHost>(style_store, pages, [] { return std::uint64_t{7}; });
  ASSERT_TRUE(assist_->install_site_styles(styles));
  EXPECT_FALSE(assist_->install_site_styles(styles));
  const auto proposal = [](std::string profile) {
    return page_assist::PendingStyleProposal{std::move(profile), "news.test", "Darker", "body{color:#eee}", 3};
  };
  const auto shown_style = [&](const std::string& conversation) {
    return std::get<pa::block::Style>(stored_block(conversation, 2)).style;
  };

  seed("refused");
  ASSERT_EQ(named_call("page_assist_open", kSpace, "refused"), "true");
  // Nothing is approved without the proposal's sheet, and only a proposed style block of its profile holds one.
  EXPECT_EQ(decide("refused", 2, "approve"), "false");
  EXPECT_FALSE(assist_->hold_style_proposal("refused", 2, 1, proposal(kProfile)));
  EXPECT_FALSE(assist_->hold_style_proposal("refused", 2, 2, proposal(kOtherProfile)));
  EXPECT_FALSE(assist_->hold_style_proposal("elsewhere", 2, 2, proposal(kProfile)));
  ASSERT_TRUE(assist_->hold_style_proposal("refused", 2, 2, proposal(kProfile)));
  // A refused save ends full, with nothing stored and no page restyled; the block takes no second decision.
  style_store->refuse = true;
  EXPECT_EQ(decide("refused", 2, "approve"), "true");
  EXPECT_EQ(shown_style("refused"),
            (pa::PageStyleProposalV1{std::nullopt, "Darker", "news.test", 3, pa::PageStyleStateV1::Full}));
  EXPECT_EQ(decide("refused", 2, "approve"), "false");
  EXPECT_EQ(decide("refused", 2, "decline"), "false");
  EXPECT_TRUE(style_store->rows.empty());
  EXPECT_TRUE(pages->applied.empty());

  style_store->refuse = false;
  seed("applied");
  ASSERT_EQ(named_call("page_assist_open", kSpace, "applied"), "true");
  ASSERT_TRUE(assist_->hold_style_proposal("applied", 2, 2, proposal(kProfile)));
  EXPECT_EQ(decide("applied", 2, "approve"), "true");
  // The refused approval took the counter's first value.
  EXPECT_EQ(shown_style("applied"),
            (pa::PageStyleProposalV1{"s7-2", "Darker", "news.test", 3, pa::PageStyleStateV1::Applied}));
  EXPECT_EQ(style_store->rows, (std::vector<page_assist::StoredPageStyle>{
                                   {"news.test", pa::PageStyleV1{"s7-2", "Darker", "body{color:#eee}", true}}}));
  EXPECT_EQ(pages->applied, std::vector<std::string>{kProfile + " news.test body{color:#eee}"});
  EXPECT_EQ(decide("applied", 2, "approve"), "false");
  // The panel saw the settled block as the conversation's next change.
  ASSERT_FALSE(changes_.empty());
  const auto* settled = std::get_if<pa::event::Block>(&changes_.back().kind);
  ASSERT_TRUE(settled);
  EXPECT_EQ(settled->block, 2U);
  EXPECT_EQ(std::get<pa::block::Style>(settled->value).style.state, pa::PageStyleStateV1::Applied);

  // A declined proposal leaves its sheet behind: approving the block afterwards finds nothing.
  seed("declined");
  ASSERT_EQ(named_call("page_assist_open", kSpace, "declined"), "true");
  ASSERT_TRUE(assist_->hold_style_proposal("declined", 2, 2, proposal(kProfile)));
  EXPECT_EQ(decide("declined", 2, "decline"), "true");
  EXPECT_EQ(shown_style("declined").state, pa::PageStyleStateV1::Declined);
  EXPECT_EQ(decide("declined", 2, "approve"), "false");
  EXPECT_EQ(style_store->rows.size(), 1U);
}

TEST_F(PageAssistConversations, ContinuingAHandoffStartsWorkOnlyWhenItMayRunAndRecordsHowItWent) {
  const auto handoff_state = [&](const std::string& conversation) {
    const auto shown = assist_->current_conversation(kSpace);
    EXPECT_TRUE(shown && shown->id == conversation);
    return std::get<pa::block::Handoff>(std::get<pa::message::Reply>(shown->messages.at(1)).blocks.at(1)).handoff.state;
  };
  seed("closed");
  ASSERT_EQ(named_call("page_assist_open", kSpace, "closed"), "true");
  EXPECT_EQ(continue_in_work("closed", 0), R"({"work":null,"fault":{"reason":"invalid"}})");
  work_->gate_open = false;
  EXPECT_EQ(continue_in_work("closed", 1), R"({"work":null,"fault":{"reason":"ai_off"}})");
  EXPECT_TRUE(std::holds_alternative<pa::handoff_state::Offered>(handoff_state("closed")));
  EXPECT_TRUE(work_->started.empty());

  work_->gate_open = true;
  EXPECT_EQ(continue_in_work("closed", 1), R"({"work":null,"fault":{"reason":"unavailable"}})");
  EXPECT_EQ(handoff_state("closed"), pa::PageAssistHandoffStateV1(pa::handoff_state::Failed{pa::fault::Unavailable{}}));
  // A failed hand-off is no longer offered.
  EXPECT_EQ(continue_in_work("closed", 1), R"({"work":null,"fault":{"reason":"invalid"}})");

  seed("open");
  ASSERT_EQ(named_call("page_assist_open", kSpace, "open"), "true");
  changes_.clear();
  work_->start_answer = "01J0000000000000000000WRK1";
  EXPECT_EQ(continue_in_work("open", 1), R"({"work":"01J0000000000000000000WRK1","fault":null})");
  EXPECT_EQ(work_->started, (std::vector<std::string>{"Book the trip", "Book the trip"}));
  // A card read back from the store has nothing held for it: its title and summary stand for the objective.
  EXPECT_EQ(work_->objectives, (std::vector<std::optional<std::string>>(2, std::nullopt)));
  // Each hand-off brings the pages of its own conversation's profile only.
  EXPECT_EQ(work_->profiles, (std::vector<std::string>{kProfile, kProfile}));
  // The person's acceptance, the continue command itself, is what each start's Work commands go as.
  EXPECT_EQ(work_->accepted_by, (std::vector<std::string>{"page_assist_continue", "page_assist_continue"}));
  const pa::PageAssistHandoffStateV1 started = pa::handoff_state::Started{"01J0000000000000000000WRK1"};
  EXPECT_EQ(handoff_state("open"), started);
  // The panel saw it start, then started; the store keeps the outcome.
  ASSERT_EQ(changes_.size(), 2U);
  EXPECT_TRUE(std::holds_alternative<pa::handoff_state::Starting>(
      std::get<pa::block::Handoff>(std::get<pa::event::Block>(changes_[0].kind).value).handoff.state));
  EXPECT_EQ(std::get<pa::block::Handoff>(stored_block("open", 1)).handoff.state, started);
}

TEST_F(PageAssistConversations, TheStatusShowsTheTabInFrontAndAQuestionWithoutAModelEndsItsReplyFailed) {
  const std::string tab = "01J000000000000000000000T1";
  ipc::ItemsState items = space_of(kProfile, kSpace);
  ipc::TabView view;
  view.id = tab;
  view.title = "The  front\npage";
  view.url = "https://www.news.test/a";
  items.tabs.push_back(view);
  items.active = tab;
  assist_->mirror_items_update(kWindow, items);
  ASSERT_EQ(assist_->front_tab(kSpace), tab);

  const auto status = json::read<pa::PageAssistStatusV1>(space_call("page_assist_status", kSpace), json::persisted);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->tab, tab);
  EXPECT_EQ(status->page, (pa::PageAssistPageV1{tab, "news.test", "The front page"}));
  // No model is set up for this host.
  EXPECT_EQ(status->availability, pa::PageAssistAvailabilityV1::NoModel);
  EXPECT_FALSE(status->can_pick);
  EXPECT_EQ(status->conversation.id, current_id());
  EXPECT_EQ(call("page_assist_ask", R"({"request":{"space":")" + kSpace + R"(","conversation":")" + current_id() +
                                        R"(","text":"hi","suggestion":null,"attachments":[]}})"),
            R"({"reply":null,"fault":{"reason":"no_model"}})");

  // Past the checks, the message and its reply join the conversation; the reply is running until its turn ends it.
  const std::string id = current_id();
  auto turn = assist_->add_person_message(PageAssistPersonMessage{
      kSpace, id, "see https://a.test/x", std::nullopt, {pa::attachment::Page{tab, "news.test", "The front page"}},
      {"https://a.test/x", "https://a.test/x"}});
  ASSERT_TRUE(turn);
  EXPECT_EQ(turn->reply, 2U);
  EXPECT_FALSE(assist_->add_person_message(PageAssistPersonMessage{kSpace, id, "again", std::nullopt, {}, {}}));
  std::optional<PageAssistAskState> state;
  asio::co_spawn(io_, [&]() -> asio::awaitable<void> { state = co_await assist_->ask_state(kSpace, id); },
                 asio::detached);
  io_.restart();
  io_.run();
  ASSERT_TRUE(state);
  EXPECT_TRUE(state->reply_running);
  EXPECT_EQ(state->named_links, 1U);
  asio::co_spawn(io_, std::move(turn->turn), asio::detached);
  io_.restart();
  io_.run();
  const auto shown = assist_->current_conversation(kSpace);
  ASSERT_TRUE(shown);
  ASSERT_EQ(shown->messages.size(), 2U);
  const auto& reply = std::get<pa::message::Reply>(shown->messages[1]);
  EXPECT_EQ(reply.state, pa::PageAssistReplyStateV1::Failed);
  // The host has no model port: the reply's model cannot be had, as for a provider without a key.
  EXPECT_EQ(reply.fault, pa::PageAssistFaultV1(pa::fault::Model{core::work::runtime::WorkModelFaultV1::MissingKey, {}}));
  // The panel followed every step through the change rule it shares.
  pa::PageAssistConversationV1 panel;
  panel.id = id;
  for (const auto& change : changes_) EXPECT_EQ(pa::fold_change(panel, change), pa::FoldResult::Applied);
  EXPECT_EQ(panel, *shown);
  // The ended reply's conversation went to the saved chats as the panel shows it, titled after the question.
  const auto past = conversations_->list(kProfile, 10);
  ASSERT_EQ(past.size(), 1U);
  EXPECT_EQ(past[0].id, id);
  EXPECT_EQ(past[0].title, shown->title.value_or(""));
  EXPECT_FALSE(past[0].title.empty());
  EXPECT_EQ(past[0].space, kSpace);
  EXPECT_EQ(conversations_->load(kProfile, id), shown);
}

}  // namespace page_assist_conversations_test
