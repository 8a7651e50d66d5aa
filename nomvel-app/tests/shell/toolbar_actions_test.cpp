// The admission of clicks on the toolbar actions the chrome was shown, with the scripted engine and captured standard
// error.

#include "nomvel/app/shell/toolbar_actions.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "nomvel/app/actor/message.hpp"
#include "nomvel/app/shell/extension_toolbar.hpp"
#include "nomvel/app/shell/projections.hpp"
#include "nomvel/core/ulid.hpp"
#include "shell_areas_fixture.hpp"

namespace nomvel::app {
namespace toolbar_actions_test {

using ipc::OperationOutcome;
using ipc::OperationReason;

// ---- clicks on the buttons the chrome was shown ----

using test_support::item_id;
using test_support::kProfileA;
using test_support::kProfileB;

// The clicks below carry this installation, and the refusal row that adds one to its low half must
// name an installation that has no action shown.
constexpr core::Ulid kInstall{0x0190'0000'0000'0001, 0x0000'0000'0000'0002};
constexpr core::Ulid kRuntime{5, 6};
constexpr std::uint64_t kHandle = 9;
constexpr std::uint64_t kGeneration = 0xa;
// One row sends 9 against generation 0xa and another 0xaf against this revision, so both are just
// one below what is shown.
constexpr std::uint64_t kRevision = 0xb0;

// Builds a click that agrees with what ToolbarClickRig::show puts on display in profile,
// installation, generation and revision. Tests of a refusal start from it and spoil one thing.
ToolbarActionClick click(ToolbarActionMode mode = ToolbarActionMode::Activate) {
  return ToolbarActionClick{kProfileA, kInstall, kGeneration, kRevision, {790, 4, 10, 20}, mode};
}

// The view holds the installation, generation and revision as text while a click holds them as
// numbers, so admission has to bring the two forms together before it can compare them.
ipc::ExtensionActionView shown_action(core::Ulid install, std::uint64_t generation, std::uint64_t revision,
                                      bool enabled = true) {
  ipc::ExtensionActionView view;
  view.runtime = {core::format_ulid(install), ipc::operation_id_text(generation)};
  view.revision = ipc::operation_id_text(revision);
  view.label = "Notes";
  view.enabled = enabled;
  return view;
}

// Profile A's extensions run in a live runtime, and the chrome of window 1 was shown one enabled action on tab 1.
struct ToolbarClickRig : test_support::ShellAreasRig {
  ToolbarClickRig() { show(); }
  // Replaces both the surface and the shown record of profile A, so calling it again starts from a
  // known state. With live false the identity, the handle and the shown action stay the same,
  // which leaves the ended runtime as the sole reason for a refusal.
  void show(bool live = true) {
    auto runtime = std::make_shared<ExtensionSurfaceRuntime>();
    runtime->live = live;
    runtime->identity = kRuntime;
    runtime->handle = kHandle;
    state.extension_runtimes.surfaces[kProfileA] = ExtensionSurfaceRecord{runtime, true, 3, nullptr};
    state.projections.toolbar_action_records[kProfileA] = {
        ToolbarActionRecord{1, item_id(1), {shown_action(kInstall, kGeneration, kRevision)}}};
  }
  // Gives a reference into the first record of profile A, so an edit changes what the next click
  // is checked against. The record must exist: after the records are cleared, the index 0 has
  // nothing to refer to.
  std::vector<ipc::ExtensionActionView>& shown() {
    return state.projections.toolbar_action_records[kProfileA][0].actions;
  }
  // Captures standard error around the one call, so the returned text belongs to this click alone.
  // The answer is stored before the capture is read, because reading it ends the capture.
  std::pair<OperationAnswer, std::string> run(const ToolbarActionClick& c) {
    ::testing::internal::CaptureStderr();
    const OperationAnswer answer = invoke_toolbar_action(state, c);
    return {answer, ::testing::internal::GetCapturedStderr()};
  }
  static std::string line(std::string_view reason) {
    return std::string(kToolbarRejectedLine) + std::string(reason) + "\n";
  }
};
// The rig is kept apart from ::testing::Test so that the table loops can also build a fresh one as
// a local for every row.
struct ToolbarClicks : ::testing::Test, ToolbarClickRig {};

TEST_F(ToolbarClicks, AShownActionGoesToTheEngineAndWaitsForItsSettlement) {
  for (const auto mode : {ToolbarActionMode::Activate, ToolbarActionMode::Menu}) {
    auto [answer, logged] = run(click(mode));
    EXPECT_EQ(answer, answers::kNativePending);
    EXPECT_EQ(logged, "");
  }
  // Both modes take the same path, and the invocation numbers count up from 1 in the order of the
  // clicks.
  ASSERT_EQ(engine->toolbar_invocations.size(), 2u);
  EXPECT_EQ(engine->toolbar_invocations[0], (ToolbarActionInvocation{1, item_id(1), kRuntime, kHandle, click()}));
  EXPECT_EQ(engine->toolbar_invocations[1],
            (ToolbarActionInvocation{2, item_id(1), kRuntime, kHandle, click(ToolbarActionMode::Menu)}));
  // A waiting invocation is kept under its number together with the profile that clicked, which is
  // what settlement looks it up by.
  EXPECT_EQ(state.extension_runtimes.pending_invocations,
            (std::map<std::uint64_t, core::ids::ProfileId>{{1, kProfileA}, {2, kProfileA}}));
  // The engine's settlement finds the invocation the click left waiting, once.
  EXPECT_EQ(settle_action_invocation(state, kProfileA, 1, std::nullopt).code, invocation_settlement::kSettled);
  // The first settlement removed the entry, so a repeated report for number 1 finds nothing to
  // settle.
  EXPECT_EQ(settle_action_invocation(state, kProfileA, 1, std::nullopt).code, invocation_settlement::kUnknown);
  EXPECT_TRUE(sink->action_failures.empty());
}

TEST_F(ToolbarClicks, AClickThatNoLongerMatchesWhatIsShownIsRefusedAndReported) {
  using F = ipc::ExtensionActionFailure;
  const struct {
    const char* name;
    // The rows use lambdas without captures, which convert to this plain function pointer. They
    // get both the rig and the click, because a mismatch can come from either side.
    void (*change)(ToolbarClickRig&, ToolbarActionClick&);
    F reason;
    std::string_view logged;
  } cases[] = {
      {"another profile's click", [](ToolbarClickRig&, ToolbarActionClick& c) { c.profile = kProfileB; },
       F::TabUnavailable, "TabUnavailable"},
      {"no tab in front", [](ToolbarClickRig& t, ToolbarActionClick&) { t.window().active_item.reset(); },
       F::TabUnavailable, "TabUnavailable"},
      {"the runtime ended", [](ToolbarClickRig& t, ToolbarActionClick&) { t.show(false); }, F::RuntimeUnavailable,
       "RuntimeUnavailable"},
      {"no surface", [](ToolbarClickRig& t, ToolbarActionClick&) { t.state.extension_runtimes.surfaces.clear(); },
       F::RuntimeUnavailable, "RuntimeUnavailable"},
      {"nothing shown", [](ToolbarClickRig& t, ToolbarActionClick&) { t.state.projections.toolbar_action_records.clear(); },
       F::ActionUnavailable, "ActionUnavailable"},
      {"another installation", [](ToolbarClickRig&, ToolbarActionClick& c) { c.install.lo += 1; },
       F::ActionUnavailable, "ActionUnavailable"},
      {"an older runtime generation", [](ToolbarClickRig&, ToolbarActionClick& c) { c.runtime_generation = 9; },
       F::RuntimeSuperseded, "RuntimeSuperseded"},
      {"an older action revision", [](ToolbarClickRig&, ToolbarActionClick& c) { c.action_revision = 0xaf; },
       F::ActionUnavailable, "ActionUnavailable"},
      {"a disabled action", [](ToolbarClickRig& t, ToolbarActionClick&) { t.shown()[0].enabled = false; },
       F::ActionDisabled, "ActionDisabled"},
      {"shown on another tab",
       [](ToolbarClickRig& t, ToolbarActionClick&) { t.state.projections.toolbar_action_records[kProfileA][0].tab = item_id(2); },
       F::ActionUnavailable, "ActionUnavailable"},
      {"shown in another window",
       [](ToolbarClickRig& t, ToolbarActionClick&) { t.state.projections.toolbar_action_records[kProfileA][0].window = 2; },
       F::ActionUnavailable, "ActionUnavailable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh rig hides the fixture's own state here, so a row that clears surfaces or disables
    // the action cannot affect the next one.
    ToolbarClickRig t;
    ToolbarActionClick sent = click();
    c.change(t, sent);
    auto [answer, logged] = t.run(sent);
    // The answer is the same for every row. What tells the refusals apart is the logged reason and
    // the reason in the notice.
    EXPECT_EQ(answer, answers::kInvalidScope);
    EXPECT_EQ(logged, line(c.logged));
    EXPECT_TRUE(t.engine->toolbar_invocations.empty());
    // A refused click must not take up one of the places for waiting invocations, since no
    // settlement would ever come to free it.
    EXPECT_TRUE(t.state.extension_runtimes.pending_invocations.empty());
    // The notice goes to the focused window's profile and the tab in front; a click of another profile gets none.
    if (sent.profile != kProfileA || !t.window().active_item) {
      // This branch is reached by the other profile's click and by the row without a tab in front;
      // both are still logged above.
      EXPECT_TRUE(t.sink->action_failures.empty());
      continue;
    }
    ASSERT_EQ(t.sink->action_failures.size(), 1u);
    EXPECT_EQ(t.sink->action_failures[0].reason, c.reason);
    EXPECT_EQ(t.sink->action_failures[0].tab_id, item_id(1).to_string());
  }
  // The matching action of two shown on the tab is found after an older one of the same installation.
  shown().insert(shown().begin(), shown_action(kInstall, 9, kRevision));
  // Generation 9 now stands before generation 0xa. A search that stopped at the first entry of the
  // installation would refuse this click as superseded.
  EXPECT_EQ(run(click()).first, answers::kNativePending);
}

// Admission counts the invocations that still wait, so the limit is lifted by settling one and not
// by the passing of clicks.
TEST_F(ToolbarClicks, EightInvocationsWaitAndAnEngineRefusalKeepsNoneWaiting) {
  for (int n = 0; n < 8; ++n) ASSERT_EQ(run(click()).first, answers::kNativePending);
  auto [answer, logged] = run(click());
  EXPECT_EQ(answer, answers::kInvalidScope);
  EXPECT_EQ(logged, line("CapacityExceeded"));
  ASSERT_EQ(settle_action_invocation(state, kProfileA, 3, std::nullopt).code, invocation_settlement::kSettled);
  EXPECT_EQ(run(click()).first, answers::kNativePending);
  // Numbers 1 to 8 went to the waiting clicks and the next admitted one gets 9, so the click
  // refused for capacity used up no number.
  EXPECT_EQ(engine->toolbar_invocations.back().invocation, 9u);

  const struct {
    std::uint8_t byte;
    OperationAnswer answer;
    std::string_view reason;
  } cases[] = {
      {kEngineNotAdmitted, answers::kNativeRefused, "NativeAdmissionFailed"},
      {kEngineUnsupported, answers::kUnsupported, "UnsupportedPlatform"},
  };
  for (const auto& c : cases) {
    ToolbarClickRig t;
    t.engine->toolbar_byte = c.byte;
    auto [refused, line_written] = t.run(click());
    EXPECT_EQ(refused, c.answer);
    EXPECT_EQ(line_written, line(c.reason));
    // An engine that refuses will send no settlement, so the entry must be gone by the time the
    // call returns.
    EXPECT_TRUE(t.state.extension_runtimes.pending_invocations.empty());
    ASSERT_EQ(t.sink->action_failures.size(), 1u);
  }
  // Without an engine the click is unsupported; once the ids ran out none is given.
  state.extension_runtimes.pending_invocations.clear();
  // The eight waiting entries were emptied first, as otherwise the capacity limit could refuse
  // this click before the missing engine is noticed.
  state.ports.engine.reset();
  EXPECT_EQ(run(click()).first, answers::kUnsupported);
  state.ports.engine = engine;
  // The engine is back in place, so the refusal that follows comes from the spent numbers and not
  // from the port.
  state.toolbar_calls.ids_left = false;
  auto [exhausted, exhausted_line] = run(click());
  EXPECT_EQ(exhausted, answers::kNativeRefused);
  EXPECT_EQ(exhausted_line, line("NativeAdmissionFailed"));
}

TEST(ToolbarClickMessage, TheReaderGivesBackWhatTheWriterWrote) {
  // The last row goes to the extremes: every bit of the installation and the generation is set,
  // and the height of 0.5 shows that fractions survive the trip.
  const ToolbarActionClick cases[] = {
      click(),
      click(ToolbarActionMode::Menu),
      {kProfileB, core::Ulid{~0ull, ~0ull}, ~0ull, 1, {0, 0, 1'000'000, 0.5}, ToolbarActionMode::Activate},
  };
  for (const auto& c : cases) {
    const ShellMessage message = toolbar_action_message(c);
    EXPECT_EQ(message.kind(), kToolbarActionCallKind);
    EXPECT_EQ(read_toolbar_action_message(message), c);
  }
  ShellMessage menu_too_far = toolbar_action_message(click());
  // The same message is readable without this change, so the reader checks the value in byte 96
  // and does not pass on a click it has no meaning for.
  menu_too_far.set_byte(96, 2);
  EXPECT_EQ(read_toolbar_action_message(menu_too_far), std::nullopt);
  // A message made from a number alone, with no click written into it, must read as nothing.
  EXPECT_EQ(read_toolbar_action_message(ShellMessage(std::uint8_t{102})), std::nullopt);
}

}  // namespace toolbar_actions_test
}  // namespace nomvel::app
