// The page permission prompt against the real shell tables, a scripted engine, a recording store and a manual clock.

#include "nomvel/app/shell/permission_prompts.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "fake_engine.hpp"
#include "nomvel/app/actor/mailbox.hpp"
#include "nomvel/app/actor/shared_state.hpp"
#include "nomvel/app/actor/timer.hpp"
#include "nomvel/app/ports/app_store_port.hpp"
#include "nomvel/app/ports/shell_event_sink.hpp"
#include "nomvel/app/shell/shell_thread.hpp"
#include "nomvel/platform/fakes.hpp"
#include "shell_fixture.hpp"

namespace nomvel::app {
namespace permission_prompts_test {

using core::PagePermissionDecision;
using core::PagePermissionKind;
using core::ids::ItemId;
using ipc::OperationOutcome;
using ipc::OperationReason;
using Input = PagePermissionPromptDecisionInput;
using test_support::item_id;
using test_support::kProfileA;
using test_support::kProfileB;
using namespace std::chrono_literals;


// Stands in for the engine side of a prompt. Each resolve call is kept as (profile, item, serial,
// deny), so std::get<3> in the tests reads whether the page was denied, and the size of `resolved`
// shows that a request was answered exactly once or not yet.
struct PromptEngine : test_support::FakeEngine {
  std::uint8_t resolve_page_permission(core::ids::ProfileId profile, ItemId item, std::uint64_t serial,
                                       bool deny) override {
    resolved.emplace_back(profile, item, serial, deny);
    return resolve_byte;
  }
  // What the engine reports back for a resolve call. Setting kEngineUnsupported makes the call
  // fail while it is still recorded.
  std::uint8_t resolve_byte = kEngineQueued;
  std::vector<std::tuple<core::ids::ProfileId, ItemId, std::uint64_t, bool>> resolved;
};

// A store that never completes anything by itself. It keeps the completion callbacks, and a test
// calls them when it wants the write or read to finish, which lets it inspect the states in
// between. `take` and `take_load` decide whether a request is accepted at all.
struct PromptStore : AppStorePort {
  bool remember_page_permission_decisions(core::ids::ProfileId, std::int64_t revision,
                                          std::span<const core::PagePermissionChange> changes,
                                          PagePermissionWriteReply reply) override {
    // The span does not own its elements, so they are copied for the checks that run after the
    // call has returned.
    written.assign(changes.begin(), changes.end());
    written_over = revision;
    // The parameter hides the member of the same name, hence `this->`. A refused write leaves the
    // stored callback untouched.
    if (take) this->reply = std::move(reply);
    return take;
  }
  bool load_page_permission_decisions(core::ids::ProfileId, PagePermissionLoadReply reply) override {
    ++loads;
    if (take_load) load_reply = std::move(reply);
    return take_load;
  }
  bool take = true;
  bool take_load = true;
  int loads = 0;
  // The catalog revision the last write was based on, which shows whether the answer used the
  // catalog its saved rows came from.
  std::int64_t written_over = 0;
  std::vector<core::PagePermissionChange> written;
  PagePermissionWriteReply reply;
  PagePermissionLoadReply load_reply;
};

// Keeps what the shell sends out: `views` for what is to be drawn, where a view without a prompt
// means nothing is shown, and `dispositions` for the late outcomes of durable answers.
struct PromptEvents : ShellEventSink {
  void page_permission_prompt(std::uint64_t, const ipc::PagePermissionPromptView& view) override {
    views.push_back(view);
  }
  void operation_processed(std::uint64_t, const ipc::OperationDisposition& disposition) override {
    dispositions.push_back(disposition);
  }
  std::vector<ipc::PagePermissionPromptView> views;
  std::vector<ipc::OperationDisposition> dispositions;
};

const core::Ulid kGrantId{9, 1};

// Two tabs of profile A's window 1, with item 1 active and the window focused, so a prompt of item
// 1 starts out in front. Store callbacks post to `actor_core`; nothing drains it by itself, so
// tests receive each message and hand its record to the shell function.
struct PermissionPrompts : ::testing::Test {
  PermissionPrompts() {
    fixture.add_tab(1);
    fixture.add_tab(2);
    EXPECT_TRUE(core::profiles_insert(fixture.shell.profiles, core::ProfileRecord{kProfileA, "A"}));
    fixture.add_window(1, kProfileA, 1);
    fixture.shell.focused_window = 1;
    // The tables are filled before this move. From here on the live ones are `state.tables`, and
    // changes to `fixture.shell` would have no effect on the shell.
    state.tables = std::move(fixture.shell);
    state.ports.engine = engine;
    // Points at the items inside `state`, not at those of the fixture that were just moved from.
    engine->items = &state.tables.items;
    state.ports.store = store;
    state.ports.events = events;
    state.actor_core = std::make_shared<ShellSharedState>(clock);
  }

