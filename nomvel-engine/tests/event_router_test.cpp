/*
 * Sends engine events through a router built over a caller sink and a view registry, then checks
 * which ones reach the delivery callback and in what form. The sink and registry are shared with
 * the router, so a test changes their state directly and the next routed event meets it. A table
 * covers kinds whose outcome is simply forwarded or dropped. Separate tests cover events that end
 * registrations, pass once, have their contents changed or arrive during another delivery. Views
 * must be registered before their events are routed, because registering yields the live flag that
 * accompanies them.
 */
#include "nomvel/engine/event_router.hpp"

#include <gtest/gtest.h>

#include <array>
#include <vector>

namespace event_router_test {

using namespace nomvel::engine;
using nomvel::core::SplitAxis;
using nomvel::core::SplitTree;
using nomvel::core::Ulid;
using nomvel::core::ids::ItemId;
using nomvel::core::ids::ProfileId;
using Kind = EngineEventKind;

// Profile ids start with 7 and view ids with 1, so an id used in the wrong role cannot match by
// accident.
constexpr Ulid kProfileA{7, 1};
constexpr Ulid kProfileB{7, 2};
constexpr Ulid kRefused{7, 3};
constexpr Ulid kViewA{1, 1};
constexpr Ulid kViewB{1, 2};  // of profile B
// The fixture never registers this id, so events naming it test a view the registry does not know.
constexpr Ulid kUnregistered{1, 9};

// Member order matters: route is built from sink and registry, and its callback appends to
// delivered, so all three are declared before it. The callback holds this, so a Router has to stay
// where it was constructed.
struct Router {
  SharedCallerSink sink = new_caller_sink();
  SharedViewRegistry registry = new_view_registry();
  std::vector<EngineEvent> delivered;
  EngineEventSink route = new_engine_event_router([this](EngineEvent event) { delivered.push_back(std::move(event)); },
                                                  sink, registry);
  ViewLiveFlag earlier_a;
  ViewLiveFlag flag_a;
  ViewLiveFlag flag_b;

  Router() {
    auto& state = registry->state;
    // Registering, removing and registering view A again leaves two flags for one key: earlier_a
    // belongs to the ended registration and flag_a to the current one. Tests can then send the
    // same view id with either flag and see that the flag alone decides.
    earlier_a = *register_view(state, key_of(kViewA), key_of(kProfileA));
    remove_view(state, key_of(kViewA));
    flag_a = *register_view(state, key_of(kViewA), key_of(kProfileA));
    flag_b = *register_view(state, key_of(kViewB), key_of(kProfileB));
    // The refused profile gets no views, so rows naming it exercise the refusal itself.
    refuse_profile(state, key_of(kRefused));
  }
};

ViewReport view_report(Ulid view) {
  ViewReport report;
  report.view = ItemId(view);
  return report;
}

// ---- One table over the kinds ------------------------------------------------------------------------------------

enum class Flag : std::uint8_t { None, Own, Earlier };

// One row is one event routed through a fresh fixture. The two closed fields are applied after the
// fixture has registered its views, and forwarded is the expected outcome.
struct RouteCase {
  const char* name;
  Kind kind;
  Ulid id;  // the view or profile the event names; {} for none
  // None routes the event with an empty optional, Own with view A's current flag and Earlier with
  // the flag of its ended registration.
  Flag flag;
  bool registry_closed;
  bool sink_closed;
  bool forwarded;
};

constexpr Ulid kNone{};

// The first seven rows pass despite a closed registry, while the eighth shows that a closed sink
// stops even such a kind. Content and policy rows are dropped once the profile is refused or the
// registry closed. The title rows need both halves: view A passes with its own flag but not with
// the earlier one or none, and an unregistered id is dropped although the flag sent along is live.
// Change the array size with the rows: too many fail to compile, too few leave a zeroed row with a
// null name.
constexpr std::array<RouteCase, 31> kRouteCases{{
    {"restart, closed registry", Kind::ProfileRestartRequired, kRefused, Flag::None, true, false, true},
    {"browser request, closed registry", Kind::ExtensionBrowserRequest, kNone, Flag::None, true, false, true},
    {"page close, closed registry", Kind::ExtensionPageCloseRequest, kRefused, Flag::None, true, false, true},
    {"access request, closed registry", Kind::WebExtensionAccessRequest, kRefused, Flag::None, true, false, true},
    {"desktop request, closed registry", Kind::WebExtensionDesktopRequest, kRefused, Flag::None, true, false, true},
    {"data request, closed registry", Kind::ExtensionDataRequest, kNone, Flag::None, true, false, true},
    {"permission, closed registry", Kind::PagePermissionRequest, kRefused, Flag::None, true, false, true},
    {"restart, closed sink", Kind::ProfileRestartRequired, kProfileA, Flag::None, false, true, false},
    {"global content, open", Kind::UserContentSettled, kNone, Flag::None, false, false, true},
    {"global content, closed registry", Kind::UserContentSettled, kNone, Flag::None, true, false, false},
    {"profile content", Kind::UserContentSettled, kProfileA, Flag::None, false, false, true},
    {"refused profile content", Kind::UserContentSettled, kRefused, Flag::None, false, false, false},
    {"policy settled", Kind::ContentPolicySettled, kProfileA, Flag::None, false, false, true},
    {"policy settled, refused profile", Kind::ContentPolicySettled, kRefused, Flag::None, false, false, false},
    {"policy settled, closed registry", Kind::ContentPolicySettled, kProfileA, Flag::None, true, false, false},
    {"site icon", Kind::SiteIconReport, kProfileB, Flag::None, false, false, true},
    {"slept view ended", Kind::SleptViewEnded, kProfileA, Flag::None, false, false, true},
    {"memory report, refused", Kind::MemoryReport, kRefused, Flag::None, false, false, false},
    {"title", Kind::TitleChanged, kViewA, Flag::Own, false, false, true},
    {"title, earlier registration", Kind::TitleChanged, kViewA, Flag::Earlier, false, false, false},
    {"title, no flag", Kind::TitleChanged, kViewA, Flag::None, false, false, false},
    {"title, closed registry", Kind::TitleChanged, kViewA, Flag::Own, true, false, false},
    {"title, closed sink", Kind::TitleChanged, kViewA, Flag::Own, false, true, false},
    {"title, unregistered", Kind::TitleChanged, kUnregistered, Flag::Own, false, false, false},
    {"sleep settled", Kind::SleepSettled, kViewA, Flag::Own, false, false, true},
    {"history flags", Kind::HistoryFlagsChanged, kViewA, Flag::Own, false, false, true},
    {"auth requested", Kind::HttpAuthRequested, kViewA, Flag::Own, false, false, true},
    {"find result", Kind::FindResult, kViewA, Flag::Own, false, false, true},
    {"store click, earlier", Kind::ExtensionStoreClick, kViewA, Flag::Earlier, false, false, false},
    {"a kind without a view", Kind::Unused65, kNone, Flag::Own, false, false, false},
    {"a page's command", Kind::PageWindowCommand, kViewA, Flag::Own, false, false, true},
}};

// Picks the body by the kind's family, since make pairs a kind with a matching body. A kind whose
// family is outside 1 to 5 gets NoDetail, so a row from a family with another body needs its own
// case here.
EngineEvent event_of(const RouteCase& c) {
  EngineEventBody body;
  switch (engine_event_family(c.kind)) {
    case 1: body = ProfileReport{ProfileId(c.id)}; break;
    case 2: {
      UserContentSettlement settlement;
      // Leaving scope unset is what makes the settlement global; the rows with kNone rely on it.
      if (c.id != kNone) settlement.scope = ProfileId(c.id);
      body = std::move(settlement);
      break;
    }
    // The request is default built, so a row's id has no effect for this family.
    case 3: body = BoxedRequest{}; break;
    case 4: body = view_report(c.id); break;
    // The single id fills both view and profile, so a row can name either one. For the sleep
    // settled row the profile is therefore view A's id, and the event still passes.
    case 5: {
      SleepReport report;
      report.view = ItemId(c.id);
      report.profile = ProfileId(c.id);
      body = report;
      break;
    }
    default: body = NoDetail{}; break;
  }
  return *EngineEvent::make(c.kind, std::move(body));
}

TEST(EventRouter, RulesOfEachKind) {
  for (const auto& c : kRouteCases) {
    SCOPED_TRACE(c.name);
    // Built anew for each row, because closing the registry or sink would otherwise carry over
    // into later rows.
    Router router;
    if (c.registry_closed) close_view_registry(router.registry->state);
    if (c.sink_closed) router.sink->closed = true;
    std::optional<ViewLiveFlag> flag;
    if (c.flag == Flag::Own) flag = router.flag_a;
    if (c.flag == Flag::Earlier) flag = router.earlier_a;
    router.route(event_of(c), flag);
    // Guards the index below. A failure here leaves the whole test, so later rows do not run; the
    // trace names the row that failed.
    ASSERT_EQ(router.delivered.size(), c.forwarded ? 1u : 0u);
    if (c.forwarded) EXPECT_EQ(router.delivered[0].kind(), c.kind);
    // Holds for dropped events as well as forwarded ones: the router must give back its reader
    // count and delivery depth on every path.
    EXPECT_EQ(router.sink->readers, 0u);
    EXPECT_EQ(sink_delivery_depth(), 0u);
  }
}

// ---- Kinds that change the registry or the record ----------------------------------------------------------------

TEST(EventRouter, OnlyTheFirstReadyEventPassesBare) {
  Router router;
  // Two sends should yield one delivery, and a third after the registry closes should add none.
  for (int i = 0; i < 2; ++i) router.route(EngineEvent::of<Kind::RuntimeRestartRequired>(), std::nullopt);
  close_view_registry(router.registry->state);
  router.route(EngineEvent::of<Kind::RuntimeRestartRequired>(), std::nullopt);
  ASSERT_EQ(router.delivered.size(), 1u);
  EXPECT_EQ(router.delivered[0].kind(), Kind::RuntimeRestartRequired);
  EXPECT_NE(router.delivered[0].as<NoDetail>(), nullptr);
}

TEST(EventRouter, ViewEndedPassesOncePerRegistration) {
  for (const Kind kind : {Kind::ViewCreationFailed, Kind::RendererGone}) {
    Router router;
    // Both sends use the same flag. The first ends the registration, so the second finds it dead
    // and is dropped.
    for (int i = 0; i < 2; ++i) router.route(*EngineEvent::make(kind, view_report(kViewA)), router.flag_a);
    ASSERT_EQ(router.delivered.size(), 1u);
    EXPECT_FALSE(flag_reads_live(router.flag_a));
    EXPECT_FALSE(router.registry->state.views.contains(key_of(kViewA)));
  }
}

// A view made again for the same item (after its renderer went, or once it slept) is a new instance to the shell:
// its reports carry a generation above the ended one's, whatever the emitter wrote, and the ended one's are stamped
// with its own up to its end.
TEST(EventRouter, EachRegistrationOfAViewStampsItsReportsWithANewerGeneration) {
  Router router;
  // Accepts only events carrying a ViewReport or a SleepReport; with another body the second
  // lookup gives null and is dereferenced.
  const auto generation_of = [](const EngineEvent& event) {
    if (const auto* report = event.as<ViewReport>()) return report->view_generation;
    return event.as<SleepReport>()->view_generation;
  };
  const auto title = [] {
    ViewReport report = view_report(kViewA);
    report.view_generation = 77;  // what the emitter knows of it is not the registration's
    return EngineEvent::of<Kind::TitleChanged>(std::move(report));
  };
  const auto settled = [] {
    SleepReport report;
    report.view = ItemId(kViewA);
    return EngineEvent::of<Kind::SleepSettled>(std::move(report));
  };
  router.route(title(), router.flag_a);
  router.route(EngineEvent::of<Kind::RendererGone>(view_report(kViewA)), router.flag_a);
  router.route(title(), router.flag_a);  // the ended registration's: dropped
  // The renderer's end removed view A, so it can be registered again under the same key, this time
  // with a new flag.
  const ViewLiveFlag again = *register_view(router.registry->state, key_of(kViewA), key_of(kProfileA));
  router.route(title(), again);
  router.route(settled(), again);
  // Four of the five sends arrive: title, renderer gone, then title and sleep settled under the
  // new registration. Indexes 0 and 1 thus share the old generation, and 2 and 3 the new one.
  ASSERT_EQ(router.delivered.size(), 4u);
  std::vector<std::uint64_t> generations;
  for (const EngineEvent& event : router.delivered) generations.push_back(generation_of(event));
  EXPECT_NE(generations[0], 0u);
  EXPECT_EQ(generations[1], generations[0]);
  EXPECT_GT(generations[2], generations[1]);
  EXPECT_EQ(generations[3], generations[2]);
  // Another view's registration, made in between, has a generation of its own.
  router.route(EngineEvent::of<Kind::TitleChanged>(view_report(kViewB)), router.flag_b);
  ASSERT_EQ(router.delivered.size(), 5u);
  EXPECT_NE(generation_of(router.delivered[4]), generations[0]);
  EXPECT_NE(generation_of(router.delivered[4]), generations[2]);
}

TEST(EventRouter, ProfileViewsEndedKeepsTheProfilesRegisteredViewsOnce) {
  Router router;
  // Of the four entries only view A survives, once: view B belongs to another profile, the third
  // id is unregistered and the last entry is a duplicate.
  ProfileViewsReport report{ProfileId(kProfileA), {ItemId(kViewB), ItemId(kUnregistered), ItemId(kViewA),
                                                   ItemId(kViewA)}};
  router.route(EngineEvent::of<Kind::ProfileViewsEnded>(std::move(report)), std::nullopt);
  ASSERT_EQ(router.delivered.size(), 1u);
  EXPECT_EQ(router.delivered[0].as<ProfileViewsReport>()->views, std::vector<ItemId>{ItemId(kViewA)});
  EXPECT_FALSE(flag_reads_live(router.flag_a));
  EXPECT_TRUE(flag_reads_live(router.flag_b));

  // Nothing left to end: dropped. So is a refused profile's list.
  router.route(EngineEvent::of<Kind::ProfileViewsEnded>({ProfileId(kProfileA), {ItemId(kViewA), ItemId(kViewB)}}),
               std::nullopt);
  router.route(EngineEvent::of<Kind::ProfileViewsEnded>({ProfileId(kRefused), {ItemId(kViewB)}}), std::nullopt);
  EXPECT_EQ(router.delivered.size(), 1u);
  EXPECT_TRUE(flag_reads_live(router.flag_b));
}

TEST(EventRouter, SplitLayoutNeedsEveryLeafLive) {
  struct Case {
    const char* name;
    Ulid second_leaf;
    bool forwarded;
  };
  // View B belongs to a different profile from view A, so the passing case also shows that a
  // layout may mix profiles.
  static constexpr std::array<Case, 2> kCases{{{"all live", kViewB, true}, {"a dead leaf", kUnregistered, false}}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Router router;
    auto tree = SplitTree::branch(SplitAxis::SideBySide, 0.5, SplitTree::leaf(ItemId(kViewA)),
                                  SplitTree::leaf(ItemId(c.second_leaf)));
    ASSERT_TRUE(tree.has_value());
    router.route(EngineEvent::of<Kind::SplitTreeReported>({1, std::move(*tree)}), std::nullopt);
    EXPECT_EQ(router.delivered.size(), c.forwarded ? 1u : 0u);
  }
}

TEST(EventRouter, ExtensionPageTitleBecomesAPageTitle) {
  Router router;
  ProfileReport report{ProfileId(kProfileA)};
  // The text is left unset, so the title expected below comes from the router, while the flags
  // must arrive as sent.
  report.flags = {1, 0, 1};
  router.route(EngineEvent::of<Kind::ExtensionPageUpdated>(std::move(report)), std::nullopt);
  ASSERT_EQ(router.delivered.size(), 1u);
  const auto* forwarded = router.delivered[0].as<ProfileReport>();
  EXPECT_EQ(forwarded->text, "Untitled");
  EXPECT_EQ(forwarded->flags, (std::array<std::uint8_t, 3>{1, 0, 1}));
}

TEST(EventRouter, AnEventEmittedWhileDeliveringPassesWithoutWaiting) {
  SharedCallerSink sink = new_caller_sink();
  SharedViewRegistry registry = new_view_registry();
  std::vector<Kind> delivered;
  EngineEventSink route;
  // Assigned after its declaration because the callback captures route by reference and calls it
  // again. That is sound since the callback first runs when an event is routed, after the
  // assignment.
  route = new_engine_event_router(
      [&](EngineEvent event) {
        delivered.push_back(event.kind());
        if (event.kind() == Kind::ProfileRestartRequired) {
          // A turn is requested meanwhile on no thread at all: mark one pending, as a waiting thread would.
          {
            // The inner block releases the mutex before the nested route call. As no thread will
            // ever take the pending turn, a nested call that waited for it would hang the test.
            std::lock_guard lock(sink->mutex);
            ++sink->pending;
          }
          route(EngineEvent::of<Kind::ExtensionDataRequest>(), std::nullopt);
          std::lock_guard lock(sink->mutex);
          --sink->pending;
        }
      },
      sink, registry);
  route(EngineEvent::of<Kind::ProfileRestartRequired>({ProfileId(kProfileA)}), std::nullopt);
  // The outer kind is recorded before the nested call, so it comes first. The nested kind does not
  // route again, which ends the recursion after one level.
  EXPECT_EQ(delivered, (std::vector<Kind>{Kind::ProfileRestartRequired, Kind::ExtensionDataRequest}));
  EXPECT_EQ(sink->readers, 0u);
  EXPECT_FALSE(sink->closed);
}

}  // namespace event_router_test