  // A shown prompt of item 1 for `kind`, expiring in a minute; with saved rows it takes durable answers.
  PagePermissionPrompt& open(PagePermissionRequestKind kind, std::uint64_t serial = 7,
                             PagePermissionPromptState prompt_state = PagePermissionPromptState::Shown) {
    PagePermissionPrompt prompt;
    prompt.profile = kProfileA;
    prompt.item = item_id(1);
    prompt.serial = serial;
    prompt.origin = "https://site.test";
    prompt.request_kind = kind;
    prompt.rememberable = true;
    prompt.document_serial = 3;
    prompt.expires_at = clock.now() + 60s;
    prompt.state = prompt_state;
    // The prompt goes straight into the slot, past the checks and the saved-decision lookup of
    // open_page_permission_prompt, and replaces whatever was there. Nothing is emitted either, so
    // a test that needs a view calls emit_page_permission_prompt itself.
    state.permission_prompt.prompt = std::move(prompt);
    // The reference points into the optional and is only good until the prompt ends or is
    // replaced.
    return *state.permission_prompt.prompt;
  }
  PromptAnswer answer(Input decision, std::uint64_t serial = 7, ItemId item = item_id(1)) {
    // A value is the final answer. An empty result means the outcome is reported through
    // operation_processed instead: later while a write is pending, or already during the call when
    // the store does not take the write.
    return answer_page_permission_prompt(state, "op-1", kProfileA, item, serial, decision);
  }
  // Keeps the order of the queue, so a comparison also checks that the camera is recorded before
  // the microphone for a request of both.
  std::vector<PagePermissionKind> recorded_kinds() const {
    std::vector<PagePermissionKind> kinds;
    for (const auto& d : state.permission_prompt.session_decisions) kinds.push_back(d.kind);
    return kinds;
  }

  test_support::ShellTablesFixture fixture;
  platform::ManualClock clock;
  std::shared_ptr<PromptEngine> engine = std::make_shared<PromptEngine>();
  std::shared_ptr<PromptStore> store = std::make_shared<PromptStore>();
  std::shared_ptr<PromptEvents> events = std::make_shared<PromptEvents>();
  // Declared last and therefore destroyed first, while the clock its `actor_core` was built with
  // still exists.
  ShellState state;
};

// The four misfits get the same refusal and differ in what happens to the prompt. A wrong serial
// or an unavailable choice leaves it open for a proper answer; an expired prompt or one whose tab
// is no longer in front is ended.
TEST_F(PermissionPrompts, AnswersThatNoLongerFitAreRefused) {
  struct Case {
    const char* name;
    std::uint64_t serial;          // the answer's
    // Prompts expire 60 seconds after open(), so advancing by exactly 60s lands on the expiry
    // itself, which already counts as too late.
    std::chrono::seconds advance;  // before answering
    std::optional<std::uint64_t> front;  // the item the window shows, when not item 1
    Input decision;
    bool prompt_stays;
  };
  static constexpr Case kCases[] = {
      {"another serial", 8, 0s, std::nullopt, Input::AllowOnce, true},
      {"after the expiry", 7, 60s, std::nullopt, Input::AllowOnce, false},
      {"another tab in front", 7, 0s, 2, Input::DenyOnce, false},
      {"always without saved rows", 7, 0s, std::nullopt, Input::AlwaysAllow, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    engine->resolved.clear();
    // value_or(1) also puts item 1 back in front after the row that moved to item 2.
    state.tables.windows.records[1].active_item = item_id(c.front.value_or(1));
    open(1);
    // The clock is not turned back between rows. That does no harm, because open() counts the
    // expiry from the current time and so gives the next row a full minute.
    clock.advance(c.advance);
    EXPECT_EQ(answer(c.decision, c.serial), answers::kInvalidScope);
    EXPECT_EQ(state.permission_prompt.prompt.has_value(), c.prompt_stays);
    // A prompt that goes is denied to the engine; none is recorded for the page.
    EXPECT_EQ(engine->resolved.size(), c.prompt_stays ? 0u : 1u);
    EXPECT_TRUE(state.permission_prompt.session_decisions.empty());
    if (!c.prompt_stays) {
      // The engine is told to deny even in the row that answered AllowOnce, because the answer
      // came too late to count.
      EXPECT_TRUE(std::get<3>(engine->resolved[0]));
      EXPECT_FALSE(events->views.back().prompt);
    }
  }
}

// Checks that the kinds drawn and the kinds recorded come out the same for a request. Kind 5
// stands for two permissions and gives two decisions from one answer, while kinds 3 and 4 show no
// prompt and record nothing, although answering them still returns kApplied.
TEST_F(PermissionPrompts, OneTimeAnswersRecordEachKindOfTheRequest) {
  struct Case {
    PagePermissionRequestKind kind;
    std::vector<PagePermissionKind> recorded;
    std::vector<ipc::PagePermissionKindView> shown;
  };
  using View = ipc::PagePermissionKindView;
  const Case cases[] = {
      {0, {PagePermissionKind::Geolocation}, {View::Geolocation}},
      {1, {PagePermissionKind::Camera}, {View::Camera}},
      {2, {PagePermissionKind::Microphone}, {View::Microphone}},
      {3, {}, {}},
      {4, {}, {}},
      {5, {PagePermissionKind::Camera, PagePermissionKind::Microphone}, {View::Camera, View::Microphone}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.kind));
    state.permission_prompt.session_decisions.clear();
    open(c.kind);
    emit_page_permission_prompt(state);
    const auto& shown = events->views.back().prompt;
    EXPECT_EQ(shown.has_value(), !c.shown.empty());
    if (shown) {
      EXPECT_EQ(shown->kinds, c.shown);
    }
    EXPECT_EQ(answer(Input::AllowOnce), answers::kApplied);
    EXPECT_EQ(recorded_kinds(), c.recorded);
    for (const auto& d : state.permission_prompt.session_decisions) {
      EXPECT_EQ(d.origin, "https://site.test");
      // The 3 comes from open(): a decision belongs to the document that asked, which is what
      // later lets a new document drop it.
      EXPECT_EQ(d.document_serial, 3u);
      EXPECT_FALSE(d.deny);
    }
  }
}

TEST_F(PermissionPrompts, TheThirtyThirdDecisionPushesOutTheOldest) {
  // Serial 1 is denied and serials 2 to 33 are allowed. The decisions otherwise share item,
  // origin, kind and document, so the size check below also shows that equal decisions are queued
  // separately and not merged.
  for (std::uint64_t serial = 1; serial <= 33; ++serial) {
    open(1, serial);
    ASSERT_EQ(answer(serial == 1 ? Input::DenyOnce : Input::AllowOnce, serial), answers::kApplied);
  }
  const auto& queue = state.permission_prompt.session_decisions;
  ASSERT_EQ(queue.size(), kMaxSessionPermissionDecisions);
  // The first answer was the only deny; it is gone.
  EXPECT_TRUE(std::ranges::none_of(queue, [](const SessionPermissionDecision& d) { return d.deny; }));
}

// The decision is recorded only if the engine accepts the resolution. Otherwise the shell would
// remember an allow for camera and microphone that the page never received. The prompt still ends,
// since its request cannot be answered through this engine.
TEST_F(PermissionPrompts, AnEngineThatCannotResolveLeavesNoDecision) {
  engine->resolve_byte = kEngineUnsupported;
  open(5);
  EXPECT_EQ(answer(Input::AllowOnce), answers::kNativeRefused);
  EXPECT_FALSE(state.permission_prompt.prompt);
  EXPECT_TRUE(state.permission_prompt.session_decisions.empty());
}

// One durable answer to a two-kind request becomes one change per kind. The camera has a saved
// row, so it is changed in place by id, with revision 4 as the expected one; the microphone has no
// row for this site, so one is added.
TEST_F(PermissionPrompts, ADurableDenyChangesTheSavedAllowAndAddsTheMissingGrant) {
  auto& prompt = open(5, 7, PagePermissionPromptState::ShownWithSaved);
  core::PagePermissionCatalog catalog;
  catalog.grants = {{kGrantId, "https://site.test", 4, PagePermissionKind::Camera, PagePermissionDecision::Allow},
                    {core::Ulid{9, 2}, "https://other.test", 1, PagePermissionKind::Microphone,
                     PagePermissionDecision::Allow}};
  // The microphone row of other.test must not be taken for this site's. If it were, the second
  // change would be a SetDecision on a foreign row instead of an Add.
  prompt.saved = saved_decisions_of_prompt(catalog, prompt);

  EXPECT_EQ(answer(Input::AlwaysDeny), std::nullopt);
  ASSERT_EQ(store->written.size(), 2u);
  const auto& change = store->written[0];
  EXPECT_EQ(change.op, core::PagePermissionChange::Op::SetDecision);
  EXPECT_EQ(change.id, kGrantId);
  EXPECT_EQ(change.expected_revision, 4);
  EXPECT_EQ(change.decision, PagePermissionDecision::Deny);
  const auto& added = store->written[1];
  EXPECT_EQ(added.op, core::PagePermissionChange::Op::Add);
  EXPECT_EQ(added.kind, PagePermissionKind::Microphone);
  EXPECT_EQ(added.origin, "https://site.test");
  EXPECT_EQ(added.decision, PagePermissionDecision::Deny);

  // The prompt now shows it is being processed, and a second durable answer is refused.
  ASSERT_TRUE(events->views.back().prompt);
  EXPECT_TRUE(events->views.back().prompt->processing);
  EXPECT_EQ(state.permission_prompt.prompt->state, PagePermissionPromptState::Writing);
  // A write is already under way, so accepting this would put two answers on one request. The
  // engine and the event sink stay silent too, as the first answer has no outcome yet.
  EXPECT_EQ(answer(Input::AlwaysAllow), answers::kInvalidScope);
  EXPECT_TRUE(engine->resolved.empty());
  EXPECT_TRUE(events->dispositions.empty());

  // The store's answer comes back to the shell as a message naming the prompt and the token.
  store->reply(PagePermissionWriteResult::Written);
  // The completion callback does not touch the prompt itself; it posts a message, and the shell's
  // state changes only when that message is handled. Profile, item, serial and token travel along
  // so a late completion can be matched against the prompt then in the slot.
  ShellMessage message = recv_shell_message(*state.actor_core);
  ASSERT_EQ(message.kind(), kPagePermissionWriteKind);
  const auto* record = message.attached<PagePermissionWriteRecord>(kPagePermissionWriteAt);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(std::tie(record->profile, record->item, record->serial, record->token),
            std::tie(kProfileA, prompt.item, prompt.serial, "op-1"));
}

// The person chose to allow, yet the engine is told to deny: a choice that could not be saved is
// not applied even once. The call itself returns empty and the refusal arrives as a disposition
// carrying the token.
TEST_F(PermissionPrompts, ADurableAnswerTheStoreRefusesFallsBackToAOneTimeDeny) {
  store->take = false;
  auto& prompt = open(1, 7, PagePermissionPromptState::ShownWithSaved);
  // An entry without a grant says the kind was looked up and has no saved row, which differs from
  // an empty `saved`.
  prompt.saved = {{PagePermissionKind::Camera, std::nullopt}};
  EXPECT_EQ(answer(Input::AlwaysAllow), std::nullopt);
  EXPECT_FALSE(state.permission_prompt.prompt);
  ASSERT_EQ(engine->resolved.size(), 1u);
  EXPECT_TRUE(std::get<3>(engine->resolved[0]));
  ASSERT_EQ(events->dispositions.size(), 1u);
  EXPECT_EQ(events->dispositions[0], (ipc::OperationDisposition{"op-1", answers::kStoreRefused.outcome, answers::kStoreRefused.reason}));
}

// The camera is already saved as Allow, so AlwaysAllow yields no change to write. The answer is
// refused before the store is called, and the prompt keeps its state instead of moving to Writing.
TEST_F(PermissionPrompts, ADurableAnswerThatChangesNothingIsRefused) {
  auto& prompt = open(1, 7, PagePermissionPromptState::ShownWithSaved);
  prompt.saved = {{PagePermissionKind::Camera,
                   core::PagePermissionGrant{kGrantId, "https://site.test", 2, PagePermissionKind::Camera,
                                             PagePermissionDecision::Allow}}};
  EXPECT_EQ(answer(Input::AlwaysAllow),
            (OperationAnswer{OperationOutcome::Rejected, OperationReason::StoreReconciliationFailed}));
  EXPECT_TRUE(store->written.empty());
  EXPECT_EQ(state.permission_prompt.prompt->state, PagePermissionPromptState::ShownWithSaved);
}

TEST_F(PermissionPrompts, ClosingTheTabOfThePromptCancelsIt) {
  open(1);
  // Item 2 has no prompt, so closing it must leave the one of item 1 alone.
  cancel_prompt_of_item(state, item_id(2));
  EXPECT_TRUE(state.permission_prompt.prompt);
  EXPECT_TRUE(engine->resolved.empty());
  cancel_prompt_of_item(state, item_id(1));
  EXPECT_FALSE(state.permission_prompt.prompt);
  ASSERT_EQ(engine->resolved.size(), 1u);
  EXPECT_TRUE(std::get<3>(engine->resolved[0]));
}

// After the durable answer the caller holds only the token "op-1", as the call returned empty. If
// the prompt vanished without a disposition, that operation would never be settled. Forgetting
// profile B first shows that only the prompt's own profile ends it.
TEST_F(PermissionPrompts, CancellingAPendingDurableAnswerReportsItsToken) {
  auto& prompt = open(1, 7, PagePermissionPromptState::ShownWithSaved);
  prompt.saved = {{PagePermissionKind::Camera, std::nullopt}};
  ASSERT_EQ(answer(Input::AlwaysAllow), std::nullopt);
  forget_profile_page_permissions(state, kProfileB);
  EXPECT_TRUE(state.permission_prompt.prompt);
  forget_profile_page_permissions(state, kProfileA);
  EXPECT_FALSE(state.permission_prompt.prompt);
  ASSERT_EQ(events->dispositions.size(), 1u);
  EXPECT_EQ(events->dispositions[0].reason, OperationReason::InvalidScope);
}

TEST_F(PermissionPrompts, ANewDocumentDropsTheDecisionsOfOthers) {
  open(1);
  ASSERT_EQ(answer(Input::AllowOnce), answers::kApplied);
  // Changes the prompt in the slot through the returned reference. The recorded decision belongs
  // to document 3 and the new prompt to document 4, so forgetting all but 4 drops the decision and
  // keeps the prompt; forgetting all but 5 then ends the prompt as well.
  open(2, 8).document_serial = 4;
  forget_other_document_decisions(state, item_id(1), 4);
  EXPECT_TRUE(state.permission_prompt.session_decisions.empty());
  EXPECT_TRUE(state.permission_prompt.prompt);
  forget_other_document_decisions(state, item_id(1), 5);
  EXPECT_FALSE(state.permission_prompt.prompt);
}

TEST_F(PermissionPrompts, TheEntryCarriesTheRequestAndItsPlacement) {
  open(0, 255).blocked_by_system = true;
  set_page_permission_card_host(state, true);
  emit_page_permission_prompt(state);
  const auto& entry = events->views.back().prompt;
  ASSERT_TRUE(entry);
  // The request id is the serial in hexadecimal, padded to 16 digits: 255 becomes ff after
  // fourteen zeros.
  EXPECT_EQ(entry->request_id, "00000000000000ff");
  EXPECT_EQ(entry->profile_id, kProfileA.to_string());
  EXPECT_EQ(entry->item_id, item_id(1).to_string());
  EXPECT_TRUE(entry->in_sidebar);
  EXPECT_TRUE(entry->blocked_by_system);
  EXPECT_FALSE(entry->processing);
  // The placement last emitted is kept in the layout state, next to the flags checked below.
  EXPECT_EQ(state.window_layout.prompt_emitted_in_sidebar, true);

  // Without the card host it is a sheet over the page; a prompt still looking up saved decisions is not shown.
  set_page_permission_card_host(state, false);
  emit_page_permission_prompt(state);
  EXPECT_FALSE(events->views.back().prompt->in_sidebar);
  EXPECT_FALSE(state.window_layout.presentation_flags.prompt_in_sidebar);
  // Emitting during the lookup still sends a view, but one without a prompt, and clears
  // prompt_shown so that the layout agrees with it.
  state.permission_prompt.prompt->state = PagePermissionPromptState::LookingUp;
  emit_page_permission_prompt(state);
  EXPECT_FALSE(events->views.back().prompt);
  EXPECT_FALSE(state.window_layout.presentation_flags.prompt_shown);
  // Later views carry a newer revision, so a receiver can tell a stale view from the current one.
  EXPECT_TRUE(ipc::projection_revision_is_older(events->views.front().projection_revision,
                                                events->views.back().projection_revision));
}


// A catalog of the site's saved grants for the kinds given.
core::PagePermissionCatalog catalog_of(std::vector<std::pair<PagePermissionKind, PagePermissionDecision>> grants) {
  std::vector<core::PagePermissionGrant> rows;
  std::uint64_t n = 1;
  for (const auto& [kind, decision] : grants) {
    // The ids only need to differ within one catalog, so they count up from 1; each row has
    // revision 1.
    rows.push_back({core::Ulid{7, n++}, "https://site.test", 1, kind, decision});
  }
  // The 4 is the revision of the whole catalog, separate from the rows' own. A durable answer
  // given after this read must be written over 4, which is checked through `written_over`.
  auto catalog = core::validate_page_permission_catalog(std::move(rows), 4);
  EXPECT_TRUE(catalog.has_value());
  return catalog ? *catalog : core::PagePermissionCatalog{};
}

PagePermissionReadRecord read_of(const PagePermissionPrompt& prompt, PagePermissionLoad result) {
  // Profile, item and serial are copied from the prompt so that the record is accepted as its own;
  // a test that wants a stale completion changes one of them afterwards.
  return {prompt.profile, prompt.item, prompt.serial, std::move(result)};
}

// For a request of camera and microphone one saved Deny is enough to block, an allow needs both
// kinds saved as Allow, and anything else asks the person. A camera Allow alone therefore asks,
// and a Geolocation Deny has no bearing on this request.
TEST_F(PermissionPrompts, SavedDecisionsSettleAPromptOrLetThePersonBeAsked) {
  using D = PagePermissionDecision;
  struct Case {
    const char* name;
    std::vector<std::pair<PagePermissionKind, D>> saved;
    std::optional<bool> denied;  // none: the person is asked
  };
  const Case cases[] = {
      {"camera allowed, microphone unsaved", {{PagePermissionKind::Camera, D::Allow}}, std::nullopt},
      {"nothing saved", {}, std::nullopt},
      {"both allowed", {{PagePermissionKind::Camera, D::Allow}, {PagePermissionKind::Microphone, D::Allow}}, false},
      {"camera blocked", {{PagePermissionKind::Camera, D::Deny}}, true},
      {"microphone blocked", {{PagePermissionKind::Camera, D::Allow}, {PagePermissionKind::Microphone, D::Deny}},
       true},
      {"another kind saved", {{PagePermissionKind::Geolocation, D::Deny}}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    engine->resolved.clear();
    events->views.clear();
    auto& prompt = open(5, 7, PagePermissionPromptState::LookingUp);
    take_saved_decisions(state, read_of(prompt, catalog_of(c.saved)));
    if (c.denied) {
      EXPECT_FALSE(state.permission_prompt.prompt);
      ASSERT_EQ(engine->resolved.size(), 1u);
      EXPECT_EQ(std::get<3>(engine->resolved[0]), *c.denied);
      // A prompt that was never shown is not drawn when it ends.
      EXPECT_TRUE(events->views.empty());
    } else {
      ASSERT_TRUE(state.permission_prompt.prompt);
      EXPECT_EQ(state.permission_prompt.prompt->state, PagePermissionPromptState::ShownWithSaved);
      // Both kinds get an entry, including those without a saved row; a durable answer needs them
      // to choose between adding and changing.
      EXPECT_EQ(state.permission_prompt.prompt->saved.size(), 2u);
      // A lasting answer is written over the catalog the rows were read from.
      EXPECT_EQ(answer(Input::AlwaysAllow), std::nullopt);
      EXPECT_EQ(store->written_over, 4);
      // The durable answer left the prompt in Writing. Clearing the slot by hand skips the normal
      // ending, so the engine is not told anything and `resolved` stays empty for the next check.
      state.permission_prompt.prompt.reset();
      EXPECT_TRUE(engine->resolved.empty());
      ASSERT_FALSE(events->views.empty());
      EXPECT_TRUE(events->views.back().prompt);
    }
  }
  EXPECT_TRUE(events->dispositions.empty());
}

// A page's request as the engine hands it over: item 1's location, from the site of the saved grants.
PagePermissionPrompt request_of(std::uint64_t serial, PagePermissionRequestKind kind = 0,
                                std::string origin = "https://site.test") {
  // Only what identifies the request is set; the remaining fields keep their defaults.
  PagePermissionPrompt request;
  request.profile = kProfileA;
  request.item = item_id(1);
  request.serial = serial;
  request.origin = std::move(origin);
  request.request_kind = kind;
  return request;
}

// Runs the whole path of a request: open, lookup in the store, message back to the shell, then
// either a silent resolution from the saved row or a shown prompt. A saved camera Deny does not
// answer a location request, so the person is still asked.
TEST_F(PermissionPrompts, APagesRequestLooksUpTheSavedDecisionsAndIsShownOnlyWhenTheyDoNotAnswerIt) {
  using D = PagePermissionDecision;
  struct Case {
    const char* name;
    std::vector<std::pair<PagePermissionKind, D>> saved;
    std::optional<bool> denied;  // none: the person is asked
  };
  const Case cases[] = {
      {"nothing saved", {}, std::nullopt},
      {"allowed before", {{PagePermissionKind::Geolocation, D::Allow}}, false},
      {"denied before", {{PagePermissionKind::Geolocation, D::Deny}}, true},
      {"only the camera saved", {{PagePermissionKind::Camera, D::Deny}}, std::nullopt},
  };
  std::uint64_t serial = 20;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    engine->resolved.clear();
    events->views.clear();
    state.permission_prompt.prompt.reset();
    // Each row uses a fresh serial, starting at 21, so the tuple checked further down can only
    // come from this row's request.
    open_page_permission_prompt(state, request_of(++serial));
    // Not shown while the store looks the site up.
    ASSERT_TRUE(state.permission_prompt.prompt);
    EXPECT_EQ(state.permission_prompt.prompt->state, PagePermissionPromptState::LookingUp);
    EXPECT_TRUE(events->views.empty());
    ASSERT_TRUE(store->load_reply);
    // Takes the callback out and leaves null behind. The assertion above then proves in the next
    // row that a new load was requested, rather than finding the old callback.
    std::exchange(store->load_reply, nullptr)(catalog_of(c.saved));
    ShellMessage read = recv_shell_message(*state.actor_core);
    ASSERT_EQ(read.kind(), kPagePermissionReadKind);
    take_saved_decisions(state, std::move(*read.attached<PagePermissionReadRecord>(kPagePermissionReadAt)));
    if (c.denied) {
      EXPECT_FALSE(state.permission_prompt.prompt);
      ASSERT_EQ(engine->resolved.size(), 1u);
      EXPECT_EQ(engine->resolved[0], std::tuple(kProfileA, item_id(1), serial, *c.denied));
      EXPECT_TRUE(events->views.empty());
    } else {
      ASSERT_TRUE(state.permission_prompt.prompt);
      EXPECT_EQ(state.permission_prompt.prompt->state, PagePermissionPromptState::ShownWithSaved);
      EXPECT_TRUE(engine->resolved.empty());
      ASSERT_FALSE(events->views.empty());
      ASSERT_TRUE(events->views.back().prompt);
      EXPECT_EQ(events->views.back().prompt->origin, "https://site.test");
      EXPECT_EQ(events->views.back().prompt->kinds, std::vector{ipc::PagePermissionKindView::Geolocation});
    }
  }
}

// These requests are settled at once with a single engine call and no store lookup. The first four
// are denied; the last is allowed because a matching one-time decision is already recorded for the
// page.
TEST_F(PermissionPrompts, APagesRequestThatCannotBeShownIsDeniedAndOneAnsweredForThePageIsAnsweredAgain) {
  struct Case {
    const char* name;
    // Brings the shell into the row's situation just before the request arrives.
    std::function<void(PermissionPrompts&)> before;
    PagePermissionPrompt request;
    bool denied;
  };
  const Case cases[] = {
      {"another prompt is up", [](PermissionPrompts& t) { t.open(1, 7); }, request_of(30), true},
      {"its tab is not in front",
       [](PermissionPrompts& t) { t.state.tables.windows.records.at(1).active_item = item_id(2); }, request_of(31),
       true},
      {"a kind never shown", [](PermissionPrompts&) {}, request_of(32, 3), true},
      {"an origin that is not a site's", [](PermissionPrompts&) {},
       request_of(33, 0, "https://site.test/page"), true},
      {"allowed once on this page",
       [](PermissionPrompts& t) {
         t.state.permission_prompt.session_decisions.push_back(
             {kProfileA, item_id(1), "https://site.test", 0, PagePermissionKind::Geolocation, false});
       },
       request_of(34), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    engine->resolved.clear();
    store->loads = 0;
    // Resets the slot and the one-time decisions together; a leftover decision or prompt would
    // settle the next row for the wrong reason.
    state.permission_prompt = {};
    state.tables.windows.records.at(1).active_item = item_id(1);
    c.before(*this);
    // A copy, because the request under test might overwrite the slot. In the first row, prompt 7
    // must still be there after request 30 was denied.
    const auto before = state.permission_prompt.prompt;
    open_page_permission_prompt(state, c.request);
    ASSERT_EQ(engine->resolved.size(), 1u);
    EXPECT_EQ(engine->resolved[0], std::tuple(kProfileA, item_id(1), c.request.serial, c.denied));
    // The slot keeps what it held; nothing was looked up.
    EXPECT_EQ(state.permission_prompt.prompt.has_value(), before.has_value());
    if (before) EXPECT_EQ(state.permission_prompt.prompt->serial, before->serial);
    EXPECT_EQ(store->loads, 0);
  }
}

TEST_F(PermissionPrompts, ACompletionForAnotherPromptOrAFailedReadEndsOnlyItsOwn) {
  auto& prompt = open(1, 7, PagePermissionPromptState::LookingUp);
  // Another serial (a replaced prompt) and a write completion while no write is under way are ignored.
  PagePermissionReadRecord stale = read_of(prompt, catalog_of({}));
  // The prompt has serial 7, so a read for 6 belongs to an earlier request of the same tab and
  // must not settle this one.
  stale.serial = 6;
  take_saved_decisions(state, std::move(stale));
  // Profile, item and serial all match here; the completion is ignored because the prompt is in
  // LookingUp and not waiting for a write.
  take_decision_write(state, {kProfileA, prompt.item, prompt.serial, "op-1", 0});
  ASSERT_TRUE(state.permission_prompt.prompt);
  EXPECT_EQ(state.permission_prompt.prompt->state, PagePermissionPromptState::LookingUp);
  EXPECT_TRUE(engine->resolved.empty());

  // Without a readable catalog the shell cannot tell whether the site was blocked before, so the
  // request is denied rather than shown.
  take_saved_decisions(state, read_of(prompt, std::unexpected(PagePermissionReadFailure::ReadFailed)));
  EXPECT_FALSE(state.permission_prompt.prompt);
  ASSERT_EQ(engine->resolved.size(), 1u);
  EXPECT_TRUE(std::get<3>(engine->resolved[0]));

  // A prompt whose tab left the front is abandoned when its read arrives.
  auto& moved = open(1, 8, PagePermissionPromptState::LookingUp);
  state.tables.windows.records.at(1).active_item = item_id(2);
  // The read succeeded and found nothing, which would normally show the prompt. Being in front is
  // checked again on arrival, because the tab can change during the lookup.
  take_saved_decisions(state, read_of(moved, catalog_of({})));
  EXPECT_FALSE(state.permission_prompt.prompt);
  EXPECT_EQ(engine->resolved.size(), 2u);
}

// A durable answer passes through Writing and Reloading, and the engine hears nothing until the
// read-back. The read-back decides between allow and deny; the write result only selects the
// reported reason. For example, OutcomeUnknown with Allow read back is applied, while Written with
// Deny read back is denied as a failed reconciliation.
TEST_F(PermissionPrompts, ARememberedAnswerIsAppliedOnlyOnceTheReadBackShowsIt) {
  using D = PagePermissionDecision;
  using W = PagePermissionWriteResult;
  const OperationAnswer unknown{OperationOutcome::Rejected, OperationReason::StoreOutcomeUnknown};
  const OperationAnswer reconciliation{OperationOutcome::Rejected, OperationReason::StoreReconciliationFailed};
  struct Case {
    const char* name;
    W written;
    std::vector<std::pair<PagePermissionKind, D>> read_back;
    bool allowed;  // what the engine is told
    OperationAnswer answer;
  };
  const Case cases[] = {
      {"written and confirmed", W::Written, {{PagePermissionKind::Camera, D::Allow}}, true, answers::kApplied},
      {"outcome unknown, confirmed", W::OutcomeUnknown, {{PagePermissionKind::Camera, D::Allow}}, true,
       answers::kApplied},
      {"competing change, confirmed", W::CompetingChange, {{PagePermissionKind::Camera, D::Allow}}, true,
       answers::kUnchanged},
      {"written, another decision read", W::Written, {{PagePermissionKind::Camera, D::Deny}}, false, reconciliation},
      {"written, none read", W::Written, {}, false, reconciliation},
      {"competing change, another decision read", W::CompetingChange, {{PagePermissionKind::Camera, D::Deny}}, false,
       answers::kStoreConflict},
      {"competing change, none read", W::CompetingChange, {}, false, answers::kStoreConflict},
      {"outcome unknown, another decision read", W::OutcomeUnknown, {{PagePermissionKind::Camera, D::Deny}}, false,
       unknown},
      {"outcome unknown, none read", W::OutcomeUnknown, {}, false, unknown},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    engine->resolved.clear();
    events->dispositions.clear();
    auto& prompt = open(1, 7, PagePermissionPromptState::ShownWithSaved);
    prompt.saved = {{PagePermissionKind::Camera, std::nullopt}};
    ASSERT_EQ(answer(Input::AlwaysAllow), std::nullopt);
    store->reply(c.written);
    ShellMessage written = recv_shell_message(*state.actor_core);
    ASSERT_EQ(written.kind(), kPagePermissionWriteKind);
    // Even a plain Written does not end the prompt; it starts a second load, whose callback is
    // called below.
    take_decision_write(state, *written.attached<PagePermissionWriteRecord>(kPagePermissionWriteAt));
    ASSERT_TRUE(state.permission_prompt.prompt);
    EXPECT_EQ(state.permission_prompt.prompt->state, PagePermissionPromptState::Reloading);
    ASSERT_TRUE(store->load_reply);
    EXPECT_TRUE(engine->resolved.empty());

    store->load_reply(catalog_of(c.read_back));
    ShellMessage read = recv_shell_message(*state.actor_core);
    ASSERT_EQ(read.kind(), kPagePermissionReadKind);
    // The item's key is also in the message's own bytes, apart from the attached record.
    EXPECT_EQ(read.bytes16(kPagePermissionReadItemAt), timer_key_of(item_id(1).value()));
    take_saved_decisions(state, std::move(*read.attached<PagePermissionReadRecord>(kPagePermissionReadAt)));
    EXPECT_FALSE(state.permission_prompt.prompt);
    ASSERT_EQ(engine->resolved.size(), 1u);
    // The engine takes a deny flag, the opposite of the table's `allowed`.
    EXPECT_EQ(std::get<3>(engine->resolved[0]), !c.allowed);
    ASSERT_EQ(events->dispositions.size(), 1u);
    EXPECT_EQ(events->dispositions[0], (ipc::OperationDisposition{"op-1", c.answer.outcome, c.answer.reason}));
  }
}

// StorageFailed and Refused end the prompt as soon as the write completion is handled, without
// waiting for a read-back. A write that succeeded ends the same way when the store does not take
// the reload, because the saved decision can then not be confirmed.
TEST_F(PermissionPrompts, AWriteThatFailsOrWhoseReadBackIsNotTakenBlocks) {
  const OperationAnswer reconciliation{OperationOutcome::Rejected, OperationReason::StoreReconciliationFailed};
  struct Case {
    const char* name;
    PagePermissionWriteResult written;
    bool take_load;
    OperationAnswer answer;
  };
  const Case cases[] = {
      {"storage failed", PagePermissionWriteResult::StorageFailed, true, reconciliation},
      {"refused", PagePermissionWriteResult::Refused, true, answers::kStoreRefused},
      {"the read-back not taken", PagePermissionWriteResult::Written, false, answers::kStoreRefused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    engine->resolved.clear();
    events->dispositions.clear();
    store->take_load = c.take_load;
    auto& prompt = open(1, 7, PagePermissionPromptState::ShownWithSaved);
    prompt.saved = {{PagePermissionKind::Camera, std::nullopt}};
    ASSERT_EQ(answer(Input::AlwaysDeny), std::nullopt);
    // The record is built by hand, skipping the callback and the message. The write result travels
    // in it as a plain byte, hence the cast.
    take_decision_write(state, {kProfileA, item_id(1), 7, "op-1", static_cast<std::uint8_t>(c.written)});
    EXPECT_FALSE(state.permission_prompt.prompt);
    ASSERT_EQ(engine->resolved.size(), 1u);
    EXPECT_TRUE(std::get<3>(engine->resolved[0]));
    ASSERT_EQ(events->dispositions.size(), 1u);
    EXPECT_EQ(events->dispositions[0], (ipc::OperationDisposition{"op-1", c.answer.outcome, c.answer.reason}));
  }
}

// Each row breaks one condition and the loop then repairs it, so a failure points to that
// condition alone. A tool view over the window is no such condition: item 1 is still the window's
// active tab.
TEST_F(PermissionPrompts, APromptIsInFrontOnlyWhileItsTabIsTheVisibleWindowsActiveTabWithALiveView) {
  const auto& prompt = open(1);
  const auto tab = [](ShellState& s) -> core::Tab& {
    // items_get hands out a const pointer, but the tables belong to the non-const `state`, so
    // writing through the cast is allowed. The item must exist, since the result is used without a
    // null check.
    return std::get<core::Tab>(const_cast<core::Item*>(core::items_get(s.tables.items, item_id(1)))->kind);
  };
  struct Case {
    const char* name;
    std::function<void(ShellState&)> change;
    bool in_front;
  };
  // Last: the tab does not come back.
  const Case cases[] = {
      {"the browser view", [](ShellState&) {}, true},
      {"a tool view over the window that holds the tab",
       [](ShellState& s) {
         s.tool_views.window = 1;
         s.tool_views.value = ToolView::Settings;
       },
       true},
      {"another tab active", [](ShellState& s) { s.tables.windows.records.at(1).active_item = item_id(2); }, false},
      {"the window hidden", [](ShellState& s) { s.window_layout.presentation_flags.app_window_shown = false; }, false},
      {"the window not active", [](ShellState& s) { s.window_layout.presentation_flags.app_window_active = false; },
       false},
      {"no focused window", [](ShellState& s) { s.tables.focused_window.reset(); }, false},
      {"the view not live", [&](ShellState& s) { tab(s).view_open = false; }, false},
      {"the tab gone", [](ShellState& s) { static_cast<void>(core::items_remove_subtree(s.tables.items, item_id(1))); },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.change(state);
    EXPECT_EQ(is_prompt_item_in_front(state, prompt), c.in_front);
    state.tool_views.window.reset();
    state.tool_views.value = ToolView::None;
    state.tables.windows.records.at(1).active_item = item_id(1);
    // The defaults have the window shown and active; the first row relies on the same values.
    state.window_layout.presentation_flags = {};
    state.tables.focused_window = 1;
    // After the last row the item is gone and `tab` would dereference null, so the view is
    // reopened only while the item exists.
    if (core::items_get(state.tables.items, item_id(1)) != nullptr) tab(state).view_open = true;
  }
}

}  // namespace permission_prompts_test
}  // namespace nomvel::app
